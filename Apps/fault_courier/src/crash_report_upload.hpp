#pragma once

#include "crash_report_data.hpp"

#include <chrono>
#include <cstdint>
#include <string>

// Where and how a report is sent. Read from the reporter's settings file (load_upload_settings).
struct upload_settings
{
    std::string service_url; // an https URL whose path ends in "/submit"; empty: submission disabled
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
    std::string ca_bundle; // a PEM file of trusted certificates; empty: the system's store
};

// The largest certificate bundle that is read.
inline constexpr std::uint64_t largest_ca_bundle_bytes = std::uint64_t(4) << 20;

// The settings of the INI file "Lumora/fault_courier" of the user's configuration folder, group
// "upload": "service_url", "connect_timeout_s", "timeout_s", "ca_bundle". Missing or invalid values
// keep their defaults.
upload_settings load_upload_settings();

// True for an https URL with a host whose path ends in "/submit".
bool is_valid_service_url(const std::string& url);

// Posts the report as a multipart form ("dumpfile", "logfile" when known, "metadata"), each file read
// from a descriptor opened in the folder it was found in, without following a link. A log that cannot
// be opened so, or is larger than largest_log_bytes, is left out and the report goes without it: the
// result's log_left_out says why (it carries the record's own reason too). Returns (0, 0) on a 2xx
// answer; (4, libcurl result) when the transfer fails, (4, 77) when ca_bundle is not a regular file
// of at most largest_ca_bundle_bytes; (4, HTTP status) for any other answer; (3, -1) when the
// transfer cannot be set up; (6, 0) when the service address is not valid; (1, 0) when the report is
// no regular file any more; (7, 1) for a report larger than largest_report_bytes; (5, 0) when no
// service address is configured. Safe to call from a worker thread.
upload_result upload_report(const crash_report_data& data, const upload_settings& settings);
upload_result upload_report(const crash_report_data& data);
