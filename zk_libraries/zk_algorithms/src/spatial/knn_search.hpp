#pragma once
// Exact k-nearest search in a cloud's tree into buffers reused for every query of one worker.
#include <W5Core/PointCloud.h>

#include <nanoflann.hpp>

#include <cstdint>
#include <vector>

namespace zk::algorithms::detail {

struct knn_buffer
{
    explicit knn_buffer(std::size_t k = 0)
        : indices(k, 0)
        , sq_dists(k, 0.0f)
    { }

    void resize(std::size_t k)
    {
        indices.assign(k, 0);
        sq_dists.assign(k, 0.0f);
    }

    std::size_t capacity() const { return indices.size(); }

    // Squared distances in increasing order; the results are tree positions (entries of the cloud's
    // pointIndexes), not cloud indices. Returns how many entries the search filled, fewer than the
    // capacity when the tree holds fewer points.
    std::size_t search(const UpcKdtree::index_t& tree, const float* query)
    {
        if (indices.empty())
            return 0;
        nanoflann::KNNResultSet<float, std::uint32_t> result(indices.size());
        result.init(indices.data(), sq_dists.data());
        tree.findNeighbors(result, query, nanoflann::SearchParams());
        return result.size();
    }

    std::vector<std::uint32_t> indices;
    std::vector<float> sq_dists;
};

} // namespace zk::algorithms::detail
