/*
 * Matches the targets of two models and leaves index pairs in matches. Every triangle or segment
 * built from the first model's targets is compared by perimeter or length with those of the
 * second, and the one nearest_match picks supplies the pairs. The triangle route measures on
 * globally placed positions but pairs on local ones, while the segment route stays local
 * throughout. A target can appear several times with different partners, since only identical
 * pairs are dropped.
 */
#include <zk_algorithms/features/targets_matcher.hpp>

#include <W5Core/Model.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zk::features {

namespace {

struct target_segment
{
    std::size_t first;
    std::size_t second;
    double length;
};

// Keeps the order of model.targets(), so an index into this vector is also an index into the
// target list.
std::vector<Eigen::Vector3d> local_target_positions(const Model& model)
{
    std::vector<Eigen::Vector3d> out;
    out.reserve(model.targets().size());
    for (const auto& target : model.targets())
        out.push_back(target->position);
    return out;
}

// Visits only i < j, so each unordered pair appears once: 4 points give 6 segments, fewer than 2
// give none.
std::vector<target_segment> target_segments(const std::vector<Eigen::Vector3d>& p)
{
    std::vector<target_segment> out;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = i + 1; j < p.size(); ++j)
            out.push_back({ i, j, (p[j] - p[i]).norm() });
    return out;
}

using knn_matcher::nearest_match;

// The linear search keeps pairs in the order they were first found.
void append_unique(std::vector<index_pair>& out, const index_pair& p)
{
    if (std::find(out.begin(), out.end(), p) == out.end())
        out.push_back(p);
}

// Pairs the ends of two segments so that both turn the same way seen from their models' origins.
struct pairs_from_segments
{
    const std::vector<Eigen::Vector3d>& first;
    const std::vector<Eigen::Vector3d>& second;

    std::array<index_pair, 2> operator()(const target_segment& a, const target_segment& b) const
    {
        const Eigen::Vector3d& p0 = first[a.first];
        const Eigen::Vector3d& q0 = second[b.first];
        // Each cross product is the normal of the plane through the origin and the segment, with
        // its sign set by the direction of travel. For (1,0,0) to (0,1,0) and (0,2,0) to (2,0,0)
        // the normals are (0,0,1) and (0,0,-4), so s = -4 and the ends are swapped: (1,0,0) pairs
        // with (2,0,0). A segment in line with the origin gives s = 0 and also takes the swapped
        // branch.
        const double s = p0.cross(first[a.second] - p0).dot(q0.cross(second[b.second] - q0));
        if (s > 0.0)
            return { index_pair { a.first, b.first }, index_pair { a.second, b.second } };
        return { index_pair { a.first, b.second }, index_pair { a.second, b.first } };
    }
};

std::vector<index_pair> match_by_triangles(const Model& first, const Model& second)
{
    const std::vector<Eigen::Vector3d> first_local = local_target_positions(first);
    const std::vector<Eigen::Vector3d> second_local = local_target_positions(second);
    auto global = [](const Model& model, const std::vector<Eigen::Vector3d>& local) {
        const Eigen::Affine3d g = model.safeGetGlobalModelViewMatrix();
        std::vector<Eigen::Vector3d> out;
        out.reserve(local.size());
        for (const Eigen::Vector3d& p : local)
            out.push_back(g * p);
        return out;
    };
    std::vector<triangle> first_triangles, second_triangles;
    std::vector<double> first_perimeters, second_perimeters;
    point_triangles(global(first, first_local), first_triangles, first_perimeters);
    point_triangles(global(second, second_local), second_triangles, second_perimeters);
    std::vector<index_pair> out;
    // Leaves before nearest_match would have to choose from an empty list.
    if (first_triangles.empty() || second_triangles.empty())
        return out;
    const knn_matcher::pairs_from_triangles pairing { first_local, second_local };
    for (std::size_t i = 0; i < first_triangles.size(); ++i) {
        const std::size_t j = nearest_match(first_perimeters[i], second_perimeters);
        for (const index_pair& p : pairing(first_triangles[i], second_triangles[j]))
            append_unique(out, p);
    }
    return out;
}

std::vector<index_pair> match_by_segments(const Model& first, const Model& second)
{
    const std::vector<Eigen::Vector3d> first_local = local_target_positions(first);
    const std::vector<Eigen::Vector3d> second_local = local_target_positions(second);
    const std::vector<target_segment> a = target_segments(first_local);
    const std::vector<target_segment> b = target_segments(second_local);
    std::vector<index_pair> out;
    if (a.empty() || b.empty())
        return out;
    // lengths[i] belongs to b[i], so the index found among the lengths selects the segment
    // directly.
    std::vector<double> lengths;
    lengths.reserve(b.size());
    for (const target_segment& s : b)
        lengths.push_back(s.length);
    const pairs_from_segments pairing { first_local, second_local };
    for (const target_segment& s : a)
        for (const index_pair& p : pairing(s, b[nearest_match(s.length, lengths)]))
            append_unique(out, p);
    return out;
}

} // namespace

void targets_matcher::process(parameters params)
{
    // Clearing comes before the null check so that a call without both models leaves no matches
    // from an earlier run.
    matches.clear();
    if (!params.first_model || !params.second_model)
        return;
    matches = params.use_triangles != 0 ? match_by_triangles(*params.first_model, *params.second_model)
                                        : match_by_segments(*params.first_model, *params.second_model);
}

} // namespace zk::features
