#pragma once
// The drawing that the linear and the aligned measures share: a dimension line with two extension
// lines in the item's frame, picked by a band around each line.
#include <QLineF>
#include <QPainterPath>
#include <QPolygonF>

#include <array>

class QPainter;

namespace OrthoPhotoGraphicsItem {

class BaseMeasure;

namespace dimension {

// The dimension line first, then the extension lines from the two anchors.
using Lines = std::array<QLineF, 3>;

// Empty until both anchors are placed.
QPainterPath shape(const BaseMeasure& measure, const Lines& lines);
// Draws the rubber line while the second anchor is placed, or the three lines once it is; true when
// the measure is complete and its arrows and label are still to be drawn.
bool paintLines(QPainter* painter, const BaseMeasure& measure, const QPointF& current, const Lines& lines);
void paintArrows(
    QPainter* painter, const BaseMeasure& measure, const QPolygonF& first, const QPolygonF& second);

} // namespace dimension
} // namespace OrthoPhotoGraphicsItem
