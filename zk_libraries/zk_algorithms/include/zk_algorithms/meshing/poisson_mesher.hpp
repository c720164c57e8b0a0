#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

class UnstructuredPointCloud;
class TriangleMeshes;

namespace zk::meshing {

// Screened Poisson surface reconstruction of an oriented cloud (normals in the layer "Inclination").
class ZK_ALGORITHMS_EXPORT poisson_mesher
{
public:
    struct parameters
    {
        std::int32_t depth = 8;
        float width = 0;
        float scale = 1.1f;
        float point_weight = 4;
        std::int32_t iterations = 8;
        bool use_color = false;
        std::string color_layer;
        float color_pull = 16;
        bool use_confidence = false;
        float confidence_exponent = 1;
        float confidence_bias = 0;
        bool linear_fit = false;
        std::int32_t base_depth = 0;
        std::int32_t full_depth = 5;
        std::int32_t boundary = 2;
        bool use_double = false;
        bool post_process = false;
        float trim_value = 0;
        float island_area_ratio = 0;
        std::int32_t smoothing_iterations = 0;
    };

    // A new mesh in the cloud's local frame (caller owns), or an algorithms_error code. Calls from
    // several threads are serialised: the reconstruction's worker pool is one per process.
    tl::expected<std::unique_ptr<TriangleMeshes>, std::error_code> compute(
        UnstructuredPointCloud* cloud, const parameters& params) const;
};

} // namespace zk::meshing
