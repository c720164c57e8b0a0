#pragma once
// What the inspection and vision benchmarks share: the cores a run may use, its peak resident
// memory, the speed-up over one core, and the float32 inputs that the peer scripts read as well.
#include <QDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk::bench {

// The processors the process was started on (taskset), in order; read once.
inline const std::vector<int>& allowed_cores()
{
    static const std::vector<int> cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        std::vector<int> out;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
        return out;
    }();
    return cores;
}

// Every thread of the process, and those it starts later, on the first `cores` of the processors it
// was started on; the parallel loops size themselves by the pool's limit.
inline void limit_to_cores(int cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores && c < int(allowed_cores().size()); ++c)
        CPU_SET(allowed_cores()[std::size_t(c)], &set);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sched_setaffinity(pid_t(tid.toInt()), sizeof set, &set);
    QThreadPool::globalInstance()->setMaxThreadCount(cores);
}

inline int all_cores()
{
    return int(allowed_cores().size());
}

// Hands freed heap back and restarts the high-water mark, so a run's peak is its own.
inline void reset_peak_memory()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

inline double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Seconds of each benchmark on one core, for the speed-up of the later runs with more.
inline std::map<std::string, double>& single_core_seconds()
{
    static std::map<std::string, double> s;
    return s;
}

// Records the run's time, peak memory, core count and speed-up over its one-core run.
inline void report_run(benchmark::State& state, const std::string& name, int cores, double seconds)
{
    if (cores == 1)
        single_core_seconds()[name] = seconds;
    state.counters["cores"] = cores;
    state.counters["peak_MiB"] = peak_mib();
    if (single_core_seconds().count(name))
        state.counters["speedup"] = single_core_seconds()[name] / seconds;
}

// 1 core and all cores.
inline void one_and_all(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(all_cores())->ArgName("cores")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

inline std::vector<float> read_floats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

inline void write_floats(const std::string& path, const std::vector<float>& v)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// The value of --name=VALUE among the arguments, removed from them; empty when absent.
inline std::string take_option(int& argc, char** argv, const std::string& name)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            std::string value = argv[i] + prefix.size();
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return value;
        }
    return {};
}

} // namespace zk::bench
