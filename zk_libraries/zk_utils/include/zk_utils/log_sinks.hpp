#pragma once
#include <zk_utils/sink_base.hpp>
#include <zk_utils/zk_utils_export.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zk::utils::logging {

// Writes to standard output, one insertion per message.
class ZK_UTILS_EXPORT console_sink : public sink_base
{
public:
    void sink_msg(const log_message& msg) override;

private:
    std::mutex m_mutex;
};

// Debugger output: standard error, but only while a debugger is attached to the process.
class ZK_UTILS_EXPORT vs_console_sink : public sink_base
{
public:
    void sink_msg(const log_message& msg) override;

    static bool debugger_attached();

private:
    std::mutex m_mutex;
};

class ZK_UTILS_EXPORT file_sink : public sink_base
{
public:
    file_sink();
    ~file_sink() override;

    // Drops the message while the file is closed; flushes when the level reaches the threshold. A
    // failed write closes the file (reported once through the logger) instead of throwing.
    void sink_msg(const log_message& msg) override;
    virtual void set_custom_filename(const std::string& name) = 0;

    // (Re)opens folder / file_name for appending, creating the folder. True when open afterwards.
    bool open_log_file();
    bool is_open() const;

    // Removes the log files of the folder older than the given days; true when the run succeeded.
    // File-system errors raised while walking the folder reach the caller.
    bool delete_files_older_than(unsigned days) const;

    std::int32_t flush_threshold = 16;
    std::filesystem::path folder;
    std::string file_name = "undefined.txt";
    std::vector<std::string> extensions { ".txt", ".log" };

protected:
    std::ofstream m_stream;
    mutable std::mutex m_mutex;
};

// "{:%Y-%m-%d}_log.txt" with the UTC date of construction.
class ZK_UTILS_EXPORT daily_file_sink final : public file_sink
{
public:
    daily_file_sink();
    void set_custom_filename(const std::string&) override { }
};

// "{:%Y-%m-%d}_{:x}_log.txt" with the UTC date of construction and the process id.
class ZK_UTILS_EXPORT pid_file_sink final : public file_sink
{
public:
    pid_file_sink();
    void set_custom_filename(const std::string&) override { }
};

class ZK_UTILS_EXPORT custom_filename_file_sink final : public file_sink
{
public:
    custom_filename_file_sink() = default;
    void set_custom_filename(const std::string& name) override;
};

} // namespace zk::utils::logging
