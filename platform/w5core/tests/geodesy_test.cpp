#include <W5Core/CoordinateSystem.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

// Our geodesy against PROJ's command-line tool cs2cs, fed the same points through its own
// definitions (geocentric by "+proj=geocent", not our "+proj=cart").
namespace {
constexpr double kGeoDeg = std::numbers::pi / 180.0;

struct geodetic_point
{
    double lonDeg, latDeg, height;
};

// One output line of cs2cs per input line: three numbers.
std::vector<Eigen::Vector3d> run_cs2cs(const QStringList& from, const QStringList& to, const QString& input)
{
    QProcess cs2cs;
    QStringList args { QStringLiteral("-f"), QStringLiteral("%.9f") };
    args << from << QStringLiteral("+to") << to;
    cs2cs.start(QStringLiteral("cs2cs"), args);
    EXPECT_TRUE(cs2cs.waitForStarted(10000)) << "cs2cs (Debian package proj-bin) is needed";
    cs2cs.write(input.toUtf8());
    cs2cs.closeWriteChannel();
    EXPECT_TRUE(cs2cs.waitForFinished(30000));
    std::vector<Eigen::Vector3d> out;
    const QStringList lines = QString::fromUtf8(cs2cs.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList f = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        EXPECT_EQ(f.size(), 3) << line.toStdString();
        out.emplace_back(f.value(0).toDouble(), f.value(1).toDouble(), f.value(2).toDouble());
    }
    return out;
}

QStringList utm_definition(int zone, zk::Hemisphere hemisphere)
{
    QStringList d { QStringLiteral("+proj=utm"), QStringLiteral("+zone=%1").arg(zone) };
    if (hemisphere == zk::South)
        d << QStringLiteral("+south");
    d << QStringLiteral("+ellps=WGS84");
    return d;
}

const QStringList lonlat_definition { QStringLiteral("+proj=longlat"), QStringLiteral("+ellps=WGS84") };
const QStringList geocent_definition { QStringLiteral("+proj=geocent"), QStringLiteral("+ellps=WGS84") };

// Points of a zone: its central meridian, its borders, 3 degrees beyond, at several latitudes and
// heights.
std::vector<geodetic_point> zone_points(int zone, zk::Hemisphere hemisphere)
{
    const double centre = -183.0 + 6.0 * zone;
    const double sign = hemisphere == zk::South ? -1.0 : 1.0;
    std::vector<geodetic_point> points;
    for (double dLon : { -6.0, -3.0, -1.25, 0.0, 0.5, 3.0, 6.0 }) {
        for (double lat : { 0.001, 1.0, 33.3, 45.0, 62.5, 79.9 }) {
            for (double h : { -100.0, 0.0, 1234.5, 9000.0 }) {
                double lon = centre + dLon;
                lon = lon > 180.0 ? lon - 360.0 : lon < -180.0 ? lon + 360.0 : lon;
                points.push_back({ lon, sign * lat, h });
            }
        }
    }
    return points;
}

QString as_input(const std::vector<geodetic_point>& points)
{
    QString text;
    for (const geodetic_point& p : points)
        text += QStringLiteral("%1 %2 %3\n").arg(p.lonDeg, 0, 'f', 12).arg(p.latDeg, 0, 'f', 12).arg(p.height, 0, 'f', 6);
    return text;
}

QString as_input(const std::vector<Eigen::Vector3d>& points)
{
    QString text;
    for (const Eigen::Vector3d& p : points)
        text += QStringLiteral("%1 %2 %3\n").arg(p.x(), 0, 'f', 9).arg(p.y(), 0, 'f', 9).arg(p.z(), 0, 'f', 9);
    return text;
}

void expect_metres(const Eigen::Vector3d& ours, const Eigen::Vector3d& reference, const char* what, std::size_t i)
{
    EXPECT_NEAR(ours.x(), reference.x(), 1e-3) << what << " point " << i;
    EXPECT_NEAR(ours.y(), reference.y(), 1e-3) << what << " point " << i;
    EXPECT_NEAR(ours.z(), reference.z(), 1e-3) << what << " point " << i;
}

void expect_degrees(const Eigen::Vector3d& oursRad, const Eigen::Vector3d& referenceDeg, const char* what, std::size_t i)
{
    double lon = oursRad.x() / kGeoDeg;
    if (lon - referenceDeg.x() > 180.0)
        lon -= 360.0;
    if (referenceDeg.x() - lon > 180.0)
        lon += 360.0;
    EXPECT_NEAR(lon, referenceDeg.x(), 1e-9) << what << " point " << i;
    EXPECT_NEAR(oursRad.y() / kGeoDeg, referenceDeg.y(), 1e-9) << what << " point " << i;
    EXPECT_NEAR(oursRad.z(), referenceDeg.z(), 1e-3) << what << " point " << i;
}
} // namespace

TEST(GeodesyAgainstCs2cs, UtmForwardAndBackInZones1_32_60BothHemispheres)
{
    for (int zone : { 1, 32, 60 }) {
        for (zk::Hemisphere hemisphere : { zk::North, zk::South }) {
            const std::vector<geodetic_point> points = zone_points(zone, hemisphere);
            const QStringList utm = utm_definition(zone, hemisphere);
            const std::vector<Eigen::Vector3d> forward = run_cs2cs(lonlat_definition, utm, as_input(points));
            ASSERT_EQ(forward.size(), points.size());
            const std::vector<Eigen::Vector3d> back = run_cs2cs(utm, lonlat_definition, as_input(forward));
            ASSERT_EQ(back.size(), points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                const geodetic_point& p = points[i];
                const Eigen::Vector3d ours
                    = zk::geodetic_to_utm(p.lonDeg * kGeoDeg, p.latDeg * kGeoDeg, p.height, zone, hemisphere);
                expect_metres(ours, forward[i], "to UTM", i);
                expect_degrees(zk::utm_to_geodetic(forward[i], zone, hemisphere), back[i], "from UTM", i);
            }
        }
    }
}

TEST(GeodesyAgainstCs2cs, GeocentricForwardAndBack)
{
    std::vector<geodetic_point> points;
    for (int zone : { 1, 32, 60 }) {
        for (zk::Hemisphere hemisphere : { zk::North, zk::South }) {
            const auto some = zone_points(zone, hemisphere);
            points.insert(points.end(), some.begin(), some.end());
        }
    }
    points.push_back({ 0.0, 90.0, 10.0 });
    points.push_back({ 0.0, -90.0, -100.0 });
    const std::vector<Eigen::Vector3d> ecef = run_cs2cs(lonlat_definition, geocent_definition, as_input(points));
    ASSERT_EQ(ecef.size(), points.size());
    const std::vector<Eigen::Vector3d> back = run_cs2cs(geocent_definition, lonlat_definition, as_input(ecef));
    ASSERT_EQ(back.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const geodetic_point& p = points[i];
        expect_metres(zk::geodetic_to_ecef(p.lonDeg * kGeoDeg, p.latDeg * kGeoDeg, p.height), ecef[i], "to ECEF", i);
        const Eigen::Vector3d lla = zk::ecef_to_geodetic(ecef[i]);
        if (std::abs(p.latDeg) == 90.0) {
            EXPECT_NEAR(lla.y() / kGeoDeg, back[i].y(), 1e-9);
            EXPECT_NEAR(lla.z(), back[i].z(), 1e-3);
        } else {
            expect_degrees(lla, back[i], "from ECEF", i);
        }
    }
}

TEST(GeodesyAgainstCs2cs, UnusableInputGivesNaNsOnEveryThread)
{
    EXPECT_TRUE(zk::geodetic_to_utm(9.0 * kGeoDeg, 45.0 * kGeoDeg, 0.0, 0, zk::North).hasNaN());
    EXPECT_TRUE(zk::geodetic_to_utm(9.0 * kGeoDeg, 45.0 * kGeoDeg, 0.0, 61, zk::North).hasNaN());
    EXPECT_TRUE(zk::geodetic_to_utm(std::nan(""), 0.0, 0.0, 32, zk::North).hasNaN());
    EXPECT_TRUE(zk::ecef_to_geodetic(Eigen::Vector3d(INFINITY, 0.0, 0.0)).hasNaN());

    // Each thread uses its own PROJ objects: concurrent conversions agree with the calling thread.
    const Eigen::Vector3d expected = zk::geodetic_to_utm(9.5 * kGeoDeg, 45.5 * kGeoDeg, 10.0, 32, zk::North);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong, expected] {
            for (int i = 0; i < 2000; ++i) {
                const Eigen::Vector3d utm = zk::geodetic_to_utm(9.5 * kGeoDeg, 45.5 * kGeoDeg, 10.0, 32, zk::North);
                const Eigen::Vector3d lla = zk::utm_to_geodetic(utm, 32, zk::North);
                if ((utm - expected).norm() > 1e-9 || std::abs(lla.y() - 45.5 * kGeoDeg) > 1e-12)
                    ++wrong[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
