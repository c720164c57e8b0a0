// Registers a moving scan onto a reference scan and prints the time to converge, the iterations and
// the final mean error. Scans are binary float32 xyz triples; without files a pair of generated hall
// scans of --points points each is used, related by a known motion (--yaw, --tilt, --shift), which the
// result is compared with.
#include "bench_scans.hpp"

#include <zk_algorithms/registration/icp_registration.hpp>

#include <W5Core/PointCloud.h>

#include <CLI/CLI.hpp>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

namespace {

using namespace registration_bench;

// Builds the cloud the registration takes: the points, plus their normals in a layer of three
// floats per point. `xyz` must hold whole triples, since the cloud is sized by size() / 3 while
// the copy writes every float. The normals are turned towards the origin of the scan's own
// coordinates.
std::shared_ptr<UnstructuredPointCloud> make_cloud(const std::vector<float>& xyz, std::size_t neighbours)
{
    auto cloud = std::make_shared<UnstructuredPointCloud>();
    const auto n = static_cast<std::uint32_t>(xyz.size() / 3);
    cloud->resize(n);
    std::copy(xyz.begin(), xyz.end(), cloud->points());
    const std::vector<float> normals = estimate_normals(xyz, Eigen::Vector3d::Zero(), neighbours);
    auto* layer = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    // The layer needs its storage for n points before the normals are copied in through
    // readData().
    layer->allocateData(n);
    std::copy(normals.begin(), normals.end(), static_cast<float*>(layer->readData()));
    cloud->addColor(layer);
    // Comes after the points are filled in, as the box is taken from them.
    cloud->computeBoundingBox();
    return cloud;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CLI::App cli { "ICP registration benchmark" };
    std::string reference_path, moving_path, save_reference, save_moving;
    std::size_t points = 1000000;
    std::uint32_t control_points = 40000;
    std::uint32_t max_points_to_load = 10000000;
    double yaw = 5.0, tilt = 0.0;
    std::vector<double> shift { 0.3, -0.2, 0.05 };
    hall_shape shape;
    std::size_t normal_neighbours = 12;
    bool trace = false;
    zk::registration::icp_parameters parameters;
    // The defaults go in before the options are bound, so an option left out keeps its default and
    // one given on the command line replaces it.
    parameters.set_default();
    cli.add_option("--reference", reference_path, "reference scan, binary float32 xyz");
    cli.add_option("--moving", moving_path, "moving scan, binary float32 xyz");
    cli.add_option("--points", points, "points per generated scan when no files are given");
    cli.add_option("--control-points", control_points, "control points of the registration");
    cli.add_option("--max-points-to-load", max_points_to_load, "point budget of each side");
    cli.add_option("--yaw", yaw, "turn about z of the generated motion, degrees");
    cli.add_option("--tilt", tilt, "tilt about x and y of the generated motion, degrees");
    // Exactly three values are demanded, which the indexing of shift[0] to shift[2] below relies
    // on.
    cli.add_option("--shift", shift, "translation of the generated motion, metres")->expected(3);
    cli.add_option("--scale", shape.scale, "size of the generated hall relative to 20 x 16 x 4 m");
    cli.add_option("--noise", shape.noise, "noise of the generated points, metres");
    cli.add_option("--save-reference", save_reference, "write the generated reference scan, float32 xyz");
    cli.add_option("--save-moving", save_moving, "write the generated moving scan, float32 xyz");
    cli.add_option("--normal-neighbours", normal_neighbours, "neighbours of the normal estimation");
    cli.add_option("--max-iterations", parameters.max_iterations, "iteration limit");
    cli.add_option("--min-error-change-percent", parameters.min_error_change_percent,
        "stop when the error changes less than this over three iterations, percent");
    cli.add_option("--min-average-distance", parameters.min_average_distance, "stop at this mean error, metres");
    cli.add_flag("--trace", trace, "print every iteration");
    CLI11_PARSE(cli, argc, argv);

    // The tilt enters twice with opposite signs: --tilt 2 gives a pitch of 2 degrees about y and a
    // roll of -2 degrees about x, applied before the yaw.
    const Eigen::Affine3d truth = bench_motion(yaw, tilt, -tilt, { shift[0], shift[1], shift[2] });
    // Files are used only when both paths are given; with just one, both scans are generated.
    const bool generated = reference_path.empty() || moving_path.empty();
    const auto load_start = std::chrono::steady_clock::now();
    // The two scans overlap where 12 <= x + y <= 24 (hall units), about 60 % of each.
    const std::vector<float> reference_xyz = generated
        ? generated_hall(points, 1, 0.0, 24.0, shape, Eigen::Affine3d::Identity())
        : read_xyz(reference_path);
    // The hall is moved by the inverse of the known motion, so the transform that brings this scan
    // back onto the reference is `truth` itself, and the result can be compared with it directly.
    const std::vector<float> moving_xyz
        = generated ? generated_hall(points, 2, 12.0, 36.0, shape, truth.inverse()) : read_xyz(moving_path);
    if (!save_reference.empty())
        write_xyz(save_reference, reference_xyz);
    if (!save_moving.empty())
        write_xyz(save_moving, moving_xyz);
    const auto reference = make_cloud(reference_xyz, normal_neighbours);
    const auto moving = make_cloud(moving_xyz, normal_neighbours);
    // Covers everything since load_start: generating or reading the points, writing them if asked,
    // and building both clouds with their normals.
    const double prepare_s
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

    zk::registration::icp_registration icp;
    // These two come from their own variables and replace what set_default() chose, even when the
    // options are not given: 40000 control points and 10 million points by default.
    parameters.num_reference_control_points = control_points;
    parameters.max_points_to_load = max_points_to_load;
    icp.set_registration_parameters(parameters);
    zk::registration::icp_registration::scan_registration_info info;
    // Both scans start at identity, so the registration has to find the whole motion, not a
    // correction to a first guess.
    info.set_scan_to_be_registered(moving, zk::registration::affine_transform::Identity());
    info.add_scan_as_reference(reference, zk::registration::affine_transform::Identity());
    icp.attach_scans_to_be_processed(&info);
    unsigned long iterations = 0;
    double iterating_s = 0.0;
    // With `icp` as the context object, a signal emitted on this thread runs the lambda at once,
    // within perform_registration(); main itself starts no event loop. The connections must
    // therefore be made before that call.
    QObject::connect(&icp, &zk::registration::icp_registration::notify_iteration_performed, &icp,
        [&](unsigned long i, double seconds, unsigned long, unsigned long c, float e) {
            // Iterations without correspondences are left out of both figures. `iterations` keeps
            // the number of the last one that had some, not a count of calls, while the trace
            // below prints them all.
            if (c > 0) {
                iterations = i;
                iterating_s += seconds;
            }
            if (trace)
                std::printf(
                    "  iteration %lu: %lu correspondences, mean error %.6f m, %.3f s\n", i, c, e, seconds);
        });
    if (trace)
        QObject::connect(&icp, &zk::registration::icp_registration::notify_transformation, &icp,
            [&](const Eigen::Vector3d& t, const Eigen::Vector3d& angles) {
                std::printf("  translation (%.5f, %.5f, %.5f), angles (%.5f, %.5f, %.5f) deg\n", t.x(), t.y(),
                    t.z(), angles.x() * 180.0 / M_PI, angles.y() * 180.0 / M_PI, angles.z() * 180.0 / M_PI);
            });
    // Only the registration is timed here. The summary sets this beside the sum of the iterations'
    // own times, so the gap between the two shows what was spent outside the counted iterations.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = icp.perform_registration();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto result = icp.get_final_transform();
    std::printf("points %zu + %zu, normals and copies %.2f s\n", reference_xyz.size() / 3,
        moving_xyz.size() / 3, prepare_s);
    std::printf(
        "result %s (%s), %.3f s (%.3f s in the iterations), %lu iterations, final mean error %.6f m\n",
        ok ? "ok" : "failed", icp.icp_execution_error_string().toStdString().c_str(), seconds, iterating_s,
        iterations, icp.get_final_error());
    if (generated) {
        // The transpose of a rotation is its inverse, so the product is the rotation left between
        // truth and result, identity when they agree. Its angle has no sign: a yaw of 4.9 degrees
        // found for a true 5 gives 0.1.
        const double angle
            = Eigen::AngleAxisd(truth.linear().transpose() * zk::registration::rotation_part(result)).angle()
            * 180.0 / M_PI;
        // The second figure is the length of the difference of the translations: (0.3, -0.2, 0.06)
        // against a true (0.3, -0.2, 0.05) gives 0.01 m.
        std::printf("against the known motion: %.5f deg, %.6f m\n", angle,
            (result.translation() - truth.translation()).norm());
    }
    // The exit code reports only whether the registration succeeded by its own account; the
    // deviation from the known motion is printed but does not change it.
    return ok ? 0 : 1;
}
