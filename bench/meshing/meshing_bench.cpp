// Uniform grid meshing of an organised scan and blue-noise sampling of a mesh.
//
//   meshing_bench [--cloud=FILE --width=W] [--radius=R] [--write-grid=FILE] [--write-mesh=FILE.ply]
//
// --cloud holds float32 triples, one per cell, in rows of W cells; (0, 0, 0) is a cell without a
// return. Without it the grid is a generated 10 000 x 5 000 scan. The sampled mesh is a height field
// of 1 000 x 500 cells (1 000 000 triangles, about 52 m²); --radius is the blue-noise radius (0.01 m).
// --write-grid and --write-mesh write the inputs for the peer programs beside this file
// (pcl_organized_mesh, open3d_sampling.py) and exit.
#include <zk_algorithms/meshing/blue_noise_sampler.hpp>
#include <zk_algorithms/meshing/uniform_grid_meshing.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <QtCore/QCoreApplication>

#include <benchmark/benchmark.h>

#include "bench_args.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// main sets these before the grid or the mesh is first asked for. The grid is built once, so a
// later change of path or width would have no effect; the width counts only for a stored cloud.
std::string g_cloud_path;
int g_width = 10000;
float g_radius = 0.01f;

// A scanner at the origin inside a wavy drum: columns by azimuth, rows by elevation (-60 to 60
// degrees); one cell in 97 has no return.
std::unique_ptr<GridPointCloud> generated_scan(int width, int height)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    float* p = grid->points();
    for (int r = 0; r < height; ++r) {
        // Row 0 gives -0.5 * 2 pi / 3, which is -60 degrees, and the last row +60. The height must
        // be at least 2, as the divisor is height - 1.
        const double elevation = (r / double(height - 1) - 0.5) * 2.0 * M_PI / 3.0;
        for (int c = 0; c < width; ++c) {
            const std::size_t i = std::size_t(r) * width + c;
            // 7 and 97 share no factor, so each row has one hole in every 97 columns, shifted from
            // row to row: row 0 starts at column 0, row 1 at column 12.
            if ((std::size_t(c) * 7 + std::size_t(r) * 13) % 97 == 0) {
                p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = 0.0f;
                continue;
            }
            // Divided by width, not width - 1: the last column stops one step short of the full
            // turn and does not repeat the first.
            const double azimuth = c / double(width) * 2.0 * M_PI;
            // The range stays between 5.7 and 6.3 m; the lines below turn range and angles into x,
            // y, z.
            const double range = 6.0 + 0.3 * std::sin(3.0 * azimuth) * std::cos(2.0 * elevation);
            p[3 * i] = static_cast<float>(range * std::cos(elevation) * std::cos(azimuth));
            p[3 * i + 1] = static_cast<float>(range * std::cos(elevation) * std::sin(azimuth));
            p[3 * i + 2] = static_cast<float>(range * std::sin(elevation));
        }
    }
    return grid;
}

// Works out the number of rows from the file size, at 12 bytes a cell, and throws when the file
// cannot be opened or the rows do not come out whole.
std::unique_ptr<GridPointCloud> stored_scan(const std::string& path, int width)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    const auto cells = static_cast<std::size_t>(in.tellg()) / 12;
    // The width is tested first, as the remainder by zero is undefined. 1,000 cells at width 300
    // are refused, since 100 would be left over.
    if (width <= 0 || cells % std::size_t(width) != 0)
        throw std::runtime_error("the file does not hold whole rows of the given width");
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, static_cast<int>(cells / std::size_t(width)));
    // The file was opened at its end to learn its size, so reading has to go back to the start.
    in.seekg(0);
    in.read(reinterpret_cast<char*>(grid->points()), static_cast<std::streamsize>(cells * 12));
    return grid;
}

// Made on the first call and shared by the benchmark and write_grid, so both work on the same
// cells.
GridPointCloud& the_grid()
{
    static std::unique_ptr<GridPointCloud> grid = [] {
        auto g = g_cloud_path.empty() ? generated_scan(10000, 5000) : stored_scan(g_cloud_path, g_width);
        // Cells are invalidated before the valid ones are counted; in the other order the count
        // would be out of date.
        g->invalidateCorruptedPoints();
        g->recompute_num_valid_points();
        return g;
    }();
    return *grid;
}

// 1 000 x 500 cells of 1 cm over 10 x 5 m, z = 0.2 sin(x) cos(y), two triangles a cell.
TriangleMeshes& the_mesh()
{
    static std::unique_ptr<TriangleMeshes> meshes = [] {
        auto m = std::make_unique<TriangleMeshes>();
        IndexedMesh* sub = m->addMesh("field");
        const int cols = 1000, rows = 500;
        // One more vertex than cells each way, 501 x 1001 = 501,501, hence the <= here and the <
        // in the triangle loop.
        for (int r = 0; r <= rows; ++r)
            for (int c = 0; c <= cols; ++c) {
                const float x = c * 0.01f, y = r * 0.01f;
                sub->getRawVertexes().emplace_back(x, y, 0.2f * std::sin(x) * std::cos(y));
            }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // v is the cell's lower left corner and up the vertex one row above. Cell (0, 0)
                // has v = 0 and up = 1001, giving triangles (0, 1, 1002) and (0, 1002, 1001), both
                // counter-clockwise seen from +z.
                const auto v = static_cast<std::uint32_t>(r * (cols + 1) + c);
                const auto up = static_cast<std::uint32_t>(v + cols + 1);
                sub->getTriangleVertexes().push_back({ { v, v + 1, up + 1 } });
                sub->getTriangleVertexes().push_back({ { v, up + 1, up } });
            }
        // Has to follow the loops above, as normals depend on the finished vertices and triangles.
        m->computeNormals();
        return m;
    }();
    return *meshes;
}

void BM_UniformGridMeshing(benchmark::State& state)
{
    // Fetched before the loop, so that generating or reading the scan is not timed.
    GridPointCloud& grid = the_grid();
    std::size_t triangles = 0;
    for (auto _ : state) {
        zk::meshing::uniform_grid_meshing mesher;
        std::unique_ptr<TriangleMeshes> mesh(mesher.process(&grid, std::nullopt, QString(), false));
        if (!mesh) {
            state.SkipWithError("meshing failed");
            return;
        }
        triangles = mesh->getNumTriangles();
    }
    state.counters["cells"] = double(grid.getNumPoints());
    state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_UniformGridMeshing)->Unit(benchmark::kSecond)->Iterations(1);

// Shared by the two sampling benchmarks, which differ in the method and the sample count they
// pass. The mesh is built while the parameters are filled in, before timing starts.
void run_sampler(benchmark::State& state, int method, int samples)
{
    zk::meshing::blue_noise_sampler sampler;
    zk::meshing::blue_noise_sampler::parameters p;
    p.mesh = &the_mesh();
    p.sampling_method = method;
    p.radius = g_radius;
    p.number_of_samples = samples;
    std::uint32_t points = 0;
    for (auto _ : state) {
        sampler.set_parameters(p);
        if (!sampler.sample_to_cloud()) {
            state.SkipWithError("sampling failed");
            return;
        }
        points = sampler.result_cloud()->getNumPoints();
    }
    state.counters["triangles"] = double(the_mesh().getNumTriangles());
    // Read back from the sampler, not taken from the argument, because the blue-noise run passes 0
    // and the counter shows the number the sampler holds after sampling.
    state.counters["candidates"] = double(sampler.get_parameters().number_of_samples);
    state.counters["points"] = double(points);
}

void BM_BlueNoiseSampling(benchmark::State& state)
{
    // No sample count is given here; the radius is the setting that matters.
    run_sampler(state, 1, 0);
}
BENCHMARK(BM_BlueNoiseSampling)->Unit(benchmark::kSecond)->Iterations(1);

void BM_MonteCarloSampling(benchmark::State& state)
{
    // Asks for a fixed 1,000,000 samples, as many as the mesh has triangles.
    run_sampler(state, 0, 1000000);
}
BENCHMARK(BM_MonteCarloSampling)->Unit(benchmark::kSecond)->Iterations(1);

// Writes the cells row by row as float32 triples, the layout stored_scan reads, so the file can be
// given back through --cloud with the printed width.
void write_grid(const std::string& path)
{
    const GridPointCloud& grid = the_grid();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(grid.points()), static_cast<std::streamsize>(grid.getNumPoints()) * 12);
    std::printf("%d x %d cells\n", grid.getWidth(), grid.getHeight());
}

// Writes the sampling mesh as a binary PLY: a text header, the packed vertices, then the faces.
// The bytes go out as they lie in memory, so the header's "little_endian" holds on a little-endian
// machine.
void write_mesh(const std::string& path)
{
    const IndexedMesh& m = *the_mesh().mesh(0);
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << m.getRawVertexes().size()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << m.getNumTriangles()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    out.write(reinterpret_cast<const char*>(m.getRawVertexes().data()),
        static_cast<std::streamsize>(m.getRawVertexes().size() * 12));
    // A face record is 13 bytes, a count byte and three 4-byte indices. The header declares them
    // signed, which the largest index, 501,500, fits.
    for (const auto& t : m.getTriangleVertexes()) {
        const unsigned char three = 3;
        out.write(reinterpret_cast<const char*>(&three), 1);
        out.write(reinterpret_cast<const char*>(t.v), 12);
    }
    std::printf("%u triangles, %.3f m2\n", m.getNumTriangles(), the_mesh().computeArea());
}

} // namespace

// Reads all options before touching the grid or the mesh, so their order on the command line does
// not matter. Arguments not recognised here go on to the benchmark library.
int main(int argc, char** argv)
{
    using meshing_bench::take;
    QCoreApplication app(argc, argv);
    std::string value, grid_out, mesh_out;
    std::vector<char*> rest { argv[0] };
    for (int i = 1; i < argc; ++i) {
        if (take(argv[i], "--cloud", g_cloud_path) || take(argv[i], "--write-grid", grid_out)
            || take(argv[i], "--write-mesh", mesh_out))
            continue;
        if (take(argv[i], "--width", value))
            g_width = std::stoi(value);
        else if (take(argv[i], "--radius", value))
            g_radius = std::stof(value);
        else
            rest.push_back(argv[i]);
    }
    // Both files can be written in one call; no benchmark runs then.
    if (!grid_out.empty() || !mesh_out.empty()) {
        if (!grid_out.empty())
            write_grid(grid_out);
        if (!mesh_out.empty())
            write_mesh(mesh_out);
        return 0;
    }
    return meshing_bench::run_benchmarks(rest);
}
