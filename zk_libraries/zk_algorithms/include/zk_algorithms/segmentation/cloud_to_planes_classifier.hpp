#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <vector>

namespace zk {
struct pca_frame;
}

namespace zk::segmentation {

// Splits the points of one cell into planes by repeated RANSAC on the points still without a plane.
// Built for single precision only.
template<class Real> class cloud_to_planes_classifier
{
public:
    struct result_plane
    {
        // Columns: x (largest spread), y = x cross z, z (the normal), the centroid. A reflection.
        Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> pose
            = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>::Identity();
        double half_extent_x = 0.0;
        double half_extent_y = 0.0;
        std::int32_t points_count = 0;
    };

    static constexpr std::uint16_t no_plane = 65535;

    // Labels the points points[original_indices[i]], i < n_points. m_classified_total_ratio must be set
    // in (0, 1) first.
    void classify_impl(const Eigen::Matrix<Real, 3, 1>* points, std::size_t n_points,
        const std::vector<std::uint32_t>& original_indices);
    static result_plane from_box3(const zk::pca_frame& box);

    double m_classified_total_ratio = 0.0;
    std::uint16_t m_max_planes = 5000;
    double m_inliers_threshold = 0.025;
    std::int32_t m_min_ransac_iterations = 8000;
    double m_min_plane_support_fraction = 0.005;
    std::uint64_t m_classified_count = 0;
    bool m_support_above_minimum = false;
    bool m_planes_below_maximum = false;
    bool m_classified_below_ratio = false;
    std::vector<std::uint16_t> m_labels;
    std::vector<result_plane> m_planes;
};

extern template class ZK_ALGORITHMS_EXPORT cloud_to_planes_classifier<float>;

} // namespace zk::segmentation
