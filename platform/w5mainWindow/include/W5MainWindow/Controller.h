/*
 * Holds the process-wide state that windows and commands share: the windows by id, the active one,
 * the command objects, and one job manager with its current runner. Background work goes through
 * start_job_queue, which takes a progress dialog from the active window, installs a new runner and
 * hands the units to the manager's worker thread. The call returns while the units may still be
 * running, so follow-up work belongs in the continuation.
 */
#pragma once

#include <W5MainWindow/JobSystem.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/w5mainWindow_export.h>

#include <zk_utils/release_assert.hpp>

#include <job_dialog.h>

#include <tl/expected.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <map>
#include <memory>
#include <system_error>
#include <vector>

class ProcessListWindow;
class ProjectCommands;
class ModelCommands;
class CameraCommands;
class NavigationCommands;

// The main controller: one per process.
class W5MAINWINDOW_EXPORT Lum3Controller : public QObject
{
    Q_OBJECT
public:
    Lum3Controller(const unsigned int& applicationId, QObject* parent = nullptr);
    ~Lum3Controller() override;

    static Lum3Controller* instance();

    // Creates main window 0, registers the window's commands, initialises the plug-ins, builds menus.
    void initAll();
    // Replaces the current project only when the file reads; the error code otherwise.
    tl::expected<void, std::error_code> load_project(const QString& path);
    void initActiveMainWindow(zk::MainWindowId id);

    zk::IMainWindow* mainWindow(zk::MainWindowId id) const;
    zk::IMainWindow* activeMainWindow() const { return m_active; }
    zk::WorkspaceManager* workspaceManager() const;

    zk::job_system::job_manager* job_manager() const { return m_jobManager.get(); }
    // Borrowed pointer, null while no runner is set; replacing the runner makes an earlier result
    // dangle.
    zk::job_system::job_runner* current_job_runner() const { return m_runner.get(); }
    void set_job_runner(std::unique_ptr<zk::job_system::job_runner> runner);
    bool has_active_jobs() const;

    // 0 started; 4 another queue is active; otherwise the runner's code. The continuation is built
    // from the controller and the context and called without arguments on the GUI thread.
    template<class Continuation, class Context>
    static unsigned start_job_queue(Lum3Controller* controller, const QString& title,
        std::vector<zk::job_system::job_unit_t> units, Context context)
    {
        ZK_RELEASE_ASSERT(
            controller && controller->activeMainWindow(), zk::utils::assertion_kind::precondition);
        ZK_RELEASE_ASSERT(controller->job_manager(), zk::utils::assertion_kind::precondition);
        // Tested before anything is created, because create_job_dialog deletes the window's
        // previous dialog, which a running queue may still be using.
        if (controller->has_active_jobs())
            return 4;
        QPointer<zk::gui::job_dialog> dialog = controller->activeMainWindow()->create_job_dialog();
        ZK_RELEASE_ASSERT(dialog, zk::utils::assertion_kind::postcondition);
        controller->set_job_runner(std::make_unique<zk::job_system::job_runner>(title));
        // The units are moved away, so they are gone for the caller even when the run is refused.
        // The runner's failure codes are 2, 3 and 5, so 4 stays unambiguous.
        const unsigned code
            = controller->current_job_runner()->run(dialog, *controller->job_manager(), std::move(units));
        if (code != 0)
            return code;
        // Reached only after a successful start; on an earlier return the context is discarded and
        // no continuation runs. Continuation must be copyable, since then() stores it in a
        // std::function.
        controller->current_job_runner()->future().then(Continuation { controller, std::move(context) });
        return 0;
    }

    void setWindowModified(bool modified);
    ProcessListWindow* processListWindow() const;
    ProjectCommands* projectCommands() const { return m_projectCommands; }
    ModelCommands* modelCommands() const { return m_modelCommands; }
    CameraCommands* cameraCommands() const { return m_cameraCommands; }
    NavigationCommands* navigationCommands() const { return m_navigationCommands; }
    QStringList recentProjects() const;

Q_SIGNALS:
    void projectWasLoaded();

private:
    void registerWindowCommands();
    void rememberRecent(const QString& path);

    unsigned int m_applicationId;
    std::unique_ptr<zk::job_system::job_manager> m_jobManager;
    // Declared after m_jobManager, so member destruction releases the runner before the manager.
    std::unique_ptr<zk::job_system::job_runner> m_runner;
    QPointer<ProcessListWindow> m_processList;
    ProjectCommands* m_projectCommands;
    ModelCommands* m_modelCommands;
    CameraCommands* m_cameraCommands;
    NavigationCommands* m_navigationCommands;
    // A destroyed window leaves its key behind with a null pointer, so finding an id does not
    // prove that the window exists.
    std::map<zk::MainWindowId, QPointer<zk::IMainWindow>> m_windows;
    QPointer<zk::IMainWindow> m_active;
};
