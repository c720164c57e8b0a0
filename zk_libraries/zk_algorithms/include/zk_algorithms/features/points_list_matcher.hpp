#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <cstddef>
#include <utility>
#include <vector>

namespace zk::features {

using index_pair = std::pair<std::size_t, std::size_t>;
using triangle = Eigen::Matrix<std::size_t, 3, 1>;

namespace knn_matcher {

// For each value of a (in order), every index of b ranked by |a_i - b_j|; equal distances keep the
// later index only.
ZK_ALGORITHMS_EXPORT std::vector<std::pair<std::size_t, std::vector<std::size_t>>> knn_match(
    const std::vector<double>& a, const std::vector<double>& b);

// The index of b that heads the ranked list of knn_match for value (single-precision distances, the
// later index on equal distances), without holding the ranking; 0 when b is empty.
ZK_ALGORITHMS_EXPORT std::size_t nearest_match(double value, const std::vector<double>& b);

// Pairs the vertices of two triangles by their interior angles: (index into first_points, index into
// second_points).
struct ZK_ALGORITHMS_EXPORT pairs_from_triangles
{
    std::vector<Eigen::Vector3d> first_points;
    std::vector<Eigen::Vector3d> second_points;

    std::vector<index_pair> operator()(const triangle& t, const triangle& u) const;
};

} // namespace knn_matcher

// Every triangle of the list (ascending indices) with its perimeter.
ZK_ALGORITHMS_EXPORT void point_triangles(const std::vector<Eigen::Vector3d>& points,
    std::vector<triangle>& triangles, std::vector<double>& perimeters);

// Candidate correspondences between two unpaired lists: (index into second, index into first).
ZK_ALGORITHMS_EXPORT std::vector<index_pair> points_list_matcher(
    const std::vector<Eigen::Vector3d>& first, const std::vector<Eigen::Vector3d>& second);

} // namespace zk::features
