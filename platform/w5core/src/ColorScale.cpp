/*
 * Turns numbers into colours through a value range and a table of named colour maps. A value is
 * placed in the range, tested against the keep flags, toned by shadow recovery and histogram
 * levels, and then looked up in the table, either smoothly or in bands. The constructor builds the
 * legend steps from the same range and map, and the histogram is binned over that range and
 * coloured by the same mapping. An invalid QColor stands for a value that gets no colour, and
 * callers choose what to show instead. The settings can be written to an XML element and read
 * back.
 */
#include <W5Core/ColorScale.h>

#include "XmlValues.h"

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

const QString color_scale::default_solid_color = QStringLiteral("#808080");

namespace {
// One colour at position t. Positions run from 0 to 1, except in the Qualitative table, where t is
// the index of the colour.
struct anchor
{
    double t;
    unsigned char r, g, b;
};

struct map_table
{
    const char* name;
    std::vector<anchor> anchors;
};

// Rows are picked by the color_map value, so their order must follow that enum. Within a row the
// anchors must rise in t, because interpolate() searches them by bisection.
const std::array<map_table, color_scale::NumColorMaps>& tables()
{
    static const std::array<map_table, color_scale::NumColorMaps> t = { {
        { "None", { { 0.0, 128, 128, 128 }, { 1.0, 128, 128, 128 } } },
        { "Jet",
            { { 0.0, 0, 0, 128 }, { 0.125, 0, 0, 255 }, { 0.375, 0, 255, 255 }, { 0.625, 255, 255, 0 },
                { 0.875, 255, 0, 0 }, { 1.0, 128, 0, 0 } } },
        { "Hot", { { 0.0, 10, 0, 0 }, { 0.375, 255, 0, 0 }, { 0.75, 255, 255, 0 }, { 1.0, 255, 255, 255 } } },
        // Twelve well separated colours; values select them modulo 12.
        { "Qualitative",
            { { 0, 31, 119, 180 }, { 1, 255, 127, 14 }, { 2, 44, 160, 44 }, { 3, 214, 39, 40 },
                { 4, 148, 103, 189 }, { 5, 140, 86, 75 }, { 6, 227, 119, 194 }, { 7, 127, 127, 127 },
                { 8, 188, 189, 34 }, { 9, 23, 190, 207 }, { 10, 255, 215, 0 }, { 11, 0, 0, 0 } } },
        { "Gray", { { 0.0, 0, 0, 0 }, { 1.0, 255, 255, 255 } } },
        { "Rainbow",
            { { 0.0, 128, 0, 255 }, { 0.2, 0, 0, 255 }, { 0.4, 0, 255, 255 }, { 0.6, 0, 255, 0 },
                { 0.8, 255, 255, 0 }, { 1.0, 255, 0, 0 } } },
        { "Viridis",
            { { 0.0, 68, 1, 84 }, { 0.25, 59, 82, 139 }, { 0.5, 33, 145, 140 }, { 0.75, 94, 201, 98 },
                { 1.0, 253, 231, 37 } } },
        { "Terrain",
            { { 0.0, 51, 51, 153 }, { 0.15, 0, 153, 255 }, { 0.25, 0, 204, 102 }, { 0.5, 255, 255, 153 },
                { 0.75, 128, 92, 84 }, { 1.0, 255, 255, 255 } } },
        { "CoolWarm", { { 0.0, 59, 76, 192 }, { 0.5, 221, 221, 221 }, { 1.0, 180, 4, 38 } } },
        { "Magma",
            { { 0.0, 0, 0, 4 }, { 0.25, 81, 18, 124 }, { 0.5, 183, 55, 121 }, { 0.75, 252, 137, 97 },
                { 1.0, 252, 253, 191 } } },
        { "BlueWhiteRed", { { 0.0, 0, 0, 255 }, { 0.5, 255, 255, 255 }, { 1.0, 255, 0, 0 } } },
    } };
    return t;
}

// Finds the first anchor at or after t and blends from the one before it. Jet at t = 0.25 lies
// between 0.125 (0, 0, 255) and 0.375 (0, 255, 255), so f = 0.5 and the colour is (0, 128, 255). A
// non-finite t counts as 0.
QColor interpolate(const std::vector<anchor>& anchors, double t)
{
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    auto hi = std::lower_bound(
        anchors.begin(), anchors.end(), t, [](const anchor& a, double v) { return a.t < v; });
    // A t at the first anchor has no anchor before it to blend from.
    if (hi == anchors.begin())
        return QColor(hi->r, hi->g, hi->b);
    if (hi == anchors.end())
        return QColor(anchors.back().r, anchors.back().g, anchors.back().b);
    const auto lo = hi - 1;
    const double f = (t - lo->t) / (hi->t - lo->t);
    const auto mix
        = [f](unsigned char a, unsigned char b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
    return QColor(mix(lo->r, hi->r), mix(lo->g, hi->g), mix(lo->b, hi->b));
}

// Rounds the value to a whole number and wraps it round the table, so 12 gives colour 0 again. A
// non-finite value has no colour.
QColor qualitative(double value)
{
    const auto& anchors = tables()[color_scale::Qualitative].anchors;
    if (!std::isfinite(value))
        return QColor();
    long long i = static_cast<long long>(std::llround(value)) % color_scale::QualitativeColors;
    // The remainder of a negative number is negative in C++: -1 % 12 is -1, which this turns into
    // index 11.
    if (i < 0)
        i += color_scale::QualitativeColors;
    const anchor& a = anchors[static_cast<std::size_t>(i)];
    return QColor(a.r, a.g, a.b);
}

} // namespace

// The match is exact, including case. An unknown name gives None, and a scale with that map is not
// valid.
color_scale::color_map color_scale::type_from_string(const std::string& name)
{
    for (int i = 0; i < NumColorMaps; ++i)
        if (name == tables()[i].name)
            return static_cast<color_map>(i);
    return None;
}

// Goes from the map to its name, the inverse of type_from_string(). A number outside the table
// gives the name of None.
std::string color_scale::string_to_type(color_map map)
{
    if (map < 0 || map >= NumColorMaps)
        return tables()[None].name;
    return tables()[map].name;
}

color_scale::color_scale() = default;

color_scale::color_scale(
    double min, double max, color_map map, bool gradient, default_color dc, keep_points kp)
    : m_min(min)
    , m_max(max)
    , m_map(map >= 0 && map < NumColorMaps ? map : None)
    , m_gradient(gradient)
    , m_default(std::move(dc))
    , m_keep(kp)
{
    // Runs last, since the steps are derived from the range, map and gradient flag set above.
    build_steps();
}

bool color_scale::is_valid() const
{
    // A reversed or empty range still counts as valid; map() handles both.
    return m_map != None && std::isfinite(m_min) && std::isfinite(m_max);
}

// Colour at position t of a map, without range, keep flags or tone. An unknown map falls back to
// the grey of None.
QColor color_scale::map_color(color_map map, double t)
{
    if (map < 0 || map >= NumColorMaps)
        map = None;
    // Qualitative anchors hold indexes, not positions, so t is stretched over the indexes and
    // rounded: 0.5 becomes 5.5 and selects colour 6.
    if (map == Qualitative)
        return qualitative(std::clamp(t, 0.0, 1.0) * (QualitativeColors - 1));
    return interpolate(tables()[map].anchors, t);
}

void color_scale::build_steps()
{
    m_steps.clear();
    if (!is_valid())
        return;
    // A smooth map gets as many steps as its table has anchors, but they are spread evenly: the
    // six steps of Jet lie at 0, 0.2, 0.4 and so on, each with the colour the map has there.
    const int n = m_gradient ? static_cast<int>(tables()[m_map].anchors.size()) : DiscreteSteps;
    const int count = m_map == Qualitative ? QualitativeColors : n;
    m_steps.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
        step s;
        s.position = step_position(t * step_position::SCALE_RANGE);
        s.value = m_min + (m_max - m_min) * t;
        // A banded scale takes the colour from the middle of each band, as map() does, so legend
        // and points agree. Tone is not applied to the steps.
        s.color = m_map == Qualitative
            ? qualitative(i)
            : (m_gradient ? map_color(m_map, t) : map_color(m_map, (i + 0.5) / DiscreteSteps));
        m_steps.push_back(s);
    }
}

// Keys are the step positions as fractions of the scale. A scale without steps gives an empty map.
QMap<double, QColor> color_scale::legend_gradient_stops() const
{
    QMap<double, QColor> stops;
    for (const step& s : m_steps) {
        if (s.position.is_valid()) {
            stops.insert(s.position.value() / step_position::SCALE_RANGE, s.color);
        }
    }
    return stops;
}

// The range tests use the untoned position, so tone cannot move a value past a keep flag. Below
// and above are meant along the direction of the scale: with min 10 and max 0, the value 2 lies at
// 0.8, while 12 lies at -0.2 and counts as below.
QColor color_scale::map(double value) const
{
    if (!is_valid() || !std::isfinite(value))
        return QColor();
    // Qualitative values are indexes, so the range and the below and above flags play no part.
    if (m_map == Qualitative)
        return m_keep.inside ? qualitative(value) : QColor();
    const double span = m_max - m_min;
    // A reversed range (max < min) maps in reverse; a zero span maps everything to the start.
    const double t = span != 0.0 ? (value - m_min) / span : 0.0;
    // Values outside the range take the colour of the nearest end, or of the nearest end band,
    // without tone.
    if (t < 0.0)
        return m_keep.below ? map_color(m_map, m_gradient ? 0.0 : 0.5 / DiscreteSteps) : QColor();
    if (t > 1.0)
        return m_keep.above ? map_color(m_map, m_gradient ? 1.0 : (DiscreteSteps - 0.5) / DiscreteSteps)
                            : QColor();
    if (!m_keep.inside)
        return QColor();
    const double toned = apply_tone(t);
    if (m_gradient)
        return map_color(m_map, toned);
    // A toned position of exactly 1.0 would give the index DiscreteSteps, one past the last band.
    const int index = std::min(DiscreteSteps - 1, static_cast<int>(toned * DiscreteSteps));
    return map_color(m_map, (index + 0.5) / DiscreteSteps);
}

QDomElement color_scale::writeNode(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("ColorScale"));
    // Stored by name, so the element does not depend on the numbers of the enum.
    e.setAttribute(QStringLiteral("map"), QString::fromStdString(string_to_type(m_map)));
    e.setAttribute(QStringLiteral("min"), w5core_xml::number_text(m_min));
    e.setAttribute(QStringLiteral("max"), w5core_xml::number_text(m_max));
    e.setAttribute(QStringLiteral("gradient"), m_gradient ? 1 : 0);
    e.setAttribute(QStringLiteral("defaultEnabled"), m_default.enabled ? 1 : 0);
    e.setAttribute(QStringLiteral("defaultColor"), m_default.color_name);
    e.setAttribute(QStringLiteral("keepBelow"), m_keep.below ? 1 : 0);
    e.setAttribute(QStringLiteral("keepInside"), m_keep.inside ? 1 : 0);
    e.setAttribute(QStringLiteral("keepAbove"), m_keep.above ? 1 : 0);
    // Levels and shadow recovery are written when set; parseNode() takes a missing attribute as
    // not set. The histogram counts are not stored.
    if (m_levelMin && m_levelMax) {
        e.setAttribute(QStringLiteral("histogramMin"), w5core_xml::number_text(*m_levelMin));
        e.setAttribute(QStringLiteral("histogramMax"), w5core_xml::number_text(*m_levelMax));
        e.setAttribute(QStringLiteral("histogramSize"), QString::number(m_levelSize));
    }
    if (m_shadow > 0.0f)
        e.setAttribute(QStringLiteral("shadowRecovery"), w5core_xml::number_text(m_shadow));
    return e;
}

bool color_scale::parseNode(const QDomElement& e)
{
    if (e.tagName() != QLatin1String("ColorScale"))
        return false;
    double min = 0, max = 0;
    // The range is required, whereas a missing map or flag has a fallback.
    if (!w5core_xml::finite_attribute(e, "min", min) || !w5core_xml::finite_attribute(e, "max", max))
        return false;
    const auto flag = [&](const char* name, bool fallback) {
        const QString v = e.attribute(QLatin1String(name));
        // A missing or empty attribute gives the fallback; other text than "0" means true.
        return v.isEmpty() ? fallback : v != QLatin1String("0");
    };
    *this = color_scale(min, max, type_from_string(e.attribute(QStringLiteral("map")).toStdString()),
        flag("gradient", true),
        default_color { flag("defaultEnabled", false), e.attribute(QStringLiteral("defaultColor")) },
        keep_points { flag("keepBelow", true), flag("keepInside", true), flag("keepAbove", true) });
    double levelMin = 0, levelMax = 0;
    if (e.hasAttribute(QStringLiteral("histogramMin")) && e.hasAttribute(QStringLiteral("histogramMax"))) {
        if (!w5core_xml::finite_attribute(e, "histogramMin", levelMin)
            || !w5core_xml::finite_attribute(e, "histogramMax", levelMax))
            return false;
        bool ok = false;
        const qulonglong size = e.attribute(QStringLiteral("histogramSize")).toULongLong(&ok);
        // A size that cannot be read as an unsigned number is replaced by HistogramBins.
        set_histogram_levels(levelMin, levelMax, ok ? size : HistogramBins);
    }
    double shadow = 0;
    if (e.hasAttribute(QStringLiteral("shadowRecovery"))) {
        if (!w5core_xml::finite_attribute(e, "shadowRecovery", shadow))
            return false;
        set_shadow_recovery(static_cast<float>(shadow));
    }
    return true;
}

bool color_scale::operator==(const color_scale& o) const
{
    // The legend steps and the statistics are left out of the comparison, while the histogram
    // counts take part.
    return m_min == o.m_min && m_max == o.m_max && m_map == o.m_map && m_gradient == o.m_gradient
        && m_default.enabled == o.m_default.enabled && m_default.color_name == o.m_default.color_name
        && m_keep.below == o.m_keep.below && m_keep.inside == o.m_keep.inside
        && m_keep.above == o.m_keep.above && m_levelMin == o.m_levelMin && m_levelMax == o.m_levelMax
        && m_levelSize == o.m_levelSize && m_shadow == o.m_shadow && m_histogram == o.m_histogram;
}

// Replaces the histogram and the statistics. The statistics cover all finite values, the bins just
// those inside the range, so the bin counts can add up to less than m_stats.count.
void color_scale::set_histogram_data(const std::vector<double>& values)
{
    m_histogram.assign(HistogramBins, 0);
    m_stats = {};
    // Ordered ends let a reversed scale fill its bins from the lowest value to the highest.
    const double lo = std::min(m_min, m_max);
    const double hi = std::max(m_min, m_max);
    const double span = hi - lo;
    double sum = 0.0;
    for (const double v : values) {
        if (!std::isfinite(v))
            continue;
        if (m_stats.count == 0) {
            m_stats.min = v;
            m_stats.max = v;
        } else {
            m_stats.min = std::min(m_stats.min, v);
            m_stats.max = std::max(m_stats.max, v);
        }
        ++m_stats.count;
        sum += v;
        if (v < lo || v > hi)
            continue;
        // The top value belongs to the last bin; a zero span puts everything into the first.
        const int bin
            = span > 0.0 ? std::min(HistogramBins - 1, static_cast<int>((v - lo) / span * HistogramBins)) : 0;
        // A full counter stays at the largest int instead of overflowing.
        if (m_histogram[static_cast<std::size_t>(bin)] < std::numeric_limits<int>::max())
            ++m_histogram[static_cast<std::size_t>(bin)];
    }
    if (m_stats.count > 0)
        m_stats.mean = sum / static_cast<double>(m_stats.count);
}

// Each candle takes the colour of the middle of its bin through map(), so tone and keep flags show
// in it; a bin that map() leaves without colour is marked not visible. Without histogram data the
// result is empty.
std::vector<color_scale::histogram_candle> color_scale::get_histogram() const
{
    std::vector<histogram_candle> candles;
    candles.reserve(m_histogram.size());
    const double lo = std::min(m_min, m_max);
    const double span = std::max(m_min, m_max) - lo;
    const double n = static_cast<double>(m_histogram.size());
    for (std::size_t i = 0; i < m_histogram.size(); ++i) {
        histogram_candle c;
        c.lower_bound = lo + span * static_cast<double>(i) / n;
        c.upper_bound = lo + span * static_cast<double>(i + 1) / n;
        c.count = m_histogram[i];
        c.color = map(0.5 * (c.lower_bound + c.upper_bound));
        c.visible = c.color.isValid();
        candles.push_back(c);
    }
    return candles;
}

// The levels are positions on a scale of 0 to size - 1, not values of the layer. They may come in
// either order, as apply_tone() sorts them.
void color_scale::set_histogram_levels(double min, double max, std::uint64_t size)
{
    m_levelMin = min;
    m_levelMax = max;
    m_levelSize = size;
}

void color_scale::clear_histogram_levels()
{
    m_levelMin.reset();
    m_levelMax.reset();
    m_levelSize = HistogramBins;
}

void color_scale::set_shadow_recovery(float amount)
{
    // The limits keep the exponent in apply_tone() between 1 and 0.5; a non-finite amount turns
    // the recovery off.
    m_shadow = std::isfinite(amount) ? std::clamp(amount, 0.0f, 1.0f) : 0.0f;
}

// Must test the same conditions as apply_tone(). A size below 2 would leave no scale to place the
// levels on.
bool color_scale::has_tone() const
{
    return m_shadow > 0.0f || (m_levelMin && m_levelMax && m_levelSize >= 2);
}

double color_scale::apply_tone(double t) const
{
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    // An exponent below 1 lifts dark positions most and leaves 0 and 1 in place: with an amount of
    // 1, 0.25 becomes 0.5. It comes before the levels, which thus act on the lifted position.
    if (m_shadow > 0.0f)
        t = std::pow(t, 1.0 - 0.5 * static_cast<double>(m_shadow));
    if (m_levelMin && m_levelMax && m_levelSize >= 2) {
        const double x = t * static_cast<double>(m_levelSize - 1);
        const double lo = std::min(*m_levelMin, *m_levelMax);
        const double hi = std::max(*m_levelMin, *m_levelMax);
        // Stretches the part between the levels to 0 ... 1. With size 256 and levels 51 and 204, t
        // = 0.4 gives x = 102 and (102 - 51) / 153 = 0.33. Equal levels work as a threshold.
        if (hi > lo)
            t = std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
        else
            t = x > lo ? 1.0 : 0.0;
    }
    return t;
}
