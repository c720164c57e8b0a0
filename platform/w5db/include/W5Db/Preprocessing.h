#pragma once

#include <W5Db/w5db_export.h>

#include <W5Core/FileFilterName.h>

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>

class Model;

// What the pre-processing of a freshly imported cloud does by default.
struct PreprocessingSettings
{
    // Bit set of steps: 0x1 range gate, 0x2 mixed points, 0x4 outlier removal, 0x8 depth
    // discontinuities, 0x10 median, 0x20 hole filling, 0x40 normals, 0x80 point radius.
    std::uint32_t steps = 0x44;
    std::uint32_t subsampling = 1;
    // 0 none, 1 towards the origin, 2 towards +z, 3 spanning tree, 4 towards the sensor position.
    std::uint32_t normalsOrientation = 0;
    bool useBackup = true;
    // XML text of the target detector's parameter file; empty = the detector's defaults.
    QString targetDetectorParameters;
};

// The default pre-processing per sensor or file type, shared by the whole program.
class W5DB_EXPORT PreprocessingSettingsHub
{
public:
    static PreprocessingSettingsHub& instance();

    void setDefaultSettings(
        const QString& key, const PreprocessingSettings& settings, const FileFilterName& fileFilter);
    // The entry of the cloud's sensor, else the entry whose file filter lists the cloud file's suffix,
    // else the built-in "default" entry (no steps).
    PreprocessingSettings getDefaultSettings(const Model* cloud) const;
    QStringList keys() const;

    // Persisted in the settings as "Preprocessing/UseBackup".
    bool useBackup() const;
    void setUseBackup(bool use);

private:
    PreprocessingSettingsHub();

    struct Entry
    {
        PreprocessingSettings settings;
        FileFilterName fileFilter;
    };
    mutable std::mutex m_mutex;
    QMap<QString, Entry> m_entries;
    QStringList m_order;
};
