#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

namespace zk::graphics {

// A cone drawn forward in one colour, seen from both sides: the arrow heads of the orientation gizmo.
class ZK_GRAPHICS_EXPORT fwd_cone_tech : public zk::db::render_technique
{
public:
    fwd_cone_tech();
    ~fwd_cone_tech() override;
};

} // namespace zk::graphics
