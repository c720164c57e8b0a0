/*
 * Checks that arrays written by encode come back unchanged from decode, and that bad input ends in
 * an error code. Most tests stay in memory: encode_to_string produces a coded file as a string,
 * u64_at and put_u64 read or patch its numbers, and decode_string turns it back into bytes or an
 * error. Tests of section cutting, raw files, opening failures and fileEncoding work on paths,
 * with temp_dir as their folder. The shuffle step is also checked by itself against
 * reference_shuffle, a plain loop written independently of the library.
 */
#include "temp_dir.hpp"

#include <zk_utils/array_coder.hpp>
#include <zk_utils/utils_error.hpp>

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <random>
#include <sstream>

namespace ac = zk::utils::array_coder;
using zk_test::temp_dir;

namespace {

// Takes the top eight bits of each 32-bit generator output. The same seed gives the same bytes on
// every run, so a failing case can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng() >> 24);
    return v;
}

// A failed encode is recorded as a non-fatal failure, and the caller still gets whatever reached
// the stream. The error text is evaluated on failure only, since error() has no meaning on a
// successful result.
std::string encode_to_string(
    const void* data, std::uint64_t count, std::uint64_t components, std::uint64_t size)
{
    std::ostringstream out(std::ios::binary);
    const auto result = ac::encode(data, out, count, components, size);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return out.str();
}

tl::expected<std::vector<std::uint8_t>, std::error_code> decode_string(
    const std::string& file, std::uint64_t count, std::uint64_t components, std::uint64_t size)
{
    // The fill value makes bytes that the decoder leaves unwritten show up as a mismatch; zeros
    // could pass unnoticed. The product is not checked for overflow, so callers must pass small
    // shapes.
    std::vector<std::uint8_t> buffer(count * components * size, 0xcd);
    std::istringstream in(file, std::ios::binary);
    const auto result = ac::decode(buffer.data(), in, count, components, size);
    if (!result)
        return tl::make_unexpected(result.error());
    return buffer;
}

// Builds the number from its lowest byte upwards, so the result doesn't depend on the byte order
// of the host: the bytes 28 00 00 00 00 00 00 00 (hex) give 40. Fewer than eight bytes after the
// offset make at() throw.
std::uint64_t u64_at(const std::string& s, std::size_t offset)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(s.at(offset + i))) << (8 * i);
    return v;
}

// Inverse of u64_at. It overwrites eight existing bytes and never grows the string, so the offsets
// of later fields stay valid.
void put_u64(std::string& s, std::size_t offset, std::uint64_t v)
{
    for (std::size_t i = 0; i < 8; ++i)
        s.at(offset + i) = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Straight from the definition: output byte p * n + j is input byte j * S + p.
std::vector<std::uint8_t> reference_shuffle(const std::vector<std::uint8_t>& in, std::size_t n, std::size_t s)
{
    std::vector<std::uint8_t> out(in.size());
    // With n = 2 and s = 3 the input a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: for j = 1 and p
    // = 0, in[3] goes to out[1].
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t p = 0; p < s; ++p)
            out[p * n + j] = in[j * s + p];
    return out;
}

bool is_utils_or_io_error(const std::error_code& ec)
{
    // Any value of the library's category will do; no_error merely serves to get hold of that
    // category. Comparing two error_code objects also compares their categories, so an I/O failure
    // must be reported in the generic category to match.
    return ec.category() == zk::make_error_code(zk::utils_error::no_error).category()
        || ec == std::make_error_code(std::errc::io_error);
}

} // namespace

TEST(array_coder, round_trip_of_every_element_type)
{
    // These letters stand for element sizes of 1, 2, 4, 4 and 8 bytes.
    const std::string letters = "BHFID";
    // The largest case is 10007 * 4 * 8 = 320224 bytes, far below the size at which
    // large_arrays_are_cut_into_sections expects two sections.
    const std::vector<std::uint64_t> counts { 1, 2, 7, 1000, 10007 };
    unsigned seed = 1;
    for (const char letter : letters) {
        const auto size = static_cast<std::uint64_t>(ac::sizeOf(letter));
        for (std::uint64_t components = 1; components <= 4; ++components) {
            for (const auto count : counts) {
                const auto data = random_bytes(count * components * size, seed++);
                const auto file = encode_to_string(data.data(), count, components, size);
                // Three components of one byte each are the one shape for which the encoder may
                // skip the shuffle. Among these letters that is B with three components.
                const bool colours = components == 3 && size == 1;
                // Random colours are grey only by chance; a single element is never shuffled.
                const bool shuffled = !colours || count > 1;
                EXPECT_EQ(file.substr(8, 8), shuffled ? "Shuffled" : "NoShuffl")
                    << letter << components << count;
                const auto decoded = decode_string(file, count, components, size);
                // Must be fatal, because the next line dereferences the result.
                ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
                EXPECT_EQ(*decoded, data) << letter << " x" << components << " count " << count;
            }
        }
    }
}

TEST(array_coder, layout_of_a_small_float_array)
{
    std::vector<float> values(10);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 1.5f * static_cast<float>(i) - 3.0f;
    const auto file = encode_to_string(values.data(), 10, 1, 4);
    // 72 is the size of everything but the compressed bytes: eight fields of 8 bytes before them
    // and an 8-byte end tag after them. The check is fatal because the reads below rely on these
    // offsets.
    ASSERT_GE(file.size(), 72u);
    EXPECT_EQ(file.substr(0, 32).substr(0, 8), "QxZipBeg");
    EXPECT_EQ(file.substr(8, 8), "Shuffled");
    EXPECT_EQ(file.substr(16, 8), "Sections");
    EXPECT_EQ(u64_at(file, 24), 1u);
    EXPECT_EQ(file.substr(32, 8), "SecSizes");
    // The size table holds the uncompressed size in bytes, here 10 elements * 4 bytes, while the
    // number at offset 56 is the compressed length.
    EXPECT_EQ(u64_at(file, 40), 40u);
    EXPECT_EQ(file.substr(48, 8), "SecStart");
    const auto length = u64_at(file, 56);
    // 64 bytes of header, then the compressed bytes, then the end tag. Nothing else may follow or
    // be padded in between.
    EXPECT_EQ(file.size(), 72 + length);
    EXPECT_EQ(file.substr(file.size() - 8), "QxZipEnd");

    // The section is one snappy raw block of the shuffled bytes.
    std::string section;
    ASSERT_TRUE(snappy::Uncompress(file.data() + 64, length, &section));
    // The floats are compared through their bytes in memory, so the expectation follows the byte
    // order of the host, as the encoder's input does.
    std::vector<std::uint8_t> raw(40);
    std::memcpy(raw.data(), values.data(), 40);
    const auto expected = reference_shuffle(raw, 10, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(section.begin(), section.end()), expected);
}

TEST(array_coder, grey_colours_are_not_shuffled)
{
    std::vector<std::uint8_t> grey(3000);
    // The cast wraps at 256, for example i = 37 gives 259 and is stored as 3. What matters is that
    // the three components of an element are equal.
    for (std::size_t i = 0; i < 1000; ++i)
        grey[3 * i] = grey[3 * i + 1] = grey[3 * i + 2] = static_cast<std::uint8_t>(i * 7);
    const auto tag_of = [](const std::vector<std::uint8_t>& data, std::uint64_t count) {
        return encode_to_string(data.data(), count, 3, 1).substr(8, 8);
    };
    EXPECT_EQ(tag_of(grey, 1000), "NoShuffl");
    // The expected results fit a sample at multiples of 1000 / 4 = 250 that leaves out element 0.
    // Colour in an element outside the sample goes unnoticed, which costs no data, as the tag
    // still tells the decoder what was done. These indices pin down the sampling, so a change of
    // stride breaks the test.
    for (const std::size_t index : { 0, 1, 249, 251, 999 }) {
        auto v = grey;
        v[3 * index + 1] ^= 0x40;
        EXPECT_EQ(tag_of(v, 1000), "NoShuffl") << "element " << index << " is not examined";
    }
    for (const std::size_t index : { 250, 500, 750 }) {
        auto v = grey;
        // Flipping the lowest bit of the third component is the smallest possible departure from
        // grey, so the comparison must be exact and must include the last component.
        v[3 * index + 2] ^= 0x01;
        EXPECT_EQ(tag_of(v, 1000), "Shuffled") << "element " << index << " is examined";
    }
    // This element is clearly coloured, yet it stays unshuffled: with n = 1 the shuffle maps each
    // byte to itself.
    const std::vector<std::uint8_t> single { 10, 200, 30 };
    EXPECT_EQ(tag_of(single, 1), "NoShuffl");
    const std::vector<std::uint8_t> pair { 1, 1, 1, 9, 8, 7 };
    EXPECT_EQ(tag_of(pair, 2), "Shuffled"); // stride 1 examines element 1

    // One damaged byte of a grey layer's tag must not load the colours unshuffled as if shuffled.
    auto file = encode_to_string(grey.data(), 1000, 3, 1);
    // Offset 11 is the fourth character of the tag at bytes 8 to 15, so the tag reads NoSxuffl
    // afterwards. The decoder has to compare the whole tag with both known values and may not take
    // "not NoShuffl" to mean shuffled.
    file[11] = 'x';
    const auto damaged = decode_string(file, 1000, 3, 1);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error(), zk::make_error_code(zk::utils_error::decoding_failed));
}

TEST(array_coder, shuffle_matches_its_definition_and_is_inverted)
{
    // Element sizes run past 32, so there are widths on both sides of each power of two up to 32.
    // The counts include 1, where shuffling changes nothing, and 1001, which leaves a remainder of
    // 1 when divided by 8.
    for (std::size_t s = 1; s <= 33; ++s) {
        for (const std::size_t n : { 1, 5, 64, 1001 }) {
            const auto in = random_bytes(n * s, static_cast<unsigned>(s * 131 + n));
            std::vector<std::uint8_t> shuffled(in.size()), back(in.size());
            // Split S into components and component size both ways; only the element size counts.
            ac::shuffle(in.data(), shuffled.data(), n, s, 1);
            EXPECT_EQ(shuffled, reference_shuffle(in, n, s)) << "S " << s << " n " << n;
            ac::unshuffle(shuffled.data(), back.data(), n, 1, s);
            EXPECT_EQ(back, in) << "S " << s << " n " << n;
        }
    }
}

TEST(array_coder, large_arrays_are_cut_into_sections)
{
    temp_dir dir;
    // The array takes 2^28 + 4 bytes, one float more than 2^28. The test keeps the source and the
    // decoded copy in memory together, about 512 MiB.
    const std::uint64_t count = (std::uint64_t(1) << 28) / 4 + 1;
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(i % 100000) * 0.25f;
    ASSERT_TRUE(ac::encode(values.data(), dir / "big.arr", count, 1, 4).has_value());

    std::ifstream in(dir / "big.arr", std::ios::binary);
    // With two sections the size table has two entries, at offsets 40 and 48, so 56 bytes reach
    // just to its end.
    std::string header(56, '\0');
    in.read(header.data(), 56);
    EXPECT_EQ(u64_at(header, 24), 2u);
    // The elements are halved and the odd one goes to the second section: 67108865 floats become
    // 33554432 and 33554433, or 134217728 and 134217732 bytes.
    EXPECT_EQ(u64_at(header, 40), (count / 2) * 4);
    EXPECT_EQ(u64_at(header, 48), (count - count / 2) * 4);
    in.close();

    // No source value is negative, so an element that decode skips, for example at the border
    // between the sections, fails the comparison.
    std::vector<float> decoded(count, -1.0f);
    ASSERT_TRUE(ac::decode(decoded.data(), dir / "big.arr", count, 1, 4).has_value());
    EXPECT_EQ(std::memcmp(decoded.data(), values.data(), count * 4), 0);
}

TEST(array_coder, raw_files_are_read_as_they_are)
{
    temp_dir dir;
    // The fixed seed keeps the content the same on every run, and it doesn't begin with the tag of
    // a coded file. decode therefore copies the bytes as they stand.
    const auto data = random_bytes(64, 5);
    zk_test::write_file(dir / "raw", std::string(data.begin(), data.end()));
    std::vector<std::uint8_t> buffer(64, 0);
    ASSERT_TRUE(ac::decode(buffer.data(), dir / "raw", 16, 1, 4).has_value());
    EXPECT_EQ(buffer, data);

    std::vector<std::uint8_t> part(32, 0);
    // The shape asks for 8 * 2 * 2 = 32 of the 64 bytes, and these must be the first ones.
    ASSERT_TRUE(ac::decode(part.data(), dir / "raw", 8, 2, 2).has_value()) << "a longer file is fine";
    EXPECT_EQ(part, std::vector<std::uint8_t>(data.begin(), data.begin() + 32));

    // A short raw file must not pass for the whole array.
    std::vector<std::uint8_t> more(80, 0xab);
    // 20 * 4 = 80 bytes are wanted and 64 are there.
    const auto short_file = ac::decode(more.data(), dir / "raw", 20, 1, 4);
    ASSERT_FALSE(short_file.has_value());
    EXPECT_EQ(short_file.error(), zk::make_error_code(zk::utils_error::wrong_data_size));

    zk_test::write_file(dir / "tiny", "abc");
    // Three bytes are too few to hold the 8-byte begin tag, so decode fails with an I/O error
    // although the caller wants a single byte. fileEncoding still calls such a file a raw array.
    const auto tiny = ac::decode(buffer.data(), dir / "tiny", 1, 1, 1);
    ASSERT_FALSE(tiny.has_value());
    EXPECT_EQ(tiny.error(), std::make_error_code(std::errc::io_error));
}

TEST(array_coder, damaged_files_give_error_codes)
{
    const std::uint64_t count = 300;
    const auto data = random_bytes(count * 8, 11);
    const auto good = encode_to_string(data.data(), count, 2, 4);
    // One section means one size entry at 40, the section tag at 48, the compressed length at 56
    // and the compressed bytes from 64 on. More sections would move all but the first of these.
    const std::size_t length_at = 40 + 8 + 8; // one section: its tag, then L
    const std::size_t body_at = length_at + 8;
    const auto length = u64_at(good, length_at);
    ASSERT_TRUE(decode_string(good, count, 2, 4).has_value());

    using mutation = std::function<void(std::string&)>;
    struct row
    {
        const char* what;
        mutation change;
        std::error_code expected; // empty: decodes to the original data
    };
    const auto utils = [](zk::utils_error e) { return zk::make_error_code(e); };
    const auto io = std::make_error_code(std::errc::io_error);
    // Each row damages one thing in a fresh copy. The original array has 300 * 8 = 2400 bytes, so
    // a size of 2397 isn't a whole number of elements. A section count of 2^61 is chosen because
    // 2^61 * 8 wraps to 0 in 64 bits, so a table size computed without a check would look
    // harmless. The lambdas can use count, length_at and body_at without a capture since these are
    // compile-time constants; length is known at run time and must be captured.
    const std::vector<row> rows {
        { "sections tag", [](std::string& s) { s.replace(16, 8, "Sektions"); },
            utils(zk::utils_error::decoding_failed) },
        { "sizes tag", [](std::string& s) { s.replace(32, 8, "SecSizez"); },
            utils(zk::utils_error::decoding_failed) },
        { "section tag", [](std::string& s) { s.replace(48, 8, "SecStopp"); },
            utils(zk::utils_error::decoding_failed) },
        { "no sections", [](std::string& s) { put_u64(s, 24, 0); }, utils(zk::utils_error::decoding_failed) },
        { "forged section count", [](std::string& s) { put_u64(s, 24, std::uint64_t(1) << 61); },
            utils(zk::utils_error::wrong_data_size) },
        { "two sections claimed", [](std::string& s) { put_u64(s, 24, 2); },
            utils(zk::utils_error::wrong_data_size) },
        { "size one element more", [](std::string& s) { put_u64(s, 40, count * 8 + 8); },
            utils(zk::utils_error::wrong_data_size) },
        { "size not whole elements", [](std::string& s) { put_u64(s, 40, count * 8 - 3); },
            utils(zk::utils_error::wrong_data_size) },
        { "forged compressed length", [](std::string& s) { put_u64(s, length_at, std::uint64_t(1) << 40); },
            utils(zk::utils_error::decoding_failed) },
        { "compressed length too short", [length](std::string& s) { put_u64(s, length_at, length / 2); },
            utils(zk::utils_error::decoding_failed) },
        { "declared block length", [](std::string& s) { s[body_at] = static_cast<char>(0x7f); },
            utils(zk::utils_error::decoding_failed) },
        { "block body overwritten",
            [length](std::string& s) {
                // A snappy block starts with its uncompressed length as a varint. 2400 takes two
                // bytes there, which are kept so that the damage hits the compressed data itself.
                // The minimum keeps the fill inside the block.
                std::fill_n(s.begin() + body_at + 2, std::min<std::uint64_t>(length - 2, 40), '\xff');
            },
            utils(zk::utils_error::decoding_failed) },
        { "shuffle tag of another kind", [](std::string& s) { s.replace(8, 8, "Shuffle2"); },
            utils(zk::utils_error::decoding_failed) },
        { "one byte of the shuffle tag", [](std::string& s) { s[12] ^= 0x01; },
            utils(zk::utils_error::decoding_failed) },
        { "end tag damaged", [](std::string& s) { s.replace(s.size() - 8, 8, "QxZipEnx"); }, {} },
        { "end tag missing", [](std::string& s) { s.resize(s.size() - 8); }, {} },
        { "cut in the header", [](std::string& s) { s.resize(30); }, io },
        { "cut in the sizes", [](std::string& s) { s.resize(44); }, io },
        { "cut in a section", [](std::string& s) { s.resize(s.size() - 20); }, io },
    };
    for (const auto& r : rows) {
        auto file = good;
        r.change(file);
        const auto decoded = decode_string(file, count, 2, 4);
        // A default error_code is false and marks the rows in which the damage touches the end tag
        // alone; decode must then still deliver the original data.
        if (!r.expected) {
            ASSERT_TRUE(decoded.has_value()) << r.what << ": " << decoded.error().message();
            EXPECT_EQ(*decoded, data) << r.what;
        } else {
            ASSERT_FALSE(decoded.has_value()) << r.what;
            EXPECT_EQ(decoded.error(), r.expected) << r.what << ": " << decoded.error().message();
        }
    }

    // Every prefix fails cleanly, except those that only lose (part of) the end tag.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        const auto decoded = decode_string(good.substr(0, cut), count, 2, 4);
        // From this length on the compressed bytes are complete and just the end tag is missing or
        // cut. The loop starts with the empty prefix, which must fail too.
        if (cut >= good.size() - 8) {
            EXPECT_TRUE(decoded.has_value()) << cut;
        } else {
            ASSERT_FALSE(decoded.has_value()) << "prefix of " << cut << " bytes";
            EXPECT_TRUE(is_utils_or_io_error(decoded.error())) << cut << ": " << decoded.error().message();
        }
    }

    // A decode that asks for more than was written.
    const auto bigger = decode_string(good, count + 1, 2, 4);
    // 301 elements need 2408 bytes, but the size table accounts for 2400.
    ASSERT_FALSE(bigger.has_value());
    EXPECT_EQ(bigger.error(), zk::make_error_code(zk::utils_error::wrong_data_size));
}

TEST(array_coder, invalid_arguments_and_unusable_files)
{
    temp_dir dir;
    const std::vector<std::uint8_t> data(64, 1);
    std::vector<std::uint8_t> buffer(64);
    const auto invalid = zk::make_error_code(zk::utils_error::invalid_argument);
    struct shape
    {
        std::uint64_t count, components, size;
    };
    // The data holds 64 bytes, so the shape with 2^28 + 1 components must be refused before any
    // element is read. Nothing may reach the stream either, not even the begin tag.
    for (const auto& s :
        std::vector<shape> { { 0, 1, 1 }, { 1, 0, 1 }, { 1, 1, 0 }, { 1, (1u << 28) + 1, 1 } }) {
        std::ostringstream out;
        EXPECT_EQ(ac::encode(data.data(), out, s.count, s.components, s.size).error(), invalid);
        EXPECT_TRUE(out.str().empty());
    }
    // The last shape multiplies to 2^70, which wraps to 0 in 64 bits. The decoder has to notice
    // the overflow; trusting the product would turn the request into an empty one.
    for (const auto& s : std::vector<shape> {
             { 0, 1, 1 }, { 1, 0, 1 }, { 1, 1, 0 }, { 1ull << 40, 1ull << 20, 1ull << 10 } }) {
        std::istringstream in(std::string(64, 'x'));
        EXPECT_EQ(ac::decode(buffer.data(), in, s.count, s.components, s.size).error(), invalid);
    }

    const auto cannot_open = zk::make_error_code(zk::utils_error::object_creation_failed);
    // encode doesn't create missing folders. A directory is also reported as unopenable by decode
    // below, although on Linux opening one for reading can succeed and fail at the first read.
    EXPECT_EQ(ac::encode(data.data(), dir / "missing" / "a.arr", 64, 1, 1).error(), cannot_open);
    EXPECT_EQ(ac::decode(buffer.data(), dir / "missing.arr", 64, 1, 1).error(), cannot_open);
    EXPECT_EQ(ac::decode(buffer.data(), dir.path(), 64, 1, 1).error(), cannot_open);

    // Writes to this Linux device fail as if the disk were full. So little output fits into the
    // stream's buffer, so the error may not appear before the flush, and encode must check the
    // stream after that. Systems without the device skip this part.
    if (std::filesystem::exists("/dev/full")) {
        const auto full = ac::encode(data.data(), std::filesystem::path("/dev/full"), 64, 1, 1);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error(), std::make_error_code(std::errc::io_error));
    }
}

TEST(array_coder, file_encoding_and_type_sizes)
{
    temp_dir dir;
    zk_test::write_file(dir / "empty", "");
    zk_test::write_file(dir / "text", "abc");
    zk_test::write_file(dir / "raw", "0123456789");
    // The begin tag alone decides: these eight bytes count as an array file even though decode
    // could not read anything from it.
    zk_test::write_file(dir / "tag_only", "QxZipBeg");
    const std::vector<std::uint8_t> data(16, 3);
    ASSERT_TRUE(ac::encode(data.data(), dir / "coded", 4, 1, 4).has_value());

    EXPECT_EQ(ac::fileEncoding((dir / "missing").string()), ac::FileEncoding::cannot_open);
    EXPECT_EQ(ac::fileEncoding(dir.path().string()), ac::FileEncoding::cannot_open);
    EXPECT_EQ(ac::fileEncoding((dir / "empty").string()), ac::FileEncoding::empty_file);
    EXPECT_EQ(ac::fileEncoding((dir / "text").string()), ac::FileEncoding::raw_array);
    EXPECT_EQ(ac::fileEncoding((dir / "raw").string()), ac::FileEncoding::raw_array);
    EXPECT_EQ(ac::fileEncoding((dir / "tag_only").string()), ac::FileEncoding::array_file);
    EXPECT_EQ(ac::fileEncoding((dir / "coded").string()), ac::FileEncoding::array_file);

    // Letters work in either case, S and H both mean two bytes, and an unknown letter gives -1.
    // Callers must check for that before they cast the result to an unsigned size.
    const std::vector<std::pair<char, int>> sizes { { 'B', 1 }, { 'b', 1 }, { 'H', 2 }, { 'h', 2 },
        { 'S', 2 }, { 's', 2 }, { 'F', 4 }, { 'f', 4 }, { 'I', 4 }, { 'i', 4 }, { 'D', 8 }, { 'd', 8 },
        { 'x', -1 }, { 'L', -1 }, { '\0', -1 } };
    for (const auto& [letter, size] : sizes)
        EXPECT_EQ(ac::sizeOf(letter), size) << letter;
}
