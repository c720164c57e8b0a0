/*
 * Declares a two anchor measure that keeps its geometry in item pixels and converts to metres on
 * request. The overrides form the editing cycle that the base class expects, and the private reset
 * helpers undo one anchor each. The first anchor has no field of its own, as it is the item's
 * origin.
 */
#pragma once
// A horizontal or vertical distance between two anchors, drawn as a dimension.
#include "BaseMeasure.h"

#include <array>

namespace OrthoPhotoGraphicsItem {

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

    // Relative to the first anchor, in item pixels; (0, 0) until the second anchor is placed.
    QPointF m_second;
    LinearDistance2D::Direction m_direction = LinearDistance2D::Horizontal;
    // Not owned. Its height is read when the second anchor is placed, so it has to exist until
    // then.
    LinearMeasure* m_snapped = nullptr;
};

} // namespace OrthoPhotoGraphicsItem
