// The nine export commands of a backpack survey: their records, a survey export run through its dialog
// and result box, the refusal of a survey without cameras, and what a stopped panorama export removes.

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "ambrel_camera_preset.h"
#include "ambrel_export_commands.h"
#include "ambrel_export_survey_dialog.h"
#include "ambrel_test_support.h"

#include <dialog_driver.h>

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/FolderName.h>
#include <W5Core/PluginInterfaces/IPresetFactory.h>
#include <W5Core/PointCloud.h>

#include <cstring>

#include <zk_graphics/camera_manager.hpp>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QIcon>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace export_commands_cases {

constexpr double T0 = 1.6e9;

struct export_commands_fixture : ::testing::Test
{
    QTemporaryDir dir;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
    AmbrelSurveyItem* survey = nullptr;
    AmbrelTrajectoryItem* trajectory = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        model = ambrel_test::open_project(dir.filePath("site/site.lum"), plugin);
        ASSERT_NE(model, nullptr);
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
        auto* points = new UnstructuredPointCloud();
        points->resize(1);
        points->computeBoundingBox();
        points->setName("cloud");
        QDir().mkpath(dir.filePath("site/PointClouds"));
        points->setFilePath(dir.filePath("site/PointClouds/cloud.rup"));
        ASSERT_TRUE(points->save(true));
        auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(points, survey));
        QDir().mkpath(dir.filePath("input"));
        QByteArray text;
        for (int k = 0; k <= 4; ++k)
            text += QByteArray::number(T0 + k, 'f', 3) + " 0 0 0 " + QByteArray::number(k) + " 0 0\n";
        ASSERT_TRUE(ambrel_test::write_file(dir.filePath("input/track.txt"), text));
        trajectory = qobject_cast<AmbrelTrajectoryItem*>(
            plugin->commands()->importTrajectory(dir.filePath("input/track.txt"), "track", survey, cloud, 1.0, 1));
        ASSERT_NE(trajectory, nullptr);
        model->setItemSelection(QList<TreeItem*> { survey });
    }
    void TearDown() override { ambrel_test::close_project(model, plugin); }

    void add_single_shot(double time)
    {
        const QString image = dir.filePath(QStringLiteral("input/shot%1.jpg").arg(time));
        ASSERT_TRUE(ambrel_test::test_image(64, 32, 2).save(image));
        auto* camera = new SphereCamera();
        camera->getImage().setFilename(image);
        auto* item = new BlueprintCameraItem(camera);
        item->setTimestamp(T0 + time);
        ASSERT_NE(model->addItem(item, trajectory), nullptr);
    }

    // The commands as the plug-in registers them, on the host's workspace manager.
    void make_commands()
    {
        commands = zk::ambrel::create_export_commands();
        for (zk::Command* c : commands)
            c->setWorkspaceManager(Lum3Controller::instance()->workspaceManager());
    }

    zk::Command* command(int index) const
    {
        for (zk::Command* c : commands)
            if (c->identifier() == QString::fromLatin1(zk::ambrel::export_action_info(index).identifier))
                return c;
        return nullptr;
    }

    QList<zk::Command*> commands;
};

// The records and classes of the nine commands, in registration order; the plug-in registers them.
TEST_F(export_commands_fixture, NineCommandsInRegistrationOrder)
{
    const char* expected[][3] = {
        { "lum.ui.actions.ambrel.export.atiscloud", "ATIS cloud...", "ambrel_export_for_atiscloud_command" },
        { "lum.ui.actions.ambrel.export.collage", "Topcon Collage Web...", "ambrel_export_for_collage_command" },
        { "lum.ui.actions.ambrel.export.orbit", "Orbit 3DM...", "ambrel_export_for_orbit_command" },
        { "lum.ui.actions.ambrel.export.benaco", "Benaco...", "ambrel_export_for_benaco_command" },
        { "lum.ui.actions.ambrel.export.cintoo", "Cintoo Cloud...", "ambrel_export_for_cintoo_command" },
        { "lum.ui.actions.ambrel.export.geoplus", "Geo-Plus...", "ambrel_export_for_geoplus_command" },
        { "lum.ui.actions.ambrel.export.faro", "FARO WebShare...", "ambrel_export_for_faro_command" },
        { "lum.ui.actions.ambrel.export.recap", "Autodesk ReCap...", "ambrel_export_for_recap_command" },
        { "lum.ui.actions.ambrel.export.virtual_scans", "Export 3D Panorama...", "ambrel_export_virtual_scans_command" },
    };
    const QList<zk::Command*> made = zk::ambrel::create_export_commands();
    ASSERT_EQ(made.size(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(made[i]->identifier(), expected[i][0]);
        EXPECT_EQ(made[i]->text(), expected[i][1]);
        EXPECT_STREQ(made[i]->metaObject()->className(), expected[i][2]);
        EXPECT_FALSE(QIcon(made[i]->iconPath()).pixmap(32, 32).isNull()) << expected[i][0];
        delete made[i];
    }
    zk::WorkspaceManager* manager = Lum3Controller::instance()->workspaceManager();
    plugin->initCommands(manager);
    for (const auto& e : expected)
        EXPECT_NE(manager->findCommand(QString::fromLatin1(e[0])), nullptr) << e[0];

    // The camera preset of the five-camera head, with the application's preset factory.
    IPresetFactory* presets = nullptr;
    for (QObject* object : zk_application::instance()->extension_system()->allObjects())
        presets = presets ? presets : qobject_cast<IPresetFactory*>(object);
    ASSERT_NE(presets, nullptr);
    EXPECT_EQ(presets->presetDisplayName("Ambrel"), "Quorvex Ambrel");
    std::unique_ptr<zk::vision::panorama_config> preset(presets->createPreset("Ambrel"));
    ASSERT_NE(dynamic_cast<AmbrelPreset*>(preset.get()), nullptr);
    EXPECT_EQ(preset->camera_count, 5);
}

// A survey without cameras is refused with the warning before any dialog.
TEST_F(export_commands_fixture, SurveyWithoutCamerasIsRefused)
{
    make_commands();
    for (int index : { 0, 2, 4 }) {
        QString text;
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        command(index)->run();
        EXPECT_EQ(text, "The selected Ambrel Survey doesn't contain any cameras. No data will be exported..");
    }
    qDeleteAll(commands);
}

// Orbit 3DM from its command: the dialog typed into, the result box with the counts, the files.
TEST_F(export_commands_fixture, OrbitExportFromTheCommand)
{
    add_single_shot(1.0);
    add_single_shot(2.0);
    make_commands();
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString location = zk_application::instance()->getFolderPath(W5::Exports);
    zkw_test::when_modal_shows<zk::gui::ambrel_export_survey_dialog>([&](zk::gui::ambrel_export_survey_dialog* dialog) {
        auto* edit = zkw_test::named_child<QLineEdit>(*dialog, "lineEdit_dest_name");
        edit->selectAll();
        QTest::keyClicks(edit, name);
        QTest::mouseClick(zkw_test::named_child<QPushButton>(*dialog, "button_ok"), Qt::LeftButton);
    });
    QString result;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            result = box->text();
            box->button(QMessageBox::Close)->click();
        }
    });
    watch.start(20);
    command(2)->run();
    const QString destination = location + "/" + name;
    EXPECT_TRUE(result.startsWith("1 point clouds and 2 cameras have been exported to")) << result.toStdString();
    EXPECT_FALSE(result.contains("could not be exported")) << result.toStdString();
    // The cloud as LAS 1.4 holding its one point (the point count sits at byte 247 of the header).
    const QByteArray las = ambrel_test::read_file(destination + "/cloud.las");
    ASSERT_GE(las.size(), 255);
    EXPECT_TRUE(las.startsWith("LASF"));
    EXPECT_EQ(las[24], 1);
    EXPECT_EQ(las[25], 4);
    quint64 count = 0;
    std::memcpy(&count, las.constData() + 247, sizeof count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(QDir(destination + "/panorama").entryList(QDir::Files).size(), 2);
    const QByteArray list = ambrel_test::read_file(destination + "/panorama.csv");
    EXPECT_TRUE(list.startsWith("Filename,Timestamp,X,Y,Z,Pan,Tilt,Roll\n")) << list.toStdString();
    EXPECT_EQ(list.count('\n'), 3);
    QDir(destination).removeRecursively();
    qDeleteAll(commands);
}

// A panorama export the user stops from the process list, run as the commands run it: the
// destination it created goes, a folder the user had stays with everything in it; the view gets its
// options back either way and no box is shown.
TEST_F(export_commands_fixture, StoppedPanoramaExportRemovesOnlyWhatItMade)
{
    add_single_shot(1.0);
    auto* window = qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
    ASSERT_NE(window, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    zk::graphics::camera_manager* camera = window->cameraManager();
    ASSERT_NE(camera, nullptr);
    const bool hideBefore = camera->get_draw_options().hide_backfacing;
    ProcessListWindow* processes = Lum3Controller::instance()->processListWindow();
    ASSERT_NE(processes, nullptr);
    // The user presses the Stop button of the export's row as soon as it shows.
    const QMetaObject::Connection stop = QObject::connect(processes, &ProcessListWindow::processAdded, [processes] {
        const QList<QPushButton*> buttons = processes->findChildren<QPushButton*>();
        ASSERT_FALSE(buttons.isEmpty());
        buttons.back()->click();
    });

    const QString own = dir.filePath("users_folder/");
    QDir().mkpath(own + "earlier");
    ASSERT_TRUE(ambrel_test::write_file(own + "notes.txt", "mine"));
    ASSERT_TRUE(ambrel_test::write_file(own + ".hidden", "keep"));
    ASSERT_TRUE(ambrel_test::write_file(own + "earlier/scan.e57", "old"));
    const QString made = dir.filePath("made_by_export/");
    for (const QString& destination : { own, made }) {
        SCOPED_TRACE(destination.toStdString());
        zk::io::ambrel_cameras_exporter::options options;
        options.hide_backfacing_points = !hideBefore;
        options.compute_normals = false;
        // Scans for the project go on without a file writer, so the export reaches its cameras.
        options.add_to_project = true;
        QString box;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box = shown->text();
                shown->done(0);
            }
        });
        watch.start(20);
        zk::ambrel::export_panoramas(survey, destination, 1, 1.0, {}, 0, options, camera, "Export 3D Panorama");
        QTest::qWait(100);
        EXPECT_TRUE(box.isEmpty()) << box.toStdString();
        EXPECT_EQ(camera->get_draw_options().hide_backfacing, hideBefore);
    }
    QObject::disconnect(stop);
    EXPECT_EQ(ambrel_test::read_file(own + "notes.txt"), QByteArray("mine"));
    EXPECT_EQ(ambrel_test::read_file(own + ".hidden"), QByteArray("keep"));
    EXPECT_EQ(ambrel_test::read_file(own + "earlier/scan.e57"), QByteArray("old"));
    EXPECT_EQ(QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 3);
    EXPECT_FALSE(QFileInfo::exists(made));
}

} // namespace export_commands_cases
