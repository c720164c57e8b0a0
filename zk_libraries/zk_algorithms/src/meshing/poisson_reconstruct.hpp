#pragma once
// One screened Poisson reconstruction, compiled for float and double times the three boundary
// types (solution signatures 3 free, 4 Dirichlet, 5 Neumann) in poisson_reconstruct.cpp.
#include <zk_algorithms/meshing/poisson_mesher.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/TriangleMeshes.h>

#include <memory>
#include <utility>
#include <vector>

namespace zk::meshing {

// The mesh (one sub-mesh "poisson_mesh") and one density per vertex of it.
using poisson_result
    = tl::expected<std::pair<std::unique_ptr<TriangleMeshes>, std::vector<float>>, std::error_code>;

template<class Real, unsigned SolutionSignature>
poisson_result reconstruct(UnstructuredPointCloud* cloud, const poisson_mesher::parameters& params);

extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 3>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 4>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<float, 5>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 3>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 4>(UnstructuredPointCloud*, const poisson_mesher::parameters&);
extern template ZK_ALGORITHMS_EXPORT poisson_result reconstruct<double, 5>(UnstructuredPointCloud*, const poisson_mesher::parameters&);

} // namespace zk::meshing
