#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class GridPointCloud;
class Model;
class W5Thread;

namespace zk::deprecated {

// Marks (status 0x200) each cell that lies behind a window neighbour by at least a threshold
// growing with the cell's depth: (1 - adaptiveFactor) * threshold + adaptiveFactor * depth.
class ZK_ALGORITHMS_EXPORT AdaptativeDepthDiscontinuityFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
        double threshold = 0.0;
        double adaptiveFactor = 0.0;
    };

    explicit AdaptativeDepthDiscontinuityFilter(W5Thread* thread = nullptr);
    ~AdaptativeDepthDiscontinuityFilter() override;

    // The given cloud, its statuses changed only when every cell was evaluated.
    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

// Marks cells with a depth jump to a neighbour (0x20, both sides) and cells whose "Inclination"
// normal turns by at least the angle against a neighbour's (0x10). Without readable normals the
// cloud is returned unchanged.
class ZK_ALGORITHMS_EXPORT DepthOrientationDiscontinuityFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
        double depthThreshold = 0.0;
        double angleThreshold = 0.0; // degrees
    };

    explicit DepthOrientationDiscontinuityFilter(W5Thread* thread = nullptr);
    ~DepthOrientationDiscontinuityFilter() override;

    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
