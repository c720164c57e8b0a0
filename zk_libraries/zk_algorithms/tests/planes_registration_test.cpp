/*
 * Checks the alignment of two scans by their planes, on synthetic data where the true motion is
 * known. The tests build plane features, and for some also grids of surface elements, seen from
 * two poses, then compare the outcome with that motion. In the full path, run() ranks candidate
 * motions from the planes alone, compute_matching_surface_elements() re-ranks them by overlapping
 * elements, and browsing or applying poses comes last because it works on that ranking. Smaller
 * tests fill m_solutions directly or read other m_ members, so they depend on the class's internal
 * state and not just its interface.
 */
#include <zk_algorithms/registration/planes_registration.hpp>

#include "log_capture.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/pca_frame.hpp>
#include <zk_math/constants.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace {

using zk::registration::plane_solution;
using zk::registration::planes_registration;
using zk::segmentation::planar_feature;
using zk::segmentation::surface_element;
using zk::segmentation::surface_element_map;
constexpr double pi = std::numbers::pi;

// The remainder brings the difference into [-pi, pi], so the result lies in [0, pi] whichever turn
// the inputs are on. For 3.13 and -3.13 the difference 6.26 becomes -0.0232 and the result 0.0232,
// not 6.26.
double angle_between(double a, double b)
{
    return std::fabs(std::remainder(a - b, 2.0 * pi));
}

Eigen::Affine3d yaw_motion(double yaw, const Eigen::Vector3d& translation)
{
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    t.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    t.translation() = translation;
    return t;
}

// Builds a feature whose derived fields agree with each other. The normal is normalized first
// because the distance is the centroid's projection on it, and the spherical coordinates are
// updated once the normal is in place. The normal must not be zero.
planar_feature feature(const Eigen::Vector3d& normal, const Eigen::Vector3d& centroid)
{
    planar_feature f;
    f.normal = normal.normalized();
    f.centroid = centroid;
    f.distance = f.normal.dot(centroid);
    f.update_spherical_coords();
    return f;
}

// ---------------------------------------------------------------------------------------------------
// A furnished room scanned from two places: every face sampled on a jittered grid with noise along its
// normal, expressed in the scanner's frame. Between the scans one box was taken out and another brought
// in, so only the walls and one box are seen twice and the true motion has rivals in the ranking.

struct room_face
{
    // A rectangle with one corner at origin; u and v are its full edge vectors, not unit
    // directions, so origin + s * u + t * v with s and t in [0, 1] covers the face. The normal has
    // unit length, so noise along it is in metres.
    Eigen::Vector3d origin, u, v, normal;
};

// Bit i of boxes puts furniture[i] into the room, so 0b011 places the first two boxes and 0b101
// the first and third. The room shell is always present and contributes six faces; each box
// contributes five.
std::vector<room_face> room_faces(unsigned boxes)
{
    std::vector<room_face> faces;
    const auto box = [&](const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, bool inward) {
        const Eigen::Vector3d d = hi - lo;
        const Eigen::Vector3d x(d.x(), 0, 0), y(0, d.y(), 0), z(0, 0, d.z());
        // The shell is seen from inside and furniture from outside, so the sign turns the same
        // face list either way. With s = -1 the top face points down into the room, with s = 1 it
        // points up from the box.
        const double s = inward ? -1.0 : 1.0;
        if (inward)
            faces.push_back({ lo, x, y, Eigen::Vector3d::UnitZ() }); // the floor; boxes stand on it
        faces.push_back({ lo + z, x, y, s * Eigen::Vector3d::UnitZ() });
        faces.push_back({ lo, x, z, -s * Eigen::Vector3d::UnitY() });
        faces.push_back({ lo + y, x, z, s * Eigen::Vector3d::UnitY() });
        faces.push_back({ lo, y, z, -s * Eigen::Vector3d::UnitX() });
        faces.push_back({ lo + x, y, z, s * Eigen::Vector3d::UnitX() });
    };
    box({ 0, 0, 0 }, { 12, 9, 3 }, true);
    const std::pair<Eigen::Vector3d, Eigen::Vector3d> furniture[]
        = { { { 1.0, 1.0, 0.0 }, { 2.4, 1.8, 0.9 } }, { { 7.0, 5.5, 0.0 }, { 7.6, 7.5, 1.6 } },
              { { 4.0, 2.5, 0.0 }, { 5.2, 3.1, 0.5 } } };
    for (unsigned i = 0; i < std::size(furniture); ++i)
        if (boxes & (1u << i))
            box(furniture[i].first, furniture[i].second, false);
    return faces;
}

// Two descriptions of the same sampled points: one feature per room face, which run() pairs up,
// and one element per grid cell, which the voting step counts. Both are in the scan's own frame,
// with the scanner at the origin.
struct planes_scene
{
    std::vector<planar_feature> features;
    surface_element_map elements;
};

// world_to_scan maps room coordinates into the scan's frame.
planes_scene scan_room(
    const Eigen::Affine3d& world_to_scan, unsigned boxes, double cell_size, std::uint32_t seed)
{
    constexpr double spacing = 0.04;
    constexpr double noise = 0.003;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, noise);

    planes_scene scene;
    std::vector<Eigen::Vector3d> all_points;
    for (const room_face& face : room_faces(boxes)) {
        // The sample counts are cut down to whole numbers: a box side 0.9 high gives 0.9 / 0.04 =
        // 22.5, so 22 rows. Dividing by nu and nv below still spreads the samples over the full
        // face.
        const auto nu = static_cast<int>(face.u.norm() / spacing),
                   nv = static_cast<int>(face.v.norm() / spacing);
        std::vector<float> coords;
        for (int a = 0; a < nu; ++a)
            for (int b = 0; b < nv; ++b) {
                // Sample (a, b) falls at a random place inside its own grid rectangle, since a +
                // unit(gen) lies in [a, a + 1). That covers the face evenly without the regular
                // pattern of a plain grid.
                const Eigen::Vector3d w = face.origin + (a + unit(gen)) / nu * face.u
                    + (b + unit(gen)) / nv * face.v + jitter(gen) * face.normal;
                const Eigen::Vector3d p = world_to_scan * w;
                all_points.push_back(p);
                coords.insert(coords.end(), { float(p.x()), float(p.y()), float(p.z()) });
            }
        const zk::pca_frame frame = zk::compute_pca_frame(coords.data(), coords.data() + coords.size());
        // Column 2 holds the axis of least spread, which for a flat patch is its normal. Its sign
        // is arbitrary, so it is settled by the test against the centroid below.
        Eigen::Vector3d normal = frame.axes.col(2).cast<double>();
        const Eigen::Vector3d centroid = frame.centroid.cast<double>();
        // The centroid is also the direction from the scanner to the face, as the scanner sits at
        // the origin. A positive product means the normal points away from it and has to be
        // flipped; one-sided matching relies on both scans using this same convention.
        if (normal.dot(centroid) > 0.0) // towards the scanner
            normal = -normal;
        planar_feature f = feature(normal, centroid);
        // The index is the feature's position in the list, so it has to be taken before push_back.
        f.index = static_cast<std::uint32_t>(scene.features.size());
        scene.features.push_back(f);
    }

    // One fitted plane per cell; cells that hold an edge or a corner are left out.
    const double k = 1.0 / cell_size;
    std::unordered_map<zk::math::cell_index, std::vector<float>, zk::math::cell_index_hasher> cells;
    for (const Eigen::Vector3d& p : all_points) {
        // Rounding down matters because scan coordinates go negative. With 0.2 cells, x = -0.1
        // gives -0.5 and cell -1; a plain cast would give 0 and merge the cells on both sides of
        // the origin.
        const zk::math::cell_index c { std::int32_t(std::floor(p.x() * k)),
            std::int32_t(std::floor(p.y() * k)), std::int32_t(std::floor(p.z() * k)) };
        cells[c].insert(cells[c].end(), { float(p.x()), float(p.y()), float(p.z()) });
    }
    for (const auto& [cell, coords] : cells) {
        // The vector stores three floats per point, so this skips cells with fewer than 8 points.
        // A 0.2 cell fully covered by a flat face holds about 25 samples at a spacing of 0.04.
        if (coords.size() < 3 * 8)
            continue;
        const zk::pca_frame frame = zk::compute_pca_frame(coords.data(), coords.data() + coords.size());
        // The limit is 4 * 0.003 * 0.003 = 3.6e-5, the square of twice the noise. Points from two
        // faces meeting in a cell spread in the third direction too and exceed it, unless one face
        // contributes hardly anything.
        if (frame.eigenvalues[2] > 4.0 * noise * noise)
            continue;
        surface_element e;
        e.centroid = frame.centroid.cast<double>();
        e.normal = frame.axes.col(2).cast<double>().normalized();
        if (e.normal.dot(e.centroid) > 0.0)
            e.normal = -e.normal;
        e.distance = static_cast<float>(e.normal.dot(e.centroid));
        scene.elements.emplace(cell, e);
    }
    return scene;
}

// Checks the angle, the translation and the full transform separately, so a solution passes only
// if its three descriptions of the motion also agree with each other. Reading the yaw from the
// first column is valid because the motions passed in turn about z alone.
bool solution_is(const plane_solution& s, const Eigen::Affine3d& motion)
{
    const double yaw = std::atan2(motion.linear()(1, 0), motion.linear()(0, 0));
    return angle_between(s.angle, yaw) < 0.01 && (s.translation - motion.translation()).norm() < 0.05
        && (s.transform.matrix() - motion.matrix()).norm() < 0.1;
}

// Runs the room test once for each setting of one-sided normals; the parameter is the value passed
// to set_one_sided_normals().
class planes_registration_room : public ::testing::TestWithParam<bool>
{
};

TEST_P(planes_registration_room, finds_the_motion_ranks_and_browses_the_solutions)
{
    constexpr double cell = 0.2;
    // Scanner poses in the room (scan frame to room).
    const Eigen::Affine3d reference_pose = yaw_motion(0.0, { 3.0, 4.0, 1.5 });
    const Eigen::Affine3d moving_pose = yaw_motion(37.0 * pi / 180.0, { 8.0, 6.5, 1.2 });
    // A point goes from the moving scan to the room and from there into the reference scan. As the
    // reference pose has no rotation, the translation is simply (8, 6.5, 1.2) - (3, 4, 1.5) = (5,
    // 2.5, -0.3), with a yaw of 37 degrees.
    const Eigen::Affine3d motion = reference_pose.inverse() * moving_pose; // moving scan onto reference scan

    // Only the first box is in both scans: 0b011 and 0b101 share bit 0. The seeds differ, so the
    // two scans never reuse the same sample noise.
    const planes_scene reference = scan_room(reference_pose.inverse(), 0b011, cell, 11);
    const planes_scene moving = scan_room(moving_pose.inverse(), 0b101, cell, 12);
    ASSERT_GT(reference.elements.size(), 3000u);

    planes_registration reg;
    reg.set_cell_size(cell);
    reg.set_angle_tolerance(2.0 * pi / 180.0);
    reg.set_distance_tolerance(0.3);
    reg.set_one_sided_normals(GetParam());
    ASSERT_TRUE(reg.run(reference.features, moving.features).has_value());
    EXPECT_EQ(reg.status(), 0);
    EXPECT_FALSE(reg.m_too_many_combinations);
    EXPECT_TRUE(reg.m_candidates.empty());
    ASSERT_GE(reg.solutions().size(), 2u);
    const auto& ranked = reg.solutions();
    for (std::size_t i = 1; i < ranked.size(); ++i)
        EXPECT_GE(ranked[i - 1].inliers, ranked[i].inliers);
    // The planes alone may rank a rival motion first, so the true one is only required among the
    // first three. The minimum keeps the range valid when there are just two solutions.
    const std::size_t top = std::min<std::size_t>(3, ranked.size());
    EXPECT_TRUE(std::any_of(ranked.begin(), ranked.begin() + top,
        [&](const plane_solution& s) { return solution_is(s, motion); }));

    // The surface elements put the true motion first and the scans overlap.
    reg.compute_matching_surface_elements(reference.elements, moving.elements);
    EXPECT_EQ(reg.status(), 0);
    ASSERT_TRUE(solution_is(reg.current_solution(), motion));
    EXPECT_GT(reg.current_solution().matching_elements, moving.elements.size() / 2);
    EXPECT_LT(reg.current_solution().mean_squared_distance, 0.02f);

    std::uint64_t count = 0;
    double error = 0.0;
    // The same measure for one given transform, with count and error as outputs. It has to
    // reproduce the values stored in the current solution.
    reg.compute_match_and_error_for_transform(
        reference.elements, moving.elements, reg.current_solution().transform, count, error);
    EXPECT_EQ(count, reg.current_solution().matching_elements);
    EXPECT_NEAR(error, reg.current_solution().mean_squared_distance, 1e-4);

    // Browsing walks the whole ranking in order and stops at both ends.
    std::vector<std::uint64_t> seen { reg.current_solution().matching_elements };
    while (reg.go_to_next_solution())
        seen.push_back(reg.current_solution().matching_elements);
    EXPECT_EQ(seen.size(), reg.solutions().size());
    // Read backwards the counts must rise, so in ranking order they fall; equal neighbours are
    // allowed.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
    EXPECT_EQ(reg.current_solution_index(), reg.solutions().size() - 1);
    std::size_t back_steps = 0;
    while (reg.go_to_previous_solution())
        ++back_steps;
    EXPECT_EQ(back_steps, reg.solutions().size() - 1);
    EXPECT_EQ(reg.current_solution_index(), 0u);

    // With the scans' poses the best solution turns into the identity of the room frame.
    reg.set_reference_and_moving_poses(reference_pose, moving_pose.inverse());
    const Eigen::Affine3d& in_room = reg.current_solution().transform;
    EXPECT_LT((in_room.linear() - Eigen::Matrix3d::Identity()).norm(), 0.02);
    // A small yaw error grows with the lever arm: the moving scanner stands about 10.3 m from the
    // room's origin in the horizontal plane, so 0.01 rad alone shifts the result by about 0.10 m.
    EXPECT_LT(in_room.translation().norm(), 0.15);
}

TEST(planes_registration, expected_translation_snaps_the_room_solutions)
{
    constexpr double cell = 0.2;
    const Eigen::Affine3d reference_pose = yaw_motion(0.0, { 3.0, 4.0, 1.5 });
    const Eigen::Affine3d moving_pose = yaw_motion(-72.0 * pi / 180.0, { 6.0, 2.5, 1.4 });
    const Eigen::Affine3d motion = reference_pose.inverse() * moving_pose;
    const planes_scene reference = scan_room(reference_pose.inverse(), 0b011, cell, 21);
    const planes_scene moving = scan_room(moving_pose.inverse(), 0b101, cell, 22);

    planes_registration reg;
    reg.set_cell_size(cell);
    reg.set_angle_tolerance(2.0 * pi / 180.0);
    reg.set_distance_tolerance(0.3);
    // A rough guess of the translation, 4 cm off in each direction.
    const Eigen::Vector3d guess = motion.translation() + Eigen::Vector3d(0.04, -0.04, 0.04);
    // Both confidences, 0.05, are below half the cell size of 0.2, so translations are snapped to
    // the guess as well as filtered by it.
    reg.set_constrained_translation(guess, 0.05, 0.05);
    ASSERT_TRUE(reg.run(reference.features, moving.features).has_value());
    ASSERT_TRUE(reg.m_refine_xy_transl && reg.m_refine_z_transl);
    for (const plane_solution& s : reg.solutions()) {
        // Snapping rescales the horizontal part to the guess's length but keeps the direction
        // found from the planes, so the length is compared up to rounding. The height is taken
        // over unchanged and can be compared exactly.
        EXPECT_NEAR(s.translation.head<2>().norm(), guess.head<2>().norm(), 1e-9);
        EXPECT_EQ(s.translation.z(), guess.z());
    }
    const plane_solution& best = reg.solutions().front();
    const double yaw = std::atan2(motion.linear()(1, 0), motion.linear()(0, 0));
    EXPECT_LT(angle_between(best.angle, yaw), 0.01);
    // The limit has to leave room for the guess's own error. Its horizontal length is 3.408
    // against the true 3.354 and its height is off by 0.04, so even a perfect direction ends about
    // 0.067 from the true translation, more than solution_is() would accept.
    EXPECT_LT((best.translation - motion.translation()).norm(), 0.1);
}

// The returned text becomes the suffix of the test name, so it may hold only letters, digits and
// underscores and must differ for each parameter.
INSTANTIATE_TEST_SUITE_P(normals, planes_registration_room, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "one_sided" : "two_sided"; });

// ---------------------------------------------------------------------------------------------------
// Feature lists with one plane of each inclination, so every reference plane has exactly its twin
// (and perhaps a spare plane) as candidate; the moving list is the reference seen after `motion`.

struct feature_lists
{
    std::vector<planar_feature> reference, moving;
};

// Builds count reference planes with evenly spaced inclinations, and their twins in the moving
// frame. The motion has to be a turn about z plus a shift: any tilt would change the inclinations
// by which twins are recognised.
feature_lists twin_features(
    std::size_t count, const Eigen::Affine3d& motion, double phi_noise, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> azimuth(-pi, pi), coordinate(-20.0, 20.0),
        wobble(-phi_noise, phi_noise);
    feature_lists lists;
    const Eigen::Affine3d inverse = motion.inverse();
    for (std::size_t k = 0; k < count; ++k) {
        // Inclinations start at 0.05 and stay below 3.05, away from 0 and pi where a normal has no
        // azimuth. The step is 3 / count, so 0.006 for 500 planes and 0.15 for 20.
        const double theta = 0.05 + 3.0 * static_cast<double>(k) / static_cast<double>(count);
        const double phi = azimuth(gen);
        const Eigen::Vector3d n(
            std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
        const Eigen::Vector3d c(coordinate(gen), coordinate(gen), coordinate(gen));
        lists.reference.push_back(feature(n, c));
        // The twin is the reference plane carried back by the inverse, so applying motion to the
        // moving plane gives the reference plane again.
        planar_feature m = feature(inverse.linear() * n, inverse * c);
        // The noise goes in after feature() has computed the azimuth, since computing it again
        // would overwrite the change. Only phi is disturbed; the normal, the distance and the
        // centroid stay exact. The sum may step slightly beyond pi.
        m.phi += wobble(gen);
        lists.moving.push_back(m);
    }
    return lists;
}

TEST(planes_registration, scored_and_unscored_paths_split_at_250000_combinations)
{
    const Eigen::Affine3d motion = yaw_motion(1.1, { 2.0, -3.0, 0.4 });
    struct row
    {
        std::size_t moving_extra;
        bool one_sided;
        bool too_many;
    };
    // 500 x 500 = 250000 combinations is still within the limit and gets scored; one more moving
    // plane makes 500 x 501 = 250500 and takes the unscored path. Both settings of the normals are
    // tried on each side of the limit.
    for (const row r :
        { row { 0, true, false }, row { 1, true, true }, row { 0, false, false }, row { 1, false, true } }) {
        SCOPED_TRACE(testing::Message() << "extra " << r.moving_extra << " one-sided " << r.one_sided);
        feature_lists lists = twin_features(500, motion, 0.0, 5);
        // The extra plane raises the number of combinations without adding a match: the steepest
        // reference inclination is 0.05 + 3 * 499 / 500 = 3.044, which is 0.076 from 3.12.
        for (std::size_t i = 0; i < r.moving_extra; ++i) // an inclination no reference plane has
            lists.moving.push_back(feature({ 0.0, std::sin(3.12), std::cos(3.12) }, { 1, 2, 3 }));
        planes_registration reg;
        // Smaller than the 0.006 step between inclinations, so a plane does not pair with its
        // twin's neighbours.
        reg.set_angle_tolerance(0.002);
        reg.set_one_sided_normals(r.one_sided);
        ASSERT_TRUE(reg.run(lists.reference, lists.moving).has_value());
        EXPECT_EQ(reg.m_too_many_combinations, r.too_many);
        const plane_solution& best = reg.solutions().front();
        EXPECT_TRUE(solution_is(best, motion));
        if (r.too_many) {
            // 500 unscored proposals of support 1 merged into one.
            EXPECT_EQ(best.inliers, 500u);
            EXPECT_LE(reg.solutions().size(), std::max<std::size_t>(10, 2 * best.inliers));
        } else {
            // 500 proposals of support 500 clustered into one.
            EXPECT_EQ(best.inliers, 500u * 500u);
        }
    }
}

TEST(planes_registration, unscored_merging_keeps_at_most_ten_when_no_proposals_agree)
{
    // Unrelated planes of similar inclination: about 125000 candidate pairs whose proposals rarely agree.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> azimuth(-pi, pi), coordinate(-50.0, 50.0), tilt(1.50, 1.60);
    // Both lists draw from the one generator captured by reference, so they come out different,
    // and planes at the same position in the two lists are unrelated.
    const auto random_list = [&](std::size_t n) {
        std::vector<planar_feature> list;
        for (std::size_t k = 0; k < n; ++k) {
            const double theta = tilt(gen), phi = azimuth(gen);
            list.push_back(
                feature({ std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta) },
                    { coordinate(gen), coordinate(gen), coordinate(gen) }));
        }
        return list;
    };
    planes_registration reg;
    reg.set_angle_tolerance(0.05);
    reg.set_one_sided_normals(true);
    // 501 x 500 = 250500 combinations, just over the limit, which puts the run on the unscored
    // path.
    ASSERT_TRUE(reg.run(random_list(501), random_list(500)).has_value());
    ASSERT_TRUE(reg.m_too_many_combinations);
    const std::uint64_t best = reg.solutions().front().inliers;
    // The allowed number of solutions is twice the best support but at least ten, so the bound
    // stays at 10 until the best support exceeds 5.
    EXPECT_LE(reg.solutions().size(), std::max<std::uint64_t>(10, 2 * best));
    // The matches run parallel to the solutions, one entry for each, so trimming the solutions has
    // to trim them too.
    EXPECT_EQ(reg.m_matches.size(), reg.solutions().size());
    for (const plane_solution& s : reg.solutions())
        EXPECT_LE(std::fabs(s.angle), pi);
}

TEST(planes_registration, groups_straddling_half_turn_average_to_half_turn)
{
    // Yaw just below pi with noisy azimuths: proposals fall on both sides of +-pi.
    const double yaw = pi - 0.0005;
    const Eigen::Affine3d motion = yaw_motion(yaw, { 1.0, 0.5, 0.0 });
    struct row
    {
        std::size_t count;
        std::size_t extra;
    };
    // The first row has 20 x 20 = 400 combinations and is scored; the second has 500 x 501 and is
    // not. Averaging across the half turn is thus tested on both paths.
    for (const row r : { row { 20, 0 }, row { 500, 1 } }) {
        SCOPED_TRACE(r.count);
        feature_lists lists = twin_features(r.count, motion, 0.0015, 9);
        for (std::size_t i = 0; i < r.extra; ++i)
            lists.moving.push_back(feature({ 0.0, std::sin(3.12), std::cos(3.12) }, { 1, 2, 3 }));
        planes_registration reg;
        reg.set_angle_tolerance(0.01);
        reg.set_one_sided_normals(true);
        ASSERT_TRUE(reg.run(lists.reference, lists.moving).has_value());
        int positive = 0, negative = 0;
        // Counts the twins on each side of the half turn, using the same wrapped azimuth
        // difference. The two assertions after the loop make sure the data really straddles it;
        // otherwise the test would pass without exercising the wrap.
        for (std::size_t k = 0; k < r.count; ++k)
            ++(std::remainder(lists.reference[k].phi - lists.moving[k].phi, 2.0 * pi) > 0.0 ? positive
                                                                                            : negative);
        ASSERT_GT(positive, 0);
        ASSERT_GT(negative, 0);
        const plane_solution& best = reg.solutions().front();
        EXPECT_GE(best.inliers, r.count * 9 / 10);
        EXPECT_LT(angle_between(best.angle, yaw), 0.002);
        EXPECT_LT((best.translation - motion.translation()).norm(), 0.05);
    }
}

// The azimuths are 0 and pi / 2, so the yaw is -pi / 2. It turns the moving centroid (1, 2, 0)
// into (2, -1, 0), and a shift of (2, 2, 0) brings that to the reference centroid (4, 1, 0).
TEST(planes_registration, one_plane_pair_gives_one_solution_or_two_half_a_turn_apart)
{
    const std::vector<planar_feature> reference { feature({ 1, 0, 0 }, { 4, 1, 0 }) };
    const std::vector<planar_feature> moving { feature({ 0, 1, 0 }, { 1, 2, 0 }) };
    planes_registration reg;
    reg.set_one_sided_normals(true);
    ASSERT_TRUE(reg.run(reference, moving).has_value());
    ASSERT_EQ(reg.solutions().size(), 1u);
    EXPECT_EQ(reg.solutions()[0].inliers, 1u);
    EXPECT_NEAR(reg.solutions()[0].angle, -pi / 2, 1e-12);
    // The moving plane's centroid is carried onto the reference plane's.
    EXPECT_TRUE((reg.solutions()[0].transform * moving[0].centroid).isApprox(reference[0].centroid, 1e-12));

    reg.set_one_sided_normals(false);
    // Without arguments run() works on the planes of the previous call, with the new setting. Once
    // a normal may point either way, the opposite yaw fits as well; both solutions have support 1,
    // so the test does not rely on their order.
    ASSERT_TRUE(reg.run().has_value());
    ASSERT_EQ(reg.solutions().size(), 2u);
    EXPECT_EQ(reg.solutions()[0].inliers, 1u);
    EXPECT_EQ(reg.solutions()[1].inliers, 1u);
    EXPECT_NEAR(angle_between(reg.solutions()[0].angle, reg.solutions()[1].angle), pi, 1e-12);
}

TEST(planes_registration, azimuths_across_half_turn_compare_as_close)
{
    // Azimuths 3.13 and -3.13 differ by 0.0232: with a tolerance of 0.03 the two pairs agree.
    const std::vector<planar_feature> reference { feature({ std::cos(3.13), std::sin(3.13), 0 }, { 0, 0, 0 }),
        feature({ std::cos(1.0), std::sin(1.0), 0 }, { 3, 0, 0 }) };
    const std::vector<planar_feature> moving { feature({ std::cos(-3.13), std::sin(-3.13), 0 }, { 0, 0, 0 }),
        feature({ std::cos(1.0), std::sin(1.0), 0 }, { 3, 0, 0 }) };
    planes_registration reg;
    reg.set_angle_tolerance(0.03);
    reg.set_one_sided_normals(true);
    ASSERT_TRUE(reg.run(reference, moving).has_value());
    EXPECT_EQ(reg.solutions().front().inliers, 4u); // the two agreeing proposals, support 2 each, joined
    // The agreeing pairs propose -0.0232 and 0, so their joint angle must stay near zero. The
    // crossed pairs would give 2.13 and about -2.15, which agree neither with these nor with each
    // other.
    EXPECT_LT(std::fabs(reg.solutions().front().angle), 0.03);
}

TEST(planes_registration, empty_lists_find_no_match_and_clear_earlier_solutions)
{
    const std::vector<planar_feature> one { feature({ 1, 0, 0 }, { 0, 0, 0 }) };
    planes_registration reg;
    // A successful run first, so that there are solutions for the failing runs to clear.
    ASSERT_TRUE(reg.run(one, one).has_value());
    ASSERT_FALSE(reg.solutions().empty());
    for (const auto& [reference, moving] : { std::pair { one, std::vector<planar_feature> {} },
             std::pair { std::vector<planar_feature> {}, one },
             std::pair { std::vector<planar_feature> {}, std::vector<planar_feature> {} } }) {
        const auto result = reg.run(reference, moving);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::matches_not_found));
        EXPECT_EQ(reg.status(), 4);
        EXPECT_TRUE(reg.solutions().empty());
    }
}

TEST(planes_registration, constraint_filters_and_snaps_the_translation)
{
    // One vertical plane pair with equal azimuths, so the proposal is t = reference - moving centroid,
    // exactly. Expected translation (3, 4, 0): horizontal distance 5; both tolerances become 1.5.
    struct row
    {
        Eigen::Vector3d reference_centroid;
        bool accepted;
        Eigen::Vector3d snapped;
    };
    // The values 1.5, 6.5 and 3.5 are exact in binary, so the rows meet the limits without
    // rounding. In the second row the length 3.5 is stretched to 5 along its own direction, giving
    // (0, -5, 0) and not the expected (3, 4, 0). For rejected rows the snapped value is not read.
    const std::vector<row> rows {
        { { 6.5, 0, 0 }, true, { 5, 0, 0 } }, // |h - 5| = 1.5: inclusive
        { { 0, -3.5, 1.25 }, true, { 0, -5, 0 } }, // below the expected distance, z snapped
        { { 6.5000001, 0, 0 }, false, {} }, // just beyond the horizontal tolerance
        { { 5, 0, 1.5 }, false, {} }, // |z| = 1.5: exclusive
        { { 5, 0, -1.5 }, false, {} },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reference_centroid.transpose());
        planes_registration reg;
        reg.set_cell_size(0.1);
        reg.set_one_sided_normals(true);
        reg.set_constrained_translation({ 3, 4, 0 }, 0.01, 0.01);
        const auto result
            = reg.run({ feature({ 1, 0, 0 }, r.reference_centroid) }, { feature({ 1, 0, 0 }, { 0, 0, 0 }) });
        EXPECT_TRUE(reg.m_refine_xy_transl);
        EXPECT_TRUE(reg.m_refine_z_transl);
        EXPECT_DOUBLE_EQ(reg.m_xy_tolerance, 1.5);
        EXPECT_DOUBLE_EQ(reg.m_z_tolerance, 1.5);
        ASSERT_EQ(result.has_value(), r.accepted);
        if (!r.accepted) {
            EXPECT_EQ(reg.status(), 4);
            continue;
        }
        ASSERT_EQ(reg.solutions().size(), 1u);
        EXPECT_TRUE(reg.solutions()[0].translation.isApprox(r.snapped, 1e-12));
        EXPECT_NEAR(reg.solutions()[0].translation.head<2>().norm(), 5.0, 1e-12);
    }
}

TEST(planes_registration, constraint_rejects_a_proposal_without_horizontal_direction)
{
    // Within the tolerance of the expected distance 1, but a zero horizontal part cannot be snapped.
    planes_registration reg;
    reg.set_cell_size(0.1);
    reg.set_constrained_translation({ 0.6, 0.8, 0 }, 0.01, 0.01);
    // Equal centroids and normals propose a zero shift, whose length differs from 1 by 1, within
    // 1.5. Scaling it to length 1 would divide by zero, so it has to be dropped. The half-turn
    // alternative would shift by (4, 4, 0), about 5.66 long, and fails the filter.
    const auto result = reg.run({ feature({ 1, 0, 0 }, { 2, 2, 0 }) }, { feature({ 1, 0, 0 }, { 2, 2, 0 }) });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::matches_not_found));
}

TEST(planes_registration, constraint_snaps_translations_far_from_the_origin)
{
    // At 1e8 m the snapped length differs from the expected one by rounding alone, often above 1e-8.
    for (int k = 0; k < 40; ++k) {
        // Neighbouring doubles near 1e8 are about 1.5e-8 apart, so a fixed tolerance of 1e-8 on
        // the snapped length would be finer than the numbers themselves.
        const double scale = k < 20 ? 1e8 : 1e7;
        SCOPED_TRACE(k);
        const double turn = 0.1 + 0.037 * k;
        const Eigen::Vector3d expected(std::cos(turn) * scale, std::sin(turn) * scale, 3.0);
        planes_registration reg;
        reg.set_cell_size(0.1);
        reg.set_one_sided_normals(true);
        reg.set_constrained_translation(expected, 0.01, 0.01);
        // The offset is at most about 0.36 horizontally and 0.1 in height, well inside the filter,
        // so every proposal has to be accepted. For k = 0 it is zero and the proposal equals the
        // expected translation.
        const Eigen::Vector3d found = expected + Eigen::Vector3d(0.3, -0.2, 0.1) * std::sin(k * 0.7);
        const auto result = reg.run({ feature({ 1, 0, 0 }, found) }, { feature({ 1, 0, 0 }, { 0, 0, 0 }) });
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(reg.solutions().size(), 1u);
        EXPECT_NEAR(reg.solutions()[0].translation.norm(), expected.norm(), 1e-8 * expected.norm());
        EXPECT_EQ(reg.solutions()[0].translation.z(), 3.0);
    }
}

TEST(planes_registration, constraint_with_loose_confidence_keeps_translations)
{
    // Confidences above half the cell size: filter only, no snapping.
    planes_registration reg;
    reg.set_cell_size(0.1);
    reg.set_one_sided_normals(true);
    reg.set_constrained_translation({ 3, 4, 0 }, 0.5, 0.5);
    // The shift (5.6, 0, 0.7) is 0.6 from the expected distance 5 and 0.7 from the expected height
    // 0, both inside the tolerance of 1.0. It must come out unchanged, where snapping would have
    // given (5, 0, 0).
    ASSERT_TRUE(reg.run({ feature({ 1, 0, 0 }, { 5.6, 0, 0.7 }) }, { feature({ 1, 0, 0 }, { 0, 0, 0 }) })
                    .has_value());
    EXPECT_FALSE(reg.m_refine_xy_transl);
    EXPECT_FALSE(reg.m_refine_z_transl);
    EXPECT_DOUBLE_EQ(reg.m_xy_tolerance, 1.0);
    EXPECT_DOUBLE_EQ(reg.m_z_tolerance, 1.0);
    EXPECT_TRUE(reg.solutions()[0].translation.isApprox(Eigen::Vector3d(5.6, 0, 0.7), 1e-12));
}

TEST(planes_registration, logs_only_when_verbose)
{
    const std::vector<planar_feature> planes { feature({ 1, 0, 0 }, { 0, 0, 0 }),
        feature({ 0, 1, 0 }, { 0, 2, 0 }) };
    for (const bool verbose : { false, true }) {
        // A fresh capture for each pass, created before the registration, so records of one
        // setting cannot count for the other.
        zk::algorithms::testing::log_capture capture;
        planes_registration reg;
        reg.set_verbose(verbose);
        ASSERT_TRUE(reg.run(planes, planes).has_value());
        const auto matches = capture.containing("Plane match: N inliers: ");
        const auto timing = capture.containing("Coarse registration from planes ran in ");
        if (!verbose) {
            // Checks all captured records and not just the two known messages, so any other output
            // of a quiet run fails too.
            EXPECT_TRUE(capture.records().empty());
            continue;
        }
        EXPECT_FALSE(matches.empty());
        ASSERT_EQ(timing.size(), 1u);
        EXPECT_EQ(timing[0].level, 4);
        EXPECT_EQ(timing[0].file, "zk_algorithms/src/registration/planes_registration");
        EXPECT_NE(timing[0].text.find("Ref. planes: 2, mov. planes: 2."), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------------
// Surface-element voting on small hand-made grids.

constexpr double grid_cell = 0.5;

// Elements at the cell centres of an nx x ny patch of the plane z = z0 (cell row z0 / cell).
surface_element_map flat_patch(
    int nx, int ny, double z0, const Eigen::Vector3d& normal = Eigen::Vector3d::UnitZ())
{
    surface_element_map map;
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y) {
            surface_element e;
            e.centroid = { (x + 0.5) * grid_cell, (y + 0.5) * grid_cell, z0 + 0.1 };
            e.normal = normal;
            map.emplace(
                zk::math::cell_index { x, y, static_cast<std::int32_t>(std::floor((z0 + 0.1) / grid_cell)) },
                e);
        }
    return map;
}

// The cell size has to equal the one flat_patch() uses for its keys, because transformed centroids
// are turned into cells with it.
planes_registration voting_registration(bool one_sided, double angle_tolerance = 0.1)
{
    planes_registration reg;
    reg.set_cell_size(grid_cell);
    reg.set_angle_tolerance(angle_tolerance);
    reg.set_one_sided_normals(one_sided);
    return reg;
}

TEST(planes_registration_voting, a_map_matches_itself_exactly)
{
    const surface_element_map map = flat_patch(12, 7, 0.0);
    std::uint64_t count = 0;
    double error = -1.0;
    voting_registration(true).compute_match_and_error_for_transform(
        map, map, Eigen::Affine3d::Identity(), count, error);
    EXPECT_EQ(count, map.size());
    EXPECT_EQ(error, 0.0);

    // 0.3 sideways: each element lands in the next cell, 0.2 from its element; the last column falls out.
    voting_registration(true).compute_match_and_error_for_transform(
        map, map, Eigen::Affine3d(Eigen::Translation3d(0.3, 0.0, 0.0)), count, error);
    // An element at x = 0.25 moves to 0.55, into the cell whose element sits at 0.75. The gap of
    // 0.2 squared is 0.04, the same for all 77 matches, so it is also the mean.
    EXPECT_EQ(count, 11u * 7u);
    EXPECT_NEAR(error, 0.04, 1e-6);
}

TEST(planes_registration_voting, normal_test_by_side_and_tolerance)
{
    const double tolerance = 0.1;
    const surface_element_map reference = flat_patch(4, 4, 0.0);
    struct row
    {
        bool one_sided;
        Eigen::Vector3d moving_normal;
        std::uint64_t expected;
    };
    // Normals tilted by exactly the tolerance and by 1 % more. The limit itself still counts as a
    // match, and with two-sided normals the same limit holds for the reversed normal.
    const Eigen::Vector3d at_tolerance(std::sin(tolerance), 0.0, std::cos(tolerance));
    const Eigen::Vector3d beyond(std::sin(tolerance * 1.01), 0.0, std::cos(tolerance * 1.01));
    const std::vector<row> rows {
        { false, -Eigen::Vector3d::UnitZ(), 16 },
        { true, -Eigen::Vector3d::UnitZ(), 0 },
        { true, at_tolerance, 16 },
        { false, -at_tolerance, 16 },
        { true, beyond, 0 },
        { false, -beyond, 0 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.one_sided << " " << r.moving_normal.transpose());
        std::uint64_t count = 0;
        double error = 0.0;
        voting_registration(r.one_sided, tolerance)
            .compute_match_and_error_for_transform(
                reference, flat_patch(4, 4, 0.0, r.moving_normal), Eigen::Affine3d::Identity(), count, error);
        EXPECT_EQ(count, r.expected);
        // All centroids coincide, so any match has zero error. With no match there is no mean to
        // take, and the error is reported as 1000.
        EXPECT_EQ(error, r.expected > 0 ? 0.0 : 1000.0);
    }
}

TEST(planes_registration_voting, normals_turn_with_the_transform)
{
    // A wall facing +x, turned by a quarter turn about z, faces +y.
    surface_element_map reference, moving;
    surface_element r, m;
    r.centroid = { 0.25, 0.25, 0.25 };
    r.normal = Eigen::Vector3d::UnitY();
    m.centroid = { 0.25, -0.25, 0.25 };
    m.normal = Eigen::Vector3d::UnitX();
    reference.emplace(zk::math::cell_index { 0, 0, 0 }, r);
    moving.emplace(zk::math::cell_index { 0, -1, 0 }, m);
    std::uint64_t count = 0;
    double error = 0.0;
    // The quarter turn takes the centroid (0.25, -0.25) to (0.25, 0.25), into the reference
    // element's cell, and +x to +y. Both have to be transformed for the match; under the identity
    // the element stays in cell (0, -1, 0), where the reference has nothing.
    voting_registration(true).compute_match_and_error_for_transform(
        reference, moving, yaw_motion(pi / 2, Eigen::Vector3d::Zero()), count, error);
    EXPECT_EQ(count, 1u);
    EXPECT_NEAR(error, 0.0, 1e-12);
    voting_registration(true).compute_match_and_error_for_transform(
        reference, moving, Eigen::Affine3d::Identity(), count, error);
    EXPECT_EQ(count, 0u);
}

TEST(planes_registration_voting, solutions_are_resorted_and_overlap_is_judged_by_percent)
{
    // Reference 200 elements, moving 300 of which `shared` lie on reference cells.
    const surface_element_map reference = flat_patch(20, 10, 0.0);
    const auto moving_with = [&](int shared) {
        surface_element_map moving = flat_patch(30, 10, 10.0); // far above
        surface_element_map on_reference = flat_patch(shared, 1, 0.0);
        // As many far elements are removed as are added below, so the size stays 300 and the
        // percentages depend on shared alone. Which ones go does not matter, since none of them
        // lies on a reference cell.
        for (int i = 0; i < shared; ++i)
            moving.erase(moving.begin());
        moving.insert(on_reference.begin(), on_reference.end());
        return moving;
    };
    struct row
    {
        int shared;
        std::int32_t status;
    };
    // 2 shared: 200 / 300 = 0 %, 200 / 200 = 1 %: overlapping. 1 shared: 0 % of both.
    for (const row r : { row { 2, 0 }, row { 1, 14 }, row { 0, 14 } }) {
        SCOPED_TRACE(r.shared);
        const surface_element_map moving = moving_with(r.shared);
        ASSERT_EQ(moving.size(), 300u);
        planes_registration reg = voting_registration(true);
        plane_solution away, identity;
        away.transform = Eigen::Affine3d(Eigen::Translation3d(100, 0, 0));
        // The useless solution comes first and the second one is current, so the test notices if
        // the call fails to sort or to return to the first solution.
        reg.m_solutions = { away, identity };
        reg.m_current_solution = 1;
        reg.m_status = 0;
        reg.compute_matching_surface_elements(reference, moving);
        EXPECT_EQ(reg.status(), r.status);
        EXPECT_EQ(reg.current_solution_index(), 0u);
        EXPECT_EQ(reg.solutions()[0].matching_elements, static_cast<std::uint64_t>(r.shared));
        // With nothing shared both solutions have zero matches, and their order after sorting says
        // nothing, so the transform is checked only when there is an overlap.
        if (r.shared > 0) {
            EXPECT_TRUE(reg.solutions()[0].transform.matrix().isIdentity());
            EXPECT_EQ(reg.solutions()[0].mean_squared_distance, 0.0f);
        }
        EXPECT_EQ(reg.solutions()[1].matching_elements, 0u);
        EXPECT_EQ(reg.solutions()[1].mean_squared_distance, 1000.0f);
    }
}

TEST(planes_registration_voting, empty_maps_and_empty_solution_list)
{
    const surface_element_map reference = flat_patch(3, 3, 0.0);
    const surface_element_map empty;
    // Starts at a value that cannot be the result, to show that the call sets the count even when
    // there is nothing to go through.
    std::uint64_t count = 7;
    double error = 0.0;
    planes_registration reg = voting_registration(false);
    reg.compute_match_and_error_for_transform(reference, empty, Eigen::Affine3d::Identity(), count, error);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error, 1000.0);

    // An empty map overlaps nothing: the status says so instead of dividing by its size.
    for (const auto& [ref, mov] : { std::pair { &reference, &empty }, std::pair { &empty, &reference } }) {
        reg.m_solutions = { plane_solution {} };
        reg.m_status = 0;
        reg.compute_matching_surface_elements(*ref, *mov);
        EXPECT_EQ(reg.status(), 14);
    }

    reg.m_solutions.clear();
    // A stale index beyond the empty list. The call has to reset it to 0 before it throws, since
    // the index is checked after the exception.
    reg.m_current_solution = 3;
    EXPECT_THROW(reg.compute_matching_surface_elements(reference, reference), std::out_of_range);
    EXPECT_EQ(reg.current_solution_index(), 0u);
    EXPECT_FALSE(reg.go_to_next_solution());
    EXPECT_FALSE(reg.go_to_previous_solution());
}

TEST(planes_registration_voting, poses_wrap_every_solution)
{
    planes_registration reg;
    plane_solution a, b;
    a.transform = yaw_motion(0.3, { 1, 2, 3 });
    b.transform = yaw_motion(-1.0, { 0, 0, 1 });
    a.angle = 0.3;
    reg.m_solutions = { a, b };
    const Eigen::Affine3d reference_pose = yaw_motion(0.5, { 10, 0, 0 });
    // The tilt about x does not commute with the yaw motions, so multiplying the poses in the
    // wrong order or on the wrong side gives a different matrix.
    const Eigen::Affine3d moving_pose
        = Eigen::Affine3d(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())) * Eigen::Translation3d(0, 5, 0);
    reg.set_reference_and_moving_poses(reference_pose, moving_pose);
    EXPECT_TRUE(reg.solutions()[0].transform.matrix().isApprox(
        (reference_pose * a.transform * moving_pose).matrix(), 1e-12));
    EXPECT_TRUE(reg.solutions()[1].transform.matrix().isApprox(
        (reference_pose * b.transform * moving_pose).matrix(), 1e-12));
    // Only the transform takes in the poses; the angle still describes the motion between the two
    // scans.
    EXPECT_EQ(reg.solutions()[0].angle, 0.3);
    // Applied twice, the poses compose twice.
    reg.set_reference_and_moving_poses(reference_pose, moving_pose);
    EXPECT_TRUE(reg.solutions()[1].transform.matrix().isApprox(
        (reference_pose * reference_pose * b.transform * moving_pose * moving_pose).matrix(), 1e-12));
}

} // namespace
