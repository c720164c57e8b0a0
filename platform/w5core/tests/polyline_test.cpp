#include <W5Core/Offset.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Pose.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {
PolyLine sample_polyline()
{
    PolyLine line;
    line.setName(QStringLiteral("Outline ä"));
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.translation() = Eigen::Vector3d(1.5, -2.0, 0.25);
    line.setModelView(zk::Pose(m, OffsetReference(500000.0, 5000000.0, 100.0)));
    line.getStrings() = { { { 0.1, 0.2, 0.3 }, { 1.0 / 3.0, 2.0, -4.0 } }, {}, { { -7.0, 8.0, 9.0 } } };
    line.computeBoundingBox();
    return line;
}

void expect_same(const PolyLine& a, const PolyLine& b)
{
    EXPECT_EQ(a.name(), b.name());
    ASSERT_EQ(a.getStrings().size(), b.getStrings().size());
    for (std::size_t i = 0; i < a.getStrings().size(); ++i)
        EXPECT_EQ(a.getStrings()[i], b.getStrings()[i]) << "string " << i;
    EXPECT_TRUE(a.safeGetGlobalModelViewMatrix().isApprox(b.safeGetGlobalModelViewMatrix(), 1e-12));
}
} // namespace

TEST(PolyLineTest, BoxCoversEveryVertexAndCopyKeepsPoseAndStrings)
{
    const PolyLine line = sample_polyline();
    const Eigen::AlignedBox3d box = line.getLocalBoundingBox();
    EXPECT_EQ(box.min(), Eigen::Vector3d(-7.0, 0.2, -4.0));
    EXPECT_EQ(box.max(), Eigen::Vector3d(1.0 / 3.0, 8.0, 9.0));
    const PolyLine copy(line);
    expect_same(line, copy);
    EXPECT_EQ(copy.getLocalBoundingBox().min(), box.min());

    PolyLine empty;
    empty.computeBoundingBox();
    EXPECT_TRUE(empty.getLocalBoundingBox().isEmpty());
}

TEST(PolyLineTest, FileRoundTripIsExactAndDamagedFilesAreRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("outline.rpl"));
    const PolyLine line = sample_polyline();
    ASSERT_TRUE(line.saveToFile(path));
    std::unique_ptr<PolyLine> read(PolyLine::createFromFile(path));
    ASSERT_NE(read, nullptr);
    expect_same(line, *read);

    // Fewer coordinates than announced, a foreign root element and a missing file.
    const struct
    {
        const char* name;
        QByteArray content;
    } damaged[] = {
        { "short.rpl", "<PolyLine name=\"x\"><String count=\"2\">1 2 3 4 5</String></PolyLine>" },
        // Forged counts: one that asks for 34 GB, one whose coordinate count wraps to 2.
        { "forged.rpl", "<PolyLine name=\"x\"><String count=\"1431655766\">1 2 3</String></PolyLine>" },
        { "wrapping.rpl",
            "<PolyLine name=\"x\"><String count=\"6148914691236517206\">1 2</String></PolyLine>" },
        { "foreign.rpl", "<Camera name=\"x\"/>" },
        { "not_xml.rpl", "PolyLine" },
    };
    for (const auto& d : damaged) {
        QFile f(dir.filePath(QString::fromLatin1(d.name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(d.content);
        f.close();
        EXPECT_EQ(PolyLine::createFromFile(f.fileName()), nullptr) << d.name;
    }
    EXPECT_EQ(PolyLine::createFromFile(dir.filePath(QStringLiteral("missing.rpl"))), nullptr);
}

// A polyline kept in a file of its own: read from it, written back only when it changed, and a
// failed write is reported.
TEST(PolyLineTest, OwnFileIsRewrittenOnlyWhenTheContentChanged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("own.rpl"));
    CrossSection section;
    section.getStrings() = { { { 0.0, 0.0, 0.0 }, { 0.0, 1.0, 0.5 } } };
    EXPECT_FALSE(section.save()); // no file yet
    section.setFilePath(dir.filePath(QStringLiteral("own")));
    EXPECT_EQ(section.getFilePath(), path);
    ASSERT_TRUE(section.save());

    std::unique_ptr<PolyLine> read(PolyLine::createFromFile(path));
    ASSERT_NE(qobject_cast<CrossSection*>(read.get()), nullptr);
    EXPECT_EQ(read->getFilePath(), path);
    expect_same(section, *read);

    // A marker put into the file stays while nothing changed, from the reader and the writer.
    const auto overwrite = [&](const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    const auto content = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    overwrite("marker");
    ASSERT_TRUE(read->save());
    ASSERT_TRUE(section.save());
    EXPECT_EQ(content(), QByteArray("marker"));

    read->getStrings()[0].push_back(Eigen::Vector3d(2.0, 2.0, 2.0));
    ASSERT_TRUE(read->save());
    std::unique_ptr<PolyLine> again(PolyLine::createFromFile(path));
    ASSERT_NE(again, nullptr);
    expect_same(*read, *again);

    // A file in place of the folder: the write fails and says so.
    overwrite("x");
    again->setFilePath(path + QStringLiteral("/below.rpl"));
    EXPECT_FALSE(again->save());
}

// A staged save leaves the own file until it is published; the project names the staged content by
// its digest, so only that content is put in place after a stop, and a later save drops leftovers.
TEST(PolyLineTest, StagedSaveReplacesTheOwnFileOnlyWhenPublished)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("outline.rpl"));
    const auto read = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const auto files = [&] { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); };
    PolyLine line;
    line.getStrings() = { { { 0, 0, 0 }, { 1, 0, 0 } } };
    line.setFilePath(path);
    ASSERT_TRUE(line.save());
    const QByteArray stored = read(path);
    const QString storedDigest = line.contentDigest();

    line.getStrings()[0].push_back({ 2, 2, 2 });
    const QString newDigest = line.contentDigest();
    EXPECT_NE(newDigest, storedDigest);
    ASSERT_TRUE(line.stageSave());
    EXPECT_EQ(read(path), stored);
    EXPECT_EQ(files().size(), 2);
    line.discardStagedSave();
    EXPECT_EQ(files(), QStringList { QStringLiteral("outline.rpl") });

    ASSERT_TRUE(line.stageSave());
    ASSERT_TRUE(line.publishStagedSave());
    EXPECT_EQ(files(), QStringList { QStringLiteral("outline.rpl") });
    std::unique_ptr<PolyLine> reread(PolyLine::createFromFile(path));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->getStrings(), line.getStrings());

    // What a stop after the project file leaves: the staged file beside the stored one.
    line.getStrings()[0].push_back({ 3, 3, 3 });
    ASSERT_TRUE(line.stageSave());
    const QString staged = path + QLatin1Char('.') + line.contentDigest() + QStringLiteral(".staged");
    ASSERT_TRUE(QFile::copy(staged, staged + QStringLiteral(".kept")));
    line.discardStagedSave();
    ASSERT_TRUE(QFile::rename(staged + QStringLiteral(".kept"), staged));
    EXPECT_FALSE(PolyLine::completeStagedSave(path, newDigest)); // not the staged content
    EXPECT_FALSE(PolyLine::completeStagedSave(path, QStringLiteral("../outline")));
    ASSERT_TRUE(PolyLine::completeStagedSave(path, line.contentDigest()));
    reread.reset(PolyLine::createFromFile(path));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->getStrings(), line.getStrings());

    // An orphan of a save stopped before its project file goes with the next save.
    {
        QFile orphan(path + QStringLiteral(".0123456789abcdef0123456789abcdef.staged"));
        ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
        orphan.write("<PolyLine/>");
    }
    line.getStrings()[0].push_back({ 5, 5, 5 });
    ASSERT_TRUE(line.save());
    EXPECT_EQ(files(), QStringList { QStringLiteral("outline.rpl") });
}
