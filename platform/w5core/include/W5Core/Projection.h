#pragma once

#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QtCore/QSize>

#include <array>

class QDomElement;

// How a camera maps its local frame (x right, y up, looking along -z) to pixels. Pixel columns and
// rows are counted from the left and from the bottom; pixel c covers [c, c + 1).
class W5CORE_EXPORT Projection
{
public:
    virtual ~Projection();
    virtual Projection* clone() const = 0;

    void setResolution(int width, int height);
    int getResolutionWidth() const { return m_width; }
    int getResolutionHeight() const { return m_height; }
    QSize getResolution() const { return { m_width, m_height }; }
    void setNearPlane(double nearPlane) { m_near = nearPlane; }
    void setFarPlane(double farPlane) { m_far = farPlane; }
    double getNearPlane() const { return m_near; }
    double getFarPlane() const { return m_far; }

    // The size of one pixel: degrees for angular projections, world units for orthographic ones, the
    // angles of the centre pixel for perspective ones.
    virtual Eigen::Vector2d getPixelMetrics() const = 0;
    // (column, row from the bottom, depth 0..1 between the planes); points behind a perspective
    // camera get (-1, -1, -1), so they fall outside the image and outside the depth range.
    virtual Eigen::Vector3d normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const = 0;
    // The inverse of normalizedProjectedPoint; false where it has none.
    virtual bool unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& cameraLocal) const
        = 0;
    // The distance that the depth measures: along the viewing axis, or the range for angular projections.
    virtual double depthOf(const Eigen::Vector3d& cameraLocal) const = 0;

    // Attributes of the "Projection" element of a camera; false (nothing changed) for a missing or
    // non-finite value.
    virtual void writeAttributes(QDomElement& element) const;
    virtual bool readAttributes(const QDomElement& element);

protected:
    Projection() = default;
    Projection(const Projection&) = default;
    Projection& operator=(const Projection&) = default;

    int m_width = 1920;
    int m_height = 1080;
    double m_near = 0.1;
    double m_far = 1000.0;
};

// A projection by a 4 x 4 matrix in OpenGL's convention; the matrix defines normalizedProjectedPoint.
class W5CORE_EXPORT LinearProjection : public Projection
{
public:
    virtual Eigen::Projective3d getProjectionMatrix() const = 0;
    // The view size at the near plane.
    virtual double getWidth() const = 0;
    virtual double getHeight() const = 0;

    Eigen::Vector3d normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const override;
    bool unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& cameraLocal) const override;
    double depthOf(const Eigen::Vector3d& cameraLocal) const override { return -cameraLocal.z(); }
};

class W5CORE_EXPORT PerspectiveProjection : public LinearProjection
{
public:
    static constexpr double MAX_VISUALIZATION_FOV = 170.0;

    PerspectiveProjection* clone() const override { return new PerspectiveProjection(*this); }
    void setFOVY(double degrees) { m_fovy = degrees; }
    double getFOVY() const { return m_fovy; }
    // The horizontal opening angle in degrees.
    double getFOVX() const;
    double getAspectRatio() const;

    Eigen::Projective3d getProjectionMatrix() const override;
    double getWidth() const override;
    double getHeight() const override;
    Eigen::Vector2d getPixelMetrics() const override;
    Eigen::Vector3d normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const override;

    void writeAttributes(QDomElement& element) const override;
    bool readAttributes(const QDomElement& element) override;

private:
    double m_fovy = 60.0;
};

class W5CORE_EXPORT OrthoProjection : public LinearProjection
{
public:
    OrthoProjection* clone() const override { return new OrthoProjection(*this); }
    // In world units.
    void setDimensions(double width, double height);
    double getWidth() const override { return m_viewWidth; }
    double getHeight() const override { return m_viewHeight; }
    double getAspectRatio() const;

    Eigen::Projective3d getProjectionMatrix() const override;
    Eigen::Vector2d getPixelMetrics() const override;

    void writeAttributes(QDomElement& element) const override;
    bool readAttributes(const QDomElement& element) override;

private:
    double m_viewWidth = 1.0;
    double m_viewHeight = 1.0;
};

// A panorama: columns by azimuth (0 straight ahead, positive to the right), rows by elevation.
class W5CORE_EXPORT SphereProjection : public Projection
{
public:
    SphereProjection* clone() const override { return new SphereProjection(*this); }
    void setRadius(double radius) { m_radius = radius; }
    double getRadius() const { return m_radius; }
    void setHorizontalMin(double degrees) { m_limits[0] = degrees; }
    void setHorizontalMax(double degrees) { m_limits[1] = degrees; }
    void setVerticalMax(double degrees) { m_limits[2] = degrees; }
    void setVerticalMin(double degrees) { m_limits[3] = degrees; }
    double getHorizontalMin() const { return m_limits[0]; }
    double getHorizontalMax() const { return m_limits[1]; }
    double getVerticalMax() const { return m_limits[2]; }
    double getVerticalMin() const { return m_limits[3]; }
    // Horizontal minimum, horizontal maximum, vertical maximum, vertical minimum.
    std::array<double, 4> getAngularLimits() const { return m_limits; }

    Eigen::Vector2d getPixelMetrics() const override;
    Eigen::Vector3d normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const override;
    bool unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& cameraLocal) const override;
    double depthOf(const Eigen::Vector3d& cameraLocal) const override { return cameraLocal.norm(); }

    void writeAttributes(QDomElement& element) const override;
    bool readAttributes(const QDomElement& element) override;

private:
    double m_radius = 1.0;
    std::array<double, 4> m_limits { -180.0, 180.0, 90.0, -90.0 };
};

// A cylindrical panorama around the camera's y axis: columns by azimuth, rows by the height at which
// the ray meets the cylinder of radius R (height H centred on the camera).
class W5CORE_EXPORT CylinderProjection : public Projection
{
public:
    CylinderProjection* clone() const override { return new CylinderProjection(*this); }
    void setRadius(double radius) { m_radius = radius; }
    double getRadius() const { return m_radius; }
    void setThirdRadius(double radius) { m_thirdRadius = radius; }
    double getThirdRadius() const { return m_thirdRadius; }
    void setHeight(double height) { m_cylinderHeight = height; }
    double getHeight() const { return m_cylinderHeight; }
    void setStartAngle(double degrees) { m_start = degrees; }
    double getStartAngle() const { return m_start; }
    void setEndAngle(double degrees) { m_end = degrees; }
    double getEndAngle() const { return m_end; }

    // x: the angular width of a column in degrees; y: the height of a row.
    Eigen::Vector2d getPixelMetrics() const override;
    Eigen::Vector3d normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const override;
    bool unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& cameraLocal) const override;
    double depthOf(const Eigen::Vector3d& cameraLocal) const override { return cameraLocal.norm(); }

    void writeAttributes(QDomElement& element) const override;
    bool readAttributes(const QDomElement& element) override;

private:
    double m_radius = 1.0;
    double m_thirdRadius = 0.0;
    double m_cylinderHeight = 2.0;
    double m_start = -180.0;
    double m_end = 180.0;
};
