/*
 * Checks the text forms in which poses and numbers are exchanged: a sixteen-number matrix, a
 * triple and a number in the interface's locale. Values are written, read back and compared bit
 * for bit, while malformed input must be refused or, in the plain matrix reader, turn into 0. The
 * last test sends a matrix through the system clipboard to a separate xclip process. The locale
 * test changes the process-wide default locale and relies on a scope object to put it back.
 */
#include "W5Widgets.h"
#include "parse_pose_from_text.h"
#include "pose_text_formats.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Bitwise equality: the text forms promise the same double back, not a close one.
bool same_bits(double a, double b)
{
    // Comparing bytes tells 0.0 from -0.0, which == would call equal, so a sign lost in the text
    // is noticed.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct locale_scope
{
    // A default-constructed QLocale is the current default. Members are initialised before the
    // constructor body, so the old locale is captured ahead of setDefault.
    QLocale saved;
    explicit locale_scope(const QLocale& l) { QLocale::setDefault(l); }
    ~locale_scope() { QLocale::setDefault(saved); }
};

// The clipboard as another X client sees it; the event loop runs meanwhile so that this program,
// the clipboard's owner, can answer.
QString clipboard_seen_by_xclip()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
        { QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o") });
    // The marker text cannot equal a written matrix, so the caller's comparison fails and prints
    // the reason.
    if (!xclip.waitForStarted(5000)) {
        return QStringLiteral("<xclip did not start>");
    }
    // Blocking in waitForFinished would not do: xclip asks this process for the data and would
    // wait for an answer that cannot come.
    zkw_test::wait_until([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

bool on_x11()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

} // namespace

TEST(PoseTextFormats, MatrixTextIsReadRowByRowOrColumnByColumn)
{
    struct read_case
    {
        const char* text;
        bool rowMajor;
        double row0[4];
        double translation[3];
    };
    // Read row by row, the fourth column holds 4, 8 and 12; read column by column it holds 13, 14
    // and 15, so these cells tell the two orders apart.
    const read_case cases[] = {
        { "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", true, { 1, 2, 3, 4 }, { 4, 8, 12 } },
        { "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", false, { 1, 5, 9, 13 }, { 13, 14, 15 } },
        { "  1\t2  3\n4\r\n5 6\t\t7 8\n\n9 10 11 12 13 14 15 16 \n", true, { 1, 2, 3, 4 }, { 4, 8, 12 } },
        // Fewer than sixteen: the rest are 0; more: ignored.
        { "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", true, { 1, 2, 3, 4 }, { 4, 8, 12 } },
        { "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", true, { 1, 2, 3, 4 }, { 4, 8, 12 } },
        // A word reads as 0 in this reader, on which the registration-transform reader relies.
        { "1 2 3 word 5 6 7 8 9 10 11 12 13 14 15 16", true, { 1, 2, 3, 0 }, { 0, 8, 12 } },
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.text);
        const Eigen::Matrix4d m = parse_pose_from_text(QString::fromLatin1(c.text), c.rowMajor);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(m(0, k), c.row0[k]) << k;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(m(k, 3), c.translation[k]) << k;
        }
    }
    // In row order the sixteenth token lands in (3, 3), a cell the table leaves out: 0 when the
    // token is absent, 16 when a seventeenth follows.
    EXPECT_EQ(parse_pose_from_text("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", true)(3, 3), 0.0);
    EXPECT_EQ(parse_pose_from_text("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", true)(3, 3), 16.0);
}

TEST(PoseTextFormats, TripleAndMatrixTokensAreCheckedBeforeUse)
{
    struct triple_case
    {
        const char* text;
        bool read;
    };
    // Three leading numbers in C notation are enough and later tokens are ignored. A decimal
    // comma, a missing number, or a word or nan among the first three refuses the whole text.
    const triple_case triples[] = {
        { "1 2 3", true },
        { " 1\t2\n3 word", true },
        { "1,5 2 3", false },
        { "1 2", false },
        { "1 word 3", false },
        { "nan 2 3", false },
        { "", false },
    };
    for (const triple_case& c : triples) {
        EXPECT_EQ(zk::pose_text::read_triple_text(QString::fromLatin1(c.text)).has_value(), c.read) << c.text;
    }
    EXPECT_EQ(*zk::pose_text::read_triple_text("1 2 3 word"), Eigen::Vector3d(1, 2, 3));

    // parse_pose_from_text fills missing or unreadable tokens with 0, so its result alone cannot
    // show that the text was incomplete; this check can. The first sixteen tokens decide, so a
    // word in seventeenth place does no harm.
    EXPECT_FALSE(zk::pose_text::matrix_tokens_read("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
    EXPECT_TRUE(zk::pose_text::matrix_tokens_read("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 seventeen"));
    EXPECT_FALSE(zk::pose_text::matrix_tokens_read("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 sixteen"));
}

TEST(PoseTextFormats, WrittenTextsReadBackBitExactly)
{
    EXPECT_EQ(zk::pose_text::matrix_text(Eigen::Matrix4d::Identity()),
        QStringLiteral("1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1"));
    Eigen::Matrix4d m;
    m << 0.1, 1e-05, 1e+16, -0.5, 2, -3.25, 7, 0, 1, 2, 3, 4, 0, 0, 0, 1;
    // Entries are right-aligned to the widest one, here five characters as in 1e-05, so 0.1 gets
    // two leading spaces. The triple form below writes the same 0.1 with 17 significant digits.
    EXPECT_EQ(zk::pose_text::matrix_text(m).section('\n', 0, 0), QStringLiteral("  0.1 1e-05 1e+16  -0.5"));
    EXPECT_EQ(zk::pose_text::triple_text({ 0.1, 2, 1e-05 }),
        QStringLiteral("0.10000000000000001 2 1.0000000000000001e-05"));

    std::mt19937_64 engine(20261217);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int round = 0; round < 200; ++round) {
        Eigen::Matrix4d r;
        for (int k = 0; k < 16; ++k) {
            // Scaling by a power of two spreads the magnitudes over many decades; a mantissa of
            // 0.5 with exponent 3 gives 4.
            r(k % 4, k / 4) = std::ldexp(mantissa(engine), exponent(engine));
        }
        if (round == 0) {
            r(1, 1) = 0.1;
            r(2, 2) = 1e-05;
            r(3, 3) = 1e+16;
        }
        // The text is laid out in rows, so it has to be read with true; false would give the
        // transpose.
        const Eigen::Matrix4d back = parse_pose_from_text(zk::pose_text::matrix_text(r), true);
        for (int k = 0; k < 16; ++k) {
            ASSERT_TRUE(same_bits(back(k % 4, k / 4), r(k % 4, k / 4)))
                << zk::pose_text::matrix_text(r).toStdString();
        }
        const Eigen::Vector3d t = r.col(0).head<3>();
        const Eigen::Vector3d t2 = *zk::pose_text::read_triple_text(zk::pose_text::triple_text(t));
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(same_bits(t2[k], t[k])) << zk::pose_text::triple_text(t).toStdString();
        }
        const double v = r(0, 1);
        ASSERT_TRUE(same_bits(*zk::pose_text::read_interface_number(zk::pose_text::interface_number(v)), v));
    }
}

TEST(PoseTextFormats, InterfaceNumbersFollowTheDefaultLocale)
{
    // The object needs a name: an unnamed temporary would restore the old locale at the end of
    // this statement.
    const locale_scope german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(zk::pose_text::read_interface_number("1,5"), 1.5);
    EXPECT_EQ(zk::pose_text::interface_number(1234567.5), QStringLiteral("1.234.567,5"));
    EXPECT_EQ(zk::pose_text::read_interface_number("1.234.567,5"), 1234567.5);
    // The clipboard forms stay in the C locale whatever the interface shows.
    EXPECT_FALSE(zk::pose_text::read_triple_text("1,5 2 3"));
    EXPECT_EQ(zk::pose_text::triple_text({ 1234567.5, 0.5, 2 }), QStringLiteral("1234567.5 0.5 2"));
    for (const char* bad : { "", "abc", "1,5x", "nan", "inf" }) {
        EXPECT_FALSE(zk::pose_text::read_interface_number(QString::fromLatin1(bad))) << bad;
    }
    QLineEdit edit;
    zk::pose_text::show_interface_number(&edit, 4321987.125);
    EXPECT_EQ(edit.text(), QStringLiteral("4.321.987,125"));
    // QLineEdit puts the cursor at the end after setText; position 0 keeps the leading digits in
    // view when the field is narrow.
    EXPECT_EQ(edit.cursorPosition(), 0);
}

TEST(PoseTextFormats, ClipboardTextIsWhatAnotherClientReads)
{
    if (!on_x11()) {
        GTEST_SKIP() << "needs an X display (xvfb-run) for a second clipboard client";
    }
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        << "xclip is not installed";
    Eigen::Matrix4d m;
    m << 0.1, 1e-05, 1e+16, -0.5, 2, -3.25, 7, 0, 1, 2, 3, 4, 0, 0, 0, 1;
    const QString text = zk::pose_text::matrix_text(m);
    zk::pose_text::set_clipboard_text(text);
    const QString seen = clipboard_seen_by_xclip();
    EXPECT_EQ(seen, text);
    const Eigen::Matrix4d back = parse_pose_from_text(seen, true);
    for (int k = 0; k < 16; ++k) {
        EXPECT_TRUE(same_bits(back(k % 4, k / 4), m(k % 4, k / 4))) << k;
    }
}
