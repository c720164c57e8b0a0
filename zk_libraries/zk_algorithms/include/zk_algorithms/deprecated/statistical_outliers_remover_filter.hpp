#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>

class Model;
class UnstructuredPointCloud;
class W5Thread;

namespace zk::deprecated {

// Flags (status 0x200) the valid points whose mean distance to their K nearest neighbours exceeds
// mean + std_multiplier x deviation of these distances over the cloud. Hosted by a W5Thread that
// shows the progress and carries the cancel request.
class statistical_outliers_remover_filter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        UnstructuredPointCloud* cloud;
        std::int32_t neighbourhood_size;
        float std_multiplier;
        std::uint64_t batch_size;
    };

    explicit statistical_outliers_remover_filter(W5Thread* thread = nullptr)
        : i_algorithm(thread)
    { }

    // The cloud, flagged and marked modified; unchanged after a cancel. Null for a parameter it
    // cannot run with (K below 1, batch_size 0) or a failed run, with an error logged.
    ZK_ALGORITHMS_EXPORT Model* process(Parameters parameters);
};

} // namespace zk::deprecated
