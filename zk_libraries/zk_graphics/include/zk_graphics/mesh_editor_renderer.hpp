#pragma once
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Core/Color.h>
#include <W5Db/Techniques.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::graphics {

class gl_rendering_resources;
class shader_program;

// Draws one triangle mesh handed over as the owner's arrays, with its selected triangles,
// boundaries, selected boundaries, ridges and valleys. The arrays are read, not copied, when the
// next frame after a dirty flag uploads them: they must live and stay unchanged until then.
class ZK_GRAPHICS_EXPORT mesh_editor_renderer : public gl_renderer
{
    Q_OBJECT
public:
    using color_mode_t = int;
    using selection_mode_t = int;

    explicit mesh_editor_renderer(camera_manager* camera);
    ~mesh_editor_renderer() override;

    void set_vertices_buffer(const Eigen::Vector3f* vertices, std::size_t count);
    void set_normals_buffer(const Eigen::Vector3f* normals, std::size_t count);
    void set_colors_buffer(const zk::color_rgb<unsigned char>* colors, std::size_t count);
    void set_indices_buffer(const std::uint32_t* indices, std::size_t count);
    void set_selected_indices_buffer(const std::uint32_t* indices, std::size_t count);
    void set_boundaries_buffer(const std::uint32_t* indices, std::size_t count);
    void set_selected_boundaries_buffer(const std::uint32_t* indices, std::size_t count);

    void set_backface_culling(bool cull);
    bool backface_culling() const;
    void set_geometry_mode(zk::db::geometry_draw_mode mode);
    zk::db::geometry_draw_mode geometry_mode() const;

    color_mode_t color_mode() const { return m_color_mode; }
    void set_color_mode(color_mode_t mode) { m_color_mode = mode; }
    selection_mode_t selection_mode() const { return m_selection_mode; }
    void set_selection_mode(selection_mode_t mode) { m_selection_mode = mode; }
    bool show_boundaries() const { return m_show_boundaries; }
    void set_show_boundaries(bool on) { m_show_boundaries = on; }
    bool mesh_dirty() const { return m_mesh_dirty; }
    void set_mesh_dirty(bool on) { m_mesh_dirty = on; }
    bool draw_mesh() const { return m_draw_mesh; }
    void set_draw_mesh(bool on) { m_draw_mesh = on; }
    bool ridges_valleys_dirty() const { return m_ridges_valleys_dirty; }
    void set_ridges_valleys_dirty(bool on) { m_ridges_valleys_dirty = on; }
    bool draw_ridges() const { return m_draw_ridges; }
    void set_draw_ridges(bool on) { m_draw_ridges = on; }
    bool draw_valleys() const { return m_draw_valleys; }
    void set_draw_valleys(bool on) { m_draw_valleys = on; }
    std::vector<Eigen::Vector3f>& ridges() { return m_ridges; }
    std::vector<Eigen::Vector3f>& valleys() { return m_valleys; }

    // What the last rebuilds made; null where there is nothing to draw.
    gl_rendering_resources* mesh_resources() const { return m_mesh; }
    gl_rendering_resources* selected_resources() const { return m_selected; }
    gl_rendering_resources* boundary_resources() const { return m_boundaries; }
    gl_rendering_resources* selected_boundary_resources() const { return m_selected_boundaries; }
    gl_rendering_resources* ridge_resources() const { return m_ridge_lines; }
    gl_rendering_resources* valley_resources() const { return m_valley_lines; }

    // While on, a frame holds in each pixel the index of the mesh triangle seen there instead of its
    // colour: (index & 0xFFFF) / 65536 in red, (index >> 16) / 65536 in green, alpha 1; alpha 0 where
    // no triangle is seen. Meant for float targets, which keep the fractions exact.
    void set_primitive_ids_frame(bool on) { m_primitive_ids = on; }
    bool primitive_ids_frame() const { return m_primitive_ids; }

    void draw_scene() override;

private:
    void update_editor_resources();
    void draw_primitive_ids();
    void rebuild_mesh();
    void rebuild_selected();
    gl_rendering_resources* rebuild_boundary(gl_rendering_resources* old, const std::uint32_t* indices,
        std::size_t count, zk::db::ambient_color_material& material, const QColor& color);
    gl_rendering_resources* rebuild_lines(gl_rendering_resources* old, const std::vector<Eigen::Vector3f>& points,
        zk::db::ambient_color_material& material, const QColor& color);

    color_mode_t m_color_mode = 0;
    selection_mode_t m_selection_mode = 0;
    bool m_show_boundaries = false;
    bool m_mesh_dirty = false;
    bool m_draw_mesh = true;
    bool m_ridges_valleys_dirty = false;
    bool m_draw_ridges = false;
    bool m_draw_valleys = false;
    bool m_primitive_ids = false;
    std::unique_ptr<shader_program> m_primitive_id_program;
    const std::uint32_t* m_boundary_indices = nullptr;
    std::size_t m_boundary_count = 0;
    const std::uint32_t* m_selected_boundary_indices = nullptr;
    std::size_t m_selected_boundary_count = 0;
    const Eigen::Vector3f* m_vertices = nullptr;
    std::size_t m_vertex_count = 0;
    const Eigen::Vector3f* m_normals = nullptr;
    std::size_t m_normal_count = 0;
    const zk::color_rgb<unsigned char>* m_colors = nullptr;
    std::size_t m_color_count = 0;
    const std::uint32_t* m_indices = nullptr;
    std::size_t m_index_count = 0;
    const std::uint32_t* m_selected_indices = nullptr;
    std::size_t m_selected_count = 0;
    std::vector<Eigen::Vector3f> m_ridges;
    std::vector<Eigen::Vector3f> m_valleys;
    gl_rendering_resources* m_mesh = nullptr;
    gl_rendering_resources* m_selected = nullptr;
    gl_rendering_resources* m_boundaries = nullptr;
    gl_rendering_resources* m_selected_boundaries = nullptr;
    gl_rendering_resources* m_ridge_lines = nullptr;
    gl_rendering_resources* m_valley_lines = nullptr;
    zk::db::ambient_color_material m_ridge_material;
    zk::db::ambient_color_material m_valley_material;
    zk::db::mesh_model_material m_mesh_material;
    // The selected triangles' own copy of the mesh material in yellow: the compiled programs are
    // shared, so each draw sets its colours and neither leaves its colour to the other.
    zk::db::mesh_model_material m_selection_material;
    zk::db::ambient_color_material m_boundary_material;
    zk::db::ambient_color_material m_selected_boundary_material;
};

} // namespace zk::graphics
