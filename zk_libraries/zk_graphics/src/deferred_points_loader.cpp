/*
 * Decides which chunks of which point clouds belong on the GPU under a common budget of points;
 * the upload itself is left to the caller. Each cloud is cut into chunks in an order that spreads
 * them over the cloud, and a prefix of that list counts as loaded. The caller fetches
 * next_chunk_to_load, uploads it and confirms with chunk_has_been_loaded, which picks the next
 * one. A smaller budget or an added cloud can shorten the prefixes, and the surplus is queued as
 * unload requests until the caller clears them. The budget is read from the settings at
 * construction and written back at destruction.
 */
#include <zk_graphics/deferred_points_loader.hpp>

#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <QSettings>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>

namespace zk::graphics {

using zk::utils::assertion_kind;

namespace {

const char* const kGroup = "GraphicsSettings";
const char* const kKey = "MaxPointsToLoadInGPU";

// Loading state of one cloud. The loaded chunks are the first m_num_loaded_buffers entries of
// m_buffers, so loading appends to that prefix and unloading shortens it from the end.
struct cloud_loading_data
{
    std::vector<deferred_points_loader::buffer_info> m_buffers;
    std::uint64_t m_num_loaded_buffers = 0;
    float loaded_fraction = 0.0f;
    std::uint64_t m_tot_points = 0;
    std::uint64_t m_loaded_points = 0;
    std::uint64_t m_points_to_load = 0;

    // Sets the prefix length and derives the other counters from it. m_buffers and m_tot_points
    // must be filled in beforehand and agree, as the subtraction is unsigned. Chunks of 4, 3 and 3
    // points with n = 2 give 7 loaded, 3 to load and a fraction of 2/3.
    void set_num_loaded_buffers(std::uint64_t n)
    {
        ZK_RELEASE_ASSERT(n <= m_buffers.size(), assertion_kind::precondition);
        m_num_loaded_buffers = n;
        loaded_fraction = m_buffers.empty() ? 0.0f : float(double(n) / double(m_buffers.size()));
        m_loaded_points = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            m_loaded_points += m_buffers[i].num_points;
        m_points_to_load = m_tot_points - m_loaded_points;
        ZK_RELEASE_ASSERT(m_num_loaded_buffers <= m_buffers.size(), assertion_kind::postcondition);
        ZK_RELEASE_ASSERT(m_loaded_points + m_points_to_load == m_tot_points, assertion_kind::postcondition);
    }
};

} // namespace

struct deferred_points_loader::impl
{
    // Registration order is the order in which clouds are served: stable, as the books need.
    std::vector<std::pair<const QObject*, cloud_loading_data>> m_buffers_map;
    float m_loaded_fraction = 0.0f;
    // True when there is no next chunk to offer. Once the budget is reached this can hold while
    // points are still left out.
    bool m_everything_loaded = true;
    bool m_max_points_in_gpu_reached = false;
    std::uint64_t m_tot_points_loaded_in_gpu = 0;
    std::uint64_t m_tot_points_to_load_in_gpu = 0;
    std::uint64_t m_tot_points_in_clouds = 0;
    std::uint64_t m_max_points_to_load_in_gpu = DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU;
    // A null cloud means that nothing is to be loaded. The pointer must match an entry of
    // m_buffers_map, so the chunk is chosen anew whenever an entry goes.
    chunk_to_load m_next_chunk;
    std::vector<deferred_points_loader::buffers_to_unload> m_buffers_to_unload;

    // The pointer refers into the vector and is invalid after an entry is added or dropped.
    cloud_loading_data* find(const QObject* cloud)
    {
        for (auto& entry : m_buffers_map)
            if (entry.first == cloud)
                return &entry.second;
        return nullptr;
    }

    // Leaves the totals and m_next_chunk stale; the caller has to recount afterwards.
    void drop(const QObject* cloud)
    {
        m_buffers_map.erase(std::remove_if(m_buffers_map.begin(), m_buffers_map.end(),
                                [&](const auto& e) { return e.first == cloud; }),
            m_buffers_map.end());
    }

    void strike_unload_requests(const QObject* cloud)
    {
        m_buffers_to_unload.erase(std::remove_if(m_buffers_to_unload.begin(), m_buffers_to_unload.end(),
                                      [&](const auto& e) { return e.cloud == cloud; }),
            m_buffers_to_unload.end());
    }

    // Unload requests survive recounts: the scene upload may not have collected them yet.
    void reset_totals()
    {
        // Back to the state of an empty scene, except for the total of points. The loaded and
        // missing sums must start from 0 because check_max_points_reached adds to them.
        m_everything_loaded = true;
        m_max_points_in_gpu_reached = false;
        m_loaded_fraction = 0.0f;
        m_tot_points_loaded_in_gpu = 0;
        m_tot_points_to_load_in_gpu = 0;
        m_tot_points_in_clouds = 0;
        m_next_chunk = {};
        for (const auto& e : m_buffers_map)
            m_tot_points_in_clouds += e.second.m_tot_points;
    }

    void check_max_points_reached()
    {
        for (const auto& e : m_buffers_map) {
            m_tot_points_loaded_in_gpu += e.second.m_loaded_points;
            m_tot_points_to_load_in_gpu += e.second.m_points_to_load;
        }
        const std::uint64_t loaded = m_tot_points_loaded_in_gpu;
        const std::uint64_t budget = m_max_points_to_load_in_gpu;
        // Reached means that a full chunk no longer fits. The first test keeps the unsigned
        // subtraction from wrapping when more is loaded than allowed. If a chunk held 100 points,
        // 950 loaded of 1000 would count as reached.
        m_max_points_in_gpu_reached = loaded > budget || budget - loaded < MAX_POINTS_PER_CHUNK;
        ZK_RELEASE_ASSERT(m_tot_points_in_clouds == m_tot_points_loaded_in_gpu + m_tot_points_to_load_in_gpu,
            assertion_kind::assertion);
        // Nothing to load or a budget of 0 would divide by zero.
        const std::uint64_t denominator = std::min(budget, m_tot_points_in_clouds);
        // Progress is measured against what can be loaded at all: 300 points loaded of 600, with a
        // budget of 1000, is 0.5. The clamp to 1 is needed because first chunks are loaded even
        // beyond the budget.
        m_loaded_fraction = denominator == 0 ? (m_tot_points_in_clouds == 0 ? 0.0f : 1.0f)
                                             : float(std::min(1.0, double(loaded) / double(denominator)));
    }

    // The share of its chunks that each cloud may have loaded, the same for all: a budget of 2
    // million for 8 million points gives 0.25. It exceeds 1 when the budget is larger than the
    // scene.
    double target_fraction() const
    {
        if (m_tot_points_in_clouds == 0)
            return 1.0;
        return double(m_max_points_to_load_in_gpu) / double(m_tot_points_in_clouds);
    }

    void find_next_chunk_to_load()
    {
        // With the budget reached the target drops to 0, so that only clouds without a single
        // chunk still qualify. Every cloud thus gets at least its first chunk offered.
        const double t = m_max_points_in_gpu_reached ? 0.0 : target_fraction();
        m_next_chunk = {};
        for (auto& [cloud, data] : m_buffers_map) {
            const bool none = data.m_num_loaded_buffers == 0 && !data.m_buffers.empty();
            const bool left = data.m_num_loaded_buffers < data.m_buffers.size();
            // The first match in registration order wins, so one cloud fills its share before the
            // next is served. With 8 chunks and a target of 0.25, loading goes on at 0 and 1/8 and
            // stops at 2/8.
            if (none || (left && double(data.loaded_fraction) < t)) {
                m_next_chunk = { cloud, data.m_buffers.size(), data.m_buffers[data.m_num_loaded_buffers] };
                break;
            }
        }
        m_everything_loaded = m_next_chunk.cloud == nullptr;
        // While there is budget left, having no next chunk must mean that no points are missing;
        // both checks express this from different totals.
        ZK_RELEASE_ASSERT(m_everything_loaded == (m_tot_points_to_load_in_gpu == 0) || m_max_points_in_gpu_reached,
            assertion_kind::postcondition);
        ZK_RELEASE_ASSERT(
            m_everything_loaded == (m_tot_points_loaded_in_gpu == m_tot_points_in_clouds) || m_max_points_in_gpu_reached,
            assertion_kind::postcondition);
    }

    // The order is fixed: the sums need cleared totals, and the choice of a chunk needs the sums.
    // It never unloads anything.
    void recount()
    {
        reset_totals();
        check_max_points_reached();
        find_next_chunk_to_load();
    }

    // Shortens prefixes that exceed the target share and never lengthens them. The totals are
    // reset first because target_fraction divides by the current number of points.
    void fit_loaded_buffers_to_budget()
    {
        reset_totals();
        const double t = target_fraction();
        for (auto& [cloud, data] : m_buffers_map) {
            const std::uint64_t before = data.m_num_loaded_buffers;
            std::uint64_t n = before;
            const std::uint64_t c = data.m_buffers.size();
            // With 8 of 8 chunks loaded and a target of 0.3, n falls to 2, as 3/8 is still above
            // it, and 6 buffers are to be unloaded. A target below 1/8 takes n to 0, after which
            // the first chunk is offered again.
            while (n > 0 && double(float(n) / float(c)) > t)
                --n;
            data.set_num_loaded_buffers(n);
            if (before > n)
                m_buffers_to_unload.push_back({ cloud, before - n });
        }
        check_max_points_reached();
        find_next_chunk_to_load();
    }
};

// Takes the default both when the setting is absent and when it does not parse as a number. Going
// through a trimmed string accepts values with blanks around them.
static std::uint64_t read_budget()
{
    QSettings settings;
    settings.beginGroup(QString::fromLatin1(kGroup));
    const QVariant value = settings.value(QString::fromLatin1(kKey));
    if (!value.isValid())
        return deferred_points_loader::DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU;
    bool ok = false;
    const qulonglong budget = value.toString().trimmed().toULongLong(&ok);
    if (!ok) {
        // Read as 0 it would hide every cloud but its first chunk, and be written back.
        ZK_GFX_LOG(log_warning, "The setting {}/{} is not a number (\"{}\"); the default of {} points is used.", kGroup,
            kKey, value.toString(), deferred_points_loader::DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU);
        return deferred_points_loader::DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU;
    }
    return budget;
}

deferred_points_loader::deferred_points_loader()
    : d(std::make_unique<impl>())
{
    d->m_buffers_map.reserve(8);
    d->m_max_points_to_load_in_gpu = read_budget();
    d->reset_totals();
}

// Stores the budget in use, so a default taken for an absent or unreadable setting ends up in the
// settings.
deferred_points_loader::~deferred_points_loader()
{
    QSettings settings;
    settings.beginGroup(QString::fromLatin1(kGroup));
    settings.setValue(QString::fromLatin1(kKey), qulonglong(d->m_max_points_to_load_in_gpu));
}

// Cuts n points into nearly equal chunks and orders them by repeated halving. If the limit were 4,
// n = 10 would give c = 3, size = 3 and offPoints = 12 - 10 = 2, hence chunks of 4, 3 and 3. As c
// is n / limit + 1, no chunk exceeds the limit.
std::vector<deferred_points_loader::buffer_info> deferred_points_loader::make_chunks(std::uint64_t n)
{
    if (n == 0)
        return {};
    const std::uint64_t c = n / MAX_POINTS_PER_CHUNK + 1;
    const std::uint64_t size = n / c;
    const std::uint64_t offPoints = c * (size + 1) - n;
    ZK_RELEASE_ASSERT(offPoints <= c, assertion_kind::assertion);
    std::vector<buffer_info> chunks(c);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < c; ++i) {
        // The second field keeps the original position of the chunk, which the reordering below
        // would otherwise lose.
        chunks[i] = { i < c - offPoints ? size + 1 : size, i };
        total += chunks[i].num_points;
    }
    ZK_RELEASE_ASSERT(total == n, assertion_kind::assertion);
    std::vector<buffer_info> ordered;
    ordered.reserve(c);
    std::vector<bool> inserted(c, false);
    // Breadth-first halving: seven chunks come out as 3, 1, 5, 0, 2, 4, 6. Any loaded prefix is
    // therefore spread over the whole index range instead of filling it from one end.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> queue { { 0, c - 1 } };
    while (!queue.empty()) {
        const auto [lo, hi] = queue.front();
        queue.pop_front();
        const std::uint64_t mid = (lo + hi) / 2;
        ZK_RELEASE_ASSERT(inserted[mid] == false, assertion_kind::assertion);
        inserted[mid] = true;
        ordered.push_back(chunks[mid]);
        // Without this test mid - 1 would wrap around at mid = 0, the indexes being unsigned.
        if (lo < mid)
            queue.emplace_back(lo, mid - 1);
        if (mid < hi)
            queue.emplace_back(mid + 1, hi);
    }
    ZK_RELEASE_ASSERT(ordered.size() == chunks.size(), assertion_kind::postcondition);
    return ordered;
}

void deferred_points_loader::cloud_is_dirty(UnstructuredPointCloudItem* cloud)
{
    if (!cloud)
        return;
    const UnstructuredPointCloud* upc = cloud->getUpc();
    const std::uint64_t drawable = upc ? upc->drawablePointIndexes().size() : 0;
    // Only points that will be drawn count against the budget: 1000 drawable points at a
    // subsampling of 3 count as 333. The lower limit of 1 prevents a division by zero.
    cloud_is_dirty(cloud, drawable / std::uint64_t(std::max(1, cloud->getSubsampling())));
}

// Registers a cloud or starts it over with no chunk loaded. It is appended at the end, so a cloud
// that becomes dirty again moves behind the others in serving order.
void deferred_points_loader::cloud_is_dirty(const QObject* cloud, std::uint64_t points)
{
    if (!cloud)
        return;
    // The unique connection keeps repeated calls for the same cloud from stacking up slots.
    connect(cloud, &QObject::destroyed, this, &deferred_points_loader::cloud_deleted, Qt::UniqueConnection);
    // Its old GPU chunks went with the resources the caller replaced: so do their unload requests.
    d->drop(cloud);
    d->strike_unload_requests(cloud);
    if (points == 0) {
        d->recount();
        return;
    }
    cloud_loading_data data;
    data.m_buffers = make_chunks(points);
    data.m_tot_points = points;
    data.set_num_loaded_buffers(0);
    d->m_buffers_map.emplace_back(cloud, std::move(data));
    // New points lower the share of all clouds, so those already loaded may have to give up
    // chunks; a mere recount would not ask for that.
    d->fit_loaded_buffers_to_budget();
}

void deferred_points_loader::remove_cloud(const QObject* cloud)
{
    // Requests go even if the cloud has no entry, as they would otherwise keep a pointer to a
    // cloud that may be about to vanish.
    d->strike_unload_requests(cloud);
    if (d->find(cloud)) {
        d->drop(cloud);
        d->recount();
    }
}

// Called while the object is being destroyed, so the pointer serves only as a key and is not
// dereferenced.
void deferred_points_loader::cloud_deleted(QObject* cloud)
{
    if (cloud)
        remove_cloud(cloud);
}

// Confirms the upload of the current m_next_chunk, and must be called once per uploaded chunk,
// before any call that changes the choice. Without a pending chunk it does nothing.
void deferred_points_loader::chunk_has_been_loaded()
{
    if (!d->m_next_chunk.cloud)
        return;
    cloud_loading_data* data = d->find(d->m_next_chunk.cloud);
    ZK_RELEASE_ASSERT(data != nullptr, assertion_kind::assertion);
    ZK_RELEASE_ASSERT(!data->m_buffers.empty(), assertion_kind::assertion);
    data->set_num_loaded_buffers(data->m_num_loaded_buffers + 1);
    d->recount();
}

deferred_points_loader::chunk_to_load deferred_points_loader::next_chunk_to_load() const
{
    return d->m_next_chunk;
}

bool deferred_points_loader::everything_loaded() const
{
    return d->m_everything_loaded;
}

float deferred_points_loader::loaded_fraction() const
{
    return d->m_loaded_fraction;
}

// Refers to the live list, which later calls may extend or shorten. Each entry gives a number of
// buffers to take off the end of a cloud's loaded prefix, and a cloud can have several entries.
const std::vector<deferred_points_loader::buffers_to_unload>& deferred_points_loader::buffers_to_unload_list() const
{
    return d->m_buffers_to_unload;
}

void deferred_points_loader::clear_buffers_to_unload()
{
    // Swapping with an empty vector also frees the memory, which clear() would keep.
    std::vector<buffers_to_unload>().swap(d->m_buffers_to_unload);
}

// Throws for a cloud that is not registered, which includes one reported with 0 points.
float deferred_points_loader::cloud_loaded_fraction(const QObject* cloud) const
{
    const cloud_loading_data* data = d->find(cloud);
    if (!data)
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return data->loaded_fraction;
}

std::uint64_t deferred_points_loader::max_points_to_load_in_gpu() const
{
    return d->m_max_points_to_load_in_gpu;
}

std::uint64_t deferred_points_loader::tot_points_loaded_in_gpu() const
{
    return d->m_tot_points_loaded_in_gpu;
}

bool deferred_points_loader::max_points_in_gpu_reached() const
{
    return d->m_max_points_in_gpu_reached;
}

// A lower budget may force chunks out, while a higher one only makes room, so a recount that picks
// a further chunk is enough.
void deferred_points_loader::set_max_points_to_load_in_gpu(std::uint64_t budget)
{
    const std::uint64_t old = d->m_max_points_to_load_in_gpu;
    d->m_max_points_to_load_in_gpu = budget;
    if (budget < old)
        d->fit_loaded_buffers_to_budget();
    else
        d->recount();
}

// Forgets all clouds and pending unload requests but keeps the budget. No unloading is requested
// for chunks that were loaded.
void deferred_points_loader::clear()
{
    std::vector<buffers_to_unload>().swap(d->m_buffers_to_unload);
    d->m_buffers_map.clear();
    d->reset_totals();
}

} // namespace zk::graphics
