#include "crashpad/Settings.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace crashpad {

namespace {

// The file holds one short line; anything much longer is not a settings file of ours.
constexpr std::streamsize settings_max_bytes = 256;
constexpr std::string_view settings_client_id_key = "client_id=";

} // namespace

Settings::Settings(std::filesystem::path file)
    : m_file(std::move(file))
{
}

bool Settings::GetClientID(UUID* client_id) const
{
    if (client_id == nullptr)
        return false;
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return false;
    std::string content(static_cast<std::size_t>(settings_max_bytes + 1), '\0');
    in.read(content.data(), settings_max_bytes + 1);
    if (in.bad())
        return false;
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > static_cast<std::size_t>(settings_max_bytes))
        return false;

    std::string_view line(content);
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (!line.starts_with(settings_client_id_key))
        return false;
    line.remove_prefix(settings_client_id_key.size());
    return client_id->InitializeFromString(line);
}

} // namespace crashpad
