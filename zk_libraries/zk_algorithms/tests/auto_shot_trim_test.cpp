/*
 * Builds small synthetic scans whose odd lines are displaced by a known number of samples and
 * checks what auto_trim and auto_trim_rows make of them. The scans come from shifted_scan, which
 * stores each point's own index in the "Tag" layer, so tag_at can tell which input sample ended up
 * at a given place of the result. A raw pointer to the input is taken before each call because the
 * outcome is read from pointer identity: another grid means a trim, the same grid means the input
 * was handed back. Where messages are counted, the log_capture has to exist before the call.
 */
#include <zk_algorithms/filtering/auto_shot_trim.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <W5Core/GridPointCloud.h>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
namespace trim = zk::filtering::auto_shot_trim;

// Sample spacing in radians along both angles. The scans here reach at most an azimuth of 0.3 +
// 0.004 × 62 = 0.548 and a polar angle of 1.2 + 0.004 × 53 = 1.412, so no line wraps round or
// comes near the pole.
constexpr float angle_step = 0.004f;

// A scan of `width` x `height` points seen from the origin. With lines_are_rows every row is a
// horizontal line (the azimuth grows along it) and the odd rows are displaced by `shift` samples;
// otherwise every column is a vertical line (the polar angle grows along it) and the odd columns are
// displaced. A "Tag" layer holds each point's index.
std::unique_ptr<GridPointCloud> shifted_scan(int width, int height, int shift, bool lines_are_rows)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    grid->setSensorUsed("tripod");
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translation() = Eigen::Vector3d(7, 8, 9);
    grid->safeSetGlobalModelViewMatrix(pose);
    auto tag = std::make_unique<ColorType>("Tag", "1f");
    tag->allocateData(grid->getNumPoints());
    auto* t = static_cast<float*>(tag->readData());
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            float azimuth = 0.3f + angle_step * float(c);
            float polar = 1.2f + angle_step * float(r);
            // A positive shift makes sample c of an odd row look where sample c + shift of an even
            // row looks: with shift 3, column 0 of row 1 has the azimuth of column 3 of row 0.
            if (lines_are_rows && r % 2 == 1)
                azimuth += angle_step * float(shift);
            if (!lines_are_rows && c % 2 == 1)
                polar += angle_step * float(shift);
            // The range varies from 10.00 to 10.06 in a fixed pattern, so the points do not lie on
            // a perfect sphere: at c = 1, r = 1, (31 + 17) % 7 = 6 gives 10.06.
            const float range = 10.0f + 0.01f * float((r * 31 + c * 17) % 7);
            const std::size_t i = std::size_t(grid->getPointIndex(c, r));
            float* p = grid->points() + 3 * i;
            p[0] = range * std::sin(polar) * std::cos(azimuth);
            p[1] = range * std::sin(polar) * std::sin(azimuth);
            p[2] = range * std::cos(polar);
            // The largest grid here has 60 × 9 = 540 points, so a float holds each index exactly
            // and tags can be compared for equality.
            t[i] = float(i);
        }
    grid->addColor(tag.release());
    return grid;
}

float tag_at(GridPointCloud& grid, int c, int r)
{
    return static_cast<const float*>(grid.findColor("Tag")->readData())[grid.getPointIndex(c, r)];
}

TEST(auto_shot_trim, realigns_displaced_rows)
{
    for (const int shift : { 3, -2 }) {
        auto input = shifted_scan(60, 9, shift, true);
        GridPointCloud* original = input.get();
        log_capture log;
        auto result = trim::auto_trim(std::move(input));
        ASSERT_NE(result, nullptr);
        ASSERT_NE(result.get(), original);
        ASSERT_NE(input, nullptr); // the input stays with the caller
        EXPECT_EQ(
            log.count(
                "Auto trimmer detected that the scan is organized in rows containing horizontal lines.", 4),
            1u);
        // Only the angles covered by both kinds of rows remain, one kind losing samples at the
        // start and the other at the end: 57 columns for shift 3, 58 for shift -2.
        ASSERT_EQ(result->getWidth(), 60 - std::abs(shift));
        ASSERT_EQ(result->getHeight(), 9);
        // Shift 3 gives the starts 3 (even) and 0 (odd), shift -2 gives 0 and 2. The smaller start
        // is 0 and even_start - odd_start equals the shift.
        const int even_start = std::max(shift, 0), odd_start = std::max(shift, 0) - shift;
        for (int r = 0; r < 9; ++r) {
            // Rows 0, 2, .., 8 are even lines, row 8 included although it has no pair.
            const int start = r % 2 == 0 ? even_start : odd_start;
            for (int c = 0; c < result->getWidth(); c += 7) {
                EXPECT_EQ(tag_at(*result, c, r), float(original->getPointIndex(c + start, r)))
                    << r << " " << c;
                // Exact equality is intended: the samples are to be copied as they are, not
                // interpolated.
                EXPECT_EQ(point_of(*result, std::uint32_t(result->getPointIndex(c, r))),
                    point_of(*original, std::uint32_t(original->getPointIndex(c + start, r))));
            }
        }
        EXPECT_EQ(result->sensorUsed(), "tripod");
        EXPECT_TRUE(
            result->safeGetGlobalModelViewMatrix().isApprox(original->safeGetGlobalModelViewMatrix()));
    }
}

TEST(auto_shot_trim, realigns_displaced_columns)
{
    auto input = shifted_scan(10, 50, 4, false);
    GridPointCloud* original = input.get();
    log_capture log;
    auto result = trim::auto_trim(std::move(input));
    ASSERT_NE(result.get(), original);
    EXPECT_EQ(
        log.count(
            "Auto trimmer detected that the scan is organized in columns containing vertical lines.", 4),
        1u);
    ASSERT_EQ(result->getWidth(), 10);
    ASSERT_EQ(result->getHeight(), 46);
    // With shift 4 the even columns begin at input row 4 and the odd ones at row 0, which leaves
    // 50 - 4 = 46 rows.
    EXPECT_EQ(tag_at(*result, 0, 0), float(original->getPointIndex(0, 4)));
    EXPECT_EQ(tag_at(*result, 1, 0), float(original->getPointIndex(1, 0)));
}

TEST(auto_shot_trim, invalid_samples_bring_their_status_only)
{
    auto input = shifted_scan(40, 4, 2, true);
    GridPointCloud* original = input.get();
    // Sample (5, 1) of the odd row 1 is kept at (5, 1) of the result.
    const int invalid = original->getPointIndex(5, 1);
    original->getPointStatus()[invalid].status = 0x1;
    auto result = trim::auto_trim_rows(std::move(input));
    ASSERT_NE(result.get(), original);
    const auto i = std::uint32_t(result->getPointIndex(5, 1));
    EXPECT_EQ(result->getPointStatus()[i].status, 0x1u);
    // Position and tag read as zero although the input sample had both; only its status is carried
    // over.
    EXPECT_EQ(point_of(*result, i), Eigen::Vector3f::Zero());
    EXPECT_EQ(tag_at(*result, 5, 1), 0.0f);
    EXPECT_EQ(tag_at(*result, 6, 1), float(original->getPointIndex(6, 1)));
}

TEST(auto_shot_trim, scans_that_need_no_trim_come_back_untouched)
{
    auto aligned = shifted_scan(40, 6, 0, true);
    GridPointCloud* original = aligned.get();
    auto result = trim::auto_trim_rows(std::move(aligned));
    EXPECT_EQ(result.get(), original);
    // Without a trim the ownership leaves the caller's pointer and comes back through the result.
    // After a trim the caller's pointer stays set, as realigns_displaced_rows checks.
    EXPECT_EQ(aligned, nullptr);

    // A single row has no neighbour to be compared with. The shift of 3 has no effect on it, since
    // only odd rows are displaced.
    auto single_line = shifted_scan(40, 1, 3, true);
    original = single_line.get();
    log_capture log;
    result = trim::auto_trim_rows(std::move(single_line));
    EXPECT_EQ(result.get(), original);
    EXPECT_EQ(
        log.count("Because of noisy data, the auto shot trimming procedure could not find a convenient trim "
                  "value. No trimming will be applied.",
            4),
        1u);

    // Without any valid sample no pair gives a shift.
    auto blank = shifted_scan(40, 6, 3, true);
    blank->setAllPointStatus(Model::INVALID);
    original = blank.get();
    result = trim::auto_trim(std::move(blank));
    EXPECT_EQ(result.get(), original);
}

} // namespace
