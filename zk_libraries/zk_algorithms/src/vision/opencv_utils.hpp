#pragma once
// Conversion of Qt images into OpenCV matrices for the image algorithms of the library.
#include "../algorithms_log.hpp"

#include <QImage>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace zk::vision {

// Qt's enumerator name of the formats 0 to 24; "Unknown Format" for any other value.
inline std::string qimage_format_names(QImage::Format format)
{
    static const char* const names[] = { "Format_Invalid", "Format_Mono", "Format_MonoLSB", "Format_Indexed8",
        "Format_RGB32", "Format_ARGB32", "Format_ARGB32_Premultiplied", "Format_RGB16",
        "Format_ARGB8565_Premultiplied", "Format_RGB666", "Format_ARGB6666_Premultiplied", "Format_RGB555",
        "Format_ARGB8555_Premultiplied", "Format_RGB888", "Format_RGB444", "Format_ARGB4444_Premultiplied",
        "Format_RGBX8888", "Format_RGBA8888", "Format_RGBA8888_Premultiplied", "Format_BGR30",
        "Format_A2BGR30_Premultiplied", "Format_RGB30", "Format_A2RGB30_Premultiplied", "Format_Alpha8",
        "Format_Grayscale8" };
    const int value = static_cast<int>(format);
    return value >= 0 && value < static_cast<int>(std::size(names)) ? names[value] : "Unknown Format";
}

// With clone false the matrix may share the image's pixels: the image must then outlive it unchanged.
// Formats other than Indexed8, RGB32, ARGB32 (premultiplied or not) and RGB888 give an empty matrix.
inline cv::Mat QImageToCvMat(const QImage& image, bool clone)
{
    // The matrix headers below only read through the pointer; cv::Mat has no read-only form.
    const auto over = [&image](int type) {
        return cv::Mat(image.height(), image.width(), type, const_cast<uchar*>(image.constBits()),
            static_cast<std::size_t>(image.bytesPerLine()));
    };
    const auto warn_clone = [clone] {
        if (!clone)
            ZK_ALG_LOG(zk::algorithms::detail::log_warning,
                "QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data");
    };
    switch (image.format()) {
    case QImage::Format_Indexed8: {
        const cv::Mat mat = over(CV_8UC1);
        return clone ? mat.clone() : mat;
    }
    case QImage::Format_RGB32: {
        warn_clone();
        cv::Mat bgr;
        cv::cvtColor(over(CV_8UC4), bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: {
        const cv::Mat mat = over(CV_8UC4);
        return clone ? mat.clone() : mat;
    }
    case QImage::Format_RGB888: {
        warn_clone();
        const QImage swapped = image.rgbSwapped();
        return cv::Mat(swapped.height(), swapped.width(), CV_8UC3, const_cast<uchar*>(swapped.constBits()),
            static_cast<std::size_t>(swapped.bytesPerLine()))
            .clone();
    }
    default:
        ZK_ALG_LOG(zk::algorithms::detail::log_warning, "QImageToCvMat() - QImage format not handled in switch: {}",
            qimage_format_names(image.format()));
        return cv::Mat();
    }
}

} // namespace zk::vision
