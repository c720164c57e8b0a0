#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Model.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Items.h>

#include <W5Widgets.h>

#include <memory>

namespace {

HostMainWindow* host_window_of(Lum3Controller* controller)
{
    return controller ? qobject_cast<HostMainWindow*>(controller->activeMainWindow()) : nullptr;
}

void repaint_view(Lum3Controller* controller)
{
    if (HostMainWindow* window = host_window_of(controller); window && window->glScene())
        window->glScene()->update();
}

} // namespace

ModelCommands::ModelCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

void ModelCommands::entityGoTo(TreeItem* item)
{
    HostMainWindow* window = host_window_of(m_controller);
    auto* entityItem = qobject_cast<EntityItem*>(item);
    if (!window || !window->cameraManager() || !entityItem || !entityItem->getEntity())
        return;
    window->cameraManager()->goto_model(entityItem->getEntity());
    repaint_view(m_controller);
}

void ModelCommands::drawableGoTo(TreeItem* item)
{
    // Drawables that are no entities have no extent to frame yet.
    entityGoTo(item);
}

bool ModelCommands::loadModel(TreeItem* item)
{
    if (!item)
        return false;
    if (!item->load()) {
        ThreadSafeMsgBox::critical(
            nullptr, tr("Load model"), tr("The model \"%1\" cannot be loaded.").arg(item->name()));
        return false;
    }
    item->set_dirty_geometry(true);
    item->set_dirty_attributes(true);
    repaint_view(m_controller);
    return true;
}

void ModelCommands::unloadModel(TreeItem* item)
{
    auto* model = qobject_cast<ModelItem*>(item);
    if (!model)
        return;
    W5Widgets::askToSaveIfModified_unload(model, tr("Unload model"));
    item->set_dirty_geometry(true);
    repaint_view(m_controller);
}

bool ModelCommands::saveModel(Model* model)
{
    if (!model)
        return false;
    if (model->save(false))
        return true;
    ThreadSafeMsgBox::critical(nullptr, tr("Save model"),
        tr("The model \"%1\" could not be saved to \"%2\".").arg(model->name(), model->getFilePath()));
    return false;
}

quint32 ModelCommands::generate_blueprint(AmbrelSurveyItem* survey, AmbrelSurveyLayerItem*, double)
{
    const QString text = tr("Blueprints cannot be generated in this version; the survey \"%1\" gets none.")
                             .arg(survey ? survey->name() : QString());
    MW_LOG(warning, "{}", text);
    MW_LOG(user_warning, "{}", text);
    return 0;
}

CameraCommands::CameraCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

bool CameraCommands::orthophotoSnap(TreeItem* item)
{
    HostMainWindow* window = host_window_of(m_controller);
    auto* cameraItem = qobject_cast<CameraItem*>(item);
    if (!window || !window->cameraManager() || !cameraItem || !cameraItem->getCamera())
        return false;
    const std::unique_ptr<Camera> copy(cameraItem->getCamera()->clone());
    window->cameraManager()->set_camera(copy.get(), true);
    repaint_view(m_controller);
    return true;
}

NavigationCommands::NavigationCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

void NavigationCommands::setStyle(int style)
{
    if (HostMainWindow* window = host_window_of(m_controller); window && window->glScene())
        window->glScene()->manipulator()->set_interaction_style(style, true);
}

void NavigationCommands::bubbleMode()
{
    setStyle(zk::graphics::manipulator_3d::bubble_view_navigation);
}

void NavigationCommands::pivotMode()
{
    setStyle(zk::graphics::manipulator_3d::pivot_manipulator);
}
