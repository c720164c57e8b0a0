/*
 * Shows how well pairs of matched points fit, one table row per pair, and lets the user drop
 * pairs, fit again, save a report or choose how to use the transform. The dialog works on its own
 * copy of the registration. Check marks are only a request until the update button copies them
 * into the pairs and refits; redrawing goes the other way, from the pairs to the marks. The apply
 * buttons depend on the pairs of the last good fit, and a press only records a result code and
 * closes the dialog. Both report formats share one set of prepared texts.
 */
#include "RegistrationReportDialog.h"

#include "QFileDialogEx.h"
#include "WaitDialog.h"
#include "form_naming.h"
#include "zk_widgets_log.h"

#include <zk_algorithms/registration/point_list_registration.hpp>

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/PdfUtils.h>
#include <W5Core/ReplacingFile.h>
#include <W5Core/Units.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDate>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QTextCodec>
#include <QTextStream>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

using zk::registration::point_list_registration;
using zkw_form::named;

// Plain pointers filled by build_form(). The widgets belong to their Qt parents, so a Form can be
// destroyed without deleting any of them.
struct RegistrationReportDialog::Form
{
    QLabel* labelMeanError = nullptr;
    QLabel* labelThreshold = nullptr;
    QDoubleSpinBox* errorThresholdDoubleSpinBox = nullptr;
    QPushButton* buttonUpdate = nullptr;
    QTableWidget* tableMatches = nullptr;
    QToolButton* saveReporttoolBtn = nullptr;
    QGroupBox* applyTransformOptionsGroupBox = nullptr;
    QCheckBox* copyInClipboardCheckBox = nullptr;
    QCheckBox* backupPosesCheckBox = nullptr;
    QPushButton* helpButton = nullptr;
    QPushButton* buttonApplyToAll = nullptr;
    QPushButton* buttonApplyToProjectSelection = nullptr;
    QPushButton* buttonCreateUCSfromTransform = nullptr;
    QPushButton* buttonModifyUCSfromTransform = nullptr;
    QPushButton* buttonApplyToAmbrelSurveyScan = nullptr;
    QPushButton* buttonCancel = nullptr;
};

namespace {

// Texts of the initial form are looked up under this context, while texts set later go through
// code_text() and its own context. Moving a text from one helper to the other changes where its
// translation is searched.
QString form_text(const char* text)
{
    return QCoreApplication::translate("RegistrationReportDialogClass", text);
}

QString code_text(const char* text)
{
    return QCoreApplication::translate("RegistrationReportDialog", text);
}

QPushButton* make_button(QDialog* d, const char* name, const char* text)
{
    return named(new QPushButton(form_text(text), d), name);
}

// Creates the full set of widgets for all interface types; show_only_for_type() hides what a type
// does not need. Object names have to stay in step with the on_..._... slots, which are connected
// by name. Only Cancel is connected here.
void build_form(QDialog* d, RegistrationReportDialog::Form& ui)
{
    d->setObjectName(QStringLiteral("RegistrationReportDialogClass"));
    d->resize(923, 789);
    d->setWindowTitle(form_text("Registration Report"));
    auto* column = named(new QVBoxLayout(d), "verticalLayout");

    auto* top = new QHBoxLayout();
    ui.labelMeanError = named(new QLabel(form_text("Mean registration error:"), d), "labelMeanError");
    top->addWidget(ui.labelMeanError);
    top->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui.labelThreshold = named(new QLabel(form_text("Error threshold [m]"), d), "labelThreshold");
    top->addWidget(ui.labelThreshold);
    ui.errorThresholdDoubleSpinBox = named(new QDoubleSpinBox(d), "errorThresholdDoubleSpinBox");
    // Set before the range and the value, which the box rounds to its number of decimals.
    ui.errorThresholdDoubleSpinBox->setDecimals(3);
    ui.errorThresholdDoubleSpinBox->setRange(0.0, 999.99);
    ui.errorThresholdDoubleSpinBox->setSingleStep(0.01);
    ui.errorThresholdDoubleSpinBox->setValue(0.01);
    top->addWidget(ui.errorThresholdDoubleSpinBox);
    ui.buttonUpdate = make_button(d, "buttonUpdate", "Update registration");
    top->addWidget(ui.buttonUpdate);
    column->addLayout(top);

    // The column order is a contract: 0 is the match with its check box, 1 the total error, 2 to 4
    // the X, Y and Z errors. The threshold handler and setUnitsOfMeasure() address the columns by
    // these numbers.
    ui.tableMatches = named(new QTableWidget(0, 5, d), "tableMatches");
    ui.tableMatches->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui.tableMatches->setSelectionMode(QAbstractItemView::SingleSelection);
    ui.tableMatches->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui.tableMatches->horizontalHeader()->setStretchLastSection(false);
    // This also creates the header items, which setUnitsOfMeasure() later fetches and writes to
    // without a null check. The unit given here is replaced there by the current one.
    ui.tableMatches->setHorizontalHeaderLabels(
        { form_text("Match [Moving point:(X, Y, Z) - Reference point:(X, Y, Z)]"), form_text("Error [m]"),
            form_text("X Error [m]"), form_text("Y Error [m]"), form_text("Z Error [m]") });
    column->addWidget(ui.tableMatches);

    auto* saveRow = new QHBoxLayout();
    saveRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui.saveReporttoolBtn = named(new QToolButton(d), "saveReporttoolBtn");
    ui.saveReporttoolBtn->setText(form_text("Save PDf Report"));
    ui.saveReporttoolBtn->setMinimumHeight(23);
    saveRow->addWidget(ui.saveReporttoolBtn);
    column->addLayout(saveRow);

    ui.applyTransformOptionsGroupBox
        = named(new QGroupBox(form_text("Options for applying the registration transform"), d),
            "applyTransformOptionsGroupBox");
    auto* options = new QVBoxLayout(ui.applyTransformOptionsGroupBox);
    ui.copyInClipboardCheckBox
        = named(new QCheckBox(form_text("Copy transform in clipboard"), ui.applyTransformOptionsGroupBox),
            "copyInClipboardCheckBox");
    ui.backupPosesCheckBox
        = named(new QCheckBox(form_text("Make backup of poses of affected project items before "
                                        "applying the transform"),
                    ui.applyTransformOptionsGroupBox),
            "backupPosesCheckBox");
    options->addWidget(ui.copyInClipboardCheckBox);
    options->addWidget(ui.backupPosesCheckBox);
    column->addWidget(ui.applyTransformOptionsGroupBox);

    auto* buttons = new QHBoxLayout();
    ui.helpButton = make_button(d, "helpButton", "Help");
    ui.helpButton->setIcon(QIcon(QStringLiteral(":/images/Help.png")));
    ui.helpButton->setIconSize(QSize(20, 20));
    buttons->addWidget(ui.helpButton);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui.buttonApplyToAll = make_button(d, "buttonApplyToAll", "Apply transform to all project");
    ui.buttonApplyToProjectSelection
        = make_button(d, "buttonApplyToProjectSelection", "Apply transform to a project selection");
    ui.buttonCreateUCSfromTransform
        = make_button(d, "buttonCreateUCSfromTransform", "Create UCS from transform");
    ui.buttonModifyUCSfromTransform
        = make_button(d, "buttonModifyUCSfromTransform", "Modify UCS from transform");
    ui.buttonApplyToAmbrelSurveyScan = make_button(d, "buttonApplyToAmbrelSurveyScan", "Apply");
    ui.buttonCancel = make_button(d, "buttonCancel", "Cancel");
    ui.buttonCancel->setIcon(QIcon(QStringLiteral(":/images/cancel48.png")));
    ui.buttonCancel->setIconSize(QSize(20, 20));
    for (QPushButton* b :
        { ui.buttonApplyToAll, ui.buttonApplyToProjectSelection, ui.buttonCreateUCSfromTransform,
            ui.buttonModifyUCSfromTransform, ui.buttonApplyToAmbrelSurveyScan, ui.buttonCancel }) {
        // Push buttons in a QDialog are auto-default, so Enter in the threshold box could press
        // one of them and, for example, close the dialog. The update and help buttons below are
        // switched off for the same reason.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    ui.buttonUpdate->setAutoDefault(false);
    ui.helpButton->setAutoDefault(false);
    column->addLayout(buttons);
    QObject::connect(ui.buttonCancel, &QPushButton::clicked, d, &QDialog::reject);
}

// Chooses the visible controls for an interface type; ApplyTransformAlt and CreateUcsAlt show the
// same controls as their plain counterparts. For CreateUcs the options group is visible with just
// the clipboard box, while ApplyTransform also gets the backup box and two apply buttons.
void show_only_for_type(RegistrationReportDialog::Form& ui, RegistrationReportDialog::InterfaceType type)
{
    using T = RegistrationReportDialog;
    // Relies on ReportOnly being the lowest and CreateUcsAlt the highest enum value. A type
    // outside that range leaves all the controls visible.
    if (type < T::ReportOnly || type > T::CreateUcsAlt) {
        return;
    }
    const bool apply = type == T::ApplyTransform || type == T::ApplyTransformAlt;
    const bool ucs = type == T::CreateUcs || type == T::CreateUcsAlt;
    const bool options = apply || ucs || type == T::ModifyUcs || type == T::BackpackGeoreferencing;
    ui.helpButton->setVisible(type != T::ReportOnly);
    ui.applyTransformOptionsGroupBox->setVisible(options);
    ui.backupPosesCheckBox->setVisible(apply || type == T::BackpackGeoreferencing);
    // A calibration report reuses this button under the text set below. Its click still ends in
    // the result ApplyToAll, so a caller has to tell the two uses apart by the interface type.
    ui.buttonApplyToAll->setVisible(apply || type == T::CalibrationReport);
    ui.buttonApplyToProjectSelection->setVisible(apply);
    ui.buttonCreateUCSfromTransform->setVisible(ucs);
    ui.buttonModifyUCSfromTransform->setVisible(type == T::ModifyUcs);
    ui.buttonApplyToAmbrelSurveyScan->setVisible(type == T::BackpackGeoreferencing);
    if (type == T::CalibrationReport) {
        ui.buttonApplyToAll->setText(code_text("Save calibration"));
    }
}

// Names the moving point, with its scan in front when there is one: scan S1 and point P4 give "S1,
// P4", and P4 without a scan stays "P4". Table and reports share this form.
QString moving_label(const zk::registration::points_pair& pair)
{
    return pair.moving_scan.isEmpty() ? pair.moving_name
                                      : QStringLiteral("%1, %2").arg(pair.moving_scan, pair.moving_name);
}

// What both report files show, formatted in the current length unit.
struct registration_report_content
{
    QString project;
    QString date;
    QString meanError;
    // In the order X, Y, Z.
    QString meanComponents[3];
    // Counts the unchecked pairs as well, and so equals the number of entries in pairLines.
    int pairCount = 0;
    QStringList pairLines; // each ends in a line feed
};

// Turns the registration into finished strings, so that the text and the PDF writer differ in
// layout only. It reads the project name, the date and the length unit at the moment of the call.
registration_report_content make_registration_report(const point_list_registration& registration)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    registration_report_content report;
    report.project = W5File::getBasename(zk_application::instance()->getCurrentProjectFileName());
    report.date = QDate::currentDate().toString(Qt::TextDate);
    report.meanError = units->format_length_suf_localized(registration.mean_error);
    for (int c = 0; c < 3; ++c) {
        report.meanComponents[c] = units->format_length_suf_localized(registration.mean_error_components[c]);
    }
    report.pairCount = static_cast<int>(registration.pairs.size());
    // Runs over the pairs without looking at their valid flag, so pairs left out of the fit are
    // listed too.
    for (const auto& pair : registration.pairs) {
        Eigen::Vector3d residual;
        // Fills residual through the reference parameter; the vector is not initialised before.
        // Its sign is dropped below, so a residual of -0.004 is reported as 0.004, while the total
        // comes from the stored pair.error.
        registration.fit_error(pair, residual);
        // One multi-argument fill, so a "%" in a point name is never taken for a placeholder.
        report.pairLines << QStringLiteral("%1 - %2, error %3, X error %4, Y error %5, Z error %6\n")
                                .arg(moving_label(pair), pair.reference_name,
                                    units->format_length_suf_localized(pair.error),
                                    units->format_length_suf_localized(std::abs(residual.x())),
                                    units->format_length_suf_localized(std::abs(residual.y())),
                                    units->format_length_suf_localized(std::abs(residual.z())));
    }
    return report;
}

// False when the file cannot be written completely.
bool write_registration_text_report(QFileDevice& file, const registration_report_content& report)
{
    QTextStream out(&file);
    // Point and project names are kept whatever the system's locale.
    out.setCodec(QTextCodec::codecForName("UTF-8"));
    out << code_text("Point list registration report.\n");
    out << code_text("Project: %1\n").arg(report.project);
    out << report.date << "\n\n\n";
    out << code_text("Mean registration error %1\n").arg(report.meanError);
    out << code_text("Mean target registration error components %1 %2 %3\n\n")
               .arg(report.meanComponents[0], report.meanComponents[1], report.meanComponents[2]);
    out << QStringLiteral("%1 correspondences found.\n\n").arg(report.pairCount);
    out << "Moving point - Reference point, error \n";
    for (const QString& line : report.pairLines) {
        out << line;
    }
    out << "\n\n";
    // The stream buffers its text, so its status says little before this flush. The closing
    // file.flush() then empties the device's own buffer and can still fail, for instance on a full
    // disk.
    out.flush();
    return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError && file.flush();
}

// False when the PDF writer did not leave a finished file.
bool write_registration_pdf_report(PdfUtils& pdf, const registration_report_content& report)
{
    // Expects a writer whose startPrinting() has succeeded. The parts are printed in the order of
    // the text report.
    pdf.printTitles(code_text("Point list registration report"), code_text("Project: %1").arg(report.project),
        { report.date, QString() });
    pdf.printText(code_text("Mean registration error %1").arg(report.meanError), false, Qt::AlignLeft);
    pdf.printText(code_text("Mean target registration error components %1 %2 %3")
                      .arg(report.meanComponents[0], report.meanComponents[1], report.meanComponents[2]),
        false, Qt::AlignLeft);
    // The heading lines and the pair lines go out in a single printText() call, so the pairs
    // follow directly under their heading.
    QStringList lines { QStringLiteral(" "),
        QStringLiteral("%1 correspondences found.").arg(report.pairCount),
        QStringLiteral("Moving point - Reference point, error ") };
    lines << report.pairLines;
    pdf.printText(lines, false, Qt::AlignLeft);
    // The result of closing the document is passed on, because the caller reports success on this
    // value alone.
    return pdf.endPrinting();
}

// Callers reach this only after the file is finished. The message goes to two log channels, info
// and user_info.
void log_report_saved(const QString& path)
{
    const QString text = code_text("Point list registration report correctly saved to \"%1\".").arg(path);
    ZKW_LOG(info, text);
    ZKW_LOG(user_info, text);
}

void log_report_error(const QString& text)
{
    ZKW_LOG(error, text);
    ZKW_LOG(user_error, text);
}

// Makes a new read-only item that the caller hands to the table, which then owns it. Flags added
// later, such as the check box of column 0, come on top of the ones left here.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

// Copies the registration, so refits and changed valid flags stay inside the dialog and the
// caller's object is not touched.
RegistrationReportDialog::RegistrationReportDialog(
    const point_list_registration& registration, InterfaceType type, QWidget* parent)
    : QDialog(parent,
        Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
    , m_registration(std::make_unique<point_list_registration>(registration))
    , m_type(type)
{
    build_form(this, *ui);
    show_only_for_type(*ui, type);
    // All pairs start checked, whatever flags the copy brought along; the first drawing of the
    // table below takes its marks from here.
    for (auto& pair : m_registration->pairs) {
        pair.valid = true;
    }
    // The match text is by far the longest, so column 0 takes the width the other columns leave.
    ui->tableMatches->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // A split button: a click writes the PDF, its menu also offers the text report.
    ui->saveReporttoolBtn->setPopupMode(QToolButton::MenuButtonPopup);
    auto* saveMenu = new QMenu(ui->saveReporttoolBtn);
    QAction* pdfAction = saveMenu->addAction(code_text("Save to PDF"));
    pdfAction->setObjectName(QStringLiteral("actionSaveReportToPDF"));
    QAction* txtAction = saveMenu->addAction(code_text("Save to TXT file"));
    txtAction->setObjectName(QStringLiteral("actionSaveReportToTxt"));
    connect(pdfAction, &QAction::triggered, this, &RegistrationReportDialog::saveFullReportToPDF);
    connect(txtAction, &QAction::triggered, this, &RegistrationReportDialog::saveFullReportToTxt);
    ui->saveReporttoolBtn->addAction(pdfAction);
    ui->saveReporttoolBtn->addAction(txtAction);
    ui->saveReporttoolBtn->setMenu(saveMenu);
    // Makes a plain click trigger the PDF action. The button also takes its text from the action,
    // which replaces the one set in build_form().
    ui->saveReporttoolBtn->setDefaultAction(pdfAction);
    // Needs the finished form, as it connects only children that exist and have their names. The
    // two save slots do not follow the on_..._... pattern, so the explicit connections above do
    // not lead to double calls.
    QMetaObject::connectSlotsByName(this);
    // The start value of the threshold was set before the slot was connected, so no signal has
    // filled the table yet and the handler is called by hand.
    on_errorThresholdDoubleSpinBox_valueChanged(ui->errorThresholdDoubleSpinBox->value());
    setUnitsOfMeasure();
}

// Stands here because Form is complete only in this place, and deleting it through the unique_ptr
// needs the full type.
RegistrationReportDialog::~RegistrationReportDialog() = default;

bool RegistrationReportDialog::isCopyToClipboardSelected() const
{
    return ui->copyInClipboardCheckBox->isChecked();
}

// For types whose form hides the backup box nothing ever checks it, so the answer stays false.
bool RegistrationReportDialog::isBackupPosesSelected() const
{
    return ui->backupPosesCheckBox->isChecked();
}

// Maps the interface type to the name of a help section. Types without a case here, ReportOnly
// among them, get a null string; the help button is hidden for ReportOnly.
QString RegistrationReportDialog::helpSection() const
{
    switch (m_type) {
    case ApplyTransform:
    case ApplyTransformAlt:
    case CalibrationReport:
        return QStringLiteral("RegistrationReportDialog");
    case CreateUcs:
    case CreateUcsAlt:
        return QStringLiteral("CreateUCSfrompointlist");
    case ModifyUcs:
        return QStringLiteral("");
    case BackpackGeoreferencing:
        return QStringLiteral("AmbrelGeoreferencing");
    default:
        return QString();
    }
}

// The limit comes from the registration itself, and both the table handler and the update button
// use it, so they agree on when a fit has enough pairs.
int RegistrationReportDialog::minimumValidPairs() const
{
    return m_registration->minimum_pairs();
}

// Every way of applying the result follows the same rule, so none can apply a transform that does not
// come from a fit of enough checked pairs.
void RegistrationReportDialog::setApplyButtonsEnabled(bool enabled)
{
    // Cancel is left out, so the dialog can be dismissed at any time. Hidden buttons are switched
    // as well, which spares a check of the interface type.
    for (QPushButton* b :
        { ui->buttonApplyToAll, ui->buttonApplyToProjectSelection, ui->buttonCreateUCSfromTransform,
            ui->buttonModifyUCSfromTransform, ui->buttonApplyToAmbrelSurveyScan }) {
        b->setEnabled(enabled);
    }
}

void RegistrationReportDialog::updateMeanRegErrorLabel(const double& meanError)
{
    ui->labelMeanError->setText(code_text("Mean registration error: [%1]")
                                    .arg(UnitsOfMeasure::instance()->format_length_suf_localized(meanError)));
}

// Redraws the whole table from m_registration. It serves as slot for the threshold box and is also
// called by the constructor and after a successful refit. The threshold affects colours only; it
// neither unchecks pairs nor changes the fit. Marks the user set but did not yet fit are
// overwritten by the valid flags of the pairs.
void RegistrationReportDialog::on_errorThresholdDoubleSpinBox_valueChanged(const double& errorThreshold)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The box holds a value in the current length unit while pair.error is in metres, so the
    // threshold is converted once before the comparisons.
    const double threshold = units->currToMeters(errorThreshold);
    const auto& pairs = m_registration->pairs;
    ui->tableMatches->setRowCount(static_cast<int>(pairs.size()));
    ui->tableMatches->clearSelection();
    int valid = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i];
        const int row = static_cast<int>(i);
        const QString movingLabel = moving_label(pair);
        // The multi-argument arg() assigns its arguments to the placeholder numbers in rising
        // order, gaps allowed, so %1, %3, %4 and %5 take the label and then X, Y and Z.
        const QString movingText
            = QStringLiteral("%1: (%3, %4, %5)")
                  .arg(movingLabel, units->format_length_localized(pair.moving_position.x()),
                      units->format_length_localized(pair.moving_position.y()),
                      units->format_length_localized(pair.moving_position.z()));
        const QString referenceText
            = QStringLiteral("%1: (%2, %3, %4)")
                  .arg(pair.reference_name, units->format_length_localized(pair.reference_position.x()),
                      units->format_length_localized(pair.reference_position.y()),
                      units->format_length_localized(pair.reference_position.z()));
        // Both halves are filled in one call, so a "%" inside a point name is not read as a
        // placeholder.
        auto* match = cell(QStringLiteral("%1 - %2").arg(movingText, referenceText));
        match->setFlags(match->flags() | Qt::ItemIsUserCheckable);
        match->setCheckState(pair.valid ? Qt::Checked : Qt::Unchecked);
        // Grey marks a pair that the current fit leaves out; it follows the valid flag and not a
        // fresh click on the check box.
        match->setBackground(pair.valid ? QBrush(Qt::transparent) : QBrush(Qt::lightGray));
        ui->tableMatches->setItem(row, 0, match);

        auto* error = cell(units->format_length_localized(pair.error));
        // An error equal to the threshold is already red: with 0.010, an error of 0.010 is red and
        // 0.009 is green. A threshold of 0 turns even a perfect pair red.
        error->setBackground(pair.error >= threshold ? QBrush(Qt::red) : QBrush(Qt::green));
        ui->tableMatches->setItem(row, 1, error);

        // Computed anew from the current fit for each row, so the component columns follow a
        // refit. Absolute values are shown, as in the reports.
        Eigen::Vector3d residual;
        m_registration->fit_error(pair, residual);
        for (int c = 0; c < 3; ++c) {
            ui->tableMatches->setItem(
                row, 2 + c, cell(units->format_length_localized(std::abs(residual[c]))));
        }
        valid += pair.valid ? 1 : 0;
    }
    // At this point rows, marks and fit agree, which is what makes enabling correct, even after an
    // earlier refused update. If the minimum were 3, two valid pairs would keep the buttons off
    // and three would turn them on.
    setApplyButtonsEnabled(valid >= minimumValidPairs());
}

// Takes the check marks from the table and refits with them. There are three outcomes: too few
// marks change nothing in the registration, a good fit redraws everything, and a failed fit
// restores the former state. The apply buttons come back on only through the redraw after a good
// fit.
void RegistrationReportDialog::on_buttonUpdate_clicked()
{
    const int m = minimumValidPairs();
    std::vector<bool> checked;
    for (int row = 0; row < ui->tableMatches->rowCount(); ++row) {
        const QTableWidgetItem* item = ui->tableMatches->item(row, 0);
        // A missing item counts as unchecked, but still takes its place in the vector, so index
        // and row stay equal.
        checked.push_back(item && item->checkState() == Qt::Checked);
    }
    const auto k = static_cast<int>(std::count(checked.begin(), checked.end(), true));
    // From here on the marks may differ from the last fit, so nothing can be applied until both
    // agree again.
    setApplyButtonsEnabled(false);
    if (k < m) {
        // The last fit and its valid flags stay together; the marks come back with the next threshold update.
        QMessageBox::warning(
            this, code_text("Registration"), code_text("Please find at least %1 homologous points").arg(m));
        return;
    }
    // Copied before the valid flags change; otherwise the restore after a failure would bring back
    // the old transform together with the new flags.
    const auto keep = std::make_unique<point_list_registration>(*m_registration);
    // Rows and pairs have the same order, since row i was drawn from pair i. The second bound
    // keeps the index inside the pairs.
    for (std::size_t i = 0; i < checked.size() && i < m_registration->pairs.size(); ++i) {
        m_registration->pairs[i].valid = checked[i];
    }
    QString failure;
    try {
        // Reports failure by throwing, and the handlers below turn each kind of exception into one
        // message text.
        m_registration->fit(nullptr);
        updateMeanRegErrorLabel(m_registration->mean_error);
        // Redraws errors and colours for the new fit and, as its last step, enables the apply
        // buttons if enough pairs are valid.
        on_errorThresholdDoubleSpinBox_valueChanged(ui->errorThresholdDoubleSpinBox->value());
        return;
    } catch (const QString& text) {
        failure = text;
    } catch (const char* text) {
        failure = QString::fromUtf8(text);
    } catch (const std::bad_alloc&) {
        // Has to stand before std::exception, its base class, which would otherwise catch it
        // first.
        failure = code_text("Out of memory");
    } catch (const std::exception& e) {
        failure = code_text("An error has occurred. %1.").arg(QString::fromUtf8(e.what()));
        ZKW_LOG(warning, failure);
        ZKW_LOG(user_warning, failure);
    } catch (...) {
        failure = code_text("An unknown error has happened.");
    }
    // A failed fit must not leave a half-computed transform behind for a caller to apply.
    *m_registration = *keep;
    // The table is not redrawn here, so the user's marks stay visible and can be corrected for
    // another try, while the registration is back at the last good fit.
    setApplyButtonsEnabled(false);
    QMessageBox::warning(this, code_text("Registration"), failure, QMessageBox::Ok);
}

// Both save functions treat an empty result as a cancelled choice and return without a message.
QString RegistrationReportDialog::askReportPath(const QString& filter)
{
    return QFileDialogEx::getSaveFileName(this,
        code_text("Please select where to save the registration report"),
        zk_application::instance()->getFolderPath(W5::Reports, QString()), filter);
}

// Writes the last fit held by the dialog, not check marks still waiting for an update. An early
// return on an error skips the success message at the end.
void RegistrationReportDialog::saveFullReportToTxt()
{
    const QString path = askReportPath(QStringLiteral("*.txt"));
    if (path.isEmpty()) {
        return;
    }
    {
        // The inner block ends before success is logged, so the wait notice and the file object
        // are already gone by then.
        const ShowWait wait(code_text("Saving point list registration text report. Please wait..."), this);
        ReplacingFile file(path);
        if (!file.open()) {
            log_report_error(code_text("Cannot open file \"%1\" for writing.").arg(path));
            return;
        }
        const bool written
            = write_registration_text_report(file.device(), make_registration_report(*m_registration));
        // The || stops at a failed write, so commit() is called only for a report that was written
        // completely; a failed commit is reported in the same way.
        if (!written || !file.commit()) {
            log_report_error(code_text("Cannot write file \"%1\".").arg(path));
            return;
        }
    }
    log_report_saved(path);
}

// Follows the same steps as the text version, with endPrinting() inside the PDF writer in the
// place of commit().
void RegistrationReportDialog::saveFullReportToPDF()
{
    const QString path = askReportPath(QStringLiteral("*.pdf"));
    if (path.isEmpty()) {
        return;
    }
    {
        const ShowWait wait(code_text("Saving point list registration PDF report. Please wait..."), this);
        PdfUtils pdf;
        // The writer's own state decides: a file that cannot be made or finished is no saved report.
        if (!pdf.startPrinting(path, 50)) {
            log_report_error(code_text("Cannot open file \"%1\" for writing.").arg(path));
            return;
        }
        if (!write_registration_pdf_report(pdf, make_registration_report(*m_registration))) {
            log_report_error(code_text("Cannot write file \"%1\".").arg(path));
            return;
        }
    }
    log_report_saved(path);
}

// Puts the current unit into the headers and labels. Cell values are not touched here; the
// threshold handler formats them.
void RegistrationReportDialog::setUnitsOfMeasure()
{
    const QString s = UnitsOfMeasure::instance()->currLengthSuffix();
    const char* headers[] = { "Error [%1]", "X Error [%1]", "Y Error [%1]", "Z Error [%1]" };
    // headers[0] belongs to column 1, since column 0 holds the match text and has no unit. With
    // the suffix "m" column 1 reads "Error [m]".
    for (int c = 0; c < 4; ++c) {
        ui->tableMatches->horizontalHeaderItem(c + 1)->setText(code_text(headers[c]).arg(s));
    }
    ui->labelThreshold->setText(code_text("Error threshold [%1]").arg(s));
    updateMeanRegErrorLabel(m_registration->mean_error);
}

void RegistrationReportDialog::finish(ResultCode code)
{
    // Stored before accept(), because accept() emits signals and ends a running exec(); code that
    // reacts to either can already read the code. Cancel goes to reject() and leaves m_result
    // alone.
    m_result = code;
    accept();
}

// Also the end of the path for a calibration report, where the same button reads "Save
// calibration".
void RegistrationReportDialog::on_buttonApplyToAll_clicked()
{
    finish(ApplyToAll);
}

void RegistrationReportDialog::on_buttonApplyToProjectSelection_clicked()
{
    finish(ApplyToProjectSelection);
}

void RegistrationReportDialog::on_buttonCreateUCSfromTransform_clicked()
{
    finish(CreateUCSfromTransform);
}

void RegistrationReportDialog::on_buttonModifyUCSfromTransform_clicked()
{
    finish(ModifyUCSfromTransform);
}

void RegistrationReportDialog::on_buttonApplyToAmbrelSurveyScan_clicked()
{
    finish(ApplyToAmbrelSurveyScan);
}

void RegistrationReportDialog::on_helpButton_clicked()
{
    openHelp();
}
