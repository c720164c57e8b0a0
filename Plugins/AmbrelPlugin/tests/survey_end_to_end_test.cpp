// Import Ambrel from the command to the selected survey: the real desktop-export dialog driven as a user
// would, the workspace's export import, the post-processing queue and the finishing step.

#include "AmbrelCommands.h"
#include "AmbrelImportGlobalOptimizationDialog.h"
#include "AmbrelPlugin.h"
#include "ambrel_test_support.h"

#include <dialog_driver.h>

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(AmbrelSurveyEndToEndTest, CommandImportsAnExportThroughTheDialogIntoALockedProcessedSurvey)
{
    QTemporaryDir dir;
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Save);
    Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
    if (!controller->mainWindow(0))
        controller->initAll();
    zk::WorkspaceManager* manager = controller->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    ASSERT_TRUE(model->newProject(dir.filePath("ws/project/site.lum")));
    zk_application::instance()->setCurrentProject(dir.filePath("ws/project/site.lum"));
    auto plugin = std::make_unique<AmbrelPlugin>();
    plugin->setWorkspaceManager(manager);
    plugin->initCommands(manager);

    // A workspace with one acquisition and a single-trajectory export of its walk, with a moving cloud.
    const QString ws = dir.filePath("ws/");
    put(ws + "ws_info.json",
        R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.0.0", "databaseVersion": "2.0", "lastId": 20,
            "acquisitions": {"entities": {"array": [{"acquisition": {"guid": 1, "label": "Morning"}}]}},
            "trajectories": {"entities": {"array": [{"trajectory": {"guid": 10, "acquisition": 1, "label": "walk A"}}]}},
            "pointClouds": {"entities": {"array": []}}, "pointCloudViews": {"entities": {"array": []}},
            "pointCloudInstances": {"entities": {"array": []}}, "masks": []}})");
    put(ws + "exports/lumora/go/info.json", R"({"type": "singleTrajectory", "trajectories": [10]})");
    const auto props = ambrel_test::layout_props(QStringLiteral("xyz_n_rgb_t_r_c"));
    const QByteArray ply = ambrel_test::make_header(QStringLiteral("binary_little_endian"), props, 300)
        + ambrel_test::random_records(props, 300, 9, true);
    put(ws + "exports/lumora/go/10.ply", ply);
    put(ws + "exports/lumora/go/10_moving.ply", ply);
    QByteArray walk;
    for (int s = 0; s <= 10; ++s)
        walk += QStringLiteral("%1 0 0 0 %2 0 2\n").arg(1420066800 + s).arg(s).toUtf8();
    put(ws + "exports/lumora/go/10.txt", walk);

    QList<AmbrelSurveyItem*> finished;
    QObject::connect(plugin->commands(), &IAmbrelCommands::import_ambrel_finished,
        [&finished](AmbrelSurveyItem* s) { finished.append(s); });
    bool answered = false;
    zkw_test::when_modal_shows<AmbrelImportGlobalOptimizationDialog>([&](AmbrelImportGlobalOptimizationDialog* dialog) {
        zkw_test::when_modal_shows<QInputDialog>([&](QInputDialog* input) {
            input->setTextValue("go");
            input->accept();
        });
        QTest::mouseClick(zkw_test::named_child<QPushButton>(*dialog, "buttonImportProject"), Qt::LeftButton);
        zkw_test::named_child<QCheckBox>(*dialog, "checkbox_hide_black_points")->setChecked(true);
        zkw_test::named_child<QCheckBox>(*dialog, "checkBoxComputeNormals")->setChecked(true);
        zkw_test::named_child<QCheckBox>(*dialog, "checkBoxMoving")->setChecked(true);
        auto* import = zkw_test::named_child<QPushButton>(*dialog, "buttonImport");
        answered = import->isEnabled();
        if (answered)
            QTest::mouseClick(import, Qt::LeftButton);
        else
            dialog->reject();
    });
    manager->findCommand(QStringLiteral("lum.ui.actions.import.ambrel.data"))->run();
    ASSERT_TRUE(answered) << "the export could not be chosen in the dialog";

    QElapsedTimer timer;
    timer.start();
    while ((finished.isEmpty() || controller->has_active_jobs()) && timer.elapsed() < 60000)
        QTest::qWait(20);
    ASSERT_EQ(finished.size(), 1);
    AmbrelSurveyItem* survey = finished.front();
    EXPECT_EQ(survey->name(), QStringLiteral("go"));
    // The walk's cloud with its trajectory, and its moving cloud; all locked.
    const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
    ASSERT_EQ(clouds.size(), 2);
    QStringList names;
    for (UnstructuredPointCloudItem* c : clouds) {
        names << c->name();
        EXPECT_TRUE(c->isLocked()) << c->name().toStdString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList { "walk A", "walk A_moving" }));
    UnstructuredPointCloudItem* walked = clouds[names.indexOf("walk A") == 0 && clouds[0]->name() == "walk A" ? 0 : 1];
    ASSERT_NE(survey->trajectoryFlythrough(walked), nullptr);
    EXPECT_TRUE(survey->trajectoryFlythrough(walked)->isLocked());
    // Post-processed: normals computed and black points hidden in the cloud with a trajectory.
    auto* upc = walked->getUpc();
    ASSERT_TRUE(upc && upc->load());
    EXPECT_NE(upc->findColor(layername::INCLINATION), nullptr);
    int hidden = 0;
    for (std::uint32_t i = 0; i < upc->getNumPoints(); ++i)
        hidden += (upc->getPointStatus()[i].status & 0x200) != 0;
    EXPECT_GT(hidden, 0);
    EXPECT_EQ(manager->projectSelectionModel()->selectedItems(), QList<TreeItem*> { survey });

    plugin.reset();
    model->newProject(QString());
    zk_application::instance()->setCurrentProject(QString());
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
}
