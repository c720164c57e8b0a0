#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zk::graphics {

manipulator_3d::manipulator_3d(interacting_screen* screen, QObject* parent)
    : QObject(parent)
    , m_screen(screen)
{
    qRegisterMetaType<item_3d_query_result>("zk::graphics::item_3d_query_result");
}

manipulator_3d::~manipulator_3d() = default;

void manipulator_3d::set_interaction_style(int style, bool remember)
{
    if (style == m_style)
        return;
    m_style = style;
    if (remember && style <= pix_y7_map_navigation)
        m_last_navigation_style = style;
    Q_EMIT interaction_style_changed(style);
}

void manipulator_3d::update()
{
    if (m_screen != nullptr)
        m_screen->update_because_of_mouse_event();
}

item_3d_query_result manipulator_3d::item_3d_query(const Eigen::Vector3d& global) const
{
    item_3d_query_result best;
    best.point = global;
    if (m_screen == nullptr || m_screen->renderer() == nullptr)
        return best;
    for (TreeItem* item : m_screen->renderer()->items_set()) {
        auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(item);
        UnstructuredPointCloud* cloud = cloudItem != nullptr ? cloudItem->getUpc() : nullptr;
        if (cloud == nullptr || cloud->getStatus() == 0 || cloud->points() == nullptr)
            continue;
        const Eigen::Vector3f local = (cloud->safeGetGlobalCameraViewMatrix() * global).cast<float>();
        const Eigen::AlignedBox3d box = cloud->getLocalBoundingBox();
        const double tolerance = std::max(1e-3, box.isEmpty() ? 0.0 : 0.01 * box.diagonal().norm());
        const float* p = cloud->points();
        float nearest = std::numeric_limits<float>::max();
        std::uint32_t index = 0;
        for (std::uint32_t i = 0, n = cloud->getNumPoints(); i < n; ++i) {
            if (!cloud->isPointDrawable(i))
                continue;
            const float d = (Eigen::Vector3f(p[3 * i], p[3 * i + 1], p[3 * i + 2]) - local).squaredNorm();
            if (d < nearest) {
                nearest = d;
                index = i;
            }
        }
        const float distance = std::sqrt(nearest);
        if (distance <= tolerance && distance < best.distance) {
            best.item = item;
            best.index = index;
            best.distance = distance;
            best.name = item->name();
        }
    }
    return best;
}

bool manipulator_3d::point_under(const QPoint& pos, Eigen::Vector3d& global) const
{
    Eigen::Vector3d window;
    Eigen::Vector3d local;
    Eigen::Vector3f colour;
    if (m_screen == nullptr || !m_screen->read_point_at_pixel(pos.x(), pos.y(), window, local, colour))
        return false;
    // The screen reads camera-local coordinates: the camera view's offset reference makes them global.
    const Camera* camera = m_screen->get_camera_manager()->get_camera();
    global = camera->getCameraView().getGlobalReference().getGlobalCoordinates(local);
    return true;
}

void manipulator_3d::emit_item3d_point_clicked(QMouseEvent* event)
{
    Eigen::Vector3d global;
    if (!point_under(event->pos(), global))
        return;
    const item_3d_query_result result = item_3d_query(global);
    if (result.item != nullptr)
        Q_EMIT item3d_point_clicked(result, event);
}

void manipulator_3d::emit_item3d_point_double_clicked(QMouseEvent* event)
{
    Eigen::Vector3d global;
    if (!point_under(event->pos(), global))
        return;
    const item_3d_query_result result = item_3d_query(global);
    if (result.item != nullptr)
        Q_EMIT item3d_point_double_clicked(result, event);
}

bool manipulator_3d::mouse_press_event(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton && m_style >= pix_y7_navigation && m_style <= pix_y7_map_navigation) {
        emit_item3d_point_clicked(event);
        return true;
    }
    return false;
}

bool manipulator_3d::mouse_release_event(QMouseEvent*)
{
    return false;
}

bool manipulator_3d::mouse_double_click_event(QMouseEvent* event)
{
    emit_item3d_point_double_clicked(event);
    update();
    return true;
}

bool manipulator_3d::wheel_event(QWheelEvent* event)
{
    if (m_style != pix_y7_map_navigation)
        return false;
    const double steps = event->angleDelta().y() / 120.0;
    Q_EMIT change_view_size(-steps * m_screen->get_camera_manager()->get_draw_options().view_size_step);
    return true;
}

bool manipulator_3d::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        return mouse_press_event(static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
        return mouse_release_event(static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonDblClick:
        return mouse_double_click_event(static_cast<QMouseEvent*>(event));
    case QEvent::Wheel:
        return wheel_event(static_cast<QWheelEvent*>(event));
    default:
        return QObject::eventFilter(watched, event);
    }
}

} // namespace zk::graphics
