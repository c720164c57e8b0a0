#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

// One application object for the whole program: the parallel loops and the thread pool need it, and
// some tests run loops on its thread.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
