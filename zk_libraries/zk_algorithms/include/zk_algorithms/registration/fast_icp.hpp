#pragma once
#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace zk::registration {

// Column-major 4 x 4 affine matrix (last row 0 0 0 1).
using fast_icp_matrix = Eigen::Matrix<double, 4, 4, Eigen::ColMajor | Eigen::DontAlign>;

// Search index over the points of one scan; defined where it is built.
struct fast_icp_kdtree;

struct ZK_ALGORITHMS_EXPORT fast_icp_scan
{
    fast_icp_scan();
    ~fast_icp_scan();
    fast_icp_scan(fast_icp_scan&&) noexcept;
    fast_icp_scan& operator=(fast_icp_scan&&) noexcept;

    std::vector<Eigen::Vector3f> points; // in the scan's own frame
    std::vector<Eigen::Vector3f> normals; // unit normals, one per point
    fast_icp_matrix pose = fast_icp_matrix::Identity(); // scan frame to common frame
    std::unique_ptr<fast_icp_kdtree> kdtree; // built by fast_icp::run on the reference scan
};

struct fast_icp_inlier
{
    std::uint64_t moving_index = 0;
    std::uint64_t reference_index = 0;
    Eigen::Vector3f moved_point = Eigen::Vector3f::Zero(); // in the reference scan's frame
};

enum class fast_icp_type : std::int32_t {
    mutual_rotation = 0, // both scans turn about their origins
    reference_fixed = 1, // only the moving scan turns
};

// Yaw-only ICP of two levelled scans: each scan keeps its origin and may only turn about the vertical
// through it. The caller fills the inputs, calls `run` and reads the results from the members.
class ZK_ALGORITHMS_EXPORT fast_icp
{
public:
    fast_icp();

    void run();

    double m_reference_delta = 0.0;
    double m_moving_delta = 0.0;
    fast_icp_matrix m_reference_rotation = fast_icp_matrix::Identity();
    fast_icp_matrix m_moving_rotation = fast_icp_matrix::Identity();
    Eigen::Vector3d m_reference_origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_moving_origin = Eigen::Vector3d::Zero();
    double m_reference_angle = 0.0;
    double m_moving_angle = 0.0;
    double m_error = 0.0;
    double m_previous_error = 0.0;
    std::int32_t m_iterations = 0;

    // Inputs.
    bool m_oriented_normals = false;
    double m_normal_cutoff_deg = 45.0;
    double m_min_error_variation = 1e-4;
    double m_min_error = 1e-5;
    double m_max_search_distance = 0.5;
    std::int32_t m_max_iterations = 50;
    fast_icp_type m_type = fast_icp_type::reference_fixed;
    fast_icp_scan* m_reference_scan = nullptr;
    fast_icp_scan* m_moving_scan = nullptr;

    // Results.
    algorithms_error m_status = algorithms_error::icp_not_converged;
    fast_icp_matrix m_reference_transform = fast_icp_matrix::Identity();
    fast_icp_matrix m_moving_transform = fast_icp_matrix::Identity();
    std::vector<fast_icp_inlier> m_inliers;
    double m_normal_cutoff_cos = 0.0;
    double m_search_distance = 0.0;

private:
    void build_reference_kdtree();
    void initialise();
    tl::expected<void, std::error_code> compute_inliers();
    void solve_reference_fixed();
    void solve_mutual_rotation();
    void update_error();
};

} // namespace zk::registration
