/*
 * Tree items that put geometric shapes, targets and annotations into the project tree. Each class
 * builds on EntityItem, which is handed the wrapped object as a QObject, and adds a typed accessor
 * or inherits one from its base. A visitor reaches the concrete class through accept, while
 * drawing goes through createMaterial, which hands a material owned by the caller to the base
 * class machinery. The shape classes with their own geometry each supply a material; the more
 * specialised measurement items reuse their parent's.
 */
#pragma once

#include <W5Db/Items/EntityItems.h>

// Forward declarations suffice because only pointers to these types appear here. Code that calls
// into a returned shape, or passes one where a QObject pointer is expected, must include that
// shape's own header.
class Annotation;
class W5TargetEntity;
class GeometricShape;
class SphereShape;
class PointShape;
class Plane;
class CylinderShape;
class ConeShape;
class CircleShape;
class SegmentShape;

class W5DB_EXPORT GeometricShapeItem : public EntityItem
{
    Q_OBJECT
public:
    // Both arguments default to null, so an item can exist before it has an object or a place in
    // the tree.
    explicit GeometricShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    // Every subclass overrides this again; one that did not would be visited as its base class.
    void accept(ItemVisitor* visitor) override;
    // The shape items below declare no icon of their own, so this one serves them all.
    QIcon icon() const override;

    GeometricShape* geometricShape() const;
};

class W5DB_EXPORT SphereItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    // A SphereShape pointer selects this overload, and a call without arguments selects the
    // QObject one. A bare nullptr fits both equally and does not compile; the other shape items
    // with two constructors behave the same way.
    explicit SphereItem(SphereShape* shape, TreeItem* parent = nullptr);
    explicit SphereItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    SphereShape* sphere() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT PointShapeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit PointShapeItem(PointShape* shape, TreeItem* parent = nullptr);
    explicit PointShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    PointShape* pointShape() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT PlaneItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit PlaneItem(Plane* shape, TreeItem* parent = nullptr);
    explicit PlaneItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    Plane* plane() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT CylinderItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit CylinderItem(CylinderShape* shape, TreeItem* parent = nullptr);
    explicit CylinderItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    CylinderShape* cylinder() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT ConeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit ConeItem(ConeShape* shape, TreeItem* parent = nullptr);
    explicit ConeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    ConeShape* cone() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT CircleItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit CircleItem(CircleShape* shape, TreeItem* parent = nullptr);
    explicit CircleItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    CircleShape* circle() const;

protected:
    // The shape material of this kind (zk::db::shape_material).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT SegmentShapeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit SegmentShapeItem(SegmentShape* shape, TreeItem* parent = nullptr);
    explicit SegmentShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    SegmentShape* segmentShape() const;
    // A segment measured from a point picked so far: both ends differ from the default.
    bool hasStartPoint() const;
    bool hasEndPoint() const;

protected:
    // Lines in the colour id (zk::db::ambient_color_technique of kind 2).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

// Adds only its own visitor entry to the segment item: the end point tests, the accessor and the
// line material are inherited. Constructors are not, so a segment is passed here as a plain
// QObject.
class W5DB_EXPORT Distance3DItem : public SegmentShapeItem
{
    Q_OBJECT
public:
    explicit Distance3DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT W5TargetItem : public EntityItem
{
    Q_OBJECT
public:
    explicit W5TargetItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
    W5TargetEntity* getTargetEntity() const;
    // The coordinate getters return by value, so changing a result does not move the target.
    Eigen::Vector3d getLocalCoords() const;
    Eigen::Vector3d getGlobalCoords() const;
    // In the project's current UCS; global without a project.
    Eigen::Vector3d getUCSCoords() const;

protected:
    // A point marker (zk::db::shape_material of kind 0).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT AnnotationItem : public EntityItem
{
    Q_OBJECT
public:
    explicit AnnotationItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
    Annotation* getAnnotation() const;

protected:
    // A point marker (zk::db::shape_material of kind 0).
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

// Differs from a plain annotation only in how visitors see it; icon, accessor and point marker
// come from AnnotationItem.
class W5DB_EXPORT AngleItem : public AnnotationItem
{
    Q_OBJECT
public:
    explicit AngleItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
