#pragma once

#include <Eigen/Core>

#include <cstdint>

class UnstructuredPointCloud;

namespace Ambrel {

// The distance mask of the tag georeferencing dialog on a cloud's point status words: points farther
// than a radius from a target are hidden (bit 10) and marked as masked (bit 16). Only the points the mask
// hid become visible again: a point hidden before (bit 10 without bit 16) stays hidden through every
// update, reset and restore.
class TargetDistanceMask
{
public:
    static constexpr std::uint32_t hiddenBit = 0x00000400u;
    static constexpr std::uint32_t maskedBit = 0x00010000u;
    static constexpr std::uint32_t maskBits = 0xFFFF0000u;

    // Hides the points farther than radius (metres) from the target (local coordinates); a point at
    // the radius or nearer is unmasked. The squared distance is taken in single precision, with the
    // target rounded to it, and compared with the squared radius in double precision.
    static void update(UnstructuredPointCloud& cloud, const Eigen::Vector3d& targetLocal, double radius);
    // Unmasks every point and marks the binaries modified.
    static void reset(UnstructuredPointCloud& cloud);
    // Shows again the points the mask hid, clears their mask bits, marks the binaries modified and
    // recomputes the bounding box; returns how many points it showed.
    static std::uint32_t restoreHiddenPoints(UnstructuredPointCloud& cloud);
};

} // namespace Ambrel
