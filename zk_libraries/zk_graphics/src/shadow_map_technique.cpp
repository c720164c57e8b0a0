/*
 * Describes the shadow map technique: one forward pass with a position vertex shader and a
 * pass-through fragment shader, whose offset and scale parameters start as identity.
 */
#include <zk_graphics/shadow_map_technique.hpp>

namespace zk::graphics {

shadow_map_technique::shadow_map_technique()
{
    add_render_pass(zk::db::render_pass(
        zk::db::render_pass::forward, QStringLiteral(":/shaders/position.vert"), QStringLiteral(":/shaders/passthrough.frag")));
    set_parameter(QStringLiteral("offset"), Eigen::Vector3f(0.0f, 0.0f, 0.0f));
    set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1.0f, 1.0f, 1.0f));
}

shadow_map_technique::~shadow_map_technique() = default;

} // namespace zk::graphics
