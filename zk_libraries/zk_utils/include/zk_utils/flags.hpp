#pragma once
#include <cstdint>
#include <type_traits>

namespace zk::utils {

// A set of flags over an enumeration whose enumerators are distinct powers of two, stored as the
// bitwise OR of its members in one unsigned 32-bit value and copied by value.
template<class E> class flags
{
    static_assert(std::is_enum_v<E>, "flags needs an enumeration");

public:
    using enum_type = E;
    using value_type = std::uint32_t;

    constexpr flags() noexcept = default;
    constexpr flags(E e) noexcept
        : m_value(static_cast<value_type>(e))
    { }
    constexpr explicit flags(value_type value) noexcept
        : m_value(value)
    { }

    // True when any bit of e is in the set.
    constexpr bool test(E e) const noexcept { return (m_value & static_cast<value_type>(e)) != 0; }
    constexpr value_type value() const noexcept { return m_value; }
    constexpr bool empty() const noexcept { return m_value == 0; }

    constexpr flags& set(E e, bool on = true) noexcept
    {
        if (on)
            m_value |= static_cast<value_type>(e);
        else
            m_value &= ~static_cast<value_type>(e);
        return *this;
    }
    constexpr flags& reset(E e) noexcept { return set(e, false); }

    constexpr flags& operator|=(flags other) noexcept
    {
        m_value |= other.m_value;
        return *this;
    }
    constexpr flags& operator&=(flags other) noexcept
    {
        m_value &= other.m_value;
        return *this;
    }
    friend constexpr flags operator|(flags a, flags b) noexcept { return flags(a.m_value | b.m_value); }
    friend constexpr flags operator&(flags a, flags b) noexcept { return flags(a.m_value & b.m_value); }
    friend constexpr bool operator==(flags a, flags b) noexcept = default;

private:
    value_type m_value = 0;
};

} // namespace zk::utils
