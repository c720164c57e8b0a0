#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

namespace zk::graphics {

// A cylinder drawn forward in one colour: the arms of the orientation gizmo.
class ZK_GRAPHICS_EXPORT fwd_cylinder_tech : public zk::db::render_technique
{
public:
    fwd_cylinder_tech();
    ~fwd_cylinder_tech() override;
};

} // namespace zk::graphics
