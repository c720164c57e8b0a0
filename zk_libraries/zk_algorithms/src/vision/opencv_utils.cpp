/*
 * Converts images between Qt and OpenCV in both directions by mapping each supported pixel layout
 * to the matrix type with the same bytes. A matrix or image is first laid over the existing pixel
 * buffer with its row stride; it is then handed out as that view, deep-copied, or reordered into a
 * new buffer. Which of these happens depends on the format, so callers must know when source
 * memory has to stay alive. Unsupported layouts are logged and give an empty result rather than an
 * exception.
 */
#include <zk_algorithms/vision/opencv_utils.hpp>

#include "algorithms_log.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <iterator>
#include <string>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

// Qt's enumerator name of the formats 0 to 24; "Unknown Format" for any other value.
std::string qimage_format_names(QImage::Format format)
{
    static const char* const names[] = { "Format_Invalid", "Format_Mono", "Format_MonoLSB", "Format_Indexed8",
        "Format_RGB32", "Format_ARGB32", "Format_ARGB32_Premultiplied", "Format_RGB16",
        "Format_ARGB8565_Premultiplied", "Format_RGB666", "Format_ARGB6666_Premultiplied", "Format_RGB555",
        "Format_ARGB8555_Premultiplied", "Format_RGB888", "Format_RGB444", "Format_ARGB4444_Premultiplied",
        "Format_RGBX8888", "Format_RGBA8888", "Format_RGBA8888_Premultiplied", "Format_BGR30",
        "Format_A2BGR30_Premultiplied", "Format_RGB30", "Format_A2RGB30_Premultiplied", "Format_Alpha8",
        "Format_Grayscale8" };
    // The enumerator's number is the index into the table, so the order of the names must match
    // Qt's numbering.
    const int value = static_cast<int>(format);
    return value >= 0 && value < static_cast<int>(std::size(names)) ? names[value] : "Unknown Format";
}

} // namespace

cv::Mat QImageToCvMat(const QImage& image, bool clone)
{
    // QImage data is const here; a shared matrix must not be written by the caller.
    auto* bits = const_cast<uchar*>(image.constBits());
    const auto stride = static_cast<std::size_t>(image.bytesPerLine());
    switch (image.format()) {
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: {
        // On little-endian machines a 32-bit Qt pixel lies in memory as B, G, R, A, which is
        // OpenCV's usual channel order, so no reordering is needed.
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
        // The fourth byte of RGB32 carries no alpha, so it is dropped; the result owns its pixels
        // whatever clone says.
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
            qimage_format_names(image.format()));
        return {};
    }
    }
}

QImage cvMatToQImage(const cv::Mat& mat)
{
    const auto stride = static_cast<int>(mat.step);
    switch (mat.type()) {
    case CV_8UC4:
        // This constructor does not copy: the returned image points into the matrix's buffer,
        // which must outlive it. The CV_8UC1 case shares memory in the same way.
        return QImage(mat.data, mat.cols, mat.rows, stride, QImage::Format_ARGB32);
    case CV_8UC3:
        // rgbSwapped() returns a new image with B and R exchanged, so this result does not depend
        // on the matrix afterwards.
        return QImage(mat.data, mat.cols, mat.rows, stride, QImage::Format_RGB888).rgbSwapped();
    case CV_8UC1:
        return QImage(mat.data, mat.cols, mat.rows, stride, QImage::Format_Grayscale8);
    default:
        ZK_ALG_LOG(log_warning, "cvMatToQImage() - cv::Mat image type not handled in switch: {}", mat.type());
        return {};
    }
}

} // namespace zk::vision
