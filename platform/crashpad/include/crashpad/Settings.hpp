#pragma once

#include "crashpad/UUID.hpp"

#include <filesystem>

namespace crashpad {

// The settings of one crash database, read from its file "settings.txt" at each call: the writer (the
// host's crash handler) may create the file after the database was opened.
class Settings
{
public:
    explicit Settings(std::filesystem::path file);

    // The client id of the line "client_id=<uuid>"; false when the file is missing, unreadable or holds
    // anything else.
    bool GetClientID(UUID* client_id) const;

private:
    std::filesystem::path m_file;
};

} // namespace crashpad
