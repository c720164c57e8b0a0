#pragma once
#include <zk_algorithms/segmentation/cloud_to_planes_classifier.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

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

    // Per plane, its convex hull as positions in its list of m_regions.
    std::vector<std::vector<std::int32_t>> m_convex_hulls;
    // Per plane, the positions of its points among the cloud's valid points.
    std::vector<std::vector<std::uint32_t>> m_regions;
    std::vector<result_plane> m_result_planes;
    std::vector<shape_on_plane> m_shapes;
    QString m_segmentation_filepath;
    QString m_cloud_filepath;
};

} // namespace zk::segmentation
