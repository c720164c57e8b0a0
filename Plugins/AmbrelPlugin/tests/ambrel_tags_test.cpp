/*
 * Checks how AmbrelProject turns the JSON of a tags file into a TagListImportInfo, for usable
 * files and for damaged ones. The helpers build the text from the inside out: tag_entry wraps a
 * placement such as odometer() returns, and tags_file wraps the joined entries together with the
 * global matrix. The fixture writes that text into its temporary folder, parse_tags reads it back,
 * and the tests compare the returned fields and the captured log messages.
 */
#include "AmbrelProject.h"
#include "ambrel_test_support.h"

#include <zk_test_support/log_capture.hpp>

#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using zk::utils::logging::log_level;

namespace {

// Semicolons separate the rows, so the last column holds 5, 6, 7. Because these differ, a swapped
// row or column shows up: element (1, 3) must be 6 and element (2, 3) must be 7.
const char* const kMatrix = "MATRIX : [1, 0, 0, 5; 0, 1, 0, 6; 0, 0, 1, 7; 0, 0, 0, 1]";

// extra has to be a complete JSON value. more is either empty or further members that start with
// their own comma, since it directly follows extra.
QString tag_entry(
    const QString& type, const QString& image, const QString& extra, const QString& more = QString())
{
    // The four-string form of arg fills its markers in one pass, so a percent sign inside an
    // argument is not taken for a marker.
    return QStringLiteral(
        "{\"Tag\": {\"name\": \"n\", \"notes\": \"x\", \"timestamp\": \"12.5\", \"type\": \"%1\", "
        "\"imageName\": \"%2\", \"additionalTagInformation\": %3%4}}")
        .arg(type, image, extra, more);
}

// Another poseKey leaves the object without its "pose" member, which is what makes entry 5 below
// invalid.
QString odometer(const char* poseKey = "pose")
{
    return QStringLiteral("{\"selection\": \"Odometer\", \"Odometer\": {\"OdometerInfo\": {\"%1\": \"%2\", "
                          "\"displacement\": \"%2\"}}}")
        .arg(QLatin1String(poseKey), QLatin1String(kMatrix));
}

// An empty list joins to nothing and gives an empty JSON array. The transformation is inserted
// unescaped, so it must not hold quotes or backslashes.
QByteArray tags_file(const QStringList& entries, const QString& transformation = QString::fromLatin1(kMatrix))
{
    return QStringLiteral("{\"tags\": {\"GlobalTransformation\": {\"transformation\": \"%1\"}, \"tagList\": "
                          "{\"array\": [%2]}}}")
        .arg(transformation, entries.join(QLatin1Char(',')))
        .toUtf8();
}

class AmbrelTagsTest : public ambrel_test::ply_file_test
{
protected:
    // gtest builds a new fixture object for each test, so each test has its own capture.
    zk::test_support::log_capture log;
};

} // namespace

TEST_F(AmbrelTagsTest, TagsKindsIconsAndSkippedEntries)
{
    QImage own(4, 4, QImage::Format_ARGB32);
    own.fill(QColor(10, 200, 30));
    QDir().mkpath(dir.filePath("sub"));
    ASSERT_TRUE(own.save(dir.filePath("sub/my_icon.png")));
    QImage outside(4, 4, QImage::Format_ARGB32);
    outside.fill(Qt::black);
    ASSERT_TRUE(outside.save(dir.filePath("secret.png")));
    QDir().mkpath(dir.filePath("sub"));
    // The odometerPose text has too few numbers for a 4 by 4 matrix, yet the entry must be kept,
    // with a zero pose.
    const QString tracker = QStringLiteral("{\"selection\": \"Tracker\", \"Tracker\": {\"TrackerInfo\": "
                                           "{\"odometerPose\": \"MATRIX : [1]\", \"displacement\": \"%1\"}}}")
                                .arg(QLatin1String(kMatrix));
    // The trailing numbers are positions counted from 1, as in the log messages. Entries 1, 3, 4
    // and 8 become tags[0] to tags[3]; the other four make up skipped_count.
    const QStringList entries {
        tag_entry("Reference Point", "tag_reference_point", odometer()), // 1
        "{\"NoTag\": {}}", // 2 empty
        tag_entry("target", "my_icon", tracker, ", \"hueRecolor\": 400"), // 3
        tag_entry("Target Area", "../secret", odometer()), // 4: not read from outside the folder
        tag_entry("Target", "x", odometer("odometerPose")), // 5 invalid
        tag_entry("Target", "x", "{\"selection\": \"Laser\"}"), // 6 unknown
        tag_entry("Target", "x", "{\"choice\": 1}"), // 7 invalid
        tag_entry("Target", "none_here", odometer(), ", \"hueRecolor\": -1"), // 8
    };
    const QString path = write("sub/location.tags", tags_file(entries));
    const Ambrel::TagListImportInfo list = AmbrelProject::parse_tags(path, false);
    EXPECT_EQ(list.file, path);
    EXPECT_EQ(list.skipped_count, 4);
    EXPECT_EQ(list.global_transformation(1, 3), 6.0);
    EXPECT_EQ(list.vertical_offset, 0.0);
    ASSERT_EQ(list.tags.size(), 4u);
    EXPECT_EQ(list.tags[0].kind, 1);
    EXPECT_EQ(list.tags[0].timestamp, 12.5);
    EXPECT_EQ(list.tags[0].pose(2, 3), 7.0);
    EXPECT_EQ(list.tags[1].kind, 0);
    EXPECT_TRUE(list.tags[1].pose.isZero(0.0)) << "an unreadable matrix text is the zero matrix";
    EXPECT_EQ(list.tags[2].kind, 2);
    EXPECT_EQ(list.tags[3].kind, 1);
    for (const auto& tag : list.tags)
        EXPECT_FALSE(tag.icon.isNull());

    auto pixel = [](const Ambrel::TagImportInfo& tag, int x, int y) {
        return tag.icon.pixmap(tag.icon.availableSizes().value(0)).toImage().pixelColor(x, y);
    };
    // The hue wraps round the circle: 400 - 360 = 40. The source colour has a saturation of about
    // 242 out of 255; a quarter of that is 60, and 60 + 192 = 252. The margins absorb rounding in
    // the colour conversions.
    const QColor tinted = pixel(list.tags[1], 1, 1);
    EXPECT_NEAR(tinted.hue(), 40, 1) << tinted.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(tinted.saturation(), QColor(10, 200, 30).saturation() / 4 + 192, 2);
    // The name "../secret" does not reach the black image outside the folder: the default icon is grey.
    const QImage defaultIcon(QStringLiteral(":/images/__default.png"));
    ASSERT_FALSE(defaultIcon.isNull());
    // Entry 8 names an image that does not exist and has hueRecolor -1, so its match with the
    // default icon also shows that -1 applies no tint.
    EXPECT_EQ(pixel(list.tags[2], 16, 16), defaultIcon.pixelColor(16, 16));
    EXPECT_EQ(pixel(list.tags[3], 16, 16), defaultIcon.pixelColor(16, 16));
    EXPECT_EQ(
        pixel(list.tags[0], 16, 3), QImage(QStringLiteral(":/images/tag_target.png")).pixelColor(16, 3));

    for (const char* text :
        { "Ambrel tag import: Skipping empty tag #2.", "Ambrel tag import: Skipping invalid tag #5.",
            "Ambrel tag import: Skipping unknown tag #6.", "Ambrel tag import: Skipping invalid tag #7." })
        EXPECT_TRUE(log.contains(log_level::user_warning, text)) << text;
}

TEST_F(AmbrelTagsTest, DamagedTagFiles)
{
    // The first two cases fail in parsing, the next three lack the expected objects, and the last
    // has an object where the array belongs. "nested" is 2,097,152 opening brackets, enough to
    // exhaust the stack of a parser that recursed on each one without a limit.
    const struct
    {
        const char* name;
        QByteArray text;
        const char* message; // %1 the path
    } cases[] = {
        { "not json", "{\"tags\": ", "Ambrel tag import error: Unable to parse the tags file \"%1\"." },
        { "nested", QByteArray(2 * 1024 * 1024, '['),
            "Ambrel tag import error: Unable to parse the tags file \"%1\"." },
        { "root array", "[1]",
            "Ambrel tag import error: The specified file is not a valid Ambrel tags file." },
        { "tags string", "{\"tags\": \"x\"}",
            "Ambrel tag import error: The specified file is not a valid Ambrel tags file." },
        { "no tag list", "{\"tags\": {\"GlobalTransformation\": {}}}",
            "Ambrel tag import error: The specified file is not a valid Ambrel tags file." },
        { "array not array", "{\"tags\": {\"GlobalTransformation\": {}, \"tagList\": {\"array\": {}}}}",
            "Ambrel tag import error: The specified file does not contain any tag." },
    };
    for (const auto& c : cases) {
        const QString path = write(QString::fromLatin1(c.name).replace(' ', '_') + ".tags", c.text);
        const auto list = AmbrelProject::parse_tags(path, false);
        // A failed import gives -1, which keeps it apart from 0, a file that was read with nothing
        // skipped.
        EXPECT_EQ(list.skipped_count, -1) << c.name;
        EXPECT_TRUE(list.file.isEmpty()) << c.name;
        EXPECT_TRUE(list.tags.empty());
        QString message = QString::fromLatin1(c.message);
        // Qt prints a warning when arg finds no marker to fill, so only the messages that hold one
        // get the path.
        if (message.contains(QLatin1String("%1")))
            message = message.arg(path);
        EXPECT_TRUE(log.contains(log_level::user_warning, message.toStdString())) << c.name;
        const std::size_t before = log.records().size();
        EXPECT_EQ(AmbrelProject::parse_tags(path, true).skipped_count, -1);
        EXPECT_EQ(log.records().size(), before) << "quiet logs nothing";
    }
    const QString missing = dir.filePath("missing.tags");
    EXPECT_EQ(AmbrelProject::parse_tags(missing, false).skipped_count, -1);
    EXPECT_TRUE(log.contains(log_level::user_warning,
        QStringLiteral("Ambrel tag import error: Unable to read the tags file \"%1\".")
            .arg(missing)
            .toStdString()));

    // An empty tag list is a success, not an error. An unreadable global matrix becomes the
    // identity, unlike an unreadable tag pose, which becomes zero.
    const auto empty = AmbrelProject::parse_tags(write("empty.tags", tags_file({}, "not a matrix")), false);
    EXPECT_EQ(empty.skipped_count, 0);
    EXPECT_FALSE(empty.file.isEmpty());
    EXPECT_TRUE(empty.global_transformation.isIdentity(0.0));

    // Acquisition 7 is looked up in a folder whose name is padded with zeros to five digits.
    AmbrelProject project(dir.filePath("ws"));
    QDir().mkpath(dir.filePath("ws/acquisitions/00007"));
    write("ws/acquisitions/00007/location.tags", tags_file({ tag_entry("Target", "x", odometer()) }));
    EXPECT_EQ(project.acquisition_tags(7, true).tags.size(), 1u);
}
