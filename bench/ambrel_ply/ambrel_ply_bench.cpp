// The backpack PLY reader on a 10 M-point binary little-endian xyz_n_rgb file: read speed with all
// threads and with one, the split of a read into the chunk loop (slices read and copied in
// parallel) and the rest (header, sizing, bounding box, freeing the cloud), the voxel merge rate at
// 2 cm, and the peak memory of one read. Open3D's readers of the same file are timed
// by open3d_ply_read.py beside this file (run.sh runs both).
//
// AMBREL_BENCH_PLY names the file to use (written when missing), so that the peers read the same one.

#include "ambrel_ply_importer.h"

#include <W5Core/CallbackHandlers.h>
#include <W5Core/PointCloud.h>

#include <zk_utils/logger.hpp>
#include <zk_utils/sink_base.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace {

constexpr std::int64_t kPoints = 10'000'000;
constexpr int kRecord = 27;

const QString& ply_file()
{
    static QTemporaryDir dir;
    static QString path;
    if (!path.isEmpty())
        return path;
    path = qEnvironmentVariable("AMBREL_BENCH_PLY");
    if (path.isEmpty())
        path = dir.filePath(QStringLiteral("scan.ply"));
    if (QFileInfo(path).size() > kPoints * kRecord)
        return path;
    // Written record by record, so that writing needs no cloud in memory.
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\ncomment benchmark cloud\nelement vertex " << kPoints
        << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
           "property float nz\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(-20.0f, 20.0f);
    std::vector<char> block((1 << 20) - (1 << 20) % kRecord);
    std::size_t used = 0;
    for (std::int64_t i = 0; i < kPoints; ++i) {
        float v[6];
        for (int k = 0; k < 3; ++k) {
            v[k] = coord(rng);
            v[k + 3] = v[k] / 20.0f;
        }
        std::memcpy(block.data() + used, v, 24);
        const unsigned char rgb[3] = { static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 3),
            static_cast<unsigned char>(i >> 6) };
        std::memcpy(block.data() + used + 24, rgb, 3);
        used += kRecord;
        if (used + kRecord > block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(used));
    return path;
}

double file_megabytes()
{
    return static_cast<double>(QFileInfo(ply_file()).size()) / (1024.0 * 1024.0);
}

class counting_handler : public ImportCallbackHandler
{
public:
    TreeItem* handleImportedModel(QObject* object, bool, TreeItem*) override
    {
        points = static_cast<UnstructuredPointCloud*>(object)->getNumPoints();
        return nullptr;
    }
    std::uint32_t points = 0;
};

// Times the chunk loop from its log lines: "Reading ..." starts a chunk, "... have been read ..."
// ends it once its slices are read and copied.
class phase_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        if (static_cast<int>(msg.level) != 4)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (msg.text.rfind("Reading ", 0) == 0)
            m_mark = now;
        else if (msg.text.find(" have been read") != std::string::npos)
            chunkSeconds += std::chrono::duration<double>(now - m_mark).count();
    }
    double chunkSeconds = 0;

private:
    std::chrono::steady_clock::time_point m_mark;
};

double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmHWM:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    return 0;
}

std::uint32_t read_once(std::optional<float> voxel)
{
    counting_handler handler;
    ambrel::ply_importer importer;
    importer.read_point_cloud(ply_file(), &handler, {}, voxel);
    return handler.points;
}

void BM_AmbrelPlyRead(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int before = QThreadPool::globalInstance()->maxThreadCount();
    if (threads > 0)
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    ply_file();
    auto* sink = new phase_sink;
    zk::utils::logging::logger::instance().sinks.emplace_back(sink);
    double total = 0;
    std::uint32_t points = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        points = read_once(std::nullopt);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = file_megabytes() * n / total;
    state.counters["chunk_loop_s"] = sink->chunkSeconds / n;
    state.counters["rest_s"] = (total - sink->chunkSeconds) / n;
    state.counters["whole_read_s"] = total / n;
    state.counters["threads"] = threads > 0 ? threads : before;
    state.counters["points"] = points;
    state.counters["peak_MiB"] = peak_mib();
    zk::utils::logging::logger::instance().remove_sink(sink);
    QThreadPool::globalInstance()->setMaxThreadCount(before);
}

void BM_AmbrelPlyVoxelMerge2cm(benchmark::State& state)
{
    ply_file();
    std::uint32_t points = 0;
    for (auto _ : state)
        points = read_once(0.02f);
    state.counters["voxels"] = points;
    state.counters["records_per_s"]
        = benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

// 0: as many threads as the pool allows (on a shared machine, 4 is the most a run may take).
BENCHMARK(BM_AmbrelPlyRead)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AmbrelPlyVoxelMerge2cm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
