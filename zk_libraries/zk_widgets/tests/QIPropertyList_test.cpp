/*
 * Checks a property list through its XML files: what is saved must load back equal and be readable
 * by xmllint and Python, while unusable, oversized or too deeply nested files must leave a filled
 * list as it was. Helpers build a list covering the value types, compare two properties, write raw
 * bytes to a temporary directory and run an external program. The tests chain these steps, then
 * turn to the type and range checks of SetValue and to the fallback properties handed out for
 * unknown names. Each test builds its own lists and, where it needs one, its own directory, so
 * they can run in any order.
 */
#include "QIPropertyList.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "log_capture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Every type, names with blanks and characters an element name cannot hold, every access.
void fill_every_type(QIPropertyList& list)
{
    // The order is fixed, because the round-trip test compares by index and expects one output
    // line per property in this sequence. The access bits come out there as RW, W, R, an empty
    // text and RW.
    list.add(new QIProperty(QStringLiteral("Use colours"), true, QStringLiteral("bool comment"), QIProperty::Readable | QIProperty::Writable));
    list.add(new QIProperty(QStringLiteral("Iterations"), -7, -100, 250, QStringLiteral("int"), QIProperty::Writable));
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a detour through int on
    // saving or loading would show up as a changed number.
    list.add(new QIProperty(QStringLiteral("Point budget"), 4000000000u, 1u, 4294967295u, QString(), QIProperty::Readable));
    // The value and bounds are later compared exactly, so the file must keep enough digits: 0.1
    // has no exact binary form and the maximum is the largest finite double. The comment text
    // needs both escaping and a correct encoding inside an attribute.
    list.add(new QIProperty(QStringLiteral("Max distance (m)"), 0.1, -1e-300, 1.7976931348623157e308, 5,
        QStringLiteral("weiß <&> \"quoted\""), 0u));
    // An XML element name cannot begin with a digit, so this name needs more than dropping its
    // blank. A raw tab in an attribute is read back as a blank, so the tab survives only when
    // written as a character reference.
    list.add(new QIProperty(QStringLiteral("3D mode"), QStringLiteral("a b\tc ü"), QStringLiteral("text"), QIProperty::Readable | QIProperty::Writable));
}

void expect_same_property(const QIProperty* a, const QIProperty* b)
{
    // A failed ASSERT leaves this function alone, not the calling test; it keeps the lines below
    // from dereferencing null.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->GetName(), b->GetName());
    EXPECT_EQ(a->GetComment(), b->GetComment()) << a->GetName().toStdString();
    EXPECT_EQ(a->GetAccess(), b->GetAccess()) << a->GetName().toStdString();
    // The type is compared on its own because QVariant equality converts between numbers: an int 3
    // equals a double 3.0, and a property that changed type would pass the value check.
    EXPECT_EQ(a->GetValue().userType(), b->GetValue().userType()) << a->GetName().toStdString();
    EXPECT_EQ(a->GetValue(), b->GetValue()) << a->GetName().toStdString();
    EXPECT_EQ(a->getMinValue(), b->getMinValue()) << a->GetName().toStdString();
    EXPECT_EQ(a->getMaxValue(), b->getMaxValue()) << a->GetName().toStdString();
    if (a->GetValue().userType() == QMetaType::Double)
        EXPECT_EQ(a->GetDecimals(), b->GetDecimals());
}

// The file is closed when f goes out of scope, so the bytes are on disk before the caller loads
// the path. Opening for writing truncates an existing file, which lets the loops below reuse one
// name for each case.
QString write_file(const QTemporaryDir& dir, const char* name, const QByteArray& content)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path;
}

int run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    // The wait returns false both when the program could not be started and when it runs longer
    // than 30 seconds, so either fails the test whatever exit code is returned below.
    EXPECT_TRUE(p.waitForFinished(30000)) << program.toStdString();
    // Both streams are joined, so anything the program writes to standard error also becomes part
    // of the text a caller compares.
    if (out)
        *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

TEST(QIPropertyList, EveryTypeRoundTripsAndOtherToolsReadTheFile)
{
    QTemporaryDir dir;
    QIPropertyList list;
    fill_every_type(list);
    // This sixth property has no name and must be left out of the file, so five come back. It is
    // added last so that indices 0 to 4 still line up in both lists.
    list.add(new QIProperty(QString(), 5, 0, 10, QStringLiteral("no name: not saved"), 3u));
    const QString path = dir.filePath(QStringLiteral("list.xml"));
    ASSERT_TRUE(list.save(path));

    QIPropertyList back;
    ASSERT_TRUE(back.Load(path));
    ASSERT_EQ(back.size(), 5);
    for (int i = 0; i < 5; ++i)
        expect_same_property(list.at(i), back.at(i));
    EXPECT_EQ(back.at(0)->GetTag(), QStringLiteral("Usecolours"));

    QByteArray output;
    EXPECT_EQ(run(QStringLiteral("xmllint"), { QStringLiteral("--noout"), path }, &output), 0) << output.toStdString();
    // join raises an error when get returns None, so a missing attribute ends the script with a
    // non-zero exit code instead of printing a shorter line.
    const QString script = QStringLiteral(
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "print(root.tag)\n"
        "for e in root: print('|'.join([e.get('theGUIName'), e.get('theType'), e.get('theValue'), e.get('Access')]))\n");
    ASSERT_EQ(run(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script, path }, &output), 0) << output.toStdString();
    EXPECT_EQ(QString::fromUtf8(output),
        QStringLiteral("IPropertiesList\n"
                       "Use colours|bool|true|RW\n"
                       "Iterations|int|-7|W\n"
                       "Point budget|uint|4000000000|R\n"
                       "Max distance (m)|double|0.1|\n"
                       "3D mode|QString|a b\tc \u00fc|RW\n"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_FALSE(text.startsWith("<?xml")) << "no declaration";
    // The line break and the four blanks before the first element pin the layout of the saved
    // file, not just its content.
    EXPECT_TRUE(text.contains("\n    <Usecolours ")) << "indented by four";

    // Copies are deep; assignment replaces.
    QIPropertyList copy(list);
    ASSERT_EQ(copy.size(), list.size());
    EXPECT_NE(copy.at(0), list.at(0));
    // 3 lies within -100 to 250, so the copy accepts it; the original still holding -7 shows that
    // the two lists do not share the property.
    copy.at(1)->SetValue(3);
    EXPECT_EQ(list.at(1)->GetValueINT(), -7);
    QIPropertyList assigned;
    assigned.add(new QIProperty(QStringLiteral("old"), 1, 0, 2, QString(), 3u));
    assigned = list;
    EXPECT_EQ(assigned.size(), list.size());
    // Without a default argument an unknown name gives null, unlike the two-argument form, which
    // hands out a fallback.
    EXPECT_EQ(assigned.GetValue(QStringLiteral("old")), nullptr);
}

TEST(QIPropertyList, DamagedFilesGiveTheDocumentedResults)
{
    QTemporaryDir dir;
    const QByteArray good = "<IPropertiesList><keep theGUIName=\"keep\" theType=\"int\" theValue=\"4\" theMinValue=\"0\" theMaxValue=\"9\" Access=\"RW\"/></IPropertiesList>";
    struct Case
    {
        const char* what;
        QByteArray content;
        bool loads;
        // Compared only when the load succeeds; after a failure the list is expected to hold the
        // one property of the good file instead.
        int count;
    };
    // In the third row d has a type the list does not hold, x an unknown one and t none at all, so
    // only s is kept: the count is 1 and the load still succeeds.
    const Case cases[] = {
        { "not XML", "this is not <xml", false, 0 },
        { "another root", "<Parameters><a theType=\"int\" theValue=\"1\"/></Parameters>", false, 0 },
        { "unknown and foreign types skipped",
            "<IPropertiesList><d theType=\"QDate\" theValue=\"2020-01-01\"/><x theType=\"NoSuchType\"/><t/>"
            "<!-- comment --><s theType=\"QString\" theValue=\"kept\"/></IPropertiesList>",
            true, 1 },
        { "an empty list", "<IPropertiesList/>", true, 0 },
    };
    for (const Case& c : cases) {
        QIPropertyList list;
        // The list is filled first so that both outcomes can be told apart: a failed load must
        // leave this property, and loading the empty list must remove it, giving 0 and not 1.
        ASSERT_TRUE(list.Load(write_file(dir, "good.xml", good)));
        EXPECT_EQ(list.Load(write_file(dir, "case.xml", c.content)), c.loads) << c.what;
        if (c.loads) {
            EXPECT_EQ(list.size(), c.count) << c.what;
        } else {
            // A failed load keeps what the list held.
            ASSERT_EQ(list.size(), 1) << c.what;
            EXPECT_EQ(list.at(0)->GetValueINT(), 4) << c.what;
        }
    }
    QIPropertyList missing;
    EXPECT_FALSE(missing.Load(dir.filePath(QStringLiteral("none.xml"))));

    QIPropertyList list;
    // Apart from i, these elements carry no theGUIName attribute, so the lookups below use their
    // element names.
    ASSERT_TRUE(list.Load(write_file(dir, "attributes.xml",
        "<IPropertiesList>"
        "<b1 theType=\"bool\" theValue=\"TRUE\" theMinValue=\"true\" theMaxValue=\"false\"/>"
        "<b2 theType=\"bool\" theValue=\"yes\"/>"
        "<i theGUIName=\"\" theType=\"int\" theValue=\"12\" decimals=\"7\" Access=\"wr\"/>"
        "<u theType=\"uint\" theValue=\"-3\" theMinValue=\"x\"/>"
        "<d theType=\"double\" theValue=\"2.5e-3\" theMinValue=\"-1\" theMaxValue=\"junk\"/>"
        "<s theType=\"QString\" theValue=\"  spaced  \" theMinValue=\"a\" Comment=\"c\" Access=\"r\" extra=\"1\"><child/></s>"
        "</IPropertiesList>")));
    ASSERT_EQ(list.size(), 6);
    const QIProperty* b1 = list.GetValue(QStringLiteral("b1"));
    EXPECT_TRUE(b1->GetValueBOOL()) << "\"TRUE\" reads as true";
    // The attributes say true for the minimum and false for the maximum, yet the property reports
    // false and true, so they are not taken over as written.
    EXPECT_EQ(b1->getMinValue(), QVariant(false));
    EXPECT_EQ(b1->getMaxValue(), QVariant(true));
    EXPECT_FALSE(list.GetValue(QStringLiteral("b2"))->GetValueBOOL());
    QIProperty* i = list.GetValue(QStringLiteral("i"));
    ASSERT_NE(i, nullptr) << "the element name stands in for an empty theGUIName";
    EXPECT_EQ(i->GetAccess(), QIProperty::Readable | QIProperty::Writable) << "\"wr\"";
    EXPECT_EQ(i->GetDecimals(), 2) << "only doubles read decimals";
    EXPECT_EQ(i->getMinValue(), QVariant(0));
    EXPECT_EQ(i->getMaxValue(), QVariant(0));
    // With both bounds at 0 the range holds a single value: 1 is refused and 0 is accepted.
    EXPECT_FALSE(i->SetValue(1)) << "missing bounds read as 0";
    EXPECT_TRUE(i->SetValue(0));
    const QIProperty* u = list.GetValue(QStringLiteral("u"));
    // -3 is no unsigned number and reads as 0 without failing the load. The missing Access
    // attribute likewise gives no access bits.
    EXPECT_EQ(u->GetValue(), QVariant(0u));
    EXPECT_EQ(u->GetAccess(), 0u);
    const QIProperty* d = list.GetValue(QStringLiteral("d"));
    EXPECT_DOUBLE_EQ(d->GetValueDouble(), 0.0025);
    EXPECT_EQ(d->GetDecimals(), 0) << "a double without decimals";
    EXPECT_EQ(d->getMaxValue(), QVariant(0.0));
    const QIProperty* s = list.GetValue(QStringLiteral("s"));
    EXPECT_EQ(s->GetValueString(), QStringLiteral("  spaced  "));
    // The minimum "a" given for a string is dropped, and neither the extra attribute nor the child
    // element disturbs the load.
    EXPECT_EQ(s->getMinValue(), QVariant(QString()));
    EXPECT_EQ(s->GetComment(), QStringLiteral("c"));
    EXPECT_EQ(s->GetAccess(), QIProperty::Readable);
}

TEST(QIPropertyList, SetValueChecksTypeAndRange)
{
    QIProperty i(QStringLiteral("i"), 5, 0, 10, QString(), 3u);
    // The bounds are inclusive: 11 is refused and leaves 5 in place, while 10 is accepted.
    EXPECT_FALSE(i.SetValue(11));
    EXPECT_EQ(i.GetValueINT(), 5);
    EXPECT_TRUE(i.SetValue(10));
    EXPECT_FALSE(i.SetValue(QVariant(3.0))) << "a double on an int";
    EXPECT_FALSE(i.SetValue(true));
    EXPECT_TRUE(i.SetValue(QVariant(-0)));
    QIProperty u(QStringLiteral("u"), 5u, 2u, 9u, QString(), 3u);
    EXPECT_FALSE(u.SetValue(1u));
    // 4 lies within 2 to 9, so the signed type alone causes the refusal.
    EXPECT_FALSE(u.SetValue(4)) << "an int on an unsigned";
    EXPECT_TRUE(u.SetValue(9u));
    QIProperty d(QStringLiteral("d"), 0.5, 0.0, 1.0, 3, QString(), 3u);
    // The full value is checked, not the one rounded to three decimals: 1.0000001 would round to
    // 1.000 and pass.
    EXPECT_FALSE(d.SetValue(1.0000001));
    EXPECT_TRUE(d.SetValue(0.0));
    EXPECT_EQ(d.GetDecimals(), 3);
    QIProperty s(QStringLiteral("s"), QStringLiteral("x"), QString(), 3u);
    EXPECT_TRUE(s.SetValue("anything"));
    EXPECT_FALSE(s.SetValue(1));
    // A type the property cannot hold does not fail construction; it yields a readable double of
    // 0.0 marked by its comment.
    QIProperty odd(QStringLiteral("odd"), QVariant(QDate(2020, 1, 1)));
    EXPECT_EQ(odd.GetValue(), QVariant(0.0));
    EXPECT_EQ(odd.GetComment(), QStringLiteral("non valid type"));
    EXPECT_EQ(odd.GetAccess(), QIProperty::Readable);

    QIPropertyList list;
    list.add(new QIProperty(QStringLiteral("n"), 1, 0, 5, QString(), 3u));
    EXPECT_TRUE(list.SetValue(QStringLiteral("n"), 4));
    EXPECT_FALSE(list.SetValue(QStringLiteral("N"), 4)) << "names are case-sensitive";
}

TEST(QIPropertyList, FallbacksStayValidAndSaveReportsFailure)
{
    QTemporaryDir dir;
    QIPropertyList list;
    list.add(new QIProperty(QStringLiteral("real"), 2, 0, 5, QString(), 3u));
    // The name exists, so the default 7 is ignored and the list's own object is returned, not a
    // copy.
    EXPECT_EQ(list.GetValue(QStringLiteral("real"), 7), list.at(0));
    // The pointer is kept across a second fallback and a load, either of which would leave it
    // dangling if the list reused or freed the earlier fallback.
    QIProperty* first = list.GetValue(QStringLiteral("missing"), 7);
    QIProperty* second = list.GetValue(QStringLiteral("also missing"), QStringLiteral("text"));
    EXPECT_EQ(second->GetValueString(), QStringLiteral("text"));
    // The first fallback is still alive and unchanged.
    EXPECT_EQ(first->GetValueINT(), 7);
    EXPECT_EQ(first->GetName(), QStringLiteral("missing"));
    EXPECT_EQ(list.size(), 1) << "fallbacks are not part of the list";
    ASSERT_TRUE(list.save(dir.filePath(QStringLiteral("saved.xml"))));
    ASSERT_TRUE(list.Load(dir.filePath(QStringLiteral("saved.xml"))));
    EXPECT_EQ(first->GetValueINT(), 7) << "a load keeps the fallbacks handed out";

    EXPECT_FALSE(list.save(dir.filePath(QStringLiteral("no/such/folder/list.xml"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("a folder")));
    EXPECT_FALSE(list.save(dir.filePath(QStringLiteral("a folder"))));
    list.clear();
    EXPECT_EQ(list.size(), 0);
}

// Files that would exhaust the parser are refused with a message before it reads them: the list
// keeps its contents. Within the bounds a file loads as before.
TEST(QIPropertyList, OversizedAndDeeplyNestedFilesAreRefusedBeforeParsing)
{
    QTemporaryDir dir;
    const QByteArray keep = "<IPropertiesList><keep theGUIName=\"keep\" theType=\"int\" theValue=\"4\" "
                            "theMinValue=\"0\" theMaxValue=\"9\" Access=\"RW\"/></IPropertiesList>";
    // The root counts as a level, so nested(31) is 32 levels deep and loads, while nested(32)
    // reaches 33 and is refused.
    const auto nested = [](int depth) {
        QByteArray text = "<IPropertiesList>";
        for (int i = 0; i < depth; ++i)
            text += "<n>";
        for (int i = 0; i < depth; ++i)
            text += "</n>";
        return text + "</IPropertiesList>";
    };
    // Attributes that make the file larger than any list of parameters (4 MiB).
    QByteArray huge = "<IPropertiesList><a theType=\"QString\" theValue=\"";
    // The 4194304 characters alone equal 4 MiB; the markup around them takes the file over the
    // limit.
    huge += QByteArray(4 * 1024 * 1024, 'v');
    huge += "\"/></IPropertiesList>";
    struct Case
    {
        const char* what;
        QByteArray content;
        const char* message; // empty when the file loads
    };
    const Case cases[] = {
        { "25 000 nested elements", nested(25000), "is nested deeper than 32 elements" },
        { "33 levels", nested(32), "is nested deeper than 32 elements" },
        { "32 levels", nested(31), "" },
        { "more than 4 MiB", huge, "is larger than 4 MiB" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QIPropertyList list;
        ASSERT_TRUE(list.Load(write_file(dir, "keep.xml", keep)));
        const QString path = write_file(dir, "case.xml", c.content);
        // The capture starts after the first load, so what it holds comes from loading the case
        // file.
        zkw_test::log_capture log;
        const bool loaded = list.Load(path);
        if (*c.message == '\0') {
            EXPECT_TRUE(loaded);
            // The nested elements have no theType and are skipped, so the load succeeds with an
            // empty list that replaces the kept property.
            EXPECT_EQ(list.size(), 0);
            continue;
        }
        EXPECT_FALSE(loaded);
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list.at(0)->GetValueINT(), 4);
        const auto said = log.containing(c.message);
        // One message is expected, not one per level or element, and it must name the refused
        // file.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said.front().text.find(path.toStdString()), std::string::npos) << said.front().text;
    }
}
