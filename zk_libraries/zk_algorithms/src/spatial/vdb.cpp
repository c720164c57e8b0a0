/*
 * Smooths a point cloud by projecting points onto planes fitted to nearby points whose normals
 * face the same way. The constructor sorts the cloud into a voxel grid and attaches to each point
 * its normal and its index in the input. filter_grid then computes the moved positions leaf by
 * leaf in parallel: tasks read only the original positions and normals and write only the
 * attribute "new", so the order of leaves does not affect the result. rebuild_point_cloud turns
 * "new" back into world coordinates and stores them by input index. It is meant to follow a
 * filter_grid that returned true, since a cancelled run leaves "new" at zero for the points not
 * reached.
 */
#include <zk_algorithms/spatial/vdb.hpp>

#include "algorithms_assert.hpp"
#include "algorithms_log.hpp"

#include <W5Core/Format.h>
#include <W5Core/Stopwatch.h>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/PointIndexGrid.h>
#include <openvdb/tree/LeafManager.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <Eigen/Eigenvalues>

#include <mutex>
#include <unordered_map>

namespace zk::algorithms::spatial {

using namespace zk::algorithms::detail;

namespace {

// Voxel side in the units of the cloud, logged as metres. It also sets the reach of the filter,
// which looks one voxel to each side: neighbours up to 0.2 away are sure to be visited, while
// farther ones count only if they lie in those adjacent voxels.
constexpr double vdb_voxel_size = 0.2;
constexpr const char* vdb_context = "ambrel_filter_external";

using point_data_tree = openvdb::points::PointDataTree;
using point_data_leaf = point_data_tree::LeafNodeType;

// OpenVDB keeps its type registry process-wide: it is set up by the first live object and torn
// down after the last, so that concurrent filters never unregister each other's types.
std::mutex vdb_library_mutex;
// Number of holders of the library; read and changed only under vdb_library_mutex.
int vdb_library_users = 0;

void vdb_library_acquire()
{
    const std::lock_guard lock(vdb_library_mutex);
    // The lock is held through initialize(), so a second caller arriving meanwhile returns only
    // once the registry is ready.
    if (vdb_library_users++ == 0)
        openvdb::initialize();
}

void vdb_library_release()
{
    const std::lock_guard lock(vdb_library_mutex);
    if (--vdb_library_users == 0)
        openvdb::uninitialize();
}

// The attribute sources of the grid construction.
struct vdb_position_array
{
    using PosType = openvdb::Vec3f;
    using value_type = openvdb::Vec3f;
    // A reference, not a copy: the vector must outlive the adapter. The same type feeds both the
    // positions and the normals to OpenVDB.
    const std::vector<Eigen::Vector3f>& data;
    std::size_t size() const { return data.size(); }
    void getPos(std::size_t n, openvdb::Vec3f& xyz) const
    {
        xyz = openvdb::Vec3f(data[n].x(), data[n].y(), data[n].z());
    }
    void get(openvdb::Vec3f& value, std::size_t n) const { getPos(n, value); }
    // The extra index selects an element of a strided attribute; these hold one value a point, so
    // it is ignored.
    void get(openvdb::Vec3f& value, std::size_t n, openvdb::Index) const { getPos(n, value); }
};

// Yields n itself as the value of point n. Stored as an attribute, it lets a point be traced back
// to its place in the input after the grid has regrouped the points by voxel.
struct vdb_index_array
{
    using value_type = std::uint32_t;
    std::size_t count;
    std::size_t size() const { return count; }
    void get(std::uint32_t& value, std::size_t n) const { value = static_cast<std::uint32_t>(n); }
    void get(std::uint32_t& value, std::size_t n, openvdb::Index) const
    {
        value = static_cast<std::uint32_t>(n);
    }
};

QString vdb_number(double value)
{
    return zk::Format::default_locale().toString(value, 'g', 6);
}

QString vdb_count(std::uint64_t value)
{
    return zk::Format::default_locale().toString(static_cast<qulonglong>(value));
}

// The points of a voxel are the entries between the previous voxel's end and its own.
std::pair<openvdb::Index, openvdb::Index> voxel_points(const point_data_leaf& leaf, openvdb::Index offset)
{
    // Voxel values are running end offsets. With values 2, 2, 5 in the first three voxels, voxel 0
    // holds entries 0 and 1, voxel 1 is the empty range [2, 2) and voxel 2 holds entries 2 to 4.
    // Offset 0 has no predecessor, so it begins at 0.
    const openvdb::Index begin = offset == 0 ? openvdb::Index(0) : openvdb::Index(leaf.getValue(offset - 1));
    return { begin, openvdb::Index(leaf.getValue(offset)) };
}

// Index-space positions (shifted to the filtered leaf's centre) and decoded normals of every point
// of one leaf, in the leaf's point order.
struct leaf_block
{
    std::vector<float> x, y, z, nx, ny, nz;
};

// Entry i of the block is entry i of the leaf's attributes, so the ranges voxel_points gives for
// the leaf index the block directly. The shift belongs to the leaf being filtered, not to the one
// read here, which puts points of adjacent leaves in one common frame.
void fill_leaf_block(const point_data_leaf& leaf, const openvdb::Vec3d& shift, leaf_block& block)
{
    const openvdb::points::AttributeHandle<openvdb::Vec3f> positions(leaf.constAttributeArray("P"));
    const openvdb::points::AttributeHandle<openvdb::Vec3f> normals(leaf.constAttributeArray("normals"));
    const std::size_t n = leaf.pointCount();
    for (auto* v : { &block.x, &block.y, &block.z, &block.nx, &block.ny, &block.nz })
        v->resize(n);
    for (auto voxel = leaf.cbeginValueOn(); voxel; ++voxel) {
        const openvdb::Coord ijk = voxel.getCoord();
        const auto [begin, end] = voxel_points(leaf, voxel.pos());
        for (openvdb::Index i = begin; i < end; ++i) {
            const openvdb::Vec3f p = positions.get(i);
            const openvdb::Vec3f q = normals.get(i);
            // "P" holds a point's offset from its voxel's centre, between -0.5 and 0.5 voxel, so
            // the voxel coordinate has to be added to get an index-space position.
            block.x[i] = static_cast<float>(ijk.x() + p.x() + shift.x());
            block.y[i] = static_cast<float>(ijk.y() + p.y() + shift.y());
            block.z[i] = static_cast<float>(ijk.z() + p.z() + shift.z());
            block.nx[i] = q.x();
            block.ny[i] = q.y();
            block.nz[i] = q.z();
        }
    }
}

// Candidates of one voxel as six parallel arrays: index j means the same point in each. Clearing
// keeps the capacity, so one buffer serves all voxels of a leaf with few allocations.
struct gather_buffer
{
    std::vector<float> x, y, z, nx, ny, nz;
    void clear()
    {
        for (auto* v : { &x, &y, &z, &nx, &ny, &nz })
            v->clear();
    }
    void reserve(std::size_t n)
    {
        for (auto* v : { &x, &y, &z, &nx, &ny, &nz })
            v->reserve(n);
    }
    void append(const leaf_block& b, openvdb::Index begin, openvdb::Index end)
    {
        x.insert(x.end(), b.x.begin() + begin, b.x.begin() + end);
        y.insert(y.end(), b.y.begin() + begin, b.y.begin() + end);
        z.insert(z.end(), b.z.begin() + begin, b.z.begin() + end);
        nx.insert(nx.end(), b.nx.begin() + begin, b.nx.begin() + end);
        ny.insert(ny.end(), b.ny.begin() + begin, b.ny.begin() + end);
        nz.insert(nz.end(), b.nz.begin() + begin, b.nz.begin() + end);
    }
};

// Moves the points of one leaf onto their local planes (attribute "new"). Stops, and cancels the
// group, when the job is asked to stop.
void filter_leaf(const point_data_tree& tree, point_data_leaf& leaf, double radius, double voxel_size,
    zk::job_system::job_handler* handler, tbb::task_group_context& context)
{
    // Distances are compared in voxel units, as the blocks hold index-space positions: a radius of
    // 0.1 with voxels of 0.2 gives r = 0.5 and r2 = 0.25.
    const float r = static_cast<float>(radius / voxel_size);
    const float r2 = r * r;
    const openvdb::Coord origin = leaf.origin();
    // A leaf spans eight voxels a side, with centres at origin + 0 to origin + 7, hence 3.5.
    // Relative to this point the leaf's own positions lie within -4 to 4 and those of adjacent
    // voxels within -5 to 5, which keeps the squares summed for the covariance small wherever the
    // leaf lies in the grid.
    const openvdb::Vec3d centre(origin.x() + 3.5, origin.y() + 3.5, origin.z() + 3.5);
    const openvdb::Vec3d shift = -centre;
    const openvdb::CoordBBox box = leaf.getNodeBoundingBox();

    // Decoded leaves, each filled at most once per call however many voxels touch it. They are in
    // this leaf's frame, so they cannot be shared with the filtering of another leaf.
    std::unordered_map<const point_data_leaf*, leaf_block> blocks;
    fill_leaf_block(leaf, shift, blocks[&leaf]);
    openvdb::points::AttributeWriteHandle<openvdb::Vec3f> out(leaf.attributeArray("new"));
    // Stays valid while neighbours are added below: unordered_map does not move its elements when
    // it rehashes.
    const leaf_block& own = blocks[&leaf];

    gather_buffer candidates;
    for (auto voxel = leaf.cbeginValueOn(); voxel; ++voxel) {
        // Polled once per voxel. Cancelling the shared context also stops the tasks of other
        // leaves; positions already written to "new" remain there.
        if (context.is_group_execution_cancelled()
            || (handler != nullptr && handler->is_interruption_requested())) {
            context.cancel_group_execution();
            return;
        }
        const openvdb::Coord v = voxel.getCoord();
        const auto [own_begin, own_end] = voxel_points(leaf, voxel.pos());
        if (own_begin == own_end)
            continue;

        // Points of the 3 x 3 x 3 voxels around v, in the frame of the filtered leaf.
        candidates.clear();
        struct span
        {
            const point_data_leaf* leaf;
            openvdb::Index begin, end;
        };
        // The loops visit 27 voxels and each adds at most one span, so the array cannot overflow.
        // Collecting the ranges first gives the total to reserve before any point is copied.
        span spans[27];
        int span_count = 0;
        std::size_t total = 0;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const openvdb::Coord w = v.offsetBy(dx, dy, dz);
                    // Most voxels around v lie in the same leaf, and the box test spares them the
                    // descent from the tree's root. Outside it, a null leaf means that no points
                    // are stored there.
                    const point_data_leaf* owner = box.isInside(w) ? &leaf : tree.probeConstLeaf(w);
                    if (owner == nullptr)
                        continue;
                    // coordToOffset keeps only the position within a leaf, so the global
                    // coordinate w works for whichever leaf owns it.
                    const auto [b, e] = voxel_points(*owner, point_data_leaf::coordToOffset(w));
                    if (b == e)
                        continue;
                    spans[span_count++] = { owner, b, e };
                    total += e - b;
                }
            }
        }
        candidates.reserve(total);
        for (int s = 0; s < span_count; ++s) {
            auto it = blocks.find(spans[s].leaf);
            if (it == blocks.end()) {
                it = blocks.emplace(spans[s].leaf, leaf_block {}).first;
                fill_leaf_block(*spans[s].leaf, shift, it->second);
            }
            candidates.append(it->second, spans[s].begin, spans[s].end);
        }
        const std::size_t m = candidates.x.size();

        // The point itself is among the candidates, since the centre voxel is one of the 27. It
        // normally passes its own test with distance zero; n stays 0 only in cases such as a zero
        // radius, and the point is then written back unmoved.
        for (openvdb::Index i = own_begin; i < own_end; ++i) {
            const float px = own.x[i], py = own.y[i], pz = own.z[i];
            const float qx = own.nx[i], qy = own.ny[i], qz = own.nz[i];
            double n = 0, sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;
            for (std::size_t j = 0; j < m; ++j) {
                const float dx = candidates.x[j] - px, dy = candidates.y[j] - py, dz = candidates.z[j] - pz;
                // Only the sign of the product matters. It keeps points of an oppositely facing
                // surface, such as the other side of a thin wall, out of the plane fit.
                const float dot = candidates.nx[j] * qx + candidates.ny[j] * qy + candidates.nz[j] * qz;
                // Normals exactly perpendicular to the point's own do not count.
                if (dx * dx + dy * dy + dz * dz < r2 && dot > 0.0f) {
                    const double x = candidates.x[j], y = candidates.y[j], z = candidates.z[j];
                    n += 1;
                    sx += x;
                    sy += y;
                    sz += z;
                    sxx += x * x;
                    syy += y * y;
                    szz += z * z;
                    sxy += x * y;
                    sxz += x * z;
                    syz += y * z;
                }
            }
            Eigen::Vector3d p(px, py, pz);
            Eigen::Vector3d moved = p;
            if (n > 0) {
                const Eigen::Vector3d mean(sx / n, sy / n, sz / n);
                Eigen::Matrix3d cov;
                // The covariance is the mean of products minus the product of means. The small
                // term on the diagonal keeps it from vanishing: a point with no neighbour but
                // itself gets about 1e-10 on the diagonal and zero elsewhere, so a1 and a2 come
                // out near 0 and a3 near 1, and the point stays where it is.
                cov(0, 0) = (sxx + 1e-10) / n - mean.x() * mean.x();
                cov(1, 1) = (syy + 1e-10) / n - mean.y() * mean.y();
                cov(2, 2) = (szz + 1e-10) / n - mean.z() * mean.z();
                cov(0, 1) = cov(1, 0) = sxy / n - mean.x() * mean.y();
                cov(0, 2) = cov(2, 0) = sxz / n - mean.x() * mean.z();
                cov(1, 2) = cov(2, 1) = syz / n - mean.y() * mean.z();
                const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
                const Eigen::Vector3d& l = solver.eigenvalues();
                // Eigen returns the eigenvalues in increasing order, so l(2) is the largest
                // spread, and the three ratios add up to 1: line-like, plane-like and scattered.
                // Eigenvalues 0.01, 0.4, 0.5 give 0.2, 0.78, 0.02, a plane; 0.01, 0.02, 0.5 give
                // 0.96, 0.02, 0.02, a line, whose points are not moved.
                const double a1 = (l(2) - l(1)) / l(2);
                const double a2 = (l(1) - l(0)) / l(2);
                const double a3 = l(0) / l(2);
                // Comparisons with NaN are false: a degenerate neighbourhood is scattered.
                const bool planar = !(a1 > a2) && a2 >= a3;
                if (planar) {
                    // The direction of least spread is the plane's normal. It has unit length, and
                    // its sign does not matter because it enters the projection twice. With mean 0
                    // and e0 = (0, 0, 1), the point (1, 2, 0.3) moves to (1, 2, 0).
                    const Eigen::Vector3d e0 = solver.eigenvectors().col(0);
                    moved = p - ((p - mean).dot(e0)) * e0;
                }
            }
            // Back to an offset from the voxel's centre, the form "P" has. For a leaf with centre
            // 11.5, voxel 9 and a moved coordinate of -2.2, the offset is 11.5 - 2.2 - 9 = 0.3.
            // The point stays filed under its old voxel even when the offset exceeds 0.5. Unmoved
            // points are written too, because "new" starts at zero.
            out.set(i,
                openvdb::Vec3f(static_cast<float>(centre.x() + moved.x() - v.x()),
                    static_cast<float>(centre.y() + moved.y() - v.y()),
                    static_cast<float>(centre.z() + moved.z() - v.z())));
        }
    }
}

} // namespace

struct vdb::grids
{
    openvdb::math::Transform::Ptr transform;
    // Holds indices into the input points grouped by voxel. Attributes are filled through it, so
    // that their entries line up with the points of the data grid.
    openvdb::tools::PointIndexGrid::Ptr index_grid;
    openvdb::points::PointDataGrid::Ptr data_grid;
};

// Takes over both vectors, which must be of equal length because normals are looked up by point
// index. All the grid building happens here.
vdb::vdb(std::vector<Eigen::Vector3f>&& points, std::vector<Eigen::Vector3f>&& normals, double radius,
    zk::job_system::job_handler* handler)
    : m_handler(handler)
    , m_grids(std::make_unique<grids>())
    , m_radius(radius)
    , m_points(std::move(points))
    , m_normals(std::move(normals))
{
    ZK_ALG_ASSERT(m_handler);
    ZK_ALG_ASSERT(m_points.size() == m_normals.size());
    // Must come before the first grid is made, as OpenVDB needs its types registered; the
    // destructor gives the hold back.
    vdb_library_acquire();

    m_grids->transform = openvdb::math::Transform::createLinearTransform(vdb_voxel_size);
    const openvdb::Vec3d voxel = m_grids->transform->voxelSize();
    ZK_ALG_LOG(log_debug, "Transform has uniform scale: {}", m_grids->transform->hasUniformScale());
    ZK_ALG_LOG(log_debug, "Vox size sides: ({}, {}, {})", vdb_number(voxel.x()), vdb_number(voxel.y()),
        vdb_number(voxel.z()));
    ZK_ALG_LOG(log_debug, "Vox volume {}", vdb_number(m_grids->transform->voxelVolume()));

    ZK_ALG_LOG(log_info, "Creating point index grid");
    handler->notify_task(translated(vdb_context, "Initializing optimized data structure..."), 0);
    ZK_ALG_LOG(log_info, "Loading points...");
    W5Stopwatch stopwatch;
    stopwatch.start();
    const vdb_position_array positions { m_points };
    m_grids->index_grid = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(
        positions, *m_grids->transform);
    stopwatch.stop();
    ZK_ALG_LOG(log_info, "Point index grid creation took {}", stopwatch.elapsedTimeString());

    ZK_ALG_LOG(log_info, "Creating point data grid");
    stopwatch.start();
    // NullCodec stores the offsets within the voxels as full floats, without quantising them.
    m_grids->data_grid
        = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
            *m_grids->index_grid, positions, *m_grids->transform);
    stopwatch.stop();
    ZK_ALG_LOG(log_info, "Point data grid creation took {}", stopwatch.elapsedTimeString());

    point_data_tree& tree = m_grids->data_grid->tree();
    const auto& index_tree = m_grids->index_grid->tree();
    openvdb::points::appendAttribute<std::uint32_t>(tree, "idx");
    openvdb::points::populateAttribute(tree, index_tree, "idx", vdb_index_array { m_points.size() });
    // UnitVecCodec packs a direction into 16 bits: the length is lost and the direction slightly
    // rounded, which suffices for the sign test in filter_leaf.
    openvdb::points::appendAttribute<openvdb::Vec3f, openvdb::points::UnitVecCodec>(tree, "normals");
    openvdb::points::populateAttribute(tree, index_tree, "normals", vdb_position_array { m_normals });

    ZK_ALG_LOG(log_info, "VDB Grid");
    ZK_ALG_LOG(log_info, "Tree information:");
    ZK_ALG_LOG(log_info, "Voxel size                {}m", vdb_number(voxel.x()));
    ZK_ALG_LOG(log_info, "Tree depth                {}", tree.treeDepth());
    ZK_ALG_LOG(log_info, "Leaves nodes              {}", vdb_count(tree.leafCount()));
    ZK_ALG_LOG(log_info, "Non leaf count            {}", vdb_count(tree.nonLeafCount()));
    ZK_ALG_LOG(log_info, "Active leaf voxel count   {}", vdb_count(tree.activeLeafVoxelCount()));
    ZK_ALG_LOG(log_info, "Inactive leaf voxel count {}", vdb_count(tree.inactiveLeafVoxelCount()));
    ZK_ALG_LOG(log_info, "Active voxel count        {}", vdb_count(tree.activeVoxelCount()));
    ZK_ALG_LOG(log_info, "Inactive voxel count      {}", vdb_count(tree.inactiveVoxelCount()));
    ZK_ALG_LOG(log_info, "Has active tiles          {}", tree.hasActiveTiles());
    ZK_ALG_LOG(log_info, "Active tile count         {}", vdb_count(tree.activeTileCount()));
    ZK_ALG_LOG(
        log_info, "Occupied memory           {}", zk::Format::memory_string_localized(tree.memUsage()));
    m_initialized = true;
}

vdb::~vdb()
{
    // The grids go first, while the library is still held: the release may tear OpenVDB down if
    // this was the last user.
    m_grids.reset();
    vdb_library_release();
}

bool vdb::is_initialized() const
{
    return m_initialized;
}

// Returns true only when the loop over the leaves ran without being cancelled; the results stay in
// the grid until rebuild_point_cloud reads them.
bool vdb::filter_grid()
{
    if (!m_initialized)
        return false;
    ZK_ALG_LOG(log_user_info, "Start filtering");
    ZK_ALG_LOG(log_user_info, "Search radius {}m", m_radius);

    point_data_tree& tree = m_grids->data_grid->tree();
    // Added before the parallel loop because it changes the attribute set of every leaf; the tasks
    // then only fill in values.
    openvdb::points::appendAttribute<openvdb::Vec3f>(tree, "new", openvdb::Vec3f(0.0f));
    openvdb::tree::LeafManager<point_data_tree> leaves(tree);
    zk::job_system::job_handler* handler = m_handler.data();
    if (handler != nullptr)
        handler->notify_task(
            translated(vdb_context, "Filtering points..."), static_cast<int>(leaves.leafCount()));
    W5Stopwatch stopwatch;
    stopwatch.start();

    const openvdb::Vec3d voxel = m_grids->transform->voxelSize();
    // filter_leaf converts the radius with a single voxel side, which is right only for cubic
    // voxels.
    ZK_ALG_ASSERT(voxel[0] == voxel[1] && voxel[0] == voxel[2]);
    tbb::task_group_context context;
    // A pair of counters per thread, task runs and leaves, so that counting needs no lock; they
    // are summed after the loop.
    tbb::enumerable_thread_specific<std::pair<std::uint64_t, std::uint64_t>> workload(
        std::pair<std::uint64_t, std::uint64_t> { 0, 0 });
    const double radius = m_radius;
    tbb::parallel_for(
        leaves.leafRange(),
        [&](const openvdb::tree::LeafManager<point_data_tree>::LeafRange& range) {
            auto& [tasks, filtered] = workload.local();
            ++tasks;
            std::size_t in_range = 0;
            for (auto leaf = range.begin(); leaf; ++leaf) {
                // A leaf abandoned on cancellation is counted as well, so the statistics give
                // leaves handed to filter_leaf rather than leaves completed.
                filter_leaf(tree, *leaf, radius, voxel[0], handler, context);
                ++filtered;
                ++in_range;
            }
            if (handler != nullptr)
                handler->notify_task_progress(static_cast<int>(in_range));
        },
        tbb::auto_partitioner(), context);
    // parallel_for returns normally after a cancellation, so the context has to be asked.
    const bool canceled = context.is_group_execution_cancelled();

    std::uint64_t all_tasks = 0, all_leaves = 0;
    ZK_ALG_LOG(
        log_debug, "Parallel execution workload statistics. Total distinct threads {}:", workload.size());
    for (const auto& [tasks, filtered] : workload) {
        ZK_ALG_LOG(log_debug, "    Number of task executions {}, leaves processed {}", tasks, filtered);
        all_tasks += tasks;
        all_leaves += filtered;
    }
    ZK_ALG_LOG(log_debug, "Total task completed {}, total leaves processed {}", all_tasks, all_leaves);

    stopwatch.stop();
    if (canceled) {
        ZK_ALG_LOG(log_info, "Filtering time until user cancelation {}", stopwatch.elapsedTimeString());
        ZK_ALG_LOG(log_user_info, "Filtering time until user cancelation {}", stopwatch.elapsedTimeString());
        return false;
    }
    ZK_ALG_LOG(log_info, "Filtering took {}", stopwatch.elapsedTimeString());
    ZK_ALG_LOG(log_user_info, "Filtering took {}", stopwatch.elapsedTimeString());
    return true;
}

// Overwrites m_points in place and returns a copy of it. The positions come from the grid, not
// from m_points, so a repeated call gives the same result.
std::optional<std::vector<Eigen::Vector3f>> vdb::rebuild_point_cloud()
{
    if (!m_initialized)
        return m_points;
    point_data_tree& tree = m_grids->data_grid->tree();
    openvdb::tree::LeafManager<point_data_tree> leaves(tree);
    if (m_handler)
        m_handler->notify_task(translated(vdb_context, "Rebuilding point cloud..."), 0);
    W5Stopwatch stopwatch;
    stopwatch.start();
    const openvdb::math::Transform& transform = *m_grids->transform;
    tbb::task_group_context context;
    tbb::parallel_for(
        leaves.leafRange(),
        [&](const openvdb::tree::LeafManager<point_data_tree>::LeafRange& range) {
            for (auto leaf = range.begin(); leaf; ++leaf) {
                // Without a filter_grid run no leaf has the attribute, and the points keep their
                // input positions.
                if (!leaf->hasAttribute("new"))
                    continue;
                const openvdb::points::AttributeHandle<openvdb::Vec3f> moved(
                    leaf->constAttributeArray("new"));
                const openvdb::points::AttributeHandle<std::uint32_t> index(leaf->constAttributeArray("idx"));
                for (auto voxel = leaf->cbeginValueOn(); voxel; ++voxel) {
                    const openvdb::Coord ijk = voxel.getCoord();
                    const auto [begin, end] = voxel_points(*leaf, voxel.pos());
                    for (openvdb::Index i = begin; i < end; ++i) {
                        const openvdb::Vec3f d = moved.get(i);
                        // Adds the voxel coordinate that filter_leaf subtracted, then scales to
                        // world units: voxel 9 with offset 0.3 is 9.3 in index space and 9.3 * 0.2
                        // = 1.86 in the world.
                        const openvdb::Vec3d world = transform.indexToWorld(openvdb::Vec3d(
                            ijk.x() + double(d.x()), ijk.y() + double(d.y()), ijk.z() + double(d.z())));
                        // Each input index belongs to one grid point, so tasks write to different
                        // elements and need no lock.
                        m_points[index.get(i)]
                            = Eigen::Vector3d(world.x(), world.y(), world.z()).cast<float>();
                    }
                }
            }
        },
        tbb::auto_partitioner(), context);
    stopwatch.stop();
    ZK_ALG_LOG(log_user_info, "Rebuild point cloud took {}", stopwatch.elapsedTimeString());
    return m_points;
}

} // namespace zk::algorithms::spatial
