/*
 * Shows the orthophoto's depth at one point as a cross, a small square and a label. While
 * unanchored, the item moves with the given position and reads the depth there each time;
 * setNextAnchor accepts the place only if a depth was found. From then on m_depth stays as it is,
 * and it is what gets saved to a record or restored from one.
 */
#include "DepthMeasure.h"

#include "OrthoPhotoItemSupport.h"
#include "OrthoPhotoView.h"

#include <W5Db/Items.h>

#include <QPainter>

#include <cmath>

namespace OrthoPhotoGraphicsItem {

using support::grown;
using support::log_skipped;
using support::units_length;

DepthMeasure::DepthMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Depth, 1)
    , m_depth(std::numeric_limits<double>::quiet_NaN())
{ }

double DepthMeasure::markerSize() const
{
    return ppm() * settings().arrow_size() * 0.75;
}

void DepthMeasure::setCurrentPosition(const QPointF& scenePoint, bool)
{
    prepareGeometryChange();
    if (m_anchorCount == 0) {
        const double H = view()->sceneRect().height();
        const Orthophoto* photo = orthophoto();
        // Depth rows count from the bottom edge, scene y from the top: in a scene 800 high, y =
        // 200.4 gives 599.6, rounded to row 600.
        m_depth = photo ? photo->depth(int(std::lround(scenePoint.x())), int(std::lround(H - scenePoint.y())))
                        : std::numeric_limits<double>::quiet_NaN();
        setPos(scenePoint);
    } else {
        // Once anchored, only the current position changes; neither the item's place nor its depth
        // does.
        m_currentPosition = mapFromScene(scenePoint);
    }
    updateMeasureText();
}

bool DepthMeasure::setNextAnchor()
{
    // A place without a depth cannot be anchored; the measure stays movable and finishedEditing is
    // not emitted.
    if (std::isnan(m_depth))
        return false;
    if (m_anchorCount == 0) {
        placeFirstAnchor();
        updateMeasureText();
    }
    Q_EMIT finishedEditing();
    return true;
}

// Frees the anchor but keeps the last depth, which the next setCurrentPosition replaces.
void DepthMeasure::resetCurrentAnchor()
{
    if (m_anchorCount == 0)
        return;
    prepareGeometryChange();
    m_hotSpots[0]->setFixed(false);
    m_hotSpots[0]->setPos(0, 0);
    m_anchorCount = 0;
    updateMeasureText();
}

void DepthMeasure::updateMeasureText()
{
    setText(std::isnan(m_depth) ? tr("N/A") : units_length(m_depth));
}

QPen DepthMeasure::measurePen() const
{
    QPen pen = BaseMeasure::measurePen();
    if (m_anchorCount == 0)
        pen.setColor(QColor(255, 255, 0));
    // Replaces the dotted selection line of the base class with a solid one of the same width.
    if (isSelected())
        pen.setStyle(Qt::SolidLine);
    return pen;
}

QRectF DepthMeasure::boundingRect() const
{
    const double s = markerSize();
    const QFontMetricsF fm(measureFont());
    const double L = labelOffsetPx();
    const QRectF tb = fm.boundingRect(m_text.text());
    // Has to cover what paint draws: the cross, widened for the pen, and the label. With s = 6, an
    // offset of 4 and a font height of 15, the label spans y from -25 to -10.
    return grown(QRectF(-5 * s, -5 * s, 10 * s, 10 * s), 2.5)
        | QRectF(s + L, -s - L - fm.height(), tb.width(), fm.height());
}

QPainterPath DepthMeasure::shape() const
{
    QPainterPath path;
    // Only the hot spot's square can be hit, not the cross or the label, and nothing can be before
    // anchoring.
    if (m_anchorCount > 0)
        path.addRect(
            QRectF(-HotSpot::halfSize, -HotSpot::halfSize, 2 * HotSpot::halfSize, 2 * HotSpot::halfSize));
    return path;
}

void DepthMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    const double s = markerSize();
    painter->setPen(measureStandardPen());
    painter->drawLine(QPointF(-5 * s, 0), QPointF(5 * s, 0));
    painter->drawLine(QPointF(0, -5 * s), QPointF(0, 5 * s));
    painter->setPen(measurePen());
    painter->drawRect(QRectF(-s, -s, 2 * s, 2 * s));
    painter->setFont(measureFont());
    const QFontMetricsF fm(painter->font());
    const double L = labelOffsetPx();
    // drawStaticText takes the top left corner rather than the baseline, so the font height is
    // subtracted to end the label above the square.
    painter->drawStaticText(QPointF(s + L, -s - L - fm.height()), m_text);
}

Distance2D* DepthMeasure::toDistance2D()
{
    return new DepthMeasure2D(float(m_depth), recordPose());
}

bool DepthMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const DepthMeasure2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("depth_measure != nullptr");
        return false;
    }
    placeFromRecord(item, *record);
    removeHotSpots();
    // The stored depth is taken over without reading the photo, so it survives even if none is
    // available.
    m_depth = record->depth();
    appendHotSpot(QPointF(0, 0), true);
    m_anchorCount = 1;
    updateMeasureText();
    return true;
}

} // namespace OrthoPhotoGraphicsItem
