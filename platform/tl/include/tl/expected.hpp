#pragma once
// The project's one expected type: tl::expected is the standard std::expected.
#include <expected>
#include <utility>

namespace tl {

template <class T, class E>
using expected = std::expected<T, E>;

template <class E>
using unexpected = std::unexpected<E>;

using std::bad_expected_access;
using std::unexpect;
using std::unexpect_t;

template <class E>
constexpr std::unexpected<std::decay_t<E>> make_unexpected(E&& e)
{
    return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

} // namespace tl
