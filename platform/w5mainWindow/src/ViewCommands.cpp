/*
 * Carries out the commands on models, cameras and navigation against the main window that is
 * active at the moment of the call. The window is looked up each time through the controller, and
 * commands that need it do nothing without it. Loading and unloading keep the project's modified
 * flag as it was, and the camera commands move the view and then repaint it. Picking an annotation
 * is the one command that outlives its call: it leaves connections and an Escape filter behind,
 * which endAnnotationPick removes on success, on Escape, on a change of style or before a new
 * pick.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Model.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Projection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Items.h>

#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Widgets.h>

#include <QKeyEvent>

#include <functional>
#include <memory>

namespace {

// Null without a controller, and also when the active window is of another class; callers have to
// test the result.
HostMainWindow* host_window_of(Lum3Controller* controller)
{
    return controller ? qobject_cast<HostMainWindow*>(controller->activeMainWindow()) : nullptr;
}

// Calls back on Escape pressed in the watched widget, and lets the event go on.
class escape_watch : public QObject
{
public:
    // The watched object becomes the parent, so the filter cannot outlive it. eventFilter relies
    // on this when endAnnotationPick reaches the watched object through parent().
    escape_watch(QObject* watched, std::function<void()> onEscape)
        : QObject(watched)
        , m_onEscape(std::move(onEscape))
    {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            m_onEscape();
        return false;
    }

private:
    std::function<void()> m_onEscape;
};

// Counts below the item, not the item itself. The class is compared exactly, so items of classes
// derived from AnnotationItem add nothing, though their children are still searched.
int count_plain_annotations(const TreeItem* item)
{
    int n = 0;
    for (const TreeItem* child : item->childItems())
        n += (child->metaObject() == &AnnotationItem::staticMetaObject) + count_plain_annotations(child);
    return n;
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

// Items that are no entities, or have no entity behind them, are ignored silently; a null item
// ends the same way, as the cast gives null.
void ModelCommands::entityGoTo(TreeItem* item)
{
    HostMainWindow* window = host_window_of(m_controller);
    auto* entityItem = qobject_cast<EntityItem*>(item);
    if (!window || !window->cameraManager() || !entityItem || !entityItem->getEntity())
        return;
    window->cameraManager()->goto_model(entityItem->getEntity());
    window->setViewFramed();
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
    // Reading a model's data changes nothing in the project.
    TreeItemModel* tree = item->treeModel();
    // The flag is read before loading and put back only if it was clear: changes the user had
    // already made stay marked. This happens before the result is tested, so a failed load leaves
    // no mark either.
    const bool wasModified = tree && tree->isProjectModified();
    const bool loaded = item->load();
    if (tree && !wasModified)
        tree->setProjectModified(false);
    if (!loaded) {
        ThreadSafeMsgBox::critical(
            nullptr, tr("Load model"), tr("The model \"%1\" cannot be loaded.").arg(item->name()));
        return false;
    }
    item->set_dirty_geometry(true);
    item->set_dirty_attributes(true);
    // The first model shown in a project frames the view.
    if (HostMainWindow* window = host_window_of(m_controller); window && item->checkState() == Qt::Checked)
        window->frameIfFirst(item);
    repaint_view(m_controller);
    return true;
}

void ModelCommands::unloadModel(TreeItem* item)
{
    auto* model = qobject_cast<ModelItem*>(item);
    if (!model)
        return;
    TreeItemModel* tree = item->treeModel();
    const bool wasModified = tree && tree->isProjectModified();
    // Nothing is read back from this call, so the flag and the repaint are handled the same way
    // whatever the user answers.
    W5Widgets::askToSaveIfModified_unload(model, tr("Unload model"));
    if (tree && !wasModified)
        tree->setProjectModified(false);
    item->set_dirty_geometry(true);
    repaint_view(m_controller);
}

// Returns false both for a null model, without a word, and for a failed save, after a message with
// the name and path.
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

int ModelCommands::defaultColorLayer(const UnstructuredPointCloud* cloud)
{
    return UnstructuredPointCloudItem::defaultColorLayer(cloud);
}

CameraCommands::CameraCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

// Returns false, leaving the view alone, when there is no window or the item holds no camera. The
// view is given a clone, so the item's own camera is not the one handed over.
bool CameraCommands::orthophotoSnap(TreeItem* item)
{
    HostMainWindow* window = host_window_of(m_controller);
    // Cameras, and orthophotos and blueprints, which are orthographic cameras.
    auto* camera = qobject_cast<CameraItem*>(item) || qobject_cast<OrthophotoItem*>(item)
        ? qobject_cast<Camera*>(item->getObject())
        : nullptr;
    if (!window || !window->cameraManager() || !camera)
        return false;
    zk::graphics::camera_manager* view = window->cameraManager();
    const Projection* shown = view->get_camera()->getProjection();
    // The picture size has to be read before set_camera puts another camera in place, since it is
    // the old view's size that is restored below.
    const int width = shown->getResolutionWidth();
    const int height = shown->getResolutionHeight();
    const std::unique_ptr<Camera> copy(camera->clone());
    view->set_camera(copy.get(), true);
    // The item's camera may know no picture size (or another one): the view keeps its own.
    if (width > 0 && height > 0)
        view->update_camera_size(width, height);
    // Turning then starts from where the camera stands.
    view->reset_pivot();
    window->setViewFramed();
    repaint_view(m_controller);
    return true;
}

NavigationCommands::NavigationCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

void NavigationCommands::setStyle(int style)
{
    HostMainWindow* window = host_window_of(m_controller);
    if (!window || !window->glScene())
        return;
    window->glScene()->manipulator()->set_interaction_style(style, true);
    // The style's keys (Space, C, Esc, the walk keys) go to the view at once.
    window->glScene()->setFocus(Qt::OtherFocusReason);
}

void NavigationCommands::bubbleMode()
{
    setStyle(zk::graphics::manipulator_3d::bubble_view_navigation);
}

void NavigationCommands::pivotMode()
{
    setStyle(zk::graphics::manipulator_3d::pivot_manipulator);
}

void NavigationCommands::rectangleSelection()
{
    setStyle(zk::graphics::manipulator_3d::selection_rect);
}

void NavigationCommands::polygonSelection()
{
    setStyle(zk::graphics::manipulator_3d::selection_poly);
}

void NavigationCommands::lassoSelection()
{
    setStyle(zk::graphics::manipulator_3d::selection_lasso);
}

AnnotationItem* NavigationCommands::lastAnnotation() const
{
    return qobject_cast<AnnotationItem*>(m_lastAnnotation.data());
}

// Can be called at any time, also with no pick running: the list is then empty and the filter
// null.
void NavigationCommands::endAnnotationPick()
{
    for (const QMetaObject::Connection& c : std::as_const(m_pickConnections))
        disconnect(c);
    m_pickConnections.clear();
    // Later: this may run inside the filter's own callback.
    if (QObject* filter = m_escapeFilter.data()) {
        // The filter is taken off at once, because until the deferred deletion it would still
        // react to another Escape.
        filter->parent()->removeEventFilter(filter);
        filter->deleteLater();
    }
    m_escapeFilter = nullptr;
}

// Starts a pick that ends with at most one annotation. The signals are connected first, then the
// tool is switched on, and the click arrives later through one of the two annotation signals.
void NavigationCommands::pickAnnotation()
{
    HostMainWindow* window = host_window_of(m_controller);
    if (!window || !window->glScene())
        return;
    // A pick still waiting is ended first, or its connections would add a second annotation for
    // the same click.
    endAnnotationPick();
    zk::graphics::gl_widget* view = window->glScene();
    zk::graphics::manipulator_3d* manipulator = view->manipulator();
    zk::WorkspaceManager* manager = window->workspaceManager();
    // The connections go before the style changes, so the style handler below does not run for
    // this change. If the user has already chosen another style, it is kept.
    const auto back_to_navigation = [this, manipulator] {
        endAnnotationPick();
        if (manipulator->get_interaction_style() == zk::graphics::manipulator_3d::annotate_tool)
            manipulator->set_interaction_style(manipulator->get_last_navigation_used(), true);
    };
    const auto create = [this, manager, window, back_to_navigation](const zk::Point3D& point) {
        // Ending the pick before anything is created keeps a further signal from adding another
        // annotation.
        back_to_navigation();
        TreeItemModel* tree = manager->projectHierarchy();
        TreeItem* parent = nullptr;
        // The first selected survey receives the annotation in its tag group. With none selected,
        // the parent stays null.
        for (TreeItem* selected : manager->projectSelectionModel()->selectedItems())
            if (auto* survey = qobject_cast<AmbrelSurveyItem*>(selected)) {
                parent = survey->tagGroup();
                break;
            }
        auto* annotation = new Annotation;
        // The number is the count of plain annotations in the whole tree plus one: with three
        // present, the new one is "Annotation 4".
        annotation->setObjectName(tr("Annotation %1").arg(count_plain_annotations(tree->root()) + 1));
        annotation->addPoint(point, point.getReference());
        auto* item = new AnnotationItem(annotation);
        tree->addItem(item, parent);
        m_lastAnnotation = item;
        window->glScene()->update();
    };
    m_pickConnections << connect(manipulator, &zk::graphics::manipulator_3d::new_annotation, this, create);
    // This signal brings a bare point, so a default reference is supplied to reach the same
    // creation code.
    m_pickConnections << connect(manipulator, &zk::graphics::manipulator_3d::fat_annotation, this,
        [create](const zk::graphics::item_3d_query_result& hit) { create(zk::Point3D(hit.point, OffsetReference())); });
    // Another style chosen meanwhile ends the pick as well.
    m_pickConnections << connect(manipulator, &zk::graphics::manipulator_3d::interaction_style_changed, this,
        [this](int style) {
            // Switching on the annotation tool below may announce itself here too; the test keeps
            // that from ending the pick it starts.
            if (style != zk::graphics::manipulator_3d::annotate_tool)
                endAnnotationPick();
        });
    manipulator->set_interaction_style(zk::graphics::manipulator_3d::annotate_tool, false);
    m_escapeFilter = new escape_watch(view, back_to_navigation);
}
