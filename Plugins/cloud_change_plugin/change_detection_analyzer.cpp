/*
 * Finds the regions of a gridded point cloud whose inspection values are larger than a limit set
 * per region. load_points copies the visible points out of the locked cloud, build_partition
 * groups them into supervoxels by a nearest-neighbour search and a clustering, and
 * load_inspection, compute_min_thresholds and compute_change_map then run on that partition in
 * this order. The copied arrays share one numbering, the position of a point among the visible
 * ones, and point_indices leads from it back to the cloud's index. Building a partition uses up
 * the coordinates and normals, so a further build needs load_points first. New inspection values
 * or thresholds need no new partition.
 */
#include "change_detection_analyzer.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/Stopwatch.h>
#include <W5Db/Items/ModelItems.h>

#include <zk_algorithms/segmentation/supervoxel.hpp>
#include <zk_math/constants.hpp>
#include <zk_utils/log_source.hpp>

#include <QThreadPool>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <execution>
#include <limits>

#define CHANGE_DETECTION_LOG(level, ...)                                                                     \
    ZK_LOG_FROM("Plugins/cloud_change_plugin/change_detection_analyzer", level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

// Upper median (element ⌊n/2⌋ after sorting) of values; the list is reordered.
template<class T> T change_upper_median(std::vector<T>& values)
{
    if (values.size() >= 2)
        std::sort(std::execution::par, values.begin(), values.end());
    // The values 1, 2, 3, 4 give index 2 and so 3, not the mean of 2 and 3. The list must hold at
    // least one value, as an element is read whatever the size.
    return values[values.size() / 2];
}

// The same for one supervoxel's values, many supervoxels at once: the element a sort would put at ⌊n/2⌋,
// selected in place. Values that are not numbers have no order to select by: those lists are sorted
// as above.
template<class T> T change_upper_median_of_few(std::vector<T>& values)
{
    // A list of one is its own median. An empty list is not allowed here: both callers test for it
    // first.
    if (values.size() < 2)
        return values[0];
    if (std::any_of(values.begin(), values.end(), [](T v) { return std::isnan(v); }))
        return change_upper_median(values);
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // Only the middle element has to land in its sorted place, which takes linear time on average
    // instead of a full sort. For 9, 2, 7, 4, 5 the middle is index 2 and the result 5.
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The supervoxels of a partition in the partition map's own order.
using change_entries = std::vector<const std::pair<const std::uint32_t, std::vector<std::uint32_t>>*>;
// Gives the parallel loops an index k for each supervoxel, which an unordered_map cannot offer.
// The pointers lead into the map itself, so the map must outlive the list and lose none of its
// entries meanwhile.
change_entries change_entries_of(const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& map)
{
    change_entries entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    return entries;
}

// f(k) for every k below n, spread over the threads. Isolated: the caller may hold the cloud's lock,
// and a thread waiting here must not pick up an outer task that could ask for it.
template<class F> void change_for_each(std::size_t n, const F& f)
{
    // The call returns when all n calls of f are done. They run at the same time in no fixed
    // order, so f may write only to places that belong to its own k. Ranges of up to 16 are not
    // split further, which keeps the scheduling cheap for small supervoxels.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t k = range.begin(); k != range.end(); ++k)
                f(k);
        });
    });
}

// A null pointer means that the work cannot be cancelled. Relaxed order is enough because the flag
// announces no other data: a thread only has to see it at some later check.
bool change_cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// A 1-float or 3-float layer of the cloud, read; null (logged) when the layer is of another type or
// holds fewer values than the cloud has points. Values that were resident before stay resident: the
// program may be showing them.
template<class T> class change_layer_read
{
public:
    // The outcome is read from data(), which stays null after any failure. The layer pointer is
    // kept for the destructor, so the layer must outlive this object.
    change_layer_read(GridPointCloud& cloud, ColorType* layer)
        : m_layer(layer)
    {
        if (!layer)
            return;
        if (!layer->dynamicTypecheck<T>()) {
            CHANGE_DETECTION_LOG(log_level::error, "Layer {} has type {}, which is not the expected {}",
                layer->getColorName().toStdString(), layer->getTypeTag().toStdString(),
                sizeof(T) == sizeof(float) ? "1f" : "3f");
            return;
        }
        // Asked before readData, which may bring the values into memory; asked afterwards, the
        // destructor could not tell whose values they are.
        m_wasResident = layer->is_data_loaded();
        const T* data = static_cast<const T*>(layer->readData());
        if (!data)
            return;
        // Set before the size check, so that a layer refused for being too short is still unloaded
        // by the destructor.
        m_read = true;
        // The callers index the layer by the cloud's point index, up to getNumPoints() - 1. A
        // shorter layer would be read past its end.
        if (layer->getNumPoints() < cloud.getNumPoints()) {
            CHANGE_DETECTION_LOG(log_level::error, "Layer {} holds {} values for {} points",
                layer->getColorName().toStdString(), layer->getNumPoints(), cloud.getNumPoints());
            return;
        }
        m_data = data;
    }
    ~change_layer_read()
    {
        // Ends the life of the pointer handed out by data() when the values were loaded here, so
        // callers copy what they need before the scope closes.
        if (m_read && !m_wasResident)
            m_layer->unload();
    }
    // A copy would unload the same layer a second time.
    change_layer_read(const change_layer_read&) = delete;
    change_layer_read& operator=(const change_layer_read&) = delete;

    const T* data() const { return m_data; }

private:
    ColorType* m_layer = nullptr;
    const T* m_data = nullptr;
    bool m_wasResident = false;
    bool m_read = false;
};

// The cloud loaded and locked against changes of its arrays and layers for a scope; unloaded at the
// end only when it was not loaded before (the program may be showing it).
class change_cloud_read
{
public:
    // The members are initialised in the order of their declaration: the lock is taken first, then
    // the status is asked, and only then is the cloud loaded. Asking after load() would make the
    // cloud look as if it had been loaded all along. The cloud must not be null.
    explicit change_cloud_read(GridPointCloud* cloud)
        : m_cloud(cloud)
        , m_lock(cloud->dataMutex())
        , m_wasLoaded(cloud->getStatus() == Model::Loaded)
        , m_loaded(cloud->load())
    { }
    // The body runs before m_lock is destroyed, so the unload still happens under the lock.
    ~change_cloud_read()
    {
        if (m_loaded && !m_wasLoaded)
            m_cloud->unload();
    }
    change_cloud_read(const change_cloud_read&) = delete;
    change_cloud_read& operator=(const change_cloud_read&) = delete;

    bool loaded() const { return m_loaded; }

private:
    // The order of these four members is part of the logic, since it fixes the order of the
    // constructor's steps. Keep the lock above the two flags.
    GridPointCloud* m_cloud;
    std::lock_guard<std::recursive_mutex> m_lock;
    bool m_wasLoaded;
    bool m_loaded;
};

} // namespace

// Holds the copied point data and the steps that work on it. The maps of supervoxels belong to the
// outer class and are passed in, so each step shows which of them it reads or fills.
class change_detection_processor::impl
{
public:
    // Arrays over the visible points, all indexed by the same position p. They are not all filled
    // at once: points and normals are given away by the clustering, neighbours lives only from the
    // search to the clustering, and inspections is empty until a layer has been loaded.
    struct pc_data
    {
        std::uint32_t grid_width = 0;
        std::uint32_t grid_height = 0;
        // The cloud index of each visible point, in ascending order: with points 1, 4 and 6
        // visible, position 2 stands for cloud point 6.
        std::vector<std::uint32_t> point_indices;
        std::vector<Eigen::Vector3f> points;
        std::vector<Eigen::Vector3f> normals;
        std::vector<float> points_radius;
        std::vector<float> inspections;
        // Each visible point's k nearest, packed one list after the other.
        zk::segmentation::supervoxel::packed_neighbours neighbours;
    } m_pc_data;

    // The cloud the data were loaded from.
    const GridPointCloud* m_cloud = nullptr;

    bool load_data(GridPointCloud* cloud, std::uint32_t min_visible_points);
    bool build_neighbours(std::int32_t k, const std::atomic<bool>* cancel);
    bool build_partition(
        double resolution, std::unordered_map<label_t, positions_t>& spv_map, const std::atomic<bool>* cancel);
    bool load_inspection(GridPointCloud* cloud, const QString& layer, std::uint32_t min_visible_points);
    bool compute_change_detection_map(const std::unordered_map<label_t, positions_t>& spv_map,
        const std::unordered_map<label_t, float>& spv_threshold_map,
        std::unordered_map<label_t, float>& spv_inspection_map,
        std::unordered_map<label_t, positions_t>& spv_changing_map) const;
};

// Copies everything later steps need, so that the cloud can be unlocked before the long
// computation. The checks on the cloud and its layers come before the arrays are touched.
bool change_detection_processor::impl::load_data(GridPointCloud* cloud, std::uint32_t min_visible_points)
{
    CHANGE_DETECTION_LOG(log_level::info, "Loading point indices, point coordinates, inclination layer and radius...");
    if (!cloud)
        return false;
    const change_cloud_read read(cloud);
    if (!read.loaded())
        return false;

    ColorType* inclinationLayer = cloud->findColor(QStringLiteral("Inclination"));
    ColorType* radiusLayer = cloud->findColor(QStringLiteral("Radius"));
    if (!inclinationLayer || !radiusLayer)
        return false;
    // Declared after the cloud's guard and therefore destroyed before it: the layers are unloaded
    // while the cloud is still locked and loaded.
    const change_layer_read<Eigen::Vector3f> inclinationRead(*cloud, inclinationLayer);
    const auto* inclination = inclinationRead.data();
    if (!inclination)
        return false;
    const change_layer_read<float> radiusRead(*cloud, radiusLayer);
    const auto* radius = radiusRead.data();
    if (!radius)
        return false;

    const std::uint32_t num_visible_points = cloud->getNumPointsVisible(1);
    if (num_visible_points < min_visible_points) {
        CHANGE_DETECTION_LOG(log_level::error, "Not enough visible points. Found only {} visible points",
            num_visible_points);
        return false;
    }

    m_pc_data.point_indices = {};
    m_pc_data.points = {};
    m_pc_data.normals = {};
    m_pc_data.points_radius = {};
    m_pc_data.point_indices.reserve(num_visible_points);
    // A negative grid size counts as 0; a plain cast would turn it into a huge unsigned number.
    m_pc_data.grid_width = static_cast<std::uint32_t>(std::max(0, cloud->getWidth()));
    m_pc_data.grid_height = static_cast<std::uint32_t>(std::max(0, cloud->getHeight()));

    const std::uint32_t count = cloud->getNumPoints();
    // Walking the cloud in index order is what makes point_indices ascending.
    for (std::uint32_t i = 0; i < count; ++i)
        if (cloud->isPointDrawable(i))
            m_pc_data.point_indices.push_back(i);
    // The visible count and the drawable indices are the cloud's own; a disagreement is the cloud's
    // fault, refused rather than carried on with arrays of another length.
    if (m_pc_data.point_indices.size() != num_visible_points) {
        CHANGE_DETECTION_LOG(log_level::error, "The cloud reports {} visible points but has {} drawable points",
            num_visible_points, m_pc_data.point_indices.size());
        m_pc_data = {};
        return false;
    }
    // The values of the visible points, copied on all threads: the caller may be waiting.
    const std::size_t n = m_pc_data.point_indices.size();
    // Sized before the threads start, so that each writes to its own elements and no vector grows
    // under another thread.
    m_pc_data.points.resize(n);
    m_pc_data.normals.resize(n);
    m_pc_data.points_radius.resize(n);
    const float* xyz = cloud->points();
    // Blocks of 4096 points, rounded up: 10000 points give 3 blocks, the last from 8192 to 9999.
    // The work is handed out by block, since a task per point would cost more than the copy
    // itself.
    change_for_each((n + 4095) / 4096, [&](std::size_t block) {
        const std::size_t last = std::min(n, (block + 1) * 4096);
        for (std::size_t p = block * 4096; p < last; ++p) {
            // Two numberings meet here: p counts visible points and indexes the copies, i is the
            // cloud's index and reads its arrays. The coordinates lie as x, y, z in a row, hence 3
            // * i.
            const std::size_t i = m_pc_data.point_indices[p];
            m_pc_data.points[p] = Eigen::Vector3f(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
            m_pc_data.normals[p] = inclination[i];
            m_pc_data.points_radius[p] = radius[i];
        }
    });
    // Set only once the arrays are filled; load_inspection compares against it to refuse the
    // layers of another cloud.
    m_cloud = cloud;
    return true;
}

// Builds a k-d tree over the copied points, searches all points in parallel into slots of equal
// size, then packs the lists together. It needs the coordinates and so must run before the
// clustering takes them over.
bool change_detection_processor::impl::build_neighbours(std::int32_t k, const std::atomic<bool>* cancel)
{
    CHANGE_DETECTION_LOG(log_level::info, "Building neighbor indices...");
    const auto cancelled = [cancel] {
        if (!change_cancelled(cancel))
            return false;
        CHANGE_DETECTION_LOG(log_level::info, "Building neighbor indices cancelled");
        return true;
    };
    if (cancelled())
        return false;
    // A pool limit of 0 or less counts as one thread.
    const int threads = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    if (threads == 1) {
        CHANGE_DETECTION_LOG(log_level::error,
            "Cannot run parallel computation. Only one thread is available from the thread pool.");
        return false;
    }
    const std::size_t n = m_pc_data.points.size();
    // With at least two threads by now, passing this check also means that there are points at
    // all, which the access to the first one below relies on.
    if (n < static_cast<std::size_t>(threads)) {
        CHANGE_DETECTION_LOG(log_level::error, "Not sufficient points");
        return false;
    }
    const std::size_t slice = n / static_cast<std::size_t>(threads);
    if (slice == 0) {
        CHANGE_DETECTION_LOG(log_level::error, "Invalid number of point in slice.");
        return false;
    }
    // The tree the cloud would build over its visible points, split for split, but over the copied
    // points: the cloud is neither read nor changed here, and its own tree stays as it is.
    static_assert(sizeof(Eigen::Vector3f) == 3 * sizeof(float));
    UpcKdtree own_tree;
    // The copied vectors are read as one run of floats, three per point, as the assertion above
    // permits. The tree counts points by their position in this array, so its leaf order can index
    // points directly.
    own_tree.build(m_pc_data.points.front().data(), UpcTreePositions::identity(n));
    if (cancelled())
        return false;

    m_pc_data.neighbours = {};
    CHANGE_DETECTION_LOG(log_level::info, "Supervoxel neighborhood size: {}", k);
    // At least the point itself, at most every point.
    const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(k, 1, static_cast<std::int64_t>(n)));
    // A size of 0 is taken as 1, and a size of 50 for 30 points as 30.
    if (static_cast<std::int64_t>(wanted) != k)
        CHANGE_DETECTION_LOG(log_level::warning, "Neighborhood size {} taken as {} for {} points", k, wanted, n);

    const UpcKdtree::index_t* tree = own_tree.index();
    auto& neighbours = m_pc_data.neighbours;
    const auto& points = m_pc_data.points;
    W5Stopwatch stopwatch;
    stopwatch.start();
    // Each point's list is written into its own k slots; the counts found close the gaps afterwards
    // (a search finds fewer only when the tree holds fewer points than it should).
    neighbours.entries.resize(n * wanted);
    // Starts at 0 for each point, so a point whose search never ran has an empty list.
    std::vector<std::uint32_t> counts(n, 0);
    // A slice is a run of the tree's leaf order: each query then finds its neighbours among the points
    // the queries before it read, still in cache. Every point's search is its own; only the order of
    // the searches differs from taking the positions in turn.
    const std::vector<std::uint32_t>& leaf_order = tree->vAcc;
    w5std::ParallelFor<>::run(0, threads, [&](int t) {
        // The last slice also takes the remainder: 10 points on 4 threads give slices of 2,
        // covering 0-1, 2-3, 4-5 and 6-9.
        const std::size_t first = static_cast<std::size_t>(t) * slice;
        const std::size_t last = t + 1 == threads ? n : first + slice;
        // The search writes distances as well, but only the neighbours are kept; one buffer serves
        // all searches of a slice.
        std::vector<float> distances(wanted);
        for (std::size_t j = first; j < last; ++j) {
            // A cancel is looked for every few thousand searches: a few milliseconds apart.
            if ((j - first) % 4096 == 0 && change_cancelled(cancel))
                return;
            // The parallel writes rely on each position standing only once in the leaf order: then
            // no two searches share a count or a run of slots. Storing by p, not by j, puts the
            // lists back into the order of the points.
            const std::size_t p = leaf_order[j];
            counts[p] = static_cast<std::uint32_t>(
                tree->knnSearch(points[p].data(), wanted, neighbours.entries.data() + p * wanted, distances.data()));
        }
    });
    // Slices that saw the cancel stopped early, so some lists are missing. All are dropped rather
    // than packed.
    if (cancelled()) {
        m_pc_data.neighbours = {};
        return false;
    }
    // One more start than points: the list of point p runs from start[p] up to, but not including,
    // start[p + 1], for the last point too.
    neighbours.start.resize(n + 1);
    std::size_t at = 0;
    // Closes the gaps from front to back. With 3 slots per point and counts 3, 2, 3 the starts
    // become 0, 3, 5 and the total 8; the third list moves from 6 to 5. Lists only ever move
    // towards the front, past entries already packed, so copying in place overwrites nothing still
    // needed. While every count is full, nothing moves.
    for (std::size_t p = 0; p < n; ++p) {
        neighbours.start[p] = at;
        if (at != p * wanted)
            std::copy_n(neighbours.entries.begin() + static_cast<std::ptrdiff_t>(p * wanted), counts[p],
                neighbours.entries.begin() + static_cast<std::ptrdiff_t>(at));
        at += counts[p];
    }
    neighbours.start[n] = at;
    neighbours.entries.resize(at);
    stopwatch.stop();
    CHANGE_DETECTION_LOG(log_level::info, "Filling the neighbors indices took: {}", stopwatch.elapsedTimeString().toStdString());
    return true;
}

// Clusters the prepared points and turns the label of each point into a list of positions per
// label. The map must come in empty, because positions are appended to whatever it holds.
bool change_detection_processor::impl::build_partition(
    double resolution, std::unordered_map<label_t, positions_t>& spv_map, const std::atomic<bool>* cancel)
{
    CHANGE_DETECTION_LOG(log_level::info, "Build point cloud supervoxel partition..");
    CHANGE_DETECTION_LOG(log_level::info, "Supervoxel resolution: {}m", resolution);
    const zk::segmentation::vccs_metric metric(static_cast<float>(resolution));
    std::vector<std::uint32_t> representatives;
    std::vector<std::uint32_t> labels;
    W5Stopwatch stopwatch;
    stopwatch.start();
    // The coordinates and the normals are not needed after the partition: the clustering takes them
    // over and lets them go as soon as it holds them in its own order.
    const std::size_t n = m_pc_data.points.size();
    // From here on the coordinates are gone, whatever the outcome, which is why their number was
    // taken beforehand. The labels come back in the order of the points passed in.
    zk::segmentation::supervoxel::process_packed(std::move(m_pc_data.points), std::move(m_pc_data.normals),
        m_pc_data.neighbours, resolution, metric, representatives, labels, cancel);
    // A moved-from vector has no promised content. Emptying both makes the test for missing points
    // in the public build_partition reliable.
    m_pc_data.points = {};
    m_pc_data.normals = {};
    stopwatch.stop();
    // Tested before the labels are looked at: a cancel requested during the clustering discards
    // its result, even a complete one.
    if (change_cancelled(cancel)) {
        CHANGE_DETECTION_LOG(log_level::info, "Supervoxel extraction cancelled");
        m_pc_data.neighbours = {};
        return false;
    }
    CHANGE_DETECTION_LOG(log_level::info, "Supervoxel extraction took: {}", stopwatch.elapsedTimeString().toStdString());
    m_pc_data.neighbours = {};
    // A resolution that is not a positive number gives no labels: no partition.
    if (labels.size() != n) {
        CHANGE_DETECTION_LOG(log_level::error, "The supervoxel clustering labelled {} of {} points",
            labels.size(), n);
        return false;
    }
    // Each supervoxel's list made at its size at once, the supervoxels entering the map in the order
    // of their first points.
    std::vector<std::uint32_t> sizes(representatives.size(), 0);
    // Labels serve as indices into the sizes. One outside that range is merely not counted; its
    // list below then grows as needed instead of being reserved.
    for (const std::uint32_t label : labels)
        if (label < sizes.size())
            ++sizes[label];
    // Positions are visited in ascending order, so each list is ascending. The labels 2, 0, 2 give
    // the list 0, 2 for label 2 and the list 1 for label 0, with label 2 entering first.
    for (std::size_t p = 0; p < labels.size(); ++p) {
        auto [entry, added] = spv_map.try_emplace(labels[p]);
        if (added && labels[p] < sizes.size())
            entry->second.reserve(sizes[labels[p]]);
        entry->second.push_back(static_cast<std::uint32_t>(p));
    }
    CHANGE_DETECTION_LOG(log_level::info, "Extracted {} supervoxels.", spv_map.size());
    return true;
}

// Copies one value per prepared point from the named layer, after checking that the cloud still
// shows exactly the points the partition was built from. Otherwise a position would stand for a
// different point in the inspections than in the supervoxels.
bool change_detection_processor::impl::load_inspection(
    GridPointCloud* cloud, const QString& layerName, std::uint32_t min_visible_points)
{
    CHANGE_DETECTION_LOG(log_level::info, "Loading inspection layer {}...", layerName.toStdString());
    if (!cloud)
        return false;
    const change_cloud_read read(cloud);
    if (!read.loaded())
        return false;
    if (!m_pc_data.inspections.empty()) {
        CHANGE_DETECTION_LOG(log_level::info, "Clearing inspection data before load new inspection layer...");
        // Dropped before the new layer is looked up, so a failure from here on leaves no values at
        // all, and the change map cannot be computed from the earlier layer by mistake.
        m_pc_data.inspections = {};
    }
    ColorType* layer = cloud->findColor(layerName);
    if (!layer)
        return false;
    const change_layer_read<float> layerRead(*cloud, layer);
    const float* values = layerRead.data();
    if (!values)
        return false;

    const std::uint32_t num_visible_points = cloud->getNumPointsVisible(1);
    if (num_visible_points < min_visible_points) {
        CHANGE_DETECTION_LOG(log_level::error, "Not enough visible points. Found only {} visible points",
            num_visible_points);
        return false;
    }
    // The layer must belong to the prepared cloud: same cloud, same visible points.
    const auto refuse = [&](const char* why) {
        // Clears the values too, since the parallel copy may have filled part of them by the time
        // a mismatch is found.
        CHANGE_DETECTION_LOG(log_level::error, "Inspection layer {} refused: {}", layerName.toStdString(), why);
        m_pc_data.inspections = {};
        return false;
    };
    if (cloud != m_cloud)
        return refuse("it is not a layer of the prepared cloud");
    if (num_visible_points != m_pc_data.point_indices.size())
        return refuse("the cloud's visible points differ from the prepared ones");

    // As many drawable points as prepared, and every prepared one (ascending) drawable: the same points.
    const std::size_t n = m_pc_data.point_indices.size();
    const std::uint32_t count = cloud->getNumPoints();
    m_pc_data.inspections.resize(n);
    // Atomic because several blocks may find a mismatch at the same time.
    std::atomic<bool> same { true };
    change_for_each((n + 4095) / 4096, [&](std::size_t block) {
        const std::size_t last = std::min(n, (block + 1) * 4096);
        for (std::size_t p = block * 4096; p < last; ++p) {
            const std::uint32_t i = m_pc_data.point_indices[p];
            // The range is tested first: the cloud may hold fewer points now than when it was
            // prepared, and an index beyond them must reach neither the cloud nor the layer. The
            // return ends this block only; the others run on.
            if (i >= count || !cloud->isPointDrawable(i)) {
                same = false;
                return;
            }
            m_pc_data.inspections[p] = values[i];
        }
    });
    // The copy above shows that no prepared point has vanished; this count shows that none was
    // added. With 1, 4, 6 prepared and 1, 4, 6, 7 drawable now, the copy succeeds but the count is
    // 4 instead of 3.
    std::size_t drawable = 0;
    for (std::uint32_t i = 0; i < count && same; ++i)
        drawable += cloud->isPointDrawable(i) ? 1 : 0;
    if (!same || drawable != n)
        return refuse("the cloud's visible points differ from the prepared ones");
    return true;
}

// Takes the upper median of the inspection values of each supervoxel's voters and keeps the
// supervoxels where its size, regardless of sign, exceeds their threshold.
bool change_detection_processor::impl::compute_change_detection_map(
    const std::unordered_map<label_t, positions_t>& spv_map,
    const std::unordered_map<label_t, float>& spv_threshold_map,
    std::unordered_map<label_t, float>& spv_inspection_map,
    std::unordered_map<label_t, positions_t>& spv_changing_map) const
{
    if (spv_map.empty() || spv_threshold_map.empty())
        return false;
    CHANGE_DETECTION_LOG(log_level::info, "Computing change detection map...");
    if (m_pc_data.inspections.empty()) {
        CHANGE_DETECTION_LOG(log_level::error, "Inspections not already computed");
        return false;
    }
    // Cleared only after the checks, so a refused call leaves both result maps as they were.
    spv_inspection_map.clear();
    const change_entries entries = change_entries_of(spv_map);
    std::vector<float> medians(entries.size());
    // Each task writes only its own element of medians. The map is filled afterwards on one
    // thread, as an unordered_map does not allow insertions from several threads at once.
    change_for_each(entries.size(), [&](std::size_t k) {
        std::vector<float> values;
        values.reserve(entries[k]->second.size());
        for (const std::uint32_t p : entries[k]->second)
            if (change_votes(m_pc_data.points_radius[p], m_pc_data.inspections[p]))
                values.push_back(m_pc_data.inspections[p]);
        // A supervoxel without a voter keeps a median of 0: it is never changing.
        medians[k] = values.empty() ? 0.0f : change_upper_median_of_few(values);
    });
    for (std::size_t k = 0; k < entries.size(); ++k)
        spv_inspection_map[entries[k]->first] = medians[k];
    spv_changing_map.clear();
    constexpr float tolerance = zk::math::constants<float>::ZERO_TOLERANCE;
    for (const auto& [label, positions] : spv_map) {
        const auto threshold = spv_threshold_map.find(label);
        // A supervoxel without a threshold keeps its median in the inspection map but is not
        // judged.
        if (threshold == spv_threshold_map.end())
            continue;
        const float median = spv_inspection_map.at(label);
        // Medians of 0.05 and -0.05 are treated alike, so change in either direction counts. The
        // tolerance keeps a median that exceeds the threshold by mere rounding from counting as
        // change. A median that is not a number fails the comparison and is left out.
        if (std::fabs(median) - threshold->second > tolerance)
            spv_changing_map.emplace(label, positions);
    }
    CHANGE_DETECTION_LOG(log_level::debug, "Changin supervoxel: {}", spv_changing_map.size());
    CHANGE_DETECTION_LOG(log_level::user_info, "Change detection map computed");
    return true;
}

change_detection_processor::change_detection_processor()
    : m_impl(std::make_unique<impl>())
{ }

change_detection_processor::~change_detection_processor() = default;

// The partition is only attempted when loading succeeded.
bool change_detection_processor::prepare(GridPointCloudItem* item)
{
    return load_points(item) && build_partition();
}

// Everything derived from earlier points is cleared before the first step that can fail, so after
// a failed load has_partition answers false instead of describing the previous cloud.
bool change_detection_processor::load_points(GridPointCloudItem* item)
{
    spv_map.clear();
    spv_threshold_map.clear();
    spv_inspection_map.clear();
    spv_changing_map.clear();
    m_impl->m_pc_data.neighbours = {};
    GridPointCloud* cloud = item ? item->getGpc() : nullptr;
    if (!cloud)
        return false;
    if (!m_impl->load_data(cloud, m_min_visible_points))
        return false;
    // Inspection values of an earlier cloud or partition no longer apply.
    m_impl->m_pc_data.inspections = {};
    return true;
}

// Works on the copies made by load_points alone and takes no lock on the cloud, so the long part
// can run while the cloud is in use elsewhere. A cancel request ends it with false and an empty
// partition.
bool change_detection_processor::build_partition()
{
    spv_map.clear();
    spv_threshold_map.clear();
    spv_inspection_map.clear();
    spv_changing_map.clear();
    // Also the case after an earlier partition, since the clustering took the points over.
    if (m_impl->m_pc_data.points.empty())
        return false;
    if (!m_impl->build_neighbours(m_neighbours, m_cancel_request)) {
        m_impl->m_pc_data.neighbours = {};
        return false;
    }
    return m_impl->build_partition(m_supervoxel_resolution, spv_map, m_cancel_request);
}

// Tells why a vote would be empty. The answer starts at no_usable_radius, rises to no_number at a
// usable radius whose inspection value is not finite, and becomes some at the first point with
// both, which ends the search.
change_detection::voters change_detection_processor::find_voters() const
{
    const auto& data = m_impl->m_pc_data;
    // Without loaded inspection values this is 0, and the answer is no_usable_radius without a
    // look at the radii.
    const std::size_t n = std::min(data.points_radius.size(), data.inspections.size());
    change_detection::voters found = change_detection::voters::no_usable_radius;
    for (std::size_t p = 0; p < n; ++p) {
        if (!change_usable_radius(data.points_radius[p]))
            continue;
        if (std::isfinite(data.inspections[p]))
            return change_detection::voters::some;
        found = change_detection::voters::no_number;
    }
    return found;
}

// The map is filled only after the last check of a build has passed, so a map with entries is a
// complete partition.
bool change_detection_processor::has_partition() const
{
    return !spv_map.empty();
}

bool change_detection_processor::load_inspection(GridPointCloudItem* item, const QString& layer)
{
    GridPointCloud* cloud = item ? item->getGpc() : nullptr;
    return m_impl->load_inspection(cloud, layer, m_min_visible_points);
}

// Gives each supervoxel the larger of two limits: the registration error enlarged by a fifth, and
// the upper median of its usable radii. With an error of 0.005 the first is 0.006; radii of 0.004,
// 0.007 and 0.010 then give a threshold of 0.007. With an error of 0.01 the first limit, 0.012,
// wins.
bool change_detection_processor::compute_min_thresholds(float meanRegistrationError)
{
    spv_threshold_map.clear();
    CHANGE_DETECTION_LOG(log_level::info, "Computing min threshold for each supervoxel...");
    const auto& data = m_impl->m_pc_data;
    if (data.point_indices.empty()) {
        CHANGE_DETECTION_LOG(log_level::error, "Points vector is empty.");
        return false;
    }
    if (data.points_radius.empty()) {
        CHANGE_DETECTION_LOG(log_level::error, "radius vector is empty.");
        return false;
    }
    CHANGE_DETECTION_LOG(log_level::debug, "Mean scan registration error: {}m", meanRegistrationError);
    double error = meanRegistrationError;
    if (!std::isfinite(meanRegistrationError)) {
        CHANGE_DETECTION_LOG(log_level::debug,
            "Mean scan registration is not finit. Mean registration error don't get used to clamp the inspection min threshold");
        // Stands in for an error that is not finite and gives a lower limit of 0.0012. An infinite
        // or NaN limit would carry through std::max into every threshold, and no median could
        // exceed it.
        error = 0.001;
    } else {
        CHANGE_DETECTION_LOG(log_level::debug,
            "Minimum clamping threshold value determined by the mean registration error equal to {}",
            meanRegistrationError);
    }
    constexpr double tolerance = 0.2;
    const double clamp = error + tolerance * error;
    CHANGE_DETECTION_LOG(log_level::debug, "Min cutoff enlarged by a tolerance {}:", tolerance);

    CHANGE_DETECTION_LOG(log_level::debug, "Find out supervoxels' inspection's cutoff");
    W5Stopwatch stopwatch;
    stopwatch.start();
    const change_entries entries = change_entries_of(spv_map);
    std::vector<std::size_t> sizes(entries.size());
    std::vector<float> thresholdOf(entries.size());
    change_for_each(entries.size(), [&](std::size_t k) {
        const positions_t& positions = entries[k]->second;
        sizes[k] = positions.size();
        // Remains the threshold of a supervoxel that has no usable radius.
        double threshold = clamp;
        std::vector<double> radii;
        radii.reserve(positions.size());
        for (const std::uint32_t p : positions)
            if (change_usable_radius(data.points_radius[p]))
                radii.push_back(data.points_radius[p]);
        if (!radii.empty())
            threshold = std::max(clamp, change_upper_median_of_few(radii));
        thresholdOf[k] = static_cast<float>(threshold);
    });
    for (std::size_t k = 0; k < entries.size(); ++k)
        spv_threshold_map[entries[k]->first] = thresholdOf[k];
    stopwatch.stop();
    CHANGE_DETECTION_LOG(log_level::debug, "Took: {}", stopwatch.elapsedTimeString().toStdString());
    if (!sizes.empty()) {
        const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
        // Copied out of the iterators before the median is taken, because that sorts the vector
        // and the iterators would then point at other values.
        const std::size_t smallestSize = *smallest;
        const std::size_t largestSize = *largest;
        CHANGE_DETECTION_LOG(log_level::debug, "[Min, Max] points per supervoxel: [{}, {}]. Median: {}",
            smallestSize, largestSize, change_upper_median(sizes));
    }
    CHANGE_DETECTION_LOG(log_level::debug, "Number of processed supervoxel: {} out of {}", sizes.size(), spv_map.size());
    if (!spv_threshold_map.empty()) {
        std::vector<float> thresholds;
        thresholds.reserve(spv_threshold_map.size());
        for (const auto& entry : spv_threshold_map)
            thresholds.push_back(entry.second);
        const auto [lowest, highest] = std::minmax_element(thresholds.begin(), thresholds.end());
        // Copied for the same reason as the sizes above: the median call in the log line reorders
        // the thresholds.
        const float lowestThreshold = *lowest;
        const float highestThreshold = *highest;
        CHANGE_DETECTION_LOG(log_level::debug, "[Min, Max] supervoxel inter-distance: [{}, {}] medians of inter-distance-medians {}",
            lowestThreshold, highestThreshold, change_upper_median(thresholds));
        CHANGE_DETECTION_LOG(log_level::debug, "Inspection min threshold range ({}m, {}m)", lowestThreshold, highestThreshold);
    }
    // An empty partition also ends here with true and no thresholds; compute_change_map is what
    // then returns false.
    return true;
}

// Needs a partition, inspection values and thresholds, and returns false if one of them is
// missing. It can be repeated after new thresholds or another layer, as both result maps are
// rebuilt.
bool change_detection_processor::compute_change_map()
{
    return m_impl->compute_change_detection_map(spv_map, spv_threshold_map, spv_inspection_map, spv_changing_map);
}

std::uint32_t change_detection_processor::grid_width() const
{
    return m_impl->m_pc_data.grid_width;
}

std::uint32_t change_detection_processor::grid_height() const
{
    return m_impl->m_pc_data.grid_height;
}

// Translates the positions stored in the supervoxel lists into indices of the cloud. The reference
// leads to the live array, whose content changes with the next load_points.
const std::vector<std::uint32_t>& change_detection_processor::point_indices() const
{
    return m_impl->m_pc_data.point_indices;
}

const std::vector<float>& change_detection_processor::points_radius() const
{
    return m_impl->m_pc_data.points_radius;
}

// Indexed by position like the radii, not by the cloud's point index; empty until a layer has been
// accepted.
const std::vector<float>& change_detection_processor::inspections() const
{
    return m_impl->m_pc_data.inspections;
}

change_detection_processorFactory::change_detection_processorFactory() = default;

change_detection_processorFactory::~change_detection_processorFactory() = default;

// The object is created with new and handed over as a plain pointer, so the caller has to see to
// its deletion.
i_change_detection* change_detection_processorFactory::create()
{
    return new change_detection_processor();
}
