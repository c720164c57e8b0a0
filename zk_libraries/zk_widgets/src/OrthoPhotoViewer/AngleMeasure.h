/*
 * Declares a three-anchor angle item with its vertex at the local origin. Rays and arc are held as
 * radii in pixels and angles in radians, clockwise on screen.
 */
#pragma once
// The angle between two rays from one anchor.
#include "BaseMeasure.h"

namespace OrthoPhotoGraphicsItem {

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

    // Length of the first ray in pixels, not the radius of the arc.
    double m_radius = 0.0;
    double m_start = 0.0;
    // Signed sweep from m_start; it differs from m_end - m_start by a full turn when the arc runs
    // the other way.
    double m_span = 0.0;
    // Direction of the second ray, kept so that the span can be recomputed as the cursor moves.
    double m_end = 0.0;
};

} // namespace OrthoPhotoGraphicsItem
