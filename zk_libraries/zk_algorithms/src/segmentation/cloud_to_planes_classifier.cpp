/*
 * Splits a point cloud into planes one at a time: RANSAC finds a plane among the unlabelled
 * points, its inliers get that plane's label, and a principal component frame of those inliers
 * becomes the stored pose. The loop repeats on what is left until fewer than three points remain,
 * no plane can be fitted, or one of three limits is reached. Labels, planes, the classified count
 * and the limit flags are members that a run resets before it starts.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_classifier.hpp>

#include <zk_algorithms/pca_frame.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/ransac.hpp>
#include <zk_utils/release_assert.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zk::segmentation {

namespace {

// Plane as the set of points p with normal.dot(p) == offset. Fitting p0 = (0,0,2), p1 = (1,0,2)
// and p2 = (0,1,2) gives normal (0,0,1) and offset 2, so (5,5,3) lies at distance 1.
struct cpc_plane
{
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    float offset = 0.0f;
};

} // namespace

template<class Real>
typename cloud_to_planes_classifier<Real>::result_plane cloud_to_planes_classifier<Real>::from_box3(
    const zk::pca_frame& box)
{
    // Columns 0 and 2 become the in-plane x axis and the plane normal. The middle axis is rebuilt
    // from their cross product, which has unit length only because both are normalised and checked
    // to be perpendicular first.
    Eigen::Vector3f x = box.axes.col(0), z = box.axes.col(2);
    if (x.squaredNorm() > 0.0f)
        x.normalize();
    if (z.squaredNorm() > 0.0f)
        z.normalize();
    ZK_RELEASE_ASSERT(std::fabs(z.dot(x)) < zk::math::constants<float>::ZERO_TOLERANCE,
        zk::utils::assertion_kind::assertion);
    result_plane plane;
    plane.pose.linear().col(0) = x.cast<double>();
    plane.pose.linear().col(1) = x.cross(z).cast<double>();
    plane.pose.linear().col(2) = z.cast<double>();
    plane.pose.translation() = box.centroid.cast<double>();
    return plane;
}

template<class Real>
void cloud_to_planes_classifier<Real>::classify_impl(const Eigen::Matrix<Real, 3, 1>* points, std::size_t n_points,
    const std::vector<std::uint32_t>& original_indices)
{
    ZK_RELEASE_ASSERT(n_points == original_indices.size(), zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_classified_total_ratio > 0.0 && m_classified_total_ratio < 1.0,
        zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_inliers_threshold > 0.0, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_min_ransac_iterations > 0, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_min_plane_support_fraction > 0.0 && m_min_plane_support_fraction < 1.0,
        zk::utils::assertion_kind::precondition);

    m_planes.clear();
    m_planes.reserve(std::min<std::size_t>(m_max_planes, 1000));
    // Labels run parallel to original_indices, whereas points is indexed by the values stored in
    // it, so the two kinds of index must not be mixed.
    m_labels.assign(n_points, no_plane);
    m_classified_count = 0;
    std::vector<std::uint32_t> remaining = original_indices;
    std::unordered_map<std::uint32_t, std::size_t> data_to_original_indices;
    data_to_original_indices.reserve(n_points);
    // Leads from a point's index back to its label slot. emplace keeps the first slot of a
    // repeated index, so a second copy would stay at no_plane.
    for (std::size_t i = 0; i < n_points; ++i)
        data_to_original_indices.emplace(original_indices[i], i);

    m_support_above_minimum = m_planes_below_maximum = m_classified_below_ratio = false;
    std::vector<Eigen::Vector3f> range;
    for (;;) {
        // The label is the position the plane takes in m_planes once it is pushed below.
        const auto label = static_cast<std::uint16_t>(m_planes.size());
        if (remaining.size() < 3)
            break;
        range.clear();
        for (const std::uint32_t i : remaining)
            range.push_back(points[i].template cast<float>());
        using range_it = std::vector<Eigen::Vector3f>::const_iterator;
        zk::math::ransac ransac;
        cpc_plane model;
        ransac.run(
            range.cbegin(), range.cend(),
            [](const std::vector<range_it>& s) {
                const Eigen::Vector3f p0 = *s[0], p1 = *s[1], p2 = *s[2];
                cpc_plane plane;
                plane.normal = (p1 - p0).cross(p2 - p0);
                const float length = plane.normal.norm();
                if (length > 0.0f)
                    plane.normal /= length;
                plane.offset = plane.normal.dot(p0);
                return plane;
            },
            [](const Eigen::Vector3f& p, const cpc_plane& plane) {
                return static_cast<double>(std::fabs(plane.normal.dot(p) - plane.offset));
            },
            [](const std::vector<range_it>& s) {
                if (s[0] == s[1] || s[0] == s[2] || s[1] == s[2])
                    return true;
                // The cross product's length is twice the triangle's area; the negated comparison
                // also rejects a NaN result.
                return !((*s[0] - *s[1]).cross(*s[2] - *s[1]).norm() > zk::math::constants<float>::ZERO_TOLERANCE);
            },
            model, 3, m_inliers_threshold, 0.99999, static_cast<std::uint32_t>(m_min_ransac_iterations), 200, 50000);
        // Every draw degenerate (coincident or collinear points): no plane to fit, the run ends.
        if (ransac.best_inlier_count == 0)
            break;
        ZK_RELEASE_ASSERT(ransac.best_inlier_count <= ransac.best_inliers.size(), zk::utils::assertion_kind::assertion);
        std::vector<float> support;
        std::uint64_t support_size = 0;
        for (std::size_t k = 0; k < remaining.size() && k < ransac.best_inliers.size(); ++k) {
            if (!ransac.best_inliers[k])
                continue;
            const auto dtit = data_to_original_indices.find(remaining[k]);
            ZK_RELEASE_ASSERT(dtit != data_to_original_indices.cend(), zk::utils::assertion_kind::assertion);
            m_labels[dtit->second] = label;
            const Eigen::Vector3f p = range[k];
            support.insert(support.end(), { p.x(), p.y(), p.z() });
            ++support_size;
        }
        ZK_RELEASE_ASSERT(support_size == ransac.best_inlier_count, zk::utils::assertion_kind::assertion);

        remaining.clear();
        m_classified_count = 0;
        for (std::size_t i = 0; i < n_points; ++i) {
            if (m_labels[i] == no_plane)
                remaining.push_back(original_indices[i]);
            else
                ++m_classified_count;
        }

        // The pose comes from all the inliers, not from the sampled points behind model.
        result_plane plane = from_box3(zk::compute_pca_frame(support.data(), support.data() + support.size()));
        const auto inverse = plane.pose.inverse(Eigen::Affine);
        // Extents are symmetric about the centroid: local x values from -1 to 3 give a half extent
        // of 3.
        for (std::size_t k = 0; k < support.size(); k += 3) {
            const Eigen::Vector3d local = inverse * Eigen::Vector3d(support[k], support[k + 1], support[k + 2]);
            plane.half_extent_x = std::max(plane.half_extent_x, std::fabs(local.x()));
            plane.half_extent_y = std::max(plane.half_extent_y, std::fabs(local.y()));
        }
        plane.points_count = static_cast<std::int32_t>(support_size);
        m_planes.push_back(plane);

        // The plane is already stored here, so the one that trips a limit is kept. With 1000
        // points and a minimum fraction of 0.05, a plane of 40 points gives 0.04, clears
        // m_support_above_minimum and ends the run.
        const double n = static_cast<double>(n_points);
        m_support_above_minimum = static_cast<double>(support_size) / n > m_min_plane_support_fraction;
        m_planes_below_maximum = m_planes.size() < m_max_planes;
        m_classified_below_ratio = m_classified_total_ratio > static_cast<double>(m_classified_count) / n;
        if (!(m_support_above_minimum && m_planes_below_maximum && m_classified_below_ratio))
            break;
    }
}

template class cloud_to_planes_classifier<float>;

} // namespace zk::segmentation
