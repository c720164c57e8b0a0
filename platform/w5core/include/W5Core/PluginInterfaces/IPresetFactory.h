#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>

namespace zk::vision {
class panorama_config;
}

// Camera presets of colourisation, published in the extension system.
class W5CORE_EXPORT IPresetFactory : public QObject
{
    Q_OBJECT

public:
    using creator_t = std::function<zk::vision::panorama_config*()>;

    explicit IPresetFactory(QObject* parent = nullptr);
    ~IPresetFactory() override;

    virtual void registerPreset(const QString& key, const QString& displayName, creator_t creator) = 0;
    virtual QStringList presetKeys() const = 0;
    virtual QString presetDisplayName(const QString& key) const = 0;
    // A new preset owned by the caller; null for an unknown key.
    virtual zk::vision::panorama_config* createPreset(const QString& key) const = 0;
};

// Presets ordered by key; a later registration of a key replaces the earlier one.
class W5CORE_EXPORT PresetFactory : public IPresetFactory
{
    Q_OBJECT

public:
    explicit PresetFactory(QObject* parent = nullptr);

    void registerPreset(const QString& key, const QString& displayName, creator_t creator) override;
    QStringList presetKeys() const override;
    QString presetDisplayName(const QString& key) const override;
    zk::vision::panorama_config* createPreset(const QString& key) const override;

private:
    struct preset
    {
        QString displayName;
        creator_t creator;
    };
    mutable std::mutex m_mutex;
    std::map<QString, preset> m_presets;
};
