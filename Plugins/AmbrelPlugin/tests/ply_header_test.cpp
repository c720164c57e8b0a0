/*
 * Runs header texts through ambrel::ply_header::parse and checks either the message it throws or
 * the model it builds. Most texts come from memory through parse_error, which turns the thrown
 * QString into a return value, so failures and successes are compared in the same way. The model
 * consists of the format, the comments and the elements with their properties, and
 * is_point_cloud() is decided from the element names. The last test goes through ply_importer
 * instead, where open() has to succeed before read_header() can be used.
 */
#include "ambrel_ply_importer.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct header_case
{
    const char* name;
    QByteArray text;
    const char* message; // the thrown text, or null when the header parses
};

// An empty result means that the header parsed; the caller can then inspect the header it passed
// in. Only a thrown QString is caught, so an exception of another type would fail the test by
// itself. The name "f.ply" is what the expected messages quote.
QString parse_error(const QByteArray& text, ambrel::ply_header& header)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    try {
        header.parse(buffer, QStringLiteral("f.ply"));
    } catch (const QString& message) {
        return message;
    }
    return QString();
}

const QByteArray kEnd("end_header\n");

} // namespace

TEST(PlyHeaderTest, EveryHeaderFailureHasItsMessage)
{
    // These three lines are valid, so a case built on them fails because of the line it adds.
    const QByteArray vertex("ply\nformat binary_little_endian 1.0\nelement vertex 3\n");
    // The magic line must be exactly "ply": a carriage return or a blank after it is refused.
    // Words are split at single blanks, so "element vertex  1000" has an empty word where the
    // count should be, and the message quotes "". The last case guards the message building: if
    // the quoted "%2" were inserted first and another argument filled in afterwards, the text from
    // the file would be taken for a placeholder.
    const std::vector<header_case> cases {
        { "empty file", QByteArray(),
            "Error while reading Ambrel Point Cloud file \"f.ply\": unexpected file header." },
        { "crlf magic", "ply\r\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": unexpected file header." },
        { "blank after magic", "ply \n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": unexpected file header." },
        { "format word unknown", "ply\nformatting\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": file format not known." },
        { "element without count", "ply\nelement vertex\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot interpret this line from the "
            "header: "
            "\"element vertex\"." },
        { "two blanks before the count", "ply\nelement vertex  1000\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot read size of element \"vertex\" "
            "from "
            "string \"\"." },
        { "count above 64 bits", "ply\nelement vertex 99999999999999999999\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot read size of element \"vertex\" "
            "from "
            "string \"99999999999999999999\"." },
        { "property before element", "ply\nproperty float x\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": detected string \"property\" before "
            "string "
            "\"element\" in the header." },
        { "property without name", vertex + "property float\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot interpret this line from the "
            "header: "
            "\"property float\"." },
        { "float32 is no type here", vertex + "property float32 x\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot recognize property type from this "
            "line: "
            "\"property float32 x\"." },
        { "short list", vertex + "property list uchar vertex_indices\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot interpret this property line from "
            "the "
            "header: \"property list uchar vertex_indices\"." },
        { "list item type unknown", vertex + "property list uchar foo vertex_indices\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot recognize property type from this "
            "string: \"foo\"." },
        { "list count type unknown", vertex + "property list bar int vertex_indices\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot recognize property type from this "
            "string: \"bar\"." },
        { "no end_header", vertex + "property float x\n",
            "Error while reading Ambrel Point Cloud file \"f.ply\": the header ends before its "
            "\"end_header\" "
            "line." },
        { "percent signs stay", "ply\nelement vertex %2\n" + kEnd,
            "Error while reading Ambrel Point Cloud file \"f.ply\": cannot read size of element \"vertex\" "
            "from "
            "string \"%2\"." },
    };
    for (const auto& c : cases) {
        // A new header for each case, so nothing parsed before one failure can influence the next.
        ambrel::ply_header header;
        EXPECT_EQ(parse_error(c.text, header), QString::fromUtf8(c.message)) << c.name;
    }
}

TEST(PlyHeaderTest, ModelOfAValidHeader)
{
    // A tolerant reading of odd but acceptable lines. Blank lines and obj_info are passed over,
    // the version number after the format is not checked, and reading stops at end_header, so the
    // element after it does not appear in the model.
    const QByteArray text = "ply\n"
                            "comment\n"
                            "comment   made by x\r\n"
                            "format ascii 9.9\n"
                            "obj_info scanner 4\n"
                            "\n"
                            "element vertex -5\n"
                            "property float x extra\n"
                            "property char reflectance\n"
                            "element face 10 more\n"
                            "property list uchar int vertex_indices\n"
                            "format binary_little_endian 1.0\n"
                            "end_header\n"
                            "element ignored 1\n";
    ambrel::ply_header header;
    ASSERT_EQ(parse_error(text, header), QString());
    EXPECT_EQ(header.format, ambrel::binary_little_endian); // the last format line wins
    // Everything behind the word "comment" is kept, leading blanks included, while the carriage
    // return at the end of the line is dropped. A bare "comment" still adds an empty entry.
    EXPECT_EQ(header.comments, (QStringList { QString(), QStringLiteral("   made by x") }));
    ASSERT_EQ(header.elements.size(), 2u);
    EXPECT_EQ(header.elements[0].name, QStringLiteral("vertex"));
    // The parser accepts any signed 64-bit count. A negative one is turned down later, when the
    // points are to be read.
    EXPECT_EQ(header.elements[0].count, -5);
    ASSERT_EQ(header.elements[0].properties.size(), 2u);
    // The name is the last word of the line, so "property float x extra" is called "extra" and not
    // "x". For an element the count is the third word, and "more" in "element face 10 more" is
    // ignored.
    EXPECT_EQ(header.elements[0].properties[0].name, QStringLiteral("extra"));
    EXPECT_EQ(header.elements[0].properties[0].type, ambrel::ply_float);
    // Zero marks a property that is not a list; a list carries the types of its count and of its
    // items.
    EXPECT_EQ(header.elements[0].properties[0].count_type, 0);
    EXPECT_EQ(header.elements[0].properties[1].type, ambrel::ply_char);
    EXPECT_EQ(header.elements[1].count, 10);
    const auto& list = header.elements[1].properties.at(0);
    EXPECT_EQ(list.type, ambrel::ply_list);
    EXPECT_EQ(list.count_type, ambrel::ply_uchar);
    EXPECT_EQ(list.item_type, ambrel::ply_int);
    // The face element alone rules this out, whatever the vertex element holds.
    EXPECT_FALSE(header.is_point_cloud());

    // A missing format line is no parse error; the format stays undefined and the decision is left
    // to the reader. The type name "int32" is accepted as int here, although "float32" is refused
    // as a type above.
    ambrel::ply_header noFormat;
    ASSERT_EQ(parse_error("ply\nelement vertex 1\nproperty int32 x\nend_header\n", noFormat), QString());
    EXPECT_EQ(noFormat.format, ambrel::undefined);
    EXPECT_EQ(noFormat.elements[0].properties[0].type, ambrel::ply_int);
    EXPECT_TRUE(noFormat.is_point_cloud());
}

TEST(PlyHeaderTest, PointCloudNeedsVertexAndNoFace)
{
    // Names are compared with their case, so "Vertex" does not count. The vertex element need not
    // come first for this question: "camera" before "vertex" is still a point cloud, though the
    // importer refuses to read such a file.
    const struct
    {
        std::vector<const char*> elements;
        bool cloud;
    } cases[] = { { { "vertex" }, true }, { { "camera", "vertex" }, true }, { { "vertex", "face" }, false },
        { { "face" }, false }, { { "Vertex" }, false }, { {}, false } };
    for (const auto& c : cases) {
        ambrel::ply_header header;
        // Elements are filled in directly, without parsing; a count of 1 and no properties are
        // enough because the answer depends on the names.
        for (const char* name : c.elements)
            header.elements.push_back({ QString::fromLatin1(name), 1, {} });
        EXPECT_EQ(header.is_point_cloud(), c.cloud) << c.elements.size();
    }
}

// A line of more than 1023 bytes arrives in pieces: the comment keeps the first piece, and the rest of
// the line is never read as a header line of its own, even when it looks like one.
TEST(PlyHeaderTest, OverLongLinesAreSplitAndTheirRestIgnored)
{
    // 8 bytes of "comment " and 1092 letters make 1100. The first piece of 1023 bytes holds the
    // keyword, the blank and 1015 letters, so the stored comment has 1016 characters.
    QByteArray longComment = "comment " + QByteArray(1092, 'a');
    ASSERT_EQ(longComment.size(), 1100);
    // 8 + 1015 is exactly 1023, so the second piece starts right at "element face 1". Parsed as a
    // line, it would add a second element and the file would no longer be a point cloud.
    QByteArray smuggled = "comment " + QByteArray(1015, 'b') + "element face 1";
    ambrel::ply_header header;
    ASSERT_EQ(parse_error("ply\nformat binary_little_endian 1.0\n" + longComment + "\n" + smuggled
                      + "\nelement vertex 2\nproperty float x\nend_header\n",
                  header),
        QString());
    ASSERT_EQ(header.comments.size(), 2);
    EXPECT_EQ(header.comments[0], QString(QLatin1Char(' ')) + QString(1015, QLatin1Char('a')));
    EXPECT_EQ(header.comments[1].size(), 1016);
    ASSERT_EQ(header.elements.size(), 1u);
    EXPECT_TRUE(header.is_point_cloud());
}

TEST(PlyHeaderTest, OpenAndRepeatedHeaderReads)
{
    QTemporaryDir dir;
    ambrel::ply_importer importer;
    try {
        importer.read_header();
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "no file open";
    } catch (const QString& message) {
        EXPECT_EQ(message,
            QStringLiteral(
                "Error while reading Ambrel Point Cloud header: no Ambrel Point Cloud file is opened."));
    }
    const QString missing = dir.filePath(QStringLiteral("missing.ply"));
    try {
        // The same importer is used again below, so a failed open must not keep it from opening
        // another file.
        importer.open(missing);
        ADD_FAILURE() << "missing file opened";
    } catch (const QString& message) {
        EXPECT_EQ(message, QStringLiteral("Error while opening file \"%1\" for reading.").arg(missing));
    }

    const QString path = dir.filePath(QStringLiteral("a.ply"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray header
        = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nend_header\n";
    file.write(header + QByteArray(4, '\0'));
    // Closing flushes the data, so the importer sees the complete file when it opens the path.
    file.close();
    ASSERT_TRUE(importer.open(path));
    importer.read_header();
    // The second read must start at the top of the file again and replace the earlier model. Added
    // to it, the vertex element would be there twice and the count below would be 2.
    importer.read_header(); // rewinds
    EXPECT_EQ(importer.header().elements.size(), 1u);
    EXPECT_EQ(importer.header().elements[0].properties.size(), 1u);
}
