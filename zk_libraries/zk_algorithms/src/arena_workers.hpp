#pragma once
// How many threads the calling thread's parallel work may use: its task arena's concurrency (which
// follows the process's CPU affinity), under any process-wide parallelism limit.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace zk::algorithms::detail {

inline int arena_worker_count()
{
    const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<int>(std::max<std::size_t>(1, std::min(arena, limit)));
}

} // namespace zk::algorithms::detail
