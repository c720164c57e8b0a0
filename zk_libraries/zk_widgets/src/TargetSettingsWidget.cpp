/*
 * Moves the options of a target registration between a parameters record and the form's controls:
 * set fills the form, get reads it back. Both branch on m_sphericalOptionsHidden, which
 * hideSphericalTargetsOptions changes. The list of diameters has no copy in the widget; it lives
 * in the combo box, and the helpers of TargetDiametersListDialog add, remove and read its entries.
 */
#include "TargetSettingsWidget.h"

#include "TargetDiametersListDialog.h"

#include "ui_TargetSettingsWidget.h"

TargetSettingsWidget::TargetSettingsWidget(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , m_ui(std::make_unique<Ui::TargetSettingsWidget>())
{
    m_ui->setupUi(this);
    m_ui->sliderLabelWidget->hide();
    m_ui->checkBoxFixedCenter->hide();
    m_sphericalOptionsHidden = false;
}

TargetSettingsWidget::~TargetSettingsWidget() = default;

void TargetSettingsWidget::get(ITargetsRegistrationHandler::Parameters& parameters)
{
    parameters.detectCircularTargets = m_ui->groupBoxCircularTargetsDetection->isChecked();
    parameters.verticalKnown = m_ui->checkBoxVertical->isChecked();
    parameters.targetDiameters = diameters();
    // Two radio buttons become one number: 0 when the automatic one is checked, otherwise 1, the
    // same coding that set reads.
    parameters.matchingMode = m_ui->radioButtonMatchAutomatic->isChecked() ? 0 : 1;
    parameters.centerConfidence = m_ui->sliderCenterConfidence->value();
    if (m_sphericalOptionsHidden) {
        parameters.detectSphericalTargets = false;
    } else {
        parameters.detectSphericalTargets = m_ui->groupBoxSphericalTargetsDetection->isChecked();
        parameters.sphereDiameter = m_ui->spheresDiameterDoubleSpinBox->value();
    }
}

void TargetSettingsWidget::set(const ITargetsRegistrationHandler::Parameters& parameters)
{
    m_ui->groupBoxCircularTargetsDetection->setChecked(parameters.detectCircularTargets);
    m_ui->checkBoxVertical->setChecked(parameters.verticalKnown);
    // A mode other than 0 or 1 leaves the radio buttons as they were.
    if (parameters.matchingMode == 0)
        m_ui->radioButtonMatchAutomatic->setChecked(true);
    else if (parameters.matchingMode == 1)
        m_ui->radioButtonMatchNames->setChecked(true);
    m_ui->sliderCenterConfidence->setValue(parameters.centerConfidence);
    for (const float d : parameters.targetDiameters)
        TargetDiametersListDialog::appendDiameter(m_ui->comboBoxDiameters, d);
    // While the options are hidden the record's sphere settings are not taken over, so the
    // diameter in the form keeps its earlier value.
    if (m_sphericalOptionsHidden) {
        m_ui->groupBoxSphericalTargetsDetection->setChecked(false);
    } else {
        m_ui->groupBoxSphericalTargetsDetection->setChecked(parameters.detectSphericalTargets);
        m_ui->spheresDiameterDoubleSpinBox->setValue(parameters.sphereDiameter);
    }
}

void TargetSettingsWidget::hideSphericalTargetsOptions(bool hide)
{
    // Showing the options also switches detection on, whatever the box held before. Call this
    // before set, or the record's choice is overwritten.
    m_ui->groupBoxSphericalTargetsDetection->setChecked(!hide);
    m_ui->groupBoxSphericalTargetsDetection->setVisible(!hide);
    m_sphericalOptionsHidden = hide;
}

std::vector<float> TargetSettingsWidget::diameters() const
{
    return TargetDiametersListDialog::diametersOf(m_ui->comboBoxDiameters);
}

void TargetSettingsWidget::on_buttonAdd_clicked()
{
    TargetDiametersListDialog::appendDiameter(m_ui->comboBoxDiameters, m_ui->spinBoxDiameter->value());
}

void TargetSettingsWidget::on_buttonRemove_clicked()
{
    TargetDiametersListDialog::removeCurrentDiameter(m_ui->comboBoxDiameters);
}
