/*
 * Samples the orthophoto's depth at the nodes of a regular grid and draws a marker and a depth
 * label at each node that has one. Until it is anchored, the item follows the given position and
 * paints a preview of the nodes; setNextAnchor then runs sample, which fills m_cells. From there
 * on, painting, hit testing and saving work from that map, keyed by column and row, and the photo
 * is not read again. A grid rebuilt from a record takes its cells over and enters the same
 * anchored state.
 */
#include "DepthGrid.h"

#include "OrthoPhotoItemSupport.h"
#include "OrthoPhotoView.h"

#include <W5Db/Items.h>

#include <QGraphicsScene>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace OrthoPhotoGraphicsItem {

using support::grown;
using support::log_skipped;
using support::span;
using support::units_length;

// Works in place: NaN entries are erased from the caller's vector and the median case reorders the
// rest, so the contents must not be relied on afterwards.
float depth_window_statistic(std::vector<float>& values, DepthGrid2D::Sampling_Method method)
{
    values.erase(
        std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
    if (values.empty())
        return std::numeric_limits<float>::quiet_NaN();
    switch (method) {
    case DepthGrid2D::single:
        // The first value left after the NaN entries are gone; with a radius of 0 the window holds
        // one pixel at most.
        return values.front();
    case DepthGrid2D::average: {
        double sum = 0;
        for (float v : values)
            sum += v;
        return float(sum / double(values.size()));
    }
    case DepthGrid2D::median: {
        // An even count yields the upper of the two middle values: for 1, 2, 3, 4 the index is 2
        // and the result 3. nth_element avoids a full sort.
        const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
        std::nth_element(values.begin(), mid, values.end());
        return *mid;
    }
    case DepthGrid2D::lowest:
        return *std::min_element(values.begin(), values.end());
    case DepthGrid2D::highest:
        return *std::max_element(values.begin(), values.end());
    }
    return values.front();
}

DepthGrid::DepthGrid(
    double spacing, double radius, DepthGrid2D::Sampling_Method method, const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_DepthGrid, 1)
    , m_method(method)
{
    const double s = ppm() * spacing;
    // At least one pixel, because the grid loops advance by this step and firstNode takes a
    // remainder by its whole part. The comparison also turns NaN into 1.
    m_spacing = s > 1 ? s : 1.0;
    const double r = ppm() * radius;
    m_radius = r > 0 ? r : 0.0;
}

double DepthGrid::markerSize() const
{
    return ppm() * settings().arrow_size() * 0.75;
}

QRectF DepthGrid::sceneInItem() const
{
    return mapRectFromScene(view()->sceneRect());
}

// Finds the leftmost and topmost node in the scene, in item coordinates, so that the grid covers
// the photo on all sides of the anchor. With spacing 100 and the item at x = 250, 250 % 100 leaves
// 50, and 50 - 250 = -200 is the item coordinate of scene x = 50.
QPointF DepthGrid::firstNode() const
{
    const int S = std::max(1, int(m_spacing));
    auto first = [&](double p, double c) {
        const long long t = static_cast<long long>(std::trunc(p + c));
        // Adding the spacing before the second remainder handles positions left of or above the
        // scene: -30 % 100 is -30 in C++, and -30 + 100 gives 70.
        const long long a = static_cast<long long>(std::trunc(double(t % S) + m_spacing)) % S;
        return double(a) - p;
    };
    return QPointF(first(pos().x(), m_currentPosition.x()), first(pos().y(), m_currentPosition.y()));
}

// Rounds to the nearest cell, which absorbs the error built up by repeated addition in the
// sampling loops. Cell (0, 0) lies at m_currentPosition; at spacing 100 a node 200 pixels to its
// left is column -2. nodePosition goes the other way.
std::pair<int, int> DepthGrid::cellOf(const QPointF& node) const
{
    return { int(std::lround((node.x() - m_currentPosition.x()) / m_spacing)),
        int(std::lround((node.y() - m_currentPosition.y()) / m_spacing)) };
}

QPointF DepthGrid::nodePosition(int column, int row) const
{
    return QPointF(m_currentPosition.x() + column * m_spacing, m_currentPosition.y() + row * m_spacing);
}

// Collects into a local map and changes the item only once at least one node has a depth. On
// failure, with no photo or no depth anywhere, the grid stays unanchored and can still be moved.
bool DepthGrid::sample()
{
    const Orthophoto* photo = orthophoto();
    if (!photo)
        return false;
    const double H = view()->sceneRect().height();
    const QRectF bounds = sceneInItem();
    const QPointF first = firstNode();
    const double r = m_radius;
    DepthGrid2D::cell_map cells;
    std::vector<float> values;
    const long long side = 2 * std::lround(r) + 1;
    for (double u = first.x(); u < bounds.right(); u += m_spacing) {
        for (double v = first.y(); v < bounds.bottom(); v += m_spacing) {
            const QPointF scene = mapToScene(QPointF(u, v));
            const long cx = std::lround(scene.x());
            const long cy = std::lround(scene.y());
            values.clear();
            values.reserve(std::size_t(side * side));
            for (long col = long(std::trunc(cx - r)); col <= cx + r; ++col)
                for (long y = long(std::trunc(cy - r)); y <= cy + r; ++y) {
                    // Scene y grows downwards while depth is addressed from the bottom edge, hence
                    // H - y.
                    const double d = photo->depth(int(col), int(std::trunc(H - y)));
                    if (!std::isnan(d))
                        values.push_back(float(d));
                }
            // A node whose window holds no depth gets no cell, so it has neither marker nor label
            // once the grid is anchored.
            if (values.empty())
                continue;
            cells[cellOf(QPointF(u, v))] = depth_window_statistic(values, m_method);
        }
    }
    if (cells.empty())
        return false;
    prepareGeometryChange();
    m_anchorCount = 1;
    m_hotSpots[0]->setFixed(true);
    m_cells = std::move(cells);
    return true;
}

void DepthGrid::setCurrentPosition(const QPointF& scenePoint, bool)
{
    prepareGeometryChange();
    if (m_anchorCount == 0)
        setPos(scenePoint);
    else
        m_currentPosition = mapFromScene(scenePoint);
    updateMeasureText();
    update();
}

// Sampling happens on the first call only; on an anchored grid the call just signals the end of
// editing.
bool DepthGrid::setNextAnchor()
{
    if (m_anchorCount == 0 && !sample())
        return false;
    Q_EMIT finishedEditing();
    return true;
}

void DepthGrid::resetCurrentAnchor()
{
    if (m_anchorCount == 0)
        return;
    prepareGeometryChange();
    m_hotSpots[0]->setFixed(false);
    m_hotSpots[0]->setPos(0, 0);
    m_anchorCount = 0;
    m_cells.clear();
}

QPen DepthGrid::measurePen() const
{
    QPen pen = BaseMeasure::measurePen();
    if (m_anchorCount == 0)
        pen.setColor(QColor(255, 255, 0));
    // The base class dots the line of a selected measure; the grid keeps that pen's colour and
    // width but draws it solid.
    if (isSelected())
        pen.setStyle(Qt::SolidLine);
    return pen;
}

QRectF DepthGrid::boundingRect() const
{
    return sceneInItem();
}

QPainterPath DepthGrid::shape() const
{
    QPainterPath path;
    // The bars and the square of a marker overlap; the default odd-even rule would punch holes
    // where two of them cross.
    path.setFillRule(Qt::WindingFill);
    // An unanchored grid has an empty shape, so it cannot be hit while it is being placed.
    if (m_anchorCount == 0)
        return path;
    const double s = markerSize();
    const QRectF bounds = grown(sceneInItem(), -2.5);
    for (const auto& [cell, value] : m_cells) {
        const QPointF n = nodePosition(cell.first, cell.second);
        if (!bounds.contains(n))
            continue;
        path.addRect(grown(span(QPointF(n.x(), n.y() - 5 * s), QPointF(n.x(), n.y() + 5 * s)), 2.5));
        path.addRect(grown(span(QPointF(n.x() - 5 * s, n.y()), QPointF(n.x() + 5 * s, n.y())), 2.5));
        path.addRect(grown(QRectF(n.x() - s, n.y() - s, 2 * s, 2 * s), s));
    }
    return path;
}

void DepthGrid::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    const double s = markerSize();
    const QRectF b = sceneInItem();
    // The bars are cut at the scene's edge, where boundingRect ends as well.
    auto marker = [&](const QPointF& n) {
        painter->drawLine(QPointF(n.x(), std::max(n.y() - 5 * s, b.top())),
            QPointF(n.x(), std::min(n.y() + 5 * s, b.bottom())));
        painter->drawLine(QPointF(std::max(n.x() - 5 * s, b.left()), n.y()),
            QPointF(std::min(n.x() + 5 * s, b.right()), n.y()));
        painter->drawRect(QRectF(n.x() - s, n.y() - s, 2 * s, 2 * s));
    };
    painter->setPen(m_anchorCount == 0 ? measureStandardPen() : measurePen());
    // The preview steps through the same nodes that sample will visit, but does not know yet which
    // of them have a depth.
    if (m_anchorCount == 0) {
        const QPointF first = firstNode();
        for (double u = first.x(); u < b.right(); u += m_spacing)
            for (double v = first.y(); v < b.bottom(); v += m_spacing)
                marker(QPointF(u, v));
    } else {
        for (const auto& [cell, value] : m_cells)
            marker(nodePosition(cell.first, cell.second));
    }
    painter->setPen(measurePen());
    painter->setFont(measureFont());
    const double L = labelOffsetPx();
    if (m_anchorCount > 0) {
        for (const auto& [cell, value] : m_cells) {
            const QPointF n = nodePosition(cell.first, cell.second);
            painter->drawText(QPointF(n.x() + s + L, n.y() - s - L), units_length(value));
        }
    } else {
        // Before anchoring there is a single label, showing the depth of the one pixel under the
        // item, whatever radius and method are set.
        const Orthophoto* photo = orthophoto();
        const double H = view()->sceneRect().height();
        const QPointF sp = mapToScene(m_currentPosition);
        const double d = photo ? photo->depth(int(std::lround(sp.x())), int(std::lround(H - sp.y())))
                               : std::numeric_limits<double>::quiet_NaN();
        painter->drawText(QPointF(s + L, -s - L), std::isnan(d) ? tr("N/A") : units_length(d));
    }
}

Distance2D* DepthGrid::toDistance2D()
{
    // Lengths go back to metres, the unit the constructor takes. The spacing written is the one in
    // use, including the one-pixel minimum.
    return new DepthGrid2D(m_spacing / ppm(), m_radius / ppm(), m_method, m_cells, recordPose());
}

bool DepthGrid::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const DepthGrid2D*>(item->distance2D()) : nullptr;
    // A null item or a record of another kind is turned away before anything in this item changes.
    if (!record) {
        log_skipped("depth_grid != nullptr");
        return false;
    }
    placeFromRecord(item, *record);
    removeHotSpots();
    const double s = ppm() * record->spacing();
    m_spacing = s > 1 ? s : 1.0;
    // Kept so that saving the rebuilt grid again writes the radius it was sampled with.
    const double r = ppm() * record->radius();
    m_radius = r > 0 ? r : 0.0;
    m_method = record->sampling_method();
    m_cells = record->cells();
    // removeHotSpots emptied the list, and resetCurrentAnchor accesses its first entry, so one
    // fixed spot is put back.
    appendHotSpot(QPointF(0, 0), true);
    m_anchorCount = 1;
    return true;
}

} // namespace OrthoPhotoGraphicsItem
