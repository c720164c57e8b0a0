#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/mesh_editor_renderer.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>

#include <cmath>
#include <functional>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

bool green(const QColor& c)
{
    return c.green() > 150 && c.red() < 60 && c.blue() < 60;
}
bool yellow(const QColor& c)
{
    return c.red() > 150 && c.green() > 150 && c.blue() < 60;
}
bool red(const QColor& c)
{
    return c.red() > 150 && c.green() < 60 && c.blue() < 60;
}
bool blue(const QColor& c)
{
    return c.blue() > 150 && c.red() < 60 && c.green() < 60;
}

// A square of two green triangles at z = 0, x and y from -3 to 3, seen from 10 above.
struct editor_view
{
    explicit editor_view(QOpenGLFunctions_3_3_Core* f)
        : view(f, true)
    {
        view.camera->get_draw_options().light().enabled = false;
        auto r = std::make_unique<mesh_editor_renderer>(view.camera.get());
        editor = r.get();
        r->set_gl_functions(f);
        r->init();
        r->set_screen_size(kViewWidth, kViewHeight);
        view.renderer = std::move(r);
        editor->set_vertices_buffer(vertices.data(), vertices.size());
        editor->set_normals_buffer(normals.data(), normals.size());
        editor->set_colors_buffer(colors.data(), colors.size());
        editor->set_indices_buffer(indices.data(), indices.size());
        editor->set_mesh_dirty(true);
    }
    QImage draw() { return view.draw(); }

    render_view view;
    mesh_editor_renderer* editor = nullptr;
    std::vector<Eigen::Vector3f> vertices { { -3, -3, 0 }, { 3, -3, 0 }, { 3, 3, 0 }, { -3, 3, 0 } };
    std::vector<Eigen::Vector3f> normals { 4, Eigen::Vector3f(0, 0, 1) };
    std::vector<zk::color_rgb<unsigned char>> colors { 4, zk::color_rgb<unsigned char>(0, 220, 0) };
    std::vector<std::uint32_t> indices { 0, 1, 2, 0, 2, 3 };
    std::vector<std::uint32_t> edges { 0, 1, 1, 2, 2, 3, 3, 0 };
};

} // namespace

class MeshEditor : public gl_fixture
{ };

TEST_F(MeshEditor, SelectedTrianglesAreYellowOverTheMeshAndGoWithANullSelection)
{
    editor_view v(f());
    const QPoint lowerRight = view_pixel(*v.view.camera, { 1.5, -1.5, 0 }); // triangle 0
    const QPoint upperLeft = view_pixel(*v.view.camera, { -1.5, 1.5, 0 }); // triangle 1
    QImage frame = v.draw();
    ASSERT_NE(v.editor->mesh_resources(), nullptr);
    EXPECT_FALSE(v.editor->mesh_dirty());
    EXPECT_TRUE(green(frame.pixelColor(lowerRight))) << frame.pixelColor(lowerRight).name().toStdString();
    EXPECT_TRUE(green(frame.pixelColor(upperLeft)));
    EXPECT_EQ(v.editor->selected_resources(), nullptr);

    const std::vector<std::uint32_t> selected { 0, 1, 2 };
    v.editor->set_selected_indices_buffer(selected.data(), selected.size());
    EXPECT_TRUE(v.editor->mesh_dirty());
    frame = v.draw();
    EXPECT_TRUE(yellow(frame.pixelColor(lowerRight))) << frame.pixelColor(lowerRight).name().toStdString();
    EXPECT_TRUE(green(frame.pixelColor(upperLeft)));
    // The selection shares the mesh's vertices and has its own indices.
    ASSERT_NE(v.editor->selected_resources(), nullptr);
    const auto& mesh = *v.editor->mesh_resources()->m_geometries.front().geometry;
    const auto& chosen = *v.editor->selected_resources()->m_geometries.front().geometry;
    EXPECT_EQ(chosen.vertex_buffer, mesh.vertex_buffer);
    EXPECT_EQ(chosen.element_count, 3u);

    v.editor->set_selected_indices_buffer(nullptr, 0);
    frame = v.draw();
    EXPECT_EQ(v.editor->selected_resources(), nullptr);
    EXPECT_TRUE(green(frame.pixelColor(lowerRight)));

    v.editor->set_selected_indices_buffer(selected.data(), selected.size());
    v.editor->set_draw_mesh(false);
    frame = v.draw();
    EXPECT_EQ(count_pixels(frame, green), 0);
}

TEST_F(MeshEditor, BoundariesShowOnlyWhenAskedAndAfterARebuildWhileSelectedOnesAlwaysShow)
{
    editor_view v(f());
    v.editor->set_draw_mesh(false);
    v.draw();
    // Set without raising the dirty flag: nothing changes yet.
    v.editor->set_boundaries_buffer(v.edges.data(), v.edges.size());
    v.editor->set_show_boundaries(true);
    EXPECT_EQ(count_pixels(v.draw(), red), 0);
    v.editor->set_mesh_dirty(true);
    const int outline = count_pixels(v.draw(), red);
    // The square's outline: about 4 sides of 6 units at 2.3 pixels per unit.
    EXPECT_GT(outline, 40);
    v.editor->set_show_boundaries(false);
    EXPECT_EQ(count_pixels(v.draw(), red), 0);
    // The selected ones show whatever show_boundaries says.
    const std::vector<std::uint32_t> one { 0, 1 };
    v.editor->set_selected_boundaries_buffer(one.data(), one.size());
    v.editor->set_mesh_dirty(true);
    const QImage frame = v.draw();
    EXPECT_GT(count_pixels(frame, yellow), 8);
    EXPECT_EQ(count_pixels(frame, red), 0);
}

TEST_F(MeshEditor, RidgesAndValleysAreLinesAndEmptyOnesDrawNothing)
{
    editor_view v(f());
    v.editor->set_draw_mesh(false);
    v.editor->set_draw_ridges(true);
    v.editor->set_draw_valleys(true);
    v.editor->set_ridges_valleys_dirty(true);
    EXPECT_EQ(count_pixels(v.draw(), [](const QColor& c) { return blue(c) || red(c); }), 0);
    ASSERT_NE(v.editor->ridge_resources(), nullptr);
    EXPECT_EQ(v.editor->ridge_resources()->m_geometries.front().geometry->element_count, 0u);
    v.editor->ridges() = { { -2, 0, 0 }, { 2, 0, 0 } };
    v.editor->valleys() = { { 0, -2, 0 }, { 0, 2, 0 } };
    v.editor->set_ridges_valleys_dirty(true);
    QImage frame = v.draw();
    EXPECT_GT(count_pixels(frame, blue), 10);
    EXPECT_GT(count_pixels(frame, red), 10);
    EXPECT_TRUE(blue(frame.pixelColor(view_pixel(*v.view.camera, { -1.3, 0, 0 }))));
    v.editor->set_draw_ridges(false);
    frame = v.draw();
    EXPECT_EQ(count_pixels(frame, blue), 0);
    EXPECT_GT(count_pixels(frame, red), 10);
}

TEST_F(MeshEditor, CullingAndModeAreReadBackAndBadIndicesDrawNothingInsteadOfReadingPastTheVertices)
{
    editor_view v(f());
    v.editor->set_backface_culling(true);
    EXPECT_TRUE(v.editor->backface_culling());
    v.editor->set_backface_culling(false);
    EXPECT_FALSE(v.editor->backface_culling());
    EXPECT_TRUE(v.editor->mesh_dirty());
    v.editor->set_geometry_mode(zk::db::geometry_draw_mode::wireframe);
    EXPECT_EQ(v.editor->geometry_mode(), zk::db::geometry_draw_mode::wireframe);
    // Wireframe: the edges in green, the inside of the triangles empty.
    QImage frame = v.draw();
    EXPECT_FALSE(green(frame.pixelColor(view_pixel(*v.view.camera, { 1.5, -1.0, 0 }))));
    EXPECT_GT(count_pixels(frame, green), 20);
    v.editor->set_geometry_mode(zk::db::geometry_draw_mode::solid);

    // A count larger than the vertices: the mesh is left out.
    const std::vector<std::uint32_t> wrong { 0, 1, 7 };
    v.editor->set_indices_buffer(wrong.data(), wrong.size());
    v.editor->set_mesh_dirty(true);
    EXPECT_EQ(count_pixels(v.draw(), green), 0);
    EXPECT_EQ(v.editor->mesh_resources(), nullptr);
    // Colours that do not cover every vertex are left out: the mesh comes without them.
    v.editor->set_indices_buffer(v.indices.data(), v.indices.size());
    v.editor->set_colors_buffer(v.colors.data(), 2);
    v.editor->set_mesh_dirty(true);
    v.draw();
    ASSERT_NE(v.editor->mesh_resources(), nullptr);
    EXPECT_NE(dynamic_cast<zk::db::diffuse_specular_technique*>(v.editor->mesh_resources()->technique), nullptr);
    v.editor->set_colors_buffer(v.colors.data(), v.colors.size());
    v.editor->set_mesh_dirty(true);
    v.draw();
    EXPECT_NE(dynamic_cast<zk::db::vertex_color_technique*>(v.editor->mesh_resources()->technique), nullptr);
}
