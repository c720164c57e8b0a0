#pragma once
// While one of these lives, no file of this process may grow past a number of bytes: a write
// beyond fails (EFBIG) as on a full disk, even for root, whom a read-only folder does not stop.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace zk::test {

class file_size_limit
{
public:
    explicit file_size_limit(std::uint64_t bytes)
        : m_signal(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit small = m_previous;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        m_active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

    // False when the limit could not be set (the test then proves nothing).
    bool active() const { return m_active; }

private:
    rlimit m_previous {};
    void (*m_signal)(int);
    bool m_active = false;
};

} // namespace zk::test
