#pragma once
#include <zk_algorithms/segmentation/cloud_to_planes_classifier.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <Eigen/Core>

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

class UnstructuredPointCloud;
class UpcRAIterator;

namespace zk::segmentation {

enum class shape_on_plane : std::int32_t {
    rectangle = 0,
    triangle = 1,
    other = 2,
};

// One plane segmentation of one cloud and its binary file.
class ZK_ALGORITHMS_EXPORT cloud_to_planes_data : public QObject
{
    Q_OBJECT
public:
    using result_plane = cloud_to_planes_classifier<float>::result_plane;

    cloud_to_planes_data();
    ~cloud_to_planes_data() override;

    QString cloud_filepath() const { return m_cloud_filepath; }
    void set_cloud_filepath(const QString& path) { m_cloud_filepath = path; }
    QString segmentation_filepath() const { return m_segmentation_filepath; }
    void set_segmentation_filepath(const QString& path) { m_segmentation_filepath = path; }
    // Throws std::out_of_range outside the planes.
    const result_plane& plane(const std::size_t& i) const { return m_result_planes.at(i); }
    std::size_t planes_count() const { return m_result_planes.size(); }

    // Writes the file at the segmentation path atomically; every write is checked.
    tl::expected<void, std::error_code> save();
    // Replaces the planes from the file at the segmentation path. Counts that do not fit in the bytes
    // left give the error of the tag that follows them.
    tl::expected<void, std::error_code> load();

    // Outlines of the planes, from the segmented cloud (loaded here when it is not). A plane's 2-D
    // frame is its pose: a cloud point is brought into it by the pose's inverse.

    // indices receives the positions in the cloud's point array of plane i's points; begin and end
    // walk over exactly these. Throws std::out_of_range for a plane that does not exist or that
    // lists a point the cloud does not have, std::invalid_argument for a cloud without points.
    void get_points_on_plane(const std::size_t& i, UnstructuredPointCloud* cloud, UpcRAIterator& begin,
        UpcRAIterator& end, std::vector<std::uint32_t>& indices) const;
    // Recomputes every plane's convex hull (counter-clockwise, in its frame), in parallel. A plane
    // whose points span no area, or list points the cloud does not have, gets an empty hull.
    void compute_convex_hulls(UnstructuredPointCloud* cloud);
    // Recentres plane i on the box of its hull, a box that always holds the frame's origin, and sets
    // its half extents. A plane with an empty hull is left alone.
    void resize_plane_to_points(const std::size_t& i, UnstructuredPointCloud* cloud);
    // resize_plane_to_points, then the plane's shape: a rectangle (its frame turned when a turned
    // rectangle fits closer), a triangle, or another shape. Past the rectangle tests the corners of
    // the triangle fitted to the hull are appended to hull, which must be empty. Without a
    // two-dimensional hull the result is other and nothing changes.
    shape_on_plane evalute_shape_and_get_bounding_rect(
        const std::size_t& i, UnstructuredPointCloud* cloud, std::vector<Eigen::Vector2d>& hull);

    // Per plane, its convex hull as positions in its list of m_regions.
    std::vector<std::vector<std::int32_t>> m_convex_hulls;
    // Per plane, the positions of its points among the cloud's valid points.
    std::vector<std::vector<std::uint32_t>> m_regions;
    std::vector<result_plane> m_result_planes;
    std::vector<shape_on_plane> m_shapes;
    QString m_segmentation_filepath;
    QString m_cloud_filepath;

private:
    // The hull of plane i in its frame as it is (polygon, hull order) and the box around it that
    // holds the origin; false, and nothing measured, when the plane has no hull.
    bool measure_hull(std::size_t i, UnstructuredPointCloud* cloud, std::vector<Eigen::Vector2d>& polygon,
        Eigen::Vector2d& low, Eigen::Vector2d& high) const;
};

} // namespace zk::segmentation
