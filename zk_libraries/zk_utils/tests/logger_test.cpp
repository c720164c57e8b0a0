/*
 * Tests how the logger hands a message to its list of sinks. Each sink first filters by its set of
 * level bits, then runs its own formatters over the text, and then receives the result in
 * sink_msg. The tests hook capturing, throwing or field-keeping sinks into the one shared logger
 * and look at what arrives. The last test checks which standard sinks a set of flags builds and
 * how they are set up.
 */
#include "capture_sink.hpp"

#include <zk_utils/log_formatters.hpp>
#include <zk_utils/log_sinks.hpp>
#include <zk_utils/logger.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zk::utils::logging;
using zk_test::capture_sink;

namespace {

// Fails on each message, to show that delivery goes on to the sinks behind it.
class throwing_sink : public sink_base
{
public:
    void sink_msg(const log_message&) override { throw std::runtime_error("disk full"); }
};

// Wraps the text in a marker, so a test can see which chain ran.
class tag_formatter : public formatter_base
{
public:
    explicit tag_formatter(std::string tag)
        : m_tag(std::move(tag))
    { }

private:
    // Works on what earlier formatters left in formatted_text, not on the raw text, so the nesting
    // of the tags shows the order of the chain.
    void fmt(log_message& msg) override { msg.formatted_text = m_tag + "(" + msg.formatted_text + ")"; }
    std::string m_tag;
};

} // namespace

class logger_test : public ::testing::Test
{
protected:
    // The logger is one object for the whole process, so sinks left in it by one test would be
    // seen by the next. The first test relies on an empty list at its start.
    zk_test::logger_reset reset;
    logger& log = logger::instance();
};

TEST_F(logger_test, instance_is_one_object_and_an_empty_list_drops_messages)
{
    EXPECT_EQ(&logger::instance(), &log);
    EXPECT_TRUE(log.sinks.empty());
    log.log(__FILE__, __LINE__, log_level::error, "nowhere");
    log.log(nullptr, 0, log_level::error, "null file is accepted");
    EXPECT_TRUE(log.sinks.empty());
}

TEST_F(logger_test, direct_sink_accepts_all_nine_levels_and_keeps_the_text)
{
    auto* sink = zk_test::append_capture_sink();
    // 511 has the nine lowest bits set, so a new sink takes each of the nine levels.
    EXPECT_EQ(sink->get_log_levels().value(), 511u);
    // 1 << bit walks through 1, 2, 4 and so on up to 256, one level per pass. The braces must
    // arrive as they are, since log does not treat the text as a format string.
    for (int bit = 0; bit < 9; ++bit)
        log.log("a.cpp", 1, static_cast<log_level>(1 << bit), "text {}");
    EXPECT_EQ(sink->taken(), std::vector<std::string>(9, "text {}"));
}

TEST_F(logger_test, level_set_decides_by_shared_bits)
{
    auto* sink = zk_test::append_capture_sink();
    sink->set_log_levels(log_levels(log_level::debug));
    log.log("a.cpp", 1, log_level::info, "info");
    log.log("a.cpp", 1, static_cast<log_level>(3), "three"); // shares the debug bit
    log.log("a.cpp", 1, log_level::info | log_level::user_info, "joined");
    // 63 is the six lowest bits. user_error lies outside them and is dropped on its own, but
    // joined with error it shares a bit with the set and passes.
    sink->set_log_levels(log_levels(63u));
    log.log("a.cpp", 1, log_level::user_error, "user");
    log.log("a.cpp", 1, log_level::error | log_level::user_error, "both");
    EXPECT_EQ(sink->taken(), (std::vector<std::string> { "three", "both" }));
}

TEST_F(logger_test, each_sink_starts_from_the_unformatted_text)
{
    auto* a = zk_test::append_capture_sink();
    auto* b = zk_test::append_capture_sink();
    // Formatters run in the order they were added: x becomes a1(x) and then a2(a1(x)). Sink b must
    // still see plain x, so the result of one sink may not carry over to the next.
    a->add_formatter(new tag_formatter("a1"));
    a->add_formatter(new tag_formatter("a2"));
    b->add_formatter(new tag_formatter("b"));
    log.log("a.cpp", 1, log_level::info, "x");
    EXPECT_EQ(a->taken(), std::vector<std::string> { "a2(a1(x))" });
    EXPECT_EQ(b->taken(), std::vector<std::string> { "b(x)" });
}

TEST_F(logger_test, message_fields_reach_the_sink)
{
    // Copies the whole message, so its fields can be compared after log has returned.
    struct field_sink : sink_base
    {
        void sink_msg(const log_message& msg) override { last = msg; }
        log_message last;
    };
    auto owned = std::make_unique<field_sink>();
    // The pointer is taken before the move. From then on the list owns the sink and keeps it alive
    // for the checks.
    auto* sink = owned.get();
    log.sinks.push_back(std::move(owned));
    const auto before = std::chrono::system_clock::now();
    log.log("/src/viewer.cpp", 120, log_level::warning, "hello");
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(sink->last.text, "hello");
    EXPECT_EQ(sink->last.formatted_text, "hello");
    EXPECT_EQ(sink->last.file, "/src/viewer.cpp");
    EXPECT_EQ(sink->last.line, 120);
    EXPECT_EQ(sink->last.level, log_level::warning);
    // The message time counts in log_ticks, which may be coarser than the system clock. Rounding
    // the start down and the end up keeps both bounds true for a time cut to a whole tick.
    EXPECT_GE(sink->last.time, std::chrono::floor<log_ticks>(before));
    EXPECT_LE(sink->last.time, std::chrono::ceil<log_ticks>(after));
}

TEST_F(logger_test, a_throwing_sink_neither_reaches_the_caller_nor_stops_later_sinks)
{
    // The throwing sink has to come first, as only a sink behind it can show that the loop went
    // on.
    log.sinks.push_back(std::make_unique<throwing_sink>());
    auto* after = zk_test::append_capture_sink();
    EXPECT_NO_THROW(log.log("a.cpp", 1, log_level::error, "still delivered"));
    EXPECT_EQ(after->taken(), std::vector<std::string> { "still delivered" });
}

TEST_F(logger_test, remove_sink_by_identity)
{
    auto* a = zk_test::append_capture_sink();
    auto* b = zk_test::append_capture_sink();
    auto* c = zk_test::append_capture_sink();
    capture_sink stranger;
    // Neither a sink outside the list nor null matches an entry, so nothing is removed.
    EXPECT_FALSE(log.remove_sink(&stranger));
    EXPECT_FALSE(log.remove_sink(nullptr));
    ASSERT_EQ(log.sinks.size(), 3u);

    // Takes one sink from the end and one from the front; those that stay keep their order. The
    // pointers are only compared as addresses, because a removed sink may no longer exist.
    EXPECT_TRUE(log.remove_sink(c));
    ASSERT_EQ(log.sinks.size(), 2u);
    EXPECT_EQ(log.sinks[0].get(), a);
    EXPECT_EQ(log.sinks[1].get(), b);
    EXPECT_TRUE(log.remove_sink(a));
    ASSERT_EQ(log.sinks.size(), 1u);
    EXPECT_EQ(log.sinks[0].get(), b);
}

TEST_F(logger_test, set_log_to_builds_the_standard_sinks_by_flag)
{
    struct expectation
    {
        std::uint32_t flags;
        std::vector<std::string> kinds;
    };
    // Bits 1 and 2 add the console and debugger sinks independently. Of the file bits 4, 8 and 16
    // only the lowest one set counts, so 8 | 16 gives daily alone and 31 gives console, debugger
    // and pid.
    const std::vector<expectation> cases {
        { 0, {} },
        { 1, { "console" } },
        { 2, { "debugger" } },
        { 7, { "console", "debugger", "pid" } },
        { 4 | 8 | 16, { "pid" } },
        { 8 | 16, { "daily" } },
        { 16, { "custom" } },
        { 31, { "console", "debugger", "pid" } },
    };
    for (const auto& c : cases) {
        zk_test::append_capture_sink(); // appended sinks are destroyed as well
        log.set_log_to(log_sinks(c.flags));
        std::vector<std::string> kinds;
        // Names each sink by its concrete type, in list order, so the comparison below checks the
        // order too.
        for (const auto& sink : log.sinks) {
            if (dynamic_cast<console_sink*>(sink.get()))
                kinds.push_back("console");
            else if (dynamic_cast<vs_console_sink*>(sink.get()))
                kinds.push_back("debugger");
            else if (dynamic_cast<pid_file_sink*>(sink.get()))
                kinds.push_back("pid");
            else if (dynamic_cast<daily_file_sink*>(sink.get()))
                kinds.push_back("daily");
            else if (dynamic_cast<custom_filename_file_sink*>(sink.get()))
                kinds.push_back("custom");
            else
                kinds.push_back("other");
        }
        EXPECT_EQ(kinds, c.kinds) << "flags " << c.flags;
        // File sinks take only the six lowest level bits and have no file open at this point; the
        // other sinks take all nine levels.
        for (const auto& sink : log.sinks) {
            if (auto* file = dynamic_cast<file_sink*>(sink.get())) {
                EXPECT_EQ(file->get_log_levels().value(), 63u);
                EXPECT_EQ(file->flush_threshold, 4);
                EXPECT_FALSE(file->is_open());
            } else {
                EXPECT_EQ(sink->get_log_levels().value(), 511u);
            }
        }
    }
}
