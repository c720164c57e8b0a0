#pragma once
// The cubic cells of a cloud's points, filled by several workers at once.
#include <zk_algorithms/spatial/cell_index.hpp>

#include <W5Core/Model.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zk::segmentation::detail {

using cell_points_map
    = std::unordered_map<zk::math::cell_index, std::vector<std::uint32_t>, zk::math::cell_index_hasher>;

struct voxelize_input
{
    const float* points = nullptr; // 3 floats per point
    std::size_t count = 0; // candidates
    const std::uint32_t* indices = nullptr; // point index of candidate k; null: candidate k is point k
    const Model::PointStatus* status = nullptr; // points with a bit of Model::REMOVED are left out
    bool skip_origin = false; // points at exactly (0, 0, 0) are left out
    float inv_cell_size = 1.0f;
    std::size_t cell_reserve = 10; // room for the indices of a new cell
    int workers = 1;
};

struct voxelized_points
{
    // Each cell's point indices, in candidate order.
    cell_points_map cells;
    // Points left out because their cell cannot be represented: a coordinate that is not a number, or
    // so large that the cell (or its neighbour) would not fit the 32-bit cell index.
    std::size_t out_of_grid = 0;
};

// Cell (floor of each coordinate times inv_cell_size, in single precision) of every candidate. Each
// worker fills a map of its own from a contiguous slice of the candidates, skipping the lookup while
// consecutive points stay in one cell; the maps are merged in slice order.
voxelized_points voxelize_points(const voxelize_input& input);

} // namespace zk::segmentation::detail
