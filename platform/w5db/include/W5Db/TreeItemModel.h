#pragma once

#include <W5Db/ProjectError.h>
#include <W5Db/w5db_export.h>

#include <tl/expected.hpp>

#include <Eigen/Geometry>

#include <QAbstractItemModel>
#include <QHash>
#include <QPointer>
#include <QReadWriteLock>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class TreeItem;
class GroupItem;
class ModelItem;
class UCSItem;
class GCSItem;
class PointShapes_GroupItem;
class W5Object;
class W5Entity;
class Model;
class QDomDocument;
class QDomElement;
namespace zk {
class ProjectSelectionModel;
}
namespace zk::utils {
class file_locker;
}

// The project tree: owns the items, shows them to Qt views, keeps the current UCS and the selection
// hand-over, and reads and writes the project file. It belongs to the GUI thread; structural calls
// made from other threads run there through a blocking queued call.
class W5DB_EXPORT TreeItemModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    // Creates an item for an object of a registered class.
    using ItemCreator = std::function<TreeItem*(QObject* object)>;
    // Creates an empty object of a class (inline objects of the project file, missing model files).
    using ObjectCreator = std::function<W5Object*()>;

    explicit TreeItemModel(QObject* parent = nullptr);
    ~TreeItemModel() override;

    // The hidden root group (id 0), never listed.
    TreeItem* root() const;
    GCSItem* gcs() const { return m_gcs; }
    TreeItem* findItemByID(quint32 id) const;
    // True when the item is alive and belongs to this model.
    bool contains(const TreeItem* item) const;

    // Structure.
    // The model file's item: the existing one when the file is already in the project, null (warning
    // logged) when the file cannot be read.
    ModelItem* addModel(const QString& filePath);
    ModelItem* addModelWithOffsetCheck(const QString& filePath, TreeItem* parent);
    // The camera of a calibration file as a top-level item; null when the file does not read or no
    // calibration reader is registered.
    TreeItem* loadProjectorFromCalibration(const QString& calibrationFile);
    // Inserts as the last child of parent (null: top level), takes ownership, assigns ids.
    TreeItem* addItem(TreeItem* item, TreeItem* parent = nullptr);
    // Wraps the object in the item class registered for its class or nearest super-class; an
    // unregistered entity gets an EntityItem; any other object is refused (null, caller keeps it).
    TreeItem* addItem(W5Object* object, TreeItem* parent = nullptr);
    GroupItem* addGroup(const QString& name, TreeItem* parent = nullptr);
    // Moves item with its subtree to the end of group (null: top level). False, nothing moved, when
    // group lies inside item's subtree or either is the root.
    bool setGroup(TreeItem* item, TreeItem* group);
    bool setGroup2(TreeItem* item, TreeItem* group);
    // Removes and deletes the item and its subtree; model files stay on disk. The GCS is kept.
    void removeItem(TreeItem* item);
    // Re-maps persistent indexes after changes made with the signals blocked or through Qt parents;
    // items found in the tree without an id get one.
    void layoutUpdate();

    // Look-ups.
    ModelItem* findModelByFilename(const QString& path) const;
    ModelItem* findModelByName(const QString& name) const;
    QList<ModelItem*> getModels() const;
    // Created on first use.
    PointShapes_GroupItem* pointShapesGroup();

    // UCS. Never null while the model lives: the GCS stands in.
    UCSItem* get_current_ucs() const;
    // The item must belong to this model; null restores the GCS.
    void set_current_ucs(const UCSItem* ucs);
    Eigen::Affine3d getCurrentUCSglobalModelView() const;
    Eigen::Affine3d getCurrentUCSglobalCameraView() const;

    // Selection.
    void setSelectionModel(zk::ProjectSelectionModel* selection);
    zk::ProjectSelectionModel* selectionModel() const;
    void setItemSelection(const QList<TreeItem*>& items);
    void setItemSelection(TreeItem* item);

    // Offsets and names.
    void manageOffsetOfNewEntity(W5Entity* entity);
    // "<Friendly class name> <n>" with the smallest unused n.
    void setStandardName(TreeItem* item);
    // "Copy of <name>", then "Copy (2) of <name>", ...
    void setStandardNameForCopyOf(const QString& sourceName, TreeItem* item);

    // Project.
    tl::expected<void, std::error_code> newProject(const QString& projectFilePath);
    tl::expected<void, std::error_code> loadProject(const QString& projectFilePath);
    // Empty path: the current one; another path: Save As.
    tl::expected<void, std::error_code> saveProject(const QString& projectFilePath = {});
    void closeProject();
    QString projectFilePath() const { return m_projectPath; }
    bool isProjectModified() const { return m_modified; }
    void setProjectModified(bool modified);
    // Messages of the last open or save: every skipped element, or the reason of the failure.
    QStringList lastProjectMessages() const { return m_messages; }
    void setExtraProjectElement(const QString& tagName, std::function<QDomElement(QDomDocument&)> writer,
        std::function<void(const QDomElement&)> reader);

    // Item classes.
    template<class ObjectClass, class ItemClass> static void registerItemClass()
    {
        registerItemClass(ObjectClass::staticMetaObject.className(), ItemClass::staticMetaObject.className(),
            [](QObject* object) -> TreeItem* { return new ItemClass(object); });
    }
    static void registerItemClass(
        const QByteArray& objectClass, const QByteArray& itemClass, ItemCreator creator);
    template<class ObjectClass> static void registerObjectClass()
    {
        registerObjectClass(
            ObjectClass::staticMetaObject.className(), []() -> W5Object* { return new ObjectClass(); });
    }
    static void registerObjectClass(const QByteArray& objectClass, ObjectCreator creator);
    // Creates an item of the named class around object (the generic constructor); null when unknown.
    static TreeItem* createItem(const QByteArray& itemClass, QObject* object);

    // QAbstractItemModel.
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
        const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
        const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override;

    QModelIndex indexOf(const TreeItem* item) const;
    TreeItem* itemAt(const QModelIndex& index) const;

Q_SIGNALS:
    void ucs_changed(UCSItem* ucs);
    void itemAdded(TreeItem* item);
    void aboutToRemoveItem(TreeItem* item);
    void projectLoaded(const QString& projectFilePath);
    void projectSaved(const QString& projectFilePath);
    void projectClosed();
    void modifiedChanged(bool modified);

private:
    friend class TreeItem;
    friend class zk::ProjectSelectionModel;
    struct ExtraElement
    {
        QString tag;
        std::function<QDomElement(QDomDocument&)> writer;
        std::function<void(const QDomElement&)> reader;
    };
    struct ReadResult;

    // Called by items.
    void itemDataChanged(TreeItem* item, const QVector<int>& roles);
    void itemHiddenChanging(TreeItem* item, bool hidden);
    void itemDestroying(TreeItem* item);

    TreeItem* insertItem(TreeItem* item, TreeItem* parent);
    void registerSubtree(TreeItem* item, bool keepIds);
    void unregisterSubtree(TreeItem* item);
    bool isShown(const TreeItem* item) const;
    int visibleRow(const TreeItem* item) const;
    int visibleCount(const TreeItem* parent) const;
    TreeItem* visibleChild(const TreeItem* parent, int row) const;
    bool isStructureChanging() const { return m_structureChanging > 0; }
    // Replaces every item by the tree read from a project file, or by an empty project.
    void replaceTree(ReadResult* result);
    std::unique_ptr<GCSItem> makeGCS() const;

    tl::expected<void, std::error_code> fail(zk::db::project_error error, const QString& message);
    void warn(const QString& message);
    bool readProjectFile(const QString& path, ReadResult& result);
    QByteArray writeProjectFile(const QString& projectFilePath) const;
    void writeItem(QDomDocument& doc, QDomElement& items, const TreeItem* item, const QString& folder) const;
    tl::expected<void, std::error_code> lockProject(
        const QString& path, std::unique_ptr<zk::utils::file_locker>& lock);
    // Stages the new version of every changed model, polyline and flythrough (listed in staged);
    // false when one of them fails.
    bool saveModels(const QString& projectFolder, QList<QObject*>& staged);
    void discardStagedModels(const QList<QObject*>& staged);
    void repointModels(const QString& oldFolder, const QString& newFolder, QHash<QObject*, QString>& previous);
    void adoptProjectPath(const QString& path);

    GroupItem* m_root = nullptr;
    GCSItem* m_gcs = nullptr;
    QPointer<UCSItem> m_currentUcs;
    QPointer<PointShapes_GroupItem> m_pointShapes;
    QPointer<zk::ProjectSelectionModel> m_selection;
    QHash<quint32, TreeItem*> m_items;
    QSet<const TreeItem*> m_live;
    mutable QReadWriteLock m_itemsLock;
    quint32 m_nextId = 1;
    int m_structureChanging = 0;

    QString m_projectPath;
    bool m_modified = false;
    std::unique_ptr<zk::utils::file_locker> m_lock;
    QStringList m_messages;
    std::vector<ExtraElement> m_extraElements;
};
