#pragma once

#include "TripletCoordinatesWidget.h"

#include <W5Core/CoordinateSystem.h>

#include <utility>

class QLabel;

// A point entered in the current coordinate system of the units of measure, exchanged with its
// callers in UTM coordinates of a zone. Follows changes of the units of measure.
class ZK_WIDGETS_EXPORT CoordinatesWidget : public TripletCoordinatesWidget
{
    Q_OBJECT

public:
    using Zone = std::pair<int, zk::Hemisphere>;

    explicit CoordinatesWidget(QWidget* parent = nullptr);
    ~CoordinatesWidget() override;

    using TripletCoordinatesWidget::setXYZ;
    // The point in UTM of the zone; nothing is emitted.
    void setXYZ(const Eigen::Vector3d& utm, Zone zone);
    void setXYZ(double x, double y, double z, Zone zone);

    // UTM coordinates of the shown point in the stored zone.
    Eigen::Vector3d actualXYZ() const override;
    double actualX() const override;
    double actualY() const override;
    double actualZ() const override;
    bool pointPickedIn3D(const Eigen::Vector3d& global, const QMouseEvent* event) override;

    Zone zone() const { return m_zone; }
    // Applies to the three number fields; the widget's own policy stays.
    void setSizePolicy(QSizePolicy policy);
    QLabel* zoneLabel() const { return m_zoneLabel; }

    void updateUnitsOfMeasure();

private:
    void setLabels();

    Zone m_zone { 32, zk::North };
    QLabel* m_zoneLabel = nullptr;
};
