#include <zk_test_support/test_main.hpp>

int main(int argc, char** argv)
{
    // Image format plug-ins are found through the application's library paths.
    return zk::test_support::run_tests(argc, argv, { .gui = false, .standard_paths_test_mode = false });
}
