/*
 * Holds a width by height grid of bytes in one owned buffer and offers filling, a test for all
 * zeros, resizing and a cell-by-cell AND of two masks. The buffer's length is not stored:
 * byte_count() derives it from the dimensions. The buffer is null when a dimension is not
 * positive, and also after a move, which leaves the old dimensions behind, so the methods test the
 * pointer and not the size before they touch bytes.
 */
#include <zk_utils/image_mask.hpp>
#include <zk_utils/release_assert.hpp>

#include <algorithm>
#include <cstring>

namespace zk::utils {

namespace {

// Negative or zero sizes hold no bytes.
std::size_t cells_of(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Widened before multiplying: 50000 by 50000 is 2500000000, which would overflow a 32-bit int.
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

std::unique_ptr<std::uint8_t[]> allocate_cells(std::size_t n)
{
    // The bytes are left uninitialised, so a new or resized mask must be filled or written before
    // it is read.
    return n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr;
}

} // namespace

image_mask::image_mask() = default;

image_mask::image_mask(int width, int height)
    : m_width(width)
    , m_height(height)
    , m_data(allocate_cells(cells_of(width, height)))
{ }

image_mask::image_mask(const image_mask& other)
    : m_width(other.m_width)
    , m_height(other.m_height)
{
    // A source without a buffer gives a copy without one, even if its dimensions are positive.
    if (other.m_data) {
        m_data = allocate_cells(byte_count());
        std::memcpy(m_data.get(), other.m_data.get(), byte_count());
    }
}

image_mask::image_mask(image_mask&& other) noexcept
    : m_width(other.m_width)
    , m_height(other.m_height)
    , m_data(std::move(other.m_data))
{ }

image_mask& image_mask::operator=(const image_mask& other)
{
    if (this != &other) {
        // The copy is made first, so if its allocation throws, this mask keeps its old contents;
        // the move that follows cannot throw.
        image_mask copy(other);
        *this = std::move(copy);
    }
    return *this;
}

image_mask& image_mask::operator=(image_mask&& other) noexcept
{
    if (this != &other) {
        m_width = other.m_width;
        m_height = other.m_height;
        m_data = std::move(other.m_data);
    }
    return *this;
}

image_mask::~image_mask() = default;

std::size_t image_mask::byte_count() const
{
    return cells_of(m_width, m_height);
}

void image_mask::fill(std::uint8_t value)
{
    if (m_data)
        std::memset(m_data.get(), value, byte_count());
}

bool image_mask::is_zero() const
{
    if (!m_data)
        return true;
    const auto* begin = m_data.get();
    return std::all_of(begin, begin + byte_count(), [](std::uint8_t b) { return b == 0; });
}

void image_mask::resize(int width, int height)
{
    // Frees the old buffer before allocating the new one, so both never exist at once; the old
    // cells are not carried over.
    m_data.reset();
    m_width = width;
    m_height = height;
    m_data = allocate_cells(byte_count());
}

image_mask image_mask::intersect(const image_mask& other) const
{
    ZK_RELEASE_ASSERT(other.width() == m_width, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(other.height() == m_height, assertion_kind::precondition);
    image_mask result(m_width, m_height);
    // Null here means that a dimension is not positive, so there are no cells to combine.
    if (!result.m_data)
        return result;
    const std::size_t n = byte_count();
    if (!m_data || !other.m_data) {
        // A mask whose bytes were moved away has no set cell.
        std::memset(result.m_data.get(), 0, n);
        return result;
    }
    const auto* a = m_data.get();
    const auto* b = other.m_data.get();
    auto* out = result.m_data.get();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = a[i] & b[i];
    return result;
}

} // namespace zk::utils
