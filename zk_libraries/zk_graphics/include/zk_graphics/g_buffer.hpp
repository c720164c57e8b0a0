#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include <QString>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class shader_program;

// The deferred renderer's geometry buffer: one texture per named attachment plus a depth texture.
// Bit i of a buffer set selects colour attachment i, bit 3 the depth texture. The position (bit 2)
// is not stored: a pass that reads it samples the depth texture and rebuilds the position with the
// inverse projection and view set by set_position_transforms (shader include "gbuffer_position.glsl").
class ZK_GRAPHICS_EXPORT g_buffer
{
public:
    struct attachment
    {
        QString name;
        std::uint32_t internal_format = 0;
        std::uint32_t format = 0;
        std::uint32_t type = 0;
        std::uint32_t texture = 0;
        std::int32_t unit = -1;
    };

    explicit g_buffer(QOpenGLFunctions_3_3_Core* f);
    ~g_buffer();
    g_buffer(const g_buffer&) = delete;
    g_buffer& operator=(const g_buffer&) = delete;

    // "color" and "normal", as the renderer creates them.
    static std::vector<attachment> default_attachments();
    // The draw buffers of a set of targets in the default layout, for the GL state commands of a
    // deferred material pass: the position has no attachment of its own, it is written with the depth.
    static void set_draw_buffers(QOpenGLFunctions_3_3_Core* f, zk::db::deferred_buffers targets);

    void init(const std::vector<attachment>& attachments, int width, int height);
    bool valid() const { return m_framebuffer != 0; }
    void bind();
    void unbind();
    void enable_buffers(zk::db::deferred_buffers buffers);
    void bind_textures(zk::db::deferred_buffers buffers);
    // For a pass that also draws into some of what it reads: those attachments are copied first
    // and the copies bound instead, so that no texture is sampled while it is a draw target. The
    // g-buffer must be bound.
    void bind_textures(zk::db::deferred_buffers read, zk::db::deferred_buffers written);
    void unbind_textures();
    // Sets, on the bound program, the sampler of every attachment bound by bind_textures and, when
    // the position was among what was bound, the inverse projection and view that rebuild it.
    void set_read_uniforms(shader_program& program) const;
    // The camera of the frame drawn into the buffer, as the renderer's projection and view.
    void set_position_transforms(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& view);
    void release_gl_objects();
    void destroy();

    const std::vector<attachment>& attachments() const { return m_attachments; }
    std::uint32_t framebuffer_name() const { return m_framebuffer; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::uint64_t bytes() const { return m_bytes; }
    static std::uint64_t total_bytes_allocated();

private:
    QOpenGLFunctions_3_3_Core* m_f;
    std::vector<attachment> m_attachments;
    std::uint32_t m_framebuffer = 0;
    std::int32_t m_saved_binding = 0;
    std::int32_t m_width = -1;
    std::int32_t m_height = -1;
    std::uint64_t m_bytes = 0;
    // Copies of the colour attachments for passes that read what they write; made on first use.
    std::uint32_t m_copies[3] = { 0, 0, 0 };
    bool m_position_bound = false;
    Eigen::Matrix4d m_inverse_projection = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_inverse_view = Eigen::Matrix4d::Identity();
    std::size_t color_attachment_count() const;
    attachment* depth_attachment();
};

} // namespace zk::graphics
