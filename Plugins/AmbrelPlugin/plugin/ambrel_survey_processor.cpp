// The post-processing job of each cloud of a survey import, its steps, and the orientation of the
// normals toward the scanner's path.

#include "ambrel_survey_processor.h"

#include "AmbrelCommands.h"

#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/ColorType.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Trajectory.h>

#include <zk_algorithms/filtering/ambrel_noise_remover.hpp>
#include <zk_algorithms/filtering/outlier_remover.hpp>
#include <zk_algorithms/filtering/point_radius.hpp>
#include <zk_algorithms/filtering/statistical_outliers_remover.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>

#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#define AMBREL_PROCESSOR_LOG(level, ...)                                                                     \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::ambrel {

namespace {

using zk::utils::logging::log_level;

// Progress and stop requests are looked at once per this many points.
constexpr std::uint32_t kProgressStride = 10000;
// Status bit of a point hidden because it is black.
constexpr std::uint32_t kHiddenBlackPoint = 0x200;

QString step_text(const char* text)
{
    return QCoreApplication::translate("ambrel_survey_processor", text);
}

// The handler may be null here, in progress and in interrupted, so the steps can also run without
// a job queue around them.
void announce(zk::job_system::job_handler* handler, const QString& title, int steps)
{
    if (handler)
        handler->notify_task(title, steps);
}

void progress(zk::job_system::job_handler* handler)
{
    if (handler)
        handler->notify_task_progress(1);
}

bool interrupted(const zk::job_system::job_handler* handler)
{
    return handler && handler->is_interruption_requested();
}

int progress_units(const UnstructuredPointCloud* cloud)
{
    return static_cast<int>(cloud->getNumPoints() / kProgressStride);
}

// The position of Trajectory::interpolateTime at a time, without the orientation the pass does not
// use. hint is the segment of the previous call of the same thread: points come in time order, so the
// next time usually falls in the same segment.
Eigen::Vector3d position_at(const Trajectory& trajectory, double t, std::size_t& hint)
{
    const std::vector<KeyPair>& samples = trajectory.getDataToFit();
    const auto& segments = trajectory.getPosSpline().segments;
    if (samples.empty())
        return Eigen::Vector3d::Zero();
    // Written as !(t > first) so that a NaN time lands here too and gives the first position
    // instead of reaching the search. Times before the path starts, or a path without segments,
    // also give the first position.
    if (samples.size() == 1 || !(t > samples.front().time) || segments.empty())
        return samples.front().position;
    if (t >= samples.back().time)
        return samples.back().position;
    // Segments are half-open: a time equal to t1 belongs to the next one. The hint is only a
    // shortcut; when it does not contain t, the search below replaces it, so any starting value
    // gives a correct result.
    if (hint >= segments.size() || t < segments[hint].t0 || t >= segments[hint].t1) {
        // Finds the first segment that ends after t, which requires the segments to be sorted by
        // time. With segments 0 to 2, 2 to 5 and 5 to 9, t = 2 gives index 1, because the first
        // segment's end is not after 2.
        const auto it = std::upper_bound(
            segments.begin(), segments.end(), t, [](double v, const auto& s) { return v < s.t1; });
        // If no segment ends after t, the search returns the end position, which is limited here
        // to the last valid index.
        hint = std::min<std::size_t>(std::size_t(it - segments.begin()), segments.size() - 1);
    }
    const auto& segment = segments[hint];
    // The segment is evaluated at a position between 0 and 1. For t = 3 in a segment starting at 2
    // with an inverse span of 1/3, that is 1/3. The clamp keeps a time in a gap, or a rounding
    // error, from extrapolating the curve.
    return segment.at(std::clamp((t - segment.t0) * segment.inverse_span, 0.0, 1.0));
}

// What one job needs, taken on the GUI thread before the queue starts.
struct survey_cloud_work
{
    // Guarded because the user may delete the item while the queue runs. The job does not
    // dereference it; only the call posted to the GUI thread does, after testing it.
    QPointer<UnstructuredPointCloudItem> item;
    QPointer<AmbrelSurveyItem> survey;
    survey_processing_options options;
    QString file;
    // A copy of the cloud's trajectory with its global pose: the tree's flythrough belongs to the GUI
    // thread and may be edited or removed while the queue runs.
    std::shared_ptr<const Flythrough> flythrough;
    // May be null, in which case the finished jobs are simply not counted.
    std::shared_ptr<std::atomic<int>> finished;
};

// The tree's copy of the cloud re-reads the description the job left, on the GUI thread. Posted
// before the queue's end is, so it has run when the import's finishing step runs.
void refresh_tree_copy(const QPointer<UnstructuredPointCloudItem>& item)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // The lambda holds its own copy of the guarded pointer and tests it when it runs, since the
    // item can be deleted between posting and running.
    QMetaObject::invokeMethod(
        app,
        [item] {
            if (!item)
                return;
            if (Model* model = item->getModel()) {
                // Loading comes first so that the save below writes back the description left by
                // the job and not the older one held by the tree.
                model->loadXML();
                item->updateProperties();
                model->saveXML();
            }
        },
        Qt::QueuedConnection);
}

} // namespace

// Builds a grey layer with three bytes per point: the reflectance scaled to 0..1, darkened by how
// far the normal tilts away from the z axis. Returns null if a layer cannot be read, the point
// counts differ, the inclination has fewer than three channels or the memory cannot be allocated.
std::unique_ptr<ColorType> make_3d_reflectance(ColorType* reflectance, ColorType* inclination)
{
    if (inclination->getNumChannels() < 3 || !reflectance->readData() || !inclination->readData())
        return nullptr;
    const std::uint32_t n = reflectance->getNumPoints();
    if (inclination->getNumPoints() != n)
        return nullptr;
    double lo = reflectance->getMinValue();
    double hi = reflectance->getMaxValue();
    // The stored range is used only if it is finite and not empty. The negated comparison also
    // catches NaN bounds. Otherwise the range is computed from the finite values.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) {
        // Starting from plus and minus infinity lets the first finite value replace both bounds.
        // If there is none, hi stays below lo and the span becomes 0.
        lo = std::numeric_limits<double>::infinity();
        hi = -lo;
        for (std::uint32_t i = 0; i < n; ++i) {
            const double v = reflectance->cast<double>(i);
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    // A span of 0 means constant or unusable reflectance. The loop below then writes black for
    // each point instead of dividing by zero.
    const double span = hi > lo ? hi - lo : 0.0;
    auto layer = std::make_unique<ColorType>(layername::REFLECTANCE_3D, QStringLiteral("3b"));
    if (!layer->allocateData(n))
        return nullptr;
    auto* out = static_cast<std::uint8_t*>(layer->readData());
    for (std::uint32_t i = 0; i < n; ++i) {
        const double v = reflectance->cast<double>(i);
        const double grey = span > 0.0 && std::isfinite(v) ? std::clamp((v - lo) / span, 0.0, 1.0) : 0.0;
        // The absolute value makes the shade independent of which way the normal points, so
        // flipping normals does not change this layer.
        const double nz = std::abs(inclination->cast<double>(i, 2));
        // The shade runs from 0.4 for a horizontal normal to 1.0 for a vertical one, and a normal
        // that is not finite gets 0.4. With a range of 0 to 200, a reflectance of 100 and nz of
        // 0.5, grey is 0.5 and shade 0.7, so the byte is 0.5 * 0.7 * 255 = 89.25, rounded to 89.
        const double shade = std::isfinite(nz) ? std::min(nz, 1.0) * 0.6 + 0.4 : 0.4;
        const auto byte = static_cast<std::uint8_t>(std::lround(grey * shade * 255.0));
        // The index is widened before the multiplication, because 3 * i in 32 bits would wrap
        // above about 1.4 billion points.
        out[3 * std::size_t(i)] = out[3 * std::size_t(i) + 1] = out[3 * std::size_t(i) + 2] = byte;
    }
    layer->setDataSemantics(ColorType::Color);
    layer->markModified();
    return layer;
}

namespace {

// Loads the cloud, runs a filter that works on the loaded cloud and, when it succeeds, saves and
// unloads the cloud. False when loading or the filter failed.
template<class Filter> bool filter_saved(UnstructuredPointCloud* cloud, Filter&& filter)
{
    // The order of the operands matters: the filter must not run on a cloud that failed to load.
    // When either fails, nothing is saved here.
    if (!cloud->load() || !filter())
        return false;
    cloud->save(true);
    cloud->unload();
    return true;
}

// Runs the enabled steps on its own cloud object, created from the file, so the tree's copy is not
// used from the job. A step that fails is at most logged and the next one still runs. An
// interruption is checked between steps and returns at once, without refreshing the tree or
// counting the job as finished.
void process_survey_cloud(const survey_cloud_work& work, zk::job_system::job_handler* handler)
{
    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(work.file));
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(object.get());
    if (!cloud)
        return;
    const survey_processing_options& options = work.options;
    // No voxel size becomes 0.0, and the steps give that a meaning: the normals use the largest
    // neighbourhood, and the radius comes from a filter instead of being constant.
    const double voxel = options.voxel_size ? double(*options.voxel_size) : 0.0;

    if (options.hide_black_points) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start black points removal step.");
        hide_black_points_step(cloud, handler);
    }
    if (interrupted(handler))
        return;
    if (options.outliers) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start outliers removal step.");
        if (!filter_saved(cloud, [&] { return bool(zk::filters::outlier_remover {}.process({ cloud, 64, 0.9 }, handler)); }))
            AMBREL_PROCESSOR_LOG(log_level::warning, "Error in outlier filter");
    }
    if (interrupted(handler))
        return;
    if (options.denoise) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start denoising step.");
        zk::algorithms::filtering::ambrel_params params;
        params.cloud = cloud;
        if (!zk::filters::ambrel_noise_remover {}.process(params, handler))
            AMBREL_PROCESSOR_LOG(log_level::warning, "Denoising filter couldn't complete.");
    }
    if (interrupted(handler))
        return;
    if (options.statistical_outliers) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start sor step.");
        if (!filter_saved(cloud, [&] {
                return bool(zk::filters::statistical_outliers_remover {}.process({ cloud, 128, 2.0f, 10000 }, handler));
            }))
            AMBREL_PROCESSOR_LOG(log_level::warning, "Error in sor filter");
    }
    if (interrupted(handler))
        return;
    if (options.normals) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start compute normals step.");
        // Each step loads the cloud again because earlier ones, such as filter_saved and the black
        // points step, unload it when they are done.
        if (cloud->load())
            normals_step(cloud, handler, voxel, work.flythrough.get());
    }
    if (interrupted(handler))
        return;
    if (options.radius) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start compute radius step.");
        if (cloud->load())
            compute_radius_step(cloud, handler, voxel);
    }
    if (interrupted(handler))
        return;
    // Comes after the normals because it shades with the inclination layer, which should already
    // hold the new normals.
    if (options.reflectance_3d) {
        AMBREL_PROCESSOR_LOG(log_level::info, "Start 3D Reflectance color computing step.");
        if (cloud->load())
            reflectance_3d_step(cloud, handler);
    }
    // Dropping the layer must reach the file: unloading discards what was not saved.
    if (!options.keep_voxel_count && cloud->findColor(layername::ambrel::VOX_COUNT) && cloud->load()) {
        cloud->removeColor(layername::ambrel::VOX_COUNT);
        if (!cloud->save(true))
            AMBREL_PROCESSOR_LOG(log_level::warning, "The cloud {} could not be saved without its {} layer",
                work.file.toStdString(), layername::ambrel::VOX_COUNT.toStdString());
    }
    // The unload has to precede the refresh, so that the job is done with the cloud before the
    // tree's copy reads the description again.
    cloud->unload();
    refresh_tree_copy(work.item);
    // Only a job that ran through all its steps gets here. A step that merely logged a warning
    // does not keep the job from counting.
    if (work.finished)
        ++*work.finished;
}

} // namespace

// The tasks the job announces: one per enabled step, but three for the denoiser (its structure, its
// filtering and the rebuilt cloud) and two for the normals of a cloud with times on a path, which
// are then turned toward the scanner.
int enabled_step_count(const survey_processing_options& o, bool oriented)
{
    // Denoising, normals and radius give 3 + 2 + 1 = 6 tasks for a cloud that can be oriented, and
    // 3 + 1 + 1 = 5 for one that cannot. Removing the voxel count layer is not announced, so it is
    // not counted.
    return int(o.denoise) * 3 + int(o.outliers) + int(o.statistical_outliers) + int(o.normals) * (oriented ? 2 : 1)
        + int(o.radius) + int(o.reflectance_3d) + int(o.hide_black_points);
}

// Makes one job per cloud of the survey and copies what the job needs out of the tree, so it must
// run on the GUI thread before the queue starts. Without a result or a survey the list is empty.
std::vector<zk::job_system::job_unit_t> prepare_process_survey(const survey_processing_options& options,
    survey_result_helper* result, std::shared_ptr<std::atomic<int>> finished)
{
    std::vector<zk::job_system::job_unit_t> units;
    AmbrelSurveyItem* survey = result ? result->survey : nullptr;
    if (!survey)
        return units;
    for (UnstructuredPointCloudItem* item : survey->clouds()) {
        AmbrelTrajectoryItem* trajectoryItem = survey->trajectoryFlythrough(item);
        const Flythrough* source = trajectoryItem ? trajectoryItem->getFlythrough() : nullptr;
        UnstructuredPointCloud* cloud = item->getUpc();
        // A cloud without a trajectory item or without point data gets no job, so the list can be
        // shorter than the survey's list of clouds.
        if (!source || !cloud)
            continue;
        auto flythrough = std::make_shared<Flythrough>();
        // The trajectory is copied by value. If the source has none, the job still runs, with
        // normals that are not turned toward a path.
        if (source->trajectory())
            flythrough->setTrajectory(std::make_unique<Trajectory>(*source->trajectory()));
        flythrough->safeSetGlobalModelViewMatrix(source->safeGetGlobalModelViewMatrix());
        // This is the condition under which normals_step runs the orientation, so the announced
        // number of tasks matches the work. It is evaluated before flythrough is moved into the
        // work item.
        const bool oriented = cloud->findColor(layername::ambrel::TIMESTAMPS) != nullptr && flythrough->trajectory()
            && !flythrough->trajectory()->isEmpty();
        survey_cloud_work work { item, survey, options, cloud->getFilePath(), std::move(flythrough), finished };
        // The job reads the file; the tree's copy stays unloaded until the job has written it.
        item->unload();
        // The lambda owns the work item, so its options, file path and trajectory copy live as
        // long as the job does.
        units.push_back({ [work = std::move(work)](zk::job_system::job_handler* handler) {
                             process_survey_cloud(work, handler);
                         },
            QCoreApplication::translate("prepare_process_survey", "Reading point cloud: \"%1\"...").arg(item->name()),
            enabled_step_count(options, oriented) });
    }
    return units;
}

// The coarser the voxels, the fewer neighbours are used for a normal: 0.005 gives 1024, 0.02 gives
// 256, 0.05 gives 128 and 0.1 gives 64. A size of 0, which stands for no voxel size, falls in the
// first class.
int normals_neighbourhood_size(float v)
{
    // The bounds in the voxel size's own single precision: the dialog's 0.02f lies just below the
    // double 0.02 and must still fall in the class of 0.02.
    if (v < 0.01f)
        return 1024;
    if (v < 0.02f)
        return 512;
    if (v < 0.04f)
        return 256;
    if (v < 0.08f)
        return 128;
    return 64;
}

// Marks points whose colour is exactly black as hidden and saves the cloud; no point is removed.
// It loads and unloads the cloud itself. False means there was no usable colour layer, loading or
// saving failed, or the step was interrupted.
bool hide_black_points_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler)
{
    if (!cloud->load())
        return false;
    ColorType* colour = cloud->findColor(layername::COLOR);
    if (!colour)
        colour = cloud->findColor(layername::RGB);
    if (!colour) {
        cloud->unload();
        return false;
    }
    announce(handler, step_text("Hide black points step"), progress_units(cloud));
    // The loop reads raw bytes, three per point, so any other channel count or element type is
    // treated as unreadable.
    const auto* rgb = colour->getNumChannels() == 3 && colour->getElementType() == ColorType::UInt8
        ? static_cast<const std::uint8_t*>(colour->readData())
        : nullptr;
    // Colours and statuses are read with the same index, so the counts must agree or the loop
    // would pair the wrong points or run past the end.
    if (!rgb || colour->getNumPoints() != cloud->getNumPoints()) {
        // Reported rather than passed off as done: the black points stay visible.
        AMBREL_PROCESSOR_LOG(log_level::warning, "The colours of {} cannot be read; black points are not hidden",
            cloud->getFilePath().toStdString());
        cloud->unload();
        return false;
    }
    Model::PointStatus* status = cloud->getPointStatus();
    const std::uint32_t n = cloud->getNumPoints();
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* c = rgb + 3 * std::size_t(i);
        // All three channels must be exactly 0; a very dark point such as (1, 0, 0) stays visible.
        if (c[0] == 0 && c[1] == 0 && c[2] == 0)
            status[i] |= Model::VALID.status | kHiddenBlackPoint;
        if (i % kProgressStride == 0) {
            progress(handler);
            // Returning here skips the save, so the statuses changed so far are not written by
            // this step.
            if (interrupted(handler))
                return false;
        }
    }
    // Saved before the unload, which would discard the new statuses.
    const bool saved = cloud->save(true);
    cloud->unload();
    return saved;
}

// Computes the normals and, for a cloud with timestamps and a usable path, turns each one toward
// where the scanner was at that moment. The cloud must already be loaded. It is saved here on
// success, but not when the filter or the orientation fails.
bool normals_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler, double voxelSize,
    const Flythrough* flythrough)
{
    // The size goes back to single precision for the lookup. A dialog value of 0.02f survives the
    // trip through double unchanged and gets 256 neighbours.
    const int k = normals_neighbourhood_size(static_cast<float>(voxelSize));
    AMBREL_PROCESSOR_LOG(log_level::info, "Running normals step, neighborhood size is {}", k);
    const bool timed = cloud->findColor(layername::ambrel::TIMESTAMPS) != nullptr;
    // With timestamps the filter's direction is only provisional, since the path decides it
    // afterwards. Without them no path position can be matched to a point, so the filter itself
    // has to make the directions consistent.
    zk::filters::upc_normals::parameters params { cloud, k, false,
        timed ? zk::filters::upc_normals::towards_origin : zk::filters::upc_normals::preexisting_then_consistent };
    if (!zk::filters::upc_normals {}.process(params, handler)) {
        AMBREL_PROCESSOR_LOG(log_level::warning, "Error in normals filter");
        return false;
    }
    if (!timed)
        return cloud->save(true);
    if (!flythrough || !flythrough->trajectory() || flythrough->trajectory()->isEmpty()) {
        // Without a path there is nothing to turn the normals toward; they keep the filter's verse.
        AMBREL_PROCESSOR_LOG(log_level::warning, "The cloud {} has no trajectory to orient its normals toward",
            cloud->getFilePath().toStdString());
        return cloud->save(true);
    }
    if (!orient_normals_toward_trajectory(cloud, *flythrough, handler))
        return false;
    return cloud->save(true);
}

// Flips the stored normals that point away from the scanner's position at each point's time. Both
// the inclination and the timestamp layer must exist, which the assertions enforce; normals_step
// calls this only after the filter has succeeded on a cloud with timestamps. The normals are
// changed in place and saving is left to the caller.
bool orient_normals_toward_trajectory(
    UnstructuredPointCloud* cloud, const Flythrough& flythrough, zk::job_system::job_handler* handler)
{
    ColorType* inclination_color = cloud->findColor(layername::INCLINATION);
    ColorType* timestamps_color = cloud->findColor(layername::ambrel::TIMESTAMPS);
    ZK_RELEASE_ASSERT(inclination_color, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(timestamps_color, zk::utils::assertion_kind::precondition);
    const Trajectory* trajectory = flythrough.trajectory();
    // Must pass before the raw pointers are taken below, which treat the normals as packed floats,
    // three per point, and the times as doubles.
    if (!inclination_color->dynamicTypecheck<std::array<float, 3>>() || !timestamps_color->dynamicTypecheck<double>()) {
        AMBREL_PROCESSOR_LOG(log_level::warning, "The normals or timestamps of {} are not of the expected type",
            cloud->getFilePath().toStdString());
        return false;
    }
    auto* normals = reinterpret_cast<float*>(inclination_color->data<std::array<float, 3>>());
    const double* times = timestamps_color->data<double>();
    const float* points = cloud->points();
    if (!trajectory || !normals || !times || !points)
        return false;
    // The path and the cloud each have their own pose. Both positions are brought into the global
    // frame, because comparing them in different frames would give meaningless directions.
    const Eigen::Affine3d mf = flythrough.safeGetGlobalModelViewMatrix();
    const Eigen::Affine3d mc = cloud->safeGetGlobalModelViewMatrix();
    // Normals transform with the inverse transpose, which keeps them perpendicular to the surface
    // even under uneven scaling. The result is not normalised because only the sign of a dot
    // product is needed.
    const Eigen::Matrix3d normalMatrix = mc.linear().inverse().transpose();
    const std::int64_t n = cloud->getNumPoints();

    announce(handler, step_text("Orienting normals step"), progress_units(cloud));
    // One search hint per worker, indexed by the thread number, so threads keep their place on the
    // path without locking. max guarantees at least one entry.
    std::vector<std::size_t> hints(std::size_t(std::max(1, QThreadPool::globalInstance()->maxThreadCount())), 0);
    // Contiguous blocks rather than strided indices: each thread then writes its own cache lines of the
    // normals, and its points follow each other in time along the path.
    w5std::ParallelFor<w5std::ThreadIDinCall>::run_blocks(std::int64_t(0), n, [&](std::int64_t i, int thread) {
        // Points that are not drawable keep their normal as it is.
        if (cloud->isPointDrawable(std::uint32_t(i))) {
            // The timestamp is scaled to whole millionths, so 1.5 becomes 1500000, and then
            // converted to Unix time, the time in which the path is looked up.
            const auto device = static_cast<qint64>(times[i] * 1000000.0);
            const double unix = zk::ambrel_camera_processing::ambrelTimeToUnixTime(device, 0.0);
            const Eigen::Vector3d scanner = mf * position_at(*trajectory, unix, hints[std::size_t(thread)]);
            const Eigen::Vector3d point = mc * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
            float* normal = normals + 3 * i;
            const Eigen::Vector3d turned = normalMatrix * Eigen::Vector3d(normal[0], normal[1], normal[2]);
            // The difference runs from the scanner to the point, so a positive dot product means
            // the normal faces away. With the scanner at the origin, a point at (0, 0, 5) and a
            // normal of (0, 0, 1), the product is 5 and the normal becomes (0, 0, -1). A product
            // of 0 leaves the normal alone.
            if ((point - scanner).dot(turned) > 0.0) {
                // Only the sign changes, so the stored normal stays in the cloud's own frame; the
                // transformed copy serves for the test alone.
                normal[0] = -normal[0];
                normal[1] = -normal[1];
                normal[2] = -normal[2];
            }
        }
        if (i % kProgressStride == 0) {
            progress(handler);
            // Returning from the lambda would end only this point's call and the loop would go on,
            // so a stop request is raised as an exception.
            if (interrupted(handler))
                throw W5::StopRequested();
        }
    });
    inclination_color->markModified();
    // Asked again because a request may arrive after the last check inside the loop. Returning
    // false keeps normals_step from saving.
    if (interrupted(handler)) {
        AMBREL_PROCESSOR_LOG(log_level::debug, "Requested interrupt after parallel for");
        return false;
    }
    return true;
}

// Gives each point a radius. With a voxel size it is that constant; without one the radius filter
// computes it. The cloud must be loaded beforehand and is saved here on success.
bool compute_radius_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler, double voxelSize)
{
    // An exact comparison works because the caller passes a literal 0.0 when there is no voxel
    // size.
    if (voxelSize == 0.0) {
        if (zk::filters::point_radius {}.process({ cloud, 0.03f }, handler))
            return cloud->save(true);
        AMBREL_PROCESSOR_LOG(log_level::warning, "Error in radius filter");
        return false;
    }
    // An existing layer is removed first, so the cloud does not end up with two radius layers.
    if (cloud->findColor(layername::RADIUS))
        cloud->removeColor(layername::RADIUS);
    auto layer = std::make_unique<ColorType>(layername::RADIUS, QStringLiteral("1f"));
    // The same value kind as the radius filter's layer.
    layer->setDataSemantics(ColorType::Radius);
    const std::uint32_t n = cloud->getNumPoints();
    if (!layer->allocateData(n))
        return false;
    float* radius = layer->data<float>();
    announce(handler, step_text("Radius layer computation step"), progress_units(cloud));
    for (std::uint32_t i = 0; i < n; ++i) {
        radius[i] = float(voxelSize);
        if (i % kProgressStride == 0) {
            progress(handler);
            // The unique_ptr frees the unfinished layer on this return, and nothing has been saved
            // yet.
            if (interrupted(handler))
                return false;
        }
    }
    // Each point holds the same value, so the minimum and maximum are known without scanning the
    // layer.
    layer->setMinValue(voxelSize);
    layer->setMaxValue(voxelSize);
    layer->markModified();
    // release gives up ownership of the layer at the moment it is handed to the cloud; until then
    // an early return frees it.
    cloud->addColor(layer.release());
    return cloud->save(true);
}

// Replaces the cloud's 3D reflectance layer with one built from its reflectance and inclination
// layers, and saves the cloud. If either source layer is missing it stops before touching an
// existing 3D reflectance. The cloud must be loaded beforehand.
bool reflectance_3d_step(UnstructuredPointCloud* cloud, zk::job_system::job_handler* handler)
{
    announce(handler, step_text("3D Reflectance step"), 1);
    ColorType* inclination = cloud->findColor(layername::INCLINATION);
    ColorType* reflectance = cloud->findColor(layername::REFLECTANCE);
    if (!inclination || !reflectance) {
        AMBREL_PROCESSOR_LOG(log_level::warning,
            "Unable to compute the 3D Reflectance because the inclination or the original reflectance have not "
            "been found");
        return false;
    }
    if (ColorType* old = cloud->findColor(layername::REFLECTANCE_3D)) {
        AMBREL_PROCESSOR_LOG(
            log_level::info, "Removing the {} color before recomputing it.", old->getColorName().toStdString());
        cloud->removeColor(old);
    }
    std::unique_ptr<ColorType> layer = make_3d_reflectance(reflectance, inclination);
    // Reported before the result is checked, so the single announced unit is completed even when
    // no layer could be made.
    progress(handler);
    if (!layer) {
        AMBREL_PROCESSOR_LOG(log_level::warning, "The 3D Reflectance of {} could not be computed",
            cloud->getFilePath().toStdString());
        return false;
    }
    // The folder must be set before writeData, which stores the layer's own data.
    layer->setPathName(cloud->getSubfolderPath());
    if (!layer->writeData())
        AMBREL_PROCESSOR_LOG(log_level::warning, "The 3D Reflectance of {} could not be written",
            cloud->getFilePath().toStdString());
    cloud->addColor(layer.release());
    return cloud->save(true);
}

} // namespace zk::ambrel
