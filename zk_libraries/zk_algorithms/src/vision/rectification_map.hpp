#pragma once
// Where each pixel of an enlarged, centred rectified image samples its photograph, and the bilinear
// sampling itself. The places are those of the lens models' centred_rectified_to_raw, quantised to
// 1/32 pixel with OpenCV's remap rounding, so the output is that of cv::remap (INTER_LINEAR,
// BORDER_REPLICATE) over the models' float maps. Kept, the places serve every later photograph of
// the same lens and size.
#include <zk_algorithms/vision/camera_calibration.hpp>

#include <QImage>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::vision {

class rectification_map
{
public:
    // Everything the places depend on; two lenses with equal keys give the same places.
    struct lens_key
    {
        camera_model_type model = opencv;
        double fx = 0.0;
        double fy = 0.0;
        double cx = 0.0;
        double cy = 0.0;
        std::array<double, 14> distortion {};
        std::int32_t photo_width = 0;
        std::int32_t photo_height = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;

        bool operator==(const lens_key&) const = default;
    };

    // The pinhole model's sensor tilt matrix (row-major), used when distortion[12] or [13] is set.
    using tilt_rows = std::array<double, 9>;

    rectification_map(const lens_key& key, const tilt_rows& tilt);

    const lens_key& key() const { return m_key; }
    bool holds_places() const { return m_xy != nullptr; }

    // The rectified image (key width x height, ARGB32) of `photo` (photo size, ARGB32 or RGB32, the
    // latter read as opaque), rows in tiles on the parallel loops; null when its memory is not there.
    // With `keep` the places are stored for later calls; with places already held they are only read.
    // Once places are held, the pixels of a rectified image given back come back to this map as the
    // next image's, already in memory.
    QImage rectify(const QImage& photo, bool keep);

    // A photograph's pixels as rows of B, G, R (3 bytes a pixel, read as opaque) or B, G, R, A (4).
    struct photo_pixels
    {
        const uchar* bits = nullptr;
        std::size_t stride = 0;
        int width = 0;
        int height = 0;
        int bytes_per_pixel = 4;
        bool opaque = true;
    };
    // The same from pixels in memory.
    QImage rectify(const photo_pixels& photo, bool keep);

    struct free_deleter
    {
        void operator()(void* p) const;
    };

private:
    lens_key m_key;
    tilt_rows m_tilt {};
    bool m_tilted = false;
    std::vector<double> m_columns;
    std::unique_ptr<std::int16_t[], free_deleter> m_xy; // integer column and row of each pixel's top-left sample
    std::unique_ptr<std::uint16_t[], free_deleter> m_fraction; // 32 * row fraction + column fraction, in 1/32

    // The pixels of one rectified image no longer used, for the next; shared with the images' cleanup,
    // which may run on any thread and after this map is gone.
    struct spare_pixels
    {
        std::mutex mutex;
        void* data = nullptr;
        std::size_t size = 0;
        bool taking = false; // set once places are held: before, a spare would only hold memory
        ~spare_pixels();
    };
    std::shared_ptr<spare_pixels> m_spare = std::make_shared<spare_pixels>();
};

} // namespace zk::vision
