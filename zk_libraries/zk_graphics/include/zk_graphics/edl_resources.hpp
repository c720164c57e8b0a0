#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <array>
#include <memory>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_framebuffer;
class gl_renderer;
class shader_program;

// Eye-dome lighting over a renderer's g-buffer: each pixel is darkened by how far its screen
// neighbours stand in front of it, at full, half and quarter resolution, and the three images are
// blended back into the g-buffer's colour.
class ZK_GRAPHICS_EXPORT edl_resources
{
public:
    static constexpr int scales = 3;

    explicit edl_resources(QOpenGLFunctions_3_3_Core* f);
    ~edl_resources();
    edl_resources(const edl_resources&) = delete;
    edl_resources& operator=(const edl_resources&) = delete;

    void set_screen_size(unsigned width, unsigned height);
    void load_initial_state();
    // The shading of the three scales, then their composition into the g-buffer's colour.
    void run(gl_renderer& renderer);

    // Scale i shaded at 1 / 2^i of the screen; type NONE before the first size.
    const gl_framebuffer& framebuffer(int i) const { return *m_framebuffers.at(std::size_t(i)); }
    gl_framebuffer& framebuffer(int i) { return *m_framebuffers.at(std::size_t(i)); }

private:
    void shade(gl_renderer& renderer);
    void compose(gl_renderer& renderer);

    QOpenGLFunctions_3_3_Core* m_f;
    std::unique_ptr<shader_program> m_shade;
    std::unique_ptr<shader_program> m_compose;
    std::array<std::unique_ptr<gl_framebuffer>, scales> m_framebuffers;
};

} // namespace zk::graphics
