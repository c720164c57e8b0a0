#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/Rendering.h>

#include <QHash>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLFunctions_3_3_Core;
class PolyLine;

namespace zk::graphics {

class gl_geometry;
class gl_indexed_geometry;
class compiled_material;
class gl_rendering_resources;
class shader_compiler;

// The kind of a primitive record of an item's resources: which shared resources draw it.
enum class primitive_kind : std::int32_t {
    circle = 0,
    cone = 1,
    cylinder = 2,
    plane = 3,
    point = 4,
    sphere = 5,
    box = 6,
    textured_quad = 7,
    triangle = 8,
};

// Unit geometries shared by every renderer of a share group, which items place, scale and colour
// through their own transforms and materials, and the resources of fixed scene elements.
class ZK_GRAPHICS_EXPORT scene_primitives
{
public:
    scene_primitives(QOpenGLFunctions_3_3_Core* f, shader_compiler& compiler);
    ~scene_primitives();
    scene_primitives(const scene_primitives&) = delete;
    scene_primitives& operator=(const scene_primitives&) = delete;

    // Cylinder of radius 1 along z from -1 to 1, cone of base radius 1 at z = -0.5 and apex at
    // z = 0.5, sphere of radius 1: indexed triangles with normals.
    std::shared_ptr<gl_indexed_geometry> cylinder;
    std::shared_ptr<gl_indexed_geometry> cone;
    std::shared_ptr<gl_indexed_geometry> sphere;
    // Unit circle in the XY plane, a line loop of 256 vertices.
    std::shared_ptr<gl_geometry> circle;
    // The 12 edges of [-1, 1]^3 (24 vertices) and the solid box (36 indices, outward faces).
    std::shared_ptr<gl_geometry> box_edges;
    std::shared_ptr<gl_indexed_geometry> box;
    std::shared_ptr<gl_geometry> axes_cross;
    std::shared_ptr<gl_geometry> segment;
    // The square [-1, 1]^2 filled (a strip) and its grid of 10 lines per direction.
    std::shared_ptr<gl_geometry> plane;
    std::shared_ptr<gl_geometry> plane_grid;
    // Four vertices in clip space with texture coordinates, a triangle strip.
    std::shared_ptr<gl_geometry> quad_geometry;
    std::shared_ptr<gl_geometry> bracket;
    std::shared_ptr<gl_geometry> marker_point;
    std::shared_ptr<gl_geometry> square_cross;
    std::shared_ptr<gl_geometry> triangle;
    // Centre, 256 rim vertices and the first rim vertex again: a triangle fan.
    std::shared_ptr<gl_geometry> disc;

    gl_geometry& quad() const { return *quad_geometry; }
    gl_rendering_resources* background() const { return m_background; }
    // A bar along the bottom of the view; its material takes "frac_points" and "scale".
    gl_rendering_resources* loading_bar() const { return m_loading_bar; }
    zk::db::material& loading_bar_material() const { return *m_loading_bar_material; }
    zk::db::render_technique* background_technique() const;

    // The shared resources that draw a primitive record of the kind; null for an unknown kind.
    gl_rendering_resources* kind_resources(primitive_kind kind) const;
    zk::db::material* kind_material(primitive_kind kind) const;

    // Navigation aids, drawn over the scene: red, green and blue lines along x, y and z that their
    // materials scale. The reference frame: unit segments from the origin, drawn for entities' frames
    // and at the origin.
    gl_rendering_resources* reference_frame() const { return m_reference_frame; }
    zk::db::material& reference_frame_material() const { return *m_reference_frame_material; }
    // The rotation pivot: segments through the origin, from -1 to 1 on each axis.
    gl_rendering_resources* pivot_frame() const { return m_pivot_frame; }
    zk::db::material& pivot_frame_material() const { return *m_pivot_frame_material; }
    // The orientation gizmo: the arms along x, y and z, then the tips along x, y and z, each placed by
    // the model transform of its resources and sized by its material, in a frame whose unit is half
    // the gizmo's square viewport.
    struct orientation_gizmo
    {
        std::vector<gl_rendering_resources*> resources;
        std::vector<std::unique_ptr<zk::db::material>> materials;
    };
    const orientation_gizmo& scene_gizmo() const { return *m_scene_gizmo; }

    // The outline of a volume being defined, drawn among the cosmetics; null clears it.
    void update_resources(const PolyLine* polyline);
    gl_rendering_resources* volume_preview() const { return m_volume_preview; }

    // Applied to the models' own geometry when only their depth is wanted.
    std::unique_ptr<zk::db::material> shadow_map_material;
    std::shared_ptr<compiled_material> shadow_map_compiled;

private:
    void build_reference_frame();
    void build_pivot_frame();
    void build_background();
    void build_loading_bar();
    void build_kind_resources();
    void build_scene_gizmo();
    void build_shadow_map_material();
    gl_rendering_resources* make_resources(zk::db::material& material, unsigned mask,
        std::initializer_list<std::shared_ptr<gl_geometry>> geometries);
    // Red, green and blue lines between the six points, two per axis.
    std::shared_ptr<gl_geometry> make_frame_lines(const std::vector<Eigen::Vector3f>& ends) const;

    QOpenGLFunctions_3_3_Core* m_functions;
    shader_compiler* m_compiler;
    std::unique_ptr<orientation_gizmo> m_scene_gizmo;
    std::unique_ptr<zk::db::material> m_background_material;
    std::unique_ptr<zk::db::material> m_volume_material;
    std::unique_ptr<zk::db::material> m_loading_bar_material;
    std::unique_ptr<zk::db::material> m_pivot_frame_material;
    std::unique_ptr<zk::db::material> m_reference_frame_material;
    QHash<std::int32_t, std::shared_ptr<zk::db::material>> m_kind_materials;
    // Owned; handed to the trash bin on destruction or replacement, so that their GL objects go
    // with a context current.
    QHash<std::int32_t, gl_rendering_resources*> m_kind_resources;
    gl_rendering_resources* m_background = nullptr;
    gl_rendering_resources* m_volume_preview = nullptr;
    gl_rendering_resources* m_loading_bar = nullptr;
    gl_rendering_resources* m_pivot_frame = nullptr;
    gl_rendering_resources* m_reference_frame = nullptr;
};

} // namespace zk::graphics
