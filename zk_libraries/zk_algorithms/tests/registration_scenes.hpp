#pragma once
// Generated scans of a furnished room for the registration tests and benchmarks.
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

class UnstructuredPointCloud;

namespace zk::algorithms::testing {

struct oriented_points
{
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
};

// Floor, ceiling, four walls of a 10 x 8 x 3 m room, three boxes and a pillar, sampled at random with
// about `density` points per square metre; Gaussian noise of `noise` metres along each normal.
oriented_points room_scan(std::uint32_t seed, double density, double noise);

// Keeps the points whose x + y lies in [low, high]: a diagonal cut keeps part of every wall.
oriented_points slab_x(const oriented_points& scan, double low, double high);

oriented_points transformed(const oriented_points& scan, const Eigen::Affine3d& motion);

// A cloud with the points and an "Inclination" layer holding the normals.
std::shared_ptr<UnstructuredPointCloud> make_cloud(const oriented_points& scan);

Eigen::Affine3d motion(double yaw_deg, double pitch_deg, double roll_deg, const Eigen::Vector3d& translation);

double rotation_angle_deg(const Eigen::Matrix3d& r);

} // namespace zk::algorithms::testing
