/*
 * Lets code act on project items according to their class without casting them itself. An item's
 * accept() takes the visitor, and overload resolution on the item's own type picks the visit() to
 * run, from where the item climbs its base classes towards TreeItem. A whole subtree goes through
 * traversePreOrder(), a single item through its accept(). The item classes are only declared here,
 * so code that converts between their pointers has to include W5Db/Items.h.
 */
#pragma once

#include <W5Db/w5db_export.h>

#include <QObject>

class GCSItem;
class UCSItem;
class CrossSectionItem;
class DepthGrid2DItem;
class DepthMeasure2DItem;
class VolumeMeasure2DItem;
class AreaMeasure2DItem;
class AngularDistance2DItem;
class AlignedDistance2DItem;
class LinearDistance2DItem;
class Distance2DItem;
class Distance3DItem;
class SegmentShapeItem;
class SphereItem;
class PointShapeItem;
class PlaneItem;
class CylinderItem;
class ConeItem;
class CircleItem;
class GeometricShapeItem;
class W5TargetItem;
class AmbrelSurveyLayerItem;
class AmbrelSurveyItem;
class AmbrelTrajectoryItem;
class FlythroughItem;
class PolyLineItem;
class OrthophotoItem;
class BlueprintCameraItem;
class SphereCameraItem;
class CylinderCameraItem;
class OrthoCameraItem;
class PerspectiveCameraItem;
class CameraItem;
class TriangleMeshesItem;
class GridPointCloudItem;
class UnstructuredPointCloudItem;
class ModelItem;
class AngleItem;
class AnnotationItem;
class EntityItem;
class DrawableItem;
class IndexedMeshItem;
class GroupItem;
class TreeItem;

// Double dispatch over the item classes. Each overload passes the item on to the overload of its base
// class, so a visitor overrides only the classes it cares about; visit(TreeItem*) does nothing.
class W5DB_EXPORT ItemVisitor : public QObject
{
    Q_OBJECT
public:
    // With a parent the visitor is deleted along with it, as any QObject is, so one that lives on
    // the stack is best built without.
    explicit ItemVisitor(QObject* parent = nullptr);
    ~ItemVisitor() override;

    // Visits root, then its descendants in tree order. Items deleted by an earlier visit are skipped.
    void traversePreOrder(TreeItem* root);
    virtual void processNode(TreeItem* item);

    // An override that does not call the base overload ends the climb there. A GCSItem goes on to
    // UCSItem, EntityItem, DrawableItem and TreeItem, so a visitor that overrides only
    // visit(UCSItem*) receives it too. Overriding one visit() hides the others from calls made
    // through the subclass, which needs a using declaration for ItemVisitor::visit to reach them;
    // calls through an ItemVisitor pointer are not affected.
    virtual void visit(GCSItem* item);
    virtual void visit(UCSItem* item);
    virtual void visit(CrossSectionItem* item);
    virtual void visit(DepthGrid2DItem* item);
    virtual void visit(DepthMeasure2DItem* item);
    // The climb is AreaMeasure2DItem, Distance2DItem, DrawableItem, TreeItem, so
    // visit(EntityItem*) is not reached.
    virtual void visit(VolumeMeasure2DItem* item);
    virtual void visit(AreaMeasure2DItem* item);
    virtual void visit(AngularDistance2DItem* item);
    virtual void visit(AlignedDistance2DItem* item);
    virtual void visit(LinearDistance2DItem* item);
    virtual void visit(Distance2DItem* item);
    virtual void visit(Distance3DItem* item);
    virtual void visit(SegmentShapeItem* item);
    virtual void visit(SphereItem* item);
    virtual void visit(PointShapeItem* item);
    virtual void visit(PlaneItem* item);
    virtual void visit(CylinderItem* item);
    virtual void visit(ConeItem* item);
    virtual void visit(CircleItem* item);
    virtual void visit(GeometricShapeItem* item);
    virtual void visit(W5TargetItem* item);
    virtual void visit(AmbrelSurveyLayerItem* item);
    virtual void visit(AmbrelSurveyItem* item);
    virtual void visit(AmbrelTrajectoryItem* item);
    virtual void visit(FlythroughItem* item);
    virtual void visit(PolyLineItem* item);
    virtual void visit(OrthophotoItem* item);
    virtual void visit(BlueprintCameraItem* item);
    virtual void visit(SphereCameraItem* item);
    virtual void visit(CylinderCameraItem* item);
    virtual void visit(OrthoCameraItem* item);
    virtual void visit(PerspectiveCameraItem* item);
    virtual void visit(CameraItem* item);
    virtual void visit(TriangleMeshesItem* item);
    virtual void visit(GridPointCloudItem* item);
    virtual void visit(UnstructuredPointCloudItem* item);
    virtual void visit(ModelItem* item);
    virtual void visit(AngleItem* item);
    virtual void visit(AnnotationItem* item);
    virtual void visit(EntityItem* item);
    virtual void visit(DrawableItem* item);
    // IndexedMeshItem derives straight from TreeItem, so an override of visit(DrawableItem*) does
    // not receive it.
    virtual void visit(IndexedMeshItem* item);
    virtual void visit(GroupItem* item);
    virtual void visit(TreeItem* item);
};
