/*
 * Shows a hint window at its anchor and hides it when a timer runs out. showEvent starts the timer
 * and a clock together, enterEvent stops the timer and notes the time used, and leaveEvent resumes
 * with the remainder. The check box is consulted in setVisible, so ticking it affects later
 * requests to show.
 */
#include "ExtendedTooltip.h"

#include "ui_ExtendedTooltip.h"

#include <algorithm>

ExtendedTooltip::ExtendedTooltip(QWidget* anchor, const QString& text, int timeoutMs)
    : QWidget(anchor, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_anchor(anchor)
    , m_timeout(timeoutMs)
    , m_ui(std::make_unique<Ui::ExtendedTooltip>())
{
    m_ui->setupUi(this);
    m_ui->textLabel->setText(text);
    placeBottomLeft();
    m_timer.setInterval(m_timeout);
    connect(&m_timer, &QTimer::timeout, this, &ExtendedTooltip::onTimeout);
}

// Defaulted here because unique_ptr needs the complete Ui::ExtendedTooltip to delete it.
ExtendedTooltip::~ExtendedTooltip() = default;

void ExtendedTooltip::setText(const QString& text)
{
    m_ui->textLabel->setText(text);
    placeBottomLeft();
}

QString ExtendedTooltip::text() const
{
    return m_ui->textLabel->text();
}

void ExtendedTooltip::setTimeout(int milliseconds)
{
    m_timeout = milliseconds;
    m_timer.setInterval(milliseconds);
}

void ExtendedTooltip::restore()
{
    m_ui->checkBoxNoShow->setChecked(false);
}

bool ExtendedTooltip::dontShowAgain() const
{
    return m_ui->checkBoxNoShow->isChecked();
}

void ExtendedTooltip::placeBottomLeft()
{
    if (!m_anchor) {
        return;
    }
    updateGeometry();
    // A child anchor's frame geometry is in its parent's coordinates; the tooltip is a window.
    const QPoint corner = m_anchor->isWindow() ? m_anchor->frameGeometry().bottomLeft()
                                               : m_anchor->mapToGlobal(m_anchor->rect().bottomLeft());
    const int w = width();
    const int h = height();
    // With the corner at (100, 500) and a 200 x 80 tooltip, the top left lands at (115, 405).
    setGeometry(corner.x() + 15, corner.y() - h - 15, w, h);
}

void ExtendedTooltip::setVisible(bool visible)
{
    // "Don't show again" keeps the window hidden without ever mapping it.
    if (visible && dontShowAgain()) {
        QWidget::setVisible(false);
        return;
    }
    QWidget::setVisible(visible);
}

void ExtendedTooltip::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // leaveEvent shortens the timer's own interval, so a new showing has to restore the full
    // timeout.
    m_timer.setInterval(m_timeout);
    m_timer.start();
    m_clock.restart();
}

void ExtendedTooltip::enterEvent(QEvent* event)
{
    m_timer.stop();
    m_elapsedAtEnter = m_clock.isValid() ? static_cast<int>(m_clock.elapsed()) : 0;
    QWidget::enterEvent(event);
}

void ExtendedTooltip::leaveEvent(QEvent* event)
{
    // With a 15000 ms interval and entry after 4000 ms, 11000 ms remain. start() keeps that as the
    // new interval, and the restarted clock measures the next entry against it.
    m_timer.start(std::max(0, m_timer.interval() - m_elapsedAtEnter));
    m_clock.restart();
    QWidget::leaveEvent(event);
}

void ExtendedTooltip::on_buttonClose_clicked()
{
    hide();
}

void ExtendedTooltip::onTimeout()
{
    hide();
}
