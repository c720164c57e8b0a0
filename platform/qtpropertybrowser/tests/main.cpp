#include <zk_test_support/test_main.hpp>

#include <gtest/gtest.h>

// The editors are widgets: one QApplication, drawn offscreen.
int main(int argc, char** argv)
{
    using zk::test_support::main_options;
    return zk::test_support::run_tests(argc, argv, { .qpa = main_options::platform::offscreen });
}
