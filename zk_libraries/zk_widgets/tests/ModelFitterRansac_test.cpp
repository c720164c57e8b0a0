/*
 * Runs the RANSAC fitter on made-up camera views whose true parameters and outliers are known, and
 * holds the results against OpenCV. make_scene() projects random points and spoils some of them,
 * calibration_of() turns the scene into a calibration with one pair per point, and a fitter wraps
 * that calibration for ModelFitterRansac to drive. Each test then reads the best mask and, where
 * values are compared, refits on it first. The last test covers trial counts and consensus sizes
 * at their limits.
 */
#include "ModelFitterRansac.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

constexpr int ransac_width = 1280;
constexpr int ransac_height = 960;

// Ground truth for one view. object, image and outlier run in parallel, so index i means the same
// point in all three. The translation of 6 along z outweighs the box's half depth of 1.5 and the
// small rotation, which keeps each point in front of the camera.
struct synthetic_scene
{
    cv::Mat k = (cv::Mat_<double>(3, 3) << 1100, 0, 650, 0, 1090, 470, 0, 0, 1);
    cv::Mat dist = (cv::Mat_<double>(5, 1) << -0.05, 0.01, 0, 0, 0);
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.05);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << 0.3, -0.2, 6.0);
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    std::vector<bool> outlier;
};

// Points in a box in front of the camera, projected with OpenCV; every fifth one moved by 80 pixels.
synthetic_scene make_scene(int count)
{
    synthetic_scene s;
    // The fixed seed gives the same points on every run, which the exact inlier counts in the
    // tests depend on.
    std::mt19937 engine(4242);
    std::uniform_real_distribution<float> xy(-2.5f, 2.5f), z(-1.5f, 1.5f);
    for (int i = 0; i < count; ++i) {
        s.object.emplace_back(xy(engine), xy(engine), z(engine));
    }
    cv::projectPoints(s.object, s.rvec, s.tvec, s.k, s.dist, s.image);
    for (int i = 0; i < count; ++i) {
        // Picks indices 3, 8, 13 and so on: 12 of 60 points, 8 of 40 or 3 of 15. The shift of 80
        // and -60 pixels has a length of 100.
        const bool moved = i % 5 == 3;
        s.outlier.push_back(moved);
        if (moved) {
            s.image[i] += cv::Point2f(80, -60);
        }
    }
    return s;
}

// Fills in only the image size and the pairs; the intrinsics stay as from_camera_model() set them.
// Moved points are marked valid as well, so it is left to RANSAC to find them. The fitters take a
// raw pointer to the result, so the caller has to keep it alive while they are in use.
std::unique_ptr<zk::vision::camera_calibration> calibration_of(const synthetic_scene& s)
{
    std::unique_ptr<zk::vision::camera_calibration> c(
        zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = ransac_width;
    c->height = ransac_height;
    for (std::size_t i = 0; i < s.object.size(); ++i) {
        zk::vision::projection_pair p;
        p.image_x = s.image[i].x;
        p.image_y = s.image[i].y;
        p.model_x = s.object[i].x;
        p.model_y = s.object[i].y;
        p.model_z = s.object[i].z;
        p.valid = true;
        c->pairs.push_back(p);
    }
    return c;
}

} // namespace

TEST(ModelFitterRansac, FullCalibrationSetsOutliersAsideAndAgreesWithOpenCV)
{
    const synthetic_scene scene = make_scene(60);
    auto calibration = calibration_of(scene);
    zk::vision::full_calibration fitter(calibration.get());
    zk::deprecated::ModelFitterRansac ransac(&fitter, 7);
    // The arguments are sample size, iterations, error threshold and required consensus, in the
    // order of limit_case below.
    ransac.run(11, 40, 0.002, 30);
    const std::vector<bool>& best = ransac.bestMask();
    ASSERT_EQ(best.size(), scene.object.size());
    std::vector<cv::Point3f> inlierObject;
    std::vector<cv::Point2f> inlierImage;
    for (std::size_t i = 0; i < best.size(); ++i) {
        EXPECT_EQ(best[i], !scene.outlier[i]) << i;
        if (!scene.outlier[i]) {
            inlierObject.push_back(scene.object[i]);
            inlierImage.push_back(scene.image[i]);
        }
    }
    // 60 points less the 12 moved ones.
    EXPECT_EQ(ransac.bestInliers(), 48);
    // Fits to all 48 inliers of the best mask, so the values compared below rest on the same
    // points that OpenCV gets.
    fitter.fit(&best);
    EXPECT_LT(calibration->fit_error(const_cast<std::vector<bool>&>(best)), 1e-5);

    // OpenCV's own calibration of the true inliers, from the same start.
    cv::Mat k = (cv::Mat_<double>(3, 3) << ransac_width, 0, ransac_width * 0.5, 0, ransac_height,
        ransac_height * 0.5, 0, 0, 1);
    cv::Mat dist = cv::Mat::zeros(12, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    cv::calibrateCamera(std::vector<std::vector<cv::Point3f>> { inlierObject },
        std::vector<std::vector<cv::Point2f>> { inlierImage }, cv::Size(ransac_width, ransac_height), k, dist,
        rvecs, tvecs, cv::CALIB_USE_INTRINSIC_GUESS);
    EXPECT_NEAR(calibration->fx, k.at<double>(0, 0), 1e-6 * k.at<double>(0, 0));
    EXPECT_NEAR(calibration->cy, k.at<double>(1, 2), 1e-6 * k.at<double>(1, 2));
    // Agreement with OpenCV has to be tight, about 0.0011 at a focal length near 1100, while the
    // distance from the true value may reach 5.
    EXPECT_NEAR(calibration->fx, 1100, 5);
    EXPECT_NEAR(calibration->to_camera_matrix(2, 3), 6.0, 0.01);

    // The same seed draws the same samples.
    auto again = calibration_of(scene);
    zk::vision::full_calibration fitterAgain(again.get());
    zk::deprecated::ModelFitterRansac ransacAgain(&fitterAgain, 7);
    ransacAgain.run(11, 40, 0.002, 30);
    // Exact equality of the errors is intended: the same seed on the same pairs repeats the same
    // arithmetic.
    EXPECT_EQ(ransacAgain.bestMeanError(), ransac.bestMeanError());
}

TEST(ModelFitterRansac, ExternalCalibrationAgreesWithSolvePnPRansac)
{
    const synthetic_scene scene = make_scene(40);
    auto calibration = calibration_of(scene);
    // The true intrinsics and distortion go in beforehand, because this test compares only the
    // camera's translation.
    calibration->fx = scene.k.at<double>(0, 0);
    calibration->fy = scene.k.at<double>(1, 1);
    calibration->cx = scene.k.at<double>(0, 2);
    calibration->cy = scene.k.at<double>(1, 2);
    for (int i = 0; i < 5; ++i) {
        calibration->distortion[static_cast<std::size_t>(i)] = scene.dist.at<double>(i);
    }
    zk::vision::external_calibration fitter(calibration.get());
    zk::deprecated::ModelFitterRansac ransac(&fitter, 11);
    ransac.run(6, 30, 0.002, 20);
    ASSERT_EQ(ransac.bestMask().size(), scene.object.size());
    fitter.fit(&ransac.bestMask());

    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    // Allows 100 iterations, a reprojection error of 2 pixels and a confidence of 0.99. inliers
    // receives point indices, not a mask, so its size is what compares with bestInliers().
    ASSERT_TRUE(cv::solvePnPRansac(
        scene.object, scene.image, scene.k, scene.dist, rvec, tvec, false, 100, 2.0f, 0.99, inliers));
    EXPECT_EQ(int(inliers.size()), ransac.bestInliers());
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(calibration->to_camera_matrix(r, 3), tvec.at<double>(r), 1e-4) << r;
    }
}

TEST(ModelFitterRansac, TrialCountsAndConsensusLimits)
{
    const synthetic_scene scene = make_scene(15);
    // One call of run() on 15 pairs, 3 of them moved. A threshold of 100 lets even the moved ones
    // count, so a consensus of 15 can be met, while 16 is out of reach at any threshold.
    struct limit_case
    {
        int sample, iterations;
        double threshold;
        unsigned consensus;
        bool found;
    };
    const limit_case cases[] = {
        { 15, 1, 100.0, 15, true }, // all points, one trial: every pair is an inlier
        { 40, 0, 100.0, 15, true }, // the sample shrinks to all points and one trial runs
        { 11, 0, 0.002, 11, false }, // no trial at all
        { 11, 5, 0.002, 16, false }, // more consensus than pairs
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sample << " " << c.iterations << " " << c.consensus);
        auto calibration = calibration_of(scene);
        zk::vision::full_calibration fitter(calibration.get());
        zk::deprecated::ModelFitterRansac ransac(&fitter, 3);
        ransac.run(c.sample, c.iterations, c.threshold, c.consensus);
        // Success shows in the mask's size: it has one entry per pair only when a trial reached
        // the consensus.
        EXPECT_EQ(ransac.bestMask().size() == scene.object.size(), c.found);
        if (c.found) {
            EXPECT_EQ(ransac.bestInliers(), 15);
        }
        // No trial: the calibration error of the best mask says so.
        std::vector<bool> mask = ransac.bestMask();
        EXPECT_EQ(calibration->fit_error(mask) < 0, !c.found);
    }
}
