/*
 * Builds a modal progress dialog in which the Cancel button, Escape and the window's close request
 * all lead to the same question in onCancelButtonClicked(). An answer of Ok emits canceled() and
 * then closes the dialog; with another answer the work simply goes on.
 */
#include "QProgressDialogEx.h"

#include "confirmed_cancel.h"
#include "zk_widgets_log.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

QProgressDialogEx::QProgressDialogEx(const QString& labelText, QWidget* parent)
    : QProgressDialog(parent, Qt::WindowTitleHint)
{
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setRange(0, 100);
    setLabelText(labelText);
    setMinimumWidth(400);
    // With auto-close and auto-reset off, reaching 100 neither hides the dialog nor rewinds the
    // bar; the owner has to close it.
    setAutoClose(false);
    setAutoReset(false);

    auto* cancel = new QPushButton(tr("Cancel"), this);
    setCancelButton(cancel);
    // QProgressDialog wires the button straight to canceled(); a cancel must be confirmed first.
    disconnect(cancel, nullptr, this, nullptr);
    // Must follow the disconnect above, which drops every connection from the button to this
    // dialog and would drop this one too.
    connect(cancel, &QPushButton::clicked, this, &QProgressDialogEx::onCancelButtonClicked);

    setWindowTitle(QCoreApplication::applicationName());
    ZKW_LOG(debug, "QProgressDialogEx()");
}

QProgressDialogEx::~QProgressDialogEx()
{
    ZKW_LOG(debug, "~QProgressDialogEx()");
}

void QProgressDialogEx::onCancelButtonClicked()
{
    const auto answer = QMessageBox::question(this, windowTitle(), tr("Stop current process?"),
        QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    // Dismissing the question with Escape counts as Cancel, so the process is not stopped.
    if (answer == QMessageBox::Ok) {
        Q_EMIT canceled();
        accept();
    }
}

void QProgressDialogEx::keyPressEvent(QKeyEvent* event)
{
    if (!zk::widgets::detail::ask_on_escape(event, [this] { onCancelButtonClicked(); })) {
        QProgressDialog::keyPressEvent(event);
    }
}

void QProgressDialogEx::closeEvent(QCloseEvent* event)
{
    // QProgressDialog's own close handling would report a cancel without asking.
    if (!zk::widgets::detail::ask_on_window_close(event, [this] { onCancelButtonClicked(); })) {
        QDialog::closeEvent(event);
    }
}
