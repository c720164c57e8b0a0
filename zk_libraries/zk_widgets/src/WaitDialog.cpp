/*
 * Puts up a framed busy box around blocking work and takes it down again. ShowWait creates the
 * WaitDialog, whose constructor pushes the wait cursor and whose destructor pops it. ShowWait's
 * own destructor ends the sleep block and then deletes the box.
 */
#include "WaitDialog.h"

#include "QProgressIndicator.h"

#include <W5Core/Application.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

WaitDialog::WaitDialog(const QString& text, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setWindowModality(Qt::ApplicationModal);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(3);
    outer->addWidget(frame);

    auto* inner = new QHBoxLayout(frame);
    inner->setContentsMargins(10, 10, 10, 10);
    m_indicator = new QProgressIndicator(frame);
    m_indicator->setFixedSize(32, 32);
    m_indicator->setDisplayedWhenStopped(true);
    m_label = new QLabel(text, frame);
    inner->addWidget(m_indicator);
    inner->addWidget(m_label);

    m_indicator->startAnimation();
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitDialog::~WaitDialog()
{
    QApplication::restoreOverrideCursor();
}

ShowWait::ShowWait(const QString& text, QWidget* parent)
{
    // The cast gives null both without an application object and with a plain QCoreApplication;
    // m_active then stays false and the destructor undoes nothing.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return;
    }
    m_active = true;
    m_dialog = new WaitDialog(text, parent);
    // The box is a window, so Qt does not pass it the parent's font by itself.
    if (parent) {
        m_dialog->setFont(parent->font());
    }
    m_dialog->show();
    if (zk_application* app = zk_application::instance()) {
        app->preventSleep(true);
    }
    // Paint the box before the caller's work blocks the event loop.
    QCoreApplication::processEvents();
}

ShowWait::~ShowWait()
{
    if (!m_active) {
        return;
    }
    if (zk_application* app = zk_application::instance()) {
        app->preventSleep(false);
    }
    // The QPointer is null if the parent has already destroyed the box, which makes this delete a
    // no-op.
    delete m_dialog.data();
}
