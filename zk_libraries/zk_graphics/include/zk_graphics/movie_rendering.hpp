#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <optional>

namespace zk::graphics {

// The frames of a fly-through movie: frame i (0 .. count - 1) shows the camera at arc length
// i x length / count, so the last frame stops one step short of the path's end.
struct movie_frames
{
    unsigned count = 0;
    double length = 0.0;

    double arc_length(unsigned frame) const { return double(frame) * length / double(count); }
};

// count = fps x (length / speed), truncated. None when the speed is not positive and finite, the
// length is negative or not finite, or fewer than one frame (or more than an unsigned can count) result.
ZK_GRAPHICS_EXPORT std::optional<movie_frames> movie_frames_of(double length, double speed, unsigned fps);

} // namespace zk::graphics
