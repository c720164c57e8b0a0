/*
 * Builds one message per log() call and offers it to the installed sinks in list order.
 * set_log_to() replaces that list and gives each new sink its formatters, whose order fixes the
 * line layout because each one wraps the result of the one before. The list is used without a lock
 * here, so sinks must not be installed or removed while another thread logs. A file sink is
 * installed closed and writes only after its open_log_file() has succeeded.
 */
#include <zk_utils/log_formatters.hpp>
#include <zk_utils/log_sinks.hpp>
#include <zk_utils/logger.hpp>

#include <algorithm>
#include <chrono>

namespace zk::utils::logging {

logger::logger() = default;

logger::~logger()
{
    // Destroy in list order, so files close in the order the sinks were installed.
    for (auto& sink : sinks)
        sink.reset();
}

logger& logger::instance()
{
    // Constructed at the first use, which the language makes safe against several threads arriving
    // at once.
    static logger the_logger;
    return the_logger;
}

void logger::log(const char* file, int line, log_level level, const std::string& text)
{
    if (sinks.empty())
        return;
    log_message msg;
    msg.text = text;
    // Formatters work on formatted_text, while text keeps the caller's words.
    msg.formatted_text = text;
    // Building a string from a null pointer is undefined, so null becomes an empty name.
    msg.file = file ? file : "";
    msg.time = std::chrono::time_point_cast<log_ticks>(std::chrono::system_clock::now());
    msg.line = line;
    msg.level = level;
    for (const auto& sink : sinks) {
        // A failing sink must neither reach the caller (which may be a destructor or a release
        // assertion) nor keep the message from the sinks after it.
        try {
            // sink() takes the message by value, so one sink's formatting does not show up in the
            // next.
            sink->sink(msg);
        } catch (...) { }
    }
}

void logger::set_log_to(log_sinks sinks_to_use)
{
    // The old sinks go first, in list order, so their files are closed before new sinks exist.
    for (auto& sink : sinks)
        sink.reset();
    sinks.clear();

    if (sinks_to_use.test(log_sink::console)) {
        auto sink = std::make_unique<console_sink>();
        sink->add_formatter(new line_end_formatter);
        sink->add_formatter(new level_letter_formatter);
        sink->add_formatter(new filename_line_formatter);
        sink->add_formatter(new timestamp_formatter);
        sink->add_formatter(new color_formatter);
        sinks.push_back(std::move(sink));
    }
    if (sinks_to_use.test(log_sink::debugger)) {
        auto sink = std::make_unique<vs_console_sink>();
        sink->add_formatter(new line_end_formatter);
        sink->add_formatter(new level_letter_formatter);
        sink->add_formatter(new filename_line_formatter);
        sinks.push_back(std::move(sink));
    }

    std::unique_ptr<file_sink> file;
    // At most one file sink is installed: pid_file wins over daily_file, and custom_file counts
    // only if neither of them is set.
    const bool custom = !sinks_to_use.test(log_sink::pid_file) && !sinks_to_use.test(log_sink::daily_file)
        && sinks_to_use.test(log_sink::custom_file);
    if (sinks_to_use.test(log_sink::pid_file))
        file = std::make_unique<pid_file_sink>();
    else if (sinks_to_use.test(log_sink::daily_file))
        file = std::make_unique<daily_file_sink>();
    else if (custom)
        file = std::make_unique<custom_filename_file_sink>();
    if (file) {
        // The levels addressed to the user are not written to files.
        file->set_log_levels(log_levels(63u));
        // Messages from info upwards reach the file at once; lower ones may wait in the buffer.
        file->flush_threshold = static_cast<std::int32_t>(log_level::info);
        file->add_formatter(new line_end_formatter);
        // The custom file shows a padded level name and no source position; the other two show the
        // level letter and the path with its line.
        if (custom) {
            file->add_formatter(new level_identifiers_formatter);
        } else {
            file->add_formatter(new level_letter_formatter);
            file->add_formatter(new absolute_filepath_formatter);
        }
        file->add_formatter(new timestamp_formatter);
        sinks.push_back(std::move(file));
    }
}

bool logger::remove_sink(const sink_base* sink)
{
    const auto it
        = std::find_if(sinks.begin(), sinks.end(), [sink](const auto& s) { return s.get() == sink; });
    if (it == sinks.end())
        return false;
    // Destroys the sink, so the caller's pointer is invalid afterwards.
    sinks.erase(it);
    return true;
}

} // namespace zk::utils::logging
