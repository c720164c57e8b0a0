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

// Unit normals of a loaded cloud by principal component analysis of each point's k nearest
// neighbours, stored in the layer "Inclination" (three floats per point), with an optional layer
// "Curvature" (lambda_min / sum of the eigenvalues). The verse of the normals follows one of the
// verse modes. Results are computed apart and replace the cloud's layers only when the run succeeds.
// One object per call: the members are the working state of a call.
class ZK_ALGORITHMS_EXPORT upc_normals
{
public:
    enum verse_modes : std::int32_t {
        automatic = 0,
        towards_origin = 1,
        along_preexisting_normals = 2,
        consistent_across_neighbours = 3,
        preexisting_then_consistent = 4,
    };

    struct parameters
    {
        UnstructuredPointCloud* cloud;
        // k, the point itself included; lowered to the number of tree points minus one when larger.
        std::int32_t neighbourhood_size;
        bool compute_curvature;
        std::int32_t verse_mode;
    };

    upc_normals();

    // The handler may be null: no progress and no interruption then.
    tl::expected<Model*, std::error_code> process(parameters& params, zk::job_system::job_handler* handler);

    // The seed of the spanning-tree orientation: the lowest point among the flattest ones, replaced by
    // a neighbour when most of its neighbours face the other way. Needs the curvature of a call.
    std::uint32_t computeAdjustNormalsMSTfirstSeed(UnstructuredPointCloud* upc);

    // Makes the verses of neighbouring normals agree by a minimum spanning tree grown from the seed
    // over the k-nearest-neighbour graph (at most 16 neighbours per point).
    void adjustNormalsVerseMST(UnstructuredPointCloud* upc, std::uint64_t neighbourhood_size,
        std::uint32_t firstSeed, zk::job_system::job_handler* handler);

private:
    const float* _thePoints;
    float* _theNormals;
    // The cloud's 32-bit point status words.
    const std::uint32_t* _theStatus;
    float* _curvature;
    std::int32_t _theVerseMode;
};

} // namespace zk::filters
