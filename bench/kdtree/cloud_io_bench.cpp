// Save and load speed of a 10 M-point cloud with a "3f" and a "1f" layer against the array files'
// own speed, and the memory the loaded cloud costs against its raw data.

#include <W5Core/PointCloud.h>

#include <zk_utils/array_coder.hpp>

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {
// Fits in 32 bits even when tripled, so the point indices and array lengths below stay in range.
constexpr std::uint32_t kPoints = 10'000'000;
// 32 bytes a point, 320 MB in all: the base of the MB rates and of the memory ratio.
constexpr double kRawBytes = kPoints * (12.0 + 4.0 + 12.0 + 4.0); // points, status, "3f", "1f"

// Takes the second field of statm, the resident pages, and counts 4 KiB for each; a file that
// cannot be read gives 0.
double resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0;
}

// Created on first use and removed with its files when the program ends, so the benchmarks can
// pass files to each other through it.
QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// A scan-like cloud: smooth coordinates, mostly valid statuses, normals and an intensity.
std::unique_ptr<UnstructuredPointCloud> make_cloud()
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(kPoints);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    float* p = cloud->points();
    for (std::uint32_t i = 0; i < kPoints; ++i) {
        // Rows of 4000 points: i = 8001 gives row 2, column 1, a point near (500.01, 200.02,
        // 12.0003) before the noise.
        const float row = static_cast<float>(i / 4000), column = static_cast<float>(i % 4000);
        p[3ull * i] = 500.0f + 0.01f * column + noise(rng);
        p[3ull * i + 1] = 200.0f + 0.01f * row + noise(rng);
        p[3ull * i + 2] = 12.0f + 0.3f * std::sin(0.001f * column) + noise(rng);
        if (i % 97 == 0)
            cloud->setPointStatus(i, Model::INVALID);
    }
    auto* normals = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    auto* intensity = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    normals->allocateData(kPoints);
    intensity->allocateData(kPoints);
    for (std::uint32_t i = 0; i < kPoints; ++i) {
        normals->data<Eigen::Vector3f>()[i] = Eigen::Vector3f(noise(rng), noise(rng), 1.0f).normalized();
        // The noise's deviation of 0.002 becomes 0.2 here, so about two thirds of the values lie
        // between 0.3 and 0.7.
        intensity->data<float>()[i] = 0.5f + 100.0f * noise(rng);
    }
    // The order matters: BM_ArrayFilesOnly takes layer 0 as three components a point and layer 1
    // as one.
    cloud->addColor(normals);
    cloud->addColor(intensity);
    cloud->setFilePath(folder().filePath(QStringLiteral("big.rup")));
    return cloud;
}

void BM_SaveCloud(benchmark::State& state)
{
    // Made outside the loop, so that generating the points is not timed; each iteration saves to
    // the same path.
    auto cloud = make_cloud();
    for (auto _ : state) {
        const bool ok = cloud->save(true);
        if (!ok)
            state.SkipWithError("save failed");
    }
    // kIsRate divides by the measured time of the whole run, so the amount has to cover all
    // iterations: three make 960 MB.
    state.counters["MB"] = benchmark::Counter(
        kRawBytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoadCloud(benchmark::State& state)
{
    {
        // The inner scope frees the generated cloud before the first measurement, and the file
        // saved here makes the load independent of BM_SaveCloud.
        auto cloud = make_cloud();
        cloud->save(true);
    }
    // Gives freed heap pages back to the system. Otherwise the load could reuse pages already
    // counted as resident, and the ratio would come out too small.
    malloc_trim(0);
    double ratio = 0.0;
    for (auto _ : state) {
        const double before = resident_bytes();
        std::unique_ptr<UnstructuredPointCloud> cloud(
            UnstructuredPointCloud::load_from_xml_file(folder().filePath(QStringLiteral("big.rup"))));
        // Both layers' data is asked for inside the timed part, so a load that puts reading them
        // off is still measured whole.
        if (!cloud || !cloud->getColor(0)->readData() || !cloud->getColor(1)->readData()) {
            state.SkipWithError("load failed");
            break;
        }
        // Growth of 400 MB would give 1.25; the counter shows the last iteration's value.
        ratio = (resident_bytes() - before) / kRawBytes;
        // Freeing is not timed, but it must be done before the next iteration takes its starting
        // memory.
        state.PauseTiming();
        cloud.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["MB"] = benchmark::Counter(
        kRawBytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["memory/raw"] = ratio;
}

// The array coder alone on the same four arrays: the speed the cloud cannot beat.
void BM_ArrayFilesOnly(benchmark::State& state)
{
    auto cloud = make_cloud();
    const std::string base = folder().filePath(QStringLiteral("raw_")).toStdString();
    struct array
    {
        const void* data;
        std::uint64_t components;
    };
    // These pointers lead into the cloud's own arrays, so the cloud must outlive the loop.
    const array arrays[] = { { cloud->points(), 3 }, { cloud->getPointStatus(), 1 },
        { cloud->getColor(0)->readData(), 3 }, { cloud->getColor(1)->readData(), 1 } };
    // 120 MB, enough for the largest array, three 4-byte components a point; the one-component
    // arrays fill a third of it.
    std::vector<char> buffer(static_cast<std::size_t>(kPoints) * 12);
    const bool write = state.range(0) == 0;
    for (auto _ : state)
        for (int a = 0; a < 4; ++a) {
            const std::filesystem::path path = base + std::to_string(a) + ".arr";
            if (write)
                zk::utils::array_coder::encode(arrays[a].data, path, kPoints, arrays[a].components, 4);
            else
                zk::utils::array_coder::decode(buffer.data(), path, kPoints, arrays[a].components, 4);
        }
    state.counters["MB"] = benchmark::Counter(
        kRawBytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
} // namespace

// Argument 0 writes the files and 1 reads them back, so the write has to be registered, and run,
// first.
BENCHMARK(BM_ArrayFilesOnly)
    ->ArgNames({ "read" })
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SaveCloud)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadCloud)->Unit(benchmark::kMillisecond)->Iterations(3);
