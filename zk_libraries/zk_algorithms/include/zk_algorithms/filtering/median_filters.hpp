#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class GridPointCloud;
class UnstructuredPointCloud;

namespace zk::algorithms::filtering {

// Each valid cell (status bit 0 clear) takes the median Z of the valid cells of its
// (2 kernelHalfSize + 1)^2 window; X, Y and invalid cells stay. Medians use the heights as they were
// before the call.
ZK_ALGORITHMS_EXPORT void medianFilterOnZ(GridPointCloud* cloud, const std::int32_t& kernelHalfSize);

// Each valid point takes the median Z of its numNeighbours nearest tree points (itself included).
ZK_ALGORITHMS_EXPORT void medianFilterWithNNOnZ(
    UnstructuredPointCloud* cloud, const std::int32_t& numNeighbours);

} // namespace zk::algorithms::filtering
