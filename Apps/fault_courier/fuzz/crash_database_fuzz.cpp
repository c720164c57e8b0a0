// The crash reporter's inputs: a crash database ("settings.txt" and the "reports" folder) and a log
// folder, as a bundle whose entry names say where each file goes: "settings.txt", "reports/<name>"
// or "logs/<name>" (an entry "comment" is the user's comment). The report is prepared as the dialog
// does, its metadata written and read back, and saved into a folder.
#include "crash_report.hpp"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* crash_fuzz_client = "client_id=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n";
constexpr const char* crash_fuzz_report = "3a2b1c0d-9e8f-7a6b-5c4d-3e2f1a0b9c8d";

void write_crash_database_seeds(const fs::path& seeds)
{
    const std::string dump = std::string("MDMP") + std::string(60, '\x01');
    zk::fuzz::write_seed(seeds, "report_with_log",
        zk::fuzz::write_bundle({ { "settings.txt", crash_fuzz_client },
            { std::string("reports/") + crash_fuzz_report + ".dmp", dump }, { "logs/lumora.log", "started\ncrashed\n" },
            { "comment", "It stopped while saving." } }));
    zk::fuzz::write_seed(seeds, "two_reports_no_log",
        zk::fuzz::write_bundle({ { "settings.txt", crash_fuzz_client }, { "reports/0000.dmp", dump },
            { std::string("reports/") + crash_fuzz_report + ".dmp", dump } }));
    // Damaged databases: a client id cut short, of upper-case digits, a settings file without its key,
    // a line too long for the file and no report at all.
    zk::fuzz::write_seed(seeds, "damaged_short_client",
        zk::fuzz::write_bundle({ { "settings.txt", "client_id=0f1e2d3c-4b5a-6978-8796\n" },
            { "reports/a.dmp", dump } }));
    zk::fuzz::write_seed(seeds, "damaged_upper_case_client",
        zk::fuzz::write_bundle({ { "settings.txt", "client_id=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" },
            { "reports/b.dmp", dump } }));
    zk::fuzz::write_seed(seeds, "damaged_wrong_key",
        zk::fuzz::write_bundle({ { "settings.txt", "client=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n" },
            { "reports/c.dmp", dump } }));
    zk::fuzz::write_seed(seeds, "damaged_long_settings",
        zk::fuzz::write_bundle({ { "settings.txt", std::string(crash_fuzz_client) + std::string(300, 'x') },
            { "reports/d.dmp", dump } }));
    zk::fuzz::write_seed(seeds, "damaged_no_report",
        zk::fuzz::write_bundle({ { "settings.txt", crash_fuzz_client }, { "logs/lumora.log", "x" } }));
    zk::fuzz::write_seed(seeds, "damaged_names",
        zk::fuzz::write_bundle({ { "settings.txt", crash_fuzz_client }, { "reports/\xff\xfe.dmp", dump },
            { "reports/..", dump }, { "logs/\xe9t\xe9.log", "x" }, { "comment", "\xc3\x28 \xed\xa0\x80" } }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_crash_database_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const fs::path root = zk::fuzz::unpack({});
    fault_courier_options options;
    options.app_name = "Lumora";
    options.app_version = "1.0";
    options.crash_db_folder = root / "db";
    options.log_folder = root / "logs";
    fs::create_directories(options.crash_db_folder / "reports");
    fs::create_directories(options.log_folder);
    crash_report_data data;
    for (const zk::fuzz::bundle_file& f : zk::fuzz::read_bundle(bytes, size)) {
        if (f.name == "comment") {
            data.user_comment = f.bytes;
            data.user_email = f.bytes;
            continue;
        }
        const fs::path name(f.name);
        const fs::path file = name.filename();
        if (file.empty() || file == "." || file == "..")
            continue;
        const fs::path folder = name.parent_path();
        if (name == "settings.txt")
            zk::fuzz::write_file(options.crash_db_folder / file, f.bytes);
        else if (folder == "reports")
            zk::fuzz::write_file(options.crash_db_folder / "reports" / file, f.bytes);
        else if (folder == "logs")
            zk::fuzz::write_file(options.log_folder / file, f.bytes);
    }
    try {
        if (prepare_report(data, options) != report_status::ok)
            return 0;
    } catch (const fs::filesystem_error&) {
        return 0; // reported to the user as an internal error
    }
    (void)QJsonDocument::fromJson(metadata_json(data));
    try {
        (void)save_report_to_folder(data, root / "saved");
    } catch (const fs::filesystem_error&) {
    }
    return 0;
}
