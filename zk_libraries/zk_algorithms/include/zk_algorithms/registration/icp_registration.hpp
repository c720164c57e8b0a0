#pragma once
#include <zk_algorithms/registration/icp_parameters.hpp>
#include <zk_algorithms/spatial/icp_kdtree.hpp>
#include <zk_algorithms/vec3d.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Thread.h>

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

class UnstructuredPointCloud;

namespace zk::registration {

using affine_transform = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;

// Receives the distances of every correspondence pass of a running registration.
class ZK_ALGORITHMS_EXPORT icp_observer
{
public:
    virtual ~icp_observer();
    virtual void registration_started() { }
    virtual void correspondences_found(
        const float* distances, std::uint32_t count, const double& search_distance)
        = 0;
};

// The rigid motion that best maps the sources onto the targets (four refinements of the closed form).
ZK_ALGORITHMS_EXPORT affine_transform fit_rigid_transform(
    std::uint32_t count, const Eigen::Vector3f* targets, const Eigen::Vector3f* sources);
// The rigid motion that minimises the squared distances of the moved sources to the planes through the
// targets with the given normals (Gauss-Newton on the linearised motion, four refinements). Directions
// the planes leave free are not moved.
ZK_ALGORITHMS_EXPORT affine_transform fit_point_to_plane(std::uint32_t count, const Eigen::Vector3f* targets,
    const Eigen::Vector3f* normals, const Eigen::Vector3f* sources);
ZK_ALGORITHMS_EXPORT affine_transform solve_absolute_orientation(
    std::uint32_t count, const Eigen::Vector3f* targets, const Eigen::Vector3f* sources);
// (alpha, beta, gamma) of R = Rx(alpha) * Ry(beta) * Rz(gamma).
ZK_ALGORITHMS_EXPORT Eigen::Vector3d rotation_to_xyz_angles(const Eigen::Matrix3d& rotation);
// Rotation factor of the polar decomposition of the linear part.
ZK_ALGORITHMS_EXPORT Eigen::Matrix3d rotation_part(const affine_transform& transform);

// Point-to-plane ICP of one moving scan against reference scans, on its own thread. The result is a
// correction in the common frame: a moving point p is placed at result * T * M * p.
class ZK_ALGORITHMS_EXPORT icp_registration : public W5Thread
{
    Q_OBJECT
public:
    struct ZK_ALGORITHMS_EXPORT scan_registration_info
    {
        std::shared_ptr<UnstructuredPointCloud> scan_to_be_registered;
        affine_transform scan_transform = affine_transform::Identity();
        std::vector<std::shared_ptr<UnstructuredPointCloud>> reference_scans;
        std::vector<affine_transform> reference_transforms;

        ~scan_registration_info();
        void set_scan_to_be_registered(
            const std::shared_ptr<UnstructuredPointCloud>& scan, const affine_transform& transform);
        void add_scan_as_reference(
            const std::shared_ptr<UnstructuredPointCloud>& scan, const affine_transform& transform);
        void clear();
    };

    struct scan_info
    {
        std::uint64_t point_count = 0;
        bool has_normals = false;
    };

    enum register_scan_errors : std::int32_t {
        canceled = 0,
        not_enough_memory = 1,
        too_few_control_points = 2,
        scans_not_overlapping = 3,
        unknown_error = 4,
        success = 5,
    };

    struct fixed_vertical_data
    {
        affine_transform model_view;
        affine_transform frame_rotation;
        affine_transform frame_rotation_inverse;
        double polar_angle = 0.0;
        Eigen::Vector3d origin = Eigen::Vector3d::Zero();
        // Origin of the moving scan in the common frame: the pivot of the fixed translation.
        Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    };

    explicit icp_registration(const affine_transform& constraint_frame = affine_transform::Identity());
    ~icp_registration() override;

    void attach_scans_to_be_processed(scan_registration_info* info);
    void set_registration_parameters(const icp_parameters& parameters);
    icp_parameters get_registration_parameters() const { return m_parameters; }
    void set_icp_observer(icp_observer* observer) { m_observer = observer; }
    void start_process();
    void run() override;

    // False when no step was applied or the run ended by a failure. A cancel after applied steps ends
    // as a success with the correction found so far (code `success`).
    bool perform_registration(affine_transform& result);
    bool perform_registration() { return perform_registration(m_transform); }

    // The correction, reduced to a turn about z when the vertical is fixed and with the translation
    // constraints enforced.
    affine_transform get_final_transform();

    const std::vector<std::shared_ptr<UnstructuredPointCloud>>& get_used_reference_models() const
    {
        return m_used_reference_models;
    }
    bool get_overall_result() const { return m_overall_result; }
    double get_final_error() const { return m_final_error; }
    register_scan_errors icp_execution_error() const { return m_error; }
    QString icp_execution_error_string() const;
    const Eigen::Vector3f* corresponding_points() const { return m_corresponding_points.data(); }
    std::size_t corresponding_points_size() const { return m_corresponding_points.size(); }
    const float* errors_per_iteration() const { return m_errors_per_iteration.data(); }
    std::size_t iterations_done() const { return m_errors_per_iteration.size(); }
    const std::vector<Eigen::Vector3f>& control_points() const { return m_control_points; }
    const Eigen::AlignedBox3d& registration_box() const { return m_box; }

Q_SIGNALS:
    void notify_iteration_performed(unsigned long iterationNr, double timeForOperation, unsigned long controlPoints,
        unsigned long correspondingPoints, float meanError);
    void notify_transformation(const zk::vec3d& translation, const zk::vec3d& rotation);

protected:
    void apply_registration_constraints(
        affine_transform& step, const affine_transform& accumulated, const fixed_vertical_data& data) const;

private:
    void check_input_data();
    void clean_data();
    void compute_registration_bounding_box();
    void prepare_data();
    void create_copies_of_scans(std::vector<std::vector<zk::spatial::scan_point>>& copies,
        std::vector<scan_info>& infos, const std::vector<std::shared_ptr<UnstructuredPointCloud>>& scans,
        const std::vector<affine_transform>& transforms, std::uint32_t step);
    void reserve_for_control_points();
    void sel_control_points();
    void compute_reference_kdtree();
    void optimize_search_distance(std::uint32_t& count, float& error, double& search_distance);
    // Correspondences whose reference point lies within `search_distance` and whose point-to-plane
    // distance is below it.
    void corresponding_points(std::uint32_t& count, float& error, double search_distance);
    fixed_vertical_data make_fixed_vertical_data() const;
    void raise_if_canceled() const;

    icp_observer* m_observer = nullptr;
    std::vector<affine_transform> m_reference_transforms;
    std::vector<affine_transform> m_register_transforms;
    std::vector<std::shared_ptr<UnstructuredPointCloud>> m_used_reference_models;
    std::vector<std::shared_ptr<UnstructuredPointCloud>> m_scans_to_register;
    std::vector<std::vector<zk::spatial::scan_point>> m_reference_copies;
    std::vector<std::vector<zk::spatial::scan_point>> m_register_copies;
    std::unique_ptr<zk::spatial::icp_kdtree> m_kdtree;
    std::vector<scan_info> m_reference_infos;
    std::vector<scan_info> m_register_infos;
    icp_parameters m_parameters;
    std::vector<float> m_errors_per_iteration;
    std::vector<float> m_distances;
    std::vector<Eigen::Vector3f> m_control_points;
    std::vector<Eigen::Vector3f> m_control_normals;
    std::vector<Eigen::Vector3f> m_corresponding_points;
    std::vector<Eigen::Vector3f> m_matched_control_points;
    std::vector<Eigen::Vector3f> m_corresponding_normals;
    std::vector<std::vector<Eigen::Vector3f>> m_thread_sources;
    std::vector<std::vector<Eigen::Vector3f>> m_thread_targets;
    std::vector<std::vector<Eigen::Vector3f>> m_thread_normals;
    std::vector<std::vector<float>> m_thread_distances;
    std::vector<float> m_thread_error_sums;
    std::vector<double> m_thread_neighbour_sums;
    // Mean distance of the matched control points to their reference neighbours in the last pass.
    double m_mean_neighbour_distance = 0.0;
    affine_transform m_transform = affine_transform::Identity();
    Eigen::AlignedBox3d m_box;
    double m_final_error = 0.0;
    bool m_overall_result = false;
    register_scan_errors m_error = unknown_error;
    double m_normal_cutoff_cos = 0.0;
    affine_transform m_constraint_frame;
    fixed_vertical_data m_vertical_data;
};

} // namespace zk::registration
