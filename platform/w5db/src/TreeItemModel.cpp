/*
 * Keeps the project tree and presents it to Qt views as a one-column model. The hierarchy is the
 * QObject parent chain under m_root, and hidden items take no row, so row numbers are counted
 * afresh from the children each time. Beside the tree, m_items and m_live index the registered
 * items by id and by address under a lock, so look-ups work from any thread. Structure changes run
 * on the GUI thread and wrap each re-parenting in the matching Qt begin and end calls. A registry
 * of creators turns data objects into items of the right class.
 */
#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/Rendering.h>

#include "DbLog.h"
#include "GuiCall.h"
#include "ObjectCreation.h"

#include <W5Core/Entity.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Model.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/Offset.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Camera.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>
#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/PointCollection.h>
#include <W5Core/UCS.h>

#include <zk_utils/file_locker.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QMutex>
#include <QPointer>
#include <QThread>

#include <limits>

namespace {

constexpr char itemIdsMimeType[] = "application/x-w5db-item-ids";

// Three tables under one mutex: item class name to item creator, object class name to item class
// name, and object class name to object creator. The first two are used in turn when an object
// enters the tree.
struct ItemRegistry
{
    QMutex mutex;
    QHash<QByteArray, TreeItemModel::ItemCreator> itemCreators;
    QHash<QByteArray, QByteArray> objectToItemClass;
    QHash<QByteArray, TreeItemModel::ObjectCreator> objectCreators;
};

template<class ItemClass> void addItemCreator(ItemRegistry& registry)
{
    // Keyed by the class name from the meta-object, so this must be the same text that
    // objectToItemClass holds as its value.
    registry.itemCreators.insert(ItemClass::staticMetaObject.className(),
        [](QObject* object) -> TreeItem* { return new ItemClass(object); });
}

template<class... ItemClasses> void addItemCreators(ItemRegistry& registry)
{
    (addItemCreator<ItemClasses>(registry), ...);
}

// An object class written inline in the project file, shown by that item class.
template<class Object, class Item> void addInlineClass(ItemRegistry& registry)
{
    registry.objectToItemClass.insert(Object::staticMetaObject.className(), Item::staticMetaObject.className());
    registry.objectCreators.insert(Object::staticMetaObject.className(), []() -> W5Object* { return new Object(); });
}

ItemRegistry& itemRegistry()
{
    // Built once on first use, which C++ guards against concurrent callers. It is not deleted, so
    // it stays usable while other static objects are destroyed at exit.
    static ItemRegistry* registry = [] {
        auto* r = new ItemRegistry;
        addItemCreators<TreeItem, GroupItem, AmbrelSurveyTag_GroupItem, PointShapes_GroupItem,
            IndexedMeshItem, DrawableItem, EntityItem, ModelItem, UnstructuredPointCloudItem,
            GridPointCloudItem, TriangleMeshesItem, CameraItem, PerspectiveCameraItem, OrthoCameraItem,
            CylinderCameraItem, SphereCameraItem, BlueprintCameraItem, OrthophotoItem, OrthoblueprintItem,
            FlythroughItem, AmbrelTrajectoryItem, PolyLineItem, CrossSectionItem, AmbrelSurveyItem,
            AmbrelSurveyLayerItem, UCSItem, GCSItem, GeometricShapeItem, SphereItem, PointShapeItem,
            PlaneItem, CylinderItem, ConeItem, CircleItem, SegmentShapeItem, Distance3DItem, W5TargetItem,
            AnnotationItem, AngleItem, Distance2DItem, LinearDistance2DItem, AlignedDistance2DItem,
            AngularDistance2DItem, AreaMeasure2DItem, VolumeMeasure2DItem, DepthMeasure2DItem,
            DepthGrid2DItem>(*r);
        r->objectToItemClass.insert(UnstructuredPointCloud::staticMetaObject.className(),
            UnstructuredPointCloudItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            GridPointCloud::staticMetaObject.className(), GridPointCloudItem::staticMetaObject.className());
        r->objectToItemClass.insert(UCS::staticMetaObject.className(), UCSItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            TriangleMeshes::staticMetaObject.className(), TriangleMeshesItem::staticMetaObject.className());
        r->objectToItemClass.insert(PerspectiveCamera::staticMetaObject.className(),
            PerspectiveCameraItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            OrthoCamera::staticMetaObject.className(), OrthoCameraItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            CylinderCamera::staticMetaObject.className(), CylinderCameraItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            SphereCamera::staticMetaObject.className(), SphereCameraItem::staticMetaObject.className());
        r->objectToItemClass.insert(
            UniformTriangleGrid::staticMetaObject.className(), ModelItem::staticMetaObject.className());
        // A UniformTriangleGrid has an item class of another name family, ModelItem, so its two
        // entries are made by hand instead of through addInlineClass().
        r->objectCreators.insert(UniformTriangleGrid::staticMetaObject.className(),
            []() -> W5Object* { return new UniformTriangleGrid(); });
        addInlineClass<PolyLine, PolyLineItem>(*r);
        addInlineClass<Flythrough, FlythroughItem>(*r);
        addInlineClass<AmbrelTrajectory, AmbrelTrajectoryItem>(*r);
        addInlineClass<AmbrelSurvey, AmbrelSurveyItem>(*r);
        addInlineClass<Annotation, AnnotationItem>(*r);
        addInlineClass<W5TargetEntity, W5TargetItem>(*r);
        addInlineClass<CrossSection, CrossSectionItem>(*r);
        addInlineClass<PointShape, PointShapeItem>(*r);
        addInlineClass<SphereShape, SphereItem>(*r);
        addInlineClass<Plane, PlaneItem>(*r);
        addInlineClass<CylinderShape, CylinderItem>(*r);
        addInlineClass<ConeShape, ConeItem>(*r);
        addInlineClass<CircleShape, CircleItem>(*r);
        addInlineClass<SegmentShape, SegmentShapeItem>(*r);
        r->objectCreators.insert(Triangulation2D::staticMetaObject.className(),
            []() -> W5Object* { return new Triangulation2D(); });
        r->objectCreators.insert(
            TriangleMeshes::staticMetaObject.className(), []() -> W5Object* { return new TriangleMeshes(); });
        r->objectCreators.insert(UnstructuredPointCloud::staticMetaObject.className(),
            []() -> W5Object* { return new UnstructuredPointCloud(); });
        r->objectCreators.insert(
            GridPointCloud::staticMetaObject.className(), []() -> W5Object* { return new GridPointCloud(); });
        r->objectCreators.insert(UCS::staticMetaObject.className(), []() -> W5Object* { return new UCS(); });
        return r;
    }();
    return *registry;
}

// The item class registered for the object's class or its nearest registered super-class.
QByteArray itemClassFor(const QObject* object)
{
    ItemRegistry& registry = itemRegistry();
    QMutexLocker locker(&registry.mutex);
    // Walks from the object's own class up through its bases, so the nearest registered class
    // wins. If B derives from A and just A is registered, a B object gets A's item class. No match
    // gives an empty name.
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
        const auto found = registry.objectToItemClass.constFind(meta->className());
        if (found != registry.objectToItemClass.constEnd())
            return found.value();
    }
    return {};
}

QString canonicalPath(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist; the cleaned absolute path then
    // stands in, so that missing files can still be compared.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Lists the item before its descendants. layoutUpdate() relies on this order when it drops the
// root as the first entry.
void collectSubtree(TreeItem* item, QList<TreeItem*>& out)
{
    out.append(item);
    for (TreeItem* child : item->childItems())
        collectSubtree(child, out);
}

// Objects of a subtree built on a worker thread move to the GUI thread with their items.
void moveSubtreeToThread(TreeItem* item, QThread* target)
{
    QList<TreeItem*> subtree;
    collectSubtree(item, subtree);
    for (TreeItem* node : subtree) {
        // Data objects are moved one by one, and just those of the calling thread, because Qt lets
        // an object be moved away by its own thread alone. The items need a single call on the top
        // one, since moveToThread() takes Qt children along.
        QObject* object = node->getObject();
        if (object && object->thread() == QThread::currentThread())
            object->moveToThread(target);
    }
    if (item->thread() == QThread::currentThread())
        item->moveToThread(target);
}

QThread* guiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object the calling thread counts as the GUI thread.
    return app ? app->thread() : QThread::currentThread();
}

} // namespace

// Registry

void TreeItemModel::registerItemClass(
    const QByteArray& objectClass, const QByteArray& itemClass, ItemCreator creator)
{
    ItemRegistry& registry = itemRegistry();
    QMutexLocker locker(&registry.mutex);
    // A later registration replaces an earlier one for the same class, including the built-in
    // ones.
    registry.objectToItemClass.insert(objectClass, itemClass);
    // Without a creator the class mapping changes but a creator already registered for the item
    // class stays.
    if (creator)
        registry.itemCreators.insert(itemClass, std::move(creator));
}

void TreeItemModel::registerObjectClass(const QByteArray& objectClass, ObjectCreator creator)
{
    ItemRegistry& registry = itemRegistry();
    QMutexLocker locker(&registry.mutex);
    registry.objectCreators.insert(objectClass, std::move(creator));
}

TreeItem* TreeItemModel::createItem(const QByteArray& itemClass, QObject* object)
{
    // The creator is copied out under the lock and called after its release. A creator that itself
    // uses the registry would otherwise wait for the mutex its own thread holds.
    ItemCreator creator;
    {
        ItemRegistry& registry = itemRegistry();
        QMutexLocker locker(&registry.mutex);
        creator = registry.itemCreators.value(itemClass);
    }
    return creator ? creator(object) : nullptr;
}

W5Object* zk::db::detail::createRegisteredObject(const QByteArray& objectClass)
{
    // Copied out and called without the lock for the same reason as in createItem(). An unknown
    // class gives null; otherwise the caller receives a new object.
    TreeItemModel::ObjectCreator creator;
    {
        ItemRegistry& registry = itemRegistry();
        QMutexLocker locker(&registry.mutex);
        creator = registry.objectCreators.value(objectClass);
    }
    return creator ? creator() : nullptr;
}

bool zk::db::detail::isItemClassRegistered(const QByteArray& itemClass)
{
    ItemRegistry& registry = itemRegistry();
    QMutexLocker locker(&registry.mutex);
    return registry.itemCreators.contains(itemClass);
}

// Construction

TreeItemModel::TreeItemModel(QObject* parent)
    : QAbstractItemModel(parent)
{
    // Signal arguments that cross threads and reach queued receivers.
    zk::db::init_resources();
    qRegisterMetaType<TreeItem*>("TreeItem*");
    qRegisterMetaType<UCSItem*>("UCSItem*");
    m_root = new GroupItem(QString());
    // The root is not registered: it has no id and contains(m_root) is false. That is why other
    // methods test for m_root separately.
    m_root->m_model = this;
    std::unique_ptr<GCSItem> gcs = makeGCS();
    m_gcs = gcs.release();
    m_gcs->setParent(m_root);
    // The frame is parented and registered directly instead of through insertItem(), so a new
    // project sends no row signals and does not start as modified.
    registerSubtree(m_gcs, false);
}

TreeItemModel::~TreeItemModel()
{
    // Items leave quietly: no view listens any more.
    QList<TreeItem*> all;
    collectSubtree(m_root, all);
    // With m_model cleared, ~TreeItem no longer calls itemDestroying(), which would otherwise use
    // a model that is half destroyed and create a new global frame.
    for (TreeItem* item : all)
        item->m_model = nullptr;
    delete m_root;
}

std::unique_ptr<GCSItem> TreeItemModel::makeGCS() const
{
    auto gcs = std::make_unique<GCSItem>();
    // The lock makes setData() refuse renaming and keeps the frame from being dragged.
    gcs->setLockState(true);
    return gcs;
}

TreeItem* TreeItemModel::root() const
{
    return m_root;
}

TreeItem* TreeItemModel::findItemByID(quint32 id) const
{
    // The lock covers the look-up and not the use of the result: the item can still be deleted by
    // the GUI thread afterwards. An unknown id gives null.
    QReadLocker locker(&m_itemsLock);
    return m_items.value(id, nullptr);
}

// Compares addresses without touching the item, so it can be asked about a pointer whose item may
// already have left the project.
bool TreeItemModel::contains(const TreeItem* item) const
{
    if (!item)
        return false;
    QReadLocker locker(&m_itemsLock);
    return m_live.contains(item);
}

// Structure

namespace {

// The counter of a damaged or long-lived project may stand at the top of the range or on ids in use:
// it wraps past the top, and never gives 0 (no item) or an id another item holds.
quint32 takeFreeItemId(quint32& next, const QHash<quint32, TreeItem*>& items)
{
    // With next at 4294967295 and that id free, the call returns it and the counter wraps to 0.
    // The next call skips 0 and goes on from 1 to the first free id.
    while (next == 0 || items.contains(next))
        ++next;
    return next++;
}

} // namespace

namespace {

// Any change of an item's object (its points, layers or attributes, by a command, a tool or a
// processing step, on any thread) marks the project modified. The check waits for the event loop:
// a model reading its own description marks itself and is clean again at once, and a change saved
// in the meantime is none any more.
void watch_content(TreeItemModel* model, TreeItem* item, bool watch)
{
    // Reads the item's object, so an item must be unwatched while that object still exists.
    // ~TreeItem keeps to this by leaving the model first.
    W5Object* object = qobject_cast<W5Object*>(item->getObject());
    if (!watch) {
        QObject::disconnect(item, &TreeItem::modifiedChanged, model, nullptr);
        if (object)
            QObject::disconnect(object, &W5Object::modified, model, nullptr);
        return;
    }
    // A guarded pointer, because the queued check may run after the object or item is gone; it
    // then does nothing.
    const QPointer<QObject> watched = object ? static_cast<QObject*>(object) : item;
    const auto changed = [model, watched] {
        QMetaObject::invokeMethod(
            model,
            [model, watched] {
                const auto* o = qobject_cast<const W5Object*>(watched.data());
                // An item without a W5Object has no modified state to ask, so its signal alone
                // counts. Otherwise the object must still be modified when the check runs.
                if (watched && (!o || o->isModified()))
                    model->setProjectModified(true);
            },
            Qt::QueuedConnection);
    };
    QObject::connect(item, &TreeItem::modifiedChanged, model, changed);
    if (object)
        QObject::connect(object, &W5Object::modified, model, changed);
}

} // namespace

void TreeItemModel::registerSubtree(TreeItem* item, bool keepIds)
{
    QList<TreeItem*> subtree;
    collectSubtree(item, subtree);
    QWriteLocker locker(&m_itemsLock);
    for (TreeItem* node : subtree) {
        // Nodes already registered keep their id and connections, so the call can be repeated on a
        // subtree that has grown.
        if (m_live.contains(node))
            continue;
        node->m_model = this;
        // A new id is given when ids are not to be kept, when the node has none, or when another
        // item holds the same one. The first item to claim an id therefore keeps it.
        if (!keepIds || node->m_id == 0 || m_items.contains(node->m_id))
            node->m_id = takeFreeItemId(m_nextId, m_items);
        else if (node->m_id != std::numeric_limits<quint32>::max())
            m_nextId = std::max(m_nextId, node->m_id + 1);
        m_items.insert(node->m_id, node);
        m_live.insert(node);
        watch_content(this, node, true);
    }
}


// Takes the item and its descendants out of the index and resets their model, id and selection
// flag, but deletes nothing and leaves the Qt parents as they are. Nodes that are not registered
// are passed over.
void TreeItemModel::unregisterSubtree(TreeItem* item)
{
    QList<TreeItem*> subtree;
    collectSubtree(item, subtree);
    bool currentUcsLeft = false;
    {
        QWriteLocker locker(&m_itemsLock);
        for (TreeItem* node : subtree) {
            if (!m_live.remove(node))
                continue;
            if (m_items.value(node->m_id) == node)
                m_items.remove(node->m_id);
            if (node == m_currentUcs.data())
                currentUcsLeft = true;
            node->m_model = nullptr;
            node->m_id = 0;
            node->m_selected = false;
            watch_content(this, node, false);
        }
    }
    // Announced after the write lock is released, because a receiver may call findItemByID() or
    // contains(), which take the same lock.
    if (currentUcsLeft) {
        m_currentUcs = nullptr;
        Q_EMIT ucs_changed(m_gcs);
    }
}

bool TreeItemModel::isShown(const TreeItem* item) const
{
    // The root counts as shown although it has no row, which lets top-level items pass the test on
    // their parent.
    if (item == m_root)
        return true;
    for (const TreeItem* node = item; node != m_root; node = node->parentItem()) {
        // One hidden ancestor hides the whole branch. Reaching null instead of the root means the
        // item is not in this tree.
        if (!node || node->m_hidden)
            return false;
    }
    return true;
}

// Counts the shown siblings in front of the item. The item's own hidden flag is not looked at, so
// for a hidden item this is the row it would take.
int TreeItemModel::visibleRow(const TreeItem* item) const
{
    const QObject* parent = item->parent();
    if (!parent)
        return -1;
    int row = 0;
    for (const QObject* child : parent->children()) {
        if (child == item)
            return row;
        const TreeItem* sibling = qobject_cast<const TreeItem*>(child);
        if (sibling && !sibling->m_hidden)
            ++row;
    }
    return -1;
}

int TreeItemModel::visibleCount(const TreeItem* parent) const
{
    int count = 0;
    for (const QObject* child : parent->children()) {
        const TreeItem* item = qobject_cast<const TreeItem*>(child);
        if (item && !item->m_hidden)
            ++count;
    }
    return count;
}

TreeItem* TreeItemModel::visibleChild(const TreeItem* parent, int row) const
{
    if (row < 0)
        return nullptr;
    for (QObject* child : parent->children()) {
        TreeItem* item = qobject_cast<TreeItem*>(child);
        // The order of the tests matters: row is counted down for shown items alone. With children
        // A, hidden B and C, row 1 passes A, ignores B and returns C.
        if (item && !item->m_hidden && row-- == 0)
            return item;
    }
    return nullptr;
}

TreeItem* TreeItemModel::addItem(TreeItem* item, TreeItem* parent)
{
    if (!item)
        return nullptr;
    // Must happen on the calling thread, before the switch to the GUI thread: only the thread an
    // object lives in may move it, and Qt cannot parent an item to one of another thread.
    if (!zk::qt_utils::gui_thread_caller::onGuiThread())
        moveSubtreeToThread(item, guiThread());
    return zk::db::detail::callOnGui([&] { return insertItem(item, parent); });
}

// On a null result the object has not been taken over and still belongs to the caller. On success
// the item owns it.
TreeItem* TreeItemModel::addItem(W5Object* object, TreeItem* parent)
{
    if (!object)
        return nullptr;
    QByteArray itemClass = itemClassFor(object);
    if (itemClass.isEmpty()) {
        // An entity of an unregistered class is still shown, by a plain EntityItem; any other
        // unregistered object is refused.
        if (!qobject_cast<W5Entity*>(object)) {
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("No tree item class for objects of class %1")
                    .arg(object->metaObject()->className()));
            return nullptr;
        }
        itemClass = EntityItem::staticMetaObject.className();
    }
    TreeItem* item = createItem(itemClass, object);
    if (!item)
        return nullptr;
    return addItem(item, parent);
}

// Has to run on the GUI thread. A missing or foreign parent falls back to the root, an item
// already in the tree is moved instead, and one of another tree is refused with null.
TreeItem* TreeItemModel::insertItem(TreeItem* item, TreeItem* parent)
{
    if (!parent)
        parent = m_root;
    if (parent != m_root && !contains(parent)) {
        W5DB_LOG(zk::db::detail::log_warning,
            QStringLiteral("The parent of \"%1\" is not in the project; added at the top level")
                .arg(item->name()));
        parent = m_root;
    }
    if (contains(item)) {
        setGroup(item, parent);
        return item;
    }
    if (item->m_model) {
        W5DB_LOG(zk::db::detail::log_warning,
            QStringLiteral("\"%1\" belongs to another project tree").arg(item->name()));
        return nullptr;
    }
    // A subtree built with Qt parents enters at the end of its new parent, never through its old one.
    if (item->parent())
        item->setParent(nullptr);
    const bool shown = isShown(parent) && !item->m_hidden;
    if (shown) {
        // New items go to the end, so the row equals the number of shown children before the item
        // is parented.
        const int row = visibleCount(parent);
        beginInsertRows(indexOf(parent), row, row);
    }
    // Both steps lie between the begin and end calls, so that a view asking for the new row finds
    // the item parented and with its id.
    item->setParent(parent);
    registerSubtree(item, false);
    if (shown)
        endInsertRows();
    setProjectModified(true);
    // Sent after endInsertRows(), when receivers can already obtain an index for the item.
    Q_EMIT itemAdded(item);
    // A survey always has its tag group; one read with the survey's subtree is kept.
    if (auto* survey = qobject_cast<AmbrelSurveyItem*>(item))
        survey->tagGroup();
    return item;
}

GroupItem* TreeItemModel::addGroup(const QString& name, TreeItem* parent)
{
    // The cast holds because addItem() returns the very item it was given, or null.
    return static_cast<GroupItem*>(addItem(new GroupItem(name), parent));
}

// Moves the item to the end of the group; null stands for the top level. Returns false, with
// nothing changed, for an item or group outside the project, for the global frame, and for a group
// inside the item itself.
bool TreeItemModel::setGroup(TreeItem* item, TreeItem* group)
{
    return zk::db::detail::callOnGui([&] {
        if (!contains(item) || item == m_gcs)
            return false;
        if (!group)
            group = m_root;
        if (group != m_root && !contains(group))
            return false;
        // Walks up from the group: meeting the item on the way means it would become its own
        // ancestor.
        for (const TreeItem* node = group; node; node = node->parentItem()) {
            if (node == item)
                return false;
        }
        TreeItem* oldParent = item->parentItem();
        const QObjectList& siblings = group->children();
        // Already the last child, so there is nothing to move and the project is not marked as
        // modified.
        if (oldParent == group && !siblings.isEmpty() && siblings.last() == item)
            return true;

        const bool sourceShown = isShown(item);
        const bool targetShown = isShown(group) && !item->m_hidden;
        auto reparent = [&] {
            // Setting the parent an item already has does nothing in Qt. Detaching it first puts
            // it at the end of the list even within the same group.
            item->setParent(nullptr);
            item->setParent(group);
        };
        ++m_structureChanging;
        if (sourceShown && targetShown) {
            const int sourceRow = visibleRow(item);
            // Qt expects the target row as counted before the move. For shown rows A, B and C in
            // one group, moving A has source row 0 and target row 3.
            const int targetRow = visibleCount(group);
            const QModelIndex source = indexOf(oldParent);
            const QModelIndex target = indexOf(group);
            // The last shown item, followed by hidden ones alone, has a target row one past its
            // own. Qt refuses that as a move, so the children are reordered without a signal.
            if (oldParent == group && targetRow == sourceRow + 1) {
                reparent(); // the visible order does not change
            } else if (beginMoveRows(source, sourceRow, sourceRow, target, targetRow)) {
                reparent();
                endMoveRows();
            } else {
                // If Qt rejects the move, it is reported as a removal and an insertion. The target
                // row and index are worked out again after the removal, since rows may have
                // shifted.
                beginRemoveRows(source, sourceRow, sourceRow);
                item->setParent(nullptr);
                endRemoveRows();
                const int row = visibleCount(group);
                beginInsertRows(indexOf(group), row, row);
                item->setParent(group);
                endInsertRows();
            }
        } else if (sourceShown) {
            const int sourceRow = visibleRow(item);
            beginRemoveRows(indexOf(oldParent), sourceRow, sourceRow);
            reparent();
            endRemoveRows();
        } else if (targetShown) {
            item->setParent(nullptr);
            const int row = visibleCount(group);
            beginInsertRows(indexOf(group), row, row);
            item->setParent(group);
            endInsertRows();
        } else {
            reparent();
        }
        --m_structureChanging;
        // Rows have moved, so the view selection is brought in line once the tree is consistent
        // again.
        if (m_selection)
            m_selection->syncQtSelection();
        setProjectModified(true);
        return true;
    });
}

bool TreeItemModel::setGroup2(TreeItem* item, TreeItem* group)
{
    return setGroup(item, group);
}

void TreeItemModel::removeItem(TreeItem* item)
{
    zk::db::detail::callOnGui([&] {
        // The test works on the address, so removing an item that has already left the project
        // does nothing.
        if (!contains(item))
            return;
        if (item == m_gcs) {
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("The global coordinate system cannot be removed from the project"));
            return;
        }
        // The destructor takes the row out (itemDestroying).
        delete item;
    });
}

// Called from ~TreeItem, where the parts of derived classes are already gone. Receivers of
// aboutToRemoveItem can use the item as a TreeItem but cannot cast it to its former class.
void TreeItemModel::itemDestroying(TreeItem* item)
{
    zk::db::detail::callOnGui([&] {
        if (item == m_root || !contains(item))
            return;
        // Sent while the item still has its parent, id and model, so receivers can look up where
        // it stood.
        Q_EMIT aboutToRemoveItem(item);
        TreeItem* parent = item->parentItem();
        const bool shown = isShown(item);
        ++m_structureChanging;
        if (shown) {
            // Row and parent index are taken before the item is detached, as they can no longer be
            // found afterwards.
            const int row = visibleRow(item);
            beginRemoveRows(indexOf(parent), row, row);
        }
        // Detached between begin and end, so that rowCount() has dropped by one when the views ask
        // again.
        item->setParent(nullptr);
        unregisterSubtree(item);
        if (shown)
            endRemoveRows();
        --m_structureChanging;
        if (item == m_gcs) {
            // The project always has a global frame.
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("The global coordinate system was deleted; a new one takes its place"));
            std::unique_ptr<GCSItem> gcs = makeGCS();
            m_gcs = gcs.get();
            insertItem(gcs.release(), m_root);
            Q_EMIT ucs_changed(get_current_ucs());
        }
        setProjectModified(true);
    });
}

void TreeItemModel::itemHiddenChanging(TreeItem* item, bool hidden)
{
    TreeItem* parent = item->parentItem();
    // Where the item has no row, before or after, the flag is simply set: no signal is sent and
    // the project is not marked as modified.
    if (!contains(item) || !parent || !isShown(parent)) {
        item->m_hidden = hidden;
        return;
    }
    ++m_structureChanging;
    const QModelIndex parentIndex = indexOf(parent);
    if (hidden) {
        const int row = visibleRow(item);
        // The flag changes between begin and end in both branches. Changing it earlier would alter
        // the row count before the views are told.
        beginRemoveRows(parentIndex, row, row);
        item->m_hidden = true;
        endRemoveRows();
    } else {
        item->m_hidden = false;
        const int row = visibleRow(item);
        item->m_hidden = true;
        beginInsertRows(parentIndex, row, row);
        item->m_hidden = false;
        endInsertRows();
    }
    --m_structureChanging;
    if (!hidden && m_selection)
        m_selection->syncQtSelection();
    setProjectModified(true);
}

void TreeItemModel::itemDataChanged(TreeItem* item, const QVector<int>& roles)
{
    // Checked on the calling thread, which the lock behind contains() allows.
    if (!contains(item))
        return;
    zk::db::detail::callOnGui([&] {
        // Comes before the test for visibility, so a change to a hidden item marks the project as
        // modified too.
        setProjectModified(true);
        if (!isShown(item))
            return;
        const QModelIndex index = indexOf(item);
        Q_EMIT dataChanged(index, index, roles);
    });
}

void TreeItemModel::layoutUpdate()
{
    zk::db::detail::callOnGui([&] {
        // Bring the id index in step with the Qt tree: items parented by hand get ids, items taken
        // out by hand leave the index.
        QList<TreeItem*> inTree;
        collectSubtree(m_root, inTree);
        // The root comes first in the list and is not a registered item, so it is taken out.
        inTree.removeFirst();
        const QSet<const TreeItem*> present(inTree.cbegin(), inTree.cend());
        // Collected first and handled after the read lock is released, because unregisterSubtree()
        // takes the write lock on the same mutex.
        QList<TreeItem*> gone;
        {
            QReadLocker locker(&m_itemsLock);
            for (const TreeItem* item : m_live) {
                if (!present.contains(item))
                    gone.append(const_cast<TreeItem*>(item));
            }
        }
        for (TreeItem* item : gone) {
            Q_EMIT aboutToRemoveItem(item);
            unregisterSubtree(item);
        }
        for (TreeItem* item : inTree) {
            // Tested again for each item, since registering a parent has already registered its
            // descendants.
            if (!contains(item))
                registerSubtree(item, false);
        }

        Q_EMIT layoutAboutToBeChanged();
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex& index : from) {
            auto* item = static_cast<TreeItem*>(index.internalPointer());
            // The address is looked up in the present set before the item is used, because an old
            // index may point to one that has left the tree. Such an index is replaced by an
            // invalid one, which keeps both lists the same length as Qt requires.
            if (present.contains(item) && isShown(item))
                to.append(createIndex(visibleRow(item), index.column(), item));
            else
                to.append(QModelIndex());
        }
        changePersistentIndexList(from, to);
        Q_EMIT layoutChanged();
        if (m_selection)
            m_selection->syncQtSelection();
    });
}

// Look-ups

ModelItem* TreeItemModel::findModelByFilename(const QString& path) const
{
    if (path.isEmpty())
        return nullptr;
    // Both sides are made canonical, so different spellings of a path, such as one through a
    // symbolic link, find the same model.
    const QString wanted = canonicalPath(path);
    for (ModelItem* item : getModels()) {
        const Model* model = item->getModel();
        if (model && !model->getFilePath().isEmpty() && canonicalPath(model->getFilePath()) == wanted)
            return item;
    }
    return nullptr;
}

ModelItem* TreeItemModel::findModelByName(const QString& name) const
{
    for (ModelItem* item : getModels()) {
        if (item->name() == name)
            return item;
    }
    return nullptr;
}

QList<ModelItem*> TreeItemModel::getModels() const
{
    return m_root->findChildren<ModelItem*>();
}

PointShapes_GroupItem* TreeItemModel::pointShapesGroup()
{
    return zk::db::detail::callOnGui([&] {
        // The cached pointer is trusted while its item is in the project. Otherwise a group
        // already in the tree, for example one read with a project, is taken over before a new one
        // is made.
        if (!m_pointShapes || !contains(m_pointShapes)) {
            m_pointShapes = m_root->findChild<PointShapes_GroupItem*>();
            if (!m_pointShapes) {
                auto* group = new PointShapes_GroupItem();
                group->setName(QCoreApplication::translate("TreeItemModel", "Point shapes"));
                insertItem(group, m_root);
                m_pointShapes = group;
            }
        }
        return m_pointShapes.data();
    });
}

// UCS

UCSItem* TreeItemModel::get_current_ucs() const
{
    // Null stands for the global frame, so when the current UCS is deleted the guarded pointer
    // falls back to it.
    UCSItem* current = m_currentUcs.data();
    return current ? current : m_gcs;
}

void TreeItemModel::set_current_ucs(const UCSItem* ucs)
{
    zk::db::detail::callOnGui([&] {
        // A null argument selects the global frame.
        UCSItem* target = m_gcs;
        if (ucs) {
            if (!contains(ucs)) {
                W5DB_LOG(zk::db::detail::log_warning,
                    QStringLiteral("The UCS \"%1\" is not in the project; the current UCS is kept")
                        .arg(ucs->name()));
                return;
            }
            target = const_cast<UCSItem*>(ucs);
        }
        if (target == get_current_ucs())
            return;
        // The global frame is stored as null, in keeping with get_current_ucs().
        m_currentUcs = target == m_gcs ? nullptr : target;
        setProjectModified(true);
        Q_EMIT ucs_changed(target);
    });
}

Eigen::Affine3d TreeItemModel::getCurrentUCSglobalModelView() const
{
    const UCSItem* current = get_current_ucs();
    const UCS* ucs = current ? current->getUCS() : nullptr;
    // The global frame is the reference itself, so its transform is the identity.
    if (!ucs || current == m_gcs)
        return Eigen::Affine3d::Identity();
    return ucs->safeGetGlobalModelViewMatrix();
}

Eigen::Affine3d TreeItemModel::getCurrentUCSglobalCameraView() const
{
    return getCurrentUCSglobalModelView().inverse();
}

// Selection

zk::ProjectSelectionModel* TreeItemModel::selectionModel() const
{
    return m_selection.data();
}

void TreeItemModel::setSelectionModel(zk::ProjectSelectionModel* selection)
{
    m_selection = selection;
}

void TreeItemModel::setItemSelection(const QList<TreeItem*>& items)
{
    zk::db::detail::callOnGui([&] {
        if (m_selection)
            m_selection->setSelectedItems(items);
        else
            W5DB_LOG(zk::db::detail::log_warning, QStringLiteral("The project tree has no selection model"));
    });
}

void TreeItemModel::setItemSelection(TreeItem* item)
{
    // A null item clears the selection.
    setItemSelection(item ? QList<TreeItem*> { item } : QList<TreeItem*> {});
}

// Offsets and names

void TreeItemModel::manageOffsetOfNewEntity(W5Entity* entity)
{
    if (!entity)
        return;
    OffsetManager::correctTranslationsTooBigInLocalMVMatrix(entity);
    for (EntityItem* item : m_root->findChildren<EntityItem*>()) {
        const W5Entity* other = item->getEntity();
        if (!other || other == entity)
            continue;
        const OffsetReference reference = other->getGlobalReference();
        // Entities with a zero offset say nothing about the project's reference, so the search
        // goes on to the next one. If none has an offset, the new entity keeps its own.
        if (reference.getOffset().isZero())
            continue;
        // All entities of a project share the first non-zero reference.
        if (!(entity->getGlobalReference() == reference))
            entity->translateToReference(reference);
        return;
    }
}

namespace {

QSet<QString> namesInTree(const TreeItem* root, const TreeItem* except)
{
    QSet<QString> names;
    // findChildren() searches all levels, hidden items included. The excepted item is left out so
    // that its present name does not block itself.
    for (const TreeItem* item : root->findChildren<TreeItem*>()) {
        if (item != except)
            names.insert(item->name());
    }
    return names;
}

} // namespace

void TreeItemModel::setStandardName(TreeItem* item)
{
    if (!item)
        return;
    QString base = zk::Command::friendlyName(QString::fromLatin1(item->metaObject()->className()));
    // Indexing an empty string would be out of range, hence the test.
    if (!base.isEmpty())
        base[0] = base[0].toUpper();
    const QSet<QString> names = namesInTree(m_root, item);
    // Takes the lowest free number: if the names ending in 1 and 3 are in use, the item gets 2.
    for (int n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1 %2").arg(base).arg(n);
        if (!names.contains(candidate)) {
            item->renameTo(candidate);
            return;
        }
    }
}

void TreeItemModel::setStandardNameForCopyOf(const QString& sourceName, TreeItem* item)
{
    if (!item)
        return;
    const QSet<QString> names = namesInTree(m_root, item);
    QString candidate = QCoreApplication::translate("TreeItemModel", "Copy of %1").arg(sourceName);
    // A second copy of "A" becomes "Copy (2) of A". The source name is filled in last, so a "%1"
    // inside it is not taken for a placeholder.
    for (int n = 2; names.contains(candidate); ++n)
        candidate = QCoreApplication::translate("TreeItemModel", "Copy (%1) of %2").arg(n).arg(sourceName);
    item->renameTo(candidate);
}

// Models

ModelItem* TreeItemModel::addModel(const QString& filePath)
{
    // Goes to the top level. Without a parent the offset is not matched to that of the other
    // entities.
    return addModelWithOffsetCheck(filePath, nullptr);
}

TreeItem* TreeItemModel::loadProjectorFromCalibration(const QString& calibrationFile)
{
    return zk::db::detail::callOnGui([&]() -> TreeItem* {
        Camera* camera = ObjectFactory::instance()->createCameraFromCalibration(calibrationFile);
        if (camera == nullptr)
            return nullptr;
        TreeItem* item = addItem(static_cast<W5Object*>(camera));
        // addItem() took nothing over when it returned null, so the camera is deleted here.
        if (item == nullptr)
            delete camera;
        return item;
    });
}

ModelItem* TreeItemModel::addModelWithOffsetCheck(const QString& filePath, TreeItem* parent)
{
    return zk::db::detail::callOnGui([&]() -> ModelItem* {
        // A file that is already in the project is not loaded a second time; its present item is
        // returned, wherever it stands in the tree.
        if (ModelItem* existing = findModelByFilename(filePath))
            return existing;
        W5Object* object = ObjectFactory::instance()->createObject(filePath);
        if (!qobject_cast<Model*>(object)) {
            // Covers both a failed load and a file that holds something other than a model;
            // deleting null does nothing.
            delete object;
            W5DB_WARN(QCoreApplication::translate("TreeItemModel", "Cannot add the model file \"%1\".")
                          .arg(filePath));
            return nullptr;
        }
        TreeItem* item = addItem(object, parent);
        auto* modelItem = qobject_cast<ModelItem*>(item);
        if (!modelItem) {
            // An item owns its object, so removing it deletes both. The object is deleted directly
            // just when no item took it, which avoids deleting it twice.
            if (item)
                removeItem(item);
            else
                delete object;
            return nullptr;
        }
        // A cloud that joins the project shows its colours, not white points.
        if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(modelItem); cloud && cloud->getCurrentColor() < 0)
            cloud->setCurrentColor(UnstructuredPointCloudItem::defaultColorLayer(cloud->getUpc()));
        if (parent)
            manageOffsetOfNewEntity(modelItem->getEntity());
        return modelItem;
    });
}

// Qt model

QModelIndex TreeItemModel::indexOf(const TreeItem* item) const
{
    // The root and items that are not shown have no row and give an invalid index. Callers pass
    // that on as a parent, where it stands for the root.
    if (!item || item == m_root || !isShown(item))
        return {};
    const int row = visibleRow(item);
    if (row < 0)
        return {};
    return createIndex(row, 0, const_cast<TreeItem*>(item));
}

TreeItem* TreeItemModel::itemAt(const QModelIndex& index) const
{
    // Qt uses the invalid index for the top level, which is the root here, so the result is not
    // null. Valid indexes carry the item's address, placed there by createIndex().
    if (!index.isValid())
        return m_root;
    return static_cast<TreeItem*>(index.internalPointer());
}

QModelIndex TreeItemModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0))
        return {};
    TreeItem* child = visibleChild(itemAt(parent), row);
    return child ? createIndex(row, 0, child) : QModelIndex();
}

QModelIndex TreeItemModel::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return {};
    const TreeItem* parent = itemAt(child)->parentItem();
    // Top-level items have an invalid parent index, because the root is not shown as a row.
    if (!parent || parent == m_root)
        return {};
    return indexOf(parent);
}

int TreeItemModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return visibleCount(itemAt(parent));
}

int TreeItemModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant TreeItemModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const TreeItem* item = itemAt(index);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Display and edit share the name, so an editor opens with the text that is shown.
        return item->name();
    case Qt::DecorationRole:
        return item->icon();
    case Qt::CheckStateRole:
        return static_cast<int>(item->checkState());
    case Qt::ToolTipRole: {
        QString tip = zk::Command::friendlyName(QString::fromLatin1(item->metaObject()->className()));
        if (const auto* modelItem = qobject_cast<const ModelItem*>(item)) {
            if (const Model* model = modelItem->getModel())
                tip += QLatin1Char('\n') + model->getFilePath();
        }
        return tip;
    }
    case Qt::UserRole:
        return item->getID();
    default:
        return {};
    }
}

bool TreeItemModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid())
        return false;
    TreeItem* item = itemAt(index);
    // A locked item accepts neither a new name nor a new check state from a view. Code that calls
    // the item's setters directly is not held back by this.
    if (item->isLocked())
        return false;
    if (role == Qt::EditRole)
        return item->renameTo(value.toString());
    if (role == Qt::CheckStateRole) {
        const int state = value.toInt();
        // Numbers outside the three Qt check states are refused before the cast.
        if (state < Qt::Unchecked || state > Qt::Checked)
            return false;
        item->setCheckState(static_cast<Qt::CheckState>(state));
        return true;
    }
    return false;
}

Qt::ItemFlags TreeItemModel::flags(const QModelIndex& index) const
{
    // The empty area of a view stands for the root, so items can be dropped there to reach the top
    // level.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    const TreeItem* item = itemAt(index);
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    if (qobject_cast<const GroupItem*>(item))
        result |= Qt::ItemIsDropEnabled;
    if (!item->isLocked())
        result |= Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
    return result;
}

QStringList TreeItemModel::mimeTypes() const
{
    return { QString::fromLatin1(itemIdsMimeType) };
}

// Items travel by id, for example "12;7", and not by address. An item deleted during the drag is
// then simply not found on the drop.
QMimeData* TreeItemModel::mimeData(const QModelIndexList& indexes) const
{
    QStringList ids;
    for (const QModelIndex& index : indexes) {
        if (index.isValid() && index.column() == 0)
            ids.append(QString::number(itemAt(index)->getID()));
    }
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(itemIdsMimeType), ids.join(QLatin1Char(';')).toLatin1());
    return data;
}

namespace {

QList<quint32> parseItemIds(const QMimeData* data)
{
    QList<quint32> ids;
    if (!data)
        return ids;
    const QList<QByteArray> parts = data->data(QString::fromLatin1(itemIdsMimeType)).split(';');
    for (const QByteArray& part : parts) {
        bool ok = false;
        const quint32 id = part.toUInt(&ok);
        // "12;x;0;7" gives 12 and 7: parts that are no number and the id 0, which means no item,
        // are left out. An empty payload gives an empty list.
        if (ok && id != 0)
            ids.append(id);
    }
    return ids;
}

} // namespace

bool TreeItemModel::canDropMimeData(
    const QMimeData* data, Qt::DropAction action, int, int, const QModelIndex& parent) const
{
    // All or nothing: a single item that is missing, locked or an ancestor of the target refuses
    // the whole drop. The lock must be tested here, since setGroup() does not look at it.
    if (action != Qt::MoveAction || !data || !data->hasFormat(QString::fromLatin1(itemIdsMimeType)))
        return false;
    const TreeItem* target = itemAt(parent);
    if (target != m_root && !qobject_cast<const GroupItem*>(target))
        return false;
    const QList<quint32> ids = parseItemIds(data);
    for (quint32 id : ids) {
        const TreeItem* item = findItemByID(id);
        if (!item || item->isLocked())
            return false;
        for (const TreeItem* node = target; node; node = node->parentItem()) {
            if (node == item)
                return false;
        }
    }
    return !ids.isEmpty();
}

bool TreeItemModel::dropMimeData(
    const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    TreeItem* target = itemAt(parent);
    // setGroup() appends, so the items end up in the order of the payload. The row the user
    // pointed at is not used.
    for (quint32 id : parseItemIds(data)) {
        if (TreeItem* item = findItemByID(id))
            setGroup(item, target);
    }
    // The move is done: answering false keeps the view from removing the source rows itself.
    return false;
}

Qt::DropActions TreeItemModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

void TreeItemModel::setProjectModified(bool modified)
{
    // The signal is sent on a real change alone, so the many calls during editing produce one
    // notification until the flag is cleared.
    if (modified == m_modified)
        return;
    m_modified = modified;
    Q_EMIT modifiedChanged(modified);
}
