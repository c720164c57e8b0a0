// Yaw-only registration of two levelled scans of a generated hall: the moving scan's pose is given
// with a yaw error (--yaw); prints the time, the iterations, the stop reason and the remaining error.
#include "bench_scans.hpp"

#include <zk_algorithms/registration/fast_icp.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

using namespace registration_bench;
using zk::registration::fast_icp_scan;

// Samples the hall as a scanner standing at `pose` would see it. The inverse pose moves hall
// coordinates into the scanner's own frame, so the scanner sits at the origin, and the pose stored
// with the scan leads the points back into the hall.
fast_icp_scan levelled_hall_scan(std::size_t points, std::uint32_t seed, double low, double high,
    const hall_shape& shape, const Eigen::Affine3d& pose)
{
    const std::vector<float> xyz = generated_hall(points, seed, low, high, shape, pose.inverse());
    // The origin is the scanner's position in this frame, so the normals turn towards the scanner.
    const std::vector<float> normals = estimate_normals(xyz, Eigen::Vector3d::Zero());
    fast_icp_scan scan;
    scan.points.resize(xyz.size() / 3);
    scan.normals.resize(xyz.size() / 3);
    for (std::size_t i = 0; i < scan.points.size(); ++i) {
        scan.points[i] = { xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2] };
        scan.normals[i] = { normals[3 * i], normals[3 * i + 1], normals[3 * i + 2] };
    }
    // The true pose; main replaces it for the moving scan after the points are made.
    scan.pose = pose.matrix();
    return scan;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App cli { "Fast ICP benchmark" };
    std::size_t points = 1000000;
    double yaw_error = 3.0;
    int type = 1;
    hall_shape shape;
    double max_search_distance = 1.0;
    cli.add_option("--points", points, "points per generated scan");
    cli.add_option("--yaw", yaw_error, "yaw error of the moving scan's pose, degrees");
    cli.add_option("--type", type, "0 both scans turn, 1 the reference stays fixed");
    cli.add_option("--scale", shape.scale, "size of the generated hall relative to 20 x 16 x 4 m");
    cli.add_option("--noise", shape.noise, "noise of the generated points, metres");
    cli.add_option("--max-search-distance", max_search_distance, "largest correspondence distance, metres");
    CLI11_PARSE(cli, argc, argv);

    const double k = M_PI / 180.0;
    // The scanner positions grow with --scale, so each stays at the same relative place in the
    // hall. In hall units x + y is 11 here and 25 for the moving scan, each inside the band its
    // scan covers.
    const Eigen::Affine3d reference_pose
        = bench_motion(0.0, 0.0, 0.0, shape.scale * Eigen::Vector3d(6.0, 5.0, 1.5));
    const Eigen::Affine3d moving_pose
        = bench_motion(30.0, 0.0, 0.0, shape.scale * Eigen::Vector3d(13.0, 12.0, 1.6));
    const auto prepare_start = std::chrono::steady_clock::now();
    fast_icp_scan reference = levelled_hall_scan(points, 1, 0.0, 24.0, shape, reference_pose);
    fast_icp_scan moving = levelled_hall_scan(points, 2, 12.0, 36.0, shape, moving_pose);
    // Only the stored pose gets the error, the points keep the true 30 degrees. By default the
    // scan claims 33 degrees, with an exact translation, and the run has 3 degrees to take out.
    moving.pose = bench_motion(30.0 + yaw_error, 0.0, 0.0, moving_pose.translation()).matrix();
    const double prepare_s
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - prepare_start).count();

    zk::registration::fast_icp icp;
    // Both scans are passed by address and must outlive the run.
    icp.m_reference_scan = &reference;
    icp.m_moving_scan = &moving;
    icp.m_type = static_cast<zk::registration::fast_icp_type>(type);
    icp.m_max_search_distance = max_search_distance;
    const auto start = std::chrono::steady_clock::now();
    icp.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With type 0 both scans may turn, so only the difference of the angles can be held against
    // the known 30 degrees: 25 and -5 are as right as 30 and 0.
    const double relative_yaw = icp.m_moving_angle - icp.m_reference_angle;
    // The remainder drops whole turns: a relative yaw of -329.9 degrees is -359.9 from the truth
    // and is reported as 0.1.
    const double yaw_left = std::remainder(relative_yaw - 30.0 * k, 2.0 * M_PI) / k;
    std::printf("points %zu + %zu, generation and normals %.2f s\n", reference.points.size(),
        moving.points.size(), prepare_s);
    std::printf("status %d (%s), %.3f s, %d iterations, %zu inliers, mean error %.6f m\n",
        static_cast<int>(icp.m_status), zk::make_error_code(icp.m_status).message().c_str(), seconds,
        icp.m_iterations, icp.m_inliers.size(), icp.m_error);
    std::printf("against the known relative yaw: %.5f deg\n", yaw_left);
    // Stopping at the iteration limit counts as success too. The exit code follows the status
    // alone, not the yaw error printed above.
    const bool converged = icp.m_status == zk::algorithms_error::icp_min_error_variation_reached
        || icp.m_status == zk::algorithms_error::icp_min_error_reached
        || icp.m_status == zk::algorithms_error::icp_max_iterations_reached;
    return converged ? 0 : 1;
}
