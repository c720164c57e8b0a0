/*
 * Keeps a point cloud as a flat float array of x, y, z triples with one status per point, plus
 * named value layers and a k-d tree over a chosen subset. Opening reads the root element's class,
 * creates the matching cloud, lets readDescription set counts, box and layers, and loadBinaries
 * swap in points and statuses. Saving works the other way: saveBinaries registers arrays in the
 * save context, and writeDescription lists what it finds there. The tree reads the coordinates
 * through a raw pointer, so resizing, loading, unloading and shifting drop it first. Where both
 * locks are needed, the data lock is taken before the tree lock.
 */
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include "ArrayIO.h"
#include "ModelSave.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <W5Core/File.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QXmlStreamReader>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace {
// Parses into 64 bits first and then checks the range, so that 4294967296 is refused instead of
// wrapping to 0. On failure `out` keeps its old value.
bool parse_u32(const QString& text, std::uint32_t& out)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (!ok || v > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Class named by a description, read from its root element only; empty, with reason set when the
// file is no regular file of at most a description's size.
QString description_class(const QString& path, QString& reason)
{
    QFile file;
    if (!W5File::openSmallFile(file, path, W5File::maxDescriptionBytes, QIODevice::ReadOnly, &reason))
        return QString();
    QXmlStreamReader reader(&file);
    // Stops at the first start element, so the rest of the description is not parsed here. A
    // malformed prolog puts the reader in its error state, which also ends the loop; the class is
    // then empty and `reason` stays unset.
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name() == QLatin1String("W5Model")
                ? reader.attributes().value(QStringLiteral("class")).toString()
                : QString();
    return QString();
}

// One parsed Layer element, held apart from the live layers until the whole description has been
// accepted.
struct layer_description
{
    QString name;
    QString tag;
    int semantics = 0;
    double min = 0, max = 0, minMapped = 0, maxMapped = 0;
    color_scale scale;
    QString file;
    std::uint32_t count = 0;
};
} // namespace

// ---- UpcTreePositions ----

std::uint32_t UpcTreePositions::at(std::size_t position) const
{
    // The valid range is 0 to m_count - 1: with five positions, 4 is the last one accepted and 5
    // throws.
    if (position >= m_count)
        throw std::out_of_range("k-d tree position out of range");
    return (*this)[position];
}

std::vector<std::uint32_t> UpcTreePositions::toVector() const
{
    return std::vector<std::uint32_t>(begin(), end());
}

// ---- UpcKdtree ----

UpcKdtree::UpcKdtree()
{
    // A placeholder that reports one position and has no tree: nanoflann then throws its own
    // "called before building the index" error, which callers report.
    m_placeholderAdapter.positions = UpcTreePositions::identity(1);
    m_placeholder = std::make_unique<index_t>(3, m_placeholderAdapter,
        nanoflann::KDTreeSingleIndexAdaptorParams(
            10, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex));
}

UpcKdtree::~UpcKdtree() = default;

// Callers get the placeholder before the first build and after a reset, so they need no null test;
// a search then fails with nanoflann's own error.
UpcKdtree::index_t* UpcKdtree::index() const
{
    return m_index ? m_index.get() : m_placeholder.get();
}

namespace w5core_tree {

using tree_node = UpcKdtree::index_t::Node;
using tree_box = UpcKdtree::index_t::BoundingBox;

// Building the cloud's k-d tree.

// Nodes in blocks that never move, as the tree links them by address.
class tree_node_arena
{
public:
    tree_node* allocate()
    {
        // m_used starts at the block size, so the first call already opens a block and the 2049th
        // opens the second. Growing m_blocks moves the owning pointers but not the node arrays,
        // which keeps the links between nodes valid. Nodes are not freed one by one; they go with
        // the arena.
        if (m_used == block_nodes) {
            m_blocks.push_back(std::make_unique<tree_node[]>(block_nodes));
            m_used = 0;
        }
        return &m_blocks.back()[m_used++];
    }

private:
    static constexpr std::size_t block_nodes = 2048;
    std::vector<std::unique_ptr<tree_node[]>> m_blocks;
    std::size_t m_used = block_nodes;
};

constexpr std::size_t upc_tree_leaf_points = 24;
// Subtrees of more points than this have their halves built on two workers.
constexpr std::size_t upc_tree_parallel_points = 16384;

// The node over index.vAcc[left, right): a leaf of at most the leaf size, else nanoflann's own middle
// split and one node per side. On return `box` is the bounding box of the range's points, as the
// library's build leaves it, so the split values come out the same.
tree_node* divide_tree(UpcKdtree::index_t& index, tbb::enumerable_thread_specific<tree_node_arena>& arenas,
    tree_node_arena& arena, std::size_t left, std::size_t right, tree_box& box)
{
    tree_node* node = arena.allocate();
    const UpcKdtree::UpcAdapter& data = index.dataset;
    // The range must not be empty, because a leaf takes its first box from vAcc[left]. A leaf
    // stores the half-open range itself, so its points stay in vAcc.
    if (right - left <= index.m_leaf_max_size) {
        node->child1 = node->child2 = nullptr;
        node->node_type.lr.left = left;
        node->node_type.lr.right = right;
        // The box passed in is overwritten, not extended: it starts as the first point and then
        // grows over the others.
        for (int d = 0; d < 3; ++d)
            box[d].low = box[d].high = data.kdtree_get_pt(index.vAcc[left], d);
        for (std::size_t k = left + 1; k < right; ++k)
            for (int d = 0; d < 3; ++d) {
                const float v = data.kdtree_get_pt(index.vAcc[k], d);
                box[d].low = std::min(box[d].low, v);
                box[d].high = std::max(box[d].high, v);
            }
        return node;
    }
    std::size_t split = 0;
    UpcKdtree::index_t::Dimension dim = 0;
    float cut = 0.0f;
    // Reorders vAcc within the range so that the low side comes first. `split` is a count relative
    // to `left`, not an absolute position: for the range [100, 200) and a split of 40 the children
    // cover [100, 140) and [140, 200).
    index.middleSplit_(index, left, right - left, split, dim, cut, box);
    node->node_type.sub.divfeat = dim;
    tree_box low = box;
    tree_box high = box;
    // Each child starts from the parent's box cut at the split plane; by the time it returns, it
    // has replaced that with the tight box of its own points.
    low[dim].high = cut;
    high[dim].low = cut;
    if (right - left > upc_tree_parallel_points) {
        // The halves work on separate ranges of vAcc, separate boxes and separate child links, so
        // they need no lock. Each asks for its own thread's arena instead of using `arena`, as it
        // may run on another worker and allocate() is not synchronised.
        tbb::parallel_invoke(
            [&] { node->child1 = divide_tree(index, arenas, arenas.local(), left, left + split, low); },
            [&] { node->child2 = divide_tree(index, arenas, arenas.local(), left + split, right, high); });
    } else {
        node->child1 = divide_tree(index, arenas, arena, left, left + split, low);
        node->child2 = divide_tree(index, arenas, arena, left + split, right, high);
    }
    // Must follow both child calls, since it needs their tight boxes and not the cut. With values
    // 1, 2 on one side, 7, 9 on the other and a cut at 5, divlow becomes 2 and divhigh 7, which
    // lets a search account for the empty gap between them.
    node->node_type.sub.divlow = low[dim].high;
    node->node_type.sub.divhigh = high[dim].low;
    // The union of the two tight child boxes is the tight box of this range, which the caller in
    // turn relies on.
    for (int d = 0; d < 3; ++d) {
        box[d].low = std::min(low[d].low, high[d].low);
        box[d].high = std::max(low[d].high, high[d].high);
    }
    return node;
}

} // namespace w5core_tree

// Owns the nodes of one tree, spread over one arena per thread that took part in the build. It has
// to live as long as the index whose root points into it.
struct UpcKdtree::NodeArenas
{
    tbb::enumerable_thread_specific<w5core_tree::tree_node_arena> arenas;
};

// Builds a new tree over the given positions, replacing the old one. The adapter keeps the
// `points` pointer and no copy of the coordinates, so the array must neither move nor change until
// the next build or reset.
void UpcKdtree::build(const float* points, UpcTreePositions positions)
{
    // The index is released before the arenas, as its root node lives in them.
    m_index.reset();
    m_nodes.reset();
    m_adapter.points = points;
    m_adapter.positions = positions;
    // Leaves of up to 24 points: at ten million points the nodes take 41 MB instead of 93 MB with
    // leaves of 10, and searches of 12 to 128 neighbours are 10 to 25 % faster (single nearest
    // neighbours the same), the extra points read in a leaf costing less than the extra nodes visited.
    auto index = std::make_unique<index_t>(3, m_adapter,
        nanoflann::KDTreeSingleIndexAdaptorParams(
            w5core_tree::upc_tree_leaf_points, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex));
    auto nodes = std::make_unique<NodeArenas>();
    // Does by hand the steps of the library's own build, which the flag above switched off, so
    // that divide_tree can supply the nodes. init_vind fills vAcc with the positions in order;
    // divide_tree then permutes it in place.
    index->init_vind();
    index->m_size_at_index_build = index->m_size;
    // An empty selection skips this, because divide_tree needs at least one point. The index is
    // still stored below, without a root node.
    if (index->m_size > 0) {
        index->computeBoundingBox(index->root_bbox);
        // A copy, because divide_tree uses the box it is given as working space and output.
        w5core_tree::tree_box box = index->root_bbox;
        // Isolated: the cloud's tree lock is held here, and a thread waiting for the halves must not
        // pick up an outer task that could ask for the same lock.
        tbb::this_task_arena::isolate([&] {
            index->root_node = w5core_tree::divide_tree(
                *index, nodes->arenas, nodes->arenas.local(), 0, index->m_size, box);
        });
    }
    // Stored only after the build has finished: if it throws, m_index stays empty and index()
    // falls back to the placeholder.
    m_index = std::move(index);
    m_nodes = std::move(nodes);
}

// Also clears the adapter, so that no pointer to the old coordinates outlives the tree.
void UpcKdtree::reset()
{
    m_index.reset();
    m_nodes.reset();
    m_adapter = UpcAdapter {};
}

// ---- UnstructuredPointCloud ----

UnstructuredPointCloud::UnstructuredPointCloud(QObject* parent)
    : Model(parent)
    , m_tree(std::make_unique<UpcKdtree>())
{ }

UnstructuredPointCloud::~UnstructuredPointCloud() = default;

// Reads the file twice: once for the class name, which decides the object to create, and then in
// full through openDescribed. The caller owns the returned cloud. Null means the class was not one
// of the two known here or that loading failed; a half-loaded cloud is destroyed before returning.
UnstructuredPointCloud* UnstructuredPointCloud::load_from_xml_file(const QString& path)
{
    QString reason;
    const QString className = description_class(path, reason);
    std::unique_ptr<UnstructuredPointCloud> cloud;
    // The names compared are those of Qt's meta objects, so renaming either class would make
    // descriptions that carry the old name unreadable here.
    if (className == QLatin1String(GridPointCloud::staticMetaObject.className()))
        cloud = std::make_unique<GridPointCloud>();
    else if (className == QLatin1String(UnstructuredPointCloud::staticMetaObject.className()))
        cloud = std::make_unique<UnstructuredPointCloud>();
    else {
        W5_LOG(w5core_log::error, "Cannot load {}: {}", path,
            reason.isEmpty() ? QStringLiteral("not a point cloud description") : reason);
        return nullptr;
    }
    return openDescribed(*cloud, path) ? cloud.release() : nullptr;
}

bool UnstructuredPointCloud::openDescribed(UnstructuredPointCloud& cloud, const QString& path)
{
    // The path comes first because readDescription derives the folder of the data files from it.
    cloud.setFilePath(path);
    return cloud.loadXML() && cloud.load();
}

FileFilterName UnstructuredPointCloud::fileFilterName()
{
    return FileFilterName(W5::PointClouds, W5::PointClouds,
        Core::MimeDatabase().findByType(QStringLiteral("application/vnd.lumora.upc")));
}

QString UnstructuredPointCloud::defaultSuffix() const
{
    return QStringLiteral("rup");
}

// An unloaded cloud still reports the count from its description. Code that loops up to this
// number and touches m_points or m_status must therefore check m_resident first.
std::uint32_t UnstructuredPointCloud::getNumPoints() const
{
    return m_resident ? static_cast<std::uint32_t>(m_status.size()) : m_storedCount;
}

int UnstructuredPointCloud::getStatus() const
{
    return m_resident ? Loaded : Unloaded;
}

bool UnstructuredPointCloud::hasResidentBinaries() const
{
    return m_resident;
}

void UnstructuredPointCloud::resize(std::uint32_t n)
{
    resizeFilling(n, true);
}

void UnstructuredPointCloud::resizeUninitialised(std::uint32_t n)
{
    resizeFilling(n, false);
}

// Shared body of both resize variants. Points below n keep their values, and those of an unloaded
// cloud are read from disk first. With `fill`, new points are valid and lie at the origin, and new
// layer values are zero; without it the caller has to write the new entries before anything reads
// them.
void UnstructuredPointCloud::resizeFilling(std::uint32_t n, bool fill)
{
    std::lock_guard lock(dataMutex());
    if (!m_resident && hasStoredDescription())
        load(); // keep existing values up to n
    // Layers are marked resident further down, so a layer still on disk has to be read now;
    // otherwise its stored values would be replaced by blank ones.
    for (auto& layer : m_layers)
        layer->readData();
    // Dropped before the resize, which may move the array the tree points into.
    unloadKdtree();
    if (fill) {
        // Widened before multiplying, because 3 * 1,500,000,000 no longer fits in 32 bits.
        m_points.resize(3 * static_cast<std::size_t>(n), 0.0f);
        m_status.resize(n, VALID);
    } else {
        m_points.resize(3 * static_cast<std::size_t>(n));
        m_status.resize(n);
    }
    m_resident = true;
    for (auto& layer : m_layers) {
        const std::size_t bytes = static_cast<std::size_t>(n) * layer->dataTypeSize();
        if (fill)
            layer->m_values.resize(bytes, std::byte { 0 });
        else
            layer->m_values.resize(bytes);
        layer->m_count = n;
        layer->m_resident = true;
        layer->m_dirty = true;
    }
    // The list may name points beyond the new size. It stays empty until
    // computeDrawablePointIndexes runs again.
    m_drawable.clear();
    if (fill)
        recompute_num_valid_points();
    else
        m_numValid = 0; // counted by the caller once the statuses are written
    setModifiedBinaries();
}

// Null for an unloaded or empty cloud. The pointer is good until the array is resized, reloaded or
// unloaded. Writes through it reach neither the tree nor the modified flags, so after moving
// points call unloadKdtree and setModifiedBinaries.
float* UnstructuredPointCloud::points()
{
    return m_resident && !m_points.empty() ? m_points.data() : nullptr;
}

const float* UnstructuredPointCloud::points() const
{
    return m_resident && !m_points.empty() ? m_points.data() : nullptr;
}

Model::PointStatus* UnstructuredPointCloud::getPointStatus()
{
    return m_resident && !m_status.empty() ? m_status.data() : nullptr;
}

const Model::PointStatus* UnstructuredPointCloud::getPointStatus() const
{
    return m_resident && !m_status.empty() ? m_status.data() : nullptr;
}

// Ignores an index out of range and an unloaded cloud. It updates neither the valid count nor the
// drawable list nor the tree, which keeps single writes cheap; after a batch call
// computeDrawablePointIndexes, which refreshes the first two.
void UnstructuredPointCloud::setPointStatus(std::uint32_t i, Model::PointStatus status)
{
    if (m_resident && i < m_status.size())
        m_status[i] = status;
}

void UnstructuredPointCloud::setAllPointStatus(Model::PointStatus status)
{
    std::fill(m_status.begin(), m_status.end(), status);
}

// A status is a set of bits, and one bit shared with NOT_DRAWABLE is enough to hide the point.
// Unloaded clouds and indexes out of range answer false.
bool UnstructuredPointCloud::isPointDrawable(std::uint32_t i) const
{
    return m_resident && i < m_status.size() && !(m_status[i] & NOT_DRAWABLE);
}

bool UnstructuredPointCloud::isPointMeshable(std::uint32_t i) const
{
    return m_resident && i < m_status.size() && !(m_status[i] & NOT_MESHABLE);
}

// Returns the cached count. Before the points are loaded this is the number from the description;
// after status writes it is out of date until it is recomputed.
std::uint32_t UnstructuredPointCloud::numValidPoints() const
{
    return m_numValid;
}

// A point counts as valid when it is drawable, not when its status equals VALID: statuses with
// other bits set are counted too.
std::uint32_t UnstructuredPointCloud::recompute_num_valid_points()
{
    m_numValid = static_cast<std::uint32_t>(
        std::count_if(m_status.begin(), m_status.end(), [](PointStatus s) { return !(s & NOT_DRAWABLE); }));
    return m_numValid;
}

std::uint32_t UnstructuredPointCloud::getNumPointsVisible(int subsampling) const
{
    const std::uint32_t step = static_cast<std::uint32_t>(std::max(1, subsampling));
    // Rounds up, since the first point of a last, incomplete step is shown too: 10 valid points at
    // a step of 3 give (10 + 2) / 3 = 4. Steps below 1 count as 1.
    return (m_numValid + step - 1) / step;
}

// Lists the indexes of drawable points in ascending order and refreshes the valid count on the
// way, which also gives the exact size to reserve. Call it after status changes, as the list is a
// snapshot.
void UnstructuredPointCloud::computeDrawablePointIndexes()
{
    m_drawable.clear();
    m_drawable.reserve(recompute_num_valid_points());
    for (std::uint32_t i = 0; i < m_status.size(); ++i)
        if (!(m_status[i] & NOT_DRAWABLE))
            m_drawable.push_back(i);
}

// The random-access range runs over m_drawable, not over all points, so it is empty until
// computeDrawablePointIndexes has been called, and again after a resize, load or unload.
UpcRAIterator UnstructuredPointCloud::raConstBegin() const
{
    return UpcRAIterator(m_points.data(), m_drawable, 0);
}

UpcRAIterator UnstructuredPointCloud::raConstEnd() const
{
    return UpcRAIterator(m_points.data(), m_drawable, static_cast<std::ptrdiff_t>(m_drawable.size()));
}

UpcIterator UnstructuredPointCloud::begin(Model::PointStatus mask) const
{
    return UpcIterator(m_points.data(), getPointStatus(), 0, getNumPoints(), mask);
}

UpcIterator UnstructuredPointCloud::end(Model::PointStatus mask) const
{
    // getNumPoints would give the stored count for an unloaded cloud, so the end is placed at 0,
    // where begin starts.
    const std::uint32_t n = m_resident ? getNumPoints() : 0;
    return UpcIterator(m_points.data(), getPointStatus(), n, n, mask);
}

// Covers drawable points only. Without any, the result is Eigen's default empty box, whose minimum
// is larger than its maximum.
void UnstructuredPointCloud::computeBoundingBox()
{
    Eigen::AlignedBox3d box;
    if (m_resident)
        for (std::uint32_t i = 0; i < m_status.size(); ++i)
            if (!(m_status[i] & NOT_DRAWABLE)) {
                const float* p = &m_points[3 * static_cast<std::size_t>(i)];
                box.extend(Eigen::Vector3d(p[0], p[1], p[2]));
            }
    m_bbox = box;
}

Eigen::AlignedBox3d UnstructuredPointCloud::getLocalBoundingBox() const
{
    return m_bbox;
}

bool UnstructuredPointCloud::isStructured() const
{
    return false;
}

QString UnstructuredPointCloud::sensorUsed() const
{
    return m_sensor;
}

void UnstructuredPointCloud::setSensorUsed(const QString& sensor)
{
    m_sensor = sensor;
    setModifiedAttributes();
}

// Moves the local origin without moving the cloud in the world. The offset is subtracted from each
// point and multiplied into the pose from the right, so matrix times point stays the same: x = 5
// with a new origin at 2 is stored as 3, and the translation adds the 2 back.
void UnstructuredPointCloud::changeOrigin(const Eigen::Vector3d& newOriginLocal)
{
    std::lock_guard lock(dataMutex());
    unloadKdtree();
    // The subtraction is done in double and rounded to float once, at the end. Points are shifted
    // whatever their status, so hidden ones stay consistent with the rest.
    for (std::size_t i = 0; i < m_points.size(); i += 3)
        for (int d = 0; d < 3; ++d)
            m_points[i + d] = static_cast<float>(m_points[i + d] - newOriginLocal[d]);
    zk::Pose pose = getModelView();
    pose.setLocalViewMatrix(pose.getLocalViewMatrix() * Eigen::Translation3d(newOriginLocal));
    setModelView(pose);
    computeBoundingBox();
    setModifiedBinaries();
    setModifiedAttributes();
}

// Writes range, elevation and azimuth, angles in radians, for each point including hidden ones;
// every buffer needs room for getNumPoints() floats. The point (0, 3, 4) has a horizontal distance
// of 3 and gives 5, atan2(4, 3) = 0.927 and atan2(3, 0) = 1.571.
bool UnstructuredPointCloud::createDecomposedSphericalCoords(float* first, float* second, float* third) const
{
    if (!m_resident || !first || !second || !third)
        return false;
    const std::uint32_t n = getNumPoints();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double x = m_points[3 * std::size_t(i)], y = m_points[3 * std::size_t(i) + 1],
                     z = m_points[3 * std::size_t(i) + 2];
        const double horizontal = std::sqrt(x * x + y * y);
        first[i] = static_cast<float>(std::sqrt(x * x + y * y + z * z));
        // The horizontal distance is never negative, so the elevation stays between -pi/2 and
        // pi/2. A point at the origin gives 0 for both angles, as atan2(0, 0) is 0.
        second[i] = static_cast<float>(std::atan2(z, horizontal));
        third[i] = static_cast<float>(std::atan2(y, x));
    }
    return true;
}

void UnstructuredPointCloud::buildPointsFromSphericalCoords(
    const float* first, const float* second, const float* third)
{
    if (!m_resident || !first || !second || !third)
        return;
    unloadKdtree();
    const std::uint32_t n = getNumPoints();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double r = first[i], elevation = second[i], azimuth = third[i];
        m_points[3 * std::size_t(i)] = static_cast<float>(r * std::cos(elevation) * std::cos(azimuth));
        m_points[3 * std::size_t(i) + 1] = static_cast<float>(r * std::cos(elevation) * std::sin(azimuth));
        m_points[3 * std::size_t(i) + 2] = static_cast<float>(r * std::sin(elevation));
    }
    setModifiedBinaries();
}

// ---- layers ----

int UnstructuredPointCloud::getNumColors() const
{
    return static_cast<int>(m_layers.size());
}

// The cloud keeps ownership. The pointer dies when the layer is removed or replaced, or when
// unloadBinaries drops it for want of a file.
ColorType* UnstructuredPointCloud::getColor(int index) const
{
    return index >= 0 && index < getNumColors() ? m_layers[static_cast<std::size_t>(index)].get() : nullptr;
}

QStringList UnstructuredPointCloud::getColorNames() const
{
    QStringList names;
    for (const auto& layer : m_layers)
        names << layer->getColorName();
    return names;
}

QList<ColorType*> UnstructuredPointCloud::getColorList() const
{
    QList<ColorType*> list;
    for (const auto& layer : m_layers)
        list << layer.get();
    return list;
}

ColorType* UnstructuredPointCloud::findColor(const QString& name) const
{
    const int i = getColorIndex(name);
    return i >= 0 ? m_layers[static_cast<std::size_t>(i)].get() : nullptr;
}

// Exact, case-sensitive comparison; the first match wins and -1 means none.
int UnstructuredPointCloud::getColorIndex(const QString& name) const
{
    for (std::size_t i = 0; i < m_layers.size(); ++i)
        if (m_layers[i]->getColorName() == name)
            return static_cast<int>(i);
    return -1;
}

ColorType* UnstructuredPointCloud::addColor(ColorType* layer)
{
    return attachColor(layer, true);
}

ColorType* UnstructuredPointCloud::addColorIfAbsent(ColorType* layer)
{
    return attachColor(layer, false);
}

// Adds all of the layers or none. Names are checked against the held layers and against each other
// before anything changes; on false the vector passed in is destroyed together with its layers.
bool UnstructuredPointCloud::addNewColors(std::vector<std::unique_ptr<ColorType>> layers)
{
    std::lock_guard lock(dataMutex());
    QSet<QString> names;
    names.reserve(static_cast<int>(m_layers.size() + layers.size()));
    for (const auto& held : m_layers)
        names.insert(held->getColorName());
    for (const auto& layer : layers) {
        if (!layer)
            return false;
        // A set that did not grow already held the name. With A held and B, B passed in, the first
        // B takes the size from 1 to 2, the second leaves it at 2 and the call is refused.
        const int before = names.size();
        names.insert(layer->getColorName());
        if (names.size() == before)
            return false;
    }
    if (layers.empty())
        return true;
    setModifiedAttributes();
    // Reserved up front, so that adding the layers below does not reallocate the list halfway
    // through.
    m_layers.reserve(m_layers.size() + layers.size());
    for (auto& layer : layers) {
        layer->m_owner = this;
        // A layer with neither values in memory nor a file to read them from gets storage for the
        // current point count. One with an existing file is left to load on demand.
        const bool hasFile = !layer->m_location.isEmpty() && QFileInfo::exists(layer->m_location);
        if (!layer->m_resident && !hasFile)
            layer->allocateData(getNumPoints());
        // A differing count is reported but accepted, so code that walks points and layer values
        // together has to stop at the smaller count, as computeColorMinMax does.
        if (layer->getNumPoints() != getNumPoints())
            W5_LOG(w5core_log::warning, "Layer {} has {} values for {} points", layer->getColorName(),
                layer->getNumPoints(), getNumPoints());
        m_layers.push_back(std::move(layer));
    }
    return true;
}

// Takes ownership of the argument at once: the caller must not delete it, and after a null result
// the pointer is dead. Replacing keeps the layer's place in the list but destroys the one held
// under that name, along with the validity of pointers to it. Passing a layer that is already held
// under its name changes nothing.
ColorType* UnstructuredPointCloud::attachColor(ColorType* layer, bool replace)
{
    if (!layer)
        return nullptr;
    std::lock_guard lock(dataMutex());
    std::unique_ptr<ColorType> owned(layer);
    const int existing = getColorIndex(layer->getColorName());
    if (existing >= 0 && m_layers[static_cast<std::size_t>(existing)].get() == layer) {
        owned.release(); // already ours
        return layer;
    }
    if (existing >= 0 && !replace)
        return nullptr; // the argument is deleted, the held layer stays
    layer->m_owner = this;
    const bool hasFile = !layer->m_location.isEmpty() && QFileInfo::exists(layer->m_location);
    if (!layer->m_resident && !hasFile)
        layer->allocateData(getNumPoints());
    if (layer->getNumPoints() != getNumPoints())
        W5_LOG(w5core_log::warning, "Layer {} has {} values for {} points", layer->getColorName(),
            layer->getNumPoints(), getNumPoints());
    // Marked before the new layer, whose values are dirty, makes the cloud look changed already.
    setModifiedAttributes();
    if (existing >= 0)
        m_layers[static_cast<std::size_t>(existing)] = std::move(owned);
    else
        m_layers.push_back(std::move(owned));
    return layer;
}

bool UnstructuredPointCloud::removeColor(ColorType* layer)
{
    std::lock_guard lock(dataMutex());
    for (std::size_t i = 0; i < m_layers.size(); ++i)
        if (m_layers[i].get() == layer)
            return removeColor(static_cast<int>(i));
    return false;
}

bool UnstructuredPointCloud::removeColor(const QString& name)
{
    // The index overload takes the data lock again, so that mutex has to be recursive. An unknown
    // name arrives there as -1 and is rejected.
    std::lock_guard lock(dataMutex());
    return removeColor(getColorIndex(name));
}

bool UnstructuredPointCloud::removeColor(int index)
{
    std::lock_guard lock(dataMutex());
    if (index < 0 || index >= getNumColors())
        return false;
    m_layers.erase(m_layers.begin() + index);
    setModifiedAttributes();
    return true;
}

// Tells whether a layer's file can be dropped without taking data from another. Paths are compared
// in absolute form, so a relative and an absolute spelling of one file match; symbolic links are
// not resolved.
bool UnstructuredPointCloud::isLayerFileUsedByOther(const ColorType* layer, const QString& path) const
{
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const auto& other : m_layers)
        if (other.get() != layer && !other->getLocation().isEmpty()
            && QFileInfo(other->getLocation()).absoluteFilePath() == wanted)
            return true;
    return false;
}

// Sets the mapped range to the 1st and 99th percentile of the finite values at drawable points, so
// that a few outliers don't flatten the contrast. Reads the layer from disk if needed; null means
// no such layer or unreadable values.
ColorType* UnstructuredPointCloud::getColorAutoContrast(int index)
{
    ColorType* layer = getColor(index);
    if (!layer || !layer->readData())
        return nullptr;
    // Byte colours with three or more channels are shown as they are, over the full byte range.
    if (layer->getElementType() == ColorType::UInt8 && layer->getNumChannels() >= 3) {
        layer->setMinMappedValue(0);
        layer->setMaxMappedValue(255);
        return layer;
    }
    std::vector<float> values;
    const std::uint32_t n = std::min(layer->getNumPoints(), getNumPoints());
    values.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        if (isPointDrawable(i)) {
            const double v = layer->cast<double>(i);
            // Besides being useless as limits, NaN values would break the ordering that
            // nth_element depends on.
            if (std::isfinite(v))
                values.push_back(static_cast<float>(v));
        }
    // Nothing to measure: the layer is returned with its mapped range unchanged.
    if (values.empty())
        return layer;
    // Picks the value at a rank without sorting everything. The rank is rounded down: 150 values
    // give 0.01 * 149 = 1.49, rank 1, and 0.99 * 149 = 147.51, rank 147. Each call reorders
    // `values`, which does not matter to the next, as ranks don't depend on the order.
    const auto at = [&](double fraction) {
        auto nth = values.begin() + static_cast<std::ptrdiff_t>(fraction * (values.size() - 1));
        std::nth_element(values.begin(), nth, values.end());
        return static_cast<double>(*nth);
    };
    const double low = at(0.01);
    const double high = at(0.99);
    layer->setMinMappedValue(low);
    layer->setMaxMappedValue(high);
    return layer;
}

// Sets the layer's actual limits, not the mapped ones, from the finite values of all channels.
// Points sharing a bit with `mask` are skipped, so a mask of 0 would include every point. If
// nothing is left, it returns false and the old limits stay.
bool UnstructuredPointCloud::computeColorMinMax(ColorType* layer, Model::PointStatus mask)
{
    if (!layer || !layer->readData() || !m_resident)
        return false;
    const std::uint32_t n = std::min(layer->getNumPoints(), getNumPoints());
    // Starting from an inverted infinite range makes the first finite value set both limits.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    bool any = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (m_status[i] & mask)
            continue;
        for (int c = 0; c < layer->getNumChannels(); ++c) {
            const double v = layer->cast<double>(i, c);
            if (!std::isfinite(v))
                continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            any = true;
        }
    }
    if (!any)
        return false;
    layer->setMinValue(lo);
    layer->setMaxValue(hi);
    return true;
}

// ---- k-d tree ----

void UnstructuredPointCloud::buildTree(Model::PointStatus mask)
{
    // Counted first and allocated once: growing and then shrinking the list would hold two copies of
    // it at once, 80 MB at ten million points. With every point kept no list is made at all.
    std::vector<std::uint32_t>().swap(m_treeIndexes);
    m_treePositions = UpcTreePositions();
    if (m_resident) {
        const auto size = static_cast<std::uint32_t>(m_status.size());
        std::size_t kept = 0;
        for (std::uint32_t i = 0; i < size; ++i)
            kept += !(m_status[i] & mask);
        if (kept == size) {
            m_treePositions = UpcTreePositions::identity(size);
        } else {
            // The tree numbers the kept points in order, so its positions are not point indexes.
            // If points 1 and 3 of five are masked out, the list is 0, 2, 4 and position 1 in the
            // tree means point 2.
            m_treeIndexes.reserve(kept);
            for (std::uint32_t i = 0; i < size; ++i)
                if (!(m_status[i] & mask))
                    m_treeIndexes.push_back(i);
            m_treePositions = UpcTreePositions::of(m_treeIndexes);
        }
    }
    // Needs m_treeMutex held, as both callers do. m_treeIndexes must be complete by now and stay
    // untouched while the tree is in use.
    m_tree->build(m_points.data(), m_treePositions);
    m_treeMask = mask;
}

// Reuses a tree built with the same mask. Threads that ask at the same time wait on the lock and
// then find it built. It does not notice coordinates or statuses written since; recomputeKdtree is
// for that case.
void UnstructuredPointCloud::loadKdtree(Model::PointStatus mask)
{
    std::lock_guard lock(m_treeMutex);
    if (m_tree->isBuilt() && m_treeMask == mask)
        return;
    buildTree(mask);
}

void UnstructuredPointCloud::recomputeKdtree(Model::PointStatus mask)
{
    std::lock_guard lock(m_treeMutex);
    buildTree(mask);
}

// The tree goes before the positions it was built on. Swapping with an empty vector gives the
// memory back, which clear() would not do.
void UnstructuredPointCloud::unloadKdtree()
{
    std::lock_guard lock(m_treeMutex);
    m_tree->reset();
    std::vector<std::uint32_t>().swap(m_treeIndexes);
    m_treePositions = UpcTreePositions();
}

bool UnstructuredPointCloud::isKdtreeLoaded() const
{
    std::lock_guard lock(m_treeMutex);
    return m_tree->isBuilt();
}

Model::PointStatus UnstructuredPointCloud::kdtreeMask() const
{
    std::lock_guard lock(m_treeMutex);
    return m_treeMask;
}

// Returns the index without locking, so the caller has to make sure that no other thread rebuilds
// or unloads the tree while it is searching.
UpcKdtree::index_t* UnstructuredPointCloud::kdtree() const
{
    return m_tree->index();
}

// ---- modified flags ----

void UnstructuredPointCloud::setModifiedBinaries()
{
    // First the cloud's own flag, which tells a clean cloud's watchers that it changed (once the
    // layers below are dirty the cloud no longer looks clean). Raw writes through points(),
    // getPointStatus() and layer pointers cannot be tracked: every resident layer counts as changed.
    Model::setModifiedBinaries();
    // A layer whose values are still on disk cannot have been written through a pointer, so it
    // stays unmodified.
    for (auto& layer : m_layers)
        if (layer->is_data_loaded())
            layer->markModified();
}

void UnstructuredPointCloud::resetModifiedBinaries()
{
    Model::resetModifiedBinaries();
}

// A changed layer alone makes the cloud modified, even if neither points nor attributes changed.
bool UnstructuredPointCloud::isModified() const
{
    if (Model::isModified())
        return true;
    return std::any_of(m_layers.begin(), m_layers.end(), [](const auto& l) { return l->isModified(); });
}

// ---- backup ----

bool UnstructuredPointCloud::hasBackup() const
{
    return !m_memoryBackupPoints.empty() || findStoredArray(QStringLiteral("backup_points")) != nullptr;
}

// A cloud without a stored description keeps its backup in memory until a save writes it out.
// Otherwise the backup goes straight to disk: m_backupRequested tells saveBackupArrays to write a
// new one during this commit, and is cleared on failure as well, so that a later ordinary save
// does not overwrite the backup.
void UnstructuredPointCloud::backupPoints()
{
    std::lock_guard lock(dataMutex());
    if (!hasStoredDescription()) {
        m_memoryBackupPoints = m_points;
        m_memoryBackupStatus = m_status;
        return;
    }
    m_backupRequested = true;
    if (!commitDescription())
        W5_LOG(w5core_log::error, "Cannot write the backup of {}", getFilePath());
    m_backupRequested = false;
}

bool UnstructuredPointCloud::readStoredPoints(const array_record& pointsRecord,
    const array_record* statusRecord, zk::utils::uninitialised_vector<float>& points,
    zk::utils::uninitialised_vector<Model::PointStatus>& status, QString& error) const
{
    // Statuses are optional: with a null record, `status` is left as the caller passed it. When
    // present, they must match the points one to one.
    if (statusRecord && statusRecord->count != pointsRecord.count) {
        error = QStringLiteral("the status array has %1 values for %2 points")
                    .arg(statusRecord->count)
                    .arg(pointsRecord.count);
        return false;
    }
    const std::uint64_t n = pointsRecord.count;
    // File sizes are checked before memory is allocated, so a wrong count ends in an error instead
    // of a huge allocation. A point takes 12 bytes and a status 4: 1000 points need 12000 and 4000
    // bytes.
    if (n > 0) {
        if (auto c = w5core_io::check_array(storedArrayPath(pointsRecord), n * 12); !c) {
            error = c.error();
            return false;
        }
        if (statusRecord)
            if (auto c = w5core_io::check_array(storedArrayPath(*statusRecord), n * 4); !c) {
                error = c.error();
                return false;
            }
    } else if (!QFileInfo::exists(storedArrayPath(pointsRecord))) {
        error = QStringLiteral("the data file %1 is missing").arg(pointsRecord.file);
        return false;
    }
    try {
        points.assign(3 * n, 0.0f);
        if (statusRecord)
            status.assign(n, VALID);
    } catch (const std::bad_alloc&) {
        error = QStringLiteral("not enough memory for %1 points").arg(n);
        return false;
    }
    if (n == 0)
        return true;
    if (auto r = w5core_io::read_array(storedArrayPath(pointsRecord), points.data(), n, 3, 4); !r) {
        error = r.error();
        return false;
    }
    if (statusRecord)
        if (auto r = w5core_io::read_array(storedArrayPath(*statusRecord), status.data(), n, 1, 4); !r) {
            error = r.error();
            return false;
        }
    return true;
}

// Brings back the backed-up points, preferring the copy in memory to the stored one. Everything is
// collected in local vectors and swapped in at the end, so a failed read leaves the cloud as it
// was.
bool UnstructuredPointCloud::loadBackup(bool restoreStatus)
{
    std::lock_guard lock(dataMutex());
    zk::utils::uninitialised_vector<float> points;
    zk::utils::uninitialised_vector<PointStatus> status;
    if (!m_memoryBackupPoints.empty()) {
        points = m_memoryBackupPoints;
        status = m_memoryBackupStatus;
    } else {
        const array_record* backupPointsRecord = findStoredArray(QStringLiteral("backup_points"));
        if (!backupPointsRecord)
            return false;
        const array_record* backupStatusRecord = findStoredArray(QStringLiteral("backup_status"));
        QString error;
        if (!readStoredPoints(*backupPointsRecord, backupStatusRecord, points, status, error)) {
            reportLoadFailure(storedArrayPath(*backupPointsRecord), error);
            return false;
        }
    }
    const std::size_t n = points.size() / 3;
    // The current statuses are kept only if their number fits the backup. If the cloud was resized
    // from 1000 to 800 points since, neither its 800 statuses nor a stored array of 800 fits, and
    // those saved with the backup stay in use.
    if (!restoreStatus) {
        // Keep the current statuses; an unloaded cloud takes them from its stored array.
        if (m_resident && m_status.size() == n)
            status = m_status;
        else if (const array_record* s = findStoredArray(QStringLiteral("status"));
                 s && s->count == n && n > 0) {
            // Read into a vector of its own, so that a failed read cannot leave `status` partly
            // overwritten.
            zk::utils::uninitialised_vector<PointStatus> stored(n);
            if (w5core_io::read_array(storedArrayPath(*s), stored.data(), n, 1, 4))
                status.swap(stored);
        }
    }
    // Last resort for a backup without usable statuses: every point becomes valid, which keeps
    // both arrays equally long.
    if (status.size() != n)
        status.assign(n, VALID);

    unloadKdtree();
    m_points.swap(points);
    m_status.swap(status);
    m_resident = true;
    m_drawable.clear();
    recompute_num_valid_points();
    computeBoundingBox();
    // Marks the resident layers as changed too; their values are not part of the backup and stay
    // as they are.
    setModifiedBinaries();
    return true;
}

// ---- persistence ----

bool UnstructuredPointCloud::readDescription(
    const QDomElement& root, const std::vector<array_record>& arrays, QString& error)
{
    // Works in two phases: everything is parsed into locals first and applied once no check can
    // fail any more, so a rejected description leaves the cloud untouched.
    const QDomElement cloud = root.firstChildElement(QStringLiteral("Cloud"));
    if (cloud.isNull()) {
        error = QStringLiteral("no cloud element");
        return false;
    }
    // The valid count may be missing and then reads as 0, but it may not exceed the number of
    // points.
    std::uint32_t count = 0, valid = 0;
    if (!parse_u32(cloud.attribute(QStringLiteral("points")), count)
        || !parse_u32(cloud.attribute(QStringLiteral("validPoints"), QStringLiteral("0")), valid)
        || valid > count) {
        error = QStringLiteral("invalid point count");
        return false;
    }
    const auto find = [&](const QString& role, const QString& layer = QString()) -> const array_record* {
        for (const auto& r : arrays)
            if (r.role == role && r.layer == layer)
                return &r;
        return nullptr;
    };
    const array_record* pointsRecord = find(QStringLiteral("points"));
    const array_record* statusRecord = find(QStringLiteral("status"));
    if (!pointsRecord || pointsRecord->type != QLatin1String("3f") || pointsRecord->count != count) {
        error = QStringLiteral("the point array is missing or does not hold %1 points").arg(count);
        return false;
    }
    if (!statusRecord || statusRecord->type != QLatin1String("1i") || statusRecord->count != count) {
        error = QStringLiteral("the status array is missing or does not hold %1 values").arg(count);
        return false;
    }
    // Backups are optional, and only their type is checked here: their count may differ from the
    // cloud's, since the cloud may have been resized after the backup.
    const array_record* backupPointsRecord = find(QStringLiteral("backup_points"));
    const array_record* backupStatusRecord = find(QStringLiteral("backup_status"));
    if ((backupPointsRecord && backupPointsRecord->type != QLatin1String("3f"))
        || (backupStatusRecord && backupStatusRecord->type != QLatin1String("1i"))) {
        error = QStringLiteral("invalid backup array");
        return false;
    }

    Eigen::AlignedBox3d box;
    if (!w5core_xml::parse_box(cloud, box)) {
        error = QStringLiteral("invalid bounding box");
        return false;
    }

    std::vector<layer_description> layers;
    for (QDomElement l
         = root.firstChildElement(QStringLiteral("Layers")).firstChildElement(QStringLiteral("Layer"));
         !l.isNull(); l = l.nextSiblingElement(QStringLiteral("Layer"))) {
        layer_description d;
        d.name = l.attribute(QStringLiteral("name"));
        d.tag = l.attribute(QStringLiteral("type"));
        bool ok = false;
        d.semantics = l.attribute(QStringLiteral("semantics"), QStringLiteral("0")).toInt(&ok);
        if (!ok || !ColorType::isValidTypeTag(d.tag) || !w5core_xml::finite_attribute_or(l, "min", d.min, 0)
            || !w5core_xml::finite_attribute_or(l, "max", d.max, 0)
            || !w5core_xml::finite_attribute_or(l, "minMapped", d.minMapped, 0)
            || !w5core_xml::finite_attribute_or(l, "maxMapped", d.maxMapped, 0)) {
            error = QStringLiteral("invalid layer \"%1\"").arg(d.name);
            return false;
        }
        if (std::any_of(layers.begin(), layers.end(), [&](const auto& o) { return o.name == d.name; })) {
            error = QStringLiteral("layer \"%1\" is listed twice").arg(d.name);
            return false;
        }
        const QDomElement scale = l.firstChildElement(QStringLiteral("ColorScale"));
        if (!scale.isNull() && !d.scale.parseNode(scale)) {
            error = QStringLiteral("invalid colour scale of layer \"%1\"").arg(d.name);
            return false;
        }
        const array_record* r = find(QStringLiteral("layer"), d.name);
        // Missing or mismatched data costs just this layer, whereas malformed attributes above
        // reject the whole description.
        if (!r || r->type != d.tag) {
            W5_LOG(w5core_log::error, "Layer {} of {} has no data of type {}: dropped", d.name, getFilePath(),
                d.tag);
            continue;
        }
        if (r->count != count) {
            W5_LOG(w5core_log::error, "Layer {} of {} has {} values for {} points: dropped", d.name,
                getFilePath(), r->count, count);
            continue;
        }
        d.file = r->file;
        // The cast loses nothing, as the count has just been found equal to the 32-bit point
        // count.
        d.count = static_cast<std::uint32_t>(r->count);
        layers.push_back(std::move(d));
    }

    // Everything parsed: apply.
    const QString dataDir = QFileInfo(getFilePath()).absolutePath() + QLatin1Char('/')
        + QFileInfo(getFilePath()).completeBaseName() + QStringLiteral("_data");
    m_storedCount = count;
    // With points in memory the valid count belongs to their statuses, which may be newer than the
    // description.
    if (!m_resident)
        m_numValid = valid;
    m_bbox = box;
    m_sensor = cloud.attribute(QStringLiteral("sensor"));

    std::vector<std::unique_ptr<ColorType>> next;
    for (const auto& d : layers) {
        std::unique_ptr<ColorType> layer;
        // A layer with the same name and type is taken over instead of recreated, so its loaded
        // values and the pointers callers hold survive a second read. The entry left behind in
        // m_layers is null, hence the tests of `existing`.
        for (auto& existing : m_layers)
            if (existing && existing->getColorName() == d.name && existing->getTypeTag() == d.tag)
                layer = std::move(existing);
        if (!layer)
            layer = std::make_unique<ColorType>(d.name, d.tag);
        layer->m_owner = this;
        layer->semantics = d.semantics;
        layer->m_min = d.min;
        layer->m_max = d.max;
        layer->m_minMapped = d.minMapped;
        layer->m_maxMapped = d.maxMapped;
        layer->m_scale = d.scale;
        // The folder lies beside the description and is named after it without its last suffix:
        // hall.v2.rup gives hall.v2_data.
        layer->m_pathName = dataDir;
        // The values of a changed layer no longer match the stored file, so its location and file
        // count are not touched.
        if (!layer->m_dirty) {
            layer->m_location = dataDir + QLatin1Char('/') + d.file;
            layer->m_fileCount = d.count;
        }
        next.push_back(std::move(layer));
    }
    // Layers made in memory and not yet saved stay.
    for (auto& existing : m_layers)
        if (existing && existing->is_data_loaded() && existing->isModified())
            next.push_back(std::move(existing));
    // Whatever was not moved to `next` is destroyed here: layers the description no longer lists
    // that are unloaded or unchanged.
    m_layers = std::move(next);
    return true;
}

void UnstructuredPointCloud::writeDescription(
    QDomDocument& doc, QDomElement& root, const save_context& ctx) const
{
    // The count comes from the array registered in this save, not from memory: when changes are
    // not being written, the file still holds the older number of points. The arrays must
    // therefore be registered before the description is written.
    const array_record* pointsRecord = ctx.find(QStringLiteral("points"));
    QDomElement cloud = doc.createElement(QStringLiteral("Cloud"));
    cloud.setAttribute(QStringLiteral("points"), QString::number(pointsRecord ? pointsRecord->count : 0));
    // Capped because readDescription refuses more valid points than points. If 1200 points are
    // valid in memory but the stored array of 1000 is kept, 1000 is written.
    cloud.setAttribute(QStringLiteral("validPoints"),
        QString::number(std::min<std::uint64_t>(m_numValid, pointsRecord ? pointsRecord->count : 0)));
    cloud.setAttribute(QStringLiteral("sensor"), m_sensor);
    w5core_xml::append_box(doc, cloud, m_bbox);
    root.appendChild(cloud);

    QDomElement layers = doc.createElement(QStringLiteral("Layers"));
    for (const auto& layer : m_layers) {
        if (!ctx.find(QStringLiteral("layer"), layer->getColorName()))
            continue; // not on disk yet
        QDomElement l = doc.createElement(QStringLiteral("Layer"));
        l.setAttribute(QStringLiteral("name"), layer->getColorName());
        l.setAttribute(QStringLiteral("type"), layer->getTypeTag());
        l.setAttribute(QStringLiteral("semantics"), layer->semantics);
        l.setAttribute(QStringLiteral("min"), w5core_xml::number_text(layer->m_min));
        l.setAttribute(QStringLiteral("max"), w5core_xml::number_text(layer->m_max));
        l.setAttribute(QStringLiteral("minMapped"), w5core_xml::number_text(layer->m_minMapped));
        l.setAttribute(QStringLiteral("maxMapped"), w5core_xml::number_text(layer->m_maxMapped));
        if (layer->m_scale.is_valid())
            l.appendChild(layer->m_scale.writeNode(doc));
        layers.appendChild(l);
    }
    root.appendChild(layers);
}

// Reads points and statuses only; layers load their own values on demand. The old arrays are
// replaced after both reads have succeeded, and nothing is marked modified, as memory now equals
// the files.
bool UnstructuredPointCloud::loadBinaries(const std::vector<array_record>& arrays, QString& error)
{
    const array_record* pointsRecord = nullptr;
    const array_record* statusRecord = nullptr;
    for (const auto& r : arrays) {
        if (r.role == QLatin1String("points"))
            pointsRecord = &r;
        else if (r.role == QLatin1String("status"))
            statusRecord = &r;
    }
    if (!pointsRecord || !statusRecord) {
        error = QStringLiteral("the point or status array is missing");
        return false;
    }
    zk::utils::uninitialised_vector<float> points;
    zk::utils::uninitialised_vector<PointStatus> status;
    if (!readStoredPoints(*pointsRecord, statusRecord, points, status, error))
        return false;
    unloadKdtree();
    m_points.swap(points);
    m_status.swap(status);
    m_resident = true;
    m_drawable.clear();
    recompute_num_valid_points();
    return true;
}

// Frees the arrays without saving, so unsaved changes to points and layers are lost. Swapping with
// empty containers returns the memory at once.
void UnstructuredPointCloud::unloadBinaries()
{
    unloadKdtree();
    decltype(m_points)().swap(m_points);
    decltype(m_status)().swap(m_status);
    std::vector<std::uint32_t>().swap(m_drawable);
    m_resident = false;
    // An unsaved resize may have changed the count in memory; from here on the stored array
    // decides what getNumPoints reports.
    if (const array_record* r = findStoredArray(QStringLiteral("points")))
        m_storedCount = static_cast<std::uint32_t>(r->count);
    // Layers without a file cannot come back; the others free their values.
    std::erase_if(m_layers, [](const std::unique_ptr<ColorType>& layer) {
        if (layer->m_location.isEmpty() || !QFileInfo::exists(layer->m_location))
            return true;
        layer->freeValues();
        // The changed values are gone, and the next read gives those in the file, so nothing is
        // left to write.
        layer->m_dirty = false;
        return false;
    });
}

// Handles three cases in order: a backup requested by backupPoints, a backup in memory that a full
// save now writes out, and otherwise the stored backup, which is carried over unchanged.
bool UnstructuredPointCloud::saveBackupArrays(save_context& ctx, QString& error)
{
    const auto check = [&](const tl::expected<void, QString>& result) { return succeeded(result, error); };
    const array_record backupPoints { QStringLiteral("backup_points"), QString(), QString(), 0, 3,
        QStringLiteral("3f"), 0 };
    const array_record backupStatus { QStringLiteral("backup_status"), QString(), QString(), 0, 1,
        QStringLiteral("1i"), 0 };
    if (m_backupRequested) {
        if (m_resident) {
            array_record p = backupPoints, s = backupStatus;
            p.count = s.count = m_status.size();
            return check(ctx.write(p, QStringLiteral("backup_points"), m_points.data(), 4))
                && check(ctx.write(s, QStringLiteral("backup_status"), m_status.data(), 4));
        }
        // With the points unloaded, the stored arrays serve as the source of the backup, so
        // nothing has to be read into memory.
        const array_record* storedPoints = findStoredArray(QStringLiteral("points"));
        const array_record* storedStatus = findStoredArray(QStringLiteral("status"));
        if (!storedPoints || !storedStatus) {
            error = QStringLiteral("no points to back up");
            return false;
        }
        array_record p = backupPoints, s = backupStatus;
        p.count = storedPoints->count;
        s.count = storedStatus->count;
        return check(ctx.keep(p, storedArrayPath(*storedPoints), QStringLiteral("backup_points"), 4, true))
            && check(ctx.keep(s, storedArrayPath(*storedStatus), QStringLiteral("backup_status"), 4, true));
    }
    if (!m_memoryBackupPoints.empty() && ctx.writeDirty) {
        array_record p = backupPoints, s = backupStatus;
        p.count = s.count = m_memoryBackupStatus.size();
        if (!check(ctx.write(p, QStringLiteral("backup_points"), m_memoryBackupPoints.data(), 4))
            || !check(ctx.write(s, QStringLiteral("backup_status"), m_memoryBackupStatus.data(), 4)))
            return false;
        // The copy in memory is freed on commit and not before, so that a save failing later still
        // leaves a backup.
        ctx.onCommit.push_back([this] {
            decltype(m_memoryBackupPoints)().swap(m_memoryBackupPoints);
            decltype(m_memoryBackupStatus)().swap(m_memoryBackupStatus);
        });
        return true;
    }
    for (const auto* stored : { findStoredArray(QStringLiteral("backup_points")),
             findStoredArray(QStringLiteral("backup_status")) })
        if (stored && !check(ctx.keep(*stored, storedArrayPath(*stored), stored->role, 4)))
            return false;
    return true;
}

bool UnstructuredPointCloud::saveBinaries(save_context& ctx, QString& error)
{
    const auto check = [&](const tl::expected<void, QString>& result) { return succeeded(result, error); };
    // Main arrays are written only when they are in memory, the save covers changed data, and
    // either everything is wanted or they have changed. In all other cases the stored files are
    // listed again.
    const bool writeMain = m_resident && ctx.writeDirty && (ctx.all || isModifiedBinaries());
    array_record pointsRecord { QStringLiteral("points"), QString(), QString(), getNumPoints(), 3,
        QStringLiteral("3f"), 0 };
    array_record statusRecord { QStringLiteral("status"), QString(), QString(), getNumPoints(), 1,
        QStringLiteral("1i"), 0 };
    if (writeMain) {
        if (!check(ctx.write(pointsRecord, QStringLiteral("points"), m_points.data(), 4))
            || !check(ctx.write(statusRecord, QStringLiteral("status"), m_status.data(), 4)))
            return false;
    } else {
        const array_record* storedPoints = findStoredArray(QStringLiteral("points"));
        const array_record* storedStatus = findStoredArray(QStringLiteral("status"));
        if (!storedPoints || !storedStatus) {
            error = QStringLiteral("no point data to save");
            return false;
        }
        // The record started with the count in memory, which may differ from that of the kept file
        // after an unsaved resize.
        pointsRecord.count = storedPoints->count;
        statusRecord.count = storedStatus->count;
        if (!check(ctx.keep(pointsRecord, storedArrayPath(*storedPoints), QStringLiteral("points"), 4))
            || !check(ctx.keep(statusRecord, storedArrayPath(*storedStatus), QStringLiteral("status"), 4)))
            return false;
    }

    for (const auto& owned : m_layers) {
        ColorType* layer = owned.get();
        array_record record { QStringLiteral("layer"), layer->getColorName(), QString(),
            layer->getNumPoints(), layer->getNumChannels(), layer->getTypeTag(), 0 };
        const QString base = layer->defaultFileName();
        const std::uint64_t componentSize = ColorType::elementSize(layer->getElementType());
        const bool hasFile = !layer->m_location.isEmpty() && QFileInfo::exists(layer->m_location);
        // Also true for an unchanged layer whose file has disappeared: its values in memory are
        // then the only copy.
        const bool wroteValues
            = layer->is_data_loaded() && ctx.writeDirty && (ctx.all || layer->isModified() || !hasFile);
        if (wroteValues) {
            if (!check(ctx.write(record, base, layer->m_values.data(), componentSize)))
                return false;
            // The old file is only noted here and not deleted, since the save may still fail.
            if (!layer->m_location.isEmpty())
                ctx.superseded.push_back(layer->m_location);
        } else if (hasFile) {
            // Unchanged values, or changes that wait for a full save: list the stored file.
            record.count = layer->m_fileCount;
            if (!check(ctx.keep(record, layer->m_location, base, componentSize)))
                return false;
        } else
            continue; // values not on disk yet and not written by this save
        // The entry that write or keep has just added. It is copied because the list grows with
        // the next array and may move.
        const array_record saved = ctx.records.back();
        // The layer takes its new location and loses its changed mark on commit, so a failed save
        // leaves it pointing at the old file and still marked. The callback holds a plain pointer:
        // the layer must not be removed between this call and the commit.
        ctx.onCommit.push_back(
            [layer, path = ctx.pathOf(saved), count = saved.count, dir = ctx.dataDir, wroteValues] {
                layer->m_location = path;
                layer->m_fileCount = static_cast<std::uint32_t>(count);
                layer->m_pathName = dir;
                if (wroteValues)
                    layer->m_dirty = false;
            });
    }
    return saveBackupArrays(ctx, error);
}

// Makes a deep copy, including layer values. `other` must be a different cloud, as the layers here
// are cleared before those of `other` are copied.
void UnstructuredPointCloud::copyFrom(const UnstructuredPointCloud& other)
{
    // Takes both locks in one step, so that two clouds copying from each other at the same time
    // cannot deadlock.
    std::scoped_lock lock(dataMutex(), other.dataMutex());
    // An unloaded source has to be loaded before it can be copied, which changes it; it stays
    // loaded afterwards.
    auto& source = const_cast<UnstructuredPointCloud&>(other);
    m_points = other.m_points;
    m_status = other.m_status;
    m_resident = other.m_resident;
    if (!m_resident && source.load()) {
        m_points = other.m_points;
        m_status = other.m_status;
        m_resident = true;
    }
    m_storedCount = static_cast<std::uint32_t>(m_status.size());
    m_numValid = other.m_numValid;
    m_bbox = other.m_bbox;
    m_sensor = other.m_sensor;
    setName(other.name());
    setModelView(other.getModelView());
    // Each target is duplicated, so later edits to one cloud don't show in the other. They are
    // added to the targets already held here.
    for (const auto& t : other.targets())
        if (t)
            targets().push_back(std::make_shared<TargetPoint>(*t));
    const QVariantMap metadata = other.metadata();
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        setMetadata(it.key(), it.value());
    m_layers.clear();
    for (const auto& layer : other.m_layers) {
        std::unique_ptr<ColorType> copy(layer->clone_with_metadata());
        // If the values cannot be read, the layer is still copied, but with its metadata alone.
        if (layer->readData()) {
            copy->m_values = layer->m_values;
            copy->m_count = layer->m_count;
            copy->m_resident = true;
            // Marked changed so that the next save writes the values to files belonging to the
            // copy.
            copy->m_dirty = true;
        }
        copy->m_owner = this;
        m_layers.push_back(std::move(copy));
    }
    setModifiedBinaries();
    setModifiedAttributes();
}
