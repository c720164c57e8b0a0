#pragma once

#include <W5Db/Items/EntityItems.h>

class Flythrough;

class W5DB_EXPORT FlythroughItem : public EntityItem
{
    Q_OBJECT
public:
    explicit FlythroughItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
    // Null when the item holds no flythrough.
    Flythrough* getFlythrough() const;
};

class W5DB_EXPORT AmbrelTrajectoryItem : public FlythroughItem
{
    Q_OBJECT
public:
    explicit AmbrelTrajectoryItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AmbrelSurveyItem : public EntityItem
{
    Q_OBJECT
public:
    explicit AmbrelSurveyItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT AmbrelSurveyLayerItem : public DrawableItem
{
    Q_OBJECT
public:
    explicit AmbrelSurveyLayerItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};
