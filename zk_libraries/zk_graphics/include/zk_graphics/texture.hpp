#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QImage>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_framebuffer;

struct ZK_GRAPHICS_EXPORT texture_options
{
    // Preset 0: images and photos (repeat, linear, flipped, mipmaps); preset 1: pixel-exact images
    // such as label sprites (repeat, nearest, as they are, no mipmaps). Other presets give preset 1.
    explicit texture_options(int preset = 0);

    std::int32_t clamp = 0;
    std::int32_t filter = 1;
    bool flip = true;
    bool mipmaps = true;
};

// One 2D texture with a process-wide byte count of all live textures.
class ZK_GRAPHICS_EXPORT texture
{
public:
    explicit texture(QOpenGLFunctions_3_3_Core* f);
    ~texture();
    texture(const texture&) = delete;
    texture& operator=(const texture&) = delete;

    void create();
    void bind();
    void unbind();
    // Scaled down to the GL size limit, RGBA8 when the image has alpha, else RGB8.
    bool load(const QImage& image, const texture_options& options);
    // RGB float triples, GL_RGB32F.
    bool load(const float* rgb, int width, int height);
    void release();

    bool is_created() const { return m_created; }
    std::uint32_t id() const { return m_id; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::uint64_t bytes() const { return m_bytes; }
    static std::uint64_t tot_bytes_allocated();

private:
    friend class texture_pool;
    enum adopt_t { adopt };
    // No GL name of its own: the pool gives it one that exists.
    texture(QOpenGLFunctions_3_3_Core* f, adopt_t);
    void set_bytes(std::uint64_t bytes);
    void bind_if_needed();

    QOpenGLFunctions_3_3_Core* m_f;
    std::uint32_t m_id = 0;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::uint64_t m_bytes = 0;
    bool m_created = false;
};

// Shared textures by GL name, process-wide; its map is locked, as views draw on several threads.
class ZK_GRAPHICS_EXPORT texture_pool
{
public:
    static texture_pool& instance();
    texture_pool(const texture_pool&) = delete;
    texture_pool& operator=(const texture_pool&) = delete;

    // Always a new texture: callers remove their previous one first.
    std::shared_ptr<texture> load_texture(
        const QImage& image, QOpenGLFunctions_3_3_Core* f, const texture_options& options);
    // Takes over the depth texture of a depth-texture framebuffer; null for any other kind.
    std::shared_ptr<texture> insert_texture(gl_framebuffer& framebuffer, QOpenGLFunctions_3_3_Core* f);
    std::shared_ptr<texture> find_texture(std::uint32_t id) const;
    bool remove_texture(std::uint32_t id);
    void clear();
    std::size_t size() const;

private:
    texture_pool();
    ~texture_pool();
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<texture>> m_textures;
};

} // namespace zk::graphics
