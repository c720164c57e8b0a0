/*
 * Measures and draws the angle between two rays from a common vertex. The clicks set the vertex,
 * the first ray and the second ray in turn; after that the mouse chooses the radius of the arc and
 * which way round it runs, and one more click finishes. Each step uses the position stored by the
 * last setCurrentPosition call. That position is kept in polar form, x being the radius in pixels
 * and y the angle in radians, so it must go through polar() before it can be used as a point.
 */
#include "AngleMeasure.h"

#include "OrthoPhotoItemSupport.h"

#include <W5Db/Items.h>

#include <zk_utils/release_assert.hpp>

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include <zk_math/constants.hpp>

namespace OrthoPhotoGraphicsItem {

using support::grown;
using support::log_skipped;
using support::span;

using zk::math::constd;
using zk::math::constf;

AngleMeasure::AngleMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Angular, 3)
{ }

double AngleMeasure::radius() const
{
    return m_radius / ppm();
}

// The distance of the cursor from the vertex, which is the radius of the drawn arc once all three
// anchors are set; radius() is the length of the first ray instead.
double AngleMeasure::internalRadius() const
{
    return m_currentPosition.x() / ppm();
}

QPointF AngleMeasure::polar(double r, double a) const
{
    return QPointF(r * std::cos(a), r * std::sin(a));
}

void AngleMeasure::setCurrentPosition(const QPointF& scenePoint, bool alt)
{
    prepareGeometryChange();
    if (m_anchorCount == 0)
        setPos(scenePoint);
    QPointF P = mapFromScene(scenePoint);
    if (alt && m_anchorCount == 1) {
        if (std::abs(P.x()) > std::abs(P.y()))
            P.setY(0);
        else
            P.setX(0);
    }
    // atan2 gives an angle in -pi to pi, growing clockwise on screen because y points down.
    const double a = std::atan2(P.y(), P.x());
    const double r = std::hypot(P.x(), P.y());
    m_currentPosition = QPointF(r, a);
    if (m_anchorCount == 1)
        m_hotSpots[1]->setPos(P);
    else if (m_anchorCount == 2)
        m_hotSpots[2]->setPos(P);
    // With both rays fixed, the cursor selects one of the two arcs between them. With m_start 0
    // and m_end pi/2, a cursor at pi/4 gives a span of pi/2, while one at -pi/2 gives pi/2 - 2 pi
    // = -3 pi/2, the long way round. The sign tests on m_span stop further moves from taking off
    // another full turn.
    if (m_anchorCount != 2) {
        const double lo = std::min(m_start, m_end);
        const double hi = std::max(m_start, m_end);
        const double twoPi = double(constf::PI * 2.0f);
        if (a >= lo && a <= hi) {
            m_span = m_end - m_start;
        } else if (m_end > m_start && m_span > 0) {
            m_span -= twoPi;
        } else if (m_end < m_start && m_span < 0) {
            m_span += twoPi;
        }
        updateMeasureText();
    }
}

bool AngleMeasure::setNextAnchor()
{
    switch (m_anchorCount) {
    case 0:
        placeFirstAnchor();
        break;
    case 1:
        prepareGeometryChange();
        m_radius = m_currentPosition.x();
        m_start = m_currentPosition.y();
        m_anchorCount = 2;
        m_hotSpots[1]->setFixed(true);
        // The hot spot is put back on the ray from the stored values, as the cursor position will
        // now change with the second ray.
        m_hotSpots[1]->setPos(polar(m_radius, m_start));
        break;
    case 2:
        prepareGeometryChange();
        m_end = m_currentPosition.y();
        m_span = m_end - m_start;
        updateMeasureText();
        m_anchorCount = 3;
        // The second ray takes only its direction from the click; its hot spot sits at the length
        // of the first ray.
        m_hotSpots[2]->setPos(polar(m_radius, m_end));
        m_hotSpots[2]->setFixed(true);
        break;
    default:
        Q_EMIT finishedEditing();
        break;
    }
    return true;
}

// Steps back by one anchor. The hot spot that becomes free again jumps to the cursor, and one that
// is no longer in use returns to the vertex.
void AngleMeasure::resetCurrentAnchor()
{
    prepareGeometryChange();
    if (m_anchorCount == 1) {
        m_anchorCount = 0;
        m_hotSpots[0]->setFixed(false);
        m_hotSpots[1]->setPos(0, 0);
    } else if (m_anchorCount == 2) {
        m_hotSpots[1]->setFixed(false);
        m_hotSpots[1]->setPos(polar(m_currentPosition.x(), m_currentPosition.y()));
        m_hotSpots[2]->setPos(0, 0);
        m_anchorCount = 1;
    } else if (m_anchorCount == 3) {
        m_anchorCount = 2;
        m_hotSpots[2]->setFixed(false);
        m_hotSpots[2]->setPos(polar(m_currentPosition.x(), m_currentPosition.y()));
    }
    update();
}

// Starts a new angle at the vertex of the previous one, with its first ray on the previous last
// ray. The ray is placed by replaying a mouse move and a click, so the usual code sets m_radius,
// m_start and the hot spot, and the user goes on with the second ray.
void AngleMeasure::snapToMeasure(BaseMeasure* measure)
{
    ZK_RELEASE_ASSERT(measure->type() == Measure_Angular, zk::utils::assertion_kind::precondition);
    auto previous = static_cast<AngleMeasure*>(measure);
    prepareGeometryChange();
    setPos(previous->pos());
    m_hotSpots[0]->setPos(0, 0);
    placeFirstAnchor();
    const QPointF end = previous->mapToScene(polar(previous->m_radius, previous->m_start + previous->m_span));
    setCurrentPosition(end, false);
    setNextAnchor();
}

void AngleMeasure::updateMeasureText()
{
    // The span is negative for an arc that runs anticlockwise on screen; the label shows its size
    // only.
    setText(UnitsOfMeasure::instance()->format_angle_suf_localized(std::abs(m_span)));
}

QPen AngleMeasure::measureStandardPen() const
{
    QPen pen = BaseMeasure::measureStandardPen();
    if (m_anchorCount < 2)
        pen.setStyle(Qt::DashLine);
    return pen;
}

QRectF AngleMeasure::textRect() const
{
    const QFontMetricsF fm(measureFont());
    const double w = fm.boundingRect(m_text.text()).width();
    // The label is centred on the middle of the arc, so it moves with the cursor while the radius
    // is being chosen.
    const QPointF mid = polar(m_currentPosition.x(), m_start + m_span / 2);
    return QRectF(mid.x() - w / 2, mid.y() - fm.height() / 2, w, fm.height());
}

QRectF AngleMeasure::boundingRect() const
{
    const double r = m_currentPosition.x();
    const double a = m_currentPosition.y();
    switch (m_anchorCount) {
    case 0:
        return grown(QRectF(0, 0, 0, 0), 0.5);
    case 1:
        return grown(span(QPointF(0, 0), polar(r, a)), 0.5);
    case 2:
        return grown(
            span(QPointF(0, 0), polar(m_radius, m_start)) | span(QPointF(0, 0), polar(m_radius, a)), 0.5);
    default: {
        const double len = std::max(r, m_radius);
        QRectF box
            = span(QPointF(0, 0), polar(len, m_start)) | span(QPointF(0, 0), polar(len, m_start + m_span));
        const double lo = std::min(m_start, m_start + m_span);
        const double hi = std::max(m_start, m_start + m_span);
        // An arc can reach beyond its end points where it crosses an axis. From 0.5 to 2.5 rad it
        // passes pi/2, so the point (0, r) has to be added to the box.
        for (int k = -4; k <= 4; ++k) {
            const double t = k * constd::HALF_PI;
            if (t >= lo && t <= hi)
                box |= span(QPointF(0, 0), polar(r, t));
        }
        return grown(box, 2.5) | textRect();
    }
    }
}

QPainterPath AngleMeasure::shape() const
{
    QPainterPath path;
    // Until the angle is complete the shape is empty, so the item cannot be hit by shape tests.
    if (m_anchorCount < 3)
        return path;
    path.setFillRule(Qt::WindingFill);
    const double r = m_currentPosition.x();
    // Qt counts arc angles anticlockwise in degrees, the opposite of the angles held here, hence
    // the minus signs.
    const double startDeg = -m_start * constd::RAD_TO_DEG;
    const double spanDeg = -m_span * constd::RAD_TO_DEG;
    QPainterPath ring;
    const QRectF outer(-(r + 2.5), -(r + 2.5), 2 * (r + 2.5), 2 * (r + 2.5));
    // The inner radius stops at zero, since an arc closer than 2.5 px to the vertex would
    // otherwise make it negative.
    const double ri = std::max(r - 2.5, 0.0);
    const QRectF inner(-ri, -ri, 2 * ri, 2 * ri);
    ring.arcMoveTo(outer, startDeg);
    ring.arcTo(outer, startDeg, spanDeg);
    // The inner arc runs backwards from the end of the outer one, so the outline closes into a
    // band 5 px wide instead of crossing itself.
    ring.arcTo(inner, startDeg + spanDeg, -spanDeg);
    ring.closeSubpath();
    path.addPath(ring);
    const double len = std::max(r, m_radius);
    QRegion strips;
    // Each ray gets a strip 2.5 px to either side, built from its unit vector u and the normal n.
    for (double dir : { m_start, m_start + m_span }) {
        const QPointF u(std::cos(dir), std::sin(dir));
        const QPointF n(-u.y(), u.x());
        QPolygon poly;
        for (const QPointF& q :
            { -2.5 * u + 2.5 * n, (len + 2.5) * u + 2.5 * n, (len + 2.5) * u - 2.5 * n, -2.5 * u - 2.5 * n })
            poly << q.toPoint();
        strips |= QRegion(poly);
    }
    path.addRegion(strips);
    return path;
}

void AngleMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    const double r = m_currentPosition.x();
    const double a = m_currentPosition.y();
    if (m_anchorCount == 0)
        return;
    if (m_anchorCount == 1) {
        painter->setPen(measureStandardPen());
        painter->drawLine(QPointF(0, 0), polar(r, a));
        return;
    }
    if (m_anchorCount == 2) {
        painter->setPen(measureStandardPen());
        painter->drawLine(QPointF(0, 0), polar(m_radius, m_start));
        painter->drawLine(QPointF(0, 0), polar(m_radius, a));
        return;
    }
    // The sides are extended to the arc when it lies beyond the length of the first ray.
    const double len = std::max(r, m_radius);
    const QRectF circle(-r, -r, 2 * r, 2 * r);
    // drawArc takes sixteenths of a degree: a start of pi/2 becomes -90 * 16 = -1440.
    const int startQt = int(std::lround(-m_start * constd::RAD_TO_DEG * 16));
    const int spanQt = int(std::lround(-m_span * constd::RAD_TO_DEG * 16));
    auto drawSides = [&] {
        painter->drawLine(QPointF(0, 0), polar(len, m_start));
        painter->drawLine(QPointF(0, 0), polar(len, m_start + m_span));
        painter->drawArc(circle, startQt, spanQt);
    };
    painter->setPen(measurePen());
    drawSides();
    painter->setFont(measureFont());
    painter->drawStaticText(textRect().topLeft(), m_text);
    if (isSelected()) {
        painter->setPen(measureStandardPen());
        drawSides();
    }
}

Distance2D* AngleMeasure::toDistance2D()
{
    // The record holds both angles with the opposite sign; fromDistance2D negates them again.
    return new AngularDistance2D(
        float(radius()), float(internalRadius()), float(-m_start), float(-m_span), recordPose());
}

bool AngleMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const AngularDistance2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("angl_dist");
        return false;
    }
    placeFromRecord(item, *record);
    m_radius = record->radius() * ppm();
    // Only the radius is restored, as the drawing of a complete angle does not use the angle of
    // the cursor.
    m_currentPosition.setX(record->internalRadius() * ppm());
    m_start = -record->startAngle();
    m_span = -record->spanAngle();
    // Keeps m_end in step with the span, since setCurrentPosition rebuilds the span from m_end -
    // m_start.
    m_end = m_start + m_span;
    updateMeasureText();
    m_anchorCount = 3;
    m_hotSpots[0]->setFixed(true);
    m_hotSpots[1]->setPos(polar(m_radius, m_start));
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[2]->setPos(polar(m_radius, m_start + m_span));
    m_hotSpots[2]->setFixed(true);
    return true;
}

} // namespace OrthoPhotoGraphicsItem
