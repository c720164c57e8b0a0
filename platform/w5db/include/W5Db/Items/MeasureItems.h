#pragma once

#include <W5Db/Items/EntityItems.h>

class W5DB_EXPORT Distance2DItem : public DrawableItem
{
    Q_OBJECT
public:
    explicit Distance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT LinearDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit LinearDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AlignedDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AlignedDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AngularDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AngularDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AreaMeasure2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AreaMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT VolumeMeasure2DItem : public AreaMeasure2DItem
{
    Q_OBJECT
public:
    explicit VolumeMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT DepthMeasure2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit DepthMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT DepthGrid2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit DepthGrid2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
