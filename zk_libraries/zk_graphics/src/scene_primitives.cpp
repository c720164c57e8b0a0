/*
 * Builds the stock shapes of the 3D view once per set of GL functions and pairs them with compiled
 * materials, ready to be drawn. The constructor uploads the geometries first and then wraps them
 * into resources: frames, background, loading bar, orientation gizmo and a table looked up by
 * primitive kind. Geometries are shared pointers, so one quad or cone serves several resources.
 * The resources are raw pointers owned here, and they go to the trashbin when replaced or at
 * destruction. Only the volume preview changes later, through update_resources.
 */
#include <zk_graphics/scene_primitives.hpp>

#include <zk_graphics/fwd_cone_tech.hpp>
#include <zk_graphics/fwd_cylinder_tech.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/reference_frame_technique.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <W5Core/PolyLine.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Techniques.h>
#include <zk_utils/release_assert.hpp>

#include <QOpenGLFunctions_3_3_Core>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <vector>

namespace zk::graphics {

namespace {

using zk::utils::assertion_kind;

// Serves any primitive mode, not just lines: the plane, disc and marker point come through here
// too. The binder holds the vertex array bound until return, so that the attribute layout set by
// the buffer is recorded in it.
std::shared_ptr<gl_geometry> make_lines(
    QOpenGLFunctions_3_3_Core* f, const std::vector<Eigen::Vector3f>& points, std::uint32_t mode)
{
    auto g = gl_geometry::make_shared(f);
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    g->vertex_buffer->compose_positions(points);
    g->element_count = points.size();
    g->primitive_mode = mode;
    return g;
}

// Empty normals select a positions-only layout, as the box does. Otherwise points and normals must
// match one to one.
std::shared_ptr<gl_indexed_geometry> make_mesh(QOpenGLFunctions_3_3_Core* f, const std::vector<Eigen::Vector3f>& points,
    const std::vector<Eigen::Vector3f>& normals, const std::vector<std::uint32_t>& indices)
{
    auto g = make_indexed_geometry(f);
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    if (normals.empty())
        g->vertex_buffer->compose_positions(points);
    else
        g->vertex_buffer->compose(points, normals);
    // The vertex buffer may be unbound here because the array buffer binding is not part of the
    // vertex array's state. The index buffer binding is, so it is left bound; unbinding it under
    // the same vertex array would detach the indices.
    g->vertex_buffer->unbind();
    g->index_buffer->bind();
    g->index_buffer->fill(indices);
    g->element_count = indices.size();
    g->primitive_mode = GL_TRIANGLES;
    return g;
}

// The first sub-mesh of a made mesh, uploaded with its vertex normals; the mesh is then dropped.
std::shared_ptr<gl_indexed_geometry> make_mesh(QOpenGLFunctions_3_3_Core* f, TriangleMeshes* made)
{
    std::unique_ptr<TriangleMeshes> meshes(made);
    // Has to precede getRawNormals below: with no normals the upload would fall back to positions
    // only, while the sphere, cone and cylinder kinds are compiled with the normals attribute.
    meshes->computeNormals();
    IndexedMesh* m = meshes->mesh(0);
    m->setTransform(Eigen::Affine3d::Identity());
    std::vector<std::uint32_t> indices;
    indices.reserve(std::size_t(m->getNumTriangles()) * 3);
    for (const IndexedTriangleVertexes& t : m->getTriangleVertexes())
        indices.insert(indices.end(), { t[0], t[1], t[2] });
    return make_mesh(f, m->getRawVertexes(), m->getRawNormals(), indices);
}

// Gives 256 rim points, starting at (1, 0, 0); point 64 has the angle pi/2 and lies at (0, 1, 0).
// The plain form relies on GL_LINE_LOOP to close the ring. The fan form puts the centre first and
// repeats the first rim point at the end, 258 points in all, as a triangle fan does not close
// itself.
std::vector<Eigen::Vector3f> unit_circle(bool fan)
{
    std::vector<Eigen::Vector3f> points;
    if (fan)
        points.emplace_back(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 256; ++i) {
        const float a = 2.0f * float(M_PI) * float(i) / 256.0f;
        points.emplace_back(std::cos(a), std::sin(a), 0.0f);
    }
    if (fan)
        points.push_back(points[1]);
    return points;
}

} // namespace

// Needs a current GL context, since the shapes are uploaded here. The order of steps matters: the
// build functions copy shared pointers from members such as quad_geometry, cone and cylinder, so a
// shape made after its user would be handed over as null. The compiler is kept by pointer and used
// again by update_resources, so it must outlive this object.
scene_primitives::scene_primitives(QOpenGLFunctions_3_3_Core* f, shader_compiler& compiler)
    : m_functions(f)
    , m_compiler(&compiler)
    , m_background_material(std::make_unique<zk::db::material>())
    , m_volume_material(std::make_unique<zk::db::ambient_color_material>())
    , m_loading_bar_material(std::make_unique<zk::db::material>())
    , m_pivot_frame_material(std::make_unique<zk::db::material>())
    , m_reference_frame_material(std::make_unique<zk::db::material>())
{
    cylinder = make_mesh(f, TriangleMeshes::makeCylinder(1.0, 1.0, 2.0, 256, false));
    cone = make_mesh(f, TriangleMeshes::makeCylinder(1.0, 0.0, 1.0, 256, false));
    sphere = make_mesh(f, TriangleMeshes::makeSphere(1.0, 5));
    {
        std::vector<Eigen::Vector3f> lines;
        for (float z : { -1.0f, 1.0f }) {
            const Eigen::Vector3f c[4] = { { -1, -1, z }, { 1, -1, z }, { 1, 1, z }, { -1, 1, z } };
            // The modulo joins corner 3 back to corner 0. Two faces of four edges give 16 points
            // and the four uprights below add 8, which makes the 24 asserted.
            for (int i = 0; i < 4; ++i) {
                lines.push_back(c[i]);
                lines.push_back(c[(i + 1) % 4]);
            }
        }
        for (const Eigen::Vector2f xy : { Eigen::Vector2f(-1, -1), Eigen::Vector2f(1, -1), Eigen::Vector2f(1, 1),
                 Eigen::Vector2f(-1, 1) }) {
            lines.emplace_back(xy.x(), xy.y(), -1.0f);
            lines.emplace_back(xy.x(), xy.y(), 1.0f);
        }
        ZK_RELEASE_ASSERT(lines.size() == 24, assertion_kind::assertion);
        box_edges = make_lines(f, lines, GL_LINES);
    }
    // Corners 0 to 3 lie at z = 1 and 4 to 7 at z = -1. The 36 indices form 12 triangles, each
    // counter-clockwise seen from outside; keep that winding when editing, or back-face culling
    // would drop faces.
    box = make_mesh(f,
        { { -1, -1, 1 }, { 1, -1, 1 }, { 1, 1, 1 }, { -1, 1, 1 }, { -1, -1, -1 }, { 1, -1, -1 }, { 1, 1, -1 },
            { -1, 1, -1 } },
        {}, { 0, 1, 2, 2, 3, 0, 1, 5, 6, 6, 2, 1, 7, 6, 5, 5, 4, 7, 4, 0, 3, 3, 7, 4, 4, 5, 1, 1, 0, 4, 3, 2, 6, 6, 7, 3 });
    circle = make_lines(f, unit_circle(false), GL_LINE_LOOP);
    build_reference_frame();
    axes_cross = make_lines(f, { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } }, GL_LINES);
    segment = make_lines(f, { { 0, 0, 1 }, { 0, 0, -1 } }, GL_LINES);
    // Zigzag order, as a triangle strip needs: going round the perimeter instead would make the
    // two triangles overlap and leave part of the square empty.
    plane = make_lines(f, { { 1, 1, 0 }, { -1, 1, 0 }, { 1, -1, 0 }, { -1, -1, 0 } }, GL_TRIANGLE_STRIP);
    {
        std::vector<Eigen::Vector3f> grid;
        // The counter runs in double: ten lines per direction, the last at 0.8, none at +1.
        for (double a = -1.0; a < 1.0; a += 0.2) {
            grid.emplace_back(float(a), 1.0f, 0.0f);
            grid.emplace_back(float(a), -1.0f, 0.0f);
        }
        for (double b = -1.0; b < 1.0; b += 0.2) {
            grid.emplace_back(1.0f, float(b), 0.0f);
            grid.emplace_back(-1.0f, float(b), 0.0f);
        }
        plane_grid = make_lines(f, grid, GL_LINES);
    }
    build_pivot_frame();
    {
        quad_geometry = gl_geometry::make_shared(f);
        multi_vao::updating_binder binder(quad_geometry->vao);
        quad_geometry->vertex_buffer->bind();
        // Strip order again, with texture coordinates running from 0 to 1 as positions run from -1
        // to 1: corner (-1, 1) gets (0, 1). The background, the loading bar and the textured quad
        // kind share this geometry.
        const std::vector<Eigen::Vector3f> corners { { -1, 1, 0 }, { -1, -1, 0 }, { 1, 1, 0 }, { 1, -1, 0 } };
        const std::vector<Eigen::Vector2f> uv { { 0, 1 }, { 0, 0 }, { 1, 1 }, { 1, 0 } };
        quad_geometry->vertex_buffer->compose(corners, uv);
        quad_geometry->element_count = 4;
        quad_geometry->primitive_mode = GL_TRIANGLE_STRIP;
    }
    // Drawn through the quad, which must exist first.
    build_background();
    bracket = make_lines(f, { { 0, 0, 0.01f }, { 0, 1, 0.01f }, { 1, 1, 0.01f }, { 1, 0, 0.01f } }, GL_LINE_STRIP);
    marker_point = make_lines(f, { { 0, 0, 0.01f } }, GL_POINTS);
    // GL_LINES shares no points between segments, so the corners appear twice: four sides and two
    // crossing lines make 12 points.
    square_cross = make_lines(f,
        { { -0.6f, -0.6f, 0.01f }, { 0.6f, -0.6f, 0.01f }, { 0.6f, -0.6f, 0.01f }, { 0.6f, 0.6f, 0.01f },
            { 0.6f, 0.6f, 0.01f }, { -0.6f, 0.6f, 0.01f }, { -0.6f, 0.6f, 0.01f }, { -0.6f, -0.6f, 0.01f },
            { -1, 0, 0.01f }, { 1, 0, 0.01f }, { 0, -1, 0.01f }, { 0, 1, 0.01f } },
        GL_LINES);
    triangle = make_lines(f, { { 0, 0, 0.01f }, { 1, 0.5f, 0.01f }, { 1, -0.5f, 0.01f } }, GL_TRIANGLES);
    disc = make_lines(f, unit_circle(true), GL_TRIANGLE_FAN);
    build_loading_bar();
    build_kind_resources();
    m_volume_material->set_color(QColor(Qt::yellow));
    build_scene_gizmo();
    build_shadow_map_material();
}

// Expects exactly six ends, two per axis in the order x, y, z, because the colour list is fixed at
// six: red, green and blue pairs.
std::shared_ptr<gl_geometry> scene_primitives::make_frame_lines(const std::vector<Eigen::Vector3f>& ends) const
{
    auto g = gl_geometry::make_shared(m_functions);
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    const std::vector<Eigen::Vector3f> colors { { 1, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0, 0, 1 } };
    g->vertex_buffer->compose(ends, colors);
    g->vertex_buffer->unbind();
    g->element_count = ends.size();
    g->primitive_mode = GL_LINES;
    return g;
}

void scene_primitives::build_reference_frame()
{
    m_reference_frame_material->add_render_technique(new reference_frame_technique);
    // Arms run from the origin to +1 only, so the positive directions can be told apart.
    auto frame = make_frame_lines({ { 1, 0, 0 }, { 0, 0, 0 }, { 0, 1, 0 }, { 0, 0, 0 }, { 0, 0, 1 }, { 0, 0, 0 } });
    zk::db::rendering_resources_trashbin::instance().trash(m_reference_frame);
    m_reference_frame = make_resources(*m_reference_frame_material, attribute_positions | attribute_colors, { frame });
}

void scene_primitives::build_pivot_frame()
{
    m_pivot_frame_material->add_render_technique(new reference_frame_technique);
    // Unlike the reference frame, the arms run through the origin from +1 to -1, which puts the
    // pivot at the centre of the cross.
    auto frame = make_frame_lines({ { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } });
    zk::db::rendering_resources_trashbin::instance().trash(m_pivot_frame);
    m_pivot_frame = make_resources(*m_pivot_frame_material, attribute_positions | attribute_colors, { frame });
}

void scene_primitives::build_background()
{
    auto* technique = new zk::db::render_technique;
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/background.vert"),
        QStringLiteral(":/shaders/gradient.frag"));
    // Drawn on the far plane after the scene: it fills only what nothing covered.
    pass.depth_func = 2;
    // Without depth writes the fill leaves the scene's depth values as they were.
    pass.depth_write = false;
    pass.cull_face = false;
    technique->add_render_pass(pass);
    m_background_material->add_render_technique(technique);
    zk::db::rendering_resources_trashbin::instance().trash(m_background);
    m_background = make_resources(*m_background_material, attribute_positions, { quad_geometry });
}

// Reuses the sprite technique but swaps in its own shaders. These get positions only, so texture
// coordinates are switched off to agree with the attribute mask passed to make_resources.
void scene_primitives::build_loading_bar()
{
    auto* bar = new zk::db::sprite_technique;
    bar->pass(0).vertex_shader = QStringLiteral(":/shaders/loading_bar.vert");
    bar->pass(0).fragment_shader = QStringLiteral(":/shaders/loading_bar.frag");
    bar->needs_texcoords = false;
    bar->set_parameter(QStringLiteral("scale"), Eigen::Vector3f(0.4f, 0.01f, 1.0f));
    bar->set_parameter(QStringLiteral("offset"), Eigen::Vector3f(0.175f, -0.985f, 0.0f));
    m_loading_bar_material->add_render_technique(bar);
    zk::db::rendering_resources_trashbin::instance().trash(m_loading_bar);
    m_loading_bar = make_resources(*m_loading_bar_material, attribute_positions, { quad_geometry });
}

// Creates six resources, the three arms in the order x, y, z and then the three tips in the same
// order, so index 4 is the tip of y. Materials are stored at the same indices and kept with the
// gizmo, because the resources refer to their techniques.
void scene_primitives::build_scene_gizmo()
{
    auto gizmo = std::make_unique<orientation_gizmo>();
    // Rotations whose third column, where the geometry's z axis goes, is the arm's axis.
    Eigen::Matrix3d onto_x, onto_y;
    // The comma initializer fills row by row. onto_x sends z to x and x to -z; onto_y sends z to y
    // and y to -z. Both are proper rotations, so they do not flip the winding of the triangles.
    onto_x << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    onto_y << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    const std::array<Eigen::Matrix3d, 3> turns { onto_x, onto_y, Eigen::Matrix3d::Identity() };
    const std::array<Eigen::Vector4f, 3> colors { Eigen::Vector4f(1, 0, 0, 1), Eigen::Vector4f(0, 1, 0, 1),
        Eigen::Vector4f(0, 0, 1, 1) };
    // The tip is 0.35 high in single precision, one step below the float nearest to it.
    const float tip_height = 0.34999996f;
    const float tip_radius = 0.1f;
    // One over the cone's slant length: the square root of 0.01 + 0.1225 is about 0.364, which
    // gives about 2.747. It depends on both tip sizes and is derived from them so that it follows
    // a change of either.
    const float inv_diagonal = 1.0f / std::sqrt(tip_radius * tip_radius + tip_height * tip_height);
    for (const bool tip : { false, true }) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            auto material = std::make_unique<zk::db::material>();
            if (tip) {
                material->add_render_technique(new fwd_cone_tech);
                material->set_scale(Eigen::Vector3f(tip_radius, tip_radius, tip_height));
                material->set_parameter(QStringLiteral("inv_diagonal"), inv_diagonal);
            } else {
                material->add_render_technique(new fwd_cylinder_tech);
                material->set_scale(Eigen::Vector3f(0.035f, 0.035f, 0.3f));
            }
            material->set_parameter(QStringLiteral("ambient_color"), colors[axis]);
            gl_rendering_resources* r = make_resources(*material, attribute_positions, { tip ? cone : cylinder });
            Eigen::Affine3d placement = Eigen::Affine3d::Identity();
            placement.linear() = turns[axis];
            // Shifts the part along its own arm only; the tip of y lands at (0, 0.6, 0). The
            // offsets are single-precision values widened to double.
            placement.translation()[Eigen::Index(axis)] = double(tip ? 0.6f : 0.3f);
            r->transform = placement.matrix();
            r->transform_set = false;
            gizmo->resources.push_back(r);
            gizmo->materials.push_back(std::move(material));
        }
    }
    // The gizmo holds its resources as raw pointers, so they have to be handed over before the old
    // one is replaced. On the first build there is none.
    if (m_scene_gizmo) {
        for (gl_rendering_resources* r : m_scene_gizmo->resources)
            zk::db::rendering_resources_trashbin::instance().trash(r);
    }
    m_scene_gizmo = std::move(gizmo);
}

// Only the raw resource pointers need handing over. Geometries and materials are released by their
// own smart pointers after this body has run.
scene_primitives::~scene_primitives()
{
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    bin.trash(m_background);
    bin.trash(m_volume_preview);
    bin.trash(m_loading_bar);
    bin.trash(m_pivot_frame);
    bin.trash(m_reference_frame);
    if (m_scene_gizmo) {
        for (gl_rendering_resources* r : m_scene_gizmo->resources)
            bin.trash(r);
    }
    for (gl_rendering_resources* r : m_kind_resources)
        bin.trash(r);
}

// The caller owns the returned object and has to pass it to the trashbin. The material must be
// kept alongside it, since the technique stored in the result comes from that material. The mask
// has to name attributes that the geometries really carry.
gl_rendering_resources* scene_primitives::make_resources(
    zk::db::material& material, unsigned mask, std::initializer_list<std::shared_ptr<gl_geometry>> geometries)
{
    auto* r = new gl_rendering_resources(2);
    for (const auto& g : geometries)
        r->add_geometry(g);
    r->material = m_compiler->compile(material, mask);
    r->technique = material.technique_in_use();
    return r;
}

void scene_primitives::build_kind_resources()
{
    // One row per kind. The mask must agree with how the geometry was composed: a shape uploaded
    // without normals cannot be listed with attribute_normals. The plane is the one row with two
    // geometries, its surface and its grid lines.
    struct kind_row
    {
        primitive_kind kind;
        zk::db::render_technique* technique;
        unsigned mask;
        std::vector<std::shared_ptr<gl_geometry>> geometries;
    };
    // Box edges: less-or-equal without depth writes, so that they show on the faces they outline.
    auto* box_technique = new zk::db::ambient_color_technique(1);
    // Forward, as the measures that place pointers draw their lines forward only: the deferred pass
    // never visits their resources.
    auto* triangle_technique = new zk::db::ambient_color_technique(1);
    const std::vector<kind_row> rows {
        { primitive_kind::circle, new zk::db::circle_shape_technique, attribute_positions, { circle } },
        { primitive_kind::cone, new zk::db::cone_shape_technique, attribute_positions | attribute_normals, { cone } },
        { primitive_kind::cylinder, new zk::db::cylinder_shape_technique, attribute_positions | attribute_normals,
            { cylinder } },
        { primitive_kind::plane, new zk::db::plane_shape_technique, attribute_positions, { plane, plane_grid } },
        { primitive_kind::point, new zk::db::point_shape_technique, attribute_positions, { axes_cross } },
        { primitive_kind::sphere, new zk::db::sphere_shape_technique, attribute_positions | attribute_normals,
            { sphere } },
        { primitive_kind::box, box_technique, attribute_positions, { box_edges } },
        { primitive_kind::textured_quad, new zk::db::transparent_texture_technique,
            attribute_positions | attribute_texcoords, { quad_geometry } },
        { primitive_kind::triangle, triangle_technique, attribute_positions, { triangle } },
    };
    for (const kind_row& row : rows) {
        auto material = std::make_shared<zk::db::material>();
        material->add_render_technique(row.technique);
        auto* r = new gl_rendering_resources(2);
        for (const auto& g : row.geometries)
            r->add_geometry(g);
        r->material = m_compiler->compile(*material, row.mask);
        r->technique = material->technique_in_use();
        const std::int32_t key = std::int32_t(row.kind);
        // The lookup gives null on the first build. On a rebuild the old resources are handed over
        // before insert overwrites the entry, which would otherwise lose the pointer.
        zk::db::rendering_resources_trashbin::instance().trash(m_kind_resources.value(key, nullptr));
        m_kind_resources.insert(key, r);
        // Stored under the same key so that the material lives as long as the resources that use
        // its technique.
        m_kind_materials.insert(key, std::move(material));
    }
}

// Returns null for a kind that has no row in build_kind_resources. The pointer stays owned by the
// table.
gl_rendering_resources* scene_primitives::kind_resources(primitive_kind kind) const
{
    return m_kind_resources.value(std::int32_t(kind), nullptr);
}

// The table still holds its shared pointer after the temporary copy is gone, so the raw pointer
// remains valid until the entry is replaced or this object is destroyed. An unknown kind gives
// null.
zk::db::material* scene_primitives::kind_material(primitive_kind kind) const
{
    return m_kind_materials.value(std::int32_t(kind)).get();
}

zk::db::render_technique* scene_primitives::background_technique() const
{
    return m_background_material->technique_in_use();
}

// Replaces the volume preview. The old one goes first and the member is cleared, so a null
// polyline simply removes the preview and the early return leaves no stale pointer behind.
void scene_primitives::update_resources(const PolyLine* polyline)
{
    zk::db::rendering_resources_trashbin::instance().trash(m_volume_preview);
    m_volume_preview = nullptr;
    if (!polyline)
        return;
    auto* r = new gl_rendering_resources(2);
    // Each string becomes a geometry of its own; in one shared line strip the end of a string
    // would be joined to the start of the next.
    for (const PolyLine::string_t& points : polyline->getStrings()) {
        std::vector<Eigen::Vector3f> floats;
        floats.reserve(points.size());
        // Points are narrowed to float in the polyline's local frame, while its placement stays in
        // double in the transform below. Large scene coordinates held there do not cost the points
        // precision.
        for (const Eigen::Vector3d& p : points)
            floats.push_back(p.cast<float>());
        r->add_geometry(make_lines(m_functions, floats, GL_LINE_STRIP));
    }
    Eigen::Matrix4d m = polyline->safeGetGlobalModelViewMatrix().matrix();
    // Forces the affine last row, as the matrix is taken over whole.
    m.row(3) << 0, 0, 0, 1;
    r->transform = m;
    r->transform_set = true;
    r->material = m_compiler->compile(*m_volume_material, attribute_positions);
    r->technique = m_volume_material->technique_in_use();
    m_volume_preview = r;
}

} // namespace zk::graphics
