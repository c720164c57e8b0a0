#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class AmbrelSurveyItem;
class FileFilterName;
class AnnotationItem;
class AmbrelSurveyLayerItem;
class FlythroughItem;
class Lum3Controller;
class Model;
class ProcessingDialog;
class QAction;
class QActionGroup;
class QObject;
class QWidget;
class TreeItem;
class TreeItemModel;
class UnstructuredPointCloud;

namespace zk {
class WorkspaceManager;
}

// Project-level commands of the main window. GUI thread.
class W5MAINWINDOW_EXPORT ProjectCommands : public QObject
{
    Q_OBJECT
public:
    enum SavedState : int { Canceled = 0, SavedBefore = 1, NotSaved = 2 };

    explicit ProjectCommands(Lum3Controller* controller);

    // Asks to save a modified project. SavedBefore only when the project is on disk with nothing
    // unsaved; a Discard gives NotSaved, so callers never save what the user threw away.
    SavedState maybeSave();
    bool saveProject();
    bool saveProjectAs();
    bool newProject();
    bool openProject();
    bool closeProject();

    // Removes the items with their subtrees (an item inside another one goes with it). permanently
    // also deletes the description files and data folders of removed models that lie inside the
    // project folder and that no remaining item uses. Marks the project modified.
    void removeItems(const QList<TreeItem*>& items, bool permanently);
    // Asks for a confirmation, then removes the unlocked items from the project; their files stay on
    // disk. True when something was removed.
    bool deleteItems(const QList<TreeItem*>& items);
    // True when the item's flythrough file exists; otherwise false and, with showMessage, a warning
    // naming the file. Null gives false.
    bool doesTrajectoryExist(FlythroughItem* trajectory, bool showMessage);

    // The chooser's filter for model files: what the registered import filters read and the native
    // model files, all of them first.
    static QString modelFileFilter();
    // Adds each file, a native model file or one that a registered import filter reads. A file that
    // cannot be added gets one message naming it and the reason, logged for the user and shown in
    // one box for all; the messages are returned.
    QStringList addModelFiles(const QStringList& files);
    // Exports the item's object through the filter of that description, else the one of the path's
    // suffix, with everything the object holds (a cloud: its colours, normals, layers and map
    // coordinates). When no file results, the reason (no filter for the suffix, the filter's own
    // message, or a filter that does not write that kind of object) is logged for the user and shown;
    // false then.
    bool exportItem(TreeItem* item, const QString& path, const QString& filterDescription);
    // The registered export filters that write this object (a filter of a kind unknown here is
    // offered for everything).
    static QList<FileFilterName> exportFiltersFor(const QObject* object);
    // The options for exporting the object: everything it holds.
    static QVariantMap exportOptions(const QObject* object);

    // "<folder>/<name>/<name>.lum" from a file dialog; empty when cancelled.
    static QString askNewProjectPath(QWidget* parent);

    // After a Discard, once the project is closed (or the program ends): removes the model files and
    // data folders that adding model files wrote for the discarded changes and that the saved project
    // does not reference. Nothing else is ever removed.
    void removeDiscardedFiles();

private:
    // A model file written by adding a model file, and its data folder when the write made it.
    struct CreatedFile
    {
        QString project; // the project file it was written for
        QString model;
        QString dataFolder;
    };

    QWidget* dialogParent() const;
    void watchProject(TreeItemModel* model);
    Lum3Controller* m_controller;
    QList<CreatedFile> m_created;
    QList<CreatedFile> m_discarded;
    QPointer<TreeItemModel> m_watched;
};

// Commands on one model of the project and the 3D view. GUI thread.
class W5MAINWINDOW_EXPORT ModelCommands : public QObject
{
    Q_OBJECT
public:
    explicit ModelCommands(Lum3Controller* controller);

    // Frames the item's entity in the 3D view and repaints; nothing without a view or an entity.
    void entityGoTo(TreeItem* item);
    void drawableGoTo(TreeItem* item);
    // Loads the item's data, marks it for a new upload and repaints; a critical box and false on failure.
    bool loadModel(TreeItem* item);
    // Asks to save a modified model, unloads it and repaints: it leaves the view at the next frame.
    void unloadModel(TreeItem* item);
    // save(false); a critical box on failure.
    bool saveModel(Model* model);
    // The layer a cloud shows when nothing chose one: its first RGB layer, else its first layer of
    // one value a point (normals and splat radii are no colours); -1 when it has none.
    static int defaultColorLayer(const UnstructuredPointCloud* cloud);
    // An x-ray blueprint of the layer's slab (its xy box, floor to ceiling) seen down the survey's z
    // axis, from the survey's saved clouds (read one at a time from their files), under a wait box.
    // pixelsPerMetre 0 means 100; it is lowered so that no side exceeds maxBlueprintSide pixels. The
    // id of the new blueprint item under the survey; 0, with the reason logged, when none was made
    // (nothing is left behind then).
    quint32 generate_blueprint(AmbrelSurveyItem* survey, AmbrelSurveyLayerItem* layer, double pixelsPerMetre);
    // Opens the processing dialog (not modal to the rest of the program's windows) on the point
    // clouds among the items, each read from its file; a cloud with unsaved changes is saved first
    // or, when the user declines, left out. When the dialog closes, the processed clouds that the
    // project shows are read again. Null, with the reason logged, when no cloud can be processed.
    ProcessingDialog* processClouds(const QList<TreeItem*>& items);
    static constexpr double defaultBlueprintResolution = 100.0;
    static constexpr int maxBlueprintSide = 8192;

private:
    Lum3Controller* m_controller;
};

// Commands on the 3D view's camera. GUI thread.
class W5MAINWINDOW_EXPORT CameraCommands : public QObject
{
    Q_OBJECT
public:
    explicit CameraCommands(Lum3Controller* controller);

    // For a camera item: the view's camera becomes a copy of the item's camera; false otherwise.
    bool orthophotoSnap(TreeItem* item);

private:
    Lum3Controller* m_controller;
};

// Navigation styles of the 3D view. GUI thread; nothing happens without a view.
class W5MAINWINDOW_EXPORT NavigationCommands : public QObject
{
    Q_OBJECT
public:
    explicit NavigationCommands(Lum3Controller* controller);

    // The view's bubble-view navigation.
    void bubbleMode();
    // Back to the pivot navigation.
    void pivotMode();
    // The view's selection styles: the shapes drawn are combined into its screen selection.
    void rectangleSelection();
    void polygonSelection();
    void lassoSelection();
    // Arms the view's annotation tool for one pick: a double-click on a point creates an annotation
    // item there, named "Annotation <n>", under the selected survey's tag group or at the top level,
    // and the view returns to its navigation; Escape gives up.
    void pickAnnotation();
    // The item made by the last pick; null before one.
    AnnotationItem* lastAnnotation() const;

    // Registers the view's navigation styles, its zoom, move, distance and angle tools and "Reset
    // view" with the manager (the Navigation menu and the viewer's tool bar). The style actions, with
    // those of the selection styles, are checkable and exclusive and follow the view's style.
    void registerCommands(zk::WorkspaceManager* manager);
    // Frames everything the view shows.
    void resetView();
    // The checkable action of a style; null for a style without one.
    QAction* styleAction(int style) const { return m_styleActions.value(style); }

private:
    void setStyle(int style);
    void endAnnotationPick();
    void showStyle(int style);

    QActionGroup* m_styleGroup = nullptr;
    QHash<int, QAction*> m_styleActions;

    Lum3Controller* m_controller;
    QList<QMetaObject::Connection> m_pickConnections;
    QPointer<QObject> m_escapeFilter;
    QPointer<QObject> m_lastAnnotation;
};
