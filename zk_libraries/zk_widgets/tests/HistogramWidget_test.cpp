#include "HistogramWidget.h"

#include <QImage>

#include <gtest/gtest.h>

#include <vector>

namespace {

color_scale scale_with(const std::vector<double>& values, color_scale::keep_points keep = {})
{
    color_scale scale(0.0, 10.0, color_scale::Jet, true, {}, keep);
    scale.set_histogram_data(values);
    return scale;
}

// Height in pixels of the column of pixels that carry exactly this colour.
int vertical_extent(const QImage& image, const QColor& color)
{
    int top = image.height();
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == color) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return bottom < 0 ? 0 : bottom - top + 1;
}

} // namespace

TEST(HistogramWidget, BarHeightsFollowTheCounts)
{
    std::vector<double> values;
    values.insert(values.end(), 10, 1.02);
    values.insert(values.end(), 20, 5.02);
    values.insert(values.end(), 40, 9.02);
    HistogramWidget widget;
    widget.resize(300, 200);
    widget.setColorScale(scale_with(values));
    const std::vector<color_scale::histogram_candle> bins = widget.get_color_scale().get_histogram();
    ASSERT_FALSE(bins.empty());

    const QImage image = widget.getImage(QSize(900, 600)).toImage();
    EXPECT_EQ(image.size(), QSize(900, 600));
    EXPECT_EQ(widget.size(), QSize(300, 200)) << "the widget goes back to its own size";

    std::vector<int> heights;
    for (const auto& bin : bins) {
        if (bin.count > 0) {
            heights.push_back(vertical_extent(image, bin.color));
        }
    }
    ASSERT_EQ(heights.size(), 3u);
    ASSERT_GT(heights[2], 100);
    EXPECT_NEAR(heights[0], heights[2] / 4.0, 2.0);
    EXPECT_NEAR(heights[1], heights[2] / 2.0, 2.0);
}

TEST(HistogramWidget, DegenerateHistogramsDrawFlatOrNothing)
{
    // Every value outside the scale: all counts 0, so no bar has any height.
    HistogramWidget zero;
    zero.setColorScale(scale_with(std::vector<double>(50, 20.0)));
    const QImage flat = zero.getImage(QSize(600, 400)).toImage();
    for (const auto& bin : zero.get_color_scale().get_histogram()) {
        ASSERT_EQ(bin.count, 0);
        EXPECT_EQ(vertical_extent(flat, bin.color), 0);
    }
    EXPECT_EQ(flat.pixelColor(300, 390), QColor(Qt::white)) << "the chart itself is drawn";

    // No histogram yet: nothing is painted, and nothing breaks.
    HistogramWidget empty;
    empty.setColorScale(color_scale(0.0, 10.0, color_scale::Jet, true, {}, {}));
    const QImage blank = empty.getImage(QSize(200, 100)).toImage();
    EXPECT_NE(blank.pixelColor(100, 50), QColor(Qt::white));
}

TEST(HistogramWidget, HiddenBinsAreHatched)
{
    // Values over the whole scale, none kept inside it: every filled bin is hidden.
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) {
        values.push_back(0.005 + i * 0.00999);
    }
    HistogramWidget widget;
    widget.setColorScale(scale_with(values, { true, false, true }));
    for (const auto& bin : widget.get_color_scale().get_histogram()) {
        ASSERT_FALSE(bin.visible);
    }
    const QImage image = widget.getImage(QSize(900, 600)).toImage();
    // The hatching crosses a row of the plot many times; the mean line alone would give 2 pixels.
    int grey = 0;
    for (int x = 0; x < image.width(); ++x) {
        grey += image.pixelColor(x, 300) == QColor(Qt::darkGray) ? 1 : 0;
    }
    EXPECT_GT(grey, 40);
    EXPECT_LT(grey, 600) << "hatched, not filled";
}
