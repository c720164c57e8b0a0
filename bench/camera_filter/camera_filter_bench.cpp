// The camera data filtering job on 1000 generated 1920 x 1080 JPEG frames, with the thread pool held
// to 1, 2, 4 and all cores: frames per second, peak resident memory and the speed-up over one core.

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/filter_scamraw_multithread.hpp>

#include <QtConcurrent/QtConcurrentMap>
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtGui/QImage>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace zk::ambrel_camera_processing;

constexpr int FRAME_COUNT = 1000;
constexpr int FRAME_WIDTH = 1920;
constexpr int FRAME_HEIGHT = 1080;
constexpr int BATCH_SIZE = 100;

// A moving scene with sensor noise; every 10th frame repeats the one before, every 25th is grey.
QImage scene_frame(int index)
{
    QImage img(FRAME_WIDTH, FRAME_HEIGHT, QImage::Format_RGB32);
    std::uint32_t noise = 2654435761u * std::uint32_t(index + 1);
    const double phase = index * 0.35;
    std::vector<int> columns(FRAME_WIDTH);
    for (int x = 0; x < FRAME_WIDTH; ++x)
        columns[size_t(x)] = int(70 * std::sin(x * 0.013 + phase) + 40 * std::sin(x * 0.071 - 2 * phase));
    for (int y = 0; y < FRAME_HEIGHT; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        const int row = int(60 * std::cos(y * 0.017 + 0.5 * phase));
        for (int x = 0; x < FRAME_WIDTH; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 28) - 8;
            const int v = 128 + columns[size_t(x)] / 2 + row / 2;
            line[x] = qRgb(std::clamp(v + n, 0, 255), std::clamp(v + row / 3 + n, 0, 255),
                std::clamp(255 - v + n, 0, 255));
        }
    }
    return img;
}

QByteArray jpeg(const QImage& img)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPG", 90);
    return bytes;
}

// A mild barrel distortion of the full frame, as a camera's warp map would correct.
void write_warp_map(const QString& path)
{
    std::vector<float> mx, my;
    mx.reserve(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    my.reserve(size_t(FRAME_WIDTH) * FRAME_HEIGHT);
    const double cx = FRAME_WIDTH / 2.0, cy = FRAME_HEIGHT / 2.0, k = 0.08 / (cx * cx);
    for (int r = 0; r < FRAME_HEIGHT; ++r)
        for (int c = 0; c < FRAME_WIDTH; ++c) {
            const double dx = c - cx, dy = r - cy, s = 1.0 + k * (dx * dx + dy * dy);
            mx.push_back(float(cx + dx * s));
            my.push_back(float(cy + dy * s));
        }
    const std::string json = "{\"version\": \"1.0\", \"dataformat\": \"<f4\", \"height\": "
        + std::to_string(FRAME_HEIGHT) + ", \"width\": " + std::to_string(FRAME_WIDTH) + ", \"depth\": 2}";
    std::ofstream out(path.toStdString(), std::ios::binary);
    const std::int32_t length = std::int32_t(json.size()); // little-endian host
    out.write("warpmap", 7);
    out.write(reinterpret_cast<const char*>(&length), 4);
    out << json;
    out.write(reinterpret_cast<const char*>(mx.data()), std::streamsize(mx.size() * sizeof(float)));
    out.write(reinterpret_cast<const char*>(my.data()), std::streamsize(my.size() * sizeof(float)));
}

struct bench_data
{
    QTemporaryDir dir;
    QString input;
    QString warpMap;
    qint64 inputBytes = 0;

    bench_data()
    {
        input = dir.filePath("camera.scamraw");
        warpMap = dir.filePath("camera.warpmap");
        const QByteArray grey = jpeg([] {
            QImage g(FRAME_WIDTH, FRAME_HEIGHT, QImage::Format_RGB32);
            g.fill(qRgb(90, 90, 90));
            return g;
        }());
        std::vector<std::pair<int, QByteArray>> frames(FRAME_COUNT);
        for (int i = 0; i < FRAME_COUNT; ++i)
            frames[size_t(i)].first = i;
        QtConcurrent::blockingMap(frames, [&grey](std::pair<int, QByteArray>& f) {
            const int i = f.first;
            f.second = i % 25 == 24 ? grey : jpeg(scene_frame(i % 10 == 9 ? i - 1 : i));
        });
        DataFileWriter writer(input);
        writer.open();
        for (int i = 0; i < FRAME_COUNT; ++i)
            writer.appendFrame(1.7e9 + i / 30.0, 0.0, frames[size_t(i)].second);
        writer.close();
        inputBytes = QFileInfo(input).size();
        write_warp_map(warpMap);
    }
};

bench_data& data()
{
    static bench_data d;
    return d;
}

// Every thread of the process, and the threads it starts later, on the first `cores` processors.
void limit_to_cores(int cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c)
        CPU_SET(c, &set);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sched_setaffinity(pid_t(tid.toInt()), sizeof set, &set);
    QThreadPool::globalInstance()->setMaxThreadCount(cores);
    cv::setNumThreads(cores);
}

// Hands freed heap memory back first, so that a run's peak is not what an earlier run left in the heap.
void reset_peak_memory()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

double status_mib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0.0;
}

// User and system time of all threads of the process.
double process_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class counting_observer : public progress_observer_base
{
public:
    void progress(int) override { ++calls; }
    int calls = 0;
};

std::map<bool, double> single_core_seconds;

void filter_job(benchmark::State& state)
{
    const int cores = int(state.range(0));
    const bool warping = state.range(1) != 0;
    bench_data& d = data();
    limit_to_cores(cores);
    const QString output = d.dir.filePath("filtered.scamraw");
    double seconds = 0.0;
    int kept = 0;
    for (auto _ : state) {
        reset_peak_memory();
        state.counters["start_MiB"] = status_mib("VmRSS:");
        counting_observer observer;
        const double cpuStart = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const error_codes result = filter_scamraw_multithread(d.input, output, d.dir.path(), true, true,
            warping, d.warpMap.toStdString(), &observer, BATCH_SIZE, true);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = process_cpu_seconds() - cpuStart;
        if (result != error_codes::success) {
            state.SkipWithError(make_error_code(result).message().c_str());
            return;
        }
        kept = int((QFileInfo(d.dir.filePath("filtered.scamrawIndex")).size() - 43) / 24);
    }
    if (cores == 1)
        single_core_seconds[warping] = seconds;
    state.counters["frames_per_s"] = FRAME_COUNT / seconds;
    state.counters["peak_MiB"] = status_mib("VmHWM:");
    state.counters["kept"] = kept;
    state.counters["input_MiB"] = double(d.inputBytes) / (1024.0 * 1024.0);
    if (single_core_seconds.count(warping))
        state.counters["speedup"] = single_core_seconds[warping] / seconds;
}

void core_counts(benchmark::internal::Benchmark* b)
{
    const int all = int(sysconf(_SC_NPROCESSORS_ONLN));
    for (const int warping : { 0, 1 })
        for (int cores = 1; cores < all; cores *= 2)
            b->Args({ cores, warping });
    for (const int warping : { 0, 1 })
        b->Args({ all, warping });
}

} // namespace

BENCHMARK(filter_job)
    ->ArgNames({ "cores", "warping" })
    ->Apply(core_counts)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
