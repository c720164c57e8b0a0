/*
 * Runs the ambient occlusion pass over the deferred buffers. init makes the program and the noise
 * texture, load_initial_state fills both with the sample kernel and the noise, and apply may then
 * be called for each frame. The random numbers come from a fixed seed, so every run gets the same
 * pattern. After release the program is gone, and init has to run again first.
 */
#include <zk_graphics/ssao_resources.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/shader_program.hpp>
#include <zk_graphics/texture.hpp>

#include <zk_utils/release_assert.hpp>
#include <zk_utils/scope_guard.hpp>

#include <QOpenGLFunctions_3_3_Core>

#include <fmt/format.h>

#include <random>

namespace zk::graphics {

namespace {

// The next output as a float in [0, 1]: 2^-32 times the 32-bit draw, in single precision.
float next_unit(std::mt19937& rng)
{
    // Large draws round up to 2^32 when converted to float, so the result can be exactly 1.
    return float(rng()) * 2.3283064365386963e-10f;
}

} // namespace

ssao_resources::ssao_resources() = default;
ssao_resources::~ssao_resources() = default;

void ssao_resources::init(QOpenGLFunctions_3_3_Core* f)
{
    m_f = f;
    m_program = std::make_unique<shader_program>(
        f, QStringLiteral(":/shaders/position_tex_passthrough.vert"), QStringLiteral(":/shaders/ssao.frag"));
    m_noise = std::make_unique<texture>(f);
}

void ssao_resources::make_kernel_and_noise(kernel_t& kernel, noise_t& noise)
{
    std::mt19937 rng; // the default seed 5489
    for (int i = 0; i < kernel_size; ++i) {
        // Each draw is a statement of its own: C++ does not fix the order in which arguments are
        // evaluated, and another order would give another kernel.
        const float a = next_unit(rng);
        const float b = next_unit(rng);
        const float c = next_unit(rng);
        // x and y are spread over -1 to 1 and z over 0 to 1, so the samples fill the half space on
        // the positive z side.
        Eigen::Vector3f s(float(2.0 * double(c) - 1.0), float(2.0 * double(b) - 1.0), a);
        // The zero vector has no direction, and dividing by its length would give NaN.
        if (s.squaredNorm() > 0.0f)
            s.normalize();
        s *= next_unit(rng);
        const float t = float(i) / float(kernel_size);
        // Pulls the early samples towards the centre: the factor is 0.1 for t = 0 and 0.1 * 0.75 +
        // 0.25 = 0.325 for t = 0.5, and it nears 1 at the end.
        s *= 0.1f * (1.0f - t * t) + t * t;
        kernel[std::size_t(i)] = s;
    }
    for (Eigen::Vector3f& texel : noise) {
        const float a = next_unit(rng);
        const float b = next_unit(rng);
        texel = Eigen::Vector3f(2.0f * b - 1.0f, 2.0f * a - 1.0f, 0.0f);
    }
}

void ssao_resources::load_initial_state()
{
    kernel_t kernel;
    noise_t noise;
    make_kernel_and_noise(kernel, noise);
    m_program->bind();
    for (int i = 0; i < kernel_size; ++i)
        m_program->set_uniform_vec3(fmt::format("samples[{}]", i).c_str(), kernel[std::size_t(i)]);
    m_program->release();
    // Drops the name made by init or by an earlier call before a new one is generated, so the
    // function can be repeated.
    m_noise->release();
    m_noise->create();
    ZK_RELEASE_ASSERT(m_noise->is_created(), zk::utils::assertion_kind::assertion);
    // Reads 16 texels of three floats in a row from the array. The float overload of load sets
    // repeat wrapping, which lets the small tile cover the screen.
    m_noise->load(noise.front().data(), 4, 4);
    m_noise->unbind();
}

void ssao_resources::apply(gl_renderer& renderer)
{
    g_buffer& buffer = *renderer.deferred_pass_buffer();
    const light_settings& light = renderer.get_camera_manager()->get_draw_options().light();
    buffer.bind_textures(zk::db::deferred_buffers(7u), zk::db::deferred_buffers(1u));
    buffer.enable_buffers(zk::db::deferred_buffers(1u));
    m_program->bind();
    buffer.set_read_uniforms(*m_program);
    int last = -1;
    for (const g_buffer::attachment& a : buffer.attachments())
        last = std::max(last, a.unit);
    // The first unit after those of the attachments: with units 0 to 2 taken, the noise goes to
    // unit 3; without attachments it goes to unit 0.
    const int unit = last + 1;
    zk::utils::scope_guard restore([&] {
        m_f->glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        m_f->glBindTexture(GL_TEXTURE_2D, 0);
        m_f->glActiveTexture(GL_TEXTURE0);
        m_program->release();
        buffer.unbind_textures();
        buffer.enable_buffers(zk::db::deferred_buffers(7u));
    });
    m_f->glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    m_f->glBindTexture(GL_TEXTURE_2D, m_noise->id());
    m_program->set_uniform_int("noise", unit);
    // One noise tile for every four pixels: a screen of 1920 x 1080 repeats it 480 times across
    // and 270 times down.
    m_program->set_uniform_vec2("noise_scale",
        Eigen::Vector2f(float(renderer.screen_width() / 4), float(renderer.screen_height() / 4)));
    m_program->set_uniform_mat4("projection", renderer.projection().matrix());
    m_program->set_uniform_mat4("view", renderer.view().matrix());
    m_program->set_uniform_float("ssao_only", light.ssao_only ? 1.0f : 0.0f);
    m_program->set_uniform_float("strength", light.ssao_strength);
    m_program->set_uniform_float("bias", light.ssao_bias);
    m_program->set_uniform_float("radius", light.ssao_radius);
    m_f->glActiveTexture(GL_TEXTURE0);
    renderer.draw_quad();
}

void ssao_resources::release()
{
    if (m_noise)
        m_noise->release();
    m_program.reset();
}

} // namespace zk::graphics
