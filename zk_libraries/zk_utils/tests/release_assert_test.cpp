/*
 * Tests the assertion macro: a condition that holds has no effect beyond its single evaluation,
 * and one that fails logs a message and ends the process. The failing cases run as death tests,
 * whose child process first routes the logger to stderr, where the expected pattern is matched.
 * The wording of each assertion kind is checked on its own through fmt.
 */
#include <zk_utils/log_formatters.hpp>
#include <zk_utils/release_assert.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace zk::utils;

namespace {

// Inside a death test the child must write what it logs where the test can read it.
class stderr_sink : public logging::sink_base
{
public:
    void sink_msg(const logging::log_message& msg) override
    {
        const auto& t = msg.formatted_text;
        // write goes straight to the descriptor with no buffer in between, so the text is out
        // before the process dies.
        [[maybe_unused]] auto n = write(STDERR_FILENO, t.data(), t.size());
    }
};

void log_to_stderr()
{
    auto& log = logging::logger::instance();
    // Empty flags build no standard sinks, so the one added below is the only output.
    log.set_log_to({});
    auto sink = std::make_unique<stderr_sink>();
    sink->add_formatter(new logging::line_end_formatter);
    sink->add_formatter(new logging::level_letter_formatter);
    log.sinks.push_back(std::move(sink));
}

} // namespace

TEST(release_assert, holding_condition_is_evaluated_once_and_does_nothing)
{
    // A macro that used its condition twice would leave 2 here.
    int evaluations = 0;
    ZK_RELEASE_ASSERT(++evaluations == 1, assertion_kind::assertion);
    EXPECT_EQ(evaluations, 1);
}

TEST(release_assert, kinds_have_their_texts)
{
    EXPECT_EQ(fmt::format("{}", assertion_kind::assertion), "Assertion");
    EXPECT_EQ(fmt::format("{}", assertion_kind::precondition), "Precondition check");
    EXPECT_EQ(fmt::format("{}", assertion_kind::postcondition), "Postcondition check");
    EXPECT_EQ(fmt::format("{}", assertion_kind::loop_invariant), "Loop invariant check");
    // A value outside the enum still prints. The width in the next line pads the seven letters of
    // Unknown with one space, so format specs work for this type too.
    EXPECT_EQ(fmt::format("{}", static_cast<assertion_kind>(7)), "Unknown");
    EXPECT_EQ(fmt::format("{:>8}", static_cast<assertion_kind>(-1)), " Unknown");
}

TEST(release_assert_death, failed_check_logs_at_error_level_and_terminates)
{
    // The sink is set up in the child process and does not stay in this one. The ^ requires that
    // nothing reaches stderr before the message.
    EXPECT_DEATH(
        {
            log_to_stderr();
            release_assert_failed("other.width() == m_width", "C:\\work\\mask.cpp", 77, "intersect",
                assertion_kind::precondition);
        },
        R"(^E: Precondition check failed at C:\\work\\mask\.cpp \(77\): other\.width\(\) == m_width)");

    // Here the macro supplies the condition's text, the file and the line itself, so the pattern
    // leaves the folder and the line number open.
    EXPECT_DEATH(
        {
            log_to_stderr();
            const int width = 3;
            ZK_RELEASE_ASSERT(width == 2, static_cast<assertion_kind>(7));
        },
        R"(E: Unknown failed at .*release_assert_test\.cpp \([0-9]+\): width == 2)");

    EXPECT_DEATH(
        {
            log_to_stderr();
            ZK_RELEASE_ASSERT(1 + 1 == 3, assertion_kind::loop_invariant);
        },
        "Loop invariant check failed at .*: 1 \\+ 1 == 3");
}
