#pragma once
// A handle of a 2D measure: one anchor that the mouse can hover and that is fixed once placed.
#include "OrthoPhotoViewItem.h"

#include <QGraphicsObject>

namespace OrthoPhotoGraphicsItem {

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

} // namespace OrthoPhotoGraphicsItem
