/*
 * Checks the texts and stored settings that the PDF report dialog produces. Most tests fill
 * widgets by object name and compare the lines built from them, one follows OK through the file
 * chooser to the settings on disk, and one prints the texts and reads them back from the PDF. The
 * dialog takes its starting values from QSettings or, failing that, from the USERNAME variable, so
 * each test creates a report_environment before its first dialog. The default locale, which
 * decides how dates are written, is also shared by the process, and tests that change it set it
 * back to C.
 */
#include "PdfReport.h"

#include "dialog_driver.h"

#include <W5Core/PdfUtils.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// A missing widget is recorded as a failure with its name, which identifies the culprit even if
// the caller then stumbles over the null pointer.
template<class W> W* child(PdfReport& dialog, const char* name)
{
    W* widget = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Every field empty, both dates left out: what remains comes from the case alone.
void clear_fields(PdfReport& dialog)
{
    // findChildren() searches recursively, so it also reaches line edits inside other widgets,
    // such as those of the date editors. A test that needs a certain date sets it after this call.
    for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
        edit->clear();
    }
    child<QCheckBox>(dialog, "surveydateCheckBox")->setChecked(false);
    child<QCheckBox>(dialog, "processingDateCheckBox")->setChecked(false);
}

// Restores USERNAME and the stored report information when a test ends.
struct report_environment
{
    // Removes the stored group so that the next dialog behaves as on first use. It must therefore
    // run before a PdfReport is constructed.
    report_environment()
        : m_user(qgetenv("USERNAME"))
        , m_had_user(qEnvironmentVariableIsSet("USERNAME"))
    {
        QSettings().remove(QStringLiteral("PDFreportInformation"));
    }
    // Runs even when a failed assertion leaves the test early, so neither the variable nor the
    // stored values carry over into the next test.
    ~report_environment()
    {
        // qgetenv() returns an empty array both for an unset and for an empty variable, so the
        // flag decides between restoring an empty value and removing the variable.
        if (m_had_user) {
            qputenv("USERNAME", m_user);
        } else {
            qunsetenv("USERNAME");
        }
        QSettings().remove(QStringLiteral("PDFreportInformation"));
    }
    QByteArray m_user;
    bool m_had_user;
};

// Runs a program to its end and returns what it wrote to standard output as UTF-8. The exit code
// is passed on only if the caller asks for it.
QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString();
    process.waitForFinished(60000);
    if (exitCode) {
        *exitCode = process.exitCode();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

TEST(PdfReport, ContactLineRules)
{
    report_environment environment;
    struct Case
    {
        const char* email;
        const char* phone;
        const char* contact; // empty: no contact line
    };
    const Case cases[] = {
        { "ann@example.org", "", "Contact information: ann@example.org." },
        { "", "+49 30 1234", "Contact information: phone: +49 30 1234." },
        { "ann@example.org", "+49 30 1234", "Contact information: ann@example.org, phone: +49 30 1234." },
        { "ann@example.org.", "", "Contact information: ann@example.org." },
        { "ann@example.org.", "5", "Contact information: ann@example.org., phone: 5." },
        { " ann ", "", "Contact information:  ann ." },
        { "", "", "" },
    };
    PdfReport dialog;
    for (const Case& c : cases) {
        // The dialog is shared by all cases, so the values of the previous one have to go first.
        clear_fields(dialog);
        child<QLineEdit>(dialog, "surveyOperatorEmailLineEdit")->setText(QString::fromUtf8(c.email));
        child<QLineEdit>(dialog, "surveyOperatorPhoneNumberLineEdit")->setText(QString::fromUtf8(c.phone));
        child<QLineEdit>(dialog, "processingOperatorEmailLineEdit")->setText(QString::fromUtf8(c.email));
        child<QLineEdit>(dialog, "processingOperatorPhoneNumberLineEdit")->setText(QString::fromUtf8(c.phone));
        // An empty contact text means that no line is expected at all, not an empty line.
        const QStringList expected
            = *c.contact ? QStringList { QString::fromUtf8(c.contact) } : QStringList {};
        EXPECT_EQ(dialog.surveyInformation(), expected) << c.email << " / " << c.phone;
        EXPECT_EQ(dialog.processingInformation(), expected) << c.email << " / " << c.phone;
    }
}

TEST(PdfReport, InformationLinesInOrderAndOnlyForCheckedGroups)
{
    report_environment environment;
    // Fixes the language of the month names, so that "May 6, 2024" does not depend on the machine
    // running the test.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PdfReport dialog;
    clear_fields(dialog);
    child<QCheckBox>(dialog, "surveydateCheckBox")->setChecked(true);
    child<QDateEdit>(dialog, "surveyDateEdit")->setDate(QDate(2024, 5, 6));
    child<QLineEdit>(dialog, "surveyOperatorNameLineEdit")->setText(QStringLiteral("Jürgen"));
    child<QLineEdit>(dialog, "surveyOperatorPhoneNumberLineEdit")->setText(QStringLiteral("77"));
    child<QLineEdit>(dialog, "surveyAreaLineEdit")->setText(QStringLiteral("North pit"));
    child<QCheckBox>(dialog, "processingDateCheckBox")->setChecked(true);
    child<QDateEdit>(dialog, "processingDateEdit")->setDate(QDate(2024, 12, 25));
    // The processing operator has neither e-mail nor phone, so that block has no contact line.
    // Fields left empty add nothing to the list.
    child<QLineEdit>(dialog, "processingOperatorNameLineEdit")->setText(QStringLiteral("Bo"));
    // The survey area belongs to the survey lines only.
    const QStringList survey { QStringLiteral("Survey date: May 6, 2024."),
        QStringLiteral("Survey operator name: Jürgen."), QStringLiteral("Contact information: phone: 77."),
        QStringLiteral("Survey area: North pit.") };
    EXPECT_EQ(dialog.surveyInformation(), survey);
    EXPECT_EQ(dialog.processingInformation(),
        (QStringList { QStringLiteral("Processing date: December 25, 2024."),
            QStringLiteral("Processing operator name: Bo.") }));

    // A date editor follows its check box.
    child<QCheckBox>(dialog, "surveydateCheckBox")->setChecked(false);
    EXPECT_FALSE(child<QDateEdit>(dialog, "surveyDateEdit")->isEnabled());
    child<QCheckBox>(dialog, "surveydateCheckBox")->setChecked(true);
    EXPECT_TRUE(child<QDateEdit>(dialog, "surveyDateEdit")->isEnabled());

    // The fields still hold their values; unchecking the group alone suppresses the lines.
    child<QGroupBox>(dialog, "surveyInfoGroupBox")->setChecked(false);
    child<QGroupBox>(dialog, "processingInfoGroupBox")->setChecked(false);
    EXPECT_TRUE(dialog.surveyInformation().isEmpty());
    EXPECT_TRUE(dialog.processingInformation().isEmpty());
    QLocale::setDefault(QLocale::c());
}

TEST(PdfReport, TitlesNotesSectionSurveysAndForm)
{
    report_environment environment;
    PdfReport dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Create PDF report"));
    EXPECT_EQ(dialog.helpSection(), QStringLiteral("VolumePDFReport"));
    EXPECT_EQ(child<QLabel>(dialog, "surveyOperatorEmailLabel")->text(), QStringLiteral("      E-mail: "));
    EXPECT_TRUE(dialog.screenshot());

    struct TitleCase
    {
        const char* site;
        const char* company;
        const char* title;
        const char* subtitle;
    };
    // The company takes the title and moves the site to the subtitle. If just one of them is given
    // it becomes the title, so a subtitle never appears without a title.
    for (const TitleCase& c : { TitleCase { "Quarry", "Acme", "Acme", "Quarry" },
             TitleCase { "Quarry", "", "Quarry", "" }, TitleCase { "", "Acme", "Acme", "" },
             TitleCase { "", "", "", "" } }) {
        child<QLineEdit>(dialog, "siteNameLineEdit")->setText(QString::fromUtf8(c.site));
        child<QLineEdit>(dialog, "companyNameLineEdit")->setText(QString::fromUtf8(c.company));
        EXPECT_EQ(dialog.title(), QString::fromUtf8(c.title)) << c.site << " / " << c.company;
        EXPECT_EQ(dialog.subtitle(), QString::fromUtf8(c.subtitle)) << c.site << " / " << c.company;
    }

    child<QPlainTextEdit>(dialog, "notesTextEdit")->setPlainText(QStringLiteral("a\n\nb"));
    EXPECT_TRUE(dialog.notes().isEmpty()) << "the notes group starts unchecked";
    child<QGroupBox>(dialog, "notesGroupBox")->setChecked(true);
    // Each line of the text becomes one entry, and the blank line is kept as an empty one.
    EXPECT_EQ(dialog.notes(), (QStringList { QStringLiteral("a"), QString(), QStringLiteral("b") }));

    auto* sections = child<QGroupBox>(dialog, "groupBoxSectionSurveys");
    const QString missing = QStringLiteral(
        "Section survey export is not available since no section suvrvey was found for current model");
    EXPECT_FALSE(sections->isEnabled());
    EXPECT_EQ(sections->toolTip(), missing);
    // A list that is not empty enables the group and clears the tool tip that explained why it was
    // disabled.
    dialog.setSectionSurveys({ QStringLiteral("Cut A"), QStringLiteral("Cut B") });
    EXPECT_TRUE(sections->isEnabled());
    EXPECT_TRUE(sections->toolTip().isEmpty());
    auto* combo = child<QComboBox>(dialog, "comboBoxSectionSurveys");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Cut A"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Cut B"));
    // The first survey is selected without any choice by the user, but including it in the report
    // remains off.
    EXPECT_EQ(dialog.selected_section_survey(), QStringLiteral("Cut A"));
    EXPECT_FALSE(dialog.include_section_survey());
    // An empty list brings back the initial state, tool tip included, and removes the earlier
    // entries.
    dialog.setSectionSurveys({});
    EXPECT_FALSE(sections->isEnabled());
    EXPECT_EQ(sections->toolTip(), missing);
    EXPECT_EQ(combo->count(), 0);
}

TEST(PdfReport, FirstUseTakesOperatorFromEnvironmentAndToday)
{
    report_environment environment;
    // The second round has no USERNAME at all, and the operator names must then be empty. Nothing
    // is stored between the rounds because neither dialog is accepted.
    for (const std::optional<QByteArray>& user :
        { std::optional<QByteArray>("surveyor"), std::optional<QByteArray>() }) {
        if (user) {
            qputenv("USERNAME", *user);
        } else {
            qunsetenv("USERNAME");
        }
        PdfReport dialog;
        // Environment variables are bytes in the local encoding, hence fromLocal8Bit().
        const QString expected = user ? QString::fromLocal8Bit(*user) : QString();
        EXPECT_EQ(child<QLineEdit>(dialog, "surveyOperatorNameLineEdit")->text(), expected);
        EXPECT_EQ(child<QLineEdit>(dialog, "processingOperatorNameLineEdit")->text(), expected);
        EXPECT_EQ(child<QDateEdit>(dialog, "surveyDateEdit")->date(), QDate::currentDate());
        EXPECT_EQ(child<QDateEdit>(dialog, "processingDateEdit")->date(), QDate::currentDate());
    }
}

TEST(PdfReport, OkChoosesFileStoresSettingsAndAccepts)
{
    report_environment environment;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("volume.pdf"));

    PdfReport dialog;
    dialog.setFilename(path);
    child<QLineEdit>(dialog, "siteNameLineEdit")->setText(QStringLiteral("North quarry"));
    child<QLineEdit>(dialog, "surveyOperatorNameLineEdit")->setText(QStringLiteral("Ann"));
    child<QDateEdit>(dialog, "processingDateEdit")->setDate(QDate(2024, 5, 6));
    // The dialog has to be shown for the isVisible() checks below to mean anything.
    dialog.show();

    QString caption;
    QStringList filters;
    // Capturing by reference works because the hook runs inside the click below, while these
    // variables are still alive.
    zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* chooser) {
        caption = chooser->windowTitle();
        filters = chooser->nameFilters();
        chooser->reject();
    });
    child<QPushButton>(dialog, "okButton")->click();
    EXPECT_EQ(caption, QStringLiteral("Save PDF volume report"));
    EXPECT_EQ(filters, QStringList { QStringLiteral("PDF (*.pdf)") });
    EXPECT_TRUE(dialog.isVisible()) << "a cancelled chooser keeps the dialog open";
    EXPECT_EQ(dialog.filename(), path);
    // Cancelling the chooser must not store anything: the group is written only once a file has
    // been chosen.
    EXPECT_FALSE(QSettings().childGroups().contains(QStringLiteral("PDFreportInformation")));

    zkw_test::when_modal_shows<QFileDialog>(
        [&](QFileDialog* chooser) { zkw_test::type_into_file_dialog(chooser, path); });
    child<QPushButton>(dialog, "okButton")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.filename(), path);

    // Another tool reads what was stored.
    QSettings().sync();
    // ConfigParser lowers the case of keys by default; setting optionxform to str keeps names such
    // as SiteName as written. Without interpolation a percent sign in a value is read literally.
    const QString script = QStringLiteral(
        "import configparser, sys\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read(sys.argv[1], encoding='utf-8')\n"
        "s = c['PDFreportInformation']\n"
        "print(s['SiteName'], s['SurveyOperatorName'], s['ProcessingDate'], len(s), sep='|')\n");
    int exitCode = -1;
    const QString out
        = run(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script, QSettings().fileName() }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    // The date is stored in ISO form. The last number is the count of keys in the group, so
    // storing one more field changes it.
    EXPECT_EQ(out.trimmed(), QStringLiteral("North quarry|Ann|2024-05-06|11"));

    // The next dialog starts from the stored values.
    PdfReport next;
    EXPECT_EQ(child<QLineEdit>(next, "siteNameLineEdit")->text(), QStringLiteral("North quarry"));
    EXPECT_EQ(child<QDateEdit>(next, "processingDateEdit")->date(), QDate(2024, 5, 6));
}

TEST(PdfReport, PreparedTextsPrintThroughPdfUtils)
{
    report_environment environment;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PdfReport dialog;
    clear_fields(dialog);
    child<QLineEdit>(dialog, "siteNameLineEdit")->setText(QStringLiteral("North quarry"));
    child<QLineEdit>(dialog, "companyNameLineEdit")->setText(QStringLiteral("Vermessung Müller"));
    child<QLineEdit>(dialog, "surveyOperatorNameLineEdit")->setText(QStringLiteral("Jürgen"));
    child<QLineEdit>(dialog, "surveyOperatorEmailLineEdit")->setText(QStringLiteral("j@example.org"));
    child<QLineEdit>(dialog, "processingOperatorNameLineEdit")->setText(QStringLiteral("Bo"));
    child<QGroupBox>(dialog, "notesGroupBox")->setChecked(true);
    // The 150 numbered lines are all different, so a line lost, repeated or out of order in the
    // printed text makes the comparison fail.
    QStringList noteLines;
    for (int i = 0; i < 150; ++i) {
        noteLines << QStringLiteral("Stockpile %1 measured twice").arg(i);
    }
    child<QPlainTextEdit>(dialog, "notesTextEdit")->setPlainText(noteLines.join(QLatin1Char('\n')));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.pdf"));
    PdfUtils pdf;
    // Stops the test here on failure, since the print calls below need a started document.
    ASSERT_TRUE(pdf.startPrinting(path, 50));
    pdf.printTitles(dialog.title(), dialog.subtitle(), dialog.surveyInformation() + dialog.processingInformation());
    pdf.printText(dialog.notes(), false, Qt::AlignLeft);
    ASSERT_TRUE(pdf.endPrinting());

    QStringList printed;
    // The final "-" makes pdftotext write to standard output. Blank lines are dropped and the rest
    // trimmed, so margins, spacing and the form feeds between pages do not affect the comparison.
    for (const QString& line : run(QStringLiteral("pdftotext"), { QStringLiteral("-layout"), path, QStringLiteral("-") })
             .split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            printed << line.trimmed();
        }
    }
    // The company comes before the site because title() prefers it. The survey lines precede the
    // processing lines, in the order they were passed to printTitles(), and the notes follow.
    QStringList expected { QStringLiteral("Vermessung Müller"), QStringLiteral("North quarry"),
        QStringLiteral("Survey operator name: Jürgen."), QStringLiteral("Contact information: j@example.org."),
        QStringLiteral("Processing operator name: Bo.") };
    expected << noteLines;
    EXPECT_EQ(printed, expected);
    QLocale::setDefault(QLocale::c());
}
