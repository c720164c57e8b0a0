/*
 * Declares a polygon item that goes through three stages: open, closed with a free label, and
 * finished. The anchor steps move it forwards or back through these, and the drawing and the
 * stored record depend on the stage reached.
 */
#pragma once
// The area of a polygon of anchors.
#include "BaseMeasure.h"

#include <utility>
#include <vector>

namespace OrthoPhotoGraphicsItem {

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
    // Returns the corners in metres and writes the label position to textPoint.
    std::vector<std::pair<float, float>> recordPoints(std::pair<float, float>& textPoint) const;
    // Replaces all hot spots by those of the record; returns false, changing nothing, if it has no
    // points.
    bool rebuildPolygon(const AreaMeasure2D& record);
    // Virtual, so a subclass can word the message differently.
    virtual QString invalidText() const;

    bool m_closed = false;
    // Set only when m_closed is set too; from then on further anchors are refused.
    bool m_finished = false;
};

} // namespace OrthoPhotoGraphicsItem
