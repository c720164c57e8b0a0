#pragma once
// The volume of a polygon's area over a depth.
#include "AreaMeasure.h"

namespace OrthoPhotoGraphicsItem {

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

} // namespace OrthoPhotoGraphicsItem
