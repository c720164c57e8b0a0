#pragma once
// The change-detection plug-in's entry object and the two commands it registers.

#include <W5Core/PluginInterfaces/IPlugin.h>

#include <W5Db/Command.h>
#include <W5Db/Items/ModelItems.h>

// Publishes the change-detection processor factory in the application's extension system when it
// is made, and registers "Change detection" and "Supervoxel segmentation" with the workspace manager.
class cloud_change_plugin : public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.cloud_change_plugin" FILE "cloud_change_plugin.json")
    Q_INTERFACES(IPlugin)

public:
    cloud_change_plugin();
    ~cloud_change_plugin() override;

    PluginInfo pluginInfo() const override;
    void initCommands(zk::WorkspaceManager* workspaceManager) override;
};

// Shows the change-detection panel (recipe 32) of main window 0.
class change_detection_action : public zk::Command
{
    Q_OBJECT
public:
    using zk::Command::Command;
    void run() override;
};

// Offers to save the one selected cloud when it is modified, then unloads it.
class supervoxel_segmentation_action : public zk::Command_OnlyOne<UnstructuredPointCloudItem>
{
    Q_OBJECT
public:
    using zk::Command_OnlyOne<UnstructuredPointCloudItem>::Command_OnlyOne;
    void run() override;
};
