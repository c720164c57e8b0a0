/*
 * Declares the legend widget and the geometry it remembers between painting and mouse handling.
 * The owner passes a scale in, listens to the signals and passes the altered scale back, as the
 * widget does not edit its own copy. The three vectors are renewed on each paint and describe only
 * the last drawing.
 */
#pragma once
#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>

#include <QBrush>
#include <QImage>
#include <QLinearGradient>
#include <QPolygon>
#include <QWidget>

#include <vector>

// Legend of a colour scale: the colour bar, the zones for values outside the range, a side scale
// and one draggable handle per step boundary.
class ZK_WIDGETS_EXPORT DrawLegend : public QWidget
{
    Q_OBJECT

public:
    explicit DrawLegend(QWidget* parent = nullptr);

    void setColorScale(const color_scale& scale);
    void setSemantic(ColorType::DataSemantics semantic);
    void setWhiteBackground(bool white);
    void drawToImage(QImage& image);

    QSize sizeHint() const override { return { 150, 300 }; }
    QSize minimumSizeHint() const override { return { 150, 300 }; }

Q_SIGNALS:
    void changeColorStatus(int index, bool newStatus);
    // value is the new position counted from the bottom of the bar, not the mapped value of the
    // step; index is that of the dragged handle.
    void valueChanged(int value, int index);
    // index counts the zones from the bottom, starting at 0.
    void changeColor(int index);
    void cursorReleased();

private:
    struct colour_box
    {
        QRectF rect;
        QBrush brush;
    };
    struct status_box
    {
        QRectF inner;
        QRectF outer;
        // Taken from the step at the lower edge of the zone.
        bool enabled = true;
    };
    struct handle
    {
        QRect box;
        QRect outline;
        QPolygon pointer;
    };

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    void plotGradient(QPainter& painter);
    void plotDiscrete(QPainter& painter);
    void drawExtrmityBoxes(QPainter& painter, double x, double w, double h, double m);
    void drawSideScale(QPainter& painter, double x, double h, double H, double W, double m);
    void setLabels(QPainter& painter);
    void addHandle(double y, double boxWidth, double T);
    void drawHandles(QPainter& painter);
    void clear();
    QRectF interLegendBoundRecf() const;
    bool mousePosContainedInterRect(const QPoint& pos) const;
    QString formatValue(double value) const;
    QString formatValue(double value, quint16 decimals) const;

    QLinearGradient m_gradient;
    bool m_dragging = false;
    int m_draggedIndex = 0;
    color_scale m_scale;
    std::vector<colour_box> m_colourBoxes;
    // Same length and order as m_colourBoxes; both stay empty for a gradient.
    std::vector<status_box> m_statusBoxes;
    // One entry per step, so in a discrete legend one more than there are zones.
    std::vector<handle> m_handles;
    ColorType::DataSemantics m_semantic = static_cast<ColorType::DataSemantics>(0);
    // Replaced in the constructor by a height taken from the application font.
    double m_margin = 50.0;
    bool m_whiteBackground = false;
};
