#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_framebuffer;
struct texture_upload_job;
struct texture_worker_queue;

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
    // A large image prepared in the background: until it is uploaded the texture holds one grey
    // texel, then it is filled coarsest level first.
    bool upload_pending() const { return m_job != nullptr; }

private:
    friend class texture_pool;
    enum adopt_t { adopt };
    // No GL name of its own: the pool gives it one that exists.
    texture(QOpenGLFunctions_3_3_Core* f, adopt_t);
    void set_bytes(std::uint64_t bytes);
    void bind_if_needed();
    void set_placeholder();
    // Uploads prepared rows for about the time budget (all of them for a negative budget) with a
    // context of the share group current; true once the job is over (uploaded, failed or cancelled).
    bool advance_upload(int budget_ms);
    void cancel_upload();

    QOpenGLFunctions_3_3_Core* m_f;
    std::uint32_t m_id = 0;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::uint64_t m_bytes = 0;
    bool m_created = false;
    std::shared_ptr<texture_upload_job> m_job;
};

// Shared textures by GL name, process-wide; its map is locked, as views draw on several threads.
class ZK_GRAPHICS_EXPORT texture_pool
{
public:
    static texture_pool& instance();
    texture_pool(const texture_pool&) = delete;
    texture_pool& operator=(const texture_pool&) = delete;

    // Always a new texture: callers remove their previous one first. A large mipmapped image is
    // scaled, flipped and converted on a worker thread; the texture is filled a little at each
    // look-up (find_texture) on the GUI thread once that is done.
    std::shared_ptr<texture> load_texture(
        const QImage& image, QOpenGLFunctions_3_3_Core* f, const texture_options& options);
    // The same for an image file, read on the worker thread when it is large; null when the file
    // cannot be read as an image.
    std::shared_ptr<texture> load_texture_file(
        const QString& file, QOpenGLFunctions_3_3_Core* f, const texture_options& options);
    // Waits for the worker and uploads every pending texture completely (a context of the share
    // group current): for frames that must show the final textures. On the GUI thread only;
    // elsewhere it does nothing.
    void finish_pending_uploads();
    // Waits until the worker has nothing left to prepare (the uploads themselves are not made).
    void wait_for_prepared_images();
    std::size_t pending_uploads() const;
    // A look-up uploads for about budget_ms, and only once pause_ms have passed since the last
    // slice (12 and 50 unless set).
    static void set_upload_pacing(int budget_ms, int pause_ms);
    // The work in flight stops: textures not yet uploaded keep their grey texel. The application's
    // quit does this, and so does clear().
    void cancel_pending_uploads();
    // Images with more pixels than this go through the worker (when mipmapped).
    static constexpr std::int64_t kBackgroundPixels = std::int64_t(4096) * 4096;
    // Takes over the depth texture of a depth-texture framebuffer; null for any other kind.
    std::shared_ptr<texture> insert_texture(gl_framebuffer& framebuffer, QOpenGLFunctions_3_3_Core* f);
    std::shared_ptr<texture> find_texture(std::uint32_t id) const;
    bool remove_texture(std::uint32_t id);
    void clear();
    std::size_t size() const;

private:
    texture_pool();
    ~texture_pool();
    std::shared_ptr<texture> register_texture(std::shared_ptr<texture> t);
    // The texture shows its placeholder and is registered; the worker prepares the job.
    std::shared_ptr<texture> start_background(std::shared_ptr<texture> t, std::shared_ptr<texture_upload_job> job,
        QOpenGLFunctions_3_3_Core* f, const texture_options& options);
    void enqueue(std::shared_ptr<texture_upload_job> job);

    mutable std::mutex m_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<texture>> m_textures;

    // The worker thread preparing large images, one at a time (each may need gigabytes). It shares
    // its queue with the pool, so that an image still being decoded when the process ends need not
    // be waited for.
    std::shared_ptr<texture_worker_queue> m_queue;
    std::thread m_worker;
};

} // namespace zk::graphics
