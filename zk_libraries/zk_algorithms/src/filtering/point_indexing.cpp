/*
 * Picks at most one point per grid cell in two parallel passes. In the collect pass, workers turn
 * points into candidates, each appending to a buffer of its own; in the reduce pass, each task
 * owns one partition of the cells and folds the matching candidates into that partition's map.
 * index_clouds runs both passes for a cloud before it loads the next, while the maps live on, so a
 * later cloud competes with the points already kept. index_cloud runs them once. begin_cloud has
 * to come before a collect pass and reduce after it; the kept entries are read last.
 */
#include "filtering/point_indexing.hpp"
#include "worker_slots.hpp"

#include <zk_algorithms/spatial/cell_index.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace zk::filters::detail {

namespace {

using zk::math::cell_index;
using zk::math::cell_index_hasher;

// Points with any of these status bits yield no candidate.
constexpr std::uint32_t skipped_status_mask = 0xCF;

enum indexing_strategy : int { first_point = 0, closest_to_center = 1, max_confidence = 2 };

// Carries its cell and partition, so that a reduce task can pass over the candidates of other
// partitions with one integer comparison.
struct cell_candidate
{
    std::uint32_t point;
    std::uint32_t cloud;
    float score;
    cell_index cell;
    std::int32_t partition;
};

// The cell is left out because it is the map's key; the score stays, as later candidates are
// measured against it.
struct kept_entry
{
    std::uint32_t point;
    std::uint32_t cloud;
    float score;
};

using cell_map = std::unordered_map<cell_index, kept_entry, cell_index_hasher>;

// Equal cells give the same partition, so a cell never has entries in two maps. The result lies
// between 0 and partitions - 1.
std::int32_t partition_index(const cell_index& c, std::int32_t partitions)
{
    // Two's-complement wrapping sum, then the non-negative fold of the Part's rule.
    const auto sum = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(c.x) + static_cast<std::uint32_t>(c.y) + static_cast<std::uint32_t>(c.z));
    // Widened because 1 - s for the smallest 32-bit value is 2147483649, which does not fit into
    // 32 signed bits. Example with 8 partitions: cell (-2, -1, 0) sums to -3, folds to 4 and lands
    // in partition 4.
    std::int64_t s = sum;
    if (s < 0)
        s = 1 - s;
    return static_cast<std::int32_t>(s % partitions);
}

// floor of a scaled coordinate as a cell component. Out-of-range values are clamped so that the
// conversion stays defined; a NaN coordinate gives no cell.
template<class Real> bool cell_component(Real scaled, std::int32_t& out)
{
    // Floor, not truncation: -0.2 has to go to cell -1, or the cells on both sides of zero would
    // merge into one of double width.
    const Real f = std::floor(scaled);
    if (std::isnan(f))
        return false;
    // The bounds are applied in double because a float cannot hold 2147483647; it would round up
    // to 2147483648 and overflow the cast.
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    out = static_cast<std::int32_t>(std::clamp(static_cast<double>(f), lo, hi));
    return true;
}

// The comparisons are strict, so on equal scores the point already stored stays. With first_point
// nothing is replaced, and the scan order alone decides.
bool replaces(int strategy, const kept_entry& stored, const cell_candidate& candidate)
{
    switch (strategy) {
    case closest_to_center:
        return stored.score > candidate.score;
    case max_confidence:
        return candidate.score > stored.score;
    default:
        return false;
    }
}

// The "Confidence" layer of a cloud, checked before use. Throws the translated reason as a QString.
class confidence_channel
{
public:
    explicit confidence_channel(UnstructuredPointCloud* cloud)
    {
        const QString name = cloud->objectName();
        m_layer = cloud->findColor(layername::CONFIDENCE);
        if (m_layer == nullptr)
            throw QCoreApplication::translate("point_clusterer",
                "Cannot level 3D density of cloud \"%1\", because it doesn't have a "
                "\"Confidence\" data channel.")
                .arg(name);
        if (m_layer->getNumChannels() != 1 || m_layer->getElementType() != ColorType::Float)
            throw QCoreApplication::translate("point_clusterer",
                "Cannot level 3D density of cloud \"%1\", because its Confidence data "
                "channel is not a scalar 32bit float array.")
                .arg(name);
        // value() reads without a bounds check, so every point index of the cloud needs its entry
        // in the layer.
        if (m_layer->getNumPoints() != cloud->getNumPoints())
            throw QCoreApplication::translate("point_clusterer",
                "Cannot level 3D density of cloud \"%1\", because its Confidence data "
                "channel contains %2 values while %3 were expected.")
                .arg(name)
                .arg(m_layer->getNumPoints())
                .arg(cloud->getNumPoints());
        // Points into the layer's own data, so value() may be called only until unload().
        m_values = static_cast<const float*>(m_layer->readData());
        if (m_values == nullptr)
            throw QCoreApplication::translate("point_clusterer",
                "Cannot level 3D density of cloud \"%1\", because the file \"%2\" cannot "
                "be read.")
                .arg(name, m_layer->getLocation());
    }

    float value(std::uint32_t i) const { return m_values[i]; }
    void unload() { m_layer->unload(); }

private:
    ColorType* m_layer = nullptr;
    const float* m_values = nullptr;
};

void publish(const indexing_control& control, float percent)
{
    if (control.progress == nullptr)
        return;
    control.progress->setProgressValue(static_cast<unsigned>(std::lround(percent)));
    control.progress->emitProgress();
}

bool is_canceled(const indexing_control& control)
{
    // Relaxed order is enough: no other data is handed over through the flag, and seeing it a
    // little late only costs some extra work.
    return control.canceled->load(std::memory_order_relaxed);
}

// The working set of one indexing call: one candidate buffer and progress counter per worker of the
// collect pass, one cell map per partition.
class cell_indexer
{
public:
    cell_indexer(int strategy, const indexing_control& control, const char* cancel_text)
        : m_strategy(strategy)
        , m_control(control)
        , m_cancel_text(cancel_text)
    {
        m_partitions = std::max(1, QThread::idealThreadCount());
        // The collect pass runs over exactly these slots, whatever the pool's limit is by then.
        const int workers = std::max(m_partitions, worker_slot_count());
        m_maps.resize(static_cast<std::size_t>(m_partitions));
        for (cell_map& map : m_maps)
            map.reserve(2048);
        m_buffers.resize(static_cast<std::size_t>(workers));
        for (auto& buffer : m_buffers)
            buffer.reserve(2048);
        m_counters.assign(static_cast<std::size_t>(workers), 0);
    }

    // Drops the candidates of the previous cloud but leaves the maps alone, since they hold the
    // winners of the clouds reduced so far.
    void begin_cloud()
    {
        for (auto& buffer : m_buffers)
            buffer.clear();
        std::fill(m_counters.begin(), m_counters.end(), 0);
    }

    // Every visited index counts towards the cancel test, skipped points included.
    void count_visit(int worker)
    {
        std::uint64_t& counter = m_counters[static_cast<std::size_t>(worker)];
        // Reading the shared flag only on every thousandth visit keeps the loop cheap. The counter
        // belongs to one worker, so it needs no atomic.
        if (++counter == 1000) {
            counter = 0;
            if (is_canceled(m_control))
                throw W5::ProcessCancelException(QString::fromLatin1(m_cancel_text));
        }
    }

    // The candidate of a point from its coordinates scaled to cells of edge 1 (double precision for
    // many clouds, single precision for one).
    template<class Vector>
    void offer(int worker, std::uint32_t point, std::uint32_t cloud, const Vector& u,
        const confidence_channel* confidence)
    {
        cell_index cell;
        if (!(cell_component(u.x(), cell.x) && cell_component(u.y(), cell.y)
                && cell_component(u.z(), cell.z)))
            return;
        float score = 0.0f;
        if (m_strategy == closest_to_center) {
            // Offset from the cell's centre in cell edges, so the score runs from 0 to about 0.866
            // whatever the cell size. For u = (2.25, 0.5, 0.5) the fractions are (0.25, 0.5, 0.5),
            // the offset is (-0.25, 0, 0) and the score is 0.25.
            const Vector f = u - u.array().floor().matrix() - Vector::Constant(0.5);
            score = static_cast<float>(f.norm());
        } else if (m_strategy == max_confidence) {
            score = confidence->value(point);
        }
        m_buffers[static_cast<std::size_t>(worker)].push_back(
            cell_candidate { point, cloud, score, cell, partition_index(cell, m_partitions) });
    }

    // Each task reads all the buffers but writes only to the map of its own partition, so the maps
    // need no lock. Buffers are read in slot order, which settles who comes first in a cell when
    // scores tie or the strategy is first_point.
    void reduce()
    {
        w5std::ParallelFor<w5std::DefaultCall>::run(0, m_partitions, [this](int p) {
            cell_map& map = m_maps[static_cast<std::size_t>(p)];
            std::uint32_t scanned = 0;
            for (const auto& buffer : m_buffers) {
                for (const cell_candidate& c : buffer) {
                    if (++scanned == 1000) {
                        scanned = 0;
                        if (is_canceled(m_control))
                            throw W5::ProcessCancelException(QString::fromLatin1(m_cancel_text));
                    }
                    if (c.partition != p)
                        continue;
                    const auto [it, inserted]
                        = map.try_emplace(c.cell, kept_entry { c.point, c.cloud, c.score });
                    if (!inserted && replaces(m_strategy, it->second, c))
                        it->second = kept_entry { c.point, c.cloud, c.score };
                }
            }
        });
    }

    // The collect loops have to run with this slot count, because the worker number they pass on
    // indexes m_buffers and m_counters.
    int slots() const { return static_cast<int>(m_buffers.size()); }

    template<class F> void for_each_kept(F&& f) const
    {
        for (const cell_map& map : m_maps)
            for (const auto& entry : map)
                f(entry.second);
    }

private:
    int m_strategy;
    indexing_control m_control;
    const char* m_cancel_text;
    int m_partitions = 1;
    std::vector<cell_map> m_maps;
    std::vector<std::vector<cell_candidate>> m_buffers;
    std::vector<std::uint64_t> m_counters;
};

bool valid_strategy(int strategy)
{
    return strategy == first_point || strategy == closest_to_center || strategy == max_confidence;
}

} // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> index_clouds(int strategy,
    const std::vector<UnstructuredPointCloud*>& clouds, double cell_size,
    const Eigen::Affine3d& world_to_grid, const indexing_control& control)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> result;
    if (!valid_strategy(strategy) || clouds.empty())
        return result;
    cell_indexer indexer(strategy, control, "Canceling point clustering");
    // Multiplying by r makes the cell edge 1: with a cell size of 0.05, r is 20 and x = 0.12
    // becomes 2.4, which is cell 2.
    const double r = 1.0 / cell_size;
    // Two steps per cloud bring the progress to 70 after the last one; with three clouds the
    // published values are 12, 23, 35, 47, 58 and 70.
    const float step = 35.0f / static_cast<float>(clouds.size());
    float total = 0.0f;

    for (std::uint32_t k = 0; k < clouds.size(); ++k) {
        UnstructuredPointCloud* cloud = clouds[k];
        // Counted as empty, the cloud's points would be left out of the result without a word.
        if (!cloud->load()) {
            const QString name = cloud->objectName().isEmpty() ? cloud->getFilePath() : cloud->objectName();
            throw unreadable_cloud(QCoreApplication::translate("point_clusterer",
                "Cannot level 3D density of cloud \"%1\", because it cannot be loaded.")
                                       .arg(name));
        }
        QCoreApplication::processEvents();
        if (is_canceled(control))
            return {};
        const float* points = cloud->points();
        const Model::PointStatus* status = cloud->getPointStatus();
        // Without points or status the loop runs over nothing, and the cloud adds no candidate.
        const std::uint32_t count = points != nullptr && status != nullptr ? cloud->getNumPoints() : 0;
        // Applied from right to left: from the cloud's coordinates to the global frame, then into
        // the grid.
        const Eigen::Affine3d to_grid = world_to_grid * cloud->safeGetGlobalModelViewMatrix();
        std::optional<confidence_channel> confidence;
        if (strategy == max_confidence)
            confidence.emplace(cloud);

        indexer.begin_cloud();
        for_each_in_slots(std::uint32_t(0), count, indexer.slots(), [&](std::uint32_t i, int w) {
            if ((status[i].status & skipped_status_mask) == 0)
                indexer.offer(w, i, k,
                    Eigen::Vector3d(
                        to_grid * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]) * r),
                    confidence ? &*confidence : nullptr);
            indexer.count_visit(w);
        });
        if (is_canceled(control))
            return {};
        total += step;
        publish(control, total);

        // Reducing after each cloud limits the buffers to the candidates of one cloud, and lets
        // the earlier cloud win a tie.
        indexer.reduce();
        if (is_canceled(control))
            return {};
        total += step;
        publish(control, total);

        if (confidence)
            confidence->unload();
        cloud->unload();
        QCoreApplication::processEvents();
        if (is_canceled(control))
            return {};
    }

    indexer.for_each_kept([&](const kept_entry& e) { result.emplace_back(e.point, e.cloud); });
    return result;
}

std::vector<std::uint32_t> index_cloud(
    int strategy, UnstructuredPointCloud* cloud, double cell_size, const indexing_control& control)
{
    std::vector<std::uint32_t> result;
    if (!valid_strategy(strategy))
        return result;
    // Read without a load, so the caller must have loaded the cloud.
    const float* points = cloud->points();
    const Model::PointStatus* status = cloud->getPointStatus();
    const std::uint32_t count = points != nullptr && status != nullptr ? cloud->getNumPoints() : 0;
    std::optional<confidence_channel> confidence;
    if (strategy == max_confidence)
        confidence.emplace(cloud);

    cell_indexer indexer(strategy, control, "Canceling point clustering.");
    const auto r = static_cast<float>(1.0 / cell_size);
    indexer.begin_cloud();
    // Contiguous blocks, so that the reduce pass meets the candidates in ascending point order.
    for_each_block_in_slots(
        std::uint32_t(0), count, indexer.slots(), [&](std::uint32_t i, int w) {
            if ((status[i].status & skipped_status_mask) == 0)
                indexer.offer(w, i, 0,
                    Eigen::Vector3f(Eigen::Vector3f(points[3 * i], points[3 * i + 1], points[3 * i + 2]) * r),
                    confidence ? &*confidence : nullptr);
            indexer.count_visit(w);
        });
    publish(control, 35.0f);
    if (is_canceled(control))
        return {};

    indexer.reduce();
    // Released ahead of the cancel test below, so that its early return does not leave the layer
    // loaded.
    if (confidence)
        confidence->unload();
    publish(control, 70.0f);
    if (is_canceled(control))
        return {};

    indexer.for_each_kept([&](const kept_entry& e) { result.push_back(e.point); });
    return result;
}

} // namespace zk::filters::detail
