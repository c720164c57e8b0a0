#pragma once

#include <W5Core/w5core_export.h>

#include <QtCore/QString>
#include <QtCore/QMap>
#include <QtGui/QColor>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QDomDocument;
class QDomElement;

// A position along a colour scale, 0 ... SCALE_RANGE.
class W5CORE_EXPORT step_position
{
public:
    static constexpr int SCALE_RANGE = 100;

    step_position() = default;
    explicit step_position(double value)
        : m_value(value)
    { }

    bool is_valid() const { return m_value >= 0.0 && m_value <= SCALE_RANGE; }
    double value() const { return m_value; }

    bool operator==(const step_position&) const = default;

private:
    double m_value = -1.0;
};

// Maps scalar values onto colours: a colour map stretched over [min, max], either as a continuous
// gradient or as ten equal discrete steps.
class W5CORE_EXPORT color_scale
{
public:
    enum color_map : int {
        None = 0,
        Jet = 1,
        Hot = 2,
        Qualitative = 3,
        Gray = 4,
        Rainbow = 5,
        Viridis = 6,
        Terrain = 7,
        CoolWarm = 8,
        Magma = 9,
        BlueWhiteRed = 10
    };
    static constexpr int NumColorMaps = 11;
    static constexpr int DiscreteSteps = 10;
    static constexpr int QualitativeColors = 12;

    struct default_color
    {
        bool enabled = false;
        QString color_name;
    };
    struct keep_points
    {
        bool below = true;
        bool inside = true;
        bool above = true;
    };
    struct step
    {
        step_position position;
        double value = 0.0;
        QColor color;
        bool enabled = true;
    };
    using const_iterator = std::vector<step>::const_iterator;
    // One bin of the value histogram over the scale's range.
    struct histogram_candle
    {
        double lower_bound = 0.0;
        double upper_bound = 0.0;
        int count = 0;
        bool visible = true;
        QColor color;
    };
    struct stats
    {
        double mean = 0.0;
        double min = 0.0;
        double max = 0.0;
        std::uint64_t count = 0;
    };
    static constexpr int HistogramBins = 256;

    static const QString default_solid_color;

    // None for an unknown name.
    static color_map type_from_string(const std::string& name);
    static std::string string_to_type(color_map map);

    color_scale();
    color_scale(double min, double max, color_map map, bool gradient, default_color dc, keep_points kp);

    bool is_valid() const;
    bool is_gradient() const { return m_gradient; }
    int num_steps() const { return static_cast<int>(m_steps.size()); }
    color_map get_map() const { return m_map; }
    const_iterator begin() const { return m_steps.begin(); }
    const_iterator end() const { return m_steps.end(); }

    // Invalid QColor for values the keep flags exclude (and for an invalid scale).
    QColor map(double value) const;

    // Bins the finite values into HistogramBins candles over [min, max] (values outside the range
    // are left out of the candles) and keeps their statistics (over every finite value).
    void set_histogram_data(const std::vector<double>& values);
    // Empty until set_histogram_data was called.
    std::vector<histogram_candle> get_histogram() const;
    stats get_stats() const { return m_stats; }

    // Tone adjustment of positions along the scale, applied by map(): shadow recovery lifts dark
    // positions (t' = t^(1 - amount / 2)), then the histogram levels min ... max of a histogram of
    // size bins over the scale are stretched onto the whole scale.
    void set_histogram_levels(double min, double max, std::uint64_t size);
    void clear_histogram_levels();
    std::optional<double> get_histogram_min() const { return m_levelMin; }
    std::optional<double> get_histogram_max() const { return m_levelMax; }
    std::uint64_t get_histogram_size() const { return m_levelSize; }
    // Clamped to 0 ... 1.
    void set_shadow_recovery(float amount);
    float get_shadow_recovery() const { return m_shadow; }
    bool has_tone() const;
    // Position t (0 ... 1, clamped) after shadow recovery and the level stretch.
    double apply_tone(double t) const;

    // The steps' colours keyed by their position along the scale, 0 ... 1; empty when invalid.
    QMap<double, QColor> legend_gradient_stops() const;
    double get_start_mapped_value() const { return m_min; }
    double get_stop_mapped_value() const { return m_max; }
    keep_points get_keep_points() const { return m_keep; }
    default_color get_default_color() const { return m_default; }

    QDomElement writeNode(QDomDocument& doc) const;
    bool parseNode(const QDomElement& element);

    bool operator==(const color_scale& other) const;

    // Colour of a map at t in [0, 1] (clamped).
    static QColor map_color(color_map map, double t);

private:
    void build_steps();

    double m_min = 0.0;
    double m_max = 1.0;
    color_map m_map = None;
    bool m_gradient = true;
    default_color m_default;
    keep_points m_keep;
    std::vector<step> m_steps;
    std::optional<double> m_levelMin;
    std::optional<double> m_levelMax;
    std::uint64_t m_levelSize = HistogramBins;
    float m_shadow = 0.0f;
    std::vector<int> m_histogram;
    stats m_stats;
};
