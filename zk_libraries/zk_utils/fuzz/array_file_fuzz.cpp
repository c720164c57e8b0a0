// Array files: the decoder with the element shapes the models use. The first two bytes of an input
// choose the shape and the element count the caller expects; the rest is the file.
#include <zk_fuzz/fuzz_support.hpp>
#include <zk_utils/array_coder.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct array_shape
{
    std::uint64_t components;
    std::uint64_t component_size;
};

// Colours, scalar layers, points, status words, normals of doubles and a 16-bit layer.
constexpr array_shape array_fuzz_shapes[] = { { 3, 1 }, { 1, 4 }, { 3, 4 }, { 1, 8 }, { 3, 8 }, { 1, 2 } };
constexpr std::size_t array_fuzz_shape_count = sizeof(array_fuzz_shapes) / sizeof(array_fuzz_shapes[0]);

std::string array_seed(std::uint8_t shapeIndex, std::uint16_t count, const std::vector<std::uint8_t>& data)
{
    const array_shape& shape = array_fuzz_shapes[shapeIndex];
    std::ostringstream out(std::ios::binary);
    zk::utils::array_coder::encode(data.data(), out, count, shape.components, shape.component_size);
    const std::uint16_t key = std::uint16_t(count * array_fuzz_shape_count + shapeIndex);
    return std::string { char(key & 0xff), char(key >> 8) } + out.str();
}

// Where the fields of an encoded array (after the two bytes of the fuzz key) begin: the five header
// words (begin, shuffle, sections and sizes tags, the section count), n section sizes, then per
// section its start tag and compressed length.
constexpr std::size_t array_key_bytes = 2;
constexpr std::size_t array_word = 8;

void put_u64(std::string& seed, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < array_word; ++i)
        seed[at + i] = char((value >> (8 * i)) & 0xff);
}

// Damaged files of the encoder's output: forged counts and lengths, cuts and wrong tags.
void write_damaged_array_seeds(const std::filesystem::path& folder, const std::string& single, const std::string& doubles)
{
    const std::size_t count_at = array_key_bytes + 3 * array_word;
    const std::size_t sizes_at = array_key_bytes + 5 * array_word;
    const std::size_t length_at = sizes_at + array_word + array_word; // one section
    const auto forged = [&](const std::string& name, std::size_t at, std::uint64_t value, std::size_t padding = 0) {
        std::string seed = single;
        put_u64(seed, at, value);
        zk::fuzz::write_seed(folder, "damaged_" + name, seed + std::string(padding, '\x5a'));
    };
    // A compressed length beyond what the section's size can compress to, with the bytes present.
    forged("section_length_beyond_bound", length_at, 4096, 4096);
    forged("section_length_beyond_file", length_at, 1u << 30);
    forged("section_length_zero", length_at, 0);
    forged("section_count_huge", count_at, ~std::uint64_t(0));
    forged("section_count_zero", count_at, 0);
    forged("section_count_two", count_at, 2);
    forged("section_size_not_whole", sizes_at, 599);
    forged("section_size_larger", sizes_at, 603);
    forged("section_size_huge", sizes_at, ~std::uint64_t(0) - 5);
    for (const auto& [name, at] : { std::pair<const char*, std::size_t> { "begin_tag", array_key_bytes },
             { "shuffle_tag", array_key_bytes + array_word }, { "sections_tag", array_key_bytes + 2 * array_word },
             { "sizes_tag", array_key_bytes + 4 * array_word }, { "section_tag", sizes_at + array_word } }) {
        std::string seed = single;
        seed[at + 3] = char(seed[at + 3] ^ 0x20);
        zk::fuzz::write_seed(folder, std::string("damaged_wrong_") + name, seed);
    }
    // The compressed bytes themselves: a declared length that is not the section's, and bytes cut.
    std::string declared = single;
    declared[length_at + array_word] = char(declared[length_at + array_word] ^ 0x01);
    zk::fuzz::write_seed(folder, "damaged_snappy_length", declared);
    std::string body = doubles;
    body[body.size() - 9] = char(body[body.size() - 9] ^ 0xff);
    zk::fuzz::write_seed(folder, "damaged_snappy_body", body);
    for (const std::size_t cut : { count_at + 3, sizes_at + 4, length_at + 2, single.size() / 2, single.size() - 1 })
        zk::fuzz::write_seed(folder, "damaged_cut_" + std::to_string(cut), single.substr(0, cut));
}

void write_array_seeds(const std::filesystem::path& folder)
{
    std::uint32_t state = 7;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return std::uint8_t(state >> 24);
    };
    for (std::uint8_t s = 0; s < array_fuzz_shape_count; ++s) {
        const std::uint16_t count = std::uint16_t(40 + 13 * s);
        std::vector<std::uint8_t> data(
            count * array_fuzz_shapes[s].components * array_fuzz_shapes[s].component_size);
        for (auto& b : data)
            b = next();
        zk::fuzz::write_seed(folder, "shape" + std::to_string(s), array_seed(s, count, data));
    }
    // Grey colours are written unshuffled.
    std::vector<std::uint8_t> grey(3 * 200);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = std::uint8_t(i / 3);
    zk::fuzz::write_seed(folder, "grey", array_seed(0, 200, grey));
    // A raw array: no leading tag.
    zk::fuzz::write_seed(
        folder, "raw", std::string { char(array_fuzz_shape_count + 1), char(0) } + std::string(4, 'r'));
    write_damaged_array_seeds(folder, array_seed(0, 200, grey), array_seed(4, 40 + 13 * 4, std::vector<std::uint8_t>(
        std::size_t(40 + 13 * 4) * 24, 7)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_array_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint16_t key = std::uint16_t(data[0] | (data[1] << 8));
    const array_shape& shape = array_fuzz_shapes[key % array_fuzz_shape_count];
    const std::uint64_t count = key / array_fuzz_shape_count;
    if (count == 0)
        return 0;
    std::vector<std::uint8_t> buffer(count * shape.components * shape.component_size);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 2), size - 2), std::ios::binary);
    (void)zk::utils::array_coder::decode(buffer.data(), in, count, shape.components, shape.component_size);
    return 0;
}
