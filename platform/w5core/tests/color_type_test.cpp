/*
 * Checks layers of values: how they become greys and colours, how a single channel or a luminance
 * is drawn from them, and how they are stored in a file. A layer gets a name and a type tag, then
 * allocateData makes room before values are written through data or readData. Tone changes act on
 * the colours from rgb_mapping and leave the stored values alone. In the file tests one layer
 * writes and is destroyed, and a fresh one with the same name, tag and path reads, told how many
 * points to expect.
 */
#include <W5Core/ColorType.h>
#include <W5Core/File.h>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <optional>
#include <limits>
#include <memory>

namespace {
// Sets no value range, so a test that needs one gives it through setMinValue and setMaxValue or
// through pseudoColorize.
std::unique_ptr<ColorType> scalar_layer(std::initializer_list<float> values)
{
    auto layer = std::make_unique<ColorType>(QStringLiteral("Intensity"), QStringLiteral("1f"));
    layer->allocateData(static_cast<std::uint32_t>(values.size()));
    std::copy(values.begin(), values.end(), layer->data<float>());
    return layer;
}

// Red stands for the grey, since the three channels of a grey are equal.
unsigned grey_of(const ColorType& layer, std::uint32_t i)
{
    return layer.rgb_mapping(i).r;
}

TEST(ColorTypeGreyTest, ScalarsUseTheirDisplayRange)
{
    auto layer = scalar_layer({ 0.0f, 2.5f, 5.0f, 10.0f, 12.0f, std::numeric_limits<float>::quiet_NaN() });
    layer->pseudoColorize(0.0, 10.0, color_scale::Gray);
    // Over 0 to 10, 2.5 gives 63.75 and so 64, 5 gives 127.5 and so 128, 12 is held at 255, and
    // NaN becomes 0.
    EXPECT_EQ(layer->computeGrayImage(), (std::vector<std::uint8_t> { 0, 64, 128, 255, 255, 0 }));

    // Without a colour scale: the mapped range, else the value range.
    auto plain = scalar_layer({ 1.0f, 2.0f, 3.0f });
    plain->setMinValue(1.0);
    plain->setMaxValue(3.0);
    EXPECT_EQ(plain->computeGrayImage(), (std::vector<std::uint8_t> { 0, 128, 255 }));
    // The mapped range wins over the value range: over 2 to 3, the value 2 drops from 128 to 0.
    plain->setMinMappedValue(2.0);
    plain->setMaxMappedValue(3.0);
    EXPECT_EQ(plain->computeGrayImage(), (std::vector<std::uint8_t> { 0, 0, 255 }));
}

TEST(ColorTypeGreyTest, ConstantLayersAndLayersWithoutValues)
{
    auto constant = scalar_layer({ 4.0f, 4.0f });
    // With minimum and maximum equal there is no span to divide by, so the grey is a fixed choice:
    // 128 without a colour scale, 0 with this one.
    constant->setMinValue(4.0);
    constant->setMaxValue(4.0);
    EXPECT_EQ(constant->computeGrayImage(), (std::vector<std::uint8_t> { 128, 128 }))
        << "shown mid grey, as rgb_mapping shows it";
    EXPECT_EQ(grey_of(*constant, 0), 128u);
    constant->pseudoColorize(4.0, 4.0, color_scale::Gray); // min == max maps to the start
    EXPECT_EQ(constant->computeGrayImage(), (std::vector<std::uint8_t> { 0, 0 }));

    ColorType empty(QStringLiteral("Nothing"), QStringLiteral("1f"));
    EXPECT_TRUE(empty.computeGrayImage().empty());
}

TEST(ColorTypeGreyTest, ColourLayersUseLuminance)
{
    ColorType rgb(QStringLiteral("RGB"), QStringLiteral("3b"));
    rgb.allocateData(3);
    auto* c = rgb.data<zk::color_rgb<unsigned char>>();
    c[0] = { 255, 0, 0 }; // 76.245
    c[1] = { 0, 255, 0 }; // 149.685
    c[2] = { 10, 20, 30 }; // 18.15
    EXPECT_EQ(rgb.computeGrayImage(), (std::vector<std::uint8_t> { 76, 150, 18 }));
}

// Byte channels map to 0 ... 1, float channels stay as they are; a layer of one channel has no scalar.
TEST(ColorTypeScalarTest, ChannelsLuminanceAndRange)
{
    ColorType rgb(QStringLiteral("Color"), QStringLiteral("3b"));
    rgb.allocateData(2);
    auto* c = rgb.data<zk::color_rgb<unsigned char>>();
    c[0] = { 255, 0, 51 };
    c[1] = { 10, 20, 30 };
    // Rows are the methods, columns the two points: red, green, blue, the mean of the three, then
    // luminance. For the first point the mean is (255 + 0 + 51) / 3 / 255 = 0.4.
    const double expected[5][2] = { { 1.0, 10 / 255.0 }, { 0.0, 20 / 255.0 }, { 0.2, 30 / 255.0 },
        { 306 / 765.0, 20 / 255.0 }, { (0.299 * 255 + 0.114 * 51) / 255, (2.99 + 11.74 + 3.42) / 255 } };
    for (int method = 0; method < 5; ++method) {
        // toScalar hands over a new layer that the caller must delete.
        std::unique_ptr<ColorType> scalar(rgb.toScalar(method));
        ASSERT_NE(scalar, nullptr);
        EXPECT_EQ(scalar->getTypeTag(), QStringLiteral("1f"));
        EXPECT_EQ(scalar->getColorName(), QStringLiteral("Color"));
        ASSERT_EQ(scalar->getNumPoints(), 2u);
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(scalar->cast<double>(i), expected[method][i], 1e-6) << method;
    }
    EXPECT_EQ(rgb.toScalar(5), nullptr);

    ColorType normals(QStringLiteral("Inclination"), QStringLiteral("3f"));
    normals.allocateData(1);
    static_cast<float*>(normals.readData())[0] = -0.5f;
    std::unique_ptr<ColorType> red(normals.toScalar(0));
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->cast<double>(0), -0.5);
    ColorType single(QStringLiteral("Distance"), QStringLiteral("1f"));
    single.allocateData(1);
    EXPECT_EQ(single.toScalar(4), nullptr);
}

TEST(ColorTypeToneTest, StretchAndShadowChangeColoursButNotValues)
{
    auto layer = scalar_layer({ 0.0f, 2.5f, 5.0f, 7.5f, 10.0f });
    layer->pseudoColorize(0.0, 10.0, color_scale::Gray);
    const auto greyBefore = layer->computeGrayImage();
    // The levels are part of the colour scale, so this copy, taken before any are set, brings back
    // the untoned colours at the end.
    const color_scale saved = layer->getColorScale();
    EXPECT_FALSE(layer->getMinHistogram());
    EXPECT_FALSE(layer->getMaxHistogram());

    // Levels 64 ... 191: 2.5 (grey 63.75) is black, 5 mid grey, 7.5 (191.25) white.
    layer->histogramStretch(64, 191, 256);
    EXPECT_EQ(layer->getMinHistogram(), 64.0);
    EXPECT_EQ(layer->getMaxHistogram(), 191.0);
    EXPECT_EQ(grey_of(*layer, 1), 0u);
    EXPECT_EQ(grey_of(*layer, 2), 128u); // (127.5 - 64) / 127
    EXPECT_EQ(grey_of(*layer, 3), 255u);
    EXPECT_EQ(layer->computeGrayImage(), greyBefore) << "the levels refer to the unstretched image";
    EXPECT_EQ(layer->data<float>()[1], 2.5f);

    // Shadow recovery 1 takes the square root before the levels: 2.5 -> 0.5 -> (127.5 - 64) / 127.
    layer->shadowRecovery(1.0f);
    // The order matters: with the levels first, 2.5 would be cut to 0, and its square root would
    // still be black.
    EXPECT_EQ(grey_of(*layer, 1), 128u);

    layer->setColorScale(saved);
    EXPECT_FALSE(layer->getMinHistogram());
    EXPECT_EQ(grey_of(*layer, 1), 64u);
}

TEST(ColorTypeToneTest, ColourLayersAreStretchedPerChannel)
{
    ColorType rgb(QStringLiteral("RGB"), QStringLiteral("3b"));
    rgb.allocateData(1);
    rgb.data<zk::color_rgb<unsigned char>>()[0] = { 64, 16, 0 };
    rgb.shadowRecovery(1.0f);
    const auto lifted = rgb.rgb_mapping(0);
    EXPECT_EQ(lifted.r, 128); // 255 * sqrt(64 / 255) = 127.75
    EXPECT_EQ(lifted.g, 64); // 63.87
    EXPECT_EQ(lifted.b, 0);
    // Recovery is set back to 0 so that the levels act alone. Left at 1, it would lift 16 to 63.87
    // before the levels, and green would come out near white, not 0.
    rgb.shadowRecovery(0.0f);
    rgb.histogramStretch(16, 64, 256);
    const auto stretched = rgb.rgb_mapping(0);
    EXPECT_EQ(stretched.r, 255);
    EXPECT_EQ(stretched.g, 0);
    EXPECT_EQ(rgb.data<zk::color_rgb<unsigned char>>()[0].r, 64) << "values are never rewritten";
}
// A layer with no cloud, as texture coordinates beside a photograph are kept: its file is found at
// the photograph's path with the suffix replaced by the type tag, and read back with the count the
// reader expects.
TEST(ColorTypeFileTest, OwnerlessLayerFileSitsBesideItsNamesakeAndReadsWithAnExpectedCount)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString photo = dir.filePath(QStringLiteral("shot 1.jpg"));
    constexpr std::uint32_t count = 500;
    {
        // The writing layer lives only in this block, so the values checked later come from the
        // file and not from its memory.
        ColorType uv(QStringLiteral("shot 1"), QStringLiteral("2f"));
        ASSERT_TRUE(uv.allocateData(count));
        for (std::uint32_t i = 0; i < count; ++i)
            uv.data<Eigen::Vector2f>()[i] = Eigen::Vector2f(0.001f * i, 1.0f - 0.002f * i);
        uv.setPathName(dir.path());
        ASSERT_TRUE(uv.writeData(QString()));
        EXPECT_EQ(uv.getLocation(), W5File::replaceLastSuffix(photo, QStringLiteral("2f")));
    }
    // A slash in the name must not split it into a directory and a file, so the default name is
    // the sanitised one plus the tag.
    EXPECT_EQ(ColorType(QStringLiteral("a/b"), QStringLiteral("3b")).defaultFileName(),
        W5File::sanitizeFilename(QStringLiteral("a/b")) + QStringLiteral(".3b"));

    const auto reader = [&](std::optional<std::uint32_t> expected) {
        auto layer = std::make_unique<ColorType>(QStringLiteral("shot 1"), QStringLiteral("2f"));
        layer->setPathName(dir.path());
        if (expected)
            layer->setExpectedCount(*expected);
        return layer;
    };
    auto read = reader(count);
    const auto* values = static_cast<const Eigen::Vector2f*>(read->readData());
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(read->getNumPoints(), count);
    // The two ends, a neighbour and the middle are enough to show a shifted start, swapped
    // components or a short read.
    for (std::uint32_t i : { 0u, 1u, 250u, count - 1 }) {
        EXPECT_FLOAT_EQ(values[i].x(), 0.001f * i);
        EXPECT_FLOAT_EQ(values[i].y(), 1.0f - 0.002f * i);
    }

    // No count, a wrong one, and one far beyond what the file can hold: nothing is read, and the
    // last is refused before anything that size is allocated.
    const struct
    {
        const char* what;
        std::optional<std::uint32_t> expected;
    } refusals[] = { { "no count", std::nullopt }, { "one short", count - 1 }, { "one more", count + 1 },
        { "forged", 0xFFFFFFF0u } };
    // At two floats a point, the last count would ask for about 34 GB, while the file was written
    // with 500 points, or 4000 bytes of values.
    for (const auto& r : refusals) {
        auto layer = reader(r.expected);
        EXPECT_EQ(layer->readData(), nullptr) << r.what;
        EXPECT_FALSE(layer->is_data_loaded()) << r.what;
    }
}

} // namespace

TEST(ColorTypeFileTest, ALayerOfNoCloudReadsTheCountItExpects)
{
    QTemporaryDir dir;
    {
        ColorType written(QStringLiteral("uv"), QStringLiteral("2f"));
        ASSERT_TRUE(written.allocateData(3));
        // Three points of two floats make six values, 0 to 2.5 in steps of 0.5, so the last, v[5],
        // is 2.5.
        float* v = static_cast<float*>(written.readData());
        for (int i = 0; i < 6; ++i)
            v[i] = 0.5f * float(i);
        written.setPathName(dir.path());
        ASSERT_TRUE(written.writeData());
    }
    struct read_case
    {
        const char* name;
        std::optional<std::uint32_t> expected;
        bool reads;
    };
    // The count must match the file exactly. A smaller one is refused as well, and does not read
    // just the first points.
    const read_case cases[] = { { "no count", std::nullopt, false }, { "right count", 3u, true },
        { "more values than the file", 4u, false }, { "fewer values than the file", 2u, false } };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorType layer(QStringLiteral("uv"), QStringLiteral("2f"));
        layer.setPathName(dir.path());
        if (c.expected)
            layer.setExpectedCount(*c.expected);
        const auto* v = static_cast<const float*>(layer.readData());
        ASSERT_EQ(v != nullptr, c.reads);
        if (v != nullptr) {
            EXPECT_EQ(layer.getNumPoints(), 3u);
            EXPECT_EQ(v[5], 2.5f);
        }
    }
}
