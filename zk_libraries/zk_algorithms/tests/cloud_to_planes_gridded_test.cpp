/*
 * Runs the gridded plane segmentation on synthetic clouds and checks its planes, point labels, log
 * messages and colour layer. A test builds points of known geometry, saves them as a cloud file,
 * sets the parameters with that path and calls classify(), which loads the cloud by itself;
 * results are read afterwards from the same object. Labels are indexed like the points, so the
 * order in which a test appends its points decides which label belongs to which shape. The sizes
 * and gaps of the shapes are chosen around the cell size and the tolerances, so changing a default
 * parameter can move a case to the other side of its limit.
 */
#include <zk_algorithms/segmentation/cloud_to_planes_gridded.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"
#include "write_fault.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

using zk::algorithms::testing::log_capture;
using zk::algorithms::testing::make_cloud;
using zk::algorithms::testing::points3;
using zk::segmentation::cloud_to_planes_gridded;
constexpr std::uint16_t gcpt_none = cloud_to_planes_gridded::NOT_CLASSIFIED;

// Saves the points as a cloud file in the folder; returns its path.
QString gcpt_save(const QTemporaryDir& dir, const QString& name, const points3& points,
    const std::vector<zk::color_rgb<unsigned char>>* colours = nullptr)
{
    // When colours are given there must be one per point, since the layer is sized from the cloud
    // and the copy runs over the whole colour list.
    auto cloud = make_cloud(points, name);
    if (colours != nullptr) {
        auto* layer = new ColorType(QStringLiteral("Color"), QStringLiteral("3b"));
        layer->semantics = ColorType::Color;
        layer->allocateData(cloud->getNumPoints());
        auto* rgb = layer->data<zk::color_rgb<unsigned char>>();
        std::copy(colours->begin(), colours->end(), rgb);
        layer->markModified();
        cloud->addColor(layer);
    }
    const QString path = dir.filePath(name + QStringLiteral(".rup"));
    // The path has to be set before save(), which takes no file name.
    cloud->setFilePath(path);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The path is
    // returned even if saving failed, and the test then fails here as well as at its own load.
    EXPECT_TRUE(cloud->save(true));
    return path;
}

// An even grid of points on the rectangle origin + a u + b v, a in [0, nu) and b in [0, nv) steps.
void gcpt_add_grid(points3& out, const Eigen::Vector3f& origin, const Eigen::Vector3f& u, const Eigen::Vector3f& v,
    int nu, int nv)
{
    // b runs fastest, so step (a, b) lands at index a * nv + b after the points already present.
    // Positions are computed from the origin rather than summed up, so rounding does not build up.
    // The rectangle spans nu - 1 by nv - 1 steps.
    for (int a = 0; a < nu; ++a)
        for (int b = 0; b < nv; ++b)
            out.push_back(origin + static_cast<float>(a) * u + static_cast<float>(b) * v);
}

cloud_to_planes_gridded::parameters gcpt_parameters(const QString& path, bool add_color_layer = false)
{
    // Parameters not set here keep their defaults; tests that depend on another value change it on
    // the returned copy.
    cloud_to_planes_gridded::parameters p;
    p.cloud_path = path;
    p.min_ransac_iterations = 1000;
    p.add_color_layer = add_color_layer;
    return p;
}

// A 1 m x 0.6 m floor, a 0.8 m x 0.5 m wall and one lone point far from both.
points3 gcpt_floor_wall_and_lone_point()
{
    // 6000 floor points, 4000 wall points, then the lone one. Callers rely on the lone point being
    // last. The 0.005 start keeps the grids off the multiples of 0.2 m along their own directions.
    points3 points;
    gcpt_add_grid(points, { 0.005f, 0.005f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 100, 60);
    gcpt_add_grid(points, { 0.005f, 3.0f, 0.005f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.01f }, 80, 50);
    points.push_back({ 9.0f, 9.0f, 9.0f });
    return points;
}

// The angle between the plane's z axis and n in degrees, from 0 to 90: fabs makes opposite normals
// equal. The min keeps a dot product rounded to just above 1 from turning acos into NaN. n may
// have any non-zero length.
double gcpt_normal_angle_deg(const cloud_to_planes_gridded::result_plane& plane, const Eigen::Vector3d& n)
{
    const Eigen::Vector3d z = plane.pose.linear().col(2);
    return std::acos(std::min(1.0, std::fabs(z.dot(n.normalized())))) * 180.0 / M_PI;
}

TEST(CloudToPlanesGridded, OneDenseWallIsOneFinalPlaneOnTheMainThreadAndOnAWorker)
{
    QTemporaryDir dir;
    points3 wall;
    // 4 m x 3 m in the plane x + z = 1.5 (tilted 45 degrees), 2 cm apart.
    const Eigen::Vector3f u = Eigen::Vector3f(1.0f, 0.0f, -1.0f).normalized() * 0.02f;
    // 200 x 150 = 30 000 points. Origin and u both keep x + z at 1.5, which gives the normal (1,
    // 0, 1) checked below.
    gcpt_add_grid(wall, { 0.1f, 0.3f, 1.4f }, u, { 0.0f, 0.02f, 0.0f }, 200, 150);
    const QString path = gcpt_save(dir, QStringLiteral("wall"), wall);

    // Shared by both runs, so the worker has to meet the same limits as the main thread. A failed
    // ASSERT leaves only the lambda, not the test.
    const auto check = [&](cloud_to_planes_gridded& gridded) {
        ASSERT_EQ(gridded.planes_count(), 1u);
        ASSERT_EQ(gridded.point_labels_count(), wall.size());
        std::size_t labelled = 0;
        for (std::size_t i = 0; i < gridded.point_labels_count(); ++i) {
            // With a single plane, the index 0 and the unclassified mark are the possible labels.
            ASSERT_TRUE(gridded.point_label(i) == 0 || gridded.point_label(i) == gcpt_none);
            labelled += gridded.point_label(i) == 0 ? 1 : 0;
        }
        EXPECT_GE(labelled, wall.size() * 95 / 100);
        const auto& plane = gridded.plane(0);
        // points_count counts the chained points; matched points come on top.
        EXPECT_LE(plane.points_count, static_cast<std::int32_t>(labelled));
        EXPECT_GE(plane.points_count, static_cast<std::int32_t>(wall.size() * 9 / 10));
        EXPECT_LT(gcpt_normal_angle_deg(plane, { 1.0, 0.0, 1.0 }), 0.1);
        // The grid spans 199 and 149 steps of 0.02 m, so the half extents are 1.99 and 1.49,
        // inside the tolerance. x is expected along the longer side.
        EXPECT_NEAR(plane.half_extent_x, 2.0, 0.03);
        EXPECT_NEAR(plane.half_extent_y, 1.5, 0.03);
        // The pose is a reflection, not a rotation: its axes form a left-handed system.
        EXPECT_NEAR(plane.pose.linear().determinant(), -1.0, 1e-6);
        EXPECT_THROW((void)gridded.plane(gridded.planes_count()), std::out_of_range);
    };

    cloud_to_planes_gridded on_main;
    on_main.set_parameters(gcpt_parameters(path));
    ASSERT_TRUE(on_main.classify().has_value());
    check(on_main);
    ASSERT_NE(on_main.upc(), nullptr);
    EXPECT_EQ(on_main.upc()->getFilePath(), path);

    cloud_to_planes_gridded on_worker;
    on_worker.set_parameters(gcpt_parameters(path));
    // A default-constructed expected holds success, so it says something about the run only after
    // the worker has assigned it. It is read after join(), which also orders the two threads'
    // accesses.
    tl::expected<void, std::error_code> result;
    std::thread worker([&] { result = on_worker.classify(); });
    worker.join();
    ASSERT_TRUE(result.has_value());
    check(on_worker);
}

// Two square patches in neighbouring cells: the second turned about its own centre line and moved
// along the first's normal. They chain into one final plane only when coplanar.
struct gcpt_pair_case
{
    double degrees;
    // In metres along z, the normal of the first patch.
    float offset;
    std::size_t planes;
};

TEST(CloudToPlanesGridded, NeighbouringCellPlanesChainOnlyWhenCoplanar)
{
    // The cases lie on both sides of two limits. For the angle, cos 5 deg = 0.9962 is above cos 6
    // deg = 0.9945 and cos 7 deg = 0.9925 is below it. For the offset, 0.02 is within 0.03 and
    // 0.05 is not.
    const gcpt_pair_case cases[] = {
        { 5.0, 0.0f, 1 }, // cos 5 deg >= cos 6 deg
        { 7.0, 0.0f, 2 },
        { 0.0, 0.02f, 1 }, // offset within 3 x 0.01
        { 0.0, 0.05f, 2 },
        { 0.0, 0.1f, 2 }, // parallel walls 0.1 m apart
    };
    for (const gcpt_pair_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.degrees << " degrees, offset " << c.offset);
        QTemporaryDir dir;
        points3 points;
        // 17 x 17 points from 0.02 to 0.18 in x and y, inside one 0.2 m cell. The second patch
        // reaches from 0.22 to 0.38 in x when not turned, inside the next cell, so each cell holds
        // points of one patch and joining them is left to the chaining.
        gcpt_add_grid(points, { 0.02f, 0.02f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 17, 17);
        const std::size_t first = points.size();
        const float angle = static_cast<float>(c.degrees * M_PI / 180.0);
        const Eigen::Vector3f centre(0.30f, 0.10f, 0.1f + c.offset);
        // Turning u in the x-z plane rotates the patch about the line through its centre along y,
        // so the centre keeps its offset whatever the angle.
        const Eigen::Vector3f u(std::cos(angle), 0.0f, std::sin(angle));
        for (int a = -8; a <= 8; ++a)
            for (int b = -8; b <= 8; ++b)
                points.push_back(centre + 0.01f * a * u + Eigen::Vector3f(0.0f, 0.01f * b, 0.0f));
        cloud_to_planes_gridded gridded;
        auto p = gcpt_parameters(gcpt_save(dir, QStringLiteral("pair"), points));
        // The patches are 0.16 m wide, half extent 0.08. The default limit, which already drops a
        // 0.3 m square, would remove both.
        p.min_plane_half_extent = 0.05;
        gridded.set_parameters(p);
        ASSERT_TRUE(gridded.classify().has_value());
        ASSERT_EQ(gridded.planes_count(), c.planes);
        // Each patch's points share one label, and the two differ exactly when two planes were found.
        const std::uint16_t a = gridded.point_label(0), b = gridded.point_label(first);
        for (std::size_t i = 0; i < points.size(); ++i)
            ASSERT_EQ(gridded.point_label(i), i < first ? a : b) << i;
        EXPECT_EQ(a != b, c.planes == 2);
    }
}

TEST(CloudToPlanesGridded, SmallPlanesAreDroppedAndNearbyLoosePointsMatched)
{
    QTemporaryDir dir;
    points3 points;
    // A 1.6 m x 0.8 m floor at z = 0.1 and a 0.3 m square far from it.
    gcpt_add_grid(points, { 0.005f, 0.005f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 159, 79);
    // The two sizes mark index ranges: the floor up to here, the square up to square_end, and the
    // probes behind it.
    const std::size_t floor_points = points.size();
    gcpt_add_grid(points, { 5.005f, 5.005f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 30, 30);
    const std::size_t square_end = points.size();
    // Loose points alone in their cells: beyond the floor's edge at x = 1.585 by 0.1 m and 0.005 m
    // above it, 0.3 m beyond, and 0.1 m beyond but 0.02 m above.
    struct loose
    {
        Eigen::Vector3f p;
        bool matched;
    };
    // Along x the floor ends in the 0.2 m cell from 1.4 to 1.6. The first and third probes lie in
    // the next one but differ in y, and the second lies one cell further. A single point cannot
    // define a plane, so these can get a label only by being matched to the floor.
    const loose probes[] = {
        { { 1.685f, 0.4f, 0.105f }, true },
        { { 1.885f, 0.4f, 0.105f }, false },
        { { 1.685f, 0.1f, 0.12f }, false },
    };
    for (const loose& l : probes)
        points.push_back(l.p);

    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(gcpt_save(dir, QStringLiteral("floor"), points)));
    // Created before classify() so that it sees the messages of that run.
    log_capture logs;
    ASSERT_TRUE(gridded.classify().has_value());
    ASSERT_EQ(gridded.planes_count(), 1u);
    for (std::size_t i = floor_points; i < square_end; ++i)
        ASSERT_EQ(gridded.point_label(i), gcpt_none) << "a 0.3 m square has half extents of 0.15 m";
    for (std::size_t k = 0; k < std::size(probes); ++k)
        EXPECT_EQ(gridded.point_label(square_end + k), probes[k].matched ? 0 : gcpt_none) << k;
    EXPECT_EQ(logs.count("1 unclassified points have been matched to found result planes.", 4), 1u);
    EXPECT_EQ(logs.count("1 unclassified points have been matched to found result planes.", 64), 1u);
    // The matched point widens the rectangle to reach it.
    const auto& plane = gridded.plane(0);
    // Brings the probe into the plane's own axes, where the half extents are measured.
    const Eigen::Vector3d local = plane.pose.inverse(Eigen::Affine) * probes[0].p.cast<double>();
    EXPECT_NEAR(plane.half_extent_x, std::fabs(local.x()), 1e-9);
    // The centre stays at x = (0.005 + 1.585) / 2 = 0.795, so the half extent grows from 0.79 to
    // 1.685 - 0.795 = 0.89. The rectangle widens on both sides although the point lies on one.
    EXPECT_NEAR(plane.half_extent_x, 0.89, 0.005);
}

TEST(CloudToPlanesGridded, RoomGivesOneFinalPlanePerWall)
{
    QTemporaryDir dir;
    // The fixed seed repeats the same cloud on each run with one standard library. The
    // distributions may give other numbers with another library, so the checks use tolerances.
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    points3 points;
    const Eigen::Vector3f lo(-1.3f, -1.1f, -0.2f), hi(1.7f, 1.4f, 2.2f);
    std::vector<Eigen::Vector3d> normals;
    std::vector<double> offsets;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            // The two axes that span the wall: for axis 0 they are 1 and 2.
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            const float level = side == 0 ? lo[axis] : hi[axis];
            for (float s = lo[a]; s < hi[a]; s += 0.025f)
                for (float t = lo[b]; t < hi[b]; t += 0.025f) {
                    Eigen::Vector3f p;
                    p[axis] = level + noise(gen);
                    // The jitter of up to 0.02 m stays below the 0.025 m step, so the points are
                    // irregular but leave no large gaps. The normal noise of 1 mm acts across the
                    // wall.
                    p[a] = s + 0.02f * unit(gen);
                    p[b] = t + 0.02f * unit(gen);
                    points.push_back(p);
                }
            Eigen::Vector3d n = Eigen::Vector3d::Zero();
            n[axis] = 1.0;
            normals.push_back(n);
            // With a unit normal along the axis, the wall is the plane n . x = level. Opposite
            // walls share their normal and differ in this value alone.
            offsets.push_back(level);
        }
    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(gcpt_save(dir, QStringLiteral("room"), points)));
    ASSERT_TRUE(gridded.classify().has_value());
    // At least six, since noise and the room's edges may add small planes. The assertion also
    // guards the plane(j) calls below.
    ASSERT_GE(gridded.planes_count(), 6u);
    // The six largest planes are the six walls, each once, and hold almost every point.
    std::set<std::size_t> walls;
    std::int32_t in_six = 0;
    for (std::size_t j = 0; j < 6; ++j) {
        const auto& plane = gridded.plane(j);
        // Planes are expected in falling order of points_count, which is what makes the first six
        // the largest.
        if (j > 0) {
            EXPECT_LE(plane.points_count, gridded.plane(j - 1).points_count);
        }
        in_six += plane.points_count;
        // Both tests are needed: the angle picks the pair of parallel walls, the offset picks one
        // of them, for example -1.3 or 1.7 on x. The set drops repeats, so six entries mean that
        // no wall was found twice in place of another.
        for (std::size_t w = 0; w < 6; ++w)
            if (gcpt_normal_angle_deg(plane, normals[w]) < 1.0
                && std::fabs(plane.pose.translation().dot(normals[w]) - offsets[w]) < 0.01)
                walls.insert(w);
    }
    EXPECT_EQ(walls.size(), 6u);
    EXPECT_GE(in_six, static_cast<std::int32_t>(points.size() * 9 / 10));
}

TEST(CloudToPlanesGridded, FailedLoadClearsThePreviousResultWithAnError)
{
    QTemporaryDir dir;
    points3 wall;
    gcpt_add_grid(wall, { 0.005f, 0.005f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 100, 60);
    const QString good = gcpt_save(dir, QStringLiteral("good"), wall);
    const QString garbage = dir.filePath(QStringLiteral("garbage.rup"));
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a cloud description");
    }
    // Two ways to fail: a file that does not exist and one that exists but does not hold a cloud.
    // Both are expected to give the same error.
    for (const QString& bad : { dir.filePath(QStringLiteral("missing.rup")), garbage }) {
        SCOPED_TRACE(bad.toStdString());
        cloud_to_planes_gridded gridded;
        auto p = gcpt_parameters(good);
        gridded.set_parameters(p);
        // The successful run comes first so that there are planes, labels and a cloud to clear; on
        // a new object the checks below would hold without any clearing.
        ASSERT_TRUE(gridded.classify().has_value());
        ASSERT_EQ(gridded.planes_count(), 1u);
        p.cloud_path = bad;
        gridded.set_parameters(p);
        // Begins after the good run, so the messages found come from the failing one.
        log_capture logs;
        const auto result = gridded.classify();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::failed_to_load_scan));
        EXPECT_EQ(gridded.planes_count(), 0u);
        EXPECT_EQ(gridded.point_labels_count(), 0u);
        EXPECT_EQ(gridded.upc(), nullptr);
        EXPECT_FALSE(logs.at_level(256).empty());
    }
}

TEST(CloudToPlanesGridded, WriteToReplacesWhatTheTargetHeld)
{
    QTemporaryDir dir;
    const points3 points = gcpt_floor_wall_and_lone_point();
    cloud_to_planes_gridded gridded;
    const QString path = gcpt_save(dir, QStringLiteral("two"), points);
    gridded.set_parameters(gcpt_parameters(path));
    ASSERT_TRUE(gridded.classify().has_value());
    ASSERT_EQ(gridded.planes_count(), 2u);

    zk::segmentation::cloud_to_planes_data data;
    // What an earlier, larger result left behind.
    data.m_regions.assign(3, std::vector<std::uint32_t> { 7, 8, 9 });
    data.m_result_planes.resize(3);
    data.m_convex_hulls.assign(3, std::vector<std::int32_t> { 0, 1, 2 });
    data.m_shapes.assign(3, zk::segmentation::shape_on_plane::triangle);
    gridded.write_to(data);

    ASSERT_EQ(data.m_regions.size(), 2u);
    ASSERT_EQ(data.m_result_planes.size(), 2u);
    EXPECT_TRUE(data.m_convex_hulls.empty());
    EXPECT_TRUE(data.m_shapes.empty());
    EXPECT_EQ(data.cloud_filepath(), path);
    // Counts how often a point position occurs in the regions. Together with the loop below it
    // shows that a labelled point is in exactly one region, the one of its label, and an
    // unclassified point in none.
    std::vector<int> seen(gridded.point_labels_count(), 0);
    for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(data.m_result_planes[j].points_count, gridded.plane(j).points_count);
        for (const std::uint32_t pos : data.m_regions[j]) {
            ASSERT_LT(pos, seen.size());
            ++seen[pos];
            EXPECT_EQ(gridded.point_label(pos), j);
        }
    }
    for (std::size_t pos = 0; pos < seen.size(); ++pos)
        ASSERT_EQ(seen[pos], gridded.point_label(pos) == gcpt_none ? 0 : 1) << pos;
    EXPECT_EQ(gridded.point_label(points.size() - 1), gcpt_none);
}

TEST(CloudToPlanesGridded, ColourLayerTakesTheNextFreeNameAndFallsBackToTheCloudsColours)
{
    QTemporaryDir dir;
    const points3 points = gcpt_floor_wall_and_lone_point();
    std::vector<zk::color_rgb<unsigned char>> colours(points.size(), { 10, 20, 30 });
    const QString path = gcpt_save(dir, QStringLiteral("coloured"), points, &colours);
    {
        // Opens the saved cloud again to add two layers that occupy the plain name and the name
        // with (1), so the next free one is (2).
        std::unique_ptr<UnstructuredPointCloud> cloud(UnstructuredPointCloud::load_from_xml_file(path));
        ASSERT_NE(cloud, nullptr);
        for (const char* name : { "Segmentation in planes", "Segmentation in planes (1)" }) {
            auto* layer = new ColorType(QString::fromLatin1(name), QStringLiteral("3b"));
            layer->allocateData(cloud->getNumPoints());
            cloud->addColor(layer);
        }
        ASSERT_TRUE(cloud->save(true));
    }
    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(path, true));
    log_capture logs;
    ASSERT_TRUE(gridded.classify().has_value());
    ASSERT_EQ(gridded.planes_count(), 2u);
    EXPECT_EQ(logs.count("Color \"Segmentation in planes (2)\" has been added to cloud \"coloured\".", 64), 1u);

    // Saved with the cloud: read back from its file.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(path));
    ASSERT_NE(saved, nullptr);
    ColorType* layer = saved->findColor(QStringLiteral("Segmentation in planes (2)"));
    ASSERT_NE(layer, nullptr);
    const auto* rgb = layer->data<zk::color_rgb<unsigned char>>();
    ASSERT_NE(rgb, nullptr);
    // Keeps the first colour met for a label; later points with that label must have the same one.
    std::map<std::uint16_t, zk::color_rgb<unsigned char>> by_label;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint16_t label = gridded.point_label(i);
        if (label == gcpt_none) {
            // An unclassified point keeps the colour the cloud gave it, here (10, 20, 30).
            EXPECT_EQ(rgb[i], colours[i]) << i;
            continue;
        }
        const auto [it, first] = by_label.emplace(label, rgb[i]);
        if (!first) {
            ASSERT_EQ(it->second, rgb[i]) << i;
        }
    }
    // Both planes were met in the loop. Whether their colours differ is not checked.
    EXPECT_EQ(by_label.size(), 2u);
}

TEST(CloudToPlanesGridded, CloudWithoutValidPointsStillGetsItsLayer)
{
    QTemporaryDir dir;
    points3 points;
    gcpt_add_grid(points, { 0.005f, 0.005f, 0.1f }, { 0.01f, 0.0f, 0.0f }, { 0.0f, 0.01f, 0.0f }, 10, 10);
    auto cloud = make_cloud(points, QStringLiteral("removed"));
    // The points stay in the file but none counts as valid, so there are no cells, planes or
    // labels. The run still succeeds and writes the layer.
    cloud->setAllPointStatus(Model::REMOVED);
    const QString path = dir.filePath(QStringLiteral("removed.rup"));
    cloud->setFilePath(path);
    ASSERT_TRUE(cloud->save(true));

    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(path, true));
    log_capture logs;
    ASSERT_TRUE(gridded.classify().has_value());
    EXPECT_EQ(gridded.planes_count(), 0u);
    EXPECT_EQ(gridded.point_labels_count(), 0u);
    EXPECT_EQ(logs.count("The cloud \"removed\" has been voxelized in 0 cells.", 4), 1u);
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(path));
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(saved->findColor(QStringLiteral("Segmentation in planes")), nullptr);
}

TEST(CloudToPlanesGridded, PointsWithoutARepresentableCellStayUnclassified)
{
    QTemporaryDir dir;
    points3 points = gcpt_floor_wall_and_lone_point();
    const std::size_t good = points.size();
    // Appended last, so the indices good and good + 1 belong to these two points and those of the
    // normal points do not move.
    points.push_back({ std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.1f });
    // Such a cell number is far beyond a 64-bit integer, which ends near 9.2e18, so the point
    // cannot be given a cell.
    points.push_back({ 0.5f, 1.0e30f, 0.1f }); // cell 5e30 at 0.2 m cells
    const QString path = gcpt_save(dir, QStringLiteral("odd"), points);
    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(path));
    log_capture logs;
    ASSERT_TRUE(gridded.classify().has_value());
    EXPECT_EQ(gridded.planes_count(), 2u);
    // The left-out points still have a label entry, so labels and points keep the same indices.
    ASSERT_EQ(gridded.point_labels_count(), points.size());
    EXPECT_EQ(gridded.point_label(good), gcpt_none);
    EXPECT_EQ(gridded.point_label(good + 1), gcpt_none);
    const std::string text = "2 points of the cloud \"odd\" were left out of the cells: their coordinates are not "
                             "numbers or too large for the cell size.";
    EXPECT_EQ(logs.count(text, 8), 1u);
    EXPECT_EQ(logs.count(text, 128), 1u);
}

TEST(CloudToPlanesGridded, AColourLayerThatCannotBeSavedFailsTheRun)
{
    QTemporaryDir dir;
    const QString path = gcpt_save(dir, QStringLiteral("full"), gcpt_floor_wall_and_lone_point());
    cloud_to_planes_gridded gridded;
    gridded.set_parameters(gcpt_parameters(path, true));
    log_capture logs;
    {
        // Made after the cloud was written, so the fault hits the save inside classify() and not
        // the test's own. It ends with this scope, before the file is read back.
        const zk::algorithms::testing::write_fault_below full_disk(dir.path());
        const auto result = gridded.classify();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::failed_to_save_scan));
    }
    const std::string text = "The cloud \"full\" could not be saved with its color \"Segmentation in planes\".";
    EXPECT_EQ(logs.count(text, 16), 1u);
    EXPECT_EQ(logs.count(text, 256), 1u);
    // The success message must be absent, since the layer did not reach the file.
    EXPECT_EQ(logs.count("Color \"Segmentation in planes\" has been added to cloud \"full\".", 4), 0u);
    // The segmentation itself stays readable; the file has no layer.
    EXPECT_EQ(gridded.planes_count(), 2u);
    // The cloud file must still load after the failed save, without the new layer.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(path));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->findColor(QStringLiteral("Segmentation in planes")), nullptr);
}

TEST(CloudToPlanesGridded, LabelsStopBeforeTheReservedValue)
{
    // 65 540 lone triangles, each in a cell of its own with no neighbouring cell, each a final plane.
    QTemporaryDir dir;
    points3 points;
    // 256 x 256 + 4 = 65 540 triangles, 6 more than the 65 534 planes that can be labelled.
    const int side = 256;
    for (int i = 0; i < side * side + 4; ++i) {
        // Triangles stand 2 m apart in rows of 300 and span 0.3 m. With 1 m cells, x runs from 2k
        // + 0.3 to 2k + 0.6 inside one cell, and the cell beside it stays empty, so nothing
        // chains.
        const float x = 2.0f * static_cast<float>(i % 300) + 0.3f, y = 2.0f * static_cast<float>(i / 300) + 0.3f;
        points.push_back({ x, y, 0.5f });
        points.push_back({ x + 0.3f, y, 0.5f });
        // The varying height, up to 0.06 m, tilts the triangles differently while they stay within
        // one cell in z.
        points.push_back({ x, y + 0.3f, 0.5f + 0.01f * static_cast<float>(i % 7) });
    }
    cloud_to_planes_gridded gridded;
    auto p = gcpt_parameters(gcpt_save(dir, QStringLiteral("many"), points));
    p.cell_size = 1.0;
    // Three points define one plane, so a single iteration is enough, and 65 540 cells make more
    // of them costly.
    p.min_ransac_iterations = 1;
    // Sides of 0.3 m would fall under the default size limit, and the planes would be dropped
    // before the label limit is reached.
    p.min_plane_half_extent = 0.0;
    gridded.set_parameters(p);
    log_capture logs;
    ASSERT_TRUE(gridded.classify().has_value());
    EXPECT_EQ(gridded.planes_count(), cloud_to_planes_gridded::max_labelled_planes);
    EXPECT_EQ(logs.count("6 further planes were dropped: at most 65534 planes can be labelled.", 128), 1u);
    std::size_t unlabelled = 0;
    std::vector<int> per_label(gridded.planes_count(), 0);
    for (std::size_t i = 0; i < gridded.point_labels_count(); ++i) {
        const std::uint16_t label = gridded.point_label(i);
        if (label == gcpt_none) {
            ++unlabelled;
            continue;
        }
        // Checked before the label is used as an index into per_label.
        ASSERT_LT(label, gridded.planes_count());
        ++per_label[label];
    }
    // 6 dropped planes of 3 points each. It also shows that none of their points was matched to a
    // plane that was kept.
    EXPECT_EQ(unlabelled, 18u);
    for (const int count : per_label)
        ASSERT_EQ(count, 3);
}

} // namespace
