#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One application object for the whole program: the filter takes its mime type from it, and the
// generic export picks the filter from its list. Message boxes answer by themselves.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    zk_application application(
        QStringLiteral("GisShapeFilter_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    return RUN_ALL_TESTS();
}
