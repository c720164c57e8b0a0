#include <zk_algorithms/segmentation/supervoxel.hpp>

#include "../algorithms_log.hpp"

#include <zk_algorithms/spatial/octree.hpp>

#include <W5Core/Stopwatch.h>

#include <zk_utils/uninitialised_allocator.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <span>

namespace zk::segmentation {

namespace {

bool svx_stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

// Union-find root with path compression.
template<class V> std::uint32_t svx_find(V& parent, std::uint32_t i)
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

// The grid of grid_sample over the points' bounding box: its lower corner and its sizes, the
// octree's depth logged.
struct svx_grid
{
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(FLT_MAX);
    std::int32_t size[3] = { 0, 0, 0 };
    float resolution = 1.0f;

    svx_grid(const supervoxel::points_t& points, float cell)
        : resolution(cell)
    {
        // Points with a coordinate that is not a finite number have no cell; they take no part.
        Eigen::Vector3f hi = Eigen::Vector3f::Constant(-FLT_MAX);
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
        if (finite > 0)
            for (int a = 0; a < 3; ++a) {
                const double cells = static_cast<double>(std::ceil(hi[a] - lo[a]) / resolution);
                size[a] = cells < static_cast<double>(INT32_MAX) ? static_cast<std::int32_t>(cells) : INT32_MAX;
            }
    }

    // The cell of a finite point.
    std::array<std::int32_t, 3> cell(const Eigen::Vector3f& p) const
    {
        std::array<std::int32_t, 3> c;
        for (int a = 0; a < 3; ++a)
            c[static_cast<std::size_t>(a)] = svx_clamped_cell((p[a] - lo[a]) / resolution, size[a]);
        return c;
    }
};

// The number of seeds grid_sample gives: its occupied cells, whichever point of a cell comes first.
// Every finite point's cell, found on all threads, sorted; the distinct ones are counted. (The octree
// is made only for the depth the log reports.)
std::size_t svx_count_cells(const supervoxel::points_t& points, float resolution)
{
    const svx_grid grid(points, resolution);
    const zk::spatial::octree<bool> tree(grid.size[0], grid.size[1], grid.size[2]);
    ZK_ALG_LOG(zk::algorithms::detail::log_info, "Octree depth: {}", tree.depth());
    const std::size_t n = points.size();
    std::vector<std::array<std::int32_t, 3>> cells(n);
    std::vector<std::uint8_t> finite(n, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i)
            if (points[i].allFinite()) {
                cells[i] = grid.cell(points[i]);
                finite[i] = 1;
            }
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (finite[i] != 0)
            cells[kept++] = cells[i];
    cells.resize(kept);
    std::vector<std::uint8_t>().swap(finite);
    tbb::parallel_sort(cells.begin(), cells.end());
    return static_cast<std::size_t>(std::unique(cells.begin(), cells.end()) - cells.begin());
}

// f(i) for every i below n, spread over the threads.
template<class F> void svx_for_each(std::uint32_t n, const F& f)
{
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint32_t>& range) {
        for (std::uint32_t i = range.begin(); i != range.end(); ++i)
            f(i);
    });
}

// A point with its normal: the merge and the refinement read both of a point at once.
struct svx_oriented
{
    Eigen::Vector3f p, n;
};

// The working neighbour lists. At first each one is the caller's list, read in place: a pass only
// reads a list and then replaces or empties it, so no copy is made. A replaced list lives in a pool:
// list i is pool[start[i], start[i] + size[i]), with room[i] slots; it keeps its room when it shrinks
// and moves to the end of the pool when it outgrows it; compact() packs the pooled lists that are left
// when the abandoned room outweighs them, in place. A list with no room is still the caller's. The
// pool's first block has the room of the caller's lists, which the first pass's lists rarely exceed,
// so that it is seldom moved while it grows (only the part written takes memory).
class svx_lists
{
public:
    explicit svx_lists(const supervoxel::packed_neighbours& lists)
        : m_lists(lists)
        , m_start(lists.lists(), 0)
        , m_size(lists.lists())
        , m_room(lists.lists(), 0)
    {
        for (std::size_t i = 0; i < m_size.size(); ++i)
            m_size[i] = static_cast<std::uint32_t>(lists.start[i + 1] - lists.start[i]);
        m_pool.reserve(lists.entries.size() + 1024);
    }

    bool empty(std::uint32_t i) const { return m_size[i] == 0; }
    const std::uint32_t* begin(std::uint32_t i) const
    {
        return m_room[i] == 0 ? m_lists.begin(i) : m_pool.data() + m_start[i];
    }
    const std::uint32_t* end(std::uint32_t i) const { return begin(i) + m_size[i]; }
    void clear(std::uint32_t i) { m_size[i] = 0; }

    void assign(std::uint32_t i, const std::vector<std::uint32_t>& values)
    {
        const auto count = static_cast<std::uint32_t>(values.size());
        if (count > m_room[i]) {
            m_start[i] = m_pool.size();
            m_room[i] = count;
            m_pool.insert(m_pool.end(), values.begin(), values.end());
        } else {
            std::copy(values.begin(), values.end(), m_pool.begin() + static_cast<std::ptrdiff_t>(m_start[i]));
        }
        m_size[i] = count;
    }

    // Packs the pooled lists of `owners` (every other list is empty) once the pool holds more than
    // twice what they need.
    void compact(const std::vector<std::uint32_t>& owners)
    {
        std::size_t live = 0;
        for (const std::uint32_t i : owners)
            if (m_room[i] != 0)
                live += m_size[i];
        if (m_pool.size() <= 2 * live + 1024)
            return;
        // In the order of their places in the pool, each list moves down to the end of the ones
        // before it: it never lands on a list not yet moved.
        std::vector<std::uint32_t> pooled;
        pooled.reserve(owners.size());
        for (const std::uint32_t i : owners)
            if (m_room[i] != 0)
                pooled.push_back(i);
        std::sort(pooled.begin(), pooled.end(), [this](std::uint32_t a, std::uint32_t b) { return m_start[a] < m_start[b]; });
        std::size_t end = 0;
        for (const std::uint32_t i : pooled) {
            const std::size_t from = m_start[i];
            if (from != end)
                std::copy(m_pool.begin() + static_cast<std::ptrdiff_t>(from),
                    m_pool.begin() + static_cast<std::ptrdiff_t>(from + m_size[i]),
                    m_pool.begin() + static_cast<std::ptrdiff_t>(end));
            m_start[i] = end;
            // A pooled list keeps some room, so that it never reads as the caller's again.
            m_room[i] = std::max<std::uint32_t>(m_size[i], 1);
            end += m_room[i];
        }
        m_pool.resize(end);
    }

private:
    const supervoxel::packed_neighbours& m_lists;
    std::vector<std::uint32_t> m_pool;
    std::vector<std::size_t> m_start;
    std::vector<std::uint32_t> m_size, m_room;
};

// A first-in first-out queue of point indices that holds each point at most once, in a ring of one
// slot per point.
class svx_fifo
{
public:
    explicit svx_fifo(std::uint32_t n)
        : m_ring(n)
        , m_queued(n, 0)
    { }

    bool empty() const { return m_count == 0; }

    void push(std::uint32_t q)
    {
        if (m_queued[q] != 0)
            return;
        m_queued[q] = 1;
        std::size_t at = m_head + m_count;
        if (at >= m_ring.size())
            at -= m_ring.size();
        m_ring[at] = q;
        ++m_count;
    }

    // The point `ahead` places behind the front, or none (n) when fewer are queued.
    std::uint32_t peek(std::size_t ahead) const
    {
        if (ahead >= m_count)
            return static_cast<std::uint32_t>(m_ring.size());
        std::size_t at = m_head + ahead;
        if (at >= m_ring.size())
            at -= m_ring.size();
        return m_ring[at];
    }

    std::uint32_t pop()
    {
        const std::uint32_t q = m_ring[m_head];
        if (++m_head == m_ring.size())
            m_head = 0;
        --m_count;
        m_queued[q] = 0;
        return q;
    }

private:
    std::vector<std::uint32_t> m_ring;
    std::vector<std::uint8_t> m_queued;
    std::size_t m_head = 0, m_count = 0;
};

} // namespace

void supervoxel::grid_sample(const points_t& points, float resolution, std::vector<std::int32_t>& seeds)
{
    seeds.clear();
    if (!svx_resolution_ok(resolution))
        return;
    const svx_grid grid(points, resolution);
    zk::spatial::octree<bool> tree(grid.size[0], grid.size[1], grid.size[2]);
    ZK_ALG_LOG(zk::algorithms::detail::log_info, "Octree depth: {}", tree.depth());

    std::vector<std::int32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 generator(5489u);
    std::shuffle(order.begin(), order.end(), generator);
    for (const std::int32_t index : order) {
        const Eigen::Vector3f& p = points[static_cast<std::size_t>(index)];
        if (!p.allFinite())
            continue;
        const std::array<std::int32_t, 3> c = grid.cell(p);
        if (tree.insert(c[0], c[1], c[2], true).second)
            seeds.push_back(index);
    }
}

supervoxel::packed_neighbours supervoxel::packed_neighbours::of(const neighbours_t& lists)
{
    packed_neighbours packed;
    packed.start.resize(lists.size() + 1, 0);
    std::size_t total = 0;
    for (const auto& list : lists)
        total += list.size();
    packed.entries.resize(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        packed.start[i] = at;
        std::copy(lists[i].begin(), lists[i].end(), packed.entries.begin() + static_cast<std::ptrdiff_t>(at));
        at += lists[i].size();
    }
    packed.start[lists.size()] = at;
    return packed;
}

void supervoxel::process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
    double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels)
{
    process_packed(points, normals, packed_neighbours::of(neighbours), resolution, metric, representatives, labels);
}

void supervoxel::process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
    std::int32_t required, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels)
{
    process_packed(points, normals, packed_neighbours::of(neighbours), required, metric, representatives, labels);
}

void supervoxel::process_packed(const points_t& points, const points_t& normals, const packed_neighbours& neighbours,
    double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop)
{
    const auto single = static_cast<float>(resolution);
    if (!svx_resolution_ok(single)) {
        representatives.clear();
        labels.clear();
        return;
    }
    // Only the number of seeds matters here, and it does not depend on the order of the points.
    const std::size_t seeds = svx_count_cells(points, single);
    process_packed(points, normals, neighbours, static_cast<std::int32_t>(seeds), metric, representatives, labels, stop);
}

namespace {

// The clustering of process_packed (required form) on the points with their normals, one list a point.
void svx_cluster(zk::utils::uninitialised_vector<svx_oriented> at, const supervoxel::packed_neighbours& neighbours, std::int32_t required,
    const vccs_metric& metric, std::vector<std::uint32_t>& representatives, std::vector<std::uint32_t>& labels,
    const std::atomic<bool>* stop)
{
    const auto n = static_cast<std::uint32_t>(at.size());
    const auto distance_of = [&](std::uint32_t a, std::uint32_t b) { return metric(at[a].p, at[b].p, at[a].n, at[b].n); };

    // The working arrays are written first on all threads: their pages come in side by side.
    zk::utils::uninitialised_vector<std::uint32_t> parent(n), count(n);
    svx_for_each(n, [&](std::uint32_t i) {
        parent[i] = i;
        count[i] = 1;
    });
    representatives.resize(n);
    std::iota(representatives.begin(), representatives.end(), 0u);
    zk::utils::uninitialised_vector<float> distance(n);
    // The refinement reads the caller's lists over and over: packed, they are read in order.
    const auto list_of = [&neighbours](std::uint32_t i) {
        return std::span<const std::uint32_t>(neighbours.begin(i), neighbours.end(i));
    };
    // A stopped run leaves both outputs empty; the checks come a few milliseconds apart.
    const auto stopped = [&] {
        if (!svx_stopped(stop))
            return false;
        representatives.clear();
        labels.clear();
        return true;
    };
    constexpr std::uint32_t points_between_checks = 1u << 16;
    if (stopped())
        return;
    // Each point's nearest neighbour on its own: spread over the threads, a block given up once the
    // run is stopped.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint32_t>& range) {
        if (svx_stopped(stop))
            return;
        for (std::uint32_t i = range.begin(); i != range.end(); ++i) {
            distance[i] = FLT_MAX;
            for (const std::uint32_t j : list_of(i))
                if (j != i)
                    distance[i] = std::min(distance[i], distance_of(i, j));
        }
    });
    if (stopped())
        return;

    // The merge passes. Their working data go when they end.
    {
        svx_lists work(neighbours);
        double lambda;
        {
            std::vector<float> sorted(distance.begin(), distance.end());
            const auto middle = sorted.begin() + n / 2;
            std::nth_element(sorted.begin(), middle, sorted.end());
            lambda = *middle > FLT_EPSILON ? static_cast<double>(*middle) : static_cast<double>(FLT_EPSILON);
        }

        const auto reached = [required](std::size_t c) { return required >= 0 && c == static_cast<std::size_t>(required); };
        std::size_t c = n, c0 = 0;
        std::vector<std::uint8_t> marked(n, 0);
        std::vector<std::uint32_t> queue, kept;
        for (int iteration = 0;; ++iteration) {
            W5Stopwatch stopwatch;
            stopwatch.start();
            ZK_ALG_LOG(zk::algorithms::detail::log_debug,
                "Supervoxel iteration {}: lambda value={}, required supervoxels={}, computed supervoxel={}", iteration,
                lambda, required, c);
            if (stopped())
                return;
            if (representatives.size() <= 1 || c == c0)
                break;
            const std::size_t at_start = c;
            std::uint32_t visited = 0;
            for (const std::uint32_t i : representatives) {
                if (++visited % 4096 == 0 && stopped())
                    return;
                if (work.empty(i))
                    continue;
                queue.clear();
                kept.clear();
                queue.push_back(i);
                marked[i] = 1;
                // The list is replaced below, so its entries' representatives are not written back.
                for (const std::uint32_t* e = work.begin(i); e != work.end(i); ++e) {
                    const std::uint32_t r = svx_find(parent, *e);
                    if (marked[r] == 0) {
                        marked[r] = 1;
                        queue.push_back(r);
                    }
                }
                for (std::size_t k = 1; k < queue.size(); ++k) {
                    const std::uint32_t l = queue[k];
                    if (reached(c)) {
                        kept.push_back(l);
                        continue;
                    }
                    const float cost = distance_of(i, l) * static_cast<float>(count[l]);
                    if (lambda - static_cast<double>(cost) > 0.0) {
                        parent[l] = i;
                        count[i] += count[l];
                        for (const std::uint32_t* e = work.begin(l); e != work.end(l); ++e) {
                            const std::uint32_t r = svx_find(parent, *e);
                            if (marked[r] == 0) {
                                marked[r] = 1;
                                queue.push_back(r);
                            }
                        }
                        work.clear(l);
                        --c;
                    } else {
                        kept.push_back(l);
                    }
                }
                work.assign(i, kept);
                for (const std::uint32_t q : queue)
                    marked[q] = 0;
                if (reached(c))
                    break;
            }
            c0 = at_start;
            std::erase_if(representatives, [&](std::uint32_t r) { return svx_find(parent, r) != r; });
            c = representatives.size();
            if (reached(c))
                break;
            work.compact(representatives);
            ZK_ALG_LOG(zk::algorithms::detail::log_debug, "Iteration took {}", stopwatch.elapsedTimeString().toStdString());
            lambda *= 2.0;
        }
    }
    decltype(count)().swap(count);

    // Labels are positions in the representatives from here on: the refinement only compares them,
    // and the representatives' points and normals sit together in a table of their own.
    std::vector<std::uint32_t> position(n, 0);
    std::vector<svx_oriented> centre(representatives.size());
    for (std::size_t k = 0; k < representatives.size(); ++k) {
        position[representatives[k]] = static_cast<std::uint32_t>(k);
        centre[k] = at[representatives[k]];
    }
    const auto distance_to = [&](std::uint32_t a, std::uint32_t label) {
        return metric(at[a].p, centre[label].p, at[a].n, centre[label].n);
    };
    labels.resize(n);
    // Every point's root, read without compressing the paths, so that the points can be spread over
    // the threads; the roots are the same.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint32_t>& range) {
        for (std::uint32_t i = range.begin(); i != range.end(); ++i) {
            std::uint32_t root = i;
            while (parent[root] != root)
                root = parent[root];
            labels[i] = position[root];
            distance[i] = distance_to(i, labels[i]);
        }
    });
    decltype(parent)().swap(parent);
    std::vector<std::uint32_t>().swap(position);

    // Boundary refinement: a point moves to a neighbour's supervoxel whose representative is closer.
    if (stopped())
        return;
    svx_fifo fifo(n);
    {
        // Which points have a neighbour of another supervoxel, found on all threads; then those
        // points are queued in index order, as a scan of every point would queue them.
        std::vector<std::uint8_t> boundary(n, 0);
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint32_t>& range) {
            for (std::uint32_t i = range.begin(); i != range.end(); ++i)
                for (const std::uint32_t j : list_of(i))
                    if (labels[j] != labels[i]) {
                        boundary[i] = 1;
                        break;
                    }
        });
        for (std::uint32_t i = 0; i < n; ++i) {
            if (boundary[i] == 0)
                continue;
            for (const std::uint32_t j : list_of(i))
                if (labels[j] != labels[i]) {
                    fifo.push(i);
                    fifo.push(j);
                }
        }
    }
    // The supervoxels already weighed for the point in hand: a point's distance only falls, so one
    // that did not take it once never will in the same scan, and one that did is its label or was
    // beaten by a nearer one since.
    std::vector<std::uint32_t> weighed;
    for (std::uint32_t popped = 1; !fifo.empty(); ++popped) {
        if (popped % points_between_checks == 0 && stopped())
            return;
        // What the points a few places behind will read, asked for now: the queue runs through the
        // whole cloud in waves, and waiting for each of them in turn is most of the time.
        if (const std::uint32_t soon = fifo.peek(12); soon < n)
            __builtin_prefetch(&neighbours.start[soon]);
        if (const std::uint32_t next = fifo.peek(6); next < n) {
            __builtin_prefetch(neighbours.begin(next));
            __builtin_prefetch(&at[next]);
            __builtin_prefetch(&distance[next]);
            __builtin_prefetch(&labels[next]);
        }
        const std::uint32_t l = fifo.pop();
        bool changed = false;
        weighed.clear();
        for (const std::uint32_t q : list_of(l)) {
            const std::uint32_t t = labels[q];
            if (t == labels[l] || std::find(weighed.begin(), weighed.end(), t) != weighed.end())
                continue;
            weighed.push_back(t);
            const float w = distance_to(l, t);
            if (distance[l] > w) {
                labels[l] = t;
                distance[l] = w;
                changed = true;
            }
        }
        if (changed)
            for (const std::uint32_t q : list_of(l))
                if (labels[q] != labels[l])
                    fifo.push(q);
    }

}

} // namespace

void supervoxel::process_packed(const points_t& points, const points_t& normals, const packed_neighbours& neighbours,
    std::int32_t required, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop)
{
    const auto n = static_cast<std::uint32_t>(points.size());
    representatives.clear();
    labels.clear();
    if (n == 0)
        return;
    if (neighbours.lists() != n) {
        // One list a point: those beyond the points are left out, missing ones are empty.
        packed_neighbours fitted;
        fitted.start.assign(std::size_t(n) + 1, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            fitted.start[i] = fitted.entries.size();
            if (i < neighbours.lists())
                fitted.entries.insert(fitted.entries.end(), neighbours.begin(i), neighbours.end(i));
        }
        fitted.start[n] = fitted.entries.size();
        process_packed(points, normals, fitted, required, metric, representatives, labels, stop);
        return;
    }

    zk::utils::uninitialised_vector<svx_oriented> at(n);
    svx_for_each(n, [&](std::uint32_t i) { at[i] = { points[i], normals[i] }; });
    svx_cluster(std::move(at), neighbours, required, metric, representatives, labels, stop);
}

void supervoxel::process_packed(points_t&& points, points_t&& normals, const packed_neighbours& neighbours,
    double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
    std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop)
{
    const auto single = static_cast<float>(resolution);
    const auto n = static_cast<std::uint32_t>(points.size());
    if (!svx_resolution_ok(single) || n == 0 || neighbours.lists() != n || normals.size() != points.size()) {
        const points_t p = std::move(points);
        const points_t q = std::move(normals);
        process_packed(p, q, neighbours, resolution, metric, representatives, labels, stop);
        return;
    }
    const std::size_t seeds = svx_count_cells(points, single);
    representatives.clear();
    labels.clear();
    zk::utils::uninitialised_vector<svx_oriented> at(n);
    svx_for_each(n, [&](std::uint32_t i) { at[i] = { points[i], normals[i] }; });
    points_t().swap(points);
    points_t().swap(normals);
    svx_cluster(std::move(at), neighbours, static_cast<std::int32_t>(seeds), metric, representatives, labels, stop);
}

} // namespace zk::segmentation
