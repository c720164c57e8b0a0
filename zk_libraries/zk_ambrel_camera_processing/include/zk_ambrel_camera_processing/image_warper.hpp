#pragma once
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtGui/QImage>

#include <filesystem>
#include <memory>

namespace zk::ambrel_camera_processing {

// Re-projects camera frames with a warp-map file ("warpmap", a JSON header, float32 planes of input
// columns and rows per output pixel). Call open, validate and read_warpmap once; apply_warpmap may
// then run on many threads at the same time.
class ZK_AMBREL_CAMERA_PROCESSING_EXPORT image_warper
{
public:
    explicit image_warper(const std::filesystem::path& path);
    ~image_warper();
    image_warper(const image_warper&) = delete;
    image_warper& operator=(const image_warper&) = delete;

    // Opens read-only at offset 0; true when already open.
    bool open();
    // Checks the magic and reads the JSON header once per opening (opens when needed). A header
    // length that does not fit in the file fails; a header that is not a JSON object passes with an
    // empty header.
    bool validate();
    // Reads the map planes after the header: version "1.0", data format "<f4", positive height and
    // width, depth 1 or 2 and planes that are all in the file. On failure the maps are left as they were.
    bool read_warpmap();
    // The image sampled at the map's positions (bilinear, wrapping around the borders), as an RGB32
    // image of the map's size. Images that are not 32 bits per pixel are converted first. A null image
    // when there is no map or the image is null.
    QImage apply_warpmap(const QImage& image) const;
    int get_warpmap_height() const;
    int get_warpmap_width() const;
    // Closes the file; the maps stay.
    void close();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace zk::ambrel_camera_processing
