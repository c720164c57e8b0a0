#pragma once
// Post-processing of the clouds of a survey import: one job per cloud that has a trajectory, running
// the enabled filters in a fixed order on a working copy read from the cloud's file.

#include <Eigen/Geometry>

#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ColorType;
class Flythrough;
class UnstructuredPointCloud;
namespace zk::job_system {
class job_handler;
struct job_unit_t;
} // namespace zk::job_system

namespace zk::ambrel {

struct survey_result_helper;

// What the import dialog chose, copied into every job.
struct survey_processing_options
{
    bool denoise = false;
    bool outliers = false;
    bool statistical_outliers = false;
    bool normals = false;
    bool radius = false;
    bool reflectance_3d = false;
    bool hide_black_points = false;
    // Metres; absent when the clouds were read without voxel merging.
    std::optional<float> voxel_size;
    bool keep_voxel_count = false;
};

// How many of the seven steps are switched on: the task count of a job.
int enabled_step_count(const survey_processing_options& options);

// One unit per cloud of the record's survey whose trajectory item has a flythrough, in the survey's
// cloud order. Runs on the GUI thread: the clouds' tree items are unloaded here, and what the jobs need
// of the tree (file paths, a copy of each trajectory) is taken here, so the jobs touch no tree item.
// Each unit that passes all its steps uninterrupted adds one to finished, when given.
std::vector<zk::job_system::job_unit_t> prepare_process_survey(const survey_processing_options& options,
    survey_result_helper* result, std::shared_ptr<std::atomic<int>> finished = {});

// The neighbourhood of the normal estimation for a voxel size in metres (0: no voxel merging), in
// the single precision in which the import's options hold it.
int normals_neighbourhood_size(float voxelSize);

// Each step takes the working cloud; true on success. The cloud is loaded by the step when needed.
bool hide_black_points_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler);
bool normals_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler, double voxelSize,
    const Flythrough* flythrough);
bool compute_radius_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler, double voxelSize);
bool reflectance_3d_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler);

// The "3D Reflectance" layer ("3b"): the reflectance mapped to grey over its range, darkened where the
// normal leans away from the vertical (|n_z| * 0.6 + 0.4), so that the shape shows through. Null when a
// layer cannot be read or the counts differ.
std::unique_ptr<ColorType> make_3d_reflectance(ColorType* reflectance, ColorType* inclination);

// Turns the normals of the loaded cloud's "Inclination" layer toward the scanner position on the
// trajectory at each point's "Timestamps" time: a normal facing away (positive dot product with the
// scanner-to-point direction, in global coordinates) is negated. Parallel over the points. False when
// interrupted (some normals may then be turned, none is saved) or when a layer is missing.
bool orient_normals_toward_trajectory(
    UnstructuredPointCloud* cloud, const Flythrough& flythrough, zk::job_system::job_handler* handler);

} // namespace zk::ambrel
