// One operation of ours on a binary float32 xyz file, timed the way the peers' programs beside this
// one time theirs: reading the file is left out, building the search tree is counted.
//   lumora_peer_run sor --cloud F --k 128 --multiplier 2 --threads N --out KEPT.u8
//   lumora_peer_run normals --cloud F --k 64 --threads N --out NORMALS.f32
//   lumora_peer_run icp --reference R --moving M --normals-k 400 --threads N --out MATRIX.txt
//   lumora_peer_run make-pair --points N --reference R --moving M --truth MATRIX.txt
// Each run prints one line "seconds <s>" on success; results go to --out for the comparison script.
#include "../registration/bench_scans.hpp"

#include <zk_algorithms/filtering/statistical_outliers_remover.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>
#include <zk_algorithms/registration/icp_registration.hpp>

#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QThreadPool>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

using namespace registration_bench;

// Copies packed xyz floats into a new cloud. The point count is size / 3 but the copy takes the
// whole vector, so its length must be a multiple of 3; read_xyz rounds down to whole points to
// keep to that.
std::shared_ptr<UnstructuredPointCloud> cloud_of(const std::vector<float>& xyz)
{
    auto cloud = std::make_shared<UnstructuredPointCloud>();
    cloud->resize(static_cast<std::uint32_t>(xyz.size() / 3));
    std::memcpy(cloud->points(), xyz.data(), xyz.size() * sizeof(float));
    // The positions were written straight into the cloud's memory, so the valid count and the
    // bounding box are brought up to date afterwards, before a filter sees the cloud.
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

// The stream is tested once, after the write: a file that failed to open also leaves it in a
// failed state, so both cases end in the same exception.
void write_bytes(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Writes one matrix row per text line with 12 significant digits. Elements are picked by row and
// column, so Eigen's column-major storage does not show in the file.
void write_matrix(const std::string& path, const Eigen::Matrix4d& m)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    for (int r = 0; r < 4; ++r)
        std::fprintf(f, "%.12g %.12g %.12g %.12g\n", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
    std::fclose(f);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Kept points as one byte each (1 kept, 0 removed), the peers' format.
double run_sor(const std::string& file, int k, float multiplier, const std::string& out)
{
    // Loading and copying finish before the clock starts.
    const auto cloud = cloud_of(read_xyz(file));
    const auto start = std::chrono::steady_clock::now();
    if (!zk::filters::statistical_outliers_remover().process({ cloud.get(), k, multiplier, 10000 }, nullptr))
        throw std::runtime_error("the outlier remover failed");
    // The clock stops here, so building and writing the mask is not counted.
    const double s = seconds_since(start);
    const std::uint32_t n = cloud->getNumPoints();
    std::vector<std::uint8_t> kept(n);
    const Model::PointStatus* status = cloud->getPointStatus();
    // The filter's result is read from the status of each point: 0 becomes 1 (kept) and any other
    // status becomes 0. Statuses 0, 3, 0 would give the bytes 1, 0, 1.
    for (std::uint32_t i = 0; i < n; ++i)
        kept[i] = status[i].status == 0 ? 1 : 0;
    if (!out.empty())
        write_bytes(out, kept.data(), kept.size());
    return s;
}

// Times the normal estimation on a freshly loaded cloud, then reads the normals back from the
// layer that the filter leaves on that same cloud.
double run_normals(const std::string& file, int k, const std::string& out)
{
    const auto cloud = cloud_of(read_xyz(file));
    const auto start = std::chrono::steady_clock::now();
    zk::filters::upc_normals::parameters p { cloud.get(), k, false, zk::filters::upc_normals::towards_origin };
    if (!zk::filters::upc_normals().process(p, nullptr))
        throw std::runtime_error("the normal estimation failed");
    const double s = seconds_since(start);
    // The layer is looked up by name after the clock has stopped; without it there is nothing to
    // write, and the run fails even though the filter reported success.
    ColorType* layer = cloud->getColor(cloud->getColorIndex(layername::INCLINATION));
    if (layer == nullptr)
        throw std::runtime_error("no normals layer");
    // Three floats per point make 12 bytes, so 1000 points give a file of 12,000 bytes.
    if (!out.empty())
        write_bytes(out, layer->readData(), std::size_t(cloud->getNumPoints()) * 3 * sizeof(float));
    return s;
}

// Normals of both scans, from normals_k neighbours, come first and are not timed, as the peers' ICP
// programs do.
double run_icp(const std::string& reference_file, const std::string& moving_file, std::size_t normals_k,
    const std::string& out)
{
    // Loads one scan and attaches its normals as a layer. The raw floats are kept in xyz because
    // both the cloud and estimate_normals are made from them.
    const auto with_normals = [normals_k](const std::string& file) {
        const std::vector<float> xyz = read_xyz(file);
        auto cloud = cloud_of(xyz);
        // The zero viewpoint turns each normal towards the origin of its own scan's coordinates.
        const std::vector<float> normals = estimate_normals(xyz, Eigen::Vector3d::Zero(), normals_k);
        auto* layer = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
        // The layer's memory has to exist before the copy. estimate_normals returns three floats
        // per point, which matches the layer's "3f" format and the cloud's point count.
        layer->allocateData(cloud->getNumPoints());
        std::memcpy(layer->readData(), normals.data(), normals.size() * sizeof(float));
        cloud->addColor(layer);
        return cloud;
    };
    const auto reference = with_normals(reference_file);
    const auto moving = with_normals(moving_file);
    zk::registration::icp_registration icp;
    zk::registration::icp_parameters parameters;
    parameters.set_default();
    // The larger of the two counts is used, so the limit is not below either scan: 1,000,000 and
    // 900,000 points give 1,000,000. It is set after set_default so that the default does not
    // replace it.
    parameters.max_points_to_load = std::max(reference->getNumPoints(), moving->getNumPoints());
    icp.set_registration_parameters(parameters);
    zk::registration::icp_registration::scan_registration_info info;
    // Both scans start from the identity, so the registration begins with the coordinates exactly
    // as the files hold them.
    info.set_scan_to_be_registered(moving, zk::registration::affine_transform::Identity());
    info.add_scan_as_reference(reference, zk::registration::affine_transform::Identity());
    // info is passed by address and is a local of this function, so it stays alive through the
    // registration and the reading of the result.
    icp.attach_scans_to_be_processed(&info);
    // Only perform_registration is timed; loading, normals and setup are already done.
    const auto start = std::chrono::steady_clock::now();
    if (!icp.perform_registration())
        throw std::runtime_error("ICP failed: " + icp.icp_execution_error_string().toStdString());
    const double s = seconds_since(start);
    if (!out.empty())
        write_matrix(out, icp.get_final_transform().matrix());
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CLI::App cli { "Our side of the side-by-side runs" };
    // Exactly one subcommand is accepted. That lets the subcommands below share variables such as
    // cloud, out, reference and k without overwriting each other's values.
    cli.require_subcommand(1);
    std::string cloud, out, reference, moving, truth;
    int k = 64, threads = 0;
    float multiplier = 2.0f;
    std::size_t points = 1000000;
    std::size_t normals_k = 400;
    auto* sor = cli.add_subcommand("sor", "statistical outlier removal");
    auto* normals = cli.add_subcommand("normals", "normal estimation");
    auto* icp = cli.add_subcommand("icp", "point-to-plane ICP of a scan pair");
    auto* pair = cli.add_subcommand("make-pair", "write a generated scan pair and its motion");
    for (auto* c : { sor, normals }) {
        c->add_option("--cloud", cloud, "binary float32 xyz")->required();
        c->add_option("--k", k, "neighbours, the point itself included");
    }
    sor->add_option("--multiplier", multiplier, "standard deviations above the mean");
    for (auto* c : { sor, normals, icp }) {
        c->add_option("--threads", threads, "workers (0: all cores)");
        c->add_option("--out", out, "result file");
    }
    for (auto* c : { icp, pair }) {
        c->add_option("--reference", reference)->required();
        c->add_option("--moving", moving)->required();
    }
    icp->add_option("--normals-k", normals_k, "neighbours of the scans' normals");
    pair->add_option("--points", points, "points per scan");
    pair->add_option("--truth", truth, "motion that maps the moving scan onto the reference")->required();
    // On a bad command line or a help request this macro returns from main with CLI11's exit code.
    CLI11_PARSE(cli, argc, argv);

    // Qt's pool and TBB are limited separately. With --threads 8 both are capped at 8; with 0 Qt's
    // pool keeps its own default.
    if (threads > 0)
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    // The cap lasts only as long as this object, so it has to stay in scope around all the runs
    // below. It also holds for the parallel loop in estimate_normals.
    const tbb::global_control tbb_limit(tbb::global_control::max_allowed_parallelism,
        threads > 0 ? std::size_t(threads) : tbb::this_task_arena::max_concurrency());
    try {
        double s = 0.0;
        if (*sor)
            s = run_sor(cloud, k, multiplier, out);
        else if (*normals)
            s = run_normals(cloud, k, out);
        else if (*icp)
            s = run_icp(reference, moving, normals_k, out);
        else {
            // The registration benchmark's hall pair: about 60 % overlap, 5 degrees and 37 cm apart.
            const Eigen::Affine3d motion = bench_motion(5.0, 0.0, 0.0, { 0.3, -0.2, 0.05 });
            // The two scans use different seeds, so they sample the same hall at different points.
            // The reference keeps x + y from 0 to 24 and the moving scan 12 to 36, so they share
            // the band from 12 to 24.
            write_xyz(reference, generated_hall(points, 1, 0.0, 24.0, hall_shape {}, Eigen::Affine3d::Identity()));
            // The moving scan is placed by the inverse motion, so applying motion to it brings it
            // back onto the reference; that is why motion itself is written as the truth.
            write_xyz(moving, generated_hall(points, 2, 12.0, 36.0, hall_shape {}, motion.inverse()));
            write_matrix(truth, motion.matrix());
            // Generating a pair is not a timed run, so it leaves before the seconds line.
            return 0;
        }
        std::printf("seconds %.6f\n", s);
    } catch (const std::exception& e) {
        // A failed run prints its reason to stderr and no seconds line, and exits with 1.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
