/*
 * Tests a RANSAC loop and the sphere fits built on it against data whose answer is known
 * beforehand. The loop tests pass in their own model and residual callbacks and read the return
 * code, the iteration counter and the inlier count. The sphere tests draw seeded random clouds,
 * fit them with a fixed or a free radius, and compare sphere, inliers and report with what was
 * generated. Input that allows no fit has to give a sphere of radius 1 and an empty inlier list.
 */
#include <zk_math/sphere_fitting.hpp>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sphere_fitting_tests {

using zk::math::ransac;
using zk::math::ransac_report;
using zk::math::fitting::fit_fixed_radius_sphere_to_points_ransac;
using zk::math::fitting::fit_sphere_to_points_ransac;
using zk::math::fitting::sphere;

namespace {

using cloud_t = std::vector<Eigen::Vector3f>;

const Eigen::Vector3d k_center(1.0, -2.0, 0.5);
constexpr double k_radius = 0.25;

// Points on the sphere with 1 mm noise, then uniform clutter in a 2 m box around it.
cloud_t sphere_with_outliers(std::size_t on_sphere, std::size_t outliers, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.001);
    std::uniform_real_distribution<double> box(-1.0, 1.0);
    cloud_t pts;
    for (std::size_t i = 0; i < on_sphere; ++i) {
        // Three independent normal values, once normalized, give a direction uniform over the
        // sphere; uniform coordinates would favour the corners of their cube.
        Eigen::Vector3d d(g(rng), g(rng), g(rng));
        d.normalize();
        pts.push_back((k_center + d * (k_radius + noise(rng))).cast<float>());
    }
    for (std::size_t i = 0; i < outliers; ++i)
        pts.push_back((k_center + Eigen::Vector3d(box(rng), box(rng), box(rng))).cast<float>());
    std::shuffle(pts.begin(), pts.end(), rng);
    return pts;
}

ransac::parameters_t quick_parameters()
{
    ransac::parameters_t p;
    // Five times the 1 mm noise, so noise alone hardly ever pushes a sphere point out of the
    // inliers.
    p.threshold = 0.005;
    p.min_iterations = 2000;
    p.max_iterations = 20000;
    return p;
}

} // namespace

TEST(ransac_loop, exact_sample_fits_at_once)
{
    // Both values are equal, so whichever way a sample of two is drawn, the model is 2.0, both
    // residuals are 0 and the run ends with its counter still at 0.
    const std::vector<double> values { 2.0, 2.0 };
    ransac r;
    double model = 0.0;
    const int rc = r.run(
        values.begin(), values.end(),
        [](const std::vector<std::vector<double>::const_iterator>& s, double& m) {
            // The sample holds iterators, not values. The model goes out through the reference,
            // and the result tells the loop whether the sample was usable.
            m = *s[0];
            return true;
        },
        [](double v, double m) { return std::fabs(v - m); }, model, 2, 0.1, 0.99, 100, 10, 1000);
    EXPECT_EQ(rc, ransac::finished);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(model, 2.0);
    EXPECT_EQ(r.best_inlier_count, 2u);
}

TEST(ransac_loop, failures_and_iteration_bound)
{
    const std::vector<double> values { 1.0, 2.0, 3.0, 4.0, 5.0 };
    using it_t = std::vector<double>::const_iterator;
    const auto residual = [](double v, double m) { return std::fabs(v - m); };

    // Fewer elements than the sample size: nothing touched.
    ransac small;
    // A marker value: it must survive, because the run fails before it touches its counter.
    small.iterations = 5;
    double m = 0;
    EXPECT_EQ(small.run(
                  values.begin(), values.end(), [](const std::vector<it_t>&, double&) { return true; },
                  residual, m, 6, 0.1, 0.9, 1, 1, 1),
        ransac::failed);
    EXPECT_EQ(small.iterations, 5u);

    // Every sample degenerate: the trial limit ends the run after limit + 1 draws.
    ransac degenerate;
    int draws = 0;
    // This form of run takes a fit that returns the model and a separate predicate that answers
    // true for a degenerate sample. The predicate is called once per draw, so the limit of 7 gives
    // 8 calls.
    EXPECT_EQ(degenerate.run(
                  values.begin(), values.end(), [](const std::vector<it_t>& s) { return *s[0]; }, residual,
                  [&draws](const std::vector<it_t>&) {
                      ++draws;
                      return true;
                  },
                  m, 1, 0.1, 0.9, 0, 7, 100),
        ransac::failed);
    EXPECT_EQ(draws, 8);

    // A residual that is NaN never counts, so no model gets better than none and the bound stops the run.
    ransac bounded;
    EXPECT_EQ(bounded.run(
                  values.begin(), values.end(),
                  [](const std::vector<it_t>& s, double& out) {
                      out = *s[0];
                      return true;
                  },
                  [](double, double) { return std::nan(""); }, m, 1, 0.1, 0.9, 1000, 5, 30),
        ransac::stopped_at_max_iterations);
    // The last argument, 30, is the bound; the counter ends one past it.
    EXPECT_EQ(bounded.iterations, 31u);
    EXPECT_EQ(bounded.best_inlier_count, 0u);
}

TEST(ransac_loop, best_model_and_inliers_of_a_line_with_outliers)
{
    // y = 2x + 1 on 60 points, 40 gross outliers.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-10, 10);
    std::vector<Eigen::Vector2d> pts;
    for (int i = 0; i < 60; ++i) {
        const double x = u(rng);
        pts.emplace_back(x, 2 * x + 1);
    }
    // Their y, from -10 to 90, overlaps the line's -19 to 21, so it is the tolerance of 1e-6 that
    // tells them apart, not the range.
    for (int i = 0; i < 40; ++i)
        pts.emplace_back(u(rng), u(rng) * 5 + 40);
    using it_t = std::vector<Eigen::Vector2d>::const_iterator;
    ransac r;
    Eigen::Vector2d line(0, 0); // slope, offset
    const int rc = r.run(
        pts.cbegin(), pts.cend(),
        [](const std::vector<it_t>& s, Eigen::Vector2d& out) {
            const double dx = (*s[1]).x() - (*s[0]).x();
            if (dx == 0)
                return false;
            // For (1, 3) and (3, 7) the slope is 4 / 2 = 2 and the offset 3 - 2 * 1 = 1.
            out.x() = ((*s[1]).y() - (*s[0]).y()) / dx;
            out.y() = (*s[0]).y() - out.x() * (*s[0]).x();
            return true;
        },
        [](const Eigen::Vector2d& p, const Eigen::Vector2d& l) {
            return std::fabs(p.y() - (l.x() * p.x() + l.y()));
        },
        line, 2, 1e-6, 0.999, 50, 100, 5000);
    EXPECT_EQ(rc, ransac::finished);
    EXPECT_NEAR(line.x(), 2.0, 1e-9);
    EXPECT_NEAR(line.y(), 1.0, 1e-9);
    EXPECT_EQ(r.best_inlier_count, 60u);
    std::vector<Eigen::Vector2d> fit;
    r.fill_best_fit(pts.cbegin(), pts.cend(), fit);
    // Stops here on a wrong size, since the loop below reads fit up to index 59. The line points
    // were pushed first, so they are pts[0] to pts[59].
    ASSERT_EQ(fit.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i)
        EXPECT_EQ(fit[i], pts[i]); // input order
}

TEST(sphere_fitting, finds_sphere_among_60_percent_outliers)
{
    const cloud_t pts = sphere_with_outliers(800, 1200, 17);
    const auto params = quick_parameters();

    for (const bool fixed : { true, false }) {
        SCOPED_TRACE(fixed ? "fixed radius" : "free radius");
        cloud_t best_fit;
        ransac_report report;
        const sphere s = fixed
            ? fit_fixed_radius_sphere_to_points_ransac(
                pts.begin(), pts.end(), k_radius, best_fit, report, params)
            : fit_sphere_to_points_ransac(pts.begin(), pts.end(), best_fit, report, params);
        EXPECT_LT((s.center - k_center).norm(), 0.002);
        EXPECT_NEAR(s.radius, k_radius, 0.002);
        // Nearly every sphere point, and only the few clutter points that happen to lie in the shell.
        EXPECT_GT(best_fit.size(), 780u);
        // The shell within 5 mm of the surface has a volume of about 4 * pi * 0.25^2 * 0.01 =
        // 0.0079, in a box of volume 8, so only about 1.2 of the 1200 clutter points are expected
        // in it.
        EXPECT_LT(best_fit.size(), 830u);
        EXPECT_EQ(report.num_samples, pts.size());
        EXPECT_EQ(report.subsampling_used, 1u);
        EXPECT_DOUBLE_EQ(report.inliers_percentage, best_fit.size() * 100.0 / pts.size());
        EXPECT_GE(report.ransac_iterations_needed, 2000);
        EXPECT_GT(report.fitting_error, 0.0);
        EXPECT_LT(report.fitting_error, 0.002);
        EXPECT_EQ(report.parameters.threshold, params.threshold);
        // The inliers lie on the true surface, not in the clutter.
        for (const auto& p : best_fit)
            EXPECT_LT(std::fabs((p.cast<double>() - k_center).norm() - k_radius), 0.01);
    }
}

// A scanner sees a small cap of a target sphere: a free radius is poorly determined there, and a
// centre refitted for it drifts along the view direction while the radius reported is the known one.
TEST(sphere_fitting, fixed_radius_centre_of_a_small_noisy_cap)
{
    const double radius = 0.0725;
    for (const double half_angle_degrees : { 15.0, 30.0, 60.0 }) {
        SCOPED_TRACE(half_angle_degrees);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u01(0.0, 1.0);
        std::normal_distribution<double> noise(0.0, 0.001);
        const double cos_max = std::cos(half_angle_degrees * M_PI / 180.0);
        cloud_t pts;
        // Cap facing -x (the scanner at the origin looks along +x at a centre 2 m away).
        const Eigen::Vector3d centre(2.0, 0.1, -0.05);
        while (pts.size() < 2000) {
            // Equal steps in z cut equal areas from a sphere, so a uniform z spreads the points
            // evenly over the cap; at 60 degrees z runs from 0.5 to 1.
            const double z = cos_max + (1.0 - cos_max) * u01(rng), phi = 2.0 * M_PI * u01(rng);
            const double s = std::sqrt(1.0 - z * z);
            const Eigen::Vector3d d(-z, s * std::cos(phi), s * std::sin(phi));
            pts.push_back((centre + d * (radius + noise(rng))).cast<float>());
        }
        auto params = quick_parameters();
        // 25 times the noise, so every point is an inlier even of a centre that is some
        // millimetres off. The inlier count cannot rank such centres, so the 1 mm check below
        // needs more than counting to pass.
        params.threshold = 0.025;
        cloud_t best_fit;
        ransac_report report;
        const sphere s = fit_fixed_radius_sphere_to_points_ransac(pts.begin(), pts.end(), radius, best_fit, report, params);
        EXPECT_EQ(best_fit.size(), pts.size());
        EXPECT_EQ(s.radius, radius);
        EXPECT_LT((s.center - centre).norm(), 0.001);
        // The mean residual is that of the noise (0.8 mm), not of a centre off by millimetres.
        EXPECT_LT(report.fitting_error, 0.001);
    }
}

TEST(sphere_fitting, point_at_a_candidate_centre_is_no_inlier)
{
    const sphere s { Eigen::Vector3d(1, 1, 1), 2.0 };
    // The residual is the gap between the distance from the centre and the radius: |0 - 2| = 2
    // here, and |2 - 2| = 0 at (3, 1, 1).
    EXPECT_FLOAT_EQ(zk::math::fitting::detail::sphere_residual(Eigen::Vector3f(1, 1, 1), s), 2.0f);
    EXPECT_FLOAT_EQ(zk::math::fitting::detail::sphere_residual(Eigen::Vector3f(3, 1, 1), s), 0.0f);
}

TEST(sphere_fitting, subsampling_step_follows_the_point_limit)
{
    struct Case
    {
        std::size_t n;
        std::uint64_t step, visited;
    };
    // The visited count rounds up: 2501 points at step 2 give indices 0, 2, ..., 2500, which is
    // 1251. The step goes from 1 to 2 between 2500 and 2501 points.
    for (const Case& c : std::vector<Case> { { 10000, 5, 2000 }, { 2501, 2, 1251 }, { 2500, 1, 2500 } }) {
        // All points on the sphere: the first model that takes them all ends the run.
        const cloud_t pts = sphere_with_outliers(c.n, 0, 3);
        auto params = quick_parameters();
        // Ten times the noise, so no point drops out and the inlier count equals the visited count
        // exactly.
        params.threshold = 0.01;
        cloud_t best_fit;
        ransac_report report;
        fit_fixed_radius_sphere_to_points_ransac(pts.begin(), pts.end(), k_radius, best_fit, report, params);
        EXPECT_EQ(report.num_samples, c.n);
        EXPECT_EQ(report.subsampling_used, c.step);
        EXPECT_EQ(best_fit.size(), c.visited) << c.n;
        // Relative to the points visited: 2000 of 2000 gives 100, though the cloud holds 10000.
        EXPECT_DOUBLE_EQ(report.inliers_percentage, 100.0);
        for (std::size_t i = 0; i < std::min<std::size_t>(best_fit.size(), 5); ++i)
            EXPECT_EQ(best_fit[i], pts[i * c.step]);
    }
}

TEST(sphere_fitting, impossible_samples_give_the_default_sphere)
{
    struct Case
    {
        const char* name;
        cloud_t pts;
        double radius;
        bool fixed;
    };
    // No sphere passes through three collinear points. The right triangle with legs of 1 has
    // circumradius sqrt(2) / 2 = 0.71, so a sphere of radius 0.5 cannot reach all three corners.
    // The four coplanar points lie on one circle, and infinitely many spheres contain it.
    const std::vector<Case> cases {
        { "no point", {}, 1.0, true },
        { "no point, free", {}, 0.0, false },
        { "two points", { { 0, 0, 0 }, { 1, 0, 0 } }, 1.0, true },
        { "two points, free", { { 0, 0, 0 }, { 1, 0, 0 } }, 0.0, false },
        { "collinear", { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } }, 5.0, true },
        { "radius below the circumradius", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } }, 0.5, true },
        { "coplanar, free", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } }, 0.0, false },
    };
    auto params = quick_parameters();
    params.max_data_fit_trials = 20;
    for (const auto& c : cases) {
        cloud_t best_fit;
        ransac_report report;
        report.num_samples = 99;
        const sphere s = c.fixed
            ? fit_fixed_radius_sphere_to_points_ransac(
                c.pts.begin(), c.pts.end(), c.radius, best_fit, report, params)
            : fit_sphere_to_points_ransac(c.pts.begin(), c.pts.end(), best_fit, report, params);
        EXPECT_EQ(s.center, Eigen::Vector3d::Zero()) << c.name;
        EXPECT_EQ(s.radius, 1.0) << c.name;
        EXPECT_TRUE(best_fit.empty()) << c.name;
        EXPECT_EQ(report.num_samples, 99u) << c.name;
    }
}

TEST(sphere_fitting, parameters_from_a_partial_file_are_refused)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QStringLiteral("<RANSACInputParameters Threshold=\"0.01\"/>")));
    ransac::parameters_t params;
    params.parse_node(doc.documentElement()); // p and the counts read as 0
    // One hundred sphere points without clutter, so the default result must come from the
    // parameters and not from the data; the generated radius is 0.25, not 1.
    const cloud_t pts = sphere_with_outliers(100, 0, 1);
    cloud_t best_fit;
    ransac_report report;
    const sphere s = fit_sphere_to_points_ransac(pts.begin(), pts.end(), best_fit, report, params);
    EXPECT_EQ(s.radius, 1.0);
    EXPECT_TRUE(best_fit.empty());
}

} // namespace sphere_fitting_tests
