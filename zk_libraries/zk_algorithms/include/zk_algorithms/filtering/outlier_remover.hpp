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

// Marks (status 0x200) the drawable points that the others seldom count among their neighbours of
// rank 8 to k - 1, compared with how many neighbours they count themselves. Works on the loaded
// cloud in place; loading and saving are the caller's.
class ZK_ALGORITHMS_EXPORT outlier_remover
{
public:
    struct parameters
    {
        UnstructuredPointCloud* cloud;
        // k, the point itself included; at least 11 and at most the number of valid points.
        std::int32_t neighbourhood_size;
        // A point is marked when 1 - (times counted by others / neighbours it counts) >= threshold.
        double threshold;
    };

    // The handler may be null: no progress and no interruption then.
    tl::expected<Model*, std::error_code> process(
        const parameters& params, zk::job_system::job_handler* handler) const;
};

} // namespace zk::filters
