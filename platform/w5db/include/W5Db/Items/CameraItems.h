/*
 * Ties cameras and orthophotos to nodes of the project tree. CameraItem holds what the camera
 * kinds share: the projector flag, the recorded time with its offset and the drawing resources of
 * the frustum. Its subclasses add constructors and a getter for their own camera type, and
 * BlueprintCameraItem also keeps a pose and a distance, with its own writeNode() and parseNode()
 * pair. Orthophotos stand beside the cameras, directly under EntityItem, and have none of that
 * camera state.
 */
#pragma once

#include <W5Db/Items/EntityItems.h>

class Camera;
class PerspectiveCamera;
class OrthoCamera;
class CylinderCamera;
class SphereCamera;

class W5DB_EXPORT CameraItem : public EntityItem
{
    Q_OBJECT
public:
    explicit CameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    Camera* getCamera() const;
    // Checked and, for a camera with an image, the image file exists.
    bool isLoadedAndChecked() const;
    bool isProjector() const { return m_projector; }
    void setProjector(bool projector);
    double getRecordedTime() const { return m_recordedTime; }
    void setRecordedTime(double time);
    // Seconds, kept apart from the recorded time so that a correction leaves the recorded value
    // intact: 1700000000.0 with an offset of -2.5 gives a cameraTime() of 1699999997.5.
    double getTimeOffset() const { return m_timeOffset; }
    void setTimeOffset(double offset);
    // Recorded time plus offset, Unix seconds.
    double cameraTime() const { return m_recordedTime + m_timeOffset; }
    // The pointer is borrowed from the item's slot; fetch it again after
    // set_frustum_rendering_resources().
    zk::db::rendering_resources* frustum_rendering_resources() const { return m_frustumResources.get(); }
    void set_frustum_rendering_resources(zk::db::rendering_resources* resources);
    // Lines of width 2 in the item's colour id, made on first use.
    zk::db::material& frustum_material();

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    bool m_projector = false;
    double m_recordedTime = 0.0;
    double m_timeOffset = 0.0;
    zk::db::rendering_resources_slot m_frustumResources;
    std::unique_ptr<zk::db::material> m_frustumMaterial;
};

class W5DB_EXPORT PerspectiveCameraItem : public CameraItem
{
    Q_OBJECT
public:
    // A bare nullptr fits this constructor and the QObject one equally well and does not compile;
    // cast it, or pass no argument to get the QObject one.
    explicit PerspectiveCameraItem(PerspectiveCamera* camera, TreeItem* parent = nullptr);
    explicit PerspectiveCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    PerspectiveCamera* getTypedCamera() const;
};

class W5DB_EXPORT OrthoCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit OrthoCameraItem(OrthoCamera* camera, TreeItem* parent = nullptr);
    explicit OrthoCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    OrthoCamera* getTypedCamera() const;
};

class W5DB_EXPORT CylinderCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit CylinderCameraItem(CylinderCamera* camera, TreeItem* parent = nullptr);
    explicit CylinderCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    CylinderCamera* getTypedCamera() const;
};

class W5DB_EXPORT SphereCameraItem : public CameraItem
{
    Q_OBJECT
public:
    explicit SphereCameraItem(SphereCamera* camera, TreeItem* parent = nullptr);
    explicit SphereCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    SphereCamera* getTypedCamera() const;
};

class AmbrelTrajectoryItem;

// A frame of a backpack camera stream placed on its trajectory (its tree parent).
class W5DB_EXPORT BlueprintCameraItem : public SphereCameraItem
{
    Q_OBJECT
public:
    explicit BlueprintCameraItem(SphereCamera* camera, TreeItem* parent = nullptr);
    explicit BlueprintCameraItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    AmbrelTrajectoryItem* trajectory() const;
    // The recorded time, Unix seconds.
    double getTimestamp() const { return getRecordedTime(); }
    // Writes the field that cameraTime() reads, while getTimestamp() leaves the offset out:
    // timestamp 100 with offset 5 reads back as 100, but cameraTime() gives 105.
    void setTimestamp(double time) { setRecordedTime(time); }
    Eigen::Affine3d calibrationPose() const { return m_calibrationPose; }
    void setCalibrationPose(const Eigen::Affine3d& pose);
    // Metres travelled along the trajectory.
    double getDistance() const { return m_distance; }
    void setDistance(double metres);

    // Virtual calls land here instead of in CameraItem, so the inherited properties are written
    // only if this override chains to the base or writes them itself. The same goes for
    // parseNode().
    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    // Eigen leaves the rotation and translation of a default-constructed Affine3d uninitialised,
    // so this start value keeps calibrationPose() defined before a pose is set.
    Eigen::Affine3d m_calibrationPose = Eigen::Affine3d::Identity();
    double m_distance = 0.0;
};

class Orthophoto;

class W5DB_EXPORT OrthophotoItem : public EntityItem
{
    Q_OBJECT
public:
    explicit OrthophotoItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    Orthophoto* getOrthophoto() const;
};

// ItemVisitor has no overload for this class, so a visit() call with it resolves to
// visit(OrthophotoItem*).
class W5DB_EXPORT OrthoblueprintItem : public OrthophotoItem
{
    Q_OBJECT
public:
    explicit OrthoblueprintItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};
