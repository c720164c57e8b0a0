#pragma once
#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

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
