/*
 * Runs convolve over small grids with test kernels and checks the cells, the return value, the log
 * and the progress. A kernel is built from a kernel_state and its own settings, and its call
 * operator handles the cell at state.index; the kernels here sum windows, record thread ids, throw
 * or stall. Expected sums come from a separate brute-force scan of the same grid, so both must
 * agree on clipping, removed cells and the offset. What the workers share with a test goes through
 * pointers in the settings to a mutex, a set or an atomic that the test owns.
 */
#include <zk_algorithms/grid_algorithm/convolution.hpp>

#include "log_capture.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/Thread.h>

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zk::algorithms::grid_algorithm::convolve;
using zk::algorithms::grid_algorithm::kernel_state;
using zk::algorithms::testing::log_capture;

// Sum of the inputs of the window's kept cells, plus 1000 per kept cell; -1 for a removed centre.
struct window_sum_kernel
{
    // With the default offset of 0 a test may leave the settings out and gets the plain window
    // sum.
    struct settings
    {
        std::int64_t offset = 0;
    };
    window_sum_kernel(kernel_state<std::int64_t, std::int64_t>& s, const settings& c)
        : state(s)
        , config(c)
    { }
    void operator()()
    {
        if (state.centre_removed()) {
            state.output[state.index] = -1;
            return;
        }
        // The offset enters once per window and the 1000 once per kept cell: a lone cell with
        // input 0 and offset 7 gives 1007.
        std::int64_t sum = config.offset;
        state.for_each_neighbour([&](std::int64_t j, int, int) { sum += state.input[j] + 1000; });
        state.output[state.index] = sum;
    }
    kernel_state<std::int64_t, std::int64_t>& state;
    settings config;
};

std::unique_ptr<GridPointCloud> make_sum_grid(int width, int height, const std::vector<int>& removed)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    // The index decides which bit is set: removing { 3, 10 } gives cell 3 status 1 and cell 10
    // status 2, so code testing one bit alone would keep one of them. The indexes are not checked
    // and must lie inside the grid.
    for (int i : removed)
        grid->getPointStatus()[i].status = (i % 2) ? 1u : 2u; // both bits of REMOVED count
    return grid;
}

// The window clipped to the grid, rows not wrapping, removed cells left out.
std::vector<std::int64_t> brute_force_sums(
    const GridPointCloud& grid, const std::vector<std::int64_t>& input, int r, std::int64_t offset)
{
    const int w = grid.getWidth(), h = grid.getHeight();
    std::vector<std::int64_t> out(input.size());
    auto removed = [&](int i) { return (grid.getPointStatus()[i].status & 3u) != 0; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = x + y * w;
            if (removed(i)) {
                out[i] = -1;
                continue;
            }
            std::int64_t sum = offset;
            // Clipping rows and columns separately keeps the window rectangular at the border: in
            // a 7 x 5 grid with r = 1, cell (0, 0) sums columns 0..1 of rows 0..1, four cells at
            // most.
            for (int v = std::max(0, y - r); v <= std::min(h - 1, y + r); ++v)
                for (int u = std::max(0, x - r); u <= std::min(w - 1, x + r); ++u)
                    if (!removed(u + v * w))
                        sum += input[u + v * w] + 1000;
            out[i] = sum;
        }
    return out;
}

// The result may not depend on how the cells are split, so each scene is run with three worker
// arguments, 0 included, against one expected vector.
TEST(grid_convolution, every_cell_equals_a_brute_force_window_with_one_and_many_workers)
{
    struct scene
    {
        int width, height, radius;
        std::vector<int> removed;
    };
    const std::vector<scene> scenes = {
        { 1, 1, 1, {} }, // fewer cells than workers
        { 3, 1, 2, { 1 } },
        { 7, 5, 0, { 3, 10 } },
        { 7, 5, 1, { 0, 6, 7, 34 } }, // removed corners and row ends
        { 13, 11, 2, { 12, 13, 25, 70 } },
        { 40, 3, 3, { 39, 40, 80 } },
    };
    for (const auto& sc : scenes) {
        auto grid = make_sum_grid(sc.width, sc.height, sc.removed);
        std::vector<std::int64_t> input(std::size_t(sc.width) * sc.height);
        // Squares modulo 97 make neighbouring inputs differ, so a shifted window changes the sum:
        // cells 9, 10 and 11 hold 81, 3 and 24. With radius 1 the inputs add at most 9 * 96 = 864,
        // which leaves the thousands to count the cells.
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = std::int64_t(i * i % 97);
        // For the 3 x 1 scene with cell 1 removed and radius 2, the inputs are 0, 1 and 4; cells 0
        // and 2 both give 7 + 1000 + 1004 = 2011 and cell 1 gives -1.
        const auto expected = brute_force_sums(*grid, input, sc.radius, 7);
        for (int workers : { 1, 3, 0 }) {
            // Expected values are -1 or at least 7, so -99 left in the output exposes a cell that
            // was not evaluated.
            std::vector<std::int64_t> output(input.size(), -99);
            W5Thread thread;
            // The extra parentheses keep the preprocessor from splitting the template and brace
            // lists at their commas.
            ASSERT_TRUE((convolve<std::int64_t, std::int64_t, window_sum_kernel>(
                grid.get(), &thread, input.data(), output.data(), sc.radius, "sum", { 7 }, workers)))
                << sc.width << "x" << sc.height;
            for (std::size_t i = 0; i < input.size(); ++i)
                ASSERT_EQ(output[i], expected[i])
                    << sc.width << "x" << sc.height << " r " << sc.radius << " cell " << i << " workers " << workers;
        }
    }
}

// Records the threads it runs on.
struct thread_recording_kernel
{
    // The kernel holds a copy of its settings, so results have to leave through pointers. Both are
    // dereferenced at each cell without a test and must be set and outlive the run.
    struct settings
    {
        std::mutex* mutex = nullptr;
        std::set<std::thread::id>* threads = nullptr;
    };
    thread_recording_kernel(kernel_state<float, float>& s, const settings& c)
        : state(s)
        , config(c)
    { }
    void operator()()
    {
        // std::set does not allow concurrent inserts, so the lock covers the insertion from
        // whichever worker runs this cell.
        std::lock_guard lock(*config.mutex);
        config.threads->insert(std::this_thread::get_id());
        state.output[state.index] = 1.0f;
    }
    kernel_state<float, float>& state;
    settings config;
};

// The workers run where the process lets its parallel work run: in the caller's task arena, under a
// process-wide limit, not on one new thread per core whatever the limits.
TEST(grid_convolution, the_workers_stay_within_the_task_arena_and_the_parallelism_limit)
{
    auto grid = make_sum_grid(200, 100, {});
    // Returns how many different threads evaluated cells of the 200 x 100 grid. The worker count
    // is left at its default, so the limits around the call are what bounds the result.
    const auto threads_used = [&] {
        std::vector<float> input(20000, 0.0f), output(20000, 0.0f);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        W5Thread host;
        EXPECT_TRUE((convolve<float, float, thread_recording_kernel>(
            grid.get(), &host, input.data(), output.data(), 1, "threads", { &mutex, &threads })));
        // A small thread count proves nothing if cells were skipped, so all 20000 outputs are
        // checked as well.
        for (float v : output)
            EXPECT_EQ(v, 1.0f);
        return threads.size();
    };
    tbb::task_arena two(2);
    std::size_t in_arena = 0;
    // The measurement has to be called inside execute, since that is what makes the arena the
    // current one for the parallel work started there.
    two.execute([&] { in_arena = threads_used(); });
    EXPECT_LE(in_arena, 2u);
    EXPECT_GE(in_arena, 1u);
    {
        // The limit lasts as long as this object, hence the block: it is lifted again before later
        // tests run.
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        EXPECT_LE(threads_used(), 2u);
    }
}

// Cell 4 follows cell 3 in memory but lies at the other end of the next row. The single 1 among
// zeros shows which windows reach it, and the thousands show how many cells each window had. No
// hosting thread is passed here, which must work too.
TEST(grid_convolution, a_window_at_a_row_end_does_not_continue_on_the_next_row)
{
    auto grid = make_sum_grid(4, 3, {});
    std::vector<std::int64_t> input(12, 0);
    input[4] = 1; // first cell of row 1
    std::vector<std::int64_t> output(12, 0);
    ASSERT_TRUE((convolve<std::int64_t, std::int64_t, window_sum_kernel>(
        grid.get(), nullptr, input.data(), output.data(), 1, "sum")));
    // Cell (3, 0), last of row 0: its 2 x 2 window lies in columns 2 and 3 only.
    EXPECT_EQ(output[3], 4 * 1000);
    // Cell (3, 1): columns 2 and 3 of rows 0..2, none of them cell 4.
    EXPECT_EQ(output[7], 6 * 1000);
    // Cell (0, 1) itself sees it.
    EXPECT_EQ(output[4], 6 * 1000 + 1);
}

// Throws a standard or an unknown exception at one cell; other cells write their index.
struct failing_kernel
{
    // Cell indexes start at 0, so the default of -1 fails at no cell.
    struct settings
    {
        std::int64_t at = -1;
        bool unknown = false;
    };
    failing_kernel(kernel_state<float, float>& s, const settings& c)
        : state(s)
        , config(c)
    { }
    void operator()()
    {
        if (state.index == config.at) {
            // An int does not derive from std::exception, so just a catch-all handler can stop it.
            if (config.unknown)
                throw 42;
            throw std::runtime_error("window buffer exhausted");
        }
        state.output[state.index] = float(state.index);
    }
    kernel_state<float, float>& state;
    settings config;
};

// An exception in a worker has to come back as a false result instead of leaving convolve. Cell
// 1234 lies inside the 2000 cells, so the throw is reached, and its text is expected once at level
// 8 and once at level 128.
TEST(grid_convolution, a_failing_worker_fails_the_run_and_is_logged_at_the_warning_levels)
{
    const std::string unknown = "An unknown error has happened while preprocessing a structured point cloud.";
    for (bool is_unknown : { false, true }) {
        auto grid = make_sum_grid(50, 40, {});
        std::vector<float> input(2000, 0.0f), output(2000, 0.0f);
        log_capture logs;
        const bool ok = convolve<float, float, failing_kernel>(
            grid.get(), nullptr, input.data(), output.data(), 1, "fail", { 1234, is_unknown }, 4);
        EXPECT_FALSE(ok);
        const std::string text = is_unknown ? unknown : "window buffer exhausted";
        EXPECT_EQ(logs.count(text, 8), 1u);
        EXPECT_EQ(logs.count(text, 128), 1u);
    }
}

// Stalls at one cell of worker 1 until the hosting thread is canceled from outside.
struct stalling_kernel
{
    struct settings
    {
        W5Thread* thread = nullptr;
        std::atomic<bool>* reached = nullptr;
    };
    stalling_kernel(kernel_state<float, float>& s, const settings& c)
        : state(s)
        , config(c)
    { }
    void operator()()
    {
        if (state.index == 1001) {
            config.reached->store(true);
            // The deadline ends the stall after ten seconds if the cancel is not seen, so a broken
            // cancel gives a failed test and not a hang.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!config.thread->isProcessCanceled() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Slows the workers so that the cancel arrives while cells are left: 10000 cells shared
        // evenly by two workers take each at least 5000 * 20 µs = 0.1 s.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        state.output[state.index] = 1.0f;
    }
    kernel_state<float, float>& state;
    settings config;
};

TEST(grid_convolution, a_cancel_from_another_thread_fails_the_run_and_stops_every_worker)
{
    auto grid = make_sum_grid(100, 100, {});
    std::vector<float> input(10000, 0.0f), output(10000, 0.0f);
    W5Thread thread;
    std::atomic<bool> reached { false };
    // Waits for the flag before cancelling, so the cancel falls in the middle of the run and not
    // before it.
    std::thread canceller([&] {
        while (!reached.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.cancelProcess();
    });
    const bool ok = convolve<float, float, stalling_kernel>(
        grid.get(), &thread, input.data(), output.data(), 1, "stall", { &thread, &reached }, 2);
    // Joined before the checks, because destroying a joinable std::thread terminates the process.
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reached.load());
    // Worker 0 did not run on to the end either: the last even cells were never evaluated.
    EXPECT_EQ(output[9998], 0.0f);
    EXPECT_EQ(output[9999], 0.0f);

    // A thread canceled before the run evaluates nothing.
    std::vector<float> untouched(10000, 0.0f);
    std::atomic<bool> never { false };
    // Reuses the thread object that still carries the cancel from the first run.
    EXPECT_FALSE((convolve<float, float, stalling_kernel>(
        grid.get(), &thread, input.data(), untouched.data(), 1, "stall", { &thread, &never }, 2)));
    for (float v : untouched)
        ASSERT_EQ(v, 0.0f);
}

// The final progress value expected is 600 / 4 = 150, the cells divided by the worker count. The
// empty braces stand for default settings, needed to reach the worker argument behind them. A
// negative radius and a null grid are then refused by returning false.
TEST(grid_convolution, progress_reaches_the_hosting_thread_and_bad_arguments_are_refused)
{
    auto grid = make_sum_grid(30, 20, {});
    std::vector<std::int64_t> input(600, 0), output(600, 0);
    W5Thread thread;
    ASSERT_TRUE((convolve<std::int64_t, std::int64_t, window_sum_kernel>(
        grid.get(), &thread, input.data(), output.data(), 1, "sum", {}, 4)));
    EXPECT_EQ(thread.progressFinalValue(), 600u / 4u);
    EXPECT_EQ(thread.progressText(), QString("sum"));
    EXPECT_FALSE((convolve<std::int64_t, std::int64_t, window_sum_kernel>(
        grid.get(), &thread, input.data(), output.data(), -1, "sum")));
    EXPECT_FALSE((convolve<std::int64_t, std::int64_t, window_sum_kernel>(
        nullptr, &thread, input.data(), output.data(), 1, "sum")));
}

} // namespace
