/*
 * Reads and writes packed float32 xyz clouds, estimates their normals, and generates synthetic
 * scans of a hall with a known motion between them. Clouds are flat vectors, three floats per
 * point, and normals come back in the same layout and order, so index 3 * i addresses point i in
 * both. A scan pair is made by calling the generator twice with different seeds and x + y bands,
 * placing one scan by the inverse of the motion that a registration should recover. Failed file
 * opens on reading and failed writes throw.
 */
#include "bench_scans.hpp"

#include <Eigen/Eigenvalues>
#include <nanoflann.hpp>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

namespace registration_bench {

namespace {

// Lets nanoflann read the flat vector in place. It holds a reference, so the vector must outlive
// the tree and keep its size while the tree is in use.
struct xyz_adaptor
{
    const std::vector<float>& xyz;
    std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return xyz[3 * i + d]; }
    // Returning false makes nanoflann compute the bounding box from the points.
    template<class B> bool kdtree_get_bbox(B&) const { return false; }
};

} // namespace

std::vector<float> read_xyz(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    // Rounds down to whole points: 40 bytes are 10 floats, of which 9 are kept as 3 points.
    std::vector<float> xyz(bytes / sizeof(float) / 3 * 3);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    return xyz;
}

void write_xyz(const std::string& path, const std::vector<float>& xyz)
{
    std::ofstream out(path, std::ios::binary);
    out.write(
        reinterpret_cast<const char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Fits a plane to the nearest neighbours of each point, the point itself included, and takes the
// plane's normal, turned towards the viewpoint.
std::vector<float> estimate_normals(
    const std::vector<float>& xyz, const Eigen::Vector3d& viewpoint, std::size_t neighbours)
{
    xyz_adaptor adaptor { xyz };
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, xyz_adaptor>,
        xyz_adaptor, 3, std::size_t>;
    tree_t tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    // The tree is finished before the parallel loop, which only searches it.
    tree.buildIndex();
    const std::size_t n = xyz.size() / 3;
    std::vector<float> normals(xyz.size());
    // Each thread keeps its own search buffers and reuses them, which avoids two allocations per
    // point.
    tbb::enumerable_thread_specific<std::vector<std::size_t>> indices;
    tbb::enumerable_thread_specific<std::vector<float>> distances;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                std::vector<std::size_t>& idx = indices.local();
                std::vector<float>& d2 = distances.local();
                idx.resize(neighbours);
                d2.resize(neighbours);
                // A cloud smaller than the requested neighbourhood returns fewer hits: 5 points
                // with 400 neighbours asked give 5. The sums below therefore run to found, not to
                // neighbours.
                const std::size_t found = tree.knnSearch(&xyz[3 * i], neighbours, idx.data(), d2.data());
                Eigen::Vector3d mean = Eigen::Vector3d::Zero();
                for (std::size_t k = 0; k < found; ++k)
                    mean += Eigen::Vector3d(xyz[3 * idx[k]], xyz[3 * idx[k] + 1], xyz[3 * idx[k] + 2]);
                mean /= static_cast<double>(found);
                Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
                for (std::size_t k = 0; k < found; ++k) {
                    const Eigen::Vector3d d
                        = Eigen::Vector3d(xyz[3 * idx[k]], xyz[3 * idx[k] + 1], xyz[3 * idx[k] + 2]) - mean;
                    // The sum is not divided by the count, since scaling a matrix leaves its
                    // eigenvectors unchanged.
                    cov += d * d.transpose();
                }
                // Eigen sorts the eigenvalues in increasing order, so column 0 is the direction of
                // least spread, across the surface.
                Eigen::Vector3d normal
                    = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvectors().col(0);
                // An eigenvector's sign is arbitrary. For a point at (0, 0, -2) seen from the
                // origin, a normal of (0, 0, -1) gives a dot product of -2 and is flipped to (0,
                // 0, 1).
                if (normal.dot(viewpoint - Eigen::Vector3d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2])) < 0.0)
                    normal = -normal;
                // Each index writes only its own three floats, so the threads need no lock.
                for (int a = 0; a < 3; ++a)
                    normals[3 * i + a] = static_cast<float>(normal[a]);
            }
        });
    return normals;
}

// Samples the surfaces of a 20 by 16 by 4 hall with four pillars until count points fall inside
// the x + y band. The band has to cover part of the hall's range, 0 to 36, for the loop to finish.
std::vector<float> generated_hall(std::size_t count, std::uint32_t seed, double low, double high,
    const hall_shape& shape, const Eigen::Affine3d& placement)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, shape.noise);
    std::vector<float> xyz;
    xyz.reserve(count * 3);
    while (xyz.size() < count * 3) {
        Eigen::Vector3d p;
        const double pick = u(gen);
        // The same draw picks the surface and its side: 0.10 is the floor, 0.20 the ceiling, 0.50
        // the wall at x = 20, and 0.85 upwards a pillar. Noise is divided by the scale because the
        // point is multiplied by it later, so its size in the output stays shape.noise.
        if (pick < 0.3)
            p = { u(gen) * 20, u(gen) * 16, (pick < 0.15 ? 0.0 : 4.0) + noise(gen) / shape.scale };
        else if (pick < 0.6)
            p = { (pick < 0.45 ? 0.0 : 20.0) + noise(gen) / shape.scale, u(gen) * 16, u(gen) * 4 };
        else if (pick < 0.85)
            p = { u(gen) * 20, (pick < 0.72 ? 0.0 : 16.0) + noise(gen) / shape.scale, u(gen) * 4 };
        else {
            const double a = u(gen) * 2 * M_PI;
            // The draw is below 1, so the index runs from 0 to 3 and the centres from (4, 5) to
            // (16, 11).
            const int pillar = static_cast<int>(u(gen) * 4);
            p = { 4.0 + pillar * 4.0 + 0.4 * std::cos(a), 5.0 + pillar * 2.0 + 0.4 * std::sin(a),
                u(gen) * 4 };
        }
        // The band is tested in unscaled hall coordinates, before placement. A point at (3, 5) has
        // the sum 8, so a band of 0 to 24 keeps it and one of 12 to 36 drops it.
        if (p.x() + p.y() < low || p.x() + p.y() > high)
            continue;
        const Eigen::Vector3f q = (placement * (shape.scale * p)).cast<float>();
        xyz.insert(xyz.end(), { q.x(), q.y(), q.z() });
    }
    return xyz;
}

Eigen::Affine3d bench_motion(
    double yaw_deg, double pitch_deg, double roll_deg, const Eigen::Vector3d& translation)
{
    const double k = M_PI / 180.0;
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    // Applied to a point, roll about x comes first, then pitch about y, then yaw about z, and the
    // translation last. A yaw of 90 degrees with translation (1, 0, 0) takes (1, 0, 0) to (1, 1,
    // 0).
    m.linear() = (Eigen::AngleAxisd(yaw_deg * k, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(pitch_deg * k, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(roll_deg * k, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    m.translation() = translation;
    return m;
}

} // namespace registration_bench
