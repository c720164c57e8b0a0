#include <zk_algorithms/segmentation/supervoxel.hpp>

#include "../algorithms_log.hpp"

#include <zk_algorithms/spatial/octree.hpp>

#include <W5Core/Stopwatch.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <deque>
#include <numeric>
#include <random>

namespace zk::segmentation {

namespace {

// Union-find root with path compression.
std::uint32_t svx_find(std::vector<std::uint32_t>& parent, std::uint32_t i)
{
    std::uint32_t root = i;
    while (parent[root] != root)
        root = parent[root];
    while (parent[i] != root) {
        const std::uint32_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

// Cells are counted and indexed in 32 bits: a resolution that is not a positive number gives none.
bool svx_resolution_ok(float resolution)
{
    if (resolution > 0.0f && std::isfinite(resolution))
        return true;
    ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "The supervoxel resolution must be a positive number, not {}.",
        resolution);
    return false;
}

// A cell coordinate truncated from v and clamped into 0 .. size - 1 (-1 for a size of 0), without
// converting a value outside the 32-bit range.
std::int32_t svx_clamped_cell(float v, std::int32_t size)
{
    const double t = std::trunc(static_cast<double>(v));
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    if (t > static_cast<double>(last))
        return static_cast<std::int32_t>(last);
    if (t < 0.0)
        return 0;
    return static_cast<std::int32_t>(t);
}

} // namespace

void supervoxel::grid_sample(const points_t& points, float resolution, std::vector<std::int32_t>& seeds)
{
    seeds.clear();
    if (!svx_resolution_ok(resolution))
        return;
    // Points with a coordinate that is not a finite number have no cell; they take no part.
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(FLT_MAX), hi = Eigen::Vector3f::Constant(-FLT_MAX);
    std::size_t finite = 0;
    for (const Eigen::Vector3f& p : points) {
        if (!p.allFinite())
            continue;
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
        ++finite;
    }
    if (finite < points.size())
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_warning,
            "{} points whose coordinates are not finite numbers have no supervoxel cell.", points.size() - finite);
    // A size beyond 32 bits (a point very far off) is capped: the far cells share the last one.
    std::int32_t size[3] = { 0, 0, 0 };
    if (finite > 0)
        for (int a = 0; a < 3; ++a) {
            const double cells = static_cast<double>(std::ceil(hi[a] - lo[a]) / resolution);
            size[a] = cells < static_cast<double>(INT32_MAX) ? static_cast<std::int32_t>(cells) : INT32_MAX;
        }
    zk::spatial::octree<bool> tree(size[0], size[1], size[2]);
    ZK_ALG_LOG(zk::algorithms::detail::log_info, "Octree depth: {}", tree.depth());

    std::vector<std::int32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 generator(5489u);
    std::shuffle(order.begin(), order.end(), generator);
    for (const std::int32_t index : order) {
        const Eigen::Vector3f& p = points[static_cast<std::size_t>(index)];
        if (!p.allFinite())
            continue;
        std::int32_t cell[3];
        for (int a = 0; a < 3; ++a)
            cell[a] = svx_clamped_cell((p[a] - lo[a]) / resolution, size[a]);
        if (tree.insert(cell[0], cell[1], cell[2], true).second)
            seeds.push_back(index);
    }
}

void supervoxel::process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
    double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels)
{
    const auto single = static_cast<float>(resolution);
    if (!svx_resolution_ok(single)) {
        representatives.clear();
        labels.clear();
        return;
    }
    std::vector<std::int32_t> seeds;
    grid_sample(points, single, seeds);
    process(points, normals, neighbours, static_cast<std::int32_t>(seeds.size()), metric, representatives, labels);
}

void supervoxel::process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
    std::int32_t required, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels)
{
    const auto n = static_cast<std::uint32_t>(points.size());
    representatives.clear();
    labels.clear();
    if (n == 0)
        return;

    std::vector<std::uint32_t> parent(n), count(n, 1);
    std::iota(parent.begin(), parent.end(), 0u);
    representatives.resize(n);
    std::iota(representatives.begin(), representatives.end(), 0u);
    neighbours_t work = neighbours;
    std::vector<float> distance(n, FLT_MAX);
    for (std::uint32_t i = 0; i < n; ++i)
        for (const std::uint32_t j : neighbours[i])
            if (j != i)
                distance[i] = std::min(distance[i], metric(points[i], points[j], normals[i], normals[j]));

    double lambda;
    {
        std::vector<float> sorted = distance;
        const auto middle = sorted.begin() + n / 2;
        std::nth_element(sorted.begin(), middle, sorted.end());
        lambda = *middle > FLT_EPSILON ? static_cast<double>(*middle) : static_cast<double>(FLT_EPSILON);
    }

    const auto reached = [required](std::size_t c) { return required >= 0 && c == static_cast<std::size_t>(required); };
    std::size_t c = n, c0 = 0;
    std::vector<bool> marked(n, false);
    std::vector<std::uint32_t> queue, kept;
    for (int iteration = 0;; ++iteration) {
        W5Stopwatch stopwatch;
        stopwatch.start();
        ZK_ALG_LOG(zk::algorithms::detail::log_debug,
            "Supervoxel iteration {}: lambda value={}, required supervoxels={}, computed supervoxel={}", iteration,
            lambda, required, c);
        if (representatives.size() <= 1 || c == c0)
            break;
        const std::size_t at_start = c;
        for (const std::uint32_t i : representatives) {
            if (work[i].empty())
                continue;
            queue.clear();
            kept.clear();
            queue.push_back(i);
            marked[i] = true;
            for (std::uint32_t& e : work[i]) {
                e = svx_find(parent, e);
                if (!marked[e]) {
                    marked[e] = true;
                    queue.push_back(e);
                }
            }
            for (std::size_t k = 1; k < queue.size(); ++k) {
                const std::uint32_t l = queue[k];
                if (reached(c)) {
                    kept.push_back(l);
                    continue;
                }
                const float cost = metric(points[i], points[l], normals[i], normals[l]) * static_cast<float>(count[l]);
                if (lambda - static_cast<double>(cost) > 0.0) {
                    parent[l] = i;
                    count[i] += count[l];
                    for (const std::uint32_t e : work[l]) {
                        const std::uint32_t r = svx_find(parent, e);
                        if (!marked[r]) {
                            marked[r] = true;
                            queue.push_back(r);
                        }
                    }
                    work[l].clear();
                    --c;
                } else {
                    kept.push_back(l);
                }
            }
            work[i] = kept;
            for (const std::uint32_t q : queue)
                marked[q] = false;
            if (reached(c))
                break;
        }
        c0 = at_start;
        std::erase_if(representatives, [&](std::uint32_t r) { return svx_find(parent, r) != r; });
        c = representatives.size();
        if (reached(c))
            break;
        ZK_ALG_LOG(zk::algorithms::detail::log_debug, "Iteration took {}", stopwatch.elapsedTimeString().toStdString());
        lambda *= 2.0;
    }

    labels.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t r = svx_find(parent, i);
        labels[i] = r;
        distance[i] = metric(points[i], points[r], normals[i], normals[r]);
    }

    // Boundary refinement: a point moves to a neighbour's supervoxel whose representative is closer.
    std::deque<std::uint32_t> fifo;
    std::vector<bool> queued(n, false);
    const auto enqueue = [&](std::uint32_t q) {
        if (!queued[q]) {
            queued[q] = true;
            fifo.push_back(q);
        }
    };
    for (std::uint32_t i = 0; i < n; ++i)
        for (const std::uint32_t j : neighbours[i])
            if (labels[j] != labels[i]) {
                enqueue(i);
                enqueue(j);
            }
    while (!fifo.empty()) {
        const std::uint32_t l = fifo.front();
        fifo.pop_front();
        queued[l] = false;
        bool changed = false;
        for (const std::uint32_t q : neighbours[l]) {
            const std::uint32_t t = labels[q];
            if (t == labels[l])
                continue;
            const float w = metric(points[l], points[t], normals[l], normals[t]);
            if (distance[l] > w) {
                labels[l] = t;
                distance[l] = w;
                changed = true;
            }
        }
        if (changed)
            for (const std::uint32_t q : neighbours[l])
                if (labels[q] != labels[l])
                    enqueue(q);
    }

    std::vector<std::uint32_t> position(n, 0);
    for (std::size_t k = 0; k < representatives.size(); ++k)
        position[representatives[k]] = static_cast<std::uint32_t>(k);
    for (std::uint32_t& label : labels)
        label = position[label];
}

} // namespace zk::segmentation
