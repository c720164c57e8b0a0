#include <zk_graphics/interacting_screen.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <zk_utils/release_assert.hpp>

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <cmath>

namespace zk::graphics {

const std::array<std::pair<int, int>, 21> pick_offsets { { { 0, 0 }, { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 }, { 1, 1 },
    { 1, -1 }, { -1, 1 }, { -1, -1 }, { -2, 0 }, { 2, 0 }, { 0, 2 }, { 0, -2 }, { -2, -1 }, { -2, 1 }, { 2, -1 },
    { 2, 1 }, { -1, -2 }, { 1, -2 }, { -1, 2 }, { 1, 2 } } };

interacting_screen::interacting_screen()
    : m_screen_selection(std::make_unique<zk::graphics::screen_selection>(this))
    , m_video_selector(std::make_unique<zk::graphics::video_selector>(this))
    , m_manipulator(std::make_unique<manipulator_3d>(this))
{ }

interacting_screen::~interacting_screen()
{
    // Its states may still reach the screen (walk mode stops its thread on the way out).
    m_manipulator.reset();
}

DrawableItem* interacting_screen::is_any_item_annotation_clicked(const QPoint& point) const
{
    gl_renderer* r = renderer();
    const QSize logical = screen_size();
    if (!r || logical.width() <= 0 || logical.height() <= 0)
        return nullptr;
    // The renderer counts device pixels upward from the bottom edge.
    const double sx = double(r->screen_width()) / logical.width();
    const double sy = double(r->screen_height()) / logical.height();
    const int x = int(std::floor((point.x() + 0.5) * sx));
    const int y = r->screen_height() - 1 - int(std::floor((point.y() + 0.5) * sy));
    return r->is_any_item_annotation_clicked(QPoint(x, y));
}

bool pick_point_in_framebuffer(QOpenGLFunctions_3_3_Core* f, const camera_manager& camera, int x, int y, int width,
    int height, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    ZK_RELEASE_ASSERT(projection != nullptr, zk::utils::assertion_kind::precondition);
    const Eigen::Matrix4d viewProjection
        = projection->getProjectionMatrix().matrix() * camera.get_camera()->getCameraView().getLocalViewMatrix().matrix();
    return pick_point_in_framebuffer(f, viewProjection, x, y, width, height, windowPoint, point, colour);
}

bool pick_point_in_framebuffer(QOpenGLFunctions_3_3_Core* f, const Eigen::Matrix4d& viewProjection, int x, int y,
    int width, int height, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point, Eigen::Vector3f& colour)
{
    const int cx = std::min(std::max(x, 2), width - 3);
    const int cy = std::min(std::max(y, 2), height - 3);
    float rgb[75];
    float depth[25];
    // Rows of floats are always 4-byte aligned; 1 would send the read-back down the driver's slow path.
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glReadPixels(cx - 2, height - cy - 3, 5, 5, GL_RGB, GL_FLOAT, rgb);
    f->glReadPixels(cx - 2, height - cy - 3, 5, 5, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
    const Eigen::Matrix4d unproject = viewProjection.inverse();
    bool found = false;
    for (const auto& [dx, dy] : pick_offsets) {
        const int i = 12 + dx - 5 * dy;
        ZK_RELEASE_ASSERT(i >= 0 && i < 25, zk::utils::assertion_kind::assertion);
        const int wx = cx + dx;
        const int wy = height - cy - dy - 1;
        windowPoint = Eigen::Vector3d(wx, wy, depth[i]);
        if (depth[i] == 1.0f) {
            found = false;
            continue;
        }
        // The pixel's centre, so that the point lies where the pixel shows it.
        const Eigen::Vector4d ndc(2.0 * (wx + 0.5) / width - 1.0, 2.0 * (wy + 0.5) / height - 1.0, 2.0 * depth[i] - 1.0, 1.0);
        const Eigen::Vector4d p = unproject * ndc;
        found = p.w() != 0.0;
        if (found)
            point = p.head<3>() / p.w();
        colour = Eigen::Vector3f(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
        if (found)
            break;
    }
    return found;
}

bool interacting_screen::read_point_at_pixel_impl(int x, int y, Eigen::Vector3d& windowPoint, Eigen::Vector3d& point,
    Eigen::Vector3f& colour, int width, int height)
{
    // The frame on screen was drawn with the renderer's matrices of that frame; the camera may have
    // moved since (a pivot change also moves the automatic near and far planes), and unprojecting
    // that depth with the new projection would put the point elsewhere.
    const gl_renderer* r = renderer();
    if (r != nullptr && !r->view_projection().matrix().isIdentity(0.0))
        return pick_point_in_framebuffer(
            m_gl_functions, r->view_projection().matrix(), x, y, width, height, windowPoint, point, colour);
    return pick_point_in_framebuffer(m_gl_functions, *get_camera_manager(), x, y, width, height, windowPoint, point, colour);
}

} // namespace zk::graphics
