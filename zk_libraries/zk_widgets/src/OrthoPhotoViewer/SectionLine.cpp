/*
 * Projects the 3D strings of a cross section into the orthophoto and draws them as one path. The
 * path is built once, in the constructor, whereas the pen is chosen again at each paint from the
 * linked record's colour, the selection and the hover state.
 */
#include "SectionLine.h"

#include "BaseMeasure.h"
#include "HighlightColor.h"
#include "OrthoPhotoView.h"

#include <W5Core/PolyLine.h>
#include <W5Db/Items.h>

#include <QPainter>
#include <QStyleOptionGraphicsItem>

namespace OrthoPhotoGraphicsItem {

SectionLine::SectionLine(CrossSectionItem* item, const OrthoPhotoView* view)
    : OrthoPhotoViewItem(view)
    , m_linkedItem(item)
{
    setFlag(QGraphicsItem::ItemIsSelectable);
    setAcceptHoverEvents(true);
    // The line takes no mouse presses, so they pass to whatever lies beneath; it can still be
    // selected from code because of the flag above.
    setAcceptedMouseButtons(Qt::NoButton);
    const Orthophoto* photo = orthophoto();
    const CrossSection* section = item ? item->getCrossSection() : nullptr;
    if (!photo || !section)
        return;
    const double H = view->sceneRect().height();
    const zk::Pose pose = section->getModelView();
    auto toImage = [&](const Eigen::Vector3d& local) {
        const Eigen::Vector3d global = pose.fromLocalToGlobalCoordinates(local);
        const Eigen::Vector3d inPhoto = photo->safeGlobalToLocal(global);
        const Eigen::Vector3d projected = photo->getProjection()->normalizedProjectedPoint(inPhoto);
        // The projection counts y upward and the scene downward: with H = 1000, a projected y of
        // 300 becomes 700.
        return QPointF(projected.x(), H - projected.y());
    };
    // Path points are stored relative to the section's local origin, and setPos adds it back. With
    // the origin at (400, 700), a point at (450, 650) is stored as (50, -50).
    const QPointF origin = toImage(Eigen::Vector3d::Zero());
    QPainterPath path;
    for (const PolyLine::string_t& string : section->getStrings()) {
        if (string.empty())
            continue;
        path.moveTo(toImage(string.front()) - origin);
        for (std::size_t i = 1; i < string.size(); ++i)
            path.lineTo(toImage(string[i]) - origin);
    }
    setPath(path);
    setPos(origin);
}

QPen SectionLine::lineStandardPen() const
{
    QColor c = m_linkedItem ? m_linkedItem->getColorID() : settings().measure_color();
    c.setAlpha(255);
    QPen pen(c);
    pen.setCosmetic(true);
    // Selection outranks hover, so a selected line never gets the hover style.
    if (m_hovered && !isSelected()) {
        pen.setWidthF(5);
        pen.setStyle(Qt::DashDotLine);
    } else {
        pen.setWidthF(normalPenWidth);
        pen.setStyle(Qt::SolidLine);
    }
    return pen;
}

QPen SectionLine::linePen() const
{
    if (!isSelected())
        return lineStandardPen();
    QColor c = m_linkedItem ? m_linkedItem->getColorID() : settings().measure_color();
    c.setAlpha(255);
    QPen pen(highlight_color(c, settings().background_color()), selectionPenWidth, Qt::DotLine);
    pen.setCosmetic(true);
    return pen;
}

QFont SectionLine::lineFont() const
{
    QFont font(QStringLiteral("Helvetica"));
    font.setWeight(isSelected() ? 2 : 0);
    // Text size is scaled to image pixels but kept to at least 10: 50 pixels per metre times 0.1
    // gives 5, which becomes 10.
    font.setPixelSize(int(std::lround(std::max(ppm() * settings().text_size(), 10.0))));
    return font;
}

void SectionLine::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget)
{
    // Selection, hover or colour may have changed since the last paint. Qt ignores a pen equal to
    // the current one, so this does not cause endless repaints.
    setPen(linePen());
    QStyleOptionGraphicsItem plain(*option);
    // The selection shows in the pen, not in Qt's dashed frame.
    plain.state &= ~QStyle::State_Selected;
    QGraphicsPathItem::paint(painter, &plain, widget);
}

void SectionLine::enableHover(bool enable)
{
    m_hoverEnabled = enable;
    // Drops a hover in progress at once, without waiting for the mouse to leave.
    if (!enable && m_hovered) {
        m_hovered = false;
        update();
    }
}

void SectionLine::hoverEnterEvent(QGraphicsSceneHoverEvent*)
{
    if (m_hoverEnabled) {
        m_hovered = true;
        update(boundingRect());
    }
}

void SectionLine::hoverLeaveEvent(QGraphicsSceneHoverEvent*)
{
    // Not gated by m_hoverEnabled, so the hover state cannot stick.
    m_hovered = false;
    update(boundingRect());
}

} // namespace OrthoPhotoGraphicsItem
