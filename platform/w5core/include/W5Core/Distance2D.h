/*
 * Defines a small hierarchy of measurement records, one class for each way of measuring, over an
 * abstract base that holds the pose and the XML entry points. A record gets its values in its
 * constructor and offers only getters, so changing a measure means building a new record. Saving
 * goes through writeNode, with writeValues as the hook where a subclass adds its own values;
 * createFromNode goes the other way and returns the matching subclass through a base pointer.
 * Callers tell the subclasses apart by type().
 */
#pragma once
// The project's 2D measure records of an orthophoto: plain values in the measure frame (metres from
// the image centre, y upward), each with its pose from that frame into the orthophoto's frame.
#include <W5Core/w5core_export.h>

#include <Eigen/Geometry>

#include <map>
#include <utility>
#include <vector>

// Forward declarations keep the Qt XML headers out of this one; code that calls writeNode or
// createFromNode must include them itself, since QDomElement is returned by value.
class QDomDocument;
class QDomElement;

class W5CORE_EXPORT Distance2D
{
public:
    // Ground sizes in metres that a scale factor of 1 stands for.
    static constexpr float MEASURE_POINTER_SIZE = 0.05f;
    // A scale factor of 2 makes the label 0.20 m high on the ground.
    static constexpr float MEASURE_LABEL_HEIGHT = 0.10f;
    static constexpr float MEASURE_LABEL_OFFSET = 0.05f;

    // type() returns these numbers as a plain int and the saved element carries the kind, so add
    // new kinds at the end instead of renumbering.
    enum Kind { Linear = 0, Aligned = 1, Angle = 2, Area = 3, Volume = 4, Depth = 5, Grid = 6 };

    explicit Distance2D(const Eigen::Affine3d& pose)
        : m_pose(pose)
    { }
    // Virtual because owners delete records through the base pointer that createFromNode hands
    // them.
    virtual ~Distance2D();

    // 0 linear, 1 aligned, 2 angle, 3 area, 4 volume, 5 depth, 6 depth grid.
    virtual int type() const = 0;
    Eigen::Affine3d pose() const { return m_pose; }

    // Element "Distance2D" with the kind in "type", the pose and the kind's values.
    virtual QDomElement writeNode(QDomDocument& doc) const;
    // A new record (the caller owns it), or null for an element of another name, an unknown kind or
    // values that do not read.
    static Distance2D* createFromNode(const QDomElement& element);

protected:
    virtual void writeValues(QDomDocument& doc, QDomElement& element) const = 0;

private:
    // Eigen may demand more than the default alignment for this matrix; plain new respects that
    // from C++17 on.
    Eigen::Affine3d m_pose;
};

class W5CORE_EXPORT LinearDistance2D : public Distance2D
{
public:
    enum Direction { Vertical = 0, Horizontal = 1 };
    LinearDistance2D(std::pair<float, float> anchorPoint, float height, Direction direction, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_anchor(anchorPoint)
        , m_height(height)
        , m_direction(direction)
    { }
    int type() const override { return Linear; }
    std::pair<float, float> anchorPoint() const { return m_anchor; }
    float height() const { return m_height; }
    Direction direction() const { return m_direction; }
    // The measured extent along the direction.
    float width() const;
    // The height is the offset of the dimension line, not the measured value, which is width().
    float lineOffset() const { return m_height; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    // No width is stored, so width() has to be derived from these three values.
    std::pair<float, float> m_anchor;
    float m_height;
    Direction m_direction;
};

class W5CORE_EXPORT AlignedDistance2D : public Distance2D
{
public:
    AlignedDistance2D(float width, float height, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_width(width)
        , m_height(height)
    { }
    int type() const override { return Aligned; }
    float width() const { return m_width; }
    float height() const { return m_height; }
    // The measured value: a record built with width 2.5 and height 0.3 has length() 2.5 and
    // lineOffset() 0.3.
    float length() const { return m_width; }
    float lineOffset() const { return m_height; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    float m_width;
    float m_height;
};

class W5CORE_EXPORT AngularDistance2D : public Distance2D
{
public:
    // Four floats in a row: the compiler cannot catch swapped arguments, so keep to this order.
    AngularDistance2D(float radius, float internalRadius, float start, float span, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_radius(radius)
        , m_internalRadius(internalRadius)
        , m_start(start)
        , m_span(span)
    { }
    int type() const override { return Angle; }
    float radius() const { return m_radius; }
    float internalRadius() const { return m_internalRadius; }
    float startAngle() const { return m_start; }
    float spanAngle() const { return m_span; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    float m_radius;
    float m_internalRadius;
    float m_start;
    float m_span;
};

class W5CORE_EXPORT AreaMeasure2D : public Distance2D
{
public:
    // The outline is taken by value and moved in, so a caller passing a temporary pays for no
    // copy. An empty outline is accepted as it is.
    AreaMeasure2D(std::vector<std::pair<float, float>> points, std::pair<float, float> textPoint, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_points(std::move(points))
        , m_textPoint(textPoint)
    { }
    int type() const override { return Area; }
    // The reference is valid only as long as the record lives.
    const std::vector<std::pair<float, float>>& points() const { return m_points; }
    std::pair<float, float> textPoint() const { return m_textPoint; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    std::vector<std::pair<float, float>> m_points;
    std::pair<float, float> m_textPoint;
};

// A volume is also an AreaMeasure2D, so a dynamic_cast to the area class succeeds for both;
// compare type() to tell them apart.
class W5CORE_EXPORT VolumeMeasure2D : public AreaMeasure2D
{
public:
    VolumeMeasure2D(std::vector<std::pair<float, float>> points, std::pair<float, float> textPoint, double depth,
        const Eigen::Affine3d& pose)
        : AreaMeasure2D(std::move(points), textPoint, pose)
        , m_depth(depth)
    { }
    int type() const override { return Volume; }
    double depth() const { return m_depth; }

protected:
    // The area class already implements this, so the compiler would not ask for the override;
    // without it the depth would be missing from the saved element.
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    double m_depth;
};

class W5CORE_EXPORT DepthMeasure2D : public Distance2D
{
public:
    DepthMeasure2D(float depth, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_depth(depth)
    { }
    int type() const override { return Depth; }
    float depth() const { return m_depth; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    // Single precision here, while VolumeMeasure2D keeps its depth as a double.
    float m_depth;
};

class W5CORE_EXPORT DepthGrid2D : public Distance2D
{
public:
    enum Sampling_Method { single = 0, average = 1, median = 2, lowest = 3, highest = 4 };
    using cell_map = std::map<std::pair<int, int>, float>;
    DepthGrid2D(double spacing, double radius, Sampling_Method method, cell_map cells, const Eigen::Affine3d& pose)
        : Distance2D(pose)
        , m_spacing(spacing)
        , m_radius(radius)
        , m_method(method)
        , m_cells(std::move(cells))
    { }
    int type() const override { return Grid; }
    double spacing() const { return m_spacing; }
    double radius() const { return m_radius; }
    Sampling_Method sampling_method() const { return m_method; }
    // Look cells up with find(): the map is const, so operator[] is unavailable, and at() throws
    // for an absent key.
    const cell_map& cells() const { return m_cells; }

protected:
    void writeValues(QDomDocument& doc, QDomElement& element) const override;

private:
    double m_spacing;
    double m_radius;
    Sampling_Method m_method;
    // Sparse storage: only cells put in the map exist. Iteration runs by the first index, then the
    // second, so (0, 5) comes before (1, 0).
    cell_map m_cells;
};
