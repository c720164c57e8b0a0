#pragma once
#include <gte/gte_export.h>

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace gte {

template<class Real> class ConvexHull2;

// Convex hull of 2-D points as input indices, counter-clockwise, with exact orientation tests.
template<> class GTE_EXPORT ConvexHull2<double>
{
public:
    // epsilon decides the dimension relative to the spread of the points: 0 when no coordinate
    // spans more than epsilon, 1 when every point lies within epsilon x that span of the line
    // through the two extreme points, else 2. True when the hull is two-dimensional.
    bool operator()(const std::vector<Eigen::Vector2d>& points, double epsilon);

    int GetDimension() const { return m_dimension; }
    // The hull's vertices, counter-clockwise, without points inside edges; empty below dimension 2.
    const std::vector<std::size_t>& GetHull() const { return m_hull; }

private:
    int m_dimension = 0;
    std::vector<std::size_t> m_hull;
};

} // namespace gte
