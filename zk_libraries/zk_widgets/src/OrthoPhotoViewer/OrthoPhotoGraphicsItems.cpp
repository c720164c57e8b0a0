/*
 * Implements the items drawn over an orthophoto: measures with their handles, depth readings and
 * section lines. For a measure, setCurrentPosition follows the mouse, setNextAnchor fixes what it
 * shows and raises m_anchorCount, resetCurrentAnchor steps back, and finishedEditing announces the
 * end. Geometry is held in item pixels and converted with ppm(), while toDistance2D and
 * fromDistance2D exchange it with database records in metres. Scene y runs down and record y runs
 * up, which explains the sign changes. State that boundingRect reads is changed after
 * prepareGeometryChange, as Qt requires.
 */
#include "OrthoPhotoGraphicsItems.h"

#include "OrthoPhotoView.h"
#include "zk_widgets_log.h"

#include <W5Core/PolyLine.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>

namespace OrthoPhotoGraphicsItem {

using zk::math::constd;
using zk::math::constf;

namespace {

// Compared with pixel distances in the item frame throughout this file, not with metres.
constexpr float zero_tolerance = constf::ZERO_TOLERANCE;

bool same_point(const QPointF& a, const QPointF& b)
{
    return QLineF(a, b).length() <= zero_tolerance;
}

// Undoes the sRGB transfer curve for one channel in 0 to 1. Luminance is a weighted sum of light,
// so the weights may only be applied to linear values.
double linearise(double v)
{
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c)
{
    return 0.2126 * linearise(c.redF()) + 0.7152 * linearise(c.greenF()) + 0.0722 * linearise(c.blueF());
}

// Turns the hue by half a circle and keeps saturation and value, so red at 0 becomes cyan at 180.
// A grey has hue -1 and saturation 0 in Qt; the computed hue of 179 then has no effect and the
// same grey comes back, made opaque.
QColor complement(const QColor& c)
{
    const QColor hsv = c.toHsv();
    const int hue = (hsv.hsvHue() + 180) % 360;
    return QColor::fromHsv(hue < 0 ? hue + 360 : hue, hsv.hsvSaturation(), hsv.value(), 255).toRgb();
}

QRectF grown(const QRectF& r, double by)
{
    return r.adjusted(-by, -by, by, by);
}

// Normalized because the corners may come in any order, and a negative width or height would upset
// unions and margins.
QRectF span(const QPointF& a, const QPointF& b)
{
    return QRectF(a, b).normalized();
}

QString units_length(double m)
{
    return UnitsOfMeasure::instance()->format_length_suf_localized(m);
}

void log_skipped(const char* what)
{
    ZKW_LOG(warning, QStringLiteral("A 2D measure record was skipped: %1").arg(QLatin1String(what)));
}

} // namespace

double contrast_ratio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Tries the complement of the item colour, then that of the background, and takes the first with a
// ratio of at least 3. For yellow over black the first is blue with about 2.4 and the second is
// black itself with 1, so the fallback returns a lighter blue.
QColor highlight_color(const QColor& c, const QColor& b)
{
    const QColor cM = complement(c);
    if (contrast_ratio(cM, b) >= 3)
        return cM;
    const QColor cB = complement(b);
    if (contrast_ratio(cB, b) >= 3)
        return cB;
    // A background that contrasts more with black is a light one, so the candidate furthest from
    // white is darkened; otherwise the candidate furthest from black is lightened. The result of
    // this last step is not tested against 3 again.
    if (contrast_ratio(Qt::black, b) > contrast_ratio(Qt::white, b))
        return (contrast_ratio(cM, Qt::white) > contrast_ratio(cB, Qt::white) ? cM : cB).darker(150);
    return (contrast_ratio(cM, Qt::black) > contrast_ratio(cB, Qt::black) ? cM : cB).lighter(150);
}

// ---------------------------------------------------------------------------------------------------
// View items

OrthoPhotoViewItem::OrthoPhotoViewItem(const OrthoPhotoView* view)
    : m_view(const_cast<OrthoPhotoView*>(view))
{ }

// Photo, settings and scale are reached through this check, so using them without a view stops at
// the assertion instead of following a null pointer.
const OrthoPhotoView* OrthoPhotoViewItem::view() const
{
    ZK_RELEASE_ASSERT(m_view != nullptr, zk::utils::assertion_kind::precondition);
    return m_view.data();
}

const Orthophoto* OrthoPhotoViewItem::orthophoto() const
{
    return view()->orthophoto();
}

const OrthoPhotoSettings& OrthoPhotoViewItem::settings() const
{
    return view()->settings();
}

// With no photo the scale is 1, so that conversions can still divide by it and pixels count as
// metres.
double OrthoPhotoViewItem::ppm() const
{
    const Orthophoto* photo = orthophoto();
    return photo ? photo->ppm() : 1.0;
}

OrthoPhotoImage::OrthoPhotoImage(const OrthoPhotoView* view, const QPixmap& pixmap, QGraphicsItem* parent)
    : QGraphicsPixmapItem(pixmap, parent)
    , OrthoPhotoViewItem(view)
{
    setFlag(QGraphicsItem::ItemIsSelectable, false);
}

// ---------------------------------------------------------------------------------------------------
// Hot spots

HotSpot::HotSpot(const OrthoPhotoView* view, BaseMeasure* measure)
    : QGraphicsObject(measure)
    , OrthoPhotoViewItem(view)
    , m_measure(measure)
{
    // Keeps the handle the same size on screen at any zoom, while its position still follows the
    // measure.
    setFlag(QGraphicsItem::ItemIgnoresTransformations);
    setAcceptHoverEvents(false);
}

// A placed handle gains a shape and hover events together; a handle that still follows the mouse
// has neither and so cannot get in the way of picking what lies below.
void HotSpot::setFixed(bool fixed)
{
    prepareGeometryChange();
    m_fixed = fixed;
    setAcceptHoverEvents(fixed);
}

// Larger than the square itself, because the red corner marks reach out to 10.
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
    // An incomplete measure shows its handles as outlines, green for placed and yellow for the one
    // being moved. A complete one shows a handle only under the mouse.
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
    const QPointF corners[] = { { -10, -5 }, { -10, -10 }, { -5, -10 }, { 5, -10 }, { 10, -10 }, { 10, -5 }, { 10, 5 },
        { 10, 10 }, { 5, 10 }, { -5, 10 }, { -10, 10 }, { -10, 5 } };
    // Each step of three draws one L through its corner point: i = 6 joins (10, 5), (10, 10) and
    // (5, 10).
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
    // Null tells listeners that no handle is under the mouse any more.
    Q_EMIT hovered(nullptr);
    update();
}

// ---------------------------------------------------------------------------------------------------
// Measure base

BaseMeasure::BaseMeasure(const OrthoPhotoView* view, MeasureType type, int hotSpots)
    : OrthoPhotoViewItem(view)
    , m_type(type)
    , m_maxAnchorCount(hotSpots)
{
    // The handles become child items, so their positions are in the frame of the measure and turn
    // and move with it.
    for (int i = 0; i < hotSpots; ++i)
        appendHotSpot(QPointF(0, 0), false);
    setFlag(QGraphicsItem::ItemIsSelectable);
    setAcceptHoverEvents(true);
    // Presses are not delivered to the item, so Qt's own click handling does not select it.
    setAcceptedMouseButtons(Qt::NoButton);
}

// The order of m_hotSpots is the order of the anchors, and the measures index it by anchor number.
// The handle belongs to the item through its parent; the returned pointer is for convenience.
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
    // deleteLater leaves the handle alive until the event loop runs. Clearing the parent makes it
    // a top level item of the same scene, so it must also be taken out of the scene, or it would
    // remain visible until then.
    for (HotSpot* spot : m_hotSpots) {
        spot->setParentItem(nullptr);
        if (spot->scene())
            spot->scene()->removeItem(spot);
        spot->deleteLater();
    }
    m_hotSpots.clear();
}

// Kinds that do not override this ignore the request to continue from an earlier measure.
void BaseMeasure::snapToMeasure(BaseMeasure*) { }

QPointF BaseMeasure::positionM() const
{
    return pos() / ppm();
}

// The setting is a length in metres, so arrows scale with the photo and with the zoom, unlike the
// handles.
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
    // The label is part of the bounding rectangle of several measures, so a new text changes their
    // geometry.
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
    // The lower bound keeps the size valid for Qt on coarse photos: 0.05 m at 100 pixels per metre
    // gives 5, but at 10 it would give 0.5 and becomes 2.
    font.setPixelSize(int(std::lround(std::max(ppm() * settings().text_size(), 2.0))));
    if (isSelected())
        font.setWeight(2);
    return font;
}

QBrush BaseMeasure::measureFillBrush() const
{
    return QBrush(isSelected() ? highlightColor() : settings().measure_color(), Qt::SolidPattern);
}

// A selected item gets the dotted highlight pen. The measure classes draw their lines with it
// first and then once more with the standard pen on top.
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
    // Cosmetic pens keep their width in screen pixels whatever the zoom.
    pen.setCosmetic(true);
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
    // Without this an item under the mouse would stay highlighted until the mouse left it.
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
    // Cleared even when hover is disabled, so that no stale highlight can remain.
    m_hovered = false;
    update();
}

// Passes the signal of a single handle on as one signal of the whole measure, null included.
void BaseMeasure::setHoveredHotspot(HotSpot* spot)
{
    Q_EMIT hoveredHotSpot(spot);
}

// Converts from scene pixels, with the origin at the top left and y down, to metres from the
// centre of the scene with y up. In a scene of 2000 by 1000 at 100 pixels per metre, position
// (1500, 250) becomes (5, 2.5). The rotation changes sign because flipping y reverses the sense of
// turning.
Eigen::Affine3d BaseMeasure::recordPose() const
{
    const double p = ppm();
    const QRectF scene = view()->sceneRect();
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.linear() = Eigen::AngleAxisd(-rotation() * constd::DEG_TO_RAD, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(pos().x() / p - scene.width() / (2 * p), scene.height() / (2 * p) - pos().y() / p, 0);
    return pose;
}

// Reverses the translation of recordPose: (5, 2.5) in the same scene leads back to (1500, 250).
// The rotation is not restored here; a measure that turns has to do that itself.
void BaseMeasure::placeFromRecord(Distance2DItem* item, const Distance2D& record)
{
    m_linkedItem = item;
    prepareGeometryChange();
    const QRectF scene = view()->sceneRect();
    const Eigen::Vector3d t = record.pose().translation();
    setPos(scene.width() / 2 + t.x() * ppm(), scene.height() / 2 - t.y() * ppm());
}

// No position is needed, as setCurrentPosition has already moved the whole item to the mouse and
// the first handle sits at its origin.
void BaseMeasure::placeFirstAnchor()
{
    prepareGeometryChange();
    m_anchorCount = 1;
    m_hotSpots[0]->setFixed(true);
}

// ---------------------------------------------------------------------------------------------------
// Linear

LinearMeasure::LinearMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Linear, 2)
{ }

// Takes only the extent along the measured axis, so anchors at (0, 0) and (300, 40) give 3 m
// horizontally at 100 pixels per metre.
double LinearMeasure::widthM() const
{
    return (m_direction == LinearDistance2D::Horizontal ? std::abs(m_second.x()) : std::abs(m_second.y())) / ppm();
}

// The offset of the dimension line from the first anchor is the coordinate of m_currentPosition
// across the measured axis. It keeps its sign, so it also tells the side.
double LinearMeasure::heightPx() const
{
    return m_direction == LinearDistance2D::Horizontal ? m_currentPosition.y() : m_currentPosition.x();
}

double LinearMeasure::heightM() const
{
    return heightPx() / ppm();
}

// Writes into m_currentPosition, the same place the mouse writes to, so the direction has to be
// right before the call.
void LinearMeasure::setHeightM(double metres)
{
    prepareGeometryChange();
    if (m_direction == LinearDistance2D::Horizontal)
        m_currentPosition.setY(metres * ppm());
    else
        m_currentPosition.setX(metres * ppm());
}

// Builds a triangle of length s and width s. Unflipped it points right or, for a vertical measure,
// up; a negative s moves the base to the other side of the tip. The width is symmetric, so its
// sign does not matter.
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
    // Before the first click the whole item travels with the mouse.
    if (m_anchorCount == 0) {
        setPos(scenePoint);
        return;
    }
    QPointF P = mapFromScene(scenePoint);
    if (m_snapped) {
        if (m_anchorCount >= 2)
            return;
        // The second anchor is held on the axis through the origin, so a chain of snapped measures
        // stays in line.
        if (m_direction == LinearDistance2D::Horizontal)
            P.setY(0);
        else
            P.setX(0);
    } else if (alt && m_anchorCount == 1) {
        // Alt locks the second anchor to the dominant axis: (80, 10) becomes (80, 0).
        if (std::abs(P.x()) > std::abs(P.y()))
            P.setY(0);
        else
            P.setX(0);
    }
    m_currentPosition = P;
    if (!m_hotSpots[1]->fixed())
        m_hotSpots[1]->setPos(P);
    // With both anchors placed, the mouse picks the direction. Its distance from the middle of the
    // anchors' box is divided by the box's size on each axis, and the larger share decides. For
    // m_second (100, 40) and the mouse at (150, 20), x gives 100 / 100 = 1 and y gives 0, so the
    // measure becomes vertical with its line at x = 150.
    if (!m_snapped && m_anchorCount >= 2) {
        const double ax = m_second.x();
        const double ay = m_second.y();
        // Level and plumb pairs of anchors are decided beforehand, because one extent is then
        // about zero and would be the divisor below.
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
    // m_currentPosition keeps its value and from here on serves as the offset, so the dimension
    // line starts at the height of the second anchor.
    m_second = m_currentPosition;
    m_hotSpots[1]->setPos(m_second);
    updateMeasureText();
}

bool LinearMeasure::setNextAnchor()
{
    if (m_anchorCount == 0) {
        placeFirstAnchor();
    } else if (m_anchorCount == 1) {
        // A snapped measure needs just two clicks. Its height is set after placeSecondAnchor,
        // because that call copies m_currentPosition into m_second and would otherwise take the
        // height for an anchor coordinate.
        const double height = m_snapped ? m_snapped->heightM() : 0.0;
        placeSecondAnchor();
        if (m_snapped) {
            setHeightM(height);
            Q_EMIT finishedEditing();
        }
    } else {
        Q_EMIT finishedEditing();
    }
    return true;
}

// Goes back to one anchor and frees the second handle for the mouse. The null signal withdraws a
// hover report for a handle that no longer takes part in hovering.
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
    // The second anchor has to go first, since resetSecond leaves the count at 1 and the last line
    // here then sets it to 0.
    if (m_anchorCount == 2)
        resetSecond();
    m_snapped = nullptr;
    m_hotSpots[0]->setFixed(false);
    m_hotSpots[0]->setPos(0, 0);
    m_anchorCount = 0;
}

void LinearMeasure::resetCurrentAnchor()
{
    if (m_anchorCount == 2) {
        resetSecond();
        // The first anchor of a snapped measure was taken from the previous one, so it is dropped
        // together with the second and the link is cut.
        if (m_snapped)
            resetFirst();
    } else if (m_anchorCount == 1) {
        resetFirst();
    }
    update();
}

// Continues a previous linear measure in the same direction. The new origin is the previous second
// anchor along the measured axis, but on the level of the previous first anchor, so that equal
// heights put both dimension lines on one line. Position (10, 20) with m_second (100, 30) and
// horizontal direction gives (110, 20). The previous measure is not owned and is read again when
// the second anchor is placed.
void LinearMeasure::snapToMeasure(BaseMeasure* measure)
{
    ZK_RELEASE_ASSERT(measure->type() == Measure_Linear, zk::utils::assertion_kind::precondition);
    auto previous = static_cast<LinearMeasure*>(measure);
    m_snapped = previous;
    m_direction = previous->direction();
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
    // Overrides just the line style, so an unfinished measure is dashed even while it is hovered.
    QPen pen = BaseMeasure::measureStandardPen();
    if (m_anchorCount < 2)
        pen.setStyle(Qt::DashLine);
    return pen;
}

// The dimension line comes first, and paint and boundingRect rely on that index; then follow the
// extension lines of the first and the second anchor. The line is shifted to the offset o across
// the measured axis.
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
    // The margin equals the picking band used by shape, so the pickable area stays inside the
    // rectangle Qt searches.
    r = grown(r, 2.5);
    const QFontMetricsF fm(measureFont());
    const QSizeF text = fm.boundingRect(m_text.text()).size();
    const double L = labelOffsetPx();
    const double o = heightPx();
    // Same layout as in paint: centred above a horizontal line, or to the right of a vertical one,
    // at the label distance. The two have to be changed together.
    QRectF textRect = m_direction == LinearDistance2D::Horizontal
        ? QRectF((m_second.x() - text.width()) / 2, o - fm.height() - L, text.width(), fm.height())
        : QRectF(o + L, (m_second.y() - fm.height()) / 2, text.width(), fm.height());
    const QLineF dim = lines()[0];
    const double a = arrowSizePx() / 2;
    // Half an arrow size is the half width of an arrowhead to either side of the line.
    return r | textRect | grown(span(dim.p1(), dim.p2()), a);
}

QPainterPath LinearMeasure::shape() const
{
    QPainterPath path;
    if (m_anchorCount < 2)
        return path;
    // The bands overlap where the lines meet; the default odd even rule would leave holes there.
    path.setFillRule(Qt::WindingFill);
    for (const QLineF& l : lines())
        path.addRect(grown(span(l.p1(), l.p2()), 2.5));
    return path;
}

void LinearMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (m_anchorCount == 0)
        return;
    // While the second anchor is being placed there is only a rubber line to the mouse, without
    // arrows or text.
    if (m_anchorCount == 1) {
        painter->setPen(measureStandardPen());
        painter->drawLine(QPointF(0, 0), m_currentPosition);
        return;
    }
    const auto ls = lines();
    painter->setPen(measurePen());
    painter->drawLines(ls.data(), 3);
    if (isSelected()) {
        painter->setPen(measureStandardPen());
        painter->drawLines(ls.data(), 3);
    }
    const QLineF dim = ls[0];
    // Chooses the flips so that the arrowheads lie on the line and point outwards. For
    // m_second.x() = 100 the first tip at 0 is flipped, with its base at +s, and the second tip at
    // 100 has its base at 100 - s.
    bool startFlip = false;
    if (m_direction == LinearDistance2D::Horizontal)
        startFlip = !(m_second.x() < 0);
    else
        startFlip = !(m_second.y() > 0);
    painter->setPen(measureStandardPen());
    painter->setBrush(measureFillBrush());
    painter->drawPolygon(arrowFromPoint(dim.p1(), startFlip));
    painter->drawPolygon(arrowFromPoint(dim.p2(), !startFlip));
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

// Anchor and height are stored in metres with the signs of the item frame, so fromDistance2D can
// multiply them back without a change of sign. The record is a new heap object to which the
// measure keeps no pointer.
Distance2D* LinearMeasure::toDistance2D()
{
    const double p = ppm();
    return new LinearDistance2D({ float(m_second.x() / p), float(m_second.y() / p) }, float(heightM()), m_direction,
        recordPose());
}

bool LinearMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const LinearDistance2D*>(item->distance2D()) : nullptr;
    // A missing item or a record of another kind is logged and leaves the measure as it was.
    if (!record) {
        log_skipped("linear_dist");
        return false;
    }
    placeFromRecord(item, *record);
    m_second = QPointF(record->anchorPoint().first * ppm(), record->anchorPoint().second * ppm());
    m_direction = record->direction();
    // Relies on m_direction from the line before to choose the coordinate it writes.
    setHeightM(record->height());
    m_anchorCount = 2;
    updateMeasureText();
    m_hotSpots[1]->setPos(m_second);
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[0]->setFixed(true);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Aligned

AlignedMeasure::AlignedMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Aligned, 2)
{ }

// Keeps the sign of m_width, which is negative when the second anchor was placed to the left of
// the first. The label uses the absolute value instead.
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

// Unflipped, the tip points towards negative x, the opposite of the horizontal arrow of the linear
// measure. It has no vertical case, as the item itself is turned.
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
    if (m_anchorCount == 0)
        setPos(scenePoint);
    QPointF P = mapFromScene(scenePoint);
    if (m_snapped) {
        // The frame is already turned like the previous measure, so y = 0 keeps the second anchor
        // on the same line.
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

// Turns the item so that its x axis runs through both anchors. The angle stays between -90 and 90
// degrees, and an anchor to the left gets a negative width instead of a half turn, so the label
// never stands on its head. From (30, 40) come width 50 and 53.1 degrees; from (-30, 40) come
// width -50 and -53.1 degrees.
void AlignedMeasure::placeSecondAnchor()
{
    prepareGeometryChange();
    const double a = m_currentPosition.x();
    const double b = m_currentPosition.y();
    const double length = std::hypot(a, b);
    m_width = a < 0 ? -length : length;
    if (!m_snapped) {
        // With both anchors on one point there is no angle to compute, and the fixed value avoids
        // dividing zero by zero.
        const double theta = length > 0 ? std::acos(std::abs(a) / length) * constd::RAD_TO_DEG : 90.0;
        const bool positive = (b > 0 && a >= 0) || (b <= 0 && a < 0);
        setRotation(positive ? theta : -theta);
    }
    updateMeasureText();
    m_anchorCount = 2;
    m_hotSpots[1]->setFixed(true);
    // The frame has turned, so the handle needs its new coordinates on the x axis to stay where it
    // was on screen.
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
        if (m_snapped) {
            // Set after placeSecondAnchor, which resets the height to zero.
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
    // Without the link the measure returns to an unturned frame, in which the next second anchor
    // is taken. A snapped one keeps the angle of its predecessor.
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
    // Must come before resetSecond, which would otherwise keep the rotation borrowed from the
    // previous measure.
    m_snapped = nullptr;
    resetSecond();
    m_hotSpots[0]->setFixed(false);
    m_anchorCount = 0;
}

void AlignedMeasure::resetCurrentAnchor()
{
    // Unlike the linear measure, a snapped one returns to its first anchor here and needs another
    // step to give that up.
    if (m_anchorCount == 2)
        resetSecond();
    else if (m_anchorCount == 1)
        resetFirst();
    update();
}

// Takes the rotation of the previous measure and starts at the far end of its base line.
// mapToScene applies the previous rotation, so the start is right at any angle. The height is
// fetched later, through the link.
void AlignedMeasure::snapToMeasure(BaseMeasure* measure)
{
    ZK_RELEASE_ASSERT(measure->type() == Measure_Aligned, zk::utils::assertion_kind::precondition);
    auto previous = static_cast<AlignedMeasure*>(measure);
    m_snapped = previous;
    prepareGeometryChange();
    setRotation(previous->rotation());
    setPos(previous->mapToScene(QPointF(previous->m_width, 0)));
    m_hotSpots[0]->setPos(0, 0);
    placeFirstAnchor();
}

void AlignedMeasure::updateMeasureText()
{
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
    // In the turned frame both extension lines are vertical and the dimension line is level, so
    // the signs of width and height need no cases.
    return { QLineF(0, m_height, m_width, m_height), QLineF(0, 0, 0, m_height), QLineF(m_width, 0, m_width, m_height) };
}

QRectF AlignedMeasure::boundingRect() const
{
    if (m_anchorCount == 0)
        return grown(QRectF(0, 0, 0, 0), 0.5);
    if (m_anchorCount == 1)
        return grown(span(QPointF(0, 0), m_currentPosition), 0.5);
    // Width and height may both be negative, so the corners are sorted against zero first: -50 and
    // 20 span x from -50 to 0 and y from 0 to 20.
    QRectF r = grown(span(QPointF(std::min(0.0, m_width), std::min(0.0, m_height)),
                         QPointF(std::max(0.0, m_width), std::max(0.0, m_height))),
        2.5);
    const QFontMetricsF fm(measureFont());
    const QRectF tb = fm.boundingRect(m_text.text());
    const QRectF text((m_width - tb.width()) / 2, m_height - tb.height() - labelOffsetPx(), tb.width(), tb.height());
    return r | text | QRectF(0, m_height, m_width, arrowSizePx()).normalized();
}

QPainterPath AlignedMeasure::shape() const
{
    QPainterPath path;
    if (m_anchorCount < 2)
        return path;
    // Keeps the overlaps of the three bands filled.
    path.setFillRule(Qt::WindingFill);
    for (const QLineF& l : lines())
        path.addRect(grown(span(l.p1(), l.p2()), 2.5));
    return path;
}

void AlignedMeasure::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (m_anchorCount == 0)
        return;
    if (m_anchorCount == 1) {
        painter->setPen(measureStandardPen());
        painter->drawLine(QPointF(0, 0), m_currentPosition);
        return;
    }
    const auto ls = lines();
    painter->setPen(measurePen());
    painter->drawLines(ls.data(), 3);
    if (isSelected()) {
        painter->setPen(measureStandardPen());
        painter->drawLines(ls.data(), 3);
    }
    painter->setFont(measureFont());
    const QFontMetricsF fm(painter->font());
    const QRectF tb = fm.boundingRect(m_text.text());
    // A label at least as wide as the line leaves no room, so both arrowheads are turned to sit
    // outside and point inwards. With room to spare they lie on the line and point outwards.
    const bool wide = tb.width() >= std::abs(m_width) && m_width != 0;
    bool flipAtZero = false;
    bool flipAtW = true;
    // A negative width makes the line run to the left of the origin, which swaps the inner and
    // outer side and with them both flips.
    if (m_width > 0 || m_width == 0) {
        flipAtZero = wide;
        flipAtW = !wide;
    } else {
        flipAtW = wide;
        flipAtZero = !wide;
    }
    painter->setPen(measureStandardPen());
    painter->setBrush(measureFillBrush());
    painter->drawPolygon(arrowFromPoint(QPointF(0, m_height), flipAtZero));
    painter->drawPolygon(arrowFromPoint(QPointF(m_width, m_height), flipAtW));
    painter->drawStaticText(QPointF((m_width - tb.width()) / 2, m_height - tb.height() - labelOffsetPx()), m_text);
}

// The height changes sign because the record counts y upwards; the width lies along the turned x
// axis and keeps its sign.
Distance2D* AlignedMeasure::toDistance2D()
{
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
    // The angle of an AngleAxis is never negative, so the sense of turning sits in the axis. A
    // pose turned by -30 degrees about z comes out as 30 degrees about -z; the axis test restores
    // -30, and the change to y down makes the item's rotation 30.
    const Eigen::AngleAxisd aa(record->pose().linear());
    const double angle = aa.angle() * (aa.axis().z() < 0 ? -1.0 : 1.0);
    setRotation(-angle * constd::RAD_TO_DEG);
    m_width = record->width() * ppm();
    // Reverses the sign change made when saving.
    m_height = -record->height() * ppm();
    m_anchorCount = 2;
    updateMeasureText();
    m_hotSpots[1]->setPos(m_width, 0);
    m_hotSpots[1]->setFixed(true);
    m_hotSpots[0]->setFixed(true);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Angle

AngleMeasure::AngleMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Angular, 3)
{ }

// Length of the arms as clicked, whereas internalRadius is the radius at which the arc and the
// label are drawn.
double AngleMeasure::radius() const
{
    return m_radius / ppm();
}

double AngleMeasure::internalRadius() const
{
    return m_currentPosition.x() / ppm();
}

// Turns radius and angle in radians into item coordinates. As y runs down, growing angles turn
// clockwise on screen.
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
    const double a = std::atan2(P.y(), P.x());
    const double r = std::hypot(P.x(), P.y());
    // In this class m_currentPosition is polar: x holds the radius and y the angle. Treating it as
    // a point would be wrong, so positions go through polar first.
    m_currentPosition = QPointF(r, a);
    if (m_anchorCount == 1)
        m_hotSpots[1]->setPos(P);
    else if (m_anchorCount == 2)
        m_hotSpots[2]->setPos(P);
    // With the angle complete, the side on which the mouse lies picks the inner or the outer
    // sweep. For m_start 0.5 and m_end 2.0, the mouse at 1.0 gives a span of 1.5, and at 3.0 it
    // gives 1.5 - 6.28 = -4.78, the other way round. The sign tests keep a further move on the
    // same side from subtracting a full turn again.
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
        // The second click fixes the arm length and the start angle together; the third
        // contributes its angle alone.
        m_radius = m_currentPosition.x();
        m_start = m_currentPosition.y();
        m_anchorCount = 2;
        m_hotSpots[1]->setFixed(true);
        m_hotSpots[1]->setPos(polar(m_radius, m_start));
        break;
    case 2:
        prepareGeometryChange();
        m_end = m_currentPosition.y();
        m_span = m_end - m_start;
        updateMeasureText();
        m_anchorCount = 3;
        // The handle moves from the mouse onto the circle of the first arm, so both arms have
        // equal length.
        m_hotSpots[2]->setPos(polar(m_radius, m_end));
        m_hotSpots[2]->setFixed(true);
        break;
    default:
        // The fourth click ends the editing; until then the mouse sets the radius of the arc.
        Q_EMIT finishedEditing();
        break;
    }
    return true;
}

// Steps back one anchor and hands the freed handle to the mouse again. The handle after it, if
// there is one, goes back to the apex.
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

// Shares the apex of the previous angle and uses its closing arm as the first arm. The end of that
// arm is fed through setCurrentPosition and setNextAnchor like a click, so radius, start angle and
// handle are set the usual way and the measure waits for its last arm.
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
    // The sign of the span only gives the direction of the sweep, so the label shows its size.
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
    // Half the span from the start lies in the middle of the sweep, also when the sweep is
    // negative or larger than half a turn.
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
        return grown(span(QPointF(0, 0), polar(m_radius, m_start)) | span(QPointF(0, 0), polar(m_radius, a)), 0.5);
    default: {
        const double len = std::max(r, m_radius);
        QRectF box = span(QPointF(0, 0), polar(len, m_start)) | span(QPointF(0, 0), polar(len, m_start + m_span));
        // The sweep may run either way, so its ends are sorted before the comparison.
        const double lo = std::min(m_start, m_start + m_span);
        const double hi = std::max(m_start, m_start + m_span);
        // An arc reaches furthest where it crosses an axis, which its end points do not show. A
        // sweep from 0.5 to 2.0 contains 1.57, and the point (0, r) is added.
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
    if (m_anchorCount < 3)
        return path;
    path.setFillRule(Qt::WindingFill);
    const double r = m_currentPosition.x();
    // Qt counts arc angles counter-clockwise in degrees, while the item frame turns clockwise in
    // radians.
    const double startDeg = -m_start * constd::RAD_TO_DEG;
    const double spanDeg = -m_span * constd::RAD_TO_DEG;
    // The band follows the outer arc forwards and the inner arc backwards, which closes it into a
    // ring segment around the drawn arc.
    QPainterPath ring;
    const QRectF outer(-(r + 2.5), -(r + 2.5), 2 * (r + 2.5), 2 * (r + 2.5));
    // Clamped so that an arc with a radius below 2.5 does not get a rectangle of negative size.
    const double ri = std::max(r - 2.5, 0.0);
    const QRectF inner(-ri, -ri, 2 * ri, 2 * ri);
    ring.arcMoveTo(outer, startDeg);
    ring.arcTo(outer, startDeg, spanDeg);
    ring.arcTo(inner, startDeg + spanDeg, -spanDeg);
    ring.closeSubpath();
    path.addPath(ring);
    const double len = std::max(r, m_radius);
    QRegion strips;
    // Each arm gets a strip 5 wide along its direction u, with n at right angles to it, lengthened
    // by 2.5 at both ends.
    for (double dir : { m_start, m_start + m_span }) {
        const QPointF u(std::cos(dir), std::sin(dir));
        const QPointF n(-u.y(), u.x());
        QPolygon poly;
        for (const QPointF& q : { -2.5 * u + 2.5 * n, (len + 2.5) * u + 2.5 * n, (len + 2.5) * u - 2.5 * n,
                 -2.5 * u - 2.5 * n })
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
    // The arms are drawn out to the arc when its radius is larger than the clicked arm length.
    const double len = std::max(r, m_radius);
    const QRectF circle(-r, -r, 2 * r, 2 * r);
    // drawArc expects sixteenths of a degree, counter-clockwise, so a span of -1.5708 becomes
    // 1440.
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
    // Both angles change sign because the record counts y upwards.
    return new AngularDistance2D(float(radius()), float(internalRadius()), float(-m_start), float(-m_span), recordPose());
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
    m_currentPosition.setX(record->internalRadius() * ppm());
    m_start = -record->startAngle();
    m_span = -record->spanAngle();
    // Rebuilt so that setCurrentPosition has both ends for its side test; the stored record
    // contains start and span only.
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

// ---------------------------------------------------------------------------------------------------
// Area and volume

AreaMeasure::AreaMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Area, 1)
{ }

// Tells whether an anchor at the mouse would keep the outline free of repeated points and
// crossings. It is false once the measure is finished, and true for the first anchor and while the
// label is being placed.
bool AreaMeasure::isValidNextAnchor() const
{
    if (m_finished)
        return false;
    if (m_closed || m_anchorCount == 0)
        return true;
    const int n = m_anchorCount;
    const QPointF C = m_currentPosition;
    if (same_point(C, m_hotSpots[n - 1]->pos()))
        return false;
    if (n == 1)
        return true;
    // Returning to the anchor before the last would run back along the same edge. With two anchors
    // this also stops the outline from closing without an area.
    if (same_point(C, m_hotSpots[n - 2]->pos()))
        return false;
    const QLineF edge(m_hotSpots[n - 1]->pos(), C);
    // The new edge is tested against the placed edges except the last one, which shares its
    // starting point. With n = 4 these are 0-1 and 1-2, while 2-3 is left out.
    for (int i = 0; i + 1 <= n - 2; ++i) {
        const QLineF placed(m_hotSpots[i]->pos(), m_hotSpots[i + 1]->pos());
        QPointF at;
        if (placed.intersects(edge, &at) == QLineF::BoundedIntersection) {
            // Touching the first anchor is the one contact allowed, since that closes the outline.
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
    if (!m_closed && alt && m_anchorCount >= 1) {
        // Alt aligns the new edge with an axis as seen from the last placed anchor.
        const QPointF L = m_hotSpots[m_anchorCount - 1]->pos();
        if (std::abs(P.x() - L.x()) > std::abs(P.y() - L.y()))
            P.setY(L.y());
        else
            P.setX(L.x());
    }
    m_currentPosition = P;
    // The last handle is the one that follows the mouse: the next anchor while the outline is
    // open, the label once it is closed. It moves before the text is updated, as the area is
    // computed from the handles.
    if (m_anchorCount >= 1 && !m_finished)
        m_hotSpots.last()->setPos(P);
    updateMeasureText();
}

// The list holds the placed anchors plus one moving handle. For a triangle, three clicks leave
// three anchors and four handles. The fourth click on the first anchor turns the moving handle
// into the closing point and appends a fifth for the label, and the fifth click fixes the label
// and finishes.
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
    // Closing takes at least three anchors, so up to the third click the count simply grows.
    if (m_anchorCount < 3) {
        ++m_anchorCount;
    } else if (same_point(m_currentPosition, m_hotSpots[0]->pos())) {
        m_closed = true;
        // Put exactly onto the first anchor, as the test above accepts a small distance.
        m_hotSpots.last()->setPos(m_hotSpots[0]->pos());
    } else {
        ++m_anchorCount;
    }
    appendHotSpot(m_currentPosition, false);
    updateMeasureText();
    return true;
}

// Undoes one click: a finished measure frees its label, a closed one loses the label handle and
// its closing point moves again, and an open one loses the moving handle while the last anchor
// takes its place. One handle remains even without anchors, which the calls of last() depend on.
void AreaMeasure::resetCurrentAnchor()
{
    prepareGeometryChange();
    auto dropLast = [this] {
        HotSpot* spot = m_hotSpots.takeLast();
        spot->setParentItem(nullptr);
        if (spot->scene())
            spot->scene()->removeItem(spot);
        spot->deleteLater();
    };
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

// Sums trapezoids along the closed outline. For (0, 0), (4, 0), (4, 3) the terms are 0, -24 and
// 12, so the area is 12 / 2 = 6. The absolute value makes the drawing direction irrelevant. The
// moving handle counts as a corner, so the label changes with the mouse.
double AreaMeasure::areaM2() const
{
    if (m_anchorCount < 2)
        return 0.0;
    const double p = ppm();
    QVector<QPointF> pts;
    for (HotSpot* spot : m_hotSpots)
        pts.push_back(spot->pos() / p);
    // A closed list already ends with the repeated first corner once the label handle is removed.
    // An open one gets its first corner appended to close the sum.
    if (m_closed)
        pts.pop_back();
    else
        pts.push_back(pts.front());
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
    // A translucent fill marks an outline the next click may extend, and a hatched one marks a
    // position that setNextAnchor would refuse.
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
    // The handle after the placed anchors joins the path only if the anchor is acceptable there,
    // so a rejected position does not distort the filled area.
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
            painter->drawText(QPointF(box.center().x() - w / 2, box.center().y() + fm.ascent() - fm.height() / 2), text);
        }
    }
    // Painted last, over lines and label, with translucent colours that let them show through.
    painter->fillPath(shape(), measureFillBrush());
}

std::vector<std::pair<float, float>> AreaMeasure::recordPoints(std::pair<float, float>& textPoint) const
{
    const double p = ppm();
    std::vector<std::pair<float, float>> points;
    for (HotSpot* spot : m_hotSpots)
        points.push_back({ float(spot->pos().x() / p), float(spot->pos().y() / p) });
    // In a finished measure the last handle is the label. The closing point stays in the list, and
    // rebuildPolygon recognises a closed outline by it.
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
    // The number of corners varies, so the handles are built anew and not reused.
    removeHotSpots();
    const float p = float(ppm());
    // Subtracting the first point puts the first corner on the item's origin, as after drawing by
    // hand.
    const float x0 = p * points[0].first;
    const float y0 = p * points[0].second;
    for (const auto& pt : points)
        appendHotSpot(QPointF(p * pt.first - x0, p * pt.second - y0), true);
    // Counts the corners without the closing point: four points with the last on the first make a
    // closed triangle with three anchors. For an open outline the count is raised again below and
    // a free handle is added, the state that clicking would have left.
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
    // The type is tested besides the cast, so a record derived from the area record but of another
    // type is refused.
    if (!record || record->type() != Distance2D::Area) {
        log_skipped("area_measure != nullptr");
        return false;
    }
    // Tested before placeFromRecord, so a record without points leaves the item unmoved and
    // unlinked.
    if (record->points().empty()) {
        log_skipped("points.size() > 0");
        return false;
    }
    placeFromRecord(item, *record);
    return rebuildPolygon(*record);
}

VolumeMeasure::VolumeMeasure(double depth, const OrthoPhotoView* view)
    : AreaMeasure(view)
    , m_depth(depth)
{
    // The base constructor has already set the type for an area, so it is replaced here.
    m_type = Measure_Volume;
}

void VolumeMeasure::updateMeasureText()
{
    if (m_anchorCount < 2) {
        setText(QString());
        return;
    }
    // The volume is that of a prism: the outline's area times one constant depth.
    setText(UnitsOfMeasure::instance()->format_volume_suf_localized(areaM2() * m_depth));
}

QString VolumeMeasure::invalidText() const
{
    return tr("Invalid volume");
}

Distance2D* VolumeMeasure::toDistance2D()
{
    std::pair<float, float> text;
    auto points = recordPoints(text);
    return new VolumeMeasure2D(std::move(points), text, m_depth, recordPose());
}

bool VolumeMeasure::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const VolumeMeasure2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("volume_measure != nullptr");
        return false;
    }
    if (record->points().empty()) {
        log_skipped("points.size() > 0");
        return false;
    }
    // Must be set before rebuildPolygon, which updates the label and with it the volume.
    m_depth = record->depth();
    placeFromRecord(item, *record);
    return rebuildPolygon(*record);
}

// ---------------------------------------------------------------------------------------------------
// Depth

DepthMeasure::DepthMeasure(const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_Depth, 1)
    , m_depth(std::numeric_limits<double>::quiet_NaN())
{ }

double DepthMeasure::markerSize() const
{
    return ppm() * settings().arrow_size() * 0.75;
}

// Until it is placed, the item follows the mouse and reads the depth below it. The photo counts
// rows from the bottom, so scene point (12.4, 30) in a scene 100 high reads column 12 and row 70.
// Once placed, the depth stays as read.
void DepthMeasure::setCurrentPosition(const QPointF& scenePoint, bool)
{
    prepareGeometryChange();
    if (m_anchorCount == 0) {
        const double H = view()->sceneRect().height();
        const Orthophoto* photo = orthophoto();
        m_depth = photo ? photo->depth(int(std::lround(scenePoint.x())), int(std::lround(H - scenePoint.y())))
                        : std::numeric_limits<double>::quiet_NaN();
        setPos(scenePoint);
    } else {
        m_currentPosition = mapFromScene(scenePoint);
    }
    updateMeasureText();
}

bool DepthMeasure::setNextAnchor()
{
    // A place without a depth value cannot be fixed; otherwise the first click both places and
    // finishes the measure.
    if (std::isnan(m_depth))
        return false;
    if (m_anchorCount == 0) {
        placeFirstAnchor();
        updateMeasureText();
    }
    Q_EMIT finishedEditing();
    return true;
}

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
    // Not a number stands for a missing depth, both before the first move and where the photo has
    // none.
    setText(std::isnan(m_depth) ? tr("N/A") : units_length(m_depth));
}

QPen DepthMeasure::measurePen() const
{
    QPen pen = BaseMeasure::measurePen();
    if (m_anchorCount == 0)
        pen.setColor(QColor(255, 255, 0));
    // The small box replaces the dotted selection style by a solid line, so selection shows in
    // colour and width.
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
    return grown(QRectF(-5 * s, -5 * s, 10 * s, 10 * s), 2.5) | QRectF(s + L, -s - L - fm.height(), tb.width(), fm.height());
}

// Only the small square around the centre can be picked, not the long arms of the cross, and
// nothing before the measure is placed.
QPainterPath DepthMeasure::shape() const
{
    QPainterPath path;
    if (m_anchorCount > 0)
        path.addRect(QRectF(-HotSpot::halfSize, -HotSpot::halfSize, 2 * HotSpot::halfSize, 2 * HotSpot::halfSize));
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
    // Replaced by one fixed handle at the origin, which matches the state after a click.
    removeHotSpots();
    m_depth = record->depth();
    appendHotSpot(QPointF(0, 0), true);
    m_anchorCount = 1;
    updateMeasureText();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Depth grid

float depth_window_statistic(std::vector<float>& values, DepthGrid2D::Sampling_Method method)
{
    // Drops missing depths first. This changes the caller's vector, and nth_element below reorders
    // it as well.
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
    if (values.empty())
        return std::numeric_limits<float>::quiet_NaN();
    switch (method) {
    case DepthGrid2D::single:
        // The first valid value in the order the caller collected them, not the one nearest the
        // centre.
        return values.front();
    case DepthGrid2D::average: {
        double sum = 0;
        for (float v : values)
            sum += v;
        return float(sum / double(values.size()));
    }
    case DepthGrid2D::median: {
        // Partial sorting is enough to find the middle element. For an even count it is the upper
        // of the two middle values: 1, 2, 3, 4 gives 3.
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

DepthGrid::DepthGrid(double spacing, double radius, DepthGrid2D::Sampling_Method method, const OrthoPhotoView* view)
    : BaseMeasure(view, Measure_DepthGrid, 1)
    , m_method(method)
{
    const double s = ppm() * spacing;
    // At least one pixel, because the loops over the grid step by this value and would never end
    // at zero. Written this way, the test also replaces a value that is not a number.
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

// Finds the node nearest the left and top edge of the scene from which steps of m_spacing reach
// the anchor. For position 130, offset 0 and spacing 50, the remainder is 30, so the result is 30
// - 130 = -100 in item coordinates, scene column 30, and the nodes 30, 80 and 130 follow. Adding
// the spacing before the second remainder makes negative positions work too.
QPointF DepthGrid::firstNode() const
{
    const int S = std::max(1, int(m_spacing));
    auto first = [&](double p, double c) {
        const long long t = static_cast<long long>(std::trunc(p + c));
        const long long a = static_cast<long long>(std::trunc(double(t % S) + m_spacing)) % S;
        return double(a) - p;
    };
    return QPointF(first(pos().x(), m_currentPosition.x()), first(pos().y(), m_currentPosition.y()));
}

// Numbers the nodes from the one at m_currentPosition, so nodes to the left or above get negative
// indices. Rounding absorbs the error that adds up in the loop of sample.
std::pair<int, int> DepthGrid::cellOf(const QPointF& node) const
{
    return { int(std::lround((node.x() - m_currentPosition.x()) / m_spacing)),
        int(std::lround((node.y() - m_currentPosition.y()) / m_spacing)) };
}

// The inverse of cellOf, so stored cells can be drawn without repeating the search for the first
// node.
QPointF DepthGrid::nodePosition(int column, int row) const
{
    return QPointF(m_currentPosition.x() + column * m_spacing, m_currentPosition.y() + row * m_spacing);
}

// Reads a square window around each node and reduces it to one value by the chosen method. A
// radius of 2 takes 5 by 5 pixels. Nodes without a valid depth get no cell. The cells are
// collected in a local map, so if none is found the result is false and the item is unchanged.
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
                    // The photo counts rows from the bottom, hence the height minus y.
                    const double d = photo->depth(int(col), int(std::trunc(H - y)));
                    if (!std::isnan(d))
                        values.push_back(float(d));
                }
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

bool DepthGrid::setNextAnchor()
{
    // Sampling happens on the first click only, since it reads a window for each node of the
    // scene.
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
    // The cells belong to the old position and are sampled again on the next click.
    m_cells.clear();
}

QPen DepthGrid::measurePen() const
{
    QPen pen = BaseMeasure::measurePen();
    if (m_anchorCount == 0)
        pen.setColor(QColor(255, 255, 0));
    if (isSelected())
        pen.setStyle(Qt::SolidLine);
    return pen;
}

QRectF DepthGrid::boundingRect() const
{
    // The grid covers the scene wherever its anchor lies, so the rectangle is that of the scene,
    // seen from the item.
    return sceneInItem();
}

QPainterPath DepthGrid::shape() const
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (m_anchorCount == 0)
        return path;
    const double s = markerSize();
    // Nodes closer than 2.5 to the edge of the scene cannot be picked.
    const QRectF bounds = grown(sceneInItem(), -2.5);
    for (const auto& [cell, value] : m_cells) {
        const QPointF n = nodePosition(cell.first, cell.second);
        if (!bounds.contains(n))
            continue;
        // Each node is picked by bands along both arms of its cross and by a box around the
        // marker.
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
    auto marker = [&](const QPointF& n) {
        // The arms are cut at the edge of the scene, so a marker near the border does not draw
        // beyond the photo.
        painter->drawLine(QPointF(n.x(), std::max(n.y() - 5 * s, b.top())), QPointF(n.x(), std::min(n.y() + 5 * s, b.bottom())));
        painter->drawLine(QPointF(std::max(n.x() - 5 * s, b.left()), n.y()), QPointF(std::min(n.x() + 5 * s, b.right()), n.y()));
        painter->drawRect(QRectF(n.x() - s, n.y() - s, 2 * s, 2 * s));
    };
    painter->setPen(m_anchorCount == 0 ? measureStandardPen() : measurePen());
    // Before the click a marker stands at every node as a preview; afterwards only nodes with a
    // sampled depth are left.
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
        // The preview carries a single label, the depth under the mouse, as reading a value for
        // each node on every move would be costly.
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
    return new DepthGrid2D(m_spacing / ppm(), m_radius / ppm(), m_method, m_cells, recordPose());
}

bool DepthGrid::fromDistance2D(Distance2DItem* item)
{
    auto record = item ? dynamic_cast<const DepthGrid2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("depth_grid != nullptr");
        return false;
    }
    placeFromRecord(item, *record);
    // The cells are taken from the record and the photo is not sampled again, so the grid shows
    // the values it was saved with.
    removeHotSpots();
    const double s = ppm() * record->spacing();
    m_spacing = s > 1 ? s : 1.0;
    // Kept so that saving the rebuilt grid again writes the radius it was sampled with.
    const double r = ppm() * record->radius();
    m_radius = r > 0 ? r : 0.0;
    m_method = record->sampling_method();
    m_cells = record->cells();
    appendHotSpot(QPointF(0, 0), true);
    m_anchorCount = 1;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Section line

SectionLine::SectionLine(CrossSectionItem* item, const OrthoPhotoView* view)
    : OrthoPhotoViewItem(view)
    , m_linkedItem(item)
{
    setFlag(QGraphicsItem::ItemIsSelectable);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::NoButton);
    const Orthophoto* photo = orthophoto();
    const CrossSection* section = item ? item->getCrossSection() : nullptr;
    // Without a photo or a section the item stays in the scene with an empty path.
    if (!photo || !section)
        return;
    const double H = view->sceneRect().height();
    const zk::Pose pose = section->getModelView();
    // Takes a point of the section to world coordinates, then into the photo's own frame, and
    // projects it to pixels. The projection counts y upwards, so it is subtracted from the scene
    // height.
    auto toImage = [&](const Eigen::Vector3d& local) {
        const Eigen::Vector3d global = pose.fromLocalToGlobalCoordinates(local);
        const Eigen::Vector3d inPhoto = photo->safeGlobalToLocal(global);
        const Eigen::Vector3d projected = photo->getProjection()->normalizedProjectedPoint(inPhoto);
        return QPointF(projected.x(), H - projected.y());
    };
    const QPointF origin = toImage(Eigen::Vector3d::Zero());
    QPainterPath path;
    // Each string becomes its own subpath, so separate parts of the section are not joined. The
    // points are relative to the projected section origin, which becomes the item's position.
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
    // The colour of the linked item may be translucent; the line is drawn opaque in either case.
    c.setAlpha(255);
    QPen pen(c);
    pen.setCosmetic(true);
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
    // The highlight is derived from the line's own colour, not from the common measure colour, so
    // it stands out from this particular line.
    QPen pen(highlight_color(c, settings().background_color()), selectionPenWidth, Qt::DotLine);
    pen.setCosmetic(true);
    return pen;
}

QFont SectionLine::lineFont() const
{
    QFont font(QStringLiteral("Helvetica"));
    font.setWeight(isSelected() ? 2 : 0);
    // The lower bound is 10 pixels here, higher than the 2 used for the measures.
    font.setPixelSize(int(std::lround(std::max(ppm() * settings().text_size(), 10.0))));
    return font;
}

void SectionLine::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget)
{
    // The pen depends on selection, hover and settings, so it is renewed at each painting.
    setPen(linePen());
    // The option is passed in as const, so a copy is needed to change its state.
    QStyleOptionGraphicsItem plain(*option);
    // The selection shows in the pen, not in Qt's dashed frame.
    plain.state &= ~QStyle::State_Selected;
    QGraphicsPathItem::paint(painter, &plain, widget);
}

void SectionLine::enableHover(bool enable)
{
    m_hoverEnabled = enable;
    // Removes a highlight that is showing at the moment hover is turned off.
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
    m_hovered = false;
    update(boundingRect());
}

} // namespace OrthoPhotoGraphicsItem
