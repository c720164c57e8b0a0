/*
 * Draws a mesh under edit: its surface, the selected triangles, boundary edges, and ridge and
 * valley lines. The setters only keep pointers and counts; GPU resources are built in the next
 * draw_scene call that finds a dirty flag set. The mesh is rebuilt first, because selection and
 * boundaries put their own index buffers over its vertex buffer. The surface and selection go
 * through the deferred buffers and lighting, then the lines are drawn over the result. With
 * m_primitive_ids set, a frame holds triangle ids instead. Replaced resources go to a trash bin
 * that is emptied when a frame ends.
 */
#include <zk_graphics/mesh_editor_renderer.hpp>

#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>

#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>

namespace zk::graphics {

namespace {

template<class T> T* first_technique(zk::db::material& material)
{
    return material.find_technique<T>();
}

void set_line_width(zk::db::ambient_color_material& material, float width)
{
    // A material without this technique is left as it is.
    if (auto* t = first_technique<zk::db::ambient_color_technique>(material))
        for (zk::db::render_pass& pass : t->passes)
            pass.line_width = width;
}

// The lit colours of a surface: an ambient and a diffuse share of the colour, as the 3D view draws
// a mesh without colours of its own.
void set_surface_color(zk::db::material& material, const QColor& color, double ambient, double diffuse)
{
    auto* t = first_technique<zk::db::diffuse_specular_technique>(material);
    if (!t)
        return;
    // Scales red, green and blue but keeps alpha, so a darker share does not become more
    // transparent.
    const auto share = [&color](double f) {
        return QColor::fromRgbF(color.redF() * f, color.greenF() * f, color.blueF() * f, color.alphaF());
    };
    t->set_ambient_color(share(ambient));
    t->set_diffuse_color(share(diffuse));
}

// Every index must name a vertex: a wrong count or a stale array would read past the vertices.
bool indices_valid(const std::uint32_t* indices, std::size_t count, std::size_t vertices)
{
    // Indices start at zero, so with 4 vertices index 3 passes and 4 fails. An empty list passes.
    return std::all_of(indices, indices + count, [vertices](std::uint32_t i) { return i < vertices; });
}

} // namespace

mesh_editor_renderer::mesh_editor_renderer(camera_manager* camera)
    : gl_renderer(camera)
{
    // The mesh always comes with normals: vertex colours follow them in the buffer.
    if (auto* t = first_technique<zk::db::vertex_color_technique>(m_mesh_material))
        for (zk::db::render_pass& pass : t->passes)
            pass.defines.insert(QStringLiteral("WITH_NORMALS"));
    // The shares add up to the full colour: grey 200 gives about 60 ambient and 140 diffuse. The
    // selection below takes the whole yellow for both, which makes it stand out from the surface.
    set_surface_color(m_mesh_material, QColor(200, 200, 200), 0.3, 0.7);
    set_surface_color(m_selection_material, Qt::yellow, 1.0, 1.0);
    // The lines are drawn over the composed image, not into the deferred buffers.
    for (zk::db::ambient_color_material* m : { &m_ridge_material, &m_valley_material, &m_boundary_material, &m_selected_boundary_material })
        for (const auto& technique : m->techniques())
            for (zk::db::render_pass& pass : technique->passes) {
                // draw_scene asks for forward passes when it draws lines, so the type and the
                // shader define have to change together.
                pass.type = zk::db::render_pass::forward;
                pass.defines.remove(QStringLiteral("DEFERRED_PASS"));
            }
}

mesh_editor_renderer::~mesh_editor_renderer()
{
    // The bin takes the resources instead of deleting them here, and the draw methods empty it
    // while a context is in use. Some pointers may be null, as a rebuild leaves them so when there
    // is nothing to draw.
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    for (gl_rendering_resources* r : { m_mesh, m_selected, m_boundaries, m_selected_boundaries, m_ridge_lines, m_valley_lines })
        bin.trash(r);
}

void mesh_editor_renderer::set_vertices_buffer(const Eigen::Vector3f* vertices, std::size_t count)
{
    // Nothing is copied here. The array must stay valid as long as a rebuild can happen, and a
    // change of culling or geometry mode also triggers one.
    m_vertices = vertices;
    m_vertex_count = count;
}

void mesh_editor_renderer::set_normals_buffer(const Eigen::Vector3f* normals, std::size_t count)
{
    // The count has to equal the vertex count, or rebuild_mesh refuses the whole mesh.
    m_normals = normals;
    m_normal_count = count;
}

void mesh_editor_renderer::set_colors_buffer(const zk::color_rgb<unsigned char>* colors, std::size_t count)
{
    // Unlike normals, colours are optional: null or a count that differs from the vertices gives a
    // mesh in the plain surface colour.
    m_colors = colors;
    m_color_count = count;
}

void mesh_editor_renderer::set_indices_buffer(const std::uint32_t* indices, std::size_t count)
{
    m_indices = indices;
    m_index_count = count;
}

void mesh_editor_renderer::set_selected_indices_buffer(const std::uint32_t* indices, std::size_t count)
{
    m_selected_indices = indices;
    m_selected_count = count;
    // One flag covers the mesh, the selection and both boundary sets, so a new selection uploads
    // all of them again.
    m_mesh_dirty = true;
}

void mesh_editor_renderer::set_boundaries_buffer(const std::uint32_t* indices, std::size_t count)
{
    // A count of zero also keeps draw_scene from drawing these edges, even before the resources
    // are rebuilt.
    m_boundary_indices = indices;
    m_boundary_count = count;
}

void mesh_editor_renderer::set_selected_boundaries_buffer(const std::uint32_t* indices, std::size_t count)
{
    m_selected_boundary_indices = indices;
    m_selected_boundary_count = count;
}

void mesh_editor_renderer::set_backface_culling(bool cull)
{
    m_mesh_material.set_cull_face(cull);
    // The material is compiled into the resources during a rebuild, and rebuild_selected copies
    // this setting to the selection, so both need building again.
    m_mesh_dirty = true;
}

bool mesh_editor_renderer::backface_culling() const
{
    return m_mesh_material.cull_face();
}

void mesh_editor_renderer::set_geometry_mode(zk::db::geometry_draw_mode mode)
{
    m_mesh_material.set_geometry_mode(mode);
    m_mesh_dirty = true;
}

zk::db::geometry_draw_mode mesh_editor_renderer::geometry_mode() const
{
    return m_mesh_material.geometry_mode();
}

void mesh_editor_renderer::rebuild_mesh()
{
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    // The old mesh goes first, so each early return below leaves m_mesh null, and the selection
    // and boundary rebuilds that follow then produce nothing.
    bin.trash(m_mesh);
    m_mesh = nullptr;
    if (!m_vertices || m_vertex_count == 0 || !m_indices)
        return;
    // Missing normals are an error here, since the shader is built with WITH_NORMALS and the
    // buffer layout counts on them.
    if (!m_normals || m_normal_count != m_vertex_count || !indices_valid(m_indices, m_index_count, m_vertex_count)) {
        ZK_GFX_LOG(log_warning, "The mesh to edit has {} vertices, {} normals and indices beyond its vertices: not drawn.",
            m_vertex_count, m_normal_count);
        return;
    }
    // Colours that do not cover every vertex are left out rather than read past their end.
    const bool colors = m_colors && m_color_count == m_vertex_count;
    auto* r = new gl_rendering_resources(0);
    auto g = make_indexed_geometry(functions());
    {
        // Binding through updating_binder also marks the vertex arrays of the other contexts
        // dirty, so they set up their attributes again before they draw.
        multi_vao::updating_binder binder(g->vao);
        g->vertex_buffer->bind();
        const gl_array<Eigen::Vector3f> positions(m_vertices, m_vertex_count);
        const gl_array<Eigen::Vector3f> normals(m_normals, m_normal_count);
        if (colors)
            g->vertex_buffer->compose(positions, normals, gl_array<rgb8>(m_colors, m_color_count), gl_array<float> {});
        else
            g->vertex_buffer->compose(positions, normals);
        // The attribute setup is already recorded in the vertex array, so the vertex buffer can be
        // released. The index buffer must stay bound, as its binding is itself part of the vertex
        // array's state.
        g->vertex_buffer->unbind();
        g->index_buffer->bind();
        ZK_RELEASE_ASSERT(g->index_buffer->is_bound(), zk::utils::assertion_kind::assertion);
        g->index_buffer->fill(gl_array<std::uint32_t>(m_indices, m_index_count));
        // Counts indices, not triangles: 12 indices draw 4 triangles.
        g->element_count = m_index_count;
        g->primitive_mode = GL_TRIANGLES;
    }
    r->add_geometry(g);
    // The mask depends on the same colors flag as the compose call above, so the compiled program
    // fits what the buffer holds.
    r->material = shader_compiler()->compile(m_mesh_material, colors ? 7u : 3u);
    r->technique = m_mesh_material.technique_in_use();
    m_mesh = r;
}

// An index buffer of its own over the mesh's vertex buffer.
static std::shared_ptr<gl_indexed_geometry> over_mesh_vertices(
    QOpenGLFunctions_3_3_Core* f, const gl_geometry& mesh, const std::uint32_t* indices, std::size_t count, std::uint32_t mode)
{
    auto g = make_indexed_geometry(f);
    // Replaces the new geometry's vertex buffer with the mesh's, so positions and normals are not
    // uploaded twice. The indices must already be checked against the mesh's vertex count.
    g->vertex_buffer = mesh.vertex_buffer;
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    // The new vertex array knows nothing of the shared buffer's layout, so the attribute pointers
    // are set again while both are bound.
    g->vertex_buffer->repeat_attributes_initialization();
    g->vertex_buffer->unbind();
    // Bound while the vertex array is bound, which records it there for indexed drawing. The
    // binder releases the vertex array when the function returns.
    g->index_buffer->bind();
    ZK_RELEASE_ASSERT(g->index_buffer->is_bound(), zk::utils::assertion_kind::assertion);
    g->index_buffer->fill(gl_array<std::uint32_t>(indices, count));
    g->element_count = count;
    g->primitive_mode = mode;
    return g;
}

void mesh_editor_renderer::rebuild_selected()
{
    zk::db::rendering_resources_trashbin::instance().trash(m_selected);
    m_selected = nullptr;
    // Needs the mesh from the same update, since its vertex buffer is shared. Without a mesh, the
    // selection stays null and draw_scene skips it.
    if (!m_selected_indices || !m_mesh || m_mesh->m_geometries.empty())
        return;
    if (!indices_valid(m_selected_indices, m_selected_count, m_vertex_count)) {
        ZK_GFX_LOG(log_warning, "Selected triangles name vertices beyond the mesh's {}: not drawn.", m_vertex_count);
        return;
    }
    auto* r = new gl_rendering_resources(0);
    // rebuild_mesh adds exactly one geometry, so front() is the whole surface.
    r->add_geometry(over_mesh_vertices(functions(), *m_mesh->m_geometries.front().geometry, m_selected_indices,
        m_selected_count, GL_TRIANGLES));
    // Drawn as the surface is (culling, geometry mode), in yellow, without vertex colours.
    m_selection_material.set_cull_face(m_mesh_material.cull_face());
    m_selection_material.set_geometry_mode(m_mesh_material.geometry_mode());
    // Uses the mask of a mesh without colours even when the shared buffer holds them, so the
    // yellow is not replaced by vertex colours.
    r->material = shader_compiler()->compile(m_selection_material, 3u);
    r->technique = m_selection_material.technique_in_use();
    m_selected = r;
}

gl_rendering_resources* mesh_editor_renderer::rebuild_boundary(gl_rendering_resources* old, const std::uint32_t* indices,
    std::size_t count, zk::db::ambient_color_material& material, const QColor& color)
{
    // The old resources are given up before any check, so the caller must store the returned
    // pointer, null included, in place of the one it passed.
    zk::db::rendering_resources_trashbin::instance().trash(old);
    if (!indices || !m_mesh || m_mesh->m_geometries.empty())
        return nullptr;
    if (!indices_valid(indices, count, m_vertex_count)) {
        ZK_GFX_LOG(log_warning, "Boundary edges name vertices beyond the mesh's {}: not drawn.", m_vertex_count);
        return nullptr;
    }
    auto* r = new gl_rendering_resources(0);
    // GL_LINES takes the indices in pairs: 0, 1, 1, 2 gives the two edges 0-1 and 1-2.
    r->add_geometry(over_mesh_vertices(functions(), *m_mesh->m_geometries.front().geometry, indices, count, GL_LINES));
    material.set_color(color);
    set_line_width(material, 2.0f);
    r->material = shader_compiler()->compile(material, 1u);
    r->technique = material.technique_in_use();
    return r;
}

gl_rendering_resources* mesh_editor_renderer::rebuild_lines(gl_rendering_resources* old,
    const std::vector<Eigen::Vector3f>& points, zk::db::ambient_color_material& material, const QColor& color)
{
    // As in rebuild_boundary, the caller has to store the result. Here it is never null: an empty
    // point list gives a geometry of zero elements.
    zk::db::rendering_resources_trashbin::instance().trash(old);
    auto* r = new gl_rendering_resources(0);
    auto g = gl_geometry::make_shared(functions());
    {
        multi_vao::updating_binder binder(g->vao);
        g->vertex_buffer->bind();
        // These lines have their own vertex buffer and no indices, so they do not depend on the
        // mesh. Points are taken in pairs: 6 points draw 3 separate segments.
        g->vertex_buffer->compose_positions(points);
        g->vertex_buffer->unbind();
        g->element_count = points.size();
        g->primitive_mode = GL_LINES;
    }
    r->add_geometry(g);
    material.set_color(color);
    set_line_width(material, 2.0f);
    r->material = shader_compiler()->compile(material, 1u);
    r->technique = material.technique_in_use();
    return r;
}

void mesh_editor_renderer::update_editor_resources()
{
    if (m_mesh_dirty) {
        // The order matters: the three calls after this one read m_mesh and share its vertex
        // buffer.
        rebuild_mesh();
        rebuild_selected();
        m_boundaries = rebuild_boundary(m_boundaries, m_boundary_indices, m_boundary_count, m_boundary_material, Qt::red);
        m_selected_boundaries = rebuild_boundary(m_selected_boundaries, m_selected_boundary_indices,
            m_selected_boundary_count, m_selected_boundary_material, Qt::yellow);
        // Cleared even if the input was rejected, so a bad mesh is logged once per change and not
        // in each frame.
        m_mesh_dirty = false;
    }
    // A separate flag, so new ridges or valleys do not upload the mesh again.
    if (m_ridges_valleys_dirty) {
        m_ridge_lines = rebuild_lines(m_ridge_lines, m_ridges, m_ridge_material, Qt::blue);
        m_valley_lines = rebuild_lines(m_valley_lines, m_valleys, m_valley_material, Qt::red);
        m_ridges_valleys_dirty = false;
    }
}

void mesh_editor_renderer::draw_primitive_ids()
{
    QOpenGLFunctions_3_3_Core* f = functions();
    bind_default_fbo();
    // Pixels that no triangle covers read as zero in all four channels.
    f->glClearColor(0, 0, 0, 0);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Only the surface: the selection's own index buffer would number its triangles anew.
    if (m_draw_mesh && m_mesh && !m_mesh->m_geometries.empty()) {
        // Built on first use, because compiling shaders needs a current context.
        if (!m_primitive_id_program)
            m_primitive_id_program = std::make_unique<shader_program>(
                f, QStringLiteral(":/shaders/primitive_id.vert"), QStringLiteral(":/shaders/primitive_id.frag"));
        // Follows the displayed surface, so a triangle that culling hides there gets no id here.
        const bool cull = m_mesh_material.cull_face();
        f->glEnable(GL_DEPTH_TEST);
        f->glDepthFunc(GL_LESS);
        f->glDepthMask(GL_TRUE);
        // Blending would mix the ids of overlapping triangles into values that belong to neither.
        f->glDisable(GL_BLEND);
        if (cull)
            f->glEnable(GL_CULL_FACE);
        else
            f->glDisable(GL_CULL_FACE);
        // Filled whatever the geometry mode, so the inside of a triangle carries its id even when
        // the mesh is shown as lines or points.
        f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        m_primitive_id_program->bind();
        m_primitive_id_program->set_uniform_mat4("model_view_projection", view_projection().matrix());
        m_mesh->m_geometries.front().geometry->draw();
        m_primitive_id_program->release();
        f->glDisable(GL_CULL_FACE);
    }
    f->glFlush();
    // draw_scene returns right after this method, so the bin has to be emptied here as well.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
}

void mesh_editor_renderer::draw_scene()
{
    QOpenGLFunctions_3_3_Core* f = functions();
    if (!initial_state_loaded())
        load_initial_state();
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    load_view_projection_matrices();
    // Must come before either drawing path, as both use m_mesh. It creates GL objects, so it
    // belongs inside the frame, where the context is current.
    update_editor_resources();
    if (m_primitive_ids) {
        draw_primitive_ids();
        return;
    }
    g_buffer* buffers = deferred_pass_buffer();
    buffers->bind();
    buffers->enable_buffers(zk::db::deferred_buffers(15u));
    f->glClearColor(0, 0, 0, 0);
    // The clear above reached the framebuffer bound at that time; the deferred buffers need one of
    // their own.
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (m_draw_mesh && m_mesh)
        draw_geometry(m_mesh, zk::db::render_pass::deferred);
    if (m_selected) {
        // With factor 0 and units -1, depths move towards the viewer by the smallest step the
        // depth buffer resolves, whatever the slope of the triangle.
        f->glPolygonOffset(0.0f, -1.0f);
        f->glEnable(GL_POLYGON_OFFSET_FILL);
        // Equal depths pass too: the offset alone did not lift the selection over the surface here.
        f->glDepthFunc(GL_LEQUAL);
        draw_geometry(m_selected, zk::db::render_pass::deferred);
        // Depth test and offset go back to their usual state, so later passes do not inherit them.
        f->glDepthFunc(GL_LESS);
        f->glDisable(GL_POLYGON_OFFSET_FILL);
    }
    // The deferred buffers hold weighted sums until normalised, as in every frame of the base.
    normalization_pass();
    lighting_pass();
    // The lit image has to be in the default framebuffer before the lines, which are drawn
    // directly onto it.
    bind_default_fbo();
    blit_framebuffer();
    draw_background();
    auto lines = [&](gl_rendering_resources* r) {
        // Boundary edges run along the surface's own vertices, so their depth can equal what is
        // already stored. GL_LESS would drop them.
        f->glDepthFunc(GL_LEQUAL);
        draw_geometry(r, zk::db::render_pass::forward);
        f->glDepthFunc(GL_LESS);
    };
    if (m_boundary_count != 0 && m_show_boundaries && m_boundaries)
        lines(m_boundaries);
    // Drawn after the plain boundaries: where both cover the same edge, equal depths pass and
    // yellow ends up over red.
    if (m_selected_boundaries)
        lines(m_selected_boundaries);
    if (m_draw_ridges && m_ridge_lines)
        lines(m_ridge_lines);
    if (m_draw_valleys && m_valley_lines)
        lines(m_valley_lines);
    draw_cosmetics();
    f->glFlush();
    // Emptied after the last draw call, when this frame no longer uses the resources replaced in
    // update_editor_resources.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
}

} // namespace zk::graphics
