/*
 * Maps points between camera-local space, where the camera looks along -z, and image space: a
 * column, a row counted from the bottom and a depth running from 0 at the near limit to 1 at the
 * far one. Perspective and orthographic cameras share one path through a 4x4 matrix and its
 * inverse, while sphere and cylinder work with azimuth and measure depth as distance from the eye.
 * Reading from XML checks a class's own attributes in locals, then lets the base check and store
 * its part, and stores its own last, so a rejected element changes nothing.
 */
#include <W5Core/Projection.h>

#include "XmlValues.h"

#include <QDomElement>

#include <cmath>

namespace {

constexpr double degrees_per_radian = 180.0 / M_PI;

// Every named attribute present and finite, read in order.
bool finite_attributes(const QDomElement& e, std::initializer_list<std::pair<const char*, double*>> values)
{
    // Room for eight values per call; the longest list in this file has five, so a longer one
    // needs a bigger buffer.
    double read[8];
    std::size_t i = 0;
    for (const auto& [name, target] : values)
        if (!w5core_xml::finite_attribute(e, name, read[i++]))
            return false;
    // Targets are written in a second pass, once the whole list has been read, so a bad last
    // attribute leaves the first targets alone too.
    i = 0;
    for (const auto& [name, target] : values)
        *target = read[i++];
    return true;
}

void set_numbers(QDomElement& e, std::initializer_list<std::pair<const char*, double>> values)
{
    for (const auto& [name, value] : values)
        e.setAttribute(QLatin1String(name), w5core_xml::number_text(value));
}

// Azimuth (0 along -z, positive towards +x) and elevation in degrees of a camera-local direction.
double azimuth_degrees(const Eigen::Vector3d& p)
{
    // Straight ahead gives 0, (1, 0, -1) gives 45, and a point straight behind lands at 180 or
    // -180 depending on the sign of x.
    return std::atan2(p.x(), -p.z()) * degrees_per_radian;
}

// The depth of -1 lies outside the 0 to 1 range of visible points. Points that are merely off the
// image can have negative coordinates as well, so a negative column alone does not identify this
// value.
const Eigen::Vector3d behind_or_undefined(-1.0, -1.0, -1.0);

} // namespace

// ---- Projection ----

Projection::~Projection() = default;

// Both numbers serve as divisors in the mappings, so callers must pass at least 1, as
// readAttributes() demands of a file.
void Projection::setResolution(int width, int height)
{
    m_width = width;
    m_height = height;
}

void Projection::writeAttributes(QDomElement& element) const
{
    element.setAttribute(QStringLiteral("width"), m_width);
    element.setAttribute(QStringLiteral("height"), m_height);
    set_numbers(element, { { "near", m_near }, { "far", m_far } });
}

bool Projection::readAttributes(const QDomElement& element)
{
    bool okWidth = false, okHeight = false;
    const int width = element.attribute(QStringLiteral("width")).toInt(&okWidth);
    const int height = element.attribute(QStringLiteral("height")).toInt(&okHeight);
    double nearPlane = 0, farPlane = 0;
    // Equal planes are refused because far - near is a divisor in the depth formulas. A negative
    // near plane passes here, which suits an orthographic view; the perspective class adds its own
    // stricter test.
    if (!okWidth || !okHeight || width < 1 || height < 1
        || !finite_attributes(element, { { "near", &nearPlane }, { "far", &farPlane } }) || !(nearPlane < farPlane))
        return false;
    m_width = width;
    m_height = height;
    m_near = nearPlane;
    m_far = farPlane;
    return true;
}

// ---- LinearProjection ----

Eigen::Vector3d LinearProjection::normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const
{
    const Eigen::Vector4d clip = getProjectionMatrix().matrix() * cameraLocal.homogeneous();
    // With w at zero the point has no finite image, so the division below must not be reached.
    if (clip.w() == 0.0)
        return behind_or_undefined;
    const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
    // Normalized coordinates run from -1 to 1, so x = 0 on an image 640 wide becomes column 320.
    // Nothing is clamped: points outside the view give values outside the image.
    return { (ndc.x() + 1.0) * 0.5 * m_width, (ndc.y() + 1.0) * 0.5 * m_height, (ndc.z() + 1.0) * 0.5 };
}

bool LinearProjection::unproject(
    double column, double rowFromBottom, double depth01, Eigen::Vector3d& cameraLocal) const
{
    // Exact reverse of the scaling in normalizedProjectedPoint(): column 320 of 640 goes back to
    // 0.
    const Eigen::Vector4d ndc(2.0 * column / m_width - 1.0, 2.0 * rowFromBottom / m_height - 1.0, 2.0 * depth01 - 1.0, 1.0);
    const Eigen::Vector4d q = getProjectionMatrix().matrix().inverse() * ndc;
    // The negated comparison also catches a NaN, and allFinite() catches what the inverse of a
    // singular matrix yields. The output point is untouched on failure.
    if (!(std::abs(q.w()) > 0.0) || !q.allFinite())
        return false;
    cameraLocal = q.head<3>() / q.w();
    return true;
}

// ---- PerspectiveProjection ----

double PerspectiveProjection::getAspectRatio() const
{
    // Without the cast, 640 / 480 would be an integer division and give 1.
    return static_cast<double>(m_width) / m_height;
}

double PerspectiveProjection::getFOVX() const
{
    // The aspect ratio scales the tangent of the half angle, not the angle itself: 90 degrees
    // vertically at a ratio of 2 gives about 126.9 degrees, not 180.
    return 2.0 * std::atan(std::tan(0.5 * m_fovy / degrees_per_radian) * getAspectRatio()) * degrees_per_radian;
}

Eigen::Projective3d PerspectiveProjection::getProjectionMatrix() const
{
    const double f = 1.0 / std::tan(0.5 * m_fovy / degrees_per_radian);
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m(0, 0) = f / getAspectRatio();
    m(1, 1) = f;
    m(2, 2) = (m_far + m_near) / (m_near - m_far);
    m(2, 3) = 2.0 * m_far * m_near / (m_near - m_far);
    // Makes w equal to -z, which is positive in front of the eye; dividing by it is what shrinks
    // distant things.
    m(3, 2) = -1.0;
    return Eigen::Projective3d(m);
}

double PerspectiveProjection::getHeight() const
{
    // Extent of the view on the near plane: near = 1 and a vertical angle of 90 degrees give 2.
    return 2.0 * m_near * std::tan(0.5 * m_fovy / degrees_per_radian);
}

double PerspectiveProjection::getWidth() const
{
    return getHeight() * getAspectRatio();
}

Eigen::Vector2d PerspectiveProjection::getPixelMetrics() const
{
    const double t = std::tan(0.5 * m_fovy / degrees_per_radian);
    // Angle in degrees covered by a pixel on the optical axis; pixels towards the border cover
    // less. For 90 degrees over 1000 rows this is 2 atan(0.001), about 0.115, rather than 0.09.
    return { 2.0 * std::atan(t * getAspectRatio() / m_width) * degrees_per_radian,
        2.0 * std::atan(t / m_height) * degrees_per_radian };
}

Eigen::Vector3d PerspectiveProjection::normalizedProjectedPoint(const Eigen::Vector3d& cameraLocal) const
{
    // At or behind the eye the division would mirror the point into the image.
    if (!(cameraLocal.z() < 0.0))
        return behind_or_undefined;
    return LinearProjection::normalizedProjectedPoint(cameraLocal);
}

void PerspectiveProjection::writeAttributes(QDomElement& element) const
{
    Projection::writeAttributes(element);
    set_numbers(element, { { "fovy", m_fovy } });
}

bool PerspectiveProjection::readAttributes(const QDomElement& element)
{
    double fovy = 0, nearPlane = 0;
    // The near plane is read here as well as in the base, because the base accepts zero and
    // negative values that a perspective division cannot use.
    if (!finite_attributes(element, { { "fovy", &fovy }, { "near", &nearPlane } }) || !(fovy > 0.0 && fovy < 180.0)
        || !(nearPlane > 0.0) || !Projection::readAttributes(element))
        return false;
    m_fovy = fovy;
    return true;
}

// ---- OrthoProjection ----

void OrthoProjection::setDimensions(double width, double height)
{
    m_viewWidth = width;
    m_viewHeight = height;
}

double OrthoProjection::getAspectRatio() const
{
    return m_viewWidth / m_viewHeight;
}

Eigen::Projective3d OrthoProjection::getProjectionMatrix() const
{
    // The last row stays (0, 0, 0, 1), so w is 1 and depth is linear: with near 0 and far 10, z =
    // -5 gives depth 0.5. Points behind the eye are projected too, with whatever depth results.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 0) = 2.0 / m_viewWidth;
    m(1, 1) = 2.0 / m_viewHeight;
    m(2, 2) = -2.0 / (m_far - m_near);
    m(2, 3) = -(m_far + m_near) / (m_far - m_near);
    return Eigen::Projective3d(m);
}

Eigen::Vector2d OrthoProjection::getPixelMetrics() const
{
    // Length per pixel, whereas the perspective and sphere versions return degrees.
    return { m_viewWidth / m_width, m_viewHeight / m_height };
}

void OrthoProjection::writeAttributes(QDomElement& element) const
{
    Projection::writeAttributes(element);
    set_numbers(element, { { "viewWidth", m_viewWidth }, { "viewHeight", m_viewHeight } });
}

bool OrthoProjection::readAttributes(const QDomElement& element)
{
    double w = 0, h = 0;
    if (!finite_attributes(element, { { "viewWidth", &w }, { "viewHeight", &h } }) || !(w > 0.0 && h > 0.0)
        || !Projection::readAttributes(element))
        return false;
    m_viewWidth = w;
    m_viewHeight = h;
    return true;
}

// ---- SphereProjection ----

Eigen::Vector2d SphereProjection::getPixelMetrics() const
{
    // The limits are stored as horizontal minimum, horizontal maximum, vertical maximum, vertical
    // minimum, so the vertical pair is in descending order.
    return { (m_limits[1] - m_limits[0]) / m_width, (m_limits[2] - m_limits[3]) / m_height };
}

Eigen::Vector3d SphereProjection::normalizedProjectedPoint(const Eigen::Vector3d& p) const
{
    const double range = p.norm();
    if (!(range > 0.0))
        return behind_or_undefined;
    const double elevation = std::atan2(p.y(), std::hypot(p.x(), p.z())) * degrees_per_radian;
    // With horizontal limits of -180 and 180 and 3600 columns, azimuth 90 falls on column 2700.
    return { (azimuth_degrees(p) - m_limits[0]) / (m_limits[1] - m_limits[0]) * m_width,
        (elevation - m_limits[3]) / (m_limits[2] - m_limits[3]) * m_height, (range - m_near) / (m_far - m_near) };
}

bool SphereProjection::unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& p) const
{
    const double azimuth = (m_limits[0] + column / m_width * (m_limits[1] - m_limits[0])) / degrees_per_radian;
    const double elevation = (m_limits[3] + rowFromBottom / m_height * (m_limits[2] - m_limits[3])) / degrees_per_radian;
    const double range = m_near + depth01 * (m_far - m_near);
    p = range
        * Eigen::Vector3d(std::cos(elevation) * std::sin(azimuth), std::sin(elevation),
            -std::cos(elevation) * std::cos(azimuth));
    // Unlike the linear version, p has already been overwritten when this returns false.
    return p.allFinite();
}

void SphereProjection::writeAttributes(QDomElement& element) const
{
    Projection::writeAttributes(element);
    set_numbers(element,
        { { "radius", m_radius }, { "horizontalMin", m_limits[0] }, { "horizontalMax", m_limits[1] },
            { "verticalMax", m_limits[2] }, { "verticalMin", m_limits[3] } });
}

bool SphereProjection::readAttributes(const QDomElement& element)
{
    double radius = 0;
    std::array<double, 4> limits {};
    // The limits must be strictly ascending since their differences are divisors. The radius only
    // has to be finite, as the mapping formulas here do not use it.
    if (!finite_attributes(element,
            { { "radius", &radius }, { "horizontalMin", &limits[0] }, { "horizontalMax", &limits[1] },
                { "verticalMax", &limits[2] }, { "verticalMin", &limits[3] } })
        || !(limits[0] < limits[1]) || !(limits[3] < limits[2]) || !Projection::readAttributes(element))
        return false;
    m_radius = radius;
    m_limits = limits;
    return true;
}

// ---- CylinderProjection ----

Eigen::Vector2d CylinderProjection::getPixelMetrics() const
{
    // Mixed units: degrees per column, but length per row.
    return { (m_end - m_start) / m_width, m_cylinderHeight / m_height };
}

Eigen::Vector3d CylinderProjection::normalizedProjectedPoint(const Eigen::Vector3d& p) const
{
    const double rho = std::hypot(p.x(), p.z());
    if (!(rho > 0.0))
        return behind_or_undefined;
    // Slides the point along its ray from the eye onto the cylinder wall and takes the height
    // there. For (0, 1, -2) and radius 10 this is 5; on a cylinder 20 high that is three quarters
    // of the way up.
    const double h = p.y() * m_radius / rho;
    return { (azimuth_degrees(p) - m_start) / (m_end - m_start) * m_width,
        (h + 0.5 * m_cylinderHeight) / m_cylinderHeight * m_height, (p.norm() - m_near) / (m_far - m_near) };
}

bool CylinderProjection::unproject(double column, double rowFromBottom, double depth01, Eigen::Vector3d& p) const
{
    const double azimuth = (m_start + column / m_width * (m_end - m_start)) / degrees_per_radian;
    const double h = rowFromBottom / m_height * m_cylinderHeight - 0.5 * m_cylinderHeight;
    const Eigen::Vector3d direction(m_radius * std::sin(azimuth), h, -m_radius * std::cos(azimuth));
    const double length = direction.norm();
    if (!(length > 0.0))
        return false;
    // The direction reaches to the wall, so it is divided by its length before being scaled to the
    // wanted distance. That matches the projection, whose depth uses the full distance and not the
    // distance from the axis.
    p = (m_near + depth01 * (m_far - m_near)) / length * direction;
    return p.allFinite();
}

void CylinderProjection::writeAttributes(QDomElement& element) const
{
    Projection::writeAttributes(element);
    set_numbers(element,
        { { "radius", m_radius }, { "thirdRadius", m_thirdRadius }, { "cylinderHeight", m_cylinderHeight },
            { "startAngle", m_start }, { "endAngle", m_end } });
}

bool CylinderProjection::readAttributes(const QDomElement& element)
{
    double radius = 0, third = 0, height = 0, start = 0, end = 0;
    // The radius must be positive, or every height would project to 0; the third radius may be any
    // finite number.
    if (!finite_attributes(element,
            { { "radius", &radius }, { "thirdRadius", &third }, { "cylinderHeight", &height },
                { "startAngle", &start }, { "endAngle", &end } })
        || !(radius > 0.0) || !(height > 0.0) || !(start < end) || !Projection::readAttributes(element))
        return false;
    m_radius = radius;
    m_thirdRadius = third;
    m_cylinderHeight = height;
    m_start = start;
    m_end = end;
    return true;
}
