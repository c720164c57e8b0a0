#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QString>

// One marker as a value: image position, label and id.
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

// A point marker on the image: a cross in a ring with its label beside it, the same size on screen
// at every zoom.
class ZK_WIDGETS_EXPORT IWNode : public QGraphicsItem
{
public:
    IWNode(unsigned id, const QString& name);

    unsigned getId() const { return m_id; }
    QString name() const { return m_name; }
    void setName(const QString& name);
    ImagePoint toImagePoint() const { return ImagePoint(pos(), m_name, m_id); }

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    static constexpr int Type = UserType + 71;
    int type() const override { return Type; }

private:
    unsigned m_id;
    QString m_name;
};

// The scene of an ImageWidget: the image and its point markers.
class ZK_WIDGETS_EXPORT ImageCanvas : public QGraphicsScene
{
    Q_OBJECT

public:
    enum SelectionMode {
        NoSelection = 0,
        PointSelection = 1,
        LineSelection = 2,
        RectangleSelection = 3,
        PolygonSelection = 4,
        PathSelection = 5,
    };

    explicit ImageCanvas(QObject* parent = nullptr);
    ~ImageCanvas() override;

    void setSelectionMode(SelectionMode mode) { m_mode = mode; }
    SelectionMode selectionMode() const { return m_mode; }

    QList<ImagePoint> getPointList() const;
    QList<IWNode*> nodes() const;
    IWNode* findPoint(unsigned id) const;
    IWNode* findPoint(const QString& label) const;

    void addPoint(const ImagePoint& point);
    void clearPoints();
    // Without signals; id -1 takes the next free id, an empty label the next free label.
    unsigned programmaticallyAddPoint(const ImagePoint& point, unsigned id);
    bool programmaticallyRemovePoint(unsigned id);
    void clearPointsWithoutSignal();

    unsigned find_next_free_id() const;
    QString find_next_free_label() const;

Q_SIGNALS:
    void newPoint(const ImagePoint& point);
    void itemAdded(unsigned id);
    void itemChanged(unsigned id);
    void itemRemoved(const ImagePoint& point);
    void itemsChanged();
    void rectMarginsChanged(const int& margins);
    // Global screen position of the cursor and its image position.
    void currentPoint(QPoint globalPos, QPointF imagePos);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;

private:
    IWNode* nodeAt(const QGraphicsSceneMouseEvent* event) const;

    SelectionMode m_mode = NoSelection;
    IWNode* m_dragged = nullptr;
};
