#include <W5MainWindow/Controller.h>
#include <W5MainWindow/PluginLoader.h>

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One application, one plug-in load from the test folder and one controller for the whole program,
// as in the host. Message boxes answer by themselves (Yes, so a cancel is confirmed).
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LUMORA_PLUGIN_PATH", W5MW_TEST_PLUGIN_DIR);
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    zk_application application(
        QStringLiteral("w5mainWindow_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
    Lum3Controller controller(464);
    return RUN_ALL_TESTS();
}
