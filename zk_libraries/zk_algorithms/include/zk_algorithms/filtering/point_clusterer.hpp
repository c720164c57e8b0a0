#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Thread.h>

#include <tl/expected.hpp>

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>

class UnstructuredPointCloud;

namespace zk::filters {

// Evens out the 3D point density of one or several cloud files: a grid of cubic cells over all their
// points keeps at most one point per cell, chosen by a sampling strategy; the kept points of every
// cloud, with the chosen layers, are merged into one cloud saved under the output path. Runs on the
// calling thread; the W5Thread base (never started) publishes the progress in percent and the
// caller's Cancel reaches `cancel` while the indexing pumps events.
class ZK_ALGORITHMS_EXPORT point_clusterer : public W5Thread
{
    Q_OBJECT

public:
    struct level_3d_parameters
    {
        enum sampling_strategy : int {
            first_point = 0,
            closest_to_center = 1,
            max_confidence = 2,
        };

        QStringList input_files;
        QString output_path;
        // Cell edge in metres.
        double cell_size;
        std::unordered_set<std::string> layer_names;
        sampling_strategy strategy;
    };
    using sampling_strategy = level_3d_parameters::sampling_strategy;

    point_clusterer();
    ~point_clusterer() override;

    // Writes the levelled cloud to output_path. Fails with the reason when nothing could be written:
    // user_canceled after a cancel during the indexing, wrong_parameters for a cell size that is not
    // positive or an empty file list, failed_to_load_scan for a file that is not a readable cloud,
    // confidence_layer_missing when max_confidence finds no usable "Confidence" layer, or the error of
    // the copy, merge or save.
    tl::expected<void, std::error_code> level_3d_density(const QStringList& input_files,
        const QString& output_path, double cell_size, const std::unordered_set<std::string>& layer_names,
        sampling_strategy strategy);
    tl::expected<void, std::error_code> level_3d_density(const level_3d_parameters& parameters);

    // May be called from another thread or from an event handler while a run pumps events.
    void cancel();
    // True when the last run was stopped by a cancel.
    bool was_canceled() const;

    // The drawable points of the files merged (no levelling) and saved under output_path; null when
    // nothing could be merged. The caller owns the result.
    std::unique_ptr<UnstructuredPointCloud> aggregate_and_save(const QStringList& input_files,
        const QString& output_path, const std::unordered_set<std::string>& layer_names, int unused);

    class impl;

private:
    std::unique_ptr<impl> d;
};

} // namespace zk::filters
