/*
 * Checks how registration parameters travel to and from XML. Values written by save_xml must come
 * back equal through load_xml, while parse_node fills in missing attributes and replaces unusable
 * ones with a warning. File problems are reported by a false return, and a save that fails must
 * leave the earlier file as it was. The constraints are a set of bits with their own XML element
 * and a readable text. Log checks rely on a log_capture created before the call whose messages are
 * counted.
 */
#include "log_capture.hpp"

#include <zk_algorithms/registration/icp_parameters.hpp>

#include <zk_test_support/file_size_limit.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

namespace {

using zk::algorithms::testing::log_capture;
using zk::registration::constraint_info;
using zk::registration::icp_parameters;

// ASSERT_TRUE leaves just this helper on failure, not the calling test. The file is closed when f
// goes out of scope, so the text is complete for the next reader.
void write_file(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

TEST(icp_parameters, written_and_read_back_equal)
{
    QTemporaryDir dir;
    icp_parameters p;
    p.set_default();
    // One third, thirteen decimals and 1e-7 come back equal only if the text keeps enough digits;
    // the comparison at the end is exact. The names below add a non-ASCII letter and characters
    // that XML has to escape.
    p.max_search_distance = 1.0 / 3.0;
    p.min_search_distance = 0.1234567890123;
    p.min_error_change_percent = 1e-7;
    p.discard_normals_verse = true;
    p.constraints.flags = 1 | 4 | 16;
    p.constraints.origin_horiz_confidence = 0.05;
    p.constraints.origin_vert_confidence = 0.1;
    p.constraints.constrained_target_index = 7;
    p.register_scan = QStringLiteral("Scan ä 12");
    p.reference_scans = QStringList { QStringLiteral("A"), QStringLiteral("B <&>") };
    const QString path = dir.filePath(QStringLiteral("icp.xml"));
    ASSERT_TRUE(p.save_xml(path));

    // Reads the raw bytes, because a round trip alone would not notice a changed declaration or
    // indentation.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.startsWith("<?xml version='1.0' encoding='utf-8'?>"));
    EXPECT_TRUE(text.contains("\n    <constraints")) << "four spaces of indentation";

    icp_parameters q;
    ASSERT_TRUE(q.load_xml(path));
    EXPECT_EQ(p, q);
}

TEST(icp_parameters, missing_attributes_read_their_file_defaults)
{
    QDomDocument doc;
    // One attribute is present and the rest are absent. The integer field drops the fraction, so
    // 30.9 reads as 30 and not 31.
    ASSERT_TRUE(doc.setContent(QStringLiteral("<RegistrationParameters NormalCutoff=\"30.9\"/>")));
    icp_parameters p;
    p.parse_node(doc.documentElement());
    EXPECT_EQ(p.max_points_to_load, 5000000u);
    EXPECT_EQ(p.num_reference_control_points, 5000u);
    EXPECT_EQ(p.min_corresponding_points, 500u);
    EXPECT_EQ(p.max_search_distance, 0.5);
    EXPECT_EQ(p.min_search_distance, 0.1);
    EXPECT_EQ(p.sufficient_corresponding_points, 1000u);
    EXPECT_EQ(p.min_iterations, 10);
    EXPECT_EQ(p.min_error_change_percent, 0.001);
    EXPECT_EQ(p.min_average_distance, 0.01);
    EXPECT_EQ(p.axis_buckets, 200);
    EXPECT_EQ(p.max_iterations, 100);
    EXPECT_EQ(p.max_model_bounding_box_size, 0.0);
    EXPECT_EQ(p.normal_cutoff, 30);
    EXPECT_EQ(p.min_bounding_box_overlap_percent, 1);
    EXPECT_FALSE(p.discard_normals_verse);
    EXPECT_EQ(p.constraints.flags, 1);
}

// Each case sets one attribute, so exactly one warning may name it. Counts are raised to 1,
// NormalCutoff is cut to 180, and a negative or NaN distance falls back to the value used when the
// attribute is absent. MinSearchDistance 0.9 comes back as 0.5, which is what MaxSearchDistance
// reads as when absent.
TEST(icp_parameters, out_of_range_values_are_clamped_with_a_warning)
{
    struct range_case
    {
        const char* attribute;
        const char* value;
        std::function<bool(const icp_parameters&)> holds;
    };
    const range_case cases[] = {
        { "MaxPointsToLoad", "0", [](const icp_parameters& p) { return p.max_points_to_load == 1; } },
        { "MaxIterations", "-5", [](const icp_parameters& p) { return p.max_iterations == 1; } },
        { "NumReferenceControlPoints", "-1",
            [](const icp_parameters& p) { return p.num_reference_control_points == 1; } },
        { "MaxSearchDistance", "-2", [](const icp_parameters& p) { return p.max_search_distance == 0.5; } },
        { "MaxSearchDistance", "nan", [](const icp_parameters& p) { return p.max_search_distance == 0.5; } },
        { "MinSearchDistance", "0.9", [](const icp_parameters& p) { return p.min_search_distance == 0.5; } },
        { "NormalCutoff", "400", [](const icp_parameters& p) { return p.normal_cutoff == 180; } },
        { "MinAverageDistance", "-1",
            [](const icp_parameters& p) { return p.min_average_distance == 0.01; } },
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + "=" + c.value);
        QDomDocument doc;
        QDomElement e = doc.createElement(QStringLiteral("RegistrationParameters"));
        e.setAttribute(QString::fromLatin1(c.attribute), QString::fromLatin1(c.value));
        log_capture log;
        icp_parameters p;
        p.parse_node(e);
        EXPECT_TRUE(c.holds(p));
        EXPECT_EQ(log.containing(c.attribute).size(), 1u);
        EXPECT_EQ(log.containing(c.attribute).front().level, 8);
    }
}

TEST(icp_parameters, finds_the_element_below_another_root_and_warns_without_it)
{
    QTemporaryDir dir;
    const QString nested = dir.filePath(QStringLiteral("nested.xml"));
    write_file(nested,
        "<Project><RegistrationParameters MaxIterations=\"7\"><Reference>R1</Reference>"
        "<Register>M</Register></RegistrationParameters></Project>");
    icp_parameters p;
    ASSERT_TRUE(p.load_xml(nested));
    EXPECT_EQ(p.max_iterations, 7);
    EXPECT_EQ(p.register_scan, QStringLiteral("M"));
    // A second load into the same object overwrites single values but adds to the list of
    // references, so a caller who wants just the file's content starts from a fresh object.
    ASSERT_TRUE(p.load_xml(nested));
    EXPECT_EQ(p.reference_scans, (QStringList { QStringLiteral("R1"), QStringLiteral("R1") }))
        << "appended twice";

    const QString other = dir.filePath(QStringLiteral("other.xml"));
    write_file(other, "<Project><Something/></Project>");
    // Created after the successful loads, so the count below concerns the failing one.
    log_capture log;
    EXPECT_FALSE(p.load_xml(other));
    const std::string expected = "Cannot read registration parameters from file \"" + other.toStdString()
        + "\" because no XML node with tag \"RegistrationParameters\" has been found.";
    EXPECT_EQ(log.count(expected, 8), 1u);
    EXPECT_FALSE(p.load_xml(dir.filePath(QStringLiteral("absent.xml"))));
    // Saving does not create missing folders.
    EXPECT_FALSE(p.save_xml(dir.filePath(QStringLiteral("no/such/folder/x.xml"))));
}

// A write that fails part-way (the disk full) leaves the file that was there, and says so.
TEST(icp_parameters, failed_rewrite_keeps_the_previous_file)
{
    // Saves a valid file, makes the next save fail and compares the bytes on disk with those read
    // before.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("icp.xml"));
    icp_parameters previous;
    previous.set_default();
    previous.max_iterations = 42;
    ASSERT_TRUE(previous.save_xml(path));
    QFile before(path);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();
    // Closed so that it can be opened again below and read from the start.
    before.close();

    icp_parameters next = previous;
    next.max_iterations = 7;
    log_capture log;
    {
        // The limit holds until the end of this block; 64 is less than the file needs, so the
        // write breaks off part-way.
        const zk::test::file_size_limit limit(64);
        // Without a working limit the save would succeed and the test would prove nothing.
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(next.save_xml(path));
    }
    EXPECT_EQ(log.containing(path.toStdString()).size(), 1u);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    EXPECT_EQ(before.readAll(), bytes);
    // The failed save may not leave a temporary file beside the old one either.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("icp.xml") });

    // With the limit gone the same object saves normally.
    ASSERT_TRUE(next.save_xml(path));
    icp_parameters read;
    ASSERT_TRUE(read.load_xml(path));
    EXPECT_EQ(read.max_iterations, 7);
}

TEST(constraint_info, flags_text_and_xml)
{
    QDomDocument doc;
    constraint_info reference;
    reference.flags = 2;
    constraint_info read;
    read.parse_xml_node(reference.write_xml_node(doc));
    // Written as 2 and read as 1 | 2 = 3. With both scan bits set neither name applies, so the
    // text is empty.
    EXPECT_EQ(read.flags, 3) << "the reader always starts from the moving bit";
    EXPECT_EQ(read.to_string(), QString());

    struct text_case
    {
        int flags;
        const char* text;
    };
    // The bits are 1 moving, 2 reference, 4 fixed vertical, 8 fixed translation, 16 constrained
    // translation and 32 constrained target. "Moving scan" is the text of bit 1 alone; with
    // another constraint present that constraint is named instead.
    const text_case cases[] = {
        { 1, "Moving scan" },
        { 2, "Reference scan" },
        { 1 | 4 | 16,
            "Fixed vertical, Constrained translation (origin confidence: horizontal 0.05 m, vertical 0.1 "
            "m)" },
        { 1 | 8, "Fixed translation" },
        { 1 | 32,
            "Constrained target (horizontal confidence 0 m, vertical confidence 0 m, target index -1)" },
    };
    for (const text_case& c : cases) {
        constraint_info k;
        k.flags = c.flags;
        k.origin_horiz_confidence = 0.05;
        k.origin_vert_confidence = 0.1;
        EXPECT_EQ(k.to_string().toStdString(), c.text);
    }
    // Confidences are limits in metres: NaN, infinite and negative ones read as 0 with a warning.
    struct confidence_case
    {
        const char* text;
        double read;
        bool warns;
    };
    const confidence_case confidences[]
        = { { "0.25", 0.25, false }, { "0", 0.0, false }, { "nan", 0.0, true }, { "inf", 0.0, true },
              { "-inf", 0.0, true }, { "-0.5", 0.0, true }, { "x", 0.0, true } };
    for (const confidence_case& c : confidences) {
        QDomDocument d;
        QDomElement e = d.createElement(QStringLiteral("constraints"));
        // The same text goes into all four attributes, which is why an unusable one must give four
        // warnings.
        for (const char* name : { "OriginHorizConfidence", "OriginVertConfidence", "TargetHorizConfidence",
                 "TargetVertConfidence" })
            e.setAttribute(QString::fromLatin1(name), QString::fromLatin1(c.text));
        const log_capture log;
        constraint_info k;
        k.parse_xml_node(e);
        for (const double v : { k.origin_horiz_confidence, k.origin_vert_confidence,
                 k.target_horiz_confidence, k.target_vert_confidence })
            EXPECT_EQ(v, c.read) << c.text;
        EXPECT_EQ(log.containing("unusable value").size(), c.warns ? 4u : 0u) << c.text;
    }

    icp_parameters p;
    // The result 13 is 1 | 4 | 8: the moving bit stays, and each argument adds its own constraint.
    // Passing false twice clears both and keeps the 1.
    p.set_constraints(true, true);
    EXPECT_EQ(p.constraints.flags, 13);
    EXPECT_TRUE(p.is_vertical_fixed() && p.is_translation_fixed());
    p.set_constraints(false, false);
    EXPECT_EQ(p.constraints.flags, 1);
}

} // namespace
