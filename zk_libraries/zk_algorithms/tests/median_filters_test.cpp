#include <zk_algorithms/filtering/median_filters.hpp>

#include "scenes.hpp"

#include <W5Core/GridPointCloud.h>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::filtering::medianFilterOnZ;
using zk::algorithms::filtering::medianFilterWithNNOnZ;

// A grid of width x height with point (x + 1, y + 1, z) in cell (x, y); z from the function.
template<class F> std::unique_ptr<GridPointCloud> make_grid(int width, int height, F z_of)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = grid->points() + 3 * (std::size_t(y) * width + x);
            p[0] = float(x + 1);
            p[1] = float(y + 1);
            p[2] = z_of(x, y);
        }
    return grid;
}

float z_at(const GridPointCloud& grid, int x, int y)
{
    return grid.points()[3 * (std::size_t(y) * grid.getWidth() + x) + 2];
}

TEST(median_filter_on_z, window_medians_over_valid_cells)
{
    // Heights 0 .. 24 row by row on a 5 x 5 grid, cell (2, 2) a spike.
    auto grid = make_grid(5, 5, [](int x, int y) { return (x == 2 && y == 2) ? 100.0f : float(5 * y + x); });
    grid->getPointStatus()[4].status = 1; // cell (4, 0) holds no point
    medianFilterOnZ(grid.get(), 1);
    // Corner (0, 0): cells 0, 1, 5, 6 -> mean of 1 and 5.
    EXPECT_FLOAT_EQ(z_at(*grid, 0, 0), 3.0f);
    // The spike goes: the median of 6, 7, 8, 11, 100, 13, 16, 17, 18 is 13.
    EXPECT_FLOAT_EQ(z_at(*grid, 2, 2), 13.0f);
    // Cell (3, 0) without the invalid cell (4, 0): 2, 3, 7, 8, 9 -> 7.
    EXPECT_FLOAT_EQ(z_at(*grid, 3, 0), 7.0f);
    // The invalid cell keeps its height.
    EXPECT_FLOAT_EQ(z_at(*grid, 4, 0), 4.0f);
    EXPECT_FLOAT_EQ(grid->points()[0], 1.0f);
    EXPECT_TRUE(grid->isModifiedBinaries());
}

TEST(median_filter_on_z, half_size_zero_and_isolated_cells_keep_their_heights)
{
    auto grid = make_grid(4, 3, [](int x, int y) { return float(x * x + 3 * y); });
    medianFilterOnZ(grid.get(), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_FLOAT_EQ(z_at(*grid, x, y), float(x * x + 3 * y));

    auto sparse = make_grid(3, 3, [](int x, int y) { return float(x + 10 * y); });
    for (int i = 0; i < 9; ++i)
        if (i != 4)
            sparse->getPointStatus()[i].status = 1;
    medianFilterOnZ(sparse.get(), 1);
    EXPECT_FLOAT_EQ(z_at(*sparse, 1, 1), 11.0f);
}

TEST(median_filter_with_nn_on_z, neighbour_medians)
{
    const points3 pts = { { 0, 0, 0.1f }, { 1, 0, 0.5f }, { 2, 0, 0.2f }, { 10, 0, 0.7f } };
    const std::pair<int, std::vector<float>> cases[] = {
        { 1, { 0.1f, 0.5f, 0.2f, 0.7f } },
        { 2, { 0.3f, 0.35f, 0.35f, 0.45f } },
        { 3, { 0.2f, 0.2f, 0.2f, 0.5f } },
        // More neighbours than points: the median of the points found.
        { 9, { 0.35f, 0.35f, 0.35f, 0.35f } },
    };
    for (const auto& [k, expected] : cases) {
        auto cloud = make_cloud(pts);
        medianFilterWithNNOnZ(cloud.get(), k);
        for (std::uint32_t i = 0; i < pts.size(); ++i)
            EXPECT_FLOAT_EQ(point_of(*cloud, i).z(), expected[i]) << "k " << k << " point " << i;
    }
    // A point without a usable position keeps its height and is nobody's neighbour.
    auto cloud = make_cloud(pts);
    cloud->getPointStatus()[1].status = 1;
    medianFilterWithNNOnZ(cloud.get(), 2);
    EXPECT_FLOAT_EQ(point_of(*cloud, 1).z(), 0.5f);
    EXPECT_FLOAT_EQ(point_of(*cloud, 0).z(), 0.15f);
}

} // namespace
