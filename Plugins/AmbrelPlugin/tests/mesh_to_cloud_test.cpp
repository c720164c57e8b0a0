// The reference-map panel: which dropped items it takes on each page, the scan list, the merge of
// real scan files with their origins as targets, and the trajectory points marked automatically
// along a survey's path or by double-clicks, in the cloud's frame and in the user's length unit.
#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "MeshToCloudTool.h"
#include "MeshToCloudToolForm.h"
#include "ambrel_test_support.h"
#include "dialog_driver.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <zk_graphics/gl_widget.hpp>

#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Trajectory.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/Units.h>

#include <zk_graphics/manipulator_3d.hpp>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QToolBox>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cmath>
#include <limits>

namespace {

// Drives a MeshToCloudTool panel against a real project. The fixtures write clouds, meshes and
// survey paths to disk or into the project model, hand them to the panel mostly through the shared
// selection, and the tests then check the panel's widgets, the targets on the cloud and what a
// second object reads back from the file. The length unit is one value shared by the whole
// process, so it is put back to metres around each test. Handlers for modal dialogs are registered
// before the click that opens them, because that click returns only after the dialogs are closed.
class MeshToCloudTest : public ambrel_test::plugin_project_test
{
protected:
    void SetUp() override
    {
        // The base class prepares the project first. The unit is then set before a test builds its
        // panel, since the panel's spin boxes show lengths in the current unit.
        plugin_project_test::SetUp();
        UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Meters);
    }
    void TearDown() override
    {
        // Some tests switch to feet or centimetres. The singleton outlives the fixture, so without
        // this the next test to run would start in their unit.
        UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Meters);
        plugin_project_test::TearDown();
    }

    // A saved cloud of the project with a colour layer, its origin at the position.
    UnstructuredPointCloudItem* add_cloud(const QString& name, const std::vector<Eigen::Vector3f>& points,
        const Eigen::Vector3d& position = Eigen::Vector3d::Zero())
    {
        // The name gives both the file and the item, so two clouds of one test need different
        // names or they would share a file.
        const QString path = dir.filePath(QStringLiteral("%1.rup").arg(name));
        {
            // The writing cloud lives only in this block: it is destroyed before the model opens
            // the same path, so the item shows what was saved and not this object.
            UnstructuredPointCloud cloud;
            cloud.setFilePath(path);
            const auto n = static_cast<std::uint32_t>(points.size());
            // Sizing comes before the fill, because the loop writes through a raw array.
            // Coordinates lie flat, so point i takes the entries 3i, 3i+1 and 3i+2.
            cloud.resize(n);
            for (std::uint32_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k)
                    cloud.points()[3 * i + k] = points[i][k];
            // The layer has three bytes per point. Its buffer is requested for n points before the
            // pointer to it is taken.
            auto* layer = cloud.addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
            layer->allocateData(n);
            auto* c = static_cast<std::uint8_t*>(layer->readData());
            // The cast wraps the value at 256: byte 36 holds 252 and byte 37 holds 259 - 256 = 3.
            for (std::uint32_t i = 0; i < 3 * n; ++i)
                c[i] = static_cast<std::uint8_t>(i * 7);
            // The count of valid points and the bounding box derive from the coordinates, which
            // were written behind the cloud's back, so both are computed after the fill and before
            // the save.
            cloud.recompute_num_valid_points();
            cloud.computeBoundingBox();
            // The pose only translates, so a position in the cloud's frame is the global one minus
            // this origin. The expected values in the tests rely on there being no rotation.
            Eigen::Affine3d pose = Eigen::Affine3d::Identity();
            pose.translation() = position;
            cloud.setModelView(zk::Pose(pose));
            EXPECT_TRUE(cloud.save(true));
        }
        // The cast gives null both when nothing was added and when the item is of another kind. A
        // fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded and the caller receives null.
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addModel(path));
        EXPECT_NE(item, nullptr) << path.toStdString();
        if (item) {
            item->setName(name);
            item->load();
            EXPECT_TRUE(item->getUpc()->save(false));
        }
        return item;
    }

    // A cloud inside a survey, with a straight backpack path through the positions below it.
    UnstructuredPointCloudItem* add_survey_cloud(
        const QString& name, const std::vector<Eigen::Vector3d>& path, const Eigen::Vector3d& cloudPosition)
    {
        // The survey goes in at the top level. The cloud is first added on its own as well and
        // only then moved into the survey by setGroup.
        auto* survey
            = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurveyItem(nullptr), nullptr));
        UnstructuredPointCloudItem* cloud
            = add_cloud(name, { { 0.f, 0.f, 0.f }, { 1.f, 1.f, 1.f } }, cloudPosition);
        // The operands run from left to right, so setGroup is tried only when both items exist.
        EXPECT_TRUE(survey && cloud && model->setGroup(cloud, survey));
        std::vector<KeyPair> samples;
        // The times just count 0, 1, 2, so they rise even where two positions are equal, as in a
        // path that stands still.
        for (std::size_t i = 0; i < path.size(); ++i) {
            KeyPair key;
            key.position = path[i];
            key.time = static_cast<double>(i);
            samples.push_back(key);
        }
        auto* flythrough = new Flythrough();
        // The computed trajectory is handed over to the flythrough, which in turn goes into the
        // trajectory item.
        flythrough->setTrajectory(std::unique_ptr<Trajectory>(Trajectory::computeTrajectory(samples)));
        // The path hangs below the cloud and not directly below the survey.
        EXPECT_NE(model->addItem(new AmbrelTrajectoryItem(flythrough), cloud), nullptr);
        return cloud;
    }

    // Takes the same two inputs as a real drop: the current page decides which kinds of item are
    // accepted, and the items come from the project's selection. Both must be set before
    // itemAccepted is called, whose answer is compared with the expected one.
    void drop(MeshToCloudTool& panel, QWidget* page, const QList<TreeItem*>& items, bool taken)
    {
        panel.form()->toolbox->setCurrentWidget(page);
        manager->projectSelectionModel()->setSelectedItems(items);
        EXPECT_EQ(panel.itemAccepted(), taken);
    }

    // Returns the targets in their stored order and in the cloud's own frame, without conversion
    // to global coordinates.
    static std::vector<Eigen::Vector3d> positions(UnstructuredPointCloudItem* item)
    {
        std::vector<Eigen::Vector3d> out;
        for (const auto& target : item->getUpc()->targets())
            out.push_back(target->position);
        return out;
    }
};

// The count is held within 32 bits: 1e12 / 0.001² is 1e18, far above 2147483647, so the largest
// value comes back instead of an overflowed one. A zero step, a zero area and a NaN area all give
// 0.
TEST(MeshToCloudSampling, MonteCarloCountIsTheAreaOverTheSquaredStepTruncated)
{
    struct row
    {
        double area, step;
        std::int32_t samples;
    } const rows[] = {
        { 100.0, 0.5, 400 },
        { 10.0, 0.3, 111 }, // 111.1…
        { 1.0, 0.7, 2 }, // 2.04…
        { 1e12, 0.001, std::numeric_limits<std::int32_t>::max() }, // beyond what the sampler counts
        { 100.0, 0.0, 0 },
        { 0.0, 0.5, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0.5, 0 },
    };
    for (const row& r : rows)
        EXPECT_EQ(MeshToCloudTool::monteCarloSampleCount(r.area, r.step), r.samples)
            << "area " << r.area << ", step " << r.step;

    using names = std::set<std::string>;
    // The result is the intersection of the sets, and no sets at all give an empty one. In the
    // next case "Color" is missing from the third set and "Normal" from the first, which leaves
    // "Intensity".
    EXPECT_EQ(MeshToCloudTool::colorsInCommon({}), names {});
    EXPECT_EQ(MeshToCloudTool::colorsInCommon({ { "Color", "Intensity" }, { "Intensity", "Color", "Normal" },
                  { "Normal", "Intensity" } }),
        names { "Intensity" });
    EXPECT_EQ(MeshToCloudTool::colorsInCommon({ { "Color" }, { "Intensity" } }), names {});
}

// One panel goes through all the steps, so each block starts from the state the previous one left.
// A cloud, a list of scans and a mesh are alternative inputs: dropping one kind clears the others.
TEST_F(MeshToCloudTest, EachPageTakesItsItemsAndTheInputsExcludeOneAnother)
{
    MeshToCloudTool panel;
    Ui::MeshToCloudTool* ui = panel.form();
    EXPECT_EQ(ui->toolbox->currentWidget(), ui->single_cloud_page);
    EXPECT_FALSE(ui->annotate_group->isEnabled());
    EXPECT_FALSE(ui->convertButton->isEnabled());
    EXPECT_FALSE(ui->mergeScansButton->isEnabled());
    EXPECT_EQ(panel.helpSection(), QStringLiteral("MeshToCloudTool"));

    UnstructuredPointCloudItem* a = add_cloud("a", { { 0.f, 0.f, 0.f } });
    UnstructuredPointCloudItem* b = add_cloud("b", { { 1.f, 0.f, 0.f } });
    // An empty mesh is enough, because only the item's kind and name matter here and nothing is
    // sampled.
    auto* mesh = qobject_cast<TriangleMeshesItem*>(
        model->addItem(new TriangleMeshesItem(new TriangleMeshes()), nullptr));
    ASSERT_NE(mesh, nullptr);
    mesh->setName(QStringLiteral("terrain"));

    // Single cloud: only the first of two.
    drop(panel, ui->single_cloud_page, { a, b }, true);
    EXPECT_EQ(panel.inputCloud(), a);
    EXPECT_EQ(ui->inputCloudLineEdit->text(), QStringLiteral("a"));
    EXPECT_TRUE(ui->annotate_group->isEnabled());
    EXPECT_FALSE(ui->annotate_automatically_radio->isEnabled()) << "not a survey cloud";
    EXPECT_TRUE(ui->annotate_manually_radio->isChecked());
    drop(panel, ui->single_cloud_page, { mesh }, false);
    // A refused drop leaves the earlier input as it was.
    EXPECT_EQ(panel.inputCloud(), a);

    // Merge: both listed once, and the cloud input is dropped.
    drop(panel, ui->merge_clouds_page, { a, b, a }, true);
    // Scans are reported by file path in the order they were dropped, while the list's rows show
    // the cloud's object name.
    EXPECT_EQ(panel.scansToMerge(), (QStringList { a->getUpc()->getFilePath(), b->getUpc()->getFilePath() }));
    EXPECT_EQ(ui->scansToMergeListWidget->item(0)->text(), a->getUpc()->objectName());
    EXPECT_EQ(panel.inputCloud(), nullptr);
    EXPECT_TRUE(ui->mergeScansButton->isEnabled());
    drop(panel, ui->merge_clouds_page, { b }, true);
    // The cloud was already listed by the earlier drop, so duplicates are caught across drops and
    // not only within one selection. The drop still counts as accepted.
    EXPECT_EQ(ui->scansToMergeListWidget->count(), 2);

    // Removing entries: the buttons follow the list; a row outside it is ignored.
    ui->scansToMergeListWidget->setCurrentRow(1);
    EXPECT_TRUE(ui->removeSelectedScanButton->isEnabled());
    // The list has rows 0 and 1 at this point. Minus one is also the row a QListWidget reports
    // when none is current, so it has to be harmless.
    panel.remove_scan_for_merging(5);
    panel.remove_scan_for_merging(-1);
    EXPECT_EQ(ui->scansToMergeListWidget->count(), 2);
    ui->removeSelectedScanButton->click();
    EXPECT_EQ(panel.scansToMerge(), QStringList { a->getUpc()->getFilePath() });
    ui->scansToMergeListWidget->setCurrentRow(0);
    ui->removeSelectedScanButton->click();
    EXPECT_EQ(ui->scansToMergeListWidget->count(), 0);
    EXPECT_FALSE(ui->removeSelectedScanButton->isEnabled());
    EXPECT_FALSE(ui->mergeScansButton->isEnabled());

    // Mesh: clouds are ignored; the mesh clears the scans and the cloud.
    drop(panel, ui->merge_clouds_page, { a }, true);
    // A cloud alone is refused on this page. In the mixed selection that follows, the cloud is
    // passed over and the mesh behind it is taken.
    drop(panel, ui->mesh_to_cloud_page, { a }, false);
    drop(panel, ui->mesh_to_cloud_page, { b, mesh }, true);
    EXPECT_EQ(panel.inputMesh(), mesh);
    EXPECT_EQ(ui->inputMeshLineEdit->text(), QStringLiteral("terrain"));
    EXPECT_TRUE(ui->convertButton->isEnabled());
    EXPECT_TRUE(panel.scansToMerge().isEmpty());

    // A cloud clears the mesh; closing the window empties everything but keeps the page.
    drop(panel, ui->single_cloud_page, { b }, true);
    EXPECT_EQ(panel.inputMesh(), nullptr);
    EXPECT_FALSE(ui->convertButton->isEnabled());
    panel.recipyWindowClosing();
    EXPECT_EQ(panel.inputCloud(), nullptr);
    EXPECT_TRUE(ui->inputCloudLineEdit->text().isEmpty());
    EXPECT_EQ(ui->toolbox->currentWidget(), ui->single_cloud_page);
}

// Points are set from the start of the path at every multiple of 5 m. A 12 m path gives 0, 5 and
// 10 with the last 2 m left unmarked, a 10 m path includes its end, and a path without length
// gives a single point.
TEST_F(MeshToCloudTest, TrajectoryPointsFollowTheSurveyPathEveryFiveMetresInTheCloudFrame)
{
    struct row
    {
        const char* name;
        std::vector<Eigen::Vector3d> path;
        // Expected x positions of the points, in the frame of the path and not of the cloud.
        std::vector<double> along;
    } const rows[] = {
        { "twelve", { { 0, 0, 0 }, { 6, 0, 0 }, { 12, 0, 0 } }, { 0, 5, 10 } },
        { "ten", { { 0, 0, 0 }, { 10, 0, 0 } }, { 0, 5, 10 } },
        { "still", { { 3, 0, 0 }, { 3, 0, 0 } }, { 3 } },
    };
    // The cloud's origin is away from the path's frame: the targets are in the cloud's frame.
    const Eigen::Vector3d origin(100, 20, 1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has its own cloud and its own panel, so the targets start out empty. The row's
        // name becomes the file name and must therefore be unique.
        UnstructuredPointCloudItem* cloud = add_survey_cloud(QString::fromLatin1(r.name), r.path, origin);
        MeshToCloudTool panel;
        Ui::MeshToCloudTool* ui = panel.form();
        drop(panel, ui->single_cloud_page, { cloud }, true);
        EXPECT_TRUE(ui->annotate_automatically_radio->isEnabled());
        // A survey cloud with a path starts in automatic mode, which is why the group for manual
        // marking is disabled.
        EXPECT_TRUE(ui->annotate_automatically_radio->isChecked());
        EXPECT_FALSE(ui->annotate_manually_group->isEnabled());
        ui->auto_annotate_button->click();
        const std::vector<Eigen::Vector3d> got = positions(cloud);
        // Fatal on a mismatch, because the loop below indexes the expected list by the number of
        // points found.
        ASSERT_EQ(got.size(), r.along.size());
        // The path's coordinates are global, so the cloud's origin is subtracted: the point at 5 m
        // is (5, 0, 0) - (100, 20, 1) = (-95, -20, -1).
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_LT((got[i] - (Eigen::Vector3d(r.along[i], 0, 0) - origin)).norm(), 1e-6) << i;
        EXPECT_EQ(ui->trajectory_points_label->text(), QString::number(r.along.size()));
        // The manual group around the button is disabled, so isEnabled() would be false whatever
        // the button's own state. isEnabledTo leaves the group out and shows that the button
        // itself was switched on.
        EXPECT_TRUE(ui->clearLastPointButton->isEnabledTo(ui->annotate_manually_group));
        EXPECT_TRUE(
            cloud->getUpc()->targets().back()->name.startsWith(QStringLiteral("Trajectory point at ")));
        // Persisted with the cloud's description.
        std::unique_ptr<UnstructuredPointCloud> reread(
            UnstructuredPointCloud::load_from_xml_file(cloud->getUpc()->getFilePath()));
        // A second object reads the file, since the item in memory would show the targets even if
        // they had not been saved.
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(reread->targets().size(), r.along.size());
    }

    // A cloud outside a survey has no path to follow.
    UnstructuredPointCloudItem* loose = add_cloud("loose", { { 0.f, 0.f, 0.f } });
    MeshToCloudTool panel;
    // Called directly with a spacing of 5 m, because the button is not available for such a cloud.
    // The refusal must leave the cloud without targets.
    EXPECT_FALSE(panel.annotateAlongTrajectory(loose, 5.0));
    EXPECT_TRUE(loose->getUpc()->targets().empty());
}

// Targets are stored in metres whatever unit is shown, so the offset typed in feet has to be
// converted before it is added to the height.
TEST_F(MeshToCloudTest, DoubleClicksMarkPointsRaisedByTheOffsetInTheUsersUnit)
{
    // Set before the panel is built, so the panel starts in feet. A change while the panel exists
    // is covered at the end of the test.
    UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Feet);
    UnstructuredPointCloudItem* cloud
        = add_cloud("floor", { { 0.f, 0.f, 0.f }, { 2.f, 3.f, 0.5f } }, Eigen::Vector3d(10, 0, 0));
    auto* mesh = qobject_cast<TriangleMeshesItem*>(
        model->addItem(new TriangleMeshesItem(new TriangleMeshes()), nullptr));
    ASSERT_NE(mesh, nullptr);
    MeshToCloudTool panel;
    Ui::MeshToCloudTool* ui = panel.form();
    // Shown in feet, the same lengths as the metre defaults.
    EXPECT_NEAR(ui->offsetSpinBox->value(), 1.0 / 0.3048, 1e-3);
    // 0.02 m is 0.0656 ft and appears as 0.066, so the tolerance has to cover the display's
    // rounding.
    EXPECT_NEAR(ui->samplingStepSpinBox->value(), 0.02 / 0.3048, 1e-3);
    EXPECT_TRUE(ui->offsetSpinBox->suffix().endsWith(UnitsOfMeasure::instance()->currLengthSuffix()));
    ui->offsetSpinBox->setValue(5.0); // feet

    // The mesh is picked on the mesh page, then the sampled cloud is the input (as after a conversion).
    drop(panel, ui->mesh_to_cloud_page, { mesh }, true);
    ui->toolbox->setCurrentWidget(ui->single_cloud_page);
    // Set directly instead of through a drop, because dropping a cloud clears the mesh and a pick
    // on the mesh is needed below.
    panel.setInputCloud(cloud);
    ASSERT_EQ(panel.inputMesh(), mesh);

    zk::graphics::item_3d_query_result pick;
    pick.item = cloud;
    // A pick on the cloud names a point by its index, here (2, 3, 0.5). A pick on the mesh carries
    // global coordinates instead.
    pick.element_index = 1;
    panel.item3DpointDoubleClicked(pick, nullptr);
    // 5 ft are 1.524 m and go onto z alone: the cloud's point ends at 0.5 + 1.524 = 2.024 and the
    // mesh's point at 2 + 1.524 = 3.524.
    const double offset = 5.0 * 0.3048;
    // A point of the mesh at global (12, 1, 2) lies at (2, 1, 2) in the cloud's frame.
    zk::graphics::item_3d_query_result onMesh;
    onMesh.item = mesh;
    onMesh.point = Eigen::Vector3d(12, 1, 2);
    panel.item3DpointDoubleClicked(onMesh, nullptr);
    // With the box cleared the same pick is stored at its own height of 0.5, although the spin box
    // still holds 5 ft.
    ui->applyOffsetCheckBox->setChecked(false);
    panel.item3DpointDoubleClicked(pick, nullptr);

    const std::vector<Eigen::Vector3d> expected { { 2, 3, 0.5 + offset }, { 2, 1, 2 + offset },
        { 2, 3, 0.5 } };
    std::vector<Eigen::Vector3d> got = positions(cloud);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_LT((got[i] - expected[i]).norm(), 1e-5) << i;
    // The names count from 1, so the target at index 2 is number 3.
    EXPECT_EQ(cloud->getUpc()->targets()[2]->name, QStringLiteral("Trajectory point 3"));
    EXPECT_EQ(ui->trajectory_points_label->text(), QStringLiteral("3"));

    // Picks that add nothing: another item, and an index outside the cloud.
    UnstructuredPointCloudItem* other = add_cloud("other", { { 0.f, 0.f, 0.f } });
    zk::graphics::item_3d_query_result elsewhere;
    // This cloud is neither the input cloud nor the input mesh, so a pick on it is ignored.
    elsewhere.item = other;
    panel.item3DpointDoubleClicked(elsewhere, nullptr);
    // The cloud has two points, so 2 is the first index past the end. The largest value would also
    // overflow 32 bits if it were multiplied by three to reach a coordinate.
    for (std::int32_t index : { -1, 2, std::numeric_limits<std::int32_t>::max() }) {
        pick.element_index = index;
        panel.item3DpointDoubleClicked(pick, nullptr);
    }
    EXPECT_EQ(cloud->getUpc()->targets().size(), 3u);

    // Removing from the end, down to none.
    for (int left = 2; left >= 0; --left) {
        // click() does nothing on a disabled button, so the falling counts also show that it stays
        // enabled until the last target is gone.
        ui->clearLastPointButton->click();
        EXPECT_EQ(cloud->getUpc()->targets().size(), static_cast<std::size_t>(left));
    }
    EXPECT_EQ(ui->trajectory_points_label->text(), QStringLiteral("0"));
    EXPECT_FALSE(ui->clearLastPointButton->isEnabled());

    // A later change of unit shows the same lengths in the new unit.
    UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Centimeters);
    // Sent after the new unit is set, so whoever reacts to the notice reads centimetres.
    UnitsOfMeasure::instance()->notifyChange();
    // The 5 ft entered earlier are 152.4 cm: the length is kept and the number changes.
    EXPECT_NEAR(ui->offsetSpinBox->value(), 5.0 * 30.48, 1e-2);
    // 0.02 m was shown as 0.066 ft, the feet display's three decimals.
    EXPECT_NEAR(ui->mergeScansSamplingStepSpinBox->value(), 2.0, 0.05);
}

// The double-clicks are emitted by the 3D view's own manipulator, so this covers how the panel
// starts and stops listening. The tests above call the panel's slot directly.
TEST_F(MeshToCloudTest, TheCommandOpensThePanelWhichPicksInThe3DViewOnlyWhileAnnotating)
{
    auto* window = qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
    // Checked from left to right, so each pointer is tested before the next call goes through it.
    ASSERT_TRUE(window && window->recipeWindow() && window->glScene() && window->glScene()->manipulator());
    plugin->createRefMapFromMesh();
    // The class is compared by name: a loaded copy of the plug-in module may have registered its own.
    IBaseRecipyWidget* shown = window->recipeWindow()->currentRecipy();
    ASSERT_NE(shown, nullptr);
    EXPECT_STREQ(shown->metaObject()->className(), "MeshToCloudTool");
    // The panel on show is the very object the window keeps under this identifier, not a second
    // one.
    EXPECT_EQ(shown, window->recipeWindow()->recipy(RecipeWindow::ReferenceMapFromMesh));

    // The rest of the test uses a panel of its own, because the one on show is known here only by
    // its base class and its class name.
    auto owned = std::make_unique<MeshToCloudTool>();
    MeshToCloudTool* panel = owned.get();
    Ui::MeshToCloudTool* ui = panel->form();

    UnstructuredPointCloudItem* cloud = add_cloud("floor", { { 0.f, 0.f, 0.f }, { 2.f, 3.f, 0.5f } });
    panel->setInputCloud(cloud);
    ui->applyOffsetCheckBox->setChecked(false);
    zk::graphics::item_3d_query_result pick;
    pick.item = cloud;
    pick.element_index = 1;
    zk::graphics::manipulator_3d* manipulator = window->glScene()->manipulator();
    // The pick is captured by reference, so a later change to its item or index takes effect at
    // the next emission.
    const auto doubleClick = [&] { Q_EMIT manipulator->item3d_point_double_clicked(pick, nullptr); };

    doubleClick();
    EXPECT_TRUE(cloud->getUpc()->targets().empty()) << "not annotating yet";
    // Checking the button is what starts the picking. Until then the same signal left the cloud
    // without targets.
    ui->annotatePointsButton->setChecked(true);
    EXPECT_TRUE(ui->annotate_instructions_label->isVisibleTo(panel));
    doubleClick();
    ASSERT_EQ(cloud->getUpc()->targets().size(), 1u);
    EXPECT_LT((cloud->getUpc()->targets()[0]->position - Eigen::Vector3d(2, 3, 0.5)).norm(), 1e-6);
    // Another input cloud stops the picking.
    UnstructuredPointCloudItem* other = add_cloud("other", { { 0.f, 0.f, 0.f } });
    panel->setInputCloud(other);
    EXPECT_FALSE(ui->annotatePointsButton->isChecked());
    // The pick is valid for the new input cloud, so nothing being added can only come from the
    // picking having stopped.
    pick.item = other;
    pick.element_index = 0;
    doubleClick();
    EXPECT_TRUE(other->getUpc()->targets().empty());
    EXPECT_EQ(cloud->getUpc()->targets().size(), 1u);
    panel->recipyWindowClosing();
}

// Each scan's origin becomes a target of the merged cloud, so the positions the scans were made
// from are still known after their points are joined.
TEST_F(MeshToCloudTest, MergedScansBecomeOneCloudWithTheirOriginsAsTargets)
{
    const std::vector<Eigen::Vector3d> origins { { 1, 0, 0 }, { 0, 2, 0 }, { 0, 0, 3 } };
    QList<TreeItem*> scans;
    for (std::size_t i = 0; i < origins.size(); ++i) {
        std::vector<Eigen::Vector3f> points;
        // The points lie 0.1 m apart from x = 0 to 4.9, so about five of them share each 0.5 m
        // cell and the merge has to thin them out. The three scans hold 150 points together.
        for (int k = 0; k < 50; ++k)
            points.emplace_back(0.1f * k, 0.05f * static_cast<float>(i), 0.0f);
        scans << add_cloud(QStringLiteral("scan%1").arg(i), points, origins[i]);
    }
    MeshToCloudTool panel;
    Ui::MeshToCloudTool* ui = panel.form();
    drop(panel, ui->merge_clouds_page, scans, true);
    ui->mergeScansSamplingStepSpinBox->setValue(0.5);
    const QString output = dir.filePath(QStringLiteral("merged.rup"));
    // Merging asks for the output file in a modal dialog, so the answer is prepared before the
    // click.
    zkw_test::when_modal_shows<QFileDialog>(
        [&](QFileDialog* dialog) { zkw_test::type_into_file_dialog(dialog, output); });
    ui->mergeScansButton->click();

    UnstructuredPointCloudItem* merged = panel.inputCloud();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(QFileInfo(merged->getUpc()->getFilePath()).fileName(), QStringLiteral("merged.rup"));
    EXPECT_EQ(merged->name(), QStringLiteral("merged"));
    EXPECT_EQ(ui->inputCloudLineEdit->text(), QStringLiteral("merged"));
    EXPECT_EQ(ui->trajectory_points_label->text(), QStringLiteral("3"));
    EXPECT_TRUE(ui->clearLastPointButton->isEnabled());
    EXPECT_TRUE(ui->notes_label->isVisibleTo(&panel));
    // The merge was started on another page. The panel moves to the single-cloud page, where the
    // merged cloud is now the input.
    EXPECT_EQ(ui->toolbox->currentWidget(), ui->single_cloud_page);
    // Fewer points than the scans hold: one per 0.5 m cell at most.
    EXPECT_LT(merged->getUpc()->getNumPoints(), 150u);
    EXPECT_GT(merged->getUpc()->getNumPoints(), 0u);

    std::vector<Eigen::Vector3d> atGlobal;
    QStringList names;
    for (const auto& target : merged->getUpc()->targets()) {
        // The merged cloud's own origin is not assumed: its targets are converted to global
        // coordinates and compared with the scans' origins there.
        atGlobal.push_back(merged->getUpc()->safeLocalToGlobal(target->position));
        names << target->name;
    }
    EXPECT_EQ(names, (QStringList { "Scan origin 1", "Scan origin 2", "Scan origin 3" }));
    ASSERT_EQ(atGlobal.size(), origins.size());
    // Matched in any order, so the test does not tie a number to a scan. The origins differ and
    // the counts are equal, so finding each one also rules out extra targets.
    for (const Eigen::Vector3d& origin : origins)
        EXPECT_TRUE(std::any_of(atGlobal.begin(), atGlobal.end(), [&](const Eigen::Vector3d& p) {
            return (p - origin).norm() < 1e-6;
        })) << origin.transpose();
    std::unique_ptr<UnstructuredPointCloud> reread(
        UnstructuredPointCloud::load_from_xml_file(merged->getUpc()->getFilePath()));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->targets().size(), 3u);
}

// Unlike a dropped cloud, the cloud made by the conversion does not clear the mesh, so both are
// inputs afterwards and points can still be picked on the mesh.
TEST_F(MeshToCloudTest, TheSampledMeshBecomesTheInputCloudNamedAfterItsFile)
{
    const QString meshPath = dir.filePath(QStringLiteral("floor.rtm"));
    {
        TriangleMeshes meshes;
        IndexedMesh* m = meshes.addMesh(QStringLiteral("floor"));
        // A square of 2 m by 2 m in the plane z = 0. The two triangles share the diagonal from
        // corner 0 to corner 2 and run the same way round, so their normals agree.
        m->getRawVertexes() = { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 2, 0 }, { 0, 2, 0 } };
        IndexedTriangleVertexes a, b;
        a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
        b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
        m->getTriangleVertexes() = { a, b };
        // Normals and bounding box derive from the vertices and triangles, so they are computed
        // once both are filled in and before the file is written.
        meshes.computeNormals();
        meshes.computeBoundingBox();
        meshes.setFilePath(meshPath);
        ASSERT_TRUE(meshes.save(true));
    }
    auto* mesh = qobject_cast<TriangleMeshesItem*>(model->addModel(meshPath));
    ASSERT_NE(mesh, nullptr);
    MeshToCloudTool panel;
    Ui::MeshToCloudTool* ui = panel.form();
    drop(panel, ui->mesh_to_cloud_page, { mesh }, true);
    // The spin box takes the current unit, which SetUp fixed to metres.
    ui->samplingStepSpinBox->setValue(0.5);
    ui->convertButton->click();

    // 4 m² at 0.5 m: 16 samples, in a cloud the project and the panel show by its file's name.
    UnstructuredPointCloudItem* sampled = panel.inputCloud();
    ASSERT_NE(sampled, nullptr);
    const QString base = QFileInfo(sampled->getUpc()->getFilePath()).completeBaseName();
    // Only the start of the file name is prescribed. The item, the panel and the description on
    // disk are compared with whatever name the file received.
    EXPECT_TRUE(base.startsWith(QStringLiteral("floor_sampled"))) << base.toStdString();
    EXPECT_EQ(sampled->name(), base);
    EXPECT_EQ(ui->inputCloudLineEdit->text(), base);
    EXPECT_EQ(sampled->getUpc()->getNumPoints(), 16u);
    std::unique_ptr<UnstructuredPointCloud> reread(
        UnstructuredPointCloud::load_from_xml_file(sampled->getUpc()->getFilePath()));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->name(), base);
    EXPECT_EQ(panel.inputMesh(), mesh);
}

// Everything happens inside the click on the convert button: the progress window opens, its button
// is pressed, and the message about the stop is closed before the click returns.
TEST_F(MeshToCloudTest, CancelInTheProgressWindowStopsTheMeshConversion)
{
    // 1 m² at 1 mm: a million samples, far more than the progress window's first step.
    const QString meshPath = dir.filePath(QStringLiteral("tile.rtm"));
    {
        TriangleMeshes meshes;
        IndexedMesh* m = meshes.addMesh(QStringLiteral("tile"));
        m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
        IndexedTriangleVertexes a, b;
        a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
        b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
        m->getTriangleVertexes() = { a, b };
        meshes.computeNormals();
        meshes.computeBoundingBox();
        meshes.setFilePath(meshPath);
        ASSERT_TRUE(meshes.save(true));
    }
    auto* mesh = qobject_cast<TriangleMeshesItem*>(model->addModel(meshPath));
    ASSERT_NE(mesh, nullptr);
    MeshToCloudTool panel;
    Ui::MeshToCloudTool* ui = panel.form();
    drop(panel, ui->mesh_to_cloud_page, { mesh }, true);
    ui->samplingStepSpinBox->setValue(0.001);
    // Both variables are filled by reference from handlers that run during the click below, so
    // they must outlive it.
    bool clicked = false;
    QString told;
    // Clicked as a user does while the conversion runs: the window must take the click then. The
    // sampler then tells why it stopped.
    zkw_test::when_modal_shows<QProgressDialog>([&](QProgressDialog* progress) {
        // QProgressDialog's cancel button is looked up by type. If there is none, clicked stays
        // false and the test fails below.
        if (auto* cancel = progress->findChild<QPushButton*>()) {
            // Registered before the cancel click, because the message box appears as a result of
            // it and would otherwise wait for an answer.
            zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
                told = box->text();
                box->accept();
            });
            cancel->click();
            clicked = true;
        }
    });
    ui->convertButton->click();

    EXPECT_TRUE(clicked);
    EXPECT_TRUE(told.contains(QStringLiteral("canceled"))) << told.toStdString();
    EXPECT_EQ(panel.inputCloud(), nullptr);
    // The mesh and the page are kept, so the user can try again with another step.
    EXPECT_EQ(panel.inputMesh(), mesh);
    EXPECT_EQ(ui->toolbox->currentWidget(), ui->mesh_to_cloud_page);
    QStringList sampled;
    // The whole project is searched, since a partly sampled cloud could have been added without
    // becoming the panel's input.
    for (TreeItem* item : model->root()->findChildren<UnstructuredPointCloudItem*>())
        sampled << item->name();
    EXPECT_TRUE(sampled.isEmpty()) << sampled.join(QLatin1Char(' ')).toStdString();
}

} // namespace

namespace {

// A saved cloud of the project ready for the reference-map export: a target, normals, a colour layer
// "Color", a one-value layer "Reflectance" (0 .. n-1) and a one-value layer with a blank in its name.
class MeshToCloudExportTest : public MeshToCloudTest
{
protected:
    // Sizes every layer and every expected buffer. The points form five rows of eight.
    static constexpr std::uint32_t n = 40;

    UnstructuredPointCloudItem* add_map_cloud()
    {
        const QString path = dir.filePath(QStringLiteral("map.rup"));
        {
            UnstructuredPointCloud cloud;
            cloud.setFilePath(path);
            cloud.resize(n);
            auto* normals = cloud.addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
            auto* colour = cloud.addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
            auto* reflectance = cloud.addColor(new ColorType(layername::REFLECTANCE, QStringLiteral("1f")));
            auto* height = cloud.addColor(new ColorType(QStringLiteral("scan height"), QStringLiteral("1f")));
            // Allocated once the cloud has its size and all layers exist. The pointers to the data
            // are taken only after this.
            for (ColorType* layer : { normals, colour, reflectance, height })
                layer->allocateData(n);
            auto* normal_values = static_cast<float*>(normals->readData());
            auto* colour_values = static_cast<std::uint8_t*>(colour->readData());
            auto* reflectance_values = static_cast<float*>(reflectance->readData());
            auto* height_values = static_cast<float*>(height->readData());
            for (std::uint32_t i = 0; i < n; ++i) {
                // Columns are 0.25 apart, rows 0.5, and the height rises by 0.01 per point: point
                // 9 is at (0.25, 0.5, 0.09).
                const Eigen::Vector3f p(0.25f * float(i % 8), 0.5f * float(i / 8), 0.01f * float(i));
                // The y part is 1 throughout, so the vector is never zero and can be normalised.
                const Eigen::Vector3f normal = Eigen::Vector3f(float(i % 3), 1.0f, float(i % 5)).normalized();
                for (int k = 0; k < 3; ++k) {
                    cloud.points()[3 * i + k] = p[k];
                    normal_values[3 * i + k] = normal[k];
                    // The value wraps at 256: point 39 has 429 + 140 = 569 in its third channel,
                    // stored as 57. The export test computes its expected colours with the same
                    // formula, so the two must change together.
                    colour_values[3 * i + k] = static_cast<std::uint8_t>(11 * i + 70 * k);
                }
                reflectance_values[i] = float(i);
                // Falls from 100 to 80.5 in halves, which a float holds exactly, so the expected
                // doubles match without rounding.
                height_values[i] = 100.0f - 0.5f * float(i);
            }
            cloud.targets().push_back(std::make_shared<Model::TargetPoint>());
            cloud.recompute_num_valid_points();
            cloud.computeBoundingBox();
            EXPECT_TRUE(cloud.save(true));
        }
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addModel(path));
        EXPECT_NE(item, nullptr);
        if (item)
            item->load();
        return item;
    }

    // What the file must hold, for the check script: the cloud's points and normals, the colours
    // (none when empty) and the one-value layers as their property names.
    QString expectation(UnstructuredPointCloud& cloud, const std::vector<std::uint8_t>& colours)
    {
        // Each call gets a new folder, so a colour file written for an earlier case cannot be
        // taken for part of a case without colours.
        const QString folder = dir.filePath(QStringLiteral("expected%1").arg(++expectations));
        EXPECT_TRUE(QDir().mkpath(folder));
        // Points and normals are read from memory below, so the cloud must be loaded first.
        EXPECT_TRUE(cloud.load());
        // An ASSERT in this lambda leaves only the lambda. The failure is recorded, but the
        // remaining files are still written.
        const auto write = [&](const QString& name, const void* data, std::size_t bytes) {
            QFile file(QDir(folder).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(static_cast<const char*>(data), qint64(bytes)), qint64(bytes));
        };
        std::vector<double> points, normals, reflectance, height;
        // The lookup's result is used unchecked, so the cloud passed in must have its normals
        // layer.
        const auto* inclination = static_cast<const float*>(cloud.findColor(layername::INCLINATION)->readData());
        for (std::uint32_t i = 0; i < 3 * n; ++i) {
            points.push_back(cloud.points()[i]);
            normals.push_back(inclination[i]);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            // Computed from the formulas and not copied from the cloud, so a layer damaged on the
            // way would be noticed. They must match the values in add_map_cloud.
            reflectance.push_back(double(i));
            height.push_back(100.0 - 0.5 * double(i));
        }
        write(QStringLiteral("points.f64"), points.data(), points.size() * sizeof(double));
        write(QStringLiteral("normals.f64"), normals.data(), normals.size() * sizeof(double));
        // Without colours the file is left out altogether instead of being written empty.
        if (!colours.empty())
            write(QStringLiteral("colors.u8"), colours.data(), colours.size());
        write(QStringLiteral("Reflectance.f64"), reflectance.data(), reflectance.size() * sizeof(double));
        write(QStringLiteral("scan_height.f64"), height.data(), height.size() * sizeof(double));
        // The layer "scan height" is expected with an underscore in place of its blank, here as
        // well as in the name of its values file.
        const QByteArray floats("Reflectance\nscan_height\n");
        write(QStringLiteral("floats.txt"), floats.constData(), std::size_t(floats.size()));
        return folder;
    }

    // The script's exit code decides, with 0 meaning a match. Its output is printed only on
    // failure, to show what differed.
    void check_file(const QString& ply, const QString& expected)
    {
        QString output;
        EXPECT_EQ(ambrel_test::run_script(QStringLiteral("enriched_ply_check.py"), { ply, expected }, &output), 0)
            << ply.toStdString() << "\n" << output.toStdString();
    }

    // Starts at 0 for each test, because the fixture is built anew every time.
    int expectations = 0;
};

} // namespace

// Names are matched without regard to case, so "color" still comes before "REFLECTANCE". Layers
// outside the preferred ones keep their given order, as "a" and "b" do, and "(None)" is offered
// even when there are no layers.
TEST(MeshToCloudExportLayers, PreferredColourLayersComeFirstAndNoneLast)
{
    const struct {
        QStringList layers;
        QStringList offered;
    } cases[] {
        { { "intensity", "rgb", "Inclination" }, { "rgb", "intensity", "Inclination", "(None)" } },
        { { "Reflectance", "Color", "RGB" }, { "Color", "RGB", "Reflectance", "(None)" } },
        { { "a", "REFLECTANCE", "b", "color" }, { "color", "REFLECTANCE", "a", "b", "(None)" } },
        { {}, { "(None)" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeshToCloudTool::colorLayerChoices(c.layers), c.offered) << c.layers.join(',').toStdString();
}

TEST_F(MeshToCloudExportTest, TheMapIsWrittenWithNormalsColoursAndFloatLayersThatOpen3DReads)
{
    if (!QFileInfo::exists(ambrel_test::python_program()))
        GTEST_SKIP() << "no python3 with numpy and Open3D";
    UnstructuredPointCloudItem* item = add_map_cloud();
    ASSERT_NE(item, nullptr);
    MeshToCloudTool panel;
    drop(panel, panel.form()->single_cloud_page, { item }, true);
    EXPECT_TRUE(panel.form()->exportToEnrichedPlyButton->isEnabled());

    std::vector<std::uint8_t> own, grey, black(3 * n, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            own.push_back(static_cast<std::uint8_t>(11 * i + 70 * k));
            // The values 0 to 39 are stretched over 0 to 255 and repeated in all three channels:
            // point 20 gives 255 * 20 / 39 = 130.8, rounded to 131.
            grey.push_back(static_cast<std::uint8_t>(std::lround(255.0 * i / (n - 1))));
        }
    using Action = MeshToCloudTool::LayerAction;
    // The cases share one cloud and generated layers stay on it. By the last case it holds two
    // more colour layers than at the start, and the file must still come out without colours.
    const struct {
        const char* file; // without ".ply" the export adds it
        QString layer;
        Action action;
        QString exportedLayer;
        const std::vector<std::uint8_t>* colours;
    } cases[] {
        { "own.ply", layername::COLOR, Action::None, layername::COLOR, &own },
        { "grey", layername::REFLECTANCE, Action::ConvertToRgb, "Reflectance_RGB", &grey },
        { "black.txt", QString(), Action::GenerateBlack, "Black_RGB", &black },
        { "plain.PLY", QString(), Action::None, QString(), nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        QString path = dir.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(panel.exportEnrichedPly(path, c.layer, c.action));
        // Follows the export's own rule: "grey" becomes "grey.ply" and "black.txt" becomes
        // "black.txt.ply", while "plain.PLY" stays as it is because case is ignored.
        if (!path.endsWith(QStringLiteral(".ply"), Qt::CaseInsensitive))
            path += QStringLiteral(".ply");
        ASSERT_TRUE(QFileInfo::exists(path));
        // A generated layer is kept with the cloud, in its file as well.
        if (!c.exportedLayer.isEmpty()) {
            std::unique_ptr<UnstructuredPointCloud> saved(
                UnstructuredPointCloud::load_from_xml_file(item->getUpc()->getFilePath()));
            ASSERT_NE(saved, nullptr);
            EXPECT_NE(saved->findColor(c.exportedLayer), nullptr);
        }
        // The expected files are built after the export from the cloud as it is now. A case
        // without a colour list passes an empty one.
        check_file(path, expectation(*item->getUpc(), c.colours ? *c.colours : std::vector<std::uint8_t> {}));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("black.txt"))));
    // The item is loaded again after each export.
    EXPECT_NE(item->getUpc()->points(), nullptr);
}

TEST_F(MeshToCloudExportTest, ThePanelsButtonAsksForTheLayerAndTheFile)
{
    UnstructuredPointCloudItem* item = add_map_cloud();
    ASSERT_NE(item, nullptr);
    MeshToCloudTool panel;
    drop(panel, panel.form()->single_cloud_page, { item }, true);
    AmbrelCommandsFactory factory(plugin.get());
    zk::ExtensionSystem* extensions = zk_application::instance()->extension_system();
    // The factory is a local object, so its registration lasts only for this test and is undone at
    // the end, before it is destroyed.
    extensions->addObject(&factory);
    const QString path = dir.filePath(QStringLiteral("asked.ply"));
    QStringList offered;
    QString question;
    // The later dialogs open only after this one is accepted, so their handlers are set up inside
    // this one, ahead of accept().
    zkw_test::when_modal_shows<QInputDialog>([&](QInputDialog* dialog) {
        offered = dialog->comboBoxItems();
        dialog->setTextValue(layername::REFLECTANCE);
        // The chosen layer has one value per point and is no colour yet, hence the question.
        // Answering yes is what creates the "Reflectance_RGB" layer checked below.
        zkw_test::answer_message_box(QMessageBox::Yes, &question);
        zkw_test::when_modal_shows<QFileDialog>(
            [&](QFileDialog* files) { zkw_test::type_into_file_dialog(files, path); }, 20000);
        dialog->accept();
    });
    panel.form()->exportToEnrichedPlyButton->click();
    // The cloud holds its layers as Inclination, Color, Reflectance and scan height. The list puts
    // the preferred ones first and keeps the order of the rest.
    EXPECT_EQ(offered,
        QStringList({ "Color", "Reflectance", "Inclination", "scan height", "(None)" }));
    EXPECT_TRUE(question.startsWith(QStringLiteral("Do you want to convert the color layer to the RGB format?")))
        << question.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_NE(item->getUpc()->findColor(QStringLiteral("Reflectance_RGB")), nullptr);
    extensions->removeObject(&factory);
}

TEST_F(MeshToCloudExportTest, ALayerThatCannotBeWrittenIsRemovedAndNothingIsExported)
{
    UnstructuredPointCloudItem* item = add_map_cloud();
    ASSERT_NE(item, nullptr);
    MeshToCloudTool panel;
    drop(panel, panel.form()->single_cloud_page, { item }, true);
    UnstructuredPointCloud* cloud = item->getUpc();
    // Taken before the first attempt, to show that a failed export leaves no layer behind.
    const int layers = cloud->getNumColors();

    // A folder where the black layer's data file would go: the write cannot replace it.
    ColorType probe(QStringLiteral("Black_RGB"), QStringLiteral("3b"));
    // The probe only supplies the file name: it has the name and type of the layer the export
    // generates, so the folder takes the place its data file would need.
    ASSERT_TRUE(QDir(cloud->getSubfolderPath()).mkpath(probe.defaultFileName()));
    const QString blocked = dir.filePath(QStringLiteral("blocked.ply"));
    EXPECT_FALSE(panel.exportEnrichedPly(blocked, QString(), MeshToCloudTool::LayerAction::GenerateBlack));
    // The layer was added to the cloud before its data could be written, so the failure has to
    // take it out again, and no export file may appear.
    EXPECT_EQ(cloud->findColor(QStringLiteral("Black_RGB")), nullptr);
    EXPECT_EQ(cloud->getNumColors(), layers);
    EXPECT_FALSE(QFileInfo::exists(blocked));

    // A layer only in memory is not in the copy read from the file: refused, nothing written.
    auto* unsaved = cloud->addColor(new ColorType(QStringLiteral("unsaved"), QStringLiteral("3b")));
    unsaved->allocateData(cloud->getNumPoints());
    // The layer's data file does get written to the cloud's folder. What is missing is its entry
    // in the cloud's saved description.
    unsaved->setPathName(cloud->getSubfolderPath());
    ASSERT_TRUE(unsaved->writeData());
    // With both flags cleared the cloud counts as unchanged. Otherwise a save ahead of the export
    // could put the layer into the description, and the refusal would not be reached.
    cloud->resetModifiedAttributes();
    cloud->resetModifiedBinaries();
    const QString missing = dir.filePath(QStringLiteral("missing.ply"));
    EXPECT_FALSE(panel.exportEnrichedPly(missing, QStringLiteral("unsaved"), MeshToCloudTool::LayerAction::None));
    EXPECT_FALSE(QFileInfo::exists(missing));
}
