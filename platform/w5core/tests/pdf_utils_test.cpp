/*
 * Prints small reports with PdfUtils and examines the files with separate command-line tools:
 * pdftotext for the text and its order, pdfinfo for page size and count, pdfimages for pictures
 * and qpdf for the structure. A print begins with startPrinting, takes titles, text and images in
 * the order they should appear, and is finished by endPrinting, whose result says whether the file
 * was written. An object destroyed in between finishes its print itself. Each test works in a
 * temporary directory of its own, so it can also check what is left on disk.
 */
#include <W5Core/PdfUtils.h>

#include "qt_printers.h"

#include <zk_test_support/file_size_limit.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// An exit code of -1 stands for a tool that did not start or that crashed, so a comparison with 0
// fails in both cases.
struct tool_result
{
    int exit_code = -1;
    QString output;
};

// Runs one of the PDF command-line tools and collects its standard output.
tool_result run_tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    tool_result result;
    if (!process.waitForStarted(10000)) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded here and the caller gets the result with -1.
        ADD_FAILURE() << program.toStdString() << " could not be started (scripts/install-deps.sh installs it)";
        return result;
    }
    process.waitForFinished(60000);
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

// Trimming removes the indentation that -layout adds and the form feed pdftotext puts at a page
// end, so a page break leaves no trace in the list.
QStringList non_empty_lines(const QString& text)
{
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines << trimmed;
        }
    }
    return lines;
}

} // namespace

TEST(PdfUtils, ReportIsA4WithTextInOrderOverSeveralPages)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.pdf"));

    // 160 lines are more than one A4 page takes, which the page count below relies on.
    QStringList note;
    for (int i = 0; i < 160; ++i) {
        note << QStringLiteral("Note line %1 of the survey").arg(i);
    }
    {
        PdfUtils pdf;
        ASSERT_TRUE(pdf.startPrinting(path, 50));
        pdf.printTitles(QStringLiteral("Vermessung Müller"), QStringLiteral("North quarry"),
            { QStringLiteral("Survey date: May 6, 2024."), QStringLiteral("Survey operator name: Jürgen.") });
        pdf.printText(QStringLiteral("Notes"), true, Qt::AlignLeft);
        pdf.printText(note, false, Qt::AlignLeft);
        EXPECT_TRUE(pdf.endPrinting());
    }

    // The last argument "-" sends the text to standard output, where run_tool collects it.
    const tool_result text
        = run_tool(QStringLiteral("pdftotext"), { QStringLiteral("-layout"), path, QStringLiteral("-") });
    ASSERT_EQ(text.exit_code, 0);
    QStringList expected { QStringLiteral("Vermessung Müller"), QStringLiteral("North quarry"),
        QStringLiteral("Survey date: May 6, 2024."), QStringLiteral("Survey operator name: Jürgen."),
        QStringLiteral("Notes") };
    expected << note;
    // Comparing whole lists also finds a line that is lost, repeated or moved where one page ends
    // and the next begins.
    EXPECT_EQ(non_empty_lines(text.output), expected);

    const tool_result info = run_tool(QStringLiteral("pdfinfo"), { path });
    ASSERT_EQ(info.exit_code, 0);
    EXPECT_TRUE(info.output.contains(QRegularExpression(QStringLiteral("Page size:.*\\(A4\\)"))))
        << info.output.toStdString();
    const QRegularExpressionMatch pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info.output);
    ASSERT_TRUE(pages.hasMatch());
    EXPECT_GT(pages.captured(1).toInt(), 1);

    EXPECT_EQ(run_tool(QStringLiteral("qpdf"), { QStringLiteral("--check"), path }).exit_code, 0);
}

TEST(PdfUtils, FailuresAreReportedAsFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PdfUtils pdf;
    EXPECT_FALSE(pdf.startPrinting(dir.filePath(QStringLiteral("missing/folder/report.pdf")), 50));
    EXPECT_FALSE(pdf.startPrinting(QString(), 50));
    // Nothing was started, so nothing was written.
    EXPECT_FALSE(pdf.endPrinting());
    // With no print running this call only has to return; there is no result to check.
    pdf.printText(QStringLiteral("ignored"), false, Qt::AlignLeft);

    // A print left unfinished is completed by the destructor.
    const QString path = dir.filePath(QStringLiteral("unfinished.pdf"));
    {
        PdfUtils unfinished;
        ASSERT_TRUE(unfinished.startPrinting(path, 50));
        unfinished.printText(QStringLiteral("one line"), false, Qt::AlignRight);
    }
    EXPECT_GT(QFileInfo(path).size(), 0);
    EXPECT_EQ(run_tool(QStringLiteral("qpdf"), { QStringLiteral("--check"), path }).exit_code, 0);

    // A report cut short (the disk full) is a failure and leaves the file that was there.
    QFile previous(path);
    ASSERT_TRUE(previous.open(QIODevice::ReadOnly));
    const QByteArray kept = previous.readAll();
    previous.close();
    {
        // The limit holds until the end of this scope. Checking that it is active matters, since
        // without it the print would succeed and the test would say nothing about a full disk.
        const zk::test::file_size_limit limit(256);
        ASSERT_TRUE(limit.active());
        PdfUtils cut;
        ASSERT_TRUE(cut.startPrinting(path, 50));
        cut.printText(QStringLiteral("a longer report than the disk can hold"), false, Qt::AlignLeft);
        // Starting and printing still succeed under the limit; the failure shows when the report
        // is finished, so callers have to look at this result.
        EXPECT_FALSE(cut.endPrinting());
    }
    ASSERT_TRUE(previous.open(QIODevice::ReadOnly));
    EXPECT_EQ(previous.readAll(), kept);
    // Hidden files are listed too, so a partial file left behind under a dotted name would be
    // noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("unfinished.pdf") });
}

// Images go under the text at the page's width, and one that does not fit below starts a page.
TEST(PdfUtils, ImagesFollowTheTextAndStartAPageWhenTheyDoNotFit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("images.pdf"));
    // At equal width the wide image is a third as high as it is broad and the tall one three times
    // as high, which is more than an A4 page offers below the first.
    QImage wide(300, 100, QImage::Format_RGB32);
    wide.fill(Qt::red);
    QImage tall(100, 300, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    {
        PdfUtils pdf;
        ASSERT_TRUE(pdf.startPrinting(path, 50));
        pdf.printTitles(QStringLiteral("Plan"), {}, {});
        pdf.printImage(wide);
        // A null image adds nothing: the list below has only the two real ones.
        pdf.printImage(QImage());
        pdf.printImage(tall);
        pdf.printText(QStringLiteral("After the images"), false, Qt::AlignLeft);
        EXPECT_TRUE(pdf.endPrinting());
    }
    const tool_result list = run_tool(QStringLiteral("pdfimages"), { QStringLiteral("-list"), path });
    ASSERT_EQ(list.exit_code, 0);
    // "page num type width height …" rows after two header lines.
    QStringList rows = non_empty_lines(list.output).mid(2);
    ASSERT_EQ(rows.size(), 2) << list.output.toStdString();
    const QStringList first = rows[0].split(QRegularExpression(QStringLiteral("\\s+")));
    const QStringList second = rows[1].split(QRegularExpression(QStringLiteral("\\s+")));
    // Fields 0, 3 and 4 of a row are page, width and height. A row starting "1 0 image 300 100"
    // gives 1, 300 and 100, so the picture keeps its pixels however large it is drawn.
    EXPECT_EQ(first.mid(0, 1) + first.mid(3, 2), (QStringList { "1", "300", "100" }));
    EXPECT_EQ(second.mid(0, 1) + second.mid(3, 2), (QStringList { "2", "100", "300" }));
    const tool_result text = run_tool(QStringLiteral("pdftotext"), { path, QStringLiteral("-") });
    EXPECT_EQ(non_empty_lines(text.output), (QStringList { "Plan", "After the images" }));
    EXPECT_EQ(run_tool(QStringLiteral("qpdf"), { QStringLiteral("--check"), path }).exit_code, 0);
}
