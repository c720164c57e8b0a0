#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsItem>
#include <QGraphicsPathItem>
#include <QGraphicsView>
#include <QList>
#include <QMetaType>
#include <QPixmap>
#include <QPointF>
#include <QRegion>
#include <QString>

#include <memory>
#include <vector>

class QGraphicsLineItem;
class QGraphicsPolygonItem;
class QGraphicsRectItem;

// One marker as a value: image position, label and id; the id with all bits set means "not chosen".
struct ZK_WIDGETS_EXPORT ImagePoint
{
    ImagePoint() = default;
    ImagePoint(const QPointF& p, const QString& l, unsigned i = unsigned(-1))
        : position(p)
        , label(l)
        , id(i)
    {
    }

    QPointF position;
    QString label;
    unsigned id = unsigned(-1);
};
Q_DECLARE_METATYPE(ImagePoint)

using ImagePointVector = std::vector<ImagePoint>;

// A point marker on the image: a cross or a ring with its label beside it, the same size on screen
// at every zoom. Its position is kept inside the scene rectangle.
class ZK_WIDGETS_EXPORT IWNode : public QGraphicsItem
{
public:
    enum Shape {
        Cross = 0,
        Circle = 1,
    };

    explicit IWNode(Shape shape = Circle);
    // Kept for callers that know the id and label at once.
    IWNode(unsigned id, const QString& name);
    ~IWNode() override;

    unsigned getId() const { return m_id; }
    void setId(unsigned id) { m_id = id; }
    QString name() const { return m_label; }
    // Also renames the entry of this marker in the canvas's point list.
    void setName(const QString& name);
    Shape markerShape() const { return m_shape; }
    ImagePoint toImagePoint() const { return ImagePoint(pos(), m_label, m_id); }

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    static constexpr int Type = UserType + 1;
    int type() const override { return Type; }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    Shape m_shape = Circle;
    QString m_label;
    unsigned m_id = 0;
    QRectF m_labelRect;
};

// The selected pixels, drawn as their outline with a brush whose origin drifts with _brushOrigin.
class ZK_WIDGETS_EXPORT QGraphicsRegionItem : public QGraphicsPathItem
{
public:
    QGraphicsRegionItem() = default;
    ~QGraphicsRegionItem() override;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    QRegion region;
    static int _brushOrigin;
};

// What the main view and its zoom window share: mode, rubber-band state, marker shape and items.
class ZK_WIDGETS_EXPORT IWSharedSettings
{
public:
    IWSharedSettings() = default;
    IWSharedSettings(const IWSharedSettings&) = default;
    IWSharedSettings(IWSharedSettings&&) = default;
    IWSharedSettings& operator=(const IWSharedSettings&) = default;
    IWSharedSettings& operator=(IWSharedSettings&&) = default;

    int nodeShape = IWNode::Circle;
    bool rubberBanding = false;
    int selectionMode = 0;
    QGraphicsLineItem* lineItem = nullptr;
    QGraphicsRectItem* rectItem = nullptr;
    QGraphicsPolygonItem* polygonItem = nullptr;
    QGraphicsPathItem* pathItem = nullptr;
    QGraphicsRegionItem* regionItem = nullptr;
};

// A zoomable view of an image scene (scene units are image pixels) on which the user picks labelled
// points, draws a line and builds a pixel region from rectangles, polygons and freehand outlines.
class ZK_WIDGETS_EXPORT ImageCanvas : public QGraphicsView
{
    Q_OBJECT

public:
    enum SelectionMode {
        NoSelection = 0,
        PointSelection = 1,
        LineSelection = 2,
        RectangleSelection = 3,
        PolygonSelection = 4,
        FreehandSelection = 5,
    };
    Q_ENUM(SelectionMode)

    explicit ImageCanvas(std::shared_ptr<ImagePointVector> points = nullptr, QWidget* parent = nullptr);
    ~ImageCanvas() override;

    void setSharedSettings(IWSharedSettings* settings) { m_shared = settings; }
    IWSharedSettings* sharedSettings() const { return m_shared; }
    SelectionMode getSelectionMode() const;
    SelectionMode selectionMode() const { return getSelectionMode(); }
    bool isRubberBanding() const;
    QPoint getStartPoint() const { return m_startPoint; }
    QPoint getCurrentPoint() const { return m_endPoint; }
    void setNodeShape(IWNode::Shape shape);
    void setSelectionMode(SelectionMode mode);

    const std::shared_ptr<ImagePointVector>& pointVector() const { return m_points; }
    QList<ImagePoint> getPointList() const;
    int getNumPoints() const;
    QList<IWNode*> nodes() const;
    IWNode* findPoint(unsigned id) const;
    IWNode* findPoint(const QString& label) const;

    void addPoint(const ImagePoint& point);
    void setPointList(const QList<ImagePoint>& points);
    // Without signals; id -1 takes the next free id, an empty label the next free label.
    unsigned programmaticallyAddPoint(const ImagePoint& point, unsigned id);
    bool programmaticallyRemovePoint(unsigned id);
    void removePoint(IWNode* node);
    IWNode* replacePointR(const ImagePoint& point);
    void replacePoint(const ImagePoint& point);
    void clearPoints();
    void clearPointsWithoutSignal();

    unsigned find_next_free_id() const;
    QString find_next_free_label() const;

    void handleZoom(double power);

Q_SIGNALS:
    void viewportChanged(const QRectF& r);
    void rectMarginsChanged(const int& marginsSize);
    void itemsChanged();
    void itemChanged(unsigned id);
    void itemAboutToBeRemoved(unsigned id);
    void itemRemoved(const ImagePoint& point);
    void itemAdded(unsigned id);
    void newPoint(const ImagePoint& point);
    // Global screen position of the cursor and its image position.
    void currentPoint(QPoint globalPos, QPointF point);
    void newLine(QPoint start, QPoint end);
    void regionChanged();
    void selectionModeChanged(ImageCanvas::SelectionMode mode);
    void resizeEvent();

protected:
    void enableWheelEvent(bool enabled) { m_wheelEnabled = enabled; }
    bool isWheelEnabled() const { return m_wheelEnabled; }
    void scaleView(double factor);
    void combineRegions(const QRegion& region, const Qt::KeyboardModifiers& modifiers);
    void updateRegion();

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void reportViewport(const QRectF& widgetRect);
    void startRubberBand(const QPointF& scenePos);
    ImagePointVector::iterator entryOf(unsigned id) const;

    QPoint m_startPoint;
    QPoint m_endPoint;
    IWSharedSettings* m_shared = nullptr;
    std::shared_ptr<ImagePointVector> m_points;
    QPixmap m_backgroundTile;
    bool m_wheelEnabled = true;
};
