/*
 * Builds a small form for three RANSAC values and loads or saves such values per shape kind
 * through QSettings. The two halves meet only in the caller: the dialog never touches the settings
 * itself, so a caller reads a shape's record, passes it to setParameters, and after acceptance
 * stores what parameters() returns. Reads check each stored value against the same limits the
 * form's fields have. Writes store the values as given.
 */
#include "FittingSettingsDialog.h"

#include "form_naming.h"
#include "zk_widgets_log.h"

#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVariant>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// Plain pointers into the widget tree. The dialog owns the widgets as their Qt parent, so
// destroying a Form deletes none of them.
struct FittingSettingsDialog::Form
{
    QDoubleSpinBox* inliersThresholdSpinBox;
    QSpinBox* maxPointsForFittingSpinBox;
    QSpinBox* ransacMinIterationsSpinBox;
    QPushButton* resetToDefaultsButton;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

namespace {

using parameters_t = FittingSettingsDialog::parameters_t;

// The dialog's ranges; a stored value outside them was not written by it.
constexpr double threshold_min = 0.0001;
// The form sets no maximum for the threshold, so this has to equal QDoubleSpinBox's default
// maximum of 99.99.
constexpr double threshold_max = 99.99;
// Both count fields and the check in stored_count share these limits; changing them also changes
// which stored values are accepted.
constexpr int count_min = 100;
constexpr int count_max = 1000000;

QString fitting_text(const char* text)
{
    return QCoreApplication::translate("FittingSettingsDialog", text);
}

// Puts the same tip on the label and its field, so hovering over either part of the row explains
// it. The caller still has to add both to the layout.
QLabel* tipped_label(QWidget* parent, const char* name, const char* text, const QString& tip, QWidget* field)
{
    QLabel* label = zkw_form::named(new QLabel(fitting_text(text), parent), name);
    label->setToolTip(tip);
    field->setToolTip(tip);
    return label;
}

QSpinBox* count_spin(QWidget* parent, const char* name, int step, int value)
{
    auto* spin = zkw_form::named(new QSpinBox(parent), name);
    // The range must come before the value: a new QSpinBox stops at 99, so 2500 would be cut to
    // 99.
    spin->setRange(count_min, count_max);
    spin->setSingleStep(step);
    spin->setValue(value);
    return spin;
}

// Creates the widgets, fills every pointer in ui and wires Ok and Cancel. The reset button is left
// to the constructor's connection by name.
void build_fitting_form(QDialog* d, FittingSettingsDialog::Form& ui)
{
    if (d->objectName().isEmpty()) {
        d->setObjectName(QStringLiteral("FittingSettingsDialog"));
    }
    d->resize(359, 180);
    d->setWindowTitle(fitting_text("Fitting settings"));
    auto* verticalLayout = zkw_form::named(new QVBoxLayout(d), "verticalLayout");
    auto* formLayout = zkw_form::named(new QFormLayout(), "formLayout");

    ui.inliersThresholdSpinBox = zkw_form::named(new QDoubleSpinBox(d), "inliersThresholdSpinBox");
    // Has to precede setMinimum, which rounds to the current decimals: with the default two,
    // 0.0001 would become 0.00.
    ui.inliersThresholdSpinBox->setDecimals(4);
    ui.inliersThresholdSpinBox->setMinimum(threshold_min);
    ui.inliersThresholdSpinBox->setSingleStep(0.01);
    // The values set while building are only what the fields show until setParameters is called;
    // they are not taken from the per-shape defaults below.
    ui.inliersThresholdSpinBox->setValue(0.025);
    formLayout->addRow(tipped_label(d, "inliersMaxDistanceLabel", "Inliers max. distance [m]: ",
                           fitting_text("This is the maximum acceptable distance between a point and the fitted "
                                        "shape to consider the point part of the shape.\nTune this threshold "
                                        "according to the precision of your points."),
                           ui.inliersThresholdSpinBox),
        ui.inliersThresholdSpinBox);

    ui.maxPointsForFittingSpinBox = count_spin(d, "maxPointsForFittingSpinBox", 1, 2500);
    formLayout->addRow(tipped_label(d, "minPointsLabel", "Max. points used for fitting: ",
                           fitting_text("When fitting shapes to a lot of points, it is smart to subsample them to "
                                        "use only a subset. The fitting is still good.\nIncreasing this valu may "
                                        "yield better fitting but also a lot more computation time."),
                           ui.maxPointsForFittingSpinBox),
        ui.maxPointsForFittingSpinBox);

    ui.ransacMinIterationsSpinBox = count_spin(d, "ransacMinIterationsSpinBox", 100, 100);
    formLayout->addRow(tipped_label(d, "ransacMinIterationsLabel", "RANSAC min. iterations: ",
                           fitting_text("Increasing this value yields more precise fitting but also more "
                                        "execution time."),
                           ui.ransacMinIterationsSpinBox),
        ui.ransacMinIterationsSpinBox);
    verticalLayout->addLayout(formLayout);
    // Takes up extra height, so the rows stay at the top and the buttons at the bottom when the
    // dialog grows.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* horizontalLayout = zkw_form::named(new QHBoxLayout(), "horizontalLayout");
    ui.resetToDefaultsButton = zkw_form::named(new QPushButton(fitting_text("Reset to defaults"), d), "resetToDefaultsButton");
    ui.resetToDefaultsButton->setToolTip(
        fitting_text("Resets the settings to the original values.\nThese values should work well in most cases."));
    ui.okButton = zkw_form::named(new QPushButton(fitting_text("Ok"), d), "okButton");
    ui.cancelButton = zkw_form::named(new QPushButton(fitting_text("Cancel"), d), "cancelButton");
    horizontalLayout->addWidget(ui.resetToDefaultsButton);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout->addWidget(ui.okButton);
    horizontalLayout->addWidget(ui.cancelButton);
    verticalLayout->addLayout(horizontalLayout);
    // Neither button saves anything. They only set the dialog's result, and the caller decides
    // whether to use parameters().
    QObject::connect(ui.okButton, &QPushButton::clicked, d, &QDialog::accept);
    QObject::connect(ui.cancelButton, &QPushButton::clicked, d, &QDialog::reject);
}

// One shape's settings group and the values used when a stored one is missing or unusable.
struct shape_defaults
{
    const char* group;
    double threshold;
    std::uint32_t max_points;
    std::uint32_t min_iterations;
};

// The group names are the keys of saved user settings: renaming one makes existing values
// unreachable, and reads then return the defaults.
constexpr shape_defaults plane_shape { "PlaneFittingSettings", 0.025, 2500, 8000 };
constexpr shape_defaults circle_shape { "CircleFittingSettings", 0.025, 2500, 5000 };
constexpr shape_defaults cone_shape { "ConeFittingSettings", 0.025, 2500, 10000 };
constexpr shape_defaults cylinder_shape { "CylinderFittingSettings", 0.025, 5000, 10000 };
constexpr shape_defaults sphere_shape { "SphereFittingSettings", 0.025, 2500, 10000 };

// Called only for a value that is present but unusable. A missing key is normal before the first
// save and stays silent.
void warn_stored(const shape_defaults& shape, const char* key, const QVariant& stored)
{
    ZKW_LOG(warning,
        QStringLiteral("Fitting setting %1/%2 holds the unusable value \"%3\"; the default is used.")
            .arg(QString::fromLatin1(shape.group), QString::fromLatin1(key), stored.toString()));
}

// A value that fits could have come from the dialog; anything else (a missing key included) gives the
// shape's default, since the fits use the result directly and a zero threshold or count breaks them.
double stored_threshold(const QSettings& s, const shape_defaults& shape)
{
    const QVariant stored = s.value(QStringLiteral("InliersThreshold"));
    if (!stored.isValid()) {
        return shape.threshold;
    }
    bool ok = false;
    const double v = stored.toDouble(&ok);
    // A stored 0 converts without error but lies below 0.0001, so it is reported and the shape's
    // default, such as 0.025, is returned.
    if (ok && std::isfinite(v) && v >= threshold_min && v <= threshold_max) {
        return v;
    }
    warn_stored(shape, "InliersThreshold", stored);
    return shape.threshold;
}

std::uint32_t stored_count(const QSettings& s, const shape_defaults& shape, const char* key, std::uint32_t fallback)
{
    const QVariant stored = s.value(QString::fromLatin1(key));
    if (!stored.isValid()) {
        return fallback;
    }
    bool ok = false;
    const uint v = stored.toUInt(&ok);
    // Checked as unsigned before the value is used: a stored 50 converts but is below 100, so the
    // fallback is returned.
    if (ok && v >= static_cast<uint>(count_min) && v <= static_cast<uint>(count_max)) {
        return v;
    }
    warn_stored(shape, key, stored);
    return fallback;
}

// Each value falls back on its own, so a bad threshold does not discard good counts from the same
// group.
parameters_t read_shape(const shape_defaults& shape)
{
    parameters_t params;
    // A default-constructed QSettings picks its storage from the application's organization and
    // application names, so these must be set before any read or write.
    QSettings s;
    s.beginGroup(QString::fromLatin1(shape.group));
    params.threshold = stored_threshold(s, shape);
    params.max_points_for_fitting = stored_count(s, shape, "MaxPointsForFitting", shape.max_points);
    params.min_iterations = stored_count(s, shape, "RansacMinIterations", shape.min_iterations);
    s.endGroup();
    return params;
}

// Uses the same group and keys as read_shape, and the two must stay in step. No range is checked
// here: a plane count of 50 is stored, but the next read rejects it and yields 2500.
void write_shape(const shape_defaults& shape, const parameters_t& params)
{
    QSettings s;
    s.beginGroup(QString::fromLatin1(shape.group));
    s.setValue(QStringLiteral("InliersThreshold"), params.threshold);
    s.setValue(QStringLiteral("MaxPointsForFitting"), static_cast<uint>(params.max_points_for_fitting));
    s.setValue(QStringLiteral("RansacMinIterations"), static_cast<uint>(params.min_iterations));
    s.endGroup();
}

// A count of 3000000000 becomes 1000001 here, which the spin box then limits to 1000000. Cast
// directly, it would turn negative and end up at the minimum of 100.
int spin_count(std::uint32_t v)
{
    // Larger counts are clamped by the spin box anyway; this only keeps them from wrapping negative.
    return static_cast<int>(std::min<std::uint32_t>(v, static_cast<std::uint32_t>(count_max) + 1));
}

} // namespace

FittingSettingsDialog::FittingSettingsDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
{
    build_fitting_form(this, *ui);
    // Connects on_resetToDefaultsButton_clicked by matching the button's object name. It must run
    // after the form is built, since it searches existing children, and renaming the button or the
    // slot breaks the link without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// Defined where Form is complete, which unique_ptr needs to delete it.
FittingSettingsDialog::~FittingSettingsDialog() = default;

void FittingSettingsDialog::setParameters(const parameters_t& params)
{
    // The whole record is kept, not just the three edited values, because parameters() later
    // returns this same object.
    m_parameters = params;
    show_parameters();
}

void FittingSettingsDialog::setDefaultParameters(const parameters_t& params)
{
    m_resetParameters = params;
}

// Copies the fields into the kept record and returns it. The result can differ from what
// setParameters received, since the fields round and clamp: a threshold of 0.02504 comes back as
// 0.025, and a count of 50 as 100.
FittingSettingsDialog::parameters_t FittingSettingsDialog::parameters()
{
    m_parameters.threshold = ui->inliersThresholdSpinBox->value();
    m_parameters.max_points_for_fitting = static_cast<std::uint32_t>(ui->maxPointsForFittingSpinBox->value());
    m_parameters.min_iterations = static_cast<std::uint32_t>(ui->ransacMinIterationsSpinBox->value());
    return m_parameters;
}

void FittingSettingsDialog::setResetToDefaultButtonText(const QString& text)
{
    ui->resetToDefaultsButton->setText(text);
}

QString FittingSettingsDialog::helpSection() const
{
    return QStringLiteral("");
}

void FittingSettingsDialog::on_resetToDefaultsButton_clicked()
{
    // Replaces the edited record in the dialog only; stored settings are unaffected. Until
    // setDefaultParameters is called, this is a default-constructed record.
    m_parameters = m_resetParameters;
    show_parameters();
}

// Copies the record into the fields, where out-of-range values are clamped. m_parameters itself
// keeps the unclamped values until parameters() reads the fields back.
void FittingSettingsDialog::show_parameters()
{
    ui->inliersThresholdSpinBox->setValue(m_parameters.threshold);
    ui->maxPointsForFittingSpinBox->setValue(spin_count(m_parameters.max_points_for_fitting));
    ui->ransacMinIterationsSpinBox->setValue(spin_count(m_parameters.min_iterations));
}

// The static pairs from here on each bind one shape to its settings group. They need no dialog
// instance.
parameters_t FittingSettingsDialog::planeFittingSettings()
{
    return read_shape(plane_shape);
}

void FittingSettingsDialog::setPlaneFittingSettings(const parameters_t& params)
{
    write_shape(plane_shape, params);
}

parameters_t FittingSettingsDialog::circleFittingSettings()
{
    return read_shape(circle_shape);
}

void FittingSettingsDialog::setCircleFittingSettings(const parameters_t& params)
{
    write_shape(circle_shape, params);
}

parameters_t FittingSettingsDialog::coneFittingSettings()
{
    return read_shape(cone_shape);
}

void FittingSettingsDialog::setConeFittingSettings(const parameters_t& params)
{
    write_shape(cone_shape, params);
}

// With nothing stored this gives a threshold of 0.025, 5000 points and 10000 iterations; the other
// shapes default to 2500 points.
parameters_t FittingSettingsDialog::cylinderFittingSettings()
{
    return read_shape(cylinder_shape);
}

void FittingSettingsDialog::setCylinderFittingSettings(const parameters_t& params)
{
    write_shape(cylinder_shape, params);
}

parameters_t FittingSettingsDialog::sphereFittingSettings()
{
    return read_shape(sphere_shape);
}

// Nothing is cached, so the next sphereFittingSettings() call reads the new values from QSettings.
void FittingSettingsDialog::setSphereFittingSettings(const parameters_t& params)
{
    write_shape(sphere_shape, params);
}
