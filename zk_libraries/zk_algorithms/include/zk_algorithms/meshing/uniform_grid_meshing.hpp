#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <QString>

#include <optional>

class GridPointCloud;
class TriangleMeshes;

namespace zk::meshing {

// Full-resolution mesh of an organised scan: a vertex per meshable point, one or two triangles per
// cell whose corners allow it.
class ZK_ALGORITHMS_EXPORT uniform_grid_meshing : public zk::algorithms::i_algorithm
{
public:
    using i_algorithm::i_algorithm;

    // A new mesh with the one sub-mesh "GridMesh" (caller owns), or null. Without a colour layer
    // every vertex is red.
    TriangleMeshes* process(GridPointCloud* grid, std::optional<int> color_index, const QString& file_path,
        bool show_progress);
};

} // namespace zk::meshing
