#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/duplicate_frame_filter.hpp>

using zk::ambrel_camera_processing::duplicate_frame_filter;
using namespace camera_test;

namespace {

// Changes the 4 x 4 block with the given index (row-major over the block grid) beyond any match.
void spoil_block(QImage& img, int block)
{
    const int blocksPerRow = (img.width() + 3) / 4;
    const int bx = (block % blocksPerRow) * 4;
    const int by = (block / blocksPerRow) * 4;
    const int ey = std::min(by + 4, img.height());
    const int ex = std::min(bx + 4, img.width());
    int red = 0;
    for (int y = by; y < ey; ++y)
        for (int x = bx; x < ex; ++x)
            red += qRed(img.pixel(x, y));
    // Black or white, whichever is far from the block's mean red.
    const QRgb fill = red > 127 * (ey - by) * (ex - bx) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
    for (int y = by; y < ey; ++y)
        for (int x = bx; x < ex; ++x)
            img.setPixel(x, y, fill);
}

} // namespace

TEST(duplicate_frame_filter, identical_images_are_duplicates)
{
    const QImage img = noise_image(320, 180, 1);
    EXPECT_TRUE(duplicate_frame_filter::should_skip(img, img));
    EXPECT_TRUE(duplicate_frame_filter::should_skip(img, img.copy()));
    EXPECT_TRUE(duplicate_frame_filter::should_skip(
        uniform_image(1, 1, qRgb(9, 9, 9)), uniform_image(1, 1, qRgb(9, 9, 9))));
    EXPECT_FALSE(duplicate_frame_filter::should_skip(img, noise_image(320, 180, 2)));
}

TEST(duplicate_frame_filter, sizes_and_null_images)
{
    const QImage img = noise_image(320, 180, 1);
    EXPECT_FALSE(duplicate_frame_filter::should_skip(img, img.scaled(321, 180)));
    EXPECT_FALSE(duplicate_frame_filter::should_skip(img, img.copy(0, 0, 320, 179)));
    EXPECT_FALSE(duplicate_frame_filter::should_skip(img, QImage()));
    EXPECT_TRUE(duplicate_frame_filter::should_skip(QImage(), img));
    EXPECT_TRUE(duplicate_frame_filter::should_skip(QImage(), QImage()));
}

// 3600 blocks in a thumbnail: 3241 matching (more than 90%) make a duplicate, 3240 (exactly 90%) do not.
TEST(duplicate_frame_filter, more_than_ninety_percent_of_blocks_must_match)
{
    const QImage previous = noise_image(320, 180, 5);
    QImage image = previous.copy();
    for (int b = 0; b < 359; ++b)
        spoil_block(image, b * 10);
    EXPECT_TRUE(duplicate_frame_filter::should_skip(image, previous));
    spoil_block(image, 3599);
    EXPECT_FALSE(duplicate_frame_filter::should_skip(image, previous));
}

// One 4 x 4 block: its mean in a channel may differ by less than 0.01 (a sum of 40 over 16 pixels is
// 0.0098; 41 is 0.01005).
TEST(duplicate_frame_filter, block_means_must_differ_by_less_than_one_hundredth_in_each_channel)
{
    const QImage previous = uniform_image(4, 4, qRgb(100, 100, 100));
    for (int channel = 0; channel < 3; ++channel) {
        for (const int total : { 40, 41 }) {
            QImage image = previous.copy();
            for (int i = 0; i < 16; ++i) {
                const int add = total / 16 + (i < total % 16 ? 1 : 0);
                int rgb[3] = { 100, 100, 100 };
                rgb[channel] += add;
                image.setPixel(i % 4, i / 4, qRgb(rgb[0], rgb[1], rgb[2]));
            }
            EXPECT_EQ(duplicate_frame_filter::should_skip(image, previous), total == 40)
                << "channel " << channel << " sum " << total;
            EXPECT_EQ(duplicate_frame_filter::should_skip(previous, image), total == 40);
        }
    }
}

TEST(duplicate_frame_filter, edge_blocks_hold_the_remaining_pixels)
{
    // 5 x 5: blocks of 16, 4, 4 and 1 pixels; only the last, single pixel differs, 3 of 4 match (75%).
    const QImage previous = uniform_image(5, 5, qRgb(30, 30, 30));
    QImage image = previous.copy();
    image.setPixel(4, 4, qRgb(200, 30, 30));
    EXPECT_FALSE(duplicate_frame_filter::should_skip(image, previous));
    // In a 41 x 4 strip (11 blocks) one spoiled edge column leaves 10 of 11 matching (91%).
    const QImage strip = uniform_image(41, 4, qRgb(30, 30, 30));
    QImage changed = strip.copy();
    for (int y = 0; y < 4; ++y)
        changed.setPixel(40, y, qRgb(200, 30, 30));
    EXPECT_TRUE(duplicate_frame_filter::should_skip(changed, strip));
}

TEST(duplicate_frame_filter, greyscale_images_are_read_as_rgb)
{
    QImage grey(64, 36, QImage::Format_Grayscale8);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 64; ++x)
            grey.scanLine(y)[x] = uchar((x * 7 + y * 13) & 0xff);
    EXPECT_TRUE(duplicate_frame_filter::should_skip(grey, grey.convertToFormat(QImage::Format_RGB32)));
    QImage other = grey.copy();
    other.invertPixels();
    EXPECT_FALSE(duplicate_frame_filter::should_skip(grey, other));
}
