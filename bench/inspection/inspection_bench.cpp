// Cloud-to-cloud inspection (K = 3), inspection against a triangle mesh and x-ray blueprint counting,
// on one core and on all cores, with their peak memory:
//   inspection_bench [--cloud=FILE] [--mesh=FILE] [--xray-cloud=FILE] [--out=DIR] [benchmark options]
// --cloud: the inspecting points (float32 x, y, z), 1 M near a wavy surface by default; --mesh: the
// reference triangles (float32, nine per triangle), 1 M triangles of that surface by default;
// --xray-cloud: the points counted into the blueprint, 50 M by default. --mesh-side=N: the generated
// surface of N x N vertices, 2 (N - 1)^2 triangles (708 by default; 991 gives 1.96 M);
// --xray-points=N: the generated x-ray cloud's size. --out writes the generated inputs and our
// distances there, for the peer scripts in bench/peers.
#include "bench_support.hpp"

#include <zk_algorithms/blueprint_generator/blueprint_generator.hpp>
#include <zk_algorithms/inspection/c2c_inspection.hpp>
#include <zk_algorithms/inspection/inspection.hpp>

#include <W5Core/Application.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace {

using namespace zk::bench;

// The surface z = 0.3 sin(x) cos(y) over 40 m x 40 m.
double surface_z(double x, double y)
{
    return 0.3 * std::sin(x) * std::cos(y);
}

Eigen::Vector3d surface_normal(double x, double y)
{
    return Eigen::Vector3d(-0.3 * std::cos(x) * std::cos(y), 0.3 * std::sin(x) * std::sin(y), 1.0).normalized();
}

struct inputs
{
    std::vector<float> inspecting; // points off the surface
    std::vector<float> reference; // points on it
    std::vector<float> reference_normals;
    std::vector<float> mesh; // triangle soup
    std::vector<float> xray;
    std::string out;
    QTemporaryDir dir;
    QString inspecting_path, reference_path;
};

inputs& data()
{
    static inputs d;
    return d;
}

std::vector<float> grid_surface_points(int side, std::vector<float>* normals)
{
    std::vector<float> p;
    p.reserve(std::size_t(side) * side * 3);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const double x = 40.0 * i / (side - 1), y = 40.0 * j / (side - 1);
            p.insert(p.end(), { float(x), float(y), float(surface_z(x, y)) });
            if (normals != nullptr) {
                const Eigen::Vector3d n = surface_normal(x, y);
                normals->insert(normals->end(), { float(n.x()), float(n.y()), float(n.z()) });
            }
        }
    return p;
}

std::vector<float> mesh_of_surface(int side)
{
    const std::vector<float> p = grid_surface_points(side, nullptr);
    std::vector<float> soup;
    soup.reserve(std::size_t(side - 1) * (side - 1) * 18);
    auto corner = [&](int i, int j) { return &p[3 * (std::size_t(i) * side + j)]; };
    for (int i = 0; i + 1 < side; ++i)
        for (int j = 0; j + 1 < side; ++j) {
            for (const float* c : { corner(i, j), corner(i + 1, j), corner(i + 1, j + 1) })
                soup.insert(soup.end(), c, c + 3);
            for (const float* c : { corner(i, j), corner(i + 1, j + 1), corner(i, j + 1) })
                soup.insert(soup.end(), c, c + 3);
        }
    return soup;
}

std::unique_ptr<UnstructuredPointCloud> cloud_of(const std::vector<float>& xyz, const std::vector<float>* normals)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(std::uint32_t(xyz.size() / 3));
    std::memcpy(cloud->points(), xyz.data(), xyz.size() * sizeof(float));
    if (normals != nullptr) {
        auto* layer = new ColorType(layername::INCLINATION, "3f");
        layer->allocateData(cloud->getNumPoints());
        std::memcpy(layer->readData(), normals->data(), normals->size() * sizeof(float));
        cloud->addColor(layer);
    }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

QString save_cloud(const std::vector<float>& xyz, const std::vector<float>* normals, const QString& name)
{
    auto cloud = cloud_of(xyz, normals);
    const QString path = data().dir.filePath(name);
    cloud->setFilePath(path);
    if (!cloud->save(true))
        throw std::runtime_error("cannot save " + path.toStdString());
    return path;
}

void c2c_k3(benchmark::State& state)
{
    const int cores = int(state.range(0));
    inputs& d = data();
    limit_to_cores(cores);
    // Reading both files is part of the run; measured apart, it can be set against the peer, which
    // starts from points in memory.
    const auto load_start = std::chrono::steady_clock::now();
    std::unique_ptr<UnstructuredPointCloud> a(UnstructuredPointCloud::load_from_xml_file(d.inspecting_path));
    std::unique_ptr<UnstructuredPointCloud> b(UnstructuredPointCloud::load_from_xml_file(d.reference_path));
    state.counters["load_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    a.reset();
    b.reset();
    for (auto _ : state) {
        reset_peak_memory();
        zk::algorithms::c2c_inspection c2c;
        c2c.set_inspection_parameters({ d.inspecting_path, d.reference_path, 3 });
        const auto start = std::chrono::steady_clock::now();
        try {
            c2c.process();
        } catch (const QString& e) {
            state.SkipWithError(e.toStdString().c_str());
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        report_run(state, "c2c", cores, s);
        if (!d.out.empty() && cores == all_cores())
            write_floats(d.out + "/c2c_distances.f32", c2c.distance_map());
    }
    state.counters["points"] = double(d.inspecting.size() / 3);
}

void mesh_inspection(benchmark::State& state)
{
    const int cores = int(state.range(0));
    inputs& d = data();
    limit_to_cores(cores);
    std::vector<Eigen::Vector3d> corners(d.mesh.size() / 3);
    for (std::size_t i = 0; i < corners.size(); ++i)
        corners[i] = Eigen::Vector3d(d.mesh[3 * i], d.mesh[3 * i + 1], d.mesh[3 * i + 2]);
    auto cloud = cloud_of(d.inspecting, nullptr);
    for (auto _ : state) {
        reset_peak_memory();
        // The grid's buckets are built with the triangles (on the threads the pool allows); timed apart.
        // The grid takes its triangles by value: the copy is made before the clock starts, as a model's
        // triangles are moved into it.
        std::vector<Eigen::Vector3d> given = corners;
        const auto build_start = std::chrono::steady_clock::now();
        UniformTriangleGrid grid;
        grid.setTriangles(std::move(given));
        state.counters["grid_build_s"]
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
        const auto start = std::chrono::steady_clock::now();
        // The job count follows the threads the process may use.
        zk::algorithms::inspection insp;
        if (!insp.set_inspection_parameters(cloud.get(), { &grid }, 0, zk::algorithms::inspection::absolute_values,
                Eigen::Vector3d::UnitZ())) {
            state.SkipWithError("the preparation failed");
            return;
        }
        insp.start();
        insp.wait();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        report_run(state, "inspection", cores, s);
        if (!d.out.empty() && cores == all_cores()) {
            const float* m = insp.distance_map();
            write_floats(d.out + "/inspection_distances.f32", std::vector<float>(m, m + cloud->getNumPoints()));
            // Hits along the axis (0, 0, -1), for the peer's rays cast straight down.
            zk::algorithms::inspection along;
            along.set_inspection_parameters(cloud.get(), { &grid }, 0, zk::algorithms::inspection::signed_wrt_axis_values_1,
                -Eigen::Vector3d::UnitZ());
            along.start();
            along.wait();
            const float* h = along.distance_map();
            write_floats(d.out + "/axis_hits.f32", std::vector<float>(h, h + cloud->getNumPoints()));
        }
    }
    state.counters["points"] = double(cloud->getNumPoints());
    state.counters["triangles"] = double(corners.size() / 3);
}

void xray_counting(benchmark::State& state)
{
    const int cores = int(state.range(0));
    inputs& d = data();
    limit_to_cores(cores);
    static QString path;
    if (path.isEmpty())
        path = save_cloud(d.xray, nullptr, "xray.rup");
    // The generation reads the cloud from its file; that reading, timed apart, is not in the peer's time.
    const auto load_start = std::chrono::steady_clock::now();
    std::unique_ptr<UnstructuredPointCloud> cloud(UnstructuredPointCloud::load_from_xml_file(path));
    state.counters["load_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    cloud->unload();
    Orthoblueprint blueprint;
    blueprint.setName("bench");
    blueprint.getProjection()->setResolution(2000, 2000);
    blueprint.getProjection()->setDimensions(40.0, 40.0);
    blueprint.getProjection()->setNearPlane(0.1);
    blueprint.getProjection()->setFarPlane(1000.0);
    Eigen::Affine3d mv = Eigen::Affine3d::Identity();
    mv.translation() = Eigen::Vector3d(20, 20, 100);
    blueprint.safeSetGlobalModelViewMatrix(mv);
    for (auto _ : state) {
        reset_peak_memory();
        const auto start = std::chrono::steady_clock::now();
        if (!zk::algorithms::generate_blueprint({ cloud.get() }, &blueprint, {}, nullptr)) {
            state.SkipWithError("the generation failed");
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        report_run(state, "xray", cores, s);
    }
    state.counters["points"] = double(d.xray.size() / 3);
}

} // namespace

BENCHMARK(c2c_k3)->Apply(one_and_all);
BENCHMARK(mesh_inspection)->Apply(one_and_all);
BENCHMARK(xray_counting)->Apply(one_and_all);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    zk_application application(QStringLiteral("Lumora Bench"), QStringLiteral("QuorvexBench"), QString(), QStringList());
    inputs& d = data();
    application.setCurrentProject(d.dir.filePath(QStringLiteral("bench.lpr")));
    const std::string cloud = take_option(argc, argv, "cloud");
    const std::string mesh = take_option(argc, argv, "mesh");
    const std::string xray = take_option(argc, argv, "xray-cloud");
    const std::string mesh_side = take_option(argc, argv, "mesh-side");
    const std::string xray_points = take_option(argc, argv, "xray-points");
    d.out = take_option(argc, argv, "out");

    // The reference: 1 M points on the surface with its normals; the inspected points lie up to
    // 5 cm off it.
    d.reference = grid_surface_points(1000, &d.reference_normals);
    if (!cloud.empty()) {
        d.inspecting = read_floats(cloud);
    } else {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(0.0, 40.0), off(-0.05, 0.05);
        for (int i = 0; i < 1'000'000; ++i) {
            const double x = u(rng), y = u(rng);
            d.inspecting.insert(d.inspecting.end(), { float(x), float(y), float(surface_z(x, y) + off(rng)) });
        }
    }
    d.mesh = mesh.empty() ? mesh_of_surface(mesh_side.empty() ? 708 : std::max(2, std::stoi(mesh_side))) : read_floats(mesh);
    if (!xray.empty()) {
        d.xray = read_floats(xray);
    } else {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 40.0f), h(0.0f, 3.0f);
        d.xray.resize(3 * std::size_t(xray_points.empty() ? 50'000'000 : std::stoll(xray_points)));
        for (std::size_t i = 0; i < d.xray.size(); i += 3) {
            d.xray[i] = u(rng);
            d.xray[i + 1] = u(rng);
            d.xray[i + 2] = h(rng);
        }
    }
    d.inspecting_path = save_cloud(d.inspecting, nullptr, "inspecting.rup");
    d.reference_path = save_cloud(d.reference, &d.reference_normals, "reference.rup");
    if (!d.out.empty()) {
        write_floats(d.out + "/inspecting.f32", d.inspecting);
        write_floats(d.out + "/reference.f32", d.reference);
        write_floats(d.out + "/mesh.f32", d.mesh);
        write_floats(d.out + "/xray.f32", d.xray);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
