/*
 * Builds two dialogs that prepare a scan registration, laid out by hand in their constructors. The
 * first embeds a role list, and its Ok button closes it only when the mix of reference, moving and
 * unused scans passes the checks. The second turns its controls into a constraint_info and back,
 * with lengths in the current unit on screen and in metres in the struct. It can also read named
 * origins from a text file into m_origins, which a later call pairs with scan files by name.
 * Widget names matter, since slots are connected by name at the end of each constructor.
 */
#include "RegistrationConstraintsDialog.h"

#include "ParsePointListDialog.h"
#include "QFileDialogEx.h"
#include "ReferenceScanSelectionWidget.h"
#include "W5Widgets.h"
#include "form_naming.h"
#include "zk_widgets_log.h"

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/Units.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

using zk::registration::constraint_flags;
using zk::registration::constraint_info;
using zk::registration::constraint_type;
using zkw_form::named;

// Plain pointers to the dialog's layout and widgets. The dialog owns these as their Qt parent, so
// destroying a Form frees no widget.
struct RegConstraintsDialog::Form
{
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

// Holds the controls that setFunctionality(), constraints() and setConstraints() need after
// construction; ownership stays with the Qt parents.
struct RegistrationConstraintsDialog::Form
{
    QCheckBox* fixedVerticalCheckBox = nullptr;
    QRadioButton* translUnconstrainedButton = nullptr;
    QRadioButton* translConstrainedButton = nullptr;
    QDoubleSpinBox* originHorizConfidenceSpinBox = nullptr;
    QLabel* hcSuffixLabel = nullptr;
    QLabel* verticalConfidenceLabel = nullptr;
    QDoubleSpinBox* originVertConfidenceSpinBox = nullptr;
    QLabel* vcSuffixLabel = nullptr;
    QRadioButton* translFixedButton = nullptr;
    QWidget* importOriginsWidget = nullptr;
    QPushButton* importOriginsButton = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

namespace {

// Looks a text up in the translation context of the role dialog. The context has to match the one
// in the translation files; when nothing is found, Qt hands the source text back.
QString roles_text(const char* text)
{
    return QCoreApplication::translate("RegConstraintsDialog", text);
}

QString constraints_text(const char* text)
{
    return QCoreApplication::translate("RegistrationConstraintsDialog", text);
}

// Hands both buttons back through the reference parameters but wires only Cancel. What Ok does is
// left to the caller: the role dialog checks the roles first, the constraints dialog accepts at
// once. The returned layout has no parent yet, so the caller has to add it to one.
QHBoxLayout* ok_cancel_row(
    QDialog* d, QPushButton*& ok, QPushButton*& cancel, const QString& okText, const QString& cancelText)
{
    auto* row = new QHBoxLayout();
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ok = named(new QPushButton(okText, d), "okButton");
    cancel = named(new QPushButton(cancelText, d), "cancelButton");
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
    return row;
}

// The box holds a number in the current length unit, and its minimum rules out a confidence of 0.
QDoubleSpinBox* confidence_box(QWidget* parent, const char* name)
{
    auto* box = named(new QDoubleSpinBox(parent), name);
    // Decimals come first because the box rounds its limits and value to them: with the default of
    // two decimals, a minimum of 0.001 would become 0.00.
    box->setDecimals(3);
    box->setMinimum(0.001);
    box->setSingleStep(0.01);
    box->setValue(0.1);
    return box;
}

// Compares whole flag sets, so an entry that carries another bit besides the asked role is not
// counted.
int count_exactly(const std::vector<constraint_flags>& roles, constraint_type role)
{
    return static_cast<int>(std::count(roles.begin(), roles.end(), constraint_flags(role)));
}

} // namespace

RegConstraintsDialog::RegConstraintsDialog(const QStringList& scanNames,
    std::vector<constraint_flags> constraints, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , ui(std::make_unique<Form>())
{
    m_selection = new ReferenceScanSelectionWidget(scanNames, this);
    // The widget ignores a list whose length differs from its number of rows, so a mismatch falls
    // back to the first scan as reference. With 3 scans and 2 roles, the 2 roles are dropped and
    // row 0 is chosen. Without scans there is no row to choose.
    if (constraints.size() == static_cast<std::size_t>(scanNames.size())) {
        m_selection->setRegistrationConstraints(std::move(constraints));
    } else if (!scanNames.isEmpty()) {
        m_selection->setReferenceScanIndex(0);
    }
    // With neither MULTIPLE_REFERENCES nor NO_REFERENCES in the policy, on_okButton_clicked()
    // demands exactly one reference.
    m_selection->setSelectionPolicy(ReferenceScanSelectionWidget::SCANS_NOT_USED);

    setObjectName(QStringLiteral("RegConstraintsDialog"));
    resize(389, 343);
    setWindowTitle(roles_text("Registration roles per scan"));
    ui->verticalLayout = named(new QVBoxLayout(this), "verticalLayout");
    ui->label
        = named(new QLabel(roles_text("Please assign to each scan one of the following roles: \"Registration "
                                      "scan\", \"Moving scan\", \"Scan not used\"."),
                    this),
            "label");
    ui->label->setWordWrap(true);
    ui->verticalLayout->addWidget(ui->label);
    ui->verticalLayout->addLayout(
        ok_cancel_row(this, ui->okButton, ui->cancelButton, roles_text("Ok"), roles_text("Cancel")));
    // The label has index 0 and the button row index 1, so inserting at 1 puts the list between
    // them.
    ui->verticalLayout->insertWidget(1, m_selection);
    // Has to come after the buttons are created: it searches the existing children for okButton
    // and connects its click to on_okButton_clicked().
    QMetaObject::connectSlotsByName(this);
}

// Defined here because the unique_ptr needs the complete Form in order to delete it.
RegConstraintsDialog::~RegConstraintsDialog() = default;

// Each refusal shows a warning and returns with the dialog still open and the roles untouched. If
// both MULTIPLE_REFERENCES and NO_REFERENCES are set, the former wins, since the first two checks
// require it to be absent.
void RegConstraintsDialog::on_okButton_clicked()
{
    const auto roles = m_selection->registrationConstraints();
    const int references = count_exactly(roles, constraint_type::REFERENCE_SCAN);
    const int unused = count_exactly(roles, constraint_type::SCAN_NOT_USED);
    const auto policy = m_selection->selectionPolicy();
    const bool multiple = policy.testFlag(ReferenceScanSelectionWidget::MULTIPLE_REFERENCES);
    const bool none = policy.testFlag(ReferenceScanSelectionWidget::NO_REFERENCES);
    if (!multiple && none && references > 0) {
        W5Widgets::warningDialog(
            this, roles_text("No references allowed."), roles_text("No reference scans are allowed."));
        return;
    }
    if (!multiple && !none && references != 1) {
        W5Widgets::warningDialog(this, roles_text("Missing reference scan"),
            roles_text("Please select exactly one reference scan to proceed with registration."));
        return;
    }
    if (multiple && references == 0) {
        W5Widgets::warningDialog(this, roles_text("Missing reference scan"),
            roles_text("Please select at least one reference scan to proceed with registration."));
        return;
    }
    // Anything that is not exactly a reference or exactly unused counts as moving. With 4 scans, 1
    // reference and 3 unused give 4 == 4, so nothing is left to move and the roles are refused;
    // with 2 unused, 3 != 4 and the dialog closes.
    if (references + unused == static_cast<int>(roles.size())) {
        W5Widgets::warningDialog(this, roles_text("Missing moving scan"),
            roles_text("Please select at least one moving scan to proceed with registration."));
        return;
    }
    accept();
}

RegistrationConstraintsDialog::RegistrationConstraintsDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , ui(std::make_unique<Form>())
{
    setObjectName(QStringLiteral("RegistrationConstraintsDialog"));
    resize(357, 218);
    auto* column = named(new QVBoxLayout(this), "verticalLayout");
    ui->fixedVerticalCheckBox = named(new QCheckBox(this), "fixedVerticalCheckBox");
    column->addWidget(ui->fixedVerticalCheckBox);
    // The three origin radio buttons share the dialog as parent, which makes them one exclusive
    // group although one sits in the nested grid. With different parents, two could be checked at
    // once.
    ui->translUnconstrainedButton = named(new QRadioButton(this), "translUnconstrainedButton");
    ui->translUnconstrainedButton->setChecked(true);
    column->addWidget(ui->translUnconstrainedButton);

    auto* grid = new QGridLayout();
    ui->translConstrainedButton = named(new QRadioButton(this), "translConstrainedButton");
    ui->originHorizConfidenceSpinBox = confidence_box(this, "originHorizConfidenceSpinBox");
    ui->hcSuffixLabel = named(new QLabel(QStringLiteral("m"), this), "hcSuffixLabel");
    grid->addWidget(ui->translConstrainedButton, 0, 0, 1, 2);
    grid->addWidget(ui->originHorizConfidenceSpinBox, 0, 2);
    grid->addWidget(ui->hcSuffixLabel, 0, 3);
    grid->addItem(new QSpacerItem(20, 10, QSizePolicy::Fixed, QSizePolicy::Minimum), 1, 0);
    ui->verticalConfidenceLabel = named(new QLabel(this), "verticalConfidenceLabel");
    ui->originVertConfidenceSpinBox = confidence_box(this, "originVertConfidenceSpinBox");
    ui->vcSuffixLabel = named(new QLabel(QStringLiteral("m."), this), "vcSuffixLabel");
    grid->addWidget(ui->verticalConfidenceLabel, 1, 1);
    grid->addWidget(ui->originVertConfidenceSpinBox, 1, 2);
    grid->addWidget(ui->vcSuffixLabel, 1, 3);
    column->addLayout(grid);

    ui->translFixedButton = named(new QRadioButton(this), "translFixedButton");
    column->addWidget(ui->translFixedButton);

    // The import button and its spacers get a widget of their own so that setFunctionality() can
    // hide or show the whole row at once.
    ui->importOriginsWidget = named(new QWidget(this), "importOriginsWidget");
    auto* importRow = new QHBoxLayout(ui->importOriginsWidget);
    importRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->importOriginsButton
        = named(new QPushButton(constraints_text("Import origins from file"), ui->importOriginsWidget),
            "importOriginsButton");
    importRow->addWidget(ui->importOriginsButton);
    importRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addWidget(ui->importOriginsWidget);
    column->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    column->addLayout(ok_cancel_row(
        this, ui->okButton, ui->cancelButton, constraints_text("Ok"), constraints_text("Cancel")));
    connect(ui->okButton, &QPushButton::clicked, this, &QDialog::accept);

    const QString suffix = UnitsOfMeasure::instance()->currLengthSuffix();
    ui->hcSuffixLabel->setText(suffix);
    ui->vcSuffixLabel->setText(suffix);
    ui->translUnconstrainedButton->setText(constraints_text("Origin is not constrained"));
    ui->verticalConfidenceLabel->setText(constraints_text("and vertical confidence "));
    // Runs after all controls exist, because it writes to them. It also supplies the texts of the
    // check box and of two radio buttons, which are still empty at this point.
    setFunctionality(SingleScan);
    QMetaObject::connectSlotsByName(this);
}

RegistrationConstraintsDialog::~RegistrationConstraintsDialog() = default;

// Switches the wording between one and several scans and shows the import row for several only.
// Check marks, confidences and imported origins are kept. A value other than the two modes is
// stored but leaves the form as it was.
void RegistrationConstraintsDialog::setFunctionality(Functionality mode)
{
    m_mode = mode;
    if (mode == SingleScan) {
        ui->fixedVerticalCheckBox->setText(constraints_text("Vertical in the current UCS is fixed."));
        ui->translConstrainedButton->setText(constraints_text("Origin is known with horizontal confidence"));
        ui->translFixedButton->setText(constraints_text("Origin is fixed"));
        ui->importOriginsWidget->hide();
        setWindowTitle(constraints_text("Edit Registration Constraints (single scan)"));
    } else if (mode == MultipleScans) {
        ui->fixedVerticalCheckBox->setText(constraints_text("Verticals in the current UCS are fixed."));
        ui->translConstrainedButton->setText(
            constraints_text("Origins are known with horizontal confidence"));
        ui->translFixedButton->setText(constraints_text("Origins are fixed"));
        ui->importOriginsWidget->show();
        setWindowTitle(constraints_text("Edit Registration Constraints (multiple scans)"));
    }
}

// The target fields get fixed values because the form has no controls for them. The origin
// confidences are filled in whichever origin choice is checked, so a nonzero confidence alone does
// not mean that the origin is constrained; the flags tell that.
constraint_info RegistrationConstraintsDialog::constraints() const
{
    constraint_info info;
    info.flags = constraint_info::moving_scan;
    info.target_horiz_confidence = 0.0;
    info.target_vert_confidence = 0.0;
    info.constrained_target_index = -1;
    if (ui->fixedVerticalCheckBox->isChecked()) {
        info.flags |= constraint_info::fixed_vertical;
    }
    // At most one translation flag is added. With the vertical box and the fixed origin checked,
    // the result is moving_scan, fixed_vertical and fixed_translation; the unconstrained choice
    // adds no translation flag.
    if (ui->translFixedButton->isChecked()) {
        info.flags |= constraint_info::fixed_translation;
    } else if (ui->translConstrainedButton->isChecked()) {
        info.flags |= constraint_info::constrained_translation;
    }
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    info.origin_horiz_confidence = units->currToMeters(ui->originHorizConfidenceSpinBox->value());
    info.origin_vert_confidence = units->currToMeters(ui->originVertConfidenceSpinBox->value());
    return info;
}

// Restores the vertical flag, the origin choice and the two origin confidences. The target fields
// and other flags are not kept, so constraints() later returns its own values for them.
void RegistrationConstraintsDialog::setConstraints(const constraint_info& info)
{
    ui->fixedVerticalCheckBox->setChecked((info.flags & constraint_info::fixed_vertical) != 0);
    // If both translation bits are set, fixed wins, in the same order as in constraints(). Each
    // branch checks a button, because unchecking the current one of an exclusive group has no
    // effect.
    if (info.flags & constraint_info::fixed_translation) {
        ui->translFixedButton->setChecked(true);
    } else if (info.flags & constraint_info::constrained_translation) {
        ui->translConstrainedButton->setChecked(true);
    } else {
        ui->translUnconstrainedButton->setChecked(true);
    }
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The box rounds to three decimals and clamps to its range: a stored 0.0 shows as 0.001, and
    // constraints() then returns that value converted to metres.
    ui->originHorizConfidenceSpinBox->setValue(units->metersToCurr(info.origin_horiz_confidence));
    ui->originVertConfidenceSpinBox->setValue(units->metersToCurr(info.origin_vert_confidence));
}

// m_origins is replaced only after enough points were read, so a cancelled file choice or a short
// file keeps the origins of an earlier import.
void RegistrationConstraintsDialog::on_importOriginsButton_clicked()
{
    zk_application* app = zk_application::instance();
    // The application object may be absent; the file dialog then gets an empty start folder.
    const QString start = app ? app->getFolderPath(W5::ProjectFolder, QString()) : QString();
    const QString path = QFileDialogEx::getOpenFileName(this,
        constraints_text("Please select a text file where to import the origins from."), start,
        QStringLiteral("*.txt"));
    if (path.isEmpty()) {
        return;
    }
    ParsePointListDialog::coordinates_info info;
    std::vector<AbsolutePoint> points = ParsePointListDialog::readPointListFromFile(
        this, path, info, static_cast<ParsePointListDialog::ColumnOrderPreset>(0));
    // The required count is 0 until setRequiredPoints() is called, which lets any list pass. With
    // 5 required, a file of 4 points is refused and one of 7 is kept whole.
    if (points.size() < m_requiredPoints) {
        QMessageBox::warning(this, constraints_text("Not enough points"),
            constraints_text("The file \"%1\" contains %2 points while %3 are required.")
                .arg(W5File::getFilename(path))
                .arg(points.size())
                .arg(m_requiredPoints));
        return;
    }
    m_origins = std::move(points);
    const QString text = constraints_text("%1 origins correctly imported.").arg(m_origins.size());
    ZKW_LOG(info, text);
    ZKW_LOG(user_info, text);
}

// Goes through the scans in the given order and gives each the first free origin, in import order,
// whose label equals one of its three keys. For North/S1_002.xyz the keys are S1_002, North and
// S1. The keys have no rank: if North is listed before S1_002, North is taken. Labels are compared
// with case.
std::vector<std::optional<Eigen::Vector3d>> RegistrationConstraintsDialog::match_origin_with_scans(
    const QStringList& scans_filepaths) const
{
    // An origin serves one scan per call: for S1_001 and S1_002 with a single origin S1, the first
    // scan gets it and the second stays without. The marks are local, so the next call starts with
    // all origins free.
    std::vector<bool> used(m_origins.size(), false);
    std::vector<std::optional<Eigen::Vector3d>> result;
    result.reserve(static_cast<std::size_t>(scans_filepaths.size()));
    QStringList unmatched;
    for (const QString& path : scans_filepaths) {
        const QFileInfo file(path);
        // baseName() ends at the first dot, so S1.v2.xyz gives S1. The folder is taken from the
        // absolute path, so a bare file name still yields the name of its directory.
        const QString baseName = file.baseName();
        const QString folderName = file.absoluteDir().dirName();
        const QStringList parts = baseName.split(QLatin1Char('_'), Qt::SkipEmptyParts, Qt::CaseSensitive);
        // A base name of underscores only has no first part, and so no third key.
        const QString firstPart = parts.isEmpty() ? QString() : parts.front();
        ZKW_LOG(debug, QStringLiteral("Matching ") + path);
        std::optional<Eigen::Vector3d> match;
        for (std::size_t i = 0; i < m_origins.size(); ++i) {
            const QString& name = m_origins[i].label;
            if (used[i]
                || !(name == baseName || name == folderName || (!firstPart.isEmpty() && name == firstPart))) {
                continue;
            }
            const Eigen::Vector3d& p = m_origins[i].point;
            ZKW_LOG(debug,
                QStringLiteral("%1 matched with origin %2 %3 %4 %5")
                    .arg(path, name)
                    .arg(p.x())
                    .arg(p.y())
                    .arg(p.z()));
            // Marking and stopping belong together: without the break, one scan would use up every
            // origin that fits it and leave none for later scans with the same key.
            used[i] = true;
            match = p;
            break;
        }
        if (!match) {
            unmatched << path;
        }
        // Pushed for a miss too, so that result[i] belongs to scans_filepaths[i].
        result.push_back(match);
    }
    if (!unmatched.isEmpty()) {
        const QString text = constraints_text("No imported origin matches %1 of %2 scans: %3")
                                 .arg(unmatched.size())
                                 .arg(scans_filepaths.size())
                                 .arg(unmatched.join(QStringLiteral(", ")));
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
    }
    return result;
}
