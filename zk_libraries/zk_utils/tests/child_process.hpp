#pragma once
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zk_test {

// Runs /bin/cat blocked on an empty pipe: a live process of another executable. The constructor
// returns once the exec has happened (the close-on-exec pipe reaches end of file).
class child_cat
{
public:
    child_cat()
    {
        int input[2];
        int exec_sync[2];
        if (pipe(input) != 0 || pipe2(exec_sync, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(input[0], STDIN_FILENO);
            close(input[1]);
            close(exec_sync[0]);
            execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        close(exec_sync[1]);
        m_input = input[1];
        char c;
        while (read(exec_sync[0], &c, 1) < 0 && errno == EINTR) { }
        close(exec_sync[0]);
    }
    child_cat(const child_cat&) = delete;
    child_cat& operator=(const child_cat&) = delete;
    ~child_cat() { stop(); }

    pid_t pid() const { return m_pid; }

    // Ends the child and reaps it; afterwards its id names no process.
    void stop()
    {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_reaped = m_pid;
            m_pid = -1;
        }
    }
    pid_t reaped_pid() const { return m_reaped; }

private:
    pid_t m_pid = -1;
    pid_t m_reaped = -1;
    int m_input = -1;
};

} // namespace zk_test
