#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Normals of a cloud by principal component analysis of each point's K nearest neighbours, into
// "Inclination" (and "Curvature" when asked for), their verses set by a verse policy: towards the
// origin, along the former normals, or consistent along a spanning tree of the neighbours. Hosted by a
// W5Thread that shows the progress and carries the cancel request.
class ZK_ALGORITHMS_EXPORT UpcNormalsFilter : public zk::algorithms::i_algorithm
{
public:
    enum VersePolicy : std::int32_t {
        Automatic = 0,
        TowardsOrigin = 1,
        AlongPreexistingNormals = 2,
        ConsistentAcrossNeighbours = 3,
        AlongPreexistingThenConsistent = 4,
    };

    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud = nullptr;
        std::int32_t neighbourhoodSize = 16;
        bool saveCurvature = false;
        std::int32_t versePolicy = Automatic;
    };

    explicit UpcNormalsFilter(W5Thread* thread = nullptr);
    ~UpcNormalsFilter() override;

    // The cloud, its layers replaced only by a finished run; also after a cancel, which leaves them
    // as they were. Null when the run cannot be made (no cloud, K below 3, too few valid points) or
    // fails.
    Model* process(Parameters parameters);
};

} // namespace zk::deprecated
