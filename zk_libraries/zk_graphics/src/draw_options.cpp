/*
 * Holds the lighting and display options of a 3D view and signals when the light or the
 * anti-rolling flag is set. light_settings is plain data: one method writes its defaults, another
 * picks its two fall-off factors from a fixed table by index. draw_options stores one
 * light_settings and emits only after the new value is in place, so a directly connected slot
 * reads the new state.
 */
#include <zk_graphics/draw_options.hpp>

#include <QColor>

namespace zk::graphics {

const std::array<light_settings::attenuation, light_settings::N_ATTENUATION_PARAMETERS>
    light_settings::attenuation_table { { { 7, 0.7, 1.8 }, { 13, 0.35, 0.44 }, { 20, 0.22, 0.20 },
        { 32, 0.14, 0.07 }, { 50, 0.09, 0.032 }, { 65, 0.07, 0.017 }, { 100, 0.045, 0.0075 },
        { 160, 0.027, 0.0028 }, { 200, 0.022, 0.0019 }, { 325, 0.014, 0.0007 }, { 600, 0.007, 0.0002 },
        { 3250, 0.0014, 0.000007 } } };

void light_settings::set_default_light()
{
    ambient = diffuse = specular = Eigen::Vector3f(0.5f, 0.5f, 0.5f);
    shininess = 128.0f;
    linear = 0.0f;
    quadratic = 0.0f;
    ssao_radius = 30.0f;
    ssao_bias = 0.06f;
    ssao_strength = 1.0f;
    ssao_only = false;
    ssao_enabled = false;
    edl_radius = 3.0f;
    edl_strength = 300.0f;
    edl_w0 = 1.0f;
    edl_w1 = 0.5f;
    edl_w2 = 0.2f;
    edl_enabled = false;
    ignore_normals = false;
    enabled = false;
    attenuation_index = 11;
}

void light_settings::set_attenuation_index(int i)
{
    // The cast turns a negative index into a huge unsigned value (-1 becomes 4294967295), so one
    // comparison rejects both ends and keeps the old factors. The limit 11 is the last of the
    // table's 12 rows and must change with it. Index 0 gives linear 0.7 and quadratic 1.8.
    if (unsigned(i) > 11u)
        return;
    attenuation_index = i;
    linear = float(attenuation_table[std::size_t(i)].linear);
    quadratic = float(attenuation_table[std::size_t(i)].quadratic);
}

draw_options::draw_options()
    : background_top_color(QColor(QStringLiteral("#333333")).rgb())
    , background_bottom_color(QColor(QStringLiteral("#333333")).rgb())
{ }

// Builds a fresh object through the default constructor, then assigns field by field, so signal
// connections stay with o. A new option must be added to this list as well, or copies silently
// keep its default.
draw_options::draw_options(const draw_options& o)
    : draw_options()
{
    rotation_lock = o.rotation_lock;
    background_top_color = o.background_top_color;
    background_bottom_color = o.background_bottom_color;
    model_view_centre = o.model_view_centre;
    eye_offset = o.eye_offset;
    perspective_projection = o.perspective_projection;
    ortho_projection = o.ortho_projection;
    show_rotation_pivot = o.show_rotation_pivot;
    move_step = o.move_step;
    rotation_step = o.rotation_step;
    view_size_step = o.view_size_step;
    draw_normals = o.draw_normals;
    cosmetics_scale = o.cosmetics_scale;
    use_color_id = o.use_color_id;
    blend_color_id = o.blend_color_id;
    screen_side_annotations = o.screen_side_annotations;
    draw_splats = o.draw_splats;
    near_plane = o.near_plane;
    far_plane = o.far_plane;
    show_navigation_aids = o.show_navigation_aids;
    show_all_bounding_boxes = o.show_all_bounding_boxes;
    auto_near_far = o.auto_near_far;
    hide_backfacing = o.hide_backfacing;
    offscreen_max_gpu_points = o.offscreen_max_gpu_points;
    m_light = o.m_light;
    anti_rolling_enabled = o.anti_rolling_enabled;
}

draw_options::~draw_options() = default;

void draw_options::set_light(const light_settings& light)
{
    m_light = light;
    Q_EMIT light_changed();
}

void draw_options::emit_light_settings_changed()
{
    // Nothing is assigned here, unlike in set_light, so a change made to the stored light in place
    // can still be announced.
    Q_EMIT light_changed();
}

void draw_options::set_anti_rolling_enabled(bool enabled)
{
    // The old value is not compared: setting the same flag twice signals twice.
    anti_rolling_enabled = enabled;
    Q_EMIT anti_rolling_enabled_changed(enabled);
}

} // namespace zk::graphics
