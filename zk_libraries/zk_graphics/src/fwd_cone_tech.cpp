#include <zk_graphics/fwd_cone_tech.hpp>

namespace zk::graphics {

fwd_cone_tech::fwd_cone_tech()
{
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/cone_shape.vert"),
        QStringLiteral(":/shaders/ambient_color.frag"));
    // The cone is open at its base: its inside shows through.
    pass.cull_face = false;
    add_render_pass(pass);
    set_parameter(QStringLiteral("alpha"), 1.0f);
    set_parameter(QStringLiteral("color_id_weight"), 0.0f);
}

fwd_cone_tech::~fwd_cone_tech() = default;

} // namespace zk::graphics
