/*
 * Shows the step text and progress signalled by a bound colouriser on a scale of 0 to 100, and
 * passes Cancel on to it through the stored stop callback.
 */
#include "PanoramaCreatorProgressDialog.h"

#include "ui_PanoramaCreatorProgressDialog.h"

PanoramaCreatorProgressDialog::PanoramaCreatorProgressDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::PanoramaCreatorProgressDialog>())
{
    m_ui->setupUi(this);
}

PanoramaCreatorProgressDialog::~PanoramaCreatorProgressDialog() = default;

void PanoramaCreatorProgressDialog::resetProgress()
{
    m_ui->progressBar->setValue(0);
    m_ui->progressBar->setMaximum(100);
}

void PanoramaCreatorProgressDialog::on_buttonCancel_clicked()
{
    // The window stays until the colouriser reports that it has finished.
    if (m_colorizer && m_stop) {
        m_stop();
    }
}

void PanoramaCreatorProgressDialog::updateProgress(float progress)
{
    // The cast drops the fraction: 99.9 shows as 99, and the bar fills only at 100.
    m_ui->progressBar->setValue(static_cast<int>(progress));
}

void PanoramaCreatorProgressDialog::setCurrentStep(const QString& text)
{
    m_ui->label->setText(text);
}
