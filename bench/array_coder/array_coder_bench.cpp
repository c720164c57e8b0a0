// Write and read speed of array files for 100 million floats, with and without byte shuffle and
// snappy compression, against the plain raw array.
#include <zk_utils/array_coder.hpp>

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ac = zk::utils::array_coder;

namespace {

constexpr std::uint64_t float_count = 100'000'000;
constexpr std::uint64_t array_bytes = float_count * sizeof(float);

// Smooth coordinates with a little noise, like one axis of a scanned cloud.
const std::vector<float>& sample_floats()
{
    static const std::vector<float> values = [] {
        std::vector<float> v(float_count);
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (std::uint64_t i = 0; i < float_count; ++i)
            v[i] = 25.0f * std::sin(static_cast<float>(i) * 1e-5f) + 0.001f * static_cast<float>(i % 5000)
                + noise(rng);
        return v;
    }();
    return values;
}

std::filesystem::path bench_file(const char* name)
{
    return std::filesystem::temp_directory_path()
        / (std::string("array_coder_bench_") + std::to_string(getpid()) + "_" + name);
}

void report(benchmark::State& state, std::uint64_t bytes_per_iteration)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * bytes_per_iteration) / 1e6, benchmark::Counter::kIsRate);
}

void write_raw(const std::filesystem::path& path, const std::vector<float>& v)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(array_bytes));
}

void BM_encode_shuffled_snappy(benchmark::State& state)
{
    const auto& v = sample_floats();
    const auto path = bench_file("coded");
    for (auto _ : state) {
        if (!ac::encode(v.data(), path, float_count, 1, 4))
            state.SkipWithError("encode failed");
    }
    report(state, array_bytes);
    state.counters["ratio"]
        = static_cast<double>(array_bytes) / static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

void BM_decode_shuffled_snappy(benchmark::State& state)
{
    const auto& v = sample_floats();
    const auto path = bench_file("coded");
    if (!ac::encode(v.data(), path, float_count, 1, 4)) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<float> out(float_count);
    for (auto _ : state) {
        if (!ac::decode(out.data(), path, float_count, 1, 4))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    report(state, array_bytes);
    std::filesystem::remove(path);
}

void BM_write_raw(benchmark::State& state)
{
    const auto& v = sample_floats();
    const auto path = bench_file("raw");
    for (auto _ : state)
        write_raw(path, v);
    report(state, array_bytes);
    std::filesystem::remove(path);
}

// A raw file goes through the same decode, which copies it as it is.
void BM_read_raw(benchmark::State& state)
{
    const auto& v = sample_floats();
    const auto path = bench_file("raw");
    write_raw(path, v);
    std::vector<float> out(float_count);
    for (auto _ : state) {
        if (!ac::decode(out.data(), path, float_count, 1, 4))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    report(state, array_bytes);
    std::filesystem::remove(path);
}

void BM_shuffle_only(benchmark::State& state)
{
    const auto& v = sample_floats();
    std::vector<float> out(float_count);
    for (auto _ : state) {
        ac::shuffle(v.data(), out.data(), float_count, 1, 4);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, array_bytes);
}

void BM_unshuffle_only(benchmark::State& state)
{
    const auto& v = sample_floats();
    std::vector<float> out(float_count);
    for (auto _ : state) {
        ac::unshuffle(v.data(), out.data(), float_count, 1, 4);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, array_bytes);
}

// Compression without the shuffle, to show what the shuffle buys.
void BM_snappy_without_shuffle(benchmark::State& state)
{
    const auto& v = sample_floats();
    std::string compressed;
    for (auto _ : state) {
        snappy::Compress(reinterpret_cast<const char*>(v.data()), array_bytes, &compressed);
        benchmark::DoNotOptimize(compressed.data());
    }
    report(state, array_bytes);
    state.counters["ratio"] = static_cast<double>(array_bytes) / static_cast<double>(compressed.size());
}

} // namespace

BENCHMARK(BM_encode_shuffled_snappy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_decode_shuffled_snappy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_write_raw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_read_raw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_shuffle_only)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_unshuffle_only)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_snappy_without_shuffle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
