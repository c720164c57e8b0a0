/*
 * Tests that a gl_viewport borrows a GL context from the shared pool at its first frame and gives
 * it back when released, closed or destroyed. A render_view named main owns the camera and the
 * shared resources; shown_viewport builds further windows on top of them, and the same cloud item
 * is added to each renderer that draws it. The pool's counters are read before and after to show
 * that nothing is kept. Tests that free item resources make slot 0 current first, because the
 * viewports render in contexts of their own.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_viewport.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <list>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// Returns an exposed window that has not rendered yet, so it holds no pool slot. It draws with
// main's camera and resources, so main must outlive it; the tests declare main first for that
// reason.
std::unique_ptr<gl_viewport> shown_viewport(const render_view& main)
{
    auto viewport = std::make_unique<gl_viewport>(main.camera.get(), gl_viewport::default_renderer);
    // Has to come before the first frame, which draws with these resources.
    viewport->set_shared_resources(main.renderer->shared_resources());
    viewport->resize(kViewWidth, kViewHeight);
    viewport->show();
    EXPECT_TRUE(wait_exposed(*viewport));
    return viewport;
}

// Reads the second field of statm, the resident pages, and counts 4 KiB for each: 25000 pages give
// 100000. It returns 0 where the file can't be read, and the growth check, a strict comparison,
// then fails.
long resident_kib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * 4 : 0;
}

} // namespace

class Viewport : public gl_fixture
{ };

TEST_F(Viewport, DrawsTheSharedSceneAndGivesItsContextBack)
{
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    const rt_point lone { 20, 12, 8.0, QColor(240, 120, 30) };
    auto item = make_cloud_item(*main.camera, { lone }, cloud_colors::rgb);
    main.renderer->add_item(item.get());
    main.draw();
    auto& pool = gl_context_pool::instance();
    // Read after main has drawn, so that the comparisons below see the viewport's slot alone.
    const int free = pool.available_contexts();
    {
        auto viewport = shown_viewport(main);
        viewport->renderer()->add_item(item.get());
        viewport->render_now();
        ASSERT_TRUE(viewport->is_initialized());
        EXPECT_EQ(pool.available_contexts(), free - 1);
        const std::vector<Eigen::Vector4f> colours = viewport->get_rgba_float_color_buffer();
        ASSERT_EQ(colours.size(), std::size_t(kViewWidth * kViewHeight));
        // Pixels are stored row by row, so column 20 of row 12 is at 20 + 12 * 64 = 788 in a view
        // 64 wide.
        const Eigen::Vector4f c = colours[std::size_t(lone.column + lone.row * kViewWidth)];
        EXPECT_NEAR(c.x(), 240 / 255.0, 0.01);
        EXPECT_NEAR(c.y(), 120 / 255.0, 0.01);
        // Pixel 0 is far from the lone point and shows the background, 0x33 / 255 = 0.2.
        EXPECT_NEAR(colours[0].x(), 0x33 / 255.0, 0.01);
        // Released twice: the second does nothing.
        viewport->release_rendering_resources();
        viewport->release_rendering_resources();
        EXPECT_EQ(pool.available_contexts(), free);
        viewport->render_now(); // a fresh context at the next frame
        EXPECT_EQ(pool.available_contexts(), free - 1);
    }
    // Destroyed while initialised: the slot comes back and the item keeps its resources.
    EXPECT_EQ(pool.available_contexts(), free);
    EXPECT_NE(item->rendering_resources(), nullptr);
    make_slot_current(0);
    main.renderer->release_all_item_resources();
}

// Takes slots until the pool is empty, then expects the next first frame to throw a QString and
// leave the viewport uninitialised.
TEST_F(Viewport, WithEverySlotTakenTheNextViewportRefuses)
{
    render_view main(f(), true);
    auto& pool = gl_context_pool::instance();
    std::list<std::unique_ptr<gl_viewport>> viewports;
    while (pool.available_contexts() > 0) {
        viewports.push_back(shown_viewport(main));
        viewports.back()->render_now();
    }
    // Creating and showing still works with an empty pool, as the slot is asked for in
    // render_now().
    auto extra = shown_viewport(main);
    try {
        extra->render_now();
        ADD_FAILURE() << "a ninth context was lent";
    } catch (const QString& text) {
        EXPECT_EQ(text, QStringLiteral("Error while creating a new GL Viewport: there are no GL contexts available!"));
    }
    EXPECT_FALSE(extra->is_initialized());
    viewports.clear();
    // The refused viewport is still alive here; the count shows that it holds no slot.
    EXPECT_EQ(pool.available_contexts(), MAX_OPENGL_CONTEXTS - 1);
    make_slot_current(0);
}

// Repeats the whole life of a viewport and compares the pool's byte counters exactly, and the
// memory of the process within 5 percent.
TEST_F(Viewport, HundredOpenCloseCyclesLeaveNoBytesAndNoGrowth)
{
    render_view main(f(), true);
    auto item = make_cloud_item(*main.camera, { { 20, 12, 8.0, QColor(240, 120, 30) } }, cloud_colors::rgb);
    main.renderer->add_item(item.get());
    main.draw();
    auto& pool = gl_context_pool::instance();
    const auto buffers = pool.tot_bytes_allocated_gl_buffers();
    const auto gbuffers = pool.tot_bytes_allocated_g_buffers();
    const auto framebuffers = pool.tot_bytes_allocated_gl_framebuffers();
    long firstResident = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        {
            auto viewport = shown_viewport(main);
            viewport->renderer()->add_item(item.get());
            viewport->render_now();
            ASSERT_FALSE(viewport->get_rgba_float_color_buffer().empty());
        }
        // Lets Qt handle the events left by the destroyed window before memory is measured or the
        // next window opens.
        QCoreApplication::processEvents();
        // The baseline is taken after the first cycle, so one-time allocations are already in it.
        // From 100000 KiB the limit would be 105000.
        if (cycle == 0)
            firstResident = resident_kib();
    }
    make_slot_current(0);
    EXPECT_EQ(pool.tot_bytes_allocated_gl_buffers(), buffers);
    EXPECT_EQ(pool.tot_bytes_allocated_g_buffers(), gbuffers);
    EXPECT_EQ(pool.tot_bytes_allocated_gl_framebuffers(), framebuffers);
    EXPECT_EQ(pool.available_contexts(), MAX_OPENGL_CONTEXTS - 1);
    EXPECT_LT(resident_kib(), firstResident * 105 / 100) << firstResident;
    main.renderer->release_all_item_resources();
}

// A view whose window is closed (its surface destroyed) before the view itself goes must still give
// its context back, or a handful of such views exhausts the pool. Closing and showing again must
// draw once more.
TEST_F(Viewport, AViewportClosedBeforeItIsDestroyedGivesItsContextBack)
{
    render_view main(f(), true);
    auto item = make_cloud_item(*main.camera, { { 20, 12, 8.0, QColor(240, 120, 30) } }, cloud_colors::rgb);
    main.renderer->add_item(item.get());
    main.draw();
    auto& pool = gl_context_pool::instance();
    const int free = pool.available_contexts();
    ASSERT_GT(free, 0);
    // Twice as many cycles as there are contexts, so losing one slot per cycle would empty the
    // pool before the loop ends.
    for (int cycle = 0; cycle < 2 * MAX_OPENGL_CONTEXTS; ++cycle) {
        auto viewport = shown_viewport(main);
        viewport->renderer()->add_item(item.get());
        ASSERT_NO_THROW(viewport->render_now()) << "cycle " << cycle;
        ASSERT_TRUE(viewport->is_initialized()) << "cycle " << cycle;
        ASSERT_EQ(pool.available_contexts(), free - 1);
        viewport->close();
        // The count is checked after pending events have been handled, while the viewport object
        // still exists.
        QCoreApplication::processEvents();
        EXPECT_EQ(pool.available_contexts(), free) << "closed, cycle " << cycle;
        viewport.reset();
        QCoreApplication::processEvents();
        // Destroying a viewport that was already closed must not return the slot a second time, so
        // the count has to equal free and not exceed it.
        ASSERT_EQ(pool.available_contexts(), free) << "destroyed, cycle " << cycle;
    }
    {
        // Closed, shown again: a fresh context, the same frame.
        auto viewport = shown_viewport(main);
        viewport->renderer()->add_item(item.get());
        viewport->render_now();
        viewport->close();
        QCoreApplication::processEvents();
        // The context went back at the close, so the next render_now() must borrow one again and
        // set the viewport up anew.
        viewport->show();
        ASSERT_TRUE(wait_exposed(*viewport));
        viewport->render_now();
        ASSERT_TRUE(viewport->is_initialized());
        EXPECT_EQ(pool.available_contexts(), free - 1);
        const std::vector<Eigen::Vector4f> colours = viewport->get_rgba_float_color_buffer();
        ASSERT_EQ(colours.size(), std::size_t(kViewWidth * kViewHeight));
        EXPECT_NEAR(colours[std::size_t(20 + 12 * kViewWidth)].x(), 240 / 255.0, 0.01);
    }
    EXPECT_EQ(pool.available_contexts(), free);
    make_slot_current(0);
    main.renderer->release_all_item_resources();
}
