/*
 * Asks for a depth grid's spacing, sampling method and sampling radius, shown in the user's
 * current length unit and returned in metres. The spacing drives the radius: it sets the initial
 * radius and keeps its maximum at half the spacing. Each method button's index is used as the
 * numeric value of the sampling method, so the order of the buttons has to match the enumeration.
 */
#include "DepthGridSettingsDialog.h"

#include "W5DoubleSpinBox.h"

#include <W5Core/Units.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

DepthGridSettingsDialog::DepthGridSettingsDialog(double ppm, int maximumPixels, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setWindowTitle(tr("Depth Grid Parameters"));
    resize(328, 256);

    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    outer->addLayout(form);

    m_spacing = new W5DoubleSpinBox(this);
    m_spacing->setObjectName(QStringLiteral("spacingSpinBox"));
    form->addRow(tr("Grid spacing"), m_spacing);

    m_group = new QGroupBox(this);
    m_group->setObjectName(QStringLiteral("groupBox"));
    auto* groupLayout = new QVBoxLayout(m_group);
    const char* const names[5] = { "samplingSingleRadioButton", "samplingAverageRadioButton",
        "samplingMedianRadioButton", "samplingLowestRadioButton", "samplingHighestRadioButton" };
    const QString texts[5] = { tr("Single point"), tr("Average"), tr("Median"), tr("Lowest point"), tr("Highest point") };
    for (int i = 0; i < 5; ++i) {
        m_methods[i] = new QRadioButton(texts[i], m_group);
        m_methods[i]->setObjectName(QLatin1String(names[i]));
        groupLayout->addWidget(m_methods[i]);
    }
    // Checked before the signals are connected; the radius box is enabled by default, which suits
    // averaging.
    m_methods[DepthGrid2D::average]->setChecked(true);
    form->addRow(tr("Sampling method"), m_group);

    m_radius = new W5DoubleSpinBox(this);
    m_radius->setObjectName(QStringLiteral("sampleRadiusSpinBox"));
    form->addRow(tr("Sampling area radius"), m_radius);

    outer->addStretch(1);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->setObjectName(QStringLiteral("buttonBox"));
    outer->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Values are given before their ranges; an open range first keeps a display unit with large
    // numbers (millimetres) from clamping the initial values to a spin box's stock maximum.
    const double open = std::numeric_limits<double>::max();
    units->updateUnitOfMeasure_length(m_spacing);
    m_spacing->setRange(0.0, open);
    m_spacing->setValue(units->metersToCurr(5.0));
    // The limits come from the image: at 100 px/m and 4000 pixels the spacing may run from 0.1 to
    // 40 metres. ppm must not be zero.
    m_spacing->setMinimum(units->metersToCurr(10.0 / ppm));
    m_spacing->setMaximum(units->metersToCurr(double(maximumPixels) / ppm));

    units->updateUnitOfMeasure_length(m_radius);
    m_radius->setRange(0.0, open);
    // Read after the spacing has been limited, so it follows the value actually shown: 5 metres
    // give a radius of 0.25. At 1 px/m the minimum lifts the spacing to 10 metres and the radius
    // becomes 0.5.
    m_radius->setValue(m_spacing->value() / 20.0);
    // One step in the last displayed decimal, for example 0.001 with three decimals, so the box
    // cannot be set to zero.
    m_radius->setMinimum(1.0 / std::pow(10.0, units->getDecimalsForLinearMeasures()));
    m_radius->setMaximum(m_spacing->value() * 0.5);

    // Lowering the maximum also pulls the current radius down: a spacing of 0.4 caps it at 0.2.
    // Raising the spacing again does not bring the earlier radius back.
    connect(m_spacing, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        [this](double spacing) { m_radius->setMaximum(spacing * 0.5); });
    for (QRadioButton* button : m_methods)
        connect(button, &QRadioButton::toggled, this, &DepthGridSettingsDialog::sampling_method_toggled);
}

double DepthGridSettingsDialog::grid_spacing() const
{
    return UnitsOfMeasure::instance()->currToMeters(m_spacing->value());
}

double DepthGridSettingsDialog::sampling_radius() const
{
    // The box keeps its value while disabled, so the single point case has to be answered
    // separately.
    if (m_methods[DepthGrid2D::single]->isChecked())
        return 0.0;
    return UnitsOfMeasure::instance()->currToMeters(m_radius->value());
}

DepthGrid2D::Sampling_Method DepthGridSettingsDialog::sampling_method() const
{
    for (int i = 0; i < 5; ++i)
        if (m_methods[i]->isChecked())
            return static_cast<DepthGrid2D::Sampling_Method>(i);
    return DepthGrid2D::single;
}

void DepthGridSettingsDialog::sampling_method_toggled(bool state)
{
    // The button being switched off also emits toggled; only the newly checked one decides whether
    // a radius applies.
    if (!state)
        return;
    m_radius->setEnabled(sender() != m_methods[DepthGrid2D::single]);
}
