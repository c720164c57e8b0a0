/*
 * Delivers a screen's input to one interaction style at a time and carries the outcome of picks to
 * listeners. Events enter through manipulator_3d, which keeps the last cursor, press and release
 * points in camera-local doubles next to flags telling whether each is valid. A state reaches
 * those points, the queries and the emit functions through its back pointer, so listeners connect
 * to the dispatcher alone and need not know which state is active. The stored press and release
 * points are turned into referenced or snapped positions only when an accessor asks for them.
 */
#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Offset.h>

#include <Eigen/Core>

#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;
class TreeItem;

namespace zk::graphics {

class click_query;
// A declaration is enough because only pointers to the screen are used here;
// interacting_screen.hpp declares manipulator_3d in the same way, so neither header has to include
// the other.
class interacting_screen;
// Needed ahead of its definition because manipulator_state, defined first, takes and stores a
// pointer to it.
class manipulator_3d;
class screen_selection;

// What a click in 3D hit: the item (null when none), the element within it (segment, triangle or
// point; for a grid cloud the row-major cell index), the part (string or sub-mesh), the squared
// distance from the query point, the hit point in global coordinates and, for a cloud point, the
// value and name of the cloud's current colour layer.
struct ZK_GRAPHICS_EXPORT item_3d_query_result
{
    // A default-constructed result stands for a miss: null item and both indices -1. Test the item
    // before reading the other fields, since a zero point is also a possible position.
    TreeItem* item = nullptr;
    // Row-major means row * columns + column, so in a grid 10 columns wide the cell at row 2,
    // column 3 has index 23 (counting from zero).
    std::int32_t element_index = -1;
    std::int32_t part_index = -1;
    // Starts at the largest finite float, so a nearer candidate always compares as smaller. Being
    // squared, it must be compared with a squared tolerance: a reach of 0.5 corresponds to 0.25.
    float sqr_distance = std::numeric_limits<float>::max();
    // Kept in double because global coordinates can be large: near 5,000,000 adjacent floats are
    // 0.5 apart, which would visibly move the hit.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    QString attribute_value;
    QString attribute_name;
};

// What a query's pick is for: an annotation (a double-click on the view), or an end of a measure
// (a distance's or an angle's point, snapped to the nearest item).
enum class pick_purpose
{
    annotation,
    measure,
};

// The mouse readout published on every move.
struct ZK_GRAPHICS_EXPORT point_readout
{
    // The points default to zero, which can also be a real position, so this flag and not their
    // values tells whether there is a reading.
    bool valid = false;
    Eigen::Vector3d window_point = Eigen::Vector3d::Zero();
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    std::array<float, 3> colour { 0.0f, 0.0f, 0.0f };
    QString attribute_value;
    QString attribute_name;
    int x = 0;
    int y = 0;
    double depth = 0.0;
};

// One interaction style's reaction to the events of a screen; the plain state reacts to nothing.
class ZK_GRAPHICS_EXPORT manipulator_state : public QObject
{
    Q_OBJECT
public:
    explicit manipulator_state(manipulator_3d* manipulator);
    ~manipulator_state() override;

    // The handlers have empty bodies rather than being pure, so a style overrides just the events
    // it reacts to and the others fall through without effect.
    virtual void mousePressEvent(QMouseEvent*) { }
    virtual void mouseReleaseEvent(QMouseEvent*) { }
    virtual void mouseDoubleClickEvent(QMouseEvent*) { }
    virtual void mouseMoveEvent(QMouseEvent*) { }
    virtual void wheelEvent(QWheelEvent*) { }
    virtual void keyPressEvent(QKeyEvent*) { }
    virtual void keyReleaseEvent(QKeyEvent*) { }
    virtual void enter_state() { }
    virtual void leave_state() { }

protected:
    // Not owned: the manipulator holds its states through unique_ptr, so deleting it from a state
    // would destroy that state as well.
    manipulator_3d* m_manipulator;
};

// Turns the mouse, wheel and key events of one screen into the behaviour of the active interaction
// style, reads the 3D point under the cursor for every press, release and move, and offers the
// states the queries and signals they act through.
class ZK_GRAPHICS_EXPORT manipulator_3d : public QObject
{
    Q_OBJECT
public:
    // The values are contiguous from 0 and travel as plain ints through state(), type_of() and
    // interaction_style_changed, so renumbering or inserting a style affects every user of the raw
    // number.
    enum interaction_style : int {
        lumora_navigation = 0,
        pivot_manipulator = 1,
        walk_mode_navigation = 2,
        bubble_view_navigation = 3,
        trackball_navigation = 4,
        map_mode_navigation = 5,
        slice_view_navigation = 6,
        pix_y7_navigation = 7,
        pix_y7_bubble_navigation = 8,
        pix_y7_map_navigation = 9,
        zoom_tool = 10,
        annotate_tool = 11,
        distance_tool = 12,
        angle_tool = 13,
        move_to_viewport_tool = 14,
        selection_rect = 15,
        selection_poly = 16,
        selection_lasso = 17,
        selection_point = 18,
        animator = 19,
        idle = 20,
    };
    enum interaction_type : int { navigation = 0, selection = 1, measuring_tool = 2, animation = 3, other = 4 };
    // Must stay one more than the last style: idle is 20, hence 21.
    static constexpr int NUM_INTERACTION_STYLES = 21;

    explicit manipulator_3d(interacting_screen* screen);
    // Has to be defined where click_query is complete, because the unique_ptr member cannot delete
    // a type that is only declared.
    ~manipulator_3d() override;

    void mousePressEvent(QMouseEvent* e);
    void mouseReleaseEvent(QMouseEvent* e);
    void mouseDoubleClickEvent(QMouseEvent* e);
    void mouseMoveEvent(QMouseEvent* e);
    void wheelEvent(QWheelEvent* e);
    void keyPressEvent(QKeyEvent* e);
    void keyReleaseEvent(QKeyEvent* e);

    void set_interaction_style(interaction_style style, bool remember);
    // Passing an enumerator picks the other overload as the exact match, so the cast forwards
    // there and does not recurse. The cast does no range check; callers pass 0..20.
    void set_interaction_style(int style, bool remember) { set_interaction_style(interaction_style(style), remember); }
    interaction_style get_interaction_style() const { return m_current_style; }
    // Derived from the style on each call instead of stored, so the two cannot disagree.
    interaction_type get_interaction_type() const { return type_of(m_current_style); }
    static interaction_type type_of(int style);
    interaction_style get_last_navigation_used() const { return m_last_navigation_used; }
    interaction_style get_last_sampling_tool_used() const { return m_last_sampling_tool_used; }
    interaction_style get_last_custom_tool_used() const { return m_last_custom_tool_used; }
    // The state object of a style; null outside 0..20.
    manipulator_state* state(int style) const;

    bool read_pixel_data(int x, int y);
    bool pixel_valid() const { return m_pixel_valid; }
    bool pressed_point_valid() const { return m_pressed_point_valid; }
    bool released_point_valid() const { return m_released_point_valid; }
    // Camera-local coordinates.
    const Eigen::Vector3d& pixel_unprojected_point() const { return m_pixel_unprojected_point; }
    const Eigen::Vector3d& pixel_window_point() const { return m_pixel_window_point; }
    const QPoint& last_pos() const { return m_last_pos; }

    // Converted anew from the stored local point on each call, without looking at
    // pressed_point_valid; callers check that flag first, since the point starts at zero.
    zk::Point3D pre_query_unprojected_point_lb_down() const { return with_camera_reference(m_pressed_point); }
    zk::Point3D pre_query_unprojected_point_lb_up() const { return with_camera_reference(m_released_point); }
    // Starts from the same stored press as the pre_query variant but goes through snapped(), so
    // the two can differ for one click.
    zk::Point3D unprojected_point_lb_down() const { return snapped(m_pressed_point); }
    zk::Point3D unprojected_point_lb_up() const { return snapped(m_released_point); }
    item_3d_query_result item_3d_query(const Eigen::Vector3d& global,
        pick_purpose purpose = pick_purpose::annotation) const;
    item_3d_query_result blueprint_camera_query(const Eigen::Vector3d& global) const;

    void emit_item3d_point_clicked(QMouseEvent* e);
    void emit_item3d_point_double_clicked(QMouseEvent* e);
    void standard_double_click_handling(QMouseEvent* e);

    // Emitting runs directly connected slots before the call returns, so a state must expect
    // listeners to have acted by its next statement.
    void emit_add_point(const zk::Point3D& p) { Q_EMIT add_point(p); }
    void emit_angle_annotation(const zk::Point3D& a, const zk::Point3D& b, const zk::Point3D& c)
    {
        Q_EMIT angle_annotation(a, b, c);
    }
    void emit_change_view_size(double v) { Q_EMIT change_view_size(v); }
    void emit_distance_annotation(const zk::Point3D& a, const zk::Point3D& b) { Q_EMIT distance_annotation(a, b); }
    void emit_fat_annotation(const item_3d_query_result& r) { Q_EMIT fat_annotation(r); }
    void emit_new_annotation(const zk::Point3D& p) { Q_EMIT new_annotation(p); }
    void emit_point_copy_requested() { Q_EMIT point_copy_requested(); }
    void emit_reset_manipulator() { Q_EMIT reset_manipulator(); }
    void emit_set_default_view() { Q_EMIT set_default_view(); }
    void emit_stop_animation() { Q_EMIT stop_animation(); }

    void update();

    bool is_double_click_sensitive() const { return m_double_click_sensitive; }
    void set_double_click_sensitive(bool on) { m_double_click_sensitive = on; }
    bool is_blueprint_camera_navigation_enabled() const { return m_blueprint_camera_navigation_enabled; }
    void set_blueprint_camera_navigation_enabled(bool on) { m_blueprint_camera_navigation_enabled = on; }

    interacting_screen* scene() const { return m_scene; }
    zk::graphics::screen_selection* screen_selection() const { return m_screen_selection; }

Q_SIGNALS:
    void change_view_size(double v);
    void stop_animation();
    void point_copy_requested();
    void interaction_style_changed(int newStyle);
    void add_point(const zk::Point3D& point);
    void reset_manipulator();
    // Qt's event object lives only while it is being handled, so receivers that use the pointer
    // need a direct connection and must not keep it.
    void item3d_point_double_clicked(const zk::graphics::item_3d_query_result& result, QMouseEvent* e);
    void item3d_point_clicked(const zk::graphics::item_3d_query_result& result, QMouseEvent* e);
    void item_annotation_double_clicked(TreeItem* item, QMouseEvent* e);
    // The result is a non-const reference: a directly connected slot can change what the emitter
    // and later slots see.
    void blueprint_camera_3d_point_double_clicked(zk::graphics::item_3d_query_result& r, QMouseEvent* e);
    void current_coords(const zk::graphics::point_readout& p);
    void new_annotation(const zk::Point3D& point);
    void fat_annotation(const zk::graphics::item_3d_query_result& fat);
    void angle_annotation(const zk::Point3D& p1, const zk::Point3D& p2, const zk::Point3D& p3);
    void distance_annotation(const zk::Point3D& p1, const zk::Point3D& p2);
    void set_default_view();

private:
    zk::Point3D with_camera_reference(const Eigen::Vector3d& local) const;
    zk::Point3D snapped(const Eigen::Vector3d& local) const;
    // Const, so whatever it records is kept outside this object's own members.
    void remember_camera_position() const;
    // set_interaction_style; without clear_by_type the screen selection stays whatever the types.
    void switch_style(interaction_style style, bool remember, bool clear_by_type);
    void clear_screen_selection() const;

    std::vector<std::unique_ptr<manipulator_state>> m_states;
    interaction_style m_current_style = idle;
    // These starting values give the getters a definite answer before any style has been used.
    interaction_style m_last_navigation_used = pivot_manipulator;
    interaction_style m_last_sampling_tool_used = selection_rect;
    interaction_style m_last_custom_tool_used = idle;
    QPoint m_last_pos { 0, 0 };
    Eigen::Vector3f m_pixel_colour = Eigen::Vector3f::Zero();
    Eigen::Vector3d m_pixel_window_point = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_pixel_unprojected_point = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_pressed_point = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_released_point = Eigen::Vector3d::Zero();
    std::unique_ptr<click_query> m_click_query;
    bool m_pixel_valid = false;
    bool m_pressed_point_valid = false;
    bool m_released_point_valid = false;
    bool m_double_click_sensitive = true;
    bool m_blueprint_camera_navigation_enabled = true;
    interacting_screen* m_scene;
    // Not owned, as m_states holds the state objects; it must not outlive an entry it points to.
    manipulator_state* m_current_state = nullptr;
    zk::graphics::screen_selection* m_screen_selection = nullptr;
};

} // namespace zk::graphics

// The macro specialises a Qt template, so it stands at global scope with fully qualified names; it
// lets the type be carried in a QVariant.
Q_DECLARE_METATYPE(zk::graphics::item_3d_query_result)
Q_DECLARE_METATYPE(zk::graphics::point_readout)
