#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

namespace zk::graphics {

// Positions only, an empty fragment stage: what a pass writing nothing but depth needs.
class ZK_GRAPHICS_EXPORT shadow_map_technique : public zk::db::render_technique
{
public:
    shadow_map_technique();
    ~shadow_map_technique() override;
};

} // namespace zk::graphics
