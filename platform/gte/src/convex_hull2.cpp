/*
 * Finds the hull in two stages: a floating-point tolerance test settles the dimension, and only
 * input judged two-dimensional goes on to CGAL. Both stages run over a list of the finite points'
 * indices, so the hull comes out as positions in the caller's list. Every call resets the stored
 * result first, which leaves the hull empty on each early return.
 */
#include <gte/convex_hull2.hpp>

#include <CGAL/Convex_hull_traits_adapter_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/convex_hull_2.h>
#include <CGAL/property_map.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {
using kernel_hull = CGAL::Exact_predicates_inexact_constructions_kernel;
using hull_traits = CGAL::Convex_hull_traits_adapter_2<kernel_hull,
    CGAL::Pointer_property_map<kernel_hull::Point_2>::type>;

// Distance of p from the line through a and b (a != b).
double distance_to_line(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
    // The cross product is the length of d times the height of p above the line, hence the
    // division by that length.
    const Eigen::Vector2d d = b - a;
    const Eigen::Vector2d q = p - a;
    return std::abs(d.x() * q.y() - d.y() * q.x()) / d.norm();
}
} // namespace

namespace gte {

bool ConvexHull2<double>::operator()(const std::vector<Eigen::Vector2d>& points, double epsilon)
{
    m_dimension = 0;
    m_hull.clear();
    std::vector<std::size_t> used;
    used.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i].allFinite())
            used.push_back(i);
    if (used.empty())
        return false;

    // The dimension by tolerance: the coordinate of largest spread gives two extreme points, and
    // the farthest point from the line through them decides between a segment and an area.
    std::size_t lo[2] = { used[0], used[0] }, hi[2] = { used[0], used[0] };
    for (std::size_t i : used)
        for (int axis = 0; axis < 2; ++axis) {
            if (points[i][axis] < points[lo[axis]][axis])
                lo[axis] = i;
            if (points[i][axis] > points[hi[axis]][axis])
                hi[axis] = i;
        }
    const double spanX = points[hi[0]].x() - points[lo[0]].x();
    const double spanY = points[hi[1]].y() - points[lo[1]].y();
    const int axis = spanX >= spanY ? 0 : 1;
    const double span = std::max(spanX, spanY);
    // For epsilon of zero or more, passing this test means a and b below differ, so the distance
    // never divides by zero.
    if (!(span > epsilon))
        return false;
    m_dimension = 1;
    const Eigen::Vector2d& a = points[lo[axis]];
    const Eigen::Vector2d& b = points[hi[axis]];
    double farthest = 0.0;
    for (std::size_t i : used)
        farthest = std::max(farthest, distance_to_line(points[i], a, b));
    // The limit grows with the input: span 200 and epsilon 0.01 allow a deviation of 2.
    if (!(farthest > epsilon * span))
        return false;
    m_dimension = 2;

    // Sized for all points so that input indices address it directly; entries of non-finite points
    // stay unset and are not in used.
    std::vector<kernel_hull::Point_2> cgalPoints(points.size());
    for (std::size_t i : used)
        cgalPoints[i] = kernel_hull::Point_2(points[i].x(), points[i].y());
    m_hull.reserve(used.size());
    CGAL::convex_hull_2(used.begin(), used.end(), std::back_inserter(m_hull),
        hull_traits(CGAL::make_property_map(cgalPoints)));
    return true;
}

} // namespace gte
