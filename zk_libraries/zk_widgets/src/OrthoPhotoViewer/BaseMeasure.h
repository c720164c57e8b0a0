#pragma once
// Common base of the 2D measures over an orthophoto: anchors, hot spots, label, pens and records.
#include "HotSpot.h"
#include "OrthoPhotoViewItem.h"

#include <W5Core/Distance2D.h>

#include <QGraphicsObject>
#include <QList>
#include <QStaticText>

class Distance2DItem;

namespace OrthoPhotoGraphicsItem {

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

} // namespace OrthoPhotoGraphicsItem
