#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

// One application object for the whole program: the filter takes its mime type from it, and the
// generic export picks the filter from its list. Message boxes answer by themselves.
int main(int argc, char** argv)
{
    using zk::test_support::main_options;
    return zk::test_support::run_tests(argc, argv, { .qpa = main_options::platform::offscreen }, [] {
        zk_application application(QStringLiteral("GisShapeFilter_tests"), QStringLiteral("Lumora"),
            QStringLiteral("lumora.test"), {});
        ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
        return RUN_ALL_TESTS();
    });
}
