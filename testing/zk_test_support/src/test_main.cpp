/*
 * Runs a test program's tests inside a prepared Qt environment. Platform, standard paths and
 * settings locations are set first, because the application object and the code under test read
 * them later. The application then lives until the tests have returned their exit code.
 */
#include <zk_test_support/test_main.hpp>

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace zk::test_support {

int run_tests(int& argc, char** argv, const main_options& options, const std::function<int()>& tests)
{
    ::testing::InitGoogleTest(&argc, argv);
    using platform = main_options::platform;
    const bool offscreen = options.qpa == platform::offscreen
        || (options.qpa == platform::offscreen_without_display && qEnvironmentVariableIsEmpty("DISPLAY"));
    // A platform set by the caller wins over the options.
    if (offscreen && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (options.standard_paths_test_mode)
        QStandardPaths::setTestModeEnabled(true);
    // Declared before app, so it is destroyed after it and the folder outlasts the application.
    std::optional<QTemporaryDir> settings_folder;
    if (options.temporary_settings) {
        settings_folder.emplace();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_folder->path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_folder->path());
    }
    const std::unique_ptr<QCoreApplication> app = options.gui
        ? std::make_unique<QApplication>(argc, argv)
        : std::make_unique<QCoreApplication>(argc, argv);
    return tests ? tests() : RUN_ALL_TESTS();
}

} // namespace zk::test_support
