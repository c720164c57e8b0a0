#pragma once

#include <W5Db/Items/EntityItems.h>

class W5DB_EXPORT GeometricShapeItem : public EntityItem
{
    Q_OBJECT
public:
    explicit GeometricShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT SphereItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit SphereItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT PointShapeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit PointShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT PlaneItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit PlaneItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT CylinderItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit CylinderItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT ConeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit ConeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT CircleItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit CircleItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT SegmentShapeItem : public GeometricShapeItem
{
    Q_OBJECT
public:
    explicit SegmentShapeItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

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
};

class W5DB_EXPORT AnnotationItem : public EntityItem
{
    Q_OBJECT
public:
    explicit AnnotationItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT AngleItem : public AnnotationItem
{
    Q_OBJECT
public:
    explicit AngleItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
