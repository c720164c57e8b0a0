/*
 * Runs the import commands on a real project in a temporary folder and checks what they leave in
 * the project tree, on disk and in the log. The fixture opens the project and adds a survey with
 * two saved clouds; the tests then write small trajectory and cloud files and import them.
 * Trajectories come before tags, because a tag is placed by the trajectory whose time range holds
 * it, and a target goes to the cloud above that trajectory. Finalizing ends an import, through the
 * job queue or by a direct call. The model's current UCS is shared state, set before the import it
 * should affect.
 */
#include "AmbrelCommands.h"
#include "AmbrelImport.h"
#include "AmbrelPlugin.h"
#include "ambrel_file_limits.h"
#include "ambrel_test_support.h"
#include "hostile_files.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>

#include <QtCore/QThread>

namespace {

using zk::utils::logging::log_level;

// A fresh project in a temporary folder, the plug-in initialised on the host's controller, and a survey
// with two clouds.
struct import_fixture : ::testing::Test
{
    QTemporaryDir dir;
    Lum3Controller* controller = nullptr;
    TreeItemModel* model = nullptr;
    // Filled by open_project together with the model and handed back to close_project; commands()
    // may be used only between the two.
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    UnstructuredPointCloudItem* clouds[2] = {};

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        controller = Lum3Controller::instance();
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        for (int i = 0; i < 2; ++i) {
            auto* cloud = new UnstructuredPointCloud();
            cloud->resize(4);
            // Four points of three coordinates each. In cloud 0 x runs from 0 to 9 and in cloud 1
            // from 1 to 10, so the two together span 10 on every axis. The spans expected by the
            // blueprint test are built on that.
            for (int k = 0; k < 12; ++k)
                cloud->points()[k] = float(k + i);
            // Computed after the points are written, so that the box matches them.
            cloud->computeBoundingBox();
            cloud->setName(QStringLiteral("cloud %1").arg(i));
            cloud->setFilePath(dir.filePath(QStringLiteral("site/PointClouds/c%1.rup").arg(i)));
            // The folder is created before the save, which must succeed: later tests unload these
            // clouds or read them again from their files.
            QDir().mkpath(dir.filePath("site/PointClouds"));
            ASSERT_TRUE(cloud->save(true));
            // The clouds are added under the survey because importTrajectory refuses a cloud that
            // lies elsewhere.
            clouds[i] = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, survey));
            ASSERT_NE(clouds[i], nullptr);
        }
    }
    void TearDown() override { ambrel_test::close_project(model, plugin); }

    AmbrelCommands* commands() const { return plugin->commands(); }

    // Replaces a file of the same name, so a loop can reuse one path. It makes no folders, so the
    // name has to lie directly in the temporary folder or in one that exists. A short write fails
    // the test.
    QString write(const QString& name, const QByteArray& text) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        return path;
    }

    // Without a name the trajectory is called after its file. The cloud is an index into clouds,
    // and a step of n keeps the first record and then every n-th one. The fixed 1.0 is the
    // interpolation value that the item reports later.
    AmbrelTrajectoryItem* import(const QString& path, const QString& name = {}, int cloud = 0, int step = 1)
    {
        return qobject_cast<AmbrelTrajectoryItem*>(
            commands()->importTrajectory(path, name, survey, clouds[cloud], 1.0, step));
    }
};

// A tag of type "Door" at the time, imported as the kind says, with an identity displacement.
Ambrel::TagImportInfo tag_record(const char* name, double time, int kind)
{
    Ambrel::TagImportInfo t;
    t.name = QString::fromLatin1(name);
    t.type = QStringLiteral("Door");
    t.timestamp = time;
    t.kind = kind;
    t.displacement = Eigen::Matrix4d::Identity();
    return t;
}

} // namespace

TEST_F(import_fixture, TrajectoryLinesAreRecordsOnlyWithSevenNumbersSeparatedBySingleBlanks)
{
    struct line_case
    {
        const char* what;
        QByteArray line;
        bool record;
    };
    // The three accepted cases differ only in how the line ends. In the others a single change to
    // the blanks, the number of fields or one field is enough to lose the record.
    const line_case cases[] = {
        { "line feed", "12.5 0.1 0.2 0.3 10 20 30\n", true },
        { "carriage return and line feed", "12.5 0.1 0.2 0.3 10 20 30\r\n", true },
        { "last line without its end", "12.5 0.1 0.2 0.3 10 20 30", true },
        { "two blanks", "12.5  0.1 0.2 0.3 10 20 30\n", false },
        { "leading blank", " 12.5 0.1 0.2 0.3 10 20 30\n", false },
        { "trailing blank", "12.5 0.1 0.2 0.3 10 20 30 \n", false },
        { "tabs", "12.5\t0.1\t0.2\t0.3\t10\t20\t30\n", false },
        { "a non-number", "12.5 0.1 0.2 x 10 20 30\n", false },
        { "six fields", "12.5 0.1 0.2 0.3 10 20\n", false },
        { "empty line", "\n", false },
    };
    for (const line_case& c : cases) {
        // A new capture for each case keeps the counts below from including earlier cases.
        zk::test_support::log_capture log;
        // Two good records around the case, so the trajectory never depends on the case alone.
        const QString path = write("t.txt", "10 0 0 0 0 0 0\n" + c.line + (c.line.endsWith('\n') ? "" : "\n") + "20 0 0 0 10 0 0\n");
        AmbrelTrajectoryItem* item = import(path);
        ASSERT_NE(item, nullptr) << c.what;
        const Trajectory* t = item->getFlythrough()->trajectory();
        ASSERT_NE(t, nullptr);
        // The two records around the case are always good, so the fit holds three samples when the
        // line counts and two when it is dropped.
        EXPECT_EQ(t->getDataToFit().size(), c.record ? 3u : 2u) << c.what;
        EXPECT_EQ(log.count(log_level::warning, "Ambrel importer: invalid trajectory record found"), c.record ? 0u : 1u)
            << c.what;
        EXPECT_TRUE(log.contains(log_level::info,
            QStringLiteral("Ambrel importer: read %1 trajectory records").arg(c.record ? 3 : 2).toStdString()))
            << c.what;
        if (c.record) {
            // The record's own time is asked for, so its own position and angles must come back.
            // The fields are the time, the three angles in the order ypr2R takes them, then x, y
            // and z.
            const KeyPair k = t->interpolateTime(12.5);
            EXPECT_LT((k.position - Eigen::Vector3d(10, 20, 30)).norm(), 1e-9) << c.what;
            // The angle between the rotations is compared and not the components, since a
            // quaternion and its negative are the same rotation.
            EXPECT_LT(k.orientation.angularDistance(Eigen::Quaterniond(AmbrelTrajectory::ypr2R(0.1, 0.2, 0.3).linear())),
                1e-9)
                << c.what;
        } else {
            // Never a sample at time 0 or at the origin in the middle of the walk.
            EXPECT_EQ(t->getFirstTime(), 10) << c.what;
            // Time 15 is halfway between the good records at 10 and 20, whose x values are 0 and
            // 10, so x must be 5. A stray sample between them would bend the path.
            EXPECT_NEAR(t->interpolateTime(15).position.x(), 5, 1e-9) << c.what;
        }
        // Removed so that the next case starts with no trajectory under this cloud and the name
        // free.
        model->removeItem(item);
    }
}

TEST_F(import_fixture, TrajectoriesAreNamedVersionedLockedPlacedInTheUcsAndSaved)
{
    QByteArray seven;
    // Gives records at times 100 to 106 with x from 0 to 6.
    for (int i = 0; i < 7; ++i)
        seven += QByteArray::number(100 + i) + " 0 0 0 " + QByteArray::number(i) + " 0 0\n";
    const QString path = write("track.final.txt", seven);

    // The current UCS moves the samples: a trajectory read in UCS coordinates lands in global ones.
    auto* ucsObject = new UCS();
    ucsObject->setName("site ucs");
    ucsObject->safeSetGlobalModelViewMatrix(Eigen::Affine3d(Eigen::Translation3d(100, 200, 0)));
    auto* ucs = qobject_cast<UCSItem*>(model->addItem(ucsObject));
    ASSERT_NE(ucs, nullptr);
    // Has to come before the import, which takes the placement from the UCS that is current at
    // that moment.
    model->set_current_ucs(ucs);

    zk::test_support::log_capture log;
    AmbrelTrajectoryItem* first = import(path, {}, 0, 3);
    ASSERT_NE(first, nullptr);
    // The name ends at the first dot, so "track.final.txt" becomes "track" and not "track.final".
    EXPECT_EQ(first->name(), "track");
    EXPECT_EQ(first->parentItem(), clouds[0]);
    EXPECT_TRUE(first->isLocked());
    EXPECT_EQ(first->interpolation(), 1.0);
    // The log counts the records read, before the step thins them out to three.
    EXPECT_TRUE(log.contains(log_level::info, "Ambrel importer: read 7 trajectory records"));
    const Trajectory* t = first->getFlythrough()->trajectory();
    ASSERT_EQ(t->getDataToFit().size(), 3u);
    // With a step of 3 the records at 100, 103 and 106 stay, so the second sample has time 103.
    EXPECT_EQ(t->getDataToFit()[1].time, 103); // records 1, 4 and 7
    // The UCS ends up in the object's matrix, which is checked here in global terms.
    EXPECT_TRUE(first->getFlythrough()->safeGetGlobalModelViewMatrix().isApprox(
        Eigen::Affine3d(Eigen::Translation3d(100, 200, 0))));
    const QString folder = zk_application::instance()->getFolderPath(W5::Flythroughs);
    EXPECT_TRUE(QFileInfo::exists(folder + "/track.rtr"));

    AmbrelTrajectoryItem* second = import(path, {}, 1);
    ASSERT_NE(second, nullptr);
    // The name is taken although the first trajectory sits under another cloud, so a suffix is
    // added, starting with _v0. The saved file follows the item's name, and neither trajectory
    // overwrites the other.
    EXPECT_EQ(second->name(), "track_v0");
    EXPECT_TRUE(QFileInfo::exists(folder + "/track_v0.rtr"));
    EXPECT_EQ(survey->trajectoryFlythrough(clouds[1]), second);

    // Names that would leave the folder stay a plain name inside it.
    for (const QString& name : { QStringLiteral("../../escape"), QStringLiteral("a/b"), QString(300, QLatin1Char('n')) }) {
        AmbrelTrajectoryItem* item = import(path, name, 1);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QFileInfo file(item->getFlythrough()->getFilename());
        // Only the folder is compared, because the plain name the command makes out of each input
        // is its own choice.
        EXPECT_EQ(file.absolutePath(), QFileInfo(folder).absoluteFilePath()) << name.toStdString();
        // The name of 300 characters is longer than the 255 that common file systems allow, so the
        // file can exist only if the name was shortened.
        EXPECT_TRUE(file.exists()) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("escape.rtr")));
    // Cleared before the project is closed, so that the UCS does not stay current past this test.
    model->set_current_ucs(nullptr);
}

// A FIFO, a link to one, a link loop or a file over the limit in place of a trajectory text: no
// trajectory, at once, and the log says why.
TEST_F(import_fixture, HostileTrajectoryTextsAreRefusedAtOnce)
{
    const QString path = dir.filePath("walk.txt");
    for (const ambrel_test::hostile_entry entry : ambrel_test::hostile_entries) {
        SCOPED_TRACE(ambrel_test::name_of(entry));
        ambrel_test::make_hostile(path, entry, ambrel_limits::trajectory_text_bytes);
        zk::test_support::log_capture log;
        AmbrelTrajectoryItem* item = nullptr;
        // Opening a FIFO for reading normally blocks until something opens it for writing, so the
        // import runs under a time limit. The item is captured by reference and read once the call
        // has returned.
        EXPECT_TRUE(ambrel_test::returns_in_time(path, [&] { item = import(path); }))
            << "the reader waited for a writer";
        EXPECT_EQ(item, nullptr);
        bool told = false;
        // One and the same record has to hold both the path and the reason; two records with one
        // of them each are not enough.
        for (const auto& record : log.containing(QDir::toNativeSeparators(path).toStdString()))
            told = told || record.text.find(ambrel_test::reason_of(entry)) != std::string::npos;
        EXPECT_TRUE(told) << "the log names the file and says that it " << ambrel_test::reason_of(entry);
    }
}

TEST_F(import_fixture, TrajectoryRefusals)
{
    const QString good = write("good.txt", "1 0 0 0 0 0 0\n2 0 0 0 1 0 0\n");
    zk::test_support::log_capture log;
    // A cloud outside the survey: nothing read, no message.
    auto* stray = new UnstructuredPointCloud();
    stray->setName("stray");
    // Added without a parent, so it belongs to no survey.
    auto* strayItem = model->addItem(stray);
    EXPECT_EQ(commands()->importTrajectory(good, {}, survey, strayItem, 1.0, 1), nullptr);
    // The refusal comes before the file is opened, so not even the line that counts the records is
    // logged.
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(commands()->importTrajectory(good, {}, nullptr, clouds[0], 1.0, 1), nullptr);

    EXPECT_EQ(import(dir.filePath("missing.txt")), nullptr);
    EXPECT_TRUE(log.contains(log_level::error,
        ("Ambrel importer: failed to open trajectory file " + dir.filePath("missing.txt")).toStdString()));
    // No valid record: no trajectory at all rather than an empty one.
    EXPECT_EQ(import(write("bad.txt", "a b c\n\n1 2 3 4 5 6\n")), nullptr);
    // The three lines of the file each give one warning: letters, an empty line and six numbers.
    // The missing file, captured by the same log, gives an error instead.
    EXPECT_EQ(log.count(log_level::warning, "Ambrel importer: invalid trajectory record found"), 3u);
    EXPECT_EQ(survey->trajectoryFlythrough(clouds[0]), nullptr);
}

TEST_F(import_fixture, TagsBecomeAnnotationsAndTargetsOnTheTrajectoryHoldingTheirTime)
{
    // Trajectory 1 walks along x from t = 100 to 110, trajectory 2 along y from t = 200 to 210.
    AmbrelTrajectoryItem* walkX = import(write("x.txt", "100 0 0 0 0 0 0\n110 0 0 0 10 0 0\n"), "x", 0);
    // The first angle, 90, turns the scanner's x axis to +y and stays the same along the walk; the
    // displaced tag below depends on it.
    AmbrelTrajectoryItem* walkY = import(write("y.txt", "200 90 0 0 0 0 0\n210 90 0 0 0 10 0\n"), "y", 1);
    ASSERT_TRUE(walkX && walkY);

    Ambrel::TagListImportInfo list;
    // Added to the height of each placed tag, which is why z is 1.5 in the expected positions
    // although both walks stay at 0.
    list.vertical_offset = 1.5;
    const auto tag = tag_record;
    // Both ends of a time range belong to it, as "start", "late" and "end x" show. "area" has the
    // kind for skipping, while "nowhere" at 150 falls between the two walks.
    list.tags = { tag("start", 100, 0), tag("target x", 105, 1), tag("area", 106, 2), tag("late", 210, 0),
        tag("target y", 205, 1), tag("nowhere", 150, 0), tag("end x", 110, 0),
        tag("years later", 1700000150.25, 0) };
    // A displaced tag: half a metre ahead of the scanner in its own frame (yaw 90: along +y).
    list.tags.push_back(tag("ahead", 204, 0));
    // The last column of the matrix is the move. At time 204 the walk is at y = 4, and 0.5 along
    // the turned x axis gives y = 4.5.
    list.tags.back().displacement(0, 3) = 0.5;

    QMap<int, Ambrel::TagListImportInfo> lists;
    // Lists and trajectories are paired by key. Key 7 stands for both walks, so each tag is looked
    // for in either; key 8 has a null trajectory and no list, and must do no harm.
    lists.insert(7, list);
    zk::test_support::log_capture log;
    commands()->importTags(lists, { { 7, walkX }, { 7, walkY }, { 8, nullptr } }, survey);
    // Of nine tags, four become annotations and two become targets. The skipped one and the two
    // outside every range are not counted.
    EXPECT_TRUE(log.contains(log_level::info, "Imported 6 Ambrel Tags."));
    EXPECT_TRUE(log.contains(log_level::warning,
        "Tag \"nowhere\" will not be imported since it wasn't acquired in the range of any of the currently "
        "imported trajectories (150)."));
    // A Unix time is given in full, not as "(1.7e+09)".
    EXPECT_TRUE(log.contains(log_level::warning,
        "Tag \"years later\" will not be imported since it wasn't acquired in the range of any of the currently "
        "imported trajectories (1700000150.25)."));
    EXPECT_TRUE(log.contains(log_level::info, "Importing tag start (Door)"));

    struct expected_note
    {
        const char* name;
        Eigen::Vector3d position;
    };
    const expected_note notes[] = { { "start", { 0, 0, 1.5 } }, { "late", { 0, 10, 1.5 } },
        { "end x", { 10, 0, 1.5 } }, { "ahead", { 0, 4.5, 1.5 } } };
    AmbrelSurveyTag_GroupItem* group = survey->tagGroup();
    // Targets are kept with their clouds, so the group holds the annotations alone.
    ASSERT_EQ(group->childItems().size(), 4);
    EXPECT_TRUE(group->isExpanded());
    EXPECT_EQ(group->checkState(), Qt::Checked);
    for (const expected_note& n : notes) {
        AnnotationItem* found = nullptr;
        // Found by name, so the check does not depend on the order of the children.
        for (TreeItem* child : group->childItems())
            if (child->name() == QLatin1String(n.name))
                found = qobject_cast<AnnotationItem*>(child);
        ASSERT_NE(found, nullptr) << n.name;
        EXPECT_EQ(found->getColorID(), QColor(Qt::red));
        EXPECT_LT((found->getAnnotation()->getGlobalPoint(0) - n.position).norm(), 1e-6) << n.name;
    }
    // Targets in the local frame of the cloud whose trajectory held them; the cloud's file keeps them.
    const auto& xTargets = clouds[0]->getUpc()->targets();
    ASSERT_EQ(xTargets.size(), 1u);
    EXPECT_EQ(xTargets[0]->name, "target x");
    // Time 105 is halfway along the walk in x, which gives 5. The cloud has no placement of its
    // own here, so local and global coordinates agree.
    EXPECT_LT((xTargets[0]->position - Eigen::Vector3d(5, 0, 1.5)).norm(), 1e-6);
    ASSERT_EQ(clouds[1]->getUpc()->targets().size(), 1u);
    EXPECT_EQ(clouds[0]->targetList().size(), 1);
    // A second object is read from the cloud's file, which shows that the target was saved and not
    // only added in memory. The caller owns it, hence the unique_ptr.
    std::unique_ptr<W5Object> reread(ObjectFactory::instance()->createObject(clouds[0]->getUpc()->getFilePath()));
    ASSERT_NE(qobject_cast<Model*>(reread.get()), nullptr);
    EXPECT_EQ(qobject_cast<Model*>(reread.get())->targets().size(), 1u);

    // A target whose trajectory lies under no cloud of the survey is a warning and a skip.
    auto* looseObject = new AmbrelTrajectory();
    looseObject->setTrajectory(Trajectory::computeTrajectory(
        { { Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), 300 }, { Eigen::Vector3d::UnitX(), Eigen::Quaterniond::Identity(), 310 } }));
    // Added at the top level, so the trajectory covers time 305 but has no cloud above it to take
    // a target.
    auto* loose = qobject_cast<AmbrelTrajectoryItem*>(model->addItem(looseObject));
    Ambrel::TagListImportInfo lone;
    // The second tag has a kind that is neither annotation nor target, and it is left out like a
    // skipped one.
    lone.tags = { tag("orphan", 305, 1), tag("skip", 305, 5) };
    EXPECT_EQ(commands()->importTags_sub(lone, { loose }, survey), 0);
    // Without a trajectory or without a survey the call returns a count of 0 and does not fail.
    EXPECT_EQ(commands()->importTags_sub(lone, {}, survey), 0);
    EXPECT_EQ(commands()->importTags_sub(lone, { loose }, nullptr), 0);
}

TEST_F(import_fixture, TagsUnderAUcsArePlacedByItOnce)
{
    // The current UCS: a turn of 0.3 rad about z, then a move by (10, -5, 2).
    const Eigen::Affine3d u = Eigen::Translation3d(10, -5, 2) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
    auto* ucsObject = new UCS();
    ucsObject->setName("control points");
    ucsObject->safeSetGlobalModelViewMatrix(u);
    auto* ucs = qobject_cast<UCSItem*>(model->addItem(ucsObject));
    ASSERT_NE(ucs, nullptr);
    model->set_current_ucs(ucs);
    // The trajectory and its cloud, read in the UCS, are placed at U as the import places them.
    AmbrelTrajectoryItem* walk = import(write("u.txt", "100 0 0 0 0 0 0\n110 0 0 0 10 0 0\n"), "u", 0);
    ASSERT_NE(walk, nullptr);
    // This cloud was made before the UCS became current, so its matrix is set by hand to match the
    // trajectory's.
    clouds[0]->getUpc()->safeSetGlobalModelViewMatrix(u);

    Ambrel::TagListImportInfo list;
    list.vertical_offset = 1.5;
    // On this walk x grows by one per second from time 100, so the tags lie at x = 2 and x = 5 in
    // the trajectory's own frame.
    list.tags = { tag_record("tag0 note", 102, 0), tag_record("tag1 target", 105, 1) };
    // The UCS is still current during this call, and the trajectory's matrix holds it already.
    // Applying both would turn the tags by 0.6 rad instead of 0.3 and move them twice.
    EXPECT_EQ(commands()->importTags_sub(list, { walk }, survey), 2);
    model->set_current_ucs(nullptr);

    // U x P(K) x O with K walked in the trajectory's own frame: (2, 0, 1.5) and (5, 0, 1.5) there.
    const auto placed = [](double x) {
        // Turns (x, 0) by 0.3 rad and then moves it. For x = 2 this gives about (11.911, -4.409,
        // 3.5).
        return Eigen::Vector3d(10 + x * std::cos(0.3), -5 + x * std::sin(0.3), 2 + 1.5);
    };
    const QList<TreeItem*> notes = survey->tagGroup()->childItems();
    ASSERT_EQ(notes.size(), 1);
    const auto* note = qobject_cast<AnnotationItem*>(notes[0]);
    ASSERT_NE(note, nullptr);
    EXPECT_LT((note->getAnnotation()->getGlobalPoint(0) - placed(2)).norm(), 1e-9);
    const auto& targets = clouds[0]->getUpc()->targets();
    ASSERT_EQ(targets.size(), 1u);
    // The stored target is free of the UCS, because the cloud's own matrix brings it in; the next
    // check applies that matrix and expects the global point.
    EXPECT_LT((targets[0]->position - Eigen::Vector3d(5, 0, 1.5)).norm(), 1e-9);
    EXPECT_LT((clouds[0]->getUpc()->safeLocalToGlobal(targets[0]->position) - placed(5)).norm(), 1e-9);
}

namespace {
// Polls until the condition holds or a minute has passed. qWait runs the event loop between
// checks, so that queued calls and signals for this thread can arrive. The last call to done()
// also counts a condition that was met right at the deadline.
bool wait_for(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000)
        QTest::qWait(10);
    return done();
}
} // namespace

TEST_F(import_fixture, FinalizeRunsOnceAfterAFinishedQueueAndNeverAfterAStoppedOne)
{
    AmbrelTrajectoryItem* walk = import(write("w.txt", "100 0 0 0 0 0 0\n110 0 0 0 10 0 0\n"), "w", 0);
    ASSERT_NE(walk, nullptr);
    // The import locked the trajectory, so it is unlocked here; otherwise the lock checked at the
    // end would prove nothing.
    walk->setLockState(false);
    // The context holds a pointer to this object, so it has to live until the last queue has
    // finished.
    zk::ambrel::survey_result_helper result;
    result.survey = survey;
    result.clouds = { clouds[0], clouds[1] };
    result.trajectories = { { 3, walk } };

    auto* previousObject = new UCS();
    previousObject->setName("before");
    auto* previous = qobject_cast<UCSItem*>(model->addItem(previousObject));
    auto* controlObject = new UCS();
    controlObject->setName("control points");
    auto* control = qobject_cast<UCSItem*>(model->addItem(controlObject));
    // The control UCS is current while the jobs run, and the context remembers the one to return
    // to. Which of them is current afterwards tells whether finalize ran.
    model->set_current_ucs(control);

    Ambrel::TagListImportInfo list;
    Ambrel::TagImportInfo tag;
    tag.name = QStringLiteral("door");
    // Lies within the walk from 100 to 110. The kind is left as constructed, and the tag comes in
    // as an annotation.
    tag.timestamp = 105;
    tag.displacement = Eigen::Matrix4d::Identity();
    list.tags = { tag };
    zk::ambrel::survey_import_context context;
    context.commands = commands();
    context.survey_result = &result;
    context.has_tags = true;
    // The same key as the trajectory's in the result, which is how the list finds its walk.
    context.tags.insert(3, list);
    context.has_blueprint_autogen = true;
    context.previous_ucs = previous;
    context.proj_saved_state = 2;

    QList<AmbrelSurveyItem*> finished;
    QObject::connect(commands(), &IAmbrelCommands::import_ambrel_finished,
        [&finished](AmbrelSurveyItem* s) { finished.append(s); });
    // A stopped queue: no finalize, no signal, nothing locked, the control-points UCS stays current.
    {
        // Set from inside the job, so the stop is requested only once the job is really running
        // and not while it still waits in the queue.
        std::promise<void> started;
        auto startedFuture = started.get_future();
        std::vector<zk::job_system::job_unit_t> units;
        units.push_back({ [&started](zk::job_system::job_handler* h) {
                             started.set_value();
                             // Ends by itself after about 30 seconds, within the limit of
                             // wait_for, should no interruption arrive.
                             for (int i = 0; i < 3000 && !h->is_interruption_requested(); ++i)
                                 QThread::msleep(10);
                         },
            QStringLiteral("long"), 0 });
        // The result 0 means that the queue was started; a refused start gives another number.
        ASSERT_EQ(zk::ambrel::start_job_queue_with_finalize(controller, "import", std::move(units), context), 0u);
        // A second import while the first one runs is refused.
        EXPECT_EQ(zk::ambrel::start_job_queue_with_finalize(controller, "second", {}, context), 4u);
        // The future is polled without blocking, so this thread goes on handling events while the
        // job starts.
        ASSERT_TRUE(wait_for([&] { return startedFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        controller->job_manager()->request_stop();
        ASSERT_TRUE(wait_for([&] { return !controller->has_active_jobs(); }));
        // Gives a late finalize or signal time to arrive before the checks that nothing happened.
        QTest::qWait(50);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_FALSE(clouds[0]->isLocked());
        EXPECT_EQ(model->get_current_ucs(), control);
        EXPECT_FALSE(controller->job_manager()->queue_was_stopped()); // results cleared
        EXPECT_TRUE(survey->tagGroup()->childItems().isEmpty());
    }
    // The import's jobs work on the clouds' files with the tree's copies unloaded; a hidden cloud
    // stays so, a shown one is read again for the view.
    clouds[0]->unload();
    clouds[1]->unload();
    // Unchecked before finalize runs, since the check state decides which clouds are read again:
    // cloud 0 ends up loaded and this one does not.
    clouds[1]->setCheckState(Qt::Unchecked);
    // A queue that ends: everything locked, the tag placed, the UCS restored, one signal.
    ASSERT_EQ(zk::ambrel::start_job_queue_with_finalize(
                  controller, "import", { { [](zk::job_system::job_handler*) {}, QStringLiteral("unit"), 0 } }, context),
        0u);
    // The same context serves again after the stopped run, so one signal in total comes from this
    // queue alone.
    ASSERT_TRUE(wait_for([&] { return finished.count() == 1 && !controller->has_active_jobs(); }));
    EXPECT_EQ(finished.front(), survey);
    EXPECT_TRUE(clouds[0]->isLocked());
    EXPECT_TRUE(clouds[1]->isLocked());
    EXPECT_TRUE(walk->isLocked());
    EXPECT_EQ(model->get_current_ucs(), previous);
    EXPECT_EQ(survey->tagGroup()->childItems().size(), 1);
    // The survey's blueprint: a layer of its own carries it, locked.
    ASSERT_EQ(survey->layers().size(), 2);
    // The tree item and the survey object behind it each keep their layers, and the two have to
    // agree.
    EXPECT_EQ(survey->getSurvey()->layers().size(), 2);
    OrthoblueprintItem* blueprint = survey->blueprint(survey->layers().back());
    ASSERT_NE(blueprint, nullptr);
    EXPECT_TRUE(blueprint->isLocked());
    EXPECT_EQ(blueprint->parentItem(), survey);
    EXPECT_FALSE(survey->getSurvey()->getLocalBoundingBox().isEmpty());
    EXPECT_EQ(clouds[0]->getUpc()->getStatus(), Model::Loaded);
    EXPECT_NE(clouds[1]->getUpc()->getStatus(), Model::Loaded);
    QTest::qWait(50);
    // Still one after more events have run, so finalize was not repeated.
    EXPECT_EQ(finished.count(), 1);
}

// The blueprint's span rule: a survey longer than 8192 m on either axis gets no blueprint (it would
// have less than one pixel a metre), whatever its other axis; one within it on both axes gets one.
TEST_F(import_fixture, ASurveyLongerThanTheBlueprintSpanOnEitherAxisGetsNoBlueprint)
{
    struct span_case
    {
        const char* name;
        Eigen::Vector3d shift; // of the second cloud; both clouds are 10 m wide on each axis
        const char* warning; // null: a blueprint is made
    };
    // The shift moves the second cloud while the first stays put, so each span is the shift plus
    // 10: 8190 gives 8200 m, over the limit of 8192, and 8170 gives 8180 m, within it. The case
    // that makes a blueprint comes last, because all of them share one survey and the others
    // expect to find none.
    const span_case cases[] = {
        { "local and map coordinates", { 500000, 4000000, 0 },
            "No blueprint is generated: the survey spans 500010 m x 4000010 m, as when some of its clouds are in "
            "local coordinates and others in map coordinates." },
        { "long along x only", { 9000, 0, 0 },
            "No blueprint is generated: the survey spans 9010 m x 10 m, as when some of its clouds are in local "
            "coordinates and others in map coordinates." },
        { "long along y only", { 0, 8190, 0 },
            "No blueprint is generated: the survey spans 10 m x 8200 m, as when some of its clouds are in local "
            "coordinates and others in map coordinates." },
        { "within the span on both axes", { 0, 8170, 0 }, nullptr },
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The matrix is replaced and not multiplied, so the shifts of earlier cases do not add up.
        clouds[1]->getUpc()->safeSetGlobalModelViewMatrix(Eigen::Affine3d(Eigen::Translation3d(c.shift)));
        zk::ambrel::survey_result_helper result;
        result.survey = survey;
        result.clouds = { clouds[0], clouds[1] };
        zk::test_support::log_capture log;
        // Called without the job queue, so its outcome can be checked as soon as it returns.
        commands()->finalize(&result, false, {}, {}, false, {}, true, nullptr, 0);
        const auto blueprints = survey->findChildren<OrthoblueprintItem*>();
        if (c.warning) {
            EXPECT_TRUE(survey->layers().size() <= 1) << "no layer made for a blueprint";
            EXPECT_TRUE(blueprints.isEmpty());
            EXPECT_TRUE(log.contains(log_level::user_warning, c.warning));
            continue;
        }
        ASSERT_EQ(blueprints.size(), 1);
        const Orthophoto* made = blueprints.front()->getOrthophoto();
        ASSERT_NE(made, nullptr);
        // The image height in pixels is divided by the height in metres, so a blueprint 8180 m
        // high needs at least 8180 rows.
        EXPECT_GE(made->getImageHeight() / made->getHeightMeters(), 1.0) << "at least one pixel a metre";
    }
}

TEST_F(import_fixture, CloudsAreReadSavedLabelledRenamedAndGrouped)
{
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_rgb"));
    // The header and the records are made from the same properties and the same count of 50, as
    // the reader relies on the header to know how the binary data is laid out.
    const QByteArray ply = ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 50)
        + ambrel_test::random_records(props, 50, 7);
    const QString first = write("scan_a.ply", ply);
    const QString second = write("scan_b.ply", ply);

    TreeItem* a = commands()->importCloud(first, QStringLiteral("Scan"), {}, survey, std::nullopt);
    auto* cloudA = qobject_cast<UnstructuredPointCloudItem*>(a);
    ASSERT_NE(cloudA, nullptr);
    EXPECT_EQ(cloudA->name(), "Scan");
    EXPECT_EQ(cloudA->parentItem(), survey);
    EXPECT_EQ(cloudA->getUpc()->getNumPoints(), 50u);
    EXPECT_EQ(cloudA->getUpc()->metadata().value(zk::ambrel::producer_key).toString(), "Ambrel");
    // The import saves the cloud as a file of its own and does not just refer to the PLY.
    EXPECT_TRUE(QFileInfo::exists(cloudA->getUpc()->getFilePath()));

    auto* cloudB = qobject_cast<UnstructuredPointCloudItem*>(
        commands()->importCloud(second, QStringLiteral("Scan"), {}, nullptr, std::nullopt));
    ASSERT_NE(cloudB, nullptr);
    // The name is taken in the project as a whole: this cloud is imported without a survey and
    // still gets the suffix.
    EXPECT_EQ(cloudB->name(), "Scan_v0");
    EXPECT_NE(cloudB->parentItem(), survey);

    // A name that would leave the cloud's folder stays a plain name inside it.
    auto* cloudC = qobject_cast<UnstructuredPointCloudItem*>(
        commands()->importCloud(write("scan_c.ply", ply), QStringLiteral("../../escape"), {}, survey, std::nullopt));
    ASSERT_NE(cloudC, nullptr);
    // The folder is compared with that of a cloud that had an ordinary name.
    EXPECT_EQ(QFileInfo(cloudC->getUpc()->getFilePath()).absolutePath(),
        QFileInfo(cloudA->getUpc()->getFilePath()).absolutePath());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("escape.rup")));

    // A file that is no cloud imports nothing.
    EXPECT_EQ(commands()->importCloud(write("bad.ply", "not a ply"), {}, {}, survey, std::nullopt), nullptr);
}
