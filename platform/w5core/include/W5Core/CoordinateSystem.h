#pragma once

#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace zk {
enum CoordinateSystem : std::int32_t {
    LocalXYZ = 0,
    GpsXYZ = 1, // Earth-centred, Earth-fixed metres (WGS84)
    GpsLonLatAlt = 2, // longitude, latitude in radians, ellipsoidal height in metres
    UtmENAlt = 3
};

// Any non-zero value reads as South.
enum Hemisphere : std::int32_t { North = 0, South = 1 };

W5CORE_EXPORT QString cs_to_string(CoordinateSystem cs);
// Unknown texts give LocalXYZ.
W5CORE_EXPORT CoordinateSystem cs_from_string(const QString& text);
W5CORE_EXPORT QByteArray cs_x_label(CoordinateSystem cs);
W5CORE_EXPORT QByteArray cs_y_label(CoordinateSystem cs);
W5CORE_EXPORT QByteArray cs_z_label(CoordinateSystem cs);

// WGS84 geodesy by PROJ; longitudes and latitudes in radians. A zone outside 1-60 or a point that
// cannot be transformed gives NaNs.
W5CORE_EXPORT Eigen::Vector3d utm_to_geodetic(const Eigen::Vector3d& en_alt, int zone, Hemisphere hemisphere);
W5CORE_EXPORT Eigen::Vector3d geodetic_to_utm(
    double lon_rad, double lat_rad, double alt, int zone, Hemisphere hemisphere);
W5CORE_EXPORT Eigen::Vector3d geodetic_to_ecef(double lon_rad, double lat_rad, double alt);
// Returns (longitude, latitude, height).
W5CORE_EXPORT Eigen::Vector3d ecef_to_geodetic(const Eigen::Vector3d& ecef);
} // namespace zk
