/*
 * Shows the progress of a job and turns a wish to stop into one confirmed signal. The Cancel
 * button, Escape and the window's close all lead to askCancel(); a Yes sends canceled() and closes
 * the dialog, a No changes nothing. Hiding the dialog resets the bar, so one object can be shown
 * again for the next job.
 */
#include "ProgressDialog.h"

#include "confirmed_cancel.h"
#include "ui_ProgressDialog.h"

#include <QCoreApplication>
#include <QMessageBox>

ProgressDialog::ProgressDialog(const QString& text, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::ProgressDialog>())
{
    m_ui->setupUi(this);
    setModal(true);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMinimumWidth(400);
    setWindowTitle(QCoreApplication::applicationName());
    m_ui->label->setText(text);
    m_ui->progressBar->setRange(0, 100);
    m_ui->progressBar->setValue(0);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &ProgressDialog::askCancel);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::setText(const QString& text)
{
    m_ui->label->setText(text);
}

void ProgressDialog::setMaximum(int maximum)
{
    m_ui->progressBar->setMaximum(maximum);
}

// QProgressBar ignores a value outside its range: 150 does nothing while the maximum is 100, so a
// larger setMaximum() has to come first.
void ProgressDialog::setValue(int value)
{
    m_ui->progressBar->setValue(value);
}

int ProgressDialog::value() const
{
    return m_ui->progressBar->value();
}

void ProgressDialog::askCancel()
{
    const auto answer = QMessageBox::information(this, tr("Cancel process"), tr("Stop current process?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        // A directly connected receiver can still read the progress here; accept() hides the
        // dialog and so resets it to 0.
        Q_EMIT canceled();
        accept();
    }
}

void ProgressDialog::hideEvent(QHideEvent* event)
{
    m_ui->progressBar->setValue(0);
    QDialog::hideEvent(event);
}

void ProgressDialog::keyPressEvent(QKeyEvent* event)
{
    if (!zk::widgets::detail::ask_on_escape(event, [this] { askCancel(); })) {
        QDialog::keyPressEvent(event);
    }
}

void ProgressDialog::closeEvent(QCloseEvent* event)
{
    if (!zk::widgets::detail::ask_on_window_close(event, [this] { askCancel(); })) {
        QDialog::closeEvent(event);
    }
}
