#pragma once
// Depths sampled on a regular grid over the orthophoto.
#include "BaseMeasure.h"

#include <utility>
#include <vector>

namespace OrthoPhotoGraphicsItem {

// Depth statistic of one sampling window; NaN values are skipped, and an empty window gives NaN.
ZK_WIDGETS_EXPORT float depth_window_statistic(
    std::vector<float>& values, DepthGrid2D::Sampling_Method method);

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

} // namespace OrthoPhotoGraphicsItem
