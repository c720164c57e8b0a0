#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "AmbrelProject.h"
#include "ambrel_test_support.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_test_support/log_capture.hpp>

#include "TreeItemsPickerDialog.h"

#include <dialog_driver.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <functional>

namespace {

using zk::utils::logging::log_level;

// Polls the condition while qWait() keeps the event loop running, so queued signals and timers of
// the import can arrive on this thread. The condition is tested before the clock: one that already
// holds returns true at once, and false means it still failed after more than ms milliseconds.
bool wait_until(const std::function<bool()>& done, int ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Answers the first visible dialog of the type as it comes up.
template<class Dialog> struct answerer
{
    // Must be created before the call that opens the dialog, because that call blocks. The timer
    // then fires inside the dialog's own event loop and answers from there, for as long as this
    // object is in scope.
    explicit answerer(std::function<void(Dialog*)> answer)
        : m_answer(std::move(answer))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<Dialog*>(w); d && d->isVisible()) {
                    // Counts answers, not dialogs: one that stays visible after its answer is
                    // found and counted again 20 ms later.
                    ++shown;
                    m_answer(d);
                    // One dialog per tick. The answer may close it, so the list of top-level
                    // widgets is not walked any further.
                    return;
                }
        });
        m_timer.start(20);
    }
    int shown = 0;

private:
    // Declared before the timer, so it is destroyed after it and no tick can reach a dead
    // function.
    std::function<void(Dialog*)> m_answer;
    QTimer m_timer;
};

// Gives each test a project two folders below "ws", the folder that holds ws_info.json. The import
// has to find the workspace from that project path, which the tests check through lastWorkspace.
struct survey_import_fixture : ::testing::Test
{
    QTemporaryDir dir;
    Lum3Controller* controller = nullptr;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    zk::test_support::log_capture log;
    // Surveys reported by import_ambrel_finished, in order of arrival. It stays empty for imports
    // that are refused, cancelled or failed.
    QList<AmbrelSurveyItem*> finished;
    UnitsOfMeasure::UMSettings unitsBefore;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The save prompt at the start of an import is answered Save.
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Save);
        // An existing controller is taken over and the fixture does not delete it, so job results
        // and windows can outlast a test.
        controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
        if (!controller->mainWindow(0))
            controller->initAll();
        model = controller->workspaceManager()->projectHierarchy();
        // The project is saved inside the workspace: the workspace is the default one.
        ASSERT_TRUE(model->newProject(dir.filePath("ws/project/site.lum")));
        // The application holds the project path apart from the model, so both are set here and
        // both are cleared in TearDown().
        zk_application::instance()->setCurrentProject(dir.filePath("ws/project/site.lum"));
        plugin = std::make_unique<AmbrelPlugin>();
        plugin->setWorkspaceManager(controller->workspaceManager());
        plugin->initCommands(controller->workspaceManager());
        // The connection has no context object and the lambda keeps the fixture's pointer; it ends
        // with the sender, which TearDown() lets go by resetting the plugin.
        QObject::connect(commands(), &IAmbrelCommands::import_ambrel_finished,
            [this](AmbrelSurveyItem* s) { finished.append(s); });
        unitsBefore = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
        write("ws/ws_info.json", R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0"}})");
    }
    void TearDown() override
    {
        // Units, project and automatic answer are global and would otherwise leak into the next
        // test.
        UnitsOfMeasure::instance()->setUnitsOfMeasure(unitsBefore);
        plugin.reset();
        model->newProject(QString());
        zk_application::instance()->setCurrentProject(QString());
        ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
    }

    AmbrelCommands* commands() const { return plugin->commands(); }
    zk::ambrel::survey_result_helper* result() const { return plugin->surveyResult(); }

    // Writes a file below the temporary folder, creating its parent folders and replacing earlier
    // content, so a test can change ws_info.json midway. A failed or short write is recorded as a
    // failure but the path is still returned, as ASSERT macros cannot be used in a function with a
    // result.
    QString write(const QString& name, const QByteArray& bytes) const
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }

    // A small backpack cloud of 200 points with colours, normals and times, and a 10 s walk.
    QString write_export(const QString& name)
    {
        const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t_r_c"));
        // The point count in the header has to match the number of records appended after it,
        // hence 200 in both calls.
        const QByteArray ply = ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 200)
            + ambrel_test::random_records(props, 200, 3);
        const QString folder = "ws/exports/" + name + "/";
        write(folder + "1.ply", ply);
        QByteArray walk;
        // Both ends are included, giving eleven rows for ten seconds. For s = 4 the row is
        // "1420066904 0 0 0 4 0 2": the time first, and a position that moves one unit per second.
        for (int s = 0; s <= 10; ++s)
            walk += QStringLiteral("%1 0 0 0 %2 0 2\n").arg(1420066900 + s).arg(s).toUtf8();
        write(folder + "1.txt", walk);
        // The path keeps its trailing slash, so callers append "1.ply" directly.
        return dir.filePath(folder);
    }

    // What the desktop-export dialog would hand over.
    void choose(const zk::ambrel::survey_import_choices& choices)
    {
        // The choices are captured by copy. A test that edits its own afterwards has to call
        // choose() again before the next import sees the change.
        commands()->setImportDialogRunner([this, choices](AmbrelCommands*, AmbrelProject* workspace) {
            ++dialogs;
            // A null workspace is how the runner learns that a single cloud is to be imported, so
            // it gets a marker in place of a folder.
            lastWorkspace = workspace ? QFileInfo(workspace->project_file_path()).absolutePath() : QStringLiteral("<single cloud>");
            return std::optional<zk::ambrel::survey_import_choices>(choices);
        });
    }
    // Imports "1.ply" and "1.txt" of the export folder as the workspace reader does.
    void import_exports(int code = 0, bool globalOptimization = true)
    {
        commands()->setExportImporter([this, code, globalOptimization](AmbrelProject&,
                                          const zk::ambrel::survey_import_choices& choices, AmbrelCommands* c,
                                          zk::ambrel::survey_result_helper& r, bool& global) {
            // Set before the early return, because the caller picks its error message by this flag
            // even when the reader fails.
            global = globalOptimization;
            if (code != 0)
                return code;
            const QString folder = dir.filePath("ws/exports/" + choices.export_name + "/");
            // Cloud and trajectory both go under r.survey, which has to exist before the reader
            // runs.
            TreeItem* cloud = c->importCloud(folder + "1.ply", "walk 1", choices.data_layers, r.survey, choices.voxel_size);
            if (!cloud)
                return 1;
            // Later steps work from this record and not from the tree: a cloud missing here would
            // be neither processed nor locked.
            r.clouds << qobject_cast<UnstructuredPointCloudItem*>(cloud);
            auto* trajectory = qobject_cast<AmbrelTrajectoryItem*>(
                c->importTrajectory(folder + "1.txt", "walk 1", r.survey, cloud, 1.0, 1));
            // A missing trajectory is not an error for this reader. The key 1 is the acquisition
            // number, matched later against the keys of camera_settings.
            if (trajectory)
                r.trajectories << qMakePair(1, trajectory);
            // Runs while the import is still under way, which lets a test try a second start from
            // inside the first.
            if (onImport)
                onImport();
            return 0;
        });
    }

    // Adds a UCS and makes it current. Tests keep the returned item to check by pointer that the
    // same one is current again after the import.
    UCSItem* add_ucs(const QString& name)
    {
        auto* ucs = new UCS();
        ucs->setName(name);
        auto* item = qobject_cast<UCSItem*>(model->addItem(ucs));
        model->set_current_ucs(item);
        return item;
    }

    int dialogs = 0;
    QString lastWorkspace;
    std::function<void()> onImport;
};

// The end of an unrelated queue.
struct idle_continuation
{
    Lum3Controller* controller;
    int context;
    // Left empty on purpose: the queue it ends serves to keep the controller busy and has no
    // result to handle.
    void operator()() const { }
};

// The matrix is written row by row, so its last column is the translation (500000, 4000000, 100).
// Zone 33 with hemisphere 1 is read as UTM 33 South. %1 takes the georeferencing system.
const char* const kPose = R"(<Pose GeoreferencingSystem="%1" zone="33" hemisphere="1"><Matrix>1 0 0 500000 0 1 0 4000000 0 0 1 100 0 0 0 1</Matrix></Pose>)";

} // namespace

// Systems 2 and 3 are taken over as they are, while 7, "abc" and a missing attribute all end as 0.
// Each round then restores the earlier state, and a last part checks that files which cannot be
// read leave the current UCS alone.
TEST_F(survey_import_fixture, ControlPointsPoseBecomesTheUcsAndSetsTheGeoreferencing)
{
    struct pose_case
    {
        const char* attribute; // null: no attribute
        int system;
    };
    const pose_case cases[] = { { "2", 2 }, { "3", 3 }, { "7", 0 }, { "abc", 0 }, { nullptr, 0 } };
    for (const pose_case& c : cases) {
        QString text = QString::fromLatin1(kPose).arg(QLatin1String(c.attribute ? c.attribute : ""));
        // With a null attribute the template first yields GeoreferencingSystem="" and this removes
        // it with its trailing space, leaving a Pose element that has no such attribute.
        if (!c.attribute)
            text.replace(QStringLiteral(R"(GeoreferencingSystem="" )"), QString());
        const QString path = write("cp/a.pose", ("<Document>" + text + "</Document>").toUtf8());
        UCSItem* before = add_ucs("before");
        // System 1 and zone 12 North differ from every expected result, so a value that
        // apply_control_points_ucs() failed to set would show.
        UnitsOfMeasure::instance()->setCoordinateSystem(1);
        UnitsOfMeasure::instance()->setUTMZone(12, zk::North);
        const zk::ambrel::control_points_ucs state = zk::ambrel::apply_control_points_ucs(path, "a", model);
        ASSERT_TRUE(state.applied) << c.system;
        UCSItem* current = model->get_current_ucs();
        EXPECT_NE(current, before);
        EXPECT_EQ(current->name(), QStringLiteral("UCS from a"));
        EXPECT_EQ(int(UnitsOfMeasure::instance()->currentCoordinateSystem()), c.system)
            << (c.attribute ? c.attribute : "absent");
        EXPECT_EQ(UnitsOfMeasure::instance()->getUTMZone(), std::make_pair(33, zk::South));
        EXPECT_NEAR(model->getCurrentUCSglobalModelView().translation().y(), 4000000, 1e-6);
        // The returned state carries what is needed to go back: the previous UCS, the coordinate
        // system and the UTM zone are checked below.
        zk::ambrel::restore_control_points_ucs(state, model);
        EXPECT_EQ(model->get_current_ucs(), before);
        EXPECT_EQ(int(UnitsOfMeasure::instance()->currentCoordinateSystem()), 1);
        EXPECT_EQ(UnitsOfMeasure::instance()->getUTMZone(), std::make_pair(12, zk::North));
    }

    // Damaged files change nothing and say why.
    UCSItem* before = add_ucs("kept");
    EXPECT_FALSE(zk::ambrel::apply_control_points_ucs(QString(), "gone", model).applied);
    EXPECT_TRUE(log.contains(log_level::user_warning,
        "Control points UCS pose file \"\" not found. The global optimization won't be georeferenced."));
    const QString notXml = write("cp/b.pose", "not <xml");
    EXPECT_FALSE(zk::ambrel::apply_control_points_ucs(notXml, "b", model).applied);
    const auto damaged = log.containing("Unable to load the UCS pose file \"" + notXml.toStdString() + "\". Error: ");
    ASSERT_FALSE(damaged.empty());
    // The parser's own words between "Error: " and this ending are not compared, just the fixed
    // text on both sides.
    EXPECT_NE(damaged.front().text.find(".The global optimization won't be georeferenced."), std::string::npos);
    EXPECT_EQ(model->get_current_ucs(), before);
}

// Follows one export through the whole path: pose applied, survey made and read, one job run,
// cameras handed over, items locked, previous UCS restored and the survey selected.
TEST_F(survey_import_fixture, WorkspaceExportBecomesAProcessedLockedSurveyInTheControlPointsUcs)
{
    write_export("go");
    // The pose file is looked up by the chosen name, used for both folder and file: "cp" gives
    // control_points/cp/cp.pose.
    write("ws/control_points/cp/cp.pose", QString::fromLatin1(kPose).arg("3").toUtf8());
    UCSItem* before = add_ucs("site grid");
    zk::ambrel::survey_import_choices choices;
    choices.export_name = "go";
    choices.control_points_name = "cp";
    choices.processing.normals = choices.processing.hide_black_points = true;
    choices.generate_blueprint = false;
    // Cameras of the imported acquisition 1 and of an acquisition 7 that has no trajectory here.
    choices.has_camera = true;
    Ambrel::CameraImportSettings panoramic;
    panoramic.model = Ambrel::camera_model::occam;
    choices.camera_settings.insert(1, panoramic);
    choices.camera_settings.insert(7, panoramic);
    choose(choices);
    import_exports();

    commands()->importSurvey(nullptr);
    EXPECT_EQ(dialogs, 1);
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QFileInfo(lastWorkspace).canonicalFilePath(), QFileInfo(dir.filePath("ws")).canonicalFilePath());
    // Both conditions are needed: the signal shows that the finishing step ran, the idle
    // controller that no job still uses the cloud.
    ASSERT_TRUE(wait_until([&] { return !finished.isEmpty() && !controller->has_active_jobs(); }));
    ASSERT_EQ(finished.size(), 1);
    AmbrelSurveyItem* survey = finished.front();
    EXPECT_EQ(survey->name(), QStringLiteral("go"));
    // Posed in the control-points frame, which was current while the survey was made.
    EXPECT_NEAR(survey->getSurvey()->safeGetGlobalModelViewMatrix().translation().x(), 500000, 1e-6);
    ASSERT_EQ(survey->clouds().size(), 1);
    UnstructuredPointCloudItem* cloud = survey->clouds().front();
    EXPECT_TRUE(cloud->isLocked());
    EXPECT_TRUE(survey->trajectoryFlythrough(cloud)->isLocked());
    EXPECT_TRUE(log.contains(log_level::info, "1 jobs have been scheduled for execution"));
    // The post-processing ran: normals and hidden black points are in the tree's copy.
    auto* upc = qobject_cast<UnstructuredPointCloud*>(cloud->getModel());
    ASSERT_NE(upc, nullptr);
    ASSERT_TRUE(upc->load());
    EXPECT_NE(upc->findColor(QStringLiteral("Inclination")), nullptr);
    // The previous UCS is current again; the georeferencing of the pose stays.
    EXPECT_EQ(model->get_current_ucs(), before);
    EXPECT_EQ(int(UnitsOfMeasure::instance()->currentCoordinateSystem()), 3);
    // The finishing step handed the cameras to the camera import with the trajectories of their acquisition.
    EXPECT_TRUE(log.contains(
        log_level::user_warning, "The cameras of acquisition 7 are not imported: the acquisition has no trajectory."));
    // Acquisition 1 does have a trajectory, so it gets past the check that stops 7 and is reported
    // for its image folder, which the settings leave unset.
    EXPECT_TRUE(log.contains(log_level::user_warning,
        "The panoramic camera images folder \"\" does not exist; its frames are not imported."));
    // The survey is selected once the import has finished.
    EXPECT_EQ(controller->workspaceManager()->projectSelectionModel()->selectedItems(), QList<TreeItem*> { survey });
}

// A cancelled import keeps the survey and its cloud in the project but puts back UCS, system and
// zone, unlike a finished one, where the georeferencing of the pose stays.
TEST_F(survey_import_fixture, StoppedQueueRestoresTheUcsAndUnitsAndFinishesNothing)
{
    write_export("go");
    write("ws/control_points/cp/cp.pose", QString::fromLatin1(kPose).arg("2").toUtf8());
    UCSItem* before = add_ucs("site grid");
    // System 0 and zone 32 North differ from the pose's 2 and 33 South, so the checks at the end
    // prove a real restore.
    UnitsOfMeasure::instance()->setCoordinateSystem(0);
    UnitsOfMeasure::instance()->setUTMZone(32, zk::North);
    zk::ambrel::survey_import_choices choices;
    choices.export_name = "go";
    choices.control_points_name = "cp";
    // Enough work for the stop to arrive while the job runs.
    choices.processing.normals = choices.processing.radius = choices.processing.statistical_outliers = true;
    choose(choices);
    import_exports();
    commands()->importSurvey(nullptr);
    ASSERT_TRUE(controller->has_active_jobs());
    controller->job_manager()->request_stop();
    ASSERT_TRUE(wait_until([&] { return !controller->has_active_jobs(); }));
    // Gives a late finished signal time to arrive; without the wait the empty list below would
    // prove little.
    QTest::qWait(50);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(model->get_current_ucs(), before);
    EXPECT_EQ(int(UnitsOfMeasure::instance()->currentCoordinateSystem()), 0);
    EXPECT_EQ(UnitsOfMeasure::instance()->getUTMZone(), std::make_pair(32, zk::North));
    ASSERT_NE(result()->survey, nullptr);
    // Locking belongs to a completed import, so a cloud that was not processed stays editable.
    EXPECT_FALSE(result()->clouds.front()->isLocked());
    // The user is told that the survey's cloud was left as it was read.
    EXPECT_TRUE(log.contains(log_level::user_warning, "The import was cancelled: 1 of 1 clouds are not processed"));
}

TEST_F(survey_import_fixture, RefusedWhileAQueueRunsOrAnImportIsUnderWay)
{
    write_export("go");
    zk::ambrel::survey_import_choices choices;
    choices.export_name = "go";
    choose(choices);
    // A second start while the first import reads its clouds (the reader lets events through).
    import_exports();
    // The nested call is refused before it asks for choices or reaches the reader. That keeps this
    // from recursing and leaves dialogs at 1, with the error logged once.
    onImport = [this] { commands()->importSurvey(nullptr); };
    commands()->importSurvey(nullptr);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(log.count(log_level::user_error,
                  "Unable to start importing a Ambrel survey because another job queue is already in progress"),
        1u);
    ASSERT_TRUE(wait_until([&] { return finished.size() == 1 && !controller->has_active_jobs(); }));
    EXPECT_EQ(result()->clouds.size(), 1);

    // While any queue runs the record is left alone and nothing is asked.
    onImport = nullptr;
    AmbrelSurveyItem* running = result()->survey;
    // The job captures this flag by reference, so the test has to set it and wait for the queue to
    // end before it returns.
    std::atomic<bool> release { false };
    std::vector<zk::job_system::job_unit_t> units;
    units.push_back({ [&release](zk::job_system::job_handler*) {
                         while (!release)
                             QThread::msleep(5);
                     },
        QStringLiteral("other"), 0 });
    // A result of 0 means the queue was started.
    ASSERT_EQ(Lum3Controller::start_job_queue<idle_continuation>(controller, "other", std::move(units), 0), 0u);
    commands()->importSurvey(nullptr);
    EXPECT_EQ(dialogs, 1);
    // The same pointer shows that the refused call did not reset the record of the previous
    // import.
    EXPECT_EQ(result()->survey, running);
    EXPECT_EQ(result()->clouds.size(), 1);
    release = true;
    ASSERT_TRUE(wait_until([&] { return !controller->has_active_jobs(); }));
    controller->job_manager()->clear_results();
}

// Covers a failing reader, a workspace that is too old and a workspace file that cannot be read.
// None of them may leave a changed UCS or a finished survey behind.
TEST_F(survey_import_fixture, FailuresEndTheImportWithTheirMessage)
{
    zk::ambrel::survey_import_choices choices;
    choices.export_name = "broken";
    choices.control_points_name = "cp";
    write("ws/control_points/cp/cp.pose", QString::fromLatin1(kPose).arg("1").toUtf8());
    UCSItem* before = add_ucs("site grid");
    // The pose carries system 1, so finding 0 after each failure shows that it was applied and
    // taken back, or not applied at all.
    UnitsOfMeasure::instance()->setCoordinateSystem(0);
    choose(choices);
    const std::pair<bool, const char*> cases[] = { { true, "Unable to import the Ambrel Global Optimization \"broken\"." },
        { false, "Unable to import the Ambrel item \"broken\"." } };
    for (const auto& [global, text] : cases) {
        // With code 3 the reader returns before touching any file, so no export named "broken" has
        // to exist.
        import_exports(3, global);
        commands()->importSurvey(nullptr);
        EXPECT_TRUE(log.contains(log_level::user_error, text)) << text;
        EXPECT_EQ(model->get_current_ucs(), before);
        EXPECT_EQ(int(UnitsOfMeasure::instance()->currentCoordinateSystem()), 0);
        EXPECT_FALSE(controller->has_active_jobs());
    }
    EXPECT_TRUE(finished.isEmpty());

    // A workspace of a desktop version older than 2.3: the critical box, no dialog.
    write("ws/ws_info.json", R"({"WorkspaceManager": {"skeldDesktopVersion": "2.2.0.0"}})");
    QString boxText;
    {
        // The inner scope ends this answerer after the one call it is meant for.
        answerer<QMessageBox> box([&](QMessageBox* b) {
            boxText = b->windowTitle() + ": " + b->text();
            b->accept();
        });
        commands()->importSurvey(nullptr);
    }
    EXPECT_TRUE(boxText.startsWith("Import Ambrel Data: The Ambrel project file was created with an unsupported old "
                                   "version of Ambrel Desktop."))
        << boxText.toStdString();
    // Still the two dialogs of the loop above: the version is checked before any choices are asked
    // for.
    EXPECT_EQ(dialogs, 2);

    // An unreadable remembered workspace: a message, then the chooser (cancelled here).
    write("ws/ws_info.json", "{ not json");
    commands()->setRememberedWorkspaceFolder(dir.filePath("ws"));
    answerer<QFileDialog> chooser([](QFileDialog* d) { d->reject(); });
    commands()->importSurvey(nullptr);
    // Cancelling the chooser ends the import; it is not offered a second time.
    EXPECT_EQ(chooser.shown, 1);
    EXPECT_FALSE(log.containing("cannot be read; choose another one.").empty());
    EXPECT_EQ(dialogs, 2);
}

// The project's own workspace file is unreadable, so the import falls back to the chooser, where
// each round picks another bad file. The log has to give the reason for that file.
TEST_F(survey_import_fixture, AChosenWorkspaceFileThatCannotBeReadIsSaidSo)
{
    write("ws/ws_info.json", "{ not json");
    commands()->setRememberedWorkspaceFolder(dir.filePath("ws"));
    const struct
    {
        const char* folder;
        QByteArray content;
        // Byte positions count from 0. In "these" the t could still begin "true", but the h at
        // position 1 cannot. The cut text is 22 bytes long, so position 22 is its end, where a
        // member name was due.
        const char* reason;
    } cases[] = {
        { "text", "these are no settings", "it is not JSON: Invalid value. (byte 1)" },
        { "cut", "{\"WorkspaceManager\": {", "it is not JSON: Missing a name for object member. (byte 22)" },
        { "versionless", "{\"WorkspaceManager\": {}}", "it names no version of the desktop software that wrote it" },
    };
    for (const auto& c : cases) {
        const QString file = write(QStringLiteral("%1/ws_info.json").arg(QLatin1String(c.folder)), c.content);
        // Taken after the file is written, since canonicalFilePath() gives an empty string for a
        // file that does not exist.
        const QString canonical = QFileInfo(file).canonicalFilePath();
        // Registered first because importSurvey() blocks in the chooser until a file has been
        // entered.
        zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) { zkw_test::type_into_file_dialog(d, file); });
        commands()->importSurvey(nullptr);
        // Each round starts from the same unreadable folder, whatever the import has remembered.
        commands()->setRememberedWorkspaceFolder(dir.filePath("ws"));
        // The message box of a GUI run; here, where no box can be shown, its title and text in the log.
        const QString text = "The workspace file \"" + QDir::toNativeSeparators(canonical) + "\" cannot be read: "
            + QLatin1String(c.reason);
        EXPECT_TRUE(log.contains(log_level::error, ("Import Ambrel Data: " + text).toStdString())) << c.folder;
        EXPECT_EQ(dialogs, 0) << c.folder;
    }
}

// With Shift held, importSurvey() takes one cloud, from a file or from the project, and skips
// workspace and job queue. The results can be checked as soon as the call returns.
TEST_F(survey_import_fixture, ShiftImportsOneCloudWithItsTrajectoryAndStartsNoJob)
{
    const QString folder = write_export("single");
    zk::ambrel::survey_import_choices choices;
    choices.custom_cloud = folder + "1.ply";
    choices.has_trajectory = true;
    choices.trajectory_path = folder + "1.txt";
    choose(choices);
    // Accepts any arguments and fails the test when called, which proves that the workspace reader
    // stays out of this path.
    commands()->setExportImporter([](auto&&...) -> int {
        ADD_FAILURE() << "the workspace path ran";
        return 1;
    });
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Sent to the native window handle and not to the widget, so that it passes through Qt's
    // window system layer, which updates keyboardModifiers(). The window has to be exposed first.
    QTest::keyPress(window.windowHandle(), Qt::Key_Shift, Qt::ShiftModifier);
    ASSERT_TRUE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);

    commands()->importSurvey(nullptr);
    EXPECT_EQ(lastWorkspace, QStringLiteral("<single cloud>"));
    EXPECT_FALSE(controller->has_active_jobs());
    AmbrelSurveyItem* survey = result()->survey;
    ASSERT_NE(survey, nullptr);
    ASSERT_EQ(result()->clouds.size(), 1);
    EXPECT_EQ(result()->trajectories.size(), 1);
    // A single cloud has no acquisition number, so its trajectory is filed under 0 where the
    // workspace reader uses 1.
    EXPECT_EQ(result()->trajectories.front().first, 0);
    EXPECT_EQ(survey->clouds(), result()->clouds);
    EXPECT_FALSE(result()->clouds.front()->isLocked());
    // Read in full, without voxel merging.
    EXPECT_EQ(result()->clouds.front()->getUpc()->getNumPoints(), 200u);

    // A cloud already in the project moves into a new survey; a bad trajectory is reported.
    UnstructuredPointCloudItem* existing = result()->clouds.front();
    // The type held by the variant decides: a string is a file path, a uint the id of an item in
    // the project. The double further down is neither.
    choices.custom_cloud = QVariant::fromValue<uint>(existing->getID());
    // Three columns where the good walk has seven. The survey is still made and the trajectory
    // alone is reported.
    choices.trajectory_path = write("bad.txt", "1 2 3\n");
    choose(choices);
    commands()->importSurvey(nullptr);
    EXPECT_NE(result()->survey, survey);
    EXPECT_EQ(result()->survey->clouds(), QList<UnstructuredPointCloudItem*> { existing });
    EXPECT_TRUE(log.contains(log_level::user_error,
        ("Unable to import Ambrel Trajectory from \"" + choices.trajectory_path + "\".").toStdString()));
    // Neither a path nor an item id: nothing happens.
    choices.custom_cloud = QVariant(2.5);
    choose(choices);
    commands()->importSurvey(nullptr);
    // The record is cleared even when nothing is imported, so it does not go on showing the second
    // survey.
    EXPECT_EQ(result()->survey, nullptr);
    // The modifier state is global, and a Shift left down would send later imports along the
    // single-cloud path.
    QTest::keyRelease(window.windowHandle(), Qt::Key_Shift);
    EXPECT_TRUE(finished.isEmpty());
}

TEST_F(survey_import_fixture, WorkspaceChooserAndItemPicker)
{
    // A remembered workspace is answered without asking.
    commands()->setRememberedWorkspaceFolder(dir.filePath("ws"));
    EXPECT_EQ(commands()->browseWorkspace("Import Ambrel", nullptr), QFileInfo(dir.filePath("ws")).canonicalFilePath());
    // Without one, the chooser asks for "ws_info.json" and remembers its folder.
    model->newProject(dir.filePath("elsewhere/site.lum"));
    // Moves the project to a folder with no ws_info.json above it, so the workspace can no longer
    // be derived from the project path.
    zk_application::instance()->setCurrentProject(dir.filePath("elsewhere/site.lum"));
    commands()->setRememberedWorkspaceFolder(QString());
    write("other/ws_info.json", R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0"}})");
    QString filter;
    int shown = 0;
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) {
        ++shown;
        filter = d->nameFilters().join(";");
        zkw_test::type_into_file_dialog(d, dir.filePath("other/ws_info.json"));
    });
    EXPECT_EQ(commands()->browseWorkspace("Import Ambrel", nullptr), QFileInfo(dir.filePath("other")).canonicalFilePath());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(filter, QStringLiteral("Ambrel Project (ws_info.json)"));
    EXPECT_EQ(commands()->rememberedWorkspaceFolder(), QFileInfo(dir.filePath("other")).canonicalFilePath());

    // The picker lists the items of the class below the root; a cancelled pick gives null.
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurvey()));
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(1);
    cloud->setFilePath(dir.filePath("elsewhere/c.rup"));
    ASSERT_TRUE(cloud->save(true));
    // Placed under the survey, because the picker is given the survey as its root and lists what
    // lies below it.
    TreeItem* cloudItem = model->addItem(cloud, survey);
    QStringList rows;
    {
        // Reads the rows before pressing OK, while the list still exists. The block closes before
        // the cancelling answerer is made, or both would answer the same dialog.
        answerer<TreeItemsPickerDialog> picker([&](TreeItemsPickerDialog* d) {
            auto* list = d->findChild<QListWidget*>();
            ASSERT_NE(list, nullptr);
            for (int i = 0; i < list->count(); ++i)
                rows << list->item(i)->text();
            list->setCurrentRow(0);
            d->findChild<QPushButton*>("okButton")->click();
        });
        EXPECT_EQ(commands()->pickTreeItem(survey, "UnstructuredPointCloudItem", nullptr), cloudItem);
    }
    // One row shows that just the cloud was listed, and that the dialog was answered a single
    // time.
    EXPECT_EQ(rows.size(), 1);
    answerer<TreeItemsPickerDialog> cancel([](TreeItemsPickerDialog* d) { d->reject(); });
    EXPECT_EQ(commands()->pickTreeItem(survey, "UnstructuredPointCloudItem", nullptr), nullptr);
}
