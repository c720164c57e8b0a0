/*
 * Replaces the z coordinate of valid points by the median z of their surroundings, leaving x and y
 * alone. The grid version takes a square window of cells, the unstructured one the nearest
 * neighbours found in a kd-tree. Both gather the new heights in a separate array and write them
 * back only after the last point, so that every median is taken from unfiltered values.
 */
#include <zk_algorithms/filtering/median_filters.hpp>

#include "spatial/knn_search.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <algorithm>
#include <execution>
#include <vector>

namespace zk::algorithms::filtering {

namespace {

// Median of at least one value: the middle one, or the mean of the two middle ones. Windows of a few
// values sort faster on the calling thread than through the parallel policy.
float median_of(std::vector<float>& values)
{
    // Sorting reorders the caller's vector. An even count averages the middle two: 1, 2, 5, 9
    // gives 3.5.
    if (values.size() > 4096)
        std::sort(std::execution::par, values.begin(), values.end());
    else
        std::sort(values.begin(), values.end());
    const std::size_t m = values.size();
    if (m % 2 == 1)
        return values[m / 2];
    return (values[m / 2 - 1] + values[m / 2]) / 2.0f;
}

} // namespace

void medianFilterOnZ(GridPointCloud* cloud, const std::int32_t& kernelHalfSize)
{
    const int width = cloud->getWidth();
    const int height = cloud->getHeight();
    float* points = cloud->points();
    const Model::PointStatus* status = cloud->getPointStatus();
    if (points == nullptr || status == nullptr || width <= 0 || height <= 0)
        return;
    // A negative half size counts as zero, where the window is the point itself and its height
    // stays the same.
    const int n = std::max(0, kernelHalfSize);
    const std::int64_t cells = std::int64_t(width) * height;
    std::vector<float> heights(static_cast<std::size_t>(cells), 0.0f);
    const auto valid = [&](std::int64_t i) { return (status[i].status & 1u) == 0; };

    w5std::ParallelFor<w5std::DefaultCall>::run(0, height, [&](int y) {
        // Each row has its own window, so parallel calls share only the inputs and write to
        // separate entries of heights.
        std::vector<float> window;
        window.reserve(static_cast<std::size_t>(2 * n + 1) * static_cast<std::size_t>(2 * n + 1));
        for (int x = 0; x < width; ++x) {
            const std::int64_t centre = x + std::int64_t(width) * y;
            // Only valid centres go on, and the centre lies in its own window, so median_of gets
            // at least one value.
            if (!valid(centre))
                continue;
            window.clear();
            for (int yy = y - n; yy <= y + n; ++yy) {
                for (int xx = x - n; xx <= x + n; ++xx) {
                    // Columns need their own test, since the index alone would wrap: with a width
                    // of 10, column 10 of row 0 is cell 10, the first of row 1. Rows above or
                    // below the grid are caught by the range check on k.
                    if (xx < 0 || xx >= width)
                        continue;
                    const std::int64_t k = xx + std::int64_t(width) * yy;
                    if (k < 0 || k >= cells || !valid(k))
                        continue;
                    window.push_back(points[3 * k + 2]);
                }
            }
            heights[static_cast<std::size_t>(centre)] = median_of(window);
        }
    });

    // Invalid cells were never computed and still hold 0 in heights, so they must be skipped.
    for (std::int64_t i = 0; i < cells; ++i)
        if (valid(i))
            points[3 * i + 2] = heights[static_cast<std::size_t>(i)];
    cloud->setModifiedBinaries();
}

void medianFilterWithNNOnZ(UnstructuredPointCloud* cloud, const std::int32_t& numNeighbours)
{
    float* points = cloud->points();
    const Model::PointStatus* status = cloud->getPointStatus();
    if (points == nullptr || status == nullptr || numNeighbours < 1)
        return;
    cloud->loadKdtree(Model::INVALID);
    const UpcKdtree::index_t& tree = *cloud->kdtree();
    // Maps a tree index to a cloud index; the search returns the former, while the coordinates are
    // stored by the latter.
    const UpcTreePositions positions = cloud->pointIndexes();
    const std::uint32_t count = cloud->getNumPoints();
    std::vector<float> heights(count, 0.0f);
    detail::knn_buffer buffer(static_cast<std::size_t>(numNeighbours));
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(numNeighbours));

    for (std::uint32_t c = 0; c < count; ++c) {
        // Only the entries the search filled: with fewer tree points than asked the rest mean nothing.
        const std::size_t found = buffer.search(tree, points + 3 * std::size_t(c));
        values.clear();
        for (std::size_t r = 0; r < found; ++r)
            values.push_back(points[3 * std::size_t(positions[buffer.indices[r]]) + 2]);
        // With fewer than two neighbours the point keeps its own height.
        heights[c] = values.size() >= 2 ? median_of(values) : points[3 * std::size_t(c) + 2];
    }

    for (std::uint32_t c = 0; c < count; ++c)
        if ((status[c].status & 1u) == 0)
            points[3 * std::size_t(c) + 2] = heights[c];
    cloud->setModifiedBinaries();
}

} // namespace zk::algorithms::filtering
