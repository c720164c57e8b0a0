/*
 * Checks how planar regions of a point cloud become outlines: which points belong to a plane,
 * their convex hull, and the rectangle, triangle or other shape fitted to it. The helpers draw
 * shapes in a plane's own 2-D frame, place them in space by a pose, and record both numberings of
 * the points, by cloud index and by position among valid points. The tests build such a scene and
 * compute the hulls before asking for a shape or a resized plane, since both work from the stored
 * hulls. Results are judged against hand-worked extents and corners and, in places, against
 * OpenCV's smallest enclosing shapes.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>

#include "scenes.hpp"

#include <W5Core/PointCloud.h>
#include <W5Core/PointIterators.h>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using zk::segmentation::cloud_to_planes_data;
using zk::segmentation::shape_on_plane;
using c2pot_points2 = std::vector<Eigen::Vector2d>;

// Points of the plane's own 2-D frame, on a grid of about `step` over the bounding box, kept where
// `keep` says, plus the given outline vertices.
c2pot_points2 c2pot_fill(double x0, double y0, double x1, double y1, double step, bool (*keep)(const Eigen::Vector2d&),
    const c2pot_points2& vertices)
{
    // The vertices go first, so a shape's outline takes the lowest positions in its list. A grid
    // point that falls on a vertex is added again, as (-3, -2) is in the right triangle.
    c2pot_points2 out = vertices;
    // The 1e-12 keeps the last grid line when repeated addition of a step such as 0.2 lands
    // slightly above the upper bound.
    for (double x = x0; x <= x1 + 1e-12; x += step)
        for (double y = y0; y <= y1 + 1e-12; y += step)
            if (keep(Eigen::Vector2d(x, y)))
                out.emplace_back(x, y);
    return out;
}

bool c2pot_all(const Eigen::Vector2d&)
{
    return true;
}

// A cloud holding every plane's points at its pose, with an invalid point after every fourth, and
// the segmentation listing them by position among the valid points.
struct c2pot_scene
{
    std::unique_ptr<UnstructuredPointCloud> cloud;
    cloud_to_planes_data data;
    std::vector<std::vector<std::uint32_t>> raw; // per plane, the points' indices in the cloud
};

// Tilts about x first, then turns about z, then moves. With both angles zero and no shift this is
// the identity, which the tests use where coordinates must not pick up rounding from a rotation.
Eigen::Affine3d c2pot_pose(double yaw, double tilt, const Eigen::Vector3d& at)
{
    return Eigen::Translation3d(at) * Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX());
}

void c2pot_build(c2pot_scene& scene, const std::vector<c2pot_points2>& shapes, const std::vector<Eigen::Affine3d>& poses)
{
    zk::algorithms::testing::points3 points;
    std::vector<bool> invalid;
    // All per-plane lists are reset together and share the plane number as their index, so shapes
    // and poses must have equal lengths.
    scene.raw.assign(shapes.size(), {});
    scene.data.m_regions.assign(shapes.size(), {});
    scene.data.m_result_planes.assign(shapes.size(), {});
    // Runs on across planes and skips invalid points, so it drifts away from the cloud index: the
    // fifth valid point has position 4 but cloud index 5.
    std::uint32_t valid = 0;
    for (std::size_t r = 0; r < shapes.size(); ++r) {
        scene.data.m_result_planes[r].pose = poses[r];
        for (const Eigen::Vector2d& p : shapes[r]) {
            // Sizes 4, 9, 14 and so on trigger the filler, which puts an invalid point at each of
            // those cloud indices before the real point is added.
            if (points.size() % 5 == 4) {
                // Placed far from every shape, so that taking one in by mistake would blow up a
                // hull or an extent instead of passing unnoticed.
                points.emplace_back(1e3f, 1e3f, 1e3f);
                invalid.push_back(true);
            }
            // Read after the filler and before the push, so the size is the index this point is
            // about to get.
            scene.raw[r].push_back(static_cast<std::uint32_t>(points.size()));
            scene.data.m_regions[r].push_back(valid++);
            // The narrowing to float is why later comparisons of coordinates and extents allow
            // about 1e-5 instead of being exact.
            points.push_back((poses[r] * Eigen::Vector3d(p.x(), p.y(), 0.0)).cast<float>());
            invalid.push_back(false);
        }
        scene.data.m_result_planes[r].points_count = static_cast<std::int32_t>(shapes[r].size());
    }
    scene.cloud = zk::algorithms::testing::make_cloud(points);
    // The points can only be marked once the cloud exists; the count of valid points is then
    // renewed, because changing the statuses alters it.
    for (std::uint32_t i = 0; i < invalid.size(); ++i)
        if (invalid[i])
            scene.cloud->setPointStatus(i, Model::NOT_DRAWABLE);
    scene.cloud->recompute_num_valid_points();
}

// The plane's points in the frame of its current pose.
c2pot_points2 c2pot_in_plane(const c2pot_scene& scene, std::size_t r)
{
    // The order is that of the plane's region list, so entry i here is the plane's i-th listed
    // point. Because the current pose is used, a call made after the shape evaluation gives
    // coordinates in the adjusted frame.
    c2pot_points2 out;
    const Eigen::Affine3d inverse = Eigen::Affine3d(scene.data.m_result_planes[r].pose.matrix()).inverse(Eigen::Affine);
    for (std::uint32_t i : scene.raw[r]) {
        const float* p = scene.cloud->points() + 3 * std::size_t(i);
        out.push_back((inverse * Eigen::Vector3d(p[0], p[1], p[2])).head<2>());
    }
    return out;
}

// An independent reference for the rectangle cases: it sees the 2-D points directly and knows
// nothing of the scene, the pose or the hull under test.
double c2pot_min_rect_area(const c2pot_points2& points)
{
    std::vector<cv::Point2f> cv;
    for (const auto& p : points)
        cv.emplace_back(float(p.x()), float(p.y()));
    return cv::minAreaRect(cv).size.area();
}

double c2pot_min_triangle_area(const c2pot_points2& points)
{
    std::vector<cv::Point2f> cv, triangle;
    for (const auto& p : points)
        cv.emplace_back(float(p.x()), float(p.y()));
    // OpenCV returns the area and also fills in the corners, which are not needed here.
    return cv::minEnclosingTriangle(cv, triangle);
}

} // namespace

TEST(CloudToPlanesOutlinesTest, PointsOfAPlaneAreItsListedValidPoints)
{
    c2pot_scene scene;
    c2pot_build(scene, { c2pot_fill(-1, -1, 1, 1, 0.25, c2pot_all, {}), c2pot_fill(0, 0, 2, 1, 0.5, c2pot_all, {}) },
        { c2pot_pose(0.3, 0.2, { 1, 2, 3 }), c2pot_pose(-0.5, 1.0, { -4, 0, 1 }) });
    scene.cloud->computeDrawablePointIndexes();
    for (std::size_t r = 0; r < 2; ++r) {
        UpcRAIterator begin, end;
        std::vector<std::uint32_t> indices;
        scene.data.get_points_on_plane(r, scene.cloud.get(), begin, end, indices);
        EXPECT_EQ(indices, scene.raw[r]) << r;
        ASSERT_EQ(end - begin, static_cast<std::ptrdiff_t>(scene.raw[r].size()));
        // For plane 1 this is valid position 83 but cloud index 103, as 20 invalid points come
        // before it. Using the position as a cloud index would read another point.
        const float* p = scene.cloud->points() + 3 * std::size_t(scene.raw[r][2]);
        EXPECT_EQ(begin[2].x(), p[0]);
        EXPECT_EQ(begin[2].z(), p[2]);
    }
    UpcRAIterator begin, end;
    std::vector<std::uint32_t> indices;
    // Only planes 0 and 1 exist, so 2 is the first plane number out of range.
    EXPECT_THROW(scene.data.get_points_on_plane(2, scene.cloud.get(), begin, end, indices), std::out_of_range);
    // A position past the cloud's valid points, as a damaged file can give.
    scene.data.m_regions[1].push_back(static_cast<std::uint32_t>(scene.raw[0].size() + scene.raw[1].size()));
    // The planes hold 81 and 15 points, positions 0 to 95, so the added 96 is the first one past
    // the end.
    EXPECT_THROW(scene.data.get_points_on_plane(1, scene.cloud.get(), begin, end, indices), std::out_of_range);
}

TEST(CloudToPlanesOutlinesTest, HullsAreCounterClockwiseAndPlanesWithoutAnAreaGetNone)
{
    c2pot_scene scene;
    // All five points lie on x = y with whole-number coordinates, and the plane's pose is the
    // identity, so they stay exactly collinear in single precision and enclose no area.
    const c2pot_points2 line = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { -1, -1 } };
    c2pot_build(scene,
        { c2pot_fill(-5, -2, 5, 2, 0.5, c2pot_all, {}), line, c2pot_fill(0, 0, 1, 1, 0.5, c2pot_all, {}),
            c2pot_fill(-1, -1, 1, 1, 0.5, c2pot_all, {}) },
        { c2pot_pose(0.1, 0.4, { 0, 0, 2 }), c2pot_pose(0, 0, Eigen::Vector3d::Zero()), c2pot_pose(1, 1, { 1, 1, 1 }),
            c2pot_pose(2, 0.5, { 3, 0, 0 }) });
    // Plane 2 lists a point the cloud does not have.
    scene.data.m_regions[2].push_back(100000);
    scene.data.m_convex_hulls = { { 1, 2, 3 } }; // left from before: replaced
    scene.data.compute_convex_hulls(scene.cloud.get());
    ASSERT_EQ(scene.data.m_convex_hulls.size(), 4u);
    EXPECT_TRUE(scene.data.m_convex_hulls[1].empty());
    EXPECT_TRUE(scene.data.m_convex_hulls[2].empty());

    // Plane 3 comes after the one with the bad position, so its hull also shows that a plane that
    // fails does not stop those behind it.
    for (std::size_t r : { std::size_t(0), std::size_t(3) }) {
        const std::vector<std::int32_t>& hull = scene.data.m_convex_hulls[r];
        // The corners and, as the points are stored in single precision, some points of the sides.
        ASSERT_GE(hull.size(), 4u) << r;
        const c2pot_points2 local = c2pot_in_plane(scene, r);
        const Eigen::Vector2d half = r == 0 ? Eigen::Vector2d(5.0, 2.0) : Eigen::Vector2d(1.0, 1.0);
        // Sum of the cross products of successive hull points, twice the signed area. It is
        // positive only for a counter-clockwise outline, so the check against +40 (10 x 4) and +4
        // (2 x 2) covers order and size at once.
        double twiceArea = 0.0;
        int corners = 0;
        for (std::size_t k = 0; k < hull.size(); ++k) {
            // Hull entries are positions in the plane's own point list, not cloud indices, so they
            // index the local points directly. The modulo closes the outline from the last point
            // to the first.
            const Eigen::Vector2d& a = local[hull[k]];
            const Eigen::Vector2d& b = local[hull[(k + 1) % hull.size()]];
            twiceArea += a.x() * b.y() - a.y() * b.x();
            // Both boxes are centred on the origin, so the absolute value folds opposite sides
            // together. A hull point must lie on some side, and one lying on two is a corner.
            const bool sideX = std::abs(std::abs(a.x()) - half.x()) < 1e-5;
            const bool sideY = std::abs(std::abs(a.y()) - half.y()) < 1e-5;
            EXPECT_TRUE(sideX || sideY) << a.transpose();
            corners += sideX && sideY ? 1 : 0;
        }
        EXPECT_EQ(corners, 4) << r;
        EXPECT_NEAR(0.5 * twiceArea, r == 0 ? 40.0 : 4.0, 1e-4) << r;
    }

    // Planes without a hull keep their frame and are no shape.
    const auto before = scene.data.m_result_planes[1];
    std::vector<Eigen::Vector2d> corners;
    // No hull means no corners either: the list goes in empty and has to stay empty.
    EXPECT_EQ(scene.data.evalute_shape_and_get_bounding_rect(1, scene.cloud.get(), corners), shape_on_plane::other);
    scene.data.resize_plane_to_points(1, scene.cloud.get());
    EXPECT_TRUE(corners.empty());
    EXPECT_TRUE(scene.data.m_result_planes[1].pose.isApprox(before.pose));
    EXPECT_EQ(scene.data.m_result_planes[1].half_extent_x, before.half_extent_x);
}

TEST(CloudToPlanesOutlinesTest, ShapesOfPlanesAndTheirRectangles)
{
    // Half the diagonal of a square of side 4, which gives half extents of 2 and an area of 16.
    // The filters spell the value out again because lambdas that capture could not be passed as a
    // plain function pointer.
    const double r2 = 2.0 * std::sqrt(2.0);
    // A disc as a 60-gon turned by 3 degrees, so that its turned box is the larger one.
    c2pot_points2 disc;
    // The vertices nearest the x axis are at 3 degrees either side, so the upright box ends at 2
    // cos(3°), about 1.997. A vertex does lie at 45 degrees (k = 7), so a box turned that far
    // needs the full 2.
    for (int k = 0; k < 60; ++k) {
        const double a = (3.0 + 6.0 * k) * M_PI / 180.0;
        disc.emplace_back(2.0 * std::cos(a), 2.0 * std::sin(a));
    }
    const c2pot_points2 discPoints = c2pot_fill(-1.5, -1.5, 1.5, 1.5, 0.25,
        [](const Eigen::Vector2d& p) { return p.norm() < 1.9; }, disc);
    const struct
    {
        const char* what;
        c2pot_points2 points;
        shape_on_plane shape;
        double hx, hy; // half extents after the call
        // For the first row, x from -3 to 7 and y from -1 to 3 give the centre (2, 1) and half
        // extents 5 and 2.
        Eigen::Vector2d centre; // in the entry frame
        // Corners may extend beyond the points. The L about its centroid has a slanted hull side
        // on x + y = 3.6, which meets y = -2.2 at x = 5.8, still under twice the half extent of 3.
        // The L from its corner reaches 8 and is "other", yet its corners are still checked. The
        // disc leaves this empty, so its corners go unchecked.
        c2pot_points2 corners; // of a triangle; empty for a rectangle
        double reference_area; // OpenCV's smallest rectangle or triangle, 0: none
    } cases[] = {
        { "rectangle 10 x 4", c2pot_fill(-3, -1, 7, 3, 0.5, c2pot_all, {}), shape_on_plane::rectangle, 5, 2, { 2, 1 },
            {}, 40 },
        { "square turned by 45 degrees",
            c2pot_fill(-r2, -r2, r2, r2, 0.2,
                [](const Eigen::Vector2d& p) { return std::abs(p.x()) + std::abs(p.y()) < 2.0 * std::sqrt(2.0); },
                { { r2, 0 }, { 0, r2 }, { -r2, 0 }, { 0, -r2 } }),
            shape_on_plane::rectangle, 2, 2, { 0, 0 }, {}, 16 },
        { "right triangle",
            c2pot_fill(-3, -2, 3, 2, 0.25,
                [](const Eigen::Vector2d& p) { return (p.x() + 3.0) / 6.0 + (p.y() + 2.0) / 4.0 < 1.0; },
                { { -3, -2 }, { 3, -2 }, { -3, 2 } }),
            shape_on_plane::triangle, 3, 2, { 0, 0 }, { { -3, -2 }, { 3, -2 }, { -3, 2 } }, 12 },
        // The hull of an L about its centroid is a cut triangle, and is taken for one.
        { "L about its centroid",
            c2pot_fill(-2.2, -2.2, 3.8, 3.8, 0.25,
                [](const Eigen::Vector2d& p) { return p.x() <= -0.2 + 1e-9 || p.y() <= -0.2 + 1e-9; }, {}),
            shape_on_plane::triangle, 3, 3, { 0.8, 0.8 }, { { -2.2, -2.2 }, { 5.8, -2.2 }, { -2.2, 5.8 } }, 0 },
        // With the frame at its inner corner the triangle reaches past twice the half extents.
        { "L from its corner",
            c2pot_fill(0, 0, 6, 6, 0.25, [](const Eigen::Vector2d& p) { return p.x() <= 2 + 1e-9 || p.y() <= 2 + 1e-9; }, {}),
            shape_on_plane::other, 3, 3, { 3, 3 }, { { 0, 0 }, { 8, 0 }, { 0, 8 } }, 0 },
        { "disc", discPoints, shape_on_plane::other, 2.0 * std::cos(3.0 * M_PI / 180.0),
            2.0 * std::cos(3.0 * M_PI / 180.0), { 0, 0 }, {}, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c2pot_scene scene;
        const Eigen::Affine3d entry = c2pot_pose(0.7, 0.9, { 10, -20, 3 });
        c2pot_build(scene, { c.points }, { entry });
        scene.data.compute_convex_hulls(scene.cloud.get());
        std::vector<Eigen::Vector2d> corners;
        const shape_on_plane shape = scene.data.evalute_shape_and_get_bounding_rect(0, scene.cloud.get(), corners);
        EXPECT_EQ(shape, c.shape);
        const auto& plane = scene.data.m_result_planes[0];
        EXPECT_NEAR(plane.half_extent_x, c.hx, 1e-5);
        EXPECT_NEAR(plane.half_extent_y, c.hy, 1e-5);
        // The expected centre is given in the frame before the call, so it is mapped through the
        // entry pose, not the adjusted one.
        EXPECT_TRUE(plane.pose.translation().isApprox(entry * Eigen::Vector3d(c.centre.x(), c.centre.y(), 0.0), 1e-6))
            << plane.pose.translation().transpose();
        // The frame may turn within the plane, but a dot product of 1 rules out both a tilt and a
        // flipped normal.
        EXPECT_NEAR(plane.pose.linear().col(2).dot(entry.linear().col(2)), 1.0, 1e-9) << "the normal stays";

        // The plane's rectangle holds all of its points.
        for (const Eigen::Vector2d& p : c2pot_in_plane(scene, 0)) {
            EXPECT_LE(std::abs(p.x()), plane.half_extent_x + 1e-5);
            EXPECT_LE(std::abs(p.y()), plane.half_extent_y + 1e-5);
        }
        if (shape == shape_on_plane::rectangle) {
            EXPECT_TRUE(corners.empty());
            if (c.reference_area > 0)
                EXPECT_NEAR(4.0 * plane.half_extent_x * plane.half_extent_y, c.reference_area, 0.01 * c.reference_area);
        }
        if (!c.corners.empty()) {
            ASSERT_EQ(corners.size(), 3u);
            for (const Eigen::Vector2d& expected : c.corners) {
                // The order and starting point of the returned triangle are left open: each
                // expected corner only needs some returned corner within 0.01.
                double nearest = 1e9;
                for (const Eigen::Vector2d& found : corners)
                    nearest = std::min(nearest, (found - expected).norm());
                EXPECT_LT(nearest, 0.01) << expected.transpose();
            }
            if (c.reference_area > 0) {
                // Half the cross product of two sides; the absolute value makes the direction of
                // the corners irrelevant. For the right triangle with legs 6 and 4 this is 12.
                const double area = 0.5 * std::abs((corners[1] - corners[0]).x() * (corners[2] - corners[0]).y()
                    - (corners[1] - corners[0]).y() * (corners[2] - corners[0]).x());
                EXPECT_NEAR(area, c2pot_min_triangle_area(c.points), 0.01 * c.reference_area);
            }
        }
        // Checks the table's own reference value against OpenCV, so that a wrong constant cannot
        // quietly become the yardstick.
        if (c.reference_area > 0 && shape == shape_on_plane::rectangle)
            EXPECT_NEAR(c2pot_min_rect_area(c.points), c.reference_area, 0.01 * c.reference_area);
    }
}

TEST(CloudToPlanesOutlinesTest, TurnedSquareTurnsThePlanesFrame)
{
    const double r2 = 2.0 * std::sqrt(2.0);
    c2pot_scene scene;
    const Eigen::Affine3d entry = c2pot_pose(0.2, 0.3, { 1, 1, 1 });
    c2pot_build(scene, { c2pot_fill(-r2, -r2, r2, r2, 0.2,
                           [](const Eigen::Vector2d& p) { return std::abs(p.x()) + std::abs(p.y()) < 2.0 * std::sqrt(2.0); },
                           { { r2, 0 }, { 0, r2 }, { -r2, 0 }, { 0, -r2 } }) },
        { entry });
    scene.data.compute_convex_hulls(scene.cloud.get());
    std::vector<Eigen::Vector2d> corners;
    ASSERT_EQ(scene.data.evalute_shape_and_get_bounding_rect(0, scene.cloud.get(), corners), shape_on_plane::rectangle);
    const Eigen::Matrix3d turned = scene.data.m_result_planes[0].pose.linear();
    // A square fits equally well after any quarter turn, so the new x axis may be 45 or 135
    // degrees from the old one; the absolute value accepts both.
    EXPECT_NEAR(std::abs(turned.col(0).dot(entry.linear().col(0))), std::cos(M_PI / 4), 1e-6);
    EXPECT_NEAR(turned.col(0).dot(turned.col(1)), 0.0, 1e-12);
    EXPECT_NEAR(turned.col(1).norm(), 1.0, 1e-12);
    // y = z × x keeps the frame right-handed, so the turn has not become a mirror image.
    EXPECT_TRUE(turned.col(1).isApprox(turned.col(2).cross(turned.col(0))));
}

TEST(CloudToPlanesOutlinesTest, CornerThresholdFollowsTheSmallerHalfExtent)
{
    // A rectangle centred on the frame's origin with its (+x, +y) corner cut off: the corner's
    // distance to the hull is cut / sqrt(2). Threshold 0.4 for 10 x 4, the floor 0.04 for 0.1 x 0.1.
    const struct
    {
        double w, h, distance;
        bool rectangle;
    } cases[] = { { 10, 4, 0.35, true }, { 10, 4, 0.45, false }, { 0.1, 0.1, 0.035, true }, { 0.1, 0.1, 0.045, false } };
    // The distances 0.35 and 0.45 lie either side of the threshold 0.4, and 0.035 and 0.045 either
    // side of the floor 0.04, so a shift of either limit by more than about an eighth fails a
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", corner at " << c.distance);
        // The corner's distance to the cut is the leg divided by sqrt(2), inverted here. The
        // largest cut on the small square is about 0.064, shorter than its side of 0.1, so both
        // cut vertices stay on their sides.
        const double cut = c.distance * std::sqrt(2.0);
        const double x1 = 0.5 * c.w, y1 = 0.5 * c.h;
        c2pot_points2 points = { { -x1, -y1 }, { x1, -y1 }, { x1, y1 - cut }, { x1 - cut, y1 }, { -x1, y1 } };
        for (int k = 1; k < 20; ++k)
            points.emplace_back(-x1 + c.w * k / 20.0, -y1 + c.h * k / 40.0);
        c2pot_scene scene;
        c2pot_build(scene, { points }, { c2pot_pose(0, 0, Eigen::Vector3d::Zero()) });
        scene.data.compute_convex_hulls(scene.cloud.get());
        std::vector<Eigen::Vector2d> corners;
        const shape_on_plane shape = scene.data.evalute_shape_and_get_bounding_rect(0, scene.cloud.get(), corners);
        EXPECT_EQ(shape == shape_on_plane::rectangle, c.rectangle);
        // Corners are returned exactly when the rectangle is rejected.
        EXPECT_EQ(corners.empty(), c.rectangle);
    }
}

TEST(CloudToPlanesOutlinesTest, BoxAlwaysReachesTheFramesOrigin)
{
    c2pot_scene scene;
    const Eigen::Affine3d entry = c2pot_pose(0.4, 0.1, { 5, 5, 0 });
    c2pot_build(scene, { c2pot_fill(2, 1, 4, 3, 0.25, c2pot_all, {}) }, { entry });
    scene.data.compute_convex_hulls(scene.cloud.get());
    // The points span x 2 to 4 and y 1 to 3, but the box is stretched to (0, 0), so it covers 4 x
    // 3 with its centre at (2, 1.5). A tight box would have half extents of 1 and its centre at
    // (3, 2).
    scene.data.resize_plane_to_points(0, scene.cloud.get());
    const auto& plane = scene.data.m_result_planes[0];
    EXPECT_NEAR(plane.half_extent_x, 2.0, 1e-5);
    EXPECT_NEAR(plane.half_extent_y, 1.5, 1e-5);
    EXPECT_TRUE(plane.pose.translation().isApprox(entry * Eigen::Vector3d(2.0, 1.5, 0.0), 1e-6));
    // Resizing moves the centre and extents only; the axes stay as they were.
    EXPECT_TRUE(plane.pose.linear().isApprox(entry.linear()));
}

TEST(CloudToPlanesOutlinesTest, NearlyCollinearEdgesWeighTogether)
{
    // A base of 10, a side of 5 going up, a side of three pieces of 2 bent by 1 degree each, and a
    // side back to the start. The bent side weighs 6 and beats the side of 5: the triangle takes its
    // line, which meets the base far to the right, not the side of 5 at (10, 0).
    c2pot_points2 outline = { { 0, 0 }, { 10, 0 }, { 10, 5 } };
    // The outline ends near (4.8, 8.0), so the closing side is about 9.3 long. By weight the sides
    // are 10, 9.3, 6 and 5, and the upright side of 5 is the one left out of the triangle.
    for (double degrees : { 149.0, 150.0, 151.0 }) {
        const double a = degrees * M_PI / 180.0;
        outline.push_back(outline.back() + 2.0 * Eigen::Vector2d(std::cos(a), std::sin(a)));
    }
    c2pot_points2 points = outline;
    points.emplace_back(5.0, 3.0);
    c2pot_scene scene;
    c2pot_build(scene, { points }, { c2pot_pose(0, 0, Eigen::Vector3d::Zero()) });
    scene.data.compute_convex_hulls(scene.cloud.get());
    // The six outline points and not the inner one at (5, 3). Were the 1-degree bends dropped from
    // the hull, the pieces would already be one edge and the weighing would not be tested.
    ASSERT_EQ(scene.data.m_convex_hulls[0].size(), 6u);
    std::vector<Eigen::Vector2d> corners;
    scene.data.evalute_shape_and_get_bounding_rect(0, scene.cloud.get(), corners);
    ASSERT_EQ(corners.size(), 3u);
    // Any piece's line meets the base beyond x = 18; the side of 5 would meet it at x = 10.
    bool foundBent = false;
    for (const Eigen::Vector2d& corner : corners) {
        EXPECT_GT((corner - Eigen::Vector2d(10.0, 0.0)).norm(), 1.0) << corner.transpose();
        // The pieces at 149, 150 and 151 degrees meet y = 0 at about x = 18.3, 18.7 and 19.2, so
        // the window accepts whichever of them supplies the line.
        foundBent = foundBent || (std::abs(corner.y()) < 1e-3 && corner.x() > 18.0 && corner.x() < 19.5);
    }
    EXPECT_TRUE(foundBent);
}
