/*
 * Builds seeded synthetic scans, each a list of points with a parallel list of unit normals. Scene
 * surfaces are first collected as flat rectangles, then sampled in proportion to their area, and a
 * cylinder is added last. The resulting scan can be cut or moved by functions that return new
 * scans and keep the two lists in step, then copied into a cloud object. The remaining helpers
 * build a motion and measure a rotation's angle.
 */
#include "registration_scenes.hpp"

#include "bench_scans.hpp"

#include <W5Core/PointCloud.h>

#include <cmath>
#include <cstring>
#include <random>

namespace zk::algorithms::testing {

namespace {

// A rectangle whose points are origin + s * u + t * v with s and t in [0, 1]; the edge vectors
// carry the lengths, while the normal has length one.
struct box_face
{
    Eigen::Vector3d origin;
    Eigen::Vector3d u;
    Eigen::Vector3d v;
    Eigen::Vector3d normal;
};

void add_box(std::vector<box_face>& faces, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
    const Eigen::Vector3d d = hi - lo;
    const Eigen::Vector3d x(d.x(), 0, 0), y(0, d.y(), 0), z(0, 0, d.z());
    faces.push_back({ lo, x, y, -Eigen::Vector3d::UnitZ() });
    faces.push_back({ lo + z, x, y, Eigen::Vector3d::UnitZ() });
    faces.push_back({ lo, x, z, -Eigen::Vector3d::UnitY() });
    faces.push_back({ lo + y, x, z, Eigen::Vector3d::UnitY() });
    faces.push_back({ lo, y, z, -Eigen::Vector3d::UnitX() });
    faces.push_back({ lo + x, y, z, Eigen::Vector3d::UnitX() });
}

} // namespace

oriented_points room_scan(std::uint32_t seed, double density, double noise)
{
    std::vector<box_face> faces;
    // The room seen from inside: normals point inwards.
    add_box(faces, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 8, 3));
    // This flip must run before the furniture is added: only the six room faces are in the list
    // yet, so the later boxes keep their outward normals.
    for (auto& f : faces)
        f.normal = -f.normal;
    add_box(faces, Eigen::Vector3d(1.0, 1.0, 0.0), Eigen::Vector3d(2.2, 1.8, 0.9));
    add_box(faces, Eigen::Vector3d(6.0, 5.0, 0.0), Eigen::Vector3d(6.6, 6.5, 1.6));
    add_box(faces, Eigen::Vector3d(4.0, 2.5, 0.0), Eigen::Vector3d(4.8, 3.1, 0.5));
    add_box(faces, Eigen::Vector3d(8.0, 1.5, 0.0), Eigen::Vector3d(8.9, 2.1, 1.1));

    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The distribution needs a positive deviation, so 1.0 stands in when noise is zero; it is then
    // never drawn from.
    std::normal_distribution<double> jitter(0.0, noise > 0.0 ? noise : 1.0);
    oriented_points out;
    for (const box_face& f : faces) {
        // The edges are perpendicular, so the product of their lengths is the area: the 10 x 8
        // floor at density 100 gets 8000 points. Fractions are dropped.
        const auto count = static_cast<std::size_t>(f.u.norm() * f.v.norm() * density);
        for (std::size_t i = 0; i < count; ++i) {
            Eigen::Vector3d p = f.origin + unit(gen) * f.u + unit(gen) * f.v;
            if (noise > 0.0)
                p += jitter(gen) * f.normal;
            out.points.push_back(p.cast<float>());
            out.normals.push_back(f.normal.cast<float>());
        }
    }
    // A pillar (cylinder of radius 0.3 at (3, 6)) breaks the symmetry of the planes.
    const auto pillar = static_cast<std::size_t>(2.0 * M_PI * 0.3 * 3.0 * density);
    // The count comes from the side surface alone, without caps: at density 100 that is 565
    // points.
    for (std::size_t i = 0; i < pillar; ++i) {
        const double a = unit(gen) * 2.0 * M_PI;
        const Eigen::Vector3d n(std::cos(a), std::sin(a), 0.0);
        Eigen::Vector3d p = Eigen::Vector3d(3.0, 6.0, unit(gen) * 3.0) + 0.3 * n;
        if (noise > 0.0)
            p += jitter(gen) * n;
        out.points.push_back(p.cast<float>());
        out.normals.push_back(n.cast<float>());
    }
    return out;
}

oriented_points slab_x(const oriented_points& scan, double low, double high)
{
    oriented_points out;
    // Both bounds are inclusive, and the kept points stay in their original order.
    for (std::size_t i = 0; i < scan.points.size(); ++i)
        if (scan.points[i].x() + scan.points[i].y() >= low
            && scan.points[i].x() + scan.points[i].y() <= high) {
            out.points.push_back(scan.points[i]);
            out.normals.push_back(scan.normals[i]);
        }
    return out;
}

oriented_points transformed(const oriented_points& scan, const Eigen::Affine3d& motion)
{
    oriented_points out;
    out.points.reserve(scan.points.size());
    out.normals.reserve(scan.normals.size());
    for (std::size_t i = 0; i < scan.points.size(); ++i) {
        out.points.push_back((motion * scan.points[i].cast<double>()).cast<float>());
        // Normals are directions, so only the linear part applies; adding the translation would
        // change where they point.
        out.normals.push_back((motion.linear() * scan.normals[i].cast<double>()).cast<float>());
    }
    return out;
}

std::shared_ptr<UnstructuredPointCloud> make_cloud(const oriented_points& scan)
{
    auto cloud = std::make_shared<UnstructuredPointCloud>();
    const auto n = static_cast<std::uint32_t>(scan.points.size());
    cloud->resize(n);
    if (n > 0)
        std::memcpy(cloud->points(), scan.points.data(), sizeof(float) * 3 * n);
    // The layer takes n triples, the count of points, so the scan must hold at least as many
    // normals.
    auto* layer = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    layer->allocateData(n);
    if (n > 0)
        std::memcpy(layer->readData(), scan.normals.data(), sizeof(float) * 3 * n);
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    return cloud;
}

Eigen::Affine3d motion(double yaw_deg, double pitch_deg, double roll_deg, const Eigen::Vector3d& translation)
{
    return registration_bench::bench_motion(yaw_deg, pitch_deg, roll_deg, translation);
}

double rotation_angle_deg(const Eigen::Matrix3d& r)
{
    // The angle is unsigned, from 0 to 180: a yaw of -90 degrees also reads as 90.
    return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI;
}

} // namespace zk::algorithms::testing
