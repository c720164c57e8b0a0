#pragma once
#include <zk_algorithms/segmentation/cloud_to_planes_classifier.hpp>
#include <zk_algorithms/zk_algorithms_export.h>
#include <zk_math/constants.hpp>

#include <tl/expected.hpp>

#include <Eigen/Geometry>

#include <QObject>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

class UnstructuredPointCloud;

namespace zk::segmentation {

class cloud_to_planes_data;

// Segments a cloud, named by its file, into planes: cubic cells are split into planes one by one,
// coplanar planes of neighbouring cells are chained into final planes, small final planes are
// dropped and points still without a plane join a nearby final plane. Not safe for concurrent use.
class ZK_ALGORITHMS_EXPORT cloud_to_planes_gridded : public QObject
{
    Q_OBJECT
public:
    using result_plane = cloud_to_planes_classifier<float>::result_plane;
    using matrix_type = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

    struct parameters
    {
        // Edge of the cells (metres); also how far beyond a plane's rectangle a point may be matched.
        double cell_size = 0.2;
        double coplanar_normals_cos = std::cos(6.0 * zk::math::constants<double>::DEG_TO_RAD);
        std::int32_t min_ransac_iterations = 6000;
        double classified_total_ratio = 0.95;
        // Inlier distance of the cells; 3 times it bounds the offset of coplanar planes.
        double inliers_threshold = 0.01;
        double min_plane_support_fraction = 0.005;
        // Final planes whose half_extent_x is below this are dropped.
        double min_plane_half_extent = 0.2;
        bool add_color_layer = false;
        QString cloud_path;
    };

    static constexpr std::uint16_t NOT_CLASSIFIED = 65535;
    // Labels are 16 bits and NOT_CLASSIFIED is reserved: larger final planes beyond this are dropped.
    static constexpr std::size_t max_labelled_planes = 65534;

    cloud_to_planes_gridded();
    ~cloud_to_planes_gridded() override;

    void set_parameters(const parameters& p) { m_parameters = p; }
    const parameters& get_parameters() const { return m_parameters; }

    // Loads the cloud at cloud_path and segments it. A cloud that does not load gives the error
    // failed_to_load_scan and leaves no cloud, planes or labels. A colour layer that cannot be saved
    // into the cloud's file gives failed_to_save_scan; the planes and labels are kept.
    tl::expected<void, std::error_code> classify();
    // Replaces data's planes, point lists (positions among the valid points), hulls and shapes with
    // this result, and sets its cloud path.
    void write_to(cloud_to_planes_data& data) const;

    // Throws std::out_of_range outside the planes.
    const result_plane& plane(const std::size_t& i) const { return m_planes.at(i); }
    std::size_t planes_count() const { return m_planes.size(); }
    // Unchecked.
    std::uint16_t point_label(const std::size_t& i) const { return m_labels[i]; }
    std::size_t point_labels_count() const { return m_labels.size(); }
    std::shared_ptr<UnstructuredPointCloud> upc() const { return m_upc; }
    matrix_type upc_gmv() const { return m_gmv; }

private:
    bool coplanar(const result_plane& p, const result_plane& q) const;
    void match_unclassified_points_to_result_planes();
    // False when the cloud could not be saved with the new layer.
    bool color_cloud();

    parameters m_parameters;
    std::vector<std::uint16_t> m_labels;
    std::vector<result_plane> m_planes;
    matrix_type m_gmv;
    std::shared_ptr<UnstructuredPointCloud> m_upc;
};

} // namespace zk::segmentation
