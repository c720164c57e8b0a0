#pragma once

#include <Eigen/Core>
#include <QtCore/QPointF>
#include <QtCore/QString>

#include <cstdint>

// A surveyed point of a point list: position in the project frame (metres) and where it was seen.
struct AbsolutePoint
{
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    QPointF imagePoint;   // pixels; (0, 0) when absent
    QString label;
    QString modelPath;
    bool valid = true;
    bool locked = false;
    std::int32_t id = -1; // -1 = none
};
