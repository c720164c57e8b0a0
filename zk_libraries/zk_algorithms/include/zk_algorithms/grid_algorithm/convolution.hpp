#pragma once
// Kernels over the cells of an organised scan, run on one worker per hardware thread.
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
#include <QThread>

#include <atomic>
#include <cstdint>
#include <exception>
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
// Number of workers: the hardware thread count, at least one.
ZK_ALGORITHMS_EXPORT int hardware_workers();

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

template<class In, class Out, class Kernel> class ConvolutionThread : public QThread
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

    ~ConvolutionThread() override { wait(); }

    void set_progress(ProgressHandler* progress) { m_progress = progress; }

    void run() override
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

// Runs the kernel over every cell of the cloud on `workers` threads (0: one per hardware thread),
// with progress and cancellation through `thread`. True only when every cell was evaluated: a
// cancel, a failing worker or a failure of the driver gives false, and the caller must then leave
// the cloud as it was. Input and output may be one array when the kernel only sets bits of its cell.
template<class In, class Out, class Kernel>
bool convolve(GridPointCloud* cloud, W5Thread* thread, const In* input, Out* output, int radius,
    const QString& text, const typename Kernel::settings& settings = {}, int workers = 0)
{
    if (cloud == nullptr || radius < 0)
        return false;
    run_control control(thread);
    try {
        const int n = workers > 0 ? workers : hardware_workers();
        // Declared first so that it outlives the workers on every exit.
        auto progress = make_progress(text, cloud->getNumPoints() / unsigned(n), thread);
        std::vector<std::unique_ptr<ConvolutionThread<In, Out, Kernel>>> threads;
        threads.reserve(std::size_t(n));
        for (int k = 0; k < n; ++k)
            threads.push_back(std::make_unique<ConvolutionThread<In, Out, Kernel>>(
                input, output, radius, k, n, cloud, settings, control));
        threads.front()->set_progress(progress.get());
        for (auto& worker : threads)
            worker->start(QThread::InheritPriority);
        for (auto& worker : threads)
            worker->wait();
        progress.reset();
        threads.clear();
    } catch (...) {
        return false;
    }
    return !control.failed() && !control.canceled();
}

} // namespace zk::algorithms::grid_algorithm
