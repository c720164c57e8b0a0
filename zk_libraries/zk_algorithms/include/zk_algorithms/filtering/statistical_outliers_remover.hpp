#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <system_error>

class Model;
class UnstructuredPointCloud;
namespace zk::job_system {
class job_handler;
}

namespace zk::filters {

// Marks (status 0x200) the points of status 0 whose mean distance to their k nearest neighbours
// exceeds the mean of these values by more than std_dev_multiplier standard deviations. Loads the
// cloud when needed and leaves it loaded; saving is the caller's.
class ZK_ALGORITHMS_EXPORT statistical_outliers_remover
{
public:
    struct parameters
    {
        UnstructuredPointCloud* cloud;
        // k, the point itself included.
        std::int32_t neighbourhood_size;
        float std_dev_multiplier;
        // Point indices per unit of parallel work; at least 1.
        std::uint64_t batch_size;
    };

    // The handler may be null: no progress and no interruption then.
    tl::expected<Model*, std::error_code> process(
        const parameters& params, zk::job_system::job_handler* handler) const;
};

} // namespace zk::filters
