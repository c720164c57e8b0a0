#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <vector>

class IPlugin;
class QPluginLoader;
class QSplashScreen;

// The plug-ins loaded in this process; they stay loaded for its lifetime.
class W5MAINWINDOW_EXPORT PluginRegistry
{
public:
    static QList<IPlugin*> plugins();
    static void add(IPlugin* plugin);
};

// Loads the needed plug-ins by name, then every other Lumora plug-in of the folder, behind a splash.
class W5MAINWINDOW_EXPORT SplashedPluginLoader : public QObject
{
    Q_OBJECT
public:
    SplashedPluginLoader(const unsigned int& applicationId, int splashKind, QObject* parent = nullptr);
    ~SplashedPluginLoader() override;

    unsigned int applicationId() const { return m_applicationId; }
    void setNeededPlugins(const QStringList& names) { m_needed = names; }
    void loadPlugins(bool showSplash);
    // The workspace classes are valid and at least one usable plug-in was loaded.
    virtual bool checkAnyValidPlugins(bool workspaceClassesValid);
    QList<IPlugin*> loadedPlugins() const { return m_loaded; }

    // LUMORA_PLUGIN_PATH, else the setting "Plugins/Folder", else <program folder>/../plugins.
    static QString pluginFolder();
    static QString iidPrefix();

private:
    bool loadFile(const QString& name, const QString& path);
    void showProgress(const QString& name);

    unsigned int m_applicationId;
    int m_splashKind;
    QStringList m_needed;
    QList<IPlugin*> m_loaded;
    QStringList m_triedFiles;
    std::unique_ptr<QSplashScreen> m_splash;
};
