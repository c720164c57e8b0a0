/*
 * Checks the point clouds an offscreen surface produces when it scans a scene as a flat grid, a
 * cylinder panorama or a cube map. The successful scans look at walls placed at known distances,
 * so hits, coordinates and depths can be compared with plain trigonometry; the other cases expect
 * a refusal or a cancel to give no result. A scan_scene supplies the main view, the surface that
 * shares its resources and the items, which must outlive the surface's renderer. Progress and
 * cancellation run through a W5Thread passed to the scan, and cancel_from_another_thread stops a
 * scan at a repeatable point.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/Thread.h>
#include <zk_utils/utils_error.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// Owns everything a scan needs. The surface works with the main view's camera and shared
// resources, so main has to exist before the surface is made.
struct scan_scene
{
    explicit scan_scene(QOpenGLFunctions_3_3_Core* f)
        : main(f, true)
    {
        // Without lighting the rendered colour stays close to the item's own; the grid test relies
        // on this when it wants a red of at least 190 from a wall of 200.
        main.camera->get_draw_options().light().enabled = false;
        surface = std::make_unique<offscreen_rendering_surface>(main.camera.get());
        surface->renderer()->init_from_shared_resources(main.renderer->shared_resources());
        surface->renderer()->render_models_set_policy_on();
    }
    ~scan_scene()
    {
        // Reset by hand because members are destroyed in reverse order: the items would otherwise
        // go first, while the surface's renderer still exists and was given raw pointers to them.
        surface.reset();
        // The main view is destroyed after this body, so its slot is made current beforehand.
        make_slot_current(0);
    }
    void add(std::unique_ptr<UnstructuredPointCloudItem> item)
    {
        // The renderer gets the raw pointer and the vector keeps ownership. Moving the unique_ptr,
        // or growing the vector later, leaves the item's address unchanged.
        surface->renderer()->add_item(item.get());
        items.push_back(std::move(item));
    }

    render_view main;
    std::unique_ptr<offscreen_rendering_surface> surface;
    std::vector<std::unique_ptr<UnstructuredPointCloudItem>> items;
};

// Blocks the scan at its first progress report until another thread has canceled it.
struct cancel_from_another_thread
{
    // Two promises form a handshake: the first progress report fulfils first, the canceller then
    // cancels the thread and fulfils canceled, and only then does the report return to the scan.
    // Declare this object after the W5Thread, so that its destructor joins the canceller while the
    // W5Thread still exists.
    explicit cancel_from_another_thread(W5Thread& thread)
    {
        // The direct connection runs the lambda inside the emitting call, so waiting here holds up
        // the scan itself; a queued one would let it run on.
        QObject::connect(&thread, &W5Thread::updateProgress, &thread, [this](int) {
            if (reported)
                return;
            // Later reports must return early, because setting a promise a second time throws.
            reported = true;
            first.set_value();
            // The wait is bounded, so a cancel that never comes leads to a failed test and not to
            // a hang.
            canceled_future.wait_for(std::chrono::seconds(30));
        }, Qt::DirectConnection);
        canceller = std::thread([this, &thread] {
            if (first_future.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
                thread.cancelProcess();
            // Fulfilled after a timeout as well, so a waiting progress report is released either
            // way.
            canceled.set_value();
        });
    }
    ~cancel_from_another_thread()
    {
        // If the scan never reported, the canceller is still waiting for first; fulfilling it here
        // lets the join finish without sitting out the 60 seconds.
        if (!reported)
            first.set_value();
        canceller.join();
    }

    bool reported = false;
    std::promise<void> first;
    // Taken from the promise during member initialisation, so each promise must stay declared
    // before its future.
    std::future<void> first_future = first.get_future();
    std::promise<void> canceled;
    std::future<void> canceled_future = canceled.get_future();
    std::thread canceller;
};

} // namespace

class VirtualScans : public gl_fixture
{ };

TEST_F(VirtualScans, AGridScanPutsPointsOnTheSurfacesWithRowZeroAtTheTop)
{
    scan_scene scene(f());
    // A wall 20 units in front of the camera covering only the upper half of the view.
    const Eigen::Affine3d fromEye = scene.main.camera->get_camera()->safeGetGlobalCameraViewMatrix().inverse();
    // Given in eye coordinates, where the camera looks along -z. With a half height of 7 around y
    // = 7, the wall's lower edge lies at y = 0, the middle of the view.
    const Eigen::Vector3d centre = fromEye * Eigen::Vector3d(0, 7, -20);
    scene.add(make_wall_item(centre, fromEye.linear() * Eigen::Vector3d::UnitX(), fromEye.linear() * Eigen::Vector3d::UnitY(), 17.0,
        7.0, 0.12, QColor(200, 40, 40)));
    const std::unique_ptr<GridPointCloud> grid = scene.surface->scan(kViewWidth, kViewHeight);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->getWidth(), kViewWidth);
    ASSERT_EQ(grid->getHeight(), kViewHeight);
    const ColorType* depth = grid->findColor(QStringLiteral("Depth"));
    const ColorType* color = grid->findColor(QStringLiteral("Color RGB"));
    ASSERT_TRUE(depth && color);
    // Mismatches are counted and checked once at the end, so a broken scan does not print a
    // failure for every pixel.
    int hits = 0, wrong = 0;
    for (int row = 0; row < kViewHeight; ++row) {
        for (int column = 0; column < kViewWidth; ++column) {
            const int i = row * kViewWidth + column;
            // Bit 0 of the status marks a cell that has no point.
            const bool geometry = !(grid->getPointStatus()[i].status & 1u);
            // Rows above the view's middle see the wall (one row of tolerance at its lower edge).
            if (row < kViewHeight / 2 - 1)
                wrong += !geometry;
            // The two middle rows are left undecided. With a height of 100, rows 0 to 48 must hit,
            // rows 51 to 99 must miss, and 49 and 50 may do either.
            if (row > kViewHeight / 2)
                wrong += geometry;
            if (!geometry)
                continue;
            ++hits;
            const float* p = grid->points() + 3 * i;
            // Points are in the camera's frame, so the wall has z = -20 while its depth is the
            // positive 20.
            wrong += std::abs(p[2] + 20.0f) > 0.05f;
            wrong += std::abs(depth->data<float>()[i] - 20.0f) > 0.05f;
            wrong += color->data<zk::color_rgb<unsigned char>>()[i].r < 190;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(hits, kViewWidth * kViewHeight / 3);
    // The cloud carries the camera's matrix, which is what places its camera-frame points in the
    // world.
    EXPECT_TRUE(grid->safeGetGlobalModelViewMatrix().isApprox(scene.main.camera->get_camera()->safeGetGlobalModelViewMatrix()));
}

TEST_F(VirtualScans, ACylindricalScanSamplesAzimuthsFromItsStartAndLeavesEmptyColumnsEmpty)
{
    scan_scene scene(f());
    CylinderCamera cylinder;
    // The camera frame at the origin, y up; a wall across +x of its eye frame at distance 5.
    cylinder.setCameraView(zk::Pose(Eigen::Affine3d::Identity()));
    CylinderProjection* cp = cylinder.getProjection();
    // 36 columns over 360 degrees put column c at c * 10 degrees.
    cp->setResolution(36, 8);
    cp->setStartAngle(0);
    cp->setEndAngle(360);
    cp->setRadius(1.0);
    cp->setHeight(2.0);
    cp->setNearPlane(0.1);
    cp->setFarPlane(50);
    scene.add(make_wall_item({ 5, 0, 0 }, { 0, 0, 1 }, { 0, 1, 0 }, 2.0, 2.0, 0.02, QColor(40, 200, 40)));
    W5Thread thread;
    const std::unique_ptr<GridPointCloud> grid = scene.surface->scan(&cylinder, &thread);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->getWidth(), 36);
    ASSERT_EQ(grid->getHeight(), 8);
    // Progress counts finished columns, so a complete scan ends at 36.
    EXPECT_EQ(thread.progressValue(), 36u);
    const float* depth = grid->findColor(QStringLiteral("Depth"))->data<float>();
    for (int column = 0; column < 36; ++column) {
        const double azimuth = column * 10.0;
        // The wall spans atan(2 / 5) = 21.8 degrees to both sides of +x.
        const double off = std::min(azimuth, 360.0 - azimuth);
        for (int row = 0; row < 8; ++row) {
            SCOPED_TRACE(testing::Message() << "column " << column << " row " << row);
            const int i = row * 36 + column;
            const bool geometry = !(grid->getPointStatus()[i].status & 1u);
            // Columns 3 to 33 must be empty and 0, 1 and 35 must hit; columns 2 and 34, at 20
            // degrees, are too near the wall's edge to judge.
            if (off > 25.0) {
                EXPECT_FALSE(geometry);
                continue;
            }
            if (off > 18.0)
                continue;
            ASSERT_TRUE(geometry);
            const float* p = grid->points() + 3 * i;
            // Along (cos a, 0, sin a) of the eye frame, on the wall x = 5.
            EXPECT_NEAR(p[0], 5.0, 0.05);
            // atan2 returns -180 to 180 degrees, so 350 is compared as -10.
            EXPECT_NEAR(std::atan2(p[2], p[0]) * 180.0 / M_PI, azimuth > 180 ? azimuth - 360 : azimuth, 1.0);
            // Depth is measured horizontally and is the same in every row: column 1 expects 5 /
            // cos(10 degrees), about 5.08.
            EXPECT_NEAR(depth[i], 5.0 / std::cos(off * M_PI / 180.0), 0.05);
            // Rows from the top: the highest row has the largest y.
            if (row > 0)
                EXPECT_LT(p[1], grid->points()[3 * (i - 36) + 1]);
        }
    }
}

TEST_F(VirtualScans, ACylindricalScanRefusesMorePixelsThanACloudHolds)
{
    scan_scene scene(f());
    CylinderCamera cylinder;
    cylinder.setCameraView(zk::Pose(Eigen::Affine3d::Identity()));
    CylinderProjection* cp = cylinder.getProjection();
    cp->setRadius(1.0);
    cp->setHeight(2.0);
    cp->setNearPlane(0.1);
    cp->setFarPlane(50);
    // With a wall in the scene, a missing result cannot be put down to there being nothing to
    // scan.
    scene.add(make_wall_item({ 5, 0, 0 }, { 0, 0, 1 }, { 0, 1, 0 }, 2.0, 2.0, 0.02, QColor(40, 200, 40)));
    W5Thread thread;
    // Rows within what a framebuffer takes; columns x rows beyond 2^32 cells.
    for (const auto& [columns, rows] : { std::pair { 300000, 16384 }, std::pair { 65536, 65537 } }) {
        SCOPED_TRACE(testing::Message() << columns << " x " << rows);
        // 65536 x 65537 is 4,295,032,832, one row beyond 2^32; a 32-bit product would wrap to
        // 65,536 and look harmless.
        cp->setResolution(columns, rows);
        ASSERT_EQ(cp->getResolutionWidth(), columns);
        ASSERT_EQ(cp->getResolutionHeight(), rows);
        // A new capture for each size keeps the first size's message from satisfying the second
        // check.
        zk::test_support::log_capture logs;
        EXPECT_FALSE(scene.surface->scan(&cylinder, &thread));
        EXPECT_FALSE(logs.containing(QStringLiteral("During cylindrical virtual scan: The cylindrical camera's %1 x %2 pixels "
                                                 "are more than a scan can hold.")
                                      .arg(columns)
                                      .arg(rows)
                                      .toStdString())
                      .empty());
        // The refusal has to come before any column is scanned.
        EXPECT_EQ(thread.progressValue(), 0u);
    }
}

TEST_F(VirtualScans, CubeMapsCheckTheirSizeAndProjection)
{
    scan_scene scene(f());
    scene.add(make_wall_item({ 0, 0, -5 }, { 1, 0, 0 }, { 0, 1, 0 }, 3.0, 3.0, 0.05, QColor(40, 40, 200)));
    SphereCamera sphere;
    sphere.setObjectName(QStringLiteral("Station 1"));
    sphere.setCameraView(zk::Pose(Eigen::Affine3d::Identity()));
    sphere.getProjection()->setNearPlane(0.1);
    sphere.getProjection()->setFarPlane(50);
    W5Thread thread;

    sphere.getProjection()->setResolution(3, 2);
    {
        zk::test_support::log_capture logs;
        const auto small = scene.surface->scan_cubemap(&sphere, &thread);
        ASSERT_FALSE(small);
        EXPECT_EQ(small.error(), zk::make_error_code(zk::utils_error::invalid_panorama_size));
        EXPECT_EQ(logs.containing("Invalid panorama image size for camera \"Station 1\"").size(), 1u);
    }
    // The smallest size used here that is accepted: 4 x 2 gives six faces of one pixel each.
    sphere.getProjection()->setResolution(4, 2);
    const auto faces = scene.surface->scan_cubemap(&sphere, &thread);
    ASSERT_TRUE(faces);
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE((*faces)[std::size_t(k)]) << k;
        EXPECT_EQ((*faces)[std::size_t(k)]->getWidth(), 1);
        EXPECT_EQ((*faces)[std::size_t(k)]->getHeight(), 1);
        // Only the face ahead sees the wall.
        EXPECT_EQ((*faces)[std::size_t(k)]->getPointStatus()[0].status & 1u, k == 0 ? 0u : 1u) << k;
    }
    EXPECT_NEAR((*faces)[0]->findColor(QStringLiteral("Depth"))->data<float>()[0], 5.0f, 0.05f);

    sphere.getProjection()->setFarPlane(0.1); // near = far: a projection that is not finite
    // The 4 x 2 size still applies, so the size check passes and the projection is what fails.
    const auto broken = scene.surface->scan_cubemap(&sphere, &thread);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), zk::make_error_code(zk::utils_error::invalid_projection_matrix));
}

TEST_F(VirtualScans, ACancelFromAnotherThreadEndsBothPanoramaScansWithoutAResult)
{
    scan_scene scene(f());
    scene.add(make_wall_item({ 0, 0, -5 }, { 1, 0, 0 }, { 0, 1, 0 }, 3.0, 3.0, 0.05, QColor(40, 40, 200)));
    {
        CylinderCamera cylinder;
        cylinder.getProjection()->setResolution(360, 4);
        cylinder.getProjection()->setStartAngle(0);
        cylinder.getProjection()->setEndAngle(360);
        W5Thread thread;
        cancel_from_another_thread cancel(thread);
        EXPECT_EQ(scene.surface->scan(&cylinder, &thread), nullptr);
        // Shows that the scan had started, so the null result is not an early refusal.
        EXPECT_TRUE(cancel.reported);
    }
    {
        SphereCamera sphere;
        sphere.getProjection()->setResolution(16, 8);
        W5Thread thread;
        cancel_from_another_thread cancel(thread);
        const auto faces = scene.surface->scan_cubemap(&sphere, &thread);
        // Faces done before the cancel are not handed out as if the scan had succeeded.
        ASSERT_FALSE(faces);
        EXPECT_EQ(faces.error(), zk::make_error_code(zk::utils_error::processing_canceled));
    }
}
