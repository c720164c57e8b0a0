#pragma once

#include <W5Db/w5db_export.h>

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class ItemVisitor;
class TreeItemModel;
class QDomElement;
namespace zk {
class ProjectSelectionModel;
}
namespace zk::db {
class material;
class rendering_resources;
}

// A node of the project tree. The Qt parent of an item is its parent item, so the TreeItem children
// of an item, in Qt child order, are its child items. The item owns the core object it wraps.
class W5DB_EXPORT TreeItem : public QObject
{
    Q_OBJECT
public:
    explicit TreeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    ~TreeItem() override;

    // Identity. The id is unique in its model, assigned at insertion (0 = not inserted).
    quint32 getID() const { return m_id; }
    virtual QString name() const;
    virtual void setName(const QString& name);
    // setName plus the model's change notification; false for an empty name.
    bool renameTo(const QString& name);
    virtual QIcon icon() const;

    QObject* getObject() const { return m_object; }

    // 3D-view visibility: unchecked items are not drawn.
    virtual Qt::CheckState checkState() const;
    virtual void setCheckState(Qt::CheckState state);
    // The lock guards the GUI only (editing, drag and drop, Delete); calls from code are not refused.
    void setLockState(bool locked);
    bool isLocked() const { return m_locked; }
    void setHiddenInTree(bool hidden);
    bool isHiddenInTree() const { return m_hidden; }
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }
    // Kept by the project selection model.
    bool isSelected() const { return m_selected; }

    QString getHyperlink() const;
    void setHyperlink(const QString& hyperlink);

    // Data operations; items without file data do nothing and succeed. May run on any thread.
    virtual bool load();
    virtual void unload();
    virtual bool save();
    // Re-reads what the item shows from its object; from another thread the refresh is queued.
    virtual void updateProperties();
    void setModifiedAttributes();
    void setModifiedBinaries();
    bool isModified() const;

    // Navigation.
    TreeItem* parentItem() const;
    QList<TreeItem*> childItems() const;
    TreeItemModel* treeModel() const { return m_model; }
    template<class T> T* firstChildItem() const
    {
        for (QObject* child : children()) {
            if (T* item = qobject_cast<T*>(child))
                return item;
        }
        return nullptr;
    }

    virtual void accept(ItemVisitor* visitor);

    // Rendering glue. Both dirty flags are set when the item is created, loaded or unloaded, when its
    // object changes and when its resources are cleared, so that the view rebuilds them.
    bool dirty_geometry() const { return m_dirtyGeometry.load(); }
    virtual void set_dirty_geometry(bool dirty);
    bool dirty_attributes() const { return m_dirtyAttributes.load(); }
    virtual void set_dirty_attributes(bool dirty);
    // The item's render material, made on first use.
    zk::db::material& material();
    // Null until set. Setting takes ownership and hands the previous object to the trash bin.
    zk::db::rendering_resources* rendering_resources() const { return m_renderingResources; }
    void set_rendering_resources(zk::db::rendering_resources* resources);
    // Trashes the resources and sets both dirty flags.
    void clear_rendering_resources();

    // Item properties kept in the project file, as attributes of the item's "Properties" element.
    virtual void writeNode(QDomElement& properties) const;
    virtual void parseNode(const QDomElement& properties);

Q_SIGNALS:
    void nameChanged(const QString& name);
    void checkStateChanged(Qt::CheckState state);
    void modifiedChanged(bool modified);
    void propertiesUpdated();

protected:
    // The material of this kind of item: a plain one unless a subclass says otherwise.
    virtual std::unique_ptr<zk::db::material> createMaterial() const;
    // Tells the model that the item's row shows something new.
    void notifyDataChanged(const QVector<int>& roles = {});

private:
    friend class TreeItemModel;
    friend class zk::ProjectSelectionModel;

    QObject* m_object = nullptr;
    TreeItemModel* m_model = nullptr;
    quint32 m_id = 0;
    Qt::CheckState m_checkState = Qt::Checked;
    bool m_locked = false;
    bool m_hidden = false;
    bool m_expanded = false;
    bool m_selected = false;
    QString m_hyperlink;
    std::atomic<bool> m_dirtyGeometry { true };
    std::atomic<bool> m_dirtyAttributes { true };
    std::unique_ptr<zk::db::material> m_material;
    zk::db::rendering_resources* m_renderingResources = nullptr;
};
