#include <zk_algorithms/vision/opencv_utils.hpp>

#include "algorithms_log.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zk::vision {

using namespace zk::algorithms::detail;

cv::Mat QImageToCvMat(const QImage& image, bool clone)
{
    // QImage data is const here; a shared matrix must not be written by the caller.
    auto* bits = const_cast<uchar*>(image.constBits());
    const auto stride = static_cast<std::size_t>(image.bytesPerLine());
    switch (image.format()) {
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: {
        cv::Mat m(image.height(), image.width(), CV_8UC4, bits, stride);
        return clone ? m.clone() : m;
    }
    case QImage::Format_Indexed8: {
        cv::Mat m(image.height(), image.width(), CV_8UC1, bits, stride);
        return clone ? m.clone() : m;
    }
    case QImage::Format_RGB32: {
        if (!clone)
            ZK_ALG_LOG(log_warning,
                "QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data");
        const cv::Mat m(image.height(), image.width(), CV_8UC4, bits, stride);
        cv::Mat out;
        cv::cvtColor(m, out, cv::COLOR_BGRA2BGR);
        return out;
    }
    case QImage::Format_RGB888: {
        if (!clone)
            ZK_ALG_LOG(log_warning,
                "QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data");
        const cv::Mat m(image.height(), image.width(), CV_8UC3, bits, stride);
        cv::Mat out;
        cv::cvtColor(m, out, cv::COLOR_RGB2BGR);
        return out;
    }
    default: {
        ZK_ALG_LOG(log_warning, "QImageToCvMat() - QImage format not handled in switch: {}",
            static_cast<int>(image.format()));
        return {};
    }
    }
}

} // namespace zk::vision
