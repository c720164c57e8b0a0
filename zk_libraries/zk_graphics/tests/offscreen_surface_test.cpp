/*
 * Renders small point clouds through offscreen surfaces and compares the pixels, depths, refusals,
 * points budget and context slots with those of a main render_view. A surface is built on the main
 * view's camera and its renderer takes over the main renderer's shared resources, so both work
 * with one points loader. Items or a project model are set on the surface's renderer, and then a
 * screenshot or depth call draws them. A surface holds one slot of gl_context_pool until it is
 * destroyed, while the main view uses slot 0, so the tests make slot 0 current before the main
 * view draws again or goes away.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Projection.h>
#include <W5Db/TreeItemModel.h>

#include <QElapsedTimer>
#include <QThread>

#include <cmath>
#include <list>

using namespace zk::graphics;
using namespace zk::graphics::test;
using zk::test_support::log_capture;

namespace {

// A surface on the main renderer's resources, as every user makes one.
std::unique_ptr<offscreen_rendering_surface> surface_for(const render_view& main)
{
    // The camera is the main view's own, so both share one viewpoint. The shared resources are
    // taken over before the draw policy is set, and the caller still has to add the items.
    auto surface = std::make_unique<offscreen_rendering_surface>(main.camera.get());
    surface->renderer()->init_from_shared_resources(main.renderer->shared_resources());
    surface->renderer()->render_models_set_policy_on();
    return surface;
}

// Gives the window depth, from 0 at the near plane to 1 at the far plane, of a point distance
// units ahead. The camera looks down -z, hence the minus sign; dividing by w gives -1 to 1, and
// halving and adding 0.5 maps that to 0 to 1. The point lies on the view axis, so for other pixels
// the distance must be measured along that axis.
double window_depth_of(const camera_manager& camera, double distance)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Vector4d clip = projection->getProjectionMatrix() * Eigen::Vector4d(0, 0, -distance, 1);
    return clip.z() / clip.w() * 0.5 + 0.5;
}

} // namespace

class OffscreenSurface : public gl_fixture
{ };

TEST_F(OffscreenSurface, ScreenshotAndDepthShowKnownPointsInOrderOverTheBackground)
{
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    // Both clouds use the same two pixels, so each has a near and a far candidate: at column 8,
    // row 6 the red point at 5 has to hide the blue one at 40. With the light off, the stored
    // colours can be compared within 1.
    const std::vector<rt_point> nearSet { { 8, 6, 5.0, QColor(250, 30, 30) }, { 40, 30, 12.0, QColor(30, 250, 30) } };
    const std::vector<rt_point> farSet { { 8, 6, 40.0, QColor(30, 30, 250) }, { 40, 30, 60.0, QColor(250, 250, 30) } };
    auto nearItem = make_cloud_item(*main.camera, nearSet, cloud_colors::rgb);
    auto farItem = make_cloud_item(*main.camera, farSet, cloud_colors::rgb);
    {
        auto surface = surface_for(main);
        // The renderer gets plain pointers and the test keeps ownership. The items are declared
        // outside this block so that they outlive the surface.
        surface->renderer()->add_item(farItem.get());
        surface->renderer()->add_item(nearItem.get());
        for (int round = 0; round < 2; ++round) { // a second operation lands in its own framebuffer too
            const QImage image = surface->take_screenshot(kViewWidth, kViewHeight, false);
            ASSERT_EQ(image.size(), QSize(kViewWidth, kViewHeight));
            for (const auto& p : nearSet) {
                const QColor c = pixel_of(image, p);
                EXPECT_NEAR(c.red(), p.color.red(), 1) << round;
                EXPECT_NEAR(c.green(), p.color.green(), 1);
                EXPECT_NEAR(c.blue(), p.color.blue(), 1);
            }
            EXPECT_EQ(image.pixelColor(0, 0), QColor(0x33, 0x33, 0x33));
        }
        const std::vector<float> depth = surface->read_depth(kViewWidth, kViewHeight);
        ASSERT_EQ(depth.size(), std::size_t(kViewWidth * kViewHeight));
        for (const auto& p : nearSet) {
            const float d = depth[std::size_t(p.column + p.row * kViewWidth)]; // bottom row first
            EXPECT_NEAR(d, window_depth_of(*main.camera, p.distance), 1e-5) << p.column;
        }
        // No point covers the bottom-left pixel, so its depth stays at the far end of the range.
        EXPECT_FLOAT_EQ(depth[0], 1.0f);
        const auto both = surface->read_depth_and_image(kViewWidth, kViewHeight);
        // The image starts with the top row, unlike the depth values, so the row is flipped: row
        // 30 from the bottom is image row kViewHeight - 31.
        EXPECT_NEAR(both.first.pixelColor(nearSet[1].column, kViewHeight - 1 - nearSet[1].row).green(), 250, 1);
        EXPECT_EQ(both.second, depth);
    }
    // The surface is gone by now, and the main view's teardown should find its own context
    // current.
    make_slot_current(0);
}

TEST_F(OffscreenSurface, SizeLimitIsTheMaximumTextureSize)
{
    render_view main(f(), true);
    // The limit holds for each side by itself, not for the area. If it were 16384, a 16384 x 1
    // frame would be drawn and a 16385 x 1 frame refused.
    const int maximum = main.renderer->max_texture_size();
    ASSERT_GT(maximum, 0);
    {
        auto surface = surface_for(main);
        // The maximum itself renders (one row keeps it small).
        EXPECT_EQ(surface->take_screenshot(maximum, 1, false).size(), QSize(maximum, 1));
        log_capture logs;
        const QString expected = QStringLiteral("Cannot take a screenshot of resolution %1 x %2. Maximum dimension allowed is %3.")
                                     .arg(maximum + 1)
                                     .arg(1)
                                     .arg(maximum);
        EXPECT_TRUE(surface->take_screenshot(maximum + 1, 1, false).isNull());
        EXPECT_EQ(logs.count(8, expected.toStdString()), 1u);
        EXPECT_EQ(logs.count(128, expected.toStdString()), 1u);
        // Here the width is fine and only the height is too large, so both sides have to be
        // checked. A refusal shows as a null image and an empty depth vector, not as an exception.
        const auto both = surface->read_depth_and_image(1, maximum + 1);
        EXPECT_TRUE(both.first.isNull());
        EXPECT_TRUE(both.second.empty());
        EXPECT_TRUE(surface->read_depth(maximum + 1, 2).empty());
        EXPECT_FALSE(logs.containing("Cannot do offline rendering on a frame of resolution").empty());
    }
    make_slot_current(0);
}

TEST_F(OffscreenSurface, AScreenshotLeavesTheMainViewsResourcesAndBudgetAlone)
{
    render_view main(f(), true);
    TreeItemModel model;
    auto cloud = make_cloud_item(*main.camera, { { 20, 20, 8.0, QColor(250, 0, 0) } }, cloud_colors::rgb);
    UnstructuredPointCloudItem* item = cloud.get();
    // After release() the unique_ptr no longer owns the item, so the plain pointer saved above is
    // what the later checks query.
    model.addItem(cloud.release());
    main.renderer->render_project_policy_on(&model);
    main.draw();
    deferred_points_loader& loader = *main.renderer->points_loader();
    zk::db::rendering_resources* resources = item->rendering_resources();
    ASSERT_NE(resources, nullptr);
    // Read after main.draw(), when the cloud is already loaded, so that a surface loading it again
    // or dropping it would change the number.
    const auto loaded = loader.tot_points_loaded_in_gpu();
    // An arbitrary limit that is easy to recognise: if a surface resets or raises it, the
    // comparisons below fail.
    loader.set_max_points_to_load_in_gpu(123456);
    {
        // No backup recorded: the budget must stay as it is.
        offscreen_rendering_surface surface(main.camera.get());
        surface.renderer()->init_from_shared_resources(main.renderer->shared_resources());
        surface.renderer()->render_project_policy_on(&model);
        EXPECT_FALSE(surface.take_screenshot(kViewWidth, kViewHeight, false).isNull());
    }
    make_slot_current(0);
    EXPECT_EQ(loader.max_points_to_load_in_gpu(), 123456u);
    EXPECT_EQ(item->rendering_resources(), resources);
    EXPECT_EQ(loader.tot_points_loaded_in_gpu(), loaded);
    EXPECT_FLOAT_EQ(loader.cloud_loaded_fraction(item), 1.0f);
    {
        // Recorded and raised for a whole-scene capture: put back afterwards.
        offscreen_rendering_surface surface(main.camera.get());
        surface.renderer()->init_from_shared_resources(main.renderer->shared_resources());
        // Gives the surface the value to restore, 123456 here. It has to be read before the
        // capture, because afterwards the loader reports 0xFFFFFFFF, and it does so until the
        // surface is destroyed at the end of this block.
        surface.set_backup_max_gpu_points(main.renderer->max_points_to_load_in_gpu());
        surface.renderer()->render_project_policy_on(&model);
        EXPECT_FALSE(surface.read_depth_and_image(kViewWidth, kViewHeight).first.isNull());
        EXPECT_EQ(loader.max_points_to_load_in_gpu(), 0xFFFFFFFFu);
    }
    make_slot_current(0);
    EXPECT_EQ(loader.max_points_to_load_in_gpu(), 123456u);
    // The main view draws on without rebuilding anything.
    EXPECT_NE(pixel_of(main.draw(), { 20, 20, 8.0, {} }), QColor(0x33, 0x33, 0x33));
    EXPECT_EQ(item->rendering_resources(), resources);
    // Takes back the test's own limit, then releases the item's resources while the item still
    // exists: the model is declared after main and so is destroyed first.
    loader.set_max_points_to_load_in_gpu(deferred_points_loader::DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU);
    main.renderer->release_all_item_resources();
}

TEST_F(OffscreenSurface, WithEverySlotTakenConstructionThrowsAndTakesNoSlot)
{
    render_view main(f(), true);
    auto& pool = gl_context_pool::instance();
    // The main view already holds one slot. With eight in the pool, seven surfaces use up the rest
    // and the extra one would need a ninth.
    const int free = pool.available_contexts();
    ASSERT_EQ(free, MAX_OPENGL_CONTEXTS - 1);
    // A std::list builds each surface in a node of its own and never relocates it, so the type
    // needs to be neither copyable nor movable.
    std::list<offscreen_rendering_surface> surfaces;
    for (int i = 0; i < free; ++i)
        surfaces.emplace_back(main.camera.get());
    EXPECT_EQ(pool.available_contexts(), 0);
    // An exhausted pool is reported by throwing a QString, which a handler for std::exception
    // would not catch.
    try {
        offscreen_rendering_surface extra(main.camera.get());
        ADD_FAILURE() << "a ninth context was lent";
    } catch (const QString& text) {
        EXPECT_EQ(text, QStringLiteral("Error while creating a new Offscreen Rendering Surface: there are no GL contexts available!"));
    }
    // No destructor runs for an object whose constructor threw, so the count has to be right
    // without one: still 0 here, and back to free only once the list is cleared.
    EXPECT_EQ(pool.available_contexts(), 0);
    surfaces.clear();
    EXPECT_EQ(pool.available_contexts(), free);
    make_slot_current(0);
}

TEST_F(OffscreenSurface, RepeatedSurfacesLeaveNoBytesBehind)
{
    render_view main(f(), true);
    auto cloud = make_cloud_item(*main.camera, { { 20, 20, 8.0, QColor(250, 0, 0) } }, cloud_colors::rgb);
    main.renderer->add_item(cloud.get());
    main.draw();
    auto& pool = gl_context_pool::instance();
    // The baseline is taken after a main draw, so the cloud's own buffers are already in it and
    // only what the surfaces leave behind can raise the totals.
    const auto buffers = pool.tot_bytes_allocated_gl_buffers();
    const auto framebuffers = pool.tot_bytes_allocated_gl_framebuffers();
    const auto gbuffers = pool.tot_bytes_allocated_g_buffers();
    const auto textures = pool.tot_bytes_allocated_textures();
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto surface = surface_for(main);
        surface->renderer()->add_item(cloud.get());
        ASSERT_FALSE(surface->take_screenshot(32, 24, false).isNull());
    }
    make_slot_current(0);
    // Resources that were given up may still wait in the trashbin and count as allocated. It is
    // emptied with slot 0 current because OpenGL deletes objects through the current context.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
    EXPECT_EQ(pool.tot_bytes_allocated_gl_buffers(), buffers);
    EXPECT_EQ(pool.tot_bytes_allocated_gl_framebuffers(), framebuffers);
    EXPECT_EQ(pool.tot_bytes_allocated_g_buffers(), gbuffers);
    EXPECT_EQ(pool.tot_bytes_allocated_textures(), textures);
    EXPECT_EQ(pool.available_contexts(), MAX_OPENGL_CONTEXTS - 1);
    main.renderer->release_all_item_resources();
}

TEST_F(OffscreenSurface, AScreenshotOnAWorkerThreadWhileTheMainViewDrawsEqualsOneOnTheGuiThread)
{
    render_view main(f(), true);
    const std::vector<rt_point> points { { 8, 6, 5.0, QColor(250, 30, 30) }, { 40, 30, 12.0, QColor(30, 250, 30) },
        { 20, 40, 30.0, QColor(30, 30, 250) } };
    auto cloud = make_cloud_item(*main.camera, points, cloud_colors::rgb);
    main.renderer->add_item(cloud.get());
    const QImage mainImage = main.draw();
    auto& pool = gl_context_pool::instance();

    auto surface = surface_for(main);
    surface->renderer()->add_item(cloud.get());
    const QImage onGui = surface->take_screenshot(kViewWidth, kViewHeight, false);
    ASSERT_FALSE(onGui.isNull());
    ASSERT_NEAR(pixel_of(onGui, points[1]).green(), 250, 2);
    // An OpenGL context can be current in only one thread at a time, so the GUI thread switches to
    // slot 0 before it lends the surface's context.
    make_slot_current(0);

    std::vector<QImage> onWorker;
    // A start value that matches no slot, so a worker that never stored its record fails the
    // comparison with slot.
    int workerRecord = -2;
    const int slot = surface->context_index();
    QThread* gui = QThread::currentThread();
    // The lambda captures by reference, so the GUI thread reads onWorker and workerRecord only
    // after wait() has returned. The thread holding the context is the one that passes it on: the
    // GUI thread lends it before start(), and the worker gives it back as its last step.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (int i = 0; i < 6; ++i)
            onWorker.push_back(surface->take_screenshot(kViewWidth, kViewHeight, false));
        // This thread's record, not the GUI thread's.
        workerRecord = pool.current_context_id();
        surface->move_context_to_thread(gui);
    }));
    surface->move_context_to_thread(worker.get());
    // Lent away: the GUI thread cannot draw with it meanwhile.
    EXPECT_TRUE(surface->take_screenshot(4, 4, false).isNull());
    worker->start();
    int mainFrames = 0;
    QElapsedTimer bound;
    bound.start();
    // The bound of 120000 ms, two minutes, ends the loop if the worker hangs. Each pass also
    // checks that the worker's current context does not show up in the GUI thread's record.
    while (!worker->isFinished() && bound.elapsed() < 120000) {
        EXPECT_EQ(pool.current_context_id(), 0);
        EXPECT_EQ(main.draw(), mainImage) << "main frame " << mainFrames;
        ++mainFrames;
    }
    ASSERT_TRUE(worker->wait(120000));
    // Without at least one main frame drawn before the worker was seen to finish, the test would
    // say nothing about drawing side by side.
    EXPECT_GT(mainFrames, 0);
    EXPECT_EQ(workerRecord, slot);
    ASSERT_EQ(onWorker.size(), 6u);
    for (std::size_t i = 0; i < onWorker.size(); ++i)
        EXPECT_EQ(onWorker[i], onGui) << "worker screenshot " << i;
    // Given back: the GUI thread draws with it again and the surface goes cleanly.
    EXPECT_EQ(surface->take_screenshot(kViewWidth, kViewHeight, false), onGui);
    // Destroyed before the end of the scope so that its slot is back in the pool when the free
    // ones are counted.
    surface.reset();
    make_slot_current(0);
    EXPECT_EQ(pool.available_contexts(), MAX_OPENGL_CONTEXTS - 1);
    main.renderer->release_all_item_resources();
}
