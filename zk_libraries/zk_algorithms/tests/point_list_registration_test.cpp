/*
 * Checks the fitting of a rigid motion to point pairs and the search for such pairs in two lists.
 * Most tests carry a moving list through a chosen motion to get the reference list, and expect the
 * fit to return that motion within a tolerance. The registration tests fill the pairs directly or
 * by matching labels and then run a free, constrained or mutual-rotation fit. The solver tests
 * hand over unpaired lists and read the best solution after the run. Several tests also look at
 * the state left behind by a failed or repeated call.
 */
#include <zk_algorithms/registration/point_list_registration.hpp>
#include <zk_algorithms/registration/point_list_solver.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/AbsolutePoint.h>

#include <Eigen/Eigenvalues>

#include <gtest/gtest.h>

#include <random>

namespace {

using zk::registration::named_point;
using zk::registration::point_list_registration;
using zk::registration::point_list_solver;
using zk::registration::points_pair;
using transform_type = point_list_registration::transform_type;

// The factors apply from right to left: 0.1 rad about x, then 0.4 rad about z, then the shift. The
// combined rotation is not symmetric, so a transposed result cannot pass for the right one.
transform_type known_motion()
{
    transform_type t = transform_type::Identity();
    t.linear() = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    t.translation() = Eigen::Vector3d(2.0, -1.0, 0.5);
    return t;
}

// The first four points already span all three dimensions, so a free fit to them has a single
// answer. Tests take a prefix of this list, which makes the order matter.
const std::vector<Eigen::Vector3d> layout = { { 0, 0, 0 }, { 4, 0, 0.3 }, { 0, 3, 1.1 }, { 1, 1, 2.5 },
    { 5, 4, 0.7 }, { 2.5, 6, 1.9 }, { 7, 1.5, 0.2 } };

// Pairs the first count points with their exact images under t, so a correct fit has residuals of
// rounding size. The index is unchecked: count must not exceed layout.size(), which is 7.
std::vector<points_pair> pairs_for(const transform_type& t, std::size_t count)
{
    std::vector<points_pair> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        points_pair p;
        p.moving_position = layout[i];
        p.reference_position = t * layout[i];
        p.valid = true;
        pairs.push_back(p);
    }
    return pairs;
}

TEST(point_list_registration, exact_pairs_give_the_motion_and_zero_errors)
{
    point_list_registration r;
    r.pairs = pairs_for(known_motion(), 4);
    // This pair is about 101 units off under the known motion: (100, 0, 0) lands near (94.1, 37.9,
    // 0.5). If it took part, it would spoil both the transform and the mean error.
    points_pair ignored;
    ignored.moving_position = { 100, 0, 0 };
    ignored.reference_position = { 0, 0, 0 };
    ignored.valid = false;
    r.pairs.push_back(ignored);
    // Two flags against five pairs: the values have to come back as they went in.
    std::vector<bool> untouched { true, false };
    r.fit(&untouched);
    EXPECT_TRUE(r.transform.matrix().isApprox(known_motion().matrix(), 1e-9)) << "not transposed";
    EXPECT_NEAR(r.mean_error, 0.0, 1e-9);
    EXPECT_LT(r.mean_error_components.maxCoeff(), 1e-9);
    EXPECT_EQ(r.get_num_valid(), 4);
    EXPECT_GT(r.pairs.back().error, 50.0) << "an invalid pair still gets its residual";
    EXPECT_EQ(untouched, (std::vector<bool> { true, false }));
}

TEST(point_list_registration, noisy_pairs_give_the_mean_errors_of_their_residuals)
{
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0.0, 0.002);
    point_list_registration r;
    r.pairs = pairs_for(known_motion(), 7);
    for (points_pair& p : r.pairs)
        p.reference_position += Eigen::Vector3d(noise(gen), noise(gen), noise(gen));
    r.fit(nullptr);
    double sum = 0.0;
    Eigen::Vector3d components = Eigen::Vector3d::Zero();
    // Recomputes both means from the residuals: mean_error averages the residual lengths,
    // mean_error_components the absolute values per axis. All seven pairs are valid, so the
    // divisor is 7.
    for (const points_pair& p : r.pairs) {
        Eigen::Vector3d residual;
        EXPECT_DOUBLE_EQ(r.fit_error(p, residual), p.error);
        sum += p.error;
        components += residual.cwiseAbs();
    }
    EXPECT_NEAR(r.mean_error, sum / 7, 1e-12);
    EXPECT_TRUE(r.mean_error_components.isApprox(components / 7, 1e-12));
    EXPECT_LT(r.mean_error, 0.006);
    EXPECT_TRUE(r.transform.matrix().isApprox(known_motion().matrix(), 1e-2));
}

TEST(point_list_registration, constrained_fits)
{
    transform_type turn = transform_type::Identity();
    turn.linear() = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    {
        // Origin fixed with the vertical: a pure turn about the vertical through the origin.
        point_list_registration r;
        r.fit_mode = point_list_registration::origin_fixed;
        r.vertical_fixed = true;
        r.pairs = pairs_for(turn, 3);
        r.fit(nullptr);
        EXPECT_TRUE(r.transform.matrix().isApprox(turn.matrix(), 1e-9));
        EXPECT_LT(r.transform.translation().norm(), 1e-9);
    }
    {
        // Free fit with the vertical fixed, headings across the +-pi seam.
        point_list_registration r;
        r.vertical_fixed = true;
        transform_type t = turn;
        t.translation() = Eigen::Vector3d(1, 2, 3);
        r.pairs = pairs_for(t, 5);
        r.fit(nullptr);
        EXPECT_TRUE(r.transform.matrix().isApprox(t.matrix(), 1e-9));
    }
    {
        // Two points leave the turn about the line through them open, so the fit has no single
        // answer. The transform must not be touched before the throw: it is still the identity
        // afterwards.
        point_list_registration r;
        r.pairs = pairs_for(known_motion(), 2);
        EXPECT_THROW(r.fit(nullptr), QString) << "too few pairs for a free fit";
        EXPECT_TRUE(r.transform.matrix().isIdentity());
    }
}

TEST(point_list_registration, pairs_by_matching_names)
{
    auto point = [](const char* name, double x, bool use) {
        AbsolutePoint p;
        p.label = QString::fromLatin1(name);
        p.point = { x, 0, 0 };
        p.valid = use;
        return p;
    };
    const std::vector<AbsolutePoint> moving
        = { point("b", 1, true), point("a", 2, true), point("c", 3, false) };
    // Both reference points named b match the one moving b, giving two pairs. Moving c is not
    // valid, so its partner at 30 goes unused.
    const std::vector<AbsolutePoint> reference
        = { point("a", 20, true), point("b", 10, true), point("b", 11, true), point("c", 30, true) };
    point_list_registration r;
    r.set_data_to_fit_by_matching_names(moving, reference);
    ASSERT_EQ(r.pairs.size(), 3u);
    // Pairs follow the moving list first and the reference list second: b with 10, b with 11, then
    // a with 20.
    EXPECT_EQ(r.pairs[0].moving_name, QStringLiteral("b"));
    EXPECT_EQ(r.pairs[0].reference_position.x(), 10);
    EXPECT_EQ(r.pairs[1].reference_position.x(), 11);
    EXPECT_EQ(r.pairs[2].moving_name, QStringLiteral("a"));
    EXPECT_TRUE(r.pairs[2].valid);
}

TEST(point_list_registration, jacobi_agrees_with_a_symmetric_solver)
{
    Eigen::Matrix4d a;
    a << 4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1;
    Eigen::Vector4d d;
    Eigen::Matrix4d v;
    int rotations = 0;
    zk::registration::jacobi(a, d, v, rotations);
    Eigen::Vector4d sorted = d;
    std::sort(sorted.data(), sorted.data() + 4);
    EXPECT_TRUE(sorted.isApprox(Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d>(a).eigenvalues(), 1e-12));
    EXPECT_TRUE((a * v).isApprox(v * d.asDiagonal(), 1e-10));
    EXPECT_GT(rotations, 0);
}

TEST(point_list_registration, mutual_rotation_of_levelled_scans)
{
    transform_type moving_pose = transform_type::Identity();
    moving_pose.translation() = Eigen::Vector3d(0, 0, 0);
    transform_type reference_pose = transform_type::Identity();
    reference_pose.translation() = Eigen::Vector3d(5, 1, 0);
    point_list_registration r;
    r.moving_pose = moving_pose;
    // Circles that never meet: every pair is dropped and the corrections are left alone.
    points_pair far;
    // Each point lies 0.5 from its own scanner, while the scanners are sqrt(26), about 5.1, apart.
    // Two circles of radius 0.5 cannot meet over that distance.
    far.moving_position = { 0.5, 0, 0 };
    far.reference_position = { 5.5, 1, 0 };
    far.valid = true;
    r.pairs = { far };
    transform_type mc = transform_type::Identity(), rc = transform_type::Identity();
    // A marker value: finding 42 afterwards shows that the correction was not written, not even
    // with an identity.
    mc.translation().x() = 42;
    r.compute_mutual_rotation(reference_pose, mc, rc);
    EXPECT_FALSE(r.pairs[0].valid);
    EXPECT_EQ(r.mean_error, -1.0);
    EXPECT_EQ(mc.translation().x(), 42);
}

// Exact pairs of two levelled scans: the moving one is placed 0.3 rad short of its true heading, the
// reference one is right. Both circle intersections meet every circle, so only the directions along the
// list tell the true headings from the mirrored ones.
TEST(point_list_registration, mutual_rotation_finds_the_true_headings_of_exact_pairs)
{
    transform_type moving_pose = transform_type::Identity();
    moving_pose.translation() = Eigen::Vector3d(1.0, -2.0, 0.5);
    transform_type reference_pose = transform_type::Identity();
    reference_pose.translation() = Eigen::Vector3d(6.0, 1.5, 0.0);
    const double truth = 0.3;
    // Turning between moving_pose and its inverse makes this a rotation about the vertical through
    // the moving scanner, which leaves the scanner's position where it is.
    const transform_type true_correction = moving_pose
        * transform_type(Eigen::AngleAxisd(truth, Eigen::Vector3d::UnitZ())) * moving_pose.inverse(Eigen::Affine);
    const std::vector<Eigen::Vector3d> site { { 4, 6, 1 }, { -3, 5, 2 }, { 9, -4, 0.5 }, { 2, 9, 3 },
        { -5, -6, 1.5 } };
    std::vector<AbsolutePoint> moving, reference;
    for (std::size_t i = 0; i < site.size(); ++i) {
        AbsolutePoint r;
        r.point = site[i];
        r.label = QStringLiteral("T%1").arg(i);
        reference.push_back(r);
        AbsolutePoint m = r;
        m.point = true_correction.inverse(Eigen::Affine) * site[i];
        moving.push_back(m);
    }
    point_list_registration r;
    r.moving_pose = moving_pose;
    r.set_data_to_fit_by_matching_names(moving, reference);
    ASSERT_EQ(r.pairs.size(), site.size());
    for (const points_pair& p : r.pairs) {
        EXPECT_NEAR(p.moving_direction.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(p.reference_direction.norm(), 1.0f, 1e-6f);
    }
    transform_type mc = transform_type::Identity(), rc = transform_type::Identity();
    r.compute_mutual_rotation(reference_pose, mc, rc);
    EXPECT_EQ(r.get_num_valid(), static_cast<int>(site.size()));
    // For a turn about z the first column is (cos, sin, 0), so atan2 of its first two entries
    // gives the heading with its sign.
    const Eigen::Matrix3d turn = mc.linear();
    // The angles come from arc cosines, which keep about half the digits near 0.
    EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)), truth, 1e-6);
    EXPECT_LT((mc.matrix() - true_correction.matrix()).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((rc.matrix() - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT(r.mean_error, 1e-6);

    // Pairs without directions give no answer rather than a guess.
    for (points_pair& p : r.pairs)
        p.moving_direction = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
    r.compute_mutual_rotation(reference_pose, mc, rc);
    EXPECT_EQ(r.mean_error, -1.0);
}

// Carries the points through t and names them P0, P1, ... by position in the list, or gives them
// empty names, so that a solver cannot pair them by name.
std::vector<named_point> named(
    const std::vector<Eigen::Vector3d>& points, const transform_type& t, bool names)
{
    std::vector<named_point> out;
    for (std::size_t i = 0; i < points.size(); ++i)
        out.emplace_back(t * points[i], names ? QStringLiteral("P%1").arg(i) : QString());
    return out;
}

TEST(point_list_solver, named_and_unnamed_lists_give_the_motion)
{
    for (const bool names : { true, false }) {
        SCOPED_TRACE(names ? "named" : "unnamed");
        std::vector<named_point> moving = named(layout, transform_type::Identity(), names);
        std::vector<named_point> reference = named(layout, known_motion(), names);
        // The reference list comes in another order.
        std::reverse(reference.begin(), reference.end());
        point_list_solver solver;
        solver.set_error_threshold(0.01f);
        ASSERT_TRUE(solver.run(moving, reference).has_value());
        const auto& best = solver.best_solution();
        EXPECT_TRUE(best->transform.matrix().isApprox(known_motion().matrix(), 1e-6));
        EXPECT_LT(best->mean_error, 1e-6) << "exact data are accepted";
        // With names all seven points are paired. Without them the best solution holds three
        // pairs, the smallest number that fixes a free motion.
        EXPECT_EQ(static_cast<std::size_t>(best->pairs.size()), names ? layout.size() : 3u);
    }
}

TEST(point_list_solver, repeated_runs_and_degenerate_inputs)
{
    point_list_solver solver;
    solver.set_error_threshold(0.01f);
    std::vector<named_point> moving = named(layout, transform_type::Identity(), true);
    std::vector<named_point> reference = named(layout, known_motion(), true);
    ASSERT_TRUE(solver.run(moving, reference).has_value());
    const std::size_t first_count = solver.solutions().size();
    // run() without arguments works on the lists of the call before. Were the old solutions kept,
    // the count would grow.
    ASSERT_TRUE(solver.run().has_value());
    EXPECT_EQ(solver.solutions().size(), first_count) << "a second run ranks only its own solutions";

    std::vector<named_point> two(moving.begin(), moving.begin() + 2);
    const auto few = solver.run(two, two);
    ASSERT_FALSE(few.has_value());
    EXPECT_EQ(few.error(), zk::make_error_code(zk::algorithms_error::matches_not_found));
    // The failed run has also cleared the solutions of the earlier runs, so asking for the best
    // one throws.
    EXPECT_THROW(solver.best_solution(), std::out_of_range);

    std::vector<named_point> line;
    for (int i = 0; i < 5; ++i)
        line.emplace_back(Eigen::Vector3d(i * i, 0, 0), QStringLiteral("L%1").arg(i));
    const auto collinear = solver.run(line, line);
    // Either outcome is allowed. The && matters: best_solution() throws when there is no solution,
    // so it is called only after has_value().
    EXPECT_FALSE(collinear.has_value() && solver.best_solution()->pairs.size() > 5)
        << "no crash on collinear points";
    EXPECT_EQ(solver.get_result().has_value(), collinear.has_value());
}

} // namespace
