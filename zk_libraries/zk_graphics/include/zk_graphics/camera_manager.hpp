#pragma once
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Camera.h>
#include <W5Core/Pose.h>

#include <Eigen/Geometry>

#include <QDomDocument>
#include <QDomElement>
#include <QObject>
#include <QPointer>

#include <deque>
#include <memory>
#include <vector>

class EntityItem;
class UCSItem;
class W5Entity;
class SphereCamera;

namespace zk::graphics {

class camera_manager;

// The rotation rules of a camera manager: anti-rolling (horizon kept level) or free rotation.
class ZK_GRAPHICS_EXPORT camera_manager_state
{
public:
    explicit camera_manager_state(camera_manager* manager)
        : m_manager(manager)
    { }
    virtual ~camera_manager_state() = default;
    virtual void update_model_view() = 0;
    virtual void sync_with_camera() = 0;
    virtual void reset_orientation() = 0;
    virtual void ucs_changed() = 0;
    virtual Eigen::Vector3d forward_direction() const = 0;
    virtual Eigen::Vector3d right_direction() const = 0;
    virtual Eigen::Vector3d up_direction() const = 0;
    // True for the anti-rolling rule.
    virtual bool anti_rolling() const = 0;

protected:
    camera_manager* m_manager;
};

class ZK_GRAPHICS_EXPORT anti_rolling_on_state : public camera_manager_state
{
public:
    using camera_manager_state::camera_manager_state;
    void update_model_view() override;
    void sync_with_camera() override;
    void reset_orientation() override;
    void ucs_changed() override { sync_with_camera(); }
    Eigen::Vector3d forward_direction() const override;
    Eigen::Vector3d right_direction() const override;
    Eigen::Vector3d up_direction() const override;
    bool anti_rolling() const override { return true; }
};

class ZK_GRAPHICS_EXPORT anti_rolling_off_state : public camera_manager_state
{
public:
    using camera_manager_state::camera_manager_state;
    void update_model_view() override;
    void sync_with_camera() override;
    void reset_orientation() override { sync_with_camera(); }
    void ucs_changed() override { }
    Eigen::Vector3d forward_direction() const override;
    Eigen::Vector3d right_direction() const override;
    Eigen::Vector3d up_direction() const override;
    bool anti_rolling() const override { return false; }
};

// The camera of one view: pivot, eye offset and rotation frames turned into the camera view,
// framing of entities, a history of 30 positions and the camera in the project file.
class ZK_GRAPHICS_EXPORT camera_manager : public QObject
{
    Q_OBJECT
public:
    static constexpr unsigned short MAX_CAMERA_POSITIONS_REMEMBERED = 30;

    explicit camera_manager(const UCSItem* ucs = nullptr, QObject* parent = nullptr);
    camera_manager(const camera_manager& other);
    ~camera_manager() override;
    camera_manager& operator=(const camera_manager&) = delete;

    Camera* get_camera() const { return m_camera.get(); }
    void set_camera(const Camera* cam, bool sync);
    void set_default_projection_type(Camera::ProjectionType type);
    Camera::ProjectionType get_projection_type() const { return m_camera->getProjectionType(); }
    bool is_perspective_projection() const { return get_projection_type() == Camera::Perspective; }
    draw_options& get_draw_options() { return m_draw_options; }
    const draw_options& get_draw_options() const { return m_draw_options; }
    // Sizes of 0 pixels or less are ignored: the last valid size stays.
    void update_camera_size(int w, int h);
    void update_near_far_plane(double nearPlane, double farPlane);
    // The global box of everything the view shows (empty: unknown). With the automatic planes on
    // (and anti-rolling) the far plane is widened to hold it, now and at every rebuild, so that no
    // zoom loses the scene. A camera restored from a project gets its pivot from the first usable
    // box (see deserialize). True when the planes or the pivot changed.
    bool set_scene_bounds(const Eigen::AlignedBox3d& global_box);
    const Eigen::AlignedBox3d& scene_bounds() const { return m_scene_bounds; }
    bool draw_enabled() const { return m_draw_enabled; }
    void set_draw_enabled(bool enabled) { m_draw_enabled = enabled; }

    void calculate_model_view_matrix();
    void camera_pan(double x);
    void camera_tilt(double x);
    void camera_roll(double x);
    void camera_pan_tilt(double pan, double tilt);
    void move_forward(double x);
    void move_right(double x);
    void move_up(double x);
    void move_right_up(double right, double up);
    void change_model_view_centre(const Eigen::Vector3d& c);
    void reset_pivot();

    // The item, or the current UCS item when null; nothing happens without either.
    void align_neg_xy_plane(const EntityItem* item);
    void align_neg_xz_plane(const EntityItem* item);
    void align_neg_zy_plane(const EntityItem* item);
    void align_pos_xy_plane(const EntityItem* item);
    void align_pos_xz_plane(const EntityItem* item);
    void align_pos_zy_plane(const EntityItem* item);
    void goto_model(const W5Entity* entity);
    // Nothing happens for an empty list.
    void goto_models(const std::vector<const W5Entity*>& entities);
    void go_among_models(const std::vector<W5Entity*>& entities);
    void goto_model_local_origin(const W5Entity* entity);
    void goto_panoramic_camera(const SphereCamera* camera, bool flag);
    void goto_position(const Eigen::Affine3d& pose, bool turn);
    void set_view_z_up();

    void set_current_ucs(const UCSItem* ucs);
    const UCSItem* current_ucs() const;
    void set_anti_rolling_state(bool on);
    void enable_anti_rolling();
    void trivial_anti_rolling_sync();
    const camera_manager_state& state() const { return *m_state; }

    Eigen::Affine3d get_current_camera_rotation() const;
    Eigen::Affine3d get_tip_nose_position(double distance, double extra) const;
    // Without a UCS the global frame stands in.
    Eigen::Vector3d from_view_to_ucs_coordinates(const Eigen::Vector3d& p) const;

    void remember_current_camera_position();
    bool go_back_one_camera_position();
    bool go_forward_one_camera_position();
    void apply_former_camera_position(unsigned short i);
    unsigned short get_num_former_camera_positions() const { return (unsigned short)m_former_positions.size(); }
    int camera_pos_recovered() const { return m_pos_recovered; }

    QDomElement serialize(QDomDocument& doc) const;
    // The restored camera stays where it was saved; its pivot is placed where a framing would put
    // it, once the scene's bounds are known: the point of the scene on the viewing axis nearest
    // the scene's middle, else (the axis misses the scene) the middle itself. Until then, and for
    // good once a pivot is chosen or the camera is moved to another place, it is at the eye.
    void deserialize(const QDomElement& e);
    // The pivot of a restored camera still waits for the scene's bounds.
    bool pivot_waits_for_scene() const { return m_pivot_from_scene; }

    // The frames the states read and write.
    Eigen::Affine3d base_rotation = Eigen::Affine3d::Identity();
    Eigen::Affine3d view_rotation = Eigen::Affine3d::Identity();
    Eigen::Vector3d pending_angles = Eigen::Vector3d::Zero();

Q_SIGNALS:
    void camera_changed();
    void camera_pan_tilt_roll_changed();
    void camera_position_changed();

private:
    friend class anti_rolling_on_state;
    friend class anti_rolling_off_state;
    enum class plane { neg_xy, pos_xy, neg_xz, pos_xz, neg_zy, pos_zy };
    void align(plane p, const EntityItem* item);
    void jump_to(const zk::Pose& view);
    void recover_camera_position();
    double fov_radians() const;
    // With follow_pivot, for a perspective camera, near 0.01 and far 50 times the pivot distance;
    // then, for any camera, the far plane widened to the scene bounds.
    void apply_auto_near_far(bool follow_pivot);
    void connect_options();

    std::unique_ptr<Camera> m_camera;
    draw_options m_draw_options;
    bool m_draw_enabled = true;
    QPointer<UCSItem> m_ucs_item;
    std::unique_ptr<camera_manager_state> m_state;
    std::deque<zk::Pose> m_former_positions;
    int m_pos_recovered = 0;
    Eigen::AlignedBox3d m_scene_bounds;
    bool m_pivot_from_scene = false;

    // The pivot of a restored camera from the scene's bounds; false while they are unknown.
    bool place_pivot_in_scene();
};

} // namespace zk::graphics
