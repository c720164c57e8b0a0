#pragma once

#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>

class LinearProjection;

namespace zk {
// A box with unit axes in the columns and half extents along them.
struct OrientedBox3d
{
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
    Eigen::Vector3d extents = Eigen::Vector3d::Zero();
};
} // namespace zk

// The view volume of a linear projection, in camera coordinates until transformed.
class W5CORE_EXPORT Frustum
{
public:
    explicit Frustum(const LinearProjection& projection);

    // Moves the corners (for a camera, by its global model view); call makePlanes afterwards.
    void transform(const Eigen::Affine3d& transform);
    // The six planes, normals pointing inwards.
    void makePlanes();
    // Separating-axis test on the plane normals and the box axes: false only when some axis separates
    // them, so never false for a box that overlaps the frustum.
    bool isBoxOverlapping(const zk::OrientedBox3d& box) const;
    // 0-3 near plane (bottom-left, bottom-right, top-right, top-left), 4-7 far plane likewise.
    const std::array<Eigen::Vector3d, 8>& corners() const { return m_corners; }

private:
    std::array<Eigen::Vector3d, 8> m_corners;
    std::array<Eigen::Vector4d, 6> m_planes;
};
