/*
 * Decides whether a frame repeats the one before it. Both images are cut into 4x4 blocks, and a
 * block matches when the sums of red, green and blue each differ by less than 1% of full scale.
 * The frame is skipped when more than 90% of the blocks match.
 */
#include <zk_ambrel_camera_processing/duplicate_frame_filter.hpp>

#include "frame_pixels.hpp"

#include <algorithm>
#include <cstdlib>

namespace zk::ambrel_camera_processing {

namespace {

constexpr int DUPLICATE_BLOCK = 4;

struct rgb_sums
{
    int r = 0;
    int g = 0;
    int b = 0;
};

// The block must lie inside the image, whose pixels must be 32 bits wide.
rgb_sums block_sums(const QImage& image, int left, int top, int cols, int rows)
{
    rgb_sums s;
    for (int y = top; y < top + rows; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = left; x < left + cols; ++x) {
            s.r += qRed(line[x]);
            s.g += qGreen(line[x]);
            s.b += qBlue(line[x]);
        }
    }
    return s;
}

// |sumA - sumB| / (pixels * 255) < 0.01, in integers so that the threshold is exact.
bool means_match(int sumA, int sumB, int pixels)
{
    // For 16 pixels the limit is 4080: a difference of 40 gives 4000 and matches, 41 gives 4100
    // and does not.
    return std::abs(sumA - sumB) * 100 < pixels * 255;
}

} // namespace

bool duplicate_frame_filter::should_skip(const QImage& image, const QImage& previous)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return true;
    // A null previous image has size 0 x 0, so it ends here and the frame is kept.
    if (previous.width() != image.width() || previous.height() != image.height())
        return false;
    const QImage a = detail::as_rgb32_pixels(image);
    const QImage b = detail::as_rgb32_pixels(previous);
    if (a.isNull() || b.isNull())
        return false;
    const int width = a.width();
    const int height = a.height();

    qint64 blocks = 0;
    qint64 matching = 0;
    for (int top = 0; top < height; top += DUPLICATE_BLOCK) {
        const int rows = std::min(DUPLICATE_BLOCK, height - top);
        for (int left = 0; left < width; left += DUPLICATE_BLOCK) {
            const int cols = std::min(DUPLICATE_BLOCK, width - left);
            const int pixels = rows * cols;
            const rgb_sums sa = block_sums(a, left, top, cols, rows);
            const rgb_sums sb = block_sums(b, left, top, cols, rows);
            if (means_match(sa.r, sb.r, pixels) && means_match(sa.g, sb.g, pixels)
                && means_match(sa.b, sb.b, pixels))
                ++matching;
            // A cut-off block at the right or bottom edge counts as much as a full one. A 320x180
            // image has 80 * 45 = 3600 blocks, so at least 3241 must match.
            ++blocks;
        }
    }
    // matching / blocks > 0.9, exactly
    return matching * 10 > blocks * 9;
}

} // namespace zk::ambrel_camera_processing
