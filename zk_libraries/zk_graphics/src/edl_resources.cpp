/*
 * Draws a screen-space shading effect in two passes over the renderer's g-buffer. The first pass
 * draws a quad into a series of framebuffers, each half the size of the one before; the second
 * reads them all, with three weights, and draws into the g-buffer. set_screen_size and
 * load_initial_state have to run before the first run. Strength, radius and weights are read from
 * the draw options in each run, so a change shows in the next frame.
 */
#include <zk_graphics/edl_resources.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/shader_program.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <zk_utils/scope_guard.hpp>

#include <QOpenGLFunctions_3_3_Core>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zk::graphics {

namespace {

using zk::db::deferred_buffers;

const QString kPassthrough = QStringLiteral(":/shaders/position_tex_passthrough.vert");

} // namespace

edl_resources::edl_resources(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
    , m_shade(std::make_unique<shader_program>(f, kPassthrough, QStringLiteral(":/shaders/edl_shade.frag")))
    , m_compose(std::make_unique<shader_program>(f, kPassthrough, QStringLiteral(":/shaders/edl_compose.frag")))
{
    for (auto& framebuffer : m_framebuffers)
        framebuffer = std::make_unique<gl_framebuffer>(f);
}

edl_resources::~edl_resources()
{
    // Resets the framebuffers from last to first and then the programs, the reverse of their
    // construction, instead of leaving the order to the member declarations.
    for (auto it = m_framebuffers.rbegin(); it != m_framebuffers.rend(); ++it)
        it->reset();
    m_compose.reset();
    m_shade.reset();
}

void edl_resources::set_screen_size(unsigned width, unsigned height)
{
    for (int i = 0; i < scales; ++i) {
        gl_framebuffer& framebuffer = *m_framebuffers[std::size_t(i)];
        // A resize comes through here again, so the old storage is released before init makes the
        // new one.
        if (framebuffer.is_init())
            framebuffer.release();
        // Each step halves both sides: for 1920 x 1080, i = 1 gives 960 x 540 and i = 2 gives 480
        // x 270. The floor of 1 is for tiny views, where 3 >> 2 is 0.
        framebuffer.init(int(std::max(1u, width >> i)), int(std::max(1u, height >> i)), gl_framebuffer::RGB_COLOR_AND_DEPTH);
    }
}

void edl_resources::load_initial_state()
{
    // These values depend on neither view nor size. GL keeps uniforms in the program object, so
    // setting them once serves later runs, but the program must be bound while they are set.
    m_shade->bind();
    m_shade->set_uniform_vec3("light_direction", Eigen::Vector3f(0.0f, 0.0f, 1.0f));
    for (int i = 0; i < 8; ++i) {
        // Eight unit vectors 45 degrees apart: i = 0 is (1, 0), i = 1 about (0.707, 0.707), i = 2
        // about (0, 1).
        const double a = i * M_PI / 4.0;
        m_shade->set_uniform_vec2(
            fmt::format("neighbor_positions[{}]", i).c_str(), Eigen::Vector2f(float(std::cos(a)), float(std::sin(a))));
    }
    m_shade->release();
}

void edl_resources::run(gl_renderer& renderer)
{
    // The order is fixed: compose samples the textures drawn by shade and draws into the
    // g-buffer's framebuffer, which shade leaves bound.
    shade(renderer);
    compose(renderer);
}

void edl_resources::shade(gl_renderer& renderer)
{
    g_buffer& buffer = *renderer.deferred_pass_buffer();
    const light_settings& light = renderer.get_camera_manager()->get_draw_options().light();
    buffer.bind_textures(deferred_buffers(9u));
    m_shade->bind();
    {
        // Runs at the end of the inner block, before the viewport and framebuffer are put back,
        // and also when a call in the block throws.
        zk::utils::scope_guard restore([&] {
            m_shade->release();
            buffer.unbind_textures();
        });
        for (const g_buffer::attachment& a : buffer.attachments()) {
            if (a.unit >= 0)
                m_shade->set_uniform_int(a.name.toLatin1().constData(), a.unit);
        }
        const Camera* camera = renderer.get_camera_manager()->get_camera();
        // Only a LinearProjection supplies the planes; with another projection these three
        // uniforms keep their earlier values. Planes at 1 and 101 give a depth of 100.
        if (const auto* projection = dynamic_cast<const LinearProjection*>(camera->getProjection())) {
            const double nearPlane = projection->getNearPlane();
            const double farPlane = projection->getFarPlane();
            m_shade->set_uniform_float("camera.near_plane", float(nearPlane));
            m_shade->set_uniform_float("camera.far_plane", float(farPlane));
            m_shade->set_uniform_float("camera.depth", float(farPlane - nearPlane));
        }
        m_shade->set_uniform_int("camera.type", camera->getProjectionType() == Camera::Perspective ? 0 : 1);
        const int width = renderer.screen_width();
        const int height = renderer.screen_height();
        m_shade->set_uniform_vec2("screen_size", Eigen::Vector2f(float(width), float(height)));
        m_shade->set_uniform_float("strength", light.edl_strength);
        m_shade->set_uniform_float("radius", light.edl_radius);
        for (int i = 0; i < scales; ++i) {
            gl_framebuffer& target = *m_framebuffers[std::size_t(i)];
            target.bind();
            zk::utils::scope_guard unbind([&] { target.unbind(); });
            // glClear is not limited by the viewport, so the whole target is cleared although
            // glViewport comes after it.
            m_f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            // The framebuffer's own size: below 4 pixels the divided size would be 0 and leave the
            // scale black, darkening the composition.
            m_f->glViewport(0, 0, target.width(), target.height());
            // 1, 2, 4 and so on: how many times smaller this target is than screen_size, which
            // stays at the full size for each scale.
            m_shade->set_uniform_value("image_scale", float(1 << i));
            renderer.draw_quad();
        }
    }
    // The loop leaves the viewport at the size of the last, smallest target, while compose has to
    // cover the full screen.
    m_f->glViewport(0, 0, renderer.screen_width(), renderer.screen_height());
    // Bound by name: binding it through the g-buffer would overwrite the binding it restores.
    m_f->glBindFramebuffer(GL_FRAMEBUFFER, buffer.framebuffer_name());
}

void edl_resources::compose(gl_renderer& renderer)
{
    g_buffer& buffer = *renderer.deferred_pass_buffer();
    const light_settings& light = renderer.get_camera_manager()->get_draw_options().light();
    buffer.bind_textures(deferred_buffers(8u));
    buffer.enable_buffers(deferred_buffers(1u));
    m_compose->bind();
    // Undoes the bindings on return or on an exception. The enabled buffers end at 15u whatever
    // they were on entry, so a caller that needs another set must enable it again.
    zk::utils::scope_guard restore([&] {
        for (int i = 0; i < scales; ++i) {
            m_f->glActiveTexture(GLenum(GL_TEXTURE1 + i));
            m_f->glBindTexture(GL_TEXTURE_2D, 0);
        }
        m_f->glActiveTexture(GL_TEXTURE0);
        m_compose->release();
        buffer.unbind_textures();
        buffer.enable_buffers(deferred_buffers(15u));
    });
    for (const g_buffer::attachment& a : buffer.attachments()) {
        if (a.unit >= 0)
            m_compose->set_uniform_int(a.name.toLatin1().constData(), a.unit);
    }
    for (int i = 0; i < scales; ++i) {
        m_f->glActiveTexture(GLenum(GL_TEXTURE1 + i));
        // Framebuffer i goes to unit i + 1 and to the sampler named scale(i + 1): the full-size
        // image is scale1 on unit 1. Unit 0 is not touched by this loop.
        m_f->glBindTexture(GL_TEXTURE_2D, m_framebuffers[std::size_t(i)]->texture_name());
        m_compose->set_uniform_int(fmt::format("scale{}", i + 1).c_str(), i + 1);
    }
    // Makes unit 0 active again, so that texture calls made while drawing do not replace the last
    // scale image.
    m_f->glActiveTexture(GL_TEXTURE0);
    m_compose->set_uniform_value("w0", light.edl_w0);
    m_compose->set_uniform_value("w1", light.edl_w1);
    m_compose->set_uniform_value("w2", light.edl_w2);
    renderer.draw_quad();
}

} // namespace zk::graphics
