// The change image and the statistics of the target areas.
#include "change_detection_analyzer.hpp"
#include "change_value_statistics.hpp"

#include <W5Core/ParallelFor.h>
#include <W5Core/Stopwatch.h>

#include <zk_math/constants.hpp>
#include <zk_utils/log_source.hpp>

#include <QRect>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>

// The source string is fixed to the analyzer's path, so messages from this file are logged under
// that name and not under this file's own.
#define CHANGE_STATISTICS_LOG(level, ...)                                                                    \
    ZK_LOG_FROM("Plugins/cloud_change_plugin/change_detection_analyzer", level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

// What one worker gathers for one target area.
struct area_accumulator
{
    QRect rect;
    // Starts as a copy of the colour scale's bins, so the bin number returned by measure_to_color
    // indexes it directly. Here a bin's total adds up disc areas, not change values.
    std::vector<change_detection::histogram_bin> histogram;
    std::uint64_t total_samples = 0;
    std::uint64_t valid_points = 0;
    // Masked points are counted here and in valid_points as well, so the two counts overlap.
    std::uint64_t mask_samples = 0;
    // Sums the discs of all voting points in the rectangle, including masked ones and those of
    // supervoxels whose change stays within the threshold.
    float covered_area = 0;

    struct sign
    {
        // One entry per point, holding the magnitude of its supervoxel's change: a supervoxel with
        // 30 counted points adds the same number 30 times, so large supervoxels weigh more in the
        // statistics.
        std::vector<float> values;
        std::uint64_t count = 0;
        float weighted_change = 0;
        float area = 0;
    } positive, negative;
};

// Appends the values and adds the sums. The order of the merged values depends on how the
// supervoxels were shared among the workers, so nothing may rely on it.
void change_merge_sign(area_accumulator::sign& into, area_accumulator::sign& from)
{
    into.values.insert(into.values.end(), from.values.begin(), from.values.end());
    into.count += from.count;
    into.weighted_change += from.weighted_change;
    into.area += from.area;
}

} // namespace

// Checks its inputs first, then lets workers paint the supervoxels and fill private accumulators,
// and finally merges these into one result per area, in the order of the areas. On false, the
// image is fully transparent and the statistics are empty. Without areas the image is still
// painted and the result is true.
bool change_detection_processor::compute_statistics(const std::vector<change_detection::target_area>& areas,
    const change_detection::color_lut& lut, const QImage& mask, QImage& changeImage,
    std::vector<change_detection::area_statistics>& statistics)
{
    // At least 1, so that accumulators.front() exists in the merge below.
    const int threads = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    const std::uint32_t width = grid_width();
    const std::uint32_t height = grid_height();

    // The format is premultiplied, which is why each colour goes through qPremultiply before it is
    // written. A new QImage has uninitialised pixels, hence the fill.
    changeImage = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
    changeImage.fill(0);
    statistics.clear();

    if (!lut.is_valid()) {
        CHANGE_STATISTICS_LOG(log_level::error,
            "Colour scale refused: it needs a maximum above 0, at least two colours per sign, as many "
            "negative as positive colours and two bins per colour pair (maximum {}, {} positive and {} "
            "negative colours, {} bins)",
            lut.maximum, lut.m_positive_seq.size(), lut.m_negative_seq.size(), lut.m_histogram.size());
        return false;
    }
    // Every changing supervoxel needs its threshold and median: maps of another run are refused.
    for (const auto& entry : spv_changing_map) {
        // The workers read both maps with at(), which would throw inside the parallel loop if a
        // label were missing.
        if (!spv_threshold_map.contains(entry.first) || !spv_inspection_map.contains(entry.first)) {
            CHANGE_STATISTICS_LOG(log_level::error,
                "Changing supervoxel {} has no threshold or median: the change map is not of this partition",
                entry.first);
            return false;
        }
    }
    const auto& indices = point_indices();
    const auto& radii = points_radius();
    const auto& values = inspections();
    for (const auto& entry : spv_changing_map) {
        for (const std::uint32_t p : entry.second) {
            // The parallel loop indexes these three arrays without further checks, so a position
            // has to lie within the shortest of them.
            if (p >= indices.size() || p >= radii.size() || p >= values.size()) {
                CHANGE_STATISTICS_LOG(log_level::error,
                    "Changing supervoxel {} lists position {} beyond the {} loaded points", entry.first, p,
                    std::min({ indices.size(), radii.size(), values.size() }));
                return false;
            }
        }
    }

    // The mask read as 32-bit ARGB; a pixel outside it is unmasked.
    const QImage maskArgb = mask.isNull() ? QImage() : mask.convertToFormat(QImage::Format_ARGB32);
    const auto mask_at = [&maskArgb](std::uint32_t u, std::uint32_t v) -> QRgb {
        // A null mask has width and height 0, so each lookup ends here and no point counts as
        // masked.
        if (u >= static_cast<std::uint32_t>(maskArgb.width()) || v >= static_cast<std::uint32_t>(maskArgb.height()))
            return 0;
        return reinterpret_cast<const QRgb*>(maskArgb.constScanLine(static_cast<int>(v)))[u];
    };

    // One row per worker and one accumulator per area in each row: workers add to their own row
    // only, so the sums need no lock.
    std::vector<std::vector<area_accumulator>> accumulators(static_cast<std::size_t>(threads));
    for (auto& worker : accumulators) {
        worker.reserve(areas.size());
        for (const auto& area : areas) {
            area_accumulator accumulator;
            accumulator.rect = QRect(area.left, area.top, area.width, area.height);
            // The merge adds up these copies on top of another copy, so any count already in the
            // scale's bins would be added once per worker and once more for the total.
            accumulator.histogram = lut.m_histogram;
            worker.push_back(std::move(accumulator));
        }
    }

    // Fetched once before the loop, because the non-const bits() may detach the image; the workers
    // then write through the plain pointer.
    uchar* const imageBits = changeImage.bits();
    const qsizetype bytesPerLine = changeImage.bytesPerLine();
    constexpr float tolerance = zk::math::constants<float>::ZERO_TOLERANCE;
    constexpr float pi = zk::math::constants<float>::PI;

    W5Stopwatch stopwatch;
    stopwatch.start();
    w5std::WhileShapedParallelFor::run(spv_changing_map.cbegin(), spv_changing_map.cend(),
        [&](auto it, int t) {
            const label_t label = it->first;
            const float threshold = spv_threshold_map.at(label);
            const float change = spv_inspection_map.at(label);
            QColor color(0, 0, 0, 0);
            bool positive = false;
            std::uint64_t bin = 0;
            // Decided once per supervoxel from its median, whatever the sign: with a threshold of
            // 0.05, a change of -0.12 leaves 0.07 and is painted, while 0.04 is not.
            const bool paints = std::fabs(change) - threshold > tolerance;
            if (paints)
                color = lut.measure_to_color(change, positive, bin);
            const QRgb pixel = qPremultiply(color.rgba());
            const float magnitude = std::fabs(change);
            auto& worker = accumulators[static_cast<std::size_t>(t)];
            for (const std::uint32_t p : it->second) {
                const float x = std::fabs(values[p]);
                const float r = radii[p];
                // A point that does not vote adds no disc: its radius or its value measures nothing.
                const bool votes = change_votes(r, values[p]);
                // The point stands for a disc of its radius: 0.1 gives an area of about 0.0314.
                const float a = votes ? r * pi * r : 0.0f;
                // Weighted by the point's own value, whereas the sign, the bin and the stored
                // magnitude come from the supervoxel's median.
                const float weighted = votes ? a * x : 0.0f;
                const std::uint32_t i = indices[p];
                // The grid is stored row by row: with a width of 10, index 25 is column 5, row 2.
                // A width of 0 would divide by zero.
                const std::uint32_t u = width == 0 ? 0 : i % width;
                const std::uint32_t v = width == 0 ? 0 : i / width;
                if (paints && u < width && v < height)
                    reinterpret_cast<QRgb*>(imageBits + static_cast<qsizetype>(v) * bytesPerLine)[u] = pixel;
                const QRgb m = mask_at(u, v);
                const QPoint at(static_cast<int>(u), static_cast<int>(v));
                // Areas may overlap; a point then counts in each one that contains it.
                for (auto& accumulator : worker) {
                    if (!accumulator.rect.contains(at))
                        continue;
                    accumulator.covered_area += a;
                    // Only opaque black masks a point. It still adds to the covered area, but not
                    // to the histogram or to either sign.
                    if (m == 0xff000000u) {
                        ++accumulator.mask_samples;
                        ++accumulator.valid_points;
                        continue;
                    }
                    ++accumulator.valid_points;
                    if (!paints)
                        continue;
                    auto& histogramBin = accumulator.histogram[bin];
                    ++histogramBin.count;
                    histogramBin.total += static_cast<double>(a);
                    auto& side = positive ? accumulator.positive : accumulator.negative;
                    ++side.count;
                    side.weighted_change += weighted;
                    side.area += a;
                    side.values.push_back(magnitude);
                }
            }
        });
    stopwatch.stop();
    CHANGE_STATISTICS_LOG(log_level::debug, "Parallel pos/neg stat and changing_map image processing took: {}",
        stopwatch.elapsedTimeString().toStdString());

    std::vector<area_accumulator> merged;
    if (threads > 0 && !areas.empty()) {
        merged.reserve(areas.size());
        for (std::size_t k = 0; k < areas.size(); ++k) {
            const QRect rect = accumulators.front()[k].rect;
            CHANGE_STATISTICS_LOG(log_level::debug, "{}> (w,h) = ({}, {})", k, rect.width(), rect.height());
            area_accumulator total;
            total.rect = rect;
            // The full size of the area in pixels, even where it reaches beyond the grid. Both
            // sides are widened before multiplying, since 70000 by 70000 would overflow an int.
            total.total_samples = static_cast<std::uint64_t>(std::max(0, areas[k].width))
                * static_cast<std::uint64_t>(std::max(0, areas[k].height));
            total.histogram = lut.m_histogram;
            for (auto& worker : accumulators) {
                area_accumulator& part = worker[k];
                // Both histograms are copies of the same scale, so they have equal sizes and
                // matching bins.
                for (std::size_t b = 0; b < total.histogram.size(); ++b) {
                    total.histogram[b].count += part.histogram[b].count;
                    total.histogram[b].total += part.histogram[b].total;
                }
                total.valid_points += part.valid_points;
                total.mask_samples += part.mask_samples;
                total.covered_area += part.covered_area;
                change_merge_sign(total.positive, part.positive);
                change_merge_sign(total.negative, part.negative);
            }
            merged.push_back(std::move(total));
        }
    }

    for (auto& area : merged) {
        change_detection::area_statistics result;
        result.histogram = area.histogram;
        result.total_samples = area.total_samples;
        result.valid_points = area.valid_points;
        result.mask_samples = area.mask_samples;
        result.covered_area = area.covered_area;
        result.positive.weighted_change = area.positive.weighted_change;
        result.positive.area = area.positive.area;
        result.negative.weighted_change = area.negative.weighted_change;
        result.negative.area = area.negative.area;
        std::vector<float> all;
        all.reserve(area.positive.values.size() + area.negative.values.size());
        all.insert(all.end(), area.positive.values.begin(), area.positive.values.end());
        all.insert(all.end(), area.negative.values.begin(), area.negative.values.end());
        // A sign without values keeps its default count and statistics, so extract_stats is not
        // called with an empty list.
        if (!area.positive.values.empty()) {
            result.positive.count = area.positive.count;
            result.positive.stats = change_detection::extract_stats(area.positive.values);
        }
        if (!area.negative.values.empty()) {
            result.negative.count = area.negative.count;
            result.negative.stats = change_detection::extract_stats(area.negative.values);
        }
        if (!all.empty())
            result.all = change_detection::extract_stats(all);
        statistics.push_back(std::move(result));
    }
    for (std::size_t k = 0; k < statistics.size(); ++k) {
        CHANGE_STATISTICS_LOG(log_level::debug, "Target area id {}> total samples: {}, valid points: {}, mask samples: {}",
            k, statistics[k].total_samples, statistics[k].valid_points, statistics[k].mask_samples);
    }
    return true;
}
