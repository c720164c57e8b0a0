#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <memory>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class gl_geometry;
class gl_rendering_resources;
class shader_compiler;

// Geometry shared by every renderer of a share group: the full-screen quad of the screen-space
// passes and the background quad with its gradient material.
class ZK_GRAPHICS_EXPORT scene_primitives
{
public:
    scene_primitives(QOpenGLFunctions_3_3_Core* f, shader_compiler& compiler);
    ~scene_primitives();
    scene_primitives(const scene_primitives&) = delete;
    scene_primitives& operator=(const scene_primitives&) = delete;

    // Four vertices in clip space with texture coordinates, a triangle strip.
    gl_geometry& quad() const { return *m_quad; }
    gl_rendering_resources* background() const { return m_background; }
    zk::db::render_technique* background_technique() const;

private:
    std::shared_ptr<gl_geometry> m_quad;
    std::unique_ptr<zk::db::material> m_background_material;
    // Handed to the trash bin on destruction: its GL objects go with a context current.
    gl_rendering_resources* m_background = nullptr;
};

} // namespace zk::graphics
