/*
 * Keeps one layer of per-point values as a flat byte buffer, moves it between memory and its array
 * file, and turns the values into colours or grey. Allocation or readData() makes the values
 * resident; new or changed values are dirty until writeData() has stored them, and unload() drops
 * them when they are clean and their file exists. The methods that replace, load, clear, write or
 * unload the buffer hold the data mutex of the owning cloud. Reading single values and colours
 * neither locks nor loads, so the caller must have the layer loaded first.
 */
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/PointCloud.h>

#include "ArrayIO.h"
#include "W5CoreLog.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace {
// Bytes of a layer's file name before what the save appends ("~<n>", the type tag and
// ".<generation>.arr"): file systems hold names of at most 255 bytes.
constexpr int max_layer_file_base_bytes = 160;

// The layer name as the start of its file names: sanitized, and a long name cut after its last whole
// character that fits (the layer keeps its full name; two names alike in their first bytes get files
// of their own through the save's "~<n>").
QString layer_file_base(const QString& name)
{
    QString base = W5File::sanitizeFilename(name);
    int bytes = 0;
    int end = 0;
    while (end < base.size()) {
        const char16_t c = base.at(end).unicode();
        const bool pair = QChar::isHighSurrogate(c) && end + 1 < base.size() && base.at(end + 1).isLowSurrogate();
        // Length of the character in UTF-8. A surrogate pair is two QChars but one character of 4
        // bytes, so it is kept or cut as a whole. A name of 200 two-byte letters is cut after 80.
        const int size = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + size > max_layer_file_base_bytes)
            break;
        bytes += size;
        end += pair ? 2 : 1;
    }
    if (end == base.size())
        return base;
    // No blank or dot at the end of a name (sanitizeFilename's rule).
    while (end > 0 && (base.at(end - 1) == QLatin1Char(' ') || base.at(end - 1) == QLatin1Char('.')))
        --end;
    return end > 0 ? base.left(end) : QStringLiteral("unnamed");
}

// Locks the owning cloud's data mutex when the layer is attached.
class owner_lock
{
public:
    // A layer without a cloud has no mutex, and the lock does nothing. The mutex is recursive, so
    // a method holding it can call another that locks again, as clear() does with readData().
    explicit owner_lock(UnstructuredPointCloud* owner)
        : m_mutex(owner ? &owner->dataMutex() : nullptr)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    ~owner_lock()
    {
        if (m_mutex)
            m_mutex->unlock();
    }
    owner_lock(const owner_lock&) = delete;
    owner_lock& operator=(const owner_lock&) = delete;

private:
    std::recursive_mutex* m_mutex;
};

// Dirty values make their cloud modified: a clean cloud says so to its watchers.
void mark_values_dirty(UnstructuredPointCloud* owner, bool& dirty)
{
    // Must be asked before the flag is set: afterwards the cloud would already count as modified
    // and the signal would not be sent. A cloud that was modified before gets no second signal.
    const bool ownerWasClean = owner && !owner->isModified();
    dirty = true;
    if (ownerWasClean)
        Q_EMIT owner->modified();
}

// The inverse of the letters in getTypeTag(); -1 marks an unknown letter.
int type_from_letter(QChar letter)
{
    switch (letter.toLatin1()) {
    case 'b':
        return ColorType::UInt8;
    case 's':
        return ColorType::UInt16;
    case 'i':
        return ColorType::UInt32;
    case 'f':
        return ColorType::Float;
    case 'd':
        return ColorType::Double;
    default:
        return -1;
    }
}

// Rounds, then limits to 0 ... 255, so 300.2 gives 255. Non-finite values are caught first because
// lround has no defined result for them.
unsigned char to_byte(double v)
{
    if (!std::isfinite(v))
        return 0;
    return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}
} // namespace

// A tag is a channel count from 1 to 4 and a type letter: "3b" is three 8-bit channels, "1f" one
// float.
bool ColorType::isValidTypeTag(const QString& tag)
{
    return tag.size() == 2 && tag[0] >= QLatin1Char('1') && tag[0] <= QLatin1Char('4')
        && type_from_letter(tag[1]) >= 0;
}

ColorType::ColorType(const QString& name, const QString& typeTag)
    : m_name(name)
{
    // Has to come before the tag is taken apart, since the lines below index it and cast the type
    // without checks of their own.
    ZK_RELEASE_ASSERT(
        isValidTypeTag(typeTag) && "ColorType: invalid type tag", zk::utils::assertion_kind::precondition);
    m_channels = typeTag[0].digitValue();
    m_type = static_cast<ElementType>(type_from_letter(typeTag[1]));
}

ColorType::~ColorType() = default;

std::size_t ColorType::elementSize(ElementType type)
{
    switch (type) {
    case UInt8:
        return 1;
    case UInt16:
        return 2;
    case UInt32:
    case Float:
        return 4;
    case Double:
        return 8;
    }
    return 0;
}

QString ColorType::getTypeTag() const
{
    // Indexed by ElementType, so the order must follow the enum.
    static const char letters[] = { 'b', 's', 'i', 'f', 'd' };
    return QString::number(m_channels) + QLatin1Char(letters[m_type]);
}

// Leaves m_location alone: a layer with a known file is still read from there after a rename.
void ColorType::setColorName(const QString& name)
{
    m_name = name;
}

QString ColorType::defaultFileName() const
{
    return layer_file_base(m_name) + QLatin1Char('.') + getTypeTag();
}

// The file last read or written wins over the default name in the layer's folder. Empty when
// neither is known.
QString ColorType::getLocation() const
{
    if (!m_location.isEmpty())
        return m_location;
    if (m_pathName.isEmpty())
        return QString();
    return m_pathName + QLatin1Char('/') + defaultFileName();
}

// The point count of the cloud decides for an attached layer, then a count set explicitly, then
// the one known from the file.
std::uint32_t ColorType::expectedCount() const
{
    if (m_owner)
        return m_owner->getNumPoints();
    return m_expectedCount ? *m_expectedCount : m_fileCount;
}

std::uint32_t ColorType::getNumPoints() const
{
    return m_resident ? m_count : m_fileCount;
}

void ColorType::freeValues()
{
    // Swapping with an empty buffer releases the memory; clear() on a vector would keep its
    // capacity.
    decltype(m_values)().swap(m_values);
    m_count = 0;
    m_resident = false;
}

bool ColorType::allocateData(std::uint32_t count)
{
    return allocate(count, true);
}

// The contents are not promised to be zero, so the caller has to fill every value before it is
// used.
bool ColorType::allocateUninitialisedData(std::uint32_t count)
{
    return allocate(count, false);
}

bool ColorType::allocate(std::uint32_t count, bool zeroFill)
{
    owner_lock lock(m_owner);
    try {
        // Widened before the multiplication, so that large layers do not overflow 32 bits.
        const std::size_t bytes = static_cast<std::size_t>(count) * dataTypeSize();
        decltype(m_values) values;
        if (zeroFill)
            values.assign(bytes, std::byte { 0 });
        else
            values.resize(bytes);
        // The new buffer is built beside the old one, so a failed allocation leaves the old values
        // and count as they were. Until the swap both take up memory.
        m_values.swap(values);
    } catch (const std::bad_alloc&) {
        W5_LOG(w5core_log::error, "Cannot allocate {} values for layer {}", count, m_name);
        return false;
    }
    m_count = count;
    m_resident = true;
    mark_values_dirty(m_owner, m_dirty);
    return true;
}



// Returns the resident values, loading them from the file on first use; null when there is no file
// or it does not fit the layer. The pointer holds until the values are unloaded or allocated anew.
// Writing through it does not mark the layer dirty.
void* ColorType::readData()
{
    owner_lock lock(m_owner);
    if (m_resident)
        return m_values.data();

    const QString location = getLocation();
    if (location.isEmpty() || !QFileInfo::exists(location))
        return nullptr;

    const std::uint32_t count = expectedCount();
    const auto fail = [&](const QString& reason) -> void* {
        W5_LOG(w5core_log::error, "Cannot load {}: {}", location, reason);
        return nullptr;
    };
    // A file count of 0 means not known and is not compared. Otherwise a layer saved for another
    // number of points is refused rather than assigned to the wrong points.
    if (m_fileCount != 0 && m_fileCount != count)
        return fail(QStringLiteral("the layer has %1 values for %2 points").arg(m_fileCount).arg(count));
    if (count == 0)
        return fail(QStringLiteral("no value count is known"));

    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * dataTypeSize();
    // Checked against the expected size before memory is taken for the values.
    if (auto checked = w5core_io::check_array(location, bytes); !checked)
        return fail(checked.error());
    try {
        // Every byte is read from the file before the values are used.
        decltype(m_values) values(bytes);
        if (auto read
            = w5core_io::read_array(location, values.data(), count, m_channels, elementSize(m_type));
            !read)
            return fail(read.error());
        // The members change after the whole array has been read, so a failed read leaves the
        // layer not resident, as it was.
        m_values.swap(values);
    } catch (const std::bad_alloc&) {
        return fail(QStringLiteral("not enough memory"));
    }
    m_count = count;
    m_fileCount = count;
    m_location = location;
    m_resident = true;
    // The values now equal the file, so unload() may drop them.
    m_dirty = false;
    return m_values.data();
}

void ColorType::unload()
{
    owner_lock lock(m_owner);
    // Values that were never written, or changed since, have nowhere to be read back from.
    if (!m_resident || m_dirty || !QFileInfo::exists(getLocation()))
        return;
    // Pointers from readData() are invalid from here on; getNumPoints() then answers from the file
    // count.
    freeValues();
}

// An absolute name is used as it is and a relative one is placed in the layer's folder. Without a
// name the default file name is used. Fails when the values are not resident: it does not load
// them.
bool ColorType::writeData(const QString& fileName)
{
    owner_lock lock(m_owner);
    if (!m_resident) {
        W5_LOG(w5core_log::warning, "Layer {} has no values to write", m_name);
        return false;
    }
    QString target;
    if (!fileName.isEmpty() && QDir::isAbsolutePath(fileName))
        target = QDir::cleanPath(fileName);
    else if (m_pathName.isEmpty())
        return false;
    else if (!fileName.isEmpty())
        target = QDir::cleanPath(m_pathName + QLatin1Char('/') + fileName);
    else {
        // Two layer names can sanitize to one file name: never write over a sibling's file.
        const QString base = layer_file_base(m_name);
        target = QDir::cleanPath(m_pathName + QLatin1Char('/') + defaultFileName());
        // If "a.1f" belongs to another layer, "a~2.1f" is tried next, then "a~3.1f". A layer
        // without a cloud has no siblings to check.
        for (int n = 2; m_owner && m_owner->isLayerFileUsedByOther(this, target); ++n)
            target = QDir::cleanPath(
                m_pathName + QLatin1Char('/') + base + QStringLiteral("~%1.").arg(n) + getTypeTag());
    }

    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        W5_LOG(w5core_log::error, "Cannot write layer {}: cannot create folder {}", m_name,
            QFileInfo(target).absolutePath());
        return false;
    }
    if (auto written
        = w5core_io::write_array(target, m_values.data(), m_count, m_channels, elementSize(m_type));
        !written) {
        W5_LOG(w5core_log::error, "Cannot write layer {} to {}: {}", m_name, target, written.error());
        return false;
    }
    // Set after a successful write. On failure the layer stays dirty if it was, which keeps
    // unload() from dropping the sole copy.
    m_location = target;
    m_fileCount = m_count;
    m_dirty = false;
    return true;
}

void ColorType::clear()
{
    owner_lock lock(m_owner);
    // Loads first so that the number of values is known; a layer that cannot be loaded is left
    // alone.
    if (!readData())
        return;
    std::fill(m_values.begin(), m_values.end(), std::byte { 0 });
    // Must follow readData(), which resets the flag when it loads.
    mark_values_dirty(m_owner, m_dirty);
}

// Address of the first channel of point i, loading the layer if needed. Null when it cannot be
// loaded or i is past the end.
void* ColorType::dataOffset(std::uint32_t i)
{
    std::byte* base = static_cast<std::byte*>(readData());
    if (!base || i >= m_count)
        return nullptr;
    return base + static_cast<std::size_t>(i) * dataTypeSize();
}

double ColorType::castDouble(std::uint32_t i, int channel) const
{
    // Gives 0 for values that are not resident, for a point past the end and for a channel the
    // layer lacks.
    if (!m_resident || i >= m_count || channel < 0 || channel >= m_channels)
        return 0.0;
    // Channels of one point lie side by side: in a "3f" layer, point 2, channel 1 starts at byte
    // (2 * 3 + 1) * 4 = 28.
    const std::byte* p
        = m_values.data() + (static_cast<std::size_t>(i) * m_channels + channel) * elementSize(m_type);
    switch (m_type) {
    case UInt8:
        return static_cast<double>(*reinterpret_cast<const std::uint8_t*>(p));
    case UInt16: {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case UInt32: {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case Float: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case Double: {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    }
    ZK_RELEASE_ASSERT(false, zk::utils::assertion_kind::assertion);
    return 0.0;
}

// Replaces the whole scale, so levels and shadow recovery set earlier are gone. With an unknown
// colour map the scale is not valid, and the layer is shown in grey over min ... max.
void ColorType::pseudoColorize(double min, double max, int colorMap)
{
    m_scale = color_scale(min, max, static_cast<color_scale::color_map>(colorMap), true,
        color_scale::default_color { false, color_scale::default_solid_color },
        color_scale::keep_points { true, true, true });
    m_minMapped = min;
    m_maxMapped = max;
}

double ColorType::scalarPosition(double value) const
{
    if (!std::isfinite(value))
        return std::numeric_limits<double>::quiet_NaN();
    if (m_scale.is_valid()) {
        // As color_scale::map: a reversed range maps in reverse, a zero span to the start.
        const double lo = m_scale.get_start_mapped_value();
        const double span = m_scale.get_stop_mapped_value() - lo;
        return span != 0.0 ? std::clamp((value - lo) / span, 0.0, 1.0) : 0.0;
    }
    double lo = m_minMapped, hi = m_maxMapped;
    // Without a usable mapped range, the layer's own minimum and maximum serve; the negated test
    // also catches NaN. If they span nothing either, every finite value goes to the middle, 0.5.
    if (!(hi > lo)) {
        lo = m_min;
        hi = m_max;
    }
    return hi > lo ? std::clamp((value - lo) / (hi - lo), 0.0, 1.0) : 0.5;
}

// Callers pass just 8-bit layers with three or more channels, or float layers with three. The
// latter hold components from -1 to 1, so -1 becomes 0, 0 becomes 128 and 1 becomes 255.
zk::color_rgb<unsigned char> ColorType::untonedColour(std::uint32_t i) const
{
    if (m_type == UInt8 && m_channels >= 3)
        return { to_byte(castDouble(i, 0)), to_byte(castDouble(i, 1)), to_byte(castDouble(i, 2)) };
    // normals
    return { to_byte((castDouble(i, 0) + 1.0) * 127.5), to_byte((castDouble(i, 1) + 1.0) * 127.5),
        to_byte((castDouble(i, 2) + 1.0) * 127.5) };
}

zk::color_rgb<unsigned char> ColorType::rgb_mapping(std::uint32_t i) const
{
    if (!m_resident || i >= m_count)
        return {};
    if (m_type == UInt8 && m_channels >= 3) {
        zk::color_rgb<unsigned char> c = untonedColour(i);
        // Tone works on each channel alone, on a scale of 0 ... 1. Normals, below, are shown
        // without it.
        if (m_scale.has_tone()) {
            const auto tone
                = [this](unsigned char v) { return to_byte(m_scale.apply_tone(v / 255.0) * 255.0); };
            c = { tone(c.r), tone(c.g), tone(c.b) };
        }
        return c;
    }
    if (m_type == Float && m_channels == 3)
        return untonedColour(i);

    // The remaining layers are coloured by their first channel, even when they have more.
    const double value = castDouble(i, 0);
    if (m_scale.is_valid()) {
        QColor c = m_scale.map(value);
        // The scale leaves this value without colour, so the default colour stands in when
        // enabled, else black.
        if (!c.isValid()) {
            const auto dc = m_scale.get_default_color();
            c = dc.enabled ? QColor(dc.color_name) : QColor(Qt::black);
        }
        return { static_cast<unsigned char>(c.red()), static_cast<unsigned char>(c.green()),
            static_cast<unsigned char>(c.blue()) };
    }
    const double t = scalarPosition(value);
    if (!std::isfinite(t))
        return { 0, 0, 0 };
    // Grey is used when there is no valid scale. map() applies the tone itself, so here it has to
    // be done separately.
    const unsigned char grey = to_byte((m_scale.has_tone() ? m_scale.apply_tone(t) : t) * 255.0);
    return { grey, grey, grey };
}

// One grey byte per point, or an empty result when the layer cannot be loaded. It uses untoned
// colours and positions, so levels and shadow recovery do not change it.
std::vector<std::uint8_t> ColorType::computeGrayImage() const
{
    std::vector<std::uint8_t> grey;
    if (!const_cast<ColorType*>(this)->readData())
        return grey;
    grey.resize(m_count);
    const bool colour = (m_type == UInt8 && m_channels >= 3) || (m_type == Float && m_channels == 3);
    for (std::uint32_t i = 0; i < m_count; ++i) {
        if (colour) {
            const auto c = untonedColour(i);
            // Weighted brightness: pure red (255, 0, 0) gives 76.
            grey[i] = to_byte(0.299 * c.r + 0.587 * c.g + 0.114 * c.b);
        } else {
            const double t = scalarPosition(castDouble(i, 0));
            grey[i] = std::isfinite(t) ? to_byte(t * 255.0) : 0;
        }
    }
    return grey;
}

// Changes how the layer is shown, not its values; the levels take effect in rgb_mapping().
void ColorType::histogramStretch(std::uint64_t min, std::uint64_t max, std::uint64_t size)
{
    m_scale.set_histogram_levels(static_cast<double>(min), static_cast<double>(max), size);
}

void ColorType::shadowRecovery(float amount)
{
    m_scale.set_shadow_recovery(amount);
}

// Makes a new one-channel float layer that the caller owns. Methods 0 to 2 take one channel, 3 the
// mean and 4 the weighted brightness. Null for fewer than three channels, an unknown method, or
// values that cannot be loaded or allocated.
ColorType* ColorType::toScalar(int method) const
{
    if (m_channels < 3 || method < 0 || method > 4)
        return nullptr;
    if (!const_cast<ColorType*>(this)->readData())
        return nullptr;
    // Brings 8-bit and 16-bit channels to 0 ... 1, so 255 in a byte layer becomes 1.0; other types
    // keep their values.
    double unit = 1.0;
    if (m_type == UInt8)
        unit = 1.0 / 255.0;
    else if (m_type == UInt16)
        unit = 1.0 / 65535.0;
    const std::uint32_t n = m_count;
    auto scalar = std::make_unique<ColorType>(m_name, QStringLiteral("1f"));
    if (!scalar->allocateData(n))
        return nullptr;
    float* out = scalar->data<float>();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double r = castDouble(i, 0);
        const double g = castDouble(i, 1);
        const double b = castDouble(i, 2);
        double v = 0.0;
        switch (method) {
        case 0:
            v = r;
            break;
        case 1:
            v = g;
            break;
        case 2:
            v = b;
            break;
        case 3:
            v = (r + g + b) / 3.0;
            break;
        default:
            v = 0.299 * r + 0.587 * g + 0.114 * b;
            break;
        }
        out[i] = static_cast<float>(v * unit);
    }
    scalar->markModified();
    return scalar.release();
}

// Copies name, type, ranges and scale, but neither values nor file location. The caller owns the
// copy and has to allocate its values.
ColorType* ColorType::clone_with_metadata() const
{
    auto* copy = new ColorType(m_name, getTypeTag());
    copy->semantics = semantics;
    copy->m_min = m_min;
    copy->m_max = m_max;
    copy->m_minMapped = m_minMapped;
    copy->m_maxMapped = m_maxMapped;
    copy->m_scale = m_scale;
    return copy;
}
