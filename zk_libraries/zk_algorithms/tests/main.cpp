#include <zk_test_support/test_main.hpp>

// One application object for the whole program: the parallel loops and the thread pool need it, and
// some tests run loops on its thread.
int main(int argc, char** argv)
{
    return zk::test_support::run_tests(argc, argv, { .gui = false });
}
