/*
 * Holds the lighting, shading and navigation state of one view as plain values that callers read
 * and write directly. The light part is a copyable value that fills itself with defaults on
 * construction, and the QObject around it owns one such value. Plain writes to the fields notify
 * nobody; listeners learn of changes only through the two signals, so code that needs them told
 * must go through the methods.
 */
#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Projection.h>

#include <Eigen/Core>

#include <QObject>
#include <QRgb>

#include <array>
#include <cstdint>

namespace zk::graphics {

// The light and the two screen-space shading effects of a view.
struct ZK_GRAPHICS_EXPORT light_settings
{
    static constexpr int N_ATTENUATION_PARAMETERS = 12;
    struct attenuation
    {
        std::int64_t range;
        double linear;
        double quadratic;
    };
    static const std::array<attenuation, N_ATTENUATION_PARAMETERS> attenuation_table;

    // No field below has an initialiser, so a new one must also be set in set_default_light or it
    // starts indeterminate.
    light_settings() { set_default_light(); }

    void set_default_light();
    // Indices above 11 (negative ones included) change nothing.
    void set_attenuation_index(int i);
    int get_attenuation_index() const { return attenuation_index; }

    Eigen::Vector3f ambient;
    Eigen::Vector3f diffuse;
    Eigen::Vector3f specular;
    float shininess;
    float linear;
    float quadratic;
    float ssao_radius;
    float ssao_bias;
    float ssao_strength;
    bool ssao_only;
    bool ssao_enabled;
    float edl_radius;
    float edl_strength;
    float edl_w0;
    float edl_w1;
    float edl_w2;
    bool edl_enabled;
    bool ignore_normals;
    bool enabled;
    // Kept apart from linear and quadratic: writing those two directly leaves this index as it
    // was.
    int attenuation_index;
};

// The per-view drawing and navigation settings; each camera manager owns one.
class ZK_GRAPHICS_EXPORT draw_options : public QObject
{
    Q_OBJECT
public:
    draw_options();
    // QObject cannot be copied, so a copy gets a fresh base and none of the source's signal
    // connections.
    draw_options(const draw_options& other);
    ~draw_options() override;
    draw_options& operator=(const draw_options&) = delete;

    // Edits through this reference emit nothing by themselves; call emit_light_settings_changed
    // after the last one.
    light_settings& light() { return m_light; }
    const light_settings& light() const { return m_light; }
    void set_light(const light_settings& light);
    void emit_light_settings_changed();
    void set_anti_rolling_enabled(bool enabled);
    bool is_anti_rolling_enabled() const { return anti_rolling_enabled; }

    int rotation_lock = 0;
    // Neither background colour has an initialiser, so both constructors must give them values.
    QRgb background_top_color;
    QRgb background_bottom_color;
    Eigen::Vector3d model_view_centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d eye_offset = Eigen::Vector3d(10, 10, 50);
    PerspectiveProjection perspective_projection;
    OrthoProjection ortho_projection;
    bool show_rotation_pivot = true;
    double move_step = 1.0;
    double rotation_step = 0.05;
    double view_size_step = 0.0125;
    bool draw_normals = false;
    double cosmetics_scale = 1.0;
    bool use_color_id = false;
    bool blend_color_id = true;
    bool screen_side_annotations = false;
    bool draw_splats = false;
    double near_plane = 0.1;
    double far_plane = 1000.0;
    bool show_navigation_aids = true;
    bool show_all_bounding_boxes = false;
    bool auto_near_far = true;
    bool hide_backfacing = false;
    // Writing this field directly bypasses set_anti_rolling_enabled, and so emits no
    // anti_rolling_enabled_changed.
    bool anti_rolling_enabled = true;
    // The point budget of offscreen captures that must see the whole scene.
    std::uint32_t offscreen_max_gpu_points = 0xFFFFFFFFu;

Q_SIGNALS:
    void anti_rolling_enabled_changed(bool val);
    void light_changed();

private:
    light_settings m_light;
};

} // namespace zk::graphics
