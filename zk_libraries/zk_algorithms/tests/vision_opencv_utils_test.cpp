/*
 * Runs small pictures of several pixel formats through QImageToCvMat and checks the matrix type,
 * the channel order and whether the pixels are shared with the QImage or copied. A helper paints
 * one coloured pixel on black, so a swapped channel or coordinate shows up. One log capture spans
 * the whole test, so warning counts add up from step to step.
 */
#include "log_capture.hpp"

#include <zk_algorithms/vision/opencv_utils.hpp>

#include <QImage>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

QImage coloured(QImage::Format format)
{
    QImage image(3, 2, format);
    image.fill(Qt::black);
    image.setPixel(1, 0, qRgb(200, 100, 50));
    return image;
}

TEST(QImageToCvMat, FormatsCopiesAndSharing)
{
    zk::algorithms::testing::log_capture logs;
    const std::string clone_warning =
        "QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data";

    // RGB32 and RGB888: three channels B, G, R, always copied; a clear flag only warns.
    for (QImage::Format format : { QImage::Format_RGB32, QImage::Format_RGB888 }) {
        const QImage image = coloured(format);
        const cv::Mat m = zk::vision::QImageToCvMat(image, false);
        ASSERT_EQ(m.type(), CV_8UC3) << format;
        EXPECT_EQ(m.at<cv::Vec3b>(0, 1), cv::Vec3b(50, 100, 200)) << format;
        EXPECT_NE(static_cast<const void*>(m.data), static_cast<const void*>(image.constBits()));
    }
    // One warning from each of the two formats; the next call asks for a copy, so the count has to
    // stay at 2.
    EXPECT_EQ(logs.count(clone_warning, 8), 2u);
    zk::vision::QImageToCvMat(coloured(QImage::Format_RGB32), true);
    EXPECT_EQ(logs.count(clone_warning, 8), 2u);

    // ARGB32: four channels in memory order; shared without the flag, copied with it.
    const QImage argb = coloured(QImage::Format_ARGB32);
    const cv::Mat shared = zk::vision::QImageToCvMat(argb, false);
    ASSERT_EQ(shared.type(), CV_8UC4);
    // An ARGB32 pixel is the word 0xAARRGGBB, stored as B, G, R, A on a little-endian machine;
    // qRgb makes it opaque, hence 255.
    EXPECT_EQ(shared.at<cv::Vec4b>(0, 1), cv::Vec4b(50, 100, 200, 255));
    EXPECT_EQ(static_cast<const void*>(shared.data), static_cast<const void*>(argb.constBits()));
    const cv::Mat copied = zk::vision::QImageToCvMat(argb, true);
    EXPECT_NE(static_cast<const void*>(copied.data), static_cast<const void*>(argb.constBits()));

    QImage indexed(4, 2, QImage::Format_Indexed8);
    indexed.setColorCount(256);
    indexed.fill(7);
    const cv::Mat grey = zk::vision::QImageToCvMat(indexed, true);
    ASSERT_EQ(grey.type(), CV_8UC1);
    // The matrix holds the palette index itself, not a colour looked up from it.
    EXPECT_EQ(grey.at<unsigned char>(1, 3), 7);

    EXPECT_TRUE(zk::vision::QImageToCvMat(QImage(), true).empty());
    EXPECT_TRUE(zk::vision::QImageToCvMat(coloured(QImage::Format_RGB16), true).empty());
    EXPECT_EQ(logs.count("QImageToCvMat() - QImage format not handled in switch: 0", 8), 1u);
}

} // namespace
