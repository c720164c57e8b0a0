#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QHash>
#include <QMainWindow>
#include <QPointer>

class IBlueprintNavigator;
class PlainTextEditDialog;
class QDockWidget;
class ProcessListWindow;
class PropertyEditorWidget;
class QLabel;
class QMenu;
class QProgressBar;
class QTimer;
class QToolBar;
class RecipeWindow;
class SceneView;
class TreeItem;
class TreeItemView;

namespace zk {
class WorkspaceManager;
namespace gui {
class job_dialog;
}
namespace graphics {
class gl_widget;
class camera_manager;
} // namespace graphics

using MainWindowId = unsigned int;

// Where a command's action goes: a menu category and a toolbox (empty: no tool bar).
struct CommandPlacement
{
    QString category;
    QString toolbox;
};
W5MAINWINDOW_EXPORT CommandPlacement commandPlacement(const QString& identifier);

class W5MAINWINDOW_EXPORT IMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit IMainWindow(MainWindowId id, QWidget* parent = nullptr);
    ~IMainWindow() override;

    // A new dialog owned by the window; the previous one is deleted. Never null.
    virtual QPointer<zk::gui::job_dialog> create_job_dialog() = 0;
    virtual WorkspaceManager* workspaceManager() const = 0;
    virtual PropertyEditorWidget* propertyEditor() const = 0;
    MainWindowId id() const { return m_id; }

private:
    MainWindowId m_id;
};

} // namespace zk

class W5MAINWINDOW_EXPORT HostMainWindow : public zk::IMainWindow
{
    Q_OBJECT
public:
    // Owns the workspace manager and becomes its main window.
    explicit HostMainWindow(zk::MainWindowId id, ProcessListWindow* processList, QWidget* parent = nullptr);
    ~HostMainWindow() override;

    QPointer<zk::gui::job_dialog> create_job_dialog() override;
    zk::WorkspaceManager* workspaceManager() const override { return m_workspaceManager; }
    PropertyEditorWidget* propertyEditor() const override { return m_propertyEditor; }

    // The 3D view.
    zk::graphics::gl_widget* glScene() const;
    zk::graphics::camera_manager* cameraManager() const;
    SceneView* sceneView() const { return m_sceneView; }
    // The "Recipes" dock's panels; never null while the window lives.
    RecipeWindow* recipeWindow() const { return m_recipeWindow; }
    // Marks every item's geometry dirty and repaints the 3D view.
    virtual void updateGlScene();
    // Reads a checked model that is not loaded, frames it when the project's view has nothing framed
    // yet, and repaints. Reading data leaves the project's modified flag as it was. False when the
    // model cannot be read.
    bool showModel(TreeItem* item);
    // Frames the item's entity when the project's view has shown nothing framed yet; true when it did.
    bool frameIfFirst(TreeItem* item);
    // The view shows what the user or the project chose: later models no longer move it.
    void setViewFramed() { m_viewFramed = true; }
    bool viewFramed() const { return m_viewFramed; }
    TreeItemView* projectTreeView() const { return m_treeView; }
    PlainTextEditDialog* logWindow() const { return m_log; }
    QLabel* statusMessage() const { return m_statusMessage; }

    // Menus and tool bars from the registered commands and the host's tables.
    void rebuildMenusAndToolbars();
    QMenu* categoryMenu(const QString& category) const { return m_menus.value(category); }
    QToolBar* toolbox(const QString& key) const { return m_toolbars.value(key); }
    // The button of a tool bar that groups alternatives of one kind, with the command's identifier's
    // group key: "navigationStyles" or "selectionShapes"; empty when the command has a button of its own.
    static QString toolbarGroupOf(const QString& identifier);
    // The tool bars that show their commands by their icons alone.
    static bool iconsOnly(const QString& toolbox);
    // The action has a button in that tool bar, of its own or in a group button's menu.
    bool toolboxOffers(const QString& key, const QAction* action) const;

    // The plan navigator: the window watches it and does not own it (it deletes itself when
    // closed). Null removes it. While one is set, a double-click on a point of the 3D view moves it
    // to the nearest camera, and removing an item it shows closes it.
    virtual IBlueprintNavigator* blueprintNavigator() const;
    virtual void setBlueprintNavigator(IBlueprintNavigator* navigator);
    // Into the bottom dock "Plan navigator"; out of it as a window of its own.
    virtual void attachBlueprintNavigator();
    virtual void detachBlueprintNavigator();
    virtual void showBlueprintNavigator();
    bool isBlueprintNavigatorAttached() const;

    virtual void refresh();
    void updateTitle();
    // Empties the status bar's message (a new command or project makes it stale, and so does time).
    void clearStatusMessage();
    void restoreLayout();
    // Moves and shrinks the window's normal (not maximised) geometry into the available area of
    // its screen.
    void fitNormalGeometryIntoScreen();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QMenu* menuFor(const QString& category);
    // The nearest shorter key (the key without its last parts) that is a category too; empty for
    // top-level menus.
    static QString parent_key_of_menu(const QString& category);
    QToolBar* toolbarFor(const QString& key);
    void useMessageColours();
    // Connects the view's double-click and the tree's removals to the plan navigator.
    void hostBlueprintNavigator();
    // The view camera of a project that brings none: the camera a new view starts with.
    void resetViewCamera();
    // Reads the checked models of a project that has just opened.
    void loadShownModels();
    // The dynamic property by which style sheets colour messages ("info", "warning", "critical").
    static void setLogLevelProperty(QWidget* widget, const QString& styleClass);

    zk::WorkspaceManager* m_workspaceManager;
    SceneView* m_sceneView;
    TreeItemView* m_treeView;
    PropertyEditorWidget* m_propertyEditor;
    RecipeWindow* m_recipeWindow;
    PlainTextEditDialog* m_log;
    QLabel* m_statusMessage;
    QTimer* m_statusTimer;
    QProgressBar* m_progress;
    QPointer<zk::gui::job_dialog> m_jobDialog;
    QPointer<IBlueprintNavigator> m_navigator;
    QDockWidget* m_navigatorDock = nullptr;
    QHash<QString, QMenu*> m_menus;
    QHash<QString, QToolBar*> m_toolbars;
    // Set once a model was framed, or the project brought its own view camera.
    bool m_viewFramed = false;
    bool m_cameraRestored = false;
};
