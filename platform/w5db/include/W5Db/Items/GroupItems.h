/*
 * Provides the folder nodes of the project tree, a general one and two subclasses that add no
 * state of their own, only a distinct class.
 */
#pragma once

#include <W5Db/TreeItem.h>

// An item without an object that holds other items.
class W5DB_EXPORT GroupItem : public TreeItem
{
    Q_OBJECT
public:
    explicit GroupItem(const QString& name, TreeItem* parent = nullptr);
    explicit GroupItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

// ItemVisitor has no overload for this class or PointShapes_GroupItem; visit() resolves to the
// GroupItem one.
class W5DB_EXPORT AmbrelSurveyTag_GroupItem : public GroupItem
{
    Q_OBJECT
public:
    explicit AmbrelSurveyTag_GroupItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT PointShapes_GroupItem : public GroupItem
{
    Q_OBJECT
public:
    explicit PointShapes_GroupItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
