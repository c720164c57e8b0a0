/*
 * Drawing and hit testing for measures made of straight lines between two anchors, kept as free
 * functions that work on a BaseMeasure and its computed lines.
 */
#include "DimensionLines.h"

#include "BaseMeasure.h"
#include "OrthoPhotoItemSupport.h"

#include <QPainter>

namespace OrthoPhotoGraphicsItem::dimension {

QPainterPath shape(const BaseMeasure& measure, const Lines& lines)
{
    QPainterPath path;
    if (measure.anchorCount() < 2)
        return path;
    // Lines that cross or meet stay solid at the overlap, which odd-even filling would cut out.
    path.setFillRule(Qt::WindingFill);
    for (const QLineF& l : lines)
        path.addRect(support::grown(support::span(l.p1(), l.p2()), 2.5));
    return path;
}

// Returns true only once both anchors are set, so a caller can tell whether the finished figure
// was drawn. With one anchor, a plain line runs from the item's origin to the current point.
bool paintLines(QPainter* painter, const BaseMeasure& measure, const QPointF& current, const Lines& lines)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (measure.anchorCount() == 0)
        return false;
    if (measure.anchorCount() == 1) {
        painter->setPen(measure.measureStandardPen());
        painter->drawLine(QPointF(0, 0), current);
        return false;
    }
    painter->setPen(measure.measurePen());
    painter->drawLines(lines.data(), int(lines.size()));
    // A selected measure gets its standard line on top of the wide highlighted one.
    if (measure.isSelected()) {
        painter->setPen(measure.measureStandardPen());
        painter->drawLines(lines.data(), int(lines.size()));
    }
    return true;
}

void paintArrows(
    QPainter* painter, const BaseMeasure& measure, const QPolygonF& first, const QPolygonF& second)
{
    painter->setPen(measure.measureStandardPen());
    painter->setBrush(measure.measureFillBrush());
    painter->drawPolygon(first);
    painter->drawPolygon(second);
}

} // namespace OrthoPhotoGraphicsItem::dimension
