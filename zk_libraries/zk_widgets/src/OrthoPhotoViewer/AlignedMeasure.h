/*
 * Declares a two-anchor dimension whose geometry is held as a width and a height in the item's own
 * rotated frame. The overrides handle the anchor steps, the drawing and the exchange with stored
 * records.
 */
#pragma once
// The distance between two anchors along their own direction, drawn as a turned dimension.
#include "BaseMeasure.h"

#include <array>

namespace OrthoPhotoGraphicsItem {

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

    // Pixels along the local x axis; negative when the second anchor was placed left of the first.
    double m_width = 0.0;
    // Pixels from the anchors to the dimension line; negative is up.
    double m_height = 0.0;
    // Not owned; read on each mouse move while set, to copy its height.
    AlignedMeasure* m_snapped = nullptr;
};

} // namespace OrthoPhotoGraphicsItem
