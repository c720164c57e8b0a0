#pragma once
#include <zk_algorithms/spatial/cell_index.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <unordered_map>

namespace zk::segmentation {

using plane_pose = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

// The frame of a plane: columns x, y, normal and the centroid as translation. The first axis comes
// from the Y axis when |normal.z| > 0.5, else from the Z axis, so up and down normals share a rule.
ZK_ALGORITHMS_EXPORT plane_pose plane_frame(const Eigen::Vector3d& normal, const Eigen::Vector3d& centroid);

// The plane fitted to the points of one grid cell. A zero normal marks a cell without a plane.
struct ZK_ALGORITHMS_EXPORT surface_element
{
    // Unit normal, oriented so that distance <= 0 (towards the side of the cloud's origin).
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    // Mean of the cell's inlier points.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    // normal . centroid
    float distance = 0.0f;
    // Sequence number given when the elements are grouped into planar features.
    std::uint64_t index = 0;

    plane_pose to_pose() const { return plane_frame(normal, centroid); }
};

// Surface elements by the cell that holds them: cell = floor(coordinate / cell size).
using surface_element_map
    = std::unordered_map<zk::math::cell_index, surface_element, zk::math::cell_index_hasher>;

// A larger plane grouped from adjacent, nearly parallel surface elements.
struct ZK_ALGORITHMS_EXPORT planar_feature
{
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    // A point on the plane: for a grouped feature the mean of its elements' centroids.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    double distance = 0.0;
    std::uint32_t index = 0;
    std::uint64_t elements_count = 0;
    // Polar angle of the normal from +Z (0 .. pi) and its azimuth (-pi .. pi); valid after
    // update_spherical_coords.
    double theta = 0.0;
    double phi = 0.0;

    plane_pose to_pose() const { return plane_frame(normal, centroid); }

    // Takes normal, centroid and distance from the pose; the angles are left for update_spherical_coords.
    void from_pose(const plane_pose& pose);

    void update_spherical_coords();
};

} // namespace zk::segmentation
