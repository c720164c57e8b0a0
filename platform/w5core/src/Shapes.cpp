/*
 * Implements simple shapes in their own local frames: the closest point, the bounding box, and
 * writing to and reading from XML. Distances follow from each shape's closest point, and the
 * solids of revolution reduce that search to a flat profile of radius against z. ShapeMultimethods
 * takes shapes into world space to intersect plane with plane or plane with sphere, and returns
 * the result as new shapes. Triangulation2D stores vertexes and index triples as counted number
 * lists. Parsing fills local values first and touches the shape's own geometry only after every
 * check has passed.
 */
#include <W5Core/Shapes.h>
#include <W5Core/UCS.h>

#include "XmlValues.h"

#include <QDomDocument>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The unit direction of (x, y) in the XY plane, x when it has none.
Eigen::Vector2d radial_direction(const Eigen::Vector3d& p)
{
    const double rho = std::hypot(p.x(), p.y());
    // On the axis every direction is equally near on a surface of revolution, so a fixed one is as
    // good as any and avoids dividing by zero.
    return rho > 0.0 ? Eigen::Vector2d(p.x() / rho, p.y() / rho) : Eigen::Vector2d(1.0, 0.0);
}

Eigen::Vector2d closest_on_segment_2d(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
    const Eigen::Vector2d ab = b - a;
    const double len2 = ab.squaredNorm();
    // Clamping keeps the result between the ends: for a = (0, 0), b = (4, 0) and p = (6, 3), 24 /
    // 16 = 1.5 becomes 1, which is b. A segment of zero length yields a.
    const double t = len2 > 0.0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    return a + t * ab;
}

// A point of the rotational surface described in the (radius, z) half-plane, back in 3D.
Eigen::Vector3d from_half_plane(const Eigen::Vector2d& rz, const Eigen::Vector2d& direction)
{
    return { rz.x() * direction.x(), rz.x() * direction.y(), rz.y() };
}

// The closest of the profile segments (in the (radius, z) half-plane) of a rotational surface.
Eigen::Vector3d closest_on_profile(const Eigen::Vector3d& p, std::initializer_list<std::pair<Eigen::Vector2d, Eigen::Vector2d>> segments)
{
    // By symmetry the nearest surface point lies in the same half-plane through the z axis as p,
    // so the search can be done in two dimensions and turned back to p's direction at the end.
    const Eigen::Vector2d q(std::hypot(p.x(), p.y()), p.z());
    Eigen::Vector2d best = segments.begin()->first;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& [a, b] : segments) {
        const Eigen::Vector2d c = closest_on_segment_2d(q, a, b);
        const double d = (c - q).squaredNorm();
        // Strictly less, so on a tie the earlier segment in the list wins.
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return from_half_plane(best, radial_direction(p));
}

bool read_point(const QDomElement& e, const char* name, Eigen::Vector3d& out)
{
    return w5core_xml::parse_numbers(e.attribute(QLatin1String(name)), out.data(), 3);
}

// A frame whose z axis is the unit normal.
Eigen::Matrix3d frame_with_z(const Eigen::Vector3d& z)
{
    // The helper axis must not be nearly parallel to z, or the cross product would be close to
    // zero and could not be normalized reliably.
    const Eigen::Vector3d helper = std::abs(z.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    const Eigen::Vector3d x = helper.cross(z).normalized();
    Eigen::Matrix3d m;
    // The columns are x, y and z in that order; taking y as z cross x makes the frame
    // right-handed.
    m << x, z.cross(x), z;
    return m;
}

// The range of t for which origin + t direction stays inside the plane's rectangle; false when none.
bool clip_to_rectangle(const Plane& plane, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
    double& tMin, double& tMax)
{
    // Both origin and direction go through the same affine map, so a value of t means the same
    // point in the plane's frame as in the world.
    const Eigen::Affine3d toLocal = plane.safeGetGlobalCameraViewMatrix();
    const Eigen::Vector3d o = toLocal * origin;
    const Eigen::Vector3d v = toLocal.linear() * direction;
    const double half[2] = { 0.5 * plane.getSizeX(), 0.5 * plane.getSizeY() };
    for (int k = 0; k < 2; ++k) {
        // The line runs parallel to this pair of edges: it is either outside for every t, or this
        // pair sets no limit.
        if (std::abs(v[k]) < 1e-15) {
            if (std::abs(o[k]) > half[k])
                return false;
            continue;
        }
        // Values of t at the two opposite edges. With half size 1, o = -3 and v = 2 they are 1 and
        // 2; a negative v gives them in reverse order, hence the swap.
        double t0 = (-half[k] - o[k]) / v[k], t1 = (half[k] - o[k]) / v[k];
        if (t0 > t1)
            std::swap(t0, t1);
        // The range is only ever narrowed, so calls for several planes can share one pair of
        // limits.
        tMin = std::max(tMin, t0);
        tMax = std::min(tMax, t1);
    }
    // Equal limits count as a hit, so a line that just touches a corner is accepted.
    return tMin <= tMax;
}

} // namespace

// ---- GeometricShape ----

GeometricShape::GeometricShape(QObject* parent)
    : W5Entity(parent)
{ }

// Measures to whatever closestPoint() returns. For the sphere, cylinder and cone that is the
// surface, so a point inside them has a distance above zero.
double GeometricShape::squaredDistance(const Eigen::Vector3d& local) const
{
    return (closestPoint(local) - local).squaredNorm();
}

// Zero is a valid dimension, a negative one is not. The targets may be members, since they are
// assigned only after all values and the base class have been accepted.
bool GeometricShape::readDimensions(
    const QDomElement& element, std::initializer_list<std::pair<const char*, double*>> values)
{
    std::vector<double> read;
    for (const auto& [name, target] : values) {
        double v = 0.0;
        if (!w5core_xml::finite_attribute(element, name, v) || v < 0.0)
            return false;
        read.push_back(v);
    }
    if (!W5Entity::parseNode(element))
        return false;
    std::size_t i = 0;
    for (const auto& [name, target] : values)
        *target = read[i++];
    return true;
}

// ---- PointShape ----

PointShape::PointShape(const Eigen::Vector3d& point, QObject* parent)
    : GeometricShape(parent)
    , m_point(point)
{ }

void PointShape::setPoint(const Eigen::Vector3d& point)
{
    m_point = point;
}

// Takes the point through world space; without a UCS the world coordinates themselves are
// returned.
Eigen::Vector3d PointShape::XYZInUCSFrame(const UCS* ucs) const
{
    const Eigen::Vector3d global = safeLocalToGlobal(m_point);
    return ucs ? ucs->safeGlobalToLocal(global) : global;
}

Eigen::AlignedBox3d PointShape::getLocalBoundingBox() const
{
    // Both corners coincide, which Eigen treats as a box holding one point and not as an empty
    // box.
    return Eigen::AlignedBox3d(m_point, m_point);
}

QDomElement PointShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("point"), w5core_xml::numbers_text(m_point.data(), 3));
    return e;
}

bool PointShape::parseNode(const QDomElement& element)
{
    Eigen::Vector3d p;
    if (!read_point(element, "point", p) || !W5Entity::parseNode(element))
        return false;
    m_point = p;
    return true;
}

// ---- SegmentShape ----

SegmentShape::SegmentShape(QObject* parent)
    : GeometricShape(parent)
{ }

SegmentShape::SegmentShape(const Eigen::Vector3d& a, const Eigen::Vector3d& b, QObject* parent)
    : GeometricShape(parent)
    , m_a(a)
    , m_b(b)
{ }

void SegmentShape::setLocalPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    m_a = a;
    m_b = b;
}

SegmentShape::Segment3d SegmentShape::segment3Global() const
{
    return { safeLocalToGlobal(m_a), safeLocalToGlobal(m_b) };
}

Eigen::Vector3d SegmentShape::closestPoint(const Eigen::Vector3d& p) const
{
    const Eigen::Vector3d ab = m_b - m_a;
    const double len2 = ab.squaredNorm();
    const double t = len2 > 0.0 ? std::clamp((p - m_a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    return m_a + t * ab;
}

Eigen::AlignedBox3d SegmentShape::getLocalBoundingBox() const
{
    // Starting from one end and extending sorts the coordinates. Giving a and b directly as
    // corners would make an empty box whenever b is smaller in some coordinate.
    Eigen::AlignedBox3d box(m_a, m_a);
    box.extend(m_b);
    return box;
}

QDomElement SegmentShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("a"), w5core_xml::numbers_text(m_a.data(), 3));
    e.setAttribute(QStringLiteral("b"), w5core_xml::numbers_text(m_b.data(), 3));
    return e;
}

bool SegmentShape::parseNode(const QDomElement& element)
{
    Eigen::Vector3d a, b;
    if (!read_point(element, "a", a) || !read_point(element, "b", b) || !W5Entity::parseNode(element))
        return false;
    m_a = a;
    m_b = b;
    return true;
}

// ---- Plane ----

Plane::Plane(QObject* parent)
    : GeometricShape(parent)
{ }

Plane::Plane(const Eigen::Affine3d& localToWorld, double sizeX, double sizeY)
    : Plane(zk::Pose(localToWorld), sizeX, sizeY)
{ }

// The plane has no QObject parent, so whoever creates it is responsible for its lifetime.
Plane::Plane(const zk::Pose& pose, double sizeX, double sizeY)
    : GeometricShape(nullptr)
    , m_sizeX(sizeX)
    , m_sizeY(sizeY)
{
    setModelView(pose);
}

Eigen::Vector2d Plane::project(const Eigen::Vector3d& point) const
{
    // Uses the plane's own local view matrix, not the global one that intersect() works with.
    // Dropping z removes the offset along the normal, and the result is not limited to the
    // rectangle.
    return (getModelView().getLocalViewMatrix().inverse() * point).head<2>();
}

Eigen::Vector3d Plane::closestPoint(const Eigen::Vector3d& p) const
{
    // The rectangle is centred on the origin: with a size of 4, x = 3 becomes 2. The sizes must
    // not be negative, because std::clamp needs its bounds in order.
    return { std::clamp(p.x(), -0.5 * m_sizeX, 0.5 * m_sizeX), std::clamp(p.y(), -0.5 * m_sizeY, 0.5 * m_sizeY), 0.0 };
}

Eigen::AlignedBox3d Plane::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d(Eigen::Vector3d(-0.5 * m_sizeX, -0.5 * m_sizeY, 0.0),
        Eigen::Vector3d(0.5 * m_sizeX, 0.5 * m_sizeY, 0.0));
}

QDomElement Plane::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("sizeX"), w5core_xml::number_text(m_sizeX));
    e.setAttribute(QStringLiteral("sizeY"), w5core_xml::number_text(m_sizeY));
    return e;
}

bool Plane::parseNode(const QDomElement& element)
{
    return readDimensions(element, { { "sizeX", &m_sizeX }, { "sizeY", &m_sizeY } });
}

// ---- SphereShape ----

SphereShape::SphereShape(double radius, QObject* parent)
    : GeometricShape(parent)
    , m_radius(radius)
{ }

Eigen::Vector3d SphereShape::closestPoint(const Eigen::Vector3d& p) const
{
    const double n = p.norm();
    // All surface points are equally far from the centre, so the one on the x axis is picked
    // there.
    return n > 0.0 ? Eigen::Vector3d(p * (m_radius / n)) : Eigen::Vector3d(m_radius, 0.0, 0.0);
}

Eigen::AlignedBox3d SphereShape::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d(Eigen::Vector3d::Constant(-m_radius), Eigen::Vector3d::Constant(m_radius));
}

QDomElement SphereShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("radius"), w5core_xml::number_text(m_radius));
    return e;
}

bool SphereShape::parseNode(const QDomElement& element)
{
    return readDimensions(element, { { "radius", &m_radius } });
}

// ---- CylinderShape ----

CylinderShape::CylinderShape(double radius, double height, QObject* parent)
    : GeometricShape(parent)
    , m_radius(radius)
    , m_height(height)
{ }

void CylinderShape::setDimensions(double radius, double height)
{
    m_radius = radius;
    m_height = height;
}

Eigen::Vector3d CylinderShape::closestPoint(const Eigen::Vector3d& p) const
{
    const double h = 0.5 * m_height;
    // The profile runs along the bottom cap, up the side and back along the top cap. With radius 2
    // and height 4, (3, 4, 0) becomes (5, 0) in the half-plane, the side wins with (2, 0), and
    // turning back gives (1.2, 1.6, 0).
    return closest_on_profile(p,
        { { { 0.0, -h }, { m_radius, -h } }, { { m_radius, -h }, { m_radius, h } }, { { m_radius, h }, { 0.0, h } } });
}

Eigen::AlignedBox3d CylinderShape::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d(
        Eigen::Vector3d(-m_radius, -m_radius, -0.5 * m_height), Eigen::Vector3d(m_radius, m_radius, 0.5 * m_height));
}

QDomElement CylinderShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("radius"), w5core_xml::number_text(m_radius));
    e.setAttribute(QStringLiteral("height"), w5core_xml::number_text(m_height));
    return e;
}

bool CylinderShape::parseNode(const QDomElement& element)
{
    return readDimensions(element, { { "radius", &m_radius }, { "height", &m_height } });
}

// ---- ConeShape ----

ConeShape::ConeShape(double radius, double height, QObject* parent)
    : GeometricShape(parent)
    , m_radius(radius)
    , m_height(height)
{ }

void ConeShape::setDimensions(double radius, double height)
{
    m_radius = radius;
    m_height = height;
}

double ConeShape::getAperture() const
{
    // Half the opening angle at the tip, in radians: equal radius and height give pi / 4. Using
    // atan2 also copes with a height of zero.
    return std::atan2(m_radius, m_height);
}

Eigen::Vector3d ConeShape::closestPoint(const Eigen::Vector3d& p) const
{
    const double h = 0.5 * m_height;
    // The base disc lies at -h and the tip at +h, so two segments describe the cone.
    return closest_on_profile(p, { { { 0.0, -h }, { m_radius, -h } }, { { m_radius, -h }, { 0.0, h } } });
}

Eigen::AlignedBox3d ConeShape::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d(
        Eigen::Vector3d(-m_radius, -m_radius, -0.5 * m_height), Eigen::Vector3d(m_radius, m_radius, 0.5 * m_height));
}

QDomElement ConeShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("radius"), w5core_xml::number_text(m_radius));
    e.setAttribute(QStringLiteral("height"), w5core_xml::number_text(m_height));
    return e;
}

bool ConeShape::parseNode(const QDomElement& element)
{
    return readDimensions(element, { { "radius", &m_radius }, { "height", &m_height } });
}

// ---- CircleShape ----

CircleShape::CircleShape(double radius, QObject* parent)
    : GeometricShape(parent)
    , m_radius(radius)
{ }

Eigen::Vector3d CircleShape::closestPoint(const Eigen::Vector3d& p) const
{
    // The circle counts as a filled disc: for radius 2, (1, 0, 5) goes to (1, 0, 0), while (3, 0,
    // 5) goes to the rim at (2, 0, 0).
    const double rho = std::min(std::hypot(p.x(), p.y()), m_radius);
    return from_half_plane({ rho, 0.0 }, radial_direction(p));
}

Eigen::AlignedBox3d CircleShape::getLocalBoundingBox() const
{
    return Eigen::AlignedBox3d(Eigen::Vector3d(-m_radius, -m_radius, 0.0), Eigen::Vector3d(m_radius, m_radius, 0.0));
}

QDomElement CircleShape::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    e.setAttribute(QStringLiteral("radius"), w5core_xml::number_text(m_radius));
    return e;
}

bool CircleShape::parseNode(const QDomElement& element)
{
    return readDimensions(element, { { "radius", &m_radius } });
}

// ---- ShapeMultimethods ----

ShapeMultimethods* ShapeMultimethods::instance()
{
    // Created on first use and shared by all callers, who must not delete it.
    static ShapeMultimethods methods;
    return &methods;
}

ShapeMultimethods::ShapeMMResult ShapeMultimethods::intersect(const GeometricShape* a, const GeometricShape* b) const
{
    ShapeMMResult result;
    // qobject_cast gives null for another type and for a null argument, so a missing shape ends as
    // NOT_SUPPORTED.
    const auto* planeA = qobject_cast<const Plane*>(a);
    const auto* planeB = qobject_cast<const Plane*>(b);
    if (planeA && planeB) {
        const Eigen::Affine3d ta = planeA->safeGetGlobalModelViewMatrix();
        const Eigen::Affine3d tb = planeB->safeGetGlobalModelViewMatrix();
        // The third column is the plane's z axis in the world; normalizing removes any scale in
        // the matrix.
        const Eigen::Vector3d na = ta.linear().col(2).normalized(), nb = tb.linear().col(2).normalized();
        const Eigen::Vector3d direction = na.cross(nb);
        // For unit normals this is the squared sine of the angle between the planes. It is also
        // the divisor below, so nearly parallel planes are sorted out first, and coincident planes
        // count as not intersecting.
        const double det = direction.squaredNorm();
        result.intersectionRet = NO_INTERSECTION;
        if (det < 1e-24) // parallel planes
            return result;
        // The point of the line nearest to the first plane's origin, so that the numbers stay small.
        const Eigen::Vector3d pa = ta.translation(), pb = tb.translation();
        const double ca = na.dot(pa), cb = nb.dot(pb), ab = na.dot(nb);
        // Solves for the combination of both normals that meets both plane equations. With normals
        // z and x and offsets 2 and 3, the products vanish and the point is (3, 0, 2).
        const Eigen::Vector3d onLine = ((ca - cb * ab) * na + (cb - ca * ab) * nb) / det;
        // The direction is not a unit vector, so its squared length is divided out to get the
        // right step along it.
        const Eigen::Vector3d origin = onLine + (pa - onLine).dot(direction) / det * direction;
        // Starts unbounded; clipping against one rectangle and then the other leaves just the
        // stretch inside both.
        double tMin = -std::numeric_limits<double>::infinity(), tMax = std::numeric_limits<double>::infinity();
        if (!clip_to_rectangle(*planeA, origin, direction, tMin, tMax)
            || !clip_to_rectangle(*planeB, origin, direction, tMin, tMax))
            return result;
        result.intersectionRet = INTERSECTION_OK;
        result.shapes.push_back(std::make_unique<SegmentShape>(origin + tMin * direction, origin + tMax * direction));
        return result;
    }
    const Plane* plane = planeA ? planeA : planeB;
    // The sphere is looked for in whichever argument is not the plane, so the order of the
    // arguments does not matter.
    const auto* sphere = qobject_cast<const SphereShape*>(planeA ? b : a);
    if (plane && sphere) {
        const Eigen::Affine3d tp = plane->safeGetGlobalModelViewMatrix();
        const Eigen::Vector3d n = tp.linear().col(2).normalized();
        const Eigen::Vector3d centre = sphere->safeLocalToGlobal(Eigen::Vector3d::Zero());
        // Signed distance of the sphere's centre from the plane. The plane's size does not enter,
        // so it acts as unbounded here.
        const double d = n.dot(centre - tp.translation());
        const double r = sphere->getRadius();
        result.intersectionRet = NO_INTERSECTION;
        // A distance equal to the radius passes, giving a circle of radius 0 at the touching
        // point. The test also keeps the square root below from a negative argument.
        if (std::abs(d) > r)
            return result;
        Eigen::Affine3d frame = Eigen::Affine3d::Identity();
        frame.linear() = frame_with_z(n);
        // Stepping back along the normal by the signed distance puts the circle's centre on the
        // plane, on whichever side the sphere lies.
        frame.translation() = centre - d * n;
        // Pythagoras: a sphere of radius 5 cut at distance 3 gives a circle of radius 4.
        auto circle = std::make_unique<CircleShape>(std::sqrt(r * r - d * d));
        circle->setModelView(zk::Pose(frame));
        result.intersectionRet = INTERSECTION_OK;
        result.shapes.push_back(std::move(circle));
        return result;
    }
    result.intersectionRet = NOT_SUPPORTED;
    return result;
}

// ---- Triangulation2D ----

Triangulation2D::Triangulation2D(QObject* parent)
    : W5Object(parent)
{ }

QDomElement Triangulation2D::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Object::writeNode(doc);
    QDomElement v = doc.createElement(QStringLiteral("Vertexes"));
    // The reader requires this count and checks it against the text, so the two must agree.
    v.setAttribute(QStringLiteral("count"), static_cast<qulonglong>(m_vertexes.size()));
    QStringList numbers;
    for (const Eigen::Vector2d& p : m_vertexes)
        numbers << w5core_xml::numbers_text(p.data(), 2);
    v.appendChild(doc.createTextNode(numbers.join(QLatin1Char(' '))));
    e.appendChild(v);
    QDomElement t = doc.createElement(QStringLiteral("Triangles"));
    t.setAttribute(QStringLiteral("count"), static_cast<qulonglong>(m_triangles.size()));
    numbers.clear();
    for (const Triangle& tri : m_triangles)
        numbers << QStringLiteral("%1 %2 %3").arg(tri.a).arg(tri.b).arg(tri.c);
    t.appendChild(doc.createTextNode(numbers.join(QLatin1Char(' '))));
    e.appendChild(t);
    return e;
}

bool Triangulation2D::parseNode(const QDomElement& element)
{
    if (element.tagName() != QLatin1String(metaObject()->className()))
        return false;
    // Every number takes at least a character and a separator, so the text bounds the counts.
    const auto read = [](const QDomElement& e, int perItem, std::vector<double>& out) {
        bool ok = false;
        const qulonglong count = e.attribute(QStringLiteral("count")).toULongLong(&ok);
        const QString text = e.text();
        // Done before allocating, so an absurd count cannot ask for huge memory. Two points as "0
        // 0 1 0" have 7 characters, and (7 + 1) / 4 allows exactly 2. A missing element has no
        // count and fails here too.
        if (!ok || count > (static_cast<qulonglong>(text.size()) + 1) / (2 * static_cast<qulonglong>(perItem)))
            return false;
        out.assign(static_cast<std::size_t>(count) * perItem, 0.0);
        // With a count of zero there is nothing to parse, but leftover text still means a
        // mismatch.
        return count == 0 ? text.trimmed().isEmpty()
                          : w5core_xml::parse_numbers(text, out.data(), static_cast<int>(out.size()));
    };
    std::vector<double> v, t;
    if (!read(element.firstChildElement(QStringLiteral("Vertexes")), 2, v)
        || !read(element.firstChildElement(QStringLiteral("Triangles")), 3, t))
        return false;
    std::vector<Triangle> triangles(t.size() / 3);
    const double n = static_cast<double>(v.size() / 2);
    // Indices arrive as doubles and must be whole numbers below the vertex count. The negated form
    // rejects NaN as well, and without vertexes no triangle can pass.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!(t[i] >= 0.0 && t[i] < n && t[i] == std::floor(t[i])))
            return false;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        triangles[i] = { static_cast<std::uint32_t>(t[3 * i]), static_cast<std::uint32_t>(t[3 * i + 1]),
            static_cast<std::uint32_t>(t[3 * i + 2]) };
    std::vector<Eigen::Vector2d> vertexes(v.size() / 2);
    for (std::size_t i = 0; i < vertexes.size(); ++i)
        vertexes[i] = { v[2 * i], v[2 * i + 1] };
    setName(element.attribute(QStringLiteral("name")));
    m_vertexes = std::move(vertexes);
    m_triangles = std::move(triangles);
    return true;
}
