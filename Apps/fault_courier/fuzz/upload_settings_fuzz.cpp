// The reporter's settings file "fault_courier.ini": the input is the file's bytes, read as the reporter
// reads it before an upload, with the service address checked as the upload checks it.
#include "crash_report_upload.hpp"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QSettings>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path settings_home;

void write_upload_settings_seeds(const fs::path& seeds)
{
    zk::fuzz::write_seed(seeds, "all_set.ini",
        "[upload]\nservice_url=https://reports.lumora.invalid/crash/submit\nconnect_timeout_s=2.5\ntimeout_s=30\n"
        "ca_bundle=/etc/lumora/ca.pem\n");
    zk::fuzz::write_seed(seeds, "quoted.ini",
        "[upload]\nservice_url=\"  https://127.0.0.1:8443/submit  \"\ntimeout_s=\"1e3\"\nca_bundle=\"a\\\\b c.pem\"\n");
    zk::fuzz::write_seed(seeds, "damaged_times.ini", "[upload]\nconnect_timeout_s=soon\ntimeout_s=-4\n");
    zk::fuzz::write_seed(seeds, "damaged_huge_time.ini", "[upload]\ntimeout_s=1e308\nconnect_timeout_s=nan\n");
    zk::fuzz::write_seed(seeds, "damaged_address.ini",
        "[upload]\nservice_url=https://user:secret@host/submit\n[upload\nservice_url=http://h/submit\n");
    zk::fuzz::write_seed(seeds, "damaged_escapes.ini",
        "[%75pload]\nservice_url=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x18)\ntimeout_s=@ByteArray(\\xff)\n"
        "ca_bundle=@Rect(1 2 3 4)\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_upload_settings_seeds);
    // The user's configuration folder of this process only.
    settings_home = fs::temp_directory_path() / ("upload_settings_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(settings_home / "Lumora");
    ::setenv("XDG_CONFIG_HOME", settings_home.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zk::fuzz::write_file(settings_home / "Lumora" / "fault_courier.ini",
        std::string_view(reinterpret_cast<const char*>(data), size));
    // A new reading every time, not the cached settings of the last input.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Lumora"), QStringLiteral("fault_courier")).sync();
    const upload_settings settings = load_upload_settings();
    (void)is_valid_service_url(settings.service_url);
    if (settings.connect_timeout.count() <= 0 || settings.total_timeout.count() <= 0)
        std::abort(); // a time-out read from the file is always a positive duration
    return 0;
}
