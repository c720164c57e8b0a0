/*
 * Owns the one offscreen surface and OpenGL context shared by the GL tests and brings the pool
 * back to a known state around each test. The environment creates the context once and gives it to
 * the pool as slot 0; the fixture then starts and ends each test with that slot current. Switching
 * goes through make_slot_current, which keeps Qt's current context and the pool's record in step.
 */
#include "gl_test_support.hpp"

namespace zk::graphics::test {

// Built on the first call with null members, which stay null until the environment's SetUp fills
// them.
gl_state& gl()
{
    static gl_state state;
    return state;
}

QSurfaceFormat core_format()
{
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    return format;
}

void gl_environment::SetUp()
{
    gl_state& s = gl();
    s.surface = std::make_unique<QOffscreenSurface>();
    s.surface->setFormat(core_format());
    s.surface->create();
    s.context = std::make_unique<QOpenGLContext>();
    s.context->setFormat(core_format());
    ASSERT_TRUE(s.context->create()) << "no OpenGL context: run the tests under xvfb-run";
    ASSERT_TRUE(s.context->makeCurrent(s.surface.get()));
    // create() may succeed with another version than the one asked for, so the result is checked.
    // Pairs compare major first: 4.1 passes, 3.2 does not.
    const QSurfaceFormat made = s.context->format();
    ASSERT_TRUE(made.profile() == QSurfaceFormat::CoreProfile && made.version() >= qMakePair(3, 3))
        << "an OpenGL 3.3 core profile is needed";
    s.f = s.context->versionFunctions<QOpenGLFunctions_3_3_Core>();
    ASSERT_NE(s.f, nullptr);
    s.f->initializeOpenGLFunctions();
    gl_context_pool::instance().init(s.context.get(), s.f);
}

void gl_environment::TearDown()
{
    gl_state& s = gl();
    if (!s.context)
        return;
    // Everything that needs a live context goes first: queued vertex arrays, textures, the trash
    // bin, then the pool's own contexts. The pool does not delete slot 0's context, so that is
    // reset separately below.
    flush_all_slots();
    texture_pool::instance().clear();
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
    gl_context_pool::instance().clear();
    s.context->doneCurrent();
    // Before the application object goes: Qt's GL objects need it.
    s.context.reset();
    s.surface.reset();
    s.f = nullptr;
}

void make_slot_current(int slot)
{
    auto& pool = gl_context_pool::instance();
    QOpenGLContext* context = pool.context_at(slot).context;
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(context->makeCurrent(gl().surface.get()));
    // Recording the slot flushes its vertex array queue, so its context has to be current by now.
    pool.set_current_context(slot);
}

void flush_all_slots()
{
    auto& pool = gl_context_pool::instance();
    // Making a slot current is what empties its queue; slots with nothing queued are skipped.
    for (int i = MAX_OPENGL_CONTEXTS - 1; i >= 0; --i) {
        if (pool.queued_vaos(i) > 0)
            make_slot_current(i);
    }
    make_slot_current(0);
}

void gl_fixture::SetUp()
{
    make_slot_current(0);
}

void gl_fixture::TearDown()
{
    make_slot_current(0);
    // Emptied before the flush, so that vertex arrays queued along the way are deleted too.
    zk::db::rendering_resources_trashbin::instance().empty_trashbin();
    flush_all_slots();
    auto& pool = gl_context_pool::instance();
    EXPECT_EQ(pool.tot_bytes_allocated_gl_buffers(), 0u);
    EXPECT_EQ(pool.tot_bytes_allocated_textures(), 0u);
    EXPECT_EQ(pool.tot_bytes_allocated_gl_framebuffers(), 0u);
    EXPECT_EQ(pool.tot_bytes_allocated_g_buffers(), 0u);
    EXPECT_EQ(multi_vao::tot_vaos_count(), 0u);
    // HasFailure also covers the expectations just above, so this runs only if the test passed and
    // the counters read zero.
    if (!HasFailure())
        pool.ensure_all_gpu_memory_freed();
}

} // namespace zk::graphics::test
