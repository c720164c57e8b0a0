/*
 * Turns mouse and key input on an image scene into labelled point markers, lines and a pixel
 * region. A press starts a shape according to the current mode, moves update its rubber-band item,
 * and a release or double click finishes it, either as a signal or by merging it into the region.
 * Mode, rubber-band flag and shape items sit in a settings object that several canvases may point
 * to; without one, the mouse handlers leave the event to the base class. A marker exists both as a
 * scene item and as a list entry with the same id, so changes have to reach both.
 */
#include "ImageCanvas.h"

#include <QDateTime>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>

namespace {

// Gives a new marker a provisional id; the canvas overwrites it through setId() with one that is
// free in its own list.
unsigned g_nextNodeId = 0;

// The first canvas viewing this item's scene; all canvases of a scene share one point list.
ImageCanvas* canvasOf(const QGraphicsItem* item)
{
    if (item->scene() == nullptr)
        return nullptr;
    for (QGraphicsView* view : item->scene()->views()) {
        if (auto* canvas = qobject_cast<ImageCanvas*>(view))
            return canvas;
    }
    return nullptr;
}

// Orders the corners first, so a drag in any direction gives a valid rectangle. Corners (5, 2) and
// (3, 7) become columns 3 to 5 and rows 2 to 7, which is 3 by 6 pixels; two equal corners give a
// single pixel.
QRect integerRect(const QPoint& a, const QPoint& b)
{
    // Both corners inclusive.
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
        QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

} // namespace

IWNode::IWNode(Shape shape)
    : m_shape(shape)
    , m_id(g_nextNodeId++)
{
    setFlag(QGraphicsItem::ItemIsMovable, true);
    // Without this flag itemChange() would hear of no position changes, and a marker could be
    // dragged off the image.
    setFlag(QGraphicsItem::ItemSendsGeometryChanges, true);
    // Fixes the size on screen, so the numbers in boundingRect(), shape() and paint() are view
    // pixels around the marker's position, not image pixels.
    setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
    // Lies above the image, the region and the zoom box, which ImageWidget puts at 0, 0.4 and 0.5.
    setZValue(1.0);
    setCursor(Qt::SizeAllCursor);
}

// The delegated constructor still draws a number from the counter, which the given id then
// replaces.
IWNode::IWNode(unsigned id, const QString& name)
    : IWNode(Circle)
{
    m_id = id;
    m_label = name;
}

IWNode::~IWNode() = default;

// A marker outside a scene, or one whose entry is not in the list yet, changes just its own label.
// programmaticallyAddPoint() is in the second case and stores the label itself when it appends the
// entry.
void IWNode::setName(const QString& name)
{
    m_label = name;
    if (ImageCanvas* canvas = canvasOf(this)) {
        for (ImagePoint& p : *canvas->pointVector()) {
            if (p.id == m_id) {
                p.label = name;
                break;
            }
        }
    }
}

// Covers the symbol of radius 10 with a margin for the pen, plus the label box as paint() last
// measured it, which is empty until the first paint.
QRectF IWNode::boundingRect() const
{
    return QRectF(-12, -12, 25, 25).united(m_labelRect);
}

// Mouse hits count within a disc of radius 10, for a cross as well, so its thin lines are easy to
// grab and the label beside it takes no clicks.
QPainterPath IWNode::shape() const
{
    QPainterPath path;
    path.addEllipse(QRectF(-10, -10, 20, 20));
    return path;
}

// A pressed marker is yellow. Otherwise the parity of the clock's millisecond at paint time picks
// red or blue, so repeated repaints make the marker flicker between the two.
void IWNode::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*)
{
    QColor colour;
    if (option->state & QStyle::State_Sunken)
        colour = QColor(255, 255, 0);
    else
        colour = QDateTime::currentMSecsSinceEpoch() % 2 == 0 ? QColor(255, 0, 0) : QColor(0, 0, 255);
    QColor fill = colour;
    fill.setAlpha(127);
    painter->setPen(QPen(colour, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter->setBrush(fill);
    if (m_shape == Cross) {
        painter->drawLine(QLine(0, -10, 0, 10));
        painter->drawLine(QLine(-10, 0, 10, 0));
    } else {
        painter->drawEllipse(QRectF(-10, -10, 20, 20));
        painter->drawPoint(QPointF(0, 0));
    }
    // The anchor is (2, 11), where the text's baseline starts. The measured box begins at that
    // point and extends downwards, so it is moved up by three quarters of its height: a box 16
    // pixels high then runs from -1 to 15 instead of 11 to 27.
    const QPointF anchor = QPointF(10, 10) - QPointF(8, -1);
    QRectF box = painter->boundingRect(QRectF(anchor, QSizeF(0, 0)), Qt::AlignLeft, m_label);
    box.translate(0, -0.75 * box.height());
    // The label can be measured only with a painter at hand, so the bounds are corrected here. Qt
    // has to be told before boundingRect() starts to return something else.
    if (box != m_labelRect) {
        prepareGeometryChange();
        m_labelRect = box;
    }
    painter->setPen(QPen(Qt::black, 1));
    painter->setBrush(Qt::black);
    painter->drawRect(m_labelRect);
    painter->setPen(Qt::white);
    painter->drawText(anchor, m_label);
}

// The repaint brings up the pressed colour. The base class then lets the marker grab the mouse,
// and the canvas recognises a drag by that grabber.
void IWNode::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    update();
    QGraphicsItem::mousePressEvent(event);
}

void IWNode::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    update();
    QGraphicsItem::mouseReleaseEvent(event);
}

// Clamps a new position to the scene rectangle before it takes effect, so pos() read afterwards is
// already the clamped one. With x running from -0.5 to 639.5, a drag to 700 ends at 639.5. Outside
// a scene there is no rectangle and the position passes unchanged.
QVariant IWNode::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionChange && scene() != nullptr) {
        const QRectF r = scene()->sceneRect();
        QPointF p = value.toPointF();
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires.
        p.setX(std::clamp(p.x(), r.left(), std::max(r.left(), r.right())));
        p.setY(std::clamp(p.y(), r.top(), std::max(r.top(), r.bottom())));
        return p;
    }
    return QGraphicsItem::itemChange(change, value);
}

int QGraphicsRegionItem::_brushOrigin = 0;

QGraphicsRegionItem::~QGraphicsRegionItem() = default;

// The origin changes between repaints, which makes the fill pattern wander across the selected
// area.
void QGraphicsRegionItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget)
{
    painter->setBrushOrigin(_brushOrigin, 0);
    QGraphicsPathItem::paint(painter, option, widget);
}

// A null list is replaced by a fresh one, so m_points is never null. Canvases built with the same
// list edit the same points.
ImageCanvas::ImageCanvas(std::shared_ptr<ImagePointVector> points, QWidget* parent)
    : QGraphicsView(parent)
    , m_points(points ? std::move(points) : std::make_shared<ImagePointVector>())
    , m_backgroundTile(16, 16)
{
    // Registered by name so that these types can travel through queued signal connections.
    qRegisterMetaType<ImagePoint>("ImagePoint");
    qRegisterMetaType<ImageCanvas::SelectionMode>("ImageCanvas::SelectionMode");
    m_backgroundTile.fill(Qt::white);
    {
        // The inner block ends the painter before the pixmap serves as a brush. Two grey squares
        // of 8 by 8 on the diagonal of the white 16 by 16 tile repeat as a checkerboard.
        QPainter painter(&m_backgroundTile);
        painter.fillRect(0, 0, 8, 8, Qt::lightGray);
        painter.fillRect(8, 8, 8, 8, Qt::lightGray);
    }
    QPalette pal = palette();
    pal.setBrush(backgroundRole(), QBrush(m_backgroundTile));
    setPalette(pal);
    setDragMode(QGraphicsView::NoDrag);
    // Zooming keeps the scene point under the cursor in place.
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setWindowTitle(QStringLiteral("ImageWidget"));
    setCursor(Qt::CrossCursor);
    // Moves must also arrive with no button held, for currentPoint() and for the open edge of a
    // polygon.
    setMouseTracking(true);
}

ImageCanvas::~ImageCanvas() = default;

ImageCanvas::SelectionMode ImageCanvas::getSelectionMode() const
{
    return m_shared != nullptr ? SelectionMode(m_shared->selectionMode) : NoSelection;
}

bool ImageCanvas::isRubberBanding() const
{
    return m_shared != nullptr && m_shared->rubberBanding;
}

void ImageCanvas::setNodeShape(IWNode::Shape shape)
{
    if (m_shared != nullptr)
        m_shared->nodeShape = shape;
}

// The early return also ends the exchange when two canvases forward selectionModeChanged() to each
// other: the second one finds the shared mode already set and emits nothing.
void ImageCanvas::setSelectionMode(SelectionMode mode)
{
    if (m_shared == nullptr || m_shared->selectionMode == mode)
        return;
    m_shared->rubberBanding = false;
    m_shared->selectionMode = mode;
    Q_EMIT selectionModeChanged(mode);
}

QList<ImagePoint> ImageCanvas::getPointList() const
{
    return QList<ImagePoint>(m_points->begin(), m_points->end());
}

int ImageCanvas::getNumPoints() const
{
    return int(m_points->size());
}

// Picks the markers out of the scene, topmost first, by their type number, which is what makes the
// static_cast valid. The result is a separate list, so a caller may delete markers while walking
// through it.
QList<IWNode*> ImageCanvas::nodes() const
{
    QList<IWNode*> out;
    if (scene() == nullptr)
        return out;
    for (QGraphicsItem* item : scene()->items(Qt::DescendingOrder)) {
        if (item->type() == IWNode::Type)
            out.push_back(static_cast<IWNode*>(item));
    }
    return out;
}

// Searches the scene, not the point list, so the result is null without a scene even if the list
// has an entry with this id.
IWNode* ImageCanvas::findPoint(unsigned id) const
{
    for (IWNode* node : nodes()) {
        if (node->getId() == id)
            return node;
    }
    return nullptr;
}

// Among markers with equal labels the topmost one is returned.
IWNode* ImageCanvas::findPoint(const QString& label) const
{
    for (IWNode* node : nodes()) {
        if (node->name() == label)
            return node;
    }
    return nullptr;
}

// Finds the smallest unused id. The list is not sorted, so each hit restarts the scan with the
// next candidate: ids 1, 0, 3 rule out 0, then 1, and a full pass without a 2 returns 2. An empty
// list gives 0.
unsigned ImageCanvas::find_next_free_id() const
{
    unsigned candidate = 0;
    for (auto it = m_points->begin(); it != m_points->end();) {
        if (it->id == candidate) {
            ++candidate;
            it = m_points->begin();
        } else {
            ++it;
        }
    }
    return candidate;
}

// Counts up from 1 and reuses gaps, so the labels 1, 3 and north lead to 2.
QString ImageCanvas::find_next_free_label() const
{
    for (unsigned n = 1;; ++n) {
        const QString candidate = QString::number(n);
        const bool used = std::any_of(
            m_points->begin(), m_points->end(), [&](const ImagePoint& p) { return p.label == candidate; });
        if (!used)
            return candidate;
    }
}

// The iterator points into the shared list and may become invalid when a point is added or erased,
// so look it up anew after such a change. An unknown id gives end().
ImagePointVector::iterator ImageCanvas::entryOf(unsigned id) const
{
    return std::find_if(m_points->begin(), m_points->end(), [id](const ImagePoint& p) { return p.id == id; });
}

// Creates the marker and its list entry under one id and returns that id, which may differ from
// the requested one: with 0 and 1 in use, a request for 1 yields 2.
unsigned ImageCanvas::programmaticallyAddPoint(const ImagePoint& point, unsigned id)
{
    // A second point with an id in use could never be told apart from the first.
    const unsigned used = id == unsigned(-1) || entryOf(id) != m_points->end() ? find_next_free_id() : id;
    auto* node = new IWNode(IWNode::Shape(m_shared != nullptr ? m_shared->nodeShape : IWNode::Circle));
    node->setId(used);
    if (scene() != nullptr)
        scene()->addItem(node);
    node->setPos(point.position);
    const QString label = point.label.isEmpty() ? find_next_free_label() : point.label;
    node->setName(label);
    m_points->push_back(ImagePoint(point.position, label, used));
    return used;
}

// newPoint() passes on the caller's record as it came, perhaps without id or label. itemAdded()
// carries the id really in use, with which findPoint() gets the finished marker.
void ImageCanvas::addPoint(const ImagePoint& point)
{
    const unsigned id = programmaticallyAddPoint(point, point.id);
    Q_EMIT newPoint(point);
    Q_EMIT itemAdded(id);
    Q_EMIT itemsChanged();
}

// Appends to the points already there; call clearPoints() first for a replacement. The last signal
// fires even for an empty list.
void ImageCanvas::setPointList(const QList<ImagePoint>& points)
{
    for (const ImagePoint& p : points)
        addPoint(p);
    Q_EMIT itemsChanged();
}

// Works without signals. The scene decides: with no marker of this id nothing changes and the
// result is false. removeItem() hands the marker back to the caller, so it is deleted here.
bool ImageCanvas::programmaticallyRemovePoint(unsigned id)
{
    IWNode* node = findPoint(id);
    if (node == nullptr)
        return false;
    const auto entry = entryOf(id);
    if (entry != m_points->end())
        m_points->erase(entry);
    scene()->removeItem(node);
    delete node;
    return true;
}

// Deletes the marker, so the caller's pointer is dead afterwards. itemAboutToBeRemoved() comes
// while marker and entry can still be looked up, itemRemoved() when neither can.
void ImageCanvas::removePoint(IWNode* node)
{
    if (node == nullptr)
        return;
    const unsigned id = node->getId();
    Q_EMIT itemAboutToBeRemoved(id);
    if (node->scene() != nullptr)
        node->scene()->removeItem(node);
    // Copied while the marker exists, because the signal below needs its position, label and id.
    const ImagePoint record = node->toImagePoint();
    const auto entry = entryOf(id);
    if (entry != m_points->end())
        m_points->erase(entry);
    Q_EMIT itemRemoved(record);
    delete node;
    Q_EMIT itemsChanged();
}

// Removes the marker with the point's id, if there is one, and adds the point under the smallest
// free id, which need not be the old one. With ids 0 and 2, replacing 2 gives the new marker id 1,
// so go on with the returned marker.
IWNode* ImageCanvas::replacePointR(const ImagePoint& point)
{
    if (IWNode* old = findPoint(point.id))
        removePoint(old);
    const unsigned id = programmaticallyAddPoint(point, unsigned(-1));
    Q_EMIT itemsChanged();
    return findPoint(id);
}

void ImageCanvas::replacePoint(const ImagePoint& point)
{
    replacePointR(point);
}

// scene() needs no check inside the loop, since nodes() is empty without a scene.
void ImageCanvas::clearPointsWithoutSignal()
{
    for (IWNode* node : nodes()) {
        scene()->removeItem(node);
        delete node;
    }
    m_points->clear();
}

void ImageCanvas::clearPoints()
{
    clearPointsWithoutSignal();
    Q_EMIT itemsChanged();
}

// Reports the visible part of the scene and how many scene units one view pixel spans, cut to an
// integer: 1000 units across 300 pixels give 3, while a zoomed-in view gives 0.
void ImageCanvas::reportViewport(const QRectF& widgetRect)
{
    QPainterPath path;
    path.addRect(widgetRect);
    const QRectF visible = mapToScene(path).boundingRect();
    const int width = viewport()->rect().normalized().width();
    // A viewport without width has no scale to report; 1 keeps a zoom box border visible.
    const int margins = width > 0 ? int(visible.width() / width) : 1;
    Q_EMIT viewportChanged(visible);
    Q_EMIT rectMarginsChanged(margins);
}

// Zooms by 2 to the given power: 1 doubles, -1 halves, and 0 keeps the scale but still reports the
// viewport. A step that would leave the range from 0.02 to 100 is dropped whole, not shortened.
void ImageCanvas::handleZoom(double power)
{
    const double f = std::pow(2.0, power);
    // Tries the step on a copy of the transform. The width of a mapped unit square stays
    // meaningful when the view is turned by 90 degrees, where the matrix's own horizontal scale
    // entry is 0.
    const qreal width = transform().scale(f, f).mapRect(QRectF(0, 0, 1, 1)).width();
    if (width < 0.02 || width > 100)
        return;
    scale(f, f);
    reportViewport(QRectF(rect()).adjusted(-0.5, -0.5, -0.5, -0.5));
}

// Takes a direct factor instead of a power, stops shrinking at 0.07 already, and reports the
// visible area without the margins.
void ImageCanvas::scaleView(double factor)
{
    const qreal width = transform().scale(factor, factor).mapRect(QRectF(0, 0, 1, 1)).width();
    if (width < 0.07 || width > 100)
        return;
    scale(factor, factor);
    Q_EMIT viewportChanged(mapToScene(rect()).boundingRect());
}

// Scrolling by code, such as centerOn(), comes through here too, so listeners can follow it as
// they follow the scroll bars.
void ImageCanvas::scrollContentsBy(int dx, int dy)
{
    // Holds repaints back until both the scroll and the listeners' reaction to the new area are
    // done.
    setUpdatesEnabled(false);
    QGraphicsView::scrollContentsBy(dx, dy);
    reportViewport(QRectF(viewport()->rect()).adjusted(-0.5, -0.5, 0, 0));
    setUpdatesEnabled(true);
}

// Shift adds, Alt subtracts, both together intersect, and neither replaces. If the region has
// columns 0 to 9 and the new shape 5 to 14, the results are 0 to 14, 0 to 4, 5 to 9 and 5 to 14 in
// that order.
void ImageCanvas::combineRegions(const QRegion& region, const Qt::KeyboardModifiers& modifiers)
{
    if (m_shared == nullptr || m_shared->regionItem == nullptr)
        return;
    QRegion& current = m_shared->regionItem->region;
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool alt = modifiers & Qt::AltModifier;
    if (shift && alt)
        current = current.intersected(region);
    else if (shift)
        current = current.united(region);
    else if (alt)
        current = current.subtracted(region);
    else
        current = region;
    // Cuts off what was drawn beyond the scene, whichever way the shapes were combined.
    current = current.intersected(sceneRect().toRect());
    updateRegion();
}

// Has to follow a change to the region, because the item draws its path and not the region itself.
void ImageCanvas::updateRegion()
{
    if (m_shared == nullptr || m_shared->regionItem == nullptr)
        return;
    QPainterPath path;
    path.addRegion(m_shared->regionItem->region);
    m_shared->regionItem->setPath(path);
    Q_EMIT regionChanged();
}

// Rounds to whole image pixels; their centres lie on integers, so 2.7 belongs to pixel 3. Callers
// must have checked m_shared, which is used here unchecked.
void ImageCanvas::startRubberBand(const QPointF& scenePos)
{
    m_startPoint = scenePos.toPoint();
    m_endPoint = m_startPoint;
    m_shared->rubberBanding = true;
}

void ImageCanvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton && event->modifiers() == Qt::AltModifier)
        resetTransform();
    if (m_shared == nullptr) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    // While a shape is open, further presses are swallowed; a polygon takes its next corner from
    // the release instead.
    if (m_shared->rubberBanding)
        return;
    const QPointF p = mapToScene(event->pos());
    const bool left = event->button() == Qt::LeftButton;
    switch (getSelectionMode()) {
    case PointSelection: {
        IWNode* node = nullptr;
        // items() returns the topmost item first, so of overlapping markers the one in front is
        // taken.
        for (QGraphicsItem* item : items(event->pos())) {
            if (item->type() == IWNode::Type) {
                node = static_cast<IWNode*>(item);
                break;
            }
        }
        if (node != nullptr && event->button() == Qt::RightButton) {
            removePoint(node);
            return;
        }
        if (node != nullptr && left)
            Q_EMIT itemChanged(node->getId());
        break;
    }
    case LineSelection:
        if (left && m_shared->lineItem != nullptr) {
            startRubberBand(p);
            m_shared->lineItem->setLine(QLineF(m_startPoint, m_endPoint));
            m_shared->lineItem->show();
        }
        break;
    case RectangleSelection:
        if (left && m_shared->rectItem != nullptr) {
            startRubberBand(p);
            m_shared->rectItem->setRect(integerRect(m_startPoint, m_endPoint));
            m_shared->rectItem->show();
        }
        break;
    case PolygonSelection:
        if (left && m_shared->polygonItem != nullptr) {
            startRubberBand(p);
            // Starts with two equal points, because mouseMoveEvent() overwrites the last one and
            // the first corner must survive that.
            m_shared->polygonItem->setPolygon(QPolygonF(QVector<QPointF> { QPointF(m_endPoint), QPointF(m_endPoint) }));
            m_shared->polygonItem->show();
        }
        break;
    case FreehandSelection:
        if (left && m_shared->pathItem != nullptr) {
            startRubberBand(p);
            QPainterPath path;
            path.moveTo(m_endPoint);
            m_shared->pathItem->setPath(path);
            m_shared->pathItem->show();
        }
        break;
    case NoSelection:
        break;
    }
    // Lets the scene see the press, so that a marker under the cursor can grab the mouse.
    QGraphicsView::mousePressEvent(event);
}

// Serves three cases in turn: dragging a marker, extending the open shape, and otherwise reporting
// the cursor's position while it is over the scene rectangle.
void ImageCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (m_shared == nullptr) {
        QGraphicsView::mouseMoveEvent(event);
        return;
    }
    const QPointF p = mapToScene(event->pos());
    const SelectionMode mode = getSelectionMode();
    QGraphicsItem* grabber = scene() != nullptr ? scene()->mouseGrabberItem() : nullptr;
    if (mode == PointSelection && grabber != nullptr) {
        // The list takes the marker's position after this move, so it never lags behind the marker.
        QGraphicsView::mouseMoveEvent(event);
        if (grabber->type() == IWNode::Type) {
            auto* node = static_cast<IWNode*>(grabber);
            const auto entry = entryOf(node->getId());
            if (entry != m_points->end())
                entry->position = node->pos();
            Q_EMIT itemChanged(node->getId());
        }
        Q_EMIT itemsChanged();
        return;
    }
    if (m_shared->rubberBanding) {
        // Line, rectangle and freehand outline grow while the left button is held. A polygon is
        // handled apart from this, as its open edge follows the cursor between clicks.
        if (event->buttons() & Qt::LeftButton) {
            if (mode == LineSelection && m_shared->lineItem != nullptr) {
                m_endPoint = p.toPoint();
                m_shared->lineItem->setLine(QLineF(m_startPoint, m_endPoint));
            } else if (mode == RectangleSelection && m_shared->rectItem != nullptr) {
                m_endPoint = p.toPoint();
                m_shared->rectItem->setRect(integerRect(m_startPoint, m_endPoint));
            } else if (mode == FreehandSelection && m_shared->pathItem != nullptr) {
                m_endPoint = p.toPoint();
                QPainterPath path = m_shared->pathItem->path();
                path.lineTo(m_endPoint);
                m_shared->pathItem->setPath(path);
            }
        }
        if (mode == PolygonSelection && m_shared->polygonItem != nullptr
            && !m_shared->polygonItem->polygon().isEmpty()) {
            m_endPoint = p.toPoint();
            QPolygonF polygon = m_shared->polygonItem->polygon();
            polygon.last() = m_endPoint;
            m_shared->polygonItem->setPolygon(polygon);
        }
    } else if (sceneRect().contains(p)) {
        Q_EMIT currentPoint(event->globalPos(), p);
    }
    QGraphicsView::mouseMoveEvent(event);
}

// Finishes the open shape, except that a polygon gains a corner and stays open. A line is
// announced through newLine(), while rectangles and freehand outlines go into the region. Line and
// rectangle end at the point of the last move, so a click without a move gives a rectangle of one
// pixel.
void ImageCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_shared != nullptr && m_shared->rubberBanding) {
        const QPointF p = mapToScene(event->pos());
        switch (getSelectionMode()) {
        case LineSelection:
            m_shared->rubberBanding = false;
            m_shared->lineItem->hide();
            Q_EMIT newLine(m_startPoint, m_endPoint);
            break;
        case RectangleSelection:
            // Cleared first, so that listeners to regionChanged() no longer see a rubber band in
            // progress.
            m_shared->rubberBanding = false;
            m_shared->rectItem->hide();
            combineRegions(QRegion(integerRect(m_startPoint, m_endPoint)), event->modifiers());
            break;
        case PolygonSelection: {
            m_startPoint = p.toPoint();
            m_endPoint = m_startPoint;
            QPolygonF polygon = m_shared->polygonItem->polygon();
            // Adds a new last point for the cursor to move. Press and release at A give A, A, A;
            // moving to B gives A, A, B; releasing there gives A, A, B, B. The repeated points
            // enclose no area.
            polygon.append(m_endPoint);
            m_shared->polygonItem->setPolygon(polygon);
            break;
        }
        case FreehandSelection: {
            QPainterPath path = m_shared->pathItem->path();
            // Joins the end to the start. The odd-even rule below then leaves out areas that the
            // outline goes round twice.
            path.closeSubpath();
            m_shared->pathItem->setPath(path);
            m_shared->rubberBanding = false;
            m_shared->pathItem->hide();
            const QPolygon outline = path.toFillPolygon(QTransform()).toPolygon();
            combineRegions(QRegion(outline, Qt::OddEvenFill), event->modifiers());
            break;
        }
        default:
            break;
        }
    } else if (m_shared != nullptr && getSelectionMode() == PointSelection && scene() != nullptr) {
        // A dragged marker's final position, in case the release lands beside the last move.
        if (QGraphicsItem* grabber = scene()->mouseGrabberItem(); grabber && grabber->type() == IWNode::Type) {
            // The grabber is fetched before this call, which makes the scene let go of it, and its
            // position is read afterwards, when it is final.
            QGraphicsView::mouseReleaseEvent(event);
            const auto* node = static_cast<IWNode*>(grabber);
            const auto entry = entryOf(node->getId());
            if (entry != m_points->end() && entry->position != node->pos()) {
                entry->position = node->pos();
                Q_EMIT itemChanged(node->getId());
                Q_EMIT itemsChanged();
            }
            return;
        }
    }
    QGraphicsView::mouseReleaseEvent(event);
}

// Closes a polygon or sets a new point. Qt delivers press and release of the first click before
// the double click, so that release has already added the polygon's final corner.
void ImageCanvas::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (m_shared != nullptr && event->button() == Qt::LeftButton) {
        const SelectionMode mode = getSelectionMode();
        if (mode == PolygonSelection && m_shared->rubberBanding) {
            m_shared->rubberBanding = false;
            m_shared->polygonItem->hide();
            combineRegions(QRegion(m_shared->polygonItem->polygon().toPolygon(), Qt::OddEvenFill), event->modifiers());
        } else if (mode == PointSelection) {
            // The id is free, so the call below keeps it. The label stays empty for that call to
            // choose, and newPoint() passes the record on with the label still empty.
            const ImagePoint record(mapToScene(event->pos()), QString(), find_next_free_id());
            const unsigned id = programmaticallyAddPoint(record, record.id);
            Q_EMIT newPoint(record);
            Q_EMIT itemAdded(id);
            Q_EMIT itemsChanged();
        }
    }
    QGraphicsView::mouseDoubleClickEvent(event);
}

// A usual wheel notch of 120 gives the power 0.15, a factor of about 1.11. The event is accepted
// even while zooming is off, which keeps it from reaching a parent widget.
void ImageCanvas::wheelEvent(QWheelEvent* event)
{
    if (m_wheelEnabled)
        handleZoom(event->angleDelta().y() / 800.0);
    event->accept();
}

void ImageCanvas::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Held back from the base class; ImageWidget gives Z and Space their effect in its own
    // handlers.
    if (key == Qt::Key_Space || key == Qt::Key_Z || key == Qt::Key_Enter)
        return;
    static constexpr std::pair<int, SelectionMode> modeKeys[] = {
        { Qt::Key_N, NoSelection },
        { Qt::Key_M, PointSelection },
        { Qt::Key_L, LineSelection },
        { Qt::Key_R, RectangleSelection },
        { Qt::Key_P, PolygonSelection },
        { Qt::Key_F, FreehandSelection },
    };
    for (const auto& [modeKey, mode] : modeKeys) {
        if (key == modeKey) {
            setSelectionMode(mode);
            return;
        }
    }
    switch (key) {
    case Qt::Key_Plus:
        handleZoom(0.1);
        return;
    case Qt::Key_Minus:
        handleZoom(-0.1);
        return;
    case Qt::Key_Left:
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - 20);
        return;
    case Qt::Key_Right:
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + 20);
        return;
    case Qt::Key_Up:
        verticalScrollBar()->setValue(verticalScrollBar()->value() - 20);
        return;
    case Qt::Key_Down:
        verticalScrollBar()->setValue(verticalScrollBar()->value() + 20);
        return;
    case Qt::Key_Shift:
        // Hand dragging needs the left button, which the other modes use to draw their shapes.
        if (getSelectionMode() == NoSelection || getSelectionMode() == PointSelection)
            setDragMode(QGraphicsView::ScrollHandDrag);
        return;
    default:
        QGraphicsView::keyPressEvent(event);
    }
}

// Escape drops the open shape and leaves the region alone, as merging happens only on release or
// double click. Letting go of Shift ends hand dragging whatever the mode.
void ImageCanvas::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_shared != nullptr) {
            m_shared->rubberBanding = false;
            for (QGraphicsItem* item : std::initializer_list<QGraphicsItem*> {
                     m_shared->lineItem, m_shared->rectItem, m_shared->polygonItem, m_shared->pathItem }) {
                if (item != nullptr)
                    item->hide();
            }
        }
        return;
    }
    if (event->key() == Qt::Key_Shift) {
        setDragMode(QGraphicsView::NoDrag);
        return;
    }
    QGraphicsView::keyReleaseEvent(event);
}

// The signal has the same name but no parameters, so connecting to it takes qOverload<>().
void ImageCanvas::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    Q_EMIT resizeEvent();
}
