/*
 * Pins the exact text that log formatters produce, alone and in chains, and the letter, padded
 * name and colour of each log level. A message built by make_message goes through run_chain, which
 * gives a capture sink new formatters and returns the one line it received. Each formatter wraps
 * the text left by the one before, so the order of adding decides the layout. Colours depend on
 * standard output being a terminal, so that test formats its messages in a child process on a
 * pseudo terminal.
 */
#include "capture_sink.hpp"

#include <zk_utils/date_time.hpp>
#include <zk_utils/log_formatters.hpp>
#include <zk_utils/log_sinks.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace zk::utils::logging;
using zk_test::capture_sink;

namespace {

// Starts from midnight UTC of the given day and adds the time of day, so the local time zone plays
// no part.
log_time_point utc_ticks(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms)
{
    namespace chr = std::chrono;
    return chr::time_point_cast<log_ticks>(chr::sys_days(chr::year(y) / chr::month(mo) / chr::day(d)))
        + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) + chr::milliseconds(ms);
}

log_message make_message(std::string text, std::string file = "C:\\work\\src\\viewer.cpp", int line = 120,
    log_level level = log_level::info)
{
    log_message msg;
    // Copied here because the next line moves text away. The formatted text starts out equal to
    // the raw text and grows with each formatter.
    msg.text = text;
    msg.formatted_text = std::move(text);
    msg.file = std::move(file);
    msg.line = line;
    msg.level = level;
    msg.time = utc_ticks(2024, 5, 6, 7, 8, 9, 12);
    return msg;
}

// Takes factories rather than formatters, so that each call builds its own instances and a chain
// such as debugger_chain can be run repeatedly.
std::string run_chain(const std::vector<std::function<formatter_base*()>>& chain, const log_message& msg)
{
    capture_sink sink;
    for (const auto& make : chain)
        sink.add_formatter(make());
    sink.sink(msg);
    EXPECT_EQ(sink.lines.size(), 1u);
    // The expectation above does not stop the test, and front() on an empty list would be
    // undefined.
    return sink.lines.empty() ? std::string() : sink.lines.front();
}

template<class F> std::function<formatter_base*()> make()
{
    return [] { return new F; };
}

// The first entry ends up innermost: "m" becomes "m\n", then "I: m\n", then "viewer.cpp(120) I:
// m\n".
const std::vector<std::function<formatter_base*()>> debugger_chain { make<line_end_formatter>(),
    make<level_letter_formatter>(), make<filename_line_formatter>() };

} // namespace

TEST(log_level_tables, letters_padded_names_and_colours)
{
    struct row
    {
        int value;
        std::string_view letter, name, colour;
    };
    // Levels are single bits. The values 3 (trace and debug together), 0 and 512 name no level and
    // give empty strings instead of failing.
    const std::vector<row> rows {
        { 1, "T", "[Trace]       ", "\x1b[1;37m" },
        { 2, "D", "[Debug]       ", "\x1b[1;37m" },
        { 4, "I", "[Info]        ", "\x1b[32m" },
        { 8, "W", "[Warning]     ", "\x1b[33m" },
        { 16, "E", "[Error]       ", "\x1b[31m" },
        { 32, "F", "[Fatal]       ", "\x1b[41;37m" },
        { 64, "UI", "[User Info]   ", "\x1b[37m" },
        { 128, "UW", "[User Warning]", "\x1b[37m" },
        { 256, "UE", "[User Error]  ", "\x1b[37m" },
        { 3, "", "", "" },
        { 0, "", "", "" },
        { 512, "", "", "" },
    };
    for (const auto& r : rows) {
        const auto level = static_cast<log_level>(r.value);
        EXPECT_EQ(level_letter(level), r.letter) << r.value;
        EXPECT_EQ(level_padded_name(level), r.name) << r.value;
        EXPECT_EQ(level_color(level), r.colour) << r.value;
        // 14 is the length of "[User Warning]", the longest name; the shorter ones are padded to
        // it so that the texts line up.
        if (!r.name.empty()) {
            EXPECT_EQ(r.name.size(), 14u);
        }
    }
    EXPECT_EQ(color_reset, "\x1b[0m");
}

TEST(log_formatters, each_formatter_wraps_the_previous_text)
{
    struct row
    {
        std::function<formatter_base*()> formatter;
        log_message msg;
        std::string expected;
    };
    // The edge cases are a newline added even after an existing one, an unnamed level that leaves
    // just the separator, and a file name cut at a slash, backslash or drive colon, which is empty
    // when the path ends in a slash. Braces in the text must come through unchanged, so the text
    // may not be used as a format string.
    const std::vector<row> rows {
        { make<line_end_formatter>(), make_message("a"), "a\n" },
        { make<line_end_formatter>(), make_message("a\n"), "a\n\n" },
        { make<level_letter_formatter>(), make_message("a", "f", 1, log_level::user_warning), "UW: a" },
        { make<level_letter_formatter>(), make_message("a", "f", 1, static_cast<log_level>(3)), ": a" },
        { make<level_identifiers_formatter>(), make_message("a", "f", 1, log_level::warning),
            "[Warning]     - a" },
        { make<level_identifiers_formatter>(), make_message("a", "f", 1, static_cast<log_level>(3)), "- a" },
        { make<filename_line_formatter>(), make_message("a"), "viewer.cpp(120) a" },
        { make<filename_line_formatter>(), make_message("a", "/home/u/src/viewer.cpp"), "viewer.cpp(120) a" },
        { make<filename_line_formatter>(), make_message("a", "viewer.cpp"), "viewer.cpp(120) a" },
        { make<filename_line_formatter>(), make_message("a", "C:viewer.cpp"), "viewer.cpp(120) a" },
        { make<filename_line_formatter>(), make_message("a", "/src/"), "(120) a" },
        { make<filename_line_formatter>(), make_message("a", ""), "(120) a" },
        { make<absolute_filepath_formatter>(), make_message("a"), "C:\\work\\src\\viewer.cpp(120) a" },
        { make<absolute_filepath_formatter>(), make_message("a", "viewer.cpp"), "viewer.cpp(120) a" },
        { make<timestamp_formatter>(), make_message("a"), "[2024-05-06 07:08:09.012] a" },
        { make<brief_timestamp_formatter>(), make_message("a"), "[2024-05-06 07:08:09.012] a" },
        { make<level_letter_formatter>(), make_message("{} {:%Y} {0"), "I: {} {:%Y} {0" },
        { make<timestamp_formatter>(), make_message("}{"), "[2024-05-06 07:08:09.012] }{" },
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run_chain({ r.formatter }, r.msg), r.expected);
        log_message copy = r.msg;
        capture_sink sink;
        sink.add_formatter(r.formatter());
        sink.sink(copy);
        EXPECT_EQ(copy.text, r.msg.text) << "the text is never changed";
    }
}

TEST(log_formatters, timestamps_are_utc_with_milliseconds)
{
    auto msg = make_message("x");
    // The extra ticks stay below one millisecond and are cut off; rounding up would print the
    // first moment of 2024.
    msg.time = utc_ticks(2023, 12, 31, 23, 59, 59, 999) + log_ticks(9999);
    EXPECT_EQ(run_chain({ make<timestamp_formatter>() }, msg), "[2023-12-31 23:59:59.999] x");
    // Half a second before 1970 is a negative count. The second has to be floored to -1, giving
    // 23:59:59 and .500; cutting toward zero would give 00:00:00 of the next day.
    msg.time = utc_ticks(1969, 12, 31, 23, 59, 59, 500);
    EXPECT_EQ(run_chain({ make<timestamp_formatter>() }, msg), "[1969-12-31 23:59:59.500] x");
    auto same = make_message("y");
    // Just after -500 ms is still .500 when floored, while cutting toward zero would give -499 ms
    // and print .501.
    same.time = msg.time + log_ticks(4000); // the same millisecond
    EXPECT_EQ(run_chain({ make<timestamp_formatter>() }, same), "[1969-12-31 23:59:59.500] y");
}

TEST(log_formatters, standard_chains_give_the_documented_lines)
{
    const auto msg = make_message("Loaded 3 clouds");
    EXPECT_EQ(run_chain(debugger_chain, msg), "viewer.cpp(120) I: Loaded 3 clouds\n");
    EXPECT_EQ(run_chain(debugger_chain, make_message("")), "viewer.cpp(120) I: \n");
    // Empty text and an empty file name still yield a complete line with the line number.
    EXPECT_EQ(run_chain(debugger_chain, make_message("", "")), "(120) I: \n");
    EXPECT_EQ(run_chain({ make<line_end_formatter>(), make<level_letter_formatter>(),
                            make<absolute_filepath_formatter>(), make<timestamp_formatter>() },
                  msg),
        "[2024-05-06 07:08:09.012] C:\\work\\src\\viewer.cpp(120) I: Loaded 3 clouds\n");
    EXPECT_EQ(run_chain({ make<line_end_formatter>(), make<level_identifiers_formatter>(),
                            make<timestamp_formatter>() },
                  msg),
        "[2024-05-06 07:08:09.012] [Info]        - Loaded 3 clouds\n");
}

namespace {

// Runs body in a child whose standard output is a pseudo terminal and returns what it printed;
// nothing when no pseudo terminal can be had here.
std::optional<std::string> output_on_terminal(const std::function<void()>& body)
{
    // Raw mode switches off output processing; otherwise the terminal would turn each "\n" into
    // "\r\n" and the comparison would fail.
    termios raw {};
    cfmakeraw(&raw);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid == 0) {
        body();
        // _exit does not flush stdio buffers, so without this the printed text would be lost. It
        // also keeps the child from running the exit handlers of the test program.
        std::fflush(stdout);
        _exit(0);
    }
    if (pid < 0)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    // The output is drained before waiting for the child, which could otherwise block on a full
    // terminal buffer and never exit.
    for (;;) {
        const auto n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has closed its side
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

} // namespace

TEST(color_formatter, colours_only_on_a_terminal)
{
    // The messages have to be formatted inside the child, as that is where standard output is a
    // terminal. Its memory is separate, so the result comes back as printed text.
    const auto out = output_on_terminal([] {
        std::string lines;
        for (int level : { 1, 2, 4, 8, 16, 32, 64, 128, 256, 3 }) {
            auto msg = make_message("m", "f", 1, static_cast<log_level>(level));
            capture_sink sink;
            sink.add_formatter(new line_end_formatter);
            // Added after the line end, so the reset code follows the newline. Level 3 has no
            // colour but still gets the reset.
            sink.add_formatter(new color_formatter);
            sink.sink(msg);
            lines += sink.lines.at(0);
        }
        std::fputs(lines.c_str(), stdout);
    });
    if (!out)
        GTEST_SKIP() << "no pseudo terminal available";
    // In "37mm" the first m ends the colour code and the second is the message.
    EXPECT_EQ(*out,
        "\x1b[1;37mm\n\x1b[0m"
        "\x1b[1;37mm\n\x1b[0m"
        "\x1b[32mm\n\x1b[0m"
        "\x1b[33mm\n\x1b[0m"
        "\x1b[31mm\n\x1b[0m"
        "\x1b[41;37mm\n\x1b[0m"
        "\x1b[37mm\n\x1b[0m"
        "\x1b[37mm\n\x1b[0m"
        "\x1b[37mm\n\x1b[0m"
        "m\n\x1b[0m");

    // The other half needs an output that is not a terminal, so it can only run when the output of
    // the tests is redirected.
    if (isatty(STDOUT_FILENO))
        GTEST_SKIP() << "standard output of this run is a terminal";
    EXPECT_FALSE(color_formatter::colors_enabled());
    EXPECT_EQ(run_chain({ make<line_end_formatter>(), make<color_formatter>() }, make_message("m")), "m\n");
}
