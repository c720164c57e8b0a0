/*
 * Sets up a single forward pass for lines coloured per vertex, with depth test and depth writes
 * off, so that a frame shows over what was drawn before it and does not hide what is drawn after
 * it.
 */
#include <zk_graphics/reference_frame_technique.hpp>

namespace zk::graphics {

reference_frame_technique::reference_frame_technique()
{
    needs_colors = true;
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/position_color.vert"),
        QStringLiteral(":/shaders/vertex_color.frag"));
    pass.depth_write = false;
    pass.depth_test = false;
    pass.line_width = 2.0f;
    add_render_pass(pass);
    set_parameter(QStringLiteral("scale"), Eigen::Vector3f(1.0f, 1.0f, 1.0f));
    set_parameter(QStringLiteral("alpha"), 1.0f);
    set_parameter(QStringLiteral("color_id_weight"), 0.0f);
    set_parameter(QStringLiteral("blend_color_id"), 0.0f);
}

reference_frame_technique::~reference_frame_technique() = default;

} // namespace zk::graphics
