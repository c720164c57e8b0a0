/*
 * Draws a busy wheel and turns it with a widget timer. Starting the animation creates the timer,
 * each tick advances the angle and requests a repaint, and painting derives every capsule from
 * that angle and the current widget size. The timer id doubles as the running state, so code that
 * kills the timer must also reset the id to -1.
 */
#include "QProgressIndicator.h"

#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

QProgressIndicator::QProgressIndicator(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize QProgressIndicator::sizeHint() const
{
    return QSize(20, 20);
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::startAnimation()
{
    // Starting again while running only rewinds the angle; the existing timer is kept, so ticks
    // never double up.
    m_angle = 0;
    if (m_timerId == -1) {
        m_timerId = startTimer(m_delay);
    }
}

void QProgressIndicator::stopAnimation()
{
    if (m_timerId != -1) {
        killTimer(m_timerId);
    }
    m_timerId = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    // A running timer keeps its old interval, so it is replaced; a stopped wheel just remembers
    // the delay for the next start.
    const bool running = m_timerId != -1;
    if (running) {
        killTimer(m_timerId);
        m_timerId = -1;
    }
    m_delay = delay;
    if (running) {
        m_timerId = startTimer(m_delay);
    }
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    m_displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId) {
        QWidget::timerEvent(event);
        return;
    }
    // One tick moves the wheel by one capsule (360 / 12 = 30 degrees), wrapping from 330 to 0.
    m_angle = (m_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent*)
{
    if (!m_displayedWhenStopped && !isAnimated()) {
        return;
    }
    const int s = std::min(width(), height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // For a 20 x 20 widget: outer radius 9, inner radius 3, so capsules are 6 long, 2 wide and
    // rounded by 1.
    const int outerRadius = static_cast<int>((s - 1) * 0.5);
    const int innerRadius = static_cast<int>((s - 1) * 0.5 * 0.38);
    const int capsuleHeight = outerRadius - innerRadius;
    const int capsuleWidth = static_cast<int>(capsuleHeight * (s > 32 ? 0.23 : 0.35));
    const int capsuleRadius = capsuleWidth / 2;

    for (int i = 0; i < 12; ++i) {
        QColor c = m_color;
        // Capsule 0 is opaque and each later one, 30 degrees further back, is fainter, down to
        // 1/12 for the last; this forms the tail.
        c.setAlphaF(1.0 - (i / 12.0));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.save();
        p.translate(rect().center());
        p.rotate(m_angle - i * 30.0);
        p.drawRoundedRect(static_cast<int>(-capsuleWidth * 0.5), -outerRadius, capsuleWidth, capsuleHeight,
            capsuleRadius, capsuleRadius);
        p.restore();
    }
}
