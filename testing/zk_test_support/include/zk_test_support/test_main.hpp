#pragma once
#include <functional>

namespace zk::test_support {

struct main_options
{
    // How the Qt platform is chosen when QT_QPA_PLATFORM is not set.
    enum class platform {
        inherited, // Qt's default (the display under xvfb-run)
        offscreen, // always offscreen
        offscreen_without_display, // offscreen only when DISPLAY is not set either
    };

    bool gui = true; // QApplication (widgets, message boxes) or QCoreApplication
    platform qpa = platform::inherited;
    bool standard_paths_test_mode = true; // QStandardPaths in ~/.qttest, not the user's folders
    bool temporary_settings = false; // user settings in a temporary folder, removed at the end
};

// The body of a test program's main(): reads GoogleTest's flags, prepares the environment, makes the
// one application object of the program and runs `tests` while it exists (RUN_ALL_TESTS() when
// empty); the application object of the platform (zk_application) is made by `tests` itself.
// argc is main()'s own: Qt keeps a reference to it.
int run_tests(int& argc, char** argv, const main_options& options, const std::function<int()>& tests = {});

} // namespace zk::test_support
