#include "cloud_grid_split.h"

#include <W5Core/ParallelFor.h>

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrel_split {

intervals grid_intervals(double min, double max, double offset, double size, double overlap)
{
    intervals result;
    if (!(size > 0.0) || !(min <= max) || !std::isfinite(min) || !std::isfinite(max) || !std::isfinite(offset))
        return result;
    const double h = (size - overlap) / 2.0;
    const double w = (size + overlap) / 2.0;
    // The first centre is reached in whole steps, counted rather than walked, so that a far offset
    // costs nothing; the walk then settles it exactly as a step-by-step wrap would.
    double c = offset;
    if (c - h > min)
        c -= std::floor((c - h - min) / size) * size;
    while (c - h > min)
        c -= size;
    if (min > c + h)
        c += std::floor((min - c - h) / size) * size;
    while (min > c + h)
        c += size;
    while (max > c - h) {
        result.emplace_back(std::max(min, c - w), std::min(max, c + w));
        c += size;
    }
    // A box of no extent on this axis still holds its points in one interval.
    if (result.empty())
        result.emplace_back(min, max);
    return result;
}

std::pair<std::size_t, std::size_t> intervals_holding(const intervals& axis, double v)
{
    const auto first = std::lower_bound(
        axis.begin(), axis.end(), v, [](const std::pair<double, double>& i, double x) { return i.second < x; });
    const auto last = std::upper_bound(
        first, axis.end(), v, [](double x, const std::pair<double, double>& i) { return x < i.first; });
    return { static_cast<std::size_t>(first - axis.begin()), static_cast<std::size_t>(last - axis.begin()) };
}

grid make_grid(const Eigen::AlignedBox3d& box, const Eigen::Vector2d& offset, double size, double overlap)
{
    grid g;
    if (box.isEmpty())
        return g;
    g.xs = grid_intervals(box.min().x(), box.max().x(), offset.x(), size, overlap);
    g.ys = grid_intervals(box.min().y(), box.max().y(), offset.y(), size, overlap);
    if (g.xs.empty() || g.ys.empty())
        g = grid {};
    return g;
}

std::vector<std::vector<std::uint32_t>> sort_into_slices(const float* points, std::uint32_t count,
    const Eigen::Affine3d& frame, const grid& g, const std::function<void(std::uint64_t)>& progress)
{
    const std::size_t xcount = g.xs.size();
    std::vector<std::vector<std::uint32_t>> slices(g.slices());
    if (slices.empty())
        return slices;
    const Eigen::Matrix3d r = frame.linear();
    const Eigen::Vector3d t = frame.translation();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (progress && i % 1000 == 0)
            progress(i);
        const float* p = points + 3 * static_cast<std::size_t>(i);
        const Eigen::Vector3d q = r * Eigen::Vector3d(p[0], p[1], p[2]) + t;
        const auto [x0, x1] = intervals_holding(g.xs, q.x());
        if (x0 == x1)
            continue;
        const auto [y0, y1] = intervals_holding(g.ys, q.y());
        for (std::size_t y = y0; y < y1; ++y)
            for (std::size_t x = x0; x < x1; ++x)
                slices[x + y * xcount].push_back(i);
    }
    return slices;
}

Eigen::AlignedBox3d frame_aligned_box(
    const float* points, std::uint32_t count, const Eigen::Affine3d& frame, unsigned threads)
{
    if (threads == 0)
        threads = static_cast<unsigned>(std::max(1, QThreadPool::globalInstance()->maxThreadCount()));
    const unsigned workers = std::max(1u, std::min<unsigned>(threads, count));
    std::vector<Eigen::AlignedBox3d> boxes(workers);
    const Eigen::Matrix3d r = frame.linear();
    const Eigen::Vector3d t = frame.translation();
    // Worker k folds the points k, k + n, k + 2n, ... into its own box. The loop's wait on the GUI
    // thread keeps the event loop running, so the window is redrawn while a large cloud is measured.
    w5std::ParallelFor<>::run(0u, workers, [&](unsigned k) {
        Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
        Eigen::Vector3d hi = Eigen::Vector3d::Constant(-std::numeric_limits<double>::max());
        for (std::uint64_t i = k; i < count; i += workers) {
            const float* p = points + 3 * i;
            const Eigen::Vector3d q = r * Eigen::Vector3d(p[0], p[1], p[2]) + t;
            lo = lo.cwiseMin(q);
            hi = hi.cwiseMax(q);
        }
        boxes[k] = Eigen::AlignedBox3d(lo, hi);
    });
    Eigen::AlignedBox3d box;
    for (const Eigen::AlignedBox3d& b : boxes)
        if (!b.isEmpty())
            box.extend(b);
    return box;
}

std::pair<double, double> default_parameters(double extent)
{
    if (!(extent > 0.0) || !std::isfinite(extent))
        return { 0.0, 0.0 };
    const double c = std::pow(10.0, std::floor(std::log10(extent / 10.0)));
    const double n = std::trunc(extent / 7.0 / c * 4.0) * c * 0.25;
    const double size = std::max(extent / 20.0, std::min(n, extent / 2.0));
    return { size, n / 20.0 };
}

void clamp_parameters(double extent, double& size, double& overlap, double& offsetX, double& offsetY)
{
    if (!(extent > 0.0) || !std::isfinite(extent))
        return;
    if (!(size >= extent / 20.0))
        size = extent / 20.0;
    else if (size > extent / 2.0)
        size = extent / 2.0;
    if (!(overlap >= 0.0))
        overlap = 0.0;
    else if (overlap > size / 5.0)
        overlap = size / 5.0;
    const double h = (size - overlap) / 2.0;
    for (double* v : { &offsetX, &offsetY }) {
        if (!std::isfinite(*v)) {
            *v = 0.0;
            continue;
        }
        // Whole steps first, then the step-by-step wrap, which decides where a value ends.
        if (*v > h)
            *v -= std::floor((*v - h) / size) * size;
        while (*v > h)
            *v -= size;
        if (*v < -h)
            *v += std::floor((-h - *v) / size) * size;
        while (*v < -h)
            *v += size;
    }
}

} // namespace ambrel_split
