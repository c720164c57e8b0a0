/*
 * Checks eye-dome lighting, which darkens a pixel according to how much nearer its neighbours are.
 * Synthetic point clouds put known colours and distances at known pixels, so the shaded result can
 * be compared with a computed colour, with the unshaded frame, with the full-resolution
 * framebuffer or with a stored image. Ordinary lighting is switched off throughout, leaving the
 * eye-dome shading as the only thing that changes a colour. Settings are edited through a
 * reference into the camera's draw options and take effect on the next draw.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/edl_resources.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>

#include <cmath>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

const QColor edl_far_color(200, 120, 60);
const QColor edl_near_color(60, 160, 220);

// A far wall at distance 60 over columns 10..40 and rows 10..38, with a near strip at distance 50
// over columns 27..33 and rows 14..34 in front of it.
std::vector<rt_point> edl_wall_and_strip()
{
    // One point per pixel: 31 columns by 29 rows give 899 points. A strip pixel gets only its near
    // point, so there is no wall point hidden behind it.
    std::vector<rt_point> points;
    for (int row = 10; row <= 38; ++row)
        for (int column = 10; column <= 40; ++column) {
            const bool strip = column >= 27 && column <= 33 && row >= 14 && row <= 34;
            points.push_back({ column, row, strip ? 50.0 : 60.0, strip ? edl_near_color : edl_far_color });
        }
    return points;
}

// The shading's depth of a point at a distance: grows towards the eye, linear in the distance.
double edl_denormalized(const camera_manager& camera, double distance)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Vector4d clip = projection->getProjectionMatrix() * Eigen::Vector4d(0, 0, -distance, 1);
    // Maps clip space from -1..1 to window depth 0..1. For an orthographic projection this is
    // already linear in the distance.
    double z = clip.z() / clip.w() * 0.5 + 0.5;
    if (camera.get_camera()->getProjectionType() == Camera::Perspective) {
        const double n = projection->getNearPlane();
        const double f = projection->getFarPlane();
        // Undoes the perspective division. With a standard projection matrix the result is
        // distance / (f - n), so two distances 10 apart differ by 10 / (f - n) in either
        // projection, as long as the clamp below does not cut one off.
        z = 2.0 * n / (f + n - (2.0 * z - 1.0) * (f - n)) * f / (f - n);
    }
    return std::clamp(1.0 - z, 0.0, 1.0);
}

// Rounds each channel to the nearest integer; for example, 200 scaled by 0.7408 becomes 148.
QColor edl_scaled(const QColor& c, double factor)
{
    return QColor(int(std::lround(c.red() * factor)), int(std::lround(c.green() * factor)), int(std::lround(c.blue() * factor)));
}

// Every colour channel must be within the tolerance on its own; alpha is not compared.
bool edl_near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string edl_text(const QColor& c)
{
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

// A square of side 200 in the plane z = 0, facing the test camera ten units away.
TriangleMeshes* edl_square_mesh()
{
    auto* meshes = new TriangleMeshes;
    IndexedMesh* m = meshes->addMesh(QStringLiteral("wall"));
    m->getRawVertexes() = { { -100, -100, 0 }, { 100, -100, 0 }, { 100, 100, 0 }, { -100, 100, 0 } };
    IndexedTriangleVertexes a, b;
    // Both triangles run counter-clockwise seen from positive z and share the diagonal from corner
    // 0 to corner 2.
    a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
    b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
    m->getTriangleVertexes() = { a, b };
    m->setColor({ 0.8f, 0.5f, 0.2f, 1.0f });
    // Computed after the vertices have been filled in, since the box is derived from them.
    meshes->computeBoundingBox();
    return meshes;
}

} // namespace

class EyeDomeLighting : public gl_fixture
{ };

TEST_F(EyeDomeLighting, NearerNeighboursDarkenAPixelByTheirDepthDifference)
{
    // Pixel (25, 24) of the far wall sees the strip at three of its eight neighbours three pixels
    // away: (+3, 0) and (+2.1, +-2.1); every other pixel tested has no nearer neighbour.
    struct row_case
    {
        bool perspective;
        int column, row;
        int nearer; // neighbours in front
        QColor color;
    };
    // Column 30 lies in the strip with strip on all sides, and column 13 has only wall around it.
    // Pixel (20, 12) looks three rows up to row 9, just outside the wall, so it also checks that
    // empty background does not darken a pixel.
    const std::vector<row_case> cases {
        { true, 25, 24, 3, edl_far_color },
        { true, 30, 24, 0, edl_near_color },
        { true, 13, 24, 0, edl_far_color },
        { true, 20, 12, 0, edl_far_color },
        { false, 25, 24, 3, edl_far_color },
        { false, 30, 24, 0, edl_near_color },
    };
    for (bool perspective : { true, false }) {
        render_view view(f(), perspective);
        light_settings& light = view.camera->get_draw_options().light();
        light.enabled = false;
        auto cloud = make_cloud_item(*view.camera, edl_wall_and_strip(), cloud_colors::rgb);
        view.renderer->add_item(cloud.get());
        // Drawn before the shading is turned on, as the reference that shows the raw point
        // colours.
        const QImage plain = view.draw();
        light.edl_enabled = true;
        light.edl_strength = 2.0f;
        // Weights 1, 0, 0 leave only the full-resolution scale, the one for which the neighbour
        // offsets above are worked out in pixels.
        light.edl_w0 = 1.0f;
        light.edl_w1 = 0.0f;
        light.edl_w2 = 0.0f;
        const QImage shaded = view.draw();
        const double delta = edl_denormalized(*view.camera, 50.0) - edl_denormalized(*view.camera, 60.0);
        // Guards the test itself: with a tiny depth difference the expected darkening would vanish
        // within the tolerance and the comparison would prove little.
        ASSERT_GT(delta, 0.05);
        for (const row_case& c : cases) {
            if (c.perspective != perspective)
                continue;
            const rt_point p { c.column, c.row, 0.0, {} };
            EXPECT_TRUE(edl_near(pixel_of(plain, p), c.color, 1)) << c.column;
            // The darkening is exponential in strength times the summed depth differences. With
            // strength 2, three nearer neighbours and a delta of 0.05 the factor is exp(-0.3),
            // about 0.74, turning a red of 200 into 148. With no nearer neighbour the factor is 1
            // and the colour must stay.
            const QColor expected = edl_scaled(c.color, std::exp(-light.edl_strength * c.nearer * delta));
            const QColor got = pixel_of(shaded, p);
            EXPECT_TRUE(edl_near(got, expected, 2))
                << (perspective ? "perspective " : "orthographic ") << c.column << "," << c.row << ": " << edl_text(got)
                << " instead of " << edl_text(expected);
        }
        // The background stays the background.
        EXPECT_EQ(shaded.pixelColor(0, 0), QColor(0x33, 0x33, 0x33));
        // The cloud is declared after the view and so is destroyed first; it is taken out of the
        // renderer while both still exist.
        view.renderer->remove_item(cloud.get());
    }
}

TEST_F(EyeDomeLighting, WeightsOneZeroZeroGiveTheFullResolutionImageAndOthersBlendTheScales)
{
    render_view view(f(), true);
    light_settings& light = view.camera->get_draw_options().light();
    light.enabled = false;
    light.edl_enabled = true;
    auto cloud = make_cloud_item(*view.camera, edl_wall_and_strip(), cloud_colors::rgb);
    view.renderer->add_item(cloud.get());
    // Reads back scale 0, the shaded image before the scales are combined, as the latest draw left
    // it.
    auto full_resolution = [&] {
        gl_framebuffer& scale = view.renderer->edl()->framebuffer(0);
        EXPECT_EQ(scale.width(), kViewWidth);
        scale.bind();
        QImage image = scale.to_qimage();
        scale.unbind();
        return image;
    };
    // Counts the cloud's pixels whose final colour is more than one level away from the
    // full-resolution image in some channel. The point list serves only as a list of pixels here,
    // so background is left out.
    auto differing = [&](const QImage& final, const QImage& full) {
        int n = 0;
        for (const rt_point& p : edl_wall_and_strip())
            n += edl_near(pixel_of(final, p), pixel_of(full, p), 1) ? 0 : 1;
        return n;
    };
    light.edl_w0 = 1.0f;
    light.edl_w1 = 0.0f;
    light.edl_w2 = 0.0f;
    const QImage alone = view.draw();
    EXPECT_EQ(differing(alone, full_resolution()), 0);
    // The default weights mix in the half and quarter scales, which differ along the strip's edges.
    light.edl_w0 = 1.0f;
    light.edl_w1 = 0.5f;
    light.edl_w2 = 0.2f;
    const QImage blended = view.draw();
    EXPECT_GT(differing(blended, full_resolution()), 10);
    // Weights that sum to nothing keep the full-resolution image instead of dividing by zero.
    light.edl_w0 = light.edl_w1 = light.edl_w2 = 0.0f;
    EXPECT_EQ(differing(view.draw(), full_resolution()), 0);
    view.renderer->remove_item(cloud.get());
}

TEST_F(EyeDomeLighting, TinyWindowsKeepEveryScaleDrawn)
{
    // A flat wall covers the whole window: no pixel has a nearer neighbour, so the shading must leave
    // it as it is at every scale, however small the window.
    render_view view(f(), true);
    light_settings& light = view.camera->get_draw_options().light();
    light.enabled = false;
    TriangleMeshesItem wall(edl_square_mesh());
    view.renderer->add_item(&wall);
    struct size_case
    {
        int width, height;
    };
    // Sizes chosen so that halving reaches zero: 5x3 gives scales of 5x3, 2x1 and 1x1, where 3 >>
    // 2 alone would be 0. The lower bound of one pixel keeps each framebuffer drawable.
    for (const size_case s : { size_case { 1, 1 }, size_case { 1, 7 }, size_case { 3, 2 }, size_case { 5, 3 } }) {
        // Both images are taken anew for each size, since a frame can only be compared pixel by
        // pixel with one of the same dimensions.
        light.edl_enabled = false;
        const QImage plain = view.draw_at(s.width, s.height);
        light.edl_enabled = true;
        const QImage shaded = view.draw_at(s.width, s.height);
        for (int i = 0; i < 3; ++i) {
            const gl_framebuffer& scale = view.renderer->edl()->framebuffer(i);
            EXPECT_EQ(scale.width(), std::max(1, s.width >> i));
            EXPECT_EQ(scale.height(), std::max(1, s.height >> i));
        }
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                EXPECT_TRUE(edl_near(shaded.pixelColor(x, y), plain.pixelColor(x, y), 2))
                    << s.width << "x" << s.height << " at " << x << "," << y << ": " << edl_text(shaded.pixelColor(x, y))
                    << " instead of " << edl_text(plain.pixelColor(x, y));
    }
    view.renderer->remove_item(&wall);
}

TEST_F(EyeDomeLighting, AShadedCloudInAnOffscreenScreenshotMatchesItsGoldenImage)
{
    render_view main(f(), true);
    light_settings& light = main.camera->get_draw_options().light();
    light.enabled = false;
    light.edl_enabled = true;
    // A stepped terrain of points: three terraces whose edges the shading outlines.
    std::vector<rt_point> points;
    for (int row = 4; row < 44; ++row)
        for (int column = 4; column < 60; ++column) {
            // Columns 4 to 19 form terrace 0, 20 to 39 terrace 1 and 40 to 59 terrace 2, at
            // distances 20, 24 and 28. The nearest terrace is on the left, so the darkening falls
            // just right of columns 19 and 39.
            const int terrace = column / 20;
            const double distance = 20.0 + 4.0 * terrace;
            const int shade = 90 + 50 * terrace;
            points.push_back({ column, row, distance, QColor(shade, 200 - shade / 2, 255 - shade) });
        }
    auto cloud = make_cloud_item(*main.camera, points, cloud_colors::rgb);
    QImage image;
    {
        // The surface uses the main view's camera, and with it the shading options set above, and
        // borrows the main renderer's shared resources. The inner scope ends it while the main
        // view and the cloud are still alive.
        offscreen_rendering_surface surface(main.camera.get());
        surface.renderer()->init_from_shared_resources(main.renderer->shared_resources());
        surface.renderer()->add_item(cloud.get());
        image = surface.take_screenshot(kViewWidth, kViewHeight, false);
        surface.renderer()->remove_item(cloud.get());
    }
    // The offscreen surface may have left another context current, so the tests' own one is
    // restored before going on.
    make_slot_current(0);
    ASSERT_FALSE(image.isNull());
    const QImage golden = QImage(QStringLiteral(":/golden/edl_terraces.png")).convertToFormat(QImage::Format_RGBA8888);
    // Also catches a golden image that failed to load, whose size would be empty, before any pixel
    // is compared.
    ASSERT_EQ(golden.size(), image.size());
    // Within 3 levels per channel everywhere; the edges of the terraces must be darker than their
    // middles, which the shading leaves as they are.
    int off = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            off += edl_near(image.pixelColor(x, y), golden.pixelColor(x, y), 3) ? 0 : 1;
    EXPECT_EQ(off, 0);
    const QColor middle = pixel_of(image, { 10, 24, 0.0, {} });
    const QColor edge = pixel_of(image, { 21, 24, 0.0, {} });
    // Rows start at 4 and hold 56 points each, so row 24, column 10 is index 20 * 56 + 6.
    EXPECT_TRUE(edl_near(middle, points[std::size_t((24 - 4) * 56 + 6)].color, 2)) << edl_text(middle);
    // Column 21 is two pixels into terrace 1, close to the nearer terrace 0. Unshaded, the channel
    // sums are 385 there and 410 in the middle, only 25 apart, so the margin of 30 cannot be met
    // by the terrace colours alone and needs real darkening.
    EXPECT_LT(edge.red() + edge.green() + edge.blue(), middle.red() + middle.green() + middle.blue() - 30) << edl_text(edge);
}
