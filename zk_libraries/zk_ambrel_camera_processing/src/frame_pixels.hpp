#pragma once
// Pixel access shared by the frame filters.

#include <QtGui/QImage>

namespace zk::ambrel_camera_processing::detail {

// The image with one 32-bit RGB value per pixel (alpha ignored); other formats are converted.
inline QImage as_rgb32_pixels(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return image;
    default:
        return image.convertToFormat(QImage::Format_RGB32);
    }
}

} // namespace zk::ambrel_camera_processing::detail
