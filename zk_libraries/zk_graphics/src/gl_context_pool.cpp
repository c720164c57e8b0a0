/*
 * Keeps a fixed set of OpenGL contexts that share objects with the main widget's context, and
 * lends them out by slot. Slot 0 is the widget's own; the others are created in init. A borrower
 * finds a slot with next_available_context, reserves it with use_context, records it with
 * set_current_context once it is current on its thread, and ends with release_context. Lending is
 * tracked on the GUI thread, the current slot per thread, and the queues of vertex arrays awaiting
 * deletion under a mutex.
 */
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/multi_vao.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Db/Rendering.h>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QThread>

#include <atomic>
#include <cstdlib>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {
// On by default in test runs (the test driver sets LUMORA_TEST=1), so every suite gets it.
std::atomic<bool> g_share_group_checks { qEnvironmentVariable("LUMORA_TEST") == QLatin1String("1") };
// Each thread makes its own context current, so each keeps its own record of which slot that is.
thread_local std::int32_t t_current_context_idx = -1;
}

#define ZK_POOL_GUI_THREAD() require_gui_thread(__FILE__, __LINE__)

void gl_context_pool::require_gui_thread(const char* file, int line)
{
    const QCoreApplication* app = QCoreApplication::instance();
    // With no application object the check passes, so clear can still run from the destructor of
    // the static pool after the application is gone.
    if (app && app->thread() != QThread::currentThread())
        zk::utils::release_assert_failed("the pool's books are kept on the GUI thread", file, line, "",
            assertion_kind::precondition);
}

gl_context_pool& gl_context_pool::instance()
{
    static gl_context_pool pool;
    return pool;
}

gl_context_pool::gl_context_pool() = default;

gl_context_pool::~gl_context_pool()
{
    clear();
}

void gl_context_pool::init(QOpenGLContext* widgetContext, QOpenGLFunctions_3_3_Core* functions)
{
    ZK_POOL_GUI_THREAD();
    // A repeated call creates nothing; it only records slot 0 as current on this thread. After
    // clear, slot 0 is empty and the pool is filled again.
    if (m_contexts[0].context) {
        t_current_context_idx = 0;
        return;
    }
    m_contexts[0] = { 0, widgetContext };
    // The widget's context is marked as in use from the start, so it is never offered to
    // borrowers.
    m_in_use[0] = true;
    for (int i = 1; i < MAX_OPENGL_CONTEXTS; ++i) {
        // A context that a borrower still holds from before the last clear() stays its own until
        // it is given back; its slot is filled by the next init after that.
        if (m_retired[i])
            continue;
        auto* context = new QOpenGLContext;
        context->setFormat(widgetContext->format());
        // Sharing must be set before create to take effect. It makes buffers and textures usable
        // from each context of the group, but not vertex arrays, hence the deletion queues.
        context->setShareContext(widgetContext);
        // A context that cannot be created is never lent: the borrower would fail on it later.
        if (!context->create() || !QOpenGLContext::areSharing(context, widgetContext)) {
            ZK_GFX_LOG(log_error, "Could not create the shared OpenGL context of slot {}.", i);
            delete context;
            m_contexts[i] = {};
        } else {
            m_contexts[i] = { i, context };
        }
        m_in_use[i] = false;
    }
    m_functions = functions;
    // Only a record: nothing here makes the widget's context current, so the caller must have done
    // that.
    t_current_context_idx = 0;
}

void gl_context_pool::set_gl_widget(gl_widget* widget)
{
    ZK_POOL_GUI_THREAD();
    // One main view at a time; it unregisters itself (null) when it goes.
    ZK_RELEASE_ASSERT(m_gl_widget == nullptr || widget == nullptr, assertion_kind::precondition);
    m_gl_widget = widget;
}

QSurfaceFormat gl_context_pool::surface_format() const
{
    if (!m_contexts[0].context)
        throw detail::tr("gl_context_pool", "Unable to retrieve surface format.");
    return m_contexts[0].context->format();
}

int gl_context_pool::available_contexts() const
{
    int n = 0;
    for (int i = 0; i < MAX_OPENGL_CONTEXTS; ++i) {
        // Before init nothing can be lent; a slot whose context failed is not offered.
        if (!m_in_use[i] && m_contexts[i].context)
            ++n;
    }
    return n;
}

gl_context_pool::indexed_gl_context& gl_context_pool::next_available_context()
{
    // Returns the lowest free slot without reserving it: until use_context is called with its
    // index, the next call returns the same one. Throws the translated message when no slot is
    // free.
    ZK_POOL_GUI_THREAD();
    for (int i = 0; i < MAX_OPENGL_CONTEXTS; ++i) {
        if (!m_in_use[i] && m_contexts[i].context)
            return m_contexts[i];
    }
    throw detail::tr("gl_context_pool", "Error, there are no opengl contexts available anymore for the required operation.");
}

void gl_context_pool::use_context(int c)
{
    ZK_POOL_GUI_THREAD();
    ZK_RELEASE_ASSERT(c >= 0 && c < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    // Refuses a slot that is already taken, since a context can be current on only one thread at a
    // time.
    ZK_RELEASE_ASSERT(!m_in_use[c], assertion_kind::precondition);
    m_in_use[c] = true;
}

void gl_context_pool::release_context(int c)
{
    ZK_POOL_GUI_THREAD();
    ZK_RELEASE_ASSERT(c >= 0 && c < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_in_use[c], assertion_kind::precondition);
    m_in_use[c] = false;
    // clear ran while this slot was lent, so its deletion was left to this call. The slot is
    // emptied first and can be filled again by a later init.
    if (m_retired[c]) {
        m_retired[c] = false;
        QOpenGLContext* context = m_contexts[c].context;
        m_contexts[c] = {};
        {
            const std::lock_guard lock(m_vaos_mutex);
            // The queued names belong to the context about to be deleted and go with it. Left
            // here, they would be deleted in the next context of this slot, where the same numbers
            // may name live vertex arrays.
            m_vaos_to_delete[c].clear();
        }
        if (t_current_context_idx == c)
            t_current_context_idx = -1;
        delete context;
    }
}

gl_context_pool::indexed_gl_context& gl_context_pool::set_current_context(int idx)
{
    // Records the slot but does not make its context current; the caller does that first. If
    // vertex arrays are queued for the slot they are deleted now, and that step asserts that the
    // context really is current.
    ZK_RELEASE_ASSERT(idx >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(idx < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    t_current_context_idx = idx;
    if (queued_vaos(idx) != 0)
        delete_garbage_collected_vaos_for_current_context();
    return m_contexts[idx];
}

void gl_context_pool::clear_current_context()
{
    t_current_context_idx = -1;
}

bool gl_context_pool::set_current_context(QOpenGLContext* context)
{
    const int idx = context_index(context);
    // A context outside the pool is refused and the thread's record stays as it was.
    if (idx < 0)
        return false;
    set_current_context(idx);
    return true;
}

gl_context_pool::indexed_gl_context& gl_context_pool::current_context()
{
    ZK_RELEASE_ASSERT(t_current_context_idx >= 0, assertion_kind::precondition);
    return m_contexts[t_current_context_idx];
}

int gl_context_pool::current_context_id() const
{
    QOpenGLContext* c = QOpenGLContext::currentContext();
    if (!c)
        return -1;
    // Catches a context made current without telling the pool: the record would then name another
    // slot, and vertex arrays would be queued for the wrong context.
    ZK_RELEASE_ASSERT(t_current_context_idx >= 0 && m_contexts[t_current_context_idx].context == c,
        assertion_kind::precondition);
    return t_current_context_idx;
}

int gl_context_pool::context_index(QOpenGLContext* context) const
{
    // Empty slots hold a null context, so without this test a null argument would match one of
    // them.
    if (!context)
        return -1;
    for (int i = 0; i < MAX_OPENGL_CONTEXTS; ++i) {
        if (m_contexts[i].context == context)
            return i;
    }
    return -1;
}

// A vertex array can be deleted only in the context that made it, which may not be current now or
// may be current on another thread. The name waits here until set_current_context is next called
// for that slot.
void gl_context_pool::garbage_collect_vao(std::uint32_t vao, int context_index)
{
    ZK_RELEASE_ASSERT(context_index >= 0, assertion_kind::precondition);
    ZK_RELEASE_ASSERT(context_index < MAX_OPENGL_CONTEXTS, assertion_kind::precondition);
    const std::lock_guard lock(m_vaos_mutex);
    m_vaos_to_delete[context_index].push_back(vao);
}

std::size_t gl_context_pool::queued_vaos(int c) const
{
    const std::lock_guard lock(m_vaos_mutex);
    return m_vaos_to_delete.at(static_cast<std::size_t>(c)).size();
}

void gl_context_pool::delete_garbage_collected_vaos_for_current_context()
{
    if (t_current_context_idx < 0 || !m_contexts[t_current_context_idx].context)
        return;
    // The same number may name a different vertex array in another context, so deleting under the
    // wrong one would destroy live objects.
    ZK_RELEASE_ASSERT(m_contexts[t_current_context_idx].context == QOpenGLContext::currentContext(),
        assertion_kind::precondition);
    delete_garbage_collected_vaos_for_context(t_current_context_idx);
}

void gl_context_pool::delete_garbage_collected_vaos_for_context(int c)
{
    detail::reporting_exceptions(
        detail::tr("gl_context_pool", "Error while deleting Vertex Array Objects for context %1.").arg(c), [&] {
            std::vector<std::uint32_t> queue;
            {
                const std::lock_guard lock(m_vaos_mutex);
                // Swapping empties the shared queue in one short step, so the GL calls run without
                // the lock and other threads can keep adding names.
                queue.swap(m_vaos_to_delete.at(static_cast<std::size_t>(c)));
            }
            if (queue.empty())
                return;
            QOpenGLContext* context = m_contexts.at(static_cast<std::size_t>(c)).context;
            auto* f = context ? context->versionFunctions<QOpenGLFunctions_3_3_Core>() : nullptr;
            if (f) {
                for (std::uint32_t name : queue) {
                    const GLuint vao = name;
                    f->glDeleteVertexArrays(1, &vao);
                }
            }
        });
}

void gl_context_pool::clear()
{
    ZK_POOL_GUI_THREAD();
    detail::reporting_exceptions(
        detail::tr("gl_context_pool", "Error while deallocating the %1 opengl contexts.").arg(MAX_OPENGL_CONTEXTS),
        [&] {
            // The widget's context is forgotten but not deleted, because the pool did not create
            // it.
            m_contexts[0] = {};
            for (int i = 1; i < MAX_OPENGL_CONTEXTS; ++i) {
                if (!m_contexts[i].context)
                    continue;
                // A borrower still holds this context: deleting it now would leave it a dangling
                // pointer. It is deleted when the borrower gives it back.
                if (m_in_use[i]) {
                    m_retired[i] = true;
                    ZK_GFX_LOG(log_warning, "The opengl context of slot {} is still lent; it is deleted when it is released.", i);
                    continue;
                }
                delete m_contexts[i].context;
                m_contexts[i] = {};
            }
        });
}

// Meant for the point where GPU objects should all be gone: each count falls to 0 only when the
// last object of its kind has released its share, so a failing line tells which kind is still
// alive.
void gl_context_pool::ensure_all_gpu_memory_freed()
{
    ZK_RELEASE_ASSERT(zk::db::rendering_resources_trashbin::instance().is_empty(), assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(gl_buffer::tot_bytes_allocated() == 0, assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(texture::tot_bytes_allocated() == 0, assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(gl_framebuffer::tot_bytes_allocated() == 0, assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(g_buffer::total_bytes_allocated() == 0, assertion_kind::postcondition);
    ZK_RELEASE_ASSERT(multi_vao::tot_vaos_count() == 0, assertion_kind::postcondition);
}

std::uint64_t gl_context_pool::tot_bytes_allocated_gl_buffers() const
{
    return gl_buffer::tot_bytes_allocated();
}

std::uint64_t gl_context_pool::tot_bytes_allocated_gl_framebuffers() const
{
    return gl_framebuffer::tot_bytes_allocated();
}

std::uint64_t gl_context_pool::tot_bytes_allocated_g_buffers() const
{
    return g_buffer::total_bytes_allocated();
}

std::uint64_t gl_context_pool::tot_bytes_allocated_textures() const
{
    return texture::tot_bytes_allocated();
}

void gl_context_pool::set_share_group_checks(bool on)
{
    g_share_group_checks = on;
}

bool gl_context_pool::share_group_checks()
{
    return g_share_group_checks;
}

void gl_context_pool::check_share_group_current(const char* file, int line)
{
    // Checked first, so that with checks off the cost is one atomic read.
    if (!g_share_group_checks)
        return;
    QOpenGLContext* current = QOpenGLContext::currentContext();
    QOpenGLContext* main = instance().m_contexts[0].context;
    // Before init there is no main context to compare with, so a current context of whatever group
    // passes. Afterwards it must be the main one or share with it, since object names mean nothing
    // outside the group.
    const bool ok = current && (!main || current == main || QOpenGLContext::areSharing(current, main));
    if (!ok)
        zk::utils::release_assert_failed("a context of the pool's share group is current", file, line, "",
            assertion_kind::precondition);
}

} // namespace zk::graphics
