#pragma once
// Conversions between Qt images and OpenCV matrices; callers include OpenCV themselves, so that it
// stays out of this header.
#include <zk_algorithms/zk_algorithms_export.h>

#include <QImage>

namespace cv {
class Mat;
}

namespace zk::vision {

// 32-bit RGB and RGB888 are always copied (to BGR); with clone clear, ARGB32 and Indexed8 share the
// image's buffer. Other formats give an empty matrix.
ZK_ALGORITHMS_EXPORT cv::Mat QImageToCvMat(const QImage& image, bool clone);

} // namespace zk::vision
