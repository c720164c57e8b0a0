#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/LayerNames.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/TriangleMeshes.h>

#include "PlyFormat.h"
#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using w5core_ply::ply_type;

// Header lines larger than this are not a PLY header.
constexpr std::uint64_t max_header_bytes = 1 << 20;
// Bytes one reader thread decodes at a time (the per-thread buffer).
constexpr std::uint64_t vertex_block_bytes = 1 << 21;

struct ply_property
{
    std::string name;
    bool list = false;
    ply_type type = ply_type::f32; // element type of a list
    ply_type countType = ply_type::u8;
};

struct ply_element
{
    std::string name;
    std::uint64_t count = 0;
    std::vector<ply_property> properties;

    bool hasList() const
    {
        return std::any_of(properties.begin(), properties.end(), [](const ply_property& p) { return p.list; });
    }
    // Bytes of one record without lists; with lists, the least a record can take.
    std::uint64_t minimumBinarySize() const
    {
        std::uint64_t size = 0;
        for (const ply_property& p : properties)
            size += w5core_ply::type_size(p.list ? p.countType : p.type);
        return size;
    }
};

enum class ply_format { ascii, binary_le, binary_be };

struct ply_header
{
    ply_format format = ply_format::ascii;
    std::vector<ply_element> elements;
    std::uint64_t dataOffset = 0;
};

using read_error = tl::unexpected<QString>;

QString tr_ply(const char* text)
{
    return QCoreApplication::translate("PlyImportFilter", text);
}

// The name of a layer whose property has no text, as the project names what has no name.
QString unnamed_layer_name()
{
    return QStringLiteral("unnamed");
}

// A property name as a layer name, decoded with its length: UTF-8 when the bytes are UTF-8, else
// Latin-1 (older tools write names in a single-byte code page), so that two names of different bytes
// stay two names. A control byte is shown by its ASCII name in angle brackets ("<NUL>", "<ESC>",
// "<DEL>"), which every font draws: an invisible character would make a name look like another, and
// a NUL would end it for many readers. A name of NUL bytes only has no text: it is the unnamed
// layer's name.
QString layer_name_of(const std::string& bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    if (!raw.isEmpty() && raw.count('\0') == raw.size())
        return unnamed_layer_name();
    QString decoded = QString::fromUtf8(raw.constData(), raw.size());
    if (decoded.toUtf8() != raw)
        decoded = QString::fromLatin1(raw.constData(), raw.size());
    static const char* const control_names[] = { "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",
        "HT", "LF", "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",
        "SUB", "ESC", "FS", "GS", "RS", "US" };
    QString name;
    name.reserve(decoded.size());
    for (const QChar c : decoded) {
        if (c.unicode() < 0x20)
            name += QLatin1Char('<') + QLatin1String(control_names[c.unicode()]) + QLatin1Char('>');
        else if (c.unicode() == 0x7f)
            name += QLatin1String("<DEL>");
        else
            name += c;
    }
    return name;
}

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool parse_count(std::string_view text, std::uint64_t& out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

tl::expected<ply_header, QString> parse_header(const std::string& head)
{
    ply_header header;
    // The property names of each element so far.
    std::vector<std::unordered_set<std::string>> propertyNames;
    std::size_t pos = 0;
    bool sawFormat = false;
    bool first = true;
    while (pos < head.size()) {
        std::size_t end = head.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            break;
        const std::string_view line(head.data() + pos, end - pos);
        // Line ends may be "\n", "\r\n" or "\r".
        std::size_t next = end + 1;
        if (head[end] == '\r' && next < head.size() && head[next] == '\n')
            ++next;
        pos = next;
        const std::vector<std::string_view> w = split_words(line);
        if (first) {
            if (w.size() != 1 || w[0] != "ply")
                return read_error(tr_ply("not a PLY file"));
            first = false;
            continue;
        }
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info")
            continue;
        if (w[0] == "format") {
            if (w.size() != 3)
                return read_error(tr_ply("malformed format line"));
            if (w[1] == "ascii")
                header.format = ply_format::ascii;
            else if (w[1] == "binary_little_endian")
                header.format = ply_format::binary_le;
            else if (w[1] == "binary_big_endian")
                header.format = ply_format::binary_be;
            else
                return read_error(tr_ply("unknown format %1").arg(QString::fromStdString(std::string(w[1]))));
            sawFormat = true;
        } else if (w[0] == "element") {
            ply_element e;
            if (w.size() != 3 || !parse_count(w[2], e.count))
                return read_error(tr_ply("malformed element line"));
            e.name = std::string(w[1]);
            header.elements.push_back(std::move(e));
            propertyNames.emplace_back();
        } else if (w[0] == "property") {
            if (header.elements.empty())
                return read_error(tr_ply("property before any element"));
            ply_property p;
            if (w.size() == 5 && w[1] == "list") {
                const auto countType = w5core_ply::type_from_name(w[2]);
                const auto type = w5core_ply::type_from_name(w[3]);
                if (!countType || !type || *countType == ply_type::f32 || *countType == ply_type::f64)
                    return read_error(tr_ply("unknown property type in \"%1\"")
                                          .arg(QString::fromStdString(std::string(line))));
                p.list = true;
                p.countType = *countType;
                p.type = *type;
                p.name = std::string(w[4]);
            } else if (w.size() == 3) {
                const auto type = w5core_ply::type_from_name(w[1]);
                if (!type)
                    return read_error(tr_ply("unknown property type in \"%1\"")
                                          .arg(QString::fromStdString(std::string(line))));
                p.type = *type;
                p.name = std::string(w[2]);
            } else {
                return read_error(tr_ply("malformed property line"));
            }
            if (!propertyNames[header.elements.size() - 1].insert(p.name).second)
                return read_error(tr_ply("property %1 given twice").arg(layer_name_of(p.name)));
            header.elements.back().properties.push_back(std::move(p));
        } else if (w[0] == "end_header") {
            if (!sawFormat)
                return read_error(tr_ply("no format line"));
            header.dataOffset = pos;
            return header;
        } else {
            return read_error(tr_ply("unknown header line \"%1\"").arg(QString::fromStdString(std::string(line))));
        }
    }
    return read_error(first ? tr_ply("not a PLY file") : tr_ply("the header has no end"));
}

// Where one vertex property goes.
enum class target_kind { skip, x, y, z, nx, ny, nz, red, green, blue, layer };
constexpr std::size_t target_kinds = static_cast<std::size_t>(target_kind::layer) + 1;

// The layers the core gives a meaning (and a layout) to. A scalar property of one of these names is
// read under a name of its own, so that it never takes the place of the reader's normals or colours
// and no reader finds one float where it expects another layout.
const QString* const core_layer_names[] = { &layername::REFLECTANCE, &layername::REFLECTANCE_3D, &layername::COLOR,
    &layername::INCLINATION, &layername::RADIUS, &layername::CONFIDENCE, &layername::CURVATURE,
    &layername::AMBIENT_LIGHT, &layername::SUPERVOXEL, &layername::ALTITUDES_ON_X_AXIS, &layername::ALTITUDES_ON_Y_AXIS,
    &layername::ALTITUDES_ON_Z_AXIS, &layername::RANGE, &layername::GPS_TIME, &layername::ambrel::CONFIDENCE,
    &layername::RGB, &layername::ambrel::RECOLORIZED, &layername::ambrel::TIMESTAMPS, &layername::ambrel::HIT_COUNT,
    &layername::ambrel::VOX_COUNT, &layername::ambrel::DISTANCE, &layername::ambrel::CHANGES,
    &layername::ambrel::CLOSEST_CAM, &layername::CHANGES_THRESHOLD, &layername::SUPERVOXEL_MEDIAN_INSPECTION,
    &layername::POS_NEG_CHANGES, &layername::ABS_CHANGES, &layername::CHANGES_REGIONS };

bool is_core_layer_name(const QString& name)
{
    return std::any_of(std::begin(core_layer_names), std::end(core_layer_names),
        [&](const QString* core) { return *core == name; });
}

// Core layers that hold one float per point: a scalar property of that name is that layer.
bool is_scalar_core_layer_name(const QString& name)
{
    return name == layername::REFLECTANCE || name == layername::REFLECTANCE_3D || name == layername::AMBIENT_LIGHT;
}

// Layer names that the cloud can hold side by side: a layer of a core name other than the scalar
// ones, and a name that an earlier layer of the file already has, becomes "<name> (PLY)",
// "<name> (PLY 2)", ...: a name that no property of the file, no other layer and no core layer has
// (the reader's own colour and normal layers, or a layer being filled, would otherwise be replaced).
// The names taken only grow, so each name's search goes on from where its last one stopped: every
// candidate is tried once, and the time is linear in the number of properties.
void make_layer_names_unique(std::vector<QString>& layerNames, const std::vector<ply_property>& properties)
{
    QSet<QString> taken;
    taken.reserve(static_cast<int>(2 * (properties.size() + layerNames.size())) + 64);
    for (const QString* core : core_layer_names)
        taken.insert(*core);
    for (const ply_property& p : properties)
        taken.insert(layer_name_of(p.name));
    for (const QString& name : layerNames)
        taken.insert(name);
    QSet<QString> earlier; // the final names of the layers before
    QHash<QString, int> nextSuffix; // per name: the first "(PLY k)" not yet tried, 1 for "(PLY)"
    for (QString& name : layerNames) {
        const bool renamedCore = is_core_layer_name(name) && !is_scalar_core_layer_name(name);
        if (renamedCore || earlier.contains(name)) {
            int& k = nextSuffix[name];
            k = std::max(k, 1);
            QString candidate;
            do {
                candidate = k == 1 ? name + QStringLiteral(" (PLY)") : name + QStringLiteral(" (PLY %1)").arg(k);
                ++k;
            } while (taken.contains(candidate));
            taken.insert(candidate);
            name = candidate;
        }
        earlier.insert(name);
    }
}

struct vertex_plan
{
    struct slot
    {
        target_kind kind = target_kind::skip;
        int layer = -1;
        bool doubleLayer = false; // a layer of doubles, else of floats
        std::uint64_t offset = 0; // in the binary record
    };
    std::vector<slot> slots; // one per property
    bool normals = false;
    bool colours = false;
    std::vector<QString> layerNames;
    std::vector<bool> layerDoubles; // per layer: of doubles (a double property), else of floats
    std::uint64_t stride = 0;
};

struct vertex_outputs
{
    double origin[3] = { 0.0, 0.0, 0.0 }; // subtracted from the coordinates before they become floats
    float* points = nullptr;
    float* normals = nullptr;
    std::uint8_t* colours = nullptr;
    std::vector<void*> layers; // floats or doubles, as the slot's layer is
};

tl::expected<vertex_plan, QString> plan_vertices(const ply_element& vertex)
{
    vertex_plan plan;
    static const std::pair<const char*, target_kind> names[] = { { "x", target_kind::x }, { "y", target_kind::y },
        { "z", target_kind::z }, { "nx", target_kind::nx }, { "ny", target_kind::ny }, { "nz", target_kind::nz },
        { "red", target_kind::red }, { "green", target_kind::green }, { "blue", target_kind::blue } };
    int seen[target_kinds] = {};
    std::uint64_t offset = 0;
    for (const ply_property& p : vertex.properties) {
        vertex_plan::slot s;
        s.offset = offset;
        offset += w5core_ply::type_size(p.type);
        if (!p.list) {
            s.kind = target_kind::layer;
            for (const auto& [name, kind] : names)
                if (p.name == name)
                    s.kind = kind;
            if (s.kind == target_kind::layer) {
                s.layer = static_cast<int>(plan.layerNames.size());
                plan.layerNames.push_back(layer_name_of(p.name));
            }
            s.doubleLayer = p.type == ply_type::f64;
        }
        ++seen[static_cast<int>(s.kind)];
        plan.slots.push_back(s);
    }
    if (!seen[int(target_kind::x)] || !seen[int(target_kind::y)] || !seen[int(target_kind::z)])
        return read_error(tr_ply("the vertices have no x, y and z"));
    plan.normals = seen[int(target_kind::nx)] && seen[int(target_kind::ny)] && seen[int(target_kind::nz)];
    plan.colours = seen[int(target_kind::red)] && seen[int(target_kind::green)] && seen[int(target_kind::blue)];
    // An incomplete normal or colour triple is kept as scalar layers.
    for (std::size_t i = 0; i < plan.slots.size(); ++i) {
        vertex_plan::slot& s = plan.slots[i];
        const bool partialNormal
            = !plan.normals && (s.kind == target_kind::nx || s.kind == target_kind::ny || s.kind == target_kind::nz);
        const bool partialColour = !plan.colours
            && (s.kind == target_kind::red || s.kind == target_kind::green || s.kind == target_kind::blue);
        if (partialNormal || partialColour) {
            s.kind = target_kind::layer;
            s.layer = static_cast<int>(plan.layerNames.size());
            plan.layerNames.push_back(layer_name_of(vertex.properties[i].name));
        }
    }
    make_layer_names_unique(plan.layerNames, vertex.properties);
    // A double property is a layer of doubles, but for the core's layers of one float a point, which
    // keep their layout.
    plan.layerDoubles.assign(plan.layerNames.size(), false);
    for (vertex_plan::slot& s : plan.slots) {
        if (s.kind != target_kind::layer)
            continue;
        const auto layer = static_cast<std::size_t>(s.layer);
        s.doubleLayer = s.doubleLayer && !is_scalar_core_layer_name(plan.layerNames[layer]);
        plan.layerDoubles[layer] = s.doubleLayer;
    }
    plan.stride = offset;
    return plan;
}

// Halfway between the largest float and 2^128: a decimal number below it rounds to a finite float
// (the shortest text of the largest float, "3.4028235e+38", lies a little above the float itself).
constexpr double float_rounding_limit = 0x1.ffffffp+127;

// A double that rounds beyond the range of float becomes an infinity, one between the largest float
// and the halfway point that float (the conversion itself is undefined outside the range).
float to_float(double v)
{
    constexpr float largest = std::numeric_limits<float>::max();
    if (v >= float_rounding_limit)
        return std::numeric_limits<float>::infinity();
    if (v <= -float_rounding_limit)
        return -std::numeric_limits<float>::infinity();
    if (std::abs(v) > double(largest))
        return v > 0 ? largest : -largest;
    return static_cast<float>(v);
}

std::uint8_t colour_byte(double v, ply_type type)
{
    switch (type) {
    case ply_type::u8:
        return static_cast<std::uint8_t>(v);
    case ply_type::u16:
        return static_cast<std::uint8_t>(static_cast<unsigned>(v) >> 8);
    case ply_type::f32:
    case ply_type::f64:
        v *= 255.0; // colours in [0, 1]
        break;
    default:
        break;
    }
    if (!(v > 0.0))
        return 0;
    return v >= 255.0 ? 255 : static_cast<std::uint8_t>(v + 0.5);
}

void store_vertex_value(const vertex_plan::slot& s, ply_type type, double v, std::uint64_t i, const vertex_outputs& out)
{
    switch (s.kind) {
    case target_kind::x:
    case target_kind::y:
    case target_kind::z:
    {
        const int c = static_cast<int>(s.kind) - static_cast<int>(target_kind::x);
        out.points[3 * i + c] = to_float(v - out.origin[c]);
        break;
    }
    case target_kind::nx:
    case target_kind::ny:
    case target_kind::nz:
        out.normals[3 * i + (static_cast<int>(s.kind) - static_cast<int>(target_kind::nx))] = to_float(v);
        break;
    case target_kind::red:
    case target_kind::green:
    case target_kind::blue:
        out.colours[3 * i + (static_cast<int>(s.kind) - static_cast<int>(target_kind::red))] = colour_byte(v, type);
        break;
    case target_kind::layer:
        if (s.doubleLayer)
            static_cast<double*>(out.layers[static_cast<std::size_t>(s.layer)])[i] = v;
        else
            static_cast<float*>(out.layers[static_cast<std::size_t>(s.layer)])[i] = to_float(v);
        break;
    case target_kind::skip:
        break;
    }
}

// pread until n bytes are in or the file ends; false on a short read.
bool read_at(int fd, std::uint64_t offset, char* buffer, std::uint64_t n)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Sequential reading of binary records and of ascii tokens, through one buffer.
class ply_cursor
{
public:
    ply_cursor(int fd, std::uint64_t offset, std::uint64_t fileSize)
        : m_fd(fd)
        , m_offset(offset)
        , m_size(fileSize)
    { }

    std::uint64_t position() const { return m_offset - (m_end - m_pos); }
    std::uint64_t remaining() const { return m_size - position(); }
    void skipTo(std::uint64_t position)
    {
        m_offset = position;
        m_pos = m_end = 0;
    }

    // n bytes (n ≤ the buffer's size); null at the end of the file.
    const char* take(std::size_t n)
    {
        if (m_end - m_pos < n && !refill(n))
            return nullptr;
        const char* p = m_buffer.data() + m_pos;
        m_pos += n;
        return p;
    }

    // The next blank-separated ascii token; empty at the end of the file or for an overlong token.
    std::string_view token()
    {
        for (;;) {
            while (m_pos < m_end && is_blank(m_buffer[m_pos]))
                ++m_pos;
            if (m_pos < m_end)
                break;
            if (!refill(1))
                return {};
        }
        std::size_t len = 0;
        for (;;) {
            while (m_pos + len < m_end && !is_blank(m_buffer[m_pos + len]))
                ++len;
            if (m_pos + len < m_end || position() + len >= m_size)
                break;
            if (len >= buffer_size / 2 || !refill(len + 1))
                return {};
        }
        const std::string_view t(m_buffer.data() + m_pos, len);
        m_pos += len;
        return t;
    }

private:
    static constexpr std::size_t buffer_size = 1 << 20;
    static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

    // Keeps the unread bytes and appends more; true when at least n bytes are buffered.
    bool refill(std::size_t n)
    {
        if (m_buffer.empty())
            m_buffer.resize(buffer_size);
        const std::size_t kept = m_end - m_pos;
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, kept);
        m_pos = 0;
        m_end = kept;
        const std::uint64_t want = std::min<std::uint64_t>(buffer_size - kept, m_size - m_offset);
        if (want > 0) {
            if (!read_at(m_fd, m_offset, m_buffer.data() + kept, want))
                return false;
            m_offset += want;
            m_end += want;
        }
        return m_end >= n;
    }

    int m_fd;
    std::uint64_t m_offset; // file offset of m_buffer[m_end]
    std::uint64_t m_size;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

// Whether an ascii value fits the property's declared type (binary values always do).
bool fits_type(double v, ply_type type)
{
    switch (type) {
    case ply_type::i8:
        return v >= std::numeric_limits<std::int8_t>::min() && v <= std::numeric_limits<std::int8_t>::max();
    case ply_type::u8:
        return v >= 0.0 && v <= std::numeric_limits<std::uint8_t>::max();
    case ply_type::i16:
        return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max();
    case ply_type::u16:
        return v >= 0.0 && v <= std::numeric_limits<std::uint16_t>::max();
    case ply_type::i32:
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    case ply_type::u32:
        return v >= 0.0 && v <= std::numeric_limits<std::uint32_t>::max();
    case ply_type::f32:
        return !std::isfinite(v) || std::abs(v) < float_rounding_limit;
    case ply_type::f64:
        return true;
    }
    return false;
}

bool parse_ascii_number(std::string_view t, double& out)
{
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty();
}

class ply_reader
{
public:
    ply_reader(int fd, std::uint64_t size, ply_header header, const std::function<bool()>& cancel)
        : m_fd(fd)
        , m_size(size)
        , m_header(std::move(header))
        , m_cancel(cancel)
        , m_cursor(fd, m_header.dataOffset, size)
    { }

    tl::expected<PlyImportFilter::content, QString> run(const QString& name)
    {
        PlyImportFilter::content result;
        result.cloud = std::make_unique<UnstructuredPointCloud>();
        result.cloud->setName(name);
        bool sawVertices = false;
        std::uint64_t vertexCount = 0;
        std::uint32_t maxIndex = 0;
        bool anyIndex = false;
        for (const ply_element& e : m_header.elements) {
            if (canceled())
                return read_error(tr_ply("canceled"));
            if (e.count > 0 && e.properties.empty())
                continue; // records without values take no bytes
            if (auto bounded = checkBound(e); !bounded)
                return read_error(bounded.error());
            if (e.name == "vertex" && !sawVertices) {
                sawVertices = true;
                vertexCount = e.count;
                if (auto r = readVertices(e, *result.cloud); !r)
                    return read_error(r.error());
            } else if (e.name == "face") {
                if (auto r = readFaces(e, result.triangles, maxIndex, anyIndex); !r)
                    return read_error(r.error());
            } else if (auto r = skipElement(e); !r) {
                return read_error(r.error());
            }
        }
        if (!sawVertices)
            return read_error(tr_ply("the file has no vertex element"));
        if (anyIndex && maxIndex >= vertexCount)
            return read_error(tr_ply("a face refers to vertex %1 of %2").arg(maxIndex).arg(vertexCount));
        ImportCallbackHandler::standardUpcCleaning(result.cloud.get());
        return result;
    }

    // After a successful run: whether the file goes on past the records its header declares.
    bool holdsMoreThanDeclared()
    {
        if (binary())
            return m_cursor.remaining() > 0;
        return !m_cursor.token().empty();
    }

private:
    bool canceled() const { return m_cancel && m_cancel(); }
    bool binary() const { return m_header.format != ply_format::ascii; }
    bool swapped() const
    {
        return (m_header.format == ply_format::binary_be) != (std::endian::native == std::endian::big);
    }

    // Every record takes at least its fixed bytes (binary) or one character and a blank per value
    // (ascii), so a count the file cannot hold is refused before it sizes anything.
    tl::expected<void, QString> checkBound(const ply_element& e) const
    {
        const std::uint64_t remaining = m_size - std::min(m_size, m_cursor.position());
        const std::uint64_t least = binary() ? e.minimumBinarySize() : 2 * e.properties.size();
        if (least > 0 && e.count > (remaining + 1) / least)
            return read_error(tr_ply("element %1 claims %2 records, more than the file holds")
                                  .arg(QString::fromStdString(e.name))
                                  .arg(e.count));
        return {};
    }

    double binaryValue(const char* p, ply_type type) const { return w5core_ply::decode(p, type, swapped()); }

    tl::expected<double, QString> nextValue(ply_type type)
    {
        if (binary()) {
            const char* p = m_cursor.take(w5core_ply::type_size(type));
            if (!p)
                return read_error(tr_ply("the file ends early"));
            return binaryValue(p, type);
        }
        const std::string_view t = m_cursor.token();
        double v = 0.0;
        if (t.empty())
            return read_error(tr_ply("the file ends early"));
        const QString text = QString::fromLatin1(t.data(), int(std::min<std::size_t>(t.size(), 40)));
        if (!parse_ascii_number(t, v))
            return read_error(tr_ply("\"%1\" is not a number").arg(text));
        if (!fits_type(v, type))
            return read_error(tr_ply("%1 is out of range for its type").arg(text));
        return v;
    }

    // A list's length; bounded by what is left of the file.
    tl::expected<std::uint64_t, QString> nextListCount(const ply_property& p)
    {
        auto v = nextValue(p.countType);
        if (!v)
            return read_error(v.error());
        if (!(*v >= 0.0) || *v > static_cast<double>(std::numeric_limits<std::uint32_t>::max())
            || *v != std::floor(*v))
            return read_error(tr_ply("bad list length in %1").arg(QString::fromStdString(p.name)));
        const auto n = static_cast<std::uint64_t>(*v);
        const std::uint64_t least = binary() ? w5core_ply::type_size(p.type) : 2;
        if (n > (m_cursor.remaining() + 1) / least)
            return read_error(tr_ply("a list of %1 runs past the end of the file").arg(QString::fromStdString(p.name)));
        return n;
    }

    tl::expected<void, QString> readVertices(const ply_element& e, UnstructuredPointCloud& cloud)
    {
        if (e.count >= std::numeric_limits<std::uint32_t>::max())
            return read_error(tr_ply("%1 vertices are more than a cloud holds").arg(e.count));
        auto plan = plan_vertices(e);
        if (!plan)
            return read_error(plan.error());
        const auto n = static_cast<std::uint32_t>(e.count);
        const std::uint64_t vertexStart = m_cursor.position();
        cloud.resize(n);
        vertex_outputs out;
        out.points = cloud.points();
        if (plan->colours) {
            auto* layer = cloud.addColor(new ColorType(layername::COLOR, QStringLiteral("3b")));
            out.colours = static_cast<std::uint8_t*>(layer->readData());
        }
        if (plan->normals) {
            auto* layer = cloud.addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
            out.normals = static_cast<float*>(layer->readData());
        }
        std::vector<std::unique_ptr<ColorType>> layers;
        layers.reserve(plan->layerNames.size());
        for (std::size_t k = 0; k < plan->layerNames.size(); ++k)
            layers.push_back(std::make_unique<ColorType>(
                plan->layerNames[k], plan->layerDoubles[k] ? QStringLiteral("1d") : QStringLiteral("1f")));
        std::vector<ColorType*> added;
        added.reserve(layers.size());
        for (const auto& layer : layers)
            added.push_back(layer.get());
        // The names are unique: a layer already held would be one this reader still fills.
        if (!cloud.addNewColors(std::move(layers)))
            return read_error(tr_ply("two properties would become one layer"));
        for (ColorType* layer : added)
            out.layers.push_back(layer->readData());
        if (n == 0)
            return {};
        if (!out.points || (plan->colours && !out.colours) || (plan->normals && !out.normals)
            || std::find(out.layers.begin(), out.layers.end(), nullptr) != out.layers.end())
            return read_error(tr_ply("not enough memory for %1 points").arg(n));
        const bool fixed = binary() && !e.hasList();
        std::vector<double> values(e.properties.size());
        for (std::uint64_t i = 0; i < n; ++i) {
            if ((i & 0xFFFF) == 0 && canceled())
                return read_error(tr_ply("canceled"));
            if (fixed && i == 1)
                break; // the first vertex only gives the origin; the blocks read them all
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                const ply_property& p = e.properties[k];
                if (p.list) {
                    if (auto r = skipList(p); !r)
                        return r;
                    continue;
                }
                auto v = nextValue(p.type);
                if (!v)
                    return read_error(v.error());
                values[k] = *v;
            }
            if (i == 0)
                setOrigin(*plan, values, out, cloud);
            if (!fixed)
                for (std::size_t k = 0; k < e.properties.size(); ++k)
                    if (!e.properties[k].list)
                        store_vertex_value(plan->slots[k], e.properties[k].type, values[k], i, out);
        }
        if (fixed) {
            m_cursor.skipTo(vertexStart);
            return readFixedVertices(e, *plan, out, n);
        }
        return {};
    }

    // Large coordinates are global (map) coordinates: the first vertex rounded to whole metres
    // becomes the cloud's reference and the points are stored relative to it. Doubles and ascii
    // text keep their precision so; a float of the file is a multiple of its own step, and its
    // difference to a whole number of metres is exact in a float.
    static void setOrigin(
        const vertex_plan& plan, const std::vector<double>& values, vertex_outputs& out, UnstructuredPointCloud& cloud)
    {
        double first[3] = { 0.0, 0.0, 0.0 };
        for (std::size_t k = 0; k < plan.slots.size(); ++k) {
            const int c = static_cast<int>(plan.slots[k].kind) - static_cast<int>(target_kind::x);
            if (c >= 0 && c < 3)
                first[c] = values[k];
        }
        bool large = false;
        for (double v : first)
            large = large || (std::isfinite(v) && std::abs(v) >= 1e4);
        if (!large)
            return;
        for (int c = 0; c < 3; ++c)
            out.origin[c] = std::isfinite(first[c]) ? std::round(first[c]) : 0.0;
        cloud.setGlobalReference(OffsetReference(out.origin[0], out.origin[1], out.origin[2]));
    }

    // Records of one size: blocks decoded in parallel, each straight into the cloud's arrays.
    tl::expected<void, QString> readFixedVertices(
        const ply_element& e, const vertex_plan& plan, const vertex_outputs& out, std::uint32_t n)
    {
        const std::uint64_t start = m_cursor.position();
        const std::uint64_t stride = plan.stride;
        if (stride * n > m_size - start)
            return read_error(tr_ply("the file ends early"));
        const std::uint64_t perBlock = std::max<std::uint64_t>(1, vertex_block_bytes / stride);
        const std::uint64_t blocks = (n + perBlock - 1) / perBlock;
        const int threads = static_cast<int>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(w5std::Private::thread_limit()), blocks));
        std::atomic<std::uint64_t> nextBlock { 0 };
        std::atomic<bool> failed { false };
        const bool swap = swapped();
        const auto worker = [&] {
            std::vector<char> buffer(perBlock * stride);
            for (;;) {
                const std::uint64_t b = nextBlock.fetch_add(1);
                if (b >= blocks || failed.load(std::memory_order_relaxed) || canceled())
                    return;
                const std::uint64_t first = b * perBlock;
                const std::uint64_t count = std::min<std::uint64_t>(perBlock, n - first);
                if (!read_at(m_fd, start + first * stride, buffer.data(), count * stride)) {
                    failed = true;
                    return;
                }
                for (std::size_t k = 0; k < plan.slots.size(); ++k) {
                    const vertex_plan::slot& s = plan.slots[k];
                    const ply_type type = e.properties[k].type;
                    const char* p = buffer.data() + s.offset;
                    for (std::uint64_t i = 0; i < count; ++i, p += stride)
                        store_vertex_value(s, type, w5core_ply::decode(p, type, swap), first + i, out);
                }
            }
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (std::thread& t : pool)
            t.join();
        if (canceled())
            return read_error(tr_ply("canceled"));
        if (failed)
            return read_error(tr_ply("the file ends early"));
        m_cursor.skipTo(start + stride * n);
        return {};
    }

    tl::expected<void, QString> skipList(const ply_property& p)
    {
        auto n = nextListCount(p);
        if (!n)
            return read_error(n.error());
        for (std::uint64_t j = 0; j < *n; ++j)
            if (auto v = nextValue(p.type); !v)
                return read_error(v.error());
        return {};
    }

    tl::expected<void, QString> readFaces(
        const ply_element& e, std::vector<std::uint32_t>& triangles, std::uint32_t& maxIndex, bool& anyIndex)
    {
        int indexProperty = -1;
        for (std::size_t k = 0; k < e.properties.size(); ++k)
            if (e.properties[k].list
                && (e.properties[k].name == "vertex_indices" || e.properties[k].name == "vertex_index"))
                indexProperty = static_cast<int>(k);
        if (indexProperty < 0)
            return skipElement(e);
        // As many triangles as the rest of the file could hold, were every face a triangle.
        const ply_property& indices = e.properties[static_cast<std::size_t>(indexProperty)];
        const std::uint64_t triangleFace = binary()
            ? e.minimumBinarySize() + 3 * w5core_ply::type_size(indices.type)
            : 2 * (e.properties.size() + 3);
        triangles.reserve(triangles.size() + 3 * std::min<std::uint64_t>(e.count, m_cursor.remaining() / triangleFace));
        std::vector<std::uint32_t> polygon;
        for (std::uint64_t f = 0; f < e.count; ++f) {
            if ((f & 0xFFFF) == 0 && canceled())
                return read_error(tr_ply("canceled"));
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                const ply_property& p = e.properties[k];
                if (static_cast<int>(k) != indexProperty) {
                    if (p.list) {
                        if (auto r = skipList(p); !r)
                            return r;
                    } else if (auto v = nextValue(p.type); !v) {
                        return read_error(v.error());
                    }
                    continue;
                }
                auto n = nextListCount(p);
                if (!n)
                    return read_error(n.error());
                polygon.clear();
                for (std::uint64_t j = 0; j < *n; ++j) {
                    auto v = nextValue(p.type);
                    if (!v)
                        return read_error(v.error());
                    if (!(*v >= 0.0) || *v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                        || *v != std::floor(*v))
                        return read_error(tr_ply("bad vertex index %1 in face %2").arg(*v).arg(f));
                    polygon.push_back(static_cast<std::uint32_t>(*v));
                }
                // Polygons become fans around their first corner.
                for (std::size_t j = 2; j < polygon.size(); ++j) {
                    triangles.push_back(polygon[0]);
                    triangles.push_back(polygon[j - 1]);
                    triangles.push_back(polygon[j]);
                }
                for (std::uint32_t index : polygon) {
                    maxIndex = std::max(maxIndex, index);
                    anyIndex = true;
                }
            }
        }
        return {};
    }

    tl::expected<void, QString> skipElement(const ply_element& e)
    {
        if (binary() && !e.hasList()) {
            const std::uint64_t bytes = e.count * e.minimumBinarySize();
            if (bytes > m_cursor.remaining())
                return read_error(tr_ply("the file ends early"));
            m_cursor.skipTo(m_cursor.position() + bytes);
            return {};
        }
        for (std::uint64_t r = 0; r < e.count; ++r) {
            if ((r & 0xFFFF) == 0 && canceled())
                return read_error(tr_ply("canceled"));
            for (const ply_property& p : e.properties) {
                if (p.list) {
                    if (auto s = skipList(p); !s)
                        return s;
                } else if (auto v = nextValue(p.type); !v) {
                    return read_error(v.error());
                }
            }
        }
        return {};
    }

    int m_fd;
    std::uint64_t m_size;
    ply_header m_header;
    const std::function<bool()>& m_cancel;
    ply_cursor m_cursor;
};

class fd_guard
{
public:
    explicit fd_guard(int fd)
        : m_fd(fd)
    { }
    ~fd_guard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

PlyImportFilter::PlyImportFilter() = default;
PlyImportFilter::~PlyImportFilter() = default;

FileFilterName PlyImportFilter::plyFileFilterName()
{
    Core::MimeType type;
    if (zk_application* app = zk_application::instance())
        type = app->mimeDatabase()->findByType(QStringLiteral("model/ply.cloud"));
    if (type.isNull())
        type = Core::MimeType(QStringLiteral("model/ply.cloud"), { QStringLiteral("ply") },
            QStringLiteral("PLY point cloud"));
    return FileFilterName(W5::PointClouds, W5::PointClouds, type);
}

QList<FileFilterName> PlyImportFilter::fileFilterNames() const
{
    return { plyFileFilterName() };
}

void PlyImportFilter::cancelImport()
{
    m_cancel = true;
}

void PlyImportFilter::importFile(const QString& filePath, const FileFilterName&, ImportCallbackHandler* handler)
{
    m_cancel = false;
    if (!handler) {
        // The cloud would be read only to be thrown away.
        W5_LOG(w5core_log::error, "Cannot import {}: nothing receives the cloud", filePath);
        return;
    }
    // The handler's cancel flag and ours both stop the reader.
    auto result = read(filePath, [this, handler] {
        return m_cancel.load(std::memory_order_relaxed) || handler->isProcessCanceled();
    });
    int imported = 0;
    if (!result) {
        W5_LOG(w5core_log::error, "Cannot import {}: {}", filePath, result.error());
        W5_LOG(w5core_log::user_error, "{}",
            QCoreApplication::translate("PlyImportFilter", "Cannot import \"%1\": %2.")
                .arg(QFileInfo(filePath).fileName(), result.error()));
    } else if (!result->triangles.empty()) {
        const std::unique_ptr<TriangleMeshes> meshes = meshesOf(*result);
        result->cloud.reset();
        handler->handleImportedModel(meshes.get(), true, nullptr);
        imported = 1;
    } else {
        handler->handleImportedModel(result->cloud.get(), true, nullptr);
        imported = 1;
    }
    handler->importFinished(imported);
}

tl::expected<PlyImportFilter::content, QString> PlyImportFilter::read(
    const QString& path, const std::function<bool()>& cancel)
{
    fd_guard fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return read_error(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return read_error(tr_ply("not a file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string head(static_cast<std::size_t>(std::min(size, max_header_bytes)), '\0');
    if (!read_at(fd.get(), 0, head.data(), head.size()))
        return read_error(tr_ply("cannot read the header"));
    auto header = parse_header(head);
    if (!header)
        return read_error(header.error());
    ply_reader reader(fd.get(), size, std::move(*header), cancel);
    auto result = reader.run(QFileInfo(path).completeBaseName());
    // The header's counts are what is read; data beyond them is reported, not guessed at.
    if (result && reader.holdsMoreThanDeclared()) {
        const QString text = QCoreApplication::translate("PlyImportFilter",
            "The file \"%1\" holds more data than its header says; only the records the header declares are read.")
                                 .arg(QFileInfo(path).fileName());
        W5_LOG(w5core_log::warning, "{}", text);
        W5_LOG(w5core_log::user_warning, "{}", text);
    }
    return result;
}

std::unique_ptr<TriangleMeshes> PlyImportFilter::meshesOf(const content& file)
{
    auto meshes = std::make_unique<TriangleMeshes>();
    if (!file.cloud)
        return meshes;
    const UnstructuredPointCloud& cloud = *file.cloud;
    meshes->setName(cloud.name());
    meshes->setModelView(cloud.getModelView());
    IndexedMesh* mesh = meshes->addMesh(cloud.name().isEmpty() ? QStringLiteral("Mesh") : cloud.name());
    const std::uint32_t n = cloud.getNumPoints();
    const float* p = cloud.points();
    mesh->getRawVertexes().resize(n);
    for (std::uint32_t i = 0; i < n; ++i)
        mesh->getRawVertexes()[i] = Eigen::Vector3f(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    auto& triangles = mesh->getTriangleVertexes();
    triangles.resize(file.triangles.size() / 3);
    for (std::size_t t = 0; t < triangles.size(); ++t)
        for (int k = 0; k < 3; ++k)
            triangles[t][k] = file.triangles[3 * t + k];
    mesh->computeNormals();
    // Only layers in the layout read here: three floats of normals, three bytes of colour per point.
    ColorType* normals = cloud.findColor(layername::INCLINATION);
    if (normals && (normals->getTypeTag() != QLatin1String("3f") || normals->getNumPoints() != n))
        normals = nullptr;
    ColorType* colours = cloud.findColor(layername::COLOR);
    if (colours && (colours->getTypeTag() != QLatin1String("3b") || colours->getNumPoints() != n))
        colours = nullptr;
    if (normals) {
        const auto* v = static_cast<const float*>(normals->readData());
        for (std::uint32_t i = 0; v && i < n; ++i)
            mesh->getRawNormals()[i] = Eigen::Vector3f(v[3 * i], v[3 * i + 1], v[3 * i + 2]);
    }
    if (colours) {
        const auto* c = static_cast<const std::uint8_t*>(colours->readData());
        if (c) {
            mesh->getVertexColors().resize(n);
            std::memcpy(mesh->getVertexColors().data(), c, 3 * static_cast<std::size_t>(n));
            mesh->m_flags.hasVertexColors = true;
        }
    }
    meshes->updateStatistics();
    return meshes;
}
