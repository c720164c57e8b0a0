/*
 * Colours working copies of a survey's point clouds from camera images and writes the result into
 * the clouds of the project. The constructor takes a snapshot of the tree on its owning thread;
 * run() then goes through the clouds and picks the time or the proximity method. The time method
 * leads through prepare(), prefill(), a window of point times per camera, a parallel pass of
 * colourFromCamera() and save(), which share one colorize_cloud_work. parallelPass() handles
 * threads, progress and the cancel flag. save() reaches the project's items through
 * on_owner_thread(), so that thread must be processing events.
 */
#include "AmbrelSurveyColorizer.h"

#include "AmbrelSurveyColorizerPrivate.h"

#include "ambrel_frame_selection.h"

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>
#include <W5Core/Trajectory.h>

#include <zk_algorithms/vision/sharpness.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

using zk::ambrel::colorize_camera;
using zk::ambrel::colorize_cloud_work;
using namespace zk::ambrel::colorize_detail;

namespace zk::ambrel::colorize_detail {

QString colorizer_text(const char* text)
{
    return QCoreApplication::translate("AmbrelSurveyColorizer", text);
}

// Returns once the work is done, so callers may capture locals by reference. The direct call on
// the owner's own thread is required: a blocking queued call there would wait for itself.
void on_owner_thread(QObject* owner, const std::function<void()>& work)
{
    if (QThread::currentThread() == owner->thread())
        work();
    else
        QMetaObject::invokeMethod(owner, work, Qt::BlockingQueuedConnection);
}

// The translation of modelView serves as the camera's position in the world, and the inverse of
// the cloud's model matrix takes it into the cloud's own coordinates. The cast to float comes
// last, so that large world coordinates are subtracted in double precision.
Eigen::Vector3f position_in_cloud(const colorize_camera& camera, const colorize_cloud_work& work)
{
    return (work.model.inverse() * camera.modelView.translation()).cast<float>();
}

// Turns an owner number per point into a list of points per owner. Numbers outside 0 to owners -
// 1, such as -1 for no owner, are dropped. With owners = 2, the input {1, -1, 0, 1} gives {2} and
// {0, 3}; indices stay ascending within a list.
std::vector<std::vector<std::uint32_t>> points_by_owner(const std::vector<std::int32_t>& owner, std::size_t owners)
{
    // Counting first lets each list reserve its exact size, so the second loop never reallocates.
    std::vector<std::uint32_t> sizes(owners, 0);
    for (const std::int32_t o : owner)
        if (o >= 0 && static_cast<std::size_t>(o) < owners)
            ++sizes[static_cast<std::size_t>(o)];
    std::vector<std::vector<std::uint32_t>> lists(owners);
    for (std::size_t k = 0; k < owners; ++k)
        lists[k].reserve(sizes[k]);
    for (std::size_t i = 0; i < owner.size(); ++i)
        if (owner[i] >= 0 && static_cast<std::size_t>(owner[i]) < owners)
            lists[static_cast<std::size_t>(owner[i])].push_back(static_cast<std::uint32_t>(i));
    return lists;
}

} // namespace zk::ambrel::colorize_detail

namespace {

double device_seconds(double unixSeconds)
{
    // Camera times come as Unix seconds, while the cloud's time layer is on the device's clock.
    // The library's result is divided by a million to compare with that layer in seconds.
    return static_cast<double>(zk::ambrel_camera_processing::unixTimeToAmbrelTime(unixSeconds, 0.0)) / 1e6;
}

} // namespace

AmbrelSurveyColorizer::AmbrelSurveyColorizer(AmbrelSurveyItem* survey_, QList<QVariant> fallbackSources_,
    std::int32_t method_, bool selectSharpestFrames_, double cameraSamplingStep_,
    zk::utils::image_mask singleshotMask_, zk::utils::image_mask streamingMask_, bool useSingleshotMask_,
    bool useStreamingMask_, std::uint64_t searchDepth_, QString colorLayerName_, bool filterOcclusions_,
    double voxelSize_, double voxelTolerance_)
    : survey(survey_)
    , fallbackSources(std::move(fallbackSources_))
    , method(method_)
    , selectSharpestFrames(selectSharpestFrames_)
    , cameraSamplingStep(cameraSamplingStep_)
    , streamingMask(std::move(streamingMask_))
    , singleshotMask(std::move(singleshotMask_))
    , useSingleshotMask(useSingleshotMask_)
    , useStreamingMask(useStreamingMask_)
    , searchDepth(searchDepth_)
    , colorLayerName(std::move(colorLayerName_))
    , filterOcclusions(filterOcclusions_)
    , voxelSize(voxelSize_)
    , voxelTolerance(voxelTolerance_)
{
    // hardware_concurrency() may return 0 when the number is unknown. At least 1 is kept because
    // grainFor() and prefill() divide by it.
    m_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    if (!survey)
        return;
    // The worker never reads the tree: what it needs of the clouds, trajectories and cameras is
    // taken here, on the thread that owns the tree.
    const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
    m_surveyCloudCount = clouds.size();
    for (UnstructuredPointCloudItem* item : clouds) {
        // An entry is added even for a null item or one without a cloud, so that index i in
        // m_clouds still matches index i in fallbackSources. Such an entry has an empty file path,
        // and prepare() turns it away.
        auto cloud = std::make_unique<cloud_source>();
        cloud->item = item;
        if (UnstructuredPointCloud* upc = item ? item->getUpc() : nullptr) {
            cloud->name = upc->objectName();
            cloud->filePath = upc->getFilePath();
            cloud->layerNames = upc->getColorNames();
            cloud->pointCount = upc->getNumPoints();
        }
        if (item)
            for (AmbrelTrajectoryItem* t : item->findChildren<AmbrelTrajectoryItem*>(QString(), Qt::FindChildrenRecursively)) {
                trajectory_source source;
                source.id = static_cast<quint64>(t->getID());
                source.trajectory = t->getAmbrelTrajectory();
                source.streaming = t->hasStreamingCamera() && source.trajectory;
                // A streaming trajectory creates its frames on demand from the trajectory object,
                // so only the other kind needs its cameras copied here.
                if (!source.streaming)
                    for (BlueprintCameraItem* camera : t->blueprintCameras())
                        if (SphereCamera* c = camera ? camera->getTypedCamera() : nullptr) {
                            // The three lists grow together: index k means the same camera in
                            // each, and colorizeCloudTime() depends on that.
                            source.singleshot.push_back(zk::ambrel::colorize_camera_of(*c));
                            source.singleshotImages.push_back(c->getImage());
                            source.singleshotTimes.push_back(camera->getTimestamp());
                        }
                cloud->trajectories.push_back(std::move(source));
            }
        m_clouds.push_back(std::move(cloud));
    }
}

AmbrelSurveyColorizer::~AmbrelSurveyColorizer() = default;

// Both numbers are cut off, not rounded, and the hundredths are not padded. For trajectory 7, time
// 12.25 gives frame_7_12_25 and time 12.0625 gives frame_7_12_6.
QString AmbrelSurveyColorizer::frameLabel(quint64 trajectoryId, double time)
{
    const auto seconds = static_cast<std::int64_t>(time);
    const auto hundredths = static_cast<std::int64_t>(time * 100.0) % 100;
    return QStringLiteral("frame_%1_%2_%3").arg(trajectoryId).arg(seconds).arg(hundredths);
}

// May be called while the worker runs, since the flag is atomic. run() looks at it between clouds
// and parallelPass() after each item where its caller asked for that; a pass stopped this way
// makes the time method leave the cloud before save().
void AmbrelSurveyColorizer::cancel()
{
    cancelRequested.store(true);
}

// Gives the texts of the steps with their placeholders filled in, so that the dialog can measure
// its width before the run. A new step message belongs here too, or it may turn out wider than the
// window.
QStringList AmbrelSurveyColorizer::progressMessages() const
{
    QStringList texts { colorizer_text("RGB mapping fallback layer points"),
        colorizer_text("Computing sharpness score for every streaming camera frame..."),
        colorizer_text("Voxelizing pointcloud..."), colorizer_text("Finding closest camera for every 3D point..."),
        colorizer_text("Colorizing cloud with single-shot cameras..."), colorizer_text("Saving cloud to disk...") };
    // The streaming message counts trajectories across clouds, so their total is the largest
    // number it can show in the time method and the one to measure with.
    std::size_t passes = 0;
    for (const auto& cloud : m_clouds) {
        texts << colorizer_text("Preparing point cloud %1").arg(cloud->name);
        passes += cloud->trajectories.size();
    }
    texts << colorizer_text("Colorizing cloud %1 of %2 with streaming camera...")
                 .arg(std::max<std::size_t>(passes, 1))
                 .arg(m_surveyCloudCount);
    return texts;
}

QList<UnstructuredPointCloudItem*> AmbrelSurveyColorizer::colouredClouds() const
{
    QList<UnstructuredPointCloudItem*> items;
    // An item deleted since its cloud was coloured has left a null QPointer and is left out.
    for (const auto& item : m_coloured)
        if (item)
            items << item.data();
    return items;
}

// Aims at about four chunks per thread, which evens out items of unequal cost. With 8 threads,
// 1000 items give 1000 / 32 = 31 per chunk, and 10 items give 0, raised to 1.
int AmbrelSurveyColorizer::grainFor(int count) const
{
    return std::max(1, count / (4 * m_threads));
}

void AmbrelSurveyColorizer::run()
{
    for (std::size_t i = 0; i < m_clouds.size(); ++i) {
        // A cancel between clouds ends the run here; clouds already saved keep their colours.
        if (cancelRequested.load())
            return;
        cloud_source& cloud = *m_clouds[i];
        // The choices are matched to the clouds by position, so a cloud beyond the end of the list
        // has none and is logged instead of being coloured with a guess.
        if (i >= static_cast<std::size_t>(fallbackSources.size())) {
            COLORIZER_LOG(log_level::warning, "No colour choice for cloud {}: it is skipped.", cloud.name.toStdString());
            continue;
        }
        const QVariant fallback = fallbackSources[static_cast<int>(i)];
        // The integer 1 means that the cloud is to be left alone. Other values go on to prefill(),
        // which looks for a layer name in them.
        if (fallback == QVariant(1))
            continue;
        if (method == 0) {
            // The survey may mix clouds with and without this layer, so its absence costs this
            // cloud alone and the loop goes on.
            if (!cloud.layerNames.contains(layername::ambrel::TIMESTAMPS)) {
                COLORIZER_LOG(log_level::error, "Cloud {} has no {} layer: it is skipped.", cloud.name.toStdString(),
                    layername::ambrel::TIMESTAMPS.toStdString());
                continue;
            }
            colorizeCloudTime(cloud, fallback);
        } else if (method == 1) {
            if (!cloud.layerNames.contains(layername::INCLINATION)) {
                COLORIZER_LOG(log_level::error, "Cloud {} has no {} layer: it is skipped.", cloud.name.toStdString(),
                    layername::INCLINATION.toStdString());
                continue;
            }
            colorizeCloudProximity(cloud, fallback);
        }
    }
}

// Calls body for 0 to count - 1 on several threads and returns true if none of the calls failed
// and no cancel was seen. body may run for different indices at the same time and must write to
// separate places. scale turns the number of finished items into the progress value; a count of 0
// succeeds at once.
bool AmbrelSurveyColorizer::parallelPass(
    int count, int grain, double scale, bool watchCancel, const std::function<bool(int)>& body)
{
    std::atomic<std::int32_t> counter { 0 };
    std::atomic<bool> abort { false };
    tbb::task_group group;
    // The loop runs inside the group so that group.cancel() reaches it: the context of the nested
    // parallel_for is bound to that of the group, and chunks not yet started are dropped.
    group.run([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, count, static_cast<std::size_t>(std::max(1, grain))),
            [&](const tbb::blocked_range<int>& range) {
                int handled = 0;
                for (int i = range.begin(); i < range.end(); ++i) {
                    // Cancelling the group does not interrupt a chunk that is already running, so
                    // each chunk looks at the shared flag before its next item.
                    if (abort.load())
                        return;
                    if (!body(i)) {
                        abort.exchange(true);
                        group.cancel();
                        return;
                    }
                    ++handled;
                    // The flag is read after the item, so the item in hand is finished and no
                    // result is left half written.
                    if (watchCancel && cancelRequested.load()) {
                        COLORIZER_LOG(log_level::info, "Process interrupted");
                        abort.exchange(true);
                        group.cancel();
                        return;
                    }
                }
                // fetch_add returns the old value, hence the second addition of handled. With 200
                // items and a scale of 99 / 200, a total of 50 reports 24. Chunks end in no fixed
                // order, so a smaller value can arrive after a larger one.
                const std::int32_t done = counter.fetch_add(handled) + handled;
                Q_EMIT progress(static_cast<int>(static_cast<double>(done) * scale));
            },
            tbb::auto_partitioner());
    });
    group.wait();
    return !abort.load();
}

// Opens a separate copy of the cloud from its file, so the heavy work never touches the cloud in
// the project. On false the reason has been logged and the caller goes no further with this cloud.
bool AmbrelSurveyColorizer::prepare(cloud_source& cloud, const QVariant& fallback, colorize_cloud_work& work,
    const std::function<void()>& beforeLoad)
{
    W5Object* object = cloud.filePath.isEmpty() ? nullptr : ObjectFactory::instance()->createObject(cloud.filePath);
    // An object of another class makes the cast give null; work.copy then owns nothing and the
    // object has to be deleted by hand. If no object was created, the delete does nothing.
    work.copy.reset(qobject_cast<UnstructuredPointCloud*>(object));
    if (!work.copy) {
        delete object;
        COLORIZER_LOG(log_level::error, "Cloud {} gives no working copy from {}: it is skipped.",
            cloud.name.toStdString(), cloud.filePath.toStdString());
        return false;
    }
    if (cloud.trajectories.empty()) {
        COLORIZER_LOG(log_level::error, "Cloud {} has no trajectory: it is skipped.", cloud.name.toStdString());
        return false;
    }
    Q_EMIT progress(0);
    Q_EMIT message(colorizer_text("Preparing point cloud %1").arg(cloud.name));
    if (beforeLoad)
        beforeLoad();
    if (!work.copy->load()) {
        COLORIZER_LOG(log_level::error, "Cloud {} could not be loaded from {}: it is skipped.",
            cloud.name.toStdString(), cloud.filePath.toStdString());
        return false;
    }
    // Matrix and point count are taken after the load. save() later compares this count with the
    // project's cloud.
    work.model = work.copy->safeGetGlobalModelViewMatrix();
    work.count = work.copy->getNumPoints();
    // A layer of the chosen name that holds another type cannot take the colours. Testing it here
    // avoids a long computation that write_layer() would refuse at the end.
    if (ColorType* existing = work.copy->findColor(colorLayerName);
        existing && !existing->dynamicTypecheck<zk::color_rgb<unsigned char>>()) {
        COLORIZER_LOG(log_level::error, "Layer {} of cloud {} is not an RGB layer of three bytes: the cloud is skipped.",
            colorLayerName.toStdString(), cloud.name.toStdString());
        return false;
    }
    return true;
}

bool AmbrelSurveyColorizer::prefill(const QVariant& fallback, colorize_cloud_work& work)
{
    const std::uint32_t n = work.count;
    // Three bytes per point, black at first. A point that no camera colours keeps what this method
    // leaves here.
    work.colours.assign(static_cast<std::size_t>(n) * 3, 0);
    Q_EMIT progress(0);
    Q_EMIT message(colorizer_text("RGB mapping fallback layer points"));
    // A fallback that is no string names no layer, so the black stays and only the progress runs
    // through. k spaces the signals at about a hundred in total; below 100 points it becomes 1.
    if (fallback.type() != QVariant::String) {
        const std::uint32_t k = std::max<std::uint32_t>(1, n / 100);
        for (std::uint32_t i = 0; i < n; ++i)
            if (i % k == 0)
                Q_EMIT progress(static_cast<int>(static_cast<float>(i) * 99.0f / static_cast<float>(n)));
        return true;
    }
    ColorType* source = work.copy->findColor(fallback.toString());
    if (!source) {
        COLORIZER_LOG(log_level::warning, "The cloud has no layer {} to fill the uncoloured points from: it is skipped.",
            fallback.toString().toStdString());
        return false;
    }
    // The layer has to be read before the threads start, as they ask it for colours point by
    // point.
    if (!source->readData())
        return false;
    // This pass does not watch for a cancel; the next pass that does will notice it. The grain can
    // come out as 0 for a small cloud, which parallelPass() raises to 1.
    return parallelPass(static_cast<int>(n), static_cast<int>(n / (4u * static_cast<unsigned>(m_threads))),
        99.0 / std::max<double>(1.0, n), false, [&](int i) {
            const auto rgb = source->rgb_mapping(static_cast<std::uint32_t>(i));
            // Each index owns its three bytes, so the threads need no lock.
            std::uint8_t* out = &work.colours[3 * static_cast<std::size_t>(i)];
            out[0] = rgb.r;
            out[1] = rgb.g;
            out[2] = rgb.b;
            return true;
        });
}

void AmbrelSurveyColorizer::colourFromCamera(
    const colorize_camera& camera, const std::vector<std::uint32_t>& points, colorize_cloud_work& work) const
{
    // The model matrix takes a point from the cloud's coordinates to the world, and cameraView
    // takes it on to the camera. Multiplying the two once saves a matrix product per point.
    const Eigen::Affine3d toCamera = camera.cameraView * work.model;
    const float* xyz = work.copy->points();
    for (const std::uint32_t i : points) {
        // Points that are not drawable, and those for which the camera gives no colour, keep the
        // colour from prefill() or from an earlier camera.
        if (!work.copy->isPointDrawable(i))
            continue;
        const Eigen::Vector3d local(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        if (const auto colour = zk::ambrel::sphere_image_colour(camera, toCamera * local))
            std::memcpy(&work.colours[3 * static_cast<std::size_t>(i)], colour->data(), 3);
    }
}

// Fills times, scores, cameras and positions with one entry per streaming frame, so that a frame
// number is valid in each of them. With thin set it also reduces the frames to records. False
// means that the scoring pass failed or was cancelled, and frames is then incomplete.
bool AmbrelSurveyColorizer::streamingFrames(
    const trajectory_source& trajectory, const colorize_cloud_work& work, bool thin, streaming_frames& frames)
{
    const AmbrelTrajectory& walk = *trajectory.trajectory;
    frames.times = walk.streamingCameraTimestamps();
    const int n = static_cast<int>(frames.times.size());
    // Without the sharpness option the scores stay 0 and are not used for the choice below.
    frames.scores.assign(frames.times.size(), 0.0);
    if (selectSharpestFrames) {
        Q_EMIT progress(0);
        Q_EMIT message(colorizer_text("Computing sharpness score for every streaming camera frame..."));
        const bool scored = parallelPass(n, grainFor(n), 99.0 / std::max(1, n), true, [&](int i) {
            // The camera is created inside the body, so each call has an image of its own and
            // releases it before the next frame.
            std::unique_ptr<SphereCamera> camera(walk.createStreamingCameraFrame(frames.times[static_cast<std::size_t>(i)]));
            W5Image image = camera ? camera->getImage() : W5Image();
            if (!camera || !image.open()) {
                // An image that does not open ends the whole scoring pass, unlike in the colouring
                // pass, where such a frame is merely passed over.
                COLORIZER_USER_LOG(log_level::error, "{}",
                    colorizer_text("Failed to open projector image %1").arg(image.getFilename()).toStdString());
                return false;
            }
            frames.scores[static_cast<std::size_t>(i)]
                = zk::vision::computeSharpness(image, zk::vision::LaplacianSumOfSquares);
            return true;
        });
        if (!scored)
            return false;
    }
    frames.cameras.resize(frames.times.size());
    frames.positions.resize(frames.times.size());
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<SphereCamera> camera(walk.createStreamingCameraFrame(frames.times[static_cast<std::size_t>(i)]));
        // A frame that cannot be created keeps its slot, because dropping it would shift the
        // numbers of the later frames against times and scores.
        if (!camera)
            continue;
        frames.cameras[static_cast<std::size_t>(i)] = zk::ambrel::colorize_camera_of(*camera);
        frames.positions[static_cast<std::size_t>(i)] = position_in_cloud(frames.cameras[static_cast<std::size_t>(i)], work);
    }
    if (!thin)
        return true;

    // One frame per sampling step of walked distance, then the sharpest frame near each.
    const Trajectory* path = walk.trajectory();
    const double s = cameraSamplingStep;
    std::vector<int> kept = zk::ambrel::thin_frames_by_distance(frames.times, path ? &path->getPosSpline() : nullptr, s);
    COLORIZER_LOG(log_level::info, "Camera subsamping {} m, number of cameras: {}.", s, kept.size());
    // The thinning runs first and sets the spacing; its result is then exchanged for sharp frames
    // in the neighbourhood, using the same step s.
    if (selectSharpestFrames)
        kept = zk::ambrel::sharpest_frames_near(kept, frames.positions, frames.scores, s);
    frames.records.clear();
    for (const int i : kept) {
        CameraRecord r;
        r.time = frames.times[static_cast<std::size_t>(i)];
        r.label = frameLabel(trajectory.id, r.time);
        const Eigen::Vector3f& p = frames.positions[static_cast<std::size_t>(i)];
        r.position = { p.x(), p.y(), p.z() };
        // The frame number leads from the shortened list back to the full arrays of cameras,
        // positions and scores.
        r.frameIndex = i;
        frames.records.push_back(r);
    }
    return true;
}

// Gives each point to the camera whose time window holds the point's time, trajectory by
// trajectory. Any return before save() leaves the cloud in the project as it was.
void AmbrelSurveyColorizer::colorizeCloudTime(cloud_source& cloud, const QVariant& fallback)
{
    COLORIZER_LOG(log_level::debug, "Ambrel cloud colorization with timestamps");
    W5Stopwatch watch;
    watch.start();
    colorize_cloud_work work;
    if (!prepare(cloud, fallback, work, {}))
        return;
    ColorType* timesLayer = work.copy->findColor(layername::ambrel::TIMESTAMPS);
    // The pointer stays null if the layer is absent or holds no doubles, so the values are never
    // read as another type.
    const double* times = timesLayer && timesLayer->dynamicTypecheck<double>() ? timesLayer->data<double>() : nullptr;
    if (!times) {
        COLORIZER_LOG(log_level::error, "The point times of cloud {} cannot be read: it is skipped.", cloud.name.toStdString());
        return;
    }
    if (work.count > 0) {
        COLORIZER_LOG(log_level::debug, "Cloud min timestamp: {:.6f}", times[0]);
        COLORIZER_LOG(log_level::debug, "Cloud max timestamp: {:.6f}", times[work.count - 1]);
    }
    if (!prefill(fallback, work))
        return;

    // The points in time order once, so that each camera finds its window by two binary searches
    // instead of scanning the whole cloud.
    std::vector<std::uint32_t> order;
    order.reserve(work.count);
    // A NaN would break the ordering that the sort and the binary searches rely on. Points with a
    // time that is not finite are left out here, get no owner and keep their prefilled colour.
    for (std::uint32_t i = 0; i < work.count; ++i)
        if (std::isfinite(times[i]))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [times](std::uint32_t a, std::uint32_t b) { return times[a] < times[b]; });
    // Gives the first point with a time not below t. Used for both ends of a window it includes
    // from and excludes to.
    const auto firstAtOrAfter = [&](double t) {
        return std::lower_bound(order.begin(), order.end(), t, [times](std::uint32_t i, double v) { return times[i] < v; });
    };
    // Gives the first point with a time above t. It closes the last window, so that points exactly
    // at its end still belong to it.
    const auto firstAfter = [&](double t) {
        return std::upper_bound(order.begin(), order.end(), t, [times](double v, std::uint32_t i) { return v < times[i]; });
    };

    for (trajectory_source& trajectory : cloud.trajectories) {
        std::vector<double> unixTimes;
        streaming_frames frames;
        if (trajectory.streaming) {
            // Sharpness needs the thinned choice of frames, and that alone is coloured from;
            // without the option each streaming frame takes part.
            if (selectSharpestFrames) {
                if (!streamingFrames(trajectory, work, true, frames))
                    return;
                for (const CameraRecord& r : frames.records)
                    unixTimes.push_back(r.time);
                // The windows below are built from neighbouring times, so the chosen frames have
                // to be in time order.
                std::sort(unixTimes.begin(), unixTimes.end());
            } else {
                unixTimes = trajectory.trajectory->streamingCameraTimestamps();
            }
        } else {
            unixTimes = trajectory.singleshotTimes;
        }
        const std::size_t n = unixTimes.size();
        if (n == 0)
            continue;
        // The mean gap is used for the two outer windows, which lack a neighbour on one side.
        double avg = 0.0;
        if (n > 1) {
            for (std::size_t k = 1; k < n; ++k)
                avg += unixTimes[k] - unixTimes[k - 1];
            avg /= static_cast<double>(n - 1);
        }
        COLORIZER_LOG(log_level::debug, "Average cameras time distance: {}", avg);
        std::vector<double> device(n);
        for (std::size_t k = 0; k < n; ++k)
            device[k] = device_seconds(unixTimes[k]);

        // Each point goes to one camera: windows are half-open, [from, to), except the last one,
        // which holds its end too; where windows overlap the later camera takes the point.
        std::vector<std::int32_t> owner(work.count, -1);
        for (std::size_t k = 0; k < n; ++k) {
            // A window reaches halfway to the neighbouring cameras. Device times 10, 12 and 16
            // with a mean gap of 3 give [8.5, 11), [11, 14) and [14, 17.5].
            const double from = k == 0 ? device[k] - 0.5 * avg : device[k] - 0.5 * (device[k] - device[k - 1]);
            const double to = k + 1 == n ? device[k] + 0.5 * avg : device[k] + 0.5 * (device[k + 1] - device[k]);
            const auto begin = firstAtOrAfter(from);
            const auto end = k + 1 == n ? firstAfter(to) : firstAtOrAfter(to);
            // The comparison is < and not !=, so a window whose start lies behind its end is empty
            // instead of running past the end of order.
            for (auto it = begin; it < end; ++it)
                owner[*it] = static_cast<std::int32_t>(k);
        }
        // Each point has at most one owner, so the lists share no point and the threads below
        // write to separate bytes of work.colours.
        const auto lists = points_by_owner(owner, n);

        ++passCounter;
        Q_EMIT progress(0);
        Q_EMIT message(trajectory.streaming
                ? colorizer_text("Colorizing cloud %1 of %2 with streaming camera...").arg(passCounter).arg(m_surveyCloudCount)
                : colorizer_text("Colorizing cloud with single-shot cameras..."));
        const int count = static_cast<int>(n);
        const float factor = 99.0f / static_cast<float>(n);
        const bool done = parallelPass(count, grainFor(count), factor, true, [&](int k) {
            const auto& points = lists[static_cast<std::size_t>(k)];
            // A camera without points is done before its image is opened, which saves the
            // decoding.
            if (points.empty())
                return true;
            colorize_camera camera;
            if (trajectory.streaming) {
                std::unique_ptr<SphereCamera> frame(
                    trajectory.trajectory->createStreamingCameraFrame(unixTimes[static_cast<std::size_t>(k)]));
                // A frame that cannot be created or opened counts as handled: its points keep the
                // colours they have and the pass goes on.
                if (!frame)
                    return true;
                camera = zk::ambrel::colorize_camera_of(*frame);
                if (!zk::ambrel::open_colorize_image(*frame, camera)) {
                    COLORIZER_USER_LOG(log_level::error, "{}",
                        colorizer_text("Failed to open projector image %1").arg(camera.imagePath).toStdString());
                    return true;
                }
            } else {
                // The camera is copied so that the opened image belongs to this call and is
                // released at its end, instead of piling up in the shared list.
                camera = trajectory.singleshot[static_cast<std::size_t>(k)];
                if (!open_singleshot(trajectory.singleshotImages[static_cast<std::size_t>(k)], camera))
                    return true;
            }
            colourFromCamera(camera, points, work);
            return true;
        });
        // A cancel inside a pass leaves before save(), so a partly coloured copy is never written.
        if (!done)
            return;
    }
    // Saved once after the last trajectory. Where several trajectories colour the same point, the
    // later one has overwritten the earlier.
    save(cloud, work, false);
    watch.stop();
    COLORIZER_USER_LOG(log_level::info, "{}", colorizer_text("Colorization done in %1").arg(watch.elapsedTimeString()).toStdString());
}

// The writing runs on the thread that owns this object while the worker waits, since it changes
// items of the tree and may load or unload the cloud on show.
void AmbrelSurveyColorizer::save(cloud_source& cloud, colorize_cloud_work& work, bool withClosestCamera)
{
    Q_EMIT progress(0);
    Q_EMIT message(colorizer_text("Saving cloud to disk..."));
    bool saved = false;
    on_owner_thread(this, [&] {
        // The item may have been deleted during the computation; the QPointer is then null and
        // there is nothing to write to.
        UnstructuredPointCloudItem* item = cloud.item.data();
        UnstructuredPointCloud* upc = item ? item->getUpc() : nullptr;
        if (!upc) {
            COLORIZER_LOG(log_level::warning, "Cloud {} left the project while it was coloured: nothing is written.",
                cloud.name.toStdString());
            return;
        }
        // Colours are matched to points by index alone. The copy came from the file, so a
        // different number of points in the project would put colours on the wrong points.
        if (upc->getNumPoints() != work.count) {
            COLORIZER_USER_LOG(log_level::error,
                "Cloud {} has {} points in the project and {} in its file: its colours are not written.",
                cloud.name.toStdString(), upc->getNumPoints(), work.count);
            return;
        }
        // Edits of the cloud not yet saved stay in memory, with the cloud loaded and marked changed,
        // rather than being dropped with the reset and the unload below.
        const bool hadEdits = upc->isModified();
        // A cloud on show is read back in its new colours after the unload below: the view draws
        // only loaded clouds, and nothing else would load it again.
        const bool shown = item->isLoadedAndChecked();
        const int colourIndex = write_layer(*upc, colorLayerName, QStringLiteral("3b"), work.colours.data(),
            work.colours.size(), colorizer_text("Error while saving point re-color data."));
        Q_EMIT progress(withClosestCamera ? 70 : 90);
        if (withClosestCamera) {
            write_closest_layer(*upc, work, colorizer_text("Error while saving point closest cam data."));
            Q_EMIT progress(90);
        }
        upc->saveXML();
        // -1 means that the layer was not written, and the item then keeps the colour layer it
        // shows now.
        if (colourIndex >= 0)
            item->setCurrentColor(colourIndex);
        item->updateProperties();
        if (!hadEdits) {
            upc->resetModifiedBinaries();
            item->unload();
            if (shown && !item->load())
                COLORIZER_USER_LOG(log_level::warning, "Cloud {} was coloured but cannot be shown again: its file does not load.",
                    cloud.name.toStdString());
        }
        saved = true;
    });
    if (saved)
        m_coloured << cloud.item;
    Q_EMIT progress(100);
}

namespace zk::ambrel::colorize_detail {

// Opens a copy of the image, so the shared list of the trajectory stays unchanged while several
// threads read it. The path is set before opening, because the failure message needs it.
bool open_singleshot(const W5Image& image, colorize_camera& camera)
{
    W5Image copy = image;
    camera.imagePath = copy.getFilename();
    if (!copy.open() || copy.getImage().isNull()) {
        COLORIZER_USER_LOG(log_level::error, "{}",
            colorizer_text("Failed to open projector image %1").arg(camera.imagePath).toStdString());
        return false;
    }
    // One fixed pixel format of four bytes spares the colour lookup from handling the formats of
    // different image files.
    camera.image = copy.getImage().convertToFormat(QImage::Format_ARGB32);
    return true;
}

// Writes values into the layer called name, creating it if needed, and returns its index in the
// cloud. Each failure logs the caller's text and returns -1. bytes has to match the size of the
// whole layer.
int write_layer(UnstructuredPointCloud& cloud, const QString& name, const QString& tag, const void* values,
    std::size_t bytes, const QString& failure)
{
    ColorType* layer = cloud.findColor(name);
    // A layer of the same name with another type is refused rather than replaced, so the user's
    // data in it survives.
    if (layer && layer->getTypeTag() != tag) {
        COLORIZER_USER_LOG(log_level::error, "{}", failure.toStdString());
        return -1;
    }
    // A new layer stays in the unique_ptr until its memory is allocated, so a failure frees it;
    // release() then hands it to the cloud. An existing layer is read first, and memory is
    // allocated only if reading gives nothing.
    if (!layer) {
        auto created = std::make_unique<ColorType>(name, tag);
        if (!created->allocateUninitialisedData(cloud.getNumPoints())) {
            COLORIZER_USER_LOG(log_level::error, "{}", failure.toStdString());
            return -1;
        }
        layer = cloud.addColor(created.release());
    } else if (!layer->readData() && !layer->allocateData(cloud.getNumPoints())) {
        COLORIZER_USER_LOG(log_level::error, "{}", failure.toStdString());
        return -1;
    }
    void* data = layer->readData();
    // The size is compared before the copy, as memcpy would otherwise run over the end of one of
    // the buffers. For 1000 points of three bytes both sides have to be 3000.
    if (!data || layer->getNumPoints() * layer->dataTypeSize() != bytes) {
        COLORIZER_USER_LOG(log_level::error, "{}", failure.toStdString());
        return -1;
    }
    std::memcpy(data, values, bytes);
    // The layer is marked and given the cloud's subfolder before writeData(), which needs to know
    // where the file goes.
    layer->markModified();
    layer->setPathName(cloud.getSubfolderPath());
    if (!layer->writeData()) {
        COLORIZER_USER_LOG(log_level::error, "{}", failure.toStdString());
        return -1;
    }
    cloud.setModifiedAttributes();
    return cloud.getColorIndex(name);
}

void write_closest_layer(UnstructuredPointCloud& cloud, const colorize_cloud_work& work, const QString& failure)
{
    const int index = write_layer(cloud, layername::ambrel::CLOSEST_CAM, QStringLiteral("1i"), work.closest.data(),
        work.closest.size() * sizeof(std::int32_t), failure);
    // Without a written layer there is nothing to set a range on, and write_layer() has logged the
    // failure already.
    if (index < 0)
        return;
    ColorType* layer = cloud.getColor(index);
    // The same closestMin and closestMax go into the layer's limits and into its colouring, so the
    // colours span exactly the stored range.
    layer->setMinValue(work.closestMin);
    layer->setMaxValue(work.closestMax);
    layer->pseudoColorize(work.closestMin, work.closestMax, 3);
}

} // namespace zk::ambrel::colorize_detail
