// A Lumora plug-in that registers one command and records the order of the loader's calls.
#include <W5Core/PluginInterfaces/IPlugin.h>

#include <W5Db/Command.h>
#include <W5Db/WorkspaceManager.h>

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/Recipe.h>

#include <QCoreApplication>

#include <QStringList>
#include <QVariant>

namespace {
// The panel of recipe 27, registered as plug-ins register theirs: while the library loads, before
// the main window exists (recorded for the tests).
const bool registered_panel = [] {
    // Runs as a static initialiser during library loading, when the controller may not exist yet;
    // a missing controller therefore counts as "no window". The result goes into a property of the
    // application, where a test can read it.
    const Lum3Controller* controller = Lum3Controller::instance();
    qApp->setProperty("w5mw_test_plugin.panelRegisteredWithoutWindow", !controller || !controller->mainWindow(0));
    auto& creators = RecipyWindowFactory::instance().creators();
    // emplace adds an empty entry only if the key is new; the assignment below then sets the
    // creator in either case.
    creators.emplace(RecipeWindow::ReferenceMapFromMesh, nullptr);
    creators[RecipeWindow::ReferenceMapFromMesh] = [] {
        auto* panel = new IBaseRecipyWidget();
        panel->setObjectName(QStringLiteral("w5mw_test_plugin_panel"));
        panel->setWindowTitle(QStringLiteral("Test plug-in panel"));
        return panel;
    };
    return true;
}();
} // namespace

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
        // The base class must store the manager first, since initCommands compares its argument
        // with workspaceManager().
        IPlugin::setWorkspaceManager(manager);
        appendCall(QStringLiteral("setWorkspaceManager"));
    }
    void initCommands(zk::WorkspaceManager* manager) override
    {
        // The question mark in the recorded name reveals a call with a different manager.
        appendCall(
            manager == workspaceManager() ? QStringLiteral("initCommands") : QStringLiteral("initCommands?"));
        static const zk::ActionInfo info { "lum.ui.actions.change.detection.tool", "Change detection", "", "",
            "" };
        manager->registerCommand(new zk::Command(info));
    }

private:
    // The list lives in a dynamic property, so it can be read through QObject without knowing this
    // class.
    void appendCall(const QString& call) { setProperty("calls", property("calls").toStringList() << call); }
};

#include "test_plugin.moc"
