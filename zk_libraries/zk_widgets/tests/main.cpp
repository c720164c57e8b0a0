#include <W5Core/Application.h>

#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

// One QApplication and one application object for the whole test program; settings go to a
// temporary folder so that no test sees what another run left behind.
int main(int argc, char** argv)
{
    return zk::test_support::run_tests(argc, argv, { .temporary_settings = true }, [] {
        zk_application lumora(QStringLiteral("Lumora Widgets Test"), QStringLiteral("QuorvexTest"),
            QStringLiteral("example.org"), { QStringLiteral(ZK_TEST_DATA_DIR "/translations") });
        return RUN_ALL_TESTS();
    });
}
