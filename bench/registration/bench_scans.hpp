#pragma once
// Scan pairs of the registration benchmarks: binary float32 xyz files or generated halls, with normals
// estimated from the points.
#include <Eigen/Geometry>

#include <cstdint>
#include <string>
#include <vector>

namespace registration_bench {

std::vector<float> read_xyz(const std::string& path);
void write_xyz(const std::string& path, const std::vector<float>& xyz);

// Normals by PCA of the `neighbours` nearest points, turned towards `viewpoint`.
std::vector<float> estimate_normals(
    const std::vector<float>& xyz, const Eigen::Vector3d& viewpoint, std::size_t neighbours = 12);

struct hall_shape
{
    double scale = 1.0; // lengths of the 20 x 16 x 4 m hall and its pillars
    double noise = 0.002; // metres, across floor, ceiling and walls (the pillars are exact)
};

// Points on the walls, floor and ceiling of the hall with four pillars, those whose x + y (in hall units
// before scaling) lies in [low, high], placed by `placement`.
std::vector<float> generated_hall(std::size_t count, std::uint32_t seed, double low, double high,
    const hall_shape& shape, const Eigen::Affine3d& placement);

// Rz(yaw) * Ry(pitch) * Rx(roll) with the translation.
Eigen::Affine3d bench_motion(
    double yaw_deg, double pitch_deg, double roll_deg, const Eigen::Vector3d& translation);

} // namespace registration_bench
