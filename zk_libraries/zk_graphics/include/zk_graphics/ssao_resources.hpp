#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <Eigen/Core>

#include <array>
#include <memory>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_renderer;
class shader_program;
class texture;

// Screen-space ambient occlusion over a renderer's g-buffer: a fixed kernel of 128 samples in the
// hemisphere around +z and a 4 x 4 noise texture of tangent rotations, both drawn from one Mersenne
// Twister of the default seed, so that every run and every context gets the same values.
class ZK_GRAPHICS_EXPORT ssao_resources
{
public:
    static constexpr int kernel_size = 128;
    using kernel_t = std::array<Eigen::Vector3f, kernel_size>;
    using noise_t = std::array<Eigen::Vector3f, 16>;

    ssao_resources();
    ~ssao_resources();
    ssao_resources(const ssao_resources&) = delete;
    ssao_resources& operator=(const ssao_resources&) = delete;

    // Builds the program and an empty noise texture; a context of the pool must be current.
    void init(QOpenGLFunctions_3_3_Core* f);
    bool is_initialized() const { return m_program != nullptr; }
    // Sets the kernel uniforms and uploads the noise, replacing an earlier noise texture.
    void load_initial_state();
    // Darkens the g-buffer's colour by the occlusion, or writes the occlusion alone.
    void apply(gl_renderer& renderer);
    void release();

    // The values load_initial_state uploads.
    static void make_kernel_and_noise(kernel_t& kernel, noise_t& noise);
    const texture* noise_texture() const { return m_noise.get(); }
    shader_program* program() const { return m_program.get(); }

private:
    std::unique_ptr<shader_program> m_program;
    std::unique_ptr<texture> m_noise;
    QOpenGLFunctions_3_3_Core* m_f = nullptr;
};

} // namespace zk::graphics
