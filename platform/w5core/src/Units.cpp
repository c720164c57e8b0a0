/*
 * Converts lengths, areas, volumes, angles and coordinates between the base units (metres,
 * radians, UTM) and the currently selected units and coordinate system, and formats them as text.
 * The selection lives in a State snapshot that is not modified once published: getters load it,
 * while setters copy it, change the copy and publish that. Unit conversions look up a factor in
 * static tables indexed by the unit enums. Coordinate conversions use UTM as the common system
 * between any two others. Settings are saved to and restored from a DOM element, and a restore
 * goes through setUnitsOfMeasure(), which normalises the values and emits the change signal.
 */
#include <W5Core/Format.h>
#include <W5Core/Units.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtWidgets/QDoubleSpinBox>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
// One table row per unit. The row's position is the unit's enum value, and writeNode() saves that
// number, so reordering rows changes the meaning of saved settings as well as of the enum.
struct unit_row
{
    // Untranslated source text, which is also the lookup key for the translation that name_of()
    // fetches.
    const char* name;
    // UTF-8 bytes, so it has to be decoded with fromUtf8(). Suffixes are not translated.
    const char* suffix;
    // Base units in one of this unit: multiply to reach metres, square metres, cubic metres or
    // radians, divide to come back.
    double factor;
};

// Metres in a US survey foot, about 0.3048006096, against exactly 0.3048 for the international
// foot. The gap looks tiny but comes to about 0.6 m over 1,000,000 ft, so the two must stay
// separate units.
constexpr double kUsFoot = 1200.0 / 3937.0;

// The survey units all derive from the survey foot: a twelfth of 1200/3937 is 100/3937 for the
// inch, three times gives 3600/3937 for the yard, and 5280 times gives 6336000/3937 for the mile.
const unit_row kLengthUnits[] = {
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Meters"), "m", 1.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Decimeters"), "dm", 0.1},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Centimeters"), "cm", 0.01},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Millimeters"), "mm", 0.001},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Kilometers"), "km", 1000.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Inches"), "in", 0.0254},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Feet"), "ft", 0.3048},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Yards"), "yd", 0.9144},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Miles"), "mi", 1609.344},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Nautical miles"), "nmi", 1852.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Micrometers"), "\xC2\xB5m", 1e-6},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US survey feet"), "ftUS", kUsFoot},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US survey inches"), "inUS", 100.0 / 3937.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US survey yards"), "ydUS", 3600.0 / 3937.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US survey miles"), "miUS", 6336000.0 / 3937.0},
};

// Factors are squares of the length factors, for example 0.3048 * 0.3048 = 0.09290304 for the
// square foot. The acre is 43560 of those international square feet, not survey feet.
const unit_row kAreaUnits[] = {
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square meters"), "m\xC2\xB2", 1.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square centimeters"), "cm\xC2\xB2", 1e-4},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square millimeters"), "mm\xC2\xB2", 1e-6},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square kilometers"), "km\xC2\xB2", 1e6},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square inches"), "in\xC2\xB2", 6.4516e-4},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square feet"), "ft\xC2\xB2", 0.09290304},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square yards"), "yd\xC2\xB2", 0.83612736},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Acres"), "ac", 4046.8564224},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square US survey feet"), "ftUS\xC2\xB2", kUsFoot * kUsFoot},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Hectares"), "ha", 1e4},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Square miles"), "mi\xC2\xB2", 2589988.110336},
};

// The acre-foot suffix is split into two literals on purpose: a hex escape swallows every hex
// digit that follows it, and the f of "ft" is one. The acre-foot is 43560 international cubic
// feet, the barrel 42 US gallons and the quart a quarter of a US gallon.
const unit_row kVolumeUnits[] = {
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic meters"), "m\xC2\xB3", 1.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic centimeters"), "cm\xC2\xB3", 1e-6},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic millimeters"), "mm\xC2\xB3", 1e-9},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Liters"), "l", 1e-3},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic inches"), "in\xC2\xB3", 1.6387064e-5},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic feet"), "ft\xC2\xB3", 0.028316846592},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic yards"), "yd\xC2\xB3", 0.764554857984},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Imperial gallons"), "gal (imp)", 0.00454609},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic US survey feet"), "ftUS\xC2\xB3", kUsFoot * kUsFoot * kUsFoot},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic kilometers"), "km\xC2\xB3", 1e9},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US gallons"), "gal (US)", 0.003785411784},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Acre-feet"), "ac\xC2\xB7" "ft", 1233.48183754752},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Hectoliters"), "hl", 0.1},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Barrels"), "bbl", 0.158987294928},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "US quarts"), "qt (US)", 9.46352946e-4},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Cubic miles"), "mi\xC2\xB3", 4168181825.440579584},
};

// Radians are the base unit, so a degree value is multiplied by pi/180 on the way in and a radian
// value divided by it on the way out.
const unit_row kAngleUnits[] = {
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Radians"), "rad", 1.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Degrees"), "\xC2\xB0", std::numbers::pi / 180.0},
    {QT_TRANSLATE_NOOP("UnitsOfMeasure", "Gradians"), "gon", std::numbers::pi / 200.0},
};

// These compare counts only. A row added without its enum value fails to compile, but two swapped
// rows still build and would give wrong factors, so check the order by hand.
static_assert(std::size(kLengthUnits) == UnitsOfMeasure::NumLengthUnits);
static_assert(std::size(kAreaUnits) == UnitsOfMeasure::NumAreaUnits);
static_assert(std::size(kVolumeUnits) == UnitsOfMeasure::NumVolumeUnits);
static_assert(std::size(kAngleUnits) == UnitsOfMeasure::NumAngleUnits);

// Shared bounds check for the lookups below. N is deduced from the array, so each table is checked
// against its own size; a negative or too large index gives nullptr.
template <std::size_t N>
const unit_row* unit_at(const unit_row (&table)[N], int unit)
{
    return unit >= 0 && static_cast<std::size_t>(unit) < N ? &table[unit] : nullptr;
}

// An unknown unit gives NaN rather than 0 or 1, so the error carries through any multiplication or
// division and shows up as "nan" in format_number().
template <std::size_t N>
double factor_of(const unit_row (&table)[N], int unit)
{
    const unit_row* row = unit_at(table, unit);
    return row ? row->factor : std::numeric_limits<double>::quiet_NaN();
}

// Translates at call time, so a translator installed later still takes effect. The context string
// must equal the one in the QT_TRANSLATE_NOOP marks, or the lookup finds nothing and returns the
// source text.
template <std::size_t N>
QString name_of(const unit_row (&table)[N], int unit)
{
    const unit_row* row = unit_at(table, unit);
    return row ? QCoreApplication::translate("UnitsOfMeasure", row->name) : QString();
}

template <std::size_t N>
QString suffix_of(const unit_row (&table)[N], int unit)
{
    const unit_row* row = unit_at(table, unit);
    return row ? QString::fromUtf8(row->suffix) : QString();
}

// Despite the name, an out-of-range value becomes 0, the base unit in each table, and not the
// nearest valid index: with 15 length units, 20 gives metres, not unit 14. Callers must pass N
// explicitly because there is no table argument to deduce it from.
template <std::size_t N>
int clamp_unit(int unit)
{
    return unit >= 0 && static_cast<std::size_t>(unit) < N ? unit : 0;
}

// Fixed notation with the given number of decimals in the application's default locale. NaN and
// infinities are caught first so that their spelling does not depend on the locale.
QString format_number(double value, int decimals)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return zk::Format::default_locale().toString(value, 'f', decimals);
}

// Folds any integer into one of the two hemispheres: 0 is north, everything else south. Enum
// values passed through here keep their meaning only while zk::North is 0.
zk::Hemisphere hemisphere_of(int value)
{
    return value != 0 ? zk::South : zk::North;
}
} // namespace

// Publishes a default State at once, so state() has a snapshot to return before any setter has
// run.
UnitsOfMeasure::UnitsOfMeasure() : m_state(std::make_shared<const State>())
{
}

// The local static is initialised once even if several threads arrive together. Nothing here
// deletes the object, so it stays usable while other statics are being destroyed.
UnitsOfMeasure* UnitsOfMeasure::instance()
{
    static UnitsOfMeasure* units = new UnitsOfMeasure(); // lives until exit, like the application
    return units;
}

// The returned pointer keeps its snapshot alive even if a setter publishes a new one meanwhile.
// Code that needs several fields to agree should call this once and read them all from the result.
std::shared_ptr<const UnitsOfMeasure::State> UnitsOfMeasure::state() const
{
    return m_state.load(std::memory_order_acquire);
}

// Copy, modify, publish. The change runs on a private copy, so readers see either the old State or
// the finished new one; the release store pairs with the acquire load in state(). The callback
// must not call another setter, because this store would then overwrite what that setter
// published.
template <class F>
void UnitsOfMeasure::update(F&& change)
{
    auto next = std::make_shared<State>(*state());
    change(*next);
    m_state.store(std::move(next), std::memory_order_release);
}

// Static and independent of the selected unit. The result is metres per unit, or NaN for an index
// outside the table.
double UnitsOfMeasure::lengthFactor(int unit)
{
    return factor_of(kLengthUnits, unit);
}
double UnitsOfMeasure::areaFactor(int unit)
{
    return factor_of(kAreaUnits, unit);
}
double UnitsOfMeasure::volumeFactor(int unit)
{
    return factor_of(kVolumeUnits, unit);
}
double UnitsOfMeasure::angleFactor(int unit)
{
    return factor_of(kAngleUnits, unit);
}

UnitsOfMeasure::UMSettings UnitsOfMeasure::currentUnitsOfMeasure() const
{
    return state()->settings;
}

// Replaces all settings in one publication, normalising them first, then emits the change signal.
// The setters for single values further down publish without emitting.
void UnitsOfMeasure::setUnitsOfMeasure(const UMSettings& settings)
{
    update([&](State& s) {
        s.settings = settings;
        // Unknown units fall back to the base unit, whereas the UTM zone below is truly clamped: 0
        // becomes 1 and 75 becomes 60.
        s.settings.lengthUnit = clamp_unit<NumLengthUnits>(settings.lengthUnit);
        s.settings.areaUnit = clamp_unit<NumAreaUnits>(settings.areaUnit);
        s.settings.volumeUnit = clamp_unit<NumVolumeUnits>(settings.volumeUnit);
        s.settings.angleUnit = clamp_unit<NumAngleUnits>(settings.angleUnit);
        s.settings.utmZone = std::clamp(settings.utmZone, 1, 60);
        s.settings.hemisphere = hemisphere_of(settings.hemisphere);
        // Parsing the name and writing it back stores the canonical spelling, so the text in
        // settings and the enum in cs name the same system.
        const zk::CoordinateSystem cs = zk::cs_from_string(settings.coordinateSystem);
        s.settings.coordinateSystem = zk::cs_to_string(cs);
        // The comparison has to come before cs is overwritten. A change of units alone leaves
        // previousCs untouched, so prev_cs_to_current() still starts from the system that was
        // active before the last switch.
        if (cs != s.cs)
            s.previousCs = s.cs;
        s.cs = cs;
    });
    // Emitted after the new State is published, so slots that query this object already get the
    // new values.
    notifyChange();
}

// The cast relies on the setters having stored an index inside the enum's range.
UnitsOfMeasure::LengthUnit UnitsOfMeasure::currLengthUnit() const
{
    return static_cast<LengthUnit>(state()->settings.lengthUnit);
}
UnitsOfMeasure::AreaUnit UnitsOfMeasure::currAreaUnit() const
{
    return static_cast<AreaUnit>(state()->settings.areaUnit);
}
UnitsOfMeasure::VolumeUnit UnitsOfMeasure::currVolumeUnit() const
{
    return static_cast<VolumeUnit>(state()->settings.volumeUnit);
}
UnitsOfMeasure::AngleUnit UnitsOfMeasure::currAngleUnit() const
{
    return static_cast<AngleUnit>(state()->settings.angleUnit);
}
// The clamp still matters although the parameter is an enum, since a caller may have cast an
// arbitrary integer to it. No signal is emitted; notifyChange() does that separately.
void UnitsOfMeasure::setCurrLengthUnit(LengthUnit unit)
{
    update([&](State& s) { s.settings.lengthUnit = clamp_unit<NumLengthUnits>(unit); });
}
void UnitsOfMeasure::setCurrAreaUnit(AreaUnit unit)
{
    update([&](State& s) { s.settings.areaUnit = clamp_unit<NumAreaUnits>(unit); });
}
void UnitsOfMeasure::setCurrVolumeUnit(VolumeUnit unit)
{
    update([&](State& s) { s.settings.volumeUnit = clamp_unit<NumVolumeUnits>(unit); });
}
void UnitsOfMeasure::setCurrAngleUnit(AngleUnit unit)
{
    update([&](State& s) { s.settings.angleUnit = clamp_unit<NumAngleUnits>(unit); });
}
quint16 UnitsOfMeasure::getDecimalsForLinearMeasures() const
{
    return state()->settings.decimalsLinear;
}
// Also governs areas and volumes, which have no precision setting of their own.
void UnitsOfMeasure::setDecimalsForLinearMeasures(quint16 decimals)
{
    update([&](State& s) { s.settings.decimalsLinear = decimals; });
}
quint16 UnitsOfMeasure::getDecimalsForAngularMeasures() const
{
    return state()->settings.decimalsAngular;
}
void UnitsOfMeasure::setDecimalsForAngularMeasures(quint16 decimals)
{
    update([&](State& s) { s.settings.decimalsAngular = decimals; });
}

// Lengths
double UnitsOfMeasure::metersToCurr(double m) const
{
    // Dividing by metres per unit gives the count of units: with feet selected, 3.048 m / 0.3048 =
    // 10.
    return m / lengthFactor(currLengthUnit());
}
double UnitsOfMeasure::currToMeters(double v) const
{
    return v * lengthFactor(currLengthUnit());
}
double UnitsOfMeasure::otherToMeters(double value, LengthUnit unit) const
{
    return value * lengthFactor(unit);
}
double UnitsOfMeasure::metersToOther(double m, LengthUnit unit) const
{
    return m / lengthFactor(unit);
}
QString UnitsOfMeasure::currLengthSuffix() const
{
    return lengthUnitSuffix(currLengthUnit());
}
QString UnitsOfMeasure::lengthUnitName(LengthUnit unit) const
{
    return name_of(kLengthUnits, unit);
}
QString UnitsOfMeasure::lengthUnitSuffix(LengthUnit unit) const
{
    return suffix_of(kLengthUnits, unit);
}
QString UnitsOfMeasure::format_length_localized(double m) const
{
    return format_number(metersToCurr(m), getDecimalsForLinearMeasures());
}
// The number and its suffix are joined by a plain space, for example "10.00 ft" with two decimals
// and a locale that uses a decimal point.
QString UnitsOfMeasure::format_length_suf_localized(double m) const
{
    return format_length_localized(m) + QLatin1Char(' ') + currLengthSuffix();
}

// Areas
double UnitsOfMeasure::squareMetersToCurr(double m2) const
{
    return m2 / areaFactor(currAreaUnit());
}
double UnitsOfMeasure::currToSquareMeters(double v) const
{
    return v * areaFactor(currAreaUnit());
}
QString UnitsOfMeasure::currAreaSuffix() const
{
    return areaUnitSuffix(currAreaUnit());
}
QString UnitsOfMeasure::areaUnitName(AreaUnit unit) const
{
    return name_of(kAreaUnits, unit);
}
QString UnitsOfMeasure::areaUnitSuffix(AreaUnit unit) const
{
    return suffix_of(kAreaUnits, unit);
}
QString UnitsOfMeasure::format_area_localized(double m2) const
{
    // Uses the linear precision for square units too, so two decimals apply equally to square
    // metres and hectares.
    return format_number(squareMetersToCurr(m2), getDecimalsForLinearMeasures());
}
QString UnitsOfMeasure::format_area_suf_localized(double m2) const
{
    return format_area_localized(m2) + QLatin1Char(' ') + currAreaSuffix();
}

// Volumes
double UnitsOfMeasure::cubicMetersToCurr(double m3) const
{
    return m3 / volumeFactor(currVolumeUnit());
}
double UnitsOfMeasure::currToCubicMeters(double v) const
{
    return v * volumeFactor(currVolumeUnit());
}
QString UnitsOfMeasure::currVolumeSuffix() const
{
    return volumeUnitSuffix(currVolumeUnit());
}
QString UnitsOfMeasure::volumeUnitName(VolumeUnit unit) const
{
    return name_of(kVolumeUnits, unit);
}
QString UnitsOfMeasure::volumeUnitSuffix(VolumeUnit unit) const
{
    return suffix_of(kVolumeUnits, unit);
}
QString UnitsOfMeasure::format_volume_localized(double m3) const
{
    return format_number(cubicMetersToCurr(m3), getDecimalsForLinearMeasures());
}
QString UnitsOfMeasure::format_volume_suf_localized(double m3) const
{
    return format_volume_localized(m3) + QLatin1Char(' ') + currVolumeSuffix();
}

// Angles
double UnitsOfMeasure::radiansToCurr(double rad) const
{
    // With degrees selected, pi/2 divided by pi/180 gives 90.
    return rad / angleFactor(currAngleUnit());
}
double UnitsOfMeasure::currToRadians(double v) const
{
    return v * angleFactor(currAngleUnit());
}
QString UnitsOfMeasure::currAngleSuffix() const
{
    return angleUnitSuffix(currAngleUnit());
}
QString UnitsOfMeasure::angleUnitName(AngleUnit unit) const
{
    return name_of(kAngleUnits, unit);
}
QString UnitsOfMeasure::angleUnitSuffix(AngleUnit unit) const
{
    return suffix_of(kAngleUnits, unit);
}
QString UnitsOfMeasure::format_angle_localized(double rad) const
{
    return format_number(radiansToCurr(rad), getDecimalsForAngularMeasures());
}
QString UnitsOfMeasure::format_angle_suf_localized(double rad) const
{
    return format_angle_localized(rad) + QLatin1Char(' ') + currAngleSuffix();
}

// Switches a spin box to the selected length unit by rescaling its limits and updating decimals
// and suffix. The number in the box is not converted here, though setRange() moves it inside the
// new limits if needed.
void UnitsOfMeasure::updateUnitOfMeasure_length(QDoubleSpinBox* box) const
{
    if (!box)
        return;
    const double factor = lengthFactor(currLengthUnit());
    // The dynamic property remembers which unit the box's limits are in now, which makes repeated
    // calls possible.
    const double oldFactor = box->property("lumora_length_factor").isValid()
                                 ? box->property("lumora_length_factor").toDouble()
                                 : 1.0; // ranges are given in metres the first time
    // Goes through metres: a maximum of 10 m becomes 10 * 1 / 0.3048, about 32.81 ft; a later
    // switch to centimetres computes 32.81 * 0.3048 / 0.01, about 1000. Both limits are read
    // before setDecimals(), which can round them.
    const double minimum = box->minimum() * oldFactor / factor;
    const double maximum = box->maximum() * oldFactor / factor;
    // Decimals are set before the range because the box rounds its limits to the current number of
    // decimals.
    box->setDecimals(getDecimalsForLinearMeasures());
    box->setSuffix(QLatin1Char(' ') + currLengthSuffix());
    box->setRange(minimum, maximum);
    // Without this the next call would take the limits just set as metres.
    box->setProperty("lumora_length_factor", factor);
}

zk::CoordinateSystem UnitsOfMeasure::currentCoordinateSystem() const
{
    return state()->cs;
}

// Makes a system current and remembers the one it replaces, without emitting the signal. The order
// matters: previousCs must be taken before cs changes.
void UnitsOfMeasure::setCoordinateSystem(int cs)
{
    // The range test assumes LocalXYZ and UtmENAlt are the lowest and highest enum values; a
    // system added outside them would be turned into LocalXYZ.
    const auto value = cs >= zk::LocalXYZ && cs <= zk::UtmENAlt ? static_cast<zk::CoordinateSystem>(cs) : zk::LocalXYZ;
    update([&](State& s) {
        s.previousCs = s.cs;
        s.cs = value;
        s.settings.coordinateSystem = zk::cs_to_string(value);
    });
}

// Reads both parts from one snapshot, so the zone and hemisphere belong together.
std::pair<int, zk::Hemisphere> UnitsOfMeasure::getUTMZone() const
{
    const auto s = state();
    return {s->settings.utmZone, hemisphere_of(s->settings.hemisphere)};
}

void UnitsOfMeasure::setUTMZone(std::pair<int, zk::Hemisphere> zone)
{
    setUTMZone(zone.first, zone.second);
}

void UnitsOfMeasure::setUTMZone(int zone, zk::Hemisphere hemisphere)
{
    update([&](State& s) {
        s.settings.utmZone = std::clamp(zone, 1, 60);
        s.settings.hemisphere = hemisphere_of(hemisphere);
    });
}

// First half of every conversion between systems. Geographic input is longitude, latitude in
// radians and altitude; GpsXYZ is first turned into that form. Local and UTM points pass through
// unchanged, so local coordinates are treated as if they were already UTM.
Eigen::Vector3d UnitsOfMeasure::systemToUtm(const Eigen::Vector3d& p, zk::CoordinateSystem cs,
                                            std::pair<int, zk::Hemisphere> zone) const
{
    switch (cs)
    {
    case zk::GpsLonLatAlt:
        return zk::geodetic_to_utm(p.x(), p.y(), p.z(), zone.first, zone.second);
    case zk::GpsXYZ: {
        const Eigen::Vector3d lla = zk::ecef_to_geodetic(p);
        return zk::geodetic_to_utm(lla.x(), lla.y(), lla.z(), zone.first, zone.second);
    }
    default:
        return p;
    }
}

// Inverse of systemToUtm(). The zone must be the one the UTM point was computed in, since the same
// easting and northing describe a different place in another zone.
Eigen::Vector3d UnitsOfMeasure::utmToSystem(const Eigen::Vector3d& utm, zk::CoordinateSystem cs,
                                            std::pair<int, zk::Hemisphere> zone) const
{
    switch (cs)
    {
    case zk::GpsLonLatAlt:
        return zk::utm_to_geodetic(utm, zone.first, zone.second);
    case zk::GpsXYZ: {
        const Eigen::Vector3d lla = zk::utm_to_geodetic(utm, zone.first, zone.second);
        return zk::geodetic_to_ecef(lla.x(), lla.y(), lla.z());
    }
    default:
        return utm;
    }
}

// Uses the stored zone, unlike current_cs_to_utm(), where the caller supplies one.
Eigen::Vector3d UnitsOfMeasure::other_cs_to_utm(const Eigen::Vector3d& p, zk::CoordinateSystem cs) const
{
    return systemToUtm(p, cs, getUTMZone());
}

bool UnitsOfMeasure::check_valid_coordinates(const Eigen::Vector3d& p, zk::CoordinateSystem cs) const
{
    // Comes first so that NaN and infinity are rejected for every system, including those without
    // a range check below.
    if (!p.allFinite())
        return false;
    switch (cs)
    {
    case zk::GpsLonLatAlt: {
        constexpr double deg = std::numbers::pi / 180.0;
        // Angles are in radians, so a longitude of 10 typed as degrees fails against pi. The last
        // two tests restrict latitude to the band UTM covers, with both ends excluded: 1.47 rad is
        // about 84.2 degrees and is refused.
        return std::abs(p.x()) <= std::numbers::pi && std::abs(p.y()) <= std::numbers::pi / 2.0 &&
               p.y() > -80.0 * deg && p.y() < 84.0 * deg;
    }
    case zk::GpsXYZ: {
        const double r = p.norm();
        // Checks the distance from the Earth's centre in metres, 6.2e6 to 6.6e6. A point at sea
        // level on the equator lies at about 6.378e6, which leaves some 220 km above it.
        return r >= 6.2e6 && r <= 6.5e6 + 1e5;
    }
    default:
        return true;
    }
}

Eigen::Vector3d UnitsOfMeasure::utm_cs_to_current(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const
{
    return utmToSystem(utm, currentCoordinateSystem(), zone);
}

Eigen::Vector3d UnitsOfMeasure::current_cs_to_utm(const Eigen::Vector3d& p, std::pair<int, zk::Hemisphere> zone) const
{
    return systemToUtm(p, currentCoordinateSystem(), zone);
}

// Re-expresses a point entered before the last switch: from the previous system to UTM, then to
// the current one, both in the same zone. One snapshot supplies both systems, so they form a
// matching pair.
Eigen::Vector3d UnitsOfMeasure::prev_cs_to_current(const Eigen::Vector3d& p, std::pair<int, zk::Hemisphere> zone) const
{
    const auto s = state();
    return utmToSystem(systemToUtm(p, s->previousCs, zone), s->cs, zone);
}

QString UnitsOfMeasure::current_cs_x_label() const
{
    return QString::fromLatin1(zk::cs_x_label(currentCoordinateSystem()));
}
QString UnitsOfMeasure::current_cs_y_label() const
{
    return QString::fromLatin1(zk::cs_y_label(currentCoordinateSystem()));
}
QString UnitsOfMeasure::current_cs_z_label() const
{
    return QString::fromLatin1(zk::cs_z_label(currentCoordinateSystem()));
}
// Only longitude and latitude are angles; the other systems use lengths on each axis, and the
// third axis is a length in every system.
QString UnitsOfMeasure::current_cs_x_suffix() const
{
    return currentCoordinateSystem() == zk::GpsLonLatAlt ? currAngleSuffix() : currLengthSuffix();
}
QString UnitsOfMeasure::current_cs_y_suffix() const
{
    return current_cs_x_suffix();
}
QString UnitsOfMeasure::current_cs_z_suffix() const
{
    return currLengthSuffix();
}

// Expects a point already in the current system and an axis from 0 to 2. Altitude takes the length
// format even when the first two axes are angles.
QString UnitsOfMeasure::coordinateText(const Eigen::Vector3d& current, int axis) const
{
    if (axis < 2 && currentCoordinateSystem() == zk::GpsLonLatAlt)
        return format_angle_suf_localized(current[axis]);
    return format_length_suf_localized(current[axis]);
}

QString UnitsOfMeasure::to_current_cs_x_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const
{
    return coordinateText(utm_cs_to_current(utm, zone), 0);
}
QString UnitsOfMeasure::to_current_cs_y_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const
{
    return coordinateText(utm_cs_to_current(utm, zone), 1);
}
QString UnitsOfMeasure::to_current_cs_z_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const
{
    return coordinateText(utm_cs_to_current(utm, zone), 2);
}
QString UnitsOfMeasure::to_current_cs_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const
{
    const Eigen::Vector3d p = utm_cs_to_current(utm, zone);
    // The three-argument arg() fills all placeholders in one pass, so a percent sign inside a
    // formatted value is not taken for another placeholder.
    return QStringLiteral("[%1, %2, %3]").arg(coordinateText(p, 0), coordinateText(p, 1), coordinateText(p, 2));
}

void UnitsOfMeasure::notifyChange()
{
    Q_EMIT unitsOfMeasureChanged();
}

// Works from one copy of the settings, so the attributes are consistent with each other. The
// element is created by the document but not inserted; the caller has to append it. Units are
// written as enum numbers, and the attribute names must match those in parseNode().
QDomElement UnitsOfMeasure::writeNode(QDomDocument& doc) const
{
    const UMSettings s = currentUnitsOfMeasure();
    QDomElement e = doc.createElement(QStringLiteral("UnitsOfMeasure"));
    e.setAttribute(QStringLiteral("lengthUnit"), s.lengthUnit);
    e.setAttribute(QStringLiteral("areaUnit"), s.areaUnit);
    e.setAttribute(QStringLiteral("volumeUnit"), s.volumeUnit);
    e.setAttribute(QStringLiteral("angleUnit"), s.angleUnit);
    e.setAttribute(QStringLiteral("decimalsLinear"), s.decimalsLinear);
    e.setAttribute(QStringLiteral("decimalsAngular"), s.decimalsAngular);
    e.setAttribute(QStringLiteral("coordinateSystem"), s.coordinateSystem);
    e.setAttribute(QStringLiteral("utmZone"), s.utmZone);
    e.setAttribute(QStringLiteral("hemisphere"), s.hemisphere);
    return e;
}

// All or nothing: one malformed or out-of-range attribute returns false and leaves the active
// settings untouched. Success publishes the new settings and emits the change signal.
bool UnitsOfMeasure::parseNode(const QDomElement& element)
{
    if (element.tagName() != QLatin1String("UnitsOfMeasure"))
        return false;
    // Starting from the active settings means an attribute missing from the element keeps its
    // present value.
    UMSettings s = currentUnitsOfMeasure();
    bool allOk = true;
    // A missing attribute is not an error, but a present one must be an integer within lo and hi,
    // both inclusive. Failures are collected in allOk and examined once after the reads.
    const auto readInt = [&](const char* name, int& target, int lo, int hi) {
        if (!element.hasAttribute(QLatin1String(name)))
            return;
        bool ok = false;
        const int v = element.attribute(QLatin1String(name)).toInt(&ok);
        if (ok && v >= lo && v <= hi)
            target = v;
        else
            allOk = false;
    };
    // Read through int temporaries because readInt() needs an int reference and the fields are
    // quint16; the limit of 15 makes the later narrowing lossless.
    int decLin = s.decimalsLinear;
    int decAng = s.decimalsAngular;
    // The upper bound is the last valid index, so with 15 length units a stored 15 rejects the
    // element instead of falling back to metres as the setters do.
    readInt("lengthUnit", s.lengthUnit, 0, NumLengthUnits - 1);
    readInt("areaUnit", s.areaUnit, 0, NumAreaUnits - 1);
    readInt("volumeUnit", s.volumeUnit, 0, NumVolumeUnits - 1);
    readInt("angleUnit", s.angleUnit, 0, NumAngleUnits - 1);
    readInt("decimalsLinear", decLin, 0, 15);
    readInt("decimalsAngular", decAng, 0, 15);
    readInt("utmZone", s.utmZone, 1, 60);
    readInt("hemisphere", s.hemisphere, 0, 1);
    if (!allOk)
        return false;
    s.decimalsLinear = static_cast<quint16>(decLin);
    s.decimalsAngular = static_cast<quint16>(decAng);
    if (element.hasAttribute(QStringLiteral("coordinateSystem")))
        s.coordinateSystem = element.attribute(QStringLiteral("coordinateSystem"));
    // The coordinate system name has not been checked up to here; this call parses and normalises
    // it.
    setUnitsOfMeasure(s);
    return true;
}
