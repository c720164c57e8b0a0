#pragma once
#include <cstddef>
#include <cstdint>

namespace zk::math {

// Key of a cubic cell grid: the floor of each coordinate divided by the cell size.
struct cell_index
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    friend constexpr bool operator==(const cell_index&, const cell_index&) = default;
};

// 64-bit FNV-1a over the little-endian bytes of (x << 32) ^ (y << 16) ^ z, each component
// sign-extended first.
struct cell_index_hasher
{
    constexpr std::size_t operator()(const cell_index& c) const noexcept
    {
        const std::uint64_t v = (static_cast<std::uint64_t>(static_cast<std::int64_t>(c.x)) << 32)
            ^ (static_cast<std::uint64_t>(static_cast<std::int64_t>(c.y)) << 16)
            ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(c.z));
        std::uint64_t h = 14695981039346656037ull;
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xffu;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

} // namespace zk::math
