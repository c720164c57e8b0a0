#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::spatial {

// Position and normal of one point; a zero normal stands for a point without one.
struct scan_point
{
    float x, y, z;
    float nx, ny, nz;
};

struct bucket_element
{
    std::uint32_t point_index = 0xFFFFFFFFu;
    std::uint32_t scan_index = 0xFFFFFFFFu;

    bool found() const { return point_index != 0xFFFFFFFFu || scan_index != 0xFFFFFFFFu; }
    bool operator==(const bucket_element&) const = default;
};

// The reference points of one registration, several scans in one tree, searched for the nearest
// point whose normal agrees with the query's.
class ZK_ALGORITHMS_EXPORT icp_kdtree
{
public:
    icp_kdtree();
    ~icp_kdtree();
    icp_kdtree(const icp_kdtree&) = delete;
    icp_kdtree& operator=(const icp_kdtree&) = delete;

    void add_scan(const std::vector<scan_point>& scan);
    void build_kdtree();
    bucket_element find_nearest_point(const Eigen::Vector3f& position, const Eigen::Vector3f& normal,
        const double& cos_limit, float& distance) const;
    // Accepts a normal and its opposite alike.
    bucket_element find_nearest_point_discard_normals_verse(const Eigen::Vector3f& position,
        const Eigen::Vector3f& normal, const double& cos_limit, float& distance) const;
    void reset();

    // Dataset interface of the search index.
    std::size_t kdtree_get_point_count() const { return elements.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const
    {
        const bucket_element& e = elements[i];
        const scan_point& p = scans[e.scan_index][e.point_index];
        return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
    }
    template<class Box> bool kdtree_get_bbox(Box&) const { return false; }

    struct search_index;

    std::vector<std::vector<scan_point>> scans;
    std::vector<bucket_element> elements;
    std::unique_ptr<search_index> index;
    float max_sq_distance = FLT_MAX;

private:
    template<bool either_verse>
    bucket_element find(const Eigen::Vector3f& position, const Eigen::Vector3f& normal, double cos_limit,
        float& distance) const;
};

} // namespace zk::spatial
