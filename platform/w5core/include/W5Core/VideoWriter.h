#pragma once
#include <W5Core/Color.h>
#include <W5Core/w5core_video_export.h>

#include <QString>

#include <memory>
#include <vector>

namespace zk::utils {

// Writes a movie frame by frame: Motion-JPEG in an AVI file. The frames go to a temporary file beside
// the target, which takes the target's name when the writer is destroyed and the file reads back
// with every frame; a movie that could not be finished never replaces an existing file. Used by one
// thread at a time.
class W5CORE_VIDEO_EXPORT video_writer
{
public:
    enum class encoder_type : int { mjpeg = 0 };

    // parameter: the JPEG quality 1-100; 0 means 90.
    video_writer(const QString& path, unsigned width, unsigned height, unsigned fps, unsigned parameter,
        encoder_type encoder);
    ~video_writer();

    video_writer(const video_writer&) = delete;
    video_writer& operator=(const video_writer&) = delete;

    // False when the file cannot be written, a size is 0 or odd, the rate is 0, the quality is above
    // 100 or the encoder is unknown. The quality is checked but has no effect: OpenCV 4.6's FFmpeg
    // encoder takes none.
    bool open();
    // One frame of width x height pixels as the renderer reads them: bytes in blue, green, red, alpha
    // order, bottom row first. False when the writer is not open, the size differs, the disk or the
    // process's file-size limit has no room for the frame, or encoding fails; after an encoding
    // failure every later frame is refused and the file is discarded.
    bool append(const std::vector<zk::color_rgba<unsigned char>>& frame);
    // Writes the file's end, checks that it reads back with every frame and gives it the target's
    // name: true when the movie is there whole. False (logged) when the writer was never opened, a
    // frame failed to encode, there is no room for the end, or the check or the rename fails; the
    // temporary file is then removed and an existing target left as it was. Once finished, later
    // calls give the same answer and append refuses. The destructor finishes a writer not finished.
    bool finish();
    // Drops what was written without touching the target; finish then gives false.
    void discard();

private:
    struct impl;
    std::unique_ptr<impl> m;
};

} // namespace zk::utils
