/*
 * Turns a finished calibration into the text shown to the user and computes the camera angles
 * printed in it. Errors come in as a fraction of the image diagonal and are printed both as pixels
 * and as a percentage. Lens details are added for the pinhole model only, and the angle line only
 * when a backpack position is given.
 */
#include "CalibrationReport.h"

#include <W5Core/Units.h>

#include <zk_math/constants.hpp>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <QCoreApplication>

#include <cmath>

namespace {

// Uses the dialog's translation context, because a free function has no tr() of its own.
QString report_text(const char* text)
{
    return QCoreApplication::translate("CameraCalibrationDialog", text);
}

} // namespace

Eigen::Vector3d camera_yaw_pitch_roll_degrees(const Eigen::Matrix4d& cameraMatrix)
{
    Eigen::Affine3d camera;
    camera.matrix() = cameraMatrix;
    Eigen::Matrix3d rotation, scaling;
    // Splits any scaling off the matrix, so that the angles are taken from a pure rotation.
    camera.computeRotationScaling(&rotation, &scaling);
    const Eigen::Matrix3d m = rotation.inverse();
    // In Rz·Ry·Rx both the pair m(0,0), m(1,0) and the pair m(2,1), m(2,2) have the length
    // |cos(pitch)|. Averaging their squares uses both, and since c is not negative the pitch stays
    // within ±90°.
    const double c
        = std::sqrt((m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0) + m(2, 1) * m(2, 1) + m(2, 2) * m(2, 2)) / 2);
    const double pitch = std::atan2(-m(2, 0), c);
    double yaw = 0;
    double roll = 0;
    // Near ±90° of pitch, yaw and roll turn about the same axis and cannot be told apart. Roll
    // then stays 0 and yaw takes the whole turn, with signs that depend on whether the pitch is up
    // or down.
    if (c > std::ldexp(1.0, -50)) {
        yaw = std::atan2(m(1, 0), m(0, 0));
        roll = std::atan2(m(2, 1), m(2, 2));
    } else if (-m(2, 0) > 0) {
        yaw = std::atan2(m(1, 2) - m(0, 1), m(0, 2) + m(1, 1));
    } else {
        yaw = std::atan2(-(m(0, 1) + m(1, 2)), m(1, 1) - m(0, 2));
    }
    const double toDegrees = zk::math::constd::RAD_TO_DEG;
    return { yaw * toDegrees, pitch * toDegrees, roll * toDegrees };
}

QString calibration_report(const zk::vision::camera_calibration& c, double meanError, int inliers,
    const std::optional<Eigen::Vector3d>& backpackPosition)
{
    // An image of 4000 x 3000 pixels has a diagonal of 5000, so a mean error of 0.001 prints as 5
    // pixels and 0.1%. The casts to double keep the squares from overflowing int.
    const double diagonal = std::sqrt(double(c.width) * c.width + double(c.height) * c.height);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const double toRadians = zk::math::constd::DEG_TO_RAD;
    QString text = report_text("Calibration for %1:\n\n").arg(c.image_path);
    text += report_text("Resolution %1 x %2 pixels\n").arg(c.width).arg(c.height);
    text += report_text("points within reprojection threshold = %1\n").arg(inliers);
    text += report_text("Mean reprojection error of selected points = %1 pixels, %2% of image size\n")
                .arg(meanError * diagonal)
                .arg(meanError * 100);
    text += report_text("FOVX = %1, FOVY = %2\n")
                .arg(units->format_angle_suf_localized(c.fov_x * toRadians),
                    units->format_angle_suf_localized(c.fov_y * toRadians));
    if (c.model_type() == zk::vision::opencv) {
        const double offX = c.cx - 0.5 * c.width;
        const double offY = c.cy - 0.5 * c.height;
        text += report_text("Principal point offcentering [%1, %2] pixels, [%3, %4]% of image size\n")
                    .arg(offX)
                    .arg(offY)
                    .arg(c.width ? offX * 100 / c.width : 0.0)
                    .arg(c.height ? offY * 100 / c.height : 0.0);
        // The coefficients are stored as k1, k2, p1, p2, k3 but printed with k3 third, hence the
        // index order 0, 1, 4, 2, 3.
        const auto& d = c.distortion;
        text += report_text("\nDistortion coefficients [k1, k2, k3, p1, p2] = [%1, %2, %3, %4, %5]\n")
                    .arg(d[0])
                    .arg(d[1])
                    .arg(d[4])
                    .arg(d[2])
                    .arg(d[3]);
        text += report_text("Focal lengths [fx, fy] = [%1, %2] pixels\n").arg(c.fx).arg(c.fy);
        text += report_text("Principal point from top-left origin [cx, cy] = [%1, %2] pixels\n")
                    .arg(c.cx)
                    .arg(c.cy);
        text += report_text("Principal point = %1, %2 mm\n")
                    .arg(c.principal_point_mm[0])
                    .arg(c.principal_point_mm[1]);
    }
    if (backpackPosition) {
        const Eigen::Vector3d ypr = camera_yaw_pitch_roll_degrees(c.to_camera_matrix);
        const Eigen::Vector3d& p = *backpackPosition;
        text += QStringLiteral("\"calibration\": \"xyzYPRDeg : [%1, %2, %3, %4, %5, %6]\",")
                    .arg(p.x(), 0, 'f', 6)
                    .arg(p.y(), 0, 'f', 6)
                    .arg(p.z(), 0, 'f', 6)
                    .arg(ypr[0], 0, 'f', 6)
                    .arg(ypr[1], 0, 'f', 6)
                    .arg(ypr[2], 0, 'f', 6);
    }
    return text;
}
