/*
 * Checks the pinhole, fisheye and spherical camera models against OpenCV and against cameras whose
 * values are known in advance. Helper functions build a camera from the factory, fill in its lens
 * and pose, and produce synthetic matches, noise pictures or rendered checkerboards; the tests
 * then project, calibrate, rectify, save or reload and compare the outcome with the known values.
 * Size and focal lengths have to be set before the field of view is updated, because the
 * projection methods that report visibility depend on it. The centred rectification changes the
 * object's width and height, so reference images are computed after it. The tests share the
 * process-wide Qt thread pool, whose thread count one of them changes and sets again, and a table
 * of board rays built on first use.
 */
#include "log_capture.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <W5Core/Camera.h>

#include <Eigen/Geometry>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

using zk::vision::camera_calibration;
using zk::vision::opencv_camera_calibration;
using zk::vision::projection_pair;

constexpr double calib_test_pi = 3.14159265358979323846;

// Starting camera for the pinhole tests, with all lens coefficients zero and the pose at identity.
// The focal lengths differ, and the principal point (330, 235) lies off the image centre (320,
// 240), so swapped axes or an assumed centred principal point change the numbers.
std::unique_ptr<camera_calibration> make_pinhole()
{
    // The factory hands back a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = 640;
    c->height = 480;
    c->fx = 520.0;
    c->fy = 515.0;
    c->cx = 330.0;
    c->cy = 235.0;
    // Has to follow the size and focal lengths, from which the angles come: 2 * atan(320 / 520) is
    // about 63.2 degrees across. A test that overwrites fx or width later keeps the old angles
    // unless it updates them too.
    c->update_fov();
    return c;
}

// A rigid transform: rotation about a tilted axis, then a translation.
Eigen::Matrix4d calib_test_pose(double angle_deg, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Eigen's AngleAxisd expects a unit axis, hence the normalisation; callers can pass axes of
    // any non-zero length.
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle_deg * calib_test_pi / 180.0, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
}

// Angle of the rotation that takes one pose's orientation to the other's, in degrees. The
// transpose stands in for the inverse, which holds only while the upper 3x3 blocks are pure
// rotations. The result is never negative, so a single upper bound is enough, and translations are
// ignored and need their own check.
double rotation_angle_between_deg(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
    const Eigen::Matrix3d r = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
    return Eigen::AngleAxisd(r).angle() * 180.0 / calib_test_pi;
}

// Lays the four intrinsics out as OpenCV's 3x3 matrix, row by row, with zero skew. The result is a
// copy: later changes to the camera do not reach it.
cv::Mat camera_matrix_of(const camera_calibration& c)
{
    return (cv::Mat_<double>(3, 3) << c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
}

// Copies the coefficients into a 14x1 column of doubles. OpenCV tells its lens models apart by the
// length of this vector, and 14 selects the full one with rational, thin prism and tilt terms.
cv::Mat coefficients_of(const camera_calibration& c)
{
    cv::Mat d(14, 1, CV_64F);
    for (int i = 0; i < 14; ++i)
        d.at<double>(i) = c.distortion[static_cast<std::size_t>(i)];
    return d;
}

// Values in OpenCV's order: k1, k2, p1, p2, k3 to k6, s1 to s4, then the two sensor tilt angles at
// indices 12 and 13. All are non-zero, so a term that is dropped or put at the wrong index shifts
// the projected points.
const double strong_distortion[14] = { -0.21, 0.08, 0.0012, -0.0009, -0.015, 0.01, -0.004, 0.002,
                                       0.0015, -0.0004, 0.001, 0.0003, 0.02, -0.015 };

TEST(CameraCalibration, FactoryAndDefaults)
{
    // The valid model numbers are 0 to 2. One past the end and a negative number both have to give
    // a null pointer instead of some default model.
    EXPECT_EQ(camera_calibration::from_camera_model(static_cast<zk::vision::camera_model_type>(3)), nullptr);
    EXPECT_EQ(camera_calibration::from_camera_model(static_cast<zk::vision::camera_model_type>(-1)), nullptr);
    for (int type = 0; type < 3; ++type) {
        std::unique_ptr<camera_calibration> made(
            camera_calibration::from_camera_model(static_cast<zk::vision::camera_model_type>(type)));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->model_type(), type);
    }
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->model_type(), zk::vision::opencv);
    EXPECT_TRUE(c->to_camera_matrix.isIdentity());
    EXPECT_TRUE(c->trajectory_matrix.isIdentity());
    EXPECT_TRUE(c->fundamental_matrix.isIdentity());
    EXPECT_TRUE(c->model_pose.getLocalViewMatrix().matrix().isIdentity());
    EXPECT_EQ(c->trajectory_id, -1);
    EXPECT_EQ(c->to_camera_kind, 0);
    EXPECT_EQ(c->fx, 0.0);
    EXPECT_EQ(c->width, 0);
    for (double d : c->distortion)
        EXPECT_EQ(d, 0.0);
    const auto& names = zk::vision::camera_model_names();
    // The fallback passed to value() is a different model from the expected one, so a missing key
    // would fail here instead of passing by accident. The last check fixes the lookup as case
    // sensitive.
    EXPECT_EQ(names.value(QStringLiteral("InternalOpenCV"), zk::vision::spherical), zk::vision::opencv);
    EXPECT_EQ(names.value(QStringLiteral("InternalFisheye")), zk::vision::fisheye);
    EXPECT_FALSE(names.contains(QStringLiteral("internalopencv")));
}

// The lens model against OpenCV's own projection, with and without the sensor tilt.
TEST(CameraCalibration, ProjectDistortedEqualsOpenCV)
{
    for (int tilted = 0; tilted < 2; ++tilted) {
        auto c = make_pinhole();
        for (int i = 0; i < 14; ++i)
            c->distortion[static_cast<std::size_t>(i)] = strong_distortion[i];
        // Indices 12 and 13 are the tilt angles. With both at zero the tilt step drops out, so the
        // first pass tests the other twelve coefficients alone.
        if (!tilted)
            c->distortion[12] = c->distortion[13] = 0.0;
        std::vector<cv::Point3d> points;
        // A grid of 9 x 7 = 63 points at varying depth. The smallest i + j is -7, which gives a
        // depth of 1.0, and the largest is 7, which gives 1.7, so all of them lie in front of the
        // camera.
        for (int i = -4; i <= 4; ++i)
            for (int j = -3; j <= 3; ++j)
                points.emplace_back(0.12 * i, 0.1 * j, 1.0 + 0.05 * (i + j + 7));
        std::vector<cv::Point2d> expected;
        // Rotation and translation are zero, so the points are already in the camera frame, as
        // project_distorted takes them.
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), camera_matrix_of(*c),
                          coefficients_of(*c), expected);
        for (std::size_t k = 0; k < points.size(); ++k) {
            double u = 0.0;
            double v = 0.0;
            c->project_distorted({ points[k].x, points[k].y, points[k].z }, u, v);
            EXPECT_NEAR(u, expected[k].x, 1e-6) << "tilted " << tilted << " point " << k;
            EXPECT_NEAR(v, expected[k].y, 1e-6) << "tilted " << tilted << " point " << k;
        }
    }
    // Without coefficients the model is the plain pinhole, and the rectification the identity.
    auto plain = make_pinhole();
    double u = 0.0;
    double v = 0.0;
    plain->project_distorted({ 0.3, -0.2, 2.0 }, u, v);
    // Worked by hand: 0.3 / 2 = 0.15 gives u = 408, and -0.2 / 2 = -0.1 gives v = 183.5.
    EXPECT_NEAR(u, 520.0 * 0.15 + 330.0, 1e-12);
    EXPECT_NEAR(v, -515.0 * 0.1 + 235.0, 1e-12);
    // Rectified and raw pixels share one camera matrix. With no distortion between removing it and
    // applying it again, a pixel has to come back to itself.
    plain->rectified_to_raw(17.25, 401.5, u, v);
    EXPECT_NEAR(u, 17.25, 1e-9);
    EXPECT_NEAR(v, 401.5, 1e-9);
}

// Compares rectified_to_raw with the maps OpenCV builds for undistortion. The same matrix k serves
// as the raw and the new camera matrix, and the empty rotation means identity, which is the
// convention rectified_to_raw has to follow for the numbers to agree.
TEST(CameraCalibration, RectifiedToRawEqualsUndistortMaps)
{
    auto c = make_pinhole();
    for (int i = 0; i < 14; ++i)
        c->distortion[static_cast<std::size_t>(i)] = strong_distortion[i];
    const cv::Mat k = camera_matrix_of(*c);
    cv::Mat map_x;
    cv::Mat map_y;
    cv::initUndistortRectifyMap(k, coefficients_of(*c), cv::Mat(), k, cv::Size(c->width, c->height), CV_32FC1,
                                map_x, map_y);
    double worst = 0.0;
    // Samples every seventh row and fifth column, which reaches all parts of the picture without
    // visiting all 307200 pixels.
    for (int y = 0; y < c->height; y += 7)
        for (int x = 0; x < c->width; x += 5) {
            double rx = 0.0;
            double ry = 0.0;
            c->rectified_to_raw(x, y, rx, ry);
            // The maps hold 32-bit floats while rectified_to_raw gives doubles, so the two cannot
            // match to double precision; the limit of 1e-3 pixel below leaves room for that
            // rounding.
            worst = std::max(worst, std::abs(rx - map_x.at<float>(y, x)));
            worst = std::max(worst, std::abs(ry - map_y.at<float>(y, x)));
        }
    EXPECT_LT(worst, 1e-3);
}

// Covers the error of a single match and the three ways of averaging over pairs with a mask. Both
// poses are set to something other than identity, so that leaving one out or inverting the wrong
// one shows in the projected point.
TEST(CameraCalibration, FitErrorsAndMasks)
{
    auto c = make_pinhole();
    c->to_camera_matrix = calib_test_pose(10.0, { 0.2, 1.0, 0.1 }, { 0.1, -0.2, 3.0 });
    c->trajectory_matrix = calib_test_pose(-25.0, { 0.0, 0.0, 1.0 }, { 5.0, 1.0, 0.0 });
    const Eigen::Vector3d model(0.3, 0.2, 0.5);
    // The point reaches the camera through the inverse trajectory pose.
    const Eigen::Vector4d cam = c->to_camera_matrix
        * Eigen::Affine3d(c->trajectory_matrix).inverse(Eigen::Affine).matrix() * model.homogeneous();
    double u = 0.0;
    double v = 0.0;
    c->project_distorted(cam.head<3>(), u, v);
    projection_pair exact;
    exact.model_x = model.x();
    exact.model_y = model.y();
    exact.model_z = model.z();
    exact.image_x = static_cast<float>(u);
    exact.image_y = static_cast<float>(v);
    EXPECT_NEAR(c->fit_error(exact), 0.0, 1e-6);
    projection_pair off = exact;
    // A horizontal miss of exactly one image width, 640 pixels, has to score 1.0, so the error is
    // a fraction of the image size and not a pixel count. A tolerance of 1e-6 then stands for
    // 0.00064 pixel.
    off.image_x = static_cast<float>(u + c->width);
    EXPECT_NEAR(c->fit_error(off), 1.0, 1e-6);

    c->pairs = { exact, off, exact };
    // A mask needs one flag per pair. Two flags for three pairs give the error value -1, which no
    // real error can take.
    std::vector<bool> short_mask { true, true };
    EXPECT_EQ(c->fit_error(short_mask), -1.0);
    // A mask of the right length that selects nothing is a different case from a bad mask: there
    // is no mean to take, so the result is NaN. Callers have to test with isnan, since comparing
    // with NaN is always false.
    std::vector<bool> none { false, false, false };
    EXPECT_TRUE(std::isnan(c->fit_error(none)));
    std::vector<bool> all { true, true, true };
    // The mean over the errors 0, 1 and 0 is 1/3.
    EXPECT_NEAR(c->fit_error(all), 1.0 / 3.0, 1e-6);
    int inliers = 42;
    // With a threshold of 0.5 the pair whose error is 1.0 leaves the mean, so 0 and 0 remain and
    // two inliers are reported.
    EXPECT_NEAR(c->fit_error(all, 0.5, inliers), 0.0, 1e-6);
    EXPECT_EQ(inliers, 2);
    // The count is set to a stale value again to prove that a refused mask also writes it: the
    // caller finds 0 and not the number from an earlier call.
    inliers = 42;
    EXPECT_EQ(c->fit_error(short_mask, 0.5, inliers), -1.0);
    EXPECT_EQ(inliers, 0);
}

// Pins down when project and reproject_world report a point as visible. A rejected point has to
// leave u and v as they were, which the starting value -7 makes visible.
TEST(CameraCalibration, VisibilityIsStrict)
{
    auto c = make_pinhole();
    double u = -7.0;
    double v = -7.0;
    // Points behind the camera and at its very centre are refused; at depth zero the division by z
    // would have no meaning.
    EXPECT_FALSE(c->reproject_world({ 0.0, 0.0, -1.0 }, u, v));
    EXPECT_FALSE(c->reproject_world({ 0.0, 0.0, 0.0 }, u, v));
    EXPECT_EQ(u, -7.0);
    EXPECT_EQ(v, -7.0);
    // Exactly at half the field of view (45 degrees): rejected.
    c->fov_x = 90.0;
    // The angles are written directly and update_fov is not called, so these limits hold for the
    // rest of the test. The point (1, 0, 1) lies at exactly 45 degrees, half of 90, and the limit
    // itself counts as outside.
    c->fov_y = 90.0;
    EXPECT_FALSE(c->project({ 1.0, 0.0, 1.0 }, u, v));
    EXPECT_FALSE(c->project({ 0.0, -1.0, 1.0 }, u, v));
    EXPECT_EQ(u, -7.0);
    // The arctangent of 0.999 is just under 45 degrees, so this point passes. Its u is 520 * 0.999
    // + 330 = 849.48, beyond the image width of 640: visibility is decided by the angle and not by
    // the image bounds.
    EXPECT_TRUE(c->project({ 0.999, 0.0, 1.0 }, u, v));
    EXPECT_NEAR(u, c->fx * 0.999 + c->cx, 1e-9);
}

// Makes matches for a known camera by drawing random points in a box and keeping those it sees,
// until count is reached. The camera has to see part of the box x, y in [-1.5, 1.5], z in [-1, 1],
// or the loop does not end. Image positions are rounded to float, so even perfect matches carry a
// tiny error.
std::vector<projection_pair> pairs_seen_by(const camera_calibration& truth, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> xy(-1.5, 1.5);
    std::uniform_real_distribution<double> depth(-1.0, 1.0);
    std::vector<projection_pair> pairs;
    while (static_cast<int>(pairs.size()) < count) {
        const Eigen::Vector3d p(xy(rng), xy(rng), depth(rng));
        double u = 0.0;
        double v = 0.0;
        if (!truth.reproject_world(p, u, v))
            continue;
        projection_pair pair;
        pair.model_x = p.x();
        pair.model_y = p.y();
        pair.model_z = p.z();
        pair.image_x = static_cast<float>(u);
        pair.image_y = static_cast<float>(v);
        pairs.push_back(pair);
    }
    return pairs;
}

// Makes matches with a camera whose values are known and asks for them back, once with the lens
// unknown and once with the pose alone unknown.
TEST(CameraCalibration, CalibrationFromMatchesRecoversCamera)
{
    auto truth = make_pinhole();
    truth->distortion[0] = -0.05;
    truth->to_camera_matrix = calib_test_pose(12.0, { 0.3, 1.0, -0.2 }, { 0.15, -0.1, 5.0 });
    const auto pairs = pairs_seen_by(*truth, 80, 7);

    // Begins with the true focal lengths and principal point but with no distortion and an
    // identity pose, so the pose and the k1 of -0.05 have to be found from the matches.
    auto full = make_pinhole();
    const double rms = full->calibrate(pairs);
    EXPECT_LT(rms, 0.05);
    EXPECT_NEAR(full->fx / truth->fx, 1.0, 0.005);
    EXPECT_NEAR(full->fy / truth->fy, 1.0, 0.005);
    EXPECT_NEAR(full->cx / truth->cx, 1.0, 0.005);
    EXPECT_NEAR(full->cy / truth->cy, 1.0, 0.005);
    EXPECT_LT((full->to_camera_matrix.topRightCorner<3, 1>() - truth->to_camera_matrix.topRightCorner<3, 1>()).norm(),
              1e-3);
    EXPECT_LT(rotation_angle_between_deg(full->to_camera_matrix, truth->to_camera_matrix), 0.05);
    // calibrate has to refresh the field of view from the fitted fx; without that, later
    // visibility tests would use the angles of the old lens. 320 is half the image width.
    EXPECT_NEAR(full->fov_x, 2.0 * std::atan2(320.0, full->fx) * 180.0 / calib_test_pi, 1e-9);

    auto external = make_pinhole();
    // calibrate_external solves for the pose alone and takes the lens as given, so the true
    // coefficients are supplied here. The exact comparison of fx below shows that the intrinsics
    // are not touched.
    external->distortion = truth->distortion;
    external->calibrate_external(pairs);
    EXPECT_LT((external->to_camera_matrix.topRightCorner<3, 1>() - truth->to_camera_matrix.topRightCorner<3, 1>())
                  .norm(),
              1e-3);
    EXPECT_LT(rotation_angle_between_deg(external->to_camera_matrix, truth->to_camera_matrix), 0.05);
    EXPECT_EQ(external->fx, truth->fx);

    // Too few matches: OpenCV's exception reaches the caller.
    auto few = make_pinhole();
    std::vector<projection_pair> three(pairs.begin(), pairs.begin() + 3);
    EXPECT_ANY_THROW(few->calibrate(three));
}

// Builds two views of the same points, lets the camera estimate the relation between them from its
// pairs, and checks that a match lies on the line computed from its partner. The distance to that
// line is the measure.
TEST(CameraCalibration, EpipolarLinePassesThroughTrueMatch)
{
    // The grid image is a second view of the same points.
    auto photo = make_pinhole();
    photo->to_camera_matrix = calib_test_pose(5.0, { 0.0, 1.0, 0.0 }, { 0.0, 0.0, 5.0 });
    auto grid = make_pinhole();
    grid->to_camera_matrix = calib_test_pose(-8.0, { 0.1, 1.0, 0.0 }, { 0.6, 0.05, 5.2 });
    std::vector<projection_pair> pairs = pairs_seen_by(*photo, 40, 3);
    std::vector<projection_pair> kept;
    // Takes each pair by value because its grid position is filled in before it is stored. Points
    // that the second camera does not see are dropped.
    for (projection_pair p : pairs) {
        double u = 0.0;
        double v = 0.0;
        if (!grid->reproject_world({ p.model_x, p.model_y, p.model_z }, u, v))
            continue;
        p.grid_x = static_cast<float>(u);
        p.grid_y = static_cast<float>(v);
        kept.push_back(p);
    }
    // The code below uses the first seven pairs and then all but the last, so enough matches have
    // to survive the second camera.
    ASSERT_GE(kept.size(), 20u);
    Eigen::Vector3f line(9, 9, 9);
    // Seven pairs are too few for the estimate. The call returns false and leaves the output line
    // as it was, which the starting value 9 shows.
    photo->pairs.assign(kept.begin(), kept.begin() + 7);
    EXPECT_FALSE(photo->compute_corresponding_epiline({ 10.0, 10.0 }, 1, line));
    EXPECT_EQ(line.x(), 9.f);
    // The last pair is kept out of the estimate and serves as the probe, so the check is not made
    // on a point the fit has already used.
    photo->pairs.assign(kept.begin(), kept.end() - 1);
    const projection_pair& probe = kept.back();
    // The index tells which image the given point belongs to: 1 is the photograph, with the line
    // drawn in the grid image, and 2 is the reverse. The checks accordingly put grid coordinates
    // into the first line and image coordinates into the second.
    ASSERT_TRUE(photo->compute_corresponding_epiline({ probe.image_x, probe.image_y }, 1, line));
    // The line holds a, b and c of ax + by + c = 0. Because (a, b) has length 1, as the next check
    // confirms, this value is the distance in pixels.
    EXPECT_LT(std::abs(line.x() * probe.grid_x + line.y() * probe.grid_y + line.z()), 2.0f);
    EXPECT_NEAR(line.head<2>().norm(), 1.0f, 1e-4f);
    ASSERT_TRUE(photo->compute_corresponding_epiline({ probe.grid_x, probe.grid_y }, 2, line));
    EXPECT_LT(std::abs(line.x() * probe.image_x + line.y() * probe.image_y + line.z()), 2.0f);
    // The estimate is also stored in the object, replacing the identity it starts with.
    EXPECT_FALSE(photo->fundamental_matrix.isIdentity());
}

// Writes a pinhole lens to XML and reads it back, then reads hand-made elements that lack some of
// the data. The reader's second argument is the layout version, which decides whether the pose is
// converted as well.
TEST(CameraCalibration, ModelElementReadAndWrite)
{
    auto c = make_pinhole();
    // Dividing by 3 gives numbers such as 0.08 / 3 that have no short decimal form. The exact
    // comparisons below therefore pass only if the text keeps enough digits to restore the same
    // double.
    for (int i = 0; i < 14; ++i)
        c->distortion[static_cast<std::size_t>(i)] = strong_distortion[i] / 3.0;
    c->pan_angle = 12.5;
    c->tilt_angle = -3.25;
    QDomDocument doc;
    const QDomElement e = c->write_model_element(doc);
    EXPECT_EQ(e.tagName(), QStringLiteral("InternalOpenCV"));
    auto back = make_pinhole();
    // make_pinhole gives both objects the same fx, so it is cleared here; otherwise the comparison
    // would hold even if nothing had been read.
    back->fx = 0.0;
    back->read_model_element(e, 2);
    EXPECT_EQ(back->fx, c->fx);
    EXPECT_EQ(back->cy, c->cy);
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(back->distortion[i], c->distortion[i]) << i;
    EXPECT_EQ(back->pan_angle, 12.5);
    EXPECT_EQ(back->tilt_angle, -3.25);
    EXPECT_TRUE(back->to_camera_matrix.isIdentity());

    // Five coefficients set k1..k3 and leave the rest as they were.
    QDomElement five = doc.createElement(QStringLiteral("InternalOpenCV"));
    // The named k1 contradicts the list on purpose: when both are present the list wins and index
    // 0 becomes 0.1, not 9. The uneven spaces and the trailing comma in the list have to be
    // tolerated as well.
    five.setAttribute(QStringLiteral("k1"), QStringLiteral("9"));
    five.setAttribute(QStringLiteral("DistCoeffs"), QStringLiteral("0.1, 0.2,0.3, 0.4, 0.5,"));
    auto partial = make_pinhole();
    // Markers at indices beyond the five listed values, to show that a short list does not clear
    // the remaining coefficients.
    partial->distortion[5] = 0.77;
    partial->distortion[13] = 0.01;
    partial->to_camera_matrix = calib_test_pose(20.0, { 1.0, 1.0, 0.0 }, { 1.0, 2.0, 3.0 });
    const Eigen::Matrix4d before = partial->to_camera_matrix;
    partial->read_model_element(five, 1);
    const double expected[5] = { 0.1, 0.2, 0.3, 0.4, 0.5 };
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(partial->distortion[i], expected[i]);
    EXPECT_EQ(partial->distortion[5], 0.77);
    EXPECT_EQ(partial->distortion[13], 0.01);
    // Version 1: the second and third rows change sign.
    for (int col = 0; col < 4; ++col) {
        // Changing the sign of rows 1 and 2 is a half turn about the camera's x axis, applied from
        // the left. It reverses the translation's y and z too, because column 3 is part of the
        // loop.
        EXPECT_NEAR(partial->to_camera_matrix(0, col), before(0, col), 1e-12);
        EXPECT_NEAR(partial->to_camera_matrix(1, col), -before(1, col), 1e-12);
        EXPECT_NEAR(partial->to_camera_matrix(2, col), -before(2, col), 1e-12);
        EXPECT_NEAR(partial->to_camera_matrix(3, col), before(3, col), 1e-12);
    }
    // Without "DistCoeffs" the named attributes are used; absent ones read as 0.
    QDomElement named = doc.createElement(QStringLiteral("InternalOpenCV"));
    named.setAttribute(QStringLiteral("p2"), QStringLiteral("0.25"));
    // The same object is read again, so old values could linger. Index 0 held 0.1 from the list
    // and has to drop to 0, because its attribute is absent; p2 lands at index 3.
    partial->read_model_element(named, 0);
    EXPECT_EQ(partial->distortion[3], 0.25);
    EXPECT_EQ(partial->distortion[0], 0.0);
    EXPECT_EQ(partial->fx, 0.0);
}

// Checks the scene cameras built from a calibration: the lens they carry, their view matrix when
// the model itself has been moved, and the turned axes of the viewer's camera.
TEST(CameraCalibration, CameraEntitiesFollowModelPose)
{
    auto c = make_pinhole();
    c->to_camera_matrix = calib_test_pose(15.0, { 0.0, 1.0, 0.2 }, { 0.5, 0.0, 4.0 });
    c->model_pose.setLocalViewMatrix(Eigen::Affine3d(calib_test_pose(30.0, { 0.0, 0.0, 1.0 }, { 2.0, 0.0, 0.0 })));
    // create_camera returns an entity that the caller owns. The cast to the concrete type gives
    // access to the projection, while the unique_ptr keeps ownership.
    std::unique_ptr<W5Entity> camera(c->create_camera());
    auto* perspective = dynamic_cast<PerspectiveCamera*>(camera.get());
    ASSERT_NE(perspective, nullptr);
    EXPECT_NEAR(perspective->getProjection()->getFOVY(), c->fov_y, 1e-12);
    EXPECT_EQ(perspective->getProjection()->getResolutionWidth(), 640);
    // A world point first goes back into the model's own frame through the inverse model pose and
    // then into the camera. Leaving out the inverse would move the camera the wrong way when the
    // model moves.
    const Eigen::Matrix4d expected =
        c->to_camera_matrix * c->model_pose.getLocalViewMatrix().inverse(Eigen::Affine).matrix();
    const Eigen::Matrix4d view = camera->getCameraView().getLocalViewMatrix().matrix();
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(view(i), expected(i), 1e-9);

    std::unique_ptr<W5Entity> viewer(c->create_viewer_camera());
    const Eigen::Matrix4d model = camera->getModelView().getLocalViewMatrix().matrix();
    const Eigen::Matrix4d turned = viewer->getModelView().getLocalViewMatrix().matrix();
    for (int r = 0; r < 4; ++r) {
        // The viewer's camera stands at the same place, so column 3 is equal, but its y and z axes
        // are reversed. That is a half turn about its own x axis, which is why columns change sign
        // here and not rows.
        EXPECT_NEAR(turned(r, 0), model(r, 0), 1e-9);
        EXPECT_NEAR(turned(r, 1), -model(r, 1), 1e-9);
        EXPECT_NEAR(turned(r, 2), -model(r, 2), 1e-9);
        EXPECT_NEAR(turned(r, 3), model(r, 3), 1e-9);
    }
}

// A smooth grey test picture, so that bilinear sampling differences stay small.
QImage smooth_picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The value stays between 27 and 227, so nothing is clipped, and it changes by about 3
            // levels at most from one pixel to the next. A small difference in sampling position
            // therefore costs very little.
            const int g = static_cast<int>(127.5 + 100.0 * std::sin(x * 0.031) * std::cos(y * 0.027));
            image.setPixel(x, y, qRgb(g, g, g));
        }
    return image;
}

// Follows one photograph through the same-size rectification, the enlarged one and the saving of
// the result, then through the failures: a folder that does not exist and a photograph that does
// not exist.
TEST(CameraCalibration, RectifiedImagesAndSaving)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The name contains two dots. The saved file is called Rectified-shot.tif, so the name is cut
    // at the first dot and not at the last.
    const QString photo_path = dir.filePath(QStringLiteral("shot.one.png"));
    ASSERT_TRUE(smooth_picture(400, 300).save(photo_path));

    auto c = make_pinhole();
    c->width = 400;
    c->height = 300;
    c->fx = c->fy = 350.0;
    c->cx = 205.0;
    c->cy = 145.0;
    c->distortion[0] = -0.12;
    c->distortion[2] = 0.001;
    c->image_path = photo_path;

    // The same-size image against cv::remap with OpenCV's own maps.
    const QImage same = c->rectified_image();
    ASSERT_EQ(same.width(), 400);
    const cv::Mat grey = cv::imread(photo_path.toStdString(), cv::IMREAD_GRAYSCALE);
    const cv::Mat k = camera_matrix_of(*c);
    cv::Mat map_x;
    cv::Mat map_y;
    cv::initUndistortRectifyMap(k, coefficients_of(*c), cv::Mat(), k, grey.size(), CV_32FC1, map_x, map_y);
    cv::Mat remapped;
    cv::remap(grey, remapped, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    int worst = 0;
    // Leaves out a border of five pixels and compares the inner part. The picture is grey, so
    // qGray returns the stored level and can be set against OpenCV's single channel.
    for (int y = 5; y < 295; ++y)
        for (int x = 5; x < 395; ++x)
            worst = std::max(worst, std::abs(qGray(same.pixel(x, y)) - remapped.at<unsigned char>(y, x)));
    EXPECT_LE(worst, 2);

    // The enlarged image puts the principal point in the centre.
    const QImage centred = c->rectified_image_centred();
    // The picture grows by twice the offset of the principal point: 400 + 2 * |205 - 200| = 410
    // across and 300 + 2 * |145 - 150| = 310 down.
    EXPECT_EQ(centred.width(), 410);
    EXPECT_EQ(centred.height(), 310);
    // The enlarged size is written back into the object and the field of view follows it; 155 is
    // half of the new height.
    EXPECT_EQ(c->width, 410);
    EXPECT_NEAR(c->fov_y, 2.0 * std::atan2(155.0, 350.0) * 180.0 / calib_test_pi, 1e-9);

    const QString out_dir = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out_dir));
    const QString in_folder = c->save_rectified_image(out_dir);
    EXPECT_EQ(in_folder, out_dir + QStringLiteral("/Rectified-shot.tif"));
    EXPECT_TRUE(QFileInfo::exists(in_folder));
    // A null folder name puts the file next to the photograph.
    const QString beside = c->save_rectified_image(QString());
    EXPECT_EQ(beside, dir.filePath(QStringLiteral("Rectified-shot.tif")));
    EXPECT_TRUE(QFileInfo::exists(beside));

    // The capture starts here, so it holds the messages of the failing calls below and none from
    // the successful saves above.
    zk::algorithms::testing::log_capture logs;
    // The folder is not created for the caller. The failure shows as an empty path together with
    // one message that names the full target file.
    const QString unwritable = c->save_rectified_image(dir.filePath(QStringLiteral("missing/folder")));
    EXPECT_TRUE(unwritable.isEmpty());
    EXPECT_EQ(logs.count("Saving rectified image \"" + dir.filePath(QStringLiteral("missing/folder")).toStdString()
                             + "/Rectified-shot.tif\" failed",
                         16),
              1u);

    auto missing = make_pinhole();
    missing->image_path = dir.filePath(QStringLiteral("nothing.png"));
    EXPECT_TRUE(missing->rectified_image().isNull());
    EXPECT_TRUE(missing->save_rectified_image(out_dir).isEmpty());
    EXPECT_EQ(logs.count("Failed to open " + missing->image_path.toStdString(), 8), 1u);
}

// Lens values that cannot give a picture stop the rectification with a message before anything is
// allocated for it; the object keeps its size.
TEST(CameraCalibration, RectificationRefusesImpossibleLenses)
{
    QTemporaryDir dir;
    const QString photo_path = dir.filePath(QStringLiteral("small.png"));
    ASSERT_TRUE(smooth_picture(40, 30).save(photo_path));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The output size follows from the principal point, which makes these values dangerous. With
    // cy = 1e6 the 30 rows become 30 + 2 * 999985 = 2000000, and with cx = 3e9 the width would be
    // about 6e9, beyond what an int holds. Infinite or NaN centres have no size at all, and zero,
    // negative or NaN focal lengths give no usable lens.
    struct lens_case
    {
        const char* what;
        double fx, fy, cx, cy;
    } cases[] = {
        { "nan cx", 35.0, 35.0, nan, 15.0 },
        { "inf cy", 35.0, 35.0, 20.0, -inf },
        { "huge cx", 35.0, 35.0, 1e12, 15.0 },
        { "cx beyond the int range", 35.0, 35.0, 3e9, 15.0 },
        { "principal point far outside", 35.0, 35.0, 20.0, 1e6 },
        { "zero fx", 0.0, 35.0, 20.0, 15.0 },
        { "negative fy", 35.0, -35.0, 20.0, 15.0 },
        { "nan fy", 35.0, nan, 20.0, 15.0 },
    };
    for (const lens_case& lc : cases) {
        // Each lens is tried with both models that rectify, so the refusal cannot live in just one
        // of them.
        for (const auto model : { zk::vision::opencv, zk::vision::fisheye }) {
            std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(model));
            c->width = 40;
            c->height = 30;
            c->fx = lc.fx;
            c->fy = lc.fy;
            c->cx = lc.cx;
            c->cy = lc.cy;
            c->image_path = photo_path;
            // A new capture for each pass, so a message left by an earlier lens cannot satisfy the
            // check for this one.
            const zk::algorithms::testing::log_capture logs;
            EXPECT_TRUE(c->rectified_image_centred().isNull()) << lc.what;
            EXPECT_FALSE(logs.containing(photo_path.toStdString()).empty()) << lc.what;
            // A successful call would replace the size with the enlarged one. After a refusal the
            // old 40 x 30 has to remain, or the object would describe a picture that was never
            // made.
            EXPECT_EQ(c->width, 40) << lc.what;
            EXPECT_EQ(c->height, 30) << lc.what;
            EXPECT_TRUE(c->save_rectified_image(dir.path()).isEmpty()) << lc.what;
        }
    }
}

// Noise with sharp steps between neighbours: every 1/32-pixel shift of a sampling place shows.
QImage noise_picture(int w, int h, bool with_alpha, unsigned seed)
{
    // Both formats use 32 bits per pixel, which is what allows a scan line to be written as QRgb
    // below. The opaque picture always stores 255 as alpha and draws no random number for it, so
    // one seed gives different colours with and without alpha.
    QImage image(w, h, with_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(byte(rng), byte(rng), byte(rng), with_alpha ? byte(rng) : 255);
    }
    return image;
}

// The centred rectification by the lens model's own per-pixel places, sampled by cv::remap (bilinear,
// border replicated) over the photograph in 32-bit ARGB; the object already has the enlarged size.
cv::Mat remapped_by_model(const camera_calibration& c, const QImage& photo)
{
    // The map size comes from the object, so the centred rectification has to have run on it
    // before this function is called.
    cv::Mat map_x(c.height, c.width, CV_32FC1);
    cv::Mat map_y(c.height, c.width, CV_32FC1);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            double sx = 0.0;
            double sy = 0.0;
            c.centred_rectified_to_raw(x, y, sx, sy);
            // Places that are not finite become 0 before the conversion, so remap is never given
            // NaN or infinity as a position.
            map_x.at<float>(y, x) = static_cast<float>(std::isfinite(sx) ? sx : 0.0);
            map_y.at<float>(y, x) = static_cast<float>(std::isfinite(sy) ? sy : 0.0);
        }
    const QImage argb = photo.convertToFormat(QImage::Format_ARGB32);
    // Wraps the pixels of argb without copying them, so argb has to stay alive until remap is
    // done. The const_cast is needed because cv::Mat takes a plain pointer; remap only reads the
    // source. The step is passed because Qt decides the row length.
    const cv::Mat source(argb.height(), argb.width(), CV_8UC4, const_cast<uchar*>(argb.constBits()),
        static_cast<std::size_t>(argb.bytesPerLine()));
    cv::Mat out;
    cv::remap(source, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// Result of a byte by byte comparison. The starting value 256 is larger than any difference two
// bytes can have, so a comparison that could not be made fails every limit set on worst. In that
// case differing stays 0, which makes worst the field that carries the failure.
struct channel_gap
{
    int worst = 256;
    std::size_t differing = 0;
};

// Compares two pictures of four bytes per pixel, alpha included. An empty picture or one of
// another size returns the untouched default; worst drops to 0 only after the sizes are known to
// match.
channel_gap compare_channels(const QImage& image, const cv::Mat& reference)
{
    channel_gap g;
    if (image.isNull() || image.width() != reference.cols || image.height() != reference.rows)
        return g;
    g.worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* a = image.constScanLine(y);
        const uchar* b = reference.ptr<uchar>(y);
        // Runs over the bytes in use, 4 per pixel, and not over the whole row length, which may
        // contain padding.
        for (int i = 0; i < 4 * image.width(); ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            g.worst = std::max(g.worst, d);
            g.differing += d != 0 ? 1u : 0u;
        }
    }
    return g;
}

// The centred rectification samples the photograph where the lens model puts each pixel, as remap
// over the model's float maps does, for every lens kind, off-centre principal points (output larger
// than the photograph, borders replicated), places far outside, opaque and translucent photographs,
// one and several threads; the places kept for a lens serve its later photographs and a changed lens
// gets its own.
TEST(CameraCalibration, CentredRectificationSamplesWhereTheModelSays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct lens_case
    {
        const char* what;
        zk::vision::camera_model_type model;
        double f, cx, cy;
        std::vector<double> coefficients;
        bool alpha;
    } cases[] = {
        { "pinhole k1 k2 p1 p2", zk::vision::opencv, 150.0, 101.5, 75.5, { -0.12, 0.04, 0.001, -0.0005 }, false },
        { "pinhole off centre", zk::vision::opencv, 170.0, 140.25, 52.0, { -0.2, 0.05, 0.002, 0.001, -0.01 }, true },
        { "pinhole all 14", zk::vision::opencv, 160.0, 95.0, 80.0,
            std::vector<double>(std::begin(strong_distortion), std::end(strong_distortion)), false },
        { "pinhole places far outside", zk::vision::opencv, 40.0, 101.0, 75.0, { 3.0, 2.0, 0.3, -0.2, 5e4 }, false },
        { "fisheye", zk::vision::fisheye, 110.0, 101.5, 75.5, { 0.05, -0.01, 0.002, -0.0003 }, false },
        { "fisheye off centre", zk::vision::fisheye, 90.0, 60.0, 100.0, { -0.08, 0.02, 0.0, 0.001 }, true },
    };
    for (const lens_case& lc : cases) {
        std::vector<QString> paths;
        for (unsigned k = 0; k < 3; ++k) {
            // The pointer difference is the index of the case in the array, so each case gets its
            // own three file names, from 0-0.png to 5-2.png.
            paths.push_back(dir.filePath(QStringLiteral("%1-%2.png").arg(&lc - cases).arg(k)));
            ASSERT_TRUE(noise_picture(203, 151, lc.alpha, 11 + k).save(paths.back()));
        }
        std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(lc.model));
        c->fx = lc.f;
        c->fy = lc.f * 0.97;
        c->cx = lc.cx;
        c->cy = lc.cy;
        // Fills the front of the coefficient array. The object is new for each case, so the
        // indices not listed are still zero.
        for (std::size_t i = 0; i < lc.coefficients.size(); ++i)
            c->distortion[i] = lc.coefficients[i];
        // Three photographs of one camera (the later ones on kept places), then the first again after
        // the focal length changed.
        for (int run = 0; run < 4; ++run) {
            // Run 3 uses photograph 0 again, with fx one percent longer. If the sampling places
            // kept from the earlier runs were used for it, the picture would not match the
            // reference, which is computed from the changed lens.
            if (run == 3)
                c->fx *= 1.01;
            // The second photograph is done on a single thread and the others on three. This
            // setting belongs to the whole process, so it is set again after the cases.
            QThreadPool::globalInstance()->setMaxThreadCount(run == 1 ? 1 : 3);
            c->image_path = paths[std::size_t(run % 3)];
            // The third photograph comes from memory.
            const QImage rectified = run == 2 ? c->rectified_image_centred_of(QImage(c->image_path))
                                              : c->rectified_image_centred();
            ASSERT_FALSE(rectified.isNull()) << lc.what;
            // For the case with cx = 140.25 this is 203 + 38.75 * 2 = 280.5, cut to 280. The sum
            // starts from the photograph's own width, so repeated calls on one object must not
            // enlarge an already enlarged size.
            EXPECT_EQ(rectified.width(), int(203 + std::abs(lc.cx - 101.5) * 2.0)) << lc.what;
            EXPECT_EQ(rectified.height(), int(151 + std::abs(lc.cy - 75.5) * 2.0)) << lc.what;
            // The reference reads its size from the object, which the call above has just set, so
            // the two steps cannot change places.
            const channel_gap gap = compare_channels(rectified, remapped_by_model(*c, QImage(c->image_path)));
            EXPECT_LE(gap.worst, 1) << lc.what << ", photograph " << run;
            // At most one byte in a thousand may differ. A picture of 203 x 151 has 122612 bytes,
            // which allows 122 of them.
            EXPECT_LE(gap.differing, std::size_t(rectified.width()) * rectified.height() * 4 / 1000)
                << lc.what << ", photograph " << run;
        }
    }
    QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount());

    // An output of more than 16 MiB, written past the caches, and again from the kept places.
    {
        const QString large = dir.filePath(QStringLiteral("large.bmp"));
        // 2101 * 1999 * 4 = 16799596 bytes, just above 16 MiB, which is 16777216. The principal
        // point set below is the exact centre, so the output keeps this size and stays above the
        // limit.
        ASSERT_TRUE(noise_picture(2101, 1999, false, 5).save(large));
        std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
        c->fx = c->fy = 1700.0;
        c->cx = 1050.5;
        c->cy = 999.5;
        for (std::size_t i = 0; i < 14; ++i)
            c->distortion[i] = strong_distortion[i];
        c->image_path = large;
        // The first run has to work out the sampling places; the later two use the same lens and
        // size and can take the kept ones. All three have to agree with the reference.
        for (int run = 0; run < 3; ++run) {
            const QImage rectified = c->rectified_image_centred();
            ASSERT_EQ(rectified.width(), 2101);
            const channel_gap gap = compare_channels(rectified, remapped_by_model(*c, QImage(large)));
            EXPECT_LE(gap.worst, 1) << "large photograph, run " << run;
            EXPECT_LE(gap.differing, std::size_t(2101) * 1999 * 4 / 1000) << "large photograph, run " << run;
        }
    }

    // A photograph in memory: an empty one is refused with the message; the panorama model gives it back.
    std::unique_ptr<camera_calibration> pinhole(camera_calibration::from_camera_model(zk::vision::opencv));
    // The lens is made valid, so the empty photograph is the only reason left for the refusal, as
    // the message confirms.
    pinhole->fx = pinhole->fy = 100.0;
    {
        const zk::algorithms::testing::log_capture logs;
        EXPECT_TRUE(pinhole->rectified_image_centred_of(QImage()).isNull());
        EXPECT_FALSE(logs.containing("the photograph is empty").empty());
    }
    std::unique_ptr<camera_calibration> sphere(camera_calibration::from_camera_model(zk::vision::spherical));
    const QImage panorama = noise_picture(64, 32, false, 3);
    // Comparing two QImage objects compares their pixels, so this passes for a copy as well as for
    // the same image.
    EXPECT_EQ(sphere->rectified_image_centred_of(panorama), panorama);
}

// A photograph with smooth colour ramps under noise, whose JPEG coding (chroma halved) leaves values
// that depend on how a reader decodes it.
QImage ramp_picture(int w, int h, unsigned seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(-20, 20);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Red rises from left to right and green from top to bottom, both with noise of up to 20
        // levels and clamped to a byte. Blue jumps between 20 and 220 in blocks of 9 x 7 pixels,
        // sharp colour edges that a halved chroma resolution cannot keep.
        for (int x = 0; x < w; ++x)
            line[x] = qRgb(std::clamp(x * 255 / w + jitter(rng), 0, 255), std::clamp(y * 255 / h + jitter(rng), 0, 255),
                ((x / 9 + y / 7) % 2) * 200 + 20);
    }
    return image;
}

// A photograph file rectified is OpenCV's: cv::imread's decoding, then remap over the undistortion
// maps, to the last bit, for colour and grey JPEG files and a BMP file; for the first photograph of a
// camera, the later ones on kept places, and one whose pixels are those of an image given back while
// an earlier image is still held (which keeps its own pixels). A barrel lens samples inside the
// photograph; a pincushion lens samples past its sides and corners, the border replicated.
TEST(CameraCalibration, RectificationFromAFileIsOpenCVsReadingAndRemap)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int w = 318, h = 242;
    struct file_case
    {
        const char* name;
        bool grey;
        std::array<double, 5> coefficients;
    };
    const std::array<double, 5> barrel { -0.12, 0.04, 0.001, -0.0005, 0.01 };
    const std::array<double, 5> pincushion { 0.3, 0.1, -0.002, 0.001, 0.05 };
    for (const file_case fc : { file_case { "colour.jpg", false, barrel }, file_case { "grey.jpg", true, barrel },
             file_case { "colour.bmp", false, barrel }, file_case { "pincushion.bmp", false, pincushion },
             file_case { "grey-pincushion.jpg", true, pincushion } }) {
        std::vector<QString> paths;
        for (unsigned k = 0; k < 3; ++k) {
            QImage picture = ramp_picture(w, h, 7 + k);
            // An 8-bit grey image is written as a JPEG file with a single component, which takes
            // another path through a decoder than a colour file with equal channels.
            if (fc.grey)
                picture = picture.convertToFormat(QImage::Format_Grayscale8);
            paths.push_back(dir.filePath(QStringLiteral("%1-%2").arg(k).arg(QLatin1String(fc.name))));
            ASSERT_TRUE(picture.save(paths.back(), nullptr, 80)) << fc.name;
        }
        std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
        c->fx = c->fy = 0.8 * w;
        // The principal point is the exact centre, so the centred rectification adds no border and
        // its output can be compared with maps of the photograph's own size.
        c->cx = w / 2.0;
        c->cy = h / 2.0;
        std::copy(fc.coefficients.begin(), fc.coefficients.end(), c->distortion.begin());
        const cv::Matx33d k(c->fx, 0, c->cx, 0, c->fy, c->cy, 0, 0, 1);
        cv::Mat map_x, map_y;
        // One pair of maps serves all runs of a case, since the lens does not change between its
        // photographs.
        cv::initUndistortRectifyMap(k, std::vector<double>(c->distortion.begin(), c->distortion.end()), cv::Matx33d::eye(), k,
            cv::Size(w, h), CV_32FC1, map_x, map_y);
        // Compares blue, green and red only: OpenCV's reading has 3 bytes per pixel and the
        // rectified image 4, hence the two different strides, and the alpha byte is skipped. As in
        // compare_channels, a wrong size returns with worst still at 256.
        const auto gap_to_opencv = [&](const QImage& ours, const QString& path) {
            cv::Mat theirs;
            cv::remap(cv::imread(path.toStdString(), cv::IMREAD_COLOR), theirs, map_x, map_y, cv::INTER_LINEAR,
                cv::BORDER_REPLICATE);
            channel_gap g;
            if (ours.isNull() || ours.width() != theirs.cols || ours.height() != theirs.rows)
                return g;
            g.worst = 0;
            for (int y = 0; y < theirs.rows; ++y)
                for (int x = 0; x < theirs.cols; ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        const int d = std::abs(int(ours.constScanLine(y)[4 * x + ch]) - int(theirs.ptr<uchar>(y)[3 * x + ch]));
                        g.worst = std::max(g.worst, d);
                        g.differing += d != 0 ? 1u : 0u;
                    }
            return g;
        };
        QImage first;
        // Runs 0 to 2 take the three photographs in turn and run 3 returns to the first. Each
        // rectified image goes out of scope at the end of its pass, while the first one is kept
        // below.
        for (int run = 0; run < 4; ++run) {
            c->image_path = paths[std::size_t(run % 3)];
            QImage rectified = c->rectified_image_centred();
            ASSERT_EQ(rectified.size(), QSize(w, h)) << fc.name << ", photograph " << run;
            const channel_gap gap = gap_to_opencv(rectified, c->image_path);
            EXPECT_EQ(gap.worst, 0) << fc.name << ", photograph " << run;
            EXPECT_EQ(gap.differing, 0u) << fc.name << ", photograph " << run;
            // QImage copies share their pixels, so this holds the buffer that the first call
            // returned. If a later call wrote into that buffer instead of taking another, the
            // comparison after the loop would see the wrong photograph.
            if (run == 0)
                first = rectified;
        }
        const channel_gap kept = gap_to_opencv(first, paths[0]);
        EXPECT_EQ(kept.differing, 0u) << fc.name << ", the first image after the later ones";
    }
}

// A checkerboard photographed by a known pinhole camera, rendered by casting each pixel's ray onto
// the board plane (4x4 supersampling softens the edges for the corner refinement).
constexpr int board_w = 640;
constexpr int board_h = 480;

// Viewing rays (x / z, y / z in the camera frame) of 4 x 4 samples in every pixel of a board photograph.
using board_rays = std::vector<cv::Point2d>;

// Lists the sample positions of all pixels, row by row, 16 in a run for each pixel, 4915200 in
// total. render_board walks the list with one running index and depends on this order. The offsets
// -0.375, -0.125, 0.125 and 0.375 lie evenly around the pixel centre, which is at whole
// coordinates as in OpenCV.
std::vector<cv::Point2d> board_samples()
{
    std::vector<cv::Point2d> samples;
    samples.reserve(std::size_t(board_w) * board_h * 16);
    for (int y = 0; y < board_h; ++y)
        for (int x = 0; x < board_w; ++x)
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    samples.emplace_back(x - 0.375 + 0.25 * sx, y - 0.375 + 0.25 * sy);
    return samples;
}

// Rays of a distortion-free camera with focal length 600 and principal point (322, 238), the
// values the pinhole checkerboard test expects back. They are computed once, on the first call,
// and the reference stays valid for the rest of the program.
const board_rays& pinhole_board_rays()
{
    static const board_rays rays = [] {
        board_rays r = board_samples();
        for (cv::Point2d& p : r)
            p = { (p.x - 322.0) / 600.0, (p.y - 238.0) / 600.0 };
        return r;
    }();
    return rays;
}

// Renders a board of squares_x x squares_y squares seen from the pose, white margin of one square.
void render_board(const std::string& path, const Eigen::Matrix4d& pose, int squares_x, int squares_y,
                  double square, const board_rays& rays = pinhole_board_rays())
{
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
    // Board frame: plane z = 0.
    const Eigen::Vector3d n_cam = r.col(2);
    cv::Mat img(board_h, board_w, CV_8UC1);
    std::size_t k = 0;
    for (int y = 0; y < board_h; ++y)
        for (int x = 0; x < board_w; ++x) {
            int sum = 0;
            for (int sample = 0; sample < 16; ++sample, ++k) {
                const Eigen::Vector3d ray(rays[k].x, rays[k].y, 1.0);
                // A point s * ray lies on the plane when n . (s * ray - t) = 0, which gives s = n
                // . t / n . ray. The next line takes that point back into the board frame, where x
                // and y are distances along the board.
                const double s = n_cam.dot(t) / n_cam.dot(ray);
                const Eigen::Vector3d b = r.transpose() * (ray * s - t);
                // The shift by one puts the board's origin at the first inner corner: the squares
                // begin one square before it, so b = 0 falls on the line between squares 0 and 1.
                const double bx = b.x() / square + 1.0;
                const double by = b.y() / square + 1.0;
                bool white = true;
                // A negative s means that the ray meets the plane behind the camera. Such samples,
                // and those off the board, stay white and form the margin. On the board, squares
                // with an even index sum are dark, so square (0, 0) is dark and its neighbours are
                // white.
                if (s > 0 && bx >= 0 && by >= 0 && bx < squares_x && by < squares_y)
                    white = ((static_cast<int>(bx) + static_cast<int>(by)) % 2) == 1;
                sum += white ? 230 : 25;
            }
            img.at<unsigned char>(y, x) = static_cast<unsigned char>(sum / 16);
        }
    cv::imwrite(path, img);
}

// Calibrates from six rendered boards and one blank picture, and compares the result with the
// camera that rendered them. A second part shows that a single usable board is refused.
TEST(CameraCalibration, CheckerboardCalibration)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The board's squares start one square before the first corner: 9 x 7 squares, 8 x 6 inner corners.
    const int squares_x = 9;
    const int squares_y = 7;
    const double square = 0.03;
    // The boards are tilted about different axes. Views that all face the camera squarely would
    // leave focal length and distance undetermined, as moving the board away and using a longer
    // lens look the same.
    const Eigen::Matrix4d poses[6] = {
        calib_test_pose(25.0, { 1.0, 0.2, 0.0 }, { -0.12, -0.06, 0.55 }),
        calib_test_pose(-28.0, { 1.0, 0.1, 0.1 }, { -0.13, -0.1, 0.6 }),
        calib_test_pose(25.0, { -0.2, 1.0, 0.1 }, { -0.1, -0.09, 0.55 }),
        calib_test_pose(-25.0, { 0.1, 1.0, -0.1 }, { -0.14, -0.08, 0.6 }),
        calib_test_pose(22.0, { 1.0, -1.0, 0.2 }, { -0.1, -0.1, 0.5 }),
        calib_test_pose(20.0, { 1.0, 1.0, -0.3 }, { -0.14, -0.07, 0.62 }),
    };
    std::vector<QString> paths;
    for (int i = 0; i < 6; ++i) {
        const QString p = dir.filePath(QStringLiteral("board%1.png").arg(i));
        render_board(p.toStdString(), poses[i], squares_x, squares_y, square);
        paths.push_back(p);
    }
    const QString blank = dir.filePath(QStringLiteral("blank.png"));
    cv::imwrite(blank.toStdString(), cv::Mat(480, 640, CV_8UC1, cv::Scalar(200)));

    zk::algorithms::testing::log_capture logs;
    auto c = make_pinhole();
    std::vector<std::int64_t> found;
    // The blank picture sits in second place, so a correct result also shows that a failed picture
    // does not shift the corners of those after it. The camera starts at fx = 520, far from the
    // 600 it has to find.
    ASSERT_TRUE(c->calibrate_checkerboard({ paths[0], blank, paths[1], paths[2], paths[3], paths[4], paths[5] }, 8, 6,
                                          static_cast<float>(square), static_cast<float>(square), found, 6.4, 4.8));
    // One count per picture in the order given, including those without a board: 8 * 6 = 48
    // corners for a complete board and 0 for the blank one.
    ASSERT_EQ(found.size(), 7u);
    EXPECT_EQ(found[0], 48);
    EXPECT_EQ(found[1], 0);
    EXPECT_NEAR(c->fx / 600.0, 1.0, 0.005);
    EXPECT_NEAR(c->fy / 600.0, 1.0, 0.005);
    EXPECT_NEAR(c->cx / 322.0, 1.0, 0.005);
    EXPECT_NEAR(c->cy / 238.0, 1.0, 0.005);
    // The focal length is fx converted by the sensor width: about 600 * 6.4 / 640 = 6.0, in the
    // unit of the 6.4 passed in.
    EXPECT_NEAR(c->focal_length, c->fx * 6.4 / 640.0, 1e-6);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(logs.count("All corners found in image " + paths[0].toStdString(), 4), 1u);
    EXPECT_EQ(logs.count("Found only 0/48 corners in image " + blank.toStdString(), 128), 1u);
    EXPECT_EQ(logs.count("Processing image 2/7: " + blank.toStdString(), 64), 1u);
    int rms_lines = 0;
    // rfind with position 0 tests whether the text begins with the phrase, so the measured number
    // after it does not matter. One summary line is expected for the whole calibration.
    for (const auto& record : logs.at_level(64))
        rms_lines += record.text.rfind("Mean reprojection error: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(rms_lines, 1);

    auto one = make_pinhole();
    ASSERT_FALSE(one->calibrate_checkerboard({ paths[0], blank }, 8, 6, static_cast<float>(square),
                                             static_cast<float>(square), found, 6.4, 4.8));
    EXPECT_EQ(logs.count("Not enough valid checkerboard images for calibration. At least 2 needed 1 valid images "
                         "found",
                         128),
              1u);
    // A refused calibration leaves the intrinsics as they were before the call.
    EXPECT_EQ(one->fx, 520.0);
}

// Reference fisheye camera. This model uses the first four coefficients only; the other places in
// the shared array stay zero.
std::unique_ptr<camera_calibration> make_fisheye()
{
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::fisheye));
    c->width = 800;
    c->height = 600;
    c->fx = 290.0;
    c->fy = 288.0;
    c->cx = 405.0;
    c->cy = 297.0;
    c->distortion[0] = 0.05;
    c->distortion[1] = -0.012;
    c->distortion[2] = 0.003;
    c->distortion[3] = -0.0004;
    c->update_fov();
    return c;
}

cv::Vec4d fisheye_coefficients_of(const camera_calibration& c)
{
    return { c.distortion[0], c.distortion[1], c.distortion[2], c.distortion[3] };
}

// The counterpart of the pinhole tests for the fisheye lens: projection against OpenCV's fisheye
// functions, the centre of the picture, and the rectification maps.
TEST(FisheyeCalibration, ProjectionAndRectificationEqualOpenCV)
{
    auto c = make_fisheye();
    EXPECT_EQ(c->model_type(), zk::vision::fisheye);
    std::vector<cv::Point3d> points;
    // The depth is 1.0 + 0.03 * (i * j + 12). The smallest product is -12, so the nearest point is
    // at depth 1.0 and the farthest at 1.72.
    for (int i = -4; i <= 4; ++i)
        for (int j = -3; j <= 3; ++j)
            points.emplace_back(0.4 * i, 0.35 * j, 1.0 + 0.03 * (i * j + 12));
    std::vector<cv::Point2d> expected;
    cv::fisheye::projectPoints(points, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                               cv::Matx33d(camera_matrix_of(*c)), fisheye_coefficients_of(*c));
    for (std::size_t k = 0; k < points.size(); ++k) {
        double u = 0.0;
        double v = 0.0;
        c->project_distorted({ points[k].x, points[k].y, points[k].z }, u, v);
        EXPECT_NEAR(u, expected[k].x, 1e-6) << k;
        EXPECT_NEAR(v, expected[k].y, 1e-6) << k;
    }
    double u = 0.0;
    double v = 0.0;
    // On the optical axis the radius is zero, and the usual scale factor, angle divided by radius,
    // would be 0 / 0. The exact comparison asks for the principal point itself.
    c->project_distorted({ 0.0, 0.0, 3.0 }, u, v);
    EXPECT_EQ(u, c->cx);
    EXPECT_EQ(v, c->cy);

    const cv::Mat k = camera_matrix_of(*c);
    cv::Mat map_x;
    cv::Mat map_y;
    cv::fisheye::initUndistortRectifyMap(k, cv::Mat(fisheye_coefficients_of(*c)), cv::Mat::eye(3, 3, CV_64F), k,
                                         cv::Size(c->width, c->height), CV_32FC1, map_x, map_y);
    double worst = 0.0;
    for (int y = 0; y < c->height; y += 9)
        for (int x = 0; x < c->width; x += 7) {
            double rx = 0.0;
            double ry = 0.0;
            c->rectified_to_raw(x, y, rx, ry);
            worst = std::max({ worst, std::abs(rx - map_x.at<float>(y, x)), std::abs(ry - map_y.at<float>(y, x)) });
        }
    EXPECT_LT(worst, 1e-3);
}

TEST(FisheyeCalibration, ElementAndFile)
{
    auto c = make_fisheye();
    c->distortion[3] = 1.0 / 3.0;
    // A value beyond the four fisheye coefficients. It must not be written, which the count of
    // four entries and the zero read back at index 7 confirm.
    c->distortion[7] = 0.5;
    c->pan_angle = 7.25;
    QDomDocument doc;
    const QDomElement e = c->write_model_element(doc);
    EXPECT_EQ(e.tagName(), QStringLiteral("InternalFisheye"));
    EXPECT_EQ(e.attribute(QStringLiteral("DistCoeffs")).split(QStringLiteral(", ")).size(), 4);
    auto back = make_fisheye();
    back->distortion = {};
    back->read_model_element(e, 1);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(back->distortion[i], c->distortion[i]);
    EXPECT_EQ(back->distortion[7], 0.0);
    EXPECT_EQ(back->fx, c->fx);
    EXPECT_EQ(back->pan_angle, 7.25);

    QDomElement two = doc.createElement(QStringLiteral("InternalFisheye"));
    two.setAttribute(QStringLiteral("DistCoeffs"), QStringLiteral("0.5, 0.25"));
    // Two listed values replace the first two coefficients and leave the others alone.
    back->read_model_element(two, 2);
    EXPECT_EQ(back->distortion[0], 0.5);
    EXPECT_EQ(back->distortion[1], 0.25);
    EXPECT_EQ(back->distortion[2], c->distortion[2]);
    EXPECT_EQ(back->distortion[3], c->distortion[3]);
    QDomElement none = doc.createElement(QStringLiteral("InternalFisheye"));
    // An element with no coefficients at all also keeps the present ones. The pinhole reader
    // behaves differently: there, absent coefficients read as 0.
    back->read_model_element(none, 2);
    EXPECT_EQ(back->distortion[0], 0.5);

    // Through a file, saved as legacy: the fisheye reader keeps the stored matrix.
    QTemporaryDir dir;
    c->to_camera_matrix = calib_test_pose(20.0, { 0.0, 1.0, 0.0 }, { 1.0, 2.0, 3.0 });
    const QString path = dir.filePath(QStringLiteral("fish.cal"));
    ASSERT_TRUE(c->save_to_file(path, 1));
    std::unique_ptr<camera_calibration> loaded(camera_calibration::load_from_file(path));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->model_type(), zk::vision::fisheye);
    for (int col = 0; col < 4; ++col) {
        // Saving in layout 1 turns the matrix by half a turn about z, which negates rows 0 and 1.
        // The reader does not turn it back, so a file saved this way does not give the original
        // pose.
        EXPECT_NEAR(loaded->to_camera_matrix(0, col), -c->to_camera_matrix(0, col), 1e-12);
        EXPECT_NEAR(loaded->to_camera_matrix(1, col), -c->to_camera_matrix(1, col), 1e-12);
        EXPECT_NEAR(loaded->to_camera_matrix(2, col), c->to_camera_matrix(2, col), 1e-12);
    }
    EXPECT_EQ(loaded->distortion[3], 1.0 / 3.0);
}

TEST(FisheyeCalibration, CalibrationsFromMatches)
{
    auto truth = make_fisheye();
    truth->to_camera_matrix = calib_test_pose(30.0, { 1.0, 0.4, 0.1 }, { -0.1, 0.05, 2.0 });
    // A planar grid of matches, as a board gives them.
    std::vector<projection_pair> pairs;
    // 15 x 11 = 165 points, x from -1.4 to 1.4 and y from -1.0 to 1.0, all with z = 0. The
    // assertion inside the loop makes sure that the tilted camera sees every one of them.
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 11; ++j) {
            projection_pair p;
            p.model_x = -1.4 + 0.2 * i;
            p.model_y = -1.0 + 0.2 * j;
            p.model_z = 0.0;
            double u = 0.0;
            double v = 0.0;
            ASSERT_TRUE(truth->reproject_world({ p.model_x, p.model_y, p.model_z }, u, v));
            p.image_x = static_cast<float>(u);
            p.image_y = static_cast<float>(v);
            pairs.push_back(p);
        }
    auto external = make_fisheye();
    external->calibrate_external(pairs);
    EXPECT_LT((external->to_camera_matrix.topRightCorner<3, 1>() - truth->to_camera_matrix.topRightCorner<3, 1>()).norm(),
              1e-3);
    EXPECT_LT(rotation_angle_between_deg(external->to_camera_matrix, truth->to_camera_matrix), 0.05);
    EXPECT_EQ(external->fx, truth->fx);

    auto full = make_fisheye();
    // Clears the coefficients so that the fit has to find the distortion; with the true values
    // left in, there would be nothing to recover.
    full->distortion = {};
    const double rms = full->calibrate(pairs);
    EXPECT_LT(rms, 0.1);
    std::vector<bool> all(pairs.size(), true);
    // fit_error works on the object's own pairs, so they have to be stored before the call, with
    // one flag for each in the mask.
    full->pairs = pairs;
    EXPECT_LT(full->fit_error(all), 1e-3);
    EXPECT_NEAR(full->fx / truth->fx, 1.0, 0.005);
    EXPECT_NEAR(full->fy / truth->fy, 1.0, 0.005);
    EXPECT_NEAR(full->cx / truth->cx, 1.0, 0.005);
    EXPECT_NEAR(full->cy / truth->cy, 1.0, 0.005);
}

// Boards photographed through a known fisheye lens, rendered by undistorting every sample with
// OpenCV's fisheye model: the checkerboard calibration gives the lens back.
TEST(FisheyeCalibration, CheckerboardRecoversTheLens)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The lens to be found. It differs from the one make_fisheye starts with, in size as well as
    // in focal length, so unchanged starting values would fail the checks.
    const cv::Matx33d k(380.0, 0.0, 318.0, 0.0, 377.0, 242.0, 0.0, 0.0, 1.0);
    const cv::Vec4d d(0.04, -0.015, 0.004, -0.001);
    const std::vector<cv::Point2d> samples = board_samples();
    board_rays rays;
    // With no new camera matrix given, OpenCV returns normalised coordinates x / z and y / z,
    // which is exactly what render_board takes as rays. The order of the samples is kept, as
    // render_board needs.
    cv::fisheye::undistortPoints(samples, rays, k, d);
    // Centred, towards each corner and each side of the photograph, where the lens bends most.
    const Eigen::Matrix4d poses[8] = {
        calib_test_pose(25.0, { 1.0, 0.2, 0.0 }, { -0.105, -0.075, 0.32 }),
        calib_test_pose(-22.0, { 1.0, 0.1, 0.1 }, { -0.19, -0.13, 0.34 }),
        calib_test_pose(22.0, { -0.2, 1.0, 0.1 }, { -0.02, -0.13, 0.34 }),
        calib_test_pose(-22.0, { 0.1, 1.0, -0.1 }, { -0.19, -0.02, 0.34 }),
        calib_test_pose(20.0, { 1.0, -1.0, 0.2 }, { -0.02, -0.02, 0.34 }),
        calib_test_pose(18.0, { 1.0, 1.0, -0.3 }, { -0.105, -0.075, 0.28 }),
        calib_test_pose(-25.0, { 1.0, 0.5, 0.0 }, { -0.19, -0.075, 0.33 }),
        calib_test_pose(25.0, { 0.3, 1.0, 0.0 }, { -0.02, -0.075, 0.33 }),
    };
    std::vector<QString> paths;
    for (int i = 0; i < 8; ++i) {
        const QString p = dir.filePath(QStringLiteral("board%1.png").arg(i));
        render_board(p.toStdString(), poses[i], 9, 7, 0.03, rays);
        paths.push_back(p);
    }
    zk::algorithms::testing::log_capture logs;
    auto c = make_fisheye();
    std::vector<std::int64_t> found;
    ASSERT_TRUE(c->calibrate_checkerboard(paths, 8, 6, 0.03f, 0.03f, found, 6.4, 4.8));
    EXPECT_EQ(std::count(found.begin(), found.end(), 48), 8);
    EXPECT_NEAR(c->fx / k(0, 0), 1.0, 0.005);
    EXPECT_NEAR(c->fy / k(1, 1), 1.0, 0.005);
    EXPECT_NEAR(c->cx / k(0, 2), 1.0, 0.005);
    EXPECT_NEAR(c->cy / k(1, 2), 1.0, 0.005);
    // The camera started as 800 x 600, so the size now has to come from the photographs.
    EXPECT_EQ(c->width, board_w);
    EXPECT_EQ(c->height, board_h);
    int rms_lines = 0;
    for (const auto& record : logs.at_level(64))
        rms_lines += record.text.rfind("Mean reprojection error: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(rms_lines, 1);
}

TEST(FisheyeCalibration, CheckerboardNeedsTwoViewsAndRectifiedSize)
{
    QTemporaryDir dir;
    const QString board = dir.filePath(QStringLiteral("board.png"));
    render_board(board.toStdString(), calib_test_pose(20.0, { 1.0, 0.2, 0.0 }, { -0.12, -0.06, 0.55 }), 9, 7, 0.03);
    zk::algorithms::testing::log_capture logs;
    auto c = make_fisheye();
    std::vector<std::int64_t> found;
    EXPECT_FALSE(c->calibrate_checkerboard({ board }, 8, 6, 0.03f, 0.03f, found, 6.4, 4.8));
    EXPECT_EQ(logs.count("All corners found in image " + board.toStdString(), 64), 1u);
    EXPECT_EQ(logs.count("Not enough valid checkerboard images for calibration. At least 2 needed 1 valid images "
                         "found",
                         128),
              1u);
    // Even though the calibration was refused, the size has already been taken from the board
    // picture: 640 instead of the 800 the camera started with.
    EXPECT_EQ(c->width, 640);

    // A principal point 10 pixels right of the centre widens the rectified image by 20.
    const QString photo = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(smooth_picture(200, 100).save(photo));
    c->image_path = photo;
    c->cx = 110.0;
    c->cy = 50.0;
    const QImage centred = c->rectified_image_centred();
    // 200 + 2 * |110 - 100| = 220, while cy = 50 is the middle of 100 rows and adds nothing.
    EXPECT_EQ(centred.width(), 220);
    EXPECT_EQ(centred.height(), 100);
    const QString saved = c->save_rectified_image(QString());
    EXPECT_EQ(saved, dir.filePath(QStringLiteral("Rectified-photo.tif")));
    EXPECT_TRUE(QFileInfo::exists(saved));

    c->image_path = dir.filePath(QStringLiteral("missing.png"));
    EXPECT_TRUE(c->save_rectified_image(QString()).isEmpty());
    EXPECT_EQ(logs.count("Failed to open " + c->image_path.toStdString(), 128), 1u);
}

// Panorama camera. Its width covers the full turn of 360 degrees and its height 180 degrees, so
// 4000 x 2000 gives the same number of pixels per degree both ways.
std::unique_ptr<camera_calibration> make_sphere()
{
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::spherical));
    c->width = 4000;
    c->height = 2000;
    return c;
}

TEST(SphericalCalibration, EquirectangularProjection)
{
    auto c = make_sphere();
    EXPECT_EQ(c->model_type(), zk::vision::spherical);
    // The expected values follow u = (0.5 - atan2(y, x) / 2pi) * width and v = (0.5 - elevation /
    // pi) * height. For (0, 1, 0) this is (0.5 - 0.25) * 4000 = 1000. Straight behind, the sign of
    // a zero y chooses the edge: +0.0 gives 0 and -0.0 gives 4000.
    struct projection_case
    {
        Eigen::Vector3d p;
        double u;
        double v;
    } cases[] = {
        { { 1, 0, 0 }, 2000, 1000 }, { { 0, 1, 0 }, 1000, 1000 }, { { -1, 0, 0 }, 0, 1000 },
        { { -1, -0.0, 0 }, 4000, 1000 }, { { 0, 0, 2 }, 2000, 0 }, { { 0, 0, -2 }, 2000, 2000 },
    };
    for (const projection_case& pc : cases) {
        double u = -1.0;
        double v = -1.0;
        EXPECT_TRUE(c->project(pc.p, u, v));
        EXPECT_NEAR(u, pc.u, 1e-9) << pc.p.transpose();
        EXPECT_NEAR(v, pc.v, 1e-9) << pc.p.transpose();
    }
    double u = 0.0;
    double v = 0.0;
    // The camera centre has no direction, so its elevation is undefined and v becomes NaN.
    c->project_distorted({ 0, 0, 0 }, u, v);
    EXPECT_TRUE(std::isnan(v));
    // A point with negative z is visible here, unlike with the pinhole model, because a panorama
    // sees in all directions.
    EXPECT_TRUE(c->reproject_world({ 0.0, 0.0, -5.0 }, u, v));
    c->fx = 10.0;
    // The angles of a panorama are fixed, so even a focal length that has been set does not change
    // them.
    c->update_fov();
    EXPECT_EQ(c->fov_x, 360.0);
    EXPECT_EQ(c->fov_y, 180.0);
    // This model has no checkerboard calibration. The refusal must not clear the caller's list,
    // which is why it begins with one entry.
    std::vector<std::int64_t> found { 3 };
    EXPECT_FALSE(c->calibrate_checkerboard({ QStringLiteral("x.png") }, 8, 6, 1.f, 1.f, found, 1.0, 1.0));
    EXPECT_EQ(found.size(), 1u);
    c->image_path = QStringLiteral("/nonexistent/pano.jpg");
    // A panorama needs no rectification, so the answer is the path of the photograph itself, even
    // though no such file exists. Reading the picture does need the file and gives a null image.
    EXPECT_EQ(c->save_rectified_image(QStringLiteral("/tmp")), c->image_path);
    EXPECT_TRUE(c->rectified_image().isNull());
}

// Matches picked in a panorama turned by a known rotation about the camera centre.
TEST(SphericalCalibration, RotationFitRecoversOrientation)
{
    auto truth = make_sphere();
    const Eigen::Vector3d centre(2.0, -1.0, 1.5);
    const Eigen::Matrix3d r0 = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -0.3, 1.0).normalized()).toRotationMatrix();
    truth->to_camera_matrix.topLeftCorner<3, 3>() = r0;
    // For a camera standing at centre the translation is -R * centre, so that the centre itself
    // maps to the origin.
    truth->to_camera_matrix.topRightCorner<3, 1>() = -r0 * centre;
    std::vector<projection_pair> pairs;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coord(-10.0, 10.0);
    for (int i = 0; i < 30; ++i) {
        projection_pair p;
        p.model_x = coord(rng);
        p.model_y = coord(rng);
        p.model_z = coord(rng) * 0.3;
        double u = 0.0;
        double v = 0.0;
        truth->reproject_world({ p.model_x, p.model_y, p.model_z }, u, v);
        p.image_x = static_cast<float>(u);
        p.image_y = static_cast<float>(v);
        pairs.push_back(p);
    }
    auto c = make_sphere();
    // The starting pose has the right camera centre and no rotation: with R = identity, the
    // translation is -centre. The spherical fit looks for the rotation about that centre, so the
    // position has to be right beforehand.
    c->to_camera_matrix.topRightCorner<3, 1>() = -centre;
    const double residual = c->calibrate(pairs);
    EXPECT_LT(residual, 1e-3);
    EXPECT_LT(rotation_angle_between_deg(c->to_camera_matrix, truth->to_camera_matrix), 0.01);
    // The translation has to turn along with the rotation, from -centre to -R * centre; otherwise
    // the fit would have moved the camera.
    EXPECT_LT((c->to_camera_matrix.topRightCorner<3, 1>() - truth->to_camera_matrix.topRightCorner<3, 1>()).norm(), 1e-3);
    // The matches are passed as an argument and are not stored in the object.
    EXPECT_TRUE(c->pairs.empty());

    // Already oriented: a second fit leaves the matrix as it is.
    const Eigen::Matrix4d oriented = c->to_camera_matrix;
    c->calibrate_external(pairs);
    EXPECT_LT(rotation_angle_between_deg(c->to_camera_matrix, oriented), 0.01);
}

TEST(SphericalCalibration, CamerasAndFile)
{
    auto c = make_sphere();
    c->fx = 636.5;
    c->cy = 1000.25;
    // Marks the matrix as leading from world to camera, so the camera's view matrix below has to
    // be that matrix unchanged.
    c->to_camera_kind = zk::vision::world_to_camera;
    c->to_camera_matrix = calib_test_pose(40.0, { 0, 0, 1 }, { 1, 2, 3 });
    std::unique_ptr<W5Entity> entity(c->create_camera());
    auto* sphere = dynamic_cast<SphereCamera*>(entity.get());
    ASSERT_NE(sphere, nullptr);
    EXPECT_EQ(sphere->getProjection()->getResolutionWidth(), 4000);
    EXPECT_EQ(sphere->getProjection()->getVerticalMin(), -90.0);
    const Eigen::Matrix4d view = entity->getCameraView().getLocalViewMatrix().matrix();
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(view(i), c->to_camera_matrix(i), 1e-12);
    std::unique_ptr<W5Entity> viewer(c->create_viewer_camera());
    const Eigen::Matrix4d model = entity->getModelView().getLocalViewMatrix().matrix();
    const Eigen::Matrix4d turned = viewer->getModelView().getLocalViewMatrix().matrix();
    // Turns the panorama's axes, with z up, into those of a viewer that looks along -z with y up.
    // The viewer's x becomes -y, its y becomes z and its z becomes -x, so it looks along +x, the
    // direction that falls in the middle of the panorama.
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(-calib_test_pi / 2, Eigen::Vector3d::UnitZ())
                                  * Eigen::AngleAxisd(calib_test_pi / 2, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    const Eigen::Matrix3d expected = model.topLeftCorner<3, 3>() * turn;
    const Eigen::Matrix3d turned_linear = turned.topLeftCorner<3, 3>();
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(turned_linear(i), expected(i), 1e-12);
    // The turn is applied from the right and is a pure rotation, so the camera's position stays
    // the same.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(turned(i, 3), model(i, 3), 1e-12);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sphere.cal"));
    ASSERT_TRUE(c->save_to_file(path, 1));
    std::unique_ptr<camera_calibration> back(camera_calibration::load_from_file(path));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->model_type(), zk::vision::spherical);
    // The panorama's projection makes no use of these lens values, but the file has to carry them
    // through exactly.
    EXPECT_EQ(back->fx, 636.5);
    EXPECT_EQ(back->cy, 1000.25);
    // Legacy layout: the file holds R_z(-pi) M and the spherical reader keeps it.
    for (int col = 0; col < 4; ++col) {
        EXPECT_NEAR(back->to_camera_matrix(0, col), -c->to_camera_matrix(0, col), 1e-12);
        EXPECT_NEAR(back->to_camera_matrix(1, col), -c->to_camera_matrix(1, col), 1e-12);
        EXPECT_NEAR(back->to_camera_matrix(2, col), c->to_camera_matrix(2, col), 1e-12);
    }
}

} // namespace
