#pragma once
#include <zk_utils/logger.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zk::test_support {

// Records every message logged while it exists: a sink appended to the process logger and removed
// again at the end. Safe to query while other threads log.
class log_capture
{
public:
    struct record
    {
        std::string file;
        int line = 0;
        int level = 0;
        std::string text;
    };

    // A level as the logger's enum, a library's own level enum or its number; 0 stands for any level.
    struct level_filter
    {
        constexpr level_filter(int level)
            : value(level)
        { }
        constexpr level_filter(zk::utils::logging::log_level level)
            : value(static_cast<int>(level))
        { }
        constexpr bool matches(int level) const { return value == 0 || value == level; }
        int value;
    };

    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<record> records() const;
    std::vector<record> at_level(level_filter level) const;
    // Texts of the level in the order logged.
    std::vector<std::string> texts(level_filter level = 0) const;
    // Records of the level whose text is exactly `text`.
    std::size_t count(level_filter level, std::string_view text) const;
    bool contains(level_filter level, std::string_view text) const { return count(level, text) > 0; }
    // Records of any level whose text contains the fragment.
    std::vector<record> containing(std::string_view fragment) const;

private:
    class sink;
    sink* m_sink = nullptr;
};

// Inside a death test the child must write what it logs where the test can read it: appends a sink
// that writes each text and a line end to stderr.
void log_to_stderr();

} // namespace zk::test_support
