#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class report_folder;

// Why a report goes without the program's log.
namespace log_left_out {
enum : std::int32_t {
    no = 0,               // the log goes with the report, or the log folder holds none
    folder_unreadable = 1, // the log folder is missing, a link or cannot be listed
    too_large = 2,        // the log is larger than what is sent
    unreadable = 3        // the log is no regular file any more, or cannot be opened
};
}

// One crash report, from the press of Quit or Restart until the program ends.
struct crash_report_data
{
    std::string user_comment;
    std::optional<std::string> user_email;
    std::optional<std::string> app_name;
    std::optional<std::string> app_version;
    std::optional<std::filesystem::path> log_file;
    std::optional<std::filesystem::path> report_file;
    std::optional<std::string> client_uuid;
    std::optional<std::string> report_uuid;
    // The folders the report and the log were found in, as opened then: the files are opened in
    // them, never again through their paths. Empty for a record filled by hand (the paths are used).
    std::shared_ptr<const report_folder> reports_dir;
    std::shared_ptr<const report_folder> log_dir;
    std::int32_t log_left_out = log_left_out::no; // set by prepare_report
};

namespace report_status {
enum : std::int32_t {
    ok = 0,                 // prepared, or submitted
    no_report = 1,          // no report file in the crash database
    database_unreadable = 2, // the crash database or its settings cannot be opened
    transfer_setup = 3,     // the transfer cannot be set up (detail -1), or an internal error
    transfer_failed = 4,    // the transfer failed (detail: libcurl's result or the HTTP status)
    submission_disabled = 5, // no service address is configured
    address_refused = 6,     // the service address is not an https URL ending in /submit
    report_too_large = 7     // detail 1: the report is larger than what is sent
};
}

struct upload_result
{
    std::int32_t code = report_status::ok;
    std::int32_t detail = 0;
    std::int32_t log_left_out = log_left_out::no; // why a report was sent without its log

    friend bool operator==(const upload_result&, const upload_result&) = default;
};
