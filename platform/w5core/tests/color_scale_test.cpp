/*
 * Checks how a colour scale turns values into colours, and how image sampling and image loading
 * behave. Scale tests with worked values go through make_scale, which fixes the range at 10 to 20,
 * so a value v sits at position (v - 10) / 10. The scale is then asked for colours, steps, legend
 * stops, histogram bins or tone, or is written to an XML node and parsed back. The image test
 * saves its own picture to a temporary directory first.
 */
#include <W5Core/Color.h>
#include <W5Core/ColorScale.h>
#include <W5Core/Image.h>

#include <QtCore/QTemporaryDir>
#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <limits>

namespace {
// The middle flag of keep governs values inside the range and the outer two the values outside it.
// Where an outer flag is off, map gives an invalid QColor.
color_scale make_scale(
    color_scale::color_map map, bool gradient, color_scale::keep_points keep = { true, true, true })
{
    return color_scale(10.0, 20.0, map, gradient, { false, color_scale::default_solid_color }, keep);
}

TEST(ColorScaleTest, MapNamesRoundTrip)
{
    // Casting the index works only while the maps are numbered from 0 without gaps up to
    // NumColorMaps.
    for (int m = 0; m < color_scale::NumColorMaps; ++m) {
        const auto map = static_cast<color_scale::color_map>(m);
        EXPECT_EQ(color_scale::type_from_string(color_scale::string_to_type(map)), map);
    }
    EXPECT_EQ(color_scale::string_to_type(color_scale::Rainbow), "Rainbow");
    EXPECT_EQ(color_scale::type_from_string("NoSuchMap"), color_scale::None);
    EXPECT_FALSE(color_scale().is_valid());
}

TEST(ColorScaleTest, GradientDiscreteAndKeepFlags)
{
    const color_scale gray = make_scale(color_scale::Gray, true);
    EXPECT_EQ(gray.map(10.0), QColor(0, 0, 0));
    EXPECT_EQ(gray.map(20.0), QColor(255, 255, 255));
    // Halfway gives 0.5 * 255 = 127.5, which is rounded to 128, not cut to 127.
    EXPECT_EQ(gray.map(15.0), QColor(128, 128, 128));
    EXPECT_EQ(gray.map(25.0), QColor(255, 255, 255)); // kept above: end colour

    const color_scale steps = make_scale(color_scale::Gray, false);
    EXPECT_FALSE(steps.is_gradient());
    EXPECT_EQ(steps.num_steps(), color_scale::DiscreteSteps);
    EXPECT_EQ(steps.map(10.1), steps.map(10.9)); // one step
    EXPECT_NE(steps.map(10.9), steps.map(11.1));

    const color_scale cut = make_scale(color_scale::BlueWhiteRed, false, { false, true, false });
    EXPECT_FALSE(cut.map(9.0).isValid());
    EXPECT_FALSE(cut.map(21.0).isValid());
    EXPECT_TRUE(cut.map(15.0).isValid());

    // A qualitative map takes the value itself and ignores the range: 3.0 lies below 10 and still
    // has its own colour, the same as 15 because 15 - 12 = 3.
    const color_scale qualitative = make_scale(color_scale::Qualitative, true);
    EXPECT_EQ(qualitative.map(3.0), qualitative.map(15.0)); // modulo 12
    EXPECT_NE(qualitative.map(3.0), qualitative.map(4.0));

    // Steps are ordered along 0 ... SCALE_RANGE.
    double last = -1;
    // Starting from -1 lets the first step sit at 0 and still pass the strict comparison, which
    // rejects steps that repeat a position or run backwards.
    for (const auto& s : steps) {
        EXPECT_TRUE(s.position.is_valid());
        EXPECT_GT(s.position.value(), last);
        last = s.position.value();
    }
    EXPECT_EQ(last, step_position::SCALE_RANGE);
}

TEST(ColorScaleTest, LegendStopsRunFromZeroToOneWithTheStepColours)
{
    const color_scale gray = make_scale(color_scale::Gray, true);
    const QMap<double, QColor> stops = gray.legend_gradient_stops();
    // The map is keyed by position, so two steps at one position would merge and make it shorter
    // than num_steps.
    ASSERT_EQ(stops.size(), gray.num_steps());
    EXPECT_EQ(stops.firstKey(), 0.0);
    EXPECT_EQ(stops.lastKey(), 1.0);
    EXPECT_EQ(stops.first(), gray.map(10.0));
    EXPECT_EQ(stops.last(), gray.map(20.0));
    EXPECT_TRUE(color_scale().legend_gradient_stops().isEmpty());
}

TEST(ColorScaleTest, NodeRoundTrip)
{
    const color_scale scale(
        -2.5, 7.25, color_scale::Magma, false, { true, QStringLiteral("#123456") }, { true, false, true });
    QDomDocument doc;
    color_scale back;
    ASSERT_TRUE(back.parseNode(scale.writeNode(doc)));
    EXPECT_TRUE(back == scale);
    QDomElement broken = scale.writeNode(doc);
    // QString's own conversion to double accepts the text nan, so checking that the text is a
    // number is not enough to refuse this range.
    broken.setAttribute(QStringLiteral("min"), QStringLiteral("nan"));
    EXPECT_FALSE(back.parseNode(broken));
}

TEST(ColorScaleTest, HistogramCandlesAndStats)
{
    color_scale scale = make_scale(color_scale::Gray, true, { true, true, true });
    EXPECT_TRUE(scale.get_histogram().empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With 256 bins over 10 to 20, 10.0 falls in bin 0, both 12.5 in bin 64 and 20.0 in bin 255,
    // while 25.0, 9.0 and NaN fall in none. That makes the 4 counted below.
    scale.set_histogram_data({ 10.0, 12.5, 12.5, 20.0, 25.0, 9.0, nan });
    const auto candles = scale.get_histogram();
    ASSERT_EQ(candles.size(), 256u);
    EXPECT_EQ(candles[0].count, 1);
    EXPECT_EQ(candles[64].count, 2); // (12.5 - 10) / 10 * 256
    EXPECT_EQ(candles[255].count, 1); // the top value belongs to the last bin
    int inside = 0;
    for (const auto& c : candles)
        inside += c.count;
    EXPECT_EQ(inside, 4) << "values outside the range are left out of the bins";
    EXPECT_DOUBLE_EQ(candles[64].lower_bound, 12.5);
    EXPECT_DOUBLE_EQ(candles[64].upper_bound, 12.5 + 10.0 / 256);
    EXPECT_TRUE(candles[64].visible);
    EXPECT_EQ(candles[0].color, scale.map(10.0 + 5.0 / 256));

    // The statistics take in the values outside the range too and drop only the NaN, so 6 of the 7
    // values count.
    const auto stats = scale.get_stats();
    EXPECT_EQ(stats.count, 6u);
    EXPECT_DOUBLE_EQ(stats.mean, (10.0 + 12.5 + 12.5 + 20.0 + 25.0 + 9.0) / 6);
    EXPECT_EQ(stats.min, 9.0);
    EXPECT_EQ(stats.max, 25.0);

    color_scale hidden = make_scale(color_scale::Gray, true, { true, false, true });
    hidden.set_histogram_data({ 15.0 });
    EXPECT_FALSE(hidden.get_histogram()[128].visible);
}

TEST(ColorScaleTest, LevelsAndShadowRecoveryAdjustPositions)
{
    color_scale scale = make_scale(color_scale::Gray, true);
    EXPECT_FALSE(scale.has_tone());
    EXPECT_EQ(scale.apply_tone(0.3), 0.3);
    // Levels run from 0 to 255 here, so 51 / 255 = 0.2 and 204 / 255 = 0.8. A position p becomes
    // (p - 0.2) / 0.6, held between 0 and 1.
    scale.set_histogram_levels(51, 204, 256); // 0.2 ... 0.8 of the range
    EXPECT_TRUE(scale.has_tone());
    EXPECT_EQ(scale.apply_tone(0.1), 0.0);
    EXPECT_DOUBLE_EQ(scale.apply_tone(0.5), 0.5);
    EXPECT_EQ(scale.apply_tone(0.9), 1.0);
    EXPECT_EQ(scale.map(11.0), QColor(0, 0, 0));
    EXPECT_EQ(scale.map(19.0), QColor(255, 255, 255));

    scale.set_histogram_levels(0, 0, 256); // one level: everything above it is white
    EXPECT_EQ(scale.apply_tone(0.0), 0.0);
    EXPECT_EQ(scale.apply_tone(0.01), 1.0);

    // The levels must go first, as the single level at 0 would turn the recovered position white.
    // The strength 3 is held to 1, where recovery is a square root, so 0.25 becomes 0.5.
    scale.clear_histogram_levels();
    scale.set_shadow_recovery(3.0f);
    EXPECT_EQ(scale.get_shadow_recovery(), 1.0f);
    EXPECT_DOUBLE_EQ(scale.apply_tone(0.25), 0.5);
}

TEST(ColorScaleTest, LevelsAndShadowRecoveryAreSavedWithTheScale)
{
    color_scale scale = make_scale(color_scale::Gray, true);
    scale.set_histogram_levels(12.9, 200.5, 256);
    scale.set_shadow_recovery(0.25f);
    QDomDocument doc;
    color_scale back;
    ASSERT_TRUE(back.parseNode(scale.writeNode(doc)));
    EXPECT_TRUE(back == scale);
    EXPECT_EQ(back.get_histogram_min(), 12.9);
    EXPECT_EQ(back.get_histogram_max(), 200.5);
    EXPECT_EQ(back.get_shadow_recovery(), 0.25f);

    const color_scale plain = make_scale(color_scale::Gray, true);
    // back still holds the levels of the earlier parse, so a node that has none must clear them.
    ASSERT_TRUE(back.parseNode(plain.writeNode(doc)));
    EXPECT_FALSE(back.get_histogram_min());
    EXPECT_FALSE(back == scale);
}

TEST(ColorTest, BilinearSampleClampsAndInterpolates)
{
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0, 0, 0, 255));
    image.setPixel(1, 0, qRgba(200, 100, 50, 255));
    // The image is one pixel high, so the rows 3 and -3 used below are both held to row 0.
    EXPECT_EQ(W5Color::BilinearFilterImage(image, 0.5, 0.0), qRgba(100, 50, 25, 255));
    EXPECT_EQ(W5Color::BilinearFilterImage(image, -10.0, 3.0), qRgba(0, 0, 0, 255));
    EXPECT_EQ(W5Color::BilinearFilterImage(image, 10.0, -3.0), qRgba(200, 100, 50, 255));
    EXPECT_EQ(W5Color::BilinearFilterImage(QImage(), 0, 0), qRgb(0, 0, 0));
    const QColor random = W5Color::randomColor();
    EXPECT_EQ(random.hsvSaturation(), 255);
    EXPECT_EQ(random.value(), 255);
}

TEST(ImageTest, OpensOnDemandAndMakesThumbnails)
{
    QTemporaryDir dir;
    QImage source(400, 100, QImage::Format_RGB32);
    source.fill(qRgb(1, 2, 3));
    const QString path = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(source.save(path));

    W5Image image(path);
    EXPECT_FALSE(image.isLoaded());
    ASSERT_TRUE(image.open());
    EXPECT_EQ(image.getImage().size(), QSize(400, 100));
    const W5Image copy = image; // shares the pixels
    image.close();
    EXPECT_FALSE(image.isLoaded());
    EXPECT_TRUE(copy.isLoaded());
    // The thumbnail can be had although the image is closed, and it keeps the 4 to 1 shape.
    EXPECT_EQ(image.getThumbnail().size(), QSize(200, 50));

    W5Image missing(dir.filePath(QStringLiteral("none.png")));
    EXPECT_FALSE(missing.open());
    EXPECT_TRUE(missing.getThumbnail().isNull());

    bool png = false;
    for (const auto& filter : W5Image::getImportFilters())
        png = png || filter.getFullDescription() == QStringLiteral("png (*.png)");
    EXPECT_TRUE(png);
}
} // namespace
