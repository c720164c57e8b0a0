#include <W5Core/ReplacingFile.h>

#include "qt_printers.h"

#include <zk_test_support/file_size_limit.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray bytes_of(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// The target changes only by a commit that found every write done; nothing is left beside it.
TEST(ReplacingFile, TheTargetChangesOnlyByASuccessfulCommit)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.xml"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    const QByteArray large(4096, 'x');
    {
        ReplacingFile file(path);
        ASSERT_TRUE(file.open());
        file.device().write("abandoned");
    }
    EXPECT_EQ(bytes_of(path), QByteArray("old")) << "no commit";
    {
        const zk::test::file_size_limit limit(1024);
        ASSERT_TRUE(limit.active());
        ReplacingFile file(path);
        ASSERT_TRUE(file.open());
        file.device().write(large);
        EXPECT_FALSE(file.commit());
        EXPECT_FALSE(file.errorString().isEmpty());
    }
    EXPECT_EQ(bytes_of(path), QByteArray("old")) << "a write cut short";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("settings.xml") });

    ReplacingFile file(path);
    ASSERT_TRUE(file.open(true));
    file.device().write(large);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(bytes_of(path), large);

    EXPECT_FALSE(ReplacingFile(dir.filePath(QStringLiteral("no/folder/x"))).open());
    EXPECT_FALSE(ReplacingFile(QString()).open());
}

// A device is written as it is: a rename over it would put a plain file in its place.
TEST(ReplacingFile, DevicesAreWrittenDirectly)
{
    {
        ReplacingFile sink(QStringLiteral("/dev/null"));
        ASSERT_TRUE(sink.open());
        sink.device().write("gone");
        EXPECT_TRUE(sink.commit());
    }
    {
        ReplacingFile full(QStringLiteral("/dev/full"));
        ASSERT_TRUE(full.open());
        full.device().write("no room");
        EXPECT_FALSE(full.commit());
    }
    for (const char* device : { "/dev/null", "/dev/full" }) {
        const QFileInfo info(QString::fromLatin1(device));
        EXPECT_TRUE(info.exists() && !info.isFile()) << device;
    }
    EXPECT_TRUE(QDir(QStringLiteral("/dev")).entryList({ QStringLiteral("null.*"), QStringLiteral("full.*") },
        QDir::Files | QDir::Hidden).isEmpty());
}
