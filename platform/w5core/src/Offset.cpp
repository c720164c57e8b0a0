/*
 * Keeps coordinates small by moving large translations into a separate global offset. Offsets are
 * rounded to whole units.
 */
#include <W5Core/Entity.h>
#include <W5Core/Offset.h>

#include <cmath>

namespace
{
// Registers the type under its name during static initialisation, which Qt needs to pass it
// through queued connections.
const int kPoint3DMetaType = qRegisterMetaType<zk::Point3D>("zk::Point3D");
}

Eigen::Affine3d OffsetReference::getOffsetAsMatrix() const
{
    return Eigen::Affine3d(Eigen::Translation3d(m_offset));
}

// The mean is rounded on each axis: x values 1000.2 and 1001.6 average 1000.9 and give 1001. No
// points give zero.
Eigen::Vector3d OffsetReference::computeMeanOffsetOfPoints(const std::vector<Eigen::Vector3d>& points)
{
    if (points.empty())
        return Eigen::Vector3d::Zero();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& p : points)
        sum += p;
    const Eigen::Vector3d mean = sum / static_cast<double>(points.size());
    return {std::round(mean.x()), std::round(mean.y()), std::round(mean.z())};
}

void OffsetReference::translatePoints(std::vector<AbsolutePoint>& points, const Eigen::Vector3d& shift)
{
    for (auto& p : points)
        p.point += shift;
}

bool OffsetManager::correctTranslationsTooBigInLocalMVMatrix(W5Entity* entity)
{
    if (!entity)
        return false;
    zk::Pose pose = entity->getModelView();
    Eigen::Affine3d local = pose.getLocalViewMatrix();
    const Eigen::Vector3d t = local.translation();
    if (!t.allFinite() || t.cwiseAbs().sum() <= RebaseThreshold)
        return false;
    // The whole part goes to the global offset and the rest stays local, so their sum is
    // unchanged: 1234.6 becomes 1235 global and -0.4 local.
    const Eigen::Vector3d moved(std::round(t.x()), std::round(t.y()), std::round(t.z()));
    local.translation() = t - moved;
    pose.setLocalViewMatrix(local);
    pose.setGlobalReference(OffsetReference(pose.getGlobalReference().getOffset() + moved));
    entity->setModelView(pose);
    return true;
}
