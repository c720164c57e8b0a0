#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Flags (status 0x200) the drawable points that others seldom count among their neighbours: each
// point's neighbours at ranks 8 to K - 1 get a vote, and a point whose deficit 1 - received / cast
// reaches the threshold is flagged. Hosted by a W5Thread that shows the progress and carries the
// cancel request.
class ZK_ALGORITHMS_EXPORT OutlierRemoverFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud = nullptr;
        std::int32_t neighbourhoodSize = 11; // at least 11
        double threshold = 1.0;
    };

    explicit OutlierRemoverFilter(W5Thread* thread = nullptr);
    ~OutlierRemoverFilter() override;

    // The cloud, flagged; unchanged with a warning when it has fewer valid points than K. Null after
    // a failure or a cancel, which flag nothing.
    Model* process(Parameters parameters);

private:
    UnstructuredPointCloud* m_cloud = nullptr;
};

} // namespace zk::deprecated
