/*
 * Checks the conversions between QImage and cv::Mat in both directions: size, channel order,
 * padded rows, who holds the pixels, and what is logged for unhandled types. Test pixels depend on
 * their position, and results are compared with the source through its own pixel access. Where
 * memory is shared, the source has to stay alive as long as the result is read.
 */
#include <zk_algorithms/vision/opencv_utils.hpp>

#include <opencv2/core.hpp>

#include "log_capture.hpp"

#include <QImage>

#include <gtest/gtest.h>

#include <string>

namespace {

using zk::vision::QImageToCvMat;

const std::string clone_warning
    = "QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data";

// Distinct pixel values per position, so a wrong row step or channel order shows.
QImage cvt_test_image(QImage::Format format, int width, int height)
{
    QImage image(width, height, format);
    if (format == QImage::Format_Indexed8) {
        image.setColorCount(256);
        for (int i = 0; i < 256; ++i)
            image.setColor(i, qRgb(255 - i, i, i / 2)); // the palette must not be applied
        // With widths up to 6 the index 17 y + 3 x is different at each position, since 3 x stays
        // below 17; pixel (4, 3) holds 63.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, static_cast<uint>((17 * y + 3 * x) % 256));
        return image;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(10 + x, 100 + y, 200 - x - y, 128 + x));
    return image;
}

TEST(opencv_utils, every_handled_format_converts_with_its_channels_and_padded_rows)
{
    struct row
    {
        QImage::Format format;
        int channels;
        bool may_share;
        bool warns_without_clone;
    };
    // The one- and four-channel results can lie directly over the image's bytes. The three-channel
    // ones need new data, so asking for no clone there brings a warning and a copy.
    const row rows[] = {
        { QImage::Format_Indexed8, 1, true, false },
        { QImage::Format_RGB32, 3, false, true },
        { QImage::Format_ARGB32, 4, true, false },
        { QImage::Format_ARGB32_Premultiplied, 4, true, false },
        { QImage::Format_RGB888, 3, false, true },
    };
    // Width 5: rows of 5 or 15 bytes are padded to 8 or 16.
    constexpr int width = 5, height = 4;
    for (const row& r : rows) {
        const QImage image = cvt_test_image(r.format, width, height);
        for (bool clone : { true, false }) {
            SCOPED_TRACE(std::to_string(int(r.format)) + (clone ? " clone" : " share"));
            zk::algorithms::testing::log_capture log;
            const cv::Mat mat = QImageToCvMat(image, clone);
            ASSERT_EQ(mat.rows, height);
            ASSERT_EQ(mat.cols, width);
            ASSERT_EQ(mat.channels(), r.channels);
            ASSERT_EQ(mat.depth(), CV_8U);
            // Equal addresses mean shared memory, which is required exactly when the format allows
            // it and no clone was asked for.
            EXPECT_EQ(mat.data == image.constBits(), r.may_share && !clone);
            EXPECT_EQ(log.count(clone_warning, 8), !clone && r.warns_without_clone ? 1u : 0u);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    // ptr(y) goes through the matrix's row step, so a step that ignored the
                    // padding would show from the second row on.
                    const uchar* px = mat.ptr<uchar>(y) + x * r.channels;
                    if (r.channels == 1) {
                        EXPECT_EQ(px[0], image.pixelIndex(x, y));
                        continue;
                    }
                    const QRgb c = image.pixel(x, y);
                    // OpenCV's order is blue, green, red, then alpha, the reverse of the argument
                    // order of qRgb.
                    EXPECT_EQ(px[0], qBlue(c));
                    EXPECT_EQ(px[1], qGreen(c));
                    EXPECT_EQ(px[2], qRed(c));
                    if (r.channels == 4)
                        EXPECT_EQ(px[3], qAlpha(c));
                }
        }
    }
}

TEST(opencv_utils, shared_matrix_writes_into_the_image_and_a_clone_does_not)
{
    QImage image = cvt_test_image(QImage::Format_Indexed8, 6, 3);
    const QImage& view = image;
    cv::Mat cloned = QImageToCvMat(view, true);
    cv::Mat shared = QImageToCvMat(view, false);
    // at() takes row then column while pixelIndex() takes x then y, so both name the same pixel.
    // Its index starts as 17 + 6 = 23, different from both written values.
    cloned.at<uchar>(1, 2) = 250;
    EXPECT_NE(image.pixelIndex(2, 1), 250);
    shared.at<uchar>(1, 2) = 251;
    EXPECT_EQ(image.pixelIndex(2, 1), 251);

    QImage argb = cvt_test_image(QImage::Format_ARGB32, 3, 2);
    cv::Mat argb_shared = QImageToCvMat(static_cast<const QImage&>(argb), false);
    // The four bytes are B, G, R, A, so the image must read red 3, green 2, blue 1, alpha 4.
    argb_shared.at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 2, 3, 4);
    EXPECT_EQ(argb.pixel(1, 0), qRgba(3, 2, 1, 4));
}

TEST(opencv_utils, other_formats_give_an_empty_matrix_and_name_the_format)
{
    // The first two are reported by name although they have no conversion; the last shows the
    // fallback text for a format without a name in the list.
    const std::pair<QImage::Format, std::string> rows[] = {
        { QImage::Format_Grayscale8, "Format_Grayscale8" },
        { QImage::Format_Mono, "Format_Mono" },
        { QImage::Format_RGBA64, "Unknown Format" },
    };
    for (const auto& [format, name] : rows) {
        // The pixels are left uninitialised, which does no harm because a refused format yields an
        // empty matrix.
        const QImage image(4, 4, format);
        zk::algorithms::testing::log_capture log;
        EXPECT_TRUE(QImageToCvMat(image, true).empty()) << name;
        const auto records = log.containing("QImageToCvMat() - QImage format not handled in switch: ");
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records[0].text, "QImageToCvMat() - QImage format not handled in switch: " + name);
        EXPECT_EQ(records[0].level, 8);
        EXPECT_EQ(records[0].file, "zk_algorithms/src/vision/opencv_utils");
    }
    zk::algorithms::testing::log_capture log;
    // A null image has Format_Invalid and takes the same path as an unhandled format.
    EXPECT_TRUE(QImageToCvMat(QImage(), false).empty());
    EXPECT_EQ(log.count("QImageToCvMat() - QImage format not handled in switch: Format_Invalid", 8), 1u);
}

TEST(opencv_utils, matrices_become_images_by_type_and_other_types_give_a_null_image)
{
    // Five columns give rows of 15 and 5 bytes for three and one channels. QImage assumes rows
    // aligned to 4 bytes unless told the step, so a missing step would shift later rows.
    cv::Mat bgr(3, 5, CV_8UC3), bgra(3, 5, CV_8UC4), grey(3, 5, CV_8UC1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) {
            bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(10 + c), uchar(20 + r), uchar(30 + c + r));
            bgra.at<cv::Vec4b>(r, c) = cv::Vec4b(uchar(10 + c), uchar(20 + r), uchar(30 + c + r), uchar(200 + r));
            grey.at<uchar>(r, c) = uchar(5 * c + 40 * r);
        }
    const QImage rgb = zk::vision::cvMatToQImage(bgr);
    const QImage argb = zk::vision::cvMatToQImage(bgra);
    const QImage g = zk::vision::cvMatToQImage(grey);
    EXPECT_EQ(rgb.format(), QImage::Format_RGB888);
    EXPECT_EQ(argb.format(), QImage::Format_ARGB32);
    EXPECT_EQ(g.format(), QImage::Format_Grayscale8);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) {
            // At row 2, column 4 the matrix holds B 14, G 22, R 36, and the image must read
            // qRgb(36, 22, 14).
            EXPECT_EQ(rgb.pixel(c, r), qRgb(30 + c + r, 20 + r, 10 + c));
            EXPECT_EQ(argb.pixel(c, r), qRgba(30 + c + r, 20 + r, 10 + c, 200 + r));
            EXPECT_EQ(qGray(g.pixel(c, r)), 5 * c + 40 * r);
        }
    // The 3-channel image owns its pixels; the others wrap the matrix.
    EXPECT_NE(rgb.constBits(), bgr.data);
    // The wrapped images hold no pixels of their own, so bgra and grey must outlive them.
    EXPECT_EQ(argb.constBits(), bgra.data);
    zk::algorithms::testing::log_capture logs;
    EXPECT_TRUE(zk::vision::cvMatToQImage(cv::Mat(2, 2, CV_16SC3)).isNull());
    // OpenCV packs the type as depth + 8 * (channels - 1): CV_16S is 3, so three channels give 3 +
    // 16 = 19.
    EXPECT_EQ(logs.count("cvMatToQImage() - cv::Mat image type not handled in switch: 19", 8), 1u);
}

} // namespace
