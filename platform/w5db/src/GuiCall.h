#pragma once

#include <W5Core/QtUtils.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace zk::db::detail {

// Runs f on the GUI thread (directly when already there) and returns its result.
template<class F> auto callOnGui(F&& f) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    if (zk::qt_utils::gui_thread_caller::onGuiThread())
        return f();
    if constexpr (std::is_void_v<R>) {
        zk::qt_utils::gui_thread_caller::instance().call([&] { f(); });
    } else {
        std::optional<R> result;
        zk::qt_utils::gui_thread_caller::instance().call([&] { result.emplace(f()); });
        return std::move(*result);
    }
}

} // namespace zk::db::detail
