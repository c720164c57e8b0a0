// The odometer changes map import on a 30 M-point file merged in 1 cm voxels: its time, and its peak
// memory beside what the read must hold at once: the cloud it builds (with the colour layer and the
// colour sums it keeps while reading), one chunk of records and the voxel map of pass 1.
//
// The file is a 30 m x 30 m floor scanned at about 3.3 points per square centimetre, the density of a
// backpack walk, so that most 1 cm voxels merge a few points. AMBREL_BENCH_ODO names the file (written
// when missing).

#include "ambrel_ply_importer.h"

#include <W5Core/CallbackHandlers.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr std::int64_t kOdoPoints = 30'000'000;
constexpr int kOdoRecord = 19; // x y z float, red green blue uchar, distance float
constexpr float kOdoVoxel = 0.01f;
// The chunk of the read as it is specified: 2^29 bytes of whole records.
constexpr double kOdoChunkBytes = double((std::int64_t { 1 } << 29) / kOdoRecord * kOdoRecord);

const QString& odo_file()
{
    static QTemporaryDir dir;
    static QString path;
    if (!path.isEmpty())
        return path;
    path = qEnvironmentVariable("AMBREL_BENCH_ODO");
    if (path.isEmpty())
        path = dir.filePath(QStringLiteral("changes.ply"));
    if (QFileInfo(path).size() > kOdoPoints * kOdoRecord)
        return path;
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\ncomment benchmark changes map\nelement vertex "
        << kOdoPoints
        << "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar "
           "green\n"
           "property uchar blue\nproperty float distance\nend_header\n";
    std::mt19937 rng(44);
    std::uniform_real_distribution<float> floor(-15.0f, 15.0f);
    std::uniform_real_distribution<float> noise(-0.004f, 0.004f);
    std::vector<char> block((1 << 20) - (1 << 20) % kOdoRecord);
    std::size_t used = 0;
    for (std::int64_t i = 0; i < kOdoPoints; ++i) {
        const float v[3] = { floor(rng), floor(rng), noise(rng) };
        const float change = 0.1f * std::sin(v[0]) * std::cos(v[1]);
        const unsigned char rgb[3] = { static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 3),
            static_cast<unsigned char>(i >> 6) };
        std::memcpy(block.data() + used, v, 12);
        std::memcpy(block.data() + used + 12, rgb, 3);
        std::memcpy(block.data() + used + 15, &change, 4);
        used += kOdoRecord;
        if (used + kOdoRecord > block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(used));
    return path;
}

// What reached the handler: points and the bytes of its layers.
class odo_bench_handler : public ImportCallbackHandler
{
public:
    TreeItem* handleImportedModel(QObject* object, bool, TreeItem*) override
    {
        auto* cloud = static_cast<UnstructuredPointCloud*>(object);
        points = cloud->getNumPoints();
        layers = cloud->getNumColors();
        return nullptr;
    }
    std::uint32_t points = 0;
    int layers = 0;
};

double odo_status_mib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == key) {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    return 0;
}

// Sets the peak resident size back to the current one (Linux 4.0 and later).
void odo_reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_AmbrelOdometerChanges30M1cm(benchmark::State& state)
{
    odo_file();
    odo_bench_handler handler;
    double seconds = 0;
    double base = 0;
    double peak = 0;
    for (auto _ : state) {
        odo_reset_peak();
        base = odo_status_mib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        ambrel::ply_importer importer;
        importer.import_track_odo_file(odo_file(), &handler, kOdoVoxel);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = odo_status_mib("VmHWM:");
    }
    const double n = handler.points;
    constexpr double mib = 1024.0 * 1024.0;
    // While reading, per voxel: position 12 B, status 4 B, "Color" 3 B, "Changes" 4 B, "VoxCount"
    // 4 B, colour sums 12 B.
    const double cloud = n * (12 + 4 + 3 + 4 + 4 + 12) / mib;
    // The voxel map: a node of 12 B key, 12 B entry, next pointer and cached hash, in 48 B of heap,
    // and at most two bucket pointers per voxel (the table doubles when it grows).
    const double voxelMap = n * (48 + 2 * 8) / mib;
    state.counters["voxels"] = n;
    state.counters["layers"] = handler.layers;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    state.counters["peak_over_start_MiB"] = peak - base;
    state.counters["cloud_MiB"] = cloud;
    state.counters["chunk_MiB"] = kOdoChunkBytes / mib;
    state.counters["voxel_map_MiB"] = voxelMap;
    state.counters["bound_MiB"] = cloud + kOdoChunkBytes / mib + voxelMap;
    state.counters["within_bound"] = peak - base < cloud + kOdoChunkBytes / mib + voxelMap ? 1 : 0;
}

} // namespace

BENCHMARK(BM_AmbrelOdometerChanges30M1cm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The reader pumps events and may show message boxes: a QApplication must exist.
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LUMORA_NONINTERACTIVE", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
