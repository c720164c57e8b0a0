/*
 * Checks a Lum3Controller from the outside: where commands land in menus and tool boxes, how
 * projects are loaded and saved, and how job queues run, stop and refuse one another. Tests that
 * need a controller take it from ready_controller(), and the project tests change the tree behind
 * model(), so the state they need is set up first. The queue tests hand start_job_queue a functor
 * type and a shared vector; the functor writes what it sees into the vector, and the test reads it
 * after has_active_jobs() turns false. Units run off the GUI thread while wait_until keeps that
 * thread serving events, which the continuation needs in order to run.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/PluginLoader.h>

#include <W5Core/PluginInterfaces/IPlugin.h>
#include <W5Core/QtUtils.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Command.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <PlainTextEditDialog.h>
#include <job_dialog.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using w5mw_test::ready_controller;
using w5mw_test::wait_until;

TreeItemModel* model()
{
    return w5mw_test::project_tree();
}

// start_job_queue builds this from the controller and the context it was given, so the order of
// the two fields matters. Each run appends one line: the vector's size counts the runs and the
// text holds the state seen during the run.
struct recording_continuation
{
    Lum3Controller* controller;
    // Shared with the test, which reads the lines after the functor is gone and can tell from the
    // use count whether a queue still holds its context.
    std::shared_ptr<std::vector<QString>> context;
    void operator()() const
    {
        // Looked up at the time of the call, so the line tells whether the dialog already counts
        // as finished while the continuation runs. Without a dialog, finished is written as 0.
        auto* dialog = qobject_cast<HostMainWindow*>(controller->activeMainWindow())
                           ->findChild<zk::gui::job_dialog*>();
        // The bools are formatted as integers, which gives for example "continuation gui=1
        // finished=1 stopped=0".
        context->push_back(QStringLiteral("continuation gui=%1 finished=%2 stopped=%3")
                               .arg(QThread::currentThread() == qApp->thread())
                               .arg(dialog && dialog->is_finished())
                               .arg(controller->job_manager()->queue_was_stopped()));
    }
};

} // namespace

TEST(ControllerTest, PluginIsInitialisedAndItsCommandLandsInMenuAndToolbox)
{
    Lum3Controller* c = ready_controller();
    IPlugin* plugin = nullptr;
    for (IPlugin* p : PluginRegistry::plugins())
        if (p->pluginInfo().name == QStringLiteral("Test plug-in"))
            plugin = p;
    ASSERT_NE(plugin, nullptr);
    // The list is compared in order and in full: the plug-in must get its workspace manager before
    // it is asked for commands, and each call must come exactly once.
    EXPECT_EQ(
        plugin->property("calls").toStringList(), (QStringList { "setWorkspaceManager", "initCommands" }));

    auto* window = qobject_cast<HostMainWindow*>(c->mainWindow(0));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(c->activeMainWindow(), window);
    // An index without a window gives null, not the active window.
    EXPECT_EQ(c->mainWindow(7), nullptr);
    zk::Command* command
        = c->workspaceManager()->findCommand(QStringLiteral("lum.ui.actions.change.detection.tool"));
    ASSERT_NE(command, nullptr);
    QMenu* results = window->categoryMenu(QStringLiteral("lum.ui.action.category.results.and.analyses"));
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->actions().contains(command->action()));
    // Qt reads a single & in a menu title as a mnemonic marker, so the literal ampersand is
    // doubled.
    EXPECT_EQ(results->title(), QStringLiteral("Results && Analyses"));
    // The change-detection command is placed in its menu only.
    for (const QToolBar* bar : window->findChildren<QToolBar*>())
        EXPECT_FALSE(bar->actions().contains(command->action())) << bar->objectName().toStdString();
    QMenu* file = window->categoryMenu(QStringLiteral("lum.ui.action.category.file"));
    ASSERT_NE(file, nullptr);
    // The same QAction object is looked for in the menu and in the launcher, so both places share
    // one enabled state and one trigger.
    QAction* save = c->workspaceManager()->findCommand("lum.ui.actions.file.save")->action();
    EXPECT_TRUE(file->actions().contains(save));
    QToolBar* launcher = window->toolbox(QStringLiteral("lum.ui.toolbox.launcher"));
    ASSERT_NE(launcher, nullptr);
    EXPECT_TRUE(launcher->actions().contains(save));
    EXPECT_EQ(launcher->windowTitle(), QStringLiteral("Launcher"));
    // Menus without commands are hidden.
    EXPECT_FALSE(
        window->categoryMenu(QStringLiteral("lum.ui.action.category.help"))->menuAction()->isVisible());
}

TEST(ControllerTest, CommandPlacementTable)
{
    // Rows with a common prefix can part ways: of the two ambrel.export commands only one goes to
    // the export submenu, and ambrel.clean.geometry sits in the filtering menu but keeps the
    // ambrel tool box. The last row covers an id outside the lum.ui.actions scheme, which falls
    // back to the add-ons menu and the custom tool box.
    const struct
    {
        const char* id;
        const char* category;
        const char* toolbox;
    } rows[] = {
        { "lum.ui.actions.ambrel.export.static_cloud", "lum.ui.action.category.tools.special.ambrel",
            "lum.ui.toolbox.ambrel" },
        { "lum.ui.actions.ambrel.export.cintoo", "lum.ui.action.category.tools.special.ambrel.export",
            "lum.ui.toolbox.stacked.action.ambrel.export" },
        { "lum.ui.actions.file.open", "lum.ui.action.category.file", "lum.ui.toolbox.launcher" },
        { "lum.ui.actions.windows.log", "lum.ui.action.category.windows", "" },
        { "lum.ui.actions.ambrel.clean.geometry", "lum.ui.action.category.tools.filtering",
            "lum.ui.toolbox.ambrel" },
        { "lum.ui.actions.change.detection.tool", "lum.ui.action.category.results.and.analyses", "" },
        { "lum.ui.actions.supervoxel.segmentation", "lum.ui.action.category.results.and.analyses", "" },
        { "something.else", "lum.ui.action.category.addons", "lum.ui.toolbox.custom" },
    };
    for (const auto& r : rows) {
        const zk::CommandPlacement p = zk::commandPlacement(QString::fromLatin1(r.id));
        EXPECT_EQ(p.category, QString::fromLatin1(r.category)) << r.id;
        EXPECT_EQ(p.toolbox, QString::fromLatin1(r.toolbox)) << r.id;
    }
}

TEST(ControllerTest, LoadProjectAndAFailedLoadKeepsTheOpenProject)
{
    Lum3Controller* c = ready_controller();
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("a/a.lum"));
    // Connected before the first project is made, so the count runs 1 for the new project, 2 for
    // the load, and stays 2 after the damaged file.
    QSignalSpy loaded(c, &Lum3Controller::projectWasLoaded);
    ASSERT_TRUE(model()->newProject(good).has_value());
    EXPECT_EQ(loaded.count(), 1) << "a new project is announced too";
    ASSERT_TRUE(model()->saveProject().has_value());
    ASSERT_TRUE(c->load_project(good).has_value());
    EXPECT_EQ(loaded.count(), 2);
    // value(0) gives an empty string for an empty list, so a missing entry fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(c->recentProjects().value(0), good);

    const QString damaged = dir.filePath(QStringLiteral("damaged.lum"));
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<not a project");
    // Closing flushes the buffered text; otherwise the load could meet an empty file instead of a
    // damaged one.
    f.close();
    const auto result = c->load_project(damaged);
    EXPECT_FALSE(result.has_value());
    // Path and signal count belong together: the failed load must neither replace the open project
    // nor announce one.
    EXPECT_EQ(model()->projectFilePath(), good);
    EXPECT_EQ(loaded.count(), 2);
}

TEST(ControllerTest, MaybeSaveTable)
{
    Lum3Controller* c = ready_controller();
    QTemporaryDir dir;
    int row = 0;
    const struct
    {
        const char* name;
        bool withFile;
        bool modified;
        QMessageBox::StandardButton answer;
        bool breakSave;
        // A failed save gives Canceled, just like the user's Cancel, so a caller that stops on
        // Canceled does not go on to drop unsaved changes. SavedBefore covers both an untouched
        // saved project and one saved by the answer.
        ProjectCommands::SavedState expected;
    } rows[] = {
        { "unmodified with file", true, false, QMessageBox::Save, false, ProjectCommands::SavedBefore },
        { "unmodified without file", false, false, QMessageBox::Save, false, ProjectCommands::NotSaved },
        { "modified, save", true, true, QMessageBox::Save, false, ProjectCommands::SavedBefore },
        { "modified, discard", true, true, QMessageBox::Discard, false, ProjectCommands::NotSaved },
        { "modified, cancel", true, true, QMessageBox::Cancel, false, ProjectCommands::Canceled },
        { "modified, save fails", true, true, QMessageBox::Save, true, ProjectCommands::Canceled },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new project never replaces an existing file, so each row has its own.
        const QString path = dir.filePath(QStringLiteral("m%1/m.lum").arg(++row));
        // A privileged user writes into read-only folders, so the failing save cannot be staged.
        if (r.breakSave && geteuid() == 0)
            continue;
        // Drops the project of the previous row, so that a row without a file really starts
        // without one.
        model()->closeProject();
        if (r.withFile) {
            ASSERT_TRUE(model()->newProject(path).has_value());
            ASSERT_TRUE(model()->saveProject().has_value());
        }
        // Set after creating and saving, since those steps may change the flag themselves.
        model()->setProjectModified(r.modified);
        // Write permission is taken from the folder, not from the file, so the failure depends on
        // the save having to create or replace an entry there.
        if (r.breakSave)
            QFile::setPermissions(
                QFileInfo(path).absolutePath(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        ThreadSafeMsgBox::setAutoAnswer(r.answer);
        EXPECT_EQ(c->projectCommands()->maybeSave(), r.expected);
        // The automatic answer is static and outlives the row, so a Cancel or Discard must not be
        // left behind for later tests.
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
        // QTemporaryDir can only delete the project's file once its folder is writable again. For
        // the row without a file the folder may not exist, and the failed call is ignored.
        QFile::setPermissions(QFileInfo(path).absolutePath(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    model()->closeProject();
}

TEST(ControllerTest, TwoUnitQueueReportsInOrderAndTheContinuationRunsAfterwardsOnTheGuiThread)
{
    Lum3Controller* c = ready_controller();
    // Must exist before the queue starts, or the first lines would be missed.
    w5mw_test::log_capture log;
    auto record = std::make_shared<std::vector<QString>>();
    std::vector<zk::job_system::job_unit_t> units;
    for (int u = 1; u <= 2; ++u) {
        // u is captured by value because the units run after the loop variable has changed or
        // gone. Each unit announces one task of two steps and reports both.
        units.push_back({ [u](zk::job_system::job_handler* h) {
                             h->notify_task(QStringLiteral("task %1").arg(u), 2);
                             h->notify_task_progress(1);
                             h->notify_task_progress(1);
                             // Thrown only after both steps are reported. The queue has to log the
                             // failure and still go on to unit 2.
                             if (u == 1)
                                 throw std::runtime_error("first unit broke");
                         },
            QStringLiteral("unit %1").arg(u), 1 });
    }
    // Code 0 means the queue was accepted; the refused one below returns 4.
    ASSERT_EQ((Lum3Controller::start_job_queue<recording_continuation>(
                  c, QStringLiteral("Queue"), std::move(units), record)),
        0u);
    EXPECT_TRUE(c->has_active_jobs());
    // A second queue while the first is active is refused and its context dropped.
    auto second = std::make_shared<std::vector<QString>>();
    EXPECT_EQ(
        (Lum3Controller::start_job_queue<recording_continuation>(c, QStringLiteral("Second"), {}, second)),
        4u);
    // The controller still counts as active while a continuation runs, so once this turns false
    // the record is complete.
    ASSERT_TRUE(wait_until([&] { return !c->has_active_jobs(); }));
    // Only the test's own pointer is left, so the refused queue kept no copy.
    EXPECT_EQ(second.use_count(), 1);
    ASSERT_EQ(record->size(), 1u);
    // stopped=0 although unit 1 threw: a failing unit does not count as a stopped queue.
    EXPECT_EQ(record->front(), QStringLiteral("continuation gui=1 finished=1 stopped=0"));

    const std::vector<std::string> debug = log.texts(2);
    const std::vector<std::string> expected = {
        "Processing job 1/2, which has 1 tasks (at start time).",
        "Processing job 1/2, task 1/1 ",
        "Processing job 2/2, which has 1 tasks (at start time).",
        "Processing job 2/2, task 1/1 ",
    };
    // Other messages may share this level, so only texts that begin with the prefix are kept;
    // rfind with position 0 matches nowhere else. Two units with a start line and a task line each
    // give the four expected lines.
    std::vector<std::string> dialogLines;
    for (const std::string& t : debug)
        if (t.rfind("Processing job", 0) == 0)
            dialogLines.push_back(t);
    EXPECT_EQ(dialogLines, expected);
    EXPECT_TRUE(log.has(QStringLiteral("Job \"unit 1\" failed: first unit broke."), 16));
    EXPECT_TRUE(log.has(QStringLiteral("Queue has been completed."), 4));
}

TEST(ControllerTest, ConfirmedCancelStopsAfterTheCurrentUnit)
{
    Lum3Controller* c = ready_controller();
    auto record = std::make_shared<std::vector<QString>>();
    // Counted on the worker and read on the test's thread, hence atomic.
    std::atomic<int> ran { 0 };
    std::promise<void> firstStarted;
    auto started = firstStarted.get_future();
    std::vector<zk::job_system::job_unit_t> units;
    // The unit refers to the test's locals, which must therefore outlive the queue. Its loop gives
    // up after 3000 sleeps of 10 ms, about 30 seconds.
    units.push_back({ [&](zk::job_system::job_handler* h) {
                         ++ran;
                         // Tells the test that the unit is running, so the cancel cannot arrive
                         // before it has started. A promise can be set only once, which fits a
                         // unit that runs once.
                         firstStarted.set_value();
                         // Runs until the interruption arrives (bounded so a fault cannot hang the test).
                         for (int i = 0; i < 3000 && !h->is_interruption_requested(); ++i)
                             QThread::msleep(10);
                     },
        QStringLiteral("long"), 0 });
    units.push_back({ [&](zk::job_system::job_handler*) { ++ran; }, QStringLiteral("never"), 0 });
    ASSERT_EQ((Lum3Controller::start_job_queue<recording_continuation>(
                  c, QStringLiteral("Cancel"), std::move(units), record)),
        0u);
    // Polls with a zero timeout instead of blocking on the future, because the GUI thread has to
    // keep handling events meanwhile.
    ASSERT_TRUE(
        wait_until([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto* dialog = qobject_cast<HostMainWindow*>(c->activeMainWindow())->findChild<zk::gui::job_dialog*>();
    ASSERT_NE(dialog, nullptr);
    // The dialog asks before it cancels: answer Yes as soon as the question is up.
    QTimer confirm;
    // Each tick clicks Yes on visible message boxes that offer it. Timers also fire inside a modal
    // box's own event loop, where the test's next statement would not be reached.
    QObject::connect(&confirm, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                    yes->click();
    });
    // Started before the click, which may not return until the question has been answered.
    confirm.start(20);
    dialog->cancel_button()->click();
    ASSERT_TRUE(wait_until([&] { return !c->has_active_jobs(); }));
    // Only the long unit was counted; the one queued behind it was skipped, yet the continuation
    // still ran.
    EXPECT_EQ(ran.load(), 1);
    ASSERT_EQ(record->size(), 1u);
    EXPECT_EQ(record->front(), QStringLiteral("continuation gui=1 finished=1 stopped=1"));
    EXPECT_TRUE(c->job_manager()->queue_was_stopped());
    // The stopped flag outlasts the queue and its continuation until the results are cleared.
    c->job_manager()->clear_results();
    EXPECT_FALSE(c->job_manager()->queue_was_stopped());

    // An empty queue still runs its continuation.
    ASSERT_EQ(
        (Lum3Controller::start_job_queue<recording_continuation>(c, QStringLiteral("Empty"), {}, record)),
        0u);
    ASSERT_TRUE(wait_until([&] { return !c->has_active_jobs(); }));
    // The record is reused, so the empty queue's line comes second, after the one from the
    // cancelled queue.
    ASSERT_EQ(record->size(), 2u);
    EXPECT_EQ(record->back(), QStringLiteral("continuation gui=1 finished=1 stopped=0"));
}

namespace {

// Tries to start another queue from inside its own continuation, as a command would after a box.
struct nesting_continuation
{
    Lum3Controller* controller;
    // Two entries per run: whether jobs were active (1 or 0), then the code returned for the
    // nested start.
    std::shared_ptr<std::vector<unsigned>> codes;
    void operator()() const
    {
        codes->push_back(controller->has_active_jobs() ? 1u : 0u);
        // The nested queue gets a record of its own that nobody reads; what counts is the returned
        // code.
        codes->push_back(Lum3Controller::start_job_queue<recording_continuation>(
            controller, QStringLiteral("Nested"), {}, std::make_shared<std::vector<QString>>()));
    }
};

} // namespace

TEST(ControllerTest, AQueueStartedFromTheRunningContinuationIsRefused)
{
    Lum3Controller* c = ready_controller();
    auto codes = std::make_shared<std::vector<unsigned>>();
    std::vector<zk::job_system::job_unit_t> units;
    units.push_back({ [](zk::job_system::job_handler*) {}, QStringLiteral("only"), 0 });
    ASSERT_EQ((Lum3Controller::start_job_queue<nesting_continuation>(
                  c, QStringLiteral("Outer"), std::move(units), codes)),
        0u);
    // Waits for both conditions: the codes are written while the outer queue still counts as
    // active, and a start at that point would be refused.
    ASSERT_TRUE(wait_until([&] { return codes->size() == 2 && !c->has_active_jobs(); }));
    // 1 shows the controller was still active inside the continuation, 4 that the nested start was
    // refused for it.
    EXPECT_EQ(*codes, (std::vector<unsigned> { 1u, 4u }));
    // Once the continuation has returned, queues start again.
    ASSERT_EQ(
        (Lum3Controller::start_job_queue<nesting_continuation>(c, QStringLiteral("Again"), {}, codes)), 0u);
    // The second run adds two more codes to the same vector, hence 4. Reaching it shows that a
    // refused start does not block later queues.
    ASSERT_TRUE(wait_until([&] { return codes->size() == 4 && !c->has_active_jobs(); }));
}
