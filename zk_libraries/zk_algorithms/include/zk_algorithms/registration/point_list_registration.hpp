#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Geometry>

#include <QtCore/QString>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

struct AbsolutePoint;

namespace zk::registration {

// One correspondence between a moving point and a reference point.
struct points_pair
{
    QString reference_scan;
    QString reference_name;
    std::array<float, 2> reference_image { -1.0f, -1.0f };
    Eigen::Vector3d reference_position = Eigen::Vector3d::Zero();
    // Directions are NaN until a caller sets them: their absence is detectable.
    Eigen::Vector3f reference_direction = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
    QString moving_scan;
    QString moving_name;
    std::array<float, 2> moving_image { -1.0f, -1.0f };
    Eigen::Vector3d moving_position = Eigen::Vector3d::Zero();
    Eigen::Vector3f moving_direction = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
    bool valid = false;
    double error = 0.0;
};

// Least-squares rigid fit (reference ~ transform * moving) of a list of point pairs, by dual quaternions.
class ZK_ALGORITHMS_EXPORT point_list_registration
{
public:
    using transform_type = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;
    static constexpr int origin_fixed = 3;

    std::vector<points_pair> pairs;
    transform_type transform = transform_type::Identity();
    double mean_error = 0.0;
    Eigen::Vector3d mean_error_components = Eigen::Vector3d::Zero();
    bool vertical_fixed = false;
    int fit_mode = 0;
    transform_type moving_pose = transform_type::Identity();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();

    // Also sets the directions of the pairs (set_directions_along_the_list).
    void set_data_to_fit_by_matching_names(
        const std::vector<AbsolutePoint>& moving, const std::vector<AbsolutePoint>& reference);
    // Each pair's directions point to the next pair's points (the last pair's to the first's), in the
    // axes the positions are given in; NaN where two points coincide.
    void set_directions_along_the_list();
    // Fewest valid pairs with which the current mode determines the transform.
    int minimum_pairs() const;
    // Throws QString "Too many iterations in routine jacobi" when the eigen solve does not converge, and
    // QString "Too few valid point pairs to fit" below minimum_pairs() (the object is then unchanged).
    void fit(std::vector<bool>* unused);
    double fit_error(const points_pair& pair, Eigen::Vector3d& residual) const;
    double fit_error(const points_pair& pair) const;
    int get_num_valid() const;
    // Headings of two levelled scans with known origins, told from the mirrored solution by the first
    // pair's directions; mean_error -1 when no pair gives a solution or the first pair has no
    // directions.
    void compute_mutual_rotation(const transform_type& reference_pose, transform_type& moving_correction,
        transform_type& reference_correction);
};

// Cyclic Jacobi eigen decomposition of a symmetric matrix: eigenvalues d, eigenvectors as the columns
// of v. Throws QString "Too many iterations in routine jacobi" after 100 sweeps.
ZK_ALGORITHMS_EXPORT void jacobi(Eigen::Matrix4d a, Eigen::Vector4d& d, Eigen::Matrix4d& v, int& rotations);

} // namespace zk::registration
