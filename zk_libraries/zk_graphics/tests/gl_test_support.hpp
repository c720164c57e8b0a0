#pragma once
// The GL context of the tests and a fixture that checks every test leaves no GPU memory behind.
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/multi_vao.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Db/Rendering.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>

#include <zk_test_support/log_capture.hpp>

#include <gtest/gtest.h>

// A death test whose child writes what it logs to stderr, where the regex looks.
#define ZK_EXPECT_DEATH(statement, regex)                                                                    \
    EXPECT_DEATH(                                                                                            \
        {                                                                                                    \
            ::zk::test_support::log_to_stderr();                                                             \
            statement;                                                                                       \
        },                                                                                                   \
        regex)

#include <memory>

namespace zk::graphics::test {

// Slot 0: a 3.3 core context on an offscreen surface, as the main view would give.
struct gl_state
{
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<QOpenGLContext> context;
    QOpenGLFunctions_3_3_Core* f = nullptr;
};

gl_state& gl();
QSurfaceFormat core_format();
// Makes slot i current on the tests' surface and records it in the pool.
void make_slot_current(int slot);
// Every queued vertex array deleted in its own context; slot 0 current afterwards.
void flush_all_slots();

class gl_environment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

// Slot 0 current at the start; at the end the trash bin is emptied, the queues flushed and every
// byte counter must be back at zero.
class gl_fixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    QOpenGLFunctions_3_3_Core* f() const { return gl().f; }
};

} // namespace zk::graphics::test
