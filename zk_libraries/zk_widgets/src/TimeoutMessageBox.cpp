/*
 * Starts a one-second timer when the box is shown with auto-close on, and rewrites the button's
 * label at each tick. m_timeout is both the setting and the running count, so timeout() gives the
 * seconds left during a countdown.
 */
#include "TimeoutMessageBox.h"

#include <QPushButton>

#include <algorithm>

TimeoutMessageBox::TimeoutMessageBox()
    : QMessageBox()
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TimeoutMessageBox::tick);
}

void TimeoutMessageBox::setAutoClose(bool autoClose)
{
    m_autoClose = autoClose;
}

void TimeoutMessageBox::setTimeout(int seconds)
{
    m_timeout = std::max(1, seconds);
}

void TimeoutMessageBox::addButton(QAbstractButton* button, ButtonRole role)
{
    QMessageBox::addButton(button, role);
    if (!m_firstCustomButton) {
        m_firstCustomButton = button;
    }
}

QPushButton* TimeoutMessageBox::addButton(const QString& text, ButtonRole role)
{
    QPushButton* button = QMessageBox::addButton(text, role);
    if (!m_firstCustomButton) {
        m_firstCustomButton = button;
    }
    return button;
}

void TimeoutMessageBox::updateButtonText()
{
    if (m_firstCustomButton) {
        m_firstCustomButton->setText(QStringLiteral("%1 (%2)").arg(m_buttonText).arg(m_timeout));
    }
}

void TimeoutMessageBox::showEvent(QShowEvent* event)
{
    QMessageBox::showEvent(event);
    // Another show event during the countdown must stop here, or "Close (2)" would be saved as the
    // base text and shown as "Close (2) (2)".
    if (!m_autoClose || m_timer.isActive()) {
        return;
    }
    if (m_firstCustomButton) {
        m_buttonText = m_firstCustomButton->text();
    }
    updateButtonText();
    m_timer.start();
}

void TimeoutMessageBox::tick()
{
    // From 3 the label goes through 2 and 1, and the third tick closes the box.
    --m_timeout;
    updateButtonText();
    if (m_timeout <= 0) {
        m_timer.stop();
        done(0);
    }
}
