#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Gives every drawable point the radius min(d3, 2 d1, maxRadius) from the distances to its nearest
// (d1) and third-nearest (d3) other points, as the "Radius" layer (one float per point, 0 for the
// others), written next to the cloud. Hosted by a W5Thread that shows the progress and carries the
// cancel request.
class ZK_ALGORITHMS_EXPORT PointRadiusFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud = nullptr;
        float maxRadius = 0.0f;
    };

    explicit PointRadiusFilter(W5Thread* thread = nullptr);
    ~PointRadiusFilter() override;

    // The cloud with its new "Radius" layer; null after a failure or a cancel, which leave a former
    // "Radius" layer in place.
    Model* process(Parameters parameters);

private:
    UnstructuredPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
