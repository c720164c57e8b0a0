#include <W5Core/Entity.h>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

W5Entity::W5Entity(QObject* parent) : W5Object(parent)
{
}

W5Entity::~W5Entity() = default;

zk::Pose W5Entity::getModelView() const
{
    std::lock_guard lock(m_poseMutex);
    return m_modelView;
}

void W5Entity::changePose(const zk::Pose& pose)
{
    {
        std::lock_guard lock(m_poseMutex);
        if (m_modelView == pose)
            return;
        m_modelView = pose;
    }
    setModifiedAttributes();
    Q_EMIT poseChanged();
}

void W5Entity::setModelView(const zk::Pose& pose)
{
    changePose(pose);
}

zk::Pose W5Entity::getCameraView() const
{
    zk::Pose view = getModelView();
    view.setLocalViewMatrix(view.getLocalViewMatrix().inverse(Eigen::Affine));
    return view;
}

void W5Entity::setCameraView(const zk::Pose& view)
{
    zk::Pose model = view;
    model.setLocalViewMatrix(view.getLocalViewMatrix().inverse(Eigen::Affine));
    changePose(model);
}

void W5Entity::setCameraViewMatrix(const Eigen::Affine3d& localView)
{
    zk::Pose model = getModelView();
    model.setLocalViewMatrix(localView.inverse(Eigen::Affine));
    changePose(model);
}

OffsetReference W5Entity::getGlobalReference() const
{
    return getModelView().getGlobalReference();
}

void W5Entity::setGlobalReference(const OffsetReference& reference)
{
    zk::Pose pose = getModelView();
    pose.setGlobalReference(reference);
    changePose(pose);
}

void W5Entity::translateToReference(const OffsetReference& reference)
{
    zk::Pose target;
    target.setGlobalReference(reference);
    changePose(getModelView().makeSameReferenceFrom(target));
}

Eigen::Affine3d W5Entity::safeGetGlobalModelViewMatrix() const
{
    return getModelView().getGlobalViewMatrix();
}

void W5Entity::safeSetGlobalModelViewMatrix(const Eigen::Affine3d& global)
{
    zk::Pose pose = getModelView();
    pose.setLocalViewMatrix(pose.getGlobalReference().getOffsetAsMatrix().inverse(Eigen::Affine) * global);
    changePose(pose);
}

Eigen::Affine3d W5Entity::safeGetGlobalCameraViewMatrix() const
{
    return safeGetGlobalModelViewMatrix().inverse(Eigen::Affine);
}

void W5Entity::safeSetGlobalCameraViewMatrix(const Eigen::Affine3d& global)
{
    safeSetGlobalModelViewMatrix(global.inverse(Eigen::Affine));
}

Eigen::Vector3d W5Entity::safeLocalToGlobal(const Eigen::Vector3d& local) const
{
    return getModelView().fromLocalToGlobalCoordinates(local);
}

Eigen::Vector3d W5Entity::safeGlobalToLocal(const Eigen::Vector3d& global) const
{
    return getModelView().fromGlobalToLocalCoordinates(global);
}

Eigen::AlignedBox3d W5Entity::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d();
}

Eigen::AlignedBox3d W5Entity::getGlobalBoundingBox() const
{
    const Eigen::AlignedBox3d local = getLocalBoundingBox();
    Eigen::AlignedBox3d global;
    if (local.isEmpty())
        return global;
    const zk::Pose pose = getModelView();
    for (int corner = 0; corner < 8; ++corner)
        global.extend(pose.fromLocalToGlobalCoordinates(local.corner(static_cast<Eigen::AlignedBox3d::CornerType>(corner))));
    return global;
}

QDomElement W5Entity::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Object::writeNode(doc);
    e.appendChild(getModelView().writeNode(doc));
    return e;
}

bool W5Entity::parseNode(const QDomElement& element)
{
    if (!W5Object::parseNode(element))
        return false;
    const QDomElement poseElement = element.firstChildElement(QStringLiteral("Pose"));
    if (poseElement.isNull())
        return true;
    zk::Pose pose = getModelView();
    if (!pose.parseNode(poseElement))
        return false;
    changePose(pose);
    return true;
}
