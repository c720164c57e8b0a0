#pragma once

#include "crash_report_data.hpp"
#include "fault_courier_options.hpp"

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// A folder of the crash database or the log folder, opened once without following a link at its last
// step: its entries are listed, looked at and opened relative to it, so that a link put in place of
// the folder, or of a folder above it, after it was opened changes nothing.
class report_folder
{
public:
    // Null, with the reason in ec, when path is missing, a symbolic link, no folder or cannot be opened.
    static std::shared_ptr<const report_folder> open(const std::filesystem::path& path, std::error_code& ec);
    // The folder name inside this one, likewise.
    std::shared_ptr<const report_folder> open_folder(const std::string& name, std::error_code& ec) const;
    ~report_folder();
    report_folder(const report_folder&) = delete;
    report_folder& operator=(const report_folder&) = delete;

    int descriptor() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }
    // The name of the newest regular file (not recursive) that has no second hard link; of files with
    // equal times the one listed last. Never a symbolic link, whatever it points to, nor an entry
    // whose status cannot be read. Nothing, with the reason in ec, when the folder cannot be listed.
    std::optional<std::string> newest_file(std::error_code& ec) const;

private:
    report_folder(int fd, std::filesystem::path path);
    int m_fd = -1;
    std::filesystem::path m_path;
};

// The newest file of a folder as report_folder::newest_file chooses it, with the folder's path.
// Throws std::filesystem::filesystem_error when the folder cannot be opened or listed.
std::optional<std::filesystem::path> newest_file_in(const std::filesystem::path& folder);

// The largest report and log that are sent.
inline constexpr std::uint64_t largest_report_bytes = std::uint64_t(64) << 20;
inline constexpr std::uint64_t largest_log_bytes = std::uint64_t(16) << 20;

// A file of the report opened for reading: only a regular file with no second hard link, reached
// without following a link (a FIFO or a device is opened without blocking and refused).
class report_file
{
public:
    // The file name in the opened folder; null when it is missing, a link, not a regular file, has
    // another hard link or cannot be opened.
    static std::unique_ptr<report_file> open(const report_folder& folder, const std::filesystem::path& name);
    // The file at path, its folder opened as report_folder::open does.
    static std::unique_ptr<report_file> open(const std::filesystem::path& path);
    // The file of a report record: in the folder it was found in when the record has it, else at path.
    static std::unique_ptr<report_file> open(const std::shared_ptr<const report_folder>& folder,
                                             const std::filesystem::path& path);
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
// Returns report_status ok, no_report (also for a missing "reports" folder or one that is a link) or
// database_unreadable (a reports folder that cannot be listed). A log folder that is missing, a link or
// cannot be listed leaves the record without a log, and log_left_out says so.
std::int32_t prepare_report(crash_report_data& data, const fault_courier_options& options);

// The bytes of "metadata.json".
QByteArray metadata_json(const crash_report_data& data);

// Writes the report, the log and "metadata.json" into the new folder <dir>/<report_uuid>. False when
// dir cannot be used, the report folder exists already or a file cannot be written; a folder left
// half-filled by a failed copy is removed again. File-system errors of creating the folder are thrown.
bool save_report_to_folder(const crash_report_data& data, const std::filesystem::path& dir);
