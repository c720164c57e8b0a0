/*
 * Draws the square handle of one anchor and reports when the mouse is over it. The measure calls
 * setFixed once the anchor is placed; from then on the handle has a pickable shape and takes hover
 * events, which the hovered signal passes on, with null when the mouse leaves. While the measure
 * is incomplete the outline colour tells whether the anchor is set; afterwards the handle is
 * painted only under the mouse.
 */
#include "HotSpot.h"

#include "BaseMeasure.h"
#include "HighlightColor.h"
#include "OrthoPhotoItemSupport.h"

#include <QPainter>

namespace OrthoPhotoGraphicsItem {

HotSpot::HotSpot(const OrthoPhotoView* view, BaseMeasure* measure)
    : QGraphicsObject(measure)
    , OrthoPhotoViewItem(view)
    , m_measure(measure)
{
    setFlag(QGraphicsItem::ItemIgnoresTransformations);
    setAcceptHoverEvents(false);
}

void HotSpot::setFixed(bool fixed)
{
    prepareGeometryChange();
    m_fixed = fixed;
    setAcceptHoverEvents(fixed);
}

QRectF HotSpot::boundingRect() const
{
    return QRectF(-10, -10, 20, 20);
}

QPainterPath HotSpot::shape() const
{
    QPainterPath path;
    if (m_fixed)
        path.addRect(QRectF(-halfSize, -halfSize, 2 * halfSize, 2 * halfSize));
    return path;
}

void HotSpot::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    const QRectF square(-halfSize, -halfSize, 2 * halfSize, 2 * halfSize);
    const bool drawing = m_measure && m_measure->anchorCount() < m_measure->maxAnchorCount();
    if (drawing) {
        painter->setPen(QPen(m_fixed ? QColor(0, 255, 0) : QColor(255, 255, 0), 0));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(square);
        return;
    }
    if (!m_hovered)
        return;
    painter->setPen(QPen(Qt::cyan, 0));
    painter->setBrush(Qt::cyan);
    painter->drawRect(square);
    painter->setPen(QPen(Qt::red, 0));
    const QPointF corners[] = { { -10, -5 }, { -10, -10 }, { -5, -10 }, { 5, -10 }, { 10, -10 }, { 10, -5 },
        { 10, 5 }, { 10, 10 }, { 5, 10 }, { -5, 10 }, { -10, 10 }, { -10, 5 } };
    // Corners come in threes, so i = 3 draws (5, -10) to (10, -10) to (10, -5), the L at the top
    // right.
    for (int i = 0; i < 12; i += 3) {
        painter->drawLine(corners[i], corners[i + 1]);
        painter->drawLine(corners[i + 1], corners[i + 2]);
    }
}

void HotSpot::hoverEnterEvent(QGraphicsSceneHoverEvent*)
{
    m_hovered = true;
    Q_EMIT hovered(this);
    update();
}

void HotSpot::hoverLeaveEvent(QGraphicsSceneHoverEvent*)
{
    m_hovered = false;
    Q_EMIT hovered(nullptr);
    update();
}

} // namespace OrthoPhotoGraphicsItem
