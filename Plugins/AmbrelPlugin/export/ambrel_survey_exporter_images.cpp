// The camera images of a survey export: single-shot images and streaming frames as 2:1 JPEG files.

#include "ambrel_survey_exporter.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/File.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>
#include <W5Core/Trajectory.h>

#include <zk_algorithms/vision/sharpness.hpp>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

// Turns the single-shot cameras and the camera stream of a trajectory into JPEG files and returns
// a record of name, time and pose for each file written. Both routes end in export_camera, which
// settles the final file name and the picture's shape. For a stream the frame times come first,
// then the sharpness scores if wanted, and streaming_frame_picker chooses among them, so the
// scores must be complete before the picker is built. streaming_frame_source makes the same choice
// but yields cameras on request and writes no files. Images that cannot be read or written are
// noted in the exporter's mutable left-out list.
#define AMBREL_IMAGES_EXPORT_LOG(level, ...)                                                                 \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_IMAGES_EXPORT_USER_LOG(level, ...)                                                            \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::ambrel {

namespace {

using zk::utils::logging::log_level;

QString tr_plugin(const char* text)
{
    // Qt looks a text up by its context: under another context name these strings would come back
    // untranslated.
    return QCoreApplication::translate("AmbrelPlugin", text);
}

// "%1_%2_%3": the identifier, the whole seconds and the hundredths, without leading zeros.
QString timed_name(const QString& prefix, quint32 id, double time)
{
    // Both parts are cut, not rounded: prefix "frame", id 7 and time 12.0625 give "frame_7_12_6",
    // and time 12.5 gives "frame_7_12_50". Frames within the same hundredth of a second share a
    // name, which export_camera then tells apart with a counter.
    const auto seconds = static_cast<long long>(time);
    const auto hundredths = static_cast<long long>(time * 100) % 100;
    return QStringLiteral("%1_%2_%3_%4").arg(prefix).arg(id).arg(seconds).arg(hundredths);
}

QString elapsed_text(double e)
{
    // 3725.5 seconds become "01:02:05.500". The hours are not wrapped at a day, and from 100 hours
    // on the field grows wider.
    const auto whole = static_cast<long long>(e);
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", whole / 3600, (whole / 60) % 60, whole % 60,
        static_cast<long long>(e * 1000) % 1000);
}

double arc_length_at(const Trajectory* trajectory, double time)
{
    // Without a trajectory each length is 0, so the picker sees no distance between two frames.
    return trajectory ? trajectory->lengthAtTime(time) : 0.0;
}

} // namespace

// The record carries the name the file really got, not the one asked for, so a camera list built
// from the records points at the right files. A record exists only after a successful save; both
// failures are logged for the user and added to the left-out list. The folder is not created here,
// and a missing one makes the save fail.
std::optional<survey_exporter::record> survey_exporter::export_camera(const Camera* camera, const QImage& image,
    const QString& name, const QString& images_folder, double timestamp) const
{
    ZK_RELEASE_ASSERT(camera != nullptr, zk::utils::assertion_kind::assertion);
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        AMBREL_IMAGES_EXPORT_USER_LOG(log_level::warning, "{}",
            tr_plugin("The image data for %1 is invalid. The camera will not be exported.").arg(name).toStdString());
        m_left_out << tr_plugin("%1: its image cannot be read").arg(name);
        return std::nullopt;
    }
    // Every file of the images folder was written by this export (the export refuses a destination
    // that already holds it), so a taken name is one of this export's images.
    const QDir folder(images_folder);
    QString unique = name;
    // With "pano.jpg" and "pano_1.jpg" present the loop ends at "pano_2": the counter goes behind
    // the name asked for, so suffixes do not pile up. The test and the save below are separate
    // steps, so two calls for one folder must not run at the same time.
    for (int counter = 1; QFileInfo::exists(folder.absoluteFilePath(unique + QStringLiteral(".jpg"))); ++counter)
        unique = QStringLiteral("%1_%2").arg(name).arg(counter);
    const QString path = folder.absoluteFilePath(unique + QStringLiteral(".jpg"));

    const int width = image.width();
    const int height = image.height();
    // Integer division: 4000x3000 gives 1 and is stretched to 6000x3000, keeping the height;
    // 9000x3000 gives 3 and becomes 9000x4500, keeping the width; 8000x4000 gives 2 and is saved
    // as it is. A quotient of 2 covers every ratio from 2 to just under 3.
    const int quotient = width / height;
    QImage written = image;
    if (quotient <= 1)
        written = image.scaled(2 * height, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    else if (quotient >= 3)
        written = image.scaled(width, width / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // QImage takes the format from the ".jpg" suffix, so the suffix of the path must stay.
    if (!written.save(path)) {
        AMBREL_IMAGES_EXPORT_USER_LOG(log_level::warning, "{}",
            tr_plugin("The image of %1 could not be written to \"%2\". The camera will not be exported.")
                .arg(name, QDir::toNativeSeparators(path))
                .toStdString());
        m_left_out << tr_plugin("%1: its image could not be written to \"%2\"").arg(name, QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    // The pose is the camera's own global matrix, without the axis correction; camera_list_columns
    // applies that when it writes the orientation.
    return record { unique, timestamp, camera->safeGetGlobalModelViewMatrix() };
}

QList<survey_exporter::record> survey_exporter::export_cameras_static(
    AmbrelTrajectoryItem* trajectory_item, const QString& destination, const QString& images_folder) const
{
    ZK_RELEASE_ASSERT(trajectory_item != nullptr, zk::utils::assertion_kind::assertion);
    QList<record> records;
    const QList<BlueprintCameraItem*> cameras = trajectory_item->blueprintCameras();
    if (cameras.isEmpty())
        return records;
    const QString images_path = QDir(destination).absoluteFilePath(images_folder);
    ProgressHandler progress(tr_plugin("Exporting cameras..."), unsigned(cameras.size()), 1, nullptr);
    for (BlueprintCameraItem* item : cameras) {
        AMBREL_IMAGES_EXPORT_LOG(log_level::info, "Exporting camera {}", item->name().toStdString());
        const Camera* camera = item->getCamera();
        // The offset must be added here: this sum becomes the record's timestamp, by which
        // write_camera_list sorts its rows.
        const double time = item->getRecordedTime() + item->getTimeOffset();
        const QString file = camera ? camera->getImage().getFilename() : QString();
        // The file is looked for on disk before it is loaded, so that a missing image gets a
        // message with its path. A file that exists but does not decode gives a null QImage, which
        // export_camera turns away.
        if (!camera || file.isEmpty() || !QFileInfo(file).isFile()) {
            AMBREL_IMAGES_EXPORT_USER_LOG(log_level::warning, "{}",
                tr_plugin("The image data for camera %1 wasn't found. The camera will not be exported.")
                    .arg(item->name())
                    .toStdString());
            m_left_out << (file.isEmpty() ? tr_plugin("%1: it has no image").arg(camera_label(*item))
                                          : tr_plugin("%1: its image \"%2\" was not found")
                                                .arg(camera_label(*item), QDir::toNativeSeparators(file)));
            continue;
        }
        const QImage image(QFileInfo(file).absoluteFilePath());
        // Images from different folders may share a base name; the counter in export_camera keeps
        // the second from overwriting the first.
        if (auto r = export_camera(camera, image, W5File::getBasename(file), images_path, time))
            records.append(*r);
        progress.step();
    }
    progress.close();
    return records;
}

void survey_exporter::compute_sharpness_scores(
    AmbrelTrajectoryItem* trajectory_item, const std::vector<double>& times, std::vector<double>& scores) const
{
    const AmbrelTrajectory* trajectory = trajectory_item->getAmbrelTrajectory();
    const std::size_t n = times.size();
    // Sized and zeroed before the early return, so that the caller can index the scores by frame
    // even when there is no trajectory.
    scores.assign(n, 0.0);
    if (!trajectory || n == 0)
        return;
    // Declared before the progress handler, which gets its raw pointer, and therefore destroyed
    // after it.
    auto record_thread = std::make_unique<W5Thread>();
    if (Lum3Controller* controller = Lum3Controller::instance())
        if (ProcessListWindow* list = controller->processListWindow())
            list->addProcess(record_thread.get());
    ProgressHandler progress(tr_plugin("Computing sharpness scores..."), unsigned(n), 1, record_thread.get());
    std::atomic<bool> stop { false };
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    // Allows for about two pieces per hardware thread: 1600 frames on 8 threads give 1600 / 16 =
    // 100. The lower bound matters for short streams, as 10 / 16 is 0 and TBB needs a positive
    // grain. hardware_concurrency may return 0, hence the other bound one line up.
    const std::size_t grain = std::max<std::size_t>(1, n / (2 * threads));
    tbb::task_group group;
    // Blocks until the parallel loop has ended, so the locals captured by reference stay alive
    // while the workers use them.
    group.run_and_wait([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                if (stop.load())
                    return;
                std::unique_ptr<SphereCamera> frame(trajectory->createStreamingCameraFrame(times[i]));
                // A time without a frame keeps the 0.0 set at the start.
                if (!frame)
                    continue;
                W5Image image = frame->getImage();
                if (!image.isLoaded() && !image.open()) {
                    AMBREL_IMAGES_EXPORT_USER_LOG(
                        log_level::error, "Failed to open projector image {}", image.getFilename().toStdString());
                    stop.exchange(true);
                    group.cancel();
                }
                // Each index belongs to one range and the vector is not resized meanwhile, so the
                // workers write their scores without a lock.
                scores[i] = zk::vision::computeSharpness(image, zk::vision::LaplacianSumOfSquares);
                progress.step();
            }
        });
    });
    progress.close();
}

streaming_frame_picker::streaming_frame_picker(
    const Trajectory* path, std::vector<double> times, std::vector<double> scores, double sampling_step, bool sharpest)
    : m_path(path)
    , m_times(std::move(times))
    , m_scores(std::move(scores))
    , m_step(sampling_step)
    , m_sharpest(sharpest)
    , m_last(std::numeric_limits<double>::lowest())
    , m_best(std::numeric_limits<double>::lowest())
    , m_chosen(std::numeric_limits<double>::lowest())
{
    // One score per time is what next() relies on when it indexes both with the same i. A caller
    // without scores may pass an empty vector, as streaming_frame_count does.
    m_scores.resize(m_times.size(), 0.0);
}

std::optional<double> streaming_frame_picker::next()
{
    constexpr double lowest = std::numeric_limits<double>::lowest();
    while (m_index < m_times.size()) {
        const std::size_t i = m_index++;
        const double t = m_times[i];
        // The lowest double in m_last means that no frame has been kept yet, so the first frame
        // always passes. The test relies on positive times. Without a path the distance is 0, and
        // with a positive step nothing after the first frame is kept.
        if (m_last > 0 && arc_length_at(m_path, t) - arc_length_at(m_path, m_last) < m_step) {
            if (m_sharpest && m_scores[i] > m_best) {
                m_best = m_scores[i];
                m_chosen = t;
            }
            continue;
        }
        // The frame that closes a step still competes with those before it, and on equal scores
        // the earlier one stays.
        if (!m_sharpest || m_scores[i] > m_best) {
            m_best = m_scores[i];
            m_chosen = t;
        }
        // The next step is measured from the frame that closed this one, not from the sharper
        // frame that may be returned. That keeps the step boundaries, and so the number of frames,
        // the same with and without m_sharpest.
        m_last = t;
        m_best = lowest;
        return m_chosen;
    }
    return std::nullopt;
}

int streaming_frame_count(const AmbrelTrajectory& trajectory, double sampling_step)
{
    streaming_frame_picker picker(trajectory.trajectory(), trajectory.streamingCameraTimestamps(), {}, sampling_step, false);
    int count = 0;
    while (picker.next())
        ++count;
    return count;
}

survey_exporter::frame_source survey_exporter::streaming_frame_source(
    const QList<AmbrelTrajectoryItem*>& trajectories, double sampling_step, bool sharpest_frames_only) const
{
    struct state
    {
        QList<AmbrelTrajectoryItem*> items;
        // Starts before the first item, because the source advances the index before it reads it.
        int current = -1;
        std::optional<streaming_frame_picker> picker;
    };
    // std::function copies its callable, and the shared state makes all copies of the source
    // continue at one common position. The items are held as plain pointers and must outlive it.
    auto shared = std::make_shared<state>();
    for (AmbrelTrajectoryItem* item : trajectories)
        if (item && item->hasStreamingCamera() && item->getAmbrelTrajectory())
            shared->items.append(item);
    return [this, shared, sampling_step, sharpest_frames_only]() -> std::unique_ptr<Camera> {
        state& s = *shared;
        try {
            for (;;) {
                if (s.picker) {
                    if (const std::optional<double> chosen = s.picker->next()) {
                        AmbrelTrajectoryItem* item = s.items[s.current];
                        std::unique_ptr<SphereCamera> frame(
                            item->getAmbrelTrajectory()->createStreamingCameraFrame(*chosen));
                        // A chosen time without a frame is passed over and the picker asked again;
                        // returning null here would end the export early, since null means the
                        // end.
                        if (!frame)
                            continue;
                        // Same name pattern as in export_cameras_streaming, built from the item's
                        // id and the chosen time.
                        frame->setName(timed_name(QStringLiteral("frame"), item->getID(), *chosen));
                        return frame;
                    }
                    s.picker.reset();
                }
                // Trajectories are prepared only when their turn comes, so the costly sharpness
                // pass runs for one stream at a time.
                if (++s.current >= s.items.size())
                    return nullptr;
                AmbrelTrajectoryItem* item = s.items[s.current];
                const AmbrelTrajectory* trajectory = item->getAmbrelTrajectory();
                const std::vector<double> times = trajectory->streamingCameraTimestamps();
                std::vector<double> scores(times.size(), 0.0);
                if (sharpest_frames_only)
                    compute_sharpness_scores(item, times, scores);
                s.picker.emplace(trajectory->trajectory(), times, std::move(scores), sampling_step, sharpest_frames_only);
            }
        } catch (...) {
            ExceptionSafeApp::reportCurrentException(
                QCoreApplication::translate("ExceptionHandling", "Streaming camera frames export stopped."));
            // Moves behind the last item, so that later calls return null as well and do not
            // resume a stream that has failed.
            s.current = int(s.items.size());
            s.picker.reset();
            return nullptr;
        }
    };
}

QList<survey_exporter::record> survey_exporter::export_cameras_streaming(AmbrelTrajectoryItem* trajectory_item,
    const QString& destination, const QString& images_folder, double sampling_step, bool sharpest_frames_only) const
{
    ZK_RELEASE_ASSERT(trajectory_item != nullptr, zk::utils::assertion_kind::assertion);
    if (!trajectory_item->hasStreamingCamera())
        return {};
    try {
        const AmbrelTrajectory* trajectory = trajectory_item->getAmbrelTrajectory();
        const Trajectory* path = trajectory->trajectory();
        const std::vector<double> times = trajectory->streamingCameraTimestamps();
        const std::size_t n = times.size();
        if (n == 0)
            return {};
        // Used only for the log, which shows times relative to the start of the stream; names and
        // records keep the full time.
        const double t0 = times[0];
        std::vector<double> scores(n, 0.0);
        if (sharpest_frames_only)
            compute_sharpness_scores(trajectory_item, times, scores);

        const QString images_path = QDir(destination).absoluteFilePath(images_folder);
        QList<record> records;
        ProgressHandler progress(tr_plugin("Exporting cameras..."), unsigned(n), 1, nullptr);
        streaming_frame_picker picker(path, times, std::move(scores), sampling_step, sharpest_frames_only);
        std::size_t looked = 0;
        while (const std::optional<double> chosen = picker.next()) {
            // The bar counts frames looked at, not frames written. If the picker moves from
            // position 1 to 4, this loop steps twice for the two frames passed over, and the step
            // after the export accounts for the chosen one.
            for (; looked + 1 < picker.position(); ++looked)
                progress.step();
            AMBREL_IMAGES_EXPORT_LOG(
                log_level::info, "Exporting camera at {}", elapsed_text(*chosen - t0).toStdString());
            std::unique_ptr<SphereCamera> frame(trajectory->createStreamingCameraFrame(*chosen));
            if (frame) {
                const QImage image = frame->getImage().getImage();
                const QString name = timed_name(QStringLiteral("frame"), trajectory_item->getID(), *chosen);
                if (auto r = export_camera(frame.get(), image, name, images_path, *chosen))
                    records.append(*r);
            }
            progress.step();
            ++looked;
        }
        // Accounts for the frames behind the last chosen one, so that the bar reaches n.
        for (; looked < picker.position(); ++looked)
            progress.step();
        progress.close();
        return records;
    } catch (...) {
        ExceptionSafeApp::reportCurrentException(
            QCoreApplication::translate("ExceptionHandling", "Streaming camera frames export stopped."));
        return {};
    }
}

} // namespace zk::ambrel
