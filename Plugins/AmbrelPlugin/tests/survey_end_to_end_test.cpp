// Import Ambrel from the command to the selected survey: the real desktop-export dialog driven as a user
// would, the workspace's export import, the post-processing queue and the finishing step.

#include "AmbrelCommands.h"
#include "AmbrelProject.h"
#include "AmbrelImportDialog.h"
#include "AmbrelImportGlobalOptimizationDialog.h"
#include "AmbrelImportTagsDialog.h"
#include "AmbrelPlugin.h"
#include "ambrel_test_support.h"

#include "TreeItemsPickerDialog.h"

#include <dialog_driver.h>

#include <zk_test_support/log_capture.hpp>

#include <W5MainWindow/Controller.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Application.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/Trajectory.h>
#include <W5Core/UCS.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstring>
#include <vector>

namespace {

// Creates the parent folders first, since opening a file for writing does not make them; an
// existing file is truncated. The function returns void because ASSERT_TRUE needs that. A failed
// open leaves only this function: the failure is recorded, but the calling test runs on unless it
// checks for itself.
void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The start of the walk's clock, in Unix seconds: the device clock's zero.
constexpr double kWalkStart = 1420066800;

// Random records whose timestamps, where set, fall along the 10 s walk (and a little past its ends).
QByteArray walk_records(const std::vector<ambrel_test::ply_prop>& props, int count, std::uint32_t seed)
{
    // The timestamp is found by its byte offset inside one packed record, the sum of the widths of
    // the properties before it, so the property list must be the one the records were made from. A
    // layout without a timestamp keeps timeAt at -1, and the records come back as they were
    // generated.
    QByteArray records = ambrel_test::random_records(props, count, seed, true);
    int width = 0, timeAt = -1;
    for (const auto& p : props) {
        if (p.name == QLatin1String("timestamp"))
            timeAt = width;
        width += ambrel_test::type_width(p.type);
    }
    // Testing timeAt in the loop condition leaves a layout without timestamps untouched. Otherwise
    // record i has its field at i * width + timeAt, and memcpy is used because a double at such an
    // offset need not be aligned.
    for (int i = 0; timeAt >= 0 && i < count; ++i) {
        char* field = records.data() + i * width + timeAt;
        double t = 0.0;
        std::memcpy(&t, field, 8);
        // A zero timestamp stays zero, so the file keeps its mix of records with and without a
        // time.
        if (t != 0.0) {
            // Spreads the records evenly over 11 s beginning half a second early. With count 300
            // the first record gets about -0.482 and the last about 10.482, so a few lie outside
            // the walk's 0 to 10 s.
            t = -0.5 + 11.0 * (double(i) + 0.5) / count;
            std::memcpy(field, &t, 8);
        }
    }
    return records;
}

// Doubles in native order, as numpy.fromfile reads them.
void put_doubles(const QString& path, const std::vector<double>& values)
{
    // The QByteArray constructor copies the bytes, so the vector may go away afterwards. An empty
    // vector gives an empty file.
    put(path, QByteArray(reinterpret_cast<const char*>(values.data()), int(values.size() * sizeof(double))));
}

// Every item below the root, depth first: class, name, lock state and what identifies its content.
QStringList describe(TreeItem* item, int depth = 0)
{
    // Turns the tree into plain text so that two states can be compared after the items themselves
    // have been replaced. Indentation grows by one space per level, which makes a moved item show
    // up as a difference even if its name is unchanged.
    QStringList lines;
    for (TreeItem* child : item->childItems()) {
        QString line = QString(depth, QLatin1Char(' ')) + QString::fromLatin1(child->metaObject()->className())
            + QLatin1Char(':') + child->name() + (child->isLocked() ? QStringLiteral(" locked") : QString());
        // Loads the points as a side effect. A cloud whose points cannot be loaded still gets its
        // line but without the points part, so a lost or unreadable file shows up when two
        // descriptions are compared.
        if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(child); cloud && cloud->getUpc() && cloud->getUpc()->load()) {
            line += QStringLiteral(" points %1 targets").arg(cloud->getUpc()->getNumPoints());
            for (const auto& target : cloud->getUpc()->targets())
                line += QStringLiteral(" %1(%2 %3 %4)")
                            .arg(target->name)
                            .arg(target->position.x(), 0, 'f', 4)
                            .arg(target->position.y(), 0, 'f', 4)
                            .arg(target->position.z(), 0, 'f', 4);
        }
        // Coordinates are printed with four decimals, so differences too small to show there do
        // not count as a change.
        if (auto* note = qobject_cast<AnnotationItem*>(child); note && note->getAnnotation()) {
            const Eigen::Vector3d p = note->getAnnotation()->getGlobalPoint(0);
            line += QStringLiteral(" at %1 %2 %3").arg(p.x(), 0, 'f', 4).arg(p.y(), 0, 'f', 4).arg(p.z(), 0, 'f', 4);
        }
        if (auto* walk = qobject_cast<AmbrelTrajectoryItem*>(child);
            walk && walk->getFlythrough() && walk->getFlythrough()->trajectory()) {
            const Trajectory* t = walk->getFlythrough()->trajectory();
            line += QStringLiteral(" samples %1 from %2 to %3")
                        .arg(t->getDataToFit().size())
                        .arg(t->getFirstTime(), 0, 'f', 3)
                        .arg(t->getLastTime(), 0, 'f', 3);
        }
        // The child's own line goes in before its subtree, and siblings keep the order of
        // childItems(), so a changed order also counts as a difference.
        lines << line << describe(child, depth + 1);
    }
    return lines;
}

// A new project at lumPath with the plug-in's commands; the save prompt of an import is answered Save.
TreeItemModel* open_import_project(const QString& lumPath, std::unique_ptr<AmbrelPlugin>& plugin)
{
    // The plug-in is handed back through the reference, and its commands are registered only when
    // the project opened. The caller has to check for null before it goes on.
    TreeItemModel* model = ambrel_test::open_project(lumPath, plugin);
    if (model)
        plugin->initCommands(Lum3Controller::instance()->workspaceManager());
    // The automatic answer is a static setting, not one of this project: it stays in force after
    // this function returns.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Save);
    return model;
}

// Runs the import command with the desktop-export dialog answered as a user would: the export chosen by
// name (arm runs just before, for the questions the choice raises), configure on the dialog, then
// Import; waits for the queue. The survey the finished import handed over, or null.
AmbrelSurveyItem* import_through_dialog(AmbrelPlugin& plugin, const QString& name,
    const std::function<void(AmbrelImportGlobalOptimizationDialog*)>& configure = {},
    const std::function<void()>& arm = {}, bool expectFinished = true)
{
    // Collects the surveys in a list instead of one pointer, so that a signal sent twice is
    // noticed as well as one that is missing.
    QList<AmbrelSurveyItem*> finished;
    const QMetaObject::Connection connection = QObject::connect(plugin.commands(),
        &IAmbrelCommands::import_ambrel_finished, [&finished](AmbrelSurveyItem* s) { finished.append(s); });
    bool answered = false;
    // Handlers are armed from the outside in, each before the action that opens its dialog,
    // because a modal dialog holds up the call that opened it until it is closed. The order is:
    // this handler, the command, the name question, the click on the project button, then the
    // caller's settings and Import.
    zkw_test::when_modal_shows<AmbrelImportGlobalOptimizationDialog>([&](AmbrelImportGlobalOptimizationDialog* dialog) {
        zkw_test::when_modal_shows<QInputDialog>([&](QInputDialog* input) {
            // Run only once the name question is up, so handlers for the follow-up questions are
            // in place when accept() sets off the choice.
            if (arm)
                arm();
            input->setTextValue(name);
            input->accept();
        });
        QTest::mouseClick(zkw_test::named_child<QPushButton>(*dialog, "buttonImportProject"), Qt::LeftButton);
        // Runs after the export was chosen, so the callback sees the dialog filled for that
        // export, and before the state of the Import button is read.
        if (configure)
            configure(dialog);
        auto* import = zkw_test::named_child<QPushButton>(*dialog, "buttonImport");
        // A disabled Import button means that the dialog did not take the export. The dialog is
        // then rejected, so that run() below can return and the test fails with a message instead
        // of hanging.
        answered = import->isEnabled();
        if (answered)
            QTest::mouseClick(import, Qt::LeftButton);
        else
            dialog->reject();
    });
    Lum3Controller* controller = Lum3Controller::instance();
    controller->workspaceManager()->findCommand(QStringLiteral("lum.ui.actions.import.ambrel.data"))->run();
    EXPECT_TRUE(answered) << "the export could not be chosen in the dialog";
    QElapsedTimer timer;
    timer.start();
    // Waits both for the finished signal and for the job queue to empty, as either alone may come
    // first. qWait keeps the event loop turning, which delivers queued signals while waiting.
    // After 60 s the loop gives up and the check on the count reports it. With expectFinished
    // false there is no wait at all.
    while (answered && expectFinished && (finished.isEmpty() || controller->has_active_jobs())
        && timer.elapsed() < 60000)
        QTest::qWait(20);
    // The connected lambda holds a reference to the local list, so it must be cut off before this
    // function returns; a later import would otherwise write into a dead variable.
    QObject::disconnect(connection);
    // Exactly one survey is expected from a normal import and none when the caller announced a
    // failure. Any other count is reported here, and the return value is then null unless exactly
    // one survey came.
    EXPECT_EQ(finished.size(), answered && expectFinished ? 1 : 0);
    return finished.size() == 1 ? finished.front() : nullptr;
}

// The workspace of the generator script in folder (four exports: "go", "single", "missing",
// "damaged"); the generator's own description says what each holds.
bool generate_workspace(const QString& folder)
{
    QString output;
    // A script that fails is reported with its own output. The bool lets the caller stop with
    // ASSERT_TRUE, which could not be used directly in a function that returns a value.
    const int code = ambrel_test::run_script(QStringLiteral("ambrel_workspace.py"), { QStringLiteral("write"), folder }, &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    return code == 0;
}

// A saved cloud of three points in the project, linked to the workspace point cloud guid.
UnstructuredPointCloudItem* add_linked_cloud(
    TreeItemModel* model, const QString& projectFolder, const QString& name, int guid, TreeItem* parent)
{
    // The coordinates start at the guid, so clouds with different guids differ in content: guid 20
    // gives (20, 21, 22), (23, 24, 25) and (26, 27, 28).
    auto* points = new UnstructuredPointCloud();
    points->resize(3);
    for (int k = 0; k < 9; ++k)
        points->points()[k] = float(k + guid);
    points->computeBoundingBox();
    points->setName(name);
    QDir().mkpath(projectFolder + "/PointClouds");
    // The cloud's name is also its file name, so names must be unique within a project folder. The
    // reuse test relies on this when it deletes scan.rup to make a duplicate fail.
    points->setFilePath(projectFolder + "/PointClouds/" + name + ".rup");
    EXPECT_TRUE(points->save(true));
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, parent));
    EXPECT_NE(item, nullptr);
    if (item) {
        // The number in the link is the guid of the point cloud in the workspace, not that of an
        // instance of it. The import can thereby recognise the cloud as one that an export reuses.
        item->setHyperlink(QStringLiteral("AMBREL://ws/%1").arg(guid));
        // A cloud inside a parent is locked, as the clouds of an imported survey are; one at the
        // top level stays unlocked.
        item->setLockState(parent != nullptr);
    }
    return item;
}

// Makes an empty survey at the top level to act as the earlier owner of some clouds. Null comes
// back if the model did not create a survey item.
AmbrelSurveyItem* add_survey(TreeItemModel* model, const QString& name)
{
    auto* object = new AmbrelSurvey();
    object->setName(name);
    return qobject_cast<AmbrelSurveyItem*>(model->addItem(object));
}

// Sixteen numbers, row by row.
QString matrix_text(const Eigen::Matrix4d& m)
{
    // Seventeen significant digits bring a double back unchanged when the script parses the text.
    // The loops fix the order as rows, independent of the column order in which Eigen stores the
    // matrix by default.
    QStringList numbers;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            numbers << QString::number(m(r, c), 'g', 17);
    return numbers.join(QLatin1Char(' '));
}

// Sorted, so that comparisons do not depend on the order of the clouds in a survey. Duplicate
// names are kept and would make a comparison fail.
QStringList cloud_names(const QList<UnstructuredPointCloudItem*>& clouds)
{
    QStringList names;
    for (UnstructuredPointCloudItem* c : clouds)
        names << c->name();
    names.sort();
    return names;
}

// Answers the questions about reused clouds in turn with the buttons of those texts.
void answer_in_turn(QStringList answers)
{
    // Ends the recursion: after the last answer no handler is left armed, so it cannot catch a
    // later message box that has nothing to do with the questions.
    if (answers.isEmpty())
        return;
    // The handler owns its copy of the list and is mutable so that it can take the first answer
    // off it.
    zkw_test::when_modal_shows<QMessageBox>([answers](QMessageBox* box) mutable {
        const QString answer = answers.takeFirst();
        // The next handler must be armed before the click, because the click may bring up the next
        // question at once. With Move, Skip the first box takes Move, arms a handler holding only
        // Skip and then clicks.
        answer_in_turn(answers);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == answer) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << answer.toStdString();
        // Closes a box that lacks the expected button, so a changed label fails the test instead
        // of blocking it.
        box->reject();
    });
}

} // namespace

// The generated workspace: a global optimisation of two walks reusing two scans of the project, the
// same optimisation with a cloud file missing, and a single trajectory.
TEST(AmbrelSurveyEndToEndTest, GeneratedExportsImportAsTheirMetadataDescribes)
{
    // Declared before the plug-in so that it is destroyed after it: when an assertion ends the
    // test early, the plug-in goes while the files still exist.
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    // The project lies in a subfolder of the workspace, and the workspace folder is called ws, the
    // name that also appears in the links of the reused clouds.
    TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
    ASSERT_NE(model, nullptr);
    const QString ws = dir.filePath("ws");
    ASSERT_TRUE(generate_workspace(ws));
    plugin->commands()->setRememberedWorkspaceFolder(ws);
    // Guids 20 and 21 are the two scans that the "go" export reuses. Both must be in the project
    // before the import, which looks for them there. They belong to no survey, so no question
    // about reuse is expected and no handler is armed for one.
    UnstructuredPointCloudItem* scan = add_linked_cloud(model, dir.filePath("ws/project"), "scan", 20, nullptr);
    UnstructuredPointCloudItem* scan2 = add_linked_cloud(model, dir.filePath("ws/project"), "scan 2", 21, nullptr);
    ASSERT_TRUE(scan && scan2);
    auto* ucs = new UCS();
    ucs->setName("site grid");
    // The rotation is applied first and the shift second: the point (1, 0, 0) goes to about
    // (100.878, 200.479, 10). A pose with both parts reveals a UCS that is left out or multiplied
    // in the wrong order.
    const Eigen::Affine3d ucsPose(
        Eigen::Translation3d(100, 200, 10) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
    ucs->safeSetGlobalModelViewMatrix(ucsPose);
    // The UCS has to be current before the import starts, since the poses checked below are
    // expected to include it.
    model->set_current_ucs(qobject_cast<UCSItem*>(model->addItem(ucs)));

    AmbrelSurveyItem* go = import_through_dialog(*plugin, "go", [](AmbrelImportGlobalOptimizationDialog* dialog) {
        zkw_test::named_child<QCheckBox>(*dialog, "checkBoxMoving")->setChecked(true);
    });
    ASSERT_NE(go, nullptr);
    // Only walk B has a moving cloud in the export, so ticking the box adds one cloud and not two.
    EXPECT_EQ(cloud_names(go->clouds()), (QStringList { "scan", "scan 2", "walk A", "walk B", "walk B_moving" }));
    // Each walk with its trajectory of eleven records; the moving cloud and the scans have none.
    for (UnstructuredPointCloudItem* cloud : go->clouds()) {
        AmbrelTrajectoryItem* walk = go->trajectoryFlythrough(cloud);
        const bool hasWalk = cloud->name() == "walk A" || cloud->name() == "walk B";
        // Compares presence in both directions: a walk without its trajectory fails, and so does a
        // scan or moving cloud that was given one.
        ASSERT_EQ(walk != nullptr, hasWalk) << cloud->name().toStdString();
        if (!walk)
            continue;
        const Trajectory* t = walk->getFlythrough()->trajectory();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->getDataToFit().size(), 11u);
        // The walks do not overlap in time: walk A runs from 0 to 10 s after kWalkStart and walk B
        // from 20 to 30 s. Trajectories swapped between the two clouds would show here.
        const double start = kWalkStart + (cloud->name() == "walk A" ? 0 : 20);
        EXPECT_DOUBLE_EQ(t->getFirstTime(), start);
        EXPECT_DOUBLE_EQ(t->getLastTime(), start + 10);
    }
    // The scans at their instance poses in the current UCS, against the generator's own arithmetic.
    for (const auto& [instance, item] : { std::pair { 40, scan }, std::pair { 41, scan2 } }) {
        QString report;
        EXPECT_EQ(ambrel_test::run_script(QStringLiteral("ambrel_workspace.py"),
                      { QStringLiteral("check-pose"), QString::number(instance), matrix_text(ucsPose.matrix()),
                          matrix_text(item->getUpc()->safeGetGlobalModelViewMatrix().matrix()) },
                      &report),
            0)
            << report.toStdString();
    }

    // One cloud file missing: that walk is skipped with its warning and counted, the rest imported.
    {
        // Asks the workspace class directly, without the dialog, so the skipped count can be read
        // from the export's info. The block ends the log capture before the next import begins.
        AmbrelProject workspace(ws);
        ASSERT_EQ(workspace.load_export("missing", true), 0);
        zk::test_support::log_capture log;
        const ambrel_export_info info = workspace.export_info("missing", model);
        EXPECT_EQ(info.skipped, 1);
        EXPECT_TRUE(log.contains(zk::utils::logging::log_level::warning,
            "The data file \"11.ply\" wasn't found in the export folder and will be skipped."));
    }
    AmbrelSurveyItem* missing = import_through_dialog(*plugin, "missing");
    ASSERT_NE(missing, nullptr);
    // The first import already put a "walk A" in this project, so this result depends on the order
    // of the imports in the test.
    EXPECT_EQ(cloud_names(missing->clouds()), QStringList { "walk A_v0" }) << "a second walk A takes the next version";

    AmbrelSurveyItem* single = import_through_dialog(*plugin, "single");
    ASSERT_NE(single, nullptr);
    ASSERT_EQ(cloud_names(single->clouds()), QStringList { "walk C" });
    AmbrelTrajectoryItem* walkC = single->trajectoryFlythrough(single->clouds().front());
    ASSERT_NE(walkC, nullptr);
    EXPECT_EQ(walkC->getFlythrough()->trajectory()->getDataToFit().size(), 11u);
    // The list must hold the newest survey alone: the earlier imports must not stay selected
    // beside it.
    EXPECT_EQ(Lum3Controller::instance()->workspaceManager()->projectSelectionModel()->selectedItems(),
        QList<TreeItem*> { single });

    ambrel_test::close_project(model, plugin);
}

// A single trajectory whose cloud cannot be read: the errors of the workspace and of the command, and
// neither a survey nor a job is left.
TEST(AmbrelSurveyEndToEndTest, SingleTrajectoryWithADamagedCloudLeavesNoSurveyAndQueuesNothing)
{
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
    ASSERT_NE(model, nullptr);
    const QString ws = dir.filePath("ws");
    ASSERT_TRUE(generate_workspace(ws));
    plugin->commands()->setRememberedWorkspaceFolder(ws);
    // Compared with the count after the import, so the test does not depend on the project
    // starting without surveys.
    const int surveysBefore = model->root()->findChildren<AmbrelSurveyItem*>().size();

    // Capturing starts before the import, because the messages are written while the command runs.
    zk::test_support::log_capture log;
    // The helper still requires the Import button to be enabled, so the damaged file has to pass
    // the dialog and fail only during the import itself. It does not wait for a finished signal,
    // so the checks below look at the state right after the command returned.
    EXPECT_EQ(import_through_dialog(*plugin, "damaged", {}, {}, false), nullptr);
    using zk::utils::logging::log_level;
    // The message quotes the absolute path of the file, so the expected text is built from an
    // absolute path too.
    const QString cloud = QFileInfo(ws + "/exports/lumora/damaged/12.ply").absoluteFilePath();
    EXPECT_TRUE(log.contains(log_level::error, QStringLiteral("Unable to import Ambrel Cloud from \"%1\".").arg(cloud).toStdString()));
    EXPECT_TRUE(log.contains(log_level::error, "Unable to import the Ambrel item \"damaged\"."));
    EXPECT_EQ(model->root()->findChildren<AmbrelSurveyItem*>().size(), surveysBefore) << "no survey is left behind";
    EXPECT_FALSE(Lum3Controller::instance()->has_active_jobs());
    EXPECT_TRUE(plugin->surveyResult()->clouds.isEmpty());

    ambrel_test::close_project(model, plugin);
}

// The answers to "already in use in another Ambrel Survey" for the two reused scans: what the older
// survey keeps and what the new one receives.
TEST(AmbrelSurveyEndToEndTest, ReusedScansOfAnotherSurveyGoWhereTheAnswerSays)
{
    // Each case names the answers in the order the questions come. An "all" button carries the
    // number of clouds it settles, here 2, and then a single answer covers both scans.
    const struct
    {
        const char* what;
        QStringList answers;
        bool damageFirst; // its model file is gone, so a duplicate fails
        QStringList older; // what the older survey keeps
        QStringList reused; // the scans (or copies) the new survey receives, by name
        const char* warning; // the dialog's message after Import, when one is expected
    } cases[] = {
        { "skip each", { "Skip", "Skip" }, false, { "scan", "scan 2" }, {}, nullptr },
        { "skip all", { "Skip all (2)" }, false, { "scan", "scan 2" }, {}, nullptr },
        { "move one, skip the other", { "Move", "Skip" }, false, { "scan 2" }, { "scan" }, nullptr },
        { "move all", { "Move all (2)" }, false, {}, { "scan", "scan 2" }, nullptr },
        { "duplicate one", { "Duplicate", "Skip" }, false, { "scan", "scan 2" }, { "scan" }, nullptr },
        { "a failed duplicate", { "Duplicate", "Skip" }, true, { "scan", "scan 2" }, {},
            "The cloud \"scan\" couldn't be duplicated; it is skipped and stays in its Ambrel Survey." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder, project and plug-in for each case, since an import changes the older
        // survey and a second case would start from its result.
        QTemporaryDir dir;
        std::unique_ptr<AmbrelPlugin> plugin;
        TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        const QString ws = dir.filePath("ws");
        ASSERT_TRUE(generate_workspace(ws));
        plugin->commands()->setRememberedWorkspaceFolder(ws);
        // Both scans start inside this survey, which is what makes the import ask about them.
        // Their guids 20 and 21 match the scans of the "go" export.
        AmbrelSurveyItem* older = add_survey(model, "older survey");
        ASSERT_NE(add_linked_cloud(model, dir.filePath("ws/project"), "scan", 20, older), nullptr);
        ASSERT_NE(add_linked_cloud(model, dir.filePath("ws/project"), "scan 2", 21, older), nullptr);
        // Has to come after add_linked_cloud, which writes the file. The item stays in the
        // project, so the question is still asked and only the copying fails.
        if (c.damageFirst)
            ASSERT_TRUE(QFile::remove(dir.filePath("ws/project/PointClouds/scan.rup")));

        QString warning;
        AmbrelSurveyItem* survey = import_through_dialog(
            *plugin, "go",
            [&](AmbrelImportGlobalOptimizationDialog*) {
                // Armed only now, after the questions about the scans have been answered: they are
                // message boxes as well, and a handler set earlier could catch one of them instead
                // of the message that follows Import.
                if (c.warning)
                    zkw_test::answer_message_box(QMessageBox::Ok, &warning);
            },
            [&] { answer_in_turn(c.answers); });
        ASSERT_NE(survey, nullptr);
        EXPECT_EQ(cloud_names(older->clouds()), c.older);
        // Taking away the walks leaves just the reused scans. removeAll does nothing for a name
        // that is absent, so the moving cloud need not have been imported.
        QStringList received = cloud_names(survey->clouds());
        received.removeAll(QStringLiteral("walk A"));
        received.removeAll(QStringLiteral("walk B"));
        received.removeAll(QStringLiteral("walk B_moving"));
        EXPECT_EQ(received, c.reused);
        // A duplicate is a new item: none of the older survey's clouds is in the new one.
        for (UnstructuredPointCloudItem* kept : older->clouds())
            EXPECT_FALSE(survey->clouds().contains(kept)) << kept->name().toStdString();
        if (c.warning)
            EXPECT_EQ(warning, QString::fromUtf8(c.warning));
        ambrel_test::close_project(model, plugin);
    }
}

// Takes one export through the dialog with tags, normals, hidden black points and a moving cloud,
// then checks the result in three ways: directly on the items, through a script that recomputes
// positions from the input files, and by saving and reopening the project.
TEST(AmbrelSurveyEndToEndTest, CommandImportsAnExportThroughTheDialogIntoALockedProcessedSurvey)
{
    QTemporaryDir dir;
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Save);
    // Uses the controller that another test may have left behind, and creates and initialises one
    // only if needed, so the test runs alone or after others. The workspace manager and the model
    // are taken from it, so this comes before them.
    Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
    if (!controller->mainWindow(0))
        controller->initAll();
    zk::WorkspaceManager* manager = controller->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    ASSERT_TRUE(model->newProject(dir.filePath("ws/project/site.lum")));
    zk_application::instance()->setCurrentProject(dir.filePath("ws/project/site.lum"));
    auto plugin = std::make_unique<AmbrelPlugin>();
    // The manager is set before the commands are registered, as the import command is later looked
    // up through that same manager.
    plugin->setWorkspaceManager(manager);
    plugin->initCommands(manager);

    // A workspace with one acquisition and a single-trajectory export of its walk, with a moving cloud.
    const QString ws = dir.filePath("ws/");
    // The lists of clouds, views and instances are empty, so this export reuses nothing of the
    // project and no question comes up.
    put(ws + "ws_info.json",
        R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0", "databaseVersion": "2.0", "lastId": 20,
            "acquisitions": {"entities": {"array": [{"acquisition": {"guid": 1, "label": "Morning"}}]}},
            "trajectories": {"entities": {"array": [{"trajectory": {"guid": 10, "acquisition": 1, "label": "walk A"}}]}},
            "pointClouds": {"entities": {"array": []}}, "pointCloudViews": {"entities": {"array": []}},
            "pointCloudInstances": {"entities": {"array": []}}, "masks": []}})");
    // Guid 10 ties the parts together: it is the trajectory in ws_info.json and the base name of
    // 10.ply, 10_moving.ply and 10.txt. A loopsId of -1 names no loop, whereas the optimised
    // exports in the tests below use 50, the guid of their loop.
    put(ws + "exports/lumora/go/info.json",
        R"({"loopsId": -1, "trajectories": [{"guidAcquisition": 1, "guidTrajectory": 10}]})");
    // The walk's cloud and its moving cloud in two layouts; a walk turning as it goes, in degrees.
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t_r_c"));
    put(ws + "exports/lumora/go/10.ply",
        ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 300) + walk_records(props, 300, 9));
    const auto movingProps = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t_r_h_d"));
    put(ws + "exports/lumora/go/10_moving.ply",
        ambrel_test::make_header(QStringLiteral("binary_little_endian"), movingProps, 120)
            + walk_records(movingProps, 120, 4));
    QByteArray walk;
    // Each line holds the time, three angles in degrees, x, y and z. For s = 4 that is
    // 1420066804.0, then 68, 2 and -8, then the position (4, 2, 2). All three angles change at
    // different rates, so mixed up axes or a wrong rotation order would not go unnoticed.
    for (int s = 0; s <= 10; ++s)
        walk += QStringLiteral("%1 %2 %3 %4 %5 %6 2\n")
                    .arg(kWalkStart + s, 0, 'f', 1)
                    .arg(17 * s)
                    .arg(3 * s - 10)
                    .arg(-2 * s)
                    .arg(s)
                    .arg(0.5 * s)
                    .toUtf8();
    put(ws + "exports/lumora/go/10.txt", walk);
    // Tags along the walk, at records and between them: tag0, tag2, tag3 notes, tag1 and tag4 targets
    // once configured.
    const QString tagsPath = ws + "acquisitions/00001/location.tags";
    put(tagsPath, ambrel_test::tags_file_of(4, 1, kWalkStart + 1, 2.25));

    AmbrelSurveyItem* survey = import_through_dialog(*plugin, "go", [](AmbrelImportGlobalOptimizationDialog* dialog) {
    // The acquisition's tag list: the second tag becomes a target, the third is skipped, all raised.
    auto* tree = zkw_test::named_child<QTreeWidget>(*dialog, "exportTree");
    // The tag button works on the current entry of the tree, so the tag list is found by its kind
    // and made current before the button is clicked.
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, AmbrelImportGlobalOptimizationDialog::KindRole).toInt()
            == AmbrelImportGlobalOptimizationDialog::TagListItem)
            tree->setCurrentItem(*it);
    zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* tags) {
        // This turns tag1 into a target and the next click drops tag2, which is why tag2 is
        // missing from both expected lists further down.
        QTest::mouseClick(tags->findChild<QAbstractButton*>("mode_1_1"), Qt::LeftButton);
        QTest::mouseClick(tags->findChild<QAbstractButton*>("mode_2_2"), Qt::LeftButton);
        auto* offset = tags->findChild<QLineEdit*>("verticalOffsetLine");
        // Selecting the old text makes the typed value replace it instead of being added to it;
        // Return then completes the entry. The same 0.5 is passed to the checking script at the
        // end.
        offset->selectAll();
        QTest::keyClicks(offset, QStringLiteral("0.5"));
        QTest::keyClick(offset, Qt::Key_Return);
        QTest::mouseClick(tags->findChild<QPushButton*>("buttonImport"), Qt::LeftButton);
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(*dialog, "configureTagsButton"), Qt::LeftButton);
    zkw_test::named_child<QCheckBox>(*dialog, "checkbox_hide_black_points")->setChecked(true);
    zkw_test::named_child<QCheckBox>(*dialog, "checkBoxComputeNormals")->setChecked(true);
    zkw_test::named_child<QCheckBox>(*dialog, "checkBoxMoving")->setChecked(true);
    });
    ASSERT_NE(survey, nullptr);
    EXPECT_EQ(survey->name(), QStringLiteral("go"));
    // The walk's cloud with its trajectory, and its moving cloud; all locked.
    const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
    // Asserted, not merely expected, because the choice of the walk's cloud below indexes into
    // this list.
    ASSERT_EQ(clouds.size(), 2);
    QStringList names;
    for (UnstructuredPointCloudItem* c : clouds) {
        names << c->name();
        EXPECT_TRUE(c->isLocked()) << c->name().toStdString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList { "walk A", "walk A_moving" }));
    // The list of names has been sorted by now, so its positions say nothing about the order in
    // clouds. With both expected names present, the name of clouds[0] decides which of the two
    // entries is the walk.
    UnstructuredPointCloudItem* walked = clouds[names.indexOf("walk A") == 0 && clouds[0]->name() == "walk A" ? 0 : 1];
    ASSERT_NE(survey->trajectoryFlythrough(walked), nullptr);
    EXPECT_TRUE(survey->trajectoryFlythrough(walked)->isLocked());
    // Post-processed: normals computed and black points hidden in the cloud with a trajectory.
    auto* upc = walked->getUpc();
    // The points have to be in memory before layers, point states and coordinates are read from
    // the cloud.
    ASSERT_TRUE(upc && upc->load());
    EXPECT_NE(upc->findColor(layername::INCLINATION), nullptr);
    int hidden = 0;
    for (std::uint32_t i = 0; i < upc->getNumPoints(); ++i)
        hidden += (upc->getPointStatus()[i].status & 0x200) != 0;
    EXPECT_GT(hidden, 0);
    EXPECT_EQ(manager->projectSelectionModel()->selectedItems(), QList<TreeItem*> { survey });

    // The tags: the notes as annotations of the survey, the targets in the walk's cloud.
    QStringList notes, targets;
    const QString out = dir.filePath("check/");
    QDir().mkpath(out);
    QByteArray placed;
    // Writes one line per tag, its name followed by the position. Notes and targets share this
    // form, so the script gets all placed tags from a single file, whatever they were turned into.
    const auto place = [&placed](const QString& name, const Eigen::Vector3d& p) {
        placed += QStringLiteral("%1 %2 %3 %4\n").arg(name).arg(p.x(), 0, 'f', 9).arg(p.y(), 0, 'f', 9).arg(p.z(), 0, 'f', 9).toUtf8();
    };
    for (TreeItem* child : survey->tagGroup()->childItems())
        if (auto* note = qobject_cast<AnnotationItem*>(child)) {
            notes << note->name();
            place(note->name(), note->getAnnotation()->getGlobalPoint(0));
        }
    // Target positions are stored in the cloud's own frame and must be brought into the global
    // frame, while the point of a note is already asked for globally.
    for (const auto& target : upc->targets()) {
        targets << target->name;
        place(targets.back(), upc->safeLocalToGlobal(target->position));
    }
    notes.sort();
    targets.sort();
    EXPECT_EQ(notes, (QStringList { "tag0", "tag3" }));
    EXPECT_EQ(targets, (QStringList { "tag1", "tag4" }));
    put(out + "tags.txt", placed);
    // The trajectory at its records and halfway between them, in the global frame.
    Flythrough* flythrough = survey->trajectoryFlythrough(walked)->getFlythrough();
    ASSERT_TRUE(flythrough && flythrough->trajectory());
    const Eigen::Affine3d mf = flythrough->safeGetGlobalModelViewMatrix();
    QByteArray samples;
    // Covers the 10 s walk in steps of half a second, 21 samples in all: h = 8 falls on the record
    // at 4 s and h = 9 on 4.5 s, between two records.
    for (int h = 0; h <= 20; ++h) {
        const KeyPair k = flythrough->trajectory()->interpolateTime(kWalkStart + 0.5 * h);
        const Eigen::Vector3d p = mf * k.position;
        // The orientation is turned by the linear part alone, as a shift does not affect it.
        // Making a quaternion from the product requires that part to be a pure rotation, without
        // scale.
        const Eigen::Quaterniond q(mf.linear() * k.orientation.toRotationMatrix());
        samples += QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                       .arg(k.time, 0, 'f', 6)
                       .arg(p.x(), 0, 'g', 17).arg(p.y(), 0, 'g', 17).arg(p.z(), 0, 'g', 17)
                       .arg(q.w(), 0, 'g', 17).arg(q.x(), 0, 'g', 17).arg(q.y(), 0, 'g', 17).arg(q.z(), 0, 'g', 17)
                       .toUtf8();
    }
    put(out + "samples.txt", samples);
    // The drawable points with their normals, globally, and their device times.
    const ColorType* normals = upc->findColor(layername::INCLINATION);
    const ColorType* times = upc->findColor(layername::ambrel::TIMESTAMPS);
    ASSERT_TRUE(normals && times);
    const Eigen::Affine3d mc = walked->getUpc()->safeGetGlobalModelViewMatrix();
    // The inverse transpose keeps normals perpendicular to their surface even if the pose were to
    // scale unevenly. For a pure rotation it equals the rotation itself.
    const Eigen::Matrix3d normalMatrix = mc.linear().inverse().transpose();
    std::vector<double> points, turned, pointTimes;
    for (std::uint32_t i = 0; i < upc->getNumPoints(); ++i) {
        // Hidden points are left out of all three arrays together, so they stay in step: the point
        // written as number j has its coordinates and its normal at doubles 3j to 3j + 2 and its
        // time at double j.
        if (!upc->isPointDrawable(i))
            continue;
        const float* xyz = upc->points() + 3 * i;
        const std::array<float, 3>& n = normals->data<std::array<float, 3>>()[i];
        const Eigen::Vector3d p = mc * Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
        const Eigen::Vector3d g = normalMatrix * Eigen::Vector3d(n[0], n[1], n[2]);
        points.insert(points.end(), { p.x(), p.y(), p.z() });
        turned.insert(turned.end(), { g.x(), g.y(), g.z() });
        pointTimes.push_back(times->data<double>()[i]);
    }
    put_doubles(out + "points.f64", points);
    put_doubles(out + "normals.f64", turned);
    put_doubles(out + "times.f64", pointTimes);
    QString report;
    // The script gets the original walk and tag files, the vertical offset typed into the dialog
    // and the folder of exported results. It signals agreement by exit code 0, and its report is
    // shown otherwise.
    EXPECT_EQ(ambrel_test::run_script(QStringLiteral("survey_check.py"),
                  { ws + "exports/lumora/go/10.txt", tagsPath, QStringLiteral("0.5"), out }, &report),
        0)
        << report.toStdString();

    // Saved and opened again, the project holds the same items.
    const QString project = dir.filePath("ws/project/site.lum");
    // Taken as text before saving, so the comparison needs none of the item pointers gathered
    // above, which should not be used once the project is loaded again.
    const QStringList before = describe(model->root());
    ASSERT_TRUE(model->saveProject());
    ASSERT_TRUE(model->loadProject(project)) << model->lastProjectMessages().join('\n').toStdString();
    EXPECT_EQ(describe(model->root()), before);

    // The plug-in goes first, while its project is still open. Then the project is replaced by an
    // empty one and the automatic Save answer is withdrawn, so later tests do not inherit either.
    plugin.reset();
    model->newProject(QString());
    zk_application::instance()->setCurrentProject(QString());
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
}

// With Shift held the command asks for one cloud in the custom dialog: a PLY file with its trajectory
// text, or a cloud already in the project, which moves into the new survey.
TEST(AmbrelSurveyEndToEndTest, ShiftImportsOneCloudThroughTheCustomDialogFromAFileOrTheProject)
{
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
    ASSERT_NE(model, nullptr);
    zk::WorkspaceManager* manager = Lum3Controller::instance()->workspaceManager();
    const QString ws = dir.filePath("ws/");
    // Only the version is given, with no acquisitions or trajectories: a single cloud is imported
    // from the files the user picks, not from the workspace's lists.
    put(ws + "ws_info.json", R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0"}})");
    plugin->commands()->setRememberedWorkspaceFolder(ws);
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t"));
    put(ws + "exports/lumora/one/1.ply",
        ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 150) + walk_records(props, 150, 5));
    QByteArray walk;
    // One angle and x change while y stays 1 and z stays 2. That makes the position at any moment
    // easy to state: 4.5 s into the walk it is (4.5, 1, 2).
    for (int s = 0; s <= 10; ++s)
        walk += QStringLiteral("%1 %2 0 0 %3 1 2\n").arg(kWalkStart + s, 0, 'f', 1).arg(10 * s).arg(s).toUtf8();
    put(ws + "exports/lumora/one/1.txt", walk);
    // A cloud of the project outside any survey.
    auto* points = new UnstructuredPointCloud();
    points->resize(4);
    for (int k = 0; k < 12; ++k)
        points->points()[k] = float(k);
    points->computeBoundingBox();
    points->setName("scan");
    QDir().mkpath(dir.filePath("ws/project/PointClouds"));
    points->setFilePath(dir.filePath("ws/project/PointClouds/scan.rup"));
    ASSERT_TRUE(points->save(true));
    // Added without a parent, hence outside any survey, which is what lets the picker offer it in
    // the second case.
    auto* existing = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points));
    ASSERT_NE(existing, nullptr);

    // Key events need a native window to be sent to. windowHandle() yields one only after the
    // widget has been shown, so the test waits until it is exposed.
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Arms the handler for the file dialog before the click that opens it, as the click returns
    // only when the dialog is closed.
    const auto browse = [](QAbstractButton* button, const QString& path) {
        zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* d) { zkw_test::type_into_file_dialog(d, path); });
        QTest::mouseClick(button, Qt::LeftButton);
    };
    zk::Command* command = manager->findCommand(QStringLiteral("lum.ui.actions.import.ambrel.data"));
    ASSERT_NE(command, nullptr);

    struct single_case
    {
        const char* what;
        bool fromProject;
    };
    // Both cases run in the same project, and their order matters: the cloud read from the PLY
    // file is already part of a survey when the project cloud is picked.
    for (const single_case& c : { single_case { "a PLY file", false }, single_case { "a project cloud", true } }) {
        SCOPED_TRACE(c.what);
        bool accepted = false;
        zkw_test::when_modal_shows<AmbrelImportDialog>([&](AmbrelImportDialog* dialog) {
            auto* widget = zkw_test::named_child<QWidget>(*dialog, "customCloudWidget");
            if (c.fromProject) {
                zkw_test::when_modal_shows<TreeItemsPickerDialog>([](TreeItemsPickerDialog* picker) {
                    auto* list = picker->findChild<QListWidget*>("listWidget");
                    // The cloud imported in the first case is in the project too, but it belongs
                    // to a survey. Counting one entry proves that it is left out, and makes row 0
                    // the right choice.
                    EXPECT_EQ(list->count(), 1) << "only the cloud outside the surveys";
                    list->setCurrentRow(0);
                    QTest::mouseClick(picker->findChild<QPushButton*>("okButton"), Qt::LeftButton);
                });
                QTest::mouseClick(zkw_test::named_child<QAbstractButton>(*widget, "buttonChooseCloud"), Qt::LeftButton);
            } else {
                browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseCloud"), ws + "exports/lumora/one/1.ply");
            }
            browse(zkw_test::named_child<QAbstractButton>(*widget, "buttonBrowseTrajectory"), ws + "exports/lumora/one/1.txt");
            auto* import = zkw_test::named_child<QPushButton>(*dialog, "buttonImport");
            accepted = import->isEnabled();
            if (accepted)
                QTest::mouseClick(import, Qt::LeftButton);
            else
                dialog->reject();
        });
        // Clicks in the dialog let go of Shift: it is pressed again for each import.
        QTest::keyPress(window.windowHandle(), Qt::Key_Shift, Qt::ShiftModifier);
        // Confirms that the application as a whole sees Shift as held. Without it the command
        // would open the other dialog, for which no handler is armed here.
        ASSERT_TRUE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
        command->run();
        // Released before any of the following assertions can end the test, so that Shift does not
        // stay down for later tests.
        QTest::keyRelease(window.windowHandle(), Qt::Key_Shift);
        ASSERT_TRUE(accepted) << "the dialog did not take the cloud and the trajectory";
        EXPECT_FALSE(Lum3Controller::instance()->has_active_jobs()) << "one cloud is not post-processed";
        // The survey is read from the plug-in straight after the command, since nothing is queued
        // here and there is no job to wait for.
        AmbrelSurveyItem* survey = plugin->surveyResult()->survey;
        ASSERT_NE(survey, nullptr);
        const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
        ASSERT_EQ(clouds.size(), 1);
        UnstructuredPointCloudItem* cloud = clouds.front();
        if (c.fromProject) {
            // The same item, not a copy with the same content, must be in the survey.
            EXPECT_EQ(cloud, existing);
        } else {
            ASSERT_TRUE(cloud->getUpc() && cloud->getUpc()->load());
            EXPECT_EQ(cloud->getUpc()->getNumPoints(), 150u) << "read in full, without voxel merging";
        }
        AmbrelTrajectoryItem* trajectory = survey->trajectoryFlythrough(cloud);
        ASSERT_NE(trajectory, nullptr);
        ASSERT_TRUE(trajectory->getFlythrough() && trajectory->getFlythrough()->trajectory());
        const Trajectory* samples = trajectory->getFlythrough()->trajectory();
        EXPECT_EQ(samples->getDataToFit().size(), 11u);
        // Halfway between the records at 4 s and 5 s, so this checks the interpolation as well as
        // the order of the position columns.
        EXPECT_LT((samples->interpolateTime(kWalkStart + 4.5).position - Eigen::Vector3d(4.5, 1, 2)).norm(), 1e-9);
    }
    ambrel_test::close_project(model, plugin);
}

// A global optimisation reusing a cloud of another survey: moved when the user says so, it joins the new
// survey at its instance pose in the current UCS.
TEST(AmbrelSurveyEndToEndTest, MovedReusedCloudJoinsTheSurveyAtItsInstancePoseInTheCurrentUcs)
{
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
    ASSERT_NE(model, nullptr);
    const QString ws = dir.filePath("ws/");
    // The guids form a chain: loop 50 lists instance 40, which refers to view 30, which refers to
    // cloud 20. The poses of the cloud and of the view are zero, so the instance pose alone
    // determines where the scan should end up.
    put(ws + "ws_info.json",
        R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0", "databaseVersion": "2.0", "lastId": 50,
            "acquisitions": {"entities": {"array": [{"acquisition": {"guid": 1, "label": "Morning"}}]}},
            "trajectories": {"entities": {"array": [{"trajectory": {"guid": 10, "acquisition": 1, "label": "walk A"}}]}},
            "pointClouds": {"entities": {"array": [{"pointCloud": {"guid": 20, "label": "pc", "initialPose": "[0;0;0;0;0;0]",
                "gravityR": "[0;0;0;0;0;0]", "originalFile": "x.ply"}}]}},
            "pointCloudViews": {"entities": {"array": [{"pointCloudView": {"guid": 30, "pointCloud": 20, "label": "v",
                "dPose": "[0;0;0;0;0;0]"}}]}},
            "pointCloudInstances": {"entities": {"array": [{"pointCloudInstance": {"guid": 40, "pointCloudView": 30,
                "label": "i", "pose": "[4;-3;1.5;0.7;-0.2;0.1]"}}]}},
            "loops": {"entities": {"array": [{"loops": {"guid": 50, "label": "closure", "inputPointCloudInstances": "[40]",
                "inputTrajectories": "[10]", "outputPointCloudInstances": "[40]", "outputTrajectories": "[10]"}}]}},
            "masks": []}})");
    // The scan is listed by instance and by cloud, 40 and 20. The link set on the project's cloud
    // below names 20, which is how the two are matched.
    put(ws + "exports/lumora/go/info.json",
        R"({"loopsId": 50, "trajectories": [{"guidAcquisition": 1, "guidTrajectory": 10}],
            "pointClouds": [{"guidInstance": 40, "guidScan": 20}]})");
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t"));
    put(ws + "exports/lumora/go/10.ply",
        ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 100) + walk_records(props, 100, 2));
    QByteArray walk;
    for (int s = 0; s <= 10; ++s)
        walk += QStringLiteral("%1 0 0 0 %2 0 2\n").arg(kWalkStart + s, 0, 'f', 1).arg(s).toUtf8();
    put(ws + "exports/lumora/go/10.txt", walk);
    plugin->commands()->setRememberedWorkspaceFolder(ws);

    // The cloud the optimisation reused, in an older survey; a UCS turned and shifted is current.
    auto* oldSurveyObject = new AmbrelSurvey();
    oldSurveyObject->setName("older survey");
    auto* oldSurvey = qobject_cast<AmbrelSurveyItem*>(model->addItem(oldSurveyObject));
    auto* points = new UnstructuredPointCloud();
    points->resize(3);
    for (int k = 0; k < 9; ++k)
        points->points()[k] = float(k);
    points->computeBoundingBox();
    points->setName("scan");
    QDir().mkpath(dir.filePath("ws/project/PointClouds"));
    points->setFilePath(dir.filePath("ws/project/PointClouds/scan.rup"));
    ASSERT_TRUE(points->save(true));
    // Placed inside the older survey from the start; without that owner the import would have no
    // reason to ask.
    auto* reused = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, oldSurvey));
    ASSERT_NE(reused, nullptr);
    reused->setHyperlink(QStringLiteral("AMBREL://ws/20"));
    auto* ucs = new UCS();
    ucs->setName("site grid");
    Eigen::Affine3d ucsPose(Eigen::Translation3d(100, 200, 10) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
    ucs->safeSetGlobalModelViewMatrix(ucsPose);
    model->set_current_ucs(qobject_cast<UCSItem*>(model->addItem(ucs)));

    QString question;
    AmbrelSurveyItem* survey = import_through_dialog(*plugin, "go", {}, [&question] {
        zkw_test::when_modal_shows<QMessageBox>([&question](QMessageBox* box) {
            // The text is copied before a button is clicked, since the box closes on the click and
            // cannot be relied on afterwards.
            question = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QLatin1String("Move"))
                    b->click();
        });
    });
    ASSERT_NE(survey, nullptr);
    EXPECT_TRUE(question.contains(QLatin1String("\"scan\" is already in use"))) << question.toStdString();
    EXPECT_TRUE(survey->clouds().contains(reused));
    EXPECT_FALSE(oldSurvey->clouds().contains(reused));
    // The moved scan and the cloud of walk A; the moving option was not ticked.
    EXPECT_EQ(survey->clouds().size(), 2);
    // Yaw about z, then pitch about y, then roll about x, in radians.
    const Eigen::Affine3d instance = Eigen::Translation3d(4, -3, 1.5) * Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX());
    const Eigen::Matrix4d placed = reused->getUpc()->safeGetGlobalModelViewMatrix().matrix();
    // The UCS pose goes on the left, as it places the whole workspace frame. The scan's origin
    // therefore lands at about (104.949, 199.285, 11.5); the reversed product would give a
    // different place. The tolerance is relative to the size of the matrices.
    EXPECT_TRUE(placed.isApprox((ucsPose * instance).matrix(), 1e-9)) << placed;

    ambrel_test::close_project(model, plugin);
}

// A global optimisation of two walks of one acquisition with its camera stream and single shots: the
// dialog offers both cameras of the acquisition, and each walk gets the frames and shots taken while it
// ran.
TEST(AmbrelSurveyEndToEndTest, CamerasOfTheAcquisitionGoToTheWalksWhoseTimesHoldTheirFrames)
{
    QTemporaryDir dir;
    std::unique_ptr<AmbrelPlugin> plugin;
    TreeItemModel* model = open_import_project(dir.filePath("ws/project/site.lum"), plugin);
    ASSERT_NE(model, nullptr);
    const QString ws = dir.filePath("ws/");
    put(ws + "ws_info.json",
        R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0", "databaseVersion": "2.0", "lastId": 20,
            "acquisitions": {"entities": {"array": [{"acquisition": {"guid": 1, "label": "Morning"}}]}},
            "trajectories": {"entities": {"array": [{"trajectory": {"guid": 10, "acquisition": 1, "label": "walk A"}},
                {"trajectory": {"guid": 11, "acquisition": 1, "label": "walk B"}}]}},
            "pointClouds": {"entities": {"array": []}}, "pointCloudViews": {"entities": {"array": []}},
            "pointCloudInstances": {"entities": {"array": []}},
            "loops": {"entities": {"array": [{"loops": {"guid": 50, "label": "closure", "inputPointCloudInstances": "[]",
                "inputTrajectories": "[10;11]", "outputPointCloudInstances": "[]", "outputTrajectories": "[10;11]"}}]}},
            "masks": []}})");
    put(ws + "exports/lumora/go/info.json",
        R"({"loopsId": 50, "trajectories": [{"guidAcquisition": 1, "guidTrajectory": 10},
            {"guidAcquisition": 1, "guidTrajectory": 11}], "pointClouds": []})");
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t"));
    // The guid serves as file name and as random seed, so the two walks have different points. The
    // second walk starts 20 s after the first and leaves a gap of 10 s between them for the frame
    // and the shot that belong to neither.
    for (int guid : { 10, 11 }) {
        put(ws + QStringLiteral("exports/lumora/go/%1.ply").arg(guid),
            ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 80)
                + walk_records(props, 80, std::uint32_t(guid)));
        QByteArray walk;
        const double start = kWalkStart + (guid == 10 ? 0 : 20);
        for (int s = 0; s <= 10; ++s)
            walk += QStringLiteral("%1 0 0 0 %2 0 2\n").arg(start + s, 0, 'f', 1).arg(s).toUtf8();
        put(ws + QStringLiteral("exports/lumora/go/%1.txt").arg(guid), walk);
    }
    // The stream and its index: three frames in the first walk, one between the walks, two in the second.
    const QString acquisition = ws + "acquisitions/00001/";
    QDir().mkpath(acquisition);
    const QString stream = acquisition + "camera.scamraw";
    {
        zk::ambrel_camera_processing::DataFileWriter data(stream);
        zk::ambrel_camera_processing::IdxFileWriter index(stream + "Index");
        ASSERT_TRUE(data.open() && index.open());
        int seed = 1;
        // Against walks lasting from 0 to 10 s and from 20 to 30 s, the frames at 2, 5.5 and 8
        // belong to walk A, those at 22 and 27.5 to walk B, and the one at 15 to none.
        for (double t : { 2.0, 5.5, 8.0, 15.0, 22.0, 27.5 }) {
            const QByteArray payload = ambrel_test::jpeg_of(ambrel_test::test_image(160, 90, std::uint32_t(seed++)));
            // The offset returned for a frame goes into its index record, so the data file must be
            // written first. Each frame has an image from a different seed, which lets wrong
            // offsets or swapped frames be told apart.
            const qint64 offset = data.appendFrame(kWalkStart + t, 0.0, payload);
            ASSERT_GT(offset, 0);
            ASSERT_TRUE(index.appendRecord({ kWalkStart + t, payload.size(), offset }, 0.0));
        }
        // Both files are closed before the import reads them, so that no frame or record is still
        // held back in a buffer.
        data.close();
        index.close();
    }
    // Single shots: one in each walk, one between them.
    const QString shots = acquisition + "data/SSCamera/";
    QByteArray log;
    // The shots are out of time order in the log: 3 s, 24 s and 15 s. Assigning them by their
    // position in the file instead of their time would give walk B the wrong one.
    for (int i = 0; i < 3; ++i) {
        const double t = kWalkStart + std::array<double, 3> { 3.0, 24.0, 15.0 }[std::size_t(i)];
        put(shots + QStringLiteral("shot%1.jpg").arg(i), ambrel_test::jpeg_of(ambrel_test::test_image(80, 40, 20 + i)));
        log += QStringLiteral("shot%1.jpg,%2\n").arg(i).arg(t, 0, 'f', 3).toUtf8();
    }
    put(shots + "timestamps.log", log);
    const QJsonObject matrix { { "rotation", QJsonArray { 0, -1, 0, 1, 0, 0, 0, 0, 1 } },
        { "translation", QJsonArray { 0.1, 0.2, 0.3 } } };
    // The calibration is JSON stored as text inside a JSON value, so it has to be parsed a second
    // time after the configuration itself. The time shift is text as well.
    const QJsonObject parameters { { "calibration", QString::fromUtf8(QJsonDocument(matrix).toJson(QJsonDocument::Compact)) },
        { "timeshift", "0" } };
    // The acquisition's configuration holds the calibration; the desktop software may leave comments in it.
    put(acquisition + "config.json",
        "// acquisition configuration\n"
            + QJsonDocument(QJsonObject { { "acquisitionConfiguration",
                          QJsonObject { { "SensorsManager-Parameters",
                              QJsonObject { { "Velodyne-IMU-Camera",
                                  QJsonObject { { "StreamingCamera-Parameters", parameters } } } } } } } })
                  .toJson());
    plugin->commands()->setRememberedWorkspaceFolder(ws);

    int cameras = 0;
    // The settings are counted inside the callback because the dialog exists only while it is
    // being answered. The key 1 is the guid of the acquisition.
    AmbrelSurveyItem* survey = import_through_dialog(*plugin, "go",
        [&cameras](AmbrelImportGlobalOptimizationDialog* dialog) { cameras = int(dialog->cameraSettings().count(1)); });
    ASSERT_NE(survey, nullptr);
    EXPECT_EQ(cameras, 2) << "the acquisition's stream and single shots are offered";
    // A QMap keeps its keys sorted, so walk A comes before walk B here and in the script's
    // arguments, whatever the order of the clouds in the survey.
    QMap<QString, const AmbrelTrajectory*> walks;
    for (UnstructuredPointCloudItem* cloud : survey->clouds())
        if (AmbrelTrajectoryItem* item = survey->trajectoryFlythrough(cloud))
            walks.insert(cloud->name(), item->getAmbrelTrajectory());
    ASSERT_EQ(walks.keys(), (QStringList { "walk A", "walk B" }));
    // The script gets the original stream first and then four values per walk: data file, index
    // file, first and last time. With two walks that makes nine arguments.
    QStringList arguments { stream };
    for (const AmbrelTrajectory* walk : walks) {
        ASSERT_TRUE(walk && walk->hasStreamingCamera());
        arguments << walk->streamingCameraDataPath() << walk->streamingCameraIndexPath()
                  << QString::number(walk->trajectory()->getFirstTime(), 'f', 6)
                  << QString::number(walk->trajectory()->getLastTime(), 'f', 6);
    }
    // Three and two make five of the six frames, so the one taken between the walks was dropped
    // and not given to the nearer walk.
    EXPECT_EQ(walks["walk A"]->streamingCameraTimestamps().size(), 3u);
    EXPECT_EQ(walks["walk B"]->streamingCameraTimestamps().size(), 2u);
    for (UnstructuredPointCloudItem* cloud : survey->clouds()) {
        SCOPED_TRACE(cloud->name().toStdString());
        const QList<BlueprintCameraItem*> shotsOfWalk = survey->trajectoryFlythrough(cloud)->blueprintCameras();
        ASSERT_EQ(shotsOfWalk.size(), 1);
        // One shot per walk with these names also shows that shot2, taken at 15 s between the
        // walks, was given to neither.
        EXPECT_EQ(QFileInfo(shotsOfWalk[0]->getTypedCamera()->getImage().getFilename()).fileName(),
            cloud->name() == "walk A" ? "shot0.jpg" : "shot1.jpg");
    }
    QString output;
    EXPECT_EQ(ambrel_test::run_script("scamraw_check.py", arguments, &output), 0) << output.toStdString();

    ambrel_test::close_project(model, plugin);
}
