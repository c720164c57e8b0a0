/*
 * Finds, among the points of several scans, a near one whose normal agrees with the query's. Scans
 * are added first, then build_kdtree indexes them all as one sequence of elements, each naming a
 * scan and a point in it. Queries give an empty result until a tree has been built over at least
 * one point.
 */
#include <zk_algorithms/spatial/icp_kdtree.hpp>

#include <nanoflann.hpp>

#include <array>
#include <cmath>

namespace zk::spatial {

struct icp_kdtree::search_index
{
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, icp_kdtree>,
        icp_kdtree, 3, std::size_t>;
    explicit search_index(const icp_kdtree& owner)
        : tree(3, owner, nanoflann::KDTreeSingleIndexAdaptorParams(10))
    { }
    tree_t tree;
    // Stays false when there were no elements, so that find never searches an unbuilt tree.
    bool built = false;
};

icp_kdtree::icp_kdtree() = default;
// Defined here because destroying the owned search_index needs its complete type.
icp_kdtree::~icp_kdtree() = default;

// Does not touch the index: new points take part in searches only after build_kdtree runs again.
void icp_kdtree::add_scan(const std::vector<scan_point>& scan)
{
    const auto scan_index = static_cast<std::uint32_t>(scans.size());
    scans.push_back(scan);
    elements.reserve(elements.size() + scan.size());
    for (std::uint32_t i = 0; i < scan.size(); ++i)
        elements.push_back({ i, scan_index });
}

void icp_kdtree::build_kdtree()
{
    index = std::make_unique<search_index>(*this);
    if (!elements.empty()) {
        index->tree.buildIndex();
        index->built = true;
    }
}

// Only the 20 nearest points are tried, so the result is the nearest of those that passes the
// normal test. When none does, distance is left unwritten.
template<bool either_verse>
bucket_element icp_kdtree::find(
    const Eigen::Vector3f& position, const Eigen::Vector3f& normal, double cos_limit, float& distance) const
{
    if (!index || !index->built)
        return {};
    constexpr std::size_t wanted = 20;
    std::array<std::size_t, wanted> found_index {};
    std::array<float, wanted> found_sq {};
    const float query[3] = { position.x(), position.y(), position.z() };
    const std::size_t n = index->tree.knnSearch(query, wanted, found_index.data(), found_sq.data());
    for (std::size_t k = 0; k < n; ++k) {
        // Results come in increasing distance, so all later ones are too far as well.
        if (found_sq[k] > max_sq_distance)
            break;
        const bucket_element& e = elements[found_index[k]];
        const scan_point& p = scans[e.scan_index][e.point_index];
        const float c = p.nx * normal.x() + p.ny * normal.y() + p.nz * normal.z();
        // With a limit of 0.8, a product of -0.9 fails when the verse counts and passes as 0.9
        // when it does not. The product is a cosine only for unit normals.
        const double cos_value = either_verse ? std::fabs(static_cast<double>(c)) : static_cast<double>(c);
        if (cos_value > cos_limit) {
            distance = std::sqrt(found_sq[k]);
            return e;
        }
    }
    return {};
}

bucket_element icp_kdtree::find_nearest_point(const Eigen::Vector3f& position, const Eigen::Vector3f& normal,
    const double& cos_limit, float& distance) const
{
    return find<false>(position, normal, cos_limit, distance);
}

bucket_element icp_kdtree::find_nearest_point_discard_normals_verse(const Eigen::Vector3f& position,
    const Eigen::Vector3f& normal, const double& cos_limit, float& distance) const
{
    return find<true>(position, normal, cos_limit, distance);
}

void icp_kdtree::reset()
{
    index.reset();
    elements.clear();
    scans.clear();
}

} // namespace zk::spatial
