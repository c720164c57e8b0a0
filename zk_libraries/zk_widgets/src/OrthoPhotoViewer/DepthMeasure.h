/*
 * Declares a measure with a single anchor that keeps the depth found there and converts to and
 * from a depth record.
 */
#pragma once
// The depth of the orthophoto at one anchor.
#include "BaseMeasure.h"

namespace OrthoPhotoGraphicsItem {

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
    // NaN where no depth is known; the label then reads N/A and setNextAnchor refuses to anchor.
    double m_depth;
};

} // namespace OrthoPhotoGraphicsItem
