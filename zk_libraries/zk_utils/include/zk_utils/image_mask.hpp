#pragma once
#include <zk_utils/zk_utils_export.h>

#include <cstdint>
#include <memory>

namespace zk::utils {

// A byte mask over a width x height grid; the byte of cell (x, y) is data()[x + y * width()].
// 0 means not set, anything else set.
class ZK_UTILS_EXPORT image_mask
{
public:
    image_mask();
    // The bytes are left unset until fill() or the caller writes them.
    image_mask(int width, int height);
    image_mask(const image_mask& other);
    image_mask(image_mask&& other) noexcept;
    image_mask& operator=(const image_mask& other);
    image_mask& operator=(image_mask&& other) noexcept;
    ~image_mask();

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Null for an empty mask and after the bytes were moved away.
    std::uint8_t* data() { return m_data.get(); }
    const std::uint8_t* data() const { return m_data.get(); }

    void fill(std::uint8_t value);
    // True when every byte is 0, and for a mask without cells or bytes.
    bool is_zero() const;
    // Drops the old bytes; the new ones are unset.
    void resize(int width, int height);
    // The cell-wise AND; both masks must have the same size (a release assertion ends the process
    // otherwise).
    image_mask intersect(const image_mask& other) const;

private:
    std::size_t byte_count() const;

    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::unique_ptr<std::uint8_t[]> m_data;
};

} // namespace zk::utils
