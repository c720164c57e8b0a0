/*
 * Ties the main window, its project tree, the commands and the background jobs together behind one
 * controller reachable through instance(). The constructor makes the command groups and the job
 * manager. initAll() then builds window 0, connects the project's signals to the title, the recent
 * list and the menus, and registers the built-in commands before those of the plug-ins.
 * initActiveMainWindow() shows a window that initAll() has made, so it has to come after. Project
 * state lives in the tree model of window 0; loading a project and setting the modified flag both
 * go through it.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/PluginLoader.h>
#include <W5MainWindow/ProcessListWindow.h>
#include <W5MainWindow/SceneView.h>

#include "FunctionCommand.h"
#include "MainWindowLog.h"
#include "PanelCommands.h"

#include <W5Core/Application.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IPlugin.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/TreeItemView.h>
#include <W5Db/WorkspaceManager.h>

#include <PlainTextEditDialog.h>
#include <QFileDialogEx.h>

#include <QApplication>
#include <QDockWidget>
#include <QInputDialog>
#include <QSettings>
#include <QThread>

#include <functional>

namespace {
// Set by the constructor and cleared at the end of the destructor, so it is null outside the
// controller's lifetime.
Lum3Controller* g_controller = nullptr;

using window_command = w5mw::function_command;

// Counts the descendants, not the item itself: for a root with two children, one of which has
// three leaves, the sum is (1 + 3) + (1 + 0) = 5.
int count_items(const TreeItem* item)
{
    int n = 0;
    for (const TreeItem* child : item->childItems())
        n += 1 + count_items(child);
    return n;
}
} // namespace

Lum3Controller::Lum3Controller(const unsigned int& applicationId, QObject* parent)
    : QObject(parent)
    , m_applicationId(applicationId)
    , m_jobManager(std::make_unique<zk::job_system::job_manager>())
    , m_processList(new ProcessListWindow())
    , m_projectCommands(new ProjectCommands(this))
    , m_modelCommands(new ModelCommands(this))
    , m_cameraCommands(new CameraCommands(this))
    , m_navigationCommands(new NavigationCommands(this))
{
    // One controller at a time: a second one would take over the pointer that instance() hands
    // out, and its destructor would clear it for both.
    ZK_RELEASE_ASSERT(g_controller == nullptr, zk::utils::assertion_kind::precondition);
    g_controller = this;
    MW_LOG(info, "Controller for application {}", m_applicationId);
}

// The order matters: the jobs end first, then the windows go, then the runner before the manager
// it ran on. g_controller is cleared last, so code that runs while the windows are destroyed still
// gets the controller from instance().
Lum3Controller::~Lum3Controller()
{
    // Units may be waiting on the GUI thread (tree calls, message boxes), so keep events flowing.
    if (m_jobManager->is_running()) {
        m_jobManager->request_stop();
        // A stop is only a request. The running flag drops in job_manager::finish(), which the
        // worker posts back as a queued call, so without delivering events here the loop would not
        // end.
        while (m_jobManager->is_running()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::yieldCurrentThread();
        }
    }
    for (auto& [id, window] : m_windows)
        delete window.data();
    m_windows.clear();
    // Window 0 docks this list and thereby becomes its parent, so the list is normally gone with
    // the window and the guarded pointer already null; the delete matters when no window took it.
    delete m_processList.data();
    m_runner.reset();
    m_jobManager.reset();
    g_controller = nullptr;
}

Lum3Controller* Lum3Controller::instance()
{
    return g_controller;
}

// Connections come before the registrations, so that a command announced by the manager already
// reaches the menus, and the window is stored in m_windows first because registerWindowCommands()
// looks it up there.
void Lum3Controller::initAll()
{
    auto* window = new HostMainWindow(0, m_processList);
    m_windows[0] = window;
    m_active = window;
    zk::WorkspaceManager* manager = window->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    // This runs for each load the model reports, whoever asked for it, which is why load_project()
    // does not touch the title or the recent list itself.
    connect(model, &TreeItemModel::projectLoaded, this, [this, window, model](const QString& path) {
        rememberRecent(path);
        MW_LOG(info, "Opened project {} ({} items)", path, count_items(model->root()));
        window->updateTitle();
        window->clearStatusMessage();
        Q_EMIT projectWasLoaded();
    });
    connect(model, &TreeItemModel::projectSaved, this, [this, window](const QString& path) {
        rememberRecent(path);
        window->updateTitle();
    });
    connect(model, &TreeItemModel::modifiedChanged, window, &HostMainWindow::updateTitle);
    connect(model, &TreeItemModel::projectClosed, window, &HostMainWindow::updateTitle);
    connect(model, &TreeItemModel::projectClosed, window, &HostMainWindow::clearStatusMessage);
    // Deleting from the tree ends in the same deleteItems() as the Delete command of the menu.
    connect(window->projectTreeView(), &TreeItemView::deleteRequested, m_projectCommands,
        [pc = m_projectCommands](const QList<TreeItem*>& items) { pc->deleteItems(items); });
    connect(
        manager, &zk::WorkspaceManager::commandRegistered, window, &HostMainWindow::rebuildMenusAndToolbars);

    registerWindowCommands();
    for (IPlugin* plugin : PluginRegistry::plugins()) {
        // The try block is inside the loop, so a plug-in that throws is logged and the next one
        // still gets its turn.
        try {
            // The manager is handed over before initCommands(), so the plug-in can already rely on
            // it while it sets up its commands.
            plugin->setWorkspaceManager(manager);
            plugin->initCommands(manager);
        } catch (const std::exception& e) {
            MW_LOG(error, "Plug-in {} failed to initialise: {}", plugin->pluginInfo().name, e.what());
        } catch (...) {
            MW_LOG(error, "Plug-in {} failed to initialise: {}", plugin->pluginInfo().name, "unknown error");
        }
    }
    window->rebuildMenusAndToolbars();
    window->updateTitle();
}

// Needs window 0 in m_windows, since the pointer is used without a check. The lambdas keep plain
// pointers to the window and the command groups, and fetch the selection when they run, not when
// they are registered.
void Lum3Controller::registerWindowCommands()
{
    auto* window = qobject_cast<HostMainWindow*>(m_windows[0].data());
    zk::WorkspaceManager* manager = window->workspaceManager();
    ProjectCommands* pc = m_projectCommands;
    // Paired by position with the actions array below: entry i here describes entry i there.
    // Insert, remove or move a command in both tables at once, or a menu entry runs its
    // neighbour's function.
    static const zk::ActionInfo infos[] = {
        { "lum.ui.actions.file.new", "New project", "Create a new project",
            ":/lumora/toolbar/icons/new_project.svg", "Ctrl+N" },
        { "lum.ui.actions.file.open", "Open project...", "Open a project file",
            ":/lumora/toolbar/icons/open_project.svg", "Ctrl+O" },
        { "lum.ui.actions.file.save", "Save project", "Save the project",
            ":/lumora/toolbar/icons/save_project.svg", "Ctrl+S" },
        { "lum.ui.actions.file.save.as", "Save project as...", "Save the project under a new name",
            ":/lumora/toolbar/icons/save_project_as.svg", "" },
        { "lum.ui.actions.file.close", "Close project", "Close the project",
            ":/lumora/toolbar/icons/close_project.svg", "" },
        { "lum.ui.actions.file.add.model", "Add model files...", "Add model files to the project",
            ":/lumora/toolbar/icons/add_model_files.svg", "" },
        { "lum.ui.actions.file.export", "Export selected...", "Export the selected item",
            ":/lumora/toolbar/icons/export_selected.svg", "" },
        { "lum.ui.actions.file.quit", "Quit", "Quit the program", ":/lumora/toolbar/icons/quit.svg", "Ctrl+Q" },
        // No shortcut: Del belongs to the project tree, where the selection is.
        { "lum.ui.actions.edit.delete", "Delete", "Remove the selected items from the project", "", "" },
        { "lum.ui.actions.windows.processes", "Processes", "Show the running processes", "", "" },
        { "lum.ui.actions.windows.log", "Log", "Show the log", "", "" },
    };
    // This array is local, which is fine because function_command stores its own copy of each
    // function. Quit only closes the window, so that closeEvent() can still ask about unsaved
    // changes.
    const std::function<void()> actions[] = {
        [pc] { pc->newProject(); },
        [pc] { pc->openProject(); },
        [pc] { pc->saveProject(); },
        [pc] { pc->saveProjectAs(); },
        [pc] { pc->closeProject(); },
        [window, pc] {
            pc->addModelFiles(QFileDialogEx::getOpenFileNames(
                window, tr("Add model files"), QString(), ProjectCommands::modelFileFilter()));
        },
        [window, pc] {
            const QList<TreeItem*> selected
                = window->workspaceManager()->projectSelectionModel()->selectedItems();
            // Only the first selected item is exported. The empty test must stay in front, as
            // front() needs a non-empty list; an item that carries no object is treated like no
            // selection.
            if (selected.isEmpty() || !selected.front()->getObject()) {
                // A box, as a dialog was expected: what the user types next must not reach the window.
                const QString nothing = tr("Nothing is selected.");
                // Logged twice on purpose: the window shows only the user levels in its log dock
                // and status bar, while the plain warning stays in the developer log.
                MW_LOG(warning, "{}", nothing);
                MW_LOG(user_warning, "{}", nothing);
                ThreadSafeMsgBox::warning(window, tr("Export selected"),
                    nothing + QLatin1Char('\n') + tr("Select the item to export in the project tree."));
                return;
            }
            // Only the filters that write this kind of object.
            const QList<FileFilterName> filters = ProjectCommands::exportFiltersFor(selected.front()->getObject());
            if (filters.isEmpty()) {
                MW_LOG(user_info, "{}", tr("No installed writer exports the selected item.").toStdString());
                return;
            }
            // Receives the filter picked in the dialog; exportItem() gets it together with the
            // path, because several writers may accept the same object.
            QString chosen;
            const QString path = QFileDialogEx::getSaveFileName(window, tr("Export selected"), QString(),
                zk_application::instance()->getFilterString(filters, false, true), &chosen);
            if (!path.isEmpty())
                pc->exportItem(selected.front(), path, chosen);
        },
        [window] { window->close(); },
        [window, pc] {
            const QList<TreeItem*> selected
                = window->workspaceManager()->projectSelectionModel()->selectedItems();
            if (selected.isEmpty())
                MW_LOG(user_info, "{}", tr("Select the items to delete in the project tree.").toStdString());
            else
                pc->deleteItems(selected);
        },
        [window] {
            // The dock is found by the object name that HostMainWindow gives it, so the two
            // strings must stay equal. The dock is absent when the window was made without a
            // process list.
            if (auto* dock = window->findChild<QDockWidget*>(QStringLiteral("ProcessesDock"))) {
                dock->show();
                // The bottom docks are tabbed together, so show() alone could leave this one
                // hidden behind the log.
                dock->raise();
            }
        },
        [window] {
            if (auto* dock = window->findChild<QDockWidget*>(QStringLiteral("LogDock"))) {
                dock->show();
                dock->raise();
            }
        },
    };
    // The bound comes from infos alone, so actions must have at least as many entries.
    for (std::size_t i = 0; i < std::size(infos); ++i)
        manager->registerCommand(new window_command(infos[i], actions[i]));

    // Edits of the points inside the shape drawn over the 3D view; without one they change nothing
    // and say so.
    static const zk::ActionInfo selectionInfos[] = {
        { "lum.ui.actions.selection.delete.points", "Delete selected points",
            "Mark the points inside the selection deleted", ":/lumora/toolbar/icons/delete_points.svg", "" },
        { "lum.ui.actions.selection.hide.points", "Hide selected points", "Hide the points inside the selection",
            ":/lumora/toolbar/icons/hide_points.svg", "" },
        { "lum.ui.actions.selection.label.points", "Label selected points...",
            "Give the points inside the selection a label", ":/lumora/toolbar/icons/label_points.svg", "" },
    };
    // Same pairing by position as above, here with selectionInfos. The scene view is fetched on
    // each call and may be null.
    const std::function<void()> selectionActions[] = {
        [window] {
            if (window->sceneView())
                window->sceneView()->deleteSelectedPoints(false);
        },
        [window] {
            if (window->sceneView())
                window->sceneView()->hideSelectedPoints(false);
        },
        [window] {
            SceneView* scene = window->sceneView();
            // The selection is checked before the dialog opens, so the user is not asked for a
            // label that no point could receive.
            if (!scene || !scene->requireSelection())
                return;
            bool ok = false;
            // The limits 0 to 65535 are exactly those of quint16, so the cast below loses nothing.
            // The ok flag is needed to tell a cancelled dialog from a chosen label, as 0 is a
            // valid one.
            const int label = QInputDialog::getInt(
                window, tr("Label selected points"), tr("Label (0 to 65535):"), 1, 0, 65535, 1, &ok);
            if (ok)
                scene->labelSelectedPoints(quint16(label), true, false);
        },
    };
    for (std::size_t i = 0; i < std::size(selectionInfos); ++i)
        manager->registerCommand(new window_command(selectionInfos[i], selectionActions[i]));

    // The view's selection styles and the annotation pick; the texts are those the tool panels show.
    static const zk::ActionInfo styleInfos[] = {
        { "lum.ui.actions.selection.rect", "Rectangle", "Select points with a rectangle drawn in the 3D view",
            ":/lumora/toolbar/icons/select_rectangle.svg",
            "" },
        { "lum.ui.actions.selection.polyline", "Polygon",
            "Select points with a polygon drawn in the 3D view: click its corners, double-click to close it",
            ":/lumora/toolbar/icons/select_polygon.svg",
            "" },
        { "lum.ui.actions.selection.lasso", "Lasso", "Select points with a free-hand outline drawn in the 3D view",
            ":/lumora/toolbar/icons/select_lasso.svg", "" },
        { "lum.ui.actions.pick.annotation", "Annotation",
            "Double-click a point of the 3D view to annotate it; Esc cancels",
            ":/lumora/toolbar/icons/annotation.svg", "" },
    };
    NavigationCommands* nc = m_navigationCommands;
    // Paired by position with styleInfos.
    const std::function<void()> styleActions[] = {
        [nc] { nc->rectangleSelection(); },
        [nc] { nc->polygonSelection(); },
        [nc] { nc->lassoSelection(); },
        [nc] { nc->pickAnnotation(); },
    };
    for (std::size_t i = 0; i < std::size(styleInfos); ++i)
        manager->registerCommand(new window_command(styleInfos[i], styleActions[i]));
    nc->registerCommands(manager);

    // Framing the selected item in the 3D view.
    static const zk::ActionInfo goToInfo
        = { "lum.ui.actions.navigation.goto", "Go to", "Frame the selected item in the 3D view",
            ":/lumora/toolbar/icons/go_to.svg", "" };
    ModelCommands* mc = m_modelCommands;
    // Ends in the same entityGoTo() as the tree's own go-to request; with several items selected,
    // the first is framed.
    manager->registerCommand(new window_command(goToInfo, [window, mc] {
        const QList<TreeItem*> selected = window->workspaceManager()->projectSelectionModel()->selectedItems();
        if (selected.isEmpty())
            MW_LOG(user_info, "{}", tr("Select the item to go to in the project tree.").toStdString());
        else
            mc->entityGoTo(selected.front());
    }));

    w5mw_panels::register_panel_commands(window);
}

// Fails with operation_not_permitted while there is no window 0, that is before initAll(). An
// error of the model is logged and passed on unchanged.
tl::expected<void, std::error_code> Lum3Controller::load_project(const QString& path)
{
    zk::WorkspaceManager* manager = workspaceManager();
    if (!manager)
        return tl::make_unexpected(std::make_error_code(std::errc::operation_not_permitted));
    auto result = manager->projectHierarchy()->loadProject(path);
    if (!result) {
        MW_LOG(warning, "Cannot open project {}: {}", path, result.error().message());
        return result;
    }
    return {};
}

// An id without a window leaves everything as it was, including the active window. The layout is
// restored before show(), so the window does not appear in one place and then jump to another.
void Lum3Controller::initActiveMainWindow(zk::MainWindowId id)
{
    auto* window = qobject_cast<HostMainWindow*>(mainWindow(id));
    if (!window)
        return;
    window->restoreLayout();
    window->show();
    window->raise();
    window->activateWindow();
    m_active = window;
    // What the user sees first: the title with the project and the tree's top level.
    QStringList rows;
    if (const QAbstractItemModel* tree = window->projectTreeView()->model())
        for (int r = 0; r < tree->rowCount(); ++r)
            rows << tree->index(r, 0).data().toString();
    // Qt replaces the [*] marker only on screen, so windowTitle() still contains it. For the log,
    // "App – Plant[*] (X)" becomes "App – Plant* (X)" when modified and "App – Plant (X)"
    // otherwise. The call works on a copy, not on the window's title.
    const QString title = window->windowTitle().replace(
        QStringLiteral("[*]"), window->isWindowModified() ? QStringLiteral("*") : QString());
    MW_LOG(info, "Main window {} shown: {}; project tree: {}", id, title, rows.join(", "));
}

// Uses find() because operator[] would add an empty entry for an unknown id. The result can also
// be null for a known id whose window has been destroyed.
zk::IMainWindow* Lum3Controller::mainWindow(zk::MainWindowId id) const
{
    const auto it = m_windows.find(id);
    return it == m_windows.end() ? nullptr : it->second.data();
}

// Takes window 0, not the active one, and is null until initAll() has made it.
zk::WorkspaceManager* Lum3Controller::workspaceManager() const
{
    zk::IMainWindow* window = mainWindow(0);
    return window ? window->workspaceManager() : nullptr;
}

void Lum3Controller::set_job_runner(std::unique_ptr<zk::job_system::job_runner> runner)
{
    // The body of a running queue and its queued end call both use the runner, so replacing, and
    // thereby destroying, it is allowed only when idle.
    ZK_RELEASE_ASSERT(!has_active_jobs(), zk::utils::assertion_kind::precondition);
    m_runner = std::move(runner);
}

bool Lum3Controller::has_active_jobs() const
{
    // Both are asked because they end at different times: finish() clears the manager's flag
    // before the future runs its continuations, and those still count as work.
    return (m_runner && m_runner->future().is_active()) || m_jobManager->is_running();
}

// The flag belongs to the project model, and updateTitle() reads it back from there, so the model
// has to be set first.
void Lum3Controller::setWindowModified(bool modified)
{
    if (zk::WorkspaceManager* manager = workspaceManager())
        manager->projectHierarchy()->setProjectModified(modified);
    if (auto* window = qobject_cast<HostMainWindow*>(mainWindow(0)))
        window->updateTitle();
}

ProcessListWindow* Lum3Controller::processListWindow() const
{
    return m_processList;
}

QStringList Lum3Controller::recentProjects() const
{
    return QSettings().value(QStringLiteral("RecentProjects")).toStringList();
}

// Moves the path to the front without duplicates: opening B with A, B, C stored gives B, A, C.
// Paths are compared as plain text, and an empty one is ignored.
void Lum3Controller::rememberRecent(const QString& path)
{
    if (path.isEmpty())
        return;
    QStringList list = recentProjects();
    list.removeAll(path);
    list.prepend(path);
    // A loop rather than a single removal, so a longer stored list is also cut to ten.
    while (list.size() > 10)
        list.removeLast();
    QSettings().setValue(QStringLiteral("RecentProjects"), list);
}
