// A Lumora plug-in that registers one command and records the order of the loader's calls.
#include <W5Core/PluginInterfaces/IPlugin.h>

#include <W5Db/Command.h>
#include <W5Db/WorkspaceManager.h>

#include <QStringList>
#include <QVariant>

class TestPlugin : public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.w5mw_test_plugin")
    Q_INTERFACES(IPlugin)
public:
    PluginInfo pluginInfo() const override
    {
        return { "Test plug-in", "For the loader tests", "2.5", "Lumora tests" };
    }
    void setWorkspaceManager(zk::WorkspaceManager* manager) override
    {
        IPlugin::setWorkspaceManager(manager);
        appendCall(QStringLiteral("setWorkspaceManager"));
    }
    void initCommands(zk::WorkspaceManager* manager) override
    {
        appendCall(
            manager == workspaceManager() ? QStringLiteral("initCommands") : QStringLiteral("initCommands?"));
        static const zk::ActionInfo info { "lum.ui.actions.change.detection.tool", "Change detection", "", "",
            "" };
        manager->registerCommand(new zk::Command(info));
    }

private:
    void appendCall(const QString& call) { setProperty("calls", property("calls").toStringList() << call); }
};

#include "test_plugin.moc"
