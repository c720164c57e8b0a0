/*
 * Checks that the item visitor walks a tree in pre-order and hands each item to the overload for
 * its class or, failing that, for its nearest base with one. One visitor records the overload
 * reached by each item, another overrides just two bases and counts. The first test runs over a
 * tree built from the list of class names, the second uses a few items with known fall-through
 * paths.
 */
#include <W5Db/ItemVisitor.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <gtest/gtest.h>

namespace {

// Records which overload each item reached.
class RecordingVisitor : public ItemVisitor
{
public:
    QStringList visits;
    // Takes the item as a TreeItem, so the overload's name has to be passed in as text. An entry
    // reads like "n0:TreeItem", the form the expected list is built in.
    void record(const char* overload, TreeItem* item)
    {
        visits.append(item->name() + QLatin1Char(':') + QString::fromLatin1(overload));
    }
    void visit(GCSItem* item) override { record("GCSItem", item); }
    void visit(UCSItem* item) override { record("UCSItem", item); }
    void visit(CrossSectionItem* item) override { record("CrossSectionItem", item); }
    void visit(DepthGrid2DItem* item) override { record("DepthGrid2DItem", item); }
    void visit(DepthMeasure2DItem* item) override { record("DepthMeasure2DItem", item); }
    void visit(VolumeMeasure2DItem* item) override { record("VolumeMeasure2DItem", item); }
    void visit(AreaMeasure2DItem* item) override { record("AreaMeasure2DItem", item); }
    void visit(AngularDistance2DItem* item) override { record("AngularDistance2DItem", item); }
    void visit(AlignedDistance2DItem* item) override { record("AlignedDistance2DItem", item); }
    void visit(LinearDistance2DItem* item) override { record("LinearDistance2DItem", item); }
    void visit(Distance2DItem* item) override { record("Distance2DItem", item); }
    void visit(Distance3DItem* item) override { record("Distance3DItem", item); }
    void visit(SegmentShapeItem* item) override { record("SegmentShapeItem", item); }
    void visit(SphereItem* item) override { record("SphereItem", item); }
    void visit(PointShapeItem* item) override { record("PointShapeItem", item); }
    void visit(PlaneItem* item) override { record("PlaneItem", item); }
    void visit(CylinderItem* item) override { record("CylinderItem", item); }
    void visit(ConeItem* item) override { record("ConeItem", item); }
    void visit(CircleItem* item) override { record("CircleItem", item); }
    void visit(GeometricShapeItem* item) override { record("GeometricShapeItem", item); }
    void visit(W5TargetItem* item) override { record("W5TargetItem", item); }
    void visit(AmbrelSurveyLayerItem* item) override { record("AmbrelSurveyLayerItem", item); }
    void visit(AmbrelSurveyItem* item) override { record("AmbrelSurveyItem", item); }
    void visit(AmbrelTrajectoryItem* item) override { record("AmbrelTrajectoryItem", item); }
    void visit(FlythroughItem* item) override { record("FlythroughItem", item); }
    void visit(PolyLineItem* item) override { record("PolyLineItem", item); }
    void visit(OrthophotoItem* item) override { record("OrthophotoItem", item); }
    void visit(BlueprintCameraItem* item) override { record("BlueprintCameraItem", item); }
    void visit(SphereCameraItem* item) override { record("SphereCameraItem", item); }
    void visit(CylinderCameraItem* item) override { record("CylinderCameraItem", item); }
    void visit(OrthoCameraItem* item) override { record("OrthoCameraItem", item); }
    void visit(PerspectiveCameraItem* item) override { record("PerspectiveCameraItem", item); }
    void visit(CameraItem* item) override { record("CameraItem", item); }
    void visit(TriangleMeshesItem* item) override { record("TriangleMeshesItem", item); }
    void visit(GridPointCloudItem* item) override { record("GridPointCloudItem", item); }
    void visit(UnstructuredPointCloudItem* item) override { record("UnstructuredPointCloudItem", item); }
    void visit(ModelItem* item) override { record("ModelItem", item); }
    void visit(AngleItem* item) override { record("AngleItem", item); }
    void visit(AnnotationItem* item) override { record("AnnotationItem", item); }
    void visit(EntityItem* item) override { record("EntityItem", item); }
    void visit(DrawableItem* item) override { record("DrawableItem", item); }
    void visit(IndexedMeshItem* item) override { record("IndexedMeshItem", item); }
    void visit(GroupItem* item) override { record("GroupItem", item); }
    void visit(TreeItem* item) override { record("TreeItem", item); }
};

// Overrides only two bases: everything else falls through to them or to visit(TreeItem*).
class FallThroughVisitor : public ItemVisitor
{
public:
    int entities = 0;
    int groups = 0;
    void visit(EntityItem*) override { ++entities; }
    void visit(GroupItem*) override { ++groups; }
};

// A class the visitor does not know.
class PluginCloudItem : public ModelItem
{
public:
    using ModelItem::ModelItem;
};

// These names go to TreeItemModel::createItem(). A new item class belongs in this list, and the
// expected count of 47 in the test below has to be raised with it.
const char* const allItemClasses[] = { "TreeItem", "GroupItem", "AmbrelSurveyTag_GroupItem",
    "PointShapes_GroupItem", "IndexedMeshItem", "DrawableItem", "EntityItem", "ModelItem",
    "UnstructuredPointCloudItem", "GridPointCloudItem", "TriangleMeshesItem", "CameraItem",
    "PerspectiveCameraItem", "OrthoCameraItem", "CylinderCameraItem", "SphereCameraItem",
    "BlueprintCameraItem", "OrthophotoItem", "OrthoblueprintItem", "FlythroughItem", "AmbrelTrajectoryItem",
    "PolyLineItem", "CrossSectionItem", "AmbrelSurveyItem", "AmbrelSurveyLayerItem", "UCSItem", "GCSItem",
    "GeometricShapeItem", "SphereItem", "PointShapeItem", "PlaneItem", "CylinderItem", "ConeItem",
    "CircleItem", "SegmentShapeItem", "Distance3DItem", "W5TargetItem", "AnnotationItem", "AngleItem",
    "Distance2DItem", "LinearDistance2DItem", "AlignedDistance2DItem", "AngularDistance2DItem",
    "AreaMeasure2DItem", "VolumeMeasure2DItem", "DepthMeasure2DItem", "DepthGrid2DItem" };

} // namespace

// Builds the tree, derives the expected order with a plain recursive walk and compares it with the
// visitor's record. Order and overload are checked separately: the walk supplies the names in
// order, and the expected list supplies the pairs of name and overload.
TEST(ItemVisitor, ReachesEveryItemClassInPreOrder)
{
    // A chain of nested items, one of each class, with a sibling branch to check the order.
    GroupItem root(QStringLiteral("root"));
    TreeItem* parent = &root;
    QStringList expected { QStringLiteral("root:GroupItem") };
    int count = 0;
    for (const char* className : allItemClasses) {
        TreeItem* item = TreeItemModel::createItem(className, nullptr);
        ASSERT_NE(item, nullptr) << className;
        // The factory must build exactly the named class. A base class object would make the
        // overload check below meaningless.
        EXPECT_STREQ(item->metaObject()->className(), className);
        // Numbers the items n0, n1 and so on, so that each name is unique and a pair of name and
        // overload identifies one item. The counter is raised here, before the test for every
        // third item.
        item->setObjectName(QStringLiteral("n%1").arg(count++));
        item->setParent(parent);
        QString overload = QString::fromLatin1(className);
        // Classes without an overload of their own reach their base's.
        if (overload == QLatin1String("OrthoblueprintItem"))
            overload = QStringLiteral("OrthophotoItem");
        else if (overload.endsWith(QLatin1String("_GroupItem")))
            overload = QStringLiteral("GroupItem");
        expected.append(item->name() + QLatin1Char(':') + overload);
        // Every third item gets a second child branch so that pre-order is not just insertion order.
        if (count % 3 == 0) {
            // The parent is still the previous item here, so the leaf becomes a sibling of the new
            // item. For example, leaf3 is created after n2 and hangs under n1 beside it. With
            // children in insertion order it is visited only after everything below n2, although
            // most of those items are created later.
            auto* leaf = new GroupItem(QStringLiteral("leaf%1").arg(count), parent);
            Q_UNUSED(leaf);
        }
        parent = item;
    }
    // Guards against a class name being dropped from the list unnoticed.
    EXPECT_EQ(count, 47);
    QStringList preOrder;
    // Recursion needs a named std::function captured by reference, since a lambda cannot refer to
    // itself.
    std::function<void(TreeItem*)> walk = [&](TreeItem* item) {
        preOrder.append(item->name());
        for (TreeItem* child : item->childItems())
            walk(child);
    };
    walk(&root);

    RecordingVisitor visitor;
    visitor.traversePreOrder(&root);
    // The sizes must agree before the loop, which indexes both lists with the same i: the root, 47
    // items and 15 leaves make 63.
    ASSERT_EQ(visitor.visits.size(), preOrder.size());
    for (int i = 0; i < preOrder.size(); ++i) {
        // The colon belongs to the comparison: without it, n1 would also match an entry for n10.
        EXPECT_TRUE(visitor.visits[i].startsWith(preOrder[i] + QLatin1Char(':'))) << i;
        // The leaves are not in the expected list, so their overload is checked directly. For the
        // other items the pair has to occur in that list.
        const bool leaf = preOrder[i].startsWith(QLatin1String("leaf"));
        EXPECT_TRUE(leaf ? visitor.visits[i] == preOrder[i] + QStringLiteral(":GroupItem")
                         : expected.contains(visitor.visits[i]))
            << visitor.visits[i].toStdString();
    }
}

TEST(ItemVisitor, UnknownSubclassesFallThroughToTheirBases)
{
    GroupItem root(QStringLiteral("root"));
    new PluginCloudItem(nullptr, &root); // ModelItem -> EntityItem
    // The cast gives the null argument the type QObject*, which settles the choice of constructor.
    new GridPointCloudItem(static_cast<QObject*>(nullptr), &root); // -> ... -> EntityItem
    new AmbrelSurveyTag_GroupItem(nullptr, &root); // -> GroupItem
    new IndexedMeshItem(nullptr, &root); // -> TreeItem: nothing
    new Distance2DItem(nullptr, &root); // DrawableItem -> TreeItem: nothing
    FallThroughVisitor visitor;
    visitor.traversePreOrder(&root);
    // The two entities are the plug-in item and the grid cloud. The mesh and the distance end at
    // visit(TreeItem*), which this visitor does not override, and so add to neither count.
    EXPECT_EQ(visitor.entities, 2);
    EXPECT_EQ(visitor.groups, 2); // root and the tag group

    RecordingVisitor recording;
    PluginCloudItem plugin;
    plugin.setObjectName(QStringLiteral("plugin"));
    // Dispatches a single item without a traversal. The nearest overload is the one for ModelItem,
    // so that is recorded and not the one for EntityItem further up.
    recording.processNode(&plugin);
    EXPECT_EQ(recording.visits, QStringList { QStringLiteral("plugin:ModelItem") });
}
