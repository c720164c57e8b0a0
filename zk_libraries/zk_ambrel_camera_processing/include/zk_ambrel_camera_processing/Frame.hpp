#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QtGlobal>

namespace zk::ambrel_camera_processing {

// One camera frame as listed by the readers: its Unix time (seconds, caller's offset applied) and where
// its encoded image lies in the camera data file.
struct ZK_AMBREL_CAMERA_PROCESSING_EXPORT Frame
{
    double time = 0.0;
    qint64 size = 0;
    qint64 offset = 0;
};

} // namespace zk::ambrel_camera_processing
