#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Core>

#include <QString>

// Reads sixteen numbers separated by white space into a 4 × 4 matrix: row by row when rowMajor is
// true, column by column (the storage order) otherwise. Missing or unreadable numbers give 0; numbers
// after the sixteenth are ignored. Never fails.
ZK_WIDGETS_EXPORT Eigen::Matrix4d parse_pose_from_text(const QString& text, bool rowMajor);
