/*
 * Draws the split tiles, the plane preview and the fitted sphere in a main view and checks them by
 * their material parameters or by the pixels they change. The overlays live in the renderer's
 * shared resources, and the tests change them there between frames. For the split tiles, enable()
 * stores the input and marks them dirty, and the next draw builds them and clears the mark. The
 * sphere instead keeps its resources when it is moved, resized or recoloured. Lighting is off in
 * the pixel tests, so expected colours follow from plain alpha blending over the background.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/preview_overlays.hpp>

#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/UCS.h>

#include <cmath>
#include <variant>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// The colour of an empty frame, 51 in each channel; any other colour counts as drawn by an
// overlay.
const QColor ov_background(0x33, 0x33, 0x33);

// What a colour of the alpha blended once over the background gives.
QColor ov_over(const QColor& c, double alpha, const QColor& under)
{
    // A channel of 255 at alpha 0.2 over 51 gives 51 + 40.8 = 91.8, rounded to 92. For two layers,
    // the first result is passed in as the colour underneath.
    auto mix = [alpha](int a, int b) { return int(std::lround(a * alpha + b * (1.0 - alpha))); };
    return QColor(mix(c.red(), under.red()), mix(c.green(), under.green()), mix(c.blue(), under.blue()));
}

std::string ov_name(const QColor& c)
{
    return c.name().toStdString();
}

// Reads only the first pass of the first technique. If the parameter holds something other than a
// Vector3f, std::get throws and the test fails.
Eigen::Vector3f ov_vector(const zk::db::material& m, const char* name)
{
    const auto& parameters = m.techniques().front()->passes.front().parameters;
    return std::get<Eigen::Vector3f>(parameters.value(QString::fromLatin1(name)));
}

} // namespace

class Overlays : public gl_fixture
{ };

TEST_F(Overlays, SplitTilesStartWithTheColumnHoldingTheBoxMinimumAndOverlapTheirNeighbours)
{
    render_view view(f(), true);
    split_preview_overlay& split = *view.renderer->shared_resources()->split_preview;
    EXPECT_FALSE(split.enabled);
    EXPECT_EQ(split_preview_overlay::outline_color(), QColor(15, 35, 247, 127));
    UnstructuredPointCloud cloud;
    UCS ucs;
    struct row
    {
        const char* what;
        Eigen::AlignedBox3d box;
        Eigen::Vector3d origin;
        double tile, overlap;
        std::vector<float> xs, ys;
    };
    // Tile centres lie at the origin plus whole tiles, each covering half a tile to either side.
    // In "shifted" the minimum -2.3 falls in the column at -2, which covers -2.5 to -1.5, and the
    // column at 0 ends exactly at the maximum 0.5, so none follows. In "right" the tile is 2: the
    // column at 4 covers 3 to 5, and y from -1.2 to 0.4 needs the rows at -2 and 0.
    const std::vector<row> rows {
        { "one column", { Eigen::Vector3d(0.1, 0.1, 0), Eigen::Vector3d(0.6, 0.5, 1) }, { 0.3, 0.3, 0 }, 1.0, 0.0, { 0.3f }, { 0.3f } },
        // The box starts below origin - half: the first column moves left by whole tiles.
        { "shifted", { Eigen::Vector3d(-2.3, 0, 0), Eigen::Vector3d(0.5, 0.3, 1) }, { 0, 0, 0 }, 1.0, 0.2,
            { -2.0f, -1.0f, 0.0f }, { 0.0f } },
        // A box beyond the origin: the first column moves right.
        { "right", { Eigen::Vector3d(3.7, -1.2, 0), Eigen::Vector3d(4.2, 0.4, 1) }, { 0, 0, 0 }, 2.0, 0.4,
            { 4.0f }, { -2.0f, 0.0f } },
    };
    for (const row& r : rows) {
        split.enable(&cloud, &ucs, r.box, r.origin, r.tile, r.overlap);
        EXPECT_TRUE(split.enabled && split.dirty);
        split.draw(*view.renderer);
        EXPECT_FALSE(split.dirty);
        ASSERT_EQ(split.tile_resources.size(), r.xs.size() * r.ys.size()) << r.what;
        ASSERT_EQ(split.outline_resources.size(), split.tile_resources.size());
        // Tiles are stored column by column with y running fastest, as the nested loops expect: in
        // "right", k = 0 is (4, -2) and k = 1 is (4, 0).
        std::size_t k = 0;
        for (float x : r.xs) {
            for (float y : r.ys) {
                const Eigen::Vector3f offset = ov_vector(*split.tile_materials[k], "offset");
                EXPECT_FLOAT_EQ(offset.x(), x) << r.what << " " << k;
                EXPECT_FLOAT_EQ(offset.y(), y) << r.what << " " << k;
                EXPECT_FLOAT_EQ(offset.z(), 0.5f);
                // Each tile is tile + overlap wide, centres a tile apart.
                const Eigen::Vector3f scale = ov_vector(*split.tile_materials[k], "scale");
                // The scale is half the width: a tile of 1 with an overlap of 0.2 gives 0.6. The
                // overlap widens the tiles but does not move their centres.
                EXPECT_FLOAT_EQ(scale.x(), float((r.tile + r.overlap) * 0.5)) << r.what;
                EXPECT_FLOAT_EQ(scale.z(), 0.5f);
                EXPECT_EQ(ov_vector(*split.outline_materials[k], "offset"), offset);
                // Both corners are cast to float before subtracting, because the comparison is
                // exact and a difference taken in double could round differently.
                EXPECT_EQ(ov_vector(*split.tile_materials[k], "clip_scale"), Eigen::Vector3f(r.box.max().cast<float>() - r.box.min().cast<float>()));
                ++k;
            }
        }
    }
    // Every enable rebuilds, even with the same values.
    const gl_rendering_resources* before = split.tile_resources.front();
    split.enable(&cloud, &ucs, rows.back().box, rows.back().origin, rows.back().tile, rows.back().overlap);
    EXPECT_TRUE(split.dirty);
    split.draw(*view.renderer);
    EXPECT_NE(split.tile_resources.front(), before);
    split.disable();
    EXPECT_FALSE(split.enabled);
    EXPECT_TRUE(split.model.isNull());
    // Without the cloud there is no frame to place tiles in: none are built.
    split.dirty = true;
    // The mark was set by hand because enable() would also supply a cloud. A dirty draw without
    // one has to leave the list empty, with no tiles kept from the last build.
    split.draw(*view.renderer);
    EXPECT_TRUE(split.tile_resources.empty());
}

TEST_F(Overlays, SplitTilesTintTheViewOnceAndTwiceWhereTheyOverlapWithOutlinesAroundThem)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    split_preview_overlay& split = *view.renderer->shared_resources()->split_preview;
    UnstructuredPointCloud cloud;
    UCS ucs;
    // Two columns and one row: tiles of 3 centred at x = 0 and 2, overlapping between 0.5 and 1.5.
    split.enable(&cloud, &ucs, { Eigen::Vector3d(-1.0, -1.0, 0.0), Eigen::Vector3d(3.0, 1.0, 0.5) }, { 0, 0, 0 }, 2.0, 1.0);
    const QImage frame = view.draw();
    const QColor tile = split_preview_overlay::tile_color();
    const QColor once = ov_over(tile, tile.alphaF(), ov_background);
    const QColor twice = ov_over(tile, tile.alphaF(), once);
    // x = -0.4 lies in the first tile only, which spans -1.5 to 1.5, while x = 1.0 below also lies
    // in the second, which spans 0.5 to 3.5.
    const QPoint single = view_pixel(*view.camera, { -0.4, 0.3, 0.5 });
    const QPoint overlapped = view_pixel(*view.camera, { 1.0, 0.3, 0.5 });
    EXPECT_TRUE(near_color(frame.pixelColor(single), once, 2)) << ov_name(frame.pixelColor(single)) << " " << ov_name(once);
    EXPECT_TRUE(near_color(frame.pixelColor(overlapped), twice, 2)) << ov_name(frame.pixelColor(overlapped)) << " " << ov_name(twice);
    EXPECT_EQ(frame.pixelColor(view_pixel(*view.camera, { -2.5, 2.5, 0 })), ov_background);
    // The outlines are blue lines over the background.
    const int blue = count_pixels(frame, [](const QColor& c) { return c.blue() > c.red() + 60 && c.blue() > c.green() + 40; });
    EXPECT_GT(blue, 30);
    split.disable();
    const QImage off = view.draw();
    EXPECT_EQ(off.pixelColor(single), ov_background);
    EXPECT_EQ(count_pixels(off, [](const QColor& c) { return c != ov_background; }), 0);
}

TEST_F(Overlays, ThePlanePreviewIsALightYellowSquareThroughThePointAsWideAsTheBox)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    plane_preview_overlay& plane = *view.renderer->shared_resources()->plane_preview;
    EXPECT_FALSE(plane.enabled);
    EXPECT_EQ(count_pixels(view.draw(), [](const QColor& c) { return c != ov_background; }), 0);
    UnstructuredPointCloud cloud;
    // The model's frame is shifted by (1, 0, 0): the plane passes through (0.5, 0.2, 1) globally.
    cloud.safeSetGlobalModelViewMatrix(Eigen::Affine3d(Eigen::Translation3d(1.0, 0.0, 0.0)));
    // Its grid lines fall every 1.2 along x and every 0.6 along y, from there.
    plane.enable(&cloud, { Eigen::Vector3d(0, 0, -5), Eigen::Vector3d(6, 3, 5) }, { -0.5, 0.2, 1.0 });
    const QImage frame = view.draw();
    // Red and green come to 92 and blue to 66, a slight tint on the grey of 51.
    const QColor fill = ov_over(QColor::fromRgbF(1.0, 1.0, 0.5), 0.2, ov_background);
    // Halfway between grid lines, at x 0.5 and 1.7 and at y 0.2 and 0.8, so the pixel shows the
    // fill and not a line.
    const QPoint centre = view_pixel(*view.camera, { 1.1, 0.5, 1.0 });
    EXPECT_TRUE(near_color(frame.pixelColor(centre), fill, 2)) << ov_name(frame.pixelColor(centre)) << " " << ov_name(fill);
    // Twice as wide as deep, like the box; nothing beyond.
    int wide = 0, deep = 0;
    // Counts along the one row and the one column through the sample pixel. At about 9 below the
    // camera the 6 by 3 plane is some 28 by 14 pixels, so a single edge pixel shifts the ratio
    // noticeably, hence the wide tolerance.
    for (int x = 0; x < kViewWidth; ++x)
        wide += frame.pixelColor(x, centre.y()) != ov_background ? 1 : 0;
    for (int y = 0; y < kViewHeight; ++y)
        deep += frame.pixelColor(centre.x(), y) != ov_background ? 1 : 0;
    EXPECT_NEAR(double(wide) / deep, 2.0, 0.35) << wide << " " << deep;
    // This point is 3.6 from the plane's point in y, more than the box's whole depth of 3.
    EXPECT_EQ(frame.pixelColor(view_pixel(*view.camera, { 1.1, 3.8, 1.0 })), ov_background);
    plane.disable();
    EXPECT_EQ(view.draw().pixelColor(centre), ov_background);
}

TEST_F(Overlays, TheFittedSphereIsHiddenUntilShownThenMovesAndResizesWithoutARebuild)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    reference_fitted_sphere& sphere = *view.renderer->shared_resources()->fitted_sphere;
    EXPECT_FALSE(sphere.visible);
    EXPECT_EQ(sphere.color, QColor(Qt::red));
    EXPECT_FLOAT_EQ(sphere.radius, 1.0f);
    EXPECT_FLOAT_EQ(sphere.opacity, 0.5f);
    // Red at opacity 0.5 over the background gives about (153, 26, 26), just inside these limits,
    // while the background itself fails all three.
    auto red = [](const QColor& c) { return c.red() > 150 && c.green() < 40 && c.blue() < 40; };
    EXPECT_EQ(count_pixels(view.draw(), red), 0);

    sphere.visible = true;
    const QImage shown = view.draw();
    EXPECT_TRUE(red(shown.pixelColor(view_pixel(*view.camera, { 0, 0, 0 }))));
    // Radius 1 about 10 below a camera whose 48 rows span 60 degrees: about pi * 4.2^2 pixels.
    const double pixelsPerUnit = 24.0 / std::tan(M_PI / 6.0) / 10.0;
    const int big = count_pixels(shown, red);
    // One unit is about 4.16 pixels, so some 54 pixels are expected. The 30 percent margin allows
    // for the coarse edge of so small a disc.
    EXPECT_NEAR(big, M_PI * pixelsPerUnit * pixelsPerUnit, 0.3 * M_PI * pixelsPerUnit * pixelsPerUnit);

    // The same pointer after the three setters shows that they changed the sphere without building
    // new geometry.
    const gl_rendering_resources* resources = sphere.get_resources();
    sphere.set_position(2.0f, 1.0f, 0.0f);
    sphere.set_radius(2.0f);
    sphere.set_color(QColor(0, 0, 255));
    const QImage moved = view.draw();
    EXPECT_EQ(sphere.get_resources(), resources);
    auto blue = [](const QColor& c) { return c.blue() > 150 && c.red() < 40 && c.green() < 40; };
    EXPECT_TRUE(blue(moved.pixelColor(view_pixel(*view.camera, { 2.0, 1.0, 0.0 }))));
    EXPECT_EQ(count_pixels(moved, red), 0);
    const double area = count_pixels(moved, blue);
    // Doubling the radius makes the area four times as large. The tolerance covers edge pixels and
    // the perspective of a larger sphere away from the centre.
    EXPECT_NEAR(area / big, 4.0, 1.2);
    sphere.visible = false;
    EXPECT_EQ(count_pixels(view.draw(), blue), 0);
    // Puts back the position, radius and colour the test started with, since the sphere belongs to
    // the shared resources and not to this test.
    sphere.set_position(0, 0, 0);
    sphere.set_radius(1.0f);
    sphere.set_color(Qt::red);
}
