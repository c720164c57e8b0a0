// Every benchmark program honours the environment variable LUMORA_THREADS=N: TBB's work and Qt's global
// thread pool use at most N threads for the whole run, so that a benchmark and a peer pinned to the
// same cores can be given the same thread count. Without it the programs use every core they may.
#include <QtCore/QThreadPool>

#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct bench_thread_limit
{
    std::unique_ptr<tbb::global_control> control;

    bench_thread_limit()
    {
        const char* text = std::getenv("LUMORA_THREADS");
        if (text == nullptr || *text == '\0')
            return;
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (*end != '\0' || count < 1 || count > 4096) {
            std::fprintf(stderr, "LUMORA_THREADS=%s is not a thread count from 1 to 4096: ignored\n", text);
            return;
        }
        control = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(count));
        QThreadPool::globalInstance()->setMaxThreadCount(static_cast<int>(count));
        std::fprintf(stderr, "LUMORA_THREADS: at most %ld threads\n", count);
    }
};

const bench_thread_limit bench_threads;

} // namespace
