/*
 * Supplies the default behaviour behind the plugin, import, export and preset interfaces. The
 * import and command hooks do nothing until a subclass overrides them. The preset factory is a map
 * from a key to a display name and a creator; registration, listing and creation take the same
 * mutex.
 */
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPlugin.h>
#include <W5Core/PluginInterfaces/IPresetFactory.h>

IPlugin::IPlugin(QObject* parent)
    : QObject(parent)
{ }

IPlugin::~IPlugin() = default;

void IPlugin::initCommands(zk::WorkspaceManager*) { }

void IPlugin::setWorkspaceManager(zk::WorkspaceManager* workspaceManager)
{
    m_workspaceManager = workspaceManager;
}

IImportFilter::~IImportFilter() = default;

void IImportFilter::setImportOptions(const QVariantMap&) { }

void IImportFilter::cancelImport() { }

void IImportFilter::finishImport() { }

int IImportFilter::expectedObjectCount(const QString&) const
{
    // Negative, so it cannot be mistaken for a file that holds zero objects.
    return -1;
}

IExportFilter::~IExportFilter() = default;

IPresetFactory::IPresetFactory(QObject* parent)
    : QObject(parent)
{ }

IPresetFactory::~IPresetFactory() = default;

PresetFactory::PresetFactory(QObject* parent)
    : IPresetFactory(parent)
{ }

void PresetFactory::registerPreset(const QString& key, const QString& displayName, creator_t creator)
{
    std::lock_guard lock(m_mutex);
    // Registering a key again replaces both its name and its creator.
    m_presets[key] = preset { displayName, std::move(creator) };
}

QStringList PresetFactory::presetKeys() const
{
    std::lock_guard lock(m_mutex);
    QStringList keys;
    for (const auto& [key, value] : m_presets)
        keys.append(key);
    return keys;
}

QString PresetFactory::presetDisplayName(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_presets.find(key);
    return it == m_presets.end() ? QString() : it->second.displayName;
}

zk::vision::panorama_config* PresetFactory::createPreset(const QString& key) const
{
    // The creator is copied under the lock and called after its release, so a slow one does not
    // block other callers and may itself use this factory. An unknown key and an empty creator
    // both give null.
    creator_t creator;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_presets.find(key);
        if (it == m_presets.end())
            return nullptr;
        creator = it->second.creator;
    }
    return creator ? creator() : nullptr;
}
