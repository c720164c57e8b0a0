// Time of the segmentation and target-detection operations:
//   segmentation_bench [--cloud=FILE] [--normals=FILE] [--threads=N,M,...] [--write=DIR] [--labels=DIR]
//                      [benchmark options]
// FILE holds little-endian float32 x, y, z triples (normals: unit triples, one per point). Without
// --cloud a generated building interior is used: 10 M points for the plane extraction, 1 M for the
// others. The sphere detector runs on a generated 10 000 x 5 000 scan, the image target detector on a
// 50 MP wall. --write=DIR stores the 1 M scene (cloud.f32, normals.f32, curvature.f32, and the surface
// each point was drawn from, surfaces.u32, one uint32 a point), the target
// wall's image (targets.png) and the sphere scan's cells row after row (spheres.f32) for the peer
// programs beside this file, then exits; --write-scene=DIR stores only the 1 M scene. --threads lists
// the worker counts to measure (default: 1 and all cores). --labels=DIR writes the region and supervoxel
// labels (regions.u32, supervoxels.u32: one uint32 per point, 0xffffffff for none) for compare_labels.py.
#include <zk_algorithms/features/spheres_detector.hpp>
#include <zk_algorithms/features/targets_detector.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes_gridded.hpp>
#include <zk_algorithms/segmentation/planar_patches_extractor.hpp>
#include <zk_algorithms/segmentation/region_growing.hpp>
#include <zk_algorithms/segmentation/supervoxel.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Parallel arrays: point i has its coordinates at xyz[3 * i] and, where present, its normal at
// normals[3 * i] and its surface at surfaces[i]. Reordering one array means reordering all.
struct seg_scene
{
    std::vector<float> xyz;
    // Empty when the cloud comes from a file and no normals file is given; seg_oriented_scene()
    // then uses computed normals.
    std::vector<float> normals;
    // The surface each point was drawn from (a rectangle or a column of the building; empty for a
    // cloud read from a file): the known answer the supervoxels' check measures against.
    std::vector<std::uint32_t> surfaces;
};

// main sets both before a scene is requested. Scenes are cached on first use, so a later change
// would not reach a scene already loaded.
std::string g_cloud_file, g_normals_file;
// Where the region and supervoxel labels are written for the comparison with the peers (empty: not).
QString g_labels_dir;
// Holds the clouds the benchmarks save. main creates it before any benchmark runs; the folder is
// removed with the object at program end.
std::unique_ptr<QTemporaryDir> g_dir;

// The file has no header, so its size gives the number of points. Throws when it cannot be opened.
std::vector<float> seg_read_floats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Dividing by 12 bytes before multiplying by 3 keeps whole triples only: 40 bytes give 3
    // points, 9 floats.
    std::vector<float> out(static_cast<std::size_t>(in.tellg()) / 12 * 3);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

// Writes the raw values without header or count; readers work out the count from the file size.
void seg_write_floats(const QString& path, const std::vector<float>& values)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// A hall of 24 x 16 x 5 m with three inner walls, six pillars, four tables and four round columns,
// sampled evenly over its area with 2 mm noise, ordered by cells of 0.25 m as scanners keep them.
seg_scene seg_building(std::size_t n)
{
    // A parallelogram spanned by the edge vectors u and v from one corner. |u x v| is its area,
    // and origin + a * u + b * v with a and b in 0..1 reaches all of it.
    struct rect
    {
        Eigen::Vector3f origin, u, v;
    };
    // Stands upright on the floor at z = 0; only the curved side is sampled, not the ends.
    struct column
    {
        Eigen::Vector2f centre;
        float radius, height;
    };
    // The order here fixes the surface numbers: rectangles come first, columns after them. The
    // boxes below give 6 + 15 + 30 + 24 = 75 rectangles, so the columns are surfaces 75 to 78.
    std::vector<rect> rects;
    // Adds the four sides and the top of an axis-aligned box, and its underside on request. Boxes
    // standing on the floor go without one, since it would coincide with the floor.
    const auto box = [&](const Eigen::Vector3f& lo, const Eigen::Vector3f& hi, bool with_bottom) {
        const Eigen::Vector3f d = hi - lo, x(d.x(), 0, 0), y(0, d.y(), 0), z(0, 0, d.z());
        rects.push_back({ lo, x, z });
        rects.push_back({ lo + y, x, z });
        rects.push_back({ lo, y, z });
        rects.push_back({ lo + x, y, z });
        rects.push_back({ lo + z, x, y });
        if (with_bottom)
            rects.push_back({ lo, x, y });
    };
    // For the hall itself the top is the ceiling and the bottom the floor.
    box({ 0, 0, 0 }, { 24, 16, 5 }, true);
    for (int w = 0; w < 3; ++w)
        box({ 6.0f + 6.0f * w, 2.0f, 0.0f }, { 6.2f + 6.0f * w, 10.0f, 3.0f }, false);
    for (int p = 0; p < 6; ++p)
        box({ 3.0f + 4.0f * p, 13.0f, 0.0f }, { 3.5f + 4.0f * p, 13.5f, 5.0f }, false);
    // Table tops float 0.7 m above the floor, so their undersides are surfaces too.
    for (int t = 0; t < 4; ++t)
        box({ 2.0f + 6.0f * t, 11.0f, 0.7f }, { 3.6f + 6.0f * t, 11.8f, 0.75f }, true);
    const column columns[] = { { { 3.0f, 5.0f }, 0.3f, 5.0f }, { { 9.0f, 5.0f }, 0.3f, 5.0f },
        { { 15.0f, 5.0f }, 0.3f, 5.0f }, { { 21.0f, 5.0f }, 0.3f, 5.0f } };
    // Areas in the same order as the surface numbers: rectangles, then columns.
    std::vector<double> area;
    for (const rect& r : rects)
        area.push_back(r.u.cross(r.v).norm());
    for (const column& c : columns)
        area.push_back(2.0 * M_PI * c.radius * c.height);
    const double total = std::accumulate(area.begin(), area.end(), 0.0);

    // The fixed seed makes repeated runs draw the same scene.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    // Keeps the normal and the surface number with the point, so that the sort below moves them
    // together.
    struct drawn
    {
        Eigen::Vector3f first, normal;
        std::uint32_t surface;
    };
    std::vector<drawn> points;
    points.reserve(n);
    // Rectangle normals are turned towards this point, the middle of the hall, not outwards from
    // their box. Both long sides of the inner wall at x = 6 to 6.2 thus get the normal +x.
    const Eigen::Vector3f inside(12.0f, 8.0f, 2.5f);
    for (std::size_t k = 0; k < area.size(); ++k) {
        // Each surface gets points in proportion to its area: the floor, 384 of about 1431 m2,
        // receives some 268 000 of 1 M. Rounding down loses less than one point per surface, so
        // the scene can hold slightly fewer than n points; callers take the count from the arrays.
        const auto count = static_cast<std::size_t>(static_cast<double>(n) * area[k] / total);
        for (std::size_t i = 0; i < count; ++i) {
            if (k < rects.size()) {
                const rect& r = rects[k];
                Eigen::Vector3f normal = r.u.cross(r.v).normalized();
                const Eigen::Vector3f p = r.origin + u01(rng) * r.u + u01(rng) * r.v;
                if (normal.dot(inside - p) < 0.0f)
                    normal = -normal;
                // The noise acts along the normal only, which leaves the even spread within the
                // surface as it is. The stored normal is the exact one, without noise.
                points.push_back({ p + noise(rng) * normal, normal, static_cast<std::uint32_t>(k) });
            } else {
                const column& c = columns[k - rects.size()];
                const float phi = 2.0f * static_cast<float>(M_PI) * u01(rng);
                // Points straight out from the axis; the noise below changes the radius along the
                // same direction.
                const Eigen::Vector3f normal(std::cos(phi), std::sin(phi), 0.0f);
                points.push_back({ Eigen::Vector3f(c.centre.x(), c.centre.y(), u01(rng) * c.height)
                        + (c.radius + noise(rng)) * normal,
                    normal, static_cast<std::uint32_t>(k) });
            }
        }
    }
    // Packs the cell numbers into one integer, 21 bits each for x and y with z above them, so
    // sorting goes by z, then y, then x. The point (1.3, 0.6, 2.6) lies in cell 5, 2, 10. Noise
    // can push a coordinate just below 0, and it is raised to 0 because a negative float has no
    // valid unsigned conversion.
    const auto key = [](const Eigen::Vector3f& p) {
        const auto cell = [&](int d) { return static_cast<std::uint64_t>(std::max(0.0f, p[d] * 4.0f)); };
        return (cell(2) << 42) | (cell(1) << 21) | cell(0);
    };
    // The order of points within one cell is left open.
    std::sort(points.begin(), points.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
    seg_scene s;
    s.xyz.reserve(3 * points.size());
    s.normals.reserve(3 * points.size());
    s.surfaces.reserve(points.size());
    for (const auto& [p, normal, surface] : points) {
        s.xyz.insert(s.xyz.end(), { p.x(), p.y(), p.z() });
        s.normals.insert(s.normals.end(), { normal.x(), normal.y(), normal.z() });
        s.surfaces.push_back(surface);
    }
    return s;
}

// The points of the file, or of a generated building of n points.
const seg_scene& seg_scene_of(std::size_t n)
{
    // Elements of a std::map stay in place when others are added, so the returned references stay
    // valid for the whole run.
    static std::map<std::size_t, seg_scene> scenes;
    // A cloud from a file has the same content for any n, so it is loaded once under key 0 and n
    // has no effect.
    const std::size_t key = g_cloud_file.empty() ? n : 0;
    auto found = scenes.find(key);
    if (found != scenes.end())
        return found->second;
    seg_scene s;
    if (g_cloud_file.empty()) {
        s = seg_building(n);
    } else {
        s.xyz = seg_read_floats(g_cloud_file);
        if (!g_normals_file.empty())
            s.normals = seg_read_floats(g_normals_file);
    }
    return scenes.emplace(key, std::move(s)).first->second;
}

// Copies the coordinates, so the cloud does not depend on the scene afterwards. The normals are
// not carried over.
std::unique_ptr<UnstructuredPointCloud> seg_cloud_of(const seg_scene& s)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->setName(QStringLiteral("building"));
    cloud->resize(static_cast<std::uint32_t>(s.xyz.size() / 3));
    std::copy(s.xyz.begin(), s.xyz.end(), cloud->points());
    // This and the next two calls derive their data from the coordinates, so they must follow the
    // copy.
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    return cloud;
}

// The 1 M scene as a cloud with normals (the scene's or computed) and curvature of 16 neighbours.
struct seg_oriented
{
    // A set pointer also marks the scene as already built.
    std::unique_ptr<UnstructuredPointCloud> cloud;
    // Three floats a point, in the cloud's order.
    std::vector<float> normals;
    std::vector<float> curvature;
};

// Built on the first call and then shared by the benchmarks and the peer files. The reference is
// not const because callers load the cloud's k-d tree or set its file path. Benchmarks must call
// this before their timed loop, or the first one would measure the normals as well.
seg_oriented& seg_oriented_scene()
{
    static seg_oriented o;
    if (o.cloud)
        return o;
    const seg_scene& s = seg_scene_of(1'000'000);
    o.cloud = seg_cloud_of(s);
    zk::filters::upc_normals::parameters p { o.cloud.get(), 16, true, zk::filters::upc_normals::towards_origin };
    if (!zk::filters::upc_normals().process(p, nullptr).has_value())
        throw std::runtime_error("normals failed");
    const std::size_t n = s.xyz.size() / 3;
    // The computed normals are read from the inclination layer, three floats a point.
    const auto* computed = reinterpret_cast<const float*>(
        o.cloud->findColor(layername::INCLINATION)->data<Eigen::Vector3f>());
    const float* curvature = o.cloud->findColor(layername::CURVATURE)->data<float>();
    // The scene's own normals are used only when there is exactly one per point; otherwise, as
    // with a normals file of another length, the computed ones are. The curvature is the computed
    // one in both cases.
    o.normals = s.normals.size() == 3 * n ? s.normals : std::vector<float>(computed, computed + 3 * n);
    o.curvature.assign(curvature, curvature + n);
    o.cloud->computeDrawablePointIndexes();
    return o;
}

// One uint32 label per point, 0xffffffff for none.
void seg_write_labels(const char* name, const std::vector<std::uint32_t>& labels)
{
    // Without --labels the benchmarks still call this, and nothing is written.
    if (g_labels_dir.isEmpty())
        return;
    QDir().mkpath(g_labels_dir);
    std::ofstream out(QDir(g_labels_dir).filePath(QString::fromLatin1(name)).toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(labels.data()), static_cast<std::streamsize>(labels.size() * 4));
}

// Takes the count from the benchmark's first argument. The pool is global, so the setting outlasts
// the benchmark, and one that depends on the thread count must set it itself.
void seg_set_threads(benchmark::State& state)
{
    QThreadPool::globalInstance()->setMaxThreadCount(static_cast<int>(state.range(0)));
}

// Times the plane extraction alone: the cloud is built before the loop. In a run with several
// thread counts the scene comes from the cache, while the cloud is made anew each time.
void BM_CloudToPlanesExtract(benchmark::State& state)
{
    seg_set_threads(state);
    auto cloud = seg_cloud_of(seg_scene_of(10'000'000));
    std::size_t elements = 0;
    for (auto _ : state) {
        // A fresh object for each iteration, so no result of the last one is reused; its
        // construction and destruction count in the time.
        zk::segmentation::cloud_to_planes c2p;
        c2p.extract(cloud.get(), 0.5, 0.02);
        elements = c2p.m_surface_elements.size();
    }
    state.counters["points"] = cloud->getNumPoints();
    state.counters["elements"] = static_cast<double>(elements);
    // Lets the library report points per second.
    state.SetItemsProcessed(state.iterations() * cloud->getNumPoints());
}

// The segmentation takes its cloud as a file path, so the scene is saved first, outside the timed
// loop.
void BM_GriddedSegmentation(benchmark::State& state)
{
    seg_set_threads(state);
    // Static because the function runs once for each thread count; the file is written by the
    // first run and reused by the others.
    static QString path;
    if (path.isEmpty()) {
        auto cloud = seg_cloud_of(seg_scene_of(1'000'000));
        path = g_dir->filePath(QStringLiteral("building.rup"));
        cloud->setFilePath(path);
        if (!cloud->save(true))
            throw std::runtime_error("cannot save the cloud");
    }
    zk::segmentation::cloud_to_planes_gridded gridded;
    zk::segmentation::cloud_to_planes_gridded::parameters p;
    p.cloud_path = path;
    gridded.set_parameters(p);
    for (auto _ : state)
        if (!gridded.classify())
            state.SkipWithError("classification failed");
    // The share of labelled points is counted after the loop and so is not timed.
    std::size_t labelled = 0;
    for (std::size_t i = 0; i < gridded.point_labels_count(); ++i)
        labelled += gridded.point_label(i) != gridded.NOT_CLASSIFIED ? 1 : 0;
    state.counters["planes"] = static_cast<double>(gridded.planes_count());
    state.counters["labelled"] = static_cast<double>(labelled) / static_cast<double>(gridded.point_labels_count());
}

// The k nearest neighbours of every point (itself included, nearest first), as the change detection
// builds them: in the cloud's k-d tree, the positions cut into one slice per thread of the pool.
zk::segmentation::supervoxel::neighbours_t seg_knn(UnstructuredPointCloud& cloud, std::size_t k)
{
    // Loading the tree is part of this function, so it counts in the time when the graph is built
    // in the timed loop.
    cloud.loadKdtree(Model::NOT_DRAWABLE);
    const UpcKdtree::index_t& tree = *cloud.kdtree();
    // Maps an entry of the tree to its point in the cloud. The result is indexed by tree entry,
    // while the query coordinates are fetched through this map.
    const UpcTreePositions positions = cloud.pointIndexes();
    const auto n = static_cast<std::int64_t>(positions.size());
    zk::segmentation::supervoxel::neighbours_t out(static_cast<std::size_t>(n));
    // At least one slice and no more than there are points; an empty cloud gives one empty slice.
    const int slices = static_cast<int>(std::min<std::int64_t>(
        std::max<std::int64_t>(1, n), std::max(1, QThreadPool::globalInstance()->maxThreadCount())));
    // The last slice takes the remainder: 10 points in 4 slices give 0-2, 2-4, 4-6 and 6-10, ends
    // excluded.
    const std::int64_t step = n / slices;
    w5std::ParallelFor<w5std::DefaultCall>::run(0, slices, [&](int slice) {
        const std::int64_t first = slice * step, last = slice + 1 == slices ? n : first + step;
        // Distances are scratch space, one buffer per slice so that threads do not share it.
        std::vector<float> d(k);
        // In the tree's leaf order, so that queries one after the other walk the same branches.
        for (std::int64_t r = first; r < last; ++r) {
            // vAcc is a permutation of the entries, so each list is written by a single slice and
            // needs no lock.
            const std::uint32_t i = tree.vAcc[static_cast<std::size_t>(r)];
            std::vector<std::uint32_t>& list = out[i];
            // Makes room for k results; the next line cuts the list to the number found, which is
            // lower than k when the cloud has fewer points.
            list.resize(k);
            list.resize(tree.knnSearch(cloud.points() + 3 * std::size_t(positions[i]), k, list.data(), d.data()));
        }
    });
    cloud.unloadKdtree();
    return out;
}

// Supervoxels of 0.1 m over the 1 M scene; range(0): the 10-NN graph is built in the timed loop, on
// range(1) threads (the clustering itself runs on the calling thread).
void BM_Supervoxels(benchmark::State& state)
{
    // Here the thread count is the second argument, since the first one tells where the graph is
    // built; seg_set_threads() would read the wrong one.
    QThreadPool::globalInstance()->setMaxThreadCount(static_cast<int>(state.range(1)));
    seg_oriented& o = seg_oriented_scene();
    const std::size_t n = o.curvature.size();
    // The clustering takes vectors of Eigen points, so the flat arrays are copied before the clock
    // runs.
    zk::segmentation::supervoxel::points_t points(n), normals(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = Eigen::Map<const Eigen::Vector3f>(o.cloud->points() + 3 * i);
        normals[i] = Eigen::Map<const Eigen::Vector3f>(o.normals.data() + 3 * i);
    }
    const bool with_graph = state.range(0) != 0;
    // Filled once before the loop, or again in each iteration, depending on the flag; either way
    // it holds the same 10 nearest neighbours.
    zk::segmentation::supervoxel::neighbours_t neighbours;
    if (!with_graph)
        neighbours = seg_knn(*o.cloud, 10);
    const double resolution = 0.1;
    std::vector<std::uint32_t> reps, labels;
    for (auto _ : state) {
        if (with_graph)
            neighbours = seg_knn(*o.cloud, 10);
        zk::segmentation::supervoxel::process(points, normals, neighbours, resolution,
            zk::segmentation::vccs_metric(static_cast<float>(resolution)), reps, labels);
    }
    // One representative per supervoxel, so their number is the number of supervoxels.
    state.counters["supervoxels"] = static_cast<double>(reps.size());
    // Both variants and all thread counts write the same file name; the last run's labels remain.
    seg_write_labels("supervoxels.u32", labels);
}

using seg_region_growing = zk::segmentation::region_growing<UpcRAIterator,
    zk::segmentation::data_policy::seeded_normal_discard_curvature_for_similarity<UpcRAIterator>,
    zk::segmentation::progress_policy::progress_handler>;

// Takes no thread argument and leaves the pool as it finds it. The scene comes ready with normals
// and curvature, so the loop times the growing alone.
void BM_RegionGrowing(benchmark::State& state)
{
    seg_oriented& o = seg_oriented_scene();
    std::size_t regions = 0, in_regions = 0;
    // Points that end in no region keep the "none" value.
    std::vector<std::uint32_t> labels(o.curvature.size(), 0xffffffffu);
    for (auto _ : state) {
        seg_region_growing growing;
        // The normals and curvature are passed as bare pointers into the shared scene, which lives
        // until the program ends.
        growing.set_data(o.cloud->raConstBegin(), o.cloud->raConstEnd(), o.normals.data());
        growing.set_curvature_data(o.curvature.data());
        growing.run();
        regions = growing.regions().size();
        in_regions = 0;
        for (const auto& r : growing.regions())
            in_regions += r.size();
        // Turning regions into labels serves the output file only, so the clock stands still
        // meanwhile.
        state.PauseTiming();
        // A region lists positions among the drawable points, not point numbers;
        // drawablePointIndexes() translates them so that the labels follow the order of the input
        // cloud.
        for (std::size_t k = 0; k < growing.regions().size(); ++k)
            for (const std::uint32_t position : growing.regions()[k])
                labels[o.cloud->drawablePointIndexes()[position]] = static_cast<std::uint32_t>(k);
        state.ResumeTiming();
    }
    seg_write_labels("regions.u32", labels);
    state.counters["regions"] = static_cast<double>(regions);
    state.counters["in_regions"] = static_cast<double>(in_regions) / static_cast<double>(o.curvature.size());
}

// The 1 M scene with its normals and curvature, saved once, through the whole patch extraction:
// regions, planes and contours, sewing, breaking lines and meshes.
void BM_PlanarPatches(benchmark::State& state)
{
    // The first run saves the cloud, and later thread counts read the same file.
    static QString path;
    if (path.isEmpty()) {
        seg_oriented& o = seg_oriented_scene();
        path = g_dir->filePath(QStringLiteral("patches.rup"));
        o.cloud->setFilePath(path);
        if (!o.cloud->save(true))
            throw std::runtime_error("cannot save the cloud");
    }
    seg_set_threads(state);
    std::size_t patches = 0, related = 0;
    for (auto _ : state) {
        // A new extractor for each iteration, so no patches are carried over.
        zk::segmentation::planar_patches_extractor extractor;
        zk::segmentation::planar_patches_extractor::parameters p;
        p.cloud_path = path;
        extractor.process(p);
        patches = extractor.planar_patches().size();
        // A flag, not a count: 1 when the extractor delivered the object for intersecting patches,
        // otherwise 0.
        related = extractor.intersecting_patches() != nullptr ? 1 : 0;
    }
    // An extraction that finds nothing would otherwise show up as a very fast one.
    if (patches == 0)
        state.SkipWithError("no patches");
    state.counters["patches"] = static_cast<double>(patches);
    state.counters["sewn_mesh"] = static_cast<double>(related);
}

// A full-turn scan of width x height cells from (0, 0, 0) in a 30 x 24 x 6 m hall, with spheres of
// 0.145 m at 2 to 15 m, 1 mm range noise.
std::unique_ptr<GridPointCloud> seg_sphere_scan(int width, int height, std::vector<Eigen::Vector3d>& centres)
{
    centres.clear();
    // Twelve spheres about 30 degrees (0.52 rad) apart, at nominal ranges from 2 m for k = 0 to 15
    // m for k = 11. Since y is scaled by 0.7, those to the side stand closer: k = 3 has a nominal
    // range of 5.5 m but lies near (0.06, 3.9, 0).
    for (int k = 0; k < 12; ++k) {
        const double range = 2.0 + 13.0 * k / 11.0, az = 0.52 * k;
        centres.emplace_back(range * std::cos(az), range * std::sin(az) * 0.7, -0.3 + 0.1 * (k % 5));
    }
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->setName(QStringLiteral("spheres"));
    cloud->resize(width, height);
    cloud->setHorizontalFov(2.0 * M_PI);
    float* out = cloud->points();
    // Opposite corners of the hall. The scanner at the origin is inside, so every ray meets a
    // wall.
    const Eigen::Vector3d lo(-16.0, -12.0, -1.6), hi(16.0, 12.0, 4.4);
    const double radius = 0.0725;
    // The limit stays on the global pool after the scan is made, which is why BM_Spheres sets its
    // own count afterwards.
    QThreadPool::globalInstance()->setMaxThreadCount(std::min(4, QThreadPool::globalInstance()->maxThreadCount()));
    w5std::ParallelFor<w5std::DefaultCall>::run(0, height, [&](int r) {
        // One generator per row, seeded with the row number, so the noise does not depend on which
        // thread handles the row or on how many there are.
        std::mt19937 gen(static_cast<unsigned>(r));
        std::normal_distribution<double> noise(0.0, 0.001);
        for (int c = 0; c < width; ++c) {
            // Columns turn from +180 degrees downwards, rows go from the zenith to the nadir. The
            // half cell keeps rays off the poles: with 5000 rows the first one looks up at 89.982
            // degrees.
            const double az = M_PI - 2.0 * M_PI * c / width, el = M_PI / 2 - M_PI * (r + 0.5) / height;
            const Eigen::Vector3d d(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
            double t = 1e9;
            // From inside the box, the nearest crossing in front of the scanner among the six wall
            // planes is the wall the ray hits. A ray parallel to an axis pair is skipped there to
            // avoid dividing by zero.
            for (int k = 0; k < 3; ++k)
                if (d[k] != 0.0)
                    for (const double bound : { lo[k], hi[k] })
                        if (bound / d[k] > 0.0)
                            t = std::min(t, bound / d[k]);
            for (const Eigen::Vector3d& s : centres) {
                // Intersects the ray with the sphere; d has unit length, so the solutions are b -+
                // sqrt(disc). For a centre 2 m straight ahead b = 2 and disc = 0.0725^2, which
                // gives a hit at 1.9275 m.
                const double b = d.dot(s), disc = b * b - (s.squaredNorm() - radius * radius);
                // A negative disc means the ray misses. Only the nearer solution matters, and only
                // when it lies in front of the scanner and before what was hit so far.
                if (disc >= 0.0 && b - std::sqrt(disc) > 0.0)
                    t = std::min(t, b - std::sqrt(disc));
            }
            // The noise changes the range, so the point stays on its ray.
            const Eigen::Vector3d q = (t + noise(gen)) * d;
            // Each cell has its own three floats, so the rows can be filled in parallel without
            // locking.
            float* at = out + 3 * (std::size_t(r) * width + c);
            at[0] = static_cast<float>(q.x());
            at[1] = static_cast<float>(q.y());
            at[2] = static_cast<float>(q.z());
        }
    });
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return cloud;
}

void BM_Spheres(benchmark::State& state)
{
    // The centres are filled only when the scan is built, so both must be static: a later run that
    // reuses the scan still needs them.
    static std::vector<Eigen::Vector3d> centres;
    static std::unique_ptr<GridPointCloud> scan;
    if (!scan)
        scan = seg_sphere_scan(10000, 5000, centres);
    // Must come after the scan is made, which lowers the pool's limit.
    seg_set_threads(state);
    zk::features::spheres_detector detector;
    for (auto _ : state)
        detector.process({ scan.get(), 0.145f, false });
    std::size_t found = 0;
    double worst = 0.0;
    // Each true centre is compared with the nearest result of the last iteration and counts as
    // found when that lies within 5 mm.
    for (const Eigen::Vector3d& c : centres) {
        double best = 1e9;
        for (const auto& s : detector.result_spheres())
            best = std::min(best, (s.center.cast<double>() - c).norm());
        found += best < 0.005 ? 1 : 0;
        // Covers found spheres only; missed ones add 0 here and are named on stderr instead.
        worst = std::max(worst, best < 0.005 ? best : 0.0);
        if (best >= 0.005)
            std::fprintf(stderr, "sphere at %.2f m range not found (nearest result %.3f m away)\n", c.norm(), best);
    }
    state.counters["spheres"] = static_cast<double>(detector.result_spheres().size());
    state.counters["found_of_12"] = static_cast<double>(found);
    state.counters["worst_mm"] = worst * 1000.0;
}

// A 10 000 x 5 000 wall 4 m away, 1 mm a cell, its colour layer white with 60 printed discs of 0.10
// and 0.06 m.
QImage seg_target_image(int width, int height, std::vector<Eigen::Vector3f>& discs)
{
    discs.clear();
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(235, 235, 235));
    // Ten discs to a row, six rows. The shares of k below shift the centres off whole pixels: k =
    // 13 lies at column 3203.9, row 1309.1.
    for (int k = 0; k < 60; ++k) {
        const float column = 500.0f + 900.0f * static_cast<float>(k % 10) + 0.3f * k;
        const float row = 500.0f + 800.0f * static_cast<float>(k / 10) + 0.7f * k;
        // Diameter in metres to radius in pixels: 50 for even k, 30 for odd k.
        const float radius = (k % 2 == 0 ? 0.10f : 0.06f) / 0.001f / 2.0f;
        // Stored in pixels as column, row and radius, not in metres.
        discs.emplace_back(column, row, radius);
        // Scans the disc's bounding square with a pixel to spare, without checking the image's
        // borders. All discs end before column 8700 and row 4600, so the image must be at least
        // that large.
        for (int r = static_cast<int>(row - radius) - 1; r <= static_cast<int>(row + radius) + 1; ++r) {
            QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(r));
            for (int c = static_cast<int>(column - radius) - 1; c <= static_cast<int>(column + radius) + 1; ++c)
                if (std::hypot(c - column, r - row) <= radius)
                    line[c] = qRgb(20, 20, 20);
        }
    }
    return image;
}

// Gives every pixel one cell of a flat grid, so the image can serve directly as the cloud's colour
// layer. The cloud is made anew on each call.
std::unique_ptr<GridPointCloud> seg_target_wall(const QImage& image)
{
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->setName(QStringLiteral("wall"));
    cloud->resize(image.width(), image.height());
    float* p = cloud->points();
    for (int r = 0; r < image.height(); ++r)
        for (int c = 0; c < image.width(); ++c) {
            float* at = p + 3 * (std::size_t(r) * image.width() + c);
            // With 10 000 x 5 000 pixels the wall is centred: column 5000 has x = 0 and row 2500
            // has y = 0. y falls as the row grows, so the image's top is the wall's top.
            at[0] = -5.0f + 0.001f * c;
            at[1] = 2.5f - 0.001f * r;
            at[2] = 4.0f;
        }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    cloud->addColorFromImage(image, QStringLiteral("Color"), true);
    return cloud;
}

// The image is drawn once and kept, while the wall is rebuilt for every iteration so that the
// detector does not start from a cloud with earlier targets.
void BM_ImageTargets(benchmark::State& state)
{
    static std::vector<Eigen::Vector3f> discs;
    static QImage image;
    if (image.isNull())
        image = seg_target_image(10000, 5000, discs);
    std::size_t found = 0;
    for (auto _ : state) {
        // Building the wall is not timed.
        state.PauseTiming();
        auto wall = seg_target_wall(image);
        // The path is set before the detector runs because the targets are read back through
        // wall->load() afterwards.
        wall->setFilePath(g_dir->filePath(QStringLiteral("wall.rgp")));
        state.ResumeTiming();
        zk::features::targets_detector detector;
        zk::features::targets_detector::parameters p;
        p.cloud = wall.get();
        // The two diameters printed on the wall, in metres.
        p.diameters = { 0.10f, 0.06f };
        const auto result = detector.process(p);
        state.PauseTiming();
        // Reading the result back is not timed; a failed detection or load counts as 0 targets.
        found = result && wall->load() ? wall->targets().size() : 0;
        state.ResumeTiming();
    }
    state.counters["targets"] = static_cast<double>(found);
    // Shown beside the found targets for comparison.
    state.counters["printed"] = static_cast<double>(discs.size());
}

// Turns "1,4,8" into 1, 4, 8. An empty text gives an empty list and a comma at the end is ignored,
// but an empty entry in the middle or text without a number makes std::stoi throw.
std::vector<int> seg_parse_threads(const std::string& text)
{
    std::vector<int> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        // For the last entry comma is npos, and substr() limits the resulting huge length to the
        // rest of the text.
        out.push_back(std::stoi(text.substr(at, comma - at)));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return out;
}

// Produces the input of the peer programs from the same scene and generators as the benchmarks, so
// both measure the same data. The folder is created when it does not exist.
void seg_write_peer_files(const QString& folder, bool scene_only)
{
    QDir().mkpath(folder);
    const seg_oriented& o = seg_oriented_scene();
    const seg_scene& s = seg_scene_of(1'000'000);
    seg_write_floats(QDir(folder).filePath(QStringLiteral("cloud.f32")), s.xyz);
    // Taken from the oriented scene, not from s, whose normals can be empty for a cloud read from
    // a file.
    seg_write_floats(QDir(folder).filePath(QStringLiteral("normals.f32")), o.normals);
    seg_write_floats(QDir(folder).filePath(QStringLiteral("curvature.f32")), o.curvature);
    // Only a generated building knows its surfaces; for a cloud from a file no surfaces.u32 is
    // written.
    if (!s.surfaces.empty()) {
        std::ofstream out(QDir(folder).filePath(QStringLiteral("surfaces.u32")).toStdString(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.surfaces.data()),
            static_cast<std::streamsize>(s.surfaces.size() * sizeof(std::uint32_t)));
    }
    if (scene_only) {
        std::printf("wrote the 1 M scene (%zu points) to %s\n", s.xyz.size() / 3, qPrintable(folder));
        return;
    }
    std::vector<Eigen::Vector3f> discs;
    seg_target_image(10000, 5000, discs).save(QDir(folder).filePath(QStringLiteral("targets.png")));
    std::vector<Eigen::Vector3d> centres;
    // The 10 000 cells a row are a fixed part of the format: spheres.f32 holds no dimensions, and
    // pcl_peer uses the same number.
    const auto scan = seg_sphere_scan(10000, 5000, centres);
    seg_write_floats(QDir(folder).filePath(QStringLiteral("spheres.f32")),
        std::vector<float>(scan->points(), scan->points() + 3 * std::size_t(scan->getNumPoints())));
    std::printf("wrote the 1 M scene (%zu points) and targets.png to %s\n", s.xyz.size() / 3, qPrintable(folder));
}

} // namespace

// Splits the arguments into the program's own options and those of the benchmark library, then
// either writes the peer files or registers and runs the benchmarks. Registration has to wait for
// the parsing because it depends on the thread list.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The image target detector keeps its parameter file and debug images in a per-user folder.
    QStandardPaths::setTestModeEnabled(true);
    g_dir = std::make_unique<QTemporaryDir>();
    // The pool's limit is read here, before a benchmark changes it.
    std::vector<int> threads { 1, QThreadPool::globalInstance()->maxThreadCount() };
    QString write_to;
    bool scene_only = false;
    std::vector<char*> rest;
    // Starts at 0 so that the program name becomes the first entry of rest, where the benchmark
    // library expects it.
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind() from position 0 tests for a prefix, and substr() skips just the option's length,
        // 8 characters for "--cloud=".
        if (arg.rfind("--cloud=", 0) == 0)
            g_cloud_file = arg.substr(8);
        else if (arg.rfind("--normals=", 0) == 0)
            g_normals_file = arg.substr(10);
        else if (arg.rfind("--threads=", 0) == 0)
            threads = seg_parse_threads(arg.substr(10));
        else if (arg.rfind("--labels=", 0) == 0)
            g_labels_dir = QString::fromStdString(arg.substr(9));
        else if (arg.rfind("--write=", 0) == 0)
            write_to = QString::fromStdString(arg.substr(8));
        else if (arg.rfind("--write-scene=", 0) == 0) {
            write_to = QString::fromStdString(arg.substr(14));
            scene_only = true;
        }
        else
            rest.push_back(argv[i]);
    }
    // Writing files replaces the measurement: no benchmark is registered or run.
    if (!write_to.isEmpty()) {
        seg_write_peer_files(write_to, scene_only);
        return 0;
    }
    // Initialize() takes the library's own options out of the list and lowers the count to match.
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    // Benchmarks run in the order they are registered, so these four complete one thread count
    // before the next begins. The iterations are fixed because single runs are long, and real time
    // is used since the work is spread over a pool.
    for (const int t : threads) {
        benchmark::RegisterBenchmark("CloudToPlanesExtract", BM_CloudToPlanesExtract)->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark("GriddedSegmentation", BM_GriddedSegmentation)->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("PlanarPatches", BM_PlanarPatches)->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("Spheres", BM_Spheres)->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    for (const int t : threads) {
        // The first argument is the graph flag, the second the thread count, as BM_Supervoxels
        // reads them.
        benchmark::RegisterBenchmark("Supervoxels/graph_given", BM_Supervoxels)->Args({ 0, t })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("Supervoxels/with_knn_graph", BM_Supervoxels)->Args({ 1, t })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    // Registered once, outside the loops over thread counts, as neither this nor the next
    // benchmark takes a thread argument.
    benchmark::RegisterBenchmark("RegionGrowing", BM_RegionGrowing)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("ImageTargets", BM_ImageTargets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
