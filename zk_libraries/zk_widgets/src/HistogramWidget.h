/*
 * Turns a colour scale into histogram bars, painted on screen or rendered to a pixmap of a chosen
 * size. The bars, the chart transform, the tooltip texts and the last mouse position are members,
 * so they outlast a single paint or mouse event.
 */
#pragma once
#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>

#include <QBrush>
#include <QPixmap>
#include <QTransform>
#include <QWidget>

#include <vector>

// Bar chart of the value histogram of a colour scale, with count and value axes, the mean and a
// tooltip naming the bin under the mouse.
class ZK_WIDGETS_EXPORT HistogramWidget : public QWidget
{
    Q_OBJECT

public:
    explicit HistogramWidget(QWidget* parent = nullptr);

    void setColorScale(const color_scale& scale);
    color_scale get_color_scale() const;
    void setSemantic(ColorType::DataSemantics semantic);
    QPixmap getImage(QSize size);

private:
    // One bin of the histogram: its value range and count, with the brush and rectangle for
    // drawing it. A default bin is visible and empty.
    struct bar
    {
        double lower = 0.0;
        double upper = 0.0;
        int count = 0;
        bool visible = true;
        QBrush brush;
        QRectF rect;
    };

    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void drawToolTip(QPainter& painter, const QTransform& chart);
    QString formatValue(double value) const;
    QString formatValue(double value, quint16 decimals) const;
    QString getPrettyLayerUnitType() const;

    color_scale m_scale;
    ColorType::DataSemantics m_semantic = static_cast<ColorType::DataSemantics>(0);
    std::vector<bar> m_bars;
    bool m_hovering = false;
    QString m_tooltipTitle;
    QString m_tooltipText;
    QRectF m_plot;
    // Widget coordinates start at 0, so -1 matches no pixel inside the widget.
    int m_mouseX = -1;
    int m_mouseY = -1;
    QTransform m_chart;
    int m_fontPointSize = 10;
};
