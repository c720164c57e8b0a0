#pragma once

#include <W5Core/AbsolutePoint.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QtCore/QMetaType>

#include <vector>

class W5Entity;

// The global offset of a local frame: global = local + offset. Large georeferenced coordinates live
// in the offset so that local values fit single precision.
class W5CORE_EXPORT OffsetReference
{
public:
    OffsetReference() = default;
    explicit OffsetReference(const Eigen::Vector3d& offset) : m_offset(offset) {}
    OffsetReference(double x, double y, double z) : m_offset(x, y, z) {}

    Eigen::Vector3d getOffset() const { return m_offset; }
    Eigen::Affine3d getOffsetAsMatrix() const;
    Eigen::Vector3d getGlobalCoordinates(const Eigen::Vector3d& local) const { return local + m_offset; }
    Eigen::Vector3d getLocalCoordinates(const Eigen::Vector3d& global) const { return global - m_offset; }

    bool operator==(const OffsetReference& other) const { return m_offset == other.m_offset; }
    bool operator!=(const OffsetReference& other) const { return !(*this == other); }

    // Mean of the points rounded to whole metres; zero for an empty list.
    static Eigen::Vector3d computeMeanOffsetOfPoints(const std::vector<Eigen::Vector3d>& points);
    static void translatePoints(std::vector<AbsolutePoint>& points, const Eigen::Vector3d& shift);

private:
    Eigen::Vector3d m_offset = Eigen::Vector3d::Zero();
};

namespace zk
{
// A point given in a local frame together with that frame's offset.
class W5CORE_EXPORT Point3D
{
public:
    Point3D() = default;
    Point3D(const Eigen::Vector3d& local, const OffsetReference& reference) : m_local(local), m_reference(reference) {}

    Eigen::Vector3d getGlobalCoordinates() const { return m_reference.getGlobalCoordinates(m_local); }
    Eigen::Vector3d getLocalCoordinates() const { return m_local; }
    OffsetReference getReference() const { return m_reference; }

    bool operator==(const Point3D& other) const = default;

private:
    Eigen::Vector3d m_local = Eigen::Vector3d::Zero();
    OffsetReference m_reference;
};
} // namespace zk

Q_DECLARE_METATYPE(zk::Point3D)

class W5CORE_EXPORT OffsetManager
{
public:
    OffsetManager() = delete;

    // Threshold on |tx| + |ty| + |tz| of a local model-view translation above which it is re-based.
    static constexpr double RebaseThreshold = 90000.0;

    // Moves a too large local translation, rounded to whole metres, into the global reference;
    // the global model view is unchanged. True when something changed.
    static bool correctTranslationsTooBigInLocalMVMatrix(W5Entity* entity);
};
