#pragma once
// Distances of every drawable point of a cloud to reference triangle meshes, by one of seven
// measures. The work runs as jobs of the inspection's process manager once its thread is started;
// on an organised scan it can compute one value per square cell of grid positions.
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/ProcessManager.h>
#include <W5Core/UniformTriangleGrid.h>

#include <Eigen/Geometry>
#include <QList>
#include <QMutex>
#include <QRect>

#include <cstddef>
#include <cstdint>
#include <vector>

class GridPointCloud;
class Model;
class UnstructuredPointCloud;

namespace zk::algorithms {

using inspection_transform = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

class inspect_point;

class ZK_ALGORITHMS_EXPORT inspection : public ProcessManager
{
    Q_OBJECT

public:
    enum sign_mode : int {
        absolute_values = 0,
        signed_values = 1,
        radial_inspection = 2,
        signed_by_mesh_normal_values = 3,
        signed_wrt_axis_values_1 = 4,
        signed_wrt_axis_values_2 = 5,
        signed_wrt_axis_values_3 = 6,
    };

    inspection();
    ~inspection() override;

    // Replaces the jobs and prepares a run; starts nothing. False when the preparation failed (the
    // reason is logged); no job is then left. With no reference mesh or an unknown mode the call
    // prepares no job and returns true: a run then computes nothing.
    bool set_inspection_parameters(UnstructuredPointCloud* cloud, QList<Model*> references, int cell_size,
        sign_mode mode, const Eigen::Vector3d& axis);

    float* distance_map() { return m_distance_map.data(); }
    sign_mode get_inspection_sign_mode() const { return m_sign_mode; }
    UnstructuredPointCloud* inspecting_model() const { return m_model; }

private:
    friend class inspect_point;

    void delete_jobs();

    UnstructuredPointCloud* m_model = nullptr;
    std::vector<float> m_distance_map;
    QList<Model*> m_references;
    QList<UniformTriangleGrid*> m_reference_grids;
    std::vector<UniformTriangleGrid::query> m_query_records;
    int m_cell_size = 0;
    sign_mode m_sign_mode = absolute_values;
    QMutex m_progress_mutex;
    std::uint64_t m_drawable_points = 0;
    // Jobs of the prepared run; each takes every m_job_count-th point or cell.
    int m_job_count = 1;
    Eigen::Vector3d m_axis { 0.0, 0.0, 1.0 };
    float m_initial_distance = 0.0f;
};

class ZK_ALGORITHMS_EXPORT inspect_point : public IJob
{
    Q_OBJECT

public:
    inspect_point(inspection* owner, std::size_t job_index);
    ~inspect_point() override;

    void process() override;
    virtual double compute_distance(const int& index, const inspection_transform& mv) = 0;

    void set_model(UnstructuredPointCloud* cloud) { m_model = cloud; }
    void set_query_records(const std::vector<UniformTriangleGrid::query>& records) { m_query_records = records; }

protected:
    QRect get_cell_from_index(int k) const;
    // Searched from the cell's centre outwards, ring by ring; -1 when no position is drawable.
    int find_drawable_point_inside_cell(GridPointCloud* grid, const QRect& cell) const;
    // The first drawable position on the cell's border; -1 when there is none.
    int find_drawable_point_on_cell_borders(GridPointCloud* grid, const QRect& cell) const;

    // The owner's state the measures read.
    float stored_distance(int index) const { return m_inspection->m_distance_map[std::size_t(index)]; }
    const QList<UniformTriangleGrid*>& grids() const { return m_inspection->m_reference_grids; }
    const Eigen::Vector3d& axis() const { return m_inspection->m_axis; }

    std::vector<UniformTriangleGrid::query> m_query_records;
    UnstructuredPointCloud* m_model = nullptr;
    inspection* m_inspection;
    std::uint64_t m_job_index;
    Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
    double m_max_squared_distance;
    int m_cells_x = 0;
    int m_cells_y = 0;
    int m_cells = 0;

private:
    void run_cells(GridPointCloud& grid, const inspection_transform& mv);
    void run_points(const inspection_transform& mv);
};

// The seven measures, one subclass each, are internal to the library (inspect_point_measures.hpp).

} // namespace zk::algorithms
