/*
 * Measures the length between two clicked points and draws it as a dimension line with arrows and
 * a label. Mouse moves reach setCurrentPosition, which stores the cursor in item coordinates;
 * setNextAnchor then places an anchor from that stored point, so a move has to precede the click.
 * Placing the second anchor rotates the item until its x axis runs through both anchors, after
 * which m_width and m_height, in pixels, describe the whole figure. ppm() converts them to and
 * from metres.
 */
#include "AlignedMeasure.h"

#include "DimensionLines.h"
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
using support::units_length;

using zk::math::constd;

AlignedMeasure::AlignedMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Aligned, 2)
{ }

double AlignedMeasure::widthM() const
{
    return m_width / ppm();
}

double AlignedMeasure::heightM() const
{
    return m_height / ppm();
}

void AlignedMeasure::setHeightM(double metres)
{
    prepareGeometryChange();
    m_height = metres * ppm();
}

// Without flip the base lies at larger x than the tip: for tip (0, 0) and size 10 it is (10, 5)
// and (10, -5). Negating s mirrors the triangle to x = -10.
QPolygonF AlignedMeasure::arrowFromPoint(const QPointF& tip, bool flip) const
{
    double s = arrowSizePx();
    if (flip)
        s = -s;
    const double h = s / 2;
    return QPolygonF({ tip, { tip.x() + s, tip.y() + h }, { tip.x() + s, tip.y() - h } });
}

void AlignedMeasure::setCurrentPosition(const QPointF& scenePoint, bool alt)
{
    prepareGeometryChange();
    // Before the first anchor the item itself follows the mouse, so P comes out at the local
    // origin.
    if (m_anchorCount == 0)
        setPos(scenePoint);
    QPointF P = mapFromScene(scenePoint);
    // A snapped measure keeps the rotation of its predecessor, so its second anchor may move only
    // along the local x axis.
    if (m_snapped) {
        P.setY(0);
    } else if (alt && m_anchorCount == 1) {
        if (std::abs(P.x()) > std::abs(P.y()))
            P.setY(0);
        else
            P.setX(0);
    }
    m_currentPosition = P;
    if (!m_hotSpots[1]->fixed())
        m_hotSpots[1]->setPos(P);
    m_height = m_snapped ? m_snapped->m_height : P.y();
}

// Turns the cursor offset into a signed width and a rotation between -90 and 90 degrees, so the
// label is not turned upside down. For the offset (-3, 4) the length is 5, m_width becomes -5 and
// theta is about 53.13; the signs differ, so the rotation is -53.13, which carries local (-5, 0)
// back to (-3, 4).
void AlignedMeasure::placeSecondAnchor()
{
    prepareGeometryChange();
    const double a = m_currentPosition.x();
    const double b = m_currentPosition.y();
    const double length = std::hypot(a, b);
    m_width = a < 0 ? -length : length;
    if (!m_snapped) {
        // Zero length would divide by zero, so coinciding anchors get a fixed angle.
        const double theta = length > 0 ? std::acos(std::abs(a) / length) * constd::RAD_TO_DEG : 90.0;
        const bool positive = (b > 0 && a >= 0) || (b <= 0 && a < 0);
        setRotation(positive ? theta : -theta);
    }
    updateMeasureText();
    m_anchorCount = 2;
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[1]->setPos(m_width, 0);
    // The height follows the mouse in the turned frame from now on.
    m_height = 0.0;
}

bool AlignedMeasure::setNextAnchor()
{
    if (m_anchorCount == 0) {
        placeFirstAnchor();
    } else if (m_anchorCount == 1) {
        placeSecondAnchor();
        // The height of a snapped measure is already given by its predecessor, so the second click
        // ends the editing; otherwise a third click does, after the height has been chosen.
        if (m_snapped) {
            m_height = m_snapped->m_height;
            Q_EMIT finishedEditing();
        }
    } else {
        Q_EMIT finishedEditing();
    }
    return true;
}

void AlignedMeasure::resetSecond()
{
    prepareGeometryChange();
    // The next second anchor is measured in an unrotated frame, except when snapped, where the
    // rotation belongs to the chain.
    if (!m_snapped)
        setRotation(0);
    m_anchorCount = 1;
    m_hotSpots[1]->setFixed(false);
    m_hotSpots[1]->setPos(0, 0);
    Q_EMIT hoveredHotSpot(nullptr);
}

void AlignedMeasure::resetFirst()
{
    prepareGeometryChange();
    // Cleared before resetSecond, which would otherwise keep the snapped rotation.
    m_snapped = nullptr;
    resetSecond();
    m_hotSpots[0]->setFixed(false);
    m_anchorCount = 0;
}

void AlignedMeasure::resetCurrentAnchor()
{
    if (m_anchorCount == 2)
        resetSecond();
    else if (m_anchorCount == 1)
        resetFirst();
    update();
}

void AlignedMeasure::snapToMeasure(BaseMeasure* measure)
{
    ZK_RELEASE_ASSERT(measure->type() == Measure_Aligned, zk::utils::assertion_kind::precondition);
    auto previous = static_cast<AlignedMeasure*>(measure);
    m_snapped = previous;
    prepareGeometryChange();
    setRotation(previous->rotation());
    // The new origin is the second anchor of the previous measure, so the two dimensions continue
    // each other on one line. The rotation is copied for the same reason.
    setPos(previous->mapToScene(QPointF(previous->m_width, 0)));
    m_hotSpots[0]->setPos(0, 0);
    placeFirstAnchor();
}

void AlignedMeasure::updateMeasureText()
{
    // m_width is negative when the second anchor lies to the left of the first; the label shows
    // the plain length.
    setText(units_length(std::abs(m_width) / ppm()));
}

QPen AlignedMeasure::measureStandardPen() const
{
    QPen pen = BaseMeasure::measureStandardPen();
    if (m_anchorCount < 2)
        pen.setStyle(Qt::DashLine);
    return pen;
}

std::array<QLineF, 3> AlignedMeasure::lines() const
{
    return { QLineF(0, m_height, m_width, m_height), QLineF(0, 0, 0, m_height),
        QLineF(m_width, 0, m_width, m_height) };
}

QRectF AlignedMeasure::boundingRect() const
{
    if (m_anchorCount == 0)
        return grown(QRectF(0, 0, 0, 0), 0.5);
    if (m_anchorCount == 1)
        return grown(span(QPointF(0, 0), m_currentPosition), 0.5);
    QRectF r = grown(span(QPointF(std::min(0.0, m_width), std::min(0.0, m_height)),
                         QPointF(std::max(0.0, m_width), std::max(0.0, m_height))),
        2.5);
    const QFontMetricsF fm(measureFont());
    const QRectF tb = fm.boundingRect(m_text.text());
    // Centring works for both signs of m_width: with a 40 px text, 100 gives a left edge of 30 and
    // -100 gives -70. paint uses the same formula, so change both together.
    const QRectF text(
        (m_width - tb.width()) / 2, m_height - tb.height() - labelOffsetPx(), tb.width(), tb.height());
    return r | text | QRectF(0, m_height, m_width, arrowSizePx()).normalized();
}

QPainterPath AlignedMeasure::shape() const
{
    return dimension::shape(*this, lines());
}

void AlignedMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    const auto ls = lines();
    if (!dimension::paintLines(painter, *this, m_currentPosition, ls))
        return;
    painter->setFont(measureFont());
    const QFontMetricsF fm(painter->font());
    const QRectF tb = fm.boundingRect(m_text.text());
    // A label at least as wide as the line leaves no room for arrowheads between the ends, so they
    // are then drawn outside. A negative width swaps which end needs the flip.
    const bool wide = tb.width() >= std::abs(m_width) && m_width != 0;
    bool flipAtZero = false;
    bool flipAtW = true;
    if (m_width > 0 || m_width == 0) {
        flipAtZero = wide;
        flipAtW = !wide;
    } else {
        flipAtW = wide;
        flipAtZero = !wide;
    }
    dimension::paintArrows(painter, *this, arrowFromPoint(QPointF(0, m_height), flipAtZero),
        arrowFromPoint(QPointF(m_width, m_height), flipAtW));
    painter->drawStaticText(
        QPointF((m_width - tb.width()) / 2, m_height - tb.height() - labelOffsetPx()), m_text);
}

Distance2D* AlignedMeasure::toDistance2D()
{
    // Item y grows downwards, so the height changes sign here and again in fromDistance2D.
    return new AlignedDistance2D(float(widthM()), float(-heightM()), recordPose());
}

bool AlignedMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const AlignedDistance2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("aligned_dist");
        return false;
    }
    placeFromRecord(item, *record);
    const Eigen::AngleAxisd aa(record->pose().linear());
    // An angle-axis angle is not negative; the direction of the turn is in the sign of the axis. A
    // pose turned by -30 degrees about z has angle 30 and axis z -1, which gives an item rotation
    // of +30 because the item's y axis points down.
    const double angle = aa.angle() * (aa.axis().z() < 0 ? -1.0 : 1.0);
    setRotation(-angle * constd::RAD_TO_DEG);
    m_width = record->width() * ppm();
    m_height = -record->height() * ppm();
    m_anchorCount = 2;
    updateMeasureText();
    m_hotSpots[1]->setPos(m_width, 0);
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[0]->setFixed(true);
    return true;
}

} // namespace OrthoPhotoGraphicsItem
