#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/projection_sphere.hpp>
#include <zk_graphics/projectors_blender.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QTemporaryDir>

#include <cmath>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

constexpr int kPanoramaWidth = 256;
constexpr int kPanoramaHeight = 128;
const Eigen::Vector3d ps_eye(0.3, -0.2, 10);

// 16 x 8 blocks, each of its own colour.
QColor ps_block_color(int column, int row)
{
    return QColor(30 + 13 * column, 30 + 27 * row, 230 - 11 * column);
}

QImage ps_panorama()
{
    QImage image(kPanoramaWidth, kPanoramaHeight, QImage::Format_RGB32);
    for (int y = 0; y < kPanoramaHeight; ++y)
        for (int x = 0; x < kPanoramaWidth; ++x)
            image.setPixelColor(x, y, ps_block_color(x * 16 / kPanoramaWidth, y * 8 / kPanoramaHeight));
    return image;
}

// The panorama's colour in a world direction, as a sphere camera at rest maps it: the camera's frame
// turned a quarter about y, then a quarter about x, and its image wrapped by longitude and latitude.
// Empty near a block's border, where filtering mixes colours.
std::optional<QColor> ps_expected(const Eigen::Vector3d& direction)
{
    const double quarter = M_PI / 2;
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(quarter, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(quarter, Eigen::Vector3d::UnitX())).toRotationMatrix();
    const Eigen::Vector3d m = (turn.transpose() * direction).normalized();
    const double u = (std::atan2(m.y(), m.x()) / M_PI + 1.0) * 0.5;
    const double v = 0.5 - std::asin(m.z()) / M_PI;
    const double column = u * 16;
    const double row = (1.0 - v) * 8; // the image goes up with its top row at v = 1
    auto nearBorder = [](double x) { return std::abs(x - std::round(x)) < 0.12; };
    if (nearBorder(column) || nearBorder(row))
        return std::nullopt;
    return ps_block_color(std::clamp(int(column), 0, 15), std::clamp(int(row), 0, 7));
}

// The world direction through the centre of a pixel (row from the top).
Eigen::Vector3d ps_direction(const camera_manager& camera, int column, int row)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Vector4d ndc((column + 0.5) * 2.0 / kViewWidth - 1.0, 1.0 - (row + 0.5) * 2.0 / kViewHeight, 0.5, 1.0);
    Eigen::Vector4d local = projection->getProjectionMatrix().inverse() * ndc;
    local /= local.w();
    const Eigen::Affine3d view = camera.get_camera()->getCameraView().getLocalViewMatrix();
    return view.linear().transpose() * local.head<3>();
}

void ps_look(camera_manager& camera, const Eigen::Vector3d& direction)
{
    camera.get_camera()->setCameraView(
        zk::Pose::buildCameraViewFromReferenceFrame(ps_eye, direction, Eigen::Vector3d(0, 1, 0)));
}

void ps_save(const QImage& image, const char* name)
{
    if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
        image.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + "/" + name);
}

std::unique_ptr<offscreen_rendering_surface> ps_surface(const render_view& main)
{
    auto surface = std::make_unique<offscreen_rendering_surface>(main.camera.get());
    surface->renderer()->init_from_shared_resources(main.renderer->shared_resources());
    surface->renderer()->render_models_set_policy_on();
    return surface;
}

SphereCamera* ps_sphere_camera(const QImage& image)
{
    auto* camera = new SphereCamera;
    camera->setCameraView(
        zk::Pose::buildCameraViewFromReferenceFrame(ps_eye, Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    camera->getImage().setImage(image);
    return camera;
}

} // namespace

TEST(ProjectionSphere, OpacityFadesTheFarLayerInFirstAndTheRadiiStayInTheirBounds)
{
    projection_sphere sphere;
    zk::db::render_technique& t = sphere.material.technique();
    ASSERT_EQ(t.passes.size(), 2u);
    EXPECT_FALSE(t.pass(0).depth_test);
    EXPECT_TRUE(t.pass(1).depth_test);
    for (const zk::db::render_pass& p : t.passes) {
        EXPECT_TRUE(p.blend);
        EXPECT_FALSE(p.depth_write);
        EXPECT_FALSE(p.cull_face);
        EXPECT_EQ(p.fragment_shader, QStringLiteral(":/shaders/textured_sphere.frag"));
    }
    auto alpha = [&t](int pass) { return std::get<float>(t.pass(pass).parameters.value(QStringLiteral("alpha"))); };
    struct opacity_case
    {
        float opacity, near_alpha, far_alpha;
    };
    for (const opacity_case& c : { opacity_case { 0.0f, 0.0f, 0.0f }, opacity_case { 1.0f / 3, 0.0f, 0.5f },
             opacity_case { 2.0f / 3, 0.5f, 1.0f }, opacity_case { 1.0f, 1.0f, 1.0f }, opacity_case { -2.0f, 0.0f, 0.0f },
             opacity_case { 7.0f, 1.0f, 1.0f }, opacity_case { 0.5f, 0.25f, 0.75f } }) {
        sphere.set_opacity(c.opacity);
        EXPECT_NEAR(alpha(0), c.near_alpha, 1e-6) << c.opacity;
        EXPECT_NEAR(alpha(1), c.far_alpha, 1e-6) << c.opacity;
    }
    auto radius = [&t](int pass) { return std::get<Eigen::Vector3f>(t.pass(pass).parameters.value(QStringLiteral("scale"))); };
    struct planes_case
    {
        float near_plane, far_plane, near_radius, far_radius;
    };
    for (const planes_case& c : { planes_case { 0.5f, 2000.0f, 1.0f, 1000.0f }, planes_case { 10.0f, 100.0f, 12.0f, 80.0f },
             planes_case { 0.01f, 1.0f, 1.0f, 0.8f } }) {
        sphere.update_resources(c.near_plane, c.far_plane);
        EXPECT_TRUE(radius(0).isApprox(Eigen::Vector3f::Constant(c.near_radius))) << c.near_plane;
        EXPECT_TRUE(radius(1).isApprox(Eigen::Vector3f::Constant(c.far_radius))) << c.far_plane;
    }
}

TEST(ProjectionSphere, TheSameCameraIsShownOnceUntilABlueprintsTimeChanges)
{
    TreeItemModel model;
    auto* plain = static_cast<SphereCameraItem*>(model.addItem(new SphereCameraItem(ps_sphere_camera(ps_panorama()))));
    auto* blueprint = static_cast<BlueprintCameraItem*>(model.addItem(new BlueprintCameraItem(ps_sphere_camera(ps_panorama()))));
    ASSERT_NE(plain->getID(), blueprint->getID());
    projection_sphere sphere;
    EXPECT_FALSE(sphere.enabled);
    sphere.enable(0.0f, plain);
    EXPECT_TRUE(sphere.enabled);
    EXPECT_EQ(sphere.camera_id, plain->getID());
    EXPECT_EQ(sphere.camera_time, 0.0);
    ASSERT_TRUE(sphere.pending_image);
    EXPECT_EQ(sphere.pending_image->size(), QSize(kPanoramaWidth, kPanoramaHeight));
    // The camera's image is closed once copied.
    EXPECT_FALSE(plain->getCamera()->getImage().isLoaded());
    // The pose: the camera turned a quarter about y, then about x, at the camera.
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())).toRotationMatrix();
    EXPECT_TRUE(sphere.transform.linear().isApprox(turn, 1e-12));
    EXPECT_TRUE(sphere.transform.translation().isApprox(ps_eye, 1e-12));

    sphere.dirty = false;
    sphere.pending_image.reset();
    sphere.enable(0.0f, plain);
    EXPECT_FALSE(sphere.dirty);

    blueprint->setTimestamp(100.0);
    blueprint->setTimeOffset(2.5);
    blueprint->getCamera()->getImage().setImage(ps_panorama());
    sphere.enable(0.0f, blueprint);
    EXPECT_TRUE(sphere.dirty);
    EXPECT_EQ(sphere.camera_time, 102.5);
    sphere.dirty = false;
    sphere.enable(0.0f, blueprint);
    EXPECT_FALSE(sphere.dirty);
    blueprint->setTimeOffset(3.0);
    sphere.enable(0.0f, blueprint);
    EXPECT_TRUE(sphere.dirty);
    EXPECT_EQ(sphere.camera_time, 103.0);

    sphere.disable();
    EXPECT_FALSE(sphere.enabled);
    EXPECT_EQ(sphere.camera_id, 0u);
    ASSERT_TRUE(sphere.pending_image);
    EXPECT_TRUE(sphere.pending_image->isNull());
}

class ProjectionSphereDrawing : public gl_fixture
{ };

TEST_F(ProjectionSphereDrawing, ThePanoramaSurroundsTheViewerOverAndBehindTheScene)
{
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    projection_sphere& sphere = *main.renderer->shared_resources()->projection_sphere;
    TreeItemModel model;
    auto* item = static_cast<SphereCameraItem*>(model.addItem(new SphereCameraItem(ps_sphere_camera(ps_panorama()))));
    const rt_point dot { 32, 24, 8.0, QColor(250, 250, 250) };
    auto cloud = make_cloud_item(*main.camera, { dot }, cloud_colors::rgb);
    {
        auto surface = ps_surface(main);
        surface->renderer()->add_item(cloud.get());
        // Disabled: the scene over the background only.
        QImage shot = surface->take_screenshot(kViewWidth, kViewHeight, false);
        EXPECT_EQ(shot.pixelColor(3, 3), QColor(0x33, 0x33, 0x33));

        sphere.enable(0.0f, item);
        sphere.set_opacity(1.0f);
        struct direction_case
        {
            const char* name;
            Eigen::Vector3d direction;
        };
        for (const direction_case& c : { direction_case { "ahead", { 0, 0, -1 } }, direction_case { "right", { 1, 0, 0 } },
                 direction_case { "behind", { 0, 0, 1 } }, direction_case { "left and up", { -1, 0.8, 0 } } }) {
            SCOPED_TRACE(c.name);
            ps_look(*surface->get_camera_manager(), c.direction);
            shot = surface->take_screenshot(kViewWidth, kViewHeight, false);
            ps_save(shot, (std::string("projection_sphere_") + c.name + ".png").c_str());
            int checked = 0, matched = 0;
            for (int y = 0; y < kViewHeight; y += 3) {
                for (int x = 0; x < kViewWidth; x += 3) {
                    const std::optional<QColor> expected = ps_expected(ps_direction(*surface->get_camera_manager(), x, y));
                    if (!expected)
                        continue;
                    ++checked;
                    matched += near_color(shot.pixelColor(x, y), *expected, 4) ? 1 : 0;
                }
            }
            EXPECT_GT(checked, 100);
            EXPECT_EQ(matched, checked);
        }
        EXPECT_FALSE(sphere.dirty);
        EXPECT_NE(sphere.resources->texture_id, 0);
        // Another camera's panorama replaces the texture instead of adding one.
        const std::size_t textures = texture_pool::instance().size();
        auto* other = static_cast<SphereCameraItem*>(model.addItem(new SphereCameraItem(ps_sphere_camera(ps_panorama()))));
        sphere.enable(0.0f, other);
        EXPECT_TRUE(sphere.dirty);
        surface->take_screenshot(kViewWidth, kViewHeight, false);
        EXPECT_EQ(texture_pool::instance().size(), textures);
        EXPECT_EQ(sphere.camera_id, other->getID());

        // A third of the way the near layer is clear and the far one half opaque: the point in front
        // of the far layer shows as it is, the background half panorama.
        ps_look(*surface->get_camera_manager(), { 0, 0, -1 });
        sphere.set_opacity(1.0f / 3);
        shot = surface->take_screenshot(kViewWidth, kViewHeight, false);
        ps_save(shot, "projection_sphere_third.png");
        EXPECT_TRUE(near_color(pixel_of(shot, dot), dot.color, 2)) << pixel_of(shot, dot).name().toStdString();
        const QPoint corner(5, 5);
        if (const auto expected = ps_expected(ps_direction(*surface->get_camera_manager(), corner.x(), corner.y()))) {
            const QColor half((expected->red() + 0x33) / 2, (expected->green() + 0x33) / 2, (expected->blue() + 0x33) / 2);
            EXPECT_TRUE(near_color(shot.pixelColor(corner), half, 3)) << shot.pixelColor(corner).name().toStdString();
        }
        // Fully opaque the near layer covers the point too.
        sphere.set_opacity(1.0f);
        shot = surface->take_screenshot(kViewWidth, kViewHeight, false);
        EXPECT_FALSE(near_color(pixel_of(shot, dot), dot.color, 30));

        // Disabled again: the scene alone.
        sphere.disable();
        shot = surface->take_screenshot(kViewWidth, kViewHeight, false);
        EXPECT_EQ(shot.pixelColor(3, 3), QColor(0x33, 0x33, 0x33));
        EXPECT_TRUE(near_color(pixel_of(shot, dot), dot.color, 2));
        surface->renderer()->remove_item(cloud.get());
    }
    make_slot_current(0);
    main.renderer->release_all_item_resources();
}

namespace {

// A projector 5 above (x, 0, 0) looking down, covering about 2.7 x 2.7 of the floor, its image all one colour.
std::unique_ptr<PerspectiveCameraItem> ps_projector(const QTemporaryDir& dir, double x, const QColor& colour, const char* name)
{
    auto* camera = make_projector_camera(dir.filePath(QString::fromLatin1(name) + ".png"), x, colour);
    auto item = std::make_unique<PerspectiveCameraItem>(camera);
    item->setProjector(true);
    return item;
}

bool ps_dominant(const QColor& c, int channel)
{
    const int v[3] = { c.red(), c.green(), c.blue() };
    return v[channel] > 120 && v[channel] > 2 * v[(channel + 1) % 3] && v[channel] > 2 * v[(channel + 2) % 3];
}

} // namespace

class ProjectorsBlender : public gl_fixture
{ };

TEST_F(ProjectorsBlender, TwoProjectorsColourTheMeshWhereEachProjects)
{
    QTemporaryDir dir;
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    auto* meshes = make_square_mesh({}, { 1.0f, 1.0f, 1.0f, 1.0f });
    TriangleMeshesItem mesh(meshes);
    // Stored and unloaded: the blend loads it and unloads it again.
    meshes->setFilePath(dir.filePath(QStringLiteral("square")));
    ASSERT_TRUE(meshes->save(true));
    mesh.unload();
    ASSERT_FALSE(mesh.isLoadedAndChecked());
    auto red = ps_projector(dir, -1.5, QColor(250, 0, 0), "red");
    auto blue = ps_projector(dir, 1.5, QColor(0, 0, 250), "blue");
    auto& pool = gl_context_pool::instance();
    const int free = pool.available_contexts();
    const auto budget = main.renderer->max_points_to_load_in_gpu();

    projectors_blender blender;
    blender.set_shared_resources(main.renderer->shared_resources());
    const QImage image = blender.blend_projectors_over_mesh(main.camera.get(), &mesh, { red.get(), blue.get() }, nullptr);
    make_slot_current(0);
    ps_save(image, "projectors_blender.png");
    ASSERT_EQ(image.size(), QSize(kViewWidth, kViewHeight));
    EXPECT_TRUE(ps_dominant(image.pixelColor(view_pixel(*main.camera, { -1.5, 0, 0 })), 0));
    EXPECT_TRUE(ps_dominant(image.pixelColor(view_pixel(*main.camera, { 1.5, 0, 0 })), 2));
    // Between and beyond the two frusta the mesh keeps its own white; off the mesh nothing.
    EXPECT_TRUE(near_color(image.pixelColor(view_pixel(*main.camera, { 0, 1.8, 0 })), Qt::white, 2));
    EXPECT_TRUE(near_color(image.pixelColor(view_pixel(*main.camera, { 0, 2.8, 0 })), Qt::black, 2));
    EXPECT_GT(count_pixels(image, [](const QColor& c) { return ps_dominant(c, 0); }), 60);
    EXPECT_GT(count_pixels(image, [](const QColor& c) { return ps_dominant(c, 2); }), 60);

    EXPECT_FALSE(mesh.isLoadedAndChecked());
    EXPECT_EQ(meshes->getStatus(), Model::Unloaded);
    EXPECT_EQ(pool.available_contexts(), free);
    EXPECT_EQ(main.renderer->max_points_to_load_in_gpu(), budget);

    // A loaded mesh stays loaded; an unchecked projector is still projected and stays unchecked.
    ASSERT_TRUE(mesh.load());
    blue->setCheckState(Qt::Unchecked);
    const QImage second = blender.blend_projectors_over_mesh(main.camera.get(), &mesh, { red.get(), blue.get() }, nullptr);
    make_slot_current(0);
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(mesh.isLoadedAndChecked());
    EXPECT_EQ(blue->checkState(), Qt::Unchecked);
    EXPECT_TRUE(ps_dominant(second.pixelColor(view_pixel(*main.camera, { -1.5, 0, 0 })), 0));
    EXPECT_TRUE(ps_dominant(second.pixelColor(view_pixel(*main.camera, { 1.5, 0, 0 })), 2));
    main.renderer->release_all_item_resources();
    mesh.clear_rendering_resources();
    red->clear_rendering_resources();
    blue->clear_rendering_resources();
}

TEST_F(ProjectorsBlender, NoPixelsNoPictureOrNoContextLeaveTheMeshAsItWas)
{
    QTemporaryDir dir;
    render_view main(f(), true);
    auto* meshes = make_square_mesh({}, { 1.0f, 1.0f, 1.0f, 1.0f });
    TriangleMeshesItem mesh(meshes);
    meshes->setFilePath(dir.filePath(QStringLiteral("square")));
    ASSERT_TRUE(meshes->save(true));
    mesh.unload();
    auto& pool = gl_context_pool::instance();
    const int free = pool.available_contexts();
    projectors_blender blender;
    blender.set_shared_resources(main.renderer->shared_resources());

    // No pixels: nothing is loaded and no context is taken.
    PerspectiveCamera empty;
    empty.getProjection()->setResolution(0, 0);
    EXPECT_TRUE(blender.blend_projectors_over_mesh(main.camera.get(), &mesh, {}, &empty).isNull());
    EXPECT_EQ(meshes->getStatus(), Model::Unloaded);
    EXPECT_EQ(pool.available_contexts(), free);

    // A picture wider than a texture can be: the scan gives no grid, the mesh is unloaded again.
    PerspectiveCamera wide;
    wide.getProjection()->setResolution(main.renderer->max_texture_size() + 1, 1);
    log_capture logs;
    EXPECT_TRUE(blender.blend_projectors_over_mesh(main.camera.get(), &mesh, {}, &wide).isNull());
    make_slot_current(0);
    EXPECT_FALSE(logs.containing("Cannot do offline rendering on a frame of resolution").empty());
    EXPECT_EQ(meshes->getStatus(), Model::Unloaded);
    EXPECT_EQ(pool.available_contexts(), free);

    // No free context: the surface's text reaches the caller, and the mesh is unloaded again.
    std::vector<int> taken;
    for (int slot = 1; slot < MAX_OPENGL_CONTEXTS; ++slot) {
        if (!pool.in_use(slot)) {
            pool.use_context(slot);
            taken.push_back(slot);
        }
    }
    try {
        blender.blend_projectors_over_mesh(main.camera.get(), &mesh, {}, nullptr);
        ADD_FAILURE() << "a blend without a context";
    } catch (const QString& text) {
        EXPECT_TRUE(text.contains(QStringLiteral("there are no GL contexts available"))) << text.toStdString();
    }
    for (int slot : taken)
        pool.release_context(slot);
    make_slot_current(0);
    EXPECT_EQ(meshes->getStatus(), Model::Unloaded);
    EXPECT_EQ(pool.available_contexts(), free);

    // Without shared resources and no main view registered there is nothing to draw with.
    projectors_blender alone;
    EXPECT_TRUE(alone.blend_projectors_over_mesh(main.camera.get(), &mesh, {}, nullptr).isNull());
    EXPECT_EQ(meshes->getStatus(), Model::Unloaded);
    main.renderer->release_all_item_resources();
    mesh.clear_rendering_resources();
}
