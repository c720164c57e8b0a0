#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class GridPointCloud;
class Model;
class W5Thread;

namespace zk::deprecated {

// Gives every cell of an organised scan the normal of the plane fitted to the valid points of its
// window, turned towards the scanner at the origin, as the "Inclination" layer ("3f").
class ZK_ALGORITHMS_EXPORT LocalPlaneNormalFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
    };

    explicit LocalPlaneNormalFilter(W5Thread* thread = nullptr);
    ~LocalPlaneNormalFilter() override;

    // The given cloud. Its previous "Inclination" is replaced only when every cell was computed.
    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
