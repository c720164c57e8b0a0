/*
 * Converts points between geodetic, UTM and earth-centred coordinates on the WGS84 ellipsoid, and
 * gives coordinate systems their text names and axis labels. A conversion builds a PROJ definition
 * string, gets the operation for it from the calling thread's cache and hands it to transform with
 * a direction. Failure travels as a null operation and then as a vector of three NaNs, so callers
 * have to test the result.
 */
#include <W5Core/CoordinateSystem.h>

#include <proj.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace zk {
namespace {
// PROJ objects are not thread-safe: every thread keeps its own context and operations, made from
// projection strings on first use (no database, no network) and destroyed when the thread ends.
class proj_cache
{
public:
    proj_cache()
        : m_context(proj_context_create())
    {
        proj_log_level(m_context, PJ_LOG_NONE);
        proj_context_set_enable_network(m_context, 0);
    }
    ~proj_cache()
    {
        // Operations go before the context they were created in.
        for (auto& [key, pj] : m_operations) {
            proj_destroy(pj);
        }
        proj_context_destroy(m_context);
    }
    // A copy would destroy the same context and operations a second time.
    proj_cache(const proj_cache&) = delete;
    proj_cache& operator=(const proj_cache&) = delete;

    // Null when PROJ refuses the definition.
    PJ* operation(const std::string& definition)
    {
        auto found = m_operations.find(definition);
        if (found == m_operations.end()) {
            // A refused definition is stored as null too, so it is not parsed again on the next
            // request.
            found = m_operations.emplace(definition, proj_create(m_context, definition.c_str())).first;
        }
        return found->second;
    }

private:
    PJ_CONTEXT* m_context = nullptr;
    std::map<std::string, PJ*> m_operations;
};

proj_cache& thread_proj()
{
    thread_local proj_cache cache;
    return cache;
}

PJ* utm_operation(int zone, Hemisphere hemisphere)
{
    // Checked before the string is built, so a bad zone adds no cache entry; the null becomes NaNs
    // in transform.
    if (zone < 1 || zone > 60) {
        return nullptr;
    }
    // Zone 33 with North gives "+proj=utm +zone=33 +ellps=WGS84"; with another hemisphere "
    // +south" follows the zone, which adds 10,000,000 m to northings.
    return thread_proj().operation("+proj=utm +zone=" + std::to_string(zone)
        + (hemisphere != North ? " +south" : "") + " +ellps=WGS84");
}

PJ* cart_operation()
{
    return thread_proj().operation("+proj=cart +ellps=WGS84");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Angles of geodetic coordinates in radians; a failed or undefined transformation gives NaNs.
Eigen::Vector3d transform(PJ* operation, PJ_DIRECTION direction, double a, double b, double c)
{
    if (!operation || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) {
        return { kNaN, kNaN, kNaN };
    }
    // The operation is reused, so an error left by an earlier call would make this one look
    // failed.
    proj_errno_reset(operation);
    const PJ_COORD out = proj_trans(operation, direction, proj_coord(a, b, c, 0.0));
    if (proj_errno(operation) != 0 || out.v[0] == HUGE_VAL || !std::isfinite(out.v[0])
        || !std::isfinite(out.v[1]) || !std::isfinite(out.v[2])) {
        proj_errno_reset(operation);
        return { kNaN, kNaN, kNaN };
    }
    return { out.v[0], out.v[1], out.v[2] };
}
} // namespace

// A value outside the enumeration falls into the default and is named "local".
QString cs_to_string(CoordinateSystem cs)
{
    switch (cs) {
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

// Reverses cs_to_string with exact, case-sensitive matches; unknown or empty text becomes
// LocalXYZ.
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
    switch (cs) {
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
    switch (cs) {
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
    switch (cs) {
    case GpsLonLatAlt:
    case UtmENAlt:
        return "Altitude";
    default:
        return "Z";
    }
}

Eigen::Vector3d geodetic_to_utm(double lon_rad, double lat_rad, double alt, int zone, Hemisphere hemisphere)
{
    return transform(utm_operation(zone, hemisphere), PJ_FWD, lon_rad, lat_rad, alt);
}

// Zone and hemisphere must be those of the forward call, because the same easting and northing
// occur in every zone.
Eigen::Vector3d utm_to_geodetic(const Eigen::Vector3d& en_alt, int zone, Hemisphere hemisphere)
{
    return transform(utm_operation(zone, hemisphere), PJ_INV, en_alt.x(), en_alt.y(), en_alt.z());
}

Eigen::Vector3d geodetic_to_ecef(double lon_rad, double lat_rad, double alt)
{
    return transform(cart_operation(), PJ_FWD, lon_rad, lat_rad, alt);
}

Eigen::Vector3d ecef_to_geodetic(const Eigen::Vector3d& ecef)
{
    return transform(cart_operation(), PJ_INV, ecef.x(), ecef.y(), ecef.z());
}
} // namespace zk
