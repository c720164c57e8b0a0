#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <vector>

class Triangulation2D;

namespace zk::meshing {

// Triangulates a planar polygon with holes (odd winding: a region inside two holes is filled).
class ZK_ALGORITHMS_EXPORT contour_triangulator
{
public:
    std::vector<Eigen::Vector2d> contour;
    std::vector<std::vector<Eigen::Vector2d>> holes;

    // True with the output filled (vertices: outer contour, then the holes in order); false leaves
    // it untouched. Each call keeps its own working state, so instances may run side by side.
    bool triangulate(Triangulation2D& out) const;
};

} // namespace zk::meshing
