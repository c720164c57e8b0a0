/*
 * Checks the shared math constants to the last bit, then the rigid fit returned as a transform and
 * a mean residual. Most fits start from a known motion: random points form the second list, their
 * moved copies the first, and the fit must map second onto first. Where noise or large coordinates
 * blur the known answer, Eigen's umeyama on the same pairs serves as a second opinion. The last
 * tests pin the behaviour for lists of unequal length, a single pair and empty lists.
 */
#include <zk_math/compute_transform.hpp>
#include <zk_math/constants.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <stdexcept>

namespace compute_transform_tests {

using zk::math::algorithms::compute_transform;

namespace {

// The rotation acts first and the translation second, so m * p equals R * p + t. The axis may have
// any length, since it is normalized here.
Eigen::Affine3d motion(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.translation() = t;
    return m;
}

// Each call advances the caller's generator, so successive calls give different sets. The order in
// which the three coordinates are drawn is unspecified in C++, so the tests must hold for any
// point values, not for particular ones.
std::vector<Eigen::Vector3d> random_points(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<double> u(-5, 5);
    std::vector<Eigen::Vector3d> p;
    for (int i = 0; i < n; ++i)
        p.emplace_back(u(rng), u(rng), u(rng));
    return p;
}

} // namespace

TEST(math_constants, values_of_both_types)
{
    using cf = zk::math::constants<float>;
    using cd = zk::math::constants<double>;
    const double pi = 4.0 * std::atan(1.0);
    // Exact equality is intended: doubling and halving only change the exponent, and each of the
    // other values needs just one rounded division of the same pi.
    EXPECT_EQ(cd::PI, pi);
    EXPECT_EQ(cd::TWO_PI, pi * 2);
    EXPECT_EQ(cd::HALF_PI, pi * 0.5);
    EXPECT_EQ(cd::INV_PI, 1 / pi);
    EXPECT_EQ(cd::INV_TWO_PI, 1 / (pi * 2));
    EXPECT_EQ(cd::DEG_TO_RAD, pi / 180);
    EXPECT_EQ(cd::RAD_TO_DEG, 180 / pi);
    EXPECT_EQ(cd::ZERO_TOLERANCE, 1e-8);

    // The float members derive from the float PI in float arithmetic, to the last bit.
    volatile float pf = static_cast<float>(pi);
    EXPECT_EQ(cf::PI, pf);
    EXPECT_EQ(cf::TWO_PI, pf * 2.0f);
    EXPECT_EQ(cf::HALF_PI, pf * 0.5f);
    EXPECT_EQ(cf::INV_PI, 1.0f / pf);
    EXPECT_EQ(cf::INV_TWO_PI, 1.0f / (pf * 2.0f));
    EXPECT_EQ(cf::DEG_TO_RAD, pf / 180.0f);
    EXPECT_EQ(cf::RAD_TO_DEG, 180.0f / pf);
    EXPECT_EQ(cf::DEG_TO_RAD, 0.0174532924f);
    EXPECT_EQ(cf::RAD_TO_DEG, 57.2957764f);
    // Dividing in float gives 57.2957764, while rounding the double result gives the next float,
    // about 57.2957802. This line fails if the float member is ever derived from the double one.
    EXPECT_NE(cf::RAD_TO_DEG, static_cast<float>(cd::RAD_TO_DEG));
    EXPECT_EQ(cf::ZERO_TOLERANCE, 1e-6f);
}

TEST(compute_transform, recovers_known_motions)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::uniform_real_distribution<double> a(-3.1, 3.1);
        // The angle stays just short of a half turn, which has its own check below, and each
        // translation component reaches up to 50.
        const Eigen::Affine3d m = motion(a(rng), random_points(rng, 1)[0], random_points(rng, 1)[0] * 10);
        const auto second = random_points(rng, 10);
        std::vector<Eigen::Vector3d> first;
        // The first list is the target and the second the source; swapping them would make the fit
        // return the inverse motion.
        for (const auto& p : second)
            first.push_back(m * p);
        const auto [t, residual] = compute_transform(first, second);
        EXPECT_LT((t.matrix() - m.matrix()).cwiseAbs().maxCoeff(), 1e-12) << trial;
        EXPECT_LT(residual, 1e-12);
        // The bottom row is compared exactly, so it has to be set and not computed with rounding.
        EXPECT_EQ(t.matrix().row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    // A half turn is no special case.
    const Eigen::Affine3d half = motion(M_PI, { 0, 1, 0 }, { 1, 2, 3 });
    const auto second = random_points(rng, 5);
    std::vector<Eigen::Vector3d> first;
    for (const auto& p : second)
        first.push_back(half * p);
    EXPECT_LT((compute_transform(first, second).first.matrix() - half.matrix()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(compute_transform, noisy_pairs_match_umeyama_and_report_the_mean_residual)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    const Eigen::Affine3d m = motion(0.9, { 0.3, -1, 2 }, { -4, 0.5, 7 });
    const auto second = random_points(rng, 200);
    std::vector<Eigen::Vector3d> first;
    for (const auto& p : second)
        first.push_back(m * p + Eigen::Vector3d(noise(rng), noise(rng), noise(rng)));

    const auto [t, residual] = compute_transform(first, second);

    // umeyama expects one point per column, with source before target, hence second goes into src.
    // The false argument turns scaling off, which leaves a rigid motion comparable with the fit.
    Eigen::Matrix3Xd src(3, second.size()), dst(3, first.size());
    for (std::size_t i = 0; i < second.size(); ++i) {
        src.col(static_cast<Eigen::Index>(i)) = second[i];
        dst.col(static_cast<Eigen::Index>(i)) = first[i];
    }
    const Eigen::Matrix4d reference = Eigen::umeyama(src, dst, false);
    EXPECT_LT((t.matrix() - reference).cwiseAbs().maxCoeff(), 1e-9);

    // Recomputing the value from the returned transform pins the residual as the mean of the
    // distances, not of their squares or a root mean square.
    double mean = 0;
    for (std::size_t i = 0; i < first.size(); ++i)
        mean += (first[i] - t * second[i]).norm();
    mean /= static_cast<double>(first.size());
    EXPECT_NEAR(residual, mean, 1e-12);
    // With 0.01 noise per axis the expected length is 0.01 * 1.596, about 0.016. The 0.003 margin
    // covers the scatter of 200 samples and the little noise that the fit absorbs.
    EXPECT_NEAR(residual, 0.01 * std::sqrt(8 / M_PI), 0.003); // mean of a 3D normal's length
}

TEST(compute_transform, map_coordinates_match_an_independent_closed_form_fit)
{
    // Noise-free pairs spread over 100 m around a map position; the exact motion and an SVD fit about
    // the centroids agree to the last few digits, so the fit must too.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> spread(-50.0, 50.0);
    const Eigen::Vector3d map_position(5e5, 5e6, 120.0);
    const Eigen::Affine3d m = motion(0.35, { 0.1, -0.2, 1.0 }, { 3.5, -2.25, 0.4 });
    // The motion turns about the map position, as a registration of two scans there would.
    const Eigen::Affine3d about_site
        = Eigen::Translation3d(map_position) * m * Eigen::Translation3d(-map_position);
    std::vector<Eigen::Vector3d> first, second;
    for (int i = 0; i < 30; ++i) {
        // Heights vary by only 10 m either way against 50 m sideways, so the cloud is flat but
        // still spans three dimensions.
        const Eigen::Vector3d p = map_position + Eigen::Vector3d(spread(rng), spread(rng), spread(rng) * 0.2);
        second.push_back(p);
        first.push_back(about_site * p);
    }
    const auto [t, residual] = compute_transform(first, second);

    Eigen::Matrix3Xd src(3, second.size()), dst(3, first.size());
    for (std::size_t i = 0; i < second.size(); ++i) {
        src.col(static_cast<Eigen::Index>(i)) = second[i];
        dst.col(static_cast<Eigen::Index>(i)) = first[i];
    }
    const Eigen::Matrix4d reference = Eigen::umeyama(src, dst, false);
    // The product of one rotation's transpose with the other is the turn left between them, and
    // its angle is a single measure of disagreement.
    const Eigen::Matrix3d turn = reference.topLeftCorner<3, 3>().transpose() * t.linear();
    const double angle_deg = Eigen::AngleAxisd(turn).angle() * 180.0 / M_PI;
    EXPECT_LT(angle_deg, 1e-8);
    // The translation is the sharper check here: at 5e6 m from the origin, an angle error of only
    // 2e-13 rad already moves it by 1e-6 m.
    EXPECT_LT((t.translation() - reference.topRightCorner<3, 1>()).norm(), 1e-6);
    EXPECT_LT((t.translation() - about_site.translation()).norm(), 1e-5);
    EXPECT_LT(residual, 1e-6);
}

TEST(compute_transform, identical_lists_give_identity)
{
    std::mt19937 rng(9);
    const auto p = random_points(rng, 4);
    const auto [t, residual] = compute_transform(p, p);
    EXPECT_LT((t.matrix() - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(residual, 1e-12);
}

TEST(compute_transform, surplus_entries_are_ignored)
{
    std::mt19937 rng(5);
    const Eigen::Affine3d m = motion(0.4, { 1, 1, 0 }, { 1, 0, 0 });
    auto second = random_points(rng, 6);
    std::vector<Eigen::Vector3d> first;
    for (const auto& p : second)
        first.push_back(m * p);
    // Both calls see the same six leading pairs, so the results must be bit-identical. Even one
    // extra point entering a centroid would change them.
    const auto exact = compute_transform(first, second);
    second.push_back({ 100, -50, 3 });
    second.push_back({ 7, 7, 7 });
    const auto longer = compute_transform(first, second);
    EXPECT_EQ(longer.first.matrix(), exact.first.matrix());
    EXPECT_EQ(longer.second, exact.second);
}

TEST(compute_transform, single_pair_and_empty_lists)
{
    // About the centroids M is 0: the first of four equal eigenvalues wins, which is the half turn about x.
    const auto [t, residual] = compute_transform({ { 1, 2, 3 } }, { { 4, 5, 6 } });
    EXPECT_LT(
        (t.linear() - Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix()).cwiseAbs().maxCoeff(), 1e-15);
    // The translation is first minus the turned second: (1, 2, 3) - (4, -5, -6) = (-3, 7, 9).
    EXPECT_LT((t.translation() - Eigen::Vector3d(-3, 7, 9)).norm(), 1e-12);
    EXPECT_EQ(residual, 0.0);

    // Written as try and catch because the message is compared too, which EXPECT_THROW alone does
    // not do.
    try {
        compute_transform({}, {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many iterations in routine jacobi");
    }
}

} // namespace compute_transform_tests
