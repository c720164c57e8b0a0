#include "TargetDistanceMask.h"

#include <W5Core/PointCloud.h>

namespace Ambrel {

namespace {

// Clears the mask bits, and the hidden flag when the mask set it.
inline void unmaskPoint(std::uint32_t& status)
{
    if (status & TargetDistanceMask::maskedBit)
        status &= ~TargetDistanceMask::hiddenBit;
    status &= ~TargetDistanceMask::maskBits;
}

} // namespace

void TargetDistanceMask::update(
    UnstructuredPointCloud& cloud, const Eigen::Vector3d& targetLocal, double radius)
{
    const std::uint32_t n = cloud.getNumPoints();
    const float* xyz = cloud.points();
    Model::PointStatus* statuses = cloud.getPointStatus();
    if (n == 0 || xyz == nullptr || statuses == nullptr)
        return;
    const Eigen::Vector3f target = targetLocal.cast<float>();
    const double r2 = radius * radius;
    for (std::uint32_t i = 0; i < n; ++i) {
        const Eigen::Vector3f p(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        const float d2 = (p - target).squaredNorm();
        std::uint32_t& status = statuses[i].status;
        if (static_cast<double>(d2) > r2) {
            // A point hidden before the mask keeps its own hidden flag and takes no mask bit.
            if (!(status & hiddenBit) || (status & maskedBit))
                status |= maskedBit | hiddenBit;
        } else {
            unmaskPoint(status);
        }
    }
    cloud.setModifiedBinaries();
}

void TargetDistanceMask::reset(UnstructuredPointCloud& cloud)
{
    const std::uint32_t n = cloud.getNumPoints();
    Model::PointStatus* statuses = cloud.getPointStatus();
    if (n == 0 || statuses == nullptr)
        return;
    for (std::uint32_t i = 0; i < n; ++i)
        unmaskPoint(statuses[i].status);
    cloud.setModifiedBinaries();
}

std::uint32_t TargetDistanceMask::restoreHiddenPoints(UnstructuredPointCloud& cloud)
{
    const std::uint32_t n = cloud.getNumPoints();
    Model::PointStatus* statuses = cloud.getPointStatus();
    std::uint32_t restored = 0;
    for (std::uint32_t i = 0; statuses != nullptr && i < n; ++i) {
        std::uint32_t& status = statuses[i].status;
        if ((status & maskedBit) && (status & hiddenBit))
            ++restored;
        unmaskPoint(status);
    }
    cloud.setModifiedBinaries();
    cloud.computeBoundingBox();
    return restored;
}

} // namespace Ambrel
