#include <zk_test_support/test_main.hpp>

#include <W5Core/Application.h>

#include <gtest/gtest.h>

// One QApplication and one application object: the reader names its clouds in the standard folders.
int main(int argc, char** argv)
{
    return zk::test_support::run_tests(
        argc, argv, { .qpa = zk::test_support::main_options::platform::offscreen_without_display }, [] {
            zk_application app(QStringLiteral("Lumora Test"), QStringLiteral("QuorvexTest"),
                QStringLiteral("example.org"), {});
            return RUN_ALL_TESTS();
        });
}
