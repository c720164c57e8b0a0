/*
 * Lets the user click out a polygon, closes it when a click falls on the first corner, then lets a
 * last click place the label. While corners are being added, the list of hot spots holds the
 * m_anchorCount placed ones plus a free one that follows the cursor. Closing leaves the count
 * alone but adds one more spot, so a closed triangle has a count of 3 and five spots: three
 * corners, the repeated first corner and the label. Drawing, area and records index the list by
 * this layout.
 */
#include "AreaMeasure.h"

#include "OrthoPhotoItemSupport.h"

#include <W5Core/PolyLine.h>
#include <W5Db/Items.h>

#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace OrthoPhotoGraphicsItem {

using support::grown;
using support::log_skipped;
using support::same_point;
using support::span;

AreaMeasure::AreaMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Area, 1)
{ }

// Tells whether a click at the current position would be accepted. A new corner must differ from
// the last two, and its edge must not cross an earlier one.
bool AreaMeasure::isValidNextAnchor() const
{
    if (m_finished)
        return false;
    // After closing, the click only places the label, which may go anywhere.
    if (m_closed || m_anchorCount == 0)
        return true;
    const int n = m_anchorCount;
    const QPointF C = m_currentPosition;
    if (same_point(C, m_hotSpots[n - 1]->pos()))
        return false;
    if (n == 1)
        return true;
    // Returning to the corner before the last would fold the new edge back over the last one.
    if (same_point(C, m_hotSpots[n - 2]->pos()))
        return false;
    const QLineF edge(m_hotSpots[n - 1]->pos(), C);
    // The last placed edge is left out because it always meets the new edge at their common
    // corner. With 4 corners, i runs over 0 and 1, the edges 0-1 and 1-2.
    for (int i = 0; i + 1 <= n - 2; ++i) {
        const QLineF placed(m_hotSpots[i]->pos(), m_hotSpots[i + 1]->pos());
        QPointF at;
        if (placed.intersects(edge, &at) == QLineF::BoundedIntersection) {
            // Touching the first corner is how the polygon is closed, so that one meeting point is
            // allowed.
            if (!(same_point(at, C) && same_point(C, m_hotSpots[0]->pos())))
                return false;
        }
    }
    return true;
}

void AreaMeasure::setCurrentPosition(const QPointF& scenePoint, bool alt)
{
    prepareGeometryChange();
    if (m_anchorCount == 0)
        setPos(scenePoint);
    QPointF P = mapFromScene(scenePoint);
    // With alt the new edge is kept horizontal or vertical relative to the last placed corner,
    // whichever is nearer to the cursor direction.
    if (!m_closed && alt && m_anchorCount >= 1) {
        const QPointF L = m_hotSpots[m_anchorCount - 1]->pos();
        if (std::abs(P.x() - L.x()) > std::abs(P.y() - L.y()))
            P.setY(L.y());
        else
            P.setX(L.x());
    }
    m_currentPosition = P;
    if (m_anchorCount >= 1 && !m_finished)
        m_hotSpots.last()->setPos(P);
    updateMeasureText();
}

bool AreaMeasure::setNextAnchor()
{
    if (!isValidNextAnchor())
        return false;
    prepareGeometryChange();
    m_hotSpots.last()->setFixed(true);
    if (m_closed) {
        m_finished = true;
        Q_EMIT finishedEditing();
        return true;
    }
    // Closing is considered only from three corners on, so a closed polygon is at least a
    // triangle.
    if (m_anchorCount < 3) {
        ++m_anchorCount;
    } else if (same_point(m_currentPosition, m_hotSpots[0]->pos())) {
        m_closed = true;
        // Puts the closing spot exactly on the first corner, as same_point has only compared the
        // two positions.
        m_hotSpots.last()->setPos(m_hotSpots[0]->pos());
    } else {
        ++m_anchorCount;
    }
    // The appended spot is the next free corner or, just after closing, the free label.
    appendHotSpot(m_currentPosition, false);
    updateMeasureText();
    return true;
}

void AreaMeasure::resetCurrentAnchor()
{
    prepareGeometryChange();
    // The spot is detached from the item and the scene at once, while its deletion waits for the
    // event loop.
    auto dropLast = [this] {
        HotSpot* spot = m_hotSpots.takeLast();
        spot->setParentItem(nullptr);
        if (spot->scene())
            spot->scene()->removeItem(spot);
        spot->deleteLater();
    };
    // Undoes one click: first the fixing of the label, then the closing, then one corner at a
    // time. The spot that is then last in the list becomes free again.
    if (m_finished) {
        m_finished = false;
    } else if (m_closed) {
        dropLast();
        m_closed = false;
    } else if (m_anchorCount > 0) {
        dropLast();
        --m_anchorCount;
    }
    m_hotSpots.last()->setFixed(false);
    if (m_anchorCount > 0)
        m_hotSpots.last()->setPos(m_currentPosition);
    updateMeasureText();
}

double AreaMeasure::areaM2() const
{
    if (m_anchorCount < 2)
        return 0.0;
    const double p = ppm();
    QVector<QPointF> pts;
    for (HotSpot* spot : m_hotSpots)
        pts.push_back(spot->pos() / p);
    // Both branches leave a ring whose last point equals the first: a closed polygon drops the
    // label spot, an open one gets its first corner repeated after the cursor.
    if (m_closed)
        pts.pop_back();
    else
        pts.push_back(pts.front());
    // Sums signed trapezoids, each counted twice. For a rectangle with corners (0,0), (2,0), (2,3)
    // and (0,3) only the edge at x = 2 contributes, (0 - 3) * 4 = -12, which gives an area of 6.
    // abs makes the direction of drawing irrelevant.
    double sum = 0;
    for (int i = 1; i < pts.size(); ++i)
        sum += (pts[i - 1].y() - pts[i].y()) * (pts[i].x() + pts[i - 1].x());
    return std::abs(sum) / 2;
}

void AreaMeasure::updateMeasureText()
{
    if (m_anchorCount < 2) {
        setText(QString());
        return;
    }
    setText(UnitsOfMeasure::instance()->format_area_suf_localized(areaM2()));
}

QString AreaMeasure::invalidText() const
{
    return tr("Invalid area");
}

QPen AreaMeasure::measureStandardPen() const
{
    QPen pen = BaseMeasure::measureStandardPen();
    if (!m_closed)
        pen.setStyle(Qt::DashLine);
    return pen;
}

// A finished area is faint and gets stronger when hovered or selected; a hatched fill marks a
// cursor position that would be rejected.
QBrush AreaMeasure::measureFillBrush() const
{
    QColor c = settings().measure_color();
    if (m_finished) {
        if (isSelected()) {
            c = highlightColor();
            c.setAlpha(64);
        } else {
            c.setAlpha(m_hovered ? 64 : 32);
        }
        return QBrush(c, Qt::SolidPattern);
    }
    if (m_closed || isValidNextAnchor()) {
        c.setAlpha(64);
        return QBrush(c, Qt::SolidPattern);
    }
    c.setAlpha(128);
    return QBrush(c, Qt::DiagCrossPattern);
}

QPainterPath AreaMeasure::shape() const
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (m_hotSpots.isEmpty())
        return path;
    const int n = m_anchorCount;
    path.moveTo(m_hotSpots[0]->pos());
    for (int i = 1; i < n && i < m_hotSpots.size(); ++i)
        path.lineTo(m_hotSpots[i]->pos());
    // Spot n is the repeated first corner when closed and the cursor otherwise. A rejected cursor
    // position is left out, so only the placed corners are filled.
    if ((m_closed || (n >= 1 && isValidNextAnchor())) && n < m_hotSpots.size())
        path.lineTo(m_hotSpots[n]->pos());
    return path;
}

QRectF AreaMeasure::boundingRect() const
{
    QRectF r;
    for (HotSpot* spot : m_hotSpots)
        r |= QRectF(spot->pos(), QSizeF(0, 0));
    if (!m_hotSpots.isEmpty())
        r = span(r.topLeft(), r.bottomRight());
    r = grown(r, 2.5);
    if (m_finished) {
        const QFontMetricsF fm(measureFont());
        const QRectF tb = fm.boundingRect(m_text.text());
        // The label is centred on its own spot, which may lie outside the polygon, so its text box
        // is added separately.
        const QPointF c = m_hotSpots.last()->pos();
        r |= QRectF(c.x() - tb.width() / 2, c.y() - tb.height() / 2, tb.width(), tb.height());
    }
    return r;
}

void AreaMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    const int n = m_anchorCount;
    if (n == 0)
        return;
    if (n == 1) {
        painter->setPen(measureStandardPen());
        painter->drawLine(m_hotSpots[0]->pos(), m_hotSpots[1]->pos());
    } else {
        const bool valid = m_closed || isValidNextAnchor();
        painter->setPen(measurePen());
        for (int i = 1; i < n; ++i)
            painter->drawLine(m_hotSpots[i - 1]->pos(), m_hotSpots[i]->pos());
        painter->setFont(measureFont());
        const QFontMetricsF fm(painter->font());
        QRectF box;
        for (HotSpot* spot : m_hotSpots)
            box |= QRectF(spot->pos(), QSizeF(0, 0));
        box = span(box.topLeft(), box.bottomRight());
        if (valid) {
            painter->drawLine(m_hotSpots[n - 1]->pos(), m_hotSpots[n]->pos());
            const QPointF centre = m_closed ? m_hotSpots.last()->pos() : box.center();
            const double w = fm.boundingRect(m_text.text()).width();
            painter->drawStaticText(QPointF(centre.x() - w / 2, centre.y() - fm.height() / 2), m_text);
        } else {
            painter->setPen(measureStandardPen());
            painter->drawLine(m_hotSpots[n - 1]->pos(), m_hotSpots[n]->pos());
            const QString text = invalidText();
            const double w = fm.boundingRect(text).width();
            // drawText positions the baseline, unlike drawStaticText, which takes the top left
            // corner. With ascent 15 and height 20 the baseline goes 5 px below the centre.
            painter->drawText(
                QPointF(box.center().x() - w / 2, box.center().y() + fm.ascent() - fm.height() / 2), text);
        }
    }
    painter->fillPath(shape(), measureFillBrush());
}

std::vector<std::pair<float, float>> AreaMeasure::recordPoints(std::pair<float, float>& textPoint) const
{
    const double p = ppm();
    std::vector<std::pair<float, float>> points;
    for (HotSpot* spot : m_hotSpots)
        points.push_back({ float(spot->pos().x() / p), float(spot->pos().y() / p) });
    // The last spot of a finished polygon is the label, which goes into the record separately. The
    // repeated first corner stays among the points and is how rebuildPolygon recognises a closed
    // shape.
    if (m_finished && !points.empty()) {
        textPoint = points.back();
        points.pop_back();
    } else {
        QRectF box;
        for (HotSpot* spot : m_hotSpots)
            box |= QRectF(spot->pos(), QSizeF(0, 0));
        const QPointF c = span(box.topLeft(), box.bottomRight()).center() / p;
        textPoint = { float(c.x()), float(c.y()) };
    }
    // The last spot of an open polygon is the free one at the cursor, not a placed corner.
    if (!m_closed && !points.empty())
        points.pop_back();
    return points;
}

Distance2D* AreaMeasure::toDistance2D()
{
    std::pair<float, float> text;
    auto points = recordPoints(text);
    return new AreaMeasure2D(std::move(points), text, recordPose());
}

bool AreaMeasure::rebuildPolygon(const AreaMeasure2D& record)
{
    const auto& points = record.points();
    if (points.empty()) {
        log_skipped("points.size() > 0");
        return false;
    }
    // The existing spots have to go first, since the indices must start at the first recorded
    // corner.
    removeHotSpots();
    const float p = float(ppm());
    // Offsets are taken from the first point, which puts the first corner at the local origin.
    const float x0 = p * points[0].first;
    const float y0 = p * points[0].second;
    for (const auto& pt : points)
        appendHotSpot(QPointF(p * pt.first - x0, p * pt.second - y0), true);
    // A closed triangle is stored as 4 points, giving a count of 3. An open record has no repeated
    // corner, so the else branch adds the free spot and raises the count again.
    m_anchorCount = int(points.size()) - 1;
    const int n = m_anchorCount;
    m_closed = false;
    m_finished = false;
    if (n > 2 && same_point(m_hotSpots[n]->pos(), m_hotSpots[0]->pos())) {
        m_closed = true;
        appendHotSpot(QPointF(p * record.textPoint().first - x0, p * record.textPoint().second - y0), true);
        m_finished = true;
    } else {
        appendHotSpot(QPointF(0, 0), false);
        ++m_anchorCount;
    }
    updateMeasureText();
    return true;
}

bool AreaMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const AreaMeasure2D*>(item->distance2D()) : nullptr;
    if (!record || record->type() != Distance2D::Area) {
        log_skipped("area_measure != nullptr");
        return false;
    }
    // Tested before placeFromRecord, so that an empty record is refused without moving the item.
    if (record->points().empty()) {
        log_skipped("points.size() > 0");
        return false;
    }
    placeFromRecord(item, *record);
    return rebuildPolygon(*record);
}

} // namespace OrthoPhotoGraphicsItem
