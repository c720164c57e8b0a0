#pragma once
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <QWindow>

#include <cstdint>
#include <memory>
#include <vector>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLDebugLogger;
class QOpenGLDebugMessage;

namespace zk::graphics {

class camera_manager;
class gl_renderer;
struct gl_shared_resources;

// A secondary view (embedded with QWidget::createWindowContainer): it borrows a context of the pool
// at its first frame, shares the main view's resources and gives the context back when it goes.
class ZK_GRAPHICS_EXPORT gl_viewport : public QWindow, public interacting_screen
{
    Q_OBJECT
public:
    enum type_t { default_renderer = 0, mesh_editor = 1 };

    gl_viewport(const camera_manager* camera, type_t type, QWindow* parent = nullptr);
    ~gl_viewport() override;

    // The resources to share; without them the main view's (registered with the pool) are used.
    void set_shared_resources(std::shared_ptr<gl_shared_resources> resources);

    void render();
    void release_rendering_resources();
    // The scene at the viewport's size as RGBA floats, bottom row first; empty on failure.
    std::vector<Eigen::Vector4f> get_rgba_float_color_buffer();
    // The indices, ascending and each once, of the mesh triangles seen in the pixels of the screen
    // selection (a mesh editor's frame of triangle indices); empty without a selection or a frame.
    std::vector<std::uint32_t> get_selected_primitives();
    int context_id() const { return m_context_index; }
    bool is_initialized() const { return m_initialized; }

    void update_because_of_mouse_event() override;
    bool read_point_at_pixel(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour) override;
    camera_manager* get_camera_manager() const override { return m_camera_manager.get(); }
    void set_screen_cursor(const QCursor& cursor) override;
    QSize screen_size() const override;
    gl_renderer* renderer() const override { return m_renderer.get(); }

public Q_SLOTS:
    void render_later();
    void render_now();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    bool make_current();
    void done_current();
    void initialize();
    void timer_update();
    // GL debug output of the viewport's context, logged as it happens; replaces an earlier logger.
    void init_debug_logger();
    void handle_logged_message(const QOpenGLDebugMessage& message);

private:
    // Draws with the context current; failures are reported, one box for a scene that keeps failing.
    void render_current();
    // Current on the window, or on a stand-in surface once the window's own is gone.
    bool make_current_for_release(std::unique_ptr<QOffscreenSurface>& stand_in);
    std::unique_ptr<gl_renderer> make_renderer() const;

    int m_context_index = -1;
    QOpenGLContext* m_context = nullptr;
    std::unique_ptr<camera_manager> m_camera_manager;
    std::unique_ptr<gl_renderer> m_renderer;
    std::unique_ptr<QOpenGLDebugLogger> m_debug_logger;
    std::shared_ptr<gl_shared_resources> m_shared;
    bool m_initialized = false;
    type_t m_type = default_renderer;
};

} // namespace zk::graphics
