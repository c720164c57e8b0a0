#pragma once
#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// A point's radius says something about its neighbourhood when it is a positive, finite spacing;
// only such radii make a supervoxel's threshold. A missing (zero), negative or non-finite radius
// does not.
inline bool change_usable_radius(float radius)
{
    return std::isfinite(radius) && radius > 0.0f;
}

// A point votes in its supervoxel's median, and counts in the area sums of the statistics, when its
// radius is usable and its inspection value is a finite number: a value that is not (no match in
// the other scan) measures nothing.
inline bool change_votes(float radius, float inspection)
{
    return change_usable_radius(radius) && std::isfinite(inspection);
}

// Change detection on a grid cloud: its visible points are split into supervoxels, each supervoxel gets
// a minimum change threshold from the registration error and its points' spacing, and a supervoxel
// changes when the median of its inspection values exceeds that threshold.
class change_detection_processor : public i_change_detection
{
    Q_OBJECT

public:
    using label_t = std::uint32_t;
    using positions_t = std::vector<std::uint32_t>;

    change_detection_processor();
    ~change_detection_processor() override;

    bool prepare(GridPointCloudItem* item) override;
    bool has_partition() const override;
    bool load_points(GridPointCloudItem* item) override;
    bool build_partition() override;
    bool load_inspection(GridPointCloudItem* item, const QString& layer) override;
    change_detection::voters find_voters() const override;
    bool compute_min_thresholds(float meanRegistrationError) override;
    bool compute_change_map() override;
    bool compute_statistics(const std::vector<change_detection::target_area>& areas,
                            const change_detection::color_lut& lut, const QImage& mask, QImage& changeImage,
                            std::vector<change_detection::area_statistics>& statistics) override;

private:
    class impl;
    std::unique_ptr<impl> m_impl;

public:
    // The partition: per supervoxel label the positions (indices among the visible points) of its
    // points, ascending.
    std::unordered_map<label_t, positions_t> spv_map;
    // Minimum change threshold of each supervoxel, metres.
    std::unordered_map<label_t, float> spv_threshold_map;
    // Median inspection value of each supervoxel, metres.
    std::unordered_map<label_t, float> spv_inspection_map;
    // The changing supervoxels with all their positions.
    std::unordered_map<label_t, positions_t> spv_changing_map;

    // The loaded data, read-only, for the statistics and for inspection by callers.
    std::uint32_t grid_width() const;
    std::uint32_t grid_height() const;
    // Cloud index of each position.
    const std::vector<std::uint32_t>& point_indices() const;
    const std::vector<float>& points_radius() const;
    const std::vector<float>& inspections() const;
};

// Publishes processors through the extension system.
class change_detection_processorFactory : public i_change_detection_factory
{
    Q_OBJECT

public:
    change_detection_processorFactory();
    ~change_detection_processorFactory() override;

    i_change_detection* create() override;
};
