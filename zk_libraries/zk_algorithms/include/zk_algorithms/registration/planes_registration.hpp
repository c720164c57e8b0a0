#pragma once
#include <zk_algorithms/segmentation/planar_feature.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <Eigen/Geometry>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

namespace zk::registration {

// One proposal (or a merged group of proposals) of a yaw angle and a translation.
struct plane_match
{
    // Number of plane pairs that agree; 1 for unscored proposals, the sum for merged ones.
    std::uint64_t inliers = 0;
    // The generating pair; 0 in a merged record.
    std::uint64_t reference_index = 0;
    std::uint64_t moving_index = 0;
    // Radians, in [-pi, pi].
    double angle = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Working record of the greedy clustering of proposals.
struct transform_cluster
{
    double angle = 0.0;
    Eigen::Vector3d avg_translation = Eigen::Vector3d::Zero();
    std::uint64_t inliers = 0;
    std::uint32_t members = 0;
};

struct plane_solution
{
    double angle = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    // [Rz(angle) | translation]: moving scan frame to reference scan frame.
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    std::uint64_t inliers = 0;
    // Set by the surface-element verification.
    std::uint64_t matching_elements = 0;
    float mean_squared_distance = 0.0f;
};

// Coarse registration of two levelled scans (a yaw rotation plus a translation) from their planar
// features, verified against their surface elements. Results stay in the members until the next run.
class ZK_ALGORITHMS_EXPORT planes_registration
{
public:
    planes_registration() = default;

    void set_angle_tolerance(double radians) { m_angle_tolerance = radians; }
    void set_distance_tolerance(double distance) { m_distance_tolerance = distance; }
    void set_cell_size(double size) { m_cell_size = size; }
    void set_one_sided_normals(bool one_sided) { m_one_sided_normals = one_sided; }
    void set_verbose(bool verbose) { m_verbose = verbose; }
    // An expected translation; its horizontal length and its height filter and snap the proposals.
    void set_constrained_translation(
        const Eigen::Vector3d& translation, double horizontal_confidence, double vertical_confidence)
    {
        m_constrained_translation = translation;
        m_horizontal_confidence = horizontal_confidence;
        m_vertical_confidence = vertical_confidence;
        m_constrained = true;
    }
    void clear_constraint() { m_constrained = false; }

    // Copies the lists (unless they are the members) and runs. Error 4 when no proposal is found.
    tl::expected<void, std::error_code> run(const std::vector<zk::segmentation::planar_feature>& reference,
        const std::vector<zk::segmentation::planar_feature>& moving);
    tl::expected<void, std::error_code> run();

    // Number of moving elements that the transform brings onto a compatible reference element, and
    // their mean squared distance (1000 when none matches).
    void compute_match_and_error_for_transform(const zk::segmentation::surface_element_map& reference,
        const zk::segmentation::surface_element_map& moving, const Eigen::Affine3d& transform,
        std::uint64_t& count, double& error) const;
    // Scores and re-sorts every solution and selects the first; sets status 14 when the best one
    // matches under 1 % of both maps. Throws std::out_of_range when there is no solution.
    void compute_matching_surface_elements(const zk::segmentation::surface_element_map& reference,
        const zk::segmentation::surface_element_map& moving);

    bool go_to_next_solution();
    bool go_to_previous_solution();
    // Every solution's transform becomes reference_pose * transform * moving_pose.
    void set_reference_and_moving_poses(
        const Eigen::Affine3d& reference_pose, const Eigen::Affine3d& moving_pose);

    const std::vector<plane_solution>& solutions() const { return m_solutions; }
    std::int32_t status() const { return m_status; }
    std::size_t current_solution_index() const { return m_current_solution; }
    // Throws std::out_of_range when there is no solution.
    const plane_solution& current_solution() const { return m_solutions.at(m_current_solution); }

    double m_angle_tolerance = 0.035;
    double m_distance_tolerance = 0.25;
    double m_cell_size = 0.2;
    double m_squared_distance_tolerance = 0.0;
    std::vector<zk::segmentation::planar_feature> m_reference_features;
    std::vector<zk::segmentation::planar_feature> m_moving_features;
    // Per reference plane, the moving planes of similar normal inclination; emptied by run.
    std::vector<std::vector<std::size_t>> m_candidates;
    std::vector<plane_match> m_matches;
    // 0 after a successful run, 4 without proposals, 14 for scans found not to overlap.
    std::int32_t m_status = 4;
    std::size_t m_current_solution = 0;
    Eigen::Vector3d m_constrained_translation = Eigen::Vector3d::Zero();
    double m_horizontal_confidence = 0.0;
    double m_vertical_confidence = 0.0;
    double m_xy_tolerance = 0.0;
    double m_z_tolerance = 0.0;
    double m_constrained_horizontal_distance = 0.0;
    bool m_refine_xy_transl = false;
    bool m_refine_z_transl = false;
    bool m_too_many_combinations = false;
    // Best first.
    std::vector<plane_solution> m_solutions;
    bool m_verbose = false;
    // Consistently oriented normals: a plane and its flipped twin do not match.
    bool m_one_sided_normals = false;
    bool m_constrained = false;

private:
    void generate_proposals();
    void compute_multiple_transforms();
    void compute_solutions_from_many_similar_matches();
    std::vector<plane_match> sort_and_cluster_matches(const std::vector<plane_match>& matches) const;
    bool match_respects_constraints(plane_match& match) const;
    std::uint64_t count_support(double angle, const Eigen::Matrix3d& rotation,
        const Eigen::Vector3d& translation, bool modulo_pi) const;
};

} // namespace zk::registration
