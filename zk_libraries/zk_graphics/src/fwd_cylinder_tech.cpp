/*
 * Sets up a technique with one forward pass, leaving its face culling at the default, with alpha
 * at 1 and color_id_weight at 0.
 */
#include <zk_graphics/fwd_cylinder_tech.hpp>

namespace zk::graphics {

fwd_cylinder_tech::fwd_cylinder_tech()
{
    add_render_pass(zk::db::render_pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/cylinder_shape.vert"),
        QStringLiteral(":/shaders/ambient_color.frag")));
    set_parameter(QStringLiteral("alpha"), 1.0f);
    set_parameter(QStringLiteral("color_id_weight"), 0.0f);
}

fwd_cylinder_tech::~fwd_cylinder_tech() = default;

} // namespace zk::graphics
