#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/ProcessManager.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

class GridPointCloud;
class UnstructuredPointCloud;

namespace zk {

// (r, theta, phi) of a point: r = |p|, theta = acos(z / r), phi = atan2(y, x). No guard for r = 0.
ZK_ALGORITHMS_EXPORT std::tuple<double, double, double> cartesian_to_spherical(double x, double y, double z);

} // namespace zk

namespace zk::algorithms {

class cloud_structurer;

// The job variant's jobs (internal to the library: structurer_job.hpp).
class structurer_job;

// Bins the points of a terrestrial scan (scanner at the origin) into an angular grid, one point per
// cell. The single-threaded variants choose the extent from the data or a user interval; the job
// variant takes the grid from the caller and runs on the manager's thread. Every variant refuses,
// with an error logged and no grid made, an extent it cannot build (no valid point, an interval
// that is empty or crosses the +-180 degree seam, steps that are not positive, a grid too large).
class ZK_ALGORITHMS_EXPORT cloud_structurer : public ProcessManager
{
    Q_OBJECT

public:
    cloud_structurer();
    ~cloud_structurer() override;

    // Degrees.
    void set_angular_interval(const double& horizontal_min, const double& horizontal_max,
        const double& vertical_min, const double& vertical_max);
    void set_angular_interval_specified(bool horizontal, bool vertical);

    // Steps in radians. A new grid owned by the caller, or null when the extent is refused. The
    // source is only read: points within 1 mm of the scanner are left out of the grid.
    GridPointCloud* give_structure_single_threaded(
        UnstructuredPointCloud* source, const double& horizontal_step, const double& vertical_step);
    GridPointCloud* give_structure_single_threaded_use_points_in_same_cell(
        UnstructuredPointCloud* source, const double& horizontal_step, const double& vertical_step);

    // Starts the job variant and returns at once; wait for the thread, then detach_result. False
    // (nothing started) for parameters it cannot build a grid from.
    bool give_structure(UnstructuredPointCloud* source, int width, int height, double azimuth_start,
        double elevation_start, double step);
    // The finished grid (the caller owns it) and the structurer lets go of it. Null when nothing
    // was built or the run was canceled.
    GridPointCloud* detach_result();

    // The largest grid any variant builds, in cells.
    static constexpr std::int64_t max_cells = std::int64_t(1) << 28;

private:
    friend class structurer_job;

    struct binning;
    bool prepare_binning(UnstructuredPointCloud* source, double horizontal_step, double vertical_step, binning& b);
    GridPointCloud* make_result(const binning& b);
    void copy_layers(const binning& b, std::uint32_t source_index, std::uint32_t cell);
    GridPointCloud* finish(binning& b, std::uint64_t discarded);
    void run_job(int index);
    void discard_jobs();

    UnstructuredPointCloud* m_source = nullptr;
    GridPointCloud* m_result = nullptr;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    double m_azimuth_start = 0.0;
    double m_elevation_start = 0.0;
    double m_step = 0.0;
    double m_inverse_step = 0.0;
    bool m_horizontal_specified = false;
    bool m_vertical_specified = false;
    double m_horizontal_min = -180.0;
    double m_horizontal_max = 180.0;
    double m_vertical_min = -90.0;
    double m_vertical_max = 90.0;

    // Job variant: one claim per cell, so that each cell takes one whole point, and the layers
    // copied byte for byte.
    struct layer_bytes
    {
        const unsigned char* from = nullptr;
        unsigned char* to = nullptr;
        std::size_t size = 0;
    };
    std::unique_ptr<std::atomic<std::uint8_t>[]> m_claims;
    std::vector<layer_bytes> m_job_layers;
    std::vector<std::unique_ptr<structurer_job>> m_jobs;
};

} // namespace zk::algorithms
