#include <zk_test_support/test_main.hpp>

// One QApplication for the whole test program: models, threads and message boxes need the GUI thread.
int main(int argc, char** argv)
{
    return zk::test_support::run_tests(argc, argv, { .standard_paths_test_mode = false });
}
