/*
 * Detects frames with almost no detail. The image is cut into bands of 8 rows, and a band counts
 * as textured when the standard deviation of its lightness exceeds 0.01. The frame is skipped when
 * fewer than 60% of the bands are textured.
 */
#include <zk_ambrel_camera_processing/solid_frame_filter.hpp>

#include "frame_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zk::ambrel_camera_processing {

namespace {

constexpr int SOLID_BAND_ROWS = 8;
constexpr double SOLID_MIN_DEVIATION = 0.01;

// HSL lightness in [0, 1]: the mean of the largest and the smallest component.
double lightness(QRgb p)
{
    const int r = qRed(p);
    const int g = qGreen(p);
    const int b = qBlue(p);
    return (std::max({ r, g, b }) + std::min({ r, g, b })) / 510.0;
}

} // namespace

bool solid_frame_filter::should_skip(const QImage& image)
{
    // An image without pixels is skipped too, which also keeps the division by n below away from
    // zero.
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return true;
    const QImage pixels = detail::as_rgb32_pixels(image);
    if (pixels.isNull())
        return true;
    const int width = pixels.width();
    const int height = pixels.height();

    std::vector<double> band;
    band.reserve(size_t(width) * SOLID_BAND_ROWS);
    int bands = 0;
    int textured = 0;
    for (int top = 0; top < height; top += SOLID_BAND_ROWS) {
        const int rows = std::min(SOLID_BAND_ROWS, height - top);
        band.clear();
        double sum = 0.0;
        for (int y = top; y < top + rows; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const double l = lightness(line[x]);
                band.push_back(l);
                sum += l;
            }
        }
        const double n = double(band.size());
        const double mean = sum / n;
        double squares = 0.0;
        for (const double l : band)
            squares += (l - mean) * (l - mean);
        // Half the pixels at grey 100 and half at 110 deviate by 5 / 255, about 0.02, so that band
        // is textured.
        if (std::sqrt(squares / n) > SOLID_MIN_DEVIATION)
            ++textured;
        // A shorter last band counts in full: 180 rows make 23 bands, and the frame is kept from
        // 14 textured ones on.
        ++bands;
    }
    // textured / bands < 0.6, exactly
    return qint64(textured) * 5 < qint64(bands) * 3;
}

} // namespace zk::ambrel_camera_processing
