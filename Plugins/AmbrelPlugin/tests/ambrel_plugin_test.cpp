/*
 * Checks a plug-in from two sides: as a built module read and loaded through Qt's plug-in loader,
 * and as an object linked into the test program and driven inside a live host. Tests that need the
 * host get one shared instance from host(), so the command list, project tree, selection and
 * current project carry over from one test to the next. For that reason the tests that change the
 * selection or the current project empty it again at their end, and those that add tree items
 * remove them. Signals are emitted by hand and commands run directly, and the effects are then
 * read back from the workspace manager or the command object.
 */
#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <zk_graphics/gl_widget.hpp>

#include <W5Db/Preprocessing.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtGui/QIcon>
#include <QtGui/QImage>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One host controller with its main window for the program, and one plug-in registered with it.
struct plugin_host
{
    // Reuses a controller that already exists and creates one only when there is none. The
    // workspace manager is fetched after the controller is set up, and the plug-in receives it
    // before its commands are registered. Only the plug-in is owned here; the controller is held
    // as a plain pointer and is not deleted by this struct.
    plugin_host()
    {
        controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
        // A missing first window is taken to mean that the controller has not been initialised, so
        // one that already has its window does not go through initAll() a second time.
        if (!controller->mainWindow(0))
            controller->initAll();
        manager = controller->workspaceManager();
        plugin = std::make_unique<AmbrelPlugin>();
        plugin->setWorkspaceManager(manager);
        plugin->initCommands(manager);
    }
    Lum3Controller* controller = nullptr;
    zk::WorkspaceManager* manager = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
};

plugin_host& host()
{
    // Built on the first call rather than at program start, because widgets cannot be created
    // before the application object exists. Later calls return the same object, so the commands
    // are not registered again for each test.
    static plugin_host h;
    return h;
}

void touch(const QString& path)
{
    // The parent folder must exist already, since opening a QFile does not create folders. The
    // data reaches the disk when f is destroyed at the end of the function.
    QFile f(path);
    // A fatal assertion in a helper leaves only the helper: the calling test is marked as failed
    // but keeps running.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{}");
}

} // namespace

TEST(AmbrelPluginModuleTest, LoadsWithItsInterfaceIdAndDescribesItself)
{
    QPluginLoader loader(QStringLiteral(AMBREL_PLUGIN_MODULE));
    // Qt reads the metadata without loading the library, so these checks also give an answer when
    // instance() further down fails to load it.
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value(QStringLiteral("IID")).toString(),
        QStringLiteral("com.quorvex.software.lumora.plugins.AmbrelPlugin"));
    EXPECT_EQ(meta.value(QStringLiteral("className")).toString(), QStringLiteral("AmbrelPlugin"));
    // Holds both for an empty object and for an absent key, as toObject() turns a missing value
    // into an empty object.
    EXPECT_TRUE(meta.value(QStringLiteral("MetaData")).toObject().isEmpty());

    // A module that fails to load gives a null instance, and the cast passes null through, so a
    // load failure and a wrong interface both stop at the next assertion.
    auto* plugin = qobject_cast<IPlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
    const PluginInfo info = plugin->pluginInfo();
    EXPECT_EQ(info.name, QStringLiteral("AmbrelPlugin"));
    EXPECT_EQ(info.description, QStringLiteral("Ambrel format import"));
    EXPECT_EQ(info.version, QStringLiteral("1.0"));
    EXPECT_EQ(info.vendor, QStringLiteral("Quorvex"));
}

TEST(AmbrelPluginTest, RegistersItsCommandsInOrderWithTextIconAndNotActiveMessage)
{
    plugin_host& h = host();
    const struct
    {
        const char* id;
        const char* text;
        const char* icon;
        const char* notActive; // empty: the command has no selection rule
    } expected[] = {
        { "lum.ui.actions.import.ambrel.data", "Import Ambrel", ":/images/ImportAmbrel48.png", "" },
        { "lum.ui.actions.ambrel.export.static_cloud", "Send to\nAmbrel Desktop", ":/images/SendToAmbrel48x48.png",
            "" },
        { "lum.ui.actions.import.ambrel.tags", "Edit Ambrel Tags", ":/images/ImportAmbrelTags48.png", "" },
        { "lum.ui.actions.reference.map.from.mesh", "Prepare\nreference map", ":/images/CreateRefMapFromMesh48.png",
            "" },
        { "lum.ui.actions.ambrel.survey.editor", "Create/Edit\nAmbrel Survey", ":/images/AmbrelSurveyEditor.png",
            "To execute the command \"Create/Edit\nAmbrel Survey\", please select at least one Ambrel survey." },
        { "lum.ui.actions.ambrel.colorize.survey", "Colorize Survey", ":/images/ColorAmbrelSurvey.png",
            "To execute the command \"Colorize Survey\", please select exactly one Ambrel survey." },
        { "lum.ui.actions.import.tracking.odometer.changes", "Changes map", ":/images/changes_map.svg", "" },
        { "lum.ui.actions.ambrel.clean.geometry", "Clean geometry", ":/images/CleanGeometry.svg",
            "To execute the command \"Clean geometry\", please select at least one point cloud." },
    };
    QStringList order;
    for (zk::Command* command : h.manager->commands())
        order << command->identifier();
    // Starting at -1 lets the first command sit at index 0. Only the relative order counts:
    // positions 2, 3, 7 pass even with other commands in between, while 2, 7, 3 fails at the
    // third.
    int previous = -1;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const int at = order.indexOf(QString::fromLatin1(e.id));
        ASSERT_GE(at, 0);
        EXPECT_GT(at, previous) << "registered out of order";
        previous = at;
        zk::Command* command = h.manager->findCommand(QString::fromLatin1(e.id));
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->text(), QString::fromUtf8(e.text));
        EXPECT_FALSE(command->tooltip().isEmpty());
        EXPECT_EQ(command->iconPath(), QString::fromLatin1(e.icon));
        // A path starting with ":/" names a Qt resource, so this shows that the image was really
        // built into the program.
        EXPECT_TRUE(QFile::exists(command->iconPath()));
        if (command->iconPath().endsWith(QLatin1String(".png")))
            EXPECT_FALSE(QImage(command->iconPath()).isNull());
        EXPECT_TRUE(command->shortcut().isEmpty());
        EXPECT_EQ(command->getActionNotActiveMessage(), QString::fromUtf8(e.notActive));
    }
    // Only the survey editor also runs with nothing selected.
    const zk::Command* editor = h.manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.survey.editor"));
    // Both ids are in the table above, whose loop stops the test on a missing command, so the two
    // pointers can be used without another null check.
    const zk::Command* clean = h.manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.clean.geometry"));
    h.manager->projectHierarchy()->setItemSelection(QList<TreeItem*> {});
    EXPECT_TRUE(editor->isSelectionValid());
    EXPECT_FALSE(clean->isSelectionValid());
}

// The icons of the panels' buttons and tool-box pages that come with the plug-in itself load as
// images and as icons (they are drawings of our own, read through the SVG image plug-in).
TEST(AmbrelPluginTest, PanelIconsOfItsOwnLoad)
{
    const char* names[] = { "lock", "unlock", "AddSphericalCamera", "ClusterPointClouds",
        "Cmd_ConvertMeshToPointCloud", "Cmd_CreateProjectorFromCalibration", "CreateAmbrelSurvey", "CreateCamera",
        "EB_CloudProcessing", "FlythroughVideoFromPointList", "GenerateBlueprint48", "ImportAmbrelCamera48", "Lens",
        "Marquee", "configure", "createOrthoBlueprint", "quota_lineare" };
    for (const char* name : names) {
        const QString path = QStringLiteral(":/images/%1.png").arg(QLatin1String(name));
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(QFile::exists(path));
        const QImage image(path);
        EXPECT_FALSE(image.isNull());
        // A null image has width 0 and fails here as well; since these are non-fatal checks, the
        // remaining names are still tried.
        EXPECT_GE(image.width(), 24);
        EXPECT_FALSE(QIcon(path).pixmap(24, 24).isNull());
    }
}

TEST(AmbrelPluginTest, DefaultPreprocessingOfBackpackCloudsIsRegistered)
{
    // Called only for its effect: the plug-in has to be constructed and set up before the key is
    // looked up.
    host();
    EXPECT_TRUE(PreprocessingSettingsHub::instance().keys().contains(QStringLiteral("Ambrel")));
}

TEST(AmbrelPluginTest, FactoryReachesTheCommandObjectWhileItExists)
{
    plugin_host& h = host();
    QList<IAmbrelCommandsFactory*> factories;
    for (QObject* object : zk_application::instance()->extension_system()->allObjects())
        if (auto* f = qobject_cast<AmbrelCommandsFactory*>(object))
            factories << f;
    // Must be fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(factories.isEmpty());
    EXPECT_EQ(factories.back()->commands(), h.plugin->commands());

    // A plug-in whose command object is gone answers null and ignores a project change.
    AmbrelPlugin other;
    AmbrelCommandsFactory factory(&other);
    ASSERT_NE(factory.commands(), nullptr);
    // Deletes the object behind the plug-in's back. The factory was answering non-null a moment
    // ago, so the null that follows shows that it asks again on each call and does not keep the
    // old pointer.
    delete other.commands();
    EXPECT_EQ(factory.commands(), nullptr);
    // There is nothing to compare: the check is that the call returns without touching the deleted
    // object.
    other.onProjectChanged();
}

TEST(AmbrelPluginTest, WorkspaceFolderRulesAndProjectChangeForgetsTheRememberedOne)
{
    plugin_host& h = host();
    AmbrelCommands* commands = h.plugin->commands();
    ASSERT_NE(commands, nullptr);
    QTemporaryDir root;
    const QString ws = root.filePath(QStringLiteral("ws"));
    const QString plain = root.filePath(QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(ws + QStringLiteral("/project")));
    ASSERT_TRUE(QDir().mkpath(plain + QStringLiteral("/project")));
    // This marker file is the only difference between the two folder trees, so it alone decides
    // which one counts as a workspace.
    touch(ws + QStringLiteral("/ws_info.json"));
    // Resolves symbolic links, which the temporary folder's path may contain. It has to come after
    // mkpath(), since the canonical path of a folder that does not exist is empty.
    const QString canonicalWs = QFileInfo(ws).canonicalFilePath();

    // The remembered folder wins if it is a workspace, even against a project elsewhere; otherwise
    // the project's location decides. In the first row "ws/" comes back without its trailing
    // slash. The p.lpr files are never created, as only the folders matter.
    const struct
    {
        const char* name;
        QString remembered;
        QString project;
        QString expected;
    } cases[] = {
        { "remembered workspace, any project", ws + QStringLiteral("/"), plain + QStringLiteral("/project/p.lpr"),
            canonicalWs },
        { "nothing remembered, project inside workspace", {}, ws + QStringLiteral("/project/p.lpr"), canonicalWs },
        { "nothing remembered, project outside workspaces", {}, plain + QStringLiteral("/project/p.lpr"), {} },
        { "remembered folder is no workspace", plain, plain + QStringLiteral("/project/p.lpr"), {} },
        { "remembered folder gone, project inside workspace", root.filePath(QStringLiteral("gone")),
            ws + QStringLiteral("/project/p.lpr"), canonicalWs },
        { "project folder missing", {}, root.filePath(QStringLiteral("none/project/p.lpr")), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both inputs are set on every pass, so no row depends on what the previous one left
        // behind.
        commands->setRememberedWorkspaceFolder(c.remembered);
        zk_application::instance()->setCurrentProject(c.project);
        EXPECT_EQ(commands->lastWorkspaceFolder(), c.expected);
    }

    // With these inputs the first row of the table yields ws. After the signal the remembered
    // folder is forgotten, and the project in the plain tree offers no replacement, so the result
    // becomes empty.
    commands->setRememberedWorkspaceFolder(ws);
    zk_application::instance()->setCurrentProject(plain + QStringLiteral("/project/p.lpr"));
    Q_EMIT h.controller->projectWasLoaded();
    EXPECT_TRUE(commands->rememberedWorkspaceFolder().isEmpty());
    EXPECT_TRUE(commands->lastWorkspaceFolder().isEmpty());
    zk_application::instance()->setCurrentProject(QString());
}

TEST(AmbrelPluginTest, VersionedFilePathSkipsTakenNamesAndAdvancesTheCounter)
{
    // Stands in for the disk: the function learns which names are taken only through the callback,
    // so no files are needed.
    const QSet<QString> taken { QStringLiteral("F/a.ply"), QStringLiteral("F/a_v0.ply"), QStringLiteral("F/a_v3.ply") };
    const auto exists = [&](const QString& p) { return taken.contains(p); };
    // The wanted name is tried first and leaves the counter alone when free. Otherwise numbering
    // starts at the counter: from 0, v0 is taken and v1 is free, so the counter ends at 2, one
    // past the number used. From 3, v3 is taken, v4 is returned and the counter becomes 5.
    const struct
    {
        const char* first;
        int counter;
        const char* expected;
        int counterAfter;
    } cases[] = {
        { "F/free.ply", 0, "F/free.ply", 0 },
        { "F/a.ply", 0, "F/a_v1.ply", 2 },
        { "F/a.ply", 3, "F/a_v4.ply", 5 },
        { "F/a.ply", 5, "F/a_v5.ply", 6 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // A writable copy, because the function advances the counter through the pointer it is
        // given and the table is const.
        int counter = c.counter;
        const QString path = zk::ambrel::make_unique_versioned_file_path(QString::fromLatin1(c.first), exists,
            { QStringLiteral("F"), QStringLiteral("a"), &counter, QStringLiteral("ply") });
        EXPECT_EQ(path, QString::fromLatin1(c.expected));
        EXPECT_EQ(counter, c.counterAfter);
    }
}

TEST(AmbrelPluginTest, FinishedImportSelectsOnlyTheNewSurvey)
{
    plugin_host& h = host();
    TreeItemModel* model = h.manager->projectHierarchy();
    auto* other = model->addItem(new TreeItem(nullptr), nullptr);
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurveyItem(nullptr), nullptr));
    ASSERT_NE(survey, nullptr);
    // Begins with a different item selected, so that an untouched selection and a replaced one can
    // be told apart: null must leave it as it is, and a survey must replace it rather than join
    // it.
    model->setItemSelection(QList<TreeItem*> { other });

    Q_EMIT h.plugin->commands()->import_ambrel_finished(nullptr);
    EXPECT_EQ(h.manager->projectSelectionModel()->selectedItems(), QList<TreeItem*> { other });
    Q_EMIT h.plugin->commands()->import_ambrel_finished(survey);
    EXPECT_EQ(h.manager->projectSelectionModel()->selectedItems(), QList<TreeItem*> { survey });
    // The selection is emptied first so that neither item is still selected when it is removed.
    model->setItemSelection(QList<TreeItem*> {});
    model->removeItem(survey);
    model->removeItem(other);
}

TEST(AmbrelPluginTest, TagEditingAsksForASurveyOnlyWhenNoneIsSelected)
{
    plugin_host& h = host();
    TreeItemModel* model = h.manager->projectHierarchy();
    zk::Command* command = h.manager->findCommand(QStringLiteral("lum.ui.actions.import.ambrel.tags"));
    ASSERT_NE(command, nullptr);
    // Reaching the host's annotation pick turns on the view's annotation tool; Escape gives it up again.
    const std::string toolOn = "Annotation tool is ON. Double-click on a point to annotate it.";
    auto* window = qobject_cast<HostMainWindow*>(h.controller->mainWindow(0));
    ASSERT_NE(window, nullptr);
    QList<TreeItem*> surveys;
    // Runs the command and returns whether the annotation tool was reached. A modal dialog blocks
    // command->run() in its own event loop, so the timer answers it from inside that loop. Class
    // names are appended to shown, which callers therefore clear between runs.
    const auto run = [&](bool acceptDialog, QStringList& shown) {
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) {
                    shown << QString::fromLatin1(dialog->metaObject()->className());
                    acceptDialog ? dialog->accept() : dialog->reject();
                }
        });
        // The timer repeats, so a dialog that appears late, or a second one after the first, is
        // answered too.
        answer.start(20);
        // Created just before the run, so a tool message logged by an earlier run cannot count for
        // this one.
        zk::test_support::log_capture log;
        command->run();
        const bool reached = log.contains(zk::utils::logging::log_level::info, toolOn);
        QTest::keyClick(window->glScene(), Qt::Key_Escape);
        return reached;
    };

    QStringList shown;
    // This first case needs a project without surveys, so it relies on earlier tests having
    // removed the ones they added.
    model->setItemSelection(QList<TreeItem*> {});
    EXPECT_TRUE(run(true, shown)) << "no survey in the project: the tool starts at once";
    EXPECT_TRUE(shown.isEmpty());

    for (int i = 0; i < 2; ++i)
        surveys << model->addItem(new AmbrelSurveyItem(nullptr), nullptr);
    model->setItemSelection(QList<TreeItem*> {});
    EXPECT_FALSE(run(false, shown)) << "a rejected choice stops";
    EXPECT_EQ(shown, QStringList { QStringLiteral("RecentlyUsedItemsDialog") });
    shown.clear();
    // Starts from no selection again, whatever the previous run left, so that the accepted dialog
    // is the only source of a survey.
    model->setItemSelection(QList<TreeItem*> {});
    EXPECT_TRUE(run(true, shown));
    EXPECT_EQ(shown, QStringList { QStringLiteral("RecentlyUsedItemsDialog") });
    shown.clear();
    model->setItemSelection(surveys.front());
    EXPECT_TRUE(run(true, shown));
    EXPECT_TRUE(shown.isEmpty()) << "a selected survey needs no choice";
    // Clears the selection before the surveys go, leaving the shared tree as the next test expects
    // it.
    model->setItemSelection(QList<TreeItem*> {});
    for (TreeItem* survey : surveys)
        model->removeItem(survey);
}
