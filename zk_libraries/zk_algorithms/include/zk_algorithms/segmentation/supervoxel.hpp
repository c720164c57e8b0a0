#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::segmentation {

// Distance of two oriented points: (1 - n1 . n2) + 0.4 |p1 - p2| / resolution. The dot product keeps
// its sign, so opposite normals are 2 apart.
class vccs_metric
{
public:
    explicit vccs_metric(float resolution = 1.0f)
        : m_resolution(resolution)
    { }

    float operator()(const Eigen::Vector3f& p1, const Eigen::Vector3f& p2, const Eigen::Vector3f& n1,
        const Eigen::Vector3f& n2) const
    {
        const float spatial = std::sqrt((p1 - p2).squaredNorm()) / m_resolution * 0.4f;
        const double normal = 1.0 - static_cast<double>(n1.dot(n2));
        return static_cast<float>(normal + static_cast<double>(spatial));
    }

    float m_resolution = 1.0f;
};

// Partitions oriented points into supervoxels along a caller's neighbourhood graph: points merge into
// representatives under a threshold that doubles each pass, until the required number is left; then
// boundary points move to the neighbouring supervoxel whose representative is closest.
class ZK_ALGORITHMS_EXPORT supervoxel
{
public:
    using points_t = std::vector<Eigen::Vector3f>;
    using neighbours_t = std::vector<std::vector<std::uint32_t>>;

    // The same lists one after the other in one array: list i is entries[start[i], start[i + 1]), and
    // start holds one offset more than there are points. A caller that finds the neighbours itself can
    // fill it directly, without a heap block per point.
    struct packed_neighbours
    {
        std::vector<std::size_t> start;
        std::vector<std::uint32_t> entries;

        // The lists of `lists`, packed.
        static packed_neighbours of(const neighbours_t& lists);
        std::size_t lists() const { return start.empty() ? 0 : start.size() - 1; }
        const std::uint32_t* begin(std::size_t i) const { return entries.data() + start[i]; }
        const std::uint32_t* end(std::size_t i) const { return entries.data() + start[i + 1]; }
    };

    // One seed per occupied cell of a grid of the given resolution over the points' bounding box
    // (extents rounded up to whole metres first): the first point of the cell in a fixed shuffle.
    // Points with a coordinate that is not a finite number get no cell; a resolution that is not a
    // positive number gives no seeds.
    static void grid_sample(const points_t& points, float resolution, std::vector<std::int32_t>& seeds);

    // representatives: the supervoxels' representative points in increasing index order; labels: per
    // point, its supervoxel's position among them. A required count of 0 or above the point count is
    // never met: merging goes on while any pass merges. Neighbour lists may hold the point itself.
    static void process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
        std::int32_t required, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
        std::vector<std::uint32_t>& labels);
    // The same with one supervoxel required per occupied cell of grid_sample at this resolution; a
    // resolution that is not a positive number leaves both outputs empty.
    static void process(const points_t& points, const points_t& normals, const neighbours_t& neighbours,
        double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
        std::vector<std::uint32_t>& labels);
    // Both on packed lists, with the same results; lists beyond the point count are not read, and a
    // point without a list (fewer lists than points) has no neighbours. `stop`, when given, is looked
    // at now and then while the clustering runs: once it is raised the run ends with both outputs
    // empty. It changes nothing of a run it does not stop.
    static void process_packed(const points_t& points, const points_t& normals, const packed_neighbours& neighbours,
        std::int32_t required, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
        std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop = nullptr);
    static void process_packed(const points_t& points, const points_t& normals, const packed_neighbours& neighbours,
        double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
        std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop = nullptr);
    // The same, taking the points and the normals over: they are released (left empty) once the
    // clustering holds them in its own layout, so that they are not held twice.
    static void process_packed(points_t&& points, points_t&& normals, const packed_neighbours& neighbours,
        double resolution, const vccs_metric& metric, std::vector<std::uint32_t>& representatives,
        std::vector<std::uint32_t>& labels, const std::atomic<bool>* stop = nullptr);
};

} // namespace zk::segmentation
