/*
 * Turns a failed condition into one error log entry followed by std::terminate. The macro passes
 * the condition's source text, the call site and the kind to the failure function, which formats
 * them with the kind's readable text. The fmt formatter prints the same text, so both routes share
 * one table of names.
 */
#pragma once
#include <zk_utils/logger.hpp>

#include <fmt/format.h>

#include <exception>
#include <string_view>

namespace zk::utils {

enum class assertion_kind : int {
    assertion = 0,
    precondition = 1,
    postcondition = 2,
    loop_invariant = 3,
};

// A value outside the four enumerators, such as a cast from 7, leaves the switch and yields
// "Unknown", so the failure path still has text to print.
constexpr std::string_view assertion_kind_text(assertion_kind kind) noexcept
{
    switch (kind) {
    case assertion_kind::assertion:
        return "Assertion";
    case assertion_kind::precondition:
        return "Precondition check";
    case assertion_kind::postcondition:
        return "Postcondition check";
    case assertion_kind::loop_invariant:
        return "Loop invariant check";
    }
    return "Unknown";
}

// Inline on purpose: every deliverable that checks invariants carries its own copy.
[[noreturn]] inline void release_assert_failed(
    const char* condition, const char* file, int line, const char* function, assertion_kind kind)
{
    (void)function;
    // The logger receives this header's own position; the position of the failed check is in the
    // message. Null strings become empty ones, because fmt throws on a null C string.
    logging::logger::instance().log(__FILE__, __LINE__, logging::log_level::error,
        fmt::format("{} failed at {} ({}): {}", assertion_kind_text(kind), file ? file : "", line,
            condition ? condition : ""));
    std::terminate();
}

} // namespace zk::utils

template<> struct fmt::formatter<zk::utils::assertion_kind> : fmt::formatter<fmt::string_view>
{
    auto format(zk::utils::assertion_kind kind, format_context& ctx) const
    {
        // The view is passed on with its size, so no terminating zero is needed; parsing of width
        // and alignment is inherited from the string formatter.
        const auto text = zk::utils::assertion_kind_text(kind);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()), ctx);
    }
};

// Checked in every build, optimised or not; the condition is evaluated exactly once.
#define ZK_RELEASE_ASSERT(condition, kind)                                                                   \
    do {                                                                                                     \
        if (!(condition)) [[unlikely]]                                                                       \
            ::zk::utils::release_assert_failed(#condition, __FILE__, __LINE__, __func__, (kind));            \
    } while (false)
