#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <Eigen/Core>

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <limits>

class QMouseEvent;
class QWheelEvent;
class TreeItem;

namespace zk::graphics {

class interacting_screen;

// What a click in 3D hit: the item (null when none), the index of the hit point within it (for a
// grid cloud the row-major cell index), the picked point in global coordinates and two texts.
struct ZK_GRAPHICS_EXPORT item_3d_query_result
{
    TreeItem* item = nullptr;
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t sub_index = std::numeric_limits<std::uint32_t>::max();
    float distance = std::numeric_limits<float>::max();
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    QString name;
    QString description;
};

// Turns a screen's mouse and wheel events into the point signals of the views that pick on a
// model. The interaction styles are recorded; the camera moves of the navigation styles belong to
// their states.
class ZK_GRAPHICS_EXPORT manipulator_3d : public QObject
{
    Q_OBJECT
public:
    static constexpr int pix_y7_navigation = 7;
    static constexpr int pix_y7_bubble_navigation = 8;
    static constexpr int pix_y7_map_navigation = 9;
    static constexpr int none_style = 20;

    explicit manipulator_3d(interacting_screen* screen, QObject* parent = nullptr);
    ~manipulator_3d() override;

    interacting_screen* screen() const { return m_screen; }
    void set_interaction_style(int style, bool remember);
    int interaction_style() const { return m_style; }
    int last_navigation_style() const { return m_last_navigation_style; }
    void update();

    // The item of the screen's renderer whose loaded cloud has a drawable point nearest to the
    // global point, within 1 % of its bounding-box diagonal (at least 1 mm).
    item_3d_query_result item_3d_query(const Eigen::Vector3d& global) const;

    // Return true when the event was used.
    bool mouse_press_event(QMouseEvent* event);
    bool mouse_release_event(QMouseEvent* event);
    bool mouse_double_click_event(QMouseEvent* event);
    bool wheel_event(QWheelEvent* event);

    void emit_item3d_point_clicked(QMouseEvent* event);
    void emit_item3d_point_double_clicked(QMouseEvent* event);
    void emit_change_view_size(double amount) { Q_EMIT change_view_size(amount); }

    // Forwards the mouse and wheel events of a window (the screen's) to this manipulator.
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void item3d_point_double_clicked(const zk::graphics::item_3d_query_result& result, QMouseEvent* event);
    void item3d_point_clicked(const zk::graphics::item_3d_query_result& result, QMouseEvent* event);
    void change_view_size(double amount);
    void interaction_style_changed(int style);

private:
    // The global point under a mouse position, false over background.
    bool point_under(const QPoint& pos, Eigen::Vector3d& global) const;

    interacting_screen* m_screen;
    int m_style = pix_y7_navigation;
    int m_last_navigation_style = 1;
};

} // namespace zk::graphics

Q_DECLARE_METATYPE(zk::graphics::item_3d_query_result)
