#pragma once
// Cuts a Poisson mesh along the level line of its per-vertex densities.
#include "meshing/poisson_reconstruct.hpp"

#include <zk_algorithms/zk_algorithms_export.h>

namespace zk::meshing {

// Keeps the part of sub-mesh 0 whose density is above params.trim_value; always holds a value.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<TriangleMeshes>, std::error_code> trim_by_density(
    std::pair<std::unique_ptr<TriangleMeshes>, std::vector<float>>&& extracted,
    const poisson_mesher::parameters& params);

} // namespace zk::meshing
