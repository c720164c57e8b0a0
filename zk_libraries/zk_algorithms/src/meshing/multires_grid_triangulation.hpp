#pragma once
// Adaptive triangulation of an organised scan by right isosceles half-blocks of up to 2^max_level
// cells, as flat as the error bound allows, with the cracks between sizes closed by fans.
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

class GridPointCloud;

namespace zk::meshing {

struct grid_triangulation_parameters
{
    int max_level = 4;
    double min_quality = 0.0;
    double max_error = 0.0;
    bool refine_at_status_bit4 = false;
};

class ZK_ALGORITHMS_EXPORT multires_grid_triangulation
{
public:
    using triangle = std::array<std::uint32_t, 3>;

    // False when the grid has no positions or statuses. Triangles are grid point indices.
    bool build_triangulation(const GridPointCloud& grid, const grid_triangulation_parameters& params);
    const std::vector<triangle>& triangles() const { return store_; }

    // Inradius over circumradius: 0.5 equilateral, about 0.414 right isosceles, 0 collinear, not a
    // number with a zero-length side.
    static double triangle_quality(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c);

private:
    enum half { upper_left, lower_right };
    void tile_blocks(int x0, int y0, int cx, int cy);
    void refine_half_block(half h, int x, int y, int level);
    double half_block_error(half h, int x, int y, int level) const;
    void repair_cracks();
    void split_at_hanging_vertices(const triangle& t, std::vector<triangle>& out) const;
    bool hanging(int x, int y) const;
    std::uint32_t index(int x, int y) const { return static_cast<std::uint32_t>(y * width_ + x); }
    Eigen::Vector3f position(std::uint32_t i) const
    {
        return { points_[3 * std::size_t(i)], points_[3 * std::size_t(i) + 1], points_[3 * std::size_t(i) + 2] };
    }
    void flip(int x, int y) { marks_[index(x, y)] = !marks_[index(x, y)]; }

    grid_triangulation_parameters params_;
    int width_ = 0, height_ = 0;
    const float* points_ = nullptr;
    std::vector<std::uint32_t> status_;
    std::vector<bool> marks_;
    std::vector<triangle> store_;
    std::size_t capacity_ = 0;
};

} // namespace zk::meshing
