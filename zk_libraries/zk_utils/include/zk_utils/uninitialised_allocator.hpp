#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zk::utils {

// An allocator whose vectors leave elements of implicit-lifetime types (trivially copyable and
// destructible, default member initialisers included) unset on resize(n) and on construction with a
// count: arrays that are filled right away then skip a serial zero-fill, and their fresh pages are
// first touched by whoever fills them. resize(n, value) and assign(n, value) still write value.
template<class T> struct uninitialised_allocator : std::allocator<T>
{
    using value_type = T;
    template<class U> struct rebind
    {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template<class U> uninitialised_allocator(const uninitialised_allocator<U>&) noexcept { }
    template<class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U();
    }
    template<class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template<class T, class U>
constexpr bool operator==(const uninitialised_allocator<T>&, const uninitialised_allocator<U>&) noexcept
{
    return true;
}

template<class T> using uninitialised_vector = std::vector<T, uninitialised_allocator<T>>;

} // namespace zk::utils
