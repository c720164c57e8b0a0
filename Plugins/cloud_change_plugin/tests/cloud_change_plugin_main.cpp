#include "cloud_change_plugin_test_support.hpp"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/PluginLoader.h>

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/test_main.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// As the program starts: the loader finds the plug-in in its folder (a copy of the built module in a
// folder of its own, so no other plug-in comes along), then the controller makes main window 0 and
// hands the plug-in its workspace manager. Message boxes answer Ok by themselves unless a test drives
// them.
int main(int argc, char** argv)
{
    using zk::test_support::main_options;
    cloud_change_test::install_log_gate();
    QTemporaryDir plugins;
    const QString module = QStringLiteral(CLOUD_CHANGE_PLUGIN_MODULE);
    if (!plugins.isValid() || !QFile::copy(module, QDir(plugins.path()).filePath(QFileInfo(module).fileName())))
        return 2;
    qputenv("LUMORA_PLUGIN_PATH", QFile::encodeName(plugins.path()));
    return zk::test_support::run_tests(argc, argv, { .qpa = main_options::platform::offscreen_without_display }, [] {
        zk_application application(QStringLiteral("cloud_change_plugin_tests"), QStringLiteral("Lumora"),
            QStringLiteral("lumora.test"), {});
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
        Lum3Controller controller(464);
        SplashedPluginLoader loader(464, 1);
        loader.setNeededPlugins({ QStringLiteral("cloud_change_plugin") });
        loader.loadPlugins(false);
        controller.initAll();
        return RUN_ALL_TESTS();
    });
}
