/*
 * Checks the conversion of lengths, areas, volumes and angles, the formatting of numbers, the
 * saving of the settings, and the transformations between geographic, earth-centred, UTM and local
 * coordinates. Tests that go through the one UnitsOfMeasure instance of the process run on a
 * fixture that puts its settings back, while tests of the free functions pass zone and hemisphere
 * as arguments and need no fixture. Geographic points carry longitude in x and latitude in y, both
 * in radians, and height in metres. Expected values come from unit definitions, from known places,
 * or from converting there and back.
 */
#include <W5Core/CoordinateSystem.h>
#include <W5Core/Units.h>

#include <QtWidgets/QDoubleSpinBox>
#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {
// Radians per degree, so that 180 * kDeg is pi; the geographic functions take radians and the
// tests are written in degrees.
constexpr double kDeg = std::numbers::pi / 180.0;

// Restores the process-wide units after each test.
class UnitsTest : public ::testing::Test
{
protected:
    // Taken before the test body runs, so a test may change units, decimals and zone without
    // undoing them, even when an ASSERT ends it early.
    void SetUp() override { m_saved = units()->currentUnitsOfMeasure(); }
    void TearDown() override { units()->setUnitsOfMeasure(m_saved); }
    static UnitsOfMeasure* units() { return UnitsOfMeasure::instance(); }

private:
    UnitsOfMeasure::UMSettings m_saved;
};

struct length_case
{
    UnitsOfMeasure::LengthUnit unit;
    double metresPerUnit;
    const char* suffix;
};

TEST_F(UnitsTest, LengthUnitsConvertByTheTable)
{
    // The survey units are exact fractions: a survey foot is 1200/3937 m, and 5280 of them give
    // the mile, 5280 * 1200 = 6336000 over the same 3937.
    const length_case cases[] = {
        { UnitsOfMeasure::Meters, 1.0, "m" },
        { UnitsOfMeasure::Millimeters, 0.001, "mm" },
        { UnitsOfMeasure::Inches, 0.0254, "in" },
        { UnitsOfMeasure::Feet, 0.3048, "ft" },
        { UnitsOfMeasure::Yards, 0.9144, "yd" },
        { UnitsOfMeasure::Miles, 1609.344, "mi" },
        { UnitsOfMeasure::NauticalMiles, 1852.0, "nmi" },
        { UnitsOfMeasure::USSurveyFeet, 1200.0 / 3937.0, "ftUS" },
        { UnitsOfMeasure::USSurveyMiles, 6336000.0 / 3937.0, "miUS" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        units()->setCurrLengthUnit(c.unit);
        // For feet, 0.3048 * 7.5 = 2.286 m must read as 7.5.
        EXPECT_NEAR(units()->metersToCurr(c.metresPerUnit * 7.5), 7.5, 1e-12);
        // The tolerance scales with the unit, so millimetres are held to the same relative
        // accuracy as miles.
        EXPECT_NEAR(units()->currToMeters(2.0), 2.0 * c.metresPerUnit, 1e-12 * c.metresPerUnit);
        // otherToMeters takes its unit as an argument instead of using the current one.
        EXPECT_NEAR(units()->otherToMeters(3.0, c.unit), 3.0 * c.metresPerUnit, 1e-12 * c.metresPerUnit);
        EXPECT_EQ(units()->currLengthSuffix(), QString::fromUtf8(c.suffix));
    }
}

TEST_F(UnitsTest, AreaVolumeAndAngleUnitsConvertByTheTable)
{
    units()->setCurrAreaUnit(UnitsOfMeasure::Acres);
    // An acre is 43560 square feet, 43560 * 0.3048 * 0.3048 = 4046.8564224 square metres.
    EXPECT_NEAR(units()->squareMetersToCurr(4046.8564224), 1.0, 1e-12);
    units()->setCurrAreaUnit(UnitsOfMeasure::SquareUSSurveyFeet);
    EXPECT_NEAR(units()->currToSquareMeters(1.0), std::pow(1200.0 / 3937.0, 2), 1e-15);

    units()->setCurrVolumeUnit(UnitsOfMeasure::AcreFeet);
    // One acre covered one foot deep: 4046.8564224 * 0.3048 = 1233.48183754752 cubic metres.
    EXPECT_NEAR(units()->cubicMetersToCurr(1233.48183754752), 1.0, 1e-12);
    units()->setCurrVolumeUnit(UnitsOfMeasure::USGallons);
    // A US gallon is 231 cubic inches, 231 * 0.0254^3 = 0.003785411784 cubic metres.
    EXPECT_NEAR(units()->currToCubicMeters(1.0), 0.003785411784, 1e-15);
    EXPECT_EQ(units()->currVolumeSuffix(), QStringLiteral("gal (US)"));

    units()->setCurrAngleUnit(UnitsOfMeasure::Degrees);
    EXPECT_NEAR(units()->radiansToCurr(std::numbers::pi), 180.0, 1e-12);
    units()->setCurrAngleUnit(UnitsOfMeasure::Gradians);
    EXPECT_NEAR(units()->radiansToCurr(std::numbers::pi), 200.0, 1e-12);
    EXPECT_EQ(units()->currAngleSuffix(), QStringLiteral("gon"));
}

TEST_F(UnitsTest, PresetsOfTheSelectorUseTheirIndices)
{
    // Imperial 5/4/4, feet 6/5/5, yards 7/6/6, US 11/8/8: the lengths must match their areas.
    const int presets[][3] = { { 5, 4, 4 }, { 6, 5, 5 }, { 7, 6, 6 }, { 11, 8, 8 } };
    for (const auto& p : presets) {
        // The three indices of a row are length, area and volume, and the lists are not numbered
        // alike. A factor of 0.3048 must come with 0.09290304 for its square and 0.028316846592
        // for its cube; inserting a unit into one list shifts its indices and breaks this match.
        const double l = UnitsOfMeasure::lengthFactor(p[0]);
        EXPECT_NEAR(UnitsOfMeasure::areaFactor(p[1]), l * l, 1e-12 * l * l) << p[0];
        EXPECT_NEAR(UnitsOfMeasure::volumeFactor(p[2]), l * l * l, 1e-12 * l * l * l) << p[0];
    }
    // An index outside the list, above or below, gives NaN instead of a factor. NaN is unequal
    // even to itself, hence isnan.
    EXPECT_TRUE(std::isnan(UnitsOfMeasure::lengthFactor(15)));
    EXPECT_TRUE(std::isnan(UnitsOfMeasure::areaFactor(-1)));
}

TEST_F(UnitsTest, FormattingUsesDecimalsAndSuffix)
{
    units()->setCurrLengthUnit(UnitsOfMeasure::Centimeters);
    units()->setDecimalsForLinearMeasures(1);
    // 0.12345 m is 12.345 cm, cut to 12.3 by the one decimal. The expected text is built with
    // QLocale too, so the test holds under a decimal comma.
    EXPECT_EQ(units()->format_length_suf_localized(0.12345),
        QLocale().toString(12.3, 'f', 1) + QStringLiteral(" cm"));
    units()->setCurrAngleUnit(UnitsOfMeasure::Degrees);
    units()->setDecimalsForAngularMeasures(2);
    EXPECT_EQ(units()->format_angle_localized(std::numbers::pi / 2), QLocale().toString(90.0, 'f', 2));

    QDoubleSpinBox box;
    box.setRange(0.0, 10.0); // metres
    units()->setCurrLengthUnit(UnitsOfMeasure::Millimeters);
    // The first update takes the range as metres, so the maximum of 10 becomes 10000 mm.
    units()->updateUnitOfMeasure_length(&box);
    EXPECT_DOUBLE_EQ(box.maximum(), 10000.0);
    EXPECT_EQ(box.suffix(), QStringLiteral(" mm"));
    // The one decimal set for linear measures above; a new QDoubleSpinBox would show two.
    EXPECT_EQ(box.decimals(), 1);
    units()->setCurrLengthUnit(UnitsOfMeasure::Meters);
    units()->updateUnitOfMeasure_length(&box); // converts from the unit it showed
    EXPECT_DOUBLE_EQ(box.maximum(), 10.0);
}

TEST_F(UnitsTest, SettingsRoundTripThroughTheProjectNode)
{
    UnitsOfMeasure::UMSettings s;
    s.lengthUnit = UnitsOfMeasure::USSurveyFeet;
    s.areaUnit = UnitsOfMeasure::SquareUSSurveyFeet;
    s.volumeUnit = UnitsOfMeasure::CubicUSSurveyFeet;
    s.angleUnit = UnitsOfMeasure::Gradians;
    s.decimalsLinear = 5;
    s.decimalsAngular = 1;
    // The system is stored under its name, and "utm" must come back as zk::UtmENAlt below.
    s.coordinateSystem = QStringLiteral("utm");
    s.utmZone = 17;
    s.hemisphere = zk::South;
    units()->setUnitsOfMeasure(s);
    QDomDocument doc;
    const QDomElement node = units()->writeNode(doc);
    // Overwrites the settings with default ones, so that the values checked below can only come
    // from the node.
    units()->setUnitsOfMeasure({});
    ASSERT_TRUE(units()->parseNode(node));
    const auto back = units()->currentUnitsOfMeasure();
    EXPECT_EQ(back.lengthUnit, s.lengthUnit);
    EXPECT_EQ(back.volumeUnit, s.volumeUnit);
    EXPECT_EQ(back.decimalsLinear, 5);
    EXPECT_EQ(units()->currentCoordinateSystem(), zk::UtmENAlt);
    EXPECT_EQ(units()->getUTMZone(), std::make_pair(17, zk::South));

    // A QDomElement is a handle to shared data, so a plain copy would change node as well;
    // cloneNode makes a separate element.
    QDomElement bad = node.cloneNode().toElement();
    bad.setAttribute(QStringLiteral("lengthUnit"), 99);
    EXPECT_FALSE(units()->parseNode(bad));
    // A refused node leaves the settings as they were: the unit is still the one read from the
    // good node.
    EXPECT_EQ(units()->currLengthUnit(), UnitsOfMeasure::USSurveyFeet);
}

TEST(CoordinateSystemTest, NamesAndLabels)
{
    for (auto cs : { zk::LocalXYZ, zk::GpsXYZ, zk::GpsLonLatAlt, zk::UtmENAlt })
        EXPECT_EQ(zk::cs_from_string(zk::cs_to_string(cs)), cs);
    // An unknown name falls back to the local system instead of failing.
    EXPECT_EQ(zk::cs_from_string(QStringLiteral("nonsense")), zk::LocalXYZ);
    EXPECT_EQ(zk::cs_x_label(zk::GpsLonLatAlt), QByteArray("Longitude"));
    EXPECT_EQ(zk::cs_y_label(zk::UtmENAlt), QByteArray("Northing"));
    EXPECT_EQ(zk::cs_z_label(zk::UtmENAlt), QByteArray("Altitude"));
    EXPECT_EQ(zk::cs_z_label(zk::GpsXYZ), QByteArray("Z"));
}

TEST(CoordinateSystemTest, UtmOfKnownPlaces)
{
    // Central meridian on the equator: false easting, zero northing.
    Eigen::Vector3d utm = zk::geodetic_to_utm(9.0 * kDeg, 0.0, 12.0, 32, zk::North);
    // Zone 32 has its central meridian at 32 * 6 - 183 = 9 degrees, where the easting is exactly
    // the false 500 km.
    EXPECT_NEAR(utm.x(), 500000.0, 1e-6);
    EXPECT_NEAR(utm.y(), 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(utm.z(), 12.0);
    // 48.8583701 N, 2.2944813 E in zone 31, against the classic power series of the projection.
    utm = zk::geodetic_to_utm(2.2944813 * kDeg, 48.8583701 * kDeg, 0.0, 31, zk::North);
    EXPECT_NEAR(utm.x(), 448250.599, 0.01);
    EXPECT_NEAR(utm.y(), 5411951.599, 0.01);
    // Southern hemisphere: 10 000 km false northing.
    utm = zk::geodetic_to_utm(-57.0 * kDeg, -0.000001 * kDeg, 0.0, 21, zk::South);
    // A millionth of a degree south is about 0.11 m, so the northing lies just under 10 000 km and
    // inside the tolerance of 0.2 m.
    EXPECT_NEAR(utm.y(), 10000000.0, 0.2);
}

TEST(CoordinateSystemTest, ConversionsRoundTrip)
{
    // Reaches close to both ends of the UTM band, which runs from 80 degrees south to 84 north.
    const double lats[] = { -79.5, -33.9, 0.0, 45.1, 70.0, 83.9 };
    const double offsets[] = { -3.0, -0.5, 0.0, 1.7, 3.0 };
    for (double lat : lats)
        for (double dlon : offsets) {
            const int zone = 33;
            // The central meridian of zone 33 is 15 degrees, so the offsets run from one edge of
            // the zone to the other, 12 to 18 degrees.
            const double lon = (zone * 6.0 - 183.0 + dlon) * kDeg;
            const zk::Hemisphere h = lat < 0 ? zk::South : zk::North;
            const Eigen::Vector3d utm = zk::geodetic_to_utm(lon, lat * kDeg, 100.0, zone, h);
            const Eigen::Vector3d back = zk::utm_to_geodetic(utm, zone, h);
            // 1e-10 rad is about 0.6 mm on the ground.
            EXPECT_NEAR(back.x(), lon, 1e-10) << lat << " " << dlon;
            EXPECT_NEAR(back.y(), lat * kDeg, 1e-10) << lat << " " << dlon;

            const Eigen::Vector3d ecef = zk::geodetic_to_ecef(lon, lat * kDeg, 100.0);
            const Eigen::Vector3d lla = zk::ecef_to_geodetic(ecef);
            EXPECT_NEAR(lla.x(), lon, 1e-12);
            EXPECT_NEAR(lla.y(), lat * kDeg, 1e-12);
            EXPECT_NEAR(lla.z(), 100.0, 1e-6);
        }
}

TEST_F(UnitsTest, PointsConvertBetweenSystems)
{
    // other_cs_to_utm has no zone argument, so the zone must be set before the conversions below.
    units()->setUTMZone(32, zk::North);
    const Eigen::Vector3d lla(9.5 * kDeg, 46.0 * kDeg, 500.0);
    const Eigen::Vector3d utm = units()->other_cs_to_utm(lla, zk::GpsLonLatAlt);
    const Eigen::Vector3d viaEcef
        = units()->other_cs_to_utm(zk::geodetic_to_ecef(lla.x(), lla.y(), lla.z()), zk::GpsXYZ);
    EXPECT_NEAR((utm - viaEcef).norm(), 0.0, 1e-4);
    // Exact equality is meant: UTM and local points pass through without any arithmetic.
    EXPECT_EQ(units()->other_cs_to_utm(utm, zk::UtmENAlt), utm);
    EXPECT_EQ(units()->other_cs_to_utm(utm, zk::LocalXYZ), utm);

    // The switch also makes the system in force until now the previous one. The check of
    // prev_cs_to_current below depends on that, so no other switch may come between.
    units()->setCoordinateSystem(zk::GpsLonLatAlt);
    const Eigen::Vector3d current = units()->utm_cs_to_current(utm, { 32, zk::North });
    EXPECT_NEAR(current.x(), lla.x(), 1e-10);
    EXPECT_NEAR((units()->current_cs_to_utm(current, { 32, zk::North }) - utm).norm(), 0.0, 1e-6);
    // The previous system was local: its numbers are UTM and come out as longitude/latitude.
    const Eigen::Vector3d fromPrevious = units()->prev_cs_to_current(utm, { 32, zk::North });
    EXPECT_NEAR(fromPrevious.y(), lla.y(), 1e-10);
    EXPECT_EQ(units()->current_cs_x_label(), QStringLiteral("Longitude"));
    EXPECT_EQ(units()->current_cs_x_suffix(), units()->currAngleSuffix());

    // A number that names no system selects the local one.
    units()->setCoordinateSystem(7);
    EXPECT_EQ(units()->currentCoordinateSystem(), zk::LocalXYZ);
}

TEST_F(UnitsTest, ValidCoordinatesPerSystem)
{
    struct validity_case
    {
        Eigen::Vector3d p;
        zk::CoordinateSystem cs;
        bool valid;
    };
    // The geographic rows show that a latitude may be a real one and still be refused, since it
    // must also fit UTM. An earth-centred point must lie at a plausible distance from the centre:
    // the equatorial radius passes, 1 km does not. Local numbers may be as large as 1e9, while a
    // NaN is refused.
    const validity_case cases[] = {
        { { 10 * kDeg, 45 * kDeg, 0 }, zk::GpsLonLatAlt, true },
        { { 10 * kDeg, 95 * kDeg, 0 }, zk::GpsLonLatAlt, false },
        { { 10 * kDeg, 85 * kDeg, 0 }, zk::GpsLonLatAlt, false }, // outside the UTM band
        { { 10 * kDeg, -81 * kDeg, 0 }, zk::GpsLonLatAlt, false },
        { { 200 * kDeg, 0, 0 }, zk::GpsLonLatAlt, false },
        { { 6378137.0, 0, 0 }, zk::GpsXYZ, true },
        { { 1000.0, 0, 0 }, zk::GpsXYZ, false },
        { { 1e9, -1e9, 3 }, zk::LocalXYZ, true },
        { { std::nan(""), 0, 0 }, zk::UtmENAlt, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(units()->check_valid_coordinates(c.p, c.cs), c.valid) << c.p.transpose() << " cs " << c.cs;
}
} // namespace
