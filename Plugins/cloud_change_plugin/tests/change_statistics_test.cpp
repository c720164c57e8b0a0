// The change colour scale, the change image and the statistics of target areas.
#include "change_detection_analyzer.hpp"
#include "change_test_scenes.hpp"
#include "change_value_statistics.hpp"

#include <W5Db/Items/ModelItems.h>

#include <zk_test_support/log_capture.hpp>

#include <QProcess>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace change_test;
using change_detection::color_lut;
using change_detection::value_statistics;

// All eight colours are distinct, so a wrong side or step shows up as a wrong colour. QColor's
// default alpha of 255 makes them opaque, and the pixel comparisons below rely on that.
const QColor pos0(255, 200, 0), pos1(255, 0, 0), pos2(200, 0, 100), pos3(120, 0, 60);
const QColor neg0(0, 200, 255), neg1(0, 0, 255), neg2(0, 100, 200), neg3(60, 0, 120);

// Two colours per side over a maximum of 1 give a single step of 1.0: magnitudes below 1 take the
// first colour, and 1 or more the second.
color_lut two_colour_scale()
{
    color_lut lut;
    lut.maximum = 1.0;
    lut.m_positive_seq = { pos0, pos1 };
    lut.m_negative_seq = { neg0, neg1 };
    // The bins cover both sides, so their number is twice the colours of one side. They run from
    // the strongest negative change to the strongest positive one: 0 and 1 are negative, 2 and 3
    // positive.
    lut.m_histogram.resize(4);
    for (int b = 0; b < 4; ++b) {
        lut.m_histogram[b].index = b;
        lut.m_histogram[b].label = QStringLiteral("bin %1").arg(b);
    }
    return lut;
}

// The colours of a side sit at the ends of equal steps, so n colours make n − 1 steps: here 0.3 /
// 3 = 0.1. The last colour is kept for magnitudes of the maximum and above.
color_lut four_colour_scale()
{
    color_lut lut;
    lut.maximum = 0.3;
    lut.m_positive_seq = { pos0, pos1, pos2, pos3 };
    lut.m_negative_seq = { neg0, neg1, neg2, neg3 };
    lut.m_histogram.resize(8);
    return lut;
}

// With n colours per side, the expected step k is |measure| divided by maximum / (n − 1), rounded
// down and capped at n − 1. Colour k of the side is used, with bin n + k for positive and n − 1 −
// k for negative measures. For −0.25 on the four-colour scale, k is 2, which gives neg2 and bin 4
// − 1 − 2 = 1.
TEST(ChangeColorScaleTest, MeasuresMapToTheirSideBinAndColour)
{
    struct case_t
    {
        const char* scale;
        double measure;
        bool positive;
        std::uint64_t bin;
        QColor color;
    };
    const color_lut two = two_colour_scale();
    const color_lut four = four_colour_scale();
    // The two zero cases fix that the sign bit picks the side: 0.0 counts as positive and −0.0 as
    // negative, though the two compare equal. A plain test for measure >= 0 would put −0.0 on the
    // wrong side.
    const std::vector<case_t> cases {
        { "2", 0.3, true, 2, pos0 },
        { "2", 1.0, true, 3, pos1 },
        { "2", 1.5, true, 3, pos1 },
        { "2", -0.3, false, 1, neg0 },
        { "2", -1.5, false, 0, neg1 },
        { "2", -1.0, false, 0, neg1 },
        { "2", 0.0, true, 2, pos0 },
        { "2", -0.0, false, 1, neg0 },
        // Four colours over 0.3 m: steps of 0.1 m.
        { "4", 0.05, true, 4, pos0 },
        { "4", 0.15, true, 5, pos1 },
        { "4", 0.25, true, 6, pos2 },
        { "4", 0.3, true, 7, pos3 },
        { "4", 7.0, true, 7, pos3 },
        { "4", -0.05, false, 3, neg0 },
        { "4", -0.15, false, 2, neg1 },
        { "4", -0.25, false, 1, neg2 },
        { "4", -0.31, false, 0, neg3 },
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.scale) + " colours, measure " + std::to_string(c.measure));
        const color_lut& lut = c.scale[0] == '2' ? two : four;
        // Both outputs start with values that cannot be right, the opposite side and a bin beyond
        // either scale, so a call that leaves them unset fails the test.
        bool positive = !c.positive;
        std::uint64_t bin = 99;
        EXPECT_EQ(lut.measure_to_color(c.measure, positive, bin), c.color);
        EXPECT_EQ(positive, c.positive);
        EXPECT_EQ(bin, c.bin);
    }
}

// Each edit breaks a valid two-colour scale, which must then be refused twice: by is_valid() and
// by compute_statistics(), which has to return false, empty the results and log one error.
TEST(ChangeColorScaleTest, ScalesThatBreakTheirInvariantsAreRefused)
{
    struct case_t
    {
        const char* what;
        std::function<void(color_lut&)> edit;
    };
    const std::vector<case_t> cases {
        { "maximum 0", [](color_lut& l) { l.maximum = 0; } },
        { "maximum 1e-9", [](color_lut& l) { l.maximum = 1e-9; } },
        { "negative maximum", [](color_lut& l) { l.maximum = -1; } },
        { "NaN maximum", [](color_lut& l) { l.maximum = std::numeric_limits<double>::quiet_NaN(); } },
        { "one colour per side", [](color_lut& l) {
             // The bins shrink along with the colours, 2 = 1 + 1, so the counts still agree and
             // only the single colour per side is left as a reason to refuse. One colour would
             // leave maximum / (n − 1) dividing by zero.
             l.m_positive_seq.resize(1);
             l.m_negative_seq.resize(1);
             l.m_histogram.resize(2);
         } },
        { "no colours", [](color_lut& l) {
             // As above, the counts agree at 0 = 0 + 0, so a check that only compares sizes would
             // let this scale pass.
             l.m_positive_seq.clear();
             l.m_negative_seq.clear();
             l.m_histogram.clear();
         } },
        { "fewer negative colours", [](color_lut& l) { l.m_negative_seq.resize(1); } },
        { "three bins", [](color_lut& l) { l.m_histogram.resize(3); } },
        { "no bins", [](color_lut& l) { l.m_histogram.clear(); } },
    };
    cloud_folder folder;
    // An inspection value of 0.5 against a radius of 2 cm makes the plane change, so
    // compute_statistics() has real work to refuse.
    auto plane = make_plane(40, 30, { .radius = [](int, int) { return 0.02f; }, .inspection = [](int, int) { return 0.5f; } });
    ASSERT_TRUE(folder.save(*plane, QStringLiteral("plane")));
    // release() leaves plane null, so the save through *plane has to come first.
    GridPointCloudItem item(plane.release());
    change_detection_processor processor;
    processor.m_min_visible_points = 100;
    ASSERT_TRUE(processor.prepare(&item));
    ASSERT_TRUE(processor.load_inspection(&item, inspection_layer));
    ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
    ASSERT_TRUE(processor.compute_change_map());
    // With changes present and the unedited scale valid, a refusal in the loop can only come from
    // the edit.
    ASSERT_FALSE(processor.spv_changing_map.empty());
    EXPECT_TRUE(two_colour_scale().is_valid());
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        color_lut lut = two_colour_scale();
        c.edit(lut);
        EXPECT_FALSE(lut.is_valid());
        QImage image;
        // The three entries put in beforehand must be gone after the refused call, so a caller
        // cannot take old figures for new ones.
        std::vector<change_detection::area_statistics> results(3);
        // A new capture for each case keeps the count of errors at one per refused call instead of
        // adding up over the loop.
        zk::test_support::log_capture log;
        EXPECT_FALSE(processor.compute_statistics({ { .left = 0, .top = 0, .width = 40, .height = 30 } }, lut,
            QImage(), image, results));
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(log.at_level(zk::utils::logging::log_level::error).size(), 1u);
    }
}

// numpy's figures of value lists, by tests/scripts/value_statistics.py.
std::vector<std::array<float, 9>> numpy_figures(const std::vector<std::vector<float>>& lists)
{
    // The script gets one line of values per list and answers with one line of nine figures per
    // list, in the same order. Both callers pass only non-empty lists.
    std::string input;
    for (const auto& list : lists) {
        for (const float v : list) {
            char text[32];
            // Without a format argument to_chars writes the shortest text that reads back as the
            // same float, so both sides work on identical values. It adds no terminating null,
            // hence the append up to end.
            const auto end = std::to_chars(text, text + sizeof text, v).ptr;
            input.append(text, end);
            input += ' ';
        }
        input += '\n';
    }
    QProcess python;
    python.start(QStringLiteral(CHANGE_TEST_PYTHON), { QStringLiteral(CHANGE_TEST_SCRIPTS "/value_statistics.py") });
    // An empty result is also the sign of failure. Both callers assert that there are as many rows
    // as lists, which turns it into a test failure before any row is read.
    if (!python.waitForStarted())
        return {};
    python.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the channel marks the end of the input. A script that reads until the end would
    // otherwise wait until the time limit below.
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return {};
    }
    std::vector<std::array<float, 9>> figures;
    std::istringstream output(python.readAllStandardOutput().toStdString());
    std::string line;
    while (std::getline(output, line)) {
        std::istringstream fields(line);
        std::array<float, 9> row {};
        for (float& f : row) {
            // The text is parsed as double and then narrowed, so the row holds floats that can be
            // compared exactly with the float figures.
            double v = 0;
            fields >> v;
            f = static_cast<float>(v);
        }
        figures.push_back(row);
    }
    return figures;
}

// The order of the row is fixed: min, max, mean, q1, median, q3, standard deviation, interquartile
// range, variance. Figures picked from the sorted values must match exactly, while those built
// from sums get a small tolerance, because the order and precision of adding affect the last
// digits.
void expect_figures(const value_statistics& s, const std::array<float, 9>& numpy)
{
    EXPECT_EQ(s.min, numpy[0]);
    EXPECT_EQ(s.max, numpy[1]);
    EXPECT_FLOAT_EQ(s.mean, numpy[2]);
    EXPECT_EQ(s.q1, numpy[3]);
    EXPECT_EQ(s.median, numpy[4]);
    EXPECT_EQ(s.q3, numpy[5]);
    // The tolerance is relative for figures above 1 and an absolute 1e-6 below, so a deviation
    // near 0 does not demand an impossibly exact match.
    EXPECT_NEAR(s.std_dev, numpy[6], 1e-6f * std::max(1.0f, numpy[6]));
    EXPECT_EQ(s.iqr, numpy[7]);
    EXPECT_NEAR(s.variance, numpy[8], 1e-6f * std::max(1.0f, numpy[8]));
    // These three are expected to be NaN for every list, so code that starts to fill them in has
    // to change this line too.
    EXPECT_TRUE(std::isnan(s.mad) && std::isnan(s.skewness) && std::isnan(s.kurtosis));
}

TEST(ChangeValueStatisticsTest, FiguresMatchNumpyOnTheSameValues)
{
    // The fixed seed gives the same lists on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 2.0f);
    // The short lists cover a single value, even and odd lengths, unsorted and descending order,
    // and duplicates. Their lengths leave each remainder from 0 to 3 when divided by 4, so
    // quartile positions fall both on elements and between them.
    std::vector<std::vector<float>> lists { { 1, 2, 3, 4, 5, 6, 7 }, { 0.25f }, { 0.4f, 0.2f }, { 3, 1, 2 },
        { 5, 5, 1, 5 }, { 9, 8, 7, 6, 5 } };
    for (const std::size_t n : { 8u, 13u, 1000u, 1001u, 4099u }) {
        std::vector<float> list(n);
        for (float& v : list)
            v = n == 13 ? std::round(uniform(random)) : uniform(random); // 13: many equal values
        lists.push_back(list);
    }
    const auto numpy = numpy_figures(lists);
    ASSERT_EQ(numpy.size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(lists[i].size());
        // A copy keeps the list as numpy_figures() saw it, whatever extract_stats() does to the
        // order of its argument.
        std::vector<float> values = lists[i];
        expect_figures(change_detection::extract_stats(values), numpy[i]);
    }
    // The figures written out for 1 … 7 and for one value.
    std::vector<float> seven { 7, 3, 1, 5, 2, 6, 4 };
    const value_statistics s = change_detection::extract_stats(seven);
    // Quartiles are elements of the list, not interpolated. For seven sorted values the quartile
    // positions are 1.5 and 4.5 counted from 0, and the lower neighbours at 1 and 4 are 2 and 5;
    // interpolation would give 2.5 and 5.5.
    EXPECT_EQ(s.q1, 2);
    EXPECT_EQ(s.median, 4);
    EXPECT_EQ(s.q3, 5);
    EXPECT_EQ(s.iqr, 3);
    EXPECT_EQ(s.mean, 4);
    // The squared deviations from the mean 4 add up to 9 + 4 + 1 + 0 + 1 + 4 + 9 = 28. Divided by
    // all 7 values that is 4; dividing by n − 1 would give about 4.67.
    EXPECT_EQ(s.variance, 4);
    EXPECT_EQ(s.std_dev, 2);
    std::vector<float> one { 0.25f };
    const value_statistics single = change_detection::extract_stats(one);
    EXPECT_EQ(single.iqr, 0);
    EXPECT_EQ(single.variance, 0);
    // An empty list has no median, and NaN keeps that apart from a true median of 0.
    std::vector<float> none;
    EXPECT_TRUE(std::isnan(change_detection::extract_stats(none).median));
}

// A 40 × 30 plane whose partition the test sets: blocks of 5 × 5 cells, each one supervoxel. The
// radius varies by cell (1 to 1.6 cm), every point of a block has the block's inspection value, and
// the cells of column 39 are hidden.
class ChangeImageTest : public ::testing::Test
{
protected:
    static constexpr int width = 40;
    static constexpr int height = 30;

    // The radius differs between neighbours, so a sum that takes the radius of the wrong cell goes
    // wrong. Column 3, row 2 has (9 + 2) % 7 = 4, which gives 1.4 cm.
    static float radius_of(int column, int row) { return 0.01f + 0.001f * float((column * 3 + row) % 7); }

    // Block measures: (column block, row block) → inspection value; other blocks are 0.
    static float block_measure(int bx, int by)
    {
        // The values cover both signs, magnitudes below, at and above the maximum of 1 of the
        // two-colour scale, one small change of 5 cm, and 0.8 cm, which stays under the threshold.
        static const std::map<std::pair<int, int>, float> measures {
            { { 0, 0 }, 0.3f }, { { 1, 0 }, 1.0f }, { { 2, 0 }, 1.5f }, { { 3, 0 }, -0.3f }, { { 4, 0 }, -1.5f },
            { { 1, 2 }, 0.6f }, { { 2, 2 }, -0.7f }, { { 5, 3 }, 0.05f }, { { 6, 4 }, 0.008f } };
        const auto it = measures.find({ bx, by });
        return it == measures.end() ? 0.0f : it->second;
    }

    void SetUp() override
    {
        auto plane = make_plane(width, height,
            { .radius = radius_of, .inspection = [](int c, int r) { return block_measure(c / 5, r / 5); },
                .hidden = [](int c, int) { return c == width - 1; } });
        ASSERT_TRUE(folder.save(*plane, QStringLiteral("plane")));
        item = std::make_unique<GridPointCloudItem>(plane.release());
        processor.m_min_visible_points = 100;
        ASSERT_TRUE(processor.prepare(item.get()));
        ASSERT_TRUE(processor.load_inspection(item.get(), inspection_layer));
        // The partition is replaced before thresholds and change map are computed, as both are
        // kept per supervoxel. Changing it later would leave them describing other groups of
        // points.
        processor.spv_map.clear();
        // spv_map holds positions in the point list, not cell numbers, so p is stored while the
        // block is worked out from the cell i it refers to.
        for (std::uint32_t p = 0; p < processor.point_indices().size(); ++p) {
            const std::uint32_t i = processor.point_indices()[p];
            // Cell 617 is row 15, column 17, so block column 3 and block row 3, with label 3 + 8 ·
            // 3 = 27. The 8 is the number of blocks across, 40 / 5, and has to follow any change
            // of the width.
            processor.spv_map[(i % width) / 5 + 8 * ((i / width) / 5)].push_back(p);
        }
        ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
        ASSERT_TRUE(processor.compute_change_map());
    }

    // Members are destroyed in reverse order, so the processor goes before the item it was
    // prepared with, and the folder goes last.
    cloud_folder folder;
    std::unique_ptr<GridPointCloudItem> item;
    change_detection_processor processor;
};

TEST_F(ChangeImageTest, PixelsTakeTheColourOfTheirSupervoxelsMedian)
{
    // Block thresholds are at least the clamp 1.2 cm: 0.008 stays below, 0.05 changes. With two
    // colours over 1 m only measures of 1 m and more take the second colour.
    QImage image;
    std::vector<change_detection::area_statistics> results;
    ASSERT_TRUE(processor.compute_statistics({}, two_colour_scale(), QImage(), image, results));
    // An empty list of areas is valid input: the call succeeds and still paints the image.
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(image.size(), QSize(width, height));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    // Block (6, 4) with 0.008 is left out on purpose: it does not change, so its pixels must stay
    // transparent like those of the blocks with 0.
    const std::map<std::pair<int, int>, QColor> expected { { { 0, 0 }, pos0 }, { { 1, 0 }, pos1 },
        { { 2, 0 }, pos1 }, { { 3, 0 }, neg0 }, { { 4, 0 }, neg1 }, { { 1, 2 }, pos0 }, { { 2, 2 }, neg0 },
        { { 5, 3 }, pos0 } };
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const auto it = expected.find({ u / 5, v / 5 });
            // For opaque colours the premultiplied format changes nothing, so pixels can be
            // compared exactly. The value 0 is fully transparent, not opaque black.
            const QRgb want = u == width - 1 || it == expected.end() ? 0u : it->second.rgba();
            ASSERT_EQ(image.pixel(u, v), want) << u << ", " << v;
        }
    }
}

// The expected figures are summed cell by cell straight from radius_of() and block_measure(),
// without the processor's maps, and then compared with each area's result.
TEST_F(ChangeImageTest, AreaCountsAndAreasMatchSumsOverTheCells)
{
    constexpr double pi = 3.14159265358979323846;
    // Opaque black masks, black at half opacity and white do not.
    QImage mask(width, height, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            // Any five neighbouring cells of a row hold each remainder once, so every full block
            // has five cells of each mask kind. Remainders 3 and 4 stay transparent.
            if ((u + v) % 5 == 0)
                mask.setPixel(u, v, 0xff000000u);
            else if ((u + v) % 5 == 1)
                mask.setPixel(u, v, 0x80000000u);
            else if ((u + v) % 5 == 2)
                mask.setPixel(u, v, 0xffffffffu);
        }
    }
    // Areas a and b share columns 10 to 21 of rows 8 to 13, and those cells must count fully in
    // both. Area d runs 12 rows past the lower edge of the image.
    const std::vector<change_detection::target_area> areas {
        { .name = "a", .left = 2, .top = 1, .width = 20, .height = 14 },
        { .name = "b", .left = 10, .top = 8, .width = 30, .height = 6 }, // overlaps a, reaches the hidden column
        { .name = "c", .left = 20, .top = 5, .width = 10, .height = 20 }, // nothing changes in it but (5, 3)
        { .name = "d", .left = 30, .top = 22, .width = 10, .height = 20 }, // no changing cell
    };
    const color_lut lut = four_colour_scale();
    QImage image;
    std::vector<change_detection::area_statistics> results;
    ASSERT_TRUE(processor.compute_statistics(areas, lut, mask, image, results));
    ASSERT_EQ(results.size(), areas.size());

    // Each area adds three lists in the order positive, negative, all, so list j of area k is at 3
    // * k + j. The lookup further down depends on this order, also for empty lists.
    std::vector<std::vector<float>> lists;
    for (std::size_t k = 0; k < areas.size(); ++k) {
        SCOPED_TRACE(areas[k].name.toStdString());
        const auto& a = areas[k];
        const auto& r = results[k];
        std::uint64_t valid = 0, masked = 0;
        double covered = 0;
        struct side
        {
            std::uint64_t count = 0;
            double area = 0, weighted = 0;
            std::vector<float> values;
        } positive, negative;
        std::vector<int> binCounts(8, 0);
        std::vector<double> binTotals(8, 0);
        for (int v = a.top; v < a.top + a.height && v < height; ++v) {
            for (int u = a.left; u < a.left + a.width && u < width; ++u) {
                const float m = block_measure(u / 5, v / 5);
                const float radius = radius_of(u, v);
                // Changing blocks: |m| above the block's threshold (≤ 1.6 cm); the hidden column has no point.
                if (u == width - 1 || std::fabs(m) <= 0.016f)
                    continue;
                // A point stands for a disc of its own radius, not for a fixed cell size: a radius
                // of 1.4 cm counts about 6.2 cm².
                const double cellArea = pi * radius * radius;
                ++valid;
                covered += cellArea;
                // A masked cell still counts as valid and covered, but enters neither side, the
                // histogram nor the distributions. The two sums above therefore have to come
                // before this check.
                if ((u + v) % 5 == 0) {
                    ++masked;
                    continue;
                }
                side& s = m > 0 ? positive : negative;
                ++s.count;
                s.area += cellArea;
                // Magnitudes are used on both sides, so the weighted change of the negative side
                // is a positive number too.
                s.weighted += cellArea * std::fabs(m);
                s.values.push_back(std::fabs(m));
                // Bins of the four-colour scale over 0.3 m (steps of 0.1 m).
                const int step = std::min(3, int(std::fabs(m) / 0.1f));
                // Positive bins rise from 4 and negative ones fall from 3 as the magnitude grows.
                // 0.05 has step 0 and lands in bin 4, while −0.7 lies beyond the scale and lands
                // in bin 0.
                const int bin = std::fabs(m) > 0.3f ? (m > 0 ? 7 : 0) : (m > 0 ? 4 + step : 3 - step);
                ++binCounts[bin];
                binTotals[bin] += cellArea;
            }
        }
        // The count is that of the rectangle as given, not cut at the image: d has 10 · 20 = 200
        // samples though only 80 of its cells lie inside.
        EXPECT_EQ(r.total_samples, std::uint64_t(a.width) * std::uint64_t(a.height));
        EXPECT_EQ(r.valid_points, valid);
        EXPECT_EQ(r.mask_samples, masked);
        // The smallest disc, of radius 1 cm, is about 3.1e-4 m², far above this tolerance, so a
        // single cell too many or too few is noticed.
        EXPECT_NEAR(r.covered_area, covered, 1e-6 * std::max(1.0, covered) + 1e-9);
        for (const auto& [got, want] : { std::pair { &r.positive, &positive }, std::pair { &r.negative, &negative } }) {
            EXPECT_EQ(got->count, want->count);
            EXPECT_NEAR(got->area, want->area, 1e-6 * std::max(1.0, want->area) + 1e-9);
            EXPECT_NEAR(got->weighted_change, want->weighted, 1e-6 * std::max(1.0, want->weighted) + 1e-9);
            // A side without points must report NaN, since a median of 0 would read as a measured
            // figure.
            if (want->values.empty()) {
                EXPECT_TRUE(std::isnan(got->stats.median));
            }
        }
        ASSERT_EQ(r.histogram.size(), 8u);
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(r.histogram[b].count, binCounts[b]) << "bin " << b;
            EXPECT_NEAR(r.histogram[b].total, binTotals[b], 1e-6) << "bin " << b;
        }
        lists.push_back(positive.values);
        lists.push_back(negative.values);
        // The joint distribution is taken over magnitudes as well, so changes of opposite sign do
        // not cancel out.
        std::vector<float> all = positive.values;
        all.insert(all.end(), negative.values.begin(), negative.values.end());
        lists.push_back(all);
    }
    // Area d holds no changing cell; a holds both signs.
    EXPECT_EQ(results[3].valid_points, 0u);
    EXPECT_EQ(results[3].covered_area, 0.0f);
    EXPECT_TRUE(std::isnan(results[3].all.median));
    EXPECT_GT(results[0].positive.count, 0u);
    EXPECT_GT(results[0].negative.count, 0u);
    EXPECT_GT(results[1].negative.count, 0u);

    // The distributions against numpy, over the same value lists.
    std::vector<std::vector<float>> nonEmpty;
    // Filled in step with nonEmpty, so the same index means the same distribution. The pointers
    // reach into results, which must not be resized or refilled before the last comparison.
    std::vector<const value_statistics*> computed;
    for (std::size_t k = 0; k < areas.size(); ++k) {
        const value_statistics* blocks[] = { &results[k].positive.stats, &results[k].negative.stats, &results[k].all };
        for (int j = 0; j < 3; ++j) {
            if (!lists[3 * k + j].empty()) {
                nonEmpty.push_back(lists[3 * k + j]);
                computed.push_back(blocks[j]);
            }
        }
    }
    // Guards against passing with hardly anything compared. Area a gives three lists, b and c two
    // each, as b has no positive and c no negative cells, and d none: seven in all.
    ASSERT_GE(nonEmpty.size(), 6u);
    const auto numpy = numpy_figures(nonEmpty);
    ASSERT_EQ(numpy.size(), nonEmpty.size());
    for (std::size_t i = 0; i < numpy.size(); ++i) {
        SCOPED_TRACE(i);
        expect_figures(*computed[i], numpy[i]);
    }
}

TEST_F(ChangeImageTest, WithoutAChangeMapTheImageIsTransparentAndTheAreasEmpty)
{
    // An empty change map is a valid state and not an error: the call must succeed and report that
    // nothing changed.
    processor.spv_changing_map.clear();
    // The wrong size, format and colour, and the five results below, show that the call replaces
    // its outputs instead of adding to them.
    QImage image(3, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    std::vector<change_detection::area_statistics> results(5);
    ASSERT_TRUE(processor.compute_statistics({ { .left = 3, .top = 4, .width = 10, .height = 20 } },
        two_colour_scale(), QImage(), image, results));
    ASSERT_EQ(image.size(), QSize(width, height));
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u)
            ASSERT_EQ(image.pixel(u, v), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].total_samples, 200u);
    EXPECT_EQ(results[0].valid_points, 0u);
    // Sums over no points are 0, while figures of a distribution over no points are NaN.
    EXPECT_EQ(results[0].positive.area, 0.0f);
    EXPECT_EQ(results[0].negative.weighted_change, 0.0f);
    EXPECT_TRUE(std::isnan(results[0].all.median) && std::isnan(results[0].positive.stats.mean));
}

TEST_F(ChangeImageTest, AChangingSupervoxelWithoutThresholdOrMedianIsAnError)
{
    // The label is copied, so it stays usable while entries are erased from the maps.
    const auto label = processor.spv_changing_map.begin()->first;
    // Each pass drops one of the two entries and puts it back at the end, so the second pass lacks
    // only the median.
    for (const bool dropThreshold : { true, false }) {
        SCOPED_TRACE(dropThreshold ? "no threshold" : "no median");
        change_detection_processor::label_t removedLabel = label;
        const float threshold = processor.spv_threshold_map.at(label);
        const float median = processor.spv_inspection_map.at(label);
        (dropThreshold ? processor.spv_threshold_map.erase(removedLabel) : processor.spv_inspection_map.erase(removedLabel));
        QImage image;
        std::vector<change_detection::area_statistics> results;
        EXPECT_FALSE(processor.compute_statistics({ { .left = 0, .top = 0, .width = width, .height = height } },
            two_colour_scale(), QImage(), image, results));
        EXPECT_TRUE(results.empty());
        processor.spv_threshold_map[label] = threshold;
        processor.spv_inspection_map[label] = median;
    }
    QImage image;
    std::vector<change_detection::area_statistics> results;
    // With both entries restored the same processor succeeds again, which ties the failures above
    // to the dropped entries.
    EXPECT_TRUE(processor.compute_statistics({}, two_colour_scale(), QImage(), image, results));
}

// Points that do not vote (a radius of 0, negative, not a number or infinite, or an inspection value
// that is not a number) are painted and counted with their supervoxel but add no disc to the area
// rows: the sums are those of the voting points alone.
TEST(ChangeAreaSumsTest, OnlyVotingPointsAddTheirDiscs)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr int width = 20, height = 10;
    // The column modulo 5 picks the radius, so each of the five kinds fills 4 of the 20 columns,
    // and only the first kind can vote.
    const float radii[] = { 0.01f, 0.0f, nan, -0.01f, inf };
    auto plane = make_plane(width, height,
        { .radius = [&](int column, int) { return radii[column % 5]; },
            .inspection = [](int, int row) { return row == 0 ? nan : 0.2f; } });
    cloud_folder folder;
    ASSERT_TRUE(folder.save(*plane, QStringLiteral("plane")));
    GridPointCloudItem item(plane.release());
    change_detection_processor processor;
    processor.m_min_visible_points = 100;
    ASSERT_TRUE(processor.prepare(&item));
    ASSERT_TRUE(processor.load_inspection(&item, inspection_layer));
    // One supervoxel takes in all 200 points, so voters and non-voters share one median and one
    // decision.
    processor.spv_map.clear();
    for (std::uint32_t p = 0; p < processor.point_indices().size(); ++p)
        processor.spv_map[0].push_back(p);
    ASSERT_TRUE(processor.compute_min_thresholds(0.01f));
    ASSERT_TRUE(processor.compute_change_map());
    // The single supervoxel must change although most of its points do not vote; without that the
    // sums below would be 0 and test nothing.
    ASSERT_EQ(processor.spv_changing_map.size(), 1u);

    QImage image;
    std::vector<change_detection::area_statistics> results;
    ASSERT_TRUE(processor.compute_statistics({ { .left = 0, .top = 0, .width = width, .height = height } },
        two_colour_scale(), QImage(), image, results));
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    // Voters: the columns of radius 1 cm below row 0, 4 columns of 9 rows.
    constexpr double pi = 3.14159265358979323846;
    // One disc is about 3.14e-4 m², so the 36 voters cover about 0.0113 m². If the infinite or NaN
    // radii were added, the sum would be infinite or NaN.
    const double disc = pi * 0.01 * 0.01;
    const double voters = 4 * 9;
    // Counts take in all 200 points, the areas only the 36 voters, so area divided by count is not
    // the mean disc here.
    EXPECT_EQ(r.valid_points, std::uint64_t(width * height));
    EXPECT_EQ(r.positive.count, std::uint64_t(width * height));
    EXPECT_NEAR(r.covered_area, voters * disc, 1e-6 * voters * disc);
    EXPECT_NEAR(r.positive.area, voters * disc, 1e-6 * voters * disc);
    EXPECT_NEAR(r.positive.weighted_change, voters * disc * 0.2, 1e-6 * voters * disc);
    EXPECT_EQ(r.negative.area, 0.0f);
    // 0.2 is below the step of 1.0 and falls in bin 2, the first positive one. The bin shows the
    // same split: its count has every point, its total only the voting discs.
    EXPECT_EQ(r.histogram.at(2).count, width * height);
    EXPECT_NEAR(r.histogram.at(2).total, voters * disc, 1e-6 * voters * disc);
    // The median stays 0.2 although the points of row 0 have NaN as their inspection value.
    EXPECT_FLOAT_EQ(r.positive.stats.median, 0.2f);
    // Every pixel is painted, including row 0 and the columns with unusable radii, because the
    // colour belongs to the supervoxel and not to the point.
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u)
            ASSERT_EQ(image.pixel(u, v), pos0.rgba()) << u << ", " << v;
}

} // namespace
