/*
 * Shows the main 3D view in a QOpenGLWidget and provides the GL context that the pool is
 * initialized with. initializeGL() obtains the function table, starts the pool and the renderer,
 * and sets m_gl_ready as its last step; resizing, painting, picking and screenshots do nothing
 * without that flag. Repaints caused by the mouse and by the renderer's signal share
 * m_mouse_update_pending, which saves a redundant frame. The remaining code reports on the
 * graphics hardware and forwards input to the manipulator.
 */
#include <zk_graphics/gl_widget.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Format.h>
#include <W5Db/Rendering.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/release_assert.hpp>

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
#include <QSurfaceFormat>

namespace zk::graphics {

namespace {

QString widget_tr(const char* text)
{
    return detail::tr("gl_widget", text);
}

} // namespace

// Accepts a null model: the camera manager then starts with a null and no ucs_changed connection
// is made. GL cannot be used yet, because the context is ready only when Qt calls initializeGL().
gl_widget::gl_widget(TreeItemModel* model, QWidget* parent, Qt::WindowFlags flags)
    : QOpenGLWidget(parent, flags)
{
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    format.setVersion(3, 3);
    format.setDepthBufferSize(32);
    format.setSamples(0);
    // Must happen before the widget is first shown, as the context is created from this format.
    // The values are requests; hardware_report() prints what the context really got.
    setFormat(format);
    m_camera_manager = std::make_unique<camera_manager>(model ? model->get_current_ucs() : nullptr);
    if (model)
        connect(model, &TreeItemModel::ucs_changed, m_camera_manager.get(), &camera_manager::set_current_ucs);
    m_renderer = std::make_unique<gl_renderer>(m_camera_manager.get());
    m_renderer->render_project_policy_on(model);
    m_renderer->set_screen_selection(m_screen_selection.get());
    connect(m_renderer.get(), &gl_renderer::request_update, this, &gl_widget::timer_update);
    // Move events now arrive without a pressed button too, and a click gives the view the focus it
    // needs for key events.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

// Cleanup runs with the context current and in a fixed order: first the users of GL resources,
// then the trash bin and vertex arrays they leave behind, then the pool. If GL never became ready,
// only the plain members are freed.
gl_widget::~gl_widget()
{
    if (m_gl_ready) {
        makeCurrent();
        auto& pool = gl_context_pool::instance();
        pool.set_current_context(context());
        // The selection's outline goes to the trash bin before it is emptied for the last time.
        m_screen_selection->clear_selection();
        m_renderer->release_all_item_resources();
        texture_pool::instance().clear();
        // Has to go before the trash bin is emptied, so that what the renderer puts there is
        // deleted as well. The second reset after this block then has nothing to do.
        m_renderer.reset();
        zk::db::rendering_resources_trashbin::instance().empty_trashbin();
        pool.delete_garbage_collected_vaos_for_current_context();
        // The view's context is slot 0: the shared contexts go with it.
        if (pool.widget() == this) {
            pool.set_gl_widget(nullptr);
            pool.clear();
        }
        doneCurrent();
    }
    m_renderer.reset();
    // Comes after the renderer, which was built with a raw pointer to it.
    m_camera_manager.reset();
}

// If a step throws, m_gl_ready stays false and the view stays empty, so no GL call is made through
// a missing function table.
void gl_widget::initializeGL()
{
    detail::reporting_exceptions(widget_tr("Error during GL initialization. "), [this] {
        auto* f = context()->versionFunctions<QOpenGLFunctions_3_3_Core>();
        if (!f)
            throw widget_tr("Error: the current platform does not support OpenGL 3.3 core profile. The application "
                            "cannot start.");
        if (!f->initializeOpenGLFunctions())
            throw widget_tr("Error: cannot initialize opengl functions.");
        m_functions = f;
        m_gl_functions = f;
        auto& pool = gl_context_pool::instance();
        pool.init(context(), f);
        // gl_viewport::initialize() reaches the shared resources of this view's renderer through
        // this pointer.
        pool.set_gl_widget(this);
        m_renderer->set_gl_functions(f);
        m_renderer->init();
        // The view loads clouds a chunk per frame so that frames stay short.
        m_renderer->set_deferred_points_loading_on(true);
        m_gl_ready = true;
    });
}

// Does nothing more if the extension is absent or logging does not start; messages are connected
// only after both succeed.
void gl_widget::init_debug_logger()
{
    if (!detail::debug_output_available(
            context(), widget_tr("GL extension to initialize debug logging is not available!")))
        return;
    // Owned by the view, which deletes it with itself.
    auto* logger = new QOpenGLDebugLogger(this);
    if (!detail::start_debug_logging(*logger))
        return;
    connect(logger, &QOpenGLDebugLogger::messageLogged, this, &gl_widget::handle_logged_message);
}

void gl_widget::handle_logged_message(const QOpenGLDebugMessage& message)
{
    detail::log_debug_message(message);
}

// Qt passes device-independent pixels, while the renderer works in device pixels: 800 x 600 at a
// ratio of 1.5 becomes 1200 x 900. Qt has already made the context current, so only the pool must
// be told.
void gl_widget::resizeGL(int w, int h)
{
    // Without a working function table nothing may reach GL.
    if (!m_gl_ready)
        return;
    gl_context_pool::instance().set_current_context(context());
    m_renderer->set_screen_size(int(w * devicePixelRatioF()), int(h * devicePixelRatioF()));
}

// Reports only the first failure after a good frame and logs the repeats, as a broken scene would
// otherwise raise a report on each repaint. The catch-all keeps exceptions out of Qt's paint code.
void gl_widget::paintGL()
{
    if (!m_gl_ready)
        return;
    gl_context_pool::instance().set_current_context(context());
    const bool lastOk = m_renderer->last_frame_ok();
    try {
        ZK_RELEASE_ASSERT(QOpenGLContext::currentContext() == context(), zk::utils::assertion_kind::assertion);
        // A QOpenGLWidget draws into a framebuffer object of its own, not into 0, and may recreate
        // it on a resize, so the id is passed on for each frame.
        m_renderer->set_default_framebuffer(int(defaultFramebufferObject()));
        m_renderer->draw_scene();
    } catch (...) {
        if (lastOk)
            ExceptionSafeApp::reportCurrentException(widget_tr("An error has occurred while rendering the scene"));
        else
            ZK_GFX_LOG(log_error, "The scene failed to render again.");
    }
}

void gl_widget::timer_update()
{
    // The tick after a mouse-driven repaint is skipped once.
    if (m_mouse_update_pending) {
        m_mouse_update_pending = false;
        return;
    }
    update();
}

// Repaints for the mouse and sets the flag that makes timer_update() skip its next tick.
void gl_widget::update_because_of_mouse_event()
{
    m_mouse_update_pending = true;
    update();
}

// Needs no explicit framebuffer bind, unlike the gl_viewport version, because makeCurrent() of a
// QOpenGLWidget also binds the widget's framebuffer. Coordinates are scaled to device pixels
// before the read.
bool gl_widget::read_point_at_pixel(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour)
{
    if (!m_gl_ready)
        return false;
    makeCurrent();
    gl_context_pool::instance().set_current_context(context());
    const qreal ratio = devicePixelRatioF();
    const bool found = read_point_at_pixel_impl(int(x * ratio), int(y * ratio), windowPoint, point, colour,
        int(width() * ratio), int(height() * ratio));
    doneCurrent();
    return found;
}

void gl_widget::set_screen_cursor(const QCursor& cursor)
{
    setCursor(cursor);
}

// Gives device pixels as last set by resizeGL(), not the widget's logical size.
QSize gl_widget::screen_size() const
{
    return QSize(m_renderer->screen_width(), m_renderer->screen_height());
}

// Draws the same camera and project on a separate offscreen surface, whose renderer uses the GL
// resources already loaded for this view. Returns a null image if GL is not ready or something
// throws.
QImage gl_widget::take_screenshot(int width, int height)
{
    if (!m_gl_ready)
        return {};
    try {
        makeCurrent();
        offscreen_rendering_surface surface(m_camera_manager.get());
        surface.renderer()->init_from_shared_resources(m_renderer->shared_resources());
        surface.set_backup_max_gpu_points(m_renderer->max_points_to_load_in_gpu());
        surface.renderer()->render_project_policy_on(m_renderer->tree_item_model());
        return surface.take_screenshot(width, height, false);
    } catch (const QString& text) {
        // QString does not derive from std::exception, so it has its own handler, which keeps the
        // message text.
        ZK_GFX_LOG(log_error, "{}", text.toStdString());
    } catch (...) {
        ZK_GFX_LOG(log_error, "Unknown error while taking a screenshot.");
    }
    return {};
}

// Gives no value on drivers without this extension. The context must be current, which
// hardware_report() takes care of before calling.
std::optional<std::uint64_t> gl_widget::get_gpu_total_memory() const
{
    if (!m_functions || !context()->hasExtension(QByteArrayLiteral("GL_NVX_gpu_memory_info")))
        return std::nullopt;
    GLint kb = 0;
    m_functions->glGetIntegerv(0x9048, &kb);
    if (m_functions->glGetError() != GL_NO_ERROR) {
        // GL can hold several error flags at once. All are drained, as a leftover one would be
        // blamed on the next, unrelated check.
        while (m_functions->glGetError() != GL_NO_ERROR) { }
        return std::nullopt;
    }
    // Widened before the multiplication because 32 bits would overflow: 8388608 KB times 1024 is
    // 8589934592 bytes.
    return std::uint64_t(std::int64_t(kb) * 1024);
}

// Tries two extensions where get_gpu_total_memory() tries one, so the available memory can be
// known while the total is not.
std::optional<std::uint64_t> gl_widget::get_gpu_available_memory() const
{
    if (!m_functions)
        return std::nullopt;
    // The ATI query writes four integers, so the array needs all four places although only the
    // first is used.
    GLint values[4] = { 0, 0, 0, 0 };
    if (context()->hasExtension(QByteArrayLiteral("GL_NVX_gpu_memory_info")))
        m_functions->glGetIntegerv(0x9049, values);
    else if (context()->hasExtension(QByteArrayLiteral("GL_ATI_meminfo")))
        m_functions->glGetIntegerv(0x87FC, values);
    else
        return std::nullopt;
    if (m_functions->glGetError() != GL_NO_ERROR) {
        while (m_functions->glGetError() != GL_NO_ERROR) { }
        return std::nullopt;
    }
    return std::uint64_t(std::int64_t(values[0]) * 1024);
}

QStringList gl_widget::get_hardware_report() const
{
    return hardware_report(false);
}

QStringList gl_widget::get_hardware_report_translated() const
{
    return hardware_report(true);
}

// Builds the lines for both public variants. The untranslated one adds the vertex input, depth
// buffer and samples lines. Without a function table the list is empty.
QStringList gl_widget::hardware_report(bool translated) const
{
    QStringList lines;
    if (!m_functions) {
        ZK_GFX_LOG(log_info, "OpenGL functions not ready");
        return lines;
    }
    // makeCurrent() is not const, but the queries below and in the two memory methods need the
    // context current.
    const_cast<gl_widget*>(this)->makeCurrent();
    auto label = [translated](const char* text) { return translated ? widget_tr(text) : QString::fromLatin1(text); };
    auto text = [this](GLenum name) {
        const auto* s = reinterpret_cast<const char*>(m_functions->glGetString(name));
        // glGetString() returns null on an error; the report then shows an empty value.
        return s ? QString::fromLatin1(s) : QString();
    };
    auto integer = [this](GLenum name) {
        GLint v = 0;
        m_functions->glGetIntegerv(name, &v);
        return v;
    };
    lines << label("Vendor: %1").arg(text(GL_VENDOR));
    lines << label("Renderer: %1").arg(text(GL_RENDERER));
    lines << label("OpenGL version: %1").arg(text(GL_VERSION));
    lines << label("GLSL version: %1").arg(text(GL_SHADING_LANGUAGE_VERSION));
    // Counts two texture units per projector, so 32 units give 16 projectors.
    lines << label("Max simultaneous projectors supported: %1").arg(m_renderer->max_texture_image_units() / 2);
    if (!translated)
        lines << label("Max input parameters accepted by vertex shaders: %1").arg(integer(GL_MAX_VERTEX_ATTRIBS));
    // This query writes two values, so the integer helper, which has room for one, cannot be used.
    GLint dims[2] = { 0, 0 };
    m_functions->glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    lines << label("Max viewport size: %1 x %2").arg(dims[0]).arg(dims[1]);
    lines << label("Max texture size: %1").arg(integer(GL_MAX_TEXTURE_SIZE));
    const QSurfaceFormat format = context()->format();
    switch (format.swapBehavior()) {
    case QSurfaceFormat::DefaultSwapBehavior:
        lines << label("Rendering swap behavior: default");
        break;
    case QSurfaceFormat::SingleBuffer:
        lines << label("Rendering swap behavior: single buffer");
        break;
    case QSurfaceFormat::DoubleBuffer:
        lines << label("Rendering swap behavior: double buffer");
        break;
    case QSurfaceFormat::TripleBuffer:
        lines << label("Rendering swap behavior: triple buffer");
        break;
    }
    if (!translated) {
        lines << label("Depth buffer size: %1").arg(format.depthBufferSize());
        lines << label("Samples count: %1").arg(format.samples());
    }
    lines << (QOpenGLContext::openGLModuleType() == QOpenGLContext::LibGL ? label("OpenGL module: Desktop OpenGL")
                                                                          : label("OpenGL module: OpenGL ES 2.0 or higher"));
    auto memory = [translated](std::uint64_t bytes) {
        return translated ? zk::Format::memory_string_localized(bytes) : zk::Format::memory_string(bytes);
    };
    // A memory figure that cannot be determined is logged and its line left out, so the number of
    // lines varies between machines.
    if (const auto total = get_gpu_total_memory())
        lines << label("Total GPU memory: %1").arg(memory(*total));
    else
        ZK_GFX_LOG(log_warning, "Total GPU memory info not available");
    if (const auto available = get_gpu_available_memory())
        lines << label("Available GPU memory: %1").arg(memory(*available));
    else
        ZK_GFX_LOG(log_warning, "Availabe GPU memory info not available");
    return lines;
}

// Input goes to the manipulator, which hands it to the current interaction style.
void gl_widget::mousePressEvent(QMouseEvent* e)
{
    manipulator()->mousePressEvent(e);
}

void gl_widget::mouseReleaseEvent(QMouseEvent* e)
{
    manipulator()->mouseReleaseEvent(e);
}

void gl_widget::mouseDoubleClickEvent(QMouseEvent* e)
{
    manipulator()->mouseDoubleClickEvent(e);
}

// Because mouse tracking is on, this also runs while no button is pressed.
void gl_widget::mouseMoveEvent(QMouseEvent* e)
{
    manipulator()->mouseMoveEvent(e);
}

void gl_widget::wheelEvent(QWheelEvent* e)
{
    manipulator()->wheelEvent(e);
}

// The base handler, which would let an unused key pass on to the parent widget, is not called, so
// accepting or ignoring the event is left to the manipulator.
void gl_widget::keyPressEvent(QKeyEvent* e)
{
    manipulator()->keyPressEvent(e);
}

void gl_widget::keyReleaseEvent(QKeyEvent* e)
{
    manipulator()->keyReleaseEvent(e);
}

} // namespace zk::graphics
