/*
 * Paints a ready-made outline and two level markers at fixed widget coordinates; the caller must
 * scale the path itself, as nothing here adapts to the widget's size.
 */
#include "HistogramDraw.h"

#include <QLinearGradient>
#include <QPainter>

HistogramDraw::HistogramDraw(QWidget* parent)
    : QWidget(parent)
{
    setBackgroundRole(QPalette::Window);
}

void HistogramDraw::setPath(const QPainterPath& path)
{
    m_path = path;
    update();
}

void HistogramDraw::paintEvent(QPaintEvent*)
{
    // An invalid QColor paints black, as QPen does with a default colour.
    const QColor penColor = m_penColor.isValid() ? m_penColor : QColor(Qt::black);
    QPainter painter(this);
    painter.setPen(QPen(penColor, m_penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The gradient spans y from 0 to 100 of the widget, so a low bar shows mainly the bottom
    // colour.
    QLinearGradient gradient(0, 0, 0, 100);
    gradient.setColorAt(0, m_topColor);
    gradient.setColorAt(1, m_bottomColor);
    painter.setBrush(gradient);
    painter.drawPath(m_path);

    painter.setPen(QPen(penColor, m_penWidth, Qt::DotLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(m_min, 0, m_min, 100);
    painter.drawLine(m_max, 0, m_max, 100);
}
