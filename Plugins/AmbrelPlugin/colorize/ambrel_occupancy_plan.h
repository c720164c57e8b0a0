#pragma once
// The occlusion filter's occupancy grid, sized before it is built: the points' distinct voxels and
// leaf blocks at a voxel edge, what the grid and the ray intersector's copy of it will take, and the
// coarser edge used when that exceeds the memory allowed for a cloud of that many points.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace zk::ambrel {

struct occupancy_plan
{
    double voxel = 0; // edge of the grid's voxels, metres
    double askedVoxel = 0; // the edge asked for
    std::uint64_t voxels = 0; // distinct voxels of the points at that edge
    std::vector<std::array<std::int32_t, 3>> leaves; // origins of the occupied 8 x 8 x 8 blocks, index space
    std::uint64_t bytes = 0; // the grid and the intersector's copy
    std::uint64_t budget = 0;
    bool cancelled = false;
    bool coarsened() const { return voxel != askedVoxel; }
};

// Memory allowed for the grid of a cloud of n points.
std::uint64_t occupancy_budget(std::uint64_t n);

// The grid's size at the asked edge, doubled until it fits the budget. pointDone is called after each
// point of the first pass (i = 1 .. n) and returns false to stop (the plan is then cancelled). Points
// with a non-finite coordinate occupy nothing.
occupancy_plan plan_occupancy(const float* xyz, std::uint32_t n, double voxel, std::uint64_t budget,
    const std::function<bool(std::uint32_t)>& pointDone = {});

} // namespace zk::ambrel
