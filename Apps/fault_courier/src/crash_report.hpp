#pragma once

#include "crash_report_data.hpp"
#include "fault_courier_options.hpp"

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

// The newest regular file of a folder (not recursive); of files with equal times the one listed last.
// A symbolic link is never taken, whatever it points to, nor an entry whose status or time cannot be
// read. Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::optional<std::filesystem::path> newest_file_in(const std::filesystem::path& folder);

// The largest report and log that are sent.
inline constexpr std::uint64_t largest_report_bytes = std::uint64_t(64) << 20;
inline constexpr std::uint64_t largest_log_bytes = std::uint64_t(16) << 20;

// A file of the report opened for reading: only a regular file reached without following a link at
// its last step (a FIFO or a device is opened without blocking and refused).
class report_file
{
public:
    // Null when the file is missing, a link, not a regular file or cannot be opened.
    static std::unique_ptr<report_file> open(const std::filesystem::path& path);
    ~report_file();
    report_file(const report_file&) = delete;
    report_file& operator=(const report_file&) = delete;

    int descriptor() const { return m_fd; }
    std::uint64_t size() const { return m_size; }
    // Copies the whole file into the new file target (never replacing one); false on any error.
    bool copy_to(const std::filesystem::path& target) const;

private:
    report_file(int fd, std::uint64_t size);
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// Fills the record from the options, the newest log file and the newest report of the crash database.
// Returns report_status ok, no_report (also for a missing "reports" folder) or database_unreadable;
// other file-system errors are thrown.
std::int32_t prepare_report(crash_report_data& data, const fault_courier_options& options);

// The bytes of "metadata.json".
QByteArray metadata_json(const crash_report_data& data);

// Writes the report, the log and "metadata.json" into the new folder <dir>/<report_uuid>. False when
// dir cannot be used, the report folder exists already or a file cannot be written; a folder left
// half-filled by a failed copy is removed again. File-system errors of creating the folder are thrown.
bool save_report_to_folder(const crash_report_data& data, const std::filesystem::path& dir);
