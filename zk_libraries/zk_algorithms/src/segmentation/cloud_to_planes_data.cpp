#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>

#include "../algorithms_log.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/utils_error.hpp>

#include <QFile>
#include <QSaveFile>

#include <array>
#include <bit>
#include <cstring>

namespace zk::segmentation {

namespace {

static_assert(std::endian::native == std::endian::little, "the file is written in the machine's byte order");

constexpr std::size_t c2pd_tag_size = 8;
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

class c2pd_writer
{
public:
    explicit c2pd_writer(QSaveFile& file)
        : m_file(file)
    { }
    void bytes(const void* data, qint64 size)
    {
        if (m_ok && size > 0)
            m_ok = m_file.write(static_cast<const char*>(data), size) == size;
    }
    void tag(const char* t) { bytes(t, c2pd_tag_size); }
    template<class T> void value(const T& v) { bytes(&v, sizeof(T)); }
    bool ok() const { return m_ok; }

private:
    QSaveFile& m_file;
    bool m_ok = true;
};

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
        bytes(m_tag.data(), c2pd_tag_size);
        return last_tag_is(expected);
    }
    bool last_tag_is(const char* expected) const { return std::memcmp(m_tag.data(), expected, c2pd_tag_size) == 0; }
    template<class T> T value()
    {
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
    ZK_RELEASE_ASSERT(m_regions.size() == m_result_planes.size(), zk::utils::assertion_kind::precondition);
    if (m_segmentation_filepath.isEmpty())
        return tl::unexpected(zk::make_error_code(zk::utils_error::file_not_found));
    QSaveFile file(m_segmentation_filepath);
    if (!file.open(QIODevice::WriteOnly))
        return tl::unexpected(c2pd_io_error());
    c2pd_writer out(file);
    out.tag("PlaneSgm");
    out.value(static_cast<std::int64_t>(m_regions.size()));
    out.tag("CloudFpt");
    out.value(static_cast<std::int64_t>(m_cloud_filepath.size()));
    out.bytes(m_cloud_filepath.utf16(), 2 * qint64(m_cloud_filepath.size()));
    for (std::size_t i = 0; i < m_result_planes.size(); ++i) {
        const result_plane& plane = m_result_planes[i];
        out.tag("RetPlane");
        out.bytes(plane.pose.data(), 16 * sizeof(double));
        out.value(plane.half_extent_x);
        out.value(plane.half_extent_y);
        out.value(static_cast<std::int32_t>(m_regions[i].size()));
        out.tag("PointSeq");
        out.bytes(m_regions[i].data(), 4 * qint64(m_regions[i].size()));
    }
    if (m_shapes.size() == m_result_planes.size()) {
        out.tag("ShapesNF");
        out.bytes(m_shapes.data(), 4 * qint64(m_shapes.size()));
    }
    out.tag("EndPlSgm");
    if (!out.ok()) {
        file.cancelWriting();
        return tl::unexpected(c2pd_io_error());
    }
    if (!file.commit())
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
    const qint64 after_path = n > 0 ? n * c2pd_min_plane_bytes : 8;
    if (length < 0 || length > (in.left() - after_path) / 2)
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
        const qint64 rest = (n - 1 - i) * c2pd_min_plane_bytes + 8;
        if (plane.points_count < 0 || plane.points_count > (in.left() - rest) / 4)
            return c2pd_fail(i + 1 < n ? algorithms_error::result_plane_tag_missing
                                       : algorithms_error::segmentation_end_tag_missing);
        auto& region = m_regions[static_cast<std::size_t>(i)];
        region.resize(static_cast<std::size_t>(plane.points_count));
        in.bytes(region.data(), 4 * qint64(plane.points_count));
    }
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

} // namespace zk::segmentation
