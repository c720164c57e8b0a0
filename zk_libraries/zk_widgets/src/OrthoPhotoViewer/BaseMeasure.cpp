/*
 * Gives the measure items drawn over an orthophoto their hot spots, label text, font, pens and
 * hover state, and converts between an item's place in scene pixels and a record's pose in metres.
 * Hot spots start unfixed at the item's origin; placeFirstAnchor fixes the first one, while a
 * rebuild from a record goes through placeFromRecord and can replace them. setText and both place
 * methods call prepareGeometryChange before the change, as Qt requires when a bounding rectangle
 * may depend on it.
 */
#include "BaseMeasure.h"

#include "HighlightColor.h"
#include "OrthoPhotoItemSupport.h"
#include "OrthoPhotoView.h"

#include <W5Core/Units.h>
#include <W5Db/Items.h>

#include <zk_utils/release_assert.hpp>

#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <zk_math/constants.hpp>

namespace OrthoPhotoGraphicsItem {

using zk::math::constd;

BaseMeasure::BaseMeasure(const OrthoPhotoView* view, MeasureType type, int hotSpots)
    : OrthoPhotoViewItem(view)
    , m_type(type)
    , m_maxAnchorCount(hotSpots)
{
    for (int i = 0; i < hotSpots; ++i)
        appendHotSpot(QPointF(0, 0), false);
    setFlag(QGraphicsItem::ItemIsSelectable);
    setAcceptHoverEvents(true);
    // With no accepted buttons Qt delivers no mouse presses here, so the default press handler
    // never selects the item, although it is selectable.
    setAcceptedMouseButtons(Qt::NoButton);
}

HotSpot* BaseMeasure::appendHotSpot(const QPointF& at, bool fixed)
{
    auto spot = new HotSpot(m_view.data(), this);
    spot->setPos(at);
    if (fixed)
        spot->setFixed(true);
    connect(spot, &HotSpot::hovered, this, &BaseMeasure::setHoveredHotspot);
    m_hotSpots.push_back(spot);
    return spot;
}

void BaseMeasure::removeHotSpots()
{
    for (HotSpot* spot : m_hotSpots) {
        // Without a parent the spot would stay in the scene as a top-level item, so it is also
        // removed there. deleteLater keeps it alive while one of its own signals may still be
        // running.
        spot->setParentItem(nullptr);
        if (spot->scene())
            spot->scene()->removeItem(spot);
        spot->deleteLater();
    }
    m_hotSpots.clear();
}

void BaseMeasure::snapToMeasure(BaseMeasure*) { }

QPointF BaseMeasure::positionM() const
{
    return pos() / ppm();
}

double BaseMeasure::arrowSizePx() const
{
    return ppm() * settings().arrow_size();
}

double BaseMeasure::labelOffsetPx() const
{
    return double(Distance2D::MEASURE_LABEL_OFFSET) * ppm();
}

void BaseMeasure::setText(const QString& text)
{
    prepareGeometryChange();
    m_text.setText(text);
    update();
}

QColor BaseMeasure::highlightColor() const
{
    return highlight_color(settings().measure_color(), settings().background_color());
}

QFont BaseMeasure::measureFont() const
{
    QFont font(QStringLiteral("Helvetica"));
    font.setWeight(0);
    font.setItalic(false);
    // The size follows the photo's scale: 100 px/m and a text size of 0.125 give 12.5, rounded to
    // 13. The floor of 2 keeps the size positive, which setPixelSize requires.
    font.setPixelSize(int(std::lround(std::max(ppm() * settings().text_size(), 2.0))));
    if (isSelected())
        font.setWeight(2);
    return font;
}

QBrush BaseMeasure::measureFillBrush() const
{
    return QBrush(isSelected() ? highlightColor() : settings().measure_color(), Qt::SolidPattern);
}

QPen BaseMeasure::measurePen() const
{
    if (!isSelected())
        return measureStandardPen();
    QPen pen(highlightColor(), selectionPenWidth, Qt::DotLine);
    pen.setCosmetic(true);
    return pen;
}

QPen BaseMeasure::measureStandardPen() const
{
    QPen pen(settings().measure_color());
    pen.setCosmetic(true);
    // Selection wins over hover, so a selected measure gets the thin solid line here, which can be
    // drawn over the wide dotted one from measurePen.
    if (m_hovered && !isSelected()) {
        pen.setWidthF(5);
        pen.setStyle(Qt::DashDotLine);
    } else {
        pen.setWidthF(normalPenWidth);
        pen.setStyle(Qt::SolidLine);
    }
    return pen;
}

void BaseMeasure::enableHover(bool enable)
{
    m_hoverEnabled = enable;
    // A hover in progress is ended at once rather than at the next leave event.
    if (!enable && m_hovered) {
        m_hovered = false;
        update();
    }
}

void BaseMeasure::hoverEnterEvent(QGraphicsSceneHoverEvent*)
{
    if (m_hoverEnabled) {
        m_hovered = true;
        update();
    }
}

void BaseMeasure::hoverLeaveEvent(QGraphicsSceneHoverEvent*)
{
    m_hovered = false;
    update();
}

void BaseMeasure::setHoveredHotspot(HotSpot* spot)
{
    Q_EMIT hoveredHotSpot(spot);
}

Eigen::Affine3d BaseMeasure::recordPose() const
{
    const double p = ppm();
    const QRectF scene = view()->sceneRect();
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    // Qt counts clockwise angles as positive with y pointing down; the record's y points up, hence
    // the sign change.
    pose.linear()
        = Eigen::AngleAxisd(-rotation() * constd::DEG_TO_RAD, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The record's origin is the scene's centre. In a 1000 x 800 scene at 100 px/m, position (700,
    // 200) becomes (7 - 5, 4 - 2) = (2, 2) metres.
    pose.translation() = Eigen::Vector3d(
        pos().x() / p - scene.width() / (2 * p), scene.height() / (2 * p) - pos().y() / p, 0);
    return pose;
}

// Inverse of the translation in recordPose: (2, 2) metres in that scene returns to (700, 200). The
// rotation is not read here.
void BaseMeasure::placeFromRecord(Distance2DItem* item, const Distance2D& record)
{
    m_linkedItem = item;
    prepareGeometryChange();
    const QRectF scene = view()->sceneRect();
    const Eigen::Vector3d t = record.pose().translation();
    setPos(scene.width() / 2 + t.x() * ppm(), scene.height() / 2 - t.y() * ppm());
}

void BaseMeasure::placeFirstAnchor()
{
    prepareGeometryChange();
    m_anchorCount = 1;
    m_hotSpots[0]->setFixed(true);
}

} // namespace OrthoPhotoGraphicsItem
