#pragma once
#include <zk_algorithms/registration/point_list_registration.hpp>
#include <zk_algorithms/registration/point_list_solver.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zk::registration {

// A rigid motion as a unit dual quaternion. Quaternions are (x, y, z, w), the scalar last.
struct ZK_ALGORITHMS_EXPORT dual_quaternion
{
    Eigen::Vector4d r { 0.0, 0.0, 0.0, 1.0 }; // rotation
    Eigen::Vector4d d { 0.0, 0.0, 0.0, 0.0 }; // half the translation times the rotation

    // The rotation is normalised (when not zero); d = 1/2 * t * r.
    static dual_quaternion from_rotation_translation(
        const Eigen::Vector4d& rotation, const Eigen::Vector3d& t);
    Eigen::Vector3d translation() const;
    Eigen::Matrix3d rotation_matrix() const;
    // |r|^2 - 1 <= 1e-8 and |r . d| <= 1e-5.
    bool is_unit_dual() const;
    // 1 - |r1 . r2|: 0 for the same rotation, 1 for rotations half a turn apart.
    double rotation_distance(const dual_quaternion& other) const;
};

// Three points of one list, ascending indices, with its sides and the result of the shape test.
struct triangle_info
{
    std::array<std::int32_t, 3> vertices { -1, -1, -1 };
    double side_01 = 0.0;
    double side_12 = 0.0;
    double side_20 = 0.0;
    double perimeter = -1.0;
    double max_angle = 0.0;
    double max_side = 0.0;
    bool valid = true;
};

// (moving index, reference index)
using vertex_correspondence = std::pair<std::int32_t, std::int32_t>;

// The motion that carries a moving triangle onto a congruent reference triangle.
struct triangle_match
{
    dual_quaternion q;
    std::array<vertex_correspondence, 3> correspondences {};
};

// Candidates of nearly the same rotation.
struct transformation_cluster
{
    std::vector<triangle_match> members;
    dual_quaternion mean;
    Eigen::Vector4d rotation_sum = Eigen::Vector4d::Zero();
    std::int32_t count = 0;
};

// Registers two point lists without known pairing: matches congruent triangles of both lists, clusters
// the motions they propose by rotation, pairs the points of the largest cluster one to one and fits
// them, dropping the worst pairs while the mean error stays at or above the threshold.
class ZK_ALGORITHMS_EXPORT point_list_solver_2 : public i_point_list_solver
{
public:
    point_list_solver_2() = default;
    ~point_list_solver_2() override;

    // Both lists are sorted (largest x first) and cleaned of near duplicates in place; the pairs of the
    // result refer to the cleaned lists. Error 4 (matches_not_found) for fewer than three usable points
    // or no congruent triangles, 2 (wrong_parameters) for non-finite coordinates, 5 (solution_not_found)
    // when the pairs cannot be fitted. A failing run leaves no solution.
    tl::expected<void, std::error_code> run(
        std::vector<named_point>& moving, std::vector<named_point>& reference) override;
    // Does no work: error 5.
    tl::expected<void, std::error_code> run() override;
    tl::expected<void, std::error_code> get_result() override;
    // Empty until a run succeeds.
    const std::shared_ptr<point_list_registration>& best_solution() const override;

    virtual bool option_flag() const;
    virtual void set_option_flag(bool flag);
    virtual void set_error_threshold(const float& threshold);
    float error_threshold() const { return m_error_threshold; }

    // The stages of a run, usable on their own.

    // Sorts by descending position (x, then y, then z) and drops every point within 0.01 of the last
    // kept one; returns the number dropped.
    static std::size_t remove_duplicates(std::vector<named_point>& list);
    // Sides, largest angle and side, and whether the three points span a proper triangle.
    static triangle_info valid_triangle(
        const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);
    // The valid triangles of every triple with at least the minimum perimeter, by ascending perimeter.
    static std::vector<triangle_info> triangle_list(
        const std::vector<Eigen::Vector3d>& points, double min_perimeter);
    // The first assignment of sides of t to sides of u that agree within the tolerance, as vertex
    // correspondences (t's vertex, u's vertex); false when none fits.
    static bool congruent(const triangle_info& t, const triangle_info& u,
        std::array<vertex_correspondence, 3>& correspondences);
    // Candidate motions of a moving triangle against the reference triangles of similar perimeter.
    static void match_triangle(const triangle_info& moving,
        const std::vector<triangle_info>& references_by_perimeter,
        const std::vector<Eigen::Vector3d>& moving_points,
        const std::vector<Eigen::Vector3d>& reference_points, std::vector<triangle_match>& out);
    // Groups the candidates by rotation distance below the threshold, in their order.
    static std::vector<transformation_cluster> cluster(
        const std::vector<triangle_match>& candidates, double rotation_threshold = 0.01);
    // One-to-one pairs from the vertex correspondences of the cluster, each chosen by its smallest
    // residual under the rotation of the transform; ordered by reference index.
    static std::vector<points_pair> fill_points_matches(const transformation_cluster& cluster,
        const Eigen::Matrix3d& rotation, const std::vector<Eigen::Vector3d>& moving_points,
        const std::vector<Eigen::Vector3d>& reference_points, const std::vector<named_point>& moving,
        const std::vector<named_point>& reference);
    // Fits the pairs, then drops the worst of the first fit while the mean error is at or above the
    // threshold and more than three remain; refits the rest in their original order.
    static void fit_and_trim(point_list_registration& registration, double threshold);

    std::vector<Eigen::Vector3d> m_moving_points;
    std::vector<Eigen::Vector3d> m_reference_points;
    std::shared_ptr<point_list_registration> m_best_solution;
    std::int32_t m_status = 4;
    bool m_option_flag = false;
    float m_error_threshold = 1.0f;
};

} // namespace zk::registration
