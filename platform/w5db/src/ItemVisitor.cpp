/*
 * Walks an item tree in pre-order and hands each item to the visit() overload for its class. The
 * walk goes from traversePreOrder() through processNode() to the item's accept(), which calls back
 * into visit() with its own type. Each default visit() passes the item on as its base class, until
 * visit(TreeItem*) ends the chain by doing nothing. A visitor can therefore handle a whole family
 * of items by overriding the overload of their common base.
 */
#include <W5Db/ItemVisitor.h>
#include <W5Db/Items.h>

#include <QPointer>

ItemVisitor::ItemVisitor(QObject* parent)
    : QObject(parent)
{ }

ItemVisitor::~ItemVisitor() = default;

namespace {

// Appends the item before its children, so a parent is always visited ahead of its descendants.
// The item must not be null.
void collectPreOrder(TreeItem* item, QList<QPointer<TreeItem>>& out)
{
    out.append(item);
    for (TreeItem* child : item->childItems())
        collectPreOrder(child, out);
}

} // namespace

void ItemVisitor::traversePreOrder(TreeItem* root)
{
    if (!root)
        return;
    // Collected first so that a visit may change the tree without derailing the walk.
    QList<QPointer<TreeItem>> order;
    collectPreOrder(root, order);
    // A QPointer turns null when its item is deleted, so items that an earlier visit destroyed are
    // skipped. Items added during the walk are not in the list and are not visited.
    for (const QPointer<TreeItem>& item : order) {
        if (item)
            processNode(item);
    }
}

// Needs a non-null item; traversePreOrder() has tested both the root and each list entry before it
// calls this.
void ItemVisitor::processNode(TreeItem* item)
{
    item->accept(this);
}

// The cast selects the base class overload. Without it the call would resolve to this same
// function and recurse without end. The same holds for the forwarding overloads that follow, so a
// cast must name a base class, never the item's own.
void ItemVisitor::visit(GCSItem* item)
{
    visit(static_cast<UCSItem*>(item));
}

void ItemVisitor::visit(UCSItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(CrossSectionItem* item)
{
    visit(static_cast<PolyLineItem*>(item));
}

void ItemVisitor::visit(DepthGrid2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

void ItemVisitor::visit(DepthMeasure2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

// A volume counts as an area first: the chain runs VolumeMeasure2DItem, AreaMeasure2DItem,
// Distance2DItem, DrawableItem, TreeItem. Handling areas therefore also catches volumes, unless
// visit(VolumeMeasure2DItem*) is overridden.
void ItemVisitor::visit(VolumeMeasure2DItem* item)
{
    visit(static_cast<AreaMeasure2DItem*>(item));
}

void ItemVisitor::visit(AreaMeasure2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

void ItemVisitor::visit(AngularDistance2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

void ItemVisitor::visit(AlignedDistance2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

void ItemVisitor::visit(LinearDistance2DItem* item)
{
    visit(static_cast<Distance2DItem*>(item));
}

void ItemVisitor::visit(Distance2DItem* item)
{
    visit(static_cast<DrawableItem*>(item));
}

void ItemVisitor::visit(Distance3DItem* item)
{
    visit(static_cast<SegmentShapeItem*>(item));
}

void ItemVisitor::visit(SegmentShapeItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(SphereItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(PointShapeItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(PlaneItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(CylinderItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(ConeItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(CircleItem* item)
{
    visit(static_cast<GeometricShapeItem*>(item));
}

void ItemVisitor::visit(GeometricShapeItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(W5TargetItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(AmbrelSurveyLayerItem* item)
{
    visit(static_cast<DrawableItem*>(item));
}

void ItemVisitor::visit(AmbrelSurveyItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(AmbrelTrajectoryItem* item)
{
    visit(static_cast<FlythroughItem*>(item));
}

void ItemVisitor::visit(FlythroughItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(PolyLineItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(OrthophotoItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(BlueprintCameraItem* item)
{
    visit(static_cast<SphereCameraItem*>(item));
}

void ItemVisitor::visit(SphereCameraItem* item)
{
    visit(static_cast<CameraItem*>(item));
}

void ItemVisitor::visit(CylinderCameraItem* item)
{
    visit(static_cast<CameraItem*>(item));
}

void ItemVisitor::visit(OrthoCameraItem* item)
{
    visit(static_cast<CameraItem*>(item));
}

void ItemVisitor::visit(PerspectiveCameraItem* item)
{
    visit(static_cast<CameraItem*>(item));
}

void ItemVisitor::visit(CameraItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(TriangleMeshesItem* item)
{
    visit(static_cast<ModelItem*>(item));
}

// A grid cloud passes through the unstructured cloud overload before it reaches ModelItem, so code
// written for unstructured clouds sees grids too.
void ItemVisitor::visit(GridPointCloudItem* item)
{
    visit(static_cast<UnstructuredPointCloudItem*>(item));
}

void ItemVisitor::visit(UnstructuredPointCloudItem* item)
{
    visit(static_cast<ModelItem*>(item));
}

void ItemVisitor::visit(ModelItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(AngleItem* item)
{
    visit(static_cast<AnnotationItem*>(item));
}

void ItemVisitor::visit(AnnotationItem* item)
{
    visit(static_cast<EntityItem*>(item));
}

void ItemVisitor::visit(EntityItem* item)
{
    visit(static_cast<DrawableItem*>(item));
}

void ItemVisitor::visit(DrawableItem* item)
{
    visit(static_cast<TreeItem*>(item));
}

// Goes straight to TreeItem, so a visitor for drawables or entities does not see the single meshes
// of a model.
void ItemVisitor::visit(IndexedMeshItem* item)
{
    visit(static_cast<TreeItem*>(item));
}

void ItemVisitor::visit(GroupItem* item)
{
    visit(static_cast<TreeItem*>(item));
}

// End of every forwarding chain: an item that no override has caught is silently ignored.
void ItemVisitor::visit(TreeItem*) { }
