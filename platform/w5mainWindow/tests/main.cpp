#include <W5MainWindow/Controller.h>
#include <W5MainWindow/PluginLoader.h>

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

// One application, one plug-in load from the test folder and one controller for the whole program,
// as in the host. Message boxes answer by themselves (Yes, so a cancel is confirmed).
int main(int argc, char** argv)
{
    using zk::test_support::main_options;
    qputenv("LUMORA_PLUGIN_PATH", W5MW_TEST_PLUGIN_DIR);
    return zk::test_support::run_tests(
        argc, argv, { .qpa = main_options::platform::offscreen_without_display }, [] {
            zk_application application(QStringLiteral("w5mainWindow_tests"), QStringLiteral("Lumora"),
                QStringLiteral("lumora.test"), {});
            ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
            Lum3Controller controller(464);
            return RUN_ALL_TESTS();
        });
}
