#include "crashpad/Settings.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashpad {

namespace {

// The file holds one short line; anything much longer is not a settings file of ours.
constexpr std::size_t settings_max_bytes = 256;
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
    // Opened without blocking and read only when it is a regular file: a FIFO or a device of that
    // name would otherwise stop the caller for good.
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content(static_cast<std::size_t>(settings_max_bytes + 1), '\0');
    std::size_t filled = 0;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && filled < content.size()) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!ok)
        return false;
    content.resize(filled);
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
