/*
 * Presents a point cloud to exporters as a filtered, read-only series of points with colour,
 * reflectance and time. The constructor does the preparation: it locks and if necessary loads the
 * cloud, picks the layers the options ask for, then passes over the points once to get the count,
 * boxes and value ranges. The accessors afterwards work per index on those layers and fall back to
 * neutral values when one is absent. The destructor unloads the cloud only if the constructor
 * loaded it.
 */
#include "CloudExportSource.h"

#include <W5Core/LayerNames.h>

#include "W5CoreLog.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

QString tr_cloud_export(const char* text)
{
    return QCoreApplication::translate("CloudExportSource", text);
}

// A one-component layer with a value per point, read; null otherwise.
ColorType* scalar_layer(const UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    if (!layer)
        return nullptr;
    // readData comes before the point count is compared, so the count is taken from a layer that
    // has been read. An absent layer is passed over silently, while an unusable one is logged.
    if (layer->getNumChannels() != 1 || !layer->readData() || layer->getNumPoints() != cloud.getNumPoints()) {
        W5_LOG(w5core_log::warning, "The layer {} is unreadable and is not exported", name);
        return nullptr;
    }
    return layer;
}

} // namespace

CloudExportSource::CloudExportSource(UnstructuredPointCloud& cloud, const QVariantMap& options)
    : m_cloud(cloud)
    , m_lock(cloud.dataMutex())
{
    if (cloud.getStatus() != Model::Loaded) {
        if (!cloud.load()) {
            // The early return leaves the count, ranges and layers at their initial values, so
            // m_error has to be looked at before the rest is used.
            m_error = tr_cloud_export("the cloud cannot be loaded");
            return;
        }
        m_unloadAfter = true;
    }
    m_size = cloud.getNumPoints();
    m_points = cloud.points();
    m_global = options.value(QStringLiteral("ExportGlobalCoordinates"), false).toBool();
    if (m_global)
        m_toGlobal = cloud.safeGetGlobalModelViewMatrix();

    if (options.value(QStringLiteral("ExportColor"), false).toBool()) {
        m_colour = chosenColourLayer(cloud, options);
        if (!m_colour || !m_colour->readData() || m_colour->getNumPoints() != m_size) {
            W5_LOG(w5core_log::warning,
                "The colour layer {} is missing or unreadable; no colours are exported",
                options.value(QStringLiteral("ColorIndex")).toString());
            m_colour = nullptr;
        }
    }
    m_reflectance = scalar_layer(cloud, layername::REFLECTANCE);
    // Grey is a fallback only: a usable colour layer takes precedence even when both options are
    // set.
    m_greyFromReflectance = !m_colour && m_reflectance
        && options.value(QStringLiteral("ExportReflectanceAsColor"), false).toBool();
    if (options.value(QStringLiteral("ExportTimestamps"), true).toBool()) {
        m_time = scalar_layer(cloud, layername::ambrel::TIMESTAMPS);
        if (!m_time)
            m_time = scalar_layer(cloud, layername::GPS_TIME);
        const QVariant offset = options.value(QStringLiteral("TimeToGpsSeconds"));
        bool isNumber = false;
        const double seconds = offset.toDouble(&isNumber);
        // An offset is kept only when there is a time layer for it to apply to and it converts to
        // a finite number.
        if (m_time && offset.isValid() && isNumber && std::isfinite(seconds))
            m_gpsOffset = seconds;
    }

    // One pass over the points: what is written and the ranges the headers state.
    double rMin = std::numeric_limits<double>::infinity();
    // The ranges start inverted, from infinity to minus infinity, so the minimum <= maximum tests
    // after the loop fail when no value was seen.
    double rMax = -rMin;
    double tMin = rMin;
    double tMax = -rMin;
    for (std::uint32_t i = 0; i < m_size; ++i) {
        if (!written(i))
            continue;
        ++m_count;
        m_box.extend(position(i));
        // The second box stays in the cloud's own frame; the two differ only when global
        // coordinates are exported.
        m_localBox.extend(local(i));
        if (m_reflectance) {
            const double r = m_reflectance->cast<double>(i);
            if (std::isfinite(r)) {
                rMin = std::min(rMin, r);
                rMax = std::max(rMax, r);
            }
        }
        if (m_time) {
            const double t = m_time->cast<double>(i);
            tMin = std::min(tMin, t);
            tMax = std::max(tMax, t);
        }
    }
    if (m_count < m_cloud.numValidPoints())
        W5_LOG(w5core_log::warning, "{} points with coordinates that are not finite are not exported",
            m_cloud.numValidPoints() - m_count);
    if (rMin <= rMax) {
        m_reflectanceMin = rMin;
        m_reflectanceMax = rMax;
        // Values already within 0 to 1 are not rescaled. A range of -20 to 5 gives from = -20 and
        // span = 25, so -7.5 maps to 0.5. When all values are equal the span is 1, which avoids a
        // division by zero.
        if (rMin < 0.0 || rMax > 1.0) {
            m_unitFrom = rMin;
            m_unitSpan = rMax > rMin ? rMax - rMin : 1.0;
        }
    }
    if (tMin <= tMax) {
        m_timeMin = tMin;
        m_timeMax = tMax;
    }
}

CloudExportSource::~CloudExportSource()
{
    // The destructor's body runs before the members are destroyed, so m_lock still exists while
    // the cloud is unloaded.
    if (m_unloadAfter)
        m_cloud.unload();
}

// The constructor counts by this test, so an exporter must skip points by it as well or its output
// will not match the count and boxes.
bool CloudExportSource::written(std::uint32_t i) const
{
    // The index is widened before the multiplication: in 32 bits, 3 * 1431655766 would wrap round
    // to 2.
    const float* p = m_points + 3 * static_cast<std::size_t>(i);
    return m_cloud.isPointDrawable(i) && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

Eigen::Vector3d CloudExportSource::local(std::uint32_t i) const
{
    const float* p = m_points + 3 * static_cast<std::size_t>(i);
    return Eigen::Vector3d(p[0], p[1], p[2]);
}

Eigen::Vector3d CloudExportSource::position(std::uint32_t i) const
{
    // The product is turned into a Vector3d explicitly so that both branches of the conditional
    // have the same type.
    return m_global ? Eigen::Vector3d(m_toGlobal * local(i)) : local(i);
}

zk::color_rgb<unsigned char> CloudExportSource::colour(std::uint32_t i) const
{
    if (m_colour)
        return m_colour->rgb_mapping(i);
    if (m_greyFromReflectance) {
        // Rounded to the nearest level: 0.5 gives 127.5 and becomes 128.
        const auto grey = static_cast<unsigned char>(std::lround(unitReflectance(i) * 255.0));
        return { grey, grey, grey };
    }
    return {};
}

float CloudExportSource::reflectance(std::uint32_t i) const
{
    return m_reflectance ? m_reflectance->cast<float>(i) : 0.0f;
}

double CloudExportSource::unitReflectance(std::uint32_t i) const
{
    if (!m_reflectance)
        return 0.0;
    const double r = (m_reflectance->cast<double>(i) - m_unitFrom) / m_unitSpan;
    // clamp would let a NaN through, so values that are not finite are set to 0 first. This keeps
    // the grey conversion in colour within 0 to 255.
    return std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
}

double CloudExportSource::time(std::uint32_t i) const
{
    // Returns the layer's value as stored; m_gpsOffset is held separately and is not added here.
    return m_time ? m_time->cast<double>(i) : 0.0;
}
