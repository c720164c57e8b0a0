/*
 * Tests that a scope guard runs its callback once when the scope is left normally or by an
 * exception, and not at all after dismiss. A callback that throws must lead to one logged error
 * and the end of the process, which the death tests read from the child's stderr.
 */
#include "capture_sink.hpp"

#include <zk_utils/log_formatters.hpp>
#include <zk_utils/scope_guard.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

using zk::utils::scope_guard;

namespace {

class stderr_line_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        // The line end is added here because the expected pattern includes it; text and line end
        // go out in one write.
        const auto line = msg.formatted_text + "\n";
        [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
    }
};

void log_errors_to_stderr()
{
    auto& log = zk::utils::logging::logger::instance();
    log.set_log_to({});
    auto sink = std::make_unique<stderr_line_sink>();
    sink->add_formatter(new zk::utils::logging::level_letter_formatter);
    log.sinks.push_back(std::move(sink));
}

} // namespace

TEST(scope_guard, runs_once_on_every_exit_path)
{
    zk_test::logger_reset reset;
    auto* capture = zk_test::append_capture_sink();
    int runs = 0;
    {
        scope_guard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    // Unwinding destroys the guard before the catch body is entered, so the count has already
    // risen when the check below runs.
    try {
        scope_guard guard([&] { ++runs; });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) { }
    EXPECT_EQ(runs, 2);
    {
        scope_guard guard([&] { ++runs; });
        guard.dismiss();
    }
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(capture->taken().empty()) << "a callback that returns logs nothing";
}

TEST(scope_guard_death, throwing_callback_is_logged_and_ends_the_process)
{
    // The pattern is tied to the start of stderr but open after the line end, since the runtime
    // may print its own lines when it terminates.
    const char* expected
        = "^E: A scope guard callback threw an exception inside the scope guard's destructor\\.\n";
    EXPECT_DEATH(
        {
            log_errors_to_stderr();
            scope_guard guard([] { throw 42; });
        },
        expected);

    // Also while another exception unwinds the stack: still one message, then termination.
    EXPECT_DEATH(
        {
            log_errors_to_stderr();
            try {
                // The guard is destroyed while outer is on its way to the catch below. That
                // handler would take outer if the callback returned, so the death comes from inner
                // alone.
                scope_guard guard([] { throw std::logic_error("inner"); });
                throw std::runtime_error("outer");
            } catch (...) { }
        },
        expected);
}
