#include <zk_test_support/test_main.hpp>

#include <W5Core/Application.h>

#include <gtest/gtest.h>

// One application object: the cloud-to-cloud inspection formats lengths in the application's units.
int main(int argc, char** argv)
{
    return zk::test_support::run_tests(argc, argv,
        { .qpa = zk::test_support::main_options::platform::offscreen_without_display }, [] {
            zk_application app(QStringLiteral("Lumora Test"), QStringLiteral("QuorvexTest"),
                QStringLiteral("example.org"), {});
            return RUN_ALL_TESTS();
        });
}
