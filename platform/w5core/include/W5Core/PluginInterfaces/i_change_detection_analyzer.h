#pragma once
#include <W5Core/w5core_export.h>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

class GridPointCloudItem;

// Records passed to and from a change-detection processor.
namespace change_detection {

// One bin of a change colour scale. The first five fields belong to whoever builds the scale and are
// carried unchanged; `count` and `total` are filled per target area by `compute_statistics`.
struct histogram_bin
{
    double lower = 0;   // lower bound of the bin's measures (the builder's)
    double upper = 0;   // upper bound of the bin's measures (the builder's)
    QString label;      // display text (the builder's)
    QString tooltip;    // display text (the builder's)
    std::int32_t index = 0;
    std::int32_t count = 0; // points of the area in the bin
    double total = 0;       // accumulated point area of those points, m²
};

// A rectangle of the change image (grid cells) for which statistics are computed. The processor reads
// only left, top, width and height; name, colour and id are the caller's.
struct target_area
{
    QString name;
    QColor color;
    std::int32_t id = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Distribution of a list of values. Every field is NaN until computed; `mad`, `skewness` and
// `kurtosis` are not computed by the processor and stay NaN.
struct value_statistics
{
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    float min = nan;
    float max = nan;
    float mean = nan;
    float q1 = nan;
    float median = nan;
    float q3 = nan;
    float std_dev = nan;
    float iqr = nan;
    float variance = nan;
    float mad = nan;
    float skewness = nan;
    float kurtosis = nan;
};

// Results for one target area. Areas are in m² (π·r² per point, r the point's "Radius"). A new record
// has NaN floats and zero counts; `compute_statistics` sets the sums (0 when nothing was found) and
// leaves the statistics of a sign without points NaN.
struct area_statistics
{
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<histogram_bin> histogram; // the scale's bins with this area's counts and totals
    std::uint64_t total_samples = 0;      // width × height of the rectangle
    std::uint64_t valid_points = 0;       // points of changing supervoxels inside the rectangle
    std::uint64_t mask_samples = 0;       // those of them under an opaque black mask pixel
    float covered_area = nan;             // summed point area of the valid points, masked included

    struct sign_block
    {
        std::uint64_t count = 0;     // points of this sign (unmasked, painted)
        float weighted_change = nan; // sum of point area × |inspection value|
        float area = nan;            // sum of point area
        value_statistics stats;      // over the |median change| of those points
    } positive, negative;

    value_statistics all; // over the positive and the negative points together
};

// Two-sided colour scale of changes: −maximum … +maximum (metres), n colours per sign from small to
// large magnitude, and 2n bins, n for negative measures followed by n for positive ones.
// Invariants: maximum > 1e-8, n > 1, both colour lists of equal length, 2n bins. A processor refuses
// a scale that breaks them. The member functions are defined by the processor's library
// (cloud_change_analyzer), not by w5core.
struct color_lut
{
    double maximum = 0;
    std::vector<histogram_bin> m_histogram;
    std::vector<QColor> m_positive_seq;
    std::vector<QColor> m_negative_seq;

    // True when the invariants above hold.
    bool is_valid() const;
    // Colour of a measure; `positive` tells the side (the sign bit decides, so −0.0 is negative) and
    // `bin` the bin index: 0 the most negative, n − 1 the smallest negatives, n the smallest positives,
    // 2n − 1 the most positive; measures beyond ±maximum fall into the outermost bins. The scale must
    // be valid.
    QColor measure_to_color(double measure, bool& positive, std::uint64_t& bin) const;
    // Index of the first bin whose upper bound is not below the value (the last bin when none; 0
    // without bins).
    std::size_t get_hist_sup_idx(double value) const;
    // Index of the last bin whose lower bound is not above the value (the first bin when none; 0
    // without bins).
    std::size_t get_hist_inf_idx(double value) const;
};

// What the loaded points can tell: `some` when at least one has a usable radius (a positive, finite
// spacing) and an inspection value that is a number; otherwise whether none has a usable radius or
// none of those that have one has a number.
enum class voters { some, no_usable_radius, no_number };

} // namespace change_detection

// Finds where a grid point cloud has changed, from a signed per-point inspection layer (metres) of the
// same cloud. Its user sets the three parameters, then calls, in this order, `prepare`,
// `load_inspection`, `compute_min_thresholds`, `compute_change_map` and `compute_statistics`;
// `load_inspection` and the later steps may be repeated without a new `prepare`. Every operation runs
// to completion on the caller's thread (using worker threads inside) and reports failure with false
// and a log line; none shows a message box. One processor must not be used from two threads at once.
// Processors come from an `i_change_detection_factory`.
class W5CORE_EXPORT i_change_detection : public QObject
{
    Q_OBJECT

public:
    explicit i_change_detection(QObject* parent = nullptr)
        : QObject(parent)
    { }
    ~i_change_detection() override = default;

    // A cloud or inspection layer with fewer visible points is refused.
    std::uint32_t m_min_visible_points = 1000;
    // Nearest neighbours collected per point for the supervoxel adjacency (at most the point count).
    std::int32_t m_neighbours = 16;
    // Seed spacing of the supervoxel clustering, metres.
    double m_supervoxel_resolution = 0.1;
    // When set, a flag that another thread may raise while an operation runs: `prepare` and
    // `build_partition` then stop within their neighbour search or their supervoxel clustering and
    // give false. Null: never stopped.
    const std::atomic<bool>* m_cancel_request = nullptr;

    // Loads the visible points of the item's grid cloud with their "Inclination" and "Radius" layers
    // and partitions them into supervoxels; discards everything of an earlier partition first.
    virtual bool prepare(GridPointCloudItem* item) = 0;
    // True when a partition exists.
    virtual bool has_partition() const = 0;
    // `prepare` in its two halves, for a caller that reads the cloud on the thread where it may change
    // and builds the partition on another: `load_points` discards everything of an earlier partition
    // and copies what the processor needs of the cloud (its only reading of it for the partition);
    // `build_partition` then finds the neighbours and the supervoxels without the cloud.
    // `load_inspection` may come between the two. `prepare` is the one followed by the other.
    virtual bool load_points(GridPointCloudItem* item) = 0;
    virtual bool build_partition() = 0;
    // Loads the named 1-float layer of the cloud that `prepare` loaded. Another cloud, a missing layer
    // or a layer of another type gives false.
    virtual bool load_inspection(GridPointCloudItem* item, const QString& layer) = 0;
    // After `load_points` (or `prepare`) and `load_inspection`: whether any loaded point votes, read
    // from the processor's own copies.
    virtual change_detection::voters find_voters() const = 0;
    // Gives every supervoxel its minimum change threshold from the mean registration error (metres;
    // not finite: 1 mm) and the spacing of its points.
    virtual bool compute_min_thresholds(float meanRegistrationError) = 0;
    // Marks as changing every supervoxel whose median inspection value exceeds its threshold.
    virtual bool compute_change_map() = 0;
    // Paints the change image (grid width × height, ARGB32 premultiplied, transparent where nothing
    // changed) and computes the statistics of each target area; pixels of `mask` that are opaque black
    // mask points out of the distributions. False for an invalid colour scale or change-map entries
    // without threshold or median.
    virtual bool compute_statistics(const std::vector<change_detection::target_area>& areas,
                                    const change_detection::color_lut& lut, const QImage& mask,
                                    QImage& changeImage,
                                    std::vector<change_detection::area_statistics>& statistics) = 0;
};

#include <W5Core/PluginInterfaces/i_change_detection_factory.h>
