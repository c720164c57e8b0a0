#pragma once
// Command-line helpers of the meshing benchmark programs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace meshing_bench {

// True, with value set, when arg is "--name=value".
inline bool take(const char* arg, const char* name, std::string& value)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

// Runs the registered benchmarks with the program name and the arguments no option of ours took.
inline int run_benchmarks(std::vector<char*> rest)
{
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace meshing_bench
