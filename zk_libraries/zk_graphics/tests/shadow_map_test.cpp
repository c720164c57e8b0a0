#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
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
