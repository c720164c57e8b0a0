// The target detector against OpenCV's Hough circle transform on the same layer images.
#include "targets_wall.hpp"

#include <zk_algorithms/algorithms_error.hpp>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zk::algorithms::testing;
using zk::features::targets_detector;

// The grey values of the scan's colour layer as an image, one pixel per cell.
cv::Mat tdh_layer_image(GridPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(QStringLiteral("Color"));
    // This check is non-fatal because gtest's ASSERT macros return without a value, which does not
    // compile in a function that returns an image.
    EXPECT_NE(layer, nullptr);
    cv::Mat grey(tdt_height, tdt_width, CV_8UC1);
    if (layer == nullptr || layer->readData() == nullptr)
        return grey;
    for (int r = 0; r < tdt_height; ++r)
        for (int c = 0; c < tdt_width; ++c) {
            // Cells are numbered row by row, so row 2, column 5 is cell 2 * tdt_width + 5.
            const auto rgb = layer->rgb_mapping(static_cast<std::uint32_t>(r * tdt_width + c));
            grey.at<unsigned char>(r, c) = static_cast<unsigned char>((rgb.r + rgb.g + rgb.b) / 3);
        }
    return grey;
}

// Circles whose radius lies between those of the smallest and largest asked diameter (with 20 %
// margin), at least a small radius apart.
std::vector<cv::Vec3f> tdh_hough(const cv::Mat& grey, float small_diameter, float large_diameter)
{
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 1.0);
    // Dividing by the grid pitch turns a diameter into pixels, the unit in which HoughCircles
    // takes its limits.
    const double small_radius = small_diameter / tdt_pitch / 2.0, large_radius = large_diameter / tdt_pitch / 2.0;
    std::vector<cv::Vec3f> circles;
    // Centres must lie at least 2 * small_radius apart, which is one small diameter in pixels. The
    // casts cut off fractions: that can only widen the range at the lower end, and the added 1.0
    // keeps the upper end from falling below 1.2 times the large radius.
    cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1.0, 2.0 * small_radius, 100.0, 20.0,
        static_cast<int>(0.8 * small_radius), static_cast<int>(1.2 * large_radius + 1.0));
    return circles;
}

class targets_detector_hough_test : public targets_detector_test
{ };

TEST_F(targets_detector_hough_test, counts_agree_with_hough_circles)
{
    struct layout
    {
        const char* name;
        std::vector<tdt_disc> discs;
    };
    const layout layouts[] = {
        { "none", {} },
        { "one large", { { 250.0f, 150.0f, 0.10f } } },
        { "one small", { { 120.4f, 80.7f, 0.06f } } },
        { "standard", { std::begin(tdt_discs), std::end(tdt_discs) } },
        { "row of five",
            { { 60.0f, 150.0f, 0.06f }, { 150.0f, 150.0f, 0.10f }, { 250.0f, 150.0f, 0.06f },
                { 350.0f, 150.0f, 0.10f }, { 440.0f, 150.0f, 0.06f } } },
        { "corners",
            { { 40.0f, 40.0f, 0.06f }, { 455.0f, 45.0f, 0.10f }, { 45.0f, 255.0f, 0.10f }, { 460.0f, 260.0f, 0.06f } } },
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        auto cloud = wall(l.discs);
        // The image is taken before the detector runs, since a successful run unloads the scan.
        // Each layout has its own scan because a run adds to the targets already there.
        const auto circles = tdh_hough(tdh_layer_image(*cloud), 0.06f, 0.10f);
        targets_detector detector;
        const auto result = detector.process(params(cloud.get()));
        std::size_t found = 0;
        if (result.has_value()) {
            ASSERT_TRUE(cloud->load());
            found = cloud->targets().size();
        } else {
            // Finding nothing is reported as an error, not as an empty success, so found stays 0
            // and the empty layout passes through here. Another error fails the test.
            EXPECT_EQ(result.error(), zk::make_error_code(zk::algorithms_error::targets_not_found));
        }
        EXPECT_EQ(found, l.discs.size());
        EXPECT_EQ(circles.size(), found);
        // Each Hough circle sits on a printed disc.
        for (const cv::Vec3f& c : circles) {
            // A circle holds column, row and radius; only its centre is compared, with a tolerance
            // of 3 pixels.
            bool on_disc = false;
            for (const tdt_disc& d : l.discs)
                on_disc = on_disc || std::hypot(c[0] - d.column, c[1] - d.row) < 3.0f;
            EXPECT_TRUE(on_disc) << c[0] << " " << c[1];
        }
    }
}

} // namespace
