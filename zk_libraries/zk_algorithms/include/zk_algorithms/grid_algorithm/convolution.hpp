#pragma once
// Kernels over the cells of an organised scan, run on one worker per thread of the caller's task
// arena.
//
// A kernel is a class with a nested `settings` type (its thresholds, copied into every worker so
// that runs of one filter never share them), constructed as Kernel(state, settings) on the
// worker's stack and called once per cell through operator()(). It reads the state's input and
// neighbours and writes only output[state.index].
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Model.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class ProgressHandler;
class W5Thread;

namespace zk::algorithms::grid_algorithm {

// What the workers of one run share: the hosting thread's cancel request and the failure of any
// worker. Either makes the whole run fail, so a filter never writes a partly computed result.
class ZK_ALGORITHMS_EXPORT run_control
{
public:
    explicit run_control(W5Thread* thread)
        : m_thread(thread)
    { }

    bool should_stop() const;
    bool failed() const { return m_failed.load(std::memory_order_acquire); }
    bool canceled() const;

    // Log the failure of a worker at the warning levels and make the run fail.
    void report(const std::exception& error);
    void report_unknown();
    void report_cancel() { m_failed.store(true, std::memory_order_release); }

private:
    W5Thread* m_thread;
    std::atomic<bool> m_failed { false };
};

// Progress of worker 0, owned by the driver; a thin wrapper so that the header needs no core
// progress declaration.
ZK_ALGORITHMS_EXPORT std::unique_ptr<ProgressHandler, void (*)(ProgressHandler*)> make_progress(
    const QString& text, unsigned total, W5Thread* thread);
ZK_ALGORITHMS_EXPORT void step_progress(ProgressHandler* progress);
// Number of workers: the threads the caller's task arena may run at once (which follows the process's
// CPU affinity), under any process-wide parallelism limit; at least one.
ZK_ALGORITHMS_EXPORT int arena_workers();
// Calls work(k) for k in [0, n) on the threads of the caller's task arena and returns when all calls
// have returned. work must not throw.
ZK_ALGORITHMS_EXPORT void run_workers(int n, const std::function<void(int)>& work);

template<class In, class Out> struct kernel_state
{
    GridPointCloud* cloud = nullptr;
    const Model::PointStatus* status = nullptr; // live status words
    const In* input = nullptr;
    Out* output = nullptr;
    int radius = 0;
    int side = 1;
    int area = 1;
    std::vector<In> window; // capacity reserved to `area` once per worker
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::int64_t index = 0;
    std::int64_t width = 0;
    std::int64_t count = 0; // N = width * height

    bool centre_removed() const { return bool(status[index] & Model::REMOVED); }

    // Index of the neighbour at (dx, dy), or -1 when it is outside the grid or removed. Windows are
    // clipped to the row: a window crossing the left or right edge does not continue on the
    // neighbouring row, whose cells lie at the far side of the scan.
    std::int64_t neighbour(int dx, int dy) const
    {
        const std::int64_t column = std::int64_t(x) + dx;
        if (column < 0 || column >= width)
            return -1;
        const std::int64_t j = index + std::int64_t(dy) * width + dx;
        if (j < 0 || j >= count || (status[j] & Model::REMOVED))
            return -1;
        return j;
    }

    // Calls test(j) for the neighbours kept by `neighbour`, centre excluded, dy outer and dx inner,
    // until it returns true; whether one did.
    template<class Test> bool any_neighbour(Test&& test) const
    {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx) {
                if (dx == 0 && dy == 0)
                    continue;
                const std::int64_t j = neighbour(dx, dy);
                if (j >= 0 && test(j))
                    return true;
            }
        return false;
    }

    // Calls f(j, dx, dy) for each neighbour kept by `neighbour`, dy outer and dx inner, centre included.
    template<class F> void for_each_neighbour(F&& f) const
    {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx) {
                const std::int64_t j = neighbour(dx, dy);
                if (j >= 0)
                    f(j, dx, dy);
            }
    }
};

// The worker of one interleaved share of the cells, run as one task of the arena.
template<class In, class Out, class Kernel> class ConvolutionThread
{
public:
    ConvolutionThread(const In* input, Out* output, int radius, int first, int stride, GridPointCloud* cloud,
        const typename Kernel::settings& settings, run_control& control)
        : m_input(input)
        , m_output(output)
        , m_radius(radius)
        , m_first(first)
        , m_stride(stride)
        , m_cloud(cloud)
        , m_settings(settings)
        , m_control(control)
    { }

    void set_progress(ProgressHandler* progress) { m_progress = progress; }

    void run()
    {
        try {
            kernel_state<In, Out> state;
            state.cloud = m_cloud;
            state.status = m_cloud->getPointStatus();
            state.input = m_input;
            state.output = m_output;
            state.radius = m_radius;
            state.side = 2 * m_radius + 1;
            state.area = state.side * state.side;
            state.window.reserve(std::size_t(state.area));
            state.width = m_cloud->getWidth();
            state.count = std::int64_t(m_cloud->getNumPoints());
            Kernel kernel(state, m_settings);

            const auto width = std::uint32_t(state.width);
            if (width == 0)
                return;
            // A worker whose first cell lies past the first row (more workers than columns) starts there.
            std::uint32_t x = std::uint32_t(m_first) % width;
            std::uint32_t y = std::uint32_t(m_first) / width;
            // Wide enough that the last step past N cannot wrap.
            for (std::uint64_t index = std::uint64_t(m_first); index < std::uint64_t(state.count);
                 index += std::uint64_t(m_stride)) {
                if (m_control.should_stop())
                    return;
                state.x = x;
                state.y = y;
                state.index = std::int64_t(x) + std::int64_t(y) * state.width;
                kernel();
                if (m_progress)
                    step_progress(m_progress);
                x += std::uint32_t(m_stride);
                while (x >= width) { // a stride above the width passes several rows
                    x -= width;
                    ++y;
                }
            }
        } catch (const W5::ProcessCancelException&) {
            m_control.report_cancel();
        } catch (const std::exception& error) {
            m_control.report(error);
        } catch (...) {
            m_control.report_unknown();
        }
    }

private:
    const In* m_input;
    Out* m_output;
    int m_radius;
    int m_first;
    int m_stride;
    GridPointCloud* m_cloud;
    typename Kernel::settings m_settings;
    run_control& m_control;
    ProgressHandler* m_progress = nullptr;
};

// Runs the kernel over every cell of the cloud on `workers` workers (0: one per thread of the caller's
// task arena, see arena_workers), with progress and cancellation through `thread`. True only when
// every cell was evaluated: a cancel, a failing worker or a failure of the driver gives false, and the
// caller must then leave the cloud as it was. Input and output may be one array when the kernel only
// sets bits of its cell.
template<class In, class Out, class Kernel>
bool convolve(GridPointCloud* cloud, W5Thread* thread, const In* input, Out* output, int radius,
    const QString& text, const typename Kernel::settings& settings = {}, int workers = 0)
{
    if (cloud == nullptr || radius < 0)
        return false;
    run_control control(thread);
    try {
        const int n = workers > 0 ? workers : arena_workers();
        // Declared first so that it outlives the workers on every exit.
        auto progress = make_progress(text, cloud->getNumPoints() / unsigned(n), thread);
        std::vector<std::unique_ptr<ConvolutionThread<In, Out, Kernel>>> shares;
        shares.reserve(std::size_t(n));
        for (int k = 0; k < n; ++k)
            shares.push_back(std::make_unique<ConvolutionThread<In, Out, Kernel>>(
                input, output, radius, k, n, cloud, settings, control));
        shares.front()->set_progress(progress.get());
        run_workers(n, [&shares](int k) { shares[std::size_t(k)]->run(); });
        progress.reset();
        shares.clear();
    } catch (...) {
        return false;
    }
    return !control.failed() && !control.canceled();
}

} // namespace zk::algorithms::grid_algorithm
