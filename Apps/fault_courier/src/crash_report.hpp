#pragma once

#include "crash_report_data.hpp"
#include "fault_courier_options.hpp"

#include <QByteArray>

#include <filesystem>
#include <optional>

// The newest regular file of a folder (not recursive); of files with equal times the one listed last.
// Throws std::filesystem::filesystem_error when the folder or an entry cannot be read.
std::optional<std::filesystem::path> newest_file_in(const std::filesystem::path& folder);

// Fills the record from the options, the newest log file and the newest report of the crash database.
// Returns report_status ok, no_report or database_unreadable; file-system errors are thrown.
std::int32_t prepare_report(crash_report_data& data, const fault_courier_options& options);

// The bytes of "metadata.json".
QByteArray metadata_json(const crash_report_data& data);

// Writes the report, the log and "metadata.json" into the new folder <dir>/<report_uuid>. False when
// dir cannot be used, the report folder exists already or a file cannot be written; a folder left
// half-filled by a failed copy is removed again. File-system errors of creating the folder are thrown.
bool save_report_to_folder(const crash_report_data& data, const std::filesystem::path& dir);
