/*
 * Runs the preprocessing filters on a small artificial ceiling with one displaced cell and checks
 * which steps are offered, which filters refuse a cloud, where the normals point and what a run
 * from the dialog saves. The helpers write the same cells to a temporary folder, either as a grid
 * or as an unstructured cloud, and tag them with a sensor name. Through that name the settings hub
 * supplies the enabled steps and the normals' orientation. The fixture sets up the hub and the
 * algorithm registry before each test, since both are shared by the whole process.
 */
#include "ProcessingDialog/PreprocessingAlgorithms.h"
#include "ProcessingDialog/ProcessingDialog.h"

#include "dialog_driver.h"
#include "log_capture.h"

#include <zk_algorithms/features/targets_detector.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>
#include <W5Db/Preprocessing.h>

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using zkw_test::log_capture;

namespace {

const QString scan_sensor = QStringLiteral("PreprocessingTestScanner");
constexpr int scan_width = 40;
constexpr int scan_height = 30;
// Row 15, column 20, index 620: the cell at x = 0, y = 0, straight above the scanner and far
// enough from the border for its neighbours to count as inner cells too.
constexpr std::uint32_t spike_cell = 15 * scan_width + 20;

// A ceiling 2 m above the scanner, 0.1 m between cells, with one cell pushed 1.5 m further up.
void fill_ceiling(UnstructuredPointCloud& cloud, std::uint32_t count)
{
    // Cells are stored row by row with three floats each. Cell 41, for example, is column 1 of row
    // 1 and lies at x = -1.9, y = -1.4. The scanner is the origin, so a normal facing it has a
    // negative z.
    for (std::uint32_t i = 0; i < count; ++i) {
        const float x = -2.0f + 0.1f * float(i % scan_width);
        const float y = -1.5f + 0.1f * float(i / scan_width);
        cloud.points()[3 * i] = x;
        cloud.points()[3 * i + 1] = y;
        cloud.points()[3 * i + 2] = i == spike_cell ? 3.5f : 2.0f;
    }
    cloud.setSensorUsed(scan_sensor);
    // Has to follow the loop, as the box depends on the coordinates just written.
    cloud.computeBoundingBox();
}

std::unique_ptr<GridPointCloud> ceiling_scan(const QString& path)
{
    auto scan = std::make_unique<GridPointCloud>();
    scan->resize(scan_width, scan_height);
    fill_ceiling(*scan, scan->getNumPoints());
    scan->setFilePath(path);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot be
    // used in a function that returns a pointer.
    EXPECT_TRUE(scan->save(true));
    return scan;
}

// Holds the same 1200 points as ceiling_scan(), but is sized by a plain count, so filters that
// work on rows and columns have no grid to use.
std::unique_ptr<UnstructuredPointCloud> ceiling_cloud(const QString& path)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(scan_width * scan_height));
    fill_ceiling(*cloud, cloud->getNumPoints());
    cloud->setFilePath(path);
    EXPECT_TRUE(cloud->save(true));
    return cloud;
}

// Cells three or more from the border: a wide neighbourhood of a border cell is lopsided, so that the
// filters may flag it or tilt its normal.
bool inner_cell(std::uint32_t i)
{
    const int column = int(i % scan_width);
    const int row = int(i / scan_width);
    // Leaves columns 3 to 36 and rows 3 to 26, which is 34 * 24 = 816 of the 1200 cells.
    return column >= 3 && column < scan_width - 3 && row >= 3 && row < scan_height - 3;
}

// True for the 3 by 3 block of columns 19 to 21 and rows 14 to 16, the spike included. The casts
// to int matter: the remainders are unsigned, and a cell left of the spike would otherwise give a
// huge difference instead of -1.
bool next_to_spike(std::uint32_t i)
{
    return std::abs(int(i % scan_width) - int(spike_cell % scan_width)) <= 1
        && std::abs(int(i / scan_width) - int(spike_cell / scan_width)) <= 1;
}

// The z of every inner normal away from the spike has the sign wanted (+1 or -1); false without
// normals.
bool normals_face(UnstructuredPointCloud& cloud, float sign)
{
    ColorType* normals = cloud.findColor(QStringLiteral("Inclination"));
    // The size is compared before the raw array is read, since the loop below indexes the normals
    // by the cloud's point count.
    if (!normals || normals->getNumPoints() != cloud.getNumPoints()) {
        return false;
    }
    const auto* n = normals->data<Eigen::Vector3f>();
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        // A z above 0.99 means a unit normal within about 8 degrees of the vertical. The
        // comparison is negated as a whole, so a NaN normal fails as well.
        if (inner_cell(i) && !next_to_spike(i) && !(sign * n[i].z() > 0.99f)) {
            return false;
        }
    }
    return true;
}

QStringList names(const QList<AlgorithmItem*>& items)
{
    QStringList result;
    for (const AlgorithmItem* item : items) {
        result << item->xmlNodeName();
    }
    return result;
}

} // namespace

class PreprocessingAlgorithms : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Clearing first means that the steps come only from the registration below, whatever an
        // earlier test left in the registry.
        Processor::clearRegisteredAlgorithms();
        registerPreprocessingAlgorithms();
        PreprocessingSettings settings;
        // Bits 2 and 6, which are the third and seventh step in the order the tests expect:
        // outlier removal and normals.
        settings.steps = 0x44;
        // With this value the ceiling's normals point down to the scanner, which is what the
        // dialog test relies on for its saved result.
        settings.normalsOrientation = 1;
        PreprocessingSettingsHub::instance().setDefaultSettings(scan_sensor, settings, FileFilterName());
    }
    void TearDown() override { Processor::clearRegisteredAlgorithms(); }

    // Removed with its contents when the fixture is destroyed, which is after the test body's
    // clouds are gone.
    QTemporaryDir folder;
};

TEST_F(PreprocessingAlgorithms, OneStepPerSettingsBitWithItsFilters)
{
    auto cloud = ceiling_cloud(folder.filePath(QStringLiteral("cloud")));
    Processor processor(cloud.get());
    processor.setDefaultSteps();
    struct row
    {
        const char* step;
        QStringList algorithms; // the first is selected
        bool enabled; // the settings of the cloud's sensor: 0x44
    };
    const row rows[] = {
        { "Range gate", { "RangeGate" }, false },
        { "Mixed points", { "MixedPoints" }, false },
        { "Outlier removal", { "StatisticalOutliersRemover", "OutlierRemover", "NoiseRemover" }, true },
        { "Depth discontinuities", { "AdaptiveDepthDiscontinuity", "DepthOrientationDiscontinuity" }, false },
        { "Median", { "Median", "MedianZF" }, false },
        { "Hole filling", { "MedianHoleFilling" }, false },
        { "Normals", { "UpcNormals", "LocalPlaneNormals" }, true },
        { "Point radius", { "PointRadius" }, false },
    };
    const QList<ProcessingStep*> steps = processor.steps();
    // Fatal on purpose: the loop runs over steps but also indexes rows, and a longer step list
    // would read past the array.
    ASSERT_EQ(steps.size(), int(std::size(rows)));
    for (int i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(rows[i].step);
        EXPECT_EQ(steps[i]->objectName(), QString::fromLatin1(rows[i].step));
        EXPECT_EQ(names(steps[i]->algorithmItems()), rows[i].algorithms);
        EXPECT_EQ(steps[i]->getSelectedAlgorithm()->xmlNodeName(), rows[i].algorithms.first());
        EXPECT_EQ(steps[i]->isEnabled(), rows[i].enabled);
    }

    // Parameters are properties, kept by a parameter file's step element.
    QDomDocument document;
    ProcessingStep* outliers = steps[2];
    // Moves away from the default selection, Statistical outliers, so that a reader that ignored
    // the element's choice would come back with the wrong algorithm.
    outliers->setCurrent(QStringLiteral("OutlierRemover"));
    outliers->getSelectedAlgorithm()->setProperty("threshold", 0.75);
    const QDomElement element = outliers->appendStepNode(document);
    // createStep() hands back a raw pointer, which the unique_ptr takes over.
    std::unique_ptr<ProcessingStep> read(processor.createStep(element));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getSelectedAlgorithm()->xmlNodeName(), QStringLiteral("OutlierRemover"));
    EXPECT_DOUBLE_EQ(read->getSelectedAlgorithm()->property("threshold").toDouble(), 0.75);
    // Never set above, so 64 is the value the algorithm started with, carried through the element
    // beside the changed threshold.
    EXPECT_EQ(read->getSelectedAlgorithm()->property("neighbourhoodSize").toInt(), 64);
    // The window filters share their radius parameter, which their elements keep too.
    const QDomElement median = steps[4]->appendStepNode(document);
    EXPECT_EQ(median.firstChildElement(QStringLiteral("Median")).attribute(QStringLiteral("radius")),
        QStringLiteral("1"));
}

TEST_F(PreprocessingAlgorithms, DefaultSettingsCarryTheCompleteDetectorParameters)
{
    // Without a cloud there is no sensor to look up, so the 0x44 stored by SetUp must not show
    // here.
    const PreprocessingSettings defaults = PreprocessingSettingsHub::instance().getDefaultSettings(nullptr);
    EXPECT_EQ(defaults.steps, 0u);
    // Every field of the detector's file comes back as the detector's default, whatever it was before.
    const QString path = folder.filePath(QStringLiteral("TargetsDetectorParameters.xml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(defaults.targetDetectorParameters.toUtf8());
    // Closing flushes the buffered text to disk; the parameters are read back through the path,
    // not through this object.
    file.close();
    zk::features::targets_detector::parameters read;
    // Marks the fields before reading: one that the file left out would keep its -7 and differ
    // from the default below.
    read.debugMode = true;
    read.edgesThresh = read.minPoints = -7;
    read.edgesMult = read.diameterToleranceHigh = read.diameterToleranceLow = read.approximationError
        = read.varianceThreshold = read.meanThreshold = read.gain = read.bias = -7.0f;
    ASSERT_TRUE(zk::features::targets_detector::read_parameters_file(path, read));
    const zk::features::targets_detector::parameters expected;
    EXPECT_EQ(read.debugMode, expected.debugMode);
    EXPECT_EQ(read.edgesThresh, expected.edgesThresh);
    EXPECT_EQ(read.minPoints, expected.minPoints);
    // Pairs of value read and value expected. The floats went through text, so they are compared
    // with gtest's small tolerance and not bit by bit.
    const float floats[][2] = { { read.edgesMult, expected.edgesMult },
        { read.diameterToleranceHigh, expected.diameterToleranceHigh },
        { read.diameterToleranceLow, expected.diameterToleranceLow },
        { read.approximationError, expected.approximationError },
        { read.varianceThreshold, expected.varianceThreshold },
        { read.meanThreshold, expected.meanThreshold }, { read.gain, expected.gain },
        { read.bias, expected.bias } };
    for (const auto& f : floats) {
        EXPECT_FLOAT_EQ(f[0], f[1]);
    }
}

TEST_F(PreprocessingAlgorithms, GridFiltersRefuseUnstructuredCloudsAndSayWhy)
{
    auto cloud = ceiling_cloud(folder.filePath(QStringLiteral("cloud")));
    // A copy is needed, because getPointStatus() points into the cloud and would show any change
    // on both sides of the later comparison.
    const std::vector<Model::PointStatus> before(
        cloud->getPointStatus(), cloud->getPointStatus() + cloud->getNumPoints());
    std::unique_ptr<AlgorithmItem> items[]
        = { std::make_unique<MixedPointsAlgorithm>(), std::make_unique<AdaptiveDepthDiscontinuityAlgorithm>(),
              std::make_unique<DepthOrientationDiscontinuityAlgorithm>(), std::make_unique<MedianAlgorithm>(),
              std::make_unique<DirectionalMedianAlgorithm>(), std::make_unique<HoleFillingAlgorithm>(),
              std::make_unique<LocalPlaneNormalsAlgorithm>() };
    W5Thread thread;
    for (const auto& item : items) {
        SCOPED_TRACE(item->xmlNodeName().toStdString());
        // A new capture for each filter keeps the counts below apart from what the filters before
        // it logged.
        log_capture log;
        EXPECT_FALSE(item->process(cloud.get(), &thread));
        // The text must name both the filter and the cloud. The path is taken from the cloud
        // itself, so the check does not depend on how the cloud stores the path it was given.
        const std::string why
            = QStringLiteral("%1 needs a structured scan; \"%2\" is an unstructured point cloud.")
                  .arg(item->objectName(), cloud->getFilePath())
                  .toStdString();
        EXPECT_EQ(log.count(8, why), 1u);
        EXPECT_EQ(log.count(128, why), 1u);
    }
    // A refusal must also leave the cloud alone: the same status for each point and no normals
    // layer added by any of the filters.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), cloud->getPointStatus()));
    EXPECT_EQ(cloud->findColor(QStringLiteral("Inclination")), nullptr);
}

TEST_F(PreprocessingAlgorithms, NormalsFollowTheOrientationAskedFor)
{
    struct row
    {
        NormalsAlgorithm::Orientation orientation;
        std::uint32_t settings; // normalsOrientation of the cloud's sensor
        float z; // sign of the normals' z
    };
    // The first three rows pair a fixed orientation with a setting that would turn the normals the
    // other way, so a filter that read the settings regardless would fail. TowardsPositiveZ, for
    // instance, runs with 1, which on its own gives -1 in the last row. The two FromSettings rows
    // then show that the setting does decide when asked to.
    const row rows[] = {
        { NormalsAlgorithm::TowardsOrigin, 2, -1.0f }, // down to the scanner below the ceiling
        { NormalsAlgorithm::TowardsPositiveZ, 1, 1.0f },
        { NormalsAlgorithm::TowardsSensor, 2, -1.0f }, // a scan's sensor is its origin
        { NormalsAlgorithm::FromSettings, 2, 1.0f },
        { NormalsAlgorithm::FromSettings, 1, -1.0f },
    };
    W5Thread thread;
    for (const row& r : rows) {
        // Packs both inputs into one number for the failure message: the last digit is the
        // setting, the digits before it the orientation.
        SCOPED_TRACE(int(r.orientation) * 10 + int(r.settings));
        PreprocessingSettings settings;
        settings.normalsOrientation = r.settings;
        // Replaces what SetUp stored for this sensor and has to come before process(), which looks
        // the orientation up.
        PreprocessingSettingsHub::instance().setDefaultSettings(scan_sensor, settings, FileFilterName());
        // A new scan for each row, so that normals left by the previous row cannot satisfy the
        // check.
        auto scan = ceiling_scan(folder.filePath(QStringLiteral("scan")));
        NormalsAlgorithm normals;
        normals.orientation = r.orientation;
        ASSERT_TRUE(normals.process(scan.get(), &thread));
        EXPECT_TRUE(normals_face(*scan, r.z));
    }

    // The grid's own normals face the scanner too.
    auto scan = ceiling_scan(folder.filePath(QStringLiteral("scan")));
    LocalPlaneNormalsAlgorithm planes;
    ASSERT_TRUE(planes.process(scan.get(), &thread));
    EXPECT_TRUE(normals_face(*scan, -1.0f));

    // A cancelled run is no success.
    thread.cancelProcess();
    // The cancel is requested before the run starts, so the result does not depend on timing. It
    // comes last because the runs above use the same thread object.
    NormalsAlgorithm cancelled;
    EXPECT_FALSE(cancelled.process(scan.get(), &thread));
}

TEST_F(PreprocessingAlgorithms, DialogListsTheStepsAndRunsOutliersAndNormalsFromTheBackup)
{
    QString path;
    {
        // The inner scope ends the scan's life before the dialog opens the file, so the dialog
        // works only from what is on disk.
        auto scan = ceiling_scan(folder.filePath(QStringLiteral("ceiling")));
        // Taken before any filter has run, so the backup holds points without flags, which the
        // last check of this test counts on.
        scan->backupPoints();
        ASSERT_TRUE(scan->save(true));
        path = scan->getFilePath();
    }
    ProcessingDialog dialog;
    Processor* processor = dialog.loadModel(path);
    ASSERT_NE(processor, nullptr);
    // Only a path was passed in, so the loader has to recognise from the file that this is a grid.
    ASSERT_TRUE(qobject_cast<GridPointCloud*>(processor->getModel()));
    dialog.addProcessor(processor);
    dialog.initStepTableAndSelectAllItems();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    auto* steps = zkw_test::named_child<QTableWidget>(dialog, "tableSteps");
    ASSERT_EQ(steps->rowCount(), 8);
    QStringList checked;
    for (int row = 0; row < steps->rowCount(); ++row) {
        if (steps->item(row, 0)->checkState() == Qt::Checked) {
            checked << steps->item(row, 0)->text() + QStringLiteral(": ") + steps->item(row, 1)->text();
        }
    }
    // These are the two steps whose bits are set in 0x44, each with the first algorithm of its
    // list, shown by display name and not by XML name.
    EXPECT_EQ(checked,
        QStringList({ QStringLiteral("Outlier removal: Statistical outliers remover"),
            QStringLiteral("Normals: Normals from nearest neighbours") }));
    steps->setCurrentCell(2, 1);
    // Screenshots are written only when the variable names a folder; a normal run skips them, and
    // no check depends on them.
    if (qEnvironmentVariableIsSet("PROCESSING_SHOTS")) {
        dialog.grab().save(qEnvironmentVariable("PROCESSING_SHOTS") + "/processing_dialog_steps.png");
    }

    // Has to be chosen before the start button is clicked, so that the run begins from the
    // backed-up points.
    ASSERT_TRUE(dialog.useBackup());
    zkw_test::named_child<QPushButton>(dialog, "buttonStartProcess")->click();
    // The click only starts the run. Waiting for the close button as well as for the end of the
    // run makes sure that the dialog has finished before its label and the saved file are read.
    ASSERT_TRUE(zkw_test::wait_until(
        [&] {
            return !dialog.isRunning()
                && zkw_test::named_child<QPushButton>(dialog, "buttonClose")->isEnabled();
        },
        60000));
    auto* label
        = qobject_cast<QLabel*>(zkw_test::named_child<QTableWidget>(dialog, "tableFiles")->cellWidget(0, 1));
    // cellWidget() may give null and the cast fails on any other widget, so the pointer is checked
    // before use.
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Done"));
    if (qEnvironmentVariableIsSet("PROCESSING_SHOTS")) {
        dialog.grab().save(qEnvironmentVariable("PROCESSING_SHOTS") + "/processing_dialog_done.png");
    }

    // Saved: the spike is flagged and the normals face the scanner; the backup still has it clean.
    std::unique_ptr<UnstructuredPointCloud> result(UnstructuredPointCloud::load_from_xml_file(path));
    // Loaded anew from disk, so the checks see what was saved and not the model the dialog still
    // holds.
    ASSERT_NE(result, nullptr);
    EXPECT_NE((result->getPointStatus()[spike_cell] & 0x200u).status, 0u);
    for (std::uint32_t i = 0; i < result->getNumPoints(); ++i) {
        // The spike's direct neighbours are included here, unlike in normals_face(): their normals
        // may tilt, but they must not be flagged.
        if (inner_cell(i) && i != spike_cell) {
            ASSERT_EQ((result->getPointStatus()[i] & 0x200u).status, 0u) << i;
        }
    }
    EXPECT_TRUE(normals_face(*result, -1.0f));
    // Comes after the checks on flags and normals, because it replaces the points in result with
    // the backup's.
    ASSERT_TRUE(result->loadBackup(true));
    // The whole status has to be zero, not just the bit tested above.
    EXPECT_EQ(result->getPointStatus()[spike_cell].status, 0u);
}
