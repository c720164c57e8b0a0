/*
 * Groups point indices by grid cell in two phases. Workers first fill private maps and refusal
 * counters, one slot per worker, so the loop needs no locks. The calling thread then merges the
 * maps in slice order, which keeps every cell's indices in candidate order, and adds up the
 * refusals.
 */
#include "segmentation/voxelize_points.hpp"

#include <W5Core/ParallelFor.h>

#include <cmath>

namespace zk::segmentation::detail {

namespace {

// The largest float below 2^31: the cells next to a cell there still fit 32 bits.
constexpr float vxp_limit = 2147483520.0f;

bool vxp_cell_of(const float* p, float inv, zk::math::cell_index& cell)
{
    // Floor, not truncation: a scaled coordinate of -0.5 falls in cell -1, where a plain cast
    // would put it in cell 0 along with 0.5.
    const float x = std::floor(p[0] * inv), y = std::floor(p[1] * inv), z = std::floor(p[2] * inv);
    // Written so that a NaN fails each test.
    if (!(std::fabs(x) <= vxp_limit && std::fabs(y) <= vxp_limit && std::fabs(z) <= vxp_limit))
        return false;
    // Converting an out-of-range float to an integer is undefined, so the casts must stay after
    // the range test.
    cell = { static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z) };
    return true;
}

} // namespace

voxelized_points voxelize_points(const voxelize_input& in)
{
    const int workers = in.workers > 0 ? in.workers : 1;
    std::vector<cell_points_map> parts(static_cast<std::size_t>(workers));
    std::vector<std::size_t> refused(static_cast<std::size_t>(workers), 0);
    const std::size_t chunk = in.count / static_cast<std::size_t>(workers);
    w5std::ParallelFor<w5std::DefaultCall>::run(0, workers, [&](int t) {
        cell_points_map& cells = parts[static_cast<std::size_t>(t)];
        cells.max_load_factor(1.0f);
        cells.reserve(100);
        const std::size_t first = static_cast<std::size_t>(t) * chunk;
        // The last slice takes the remainder: 10 candidates over 4 workers give a chunk of 2 and
        // slices of 2, 2, 2 and 4. With fewer candidates than workers the chunk is 0 and the last
        // worker takes them all.
        const std::size_t last = t + 1 == workers ? in.count : first + chunk;
        std::vector<std::uint32_t>* current = nullptr;
        zk::math::cell_index previous {};
        for (std::size_t k = first; k < last; ++k) {
            const std::uint32_t index = in.indices != nullptr ? in.indices[k] : static_cast<std::uint32_t>(k);
            if (in.status != nullptr && (in.status[index] & Model::REMOVED) != 0)
                continue;
            const float* p = in.points + 3 * std::size_t(index);
            if (in.skip_origin && p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f)
                continue;
            zk::math::cell_index cell;
            if (!vxp_cell_of(p, in.inv_cell_size, cell)) {
                ++refused[static_cast<std::size_t>(t)];
                continue;
            }
            if (current == nullptr || !(cell == previous)) {
                auto [it, created] = cells.try_emplace(cell);
                if (created)
                    it->second.reserve(in.cell_reserve);
                // The pointer stays valid while later cells are inserted, since a rehash of an
                // unordered_map does not move its elements.
                current = &it->second;
                previous = cell;
            }
            current->push_back(index);
        }
    });

    voxelized_points out;
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    // An upper bound, as a cell met in several slices is counted once for each.
    out.cells.reserve(total);
    for (std::size_t t = 0; t < parts.size(); ++t) {
        for (auto& [cell, indices] : parts[t]) {
            auto [it, created] = out.cells.try_emplace(cell);
            if (created)
                it->second = std::move(indices);
            else
                it->second.insert(it->second.end(), indices.begin(), indices.end());
        }
        // Frees each map once merged, to hold down peak memory.
        parts[t] = cell_points_map();
        out.out_of_grid += refused[t];
    }
    return out;
}

} // namespace zk::segmentation::detail
