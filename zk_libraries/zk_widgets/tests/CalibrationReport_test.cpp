/*
 * Checks the text report of a camera calibration line by line, and the yaw, pitch and roll read
 * out of a camera matrix. One helper fills a calibration with numbers whose report can be worked
 * out by hand, the other builds a camera matrix from known angles. The pinhole test holds a units
 * scope while it reads the report, because the report's angles are formatted by the shared units
 * object.
 */
#include "CalibrationReport.h"

#include <W5Core/Units.h>

#include <Eigen/Geometry>

#include "units_scope.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

std::unique_ptr<zk::vision::camera_calibration> report_calibration(zk::vision::camera_model_type type)
{
    std::unique_ptr<zk::vision::camera_calibration> c(
        zk::vision::camera_calibration::from_camera_model(type));
    c->image_path = QStringLiteral("/data/photo 1.jpg");
    c->width = 4000;
    c->height = 3000;
    c->fov_x = 60;
    c->fov_y = 45;
    c->fx = 3464.5;
    c->fy = 3460.25;
    c->cx = 2010;
    c->cy = 1485;
    c->principal_point_mm = { 12.5, 9.25 };
    // The slots are not in the report's order: 2 and 3 are printed as p1 and p2, and 4 as k3.
    c->distortion[0] = -0.1;
    c->distortion[1] = 0.02;
    c->distortion[2] = 0.001;
    c->distortion[3] = -0.002;
    c->distortion[4] = 0.003;
    return c;
}

// Multiplies the turns as Z(yaw) * Y(pitch) * X(roll), in degrees, and stores the transpose, so
// the angles describe the inverse of the camera's rotation.
Eigen::Matrix4d camera_from_inverse_rotation(double yaw, double pitch, double roll)
{
    const double d = M_PI / 180;
    const Eigen::Matrix3d m = (Eigen::AngleAxisd(yaw * d, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(pitch * d, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(roll * d, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
    camera.topLeftCorner<3, 3>() = m.transpose();
    camera.topRightCorner<3, 1>() = Eigen::Vector3d(4, 5, 6);
    return camera;
}

} // namespace

TEST(CalibrationReport, PinholeReportLines)
{
    const zkw_test::units_scope degrees(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3, 2);
    auto c = report_calibration(zk::vision::opencv);
    const QStringList lines = calibration_report(*c, 0.001, 17, std::nullopt).split('\n');
    ASSERT_GE(lines.size(), 12);
    EXPECT_EQ(lines[0], QStringLiteral("Calibration for /data/photo 1.jpg:"));
    EXPECT_EQ(lines[1], QString());
    EXPECT_EQ(lines[2], QStringLiteral("Resolution 4000 x 3000 pixels"));
    EXPECT_EQ(lines[3], QStringLiteral("points within reprojection threshold = 17"));
    // The error 0.001 is relative to the image diagonal: sqrt(4000² + 3000²) = 5000 pixels, which
    // gives 5 pixels or 0.1%.
    EXPECT_EQ(lines[4],
        QStringLiteral("Mean reprojection error of selected points = 5 pixels, 0.1% of image size"));
    EXPECT_EQ(lines[5],
        QStringLiteral("FOVX = %1, FOVY = %2")
            .arg(UnitsOfMeasure::instance()->format_angle_suf_localized(M_PI / 3),
                UnitsOfMeasure::instance()->format_angle_suf_localized(M_PI / 4)));
    // Measured from the image centre (2000, 1500): 2010 - 2000 = 10 is 0.25% of the width, 1485 -
    // 1500 = -15 is -0.5% of the height.
    EXPECT_EQ(lines[6],
        QStringLiteral("Principal point offcentering [10, -15] pixels, [0.25, -0.5]% of image size"));
    EXPECT_EQ(lines[7], QString());
    EXPECT_EQ(lines[8],
        QStringLiteral("Distortion coefficients [k1, k2, k3, p1, p2] = [-0.1, 0.02, 0.003, 0.001, -0.002]"));
    EXPECT_EQ(lines[9], QStringLiteral("Focal lengths [fx, fy] = [3464.5, 3460.25] pixels"));
    EXPECT_EQ(
        lines[10], QStringLiteral("Principal point from top-left origin [cx, cy] = [2010, 1485] pixels"));
    EXPECT_EQ(lines[11], QStringLiteral("Principal point = 12.5, 9.25 mm"));
}

TEST(CalibrationReport, OtherLensesStopAfterTheFieldOfViewAndBackpackAddsItsLine)
{
    for (auto type : { zk::vision::fisheye, zk::vision::spherical }) {
        auto c = report_calibration(type);
        c->to_camera_matrix = camera_from_inverse_rotation(30, 20, 10);
        const QString report = calibration_report(*c, 0.001, 17, Eigen::Vector3d(1.5, -2, 3.25));
        const QStringList lines = report.split('\n');
        ASSERT_EQ(lines.size(), 7) << type;
        EXPECT_TRUE(lines[5].startsWith(QStringLiteral("FOVX = "))) << type;
        EXPECT_EQ(lines[6],
            QStringLiteral("\"calibration\": \"xyzYPRDeg : [1.500000, -2.000000, 3.250000, 30.000000, "
                           "20.000000, 10.000000]\","))
            << type;
    }
}

TEST(CalibrationReport, YawPitchRollIncludingGimbalLock)
{
    struct angle_case
    {
        double yaw, pitch, roll;
        double expectYaw, expectPitch, expectRoll;
    };
    // At pitch 90 only yaw - roll can be recovered, 30 - 10 = 20; at -90 only yaw + roll, 30 + 10
    // = 40. Roll is then reported as 0.
    const angle_case cases[] = {
        { 30, 20, 10, 30, 20, 10 },
        { -170, -45, 120, -170, -45, 120 },
        { 30, 90, 10, 20, 90, 0 }, // the turns about the shared axis combine into yaw
        { 30, -90, 10, 40, -90, 0 },
    };
    for (const angle_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
        Eigen::Matrix4d camera = camera_from_inverse_rotation(c.yaw, c.pitch, c.roll);
        if (std::abs(c.pitch) == 90) {
            // Exactly ±1, as a locked camera stores it.
            camera(0, 2) = c.pitch > 0 ? -1 : 1;
            // These entries carry the factor cos(pitch), which comes out near 6e-17 instead of 0
            // at 90 degrees, so they are cleared by hand.
            camera(1, 2) = camera(2, 2) = camera(0, 0) = camera(0, 1) = 0;
        }
        const Eigen::Vector3d ypr = camera_yaw_pitch_roll_degrees(camera);
        EXPECT_NEAR(ypr[0], c.expectYaw, 1e-6);
        EXPECT_NEAR(ypr[1], c.expectPitch, 1e-6);
        EXPECT_NEAR(ypr[2], c.expectRoll, 1e-6);
    }
}
