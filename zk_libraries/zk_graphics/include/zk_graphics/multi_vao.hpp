#pragma once
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <array>
#include <atomic>
#include <cstdint>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_buffer;

// One vertex array object per pool slot for one drawable: vertex arrays are the GL objects that the
// pool's contexts do not share. Made lazily in the slot that needs one; a slot whose layout is out
// of date declares it again before its next draw.
class ZK_GRAPHICS_EXPORT multi_vao
{
public:
    explicit multi_vao(QOpenGLFunctions_3_3_Core* f);
    ~multi_vao();
    multi_vao(const multi_vao&) = delete;
    multi_vao& operator=(const multi_vao&) = delete;

    void bind(int idx);
    bool dirty(int idx) const;
    bool is_created(int idx) const;
    void set_dirty(int idx, bool d);
    std::uint32_t name(int idx) const;

    void destroy_all();
    void destroy_for_context(int idx);
    static std::uint64_t tot_vaos_count();

    // Binds the current slot's object to change data and layout; every other slot becomes dirty.
    class ZK_GRAPHICS_EXPORT updating_binder
    {
    public:
        explicit updating_binder(multi_vao& vao);
        ~updating_binder();
        updating_binder(const updating_binder&) = delete;
        updating_binder& operator=(const updating_binder&) = delete;

    private:
        multi_vao& m_vao;
    };

    // Binds the current slot's object to declare its layout again; other slots keep their state.
    class ZK_GRAPHICS_EXPORT update_only_binder
    {
    public:
        explicit update_only_binder(multi_vao& vao);
        ~update_only_binder();
        update_only_binder(const update_only_binder&) = delete;
        update_only_binder& operator=(const update_only_binder&) = delete;

    private:
        multi_vao& m_vao;
    };

    // Binds the current slot's object for drawing, declaring the layout first when it is dirty; the
    // indexed form also records the index buffer in the object.
    class ZK_GRAPHICS_EXPORT rendering_binder
    {
    public:
        rendering_binder(multi_vao& vao, gl_buffer& vertices);
        rendering_binder(multi_vao& vao, gl_buffer& vertices, gl_buffer& indices);
        ~rendering_binder();
        rendering_binder(const rendering_binder&) = delete;
        rendering_binder& operator=(const rendering_binder&) = delete;

    private:
        multi_vao& m_vao;
    };

private:
    void ensure_created(int idx);
    void unbind_all() noexcept;

    std::array<std::uint32_t, MAX_OPENGL_CONTEXTS> m_names {};
    QOpenGLFunctions_3_3_Core* m_f;
    // One bit per slot; slots are drawn on different threads, each changing its own bit.
    std::atomic<std::uint32_t> m_dirty { 0xFFFFFFFFu };
};

} // namespace zk::graphics
