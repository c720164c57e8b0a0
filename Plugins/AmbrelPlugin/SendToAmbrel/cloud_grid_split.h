#pragma once
// The grid of a cloud split in the horizontal plane of a frame, and the sorting of the points into its
// slices. No GUI and no tree items: the panel's split and the benchmark use the same code.

#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ambrel_split {

// Closed intervals [start, end], sorted by start and by end at once.
using intervals = std::vector<std::pair<double, double>>;

// The intervals along one axis: slice centres s apart with one at offset, each slice s + o wide and
// clipped to [min, max]. Empty when s is not positive or the range is empty.
intervals grid_intervals(double min, double max, double offset, double size, double overlap);

// The first and one past the last interval that hold v (bounds inclusive).
std::pair<std::size_t, std::size_t> intervals_holding(const intervals& axis, double v);

struct grid
{
    intervals xs;
    intervals ys;
    std::size_t slices() const { return xs.size() * ys.size(); }
};

grid make_grid(const Eigen::AlignedBox3d& box, const Eigen::Vector2d& offset, double size, double overlap);

// Point indices of every slice (index x + y * xcount), in storage order. progress, when given, gets
// the number of points handled before every 1000th point.
std::vector<std::vector<std::uint32_t>> sort_into_slices(const float* points, std::uint32_t count,
    const Eigen::Affine3d& frame, const grid& g, const std::function<void(std::uint64_t)>& progress = {});

// The box of the frame applied to every point, computed by min(threads, count) workers on their own
// threads (threads 0: the global thread pool's maximum), waited for with the event loop running.
Eigen::AlignedBox3d frame_aligned_box(
    const float* points, std::uint32_t count, const Eigen::Affine3d& frame, unsigned threads = 0);

// The default block size and overlap for a horizontal extent e (both 0 when e is not positive).
std::pair<double, double> default_parameters(double extent);

// Clamps the block size to [e / 20, e / 2], the overlap to [0, size / 5], and wraps the offsets by
// whole steps towards [-(s - o) / 2, (s - o) / 2]. Nothing is changed for a non-positive extent.
void clamp_parameters(double extent, double& size, double& overlap, double& offsetX, double& offsetY);

} // namespace ambrel_split
