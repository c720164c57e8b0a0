// The change-detection processor on a generated grid scan of a room whose two wall boxes moved: by
// default 10 000 × 5 000 cells (CHANGE_BENCH_WIDTH, CHANGE_BENCH_HEIGHT change it), with analytic
// normals, radii of 1 cm plus the spacing of the angular step and as inspection the distance to the room before the move,
// signed towards the scanner. Each run times the five operations on one core and on all cores
// (the Qt pool and the TBB sorts limited alike; one core still runs the pool's two threads the
// neighbour step needs) and reports the peak resident memory beside the cloud's own.
// --pair [DIR] runs Compute on the 5 M pair instead, --room [DIR] on the 5 M panorama pair of the same
// room, --panel [DIR] that panorama pair through the program's change-detection panel (see run_pair
// and pair.sh). --prepare DIR saves the panorama pair's scans there once, for the peer (PLY) and for
// --room DIR and --panel DIR, which then read the saved cloud and time Compute alone.
// CHANGE_BENCH_WRITE=DIR writes the points (points.f32, little-endian float32 x, y, z per cell) for
// the PCL peer beside this file and exits; CHANGE_BENCH_LOG=1 shows the processor's log on the
// console (the times of its neighbour search and clustering).
#include "../inspection/bench_support.hpp"
#include "change_detection_analyzer.hpp"
#include "change_test_scenes.hpp"

#include <change_detection/ChangeDetectionPanel.h>

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/PluginLoader.h>
#include <W5MainWindow/Recipe.h>

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Command.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Db/Items/ModelItems.h>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <zk_utils/logger.hpp>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

namespace {

int env_int(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// Resident MiB of the process now.
double resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Resident MiB once the scan exists.
double g_cloud_mib = 0;

// The scan after the move, its layers filled in parallel row by row.
std::unique_ptr<GridPointCloud> make_scan(int width, int height)
{
    using namespace change_test;
    const room_scene before = two_box_room(false);
    const room_scene after = two_box_room(true);
    const scan_grid grid { width, height };
    const scene_distance distance_before(before);
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->resize(width, height);
    const std::size_t n = std::size_t(width) * std::size_t(height);
    std::vector<Eigen::Vector3f> normals(n);
    std::vector<float> radius(n), inspection(n);
    float* xyz = cloud->points();
    const double step = grid.step();
    w5std::ParallelFor<>::run(0, height, [&](int row) {
        std::mt19937 random(std::uint32_t(row) * 7919u + 1u);
        std::normal_distribution<double> noise(0.0, 0.002);
        for (int column = 0; column < width; ++column) {
            const std::size_t i = std::size_t(row) * std::size_t(width) + std::size_t(column);
            const Eigen::Vector3d d = grid.direction(column, row);
            const room_hit hit = cast_ray(after, d);
            const Eigen::Vector3d clean = hit.range * d;
            const Eigen::Vector3d noisy = (hit.range + noise(random)) * d;
            for (int c = 0; c < 3; ++c)
                xyz[3 * i + c] = float(noisy[c]);
            normals[i] = hit.normal.cast<float>();
            // At least 1 cm: the processor takes the inspection of a point with a smaller radius as 0.
            radius[i] = float(0.01 + hit.range * step);
            // Towards the scanner (against the ray) is positive.
            const double distance = distance_before(clean);
            const bool nearer = cast_ray(before, d).range > hit.range;
            inspection[i] = float(nearer ? distance : -distance);
        }
    });
    for (std::uint32_t i = 0; i < n; ++i)
        cloud->setPointStatus(i, Model::PointStatus { Model::VALID });
    cloud->recompute_num_valid_points();
    auto* inclination = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    inclination->allocateUninitialisedData(std::uint32_t(n));
    std::copy(normals.begin(), normals.end(), static_cast<Eigen::Vector3f*>(inclination->readData()));
    cloud->addColor(inclination);
    add_float_layer(*cloud, layername::RADIUS, radius);
    add_float_layer(*cloud, inspection_layer, inspection);
    return cloud;
}

GridPointCloudItem& scan_item()
{
    static GridPointCloudItem* item = [] {
        QElapsedTimer timer;
        timer.start();
        auto cloud = make_scan(env_int("CHANGE_BENCH_WIDTH", 10000), env_int("CHANGE_BENCH_HEIGHT", 5000));
        std::fprintf(stderr, "scan of %u points generated in %.1f s\n", cloud->getNumPoints(), timer.elapsed() / 1000.0);
        auto* made = new GridPointCloudItem(cloud.release());
        g_cloud_mib = resident_mib();
        return made;
    }();
    return *item;
}

change_detection::color_lut bench_scale()
{
    change_detection::color_lut lut;
    lut.maximum = 0.3;
    for (int k = 0; k < 8; ++k) {
        lut.m_positive_seq.push_back(QColor::fromHsv(0, 40 + 30 * k, 255));
        lut.m_negative_seq.push_back(QColor::fromHsv(220, 40 + 30 * k, 255));
    }
    lut.m_histogram.resize(16);
    return lut;
}

// MiB the system can still give, from /proc/meminfo.
double available_mib()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.rfind("MemAvailable:", 0) == 0)
            return std::stod(line.substr(13)) / 1024.0;
    return 0.0;
}

void change_detection_run(benchmark::State& state)
{
    GridPointCloudItem& item = scan_item();
    // The processor needs about 300 bytes a point at its peak (the neighbour lists of the partition
    // above all); a machine without them is not asked for them.
    const double needMiB = 300.0 * item.getGpc()->getNumPoints() / (1024.0 * 1024.0);
    if (available_mib() < needMiB) {
        state.SkipWithError(("needs about " + std::to_string(int(needMiB)) + " MiB of free memory").c_str());
        for (auto _ : state) { }
        return;
    }
    const int cores = state.range(0) == 0 ? zk::bench::all_cores() : int(state.range(0));
    zk::bench::limit_to_cores(cores);
    // The neighbour step refuses a pool of one thread: on one core the pool keeps two.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(2, cores));
    tbb::global_control sorts(tbb::global_control::max_allowed_parallelism, std::size_t(cores));

    const GridPointCloud& cloud = *item.getGpc();
    const std::uint32_t width = std::uint32_t(cloud.getWidth());
    const std::uint32_t height = std::uint32_t(cloud.getHeight());
    const std::vector<change_detection::target_area> areas { { .left = 0, .top = 0, .width = int(width), .height = int(height) },
        { .left = int(width / 4), .top = int(height / 4), .width = int(width / 2), .height = int(height / 2) } };
    double seconds[5] = {};
    double peak = 0;
    std::size_t supervoxels = 0, changing = 0;
    for (auto _ : state) {
        zk::bench::reset_peak_memory();
        change_detection_processor processor;
        processor.m_min_visible_points = 1000;
        processor.m_neighbours = 16;
        processor.m_supervoxel_resolution = 0.1;
        QImage image;
        std::vector<change_detection::area_statistics> statistics;
        const std::function<bool()> steps[5] = {
            [&] { return processor.prepare(&item); },
            [&] { return processor.load_inspection(&item, change_test::inspection_layer); },
            [&] { return processor.compute_min_thresholds(0.01f); },
            [&] { return processor.compute_change_map(); },
            [&] { return processor.compute_statistics(areas, bench_scale(), QImage(), image, statistics); },
        };
        for (int s = 0; s < 5; ++s) {
            const auto start = std::chrono::steady_clock::now();
            if (!steps[s]()) {
                state.SkipWithError("a change-detection step failed");
                break;
            }
            seconds[s] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        peak = zk::bench::peak_mib();
        supervoxels = processor.spv_map.size();
        changing = processor.spv_changing_map.size();
    }
    state.counters["cores"] = cores;
    state.counters["Mpoints"] = double(cloud.getNumPoints()) * 1e-6;
    state.counters["prepare_s"] = seconds[0];
    state.counters["inspection_s"] = seconds[1];
    state.counters["thresholds_s"] = seconds[2];
    state.counters["change_map_s"] = seconds[3];
    state.counters["statistics_s"] = seconds[4];
    state.counters["supervoxels"] = double(supervoxels);
    state.counters["changing"] = double(changing);
    state.counters["cloud_MiB"] = g_cloud_mib;
    state.counters["peak_MiB"] = peak;
    zk::bench::limit_to_cores(zk::bench::all_cores());
}
BENCHMARK(change_detection_run)->ArgName("cores")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Writes the scan's points as a binary little-endian PLY of float x, y, z.
bool write_ply(const std::string& path, const GridPointCloud& cloud)
{
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << cloud.getNumPoints()
        << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    out.write(reinterpret_cast<const char*>(cloud.points()), std::streamsize(std::size_t(cloud.getNumPoints()) * 12));
    return bool(out);
}

// What a Compute left: one flag per grid cell (changed or not) and, where the processor is at hand,
// the supervoxel of each visible point. CHANGE_PAIR_DUMP=FILE writes both, so that two builds can be
// compared byte for byte.
void dump_result(const std::vector<std::uint8_t>& flags, const std::vector<std::uint32_t>& labels)
{
    const char* path = std::getenv("CHANGE_PAIR_DUMP");
    if (!path || !*path)
        return;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flags.data()), std::streamsize(flags.size()));
    out.write(reinterpret_cast<const char*>(labels.data()), std::streamsize(labels.size() * sizeof(std::uint32_t)));
}

// The two scans of a pair: the 3270 x 1530 cells of 150° x 70° (CHANGE_PAIR_WIDTH and
// CHANGE_PAIR_HEIGHT change them), or with `room` a panorama all the way round of 4472 x 1118 cells
// over ±45° (CHANGE_ROOM_WIDTH, CHANGE_ROOM_HEIGHT), both about 5 M points.
change_test::scan_grid pair_grid(bool room)
{
    if (room)
        return change_test::scan_grid::panorama(env_int("CHANGE_ROOM_WIDTH", 4472), env_int("CHANGE_ROOM_HEIGHT", 1118), 45);
    return change_test::scan_grid { env_int("CHANGE_PAIR_WIDTH", 3270), env_int("CHANGE_PAIR_HEIGHT", 1530) };
}

// The pair of the room whose boxes moved 5 cm and 50 cm, both scans with 2 mm of range noise, through
// the project's normals, radii and cloud-to-cloud inspection. With a folder argument, writes the
// scans there as b.ply (before) and a.ply (after) for the peer first.
std::unique_ptr<change_test::scan_pair> make_pair(const change_test::scan_grid& grid, const char* dir)
{
    using namespace change_test;
    const room_scene before = off_wall_room(false);
    const room_scene after = off_wall_room(true);
    if (dir && *dir) {
        if (!write_ply(std::string(dir) + "/b.ply", *scan_room(before, grid, 0.002, 1).cloud)
            || !write_ply(std::string(dir) + "/a.ply", *scan_room(after, grid, 0.002, 2).cloud))
            return nullptr;
    }
    QElapsedTimer timer;
    timer.start();
    auto pair = make_scan_pair(before, after, grid, 0.002, 0.002);
    if (pair)
        std::printf("pair of %d x %d cells made in %.1f s (cloud-to-cloud inspection %.2f s)\n", grid.width,
            grid.height, timer.elapsed() / 1000.0, pair->folder.inspection_seconds);
    return pair;
}

// A folder that --prepare filled: the after scan saved there with its layers, read back.
QString prepared_cloud(const char* dir)
{
    if (!dir || !*dir)
        return QString();
    const QString path = QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("after.rgp"));
    return QFileInfo::exists(path) ? path : QString();
}

// Makes the panorama pair, writes the scans as PLY for the peer and saves the after scan with its
// normals, radii and inspection layer as after.rgp, so that later runs time only Compute.
int prepare_files(const char* dir)
{
    if (!dir || !*dir)
        return 2;
    auto pair = make_pair(pair_grid(true), dir);
    if (!pair)
        return 1;
    std::unique_ptr<GridPointCloud> stored(
        GridPointCloud::load_from_xml_file(pair->folder.path_for(QStringLiteral("after"))));
    if (!stored)
        return 1;
    stored->setFilePath(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("after.rgp")));
    return stored->save(true) ? 0 : 1;
}

void print_figures(const change_test::scan_pair& pair, const std::vector<std::uint8_t>& cells, std::size_t changing)
{
    std::vector<bool> flags(cells.begin(), cells.end());
    const change_test::change_figures f = measure_changes(change_test::off_wall_room(false), pair, flags);
    std::printf("box A %zu of %zu (%.4f), box B %zu of %zu (%.4f), precision by area %.4f, changing supervoxels %zu\n",
        f.box_found[0], f.box_changed[0], f.found_share(0), f.box_found[1], f.box_changed[1], f.found_share(1),
        f.precision(), changing);
}

// Compute's five steps as the processor's user calls them, on the cores the process may use. Prints the
// inspection's time, Compute's time and its peak memory beyond the loaded cloud, and how the change
// map meets the truth.
int run_pair(bool room, const char* dir)
{
    using namespace change_test;
    const scan_grid grid = pair_grid(room);
    // The processes's cores: the pool, the sorts and the inspection's threads.
    const int threads = std::max(2, zk::bench::all_cores());
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    tbb::global_control sorts(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    // A prepared folder gives the cloud without the pair (and without the figures of the truth).
    const QString prepared = prepared_cloud(dir);
    std::unique_ptr<scan_pair> pair;
    std::unique_ptr<GridPointCloudItem> item;
    if (prepared.isEmpty()) {
        pair = make_pair(grid, dir);
        if (!pair)
            return 1;
    } else {
        GridPointCloud* stored = GridPointCloud::load_from_xml_file(prepared);
        if (!stored)
            return 1;
        item = std::make_unique<GridPointCloudItem>(stored);
    }
    GridPointCloudItem* const cloudItem = pair ? pair->item.get() : item.get();
    GridPointCloud& cloud = *cloudItem->getGpc();
    cloud.load();
    for (ColorType* layer : cloud.getColorList())
        layer->readData();
    const double cloudMiB = resident_mib();
    zk::bench::reset_peak_memory();
    change_detection_processor processor;
    processor.m_min_visible_points = 1000;
    processor.m_neighbours = 16;
    processor.m_supervoxel_resolution = 0.1;
    const std::vector<change_detection::target_area> areas { { .left = 0, .top = 0, .width = grid.width, .height = grid.height } };
    QImage image;
    std::vector<change_detection::area_statistics> statistics;
    const std::function<bool()> steps[5] = {
        [&] { return processor.prepare(cloudItem); },
        [&] { return processor.load_inspection(cloudItem, inspection_layer); },
        [&] { return processor.compute_min_thresholds(0.01f); },
        [&] { return processor.compute_change_map(); },
        [&] { return processor.compute_statistics(areas, bench_scale(), QImage(), image, statistics); },
    };
    const char* names[5] = { "prepare", "inspection layer", "thresholds", "change map", "statistics" };
    bool ok = true;
    double seconds = 0;
    for (int k = 0; k < 5 && ok; ++k) {
        const auto start = std::chrono::steady_clock::now();
        ok = steps[k]();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        std::printf("  %s: %.2f s, peak so far %.0f MiB beyond the cloud\n", names[k], took, zk::bench::peak_mib() - cloudMiB);
    }
    const double peakMiB = zk::bench::peak_mib();
    if (!ok)
        return 1;
    std::vector<std::uint8_t> flags(std::size_t(grid.width) * std::size_t(grid.height), 0);
    std::vector<std::uint32_t> labels(processor.point_indices().size(), 0);
    for (const auto& entry : processor.spv_changing_map)
        for (const std::uint32_t p : entry.second)
            flags[processor.point_indices()[p]] = 1;
    for (const auto& entry : processor.spv_map)
        for (const std::uint32_t p : entry.second)
            labels[p] = entry.first;
    std::printf("Compute (processor) on %d threads: %.2f s, peak %.0f MiB with the loaded cloud at %.0f MiB: %.0f MiB beyond it\n",
        threads, seconds, peakMiB, cloudMiB, peakMiB - cloudMiB);
    if (pair)
        print_figures(*pair, flags, processor.spv_changing_map.size());
    dump_result(flags, labels);
    return 0;
}

// The same pair through the program: the change-detection panel of a main window, with the plug-in
// module loaded as the program loads it, on a cloud of an open project that is loaded as the view
// holds it. Times the Compute click to its end and reports the process's peak beyond the loaded cloud
// (the panel's images included).
int run_panel(const char* dir)
{
    using namespace change_test;
    const scan_grid grid = pair_grid(true);
    const int threads = std::max(2, zk::bench::all_cores());
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    tbb::global_control sorts(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    QString prepared = prepared_cloud(dir);
    std::unique_ptr<scan_pair> pair;
    if (prepared.isEmpty()) {
        pair = make_pair(grid, dir);
        if (!pair)
            return 1;
        pair->item.reset();
        prepared = pair->folder.path_for(QStringLiteral("after"));
    }

    QTemporaryDir plugins;
    const QString module = QStringLiteral(CHANGE_BENCH_PLUGIN_MODULE);
    if (!plugins.isValid() || !QFile::copy(module, QDir(plugins.path()).filePath(QFileInfo(module).fileName())))
        return 1;
    qputenv("LUMORA_PLUGIN_PATH", QFile::encodeName(plugins.path()));
    zk_application application(QStringLiteral("change_detection_bench"), QStringLiteral("Lumora"),
        QStringLiteral("lumora.bench"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    Lum3Controller controller(464);
    SplashedPluginLoader loader(464, 1);
    loader.setNeededPlugins({ QStringLiteral("cloud_change_plugin") });
    loader.loadPlugins(false);
    controller.initAll();
    auto* window = qobject_cast<HostMainWindow*>(controller.mainWindow(0));
    TreeItemModel* tree = window ? window->workspaceManager()->projectHierarchy() : nullptr;
    QTemporaryDir project;
    if (!tree || !tree->newProject(QDir(project.path()).filePath(QStringLiteral("changes.lum"))).has_value())
        return 1;
    GridPointCloud* stored = GridPointCloud::load_from_xml_file(prepared);
    if (!stored)
        return 1;
    stored->setObjectName(QStringLiteral("after"));
    auto* item = qobject_cast<GridPointCloudItem*>(tree->addItem(stored));
    zk::Command* command = window->workspaceManager()->findCommand(QStringLiteral("lum.ui.actions.change.detection.tool"));
    if (!item || !command)
        return 1;
    command->action()->trigger();
    auto* panel = qobject_cast<ChangeDetectionPanel*>(window->recipeWindow()->currentRecipy());
    if (!panel || !panel->setCloud(item) || !panel->setInspectionLayer(inspection_layer))
        return 1;
    QCoreApplication::processEvents();
    // The cloud as the program holds a loaded cloud: its points, statuses and layers in memory.
    stored->load();
    for (ColorType* layer : stored->getColorList())
        layer->readData();
    const double cloudMiB = resident_mib();
    zk::bench::reset_peak_memory();
    bool success = false;
    QEventLoop loop;
    QObject::connect(panel, &ChangeDetectionPanel::computationFinished, &loop, [&](bool ok) {
        success = ok;
        loop.quit();
    });
    const auto start = std::chrono::steady_clock::now();
    if (!panel->compute())
        return 1;
    loop.exec();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peakMiB = zk::bench::peak_mib();
    if (!success) {
        std::printf("Compute failed: %s\n", panel->statusText().toStdString().c_str());
        return 1;
    }
    const QImage& image = panel->changeImage();
    std::vector<std::uint8_t> flags(std::size_t(grid.width) * std::size_t(grid.height), 0);
    for (int row = 0; row < image.height() && row < grid.height; ++row)
        for (int column = 0; column < image.width() && column < grid.width; ++column)
            flags[std::size_t(row) * std::size_t(grid.width) + std::size_t(column)] = qAlpha(image.pixel(column, row)) != 0;
    std::printf("Compute (panel) on %d threads: %.2f s, peak %.0f MiB with the loaded cloud at %.0f MiB: %.0f MiB beyond it\n",
        threads, seconds, peakMiB, cloudMiB, peakMiB - cloudMiB);
    if (pair)
        print_figures(*pair, flags, 0);
    dump_result(flags, {});
    panel->setCloud(nullptr);
    tree->closeProject();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 2 ? argv[1] : std::string();
    const char* dir = argc >= 3 ? argv[2] : nullptr;
    if (mode == "--panel") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return run_panel(dir);
    }
    QCoreApplication app(argc, argv);
    if (env_int("CHANGE_BENCH_LOG", 0) != 0)
        zk::utils::logging::logger::instance().set_log_to(zk::utils::logging::log_sink::console);
    if (mode == "--prepare")
        return prepare_files(dir);
    if (mode == "--pair" || mode == "--room")
        return run_pair(mode == "--room", dir);
    if (const char* dir = std::getenv("CHANGE_BENCH_WRITE"); dir && *dir) {
        const GridPointCloud& cloud = *scan_item().getGpc();
        std::ofstream out(std::string(dir) + "/points.f32", std::ios::binary);
        out.write(reinterpret_cast<const char*>(cloud.points()), std::streamsize(std::size_t(cloud.getNumPoints()) * 12));
        return out ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
