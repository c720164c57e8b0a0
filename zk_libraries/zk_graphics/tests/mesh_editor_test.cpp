/*
 * Draws small meshes through the mesh editor's renderer and judges the result by pixel colours and
 * by the resources it built. Buffers go in as pointer and count, the dirty flag asks for a
 * rebuild, and the next draw carries it out; display switches act without it. The early tests use
 * a square of two triangles and cover selection, boundaries, ridges and refused input. The last
 * one selects rectangles in a real viewport and compares the picked triangles with those found by
 * projecting the mesh on the CPU.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/mesh_editor_renderer.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <zk_utils/image_mask.hpp>

#include <QDir>


#include <cmath>
#include <functional>
#include <optional>
#include <set>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// Strong channels must exceed 150 and weak ones stay under 60. The mesh's (0, 220, 0) passes,
// while a dark grey background of 0x33 = 51 fails for want of a strong channel.
bool green(const QColor& c)
{
    return c.green() > 150 && c.red() < 60 && c.blue() < 60;
}
// Needs red and green together, so a yellow pixel counts neither as green() nor as red(), and
// counts of mesh, boundary and selection do not mix.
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
    // Starts from an ordinary render_view and puts a mesh editor renderer on the same camera in
    // its place. The body runs after the arrays below are initialised, so the pointers it passes
    // on already refer to filled data.
    explicit editor_view(QOpenGLFunctions_3_3_Core* f)
        : view(f, true)
    {
        // Unlit, so that the vertex colours reach the frame as they are.
        view.camera->get_draw_options().light().enabled = false;
        auto r = std::make_unique<mesh_editor_renderer>(view.camera.get());
        // Taken before the move below. Moving a unique_ptr hands over ownership without moving the
        // object, so the pointer stays valid.
        editor = r.get();
        r->set_gl_functions(f);
        r->init();
        r->set_screen_size(kViewWidth, kViewHeight);
        view.renderer = std::move(r);
        editor->set_vertices_buffer(vertices.data(), vertices.size());
        editor->set_normals_buffer(normals.data(), normals.size());
        editor->set_colors_buffer(colors.data(), colors.size());
        editor->set_indices_buffer(indices.data(), indices.size());
        // The setters for vertices, normals and colours only hand over data; with this flag the
        // first draw builds the mesh from it.
        editor->set_mesh_dirty(true);
    }
    QImage draw() { return view.draw(); }

    render_view view;
    // Not owned: view.renderer owns the object, so this must not be used once that renderer is
    // replaced.
    mesh_editor_renderer* editor = nullptr;
    std::vector<Eigen::Vector3f> vertices { { -3, -3, 0 }, { 3, -3, 0 }, { 3, 3, 0 }, { -3, 3, 0 } };
    std::vector<Eigen::Vector3f> normals { 4, Eigen::Vector3f(0, 0, 1) };
    std::vector<zk::color_rgb<unsigned char>> colors { 4, zk::color_rgb<unsigned char>(0, 220, 0) };
    // Both triangles turn counter-clockwise as the camera sees them and share the diagonal from
    // (-3, -3) to (3, 3): triangle 0 is the lower right half, triangle 1 the upper left.
    std::vector<std::uint32_t> indices { 0, 1, 2, 0, 2, 3 };
    // Pairs of vertex indices, one pair a line; the four lines are the outline without the
    // diagonal.
    std::vector<std::uint32_t> edges { 0, 1, 1, 2, 2, 3, 3, 0 };
};

} // namespace

class MeshEditor : public gl_fixture
{ };

TEST_F(MeshEditor, SelectedTrianglesAreYellowOverTheMeshAndGoWithANullSelection)
{
    editor_view v(f());
    // One sample point well inside either triangle, so that selecting one of them must change one
    // pixel and leave the other.
    const QPoint lowerRight = view_pixel(*v.view.camera, { 1.5, -1.5, 0 }); // triangle 0
    const QPoint upperLeft = view_pixel(*v.view.camera, { -1.5, 1.5, 0 }); // triangle 1
    QImage frame = v.draw();
    ASSERT_NE(v.editor->mesh_resources(), nullptr);
    EXPECT_FALSE(v.editor->mesh_dirty());
    EXPECT_TRUE(green(frame.pixelColor(lowerRight))) << frame.pixelColor(lowerRight).name().toStdString();
    EXPECT_TRUE(green(frame.pixelColor(upperLeft)));
    EXPECT_EQ(v.editor->selected_resources(), nullptr);

    const std::vector<std::uint32_t> selected { 0, 1, 2 };
    // Unlike the boundary buffer, a new selection raises the dirty flag by itself, so no
    // set_mesh_dirty is needed before the draw.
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
    // Counts indices, not vertices: three for the selected triangle, though the shared buffer
    // holds four vertices.
    EXPECT_EQ(chosen.element_count, 3u);

    // Null with a count of 0 takes the selection away. The resources go in the next draw, and the
    // triangle shows the mesh's green again.
    v.editor->set_selected_indices_buffer(nullptr, 0);
    frame = v.draw();
    EXPECT_EQ(v.editor->selected_resources(), nullptr);
    EXPECT_TRUE(green(frame.pixelColor(lowerRight)));

    v.editor->set_selected_indices_buffer(selected.data(), selected.size());
    // Hides the mesh while a selection is set, and the count therefore asks about green alone.
    v.editor->set_draw_mesh(false);
    frame = v.draw();
    EXPECT_EQ(count_pixels(frame, green), 0);
}

// A mesh without vertex colours takes its colour from its material, and the selection's yellow
// must not leak into it. The colour seen before any selection is the reference for the frames
// during and after one.
TEST_F(MeshEditor, AnUncolouredMeshKeepsItsOwnColourBesideAndAfterItsSelection)
{
    editor_view v(f());
    v.editor->set_colors_buffer(nullptr, 0);
    const QPoint lowerRight = view_pixel(*v.view.camera, { 1.5, -1.5, 0 }); // triangle 0
    const QPoint upperLeft = view_pixel(*v.view.camera, { -1.5, 1.5, 0 }); // triangle 1
    // The corner pixel lies outside the square, which gives the background colour to tell the
    // surface from.
    const QColor background = v.draw().pixelColor(0, 0);
    v.editor->set_mesh_dirty(true);
    QImage frame = v.draw();
    const QColor surface = frame.pixelColor(upperLeft);
    // Makes sure the reference means something: were the mesh not drawn at all, the later
    // comparisons would match background with background.
    EXPECT_FALSE(near_color(surface, background, 20)) << "the mesh is seen: " << surface.name().toStdString();
    EXPECT_FALSE(yellow(surface)) << surface.name().toStdString();
    EXPECT_TRUE(near_color(frame.pixelColor(lowerRight), surface, 3));

    const std::vector<std::uint32_t> selected { 0, 1, 2 };
    v.editor->set_selected_indices_buffer(selected.data(), selected.size());
    // Two frames: the second draws the mesh after the selection of the first.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        frame = v.draw();
        EXPECT_TRUE(yellow(frame.pixelColor(lowerRight))) << frame.pixelColor(lowerRight).name().toStdString();
        EXPECT_TRUE(near_color(frame.pixelColor(upperLeft), surface, 3)) << frame.pixelColor(upperLeft).name().toStdString();
    }
    // LUMORA_SHOTS=<folder>: the frame with its selection, for a person.
    if (const QString shots = qEnvironmentVariable("LUMORA_SHOTS"); !shots.isEmpty())
        frame.scaled(frame.size() * 4).save(QDir(shots).filePath(QStringLiteral("mesh_editor_selection.png")));

    v.editor->set_selected_indices_buffer(nullptr, 0);
    // Again two frames, now for the opposite case: the colour must hold in the frame that drops
    // the selection and in the one after it.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        frame = v.draw();
        EXPECT_TRUE(near_color(frame.pixelColor(lowerRight), surface, 3)) << frame.pixelColor(lowerRight).name().toStdString();
        EXPECT_TRUE(near_color(frame.pixelColor(upperLeft), surface, 3));
    }
    // Culling and the wireframe mode reach the selection too: in wireframe its inside stays empty.
    v.editor->set_selected_indices_buffer(selected.data(), selected.size());
    v.editor->set_geometry_mode(zk::db::geometry_draw_mode::wireframe);
    frame = v.draw();
    // (1.5, -1) is inside triangle 0 and at least 1.5 units, over three pixels, from its edges, so
    // a line cannot reach it.
    EXPECT_FALSE(yellow(frame.pixelColor(view_pixel(*v.view.camera, { 1.5, -1.0, 0 }))));
    EXPECT_GT(count_pixels(frame, yellow), 10);
}

// Boundary lines depend on two things: the buffer enters with a rebuild, while show_boundaries
// acts on the next frame. Selected boundaries need the rebuild but ignore the switch. The mesh is
// hidden so that the lines can be counted by colour alone.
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
    // Four sides of 6 units at 2.3 pixels a unit make about 55 pixels; the limit of 40 leaves room
    // for how the lines fall on the grid.
    const int outline = count_pixels(v.draw(), red);
    // The square's outline: about 4 sides of 6 units at 2.3 pixels per unit.
    EXPECT_GT(outline, 40);
    // No dirty flag here: switching off takes effect in the very next frame.
    v.editor->set_show_boundaries(false);
    EXPECT_EQ(count_pixels(v.draw(), red), 0);
    // The selected ones show whatever show_boundaries says.
    const std::vector<std::uint32_t> one { 0, 1 };
    v.editor->set_selected_boundaries_buffer(one.data(), one.size());
    v.editor->set_mesh_dirty(true);
    const QImage frame = v.draw();
    // One side of the square, 6 units or roughly 14 pixels long. Red stays at 0 because
    // show_boundaries is still off from above, though the full outline is in its buffer.
    EXPECT_GT(count_pixels(frame, yellow), 8);
    EXPECT_EQ(count_pixels(frame, red), 0);
}

// Ridges come out blue and valleys red, from lists of points taken in pairs as line ends. Empty
// lists must still build a resource with no elements and leave the frame without lines.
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
    // ridges() and valleys() give access to the renderer's own lists, so assigning to them changes
    // the data; the flag after it brings the change to the screen.
    v.editor->ridges() = { { -2, 0, 0 }, { 2, 0, 0 } };
    v.editor->valleys() = { { 0, -2, 0 }, { 0, 2, 0 } };
    v.editor->set_ridges_valleys_dirty(true);
    QImage frame = v.draw();
    EXPECT_GT(count_pixels(frame, blue), 10);
    EXPECT_GT(count_pixels(frame, red), 10);
    // Sampled away from the origin, where the two lines cross and either colour might be on top.
    EXPECT_TRUE(blue(frame.pixelColor(view_pixel(*v.view.camera, { -1.3, 0, 0 }))));
    // Takes the ridges away without a rebuild and must leave the valleys alone.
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
    // The inside of triangle 0, clear of its edges and of the diagonal, as in the selection test.
    EXPECT_FALSE(green(frame.pixelColor(view_pixel(*v.view.camera, { 1.5, -1.0, 0 }))));
    EXPECT_GT(count_pixels(frame, green), 20);
    v.editor->set_geometry_mode(zk::db::geometry_draw_mode::solid);

    // A count larger than the vertices: the mesh is left out.
    const std::vector<std::uint32_t> wrong { 0, 1, 7 };
    // The square has four vertices, so 3 is the highest valid index and 7 points past them. The
    // draw must then leave no mesh resources at all.
    v.editor->set_indices_buffer(wrong.data(), wrong.size());
    v.editor->set_mesh_dirty(true);
    EXPECT_EQ(count_pixels(v.draw(), green), 0);
    EXPECT_EQ(v.editor->mesh_resources(), nullptr);
    // Colours that do not cover every vertex are left out: the mesh comes without them.
    v.editor->set_indices_buffer(v.indices.data(), v.indices.size());
    // Two colours for four vertices. The mesh must still be drawn, and the technique tells the
    // cases apart: diffuse_specular without usable colours, vertex_color once all four are back.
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

namespace {

// Triangles far off to the side first, so that the ones in view have indices above 65535; then a
// small triangle hidden behind the grid, a jittered 6 x 4 grid of quads at z = 0, a large square behind
// it at z = -2 and a small triangle in front of the grid at z = 1. All face the camera.
struct picking_mesh
{
    // The order of building fixes the triangle numbers the test relies on: 0 to 69999 off view,
    // 70000 hidden, 70001 to 70048 the grid (6 * 4 * 2 = 48), 70049 and 70050 the back square,
    // 70051 the front triangle.
    picking_mesh()
    {
        for (int i = 0; i < kOffView; ++i) {
            const auto base = std::uint32_t(vertices.size());
            vertices.insert(vertices.end(), { { 500, 0, 0 }, { 501, 0, 0 }, { 500, 1, 0 } });
            indices.insert(indices.end(), { base, base + 1, base + 2 });
        }
        // At z = -1, between the grid at 0 and the back square at -2. The grid covers it fully, so
        // picking it would mean that depth was ignored.
        triangle({ -0.5f, -0.4f, -1 }, { 0.6f, -0.3f, -1 }, { 0.1f, 0.5f, -1 });
        // Moves a vertex by at most 0.23 along an axis. Grid neighbours are 1 apart, so they keep
        // at least 0.54 between them.
        auto jitter = [](int i, int j) { return 0.23f * float(std::sin(1.7 * i + 2.9 * j)); };
        const auto base = std::uint32_t(vertices.size());
        for (int j = 0; j <= 4; ++j)
            for (int i = 0; i <= 6; ++i) {
                // Border vertices are not jittered, so the grid's outline stays a plain rectangle,
                // x from -3 to 3 and y from -2 to 2.
                const bool border = i == 0 || i == 6 || j == 0 || j == 4;
                vertices.emplace_back(float(i - 3) + (border ? 0.0f : jitter(i, j)), float(j - 2) + (border ? 0.0f : jitter(j, i)), 0.0f);
            }
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 6; ++i) {
                // A grid row has 7 vertices, so a + 7 lies above a and a + 8 above a + 1. Both
                // halves of the quad turn counter-clockwise, which the edge test in me_seen_under
                // depends on.
                const std::uint32_t a = base + std::uint32_t(j * 7 + i);
                indices.insert(indices.end(), { a, a + 1, a + 8, a, a + 8, a + 7 });
            }
        const auto back = std::uint32_t(vertices.size());
        vertices.insert(vertices.end(), { { -5.3f, -4.1f, -2 }, { 5.1f, -4.1f, -2 }, { 5.1f, 3.9f, -2 }, { -5.3f, 3.9f, -2 } });
        indices.insert(indices.end(), { back, back + 1, back + 2, back, back + 2, back + 3 });
        triangle({ 0.7f, 0.2f, 1 }, { 2.3f, 0.4f, 1 }, { 1.2f, 1.6f, 1 });
        // Comes last, when all vertices are in, so that there is one normal for each.
        normals.assign(vertices.size(), Eigen::Vector3f(0, 0, 1));
    }
    // Adds three vertices of its own, shared with no other triangle. The base index is taken
    // before they go in, and the corners have to come counter-clockwise as seen from +z.
    void triangle(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c)
    {
        const auto base = std::uint32_t(vertices.size());
        vertices.insert(vertices.end(), { a, b, c });
        indices.insert(indices.end(), { base, base + 1, base + 2 });
    }
    // Also the number of the hidden triangle, since the off-view ones take the numbers below it.
    static constexpr int kOffView = 70000;
    std::vector<Eigen::Vector3f> vertices;
    std::vector<Eigen::Vector3f> normals;
    std::vector<std::uint32_t> indices;
};

// The triangles seen at the centres of the mask's pixels (rows from the bottom), found by projecting
// every triangle and keeping the nearest one per pixel. A rasteriser snaps vertices to a sub-pixel
// grid, so a centre within 1/200 of a pixel of an edge may go either way: the triangles that
// such pixels may show instead are "possible", the others "certain".
struct seen_triangles
{
    std::set<std::uint32_t> certain;
    std::set<std::uint32_t> possible;
    // Pixels whose nearest triangle is too close to an edge to be sure of; the test limits their
    // share so that "possible" cannot hide real errors.
    int ambiguous_pixels = 0;
};

seen_triangles me_seen_under(const camera_manager& camera, const picking_mesh& mesh, const zk::utils::image_mask& mask)
{
    constexpr double tolerance = 0.005;
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    // The mesh has no transform of its own, so projection times view is all that takes a vertex to
    // clip space.
    const Eigen::Matrix4d mvp = projection->getProjectionMatrix().matrix()
        * camera.get_camera()->getCameraView().getLocalViewMatrix().matrix();
    const int w = mask.width(), h = mask.height();
    std::vector<Eigen::Vector3d> window;
    for (const Eigen::Vector3f& v : mesh.vertices) {
        Eigen::Vector4d c = mvp * v.cast<double>().homogeneous();
        c /= c.w();
        // x and y in pixels from the lower left corner, z left as it is after the division by w.
        // In that form depth is linear across the screen, which the interpolation further down
        // needs.
        window.emplace_back((c.x() * 0.5 + 0.5) * w, (c.y() * 0.5 + 0.5) * h, c.z());
    }
    seen_triangles seen;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            if (mask.data()[std::size_t(i) * std::size_t(w) + std::size_t(j)] == 0)
                continue;
            const Eigen::Vector2d p(j + 0.5, i + 0.5);
            struct candidate
            {
                double depth;
                std::uint32_t triangle;
                bool sure;
            };
            std::vector<candidate> candidates;
            for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
                const Eigen::Vector3d& a = window[mesh.indices[t]];
                const Eigen::Vector3d& b = window[mesh.indices[t + 1]];
                const Eigen::Vector3d& c = window[mesh.indices[t + 2]];
                // Throws out distant triangles cheaply, among them the 70000 off view. The margin
                // of one pixel is far wider than the tolerance, so a centre just beyond an edge
                // still reaches the exact test.
                if (p.x() < std::min({ a.x(), b.x(), c.x() }) - 1 || p.x() > std::max({ a.x(), b.x(), c.x() }) + 1
                    || p.y() < std::min({ a.y(), b.y(), c.y() }) - 1 || p.y() > std::max({ a.y(), b.y(), c.y() }) + 1)
                    continue;
                // Distances of the centre inside each edge (the triangles turn counter-clockwise).
                auto edge = [&p](const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
                    const Eigen::Vector2d d = (v - u).head<2>();
                    // Cross product over edge length: the distance in pixels to the line from u to
                    // v, positive on its left. From (0, 0) to (2, 0) the point (1, 0.5) gives 2 *
                    // 0.5 / 2 = 0.5. The lower bound keeps an edge of no length from dividing by
                    // zero.
                    return (d.x() * (p.y() - u.y()) - d.y() * (p.x() - u.x())) / std::max(d.norm(), 1e-12);
                };
                const double e0 = edge(a, b), e1 = edge(b, c), e2 = edge(c, a);
                if (std::min({ e0, e1, e2 }) < -tolerance)
                    continue;
                // Distance to an edge times its length is twice the area of the part opposite a
                // corner, which is that corner's barycentric weight: the edge b-c weighs a.
                // Dividing by the sum gives the depth at the pixel centre.
                const double wa = e1 * (c - b).head<2>().norm();
                const double wb = e2 * (a - c).head<2>().norm();
                const double wc = e0 * (b - a).head<2>().norm();
                const double depth = (wa * a.z() + wb * b.z() + wc * c.z()) / (wa + wb + wc);
                // Three indices make a triangle, so t / 3 is its number. It is sure when the
                // centre lies inside all three edges by more than the tolerance.
                candidates.push_back({ depth, std::uint32_t(t / 3), std::min({ e0, e1, e2 }) > tolerance });
            }
            // Smaller depth is nearer to the camera, so the front candidate is the one that should
            // be seen.
            std::sort(candidates.begin(), candidates.end(), [](const candidate& x, const candidate& y) { return x.depth < y.depth; });
            if (candidates.empty())
                continue;
            if (candidates.front().sure) {
                seen.certain.insert(candidates.front().triangle);
                continue;
            }
            ++seen.ambiguous_pixels;
            // Goes back from the nearest until a triangle surely covers the centre, as nothing
            // behind that one can show. On an edge between two grid triangles this takes both of
            // them and the first sure one behind.
            for (const candidate& c : candidates) {
                seen.possible.insert(c.triangle);
                if (c.sure)
                    break;
            }
        }
    }
    return seen;
}

} // namespace

// Three rectangles are selected in turn, and the picked numbers must agree with the CPU result
// both ways: nothing surely seen is missing, nothing impossible is included. Afterwards an
// ordinary frame must show colours again.
TEST_F(MeshEditor, SelectedPrimitivesAreTheTrianglesSeenUnderTheSelection)
{
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    const picking_mesh mesh;
    const std::vector<zk::color_rgb<unsigned char>> colours(mesh.vertices.size(), zk::color_rgb<unsigned char>(0, 220, 0));
    {
        // Lives in a block of its own, so that it is gone before main, whose camera and shared
        // resources it uses.
        gl_viewport viewport(main.camera.get(), gl_viewport::mesh_editor);
        viewport.set_shared_resources(main.renderer->shared_resources());
        viewport.resize(kViewWidth, kViewHeight);
        viewport.show();
        // Rendering waits until the window is exposed, as an OpenGL window has nothing to draw to
        // before that.
        ASSERT_TRUE(wait_exposed(viewport));
        auto* editor = dynamic_cast<mesh_editor_renderer*>(viewport.renderer());
        ASSERT_NE(editor, nullptr);
        editor->set_vertices_buffer(mesh.vertices.data(), mesh.vertices.size());
        editor->set_normals_buffer(mesh.normals.data(), mesh.normals.size());
        editor->set_indices_buffer(mesh.indices.data(), mesh.indices.size());
        editor->set_colors_buffer(colours.data(), colours.size());
        editor->set_mesh_dirty(true);
        viewport.render_now();
        ASSERT_TRUE(viewport.is_initialized());
        // No selection: nothing.
        EXPECT_TRUE(viewport.get_selected_primitives().empty());

        screen_selection& selection = *viewport.get_screen_selection();
        struct rect_case
        {
            const char* name;
            QPoint from, to;
        };
        for (const rect_case& c : { rect_case { "most of the view and the background", { 1, 2 }, { 62, 45 } },
                 rect_case { "around the front triangle", { 33, 14 }, { 46, 25 } },
                 rect_case { "the centre of the grid", { 26, 20 }, { 36, 28 } } }) {
            SCOPED_TRACE(c.name);
            // Clears the previous round's rectangle first, so that a case stands alone, then goes
            // through the same start, move and end as a drag of the mouse.
            selection.clear_selection();
            selection.start_rect(c.from);
            selection.move_rect(c.to);
            selection.end_rect();
            const std::vector<std::uint32_t> picked = viewport.get_selected_primitives();
            // The flipped mask has its rows from the bottom, as me_seen_under reads them; the
            // unflipped one would compare against the mirrored part of the view.
            const auto mask = selection.get_selection_mask_flipped();
            const seen_triangles expected = me_seen_under(*viewport.get_camera_manager(), mesh, *mask);
            // Without this an empty expectation would let the loop over it pass without checking
            // anything.
            ASSERT_FALSE(expected.certain.empty());
            const auto inside = std::count_if(mask->data(), mask->data() + std::size_t(mask->width()) * std::size_t(mask->height()),
                [](std::uint8_t b) { return b != 0; });
            // Under a thirtieth of the selected pixels may be in doubt: with 900 selected, fewer
            // than 30.
            EXPECT_LT(expected.ambiguous_pixels, inside / 30);
            // Every triangle surely seen is picked, and nothing that no pixel can show.
            for (std::uint32_t t : expected.certain)
                EXPECT_EQ(std::count(picked.begin(), picked.end(), t), 1) << t;
            for (std::uint32_t t : picked)
                EXPECT_TRUE(expected.certain.count(t) + expected.possible.count(t) > 0) << t;
            EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end()));

            EXPECT_EQ(std::set<std::uint32_t>(picked.begin(), picked.end()).size(), picked.size());
            // The hidden triangle behind the grid is never picked, and nothing off view.
            EXPECT_EQ(std::count(picked.begin(), picked.end(), std::uint32_t(picking_mesh::kOffView)), 0);
            // Strictly greater, because kOffView itself is the hidden triangle and all lower
            // numbers are off view.
            EXPECT_TRUE(std::all_of(picked.begin(), picked.end(), [](std::uint32_t t) { return t > picking_mesh::kOffView; }));
        }
        // The next ordinary frame shows the mesh in its colours again, not indices.
        const std::vector<Eigen::Vector4f> frame = viewport.get_rgba_float_color_buffer();
        ASSERT_EQ(frame.size(), std::size_t(kViewWidth * kViewHeight));
        // Row times width plus column gives the pixel in the middle of the frame, where the grid's
        // green of 220 is expected.
        const Eigen::Vector4f centre = frame[std::size_t(kViewHeight / 2 * kViewWidth + kViewWidth / 2)];
        EXPECT_NEAR(centre.y(), 220 / 255.0f, 0.02f);
        EXPECT_NEAR(centre.x(), 0.0f, 0.02f);
        // A corner pixel outside the mesh: 0x33 / 255 is 0.2, while a leftover index frame would
        // have 0 there.
        EXPECT_NEAR(frame[0].x(), 0x33 / 255.0f, 0.01f); // the background, not an index 0 of alpha 0
        selection.clear_selection();
    }
    // The viewport has gone by now; the fixture's own context is made current again while main,
    // destroyed after this, still has GL objects to release.
    make_slot_current(0);
}
