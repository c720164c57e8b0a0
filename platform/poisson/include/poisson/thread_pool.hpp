#pragma once
// Process-wide worker pool of the reconstruction. Every parallel loop of the kit runs on it, and
// callers get the index of the worker running each iteration so that they can keep per-worker slots.
#include <cstddef>
#include <functional>
#include <thread>

#include "poisson/poisson_export.h"

namespace poisson {

class POISSON_EXPORT ThreadPool
{
public:
    enum class ParallelType { NONE, ASYNC };
    enum class ScheduleType { STATIC, DYNAMIC };
    static constexpr ScheduleType DefaultSchedule = ScheduleType::DYNAMIC;
    static constexpr std::size_t DefaultChunkSize = 128;

    // Counted: every Init needs one Terminate, and the pool lives until the last Terminate.
    static void Init(ParallelType type, unsigned threads = std::thread::hardware_concurrency());
    static void Terminate();
    // Number of worker slots; a loop's thread index is always below it. 1 without a pool.
    static unsigned NumThreads();
    static void Parallel_for(std::size_t begin, std::size_t end,
        const std::function<void(unsigned thread, std::size_t i)>& body,
        ScheduleType schedule = DefaultSchedule, std::size_t chunk_size = DefaultChunkSize);
};

} // namespace poisson
