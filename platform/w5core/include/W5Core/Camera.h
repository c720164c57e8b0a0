#pragma once

#include <W5Core/Entity.h>
#include <W5Core/Image.h>
#include <W5Core/Projection.h>
#include <W5Core/w5core_export.h>

#include <QtGui/QRgb>

#include <memory>

// An entity that sees through a projection; its model view places the camera frame (x right, y up,
// looking along -z) in the world.
class W5CORE_EXPORT Camera : public W5Entity
{
    Q_OBJECT
public:
    enum ProjectionType { Perspective = 0, Orthographic = 1, Spherical = 2, Cylindrical = 3 };

    ~Camera() override;

    virtual ProjectionType getProjectionType() const = 0;
    virtual Projection* getProjection() = 0;
    virtual const Projection* getProjection() const = 0;
    // New, caller owns.
    virtual Camera* clone() const = 0;

    W5Image& getImage() { return m_image; }
    const W5Image& getImage() const { return m_image; }

    // Along the viewing axis; the range for spherical and cylindrical cameras.
    double getDepthOf(const Eigen::Vector3d& global) const;
    // Normalised image coordinates in [0, 1), v from the bottom row; false outside the image, outside
    // the depth range or behind.
    bool reprojectGL(const Eigen::Vector3d& global, double& u, double& v) const;
    // Pixel coordinates (v from the bottom row), the depth and the bilinear sample of the open image;
    // false outside or when the image is not open.
    bool bilinearReprojectGL(const Eigen::Vector3d& global, double& u, double& v, double& w, QRgb& rgb) const;

    // Element "Camera" with attribute "class" and children "Pose", "Projection" and "Image".
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;
    // A new camera of the element's class; null for an invalid element.
    static Camera* createFromNode(const QDomElement& element);

protected:
    explicit Camera(QObject* parent = nullptr);
    void copyCameraTo(Camera& other) const;
    // A new camera of the class of camera with its settings.
    template<class C> static C* cloneAs(const C& camera);

private:
    W5Image m_image;
};

// Near 0.1, far 1000, a vertical field of view of 60 degrees, 1920 x 1080 pixels by default.
class W5CORE_EXPORT PerspectiveCamera : public Camera
{
    Q_OBJECT
public:
    explicit PerspectiveCamera(QObject* parent = nullptr);
    ProjectionType getProjectionType() const override { return Perspective; }
    PerspectiveProjection* getProjection() override { return &m_projection; }
    const PerspectiveProjection* getProjection() const override { return &m_projection; }
    PerspectiveCamera* clone() const override;

private:
    PerspectiveProjection m_projection;
};

class W5CORE_EXPORT OrthoCamera : public Camera
{
    Q_OBJECT
public:
    explicit OrthoCamera(QObject* parent = nullptr);
    ProjectionType getProjectionType() const override { return Orthographic; }
    OrthoProjection* getProjection() override { return &m_projection; }
    const OrthoProjection* getProjection() const override { return &m_projection; }
    OrthoCamera* clone() const override;

private:
    OrthoProjection m_projection;
};

class W5CORE_EXPORT SphereCamera : public Camera
{
    Q_OBJECT
public:
    explicit SphereCamera(QObject* parent = nullptr);
    ProjectionType getProjectionType() const override { return Spherical; }
    SphereProjection* getProjection() override { return &m_projection; }
    const SphereProjection* getProjection() const override { return &m_projection; }
    SphereCamera* clone() const override;

private:
    SphereProjection m_projection;
};

class W5CORE_EXPORT CylinderCamera : public Camera
{
    Q_OBJECT
public:
    explicit CylinderCamera(QObject* parent = nullptr);
    ProjectionType getProjectionType() const override { return Cylindrical; }
    CylinderProjection* getProjection() override { return &m_projection; }
    const CylinderProjection* getProjection() const override { return &m_projection; }
    CylinderCamera* clone() const override;

private:
    CylinderProjection m_projection;
};
