#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

namespace zk::graphics {

// Coloured unit axes drawn over the scene in 2-pixel lines, neither tested against nor written into the
// depth buffer: the pivot and the frames of entities and of the user coordinate system.
class ZK_GRAPHICS_EXPORT reference_frame_technique : public zk::db::render_technique
{
public:
    reference_frame_technique();
    ~reference_frame_technique() override;
};

} // namespace zk::graphics
