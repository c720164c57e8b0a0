#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstddef>
#include <cstdint>
#include <utility>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Flags (status 0x200) the valid points with fewer than minNeighbours points within maxRadius (when
// removeIsolated is set), and the points lying at distanceThreshold or more from the plane of the
// most clearly shaped of six nested neighbourhoods (radii from minRadius to maxRadius, the one of
// least eigen-entropy) when that neighbourhood is linear or planar.
class ZK_ALGORITHMS_EXPORT NoiseRemoverFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud;
        float minRadius;
        float maxRadius;
        float distanceThreshold;
        std::int32_t minNeighbours;
        bool removeIsolated;
    };

    explicit NoiseRemoverFilter(W5Thread* thread = nullptr);
    ~NoiseRemoverFilter() override;

    // The cloud, flagged, its bounding box recomputed and marked modified. After a cancel the cloud
    // comes back unchanged (the flags are applied only when every range was examined). Null, with an
    // error logged, for parameters it cannot run with (radii that are negative, not numbers or in
    // the wrong order, a maxRadius that is not positive, a negative minNeighbours) or a failed run.
    Model* process(Parameters parameters);
};

// Examines the points [range.first, range.second) of the cloud, whose k-d tree must be loaded, and
// sets 0x200 in the status of those it finds noisy. Always true.
ZK_ALGORITHMS_EXPORT bool noise_remover(NoiseRemoverFilter::Parameters parameters, std::pair<std::size_t, std::size_t> range);

} // namespace zk::deprecated
