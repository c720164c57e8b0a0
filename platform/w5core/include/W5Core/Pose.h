#pragma once

#include <W5Core/CoordinateSystem.h>
#include <W5Core/Offset.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <utility>

class QDomDocument;
class QDomElement;

namespace zk
{
// A local matrix L relative to an offset reference o, plus the UTM zone it was georeferenced in.
// The global matrix is T(o) * L. A model view maps the entity's local coordinates to global ones;
// a camera view holds the inverse, mapping reference-local world coordinates to the camera frame.
class W5CORE_EXPORT Pose
{
public:
    Pose();
    explicit Pose(const Eigen::Affine3d& localViewMatrix);
    Pose(const Eigen::Affine3d& localViewMatrix, const OffsetReference& reference);

    Eigen::Affine3d getLocalViewMatrix() const { return m_local; }
    void setLocalViewMatrix(const Eigen::Affine3d& matrix) { m_local = matrix; }

    OffsetReference getGlobalReference() const { return m_reference; }
    // Keeps the local matrix: the global matrix moves with the reference.
    void setGlobalReference(const OffsetReference& reference) { m_reference = reference; }

    Eigen::Affine3d getGlobalViewMatrix() const;

    // Origin of the frame a view looks from (L^-1 applied to zero), in reference-local coordinates.
    Eigen::Vector3d getLocalOrigin() const;
    Point3D getOrigin() const;
    Eigen::Affine3d getLocalRotationMatrix() const;
    Eigen::Vector3d getLocalUp() const;

    Eigen::Vector3d fromLocalToGlobalCoordinates(const Eigen::Vector3d& p) const;
    Eigen::Vector3d fromGlobalToLocalCoordinates(const Eigen::Vector3d& q) const;

    // This pose relative to another: zero reference, matrix other^-1 * this (global matrices).
    Pose inCoordinatesOf(const Pose& other) const;
    // The same global matrix expressed with the other pose's reference.
    Pose makeSameReferenceFrom(const Pose& other) const;

    // A camera view (zero reference) at eye looking along viewDirection with up as near-vertical.
    static Pose buildCameraViewFromReferenceFrame(const Eigen::Vector3d& eye, const Eigen::Vector3d& viewDirection,
                                                  const Eigen::Vector3d& up);

    std::pair<int, Hemisphere> getUTMZone() const { return m_zone; }
    void setUTMZone(std::pair<int, Hemisphere> zone) { m_zone = zone; }

    QDomElement writeNode(QDomDocument& doc) const;
    // False, and the pose unchanged, for a wrong tag or a missing, malformed or non-finite matrix.
    bool parseNode(const QDomElement& element);

    bool operator==(const Pose& other) const;
    bool operator!=(const Pose& other) const { return !(*this == other); }

private:
    Eigen::Affine3d m_local = Eigen::Affine3d::Identity();
    OffsetReference m_reference;
    std::pair<int, Hemisphere> m_zone{32, North};
};
} // namespace zk
