// OpenCV's circle detectors on the target wall image segmentation_bench --write=DIR stores (1 mm a
// pixel, discs of 0.10 and 0.06 m):
//   opencv_circles_peer DIR/targets.png
// Built by hand (see CMakeLists.txt beside it), outside CI.
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

// Each detector runs in its own block with its own clock, so neither time includes loading the
// image or the other detector's work. Exit codes: 2 without an argument, 1 when the image cannot
// be read.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: opencv_circles_peer IMAGE\n");
        return 2;
    }
    const cv::Mat grey = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
    if (grey.empty())
        return 1;
    // Radii in pixels: at 1 mm a pixel a 0.06 m disc has a radius of 30, a 0.10 m disc 50.
    const double small_radius = 30.0, large_radius = 50.0;
    {
        const auto start = std::chrono::steady_clock::now();
        cv::Mat blurred;
        cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 1.0);
        std::vector<cv::Vec3f> circles;
        // Centres must lie 2 * 30 = 60 pixels apart; radii from 24 to 60 are searched.
        cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1.0, 2.0 * small_radius, 100.0, 30.0,
            static_cast<int>(0.8 * small_radius), static_cast<int>(1.2 * large_radius));
        std::printf("opencv HoughCircles: %.3f s, %zu circles\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), circles.size());
    }
    {
        const auto start = std::chrono::steady_clock::now();
        cv::SimpleBlobDetector::Params p;
        p.filterByArea = true;
        // The limits are areas in pixels, about 1696 to 10996, so both disc sizes fit between
        // them.
        p.minArea = static_cast<float>(0.6 * M_PI * small_radius * small_radius);
        p.maxArea = static_cast<float>(1.4 * M_PI * large_radius * large_radius);
        p.filterByCircularity = true;
        // Circularity is 4 pi area / perimeter^2: 1 for a circle, 0.785 for a square, which this
        // limit therefore rejects.
        p.minCircularity = 0.8f;
        std::vector<cv::KeyPoint> blobs;
        cv::SimpleBlobDetector::create(p)->detect(grey, blobs);
        std::printf("opencv SimpleBlobDetector: %.3f s, %zu blobs\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), blobs.size());
    }
    return 0;
}
