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

// 8-bit matrices only: 4 channels wrap the buffer as ARGB32 and 1 channel as Grayscale8 (valid while
// the matrix lives); 3 channels (BGR) give an RGB888 copy. Other types give a null image.
ZK_ALGORITHMS_EXPORT QImage cvMatToQImage(const cv::Mat& mat);

} // namespace zk::vision
