// The sphere fit of the tag georeferencing dialog on synthetic targets: the cap of a 0.145 m sphere seen
// from the camera, 1 mm of noise and clutter around it, checked against the truth and against an
// independent least-squares fit of the same inliers.
#include "SphereTargetFit.h"
#include "ambrel_test_support.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <gtest/gtest.h>

#include <random>

namespace {

constexpr double targetRadius = 0.0725;

struct SyntheticTarget
{
    std::vector<Eigen::Vector3f> points;
    Eigen::Vector3d center;
};

// The half of the sphere that faces the camera at the origin, with radial noise, and clutter at least
// gap away from the surface making up the given fraction of the points.
SyntheticTarget makeTarget(std::size_t count, double outlierFraction, std::uint32_t seed, double gap = 0.1)
{
    SyntheticTarget target;
    target.center = Eigen::Vector3d(0.31, -0.22, -4.87);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> box(-0.3, 0.3);
    const Eigen::Vector3d towardCamera = -target.center.normalized();
    const auto outliers = static_cast<std::size_t>(static_cast<double>(count) * outlierFraction);
    while (target.points.size() < count - outliers) {
        const Eigen::Vector3d dir = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
        if (dir.dot(towardCamera) <= 0.0)
            continue;
        const double r = targetRadius + 0.001 * gauss(rng);
        target.points.push_back((target.center + r * dir).cast<float>());
    }
    while (target.points.size() < count) {
        const Eigen::Vector3d p = target.center + Eigen::Vector3d(box(rng), box(rng), box(rng));
        if (std::abs((p - target.center).norm() - targetRadius) < gap)
            continue;
        target.points.push_back(p.cast<float>());
    }
    std::shuffle(target.points.begin(), target.points.end(), rng);
    return target;
}

// A georeferenced camera: rotated and far from the origin, where single precision keeps decimetres.
Eigen::Affine3d cameraToGlobal()
{
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    t.translate(Eigen::Vector3d(512345.678, 4123456.789, 321.5));
    t.rotate(Eigen::AngleAxisd(0.52, Eigen::Vector3d(0.2, -0.1, 1.0).normalized()));
    return t;
}

// The centre (and radius) scipy's least squares finds for the points.
std::optional<Eigen::Vector4d> scipyFit(
    const std::vector<Eigen::Vector3f>& points, std::optional<double> radius, std::string* message)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("inliers.txt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return std::nullopt;
    {
        QTextStream out(&file);
        out.setRealNumberPrecision(9);
        for (const auto& p : points)
            out << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
    }
    file.close();
    QString output;
    const int rc = ambrel_test::run_script(QStringLiteral("sphere_lsq.py"),
        { path, radius ? QString::number(*radius, 'g', 17) : QStringLiteral("free") }, &output);
    *message = output.toStdString();
    const QStringList parts = output.trimmed().split(QLatin1Char(' '));
    if (rc != 0 || parts.size() != 4)
        return std::nullopt;
    return Eigen::Vector4d(
        parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble(), parts[3].toDouble());
}

TEST(SphereTargetFitTest, CentreMatchesTruthAndIndependentLeastSquares)
{
    if (!QFileInfo::exists(ambrel_test::python_program()))
        GTEST_SKIP() << "no python3 with scipy";
    struct Case
    {
        bool constrained;
        double outliers;
        std::size_t count;
        double threshold; // of the inliers
        double gap; // between the clutter and the sphere
    };
    // Fixed radius: the default 2.5 cm threshold with the clutter 10 cm from the surface, and 5 mm with
    // clutter at 2 cm. A free radius and the default threshold let a larger sphere, whose 5 cm shell
    // holds the whole cap, reach about 10 cm into the clutter: now and then it wins by a point or two and
    // the least squares of its inliers moves the centre by millimetres. The free fits therefore run with
    // thresholds of a few times the noise, as for a scan of this quality.
    const Case cases[] = { { true, 0.1, 1500, 0.025, 0.1 }, { true, 0.3, 2000, 0.025, 0.1 },
        { true, 0.3, 2000, 0.005, 0.02 }, { false, 0.1, 1500, 0.005, 0.02 }, { false, 0.2, 2400, 0.01, 0.04 },
        { false, 0.3, 2400, 0.005, 0.02 } };
    std::uint32_t seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << (c.constrained ? "fixed radius" : "free") << ", outliers " << c.outliers);
        const SyntheticTarget target = makeTarget(c.count, c.outliers, ++seed, c.gap);
        Ambrel::SphereTargetFitRequest request;
        request.parameters.threshold = c.threshold;
        request.constrainRadius = c.constrained;
        request.requiredRadius = targetRadius;
        const auto fit = Ambrel::fitSphereTarget(target.points, request, cameraToGlobal());
        ASSERT_TRUE(fit.has_value());
        EXPECT_LT((fit->center - target.center).norm(), 0.001);
        if (c.constrained)
            EXPECT_EQ(fit->radius, targetRadius);
        else
            EXPECT_NEAR(fit->radius, targetRadius, 0.001);
        // The clutter lies beyond the threshold: every inlier is a point of the sphere.
        const auto sphereCount
            = c.count - static_cast<std::size_t>(static_cast<double>(c.count) * c.outliers);
        EXPECT_EQ(fit->inliers.size(), sphereCount);
        EXPECT_NEAR(fit->report.inliers_percentage, 100.0 * static_cast<double>(sphereCount) / c.count, 1e-9);
        EXPECT_EQ(fit->report.num_samples, c.count);
        EXPECT_EQ(fit->report.subsampling_used, 1u);

        // Far from the origin the global centre still holds sub-millimetre precision.
        const Eigen::Vector3d globalTruth = cameraToGlobal() * target.center;
        EXPECT_LT((fit->globalCenter - globalTruth).norm(), 0.001);

        std::string message;
        const auto reference = scipyFit(
            fit->inliers, c.constrained ? std::optional<double>(targetRadius) : std::nullopt, &message);
        ASSERT_TRUE(reference.has_value()) << message;
        EXPECT_LT((fit->center - reference->head<3>()).norm(), 0.001) << message;
        if (!c.constrained)
            EXPECT_NEAR(fit->radius, (*reference)[3], 0.001);
    }
}

TEST(SphereTargetFitTest, SubsamplingStepFollowsThePointLimit)
{
    struct Case
    {
        std::size_t n;
        std::uint32_t limit;
        std::uint32_t step;
    };
    for (const Case c :
        { Case { 4, 2500, 1 }, Case { 2500, 2500, 1 }, Case { 2501, 2500, 2 }, Case { 5000, 2500, 3 },
            Case { 7499, 2500, 3 }, Case { 7500, 2500, 4 }, Case { 100000, 2500, 41 } })
        EXPECT_EQ(Ambrel::sphereTargetSubsamplingStep(c.n, c.limit), c.step) << c.n << " points";
}

// The fit sees every second point of 2501, starting with the first: with the sphere on the even
// positions and clutter on the odd ones it sees 1251 points of the sphere and nothing else; 2500 points
// of the same layout are all seen.
TEST(SphereTargetFitTest, LassoAboveTheLimitIsFittedOnEverySecondPoint)
{
    for (const bool constrained : { true, false }) {
        SCOPED_TRACE(constrained ? "fixed radius" : "free");
        const SyntheticTarget sphere = makeTarget(1251, 0.0, 5);
        const SyntheticTarget clutter = makeTarget(1250, 1.0, 6);
        std::vector<Eigen::Vector3f> points;
        for (std::size_t i = 0; i < 1251; ++i) {
            points.push_back(sphere.points[i]);
            if (i < 1250)
                points.push_back(clutter.points[i]);
        }
        ASSERT_EQ(points.size(), 2501u);
        Ambrel::SphereTargetFitRequest request;
        request.constrainRadius = constrained;
        request.parameters.threshold = 0.005; // half the points are clutter
        auto fit = Ambrel::fitSphereTarget(points, request);
        ASSERT_TRUE(fit.has_value());
        EXPECT_EQ(fit->report.num_samples, 2501u);
        EXPECT_EQ(fit->report.subsampling_used, 2u);
        EXPECT_EQ(fit->inliers.size(), 1251u);
        EXPECT_DOUBLE_EQ(fit->report.inliers_percentage, 100.0);
        EXPECT_LT((fit->center - sphere.center).norm(), 0.001);

        points.pop_back();
        fit = Ambrel::fitSphereTarget(points, request);
        ASSERT_TRUE(fit.has_value());
        EXPECT_EQ(fit->report.num_samples, 2500u);
        EXPECT_EQ(fit->report.subsampling_used, 1u);
        EXPECT_EQ(fit->inliers.size(), 1250u);
        EXPECT_DOUBLE_EQ(fit->report.inliers_percentage, 50.0);
    }
}

TEST(SphereTargetFitTest, FourPointsAreFittedThreeAreTooFew)
{
    const double r = targetRadius;
    const Eigen::Vector3d c(0.1, 0.2, -3.0);
    const std::vector<Eigen::Vector3f> four { (c + Eigen::Vector3d(0, 0, r)).cast<float>(),
        (c + Eigen::Vector3d(r, 0, 0)).cast<float>(), (c + Eigen::Vector3d(0, r, 0)).cast<float>(),
        (c + Eigen::Vector3d(-r, 0, 0)).cast<float>() };
    for (const bool constrained : { true, false }) {
        Ambrel::SphereTargetFitRequest request;
        request.constrainRadius = constrained;
        const auto fit = Ambrel::fitSphereTarget(four, request);
        ASSERT_TRUE(fit.has_value()) << constrained;
        EXPECT_LT((fit->center - c).norm(), 1e-4) << constrained;
        const std::vector<Eigen::Vector3f> three(four.begin(), four.begin() + 3);
        const auto few = Ambrel::fitSphereTarget(three, request);
        ASSERT_FALSE(few.has_value());
        EXPECT_EQ(few.error(), Ambrel::SphereTargetFitError::NotEnoughPoints);
    }
}

// A selection that holds no sphere is a failure, never the fit's default sphere at the origin.
TEST(SphereTargetFitTest, SelectionWithoutInliersIsAFailure)
{
    struct Case
    {
        const char* what;
        bool constrained;
        std::vector<Eigen::Vector3f> points;
    };
    std::vector<Eigen::Vector3f> line, grid;
    for (int i = 0; i < 200; ++i)
        line.emplace_back(0.01f * static_cast<float>(i), 0.5f, -3.f);
    // Points a metre apart: every three of them span a circle far wider than the 0.145 m target.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 2; ++k)
                grid.emplace_back(static_cast<float>(i), static_cast<float>(j), -3.f - static_cast<float>(k));
    const Case cases[] = { { "collinear points, free fit", false, line },
        { "collinear points, fixed radius", true, line }, { "sparse points, fixed radius", true, grid } };
    for (const auto& c : cases) {
        Ambrel::SphereTargetFitRequest request;
        request.constrainRadius = c.constrained;
        const auto fit = Ambrel::fitSphereTarget(c.points, request, cameraToGlobal());
        ASSERT_FALSE(fit.has_value()) << c.what << ": centre " << fit->globalCenter.transpose();
        EXPECT_EQ(fit.error(), Ambrel::SphereTargetFitError::NoSphere) << c.what;
    }
}

} // namespace
