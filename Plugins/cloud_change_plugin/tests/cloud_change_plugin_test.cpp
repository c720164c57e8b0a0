/*
 * Checks the plug-in as the running program sees it: loaded from its folder by the real loader,
 * with its commands registered in the workspace manager of main window 0. The helpers look up the
 * plug-in, its module, the window and a command afresh on each call, so they keep working after a
 * test has deleted and rebuilt the window. The tests share that window, its recipe panels, project
 * tree and selection, so those that change them put them back or first bring them to a known
 * state. The save question is answered by a driver set up before the command runs.
 */
#include "dialog_driver.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/PluginLoader.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/PluginInterfaces/IPlugin.h>
#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>
#include <W5Core/PointCloud.h>

#include <zk_test_support/log_capture.hpp>

#include <QAction>
#include <QDir>
#include <QJsonObject>
#include <QMenu>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QToolBar>

#include <gtest/gtest.h>

#include <memory>

namespace {

using zk::test_support::log_capture;
using zk::utils::logging::log_level;

// Finds the plug-in by its class name as text, so the tests need neither its header nor a link to
// its module. The result is null when the loader did not keep it.
IPlugin* loaded_plugin()
{
    for (IPlugin* plugin : PluginRegistry::plugins())
        if (QLatin1String(plugin->metaObject()->className()) == QLatin1String("cloud_change_plugin"))
            return plugin;
    return nullptr;
}

// The module the loader took from its folder.
QString loaded_module_path()
{
    // main() sets this variable to a folder into which it copied one module, so the first match is
    // the module under test.
    const QDir folder(QString::fromLocal8Bit(qgetenv("LUMORA_PLUGIN_PATH")));
    const QStringList files = folder.entryList({ QStringLiteral("*cloud_change_plugin*.so") }, QDir::Files);
    return files.isEmpty() ? QString() : folder.filePath(files.first());
}

HostMainWindow* host_window()
{
    // qobject_cast passes a null window on as null, so callers see the same result for no window
    // and for one of another type.
    return qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
}

// Looks in the manager of the current window 0, so a pointer kept from before the window was
// rebuilt must not be mixed with later results.
zk::Command* registered(const char* identifier)
{
    HostMainWindow* window = host_window();
    return window ? window->workspaceManager()->findCommand(QString::fromLatin1(identifier)) : nullptr;
}

} // namespace

TEST(CloudChangePluginModule, LoaderTakesItByItsInterfaceIdAndItDescribesItself)
{
    const QString path = loaded_module_path();
    ASSERT_FALSE(path.isEmpty());
    QPluginLoader loader(path);
    // Qt reads this metadata from the file without loading the library, so these checks cover what
    // a loader can know before it creates the plug-in.
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value(QStringLiteral("IID")).toString(),
        QStringLiteral("com.quorvex.software.lumora.plugins.cloud_change_plugin"));
    EXPECT_EQ(meta.value(QStringLiteral("className")).toString(), QStringLiteral("cloud_change_plugin"));
    // Also holds when the key is absent, since an undefined JSON value converts to an empty
    // object.
    EXPECT_TRUE(meta.value(QStringLiteral("MetaData")).toObject().isEmpty());

    IPlugin* plugin = loaded_plugin();
    ASSERT_NE(plugin, nullptr) << "the loader did not keep the plug-in";
    // The same instance for every request while it lives, and it answers the IPlugin interface id.
    EXPECT_EQ(qobject_cast<IPlugin*>(loader.instance()), plugin);
    // qt_metacast answers an interface id only for interfaces listed in Q_INTERFACES, and
    // qobject_cast to IPlugin relies on the same answer.
    EXPECT_NE(plugin->qt_metacast(IPlugin_iid), nullptr);

    const PluginInfo info = plugin->pluginInfo();
    EXPECT_EQ(info.name, QStringLiteral("Change Detection Plugin"));
    EXPECT_EQ(info.description, QStringLiteral("Computes the change detection between two grid point clouds"));
    EXPECT_EQ(info.version, QStringLiteral("1.0"));
    EXPECT_EQ(info.vendor, QStringLiteral("Quorvex"));
}

TEST(CloudChangePlugin, PublishesOneFactoryWhoseProcessorsHaveNoParent)
{
    zk::ExtensionSystem* extensions = zk_application::instance()->extension_system();
    const QList<i_change_detection_factory*> factories = extensions->getObjects<i_change_detection_factory>();
    ASSERT_EQ(factories.size(), 1);
    // The test owns what create() returns. With a QObject parent, the object could be deleted a
    // second time, once by the parent and once by the unique_ptr.
    std::unique_ptr<i_change_detection> processor(factories.first()->create());
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->parent(), nullptr);
    EXPECT_FALSE(processor->has_partition());
    // The first processor is still alive here, so a different address proves a new object; after a
    // deletion the same address could be handed out again.
    std::unique_ptr<i_change_detection> second(factories.first()->create());
    EXPECT_NE(second.get(), processor.get());
}

TEST(CloudChangePlugin, RegistersBothCommandsInOrderWithTheirTextsAndPlaces)
{
    HostMainWindow* window = host_window();
    ASSERT_NE(window, nullptr);
    // The texts are what the user reads, so they are compared in full. An empty notActive stands
    // for a command that gives no message about the selection.
    const struct
    {
        const char* id;
        const char* text;
        const char* tooltip;
        const char* notActive; // empty: no selection rule
    } expected[] = {
        { "lum.ui.actions.change.detection.tool", "Change detection",
            "Tool for analysing sequence of structured scan acquired with same set of parameters.", "" },
        { "lum.ui.actions.supervoxel.segmentation", "Supervoxel segmentation",
            "Segment point clouds into supervoxel and find regions.",
            "To execute the command \"Supervoxel segmentation\", please select exactly one point cloud." },
    };
    // Takes the identifiers in the manager's own order. If the first is at 7, the second must be
    // at 8; a second one that is not registered gives -1, which can never equal first + 1 once
    // first is known to be at least 0.
    QStringList order;
    for (zk::Command* command : window->workspaceManager()->commands())
        order << command->identifier();
    const int first = order.indexOf(QString::fromLatin1(expected[0].id));
    ASSERT_GE(first, 0);
    EXPECT_EQ(order.indexOf(QString::fromLatin1(expected[1].id)), first + 1) << "registered one after the other";
    EXPECT_EQ(order.count(QString::fromLatin1(expected[0].id)), 1);

    QMenu* menu = window->categoryMenu(QStringLiteral("lum.ui.action.category.results.and.analyses"));
    ASSERT_NE(menu, nullptr);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        zk::Command* command = registered(e.id);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->text(), QString::fromUtf8(e.text));
        EXPECT_EQ(command->tooltip(), QString::fromUtf8(e.tooltip));
        EXPECT_TRUE(command->iconPath().isEmpty());
        EXPECT_EQ(command->getActionNotActiveMessage(), QString::fromUtf8(e.notActive));
        EXPECT_TRUE(menu->actions().contains(command->action()));
        // Menu only: no tool bar button of its own widens the window.
        for (const QToolBar* bar : window->findChildren<QToolBar*>())
            EXPECT_FALSE(bar->actions().contains(command->action())) << bar->windowTitle().toStdString();
    }
}

TEST(ChangeDetectionCommand, OpensRecipePanel32)
{
    HostMainWindow* window = host_window();
    ASSERT_NE(window, nullptr);
    zk::Command* command = registered("lum.ui.actions.change.detection.tool");
    ASSERT_NE(command, nullptr);
    // Goes through the QAction, as a click in the menu does, and so also covers the connection
    // from the action to the command.
    command->action()->trigger();
    IBaseRecipyWidget* panel = window->recipeWindow()->currentRecipy();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), QStringLiteral("ChangeDetectionPanel"));
    // The panel shown must be the very one the recipe window keeps under this enum value, not a
    // second panel with the same object name.
    EXPECT_EQ(panel, window->recipeWindow()->recipy(RecipeWindow::ChangeDetection));
    // Once made, the same panel comes back.
    command->action()->trigger();
    EXPECT_EQ(window->recipeWindow()->currentRecipy(), panel);
}

// Without main window 0 the command reports it and shows nothing, where an unchecked cast would crash.
TEST(ChangeDetectionCommand, WithoutTheMainWindowLogsAndDoesNothing)
{
    // Deletes the main window in the middle of the run, so the order matters: the command to be
    // run is made first, the window goes next, and a new window is made before the test ends.
    Lum3Controller* controller = Lum3Controller::instance();
    zk::Command* command = registered("lum.ui.actions.change.detection.tool");
    ASSERT_NE(command, nullptr);
    // A second set of commands goes into a manager on this stack. The command run below therefore
    // does not depend on the workspace manager of the window that is deleted.
    zk::WorkspaceManager spare;
    IPlugin* plugin = loaded_plugin();
    ASSERT_NE(plugin, nullptr);
    plugin->initCommands(&spare);
    zk::Command* detached = spare.findCommand(QStringLiteral("lum.ui.actions.change.detection.tool"));
    ASSERT_NE(detached, nullptr);

    delete controller->mainWindow(0);
    // The controller must have forgotten the deleted window. A dangling pointer here would make
    // the command's own check for a window meaningless.
    ASSERT_EQ(controller->mainWindow(0), nullptr);
    {
        // The capture covers this block alone, so messages logged while the window is rebuilt stay
        // out of it.
        log_capture log;
        detached->run();
        EXPECT_TRUE(log.contains(log_level::error, "The change-detection panel needs the main window, which is not there"));
    }
    // Later tests reach the tree, the selection and the commands through main window 0, so it has
    // to exist again.
    controller->initAll();
    ASSERT_NE(host_window(), nullptr);
}

namespace {

// A saved cloud of ten points in the project tree of main window 0.
struct project_cloud
{
    // Members are destroyed after the destructor's body has run, so the folder with the saved file
    // outlives the item's removal from the tree.
    QTemporaryDir folder;
    UnstructuredPointCloudItem* item = nullptr;

    // Saves before modify() can run, so the file holds the untouched first coordinate, which the
    // tests expect to read as 0. The checks are EXPECT because the fatal ASSERT forms return from
    // the function and cannot be used in a constructor.
    project_cloud()
    {
        auto* cloud = new UnstructuredPointCloud();
        cloud->resize(10);
        cloud->setFilePath(folder.filePath(QStringLiteral("ten.rup")));
        EXPECT_TRUE(cloud->save(true));
        item = qobject_cast<UnstructuredPointCloudItem*>(tree()->addItem(cloud));
        EXPECT_NE(item, nullptr);
        EXPECT_TRUE(cloud->load());
    }
    ~project_cloud()
    {
        // The item stays null when the tree returned another type, and then there is nothing to
        // remove.
        if (item)
            tree()->removeItem(item);
    }
    // Needs main window 0, as the result of host_window() is used unchecked. Both tests that make
    // a project_cloud assert the window first.
    static TreeItemModel* tree() { return host_window()->workspaceManager()->projectHierarchy(); }
    UnstructuredPointCloud* cloud() const { return item->getUpc(); }
    void modify() const
    {
        // 42 differs from the stored 0, so the file later tells whether the change was saved. The
        // flag is what marks the cloud as modified for the question.
        cloud()->points()[0] = 42.0f;
        cloud()->setModifiedBinaries();
    }
    // The first coordinate as the file holds it.
    float stored_first() const
    {
        // Reads the file into a separate object, so the value in the project's cloud cannot stand
        // in for the one on disk. A failed read gives -1, which matches neither expected value, 0
        // nor 42.
        std::unique_ptr<UnstructuredPointCloud> copy(UnstructuredPointCloud::load_from_xml_file(cloud()->getFilePath()));
        return copy && copy->load() ? copy->points()[0] : -1.0f;
    }
};

void select(const QList<TreeItem*>& items)
{
    host_window()->workspaceManager()->projectSelectionModel()->setSelectedItems(items);
}

} // namespace

TEST(SupervoxelSegmentationCommand, WithoutAFittingSelectionLogsTwiceAndTouchesNothing)
{
    ASSERT_NE(host_window(), nullptr);
    zk::Command* command = registered("lum.ui.actions.supervoxel.segmentation");
    ASSERT_NE(command, nullptr);
    project_cloud cloud;
    // With a modified cloud in the project, a command that went too far would show it, by a change
    // of status or of the first coordinate.
    cloud.modify();
    GroupItem* group = project_cloud::tree()->addGroup(QStringLiteral("a group"));
    // In the second case a usable cloud follows the group. The error is still expected, so the
    // command must not search the selection for a cloud that would fit.
    const struct
    {
        const char* what;
        QList<TreeItem*> selection;
        std::string message;
    } cases[] = {
        { "nothing selected", {},
            "Couldn't open the supervoxel segmentation dialog because of there is no model selected in the project "
            "tree." },
        { "a group first", { group, cloud.item },
            "Couldn't open the supervoxel segmentation dialog because the model is invalid." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The selection is set before the capture starts, so that messages caused by selecting are
        // not counted.
        select(c.selection);
        log_capture log;
        // Calls the command itself instead of its action, so its own check of the selection is
        // reached whatever state the action is in.
        command->run();
        // One entry at each level is expected: error and user_error carry the same text, which
        // makes the two messages per run.
        EXPECT_EQ(log.count(log_level::error, c.message), 1u);
        EXPECT_EQ(log.count(log_level::user_error, c.message), 1u);
        EXPECT_EQ(cloud.cloud()->getStatus(), Model::Loaded);
        EXPECT_EQ(cloud.cloud()->points()[0], 42.0f);
    }
    // Empties the selection before the group is removed, so it no longer refers to the item when
    // that goes.
    select({});
    project_cloud::tree()->removeItem(group);
}

TEST(SupervoxelSegmentationCommand, OffersToSaveTheSelectedCloudAndUnloadsIt)
{
    ASSERT_NE(host_window(), nullptr);
    zk::Command* command = registered("lum.ui.actions.supervoxel.segmentation");
    ASSERT_NE(command, nullptr);
    // The stored value tells the cases apart: the file starts with 0, the memory is set to 42, and
    // only the answer Yes brings 42 into the file.
    const struct
    {
        const char* what;
        bool modified;
        QMessageBox::StandardButton answer; // NoButton: no question may come
        float stored;
    } cases[] = {
        { "modified, saved on Yes", true, QMessageBox::Yes, 42.0f },
        { "modified, not saved on No", true, QMessageBox::No, 0.0f },
        { "unmodified, no question", false, QMessageBox::NoButton, 0.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        project_cloud cloud;
        if (c.modified)
            cloud.modify();
        // A panel left open by an earlier test would make the check for no current panel fail,
        // although this command had not opened it.
        host_window()->recipeWindow()->closeCurrent();
        select({ cloud.item });
        // The selection rule must accept one cloud, otherwise the run below would test the refusal
        // instead of the unloading.
        ASSERT_TRUE(command->isSelectionValid());
        QString question;
        // Must be set up before run(): the box is modal, so run() does not return until it has
        // been answered.
        if (c.answer != QMessageBox::NoButton)
            zkw_test::answer_message_box(c.answer, &question);
        command->run();
        if (c.answer != QMessageBox::NoButton) {
            EXPECT_EQ(question,
                QStringLiteral("Model %1 is modified, do you want to save it?").arg(cloud.cloud()->getFilePath()));
        }
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // Holds for all three cases. After No the change in memory is dropped, as the cloud is
        // unloaded without being written.
        EXPECT_EQ(cloud.cloud()->getStatus(), Model::Unloaded);
        EXPECT_EQ(cloud.stored_first(), c.stored);
        // Nothing else: no panel, dialog or window came with it.
        EXPECT_EQ(host_window()->recipeWindow()->currentRecipy(), nullptr);
        // Deselects the item before the cloud's destructor at the end of this pass removes it from
        // the tree.
        select({});
    }
}
