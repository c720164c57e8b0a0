/*
 * Pairs the points of two lists by comparing the triangles they form, without knowing any
 * correspondence beforehand. Every three points of a list make a triangle; each triangle of the
 * second list is matched to the triangle of the first with the nearest perimeter, and their
 * corners are then paired by similar interior angles. The pairs are collected without repeats, but
 * one point may still appear in several different pairs.
 */
#include <zk_algorithms/features/points_list_matcher.hpp>

#include <zk_math/constants.hpp>
#include <zk_utils/combinations.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace zk::features {

namespace {

// Coincident points give the zero vector instead of a division by zero; its dot product is 0, so
// interior_angles sees a right angle there.
Eigen::Vector3d direction(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
    const Eigen::Vector3d d = to - from;
    return d.squaredNorm() > 0.0 ? Eigen::Vector3d(d.normalized()) : d;
}

std::array<double, 3> interior_angles(const std::vector<Eigen::Vector3d>& p, const triangle& t)
{
    const double a0 = std::acos(direction(p[t[0]], p[t[1]]).dot(direction(p[t[0]], p[t[2]])));
    const double a1 = std::acos(direction(p[t[1]], p[t[0]]).dot(direction(p[t[1]], p[t[2]])));
    return { a0, a1, zk::math::constants<double>::PI - a0 - a1 };
}

} // namespace

// Ranks all of b by distance for each value of a. The map is keyed by the float distance, so of
// equally distant entries only the last index survives: 10 against 9, 11, 12 gives the list 1, 2.
// With b empty the result is empty.
std::vector<std::pair<std::size_t, std::vector<std::size_t>>> knn_matcher::knn_match(
    const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> result;
    result.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::map<float, std::size_t> ranked;
        const double ai = static_cast<float>(a[i]);
        for (std::size_t j = 0; j < b.size(); ++j)
            ranked[static_cast<float>(std::fabs(ai - b[j]))] = j;
        if (ranked.empty())
            continue;
        std::vector<std::size_t> list;
        list.reserve(ranked.size());
        for (const auto& [distance, j] : ranked)
            list.push_back(j);
        result.emplace_back(i, std::move(list));
    }
    return result;
}

// Gives the index that would head the list of knn_match, in constant memory. The <= lets the last
// of equal distances win, as in the map. An empty b yields 0, which is no valid index, so callers
// check first.
std::size_t knn_matcher::nearest_match(double value, const std::vector<double>& b)
{
    const double v = static_cast<float>(value);
    std::size_t best = 0;
    float best_distance = std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < b.size(); ++j) {
        const float d = static_cast<float>(std::fabs(v - b[j]));
        if (d <= best_distance) {
            best_distance = d;
            best = j;
        }
    }
    return best;
}

// Gives t[0] the corner of u with the closest angle, t[1] the closer of the remaining two, and
// t[2] the rest. Angles 90, 60, 30 against 30, 90, 60 pair t[0] with u[1], t[1] with u[2] and t[2]
// with u[0].
std::vector<index_pair> knn_matcher::pairs_from_triangles::operator()(
    const triangle& t, const triangle& u) const
{
    const auto alpha = interior_angles(first_points, t);
    const auto beta = interior_angles(second_points, u);
    auto d = [](double x, double y) { return std::fabs(x - y); };
    if (d(alpha[0], beta[1]) > d(alpha[0], beta[0]) && d(alpha[0], beta[2]) > d(alpha[0], beta[0])) {
        if (d(alpha[1], beta[2]) > d(alpha[1], beta[1]))
            return { { t[0], u[0] }, { t[1], u[1] }, { t[2], u[2] } };
        return { { t[0], u[0] }, { t[1], u[2] }, { t[2], u[1] } };
    }
    if (d(alpha[0], beta[0]) > d(alpha[0], beta[1]) && d(alpha[0], beta[2]) > d(alpha[0], beta[1])) {
        if (d(alpha[1], beta[2]) > d(alpha[1], beta[0]))
            return { { t[0], u[1] }, { t[1], u[0] }, { t[2], u[2] } };
        return { { t[0], u[1] }, { t[1], u[2] }, { t[2], u[0] } };
    }
    // Reached when u[2] is closest to t[0], or when no corner is strictly closest; t[2] then
    // decides between the other two.
    if (d(alpha[2], beta[1]) > d(alpha[2], beta[0]))
        return { { t[0], u[2] }, { t[2], u[0] }, { t[1], u[1] } };
    return { { t[0], u[2] }, { t[2], u[1] }, { t[1], u[0] } };
}

// Fills two parallel vectors, one entry per subset of three points: 5 points give 10 entries, 50
// give 19600. Fewer than three points leave both empty.
void point_triangles(const std::vector<Eigen::Vector3d>& points, std::vector<triangle>& triangles,
    std::vector<double>& perimeters)
{
    triangles.clear();
    perimeters.clear();
    if (points.size() < 3)
        return;
    for (const auto& subset : zk::utils::algorithms::get_combinations(points.size(), 3)) {
        const triangle t(subset[0], subset[1], subset[2]);
        triangles.push_back(t);
        perimeters.push_back((points[t[0]] - points[t[1]]).norm() + (points[t[1]] - points[t[2]]).norm()
            + (points[t[2]] - points[t[0]]).norm());
    }
}

std::vector<index_pair> points_list_matcher(
    const std::vector<Eigen::Vector3d>& first, const std::vector<Eigen::Vector3d>& second)
{
    std::vector<triangle> first_triangles, second_triangles;
    std::vector<double> first_perimeters, second_perimeters;
    point_triangles(second, second_triangles, second_perimeters);
    point_triangles(first, first_triangles, first_perimeters);
    // The second list comes first here, so each resulting pair holds an index into second, then
    // one into first.
    const knn_matcher::pairs_from_triangles pairing { second, first };
    std::vector<index_pair> result;
    // nearest_match would return index 0 into an empty vector, so this case must end here.
    if (first_triangles.empty())
        return result;
    // Only the nearest perimeter is used: the full ranking of knn_match holds |a| x |b| indices,
    // gigabytes for some fifty points.
    for (std::size_t i = 0; i < second_triangles.size(); ++i) {
        const std::size_t j = knn_matcher::nearest_match(second_perimeters[i], first_perimeters);
        for (const index_pair& p : pairing(second_triangles[i], first_triangles[j]))
            if (std::find(result.begin(), result.end(), p) == result.end())
                result.push_back(p);
    }
    return result;
}

} // namespace zk::features
