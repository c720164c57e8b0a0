#include <zk_algorithms/segmentation/cloud_to_planes.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <zk_algorithms/registration/planes_registration.hpp>

#include <W5Core/PointCloud.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <thread>

namespace {

using zk::algorithms::testing::make_cloud;
using zk::algorithms::testing::points3;
using zk::segmentation::cloud_to_planes;
using zk::segmentation::planar_feature;
using zk::segmentation::plane_pose;
using zk::segmentation::surface_element;
constexpr double c2pt_pi = std::numbers::pi;

struct c2pt_face
{
    Eigen::Vector3d normal; // pointing into the room
    double offset = 0.0; // normal . x = offset on the face
};

struct c2pt_room
{
    points3 points;
    std::vector<c2pt_face> faces;
};

// The six inner faces of the box [lo, hi] on a jittered grid of `spacing`, with Gaussian noise along
// each face's normal, all moved by `motion`.
c2pt_room c2pt_make_room(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, double spacing, double noise,
    const Eigen::Affine3d& motion, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, 1.0);
    c2pt_room room;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            const int na = static_cast<int>((hi[a] - lo[a]) / spacing), nb = static_cast<int>((hi[b] - lo[b]) / spacing);
            Eigen::Vector3d inward = Eigen::Vector3d::Zero();
            inward[axis] = side == 0 ? 1.0 : -1.0;
            const double level = side == 0 ? lo[axis] : hi[axis];
            for (int i = 0; i < na; ++i)
                for (int j = 0; j < nb; ++j) {
                    Eigen::Vector3d p;
                    p[axis] = level + noise * jitter(gen);
                    p[a] = lo[a] + (i + unit(gen)) * spacing;
                    p[b] = lo[b] + (j + unit(gen)) * spacing;
                    room.points.push_back((motion * p).cast<float>());
                }
            const Eigen::Vector3d n = motion.linear() * inward;
            Eigen::Vector3d on_face = lo;
            on_face[axis] = level;
            room.faces.push_back({ n, n.dot(motion * on_face) });
        }
    return room;
}

double c2pt_angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / c2pt_pi;
}

// The four counts of the statistics line, parsed back from the log.
std::vector<unsigned> c2pt_logged_counts(const zk::algorithms::testing::log_capture& log)
{
    for (const auto& r : log.containing("RANSAC converged ")) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(r.text.c_str(),
                "RANSAC converged %u times, reached max iter. %u times, there were too few inliers %u times and too "
                "few points %u times.",
                &a, &b, &c, &d)
            == 4)
            return { a, b, c, d };
    }
    return {};
}

std::size_t c2pt_cell_count(const points3& points, double cell)
{
    std::set<std::tuple<int, int, int>> cells;
    const float inv = static_cast<float>(1.0 / cell);
    for (const auto& p : points)
        if (!(p.x() == 0.0f && p.y() == 0.0f && p.z() == 0.0f))
            cells.insert({ int(std::floor(p.x() * inv)), int(std::floor(p.y() * inv)), int(std::floor(p.z() * inv)) });
    return cells.size();
}

// Elements lie on a face of the room, with its normal (towards the scanner at the origin) within 1 degree;
// a cell that also holds a strip of a second face within the inlier threshold may tilt a little more.
void c2pt_expect_on_faces(const cloud_to_planes& c2p, const c2pt_room& room, double cell)
{
    std::size_t off = 0, edge_cells = 0;
    for (const auto& [index, e] : c2p.m_surface_elements) {
        EXPECT_LE(e.distance, 0.0f);
        EXPECT_NEAR(e.normal.norm(), 1.0, 1e-9);
        EXPECT_NEAR(e.distance, e.normal.dot(e.centroid), 1e-5);
        double best = 1e9;
        int near_faces = 0;
        for (const c2pt_face& f : room.faces) {
            const double d = std::fabs(f.normal.dot(e.centroid) - f.offset);
            near_faces += d < cell ? 1 : 0;
            if (d < 0.02)
                best = std::min(best, c2pt_angle_deg(f.normal, e.normal));
        }
        edge_cells += near_faces > 1 ? 1 : 0;
        off += best < (near_faces > 1 ? 5.0 : 1.0) ? 0 : 1;
    }
    EXPECT_EQ(off, 0u);
    EXPECT_LT(edge_cells, c2p.m_surface_elements.size() / 4);
}

TEST(cloud_to_planes, room_gives_one_element_per_plane_cell_and_one_feature_per_wall)
{
    const c2pt_room room = c2pt_make_room({ -3.0, -2.0, -1.4 }, { 3.0, 2.5, 1.6 }, 0.03, 0.001,
        Eigen::Affine3d::Identity(), 7);
    auto cloud = make_cloud(room.points);
    cloud_to_planes c2p;
    c2p.m_verbose = true;
    c2p.m_min_elements_per_feature = 3;
    zk::algorithms::testing::log_capture log;
    c2p.extract(cloud.get(), 0.25, 0.01);
    const std::vector<unsigned> counts = c2pt_logged_counts(log);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(std::size_t(counts[0] + counts[1] + counts[2] + counts[3]), c2pt_cell_count(room.points, 0.25));
    EXPECT_EQ(std::size_t(counts[0] + counts[1]), c2p.m_surface_elements.size());
    // Cells inside the faces, not only along the edges, all gave planes.
    EXPECT_GT(c2p.m_surface_elements.size(), 0.9 * c2pt_cell_count(room.points, 0.25));
    c2pt_expect_on_faces(c2p, room, 0.25);
    for (const auto& [cell, e] : c2p.m_surface_elements)
        for (int k = 0; k < 3; ++k) {
            const double inv = 1.0 / 0.25;
            EXPECT_GE(e.centroid[k] * inv, (&cell.x)[k] - 1e-3);
            EXPECT_LE(e.centroid[k] * inv, (&cell.x)[k] + 1 + 1e-3);
        }

    c2p.group_elements_into_planes();
    ASSERT_EQ(c2p.m_planar_features.size(), room.faces.size());
    std::set<std::size_t> matched;
    std::uint64_t grouped = 0;
    for (const planar_feature& f : c2p.m_planar_features) {
        grouped += f.elements_count;
        for (std::size_t k = 0; k < room.faces.size(); ++k)
            if (c2pt_angle_deg(room.faces[k].normal, f.normal) < 1.0) {
                matched.insert(k);
                EXPECT_NEAR(f.distance, room.faces[k].offset, 0.01);
            }
        EXPECT_NEAR(f.theta, std::acos(f.normal.z()), 1e-12);
    }
    EXPECT_EQ(matched.size(), room.faces.size());
    EXPECT_EQ(grouped, c2p.m_surface_elements.size());
    for (const auto& [cell, e] : c2p.m_surface_elements)
        EXPECT_TRUE(c2p.m_in_planar_feature[e.index]);

    // Run from a thread other than the application's: the same cells give planes.
    cloud_to_planes on_worker;
    std::thread worker([&] { on_worker.extract(cloud.get(), 0.25, 0.01); });
    worker.join();
    // (The sampling is random: a cell near the 60 % limit may go either way.)
    EXPECT_NEAR(double(on_worker.m_surface_elements.size()), double(c2p.m_surface_elements.size()),
        0.01 * double(c2p.m_surface_elements.size()));
    std::size_t common = 0;
    for (const auto& [cell, e] : c2p.m_surface_elements) {
        const auto found = on_worker.m_surface_elements.find(cell);
        if (found == on_worker.m_surface_elements.end())
            continue;
        ++common;
        EXPECT_LT(c2pt_angle_deg(found->second.normal, e.normal), 5.0);
    }
    EXPECT_GT(common, std::size_t(0.99 * double(c2p.m_surface_elements.size())));
}

TEST(cloud_to_planes, vertical_of_a_tilted_room_is_found_and_levelled)
{
    const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 2.0, 0.0).normalized();
    const Eigen::Affine3d tilt(Eigen::AngleAxisd(5.0 * c2pt_pi / 180.0, axis));
    const c2pt_room room = c2pt_make_room({ -3.0, -2.0, -1.4 }, { 3.0, 2.5, 1.6 }, 0.03, 0.001, tilt, 8);
    auto cloud = make_cloud(room.points);
    cloud_to_planes c2p;
    c2p.set_max_angle_for_normals_coplanar_degrees(10.0);
    c2p.extract(cloud.get(), 0.25, 0.01);

    // A cell that holds thin strips of two faces along their edge may have a plane slanted across the
    // edge with more inliers than either face; where several such cells (some with ties between slanted
    // planes, broken by the random sampling) line up, a few of them can link into a small feature of
    // their own. Whatever the draws, every face comes out whole and anything else is small and lies
    // along an edge of the room.
    c2p.group_elements_into_planes();
    std::set<std::size_t> faces_found;
    for (const planar_feature& f : c2p.m_planar_features) {
        bool on_a_face = false;
        for (std::size_t k = 0; k < room.faces.size(); ++k)
            if (f.elements_count >= 100 && c2pt_angle_deg(room.faces[k].normal, f.normal) < 1.0) {
                faces_found.insert(k);
                on_a_face = true;
            }
        if (on_a_face)
            continue;
        EXPECT_LT(f.elements_count, 20u);
        int near_faces = 0;
        for (const c2pt_face& face : room.faces)
            near_faces += std::fabs(face.normal.dot(f.centroid) - face.offset) < 0.5 ? 1 : 0;
        EXPECT_GE(near_faces, 2) << f.centroid.transpose();
    }
    EXPECT_EQ(faces_found.size(), room.faces.size());

    // Such an edge feature is a plane the vertical estimate must weigh (it may be an inlier of the
    // vertical within the coplanarity angle): features are asked here to span a real part of a wall.
    c2p.m_min_elements_per_feature = 20;
    c2p.group_elements_into_planes();
    ASSERT_EQ(c2p.m_planar_features.size(), room.faces.size());
    c2p.prune_surface_elements();
    c2p.esteem_vertical_direction();
    const Eigen::Vector3d up = tilt.linear() * Eigen::Vector3d::UnitZ();
    EXPECT_LT(c2pt_angle_deg(c2p.m_vertical_direction, up), 0.5);
    EXPECT_NEAR(c2p.m_vertical_confidence, 1.0, 1e-12);
    EXPECT_LT(c2pt_angle_deg(c2p.m_model_pose.linear() * up, Eigen::Vector3d::UnitZ()), 0.5);
    EXPECT_LT((c2p.m_model_pose * c2p.m_model_pose_inverse).matrix().isIdentity(1e-12) ? 0 : 1, 1);

    // Levelled and turned up, the floor and the ceiling both face +Z.
    c2p.rotate_planar_features_by_pose();
    c2p.set_planar_features_normals_up();
    int horizontal = 0;
    for (const planar_feature& f : c2p.m_planar_features) {
        EXPECT_GE(f.normal.z(), 0.0);
        if (f.normal.z() > 0.9) {
            ++horizontal;
            EXPECT_LT(f.theta * 180.0 / c2pt_pi, 0.5);
        } else {
            EXPECT_NEAR(f.theta, c2pt_pi / 2.0, 0.5 * c2pt_pi / 180.0);
        }
    }
    EXPECT_EQ(horizontal, 2);

    // The scan of the elements carries the levelled centroids and normals.
    c2p.compute_ap_scan();
    ASSERT_EQ(c2p.m_ap_scan->points.size(), c2p.m_surface_elements.size());
    std::size_t i = 0;
    for (const auto& [cell, e] : c2p.m_surface_elements) {
        const Eigen::Vector3d p = c2p.m_model_pose * e.centroid;
        const Eigen::Vector3d n = c2p.m_model_pose.linear() * e.normal;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(c2p.m_ap_scan->points[i][k], p[k], 1e-5);
            EXPECT_NEAR(c2p.m_ap_scan->normals[i][k], n[k], 1e-6);
        }
        ++i;
    }
}

TEST(cloud_to_planes, planes_of_two_scans_give_their_motion_to_the_registration)
{
    const double yaw = 23.0 * c2pt_pi / 180.0;
    Eigen::Affine3d motion = Eigen::Affine3d::Identity(); // moving scan frame to reference scan frame
    motion.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    motion.translation() = Eigen::Vector3d(0.6, -0.4, 0.1);
    // An irregular room (no symmetry) with a box in it.
    const Eigen::Vector3d lo(-3.0, -2.0, -1.4), hi(4.5, 2.5, 1.6);
    c2pt_room reference = c2pt_make_room(lo, hi, 0.03, 0.001, Eigen::Affine3d::Identity(), 9);
    c2pt_room moving = c2pt_make_room(lo, hi, 0.03, 0.001, motion.inverse(), 10);
    const c2pt_room box_ref
        = c2pt_make_room({ 1.0, 0.5, -1.4 }, { 2.2, 1.4, -0.6 }, 0.03, 0.001, Eigen::Affine3d::Identity(), 11);
    const c2pt_room box_mov = c2pt_make_room({ 1.0, 0.5, -1.4 }, { 2.2, 1.4, -0.6 }, 0.03, 0.001, motion.inverse(), 12);
    reference.points.insert(reference.points.end(), box_ref.points.begin(), box_ref.points.end());
    moving.points.insert(moving.points.end(), box_mov.points.begin(), box_mov.points.end());

    const auto planes_of = [](const points3& points, cloud_to_planes& c2p) {
        auto cloud = make_cloud(points);
        c2p.extract(cloud.get(), 0.2, 0.01);
        c2p.group_elements_into_planes();
        c2p.prune_surface_elements();
        c2p.set_planar_features_normals_up();
    };
    cloud_to_planes ref, mov;
    planes_of(reference.points, ref);
    planes_of(moving.points, mov);
    ASSERT_GE(ref.m_planar_features.size(), 6u);

    zk::registration::planes_registration reg;
    reg.set_cell_size(0.2);
    reg.set_angle_tolerance(2.0 * c2pt_pi / 180.0);
    reg.set_distance_tolerance(0.3);
    ASSERT_TRUE(reg.run(ref.m_planar_features, mov.m_planar_features).has_value());
    reg.compute_matching_surface_elements(ref.m_surface_elements, mov.m_surface_elements);
    EXPECT_EQ(reg.status(), 0);
    const auto& s = reg.current_solution();
    EXPECT_NEAR(std::remainder(s.angle - yaw, 2.0 * c2pt_pi), 0.0, 0.01);
    EXPECT_LT((s.transform.translation() - motion.translation()).norm(), 0.05);
}

// Hand-built clouds: which points reach a cell and when a cell's plane is accepted.
// A coordinate that is not a number, or one whose cell does not fit 32 bits, has no cell either: such
// points are counted and left out instead of landing in some cell of their own.
TEST(cloud_to_planes, removed_zero_and_unrepresentable_points_never_reach_a_cell)
{
    points3 pts;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.05f, 0.95f);
    for (int i = 0; i < 60; ++i)
        pts.push_back({ 2.0f + u(gen), 2.0f + u(gen), 2.5f });
    for (int i = 0; i < 60; ++i)
        pts.push_back({ 5.0f + u(gen), 5.0f + u(gen), 5.5f });
    for (int i = 0; i < 10; ++i)
        pts.push_back({ 0.0f, 0.0f, 0.0f });
    // A flat sheet 3e9 m out (cell 3e9 at 1 m cells) and a few points that are not numbers.
    for (int i = 0; i < 60; ++i)
        pts.push_back({ 3.0e9f, 2.0f + u(gen), 2.0f + u(gen) });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 5; ++i)
        pts.push_back({ nan, 2.0f + u(gen), 2.0f + u(gen) });
    pts.push_back({ 2.5f, -std::numeric_limits<float>::infinity(), 2.5f });
    auto cloud = make_cloud(pts);
    for (std::uint32_t i = 60; i < 120; ++i)
        cloud->getPointStatus()[i] = cloud->getPointStatus()[i] | Model::REMOVED;
    cloud_to_planes c2p;
    c2p.m_verbose = true;
    zk::algorithms::testing::log_capture log;
    c2p.extract(cloud.get(), 1.0, 0.01);
    const std::vector<unsigned> counts = c2pt_logged_counts(log);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 1u);
    ASSERT_EQ(c2p.m_surface_elements.size(), 1u);
    EXPECT_EQ(c2p.m_surface_elements.begin()->first, (zk::math::cell_index { 2, 2, 2 }));
    EXPECT_NEAR(std::fabs(c2p.m_surface_elements.begin()->second.normal.z()), 1.0, 1e-6);
    const std::string text = "66 points of cloud cloud were left out of the cells: their coordinates are not "
                             "numbers or too large for the cell size.";
    EXPECT_EQ(log.count(text, 8), 1u);
    EXPECT_EQ(log.count(text, 128), 1u);
}

TEST(cloud_to_planes, a_cell_needs_three_points_and_more_than_sixty_percent_inliers)
{
    struct row
    {
        int on_plane;
        int off_plane;
        std::vector<unsigned> counts; // converged or at max, too few inliers, too few points
        bool element;
    };
    const row rows[] = {
        { 2, 0, { 0, 0, 1 }, false },
        { 6, 4, { 0, 1, 0 }, false }, // exactly 60 %
        { 7, 3, { 1, 0, 0 }, true },
    };
    for (const row& r : rows) {
        points3 pts;
        // General positions: no three plane points on a line, outliers at distinct heights.
        for (int i = 0; i < r.on_plane; ++i)
            pts.push_back({ 0.1f + 0.11f * i, 0.1f + 0.011f * float(i * i), 0.5f });
        for (int i = 0; i < r.off_plane; ++i)
            pts.push_back({ 0.13f + 0.19f * i, 0.8f - 0.07f * float(i * i), 0.6f + 0.083f * i + 0.01f * float(i * i) });
        auto cloud = make_cloud(pts);
        cloud_to_planes c2p;
        c2p.m_verbose = true;
        zk::algorithms::testing::log_capture log;
        c2p.extract(cloud.get(), 1.0, 0.001);
        const std::vector<unsigned> counts = c2pt_logged_counts(log);
        ASSERT_EQ(counts.size(), 4u) << r.on_plane;
        EXPECT_EQ(counts[0] + counts[1], r.counts[0]) << r.on_plane;
        EXPECT_EQ(counts[2], r.counts[1]) << r.on_plane;
        EXPECT_EQ(counts[3], r.counts[2]) << r.on_plane;
        EXPECT_EQ(c2p.m_surface_elements.size(), r.element ? 1u : 0u) << r.on_plane;
    }
}

TEST(cloud_to_planes, a_cloud_that_does_not_load_gives_no_elements)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("broken.rup");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a cloud description");
    file.close();
    UnstructuredPointCloud cloud;
    cloud.setFilePath(path);
    cloud_to_planes c2p;
    c2p.m_surface_elements[{ 1, 1, 1 }] = surface_element { Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero(), 0.0f, 0 };
    zk::algorithms::testing::log_capture log;
    c2p.extract(&cloud, 1.0, 0.01);
    EXPECT_TRUE(c2p.m_surface_elements.empty());
    EXPECT_FALSE(log.containing("could not be loaded for plane extraction").empty());
}

surface_element c2pt_element(const Eigen::Vector3d& normal, const Eigen::Vector3d& centroid)
{
    surface_element e;
    e.normal = normal.normalized();
    e.centroid = centroid;
    e.distance = static_cast<float>(e.normal.dot(centroid));
    return e;
}

TEST(cloud_to_planes, grouping_links_parallel_neighbours_of_the_26_neighbourhood_only)
{
    const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
    cloud_to_planes c2p;
    c2p.set_max_angle_for_normals_coplanar_degrees(10.0);
    c2p.m_min_elements_per_feature = 2;
    // A pair touching only at a corner, parallel but with planes 0.8 apart: linked.
    c2p.m_surface_elements[{ 0, 0, 0 }] = c2pt_element(z, { 0.5, 0.5, 0.1 });
    c2p.m_surface_elements[{ 1, 1, 1 }] = c2pt_element(z, { 1.5, 1.5, 1.9 });
    // Opposite normals side by side: never linked, and alone each is too small.
    c2p.m_surface_elements[{ 10, 0, 0 }] = c2pt_element(z, { 10.5, 0.5, 0.5 });
    c2p.m_surface_elements[{ 11, 0, 0 }] = c2pt_element(-z, { 11.5, 0.5, 0.5 });
    // 15 degrees apart: not linked.
    c2p.m_surface_elements[{ 20, 0, 0 }] = c2pt_element(z, { 20.5, 0.5, 0.5 });
    c2p.m_surface_elements[{ 21, 0, 0 }]
        = c2pt_element(Eigen::Vector3d(std::sin(0.2618), 0.0, std::cos(0.2618)), { 21.5, 0.5, 0.5 });
    // Two cells apart: not neighbours.
    c2p.m_surface_elements[{ 30, 0, 0 }] = c2pt_element(z, { 30.5, 0.5, 0.5 });
    c2p.m_surface_elements[{ 32, 0, 0 }] = c2pt_element(z, { 32.5, 0.5, 0.5 });
    c2p.group_elements_into_planes();
    ASSERT_EQ(c2p.m_planar_features.size(), 1u);
    const planar_feature& f = c2p.m_planar_features[0];
    EXPECT_EQ(f.elements_count, 2u);
    EXPECT_NEAR(f.centroid.x(), 1.0, 1e-12);
    EXPECT_NEAR(f.centroid.z(), 1.0, 1e-12);
    EXPECT_NEAR(f.distance, 1.0, 1e-12);
    EXPECT_EQ(f.index, 0u);

    // Every element is numbered; pruning keeps the survivors' numbers.
    std::set<std::uint64_t> numbers;
    for (const auto& [cell, e] : c2p.m_surface_elements)
        numbers.insert(e.index);
    EXPECT_EQ(numbers.size(), 8u);
    EXPECT_EQ(*numbers.rbegin(), 7u);
    const std::uint64_t kept_a = c2p.m_surface_elements.at({ 0, 0, 0 }).index;
    const std::uint64_t kept_b = c2p.m_surface_elements.at({ 1, 1, 1 }).index;
    c2p.prune_surface_elements();
    ASSERT_EQ(c2p.m_surface_elements.size(), 2u);
    EXPECT_EQ(c2p.m_surface_elements.at({ 0, 0, 0 }).index, kept_a);
    EXPECT_EQ(c2p.m_surface_elements.at({ 1, 1, 1 }).index, kept_b);

    // With a minimum of 0 or 1 every group, even a lone element, is a feature.
    for (std::uint32_t minimum : { 0u, 1u }) {
        cloud_to_planes lone;
        lone.m_min_elements_per_feature = minimum;
        lone.m_surface_elements[{ 5, 5, 5 }] = c2pt_element(-z, { 5.5, 5.5, 5.5 });
        lone.m_surface_elements[{ 9, 9, 9 }] = c2pt_element(z, { 9.5, 9.5, 9.5 });
        lone.group_elements_into_planes();
        EXPECT_EQ(lone.m_planar_features.size(), 2u);
    }
}

TEST(cloud_to_planes, vertical_with_fewer_than_three_features_is_plus_z_and_changes_nothing_else)
{
    for (std::size_t n = 0; n < 3; ++n) {
        cloud_to_planes c2p;
        plane_pose pose = plane_pose::Identity();
        pose.translation() = Eigen::Vector3d(1.0, 2.0, 3.0);
        c2p.set_model_pose(pose);
        c2p.m_vertical_direction = Eigen::Vector3d::UnitX();
        c2p.m_vertical_confidence = 0.25;
        for (std::size_t k = 0; k < n; ++k) {
            planar_feature f;
            f.normal = Eigen::Vector3d::UnitX();
            c2p.m_planar_features.push_back(f);
        }
        c2p.esteem_vertical_direction();
        EXPECT_EQ(c2p.m_vertical_direction, Eigen::Vector3d::UnitZ());
        EXPECT_EQ(c2p.m_vertical_confidence, 0.25);
        EXPECT_TRUE(c2p.m_model_pose.matrix().isApprox(pose.matrix()));
        EXPECT_NEAR(c2p.m_model_pose_inverse.translation().z(), -3.0, 1e-12);
    }
}

TEST(cloud_to_planes, normals_up_turns_only_downward_features)
{
    cloud_to_planes c2p;
    planar_feature down;
    down.normal = -Eigen::Vector3d::UnitZ();
    down.centroid = Eigen::Vector3d(0.0, 0.0, 2.0);
    down.distance = -2.0;
    down.update_spherical_coords();
    ASSERT_NEAR(down.theta, c2pt_pi, 1e-12);
    down.phi = 0.0;
    planar_feature side;
    side.normal = Eigen::Vector3d::UnitY();
    side.update_spherical_coords();
    planar_feature slanted;
    slanted.normal = Eigen::Vector3d(0.0, -0.6, -0.8);
    slanted.update_spherical_coords();
    c2p.m_planar_features = { down, side, slanted };
    c2p.set_planar_features_normals_up();
    const planar_feature& a = c2p.m_planar_features[0];
    EXPECT_EQ(a.normal, Eigen::Vector3d::UnitZ());
    EXPECT_EQ(a.distance, 2.0);
    EXPECT_NEAR(a.theta, 0.0, 1e-12);
    EXPECT_NEAR(a.phi, -c2pt_pi, 1e-12);
    EXPECT_EQ(c2p.m_planar_features[1].normal, Eigen::Vector3d::UnitY());
    EXPECT_EQ(c2p.m_planar_features[1].theta, side.theta);
    // The adjusted angles agree with the turned normal.
    planar_feature check = c2p.m_planar_features[2];
    const double theta = check.theta, phi = check.phi;
    check.update_spherical_coords();
    EXPECT_NEAR(theta, check.theta, 1e-12);
    EXPECT_NEAR(phi, check.phi, 1e-12);
}

TEST(cloud_to_planes, scan_of_no_elements_is_empty_and_replaces_the_old_one)
{
    cloud_to_planes c2p;
    c2p.m_surface_elements[{ 0, 0, 0 }] = c2pt_element(Eigen::Vector3d::UnitZ(), { 0.5, 0.5, 0.5 });
    c2p.compute_ap_scan();
    ASSERT_EQ(c2p.m_ap_scan->points.size(), 1u);
    c2p.m_surface_elements.clear();
    c2p.compute_ap_scan();
    ASSERT_NE(c2p.m_ap_scan, nullptr);
    EXPECT_TRUE(c2p.m_ap_scan->points.empty());
    EXPECT_TRUE(c2p.m_ap_scan->normals.empty());
}

} // namespace
