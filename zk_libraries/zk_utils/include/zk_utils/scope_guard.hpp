#pragma once
#include <zk_utils/logger.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace zk::utils {

// Runs its callback once when the scope is left, on every path, unless dismissed. A callback that
// throws is logged and ends the process: the exception never leaves the destructor.
template<class F> class scope_guard
{
public:
    explicit scope_guard(F callback) noexcept(std::is_nothrow_move_constructible_v<F>)
        : m_callback(std::move(callback))
    { }
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;

    ~scope_guard() noexcept
    {
        if (m_dismissed)
            return;
        try {
            m_callback();
        } catch (...) {
            logging::logger::instance().log(__FILE__, __LINE__, logging::log_level::error,
                "A scope guard callback threw an exception inside the scope guard's destructor.");
            std::terminate();
        }
    }

    void dismiss() noexcept { m_dismissed = true; }

private:
    F m_callback;
    bool m_dismissed = false;
};

template<class F> scope_guard(F) -> scope_guard<F>;

} // namespace zk::utils
