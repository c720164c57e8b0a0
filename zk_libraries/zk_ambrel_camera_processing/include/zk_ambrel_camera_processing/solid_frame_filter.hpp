#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtGui/QImage>

namespace zk::ambrel_camera_processing {

// Recognises frames nearly without texture. Meant for thumbnails; safe to call from many threads.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT solid_frame_filter
{
public:
    // True when fewer than 60% of the image's bands of 8 rows have a lightness deviation above 0.01.
    // Null and empty images are skipped; images that are not 32 bits per pixel are read as RGB32.
    static bool should_skip(const QImage& image);
};

} // namespace zk::ambrel_camera_processing
