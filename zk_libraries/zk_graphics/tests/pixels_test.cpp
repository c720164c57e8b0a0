/*
 * Draws single points through a compiled material into an offscreen framebuffer and compares the
 * pixels read back with the ones the points were made for. world_at runs the projection backwards
 * from a pixel to a world point, upload_points puts such points into a geometry, and draw sends
 * them forward again with the matrix of the same camera, so a mismatch lies in the drawing or the
 * reading back. The last test draws geometry, a program and a texture made in one context slot
 * from another slot, and follows the deletion of the vertex arrays.
 */
#include "gl_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Db/Techniques.h>

#include <cmath>

using namespace zk::graphics;
using zk::graphics::test::gl;
using zk::graphics::test::make_slot_current;
using Eigen::Vector3d;
using Eigen::Vector3f;

namespace {

// The camera, the viewport, the framebuffers and the arithmetic of world_at share this size; if
// one of them differed, points would land on other pixels than expected.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct drawn_point
{
    int column, row; // row from the bottom
    Vector3f world;
    rgb8 color;
};

// Follows whichever context is current at the call, so after make_slot_current it gives the
// functions of the new slot.
QOpenGLFunctions_3_3_Core* current_functions()
{
    return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_3_3_Core>();
}

// A forward material drawing points with their own colours.
std::unique_ptr<zk::db::material> vertex_color_points()
{
    auto material = std::make_unique<zk::db::material>();
    auto* technique = new zk::db::render_technique;
    technique->needs_colors = true;
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/position_color.vert"),
        QStringLiteral(":/shaders/vertex_color.frag"));
    technique->add_render_pass(pass);
    material->add_render_technique(technique);
    return material;
}

// A camera 10 units in front of the origin, looking at it, on a 64 x 48 view.
std::unique_ptr<camera_manager> test_camera(bool perspective)
{
    auto m = std::make_unique<camera_manager>();
    // Has to come before the projection is fetched below, because the casts depend on which type
    // the camera holds.
    if (!perspective)
        m->set_default_projection_type(Camera::Orthographic);
    m->update_camera_size(kWidth, kHeight);
    // Pixels large enough that half a pixel is far beyond the depth precision.
    if (perspective)
        dynamic_cast<PerspectiveProjection*>(m->get_camera()->getProjection())->setFOVY(60.0);
    // 8 x 6 has the same 4:3 shape as the 64 x 48 view, which keeps the pixels square.
    if (!perspective)
        dynamic_cast<OrthoProjection*>(m->get_camera()->getProjection())->setDimensions(8.0, 6.0);
    // The position is also 0.3 and -0.2 off the axis, so a view matrix that lost its sideways
    // translation would shift the drawn points.
    m->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Vector3d(0.3, -0.2, 10), Vector3d(0, 0, -1), Vector3d(0, 1, 0)));
    // The distances drawn here, 5 to 20, lie well between these planes, and the far value comes
    // back as the distance of empty pixels.
    m->update_near_far_plane(1.0, 100.0);
    return m;
}

// The world point seen at the centre of a pixel at a distance along the view axis.
Vector3f world_at(const camera_manager& m, int column, int row, double distance)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(m.get_camera()->getProjection());
    const Eigen::Projective3d p = projection->getProjectionMatrix();
    // Perspective depth is not linear in distance, so a point on the view axis is projected first
    // to learn its normalized depth. That depth holds for the whole view, because distance is
    // measured along the axis and not along the ray to the pixel.
    const Eigen::Vector4d clip = p * Eigen::Vector4d(0, 0, -distance, 1);
    const double zndc = clip.z() / clip.w();
    // The + 0.5 aims at the pixel's centre: column 31 of 64 gives 31.5 * 2 / 64 - 1 = -0.015625.
    // Without it points would sit on pixel borders and rounding would choose the pixel.
    const Eigen::Vector4d ndc((column + 0.5) * 2.0 / kWidth - 1.0, (row + 0.5) * 2.0 / kHeight - 1.0, zndc, 1.0);
    Eigen::Vector4d local = p.inverse() * ndc;
    // The inverse of a perspective matrix leaves w different from 1, so the division is needed
    // before the first three components are a position.
    local /= local.w();
    const Eigen::Affine3d view = m.get_camera()->getCameraView().getLocalViewMatrix();
    return (view.inverse() * local.head<3>()).cast<float>();
}

Eigen::Matrix4d model_view_projection(const camera_manager& m)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(m.get_camera()->getProjection());
    return projection->getProjectionMatrix().matrix() * m.get_camera()->getCameraView().getLocalViewMatrix().matrix();
}

std::shared_ptr<gl_geometry> upload_points(const std::vector<drawn_point>& points)
{
    std::vector<Vector3f> positions;
    std::vector<rgb8> colors;
    for (const auto& p : points) {
        positions.push_back(p.world);
        colors.push_back(p.color);
    }
    auto geometry = gl_geometry::make_shared(current_functions());
    // Lives to the end of the function, so the vertex buffer is bound and its layout composed
    // while the vertex array is held for updating.
    multi_vao::updating_binder binder(geometry->vao);
    geometry->vertex_buffer->bind();
    // Both vectors need one entry per point. Positions come before colours, matching the
    // attribute_positions | attribute_colors the tests compile with.
    geometry->vertex_buffer->compose(positions, colors);
    geometry->element_count = positions.size();
    geometry->primitive_mode = GL_POINTS;
    return geometry;
}

void draw(const compiled_material& material, const zk::db::render_technique& technique, gl_geometry& geometry,
    const Eigen::Matrix4d& mvp)
{
    for (std::size_t i = 0; i < material.passes().size(); ++i) {
        // Compiled passes and the technique's passes are paired by index, so the technique has to
        // be the one the material was compiled from.
        const compiled_pass& pass = material.passes()[i];
        compiled_material::apply_parameters(*pass.program, technique.passes[i]);
        pass.program->bind();
        pass.program->set_uniform_mat4("model_view_projection", mvp);
        pass.program->set_uniform_mat4("model", Eigen::Matrix4d::Identity());
        pass.program->set_uniform_float("blend_color_id", 0.0f);
        for (const auto& c : pass.commands)
            c.apply();
        geometry.draw();
        // Restored in the reverse order of applying, so that when two commands touch the same
        // state the value from before the first one comes back.
        for (auto it = pass.commands.rbegin(); it != pass.commands.rend(); ++it)
            it->restore();
        pass.program->release();
    }
}

void clear_target(QOpenGLFunctions_3_3_Core* f)
{
    f->glViewport(0, 0, kWidth, kHeight);
    // Opaque black equals the QColor(0, 0, 0) that marks a pixel as unlit when the drawn pixels
    // are counted.
    f->glClearColor(0, 0, 0, 1);
    // 1.0 is the far end of the depth range, so whatever is drawn between the planes passes the
    // depth test on a fresh target.
    f->glClearDepth(1.0);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    f->glEnable(GL_DEPTH_TEST);
}

} // namespace

class Pixels : public zk::graphics::test::gl_fixture
{ };

TEST_F(Pixels, PointsLandOnTheirProjectedPixelsWithTheirColours)
{
    for (const bool perspective : { true, false }) {
        SCOPED_TRACE(perspective ? "perspective" : "orthographic");
        auto camera = test_camera(perspective);
        std::vector<drawn_point> points;
        const int cells[][2] = { { 0, 0 }, { 63, 47 }, { 10, 5 }, { 31, 24 }, { 50, 40 }, { 5, 44 } };
        // Grows by 37 per cell, 20 up to 205 over the six cells, so it does not wrap and no two
        // points share a colour. Blue stays 128, so no point can be mistaken for the black
        // background.
        unsigned char shade = 20;
        for (const auto& cell : cells) {
            // The distance grows with the column, from 7.0 at column 0 to 10.15 at column 63, so
            // these points also differ in depth.
            points.push_back({ cell[0], cell[1], world_at(*camera, cell[0], cell[1], 7.0 + cell[0] * 0.05),
                rgb8(shade, static_cast<unsigned char>(255 - shade), 128) });
            shade = static_cast<unsigned char>(shade + 37);
        }
        shader_compiler compiler(nullptr, f());
        auto material = vertex_color_points();
        const auto compiled = compiler.compile(*material, attribute_positions | attribute_colors);
        ASSERT_NE(compiled, nullptr);
        auto geometry = upload_points(points);

        gl_framebuffer fb(f());
        fb.init(kWidth, kHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
        fb.bind();
        clear_target(f());
        draw(*compiled, *material->technique_in_use(), *geometry, model_view_projection(*camera));
        EXPECT_EQ(gl_check_error(f(), __FILE__, __LINE__), 0u);
        const QImage image = fb.to_qimage();
        const std::vector<float> depth = fb.read_depth_pixels();
        int lit = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                lit += image.pixelColor(x, y) != QColor(0, 0, 0);
        EXPECT_EQ(lit, int(points.size())); // each point one pixel, nothing else
        for (const auto& p : points) {
            const QColor c = image.pixelColor(p.column, kHeight - 1 - p.row); // image rows run top-down
            EXPECT_NEAR(c.red(), p.color.r, 1) << p.column << "," << p.row;
            EXPECT_NEAR(c.green(), p.color.g, 1);
            EXPECT_NEAR(c.blue(), p.color.b, 1);
            EXPECT_LT(depth[std::size_t(p.column + p.row * kWidth)], 1.0f); // depth rows run bottom-up
        }

        // The virtual scan gives back the drawn points, their colours and their distances.
        const auto grid = fb.to_grid_point_cloud(camera->get_camera());
        fb.unbind();
        ASSERT_NE(grid, nullptr);
        ASSERT_EQ(grid->getWidth(), kWidth);
        ColorType* colours = grid->findColor(QStringLiteral("Color RGB"));
        ColorType* distances = grid->findColor(QStringLiteral("Depth"));
        ASSERT_TRUE(colours && distances);
        const auto* rgb = colours->data<zk::color_rgb<unsigned char>>();
        const float* d = distances->data<float>();
        const float* xyz = grid->points();
        const Eigen::Affine3d view = camera->get_camera()->getCameraView().getLocalViewMatrix();
        for (const auto& p : points) {
            // Grid rows run from the top, unlike the depth rows read above: cell (10, 5) is entry
            // 10 + 42 * 64 = 2698 here, but 10 + 5 * 64 = 330 in the depth pixels.
            const std::size_t i = std::size_t(p.column) + std::size_t(kHeight - 1 - p.row) * kWidth;
            EXPECT_EQ(grid->getPointStatus()[i].status & 1u, 0u);
            EXPECT_NEAR(rgb[i].r, p.color.r, 1);
            // The camera looks down its negative z axis, so the distance to compare is -z. The
            // tolerance is relative: 0.014 at distance 7.
            const Vector3d local = view * p.world.cast<double>();
            EXPECT_NEAR(d[i], -local.z(), 2e-3 * -local.z()) << p.column << "," << p.row;
            // The grid stores three floats per point in its own local frame, so they are taken to
            // the global frame before being compared with the drawn point.
            const Vector3d back = grid->safeLocalToGlobal(Vector3d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]));
            EXPECT_LT((back - p.world.cast<double>()).norm(), 3e-3) << p.column << "," << p.row;
        }
        // Nothing drawn: flagged, at the far plane.
        EXPECT_EQ(grid->getPointStatus()[std::size_t(kWidth + 1)].status & 1u, 1u);
        // Entry 65 is column 1 in the second row from the top, which none of the cells uses. Its
        // distance is the far plane set in test_camera.
        EXPECT_FLOAT_EQ(d[std::size_t(kWidth + 1)], 100.0f);
    }
}

TEST_F(Pixels, TheNearerOfTwoOverlappingSetsShowsWhateverTheOrder)
{
    auto camera = test_camera(true);
    std::vector<drawn_point> nearSet, farSet;
    for (int i = 0; i < 8; ++i) {
        // Both sets use the same eight pixels, (4, 3) to (53, 38), so each pair competes for one
        // pixel and depth alone can decide the colour.
        nearSet.push_back({ 4 + 7 * i, 3 + 5 * i, world_at(*camera, 4 + 7 * i, 3 + 5 * i, 5.0), rgb8(250, 10, 10) });
        farSet.push_back({ 4 + 7 * i, 3 + 5 * i, world_at(*camera, 4 + 7 * i, 3 + 5 * i, 20.0), rgb8(10, 10, 250) });
    }
    shader_compiler compiler(nullptr, f());
    auto material = vertex_color_points();
    const auto compiled = compiler.compile(*material, attribute_positions | attribute_colors);
    ASSERT_NE(compiled, nullptr);
    auto nearGeometry = upload_points(nearSet);
    auto farGeometry = upload_points(farSet);
    gl_framebuffer fb(f());
    fb.init(kWidth, kHeight, gl_framebuffer::RGB_COLOR_AND_DEPTH);
    for (const bool nearFirst : { true, false }) {
        fb.bind();
        // Cleared for each order; otherwise the near depths left by the first order would settle
        // the second one.
        clear_target(f());
        const auto mvp = model_view_projection(*camera);
        draw(*compiled, *material->technique_in_use(), nearFirst ? *nearGeometry : *farGeometry, mvp);
        draw(*compiled, *material->technique_in_use(), nearFirst ? *farGeometry : *nearGeometry, mvp);
        const QImage image = fb.to_qimage();
        fb.unbind();
        for (const auto& p : nearSet)
            EXPECT_EQ(image.pixelColor(p.column, kHeight - 1 - p.row), QColor(250, 10, 10)) << nearFirst;
    }
}

TEST_F(Pixels, ABufferTextureAndProgramOfSlotZeroDrawInSlotTwo)
{
    auto& pool = gl_context_pool::instance();
    auto camera = test_camera(true);
    // Made in slot 0.
    const std::vector<drawn_point> points { { 20, 20, world_at(*camera, 20, 20, 6.0), rgb8(0, 200, 100) } };
    shader_compiler compiler(nullptr, f());
    auto material = vertex_color_points();
    const auto compiled = compiler.compile(*material, attribute_positions | attribute_colors);
    ASSERT_NE(compiled, nullptr);
    auto geometry = upload_points(points);
    // A single colour throughout, so the expected pixel does not depend on filtering or on where
    // the texture is sampled.
    QImage image(2, 2, QImage::Format_RGB888);
    image.fill(QColor(255, 128, 0));
    const auto tex = texture_pool::instance().load_texture(image, f(), texture_options(1));
    shader_program textured(f(), QStringLiteral(":/shaders/position.vert"), QStringLiteral(":/shaders/texture.frag"),
        QString(), { QStringLiteral("WITH_TEXCOORDS") });
    // An indexed quad: slot 2's vertex array must record the index buffer at its first draw there.
    auto quad = make_indexed_geometry(f());
    {
        // The block ends the binder before the slot changes. The index buffer is bound inside it
        // because OpenGL keeps the element array binding in the vertex array.
        multi_vao::updating_binder binder(quad->vao);
        quad->vertex_buffer->bind();
        // With the identity matrix used below these are normalized coordinates: the quad covers
        // the lower left 16 x 12 pixels, so it contains (2, 2) but leaves the point at (20, 20)
        // alone.
        const std::vector<Vector3f> corners { { -1, -1, 0.5f }, { -0.5f, -1, 0.5f }, { -1, -0.5f, 0.5f }, { -0.5f, -0.5f, 0.5f } };
        const std::vector<Eigen::Vector2f> uv { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
        quad->vertex_buffer->compose(corners, uv);
        quad->index_buffer->bind();
        quad->index_buffer->fill(std::vector<std::array<std::uint32_t, 3>> { { 0, 1, 2 }, { 2, 1, 3 } });
        // An indexed draw counts indices, two triangles of three, and not the four corners.
        quad->element_count = 6;
        quad->primitive_mode = GL_TRIANGLES;
    }
    EXPECT_FALSE(geometry->vao.is_created(2));

    // Drawn in slot 2, into a framebuffer of slot 2's own.
    make_slot_current(2);
    auto* f2 = current_functions();
    {
        gl_framebuffer fb(f2);
        fb.init(kWidth, kHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
        fb.bind();
        clear_target(f2);
        // Buffers and programs are shared between the contexts but vertex arrays are not, so this
        // first draw in slot 2 has to create and fill one there, as the next two checks confirm.
        draw(*compiled, *material->technique_in_use(), *geometry, model_view_projection(*camera));
        EXPECT_TRUE(geometry->vao.is_created(2));
        EXPECT_FALSE(geometry->vao.dirty(2));
        textured.bind();
        textured.set_uniform_mat4("model_view_projection", Eigen::Matrix4d::Identity());
        // Unit 0 matches the GL_TEXTURE0 the texture is bound to below.
        textured.set_uniform_int("texture_image", 0);
        f2->glActiveTexture(GL_TEXTURE0);
        f2->glBindTexture(GL_TEXTURE_2D, tex->id());
        quad->draw();
        f2->glBindTexture(GL_TEXTURE_2D, 0);
        textured.release();
        EXPECT_EQ(gl_check_error(f2, __FILE__, __LINE__), 0u);
        const QImage out = fb.to_qimage();
        fb.unbind();
        EXPECT_EQ(out.pixelColor(20, kHeight - 1 - 20), QColor(0, 200, 100));
        EXPECT_EQ(out.pixelColor(2, kHeight - 1 - 2), QColor(255, 128, 0)); // the textured corner
        fb.release(); // framebuffers are not shared: released in their own context
    }
    // Destroyed with slot 0 current: slot 2's vertex array waits for slot 2.
    make_slot_current(0);
    // Read before the reset, since the geometry that knows the name is gone afterwards.
    const GLuint slot2Vao = geometry->vao.name(2);
    geometry.reset();
    quad.reset();
    // One vertex array from the point geometry and one from the quad; both were drawn in slot 2.
    EXPECT_EQ(pool.queued_vaos(2), 2u);
    make_slot_current(2);
    EXPECT_EQ(pool.queued_vaos(2), 0u);
    // A vertex array name means something only in its own context, so this is asked while slot 2
    // is current.
    EXPECT_FALSE(current_functions()->glIsVertexArray(slot2Vao));
    // The texture, the program and the compiled material were made in slot 0, so that slot is
    // current again when they go.
    make_slot_current(0);
    texture_pool::instance().remove_texture(tex->id());
}
