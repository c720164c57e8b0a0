/*
 * Builds the form for the ICP registration settings in code and moves values between its boxes and
 * an icp_parameters record. Lengths go in through show_length and come out through length_of,
 * which convert between metres and the current unit and share two dynamic properties on each box.
 * The other values are copied more directly, within the ranges given when the boxes are built.
 * ICPSettingsDialog wraps the widget, forwards set and get to it and adds loading and saving,
 * which work on a fresh record each time. Neither class keeps a record of its own: the boxes hold
 * the state.
 */
#include "ICPSettingsDialog.h"

#include "form_naming.h"
#include "QFileDialogEx.h"
#include "zk_widgets_log.h"

#include <zk_algorithms/registration/icp_parameters.hpp>

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>
#include <W5Core/Units.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

using zk::registration::constraint_info;
using zk::registration::icp_parameters;

// Pointers to the child widgets that are needed after the form is built. The widgets belong to
// their Qt parents, so destroying the Form deletes none of them. make_unique zeroes the struct, so
// the pointers are null until build_widget_form has filled them in.
struct ICPSettingsWidget::Form
{
    QLabel* icpMinSearchDistanceLabel;
    QDoubleSpinBox* icpMinSearchDistanceSpinBox;
    QLabel* icpMaxSearchDistanceLabel;
    QDoubleSpinBox* icpMaxSearchDistanceSpinBox;
    QSpinBox* icpControlPointsSpinBox;
    QSpinBox* icpMinControlPointsSpinBox;
    QSpinBox* icpSuffControlPointsSpinBox;
    QDoubleSpinBox* icpMaxNormalsDivSpinBox;
    QComboBox* icpDiscardNormalsVersesComboBox;
    QDoubleSpinBox* icpMinErrorChangePercSpinBox;
    QLabel* icpAcceptableRegistrationErrorLabel;
    QDoubleSpinBox* icpMinErrorSpinBox;
    QSpinBox* icp_min_iter_spinbox;
    QSpinBox* icpMaxIterationsSpinBox;
    QCheckBox* icpFixVerticalCheckBox;
    QRadioButton* translUnconstrainedButton;
    QRadioButton* translConstrainedButton;
    QDoubleSpinBox* originHorizConfidenceSpinBox;
    QLabel* hcSuffixLabel;
    QDoubleSpinBox* originVertConfidenceSpinBox;
    QLabel* vcSuffixLabel;
    QRadioButton* translFixedButton;
};

// As with the widget's Form, Qt parents own what these pointers refer to. The layout is kept
// because the constructor still has to insert the settings widget into it.
struct ICPSettingsDialog::Form
{
    QVBoxLayout* verticalLayout;
    QToolButton* loadButton;
    QToolButton* saveButton;
    QToolButton* okButton;
    QToolButton* cancelButton;
};

namespace {

// Names the translation context explicitly. ICPSettingsWidget has no Q_OBJECT, so tr() called in
// it would look the text up under its base class, and changing the context string here would
// detach the existing translations.
QString widget_text(const char* text)
{
    return QCoreApplication::translate("ICPSettingsWidget", text);
}

QString dialog_text(const char* text)
{
    return QCoreApplication::translate("ICPSettingsDialog", text);
}

// The order of the setters matters. The box rounds its limits to the current number of decimals,
// so with the default of two a minimum of 0.0001 would become 0; and a value set before the range
// would be clamped to the default maximum of 99.99.
QDoubleSpinBox* double_spin(QWidget* parent, const char* name, int decimals, double min, double max,
    double value, double step = 1.0)
{
    auto* spin = zkw_form::named(new QDoubleSpinBox(parent), name);
    spin->setDecimals(decimals);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setValue(value);
    return spin;
}

// The range comes before the value here too: a new QSpinBox ends at 99, so a start value of 5000
// set first would be cut down to 99.
QSpinBox* int_spin(QWidget* parent, const char* name, int min, int max, int value, int step = 1)
{
    auto* spin = zkw_form::named(new QSpinBox(parent), name);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setValue(value);
    return spin;
}

QGroupBox* flat_group(QWidget* parent, const char* name, const char* title)
{
    auto* box = zkw_form::named(new QGroupBox(widget_text(title), parent), name);
    box->setFlat(true);
    box->setAlignment(Qt::AlignCenter);
    return box;
}

// Creates the three groups from top to bottom and fills in every pointer of ui. The numbers are
// only starting values until set is called. The length boxes do not carry the properties of
// show_length yet, so length_of takes what they show as being in the current unit.
void build_widget_form(QWidget* w, ICPSettingsWidget::Form& ui)
{
    // A name given before the form is built is kept.
    if (w->objectName().isEmpty()) {
        w->setObjectName(QStringLiteral("ICPSettingsWidget"));
    }
    w->resize(347, 522);
    w->setWindowTitle(widget_text("ICP settings"));
    auto* verticalLayout = zkw_form::named(new QVBoxLayout(w), "verticalLayout");

    QGroupBox* search = flat_group(w, "icpInliersSeachGroupBox", "Inliers search criteria");
    auto* formLayout = zkw_form::named(new QFormLayout(search), "formLayout");
    ui.icpMinSearchDistanceLabel
        = zkw_form::named(new QLabel(widget_text("Min. search distance [m] "), search), "icpMinSearchDistanceLabel");
    ui.icpMinSearchDistanceSpinBox = double_spin(search, "icpMinSearchDistanceSpinBox", 3, 0, 9999.99, 0.1);
    formLayout->addRow(ui.icpMinSearchDistanceLabel, ui.icpMinSearchDistanceSpinBox);
    ui.icpMaxSearchDistanceLabel
        = zkw_form::named(new QLabel(widget_text("Max. search distance [m] "), search), "icpMaxSearchDistanceLabel");
    ui.icpMaxSearchDistanceSpinBox = double_spin(search, "icpMaxSearchDistanceSpinBox", 3, 0, 9999.99, 0.8);
    formLayout->addRow(ui.icpMaxSearchDistanceLabel, ui.icpMaxSearchDistanceSpinBox);
    ui.icpControlPointsSpinBox = int_spin(search, "icpControlPointsSpinBox", 1, 50000, 5000, 10);
    formLayout->addRow(
        zkw_form::named(new QLabel(widget_text("Number of control points"), search), "label_20"), ui.icpControlPointsSpinBox);
    ui.icpMinControlPointsSpinBox = int_spin(search, "icpMinControlPointsSpinBox", 1, 50000, 1000, 10);
    formLayout->addRow(
        zkw_form::named(new QLabel(widget_text("Min. control points"), search), "label_21"), ui.icpMinControlPointsSpinBox);
    ui.icpSuffControlPointsSpinBox = int_spin(search, "icpSuffControlPointsSpinBox", 1, 50000, 3000, 10);
    formLayout->addRow(zkw_form::named(new QLabel(widget_text("Sufficient control points"), search), "label_22"),
        ui.icpSuffControlPointsSpinBox);
    ui.icpMaxNormalsDivSpinBox = double_spin(search, "icpMaxNormalsDivSpinBox", 2, 0, 90, 45);
    formLayout->addRow(
        zkw_form::named(new QLabel(widget_text("Max. normals divergence (\u00b0) "), search), "label_26"),
        ui.icpMaxNormalsDivSpinBox);
    // The order of the items is fixed by set and get, which treat index 0 as false and index 1 as
    // true. They use the index and not the text, so translating the items is harmless.
    ui.icpDiscardNormalsVersesComboBox = zkw_form::named(new QComboBox(search), "icpDiscardNormalsVersesComboBox");
    ui.icpDiscardNormalsVersesComboBox->addItems({ widget_text("False"), widget_text("True") });
    formLayout->addRow(zkw_form::named(new QLabel(widget_text("Discard normals verse"), search), "label"),
        ui.icpDiscardNormalsVersesComboBox);
    verticalLayout->addWidget(search);

    QGroupBox* convergence = flat_group(w, "icpConvergenceCriterionGroupBox", "Convergence Criterion");
    auto* formLayout_8 = zkw_form::named(new QFormLayout(convergence), "formLayout_8");
    // The minimum is one unit of the last of the four decimals, so the box can never show or
    // return zero.
    ui.icpMinErrorChangePercSpinBox
        = double_spin(convergence, "icpMinErrorChangePercSpinBox", 4, 0.0001, 1, 0.001, 0.001);
    formLayout_8->addRow(
        zkw_form::named(new QLabel(widget_text("Min. error change to continue (%) "), convergence), "label_23"),
        ui.icpMinErrorChangePercSpinBox);
    ui.icpAcceptableRegistrationErrorLabel
        = zkw_form::named(new QLabel(widget_text("Acceptable registration error [m] "), convergence),
            "icpAcceptableRegistrationErrorLabel");
    ui.icpMinErrorSpinBox = double_spin(convergence, "icpMinErrorSpinBox", 6, 0.000001, 1, 0.001, 0.001);
    formLayout_8->addRow(ui.icpAcceptableRegistrationErrorLabel, ui.icpMinErrorSpinBox);
    QLabel* minIterLabel = zkw_form::named(new QLabel(widget_text("Min. iterations"), convergence), "label_2");
    minIterLabel->setToolTip(widget_text("ICP will execute at least this number of iterations, and then will "
                                         "start checking the convergence criterion."));
    ui.icp_min_iter_spinbox = int_spin(convergence, "icp_min_iter_spinbox", 3, 9999, 3);
    formLayout_8->addRow(minIterLabel, ui.icp_min_iter_spinbox);
    ui.icpMaxIterationsSpinBox = int_spin(convergence, "icpMaxIterationsSpinBox", 10, 10000, 100);
    formLayout_8->addRow(
        zkw_form::named(new QLabel(widget_text("Max. iterations"), convergence), "label_24"), ui.icpMaxIterationsSpinBox);
    verticalLayout->addWidget(convergence);

    QGroupBox* constraints = flat_group(w, "icpConstraintsGroupBox", "Constraints");
    auto* verticalLayout_4 = zkw_form::named(new QVBoxLayout(constraints), "verticalLayout_4");
    ui.icpFixVerticalCheckBox
        = zkw_form::named(new QCheckBox(widget_text("Vertical is fixed"), constraints), "icpFixVerticalCheckBox");
    verticalLayout_4->addWidget(ui.icpFixVerticalCheckBox);
    // The three origin buttons exclude each other because they share the parent constraints; the
    // layouts they sit in play no part. Giving one of them another parent would let two be checked
    // at once. One starts checked, so there is a choice from the beginning.
    ui.translUnconstrainedButton = zkw_form::named(
        new QRadioButton(widget_text("Origin is not constrained"), constraints), "translUnconstrainedButton");
    ui.translUnconstrainedButton->setChecked(true);
    verticalLayout_4->addWidget(ui.translUnconstrainedButton);

    auto* horizontalLayout = zkw_form::named(new QHBoxLayout(), "horizontalLayout");
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    ui.translConstrainedButton
        = zkw_form::named(new QRadioButton(widget_text("Origin is known with horizontal confidence "), constraints),
            "translConstrainedButton");
    // The spin box's own maximum (99.99) is kept.
    ui.originHorizConfidenceSpinBox = zkw_form::named(new QDoubleSpinBox(constraints), "originHorizConfidenceSpinBox");
    ui.originHorizConfidenceSpinBox->setDecimals(3);
    ui.originHorizConfidenceSpinBox->setMinimum(0.001);
    ui.originHorizConfidenceSpinBox->setSingleStep(0.01);
    ui.originHorizConfidenceSpinBox->setValue(0.1);
    ui.hcSuffixLabel = zkw_form::named(new QLabel(widget_text("m"), constraints), "hcSuffixLabel");
    horizontalLayout->addWidget(ui.translConstrainedButton);
    horizontalLayout->addWidget(ui.originHorizConfidenceSpinBox);
    horizontalLayout->addWidget(ui.hcSuffixLabel);
    verticalLayout_4->addLayout(horizontalLayout);

    auto* horizontalLayout_3 = zkw_form::named(new QHBoxLayout(), "horizontalLayout_3");
    // The expanding spacer pushes the vertical confidence to the right, so that it reads as the
    // continuation of the line with the horizontal one.
    horizontalLayout_3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout_3->addWidget(
        zkw_form::named(new QLabel(widget_text("and vertical confidence "), constraints), "verticalConfidenceLabel"));
    ui.originVertConfidenceSpinBox = zkw_form::named(new QDoubleSpinBox(constraints), "originVertConfidenceSpinBox");
    ui.originVertConfidenceSpinBox->setDecimals(3);
    ui.originVertConfidenceSpinBox->setMinimum(0.001);
    ui.originVertConfidenceSpinBox->setSingleStep(0.01);
    ui.originVertConfidenceSpinBox->setValue(0.1);
    ui.vcSuffixLabel = zkw_form::named(new QLabel(widget_text("m."), constraints), "vcSuffixLabel");
    horizontalLayout_3->addWidget(ui.originVertConfidenceSpinBox);
    horizontalLayout_3->addWidget(ui.vcSuffixLabel);
    verticalLayout_4->addLayout(horizontalLayout_3);

    ui.translFixedButton = zkw_form::named(new QRadioButton(widget_text("Origin is fixed"), constraints), "translFixedButton");
    verticalLayout_4->addWidget(ui.translFixedButton);
    verticalLayout->addWidget(constraints);
}

QToolButton* tool_button(QWidget* parent, const char* name, const char* icon, const char* text)
{
    auto* button = zkw_form::named(new QToolButton(parent), name);
    button->setIcon(QIcon(QString::fromLatin1(icon)));
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setText(dialog_text(text));
    return button;
}

// Builds the frame around the settings: a stretching spacer with the row of buttons below it. The
// settings widget is not created here; the constructor inserts it above the spacer afterwards.
void build_dialog_form(QDialog* d, ICPSettingsDialog::Form& ui)
{
    if (d->objectName().isEmpty()) {
        d->setObjectName(QStringLiteral("ICPSettingsDialog"));
    }
    d->resize(400, 536);
    d->setWindowTitle(dialog_text("ICP Parameters"));
    ui.verticalLayout = zkw_form::named(new QVBoxLayout(d), "verticalLayout");
    ui.verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* horizontalLayout = zkw_form::named(new QHBoxLayout(), "horizontalLayout");
    QMargins margins = horizontalLayout->contentsMargins();
    margins.setLeft(0);
    margins.setBottom(0);
    horizontalLayout->setContentsMargins(margins);
    // The names of the load and save buttons are part of the wiring: connectSlotsByName matches
    // them with on_loadButton_clicked and on_saveButton_clicked. Renaming one side alone would
    // leave the button without effect.
    ui.loadButton = tool_button(d, "loadButton", ":/images/NewItem.png", "Load\nparams");
    ui.saveButton = tool_button(d, "saveButton", ":/images/save.png", "Save\nparams");
    ui.okButton = tool_button(d, "okButton", ":/images/checkmark.png", "Ok");
    ui.cancelButton = tool_button(d, "cancelButton", ":/images/cancel48.png", "Cancel");
    horizontalLayout->addWidget(ui.loadButton);
    horizontalLayout->addWidget(ui.saveButton);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout->addWidget(ui.okButton);
    horizontalLayout->addWidget(ui.cancelButton);
    ui.verticalLayout->addLayout(horizontalLayout);
    // Ok and Cancel need no slot of their own, so they are connected directly to the dialog's
    // accept and reject.
    QObject::connect(ui.okButton, &QToolButton::clicked, d, &QDialog::accept);
    QObject::connect(ui.cancelButton, &QToolButton::clicked, d, &QDialog::reject);
}

// The record that a load fills and a save writes: the registration's defaults, so the values the
// widget does not show are written defined, with the constraints of a plain moving scan.
icp_parameters fresh_record()
{
    icp_parameters params;
    params.set_default();
    params.constraints = constraint_info {};
    return params;
}

// A count above the int range would wrap to a negative value on the way into a spin box.
int count_value(std::uint32_t count)
{
    // The comparison is made in unsigned arithmetic, before the cast. A count of 3000000000
    // becomes 2147483647, which the box then limits to its maximum of 50000; without the limit it
    // would turn negative and end up at the minimum of 1.
    return static_cast<int>(std::min<std::uint32_t>(count, std::numeric_limits<int>::max()));
}

// A length is shown in the current unit but kept in metres: the box remembers the metres it was
// given with the value it showed for them and hands them back while that value is unchanged, so
// the rounding of the shown value never reaches a saved file.
const char* const kept_metres = "keptMetres";
// Both names refer to dynamic properties stored on the spin box itself, so the pair lives exactly
// as long as the box. The two are written together, and the metres count only while the shown
// value still matches.
const char* const shown_for_metres = "shownForKeptMetres";

// Shows a length given in metres and stores the pair that length_of reads. With feet as the
// current unit and three decimals, 0.1 m converts to about 0.32808 and is shown as 0.328. The
// difference is below half a step, 0.0005, so 0.1 is kept; converting 0.328 back would give
// 0.0999744.
void show_length(QDoubleSpinBox* spin, double metres)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const double shown = units->metersToCurr(metres);
    spin->setValue(shown);
    // Rounding to the box's decimals keeps the metres; a clamp to its range does not.
    const double half_step = 0.5 * std::pow(10.0, -spin->decimals());
    // Tells rounding from clamping by the distance between the wanted and the accepted value. With
    // metres as the unit, 20000 m in a box that ends at 9999.99 is far more than half a step off,
    // so the metres of the limit are stored instead. The tiny factor lets a value exactly halfway
    // between two steps pass despite floating-point error.
    const bool rounded_only = std::abs(spin->value() - shown) <= half_step * (1.0 + 1e-9);
    spin->setProperty(kept_metres, rounded_only ? metres : units->currToMeters(spin->value()));
    // Read back from the box after setValue, because length_of compares it with the box's rounded
    // value and not with the converted one.
    spin->setProperty(shown_for_metres, spin->value());
}

// Returns metres for what the box shows: the remembered ones if the value is untouched, otherwise
// a conversion from the current unit. A value that was edited and then put back also gives the
// remembered metres.
double length_of(const QDoubleSpinBox* spin)
{
    const QVariant shown = spin->property(shown_for_metres);
    // An exact comparison works here, since both sides are values the same box has already
    // rounded. The validity test covers a box that show_length has not filled yet; its missing
    // property would otherwise read as 0 and match a shown 0.
    if (shown.isValid() && shown.toDouble() == spin->value())
        return spin->property(kept_metres).toDouble();
    return UnitsOfMeasure::instance()->currToMeters(spin->value());
}

// The start folder for both file dialogs. Without an application object the path is empty.
QString registration_folder()
{
    zk_application* app = zk_application::instance();
    return app ? app->getFolderPath(W5::RegistrationParameters, QString()) : QString();
}

} // namespace

ICPSettingsWidget::ICPSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Form>())
{
    // The form comes first, as the labels changed below are created by it. Their texts start with
    // a fixed "m", which is replaced by the suffix of the current length unit so that it agrees
    // with the numbers show_length puts beside it.
    build_widget_form(this, *ui);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const QString suffix = units->currLengthSuffix();
    ui->icpMinSearchDistanceLabel->setText(widget_text("Min. search distance [%1] ").arg(suffix));
    ui->icpMaxSearchDistanceLabel->setText(widget_text("Max. search distance [%1] ").arg(suffix));
    ui->icpAcceptableRegistrationErrorLabel->setText(widget_text("Acceptable registration error[%1]").arg(suffix));
    ui->hcSuffixLabel->setText(suffix);
    ui->vcSuffixLabel->setText(suffix);
}

// Defined here, where Form is complete: unique_ptr needs the full type to delete it, and the
// header only declares it.
ICPSettingsWidget::~ICPSettingsWidget() = default;

// Fills every box from the record. A box moves a value outside its range to the nearest limit, so
// get may return something else than was set: a minimum of 1 iteration comes back as 3, the lower
// limit of that box.
void ICPSettingsWidget::set(const icp_parameters& params)
{
    show_length(ui->icpMinSearchDistanceSpinBox, params.min_search_distance);
    show_length(ui->icpMaxSearchDistanceSpinBox, params.max_search_distance);
    ui->icpControlPointsSpinBox->setValue(count_value(params.num_reference_control_points));
    ui->icpMinControlPointsSpinBox->setValue(count_value(params.min_corresponding_points));
    ui->icpSuffControlPointsSpinBox->setValue(count_value(params.sufficient_corresponding_points));
    ui->icpMaxNormalsDivSpinBox->setValue(params.normal_cutoff);
    ui->icpDiscardNormalsVersesComboBox->setCurrentIndex(params.discard_normals_verse ? 1 : 0);
    // Not a length, so no exact value is remembered: it comes back rounded to the four decimals of
    // the box.
    ui->icpMinErrorChangePercSpinBox->setValue(params.min_error_change_percent);
    show_length(ui->icpMinErrorSpinBox, params.min_average_distance);
    ui->icp_min_iter_spinbox->setValue(params.min_iterations);
    ui->icpMaxIterationsSpinBox->setValue(params.max_iterations);
    // These boxes start at 0.001, so a confidence of 0 is shown as 0.001. That is more than half a
    // step away, so show_length stores the metres of 0.001 and get returns those.
    show_length(ui->originHorizConfidenceSpinBox, params.constraints.origin_horiz_confidence);
    show_length(ui->originVertConfidenceSpinBox, params.constraints.origin_vert_confidence);
    ui->icpFixVerticalCheckBox->setChecked(params.is_vertical_fixed());
    // If both translation bits are set, the fixed origin wins, and get tests the buttons in the
    // same order. Checking one button is enough, as the group unchecks the others.
    const std::int32_t flags = params.constraints.flags;
    if (flags & constraint_info::fixed_translation) {
        ui->translFixedButton->setChecked(true);
    } else if (flags & constraint_info::constrained_translation) {
        ui->translConstrainedButton->setChecked(true);
    } else {
        ui->translUnconstrainedButton->setChecked(true);
    }
}

// The counterpart of set. The casts to unsigned cannot wrap, because the count boxes start at 1.
void ICPSettingsWidget::get(icp_parameters& params) const
{
    params.min_search_distance = length_of(ui->icpMinSearchDistanceSpinBox);
    params.max_search_distance = length_of(ui->icpMaxSearchDistanceSpinBox);
    params.num_reference_control_points = static_cast<std::uint32_t>(ui->icpControlPointsSpinBox->value());
    params.min_corresponding_points = static_cast<std::uint32_t>(ui->icpMinControlPointsSpinBox->value());
    params.sufficient_corresponding_points = static_cast<std::uint32_t>(ui->icpSuffControlPointsSpinBox->value());
    // The box accepts two decimals but the record receives whole degrees, cut off and not rounded:
    // 44.75 is written as 44.
    params.normal_cutoff = static_cast<std::int32_t>(std::trunc(ui->icpMaxNormalsDivSpinBox->value()));
    params.discard_normals_verse = ui->icpDiscardNormalsVersesComboBox->currentIndex() == 1;
    params.min_error_change_percent = ui->icpMinErrorChangePercSpinBox->value();
    params.min_average_distance = length_of(ui->icpMinErrorSpinBox);
    params.min_iterations = ui->icp_min_iter_spinbox->value();
    params.max_iterations = ui->icpMaxIterationsSpinBox->value();
    // Bits are only added, never cleared, so the result depends on the flags the record came with.
    // The save slot therefore passes a record with fresh constraints. With the unconstrained
    // button checked no translation bit is added.
    if (ui->icpFixVerticalCheckBox->isChecked()) {
        params.constraints.flags |= constraint_info::fixed_vertical;
    }
    if (ui->translFixedButton->isChecked()) {
        params.constraints.flags |= constraint_info::fixed_translation;
    } else if (ui->translConstrainedButton->isChecked()) {
        params.constraints.flags |= constraint_info::constrained_translation;
    }
    // Written whichever origin button is checked, so the confidences survive saving even while
    // they are not in use.
    params.constraints.origin_horiz_confidence = length_of(ui->originHorizConfidenceSpinBox);
    params.constraints.origin_vert_confidence = length_of(ui->originVertConfidenceSpinBox);
}

ICPSettingsDialog::ICPSettingsDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Form>())
{
    // The steps depend on each other: the form creates the layout that takes the widget, and
    // connectSlotsByName finds only children that already exist. Index 0 puts the settings above
    // the spacer and the buttons.
    build_dialog_form(this, *ui);
    m_widget = new ICPSettingsWidget(this);
    ui->verticalLayout->insertWidget(0, m_widget);
    QMetaObject::connectSlotsByName(this);
}

ICPSettingsDialog::~ICPSettingsDialog() = default;

void ICPSettingsDialog::set(const icp_parameters& params)
{
    m_widget->set(params);
}

// Reads the boxes as they stand, whether the dialog was accepted or rejected, so a caller that
// wants Cancel to discard the edits has to check the dialog's result first.
void ICPSettingsDialog::get(icp_parameters& params) const
{
    m_widget->get(params);
}

void ICPSettingsDialog::on_loadButton_clicked()
{
    const QString path = QFileDialogEx::getOpenFileName(this,
        dialog_text("Please select an XML file with ICP parameters"), registration_folder(),
        QStringLiteral("*.xml"));
    // An empty path means that no file was chosen, so the slot ends without a message.
    if (path.isEmpty()) {
        return;
    }
    // Loading goes into a local record that reaches the widget only on success. After a failed
    // read the boxes still show what they showed before.
    icp_parameters params = fresh_record();
    if (params.load_xml(path)) {
        m_widget->set(params);
        const QString text = dialog_text("ICP parameters correctly loaded from \"%1\".").arg(path);
        ZKW_LOG(info, text);
        ZKW_LOG(user_info, text);
    } else {
        const QString text = dialog_text("Error while reading ICP parameters from file \"%1\".").arg(path);
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
    }
}

void ICPSettingsDialog::on_saveButton_clicked()
{
    const QString path = QFileDialogEx::getSaveFileName(this,
        dialog_text("Please select where to save the ICP parameters"), registration_folder(),
        QStringLiteral("*.xml"));
    if (path.isEmpty()) {
        return;
    }
    // The record is built anew from the defaults and the boxes, not from the one last loaded or
    // set. A field the widget does not show is therefore saved with its default, even if a loaded
    // file held another value.
    icp_parameters params = fresh_record();
    m_widget->get(params);
    if (params.save_xml(path)) {
        const QString text = dialog_text("ICP parameters correctly saved to \"%1\".").arg(path);
        ZKW_LOG(info, text);
        ZKW_LOG(user_info, text);
    } else {
        const QString text = dialog_text("Cannot save ICP parameters to \"%1\".").arg(path);
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
    }
}
