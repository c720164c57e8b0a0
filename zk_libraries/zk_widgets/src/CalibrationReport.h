#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <Eigen/Core>

#include <QString>

#include <optional>

// The text report of a calibration: image, resolution, inliers, mean error, fields of view, and for a
// pinhole lens its principal point, distortion and focal lengths. With a backpack camera position the
// last line gives it with the camera's yaw, pitch and roll as a quoted key and value.
ZK_WIDGETS_EXPORT QString calibration_report(const zk::vision::camera_calibration& calibration,
    double meanError, int inliers, const std::optional<Eigen::Vector3d>& backpackPosition);

// Yaw, pitch and roll in degrees of the inverse rotation of a camera matrix, such that that inverse is
// Rz(yaw) · Ry(pitch) · Rx(roll); roll is 0 at pitch ±90°.
ZK_WIDGETS_EXPORT Eigen::Vector3d camera_yaw_pitch_roll_degrees(const Eigen::Matrix4d& cameraMatrix);
