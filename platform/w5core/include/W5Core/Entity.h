#pragma once

#include <W5Core/Object.h>
#include <W5Core/Pose.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Geometry>

#include <mutex>

// An object placed in space by one pose, its model view (local -> global). The camera view is its
// inverse. "Safe" members lock the pose, run on any thread and never need loaded data.
class W5CORE_EXPORT W5Entity : public W5Object
{
    Q_OBJECT
public:
    explicit W5Entity(QObject* parent = nullptr);
    ~W5Entity() override;

    zk::Pose getModelView() const;
    void setModelView(const zk::Pose& pose);
    zk::Pose getCameraView() const;
    void setCameraView(const zk::Pose& view);
    void setCameraViewMatrix(const Eigen::Affine3d& localView);

    OffsetReference getGlobalReference() const;
    // Keeps the local matrix.
    void setGlobalReference(const OffsetReference& reference);
    // Keeps the global matrix.
    void translateToReference(const OffsetReference& reference);

    Eigen::Affine3d safeGetGlobalModelViewMatrix() const;
    // Keeps the reference.
    void safeSetGlobalModelViewMatrix(const Eigen::Affine3d& global);
    Eigen::Affine3d safeGetGlobalCameraViewMatrix() const;
    void safeSetGlobalCameraViewMatrix(const Eigen::Affine3d& global);
    Eigen::Vector3d safeLocalToGlobal(const Eigen::Vector3d& local) const;
    Eigen::Vector3d safeGlobalToLocal(const Eigen::Vector3d& global) const;

    virtual Eigen::AlignedBox3d getLocalBoundingBox() const;
    // Box of the eight transformed corners of the local box.
    Eigen::AlignedBox3d getGlobalBoundingBox() const;

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

Q_SIGNALS:
    void poseChanged();

private:
    void changePose(const zk::Pose& pose);

    mutable std::mutex m_poseMutex;
    zk::Pose m_modelView;
};
