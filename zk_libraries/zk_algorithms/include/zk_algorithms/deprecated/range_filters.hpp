#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class GridPointCloud;
class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Marks (0x08) the cells that a window neighbour sees almost along their own viewing ray (the angle
// between the ray and the vector to the neighbour below angleThreshold degrees), and the cells
// without any valid neighbour.
class ZK_ALGORITHMS_EXPORT MixedPointFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        double angleThreshold = 0.0;
        std::int32_t radius = 1;
    };

    explicit MixedPointFilter(W5Thread* thread = nullptr);
    ~MixedPointFilter() override;

    // The given cloud, its statuses changed only when every cell was evaluated.
    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

// Marks (0x04) the valid points whose range, or whose "Reflectance", lies outside the inclusive
// bounds. Without a "Reflectance" of one float per point only the range is gated.
class ZK_ALGORITHMS_EXPORT RangeReflectanceGateFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud = nullptr;
        double minRange = 0.0;
        double maxRange = 0.0;
        double minReflectance = 0.0;
        double maxReflectance = 0.0;
    };

    explicit RangeReflectanceGateFilter(W5Thread* thread = nullptr);
    ~RangeReflectanceGateFilter() override;

    Model* process(Parameters parameters);

private:
    UnstructuredPointCloud* m_cloud = nullptr;
};

// Marks (0x200) the cells whose squared range lies outside m +- threshold^2, m being the mean
// squared range of their valid window neighbours, and the cells with fewer valid neighbours than
// 5 % of 4 radius^2.
class ZK_ALGORITHMS_EXPORT RangeSpikesRemoverFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
        double threshold = 0.0;
    };

    explicit RangeSpikesRemoverFilter(W5Thread* thread = nullptr);
    ~RangeSpikesRemoverFilter() override;

    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
