#include "change_test_scenes.hpp"
#include "cloud_change_plugin_test_support.hpp"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <change_detection/ChangeDetectionPanel.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Units.h>

#include <zk_test_support/log_capture.hpp>

#include <DoubleAdaptedLineEdit.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <malloc.h>

namespace {

using cloud_change_test::wall_scan;
using zk::test_support::log_capture;
using zk::utils::logging::log_level;

constexpr double pi = 3.14159265358979323846;

HostMainWindow* host_window()
{
    return qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
}

// As the project's settings change it: everything set, and everyone told.
void set_length_unit(UnitsOfMeasure::LengthUnit unit)
{
    UnitsOfMeasure::UMSettings settings = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    settings.lengthUnit = unit;
    UnitsOfMeasure::instance()->setUnitsOfMeasure(settings);
}

// The bytes the process holds from the allocator (small blocks and mapped ones); 0 where the allocator
// does not say.
std::size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TreeItemModel* tree()
{
    return host_window()->workspaceManager()->projectHierarchy();
}

// The panel as the user opens it: the command, then the cloud selected and "Use selection".
class ChangeDetectionPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_NE(host_window(), nullptr);
        ASSERT_TRUE(tree()->newProject(folder.filePath(QStringLiteral("changes.lum"))).has_value());
        zk::Command* command
            = host_window()->workspaceManager()->findCommand(QStringLiteral("lum.ui.actions.change.detection.tool"));
        ASSERT_NE(command, nullptr);
        command->action()->trigger();
        panel = qobject_cast<ChangeDetectionPanel*>(host_window()->recipeWindow()->currentRecipy());
        ASSERT_NE(panel, nullptr);
    }
    void TearDown() override
    {
        if (panel) {
            panel->cancel();
            if (panel->isComputing())
                QSignalSpy(panel, &ChangeDetectionPanel::computationFinished).wait(60000);
            panel->setCloud(nullptr);
        }
        tree()->closeProject();
    }

    GridPointCloudItem* add_wall(const wall_scan& wall, const QString& name = QStringLiteral("wall"))
    {
        std::unique_ptr<GridPointCloud> cloud = cloud_change_test::make_wall(wall, folder.filePath(name + ".rgp"));
        EXPECT_NE(cloud, nullptr);
        if (!cloud)
            return nullptr;
        cloud->setObjectName(name);
        auto* item = qobject_cast<GridPointCloudItem*>(tree()->addItem(cloud.release()));
        EXPECT_NE(item, nullptr);
        return item;
    }
    void use_selection(TreeItem* item)
    {
        host_window()->workspaceManager()->projectSelectionModel()->setSelectedItems({ item });
        auto* button = host_window()->recipeWindow()->findChild<QPushButton*>(QStringLiteral("useSelectionButton"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    template<class W> W* field(const char* name) const
    {
        auto* w = panel->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Clicks Compute and waits for the end; the result of computationFinished.
    bool click_compute()
    {
        QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
        QTest::mouseClick(field<QPushButton>("computeChanges"), Qt::LeftButton);
        if (!panel->isComputing())
            return false;
        EXPECT_TRUE(finished.wait(120000));
        return !finished.isEmpty() && finished.first().first().toBool();
    }

    QTemporaryDir folder;
    ChangeDetectionPanel* panel = nullptr;
};

} // namespace

TEST_F(ChangeDetectionPanelTest, ComputesTheChangeImageAndStatisticsOfAMovedPatch)
{
    const wall_scan wall;
    GridPointCloudItem* item = add_wall(wall);
    ASSERT_NE(item, nullptr);
    use_selection(item);
    ASSERT_EQ(panel->cloud(), item);
    EXPECT_EQ(panel->inspectionLayers(), (QStringList { QStringLiteral("Distance") })) << "never the radius";
    EXPECT_EQ(panel->inspectionLayer(), QStringLiteral("Distance"));

    ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();

    // The patch moved by 0.17 m: bin 9 of the default scale (0.15 ... 0.20 m), its fourth positive
    // colour. Painted cells lie in the patch widened by a supervoxel's reach, and the patch without
    // that margin is painted whole; column 0 has no visible point and stays clear.
    const QImage image = panel->changeImage();
    ASSERT_EQ(image.size(), QSize(wall.width, wall.height));
    const QRgb expected = ChangeDetectionPanel::defaultColorScale().m_positive_seq[3].rgba();
    const int margin = 6;
    const QRect outer = wall.changed.adjusted(-margin, -margin, margin, margin);
    const QRect inner = wall.changed.adjusted(margin, margin, -margin, -margin);
    std::uint64_t painted = 0;
    for (int v = 0; v < image.height(); ++v)
        for (int u = 0; u < image.width(); ++u) {
            const QRgb pixel = image.pixel(u, v);
            if (qAlpha(pixel) != 0) {
                ++painted;
                EXPECT_EQ(pixel, expected) << u << "," << v;
                EXPECT_TRUE(outer.contains(u, v)) << "painted outside the patch at " << u << "," << v;
                EXPECT_NE(u, 0);
            } else {
                EXPECT_FALSE(inner.contains(u, v)) << "clear inside the patch at " << u << "," << v;
            }
        }
    ASSERT_GT(painted, 0u);

    ASSERT_EQ(panel->statistics().size(), 1u);
    const change_detection::area_statistics& s = panel->statistics().front();
    EXPECT_EQ(s.total_samples, std::uint64_t(wall.width) * wall.height);
    EXPECT_EQ(s.valid_points, painted);
    EXPECT_EQ(s.mask_samples, 0u);
    EXPECT_EQ(s.positive.count, painted);
    EXPECT_EQ(s.negative.count, 0u);
    const double pointArea = pi * double(wall.radius) * double(wall.radius);
    EXPECT_NEAR(s.covered_area, painted * pointArea, 1e-5 * painted * pointArea);
    EXPECT_NEAR(s.positive.area, painted * pointArea, 1e-5 * painted * pointArea);
    EXPECT_NEAR(s.positive.weighted_change, painted * pointArea * wall.change, 1e-5 * painted * pointArea);
    EXPECT_EQ(s.positive.stats.median, wall.change);
    EXPECT_EQ(s.positive.stats.q1, wall.change);
    EXPECT_EQ(s.positive.stats.q3, wall.change);
    EXPECT_EQ(s.positive.stats.variance, 0.0f);
    EXPECT_TRUE(std::isnan(s.negative.stats.median));
    EXPECT_EQ(s.histogram.at(9).count, std::int32_t(painted));

    // The table as text, in metres here.
    set_length_unit(UnitsOfMeasure::Meters);
    const QStringList lines = panel->statisticsText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.value(0), QStringLiteral("Whole grid\tPositive\tNegative\tAll"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Points of changing supervoxels\t\t\t%1").arg(painted)));
    EXPECT_TRUE(lines.contains(QStringLiteral("Changed points\t%1\t0\t%1").arg(painted)));
    // The area rows say that they sum the points' discs.
    for (const char* row : { "Point discs πr², changing supervoxels (m²)\t", "Point discs πr², changed points (m²)\t",
             "Point discs πr² × change (m³)\t" })
        EXPECT_EQ(lines.filter(QString::fromUtf8(row)).size(), 1) << row;
    EXPECT_TRUE(lines.contains(QStringLiteral("Median change (m)\t0.170\t–\t0.170"))) << lines.join('\n').toStdString();
    QTest::mouseClick(field<QPushButton>("copyChangeStatistics"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), panel->statisticsText());
    // Other length units convert the lengths; areas stay in square metres.
    set_length_unit(UnitsOfMeasure::Millimeters);
    const QStringList inMillimetres = panel->statisticsText().split(QLatin1Char('\n'));
    set_length_unit(UnitsOfMeasure::Meters);
    EXPECT_TRUE(inMillimetres.contains(QStringLiteral("Median change (mm)\t170.000\t–\t170.000")))
        << inMillimetres.join('\n').toStdString();

    // Saved beside the project, never over an earlier image.
    QTest::mouseClick(field<QPushButton>("saveChangeImage"), Qt::LeftButton);
    const QString first = folder.filePath(QStringLiteral("wall_changes.png"));
    ASSERT_TRUE(QFileInfo::exists(first)) << panel->statusText().toStdString();
    EXPECT_EQ(QImage(first).convertToFormat(QImage::Format_ARGB32),
        image.convertToFormat(QImage::Format_ARGB32));
    EXPECT_EQ(panel->saveChangeImage(), folder.filePath(QStringLiteral("wall_changes_2.png")));
}

TEST_F(ChangeDetectionPanelTest, HandsTheProcessorTheParametersInMetresWhateverTheLengthUnit)
{
    GridPointCloudItem* item = add_wall(wall_scan {});
    ASSERT_NE(item, nullptr);
    panel->setCloud(item);
    set_length_unit(UnitsOfMeasure::Millimeters);
    auto* resolution = field<DoubleAdaptedLineEdit>("supervoxelResolution");
    auto* error = field<DoubleAdaptedLineEdit>("registrationError");
    EXPECT_DOUBLE_EQ(resolution->value(), 100.0) << "0.1 m shown in millimetres";
    EXPECT_DOUBLE_EQ(error->value(), 10.0);
    resolution->clear();
    QTest::keyClicks(resolution, QStringLiteral("50"));
    QTest::keyClick(resolution, Qt::Key_Return);
    error->clear();
    QTest::keyClicks(error, QStringLiteral("4"));
    QTest::keyClick(error, Qt::Key_Return);
    field<QSpinBox>("neighbourhoodSize")->setValue(12);
    set_length_unit(UnitsOfMeasure::Meters);
    EXPECT_DOUBLE_EQ(resolution->actualValue(), 0.05);

    log_capture log;
    ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
    EXPECT_TRUE(log.contains(log_level::info, "Supervoxel resolution: 0.05m"));
    EXPECT_TRUE(log.contains(log_level::info, "Supervoxel neighborhood size: 12"));
    EXPECT_TRUE(log.contains(log_level::debug, "Mean scan registration error: 0.004m"));
}

// A Cancel stops the running operation inside its long loops: the neighbour search and the
// supervoxel clustering end early, the next operation does not start, and a cancelled rerun leaves
// the last result of the cloud shown. The worker waits at a line it logs while Cancel is clicked.
TEST_F(ChangeDetectionPanelTest, CancelStopsInsideTheLongStepsAndKeepsTheLastResult)
{
    GridPointCloudItem* item = add_wall(wall_scan {});
    ASSERT_NE(item, nullptr);
    panel->setCloud(item);
    ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
    const QImage image = panel->changeImage();
    const QString table = panel->statisticsText();
    ASSERT_FALSE(image.isNull());
    ASSERT_FALSE(table.isEmpty());

    const struct
    {
        const char* gate;      // where the worker waits while Cancel is clicked
        const char* stopped;   // what it logs when it stops there
        const char* unreached; // what it would log at the end of the operation
    } cases[] = {
        { "Building neighbor indices", "Building neighbor indices cancelled", "Filling the neighbors indices took" },
        { "Supervoxel neighborhood size", "Building neighbor indices cancelled", "Filling the neighbors indices took" },
        { "Supervoxel iteration 1:", "Supervoxel extraction cancelled", "Supervoxel extraction took" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
        log_capture log;
        {
            cloud_change_test::log_gate gate(c.gate);
            QTest::mouseClick(field<QPushButton>("computeChanges"), Qt::LeftButton);
            ASSERT_TRUE(panel->isComputing());
            ASSERT_TRUE(gate.wait_for_arrival());
            EXPECT_TRUE(field<QPushButton>("cancelChanges")->isEnabled());
            QTest::mouseClick(field<QPushButton>("cancelChanges"), Qt::LeftButton);
            EXPECT_FALSE(field<QPushButton>("computeChanges")->isEnabled());
        }
        ASSERT_TRUE(finished.wait(60000));
        EXPECT_FALSE(finished.first().first().toBool());
        EXPECT_EQ(panel->statusText(), QStringLiteral("Change detection cancelled."));
        EXPECT_FALSE(log.containing(c.stopped).empty()) << "the operation stopped inside";
        EXPECT_TRUE(log.containing(c.unreached).empty()) << "the operation did not run to its end";
        EXPECT_TRUE(log.containing("Extracted").empty());
        EXPECT_TRUE(log.containing("Computing min threshold").empty()) << "the next operation did not start";
        EXPECT_EQ(panel->changeImage(), image) << "the last result stays";
        EXPECT_EQ(panel->statisticsText(), table);
        EXPECT_TRUE(field<QPushButton>("saveChangeImage")->isEnabled());
        EXPECT_TRUE(field<QPushButton>("computeChanges")->isEnabled());
    }

    EXPECT_TRUE(click_compute()) << panel->statusText().toStdString();
    EXPECT_EQ(panel->changeImage(), image);
}

// A cloud on which no point can vote (no usable radius, or no inspection value that is a number)
// tells so instead of painting nothing and saying "done"; the result of the cloud computed before
// it is no longer shown, nor its progress.
TEST_F(ChangeDetectionPanelTest, ACloudOnWhichNoPointVotesIsRefusedAndTheLastResultCleared)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const QString noRadius = QStringLiteral("No point of the cloud \"other\" has a usable radius (a positive spacing in "
                                            "its layer \"Radius\"), so no change can be told.");
    const QString noValue = QStringLiteral("No point of the cloud \"other\" with a usable radius has a number in the "
                                           "layer \"Distance\", so no change can be told.");
    const struct
    {
        const char* what;
        const char* layer;
        float value;
        const QString& message;
    } cases[] = {
        { "radius 0", "Radius", 0.0f, noRadius },
        { "negative radius", "Radius", -0.02f, noRadius },
        { "radius not a number", "Radius", nan, noRadius },
        { "infinite radius", "Radius", inf, noRadius },
        { "inspection not a number", "Distance", nan, noValue },
        { "infinite inspection", "Distance", -inf, noValue },
    };
    GridPointCloudItem* wall = add_wall(wall_scan {});
    ASSERT_NE(wall, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel->setCloud(wall);
        ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
        ASSERT_EQ(field<QProgressBar>("changeProgress")->value(), ChangeDetectionPanel::StepCount);

        GridPointCloudItem* other = add_wall(wall_scan {}, QStringLiteral("other"));
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(other->getGpc()->load());
        ColorType* layer = other->getGpc()->findColor(QString::fromLatin1(c.layer));
        ASSERT_NE(layer, nullptr);
        auto* values = static_cast<float*>(layer->readData());
        std::fill_n(values, other->getGpc()->getNumPoints(), c.value);
        layer->markModified();
        panel->setCloud(other);
        ASSERT_EQ(panel->inspectionLayer(), QStringLiteral("Distance"));

        QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
        log_capture log;
        QTest::mouseClick(field<QPushButton>("computeChanges"), Qt::LeftButton);
        EXPECT_FALSE(panel->isComputing());
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(panel->statusText(), c.message);
        EXPECT_TRUE(log.contains(log_level::warning, ("Change detection: " + c.message).toStdString()));
        EXPECT_TRUE(panel->changeImage().isNull());
        EXPECT_TRUE(panel->statistics().empty());
        EXPECT_TRUE(panel->statisticsText().isEmpty());
        EXPECT_EQ(field<QProgressBar>("changeProgress")->value(), 0);
        EXPECT_TRUE(field<QLabel>("changeImage")->pixmap(Qt::ReturnByValue).isNull());
        EXPECT_FALSE(field<QPushButton>("saveChangeImage")->isEnabled());
        EXPECT_FALSE(field<QPushButton>("copyChangeStatistics")->isEnabled());
        panel->setCloud(nullptr);
        tree()->removeItem(other);
    }
}

// However a run ends (done, cancelled in the clustering, refused because no point can vote), what the
// processor copied of the cloud (points, normals, radii, the inspection layer, the partition and the
// maps) is let go of: the heap in use comes back to where it stood before Compute, but for the result
// kept. The cloud stays loaded throughout, as the view holds it.
TEST_F(ChangeDetectionPanelTest, ARunLeavesNoCopyOfTheCloudBehindWhateverItsEnd)
{
    if (heap_in_use() == 0)
        GTEST_SKIP() << "the allocator does not tell the heap in use";
    wall_scan big;
    big.width = 500;
    big.height = 400;
    big.changed = QRect(150, 120, 140, 100);
    GridPointCloudItem* wall = add_wall(big);
    ASSERT_NE(wall, nullptr);
    ASSERT_TRUE(wall->getGpc()->load());
    GridPointCloudItem* flat = add_wall(big, QStringLiteral("flat"));
    ASSERT_NE(flat, nullptr);
    ASSERT_TRUE(flat->getGpc()->load());
    ColorType* radius = flat->getGpc()->findColor(QStringLiteral("Radius"));
    ASSERT_NE(radius, nullptr);
    std::fill_n(static_cast<float*>(radius->readData()), flat->getGpc()->getNumPoints(), 0.0f);
    radius->markModified();

    // Before each case a run on a small wall: what any run leaves for good (pools, caches, the log's
    // buffers) is there before measuring, and what a processor could still hold is of that wall only.
    GridPointCloudItem* small = add_wall(wall_scan {}, QStringLiteral("small"));
    ASSERT_NE(small, nullptr);
    // The points' coordinates alone, as the processor copies them: far more than the result.
    const std::size_t copies = std::size_t(big.width) * std::size_t(big.height) * 3 * sizeof(float);
    // The change image (four bytes a cell) and the statistics, with 1 MiB to spare.
    const std::size_t kept = std::size_t(big.width) * std::size_t(big.height) * 4 + (1u << 20);

    enum class end_t { done, cancelled, refused };
    const struct
    {
        const char* what;
        GridPointCloudItem* cloud;
        end_t end;
    } cases[] = {
        { "done", wall, end_t::done },
        { "cancelled in the clustering", wall, end_t::cancelled },
        { "refused, no usable radius", flat, end_t::refused },
        { "done again", wall, end_t::done },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel->setCloud(small);
        ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
        panel->setCloud(c.cloud);
        const std::size_t before = heap_in_use();
        switch (c.end) {
        case end_t::done:
            ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
            break;
        case end_t::cancelled: {
            QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
            {
                cloud_change_test::log_gate gate("Supervoxel iteration 1:");
                ASSERT_TRUE(panel->compute());
                ASSERT_TRUE(gate.wait_for_arrival());
                EXPECT_GT(heap_in_use(), before + copies) << "the copies are made before the clustering";
                panel->cancel();
            }
            ASSERT_TRUE(finished.wait(60000));
            EXPECT_EQ(panel->statusText(), QStringLiteral("Change detection cancelled."));
            break;
        }
        case end_t::refused:
            QTest::mouseClick(field<QPushButton>("computeChanges"), Qt::LeftButton);
            ASSERT_FALSE(panel->isComputing());
            EXPECT_TRUE(panel->statusText().startsWith(QStringLiteral("No point of the cloud \"flat\" has a usable radius")))
                << panel->statusText().toStdString();
            break;
        }
        const std::size_t after = heap_in_use();
        EXPECT_LT(after, before + kept) << "held " << (after - before) / 1024 << " KiB more than before Compute";
    }
}

TEST_F(ChangeDetectionPanelTest, ARefusalOfTheProcessorIsShownAsAMessage)
{
    GridPointCloudItem* item = add_wall(wall_scan {});
    ASSERT_NE(item, nullptr);
    panel->setCloud(item);
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    log_capture log;
    const bool computed = click_compute();
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    EXPECT_FALSE(computed);
    const QString text = QStringLiteral("The cloud could not be prepared (its points, normals and radii, their "
                                        "neighbours and the supervoxels). The log tells why.");
    EXPECT_EQ(panel->statusText(), text);
    EXPECT_TRUE(log.contains(log_level::warning, ("Change detection: " + text).toStdString()));
    EXPECT_TRUE(log.contains(
        log_level::error, "Cannot run parallel computation. Only one thread is available from the thread pool."));
    EXPECT_TRUE(panel->changeImage().isNull());
    EXPECT_TRUE(field<QPushButton>("computeChanges")->isEnabled());
}

TEST_F(ChangeDetectionPanelTest, AnotherPanelShownCancelsTheComputationAndLetsGoOfTheCloud)
{
    GridPointCloudItem* item = add_wall(wall_scan {});
    ASSERT_NE(item, nullptr);
    panel->setCloud(item);
    QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
    {
        cloud_change_test::log_gate gate("Building neighbor indices");
        ASSERT_TRUE(panel->compute());
        ASSERT_TRUE(gate.wait_for_arrival());
        ASSERT_NE(host_window()->recipeWindow()->showRecipy(RecipeWindow::UCSEditor), nullptr);
        EXPECT_EQ(panel->cloud(), nullptr);
    }
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_FALSE(finished.first().first().toBool());
    EXPECT_EQ(panel->statusText(), QStringLiteral("Change detection cancelled."));
    // The cloud of the project is as it was.
    EXPECT_EQ(item->getGpc()->getNumPointsVisible(1), std::uint32_t((wall_scan {}.width - 1) * wall_scan {}.height));
    host_window()->recipeWindow()->closeCurrent();
}

// While the worker builds the partition the user may go on with the cloud: hide points, replace its
// layers, even remove it from the project. The worker reads none of it: the result is the one of the
// cloud as it was at the click, and the cloud itself is neither unloaded nor changed by the run.
TEST_F(ChangeDetectionPanelTest, TheCloudMayBeChangedOrRemovedWhileTheComputationRuns)
{
    GridPointCloudItem* item = add_wall(wall_scan {});
    ASSERT_NE(item, nullptr);
    panel->setCloud(item);
    ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();
    const QImage undisturbed = panel->changeImage();
    const QString table = panel->statisticsText();
    ASSERT_FALSE(undisturbed.isNull());

    GridPointCloud* cloud = item->getGpc();
    ASSERT_EQ(cloud->getStatus(), Model::Loaded);
    ColorType* inspection = cloud->findColor(QStringLiteral("Distance"));
    ASSERT_NE(inspection, nullptr);
    const float* before = static_cast<const float*>(inspection->readData());
    const std::vector<float> values(before, before + cloud->getNumPoints());

    struct edit_t
    {
        const char* what;
        std::function<void(GridPointCloudItem*)> edit;
    };
    const edit_t edits[] = {
        { "points hidden", [](GridPointCloudItem* i) {
             for (std::uint32_t p = 0; p < i->getGpc()->getNumPoints(); p += 2)
                 i->getGpc()->setPointStatus(p, Model::INVALID);
             i->getGpc()->recompute_num_valid_points();
         } },
        { "layers replaced", [](GridPointCloudItem* i) {
             change_test::add_constant_layer(*i->getGpc(), QStringLiteral("Distance"), QStringLiteral("1f"), 0.5f);
             change_test::add_constant_layer(*i->getGpc(), QStringLiteral("Radius"), QStringLiteral("1f"), 0.0f);
         } },
        { "cloud removed", [](GridPointCloudItem* i) { tree()->removeItem(i); } },
    };
    int index = 0;
    for (const edit_t& e : edits) {
        SCOPED_TRACE(e.what);
        GridPointCloudItem* fresh = add_wall(wall_scan {}, QStringLiteral("wall%1").arg(index++));
        ASSERT_NE(fresh, nullptr);
        panel->setCloud(fresh);
        QSignalSpy finished(panel, &ChangeDetectionPanel::computationFinished);
        {
            cloud_change_test::log_gate gate("Building neighbor indices");
            ASSERT_TRUE(panel->compute());
            ASSERT_TRUE(gate.wait_for_arrival());
            e.edit(fresh);
        }
        ASSERT_TRUE(finished.wait(60000));
        EXPECT_TRUE(finished.first().first().toBool()) << panel->statusText().toStdString();
        EXPECT_EQ(panel->changeImage(), undisturbed);
        EXPECT_EQ(panel->statisticsText(), table);
    }
    // The first cloud, loaded as the view holds it, is still loaded with its values after its runs.
    EXPECT_EQ(cloud->getStatus(), Model::Loaded);
    ASSERT_TRUE(inspection->is_data_loaded());
    const float* after = static_cast<const float*>(inspection->readData());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), after));
}

// The room of the processor's own tests, scanned before and after its two boxes moved (2 mm of range
// noise), the inspection layer from the project's cloud-to-cloud inspection: the panel's change image
// marks the cells whose surface moved, with both signs, and its counts are the painted cells.
TEST_F(ChangeDetectionPanelTest, MarksTheMovedBoxesOfAGeneratedPairOfRoomScans)
{
    using namespace change_test;
    constexpr int width = 376, height = 176; // 0.4° steps
    const room_scene before = two_box_room(false);
    const room_scene after = two_box_room(true);
    cloud_folder scans;
    room_scan reference = scan_room(before, width, height, 0.0, 1);
    room_scan moved = scan_room(after, width, height, 0.002, 2);
    ASSERT_TRUE(scans.save(*reference.cloud, QStringLiteral("before")));
    ASSERT_TRUE(scans.add_normals_and_radius(*reference.cloud));
    ASSERT_TRUE(scans.save(*moved.cloud, QStringLiteral("after")));
    ASSERT_TRUE(scans.add_normals_and_radius(*moved.cloud));
    ASSERT_TRUE(scans.add_inspection(*moved.cloud, reference.cloud->getFilePath(), inspection_layer));
    auto* item = qobject_cast<GridPointCloudItem*>(tree()->addModel(scans.path_for(QStringLiteral("after"))));
    ASSERT_NE(item, nullptr);
    use_selection(item);
    ASSERT_TRUE(panel->setInspectionLayer(inspection_layer));
    ASSERT_TRUE(click_compute()) << panel->statusText().toStdString();

    const QImage image = panel->changeImage();
    ASSERT_EQ(image.size(), QSize(width, height));
    const scene_distance distance_before(before);
    std::size_t truePositives = 0, falsePositives = 0, falseNegatives = 0, painted = 0;
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
            const std::size_t i = std::size_t(v) * width + u;
            const bool changed = distance_before(moved.clean[i]) > 0.02;
            const bool marked = qAlpha(image.pixel(u, v)) != 0;
            painted += marked;
            truePositives += changed && marked;
            falsePositives += !changed && marked;
            falseNegatives += changed && !marked;
        }
    const double recall = double(truePositives) / double(truePositives + falseNegatives);
    const double precision = double(truePositives) / double(truePositives + falsePositives);
    std::printf("changed cells %zu, marked %zu, recall %.3f, precision %.3f\n", truePositives + falseNegatives,
        painted, recall, precision);
    EXPECT_GT(truePositives + falseNegatives, 1000u);
    EXPECT_GE(recall, 0.9);
    EXPECT_GE(precision, 0.9);

    ASSERT_EQ(panel->statistics().size(), 1u);
    const change_detection::area_statistics& s = panel->statistics().front();
    EXPECT_EQ(s.valid_points, painted);
    EXPECT_EQ(s.positive.count + s.negative.count, painted);
    EXPECT_GT(s.positive.count, 100u) << "the boxes came towards the scanner";
    EXPECT_GT(s.negative.count, 100u) << "the walls they left went away from it";
}
