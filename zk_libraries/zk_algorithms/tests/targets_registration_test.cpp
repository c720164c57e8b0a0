/*
 * Checks target-based registration end to end by building pairs of small clouds whose targets are
 * related by a known motion and comparing what a run recovers with that motion. Helper functions
 * place the targets in global coordinates under two different poses and remember which reference
 * target belongs to which moving one, so both the transform and the pairing can be judged. One
 * group of tests pairs targets by name, another lets the search find the pairs from geometry
 * alone, and a last group edits a finished solution by switching inliers off, refitting and
 * restoring. A run has to succeed before its solutions can be browsed or edited, and the edits
 * need the same two clouds again.
 */
#include <zk_algorithms/registration/targets_registration.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "log_capture.hpp"

#include <W5Core/PointCloud.h>

#include <Eigen/Geometry>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace {

using zk::algorithms_error;
using zk::registration::targets_registration;
using transform_type = targets_registration::transform_type;
using solution = targets_registration::solution;

struct placed_target
{
    // An empty string stands for an unnamed target, which the scenes for the automatic search use
    // so that names cannot help the pairing.
    QString name;
    Eigen::Vector3d global;
};

// A cloud whose targets sit at the given global positions, stored in the cloud's own coordinates
// under its pose.
std::unique_ptr<UnstructuredPointCloud> cloud_with(
    const QString& name, const std::vector<placed_target>& targets, const Eigen::Affine3d& pose)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    // The name is more than a label: the common-targets log line quotes it, and the test with
    // saved clouds takes its first three letters as the file name.
    cloud->setName(name);
    cloud->setObjectName(name);
    cloud->safeSetGlobalModelViewMatrix(pose);
    for (const placed_target& t : targets) {
        auto target = std::make_shared<Model::TargetPoint>();
        target->name = t.name;
        // Global position equals pose times stored position, so the inverse is applied here.
        // Readers of a target must multiply by the same pose again, as residual_mean does, or they
        // compare points in two different frames.
        target->position = pose.inverse() * t.global;
        target->imagePosition = { 10.0, 20.0 };
        cloud->targets().push_back(target);
    }
    return cloud;
}

// Seven points are the upper limit for the count given to make_scene, which indexes this list
// without a check. The points do not lie on one line, so an unconstrained rotation can be
// determined from them.
const std::vector<Eigen::Vector3d> layout = { { 0, 0, 0 }, { 4.1, 0.2, 0.3 }, { 0.4, 3.3, 1.1 },
    { 1.7, 1.2, 2.6 }, { 5.3, 4.4, 0.7 }, { 2.6, 6.1, 1.9 }, { 7.2, 1.6, 0.2 } };

// The factors act from right to left: tilt about X, then yaw about Z, then the translation. A tilt
// of 0 keeps the vertical direction, which a motion needs if a fit with fixed vertical is to
// reproduce it; a zero translation likewise keeps the origin in place.
Eigen::Affine3d motion(double yaw, double tilt, const Eigen::Vector3d& translation)
{
    return Eigen::Translation3d(translation) * Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX());
}

// The poses differ from each other and from identity, so a fit on stored positions that ignored
// the poses would not give the expected motion. residual_mean relies on these same two constants,
// so clouds passed to it must have been built with them.
const Eigen::Affine3d moving_pose = motion(0.3, 0.0, { 20, 5, 1 });
const Eigen::Affine3d reference_pose = motion(-1.1, 0.05, { -3, 8, 0.5 });

// Moving targets on the layout; reference targets at motion * layout, listed in `order`, with noise.
struct scene
{
    std::unique_ptr<UnstructuredPointCloud> moving;
    std::unique_ptr<UnstructuredPointCloud> reference;
    std::vector<std::size_t> order; // reference index -> moving index
};

scene make_scene(const Eigen::Affine3d& m, double noise = 0.0, bool named = true, std::size_t count = 7,
    std::vector<std::size_t> order = { 3, 0, 6, 1, 5, 2, 4 })
{
    // Drops the entries for targets that a smaller scene lacks while keeping the sequence of the
    // rest. With a count of 2 the default order 3, 0, 6, 1, 5, 2, 4 shrinks to 0, 1.
    order.erase(
        std::remove_if(order.begin(), order.end(), [&](std::size_t i) { return i >= count; }), order.end());
    // The fixed seed repeats the same noise on each run of the tests with a given standard
    // library, which keeps the tolerances below meaningful.
    std::mt19937 random(7);
    // A normal distribution requires a standard deviation above zero, so 1.0 fills in for exact
    // scenes; in that case no value is drawn from it.
    std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
    std::vector<placed_target> moving, reference;
    for (std::size_t i = 0; i < count; ++i)
        moving.push_back({ named ? QString("T%1").arg(i) : QString(), layout[i] });
    // Noise goes on the reference side alone, so the moving targets stay exactly on the layout.
    // The name carries the moving index i, not the place in the reference list, which is what lets
    // matching by name undo the reordering.
    for (std::size_t i : order) {
        Eigen::Vector3d p = m * layout[i];
        if (noise > 0.0)
            p += Eigen::Vector3d(gauss(random), gauss(random), gauss(random));
        reference.push_back({ named ? QString("T%1").arg(i) : QString(), p });
    }
    return { cloud_with("moving scan", moving, moving_pose),
        cloud_with("reference scan", reference, reference_pose), order };
}

// Mean residual of the solution over its inliers, recomputed from the targets' global positions.
double residual_mean(const scene& s, const solution& sol)
{
    // The pair in an inlier is (moving index, reference index), and the transform maps moving onto
    // reference. A solution without inliers would divide zero by zero and give NaN, which fails a
    // comparison by EXPECT_NEAR.
    double sum = 0.0;
    for (const auto& in : sol.inliers) {
        const Eigen::Vector3d m = moving_pose * s.moving->targets()[in.first.first]->position;
        const Eigen::Vector3d r = reference_pose * s.reference->targets()[in.first.second]->position;
        sum += (r - sol.transform * m).norm();
    }
    return sum / static_cast<double>(sol.inliers.size());
}

void expect_motion(const transform_type& actual, const Eigen::Affine3d& expected, double tolerance)
{
    // isApprox is relative to the size of the matrices. For a translation of (2, -1, 0.5) the 4x4
    // matrix has a norm of about 3.04, so a tolerance of 2e-3 admits a difference of about 0.006
    // over all entries together.
    EXPECT_TRUE(actual.matrix().isApprox(expected.matrix(), tolerance)) << actual.matrix() << "\nexpected\n"
                                                                        << expected.matrix();
}

// Every inlier pairs a moving target with its true counterpart.
void expect_true_pairs(const scene& s, const solution& sol)
{
    // With the default order, reference target 0 is moving target 3, so the pair (3, 0) passes
    // because order[0] is 3, while (0, 0) would fail.
    for (const auto& in : sol.inliers)
        EXPECT_EQ(in.first.first, s.order[in.first.second]);
}

TEST(targets_registration_by_names, recovers_the_motion_under_each_constraint)
{
    struct case_t
    {
        const char* label;
        bool vertical_fixed;
        int constraint;
        Eigen::Affine3d motion;
    };
    // Each motion has to obey the constraint it is tested with: the rows with fixed vertical have
    // a tilt of 0 and those with constraint 3 have no translation. Otherwise the constrained fit
    // could not reach the expected motion.
    const case_t cases[] = {
        { "free", false, 0, motion(0.4, 0.1, { 2, -1, 0.5 }) },
        { "vertical fixed", true, 0, motion(-0.9, 0.0, { 2, -1, 0.5 }) },
        // The origin of the fit frame stays in place.
        { "origin fixed", false, 3, motion(0.4, 0.1, { 0, 0, 0 }) },
        { "origin and vertical fixed", true, 3, motion(2.5, 0.0, { 0, 0, 0 }) },
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        for (const double noise : { 0.0, 0.002 }) {
            scene s = make_scene(c.motion, noise);
            targets_registration r;
            r.m_match_by_names = true;
            r.m_vertical_fixed = c.vertical_fixed;
            r.m_constraint = c.constraint;
            ASSERT_TRUE(r.run(s.reference.get(), s.moving.get())) << "noise " << noise;
            // Matching by name yields a single set of pairs and so a single solution, unlike the
            // automatic search, which ranks a list of candidates.
            ASSERT_EQ(r.m_solutions.size(), 1u);
            const solution& sol = r.m_solutions.front();
            expect_motion(sol.transform, c.motion, noise > 0.0 ? 2e-3 : 1e-9);
            EXPECT_EQ(sol.inlier_count, 7u);
            EXPECT_EQ(sol.origin_fixed, c.constraint == 3);
            EXPECT_EQ(sol.vertical_fixed, c.vertical_fixed);
            expect_true_pairs(s, sol);
            EXPECT_NEAR(sol.mean_error, residual_mean(s, sol), 1e-12);
            // Rank given by a run: with a mean error of 0.003 and seven inliers it is 0.997 * 7 =
            // 6.979. A refit through recompute with flags ranks by another formula, so values from
            // the two are not comparable.
            EXPECT_DOUBLE_EQ(sol.transform_quality, (1.0 - sol.mean_error) * 7.0);
            if (noise == 0.0)
                EXPECT_LT(sol.mean_error, 1e-9) << "exact data must be accepted";
            else
                EXPECT_GT(sol.mean_error, 1e-4);
            // A fresh solution starts with both lists equal. Later edits change inliers, while
            // original_inliers stays as the source for restore.
            EXPECT_EQ(sol.inliers, sol.original_inliers);
            for (const auto& in : sol.inliers) {
                const Eigen::Vector3d m = moving_pose * s.moving->targets()[in.first.first]->position;
                const Eigen::Vector3d p = reference_pose * s.reference->targets()[in.first.second]->position;
                // The second member of an inlier is its own residual under the final transform,
                // measured between global positions.
                EXPECT_NEAR(in.second, (p - sol.transform * m).norm(), 1e-12);
            }
        }
    }
}

TEST(targets_registration_by_names, logs_the_common_targets_in_moving_order)
{
    const Eigen::Affine3d m = motion(0.4, 0.1, { 2, -1, 0.5 });
    // The reference lists its targets as T2, T0, T1, so the expected text T0, T1, T2 can come only
    // from following the moving cloud. The log also names the moving cloud first although run
    // takes the reference first.
    scene s = make_scene(m, 0.0, true, 3, { 2, 0, 1 });
    zk::algorithms::testing::log_capture log;
    targets_registration r;
    r.m_match_by_names = true;
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    const auto lines = log.containing("common targets have been found");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
        "The following 3 common targets have been found between moving scan and reference scan: T0, T1, T2");
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].file, "zk_algorithms/src/registration/targets_registration");
}

TEST(targets_registration_by_names, too_few_or_degenerate_common_targets_are_errors)
{
    zk::algorithms::testing::log_capture log;
    const Eigen::Affine3d m = motion(0.4, 0.0, { 2, -1, 0.5 });
    {
        scene s = make_scene(m, 0.0, true, 2);
        targets_registration r;
        r.m_match_by_names = true;
        const auto result = r.run(s.reference.get(), s.moving.get());
        ASSERT_FALSE(result);
        // Too few common targets give matches_not_found. The degenerate sets further down have
        // enough pairs but no unique rotation, and give solution_not_found instead.
        EXPECT_EQ(result.error(), zk::make_error_code(algorithms_error::matches_not_found));
        EXPECT_EQ(r.m_result, result);
        EXPECT_TRUE(r.m_solutions.empty());
        EXPECT_EQ(log.containing("(2 out of 3 needed)").size(), 1u);
    }
    {
        // One common target is enough with both constraints.
        const Eigen::Affine3d yaw = motion(1.2, 0.0, { 0, 0, 0 });
        // The point lies off the vertical through the origin, at a horizontal distance of about
        // 3.16, so its turn about that axis reveals the yaw. B and C share coordinates but not a
        // name and must not be paired.
        const Eigen::Vector3d p(3, 1, 0.4);
        auto mc = cloud_with("moving scan", { { "A", p }, { "B", { 1, 2, 3 } } }, moving_pose);
        auto rc = cloud_with("reference scan", { { "A", yaw * p }, { "C", { 1, 2, 3 } } }, reference_pose);
        targets_registration r;
        r.m_match_by_names = true;
        r.m_vertical_fixed = true;
        r.m_constraint = 3;
        ASSERT_TRUE(r.run(rc.get(), mc.get()));
        expect_motion(r.m_solutions.front().transform, yaw, 1e-9);
    }
    // Common targets that cannot fix a rotation: on one line, all in one place, or, with the vertical
    // and the origin fixed, a single target on the vertical through the origin.
    struct degenerate_case
    {
        std::vector<Eigen::Vector3d> targets;
        bool constrained;
    };
    for (const degenerate_case& bad : { degenerate_case { { { 0, 0, 0 }, { 1, 1, 1 }, { 3, 3, 3 } }, false },
             degenerate_case { { { 2, 1, 0 }, { 2, 1, 0 }, { 2, 1, 0 } }, false },
             degenerate_case { { { 0, 0, 2 } }, true } }) {
        std::vector<placed_target> moving, reference;
        for (std::size_t i = 0; i < bad.targets.size(); ++i) {
            moving.push_back({ QString("C%1").arg(i), bad.targets[i] });
            // The constrained case uses no motion, because the general one has a translation and
            // would move the origin that is meant to stay fixed. The point (0, 0, 2) is unchanged
            // by a turn about the vertical, so no angle can be read from it.
            reference.push_back({ QString("C%1").arg(i),
                (bad.constrained ? Eigen::Affine3d::Identity() : m) * bad.targets[i] });
        }
        auto mc = cloud_with("moving scan", moving, moving_pose);
        auto rc = cloud_with("reference scan", reference, reference_pose);
        targets_registration r;
        r.m_match_by_names = true;
        r.m_vertical_fixed = bad.constrained;
        r.m_constraint = bad.constrained ? 3 : 0;
        const auto result = r.run(rc.get(), mc.get());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), zk::make_error_code(algorithms_error::solution_not_found));
        EXPECT_TRUE(r.m_solutions.empty());
    }
    // Without clouds.
    targets_registration r;
    EXPECT_EQ(r.run(nullptr, nullptr).error(), std::make_error_code(std::errc::invalid_argument));
}

TEST(targets_registration_by_names, a_repeated_name_gives_every_combination)
{
    std::vector<placed_target> moving
        = { { "A", { 0, 0, 0 } }, { "B", { 4, 0, 0 } }, { "A", { 0, 3, 0 } }, { "C", { 1, 1, 2 } } };
    std::vector<placed_target> reference
        = { { "C", { 1, 1, 2 } }, { "B", { 4, 0, 0 } }, { "A", { 0, 0, 0 } } };
    auto mc = cloud_with("moving scan", moving, Eigen::Affine3d::Identity());
    auto rc = cloud_with("reference scan", reference, Eigen::Affine3d::Identity());
    targets_registration r;
    r.m_match_by_names = true;
    ASSERT_TRUE(r.run(rc.get(), mc.get()));
    std::vector<targets_registration::match> matches;
    for (const auto& in : r.m_solutions.front().inliers)
        matches.push_back(in.first);
    // Both moving targets called A pair with the one reference A at index 2. The pair (2, 2) is
    // kept although its points lie 3 units apart, so named pairs are not dropped for a large
    // residual. The list follows the moving order.
    EXPECT_EQ(matches, (std::vector<targets_registration::match> { { 0, 2 }, { 1, 1 }, { 2, 2 }, { 3, 0 } }));
}

TEST(targets_registration, repeated_runs_rank_only_their_own_solutions)
{
    const Eigen::Affine3d first = motion(0.4, 0.1, { 2, -1, 0.5 });
    const Eigen::Affine3d second = motion(-0.7, 0.0, { -4, 3, 0 });
    scene a = make_scene(first);
    scene b = make_scene(second);
    for (const bool by_names : { true, false }) {
        SCOPED_TRACE(by_names ? "by names" : "automatic");
        targets_registration r;
        r.m_match_by_names = by_names;
        ASSERT_TRUE(r.run(a.reference.get(), a.moving.get()));
        // Stepping forward first moves the position off the start where there is a further
        // solution, so the check after the second run shows that run sets it back to 0.
        r.go_to_next_solution();
        ASSERT_TRUE(r.run(b.reference.get(), b.moving.get()));
        EXPECT_EQ(r.m_current_solution, 0u);
        for (const solution& sol : r.m_solutions)
            EXPECT_FALSE(sol.transform.matrix().isApprox(first.matrix(), 1e-6))
                << "a solution of the first run";
        expect_motion(r.m_solutions.front().transform, second, 1e-9);
        if (by_names)
            EXPECT_EQ(r.m_solutions.size(), 1u);

        // A failing run leaves nothing of the earlier one to browse.
        scene few = make_scene(second, 0.0, true, 2);
        // Names are switched on for the automatic pass too, so in both passes the failure comes
        // from having two common targets where a free fit needs three.
        r.m_match_by_names = true;
        EXPECT_FALSE(r.run(few.reference.get(), few.moving.get()));
        EXPECT_TRUE(r.m_solutions.empty());
        EXPECT_TRUE(r.inliers().empty());
    }
}

TEST(targets_registration, targets_are_read_from_the_stored_descriptions)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Eigen::Affine3d m = motion(0.4, 0.1, { 2, -1, 0.5 });
    scene s = make_scene(m);
    for (UnstructuredPointCloud* cloud : { s.moving.get(), s.reference.get() }) {
        // One point with three coordinates gives the cloud some content to save. Saving has to
        // come before the targets are cleared below, since the run can get them back only from
        // what was stored.
        cloud->resize(1);
        std::fill_n(cloud->points(), 3, 0.5f);
        cloud->setFilePath(dir.filePath(cloud->name().left(3)));
        ASSERT_TRUE(cloud->save(true));
    }
    s.moving->targets().clear();
    targets_registration r;
    r.m_match_by_names = true;
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    // The run fills the target list of the model itself, so the caller sees the seven targets
    // afterwards. The reference cloud still has its own in memory.
    EXPECT_EQ(s.moving->targets().size(), 7u);
    expect_motion(r.m_solutions.front().transform, m, 1e-9);
}

class targets_registration_auto : public ::testing::Test
{
protected:
    const Eigen::Affine3d m_motion = motion(0.6, 0.15, { 3, -2, 1 });
};

TEST_F(targets_registration_auto, unnamed_targets_give_the_motion_best_first)
{
    for (const double noise : { 0.0, 0.001 }) {
        SCOPED_TRACE(noise);
        scene s = make_scene(m_motion, noise, false);
        targets_registration r;
        ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
        ASSERT_FALSE(r.m_solutions.empty());
        const solution& best = r.m_solutions.front();
        expect_motion(best.transform, m_motion, noise > 0.0 ? 2e-3 : 1e-9);
        EXPECT_EQ(best.inliers, best.original_inliers);
        expect_true_pairs(s, best);
        EXPECT_NEAR(best.mean_error, residual_mean(s, best), 1e-9);
        // The ranking favours small errors, so with noise a near-exact triangle may come first; a
        // solution holding every target is among the candidates.
        if (noise == 0.0)
            EXPECT_EQ(best.inlier_count, 7u);
        // Looks through the whole ranking, not just its head, for the candidate that holds all
        // seven targets; that one must have the true pairs even when noise puts a smaller set in
        // front of it.
        const auto all = std::find_if(r.m_solutions.begin(), r.m_solutions.end(),
            [](const solution& sol) { return sol.inlier_count == 7u && sol.inliers.size() == 7u; });
        ASSERT_NE(all, r.m_solutions.end());
        expect_true_pairs(s, *all);
        expect_motion(all->transform, m_motion, noise > 0.0 ? 1e-3 : 1e-9);
        EXPECT_TRUE(std::isfinite(best.transform_quality)) << "exact fits keep a finite rank";
        // The comparison is strict, so neighbours of equal rank count as sorted; a candidate with
        // a higher rank than the one before it fails.
        EXPECT_TRUE(std::is_sorted(r.m_solutions.begin(), r.m_solutions.end(),
            [](const solution& a, const solution& b) { return a.transform_quality > b.transform_quality; }));
    }
}

TEST_F(targets_registration_auto, browsing_walks_the_ranking_and_stops_at_its_end)
{
    scene s = make_scene(m_motion, 0.001, false);
    targets_registration r;
    EXPECT_TRUE(r.inliers().empty());
    EXPECT_FALSE(r.go_to_next_solution());
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    // Counts successful moves. The position starts at 0, so a ranking of three solutions allows
    // two moves and ends at index 2; a further call returns false and leaves the position there.
    std::size_t steps = 0;
    EXPECT_EQ(r.inliers(), r.m_solutions[0].inliers);
    while (r.go_to_next_solution()) {
        ++steps;
        EXPECT_EQ(r.inliers(), r.m_solutions[r.m_current_solution].inliers);
    }
    EXPECT_EQ(steps + 1, r.m_solutions.size());
    EXPECT_EQ(r.m_current_solution, r.m_solutions.size() - 1);
    EXPECT_FALSE(r.go_to_next_solution());
    EXPECT_EQ(r.m_current_solution, r.m_solutions.size() - 1);
}

TEST_F(targets_registration_auto, a_working_transform_moves_fits_and_inlier_search_alike)
{
    scene s = make_scene(m_motion, 0.0, false);
    targets_registration r;
    r.m_transform = motion(-0.5, 0.2, { -100, 40, 7 });
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    const solution& best = r.m_solutions.front();
    EXPECT_EQ(best.inlier_count, 7u);
    expect_true_pairs(s, best);
    const Eigen::Affine3d w(r.m_transform.matrix());
    // With W as the working transform, a moving point p becomes W p and its partner M p becomes W
    // M p. The motion between them is therefore W M W^-1. residual_mean is not used here because
    // it places targets by their poses alone and leaves W out.
    expect_motion(best.transform, w * m_motion * w.inverse(), 1e-9);
}

TEST_F(targets_registration_auto, many_targets_compare_only_their_largest_triangles)
{
    // 22 targets make 1540 triangles per cloud, more than the 1000 compared.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coordinate(-15.0, 15.0);
    std::vector<placed_target> moving, reference;
    std::vector<std::size_t> order(22);
    // 7 and 22 have no common factor, so this visits each index once: 0, 7, 14, 21, 6 and so on. A
    // step sharing a factor with the size would repeat some targets and leave out others.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = (i * 7) % order.size();
    std::vector<Eigen::Vector3d> points;
    // The points are drawn once and shared by both clouds. A rigid motion keeps side lengths, so
    // cutting each list to its largest triangles leaves matching ones on both sides.
    for (std::size_t i = 0; i < order.size(); ++i)
        points.emplace_back(coordinate(random), coordinate(random), 0.2 * coordinate(random));
    for (const Eigen::Vector3d& p : points)
        moving.push_back({ QString(), p });
    for (std::size_t i : order)
        reference.push_back({ QString(), m_motion * points[i] });
    scene s { cloud_with("moving scan", moving, moving_pose),
        cloud_with("reference scan", reference, reference_pose), order };
    targets_registration r;
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    const solution& best = r.m_solutions.front();
    EXPECT_EQ(best.inlier_count, 22u);
    expect_true_pairs(s, best);
    expect_motion(best.transform, m_motion, 1e-9);
}

TEST_F(targets_registration_auto, triangles_agree_within_a_tenth_of_their_longest_side_or_a_centimetre)
{
    // A scalene triangle (sides L, 0.75 L, 0.5 L) against a copy whose second vertex is pushed out by
    // delta along the longest side: both longer sides change by nearly delta.
    struct case_t
    {
        double longest;
        double delta;
        bool agrees;
    };
    const case_t cases[] = {
        { 0.05, 0.008, true }, // tolerance 0.01, not 0.005
        { 0.05, 0.012, false },
        { 2.0, 0.15, true }, // tolerance 0.2
        { 2.0, 0.25, false },
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.longest << " / " << c.delta);
        const double l = c.longest;
        // The third corner follows from the side lengths: x = (1 + 0.25 - 0.5625) / 2 = 0.34375 in
        // units of the longest side, and y completes the distance 0.5 from the first corner. The
        // three different sides leave one way to pair the corners.
        const std::vector<Eigen::Vector3d> corners
            = { { 0, 0, 0 }, { l, 0, 0 }, { 0.34375 * l, std::sqrt(0.25 - 0.34375 * 0.34375) * l, 0 } };
        std::vector<placed_target> moving, reference;
        for (std::size_t i = 0; i < 3; ++i) {
            moving.push_back({ QString(), corners[i] });
            const Eigen::Vector3d pushed
                = corners[i] + (i == 1 ? Eigen::Vector3d(c.delta, 0, 0) : Eigen::Vector3d::Zero());
            reference.push_back({ QString(), m_motion * pushed });
        }
        auto mc = cloud_with("moving scan", moving, moving_pose);
        auto rc = cloud_with("reference scan", reference, reference_pose);
        targets_registration r;
        const auto result = r.run(rc.get(), mc.get());
        // For the longest side of 2, a push of 0.15 stays below the tolerance of 0.2 and must
        // match, while 0.25 exceeds it. For 0.05 a tenth would be 0.005, so the lower bound of
        // 0.01 decides and 0.008 still passes.
        ASSERT_EQ(static_cast<bool>(result), c.agrees);
        if (!c.agrees)
            continue;
        const solution& best = r.m_solutions.front();
        std::vector<targets_registration::match> matches;
        for (const auto& in : best.inliers)
            matches.push_back(in.first);
        // The pairs are sorted because their sequence is not under test. The transform is not
        // checked either, as the pushed corner makes the copy differ from a rigid motion of the
        // original.
        std::sort(matches.begin(), matches.end());
        EXPECT_EQ(matches, (std::vector<targets_registration::match> { { 0, 0 }, { 1, 1 }, { 2, 2 } }));
    }
}

TEST_F(targets_registration_auto, degenerate_target_sets_are_errors)
{
    // All targets on one line: no rotation about it can be found.
    std::vector<placed_target> moving, reference;
    for (int i = 0; i < 5; ++i) {
        const Eigen::Vector3d p(1.0 * i, 0.5 * i, 0.2 * i);
        moving.push_back({ QString(), p });
        reference.push_back({ QString(), m_motion * p });
    }
    auto mc = cloud_with("moving scan", moving, moving_pose);
    auto rc = cloud_with("reference scan", reference, reference_pose);
    targets_registration r;
    const auto result = r.run(rc.get(), mc.get());
    ASSERT_FALSE(result);
    // On a line the automatic search reports missing matches, whereas matching by name finds its
    // pairs and then reports a missing solution.
    EXPECT_EQ(result.error(), zk::make_error_code(algorithms_error::matches_not_found));
    EXPECT_TRUE(r.m_solutions.empty());

    // Fewer than three targets take the pairwise search, which needs as many matches as the fit.
    scene two = make_scene(m_motion, 0.0, false, 2);
    EXPECT_EQ(r.run(two.reference.get(), two.moving.get()).error(),
        zk::make_error_code(algorithms_error::matches_not_found));
    auto empty = cloud_with("empty", {}, Eigen::Affine3d::Identity());
    EXPECT_FALSE(r.run(empty.get(), empty.get()));
}

TEST_F(targets_registration_auto, few_targets_are_paired_and_exact_seeds_grow)
{
    // Levelled scans turned about the common origin: with the vertical and the origin fixed one pair
    // fixes the motion, and the second pair of the proposals must join the exact seed.
    const Eigen::Affine3d yaw = motion(0.35, 0.0, { 0, 0, 0 });
    // The names play no part here, since matching by name is not switched on. The reference lists
    // the two targets the other way round, so the right pairs are (0, 1) and (1, 0).
    std::vector<placed_target> moving = { { "A", { 3, 1, 0.2 } }, { "B", { 1, 4, 0.6 } } };
    std::vector<placed_target> reference
        = { { "B", yaw * Eigen::Vector3d(1, 4, 0.6) }, { "A", yaw * Eigen::Vector3d(3, 1, 0.2) } };
    auto mc = cloud_with("moving scan", moving, Eigen::Affine3d::Identity());
    auto rc = cloud_with("reference scan", reference, Eigen::Affine3d::Identity());
    targets_registration r;
    r.m_vertical_fixed = true;
    r.m_constraint = 3;
    ASSERT_TRUE(r.run(rc.get(), mc.get()));
    const solution& best = r.m_solutions.front();
    expect_motion(best.transform, yaw, 1e-9);
    EXPECT_EQ(best.inlier_count, 2u);
    std::vector<targets_registration::match> matches;
    for (const auto& in : best.inliers)
        matches.push_back(in.first);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<targets_registration::match> { { 0, 1 }, { 1, 0 } }));
    EXPECT_TRUE(best.origin_fixed);
    EXPECT_TRUE(best.vertical_fixed);

    // Two pairs with the vertical fixed only.
    targets_registration vertical;
    vertical.m_vertical_fixed = true;
    ASSERT_TRUE(vertical.run(rc.get(), mc.get()));
    expect_motion(vertical.m_solutions.front().transform, yaw, 1e-9);
}

TEST_F(targets_registration_auto, many_congruent_triangles_are_cut_back_to_the_best)
{
    // A regular grid has a great many congruent triangles: more than 500 candidates arise.
    std::vector<placed_target> moving, reference;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // The height is 0.1 on the diagonal i = j and 0 elsewhere. Sixteen targets make 560
            // triangles, which is under the 1000 compared, so the flood of candidates comes from
            // congruent triangles and not from the number of targets.
            const Eigen::Vector3d p(2.0 * i, 2.0 * j, 0.1 * ((i * 3 + j) % 4 == 0 ? 1 : 0));
            moving.push_back({ QString(), p });
            reference.push_back({ QString(), m_motion * p });
        }
    auto mc = cloud_with("moving scan", moving, moving_pose);
    auto rc = cloud_with("reference scan", reference, reference_pose);
    targets_registration r;
    ASSERT_TRUE(r.run(rc.get(), mc.get()));
    EXPECT_LE(r.m_solutions.size(), 500u);
    const solution& best = r.m_solutions.front();
    EXPECT_EQ(best.inlier_count, 16u);
    expect_motion(best.transform, m_motion, 1e-9);
}

class targets_registration_edit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The noise keeps the mean error above zero, which the checks need because the rank after
        // a refit divides by it. If the run fails, the fatal assertion in SetUp keeps the test
        // body from running.
        m_scene = make_scene(m_motion, 0.002);
        m_registration.m_match_by_names = true;
        ASSERT_TRUE(m_registration.run(m_scene.reference.get(), m_scene.moving.get()));
    }
    // Refers into the solution list of the registration, so another run on that object may leave
    // the reference dangling. The tests copy what they want to compare later.
    solution& current() { return m_registration.m_solutions.front(); }
    const transform_type identity = transform_type::Identity();

    const Eigen::Affine3d m_motion = motion(0.6, 0.15, { 3, -2, 1 });
    scene m_scene;
    targets_registration m_registration;
};

TEST_F(targets_registration_edit, switching_inliers_off_refits_the_rest)
{
    solution& sol = current();
    const auto original = sol.original_inliers;
    std::vector<bool> flags(7, true);
    // Flags are indexed by the original inliers. With 2 and 5 off, the entries 0, 1, 3, 4 and 6
    // remain, so the third one left is original entry 3. Only its pair is compared, because the
    // refit changes the residuals.
    flags[2] = false;
    flags[5] = false;
    ASSERT_TRUE(sol.recompute(m_scene.reference.get(), m_scene.moving.get(), flags, identity));
    EXPECT_EQ(sol.inlier_count, 5u);
    ASSERT_EQ(sol.inliers.size(), 5u);
    EXPECT_EQ(sol.inliers[2].first, original[3].first);
    EXPECT_NEAR(sol.mean_error, residual_mean(m_scene, sol), 1e-12);
    // A refit ranks by (ln n + 1) / mean error. With five inliers and a mean error of 0.002 that
    // is 2.609 / 0.002, about 1305, far above the values a run by names gives.
    EXPECT_DOUBLE_EQ(sol.transform_quality, (std::log(5.0) + 1.0) / sol.mean_error);
    expect_motion(sol.transform, m_motion, 3e-3);
    EXPECT_EQ(sol.original_inliers, original);

    // Refitting the edited inliers keeps them and counts what was fitted.
    const transform_type edited = sol.transform;
    sol.recompute(m_scene.reference.get(), m_scene.moving.get(), identity, false);
    EXPECT_EQ(sol.inliers.size(), 5u);
    EXPECT_EQ(sol.inlier_count, 5u);
    EXPECT_TRUE(sol.transform.matrix().isApprox(edited.matrix(), 1e-12));

    // Every flag set: all inliers refitted, ranked by the logarithmic key.
    sol.restore(m_scene.reference.get(), m_scene.moving.get(), identity);
    EXPECT_EQ(sol.inliers, original);
    EXPECT_EQ(sol.inlier_count, 7u);
    ASSERT_TRUE(
        sol.recompute(m_scene.reference.get(), m_scene.moving.get(), std::vector<bool>(7, true), identity));
    EXPECT_DOUBLE_EQ(sol.transform_quality, (std::log(7.0) + 1.0) / sol.mean_error);
}

TEST_F(targets_registration_edit, too_few_inliers_reset_the_solution_and_restore_brings_them_back)
{
    solution& sol = current();
    const auto original = sol.original_inliers;
    const transform_type found = sol.transform;
    std::vector<bool> flags(7, false);
    // Two inliers are below the three a free fit needs. The failed refit does not keep the
    // previous result but resets the solution: identity transform, no inliers and a mean error of
    // 1000.
    flags[0] = flags[4] = true;
    const auto result = sol.recompute(m_scene.reference.get(), m_scene.moving.get(), flags, identity);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), zk::make_error_code(algorithms_error::matches_not_found));
    EXPECT_TRUE(sol.transform.matrix().isIdentity());
    EXPECT_EQ(sol.mean_error, 1000.0);
    EXPECT_EQ(sol.inlier_count, 0u);
    EXPECT_EQ(sol.transform_quality, 0.0);
    EXPECT_TRUE(sol.inliers.empty());

    // Refitting the emptied inlier list cannot fit and leaves the reset state.
    sol.recompute(m_scene.reference.get(), m_scene.moving.get(), identity, false);
    EXPECT_EQ(sol.inlier_count, 0u);

    // Works from the reset state because original_inliers survived the failure; the transform
    // found by the run comes back along with all seven pairs.
    sol.restore(m_scene.reference.get(), m_scene.moving.get(), identity);
    EXPECT_EQ(sol.inliers, original);
    EXPECT_EQ(sol.inlier_count, 7u);
    EXPECT_TRUE(sol.transform.matrix().isApprox(found.matrix(), 1e-12));
}

TEST_F(targets_registration_edit, refits_keep_the_constraints_of_their_run)
{
    // Origin fixed: two inliers are enough, and the refit must keep the origin, not fit freely.
    const Eigen::Affine3d about_origin = motion(0.8, 0.3, { 0, 0, 0 });
    scene s = make_scene(about_origin);
    targets_registration r;
    r.m_match_by_names = true;
    r.m_constraint = 3;
    ASSERT_TRUE(r.run(s.reference.get(), s.moving.get()));
    solution& sol = r.m_solutions.front();
    std::vector<bool> flags(7, false);
    // recompute has no parameter for the constraints, so the solution has to carry them from its
    // run. Treated as a free fit, these two inliers would be too few. Their targets do not lie on
    // one line with the origin, so they fix the rotation about it.
    flags[1] = flags[3] = true;
    ASSERT_TRUE(sol.recompute(s.reference.get(), s.moving.get(), flags, identity));
    EXPECT_EQ(sol.inlier_count, 2u);
    expect_motion(sol.transform, about_origin, 1e-9);
}

TEST_F(targets_registration_edit, broken_preconditions_throw_instead_of_reading_out_of_bounds)
{
    solution& sol = current();
    EXPECT_THROW(
        sol.recompute(m_scene.reference.get(), m_scene.moving.get(), std::vector<bool>(3, true), identity),
        std::out_of_range);
    // Moving index 50 lies outside the seven targets of the scene. After the exception the
    // solution still holds its three pairs, with the residual of 1000 that stands for not yet
    // fitted.
    solution stray({ 0, 0 }, { 1, 1 }, { 50, 2 });
    EXPECT_THROW(stray.restore(m_scene.reference.get(), m_scene.moving.get(), identity), std::out_of_range);
    EXPECT_EQ(stray.inlier_count, 3u);
    EXPECT_EQ(stray.inliers[0].second, 1000.0);
    EXPECT_EQ(stray.original_inliers, stray.inliers);
}

} // namespace
