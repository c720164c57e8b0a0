#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Model.h>

#include <Eigen/Core>

#include <QObject>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class GridPointCloud;

namespace zk::features {

// Finds spherical targets of one known diameter in an organised scan taken from the origin.
class ZK_ALGORITHMS_EXPORT spheres_detector : public QObject
{
    Q_OBJECT
public:
    struct parameters
    {
        GridPointCloud* cloud = nullptr;
        float diameter = 0.145f; // metres
        // Paint the spheres into the layer "DetectedSpheres" and save the cloud.
        bool color_cloud = false;
    };

    struct result_sphere
    {
        Eigen::Vector3f center = Eigen::Vector3f::Zero();
        // Cell indices (row * width + column) of the sphere's points.
        std::vector<std::uint32_t> support_point_indices;
        Eigen::Vector2i bbox_min = Eigen::Vector2i::Zero(); // column, row
        Eigen::Vector2i bbox_max = Eigen::Vector2i::Zero(); // inclusive
        double fit_error = std::numeric_limits<double>::max();
    };

    spheres_detector();
    ~spheres_detector() override;

    // Replaces the result list. A cloud that does not load gives no spheres.
    void process(const parameters& params);
    // Fits one sphere around the picked cell (column x, row y) from the region of cells of similar
    // surface variation; true when a sphere was stored as the only result.
    bool detect_sphere_at_point(const parameters& params, int x, int y);
    const std::vector<result_sphere>& result_spheres() const { return m_spheres; }
    // Support-weighted mean of the spheres' fit errors; 0 without spheres.
    double avg_spheres_fit_error() const;
    std::vector<std::shared_ptr<Model::TargetPoint>> targets_from_spheres() const;

    // The sphere of the detector's radius through the cells (row, column), (row, column + 2) and
    // (row + 2, column + 2), on the side of (P1 - P0) x (P2 - P0).
    std::optional<Eigen::Vector3d> fit_sphere_at_cell(int row, int column, double radius, double radius2) const;

Q_SIGNALS:
    void progress_changed(int p);

private:
    void update_progress(int percent) { Q_EMIT progress_changed(percent); }
    void merge_almost_concentric_spheres();
    void compute2d_bbox_of_spheres();
    void refine_spheres_in_2d_bbox();
    void color_clouds_with_detected_spheres();
    bool usable(std::uint32_t index) const;
    bool start_run(const parameters& params, const char* purpose);
    // lambda3 / (lambda1 + lambda2 + lambda3) of the drawable points of the 7 x 7 cells around (x, y).
    std::optional<float> surface_variation_at_cell(int x, int y) const;
    Eigen::Vector2i cell_closest_to_direction(
        const Eigen::Vector3f& centre, const Eigen::Vector2i& first, const Eigen::Vector2i& last) const;

    parameters m_parameters;
    std::vector<result_sphere> m_spheres;
    GridPointCloud* m_gpc = nullptr;
    float m_radius = 0.0f;
};

} // namespace zk::features
