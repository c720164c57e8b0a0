#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <zk_algorithms/algorithms_error.hpp>

#include <tl/expected.hpp>

#include <string>
#include <vector>

class Model;
class UnstructuredPointCloud;
namespace zk::job_system {
class job_handler;
}

namespace zk::algorithms::filtering {

struct ZK_ALGORITHMS_EXPORT ambrel_params
{
    ambrel_params();

    // The cloud to denoise; its file must exist, the filter loads it.
    UnstructuredPointCloud* cloud = nullptr;
    // Whether a job running the filter needs the "Inclination" layer.
    bool use_inclination = true;
    // Search radius of the planar denoiser, in cloud units.
    double radius = 0.06;
};

// Loads the cloud, moves its drawable points onto the local planes of their neighbours (they need
// the normals of the "Inclination" layer), writes them back, saves and unloads the cloud. The
// handler must be given; it reports progress and carries the stop request.
ZK_ALGORITHMS_EXPORT tl::expected<Model*, zk::algorithms_error> ambrel_filter_external(
    ambrel_params params, zk::job_system::job_handler* handler);

// The cloud data a job running the filter needs: "points", "status" and, when use_inclination,
// "Inclination".
ZK_ALGORITHMS_EXPORT std::vector<std::string> required_layers_from_params(const ambrel_params& params);

} // namespace zk::algorithms::filtering

namespace zk::filters {

// The job entry of the backpack noise filter: checks its inputs and runs ambrel_filter_external.
class ZK_ALGORITHMS_EXPORT ambrel_noise_remover
{
public:
    tl::expected<Model*, zk::algorithms_error> process(
        const zk::algorithms::filtering::ambrel_params& params, zk::job_system::job_handler* handler) const;
};

} // namespace zk::filters
