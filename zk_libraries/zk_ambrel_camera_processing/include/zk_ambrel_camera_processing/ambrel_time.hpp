#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QtGlobal>

namespace zk::ambrel_camera_processing {

// The device clock counts microseconds since 2014-12-31 23:00:00 UTC (Unix time 1420066800 s).
inline constexpr qint64 AMBREL_EPOCH_US = Q_INT64_C(1420066800000000);

// offset is a clock correction in seconds: subtracted on the way to device time, added on the way back.
// The result is rounded to the nearest microsecond, so that device time -> Unix time -> device time
// gives back the same count.
ZK_AMBREL_CAMERA_PROCESSING_EXPORT qint64 unixTimeToAmbrelTime(double unixSeconds, double offset);
ZK_AMBREL_CAMERA_PROCESSING_EXPORT double ambrelTimeToUnixTime(qint64 ambrelTime, double offset);

} // namespace zk::ambrel_camera_processing
