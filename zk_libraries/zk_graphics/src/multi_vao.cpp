/*
 * Keeps one OpenGL vertex array per context, since contexts do not share them even when they share
 * buffers. Each context has a slot with a name, 0 until created, and a bit in m_dirty that says
 * its attribute setup is out of date. updating_binder sets up the current context and marks the
 * others dirty; rendering_binder repairs a dirty slot before drawing. The binders unbind in their
 * destructors, so the binding lasts as long as their scope.
 */
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/multi_vao.hpp>

#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <atomic>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {
// Shared by all instances and atomic, so different threads can create and destroy vertex arrays
// without losing a count.
std::atomic<std::uint64_t> g_vao_count { 0 };
}

multi_vao::multi_vao(QOpenGLFunctions_3_3_Core* f)
    : m_f(f)
{ }

multi_vao::~multi_vao()
{
    destroy_all();
}

void multi_vao::bind(int idx)
{
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    ZK_GL_CONTEXT_CHECK();
    // An uncreated slot has name 0, which would bind no vertex array, so the binders create or
    // check the slot first.
    m_f->glBindVertexArray(m_names[idx]);
}

bool multi_vao::dirty(int idx) const
{
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    // Bit idx belongs to slot idx: with m_dirty at binary 101, slots 0 and 2 are dirty and slot 1
    // is not.
    return (m_dirty >> idx) & 1u;
}

bool multi_vao::is_created(int idx) const
{
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    return m_names[idx] != 0;
}

void multi_vao::set_dirty(int idx, bool d)
{
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    // Atomic or and and change this slot's bit alone, so updates to other slots at the same time
    // are kept.
    if (d)
        m_dirty.fetch_or(1u << idx);
    else
        m_dirty.fetch_and(~(1u << idx));
    ZK_RELEASE_ASSERT(dirty(idx) == d, assertion_kind::postcondition);
}

std::uint32_t multi_vao::name(int idx) const
{
    ZK_RELEASE_ASSERT(idx >= 0 && idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    return m_names[idx];
}

void multi_vao::ensure_created(int idx)
{
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    // Creates a name at most once per slot. The context that idx stands for must be current,
    // because the new name belongs to that context.
    if (m_names[idx] == 0) {
        ZK_GL_CONTEXT_CHECK();
        GLuint name = 0;
        m_f->glGenVertexArrays(1, &name);
        m_names[idx] = name;
        ++g_vao_count;
    }
}

void multi_vao::unbind_all() noexcept
{
    // Runs from the binders' destructors, so an exception is reported here and must not leave the
    // method.
    detail::reporting_exceptions(detail::tr("multi_vao", "Error while unbinding a Vertex Array Object."),
        [&] { m_f->glBindVertexArray(0); });
}

void multi_vao::destroy_all()
{
    for (int i = 0; i < MAX_OPENGL_CONTEXTS; ++i)
        destroy_for_context(i);
}

void multi_vao::destroy_for_context(int idx)
{
    // at() checks the range, and an unused slot returns before any GL call, so destroying twice
    // does no harm.
    if (m_names.at(std::size_t(idx)) == 0)
        return;
    detail::reporting_exceptions(detail::tr("multi_vao", "Error while destroying a Vertex Array Object."), [&] {
        auto& pool = gl_context_pool::instance();
        // A name means something only in its own context: the same number elsewhere may be another
        // vertex array. It is deleted directly if that context is current, otherwise it is left to
        // the pool along with its slot.
        if (idx == pool.current_context_id()) {
            const GLuint name = m_names[idx];
            m_f->glDeleteVertexArrays(1, &name);
        } else {
            pool.garbage_collect_vao(m_names[idx], idx);
        }
        // Reset only after the name was deleted or handed over, which keeps the slot and the
        // global count in step.
        m_names[idx] = 0;
        --g_vao_count;
    });
}

std::uint64_t multi_vao::tot_vaos_count()
{
    return g_vao_count;
}

multi_vao::updating_binder::updating_binder(multi_vao& vao)
    : m_vao(vao)
{
    const int slot = gl_context_pool::instance().current_context_id();
    m_vao.ensure_created(slot);
    m_vao.bind(slot);
    // Sets all bits but this one: for slot 1, bit 1 is clear and the rest are set. The caller is
    // about to change the buffers or their layout, so the other contexts must repeat their setup.
    m_vao.m_dirty.store(~(1u << slot));
    ZK_RELEASE_ASSERT(!m_vao.dirty(slot), assertion_kind::postcondition);
}

multi_vao::updating_binder::~updating_binder()
{
    m_vao.unbind_all();
}

multi_vao::update_only_binder::update_only_binder(multi_vao& vao)
    : m_vao(vao)
{
    const int slot = gl_context_pool::instance().current_context_id();
    m_vao.ensure_created(slot);
    m_vao.bind(slot);
    // Clears this slot alone. The buffers do not change here, so the state of the other contexts
    // still holds.
    m_vao.set_dirty(slot, false);
    ZK_RELEASE_ASSERT(!m_vao.dirty(slot), assertion_kind::postcondition);
}

multi_vao::update_only_binder::~update_only_binder()
{
    m_vao.unbind_all();
}

multi_vao::rendering_binder::rendering_binder(multi_vao& vao, gl_buffer& vertices)
    : m_vao(vao)
{
    const int slot = gl_context_pool::instance().current_context_id();
    if (m_vao.dirty(slot)) {
        // The inner binder creates the vertex array if needed and unbinds it when this block ends,
        // which is why bind is called again below.
        update_only_binder update(m_vao);
        vertices.bind();
        vertices.repeat_attributes_initialization();
    }
    ZK_RELEASE_ASSERT(m_vao.is_created(slot), assertion_kind::precondition);
    m_vao.bind(slot);
}

multi_vao::rendering_binder::rendering_binder(multi_vao& vao, gl_buffer& vertices, gl_buffer& indices)
    : m_vao(vao)
{
    const int slot = gl_context_pool::instance().current_context_id();
    if (m_vao.dirty(slot)) {
        update_only_binder update(m_vao);
        vertices.bind();
        vertices.repeat_attributes_initialization();
        // Must happen while the vertex array is bound, as the index buffer binding is stored in
        // it. The version without indices leaves this step out.
        indices.bind();
    }
    ZK_RELEASE_ASSERT(m_vao.is_created(slot), assertion_kind::precondition);
    m_vao.bind(slot);
}

multi_vao::rendering_binder::~rendering_binder()
{
    m_vao.unbind_all();
}

} // namespace zk::graphics
