#pragma once
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>

namespace zk::segmentation {

// Splits the points of one cell into planes by repeated RANSAC; single precision only.
template<class Real> class cloud_to_planes_classifier
{
public:
    struct result_plane
    {
        // Columns: x (largest spread), y = x cross z, z (the normal), the centroid. A reflection.
        Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> pose
            = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>::Identity();
        double half_extent_x = 0.0;
        double half_extent_y = 0.0;
        std::int32_t points_count = 0;
    };
};

} // namespace zk::segmentation
