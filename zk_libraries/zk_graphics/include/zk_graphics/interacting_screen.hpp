#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>
#include <memory>
#include <utility>

class DrawableItem;
class QCursor;
class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class camera_manager;
class gl_renderer;
class manipulator_3d;
class screen_selection;
class video_selector;

// The screen offsets tried around a picked pixel, nearest first (dy grows downwards); the corners of
// the 5 x 5 window are never tried.
ZK_GRAPHICS_EXPORT extern const std::array<std::pair<int, int>, 21> pick_offsets;

// Reads the 3D point under a pixel of the framebuffer bound for reading: a 5 x 5 window of depth and
// colour around (x, y) (device pixels, origin top left) on a W x H screen, kept inside the screen,
// searched in pick_offsets order. The point is unprojected from the pixel's centre with the
// camera's projection and view; false when every candidate shows background.
ZK_GRAPHICS_EXPORT bool pick_point_in_framebuffer(QOpenGLFunctions_3_3_Core* f, const camera_manager& camera, int x,
    int y, int width, int height, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour);
// The same with the view-projection matrix (camera-local coordinates to clip space) the frame was drawn with.
ZK_GRAPHICS_EXPORT bool pick_point_in_framebuffer(QOpenGLFunctions_3_3_Core* f, const Eigen::Matrix4d& viewProjection,
    int x, int y, int width, int height, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour);

// The face of a surface on which the user works with the scene.
class ZK_GRAPHICS_EXPORT interacting_screen
{
public:
    interacting_screen();
    virtual ~interacting_screen();
    zk::graphics::screen_selection* get_screen_selection() const { return m_screen_selection.get(); }
    zk::graphics::video_selector* get_video_selector() const { return m_video_selector.get(); }
    // The input dispatcher the screen's mouse, wheel and key events go to; it starts idle.
    manipulator_3d* manipulator() const { return m_manipulator.get(); }
    interacting_screen(const interacting_screen&) = delete;
    interacting_screen& operator=(const interacting_screen&) = delete;

    virtual void update_because_of_mouse_event() = 0;
    // x, y in the screen's logical (mouse) coordinates, origin top left.
    virtual bool read_point_at_pixel(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour) = 0;
    virtual camera_manager* get_camera_manager() const = 0;
    virtual void set_screen_cursor(const QCursor& cursor) = 0;
    virtual QSize screen_size() const = 0;
    virtual gl_renderer* renderer() const = 0;

    // The item whose annotation label of the last frame lies under a screen point (logical
    // coordinates, origin top left), or null.
    DrawableItem* is_any_item_annotation_clicked(const QPoint& point) const;

protected:
    bool read_point_at_pixel_impl(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point,
        Eigen::Vector3f& colour, int width, int height);

    bool m_mouse_update_pending = false;
    std::unique_ptr<zk::graphics::screen_selection> m_screen_selection;
    // Goes before the selection it reads.
    std::unique_ptr<zk::graphics::video_selector> m_video_selector;
    std::unique_ptr<manipulator_3d> m_manipulator;
    QOpenGLFunctions_3_3_Core* m_gl_functions = nullptr;
};

} // namespace zk::graphics
