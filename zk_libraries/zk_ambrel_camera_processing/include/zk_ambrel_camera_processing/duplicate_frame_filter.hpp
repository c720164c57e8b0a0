#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtGui/QImage>

namespace zk::ambrel_camera_processing {

// Recognises a frame that repeats the one before it. Meant for thumbnails; safe to call from many threads.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT duplicate_frame_filter
{
public:
    // True when more than 90% of the 4 x 4 blocks have mean red, green and blue within 0.01 of those
    // of previous. Null and empty images are skipped; a previous of another size (or null) never makes a
    // duplicate. Images that are not 32 bits per pixel are read as RGB32.
    static bool should_skip(const QImage& image, const QImage& previous);
};

} // namespace zk::ambrel_camera_processing
