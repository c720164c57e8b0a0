/*
 * Exercises image_warper from the bytes of a warp-map file to the pixels it produces. The helpers
 * assemble such files in memory, intact or damaged, and write them to a temporary folder. A warper
 * then goes through open, validate and read_warpmap before apply_warpmap is called on test images.
 * The results are compared with OpenCV's own remap, with values worked out by hand, or with a null
 * image where nothing can be warped.
 */
#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/image_warper.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

using namespace zk::ambrel_camera_processing;
using namespace camera_test;

namespace {

// For output pixel (r, c), the input column is x[r * width + c] and the input row is y[r * width +
// c], both possibly fractional or outside the input.
struct map_planes
{
    int height = 0;
    int width = 0;
    std::vector<float> x; // row after row
    std::vector<float> y;
};

// Joins the magic word, the header's byte count, the header and the raw floats. Header and planes
// are passed separately and not checked against each other, so that the damaged cases can make
// them disagree.
std::string warpmap_bytes(const std::string& json, const std::vector<std::vector<float>>& planes)
{
    std::string s = "warpmap" + le32(std::int32_t(json.size())) + json;
    for (const auto& plane : planes)
        for (const float v : plane)
            s += le_float(v);
    return s;
}

// The sizes go in as JSON numbers, while version and dataformat are quoted strings. The defaults
// are the values the reader accepts, so a case that overrides one of them tests that field alone.
std::string header_json(int height, int width, int depth, const std::string& version = "1.0",
    const std::string& dataformat = "<f4")
{
    return "{\"version\": \"" + version + "\", \"dataformat\": \"" + dataformat
        + "\", \"height\": " + std::to_string(height) + ", \"width\": " + std::to_string(width)
        + ", \"depth\": " + std::to_string(depth) + ", \"camera\": \"front\"}";
}

// The depth is 2 because the x plane and then the y plane follow the header.
std::string warpmap_bytes(const map_planes& m)
{
    return warpmap_bytes(header_json(m.height, m.width, 2), { m.x, m.y });
}

// The callback takes row before column but returns x before y, so an identity map is at(r, c) = {
// c, r }. It runs once per pixel, row by row, which keeps a map drawn from a random generator
// repeatable.
map_planes make_map(int height, int width, const std::function<std::pair<float, float>(int, int)>& at)
{
    map_planes m { height, width, {}, {} };
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const auto [x, y] = at(r, c);
            m.x.push_back(x);
            m.y.push_back(y);
        }
    return m;
}

// Member order matters: path is built from dir, so dir has to be declared first. The folder and
// the file in it go away with the fixture.
struct warper_fixture
{
    QTemporaryDir dir;
    QString path = dir.filePath("camera.warpmap");

    std::unique_ptr<image_warper> load(const std::string& bytes)
    {
        write_bytes(path, bytes);
        auto w = std::make_unique<image_warper>(path.toStdString());
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in
        // functions that return void.
        EXPECT_TRUE(w->open());
        EXPECT_TRUE(w->validate());
        EXPECT_TRUE(w->read_warpmap());
        return w;
    }
};

// The test's own BGRA matrix of an image whose pixels it sets itself.
cv::Mat bgra_of(const QImage& rgb32)
{
    cv::Mat m(rgb32.height(), rgb32.width(), CV_8UC4);
    for (int y = 0; y < rgb32.height(); ++y)
        for (int x = 0; x < rgb32.width(); ++x) {
            const QRgb p = rgb32.pixel(x, y);
            // The Mat is addressed by row and then column, the QImage by x and then y.
            m.at<cv::Vec4b>(y, x)
                = cv::Vec4b(uchar(qBlue(p)), uchar(qGreen(p)), uchar(qRed(p)), uchar(qAlpha(p)));
        }
    return m;
}

// The two map matrices wrap the vectors' memory without copying it, so m must outlive the call.
// The const_cast is needed because the Mat constructor takes a non-const pointer; remap only reads
// the maps.
cv::Mat expected_remap(const cv::Mat& bgra, const map_planes& m)
{
    cv::Mat mx(m.height, m.width, CV_32FC1, const_cast<float*>(m.x.data()));
    cv::Mat my(m.height, m.width, CV_32FC1, const_cast<float*>(m.y.data()));
    cv::Mat out;
    cv::remap(bgra, out, mx, my, cv::INTER_LINEAR, cv::BORDER_WRAP, cv::Scalar::all(0));
    return out;
}

void expect_same_pixels(const QImage& result, const cv::Mat& expected)
{
    // The ASSERTs leave this helper before pixels are read outside either image, but the calling
    // test carries on.
    ASSERT_EQ(result.format(), QImage::Format_RGB32);
    ASSERT_EQ(result.width(), expected.cols);
    ASSERT_EQ(result.height(), expected.rows);
    // Counting first gives one failure with the total instead of one message for each wrong pixel.
    int differing = 0;
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x) {
            const QRgb p = result.pixel(x, y);
            const cv::Vec4b e = expected.at<cv::Vec4b>(y, x);
            // Alpha is left out of the comparison.
            if (qBlue(p) != e[0] || qGreen(p) != e[1] || qRed(p) != e[2])
                ++differing;
        }
    EXPECT_EQ(differing, 0);
}

} // namespace

// A random map, partly outside the input (wrapped), applied to 32-bit, greyscale and 24-bit images:
// each agrees with OpenCV's remap of the test's own 4-channel copy of the pixels.
TEST(image_warper, agrees_with_opencv_remap_for_every_pixel_format)
{
    std::mt19937 rng(99);
    // The range passes both edges of the 61 x 45 input, so wrapping is tested on all four sides.
    std::uniform_real_distribution<float> pos(-30.0f, 90.0f);
    // The braces guarantee that x is drawn before y; the arguments of an ordinary function call
    // have no fixed order.
    const map_planes m = make_map(37, 53, [&](int, int) { return std::pair { pos(rng), pos(rng) }; });
    warper_fixture fx;
    const auto warper = fx.load(warpmap_bytes(m));
    EXPECT_EQ(warper->get_warpmap_height(), 37);
    EXPECT_EQ(warper->get_warpmap_width(), 53);

    const QImage colour = noise_image(61, 45, 5);
    {
        SCOPED_TRACE("RGB32");
        expect_same_pixels(warper->apply_warpmap(colour), expected_remap(bgra_of(colour), m));
    }
    {
        SCOPED_TRACE("Grayscale8");
        QImage grey(61, 45, QImage::Format_Grayscale8);
        // Neighbours in a row differ by 37 modulo 256, so a wrong column or interpolation weight
        // shows. At x = 7, y = 0 the value is 259 & 255 = 3.
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x)
                grey.scanLine(y)[x] = uchar((x * 37 + y * 11) & 0xff);
        QImage asRgb(grey.width(), grey.height(), QImage::Format_RGB32);
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x) {
                const int g = grey.scanLine(y)[x];
                asRgb.setPixel(x, y, qRgb(g, g, g));
            }
        expect_same_pixels(warper->apply_warpmap(grey), expected_remap(bgra_of(asRgb), m));
    }
    {
        SCOPED_TRACE("RGB888 with padded lines");
        // Taking the rows as tightly packed would shift the pixels by one more byte on every row.
        QImage rgb(61, 45, QImage::Format_RGB888); // 183 bytes per pixel row, padded to 184
        for (int y = 0; y < rgb.height(); ++y)
            for (int x = 0; x < rgb.width(); ++x)
                rgb.setPixel(x, y, colour.pixel(x, y));
        expect_same_pixels(warper->apply_warpmap(rgb), expected_remap(bgra_of(colour), m));
    }
    {
        SCOPED_TRACE("a view into a larger image");
        const QImage big = noise_image(80, 60, 6);
        const QImage part = big.copy(0, 0, 61, 45);
        expect_same_pixels(warper->apply_warpmap(part), expected_remap(bgra_of(part), m));
    }
}

// Worked by hand: half a pixel to the right is the rounded mean of two neighbours, and the last column
// mixes with the first.
TEST(image_warper, half_pixel_shift_wraps_around)
{
    const map_planes m = make_map(2, 4, [](int r, int c) { return std::pair { c + 0.5f, float(r) }; });
    warper_fixture fx;
    const auto warper = fx.load(warpmap_bytes(m));
    QImage in(4, 2, QImage::Format_RGB32);
    // Only red varies; constant green and blue reveal swapped channels.
    const int values[2][4] = { { 0, 10, 21, 200 }, { 255, 0, 7, 8 } };
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            in.setPixel(c, r, qRgb(values[r][c], 50, 100));
    const QImage out = warper->apply_warpmap(in);
    ASSERT_EQ(out.size(), QSize(4, 2));
    // Row 0: (0 + 10) / 2 = 5, 15.5 gives 16, 110.5 gives 111, and the last column wraps to (200 +
    // 0) / 2 = 100. Row 1 ends with (8 + 255) / 2 = 131.5, which gives 132.
    const int expected[2][4] = { { 5, 16, 111, 100 }, { 128, 4, 8, 132 } };
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(qRed(out.pixel(c, r)), expected[r][c]) << r << "," << c;
            EXPECT_EQ(qGreen(out.pixel(c, r)), 50);
            EXPECT_EQ(qBlue(out.pixel(c, r)), 100);
        }
}

// The output takes its size from the map, not from the input, and a missing y plane counts as row
// 0.
TEST(image_warper, identity_larger_and_single_plane_maps)
{
    const QImage in = noise_image(6, 5, 3);
    warper_fixture fx;
    {
        SCOPED_TRACE("identity");
        const auto w = fx.load(warpmap_bytes(make_map(5, 6, [](int r, int c) {
            return std::pair { float(c), float(r) };
        })));
        const QImage out = w->apply_warpmap(in);
        EXPECT_EQ(out.format(), QImage::Format_RGB32);
        EXPECT_EQ(out, in);
    }
    {
        SCOPED_TRACE("larger than the input");
        const auto w = fx.load(warpmap_bytes(make_map(9, 13, [](int r, int c) {
            return std::pair { float(c), float(r) };
        })));
        const QImage out = w->apply_warpmap(in);
        ASSERT_EQ(out.size(), QSize(13, 9));
        // The input is 6 wide and 5 high, so x = 7 wraps to 1 and y = 6 wraps to 1.
        EXPECT_EQ(out.pixel(7, 6), in.pixel(1, 1)); // wrapped
    }
    {
        SCOPED_TRACE("depth 1: every pixel samples row 0");
        // The x plane mirrors the columns: output column 0 takes input column 5. With no y plane,
        // all three output rows come out the same.
        std::vector<float> x;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 6; ++c)
                x.push_back(float(5 - c));
        const auto w = fx.load(warpmap_bytes(header_json(3, 6, 1), { x }));
        const QImage out = w->apply_warpmap(in);
        ASSERT_EQ(out.size(), QSize(6, 3));
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 6; ++c)
                EXPECT_EQ(out.pixel(c, r), in.pixel(5 - c, 0));
    }
}

// Damaged warp maps fail at the step that finds the damage, never with a crash or a huge allocation.
TEST(image_warper, damaged_files_fail_at_the_right_step)
{
    // The order is that of the calls, so "fails > step" means that this step must succeed; none
    // has to stay last.
    enum step { opening, validating, reading, none };
    const std::vector<float> plane(6, 1.0f); // 2 x 3
    const std::string good_header = header_json(2, 3, 2);
    struct Case
    {
        const char* name;
        std::string bytes;
        step fails;
    };
    // validate judges the magic word and the header length; the header's content and the plane
    // sizes are left to read_warpmap. In the 40000-column case the plane is complete, so only its
    // size can be the reason for refusal.
    const std::vector<Case> cases {
        { "empty", "", validating },
        { "short magic", "warp", validating },
        { "first magic byte", "Warpmap" + le32(2) + "{}", validating },
        { "last magic byte", "warpmaP" + le32(2) + "{}", validating },
        { "length cut short", "warpmap" + le32(2).substr(0, 3), validating },
        { "negative header length", "warpmap" + le32(-1) + "{}", validating },
        { "header longer than the file", "warpmap" + le32(1 << 30) + good_header, validating },
        { "header not JSON", warpmap_bytes("{version: 1.0", { plane, plane }), reading },
        { "header an array", warpmap_bytes("[1, 2]", { plane, plane }), reading },
        { "empty header", warpmap_bytes("", { plane, plane }), reading },
        { "version 2.0", warpmap_bytes(header_json(2, 3, 2, "2.0"), { plane, plane }), reading },
        { "version as a number",
            warpmap_bytes("{\"version\": 1.0, \"dataformat\": \"<f4\", \"height\": 2, "
                          "\"width\": 3, \"depth\": 2}",
                { plane, plane }),
            reading },
        { "big-endian floats", warpmap_bytes(header_json(2, 3, 2, "1.0", ">f4"), { plane, plane }), reading },
        { "height zero", warpmap_bytes(header_json(0, 3, 2), {}), reading },
        { "width negative", warpmap_bytes(header_json(2, -3, 2), { plane, plane }), reading },
        { "height as text",
            warpmap_bytes("{\"version\": \"1.0\", \"dataformat\": \"<f4\", \"height\": \"2\", "
                          "\"width\": 3, \"depth\": 2}",
                { plane, plane }),
            reading },
        { "depth 0", warpmap_bytes(header_json(2, 3, 0), {}), reading },
        { "depth 3", warpmap_bytes(header_json(2, 3, 3), { plane, plane, plane }), reading },
        { "second plane short", warpmap_bytes(good_header, { plane, { 1.0f, 2.0f } }), reading },
        { "planes missing", warpmap_bytes(good_header, {}), reading },
        { "sizes far beyond the file", warpmap_bytes(header_json(30000, 30000, 2), { plane, plane }),
            reading },
        { "larger than a remap can take",
            warpmap_bytes(header_json(1, 40000, 1), { std::vector<float>(40000) }), reading },
        { "good", warpmap_bytes(good_header, { plane, plane }), none },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warper_fixture fx;
        write_bytes(fx.path, c.bytes);
        image_warper w(fx.path.toStdString());
        ASSERT_TRUE(w.open());
        // The argument is 256 MiB. One case claims a header of 1 GiB and another planes of 30000 *
        // 30000 * 2 * 4 bytes, about 7.2 GB, so memory requested on the header's word alone would
        // not fit.
        const address_space_limit limit(rlim_t(256) << 20);
        EXPECT_EQ(w.validate(), c.fails > validating);
        if (c.fails <= validating)
            continue;
        EXPECT_EQ(w.read_warpmap(), c.fails > reading);
        // After a failed read on a new warper the width stays 0, and apply_warpmap below returns a
        // null image.
        EXPECT_EQ(w.get_warpmap_width(), c.fails > reading ? 3 : 0);
        EXPECT_EQ(w.apply_warpmap(noise_image(3, 2, 1)).isNull(), c.fails <= reading);
    }
    image_warper missing(std::filesystem::path("/nonexistent/camera.warpmap"));
    // Each later step must also report failure by itself when the file could not be opened.
    EXPECT_FALSE(missing.open());
    EXPECT_FALSE(missing.validate());
    EXPECT_FALSE(missing.read_warpmap());
}

// Validate reads the header once per opening; a refused header leaves the maps that were read before.
TEST(image_warper, refused_header_keeps_the_maps_read_before)
{
    warper_fixture fx;
    // Output column c takes input column (c + 1) % 3, a shift by one that wraps.
    const map_planes shift = make_map(2, 3, [](int r, int c) {
        return std::pair { float((c + 1) % 3), float(r) };
    });
    write_bytes(fx.path, warpmap_bytes(shift));
    image_warper w(fx.path.toStdString());
    // There is no open() before this: validate opens the file itself.
    ASSERT_TRUE(w.validate());
    ASSERT_TRUE(w.read_warpmap());

    // The magic word and length are good, so only read_warpmap can refuse version 0.9. The 4 x 4
    // size differs from 2 x 3, so the getters show which maps are held.
    write_bytes(fx.path,
        warpmap_bytes(header_json(4, 4, 2, "0.9"), { std::vector<float>(16), std::vector<float>(16) }));
    EXPECT_TRUE(w.validate()); // not read again while open
    w.close();
    ASSERT_TRUE(w.validate()); // reads the new header from offset 0
    EXPECT_FALSE(w.read_warpmap());
    EXPECT_EQ(w.get_warpmap_width(), 3);
    EXPECT_EQ(w.get_warpmap_height(), 2);
    const QImage in = noise_image(3, 2, 8);
    const QImage out = w.apply_warpmap(in);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.pixel(0, 1), in.pixel(1, 1));
    // Column 2 takes column 3 % 3 = 0, so the old shift map is still in use.
    EXPECT_EQ(out.pixel(2, 0), in.pixel(0, 0));
}

// Covers both ways of having nothing to warp: no map read yet, and a null input once a map is
// loaded.
TEST(image_warper, nothing_to_warp_gives_a_null_image)
{
    warper_fixture fx;
    image_warper before(fx.path.toStdString());
    EXPECT_TRUE(before.apply_warpmap(noise_image(4, 4, 1)).isNull());
    const auto w = fx.load(warpmap_bytes(make_map(2, 2, [](int, int) { return std::pair { 0.0f, 0.0f }; })));
    EXPECT_TRUE(w->apply_warpmap(QImage()).isNull());
}
