#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QSurfaceFormat>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_widget;

constexpr int MAX_OPENGL_CONTEXTS = 8;

// The process-wide pool of shared OpenGL 3.3 core contexts: slot 0 is the main view's, slots 1-7 are
// made by the pool and lent to secondary views and offscreen surfaces. It records which slot is
// current on each thread, so that per-context objects (vertex arrays) can be kept and deleted per
// slot. The slots' books (taking, giving back, filling, clearing) are kept on the GUI thread only;
// a lent context may be current on another thread, which records it for itself.
class ZK_GRAPHICS_EXPORT gl_context_pool
{
public:
    struct indexed_gl_context
    {
        std::int32_t index = -1;
        QOpenGLContext* context = nullptr;
    };

    static gl_context_pool& instance();
    gl_context_pool(const gl_context_pool&) = delete;
    gl_context_pool& operator=(const gl_context_pool&) = delete;

    // Fills the pool on the first call; every call makes slot 0 current.
    void init(QOpenGLContext* widgetContext, QOpenGLFunctions_3_3_Core* functions);
    void set_gl_widget(gl_widget* widget);
    gl_widget* widget() const { return m_gl_widget; }
    // Throws when slot 0 is empty.
    QSurfaceFormat surface_format() const;

    // Free slots that hold a usable context.
    int available_contexts() const;
    // The lowest free slot; throws when none is left.
    indexed_gl_context& next_available_context();
    void use_context(int c);
    void release_context(int c);

    indexed_gl_context& set_current_context(int idx);
    bool set_current_context(QOpenGLContext* context);
    // The calling thread has no pooled context current any more.
    void clear_current_context();
    indexed_gl_context& current_context();
    int current_context_id() const;
    int context_index(QOpenGLContext* context) const;
    const indexed_gl_context& context_at(int slot) const { return m_contexts.at(std::size_t(slot)); }
    bool in_use(int slot) const { return m_in_use.at(std::size_t(slot)); }

    void garbage_collect_vao(std::uint32_t vao, int context_index);
    void delete_garbage_collected_vaos_for_current_context();
    void delete_garbage_collected_vaos_for_context(int c);
    std::size_t queued_vaos(int c) const;

    void clear();
    void ensure_all_gpu_memory_freed();

    std::uint64_t tot_bytes_allocated_gl_buffers() const;
    std::uint64_t tot_bytes_allocated_gl_framebuffers() const;
    std::uint64_t tot_bytes_allocated_g_buffers() const;
    std::uint64_t tot_bytes_allocated_textures() const;

    // The share-group check of the GL wrappers: on in test runs (LUMORA_TEST=1) or when asked for.
    static void set_share_group_checks(bool on);
    static bool share_group_checks();
    static void check_share_group_current(const char* file, int line);

private:
    gl_context_pool();
    ~gl_context_pool();
    static void require_gui_thread(const char* file, int line);

    std::array<indexed_gl_context, MAX_OPENGL_CONTEXTS> m_contexts {};
    // Vertex arrays may be given up on any thread, so the queues have a lock of their own.
    mutable std::mutex m_vaos_mutex;
    std::array<std::vector<std::uint32_t>, MAX_OPENGL_CONTEXTS> m_vaos_to_delete {};
    std::array<bool, MAX_OPENGL_CONTEXTS> m_in_use {};
    // Lent contexts that clear() could not delete: they go when their borrower gives them back.
    std::array<bool, MAX_OPENGL_CONTEXTS> m_retired {};
    gl_widget* m_gl_widget = nullptr;
    QOpenGLFunctions_3_3_Core* m_functions = nullptr;
};

} // namespace zk::graphics
