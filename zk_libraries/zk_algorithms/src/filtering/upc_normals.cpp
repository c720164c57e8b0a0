/*
 * Computes a normal for the points of a cloud by fitting a plane to each point's nearest
 * neighbours, then settles which way the normals face. process chooses the verse mode, fills new
 * layers through one of four parallel kernels, and attaches or copies the results to the cloud
 * near its end. For the modes that need agreement between neighbours, a single-threaded step then
 * picks a seed and spreads its verse along a minimum spanning tree. That step reads the normals,
 * curvature, points and status through member pointers, which process sets before the kernels run
 * and clears on leaving.
 */
#include <zk_algorithms/filtering/upc_normals.hpp>

#include "algorithms_assert.hpp"
#include "algorithms_log.hpp"
#include "job_support.hpp"
#include "worker_slots.hpp"
#include "spatial/knn_search.hpp"
#include "spatial/leaf_batch_knn.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/pca_frame.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/Format.h>
#include <W5Core/JobHandler.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/Stopwatch.h>

#include <QThreadPool>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zk::filters {

using namespace zk::algorithms::detail;

namespace {

// Translation contexts: a text is looked up under the context it was registered with, so a message
// moved from one to the other loses its translation.
constexpr const char* normals_filter_context = "UpcNormalsFilter";
constexpr const char* normals_job_context = "upc_normals";

// Working memory of one worker slot. Both buffers are sized for k neighbours once, so handling a
// point needs no allocation for the kept coordinates.
struct normals_slot
{
    explicit normals_slot(std::size_t k)
        : knn(k)
        , neighbours(3 * k)
    { }

    leaf_batch_knn::scratch knn;
    std::vector<float> neighbours;
};

// Input and output of the kernels, borrowed from process. Two numberings meet here: positions maps
// a place in the leaf order to a cloud index, while points, status, normals and curvature are
// indexed by cloud index.
struct normals_estimation
{
    // The searches, a leaf of the tree at a time, and the points to visit in the tree's leaf order.
    const leaf_batch_knn* search;
    UpcTreePositions positions;
    const float* points;
    const std::uint32_t* status;
    // When former normals are reused, this already holds a copy of them on entry. The kernel reads
    // a point's former verse here just before overwriting it.
    float* normals;
    // Null when no curvature is needed; the kernels with WithCurvature false do not touch it.
    float* curvature;
    std::size_t k;
    zk::job_system::job_handler* handler;
    // Some point of the tree is removed: neighbours must be checked one by one. Without any, that
    // scattered read of a status per neighbour is skipped.
    bool tree_holds_removed;
};

// One linear scan before the parallel pass, which decides whether the kernels must look up the
// status of every neighbour.
bool any_removed(UpcTreePositions positions, const std::uint32_t* status)
{
    return std::any_of(positions.begin(), positions.end(),
        [&](std::uint32_t c) { return (status[c] & Model::REMOVED.status) != 0; });
}

// Leaf-order indices a worker takes at a time. Equal shares of the order leave workers idle where
// dense or duplicated parts of space cost more; blocks this small balance the load and still keep
// each worker's queries among the neighbours its previous queries read.
constexpr std::uint64_t normals_block = 2048;
// Progress and the stop test come at the end of a block: larger neighbourhoods take smaller blocks,
// so that a block holds about the same work (this many neighbours) whatever the neighbourhood. With a
// neighbourhood of a whole large cloud a single point can take a second.
constexpr std::uint64_t normals_block_neighbours = normals_block * 16;

std::uint64_t normals_block_for(std::size_t k)
{
    // The budget is 2048 * 16 = 32768 neighbours. Up to k = 16 the block stays at 2048, k = 64
    // gives 512, and k = 100000 divides to 0 and is raised to 1, so a block is never empty. The
    // inner max avoids a division by zero.
    return std::clamp<std::uint64_t>(normals_block_neighbours / std::max<std::size_t>(k, 1), 1, normals_block);
}

// One kernel per orientation rule and curvature need, so the per-point branches go away.
template<bool AlongPrevious, bool WithCurvature>
void run_normals_estimation(
    const normals_estimation& job, std::uint32_t count, int slot_count, worker_failure& failure)
{
    // One entry per slot, made before the loop starts, so that workers pick theirs by slot number
    // without locking.
    std::vector<normals_slot> slots;
    slots.reserve(static_cast<std::size_t>(slot_count));
    for (int t = 0; t < slot_count; ++t)
        slots.emplace_back(job.k);
    const std::uint32_t removed = Model::REMOVED.status;
    const UpcTreePositions positions = job.positions;
    const leaf_batch_knn& search = *job.search;
    const auto slots_u = static_cast<std::uint64_t>(slot_count);

    // Fits the plane for cloud index i. The neighbours come back as leaf positions and must pass
    // through positions before they can index the point or status arrays.
    const auto estimate = [&](std::uint32_t i, std::size_t found, normals_slot& slot) {
        const float* p = job.points + 3 * static_cast<std::size_t>(i);
        const std::uint32_t* neighbours = slot.knn.indices();
        float* kept = slot.neighbours.data();
        std::size_t used = 0;
        for (std::size_t r = 0; r < found; ++r) {
            const std::uint32_t c = positions[neighbours[r]];
            if (job.tree_holds_removed && (job.status[c] & removed) != 0)
                continue;
            const float* q = job.points + 3 * static_cast<std::size_t>(c);
            // Kept neighbours are packed without gaps, since the fit reads one contiguous range.
            // If the second of five neighbours is removed, the third is written at offset 3 and
            // used ends at 4.
            kept[3 * used] = q[0];
            kept[3 * used + 1] = q[1];
            kept[3 * used + 2] = q[2];
            ++used;
        }
        // Fewer than three positions give no plane: the point keeps its value.
        if (used < 3)
            return;
        const pca_frame frame = compute_pca_frame(kept, kept + 3 * used);
        // The third axis of the frame serves as the plane's normal. Its sign is arbitrary, so one
        // of the two rules below has to fix it.
        Eigen::Vector3f n = frame.axes.col(2);
        Eigen::Map<Eigen::Vector3f> stored(job.normals + 3 * static_cast<std::size_t>(i));
        if constexpr (AlongPrevious) {
            // stored still holds the former normal here, so this test must come before the
            // assignment. A dot product of exactly zero leaves the fitted sign as it is.
            if (n.dot(stored) < 0.0f)
                n = -n;
        } else {
            // p is the vector from the cloud's origin to the point, so a positive product means
            // the normal faces away from the origin. For p = (0, 0, 5) and n = (0, 0, 1) the
            // product is 5 and n becomes (0, 0, -1). The mode consistent across neighbours also
            // starts from this verse.
            if (n.dot(Eigen::Map<const Eigen::Vector3f>(p)) > 0.0f)
                n = -n;
        }
        stored = n;
        if constexpr (WithCurvature)
            job.curvature[i] = frame.eigenvalues(2) / frame.eigenvalues.sum();
    };

    // Blocks of the leaf order taken from a shared counter: each worker writes the normals of a part
    // of space at a time, so two workers seldom share the cache lines of neighbouring points, and
    // searches the neighbours of a block a leaf of the tree at a time. The progress of a block is its
    // share of the count divided by the workers, as if one worker had reported each of its own
    // indices; the shares of all blocks add up to count / workers.
    // Once a stop or a failure is seen the other workers run out their blocks without work; the
    // first to see a stop ends with it, as a single reporting worker would.
    std::atomic<bool> ending { false };
    const std::uint64_t block = normals_block_for(job.k);
    // Rounded up so that the remainder gets a block of its own: 5000 points in blocks of 2048 give
    // (5000 + 2047) / 2048 = 3 blocks, the last one holding 904 indices.
    const std::uint64_t blocks = (std::uint64_t(count) + block - 1) / block;
    for_each_balanced_in_slots(std::uint64_t(0), blocks, slot_count, 1, [&](std::uint64_t b, int t) {
        if (ending.load(std::memory_order_relaxed))
            return;
        failure.guard([&] {
            const std::uint64_t first = b * block;
            const std::uint64_t last = std::min<std::uint64_t>(count, first + block);
            // Indices past the tree's points are not in the tree (invalid): nothing to do but report.
            normals_slot& slot = slots[static_cast<std::size_t>(t)];
            search.search(first, std::min<std::uint64_t>(last, search.size()), slot.knn,
                [&](std::uint32_t c) { return (job.status[c] & removed) == 0; },
                [&](std::size_t, std::uint32_t c, std::size_t found) { estimate(c, found, slot); });
            if (job.handler != nullptr) {
                // Dividing both ends, and not the length, makes the rounding cancel between
                // blocks. With 3 slots, indices 0 to 2048 report 682 steps and 2048 to 4096 report
                // 1365 - 682 = 683, together exactly 4096 / 3 rounded down.
                const auto steps = static_cast<int>(last / slots_u - first / slots_u);
                try {
                    if (steps > 0)
                        job.handler->notify_task_progress(steps);
                } catch (...) {
                    // The flag is raised before the exception goes on to the guard, so that other
                    // workers stop taking up work as soon as they see it.
                    ending.store(true, std::memory_order_relaxed);
                    throw;
                }
                // exchange returns the earlier value, so among workers that notice the
                // interruption together just one throws.
                if (job.handler->is_interruption_requested() && !ending.exchange(true))
                    throw stop_requested();
            }
        });
    });
}

// A candidate step of the spanning tree. vertex1 has been visited and its verse is final; vertex2
// had not been visited when the edge was made.
struct mst_edge
{
    std::int32_t vertex1;
    std::int32_t vertex2;
    // 1 - |dot|, so nearly parallel normals are joined first whichever way they face. A dot of
    // -0.9 gives weight 0.1, and its sign, kept in dot, tells that vertex2 must be turned.
    float weight;
    float dot;
};
// The queue can hold millions of edges, so their size matters: 8388608 edges of 16 bytes take 128
// MiB.
static_assert(sizeof(mst_edge) == 16);

// The comparison is reversed on purpose: the standard heap functions keep the greatest element in
// front, and with this order that is the lightest edge.
struct mst_lighter_first
{
    bool operator()(const mst_edge& a, const mst_edge& b) const { return a.weight > b.weight; }
};

// Guards the later copies of count * 3 floats from and to the layer, which would run past its data
// if type, channels or count differed.
bool layer_holds_normals(const ColorType* layer, std::uint32_t count)
{
    return layer->getElementType() == ColorType::Float && layer->getNumChannels() == 3
        && layer->getNumPoints() == count;
}

} // namespace

// The pointers are set only for the duration of process, so one object serves one call at a time.
upc_normals::upc_normals()
    : _thePoints(nullptr)
    , _theNormals(nullptr)
    , _theStatus(nullptr)
    , _curvature(nullptr)
    , _theVerseMode(0)
{ }

// Returns the cloud on success and an error code otherwise. It may lower params.neighbourhood_size
// for the caller as well, since params is taken by reference. The cloud's normals and curvature
// layers are left alone until the new values are complete, so a stop during the computation keeps
// the former ones.
filter_result upc_normals::process(parameters& params, zk::job_system::job_handler* handler)
{
    UnstructuredPointCloud* cloud = params.cloud;
    if (cloud == nullptr)
        return tl::make_unexpected(make_error_code(algorithms_error::wrong_parameters));
    if (params.neighbourhood_size < 3) {
        ZK_ALG_LOG(log_error, "Too small neighbourhood size: {}. Please choose at least {}.",
            params.neighbourhood_size, 3);
        return tl::make_unexpected(make_error_code(algorithms_error::invalid_neighborhood_size));
    }

    W5Stopwatch stopwatch;
    stopwatch.start();
    // Counts every point of the cloud, including those outside the tree. The layers are sized by
    // it because they are indexed by cloud index.
    const std::uint32_t count = cloud->getNumPoints();
    const QString path = cloud->getFilePath();
    const QString name = cloud->objectName();

    // Normals read from a user's file may hold another type or count: such a layer is not used.
    ColorType* previous = cloud->findColor(layername::INCLINATION);
    if (previous != nullptr && !layer_holds_normals(previous, count)) {
        ZK_ALG_LOG_USER(log_warning, "{}",
            translated(normals_filter_context,
                "The normals of cloud \"%1\" are not three floats per point and are ignored.")
                .arg(path));
        previous = nullptr;
    }

    // Replaces a mode that depends on former normals when there are none to use. It repeats the
    // choice that automatic makes for a cloud without them.
    const auto fallback_mode = [&] {
        return cloud->isStructured() ? std::int32_t(towards_origin)
                                     : std::int32_t(consistent_across_neighbours);
    };
    const auto warn_no_former_normals = [&] {
        ZK_ALG_LOG_USER(log_warning, "{}",
            translated(normals_filter_context,
                "While computing normals for cloud \"%1\", cannot keep normals verses consistent with "
                "former normals, because former normals were not found.")
                .arg(path));
    };

    if (params.verse_mode == automatic) {
        // Being structured takes precedence: such a cloud is oriented towards its origin even when
        // it has usable former normals.
        if (cloud->isStructured()) {
            _theVerseMode = towards_origin;
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context,
                    "Since cloud \"%1\" is a tripod scan, normals will have verses "
                    "towards the cloud's origin.")
                    .arg(path));
        } else if (previous != nullptr) {
            _theVerseMode = along_preexisting_normals;
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context,
                    "Since cloud \"%1\" is unstructured and pre-existing normals have been found, normals "
                    "will have verses consistent with pre-existing ones.")
                    .arg(path));
        } else {
            _theVerseMode = consistent_across_neighbours;
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context,
                    "Since cloud \"%1\" is unstructured and pre-existing normals were not found, normals "
                    "will have verses consistent across neighboring points.")
                    .arg(path));
        }
    } else {
        _theVerseMode = params.verse_mode;
        if ((_theVerseMode == along_preexisting_normals || _theVerseMode == preexisting_then_consistent)
            && previous == nullptr) {
            warn_no_former_normals();
            _theVerseMode = fallback_mode();
        }
        // Indexed by mode - 1, so the entries must stay in the order of the enumerators, with
        // towards_origin equal to 1. The range test below keeps any other value from reading
        // outside the table.
        static const char* const mode_messages[] = {
            QT_TRANSLATE_NOOP("UpcNormalsFilter",
                "Normals for cloud \"%1\" will be computed keeping verses "
                "orientated towards the cloud's origin."),
            QT_TRANSLATE_NOOP("UpcNormalsFilter",
                "Normals for cloud \"%1\" will be computed keeping verses "
                "consistent with preexisting normals."),
            QT_TRANSLATE_NOOP("UpcNormalsFilter",
                "Normals for cloud \"%1\" will be computed keeping verses "
                "consistent across neighboring points."),
            QT_TRANSLATE_NOOP("UpcNormalsFilter",
                "Normals for cloud \"%1\" will be computed keeping verses consistent with "
                "preexisting normals and then making them consistent across neighboring points."),
        };
        if (_theVerseMode >= towards_origin && _theVerseMode <= preexisting_then_consistent)
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context, mode_messages[_theVerseMode - 1]).arg(path));
    }

    // Needed on the ways out after the members are set, since two of them point into layers that
    // may be destroyed when process returns.
    const auto clear_members = [this] {
        _thePoints = nullptr;
        _theNormals = nullptr;
        _theStatus = nullptr;
        _curvature = nullptr;
    };

    // From the new layers on, every failure ends the call with an error code.
    try {
        bool reuse
            = _theVerseMode == along_preexisting_normals || _theVerseMode == preexisting_then_consistent;
        const float* former = nullptr;
        if (reuse) {
            // The layer can exist while its data cannot be read. The mode then changes again, so
            // spanning_tree and need_curvature must be worked out after this block.
            former = static_cast<const float*>(previous->readData());
            if (former == nullptr) {
                warn_no_former_normals();
                _theVerseMode = fallback_mode();
                reuse = false;
            }
        }
        const bool spanning_tree
            = _theVerseMode == consistent_across_neighbours || _theVerseMode == preexisting_then_consistent;
        // The spanning tree needs curvature to choose its seed, even when the caller did not ask
        // for it.
        const bool need_curvature = params.compute_curvature || spanning_tree;

        // The new values: the cloud's layers are replaced only once they are complete.
        auto normals_layer = std::make_unique<ColorType>(layername::INCLINATION, QStringLiteral("3f"));
        if (!normals_layer->allocateData(count))
            throw std::bad_alloc();
        float* normals = static_cast<float*>(normals_layer->readData());
        // Gives the kernels the former verses to compare with. Points that get no new normal, such
        // as those outside the tree, thereby keep their former one.
        if (reuse)
            std::memcpy(normals, former, std::size_t(count) * 3 * sizeof(float));
        std::unique_ptr<ColorType> curvature_layer;
        float* curvature = nullptr;
        if (need_curvature) {
            curvature_layer = std::make_unique<ColorType>(layername::CURVATURE, QStringLiteral("1f"));
            if (!curvature_layer->allocateData(count))
                throw std::bad_alloc();
            curvature = static_cast<float*>(curvature_layer->readData());
        }

        // The tree must be loaded before pointIndexes and kdtree are read, because both describe
        // the tree in use.
        cloud->loadKdtree(Model::INVALID);
        const UpcTreePositions positions = cloud->pointIndexes();
        const auto tree_points = static_cast<std::int64_t>(positions.size());
        if (tree_points == 0) {
            ZK_ALG_LOG(log_error, "Cloud \"{}\" has no valid point to compute normals from.", name);
            return tl::make_unexpected(make_error_code(algorithms_error::not_enough_points));
        }
        // With 11 points in the tree and a neighbourhood of 20, the size becomes 10. The signed
        // 64-bit count keeps the subtraction and comparison free of wrap-around.
        if (tree_points - 1 < params.neighbourhood_size) {
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context,
                    "Neighbourhood size is larger than number of valid points and will be limited to %1")
                    .arg(tree_points - 1));
            params.neighbourhood_size = static_cast<std::int32_t>(tree_points - 1);
        }
        // Checked again because the limit may have lowered the size: 3 tree points leave a
        // neighbourhood of 2, too few for a plane.
        if (params.neighbourhood_size < 3) {
            ZK_ALG_LOG(log_error, "Cloud \"{}\" has too few valid points to compute normals.", name);
            return tl::make_unexpected(make_error_code(algorithms_error::not_enough_points));
        }
        const auto k = static_cast<std::size_t>(params.neighbourhood_size);

        const int slot_count = worker_slot_count();
        // The kernels report count / slots steps in total, and the spanning tree one step per
        // point visited through an edge. With 1000000 points and 8 slots that is 125000 for the
        // kernels, and 1125000 is announced when the consistent mode follows.
        const auto per_slot = count / static_cast<std::uint32_t>(slot_count);
        std::uint64_t total = per_slot;
        if (_theVerseMode == consistent_across_neighbours)
            total = std::uint64_t(count) + per_slot;
        else if (_theVerseMode == preexisting_then_consistent)
            total = std::uint64_t(count) + 2 * std::uint64_t(per_slot);
        if (handler != nullptr)
            handler->notify_task(
                translated(normals_job_context, "Normals computation"), static_cast<int>(total));

        _thePoints = cloud->points();
        // Reads each status as a bare 32-bit word, which holds only while PointStatus is exactly
        // one such word.
        _theStatus = reinterpret_cast<const std::uint32_t*>(cloud->getPointStatus());
        _theNormals = normals;
        _curvature = curvature;

        const leaf_batch_knn search(*cloud->kdtree(), positions, _thePoints, k);
        const normals_estimation job { &search, positions, _thePoints, _theStatus, normals, curvature, k,
            handler, any_removed(positions, _theStatus) };
        worker_failure failure;
        // Picks the kernel compiled for this combination. The orientation argument follows reuse,
        // not the mode, so a mode that fell back gets the origin rule.
        if (need_curvature) {
            if (reuse)
                run_normals_estimation<true, true>(job, count, slot_count, failure);
            else
                run_normals_estimation<false, true>(job, count, slot_count, failure);
        } else {
            if (reuse)
                run_normals_estimation<true, false>(job, count, slot_count, failure);
            else
                run_normals_estimation<false, false>(job, count, slot_count, failure);
        }
        // Tested before rethrowing, so that a stop ends as a cancellation whatever the workers
        // recorded. Nothing has been attached to the cloud yet.
        if (interruption_requested(handler)) {
            clear_members();
            return tl::make_unexpected(canceled_error());
        }
        failure.rethrow_if_failed();

        if (spanning_tree) {
            // The seed search would throw a general error without a usable point; testing here
            // gives the caller the more precise not_enough_points.
            const bool any_seed = std::any_of(positions.begin(), positions.end(),
                [&](std::uint32_t c) { return (_theStatus[c] & Model::REMOVED.status) == 0; });
            if (!any_seed) {
                clear_members();
                ZK_ALG_LOG(log_error, "Cloud \"{}\" has no valid point to orient normals from.", name);
                return tl::make_unexpected(make_error_code(algorithms_error::not_enough_points));
            }
            // Needs the finished normals and curvature, so it follows the rethrow above. Both
            // calls work on the new buffer, not on the cloud's layer.
            const std::uint32_t seed = computeAdjustNormalsMSTfirstSeed(cloud);
            adjustNormalsVerseMST(cloud, k, seed, handler);
        }

        // With reuse the values go back into the existing layer, and the working copy is freed on
        // return. Otherwise the cloud receives the new layer itself, and release keeps the
        // unique_ptr from deleting it.
        if (reuse) {
            std::memcpy(previous->readData(), normals, std::size_t(count) * 3 * sizeof(float));
            previous->markModified();
        } else {
            cloud->addColor(normals_layer.release());
        }
        if (params.compute_curvature) {
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_filter_context, "Saving and downloading curvature data..."));
            curvature_layer->setPathName(cloud->getSubfolderPath());
            // release empties curvature_layer, so from here on the layer is reached through
            // attached.
            ColorType* attached = cloud->addColor(curvature_layer.release());
            cloud->setModifiedBinaries();
            attached->writeData(QString());
            attached->unload();
        } else {
            cloud->setModifiedBinaries();
            // Curvature computed just for the spanning tree is not kept, and a curvature layer the
            // cloud already had is removed as well. When none was computed, an existing layer
            // stays.
            if (need_curvature)
                cloud->removeColor(layername::CURVATURE);
        }
    } catch (const W5::ProcessCancelException&) {
        // The two kinds of cancellation are caught ahead of the general handlers, so that they
        // return canceled_error and not a failure.
        clear_members();
        ZK_ALG_LOG_USER(log_warning, "{}",
            translated(normals_filter_context, "The computation of normals was canceled by the user."));
        return tl::make_unexpected(canceled_error());
    } catch (const stop_requested&) {
        clear_members();
        return tl::make_unexpected(canceled_error());
    } catch (const std::exception& e) {
        clear_members();
        ZK_ALG_LOG_USER(log_error, "{}",
            W5::reasonSentence(name, QString::fromUtf8(e.what()),
                translated(normals_filter_context, "Error while computing point normals for cloud %1: %2.")));
        return tl::make_unexpected(failure_error());
    } catch (...) {
        clear_members();
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(normals_filter_context, "Unknown error while computing point normals for cloud %1.")
                .arg(name));
        return tl::make_unexpected(failure_error());
    }

    clear_members();
    stopwatch.stop();
    ZK_ALG_LOG_USER(
        log_info, "{}", QStringLiteral("Normals computed in %1.").arg(stopwatch.elapsedTimeString()));
    return cloud;
}

// Chooses the point whose verse the first tree spreads: the lowest one among the flattest points,
// replaced by a neighbour if most of its surroundings face the other way. It relies on the members
// set by process and on a loaded tree.
std::uint32_t upc_normals::computeAdjustNormalsMSTfirstSeed(UnstructuredPointCloud* upc)
{
    ZK_ALG_ASSERT(_curvature != nullptr);
    const Eigen::Affine3d global = upc->safeGetGlobalModelViewMatrix();
    // The third row of the global matrix yields the transformed z coordinate, so heights are
    // compared in the global frame and not in the cloud's own.
    const Eigen::Matrix<double, 1, 4> height_row = global.matrix().row(2);
    const auto height = [&](std::uint32_t c) {
        const float* p = _thePoints + 3 * static_cast<std::size_t>(c);
        return static_cast<float>(
            height_row(0) * p[0] + height_row(1) * p[1] + height_row(2) * p[2] + height_row(3));
    };
    const UpcTreePositions positions = upc->pointIndexes();
    const std::uint32_t removed = Model::REMOVED.status;

    // The curvature limit grows by 0.01 until some point is flatter than it. The smallest curvature
    // tells at once where that happens, and a cloud whose curvatures are all undefined (every
    // neighbourhood a single repeated point) takes its lowest point instead of searching forever.
    float smallest = std::numeric_limits<float>::infinity();
    // A NaN curvature fails the comparison and is passed over, so smallest stays infinite only if
    // no remaining point has a finite value.
    for (const std::uint32_t c : positions)
        if ((_theStatus[c] & removed) == 0 && _curvature[c] < smallest)
            smallest = _curvature[c];
    const bool by_curvature = std::isfinite(smallest);
    float limit = 0.01f;
    // For a smallest curvature of 0.023 the limit goes from 0.01 through 0.02 to 0.03 and stops
    // there. The strict comparison guarantees that at least that point passes the filter below.
    while (by_curvature && !(smallest < limit))
        limit += 0.01f;

    std::optional<std::uint32_t> seed;
    float lowest = 0.0f;
    for (const std::uint32_t c : positions) {
        // Written as a negated less-than so that NaN curvatures are rejected too; a plain
        // greater-or-equal would let them through.
        if ((_theStatus[c] & removed) != 0 || (by_curvature && !(_curvature[c] < limit)))
            continue;
        const float h = height(c);
        if (!seed || h < lowest) {
            seed = c;
            lowest = h;
        }
    }
    if (!seed)
        throw std::runtime_error("No valid point can seed the orientation of normals.");
    std::uint32_t firstSeed = *seed;

    // A fixed number of neighbours, independent of the neighbourhood parameter. A smaller tree can
    // return fewer, so the loop below runs to found.
    knn_buffer buffer(128);
    const std::size_t found
        = buffer.search(*upc->kdtree(), _thePoints + 3 * static_cast<std::size_t>(firstSeed));
    const Eigen::Map<const Eigen::Vector3f> seed_normal(
        _theNormals + 3 * static_cast<std::size_t>(firstSeed));
    std::size_t recorded = 0, opposite = 0;
    std::optional<std::uint32_t> first_opposite;
    for (std::size_t r = 0; r < found; ++r) {
        const std::uint32_t c = positions[buffer.indices[r]];
        if ((_theStatus[c] & removed) != 0)
            continue;
        ++recorded;
        // A product of exactly 0 counts as opposite. The seed is normally among its own neighbours
        // and then counts as being on the same side.
        const bool same_side = seed_normal.dot(Eigen::Map<const Eigen::Vector3f>(
                                   _theNormals + 3 * static_cast<std::size_t>(c)))
            > 0.0f;
        if (!same_side) {
            ++opposite;
            if (!first_opposite)
                first_opposite = c;
        }
    }
    // More than half is required: of 128 recorded neighbours, 64 opposite ones keep the seed and
    // 65 replace it. With nothing recorded the test is 0 > 0, so the division below is not
    // reached, and when it succeeds first_opposite is set.
    if (static_cast<double>(opposite) > static_cast<double>(recorded) * 0.5) {
        const float percent = static_cast<float>(opposite) / static_cast<float>(recorded) * 100.0f;
        ZK_ALG_LOG_USER(log_info, "{}",
            translated(normals_filter_context,
                "Selected seed seems to be an outlier, %1% of its neighbours are on opposite side")
                .arg(QString::number(percent, 'g')));
        firstSeed = *first_opposite;
    }
    ZK_ALG_ASSERT((_theStatus[firstSeed] & Model::REMOVED.status) == 0);
    ZK_ALG_ASSERT(firstSeed < upc->getNumPoints());
    return firstSeed;
}

// Grows minimum spanning trees in the manner of Prim's algorithm, always following the lightest
// edge from a visited point to an unvisited one and turning the new point's normal if it opposes
// the old. When the queue runs dry it restarts from a point not yet visited, until no unremoved
// tree point is left.
void upc_normals::adjustNormalsVerseMST(UnstructuredPointCloud* upc, std::uint64_t neighbourhood_size,
    std::uint32_t firstSeed, zk::job_system::job_handler* handler)
{
    ZK_ALG_LOG_USER(log_info, "{}", translated(normals_job_context, "Adjusting normals' verses..."));
    const UpcTreePositions positions = upc->pointIndexes();
    const UpcKdtree::index_t& tree = *upc->kdtree();
    const std::uint32_t count = upc->getNumPoints();
    const std::uint32_t removed = Model::REMOVED.status;
    const std::size_t position_count = positions.size();

    const auto is_removed = [&](std::uint32_t c) { return (_theStatus[c] & removed) != 0; };
    const auto normal = [&](std::uint32_t c) {
        return Eigen::Map<Eigen::Vector3f>(_theNormals + 3 * static_cast<std::size_t>(c));
    };
    // The stored product stays valid while the edge waits: from is already visited and not turned
    // again, and to is turned only when visited, after which the edge is ignored.
    const auto make_edge = [&](std::uint32_t from, std::uint32_t to) {
        const float d = normal(from).dot(normal(to));
        return mst_edge { static_cast<std::int32_t>(from), static_cast<std::int32_t>(to), 1.0f - std::abs(d),
            d };
    };

    std::vector<mst_edge> pq;
    const mst_lighter_first lighter;
    const auto push = [&](const mst_edge& e) {
        pq.push_back(e);
        std::push_heap(pq.begin(), pq.end(), lighter);
    };

    // Indexed by cloud index, hence sized by the whole cloud and not by the tree.
    std::vector<std::uint8_t> visited(count, 0);
    bool stillPointsToVisit = true;
    std::size_t cursor = 0;
    std::uint64_t reseedings = 0;
    std::uint64_t visited_through_edges = 0;
    // The queue size that triggers a clean-up: half the tree points, but at least 8388608 edges.
    // 20 million points give 10 million edges, while 1 million points stay at the minimum. The
    // second condition, a fortieth of the points, would be 25000 visits for 1 million.
    std::uint64_t size_limit = std::max<std::uint64_t>(position_count / 2, 8388608);
    const std::uint64_t visit_minimum = position_count / 40;

    // At most 16 neighbours are linked per point, however large the neighbourhood used for the
    // planes: 50 becomes 16 and 8 stays 8. This bounds the edges each visit can add.
    knn_buffer buffer(std::min<std::uint64_t>(neighbourhood_size, 16));
    const auto search
        = [&](std::uint32_t c) { return buffer.search(tree, _thePoints + 3 * static_cast<std::size_t>(c)); };

    // Marked before the search because a point is usually found as its own neighbour, and an edge
    // to itself would otherwise be queued.
    visited[firstSeed] = 1;
    for (std::size_t r = 0, found = search(firstSeed); r < found; ++r) {
        const std::uint32_t c = positions.at(buffer.indices[r]);
        if (!is_removed(c) && visited[c] == 0)
            push(make_edge(firstSeed, c));
    }

    std::vector<std::uint32_t> visited_neighbours, unvisited_neighbours;
    while (stillPointsToVisit) {
        if (pq.size() >= size_limit && visited_through_edges >= visit_minimum) {
            // Keep, for every unvisited point, only its lightest pending edge.
            const std::uint64_t before = pq.size();
            std::unordered_map<std::int32_t, mst_edge> edgesHash(16);
            edgesHash.max_load_factor(1.0f);
            for (const mst_edge& edge : pq) {
                // An edge to a visited point would be discarded when popped, so dropping it here
                // does not change the tree.
                if (visited[static_cast<std::uint32_t>(edge.vertex2)] != 0)
                    continue;
                const auto eit = edgesHash.find(edge.vertex2);
                if (eit == edgesHash.end())
                    edgesHash.emplace(edge.vertex2, edge);
                else if (eit->second.weight > edge.weight)
                    eit->second = edge;
            }
            pq.clear();
            pq.reserve(edgesHash.size());
            for (auto it = edgesHash.begin(); it != edgesHash.end();) {
                push(it->second);
                // Entries are erased as they are moved, so that the map shrinks while the queue
                // grows; erase returns the next valid iterator.
                it = edgesHash.erase(it);
            }
            ZK_ALG_LOG_USER(log_info, "{}",
                translated(normals_job_context,
                    "Garbage collection on priority queue. Memory before: %1, memory after: %2.")
                    .arg(zk::Format::memory_string_localized(before * sizeof(mst_edge)),
                        zk::Format::memory_string_localized(pq.size() * sizeof(mst_edge))));
            // Leaves room to grow before the next clean-up: if 6 million edges survive, the limit
            // becomes at least 12 million. Without this, a queue that stays full would be rebuilt
            // on nearly every round.
            size_limit = std::max<std::uint64_t>(size_limit, 2 * pq.size());
        }

        if (!pq.empty()) {
            std::pop_heap(pq.begin(), pq.end(), lighter);
            const mst_edge edge = pq.back();
            pq.pop_back();
            ZK_ALG_ASSERT(visited.at(static_cast<std::uint32_t>(edge.vertex1)) == 1);
            const auto target = static_cast<std::uint32_t>(edge.vertex2);
            // A point can have several edges waiting; the lightest reaches it first, and the later
            // ones fall through here without effect.
            if (visited[target] == 0) {
                visited[target] = 1;
                // The normal must be turned before the edges to its neighbours are made, since
                // their products use its final verse.
                if (edge.dot < 0.0f)
                    normal(target) = -normal(target);
                for (std::size_t r = 0, found = search(target); r < found; ++r) {
                    const std::uint32_t c = positions.at(buffer.indices[r]);
                    if (!is_removed(c) && visited[c] == 0)
                        push(make_edge(target, c));
                }
                // A stop leaves by exception. process then discards the partly adjusted buffer,
                // and the cloud keeps its former normals.
                progress_or_stop(handler);
                ++visited_through_edges;
            }
            // Restarting is considered only with an empty queue, so a tree is completed before the
            // next begins.
            if (!pq.empty())
                continue;
        }

        // The tree has grown as far as it can: start the next one from the first point left.
        while (cursor < position_count && (is_removed(positions[cursor]) || visited[positions[cursor]] != 0))
            ++cursor;
        // The cursor never moves back, because a visited point stays visited; the restarts
        // together scan the tree's points once.
        if (cursor == position_count) {
            stillPointsToVisit = false;
            break;
        }
        ++reseedings;
        const std::uint32_t nextSeed = positions[cursor];
        visited_neighbours.clear();
        unvisited_neighbours.clear();
        // Neighbourhood is not symmetric: a visited point may be among the nearest of nextSeed
        // although nextSeed was not among its own. The lists tell such a border from a truly
        // separate part.
        for (std::size_t r = 0, found = search(nextSeed); r < found; ++r) {
            const std::uint32_t c = positions.at(buffer.indices[r]);
            if (is_removed(c))
                continue;
            (visited[c] != 0 ? visited_neighbours : unvisited_neighbours).push_back(c);
        }
        if (visited_neighbours.empty()) {
            // A new tree: its seed keeps its verse.
            visited[nextSeed] = 1;
            // nextSeed was still unvisited during the search and may be in its own list, hence the
            // test.
            for (const std::uint32_t c : unvisited_neighbours)
                if (c != nextSeed)
                    push(make_edge(nextSeed, c));
        } else {
            // Reached, and possibly turned, through the tree it borders.
            std::uint32_t bestVisitIdx = visited_neighbours.front();
            float best_weight = std::numeric_limits<float>::infinity();
            for (const std::uint32_t c : visited_neighbours) {
                const float w = 1.0f - std::abs(normal(nextSeed).dot(normal(c)));
                if (w < best_weight) {
                    best_weight = w;
                    bestVisitIdx = c;
                }
            }
            // nextSeed is not marked here: the next round pops this sole edge, visits the point,
            // turns it if needed and queues its neighbours. The cursor can therefore stay where it
            // is.
            push(make_edge(bestVisitIdx, nextSeed));
        }
    }

    ZK_ALG_LOG_USER(log_info, "{}",
        translated(
            normals_job_context, "Normals verse adjusted. %1 reseedings of the points MST were needed.")
            .arg(reseedings));
}

} // namespace zk::filters
