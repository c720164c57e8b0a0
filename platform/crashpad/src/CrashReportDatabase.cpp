/*
 * Checks that a crash database folder exists and hands out its settings, whose file need not exist
 * yet.
 */
#include "crashpad/CrashReportDatabase.hpp"

#include <system_error>

namespace crashpad {

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::InitializeWithoutCreating(const std::filesystem::path& path)
{
    // With ec, a failed lookup yields null, not an exception.
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec) || !std::filesystem::is_directory(path / "reports", ec))
        return nullptr;
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

CrashReportDatabase::CrashReportDatabase(const std::filesystem::path& path)
    : m_settings(path / "settings.txt")
{
}

Settings* CrashReportDatabase::GetSettings()
{
    return &m_settings;
}

} // namespace crashpad
