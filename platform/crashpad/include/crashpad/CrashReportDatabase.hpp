#pragma once

#include "crashpad/Settings.hpp"

#include <filesystem>
#include <memory>

namespace crashpad {

// A crash database folder: "reports" holds one "<uuid>.dmp" per crash, "settings.txt" the client id.
// The reporter only reads it; the host's crash handler writes it.
class CrashReportDatabase
{
public:
    // Opens an existing database; null when the folder or its "reports" sub-folder is missing.
    static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(const std::filesystem::path& path);

    // The database's settings; never null for an opened database.
    Settings* GetSettings();

private:
    explicit CrashReportDatabase(const std::filesystem::path& path);

    Settings m_settings;
};

} // namespace crashpad
