// Array files: the decoder with the element shapes the models use. The first two bytes of an input
// choose the shape and the element count the caller expects; the rest is the file.
#include <zk_fuzz/fuzz_support.hpp>
#include <zk_utils/array_coder.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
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
