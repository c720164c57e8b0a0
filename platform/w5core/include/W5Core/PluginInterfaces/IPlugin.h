/*
 * Base class through which a plug-in describes itself and receives its window's manager; only
 * pluginInfo must be implemented, the other virtuals have default bodies.
 */
#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>
#include <QString>

namespace zk {
class WorkspaceManager;
}

struct PluginInfo
{
    QString name;
    QString description;
    QString version;
    QString vendor;
};

// Base of the system's plug-ins. The loader hands every plug-in the workspace manager of its window.
class W5CORE_EXPORT IPlugin : public QObject
{
    Q_OBJECT

public:
    explicit IPlugin(QObject* parent = nullptr);
    ~IPlugin() override;

    virtual PluginInfo pluginInfo() const = 0;
    virtual void initCommands(zk::WorkspaceManager* workspaceManager);
    virtual void setWorkspaceManager(zk::WorkspaceManager* workspaceManager);

    zk::WorkspaceManager* workspaceManager() const { return m_workspaceManager; }

protected:
    // Starts null, so code that may run before a manager is set must check it.
    zk::WorkspaceManager* m_workspaceManager = nullptr;
};

#define IPlugin_iid "com.quorvex.software.lumora.w5core.IPlugin"
// qobject_cast to IPlugin matches this identifier, not the class, so a concrete plug-in must name
// IPlugin in Q_INTERFACES for the cast to succeed.
Q_DECLARE_INTERFACE(IPlugin, IPlugin_iid)
