#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

int runProjectSaveChildIfAsked();

// One QApplication and one application object for the whole program: the tree lives on the GUI
// thread and tells the application object which project is open. Message boxes answer by themselves.
int main(int argc, char** argv)
{
    using zk::test_support::main_options;
    return zk::test_support::run_tests(argc, argv, { .qpa = main_options::platform::offscreen }, [] {
        zk_application application(
            QStringLiteral("w5db_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
        // Started again by a test as the process that saves a project and is stopped midway.
        if (const int child = runProjectSaveChildIfAsked(); child >= 0)
            return child;
        return RUN_ALL_TESTS();
    });
}
