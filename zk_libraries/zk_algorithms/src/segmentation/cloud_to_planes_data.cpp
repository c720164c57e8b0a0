/*
 * Stores a plane segmentation in a tagged binary file, reads it back, and derives outlines and
 * shapes for its planes. A region lists positions among the cloud's valid points, and a hull lists
 * positions within its region, so hulls stay usable when a plane's pose changes.
 * compute_convex_hulls has to run before a plane is resized or its shape is evaluated, and again
 * after a load, which drops the hulls. Both of those steps measure the hull in the plane's own
 * frame and then overwrite its pose and extents.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>

#include "../algorithms_log.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_math/constants.hpp>
#include <zk_math/intersection.hpp>
#include <zk_math/triangle2.hpp>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/utils_error.hpp>

#include <gte/convex_hull2.hpp>

#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointIterators.h>

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zk::segmentation {

namespace {

static_assert(std::endian::native == std::endian::little, "the file is written in the machine's byte order");

constexpr std::size_t c2pd_tag_size = 8;
// A path holds at most this many bytes, so at most as many UTF-16 code units.
constexpr std::int64_t c2pd_max_path_units = 4096;
// Smallest plane record: tag, pose, two extents, count and the positions' tag.
constexpr qint64 c2pd_min_plane_bytes = 8 + 128 + 8 + 8 + 4 + 8;

std::error_code c2pd_io_error()
{
    return std::make_error_code(std::errc::io_error);
}

tl::unexpected<std::error_code> c2pd_fail(zk::algorithms_error e)
{
    return tl::unexpected(zk::make_error_code(e));
}

// Writer with a sticky error: the first short write clears m_ok and later writes do nothing, so
// save can emit the whole file and check ok() once at the end.
class c2pd_writer
{
public:
    explicit c2pd_writer(QSaveFile& file)
        : m_file(file)
    { }
    void bytes(const void* data, qint64 size)
    {
        // The size test lets an empty vector, whose data() may be null, pass without touching the
        // file.
        if (m_ok && size > 0)
            m_ok = m_file.write(static_cast<const char*>(data), size) == size;
    }
    // Writes exactly eight characters and no terminator, so a tag literal must be at least that
    // long.
    void tag(const char* t) { bytes(t, c2pd_tag_size); }
    template<class T> void value(const T& v) { bytes(&v, sizeof(T)); }
    bool ok() const { return m_ok; }

private:
    QSaveFile& m_file;
    bool m_ok = true;
};

// Reader without an error state. A failed read shows up as zero values or as a tag that does not
// match, so load relies on its tag and size checks to notice a truncated file.
class c2pd_reader
{
public:
    explicit c2pd_reader(QFile& file)
        : m_file(file)
    { }
    // Short reads leave the destination as it was.
    void bytes(void* data, qint64 size)
    {
        if (size > 0)
            m_file.read(static_cast<char*>(data), size);
    }
    bool tag_is(const char* expected)
    {
        // When nothing can be read, the buffer still holds the previous tag. That is a mismatch as
        // long as a caller does not expect the same tag twice in a row, which load never does.
        bytes(m_tag.data(), c2pd_tag_size);
        return last_tag_is(expected);
    }
    // Compares the tag already read without consuming more bytes, which allows trying a second
    // name for an optional section.
    bool last_tag_is(const char* expected) const { return std::memcmp(m_tag.data(), expected, c2pd_tag_size) == 0; }
    template<class T> T value()
    {
        // Zero-initialised so that a failed read yields 0 rather than an indeterminate value.
        T v {};
        bytes(&v, sizeof(T));
        return v;
    }
    qint64 left() const { return m_file.size() - m_file.pos(); }

private:
    QFile& m_file;
    std::array<char, c2pd_tag_size> m_tag {};
};

} // namespace

cloud_to_planes_data::cloud_to_planes_data() = default;

cloud_to_planes_data::~cloud_to_planes_data() = default;

tl::expected<void, std::error_code> cloud_to_planes_data::save()
{
    // Both lists are written in one loop under a single count, so they must pair up one to one.
    ZK_RELEASE_ASSERT(m_regions.size() == m_result_planes.size(), zk::utils::assertion_kind::precondition);
    if (m_segmentation_filepath.isEmpty())
        return tl::unexpected(zk::make_error_code(zk::utils_error::file_not_found));
    // A longer path could not be loaded back.
    if (m_cloud_filepath.size() > c2pd_max_path_units)
        return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // save leaves an earlier file intact.
    QSaveFile file(m_segmentation_filepath);
    if (!file.open(QIODevice::WriteOnly))
        return tl::unexpected(c2pd_io_error());
    c2pd_writer out(file);
    out.tag("PlaneSgm");
    out.value(static_cast<std::int64_t>(m_regions.size()));
    out.tag("CloudFpt");
    // The length counts UTF-16 units, not bytes: a path of 6 units is followed by 12 bytes.
    out.value(static_cast<std::int64_t>(m_cloud_filepath.size()));
    out.bytes(m_cloud_filepath.utf16(), 2 * qint64(m_cloud_filepath.size()));
    for (std::size_t i = 0; i < m_result_planes.size(); ++i) {
        const result_plane& plane = m_result_planes[i];
        out.tag("RetPlane");
        out.bytes(plane.pose.data(), 16 * sizeof(double));
        out.value(plane.half_extent_x);
        out.value(plane.half_extent_y);
        // The count is taken from the region itself, not from points_count, so it matches the
        // positions that follow.
        out.value(static_cast<std::int32_t>(m_regions[i].size()));
        out.tag("PointSeq");
        out.bytes(m_regions[i].data(), 4 * qint64(m_regions[i].size()));
    }
    // The shapes section is optional and is written only when there is one shape per plane. Each
    // takes four bytes in the file, so the enum's size is part of the format.
    if (m_shapes.size() == m_result_planes.size()) {
        out.tag("ShapesNF");
        out.bytes(m_shapes.data(), 4 * qint64(m_shapes.size()));
    }
    out.tag("EndPlSgm");
    if (!out.ok()) {
        file.cancelWriting();
        return tl::unexpected(c2pd_io_error());
    }
    if (!file.flush() || !file.commit())
        return tl::unexpected(c2pd_io_error());
    ZK_ALG_LOG_USER(zk::algorithms::detail::log_info, "{}",
        QCoreApplication::translate("zk::segmentation::cloud_to_planes_data",
            "Cloud into planes segmentation correctly saved to \"%1\".")
            .arg(m_segmentation_filepath)
            .toStdString());
    return {};
}

tl::expected<void, std::error_code> cloud_to_planes_data::load()
{
    using zk::algorithms_error;
    // The old planes are dropped before the file is opened, so a failed load does not keep them;
    // it may leave the new lists partly filled.
    m_regions.clear();
    m_result_planes.clear();
    // Hulls of the planes being replaced would no longer match them.
    m_convex_hulls.clear();
    QFile file(m_segmentation_filepath);
    if (!file.open(QIODevice::ReadOnly))
        return tl::unexpected(c2pd_io_error());
    c2pd_reader in(file);
    if (!in.tag_is("PlaneSgm"))
        return c2pd_fail(algorithms_error::segmentation_start_tag_missing);
    // A plane record takes at least 164 bytes. With 1000 bytes left the division gives 6, so a
    // count of 7 is refused before any memory is reserved. Dividing, rather than multiplying n,
    // also avoids overflow on a huge count.
    const auto n = in.value<std::int64_t>();
    // Counts are checked against the bytes left before anything is sized from them: a count that
    // cannot fit gives the error of the tag it would swallow.
    if (n < 0 || (n > 0 && n > in.left() / c2pd_min_plane_bytes))
        return c2pd_fail(algorithms_error::result_plane_tag_missing);
    m_regions.assign(static_cast<std::size_t>(n), {});
    m_result_planes.assign(static_cast<std::size_t>(n), result_plane {});
    if (!in.tag_is("CloudFpt"))
        return c2pd_fail(algorithms_error::cloud_filepath_tag_missing);
    const auto length = in.value<std::int64_t>();
    // Smallest number of bytes that must follow the path: the plane records, or just the end tag
    // when there are none. Two planes need 328 bytes.
    const qint64 after_path = n > 0 ? n * c2pd_min_plane_bytes : 8;
    if (length < 0 || length > c2pd_max_path_units || length > (in.left() - after_path) / 2)
        return c2pd_fail(n > 0 ? algorithms_error::result_plane_tag_missing : algorithms_error::segmentation_end_tag_missing);
    m_cloud_filepath.resize(static_cast<int>(length));
    in.bytes(m_cloud_filepath.data(), 2 * length);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!in.tag_is("RetPlane"))
            return c2pd_fail(algorithms_error::result_plane_tag_missing);
        result_plane& plane = m_result_planes[static_cast<std::size_t>(i)];
        in.bytes(plane.pose.data(), 16 * sizeof(double));
        plane.half_extent_x = in.value<double>();
        plane.half_extent_y = in.value<double>();
        plane.points_count = in.value<std::int32_t>();
        if (!in.tag_is("PointSeq"))
            return c2pd_fail(algorithms_error::point_sequence_tag_missing);
        // Bytes still needed after this region: the later planes at their smallest plus the end
        // tag. For the first of three planes that is 2 * 164 + 8 = 336, so with 736 bytes left at
        // most 100 positions are accepted.
        const qint64 rest = (n - 1 - i) * c2pd_min_plane_bytes + 8;
        if (plane.points_count < 0 || plane.points_count > (in.left() - rest) / 4)
            return c2pd_fail(i + 1 < n ? algorithms_error::result_plane_tag_missing
                                       : algorithms_error::segmentation_end_tag_missing);
        auto& region = m_regions[static_cast<std::size_t>(i)];
        region.resize(static_cast<std::size_t>(plane.points_count));
        in.bytes(region.data(), 4 * qint64(plane.points_count));
    }
    // The tag after the last plane is either the end or the optional shapes section. It has been
    // consumed by now, so the second test looks at the stored tag; after the shapes the end tag is
    // read afresh.
    bool end = in.tag_is("EndPlSgm");
    if (!end && in.last_tag_is("ShapesNF")) {
        if (4 * n > in.left())
            return c2pd_fail(algorithms_error::segmentation_end_tag_missing);
        m_shapes.resize(static_cast<std::size_t>(n), shape_on_plane::rectangle);
        in.bytes(m_shapes.data(), 4 * n);
        end = in.tag_is("EndPlSgm");
    }
    if (!end)
        return c2pd_fail(algorithms_error::segmentation_end_tag_missing);
    ZK_ALG_LOG_USER(zk::algorithms::detail::log_info, "{}",
        QCoreApplication::translate("zk::segmentation::cloud_to_planes_data",
            "Cloud into planes segmentation correctly read from \"%1\".")
            .arg(m_segmentation_filepath)
            .toStdString());
    return {};
}

// Outlines

namespace {

using c2pd_vec2 = Eigen::Vector2d;

// Angles are compared through cosines: for unit vectors a dot product of at least cos(3 degrees),
// about 0.9986, means they differ by at most 3 degrees.
const double c2pd_cos3 = std::cos(3.0 * zk::math::constants<double>::DEG_TO_RAD);
const double c2pd_cos6 = std::cos(6.0 * zk::math::constants<double>::DEG_TO_RAD);

// One edge of a hull polygon: from vertex start to the next one (the last to the first).
struct c2pd_hull_edge
{
    c2pd_vec2 direction = c2pd_vec2::Zero(); // unit; the raw difference when the edge has no length
    // Index into the polygon's vertices, so it still finds the edge's line after the edges are
    // sorted.
    std::int32_t start = 0;
    double length = 0.0;
    double weight = 0.0;
};

// The maxCHedges dominant edges of a convex polygon, heaviest first. An edge weighs its length plus
// the lengths of the nearly collinear edges next to it, so a side broken into short pieces still
// counts as one; of edges within 20 degrees of each other only the heaviest is kept. chull may end
// with fewer edges when the polygon has fewer directions far enough apart.
void simplify_convex_hull(const std::vector<c2pd_vec2>& vertices, std::vector<c2pd_hull_edge>& edges,
    std::vector<const c2pd_hull_edge*>& chull, double& perimeter, std::size_t maxCHedges)
{
    ZK_RELEASE_ASSERT(chull.size() == 0, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(edges.size() == 0, zk::utils::assertion_kind::precondition);
    perimeter = 0.0;
    const std::size_t n = vertices.size();
    if (n < 3)
        return;
    edges.reserve(n);
    for (std::size_t e = 0; e < n; ++e) {
        const std::size_t next = e + 1 < n ? e + 1 : 0;
        c2pd_hull_edge edge;
        const c2pd_vec2 d = vertices[next] - vertices[e];
        edge.length = d.norm();
        // A zero direction has dot product 0 with every other edge, below the cosine limits, so an
        // edge without length never counts as collinear and stops the walks below.
        edge.direction = edge.length > 0.0 ? c2pd_vec2(d / edge.length) : d;
        edge.start = static_cast<std::int32_t>(e);
        perimeter += edge.length;
        edges.push_back(edge);
    }

    std::vector<double> weights(n);
    for (std::size_t j = 0; j < n; ++j) {
        double weight = edges[j].length;
        std::size_t forward = 0;
        // Neighbours are compared with edge j itself, not with the edge before them, so a gentle
        // curve cannot chain into one long side. The counters stop the two walks from adding an
        // edge twice. Collinear pieces of 2, 3 and 5 each get weight 10.
        for (std::size_t k = (j + 1) % n; forward + 1 < n && edges[k].direction.dot(edges[j].direction) >= c2pd_cos3;
             k = (k + 1) % n, ++forward)
            weight += edges[k].length;
        for (std::size_t k = (j + n - 1) % n, backward = 0;
             forward + backward + 1 < n && edges[k].direction.dot(edges[j].direction) >= c2pd_cos3;
             k = (k + n - 1) % n, ++backward)
            weight += edges[k].length;
        weights[j] = weight;
    }
    for (std::size_t j = 0; j < n; ++j)
        edges[j].weight = weights[j];
    // The stable sort keeps edges of equal weight in polygon order, so ties resolve the same way
    // on each run.
    std::stable_sort(edges.begin(), edges.end(),
        [](const c2pd_hull_edge& a, const c2pd_hull_edge& b) { return a.weight > b.weight; });

    const double cos20 = std::cos(20.0 * zk::math::constants<double>::DEG_TO_RAD);
    const auto heavier = [](const c2pd_hull_edge* a, const c2pd_hull_edge* b) { return a->weight > b->weight; };
    chull.reserve(4);
    // chull points into edges, so edges must be complete and sorted by now, and must outlive chull
    // without being resized.
    chull.push_back(&edges[0]);
    for (std::size_t k = 1; k < edges.size(); ++k) {
        const c2pd_hull_edge* edge = &edges[k];
        if (chull.size() == maxCHedges && chull.back()->weight > edge->weight)
            continue;
        // The dot product is signed, so opposite parallel sides (dot -1) count as different
        // directions and can both be kept.
        const auto similar = std::find_if(chull.begin(), chull.end(),
            [&](const c2pd_hull_edge* c) { return c->direction.dot(edge->direction) >= cos20; });
        if (similar != chull.end()) {
            if (edge->weight > (*similar)->weight) {
                *similar = edge;
                std::stable_sort(chull.begin(), chull.end(), heavier);
            }
            continue;
        }
        const auto lighter
            = std::find_if(chull.begin(), chull.end(), [&](const c2pd_hull_edge* c) { return c->weight < edge->weight; });
        if (lighter != chull.end()) {
            chull.insert(lighter, edge);
            if (chull.size() > maxCHedges)
                chull.resize(maxCHedges);
        } else if (chull.size() < maxCHedges) {
            // Edges arrive heaviest first, so appending keeps chull in order of weight.
            chull.push_back(edge);
        }
    }
}

// Nearest point of segment a-b to p; a when the segment has no length.
c2pd_vec2 c2pd_nearest_on_segment(const c2pd_vec2& p, const c2pd_vec2& a, const c2pd_vec2& b)
{
    const c2pd_vec2 d = b - a;
    const double l2 = d.squaredNorm();
    if (!(l2 > 0.0))
        return a;
    // t is the fraction of the way from a to b, clamped to the segment. With a = (0,0), b = (4,0)
    // and p = (6,3) it is 24 / 16 = 1.5, clamped to 1, which gives b.
    const double t = std::clamp((p - a).dot(d) / l2, 0.0, 1.0);
    return a + t * d;
}

// True when p lies inside the triangle or on its sides, for either turn of the corners. Points
// within rounding of a side count as on it: hull vertices lie on the lines the corners come from.
bool c2pd_in_triangle(const c2pd_vec2& p, const std::array<c2pd_vec2, 3>& t)
{
    // For a point inside, the cross products with the three sides share one sign; which sign
    // depends on the turn of the corners. Only a mix of both signs means outside.
    bool negative = false, positive = false;
    for (int k = 0; k < 3; ++k) {
        const c2pd_vec2 side = t[(k + 1) % 3] - t[k];
        const c2pd_vec2 q = p - t[k];
        const double cross = side.x() * q.y() - side.y() * q.x();
        // The tolerance grows with the lengths involved, as the cross product does, so the test
        // behaves alike for small and large triangles.
        const double tolerance = 1e-9 * side.norm() * std::max(side.norm(), q.norm());
        negative = negative || cross < -tolerance;
        positive = positive || cross > tolerance;
    }
    return !(negative && positive);
}

// The cloud ready to hand out its valid points; false when it has none to give.
bool c2pd_ready_cloud(UnstructuredPointCloud* cloud)
{
    if (cloud == nullptr)
        return false;
    // Loads the points on demand; the pointer is tested again afterwards because a load that
    // reports success must also have delivered them.
    if (cloud->points() == nullptr && !cloud->load())
        return false;
    if (cloud->points() == nullptr)
        return false;
    // Points exist but the random-access range is empty, so the table of valid points has to be
    // computed before positions can be looked up.
    if (cloud->getNumPoints() > 0 && cloud->raConstEnd() - cloud->raConstBegin() == 0)
        cloud->computeDrawablePointIndexes();
    return true;
}

c2pd_vec2 c2pd_in_frame(const cloud_to_planes_data::result_plane& plane, const Eigen::Vector3f& p)
{
    // Dropping the local z projects the point onto the plane, leaving coordinates along its two
    // axes.
    return (plane.pose.inverse(Eigen::Affine) * p.cast<double>()).head<2>();
}

} // namespace

void cloud_to_planes_data::get_points_on_plane(const std::size_t& i, UnstructuredPointCloud* cloud,
    UpcRAIterator& begin, UpcRAIterator& end, std::vector<std::uint32_t>& indices) const
{
    // at() throws std::out_of_range for an unknown plane, the same type as for a bad position
    // below.
    const std::vector<std::uint32_t>& region = m_regions.at(i);
    if (cloud == nullptr || cloud->points() == nullptr)
        throw std::invalid_argument("the cloud of the plane segmentation has no points");
    const UpcRAIterator valid = cloud->raConstBegin();
    // Positions come from files too: each must name one of the cloud's valid points.
    const auto validCount = static_cast<std::uint64_t>(cloud->raConstEnd() - valid);
    indices.clear();
    indices.reserve(region.size());
    for (std::uint32_t k : region) {
        if (k >= validCount)
            throw std::out_of_range("a plane lists a point the cloud does not have");
        // Turns a position among the valid points into an index into the cloud. If the valid
        // indexes are 0, 2 and 5 and the range starts at position 0, region entry 2 becomes 5.
        indices.push_back(valid.validIndexes()[valid.m_position + k]);
    }
    begin = UpcRAIterator(cloud->points(), indices, 0);
    end = UpcRAIterator(cloud->points(), indices, static_cast<std::ptrdiff_t>(indices.size()));
    ZK_RELEASE_ASSERT(end - begin == static_cast<std::ptrdiff_t>(m_regions.at(i).size()),
        zk::utils::assertion_kind::postcondition);
}

void cloud_to_planes_data::compute_convex_hulls(UnstructuredPointCloud* cloud)
{
    // One empty hull per region is set up first, so a plane that fails below simply keeps no
    // outline and parallel iterations each write only their own element.
    m_convex_hulls.assign(m_regions.size(), {});
    // The cloud is loaded and indexed here, before the parallel loop, so the iterations need not
    // change it.
    if (!c2pd_ready_cloud(cloud)) {
        ZK_ALG_LOG(zk::algorithms::detail::log_error, "No plane outlines: the cloud {} has no points",
            cloud ? cloud->getFilePath().toStdString() : std::string());
        return;
    }
    const std::size_t planes = std::min(m_regions.size(), m_result_planes.size());
    w5std::BalancedParallelFor<>::run(
        std::uint64_t(0), std::uint64_t(planes),
        [&](std::uint64_t r) {
            UpcRAIterator begin, end;
            std::vector<std::uint32_t> indices;
            // A plane with a bad position is logged and skipped without stopping the others.
            try {
                get_points_on_plane(r, cloud, begin, end, indices);
            } catch (const std::out_of_range& e) {
                ZK_ALG_LOG(zk::algorithms::detail::log_warning, "Plane {} has no outline: {}", r, e.what());
                return;
            }
            ZK_RELEASE_ASSERT(static_cast<std::size_t>(end - begin) == m_regions.at(r).size(),
                zk::utils::assertion_kind::postcondition);
            std::vector<c2pd_vec2> positions;
            positions.reserve(indices.size());
            for (UpcRAIterator it = begin; it != end; ++it)
                positions.push_back(c2pd_in_frame(m_result_planes[r], *it));
            gte::ConvexHull2<double> hull;
            // Points on a line (or one point) give no outline; later steps treat the plane as
            // having none.
            if (!hull(positions, 1e-6)) {
                ZK_ALG_LOG(zk::algorithms::detail::log_warning,
                    "Plane {} has no outline: its points span no area", r);
                return;
            }
            std::vector<std::int32_t>& out = m_convex_hulls[r];
            out.reserve(hull.GetHull().size());
            // The hull's indices refer to positions, which follows the region's order, so they can
            // be stored as positions within the region.
            for (std::size_t v : hull.GetHull())
                out.push_back(static_cast<std::int32_t>(v));
        },
        1);
}

bool cloud_to_planes_data::measure_hull(std::size_t i, UnstructuredPointCloud* cloud,
    std::vector<Eigen::Vector2d>& polygon, Eigen::Vector2d& low, Eigen::Vector2d& high) const
{
    // Holds only once compute_convex_hulls has run for the current planes.
    ZK_RELEASE_ASSERT(m_convex_hulls.size() == m_result_planes.size(), zk::utils::assertion_kind::precondition);
    const std::vector<std::int32_t>& hull = m_convex_hulls.at(i);
    const result_plane& plane = m_result_planes.at(i);
    polygon.clear();
    if (hull.size() < 3 || !c2pd_ready_cloud(cloud))
        return false;
    UpcRAIterator begin, end;
    std::vector<std::uint32_t> indices;
    get_points_on_plane(i, cloud, begin, end, indices);
    polygon.reserve(hull.size());
    // The bounds start at the frame's origin, so the box takes in that origin as well as the hull.
    low = high = c2pd_vec2::Zero();
    for (std::int32_t v : hull) {
        // A hull may be older than the region it refers to, so each position is checked before
        // begin[v] is read.
        if (v < 0 || v >= end - begin)
            throw std::out_of_range("a plane's hull names a point the plane does not have");
        const c2pd_vec2 p = c2pd_in_frame(plane, begin[v]);
        low = low.cwiseMin(p);
        high = high.cwiseMax(p);
        polygon.push_back(p);
    }
    return true;
}

void cloud_to_planes_data::resize_plane_to_points(const std::size_t& i, UnstructuredPointCloud* cloud)
{
    std::vector<c2pd_vec2> polygon;
    c2pd_vec2 low, high;
    if (!measure_hull(i, cloud, polygon, low, high))
        return;
    result_plane& plane = m_result_planes[i];
    // Moves the plane's origin to the middle of the box while its axes stay put. Bounds (-1,-2)
    // and (3,2) give centre (1,0) and half extents 2 and 2, so the origin shifts by 1 along local
    // x.
    const c2pd_vec2 c = 0.5 * (low + high);
    plane.half_extent_x = high.x() - c.x();
    plane.half_extent_y = high.y() - c.y();
    plane.pose.translation() = plane.pose * Eigen::Vector3d(c.x(), c.y(), 0.0);
}

shape_on_plane cloud_to_planes_data::evalute_shape_and_get_bounding_rect(
    const std::size_t& i, UnstructuredPointCloud* cloud, std::vector<Eigen::Vector2d>& hull)
{
    std::vector<c2pd_vec2> polygon;
    c2pd_vec2 low, high;
    if (!measure_hull(i, cloud, polygon, low, high))
        return shape_on_plane::other;
    result_plane& plane = m_result_planes[i];
    // The polygon and everything derived from it stay in the frame the plane had on entry. This
    // copy is needed to map them back, because the pose is overwritten just below, whichever shape
    // is returned.
    const Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> entry = plane.pose;
    const c2pd_vec2 c = 0.5 * (low + high);
    const double hx = high.x() - c.x();
    const double hy = high.y() - c.y();
    plane.half_extent_x = hx;
    plane.half_extent_y = hy;
    plane.pose.translation() = entry * Eigen::Vector3d(c.x(), c.y(), 0.0);

    // How far each corner of the box is from the hull, and in which direction.
    const std::array<c2pd_vec2, 4> corners
        = { c2pd_vec2(low.x(), low.y()), c2pd_vec2(low.x(), high.y()), c2pd_vec2(high.x(), high.y()),
              c2pd_vec2(high.x(), low.y()) };
    std::array<double, 4> d {};
    std::array<c2pd_vec2, 4> u {};
    const std::size_t n = polygon.size();
    for (int k = 0; k < 4; ++k) {
        double best = std::numeric_limits<double>::infinity();
        c2pd_vec2 nearest = polygon[0];
        for (std::size_t j = 0; j < n; ++j) {
            const c2pd_vec2 q = c2pd_nearest_on_segment(corners[k], polygon[j], polygon[(j + 1) % n]);
            const double d2 = (q - corners[k]).squaredNorm();
            if (d2 < best) {
                best = d2;
                nearest = q;
            }
        }
        d[k] = std::sqrt(best);
        u[k] = d[k] > 0.0 ? c2pd_vec2((nearest - corners[k]) / d[k]) : c2pd_vec2::Zero();
    }
    // A corner counts as cut off when the hull stays farther away than 20% of the shorter half
    // extent, but at least 0.04. Half extents 1 and 0.5 give 0.1; 0.1 and 0.1 give 0.04, not 0.02.
    const double e = std::max(0.2 * std::min(hx, hy), 0.04);
    int cut = 0;
    for (double dk : d)
        cut += dk > e ? 1 : 0;
    if (cut == 0)
        return shape_on_plane::rectangle;

    // In a rectangle turned inside its box, the directions from two opposite corners to the hull
    // point at each other. The negated dot product is then near 1; the limit allows 6 degrees. A
    // zero direction gives 0 and fails.
    const bool across13 = -u[1].dot(u[3]) >= c2pd_cos6;
    const bool across02 = -u[0].dot(u[2]) >= c2pd_cos6;
    if (cut == 4 && (across13 || across02)) {
        ZK_ALG_LOG(zk::algorithms::detail::log_debug,
            "rotating a plane to match the rectangular shape. threshold: {}", e);
        // These directions are perpendicular to the hull's sides, so their difference is an axis
        // of the turned rectangle. For vertices (1,0), (0,1), (-1,0) and (0,-1), h is (1,-1)
        // normalised and both new half extents are about 0.707: product 0.5 against 1 for the box,
        // so the turned rectangle wins.
        c2pd_vec2 h = across13 ? c2pd_vec2(u[1] - u[3]) : c2pd_vec2(u[0] - u[2]);
        if (h.norm() > 0.0)
            h.normalize();
        const c2pd_vec2 g(-h.y(), h.x());
        c2pd_vec2 lo = c2pd_vec2::Zero(), hi = c2pd_vec2::Zero();
        for (const c2pd_vec2& p : polygon) {
            const c2pd_vec2 q((p - c).dot(h), (p - c).dot(g));
            lo = lo.cwiseMin(q);
            hi = hi.cwiseMax(q);
        }
        const c2pd_vec2 mid = 0.5 * (lo + hi);
        const double rx = hi.x() - mid.x();
        const double ry = hi.y() - mid.y();
        if (hx * hy > rx * ry) {
            // The turned rectangle: its centre back in the entry frame, then in the cloud's.
            const c2pd_vec2 centre = c + mid.x() * h + mid.y() * g;
            // The normal is kept, so the rectangle only turns within its own plane.
            const Eigen::Vector3d normal = entry.linear().col(2);
            const Eigen::Vector3d first = (entry.linear() * Eigen::Vector3d(h.x(), h.y(), 0.0)).normalized();
            plane.pose.linear().col(0) = first;
            plane.pose.linear().col(1) = normal.cross(first).normalized();
            plane.pose.linear().col(2) = normal;
            plane.pose.translation() = entry * Eigen::Vector3d(centre.x(), centre.y(), 0.0);
            plane.half_extent_x = rx;
            plane.half_extent_y = ry;
            return shape_on_plane::rectangle;
        }
        ZK_ALG_LOG(zk::algorithms::detail::log_debug, "The new bounding rectangle was bigger than the former.");
    }

    // The triangle of the three dominant hull edges.
    ZK_RELEASE_ASSERT(hull.size() == 0, zk::utils::assertion_kind::precondition);
    std::vector<c2pd_hull_edge> edges;
    std::vector<const c2pd_hull_edge*> chull;
    double perimeter = 0.0;
    // chull will point into edges, so both live in this scope until the corners are computed.
    simplify_convex_hull(polygon, edges, chull, perimeter, 3);
    if (chull.size() != 3)
        return shape_on_plane::other;
    hull.reserve(3);
    for (int k = 0; k < 3; ++k) {
        const c2pd_hull_edge& a = *chull[k];
        const c2pd_hull_edge& b = *chull[(k + 1) % 3];
        // Corners are where the lines of the sides meet, so they can lie outside the hull when the
        // points miss a triangle's tip. They are in the entry frame, and they remain in hull even
        // if a later test returns other.
        hull.push_back(zk::math::intersection::line_2d_intersection(
            polygon[a.start], a.direction, polygon[b.start], b.direction));
    }
    const zk::math::triangle2<double> triangle(hull[0], hull[1], hull[2]);
    // Lines meeting in one point give no triangle to test.
    if (!(triangle.m_lengths[0] > 0.0 || triangle.m_lengths[1] > 0.0 || triangle.m_lengths[2] > 0.0))
        return shape_on_plane::other;
    // Heron's formula: sides 3, 4 and 5 give s = 6 and an area of sqrt(6 * 3 * 2 * 1) = 6. The
    // absolute value keeps rounding on a very thin triangle from putting a negative number under
    // the root.
    const double s = 0.5 * triangle.perimeter();
    const double area = std::sqrt(std::abs(
        s * (s - triangle.m_lengths[0]) * (s - triangle.m_lengths[1]) * (s - triangle.m_lengths[2])));
    const std::array<c2pd_vec2, 3> t = { hull[0], hull[1], hull[2] };
    std::size_t inside = 0;
    for (const c2pd_vec2& p : polygon)
        inside += c2pd_in_triangle(p, t) ? 1 : 0;
    // More than half of the hull's vertices must lie in the triangle; exactly half, such as 3 of
    // 6, is not enough.
    if (static_cast<double>(inside) / static_cast<double>(n) <= 0.5)
        return shape_on_plane::other;
    double mx = 0.0, my = 0.0;
    for (const c2pd_vec2& corner : t) {
        mx = std::max(mx, std::abs(corner.x()));
        my = std::max(my, std::abs(corner.y()));
    }
    // Rejects triangles that reach far beyond the points. The box's area is 4 * hx * hy, so the
    // triangle must stay below 1.25 times that. With hx = 2 and hy = 1 the area must be under 10
    // and the corners within 4 and 2 of the entry origin along x and y.
    if (area >= 5.0 * hx * hy || mx > 2.0 * hx || my > 2.0 * hy)
        return shape_on_plane::other;
    return shape_on_plane::triangle;
}

} // namespace zk::segmentation
