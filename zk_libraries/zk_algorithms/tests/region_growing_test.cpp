/*
 * Tests region growing over point clouds that carry a normal and a curvature per point. Most tests
 * fill an rgt_scene with synthetic points and pass it to rgt_run, which builds the cloud, hands
 * its data to the algorithm and runs it; the last one computes normals and curvature from a noisy
 * room instead. Regions hold positions in the list of drawable points, while normals and curvature
 * are stored by point index. The two agree only when no point is hidden, and rgt_scene::indices
 * converts from one to the other.
 */
#include <zk_algorithms/segmentation/region_growing.hpp>

#include "scenes.hpp"

#include <zk_algorithms/filtering/upc_normals.hpp>

#include <W5Core/LayerNames.h>

#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using zk::algorithms::testing::make_cloud;
using zk::algorithms::testing::points3;
using rgt_growing = zk::segmentation::region_growing<UpcRAIterator,
    zk::segmentation::data_policy::seeded_normal_discard_curvature_for_similarity<UpcRAIterator>,
    zk::segmentation::progress_policy::progress_handler>;

// A cloud with a normal and a curvature per point index; points listed in `hidden` are not drawable.
struct rgt_scene
{
    points3 points;
    std::vector<float> normals;
    std::vector<float> curvature;
    std::vector<std::uint32_t> hidden;
    std::unique_ptr<UnstructuredPointCloud> cloud;

    // Grows the three arrays together, so that entry i of each, or entries 3i to 3i + 2 of the
    // normals, belongs to the same point.
    void add(const Eigen::Vector3f& p, const Eigen::Vector3f& n, float c)
    {
        points.push_back(p);
        normals.insert(normals.end(), { n.x(), n.y(), n.z() });
        curvature.push_back(c);
    }
    void build()
    {
        cloud = make_cloud(points);
        // The statuses must be set before the drawable indexes are computed, otherwise hidden
        // points would still be listed.
        for (const std::uint32_t i : hidden)
            cloud->setPointStatus(i, Model::REMOVED);
        cloud->computeDrawablePointIndexes();
    }
    // The point indices of a region's positions.
    std::set<std::uint32_t> indices(const std::vector<std::uint32_t>& region) const
    {
        // A set drops repeats, so comparing its size with the region's size also reveals a point
        // that was added twice.
        std::set<std::uint32_t> out;
        for (const std::uint32_t position : region)
            out.insert(cloud->drawablePointIndexes()[position]);
        return out;
    }
};

// Builds the scene and runs the algorithm on it. The normals and curvature are passed as raw
// pointers into the scene's vectors, so no point may be added between these calls and run().
void rgt_run(rgt_scene& s, rgt_growing& growing, float max_angle = 4.0f, std::uint32_t min_size = 10)
{
    s.build();
    growing.set_data(s.cloud->raConstBegin(), s.cloud->raConstEnd(), s.normals.data());
    growing.set_max_angle_degrees(max_angle);
    growing.m_min_region_size = min_size;
    growing.set_curvature_data(s.curvature.data());
    growing.run();
}

// A flat grid of side x side points 1 cm apart in the plane z = 0, from (x0, 0, 0).
void rgt_add_flat(rgt_scene& s, int side, float x0, const Eigen::Vector3f& normal)
{
    // Point (a, b) gets index a * side + b. The curvatures cycle through 0 to 0.1, for example 13
    // % 11 = 2 gives 0.02 for a = 1, b = 2, so seeds are spread over the grid.
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
            s.add({ x0 + 0.01f * a, 0.01f * b, 0.0f }, normal, 0.01f * static_cast<float>((a * 7 + b * 3) % 11));
}

TEST(RegionGrowing, OneRegionForOneNormalStartingAtTheFlattestPoint)
{
    rgt_scene s;
    rgt_add_flat(s, 20, 0.0f, Eigen::Vector3f::UnitZ());
    // Lower than every other curvature, so this inner point has to be the first seed and thus the
    // front of the region.
    s.curvature[137] = -1.0f;
    rgt_growing growing;
    rgt_run(s, growing);
    ASSERT_EQ(growing.regions().size(), 1u);
    EXPECT_EQ(growing.regions()[0].size(), s.points.size());
    EXPECT_EQ(growing.regions()[0].front(), 137u);
    EXPECT_EQ(s.indices(growing.regions()[0]).size(), s.points.size());
}

TEST(RegionGrowing, NormalsApartByMoreThanTheAngleSplitEvenWhereTheyTouch)
{
    // Two touching grids whose normals differ by 5 degrees; with 6 degrees allowed they are one.
    const float tilt = 5.0f * zk::math::constants<float>::DEG_TO_RAD;
    for (const auto& [max_angle, regions] : { std::pair { 4.0f, 2u }, std::pair { 6.0f, 1u } }) {
        SCOPED_TRACE(max_angle);
        rgt_scene s;
        rgt_add_flat(s, 15, 0.0f, Eigen::Vector3f::UnitZ());
        // The first grid ends at x = 0.14, so starting at 0.15 continues the 1 cm spacing and
        // leaves no gap that could cause the split.
        rgt_add_flat(s, 15, 0.15f, Eigen::Vector3f(std::sin(tilt), 0.0f, std::cos(tilt)));
        rgt_growing growing;
        rgt_run(s, growing, max_angle);
        ASSERT_EQ(growing.regions().size(), regions);
        if (regions == 2) {
            const auto a = s.indices(growing.regions()[0]), b = s.indices(growing.regions()[1]);
            EXPECT_EQ(a.size(), 225u);
            EXPECT_EQ(b.size(), 225u);
            // Each region is one of the grids.
            EXPECT_EQ(*a.begin() < 225, *a.rbegin() < 225);
            EXPECT_EQ(*b.begin() < 225, *b.rbegin() < 225);
        }
    }
}

TEST(RegionGrowing, CurvedSurfaceKeepsEveryRegionWithinTheAngleOfItsFirstSeed)
{
    // A cylinder strip of radius 0.5 m over 40 degrees: neighbours differ by about 1 degree.
    rgt_scene s;
    for (int a = 0; a < 70; ++a) {
        const float phi = (-20.0f + 40.0f * static_cast<float>(a) / 69.0f) * zk::math::constants<float>::DEG_TO_RAD;
        const Eigen::Vector3f n(std::sin(phi), 0.0f, std::cos(phi));
        for (int b = 0; b < 12; ++b)
            s.add(0.5f * n + Eigen::Vector3f(0.0f, 0.01f * b, 0.0f), n, std::fabs(phi));
    }
    rgt_growing growing;
    // A minimum size of 1 keeps even leftover single points, which the total below relies on.
    rgt_run(s, growing, 4.0f, 1);
    // A region reaches at most 4 degrees to either side of its first seed, so 8 degrees in all,
    // and covering 40 degrees takes at least 5 regions.
    ASSERT_GE(growing.regions().size(), 5u);
    const float cos_max = std::cos(4.0f * zk::math::constants<float>::DEG_TO_RAD);
    std::size_t total = 0;
    for (const auto& region : growing.regions()) {
        total += region.size();
        // The front of a region is its first seed. No point is hidden here, so positions can index
        // the normals directly.
        const Eigen::Vector3f first = Eigen::Map<const Eigen::Vector3f>(&s.normals[3 * region.front()]);
        for (const std::uint32_t p : region)
            ASSERT_GE(Eigen::Map<const Eigen::Vector3f>(&s.normals[3 * p]).dot(first), cos_max);
    }
    EXPECT_EQ(total, s.points.size());
    // The flattest point (phi = 0 is not sampled; the closest column is) starts the first region.
    EXPECT_LT(std::fabs(s.curvature[growing.regions()[0].front()]), 0.01f);
}

TEST(RegionGrowing, ReversedNormalAndSmallRegionsTable)
{
    struct small_case
    {
        const char* name;
        int side;
        std::uint32_t min_size;
        std::size_t regions;
        std::size_t largest;
    };
    // The point at position 5 has its normal reversed.
    const small_case cases[] = {
        { "reversed dropped", 10, 10, 1, 99 },
        { "reversed kept alone", 10, 1, 2, 99 },
        { "fewer points than neighbours", 3, 5, 1, 8 }, // 9 points: the search finds 9
        { "all too small", 3, 10, 0, 0 },
    };
    for (const small_case& c : cases) {
        SCOPED_TRACE(c.name);
        rgt_scene s;
        rgt_add_flat(s, c.side, 0.0f, Eigen::Vector3f::UnitZ());
        // Component z of the normal of point 5, turning (0, 0, 1) into (0, 0, -1).
        s.normals[3 * 5 + 2] = -1.0f;
        rgt_growing growing;
        rgt_run(s, growing, 4.0f, c.min_size);
        ASSERT_EQ(growing.regions().size(), c.regions);
        std::size_t largest = 0;
        for (const auto& region : growing.regions()) {
            largest = std::max(largest, region.size());
            if (region.size() > 1)
                EXPECT_EQ(s.indices(region).count(5), 0u);
            else
                EXPECT_EQ(region.front(), 5u);
        }
        EXPECT_EQ(largest, c.largest);
    }
}

TEST(RegionGrowing, NormalsAndCurvatureAreReadByPointIndexNotByPosition)
{
    // Two grids with opposite normals; five hidden points lead the array, so positions and point
    // indices differ by five. Read by position, the normals would be shifted across the boundary.
    rgt_scene s;
    for (int i = 0; i < 5; ++i)
        s.add({ 9.0f, 9.0f, 9.0f + i }, Eigen::Vector3f::UnitX(), -5.0f);
    rgt_add_flat(s, 10, 0.0f, Eigen::Vector3f::UnitZ());
    rgt_add_flat(s, 10, 0.1f, -Eigen::Vector3f::UnitZ());
    s.hidden = { 0, 1, 2, 3, 4 };
    rgt_growing growing;
    rgt_run(s, growing);
    ASSERT_EQ(growing.regions().size(), 2u);
    for (const auto& region : growing.regions()) {
        const auto indices = s.indices(region);
        ASSERT_EQ(indices.size(), 100u);
        // The grids hold indices 5 to 104 and 105 to 204. With normals read by position, points 10
        // to 109 would share the upward normal and form a region across this boundary.
        EXPECT_EQ(*indices.begin() < 105, *indices.rbegin() < 105);
        EXPECT_GE(*indices.begin(), 5u);
    }
}

TEST(RegionGrowing, ReportsOneStepPerHundredthOfThePoints)
{
    // 625 / 100 gives 6 points per step, hence 104 full steps; 25 / 100 gives 0, where the step
    // must still be one point.
    for (const auto& [side, steps] : { std::pair { 5, 25u }, std::pair { 25, 104u } }) {
        SCOPED_TRACE(side);
        rgt_scene s;
        rgt_add_flat(s, side, 0.0f, Eigen::Vector3f::UnitZ());
        ProgressHandler progress(QStringLiteral("regions"), 1000, 1, nullptr);
        rgt_growing growing;
        // The handler has to be set before rgt_run, since that call does all the growing.
        growing.set_progress_handler(&progress);
        rgt_run(s, growing);
        // 625 points: a step every 6 points; 25 points: every point.
        EXPECT_EQ(growing.progress_steps(), steps);
        EXPECT_EQ(progress.value(), 100u);
    }
}

TEST(RegionGrowing, RoomWithComputedNormalsGivesOneRegionPerWall)
{
    // A fixed seed makes the points the same on every run with a given standard library.
    std::mt19937 gen(4);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    points3 points;
    std::vector<int> wall;
    // The box encloses the origin, so normals turned towards the origin point into the room on all
    // six walls.
    const Eigen::Vector3f lo(-1.5f, -1.2f, -1.0f), hi(1.6f, 1.3f, 1.5f);
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            for (float u = lo[a]; u < hi[a]; u += 0.04f)
                for (float v = lo[b]; v < hi[b]; v += 0.04f) {
                    Eigen::Vector3f p;
                    p[axis] = (side == 0 ? lo[axis] : hi[axis]) + noise(gen);
                    // The jitter stays below 0.03 in a grid step of 0.04, so neighbouring rows
                    // remain about 1 cm or more apart.
                    p[a] = u + 0.03f * unit(gen);
                    p[b] = v + 0.03f * unit(gen);
                    points.push_back(p);
                    // Numbers the walls 0 to 5, for example 3 for the upper side of axis 1. The
                    // entries run parallel to points and are looked up by point index.
                    wall.push_back(2 * axis + side);
                }
        }
    auto cloud = make_cloud(points);
    zk::filters::upc_normals::parameters params { cloud.get(), 16, true, zk::filters::upc_normals::towards_origin };
    ASSERT_TRUE(zk::filters::upc_normals().process(params, nullptr).has_value());
    // Regions are translated to walls through these indexes, so they must be in place before the
    // results are read.
    cloud->computeDrawablePointIndexes();
    const auto* normals
        = reinterpret_cast<const float*>(cloud->findColor(layername::INCLINATION)->data<Eigen::Vector3f>());
    const auto* curvature = cloud->findColor(layername::CURVATURE)->data<float>();

    // Maximum angle and minimum region size are not set here, so this test runs with the defaults
    // of the class.
    rgt_growing growing;
    growing.set_data(cloud->raConstBegin(), cloud->raConstEnd(), normals);
    growing.set_curvature_data(curvature);
    growing.run();
    auto& regions = growing.regions();
    // Sorts the algorithm's own list in place, largest first, so that the first six entries should
    // be the walls. Smaller regions may follow them.
    std::sort(regions.begin(), regions.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    ASSERT_GE(regions.size(), 6u);
    std::set<int> walls;
    std::size_t in_six = 0;
    for (std::size_t r = 0; r < 6; ++r) {
        std::map<int, std::size_t> by_wall;
        for (const std::uint32_t position : regions[r])
            ++by_wall[wall[cloud->drawablePointIndexes()[position]]];
        ASSERT_EQ(by_wall.size(), 1u) << "region " << r << " spans walls";
        walls.insert(by_wall.begin()->first);
        in_six += regions[r].size();
    }
    // Each of the six regions lies on one wall; six distinct numbers rule out a wall split into
    // two large regions while another is missed.
    EXPECT_EQ(walls.size(), 6u);
    // Up to 15 percent of the points may fall outside the six, as normals estimated near an edge
    // mix points of two walls.
    EXPECT_GE(in_six, points.size() * 85 / 100);
}

} // namespace
