/*
 * Declares the plug-in object that Qt loads through its metadata, and the command classes that act
 * for it. Commands derived from AmbrelPluginCommand carry a pointer to the plug-in and reach the
 * shared command object and the survey result through it, so setPlugin has to run before they use
 * plugin(). The commands built on Command_AtLeastOne get no such pointer; they are typed by the
 * kind of item they work on instead.
 */
#pragma once
// The backpack plug-in's entry object and the commands it registers.

#include <W5Core/PluginInterfaces/IPlugin.h>

#include <W5Db/Command.h>
#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>

#include <QtCore/QPointer>

class AmbrelCommands;
class AmbrelSurveyItem;

namespace zk::ambrel {
struct survey_result_helper;
}

class AmbrelPlugin : public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.AmbrelPlugin")
    Q_INTERFACES(IPlugin)

public:
    AmbrelPlugin();
    ~AmbrelPlugin() override;

    PluginInfo pluginInfo() const override;
    void initCommands(zk::WorkspaceManager* workspaceManager) override;

    // Null once the command object is gone.
    AmbrelCommands* commands() const;
    zk::ambrel::survey_result_helper* surveyResult() const { return m_surveyResult; }

public Q_SLOTS:
    void createRefMapFromMesh();
    void onProjectChanged();

private:
    // Only forward-declared here, so code that dereferences it must include the full definition.
    // Each survey import resets and refills the one object behind it.
    zk::ambrel::survey_result_helper* m_surveyResult = nullptr;
    // QPointer turns null by itself when the watched QObject is destroyed, so commands() cannot
    // return a dangling address.
    QPointer<AmbrelCommands> m_commands;
};

// Commands that reach the plug-in object.
class AmbrelPluginCommand : public zk::Command
{
    Q_OBJECT
public:
    using zk::Command::Command;
    void setPlugin(AmbrelPlugin* plugin) { m_plugin = plugin; }
    AmbrelPlugin* plugin() const { return m_plugin; }

protected:
    // Stays null until setPlugin is called.
    AmbrelPlugin* m_plugin = nullptr;
};

class AmbrelImportDataAction : public AmbrelPluginCommand
{
    Q_OBJECT
public:
    using AmbrelPluginCommand::AmbrelPluginCommand;
    void run() override;

public Q_SLOTS:
    // The finished import's survey becomes the only selected item.
    void imported_ambrel(AmbrelSurveyItem* survey);
};

class AmbrelExportStaticCloudAction : public AmbrelPluginCommand
{
    Q_OBJECT
public:
    using AmbrelPluginCommand::AmbrelPluginCommand;
    void run() override;
};

class AmbrelImportTagsAction : public AmbrelPluginCommand
{
    Q_OBJECT
public:
    using AmbrelPluginCommand::AmbrelPluginCommand;
    void run() override;
};

// Opens the dialog that imports the tracking odometer's changes map.
class AmbrelImportTrackingOdometerChanges : public AmbrelPluginCommand
{
    Q_OBJECT
public:
    using AmbrelPluginCommand::AmbrelPluginCommand;
    void run() override;
};

class AmbrelOpenSurveyEditorAction : public zk::Command_AtLeastOne<AmbrelSurveyItem>
{
    Q_OBJECT
public:
    explicit AmbrelOpenSurveyEditorAction(const zk::ActionInfo& info, QObject* parent = nullptr);
    void run() override;
};

class ambrel_clean_geometry_action : public zk::Command_AtLeastOne<UnstructuredPointCloudItem>
{
    Q_OBJECT
public:
    using zk::Command_AtLeastOne<UnstructuredPointCloudItem>::Command_AtLeastOne;
    void run() override;
};
