/*
 * Projects global points into a camera's picture, samples its image there, and copies cameras or
 * stores them as XML. A point is first taken into the camera's local frame, then the Projection
 * turns it into pixels and a normalised depth. The concrete cameras differ here only in their
 * type: their clone methods share cloneAs, and createFromNode picks the class named in the element
 * before parseNode fills it in.
 */
#include <W5Core/Camera.h>
#include <W5Core/Color.h>
#include <W5Core/Orthophoto.h>

#include <QDomDocument>

#include <memory>

Camera::Camera(QObject* parent)
    : W5Entity(parent)
{ }

Camera::~Camera() = default;

// Covers the state common to all cameras. The projection is left to cloneAs, and only the image's
// filename is handed over, not its pixels.
void Camera::copyCameraTo(Camera& other) const
{
    other.setName(name());
    other.setModelView(getModelView());
    other.m_image.setFilename(m_image.getFilename());
}

template<class C> C* Camera::cloneAs(const C& camera)
{
    // Created without passing a parent, so whoever asked for the clone has to take care of its
    // lifetime.
    auto* copy = new C();
    camera.copyCameraTo(*copy);
    *copy->getProjection() = *camera.getProjection();
    return copy;
}

double Camera::getDepthOf(const Eigen::Vector3d& global) const
{
    return getProjection()->depthOf(safeGlobalToLocal(global));
}

bool Camera::reprojectGL(const Eigen::Vector3d& global, double& u, double& v) const
{
    const Projection* p = getProjection();
    const Eigen::Vector3d n = p->normalizedProjectedPoint(safeGlobalToLocal(global));
    // Pixels become fractions of the resolution: x = 1000 at a width of 4000 gives u = 0.25. The
    // ranges are half open, so x = 4000 gives 1.0 and is outside. Both outputs are written even
    // when the result is false.
    u = n.x() / p->getResolutionWidth();
    v = n.y() / p->getResolutionHeight();
    return u >= 0.0 && u < 1.0 && v >= 0.0 && v < 1.0 && n.z() >= 0.0 && n.z() <= 1.0;
}

bool Camera::bilinearReprojectGL(const Eigen::Vector3d& global, double& u, double& v, double& w, QRgb& rgb) const
{
    if (!m_image.isLoaded())
        return false;
    // The same test as reprojectGL, with the point taken into the camera's frame once.
    const Projection* p = getProjection();
    const Eigen::Vector3d n = p->normalizedProjectedPoint(safeGlobalToLocal(global));
    const double nu = n.x() / p->getResolutionWidth();
    const double nv = n.y() / p->getResolutionHeight();
    // Written as a negated condition so that a NaN coordinate, which fails every comparison, is
    // rejected too. The outputs are still untouched at this point.
    if (!(nu >= 0.0 && nu < 1.0 && nv >= 0.0 && nv < 1.0 && n.z() >= 0.0 && n.z() <= 1.0))
        return false;
    // Unlike in reprojectGL, u and v leave here in pixels of the projection's resolution, and w
    // carries the normalised depth.
    u = nu * p->getResolutionWidth();
    v = nv * p->getResolutionHeight();
    w = n.z();
    // The image may have another size than the resolution; its rows count from the top and its pixel
    // centres sit at whole coordinates.
    const QImage image = m_image.getImage();
    // For a 2000 x 1000 image, nu = nv = 0.25 samples column 499.5 and row 749.5.
    rgb = W5Color::BilinearFilterImage(image, nu * image.width() - 0.5, (1.0 - nv) * image.height() - 0.5);
    return true;
}

QDomElement Camera::writeNode(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("Camera"));
    // createFromNode chooses the type by this string and parseNode insists on it, so renaming a
    // camera class makes files already written unreadable.
    e.setAttribute(QStringLiteral("class"), QString::fromLatin1(metaObject()->className()));
    e.setAttribute(QStringLiteral("name"), name());
    e.appendChild(getModelView().writeNode(doc));
    QDomElement projection = doc.createElement(QStringLiteral("Projection"));
    getProjection()->writeAttributes(projection);
    e.appendChild(projection);
    QDomElement image = doc.createElement(QStringLiteral("Image"));
    image.setAttribute(QStringLiteral("file"), m_image.getFilename());
    e.appendChild(image);
    return e;
}

bool Camera::parseNode(const QDomElement& element)
{
    if (element.tagName() != QLatin1String("Camera")
        || element.attribute(QStringLiteral("class")) != QLatin1String(metaObject()->className()))
        return false;
    // Starts from the current pose, so an element without a Pose child leaves it as it is. A
    // missing Projection, in contrast, rejects the whole element.
    zk::Pose pose = getModelView();
    const QDomElement poseElement = element.firstChildElement(QStringLiteral("Pose"));
    if (!poseElement.isNull() && !pose.parseNode(poseElement))
        return false;
    const QDomElement projection = element.firstChildElement(QStringLiteral("Projection"));
    // Tried on a copy first, so that a camera is changed only by a valid element.
    const std::unique_ptr<Projection> trial(getProjection()->clone());
    if (projection.isNull() || !trial->readAttributes(projection))
        return false;
    // The same attributes were just accepted by the trial copy, so the result is not tested again.
    // From here on the camera is being changed and nothing returns false.
    getProjection()->readAttributes(projection);
    setName(element.attribute(QStringLiteral("name")));
    setModelView(pose);
    // Without an Image child the attribute reads as an empty string, which clears the filename.
    m_image.setFilename(element.firstChildElement(QStringLiteral("Image")).attribute(QStringLiteral("file")));
    return true;
}

Camera* Camera::createFromNode(const QDomElement& element)
{
    const QString cls = element.attribute(QStringLiteral("class"));
    std::unique_ptr<Camera> camera;
    if (cls == QLatin1String(PerspectiveCamera::staticMetaObject.className()))
        camera = std::make_unique<PerspectiveCamera>();
    else if (cls == QLatin1String(OrthoCamera::staticMetaObject.className()))
        camera = std::make_unique<OrthoCamera>();
    else if (cls == QLatin1String(SphereCamera::staticMetaObject.className()))
        camera = std::make_unique<SphereCamera>();
    else if (cls == QLatin1String(CylinderCamera::staticMetaObject.className()))
        camera = std::make_unique<CylinderCamera>();
    else if (cls == QLatin1String(Orthoblueprint::staticMetaObject.className()))
        camera = std::make_unique<Orthoblueprint>();
    else if (cls == QLatin1String(Orthophoto::staticMetaObject.className()))
        camera = std::make_unique<Orthophoto>();
    // An unknown class name leaves the pointer null, and a camera that fails to parse is freed by
    // the unique_ptr. On success the caller takes ownership.
    if (!camera || !camera->parseNode(element))
        return nullptr;
    return camera.release();
}

PerspectiveCamera::PerspectiveCamera(QObject* parent)
    : Camera(parent)
{ }

PerspectiveCamera* PerspectiveCamera::clone() const
{
    return cloneAs(*this);
}

OrthoCamera::OrthoCamera(QObject* parent)
    : Camera(parent)
{ }

OrthoCamera* OrthoCamera::clone() const
{
    return cloneAs(*this);
}

SphereCamera::SphereCamera(QObject* parent)
    : Camera(parent)
{ }

SphereCamera* SphereCamera::clone() const
{
    return cloneAs(*this);
}

CylinderCamera::CylinderCamera(QObject* parent)
    : Camera(parent)
{ }

CylinderCamera* CylinderCamera::clone() const
{
    return cloneAs(*this);
}
