/*
 * Draws known pixels into off-screen targets, or uploads known images, then reads back texels, GL
 * state and byte counters and compares them with numbers worked out by hand. The framebuffer cases
 * mostly clear single pixels to fixed values, so no shader is involved. The texture cases go
 * through the texture pool, a singleton that keeps its own share of each registered texture until
 * it is removed. Byte totals and upload pacing are static as well, so the cases release what they
 * made and set the pacing back. Calls go to the shared test context, and colours written at GL row
 * 0 reappear in the last image row.
 */
#include "gl_test_support.hpp"

#include <zk_graphics/gl_geometry.hpp>

#include <W5Db/Items.h>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <QPainter>
#include <QTemporaryDir>

#include <stdexcept>

#include <cmath>
#include <limits>

using namespace zk::graphics;
using zk::graphics::test::gl;

namespace {

// Clears one pixel of whichever framebuffer is bound for drawing, counted from GL's bottom-left
// corner. The scissor box limits the clear, so no geometry or shader is needed. The clear colour
// stays at the values passed here, so a later full clear must set its own.
void clear_pixel(int x, int y, float r, float g, float b, float a)
{
    auto* f = gl().f;
    f->glEnable(GL_SCISSOR_TEST);
    f->glScissor(x, y, 1, 1);
    f->glClearColor(r, g, b, a);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glDisable(GL_SCISSOR_TEST);
}

// Reads one integer of texture state: a parameter of the texture object by default, or a property
// of mipmap level 0 when level is true. It leaves texture 0 bound, so a caller that relies on its
// own binding must bind again afterwards.
GLint texture_parameter(GLuint id, GLenum what, bool level = false)
{
    auto* f = gl().f;
    f->glBindTexture(GL_TEXTURE_2D, id);
    GLint v = 0;
    if (level)
        f->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, what, &v);
    else
        f->glGetTexParameteriv(GL_TEXTURE_2D, what, &v);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    return v;
}

} // namespace

class Framebuffer : public zk::graphics::test::gl_fixture
{ };

TEST_F(Framebuffer, LayoutsCountTheirBytesAndCanBeRebuilt)
{
    struct row
    {
        gl_framebuffer::type_t type;
        std::uint64_t bytes_per_pixel;
    };
    // The target is 5 x 3, so 15 pixels: the first row must count 15 * 7 = 105 bytes and the float
    // layout 15 * 20 = 300. The total is exact because no other framebuffer is alive here.
    const row table[] = { { gl_framebuffer::RGB_COLOR_AND_DEPTH, 7 }, { gl_framebuffer::RGBA_COLOR_AND_DEPTH, 8 },
        { gl_framebuffer::RGBA_FLOAT_COLOR_AND_DEPTH, 20 }, { gl_framebuffer::MONOCHANNEL_COLOR_TEXTURE, 4 },
        { gl_framebuffer::DEPTH_TEXTURE, 4 } };
    gl_framebuffer fb(f());
    for (const row& r : table) {
        fb.init(5, 3, r.type);
        EXPECT_TRUE(fb.is_init());
        EXPECT_EQ(gl_framebuffer::tot_bytes_allocated(), 15 * r.bytes_per_pixel) << r.type;
        // Releasing sets the type back to NONE, which init requires; the death check below shows
        // what a second init without it does.
        fb.release();
        EXPECT_EQ(fb.type(), gl_framebuffer::NONE);
    }
    EXPECT_EQ(gl_framebuffer::tot_bytes_allocated(), 0u);
    ZK_EXPECT_DEATH(
        {
            gl_framebuffer twice(f());
            twice.init(2, 2, gl_framebuffer::RGB_COLOR_AND_DEPTH);
            twice.init(2, 2, gl_framebuffer::RGB_COLOR_AND_DEPTH);
        },
        "m_type == NONE");
}

TEST_F(Framebuffer, BindingIsSavedAndRestored)
{
    gl_framebuffer outer(f());
    outer.init(4, 4, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    outer.bind();
    {
        gl_framebuffer inner(f());
        inner.init(2, 2, gl_framebuffer::RGB_COLOR_AND_DEPTH); // init restores the outer binding
        EXPECT_TRUE(outer.is_bound_for_drawing());
        inner.bind();
        EXPECT_TRUE(inner.is_bound_for_drawing());
        EXPECT_TRUE(inner.is_bound_for_reading());
        // Unbinding returns to the framebuffer that was bound before inner.bind(), not to the
        // default one. The check after this scope also shows that destroying the inner target
        // leaves the outer binding alone.
        inner.unbind();
    }
    EXPECT_TRUE(outer.is_bound_for_drawing());
    outer.bind_default();
    EXPECT_FALSE(outer.is_bound_for_drawing());
}

TEST_F(Framebuffer, ImagesRunTopDownAndColoursAreClampedAndRounded)
{
    gl_framebuffer fb(f());
    fb.init(3, 2, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    fb.bind();
    f()->glViewport(0, 0, 3, 2);
    clear_pixel(0, 0, 0, 0, 0, 1);
    f()->glClearColor(0, 0, 1, 1);
    // glClear ignores the viewport and fills the whole target with blue. The red pixel has to come
    // after it, otherwise this clear would overwrite it.
    f()->glClear(GL_COLOR_BUFFER_BIT);
    clear_pixel(0, 0, 1, 0, 0, 1); // GL's bottom-left pixel
    const QImage image = fb.to_qimage();
    fb.unbind();
    ASSERT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixelColor(0, 1), QColor(255, 0, 0)); // the image's bottom-left
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 255));

    // Over-bright, negative and almost-one values of a float target.
    gl_framebuffer floats(f());
    floats.init(1, 1, gl_framebuffer::RGBA_FLOAT_COLOR_AND_DEPTH);
    floats.bind();
    f()->glViewport(0, 0, 1, 1);
    // A float target stores the clear colour unclamped, so the raw read-back still has 1.5 in red.
    // For the image, 1.5 becomes 255, -0.5 becomes 0, 0.999 * 255 = 254.7 rounds to 255, and 0.5 *
    // 255 = 127.5 rounds up to 128.
    f()->glClearColor(1.5f, -0.5f, 0.999f, 0.5f);
    f()->glClear(GL_COLOR_BUFFER_BIT);
    const QImage bright = floats.to_qimage();
    const auto raw = floats.to_color_buffer_4f();
    floats.unbind();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_FLOAT_EQ(raw[0].x(), 1.5f);
    const QColor c = bright.pixelColor(0, 0);
    EXPECT_EQ(c.red(), 255);
    EXPECT_EQ(c.green(), 0);
    EXPECT_EQ(c.blue(), 255);
    EXPECT_EQ(c.alpha(), 128);
    // A NaN compares false with both limits, so a plain clamp could let it through to the integer
    // conversion; the expected result is 0.
    EXPECT_EQ(gl_framebuffer::float_to_byte(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(gl_framebuffer::float_to_byte(1.0f), 255);
    // The input scales to about 0.5255, just past the halfway point, so rounding gives 1 where
    // truncation would give 0.
    EXPECT_EQ(gl_framebuffer::float_to_byte(0.5f / 255.0f + 0.0001f), 1);
}

TEST_F(Framebuffer, DepthReadBackMarksEmptyPixelsAndUnprojectsPixelCentres)
{
    gl_framebuffer fb(f());
    fb.init(1, 3, gl_framebuffer::RGB_COLOR_AND_DEPTH); // a one-column scan
    fb.bind();
    f()->glViewport(0, 0, 1, 3);
    f()->glClearDepth(1.0);
    f()->glClear(GL_DEPTH_BUFFER_BIT);
    f()->glEnable(GL_SCISSOR_TEST);
    // Limits the second depth clear to the middle row, leaving 1.0, the far plane, in the rows
    // above and below. Those two count as empty pixels.
    f()->glScissor(0, 1, 1, 1);
    f()->glClearDepth(0.5);
    f()->glClear(GL_DEPTH_BUFFER_BIT);
    f()->glDisable(GL_SCISSOR_TEST);
    // The clear depth is context state and would outlast this test; at 0.5 it would make later
    // depth clears fill their targets with something other than the far plane.
    f()->glClearDepth(1.0);
    // Three points of three floats. The value -7 is a marker that a real result here cannot
    // produce, so an untouched point can be recognised.
    std::vector<float> points(9, -7.0f);
    // Bit 4 is set beforehand to tell adding a bit from overwriting the status: an empty pixel
    // goes from 0x10 to 0x11, while a pixel with depth ends at 0.
    std::vector<Model::PointStatus> status(3, Model::PointStatus { 0x10u });
    std::vector<float> depth(3);
    // With the identity matrix the points come out in normalised device coordinates. For the
    // middle pixel, x = 2 * (0 + 0.5) / 1 - 1 = 0, y = 2 * (1 + 0.5) / 3 - 1 = 0 and z = 2 * 0.5 -
    // 1 = 0. Without the half-pixel shift, x would be -1 and y -1/3.
    fb.read_depth_buffer(Eigen::Matrix4d::Identity(), points.data(), status.data(), depth.data());
    fb.unbind();
    EXPECT_FLOAT_EQ(depth[0], 1.0f);
    EXPECT_NEAR(depth[1], 0.5f, 1e-6);
    EXPECT_EQ(status[0].status, 0x11u); // bit 0 added, the point left as it was
    EXPECT_FLOAT_EQ(points[0], -7.0f);
    EXPECT_EQ(status[1].status, 0u);
    // Pixel (0, 1) of a 1 x 3 target: its centre is at x 0, y 0 in normalised coordinates.
    EXPECT_NEAR(points[3], 0.0f, 1e-6);
    EXPECT_NEAR(points[4], 0.0f, 1e-6);
    EXPECT_NEAR(points[5], 0.0f, 1e-5);
}

TEST_F(Framebuffer, GBufferCountsItsAttachmentsAndSelectsThemByBit)
{
    g_buffer gb(f());
    gb.init(g_buffer::default_attachments(), 10, 4);
    ASSERT_TRUE(gb.valid());
    // Colour and normal; the position is rebuilt from the depth.
    ASSERT_EQ(gb.attachments().size(), 3u);
    EXPECT_EQ(gb.attachments()[2].name, QStringLiteral("depth"));
    // 10 x 4 = 40 pixels at 8 bytes for colour, 8 for the normal and 4 for depth, which is 800
    // bytes.
    EXPECT_EQ(g_buffer::total_bytes_allocated(), 40u * (8 + 8 + 4));
    struct row
    {
        std::uint32_t bits;
        std::vector<int> units; // colour, normal, depth
    };
    // Bit 1 selects colour, 2 the normal, 4 the position and 8 the depth. Units are handed out
    // consecutively in attachment order to the selected textures, and -1 marks one that is not
    // bound. With 2 | 8 the normal therefore gets unit 0 and the depth unit 1. Asking for both
    // position and depth binds the depth texture a single time.
    const std::vector<row> table = {
        { 2u | 8u, { -1, 0, 1 } },
        { 1u | 4u, { 0, -1, 1 } }, // reading the position reads the depth
        { 4u | 8u, { -1, -1, 0 } }, // once
        { 7u, { 0, 1, 2 } },
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.bits);
        gb.bind_textures(zk::db::deferred_buffers(r.bits));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(gb.attachments()[i].unit, r.units[i]) << i;
        gb.unbind_textures();
    }
    gb.bind();
    // For drawing, the position bit adds no colour output. The list is packed: the normal is the
    // sole selected colour attachment, so fragment output 0 goes to attachment 1 and output 1 goes
    // nowhere.
    gb.enable_buffers(zk::db::deferred_buffers(2u | 4u));
    GLint b0 = 0, b1 = 0;
    f()->glGetIntegerv(GL_DRAW_BUFFER0, &b0);
    f()->glGetIntegerv(GL_DRAW_BUFFER1, &b1);
    EXPECT_EQ(b0, GL_COLOR_ATTACHMENT1);
    EXPECT_EQ(b1, GL_NONE);
    // With every bit set, both colour attachments are enabled in order. Depth takes no place in
    // the draw buffer list.
    gb.enable_buffers(zk::db::deferred_buffers(15u));
    f()->glGetIntegerv(GL_DRAW_BUFFER0, &b0);
    f()->glGetIntegerv(GL_DRAW_BUFFER1, &b1);
    EXPECT_EQ(b0, GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(b1, GL_COLOR_ATTACHMENT1);
    EXPECT_EQ(f()->glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    gb.unbind();
    // Resizing: release and init again with the colour attachments.
    gb.release_gl_objects();
    EXPECT_EQ(g_buffer::total_bytes_allocated(), 0u);
    gb.init(g_buffer::default_attachments(), 2, 2);
    // Initialising again must replace the attachment list, not append to it, so the count is 3
    // again and not 6. The total is 2 x 2 pixels * 20 = 80 bytes.
    EXPECT_EQ(gb.attachments().size(), 3u);
    EXPECT_EQ(g_buffer::total_bytes_allocated(), 4u * 20);
    gb.destroy();
    EXPECT_EQ(g_buffer::total_bytes_allocated(), 0u);
}

TEST_F(Framebuffer, VirtualScanRowsRunTopDownAndAMiddleRowStays)
{
    OrthoCamera camera;
    camera.getProjection()->setResolution(1, 3);
    camera.getProjection()->setDimensions(1.0, 3.0);
    gl_framebuffer fb(f());
    fb.init(1, 3, gl_framebuffer::RGB_COLOR_AND_DEPTH);
    fb.bind();
    f()->glViewport(0, 0, 1, 3);
    f()->glClearColor(0, 0, 0, 1);
    // The depth is cleared along with the colour and nothing is drawn afterwards, so the colours
    // below are expected even for pixels without a surface.
    f()->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    clear_pixel(0, 0, 1, 0, 0, 1); // bottom
    clear_pixel(0, 1, 0, 1, 0, 1);
    clear_pixel(0, 2, 0, 0, 1, 1); // top
    // The grid starts with the top row while GL starts with the bottom one, so GL row y lands at
    // index 2 - y: blue from row 2 comes first, red from row 0 last, and green in row 1 keeps
    // index 1. An odd row count makes sure the middle row is covered by the flip.
    const auto grid = fb.to_grid_point_cloud(&camera);
    fb.unbind();
    ASSERT_NE(grid, nullptr);
    const auto* rgb = grid->findColor(QStringLiteral("Color RGB"))->data<zk::color_rgb<unsigned char>>();
    EXPECT_EQ(rgb[0], (zk::color_rgb<unsigned char>(0, 0, 255)));
    EXPECT_EQ(rgb[1], (zk::color_rgb<unsigned char>(0, 255, 0)));
    EXPECT_EQ(rgb[2], (zk::color_rgb<unsigned char>(255, 0, 0)));
}

TEST_F(Framebuffer, CreatingABufferTwiceIsRefusedWithItsMessage)
{
    gl_buffer buffer(f(), gl_buffer::VBO);
    buffer.bind();
    buffer.allocate(4); // a bound buffer with a store exists for glIsBuffer
    try {
        buffer.create();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test. It stops before the source path, which depends on where the code was built; the
        // explanation is looked up separately.
        EXPECT_EQ(text.rfind("Assertion failed!\n\nExpression: \"!is_created()\".\nSource file: ", 0), 0u) << text;
        EXPECT_NE(text.find("Cannot create the gl_buffer because it is already created."), std::string::npos) << text;
    }
}

class Textures : public zk::graphics::test::gl_fixture
{ };

TEST_F(Textures, UploadsScaleToTheLimitAndCountTheirBytes)
{
    GLint limit = 0;
    f()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    ASSERT_GT(limit, 0);
    // Exceeds the size limit of the running driver whatever it is. Just the width is too large,
    // and the height is expected to stay at 100, so the aspect ratio is not kept.
    QImage wide(limit + 3616, 100, QImage::Format_RGB888);
    wide.fill(Qt::gray);
    {
        texture plain(f());
        // Option 1 gives nearest filtering and a single level, counted as width * height * 3.
        // Option 0 below gives trilinear filtering and a full mipmap chain.
        plain.load(wide, texture_options(1));
        EXPECT_EQ(plain.width(), limit);
        EXPECT_EQ(plain.height(), 100);
        EXPECT_EQ(plain.bytes(), std::uint64_t(limit) * 100 * 3);
        EXPECT_EQ(texture_parameter(plain.id(), GL_TEXTURE_MIN_FILTER), GL_NEAREST);
        texture mipmapped(f());
        mipmapped.load(wide, texture_options(0));
        // A mipmap chain adds 1/4 + 1/16 + ... of level 0, about a third. The comparison is exact,
        // so the expected value repeats the same factor and truncation: with a limit of 16384,
        // 4915200 bytes become 6553598 and not 6553600.
        EXPECT_EQ(mipmapped.bytes(), std::uint64_t(double(std::uint64_t(limit) * 100 * 3) * 1.333333));
        EXPECT_EQ(texture_parameter(mipmapped.id(), GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
        EXPECT_EQ(texture::tot_bytes_allocated(), plain.bytes() + mipmapped.bytes());

        // Opaque pixels with an alpha channel still become RGBA8; a new load counts the difference.
        QImage opaque(8, 8, QImage::Format_ARGB32);
        opaque.fill(Qt::red);
        const std::uint64_t before = texture::tot_bytes_allocated();
        plain.load(opaque, texture_options(1));
        EXPECT_EQ(texture_parameter(plain.id(), GL_TEXTURE_INTERNAL_FORMAT, true), GL_RGBA8);
        // 8 x 8 pixels at 4 bytes each.
        EXPECT_EQ(plain.bytes(), 256u);
        // Loading into a texture that already has a store must take its old size, limit * 100 * 3,
        // off the total before adding the new 256 bytes.
        EXPECT_EQ(texture::tot_bytes_allocated(), before - std::uint64_t(limit) * 300 + 256);

        // 4 x 4 texels with three floats each make 48 values, or 192 bytes at 4 bytes per float.
        const std::vector<float> noise(48, 0.5f);
        texture floats(f());
        floats.load(noise.data(), 4, 4);
        EXPECT_EQ(floats.bytes(), 192u);
    }
    // Leaving the scope destroyed the three textures, and their destructors must have given back
    // everything they counted.
    EXPECT_EQ(texture::tot_bytes_allocated(), 0u);
}

TEST_F(Textures, ReleaseUnbindsAndHappensOnce)
{
    texture t(f());
    QImage image(2, 2, QImage::Format_RGB888);
    image.fill(Qt::white);
    t.load(image, texture_options(1));
    // Bound on purpose, so that the query after the release can show that the binding is gone too.
    t.bind();
    t.release();
    GLint bound = -1;
    f()->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_FALSE(t.is_created());
    // A second release must not subtract the bytes again: the total is unsigned and would wrap
    // round to a huge number.
    t.release();
    EXPECT_EQ(texture::tot_bytes_allocated(), 0u);
    t.create();
    t.load(image, texture_options(1));
    // 2 x 2 x 3 = 12 bytes. QImage pads its rows to four bytes, and that padding is not counted.
    EXPECT_EQ(t.bytes(), 12u);
}

TEST_F(Textures, PoolRegistersRemovesAndAdoptsDepthTextures)
{
    auto& pool = texture_pool::instance();
    QImage image(4, 2, QImage::Format_RGB888);
    image.fill(Qt::blue);
    const auto t = pool.load_texture(image, f(), texture_options(0));
    const std::uint32_t id = t->id();
    EXPECT_EQ(pool.find_texture(id), t);
    EXPECT_FALSE(pool.remove_texture(id + 1000));
    // Removal drops the pool's share and the look-up entry. The GL texture lives on while another
    // handle exists, which is why the byte total is still above zero below.
    EXPECT_TRUE(pool.remove_texture(id));
    EXPECT_EQ(pool.find_texture(id), nullptr);
    EXPECT_GT(texture::tot_bytes_allocated(), 0u); // our handle still holds it
    const_cast<std::shared_ptr<texture>&>(t).reset();
    EXPECT_EQ(texture::tot_bytes_allocated(), 0u);

    gl_framebuffer colour(f());
    colour.init(4, 4, gl_framebuffer::RGB_COLOR_AND_DEPTH);
    // A framebuffer with a colour layout is not adopted: the result is null and it keeps its own
    // texture.
    EXPECT_EQ(pool.insert_texture(colour, f()), nullptr);
    EXPECT_NE(colour.texture_name(), 0u);

    gl_framebuffer depth(f());
    depth.init(8, 2, gl_framebuffer::DEPTH_TEXTURE);
    const std::uint32_t depthName = depth.texture_name();
    const std::uint64_t fbBefore = gl_framebuffer::tot_bytes_allocated();
    // Adoption moves the depth texture instead of copying it. The GL name stays the same, the
    // framebuffer's name becomes 0, and 8 x 2 x 4 = 64 bytes leave the framebuffer total and are
    // counted by the texture. Releasing the framebuffer afterwards must therefore not delete the
    // texture.
    const auto adopted = pool.insert_texture(depth, f());
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->id(), depthName);
    EXPECT_EQ(adopted->bytes(), 64u);
    EXPECT_EQ(depth.texture_name(), 0u);
    EXPECT_EQ(gl_framebuffer::tot_bytes_allocated(), fbBefore - 64);
    depth.release(); // the texture is the pool's now
    EXPECT_TRUE(f()->glIsTexture(depthName));
    EXPECT_TRUE(pool.remove_texture(depthName));
}

class ItemResources : public zk::graphics::test::gl_fixture
{ };

TEST_F(ItemResources, ResourcesFreeTheirTextureAndSharedGeometryThroughTheTrashBin)
{
    auto& pool = texture_pool::instance();
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    QImage image(2, 2, QImage::Format_RGB888);
    image.fill(Qt::green);
    const std::size_t poolBefore = pool.size();
    auto shared = gl_geometry::make_shared(f());
    {
        multi_vao::updating_binder binder(shared->vao);
        shared->vertex_buffer->bind();
        shared->vertex_buffer->compose_positions(std::vector<Eigen::Vector3f>(4, Eigen::Vector3f::Zero()));
    }
    auto indexed = make_indexed_geometry(f());
    {
        multi_vao::updating_binder binder(indexed->vao);
        indexed->vertex_buffer->bind();
        indexed->vertex_buffer->compose_positions(std::vector<Eigen::Vector3f>(3, Eigen::Vector3f::Zero()));
        indexed->index_buffer->bind();
        indexed->index_buffer->fill(std::vector<std::array<std::uint32_t, 3>> { { 0, 1, 2 } });
    }
    CameraItem item;
    {
        auto* withTexture = new gl_rendering_resources(0);
        // The resources hold the texture by its GL name. The handle returned here is a temporary,
        // so after this statement the pool's share keeps the texture alive, and freeing the
        // resources has to remove it from the pool.
        withTexture->texture_id = std::int32_t(pool.load_texture(image, f(), texture_options(1))->id());
        withTexture->add_geometry(shared);
        withTexture->add_geometry(indexed);
        item.set_rendering_resources(withTexture);
        auto* second = new gl_rendering_resources(2);
        second->add_geometry(shared);
        second->m_geometries.back().visible = false;
        item.set_frustum_rendering_resources(second);
    }
    EXPECT_EQ(pool.size(), poolBefore + 1);
    // One share is the local variable, one belongs to the item's resources and one to its frustum
    // resources.
    EXPECT_EQ(shared.use_count(), 3);
    item.clear_rendering_resources();
    // The checks come after the bin is emptied, because discarded resources free their texture and
    // geometry through it. The pool then loses one texture, and the shared geometry goes from
    // three holders to two.
    bin.empty_trashbin();
    EXPECT_EQ(pool.size(), poolBefore);
    EXPECT_EQ(shared.use_count(), 2); // the frustum resources still show it
    EXPECT_TRUE(shared->vao.is_created(0));
    // Replacing the frustum resources discards the old ones, which held the last share of the
    // geometry besides the local one.
    item.set_frustum_rendering_resources(new gl_rendering_resources(5)); // no texture: the pool is untouched
    bin.empty_trashbin();
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(pool.size(), poolBefore);
    shared.reset();
    indexed.reset();
    // Vertex arrays disappear with the last holder of each geometry, so the count can reach zero
    // only after both local handles are reset.
    EXPECT_EQ(multi_vao::tot_vaos_count(), 0u);
}

namespace {

// The top half red, the bottom half blue, a green column at the left.
QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter painter(&image);
    painter.fillRect(0, 0, width, height / 2, Qt::red);
    // Painted last so that it covers both halves. For a 64 x 32 image the green takes columns 0 to
    // 7 and the red the remaining columns of rows 0 to 15. The three areas reveal a flipped,
    // shifted or badly scaled upload.
    painter.fillRect(0, 0, width / 8, height, Qt::green);
    return image;
}

// Level 0 of the texture, as GL rows (row 0 first).
std::vector<std::uint8_t> level_zero(GLuint id, int width, int height)
{
    auto* f = gl().f;
    std::vector<std::uint8_t> texels(std::size_t(width) * std::size_t(height) * 3);
    f->glBindTexture(GL_TEXTURE_2D, id);
    // GL pads each row to 4 bytes by default. For widths where width * 3 is no multiple of 4, that
    // would write past the end of the vector and break the index computed in texel(). The default
    // is restored after the read.
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, texels.data());
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    return texels;
}

QColor texel(const std::vector<std::uint8_t>& texels, int width, int x, int y)
{
    // Three bytes per texel in tightly packed rows: in a 64 wide texture, x 2 and y 1 start at (64
    // + 2) * 3 = 198. There is no range check, so the caller has to stay inside the image.
    const std::size_t k = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    return QColor(texels[k], texels[k + 1], texels[k + 2]);
}

bool near_rgb(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// A large image is not uploaded on the spot: the texture holds one grey texel, the image is
// prepared by the worker, and each look-up (each frame that draws it) uploads a slice of it,
// coarsest level first, until the texture is what an upload at once would have made.
TEST_F(Textures, ALargeImageIsPreparedInTheBackgroundAndFilledInAsItIsLookedUp)
{
    GLint limit = 0;
    f()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    auto& pool = texture_pool::instance();
    struct row
    {
        int width, height; // of the image
        int texture_width, texture_height;
    };
    // Above the background threshold; the second is wider than the GL limit and is scaled to it.
    const row table[] = { { 5000, 4000, 5000, 4000 }, { limit + 3616, 1100, limit, 1100 } };
    for (const row& r : table) {
        SCOPED_TRACE(testing::Message() << r.width << " x " << r.height);
        // The second size depends on the driver's limit, so this makes sure that both rows really
        // take the background path.
        ASSERT_GT(std::int64_t(r.width) * r.height, texture_pool::kBackgroundPixels);
        const QImage image = halves(r.width, r.height);
        const std::shared_ptr<texture> t = pool.load_texture(image, f(), texture_options(0));
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->upload_pending());
        EXPECT_EQ(t->width(), 1);
        EXPECT_EQ(t->bytes(), 3u);
        EXPECT_EQ(pool.pending_uploads(), 1u);

        // Without this wait the first look-up could come before the worker is done and would have
        // nothing to upload.
        pool.wait_for_prepared_images();
        // Paced: right after a slice a look-up uploads nothing.
        texture_pool::set_upload_pacing(12, 60000);
        pool.find_texture(t->id());
        const std::uint64_t sliced = texture::tot_bytes_allocated();
        int base = -1;
        f()->glBindTexture(GL_TEXTURE_2D, t->id());
        f()->glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
        pool.find_texture(t->id());
        int again = -1;
        // Reads through the binding made before the look-up, so this relies on a paused look-up
        // leaving the bound texture alone.
        f()->glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &again);
        f()->glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(again, base);
        EXPECT_EQ(texture::tot_bytes_allocated(), sliced);
        EXPECT_TRUE(t->upload_pending());
        // A zero interval lets the loop below make progress on each look-up without waiting.
        texture_pool::set_upload_pacing(12, 0);
        int lookups = 0;
        while (t->upload_pending()) {
            ASSERT_EQ(pool.find_texture(t->id()), t);
            ++lookups;
            // Ends the test instead of looping forever if the upload stops making progress.
            ASSERT_LT(lookups, 10000);
            if (t->upload_pending()) {
                // The finished levels are sampled meanwhile: the texture is complete at every step.
                EXPECT_EQ(t->width(), r.texture_width);
                GLint base = -1;
                f()->glBindTexture(GL_TEXTURE_2D, t->id());
                f()->glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, &base);
                f()->glBindTexture(GL_TEXTURE_2D, 0);
                // Levels below the base level are still unfinished. As the coarsest go first, the
                // base stays above 0 until level 0 is complete, while width() already reports the
                // final size.
                EXPECT_GT(base, 0);
            }
        }
        // The pacing is static and would carry over into later tests.
        texture_pool::set_upload_pacing(12, 50);
        EXPECT_GT(lookups, 1);
        EXPECT_EQ(pool.pending_uploads(), 0u);

        // The same as the upload at once.
        texture direct(f());
        direct.load(image, texture_options(0));
        EXPECT_EQ(t->width(), direct.width());
        EXPECT_EQ(t->height(), direct.height());
        EXPECT_EQ(t->bytes(), direct.bytes());
        EXPECT_EQ(texture_parameter(t->id(), GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
        EXPECT_EQ(texture_parameter(t->id(), GL_TEXTURE_BASE_LEVEL), 0);
        EXPECT_EQ(texture_parameter(t->id(), GL_TEXTURE_INTERNAL_FORMAT, true), GL_RGB8);
        const int w = t->width(), h = t->height();
        const std::vector<std::uint8_t> background = level_zero(t->id(), w, h);
        const std::vector<std::uint8_t> once = level_zero(direct.id(), w, h);
        // Mirrored: GL row 0 is the image's bottom row (blue), the last one its top (red).
        EXPECT_TRUE(near_rgb(texel(background, w, w / 2, 2), Qt::blue, 2));
        EXPECT_TRUE(near_rgb(texel(background, w, w / 2, h - 3), Qt::red, 2));
        EXPECT_TRUE(near_rgb(texel(background, w, 2, h / 4), Qt::green, 2));
        int differing = 0;
        // Samples a grid to keep the time down: 5000 x 4000 gives 572 * 385 = 220220 texels. A
        // difference of up to 2 per channel is accepted, as the two paths may round differently.
        for (int y = 0; y < h; y += 7)
            for (int x = 0; x < w; x += 13)
                differing += near_rgb(texel(background, w, x, y), texel(once, w, x, y), 2) ? 0 : 1;
        EXPECT_EQ(differing, 0);
        ASSERT_TRUE(pool.remove_texture(t->id()));
    }
}

// Files: a small one is read at once, a large one by the worker; one that is no image gives no
// texture. Cancelling (as quitting does) stops the work in flight and leaves the grey texel.
TEST_F(Textures, ImageFilesAreReadInTheBackgroundAndQuittingCancelsTheReading)
{
    QTemporaryDir dir;
    auto& pool = texture_pool::instance();
    const QString small = dir.filePath(QStringLiteral("small.png"));
    const QString large = dir.filePath(QStringLiteral("large.jpg"));
    const QString broken = dir.filePath(QStringLiteral("broken.png"));
    ASSERT_TRUE(halves(64, 32).save(small));
    ASSERT_TRUE(halves(6000, 4000).save(large, "JPG", 90));
    {
        // The scope closes the file, which flushes the text to disk before the pool tries to read
        // it. The name ends in .png, but the content is what must be refused.
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image");
    }
    EXPECT_EQ(pool.load_texture_file(broken, f(), texture_options(0)), nullptr);
    EXPECT_EQ(pool.load_texture_file(dir.filePath(QStringLiteral("missing.png")), f(), texture_options(0)), nullptr);

    const std::shared_ptr<texture> now = pool.load_texture_file(small, f(), texture_options(0));
    ASSERT_NE(now, nullptr);
    EXPECT_FALSE(now->upload_pending());
    EXPECT_EQ(now->width(), 64);

    std::shared_ptr<texture> later = pool.load_texture_file(large, f(), texture_options(0));
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(later->upload_pending());
    // Completes the upload within this call, without the repeated look-ups that drawing would
    // supply.
    pool.finish_pending_uploads();
    EXPECT_FALSE(later->upload_pending());
    EXPECT_EQ(later->width(), 6000);
    EXPECT_EQ(later->height(), 4000);
    const std::vector<std::uint8_t> texels = level_zero(later->id(), 6000, 4000);
    // Rows are GL rows, so row 10 lies in the blue bottom half and row 3990 in the red top half.
    // The tolerance is 8 because JPEG is lossy.
    EXPECT_TRUE(near_rgb(texel(texels, 6000, 3000, 10), Qt::blue, 8));
    EXPECT_TRUE(near_rgb(texel(texels, 6000, 3000, 3990), Qt::red, 8));
    ASSERT_TRUE(pool.remove_texture(later->id()));

    // Quitting: the application's aboutToQuit cancels what is queued or being read.
    later = pool.load_texture_file(large, f(), texture_options(0));
    const std::shared_ptr<texture> queued = pool.load_texture_file(large, f(), texture_options(0));
    ASSERT_TRUE(later->upload_pending() && queued->upload_pending());
    // Taken while both textures hold their single grey texel; the same total after cancelling
    // proves that no slice was uploaded.
    const std::uint64_t bytes = texture::tot_bytes_allocated();
    // The signal is private and cannot be emitted from here, so it is invoked by name. The direct
    // connection makes connected slots in this thread run before the call returns, so the results
    // can be checked at once.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_FALSE(later->upload_pending());
    EXPECT_FALSE(queued->upload_pending());
    EXPECT_EQ(pool.pending_uploads(), 0u);
    pool.finish_pending_uploads(); // the worker is idle again
    EXPECT_EQ(later->width(), 1);
    EXPECT_EQ(queued->width(), 1);
    EXPECT_EQ(texture::tot_bytes_allocated(), bytes);
    // The pool would otherwise keep its share of these textures after the test, and later cases
    // expect a byte total of zero.
    pool.remove_texture(later->id());
    pool.remove_texture(queued->id());
    pool.remove_texture(now->id());
}
