#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/solid_frame_filter.hpp>

using zk::ambrel_camera_processing::solid_frame_filter;
using namespace camera_test;

namespace {

// A 320 x 180 thumbnail whose first `uniformBands` bands of 8 rows are one grey and the rest noise.
QImage banded(int uniformBands)
{
    QImage img = noise_image(320, 180, 11);
    for (int y = 0; y < uniformBands * 8; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        std::fill(line, line + img.width(), qRgb(90, 90, 90));
    }
    return img;
}

// One band of 8 rows: half the pixels grey v, half grey v + step (lightness deviation step / 510).
QImage two_greys(int v, int step)
{
    QImage img(16, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            img.setPixel(x, y, (x % 2) ? qRgb(v + step, v + step, v + step) : qRgb(v, v, v));
    return img;
}

} // namespace

TEST(solid_frame_filter, uniform_images_are_skipped_whatever_the_colour)
{
    for (const QRgb colour : { qRgb(0, 0, 0), qRgb(128, 128, 128), qRgb(255, 255, 255), qRgb(200, 30, 10) }) {
        EXPECT_TRUE(solid_frame_filter::should_skip(uniform_image(320, 180, colour))) << std::hex << colour;
        EXPECT_TRUE(solid_frame_filter::should_skip(uniform_image(33, 17, colour, QImage::Format_ARGB32)));
    }
    EXPECT_TRUE(solid_frame_filter::should_skip(uniform_image(1, 1, qRgb(1, 2, 3))));
    EXPECT_TRUE(solid_frame_filter::should_skip(QImage()));
    EXPECT_FALSE(solid_frame_filter::should_skip(noise_image(320, 180, 1)));
}

// 23 bands in a thumbnail: 14 textured bands (61%) keep the frame, 13 (57%) do not.
TEST(solid_frame_filter, sixty_percent_of_textured_bands_keep_a_frame)
{
    EXPECT_FALSE(solid_frame_filter::should_skip(banded(9)));
    EXPECT_TRUE(solid_frame_filter::should_skip(banded(10)));
    // Exactly 60%: 5 bands, 3 textured.
    QImage five = noise_image(20, 40, 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
            five.setPixel(x, y, qRgb(7, 7, 7));
    EXPECT_FALSE(solid_frame_filter::should_skip(five));
}

TEST(solid_frame_filter, a_band_is_textured_above_a_lightness_deviation_of_one_hundredth)
{
    // Deviation 5/510 = 0.0098 and 6/510 = 0.0118; colour does not matter, only lightness.
    EXPECT_TRUE(solid_frame_filter::should_skip(two_greys(100, 5)));
    EXPECT_FALSE(solid_frame_filter::should_skip(two_greys(100, 6)));
    // Red and cyan of the same lightness: no texture for this test.
    QImage hues(16, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            hues.setPixel(x, y, (x % 2) ? qRgb(255, 0, 0) : qRgb(0, 255, 255));
    EXPECT_TRUE(solid_frame_filter::should_skip(hues));
}

TEST(solid_frame_filter, the_last_band_holds_the_remaining_rows)
{
    // 9 rows: a uniform band of 8 and a textured band of 1 row, 1 of 2 textured, so skipped ...
    QImage img = noise_image(30, 9, 2);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 30; ++x)
            img.setPixel(x, y, qRgb(50, 50, 50));
    EXPECT_TRUE(solid_frame_filter::should_skip(img));
    // ... while a textured band of 8 and a uniform last row (1 of 2) is skipped too, and two textured
    // bands are not.
    QImage top = noise_image(30, 9, 2);
    for (int x = 0; x < 30; ++x)
        top.setPixel(x, 8, qRgb(50, 50, 50));
    EXPECT_TRUE(solid_frame_filter::should_skip(top));
    EXPECT_FALSE(solid_frame_filter::should_skip(noise_image(30, 9, 2)));
}

TEST(solid_frame_filter, greyscale_images_are_read_as_rgb)
{
    QImage textured(64, 32, QImage::Format_Grayscale8);
    std::mt19937 rng(3);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            textured.scanLine(y)[x] = uchar(rng() & 0xff);
    EXPECT_FALSE(solid_frame_filter::should_skip(textured));
    EXPECT_TRUE(
        solid_frame_filter::should_skip(uniform_image(64, 32, qRgb(77, 77, 77), QImage::Format_Grayscale8)));
}
