#pragma once

#include <W5Db/Items/EntityItems.h>

class W5DB_EXPORT CameraItem : public EntityItem
{
    Q_OBJECT
public:
    explicit CameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT PerspectiveCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit PerspectiveCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT OrthoCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit OrthoCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT CylinderCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit CylinderCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT SphereCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit SphereCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT BlueprintCameraItem : public SphereCameraItem
{
    Q_OBJECT
public:
    explicit BlueprintCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT OrthophotoItem : public EntityItem
{
    Q_OBJECT
public:
    explicit OrthophotoItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
};

class W5DB_EXPORT OrthoblueprintItem : public OrthophotoItem
{
    Q_OBJECT
public:
    explicit OrthoblueprintItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
