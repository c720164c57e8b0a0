#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One QApplication and one application object for the whole program: the tree lives on the GUI
// thread and tells the application object which project is open. Message boxes answer by themselves.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    zk_application application(
        QStringLiteral("w5db_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    return RUN_ALL_TESTS();
}
