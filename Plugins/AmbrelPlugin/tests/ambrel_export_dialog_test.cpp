// The desktop-export import dialog on a generated workspace, and the workspace's export records.

#include "AmbrelCommands.h"
#include "AmbrelImportCameraSettings.h"
#include "AmbrelImportGlobalOptimizationDialog.h"
#include "AmbrelImportTagsDialog.h"
#include "AmbrelPlugin.h"
#include "ambrel_test_support.h"

#include <dialog_driver.h>
#include <qt_printers.h>
#include <units_scope.h>

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

using Dialog = AmbrelImportGlobalOptimizationDialog;
using zk::utils::logging::log_level;

// Wraps each element in an object named after the entry and puts the list under the kind. With
// kind "loops", entry "loops" and one element X the result is "loops": {"entities": {"array":
// [{"loops": X}]}}, a member to be placed inside an outer object.
QString export_entities(const QString& kind, const QString& entry, const QStringList& elements)
{
    QStringList entries;
    for (const QString& e : elements)
        entries << QStringLiteral("{\"%1\": %2}").arg(entry, e);
    return QStringLiteral("\"%1\": {\"entities\": {\"array\": [%2]}}")
        .arg(kind, entries.join(QLatin1Char(',')));
}

// A project with a survey, and a desktop workspace "ws" beside it with two exports:
// "go", a global optimisation of acquisitions 1 (trajectories 10 and 11, a moving cloud of 11, a
// streaming camera, a calibration and tags) and 2 (trajectory 12), reusing the point clouds 20 to 23;
// "single", trajectory 13 of acquisition 3 with only a moving cloud.
struct export_dialog_fixture : ambrel_test::plugin_project_test
{
    AmbrelSurveyItem* survey1 = nullptr;
    AmbrelSurveyItem* survey2 = nullptr;
    // The absolute path of the workspace. write() puts its files below it, so it has to be set
    // before anything is written.
    QString ws;

    void SetUp() override
    {
        ambrel_test::plugin_project_test::SetUp();
        // A failed assertion in the base SetUp() leaves that function only, so it has to be
        // checked here before its members are used.
        if (HasFatalFailure())
            return;
        survey1 = add_survey("first survey");
        survey2 = add_survey("second survey");
        ws = dir.filePath("ws");
        write_workspace(QStringLiteral("2.5.0.0"));
        // The plug-in remembers the workspace as if the user had opened it earlier.
        plugin->commands()->setRememberedWorkspaceFolder(ws);
    }
    AmbrelSurveyItem* add_survey(const char* name)
    {
        auto* object = new AmbrelSurvey();
        object->setName(QString::fromLatin1(name));
        return qobject_cast<AmbrelSurveyItem*>(model->addItem(object));
    }

    // Adds a saved cloud that the workspace can recognise as its own. A parent places it in a
    // survey and locks it; without one it is free at the top level.
    UnstructuredPointCloudItem* add_cloud(const QString& name, int guid, TreeItem* parent)
    {
        auto* cloud = new UnstructuredPointCloud();
        cloud->resize(3);
        // Nine floats are three points; starting at the guid gives each cloud coordinates of its
        // own.
        for (int k = 0; k < 9; ++k)
            cloud->points()[k] = float(k + guid);
        cloud->computeBoundingBox();
        cloud->setName(name);
        QDir().mkpath(dir.filePath("site/PointClouds"));
        // The file has to exist on disk, because duplicating a cloud later on needs it.
        cloud->setFilePath(dir.filePath(QStringLiteral("site/PointClouds/%1.rup").arg(name)));
        EXPECT_TRUE(cloud->save(true));
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, parent));
        EXPECT_NE(item, nullptr);
        // The link ties this item to a point cloud of the workspace "ws": the number at the end is
        // the guid that an export calls "guidScan".
        item->setHyperlink(QStringLiteral("AMBREL://ws/%1").arg(guid));
        item->setLockState(parent != nullptr);
        return item;
    }

    // Creates the folders on the way and replaces an existing file. The assertion leaves this
    // function only, so a failure here does not stop the calling test at once.
    void write(const QString& relative, const QByteArray& bytes) const
    {
        const QString path = ws + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Can be called again to repair a workspace that a test has damaged: each file is written
    // anew. Files that a test has added stay where they are.
    void write_workspace(const QString& version)
    {
        const QString trajectory = QStringLiteral("{\"guid\": %1, \"acquisition\": %2, \"label\": \"%3\"}");
        const QString cloud
            = QStringLiteral("{\"guid\": %1, \"label\": \"pc\", \"initialPose\": \"[0;0;0;0;0;0]\", "
                             "\"gravityR\": \"[0;0;0;0;0;0]\", \"originalFile\": \"x.ply\"}");
        const QString view = QStringLiteral("{\"guid\": %1, \"pointCloud\": %2, \"label\": \"v\", \"dPose\": "
                                            "\"[0;0;0;0;0;0]\"}");
        const QString instance = QStringLiteral("{\"guid\": %1, \"pointCloudView\": %2, \"label\": \"i\", "
                                                "\"pose\": \"[0;0;0;0;0;0]\"}");
        QStringList clouds, views, instances;
        // Three linked levels with matching offsets: instance 40 + i shows view 30 + i, which
        // shows cloud 20 + i. An export names the instance and the cloud, and the pair has to
        // agree along this chain, so instance 42 belongs to cloud 22.
        for (int i = 0; i < 4; ++i) {
            // arg() fills the lowest marker that is left, so the order of the calls decides which
            // number lands in which field.
            clouds << cloud.arg(20 + i);
            views << view.arg(30 + i).arg(20 + i);
            instances << instance.arg(40 + i).arg(30 + i);
        }
        // The guids are kept in separate ranges (acquisitions from 1, trajectories from 10, clouds
        // from 20, the optimisation at 50), so a wrong reference in a test cannot hit an element
        // of another kind by chance.
        const QString arrays = QStringList {
            export_entities("acquisitions", "acquisition",
                { "{\"guid\": 1, \"label\": \"Morning\"}", "{\"guid\": 2, \"label\": \"Noon\"}",
                    "{\"guid\": 3, \"label\": \"Evening\"}" }),
            export_entities("trajectories", "trajectory",
                { trajectory.arg(10).arg(1).arg("walk A"), trajectory.arg(11).arg(1).arg("walk B"),
                    trajectory.arg(12).arg(2).arg("walk C"), trajectory.arg(13).arg(3).arg("walk D") }),
            export_entities("pointClouds", "pointCloud", clouds),
            export_entities("pointCloudViews", "pointCloudView", views),
            export_entities("pointCloudInstances", "pointCloudInstance", instances),
            export_entities("loops", "loops",
                { "{\"guid\": 50, \"label\": \"closure\", \"inputPointCloudInstances\": \"[40;41;42;43]\", "
                  "\"inputTrajectories\": \"[10;11;12]\", \"outputPointCloudInstances\": \"[40;41;42;43]\", "
                  "\"outputTrajectories\": \"[10;11;12]\"}" }),
        }.join(QStringLiteral(", "));
        write(QStringLiteral("ws_info.json"),
            QStringLiteral(
                "{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"%1\", \"databaseVersion\": \"2.0\", "
                "\"lastId\": 50, %2, \"masks\": []}}")
                .arg(version, arrays)
                .toUtf8());
        // The export refers to optimisation 50 and names acquisition and trajectory in pairs; the
        // tests also use pairs that do not match.
        write(QStringLiteral("exports/lumora/go/info.json"),
            "{\"loopsId\": 50, \"trajectories\": [" + walk(1, 10) + ", " + walk(1, 11) + ", " + walk(2, 12)
                + "], \"pointClouds\": [" + scan(40, 20) + ", " + scan(41, 21) + ", " + scan(42, 22) + ", "
                + scan(43, 23) + "]}");
        // A ".ply" file is the cloud and a ".txt" file of the same number its trajectory. The
        // "_moving" file adds a second cloud to trajectory 11.
        for (const char* file :
            { "10.ply", "10.txt", "11.ply", "11.txt", "11_moving.ply", "12.ply", "12.txt" })
            write(QStringLiteral("exports/lumora/go/") + QLatin1String(file), "x");
        // A "loopsId" of -1 marks the export of a single trajectory. Having "13.ply" but no
        // "13.txt", it offers no trajectory to import.
        write(QStringLiteral("exports/lumora/single/info.json"),
            "{\"loopsId\": -1, \"trajectories\": [" + walk(3, 13) + "]}");
        write(QStringLiteral("exports/lumora/single/13.ply"), "x");
        write(QStringLiteral("acquisitions/00001/camera.scamraw"), "x");
        // The acquisition's configuration, which holds the calibration of its cameras (comments allowed).
        write(QStringLiteral("acquisitions/00001/config.json"), "// acquisition settings\n{}");
        // The second acquisition has a folder with neither camera nor tags in it, the third has no
        // folder at all. The tests tell these two cases apart.
        QDir(ws).mkpath(QStringLiteral("acquisitions/00002"));
        // Gives two annotations and one target, three tags in all.
        write(QStringLiteral("acquisitions/00001/location.tags"), ambrel_test::tags_file_of(2, 1));
        write(QStringLiteral("control_points/cp1/cp1.pose"), "<Pose/>");
    }

    // An entry of "trajectories" and one of "pointClouds" in an export's "info.json".
    static QByteArray walk(int acquisition, int trajectory)
    {
        return QStringLiteral("{\"guidAcquisition\": %1, \"guidTrajectory\": %2}").arg(acquisition).arg(trajectory).toUtf8();
    }
    static QByteArray scan(int instance, int cloud)
    {
        return QStringLiteral("{\"guidInstance\": %1, \"guidScan\": %2}").arg(instance).arg(cloud).toUtf8();
    }

    // Opens the export through the button and the list of exports.
    static void choose_export(Dialog& dialog, const QString& name)
    {
        // Armed before the click, since the click blocks while the list of exports is open.
        zkw_test::when_modal_shows<QInputDialog>([name](QInputDialog* input) {
            input->setTextValue(name);
            input->accept();
        });
        QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "buttonImportProject"), Qt::LeftButton);
    }

    // Answers the questions about reused clouds in turn, recording each box's button texts.
    static void answer_reuse_questions(QStringList answers, QList<QStringList>* buttons)
    {
        // Ends the recursion. An empty list arms nothing, so the pointer may be null in that case.
        if (answers.isEmpty())
            return;
        zkw_test::when_modal_shows<QMessageBox>([answers, buttons](QMessageBox* box) mutable {
            QStringList texts;
            for (QAbstractButton* b : box->buttons())
                texts << b->text();
            buttons->append(texts);
            const QString answer = answers.takeFirst();
            // The handler for the next box is armed before this one is answered, because the click
            // can bring up the next question before it returns.
            answer_reuse_questions(answers, buttons);
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer) {
                    b->click();
                    return;
                }
            // An answer without a matching button fails the test and closes the box, so that the
            // run does not hang in it.
            ADD_FAILURE() << "no button " << answer.toStdString();
            box->reject();
        });
    }

    static QTreeWidget* tree(const Dialog& dialog)
    {
        return zkw_test::named_child<QTreeWidget>(dialog, "exportTree");
    }

    // "kind:number:text" of every item, depth first, hidden ones marked.
    static QStringList tree_lines(const Dialog& dialog)
    {
        // Leading blanks give the depth. The kinds seen in the tests are 0 export, 1 reused cloud,
        // 2 trajectory cloud, 3 trajectory, 4 acquisition, 5 camera and 6 tag list, so "
        // 4:1:Morning" is acquisition 1 directly below the export.
        QStringList lines;
        for (QTreeWidgetItemIterator it(tree(dialog)); *it; ++it) {
            int depth = 0;
            for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent())
                ++depth;
            lines << QString(depth, QLatin1Char(' '))
                    + QStringLiteral("%1:%2:%3%4")
                          .arg((*it)->data(0, Dialog::KindRole).toInt())
                          .arg((*it)->data(0, Dialog::NumberRole).toInt())
                          .arg((*it)->text(0), (*it)->isHidden() ? QStringLiteral(" (hidden)") : QString());
        }
        return lines;
    }

    // Returns the first match in tree order, or null. Kind and number need not be unique: a
    // trajectory's cloud and its moving cloud share both, and then the ordinary cloud, which comes
    // first, is found.
    static QTreeWidgetItem* find_item(const Dialog& dialog, int kind, int number)
    {
        for (QTreeWidgetItemIterator it(tree(dialog)); *it; ++it)
            if ((*it)->data(0, Dialog::KindRole).toInt() == kind
                && (*it)->data(0, Dialog::NumberRole).toInt() == number)
                return *it;
        return nullptr;
    }
};

void save_screenshot(QWidget& widget, const QString& name)
{
    const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR");
    // Without the variable the widget is left as it is. With it, the widget is also shown and
    // pending events are handled before the picture is taken.
    if (folder.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    widget.show();
    QCoreApplication::processEvents();
    widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace

// Works on the project object without a dialog: the order of the exports, the description of a
// good one, and then a table of faulty "info.json" files with the result and the warning for each.
TEST_F(export_dialog_fixture, ExportRecordDescribesAcquisitionsCloudsCamerasTagsAndReusedClouds)
{
    // Clouds 20, 21 and 22 of the export get an item in the project and cloud 23 does not, which
    // accounts for the one skipped entry further down.
    UnstructuredPointCloudItem* free = add_cloud("free", 20, nullptr);
    UnstructuredPointCloudItem* inSurvey = add_cloud("busy", 21, survey1);
    // Cloud 22 is linked both inside and outside a survey: the free one is preferred.
    add_cloud("linked twice", 22, survey2);
    UnstructuredPointCloudItem* freeCopy = add_cloud("linked twice free", 22, nullptr);
    zk::test_support::log_capture log;

    AmbrelProject project(ws);
    // Oldest first; equal times in descending name order.
    const auto touch = [&](const char* name, int seconds) {
        // The exports are ordered by the time of their folders, so the times are set explicitly
        // and do not depend on how fast the files were written.
        std::filesystem::last_write_time(QString(ws + "/exports/lumora/" + name).toStdString(),
            std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    touch("go", 120);
    touch("single", 60);
    EXPECT_EQ(project.list_exports(), (QStringList { "go", "single" }));
    // Gives both folders the same time, so that the name alone decides.
    std::filesystem::last_write_time(QString(ws + "/exports/lumora/single").toStdString(),
        std::filesystem::last_write_time(QString(ws + "/exports/lumora/go").toStdString()));
    EXPECT_EQ(project.list_exports(), (QStringList { "single", "go" }));
    // Describing an export does not load it; until load_export() has succeeded the count is -1.
    EXPECT_EQ(project.export_info("go", model).skipped, -1) << "not loaded yet";
    ASSERT_EQ(project.load_export("go", false), 0);
    const ambrel_export_info info = project.export_info("go", model);
    EXPECT_EQ(info.name, QStringLiteral("go"));
    EXPECT_TRUE(info.is_global_optimization);
    EXPECT_EQ(info.skipped, 1) << "cloud 23 is no longer in the project";
    ASSERT_EQ(info.acquisitions.size(), 2u);
    const ambrel_export_acquisition& morning = info.acquisitions[0];
    EXPECT_EQ(morning.id, 1);
    EXPECT_EQ(morning.label, QStringLiteral("Morning"));
    // Two trajectories give three entries, because the moving cloud of trajectory 11 is listed as
    // an entry of its own.
    ASSERT_EQ(morning.trajectories.size(), 3u);
    EXPECT_EQ(morning.trajectories[1].label, QStringLiteral("walk B"));
    EXPECT_EQ(morning.trajectories[1].trajectory_file, QStringLiteral("11.txt"));
    // The moving cloud takes the label of its trajectory with "_moving" added, and has no
    // trajectory file.
    EXPECT_EQ(morning.trajectories[2].label, QStringLiteral("walk B_moving"));
    EXPECT_EQ(morning.trajectories[2].cloud_file, QStringLiteral("11_moving.ply"));
    EXPECT_TRUE(morning.trajectories[2].trajectory_file.isEmpty());
    ASSERT_EQ(morning.cameras.size(), 1u);
    EXPECT_EQ(morning.cameras[0].model, Ambrel::camera_model::garmin_stream);
    EXPECT_EQ(morning.config_file, QFileInfo(ws + QStringLiteral("/acquisitions/00001/config.json")).absoluteFilePath());
    // Two annotations and one target.
    EXPECT_EQ(morning.tags.tags.size(), 3u);
    const ambrel_export_acquisition& noon = info.acquisitions[1];
    EXPECT_TRUE(noon.cameras.empty());
    EXPECT_EQ(noon.config_file, QFileInfo(ws + QStringLiteral("/acquisitions/00002/config.json")).absoluteFilePath())
        << "named although the folder holds no such file";
    ASSERT_EQ(project.load_export("single", false), 0);
    const ambrel_export_info lone = project.export_info("single", model);
    ASSERT_EQ(lone.acquisitions.size(), 1u);
    EXPECT_TRUE(lone.acquisitions[0].config_file.isEmpty()) << "acquisition 3 has no folder";
    EXPECT_TRUE(noon.tags.file.isEmpty()) << "no tags file: no tag list";
    // Four scans are named in the export, and the three that still have an item are listed in the
    // export's order.
    ASSERT_EQ(info.static_clouds.size(), 3u);
    EXPECT_EQ(info.static_clouds[0].item, free);
    EXPECT_FALSE(info.static_clouds[0].in_survey);
    EXPECT_EQ(info.static_clouds[1].item, inSurvey);
    EXPECT_TRUE(info.static_clouds[1].in_survey);
    // Two items carry the link to cloud 22. The free one wins although the one in the survey was
    // added first.
    EXPECT_EQ(info.static_clouds[2].item, freeCopy);

    // Each case in an export folder of its own: a loaded export is never read again.
    const QByteArray single = "{\"loopsId\": -1, \"trajectories\": [";
    // Among these cases 4 means that the file is damaged or does not fit the workspace, and 1 that
    // a single-trajectory export has no usable entry. A skipped count of -1 goes with a failed
    // load, but also with a loaded export that has nothing left to import.
    const struct
    {
        const char* what;
        QByteArray info;
        int load;
        int skipped;
        const char* warning; // logged while loading and describing, when given
    } cases[] = {
        { "not json", "not json", 4, -1, "Unable to parse the Ambrel Desktop export file \"%1\"." },
        { "no loopsId", "{\"trajectories\": []}", 4, -1, "The file \"%1\" is not a valid Ambrel Desktop export file." },
        { "not a loops element", "{\"loopsId\": 10}", 4, -1,
            "The exported Global Optimization does not match the current Ambrel project's data." },
        { "single without trajectories", "{\"loopsId\": -1}", 1, -1, nullptr },
        { "single naming a missing trajectory", single + walk(1, 99) + "]}", 1, -1,
            "Skipping Ambrel cloud referencing an incorrect trajectory (99)" },
        { "single with the wrong acquisition", single + walk(2, 13) + "]}", 1, -1,
            "Skipping Ambrel cloud that references an incorrect acquisition with ID 2" },
        { "single with a malformed entry", single + "{\"guidTrajectory\": 13}]}", 1, -1,
            "Skipping malformed Ambrel Cloud data in the Ambrel Desktop export." },
        { "single, a second valid entry", single + walk(3, 13) + ", " + walk(1, 10) + "]}", 0, 0,
            "Skipping extra Ambrel cloud 10 for acquisition 1 in the single-trajectory export" },
        { "single, the list count", single + walk(3, 13) + ", " + walk(1, 10) + "]}", 0, 0,
            "The Ambrel Desktop export contains 1 invalid Ambrel clouds that will be skipped. The remaining 1 "
            "Ambrel clouds will be imported." },
        { "a null loopsId is a single trajectory", "{\"loopsId\": null, \"trajectories\": [" + walk(3, 13) + "]}",
            0, 0, nullptr },
        { "single whose cloud file is missing", single + walk(1, 10) + "]}", 0, -1,
            "The data file \"10.ply\" wasn't found in the export folder." },
        { "loopsId as a string: the static scans are read", "{\"loopsId\": \"50\", \"pointClouds\": [" + scan(43, 23) + "]}",
            0, 1, "The static point cloud \"pc\" is no longer available in the Lum project and will be skipped." },
        { "letters in loopsId read as 0", "{\"loopsId\": \"abc\"}", 4, -1,
            "The exported Global Optimization does not match the current Ambrel project's data." },
        { "every cloud file missing", "{\"loopsId\": 50, \"trajectories\": [" + walk(1, 10) + ", " + walk(1, 11) + "]}",
            0, 2, "The data file \"11.ply\" wasn't found in the export folder and will be skipped." },
        { "no content at all", "{\"loopsId\": 50}", 0, -1,
            "The selected Ambrel Desktop export contains no data that can be imported." },
        { "a scan of another instance", "{\"loopsId\": 50, \"pointClouds\": [" + scan(40, 21) + "]}", 0, -1,
            "Skipping Static cloud that references an incorrect scan (21)" },
        { "an unknown instance", "{\"loopsId\": 50, \"pointClouds\": [" + scan(77, 20) + "]}", 0, -1,
            "Skipping Static cloud that references an incorrect cloud (77)" },
        { "a scan no longer in the project", "{\"loopsId\": 50, \"pointClouds\": [" + scan(43, 23) + "]}", 0, 1,
            "The static point cloud \"pc\" is no longer available in the Lum project and will be skipped." },
    };
    int n = 0;
    for (const auto& c : cases) {
        // The number makes a new folder for each case, from "bad0" on.
        const QString name = QStringLiteral("bad%1").arg(n++);
        write(QStringLiteral("exports/lumora/%1/info.json").arg(name), c.info);
        // The cloud of trajectory 13 is present in each case, while that of trajectory 10 is not.
        // A valid entry for 13 therefore loads with a skipped count of 0, and one for 10 ends as a
        // missing data file.
        write(QStringLiteral("exports/lumora/%1/13.ply").arg(name), "x");
        // A capture for each case, so that a warning from an earlier row cannot satisfy this one.
        zk::test_support::log_capture caseLog;
        EXPECT_EQ(project.load_export(name, false), c.load) << c.what;
        // Asked for even after a failed load, because the answer then has to be -1. Describing the
        // export also logs the warnings about missing files and scans.
        EXPECT_EQ(project.export_info(name, model).skipped, c.skipped) << c.what;
        const QString infoPath = ws + "/exports/lumora/" + name + "/info.json";
        if (c.warning)
            EXPECT_TRUE(caseLog.contains(log_level::warning, QString::fromUtf8(c.warning).replace("%1", infoPath).toStdString()))
                << c.what;
    }
    // The names of the listing only: nothing outside the exports folder is read.
    EXPECT_EQ(project.load_export("../go", true), 1);
    // A name that is not in the listing gives the same code as a path leading out of the folder.
    EXPECT_EQ(project.load_export("missing", true), 1);

    // A loaded export is not read again; a failed one is.
    write(QStringLiteral("exports/lumora/go/info.json"), "not json");
    // The file no longer holds valid JSON, so success can come only from the load made earlier.
    EXPECT_EQ(project.load_export("go", true), 0);
    write(QStringLiteral("exports/lumora/bad0/info.json"), single + walk(3, 13) + "]}");
    // This was the "not json" case. Its failure was not kept, so the repaired file is read now.
    EXPECT_EQ(project.load_export("bad0", true), 0);
    EXPECT_EQ(project.export_info("bad0", model).acquisitions.size(), 1u);
}

// Checks the default of each option and then changes the controls, to see that the getters read
// their present state.
TEST_F(export_dialog_fixture, OptionGettersFollowTheControls)
{
    AmbrelProject project(ws);
    // Reads the workspace's version information, which has to succeed before the dialog is built
    // on the project.
    ASSERT_EQ(project.read_versions(), 0);
    Dialog dialog(plugin->commands(), manager, &project);
    save_screenshot(dialog, QStringLiteral("export-dialog-empty"));

    // Defaults.
    EXPECT_EQ(dialog.dataLayers(),
        (QStringList { "Timestamps", "Color", "Distance", "HitCount", "AMBREL_Confidence" }));
    // The size is optional: it has a value only while the voxel group is checked. The default of
    // 0.02 is 2 cm.
    ASSERT_TRUE(dialog.voxelSize().has_value());
    EXPECT_FLOAT_EQ(*dialog.voxelSize(), 0.02f);
    EXPECT_TRUE(dialog.hideBlackPoints());
    EXPECT_TRUE(dialog.enhanceReflectance());
    EXPECT_FALSE(dialog.denoise() || dialog.removeOutliers() || dialog.removeStatisticalOutliers()
        || dialog.enhanceNormals() || dialog.keepVoxelCountLayer() || dialog.importMovingCloud());
    EXPECT_TRUE(dialog.generateBlueprint());
    EXPECT_TRUE(dialog.controlPointsName().isEmpty()) << "the group is unchecked";
    // With no camera in the tree no frame filter is reported, whatever the check boxes show.
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 0);
    EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled());
    EXPECT_FALSE(zkw_test::named_child<QGroupBox>(dialog, "groupBoxCamera")->isEnabled()) << "empty tree";

    // The layers can be chosen once an export is shown.
    dialog.show();
    // No clouds were added to the project in this test, so the export opens without questions
    // about reused ones.
    choose_export(dialog, "go");
    const auto click = [&](const char* name) { zkw_test::named_child<QCheckBox>(dialog, name)->click(); };
    // A click toggles a box, so the results below rest on the defaults checked above: what was on
    // is now off, and the other way round.
    for (const char* name : { "checkBoxColor", "checkBoxConfidence", "checkbox_hide_black_points",
             "checkbox_outliers", "checkbox_denoising", "checkbox_sor", "checkBoxComputeNormals",
             "checkBoxEnhancedReflectance", "checkBoxAutogenerateBlueprint", "checkBoxVoxCount" })
        click(name);
    EXPECT_EQ(dialog.dataLayers(), (QStringList { "Timestamps", "Distance", "HitCount" }));
    EXPECT_FALSE(dialog.hideBlackPoints() || dialog.enhanceReflectance() || dialog.generateBlueprint());
    EXPECT_TRUE(dialog.denoise() && dialog.removeOutliers() && dialog.removeStatisticalOutliers()
        && dialog.enhanceNormals() && dialog.keepVoxelCountLayer());

    // The voxel warning below 1 cm.
    auto* spin = zkw_test::named_child<QDoubleSpinBox>(dialog, "voxel_size_spinbox");
    auto* warning = zkw_test::named_child<QLabel>(dialog, "voxel_size_warning_label");
    EXPECT_FALSE(warning->isVisible());
    // 1 cm itself gives no warning; only smaller sizes do. The order makes the label appear,
    // vanish and appear again, so that both directions are tested.
    for (const auto& [typed, shown] :
        { std::pair { "0.009", true }, { "0.010", false }, { "0.005", true } }) {
        spin->selectAll();
        QTest::keyClicks(spin, QString::fromLatin1(typed));
        // Leaving the box with Tab commits the typed value.
        QTest::keyClick(spin, Qt::Key_Tab);
        EXPECT_EQ(warning->isVisible(), shown) << typed;
    }
    EXPECT_FLOAT_EQ(*dialog.voxelSize(), 0.005f);
    save_screenshot(dialog, QStringLiteral("export-dialog-voxel-warning"));
    // Unchecking the group drops the size and the voxel-count layer.
    auto* voxelGroup = zkw_test::named_child<QGroupBox>(dialog, "voxelize_groupbox");
    voxelGroup->setChecked(false);
    // setChecked() does not emit clicked(), so the signal is sent by hand to reach code that
    // listens for a user's click.
    Q_EMIT voxelGroup->clicked(false);
    EXPECT_FALSE(dialog.voxelSize().has_value());
    // Its check box was switched on above; the getter gives false because the group is off.
    EXPECT_FALSE(dialog.keepVoxelCountLayer());
    EXPECT_FALSE(warning->isVisible());

    // Control points: the name only while the group is checked.
    auto* cpGroup = zkw_test::named_child<QGroupBox>(dialog, "control_points_groupbox");
    // One entry for the one set in the workspace, "cp1".
    EXPECT_EQ(zkw_test::named_child<QComboBox>(dialog, "control_points_ucs_combobox")->count(), 1);
    cpGroup->setChecked(true);
    EXPECT_EQ(dialog.controlPointsName(), QStringLiteral("cp1"));
    cpGroup->setChecked(false);
    EXPECT_TRUE(dialog.controlPointsName().isEmpty());
}

// Checks the tree that an export produces, the records behind it and the pages shown for a
// selected item, and then replaces the export with another.
TEST_F(export_dialog_fixture, ExportTreeMovingCloudAndCameraRecords)
{
    // Cloud 20 alone has an item. The other three scans are missing from the project and leave no
    // line in the tree.
    add_cloud("free", 20, nullptr);
    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    Dialog dialog(plugin->commands(), manager, &project);
    dialog.show();
    choose_export(dialog, "go");
    EXPECT_EQ(dialog.exportName(), QStringLiteral("go"));
    // An acquisition lists its clouds, each with its trajectory one level deeper, then its camera
    // and its tag list. The reused cloud stands beside the acquisitions, directly below the
    // export. The moving cloud is in the tree but hidden, because its check box is not shown.
    EXPECT_EQ(tree_lines(dialog),
        (QStringList { "0:0:go", " 4:1:Morning", "  2:10:walk A", "   3:10:walk A", "  2:11:walk B",
            "   3:11:walk B", "  2:11:walk B_moving (hidden)", "  5:1:Morning", "  6:1:Morning", " 4:2:Noon",
            "  2:12:walk C", "   3:12:walk C", " 1:20:free" }));
    // The last acquisition has no moving cloud: the box stays hidden although the first had one.
    auto* moving = zkw_test::named_child<QCheckBox>(dialog, "checkBoxMoving");
    EXPECT_FALSE(moving->isVisible());
    EXPECT_FALSE(dialog.importMovingCloud());
    EXPECT_TRUE(dialog.hasTrajectory());

    // The records are keyed by the number of the acquisition, and one acquisition can hold
    // several.
    const Ambrel::CameraImportSettingsMap cameras = dialog.cameraSettings();
    ASSERT_EQ(cameras.size(), 1);
    EXPECT_EQ(cameras.firstKey(), 1);
    const Ambrel::CameraImportSettings& camera = cameras.first();
    EXPECT_EQ(camera.model, Ambrel::camera_model::garmin_stream);
    EXPECT_TRUE(camera.dataPath.endsWith(QStringLiteral("acquisitions/00001/camera.scamraw")));
    // The configuration file of the acquisition serves as the calibration of the camera found in
    // it.
    EXPECT_TRUE(camera.calibrationFile.endsWith(QStringLiteral("acquisitions/00001/config.json")));
    EXPECT_DOUBLE_EQ(camera.imageStep, 1.0);
    EXPECT_DOUBLE_EQ(camera.timeOffset, 0.0);
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 7);
    zkw_test::named_child<QCheckBox>(dialog, "warping_checkbox")->click();
    // The value falls from 7 to 3, so the warping box controls the bit worth 4 and the other two
    // bits stay set.
    EXPECT_EQ(int(dialog.cameraFrameFilters()), 3);
    ASSERT_TRUE(dialog.hasTags());
    EXPECT_EQ(dialog.tagLists().keys(), QList<int> { 1 });
    EXPECT_TRUE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled());

    // Pages follow the selection.
    auto* layers = zkw_test::named_child<QStackedWidget>(dialog, "layersStack");
    auto* cameraStack = zkw_test::named_child<QStackedWidget>(dialog, "cameraStack");
    auto* tags = zkw_test::named_child<QStackedWidget>(dialog, "tagsStack");
    // Each row selects one item and names the page expected in each of the three stacks.
    // Acquisition 1 shows its tag list directly, but not its camera: the camera page appears only
    // for the camera item itself.
    const struct
    {
        int kind, number;
        const char *layers, *camera, *tags;
    } pages[] = {
        { 0, 0, "layersInstructionsPage", "cameraInstructionsPage", "tagsInstructionsPage" },
        { 2, 10, "layersDataPage", "cameraInstructionsPage", "tagsInstructionsPage" },
        { 4, 1, "layersDataPage", "cameraNonePage", "tagsSettingsPage" },
        { 4, 2, "layersDataPage", "cameraNonePage", "tagsNonePage" },
        { 5, 1, "layersInstructionsPage", "cameraSettingsPage", "tagsInstructionsPage" },
        { 6, 1, "layersInstructionsPage", "cameraInstructionsPage", "tagsSettingsPage" },
    };
    for (const auto& p : pages) {
        tree(dialog)->setCurrentItem(find_item(dialog, p.kind, p.number));
        EXPECT_EQ(layers->currentWidget()->objectName(), QLatin1String(p.layers)) << p.kind;
        EXPECT_EQ(cameraStack->currentWidget()->objectName(), QLatin1String(p.camera)) << p.kind;
        EXPECT_EQ(tags->currentWidget()->objectName(), QLatin1String(p.tags)) << p.kind;
    }
    // The counts belong to the tag list of acquisition 1, selected by the last row of the table.
    EXPECT_EQ(zkw_test::named_child<QLabel>(dialog, "tagsInfoLabel")->text(),
        QStringLiteral("Loaded 2 annotations and 1 targets."));
    tree(dialog)->setCurrentItem(find_item(dialog, 5, 1));
    save_screenshot(dialog, QStringLiteral("export-dialog-camera"));

    // A second export replaces everything; its only cloud is a moving one.
    choose_export(dialog, "single");
    // Nothing is left of the first export. The moving cloud is visible this time, since its box is
    // now shown and checked.
    EXPECT_EQ(tree_lines(dialog), (QStringList { "0:0:single", " 4:3:Evening", "  2:13:walk D" }));
    EXPECT_TRUE(moving->isVisible());
    EXPECT_TRUE(dialog.importMovingCloud());
    EXPECT_FALSE(dialog.hasCamera());
    EXPECT_FALSE(dialog.hasTags());
    // The folder holds no "13.txt", so the cloud comes without a trajectory.
    EXPECT_FALSE(dialog.hasTrajectory());
    // Unchecking the box hides the item but does not delete it, which is why the second click can
    // bring it back.
    moving->click();
    EXPECT_TRUE(find_item(dialog, 2, 13)->isHidden());
    EXPECT_FALSE(dialog.importMovingCloud());
    EXPECT_TRUE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled())
        << "a hidden moving cloud still counts";
    moving->click();
    EXPECT_FALSE(find_item(dialog, 2, 13)->isHidden());
    save_screenshot(dialog, QStringLiteral("export-dialog-single"));
}

// The user is asked about clouds that are already in a survey when the export is opened, but the
// answers take effect on import. The same answers are given twice, first cancelling the dialog and
// then importing.
TEST_F(export_dialog_fixture, ReusedCloudsAreAskedForAndChangedOnlyOnImport)
{
    // A free cloud can be reused as it is, so it raises no question. The other three are in
    // surveys and are asked about in the order 21, 22, 23.
    add_cloud("free", 20, nullptr);
    UnstructuredPointCloudItem* moved = add_cloud("moved", 21, survey1);
    UnstructuredPointCloudItem* scan = add_cloud("scan", 22, survey2);
    UnstructuredPointCloudItem* skipped = add_cloud("skipped", 23, survey1);
    // An earlier copy already holds the plain copy name.
    QFile::copy(dir.filePath("site/PointClouds/scan.rup"), dir.filePath("site/PointClouds/Copy of scan.rup"));
    // The count against which cancelling (no change) and importing (one more) are measured.
    const int itemsBefore = model->root()->findChildren<UnstructuredPointCloudItem*>().size();

    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    // Opens a new dialog on the same project object, answers Move for 21, Duplicate for 22 and
    // Skip for 23, and then leaves by the chosen button.
    const auto run = [&](bool import) {
        Dialog dialog(plugin->commands(), manager, &project);
        dialog.show();
        QList<QStringList> buttons;
        answer_reuse_questions({ "Move", "Duplicate", "Skip" }, &buttons);
        choose_export(dialog, "go");
        EXPECT_EQ(buttons.size(), 3);
        if (buttons.size() == 3) {
            // The order of the buttons in a box can differ between platforms, so the texts are
            // sorted before they are compared.
            for (QStringList& b : buttons)
                b.sort();
            // The number in the "all" buttons counts the clouds still to be decided, this one
            // included: 3, then 2. The last question has no such buttons, because there would be
            // nothing more for them to cover.
            EXPECT_EQ(buttons[0],
                (QStringList {
                    "Duplicate", "Duplicate all (3)", "Move", "Move all (3)", "Skip", "Skip all (3)" }));
            EXPECT_TRUE(buttons[1].contains(QStringLiteral("Move all (2)")));
            EXPECT_EQ(buttons[2], (QStringList { "Duplicate", "Move", "Skip" }));
        }
        // Moved and duplicated clouds are both listed in the tree under their workspace number.
        EXPECT_NE(find_item(dialog, 1, 21), nullptr);
        EXPECT_NE(find_item(dialog, 1, 22), nullptr);
        EXPECT_EQ(find_item(dialog, 1, 23), nullptr) << "skipped";
        // Nothing has changed in the project while the dialog is open.
        EXPECT_EQ(moved->parentItem(), survey1);
        EXPECT_EQ(model->root()->findChildren<UnstructuredPointCloudItem*>().size(), itemsBefore);
        QTest::mouseClick(
            zkw_test::named_child<QPushButton>(dialog, import ? "buttonImport" : "buttonCancel"),
            Qt::LeftButton);
        EXPECT_EQ(dialog.result(), import ? QDialog::Accepted : QDialog::Rejected);
    };

    // Cancelling has to be tried first, as importing changes the surveys and the item count that
    // these checks rely on.
    run(false);
    EXPECT_EQ(moved->parentItem(), survey1);
    EXPECT_TRUE(moved->isLocked());
    EXPECT_EQ(model->root()->findChildren<UnstructuredPointCloudItem*>().size(), itemsBefore);
    // No copy was written to disk either.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("site/PointClouds/Copy of scan_v0.rup")));

    run(true);
    EXPECT_EQ(moved->parentItem(), model->root()) << "moved to the top level";
    // The lock that went with its place in the survey is released by the move.
    EXPECT_FALSE(moved->isLocked());
    EXPECT_EQ(scan->parentItem(), survey2) << "a duplicate leaves the source in place";
    EXPECT_EQ(skipped->parentItem(), survey1);
    // The plain name "Copy of scan" is taken by the file made at the start, so the copy gets the
    // suffix "_v0".
    const QString copyPath = dir.filePath("site/PointClouds/Copy of scan_v0.rup");
    ModelItem* copy = model->findModelByFilename(copyPath);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parentItem(), model->root());
    // The copy keeps the link and so still counts as cloud 22 of the workspace.
    EXPECT_EQ(copy->getHyperlink(), scan->getHyperlink());
    // Only the duplicate adds an item; moving and skipping do not.
    EXPECT_EQ(model->root()->findChildren<UnstructuredPointCloudItem*>().size(), itemsBefore + 1);
}

// Adds a camera to an acquisition that has none, completes it step by step, and removes it. The
// import button and the hint follow each step.
TEST_F(export_dialog_fixture, CamerasAreAddedSelectedEditedAndRemoved)
{
    // Set before the dialog is built, so that its settings widget works in feet from the start.
    zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    Dialog dialog(plugin->commands(), manager, &project);
    dialog.show();
    // Arms nothing, as the project holds no clouds that could raise a question.
    answer_reuse_questions({}, nullptr);
    choose_export(dialog, "go");
    auto* import = zkw_test::named_child<QPushButton>(dialog, "buttonImport");
    auto* menu = zkw_test::named_child<QMenu>(dialog, "cameraModelMenu");
    auto* settings = zkw_test::named_child<AmbrelImportCameraSettings>(dialog, "cameraSettingsWidget");

    // The menu adds the camera to the selected acquisition, so acquisition 2 is selected first.
    tree(dialog)->setCurrentItem(find_item(dialog, 4, 2));
    menu->actions().at(0)->trigger(); // "Camera Type 1", the panoramic camera
    QTreeWidgetItem* added = tree(dialog)->currentItem();
    // The new camera item becomes the current one, with the number of its acquisition.
    ASSERT_EQ(added->data(0, Dialog::KindRole).toInt(), 5);
    EXPECT_EQ(added->data(0, Dialog::NumberRole).toInt(), 2);
    EXPECT_EQ(added->parent(), find_item(dialog, 4, 2));
    EXPECT_EQ(dialog.cameraSettings().count(2), 1);
    // One incomplete camera blocks the whole import. The hint names the missing data first and
    // mentions the calibration once the data are chosen.
    EXPECT_FALSE(import->isEnabled()) << "no data path, no calibration";
    auto* hint = zkw_test::named_child<QLabel>(dialog, "importHintLabel");
    EXPECT_EQ(hint->text(), QStringLiteral("The camera of \"Noon\" has no camera data: choose them or remove the camera."));

    // Each choice in the widget is copied into the record; the image step is taken in feet.
    const QString images = ws + QStringLiteral("/acquisitions/00002/images");
    // The dialog asks for an existing folder, so it has to be there before the path is typed.
    QDir().mkpath(images);
    // The "..." browsers open in the camera's acquisition folder.
    QString opened;
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) {
        opened = d->directory().absolutePath();
        zkw_test::type_into_file_dialog(d, images);
    });
    QTest::mouseClick(
        zkw_test::named_child<QAbstractButton>(*settings, "button_load_camera_data_path"), Qt::LeftButton);
    EXPECT_EQ(opened, QFileInfo(ws + QStringLiteral("/acquisitions/00002")).canonicalFilePath());
    EXPECT_FALSE(import->isEnabled());
    EXPECT_EQ(hint->text(), QStringLiteral("The camera of \"Noon\" has no calibration file: choose one or remove the camera."));
    // The file is taken from the folder of acquisition 1; the choice is not limited to the
    // camera's own acquisition.
    const QString calibration = ws + QStringLiteral("/acquisitions/00001/config.json");
    zkw_test::when_modal_shows<QFileDialog>(
        [&](QFileDialog* d) { zkw_test::type_into_file_dialog(d, calibration); });
    QTest::mouseClick(
        zkw_test::named_child<QAbstractButton>(*settings, "buttonLoadCalibration"), Qt::LeftButton);
    auto* step = zkw_test::named_child<QDoubleSpinBox>(*settings, "spinBoxImageSubsampling");
    // 6.5617 ft times 0.3048 is 2.000006 m, within the tolerance of 1e-4. Rounded to 6.56 ft it
    // would be 1.9995 m and fail, so the box has to keep more than two decimals.
    step->setValue(6.5617); // 2 m in feet
    // Reads the record afresh at each call, so it shows the latest edits. If there is none, the
    // default record comes back and the comparisons fail on its empty paths.
    const auto record = [&] {
        for (const Ambrel::CameraImportSettings& r : dialog.cameraSettings().values(2))
            if (r.model == Ambrel::camera_model::occam)
                return r;
        return Ambrel::CameraImportSettings {};
    };
    EXPECT_EQ(record().dataPath, images);
    EXPECT_EQ(record().calibrationFile, calibration);
    EXPECT_NEAR(record().imageStep, 2.0, 1e-4);
    EXPECT_DOUBLE_EQ(record().timeOffset, 0.0) << "a camera added here starts without an offset";
    EXPECT_TRUE(import->isEnabled());
    EXPECT_TRUE(hint->text().isEmpty());
    save_screenshot(dialog, QStringLiteral("export-dialog-new-camera"));

    // The same model again selects the existing camera.
    tree(dialog)->setCurrentItem(find_item(dialog, 4, 2));
    menu->actions().at(0)->trigger();
    // An acquisition holds at most one camera of a model, so the menu entry leads back to the one
    // already there.
    EXPECT_EQ(tree(dialog)->currentItem(), added);
    EXPECT_EQ(dialog.cameraSettings().count(2), 1);
    // Stored records are shown again when their item is selected.
    tree(dialog)->setCurrentItem(find_item(dialog, 0, 0));
    tree(dialog)->setCurrentItem(added);
    // Going to the export item and back makes the widget load its values from the record again.
    EXPECT_EQ(settings->cameraDataPath(), images);
    EXPECT_NEAR(settings->imageStep(), 2.0, 1e-4);

    // Acts on the selected camera. Its acquisition becomes the current item, and the import is no
    // longer blocked when the camera is gone.
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "removeCameraButton"), Qt::LeftButton);
    EXPECT_EQ(dialog.cameraSettings().count(2), 0);
    EXPECT_EQ(dialog.cameraSettings().count(1), 1) << "only that record";
    EXPECT_EQ(tree(dialog)->currentItem(), find_item(dialog, 4, 2));
    EXPECT_TRUE(import->isEnabled());
}

// Adds a tag list to an acquisition without one, configures the list of the other acquisition, and
// removes that one again.
TEST_F(export_dialog_fixture, TagListsAreAddedConfiguredAndRemoved)
{
    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    // One annotation and two targets. The name differs from "location.tags", and the file is to be
    // chosen by hand.
    write(QStringLiteral("acquisitions/00002/more.tags"), ambrel_test::tags_file_of(1, 2));
    Dialog dialog(plugin->commands(), manager, &project);
    dialog.show();
    answer_reuse_questions({}, nullptr);
    choose_export(dialog, "go");
    auto* info = zkw_test::named_child<QLabel>(dialog, "tagsInfoLabel");

    // A new list for the second acquisition: the file, then the choice per tag.
    tree(dialog)->setCurrentItem(find_item(dialog, 4, 2));
    QString startFolder;
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* d) {
        startFolder = d->directory().absolutePath();
        // Armed inside the file handler, because the tag dialog opens only after a file has been
        // accepted there.
        zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* tags) {
            // The button name holds the row and then the mode, so this sets the second tag to mode
            // 2.
            QTest::mouseClick(tags->findChild<QAbstractButton*>("mode_1_2"), Qt::LeftButton);
            QTest::mouseClick(tags->findChild<QPushButton*>("buttonImport"), Qt::LeftButton);
        });
        zkw_test::type_into_file_dialog(d, ws + QStringLiteral("/acquisitions/00002/more.tags"));
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "addTagsButton"), Qt::LeftButton);
    // Unlike the camera browser, which starts in the folder of its own acquisition, this one
    // starts in the folder that holds all acquisitions.
    EXPECT_EQ(startFolder, QFileInfo(ws + QStringLiteral("/acquisitions")).canonicalFilePath());
    ASSERT_NE(find_item(dialog, 6, 2), nullptr);
    EXPECT_EQ(tree(dialog)->currentItem(), find_item(dialog, 6, 2));
    // The file has two targets, but one of them was set to mode 2, which is left out of the
    // counts. The list itself still holds three tags.
    EXPECT_EQ(info->text(), QStringLiteral("Loaded 1 annotations and 1 targets."));
    ASSERT_EQ(dialog.tagLists().value(2).tags.size(), 3u);
    EXPECT_EQ(dialog.tagLists().value(2).tags[1].kind, 2);

    // Configure the first acquisition's list: a cancelled dialog changes nothing, an accepted one sets
    // every mode and the offset.
    tree(dialog)->setCurrentItem(find_item(dialog, 4, 1));
    zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* tags) {
        // A mode is changed before rejecting, so that there is something to discard; the counts
        // below stay at 2 and 1.
        QTest::mouseClick(tags->findChild<QAbstractButton*>("mode_0_2"), Qt::LeftButton);
        tags->reject();
    });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "configureTagsButton"), Qt::LeftButton);
    EXPECT_EQ(info->text(), QStringLiteral("Loaded 2 annotations and 1 targets."));
    zkw_test::when_modal_shows<AmbrelImportTagsDialog>([](AmbrelImportTagsDialog* tags) {
        // All three tags of the list get mode 2, so both counts drop to 0.
        for (int row = 0; row < 3; ++row)
            QTest::mouseClick(
                tags->findChild<QAbstractButton*>(QStringLiteral("mode_%1_2").arg(row)), Qt::LeftButton);
        auto* offset = tags->findChild<QLineEdit*>("verticalOffsetLine");
        offset->selectAll();
        QTest::keyClicks(offset, QStringLiteral("1"));
        QTest::keyClick(offset, Qt::Key_Return);
        tags->accept();
    });
    {
        // Feet apply only while this dialog is open. The offset of 1 typed there is 1 ft and is
        // stored as 0.3048 m.
        zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
        QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "configureTagsButton"), Qt::LeftButton);
    }
    EXPECT_EQ(info->text(), QStringLiteral("Loaded 0 annotations and 0 targets."));
    for (const Ambrel::TagImportInfo& tag : dialog.tagLists().value(1).tags)
        EXPECT_EQ(tag.kind, 2);
    EXPECT_NEAR(dialog.tagLists().value(1).vertical_offset, 0.3048, 1e-9);
    save_screenshot(dialog, QStringLiteral("export-dialog-tags"));

    // Removing from the tag-list item selects its acquisition.
    tree(dialog)->setCurrentItem(find_item(dialog, 6, 1));
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "removeTagsButton"), Qt::LeftButton);
    EXPECT_EQ(find_item(dialog, 6, 1), nullptr);
    EXPECT_EQ(tree(dialog)->currentItem(), find_item(dialog, 4, 1));
    // The list of acquisition 2 is not touched by the removal.
    EXPECT_EQ(dialog.tagLists().keys(), QList<int> { 2 });
    EXPECT_EQ(zkw_test::named_child<QStackedWidget>(dialog, "tagsStack")->currentWidget()->objectName(),
        QStringLiteral("tagsNonePage"));
}

// Tries three kinds of bad export, and a cancelled choice, on a dialog that already shows a good
// one. Tree and export name have to stay as they were.
TEST_F(export_dialog_fixture, FailedLoadsSayWhyAndKeepThePreviousExport)
{
    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    Dialog dialog(plugin->commands(), manager, &project);
    dialog.show();
    answer_reuse_questions({}, nullptr);
    choose_export(dialog, "go");
    // The tree of the good export, to compare with after each attempt.
    const QStringList loaded = tree_lines(dialog);
    ASSERT_FALSE(loaded.isEmpty());
    zk::test_support::log_capture log;

    // In order: a file without "loopsId", a global optimisation naming an unknown trajectory, and
    // a single trajectory whose cloud file is not in the folder. Each ends in a message of its
    // own.
    const struct
    {
        const char* info;
        const char* text;
    } cases[] = {
        { "{\"trajectories\": []}", "An error occurred while loading the exported data." },
        { "{\"loopsId\": 50, \"trajectories\": [{\"guidAcquisition\": 1, \"guidTrajectory\": 99}]}",
            "The Global Optimization couldn't be imported." },
        { "{\"loopsId\": -1, \"trajectories\": [{\"guidAcquisition\": 1, \"guidTrajectory\": 10}]}",
            "The Ambrel data couldn't be imported." },
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of its own each time: a loaded export is not read again.
        const QString name = QStringLiteral("failed%1").arg(n++);
        write(QStringLiteral("exports/lumora/%1/info.json").arg(name), c.info);
        QString text;
        zkw_test::when_modal_shows<QInputDialog>([&](QInputDialog* input) {
            // The message appears after the list of exports has been accepted, so its handler is
            // armed just before that.
            zkw_test::answer_message_box(QMessageBox::Ok, &text);
            input->setTextValue(name);
            input->accept();
        });
        QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "buttonImportProject"), Qt::LeftButton);
        // Only the beginning is compared; the message may go on after it.
        EXPECT_TRUE(text.startsWith(QLatin1String(c.text))) << text.toStdString();
        EXPECT_EQ(tree_lines(dialog), loaded) << c.info;
        EXPECT_EQ(dialog.exportName(), QStringLiteral("go"));
    }
    // Cancelling the choice of export changes nothing either.
    zkw_test::when_modal_shows<QInputDialog>([](QInputDialog* input) { input->reject(); });
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "buttonImportProject"), Qt::LeftButton);
    EXPECT_EQ(tree_lines(dialog), loaded);
}

// The workspace is good when the project object is created and is spoiled afterwards, so the
// failure shows up when the button is pressed.
TEST_F(export_dialog_fixture, WorkspacesThatCannotBeOpenedAreReported)
{
    const struct
    {
        const char* what;
        // Damages the workspace in the way that the row describes.
        std::function<void()> prepare;
        const char* text;
    } cases[] = {
        { "no exports", [&] { QDir(ws + "/exports").removeRecursively(); },
            "The Ambrel project doesn't contain any exported items." },
        { "too new", [&] { write_workspace(QStringLiteral("2.7.0.0")); },
            "The Ambrel project file was created with an unsupported version of Ambrel Desktop." },
        { "damaged", [&] { write(QStringLiteral("ws_info.json"), "{\"WorkspaceManager\": "); },
            "The Ambrel project file couldn't be loaded." },
    };
    for (const auto& c : cases) {
        // Undoes the damage of the row before; the missing exports folder is written again as
        // well.
        write_workspace(QStringLiteral("2.5.0.0"));
        AmbrelProject project(ws);
        ASSERT_EQ(project.read_versions(), 0);
        // Runs after read_versions() has succeeded. Earlier damage would stop the test at that
        // assertion, before the dialog is reached.
        c.prepare();
        Dialog dialog(plugin->commands(), manager, &project);
        QString text;
        // The message takes the place of the list of exports, so no handler for the list is armed.
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "buttonImportProject"), Qt::LeftButton);
        EXPECT_TRUE(text.startsWith(QLatin1String(c.text))) << c.what << ": " << text.toStdString();
        EXPECT_EQ(tree(dialog)->topLevelItemCount(), 0) << c.what;
        EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled());
    }
}

// A copy that fails is reported during the import, but it does not stop the rest of it.
TEST_F(export_dialog_fixture, AFailedDuplicateIsReportedAndTheCloudStaysInItsSurvey)
{
    UnstructuredPointCloudItem* lost = add_cloud("lost", 21, survey1);
    // The item stays in the project while its file is gone, so the question still comes up and the
    // copying fails later.
    ASSERT_TRUE(QFile::remove(dir.filePath("site/PointClouds/lost.rup")));
    AmbrelProject project(ws);
    ASSERT_EQ(project.read_versions(), 0);
    Dialog dialog(plugin->commands(), manager, &project);
    dialog.show();
    QList<QStringList> buttons;
    answer_reuse_questions({ "Duplicate" }, &buttons);
    choose_export(dialog, "go");
    // Cloud 21 is the only scan of the export with an item in the project, so there is one
    // question.
    ASSERT_EQ(buttons.size(), 1);
    QString text;
    // Armed only now, since the answer above merely records the choice and the copy is attempted
    // on import.
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    QTest::mouseClick(zkw_test::named_child<QPushButton>(dialog, "buttonImport"), Qt::LeftButton);
    EXPECT_EQ(text,
        QStringLiteral(
            "The cloud \"lost\" couldn't be duplicated; it is skipped and stays in its Ambrel Survey."));
    // The dialog still closes as accepted, with this one cloud left out.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(lost->parentItem(), survey1);
    // No partial copy is left behind in the folder.
    EXPECT_TRUE(QDir(dir.filePath("site/PointClouds")).entryList({ "Copy of*" }).isEmpty());
}
