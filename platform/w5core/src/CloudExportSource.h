#pragma once

// What a cloud writer reads from a cloud: the points it writes (the drawable ones with finite
// coordinates), their coordinates in the chosen frame, and the colour, reflectance and time layers
// that the export options select. Shared by the LAS and E57 writers.

#include <W5Core/Color.h>
#include <W5Core/PointCloud.h>

#include <tl/expected.hpp>

#include <Eigen/Geometry>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <mutex>
#include <optional>

class CloudExportSource
{
public:
    // Locks the cloud and loads it when it is not loaded (it is unloaded again by the destructor);
    // error() tells why the cloud cannot be written.
    CloudExportSource(UnstructuredPointCloud& cloud, const QVariantMap& options);
    ~CloudExportSource();
    CloudExportSource(const CloudExportSource&) = delete;
    CloudExportSource& operator=(const CloudExportSource&) = delete;

    // The layer named by "ColorIndex" (an index or a name), else by "PreferredColor"; null when none.
    // Inline: the PLY writer, which the sanitized tests compile on their own, uses it too.
    static ColorType* chosenColourLayer(const UnstructuredPointCloud& cloud, const QVariantMap& options);

    const QString& error() const { return m_error; }
    UnstructuredPointCloud& cloud() { return m_cloud; }

    // Points of the cloud, written or not.
    std::uint32_t size() const { return m_size; }
    bool written(std::uint32_t i) const;
    // Number of written points and the box of their positions().
    std::uint64_t writtenCount() const { return m_count; }
    const Eigen::AlignedBox3d& box() const { return m_box; }
    // The box of the written points' stored coordinates.
    const Eigen::AlignedBox3d& localBox() const { return m_localBox; }

    // The stored (local) coordinates.
    Eigen::Vector3d local(std::uint32_t i) const;
    // Global coordinates with "ExportGlobalCoordinates", else the stored ones.
    Eigen::Vector3d position(std::uint32_t i) const;
    bool globalCoordinates() const { return m_global; }

    bool hasColour() const { return m_colour != nullptr || m_greyFromReflectance; }
    zk::color_rgb<unsigned char> colour(std::uint32_t i) const;

    bool hasReflectance() const { return m_reflectance != nullptr; }
    float reflectance(std::uint32_t i) const;
    // Reflectance mapped onto 0 ... 1: values of a layer inside 0 ... 1 as they are, other layers
    // over the range of their written values.
    double unitReflectance(std::uint32_t i) const;
    double reflectanceMin() const { return m_reflectanceMin; }
    double reflectanceMax() const { return m_reflectanceMax; }

    bool hasTime() const { return m_time != nullptr; }
    double time(std::uint32_t i) const;
    double timeMin() const { return m_timeMin; }
    double timeMax() const { return m_timeMax; }
    // With "TimeToGpsSeconds" (seconds added to the time layer's values to give GPS seconds since
    // 1980-01-06 00:00 UTC), the writers state times as GPS time.
    bool hasGpsTime() const { return m_time != nullptr && m_gpsOffset.has_value(); }
    double gpsOffset() const { return m_gpsOffset.value_or(0.0); }

private:
    UnstructuredPointCloud& m_cloud;
    std::unique_lock<std::recursive_mutex> m_lock;
    bool m_unloadAfter = false;
    QString m_error;
    std::uint32_t m_size = 0;
    const float* m_points = nullptr;
    bool m_global = false;
    Eigen::Affine3d m_toGlobal = Eigen::Affine3d::Identity();
    std::uint64_t m_count = 0;
    Eigen::AlignedBox3d m_box;
    Eigen::AlignedBox3d m_localBox;
    ColorType* m_colour = nullptr;
    bool m_greyFromReflectance = false;
    ColorType* m_reflectance = nullptr;
    double m_reflectanceMin = 0.0;
    double m_reflectanceMax = 1.0;
    double m_unitFrom = 0.0;
    double m_unitSpan = 1.0;
    ColorType* m_time = nullptr;
    double m_timeMin = 0.0;
    double m_timeMax = 0.0;
    std::optional<double> m_gpsOffset;
};

inline ColorType* CloudExportSource::chosenColourLayer(
    const UnstructuredPointCloud& cloud, const QVariantMap& options)
{
    const QVariant index = options.value(QStringLiteral("ColorIndex"));
    if (index.isValid()) {
        bool isNumber = false;
        const int i = index.toInt(&isNumber);
        if (index.userType() != QMetaType::QString && isNumber)
            return cloud.getColor(i);
        if (ColorType* byName = cloud.findColor(index.toString()))
            return byName;
        if (isNumber)
            return cloud.getColor(i);
    }
    const QString preferred = options.value(QStringLiteral("PreferredColor")).toString();
    return preferred.isEmpty() ? nullptr : cloud.findColor(preferred);
}
