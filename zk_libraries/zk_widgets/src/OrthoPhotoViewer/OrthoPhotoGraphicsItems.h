#pragma once
// The items drawn over an orthophoto: the picture, the 2D measures with their handles, and the traces
// of cross sections. Scene units are image pixels, y downward.
#include "OrthoPhotoSettings.h"

#include <W5Core/Distance2D.h>

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsObject>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QPointer>
#include <QStaticText>

class OrthoPhotoView;
class Distance2DItem;
class CrossSectionItem;

namespace OrthoPhotoGraphicsItem {

// Highlight of a selected item of colour c over background b: a complement that stands out.
ZK_WIDGETS_EXPORT QColor highlight_color(const QColor& c, const QColor& b);
ZK_WIDGETS_EXPORT double contrast_ratio(const QColor& a, const QColor& b);

class ZK_WIDGETS_EXPORT OrthoPhotoViewItem
{
public:
    OrthoPhotoViewItem(const OrthoPhotoViewItem& other) = default;
    OrthoPhotoViewItem& operator=(const OrthoPhotoViewItem& other) = default;
    ~OrthoPhotoViewItem() = default;

protected:
    explicit OrthoPhotoViewItem(const OrthoPhotoView* view);
    const Orthophoto* orthophoto() const;
    const OrthoPhotoSettings& settings() const;
    // The orthophoto's pixels per metre.
    double ppm() const;
    const OrthoPhotoView* view() const;

    QPointer<OrthoPhotoView> m_view;
};

class ZK_WIDGETS_EXPORT OrthoPhotoImage : public QGraphicsPixmapItem, public OrthoPhotoViewItem
{
public:
    OrthoPhotoImage(const OrthoPhotoView* view, const QPixmap& pixmap, QGraphicsItem* parent = nullptr);
};

class BaseMeasure;

class ZK_WIDGETS_EXPORT HotSpot : public QGraphicsObject, public OrthoPhotoViewItem
{
    Q_OBJECT
public:
    static constexpr double halfSize = 5.0;

    HotSpot(const OrthoPhotoView* view, BaseMeasure* measure);

    void setFixed(bool fixed);
    bool fixed() const { return m_fixed; }
    bool isHovered() const { return m_hovered; }

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

Q_SIGNALS:
    void hovered(OrthoPhotoGraphicsItem::HotSpot* spot);

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    BaseMeasure* m_measure;
    bool m_hovered = false;
    bool m_fixed = false;
};

class ZK_WIDGETS_EXPORT BaseMeasure : public QGraphicsObject, public OrthoPhotoViewItem
{
    Q_OBJECT
public:
    enum MeasureType {
        Measure_Linear = QGraphicsItem::UserType + 1,
        Measure_Aligned,
        Measure_Angular,
        Measure_Area,
        Measure_Volume,
        Measure_Depth,
        Measure_DepthGrid,
        Measure_CrossSection,
    };
    Q_ENUM(MeasureType)

    static constexpr double normalPenWidth = 0.0;
    static constexpr double selectionPenWidth = 5.0;

    BaseMeasure(const OrthoPhotoView* view, MeasureType type, int hotSpots);

    int type() const override { return m_type; }
    int anchorCount() const { return m_anchorCount; }
    int maxAnchorCount() const { return m_maxAnchorCount; }
    Distance2DItem* linkedItem() const { return m_linkedItem; }
    void setLinkedItem(Distance2DItem* item) { m_linkedItem = item; }
    bool hoverEnabled() const { return m_hoverEnabled; }
    bool isHovered() const { return m_hovered; }
    QPointF positionM() const;
    double arrowSizePx() const;
    QString measureText() const { return m_text.text(); }
    const QList<HotSpot*>& hotSpots() const { return m_hotSpots; }

    virtual bool setNextAnchor() = 0;
    virtual void resetCurrentAnchor() = 0;
    virtual void setCurrentPosition(const QPointF& scenePoint, bool alt) = 0;
    virtual void snapToMeasure(BaseMeasure* measure);
    virtual Distance2D* toDistance2D() = 0;
    // False, with a logged warning and the item unchanged, when the record is not of this kind or
    // does not describe a measure.
    virtual bool fromDistance2D(Distance2DItem* item) = 0;
    virtual void updateMeasureText() = 0;
    virtual QFont measureFont() const;
    virtual QBrush measureFillBrush() const;
    virtual QPen measurePen() const;
    virtual QPen measureStandardPen() const;

Q_SIGNALS:
    void finishedEditing();
    void hoveredHotSpot(OrthoPhotoGraphicsItem::HotSpot* spot);

public Q_SLOTS:
    void enableHover(bool enable);

protected Q_SLOTS:
    void setHoveredHotspot(OrthoPhotoGraphicsItem::HotSpot* spot);

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

    // The record's pose for this item's place (and rotation).
    Eigen::Affine3d recordPose() const;
    // Common start of fromDistance2D: links the item and moves it to the record's place.
    void placeFromRecord(Distance2DItem* item, const Distance2D& record);
    void placeFirstAnchor();
    HotSpot* appendHotSpot(const QPointF& at, bool fixed);
    void removeHotSpots();
    void setText(const QString& text);
    QColor highlightColor() const;
    double labelOffsetPx() const;

    MeasureType m_type;
    QStaticText m_text;
    QPointF m_currentPosition;
    int m_anchorCount = 0;
    int m_maxAnchorCount = 0;
    QList<HotSpot*> m_hotSpots;
    bool m_hoverEnabled = false;
    bool m_hovered = false;
    Distance2DItem* m_linkedItem = nullptr;
};

class ZK_WIDGETS_EXPORT LinearMeasure : public BaseMeasure
{
    Q_OBJECT
public:
    explicit LinearMeasure(const OrthoPhotoView* view);

    double widthM() const;
    double heightM() const;
    double heightPx() const;
    void setHeightM(double metres);
    LinearDistance2D::Direction direction() const { return m_direction; }
    QPolygonF arrowFromPoint(const QPointF& tip, bool flip) const;
    QPointF secondAnchor() const { return m_second; }

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    void snapToMeasure(BaseMeasure* measure) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;
    QPen measureStandardPen() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    void placeSecondAnchor();
    void resetSecond();
    void resetFirst();
    // Dimension line and the two extension lines.
    std::array<QLineF, 3> lines() const;

    QPointF m_second;
    LinearDistance2D::Direction m_direction = LinearDistance2D::Horizontal;
    LinearMeasure* m_snapped = nullptr;
};

class ZK_WIDGETS_EXPORT AlignedMeasure : public BaseMeasure
{
    Q_OBJECT
public:
    explicit AlignedMeasure(const OrthoPhotoView* view);

    double widthM() const;
    double heightM() const;
    void setHeightM(double metres);
    QPolygonF arrowFromPoint(const QPointF& tip, bool flip) const;

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    void snapToMeasure(BaseMeasure* measure) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;
    QPen measureStandardPen() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    void placeSecondAnchor();
    void resetSecond();
    void resetFirst();
    std::array<QLineF, 3> lines() const;

    double m_width = 0.0;
    double m_height = 0.0;
    AlignedMeasure* m_snapped = nullptr;
};

class ZK_WIDGETS_EXPORT AngleMeasure : public BaseMeasure
{
    Q_OBJECT
public:
    explicit AngleMeasure(const OrthoPhotoView* view);

    double radius() const;
    double internalRadius() const;
    double startAngle() const { return m_start; }
    double spanAngle() const { return m_span; }

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    void snapToMeasure(BaseMeasure* measure) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;
    QPen measureStandardPen() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    QPointF polar(double r, double a) const;
    QRectF textRect() const;

    double m_radius = 0.0;
    double m_start = 0.0;
    double m_span = 0.0;
    double m_end = 0.0;
};

class ZK_WIDGETS_EXPORT AreaMeasure : public BaseMeasure
{
    Q_OBJECT
public:
    explicit AreaMeasure(const OrthoPhotoView* view);

    bool isValidNextAnchor() const;
    bool isClosed() const { return m_closed; }
    bool isFinished() const { return m_finished; }
    // Square metres of the polygon as drawn so far.
    double areaM2() const;

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;
    QPen measureStandardPen() const override;
    QBrush measureFillBrush() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    std::vector<std::pair<float, float>> recordPoints(std::pair<float, float>& textPoint) const;
    bool rebuildPolygon(const AreaMeasure2D& record);
    virtual QString invalidText() const;

    bool m_closed = false;
    bool m_finished = false;
};

class ZK_WIDGETS_EXPORT VolumeMeasure : public AreaMeasure
{
    Q_OBJECT
public:
    VolumeMeasure(double depth, const OrthoPhotoView* view);

    double depth() const { return m_depth; }

    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;

protected:
    QString invalidText() const override;

private:
    double m_depth;
};

class ZK_WIDGETS_EXPORT DepthMeasure : public BaseMeasure
{
    Q_OBJECT
public:
    explicit DepthMeasure(const OrthoPhotoView* view);

    double depth() const { return m_depth; }

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override;
    QPen measurePen() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    double markerSize() const;
    double m_depth;
};

// Depth statistic of one sampling window; NaN values are skipped, and an empty window gives NaN.
ZK_WIDGETS_EXPORT float depth_window_statistic(std::vector<float>& values, DepthGrid2D::Sampling_Method method);

class ZK_WIDGETS_EXPORT DepthGrid : public BaseMeasure
{
    Q_OBJECT
public:
    DepthGrid(double spacing, double radius, DepthGrid2D::Sampling_Method method, const OrthoPhotoView* view);

    double spacingPx() const { return m_spacing; }
    double radiusPx() const { return m_radius; }
    DepthGrid2D::Sampling_Method samplingMethod() const { return m_method; }
    const DepthGrid2D::cell_map& cells() const { return m_cells; }
    // Item position of the node of a cell.
    QPointF nodePosition(int column, int row) const;

    bool setNextAnchor() override;
    void resetCurrentAnchor() override;
    void setCurrentPosition(const QPointF& scenePoint, bool alt) override;
    Distance2D* toDistance2D() override;
    bool fromDistance2D(Distance2DItem* item) override;
    void updateMeasureText() override { }
    QPen measurePen() const override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    double markerSize() const;
    QPointF firstNode() const;
    QRectF sceneInItem() const;
    std::pair<int, int> cellOf(const QPointF& node) const;
    bool sample();

    double m_spacing;
    double m_radius;
    DepthGrid2D::Sampling_Method m_method;
    DepthGrid2D::cell_map m_cells;
};

class ZK_WIDGETS_EXPORT SectionLine : public QObject, public QGraphicsPathItem, public OrthoPhotoViewItem
{
    Q_OBJECT
public:
    static constexpr double normalPenWidth = 0.0;
    static constexpr double selectionPenWidth = 5.0;

    SectionLine(CrossSectionItem* item, const OrthoPhotoView* view);

    int type() const override { return BaseMeasure::Measure_CrossSection; }
    bool hoverEnabled() const { return m_hoverEnabled; }
    bool isHovered() const { return m_hovered; }
    CrossSectionItem* linkedItem() const { return m_linkedItem; }
    void setLinkedItem(CrossSectionItem* item) { m_linkedItem = item; }
    QPen linePen() const;
    QPen lineStandardPen() const;
    QFont lineFont() const;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

public Q_SLOTS:
    void enableHover(bool enable);

protected Q_SLOTS:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    bool m_hoverEnabled = false;
    bool m_hovered = false;
    CrossSectionItem* m_linkedItem;
};

} // namespace OrthoPhotoGraphicsItem
