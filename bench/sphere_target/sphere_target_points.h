#pragma once

// The lasso of the sphere target benchmarks: 2500 points, the cap of a 0.145 m sphere facing the camera
// at the origin with 1 mm of radial noise, and 20 % clutter at least 10 cm from its surface. Our program
// and its PCL peer build the same points from the same seed.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace sphere_target_bench {

inline constexpr double radius = 0.0725;
inline const Eigen::Vector3d center(0.31, -0.22, -4.87);

inline std::vector<Eigen::Vector3f> lassoPoints(std::size_t count = 2500, double clutter = 0.2)
{
    std::mt19937 rng(2024);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> box(-0.3, 0.3);
    const Eigen::Vector3d towardCamera = -center.normalized();
    const auto outliers = static_cast<std::size_t>(static_cast<double>(count) * clutter);
    std::vector<Eigen::Vector3f> points;
    while (points.size() < count - outliers) {
        const Eigen::Vector3d dir = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
        if (dir.dot(towardCamera) > 0.0)
            points.push_back((center + (radius + 0.001 * gauss(rng)) * dir).cast<float>());
    }
    while (points.size() < count) {
        const Eigen::Vector3d p = center + Eigen::Vector3d(box(rng), box(rng), box(rng));
        if (std::abs((p - center).norm() - radius) >= 0.1)
            points.push_back(p.cast<float>());
    }
    std::shuffle(points.begin(), points.end(), rng);
    return points;
}

} // namespace sphere_target_bench
