/*
 * Drives a panel that takes one grid cloud from the project, offers some of its one-float layers
 * for inspection and starts a computation on the chosen one. Small synthetic clouds go into the
 * project tree, are handed to a panel made anew for the test, and the panel is then worked through
 * its setters, mouse clicks or dropped data. Outcomes are read from its layer list, status line,
 * finished signal and the captured log. The tree, the selection and the length unit outlive a
 * test, so tests take their items out and put shared settings back. Compute is pressed just where
 * a refusal is expected, so no change image is ever produced here.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Recipe.h>

#include <change_detection/ChangeDetectionPanel.h>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Units.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <DoubleAdaptedLineEdit.h>

#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// A grid of width x height points in a plane with the given layers (name, type tag); layers of one
// float hold 0.01 everywhere. Every point is drawable.
GridPointCloud* cd_grid(int width, int height, const QList<QPair<QString, QString>>& layers)
{
    // The caller receives a bare pointer; the tests pass it to the tree's addItem and later remove
    // the item it gave.
    auto* cloud = new GridPointCloud();
    cloud->resize(width, height);
    float* p = cloud->points();
    for (int i = 0; i < width * height; ++i) {
        // Points are stored row by row, 1 cm apart: at width 6, i = 8 is column 2 of row 1, which
        // gives (0.02, 0.01, 2).
        p[3 * i] = 0.01f * (i % width);
        p[3 * i + 1] = 0.01f * (i / width);
        p[3 * i + 2] = 2.0f;
    }
    for (const auto& [name, tag] : layers) {
        ColorType* layer = cloud->addColor(new ColorType(name, tag));
        // One float per point makes the buffer width * height floats long, which the fill below
        // relies on. Layers with other tags keep whatever content they were created with.
        if (tag == QLatin1String("1f")) {
            auto* values = static_cast<float*>(layer->readData());
            std::fill(values, values + width * height, 0.01f);
        }
    }
    // Has to follow the writing of the points. The panel compares the number of visible points
    // with its minimum, and a 6 x 5 grid is expected to count 30.
    cloud->recompute_num_valid_points();
    return cloud;
}

// Holds the two inputs the panel demands, "Inclination" of three values and "Radius" of one, a
// colour layer that is not of floats, and two candidates for inspection. The order matters:
// "Height" before "Distance" is the order in which the panel must list them.
const QList<QPair<QString, QString>> cd_complete_layers { { "Inclination", "3f" }, { "Radius", "1f" },
    { "RGB", "3b" }, { "Height", "1f" }, { "Distance", "1f" } };

// Looks a child widget up by type and object name, so renaming a widget in the panel breaks these
// tests. A miss is recorded with EXPECT_NE because the fatal ASSERT_NE works only in functions
// that return void.
template<class W> W* cd_field(QWidget* panel, const char* name)
{
    auto* w = panel->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Copies the current settings and replaces the length unit alone, so the other units stay as they
// were. The change goes to the shared instance and lasts until it is set back.
void cd_set_length_unit(UnitsOfMeasure::LengthUnit unit)
{
    UnitsOfMeasure::UMSettings settings = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    settings.lengthUnit = unit;
    UnitsOfMeasure::instance()->setUnitsOfMeasure(settings);
}

// The panel as the recipe window makes it for key 32, on its own: the main window is shared by the
// program's tests, whose views a panel in its dock would resize.
class ChangeDetectionPanelTool : public ::testing::Test
{
protected:
    // GoogleTest makes a new fixture object for each test, so values left in one panel's widgets
    // do not reach the next panel through this member. A fatal failure in here keeps the test body
    // from running.
    void SetUp() override
    {
        w5mw_test::ready_controller();
        // The factory's result is cast to the concrete class; a widget of another class registered
        // for the key yields null and fails the assertion below.
        panel.reset(qobject_cast<ChangeDetectionPanel*>(
            RecipyWindowFactory::instance().create(RecipeWindow::ChangeDetection)));
        ASSERT_NE(panel, nullptr);
        panel->show();
    }
    std::unique_ptr<ChangeDetectionPanel> panel;
};

} // namespace

TEST_F(ChangeDetectionPanelTool, RegisteredForKey32WithTheDefaultsInTheCurrentLengthUnit)
{
    EXPECT_EQ(panel->objectName(), QStringLiteral("ChangeDetectionPanel"));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Change detection"));
    EXPECT_EQ(cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->value(), 1000);
    EXPECT_EQ(cd_field<QSpinBox>(panel.get(), "neighbourhoodSize")->value(), 16);
    auto* resolution = cd_field<DoubleAdaptedLineEdit>(panel.get(), "supervoxelResolution");
    auto* error = cd_field<DoubleAdaptedLineEdit>(panel.get(), "registrationError");
    // The actual value is in metres whatever unit is displayed; the loop below checks value(),
    // which follows the unit.
    EXPECT_DOUBLE_EQ(resolution->actualValue(), 0.1);
    EXPECT_DOUBLE_EQ(error->actualValue(), 0.01);
    EXPECT_EQ(resolution->dimensionType(), Length);
    EXPECT_EQ(error->dimensionType(), Length);
    // Expected field values are the metre defaults converted: 0.1 m is 100 mm, 10 cm, or 0.1 /
    // 0.3048, about 0.328 ft.
    const struct
    {
        UnitsOfMeasure::LengthUnit unit;
        double resolution;
        double error;
    } cases[] = {
        { UnitsOfMeasure::Meters, 0.1, 0.01 },
        { UnitsOfMeasure::Millimeters, 100.0, 10.0 },
        { UnitsOfMeasure::Centimeters, 10.0, 1.0 },
        { UnitsOfMeasure::Feet, 0.1 / 0.3048, 0.01 / 0.3048 },
    };
    // The same panel goes through every unit, so this also shows that fields already on screen are
    // converted when the unit changes, not just when the panel is built.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.unit));
        cd_set_length_unit(c.unit);
        EXPECT_NEAR(resolution->value(), c.resolution, 1e-9);
        EXPECT_NEAR(error->value(), c.error, 1e-9);
        EXPECT_TRUE(panel->findChild<QLabel*>(QStringLiteral("changeImage"))
                        ->toolTip()
                        .contains(UnitsOfMeasure::instance()->currLengthSuffix()))
            << "the scale's tooltip speaks the current unit";
    }
    // The unit is shared by the whole program; later tests expect metres.
    cd_set_length_unit(UnitsOfMeasure::Meters);
}

// Needs no fixture, since the scale comes from a static function and no panel is involved.
TEST(ChangeDetectionPanelScale, KeepsTheInvariantsOfTheProcessor)
{
    const change_detection::color_lut scale = ChangeDetectionPanel::defaultColorScale();
    // Number of colours on one side of zero; the histogram has one bin for each colour of both
    // sides, hence 2 * n.
    const std::size_t n = scale.m_positive_seq.size();
    EXPECT_GT(scale.maximum, 1e-8);
    EXPECT_GT(n, 1u);
    EXPECT_EQ(scale.m_negative_seq.size(), n);
    // Fatal, because the loop below indexes the histogram up to 2 * n - 1.
    ASSERT_EQ(scale.m_histogram.size(), 2 * n);
    // Bins run from the most negative through zero to the most positive, without gaps.
    for (std::size_t b = 0; b < 2 * n; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(scale.m_histogram[b].index, int(b));
        // The strict comparison rules out empty bins. It also settles the signs of the infinite
        // ends checked below: a lower bound under its upper one can only be minus infinity, and
        // the last upper bound only plus infinity.
        EXPECT_LT(scale.m_histogram[b].lower, scale.m_histogram[b].upper);
        if (b > 0)
            EXPECT_EQ(scale.m_histogram[b].lower, scale.m_histogram[b - 1].upper);
    }
    // Bin n is the first one of the positive side and starts at exactly zero; with n = 4, bins 0
    // to 3 would be negative and 4 to 7 positive.
    EXPECT_EQ(scale.m_histogram[n].lower, 0.0);
    // Open ends give every finite distance a bin, however far it lies beyond the scale's maximum.
    EXPECT_TRUE(std::isinf(scale.m_histogram.front().lower));
    EXPECT_TRUE(std::isinf(scale.m_histogram.back().upper));
}

TEST_F(ChangeDetectionPanelTool, TakesOneGridCloudAndListsItsLayersOfOneFloat)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    // Added and later selected ahead of the grid, so the panel has to pass over an item of the
    // wrong kind to find its cloud.
    TreeItem* plain = tree->addItem(new UnstructuredPointCloud());
    auto* grid = qobject_cast<GridPointCloudItem*>(tree->addItem(cd_grid(6, 5, cd_complete_layers)));
    ASSERT_NE(grid, nullptr);

    // "Use selection" takes the first grid cloud of the selection.
    w5mw_test::ready_controller()->workspaceManager()->projectSelectionModel()->setSelectedItems({ plain, grid });
    EXPECT_TRUE(panel->itemAccepted());
    EXPECT_EQ(panel->cloud(), grid);
    EXPECT_EQ(panel->inspectionLayers(), (QStringList { QStringLiteral("Height"), QStringLiteral("Distance") }))
        << "the radius measures no change";
    EXPECT_TRUE(panel->inspectionLayer().isEmpty()) << "no layer is known to hold distances: none is chosen";
    // The semantics change while the panel already holds the cloud, so setCloud is called again to
    // make it choose afresh. "Distance" must now win although "Height" comes first in the list.
    grid->getGpc()->findColor(QStringLiteral("Distance"))->setDataSemantics(ColorType::Distance);
    panel->setCloud(grid);
    EXPECT_EQ(panel->inspectionLayer(), QStringLiteral("Distance")) << "a distance layer before any other";
    // A layer that is not offered is refused, here one of three bytes per point.
    EXPECT_FALSE(panel->setInspectionLayer(QStringLiteral("RGB")));

    // The drop area takes grid clouds only; a plain cloud keeps the panel's cloud.
    auto* drop = panel->findChild<RecipyDropWidget*>(QStringLiteral("changeCloud"));
    ASSERT_NE(drop, nullptr);
    EXPECT_TRUE(drop->acceptsItem(grid));
    EXPECT_FALSE(drop->acceptsItem(plain));
    // Emptied first, so that the grid found after the drop can only have come from the drop.
    panel->setCloud(nullptr);
    // Carries both items, the plain cloud first. The drag and drop events do not own the mime
    // data, so it has to live until both have been delivered.
    std::unique_ptr<QMimeData> data(tree->mimeData({ tree->indexOf(plain), tree->indexOf(grid) }));
    QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(drop, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(drop, &dropped);
    EXPECT_EQ(panel->cloud(), grid);

    // The cloud removed from the project leaves the panel without one.
    tree->removeItem(grid);
    // The test does not tell the panel of the removal; the panel has to notice it and drop its
    // pointer to the item.
    EXPECT_EQ(panel->cloud(), nullptr);
    tree->removeItem(plain);
    // The selection model belongs to the shared controller, so nothing may stay selected for later
    // tests.
    w5mw_test::ready_controller()->workspaceManager()->projectSelectionModel()->setSelectedItems({});
}

// A cloud whose only layers of one value are the processor's own inputs has no inspection layer: none
// is offered and Compute refuses instead of painting nothing.
TEST_F(ChangeDetectionPanelTool, NeverOffersTheRadiusOrTheNormalsAsInspectionLayer)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    // In the last set the normals have one value per point and would pass as a candidate by type;
    // they must be left out by name.
    const QList<QPair<QString, QString>> layerSets[] = {
        { { "Inclination", "3f" }, { "Radius", "1f" } },
        { { "Inclination", "3f" }, { "Radius", "1f" }, { "RGB", "3f" } },
        { { "Inclination", "1f" }, { "Radius", "1f" } },
    };
    for (const auto& layers : layerSets) {
        GridPointCloud* cloud = cd_grid(6, 5, layers);
        cloud->setObjectName(QStringLiteral("grid"));
        auto* item = qobject_cast<GridPointCloudItem*>(tree->addItem(cloud));
        ASSERT_NE(item, nullptr);
        panel->setCloud(item);
        EXPECT_TRUE(panel->inspectionLayers().isEmpty()) << panel->inspectionLayers().join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(panel->inspectionLayer().isEmpty());
        EXPECT_EQ(panel->statusText(), QStringLiteral("The cloud has no inspection layer."));
        // Below the 30 points of the grid, so the minimum number of points cannot be the reason
        // for the refusal.
        cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(10);
        // The spy must exist before the click, as it records only signals emitted after its
        // construction.
        QSignalSpy finished(panel.get(), &ChangeDetectionPanel::computationFinished);
        QTest::mouseClick(cd_field<QPushButton>(panel.get(), "computeChanges"), Qt::LeftButton);
        EXPECT_FALSE(panel->isComputing());
        EXPECT_EQ(finished.count(), 0);
        EXPECT_TRUE(panel->changeImage().isNull());
        // With normals of one value Compute may complain about the normals instead, so the text is
        // compared only for the sets whose first layer, the normals, has three values.
        if (layers[0].second == QLatin1String("3f"))
            EXPECT_EQ(panel->statusText(), QStringLiteral("The cloud has no inspection layer."));
        panel->setCloud(nullptr);
        tree->removeItem(item);
    }
    cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(1000);
}

// The standard layers that measure something else are never offered, whatever their semantics; any
// other layer of one value is, in the cloud's order, and only one of distances is chosen.
TEST_F(ChangeDetectionPanelTool, OffersOnlyLayersThatMayHoldAChangeAndChoosesOnlyDistances)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    // Excluded by name alone. The second case gives four of them distance semantics and still
    // expects an empty list.
    const QStringList others { "Curvature", "Reflectance", "3D Reflectance", "Range", "Confidence", "AMBREL_Confidence",
        "AmbientLight", "GPSTime", "Timestamps", "Supervoxel", "Altitudes on X axis", "Altitudes on Y axis",
        "Altitudes on Z axis", "Changes Threshold", "Changes Regions", "AMBREL_Closestcam", "Color", "RGB",
        "AMBREL_Recolorized", "HitCount", "VoxCount" };
    const struct
    {
        const char* what;
        QStringList layers;       // of one float, after "Inclination" and "Radius"
        QStringList distances;    // of them, those of distance semantics
        QStringList offered;
        // An empty string stands for no layer chosen.
        const char* chosen;
    } cases[] = {
        { "only curvature", { "Curvature" }, {}, {}, "" },
        { "every other standard layer, altitudes as distances", others,
            { "Altitudes on X axis", "Altitudes on Y axis", "Altitudes on Z axis", "Range" }, {}, "" },
        { "an imported layer of its own name", { "Curvature", "M3C2 distance" }, {}, { "M3C2 distance" }, "" },
        { "an imported layer of distances", { "Reflectance", "C2C absolute distances" }, { "C2C absolute distances" },
            { "C2C absolute distances" }, "C2C absolute distances" },
        { "the first of the distance layers", { "Height", "Range", "Changes", "Distance" }, { "Range", "Changes", "Distance" },
            { "Height", "Changes", "Distance" }, "Changes" },
    };
    // In the last case "Range" is excluded by name although it holds distances, which leaves
    // "Height", "Changes" and "Distance". "Height" has no distance semantics, so "Changes" is
    // chosen as the first that has. In the third case the word "distance" in the layer's name is
    // not enough: the layer is offered but not chosen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QList<QPair<QString, QString>> layers { { "Inclination", "3f" }, { "Radius", "1f" } };
        for (const QString& name : c.layers)
            layers.append({ name, "1f" });
        GridPointCloud* cloud = cd_grid(6, 5, layers);
        for (const QString& name : c.distances)
            cloud->findColor(name)->setDataSemantics(ColorType::Distance);
        // The panel's messages quote this name, as in the expected text about the cloud "grid"
        // below.
        cloud->setObjectName(QStringLiteral("grid"));
        auto* item = qobject_cast<GridPointCloudItem*>(tree->addItem(cloud));
        ASSERT_NE(item, nullptr);
        panel->setCloud(item);
        EXPECT_EQ(panel->inspectionLayers(), c.offered) << panel->inspectionLayers().join(',').toStdString();
        EXPECT_EQ(panel->inspectionLayer(), QString::fromUtf8(c.chosen));
        EXPECT_EQ(panel->statusText(), c.offered.isEmpty() ? QStringLiteral("The cloud has no inspection layer.")
                                                           : QStringLiteral("Choose the inspection layer and press Compute."));
        // Nothing is computed on a layer the user did not choose.
        cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(10);
        QSignalSpy finished(panel.get(), &ChangeDetectionPanel::computationFinished);
        // Tests the first character, so Compute is pressed only in the cases where the panel chose
        // nothing.
        if (!*c.chosen) {
            QTest::mouseClick(cd_field<QPushButton>(panel.get(), "computeChanges"), Qt::LeftButton);
            EXPECT_FALSE(panel->isComputing());
            EXPECT_EQ(finished.count(), 0);
            EXPECT_EQ(panel->statusText(), c.offered.isEmpty()
                    ? QStringLiteral("The cloud has no inspection layer.")
                    : QStringLiteral("Choose the inspection layer: no layer of the cloud \"grid\" is known to hold distances."));
        }
        // The panel lets go of the cloud before the item leaves the tree.
        panel->setCloud(nullptr);
        tree->removeItem(item);
    }
    cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(1000);
}

// Every refusal before the processor starts is a message (a box, logged when boxes answer by
// themselves) and the panel's status line; nothing is computed.
TEST_F(ChangeDetectionPanelTool, RefusalsAreShownAsMessages)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    // Each case fails one condition. The messages also pin the order of the checks: with complete
    // layers and enough points, an unchosen layer is reported rather than the missing plug-in, so
    // that check comes before the one for the processor.
    const struct
    {
        const char* what;
        QList<QPair<QString, QString>> layers; // empty: no cloud at all
        // The grid has 30 points: 10 lets a case get past the count, 1000 makes the count itself
        // the reason.
        int minPoints;
        const char* retype; // a 1f layer replaced by a 3f one of the name after choosing it
        // Expected as it stands in the status line and, behind the prefix "Change detection: ", in
        // the log.
        QString message;
        bool choose = true; // "Distance" chosen as the inspection layer where the cloud has it
    } cases[] = {
        { "no cloud", {}, 1000, nullptr,
            "Drop a grid cloud into the panel, or select one in the project and use the selection." },
        { "no normals", { { "Radius", "1f" }, { "Distance", "1f" } }, 10, nullptr,
            "The cloud \"grid\" has no layer \"Inclination\" of three values per point (its normals), which "
            "change detection needs." },
        { "normals of one value", { { "Inclination", "1f" }, { "Radius", "1f" }, { "Distance", "1f" } }, 10, nullptr,
            "The cloud \"grid\" has no layer \"Inclination\" of three values per point (its normals), which "
            "change detection needs." },
        { "no radius", { { "Inclination", "3f" }, { "Distance", "1f" } }, 10, nullptr,
            "The cloud \"grid\" has no layer \"Radius\" of one value per point (the spacing of its points), which "
            "change detection needs." },
        { "radius of three values", { { "Inclination", "3f" }, { "Radius", "3f" }, { "Distance", "1f" } }, 10,
            nullptr,
            "The cloud \"grid\" has no layer \"Radius\" of one value per point (the spacing of its points), which "
            "change detection needs." },
        { "inspection layer of the wrong type", cd_complete_layers, 10, "Distance",
            "The layer \"Distance\" of the cloud \"grid\" is not a layer of one value per point." },
        { "too few visible points", cd_complete_layers, 1000, nullptr,
            "The cloud \"grid\" has 30 visible points, fewer than the minimum of 1000." },
        { "no processor", cd_complete_layers, 10, nullptr,
            "Change detection is not available: its plug-in is not loaded." },
        { "no layer chosen", cd_complete_layers, 10, nullptr,
            "Choose the inspection layer: no layer of the cloud \"grid\" is known to hold distances.", false },
    };
    // The panel is reused for all cases, so a status left by one case must be replaced by the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GridPointCloudItem* item = nullptr;
        if (!c.layers.isEmpty()) {
            GridPointCloud* cloud = cd_grid(6, 5, c.layers);
            cloud->setObjectName(QStringLiteral("grid"));
            item = qobject_cast<GridPointCloudItem*>(tree->addItem(cloud));
            ASSERT_NE(item, nullptr);
        }
        panel->setCloud(item);
        if (c.choose && panel->inspectionLayers().contains(QStringLiteral("Distance")))
            ASSERT_TRUE(panel->setInspectionLayer(QStringLiteral("Distance")));
        cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(c.minPoints);
        // The layer is swapped after it was chosen, so the panel holds a name whose layer now has
        // three values per point. Compute therefore has to check the type itself and cannot rely
        // on the list it offered earlier.
        if (c.retype) {
            ASSERT_TRUE(panel->setInspectionLayer(QString::fromLatin1(c.retype)));
            GridPointCloud* cloud = item->getGpc();
            cloud->removeColor(cloud->findColor(QString::fromLatin1(c.retype)));
            cloud->addColor(new ColorType(QString::fromLatin1(c.retype), QStringLiteral("3f")));
        }
        QSignalSpy finished(panel.get(), &ChangeDetectionPanel::computationFinished);
        // Capturing has to begin before the click, since the message is logged while the click is
        // handled.
        w5mw_test::log_capture log;
        QTest::mouseClick(cd_field<QPushButton>(panel.get(), "computeChanges"), Qt::LeftButton);
        // Refusals happen within the click, so the state can be read at once without running the
        // event loop.
        EXPECT_FALSE(panel->isComputing());
        EXPECT_EQ(panel->statusText(), c.message);
        EXPECT_TRUE(log.has(QStringLiteral("Change detection: ") + c.message, 8));
        EXPECT_TRUE(panel->changeImage().isNull());
        EXPECT_TRUE(panel->statisticsText().isEmpty());
        EXPECT_EQ(finished.count(), 0);
        panel->setCloud(nullptr);
        if (item)
            tree->removeItem(item);
    }
    // Back to 1000, the default that the first test expects.
    cd_field<QSpinBox>(panel.get(), "minVisiblePoints")->setValue(1000);

    // Without a result there is nothing to save.
    w5mw_test::log_capture log;
    // Called directly because the save button is disabled without a result, as checked below; the
    // function has to refuse on its own, with an empty return value and a status message.
    EXPECT_TRUE(panel->saveChangeImage().isEmpty());
    EXPECT_EQ(panel->statusText(), QStringLiteral("There is no change image yet: press Compute first."));
    EXPECT_FALSE(cd_field<QPushButton>(panel.get(), "saveChangeImage")->isEnabled());
    EXPECT_FALSE(cd_field<QPushButton>(panel.get(), "copyChangeStatistics")->isEnabled());
}
