#include <W5Core/Histogram.h>

#include <gtest/gtest.h>

#include <numeric>

namespace {
std::vector<std::uint64_t> bins_with(std::initializer_list<std::pair<int, std::uint64_t>> counts)
{
    std::vector<std::uint64_t> h(256, 0);
    for (const auto& [bin, count] : counts)
        h[static_cast<std::size_t>(bin)] = count;
    return h;
}

std::uint64_t total(const std::vector<std::uint64_t>& h)
{
    return std::accumulate(h.begin(), h.end(), std::uint64_t { 0 });
}

TEST(HistogramTest, CountsOnlyPointsOutsideTheMask)
{
    const std::vector<std::uint8_t> grey { 0, 0, 5, 255, 5, 7 };
    // deleted, filtered out and a label bit: only the first two leave the drawable set.
    const std::vector<Model::PointStatus> status { { 0 }, { 0x2 }, { 0 }, { 0 }, { 0x200 }, { 0x10000 } };

    EXPECT_EQ(zk::compute_histogram_colors(grey, status.data(), Model::NOT_DRAWABLE),
        bins_with({ { 0, 1 }, { 5, 1 }, { 7, 1 }, { 255, 1 } }));
    EXPECT_EQ(zk::compute_histogram_colors(grey, nullptr, Model::NOT_DRAWABLE),
        bins_with({ { 0, 2 }, { 5, 2 }, { 7, 1 }, { 255, 1 } }));
    // Four bins split the grey range in quarters.
    EXPECT_EQ(zk::compute_histogram_colors(grey, status.data(), Model::NOT_DRAWABLE, 4),
        (std::vector<std::uint64_t> { 3, 0, 0, 1 }));
}

TEST(HistogramTest, EmptyAndFullyMaskedCloudsGiveEmptyBins)
{
    const std::vector<std::uint8_t> grey { 10, 20 };
    const std::vector<Model::PointStatus> hidden { { 0x400 }, { 0x1 } };
    for (const auto& h : { zk::compute_histogram_colors({}, nullptr, Model::NOT_DRAWABLE),
             zk::compute_histogram_colors(grey, hidden.data(), Model::NOT_DRAWABLE),
             zk::recoverShadows(grey, 0.5f, hidden.data(), Model::NOT_DRAWABLE) }) {
        EXPECT_EQ(h.size(), 256u);
        EXPECT_EQ(total(h), 0u);
    }
}

TEST(HistogramTest, ShadowRecoveryLiftsDarkGreys)
{
    const std::vector<std::uint8_t> grey { 0, 16, 64, 255 };
    // amount 1: g' = 255 * sqrt(g / 255): 16 -> 63.87, 64 -> 127.75
    EXPECT_EQ(zk::recoverShadows(grey, 1.0f, nullptr, Model::NOT_DRAWABLE),
        bins_with({ { 0, 1 }, { 64, 1 }, { 128, 1 }, { 255, 1 } }));
    EXPECT_EQ(zk::recoverShadows(grey, 0.0f, nullptr, Model::NOT_DRAWABLE),
        zk::compute_histogram_colors(grey, nullptr, Model::NOT_DRAWABLE));
}

TEST(HistogramTest, CutOffLevelsDropTheTails)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint64_t> histogram;
        double low, high;
        unsigned min, max;
    };
    const std::vector<Case> cases {
        { "2 % of 100 drops the two points at 200", bins_with({ { 10, 50 }, { 20, 48 }, { 200, 2 } }), 0.02,
            0.02, 10, 20 },
        { "a tail just above the cut stays", bins_with({ { 10, 50 }, { 20, 47 }, { 200, 3 } }), 0.02, 0.02,
            10, 200 },
        { "no cut: first and last counted bins", bins_with({ { 3, 1 }, { 250, 1 } }), 0.0, 0.0, 3, 250 },
        { "the low tail alone", bins_with({ { 1, 5 }, { 2, 5 }, { 9, 90 } }), 0.06, 0.0, 2, 9 },
        { "empty histogram", std::vector<std::uint64_t>(256, 0), 0.02, 0.02, 0, 255 },
        { "one constant level", bins_with({ { 77, 1000 } }), 0.02, 0.02, 77, 77 },
    };
    for (const Case& c : cases) {
        unsigned min = 99, max = 99;
        zk::findCutOffLevels(min, max, c.low, c.high, c.histogram);
        EXPECT_EQ(min, c.min) << c.what;
        EXPECT_EQ(max, c.max) << c.what;
    }
}
} // namespace
