// Colouring by proximity: each point takes the nearest camera that faces it, that its mask does not
// exclude and, with the occlusion filter, that no other surface hides it from.
#include "AmbrelSurveyColorizer.h"

#include "AmbrelSurveyColorizerPrivate.h"
#include "ambrel_occupancy_plan.h"

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>

#include <openvdb/openvdb.h>
#include <openvdb/tools/RayIntersector.h>

#include <nanoflann.hpp>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_sort.h>

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

using zk::ambrel::colorize_camera;
using zk::ambrel::colorize_cloud_work;
using zk::ambrel::occupancy_budget;
using zk::ambrel::occupancy_plan;
using zk::ambrel::plan_occupancy;
using namespace zk::ambrel::colorize_detail;

namespace {

// The library's registries are process-wide and other code of the process uses them too: they are
// set up once and never torn down.
void openvdb_once()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
}

struct candidate_positions
{
    const std::vector<Eigen::Vector3f>& points;
    std::size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const { return points[i][static_cast<int>(dim)]; }
    template<class B> bool kdtree_get_bbox(B&) const { return false; }
};
using candidate_tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, candidate_positions>, candidate_positions, 3, std::size_t>;

// The occupancy grid has the usual configuration (internal nodes of 32^3 and 16^3 children, leaf blocks
// of 8^3 voxels), whose blocks the intersector reports and whose node borders decide where its
// hierarchical march starts again, so that the occlusion test sees what it always saw. Every occupied
// block is an active tile of its block's size in the lower internal node rather than a leaf, which the
// intersector treats alike; the internal nodes (32 KiB and 256 KiB each, and the intersector's copy of
// them) are what the size estimate bounds.
using occupancy_tree = openvdb::BoolTree;
using occupancy_grid = openvdb::Grid<occupancy_tree>;
using occupancy_intersector = openvdb::tools::VolumeRayIntersector<occupancy_grid>;
using occupancy_chain = occupancy_tree::RootNodeType::NodeChainType;
using occupancy_key = std::array<std::int32_t, 3>;

// Heap bytes of one node of that level, and of one entry of the root's table.
template<typename Node> constexpr std::uint64_t node_bytes() { return sizeof(Node) + 16; }
constexpr std::uint64_t kRootEntryBytes = 80;

// Sorts the keys, drops repeats and returns how many are left.
std::uint64_t distinct(std::vector<occupancy_key>& keys)
{
    tbb::parallel_sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys.size();
}

// The same keys one level up (each divided by 2^bits, rounding down), distinct.
std::uint64_t parents(std::vector<occupancy_key>& keys, unsigned bits)
{
    for (occupancy_key& k : keys)
        for (std::int32_t& c : k)
            c >>= bits;
    return distinct(keys);
}

// The voxels of the points at that edge (the grid's own rounding); false when a voxel's index lies
// beyond what the tree's coordinates hold.
bool point_voxels(const float* xyz, std::uint32_t n, double voxel, std::vector<occupancy_key>& keys,
    const std::function<bool(std::uint32_t)>& pointDone, bool& cancelled)
{
    constexpr double limit = 1 << 30;
    const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(voxel);
    keys.clear();
    keys.reserve(n);
    bool inside = true;
    for (std::uint32_t i = 1; i <= n; ++i) {
        const float* p = xyz + 3 * static_cast<std::size_t>(i - 1);
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
            const openvdb::Vec3d index = transform->worldToIndex(openvdb::Vec3d(p[0], p[1], p[2]));
            occupancy_key key;
            for (int a = 0; a < 3; ++a) {
                const double c = std::floor(index[a] + 0.5);
                inside = inside && std::abs(c) < limit;
                key[static_cast<std::size_t>(a)] = inside ? static_cast<std::int32_t>(c) : 0;
            }
            keys.push_back(key);
        }
        if (pointDone && !pointDone(i)) {
            cancelled = true;
            return false;
        }
    }
    return inside;
}

} // namespace

std::uint64_t zk::ambrel::occupancy_budget(std::uint64_t n)
{
    return std::max<std::uint64_t>(std::uint64_t(384) << 20, 48 * n);
}

zk::ambrel::occupancy_plan zk::ambrel::plan_occupancy(const float* xyz, std::uint32_t n, double voxel,
    std::uint64_t budget, const std::function<bool(std::uint32_t)>& pointDone)
{
    using leaf = occupancy_chain::Get<0>;
    using lower = occupancy_chain::Get<1>;
    using upper = occupancy_chain::Get<2>;
    occupancy_plan plan;
    plan.askedVoxel = voxel;
    plan.budget = budget;
    std::vector<occupancy_key> keys;
    // Each doubling of the edge at least halves every index; 2^30 is beyond any doubling a float needs.
    for (int attempt = 0; attempt < 300; ++attempt, voxel *= 2) {
        plan.voxel = voxel;
        const bool inside = point_voxels(xyz, n, voxel, keys, attempt == 0 ? pointDone : nullptr, plan.cancelled);
        if (plan.cancelled)
            return plan;
        if (!inside)
            continue;
        plan.voxels = distinct(keys);
        const std::uint64_t leaves = parents(keys, leaf::LOG2DIM);
        plan.leaves.resize(leaves);
        std::transform(keys.begin(), keys.end(), plan.leaves.begin(), [](const occupancy_key& key) {
            return occupancy_key { key[0] * int(leaf::DIM), key[1] * int(leaf::DIM), key[2] * int(leaf::DIM) };
        });
        const std::uint64_t lowers = parents(keys, lower::LOG2DIM);
        const std::uint64_t uppers = parents(keys, upper::LOG2DIM);
        // The grid, and the intersector's copy of its topology.
        plan.bytes = 2 * (lowers * node_bytes<lower>() + uppers * (node_bytes<upper>() + kRootEntryBytes));
        if (plan.bytes <= budget)
            break;
    }
    return plan;
}

namespace {

// One camera that may colour points: its id in the closest-camera layer, where it is in the cloud's
// frame and how its mask is turned.
struct candidate
{
    std::int32_t id = -1;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d maskRotation = Eigen::Matrix3d::Identity();
};

// The rotation nearest to the linear part of the transform.
Eigen::Matrix3d rotation_of(const Eigen::Matrix3d& linear)
{
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().transpose();
}

// True when the mask excludes the direction d (from the point to the camera) turned by rotation.
bool masked_out(const zk::utils::image_mask& mask, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& d)
{
    const Eigen::Vector3d v = rotation * d;
    const double r = v.norm();
    if (!(r > 0.0))
        return true; // the camera's own centre has no direction
    constexpr double pi = 3.14159265358979323846;
    const double theta = std::acos(std::clamp(v.z() / r, -1.0, 1.0));
    const double phi = std::atan2(v.y(), v.x());
    const int cols = mask.width();
    const int rows = mask.height();
    const auto col = static_cast<long>(std::nearbyint((phi + pi) / (2.0 * pi) * (cols - 1)));
    const auto row = static_cast<long>(std::nearbyint((rows - 1) * (1.0 - theta / pi)));
    if (col < 0 || row < 0 || col >= cols || row >= rows)
        return true;
    return mask.data()[static_cast<std::size_t>(col) + static_cast<std::size_t>(row) * static_cast<std::size_t>(cols)] == 255;
}

} // namespace

void AmbrelSurveyColorizer::colorizeCloudProximity(cloud_source& cloud, const QVariant& fallback)
{
    W5Stopwatch watch;
    watch.start();
    colorize_cloud_work work;
    if (!prepare(cloud, fallback, work,
            [&] { COLORIZER_LOG(log_level::debug, "Loading point cloud {}", cloud.name.toStdString()); }))
        return;
    // Alignment of the mask images with the camera frame.
    const Eigen::Affine3d align = (Eigen::Affine3d::Identity()
        * Eigen::AngleAxisd(-3.14159265358979323846 / 2, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(-3.14159265358979323846 / 2, Eigen::Vector3d::UnitX()))
                                      .inverse(Eigen::Affine);
    ColorType* inclination = work.copy->findColor(layername::INCLINATION);
    using normal_t = Eigen::Matrix<float, 3, 1>;
    const normal_t* normals
        = inclination && inclination->dynamicTypecheck<normal_t>() ? inclination->data<normal_t>() : nullptr;
    if (!normals) {
        COLORIZER_LOG(log_level::error, "The normals of cloud {} cannot be read: it is skipped.", cloud.name.toStdString());
        return;
    }
    if (!prefill(fallback, work))
        return;
    work.closest.assign(work.count, -1);

    openvdb_once();
    occupancy_grid::Ptr grid = occupancy_grid::create(false);
    const std::uint32_t n = work.count;
    const float* xyz = work.copy->points();
    if (filterOcclusions) {
        Q_EMIT progress(0);
        Q_EMIT message(colorizer_text("Voxelizing pointcloud..."));
        const std::uint32_t k = std::max<std::uint32_t>(1, n / 100);
        const occupancy_plan plan = plan_occupancy(xyz, n, voxelSize, occupancy_budget(n), [&](std::uint32_t i) {
            if (cancelRequested.load())
                return false;
            if (i % k == 0)
                Q_EMIT progress(static_cast<int>(static_cast<double>(i) * 99.0 / n));
            return true;
        });
        if (plan.cancelled)
            return;
        if (plan.coarsened()) {
            COLORIZER_LOG(log_level::warning,
                "The occupancy grid of cloud {} would take more than {} MiB at {} m voxels: its voxels are {} m "
                "({} MiB).",
                cloud.name.toStdString(), plan.budget >> 20, plan.askedVoxel, plan.voxel, plan.bytes >> 20);
            Q_EMIT message(colorizer_text("Voxelizing pointcloud with %1 mm voxels instead of %2 mm to bound its memory...")
                               .arg(plan.voxel * 1000.0)
                               .arg(plan.askedVoxel * 1000.0));
        }
        grid->setTransform(openvdb::math::Transform::createLinearTransform(plan.voxel));
        auto accessor = grid->getAccessor();
        for (const occupancy_key& origin : plan.leaves)
            accessor.addTile(1, openvdb::Coord(origin[0], origin[1], origin[2]), true, true);
        const openvdb::Vec3d size = grid->voxelSize();
        COLORIZER_LOG(log_level::info, "Voxel size [{}, {}, {}] m, number of active voxels: {}.", size.x(), size.y(),
            size.z(), plan.voxels);
    }
    if (grid->empty())
        grid->tree().setValueOn(openvdb::Coord(0, 0, 0));
    const double lo = 1.0 - voxelTolerance;
    const double hi = 1.0 + voxelTolerance;

    bool anyRange = false;
    for (trajectory_source& trajectory : cloud.trajectories) {
        streaming_frames frames;
        std::vector<candidate> candidates;
        std::vector<Eigen::Vector3f> positions;
        const zk::utils::image_mask& mask = trajectory.streaming ? streamingMask : singleshotMask;
        const bool useMask = (trajectory.streaming ? useStreamingMask : useSingleshotMask) && mask.data()
            && mask.width() > 0 && mask.height() > 0;
        std::int32_t rangeMin = 0;
        std::int32_t rangeMax = 0;
        if (trajectory.streaming) {
            if (!streamingFrames(trajectory, work, true, frames))
                return;
            for (const CameraRecord& r : frames.records) {
                const auto f = static_cast<std::size_t>(r.frameIndex);
                candidate c;
                c.id = r.frameIndex;
                c.position = frames.positions[f].cast<double>();
                c.maskRotation = rotation_of((align * frames.cameras[f].cameraView).linear());
                candidates.push_back(c);
                positions.push_back(frames.positions[f]);
            }
            if (!frames.records.empty()) {
                const auto [low, high] = std::minmax_element(frames.records.begin(), frames.records.end(),
                    [](const CameraRecord& a, const CameraRecord& b) { return a.frameIndex < b.frameIndex; });
                rangeMin = low->frameIndex;
                rangeMax = high->frameIndex;
            }
        } else {
            for (std::size_t j = 0; j < trajectory.singleshot.size(); ++j) {
                candidate c;
                c.id = static_cast<std::int32_t>(j);
                const Eigen::Vector3f p = position_in_cloud(trajectory.singleshot[j], work);
                c.position = p.cast<double>();
                c.maskRotation = rotation_of((align * trajectory.singleshot[j].cameraView).linear());
                candidates.push_back(c);
                positions.push_back(p);
            }
            rangeMax = static_cast<std::int32_t>(trajectory.singleshot.size()) - 1;
        }
        if (candidates.empty())
            continue;

        // Closest camera of every point, for this trajectory alone.
        Q_EMIT progress(0);
        Q_EMIT message(colorizer_text("Finding closest camera for every 3D point..."));
        const occupancy_intersector master(*grid);
        tbb::enumerable_thread_specific<occupancy_intersector> intersectors(master);
        const candidate_positions adaptor { positions };
        candidate_tree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        tree.buildIndex();
        const std::size_t depth = static_cast<std::size_t>(std::max<std::uint64_t>(1, searchDepth));
        std::vector<std::int32_t> chosen(n, -1);
        const openvdb::math::Transform& transform = grid->transform();
        const bool passed = parallelPass(static_cast<int>(n), grainFor(static_cast<int>(n)), 99.0 / std::max(1u, n),
            true, [&](int index) {
                const auto i = static_cast<std::size_t>(index);
                const float* p = xyz + 3 * i;
                std::vector<std::size_t> found(depth);
                std::vector<float> distances(depth);
                // Every candidate fetched is examined, the last one too.
                const std::size_t count = tree.knnSearch(p, depth, found.data(), distances.data());
                const Eigen::Vector3d point(p[0], p[1], p[2]);
                Eigen::Vector3d normal = normals[i].cast<double>();
                if (normal.squaredNorm() > 0)
                    normal.normalize();
                for (std::size_t j = 0; j < count; ++j) {
                    const candidate& c = candidates[found[j]];
                    const Eigen::Vector3d d = c.position - point;
                    const double dist = d.norm();
                    const Eigen::Vector3d u = dist * dist > 0 ? Eigen::Vector3d(d / dist) : d;
                    if (normal.dot(u) < 0)
                        continue;
                    if (useMask && masked_out(mask, c.maskRotation, d))
                        continue;
                    if (filterOcclusions) {
                        const openvdb::Vec3d o = transform.worldToIndex(openvdb::Vec3d(c.position.x(), c.position.y(), c.position.z()));
                        const openvdb::Vec3d e = transform.worldToIndex(openvdb::Vec3d(point.x(), point.y(), point.z()));
                        const openvdb::Vec3d D = e - o;
                        const double length = D.length();
                        if (!(length > 0))
                            continue;
                        const openvdb::math::Ray<double> ray(o, D / length, 1e-9, std::numeric_limits<double>::max());
                        occupancy_intersector& intersector = intersectors.local();
                        double t0 = 0;
                        double t1 = 0;
                        if (!intersector.setIndexRay(ray) || !intersector.march(t0, t1))
                            continue;
                        const double near2 = (ray(t0 * lo) - o).lengthSqr();
                        const double far2 = (ray(t1 * hi) - o).lengthSqr();
                        const double d2 = D.lengthSqr();
                        if (!(near2 <= d2 && d2 <= far2))
                            continue;
                    }
                    chosen[i] = c.id;
                    break;
                }
                return true;
            });
        if (!passed)
            return;

        // Every camera colours the points it was chosen for, each point from one camera only.
        const std::int32_t topId = *std::max_element(chosen.begin(), chosen.end());
        const auto lists = points_by_owner(chosen, static_cast<std::size_t>(std::max(0, topId + 1)));
        std::vector<std::int32_t> ids;
        for (const candidate& c : candidates)
            if (c.id >= 0 && c.id <= topId && !lists[static_cast<std::size_t>(c.id)].empty())
                ids.push_back(c.id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

        const int cameraCount = static_cast<int>(trajectory.streaming ? frames.records.size() : trajectory.singleshot.size());
        Q_EMIT progress(0);
        if (trajectory.streaming) {
            ++passCounter;
            Q_EMIT message(colorizer_text("Colorizing cloud %1 of %2 with streaming camera...").arg(passCounter).arg(m_surveyCloudCount));
        } else {
            Q_EMIT message(colorizer_text("Colorizing cloud with single-shot cameras..."));
        }
        const int count = static_cast<int>(ids.size());
        const double factor = 99.0f / static_cast<float>(std::max(1, cameraCount));
        const bool coloured = parallelPass(count, trajectory.streaming ? grainFor(count) : 1, factor, true, [&](int k) {
            const std::int32_t id = ids[static_cast<std::size_t>(k)];
            colorize_camera camera;
            if (trajectory.streaming) {
                std::unique_ptr<SphereCamera> frame(
                    trajectory.trajectory->createStreamingCameraFrame(frames.times[static_cast<std::size_t>(id)]));
                if (!frame)
                    return true;
                camera = zk::ambrel::colorize_camera_of(*frame);
                if (!zk::ambrel::open_colorize_image(*frame, camera)) {
                    COLORIZER_USER_LOG(log_level::error, "{}",
                        colorizer_text("Failed to open projector image %1").arg(camera.imagePath).toStdString());
                    return true;
                }
            } else {
                camera = trajectory.singleshot[static_cast<std::size_t>(id)];
                if (!open_singleshot(trajectory.singleshotImages[static_cast<std::size_t>(id)], camera))
                    return true;
            }
            colourFromCamera(camera, lists[static_cast<std::size_t>(id)], work);
            return true;
        });
        if (!coloured)
            return;

        // A trajectory names the camera only of the points it coloured; the range covers them all.
        for (std::uint32_t i = 0; i < n; ++i)
            if (chosen[i] >= 0)
                work.closest[i] = chosen[i];
        work.closestMin = anyRange ? std::min(work.closestMin, rangeMin) : rangeMin;
        work.closestMax = anyRange ? std::max(work.closestMax, rangeMax) : rangeMax;
        anyRange = true;
    }
    work.hasRange = anyRange;
    save(cloud, work, true);
    watch.stop();
    COLORIZER_USER_LOG(log_level::info, "{}", colorizer_text("Colorization done in %1").arg(watch.elapsedTimeString()).toStdString());
}
