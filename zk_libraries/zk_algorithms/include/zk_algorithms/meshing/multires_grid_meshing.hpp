#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <QString>

#include <memory>

class GridPointCloud;
class TriangleMeshes;
class W5Thread;

namespace zk::meshing {

// Adaptive mesh of an organised scan: large triangles where it is flat, single cells where it is
// detailed; optionally with the colour layer written beside the scan as a texture.
class ZK_ALGORITHMS_EXPORT multires_grid_meshing : public zk::algorithms::i_algorithm
{
public:
    struct parameters
    {
        GridPointCloud* grid = nullptr;
        int color_index = 0;
        QString file_path;
        int max_level = 4;
        double min_quality = 0.05;
        double max_error = 0.01;
        bool refine_at_status_bit4 = false;
        bool textured = false;
    };

    explicit multires_grid_meshing(W5Thread* thread = nullptr);
    ~multires_grid_meshing() override;

    // A new mesh with the one sub-mesh "GridMesh" (caller owns), or null.
    TriangleMeshes* process(const parameters& p);

private:
    struct data;
    TriangleMeshes* build_mesh();
    std::unique_ptr<data> d_;
};

} // namespace zk::meshing
