#include "gl_test_support.hpp"

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

// The GL tests run in real OpenGL 3.3 core contexts (Mesa llvmpipe under xvfb-run): slot 0 of the
// context pool is a context made here on an offscreen surface. Every GL wrapper checks that a
// context of the pool's share group is current.
int main(int argc, char** argv)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using zk::test_support::main_options;
    return zk::test_support::run_tests(
        argc, argv, { .qpa = main_options::platform::inherited, .temporary_settings = true }, [] {
            zk_application application(
                QStringLiteral("zk_graphics_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
            ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
            zk::graphics::gl_context_pool::set_share_group_checks(true);
            ::testing::AddGlobalTestEnvironment(new zk::graphics::test::gl_environment);
            return RUN_ALL_TESTS();
        });
}
