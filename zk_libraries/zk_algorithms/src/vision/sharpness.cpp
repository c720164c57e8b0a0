/*
 * Scores how sharp an image is from the Laplacian of its grey picture, either as the variance of
 * the response or as the sum of its squares.
 */
#include <zk_algorithms/vision/sharpness.hpp>

#include <zk_algorithms/vision/opencv_utils.hpp>

#include <W5Core/Image.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <limits>

namespace zk::vision {

double computeSharpness(W5Image& image, ScoreMethod method)
{
    const QImage picture = image.getImage();
    const cv::Mat m = QImageToCvMat(picture, false);
    // Neither measure can be negative, so an image without pixels ranks below every real score.
    if (m.empty())
        return std::numeric_limits<double>::lowest();
    cv::Mat grey;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::Mat laplacian;
    cv::Laplacian(grey, laplacian, CV_64F, 1, 1.0, 0.0);
    if (method == LaplacianVariance) {
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(laplacian, mean, deviation);
        return deviation[0] * deviation[0];
    }
    return cv::sum(laplacian.mul(laplacian))[0];
}

} // namespace zk::vision
