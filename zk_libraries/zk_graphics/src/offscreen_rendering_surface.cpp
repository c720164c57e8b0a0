/*
 * Renders the scene into an image or a depth array away from the screen, on an OpenGL context
 * borrowed from gl_context_pool. The constructor takes a slot, copies the caller's camera and
 * builds a renderer on the copy; the destructor takes this down and gives the slot back.
 * Screenshots and depth reads all go through render_frame, which draws into a temporary
 * framebuffer and lets a callback read it. The context belongs to one thread at a time, so
 * move_context_to_thread has to be called by its present thread before another one renders.
 */
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Rendering.h>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QThread>

#include <mutex>

namespace zk::graphics {

namespace {

QString offscreen_tr(const char* text)
{
    return detail::tr("zk::graphics::offscreen_rendering_surface", text);
}

} // namespace

// Needs a non-null camera, which is copied. Failures to get a context or the OpenGL 3.3 functions
// are thrown as a QString.
offscreen_rendering_surface::offscreen_rendering_surface(const camera_manager* camera)
{
    auto& pool = gl_context_pool::instance();
    // The format has to be set before create(), which makes the surface with it.
    setFormat(pool.surface_format());
    create();
    const QString noContext
        = offscreen_tr("Error while creating a new Offscreen Rendering Surface: there are no GL contexts available!");
    if (pool.available_contexts() < 1)
        throw noContext;
    const gl_context_pool::indexed_gl_context next = pool.next_available_context();
    if (!next.context)
        throw noContext;
    m_context = next;
    // From here on the slot is taken. If the constructor throws, the destructor does not run, so
    // the catch block below has to give the slot back.
    pool.use_context(m_context.index);
    try {
        // The context must be current before its functions are fetched and initialised.
        const bool ret = make_current();
        ZK_RELEASE_ASSERT(ret, zk::utils::assertion_kind::assertion);
        m_gl_functions = m_context.context->versionFunctions<QOpenGLFunctions_3_3_Core>();
        if (!m_gl_functions)
            throw offscreen_tr("Error: the current platform does not support OpenGL 3.3 core profile. The offscreen "
                               "rendering surface cannot be created.");
        m_gl_functions->initializeOpenGLFunctions();
        m_camera_manager = std::make_unique<camera_manager>(*camera);
        // The renderer keeps working with the copy made above, so the copy has to outlive it;
        // hence the renderer is reset first wherever both go.
        m_renderer = std::make_unique<gl_renderer>(m_camera_manager.get());
        m_renderer->set_gl_functions(m_gl_functions);
    } catch (...) {
        m_renderer.reset();
        m_camera_manager.reset();
        pool.release_context(m_context.index);
        throw;
    }
}

offscreen_rendering_surface::~offscreen_rendering_surface()
{
    detail::reporting_exceptions(offscreen_tr("Error while cleaning up an offscreen rendering surface"), [this] {
        ZK_RELEASE_ASSERT(m_context.context != nullptr, zk::utils::assertion_kind::assertion);
        auto& pool = gl_context_pool::instance();
        // Without a current context the OpenGL cleanup is skipped with a warning, but the slot
        // still goes back to the pool.
        const bool current = make_current();
        // Only a budget a user recorded goes back: an unset backup must not empty the shared one.
        if (m_backup_max_gpu_points && m_renderer && m_renderer->shared_resources())
            m_renderer->set_max_points_to_load_in_gpu(*m_backup_max_gpu_points);
        destroy();
        if (current) {
            // Kept until the lock is gone: this may be the group's last renderer.
            const std::shared_ptr<gl_shared_resources> shared = m_renderer ? m_renderer->shared_resources() : nullptr;
            std::unique_lock<std::recursive_mutex> frame;
            if (shared)
                frame = std::unique_lock(shared->frame_mutex);
            m_renderer.reset();
            // Deleting OpenGL objects needs the context current, so the trash bin and the vertex
            // arrays are dealt with before the slot is released.
            zk::db::rendering_resources_trashbin::instance().empty_trashbin();
            pool.delete_garbage_collected_vaos_for_current_context();
        } else {
            ZK_GFX_LOG(log_warning, "Failed to make current context with index {}", m_context.index);
        }
        pool.release_context(m_context.index);
    });
    // Does nothing after a normal cleanup. It matters when the context could not be made current
    // or the block above was cut short, as the renderer is then still there and must go before the
    // camera.
    m_renderer.reset();
    m_camera_manager.reset();
}

bool offscreen_rendering_surface::make_current()
{
    ZK_RELEASE_ASSERT(m_context.context != nullptr, zk::utils::assertion_kind::assertion);
    // A context is made current only on the thread it was lent to.
    if (m_context.context->thread() != QThread::currentThread()) {
        ZK_GFX_LOG(log_error, "The offscreen context of slot {} was not lent to the calling thread.", m_context.index);
        return false;
    }
    // The pool's record of the current context is updated only on success, so after a failure it
    // does not name this slot.
    const bool ok = m_context.context->makeCurrent(this);
    if (ok)
        gl_context_pool::instance().set_current_context(m_context.index);
    return ok;
}

void offscreen_rendering_surface::done_current()
{
    ZK_RELEASE_ASSERT(m_context.context != nullptr, zk::utils::assertion_kind::assertion);
    m_context.context->doneCurrent();
    // Clears the pool's record as well, so that it agrees with what Qt has current.
    gl_context_pool::instance().clear_current_context();
}

// Must be called on the thread the context lives on, since Qt lets an object be pushed to another
// thread but not pulled from one. Afterwards make_current() succeeds only on the new thread.
void offscreen_rendering_surface::move_context_to_thread(QThread* thread)
{
    ZK_RELEASE_ASSERT(m_context.context != nullptr, zk::utils::assertion_kind::assertion);
    ZK_RELEASE_ASSERT(m_context.context->thread() == QThread::currentThread(), zk::utils::assertion_kind::precondition);
    // Qt does not allow a context to be moved while it is current.
    if (QOpenGLContext::currentContext() == m_context.context)
        done_current();
    m_context.context->moveToThread(thread);
    if (m_renderer)
        m_renderer->moveToThread(thread);
}

// Returns false for a frame that is too large and throws a QString when the context or the shared
// resources are not there. offscreenBudget applies the point budget from the draw options;
// screenshotMessage chooses a message box over a log entry alone. readBack runs once, after the
// drawing and still under the frame lock.
template<class F>
bool offscreen_rendering_surface::render_frame(int width, int height, bool offscreenBudget, bool screenshotMessage, F&& readBack)
{
    // Drawing on without it would go to whatever context this thread has current.
    if (!make_current())
        throw offscreen_tr("The offscreen rendering surface could not make its context current.");
    // Checked up front because the frame lock below is taken on these resources.
    if (!m_renderer->shared_resources())
        throw offscreen_tr("The offscreen rendering surface has no shared rendering resources.");
    // A picture of the scene shows its textures complete, not as they are still filling in.
    texture_pool::instance().finish_pending_uploads();
    // Either side alone can rule the frame out, and the limit itself is allowed: with a maximum of
    // 16384, 16384 x 100 passes and 16385 x 100 does not.
    const int maximum = m_renderer->max_texture_size();
    if (width > maximum || height > maximum) {
        if (screenshotMessage) {
            const QString text = offscreen_tr("Cannot take a screenshot of resolution %1 x %2. Maximum dimension allowed is %3.")
                                     .arg(width)
                                     .arg(height)
                                     .arg(maximum);
            ZK_GFX_LOG_USER(log_warning, "{}", text);
            ThreadSafeMsgBox::warning(nullptr, offscreen_tr("Screenshot too big"), text);
        } else {
            ZK_GFX_LOG_USER(log_warning, "{}",
                offscreen_tr("Cannot do offline rendering on a frame of resolution %1 x %2. Maximum dimension allowed is %3.")
                    .arg(width)
                    .arg(height)
                    .arg(maximum));
        }
        return false;
    }
    // The message above waits for the GUI thread, so it comes before the lock the main view takes.
    const std::lock_guard frame(m_renderer->shared_resources()->frame_mutex);
    gl_framebuffer offline(m_gl_functions);
    offline.init(width, height, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    offline.bind();
    ZK_RELEASE_ASSERT(offline.is_bound_for_drawing(), zk::utils::assertion_kind::assertion);
    ZK_RELEASE_ASSERT(offline.is_bound_for_reading(), zk::utils::assertion_kind::assertion);
    m_renderer->set_screen_size(width, height);
    if (offscreenBudget)
        m_renderer->set_max_points_to_load_in_gpu(m_camera_manager->get_draw_options().offscreen_max_gpu_points);
    // Each operation's frame lands in its own framebuffer, not in the one of the first operation.
    m_renderer->draw_to_fbo(offline);
    // Bound again so that readBack finds this framebuffer, whatever draw_to_fbo left bound.
    offline.bind();
    readBack(offline);
    offline.unbind();
    offline.release();
    return true;
}

// The image stays null if the size is refused, so callers should test isNull().
QImage offscreen_rendering_surface::take_screenshot(int width, int height, bool offscreenBudget)
{
    QImage image;
    detail::reporting_exceptions(offscreen_tr("Error while taking a screenshot of the 3D scene"), [&] {
        render_frame(width, height, offscreenBudget, true, [&](gl_framebuffer& fb) { image = fb.to_qimage(); });
    });
    return image;
}

std::vector<float> offscreen_rendering_surface::read_depth(int width, int height)
{
    std::vector<float> depth;
    detail::reporting_exceptions(offscreen_tr("Error while taking a screenshot of the 3D scene"), [&] {
        // Keeps the renderer's present point budget and shows no message box; a refused size gives
        // an empty vector.
        render_frame(width, height, false, false, [&](gl_framebuffer& fb) { depth = fb.read_depth_pixels(); });
    });
    return depth;
}

std::pair<QImage, std::vector<float>> offscreen_rendering_surface::read_depth_and_image(int width, int height)
{
    std::pair<QImage, std::vector<float>> result;
    detail::reporting_exceptions(offscreen_tr("Error while taking a screenshot of the 3D scene"), [&] {
        // Both results come from one frame, so the depth belongs to the picture beside it. Two
        // separate calls would draw twice, and the scene could change in between.
        render_frame(width, height, true, true, [&](gl_framebuffer& fb) {
            result.first = fb.to_qimage();
            result.second = fb.read_depth_pixels();
        });
    });
    return result;
}

} // namespace zk::graphics
