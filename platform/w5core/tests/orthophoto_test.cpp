#include <W5Core/Orthophoto.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(orthophoto, depth_values_must_cover_the_image_and_read_nan_outside)
{
    Orthophoto photo;
    photo.setPixelResolution(3, 2);
    photo.setDepthValues({ 1, 2, 3 }); // refused: 3 values for 6 pixels
    EXPECT_FALSE(photo.has_depth_data());
    photo.setDepthValues({ 0.1f, 0.2f, 0.3f, 0.4f, std::nanf(""), 0.6f });
    ASSERT_TRUE(photo.has_depth_data());
    EXPECT_FLOAT_EQ(float(photo.depth(2, 0)), 0.3f);
    EXPECT_FLOAT_EQ(float(photo.depth(0, 1)), 0.4f);
    EXPECT_TRUE(std::isnan(photo.depth(1, 1)));
    EXPECT_TRUE(std::isnan(photo.depth(3, 0)));
    EXPECT_TRUE(std::isnan(photo.depth(0, -1)));
    photo.setDepthValues({});
    EXPECT_FALSE(photo.has_depth_data());
}

TEST(orthophoto, a_blueprint_shows_its_opacity_between_background_and_foreground)
{
    QTemporaryDir dir;
    QImage counts(2, 1, QImage::Format_ARGB32);
    counts.setPixel(0, 0, qRgba(255, 255, 255, 0));
    counts.setPixel(1, 0, qRgba(255, 255, 255, 255));
    const QString path = dir.filePath("xray.png");
    ASSERT_TRUE(counts.save(path));
    Orthoblueprint blueprint;
    blueprint.setBackgroundColor(QColor(200, 220, 240));
    blueprint.setForegroundColor(QColor(10, 20, 30));
    blueprint.getImage().setFilename(path);
    QImage* shown = blueprint.getRenderedImage();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->pixel(0, 0), qRgb(200, 220, 240));
    EXPECT_EQ(shown->pixel(1, 0), qRgb(10, 20, 30));
    // A copy is independent and keeps the projection.
    blueprint.setPixelResolution(2, 1);
    Orthoblueprint copy(blueprint);
    EXPECT_EQ(copy.getImageWidth(), 2);
    EXPECT_EQ(copy.foregroundColor(), QColor(10, 20, 30));
}

} // namespace
