/*
 * Writes numeric arrays to a tagged, Snappy-compressed container and reads them back. encode
 * splits the array into sections of whole elements, optionally regroups their bytes by position
 * within the element, and compresses each section on its own. The stream holds the begin tag, the
 * shuffle tag, the section count and the uncompressed sizes, then for each section a start tag,
 * its compressed length and its data, and finally the end tag. decode checks the size table
 * against the caller's dimensions before it decompresses, and reads input without the begin tag as
 * a raw array. The path overloads only open files and delegate to the stream overloads.
 */
#include <zk_utils/array_coder.hpp>
#include <zk_utils/utils_error.hpp>

#include <snappy.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

namespace zk::utils::array_coder {

namespace {

using tag_t = std::array<char, 8>;

// The parameter type accepts only literals of exactly eight characters plus the terminating zero;
// a tag of another length does not compile. The terminator is not stored.
constexpr tag_t make_tag(const char (&text)[9])
{
    tag_t tag {};
    for (std::size_t i = 0; i < 8; ++i)
        tag[i] = text[i];
    return tag;
}

// These eight-byte tags are part of the stored format: changing one makes existing files
// unreadable, or, for the begin tag, makes decode take them for raw arrays.
constexpr tag_t tag_begin = make_tag("QxZipBeg");
constexpr tag_t tag_shuffled = make_tag("Shuffled");
constexpr tag_t tag_not_shuffled = make_tag("NoShuffl");
constexpr tag_t tag_sections = make_tag("Sections");
constexpr tag_t tag_section_sizes = make_tag("SecSizes");
constexpr tag_t tag_section_start = make_tag("SecStart");
constexpr tag_t tag_end = make_tag("QxZipEnd");

// Divisor for choosing the number of sections, and the largest element size encode accepts. decode
// does not apply it; it goes by the sizes in the stream.
constexpr std::uint64_t max_section_bytes = 268435456; // 256 MiB

// Section buffers are large and touched once per call; on 2 MiB pages the first touch costs far
// fewer page faults.
class section_buffer
{
public:
    explicit section_buffer(std::size_t size)
    {
        constexpr std::size_t huge_page = std::size_t(2) << 20;
        if (size >= 2 * huge_page) {
            // std::aligned_alloc wants a size that is a multiple of the alignment, so a request
            // for 5 MiB becomes 6 MiB. Requests below 4 MiB take the plain malloc branch.
            const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
            m_data = static_cast<std::uint8_t*>(std::aligned_alloc(huge_page, rounded));
            // The advice is only a hint and its result is ignored: if the kernel declines, the
            // memory works just as well on ordinary pages.
            if (m_data)
                ::madvise(m_data, rounded, MADV_HUGEPAGE);
        } else {
            // malloc(0) may return null, so an empty request asks for one byte; null then means
            // failure and nothing else.
            m_data = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
        }
        if (!m_data)
            throw std::bad_alloc();
    }
    // The buffer owns its memory through a raw pointer, so a copy would free it twice.
    section_buffer(const section_buffer&) = delete;
    section_buffer& operator=(const section_buffer&) = delete;
    ~section_buffer() { std::free(m_data); }

    std::uint8_t* get() const { return m_data; }
    char* chars() const { return reinterpret_cast<char*>(m_data); }

private:
    std::uint8_t* m_data = nullptr;
};

std::error_code io_error()
{
    return std::make_error_code(std::errc::io_error);
}

tl::unexpected<std::error_code> fail(std::error_code ec)
{
    return tl::make_unexpected(ec);
}

tl::unexpected<std::error_code> fail(utils_error e)
{
    return tl::make_unexpected(zk::make_error_code(e));
}

// Writes the least significant byte first whatever the host's byte order: 258 is stored as 2, 1
// and six zeros. read_u64 is its mirror image.
void write_u64(std::ostream& out, std::uint64_t value)
{
    std::array<char, 8> bytes;
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    out.write(bytes.data(), 8);
}

bool read_u64(std::istream& in, std::uint64_t& value)
{
    // The bytes start at zero so that a short read still gives a defined value; the return value
    // tells the caller whether all eight bytes arrived.
    std::array<unsigned char, 8> bytes {};
    in.read(reinterpret_cast<char*>(bytes.data()), 8);
    value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return static_cast<bool>(in);
}

void write_tag(std::ostream& out, const tag_t& tag)
{
    out.write(tag.data(), 8);
}

bool read_tag(std::istream& in, tag_t& tag)
{
    in.read(tag.data(), 8);
    return static_cast<bool>(in);
}

// Element size and total bytes, or nothing when either does not fit 64 bits.
bool array_bytes(std::uint64_t count, std::uint64_t components, std::uint64_t component_size,
    std::uint64_t& element_size, std::uint64_t& total)
{
    // Dividing the limit tests for overflow without causing it. Both divisors must be nonzero, so
    // encode and decode reject zero components and zero component sizes before they call this.
    if (components > std::numeric_limits<std::uint64_t>::max() / component_size)
        return false;
    element_size = components * component_size;
    if (count > std::numeric_limits<std::uint64_t>::max() / element_size)
        return false;
    total = count * element_size;
    return total <= std::numeric_limits<std::size_t>::max();
}

// Colours (3 components of 1 byte) are shuffled only when a sampled element is not grey; index 0 is
// never sampled.
bool should_shuffle(
    const std::uint8_t* data, std::uint64_t count, std::uint64_t components, std::uint64_t component_size)
{
    if (components != 3 || component_size != 1)
        return true;
    // Samples about four elements: 100 elements give a stride of 25 and the indices 25, 50 and 75.
    // The lower bound of 1 keeps the loop advancing when there are fewer than four elements.
    const std::uint64_t stride = std::max<std::uint64_t>(1, count / 4);
    for (std::uint64_t i = stride; i < count; i += stride) {
        const std::uint8_t* e = data + 3 * i;
        if (e[0] != e[1] || e[1] != e[2])
            return true;
    }
    return false;
}

// Element counts of the sections: all but the last hold count / N, the last the rest.
std::vector<std::uint64_t> section_counts(std::uint64_t count, std::uint64_t element_size)
{
    // Needs an element size from 1 to max_section_bytes and a nonzero count; otherwise this
    // quotient or n would be zero and a division below would fail.
    const std::uint64_t per_section_max = max_section_bytes / element_size;
    const std::uint64_t n = count / per_section_max + (count % per_section_max ? 1 : 0);
    // For 50,000,000 elements of 12 bytes, 22,369,621 fit the divisor, so n is 3 and per is
    // 16,666,666; the last section takes the remaining 16,666,668. The last count is therefore
    // never smaller than the others, which encode relies on to size its buffers.
    const std::uint64_t per = count / n;
    std::vector<std::uint64_t> counts(n, per);
    counts.back() = count - (n - 1) * per;
    return counts;
}

// Collects byte p of every element into the p-th run of n bytes. Two elements a0 a1 a2 and b0 b1
// b2 become a0 b0 a1 b1 a2 b2. Similar values then place similar bytes side by side, which usually
// compresses better.
template<std::size_t S> void shuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint8_t* e = in + j * S;
        for (std::size_t p = 0; p < S; ++p)
            out[p * n + j] = e[p];
    }
}

// Exact inverse of shuffle_fixed: the same index pair with source and destination exchanged. The
// two must change together, or stored arrays come back scrambled.
template<std::size_t S> void unshuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    for (std::size_t j = 0; j < n; ++j) {
        std::uint8_t* e = out + j * S;
        for (std::size_t p = 0; p < S; ++p)
            e[p] = in[p * n + j];
    }
}

// Gives the same layout as shuffle_fixed for a size known only at run time, but walks one byte
// position at a time, so that each pass writes one contiguous run.
void shuffle_any(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t s)
{
    for (std::size_t p = 0; p < s; ++p) {
        std::uint8_t* row = out + p * n;
        const std::uint8_t* src = in + p;
        for (std::size_t j = 0; j < n; ++j)
            row[j] = src[j * s];
    }
}

void unshuffle_any(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t s)
{
    for (std::size_t p = 0; p < s; ++p) {
        const std::uint8_t* row = in + p * n;
        std::uint8_t* dst = out + p;
        for (std::size_t j = 0; j < n; ++j)
            dst[j * s] = row[j];
    }
}

// The common element sizes get loops whose inner byte loop the compiler unrolls.
void transpose(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t s, bool forward)
{
    // Both directions and all branches must agree on one layout, since data may be written through
    // one branch and read through another if the list of cases changes. The input and output must
    // not overlap.
    switch (s) {
    case 1:
        // With one byte per element there is a single run, so shuffling in either direction is a
        // plain copy.
        std::memcpy(out, in, n);
        return;
    case 2:
        forward ? shuffle_fixed<2>(in, out, n) : unshuffle_fixed<2>(in, out, n);
        return;
    case 3:
        forward ? shuffle_fixed<3>(in, out, n) : unshuffle_fixed<3>(in, out, n);
        return;
    case 4:
        forward ? shuffle_fixed<4>(in, out, n) : unshuffle_fixed<4>(in, out, n);
        return;
    case 6:
        forward ? shuffle_fixed<6>(in, out, n) : unshuffle_fixed<6>(in, out, n);
        return;
    case 8:
        forward ? shuffle_fixed<8>(in, out, n) : unshuffle_fixed<8>(in, out, n);
        return;
    case 12:
        forward ? shuffle_fixed<12>(in, out, n) : unshuffle_fixed<12>(in, out, n);
        return;
    case 16:
        forward ? shuffle_fixed<16>(in, out, n) : unshuffle_fixed<16>(in, out, n);
        return;
    case 24:
        forward ? shuffle_fixed<24>(in, out, n) : unshuffle_fixed<24>(in, out, n);
        return;
    default:
        forward ? shuffle_any(in, out, n, s) : unshuffle_any(in, out, n, s);
        return;
    }
}

} // namespace

// Does no checking: both buffers must hold count * components * component_size bytes and must not
// overlap. unshuffle has the same preconditions.
void shuffle(const void* source, void* destination, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size)
{
    transpose(static_cast<const std::uint8_t*>(source), static_cast<std::uint8_t*>(destination),
        static_cast<std::size_t>(count), static_cast<std::size_t>(components * component_size), true);
}

void unshuffle(const void* source, void* destination, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size)
{
    transpose(static_cast<const std::uint8_t*>(source), static_cast<std::uint8_t*>(destination),
        static_cast<std::size_t>(count), static_cast<std::size_t>(components * component_size), false);
}

tl::expected<void, std::error_code> encode(const void* data, std::ostream& out, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size)
{
    std::uint64_t element_size = 0;
    std::uint64_t total = 0;
    // The order of these tests matters: the zero checks protect the divisions in array_bytes,
    // which in turn sets element_size for the last comparison. That comparison keeps
    // section_counts from dividing by zero.
    if (!data || count == 0 || components == 0 || component_size == 0
        || !array_bytes(count, components, component_size, element_size, total)
        || element_size > max_section_bytes)
        return fail(utils_error::invalid_argument);

    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const bool shuffled = should_shuffle(bytes, count, components, component_size);
    const auto counts = section_counts(count, element_size);
    // The last section is the largest, so one compression buffer and one scratch buffer sized for
    // it serve all sections in turn.
    const std::uint64_t largest = counts.back() * element_size;

    const section_buffer compressed(snappy::MaxCompressedLength(static_cast<std::size_t>(largest)));
    const section_buffer scratch(shuffled ? static_cast<std::size_t>(largest) : 0);

    write_tag(out, tag_begin);
    write_tag(out, shuffled ? tag_shuffled : tag_not_shuffled);
    write_tag(out, tag_sections);
    write_u64(out, counts.size());
    write_tag(out, tag_section_sizes);
    // These are uncompressed sizes in bytes. Compressed lengths are not known yet, so each is
    // written in front of its own section instead.
    for (const auto n : counts)
        write_u64(out, n * element_size);
    // A failed stream ignores further writes and stays failed, so one test covers the whole
    // header.
    if (!out)
        return fail(io_error());

    const std::uint8_t* section = bytes;
    for (const auto n : counts) {
        const auto size = static_cast<std::size_t>(n * element_size);
        write_tag(out, tag_section_start);
        const std::uint8_t* input = section;
        if (shuffled) {
            transpose(section, scratch.get(), static_cast<std::size_t>(n),
                static_cast<std::size_t>(element_size), true);
            input = scratch.get();
        }
        std::size_t length = 0;
        // RawCompress does not check the room in its output; it relies on the buffer having at
        // least MaxCompressedLength bytes for this input.
        snappy::RawCompress(reinterpret_cast<const char*>(input), size, compressed.chars(), &length);
        write_u64(out, length);
        out.write(compressed.chars(), static_cast<std::streamsize>(length));
        if (!out)
            return fail(io_error());
        section += size;
    }
    write_tag(out, tag_end);
    // Flushing makes a write error that was still hidden in the stream's buffer visible to the
    // test below.
    out.flush();
    if (!out)
        return fail(io_error());
    return {};
}

tl::expected<void, std::error_code> encode(const void* data, const std::filesystem::path& path,
    const std::uint64_t& count, const std::uint64_t& components, const std::uint64_t& component_size)
{
    std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open())
        return fail(utils_error::object_creation_failed);
    // An error from encoding takes precedence over one from closing. The file was truncated on
    // opening and is not removed when encoding fails.
    auto result = encode(data, out, count, components, component_size);
    out.close();
    if (result && out.fail())
        return fail(io_error()); // what stayed buffered could not be written
    return result;
}

tl::expected<void, std::error_code> decode(void* buffer, std::istream& in, const std::uint64_t& count,
    const std::uint64_t& components, const std::uint64_t& component_size)
{
    std::uint64_t element_size = 0;
    std::uint64_t total = 0;
    if (!buffer || count == 0 || components == 0 || component_size == 0
        || !array_bytes(count, components, component_size, element_size, total))
        return fail(utils_error::invalid_argument);

    auto* out = static_cast<std::uint8_t*>(buffer);
    tag_t tag {};
    if (!read_tag(in, tag))
        return fail(io_error());

    if (tag != tag_begin) {
        // A raw array: the bytes as they are. A shorter file is an error, not a half-filled buffer.
        in.clear();
        // Rewinds to the absolute start of the stream, since the eight bytes just read are data
        // here. This path therefore needs a seekable stream with the array at offset zero.
        in.seekg(0);
        if (!in)
            return fail(io_error());
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(total));
        // Only a shortage is an error; bytes beyond the expected total are left unread.
        if (static_cast<std::uint64_t>(in.gcount()) != total)
            return fail(utils_error::wrong_data_size);
        return {};
    }

    tag_t shuffle_tag {};
    tag_t sections_tag {};
    tag_t sizes_tag {};
    std::uint64_t n = 0;
    // The individual results can be ignored because a failed stream stays failed: later reads do
    // nothing and the single test below catches the first failure.
    read_tag(in, shuffle_tag);
    read_tag(in, sections_tag);
    read_u64(in, n);
    read_tag(in, sizes_tag);
    if (!in)
        return fail(io_error());
    // A damaged shuffle tag would otherwise load scrambled values without an error.
    if (sections_tag != tag_sections || sizes_tag != tag_section_sizes
        || (shuffle_tag != tag_shuffled && shuffle_tag != tag_not_shuffled))
        return fail(utils_error::decoding_failed);
    const bool shuffled = shuffle_tag == tag_shuffled;
    if (n == 0)
        return fail(utils_error::decoding_failed);
    // Every section holds whole elements, so there cannot be more sections than elements; this also
    // keeps a forged count from allocating anything large.
    if (n > count)
        return fail(utils_error::wrong_data_size);

    std::vector<std::uint64_t> sizes;
    // Only the initial reservation is capped; with more sections the vector grows as sizes
    // actually arrive from the stream.
    sizes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 4096)));
    std::uint64_t sum = 0;
    std::uint64_t largest = 0;
    bool consistent = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t size = 0;
        if (!read_u64(in, size))
            return fail(io_error());
        // Compares with the bytes still unassigned instead of adding first, so the sum cannot
        // overflow. With a total of 24 and elements of 12, sizes 12 and 12 pass, while 12 and 24
        // fail because only 12 remain.
        if (size % element_size != 0 || size > total - std::min(sum, total))
            consistent = false;
        // After a mismatch the loop goes on reading without adding, so a size table that ends
        // early is reported as an I/O error rather than as a wrong size.
        sum = consistent ? sum + size : sum;
        largest = std::max(largest, size);
        sizes.push_back(size);
    }
    if (!consistent || sum != total)
        return fail(utils_error::wrong_data_size);

    // Computed only after the sizes are known to add up to the total, so largest cannot exceed the
    // caller's buffer size.
    const std::size_t compressed_capacity = snappy::MaxCompressedLength(static_cast<std::size_t>(largest));
    const section_buffer compressed(compressed_capacity);
    const section_buffer scratch(shuffled ? static_cast<std::size_t>(largest) : 0);

    std::uint64_t position = 0;
    for (const auto size : sizes) {
        tag_t start {};
        std::uint64_t length = 0;
        read_tag(in, start);
        read_u64(in, length);
        if (!in)
            return fail(io_error());
        // The length comes from the stream and must fit the compression buffer before that many
        // bytes are read into it.
        if (start != tag_section_start || length > compressed_capacity)
            return fail(utils_error::decoding_failed);
        in.read(compressed.chars(), static_cast<std::streamsize>(length));
        if (!in)
            return fail(io_error());
        // Snappy data carries its own uncompressed length, and RawUncompress writes that many
        // bytes without knowing the room in the target. It must equal the size in the table before
        // decompression starts.
        std::size_t declared = 0;
        if (!snappy::GetUncompressedLength(compressed.chars(), static_cast<std::size_t>(length), &declared)
            || declared != size)
            return fail(utils_error::decoding_failed);
        // Unshuffled sections are decompressed straight into the caller's buffer; shuffled ones
        // need the scratch buffer because the transposition cannot work in place. If a later
        // section fails, the earlier ones have already been written to the buffer.
        std::uint8_t* target = shuffled ? scratch.get() : out + position;
        if (!snappy::RawUncompress(
                compressed.chars(), static_cast<std::size_t>(length), reinterpret_cast<char*>(target)))
            return fail(utils_error::decoding_failed);
        if (shuffled)
            transpose(scratch.get(), out + position, static_cast<std::size_t>(size / element_size),
                static_cast<std::size_t>(element_size), false);
        // Since the sizes add up to the total, position reaches exactly the end of the caller's
        // buffer after the last section.
        position += size;
    }
    read_tag(in, tag); // the end tag; its absence is no error
    return {};
}

tl::expected<void, std::error_code> decode(void* buffer, const std::filesystem::path& path,
    const std::uint64_t& count, const std::uint64_t& components, const std::uint64_t& component_size)
{
    std::error_code ec;
    // On Linux a folder can be opened as an input stream and fails only when read, so it is
    // refused first. The overload with an error code does not throw; if the query fails, opening
    // the file decides.
    if (std::filesystem::is_directory(path, ec))
        return fail(utils_error::object_creation_failed);
    std::ifstream in(path, std::ios::binary | std::ios::in);
    if (!in.is_open())
        return fail(utils_error::object_creation_failed);
    return decode(buffer, in, count, components, component_size);
}

// Classifies by the first eight bytes alone; array_file does not mean that the rest of the
// container can be decoded.
FileEncoding fileEncoding(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return FileEncoding::cannot_open;
    std::ifstream in(path, std::ios::binary | std::ios::in);
    if (!in.is_open())
        return FileEncoding::cannot_open;
    in.seekg(0, std::ios::end);
    const auto length = in.tellg();
    if (length == 0)
        return FileEncoding::empty_file;
    in.seekg(0);
    tag_t tag {};
    // A file too short to hold the begin tag cannot be a container, so a failed read means a raw
    // array.
    if (!read_tag(in, tag))
        return FileEncoding::raw_array;
    return tag == tag_begin ? FileEncoding::array_file : FileEncoding::raw_array;
}

// Bytes per component for a type letter in either case. An unknown letter gives -1, which must be
// tested before it is used as an unsigned component size, where it would become a huge number.
int sizeOf(const char& type)
{
    switch (type) {
    case 'B':
    case 'b':
        return 1;
    case 'H':
    case 'h':
    case 'S':
    case 's':
        return 2;
    case 'F':
    case 'f':
    case 'I':
    case 'i':
        return 4;
    case 'D':
    case 'd':
        return 8;
    default:
        return -1;
    }
}

} // namespace zk::utils::array_coder
