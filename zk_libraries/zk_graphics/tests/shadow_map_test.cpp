#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>

#include <QTemporaryDir>

#include <cmath>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

// An upward-facing square of the half size at the height.
TriangleMeshes* sm_square(const Eigen::Vector2f& centre, float half, float z, const Eigen::Vector4f& color)
{
    auto* meshes = new TriangleMeshes;
    IndexedMesh* m = meshes->addMesh(QStringLiteral("square"));
    const float x = centre.x(), y = centre.y();
    m->getRawVertexes() = { { x - half, y - half, z }, { x + half, y - half, z }, { x + half, y + half, z },
        { x - half, y + half, z } };
    IndexedTriangleVertexes a, b;
    a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
    b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
    m->getTriangleVertexes() = { a, b };
    m->setColor(color);
    meshes->computeBoundingBox();
    return meshes;
}

std::string sm_name(const QColor& c)
{
    return c.name().toStdString();
}

const QColor sm_red(250, 0, 0);

} // namespace

class ShadowMaps : public gl_fixture
{ };

// A white floor, a small grey square 2 above it, and a projector at (-3, 0, 4) aimed at (-1, 0, 0)
// through the square: the square's shadow covers the floor around (-1, 0, 0), x from -1.6 to -0.4
// and y from -0.6 to 0.6, which the view (from high above) sees.
TEST_F(ShadowMaps, AProjectorWithItsShadowMapColoursOnlyWhatItSees)
{
    QTemporaryDir dir;
    render_view view(f(), true);
    view.camera->get_draw_options().light().enabled = false;
    TriangleMeshesItem floor(sm_square({ 0, 0 }, 2.0f, 0.0f, { 1, 1, 1, 1 }));
    TriangleMeshesItem occluder(sm_square({ -2, 0 }, 0.3f, 2.0f, { 0.5f, 0.5f, 0.5f, 1 }));
    view.renderer->add_item(&floor);
    view.renderer->add_item(&occluder);

    auto* camera = new PerspectiveCamera;
    camera->getProjection()->setResolution(256, 256);
    camera->getProjection()->setFOVY(30.0);
    camera->getProjection()->setNearPlane(1.0);
    camera->getProjection()->setFarPlane(8.0);
    camera->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(-3, 0, 4), Eigen::Vector3d(2, 0, -4).normalized(), Eigen::Vector3d(0, 1, 0)));
    QImage red(16, 16, QImage::Format_RGB32);
    red.fill(sm_red);
    const QString file = dir.filePath(QStringLiteral("projector.png"));
    red.save(file);
    camera->getImage().setFilename(file);
    PerspectiveCameraItem item(camera);
    item.setName(QStringLiteral("North projector"));
    item.setProjector(true);
    view.renderer->add_item(&item);

    const QPoint shadowed = view_pixel(*view.camera, { -1, 0, 0 });
    const QPoint lit[] = { view_pixel(*view.camera, { -1, 0.9, 0 }), view_pixel(*view.camera, { -1, -0.9, 0 }),
        view_pixel(*view.camera, { -0.2, 0, 0 }) };
    const QPoint outside = view_pixel(*view.camera, { 1.5, 0, 0 });
    const QPoint square = view_pixel(*view.camera, { -2, 0, 2 });

    // Without a shadow map the whole frustum takes the image, the shadowed floor too.
    QImage frame = view.draw();
    ASSERT_EQ(view.renderer->projectors().size(), 1u);
    EXPECT_TRUE(near_color(frame.pixelColor(shadowed), sm_red, 2)) << sm_name(frame.pixelColor(shadowed));
    for (const QPoint& p : lit)
        EXPECT_TRUE(near_color(frame.pixelColor(p), sm_red, 2)) << sm_name(frame.pixelColor(p));
    EXPECT_TRUE(near_color(frame.pixelColor(outside), Qt::white, 1)) << sm_name(frame.pixelColor(outside));
    auto* resources = dynamic_cast<gl_projector_rendering_resources*>(item.rendering_resources());
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(resources->shadow_map_texture_id, 0);

    // The depth is drawn from the surface's camera: the projector's own.
    camera_manager projectorView;
    projectorView.set_camera(camera, true);
    const std::size_t pooled = texture_pool::instance().size();
    std::int32_t first = 0;
    {
        offscreen_rendering_surface surface(&projectorView);
        surface.renderer()->init_from_shared_resources(view.renderer->shared_resources());
        surface.renderer()->render_models_set_policy_on();
        surface.renderer()->add_item(&floor);
        surface.renderer()->add_item(&occluder);

        log_capture logs;
        surface.get_shadow_map(&item);
        first = resources->shadow_map_texture_id;
        ASSERT_NE(first, 0);
        const auto map = texture_pool::instance().find_texture(std::uint32_t(first));
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->width(), 256);
        EXPECT_EQ(map->height(), 256);
        EXPECT_EQ(texture_pool::instance().size(), pooled + 1);
        EXPECT_EQ(logs.count(4, "Shadow map correctly updated for camera North projector."), 1u);
        EXPECT_EQ(logs.count(64, "Shadow map correctly updated for camera North projector."), 1u);
        EXPECT_TRUE(logs.containing("correctly removed").empty());
        EXPECT_EQ(surface.renderer()->screen_width(), 256);
    }
    make_slot_current(0);

    frame = view.draw();
    EXPECT_TRUE(near_color(frame.pixelColor(shadowed), Qt::white, 1)) << sm_name(frame.pixelColor(shadowed));
    for (const QPoint& p : lit)
        EXPECT_TRUE(near_color(frame.pixelColor(p), sm_red, 2)) << sm_name(frame.pixelColor(p));
    EXPECT_TRUE(near_color(frame.pixelColor(outside), Qt::white, 1));
    // The square itself faces the projector.
    EXPECT_TRUE(near_color(frame.pixelColor(square), sm_red, 2)) << sm_name(frame.pixelColor(square));

    {
        offscreen_rendering_surface surface(&projectorView);
        surface.renderer()->init_from_shared_resources(view.renderer->shared_resources());
        surface.renderer()->render_models_set_policy_on();
        surface.renderer()->add_item(&floor);
        surface.renderer()->add_item(&occluder);

        // A second map replaces the first in the pool.
        log_capture logs;
        surface.get_shadow_map(&item);
        const std::int32_t second = resources->shadow_map_texture_id;
        EXPECT_NE(second, first);
        EXPECT_EQ(texture_pool::instance().find_texture(std::uint32_t(first)), nullptr);
        EXPECT_NE(texture_pool::instance().find_texture(std::uint32_t(second)), nullptr);
        EXPECT_EQ(texture_pool::instance().size(), pooled + 1);
        EXPECT_EQ(logs.count(4, "Old shadow map for camera North projector correctly removed."), 1u);
        EXPECT_EQ(logs.count(64, "Old shadow map for camera North projector correctly removed."), 1u);
        EXPECT_EQ(logs.count(4, "Shadow map correctly updated for camera North projector."), 1u);

        // An id the pool no longer holds is simply replaced.
        ASSERT_TRUE(texture_pool::instance().remove_texture(std::uint32_t(second)));
        log_capture stale;
        surface.get_shadow_map(&item);
        const std::int32_t third = resources->shadow_map_texture_id;
        EXPECT_NE(texture_pool::instance().find_texture(std::uint32_t(third)), nullptr);
        EXPECT_TRUE(stale.containing("removed").empty());
        EXPECT_EQ(stale.count(4, "Shadow map correctly updated for camera North projector."), 1u);
        EXPECT_EQ(texture_pool::instance().size(), pooled + 1);

        // Too large a map warns and keeps the old one.
        const int maximum = surface.renderer()->max_texture_size();
        camera->getProjection()->setResolution(maximum + 1, 16);
        log_capture big;
        surface.get_shadow_map(&item);
        EXPECT_EQ(resources->shadow_map_texture_id, third);
        EXPECT_EQ(texture_pool::instance().size(), pooled + 1);
        const std::string warning = QStringLiteral("Cannot create a shadow map of resolution %1 x 16. Maximum dimension allowed is %2.")
                                        .arg(maximum + 1)
                                        .arg(maximum)
                                        .toStdString();
        EXPECT_EQ(big.count(8, warning), 1u);
        EXPECT_EQ(big.count(128, warning), 1u);
        camera->getProjection()->setResolution(256, 256);
    }
    make_slot_current(0);

    // The projector's resources give the map back to the pool when they go.
    view.renderer->remove_item(&item);
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
    EXPECT_EQ(texture_pool::instance().size(), pooled - 1);
    view.renderer->remove_item(&occluder);
    view.renderer->remove_item(&floor);
}

namespace {

// A wide white floor at z = 0, a grey square of half size 0.3 at a height above (x, 0), and a
// projector at (-5, 0, 2) aimed at the origin: it meets the floor at about 68 degrees from its
// normal, where a constant depth bias is weakest. Raised to 1 above (-2.5, 0), the square's shadow
// covers x and y from -0.6 to 0.6 on the floor.
struct grazing_scene
{
    static constexpr double kOccluderHalf = 0.3;

    // The floor a mesh, or a cloud of points 2 cm apart.
    explicit grazing_scene(QOpenGLFunctions_3_3_Core* f, double occluderX = -2.5, double occluderZ = 1.0, bool points = false)
        : view(f, false)
        , mesh_floor(sm_square({ 0, 0 }, 6.0f, 0.0f, { 1, 1, 1, 1 }))
        , occluder(sm_square({ float(occluderX), 0 }, float(kOccluderHalf), float(occluderZ), { 0.5f, 0.5f, 0.5f, 1 }))
        , occluder_x(occluderX)
        , occluder_z(occluderZ)
    {
        if (points)
            cloud_floor = make_wall_item({ 0.3, -0.2, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 4.1, 3.1, 0.02, Qt::white);
        floor = cloud_floor ? static_cast<TreeItem*>(cloud_floor.get()) : &mesh_floor;
        view.camera->get_draw_options().light().enabled = false;
        view.renderer->add_item(floor);
        view.renderer->add_item(&occluder);
        camera = new PerspectiveCamera;
        camera->getProjection()->setResolution(512, 512);
        camera->getProjection()->setFOVY(40.0);
        camera->getProjection()->setNearPlane(1.0);
        camera->getProjection()->setFarPlane(12.0);
        camera->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
            projector_position, (-projector_position).normalized(), Eigen::Vector3d(0, 1, 0)));
        QImage red(16, 16, QImage::Format_RGB32);
        red.fill(sm_red);
        const QString file = dir.filePath(QStringLiteral("projector.png"));
        red.save(file);
        camera->getImage().setFilename(file);
        item = std::make_unique<PerspectiveCameraItem>(camera);
        item->setName(QStringLiteral("Grazing projector"));
        item->setProjector(true);
        view.renderer->add_item(item.get());
        projector_view.set_camera(camera, true);
    }

    ~grazing_scene()
    {
        view.renderer->remove_item(item.get());
        view.renderer->remove_item(&occluder);
        view.renderer->remove_item(floor);
        if (cloud_floor) {
            make_slot_current(0);
            view.renderer->release_all_item_resources();
        }
    }

    // A frame once every point is on the GPU.
    QImage draw(int width, int height)
    {
        QImage frame = view.draw_at(width, height);
        for (int i = 0; cloud_floor && i < 50 && view.renderer->tot_points_loaded_in_gpu() < cloud_floor->getUpc()->getNumPoints(); ++i)
            frame = view.draw_at(width, height);
        return view.draw_at(width, height);
    }

    gl_projector_rendering_resources* resources() const
    {
        return dynamic_cast<gl_projector_rendering_resources*>(item->rendering_resources());
    }

    void make_shadow_map()
    {
        {
            offscreen_rendering_surface surface(&projector_view);
            surface.renderer()->init_from_shared_resources(view.renderer->shared_resources());
            surface.renderer()->render_models_set_policy_on();
            surface.renderer()->add_item(floor);
            surface.renderer()->add_item(&occluder);
            surface.get_shadow_map(item.get());
        }
        make_slot_current(0);
    }

    // Where the pixel's ray (orthographic, from above) meets the floor.
    Eigen::Vector3d floor_point(int column, int row, int width, int height) const
    {
        const auto* projection = dynamic_cast<const LinearProjection*>(view.camera->get_camera()->getProjection());
        const Eigen::Affine3d local = view.camera->get_camera()->getCameraView().getLocalViewMatrix();
        const Eigen::Matrix4d inverse = (projection->getProjectionMatrix().matrix() * local.matrix()).inverse();
        const double x = (column + 0.5) * 2.0 / width - 1.0;
        const double y = 1.0 - (row + 0.5) * 2.0 / height;
        Eigen::Vector4d a = inverse * Eigen::Vector4d(x, y, -1, 1);
        Eigen::Vector4d b = inverse * Eigen::Vector4d(x, y, 1, 1);
        const Eigen::Vector3d p = a.head<3>() / a.w(), q = b.head<3>() / b.w();
        return p + (q - p) * (p.z() / (p.z() - q.z()));
    }

    // How far inside the projector's frustum a floor point lies, in normalised device units
    // (negative outside).
    double inside_frustum(const Eigen::Vector3d& p) const
    {
        const auto* projection = dynamic_cast<const LinearProjection*>(camera->getProjection());
        const Eigen::Affine3d local = camera->getCameraView().getLocalViewMatrix();
        Eigen::Vector4d clip = projection->getProjectionMatrix() * (local * p).homogeneous();
        clip /= clip.w();
        return 1.0 - clip.head<3>().cwiseAbs().maxCoeff();
    }

    // Where the segment from the floor point to the projector crosses the occluder's plane, as the
    // largest distance from the occluder's centre along x or y.
    double occluder_distance(const Eigen::Vector3d& p) const
    {
        const Eigen::Vector3d c = p + (projector_position - p) * (occluder_z / projector_position.z());
        return std::max(std::abs(c.x() - occluder_x), std::abs(c.y()));
    }

    QTemporaryDir dir;
    render_view view;
    TriangleMeshesItem mesh_floor;
    std::unique_ptr<UnstructuredPointCloudItem> cloud_floor;
    TreeItem* floor = nullptr;
    TriangleMeshesItem occluder;
    const double occluder_x;
    const double occluder_z;
    const Eigen::Vector3d projector_position { -5, 0, 2 };
    PerspectiveCamera* camera = nullptr;
    std::unique_ptr<PerspectiveCameraItem> item;
    camera_manager projector_view;
};

struct shadow_tally
{
    int lit = 0;       // floor pixels the projector reaches
    int acne = 0;      // ...of them left white
    int shadowed = 0;  // floor pixels behind the occluder
    int leaks = 0;     // ...of them coloured all the same
};

// Away from the frustum's sides and the shadow's edges by a margin, so that only faults count.
shadow_tally tally_floor(const grazing_scene& scene, const QImage& frame)
{
    shadow_tally t;
    for (int row = 0; row < frame.height(); ++row) {
        for (int column = 0; column < frame.width(); ++column) {
            const Eigen::Vector3d p = scene.floor_point(column, row, frame.width(), frame.height());
            // The occluder hides this part of the floor from the view.
            if (std::abs(p.x() - scene.occluder_x) < grazing_scene::kOccluderHalf + 0.05
                && std::abs(p.y()) < grazing_scene::kOccluderHalf + 0.05)
                continue;
            if (scene.inside_frustum(p) < 0.03)
                continue;
            // The floor's own white where the projector does not colour it (the frustum's outline
            // crosses the floor in another colour).
            const QColor c = frame.pixelColor(column, row);
            const bool red = near_color(c, sm_red, 8);
            const bool white = near_color(c, Qt::white, 8);
            const double d = scene.occluder_distance(p);
            if (d > grazing_scene::kOccluderHalf + 0.03) {
                ++t.lit;
                t.acne += white ? 1 : 0;
            } else if (d < grazing_scene::kOccluderHalf - 0.03) {
                ++t.shadowed;
                t.leaks += red ? 1 : 0;
            }
        }
    }
    return t;
}

} // namespace

// A floor that the projector meets at a grazing angle is coloured wherever the projector reaches it,
// and stays uncoloured where the occluder stands between them, whether it floats high above the
// floor or almost touches it (where too large a bias would let light under it), and whether the
// floor is a mesh or a cloud of points.
TEST_F(ShadowMaps, AGrazingProjectorLightsItsFloorWithoutAcneAndKeepsTheRealShadow)
{
    // Points cannot be tilted by the map's depth offset; the shadow test's allowance for the depth
    // change across a texel leaves a little acne on them (a quarter of the floor with the constant
    // bias alone).
    const struct
    {
        const char* floor;
        double x;
        double z;
        int min_shadowed;
        double max_acne;
    } cases[] = { { "mesh", -2.5, 1.0, 1000, 0.002 }, { "mesh", 0.0, 0.1, 100, 0.002 },
        { "points", -2.5, 1.0, 1000, 0.04 }, { "points", 0.0, 0.1, 100, 0.04 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.floor << " floor, occluder at height " << c.z);
        grazing_scene scene(f(), c.x, c.z, std::string(c.floor) == "points");
        scene.draw(320, 240);
        ASSERT_NE(scene.resources(), nullptr);
        scene.make_shadow_map();
        ASSERT_NE(scene.resources()->shadow_map_texture_id, 0);
        const QImage frame = scene.draw(320, 240);
        const shadow_tally t = tally_floor(scene, frame);
        ASSERT_GT(t.lit, 5000);
        ASSERT_GT(t.shadowed, c.min_shadowed);
        const double acne = double(t.acne) / t.lit;
        std::printf("%s floor, occluder at %.1f: lit floor pixels %d, acne %d (%.4f); shadowed %d, coloured %d\n", c.floor,
            c.z, t.lit, t.acne, acne, t.shadowed, t.leaks);
        EXPECT_LT(acne, c.max_acne);
        EXPECT_EQ(t.leaks, 0);
    }
}

// A projector whose image has no pixels gives no shadow map: a warning, and the item keeps the map
// it had. The program goes on.
TEST_F(ShadowMaps, AProjectorOfNoSizeGetsNoShadowMapAndAWarning)
{
    grazing_scene scene(f());
    scene.view.draw_at(64, 48);
    ASSERT_NE(scene.resources(), nullptr);
    scene.camera->getProjection()->setResolution(64, 64);
    scene.make_shadow_map();
    const std::int32_t kept = scene.resources()->shadow_map_texture_id;
    ASSERT_NE(kept, 0);
    const std::size_t pooled = texture_pool::instance().size();
    const struct
    {
        int width;
        int height;
    } sizes[] = { { 0, 0 }, { 0, 64 }, { 64, 0 }, { -1, 64 }, { 64, -8 } };
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        scene.camera->getProjection()->setResolution(s.width, s.height);
        log_capture logs;
        scene.make_shadow_map();
        EXPECT_EQ(scene.resources()->shadow_map_texture_id, kept);
        EXPECT_EQ(texture_pool::instance().size(), pooled);
        const std::string warning
            = QStringLiteral("Cannot create a shadow map of resolution %1 x %2 for camera Grazing projector: the camera's image has no pixels.")
                  .arg(s.width)
                  .arg(s.height)
                  .toStdString();
        EXPECT_EQ(logs.count(8, warning), 1u);
        EXPECT_EQ(logs.count(128, warning), 1u);
        EXPECT_TRUE(logs.containing("updated").empty());
    }
}
