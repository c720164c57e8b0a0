#include <W5Core/Application.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// One QApplication and one application object for the whole test program; settings go to a
// temporary folder so that no test sees what another run left behind.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsFolder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder.path());
    QApplication app(argc, argv);
    zk_application lumora(QStringLiteral("Lumora Widgets Test"), QStringLiteral("QuorvexTest"),
        QStringLiteral("example.org"), { QStringLiteral(ZK_TEST_DATA_DIR "/translations") });
    return RUN_ALL_TESTS();
}
