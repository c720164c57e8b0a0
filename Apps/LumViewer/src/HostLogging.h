#pragma once
// The host's look-up of its per-process log file sink, shared with the host's tests.
#include <zk_utils/log_sinks.hpp>
#include <zk_utils/logger.hpp>
#include <zk_utils/release_assert.hpp>

namespace lum {

// The first per-process file sink of the logger; a missing one is a broken start-up invariant that
// ends the program with the assertion text "pid_file_sink != nullptr".
inline zk::utils::logging::pid_file_sink* first_pid_file_sink(zk::utils::logging::logger& log)
{
    zk::utils::logging::pid_file_sink* pid_file_sink = nullptr;
    for (const auto& sink : log.sinks) {
        if ((pid_file_sink = dynamic_cast<zk::utils::logging::pid_file_sink*>(sink.get())))
            break;
    }
    ZK_RELEASE_ASSERT(pid_file_sink != nullptr, zk::utils::assertion_kind::assertion);
    return pid_file_sink;
}

} // namespace lum
