/*
 * Draws the 3D scene in a frameless window of its own, using a GL context borrowed from
 * gl_context_pool. Update requests arrive in event(), which calls render_now(); the first exposed
 * frame borrows a context in initialize(), and later frames make it current, draw and swap. When
 * the window's surface goes away, release_rendering_resources() returns the context and installs a
 * fresh renderer with the old items and flags, so a later frame can initialize again. GL work
 * belongs between make_current() and done_current(). Input events go to the manipulator.
 */
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/mesh_editor_renderer.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/gl_widget.hpp>

#include <W5Core/ExceptionSafeApp.h>
#include <W5Db/Rendering.h>
#include <zk_utils/image_mask.hpp>

#include "gl_debug_output.hpp"
#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QCursor>
#include <QOpenGLContext>
#include <QOpenGLDebugLogger>
#include <QOpenGLFunctions_3_3_Core>
#include <QOffscreenSurface>
#include <QPlatformSurfaceEvent>

#include <new>
#include <set>

namespace zk::graphics {

namespace {

QString viewport_tr(const char* text)
{
    return detail::tr("gl_viewport", text);
}

} // namespace

// Needs a non-null camera, which is dereferenced to build the viewport's own camera manager. No
// context is borrowed yet; that waits for the first exposed frame.
gl_viewport::gl_viewport(const camera_manager* camera, type_t type, QWindow* parent)
    : QWindow(parent)
{
    setSurfaceType(QSurface::OpenGLSurface);
    // Taken from the pool because a context can only be made current on a window with a compatible
    // format.
    setFormat(gl_context_pool::instance().surface_format());
    setFlags(Qt::FramelessWindowHint);
    m_camera_manager = std::make_unique<camera_manager>(*camera);
    // The type and the camera manager must both be set before make_renderer(), which reads them.
    m_type = type;
    m_renderer = make_renderer();
    m_renderer->set_screen_selection(m_screen_selection.get());
}

// Runs in the constructor and again on release, so a replaced renderer is of the same kind as the
// first. The renderer receives a raw camera pointer, so m_camera_manager has to outlive it.
std::unique_ptr<gl_renderer> gl_viewport::make_renderer() const
{
    if (m_type == mesh_editor)
        return std::make_unique<mesh_editor_renderer>(m_camera_manager.get());
    return std::make_unique<gl_renderer>(m_camera_manager.get());
}

gl_viewport::~gl_viewport()
{
    // The renderer's GL objects (g-buffer, its framebuffer) belong to the borrowed context: they go
    // with it current, and the slot goes back to the pool.
    release_rendering_resources();
    m_debug_logger.reset();
    m_renderer.reset();
    m_camera_manager.reset();
}

// Takes effect at the next initialize(), which falls back on the renderer of the pool's widget if
// nothing is set.
void gl_viewport::set_shared_resources(std::shared_ptr<gl_shared_resources> resources)
{
    m_shared = std::move(resources);
}

// Returns false when no context is borrowed as well as when binding fails. On success the pool
// learns the slot too, because its vertex array cleanup works on the context it holds as current.
bool gl_viewport::make_current()
{
    if (!m_context || !m_context->makeCurrent(this))
        return false;
    gl_context_pool::instance().set_current_context(m_context_index);
    return true;
}

void gl_viewport::done_current()
{
    if (m_context)
        m_context->doneCurrent();
}

// Failures are thrown as translated QString, which event() catches and logs. The tests for a free
// slot and for shared resources come before any borrowing, so failing them leaves the pool
// untouched.
void gl_viewport::initialize()
{
    auto& pool = gl_context_pool::instance();
    if (pool.available_contexts() <= 0)
        throw viewport_tr("Error while creating a new GL Viewport: there are no GL contexts available!");
    std::shared_ptr<gl_shared_resources> shared = m_shared;
    if (!shared && pool.widget())
        shared = pool.widget()->renderer()->shared_resources();
    if (!shared)
        throw viewport_tr("Error while creating a new GL Viewport: the main 3D view is not ready.");
    const gl_context_pool::indexed_gl_context& next = pool.next_available_context();
    m_context_index = next.index;
    m_context = next.context;
    pool.use_context(m_context_index);
    // Undoes the borrowing when one of the next two checks fails. Otherwise the slot would stay
    // taken, and each new attempt to draw would use up another.
    auto giveBack = [&] {
        pool.release_context(m_context_index);
        m_context_index = -1;
        m_context = nullptr;
    };
    if (!make_current()) {
        giveBack();
        throw viewport_tr("Error while creating a new GL Viewport: its context cannot be made current.");
    }
    auto* f = m_context->versionFunctions<QOpenGLFunctions_3_3_Core>();
    if (!f || !f->initializeOpenGLFunctions()) {
        giveBack();
        throw viewport_tr("Error: the current platform does not support OpenGL 3.3 core profile. The GL viewport "
                          "cannot be created.");
    }
    m_gl_functions = f;
    m_renderer->set_gl_functions(f);
    m_renderer->init_from_shared_resources(shared);
    // A release destroys the renderer and its connection with it, so each initialization connects
    // again. UniqueConnection keeps a repeated attempt on the same renderer from running
    // timer_update() twice per signal.
    connect(m_renderer.get(), &gl_renderer::request_update, this, &gl_viewport::timer_update, Qt::UniqueConnection);
    // Set last, so that after an exception the next update request tries the initialization again.
    m_initialized = true;
}

// Stops and replaces an earlier logger. Messages are connected only once logging has started.
void gl_viewport::init_debug_logger()
{
    if (!detail::debug_output_available(
            m_context, viewport_tr("GL extension to initialize debug logging is not available!")))
        return;
    if (m_debug_logger)
        m_debug_logger->stopLogging();
    m_debug_logger = std::make_unique<QOpenGLDebugLogger>();
    if (!detail::start_debug_logging(*m_debug_logger))
        return;
    connect(m_debug_logger.get(), &QOpenGLDebugLogger::messageLogged, this, &gl_viewport::handle_logged_message);
}

void gl_viewport::handle_logged_message(const QOpenGLDebugMessage& message)
{
    detail::log_debug_message(message);
}

// Only posts an UpdateRequest; drawing happens later in event(), and several requests made before
// then merge into one frame.
void gl_viewport::render_later()
{
    requestUpdate();
}

// Returns before borrowing a context if the window is not exposed, so a viewport that is never
// shown takes no slot. May throw QString from initialize().
void gl_viewport::render_now()
{
    if (!isExposed())
        return;
    if (!m_initialized)
        initialize();
    if (!make_current()) {
        ZK_GFX_LOG(log_warning, "Failed to make current context with index {}", m_context_index);
        return;
    }
    render();
    m_context->swapBuffers(this);
    done_current();
}

void gl_viewport::render()
{
    // The default framebuffer of a window is 0.
    m_renderer->set_default_framebuffer(0);
    render_current();
}

// Expects the caller to have made the context current and chosen the default framebuffer. Only the
// first failure after a good frame is reported; repeats are logged, or dropped for std::bad_alloc,
// so a scene that fails on every frame does not raise a report each time.
void gl_viewport::render_current()
{
    // Read before drawing, because it has to describe the previous frame.
    const bool lastOk = m_renderer->last_frame_ok();
    try {
        // Compared in device pixels: a window of 800 x 600 at a ratio of 2 gives 1600 x 1200.
        const QSize size = geometry().size() * devicePixelRatio();
        if (size.width() != m_renderer->screen_width() || size.height() != m_renderer->screen_height())
            m_renderer->set_screen_size(size.width(), size.height());
        m_renderer->draw_scene();
    } catch (const std::bad_alloc&) {
        if (lastOk)
            ExceptionSafeApp::reportCurrentException(viewport_tr("An error has occurred while rendering the scene"));
    } catch (...) {
        if (lastOk)
            ExceptionSafeApp::reportCurrentException(viewport_tr("Error while rendering the 3D scene in a GL viewport"));
        else
            ZK_GFX_LOG(log_error, "The scene of a GL viewport failed to render again.");
    }
}

// The caller owns stand_in and must keep it alive until the context is no longer current, since
// the context may be bound to it. It stays null when the window itself could be used.
bool gl_viewport::make_current_for_release(std::unique_ptr<QOffscreenSurface>& stand_in)
{
    if (make_current())
        return true;
    if (!m_context)
        return false;
    // A closed window has no surface any more; the context itself lives on and can be made current
    // on a surface of its own format to give back what belongs to it.
    stand_in = std::make_unique<QOffscreenSurface>();
    stand_in->setFormat(m_context->format());
    stand_in->create();
    if (!stand_in->isValid() || !m_context->makeCurrent(stand_in.get()))
        return false;
    gl_context_pool::instance().set_current_context(m_context_index);
    return true;
}

// May be called from the surface event, the Destroy event and the destructor in turn;
// m_initialized makes the later calls return at once.
void gl_viewport::release_rendering_resources()
{
    if (!m_initialized)
        return;
    auto& pool = gl_context_pool::instance();
    std::unique_ptr<QOffscreenSurface> stand_in;
    if (make_current_for_release(stand_in)) {
        // Only what this viewport owns: its renderer's own buffers. The items' resources are shared.
        // The new renderer draws what the old one drew when the view is shown again.
        m_screen_selection->clear_selection();
        // Copied by value, because the renderer that holds the set is destroyed by the assignment
        // below.
        const std::unordered_set<TreeItem*> items = m_renderer->items_set();
        TreeItemModel* model = m_renderer->tree_item_model();
        const draw_flags flags = m_renderer->flags();
        // This destroys the old renderer while the context is still current, which deleting its GL
        // objects requires. The trash bin and the vertex arrays are emptied afterwards to catch
        // what it left there.
        m_renderer = make_renderer();
        m_renderer->set_screen_selection(m_screen_selection.get());
        m_renderer->set_items_set(items);
        if (model)
            m_renderer->render_project_policy_on(model);
        m_renderer->set_flags(flags);
        zk::db::rendering_resources_trashbin::instance().empty_trashbin();
        pool.delete_garbage_collected_vaos_for_current_context();
        if (m_debug_logger)
            m_debug_logger->stopLogging();
        done_current();
        pool.clear_current_context();
        pool.release_context(m_context_index);
        m_context_index = -1;
        m_context = nullptr;
    } else {
        ZK_GFX_LOG(log_warning, "Failed to make current context with index {}", m_context_index);
    }
    m_initialized = false;
}

// Draws one extra frame offscreen and reads it back as floats. The result is empty without a
// usable context or if drawing throws, so callers must check its size.
std::vector<Eigen::Vector4f> gl_viewport::get_rgba_float_color_buffer()
{
    std::vector<Eigen::Vector4f> colours;
    if (!m_initialized || !make_current())
        return colours;
    detail::reporting_exceptions(viewport_tr("Error while rendering the 3D scene in a GL viewport"), [&] {
        const QSize size = geometry().size() * devicePixelRatio();
        if (size.width() != m_renderer->screen_width() || size.height() != m_renderer->screen_height())
            m_renderer->set_screen_size(size.width(), size.height());
        // Released inside the lambda, before done_current() takes away the context its GL objects
        // need.
        gl_framebuffer fb(m_gl_functions);
        fb.init(m_renderer->screen_width(), m_renderer->screen_height(), gl_framebuffer::RGBA_FLOAT_COLOR_AND_DEPTH);
        m_renderer->draw_to_fbo(fb);
        fb.bind();
        colours = fb.to_color_buffer_4f();
        fb.unbind();
        fb.release();
    });
    done_current();
    return colours;
}

// With the mesh editor's renderer, draws a frame whose colours carry primitive ids and collects
// those under the selection mask. The set merges the many pixels of one primitive and makes the
// result ascending.
std::vector<std::uint32_t> gl_viewport::get_selected_primitives()
{
    auto* editor = dynamic_cast<mesh_editor_renderer*>(m_renderer.get());
    if (editor)
        editor->set_primitive_ids_frame(true);
    const std::vector<Eigen::Vector4f> colours = get_rgba_float_color_buffer();
    // Switched off right after the read, so that later frames on screen show the scene again and
    // not the ids.
    if (editor)
        editor->set_primitive_ids_frame(false);
    std::set<std::uint32_t> found;
    const std::unique_ptr<zk::utils::image_mask> mask = get_screen_selection()->get_selection_mask_flipped();
    const int w = mask ? mask->width() : 0;
    const int h = mask ? mask->height() : 0;
    // Without a mask w and h are 0, and a failed read leaves no colours, so both cases end here
    // with an empty result.
    if (!mask || !mask->data() || colours.size() != std::size_t(w) * std::size_t(h)) {
        // A frame of another size than the selection would pair pixels with the wrong colours.
        if (!colours.empty())
            ZK_GFX_LOG(log_warning, "The selection ({} x {}) does not match the frame of {} pixels.", w, h, colours.size());
        return {};
    }
    const std::uint8_t* bits = mask->data();
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const std::size_t k = std::size_t(i) * std::size_t(w) + std::size_t(j);
            const Eigen::Vector4f& c = colours[k];
            if (bits[k] == 0 || !(c.w() > 0.99f))
                continue;
            // The id comes in two 16-bit halves, each stored as a fraction of 65536. For x = 0.5
            // and y = 2 / 65536, low is 32768, high is 2 and the id is 2 * 65536 + 32768 = 163840.
            const auto low = std::uint32_t(c.x() * 65536.0f);
            const auto high = std::uint32_t(c.y() * 65536.0f);
            found.insert((high << 16) + low);
        }
    }
    return { found.begin(), found.end() };
}

// Marks the repaint it requests, so that timer_update() drops its next tick instead of asking for
// the same frame again.
void gl_viewport::update_because_of_mouse_event()
{
    m_mouse_update_pending = true;
    requestUpdate();
}

// Answers the renderer's request_update signal. With the flag set, the first call clears it and
// requests nothing; the second requests a frame.
void gl_viewport::timer_update()
{
    if (m_mouse_update_pending) {
        m_mouse_update_pending = false;
        return;
    }
    requestUpdate();
}

// Scales window coordinates to device pixels and truncates: at a ratio of 1.5, x = 101 becomes
// 151. Returns false while no context is held.
bool gl_viewport::read_point_at_pixel(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour)
{
    if (!m_initialized || !make_current())
        return false;
    m_gl_functions->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const qreal ratio = devicePixelRatio();
    const bool found = read_point_at_pixel_impl(int(x * ratio), int(y * ratio), windowPoint, point, colour,
        int(geometry().width() * ratio), int(geometry().height() * ratio));
    done_current();
    return found;
}

void gl_viewport::set_screen_cursor(const QCursor& cursor)
{
    setCursor(cursor);
}

QSize gl_viewport::screen_size() const
{
    return frameGeometry().size();
}

bool gl_viewport::event(QEvent* e)
{
    switch (e->type()) {
    case QEvent::Destroy:
        release_rendering_resources();
        break;
    case QEvent::PlatformSurface:
        // Closing the window destroys its surface: give the context back while it can still be made
        // current on it.
        if (static_cast<QPlatformSurfaceEvent*>(e)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            release_rendering_resources();
        break;
    case QEvent::Show:
        requestUpdate();
        break;
    case QEvent::UpdateRequest:
        // Exceptions must not travel through Qt's event loop, so the QString thrown by
        // initialize() ends here as a log entry.
        try {
            render_now();
        } catch (const QString& text) {
            ZK_GFX_LOG_USER(log_error, "{}", text.toStdString());
        }
        break;
    default:
        break;
    }
    // The base class gets the handled events too, since it dispatches to the resize, mouse and key
    // handlers below.
    return QWindow::event(e);
}

// Only asks for a frame; render_current() notices the new size and passes it to the renderer.
void gl_viewport::resizeEvent(QResizeEvent*)
{
    requestUpdate();
}

// Input goes to the manipulator, which hands it to the current interaction style.
void gl_viewport::mousePressEvent(QMouseEvent* e)
{
    manipulator()->mousePressEvent(e);
}

void gl_viewport::mouseReleaseEvent(QMouseEvent* e)
{
    manipulator()->mouseReleaseEvent(e);
}

void gl_viewport::mouseDoubleClickEvent(QMouseEvent* e)
{
    manipulator()->mouseDoubleClickEvent(e);
}

void gl_viewport::mouseMoveEvent(QMouseEvent* e)
{
    manipulator()->mouseMoveEvent(e);
}

void gl_viewport::wheelEvent(QWheelEvent* e)
{
    manipulator()->wheelEvent(e);
}

void gl_viewport::keyPressEvent(QKeyEvent* e)
{
    manipulator()->keyPressEvent(e);
}

void gl_viewport::keyReleaseEvent(QKeyEvent* e)
{
    manipulator()->keyReleaseEvent(e);
}

} // namespace zk::graphics
