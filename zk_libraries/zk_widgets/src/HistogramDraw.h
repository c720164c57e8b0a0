#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QColor>
#include <QPainterPath>
#include <QWidget>

// Paints one histogram outline filled with a vertical gradient, with two dotted vertical markers at
// the minimum and maximum levels. Drawn in a 256 x 101 area: x is the bin, y grows downward.
class ZK_WIDGETS_EXPORT HistogramDraw : public QWidget
{
    Q_OBJECT

public:
    explicit HistogramDraw(QWidget* parent = nullptr);

    QSize sizeHint() const override { return { 256, 101 }; }
    QSize minimumSizeHint() const override { return { 256, 101 }; }

    // Copies the path and schedules a repaint.
    void setPath(const QPainterPath& path);
    const QPainterPath& path() const { return m_path; }

    void setMinMarker(int level) { m_min = level; }
    void setMaxMarker(int level) { m_max = level; }
    int minMarker() const { return m_min; }
    int maxMarker() const { return m_max; }

    void setTopColor(const QColor& color) { m_topColor = color; }
    void setBottomColor(const QColor& color) { m_bottomColor = color; }
    void setPenWidth(int width) { m_penWidth = width; }
    void setPenColor(const QColor& color) { m_penColor = color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_min = 0;
    int m_max = 255;
    QPainterPath m_path;
    QColor m_topColor = Qt::black;
    QColor m_bottomColor = Qt::gray;
    int m_penWidth = 1;
    QColor m_penColor; // unset: paints black
};
