/*
 * Checks a solver that finds the rigid motion between two unordered point lists by comparing
 * triangles. The whole-run tests build a reference list, carry it into a moving frame, shuffle it
 * and expect the motion and the pairing back. The stage tests call the static steps one by one:
 * near duplicates go, triangles are listed and compared, a match yields a candidate motion,
 * candidates are clustered by rotation, and a cluster's matches become pairs that are fitted and
 * trimmed. Degenerate lists and repeated runs check which error and which solution remain.
 */
#include <zk_algorithms/registration/point_list_solver_2.hpp>

#include "log_capture.hpp"
#include <zk_algorithms/algorithms_error.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <set>

namespace point_list_solver_2_tests {

using zk::algorithms_error;
using zk::registration::dual_quaternion;
using zk::registration::named_point;
using zk::registration::point_list_registration;
using zk::registration::point_list_solver_2;
using zk::registration::points_pair;
using zk::registration::transformation_cluster;
using zk::registration::triangle_info;
using zk::registration::triangle_match;
using zk::registration::vertex_correspondence;

namespace {

Eigen::Affine3d motion(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(degrees * EIGEN_PI / 180.0, axis.normalized()).toRotationMatrix();
    m.translation() = t;
    return m;
}

// Points spread over a few metres, named "P0", "P1", ...
std::vector<named_point> scattered_points(std::mt19937& rng, int count, double extent = 6.0)
{
    // With the default extent x and y lie within 6 and z within 3 of zero, so the points fill a
    // volume and not a plane.
    std::uniform_real_distribution<double> u(-extent, extent);
    std::vector<named_point> points;
    for (int i = 0; i < count; ++i)
        points.emplace_back(Eigen::Vector3d(u(rng), u(rng), 0.5 * u(rng)), QString("P%1").arg(i));
    return points;
}

// The reference points carried into the moving frame (reference = truth * moving), shuffled, with
// optional noise.
std::vector<named_point> moved(const std::vector<named_point>& reference, const Eigen::Affine3d& truth,
    std::mt19937& rng, double noise = 0.0)
{
    // A normal distribution needs a positive deviation, so exact data get 1.0 here, from which
    // nothing is drawn.
    std::normal_distribution<double> n(0.0, noise > 0.0 ? noise : 1.0);
    std::vector<named_point> out;
    for (const named_point& p : reference) {
        // The inverse makes truth the motion from moving to reference, the direction the solver
        // reports. Noise is added after it, in the moving frame.
        Eigen::Vector3d q = truth.inverse() * p.first;
        if (noise > 0.0)
            q += Eigen::Vector3d(n(rng), n(rng), n(rng));
        out.emplace_back(q, p.second);
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

double rotation_error_degrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / EIGEN_PI;
}

std::error_code code(algorithms_error e)
{
    return zk::make_error_code(e);
}

triangle_match candidate(const Eigen::Vector4d& r, const Eigen::Vector3d& t)
{
    triangle_match m;
    m.q = dual_quaternion::from_rotation_translation(r, t);
    return m;
}

// Eigen returns the coefficients as x, y, z, w, here (0, 0, sin(a/2), cos(a/2)). The dot product
// of two of them is thus the cosine of half the angle between the turns.
Eigen::Vector4d about_z(double radians)
{
    return Eigen::Quaterniond(Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitZ())).coeffs();
}

} // namespace

TEST(dual_quaternion, round_trip_of_rotation_and_translation)
{
    const Eigen::Affine3d truth
        = motion(140.0, Eigen::Vector3d(1, -2, 0.5), Eigen::Vector3d(12.5, -3.0, 100.0));
    // The builder normalises the rotation it is given.
    const Eigen::Vector4d scaled = 3.0 * Eigen::Quaterniond(truth.linear()).coeffs();
    const dual_quaternion q = dual_quaternion::from_rotation_translation(scaled, truth.translation());
    EXPECT_TRUE(q.is_unit_dual());
    EXPECT_NEAR(q.r.norm(), 1.0, 1e-15);
    EXPECT_TRUE(q.translation().isApprox(truth.translation(), 1e-12));
    EXPECT_TRUE(q.rotation_matrix().isApprox(truth.linear(), 1e-12));
    // q and -q are the same rotation.
    dual_quaternion opposite = q;
    opposite.r = -q.r;
    EXPECT_NEAR(q.rotation_distance(opposite), 0.0, 1e-15);
    // The distance is 1 - |dot product| of the real parts, and a default dual quaternion is the
    // identity. For 140 degrees |w| is cos(70 degrees) = 0.342, which gives 0.658.
    EXPECT_NEAR(q.rotation_distance(dual_quaternion {}), 1.0 - std::fabs(q.r.w()), 1e-15);

    // A unit dual quaternion has a real part of length 1 and a dual part at right angles to it.
    // Each change breaks one of the two conditions: here the length becomes 1.001.
    dual_quaternion broken = q;
    broken.r *= 1.001;
    EXPECT_FALSE(broken.is_unit_dual());
    broken = q;
    // Adding a multiple of r to d leaves the length of r alone but makes their dot product 1e-3 in
    // place of 0.
    broken.d += 1e-3 * q.r;
    EXPECT_FALSE(broken.is_unit_dual());
}

// Known motions recovered from exact and from noisy lists; the moving list is shuffled, so the pairing
// has to be found.
struct motion_case
{
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    double degrees;
    Eigen::Vector3d axis;
    Eigen::Vector3d translation;
    double noise;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// motion_case. Without it a failure would show the parameter as raw bytes.
void PrintTo(const motion_case& c, std::ostream* os)
{
    *os << c.name;
}

class known_motion : public ::testing::TestWithParam<motion_case>
{
};

TEST_P(known_motion, is_recovered_with_every_point_paired)
{
    const motion_case& c = GetParam();
    std::mt19937 rng(42);
    std::vector<named_point> reference = scattered_points(rng, 9);
    const Eigen::Affine3d truth = motion(c.degrees, c.axis, c.translation);
    std::vector<named_point> moving = moved(reference, truth, rng, c.noise);

    point_list_solver_2 solver;
    ASSERT_TRUE(solver.run(moving, reference).has_value());
    EXPECT_TRUE(solver.get_result().has_value());
    const auto& result = solver.best_solution();
    ASSERT_TRUE(result);

    ASSERT_EQ(result->pairs.size(), 9u);
    // Nine pairs, equal names within each pair and nine different names together prove a
    // one-to-one pairing of all the points.
    std::set<QString> names;
    for (const points_pair& p : result->pairs) {
        EXPECT_EQ(p.moving_name, p.reference_name);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.reference_image[0], -1.0f);
        names.insert(p.reference_name);
    }
    EXPECT_EQ(names.size(), 9u);

    // With noise 0.002 the translation may be off by 0.04. For exact data the bound grows with the
    // distance, as rounding does: the far case, with a shift of about 2625, gets roughly 2.6e-7.
    const double tolerance = c.noise > 0.0 ? 20.0 * c.noise : 1e-10 * (1.0 + c.translation.norm());
    EXPECT_LT(
        rotation_error_degrees(result->transform.linear(), truth.linear()), c.noise > 0.0 ? 0.05 : 1e-8);
    EXPECT_LT((result->transform.translation() - truth.translation()).norm(), tolerance);
    if (c.noise > 0.0) {
        EXPECT_GT(result->mean_error, 0.0);
        EXPECT_LT(result->mean_error, 4.0 * c.noise);
    } else {
        EXPECT_LT(result->mean_error, 1e-9);
    }
}

// The half turn puts the quaternion's w at zero, where its sign no longer tells q from -q. The far
// case shifts points spread over a few metres by thousands, which brings out rounding errors.
INSTANTIATE_TEST_SUITE_P(point_list_solver_2, known_motion,
    ::testing::Values(motion_case { "identity", 0.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero(), 0.0 },
        motion_case { "exact", 35.0, Eigen::Vector3d(0.2, -0.4, 1.0), Eigen::Vector3d(4.0, -2.5, 1.2), 0.0 },
        motion_case { "half_turn", 180.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(-1.0, 0.5, 0.0), 0.0 },
        motion_case {
            "far", 70.0, Eigen::Vector3d(1.0, 1.0, 0.0), Eigen::Vector3d(2500.0, -800.0, 35.0), 0.0 },
        motion_case {
            "noisy", 20.0, Eigen::Vector3d(0.0, 0.3, 1.0), Eigen::Vector3d(-3.0, 7.0, 0.4), 0.002 }),
    [](const ::testing::TestParamInfo<motion_case>& info) { return info.param.name; });

TEST(point_list_solver_2, unmatched_points_stay_out_of_the_result)
{
    std::mt19937 rng(7);
    std::vector<named_point> reference = scattered_points(rng, 8);
    const Eigen::Affine3d truth
        = motion(-50.0, Eigen::Vector3d(0.1, 0.1, 1.0), Eigen::Vector3d(1.0, 2.0, 3.0));
    std::vector<named_point> moving = moved(reference, truth, rng);
    // Points seen only by one side.
    moving.emplace_back(Eigen::Vector3d(20.0, 21.0, -4.0), "only moving");
    moving.emplace_back(Eigen::Vector3d(-18.0, 3.0, 9.0), "only moving 2");
    reference.emplace_back(Eigen::Vector3d(-30.0, 14.0, 2.0), "only reference");

    point_list_solver_2 solver;
    ASSERT_TRUE(solver.run(moving, reference).has_value());
    const auto& result = solver.best_solution();
    ASSERT_EQ(result->pairs.size(), 8u);
    for (const points_pair& p : result->pairs)
        EXPECT_EQ(p.moving_name, p.reference_name);
    EXPECT_TRUE(result->transform.isApprox(Eigen::Affine3d(truth), 1e-9));
}

TEST(point_list_solver_2, run_reports_its_stages_and_cleans_the_lists_in_place)
{
    std::mt19937 rng(3);
    std::vector<named_point> reference = scattered_points(rng, 6);
    std::vector<named_point> moving
        = moved(reference, motion(10.0, Eigen::Vector3d::UnitZ(), { 1, 0, 0 }), rng);
    // A near duplicate of the first point in each list.
    moving.emplace_back(moving.front().first + Eigen::Vector3d(0.004, 0.0, 0.003), "twin");
    // Both twins are 0.005 from their originals: (0.004, 0, 0.003) has that length. This is below
    // the separation of 0.01, so one point of each couple goes.
    reference.emplace_back(reference.front().first + Eigen::Vector3d(0.0, -0.005, 0.0), "twin");

    zk::algorithms::testing::log_capture log;
    point_list_solver_2 solver;
    ::testing::internal::CaptureStdout();
    const auto result = solver.run(moving, reference);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value());

    // The count for the moving list goes to standard output, while the one for the reference list
    // goes to the log. The text is compared exactly here, including the final line break.
    EXPECT_EQ(out, "1 points removed. Moving vector has 6 points.\n");
    EXPECT_EQ(log.count("1 points removed from references. Reference vector has 6 points.", 4), 1u);
    EXPECT_EQ(log.count("Removing duplicates points from moving points, which has 7 points.", 4), 1u);
    // Six points give 6 * 5 * 4 / 6 = 20 triples, so no triangle was rejected on the way.
    EXPECT_EQ(log.count("Moving triangle lists contains 20 triangles.", 4), 1u);
    EXPECT_EQ(log.count("Correspondences set size: 6 ", 4), 1u);
    EXPECT_EQ(log.count("Orthonormality test passed.", 4), 1u);
    const auto final_transform = log.containing("Final Transform: ");
    ASSERT_EQ(final_transform.size(), 1u);
    EXPECT_EQ(final_transform[0].file, "zk_algorithms/src/registration/point_list_solver_2");
    EXPECT_EQ(std::count(final_transform[0].text.begin(), final_transform[0].text.end(), '\n'), 3);

    // The caller's lists are sorted by descending x and lost one of the close pair.
    for (const auto* list : { &moving, &reference }) {
        ASSERT_EQ(list->size(), 6u);
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
            [](const named_point& a, const named_point& b) { return a.first.x() > b.first.x(); }));
        for (std::size_t i = 0; i < list->size(); ++i)
            for (std::size_t j = i + 1; j < list->size(); ++j)
                EXPECT_GT(((*list)[i].first - (*list)[j].first).norm(), 0.01);
    }
    EXPECT_EQ(solver.m_moving_points.size(), 6u);
    EXPECT_EQ(solver.m_moving_points[0], moving[0].first);
}

TEST(point_list_solver_2, degenerate_inputs_are_refused_with_errors)
{
    const Eigen::Vector3d nan(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
    const std::vector<named_point> triangle { { { 0, 0, 0 }, "a" }, { { 1, 0, 0 }, "b" },
        { { 0, 2, 0 }, "c" } };
    struct degenerate
    {
        const char* what;
        std::vector<named_point> moving;
        std::vector<named_point> reference;
        algorithms_error expected;
    };
    // Each input fails for its own reason. The four points of "all one point" lie within 0.01 of
    // "b" and collapse into one; the "too small" triangle has a perimeter of about 0.17; the sides
    // 5, 7 and 8.6 have no counterpart in 1, 2 and 2.24. A coordinate that is not a number is
    // reported as a wrong parameter and not as a missing match.
    const std::vector<degenerate> cases {
        { "empty", {}, triangle, algorithms_error::matches_not_found },
        { "two points", { { { 0, 0, 0 }, "a" }, { { 1, 0, 0 }, "b" } }, triangle,
            algorithms_error::matches_not_found },
        { "collinear", { { { 0, 0, 0 }, "a" }, { { 1, 1, 1 }, "b" }, { { 3, 3, 3 }, "c" } }, triangle,
            algorithms_error::matches_not_found },
        { "all one point", triangle,
            { { { 5, 5, 5 }, "a" }, { { 5.005, 5, 5 }, "b" }, { { 5, 5.008, 5 }, "c" },
                { { 5, 5, 5 }, "d" } },
            algorithms_error::matches_not_found },
        { "too small", { { { 0, 0, 0 }, "a" }, { { 0.05, 0, 0 }, "b" }, { { 0, 0.05, 0 }, "c" } }, triangle,
            algorithms_error::matches_not_found },
        { "no congruent triangle", triangle,
            { { { 0, 0, 0 }, "a" }, { { 5, 0, 0 }, "b" }, { { 0, 7, 0 }, "c" } },
            algorithms_error::matches_not_found },
        { "not a number", triangle, { { { 0, 0, 0 }, "a" }, { nan, "b" }, { { 0, 2, 0 }, "c" } },
            algorithms_error::wrong_parameters },
    };
    for (const degenerate& c : cases) {
        point_list_solver_2 solver;
        // run sorts and shortens the lists it is given, so it needs copies that can be changed;
        // the cases are const.
        std::vector<named_point> moving = c.moving;
        std::vector<named_point> reference = c.reference;
        const auto result = solver.run(moving, reference);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), code(c.expected)) << c.what;
        EXPECT_EQ(solver.get_result().error(), code(c.expected)) << c.what;
        EXPECT_EQ(solver.best_solution(), nullptr) << c.what;
    }
}

TEST(point_list_solver_2, repeated_runs_keep_only_their_own_solution)
{
    point_list_solver_2 solver;
    EXPECT_EQ(solver.get_result().error(), code(algorithms_error::matches_not_found));
    EXPECT_EQ(solver.error_threshold(), 1.0f);
    EXPECT_EQ(solver.best_solution(), nullptr);

    std::mt19937 rng(11);
    std::vector<named_point> first_reference = scattered_points(rng, 7);
    std::vector<named_point> first_moving
        = moved(first_reference, motion(30.0, { 0, 0, 1 }, { 1, 1, 1 }), rng);
    ASSERT_TRUE(solver.run(first_moving, first_reference).has_value());
    // Copying the shared pointer keeps this registration alive when the next run replaces the
    // solver's solution.
    const std::shared_ptr<point_list_registration> first = solver.best_solution();

    // Other lists, other names, another motion.
    std::vector<named_point> second_reference = scattered_points(rng, 5, 3.0);
    // Both reference lists count their names from P0; the prefix makes a pair left over from the
    // first run recognisable.
    for (named_point& p : second_reference)
        p.second.prepend("second ");
    const Eigen::Affine3d second_truth = motion(-75.0, { 1, 0, 1 }, { -4, 2, 0 });
    std::vector<named_point> second_moving = moved(second_reference, second_truth, rng);
    ASSERT_TRUE(solver.run(second_moving, second_reference).has_value());
    const auto& second = solver.best_solution();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->pairs.size(), 5u);
    for (const points_pair& p : second->pairs)
        EXPECT_TRUE(p.reference_name.startsWith("second ")) << p.reference_name.toStdString();
    EXPECT_TRUE(second->transform.isApprox(Eigen::Affine3d(second_truth), 1e-9));
    // The earlier registration lives on unchanged in its holder.
    EXPECT_EQ(first->pairs.size(), 7u);

    // run() without lists does no work.
    EXPECT_EQ(solver.run().error(), code(algorithms_error::solution_not_found));
    EXPECT_TRUE(solver.get_result().has_value());
    EXPECT_EQ(solver.best_solution()->pairs.size(), 5u);

    // A failing run leaves no solution of the earlier lists behind.
    std::vector<named_point> line { { { 0, 0, 0 }, "a" }, { { 1, 0, 0 }, "b" }, { { 2, 0, 0 }, "c" } };
    std::vector<named_point> line_too = line;
    EXPECT_FALSE(solver.run(line, line_too).has_value());
    EXPECT_EQ(solver.best_solution(), nullptr);
    EXPECT_EQ(solver.get_result().error(), code(algorithms_error::matches_not_found));

    solver.set_option_flag(true);
    EXPECT_TRUE(solver.option_flag());
    solver.set_error_threshold(0.25f);
    EXPECT_EQ(solver.error_threshold(), 0.25f);
}

TEST(point_list_solver_2_stages, duplicates_are_dropped_against_the_last_kept_neighbour)
{
    std::vector<named_point> list {
        { { 0.0, 0.0, 0.0 }, "low" },
        { { 1.0, 0.0, 0.0 }, "a" },
        { { 1.0, 0.0, 0.005 }, "a twin" }, // next to "a" in the order: dropped
        { { 1.0, 0.0, 0.0 }, "a copy" }, // the same position: dropped
        { { 2.0, 0.0, 0.0 }, "high" },
        // Closer than 0.01 to "c" but separated from it by "between" in the order: kept.
        { { 3.0, 0.008, 0.0 }, "c" },
        { { 3.0, 0.004, 5.0 }, "between" },
        { { 3.0, 0.0, 0.0 }, "c neighbour" },
    };
    // Eight points lose two. The list is sorted by descending x, with ties going by descending y
    // and then z, and a point is compared with the last one kept.
    EXPECT_EQ(point_list_solver_2::remove_duplicates(list), 2u);
    std::vector<QString> names;
    for (const named_point& p : list)
        names.push_back(p.second);
    // At x = 1 the point with z = 0.005 comes first, so "a twin" stays and the two at z = 0 go. "c
    // neighbour" is 0.008 from "c", but its last kept neighbour is "between", 5 away.
    EXPECT_EQ(names, (std::vector<QString> { "c", "between", "c neighbour", "high", "a twin", "low" }));

    std::vector<named_point> empty;
    EXPECT_EQ(point_list_solver_2::remove_duplicates(empty), 0u);
}

TEST(point_list_solver_2_stages, shape_test_and_triangle_list)
{
    struct shape
    {
        Eigen::Vector3d a, b, c;
        bool valid;
    };
    for (const shape& s : {
             shape { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, true },
             shape { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, false }, // collinear, middle point between
             shape { { 0, 0, 0 }, { 2, 0, 0 }, { 1, 0, 0 }, false }, // collinear, last point between
             shape { { 0, 0, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, false }, // coincident
             shape { { 1, 1, 1 }, { 1, 1, 1 }, { 1, 1, 1 }, false },
         }) {
        const triangle_info t = point_list_solver_2::valid_triangle(s.a, s.b, s.c);
        EXPECT_EQ(t.valid, s.valid) << s.a.transpose() << " / " << s.b.transpose() << " / "
                                    << s.c.transpose();
    }
    // A 3-4-5 triangle fixes the naming: side_01 joins the first two corners, side_12 the last two
    // and side_20 closes the loop. The largest angle, 90 degrees, faces side_12.
    const triangle_info right = point_list_solver_2::valid_triangle({ 0, 0, 0 }, { 3, 0, 0 }, { 0, 4, 0 });
    EXPECT_DOUBLE_EQ(right.side_01, 3.0);
    EXPECT_DOUBLE_EQ(right.side_12, 5.0);
    EXPECT_DOUBLE_EQ(right.side_20, 4.0);
    EXPECT_DOUBLE_EQ(right.perimeter, 12.0);
    EXPECT_DOUBLE_EQ(right.max_side, 5.0);
    EXPECT_NEAR(right.max_angle, 0.5 * EIGEN_PI, 1e-12);

    // Twenty triples: (0, 1, 2) is too small, (0, 3, 4) collinear; the others are kept.
    const std::vector<Eigen::Vector3d> points { { 0, 0, 0 }, { 0.05, 0, 0 }, { 0, 0.05, 0 }, { 2, 2, 0 },
        { 4, 4, 0 }, { 0.2, 0.2, 3 } };
    const auto list = point_list_solver_2::triangle_list(points, 0.3);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
        [](const triangle_info& a, const triangle_info& b) { return a.perimeter < b.perimeter; }));
    for (const triangle_info& t : list) {
        EXPECT_TRUE(t.valid);
        EXPECT_GE(t.perimeter, 0.3);
        EXPECT_LT(t.vertices[0], t.vertices[1]);
        EXPECT_LT(t.vertices[1], t.vertices[2]);
        EXPECT_NE(t.vertices, (std::array<std::int32_t, 3> { 0, 1, 2 }));
        EXPECT_NE(t.vertices, (std::array<std::int32_t, 3> { 0, 3, 4 }));
    }
    EXPECT_EQ(list.size(), 18u);
    // A minimum equal to the small triangle's own perimeter lets it back in, so the limit is
    // inclusive. Only the collinear triple is still missing from the 20.
    const double limit = point_list_solver_2::valid_triangle(points[0], points[1], points[2]).perimeter;
    EXPECT_EQ(point_list_solver_2::triangle_list(points, limit).size(), 19u);
}

TEST(point_list_solver_2_stages, congruence_finds_the_vertex_order)
{
    const std::vector<Eigen::Vector3d> moving { { 0, 0, 0 }, { 3, 0, 0 }, { 0, 4.5, 0 } };
    // The same triangle with its vertices in each of the six orders.
    const std::array<std::array<int, 3>, 6> orders { { { 0, 1, 2 }, { 0, 2, 1 }, { 1, 0, 2 }, { 1, 2, 0 },
        { 2, 0, 1 }, { 2, 1, 0 } } };
    triangle_info t = point_list_solver_2::valid_triangle(moving[0], moving[1], moving[2]);
    t.vertices = { 0, 1, 2 };
    for (const auto& order : orders) {
        std::vector<Eigen::Vector3d> reference(3);
        for (int v = 0; v < 3; ++v)
            reference[static_cast<std::size_t>(order[v])] = moving[static_cast<std::size_t>(v)];
        triangle_info u = point_list_solver_2::valid_triangle(reference[0], reference[1], reference[2]);
        // Vertex numbers starting at 10 show whether the result holds the triangle's own indices,
        // and on the right side of the pair. For the order 1, 2, 0 moving vertex 0 has to meet 11.
        u.vertices = { 10, 11, 12 };
        std::array<vertex_correspondence, 3> c {};
        ASSERT_TRUE(point_list_solver_2::congruent(t, u, c));
        for (int v = 0; v < 3; ++v)
            EXPECT_EQ(c[static_cast<std::size_t>(v)], vertex_correspondence(v, 10 + order[v]));
    }

    // An equilateral triangle takes the first assignment.
    triangle_info equal;
    // Every vertex order fits equal sides, so the outcome shows which one is tried first.
    equal.side_01 = equal.side_12 = equal.side_20 = equal.max_side = 1.0;
    equal.vertices = { 4, 5, 6 };
    std::array<vertex_correspondence, 3> c {};
    ASSERT_TRUE(point_list_solver_2::congruent(equal, equal, c));
    EXPECT_EQ(c[0], vertex_correspondence(4, 4));
    EXPECT_EQ(c[1], vertex_correspondence(5, 5));
    EXPECT_EQ(c[2], vertex_correspondence(6, 6));

    // Sides that differ by the tolerance itself do not fit.
    const double e = 0.1 * 0.5;
    // e is 0.05, a tenth of the longest side 0.5. Against b, whose first side is zero, the
    // difference is e itself, while the other sides agree; any other vertex order is off by about
    // 0.1 or more on some side.
    triangle_info a;
    a.side_01 = e;
    a.side_12 = 0.3;
    a.side_20 = 0.4;
    a.max_side = 0.5;
    triangle_info b = a;
    b.side_01 = 0.0;
    EXPECT_FALSE(point_list_solver_2::congruent(a, b, c));
    // One representable step below the limit is enough to fit, so the comparison is strict.
    a.side_01 = std::nextafter(e, 0.0);
    EXPECT_TRUE(point_list_solver_2::congruent(a, b, c));
}

TEST(point_list_solver_2_stages, matching_one_triangle)
{
    // Two sides of length 1 allow vertices 1 and 2 to be swapped as well. The expected motion
    // therefore rests on the straight assignment being taken first.
    const std::vector<Eigen::Vector3d> moving { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    const Eigen::Affine3d truth = motion(60.0, { 1, 2, 3 }, { 5, -1, 2 });
    const std::vector<Eigen::Vector3d> reference { truth * moving[0], truth * moving[1], truth * moving[2] };
    triangle_info t = point_list_solver_2::valid_triangle(moving[0], moving[1], moving[2]);
    t.vertices = { 0, 1, 2 };
    triangle_info u = point_list_solver_2::valid_triangle(reference[0], reference[1], reference[2]);
    u.vertices = { 0, 1, 2 };

    std::vector<triangle_match> out;
    point_list_solver_2::match_triangle(t, { u }, moving, reference, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].q.is_unit_dual());
    EXPECT_TRUE(out[0].q.rotation_matrix().isApprox(truth.linear(), 1e-12));
    EXPECT_TRUE(out[0].q.translation().isApprox(truth.translation(), 1e-12));
    EXPECT_EQ(out[0].correspondences[2], vertex_correspondence(2, 2));

    // The perimeter window includes both of its ends and nothing beyond.
    triangle_info at_limit = u;
    // Only the perimeter is altered; the sides still match, so the window of 0.1 alone decides.
    // The next representable number above the limit is already outside.
    at_limit.perimeter = t.perimeter + 0.1;
    triangle_info beyond = u;
    beyond.perimeter = std::nextafter(t.perimeter + 0.1, 100.0);
    out.clear();
    point_list_solver_2::match_triangle(t, { at_limit, beyond }, moving, reference, out);
    EXPECT_EQ(out.size(), 1u);

    // Same perimeter, other shape: no candidate.
    const std::vector<Eigen::Vector3d> other { { 0, 0, 0 }, { 1.3, 0, 0 }, { 0, 0.6, 0 } };
    triangle_info w = point_list_solver_2::valid_triangle(other[0], other[1], other[2]);
    w.vertices = { 0, 1, 2 };
    // Perimeters of 3.33 and 3.41 differ by 0.08, inside the window, so the rejection must come
    // from comparing the sides.
    ASSERT_NEAR(w.perimeter, t.perimeter, 0.1);
    out.clear();
    point_list_solver_2::match_triangle(t, { w }, moving, other, out);
    EXPECT_TRUE(out.empty());
}

TEST(point_list_solver_2_stages, clustering_by_rotation)
{
    // Two rotations well apart; the third candidate's quaternion has the opposite sign.
    const std::vector<triangle_match> candidates {
        candidate(about_z(0.0), { 0, 0, 0 }),
        candidate(about_z(0.02), { 2, 0, 0 }),
        candidate(-about_z(0.04), { 4, 0, 0 }),
        candidate(about_z(2.0), { 9, 9, 9 }),
    };
    const auto clusters = point_list_solver_2::cluster(candidates);
    ASSERT_EQ(clusters.size(), 2u);
    // The distances from the identity are 1 - cos(0.01) = 0.00005 and 1 - cos(0.02) = 0.0002,
    // against 1 - cos(1) = 0.46 for the last candidate, which therefore opens its own cluster.
    EXPECT_EQ(clusters[0].count, 3);
    ASSERT_EQ(clusters[0].members.size(), 3u);
    // The member keeps the sign it came with; just the sum is built from an aligned copy.
    EXPECT_TRUE(clusters[0].members[2].q.r.isApprox(candidates[2].q.r));
    EXPECT_EQ(clusters[1].count, 1);
    // Translation: midpoint of (0 + 2) / 2 and 4; rotation: normalised sum of the aligned second and third.
    EXPECT_TRUE(clusters[0].mean.translation().isApprox(Eigen::Vector3d(2.5, 0, 0), 1e-12));
    // The half angles 0.01 and 0.02 average to 0.015, so the mean is a turn of 0.03 rad. The
    // translation likewise depends on the order of arrival: a plain average would be 2, not 2.5.
    const Eigen::Vector4d expected = (about_z(0.02) + about_z(0.04)).normalized();
    EXPECT_TRUE(clusters[0].mean.r.isApprox(expected, 1e-12));
    EXPECT_TRUE(clusters[0].rotation_sum.isApprox(about_z(0.02) + about_z(0.04), 1e-12));
    EXPECT_TRUE(clusters[0].mean.is_unit_dual());

    // A distance equal to the threshold opens a new cluster; just below it joins.
    triangle_match at;
    // z squared plus w squared is 7/16 + 9/16 = 1, a unit quaternion. Its distance from the
    // identity is 1 - 0.75 = 0.25, which a double holds exactly, so equality can be tested.
    at.q.r = Eigen::Vector4d(0.0, 0.0, std::sqrt(7.0) / 4.0, 0.75);
    triangle_match below = at;
    below.q.r.w() = std::nextafter(0.75, 1.0);
    EXPECT_EQ(point_list_solver_2::cluster({ triangle_match {}, at }, 0.25).size(), 2u);
    EXPECT_EQ(point_list_solver_2::cluster({ triangle_match {}, below }, 0.25).size(), 1u);
    // A candidate between two clusters joins the nearer one.
    const auto three = point_list_solver_2::cluster(
        { candidate(about_z(0.0), {}), candidate(about_z(0.6), {}), candidate(about_z(0.4), {}) }, 0.03);
    // With the limit 0.03, the turn of 0.6 is 1 - cos(0.3) = 0.045 from 0.0 and opens a second
    // cluster. 0.4 could join either, at 0.020 and 0.005, and goes to the second.
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[1].count, 2);
}

TEST(point_list_solver_2_stages, correspondences_are_one_to_one)
{
    // Both lists use the same points and an identity motion, so the right partner of each index is
    // itself with residual 0, while points 0 and 3 are sqrt(18) = 4.24 apart.
    const std::vector<Eigen::Vector3d> points { { 0, 0, 0 }, { 2, 0, 0 }, { 0, 3, 0 }, { 1, 1, 4 } };
    std::vector<named_point> named;
    for (std::size_t i = 0; i < points.size(); ++i)
        named.emplace_back(points[i], QString("N%1").arg(i));
    auto member = [](std::array<vertex_correspondence, 3> c) {
        triangle_match m;
        m.correspondences = c;
        return m;
    };
    transformation_cluster cluster;
    cluster.members = {
        member({ vertex_correspondence { 0, 0 }, { 1, 1 }, { 2, 2 } }),
        // Moving point 0 also proposed for reference point 3, with a larger residual.
        member({ vertex_correspondence { 0, 3 }, { 1, 1 }, { 2, 2 } }),
        // Moving point 3 claims reference point 0, which moving point 0 fits better.
        member({ vertex_correspondence { 3, 0 }, { 1, 1 }, { 2, 2 } }),
    };
    cluster.count = 3;
    const auto pairs = point_list_solver_2::fill_points_matches(
        cluster, Eigen::Matrix3d::Identity(), points, points, named, named);
    ASSERT_EQ(pairs.size(), 3u);
    // Moving point 3 ends without a partner: reference 0 is taken by the better fit. The pairs
    // come in the order of their reference index.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs[i].reference_name, QString("N%1").arg(i));
        EXPECT_EQ(pairs[i].moving_name, QString("N%1").arg(i));
        EXPECT_EQ(pairs[i].reference_position, points[i]);
        EXPECT_TRUE(pairs[i].valid);
        EXPECT_NEAR(pairs[i].error, 0.0, 1e-12);
    }
}

TEST(point_list_solver_2_stages, trimming_down_to_the_threshold)
{
    // Six exact pairs under a known motion, then one pair far off.
    const Eigen::Affine3d truth = motion(25.0, { 0, 1, 1 }, { 1, 2, 3 });
    std::mt19937 rng(5);
    const std::vector<named_point> base = scattered_points(rng, 7);
    // Gives exact pairs for the first count points, at most the seven in base, and shifts the
    // reference side of the last one along x by offset.
    auto pairs_with_outlier = [&](std::size_t count, double offset) {
        std::vector<points_pair> pairs;
        for (std::size_t i = 0; i < count; ++i) {
            points_pair p;
            p.moving_name = p.reference_name = base[i].second;
            p.moving_position = base[i].first;
            p.reference_position = truth * base[i].first;
            p.valid = true;
            pairs.push_back(p);
        }
        pairs.back().reference_position += Eigen::Vector3d(offset, 0, 0);
        return pairs;
    };
    struct trim_case
    {
        const char* what;
        std::size_t count;
        double offset;
        double threshold;
        std::size_t kept;
    };
    // The second case has a mean error already far below 1.0, so nothing is dropped even though
    // one pair is off. With threshold zero the trimming stops at three pairs, the least that fixes
    // a motion; a shift of 5 does not lower that floor.
    for (const trim_case& c : {
             trim_case { "outlier dropped", 7, 3.0, 0.05, 6 },
             trim_case { "already below the threshold", 7, 0.01, 1.0, 7 },
             trim_case { "threshold zero", 7, 0.0, 0.0, 3 },
             trim_case { "three pairs are never trimmed", 3, 5.0, 0.0, 3 },
         }) {
        point_list_registration r;
        r.pairs = pairs_with_outlier(c.count, c.offset);
        point_list_solver_2::fit_and_trim(r, c.threshold);
        ASSERT_EQ(r.pairs.size(), c.kept) << c.what;
        // The kept pairs stay in their original order.
        for (std::size_t i = 1; i < r.pairs.size(); ++i)
            EXPECT_LT(r.pairs[i - 1].moving_name.mid(1).toInt(), r.pairs[i].moving_name.mid(1).toInt())
                << c.what;
    }
    point_list_registration r;
    // P6 is the shifted pair, being the last of P0 to P6. Once it is gone the six exact ones must
    // restore the motion to rounding, which shows that the fit is repeated after the drop.
    r.pairs = pairs_with_outlier(7, 3.0);
    point_list_solver_2::fit_and_trim(r, 0.05);
    EXPECT_TRUE(r.transform.isApprox(Eigen::Affine3d(truth), 1e-9));
    EXPECT_LT(r.mean_error, 1e-9);
    EXPECT_TRUE(std::none_of(
        r.pairs.begin(), r.pairs.end(), [](const points_pair& p) { return p.moving_name == "P6"; }));
}

} // namespace point_list_solver_2_tests
