#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/JobHandler.h>

#include <QPointer>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace zk::algorithms::spatial {

// Moves every point carrying a normal onto the best-fitting plane of its neighbours within a search
// radius, when that neighbourhood is planar; points in linear or scattered neighbourhoods keep their
// place. The points sit in a sparse voxel grid of 0.2 cloud units, so only neighbours within one
// voxel of a point's voxel are considered, whatever the radius. No point is added or removed.
class ZK_ALGORITHMS_EXPORT vdb
{
public:
    // The handler must be given and outlive filter_grid and rebuild_point_cloud; both vectors must
    // have the same length.
    vdb(std::vector<Eigen::Vector3f>&& points, std::vector<Eigen::Vector3f>&& normals, double radius,
        zk::job_system::job_handler* handler);
    ~vdb();
    vdb(const vdb&) = delete;
    vdb& operator=(const vdb&) = delete;

    bool is_initialized() const;

    // True when every leaf was filtered; false when not initialized or stopped through the handler.
    bool filter_grid();

    // The filtered positions in input order; meaningful after a successful filter_grid.
    std::optional<std::vector<Eigen::Vector3f>> rebuild_point_cloud();

private:
    struct grids;

    QPointer<zk::job_system::job_handler> m_handler;
    std::unique_ptr<grids> m_grids;
    double m_radius;
    std::vector<Eigen::Vector3f> m_points;
    std::vector<Eigen::Vector3f> m_normals;
    bool m_initialized = false;
};

} // namespace zk::algorithms::spatial
