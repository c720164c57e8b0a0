#pragma once
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <QImage>
#include <QOpenGLWidget>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

class QOpenGLDebugMessage;
class QOpenGLFunctions_3_3_Core;
class TreeItemModel;

namespace zk::graphics {

class camera_manager;
class gl_renderer;

// The main 3D view: its context is slot 0 of the context pool and its renderer owns the resources
// that every other view of the process shares.
class ZK_GRAPHICS_EXPORT gl_widget : public QOpenGLWidget, public interacting_screen
{
    Q_OBJECT
public:
    explicit gl_widget(TreeItemModel* model, QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~gl_widget() override;

    QOpenGLFunctions_3_3_Core* functions() const { return m_functions; }
    gl_renderer* renderer() const override { return m_renderer.get(); }
    camera_manager* get_camera_manager() const override { return m_camera_manager.get(); }
    void update_because_of_mouse_event() override;
    // Mouse coordinates are scaled to device pixels, the framebuffer's own.
    bool read_point_at_pixel(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour) override;
    void set_screen_cursor(const QCursor& cursor) override;
    QSize screen_size() const override;
    // True once initializeGL has given the renderer a working GL 3.3 core function table.
    bool gl_ready() const { return m_gl_ready; }

    // The view's scene at the size asked for, drawn offscreen; null on failure (logged).
    QImage take_screenshot(int width, int height);

    std::optional<std::uint64_t> get_gpu_total_memory() const;
    std::optional<std::uint64_t> get_gpu_available_memory() const;
    QStringList get_hardware_report() const;
    QStringList get_hardware_report_translated() const;

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void timer_update();
    // GL debug output of the view's context, logged as it happens; the logger is a child of the view.
    void init_debug_logger();
    void handle_logged_message(const QOpenGLDebugMessage& message);
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    QStringList hardware_report(bool translated) const;

    std::unique_ptr<camera_manager> m_camera_manager;
    std::unique_ptr<gl_renderer> m_renderer;
    QOpenGLFunctions_3_3_Core* m_functions = nullptr;
    bool m_gl_ready = false;
};

} // namespace zk::graphics
