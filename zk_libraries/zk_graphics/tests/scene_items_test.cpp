/*
 * Checks what the renderer makes of each kind of scene item, by drawing small scenes offscreen and
 * reading back pixels, buffers and rendering resources. A typical test makes a render_view, adds
 * an item, draws a frame and compares the pixel on which a known world point lands with an
 * expected colour or the background. Items are local to the tests and the renderer gets plain
 * pointers, so they are removed before they go out of scope. State kept on an item or in the draw
 * options takes effect at the next draw. The shape, grid and occlusion sample generators are
 * tested on their output alone, without a view.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_update_visitor.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/ssao_resources.hpp>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Trajectory.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <zk_graphics/texture.hpp>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cmath>
#include <random>
#include <functional>
#include <map>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

// The colour a frame shows where no item covers it. Tests compare with it exactly, so an item's
// own colour has to differ from it.
const QColor si_background(0x33, 0x33, 0x33);

// Inclusive on each channel and blind to alpha. Tests pass 1 or 2 for rounding in flat colours and
// 8 for images that went through JPEG.
bool si_near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The pixel (column, row from the top) on which a world point lands in the test view.
QPoint si_pixel(const camera_manager& camera, const Eigen::Vector3d& world)
{
    // The cast needs a linear projection, which both kinds of test camera have. For the origin, y
    // is 0.2 at depth 10 under 60 degrees: 0.2 / (10 * tan 30) = 0.035, row floor(24.8) = 24 from
    // the bottom, so 23 from the top.
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Affine3d view = camera.get_camera()->getCameraView().getLocalViewMatrix();
    Eigen::Vector4d clip = projection->getProjectionMatrix() * (view * world).homogeneous();
    clip /= clip.w();
    // Rounding down rather than truncating matters left of the view: -0.5 becomes column -1, where
    // a plain cast would give column 0 and pass for a visible pixel.
    const int column = int(std::floor((clip.x() * 0.5 + 0.5) * kViewWidth));
    const int row = int(std::floor((clip.y() * 0.5 + 0.5) * kViewHeight));
    return { column, kViewHeight - 1 - row };
}

// Reads GPU memory back as count values of T. The offset is in bytes while the count is in
// elements, and T must match the layout in the buffer, since the bytes are copied as they are.
template<class T> std::vector<T> si_read_buffer(QOpenGLFunctions_3_3_Core* f, gl_buffer& buffer, std::size_t count, std::size_t offset = 0)
{
    std::vector<T> values(count);
    buffer.bind();
    f->glGetBufferSubData(buffer.type(), GLintptr(offset), GLsizeiptr(count * sizeof(T)), values.data());
    buffer.unbind();
    return values;
}

// Four solid quadrants: red top left, green top right, blue bottom left, yellow bottom right.
QString si_write_quadrant_image(const QTemporaryDir& dir)
{
    // PNG keeps the colours exact, so a probe in the middle of a quadrant can be compared with a
    // small tolerance. Probes near the borders could pick up a mix of two quadrants.
    QImage image(8, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            image.setPixelColor(x, y,
                y < 4 ? (x < 4 ? QColor(255, 0, 0) : QColor(0, 255, 0)) : (x < 4 ? QColor(0, 0, 255) : QColor(255, 255, 0)));
    const QString path = dir.filePath(QStringLiteral("quadrants.png"));
    image.save(path);
    return path;
}

int si_count(const QImage& image, const std::function<bool(const QColor&)>& test)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

} // namespace

class ScenePrimitives : public gl_fixture
{ };

// Checks the counts and modes against a table first, then reads some buffers back to check
// positions and winding. The reads rely on the counts, so a changed geometry needs both parts
// updated.
TEST_F(ScenePrimitives, UnitGeometriesHoldTheirVerticesAndModes)
{
    render_view view(f(), true);
    scene_primitives& p = *view.renderer->primitives();
    struct row
    {
        const char* name;
        std::shared_ptr<gl_geometry> geometry;
        std::uint64_t count;
        GLenum mode;
    };
    // The counts follow from the modes: 12 box edges take 24 line ends, and 6 faces of 2 triangles
    // take 36 indices. The circle needs no closing vertex because a line loop closes itself; the
    // disc is a centre, 256 rim vertices and the first rim vertex again.
    const std::vector<row> rows {
        { "circle", p.circle, 256, GL_LINE_LOOP },
        { "box_edges", p.box_edges, 24, GL_LINES },
        { "box", p.box, 36, GL_TRIANGLES },
        { "axes_cross", p.axes_cross, 6, GL_LINES },
        { "segment", p.segment, 2, GL_LINES },
        { "plane", p.plane, 4, GL_TRIANGLE_STRIP },
        { "plane_grid", p.plane_grid, 40, GL_LINES },
        { "quad", p.quad_geometry, 4, GL_TRIANGLE_STRIP },
        { "bracket", p.bracket, 4, GL_LINE_STRIP },
        { "marker_point", p.marker_point, 1, GL_POINTS },
        { "square_cross", p.square_cross, 12, GL_LINES },
        { "triangle", p.triangle, 3, GL_TRIANGLES },
        { "disc", p.disc, 258, GL_TRIANGLE_FAN },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.geometry->element_count, r.count);
        EXPECT_EQ(r.geometry->primitive_mode, r.mode);
    }
    // The curved solids have no fixed count here; it only has to be above zero and made of whole
    // triangles.
    for (auto mesh : { p.cylinder, p.cone, p.sphere }) {
        EXPECT_EQ(mesh->primitive_mode, GLenum(GL_TRIANGLES));
        EXPECT_GT(mesh->element_count, 0u);
        EXPECT_EQ(mesh->element_count % 3, 0u);
        // Positions then normals, one block each.
        EXPECT_EQ(mesh->vertex_buffer->blocks().size(), 2u);
    }

    const auto grid = si_read_buffer<Eigen::Vector3f>(f(), *p.plane_grid->vertex_buffer, 40);
    // The first 20 vertices are the ends of ten lines of constant x, the other 20 those of ten
    // lines of constant y. Starting from -2, below the grid, lets the maxima come from the data.
    float maxX = -2, maxY = -2;
    for (int i = 0; i < 20; ++i)
        maxX = std::max(maxX, grid[std::size_t(i)].x());
    for (int i = 20; i < 40; ++i)
        maxY = std::max(maxY, grid[std::size_t(i)].y());
    // Ten lines evenly spaced from -1 to 0.8 are 0.2 apart, so the line at the upper border, 1, is
    // not part of the grid.
    EXPECT_NEAR(maxX, 0.8f, 1e-5f);
    EXPECT_NEAR(maxY, 0.8f, 1e-5f);
    EXPECT_NEAR(grid.front().x(), -1.0f, 1e-6f);

    const auto disc = si_read_buffer<Eigen::Vector3f>(f(), *p.disc->vertex_buffer, 258);
    EXPECT_EQ(disc.front(), Eigen::Vector3f::Zero());
    // Exact equality, not nearness: a last rim vertex that differed even slightly from the first
    // would leave a gap in the fan.
    EXPECT_EQ(disc.back(), disc[1]);
    const auto circle = si_read_buffer<Eigen::Vector3f>(f(), *p.circle->vertex_buffer, 256);
    EXPECT_EQ(circle.front(), Eigen::Vector3f(1, 0, 0));

    // Every face of the solid box turns counter-clockwise seen from outside.
    const auto corners = si_read_buffer<Eigen::Vector3f>(f(), *p.box->vertex_buffer, 8);
    const auto indices = si_read_buffer<std::uint32_t>(f(), *p.box->index_buffer, 36);
    for (std::size_t t = 0; t < 36; t += 3) {
        // The box is convex with the origin inside, so the centre of a triangle, taken as a
        // vector, points outwards. A positive product with the normal then means the corners turn
        // counter-clockwise from outside.
        const Eigen::Vector3f a = corners[indices[t]], b = corners[indices[t + 1]], c = corners[indices[t + 2]];
        const Eigen::Vector3f n = (b - a).cross(c - a);
        EXPECT_GT(n.dot((a + b + c) / 3.0f), 0.0f) << "triangle " << t / 3;
    }

    // Each primitive kind has compiled resources.
    for (int k = 0; k <= 8; ++k) {
        gl_rendering_resources* r = p.kind_resources(primitive_kind(k));
        ASSERT_NE(r, nullptr) << k;
        EXPECT_NE(r->material, nullptr) << k;
        EXPECT_NE(r->technique, nullptr) << k;
    }
    // Kinds 0 to 8 have resources, and the first number past them must give null. A new kind moves
    // both this check and the loop's limit.
    EXPECT_EQ(p.kind_resources(primitive_kind(9)), nullptr);
}

// Each string of the polyline becomes a line strip of its own. The second string has three points
// where the others have two, so checking geometry 1 also checks that the order is kept.
TEST_F(ScenePrimitives, VolumePreviewFollowsThePolyline)
{
    render_view view(f(), true);
    scene_primitives& p = *view.renderer->primitives();
    PolyLine line;
    line.getStrings() = { { { 0, 0, 0 }, { 1, 0, 0 } }, { { 0, 1, 0 }, { 1, 1, 0 }, { 2, 2, 0 } }, { { 3, 3, 3 }, { 4, 4, 4 } } };
    p.update_resources(&line);
    ASSERT_NE(p.volume_preview(), nullptr);
    ASSERT_EQ(p.volume_preview()->m_geometries.size(), 3u);
    EXPECT_EQ(p.volume_preview()->m_geometries[1].geometry->element_count, 3u);
    EXPECT_EQ(p.volume_preview()->m_geometries[1].geometry->primitive_mode, GLenum(GL_LINE_STRIP));
    EXPECT_TRUE(p.volume_preview()->transform_set);
    // A null polyline drops the preview altogether rather than leaving an empty one.
    p.update_resources(nullptr);
    EXPECT_EQ(p.volume_preview(), nullptr);
}

class SceneItems : public gl_fixture
{ };

// The light is switched on here on purpose: the expected values are the image's plain colours, so
// any shading of the textured mesh would fail the comparison.
TEST_F(SceneItems, ATexturedMeshShowsItsTextureUnlit)
{
    QTemporaryDir dir;
    const QString image = si_write_quadrant_image(dir);
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = true;
    TriangleMeshesItem item(make_square_mesh(image, { 0.5f, 0.5f, 0.5f, 1.0f }));
    // The item makes one child per mesh in the model, and the square model has one.
    ASSERT_EQ(item.findChildren<IndexedMeshItem*>().size(), 1);
    view.renderer->add_item(&item);
    const QImage frame = view.draw();
    const camera_manager& c = *view.camera;
    struct probe
    {
        Eigen::Vector3d at;
        QColor expected;
    };
    // The square spans -2 to 2, so the points at plus or minus 1 are the middles of the four
    // quadrants, as far from their borders as possible. They also tell a flipped or mirrored
    // texture from a right one.
    for (const probe& p : { probe { { -1, 1, 0 }, QColor(255, 0, 0) }, probe { { 1, 1, 0 }, QColor(0, 255, 0) },
             probe { { -1, -1, 0 }, QColor(0, 0, 255) }, probe { { 1, -1, 0 }, QColor(255, 255, 0) } }) {
        const QPoint px = si_pixel(c, p.at);
        EXPECT_TRUE(si_near(frame.pixelColor(px), p.expected, 2))
            << px.x() << "," << px.y() << " " << frame.pixelColor(px).name().toStdString();
    }
    // A point at 3 is past the square's edge at 2 but still within the view, which reaches 5.8
    // above and below its middle at this depth.
    EXPECT_EQ(frame.pixelColor(si_pixel(c, { 3, 3, 0 })), si_background);

    // Unchecked, the mesh and its sub-meshes are gone at the next frame.
    item.setCheckState(Qt::Unchecked);
    const QImage hidden = view.draw();
    EXPECT_EQ(hidden.pixelColor(si_pixel(c, { -1, 1, 0 })), si_background);
    view.renderer->remove_item(&item);
}

// A mesh with a large texture file does not hold up its first frame: the file is read off the GUI
// thread, the mesh shows a neutral grey meanwhile, and the frames that follow fill the texture in
// until the mesh shows its image. No frame spends long on it.
namespace {

// A 6000 x 4000 image file, its top half red and its bottom half blue.
QString si_write_large_image(const QTemporaryDir& dir)
{
    // At 4 bytes a pixel this is 96 MB in memory, large enough that it cannot go to the GPU in a
    // single slice under the pacing used by the tests.
    QImage big(6000, 4000, QImage::Format_RGB32);
    big.fill(QColor(0, 0, 255));
    // Writes whole rows through the raw scan lines; going through setPixelColor for 12 million
    // pixels would be far slower.
    for (int y = 0; y < 2000; ++y)
        std::fill_n(reinterpret_cast<QRgb*>(big.scanLine(y)), 6000, qRgb(255, 0, 0));
    const QString image = dir.filePath(QStringLiteral("large.jpg"));
    // An empty path reports a failed save, which the callers assert on before using it. JPEG is
    // lossy, hence the wider tolerance where the colours are checked.
    return big.save(image, "JPG", 90) ? image : QString();
}

} // namespace

TEST_F(SceneItems, AMeshWithALargeTextureIsDrawnAtOnceAndTakesItsImageOverTheNextFrames)
{
    QTemporaryDir dir;
    const QString image = si_write_large_image(dir);
    ASSERT_FALSE(image.isEmpty());
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    TriangleMeshesItem item(make_square_mesh(image, { 0.5f, 0.5f, 0.5f, 1.0f }));
    view.renderer->add_item(&item);
    const QPoint top = si_pixel(*view.camera, { 0, 1, 0 });
    const QPoint bottom = si_pixel(*view.camera, { 0, -1, 0 });

    QElapsedTimer clock;
    clock.start();
    // This draw is what requests the texture, so the timer covers the request and the frame but
    // not the decoding, which goes on elsewhere.
    QImage frame = view.draw();
    const qint64 first = clock.elapsed();
    IndexedMeshItem* sub = item.findChildren<IndexedMeshItem*>().front();
    auto* r = dynamic_cast<gl_rendering_resources*>(sub->rendering_resources());
    ASSERT_NE(r, nullptr);
    // The texture id sits on the sub-mesh's resources, not on the parent item's. Holding the
    // shared pointer lets the test follow the upload across frames.
    const std::shared_ptr<texture> t = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->upload_pending());
    EXPECT_TRUE(si_near(frame.pixelColor(top), QColor(128, 128, 128), 2)) << frame.pixelColor(top).name().toStdString();

    // Waits for the file to be decoded, so the loop below runs over uploads and not over frames
    // that merely wait for the image.
    texture_pool::instance().wait_for_prepared_images();
    // Every frame takes a slice (the pause between slices is for the program's own frames).
    texture_pool::set_upload_pacing(12, 0);
    int frames = 0;
    qint64 longest = 0;
    // The limit of 1000 frames makes a stalled upload fail the check after the loop instead of
    // hanging the test.
    while (t->upload_pending() && frames < 1000) {
        clock.restart();
        frame = view.draw();
        longest = std::max(longest, clock.elapsed());
        ++frames;
    }
    // The pacing is set on the pool as a whole, not on this view, so it is put back for the tests
    // that run later in the same process.
    texture_pool::set_upload_pacing(12, 50);
    EXPECT_FALSE(t->upload_pending());
    // More than one frame shows that the upload was really cut into slices; a texture uploaded in
    // one go would give 1.
    EXPECT_GT(frames, 1);
    // The colours are read from a frame begun after the upload had ended, so the result does not
    // depend on when in its frame the last slice arrived.
    frame = view.draw();
    EXPECT_TRUE(si_near(frame.pixelColor(top), QColor(255, 0, 0), 8)) << frame.pixelColor(top).name().toStdString();
    EXPECT_TRUE(si_near(frame.pixelColor(bottom), QColor(0, 0, 255), 8)) << frame.pixelColor(bottom).name().toStdString();
    EXPECT_EQ(t->width(), 6000);
    // The times are printed and not checked, as they depend on the machine and its driver.
    std::printf("first frame %lld ms, then %d frames of at most %lld ms\n", static_cast<long long>(first), frames,
        static_cast<long long>(longest));
    view.renderer->remove_item(&item);
}

// A screenshot taken while a large texture is still filling in shows it complete.
TEST_F(SceneItems, AScreenshotShowsALargeTextureComplete)
{
    QTemporaryDir dir;
    const QString image = si_write_large_image(dir);
    ASSERT_FALSE(image.isEmpty());
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    TriangleMeshesItem item(make_square_mesh(image, { 0.5f, 0.5f, 0.5f, 1.0f }));
    view.renderer->add_item(&item);
    view.draw();
    // The count is for the whole pool, so this also needs earlier tests to have left no upload
    // pending. Without a pending texture the screenshot would prove nothing.
    ASSERT_EQ(texture_pool::instance().pending_uploads(), 1u);
    QImage shot;
    {
        // The surface uses the view's camera and shared resources, so it meets the same
        // half-filled texture. The block ends its life before the view is used again.
        offscreen_rendering_surface surface(view.camera.get());
        surface.renderer()->init_from_shared_resources(view.renderer->shared_resources());
        surface.renderer()->render_models_set_policy_on();
        surface.renderer()->add_item(&item);
        shot = surface.take_screenshot(kViewWidth, kViewHeight, false);
        // The item outlives the surface, but the surface's renderer has to let go of it first; the
        // view's renderer still holds it until the end of the test.
        surface.renderer()->remove_item(&item);
    }
    // Makes slot 0 current again after the surface's own rendering, since the view's renderer is
    // used once more below.
    make_slot_current(0);
    // Taking the screenshot must have finished the upload itself: no frame of the view was drawn
    // in between.
    EXPECT_EQ(texture_pool::instance().pending_uploads(), 0u);
    ASSERT_FALSE(shot.isNull());
    const QPoint top = si_pixel(*view.camera, { 0, 1, 0 });
    const QPoint bottom = si_pixel(*view.camera, { 0, -1, 0 });
    EXPECT_TRUE(si_near(shot.pixelColor(top), QColor(255, 0, 0), 8)) << shot.pixelColor(top).name().toStdString();
    EXPECT_TRUE(si_near(shot.pixelColor(bottom), QColor(0, 0, 255), 8)) << shot.pixelColor(bottom).name().toStdString();
    view.renderer->remove_item(&item);
}

// A missing file must not stop the mesh from being drawn; it falls back to its own colour. The
// capture is made just before the draw, so it counts the messages of that frame.
TEST_F(SceneItems, AMeshWhoseTextureCannotBeReadIsDrawnInItsColourWithAWarning)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    TriangleMeshesItem item(make_square_mesh(QStringLiteral("/nonexistent/texture.png"), { 0.2f, 0.6f, 1.0f, 1.0f }));
    view.renderer->add_item(&item);
    log_capture logs;
    const QImage frame = view.draw();
    const std::string text = "Loading texture: cannot read file /nonexistent/texture.png";
    // The same text is counted under two levels, 8 and 128, once each. Other tests that search the
    // log by text alone therefore expect two entries per warning.
    EXPECT_EQ(logs.count(8, text), 1u);
    EXPECT_EQ(logs.count(128, text), 1u);
    EXPECT_TRUE(si_near(frame.pixelColor(si_pixel(*view.camera, { 0, 0, 0 })), QColor::fromRgbF(0.2, 0.6, 1.0), 2));
    // Every attributes rebuild tries again.
    item.set_dirty_attributes(true);
    // The counter going from 1 to 2 shows that the failed load is not remembered once the
    // attributes are marked dirty.
    view.draw();
    EXPECT_EQ(logs.count(8, text), 2u);
    // An unloaded model gives its sub-meshes' resources back.
    IndexedMeshItem* sub = item.findChildren<IndexedMeshItem*>().front();
    EXPECT_NE(sub->rendering_resources(), nullptr);
    view.renderer->remove_item(&item);
}

TEST_F(SceneItems, ShapesCoverTheirExtentInTheirColour)
{
    // Each shape at the origin facing the camera, its colour id fixed; a point inside its outline
    // shows the colour and a point just outside the background.
    struct row
    {
        const char* name;
        std::function<std::unique_ptr<EntityItem>()> make;
        Eigen::Vector3d inside;
        Eigen::Vector3d outside;
        bool lit;
    };
    // The outer points leave room for perspective: a sphere of radius 2 seen from a distance of 10
    // has its outline at about 2.04 in the plane z = 0, so 2.4 is clear of it.
    const std::vector<row> rows {
        { "sphere r 2", [] { return std::make_unique<SphereItem>(new SphereShape(2.0)); }, { 0, 0, 2 }, { 2.4, 0, 0 }, true },
        { "cylinder r 1 h 4 along x",
            [] {
                // The quarter turn about y lays the cylinder along x, from -2 to 2 with radius 1.
                // The point (1.5, 0, 1) is then on the side facing the camera, while y = 1.4 is
                // off it.
                auto* shape = new CylinderShape(1.0, 4.0);
                shape->setModelView(zk::Pose(Eigen::Affine3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()))));
                return std::make_unique<CylinderItem>(shape);
            },
            { 1.5, 0, 1 }, { 0, 1.4, 0 }, true },
        { "cone r 2 h 1", [] { return std::make_unique<ConeItem>(new ConeShape(2.0, 1.0)); }, { 0, 1.5, -0.5 },
            { 0, 2.4, -0.5 }, true },
        { "plane 6 x 2", [] { return std::make_unique<PlaneItem>(new Plane(Eigen::Affine3d::Identity(), 6.0, 2.0)); },
            { 2.7, 0.3, 0 }, { 0, 1.4, 0 }, false },
    };
    const QColor colour(200, 60, 40);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row gets a view of its own, so nothing from the shape before can show up at the
        // probed pixels.
        render_view view(f(), true);
        view.camera->get_draw_options().light().enabled = false;
        std::unique_ptr<EntityItem> item = r.make();
        item->setColorID(colour);
        view.renderer->add_item(item.get());
        const QImage frame = view.draw();
        const QColor in = frame.pixelColor(si_pixel(*view.camera, r.inside));
        // The solids may be shaded, so only the hue is checked: red above 120 and more than twice
        // the other channels, where the full colour is 200 against 60 and 40. The plane is flat
        // and must match within 1.
        if (r.lit)
            EXPECT_TRUE(in.red() > 120 && in.red() > 2 * in.green() && in.red() > 2 * in.blue()) << in.name().toStdString();
        else
            EXPECT_TRUE(si_near(in, colour, 1)) << in.name().toStdString();
        EXPECT_EQ(frame.pixelColor(si_pixel(*view.camera, r.outside)), si_background);
        view.renderer->remove_item(item.get());
    }

    // A circle is an outline: its rim shows, its centre not.
    render_view view(f(), true);
    CircleItem circle(new CircleShape(3.0));
    circle.setColorID(colour);
    view.renderer->add_item(&circle);
    const QImage frame = view.draw();
    EXPECT_EQ(frame.pixelColor(si_pixel(*view.camera, { 0, 0, 0 })), si_background);
    int rim = 0;
    // Sixteen points 22.5 degrees apart; i = 4 is the top, (0, 3, 0). A thin line may be
    // rasterised into the neighbouring pixel, so a hit anywhere in the 3 x 3 block around the
    // point counts.
    for (int i = 0; i < 16; ++i) {
        const double a = i * M_PI / 8;
        const QPoint px = si_pixel(*view.camera, { 3 * std::cos(a), 3 * std::sin(a), 0 });
        bool hit = false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                hit = hit || si_near(frame.pixelColor(px + QPoint(dx, dy)), colour, 1);
        rim += hit ? 1 : 0;
    }
    EXPECT_EQ(rim, 16);
    view.renderer->remove_item(&circle);
}

// Counts pixels in the box colour before and after the option is set, and again after the item is
// unchecked while the option stays on.
TEST_F(SceneItems, BoundingBoxesAndUncheckingChangeTheNextFrame)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    SphereItem item(new SphereShape(1.0));
    item.setColorID(QColor(20, 220, 40));
    view.renderer->add_item(&item);
    // The point of the sphere nearest to the camera, which lands well inside its outline.
    const QPoint centre = si_pixel(*view.camera, { 0, 0, 1 });
    EXPECT_NE(view.draw().pixelColor(centre), si_background);
    // Boxes shown: the cube around the sphere appears in the box colour.
    const QColor box = item.bbox_material().default_color();
    EXPECT_EQ(si_count(view.draw(), [&](const QColor& c) { return si_near(c, box, 1); }), 0);
    view.camera->get_draw_options().show_all_bounding_boxes = true;
    EXPECT_GT(si_count(view.draw(), [&](const QColor& c) { return si_near(c, box, 1); }), 20);
    item.setCheckState(Qt::Unchecked);
    const QImage hidden = view.draw();
    EXPECT_EQ(hidden.pixelColor(centre), si_background);
    // Showing all boxes does not bring back an unchecked item: its box goes together with its
    // surface.
    EXPECT_EQ(si_count(hidden, [&](const QColor& c) { return si_near(c, box, 1); }), 0);
    view.renderer->remove_item(&item);
}

// Takes one camera item through four states: frustum only, projecting, not projecting, and
// projecting an image that cannot be read. The two probed pixels of the white floor tell whether
// the image was projected and whether it stayed within the frustum.
TEST_F(SceneItems, ACameraShowsItsFrustumAndProjectsItsImageOnlyInsideIt)
{
    QTemporaryDir dir;
    // A white square seen by the view; a projector camera above it looking down at its left half.
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    TriangleMeshesItem floor(make_square_mesh({}, { 1.0f, 1.0f, 1.0f, 1.0f }));
    view.renderer->add_item(&floor);

    // 5 above (-1, 0, 0): it covers a square of about 2.7 on the floor, x from about -2.3 to 0.3.
    auto* camera = make_projector_camera(dir.filePath(QStringLiteral("projector.png")), -1.0, QColor(250, 0, 0));
    PerspectiveCameraItem item(camera);
    item.setColorID(QColor(0, 255, 255));
    view.renderer->add_item(&item);

    const QPoint inside = si_pixel(*view.camera, { -1, 0, 0 });
    // The frustum reaches x = -1 + 1.34 = 0.34 on the floor, so a point at 1.5 must stay white
    // when the projection is on.
    const QPoint outside = si_pixel(*view.camera, { 1.5, 0, 0 });
    // Not a projector: only the frustum shows, in the item's colour.
    QImage frame = view.draw();
    EXPECT_TRUE(view.renderer->projectors().empty());
    EXPECT_TRUE(si_near(frame.pixelColor(inside), Qt::white, 1));
    const int frustum = si_count(frame, [](const QColor& c) { return si_near(c, QColor(0, 255, 255), 1); });
    EXPECT_GT(frustum, 20);
    // The frustum's far corner lands where the inverse projection puts it.
    const double half = 7.0 * std::tan(15.0 * M_PI / 180.0);
    const QPoint corner = si_pixel(*view.camera, { -1 - half, half, -2 });
    bool cornerHit = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            cornerHit = cornerHit || si_near(frame.pixelColor(corner + QPoint(dx, dy)), QColor(0, 255, 255), 1);
    EXPECT_TRUE(cornerHit);

    item.setProjector(true);
    frame = view.draw();
    // The list of projectors is filled while drawing, so it is read after the frame. The assertion
    // keeps a missing projector from looking like a colour problem.
    ASSERT_EQ(view.renderer->projectors().size(), 1u);
    EXPECT_TRUE(si_near(frame.pixelColor(inside), QColor(250, 0, 0), 2)) << frame.pixelColor(inside).name().toStdString();
    EXPECT_TRUE(si_near(frame.pixelColor(outside), Qt::white, 1)) << frame.pixelColor(outside).name().toStdString();

    // Without the projector flag the pass is left out again and the texture is returned.
    const std::size_t textures = texture_pool::instance().size();
    item.setProjector(false);
    frame = view.draw();
    EXPECT_TRUE(si_near(frame.pixelColor(inside), Qt::white, 1));
    EXPECT_EQ(texture_pool::instance().size(), textures - 1);

    // An image that cannot be read warns and leaves the camera out of the pass.
    item.setProjector(true);
    camera->getImage().setFilename(dir.filePath(QStringLiteral("missing.png")));
    // Made after the file name is changed, so that the messages found are those of the next frame.
    log_capture logs;
    frame = view.draw();
    EXPECT_TRUE(view.renderer->projectors().empty());
    EXPECT_FALSE(logs.containing("to the graphics card.").empty());
    EXPECT_TRUE(si_near(frame.pixelColor(inside), Qt::white, 1));

    // Both items go before the view does, and the floor and the camera are locals the renderer
    // only points to.
    view.renderer->remove_item(&item);
    view.renderer->remove_item(&floor);
}

TEST_F(SceneItems, TheLoadingBarGrowsFromRedToGreenAndGoesWhenEverythingIsLoaded)
{
    render_view view(f(), true);
    // Two chunks of 200000 points, one uploaded per frame.
    std::vector<rt_point> points;
    // Fills rows 10 to 39 over and over, so that the bottom row, where the bar is, has no points.
    // Point 64, for example, is column 0, row 11.
    for (int i = 0; i < 400000; ++i)
        points.push_back({ i % 64, 10 + (i / 64) % 30, 10.0, QColor(255, 255, 255) });
    auto cloud = make_cloud_item(*view.camera, points, cloud_colors::rgb);
    view.renderer->add_item(cloud.get());
    // Loading over several frames has to be switched on, and the limit of a million lies above the
    // 400000 points, so the loop below can reach the end.
    view.renderer->set_deferred_points_loading_on(true);
    view.renderer->set_max_points_to_load_in_gpu(1000000);
    const QImage frame = view.draw();
    // This local hides the fixture's f() for the rest of the test. It has to lie strictly between
    // 0 and 1, or there would be no bar with both a progress part and a track.
    const float f = view.renderer->points_loader()->loaded_fraction();
    ASSERT_GT(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    // The bar sits on the bottom row band; its left part is the progress colour, its right the track.
    const int row = kViewHeight - 1 - int(std::floor((0.5 - 0.985 * 0.5) * kViewHeight));
    // The bar is centred at 0.175 with half width 0.4 in device coordinates. Its left end is at 64
    // * 0.3875 = 24.8 and its right end at 50.4, so the probes are columns 25 and 49, one pixel
    // inward.
    const QColor progress = frame.pixelColor(int(kViewWidth * (0.5 + (0.175 - 0.4) * 0.5)) + 1, row);
    const QColor track = frame.pixelColor(int(kViewWidth * (0.5 + (0.175 + 0.4) * 0.5)) - 1, row);
    // Red fades as green rises: a fraction of 0.5 would give equal parts of both and no blue.
    EXPECT_TRUE(si_near(progress, QColor::fromRgbF(1.0 - f, f, 0.0), 3)) << progress.name().toStdString() << " " << f;
    EXPECT_TRUE(si_near(track, QColor(0, 0, 255), 1)) << track.name().toStdString();
    // Loading advances only by drawing, so the loop draws until the loader reports that it is
    // done.
    while (!view.renderer->points_loader()->everything_loaded())
        view.draw();
    const QImage done = view.draw();
    // The points are white and the background is grey, so the blue of the track is the sign of a
    // bar still being drawn.
    EXPECT_EQ(si_count(done, [](const QColor& c) { return si_near(c, QColor(0, 0, 255), 1); }), 0);
    view.renderer->remove_item(cloud.get());
}

// Needs no GL context, since only the generated numbers are checked.
TEST(Ssao, KernelAndNoiseAreFixedHemisphereSamples)
{
    ssao_resources::kernel_t kernel, again;
    ssao_resources::noise_t noise, noise2;
    ssao_resources::make_kernel_and_noise(kernel, noise);
    // Two calls into separate arrays must agree exactly, which would fail if the generator carried
    // its state from one call to the next.
    ssao_resources::make_kernel_and_noise(again, noise2);
    EXPECT_EQ(kernel, again);
    EXPECT_EQ(noise, noise2);
    for (const Eigen::Vector3f& s : kernel) {
        EXPECT_GE(s.z(), 0.0f);
        EXPECT_LE(s.norm(), 1.0f + 1e-6f);
    }
    // Sample lengths are the draw d times the scale: sample 0 at most 0.1, 127 at most 0.986.
    EXPECT_LE(kernel[0].norm(), 0.1f + 1e-6f);
    // The scale runs from 0.1 to 1 with the square of i / 128. For sample 127 the square is 0.984,
    // so the limit is 0.1 * 0.016 + 0.984 = 0.986.
    const float s127 = 127.0f / 128.0f;
    EXPECT_LE(kernel[127].norm(), 0.1f * (1 - s127 * s127) + s127 * s127 + 1e-6f);
    // The first draws of the default-seeded generator fix sample 0: (2c - 1, 2b - 1, a) normalised,
    // times d, times 0.1.
    std::mt19937 rng;
    // The order of the draws matters: the first becomes z, the second y, the third x and the
    // fourth the length. The standard fixes the sequence of a default-seeded mt19937, so these
    // values are the same on every platform.
    float draws[4];
    for (float& d : draws)
        d = float(rng()) * 2.3283064365386963e-10f;
    Eigen::Vector3f s0(2 * draws[2] - 1, 2 * draws[1] - 1, draws[0]);
    s0 = s0.normalized() * draws[3] * 0.1f;
    EXPECT_TRUE(kernel[0].isApprox(s0, 1e-5f));
    for (const Eigen::Vector3f& n : noise) {
        EXPECT_EQ(n.z(), 0.0f);
        EXPECT_LE(std::abs(n.x()), 1.0f);
    }
}

TEST_F(SceneItems, SsaoDarkensCornersAndShowsOcclusionAlone)
{
    // A floor and a wall meeting in a corner seen from the front; occlusion-only view.
    render_view view(f(), true);
    // A reference into the view's own options: changing it further down changes the next frame
    // without setting anything again.
    light_settings& light = view.camera->get_draw_options().light();
    light.enabled = false;
    light.ssao_enabled = true;
    light.ssao_only = true;
    light.ssao_radius = 5.0f;
    // A trough: two planes at 45 degrees to the view meeting in a crease along y at x = 0, z = -3.
    auto* meshes = new TriangleMeshes;
    IndexedMesh* m = meshes->addMesh(QStringLiteral("trough"));
    // No vertex shared between the planes: each keeps its own normal up to the crease.
    m->getRawVertexes() = { { -3, -3, 0 }, { 0, -3, -3 }, { 0, 3, -3 }, { -3, 3, 0 }, { 0, -3, -3 }, { 3, -3, 0 },
        { 3, 3, 0 }, { 0, 3, -3 } };
    IndexedTriangleVertexes t[4];
    // The first two triangles use vertices 0 to 3 and the last two 4 to 7. The crease vertices
    // appear in both groups, at 1 and 2 and again at 4 and 7.
    const std::uint32_t idx[4][3] = { { 0, 1, 2 }, { 0, 2, 3 }, { 4, 5, 6 }, { 4, 6, 7 } };
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            t[i].v[k] = idx[i][k];
    m->getTriangleVertexes() = { t[0], t[1], t[2], t[3] };
    // Has to come after the vertices and triangles are in place, because the normals are worked
    // out from them.
    m->computeNormals();
    meshes->computeBoundingBox();
    TriangleMeshesItem item(meshes);
    view.renderer->add_item(&item);
    const QImage frame = view.draw();
    // Both probes lie on the left plane, where z = -(x + 3): x = -2.2 gives -0.8, far from the
    // crease, and x = -0.05 gives -2.95, right beside it.
    const QColor open = frame.pixelColor(si_pixel(*view.camera, { -2.2, 0, -0.8 }));
    const QColor corner = frame.pixelColor(si_pixel(*view.camera, { -0.05, 0, -2.95 }));
    // Open surface is nearly white in the occlusion view. Equal channels show that no surface
    // colour is mixed in, and the crease must be at least 41 levels darker.
    EXPECT_GT(open.red(), 245) << open.name().toStdString();
    EXPECT_EQ(open.red(), open.green());
    EXPECT_LT(corner.red(), open.red() - 40) << corner.name().toStdString();
    // Off, the lit colour is back.
    light.ssao_enabled = false;
    const QColor plain = view.draw().pixelColor(si_pixel(*view.camera, { -0.05, 0, -2.95 }));
    EXPECT_NE(plain, corner);
    view.renderer->remove_item(&item);
}

// Occlusion comes from drawn surfaces only: samples that land where nothing was drawn occlude
// nothing, so moving the camera and the scene together (the world origin elsewhere in the view)
// changes nothing, at the silhouette either.
TEST_F(SceneItems, SsaoIsTheSameWhereverTheWorldOriginLies)
{
    // The same trough as in the test above, moved by the shift. The shift is applied before the
    // normals and the bounding box are computed, so both belong to the moved mesh.
    auto trough = [](const Eigen::Vector3f& shift) {
        auto* meshes = new TriangleMeshes;
        IndexedMesh* m = meshes->addMesh(QStringLiteral("trough"));
        m->getRawVertexes() = { { -3, -3, 0 }, { 0, -3, -3 }, { 0, 3, -3 }, { -3, 3, 0 }, { 0, -3, -3 }, { 3, -3, 0 },
            { 3, 3, 0 }, { 0, 3, -3 } };
        for (auto& v : m->getRawVertexes())
            v += shift;
        IndexedTriangleVertexes t[4];
        const std::uint32_t idx[4][3] = { { 0, 1, 2 }, { 0, 2, 3 }, { 4, 5, 6 }, { 4, 6, 7 } };
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k)
                t[i].v[k] = idx[i][k];
        m->getTriangleVertexes() = { t[0], t[1], t[2], t[3] };
        m->computeNormals();
        meshes->computeBoundingBox();
        return std::make_unique<TriangleMeshesItem>(meshes);
    };
    // Draws a trough and a camera moved by the same vector, so their relative position is
    // unchanged and only the world origin moves within the view.
    auto occlusion = [&](const Eigen::Vector3f& shift) {
        render_view view(f(), true);
        light_settings& light = view.camera->get_draw_options().light();
        light.enabled = false;
        light.ssao_enabled = true;
        light.ssao_only = true;
        light.ssao_radius = 5.0f;
        view.camera->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
            Eigen::Vector3d(0.3, -0.2, 10) + shift.cast<double>(), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
        auto item = trough(shift);
        view.renderer->add_item(item.get());
        const QImage frame = view.draw();
        view.renderer->remove_item(item.get());
        return frame;
    };
    // With no shift the eye is at z = 10 looking down, and the origin is ahead of it. A shift of
    // -30 puts the eye at z = -20, which leaves the origin behind it.
    const QImage here = occlusion(Eigen::Vector3f::Zero());
    // The origin behind the camera instead of just in front of the trough.
    const QImage behind = occlusion(Eigen::Vector3f(0, 0, -30));
    ASSERT_EQ(here.size(), behind.size());
    int differing = 0, drawn = 0;
    for (int y = 0; y < here.height(); ++y) {
        for (int x = 0; x < here.width(); ++x) {
            const QColor a = here.pixelColor(x, y);
            // Red alone is enough, as the occlusion view is grey. A difference of up to 2 is left
            // to rounding at the other coordinates.
            differing += std::abs(a.red() - behind.pixelColor(x, y).red()) > 2;
            drawn += a != QColor(0x33, 0x33, 0x33);
        }
    }
    // Guards the comparison below: two empty frames would also show no difference.
    EXPECT_GT(drawn, 200);
    EXPECT_EQ(differing, 0);
}

// Checks counts of vertices, triangles and border lines, which follow from how the surfaces are
// divided, then that every index is within its mesh.
TEST(CameraShapes, BandsAndSphereSectorsHaveTheirEdgesOnlyWhereTheyAreOpen)
{
    const double pi = M_PI;
    struct row
    {
        const char* name;
        shape_mesh mesh;
        std::size_t vertices, triangles, lines;
    };
    // The arguments are the start and end angles, the radius and the height. The checks at the end
    // confirm the last two: x is 2 at the first vertex, and y is 0.5 on the upper ring.
    shape_mesh quarter = make_cylinder_band(0, pi / 2, 2, 1);
    shape_mesh full = make_cylinder_band(-pi, pi, 2, 1);
    shape_mesh quarterPair = quarter;
    // Merging adds the second surface to the first mesh in place, so the copy keeps the single
    // band for a row of its own.
    merge_cylinder_meshes(quarterPair, make_cylinder_band(0, pi / 2, 5, 1));
    shape_mesh fullPair = full;
    merge_cylinder_meshes(fullPair, make_cylinder_band(-pi, pi, 5, 1));
    shape_mesh sector = make_sphere_geometry(-pi / 4, pi / 4, 0, pi / 2, 1);
    shape_mesh sectorPair = sector;
    merge_sphere_meshes(sectorPair, make_sphere_geometry(-pi / 4, pi / 4, 0, pi / 2, 3));
    shape_mesh sphere = make_sphere_geometry(-pi / 2, pi / 2, 0, 2 * pi, 1);
    merge_sphere_meshes(sphere, make_sphere_geometry(-pi / 2, pi / 2, 0, 2 * pi, 3));
    // A band has 64 segments: 2 rings of 65 vertices and 128 triangles. Its border is 64 lines on
    // each ring, plus 2 end edges if it is open. A merged open pair gets 4 more lines joining the
    // corners; a closed one gets none.
    const std::vector<row> rows {
        { "quarter band", quarter, 130, 128, 2 + 128 },
        { "full band", full, 130, 128, 128 },
        { "quarter pair with corner lines", quarterPair, 260, 256, 2 * 130 + 4 },
        { "full pair", fullPair, 260, 256, 2 * 128 },
        // Meridians 2 x 32, parallels 2 x 64.
        { "sphere sector", sector, 2145, 2 * 32 * 64, 64 + 128 },
        { "sector pair with corner lines", sectorPair, 4290, 4 * 32 * 64, 2 * 192 + 4 },
        { "full sphere pair", sphere, 4290, 4 * 32 * 64, 0 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.mesh.vertices.size(), r.vertices);
        // The rows count whole triangles and lines, while the meshes store indices: 3 for a
        // triangle and 2 for a line.
        EXPECT_EQ(r.mesh.triangles.size(), 3 * r.triangles);
        EXPECT_EQ(r.mesh.lines.size(), 2 * r.lines);
        // Matters most for the merged meshes, whose second half has to refer to vertices stored
        // after those of the first.
        for (std::uint32_t i : r.mesh.triangles)
            ASSERT_LT(i, r.mesh.vertices.size());
        for (std::uint32_t i : r.mesh.lines)
            ASSERT_LT(i, r.mesh.vertices.size());
    }
    EXPECT_FALSE(full.open_around);
    EXPECT_TRUE(quarter.open_around);
    // Vertices lie on the radius: the band at height -h/2 then +h/2, the sector on its sphere.
    EXPECT_NEAR(quarter.vertices[0].x(), 2.0f, 1e-6f);
    // Vertex 65 is the first of the upper ring, since the lower ring takes 0 to 64. Vertex 64 ends
    // the lower ring at a quarter turn, where the radius lies along z.
    EXPECT_NEAR(quarter.vertices[65].y(), 0.5f, 1e-6f);
    EXPECT_NEAR(quarter.vertices[64].z(), 2.0f, 1e-6f);
    for (const Eigen::Vector3f& v : sector.vertices)
        ASSERT_NEAR(v.norm(), 1.0f, 1e-5f);
}

// Turns the generated segments back into lists of x and y positions and compares them with each
// row. The warnings of a row are counted by a capture that lives for that row only.
TEST(UcsGrid, LinesStartAboveTheLowerBordersAndTooFineStepsAreCoarsened)
{
    struct row
    {
        const char* name;
        double xmin, ymin, xmax, ymax, step;
        std::vector<float> xs, ys;
        std::size_t warnings;
    };
    // Lines fall on multiples of the step: from -1.5 to 1.5 they are -1, 0 and 1. From 0 to 10
    // they are 1 to 10, without the lower border but with the upper one. A step of zero gives no
    // lines and no warning.
    const std::vector<row> rows {
        { "0..10 x 0..5 by 1", 0, 0, 10, 5, 1, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, { 1, 2, 3, 4, 5 }, 0 },
        { "-1.5..1.5 by 1", -1.5, -1.5, 1.5, 1.5, 1, { -1, 0, 1 }, { -1, 0, 1 }, 0 },
        // 2000 steps across x: the step becomes 20, which the y extent of 100 then meets.
        { "2000 x 100 by 1", 0, 0, 2000, 100, 1, {}, { 20, 40, 60, 80, 100 }, 1 },
        { "no step", 0, 0, 10, 10, 0, {}, {}, 0 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture logs;
        const std::vector<Eigen::Vector3f> lines = make_ucs_grid(r.xmin, r.ymin, r.xmax, r.ymax, r.step, QStringLiteral("U"));
        std::vector<float> xs, ys;
        // Two consecutive vertices make one line. If both have the same x, it is a line of
        // constant x; otherwise its y is recorded.
        for (std::size_t i = 0; i < lines.size(); i += 2) {
            EXPECT_EQ(lines[i].z(), 0.0f);
            if (lines[i].x() == lines[i + 1].x())
                xs.push_back(lines[i].x());
            else
                ys.push_back(lines[i].y());
        }
        // This row's x list would have 2000 / 20 = 100 entries, so it is left empty in the table
        // and checked here by its length and first value.
        if (r.name == std::string("2000 x 100 by 1")) {
            EXPECT_EQ(xs.size(), 100u);
            EXPECT_FLOAT_EQ(xs.front(), 20.0f);
        } else {
            EXPECT_EQ(xs, r.xs);
        }
        EXPECT_EQ(ys, r.ys);
        const auto warnings = logs.containing("found grid step value too low");
        // One warning shows up twice in the capture, hence the factor of 2.
        EXPECT_EQ(warnings.size(), 2 * r.warnings);
    }
}

namespace {

// Puts the samples on a line along x at y = 1 and z = 2, each with its index as time, so the times
// rise even when positions repeat. The pointer returned is handed to the object that will use the
// trajectory.
Trajectory* si_straight_trajectory(const std::vector<double>& xs)
{
    std::vector<KeyPair> samples;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        KeyPair k;
        k.position = Eigen::Vector3d(xs[i], 1.0, 2.0);
        k.time = double(i);
        samples.push_back(k);
    }
    return Trajectory::computeTrajectory(samples);
}

// Gives null both when the item has no resources yet and when they are of another type, so callers
// assert on the result before using it.
gl_rendering_resources* si_resources(TreeItem& item)
{
    return dynamic_cast<gl_rendering_resources*>(item.rendering_resources());
}

} // namespace

// Runs one block per kind of item through a single view. Each block removes its items again, so
// the next one starts from an empty scene; an early assertion failure leaves the whole test.
TEST_F(SceneItems, TrajectoryFlythroughSurveyOrthophotoAndAnnotationUploads)
{
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    QTemporaryDir dir;

    // Flythroughs: the path sampled every step along its length, one tick per sample.
    struct flythrough_case
    {
        std::vector<double> xs;
        double step;
        std::size_t samples;
    };
    // On a length of 10, a step of 2.5 samples 0, 2.5, 5, 7.5 and 10. A step of 3 samples 0, 3, 6
    // and 9, and the end itself is not added. The start is sampled even when the step or the
    // length allows nothing more.
    const std::vector<flythrough_case> flythroughs {
        { { 0.0, 5.0, 10.0 }, 2.5, 5 },
        { { 0.0, 5.0, 10.0 }, 3.0, 4 },
        { { 0.0, 5.0, 10.0 }, 50.0, 1 }, // a step beyond the length
        { { 4.0, 4.0 }, 1.0, 1 }, // a length of zero
    };
    for (const flythrough_case& c : flythroughs) {
        auto* flythrough = new Flythrough;
        flythrough->setTrajectory(si_straight_trajectory(c.xs));
        FlythroughItem item(flythrough);
        item.setInterpolation(c.step);
        // A step that would never reach the end is refused: the path still ends.
        item.setInterpolation(0.0);
        item.setInterpolation(-1.0);
        view.renderer->add_item(&item);
        view.draw();
        gl_rendering_resources* r = si_resources(item);
        ASSERT_NE(r, nullptr) << c.step;
        ASSERT_EQ(r->m_geometries.size(), 2u);
        EXPECT_EQ(r->render_category, 2);
        EXPECT_EQ(r->m_geometries[0].geometry->element_count, c.samples) << c.step;
        EXPECT_EQ(r->m_geometries[0].geometry->primitive_mode, std::uint32_t(GL_LINE_STRIP));
        // A tick is a line with two ends, so there are twice as many vertices as samples.
        EXPECT_EQ(r->m_geometries[1].geometry->element_count, 2 * c.samples);
        EXPECT_EQ(r->m_geometries[1].geometry->primitive_mode, std::uint32_t(GL_LINES));
        const auto path = si_read_buffer<Eigen::Vector3f>(f(), *r->m_geometries[0].geometry->vertex_buffer, c.samples);
        EXPECT_NEAR(path.front().x(), float(c.xs.front()), 1e-4);
        // The last sample is the start plus the whole steps taken, held to the end of the path.
        // For a step of 3 that is 0 + 3 * 3 = 9, not 10.
        EXPECT_NEAR(path.back().x(), float(std::min(c.xs.front() + double(c.samples - 1) * c.step, c.xs.back())), 1e-3);
        view.renderer->remove_item(&item);
    }
    {
        // Without a trajectory nothing is built.
        FlythroughItem empty(new Flythrough);
        view.renderer->add_item(&empty);
        view.draw();
        EXPECT_EQ(empty.rendering_resources(), nullptr);
        view.renderer->remove_item(&empty);
    }
    {
        // A backpack trajectory: one strip through its samples, lowered by 0.4.
        auto* trajectory = new AmbrelTrajectory;
        trajectory->setTrajectory(si_straight_trajectory({ 0.0, 3.0, 7.0 }));
        AmbrelTrajectoryItem item(trajectory);
        view.renderer->add_item(&item);
        view.draw();
        gl_rendering_resources* r = si_resources(item);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->m_geometries.size(), 1u);
        EXPECT_EQ(r->m_geometries[0].geometry->element_count, 3u);
        const auto line = si_read_buffer<Eigen::Vector3f>(f(), *r->m_geometries[0].geometry->vertex_buffer, 3);
        EXPECT_FLOAT_EQ(line[1].x(), 3.0f);
        // The helper puts its samples at z = 2, so the lowered strip is at 1.6.
        EXPECT_FLOAT_EQ(line[1].z(), 1.6f);
        view.renderer->remove_item(&item);
    }
    {
        AmbrelSurveyItem survey(new AmbrelSurvey);
        view.renderer->add_item(&survey);
        view.draw();
        ASSERT_NE(si_resources(survey), nullptr);
        // The survey itself has resources but nothing to draw; what is seen comes from its layers,
        // which are added as items of their own.
        EXPECT_TRUE(si_resources(survey)->m_geometries.empty());
        EXPECT_EQ(si_resources(survey)->render_category, 2);
        // A layer: the slab shown solid only while edited, its floor grid and outline while shown.
        AmbrelSurveyLayerItem* layer = survey.createLayer();
        ASSERT_NE(layer, nullptr);
        ASSERT_NE(layer->getLayer(), nullptr);
        layer->getLayer()->setOrigin(Eigen::Vector2d(2.0, 4.0));
        layer->getLayer()->setSize(Eigen::Vector2d(6.0, 2.0));
        layer->getLayer()->setElevation(1.0);
        layer->getLayer()->setCeiling(3.0);
        struct layer_case
        {
            bool editing;
            Qt::CheckState check;
            bool cube, grid;
        };
        for (const layer_case& c : { layer_case { false, Qt::Checked, false, true }, layer_case { true, Qt::Checked, true, true } }) {
            layer->set_editing(c.editing);
            layer->setCheckState(c.check);
            // The same layer is used for both cases, so it is marked dirty by hand to have its
            // geometry and visibility built again.
            layer->set_dirty_geometry(true);
            layer->set_dirty_attributes(true);
            view.renderer->add_item(layer);
            view.draw();
            gl_rendering_resources* r = si_resources(*layer);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->m_geometries.size(), 2u);
            EXPECT_EQ(r->m_geometries[0].visible, c.cube) << c.editing;
            EXPECT_EQ(r->m_geometries[1].visible, c.grid) << c.editing;
            ASSERT_EQ(r->primitives.size(), 1u);
            EXPECT_EQ(r->primitives[0].enabled, c.grid);
            // Centred on the slab: x 2..8, y 4..6, z 1..4; the grid on its floor.
            const Eigen::Vector3d slab = r->m_geometries[0].transform.col(3).head<3>();
            const Eigen::Vector3d floor = r->m_geometries[1].transform.col(3).head<3>();
            EXPECT_TRUE(slab.isApprox(Eigen::Vector3d(5.0, 5.0, 2.5)));
            EXPECT_TRUE(floor.isApprox(Eigen::Vector3d(5.0, 5.0, 1.0)));
            // The outline is scaled by half the extents: 6, 2 and 3 become 3, 1 and 1.5.
            EXPECT_TRUE(r->primitives[0].scale.isApprox(Eigen::Vector3f(3.0f, 1.0f, 1.5f)));
            view.renderer->remove_item(layer);
        }
        // A layer that is not displayed is not drawn at all.
        layer->setCheckState(Qt::Unchecked);
        view.renderer->add_item(layer);
        view.draw();
        // The list is rebuilt by drawing, so it is read after the frame. The layer is still added
        // to the renderer here, and only its check state keeps it out.
        const auto& drawn = view.renderer->items_to_render();
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), layer), 0);
        view.renderer->remove_item(layer);
        view.renderer->remove_item(&survey);
    }
    {
        // Orthophotos: the image as a texture on the quad, and an origin marker shown only while
        // the item is selected; an image that cannot be read leaves it untextured with a warning.
        const QString path = si_write_quadrant_image(dir);
        struct ortho_case
        {
            QString file;
            bool selected;
        };
        // The three cases change one thing at a time: a readable image, the same image with the
        // item selected, and a file that does not exist.
        for (const ortho_case& c : { ortho_case { path, false }, ortho_case { path, true },
                 ortho_case { dir.filePath(QStringLiteral("missing.png")), false } }) {
            auto* orthophoto = new Orthophoto;
            orthophoto->getImage().setFilename(c.file);
            orthophoto->set_origin_2d(QPointF(4.0, 2.0));
            orthophoto->set_depth_offset(0.5);
            TreeItemModel model;
            auto* item = static_cast<OrthophotoItem*>(model.addItem(new OrthophotoItem(orthophoto)));
            // Declared after the model it refers to, so it is destroyed first. The item is taken
            // out of the renderer before either of them goes.
            zk::ProjectSelectionModel selection(&model);
            if (c.selected)
                selection.setSelectedItems({ item });
            log_capture logs;
            view.renderer->add_item(item);
            view.draw();
            gl_rendering_resources* r = si_resources(*item);
            ASSERT_NE(r, nullptr);
            const bool readable = c.file == path;
            // A texture id of 0 stands for no texture. The marker is still built in that case, as
            // the checks below apply to all three files.
            EXPECT_EQ(r->texture_id != 0, readable) << c.file.toStdString();
            EXPECT_EQ(logs.containing("Loading texture: cannot load into GPU orthophoto image").size(), readable ? 0u : 2u);
            ASSERT_EQ(r->primitives.size(), 1u);
            EXPECT_EQ(r->primitives[0].enabled, c.selected);
            EXPECT_EQ(r->primitives[0].kind, std::int32_t(primitive_kind::sphere));
            EXPECT_NEAR(r->primitives[0].transform(0, 3), -2.0, 1e-12);
            // The marker's z is the depth offset with its sign turned: 0.5 becomes -0.5.
            EXPECT_NEAR(r->primitives[0].transform(2, 3), -0.5, 1e-12);
            view.renderer->remove_item(item);
        }
    }
    {
        // Annotations: a marker on their first point at a constant size on screen.
        auto* annotation = new Annotation;
        annotation->addPoint(zk::Point3D(Eigen::Vector3d(1.5, -0.5, 2.0), OffsetReference()), OffsetReference());
        // A second point far from the first shows that the marker takes its place from point 0 and
        // not from an average or the last point.
        annotation->addPoint(zk::Point3D(Eigen::Vector3d(-3.0, 0.0, 0.0), OffsetReference()), OffsetReference());
        AnnotationItem item(annotation);
        view.renderer->add_item(&item);
        view.draw();
        gl_rendering_resources* r = si_resources(item);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->render_category, 2);
        const Eigen::Vector3d placed = r->transform.block<3, 1>(0, 3);
        EXPECT_TRUE(placed.isApprox(annotation->getGlobalPoint(0)));
        EXPECT_TRUE(r->transform_set);
        view.renderer->remove_item(&item);
    }
    {
        // Targets: a marker in the item's colour at the target's global position, only moved there
        // (not turned with the model's frame), at a constant size on screen.
        auto target = std::make_shared<Model::TargetPoint>();
        target->position = Eigen::Vector3d(0.5, 0.5, 2.0);
        target->name = QStringLiteral("T1");
        auto* entity = new W5TargetEntity(target);
        // Turns by 90 degrees about z, then moves by (1, -1, 0). The target (0.5, 0.5, 2) turns
        // into (-0.5, 0.5, 2) and ends at (0.5, -0.5, 2), the global position expected below.
        entity->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(1.0, -1.0, 0.0)
            * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))));
        W5TargetItem item(entity);
        const QColor colour(250, 40, 200);
        item.setColorID(colour);
        view.renderer->add_item(&item);
        const QImage frame = view.draw();
        // Saves the frame for viewing if the variable names a directory; the checks do not depend
        // on it.
        if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
            frame.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + "/target_marker.png");
        gl_rendering_resources* r = si_resources(item);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->render_category, 2);
        ASSERT_EQ(r->m_geometries.size(), 1u);
        // Compares pointers: the marker has to use the renderer's shared cross rather than a copy
        // of its own.
        EXPECT_EQ(r->m_geometries[0].geometry, view.renderer->primitives()->axes_cross);
        const Eigen::Vector3d global(0.5, -0.5, 2.0);
        EXPECT_TRUE(item.getGlobalCoords().isApprox(global, 1e-12));
        EXPECT_TRUE((r->transform.block<3, 1>(0, 3).isApprox(global, 1e-12)));
        EXPECT_TRUE((r->transform.topLeftCorner<3, 3>().isIdentity(1e-12)));
        EXPECT_TRUE(r->transform_set);
        // The size depends on where the marker is seen from, so it is asked for at the marker's
        // global position and then compared with the scale the material received, equal on all
        // three axes.
        const float size = view.renderer->get_scale_invariant_size_at_global_position(global.x(), global.y(), global.z());
        const auto* scale = std::get_if<Eigen::Vector3f>(&item.material().technique_in_use()->passes.front().parameters[QStringLiteral("scale")]);
        ASSERT_NE(scale, nullptr);
        EXPECT_TRUE(scale->isApprox(Eigen::Vector3f::Constant(size))) << scale->transpose() << " " << size;
        // The cross's centre shows the colour; a little beyond its arms the background.
        const QPoint centre = si_pixel(*view.camera, global);
        EXPECT_TRUE(si_near(frame.pixelColor(centre), colour, 2)) << frame.pixelColor(centre).name().toStdString();
        // Moving by 2.5 sizes along both x and y leaves the arms, which run along the axes, and
        // lands between them.
        EXPECT_EQ(frame.pixelColor(si_pixel(*view.camera, global + Eigen::Vector3d(2.5 * size, 2.5 * size, 0))), si_background);
        const int marked = si_count(frame, [&colour](const QColor& c) { return si_near(c, colour, 2); });
        EXPECT_GE(marked, 3);
        // Moving the target moves the marker at the next frame.
        target->position = Eigen::Vector3d(0.5, -1.0, 2.0);
        // The position was changed through the shared target, without touching the item or marking
        // it dirty. After the quarter turn (0.5, -1, 2) becomes (1, 0.5, 2), and the move gives
        // (2, -0.5, 2).
        view.draw();
        EXPECT_TRUE((r->transform.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(2.0, -0.5, 2.0), 1e-12)));
        view.renderer->remove_item(&item);
    }
}
