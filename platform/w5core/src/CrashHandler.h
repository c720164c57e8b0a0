#pragma once
#include <string>

namespace w5core_crash {

// What the crash reporter is told on its command line, prepared before any crash.
struct reporter_options
{
    std::string program; // the reporter to start; empty starts none
    std::string app_name;
    std::string app_version;
    std::string org_name;
    std::string exe_path;
    std::string log_folder;
};

// Installs handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack. On a crash they
// write "<database_folder>/reports/<uuid>.dmp" (signal, faulting address, backtrace of the crashing thread,
// loaded modules), create "<database_folder>/settings.txt" with a client id when it is missing, start the
// reporter (when one is given) with the options above, the open project and the database folder, restore
// the default action and re-raise the signal. Everything that runs inside the handler is async-signal-safe.
// The reports folder must exist. False (nothing installed) when a path does not fit the handler's buffers.
bool install(const std::string& database_folder, const reporter_options& reporter);

// The project file the reporter is given (empty: none). A crash arriving during the call still sees either
// the previous or the new path, whole. False (the reporter gets no project) when the path is too long.
bool set_project_file(const std::string& path);

} // namespace w5core_crash
