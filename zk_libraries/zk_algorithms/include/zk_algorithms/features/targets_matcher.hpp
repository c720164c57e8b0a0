#pragma once
#include <zk_algorithms/features/points_list_matcher.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

class Model;

namespace zk::features {

// Proposes correspondences between the targets of two models whose relative pose is unknown, by
// triangles of targets (perimeter, then vertex angles) or by pairs of targets (length, then turning
// sense seen from each model's origin). No tolerance is applied: callers check consistency.
class ZK_ALGORITHMS_EXPORT targets_matcher
{
public:
    struct parameters
    {
        Model* first_model = nullptr;
        Model* second_model = nullptr;
        std::int32_t use_triangles = 0;
        // Working lists; callers pass them empty and the matcher does not read them.
        std::vector<Eigen::Vector3d> first_points;
        std::vector<Eigen::Vector3d> second_points;
    };

    // (index into the first model's targets, index into the second model's targets), in order of
    // first appearance, without repeats.
    std::vector<index_pair> matches;

    // Replaces matches; a null model or too few targets give an empty list.
    void process(parameters params);
};

} // namespace zk::features
