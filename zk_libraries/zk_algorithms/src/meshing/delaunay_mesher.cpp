/*
 * Builds triangle meshes from scattered points in two ways: a 2-D Delaunay triangulation of
 * projected points laid over their 3-D positions, and the hull of a 3-D Delaunay triangulation
 * with its volume. The cloud, plane and camera entry points gather and project the points, then
 * hand two lists of equal length to a common routine that triangulates them and fills in box,
 * normals and statistics. Meshes come back as raw pointers that the caller owns, and null reports
 * a failure. Progress goes through an observer that exists once someone has asked for it.
 */
#include <zk_algorithms/meshing/delaunay_mesher.hpp>

#include "algorithms_log.hpp"

#include <gte/delaunay2.hpp>
#include <gte/delaunay3.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Offset.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>

#include <zk_utils/release_assert.hpp>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <new>

namespace zk::meshing {

namespace {
using namespace zk::algorithms::detail;

constexpr const char* delaunay_context = "delaunay_mesher";

QString delaunay_text(const char* text)
{
    return translated(delaunay_context, text);
}

// How many directions the points span once the rounding of their coordinates is allowed for: a
// spread no larger than a few units of the last place of the coordinates counts as none.
int delaunay_spanned_dimension(const delaunay_mesher::points3_t& points)
{
    if (points.empty())
        return 0;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    double max_abs = 0.0, max_sum_abs = 0.0;
    for (const Eigen::Vector3d& p : points) {
        mean += p;
        max_abs = std::max(max_abs, p.cwiseAbs().maxCoeff());
        max_sum_abs = std::max(max_sum_abs, p.cwiseAbs().sum());
    }
    mean /= double(points.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& p : points)
        covariance += (p - mean) * (p - mean).transpose();
    // The covariance is not divided by the number of points, because its eigenvectors, the
    // directions of spread, are the same either way.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Matrix3d axes = solver.eigenvectors(); // by increasing spread
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    // The farthest distance from the mean along each axis is measured rather than the variance, so
    // that one point off a plane counts however many others lie in it.
    for (const Eigen::Vector3d& p : points)
        extent = extent.cwiseMax((axes.transpose() * (p - mean)).cwiseAbs());
    // The tolerance grows with the size of the coordinates: points near (1000, 1000, 1000) give 4
    // * 2.2e-16 * (3 * 3000 + 1000), about 9e-12, and a smaller extent is taken as rounding.
    const double tolerance = 4.0 * std::numeric_limits<double>::epsilon() * (3.0 * max_sum_abs + max_abs);
    int dimension = 0;
    for (int k = 0; k < 3; ++k)
        if (extent[k] > tolerance)
            ++dimension;
    return dimension;
}

void log_delaunay_step(const char* text)
{
    ZK_ALG_LOG_USER(log_info, "{}", delaunay_text(text).toStdString());
}

void log_delaunay_error(const char* text)
{
    ZK_ALG_LOG_USER(log_error, "{}", delaunay_text(text).toStdString());
}

IndexedMesh* add_grey_submesh(TriangleMeshes& meshes, const QString& name)
{
    IndexedMesh* mesh = meshes.addMesh(name);
    if (mesh)
        mesh->setColor(Eigen::Vector4f(0.5f, 0.5f, 0.5f, 1.0f));
    return mesh;
}

// The offset is taken off in double before the cast to float. Near 500000 a float moves in steps
// of about 0.03, so casting first would lose the fine digits for good.
void set_vertices(IndexedMesh& mesh, const delaunay_mesher::points3_t& points, const Eigen::Vector3d& offset)
{
    auto& vertices = mesh.getRawVertexes();
    vertices.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        vertices[i] = (points[i] - offset).cast<float>();
}

// The 2-D triangulation of the projected points laid over the 3-D points (relative to offset);
// null below two dimensions.
std::unique_ptr<TriangleMeshes> mesh_over_projection(
    const delaunay_mesher::points3_t& points, const delaunay_mesher::points2_t& projected, const Eigen::Vector3d& offset)
{
    gte::Delaunay2<double> delaunay;
    if (!delaunay(projected))
        return nullptr;
    auto meshes = std::make_unique<TriangleMeshes>();
    meshes->setName(delaunay_text("Delaunay2D of projected points"));
    IndexedMesh* mesh = add_grey_submesh(*meshes, delaunay_text("Submesh"));
    set_vertices(*mesh, points, offset);
    // Three entries make one triangle, so triangle 2 takes entries 6, 7 and 8. They number the
    // projected points and are used unchanged for the 3-D vertices, which is why both lists must
    // have the same order.
    const std::vector<std::size_t>& indices = delaunay.GetIndices();
    auto& triangles = mesh->getTriangleVertexes();
    triangles.resize(delaunay.GetNumTriangles());
    for (std::size_t t = 0; t < triangles.size(); ++t)
        for (int k = 0; k < 3; ++k)
            triangles[t][k] = static_cast<std::uint32_t>(indices[3 * t + k]);
    return meshes;
}

// The lists of a 2.5-D mesh go together point by point.
bool lists_match(const delaunay_mesher::points3_t& points, const delaunay_mesher::points2_t& projected)
{
    if (points.size() == projected.size())
        return true;
    ZK_ALG_LOG_USER(log_error, "{}",
        delaunay_text("Delaunay 2.5D meshing: %1 points were given with %2 projected points.")
            .arg(points.size())
            .arg(projected.size())
            .toStdString());
    return false;
}

// The cloud's drawable points in index order, widened to double; false when the cloud has no
// points to give.
bool drawable_points(UnstructuredPointCloud* cloud, delaunay_mesher::points3_t& out)
{
    // The cloud is loaded on demand, and its points are looked at again afterwards because a load
    // that reports success may still leave none.
    if (cloud == nullptr || (cloud->points() == nullptr && !cloud->load()) || cloud->points() == nullptr) {
        ZK_ALG_LOG_USER(log_error, "{}",
            delaunay_text("Delaunay 2.5D meshing: the cloud %1 could not be loaded.")
                .arg(cloud ? cloud->name() : QString())
                .toStdString());
        return false;
    }
    out.clear();
    // This sets the capacity; which points go in is decided by isPointDrawable in the loop.
    out.reserve(cloud->getNumPointsVisible(1));
    // The pointer is fetched after the load above. The index is widened before it is multiplied by
    // 3, as the product would wrap in 32 bits beyond 1431655765 points.
    const float* p = cloud->points();
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        if (cloud->isPointDrawable(i))
            out.emplace_back(p[3 * std::size_t(i)], p[3 * std::size_t(i) + 1], p[3 * std::size_t(i) + 2]);
    return true;
}
} // namespace

delaunay_mesher::~delaunay_mesher() = default;

delaunay_mesher_observer* delaunay_mesher::get_observer()
{
    // The observer is created on the first request and stays owned by the mesher, so the returned
    // pointer must not be deleted by the caller.
    if (!m_observer) {
        m_observer = std::make_unique<delaunay_mesher_observer>();
        m_observer->set_mesher(this);
    }
    return m_observer.get();
}

void delaunay_mesher::progress(int percent)
{
    if (m_observer)
        m_observer->emit_progress(percent);
}

// Expects points[i] and projected[i] to belong together. The step numbers start at 3 because the
// callers that do the projection report step 2 themselves. The vertices keep their coordinates
// with no offset taken off, unlike in the variant with offset. Running out of memory is logged and
// gives null, while other exceptions pass through to the caller.
TriangleMeshes* delaunay_mesher::compute_mesh_from_projected_points(const points3_t& points, const points2_t& projected)
{
    if (!lists_match(points, projected))
        return nullptr;
    try {
        log_delaunay_step("Delaunay 2.5D meshing step 3: running Delaunay 2D on the points on the plane. This may take a while.");
        // The percentages jump from 3 to 96 across the triangulation, which reports nothing while
        // it runs.
        progress(3);
        std::unique_ptr<TriangleMeshes> meshes = mesh_over_projection(points, projected, Eigen::Vector3d::Zero());
        if (!meshes)
            return nullptr;
        log_delaunay_step("Delaunay 2.5D meshing step 4: computing bounding box.");
        progress(96);
        meshes->computeBoundingBox();
        log_delaunay_step("Delaunay 2.5D meshing step 5: computing normals.");
        progress(97);
        meshes->computeNormals();
        log_delaunay_step("Delaunay 2.5D meshing step 6: computing vertex and triangle number.");
        progress(98);
        meshes->updateStatistics();
        // Until this point the unique_ptr frees the mesh on an early return or an exception; from
        // here the caller must.
        return meshes.release();
    } catch (const std::bad_alloc&) {
        log_delaunay_error("Error: not enough RAM memory to calculate the Delaunay mesh.");
        return nullptr;
    }
}

// For points with large coordinates: the vertices are stored relative to a mean offset, which
// keeps their float values small. No steps or progress are reported here.
TriangleMeshes* delaunay_mesher::compute_mesh_with_offset_from_projected_points(
    const points3_t& points, const points2_t& projected)
{
    if (!lists_match(points, projected))
        return nullptr;
    try {
        const Eigen::Vector3d offset = OffsetReference::computeMeanOffsetOfPoints(points);
        std::unique_ptr<TriangleMeshes> meshes = mesh_over_projection(points, projected, offset);
        if (!meshes)
            return nullptr;
        // This must be the same offset that was taken off the vertices, or the mesh can no longer
        // be put back at its true position.
        meshes->setGlobalReference(OffsetReference(offset));
        meshes->computeBoundingBox();
        meshes->computeNormals();
        meshes->updateStatistics();
        return meshes.release();
    } catch (const std::bad_alloc&) {
        log_delaunay_error("Error: not enough RAM memory to calculate the mesh.");
        return nullptr;
    }
}

// Projects each point to the plane's 2-D coordinates at the same index, then leaves the meshing to
// the routine for projected points. A null plane is refused before anything is logged, and the
// plane is not kept.
TriangleMeshes* delaunay_mesher::compute_mesh_from_projected_points_on_plane(const points3_t& points, Plane* plane)
{
    if (plane == nullptr)
        return nullptr;
    log_delaunay_step("Delaunay 2.5D meshing step 2: projecting points on plane.");
    progress(2);
    points2_t projected(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        projected[i] = plane->project(points[i]);
    return compute_mesh_from_projected_points(points, projected);
}

TriangleMeshes* delaunay_mesher::compute_mesh_with_offset_from_projected_points_on_plane(
    const points3_t& points, Plane* plane)
{
    if (plane == nullptr)
        return nullptr;
    points2_t projected(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        projected[i] = plane->project(points[i]);
    return compute_mesh_with_offset_from_projected_points(points, projected);
}

// Works on the cloud's local points and moves the plane to them, so the vertices stay in the
// cloud's own frame.
TriangleMeshes* delaunay_mesher::compute_mesh_from_projected_points_on_plane(UnstructuredPointCloud* cloud, Plane* plane)
{
    points3_t points;
    // The plane is tested first, so that a missing one does not cause the cloud to be loaded.
    if (plane == nullptr || !drawable_points(cloud, points))
        return nullptr;
    // The plane in the cloud's frame, so that the cloud's local points project onto it.
    Plane local(plane->getModelView().inCoordinatesOf(cloud->getModelView()), plane->getSizeX(), plane->getSizeY());
    TriangleMeshes* meshes = compute_mesh_from_projected_points_on_plane(points, &local);
    // The vertices are local to the cloud, so the mesh needs the cloud's pose to lie over it.
    if (meshes)
        meshes->setModelView(cloud->getModelView());
    return meshes;
}

// Uses the camera's normalized image positions as the 2-D points. The triangles therefore join
// points that are neighbours as seen from the camera, while the vertices keep their place in the
// cloud's frame.
TriangleMeshes* delaunay_mesher::compute_mesh_from_points_projected_on_camera(UnstructuredPointCloud* cloud, Camera* camera)
{
    points3_t points;
    if (camera == nullptr || !drawable_points(cloud, points))
        return nullptr;
    // Cloud frame to camera frame: the camera's view after the cloud's pose, both taken relative to
    // the cloud's offset so that a georeferenced camera is placed right and large offsets cancel.
    const Eigen::Affine3d transform = cloud->getModelView().inCoordinatesOf(camera->getModelView()).getLocalViewMatrix();
    log_delaunay_step("Delaunay 2.5D meshing step 2: projecting points according to the camera.");
    progress(2);
    const Projection* projection = camera->getProjection();
    // Points behind the camera have no image position (the projection marks them (-1, -1, -1)):
    // they are left out, with their 3-D point.
    const Eigen::Vector3d behind(-1.0, -1.0, -1.0);
    points3_t seen;
    points2_t projected;
    seen.reserve(points.size());
    projected.reserve(points.size());
    for (const Eigen::Vector3d& p : points) {
        const Eigen::Vector3d q = projection->normalizedProjectedPoint(transform * p);
        // The second test drops positions that are NaN or infinite, which the triangulation could
        // not order.
        if (q == behind || !q.head<2>().allFinite())
            continue;
        // Both lists grow together, so their indices still agree after a point is skipped: if the
        // third of five points is behind the camera, entry 2 of both lists belongs to the fourth
        // point.
        seen.push_back(p);
        projected.push_back(q.head<2>());
    }
    TriangleMeshes* meshes = compute_mesh_from_projected_points(seen, projected);
    if (meshes)
        meshes->setModelView(cloud->getModelView());
    return meshes;
}

// Takes the finite points, refuses sets that do not span three directions, and builds the hull
// mesh and the volume from one triangulation. The volume is assigned just before the successful
// return, so it keeps its old value when null is returned.
TriangleMeshes* delaunay_mesher::compute_hull(const points3_t& all_points, double& volume)
{
    try {
        points3_t points;
        points.reserve(all_points.size());
        // One NaN would spoil the mean and with it the dimension test. From here on all indices
        // refer to this reduced list and not to the caller's.
        std::copy_if(all_points.begin(), all_points.end(), std::back_inserter(points),
            [](const Eigen::Vector3d& p) { return p.allFinite(); });
        if (points.size() != all_points.size())
            ZK_ALG_LOG(log_warning, "The 3D hull leaves out {} points that are not finite.",
                all_points.size() - points.size());
        gte::Delaunay3<double> delaunay;
        // Points flat to rounding would give a hull of slivers: they are refused as flat.
        const int spanned = delaunay_spanned_dimension(points);
        if (spanned == 3)
            delaunay(points);
        std::vector<std::size_t> hull;
        // Two judges decide: the spread test picks the message for flat sets without triangulating
        // them, and the triangulation has its own say when the spread test finds three directions.
        switch (spanned == 3 ? delaunay.GetDimension() : spanned) {
        case 3:
            if (!delaunay.GetHull(hull)) {
                log_delaunay_error("The 3D hull cannot be computed for dimension different than three");
                return nullptr;
            }
            break;
        case 2:
            log_delaunay_error("The 3D hull cannot be computed for coplanar points");
            return nullptr;
        case 1:
            log_delaunay_error("The 3D hull cannot be computed for colinear points");
            return nullptr;
        // An empty list, or one with no finite point, also ends up here, since its spanned
        // dimension is 0.
        default:
            log_delaunay_error("The 3D hull cannot be computed for coincident points");
            return nullptr;
        }
        ZK_RELEASE_ASSERT(delaunay.GetDimension() == 3, zk::utils::assertion_kind::precondition);

        const Eigen::Vector3d offset = OffsetReference::computeMeanOffsetOfPoints(points);
        auto meshes = std::make_unique<TriangleMeshes>();
        meshes->setName(delaunay_text("Delaunay3D of points"));
        IndexedMesh* mesh = add_grey_submesh(*meshes, delaunay_text("Hull"));
        // Every point is a vertex, also those inside the hull, which no triangle uses.
        set_vertices(*mesh, points, offset);
        auto& triangles = mesh->getTriangleVertexes();
        // The hull is a flat list with three vertex indices for each face.
        triangles.resize(hull.size() / 3);
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (int k = 0; k < 3; ++k)
                triangles[t][k] = static_cast<std::uint32_t>(hull[3 * t + k]);
        meshes->setGlobalReference(OffsetReference(offset));
        meshes->computeBoundingBox();
        meshes->computeNormals();
        meshes->updateStatistics();

        double sum = 0.0;
        const std::vector<std::size_t>& tetrahedra = delaunay.GetIndices();
        // The hull's volume is the sum over the tetrahedra that fill it. The bound t + 3 also
        // copes with an empty list, where size() - 3 would wrap around.
        for (std::size_t t = 0; t + 3 < tetrahedra.size(); t += 4) {
            const Eigen::Vector3d& a = points[tetrahedra[t]];
            const Eigen::Vector3d& b = points[tetrahedra[t + 1]];
            const Eigen::Vector3d& c = points[tetrahedra[t + 2]];
            const Eigen::Vector3d& d = points[tetrahedra[t + 3]];
            // A sixth of the triple product: the corner (0,0,0), (1,0,0), (0,1,0), (0,0,1) gives
            // 1/6. The absolute value keeps the sum independent of the order of the four vertices.
            sum += std::abs((b - a).dot((c - a).cross(d - a))) / 6.0;
        }
        volume = sum;
        return meshes.release();
    } catch (const std::bad_alloc&) {
        log_delaunay_error("Error: not enough RAM memory to calculate the hull.");
        return nullptr;
    }
}

// Returns the positions in queries, in ascending order, of the points that some tetrahedron of the
// reference points contains. The result is empty when the reference points span no volume, so an
// empty list does not prove that the queries lie outside a hull.
std::vector<std::uint64_t> delaunay_mesher::points_inside_hull(const points3_t& reference, const points3_t& queries)
{
    std::vector<std::uint64_t> inside;
    try {
        gte::Delaunay3<double> delaunay;
        delaunay(reference);
        ZK_ALG_LOG(log_debug, "Searching {} points contained in {} tetrahedra", queries.size(), delaunay.GetNumTetrahedra());
        // Point location needs a volume: four points may span one, five coplanar ones do not.
        if (delaunay.GetDimension() != 3)
            return inside;
        // One search record serves all queries, and its starting tetrahedron is set once, before
        // the loop.
        gte::Delaunay3<double>::SearchInfo info;
        info.initialTetrahedron = 0;
        for (std::size_t i = 0; i < queries.size(); ++i)
            if (delaunay.GetContainingTetrahedron(queries[i], info) != gte::Delaunay3<double>::invalid)
                inside.push_back(i);
    } catch (const std::exception& e) {
        ZK_ALG_LOG(log_error, "Points inside a hull: {}", e.what());
        // Hits found before the exception are dropped, so that a partial list is not taken for a
        // complete one.
        inside.clear();
    }
    return inside;
}

} // namespace zk::meshing
