#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

class Camera;
class Plane;
class TriangleMeshes;
class UnstructuredPointCloud;

namespace zk::meshing {

class delaunay_mesher;

// Relays the mesher's progress (percent) to whoever listens.
class ZK_ALGORITHMS_EXPORT delaunay_mesher_observer : public QObject
{
    Q_OBJECT
public:
    explicit delaunay_mesher_observer(QObject* parent = nullptr)
        : QObject(parent)
    { }
    void set_mesher(delaunay_mesher* mesher) { m_mesher = mesher; }
    delaunay_mesher* mesher() const { return m_mesher; }
    void emit_progress(const int& percent) { Q_EMIT progress_changed(percent); }

Q_SIGNALS:
    void progress_changed(int p);

private:
    delaunay_mesher* m_mesher = nullptr;
};

// Meshes from exact Delaunay triangulations: 2.5-D meshes of points projected onto a plane or into
// a camera, convex hulls with their volume, and the points inside a hull. Every result is a new
// mesh with one grey sub-mesh, owned by the caller, or null.
class ZK_ALGORITHMS_EXPORT delaunay_mesher : public zk::algorithms::i_algorithm
{
public:
    using points3_t = std::vector<Eigen::Vector3d>;
    using points2_t = std::vector<Eigen::Vector2d>;

    using i_algorithm::i_algorithm;
    ~delaunay_mesher() override;

    // Point i of the 3-D list is laid over 2-D point i; the lists must have the same length.
    TriangleMeshes* compute_mesh_from_projected_points(const points3_t& points, const points2_t& projected);
    // The same with vertices relative to the points' mean offset, kept as the mesh's reference;
    // silent.
    TriangleMeshes* compute_mesh_with_offset_from_projected_points(
        const points3_t& points, const points2_t& projected);
    // Points given in the frame the plane's pose is expressed in.
    TriangleMeshes* compute_mesh_from_projected_points_on_plane(const points3_t& points, Plane* plane);
    TriangleMeshes* compute_mesh_with_offset_from_projected_points_on_plane(const points3_t& points, Plane* plane);
    // The cloud's drawable points; the mesh takes the cloud's pose.
    TriangleMeshes* compute_mesh_from_projected_points_on_plane(UnstructuredPointCloud* cloud, Plane* plane);
    // The cloud's drawable points in front of the camera; the mesh takes the cloud's pose.
    TriangleMeshes* compute_mesh_from_points_projected_on_camera(UnstructuredPointCloud* cloud, Camera* camera);
    // The convex hull; volume receives its volume, and is left alone when there is no hull.
    TriangleMeshes* compute_hull(const points3_t& points, double& volume);
    // Indices, increasing, of the queries inside the hull of the reference points; empty when the
    // reference points span no volume.
    std::vector<std::uint64_t> points_inside_hull(const points3_t& reference, const points3_t& queries);

    // Made on the first call, owned by the mesher.
    delaunay_mesher_observer* get_observer();

private:
    void progress(int percent);

    std::unique_ptr<delaunay_mesher_observer> m_observer;
};

} // namespace zk::meshing
