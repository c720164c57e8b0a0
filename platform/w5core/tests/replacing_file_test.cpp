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

// A whole new content in one step: what a save stopped before its rename left beside the target is
// removed, files of other names stay, a link is written through and the target keeps its permissions.
TEST(ReplacingFile, ContentsReplaceTheTargetAndTheTemporariesOfAStoppedSave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site.lum"));
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(QStringLiteral("site.lum"), "old");
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    // Left by saves stopped between their write and their rename.
    write(QStringLiteral(".site.lum.AbCdEf.saving"), "stopped save");
    write(QStringLiteral(".site.lum.zzzzzz.saving"), "another one");
    // Not ours: a user's files and temporaries of other targets.
    const QStringList kept { QStringLiteral("site.lum.backup"), QStringLiteral(".site.lum.backup"),
        QStringLiteral(".site.lum.AbCdE.saving"), QStringLiteral(".other.lum.AbCdEf.saving"),
        QStringLiteral("site.lum.AbCdEf") };
    for (const QString& name : kept)
        write(name, "keep");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("site.lum.backup")),
        dir.filePath(QStringLiteral(".site.lum.QwErTy.saving"))));

    QString error;
    ASSERT_TRUE(replaceFileContents(path, "new", &error)) << error.toStdString();
    EXPECT_EQ(bytes_of(path), QByteArray("new"));
    const QFileDevice::Permissions modeBits(0x7777 & ~0x0700); // owner, group and others, not "user"
    EXPECT_EQ(QFileInfo(path).permissions() & modeBits,
        QFileDevice::Permissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    QStringList expected = kept;
    expected << QStringLiteral("site.lum") << QStringLiteral(".site.lum.QwErTy.saving");
    expected.sort();
    QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    left.sort();
    EXPECT_EQ(left, expected);
    for (const QString& name : kept)
        EXPECT_EQ(bytes_of(dir.filePath(name)), QByteArray("keep")) << name.toStdString();

    // Through a link the file it names is replaced, and the link stays a link.
    const QString link = dir.filePath(QStringLiteral("current.lum"));
    ASSERT_TRUE(QFile::link(path, link));
    ASSERT_TRUE(replaceFileContents(link, "newer", &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(bytes_of(path), QByteArray("newer"));

    // A failed write leaves the target and nothing beside it.
    {
        const zk::test::file_size_limit limit(2);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(replaceFileContents(path, "far too long", &error));
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(bytes_of(path), QByteArray("newer"));
    left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    left.sort();
    expected << QStringLiteral("current.lum");
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_FALSE(replaceFileContents(dir.filePath(QStringLiteral("no/folder/x")), "x", &error));
    EXPECT_FALSE(replaceFileContents(QString(), "x", &error));
}
