#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/compiled_material.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/fwd_cone_tech.hpp>
#include <zk_graphics/fwd_cylinder_tech.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/reference_frame_technique.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/shader_program.hpp>
#include <zk_graphics/shadow_map_technique.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QOpenGLFunctions_3_3_Core>

#include <cmath>
#include <functional>
#include <set>
#include <string>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

const QColor na_background(0x33, 0x33, 0x33);
const QColor na_red(255, 0, 0), na_green(0, 255, 0), na_blue(0, 0, 255);

bool na_near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// One frame at a size of its own, with the depth it left (bottom row first); the view keeps the size.
struct na_frame
{
    QImage image;
    std::vector<float> depth;
    int width = 0, height = 0;
    Eigen::Matrix4d view_projection; // of the frame drawn

    // Column and row from the bottom, as GL counts them.
    QColor at(int x, int yFromBottom) const { return image.pixelColor(x, height - 1 - yFromBottom); }
    float depth_at(int x, int yFromBottom) const { return depth[std::size_t(yFromBottom * width + x)]; }
    // Whether a pixel within one of (x, y from the bottom) has the colour.
    bool near(QPointF p, const QColor& c) const
    {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = int(std::floor(p.x())) + dx, y = int(std::floor(p.y())) + dy;
                if (x >= 0 && y >= 0 && x < width && y < height && na_near(at(x, y), c))
                    return true;
            }
        return false;
    }
};

na_frame na_draw(render_view& view, int width, int height)
{
    gl_framebuffer target(view.f);
    target.init(width, height, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    view.renderer->set_screen_size(width, height);
    view.renderer->draw_to_fbo(target);
    target.bind();
    na_frame frame { target.to_qimage(), target.read_depth_pixels(), width, height,
        view.renderer->view_projection().matrix() };
    target.unbind();
    target.release();
    return frame;
}

// Where a world point lands in the frame, x and y from the bottom-left corner.
QPointF na_project(const na_frame& frame, const Eigen::Vector3d& world)
{
    Eigen::Vector4d clip = frame.view_projection * world.homogeneous();
    clip /= clip.w();
    return { (clip.x() * 0.5 + 0.5) * frame.width, (clip.y() * 0.5 + 0.5) * frame.height };
}

} // namespace

class NavigationAids : public gl_fixture
{ };

TEST_F(NavigationAids, TechniquesCompileAndTakeEveryParameterWithoutAGlError)
{
    struct technique_case
    {
        const char* name;
        std::function<zk::db::render_technique*()> make;
        unsigned mask; // what the geometry they are used with provides
        const char* vertex;
        const char* fragment;
        bool cull, depth_test, depth_write;
        float line_width;
        bool needs_colors;
    };
    const std::vector<technique_case> cases {
        { "cone", [] { return new fwd_cone_tech; }, attribute_positions, ":/shaders/cone_shape.vert",
            ":/shaders/ambient_color.frag", false, true, true, 1.0f, false },
        { "cylinder", [] { return new fwd_cylinder_tech; }, attribute_positions, ":/shaders/cylinder_shape.vert",
            ":/shaders/ambient_color.frag", true, true, true, 1.0f, false },
        { "reference frame", [] { return new reference_frame_technique; }, attribute_positions | attribute_colors,
            ":/shaders/position_color.vert", ":/shaders/vertex_color.frag", true, false, false, 2.0f, true },
        { "shadow map", [] { return new shadow_map_technique; }, attribute_positions, ":/shaders/position.vert",
            ":/shaders/passthrough.frag", true, true, true, 1.0f, false },
    };
    shader_compiler compiler(nullptr, f());
    for (const technique_case& c : cases) {
        SCOPED_TRACE(c.name);
        zk::db::material material;
        zk::db::render_technique* technique = c.make();
        material.add_render_technique(technique);
        ASSERT_EQ(technique->passes.size(), 1u);
        const zk::db::render_pass& pass = technique->passes[0];
        EXPECT_EQ(pass.type, zk::db::render_pass::forward);
        EXPECT_EQ(pass.vertex_shader, QString::fromLatin1(c.vertex));
        EXPECT_EQ(pass.fragment_shader, QString::fromLatin1(c.fragment));
        EXPECT_TRUE(pass.geometry_shader.isEmpty());
        EXPECT_EQ(pass.cull_face, c.cull);
        EXPECT_EQ(pass.depth_test, c.depth_test);
        EXPECT_EQ(pass.depth_write, c.depth_write);
        EXPECT_EQ(pass.depth_func, 1);
        EXPECT_FALSE(pass.blend);
        EXPECT_EQ(pass.line_width, c.line_width);
        EXPECT_EQ(technique->needs_colors, c.needs_colors);
        EXPECT_FALSE(technique->needs_normals);
        EXPECT_FALSE(technique->needs_texcoords);
        // A geometry without what the technique needs does not get it.
        if (c.needs_colors) {
            EXPECT_EQ(compiler.compile(material, attribute_positions), nullptr);
        }

        const std::shared_ptr<compiled_material> compiled = compiler.compile(material, c.mask);
        ASSERT_NE(compiled, nullptr);
        ASSERT_EQ(compiled->passes().size(), 1u);
        shader_program* program = compiled->passes()[0].program;
        ASSERT_NE(program, nullptr);
        // The state the draw applies around the pass.
        std::set<std::string> commands;
        for (const gl_state_command& command : compiled->passes()[0].commands)
            commands.insert(command.text);
        EXPECT_EQ(commands.count("glEnable(GL_CULL_FACE)"), c.cull ? 1u : 0u);
        EXPECT_EQ(commands.count("glDisable(GL_DEPTH_TEST)"), c.depth_test ? 0u : 1u);
        EXPECT_EQ(commands.count("glDepthMask(GL_FALSE)"), c.depth_write ? 0u : 1u);
        EXPECT_EQ(commands.count("glLineWidth(2)"), c.line_width == 2.0f ? 1u : 0u);
        // Every parameter is a uniform of the type the programs declare: none is refused.
        while (f()->glGetError() != GL_NO_ERROR) { }
        compiled_material::apply_parameters(*program, pass);
        EXPECT_EQ(f()->glGetError(), GLenum(GL_NO_ERROR));
    }
    // The parameters that the draws rely on, read back from the reference frame's program.
    zk::db::material frame;
    frame.add_render_technique(new reference_frame_technique);
    const auto compiled = compiler.compile(frame, attribute_positions | attribute_colors);
    ASSERT_NE(compiled, nullptr);
    shader_program& program = *compiled->passes()[0].program;
    compiled_material::apply_parameters(program, frame.technique_in_use()->passes[0]);
    program.bind();
    float scale[3] = { 0, 0, 0 };
    float alpha = 0, weight = -1;
    const GLuint id = program.program_id();
    f()->glGetUniformfv(id, f()->glGetUniformLocation(id, "scale"), scale);
    f()->glGetUniformfv(id, f()->glGetUniformLocation(id, "alpha"), &alpha);
    f()->glGetUniformfv(id, f()->glGetUniformLocation(id, "color_id_weight"), &weight);
    program.release();
    EXPECT_EQ(scale[0], 1.0f);
    EXPECT_EQ(scale[2], 1.0f);
    EXPECT_EQ(alpha, 1.0f);
    EXPECT_EQ(weight, 0.0f);
}

TEST_F(NavigationAids, GizmoPartsArePlacedAndSizedAlongTheirAxes)
{
    render_view view(f(), true);
    const scene_primitives& p = *view.renderer->primitives();
    const auto& gizmo = p.scene_gizmo();
    ASSERT_EQ(gizmo.resources.size(), 6u);
    ASSERT_EQ(gizmo.materials.size(), 6u);
    const float tip_height = 0.34999996f;
    EXPECT_EQ(std::nextafter(tip_height, 1.0f), 0.35f); // one step below the float nearest 0.35
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const bool tip = i >= 3;
        const Eigen::Index axis = Eigen::Index(i % 3);
        const gl_rendering_resources& r = *gizmo.resources[i];
        const Eigen::Matrix4d m = r.transform;
        // The geometry's z axis onto the arm's axis, a right-handed turn, the part moved along it.
        const Eigen::Vector3d z = m.block<3, 1>(0, 2);
        const Eigen::Matrix3d rotation = m.block<3, 3>(0, 0);
        const Eigen::Vector3d translation = m.block<3, 1>(0, 3);
        EXPECT_TRUE(z.isApprox(Eigen::Vector3d::Unit(axis)));
        EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
        EXPECT_TRUE((rotation.transpose() * rotation).isIdentity(1e-12));
        EXPECT_EQ(translation, Eigen::Vector3d(Eigen::Vector3d::Unit(axis) * double(tip ? 0.6f : 0.3f)));
        EXPECT_FALSE(r.transform_set);
        EXPECT_EQ(r.render_category, 2);
        const zk::db::render_pass& pass = r.technique->passes[0];
        EXPECT_EQ(pass.cull_face, !tip);
        EXPECT_EQ(r.technique, gizmo.materials[i]->technique_in_use());
        const auto scale = std::get<Eigen::Vector3f>(pass.parameters.value(QStringLiteral("scale")));
        EXPECT_EQ(scale, tip ? Eigen::Vector3f(0.1f, 0.1f, tip_height) : Eigen::Vector3f(0.035f, 0.035f, 0.3f));
        const auto color = std::get<Eigen::Vector4f>(pass.parameters.value(QStringLiteral("ambient_color")));
        EXPECT_EQ(color.head<3>(), Eigen::Vector3f::Unit(axis));
        EXPECT_EQ(pass.parameters.contains(QStringLiteral("inv_diagonal")), tip);
        if (tip) {
            EXPECT_NEAR(std::get<float>(pass.parameters.value(QStringLiteral("inv_diagonal"))), 2.7472, 1e-4);
        }
    }
}

TEST_F(NavigationAids, FramesAndPivotDrawOverTheSceneWithoutWritingDepth)
{
    constexpr int W = 640, H = 480;
    render_view view(f(), true);
    draw_options& options = view.camera->get_draw_options();
    options.light().enabled = false;
    options.model_view_centre = Eigen::Vector3d(-2.0, 1.5, 0.0);
    // A wall between the camera and the origin: nothing of the aids is behind it for the depth test.
    auto wall = make_wall_item({ 0, 0, 4 }, { 1, 0, 0 }, { 0, 1, 0 }, 6.0, 5.0, 0.02, QColor(90, 90, 200));
    view.renderer->add_item(wall.get());
    options.show_navigation_aids = false;
    const na_frame off = na_draw(view, W, H);
    options.show_navigation_aids = true;
    const na_frame on = na_draw(view, W, H);
    // The pivot's size on screen at the eye of that frame.
    const float k = view.renderer->get_scale_invariant_size_at_position(-2.0, 1.5, 0.0);
    ASSERT_GT(k, 0.0f);
    options.show_rotation_pivot = false;
    const na_frame no_pivot = na_draw(view, W, H);

    struct probe
    {
        const char* what;
        Eigen::Vector3d at;
        QColor color;
        bool pivot; // part of the pivot, gone without it
    };
    const Eigen::Vector3d centre = options.model_view_centre;
    const double a = 0.7 * k;
    const std::vector<probe> probes {
        // The origin axes: ten units along x and y from the origin.
        { "origin x", { 2.5, 0, 0 }, na_red, false },
        { "origin y", { 0, 1.0, 0 }, na_green, false },
        // The pivot reaches as far on both sides of its centre.
        { "pivot +x", centre + Eigen::Vector3d(a, 0, 0), na_red, true },
        { "pivot -x", centre - Eigen::Vector3d(a, 0, 0), na_red, true },
        { "pivot +y", centre + Eigen::Vector3d(0, a, 0), na_green, true },
        { "pivot -y", centre - Eigen::Vector3d(0, a, 0), na_green, true },
    };
    for (const probe& pr : probes) {
        SCOPED_TRACE(pr.what);
        const QPointF px = na_project(on, pr.at);
        EXPECT_FALSE(off.near(px, pr.color));
        EXPECT_TRUE(on.near(px, pr.color));
        EXPECT_EQ(no_pivot.near(px, pr.color), !pr.pivot);
    }
    // The pivot is k long on each side: nothing of it beyond.
    EXPECT_FALSE(on.near(na_project(on, centre + Eigen::Vector3d(1.4 * k, 0, 0)), na_red));
    // The wall's depth is all the frame keeps outside the gizmo's corner: the lines do not write it.
    const int side = std::max(W, H) / 10;
    for (int y = 0; y < H; y += 7)
        for (int x = 0; x < W; x += 7) {
            if (x < side && y < side)
                continue;
            ASSERT_EQ(on.depth_at(x, y), off.depth_at(x, y)) << x << "," << y;
        }
    view.renderer->remove_item(wall.get());
}

TEST_F(NavigationAids, GizmoArmsAndTipsShowTheAxesTurnedLikeTheCamera)
{
    render_view view(f(), true);
    draw_options& options = view.camera->get_draw_options();
    options.light().enabled = false;
    options.show_navigation_aids = true;
    options.show_rotation_pivot = false;
    struct gizmo_case
    {
        const char* name;
        int width, height;
        Eigen::Vector3d eye, forward, up;
        // The screen directions of the world axes x, y and z (zero: along the view).
        std::array<Eigen::Vector2d, 3> screen;
    };
    const Eigen::Vector2d right(1, 0), left(-1, 0), above(0, 1), none(0, 0);
    const std::vector<gizmo_case> cases {
        { "down -z", 1920, 1080, { 0.3, -0.2, 10 }, { 0, 0, -1 }, { 0, 1, 0 }, { right, above, none } },
        { "along -x", 1600, 1200, { 500, 30, -20 }, { -1, 0, 0 }, { 0, 0, 1 }, { none, right, above } },
        { "along +x", 1200, 1600, { -50, 0, 0 }, { 1, 0, 0 }, { 0, 0, 1 }, { none, left, above } },
    };
    const std::array<QColor, 3> colors { na_red, na_green, na_blue };
    for (const gizmo_case& c : cases) {
        SCOPED_TRACE(c.name);
        view.camera->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(c.eye, c.forward, c.up));
        const na_frame frame = na_draw(view, c.width, c.height);
        const int side = std::max(c.width, c.height) / 10;
        const double half = side / 2.0;
        auto at = [&](const Eigen::Vector2d& d, double along, double across) {
            const Eigen::Vector2d normal(-d.y(), d.x());
            const Eigen::Vector2d p = Eigen::Vector2d(half, half) + (d * along + normal * across) * half;
            return frame.at(int(p.x()), int(p.y()));
        };
        for (std::size_t axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(axis);
            const Eigen::Vector2d d = c.screen[axis];
            if (d == none)
                continue;
            // The arm from the centre to 0.6, thinner than 0.035; the tip from 0.425 to 0.775, 0.1 wide
            // at its base; nothing beyond.
            EXPECT_TRUE(na_near(at(d, 0.2, 0.0), colors[axis]));
            EXPECT_FALSE(na_near(at(d, 0.2, 0.06), colors[axis]));
            EXPECT_TRUE(na_near(at(d, 0.47, 0.07), colors[axis]));
            EXPECT_TRUE(na_near(at(d, 0.7, 0.0), colors[axis]));
            EXPECT_FALSE(na_near(at(d, 0.85, 0.0), colors[axis]));
        }
        // Only the square corner holds the gizmo.
        EXPECT_EQ(frame.at(side + 2, int(half)), na_background);
        EXPECT_EQ(frame.at(int(half), side + 2), na_background);
    }
    // Seen from behind, looking into the open base of the X tip: around its arm (the Y and Z arms
    // cover the centre) the inside of the cone shows, as it is drawn from both sides.
    const gizmo_case& into_base = cases[2];
    view.camera->get_camera()->setCameraView(
        zk::Pose::buildCameraViewFromReferenceFrame(into_base.eye, into_base.forward, into_base.up));
    const na_frame frame = na_draw(view, into_base.width, into_base.height);
    const double half = std::max(into_base.width, into_base.height) / 20.0;
    EXPECT_TRUE(na_near(frame.at(int(half + 0.06 * half), int(half)), na_red));
    EXPECT_TRUE(na_near(frame.at(int(half), int(half - 0.06 * half)), na_red));
    EXPECT_EQ(frame.at(int(half + 0.12 * half), int(half)), na_background);

    // Under the project policy the gizmo shows the current UCS's axes: one turned a quarter about z
    // has its x along the world's y (up on the screen) and its y along the world's -x (left).
    TreeItemModel model;
    auto* ucs = new UCS;
    ucs->setModelView(zk::Pose(Eigen::Affine3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))));
    auto* ucsItem = new UCSItem(ucs);
    model.addItem(ucsItem);
    model.set_current_ucs(ucsItem);
    view.renderer->render_project_policy_on(&model);
    const gizmo_case& down = cases[0];
    view.camera->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(down.eye, down.forward, down.up));
    const na_frame turned = na_draw(view, down.width, down.height);
    const double h = std::max(down.width, down.height) / 20.0;
    EXPECT_TRUE(na_near(turned.at(int(h), int(h + 0.7 * h)), na_red));
    EXPECT_TRUE(na_near(turned.at(int(h - 0.7 * h), int(h)), na_green));
    EXPECT_EQ(turned.at(int(h + 0.7 * h), int(h)), na_background);
    view.renderer->render_models_set_policy_on();
    view.renderer->set_screen_size(kViewWidth, kViewHeight);
}
