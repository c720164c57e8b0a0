/*
 * Checks the project tree from outside: tests build groups, frames, entities and clouds, change
 * the tree, and compare what the Qt model, the id lookup and the signals then report. Most tests
 * share a fixture with a fresh model and selection model; the long structure test builds its own,
 * with a view and Qt's model tester listening. Tests about model files first write small clouds
 * into a temporary folder, then add them by path. Where a worker thread changes the tree, the GUI
 * thread must go on processing events while it waits.
 */
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/ColorType.h>
#include <W5Core/Entity.h>
#include <W5Core/LayerNames.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Offset.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/UCS.h>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QMimeData>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>
#include <QtConcurrent/QtConcurrentRun>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// The visible tree as the Qt model reports it: "G,A(B,C),D".
QString dump(const QAbstractItemModel& model, const QModelIndex& parent = {})
{
    QStringList parts;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        QString text = index.data().toString();
        // Brackets appear only around children that the model reports, so a group whose children
        // are hidden reads like a leaf.
        if (model.rowCount(index) > 0)
            text += QLatin1Char('(') + dump(model, index) + QLatin1Char(')');
        parts.append(text);
    }
    return parts.join(QLatin1Char(','));
}

// Runs f on a worker thread while the GUI thread keeps processing events, as a job would.
template<class F> auto runOnWorker(F f) -> decltype(f())
{
    // f must return a value, as a void watcher has no result(). The spy is connected before the
    // future is set, so a job that ends at once is not missed.
    QFutureWatcher<decltype(f())> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(QtConcurrent::run(f));
    // The wait runs an event loop, which lets calls that f passes to the GUI thread be carried
    // out. Going straight to result() would block that thread, and an f that waits for it would
    // hang.
    EXPECT_TRUE(finished.wait(10000));
    return watcher.result();
}

// Gives each test a new, empty project. The selection model is declared after the model it points
// to, so it is destroyed first.
struct TreeItemModelTest : ::testing::Test
{
    TreeItemModel model;
    zk::ProjectSelectionModel selection { &model };
    // Searches the whole tree below the root, hidden items included, and returns the first match
    // or null. Tests therefore keep their names distinct.
    TreeItem* named(const QString& name) const
    {
        for (TreeItem* item : model.root()->findChildren<TreeItem*>()) {
            if (item->name() == name)
                return item;
        }
        return nullptr;
    }
};

} // namespace

// Runs one long series of changes on a single tree. After each change it compares the visible tree
// with the expected text, and the persistent indexes taken before the change with the items they
// stood for.
TEST(TreeItemModel, StructureChangesKeepTheQtModelConsistent)
{
    TreeItemModel model;
    zk::ProjectSelectionModel selection(&model);
    // Fatal: any inconsistency between signals and structure aborts this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The view and its selection follow the model's signals as well, so they are exercised by each
    // step along with the tester.
    QTreeView view;
    view.setModel(&model);
    view.setSelectionModel(&selection);
    // Looks the name up anew at each call, because steps rename and delete items: after the rename
    // step "A2" is found and "A" no longer is.
    auto named = [&](const QString& name) -> TreeItem* {
        for (TreeItem* item : model.root()->findChildren<TreeItem*>()) {
            if (item->name() == name)
                return item;
        }
        return nullptr;
    };
    // A short name keeps the expected texts readable. The last step shows the default name again,
    // because the replacement frame has not been renamed.
    model.gcs()->renameTo(QStringLiteral("G"));
    QPointer<TreeItem> deletedDirectly;

    struct Step
    {
        const char* what;
        std::function<void()> change;
        QString expected;
    };
    // The steps build on one another: each starts from the tree the one before it left. Adding,
    // removing or reordering a step changes the expected texts of those after it.
    const std::vector<Step> steps = {
        { "insert at the top level", [&] { model.addGroup(QStringLiteral("A")); }, "G,A" },
        { "insert under a group",
            [&] {
                model.addGroup(QStringLiteral("B"), named("A"));
                model.addGroup(QStringLiteral("C"), named("A"));
                model.addGroup(QStringLiteral("D"));
            },
            "G,A(B,C),D" },
        { "move into another group", [&] { EXPECT_TRUE(model.setGroup(named("C"), named("D"))); },
            "G,A(B),D(C)" },
        { "move to the top level", [&] { EXPECT_TRUE(model.setGroup(named("B"), nullptr)); }, "G,A,D(C),B" },
        { "hide a group with a child", [&] { named("D")->setHiddenInTree(true); }, "G,A,B" },
        { "move out of a hidden group", [&] { EXPECT_TRUE(model.setGroup(named("C"), named("A"))); },
            "G,A(C),B" },
        { "show the group again", [&] { named("D")->setHiddenInTree(false); }, "G,A(C),D,B" },
        { "rename", [&] { EXPECT_TRUE(named("A")->renameTo(QStringLiteral("A2"))); }, "G,A2(C),D,B" },
        { "changes with the signals blocked, then layoutUpdate",
            [&] {
                // The blocker ends with this lambda, so the signals are back on for the next step,
                // which calls layoutUpdate. The text and the persistent indexes are compared after
                // this step too, so both must be right before that call.
                const QSignalBlocker blocker(model);
                model.setGroup(named("B"), named("A2"));
                model.addGroup(QStringLiteral("E"), named("D"));
                named("C")->renameTo(QStringLiteral("C2"));
            },
            "G,A2(C2,B),D(E)" },
        { "layout update", [&] { model.layoutUpdate(); }, "G,A2(C2,B),D(E)" },
        { "an item deleted directly",
            [&] {
                // The item is destroyed without going through removeItem, so the model has to
                // notice the deletion by itself and take the row out.
                deletedDirectly = named("B");
                delete deletedDirectly.data();
            },
            "G,A2(C2),D(E)" },
        { "remove a group with its subtree", [&] { model.removeItem(named("D")); }, "G,A2(C2)" },
        { "moving a group into its own subtree is refused",
            [&] { EXPECT_FALSE(model.setGroup(named("A2"), named("C2"))); }, "G,A2(C2)" },
        { "the global frame stays",
            [&] {
                // Both calls must leave the tree as it was: the global frame can be neither
                // removed nor put into a group.
                model.removeItem(model.gcs());
                EXPECT_FALSE(model.setGroup(model.gcs(), named("A2")));
            },
            "G,A2(C2)" },
        { "move to the end of the same parent",
            [&] {
                // F is added behind A2, giving G,A2,F. Moving A2 to the parent it already has then
                // puts it last: G,F,A2.
                model.addGroup(QStringLiteral("F"));
                EXPECT_TRUE(model.setGroup(named("A2"), nullptr));
            },
            "G,F,A2(C2)" },
        { "hide inside a hidden parent, then show both",
            [&] {
                named("A2")->setHiddenInTree(true);
                // C2 is hidden while its parent has no row in the view. When A2 comes back it must
                // appear without a child, hence "A2" and not "A2(C2)".
                named("C2")->setHiddenInTree(true);
                named("A2")->setHiddenInTree(false);
            },
            "G,F,A2" },
        { "the global frame deleted directly is replaced",
            [&] {
                delete model.gcs();
                // A new global frame must be there as soon as the delete returns, already current
                // and known by its id. It stands at the end of the top level, not in the old
                // place. A failed assertion here leaves just this lambda; the checks after the
                // step still run.
                ASSERT_NE(model.gcs(), nullptr);
                EXPECT_EQ(model.get_current_ucs(), model.gcs());
                EXPECT_EQ(model.findItemByID(model.gcs()->getID()), model.gcs());
            },
            "F,A2,Global coordinate system" },
    };
    // Persistent indexes of every row: after each change a valid one must still name its item's row,
    // and one whose item left the view must be invalid. Stale ones show a change made without the
    // model's signals.
    std::function<void(const QModelIndex&, QList<QPersistentModelIndex>&)> collect
        = [&](const QModelIndex& parent, QList<QPersistentModelIndex>& out) {
              // Depth first, a parent before its children.
              for (int row = 0; row < model.rowCount(parent); ++row) {
                  out.append(model.index(row, 0, parent));
                  collect(out.last(), out);
              }
          };
    for (const Step& step : steps) {
        // Repeated before each step, because groups added since the last one start collapsed and
        // the view lays out the children of expanded rows only.
        view.expandAll();
        QList<QPersistentModelIndex> persistent;
        collect({}, persistent);
        // Guarded pointers, since a step may delete the items; a deleted one then reads as null in
        // the checks below.
        QList<QPointer<TreeItem>> items;
        for (const QPersistentModelIndex& index : persistent)
            items.append(model.itemAt(index));
        step.change();
        EXPECT_EQ(dump(model), step.expected) << step.what;
        for (int i = 0; i < persistent.size(); ++i) {
            // An index whose row was taken out stays invalid, even when the row came back.
            if (!items[i] || !model.indexOf(items[i]).isValid()) {
                EXPECT_FALSE(persistent[i].isValid()) << step.what;
            } else if (persistent[i].isValid()) {
                EXPECT_EQ(QModelIndex(persistent[i]), model.indexOf(items[i]))
                    << step.what << " " << items[i]->name().toStdString();
            }
        }
    }
    EXPECT_TRUE(deletedDirectly.isNull());
}

// Ids are nonzero, differ from one another, lead back to their item, and stop doing so once the
// item is removed, also for items deeper in the removed subtree.
TEST_F(TreeItemModelTest, IdsAreUniqueAndForgottenWithTheItem)
{
    GroupItem* a = model.addGroup(QStringLiteral("A"));
    GroupItem* b = model.addGroup(QStringLiteral("B"), a);
    auto* c = new GroupItem(QStringLiteral("C"));
    new GroupItem(QStringLiteral("C1"), c); // a subtree built before insertion
    // C1 already hangs under C here, so this one call has to give ids to the whole subtree, not
    // just to the item passed in.
    model.addItem(c, b);
    const QList<TreeItem*> all = model.root()->findChildren<TreeItem*>();
    QSet<quint32> ids;
    for (TreeItem* item : all) {
        EXPECT_NE(item->getID(), 0u) << item->name().toStdString();
        ids.insert(item->getID());
        EXPECT_EQ(model.findItemByID(item->getID()), item);
    }
    // A set drops duplicates, so equal sizes mean that no two items share an id.
    EXPECT_EQ(ids.size(), all.size());
    // The root keeps 0, the value that the loop above rules out for the items below it.
    EXPECT_EQ(model.root()->getID(), 0u);
    EXPECT_EQ(named("C1")->parentItem(), c);

    // Read before the removal, which destroys the items along with B.
    const quint32 removedId = b->getID();
    const quint32 childId = named("C1")->getID();
    QPointer<TreeItem> guard(c);
    model.removeItem(b);
    EXPECT_EQ(model.findItemByID(removedId), nullptr);
    EXPECT_EQ(model.findItemByID(childId), nullptr);
    EXPECT_TRUE(guard.isNull());
    // Ids are not reused.
    EXPECT_GT(model.addGroup(QStringLiteral("D"))->getID(), childId);
}

TEST_F(TreeItemModelTest, ObjectsGetTheItemClassRegisteredForTheirClass)
{
    auto* cloud = new UnstructuredPointCloud();
    auto* grid = new GridPointCloud();
    auto* ucs = new UCS();
    auto* entity = new W5Entity();
    // The class name is compared because it tells the exact class; a qobject_cast would also
    // accept a subclass.
    EXPECT_STREQ(model.addItem(cloud)->metaObject()->className(), "UnstructuredPointCloudItem");
    EXPECT_STREQ(model.addItem(grid)->metaObject()->className(), "GridPointCloudItem");
    EXPECT_STREQ(model.addItem(ucs)->metaObject()->className(), "UCSItem");
    EXPECT_STREQ(model.addItem(entity)->metaObject()->className(), "EntityItem");

    // Not an entity and of no registered class: refused, the caller keeps the object.
    W5Object plain;
    EXPECT_EQ(model.addItem(&plain), nullptr);

    const QList<ModelItem*> models = model.getModels();
    // The frame and the plain entity are in the tree but do not count as models, which leaves two
    // of the four. Fatal on a mismatch, because the list is indexed next.
    ASSERT_EQ(models.size(), 2);
    EXPECT_EQ(qobject_cast<UnstructuredPointCloudItem*>(models[0])->getUpc(), cloud);
    EXPECT_EQ(qobject_cast<GridPointCloudItem*>(models[1])->getGpc(), grid);
}

TEST_F(TreeItemModelTest, StructureChangesFromAWorkerArriveOnTheGuiThread)
{
    QThread* gui = QThread::currentThread();
    QThread* addedOn = nullptr;
    QThread* changedOn = nullptr;
    // Connected without a receiver object, so the lambda runs in whichever thread emits the
    // signal. That makes the recorded thread the one the model emitted from.
    QObject::connect(
        &model, &TreeItemModel::itemAdded, [&](TreeItem*) { addedOn = QThread::currentThread(); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { changedOn = QThread::currentThread(); });
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    GroupItem* target = model.addGroup(QStringLiteral("target"));

    TreeItem* added = runOnWorker([&] {
        // Item and object are made on the worker, as an importer would.
        auto* ucs = new UCS();
        ucs->setName(QStringLiteral("worker ucs"));
        // The item comes back to the worker ready for use, and the two calls after it also change
        // the tree from there. A null group in setGroup means the top level, so the item ends up
        // beside "target".
        TreeItem* item = model.addItem(ucs, target);
        item->setCheckState(Qt::Unchecked);
        model.setGroup(item, nullptr);
        return item;
    });
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(addedOn, gui);
    EXPECT_EQ(changedOn, gui);
    EXPECT_EQ(added->thread(), gui);
    // The object was created on the worker and has to change threads together with its item.
    EXPECT_EQ(added->getObject()->thread(), gui);
    EXPECT_EQ(added->parentItem(), model.root());
    EXPECT_EQ(added->checkState(), Qt::Unchecked);
    EXPECT_EQ(dump(model), QStringLiteral("Global coordinate system,target,worker ucs"));

    // A refresh asked for on a worker is queued to the GUI thread and returns at once.
    QThread* refreshedOn = nullptr;
    QObject::connect(added, &TreeItem::propertiesUpdated, [&] { refreshedOn = QThread::currentThread(); });
    QSignalSpy refreshed(added, &TreeItem::propertiesUpdated);
    runOnWorker([&] {
        added->updateProperties();
        return refreshedOn == nullptr;
    });
    // runOnWorker processes events while it waits, so the refresh may have arrived already. The
    // count is looked at first, as wait() would look for a further signal.
    ASSERT_TRUE(refreshed.count() > 0 || refreshed.wait(5000));
    EXPECT_EQ(refreshedOn, gui);
}

TEST_F(TreeItemModelTest, CurrentUcsFallsBackToTheGlobalFrame)
{
    EXPECT_EQ(model.get_current_ucs(), model.gcs());
    EXPECT_TRUE(model.getCurrentUCSglobalModelView().isApprox(Eigen::Affine3d::Identity()));

    auto* ucs = new UCS();
    // A turn of 0.5 radians about z, then a shift. With a rotation in it, mixing up the frame and
    // its inverse would show in the checks below.
    Eigen::Affine3d frame
        = Eigen::Translation3d(10, 20, 30) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ());
    ucs->setModelView(zk::Pose(frame));
    auto* item = qobject_cast<UCSItem*>(model.addItem(ucs));
    ASSERT_NE(item, nullptr);
    QSignalSpy changed(&model, &TreeItemModel::ucs_changed);
    model.set_current_ucs(item);
    EXPECT_EQ(model.get_current_ucs(), item);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_TRUE(model.getCurrentUCSglobalModelView().isApprox(frame));
    // The camera view is the inverse of the model view, so their product is the identity.
    EXPECT_TRUE((model.getCurrentUCSglobalCameraView() * frame).isApprox(Eigen::Affine3d::Identity()));

    // A UCS of another project is refused.
    TreeItemModel other;
    auto* foreign = qobject_cast<UCSItem*>(other.addItem(new UCS()));
    model.set_current_ucs(foreign);
    EXPECT_EQ(model.get_current_ucs(), item);

    // Removing the current UCS makes the global frame current and says so.
    model.removeItem(item);
    EXPECT_EQ(model.get_current_ucs(), model.gcs());
    // One signal for setting the frame and one for the fallback. The refused foreign frame sent
    // none, or the count would be 3.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.last().at(0).value<UCSItem*>(), model.gcs());
}

TEST_F(TreeItemModelTest, StandardNamesAreUnique)
{
    auto* first = model.addItem(new UCS());
    auto* second = model.addItem(new UCS());
    // Naming happens one after the other, so the second finds "UCS 1" taken and gets the next
    // number.
    model.setStandardName(first);
    model.setStandardName(second);
    EXPECT_EQ(first->name(), QStringLiteral("UCS 1"));
    EXPECT_EQ(second->name(), QStringLiteral("UCS 2"));

    GroupItem* a = model.addGroup(QStringLiteral("Site"));
    // The copies start without a name. The first then gets the plain form, and numbering begins at
    // 2 with the second.
    GroupItem* copy1 = model.addGroup(QString());
    GroupItem* copy2 = model.addGroup(QString());
    model.setStandardNameForCopyOf(a->name(), copy1);
    model.setStandardNameForCopyOf(a->name(), copy2);
    EXPECT_EQ(copy1->name(), QStringLiteral("Copy of Site"));
    EXPECT_EQ(copy2->name(), QStringLiteral("Copy (2) of Site"));
}

TEST_F(TreeItemModelTest, QtModelRolesAndLockedItems)
{
    GroupItem* group = model.addGroup(QStringLiteral("group"));
    const QModelIndex index = model.indexOf(group);
    EXPECT_EQ(index.data(Qt::UserRole).toUInt(), group->getID());
    EXPECT_TRUE(model.setData(index, QStringLiteral("renamed"), Qt::EditRole));
    EXPECT_EQ(group->name(), QStringLiteral("renamed"));
    EXPECT_TRUE(model.setData(index, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(group->checkState(), Qt::Unchecked);

    // The lock takes away the edit and drag flags, and setData refuses as well, so an editor that
    // ignores the flags still changes nothing.
    group->setLockState(true);
    EXPECT_FALSE(model.flags(index) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.flags(index) & Qt::ItemIsDragEnabled);
    EXPECT_FALSE(model.setData(index, QStringLiteral("again"), Qt::EditRole));
    EXPECT_EQ(group->name(), QStringLiteral("renamed"));
    // Code is not refused: the lock guards the GUI only.
    EXPECT_TRUE(group->renameTo(QStringLiteral("by code")));
    // The rename just above worked on the locked group, so it is the blank name that is refused
    // here, not the lock.
    EXPECT_FALSE(group->renameTo(QStringLiteral("  ")));
}

TEST_F(TreeItemModelTest, DragAndDropMovesIntoGroups)
{
    GroupItem* source = model.addGroup(QStringLiteral("source"));
    GroupItem* target = model.addGroup(QStringLiteral("target"));
    GroupItem* locked = model.addGroup(QStringLiteral("locked"));
    locked->setLockState(true);
    // mimeData returns a new object that the caller owns.
    std::unique_ptr<QMimeData> data(model.mimeData({ model.indexOf(source) }));
    // Row -1 with a valid parent is Qt's way of saying that the drop is on the item itself and not
    // between two rows.
    ASSERT_TRUE(model.canDropMimeData(data.get(), Qt::MoveAction, -1, 0, model.indexOf(target)));
    model.dropMimeData(data.get(), Qt::MoveAction, -1, 0, model.indexOf(target));
    EXPECT_EQ(source->parentItem(), target);
    // Not into its own subtree, not a locked item.
    std::unique_ptr<QMimeData> own(model.mimeData({ model.indexOf(target) }));
    // The source now lies inside the target, so this drop would make a group its own descendant.
    EXPECT_FALSE(model.canDropMimeData(own.get(), Qt::MoveAction, -1, 0, model.indexOf(source)));
    std::unique_ptr<QMimeData> lockedData(model.mimeData({ model.indexOf(locked) }));
    // An invalid index is the top level, where a drop is otherwise possible; the refusal comes
    // from the locked item.
    EXPECT_FALSE(model.canDropMimeData(lockedData.get(), Qt::MoveAction, -1, 0, QModelIndex()));
}

TEST_F(TreeItemModelTest, ModelFilesAreAddedOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clouds/a.rup"));
    // Just the file is wanted; the cloud in memory is dropped at once, so the model has to work
    // from the disk.
    delete w5db_test::makeSavedCloud(path, 10, QStringLiteral("a"));

    ModelItem* first = model.addModel(path);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->metaObject()->className(), "UnstructuredPointCloudItem");
    // Adding a file makes the item without loading the points.
    EXPECT_EQ(first->getModel()->getStatus(), Model::Unloaded);
    // The same file, spelled another way, is the same item.
    EXPECT_EQ(model.addModel(dir.filePath(QStringLiteral("clouds/./a.rup"))), first);
    EXPECT_EQ(model.findModelByFilename(dir.filePath(QStringLiteral("clouds/../clouds/a.rup"))), first);
    EXPECT_EQ(model.getModels().size(), 1);

    // Files that are no model give no item.
    const QString garbage = dir.filePath(QStringLiteral("garbage.rup"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a model");
    // Closing writes out the buffered text, so addModel meets a file with the right suffix and the
    // wrong content.
    file.close();
    EXPECT_EQ(model.addModel(garbage), nullptr);
    EXPECT_EQ(model.addModel(dir.filePath(QStringLiteral("missing.rup"))), nullptr);
    // The two failed calls left no item behind.
    EXPECT_EQ(model.getModels().size(), 1);

    const QString gridPath = dir.filePath(QStringLiteral("scans/g.rgp"));
    delete w5db_test::makeSavedGrid(gridPath, 3, 2, QStringLiteral("g"));
    GroupItem* group = model.addGroup(QStringLiteral("scans"));
    ModelItem* grid = model.addModelWithOffsetCheck(gridPath, group);
    ASSERT_NE(qobject_cast<GridPointCloudItem*>(grid), nullptr);
    EXPECT_EQ(grid->parentItem(), group);
}

TEST_F(TreeItemModelTest, NewEntitiesShareTheProjectOffset)
{
    // The first entity brings the offset that the project then uses for later ones.
    auto* first = new W5Entity();
    first->setGlobalReference(OffsetReference(500000, 4000000, 0));
    model.addItem(first);

    // An entity far from the origin in its local frame is re-based, then expressed with the project's
    // reference; its global position does not change.
    auto* second = new W5Entity();
    const Eigen::Affine3d global(Eigen::Translation3d(500010, 4000020, 30));
    second->setModelView(zk::Pose(global));
    // Adapts the entity without adding it to the tree, which is why the test deletes it at the
    // end.
    model.manageOffsetOfNewEntity(second);
    EXPECT_EQ(second->getGlobalReference().getOffset(), Eigen::Vector3d(500000, 4000000, 0));
    EXPECT_TRUE(second->safeGetGlobalModelViewMatrix().isApprox(global));
    // The local position is global minus offset: 500010 - 500000 = 10, 4000020 - 4000000 = 20 and
    // 30 - 0 = 30.
    EXPECT_TRUE(
        second->getModelView().getLocalViewMatrix().translation().isApprox(Eigen::Vector3d(10, 20, 30)));
    delete second;
}

// A cloud added to the project shows a layer of its own at once: its 8-bit colours, else its first
// one-value layer, never its normals or radii; none when it has neither.
TEST_F(TreeItemModelTest, AnAddedCloudShowsItsColoursOrItsFirstValueLayer)
{
    struct Case
    {
        const char* what;
        QList<QPair<QString, QString>> layers; // name, type
        // Index into layers, in the order they are added to the cloud; -1 when no layer is shown.
        int expected;
    };
    // In the second case the colours win at index 2 although a value layer comes earlier. In the
    // third the radii have one value a point too, yet are passed over for index 1.
    const Case cases[] = {
        { "no layer", {}, -1 },
        { "colours after normals and a value layer",
            { { layername::INCLINATION, QStringLiteral("3f") }, { layername::REFLECTANCE, QStringLiteral("1f") },
                { layername::COLOR, QStringLiteral("3b") } },
            2 },
        { "a value layer after radii", { { layername::RADIUS, QStringLiteral("1f") }, { layername::REFLECTANCE, QStringLiteral("1f") } }, 1 },
        { "normals only", { { layername::INCLINATION, QStringLiteral("3f") } }, -1 },
    };
    QTemporaryDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file for each case, since adding a path the project already has would return the
        // earlier item.
        const QString path = dir.filePath(QStringLiteral("clouds/c%1.rup").arg(n++));
        std::unique_ptr<UnstructuredPointCloud> cloud(new UnstructuredPointCloud());
        cloud->resize(4);
        // Four points of three coordinates make 12 floats.
        std::fill(cloud->points(), cloud->points() + 12, 1.0f);
        for (const auto& [name, type] : c.layers)
            cloud->addColor(new ColorType(name, type));
        cloud->computeBoundingBox();
        delete w5db_test::saveAs(cloud.release(), path, QStringLiteral("c"));
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.addModel(path));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getCurrentColor(), c.expected);
    }
}
