#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <system_error>

class Model;
class UnstructuredPointCloud;
namespace zk::job_system {
class job_handler;
}

namespace zk::filters {

// Gives every drawable point of a loaded cloud the radius min(d3, 2 d1, max_radius) from the
// distances d1 and d3 to its nearest and third nearest other points, as the layer "Radius" (one
// float per point, 0 for points that are not drawable). The layer replaces an older one only when the
// run succeeds; it is written to the cloud's data folder.
class ZK_ALGORITHMS_EXPORT point_radius
{
public:
    struct parameters
    {
        UnstructuredPointCloud* cloud;
        // Upper bound of every radius and top of the layer's mapped range.
        float max_radius;
    };

    // The handler may be null: no progress and no interruption then.
    tl::expected<Model*, std::error_code> process(
        const parameters& params, zk::job_system::job_handler* handler) const;
};

} // namespace zk::filters
