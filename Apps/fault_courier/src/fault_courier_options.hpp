#pragma once

#include <filesystem>
#include <string>

// What the crashed program tells the reporter on its command line.
struct fault_courier_options
{
    std::string app_name;
    std::string app_version;
    std::string org_name;
    std::filesystem::path exe_path;
    std::filesystem::path project_file;
    std::filesystem::path log_folder;
    std::filesystem::path crash_db_folder;
};
