// The data section of the backpack's PLY clouds: fixed record layouts read in chunks, optionally
// merged by voxel, and the two imports built on them.
#include "ambrel_ply_importer.h"

#include <W5Core/CallbackHandlers.h>
#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>
#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/Format.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#define AMBREL_LOG(level, ...)                                                                               \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_LOG_FOR_USER(level, ...)                                                                      \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

static_assert(
    std::endian::native == std::endian::little, "records are used in place: little-endian hosts only");

namespace ambrel {

namespace {

using zk::utils::logging::log_level;

// Gives the code outside the QObject class the same translation context that the header parser
// uses.
QString pass_text(const char* text)
{
    return QCoreApplication::translate("ambrel_importer", text);
}

// ---- layouts ----------------------------------------------------------------------------------

enum class fld { x, y, z, nx, ny, nz, red, green, blue, t, r, h, d, c };

// Bytes a field takes in the file. These widths must agree with field_type, because record sizes
// and offsets are summed from them while the header is checked against the types.
constexpr int field_width(fld f)
{
    switch (f) {
    case fld::red:
    case fld::green:
    case fld::blue:
    case fld::r:
        return 1;
    case fld::t:
        return 8;
    default:
        return 4;
    }
}

// The property names as they must appear in the header. The array is indexed by the enum value, so
// its order has to follow fld.
const char* field_name(fld f)
{
    static const char* const names[] = { "x", "y", "z", "nx", "ny", "nz", "red", "green", "blue", "timestamp",
        "reflectance", "hitCount", "distance", "confidence" };
    return names[static_cast<int>(f)];
}

// The type the header must declare for a field. A change here needs the matching width in
// field_width.
std::int32_t field_type(fld f)
{
    switch (f) {
    case fld::red:
    case fld::green:
    case fld::blue:
    case fld::r:
        return ply_uchar;
    case fld::t:
        return ply_double;
    case fld::h:
        return ply_int;
    default:
        return ply_float;
    }
}

// Describes one packed record at compile time: the fields in file order, with no padding between
// them. The reader takes its offsets and its choice of layers from this, so a layout is defined by
// its field list alone.
template<fld... F> struct record_desc
{
    static constexpr std::array<fld, sizeof...(F)> fields { F... };
    // The sum of the widths: x, y, z, reflectance and timestamp give 12 + 1 + 8 = 21 bytes.
    static constexpr int size = (field_width(F) + ...);
    static constexpr bool has(fld f)
    {
        for (fld g : fields)
            if (g == f)
                return true;
        return false;
    }
    // Sums the widths of the fields before f. In the longest layout red is at 24, the timestamp at
    // 27, reflectance at 35 and confidence at 44. An absent field gives -1, so callers test has()
    // first.
    static constexpr int offset(fld f)
    {
        int at = 0;
        for (fld g : fields) {
            if (g == f)
                return at;
            at += field_width(g);
        }
        return -1;
    }
    // Division rounds down to whole records: 536870912 / 48 gives 11184810, with 32 bytes left
    // unused.
    static constexpr std::int64_t capacity = (std::int64_t { 1 } << 29) / size;
};

using L_xyz = record_desc<fld::x, fld::y, fld::z>;
using L_xyz_n = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz>;
using L_xyz_rgb = record_desc<fld::x, fld::y, fld::z, fld::red, fld::green, fld::blue>;
using L_xyz_rgb_d = record_desc<fld::x, fld::y, fld::z, fld::red, fld::green, fld::blue, fld::d>;
using L_xyz_r_t = record_desc<fld::x, fld::y, fld::z, fld::r, fld::t>;
using L_xyz_n_rgb
    = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz, fld::red, fld::green, fld::blue>;
using L_xyz_n_rgb_t
    = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz, fld::red, fld::green, fld::blue, fld::t>;
using L_xyz_n_rgb_t_r_c = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz, fld::red, fld::green,
    fld::blue, fld::t, fld::r, fld::c>;
using L_xyz_n_rgb_t_r_h_d = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz, fld::red,
    fld::green, fld::blue, fld::t, fld::r, fld::h, fld::d>;
using L_xyz_n_rgb_t_r_h_d_c = record_desc<fld::x, fld::y, fld::z, fld::nx, fld::ny, fld::nz, fld::red,
    fld::green, fld::blue, fld::t, fld::r, fld::h, fld::d, fld::c>;

static_assert(L_xyz_r_t::size == 21 && L_xyz_n_rgb_t_r_h_d_c::size == 48 && L_xyz_rgb_d::size == 19);
static_assert(L_xyz_n_rgb_t_r_h_d_c::capacity == 11184810 && L_xyz::capacity == 44739242);

// The facts of a record_desc as ordinary values, for code that learns the layout only at run time
// from the header.
struct layout_info
{
    ply_vertex_layout layout;
    std::vector<fld> fields;
    int size;
    std::int64_t capacity;
};

template<class L> layout_info info_of(ply_vertex_layout layout)
{
    return { layout, std::vector<fld>(L::fields.begin(), L::fields.end()), L::size, L::capacity };
}

// In the order the reader tries them.
const std::vector<layout_info>& layout_table()
{
    // At most one entry can fit an element, since matches asks for the same number of properties
    // with the same names in the same order.
    static const std::vector<layout_info> table {
        info_of<L_xyz_n_rgb_t_r_h_d_c>(ply_vertex_layout::xyz_n_rgb_t_r_h_d_c),
        info_of<L_xyz_n_rgb_t_r_c>(ply_vertex_layout::xyz_n_rgb_t_r_c),
        info_of<L_xyz_n_rgb_t_r_h_d>(ply_vertex_layout::xyz_n_rgb_t_r_h_d),
        info_of<L_xyz_r_t>(ply_vertex_layout::xyz_r_t),
        info_of<L_xyz_n_rgb_t>(ply_vertex_layout::xyz_n_rgb_t),
        info_of<L_xyz_n_rgb>(ply_vertex_layout::xyz_n_rgb),
        info_of<L_xyz_rgb>(ply_vertex_layout::xyz_rgb),
        info_of<L_xyz_rgb_d>(ply_vertex_layout::xyz_rgb_d),
        info_of<L_xyz_n>(ply_vertex_layout::xyz_n),
        info_of<L_xyz>(ply_vertex_layout::xyz),
    };
    return table;
}

const layout_info& info(ply_vertex_layout layout)
{
    for (const auto& entry : layout_table())
        if (entry.layout == layout)
            return entry;
    // Reached only when an enumerator has no entry in the table.
    ZK_RELEASE_ASSERT(false && "unknown vertex layout", zk::utils::assertion_kind::assertion);
    return layout_table().front();
}

bool matches(const layout_info& layout, const ply_element& vertex)
{
    // An extra property would lengthen the record and shift what follows it, so a longer or
    // shorter list is no match.
    if (vertex.properties.size() != layout.fields.size())
        return false;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const fld f = layout.fields[i];
        const ply_property& p = vertex.properties[i];
        if (p.name != QLatin1String(field_name(f)))
            return false;
        // This one layout may also declare its reflectance as "char". The width is the same single
        // byte, and the reader takes it as unsigned in both cases.
        const bool signedReflectance
            = f == fld::r && layout.layout == ply_vertex_layout::xyz_r_t && p.type == ply_char;
        if (p.type != field_type(f) && !signedReflectance)
            return false;
    }
    return true;
}

// Fields are packed, so a double may start at an odd offset such as 27. Copying the bytes avoids
// an access through a misaligned pointer.
template<class T> inline T load(const std::byte* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- voxel map ---------------------------------------------------------------------------------

struct voxel_key
{
    std::int32_t x, y, z;
    bool operator==(const voxel_key&) const = default;
};

// Different keys may share a hash value; the map then tells them apart by comparing all three
// indices.
struct voxel_key_hasher
{
    std::size_t operator()(const voxel_key& k) const noexcept
    {
        return static_cast<std::size_t>(voxel_key_hash(k.x, k.y, k.z));
    }
};

// What pass 1 learns about a voxel: its position in the output cloud, how many records fall into
// it, and how many of those are not black. Pass 2 uses the two counts as divisors for the means.
struct voxel_entry
{
    std::int32_t index = 0;
    std::int32_t merged = 0;
    std::int32_t coloured = 0;
};

using voxel_map = std::unordered_map<voxel_key, voxel_entry, voxel_key_hasher>;

// ---- the reading of one file -------------------------------------------------------------------

// What both passes share: the file, the chunk buffer and the chunk loop with its messages.
class chunk_source
{
public:
    // The file must already stand at the first data byte, because its position is kept as the
    // start for each run. A slice is 8 MiB rounded down to whole records, so 174762 records of 48
    // bytes, or less when the chunk itself is smaller. check_length is meant to have accepted the
    // count before.
    chunk_source(
        QIODevice& file, std::int64_t count, int recordSize, std::int64_t capacity, ProgressHandler& progress)
        : m_file(file)
        , m_count(count)
        , m_size(recordSize)
        , m_capacity(std::min(capacity, count))
        , m_slice(std::min(m_capacity, std::max<std::int64_t>(1, kSliceBytes / recordSize)))
        , m_dataStart(file.pos())
        , m_progress(progress)
    {
        // A chunk is read slice by slice into one reused buffer: a buffer of the chunk's size would be
        // fresh memory on every read, and touching fresh pages costs more than the copy from the page
        // cache. Never larger than the records the file declares. Left uninitialised, as every byte
        // is read before it is used.
        m_buffer.reset(new std::byte[static_cast<std::size_t>(m_slice) * static_cast<std::size_t>(m_size)]);
    }

    std::int64_t count() const { return m_count; }
    // The layout's capacity, or the whole count when the file holds fewer records.
    std::int64_t chunk_records() const { return m_capacity; }

    // Calls decode(records, n, done) for each slice of n records, done records before it, in file
    // order.
    template<class Decode> void run(Decode&& decode)
    {
        // Each run starts again at the data section, which lets the merging read go through the
        // file twice with one object.
        if (!m_file.seek(m_dataStart))
            throw short_read(0, m_capacity * m_size, 0);
        // done counts records and total counts bytes; both grow by whole chunks.
        std::int64_t done = 0;
        std::int64_t total = 0;
        while (done < m_count) {
            // The chunk is the unit of messages and progress, the slice the unit of reading. With
            // 48-byte records, 12000000 points make chunks of 11184810 and 815190 records, and the
            // first is read as 64 full slices and one of 42 records.
            const std::int64_t n = std::min(m_count - done, m_capacity);
            const std::int64_t bytes = n * m_size;
            // The finished text is passed as the argument of "{}", so braces inside it are not
            // taken as placeholders.
            AMBREL_LOG_FOR_USER(log_level::info, "{}",
                pass_text("Reading %1 from the Ambrel Point Cloud file.")
                    .arg(zk::Format::memory_string_localized(static_cast<quint64>(bytes))));
            // Pending events are handled only between chunks, never while a slice is being
            // decoded.
            process_events();
            std::int64_t chunkRead = 0;
            for (std::int64_t first = 0; first < n; first += m_slice) {
                const std::int64_t records = std::min(n - first, m_slice);
                const std::int64_t sliceBytes = records * m_size;
                const qint64 got = m_file.read(reinterpret_cast<char*>(m_buffer.get()), sliceBytes);
                // Anything but the full slice ends the import. A read error returns -1, which is
                // counted as 0 bytes in the message.
                if (got != sliceBytes)
                    throw short_read(done, bytes, chunkRead + std::max<qint64>(got, 0));
                chunkRead += got;
                // The next slice overwrites the buffer, so decode must be finished with the
                // records when it returns, worker threads included.
                decode(m_buffer.get(), records, done + first);
            }
            total += chunkRead;
            AMBREL_LOG_FOR_USER(log_level::info, "{}",
                pass_text("%1 have been read from the Ambrel Point Cloud file.")
                    .arg(zk::Format::memory_string_localized(static_cast<quint64>(total))));
            process_events();
            done += n;
            // Steps by records, and a merging read takes these steps once in each of its two
            // passes.
            m_progress.step(static_cast<unsigned>(n));
        }
    }

    // Refuses, before anything is sized by the count, a data section shorter than the header says,
    // with the message the chunk loop would give when it reached the end.
    static void check_length(QIODevice& file, std::int64_t count, int recordSize, std::int64_t capacity)
    {
        // The file must stand at the data section. The result is kept from going below zero so
        // that the byte counts in the message stay valid.
        const std::int64_t available = std::max<std::int64_t>(0, file.size() - file.pos());
        const std::int64_t chunkBytes = std::min(capacity, count) * recordSize;
        // A count of 0 returns here, before the division by chunkBytes, which would then be 0.
        // With counts up to 2^32 - 1 and records of at most 48 bytes the product fits 64 bits.
        if (count * recordSize <= available)
            return;
        // Splits the available bytes as the chunk loop would. For 100 records of 12 bytes with
        // 1000 bytes present, no chunk is full, so the message names point 0, 1200 bytes wanted
        // and 1000 read.
        const std::int64_t fullChunks = available / chunkBytes;
        const std::int64_t done = fullChunks * (chunkBytes / recordSize);
        const std::int64_t wanted = std::min(count - done, capacity) * recordSize;
        throw short_read(done, wanted, available - fullChunks * chunkBytes);
    }

private:
    // Only builds the message; the caller throws it. The point named is the first one of the chunk
    // that failed, not the exact record where the data ended.
    static QString short_read(std::int64_t done, std::int64_t wanted, std::int64_t got)
    {
        return pass_text(
            "Error while reading Ambrel Point cloud file at point %1: wanted to read %2, read %3.")
            .arg(QString::number(done), zk::Format::memory_string_localized(static_cast<quint64>(wanted)),
                zk::Format::memory_string_localized(static_cast<quint64>(got)));
    }

    static void process_events()
    {
        // Without an application object, as in a plain command-line use, there are no events to
        // handle.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
    }

    // Large enough that the workers' share of a slice outweighs starting them, small enough to stay
    // in the caches.
    static constexpr std::int64_t kSliceBytes = std::int64_t { 8 } << 20;

    QIODevice& m_file;
    std::int64_t m_count;
    int m_size;
    // m_slice is computed from this member, so it must stay declared before m_slice: members are
    // initialised in the order of their declaration.
    std::int64_t m_capacity;
    std::int64_t m_slice;
    std::int64_t m_dataStart;
    ProgressHandler& m_progress;
    std::unique_ptr<std::byte[]> m_buffer;
};

// at is the offset of the red byte; green and blue follow it directly in each layout that has
// colour. The merge treats such a record as having no colour.
inline bool is_black(const std::byte* rec, int at)
{
    return rec[at] == std::byte { 0 } && rec[at + 1] == std::byte { 0 } && rec[at + 2] == std::byte { 0 };
}

// Asks for huge pages on fresh storage that is about to be written in full: first touching it page by
// page is the larger part of a read on virtual machines. Advice only; nothing changes on refusal.
void advise_huge_pages(void* data, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The start is rounded up and the end down to 2 MiB, so only pages lying wholly inside the
    // storage are named. Storage from 3 MiB to 9 MiB gives the range from 4 to 8 MiB.
    constexpr std::uintptr_t huge = std::uintptr_t { 2 } << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    // Storage too small to hold one whole huge page leaves an empty range and no call.
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Write positions into the cloud; null where the layout has no such layer.
struct cursors
{
    // These pointers do not own anything. They point into the cloud's storage and are set by
    // prepare_layers, so the cloud must not be resized after that.
    float* points = nullptr;
    Model::PointStatus* status = nullptr;
    float* normals = nullptr;
    std::uint8_t* colour = nullptr;
    double* times = nullptr;
    float* reflectance = nullptr;
    std::int32_t* hits = nullptr;
    float* distance = nullptr; // "Distance", or "Changes" for the odometer map
    float* confidence = nullptr;
    std::int32_t* voxCount = nullptr;
};

// Reads one file with a layout fixed at compile time, so the tests for absent fields drop out of
// the loop over the records. The calls must come in this order: count_points, then sizing the
// cloud to its result, then prepare_layers, then read_points.
template<class L> class layout_reader
{
    // One field stands for its group here: nx for all three normal components and red for all
    // three colours. The code that copies a group relies on its fields being adjacent.
    static constexpr bool N = L::has(fld::nx);
    static constexpr bool RGB = L::has(fld::red);
    static constexpr bool T = L::has(fld::t);
    static constexpr bool R = L::has(fld::r);
    static constexpr bool H = L::has(fld::h);
    static constexpr bool D = L::has(fld::d);
    static constexpr bool C = L::has(fld::c);

public:
    // changes: the odometer map, whose distance is a change value merged by its mean.
    layout_reader(QIODevice& file, std::int64_t count, ProgressHandler& progress,
        std::optional<float> voxelSize, bool changes, const QString& fileName)
        : m_source(file, count, L::size, L::capacity, progress)
        , m_voxelSize(voxelSize)
        , m_changes(changes)
        , m_fileName(fileName)
    { }

    // Pass 1: the number of output points; with a voxel size, the voxels in order of first appearance.
    std::int64_t count_points()
    {
        // Without merging each record becomes one point, so the header's count is enough and the
        // file is not read in this pass.
        if (!m_voxelSize) {
            m_points = m_source.count();
            return m_points;
        }
        m_map.clear();
        m_source.run([this](const std::byte* records, std::int64_t n, std::int64_t) {
            for (std::int64_t j = 0; j < n; ++j) {
                const std::byte* rec = records + j * L::size;
                // An existing entry is left as it is. Records in voxels A, B, A give A index 0
                // with two merged and B index 1 with one.
                auto [it, inserted] = m_map.try_emplace(key_of(rec));
                if (inserted) {
                    // Indices and counts are 32-bit signed values, so the import stops before
                    // either would overflow.
                    if (m_voxels == std::numeric_limits<std::int32_t>::max())
                        throw too_many();
                    it->second.index = m_voxels++;
                }
                if (it->second.merged == std::numeric_limits<std::int32_t>::max())
                    throw too_many();
                ++it->second.merged;
                // Black records count in merged but not in coloured, so they contribute their
                // position to the mean without darkening the colour.
                if constexpr (RGB)
                    if (!is_black(rec, L::offset(fld::red)))
                        ++it->second.coloured;
            }
        });
        m_points = static_cast<std::int64_t>(m_map.size());
        return m_points;
    }

    // Sets the cloud's statuses to 0 and adds the layout's layers in file order, then "VoxCount".
    // Merging adds to zeroed values; a plain read writes every value and leaves them unset until then.
    void prepare_layers(UnstructuredPointCloud& cloud)
    {
        const auto n = static_cast<std::uint32_t>(m_points);
        // Valid only because the cloud already has its final size; resizing later could move this
        // storage.
        m_out.points = cloud.points();
        m_out.status = cloud.getPointStatus();
        if (m_voxelSize) {
            std::fill(m_out.status, m_out.status + n, Model::PointStatus { 0 });
        } else {
            advise_huge_pages(m_out.points, 3 * sizeof(float) * n);
            advise_huge_pages(m_out.status, sizeof(Model::PointStatus) * n);
        }
        // The first field of a group adds one layer with three components, and the remaining
        // fields of the group fall through to the default case.
        for (fld f : L::fields) {
            switch (f) {
            case fld::nx:
                m_out.normals = add<std::array<float, 3>>(cloud, layername::INCLINATION, "3f", false)->data();
                break;
            case fld::red:
                m_out.colour = add<std::array<std::uint8_t, 3>>(cloud, layername::COLOR, "3b", false)->data();
                // The colour means are summed as floats, since adding fractions to bytes would
                // lose them at each step. Each point has three sums.
                if (m_voxelSize)
                    m_colourSums.assign(3 * static_cast<std::size_t>(n), 0.0f);
                break;
            case fld::t:
                m_out.times = add<double>(cloud, layername::ambrel::TIMESTAMPS, "1d", false);
                break;
            case fld::r:
                m_out.reflectance = add<float>(cloud, layername::REFLECTANCE, "1f", true);
                break;
            case fld::h:
                m_out.hits = add<std::int32_t>(cloud, layername::ambrel::HIT_COUNT, "1i", false);
                break;
            case fld::d:
                // The same file field goes into a layer of another name for the odometer map,
                // which import_track_odo_file later looks up.
                m_out.distance = add<float>(
                    cloud, m_changes ? layername::ambrel::CHANGES : layername::ambrel::DISTANCE, "1f", false);
                break;
            case fld::c:
                m_out.confidence = add<float>(cloud, layername::ambrel::CONFIDENCE, "1f", true);
                break;
            default:
                break;
            }
        }
        // Present for each layout. It holds the number of merged records after a merging read and
        // 0 after a plain one.
        m_out.voxCount = add<std::int32_t>(cloud, layername::ambrel::VOX_COUNT, "1i", false);
    }

    // Pass 2: every output point and its layer values.
    void read_points()
    {
        if (m_voxelSize) {
            m_source.run([this](const std::byte* records, std::int64_t n, std::int64_t) {
                for (std::int64_t j = 0; j < n; ++j)
                    merge(records + j * L::size);
            });
            // Runs after the whole second pass, because a sum is a mean only once the last record
            // of its voxel has been added.
            if constexpr (RGB) {
                colours_to_bytes(
                    m_colourSums.data(), m_colourSums.data() + m_colourSums.size(), m_out.colour);
                AMBREL_LOG(log_level::info, "Cleared color vector");
                // Swapping with an empty vector gives the memory back at once; clear() would keep
                // the capacity.
                std::vector<float>().swap(m_colourSums);
            }
            // merge leaves the mean of the raw bytes, from 0 to 255, in this layer; here it is
            // brought to the range 0 to 1.
            if constexpr (R)
                scale_reflectance(m_out.reflectance, m_out.reflectance + m_points);
            return;
        }
        m_source.run([this](const std::byte* records, std::int64_t n, std::int64_t done) {
            copy_chunk(records, n, done);
        });
    }

private:
    static QString too_many()
    {
        return ply_importer::tr("The Ambrel Point Cloud holds too many points for one cloud.");
    }

    // Creates a layer, hands it to the cloud and returns a typed pointer to its values. The tag
    // gives the number of components and their type and must agree with V, through which the
    // values are written.
    template<class V>
    auto add(UnstructuredPointCloud& cloud, const QString& name, const char* tag, bool unitScale)
    {
        // The layer belongs to this pointer until the cloud takes it over, so a throw in between
        // frees it.
        auto layer = std::make_unique<ColorType>(name, QString::fromLatin1(tag));
        const auto n = static_cast<std::uint32_t>(m_points);
        // The merge adds to what is stored and therefore needs zeroed storage, while a plain read
        // overwrites every value.
        if (!(m_voxelSize ? layer->allocateData(n) : layer->allocateUninitialisedData(n)))
            throw std::bad_alloc();
        if (!m_voxelSize)
            advise_huge_pages(layer->readData(), layer->dataTypeSize() * n);
        if (unitScale)
            layer->setColorScale(color_scale(0.0, 1.0, static_cast<color_scale::color_map>(4), true,
                { false, color_scale::default_solid_color }, { true, true, true }));
        // The data pointer is taken from the layer that addColor returns, not from the one passed
        // in.
        ColorType* added = cloud.addColor(layer.release());
        return added->data<V>();
    }

    // Divides each coordinate by the voxel size and rounds to the nearest integer, halves away
    // from zero, so voxels are centred on multiples of the size. With size 0.5, x = 0.7 gives 1,
    // 0.75 gives 2 and -0.75 gives -2. Both passes depend on getting the same key for the same
    // record.
    voxel_key key_of(const std::byte* rec) const
    {
        // Needs a voxel size that is set, finite and above zero; read_layout checks the value
        // before any reader is made.
        const float v = *m_voxelSize;
        voxel_key key {};
        std::int32_t* out[3] = { &key.x, &key.y, &key.z };
        for (int axis = 0; axis < 3; ++axis) {
            // Each layout begins with x, y and z, so the axes are at offsets 0, 4 and 8.
            const float q = std::round(load<float>(rec + 4 * axis) / v);
            // Outside the 32-bit range (or not a number) a key would be meaningless.
            if (!(q >= -2147483648.0f && q < 2147483648.0f))
                throw ply_importer::tr(
                    "Error while reading Ambrel Point Cloud file \"%1\": the point (%2, %3, %4) "
                    "lies outside the voxel grid of size %5.")
                    .arg(m_fileName, QString::number(load<float>(rec)), QString::number(load<float>(rec + 4)),
                        QString::number(load<float>(rec + 8)), QString::number(v));
            *out[axis] = static_cast<std::int32_t>(q);
        }
        return key;
    }

    // Adds one record to its voxel's output point. Means are built by adding value / count with
    // the counts from pass 1, so no closing division is needed.
    void merge(const std::byte* rec)
    {
        const auto it = m_map.find(key_of(rec));
        // With an unchanged file, pass 1 has entered each key that this pass can meet.
        if (it == m_map.end())
            throw ply_importer::tr("The Ambrel Point Cloud file \"%1\" changed while it was read.")
                .arg(m_fileName);
        const auto i = static_cast<std::size_t>(it->second.index);
        // Two records with x = 1 and x = 2 and a voxel size of 2 share a voxel; they add 0.5 and
        // 1.0, which gives the mean 1.5.
        const float c = static_cast<float>(it->second.merged);
        for (int k = 0; k < 3; ++k)
            m_out.points[3 * i + k] += load<float>(rec + 4 * k) / c;
        // The components are averaged one by one, and the result is not brought back to unit
        // length.
        if constexpr (N)
            for (int k = 0; k < 3; ++k)
                m_out.normals[3 * i + k] += load<float>(rec + L::offset(fld::nx) + 4 * k) / c;
        if constexpr (RGB) {
            constexpr int at = L::offset(fld::red);
            // Only coloured records count for the mean: red values of 200 and 100 next to a black
            // record give 100 + 50 = 150. A voxel with nothing but black records keeps the sum 0
            // and stays black.
            if (!is_black(rec, at)) {
                const float kf = static_cast<float>(it->second.coloured);
                for (int k = 0; k < 3; ++k)
                    m_colourSums[3 * i + k]
                        += static_cast<float>(std::to_integer<std::uint8_t>(rec[at + k])) / kf;
            }
        }
        if constexpr (T) {
            const double t = load<double>(rec + L::offset(fld::t));
            // 0 is "not set" on both sides: a record without a time does not erase an earlier one.
            double& stored = m_out.times[i];
            // Keeps the earliest time that is set among the merged records.
            if (t != 0.0)
                stored = stored == 0.0 ? t : std::min(stored, t);
        }
        if constexpr (R)
            m_out.reflectance[i]
                += static_cast<float>(std::to_integer<std::uint8_t>(rec[L::offset(fld::r)])) / c;
        // Counts the records merged into the point; the hitCount stored in the record is not used
        // here.
        if constexpr (H)
            m_out.hits[i] += 1;
        if constexpr (D) {
            const float d = load<float>(rec + L::offset(fld::d));
            float& stored = m_out.distance[i];
            // A change value may be averaged, zeros included. A distance instead keeps the
            // smallest non-zero value, so 0, 3 and 2 give 2.
            if (m_changes)
                stored += d / c;
            else if (d != 0.0f)
                stored = stored == 0.0f ? d : std::min(stored, d);
        }
        if constexpr (C)
            m_out.confidence[i] += load<float>(rec + L::offset(fld::c)) / c;
        // Ends up equal to the merged count of the voxel once the pass is complete.
        m_out.voxCount[i] += 1;
    }

    // Without merging: record j of the chunk becomes output point done + j, copied by worker threads.
    void copy_chunk(const std::byte* records, std::int64_t n, std::int64_t done)
    {
        const cursors out = m_out;
        const auto base = static_cast<std::size_t>(done);
        // This division rounds to the same float that scale_reflectance uses, so one byte value
        // gives the same reflectance here as there.
        constexpr float unit = 1.0f / 255.0f;
        const int threads = w5std::Private::thread_limit();
        // Each worker has its own lowest and highest value, so no locking is needed. The start
        // values 255 and 0 keep slots of idle workers from affecting the result.
        std::vector<std::uint8_t> lows(static_cast<std::size_t>(threads), 255);
        std::vector<std::uint8_t> highs(static_cast<std::size_t>(threads), 0);
        // Writes only to the output position of record j, so workers handling different records
        // never touch the same element.
        auto body = [&](std::int64_t j, int thread) {
            const std::byte* rec = records + j * L::size;
            // The records pointer starts at the slice, the output at the whole cloud: with 174762
            // records done, record 5 becomes point 174767.
            const std::size_t o = base + static_cast<std::size_t>(j);
            // Twelve bytes are the three packed floats x, y and z, which lie in the cloud in the
            // same form.
            std::memcpy(out.points + 3 * o, rec, 12);
            out.status[o] = Model::PointStatus { 0 };
            if constexpr (N)
                std::memcpy(out.normals + 3 * o, rec + L::offset(fld::nx), 12);
            if constexpr (RGB)
                std::memcpy(out.colour + 3 * o, rec + L::offset(fld::red), 3);
            if constexpr (T)
                out.times[o] = load<double>(rec + L::offset(fld::t));
            if constexpr (R) {
                const auto byte = std::to_integer<std::uint8_t>(rec[L::offset(fld::r)]);
                out.reflectance[o] = static_cast<float>(byte) * unit;
                // Among the layouts with reflectance only xyz_r_t has no normals, so the range is
                // gathered and reported for that one alone.
                if constexpr (!N) {
                    auto& low = lows[static_cast<std::size_t>(thread)];
                    auto& high = highs[static_cast<std::size_t>(thread)];
                    low = std::min(low, byte);
                    high = std::max(high, byte);
                }
            }
            if constexpr (H)
                out.hits[o] = load<std::int32_t>(rec + L::offset(fld::h));
            if constexpr (D)
                out.distance[o] = load<float>(rec + L::offset(fld::d));
            if constexpr (C)
                out.confidence[o] = load<float>(rec + L::offset(fld::c));
            // The storage was not cleared, so the zero has to be written explicitly.
            out.voxCount[o] = 0;
        };
        // All workers must be done when this returns, since the range below is read from their
        // slots and the slice buffer is then filled again.
        w5std::ParallelFor<w5std::ThreadIDinCall>::run_blocks(std::int64_t { 0 }, n, body);
        if constexpr (R && !N) {
            // Reported once per chunk, which arrives in several slices.
            m_low = std::min(m_low, *std::min_element(lows.begin(), lows.end()));
            m_high = std::max(m_high, *std::max_element(highs.begin(), highs.end()));
            const std::int64_t end = done + n;
            // Slices never cross a chunk boundary, so the last slice of a chunk ends on a multiple
            // of the chunk's records. A file of 30000000 records of 21 bytes reports at 25565281
            // and at its end.
            if (end == m_source.count() || end % m_source.chunk_records() == 0) {
                AMBREL_LOG_FOR_USER(log_level::info, "Reflectance min {} max {}", int(m_low), int(m_high));
                // Back to the start values, so that the next chunk reports its own range.
                m_low = 255;
                m_high = 0;
            }
        }
    }

    chunk_source m_source;
    std::optional<float> m_voxelSize;
    bool m_changes;
    QString m_fileName;
    // Filled in pass 1 and only looked up in pass 2. It stays empty without a voxel size.
    voxel_map m_map;
    std::int32_t m_voxels = 0;
    std::int64_t m_points = 0;
    cursors m_out;
    std::vector<float> m_colourSums;
    std::uint8_t m_low = 255;
    std::uint8_t m_high = 0;
};

// Runs the steps of layout_reader in the order they depend on: the number of points sizes the
// cloud, and only then can pointers to its storage be taken.
template<class L>
void read_with(UnstructuredPointCloud& cloud, QIODevice& file, std::int64_t count, ProgressHandler& progress,
    const std::optional<float>& voxelSize, bool changes, const QString& fileName)
{
    layout_reader<L> reader(file, count, progress, voxelSize, changes, fileName);
    const std::int64_t points = reader.count_points();
    // Merging adds to the coordinates and needs them to start at zero; a plain read writes each of
    // them.
    if (voxelSize)
        cloud.resize(static_cast<std::uint32_t>(points));
    else
        cloud.resizeUninitialised(static_cast<std::uint32_t>(points));
    reader.prepare_layers(cloud);
    reader.read_points();
    // The statuses were written straight into the storage, past the cloud's own bookkeeping, so
    // its count of valid points has to be brought up to date.
    cloud.recompute_num_valid_points();
}

// Goes from the layout found at run time to the reader compiled for it. A new layout needs its
// enumerator, its record_desc, an entry in layout_table and a case here.
void read_layout_dispatch(ply_vertex_layout layout, UnstructuredPointCloud& cloud, QIODevice& file,
    std::int64_t count, ProgressHandler& progress, const std::optional<float>& voxelSize, bool changes,
    const QString& fileName)
{
    switch (layout) {
    case ply_vertex_layout::xyz:
        return read_with<L_xyz>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n:
        return read_with<L_xyz_n>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_rgb:
        return read_with<L_xyz_rgb>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_rgb_d:
        return read_with<L_xyz_rgb_d>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_r_t:
        return read_with<L_xyz_r_t>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n_rgb:
        return read_with<L_xyz_n_rgb>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n_rgb_t:
        return read_with<L_xyz_n_rgb_t>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n_rgb_t_r_c:
        return read_with<L_xyz_n_rgb_t_r_c>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n_rgb_t_r_h_d:
        return read_with<L_xyz_n_rgb_t_r_h_d>(cloud, file, count, progress, voxelSize, changes, fileName);
    case ply_vertex_layout::xyz_n_rgb_t_r_h_d_c:
        return read_with<L_xyz_n_rgb_t_r_h_d_c>(cloud, file, count, progress, voxelSize, changes, fileName);
    }
}

// The scale for a reflectance layer made from grey colours, with the same settings that layers
// read from the file get in add.
color_scale unit_scale()
{
    return color_scale(0.0, 1.0, static_cast<color_scale::color_map>(4), true,
        { false, color_scale::default_solid_color }, { true, true, true });
}

// Null when there is no such element. report_header calls it only after is_point_cloud has found
// one.
const ply_element* first_vertex(const ply_header& header)
{
    for (const auto& element : header.elements)
        if (element.name == QLatin1String("vertex"))
            return &element;
    return nullptr;
}

} // namespace

// ---- free helpers ------------------------------------------------------------------------------

std::optional<ply_vertex_layout> match_vertex_layout(const ply_element& vertex)
{
    for (const auto& layout : layout_table())
        if (matches(layout, vertex))
            return layout.layout;
    return std::nullopt;
}

int record_size(ply_vertex_layout layout)
{
    return info(layout).size;
}

std::int64_t records_per_chunk(ply_vertex_layout layout)
{
    return info(layout).capacity;
}

std::uint64_t voxel_key_hash(std::int32_t x, std::int32_t y, std::int32_t z)
{
    // Widened with the sign first and then made unsigned, so that the shifts below are well
    // defined for negative indices.
    const auto sx = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    const auto sy = static_cast<std::uint64_t>(static_cast<std::int64_t>(y));
    const auto sz = static_cast<std::uint64_t>(static_cast<std::int64_t>(z));
    // Packs the indices as x shifted by 32, y by 16 and z unshifted, combined by exclusive or: (1,
    // 2, 3) gives 0x100020003. The parts overlap for large values, so (0, 1, 0) and (0, 0, 65536)
    // give the same result, which the key comparison in the map sorts out.
    const std::uint64_t value = (((sx << 16) ^ sy) << 16) ^ sz;
    std::uint64_t hash = 14695981039346656037ull;
    // Takes the eight bytes from the lowest up. The product wraps at 64 bits, as the hash intends.
    for (int b = 0; b < 8; ++b) {
        hash ^= (value >> (8 * b)) & 0xffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

void scale_reflectance(float* first, float* last)
{
    // Written as bits so that the factor is fixed exactly; 255 becomes 1.0.
    const float unit = std::bit_cast<float>(0x3B808081u);
    w5std::ParallelFor<>::run_blocks(std::int64_t { 0 }, static_cast<std::int64_t>(last - first),
        [first, unit](std::int64_t i) { first[i] *= unit; });
}

void colours_to_bytes(const float* first, const float* last, std::uint8_t* out)
{
    w5std::ParallelFor<>::run_blocks(
        std::int64_t { 0 }, static_cast<std::int64_t>(last - first), [first, out](std::int64_t i) {
            // Going through a 64-bit integer keeps the conversion defined for values a byte cannot
            // hold. 149.5 becomes 150, a mean slightly above 255 through rounding still becomes
            // 255, and 256 would wrap to 0.
            out[i] = static_cast<std::uint8_t>(static_cast<std::int64_t>(std::round(first[i])) & 0xff);
        });
}

// ---- the reader object -------------------------------------------------------------------------

UnstructuredPointCloud* ply_importer::read_known_layout(
    ImportCallbackHandler* handler, const std::optional<float>& voxelSize)
{
    return read_layout(handler, voxelSize, false);
}

// Accepts only the layout xyz_rgb_d and stores its distance field as the "Changes" layer; other
// layouts give null.
UnstructuredPointCloud* ply_importer::read_changes_layout(
    ImportCallbackHandler* handler, const std::optional<float>& voxelSize)
{
    return read_layout(handler, voxelSize, true);
}

// Checks everything the header claims before storage is sized by it, then reads the records.
// Unusable values throw, while an unlisted layout returns null so that read_file can log it. The
// file must still stand where read_header left it.
UnstructuredPointCloud* ply_importer::read_layout(
    ImportCallbackHandler* handler, const std::optional<float>& voxelSize, bool changes)
{
    const QString fileName = m_file.fileName();
    // read_file calls this for little-endian files only, so the check serves direct callers of the
    // two public read methods.
    if (m_header.format != binary_little_endian)
        throw tr("Unsupported format for file \"%1\" (type %2).")
            .arg(fileName, QString::number(m_header.format));
    // Held here so that the cloud is freed when a check or a read throws, or when null is
    // returned.
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    // The data of the elements follow in header order, and nothing is skipped before reading, so
    // the vertex records must come first.
    if (m_header.elements.empty() || m_header.elements.front().name != QLatin1String("vertex"))
        throw tr("Unsupported structure for file \"%1\" (element \"vertex\" is not the first element)")
            .arg(fileName);
    const ply_element& vertex = m_header.elements.front();
    // The cloud holds at most 2^32 - 1 points; a negative count sizes nothing.
    if (vertex.count < 0 || vertex.count > std::int64_t { std::numeric_limits<std::uint32_t>::max() })
        throw tr("The Ambrel Point Cloud file \"%1\" declares %2 points, which one cloud cannot hold.")
            .arg(fileName, QString::number(vertex.count));
    // key_of divides by this value. Zero, negative, infinite and not-a-number sizes are all
    // refused.
    if (voxelSize && !(std::isfinite(*voxelSize) && *voxelSize > 0.0f))
        throw tr("The voxel size %1 for the Ambrel Point Cloud file \"%2\" is not a positive number.")
            .arg(QString::number(*voxelSize), fileName);

    cloud->setFilePath(W5File::makeStandardFolderPlusUniqueFilename(
        W5::PointClouds, W5File::removeLastSuffix(QFileInfo(fileName).fileName())));
    // Twice the count, because a merging read goes over the records twice. 3000000000 points would
    // give 6000000000, which is cut to 4294967295.
    const auto total = static_cast<unsigned>(
        std::min<std::int64_t>(2 * vertex.count, std::numeric_limits<unsigned>::max()));
    ProgressHandler progress(tr("Parsing Ambrel Point Cloud data file..."), total, 10, handler);

    const std::optional<ply_vertex_layout> layout = match_vertex_layout(vertex);
    if (!layout || (changes && *layout != ply_vertex_layout::xyz_rgb_d))
        return nullptr;
    const layout_info& li = info(*layout);
    // Done before the cloud is sized, so a short file with a huge declared count fails without a
    // large allocation.
    chunk_source::check_length(m_file, vertex.count, li.size, li.capacity);
    read_layout_dispatch(*layout, *cloud, m_file, vertex.count, progress, voxelSize, changes, fileName);
    return cloud.release();
}

// Each step needs the one before: the header is read from the opened file, and report_header
// throws for a mesh or an empty cloud before any record is read. The caller owns the result.
UnstructuredPointCloud* ply_importer::read_file(
    const QString& path, ImportCallbackHandler* handler, const std::optional<float>& voxelSize, bool changes)
{
    open(path);
    read_header();
    report_header(path);
    // Holds at this point, as report_header has already thrown for a file without a point cloud.
    ZK_RELEASE_ASSERT(m_header.is_point_cloud(), zk::utils::assertion_kind::precondition);
    UnstructuredPointCloud* cloud = nullptr;
    if (m_header.format == binary_little_endian)
        cloud = read_layout(handler, voxelSize, changes);
    // Reached for a format other than binary little-endian and for a layout that read_layout does
    // not accept.
    if (!cloud)
        AMBREL_LOG_FOR_USER(
            log_level::error, "{}", tr("Unsupported point cloud format for file \"%1\".").arg(path));
    return cloud;
}

void ply_importer::report_header(const QString& path)
{
    AMBREL_LOG_FOR_USER(
        log_level::info, "{}", tr("Ambrel Point Cloud header read correctly for file \"%1\".").arg(path));
    if (!m_header.comments.isEmpty()) {
        AMBREL_LOG_FOR_USER(log_level::info, "{}", tr("These comments have been found in the header: "));
        for (const QString& comment : m_header.comments)
            AMBREL_LOG_FOR_USER(log_level::info, "{}", comment);
    }
    if (!m_header.is_point_cloud())
        throw tr("The Ambrel Point Cloud file \"%1\" does not contain a point cloud.").arg(path);
    const ply_element* vertex = first_vertex(m_header);
    // Only an exact zero counts as empty; a negative count goes on to read_layout and is refused
    // there.
    if (vertex->count == 0)
        throw tr("The Ambrel Point Cloud file \"%1\" is empty.").arg(path);
    AMBREL_LOG_FOR_USER(log_level::info, "{}",
        tr("Ambrel Point Cloud file contains %1 points.").arg(QString::number(vertex->count)));
    QString format;
    switch (m_header.format) {
    case ascii:
        format = tr("The Ambrel Point Cloud file \"%1\" is in ASCII format.").arg(path);
        break;
    case binary_big_endian:
        format = tr("The Ambrel Point Cloud file \"%1\" is binary with big-endian encoding.").arg(path);
        break;
    case binary_little_endian:
        format = tr("The Ambrel Point Cloud file \"%1\" is binary with little-endian encoding.").arg(path);
        break;
    // The case of a header without a format line.
    default:
        format = tr("No format defined for Ambrel Point Cloud %1.").arg(path);
        break;
    }
    AMBREL_LOG_FOR_USER(log_level::info, "{}", format);
}

void ply_importer::read_point_cloud(const QString& path, ImportCallbackHandler* handler,
    const QVariantMap& options, const std::optional<float>& voxelSize)
{
    try {
        // The cloud stays owned here for the whole import, so it is freed on each way out,
        // exceptions included.
        std::unique_ptr<UnstructuredPointCloud> cloud(read_file(path, handler, voxelSize, false));
        if (!cloud)
            return;
        AMBREL_LOG_FOR_USER(log_level::info, "{}",
            tr("Point cloud read from Ambrel Point Cloud file \"%1\". Checking color properties...")
                .arg(path));

        // Without this option all layers are kept. When it is present but empty, each layer tested
        // with kept is removed.
        const auto layers = options.find(QStringLiteral("LayersToImport"));
        const bool selecting = layers != options.end();
        const QStringList keep = selecting ? layers->toStringList() : QStringList();
        const auto kept
            = [&](const QString& name) { return !selecting || keep.contains(name, Qt::CaseSensitive); };
        // The selection covers these four layers and the colour below. Normals, reflectance and
        // the voxel count stay whatever the list says.
        for (const QString& name : { layername::ambrel::TIMESTAMPS, layername::ambrel::HIT_COUNT,
                 layername::ambrel::DISTANCE, layername::ambrel::CONFIDENCE }) {
            if (cloud->findColor(name) && !kept(name))
                cloud->removeColor(name);
        }
        if (ColorType* colour = cloud->findColor(layername::COLOR)) {
            if (!kept(layername::COLOR)) {
                cloud->removeColor(colour);
            } else {
                const auto* rgb = colour->data<std::array<std::uint8_t, 3>>();
                const std::uint32_t n = colour->getNumPoints();
                bool grey = true;
                bool black = true;
                // Stops at the first point that is not grey, which also sets black to false. After
                // a full run grey is true, and black is true only if each point was 0, 0, 0.
                for (std::uint32_t i = 0; i < n && grey; ++i) {
                    grey = rgb[i][0] == rgb[i][1] && rgb[i][1] == rgb[i][2];
                    black = black && rgb[i][0] == 0 && grey;
                }
                // Colours with equal channels carry just a brightness, so they become the
                // reflectance when the file has none. Completely black colours are grey too and
                // take this branch as well.
                if (grey && !cloud->findColor(layername::REFLECTANCE)) {
                    std::unique_ptr<ColorType> reflectance(colour->toScalar(4));
                    if (!reflectance)
                        throw std::bad_alloc();
                    reflectance->setColorName(layername::REFLECTANCE);
                    reflectance->setColorScale(unit_scale());
                    cloud->addColor(reflectance.release());
                    // Removed last, since the reflectance above is made from this layer.
                    cloud->removeColor(layername::COLOR);
                } else if (black) {
                    // Reached when a reflectance layer already exists: black colours are dropped
                    // then, other grey ones stay beside it.
                    cloud->removeColor(colour);
                }
            }
        }
        // Covers both a reflectance read from the file and one made from grey colours above.
        if (ColorType* reflectance = cloud->findColor(layername::REFLECTANCE)) {
            cloud->computeColorMinMax(reflectance, Model::NOT_DRAWABLE);
            reflectance->shadowRecovery(0.3f);
        }
        cloud->computeBoundingBox();
        // The handler gets a borrowed pointer. The cloud is destroyed when this block ends, so the
        // handler must not keep the pointer or delete it.
        handler->handleImportedModel(cloud.get(), true, nullptr);
    } catch (...) {
        // Messages thrown as QString arrive here together with standard exceptions, so callers see
        // no throw and learn of a failure only by the handler not being called.
        ExceptionSafeApp::reportCurrentException(
            tr("Error while importing Ambrel Point Cloud file \"%1\"").arg(path));
    }
}

void ply_importer::import_track_odo_file(
    const QString& path, ImportCallbackHandler* handler, const std::optional<float>& voxelSize)
{
    try {
        // The last argument asks for the changes reading, which accepts a single layout and names
        // its distance layer "Changes".
        std::unique_ptr<UnstructuredPointCloud> cloud(read_file(path, handler, voxelSize, true));
        if (!cloud)
            return;
        AMBREL_LOG_FOR_USER(log_level::info, "{}",
            tr("Point cloud changes read from Ambrel Point Cloud file \"%1\"").arg(path));
        cloud->computeBoundingBox();
        // Found without a check because the one accepted layout has the distance field, from which
        // prepare_layers made this layer.
        ColorType* changes = cloud->findColor(layername::ambrel::CHANGES);
        changes->setDataSemantics(2);
        // Must come before the colour scale, which takes its limits from the minimum and maximum
        // found here.
        cloud->computeColorMinMax(changes, Model::NOT_DRAWABLE);
        changes->setColorScale(color_scale(changes->getMinValue(), changes->getMaxValue(),
            static_cast<color_scale::color_map>(10), false, { false, color_scale::default_solid_color },
            { true, true, true }));
        cloud->setModifiedAttributes();
        // The colours of the file are not handed on, which leaves the change values as the layer
        // to show.
        if (cloud->findColor(layername::COLOR))
            cloud->removeColor(layername::COLOR);
        handler->handleImportedModel(cloud.get(), true, nullptr);
    } catch (...) {
        ExceptionSafeApp::reportCurrentException(
            tr("Error while importing Ambrel Point Cloud Changes file \"%1\"").arg(path));
    }
}

} // namespace ambrel
