#pragma once
// Region growing by normals: regions start at the unassigned point of lowest curvature and grow
// through nearest neighbours whose normal is close to both the region's first normal and the normal
// of the point they are reached from. Positions 0 ... N - 1 stand for the points begin + i of the
// range; regions, seeds and neighbours are positions.
#include <zk_algorithms/spatial/point_kdtree.hpp>
#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <W5Core/ProgressHandler.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <vector>

namespace zk::segmentation {

namespace data_policy {

// The points, their k-d tree, their curvature and the cloud's normals (indexed by point index).
template<class Iterator> class abstract_normal
{
public:
    abstract_normal() = default;
    abstract_normal(const abstract_normal&) = delete;
    abstract_normal& operator=(const abstract_normal&) = delete;

    // Both iterators must belong to one point array and index table; normals must not be null. Builds
    // the k-d tree (leaf size 10) over the range's points, position i being the point begin + i,
    // replacing the previous one.
    void set_data(Iterator begin, Iterator end, const float* normals)
    {
        const float* inclination = normals;
        ZK_RELEASE_ASSERT(inclination, zk::utils::assertion_kind::precondition);
        const auto n = end - begin; // asserts that both belong to the same range
        m_begin = begin;
        m_end = end;
        m_normals = normals;
        m_index.reset();
        m_count = n > 0 ? static_cast<std::size_t>(n) : 0;
        std::vector<float> xyz(3 * m_count);
        for (std::size_t i = 0; i < m_count; ++i) {
            const auto p = begin[static_cast<std::ptrdiff_t>(i)];
            xyz[3 * i] = p[0];
            xyz[3 * i + 1] = p[1];
            xyz[3 * i + 2] = p[2];
        }
        m_index = std::make_unique<zk::spatial::point_kdtree>(std::move(xyz), 10);
    }

    // Curvature per point index; keeps the values of the range's points, by position.
    void set_curvature_data(const float* curvature)
    {
        const std::size_t N = point_count();
        m_curvature.resize(N);
        for (std::size_t i = 0; i < N; ++i)
            m_curvature[i] = curvature[index_of(static_cast<std::uint32_t>(i))];
        ZK_RELEASE_ASSERT(m_curvature.size() == N, zk::utils::assertion_kind::assertion);
    }

    std::size_t point_count() const { return m_count; }

    std::vector<float> m_curvature;

protected:
    std::uint32_t index_of(std::uint32_t position) const
    {
        return (m_begin + static_cast<std::ptrdiff_t>(position)).index();
    }
    const float* normal_at(std::uint32_t position) const { return m_normals + 3 * std::size_t(index_of(position)); }

    // The k nearest positions of a position's point, nearest first; returns how many were found.
    std::size_t nearest(std::uint32_t position, std::size_t k, std::uint32_t* indices, float* sq_distances) const
    {
        const auto p = m_begin[static_cast<std::ptrdiff_t>(position)];
        const float query[3] = { p[0], p[1], p[2] };
        return m_index->nearest(query, k, indices, sq_distances);
    }

    Iterator m_begin {};
    Iterator m_end {};
    std::size_t m_count = 0;
    std::unique_ptr<zk::spatial::point_kdtree> m_index;
    const float* m_normals = nullptr;
};

// Seeds ordered by curvature; two points are similar when their normals are within the max angle of
// each other and of the region's first normal (signed: opposite normals never agree).
template<class Iterator> class seeded_normal_discard_curvature_for_similarity : public abstract_normal<Iterator>
{
public:
    void set_max_angle_degrees(float degrees)
    {
        m_max_angle = degrees;
        m_cos_max_angle = std::cos(degrees * zk::math::constants<float>::DEG_TO_RAD);
    }
    float max_angle_degrees() const { return m_max_angle; }
    float cos_max_angle() const { return m_cos_max_angle; }

protected:
    // Positions by increasing curvature (points of equal curvature in no particular order). An
    // undefined curvature (a neighbourhood of coincident points) sorts last: compared as it is, it
    // would break the sort's ordering and let it run past the range.
    std::vector<std::uint32_t> seeds_by_curvature() const
    {
        std::vector<std::uint32_t> seeds(this->m_curvature.size());
        std::iota(seeds.begin(), seeds.end(), 0u);
        std::sort(seeds.begin(), seeds.end(), [this](std::uint32_t a, std::uint32_t b) {
            const float ca = this->m_curvature[a], cb = this->m_curvature[b];
            return ca < cb || (!std::isnan(ca) && std::isnan(cb));
        });
        return seeds;
    }
    void start_region(std::uint32_t first_seed)
    {
        m_first_seed = first_seed;
        const float* n = this->normal_at(first_seed);
        m_first_seed_normal[0] = n[0];
        m_first_seed_normal[1] = n[1];
        m_first_seed_normal[2] = n[2];
    }
    bool similar(std::uint32_t current, std::uint32_t candidate) const
    {
        const float* n = this->normal_at(candidate);
        const float* nc = this->normal_at(current);
        const float* ns = m_first_seed_normal;
        const float to_seed = n[0] * ns[0] + n[1] * ns[1] + n[2] * ns[2];
        const float to_current = n[0] * nc[0] + n[1] * nc[1] + n[2] * nc[2];
        return to_seed >= m_cos_max_angle && to_current >= m_cos_max_angle;
    }

    float m_max_angle = 4.0f;
    float m_cos_max_angle = std::cos(4.0f * zk::math::constants<float>::DEG_TO_RAD);
    std::uint32_t m_first_seed = 0;
    float m_first_seed_normal[3] = { 0.0f, 0.0f, 0.0f };
};

} // namespace data_policy

namespace progress_policy {

// Reports to a ProgressHandler (not owned; none: nothing is reported).
class progress_handler
{
public:
    void set_progress_handler(ProgressHandler* handler) { m_progress_handler = handler; }

protected:
    void report_step()
    {
        if (m_progress_handler != nullptr)
            m_progress_handler->step(1);
    }
    void report_done()
    {
        if (m_progress_handler != nullptr)
            m_progress_handler->setProgressValue(100);
    }

    ProgressHandler* m_progress_handler = nullptr;
};

} // namespace progress_policy

template<class Iterator, class DataPolicy, class ProgressPolicy>
class region_growing : public DataPolicy, public ProgressPolicy
{
public:
    using region_t = std::vector<std::uint32_t>;

    // Fills the regions: each point in at most one, regions of fewer than m_min_region_size points
    // dropped (their points stay assigned). Needs a non-empty range and its curvature.
    void run()
    {
        const std::size_t N = this->point_count();
        m_N = N;
        m_progress_stride = N / 100;
        m_progress_counter = 0;
        m_steps = 0;
        ZK_RELEASE_ASSERT(N > 0, zk::utils::assertion_kind::precondition);
        ZK_RELEASE_ASSERT(this->m_curvature.size() == N, zk::utils::assertion_kind::precondition);
        m_regions.clear();

        const std::vector<std::uint32_t> seeds = this->seeds_by_curvature();
        std::vector<unsigned char> visitedPoints(N, 0);
        std::size_t assigned = 0;
        std::size_t scan = 0;
        const std::size_t k = static_cast<std::size_t>(std::max(0, m_neighbour_count));
        std::vector<std::uint32_t> neighbours(k);
        std::vector<float> sq_distances(k);
        region_t region;
        std::deque<std::uint32_t> queue;
        for (;;) {
            while (scan < N && visitedPoints[seeds[scan]] != 0)
                ++scan;
            if (scan == N)
                break;
            const std::uint32_t firstSeed = seeds[scan];
            ZK_RELEASE_ASSERT(firstSeed < N, zk::utils::assertion_kind::postcondition);
            ZK_RELEASE_ASSERT(visitedPoints[firstSeed] == 0, zk::utils::assertion_kind::postcondition);
            region.clear();
            region.push_back(firstSeed);
            queue.assign(1, firstSeed);
            visitedPoints[firstSeed] = 1;
            this->start_region(firstSeed);
            tick();
            while (!queue.empty()) {
                const std::uint32_t currSeed = queue.front();
                queue.pop_front();
                ZK_RELEASE_ASSERT(currSeed < N, zk::utils::assertion_kind::loop_invariant);
                ZK_RELEASE_ASSERT(visitedPoints[currSeed] == 1, zk::utils::assertion_kind::loop_invariant);
                const std::size_t found
                    = k == 0 ? 0 : this->nearest(currSeed, k, neighbours.data(), sq_distances.data());
                for (std::size_t j = 0; j < found; ++j) {
                    const std::uint32_t nIndex = neighbours[j];
                    ZK_RELEASE_ASSERT(nIndex < N, zk::utils::assertion_kind::precondition);
                    if (visitedPoints[nIndex] != 0 || !this->similar(currSeed, nIndex))
                        continue;
                    visitedPoints[nIndex] = 1;
                    region.push_back(nIndex);
                    queue.push_back(nIndex);
                    tick();
                }
            }
            if (region.size() >= m_min_region_size)
                m_regions.push_back(region);
            assigned += region.size();
            if (assigned >= N)
                break;
        }
        this->report_done();
    }

    std::vector<region_t>& regions() { return m_regions; }
    const std::vector<region_t>& regions() const { return m_regions; }
    std::uint32_t progress_steps() const { return m_steps; }

    std::int32_t m_neighbour_count = 16;
    std::uint32_t m_min_region_size = 10;

private:
    void tick()
    {
        if (++m_progress_counter >= m_progress_stride) {
            m_progress_counter = 0;
            ++m_steps;
            this->report_step();
        }
    }

    std::uint64_t m_N = 0;
    std::uint64_t m_progress_stride = 0;
    std::uint64_t m_progress_counter = 0;
    std::uint32_t m_steps = 0;
    std::vector<region_t> m_regions;
};

} // namespace zk::segmentation
