/*
 * Saves registration reports as text and PDF through the dialog's real menu actions and file
 * dialog, then checks the files and the log. The fixture sets the project, locale and units that
 * the expected texts depend on, and its save helper arranges the answers to the modal dialogs
 * before it triggers an action. Text reports are compared with golden files, and PDF reports are
 * read back with command-line tools. The remaining tests make writing fail and check that the
 * failure is logged, that no success is logged, and that a previous report survives.
 */
#include "RegistrationReportDialog.h"

#include "dialog_driver.h"
#include "log_capture.h"
#include "units_scope.h"

#include <zk_algorithms/registration/point_list_registration.hpp>

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>
#include <W5Core/Units.h>

#include <zk_test_support/file_size_limit.hpp>

#include <QAction>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>

using zk::registration::point_list_registration;
using zk::registration::points_pair;
using zkw_test::log_capture;
using Dialog = RegistrationReportDialog;

namespace {

// A successful save logs this text twice, so tests count the entries to detect success and expect
// none after a failure.
const std::string report_saved_prefix = "Point list registration report correctly saved to";

// Four pairs related by a shift of 1 m along x, except the last, whose reference lies a further
// (0.5, -0.25, 0.125) away. The errors and means are set by hand so that the reports show them as
// given; the first moving point carries an extra text.
point_list_registration four_pairs()
{
    point_list_registration reg;
    const Eigen::Vector3d moving[] = { { 0, 0, 0 }, { 4, 0, 0 }, { 0, 3, 0 }, { 1, 1, 2 } };
    // These values deliberately differ from what the geometry gives. The last pair is off by (0.5,
    // -0.25, 0.125), about 0.573 m in length, yet its stored error is 0.6, so a report that worked
    // the total out again would show a different number.
    const double errors[] = { 0.011, 0.022, 0.033, 0.6 };
    for (int i = 0; i < 4; ++i) {
        points_pair p;
        p.moving_scan = i == 0 ? QStringLiteral("Scan 2") : QString();
        p.moving_name = QStringLiteral("T%1").arg(i + 1);
        p.reference_name = QStringLiteral("R%1").arg(i + 1);
        p.moving_position = moving[i];
        p.reference_position = moving[i] + Eigen::Vector3d(1, 0, 0);
        p.error = errors[i];
        p.valid = i != 1; // the dialog checks every pair whatever it is given
        reg.pairs.push_back(p);
    }
    reg.pairs[3].reference_position += Eigen::Vector3d(0.5, -0.25, 0.125);
    // No fit is run. With this exact shift, the first three pairs have zero differences along each
    // axis, whatever their stored errors say.
    reg.transform = Eigen::Translation3d(1, 0, 0);
    // Chosen so that rounding shows: with three decimals the report must print 0.013.
    reg.mean_error = 0.0126;
    reg.mean_error_components = Eigen::Vector3d(0.001, 0.002, 0.003);
    return reg;
}

} // namespace

// Metres with three decimals in the C locale, and a current project named "Quarry north"; both
// are put back afterwards.
class RegistrationReportFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the folder there is no place for the project or the reports, so a fatal failure
        // stops the test before its body runs.
        ASSERT_TRUE(folder.isValid());
        saved_project = zk_application::instance()->getCurrentProjectPath();
        // The base name of this path is what the reports print as the project, and the Reports
        // folder is asked for only after it is set.
        zk_application::instance()->setCurrentProject(folder.filePath(QStringLiteral("Quarry north.lum")));
        // Number formatting then uses a decimal point, as the expected lines do, whatever the
        // machine's settings are.
        QLocale::setDefault(QLocale::c());
    }
    void TearDown() override { zk_application::instance()->setCurrentProject(saved_project); }

    // Triggers the menu action of the save button and answers the file dialog with the path (an
    // empty path cancels it), and its question about replacing an existing file with yes; the file
    // dialog's caption, filter and folder are checked on the way.
    static void save(
        Dialog& d, const char* action, const QString& path, const QString& filter, bool replace = false)
    {
        auto* trigger = d.findChild<QAction*>(QString::fromLatin1(action));
        // A fatal assertion leaves this helper but not the test that called it, so the test still
        // goes on to its own checks.
        ASSERT_NE(trigger, nullptr) << action;
        bool asked = false;
        // The handler is registered first because trigger() below does not return until the file
        // dialog closes. For the same reason the lambda can safely hold references to the local
        // flag and the arguments.
        zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* dialog) {
            asked = true;
            EXPECT_EQ(
                dialog->windowTitle(), QStringLiteral("Please select where to save the registration report"));
            EXPECT_EQ(dialog->nameFilters(), QStringList { filter });
            // Both sides are reduced to canonical paths, so a symbolic link or a different
            // spelling of the same folder does not count as a difference.
            EXPECT_EQ(QDir(dialog->directory()).canonicalPath(),
                QDir(zk_application::instance()->getFolderPath(W5::Reports)).canonicalPath());
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                zkw_test::type_into_file_dialog(dialog, path);
            }
        });
        // Replacing a file brings up a second modal box on top of the file dialog, so its answer
        // must also be waiting before the action starts.
        if (replace) {
            zkw_test::answer_message_box(QMessageBox::Yes);
        }
        trigger->trigger();
        // The checks on the caption, filter and folder sit inside the handler. If no file dialog
        // appeared they would be skipped silently, and this flag turns that into a failure.
        EXPECT_TRUE(asked);
    }

    static QString golden(const char* name)
    {
        QFile file(QStringLiteral(ZK_TEST_DATA_DIR "/registration_report/") + QString::fromLatin1(name));
        // A fatal assertion cannot be used in a function that returns a value, so a missing file
        // is recorded here and the text comes back empty.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        // The golden files hold a placeholder where the report prints the current day, which is
        // filled in here in the same text format.
        return QString::fromUtf8(file.readAll())
            .replace(QStringLiteral("@DATE@"), QDate::currentDate().toString(Qt::TextDate));
    }

    static QString read(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return QString::fromUtf8(file.readAll());
    }

    // Runs a command-line tool to its end, allowing 10 s to start and 60 s to finish. A crash
    // gives -1 in exitCode, so that it cannot pass for a zero exit code.
    static QString run(const QString& program, const QStringList& arguments, int* exitCode)
    {
        QProcess process;
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString();
        EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        // Both output channels are joined so that a failed check can print what the tool
        // complained about.
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }

    QTemporaryDir folder;
    QString saved_project;
    // As a member it takes effect before SetUp and lasts until the fixture is destroyed, so
    // dialogs built in the tests see metres with three decimals.
    zkw_test::units_scope metres { UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3 };
};

TEST_F(RegistrationReportFiles, TextReportsMatchTheirGoldenFiles)
{
    {
        SCOPED_TRACE("no pairs");
        // An empty registration must still produce a complete report and not a refusal.
        Dialog d(point_list_registration {}, Dialog::ReportOnly);
        const QString path = folder.filePath(QStringLiteral("no_pairs.txt"));
        save(d, "actionSaveReportToTxt", path, QStringLiteral("*.txt"));
        EXPECT_EQ(read(path).toStdString(), golden("no_pairs.txt").toStdString());
    }

    // The two blocks below share this dialog, and the second relies on the state and the file that
    // the first leaves behind.
    Dialog d(four_pairs(), Dialog::ApplyTransform);
    {
        SCOPED_TRACE("as given");
        log_capture log;
        const QString path = folder.filePath(QStringLiteral("as_given.txt"));
        save(d, "actionSaveReportToTxt", path, QStringLiteral("*.txt"));
        EXPECT_EQ(read(path).toStdString(), golden("as_given.txt").toStdString());
        const std::string saved = QStringLiteral("Point list registration report correctly saved to \"%1\".")
                                      .arg(path)
                                      .toStdString();
        // The same message must arrive once under 4 and once under 64, so a missing or doubled
        // entry is caught.
        EXPECT_EQ(log.count(4, saved), 1u);
        EXPECT_EQ(log.count(64, saved), 1u);
    }
    {
        // The last pair left out and the rest fitted again: it is still listed, after the others, and the
        // means cover the fitted pairs alone. An existing file is overwritten.
        SCOPED_TRACE("one pair left out");
        auto* table = zkw_test::named_child<QTableWidget>(d, "tableMatches");
        table->item(3, 0)->setCheckState(Qt::Unchecked);
        // The three remaining pairs differ by an exact shift of 1 m, so the refit replaces the
        // hand-set errors and means with values worked out from the points.
        zkw_test::named_child<QPushButton>(d, "buttonUpdate")->click();
        // Stops here if the update did not take effect, since the golden comparison would then
        // fail for a misleading reason.
        ASSERT_FALSE(d.getRegistration()->pairs[3].valid);
        const QString path = folder.filePath(QStringLiteral("as_given.txt"));
        save(d, "actionSaveReportToTxt", path, QStringLiteral("*.txt"), true);
        EXPECT_EQ(read(path).toStdString(), golden("pair_left_out.txt").toStdString());
    }
}

TEST_F(RegistrationReportFiles, PdfReportIsAValidA4FileWithEveryLine)
{
    Dialog d(four_pairs(), Dialog::ApplyTransform);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // A click on the split button itself writes the PDF.
    auto* button = zkw_test::named_child<QToolButton>(d, "saveReporttoolBtn");
    EXPECT_EQ(button->text(), QStringLiteral("Save to PDF"));
    EXPECT_EQ(button->popupMode(), QToolButton::MenuButtonPopup);
    if (qEnvironmentVariableIsSet("REGISTRATION_SHOTS")) {
        d.grab().save(qEnvironmentVariable("REGISTRATION_SHOTS") + "/registration_report_save.png");
    }
    const QString path = folder.filePath(QStringLiteral("report.pdf"));
    log_capture log;
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->nameFilters(), QStringList { QStringLiteral("*.pdf") });
        zkw_test::type_into_file_dialog(dialog, path);
    });
    // The click lands 5 pixels from the left edge, on the main part of the split button; the arrow
    // that opens the menu takes up the other end.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(5, button->height() / 2));
    // Waits until both success entries are logged, because the tools below need a finished file.
    ASSERT_TRUE(zkw_test::wait_until([&] { return log.containing(report_saved_prefix).size() == 2; }));

    if (qEnvironmentVariableIsSet("REGISTRATION_SHOTS")) {
        const QString copy = qEnvironmentVariable("REGISTRATION_SHOTS") + "/registration_report.pdf";
        // QFile::copy refuses to overwrite, so a picture from an earlier run has to go first.
        QFile::remove(copy);
        QFile::copy(path, copy);
    }
    int code = 0;
    const QString info = run(QStringLiteral("pdfinfo"), { path }, &code);
    EXPECT_EQ(code, 0) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("(A4)"))) << info.toStdString();
    // Checks the structure of the file itself, which a reader that tolerates damage might not
    // report.
    const QString check = run(QStringLiteral("qpdf"), { QStringLiteral("--check"), path }, &code);
    EXPECT_EQ(code, 0) << check.toStdString();

    // The dash makes pdftotext write to standard output, where run collects it.
    const QString text = run(QStringLiteral("pdftotext"), { path, QStringLiteral("-") }, &code);
    EXPECT_EQ(code, 0);
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // Blank lines and indentation depend on the page layout, so they are dropped; the wording
        // and the order of the lines are what must match.
        if (!line.trimmed().isEmpty()) {
            lines << line.trimmed();
        }
    }
    // T2 is listed and counted although it was given as not valid, because the dialog checks all
    // pairs when it opens. For T4 the total is the stored 0.6, while the axis values come from the
    // transform and lose their sign, so -0.25 prints as 0.250.
    const QStringList expected { QStringLiteral("Point list registration report"),
        QStringLiteral("Project: Quarry north"), QDate::currentDate().toString(Qt::TextDate),
        QStringLiteral("Mean registration error 0.013 m"),
        QStringLiteral("Mean target registration error components 0.001 m 0.002 m 0.003 m"),
        QStringLiteral("4 correspondences found."), QStringLiteral("Moving point - Reference point, error"),
        QStringLiteral("Scan 2, T1 - R1, error 0.011 m, X error 0.000 m, Y error 0.000 m, Z error 0.000 m"),
        QStringLiteral("T2 - R2, error 0.022 m, X error 0.000 m, Y error 0.000 m, Z error 0.000 m"),
        QStringLiteral("T3 - R3, error 0.033 m, X error 0.000 m, Y error 0.000 m, Z error 0.000 m"),
        QStringLiteral("T4 - R4, error 0.600 m, X error 0.500 m, Y error 0.250 m, Z error 0.125 m") };
    EXPECT_EQ(lines, expected);
}

TEST_F(RegistrationReportFiles, FilesThatCannotBeWrittenAreErrorsNotSuccesses)
{
    struct row
    {
        const char* action;
        const char* filter;
        const char* path;
        bool replace; // the file exists: the file dialog asks first
        const char* error;
    };
    // Nothing can create a file in /proc, not even root; /dev/full opens but takes no byte.
    const row rows[] = {
        { "actionSaveReportToTxt", "*.txt", "/proc/registration_report.txt", false,
            "Cannot open file \"%1\" for writing." },
        { "actionSaveReportToPDF", "*.pdf", "/proc/registration_report.pdf", false,
            "Cannot open file \"%1\" for writing." },
        { "actionSaveReportToTxt", "*.txt", "/dev/full", true, "Cannot write file \"%1\"." },
        { "actionSaveReportToPDF", "*.pdf", "/dev/full", true, "Cannot write file \"%1\"." },
    };
    // One dialog serves all rows, so a failed save must also leave it able to try the next one.
    Dialog d(four_pairs(), Dialog::ReportOnly);
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.path);
        // A fresh capture for each row keeps the messages of earlier saves out of the counts.
        log_capture log;
        const QString path = QString::fromLatin1(r.path);
        save(d, r.action, path, QString::fromLatin1(r.filter), r.replace);
        const std::string error = QString::fromLatin1(r.error).arg(path).toStdString();
        EXPECT_EQ(log.count(16, error), 1u);
        EXPECT_EQ(log.count(256, error), 1u);
        EXPECT_TRUE(log.containing(report_saved_prefix).empty());
        // /dev/full exists beforehand, so absence is required only where the target was new.
        EXPECT_TRUE(r.replace || !QFile::exists(path));
    }

    // A cancelled choice writes and logs nothing.
    log_capture log;
    // An empty path makes the helper reject the file dialog, which stands for the user pressing
    // cancel.
    save(d, "actionSaveReportToTxt", QString(), QStringLiteral("*.txt"));
    save(d, "actionSaveReportToPDF", QString(), QStringLiteral("*.pdf"));
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(QDir(zk_application::instance()->getFolderPath(W5::Reports))
                    .entryList(QDir::Files)
                    .filter(QStringLiteral("registration"))
                    .isEmpty());
}

// A rewrite that fails part-way (the disk full) leaves the previous report as it was.
TEST_F(RegistrationReportFiles, AFailedRewriteKeepsThePreviousReport)
{
    Dialog d(four_pairs(), Dialog::ReportOnly);
    // A folder of its own lets the final count see nothing but the files of this test.
    const QString reports = folder.filePath(QStringLiteral("reports"));
    ASSERT_TRUE(QDir().mkpath(reports));
    const struct
    {
        const char* action;
        const char* filter;
        const char* name;
    } rows[] = { { "actionSaveReportToTxt", "*.txt", "old.txt" }, { "actionSaveReportToPDF", "*.pdf", "old.pdf" } };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.action);
        const QString path = reports + QLatin1Char('/') + QString::fromLatin1(r.name);
        const QByteArray previous = "the previous report\n";
        {
            // The inner scope closes the file, so the old text is on disk before the dialog tries
            // to replace it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(previous);
        }
        log_capture log;
        {
            // The limit covers the save alone. If it were not active, the save would succeed and
            // the test would not exercise a failure, hence the fatal check.
            const zk::test::file_size_limit limit(64);
            ASSERT_TRUE(limit.active());
            save(d, r.action, path, QString::fromLatin1(r.filter), true);
        }
        const std::string error = QStringLiteral("Cannot write file \"%1\".").arg(path).toStdString();
        EXPECT_EQ(log.count(16, error), 1u);
        EXPECT_EQ(log.count(256, error), 1u);
        // The log is checked before the second save below, which is expected to succeed and would
        // add success entries to the same capture.
        EXPECT_TRUE(log.containing(report_saved_prefix).empty());
        EXPECT_EQ(read(path).toUtf8(), previous);
        // The difference of the two pointers is the row's index, so one file is expected in the
        // first round and two in the second, old.txt and old.pdf. Hidden files are counted too, so
        // a temporary file left over from the failed save would show up.
        EXPECT_EQ(QDir(reports).entryList(QDir::Files | QDir::Hidden).size(), 1 + (&r - rows));

        // Without the limit the same save replaces it.
        save(d, r.action, path, QString::fromLatin1(r.filter), true);
        // This proves that the limit caused the failure above, and that the dialog can still save
        // after one.
        EXPECT_NE(read(path).toUtf8(), previous);
    }
}
