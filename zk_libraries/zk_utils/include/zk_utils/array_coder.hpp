#pragma once
#include <zk_utils/zk_utils_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <system_error>

// Array files: an array of count elements of components x component_size bytes, cut into sections
// of at most 256 MiB, each optionally byte-shuffled and compressed as one snappy raw block, framed by
// 8-byte tags ("QxZipBeg" ... "QxZipEnd"). The file records neither the count nor the layout; the
// caller knows both. A file without the leading tag is read as the raw array.
namespace zk::utils::array_coder {

enum class FileEncoding : int {
    cannot_open = 0,
    empty_file = 1,
    raw_array = 2, // does not begin with "QxZipBeg"
    array_file = 3,
};

ZK_UTILS_EXPORT tl::expected<void, std::error_code> encode(const void* data, std::ostream& out,
    const std::uint64_t& count, const std::uint64_t& components, const std::uint64_t& component_size);
ZK_UTILS_EXPORT tl::expected<void, std::error_code> encode(const void* data,
    const std::filesystem::path& path, const std::uint64_t& count, const std::uint64_t& components,
    const std::uint64_t& component_size);

// buffer holds at least count x components x component_size bytes. After a failure it holds the
// sections decoded so far.
ZK_UTILS_EXPORT tl::expected<void, std::error_code> decode(void* buffer, std::istream& in,
    const std::uint64_t& count, const std::uint64_t& components, const std::uint64_t& component_size);
ZK_UTILS_EXPORT tl::expected<void, std::error_code> decode(void* buffer, const std::filesystem::path& path,
    const std::uint64_t& count, const std::uint64_t& components, const std::uint64_t& component_size);

// Reads at most the first 8 bytes.
ZK_UTILS_EXPORT FileEncoding fileEncoding(const std::string& path);

// Component size of a type letter: B/b 1, H/h/S/s 2, F/f/I/i 4, D/d 8, otherwise -1.
ZK_UTILS_EXPORT int sizeOf(const char& type);

// Byte shuffle of one section: output byte p x count + j is input byte j x element size + p.
// Allocates nothing; source and destination must not overlap.
ZK_UTILS_EXPORT void shuffle(const void* source, void* destination, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size);
ZK_UTILS_EXPORT void unshuffle(const void* source, void* destination, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size);

} // namespace zk::utils::array_coder
