/*
 * Keeps the default preprocessing settings by key, each with a file filter, and chooses the
 * settings for a model: by the cloud's sensor first, then by the file suffix, then the "default"
 * entry. One mutex guards the table and its order, since the hub is a single shared instance. The
 * backup switch is separate from the table and lives in QSettings.
 */
#include <W5Db/Preprocessing.h>

#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>

#include <QFileInfo>
#include <QSettings>

namespace {
const QString kDefaultKey = QStringLiteral("default");
const QString kUseBackupKey = QStringLiteral("Preprocessing/UseBackup");
} // namespace

PreprocessingSettingsHub& PreprocessingSettingsHub::instance()
{
    static PreprocessingSettingsHub hub;
    return hub;
}

// The default entry, which enables no steps, exists from the start, so the last fallback in
// getDefaultSettings() finds one.
PreprocessingSettingsHub::PreprocessingSettingsHub()
{
    PreprocessingSettings none;
    none.steps = 0;
    m_entries.insert(kDefaultKey, Entry { none, FileFilterName() });
    m_order.append(kDefaultKey);
}

void PreprocessingSettingsHub::setDefaultSettings(
    const QString& key, const PreprocessingSettings& settings, const FileFilterName& fileFilter)
{
    std::lock_guard lock(m_mutex);
    // Replacing the settings of a known key keeps its place in the order, and with it its rank in
    // the suffix search.
    if (!m_entries.contains(key))
        m_order.append(key);
    m_entries.insert(key, Entry { settings, fileFilter });
}

PreprocessingSettings PreprocessingSettingsHub::getDefaultSettings(const Model* cloud) const
{
    std::lock_guard lock(m_mutex);
    if (const auto* points = qobject_cast<const UnstructuredPointCloud*>(cloud)) {
        const QString sensor = points->sensorUsed();
        if (!sensor.isEmpty() && m_entries.contains(sensor))
            return m_entries.value(sensor).settings;
    }
    const QString suffix = cloud ? QFileInfo(cloud->getFilePath()).suffix() : QString();
    if (!suffix.isEmpty()) {
        // Keys are tried in the order of their first registration, so when two filters share a
        // suffix the earlier key wins.
        for (const QString& key : m_order) {
            const Entry& entry = m_entries[key];
            if (entry.fileFilter.suffixes().contains(suffix, Qt::CaseInsensitive))
                return entry.settings;
        }
    }
    return m_entries.value(kDefaultKey).settings;
}

QStringList PreprocessingSettingsHub::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_order;
}

bool PreprocessingSettingsHub::useBackup() const
{
    // Backups are on until setUseBackup() has stored a choice.
    return QSettings().value(kUseBackupKey, true).toBool();
}

void PreprocessingSettingsHub::setUseBackup(bool use)
{
    QSettings().setValue(kUseBackupKey, use);
}
