/*
 * Checks the path, naming, copying and XML helpers of W5File. Helpers that only rework text are
 * run on fixed inputs with expected results, while those that look at the disk work inside a
 * temporary folder that Qt removes when the test ends. write_file prepares files there and
 * read_file brings back their content for comparison.
 */
#include <W5Core/File.h>

#include "log_capture.h"
#include "qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Missing parent folders are created and an existing file is overwritten. ASSERT_TRUE needs a void
// function and on failure leaves only this helper, so the calling test goes on.
void write_file(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    // An unreadable file gives the same empty result as an empty one, so callers compare against
    // non-empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(w5file, name_parts_and_suffixes)
{
    struct name_case
    {
        const char* path;
        const char* filename;
        const char* basename;
        const char* lastSuffix;
        const char* withoutSuffix;
    };
    // The base name ends at the first dot and the suffix starts after the last: scan.a.rup gives
    // scan and rup. Dots in folder names don't count, and .hidden has an empty base name with
    // hidden as its suffix.
    const name_case cases[] = {
        { "/data/scan.a.rup", "scan.a.rup", "scan", "rup", "/data/scan.a" },
        { "/data.v2/scan", "scan", "scan", "", "/data.v2/scan" },
        { "scan.RUP", "scan.RUP", "scan", "RUP", "scan" },
        { "/data/.hidden", ".hidden", "", "hidden", "/data/" },
        { "/data/", "", "", "", "/data/" },
    };
    for (const name_case& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        EXPECT_EQ(W5File::getFilename(path), QString::fromLatin1(c.filename)) << c.path;
        EXPECT_EQ(W5File::getBasename(path), QString::fromLatin1(c.basename)) << c.path;
        EXPECT_EQ(W5File::getLastSuffix(path), QString::fromLatin1(c.lastSuffix)) << c.path;
        EXPECT_EQ(W5File::removeLastSuffix(path), QString::fromLatin1(c.withoutSuffix)) << c.path;
    }
    EXPECT_EQ(W5File::replaceLastSuffix(QStringLiteral("/d/a.b.txt"), QStringLiteral("xml")),
        QStringLiteral("/d/a.b.xml"));
    // With no suffix to replace, one is added; the dot passed in isn't doubled, and the one in d.x
    // is left alone.
    EXPECT_EQ(W5File::replaceLastSuffix(QStringLiteral("/d.x/a"), QStringLiteral(".xml")),
        QStringLiteral("/d.x/a.xml"));
    // The comparison ignores case and keeps the spelling found; a different suffix is kept too,
    // with the wanted one appended.
    EXPECT_EQ(W5File::checkLastSuffix(QStringLiteral("/d/a.XML"), QStringLiteral("xml")),
        QStringLiteral("/d/a.XML"));
    EXPECT_EQ(W5File::checkLastSuffix(QStringLiteral("/d/a.txt"), QStringLiteral("xml")),
        QStringLiteral("/d/a.txt.xml"));
    EXPECT_EQ(W5File::substituteBasename(QStringLiteral("/d.e/old.part.rtr"), QStringLiteral("new")),
        QStringLiteral("/d.e/new.part.rtr"));
    EXPECT_EQ(
        W5File::substituteBasename(QStringLiteral("old"), QStringLiteral("new")), QStringLiteral("new"));
    EXPECT_EQ(W5File::makeAbsoluteLocation(QStringLiteral("/p/q"), QStringLiteral("../r/./s.cal")),
        QStringLiteral("/p/r/s.cal"));
    // An absolute location ignores the base folder but is still cleaned of doubled slashes.
    EXPECT_EQ(W5File::makeAbsoluteLocation(QStringLiteral("/p/q"), QStringLiteral("/abs//t.cal")),
        QStringLiteral("/abs/t.cal"));
    EXPECT_EQ(W5File::makeRelativeFilePath(QStringLiteral("/p/r/s.cal"), QStringLiteral("/p/q")),
        QStringLiteral("../r/s.cal"));
}

TEST(w5file, sanitized_names_never_leave_their_folder)
{
    struct sanitize_case
    {
        const char* name;
        const char* safe;
    };
    // Two dots in a row become one underscore, as does a separator, reserved or control character:
    // ../../etc/passwd gets four underscores before etc. In ...hidden the third dot survives.
    // Trailing dots and spaces are cut, and an empty name gets a fallback.
    const sanitize_case cases[] = {
        { "scan.rup", "scan.rup" },
        { "../../etc/passwd", "____etc_passwd" },
        { "a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j" },
        { "...hidden", "_.hidden" },
        { "name. . ", "name" },
        { "", "unnamed" },
        { "..", "_" },
        { "tab\there", "tab_here" },
    };
    for (const sanitize_case& c : cases)
        EXPECT_EQ(W5File::sanitizeFilename(QString::fromLatin1(c.name)), QString::fromLatin1(c.safe))
            << c.name;
}

TEST(w5file, unique_locations_count_versions_and_respect_data_folders)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/new/folder");
    // The folder is created; a free name is kept.
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("traj.rtr")),
        folder + QStringLiteral("/traj.rtr"));
    EXPECT_TRUE(QFileInfo(folder).isDir());

    write_file(folder + QStringLiteral("/traj.rtr"));
    // Numbering starts at 0 and goes before the suffix; the next free number is taken.
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("traj.rtr")),
        folder + QStringLiteral("/traj_v0.rtr"));
    write_file(folder + QStringLiteral("/traj_v0.rtr"));
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("traj.rtr")),
        folder + QStringLiteral("/traj_v1.rtr"));

    // Another model's data folder, or a file of the same base name, also takes the name.
    QDir().mkpath(folder + QStringLiteral("/scan_data"));
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("scan.rup")),
        folder + QStringLiteral("/scan_v0.rup"));
    write_file(folder + QStringLiteral("/cloud.rgp"));
    // cloud.rgp blocks cloud.rup because the suffix plays no part in the comparison.
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("cloud.rup")),
        folder + QStringLiteral("/cloud_v0.rup"));
    write_file(folder + QStringLiteral("/notes"));
    EXPECT_EQ(W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("notes")),
        folder + QStringLiteral("/notes_v0"));

    // A name that tries to climb out is made safe first.
    const QString escaped = W5File::makeAbsoluteUniqueLocation(folder, QStringLiteral("../../outside.rup"));
    EXPECT_EQ(QFileInfo(escaped).absolutePath(), folder);
}

TEST(w5file, copy_dir_keeps_existing_files_and_refuses_to_copy_into_itself)
{
    QTemporaryDir dir;
    const QString from = dir.path() + QStringLiteral("/from");
    write_file(from + QStringLiteral("/a.txt"), "new a");
    write_file(from + QStringLiteral("/sub/deep/b.txt"), "b");
    write_file(from + QStringLiteral("/.hidden"), "h");
    // A link back to the source must not make the copy recurse forever.
    ASSERT_TRUE(QFile::link(from, from + QStringLiteral("/sub/loop")));

    const QString to = dir.path() + QStringLiteral("/to");
    write_file(to + QStringLiteral("/a.txt"), "old a");
    EXPECT_TRUE(W5File::copyDir(from, to));
    EXPECT_EQ(read_file(to + QStringLiteral("/a.txt")), "old a");
    EXPECT_EQ(read_file(to + QStringLiteral("/sub/deep/b.txt")), "b");
    EXPECT_EQ(read_file(to + QStringLiteral("/.hidden")), "h");
    // The link arrives as a link and isn't followed.
    EXPECT_TRUE(QFileInfo(to + QStringLiteral("/sub/loop")).isSymLink());

    w5test::log_capture log;
    EXPECT_FALSE(W5File::copyDir(from, from + QStringLiteral("/sub/inner")));
    EXPECT_FALSE(W5File::copyDir(from, from));
    // This path has to be resolved before comparing: it ends up at from/x, inside the source.
    EXPECT_FALSE(W5File::copyDir(from, from + QStringLiteral("/../from/x")));
    // A refused copy leaves no target folder behind.
    EXPECT_FALSE(QFileInfo::exists(from + QStringLiteral("/sub/inner")));
    EXPECT_FALSE(W5File::copyDir(dir.path() + QStringLiteral("/missing"), to));
    // A sibling whose name merely starts like the source is no sub-folder.
    EXPECT_TRUE(W5File::copyDir(from, dir.path() + QStringLiteral("/from2")));
}

TEST(w5file, windows_file_names)
{
    // Only COM1 to COM9 and LPT1 to LPT9 are reserved here, so COM0 and LPT10 pass, and conference
    // merely begins like CON.
    for (const char* good : { "scan.rup", "COM0", "LPT10", "a b", "conference" })
        EXPECT_TRUE(W5File::isRegularWindowsFilename(QString::fromLatin1(good))) << good;
    // Device names are refused in upper or lower case and whatever follows the first dot, since
    // Windows can take con.txt for the device all the same.
    for (const char* bad : { "", "a/b", "a\\b", "c:", "what?", "a*", "\"q\"", "<x>", "a|b", "trailing ",
             "trailing.", "CON", "con.txt", "con.txt.bak", "Aux", "nul.rup", "COM1", "lpt9.x", "tab\t" })
        EXPECT_FALSE(W5File::isRegularWindowsFilename(QString::fromLatin1(bad))) << bad;
}

TEST(w5file, read_xml_gives_a_null_document_for_bad_input)
{
    QTemporaryDir dir;
    const QString good = dir.path() + QStringLiteral("/good.xml");
    write_file(good, "<Root a=\"1\"><Child/></Root>");
    const QDomDocument doc = W5File::readFileXML(good);
    ASSERT_FALSE(doc.isNull());
    EXPECT_EQ(doc.documentElement().tagName(), QStringLiteral("Root"));

    const QString broken = dir.path() + QStringLiteral("/broken.xml");
    write_file(broken, "<Root>\n<Child></Root>");
    for (const QString& path : { broken, dir.path() + QStringLiteral("/missing.xml") }) {
        // A new capture for each path keeps the count at one warning per file.
        w5test::log_capture log;
        EXPECT_TRUE(W5File::readFileXML(path).isNull()) << path.toStdString();
        const auto warnings = log.at_level(8);
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 tests for a prefix; the reason given after the colon is left open.
        EXPECT_EQ(warnings[0].text.rfind("Cannot read XML file " + path.toStdString() + ": ", 0), 0u);
    }
    EXPECT_TRUE(W5File::exists(good));
    EXPECT_FALSE(W5File::exists(QString()));
}
