/*
 * Connects the plug-in to the host application in two separate steps. Constructing the plug-in
 * object publishes a processor factory in the extension system, while initCommands gives the
 * workspace manager two commands built from the constants below. Each command's run() looks up
 * what it needs when it is triggered, not when it is registered, and logs an error and returns if
 * a link is missing. No change detection is computed here.
 */
#include "cloud_change_plugin.hpp"

#include "change_detection_analyzer.hpp"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>

#include <zk_utils/log_source.hpp>

#include "W5Widgets.h"

#include <QCoreApplication>

#define CLOUD_CHANGE_LOG(level, ...)                                                                         \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/cloud_change_plugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

// The first string is the id by which the workspace manager finds the command, so changing it
// breaks such lookups. QT_TRANSLATE_NOOP only marks the texts for extraction under the context
// "Action"; the constant itself holds the untranslated source.
const zk::ActionInfo change_detection_info { "lum.ui.actions.change.detection.tool",
    QT_TRANSLATE_NOOP("Action", "Change detection"),
    QT_TRANSLATE_NOOP("Action", "Tool for analysing sequence of structured scan acquired with same set of parameters."),
    "", "" };
const zk::ActionInfo supervoxel_segmentation_info { "lum.ui.actions.supervoxel.segmentation",
    QT_TRANSLATE_NOOP("Action", "Supervoxel segmentation"),
    QT_TRANSLATE_NOOP("Action", "Segment point clouds into supervoxel and find regions."), "", "" };

// Once at the plain error level and once at the user-error level.
void log_user_error(int line, const char* text)
{
    // The line comes from the caller, since __LINE__ used here would give the same number for
    // every message.
    const char* source = zk::utils::logging::source_from(__FILE__, "Plugins/cloud_change_plugin/");
    zk::utils::logging::log_for_user(source, line, log_level::error, text);
}

} // namespace

cloud_change_plugin::cloud_change_plugin()
{
    // The factory is created only once both pointers are known, so without an application or
    // extension system nothing is allocated and the plug-in is still constructed.
    if (zk_application* application = zk_application::instance())
        if (zk::ExtensionSystem* extensions = application->extension_system())
            extensions->addAutoReleaseObject(new change_detection_processorFactory());
}

cloud_change_plugin::~cloud_change_plugin() = default;

PluginInfo cloud_change_plugin::pluginInfo() const
{
    // Translated on each call, so the texts follow the translators installed at that moment.
    return { QCoreApplication::translate("cloud_change_plugin", "Change Detection Plugin"),
        QCoreApplication::translate("cloud_change_plugin", "Computes the change detection between two grid point clouds"),
        QCoreApplication::translate("cloud_change_plugin", "1.0"),
        QCoreApplication::translate("cloud_change_plugin", "Quorvex") };
}

void cloud_change_plugin::initCommands(zk::WorkspaceManager* workspaceManager)
{
    // Checked before the commands are created, as they would have nobody to be handed to.
    if (!workspaceManager)
        return;
    workspaceManager->registerCommand(new change_detection_action(change_detection_info));
    workspaceManager->registerCommand(new supervoxel_segmentation_action(supervoxel_segmentation_info));
}

void change_detection_action::run()
{
    Lum3Controller* controller = Lum3Controller::instance();
    // qobject_cast yields null for a null pointer as well as for another class, so the single
    // check below covers a missing controller, a missing window and a window of a different type.
    auto* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
    if (!window) {
        CLOUD_CHANGE_LOG(log_level::error, "The change-detection panel needs the main window, which is not there");
        return;
    }
    RecipeWindow* recipes = window->recipeWindow();
    if (!recipes) {
        CLOUD_CHANGE_LOG(log_level::error, "The change-detection panel needs the recipe window, which is not there");
        return;
    }
    // This just shows the panel; a computation starts from there.
    recipes->showRecipy(RecipeWindow::ChangeDetection);
}

void supervoxel_segmentation_action::run()
{
    zk::WorkspaceManager* manager = workspaceManager();
    zk::ProjectSelectionModel* selection = manager ? manager->projectSelectionModel() : nullptr;
    // A missing manager or selection model gives an empty list, and so ends in the same message as
    // an empty selection.
    const QList<TreeItem*> items = selection ? selection->selectedItems() : QList<TreeItem*>();
    if (items.isEmpty()) {
        log_user_error(__LINE__,
            "Couldn't open the supervoxel segmentation dialog because of there is no model selected in the "
            "project tree.");
        return;
    }
    // The list is known to be non-empty here, which first() requires. Further selected items are
    // ignored.
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(items.first());
    if (!cloud) {
        log_user_error(__LINE__, "Couldn't open the supervoxel segmentation dialog because the model is invalid.");
        return;
    }
    W5Widgets::askToSaveIfModified_unload(cloud, text());
}
