/*
 * Collects the texts and options for a PDF volume report and offers them as title, subtitle and
 * ready-made information lines. The constructor fills the form from the stored settings; the
 * caller may then supply a screenshot, a proposed file name and the section survey names before
 * showing the dialog. Settings are written only after OK has led to a chosen file, so a cancelled
 * dialog leaves the stored values as they were.
 */
#include "PdfReport.h"

#include "QFileDialogEx.h"

#include "ui_PdfReportDialog.h"

#include <QDate>
#include <QSettings>

namespace {

// Shared by readSettings and writeSettings; renaming it makes values stored earlier unreachable.
const char* const settings_group = "PDFreportInformation";

QString section_surveys_missing_tooltip()
{
    return PdfReport::tr("Section survey export is not available since no section suvrvey was found for current model");
}

QString logged_in_user()
{
    // Gives an empty string when the variable is not set, and the operator names then default to
    // empty.
    return QString::fromLocal8Bit(qgetenv("USERNAME"));
}

// "Contact information: <e-mail>, phone: <number>." with either part left out when empty.
QString contact_line(const QString& email, const QString& phone)
{
    QString text;
    if (!email.isEmpty()) {
        text = PdfReport::tr("Contact information: %1").arg(email);
    }
    if (!phone.isEmpty()) {
        if (!text.isEmpty()) {
            text += PdfReport::tr(", phone: %1.").arg(phone);
        } else {
            text = PdfReport::tr("Contact information: phone: %1.").arg(phone);
        }
    }
    // Both forms with a phone number bring their own full stop, so this normally completes the
    // form with an e-mail only. Text that already ends in one does not get a second, and empty
    // text stays empty so that callers can drop the line.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.'))) {
        text += QLatin1Char('.');
    }
    return text;
}

QString report_date(const QDate& date)
{
    // The quoted comma is literal text. Month names follow the default locale, but the order of
    // month, day and year is fixed by the pattern.
    return QLocale().toString(date, QStringLiteral("MMMM d',' yyyy"));
}

} // namespace

PdfReport::PdfReport(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , HelpAvailable(this)
    , m_ui(std::make_unique<Ui::PdfReportDialog>())
{
    m_ui->setupUi(this);
    // Unavailable until setSectionSurveys supplies at least one name; the tooltip tells the user
    // why.
    m_ui->groupBoxSectionSurveys->setEnabled(false);
    m_ui->groupBoxSectionSurveys->setToolTip(section_surveys_missing_tooltip());
    readSettings();
}

PdfReport::~PdfReport() = default;

void PdfReport::setScreenshot(const QImage& image)
{
    screenshotImage = image;
}

bool PdfReport::screenshot() const
{
    return m_ui->screenshotGroupBox->isChecked();
}

void PdfReport::setFilename(const QString& name)
{
    fileName = name;
}

QString PdfReport::filename() const
{
    return fileName;
}

void PdfReport::setSectionSurveys(const QStringList& names)
{
    // Cleared first so that a second call replaces the names instead of adding to them. An empty
    // list disables the group again and brings the explanation back.
    m_ui->comboBoxSectionSurveys->clear();
    m_ui->comboBoxSectionSurveys->addItems(names);
    const bool available = !names.isEmpty();
    m_ui->groupBoxSectionSurveys->setEnabled(available);
    m_ui->groupBoxSectionSurveys->setToolTip(available ? QString() : section_surveys_missing_tooltip());
}

bool PdfReport::include_section_survey() const
{
    return m_ui->groupBoxSectionSurveys->isChecked();
}

QString PdfReport::selected_section_survey() const
{
    return m_ui->comboBoxSectionSurveys->currentText();
}

QString PdfReport::title() const
{
    // Works in step with subtitle(): with company A and site B the title is A and the subtitle B.
    // Without a company the site moves up to the title and the subtitle is empty, so the site is
    // not printed twice.
    const QString company = m_ui->companyNameLineEdit->text();
    return company.isEmpty() ? m_ui->siteNameLineEdit->text() : company;
}

QString PdfReport::subtitle() const
{
    return m_ui->companyNameLineEdit->text().isEmpty() ? QString() : m_ui->siteNameLineEdit->text();
}

QStringList PdfReport::surveyInformation() const
{
    QStringList lines;
    // An unchecked group gives no lines at all, whatever its fields contain.
    if (!m_ui->surveyInfoGroupBox->isChecked()) {
        return lines;
    }
    // A date edit has no empty state to test, so a check box decides about this line, while the
    // text lines below depend on their field being filled.
    if (m_ui->surveydateCheckBox->isChecked()) {
        lines << tr("Survey date: %1.").arg(report_date(m_ui->surveyDateEdit->date()));
    }
    if (const QString name = m_ui->surveyOperatorNameLineEdit->text(); !name.isEmpty()) {
        lines << tr("Survey operator name: %1.").arg(name);
    }
    if (const QString contact = contact_line(
            m_ui->surveyOperatorEmailLineEdit->text(), m_ui->surveyOperatorPhoneNumberLineEdit->text());
        !contact.isEmpty()) {
        lines << contact;
    }
    if (const QString area = m_ui->surveyAreaLineEdit->text(); !area.isEmpty()) {
        lines << tr("Survey area: %1.").arg(area);
    }
    return lines;
}

// Follows the same rules as surveyInformation, with the processing fields and without an area
// line.
QStringList PdfReport::processingInformation() const
{
    QStringList lines;
    if (!m_ui->processingInfoGroupBox->isChecked()) {
        return lines;
    }
    if (m_ui->processingDateCheckBox->isChecked()) {
        lines << tr("Processing date: %1.").arg(report_date(m_ui->processingDateEdit->date()));
    }
    if (const QString name = m_ui->processingOperatorNameLineEdit->text(); !name.isEmpty()) {
        lines << tr("Processing operator name: %1.").arg(name);
    }
    if (const QString contact = contact_line(m_ui->processingOperatorEmailLineEdit->text(),
            m_ui->processingOperatorPhoneNumberLineEdit->text());
        !contact.isEmpty()) {
        lines << contact;
    }
    return lines;
}

QStringList PdfReport::notes()
{
    if (!m_ui->notesGroupBox->isChecked()) {
        return {};
    }
    // Blank lines are kept as empty entries, so paragraphs stay apart. A checked group with no
    // text gives one empty entry, not an empty list.
    return m_ui->notesTextEdit->toPlainText().split(QLatin1Char('\n'));
}

QString PdfReport::helpSection() const
{
    return QStringLiteral("VolumePDFReport");
}

void PdfReport::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!screenshotImage.isNull()) {
        // Scaled at each showing to the label's size at that moment, keeping the proportions. The
        // stored image stays at full size, so repeated showings do not lose detail.
        m_ui->screenshotLabel->setPixmap(QPixmap::fromImage(screenshotImage.scaled(
            m_ui->screenshotLabel->size(), Qt::KeepAspectRatio, Qt::FastTransformation)));
    } else {
        // Removes the picture of an earlier showing if the image has since been set to a null one.
        m_ui->screenshotLabel->clear();
    }
}

void PdfReport::on_okButton_clicked()
{
    const QString chosen
        = QFileDialogEx::getSaveFileName(this, tr("Save PDF volume report"), fileName, tr("PDF (*.pdf)"));
    // Cancelling the file dialog returns an empty name; the report dialog then stays open with its
    // input, and neither the file name nor the settings change.
    if (chosen.isEmpty()) {
        return;
    }
    // Stored before accept(), so that filename() already returns the chosen path when the caller
    // sees the dialog accepted.
    fileName = chosen;
    writeSettings();
    accept();
}

void PdfReport::readSettings()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(settings_group));
    const QString user = logged_in_user();
    const QDate today = QDate::currentDate();
    m_ui->siteNameLineEdit->setText(settings.value(QStringLiteral("SiteName")).toString());
    m_ui->companyNameLineEdit->setText(settings.value(QStringLiteral("CompanyName")).toString());
    // The user name applies only while the key is absent. Once the settings have been written, a
    // name left empty by the user stays empty.
    m_ui->surveyOperatorNameLineEdit->setText(settings.value(QStringLiteral("SurveyOperatorName"), user).toString());
    m_ui->surveyOperatorEmailLineEdit->setText(settings.value(QStringLiteral("SurveyOperatorEmail")).toString());
    m_ui->surveyOperatorPhoneNumberLineEdit->setText(
        settings.value(QStringLiteral("SurveyOperatorPhone")).toString());
    m_ui->surveyAreaLineEdit->setText(settings.value(QStringLiteral("SurveyArea")).toString());
    const QDate surveyDate = settings.value(QStringLiteral("SurveyDate")).toDate();
    // A missing or unreadable entry converts to an invalid date, which is replaced by today's.
    m_ui->surveyDateEdit->setDate(surveyDate.isValid() ? surveyDate : today);
    m_ui->processingOperatorNameLineEdit->setText(
        settings.value(QStringLiteral("ProcessingOperatorName"), user).toString());
    m_ui->processingOperatorEmailLineEdit->setText(
        settings.value(QStringLiteral("ProcessingOperatorEmail")).toString());
    m_ui->processingOperatorPhoneNumberLineEdit->setText(
        settings.value(QStringLiteral("ProcessingOperatorPhone")).toString());
    const QDate processingDate = settings.value(QStringLiteral("ProcessingDate")).toDate();
    m_ui->processingDateEdit->setDate(processingDate.isValid() ? processingDate : today);
}

// The keys must match those in readSettings exactly; a key changed on one side only makes its
// field fall back to the default at the next start.
void PdfReport::writeSettings()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(settings_group));
    settings.setValue(QStringLiteral("SiteName"), m_ui->siteNameLineEdit->text());
    settings.setValue(QStringLiteral("CompanyName"), m_ui->companyNameLineEdit->text());
    settings.setValue(QStringLiteral("SurveyOperatorName"), m_ui->surveyOperatorNameLineEdit->text());
    settings.setValue(QStringLiteral("SurveyOperatorEmail"), m_ui->surveyOperatorEmailLineEdit->text());
    settings.setValue(QStringLiteral("SurveyOperatorPhone"), m_ui->surveyOperatorPhoneNumberLineEdit->text());
    settings.setValue(QStringLiteral("SurveyArea"), m_ui->surveyAreaLineEdit->text());
    // Dates as ISO text keep the file readable by other tools; toDate() reads them back.
    settings.setValue(QStringLiteral("SurveyDate"), m_ui->surveyDateEdit->date().toString(Qt::ISODate));
    settings.setValue(QStringLiteral("ProcessingOperatorName"), m_ui->processingOperatorNameLineEdit->text());
    settings.setValue(QStringLiteral("ProcessingOperatorEmail"), m_ui->processingOperatorEmailLineEdit->text());
    settings.setValue(
        QStringLiteral("ProcessingOperatorPhone"), m_ui->processingOperatorPhoneNumberLineEdit->text());
    settings.setValue(QStringLiteral("ProcessingDate"), m_ui->processingDateEdit->date().toString(Qt::ISODate));
}
