/*
 * Maps the type names of a PLY header to an enum with byte sizes, and turns the raw bytes of one
 * property into a number. A reader looks up the name once, steps through records by type_size and
 * calls decode, which selects the C++ type and leaves multi-byte values to load_scalar.
 */
#pragma once

// Scalar types of PLY properties, shared by the PLY reader and writer.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace w5core_ply {

enum class ply_type { i8, u8, i16, u16, i32, u32, f32, f64 };

inline std::size_t type_size(ply_type t)
{
    switch (t) {
    case ply_type::i8:
    case ply_type::u8:
        return 1;
    case ply_type::i16:
    case ply_type::u16:
        return 2;
    case ply_type::i32:
    case ply_type::u32:
    case ply_type::f32:
        return 4;
    case ply_type::f64:
        return 8;
    }
    return 1;
}

// Both spellings the format allows ("uchar" and "uint8", ...).
inline std::optional<ply_type> type_from_name(std::string_view name)
{
    static const std::pair<std::string_view, ply_type> names[] = { { "char", ply_type::i8 },
        { "int8", ply_type::i8 }, { "uchar", ply_type::u8 }, { "uint8", ply_type::u8 }, { "short", ply_type::i16 },
        { "int16", ply_type::i16 }, { "ushort", ply_type::u16 }, { "uint16", ply_type::u16 },
        { "int", ply_type::i32 }, { "int32", ply_type::i32 }, { "uint", ply_type::u32 }, { "uint32", ply_type::u32 },
        { "float", ply_type::f32 }, { "float32", ply_type::f32 }, { "double", ply_type::f64 },
        { "float64", ply_type::f64 } };
    // Only an exact match counts: "Float" gives no type.
    for (const auto& [n, t] : names)
        if (n == name)
            return t;
    return std::nullopt;
}

template<class T> inline T load_scalar(const char* p, bool swap)
{
    // Copied byte by byte because p may be unaligned in a packed record. Swapping mirrors the
    // bytes: 12 34 56 78 becomes 78 56 34 12.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swap)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// The caller must supply type_size(t) readable bytes. A double holds each of these types exactly,
// 32-bit integers included.
inline double decode(const char* p, ply_type t, bool swap)
{
    switch (t) {
    case ply_type::i8:
        // A single byte has no order to swap; the cast fixes the sign, so 0xFF is -1 here and 255
        // as u8.
        return static_cast<std::int8_t>(*p);
    case ply_type::u8:
        return static_cast<std::uint8_t>(*p);
    case ply_type::i16:
        return load_scalar<std::int16_t>(p, swap);
    case ply_type::u16:
        return load_scalar<std::uint16_t>(p, swap);
    case ply_type::i32:
        return load_scalar<std::int32_t>(p, swap);
    case ply_type::u32:
        return load_scalar<std::uint32_t>(p, swap);
    case ply_type::f32:
        return load_scalar<float>(p, swap);
    case ply_type::f64:
        return load_scalar<double>(p, swap);
    }
    return 0.0;
}

} // namespace w5core_ply
