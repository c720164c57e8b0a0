#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

class UCS;

// A shape defined in its own frame; the entity's model view places it. Unit primitives drawn through
// that transform and scaled by the shape's dimensions show it.
class W5CORE_EXPORT GeometricShape : public W5Entity
{
    Q_OBJECT
public:
    virtual Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const = 0;
    virtual double squaredDistance(const Eigen::Vector3d& local) const;

protected:
    explicit GeometricShape(QObject* parent = nullptr);
    // The dimensions of a shape: attributes of its node, finite and read all or nothing.
    bool readDimensions(const QDomElement& element, std::initializer_list<std::pair<const char*, double*>> values);
};

class W5CORE_EXPORT PointShape : public GeometricShape
{
    Q_OBJECT
public:
    explicit PointShape(const Eigen::Vector3d& point = Eigen::Vector3d::Zero(), QObject* parent = nullptr);
    void setPoint(const Eigen::Vector3d& point);
    Eigen::Vector3d getPoint() const { return m_point; }
    // The global point in the UCS frame; the point itself for a null UCS.
    Eigen::Vector3d XYZInUCSFrame(const UCS* ucs) const;
    Eigen::Vector3d closestPoint(const Eigen::Vector3d&) const override { return m_point; }
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    Eigen::Vector3d m_point;
};

class W5CORE_EXPORT SegmentShape : public GeometricShape
{
    Q_OBJECT
public:
    struct Segment3d
    {
        Eigen::Vector3d A, B;
    };

    explicit SegmentShape(QObject* parent = nullptr);
    SegmentShape(const Eigen::Vector3d& a, const Eigen::Vector3d& b, QObject* parent = nullptr);
    // 0 or 1.
    Eigen::Vector3d localPoints(int i) const { return i == 0 ? m_a : m_b; }
    void setLocalPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
    Segment3d segment3Global() const;
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    Eigen::Vector3d m_a = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_b = Eigen::Vector3d::Zero();
};

// A rectangle of sizeX x sizeY centred on the origin of its frame's XY plane; normal along z.
class W5CORE_EXPORT Plane : public GeometricShape
{
    Q_OBJECT
public:
    explicit Plane(QObject* parent = nullptr);
    Plane(const Eigen::Affine3d& localToWorld, double sizeX, double sizeY);
    Plane(const zk::Pose& pose, double sizeX, double sizeY);
    double getSizeX() const { return m_sizeX; }
    double getSizeY() const { return m_sizeY; }
    // Plane coordinates of a point given in the frame the plane's pose is expressed in (the pose's
    // local matrix, without its global reference).
    Eigen::Vector2d project(const Eigen::Vector3d& point) const;
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    double m_sizeX = 1.0;
    double m_sizeY = 1.0;
};

// The sphere surface centred on the origin of its frame.
class W5CORE_EXPORT SphereShape : public GeometricShape
{
    Q_OBJECT
public:
    explicit SphereShape(double radius = 1.0, QObject* parent = nullptr);
    double getRadius() const { return m_radius; }
    void setRadius(double radius) { m_radius = radius; }
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    double m_radius;
};

// The closed surface of the cylinder around its frame's z axis, z from -height/2 to height/2.
class W5CORE_EXPORT CylinderShape : public GeometricShape
{
    Q_OBJECT
public:
    explicit CylinderShape(double radius = 1.0, double height = 1.0, QObject* parent = nullptr);
    double getRadius() const { return m_radius; }
    double getHeight() const { return m_height; }
    void setDimensions(double radius, double height);
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    double m_radius;
    double m_height;
};

// The closed surface of the cone around its frame's z axis: base of the radius at z = -height/2,
// apex at height/2.
class W5CORE_EXPORT ConeShape : public GeometricShape
{
    Q_OBJECT
public:
    explicit ConeShape(double radius = 1.0, double height = 1.0, QObject* parent = nullptr);
    double getRadius() const { return m_radius; }
    double getHeight() const { return m_height; }
    void setDimensions(double radius, double height);
    // Half the opening angle at the apex, in radians.
    double getAperture() const;
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    double m_radius;
    double m_height;
};

// The disc of the radius in its frame's XY plane, normal along z.
class W5CORE_EXPORT CircleShape : public GeometricShape
{
    Q_OBJECT
public:
    explicit CircleShape(double radius = 1.0, QObject* parent = nullptr);
    double getRadius() const { return m_radius; }
    void setRadius(double radius) { m_radius = radius; }
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const override;
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    double m_radius;
};

class W5CORE_EXPORT ShapeMultimethods
{
public:
    enum ShapeMMReturnType { INTERSECTION_OK = 0, NO_INTERSECTION = 1, NOT_SUPPORTED = 2 };
    struct ShapeMMResult
    {
        ShapeMMReturnType intersectionRet = NOT_SUPPORTED;
        std::vector<std::unique_ptr<GeometricShape>> shapes;
    };

    static ShapeMultimethods* instance();
    // Plane and plane: the segment of their line inside both rectangles (none when the rectangles do
    // not meet); plane and sphere: the circle where the sphere cuts the plane's infinite extension.
    // Results are in global coordinates (identity pose).
    ShapeMMResult intersect(const GeometricShape* a, const GeometricShape* b) const;

private:
    ShapeMultimethods() = default;
};

class W5CORE_EXPORT Triangulation2D : public W5Object
{
    Q_OBJECT
public:
    struct Triangle
    {
        std::uint32_t a = 0, b = 0, c = 0;
    };

    explicit Triangulation2D(QObject* parent = nullptr);
    void setVertexes(const std::vector<Eigen::Vector2d>& vertexes) { m_vertexes = vertexes; }
    void setTriangles(const std::vector<Triangle>& triangles) { m_triangles = triangles; }
    const std::vector<Eigen::Vector2d>& vertexes() const { return m_vertexes; }
    const std::vector<Triangle>& triangles() const { return m_triangles; }

    // Inline: counts and the numbers as text; every index must name a vertex.
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    std::vector<Eigen::Vector2d> m_vertexes;
    std::vector<Triangle> m_triangles;
};
