#include "ImageCanvas.h"

#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QPainter>

#include <set>

namespace {
constexpr qreal kMarkerRadius = 6.0;
}

IWNode::IWNode(unsigned id, const QString& name)
    : m_id(id)
    , m_name(name)
{
    setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
    setZValue(10.0);
}

void IWNode::setName(const QString& name)
{
    prepareGeometryChange();
    m_name = name;
    update();
}

QRectF IWNode::boundingRect() const
{
    // The label sits to the upper right; room for some ten characters of the default font.
    return QRectF(-kMarkerRadius - 1, -kMarkerRadius - 18, 2 * kMarkerRadius + 90, 2 * kMarkerRadius + 20);
}

void IWNode::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPen outline(Qt::black, 3.0);
    QPen inner(Qt::yellow, 1.5);
    for (const QPen& pen : { outline, inner }) {
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(QPointF(0, 0), kMarkerRadius, kMarkerRadius);
        painter->drawLine(QPointF(-kMarkerRadius, 0), QPointF(kMarkerRadius, 0));
        painter->drawLine(QPointF(0, -kMarkerRadius), QPointF(0, kMarkerRadius));
    }
    const QRectF textRect(kMarkerRadius + 2, -kMarkerRadius - 16, 86, 16);
    painter->setPen(Qt::black);
    painter->drawText(textRect.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, m_name);
    painter->setPen(Qt::yellow);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, m_name);
}

ImageCanvas::ImageCanvas(QObject* parent)
    : QGraphicsScene(parent)
{
    qRegisterMetaType<ImagePoint>("ImagePoint");
}

ImageCanvas::~ImageCanvas() = default;

QList<IWNode*> ImageCanvas::nodes() const
{
    QList<IWNode*> out;
    // Insertion order: items() sorts by stacking, which is insertion order for equal z values.
    const QList<QGraphicsItem*> all = items(Qt::AscendingOrder);
    for (QGraphicsItem* item : all) {
        if (item->type() == IWNode::Type)
            out.push_back(static_cast<IWNode*>(item));
    }
    return out;
}

QList<ImagePoint> ImageCanvas::getPointList() const
{
    QList<ImagePoint> out;
    for (const IWNode* node : nodes())
        out.push_back(node->toImagePoint());
    return out;
}

IWNode* ImageCanvas::findPoint(unsigned id) const
{
    for (IWNode* node : nodes()) {
        if (node->getId() == id)
            return node;
    }
    return nullptr;
}

IWNode* ImageCanvas::findPoint(const QString& label) const
{
    for (IWNode* node : nodes()) {
        if (node->name() == label)
            return node;
    }
    return nullptr;
}

unsigned ImageCanvas::find_next_free_id() const
{
    std::set<unsigned> used;
    for (const IWNode* node : nodes())
        used.insert(node->getId());
    unsigned id = 0;
    while (used.count(id) != 0)
        ++id;
    return id;
}

QString ImageCanvas::find_next_free_label() const
{
    std::set<QString> used;
    for (const IWNode* node : nodes())
        used.insert(node->name());
    for (unsigned n = 1;; ++n) {
        const QString candidate = QString::number(n);
        if (used.count(candidate) == 0)
            return candidate;
    }
}

unsigned ImageCanvas::programmaticallyAddPoint(const ImagePoint& point, unsigned id)
{
    const unsigned used = id == unsigned(-1) ? find_next_free_id() : id;
    auto* node = new IWNode(used, point.label.isEmpty() ? find_next_free_label() : point.label);
    node->setPos(point.position);
    addItem(node);
    return used;
}

void ImageCanvas::addPoint(const ImagePoint& point)
{
    const unsigned id = programmaticallyAddPoint(point, point.id);
    Q_EMIT newPoint(findPoint(id)->toImagePoint());
    Q_EMIT itemAdded(id);
    Q_EMIT itemsChanged();
}

bool ImageCanvas::programmaticallyRemovePoint(unsigned id)
{
    IWNode* node = findPoint(id);
    if (node == nullptr)
        return false;
    if (m_dragged == node)
        m_dragged = nullptr;
    removeItem(node);
    delete node;
    return true;
}

void ImageCanvas::clearPointsWithoutSignal()
{
    m_dragged = nullptr;
    for (IWNode* node : nodes()) {
        removeItem(node);
        delete node;
    }
}

void ImageCanvas::clearPoints()
{
    clearPointsWithoutSignal();
    Q_EMIT itemsChanged();
}

IWNode* ImageCanvas::nodeAt(const QGraphicsSceneMouseEvent* event) const
{
    const QList<QGraphicsView*> all = views();
    const QTransform transform = all.isEmpty() ? QTransform() : all.front()->transform();
    // Markers ignore the view's scale: hit their ring, not the label box.
    for (QGraphicsItem* item : items(event->scenePos(), Qt::IntersectsItemBoundingRect, Qt::DescendingOrder, transform)) {
        if (item->type() != IWNode::Type)
            continue;
        const QPointF local = item->deviceTransform(transform).inverted().map(transform.map(event->scenePos()));
        if (local.x() * local.x() + local.y() * local.y() <= (kMarkerRadius + 2) * (kMarkerRadius + 2))
            return static_cast<IWNode*>(item);
    }
    return nullptr;
}

void ImageCanvas::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    if (m_mode != PointSelection) {
        QGraphicsScene::mousePressEvent(event);
        return;
    }
    IWNode* node = nodeAt(event);
    if (node == nullptr) {
        QGraphicsScene::mousePressEvent(event);
        return;
    }
    event->accept();
    if (event->button() == Qt::LeftButton) {
        m_dragged = node;
        Q_EMIT itemChanged(node->getId());
    } else if (event->button() == Qt::RightButton) {
        const ImagePoint removed = node->toImagePoint();
        programmaticallyRemovePoint(removed.id);
        Q_EMIT itemRemoved(removed);
        Q_EMIT itemsChanged();
    }
}

void ImageCanvas::mouseMoveEvent(QGraphicsSceneMouseEvent* event)
{
    Q_EMIT currentPoint(event->screenPos(), event->scenePos());
    if (m_dragged != nullptr && (event->buttons() & Qt::LeftButton)) {
        m_dragged->setPos(event->scenePos());
        Q_EMIT itemChanged(m_dragged->getId());
        event->accept();
        return;
    }
    QGraphicsScene::mouseMoveEvent(event);
}

void ImageCanvas::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    if (m_dragged != nullptr && event->button() == Qt::LeftButton) {
        m_dragged = nullptr;
        Q_EMIT itemsChanged();
        event->accept();
        return;
    }
    QGraphicsScene::mouseReleaseEvent(event);
}

void ImageCanvas::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event)
{
    if (m_mode == PointSelection && event->button() == Qt::LeftButton && nodeAt(event) == nullptr) {
        const unsigned id = programmaticallyAddPoint(ImagePoint(event->scenePos(), QString()), unsigned(-1));
        event->accept();
        Q_EMIT itemAdded(id);
        Q_EMIT itemsChanged();
        return;
    }
    QGraphicsScene::mouseDoubleClickEvent(event);
}
