#include <W5Core/CoordinateSystem.h>

#include <array>
#include <cmath>
#include <numbers>

namespace zk
{
namespace
{
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84F = 1.0 / 298.257223563;
constexpr double kUtmK0 = 0.9996;
constexpr double kUtmFalseEasting = 500000.0;
constexpr double kUtmFalseNorthingSouth = 10000000.0;

// Series coefficients of the transverse Mercator projection in the third flattening n.
struct tm_series
{
    double e;  // first eccentricity
    double A;  // rectifying radius
    std::array<double, 6> alpha;
    std::array<double, 6> beta;
};

const tm_series& series()
{
    static const tm_series s = [] {
        tm_series r{};
        const double f = kWgs84F;
        const double n = f / (2.0 - f);
        const double n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
        r.e = std::sqrt(f * (2.0 - f));
        r.A = kWgs84A / (1.0 + n) * (1.0 + n2 / 4.0 + n4 / 64.0 + n6 / 256.0);
        r.alpha = {n / 2.0 - 2.0 * n2 / 3.0 + 5.0 * n3 / 16.0 + 41.0 * n4 / 180.0 - 127.0 * n5 / 288.0 +
                       7891.0 * n6 / 37800.0,
                   13.0 * n2 / 48.0 - 3.0 * n3 / 5.0 + 557.0 * n4 / 1440.0 + 281.0 * n5 / 630.0 -
                       1983433.0 * n6 / 1935360.0,
                   61.0 * n3 / 240.0 - 103.0 * n4 / 140.0 + 15061.0 * n5 / 26880.0 + 167603.0 * n6 / 181440.0,
                   49561.0 * n4 / 161280.0 - 179.0 * n5 / 168.0 + 6601661.0 * n6 / 7257600.0,
                   34729.0 * n5 / 80640.0 - 3418889.0 * n6 / 1995840.0,
                   212378941.0 * n6 / 319334400.0};
        r.beta = {n / 2.0 - 2.0 * n2 / 3.0 + 37.0 * n3 / 96.0 - n4 / 360.0 - 81.0 * n5 / 512.0 +
                      96199.0 * n6 / 604800.0,
                  n2 / 48.0 + n3 / 15.0 - 437.0 * n4 / 1440.0 + 46.0 * n5 / 105.0 - 1118711.0 * n6 / 3870720.0,
                  17.0 * n3 / 480.0 - 37.0 * n4 / 840.0 - 209.0 * n5 / 4480.0 + 5569.0 * n6 / 90720.0,
                  4397.0 * n4 / 161280.0 - 11.0 * n5 / 504.0 - 830251.0 * n6 / 7257600.0,
                  4583.0 * n5 / 161280.0 - 108847.0 * n6 / 3991680.0,
                  20648693.0 * n6 / 638668800.0};
        return r;
    }();
    return s;
}

double central_meridian(int zone)
{
    return (zone * 6.0 - 183.0) * std::numbers::pi / 180.0;
}
} // namespace

QString cs_to_string(CoordinateSystem cs)
{
    switch (cs)
    {
    case GpsXYZ:
        return QStringLiteral("gps_xyz");
    case GpsLonLatAlt:
        return QStringLiteral("gps_lla");
    case UtmENAlt:
        return QStringLiteral("utm");
    case LocalXYZ:
    default:
        return QStringLiteral("local");
    }
}

CoordinateSystem cs_from_string(const QString& text)
{
    if (text == QLatin1String("gps_xyz"))
        return GpsXYZ;
    if (text == QLatin1String("gps_lla"))
        return GpsLonLatAlt;
    if (text == QLatin1String("utm"))
        return UtmENAlt;
    return LocalXYZ;
}

QByteArray cs_x_label(CoordinateSystem cs)
{
    switch (cs)
    {
    case GpsLonLatAlt:
        return "Longitude";
    case UtmENAlt:
        return "Easting";
    default:
        return "X";
    }
}

QByteArray cs_y_label(CoordinateSystem cs)
{
    switch (cs)
    {
    case GpsLonLatAlt:
        return "Latitude";
    case UtmENAlt:
        return "Northing";
    default:
        return "Y";
    }
}

QByteArray cs_z_label(CoordinateSystem cs)
{
    switch (cs)
    {
    case GpsLonLatAlt:
    case UtmENAlt:
        return "Altitude";
    default:
        return "Z";
    }
}

Eigen::Vector3d geodetic_to_utm(double lon_rad, double lat_rad, double alt, int zone, Hemisphere hemisphere)
{
    const tm_series& s = series();
    const double lambda = lon_rad - central_meridian(zone);
    const double sinPhi = std::sin(lat_rad);
    const double t = std::sinh(std::atanh(sinPhi) - s.e * std::atanh(s.e * sinPhi));
    const double xiP = std::atan2(t, std::cos(lambda));
    const double etaP = std::atanh(std::sin(lambda) / std::sqrt(1.0 + t * t));

    double xi = xiP;
    double eta = etaP;
    for (int j = 1; j <= 6; ++j)
    {
        const double a = s.alpha[j - 1];
        xi += a * std::sin(2.0 * j * xiP) * std::cosh(2.0 * j * etaP);
        eta += a * std::cos(2.0 * j * xiP) * std::sinh(2.0 * j * etaP);
    }
    const double easting = kUtmFalseEasting + kUtmK0 * s.A * eta;
    const double northing = (hemisphere != North ? kUtmFalseNorthingSouth : 0.0) + kUtmK0 * s.A * xi;
    return {easting, northing, alt};
}

Eigen::Vector3d utm_to_geodetic(const Eigen::Vector3d& en_alt, int zone, Hemisphere hemisphere)
{
    const tm_series& s = series();
    const double northing = en_alt.y() - (hemisphere != North ? kUtmFalseNorthingSouth : 0.0);
    const double xi = northing / (kUtmK0 * s.A);
    const double eta = (en_alt.x() - kUtmFalseEasting) / (kUtmK0 * s.A);

    double xiP = xi;
    double etaP = eta;
    for (int j = 1; j <= 6; ++j)
    {
        const double b = s.beta[j - 1];
        xiP -= b * std::sin(2.0 * j * xi) * std::cosh(2.0 * j * eta);
        etaP -= b * std::cos(2.0 * j * xi) * std::sinh(2.0 * j * eta);
    }
    const double chi = std::asin(std::sin(xiP) / std::cosh(etaP)); // conformal latitude
    const double lon = central_meridian(zone) + std::atan2(std::sinh(etaP), std::cos(xiP));

    // Geodetic latitude from the conformal one by fixed-point iteration (converges in a few steps).
    const double base = std::tan(std::numbers::pi / 4.0 + chi / 2.0);
    double phi = chi;
    for (int i = 0; i < 30; ++i)
    {
        const double es = s.e * std::sin(phi);
        const double next =
            2.0 * std::atan(base * std::pow((1.0 + es) / (1.0 - es), s.e / 2.0)) - std::numbers::pi / 2.0;
        const bool done = std::abs(next - phi) < 1e-14;
        phi = next;
        if (done)
            break;
    }
    return {lon, phi, en_alt.z()};
}

Eigen::Vector3d geodetic_to_ecef(double lon_rad, double lat_rad, double alt)
{
    const double e2 = kWgs84F * (2.0 - kWgs84F);
    const double sinPhi = std::sin(lat_rad);
    const double N = kWgs84A / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
    const double r = (N + alt) * std::cos(lat_rad);
    return {r * std::cos(lon_rad), r * std::sin(lon_rad), (N * (1.0 - e2) + alt) * sinPhi};
}

Eigen::Vector3d ecef_to_geodetic(const Eigen::Vector3d& ecef)
{
    const double e2 = kWgs84F * (2.0 - kWgs84F);
    const double p = std::hypot(ecef.x(), ecef.y());
    const double lon = std::atan2(ecef.y(), ecef.x());
    if (p < 1e-9)
    {
        const double b = kWgs84A * (1.0 - kWgs84F);
        const double lat = ecef.z() >= 0 ? std::numbers::pi / 2.0 : -std::numbers::pi / 2.0;
        return {lon, lat, std::abs(ecef.z()) - b};
    }
    double lat = std::atan2(ecef.z(), p * (1.0 - e2));
    double h = 0.0;
    for (int i = 0; i < 50; ++i)
    {
        const double sinPhi = std::sin(lat);
        const double N = kWgs84A / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
        h = p / std::cos(lat) - N;
        const double next = std::atan2(ecef.z(), p * (1.0 - e2 * N / (N + h)));
        const bool done = std::abs(next - lat) < 1e-12;
        lat = next;
        if (done)
            break;
    }
    const double sinPhi = std::sin(lat);
    const double N = kWgs84A / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
    // Height from the better-conditioned formula near the poles.
    h = std::abs(lat) < std::numbers::pi / 4.0 ? p / std::cos(lat) - N : ecef.z() / sinPhi - N * (1.0 - e2);
    return {lon, lat, h};
}
} // namespace zk
