#pragma once
// Cell selection behind the 3D density levelling: at most one point per cubic cell, chosen by a
// sampling strategy, with a lock-free collect pass (one candidate buffer per worker) and a reduce
// pass (one cell map per partition of the cells).
#include <Eigen/Geometry>

#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

class UnstructuredPointCloud;
class W5Thread;

namespace zk::filters::detail {

// The translated reason a cloud of the run could not be read; thrown like the confidence-layer
// messages, and told apart from them by its type.
struct unreadable_cloud : QString
{
    explicit unreadable_cloud(const QString& text)
        : QString(text)
    { }
};

struct indexing_control
{
    const std::atomic<bool>* canceled;
    // Receives the progress percentages.
    W5Thread* progress;
};

// Many clouds (created, not loaded) in one grid whose frame is world_to_grid applied to the global
// frame; each cloud is loaded for its passes and unloaded after them. Returns (point, cloud) pairs;
// empty after a cancel or for a strategy other than 0, 1 and 2. A cloud without a usable
// "Confidence" layer under max_confidence throws the translated message as a QString; a cloud that
// cannot be loaded throws unreadable_cloud.
std::vector<std::pair<std::uint32_t, std::uint32_t>> index_clouds(int strategy,
    const std::vector<UnstructuredPointCloud*>& clouds, double cell_size,
    const Eigen::Affine3d& world_to_grid, const indexing_control& control);

// One loaded cloud in its own coordinates, in single precision. Returns point indices.
std::vector<std::uint32_t> index_cloud(
    int strategy, UnstructuredPointCloud* cloud, double cell_size, const indexing_control& control);

} // namespace zk::filters::detail
