// PLY import of a 10 M-point binary file with normals and colours, beside Open3D's read_point_cloud
// of the same file (run by /usr/bin/python3 when Open3D is installed), and the peak memory of our
// import against the cloud's own arrays.

#include <W5Core/LayerNames.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {
constexpr std::uint32_t kPoints = 10'000'000;

double status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == key) {
            double kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

const QString& ply_file()
{
    static QTemporaryDir dir;
    static QString path;
    if (!path.isEmpty())
        return path;
    path = dir.filePath(QStringLiteral("scan.ply"));
    UnstructuredPointCloud cloud;
    cloud.resize(kPoints);
    auto* normals = cloud.addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
    auto* colours = cloud.addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
    float* p = cloud.points();
    auto* n = static_cast<float*>(normals->readData());
    auto* c = static_cast<std::uint8_t*>(colours->readData());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
    for (std::size_t i = 0; i < 3ull * kPoints; ++i) {
        p[i] = coord(rng);
        n[i] = p[i] / 50.0f;
        c[i] = static_cast<std::uint8_t>(i * 31);
    }
    cloud.recompute_num_valid_points();
    if (!PlyExportFilter::write(cloud, path,
            { { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), QStringLiteral("Color") } }))
        path.clear();
    return path;
}

// Seconds Open3D takes to read the file, timed inside Python around read_point_cloud alone; -1 when
// Open3D is not installed.
double open3d_seconds(const QString& path)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, time, open3d as o3d\n"
                           "t = time.perf_counter(); pc = o3d.io.read_point_cloud(sys.argv[1], format='ply')\n"
                           "d = time.perf_counter() - t\n"
                           "assert len(pc.points) == %1 and pc.has_normals() and pc.has_colors()\n"
                           "print(d)\n")
                .arg(kPoints),
            path });
    if (!python.waitForFinished(600000) || python.exitCode() != 0)
        return -1.0;
    return python.readAllStandardOutput().trimmed().toDouble();
}

void BM_PlyImport10M(benchmark::State& state)
{
    const QString& path = ply_file();
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the PLY file");
        return;
    }
    malloc_trim(0);
    double seconds = 0;
    double peakRatio = 0;
    for (auto _ : state) {
        const double before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak (VmHWM) from now
        QElapsedTimer timer;
        timer.start();
        auto read = PlyImportFilter::read(path);
        seconds = timer.nsecsElapsed() * 1e-9;
        if (!read || read->cloud->getNumPoints() != kPoints) {
            state.SkipWithError("import failed");
            return;
        }
        // The cloud's own memory: what it holds once read (points, statuses, layers, drawable table).
        const double held = status_kib("VmRSS:") - before;
        peakRatio = (status_kib("VmHWM:") - before) / held;
        state.counters["cloud_MiB"] = held / 1024.0;
        benchmark::DoNotOptimize(read->cloud->points());
    }
    const double theirs = open3d_seconds(path);
    state.counters["ours_s"] = seconds;
    state.counters["open3d_s"] = theirs;
    state.counters["speedup"] = theirs > 0 ? theirs / seconds : 0.0;
    state.counters["peak_per_cloud"] = peakRatio;
}
BENCHMARK(BM_PlyImport10M)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
