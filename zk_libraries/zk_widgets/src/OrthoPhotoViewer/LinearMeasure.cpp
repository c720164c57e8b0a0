/*
 * Places, draws and stores a distance taken along one axis between two anchors. The item's
 * position is the first anchor, m_second is the second in item pixels, and m_currentPosition
 * follows the mouse, so that after the second click its cross coordinate becomes the offset of the
 * dimension line. setCurrentPosition feeds the mouse in, setNextAnchor advances m_anchorCount and
 * resetCurrentAnchor steps back. A measure snapped to a previous one takes over its direction and
 * offset and finishes on the second anchor. Metres become pixels through ppm().
 */
#include "LinearMeasure.h"

#include "DimensionLines.h"
#include "OrthoPhotoItemSupport.h"

#include <W5Db/Items.h>

#include <zk_utils/release_assert.hpp>

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace OrthoPhotoGraphicsItem {

using support::grown;
using support::log_skipped;
using support::span;
using support::units_length;
using support::zero_tolerance;

LinearMeasure::LinearMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Linear, 2)
{ }

double LinearMeasure::widthM() const
{
    return (m_direction == LinearDistance2D::Horizontal ? std::abs(m_second.x()) : std::abs(m_second.y()))
        / ppm();
}

double LinearMeasure::heightPx() const
{
    return m_direction == LinearDistance2D::Horizontal ? m_currentPosition.y() : m_currentPosition.x();
}

double LinearMeasure::heightM() const
{
    return heightPx() / ppm();
}

void LinearMeasure::setHeightM(double metres)
{
    prepareGeometryChange();
    if (m_direction == LinearDistance2D::Horizontal)
        m_currentPosition.setY(metres * ppm());
    else
        m_currentPosition.setX(metres * ppm());
}

// Unflipped, the tip points right for a horizontal measure and up for a vertical one; flip turns
// it round by negating the length. With s = 10 and the tip at x = 100 the base lies at x = 90, or
// at 110 when flipped.
QPolygonF LinearMeasure::arrowFromPoint(const QPointF& tip, bool flip) const
{
    double s = arrowSizePx();
    if (flip)
        s = -s;
    const double h = s / 2;
    if (m_direction == LinearDistance2D::Horizontal)
        return QPolygonF({ tip, { tip.x() - s, tip.y() - h }, { tip.x() - s, tip.y() + h } });
    return QPolygonF({ tip, { tip.x() - h, tip.y() + s }, { tip.x() + h, tip.y() + s } });
}

void LinearMeasure::setCurrentPosition(const QPointF& scenePoint, bool alt)
{
    prepareGeometryChange();
    if (m_anchorCount == 0) {
        setPos(scenePoint);
        return;
    }
    QPointF P = mapFromScene(scenePoint);
    if (m_snapped) {
        // The offset of a snapped measure comes from the previous one, so the mouse no longer
        // moves it once both anchors stand.
        if (m_anchorCount >= 2)
            return;
        if (m_direction == LinearDistance2D::Horizontal)
            P.setY(0);
        else
            P.setX(0);
    } else if (alt && m_anchorCount == 1) {
        if (std::abs(P.x()) > std::abs(P.y()))
            P.setY(0);
        else
            P.setX(0);
    }
    m_currentPosition = P;
    if (!m_hotSpots[1]->fixed())
        m_hotSpots[1]->setPos(P);
    // The mouse chooses the direction by its distance from the middle of the box between the
    // anchors, relative to the box's size. With m_second at (100, 40) and the mouse at (50, 80), y
    // gives 60 / 40 = 1.5 and x gives 0, so the measure is horizontal. Anchors that are level or
    // plumb are settled first, since their zero extent would be a divisor.
    if (!m_snapped && m_anchorCount >= 2) {
        const double ax = m_second.x();
        const double ay = m_second.y();
        if (std::abs(ax) <= zero_tolerance && std::abs(ay) > std::abs(ax))
            m_direction = LinearDistance2D::Vertical;
        else if (std::abs(ay) <= zero_tolerance && std::abs(ax) > std::abs(ay))
            m_direction = LinearDistance2D::Horizontal;
        else
            m_direction = std::abs(P.y() - ay / 2) / std::abs(ay) > std::abs(P.x() - ax / 2) / std::abs(ax)
                ? LinearDistance2D::Horizontal
                : LinearDistance2D::Vertical;
    }
    updateMeasureText();
}

void LinearMeasure::placeSecondAnchor()
{
    prepareGeometryChange();
    m_anchorCount = 2;
    m_hotSpots[1]->setFixed(true);
    m_second = m_currentPosition;
    m_hotSpots[1]->setPos(m_second);
    updateMeasureText();
}

bool LinearMeasure::setNextAnchor()
{
    if (m_anchorCount == 0) {
        placeFirstAnchor();
    } else if (m_anchorCount == 1) {
        const double height = m_snapped ? m_snapped->heightM() : 0.0;
        placeSecondAnchor();
        if (m_snapped) {
            // Has to follow placeSecondAnchor, which copies m_currentPosition into m_second; set
            // earlier, the offset would end up in the anchor.
            setHeightM(height);
            Q_EMIT finishedEditing();
        }
    } else {
        Q_EMIT finishedEditing();
    }
    return true;
}

void LinearMeasure::resetSecond()
{
    prepareGeometryChange();
    m_second = QPointF(0, 0);
    m_anchorCount = 1;
    m_hotSpots[1]->setFixed(false);
    m_hotSpots[1]->setPos(0, 0);
    Q_EMIT hoveredHotSpot(nullptr);
}

void LinearMeasure::resetFirst()
{
    prepareGeometryChange();
    if (m_anchorCount == 2)
        resetSecond();
    // Breaking the link here lets the next placement choose its direction freely again.
    m_snapped = nullptr;
    m_hotSpots[0]->setFixed(false);
    m_hotSpots[0]->setPos(0, 0);
    m_anchorCount = 0;
}

void LinearMeasure::resetCurrentAnchor()
{
    if (m_anchorCount == 2) {
        resetSecond();
        // A snapped measure got its first anchor from the previous measure, so both anchors are
        // taken back together.
        if (m_snapped)
            resetFirst();
    } else if (m_anchorCount == 1) {
        resetFirst();
    }
    update();
}

void LinearMeasure::snapToMeasure(BaseMeasure* measure)
{
    ZK_RELEASE_ASSERT(measure->type() == Measure_Linear, zk::utils::assertion_kind::precondition);
    auto previous = static_cast<LinearMeasure*>(measure);
    m_snapped = previous;
    m_direction = previous->direction();
    // The new origin lies at the previous second anchor along the measured axis but level with the
    // previous first anchor. Equal heights therefore put both dimension lines on one line: origin
    // (10, 20) with m_second (100, 30) gives (110, 20).
    const QPointF shift = m_direction == LinearDistance2D::Horizontal ? QPointF(previous->m_second.x(), 0)
                                                                      : QPointF(0, previous->m_second.y());
    prepareGeometryChange();
    setPos(previous->pos() + shift);
    m_hotSpots[0]->setPos(0, 0);
    placeFirstAnchor();
    setHeightM(previous->heightM());
}

void LinearMeasure::updateMeasureText()
{
    setText(units_length(widthM()));
}

QPen LinearMeasure::measureStandardPen() const
{
    QPen pen = BaseMeasure::measureStandardPen();
    if (m_anchorCount < 2)
        pen.setStyle(Qt::DashLine);
    return pen;
}

std::array<QLineF, 3> LinearMeasure::lines() const
{
    const double ax = m_second.x();
    const double ay = m_second.y();
    if (m_direction == LinearDistance2D::Horizontal) {
        const double o = m_currentPosition.y();
        return { QLineF(0, o, ax, o), QLineF(0, 0, 0, o), QLineF(ax, o, ax, ay) };
    }
    const double o = m_currentPosition.x();
    return { QLineF(o, 0, o, ay), QLineF(0, 0, o, 0), QLineF(o, ay, ax, ay) };
}

QRectF LinearMeasure::boundingRect() const
{
    if (m_anchorCount == 0)
        return grown(QRectF(0, 0, 0, 0), 0.5);
    if (m_anchorCount == 1)
        return grown(span(QPointF(0, 0), m_currentPosition), 0.5);
    QRectF r;
    for (const QLineF& l : lines())
        r |= span(l.p1(), l.p2());
    // The margin of 2.5 is followed by the label box, which uses the same layout as paint, and by
    // half an arrow size for the arrowheads; a change to the layout in paint has to be made here
    // too.
    r = grown(r, 2.5);
    const QFontMetricsF fm(measureFont());
    const QSizeF text = fm.boundingRect(m_text.text()).size();
    const double L = labelOffsetPx();
    const double o = heightPx();
    QRectF textRect = m_direction == LinearDistance2D::Horizontal
        ? QRectF((m_second.x() - text.width()) / 2, o - fm.height() - L, text.width(), fm.height())
        : QRectF(o + L, (m_second.y() - fm.height()) / 2, text.width(), fm.height());
    const QLineF dim = lines()[0];
    const double a = arrowSizePx() / 2;
    return r | textRect | grown(span(dim.p1(), dim.p2()), a);
}

QPainterPath LinearMeasure::shape() const
{
    return dimension::shape(*this, lines());
}

void LinearMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    const auto ls = lines();
    if (!dimension::paintLines(painter, *this, m_currentPosition, ls))
        return;
    const QLineF dim = ls[0];
    // The flips turn both tips outwards with their bodies on the line, whichever side m_second
    // lies on.
    bool startFlip = false;
    if (m_direction == LinearDistance2D::Horizontal)
        startFlip = !(m_second.x() < 0);
    else
        startFlip = !(m_second.y() > 0);
    dimension::paintArrows(
        painter, *this, arrowFromPoint(dim.p1(), startFlip), arrowFromPoint(dim.p2(), !startFlip));
    painter->setFont(measureFont());
    const QFontMetricsF fm(painter->font());
    const double w = fm.boundingRect(m_text.text()).width();
    const double L = labelOffsetPx();
    const double o = heightPx();
    const QPointF topLeft = m_direction == LinearDistance2D::Horizontal
        ? QPointF((m_second.x() - w) / 2, o - fm.height() - L)
        : QPointF(o + L, (m_second.y() - fm.height()) / 2);
    painter->drawStaticText(topLeft, m_text);
}

Distance2D* LinearMeasure::toDistance2D()
{
    const double p = ppm();
    return new LinearDistance2D(
        { float(m_second.x() / p), float(m_second.y() / p) }, float(heightM()), m_direction, recordPose());
}

bool LinearMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const LinearDistance2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("linear_dist");
        return false;
    }
    placeFromRecord(item, *record);
    m_second = QPointF(record->anchorPoint().first * ppm(), record->anchorPoint().second * ppm());
    m_direction = record->direction();
    // Needs m_direction already set, because that decides which coordinate of m_currentPosition
    // takes the height.
    setHeightM(record->height());
    m_anchorCount = 2;
    updateMeasureText();
    m_hotSpots[1]->setPos(m_second);
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[0]->setFixed(true);
    return true;
}

} // namespace OrthoPhotoGraphicsItem
