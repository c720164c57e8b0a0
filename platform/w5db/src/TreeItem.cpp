/*
 * Implements the base node of the project tree, which wraps a data object and owns it together
 * with its material and GL resources. Parent and child links are plain QObject links. Setters that
 * the tree view shows run on the GUI thread, skip values that do not change, and report through
 * notifyDataChanged() to the model the item belongs to. An item outside a model works the same way
 * but reports to nobody. On destruction the item first leaves its model, then trashes its
 * resources and finally gives up its object.
 */
#include <W5Db/ItemVisitor.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/Rendering.h>

#include "GuiCall.h"

#include <W5Core/Object.h>

#include <QApplication>
#include <QDomElement>
#include <QStyle>
#include <QThread>

namespace {

W5Object* asW5Object(QObject* object)
{
    return qobject_cast<W5Object*>(object);
}

} // namespace

TreeItem::TreeItem(QObject* object, TreeItem* parent)
    : QObject(parent)
    , m_object(object)
{ }

TreeItem::~TreeItem()
{
    // Leave the model before QObject deletes the children, so that no view keeps an index to this
    // subtree and the children's destructors find no model to report to.
    if (m_model)
        m_model->itemDestroying(this);
    // GL objects may only die with a context current: the trash bin frees them later.
    zk::db::rendering_resources_trashbin::instance().trash(m_renderingResources);
    m_renderingResources = nullptr;
    if (m_object) {
        // A QObject must not be deleted from a foreign thread while its own may be delivering
        // events to it, so deleteLater() leaves the deletion to the object's own event loop.
        if (m_object->thread() == QThread::currentThread())
            delete m_object;
        else
            m_object->deleteLater();
        m_object = nullptr;
    }
}

QString TreeItem::name() const
{
    // The object's name wins over the item's own, which serves when there is no object or its name
    // is empty.
    if (m_object) {
        const QString objectName = m_object->objectName();
        if (!objectName.isEmpty())
            return objectName;
    }
    return objectName();
}

void TreeItem::setName(const QString& name)
{
    // Both names must agree before the call is skipped. If the object is called "A" and the item's
    // own name is still empty, setName("A") goes on and brings them in line.
    if (name == this->name() && name == objectName())
        return;
    setObjectName(name);
    if (W5Object* object = asW5Object(m_object))
        object->setName(name);
    else if (m_object)
        m_object->setObjectName(name);
    Q_EMIT nameChanged(name);
}

bool TreeItem::renameTo(const QString& name)
{
    // A name of blanks alone is refused, but an accepted name is stored as given, with any outer
    // blanks.
    if (name.trimmed().isEmpty())
        return false;
    zk::db::detail::callOnGui([&] {
        setName(name);
        notifyDataChanged({ Qt::DisplayRole, Qt::EditRole, Qt::ToolTipRole });
    });
    return true;
}

QIcon TreeItem::icon() const
{
    // QApplication::style() needs a widget application; under a plain QCoreApplication the item
    // has an empty icon.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return {};
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

Qt::CheckState TreeItem::checkState() const
{
    return m_checkState;
}

void TreeItem::setCheckState(Qt::CheckState state)
{
    zk::db::detail::callOnGui([&] {
        // Compared inside the GUI call, so that the test and the write happen on the same thread
        // as other changes of the state.
        if (state == m_checkState)
            return;
        m_checkState = state;
        Q_EMIT checkStateChanged(state);
        notifyDataChanged({ Qt::CheckStateRole });
    });
}

void TreeItem::setLockState(bool locked)
{
    zk::db::detail::callOnGui([&] {
        if (locked == m_locked)
            return;
        m_locked = locked;
        notifyDataChanged({ Qt::DecorationRole });
    });
}

void TreeItem::setHiddenInTree(bool hidden)
{
    zk::db::detail::callOnGui([&] {
        if (hidden == m_hidden)
            return;
        // The model removes or inserts the row around the change of the flag.
        if (m_model)
            m_model->itemHiddenChanging(this, hidden);
        else
            m_hidden = hidden;
    });
}

void TreeItem::setExpanded(bool expanded)
{
    // Just remembered: neither the model nor a view is told.
    m_expanded = expanded;
}

QString TreeItem::getHyperlink() const
{
    return m_hyperlink;
}

void TreeItem::setHyperlink(const QString& hyperlink)
{
    zk::db::detail::callOnGui([&] {
        if (hyperlink == m_hyperlink)
            return;
        m_hyperlink = hyperlink;
        notifyDataChanged({ Qt::ToolTipRole });
    });
}

bool TreeItem::load()
{
    return true;
}

void TreeItem::unload() { }

bool TreeItem::save()
{
    return true;
}

void TreeItem::updateProperties()
{
    if (QThread::currentThread() != thread()) {
        // The item is the context of the queued call, so Qt drops the call if the item is deleted
        // before it runs.
        QMetaObject::invokeMethod(
            this, [this] { updateProperties(); }, Qt::QueuedConnection);
        return;
    }
    notifyDataChanged({ Qt::DisplayRole, Qt::ToolTipRole });
    Q_EMIT propertiesUpdated();
}

// Marks the object first, so that it already counts as modified when receivers of modifiedChanged
// look at it.
void TreeItem::setModifiedAttributes()
{
    if (W5Object* object = asW5Object(m_object))
        object->setModifiedAttributes();
    m_dirtyAttributes = true;
    Q_EMIT modifiedChanged(true);
}

void TreeItem::setModifiedBinaries()
{
    if (W5Object* object = asW5Object(m_object))
        object->setModifiedBinaries();
    m_dirtyGeometry = true;
    // New geometry also makes the attributes dirty, so both are set together.
    m_dirtyAttributes = true;
    Q_EMIT modifiedChanged(true);
}

bool TreeItem::isModified() const
{
    // The answer comes from the object alone. The dirty flags do not count, and an item without a
    // W5Object is not modified.
    const W5Object* object = asW5Object(m_object);
    return object && object->isModified();
}

TreeItem* TreeItem::parentItem() const
{
    return qobject_cast<TreeItem*>(parent());
}

// Direct children in Qt's order, which is also the row order. Hidden items are included; the model
// filters them out itself.
QList<TreeItem*> TreeItem::childItems() const
{
    QList<TreeItem*> items;
    const QObjectList& all = children();
    items.reserve(all.size());
    for (QObject* child : all) {
        if (TreeItem* item = qobject_cast<TreeItem*>(child))
            items.append(item);
    }
    return items;
}

void TreeItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

void TreeItem::writeNode(QDomElement&) const { }

void TreeItem::parseNode(const QDomElement&) { }

void TreeItem::notifyDataChanged(const QVector<int>& roles)
{
    if (m_model)
        m_model->itemDataChanged(this, roles);
}

void TreeItem::set_dirty_geometry(bool dirty)
{
    m_dirtyGeometry = dirty;
}

void TreeItem::set_dirty_attributes(bool dirty)
{
    m_dirtyAttributes = dirty;
}

std::unique_ptr<zk::db::material> TreeItem::createMaterial() const
{
    return std::make_unique<zk::db::material>();
}

zk::db::material& TreeItem::material()
{
    // Created on first use rather than in the constructor, where a virtual call would not yet
    // reach a derived class.
    if (!m_material)
        m_material = createMaterial();
    return *m_material;
}

// The item owns what is set here. The old resources go to the trash bin, because this may be
// called without a GL context.
void TreeItem::set_rendering_resources(zk::db::rendering_resources* resources)
{
    if (resources == m_renderingResources)
        return;
    zk::db::rendering_resources* previous = m_renderingResources;
    m_renderingResources = resources;
    zk::db::rendering_resources_trashbin::instance().trash(previous);
}

void TreeItem::clear_rendering_resources()
{
    set_rendering_resources(nullptr);
    // What had been uploaded went with the old resources, so geometry and attributes both count as
    // outdated.
    m_dirtyGeometry = true;
    m_dirtyAttributes = true;
}
