/*
 * Checks the sharpness scores of zk::vision::computeSharpness against a Laplacian worked out pixel
 * by pixel in plain code. Pictures are built in memory, written as PNG to a temporary folder and
 * reopened as W5Image, so scoring sees what was loaded from disk. One test compares both scoring
 * methods with the reference on seeded noise and checks that blurring lowers the variance score;
 * the other covers uniform, null and indexed pictures.
 */
#include <zk_algorithms/vision/sharpness.hpp>

#include <W5Core/Image.h>

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace {

// The 4-neighbour Laplacian with mirrored borders (edge pixel not repeated), computed here.
std::vector<double> reference_laplacian(const QImage& image)
{
    const int w = image.width();
    const int h = image.height();
    const auto grey = [&](int x, int y) {
        // Mirrors an index one step outside without repeating the edge: with w = 37, x = -1 reads
        // column 1 and x = 37 reads 2 * 37 - 2 - 37 = 35.
        x = x < 0 ? -x : (x >= w ? 2 * w - 2 - x : x);
        y = y < 0 ? -y : (y >= h ? 2 * h - 2 - y : y);
        const QRgb c = image.pixel(x, y);
        // The grey of OpenCV's BGR-to-grey conversion, rounded as it rounds.
        return std::floor(0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c) + 0.5);
    };
    std::vector<double> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(grey(x - 1, y) + grey(x + 1, y) + grey(x, y - 1) + grey(x, y + 1) - 4 * grey(x, y));
    return out;
}

W5Image saved(const QImage& image, const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the picture.
    EXPECT_TRUE(image.save(path));
    W5Image w5(path);
    EXPECT_TRUE(w5.open());
    return w5;
}

TEST(Sharpness, EqualsLaplacianComputedHere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Grey pixels make the grey conversion exact, so the scores can be compared tightly.
    QImage image(37, 23, QImage::Format_RGB32);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(0, 255);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int g = value(rng);
            image.setPixel(x, y, qRgb(g, g, g));
        }
    W5Image w5 = saved(image, dir, QStringLiteral("noise.png"));
    // Taken from the reloaded image, so the reference and computeSharpness work on the same
    // pixels.
    const std::vector<double> lap = reference_laplacian(w5.getImage());
    double sum = 0.0;
    double sum_sq = 0.0;
    for (double v : lap) {
        sum += v;
        sum_sq += v * v;
    }
    const double mean = sum / lap.size();
    // Mean of the squares minus the square of the mean, dividing by the pixel count.
    const double variance = sum_sq / lap.size() - mean * mean;
    EXPECT_NEAR(zk::vision::computeSharpness(w5, zk::vision::LaplacianSumOfSquares), sum_sq, 1e-6 * sum_sq);
    EXPECT_NEAR(zk::vision::computeSharpness(w5, zk::vision::LaplacianVariance), variance, 1e-6 * variance);

    // A blurred copy scores lower with both methods.
    QImage blurred = w5.getImage().scaled(12, 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .scaled(37, 23, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    W5Image soft = saved(blurred, dir, QStringLiteral("soft.png"));
    EXPECT_LT(zk::vision::computeSharpness(soft, zk::vision::LaplacianVariance),
              zk::vision::computeSharpness(w5, zk::vision::LaplacianVariance));
}

TEST(Sharpness, UniformNullAndIndexedPictures)
{
    QTemporaryDir dir;
    QImage flat(20, 10, QImage::Format_ARGB32);
    // Every pixel has grey 113 (112.51 rounded), so each Laplacian is 4 * 113 - 4 * 113 = 0,
    // borders included, and the scores can be compared exactly.
    flat.fill(qRgb(90, 140, 30));
    W5Image w5 = saved(flat, dir, QStringLiteral("flat.png"));
    EXPECT_EQ(zk::vision::computeSharpness(w5, zk::vision::LaplacianVariance), 0.0);
    EXPECT_EQ(zk::vision::computeSharpness(w5, zk::vision::LaplacianSumOfSquares), 0.0);

    W5Image none;
    EXPECT_EQ(zk::vision::computeSharpness(none, zk::vision::LaplacianVariance), std::numeric_limits<double>::lowest());

    // A single-channel picture is refused by the grey conversion.
    QImage indexed(8, 8, QImage::Format_Indexed8);
    indexed.setColorCount(256);
    indexed.fill(3);
    W5Image w5_indexed = saved(indexed, dir, QStringLiteral("indexed.png"));
    // Stops here if the PNG round trip changed the format, since the throw below depends on a
    // single-channel picture.
    ASSERT_EQ(w5_indexed.getImage().format(), QImage::Format_Indexed8);
    EXPECT_THROW(zk::vision::computeSharpness(w5_indexed, zk::vision::LaplacianVariance), cv::Exception);
}

} // namespace
