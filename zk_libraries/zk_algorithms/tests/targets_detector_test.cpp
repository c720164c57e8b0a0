/*
 * Runs the target detector on a wall scan made by the fixture and checks the targets, errors, log
 * lines and files it leaves, then tests its parameter reading, debug folder and candidate merging
 * on their own. A successful process call stores the scan and unloads it, so the tests load it
 * again before they look at its targets; after a failed one it is still loaded. Log captures are
 * created before the calls they observe, and their counts cover everything logged since then. The
 * parameter file lies in the detector's debug folder, where process picks it up, so what a test
 * writes there changes the runs that follow.
 */
#include <zk_algorithms/features/targets_detector.hpp>

#include "log_capture.hpp"
#include "targets_wall.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using zk::algorithms::testing::targets_detector_test;
using zk::algorithms::testing::tdt_disc;
using zk::algorithms::testing::tdt_discs;
using zk::algorithms::testing::tdt_point;
using zk::features::targets_detector;
using candidate = targets_detector::target_candidate;

TEST_F(targets_detector_test, printed_discs_become_targets_at_their_centres)
{
    auto cloud = wall();
    targets_detector detector;
    std::vector<int> progress;
    // The lambda is connected without a receiver object, so it runs directly at each emission and
    // needs no event loop. The list it fills must outlive the process call.
    QObject::connect(&detector, &W5Thread::updateProgress, [&](int p) { progress.push_back(p); });
    zk::algorithms::testing::log_capture log;
    const auto result = detector.process(params(cloud.get()));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(progress, (std::vector<int> { 1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100 }));
    // Saved and unloaded: the targets come back with the scan.
    EXPECT_EQ(cloud->getStatus(), 0);
    ASSERT_TRUE(cloud->load());
    ASSERT_EQ(cloud->targets().size(), std::size(tdt_discs));
    for (const tdt_disc& d : tdt_discs) {
        const Eigen::Vector3f truth = tdt_point(d.column, d.row);
        // The wide radius of 0.01 assigns a target to a disc and the narrow one of 0.005 judges
        // its accuracy. A target 0.007 off is therefore reported as inaccurate, not as missing.
        // Requiring exactly one match also catches a disc that was found twice.
        int near = 0;
        for (const auto& t : cloud->targets())
            if ((t->position.cast<float>() - truth).norm() < 0.01f) {
                EXPECT_LT((t->position.cast<float>() - truth).norm(), 0.005f);
                ++near;
                EXPECT_NEAR(t->imagePosition.x(), d.column, 2.5);
                EXPECT_NEAR(t->imagePosition.y(), d.row, 2.5);
            }
        EXPECT_EQ(near, 1) << d.column;
    }
    // A set makes the check independent of the order of the targets. As three targets were counted
    // above, three different names also mean that none is repeated.
    std::set<QString> names;
    for (const auto& t : cloud->targets())
        names.insert(t->name);
    EXPECT_EQ(names, (std::set<QString> { "1", "2", "3" }));
    EXPECT_EQ(log.count("3 targets found in scan wall", 4), 1u);

    // A second run adds a second set of the same names, and says so.
    const auto again = detector.process(params(cloud.get()));
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(cloud->load());
    // The new targets are appended and the old ones kept, so 3 + 3 gives 6.
    EXPECT_EQ(cloud->targets().size(), 2 * std::size(tdt_discs));
    const std::string warning = "3 new targets of scan wall repeat the names of targets it already had.";
    // The capture spans both runs, so a count of one also shows that the first run, on a scan
    // without targets, did not warn.
    EXPECT_EQ(log.count(warning, 8), 1u);
    EXPECT_EQ(log.count(warning, 128), 1u);
}

TEST_F(targets_detector_test, wrong_input_gives_its_error_and_leaves_the_scan_alone)
{
    using zk::algorithms_error;
    auto cloud = wall();
    targets_detector detector;
    // Each parameter set departs from the valid one in a single field, so the error can only come
    // from that field.
    auto no_diameters = params(cloud.get());
    no_diameters.diameters.clear();
    auto no_layer = params(cloud.get());
    no_layer.colorIndex = 5;
    EXPECT_EQ(
        detector.process(no_diameters).error(), zk::make_error_code(algorithms_error::wrong_parameters));
    EXPECT_EQ(detector.process(no_layer).error(), zk::make_error_code(algorithms_error::wrong_parameters));
    EXPECT_EQ(
        detector.process(params(nullptr)).error(), zk::make_error_code(algorithms_error::wrong_parameters));

    // A layer without values gives no image.
    auto empty_layer = wall();
    // A layer on a scan without a grid yields no image.
    GridPointCloud gridless;
    gridless.addColor(new ColorType("c", "3b"));
    // The layer has to exist here, so that the error below comes from the missing grid and not
    // from a missing layer, which is reported as wrong_parameters above.
    ASSERT_NE(gridless.getColor(0), nullptr);
    EXPECT_EQ(detector.process(params(&gridless)).error(),
        zk::make_error_code(algorithms_error::color_layer_missing));

    // A blank wall has no targets; nothing is saved.
    auto blank = wall(false);
    EXPECT_EQ(detector.process(params(blank.get())).error(),
        zk::make_error_code(algorithms_error::targets_not_found));
    EXPECT_TRUE(blank->targets().empty());
    EXPECT_FALSE(QFile::exists(blank->getFilePath()));
    // Status 1 means the scan is still loaded; a successful run would have left it at 0.
    EXPECT_EQ(blank->getStatus(), 1);
}

// A file where the scan's data folder belongs makes its save fail, also for root.
TEST_F(targets_detector_test, a_scan_that_cannot_be_saved_fails_and_keeps_its_targets)
{
    auto cloud = wall();
    const QFileInfo file(cloud->getFilePath());
    // The blocker must be in place before process runs, as a folder cannot be created where a file
    // has the same name. completeBaseName drops only the last suffix, so scan.v1.ext would give
    // scan.v1_data.
    QFile blocker(file.absolutePath() + "/" + file.completeBaseName() + "_data");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    zk::algorithms::testing::log_capture log;
    targets_detector detector;
    const auto result = detector.process(params(cloud.get()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::failed_to_save_scan));
    // Nothing half-done: the targets that could not be stored are not in the scan either, and the
    // scan stays loaded.
    EXPECT_TRUE(cloud->targets().empty());
    EXPECT_EQ(cloud->getStatus(), 1);
    const std::string text = "The scan wall could not be saved with its new targets.";
    EXPECT_EQ(log.count(text, 16), 1u);
    EXPECT_EQ(log.count(text, 256), 1u);
    // The success message may appear only once the scan is stored, so a failed save must not log
    // it although the discs were detected.
    EXPECT_EQ(log.count("3 targets found in scan wall", 4), 0u);
}

// Without a per-user folder there is no debug folder: the shared temporary folder is never used,
// since anyone could put a parameter file there.
TEST(targets_detector_folder, only_a_per_user_folder_holds_the_debug_files)
{
    EXPECT_EQ(targets_detector::debug_folder(QString()), QString());
    EXPECT_EQ(targets_detector::debug_folder(QStringLiteral("/home/u/.local/share/app")),
        QStringLiteral("/home/u/.local/share/app/targets_detector"));
}

TEST_F(targets_detector_test, parameter_file_replaces_only_the_attributes_it_has)
{
    zk::algorithms::testing::log_capture log;
    const QString path = QDir(targets_detector::debug_folder()).filePath("TargetsDetectorParameters.xml");
    // A text and what must be in the parameters after reading it. Where the text lacks an
    // attribute, the expected value is the default: debug off, edgesThresh 60, gain 1, bias 30.
    struct row
    {
        QByteArray text;
        bool read;
        bool debug;
        int edges;
        float gain;
        float bias;
    };
    // An attribute that is present but unreadable does not fall back to its default: bias "abc"
    // becomes 0 instead of 30, and an empty edgesThresh becomes 0 instead of 60. Only the exact
    // text "true" turns debug mode on; "True" and "1" leave it off. The last text breaks off in
    // the middle of the tag, so reading fails and every default checked here stays.
    const row rows[] = {
        { "<?xml version=\"1.0\"?>\n<P edgesThresh=\"80\" gain=\"1.5\" debugMode=\"true\"/>", true, true, 80,
            1.5f, 30.0f },
        { "<P edgesThresh=\"80\"/>", true, false, 80, 1.0f, 30.0f }, // no declaration: read the same
        { "<P debugMode=\"True\" bias=\"abc\"/>", true, false, 60, 1.0f, 0.0f },
        { "<P debugMode=\"1\" edgesThresh=\"\"/>", true, false, 0, 1.0f, 30.0f },
        { "<P edgesThresh=", false, false, 60, 1.0f, 30.0f },
    };
    for (const row& r : rows) {
        write_parameters(r.text);
        targets_detector::parameters p;
        // No text mentions this field, so the 4 set beforehand must survive the reading.
        p.colorIndex = 4;
        EXPECT_EQ(targets_detector::read_parameters_file(path, p), r.read) << r.text.constData();
        EXPECT_EQ(p.debugMode, r.debug) << r.text.constData();
        EXPECT_EQ(p.edgesThresh, r.edges) << r.text.constData();
        EXPECT_FLOAT_EQ(p.gain, r.gain) << r.text.constData();
        EXPECT_FLOAT_EQ(p.bias, r.bias) << r.text.constData();
        EXPECT_FLOAT_EQ(p.edgesMult, 2.5f);
        EXPECT_EQ(p.colorIndex, 4);
        // The same text kept in the pre-processing settings reads the same, without the warning.
        targets_detector::parameters q;
        EXPECT_EQ(targets_detector::read_parameters(QString::fromUtf8(r.text), q), r.read) << r.text.constData();
        EXPECT_EQ(q.debugMode, p.debugMode) << r.text.constData();
        EXPECT_EQ(q.edgesThresh, p.edgesThresh) << r.text.constData();
        EXPECT_FLOAT_EQ(q.gain, p.gain) << r.text.constData();
        EXPECT_FLOAT_EQ(q.bias, p.bias) << r.text.constData();
    }
    targets_detector::parameters unset;
    // An empty setting counts as success, unlike the broken XML above, which returns false.
    EXPECT_TRUE(targets_detector::read_parameters(QString(), unset)) << "no text keeps the defaults";
    EXPECT_EQ(unset.edgesThresh, 60);
    // Four of the five texts parse and the fifth gives the "Cannot open" line. Reading the same
    // texts from strings must not add to these counts, which are taken before the detector below
    // reads the file itself.
    EXPECT_EQ(log.count("Targets detector parameters file found.", 8), 4u);
    EXPECT_EQ(log.count("Targets detector parameters file found.", 128), 4u);
    EXPECT_EQ(log.count("Cannot open parameters file", 4), 1u);
    targets_detector::parameters untouched;
    // A missing file has its own message, distinct from that of a file with broken XML.
    EXPECT_FALSE(targets_detector::read_parameters_file(QDir(m_dir.path()).filePath("none.xml"), untouched));
    EXPECT_EQ(log.count("Cannot read parameters file", 4), 1u);

    // The file steers the detection: edges too strong to be found leave no target.
    auto cloud = wall();
    write_parameters("<?xml version=\"1.0\"?>\n<P edgesThresh=\"2000\"/>");
    targets_detector detector;
    EXPECT_EQ(detector.process(params(cloud.get())).error(),
        zk::make_error_code(zk::algorithms_error::targets_not_found));
    // In debug mode the intermediate images are written into the folder.
    write_parameters("<?xml version=\"1.0\"?>\n<P debugMode=\"true\"/>");
    // The same detector now finds targets, so the file is read anew for each run: without the
    // edgesThresh attribute the threshold is back at 60 and not left at 2000. The scan can be used
    // again without loading, because the failed run did not unload it.
    ASSERT_TRUE(detector.process(params(cloud.get())).has_value());
    for (const char* name : { "original.bmp", "equalized.bmp", "filtered.bmp", "enhanced.bmp", "edges.bmp",
             "diameters.bmp", "variances.bmp", "means.bmp", "indices.bmp" })
        EXPECT_TRUE(QFile::exists(QDir(targets_detector::debug_folder()).filePath(name))) << name;
}

TEST(targets_detector_merge, centres_closer_than_two_root_two_pixels_merge_over_passes)
{
    const auto merged
        = [](std::vector<candidate> c) { return targets_detector::merge_candidates(std::move(c)); };
    // The centres are 2 px apart, below the limit of about 2.83, and every field is averaged: cx
    // (10 + 12) / 2 = 11, x (1 + 3) / 2 = 2, z (3 + 5) / 2 = 4. At 3 px, as in the next case, both
    // stay.
    const auto two = merged({ { 10, 10, 1, 2, 3 }, { 12, 10, 3, 4, 5 } });
    ASSERT_EQ(two.size(), 1u);
    EXPECT_FLOAT_EQ(two[0].cx, 11.0f);
    EXPECT_FLOAT_EQ(two[0].x, 2.0f);
    EXPECT_FLOAT_EQ(two[0].z, 4.0f);
    EXPECT_EQ(merged({ { 10, 10, 1, 2, 3 }, { 13, 10, 3, 4, 5 } }).size(), 2u);
    // Diagonal: 2 px each way is exactly the limit and stays apart.
    EXPECT_EQ(merged({ { 10, 10, 0, 0, 0 }, { 12, 12, 0, 0, 0 } }).size(), 2u);
    // A chain 2.5 px apart: pairs first, then their means.
    const auto chain = merged({ { 0, 0, 0, 0, 0 }, { 2.5f, 0, 0, 0, 0 }, { 5, 0, 0, 0, 0 } });
    // The middle centre takes part in both pairs: 0 and 2.5 give 1.25, 2.5 and 5 give 3.75, and
    // these means, again 2.5 apart, merge to 2.5 in the next pass. If the first pair used it up,
    // 1.25 and 5 would stay 3.75 apart and two would remain.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NEAR(chain[0].cx, 2.5f, 1e-5);
    // No candidates and a single one have no pair to merge and must come back in the same number.
    EXPECT_TRUE(merged({}).empty());
    EXPECT_EQ(merged({ { 1, 1, 1, 1, 1 } }).size(), 1u);
}

} // namespace
