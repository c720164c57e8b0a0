#pragma once

#include <W5Core/Color.h>
#include <W5Core/ColorScale.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <QtCore/QString>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/uninitialised_allocator.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

class UnstructuredPointCloud;

namespace w5core_layer {
// Component type and count of the C++ types that may view layer values.
template<class T, class Enable = void> struct layout
{
    static constexpr bool known = false;
};
template<class T> struct layout<T, std::enable_if_t<std::is_arithmetic_v<T>>>
{
    static constexpr bool known = true;
    using component = T;
    static constexpr int count = 1;
};
template<class C> struct layout<zk::color_rgb<C>>
{
    static constexpr bool known = true;
    using component = C;
    static constexpr int count = 3;
};
template<class C> struct layout<zk::color_rgba<C>>
{
    static constexpr bool known = true;
    using component = C;
    static constexpr int count = 4;
};
template<class C, int N> struct layout<Eigen::Matrix<C, N, 1>>
{
    static constexpr bool known = true;
    using component = C;
    static constexpr int count = N;
};
template<class C, std::size_t N> struct layout<std::array<C, N>>
{
    static constexpr bool known = true;
    using component = C;
    static constexpr int count = static_cast<int>(N);
};
} // namespace w5core_layer

// A named per-point attribute layer: N components of one element type per point, with value
// ranges and a colour scale for display. Values live in memory when resident, else in a layer file.
class W5CORE_EXPORT ColorType
{
public:
    enum ElementType { UInt8 = 0, UInt16 = 1, UInt32 = 2, Float = 3, Double = 4 };
    enum DataSemantics {
        Unknown = 0,
        Intensity = 1,
        Distance = 2,
        Area = 3,
        Count = 4,
        Temperature = 5,
        Radius = 6,
        Index = 7,
        NoUnit = 8,
        Color = 9
    };

    // Tag = component count 1-4 followed by b, s, i, f or d ("1f", "3b", ...). An invalid tag is a
    // programming error.
    ColorType(const QString& name, const QString& typeTag);
    ~ColorType();
    ColorType(const ColorType&) = delete;
    ColorType& operator=(const ColorType&) = delete;

    static bool isValidTypeTag(const QString& typeTag);

    ElementType getElementType() const { return m_type; }
    int getNumChannels() const { return m_channels; }
    QString getTypeTag() const;
    std::size_t dataTypeSize() const { return m_channels * elementSize(m_type); }
    static std::size_t elementSize(ElementType type);

    int semantics = 0;
    DataSemantics getDataSemantics() const { return static_cast<DataSemantics>(semantics); }
    void setDataSemantics(int value) { semantics = value; }

    QString getColorName() const { return m_name; }
    void setColorName(const QString& name);

    void setPathName(const QString& folder) { m_pathName = folder; }
    QString getPathName() const { return m_pathName; }
    // The layer file: the one written or read, else <path name>/<default file name>; empty without a
    // path name.
    QString getLocation() const;
    // <sanitised name>.<type tag>: a "2f" layer named after a photograph sits at the photograph's
    // path with its suffix replaced by "2f".
    QString defaultFileName() const;
    // How many values the layer file must hold when no cloud owns the layer (a cloud's layer takes
    // the cloud's point count). Without it an ownerless layer reads only a file it wrote itself.
    void setExpectedCount(std::uint32_t count) { m_expectedCount = count; }

    // Zero-filled values for count points, replacing previous ones; false on memory exhaustion.
    bool allocateData(std::uint32_t count);
    // As allocateData, but the values are left unset: for a caller that writes each one.
    bool allocateUninitialisedData(std::uint32_t count);
    // Makes the values resident (reading the layer file when needed); null when there are none.
    void* readData();
    bool is_data_loaded() const { return m_resident; }
    std::uint32_t getNumPoints() const;
    // Frees resident values unless they hold changes not yet written.
    void unload();
    // Writes the values as an array file: to fileName when absolute, to <path name>/fileName when
    // relative, to <path name>/<default file name> when empty. Atomic (temporary file, rename).
    bool writeData(const QString& fileName = QString());
    // Zero-fills the values.
    void clear();

    template<class T> bool dynamicTypecheck() const
    {
        using L = w5core_layer::layout<T>;
        if constexpr (!L::known)
            return false;
        else
            return L::count == m_channels && componentMatches<typename L::component>()
                && sizeof(T) == dataTypeSize();
    }

    template<class T> T* data()
    {
        ZK_RELEASE_ASSERT(
            dynamicTypecheck<typename std::remove_const<T>::type>(), zk::utils::assertion_kind::assertion);
        return static_cast<T*>(readData());
    }
    template<class T> const T* data() const { return const_cast<ColorType*>(this)->data<T>(); }

    void* dataOffset(std::uint32_t i);
    // Marks the values as changed (for writes through data(), readData() or dataOffset()).
    void markModified() { m_dirty = true; }
    bool isModified() const { return m_dirty; }

    template<class T> T cast(std::uint32_t i, int channel = 0) const
    {
        return static_cast<T>(castDouble(i, channel));
    }

    double getMinValue() const { return m_min; }
    double getMaxValue() const { return m_max; }
    void setMinValue(double v) { m_min = v; }
    void setMaxValue(double v) { m_max = v; }
    void setMinMappedValue(double v) { m_minMapped = v; }
    void setMaxMappedValue(double v) { m_maxMapped = v; }
    double getMinMappedValue() const { return m_minMapped; }
    double getMaxMappedValue() const { return m_maxMapped; }

    color_scale getColorScale() const { return m_scale; }
    void setColorScale(const color_scale& scale) { m_scale = scale; }
    // A gradient scale of map colorMap over the mapped range [min, max].
    void pseudoColorize(double min, double max, int colorMap);

    // Display colour of point i.
    zk::color_rgb<unsigned char> rgb_mapping(std::uint32_t i) const;

    // One grey value 0-255 per point (empty without values): the luminance of the display colour
    // for colour layers, the position along the display range for scalars; the tone adjustment of
    // the colour scale is not applied, so the histogram of this image is the one the levels refer to.
    std::vector<std::uint8_t> computeGrayImage() const;
    // The histogram levels kept with the colour scale; none until a stretch was set.
    std::optional<double> getMinHistogram() const { return m_scale.get_histogram_min(); }
    std::optional<double> getMaxHistogram() const { return m_scale.get_histogram_max(); }
    // Shows grey levels min ... max of a histogram of size bins over the whole range. Kept in the
    // colour scale and applied when colours are mapped; the values themselves never change.
    void histogramStretch(std::uint64_t min, std::uint64_t max, std::uint64_t size);
    // Lifts dark values (v' = v^(1 - amount / 2), amount 0 ... 1); kept in the colour scale.
    void shadowRecovery(float amount);

    // A "1f" layer of the same name from a layer of three or more channels (caller owns it): method
    // 0 red, 1 green, 2 blue, 3 mean, 4 luminance (0.299 r + 0.587 g + 0.114 b). Byte and 16-bit
    // channels are mapped to 0 ... 1 like the other reflectance layers; float channels are kept as
    // they are. Null for fewer than three channels, an unknown method or unreadable values.
    ColorType* toScalar(int method) const;

    // Same name, tag, semantics, colour scale and ranges; no values. Caller owns it.
    ColorType* clone_with_metadata() const;

private:
    friend class UnstructuredPointCloud;

    template<class C> bool componentMatches() const
    {
        switch (m_type) {
        case UInt8:
            return std::is_same_v<C,
                       std::uint8_t> || std::is_same_v<C, char> || std::is_same_v<C, std::int8_t>;
        case UInt16:
            return std::is_same_v<C, std::uint16_t> || std::is_same_v<C, std::int16_t>;
        case UInt32:
            return std::is_same_v<C, std::uint32_t> || std::is_same_v<C, std::int32_t>;
        case Float:
            return std::is_same_v<C, float>;
        case Double:
            return std::is_same_v<C, double>;
        }
        return false;
    }
    double castDouble(std::uint32_t i, int channel) const;
    // Position 0 ... 1 of a scalar along the display range (NaN for a non-finite value).
    double scalarPosition(double value) const;
    zk::color_rgb<unsigned char> untonedColour(std::uint32_t i) const;
    std::uint32_t expectedCount() const;
    void freeValues();
    bool allocate(std::uint32_t count, bool zeroFill);

    QString m_name;
    ElementType m_type = Float;
    int m_channels = 1;
    QString m_pathName;
    QString m_location; // file written or read; empty when none
    std::uint32_t m_fileCount = 0; // values in that file, as recorded
    std::optional<std::uint32_t> m_expectedCount; // for a layer without a cloud
    zk::utils::uninitialised_vector<std::byte> m_values;
    std::uint32_t m_count = 0; // resident values
    bool m_resident = false;
    bool m_dirty = false;
    double m_min = 0.0;
    double m_max = 0.0;
    double m_minMapped = 0.0;
    double m_maxMapped = 0.0;
    color_scale m_scale;
    UnstructuredPointCloud* m_owner = nullptr;
};
