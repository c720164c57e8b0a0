// The image cameras of the survey command object: single shots and the old camera model, each image
// copied into the project and placed as a spherical camera on the trajectory that holds its time, and
// the panoramic head's five-image frames stitched into one spherical camera each.

#include "AmbrelCameraImport.h"
#include "AmbrelCommands.h"
#include "PanoramaCreatorProgressDialog.h"
#include "ambrel_camera_preset.h"

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/File.h>
#include <W5Core/Trajectory.h>

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/cloud_colorizer.hpp>
#include <zk_ambrel_camera_processing/image_warper.hpp>
#include <zk_ambrel_camera_processing/solid_frame_filter.hpp>
#include <zk_math/constants.hpp>
#include <zk_utils/log_source.hpp>

#include <QtConcurrent/QtConcurrentMap>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFutureWatcher>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProgressDialog>

#include <cmath>
#include <memory>
#include <vector>

// Messages for the user are translated first and passed as the argument of a plain "{}", so braces
// in a path or a translation are not read as format fields.
#define AMBREL_IMAGES_USER_LOG(level, ...)                                                                   \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_IMAGES_LOG(level, ...)                                                                        \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;
using Ambrel::camera_frame_filter;
using Ambrel::camera_frame_filters;
namespace acp = zk::ambrel_camera_processing;

namespace {

// Null for a null item, for an item without a flythrough and for an empty trajectory, so callers
// test one pointer and may then ask for first and last times.
const Trajectory* trajectory_of(const AmbrelTrajectoryItem* item)
{
    const Flythrough* flythrough = item ? item->getFlythrough() : nullptr;
    const Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
    return trajectory && !trajectory->isEmpty() ? trajectory : nullptr;
}

// Both ends of the range count: a trajectory from 100 to 200 holds 100 and 200 but not 200.01. A
// null item holds no time.
bool holds_time(const AmbrelTrajectoryItem* item, double t)
{
    const Trajectory* trajectory = trajectory_of(item);
    return trajectory && trajectory->getFirstTime() <= t && t <= trajectory->getLastTime();
}

// preferred when its range holds t, else the first item in list order that does; null with none.
AmbrelTrajectoryItem* trajectory_holding(
    const QList<AmbrelTrajectoryItem*>& items, double t, AmbrelTrajectoryItem* preferred)
{
    // A null preferred is allowed: holds_time is false for it and the search goes on through the
    // list.
    if (holds_time(preferred, t))
        return preferred;
    // Where trajectories overlap, the list order decides, so the same list gives the same owner.
    for (AmbrelTrajectoryItem* item : items)
        if (holds_time(item, t))
            return item;
    return nullptr;
}

// P(t): the trajectory pose at t, translation after rotation.
Eigen::Affine3d pose_at(const Trajectory& trajectory, double t)
{
    const KeyPair sample = trajectory.interpolateTime(t);
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    // Both calls multiply on the right, giving translation * rotation. Swapping them would rotate
    // the position as well.
    pose.translate(sample.position);
    // The quaternion is normalised because rotate() expects unit length; any other length would
    // distort the linear part and with it the inverse poses built from it.
    pose.rotate(sample.orientation.normalized());
    return pose;
}

// The number is padded with spaces to two places and the distance has six significant digits: 3
// and 1234.5678 give "Camera  3 at 1234.57 m".
QString camera_name(int number, double distance)
{
    return AmbrelCommands::tr("Camera %1 at %2 m").arg(number, 2).arg(distance, 0, 'g', 6);
}

// The item of a new camera under its trajectory: hidden in the tree, locked, unchecked, saved.
bool add_camera_item(BlueprintCameraItem* item, AmbrelTrajectoryItem* trajectory)
{
    TreeItemModel* model = trajectory->treeModel();
    // The item is given up either way: the tree has it on success, and it is deleted here on
    // failure. A caller must not use it after a false result.
    if (!model || !model->addItem(item, trajectory)) {
        delete item;
        return false;
    }
    item->setHiddenInTree(true);
    item->setLockState(true);
    item->setCheckState(Qt::Unchecked);
    item->updateProperties();
    item->save();
    return true;
}

// One single shot for the parallel step; everything it reads is shared and not changed meanwhile.
struct single_shot_job
{
    QString name;
    // Full path of the image in the images folder; name is only its key in the timestamp list.
    QString source;
    // Both empty when the image is not imported.
    QString destination;
    // File in the temporary folder that the parallel step writes. It is moved to destination only
    // after all jobs are done, so a cancelled run leaves no finished image in the project folder.
    QString work;
    camera_frame_filters filters;
    // Shared by all jobs and owned by the import, which waits for the jobs before it lets go of
    // it. Null when warping is off.
    const acp::image_warper* warper = nullptr;
};

// Filters one image and writes it to its work file; false when it is not imported.
bool filter_single_shot(const single_shot_job& job)
{
    // Such jobs stay in the list so that results, jobs and owners share one index.
    if (job.destination.isEmpty())
        return false;
    AMBREL_IMAGES_LOG(log_level::info, "Filtering image {}", job.name.toStdString());
    const bool warping = job.filters.testFlag(camera_frame_filter::warping) && job.warper;
    // A jpg whose pixels stay unchanged is copied byte for byte, without a second lossy
    // compression. The test is case-sensitive, so "a.JPG" is decoded and encoded again like
    // "a.png".
    const bool copy = QFileInfo(job.source).suffix() == QLatin1String("jpg") && !warping;
    QImage image;
    // The solid filter needs pixels even for a file that is then copied; a plain copy without that
    // filter skips decoding.
    if (!copy || job.filters.testFlag(camera_frame_filter::solid)) {
        image.load(job.source);
        if (image.isNull()) {
            AMBREL_IMAGES_LOG(
                log_level::warning, "Image {} will not be imported since it cannot be decoded", job.name.toStdString());
            return false;
        }
    }
    // The test runs on a small, quickly scaled thumbnail; the image that is saved keeps its full
    // size.
    if (job.filters.testFlag(camera_frame_filter::solid)
        && acp::solid_frame_filter::should_skip(
            image.scaled(320, 180, Qt::IgnoreAspectRatio, Qt::FastTransformation))) {
        AMBREL_IMAGES_LOG(log_level::info, "Image {} will be skipped as a bad frame", job.name.toStdString());
        return false;
    }
    if (warping)
        image = job.warper->apply_warpmap(image);
    // When copying, the bytes come from the source even if the image was decoded for the solid
    // test.
    const bool written = copy ? QFile::copy(job.source, job.work) : image.save(job.work, "jpg", 95);
    if (!written)
        AMBREL_IMAGES_LOG(log_level::warning, "Image {} will not be imported since {} cannot be written",
            job.name.toStdString(), job.work.toStdString());
    return written;
}

// Reserves a destination in the project folder with an empty file, so that the next name made is a
// different one even before the image itself is written ("a.png" and "a.jpg" both become "a*.jpg").
QString reserve_destination(const QString& folder, const QString& sourceName)
{
    // Only the last suffix is replaced: "a.b.png" asks for "a.b.jpg".
    const QString path
        = W5File::makeAbsoluteUniqueLocation(folder, QFileInfo(sourceName).completeBaseName() + QStringLiteral(".jpg"));
    // Opening for writing creates the file. It is closed again when this object goes, so the file
    // can be removed and replaced later. An empty result means that nothing could be reserved, and
    // the caller then treats the image as not imported.
    QFile placeholder(path);
    return placeholder.open(QIODevice::WriteOnly) ? path : QString();
}

} // namespace

// Works in three stages: owners and destinations are settled one by one, the images are filtered
// in parallel into temporary files, then the files are moved and the cameras created one by one.
// Only the middle stage leaves the calling thread, so tree items and trajectories are used on that
// thread alone.
void AmbrelCommands::import_camera_single_shot(const QString& imagesFolder, const QString& calibrationFile,
    const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, camera_frame_filters filters,
    PanoramaCreatorProgressDialog*, const std::optional<QString>& warpmap)
{
    const QString projectFolder = zk_application::instance()->getFolderPath(W5::FolderName(2), QString());
    // QTemporaryDir adds a random ending to "temp" and deletes the folder with its contents on
    // every return, which also clears work files left after a cancel. Lying inside the project
    // folder, it lets finished files be moved by a rename.
    const QTemporaryDir temporary(projectFolder + QStringLiteral("/temp"));
    if (!temporary.isValid()) {
        AMBREL_IMAGES_USER_LOG(log_level::error, "{}",
            tr("No temporary folder can be created in %1; the single shot images are not imported.")
                .arg(QDir::toNativeSeparators(projectFolder))
                .toStdString());
        return;
    }
    AMBREL_IMAGES_LOG(log_level::info, "Parsing timestamps.log file.");
    // Keyed by image name, so the loops below run in name order, and camera numbers follow that
    // order.
    const QMap<QString, double> times = zk::ambrel::readImageTimestamps(imagesFolder);

    AMBREL_IMAGES_LOG(log_level::info, "Loading calibration pose.");
    // The calibration reader also returns a time shift, which is not applied here; only timeOffset
    // moves the image times.
    double unusedShift = 0.0;
    Eigen::Affine3d calibration = Eigen::Affine3d::Identity();
    if (!zk::ambrel::readStreamingCalibration(calibrationFile, unusedShift, calibration)) {
        AMBREL_IMAGES_USER_LOG(log_level::error, "{}",
            tr("Failed to read camera calibration file %1").arg(QDir::toNativeSeparators(calibrationFile)).toStdString());
        return;
    }
    const double halfPi = zk::math::constants<double>::HALF_PI;
    // The two quarter turns change the camera's axes before the calibration applies: the camera's
    // x goes to -y, y to z and z to -x of the calibration frame.
    const Eigen::Affine3d calibrationPose = calibration * Eigen::AngleAxisd(-halfPi, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(halfPi, Eigen::Vector3d::UnitX());

    std::unique_ptr<acp::image_warper> warper;
    if (filters.testFlag(camera_frame_filter::warping)) {
        AMBREL_IMAGES_LOG(log_level::info, "Building and checking image warper object.");
        if (!warpmap || warpmap->isEmpty() || !QFileInfo::exists(*warpmap)) {
            AMBREL_IMAGES_LOG(log_level::info, "Missing warpmap file. Skipping warping filter.");
            // A missing warpmap only switches the filter off, and the jobs get the changed flags.
            // A warpmap that exists but cannot be used ends the import below.
            filters &= ~camera_frame_filters(camera_frame_filter::warping);
        } else {
            warper = std::make_unique<acp::image_warper>(warpmap->toStdString());
            // The steps depend on each other and run in this order; the first that fails gives the
            // message and the later ones are not tried.
            const char* failure = !warper->open() ? "Unable to open warpmap file."
                : !warper->validate()             ? "Unable to validate warpmap file."
                : !warper->read_warpmap()         ? "Unable to read warpmap matrices."
                                                  : nullptr;
            if (failure) {
                AMBREL_IMAGES_LOG(log_level::warning, "{}", failure);
                return;
            }
        }
    }
    AMBREL_IMAGES_LOG(log_level::info, "Processing images (filters: solid={}; warping={}).",
        filters.testFlag(camera_frame_filter::solid), filters.testFlag(camera_frame_filter::warping));

    // Trajectory and existence are settled here, one image after the other, and each destination is
    // reserved before any image is written.
    std::vector<single_shot_job> jobs;
    // Parallel to jobs: owners[i] belongs to jobs[i] and is null when no trajectory holds the
    // image's time. It is kept out of the job, so the worker threads see no tree item.
    std::vector<AmbrelTrajectoryItem*> owners;
    // The preferred trajectory for every image, so the choice for one image does not depend on the
    // images before it.
    AmbrelTrajectoryItem* first = trajectories.isEmpty() ? nullptr : trajectories.first();
    for (auto it = times.cbegin(); it != times.cend(); ++it) {
        single_shot_job job { it.key(), QDir(imagesFolder).filePath(it.key()), {}, {}, filters, warper.get() };
        AmbrelTrajectoryItem* owner = trajectory_holding(trajectories, it.value() + timeOffset, first);
        if (!owner) {
            AMBREL_IMAGES_LOG(log_level::info,
                "Image {} will not be filtered/imported since it wasn't acquired in the range of any of the "
                "available trajectories.",
                job.name.toStdString());
        } else if (!QFileInfo(job.source).isFile()) {
            AMBREL_IMAGES_LOG(log_level::warning, "Image {} will not be filtered/imported since the file was not found",
                job.name.toStdString());
        } else {
            job.destination = reserve_destination(projectFolder, job.name);
            // The work file takes the unique name already reserved, so "a.png" and "a.jpg" cannot
            // overwrite each other in the temporary folder either.
            job.work = job.destination.isEmpty()
                ? QString()
                : QDir(temporary.path()).filePath(QFileInfo(job.destination).fileName());
        }
        // Images that were turned down are added too, with an empty destination; they count in the
        // progress range and their jobs return false at once.
        jobs.push_back(job);
        owners.push_back(owner);
    }
    if (jobs.empty())
        return;
    // Removes the reserved files of all jobs not marked in keep, so no empty placeholder stays in
    // the project folder.
    const auto dropReservations = [&jobs](const std::vector<bool>& keep) {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (!jobs[i].destination.isEmpty() && !keep[i])
                QFile::remove(jobs[i].destination);
    };

    QProgressDialog dialog(tr("Filtering single shot camera images..."), tr("Cancel"), 0, int(jobs.size()),
        QApplication::activeWindow());
    dialog.setWindowModality(Qt::WindowModal);
    AMBREL_IMAGES_LOG(log_level::info, "Multithreading singleShot filtering.");
    QFutureWatcher<bool> watcher;
    // The connections are made before the future is set, so no progress or finished signal can be
    // missed.
    connect(&watcher, &QFutureWatcher<bool>::progressRangeChanged, &dialog, &QProgressDialog::setRange);
    connect(&watcher, &QFutureWatcher<bool>::progressValueChanged, &dialog, &QProgressDialog::setValue);
    connect(&watcher, &QFutureWatcher<bool>::finished, &dialog, &QProgressDialog::reset);
    connect(&dialog, &QProgressDialog::canceled, &watcher, &QFutureWatcher<bool>::cancel);
    // mapped() keeps the input order, so result i belongs to jobs[i] whichever thread finishes
    // first.
    watcher.setFuture(QtConcurrent::mapped(jobs, filter_single_shot));
    // Blocks in a local event loop, through which the watcher's signals arrive; the finished
    // signal resets the dialog and so ends the loop.
    dialog.exec();
    // Cancelling only stops jobs that have not begun. Those still running use the warper and the
    // temporary folder, so they must end before either is destroyed.
    watcher.waitForFinished();
    if (dialog.wasCanceled() || watcher.isCanceled()) {
        AMBREL_IMAGES_LOG(log_level::warning, "The single shot images filtering procedure has been stopped by the user.");
        // Nothing has been moved yet at this point, so every reservation is just a placeholder and
        // can go.
        dropReservations(std::vector<bool>(jobs.size(), false));
        return;
    }

    AMBREL_IMAGES_LOG(log_level::info, "Sequential singleShot post-processing.");
    std::vector<bool> written(jobs.size(), false);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].destination.isEmpty() || !watcher.resultAt(int(i)))
            continue;
        // QFile::rename does not replace an existing file, so the placeholder must be removed
        // first.
        QFile::remove(jobs[i].destination);
        written[i] = QFile::rename(jobs[i].work, jobs[i].destination);
    }
    // Frees the names of images that were filtered out, failed to be written or could not be
    // moved.
    dropReservations(written);

    // The same for all images, so it is computed once. Eigen::Affine inverts the whole linear part
    // and does not assume a pure rotation.
    const Eigen::Affine3d calibrationInverse = calibrationPose.inverse(Eigen::Affine);
    int created = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const single_shot_job& job = jobs[i];
        if (job.destination.isEmpty() || (!written[i] && !watcher.resultAt(int(i))))
            continue; // reported by the steps before
        if (!written[i]) {
            AMBREL_IMAGES_LOG(log_level::warning, "Image {} will not be imported since the file ({}) was not found",
                job.name.toStdString(), job.destination.toStdString());
            continue;
        }
        AmbrelTrajectoryItem* owner = owners[i];
        const Trajectory* trajectory = trajectory_of(owner);
        AmbrelTrajectory* entity = owner ? owner->getAmbrelTrajectory() : nullptr;
        if (!trajectory || !entity) {
            AMBREL_IMAGES_LOG(
                log_level::warning, "Image {} will not be imported since its trajectory was not found", job.name.toStdString());
            continue;
        }
        // The time in the log and the time on the trajectory are kept apart: the item stores the
        // first together with the offset, while pose and distance use the sum.
        const double time = times.value(job.name);
        const double t = time + timeOffset;
        auto* camera = new SphereCamera();
        // Read from right to left: global coordinates go into the trajectory's own frame, then
        // into the scanner's frame at time t, then through the calibration into the camera's
        // frame. The order of the factors matters.
        camera->safeSetGlobalCameraViewMatrix(
            calibrationInverse * pose_at(*trajectory, t).inverse(Eigen::Affine) * entity->safeGetGlobalCameraViewMatrix());
        const double distance = trajectory->lengthAtTime(t);
        camera->setName(camera_name(created, distance));
        camera->getImage().setFilename(job.destination);
        // Reads the size from the file's header without decoding the pixels.
        const QSize size = QImageReader(job.destination).size();
        camera->getProjection()->setResolution(size.width(), size.height());
        auto* item = new BlueprintCameraItem(camera);
        item->setTimestamp(time);
        item->setTimeOffset(timeOffset);
        item->setDistance(distance);
        item->setCalibrationPose(calibrationPose);
        // The number advances only for cameras that reach the tree, so the names count up without
        // gaps from 0.
        if (add_camera_item(item, owner))
            ++created;
    }
    if (first && first->treeModel())
        first->treeModel()->layoutUpdate();
}

// Handles one image completely before the next, on the calling thread: find the trajectory, test,
// write the file, create the camera. An image that fails is reported and skipped; a calibration
// that gives no spherical camera ends the loop.
void AmbrelCommands::import_camera_garmin_old(const QString& imagesFolder, const QString& calibrationFile,
    const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, camera_frame_filters filters,
    PanoramaCreatorProgressDialog*)
{
    const std::unique_ptr<zk::vision::camera_calibration> calibration(
        zk::vision::camera_calibration::load_from_file(calibrationFile));
    if (!calibration)
        return;
    const Eigen::Matrix4d trajectoryMatrix = calibration->trajectory_matrix;
    // A tolerance of 0.0 makes this an exact test: an all-zero matrix counts as missing, while
    // tiny values pass. A zero matrix could not be inverted for the calibration pose below.
    if (trajectoryMatrix.isZero(0.0)) {
        AMBREL_IMAGES_USER_LOG(log_level::error, "{}",
            tr("Trajectory pose parameter is missing from calibration %1")
                .arg(QDir::toNativeSeparators(calibrationFile))
                .toStdString());
        return;
    }
    AmbrelTrajectoryItem* current = trajectories.isEmpty() ? nullptr : trajectories.first();
    TreeItemModel* model = current ? current->treeModel() : nullptr;
    if (!model)
        return;
    const Eigen::Affine3d ucs = model->getCurrentUCSglobalCameraView();
    const QString projectFolder = zk_application::instance()->getFolderPath(W5::FolderName(2), QString());
    const QMap<QString, double> times = zk::ambrel::readImageTimestamps(imagesFolder);

    int created = 0;
    for (auto it = times.cbegin(); it != times.cend(); ++it) {
        const QString& name = it.key();
        const double t = it.value() + timeOffset;
        // The last trajectory found is preferred. With A over 0 to 25 and B over 20 to 40, an
        // image at 30 moves to B, and a following one at 22 stays on B although A comes first in
        // the list.
        AmbrelTrajectoryItem* found = trajectory_holding(trajectories, t, current);
        if (!found) {
            AMBREL_IMAGES_USER_LOG(log_level::info, "{}",
                tr("Image %1 will not be imported since it wasn't acquired in the range of any of the available "
                   "trajectories.")
                    .arg(name)
                    .toStdString());
            continue;
        }
        current = found;
        const QString source = QDir(imagesFolder).filePath(name);
        if (!QFileInfo(source).isFile()) {
            AMBREL_IMAGES_USER_LOG(log_level::warning, "{}",
                tr("Image %1 will not be imported since the file was not found").arg(name).toStdString());
            continue;
        }
        const bool solid = filters.testFlag(camera_frame_filter::solid);
        const bool isJpg = QFileInfo(source).suffix() == QLatin1String("jpg");
        QImage image;
        if (!isJpg || solid)
            image.load(source);
        if (solid && acp::solid_frame_filter::should_skip(image)) {
            AMBREL_IMAGES_USER_LOG(
                log_level::info, "{}", tr("Image %1 will be skipped as a bad frame").arg(name).toStdString());
            continue;
        }
        // No reservation is needed here, since each file is written before the next name is made.
        const QString destination = W5File::makeAbsoluteUniqueLocation(
            projectFolder, QFileInfo(name).completeBaseName() + QStringLiteral(".jpg"));
        if (!(isJpg ? QFile::copy(source, destination) : image.save(destination, "jpg"))) {
            AMBREL_IMAGES_USER_LOG(log_level::warning, "{}",
                tr("Image %1 will not be imported since %2 cannot be written")
                    .arg(name, QDir::toNativeSeparators(destination))
                    .toStdString());
            continue;
        }
        // Cannot be null: current was just chosen by holds_time, which needs a trajectory that is
        // not empty.
        const Trajectory* trajectory = trajectory_of(current);
        // Held by the smart pointer until the cast succeeds, so the error return below frees an
        // entity of another type.
        std::unique_ptr<W5Entity> entity(calibration->create_viewer_camera());
        auto* camera = qobject_cast<SphereCamera*>(entity.get());
        if (!camera) {
            // Only a spherical calibration gives cameras that a trajectory can carry.
            AMBREL_IMAGES_USER_LOG(log_level::error, "{}",
                tr("Calibration %1 is not a spherical camera calibration; the images are not imported.")
                    .arg(QDir::toNativeSeparators(calibrationFile))
                    .toStdString());
            QFile::remove(destination);
            return;
        }
        // camera points to the same object, so releasing it here passes the object on to the item
        // created below.
        entity.release();
        const Eigen::Affine3d created_view = camera->safeGetGlobalCameraViewMatrix();
        // The fixed part of the view, from the scanner's frame to the camera's. Its inverse is
        // stored as the calibration pose, so the view equals inverse(calibration pose) *
        // inverse(P(t)) * UCS view.
        const Eigen::Affine3d viewAndTrajectory = created_view * Eigen::Affine3d(trajectoryMatrix);
        camera->safeSetGlobalCameraViewMatrix(viewAndTrajectory * pose_at(*trajectory, t).inverse(Eigen::Affine) * ucs);
        const double distance = trajectory->lengthAtTime(t);
        camera->setName(camera_name(created, distance));
        camera->getImage().setFilename(destination);
        auto* item = new BlueprintCameraItem(camera);
        // Unlike the single shots, the item gets the time with the offset already added.
        item->setTimestamp(t);
        item->setDistance(distance);
        item->setCalibrationPose(viewAndTrajectory.inverse(Eigen::Affine));
        if (add_camera_item(item, current))
            ++created;
    }
    model->layoutUpdate();
}

double zk::ambrel::parseOccamFrameTime(const QString& completeBaseName)
{
    const QStringList parts = completeBaseName.split(QLatin1Char('-'));
    if (parts.size() != 5)
        return -1.0;
    const QStringList clock = parts[3].split(QLatin1Char('.'));
    if (clock.size() != 4)
        return -1.0;
    // Once a part fails, ok stays false, so one check after all seven numbers is enough.
    const auto value = [](const QString& text, bool& ok) {
        bool read = false;
        const int v = text.toInt(&read);
        ok = ok && read;
        return v;
    };
    bool ok = true;
    // mid(4) drops the "img_" before the year.
    const QDate date(value(parts[0].mid(4), ok), value(parts[1], ok), value(parts[2], ok));
    const QTime time(value(clock[0], ok), value(clock[1], ok), value(clock[2], ok), value(clock[3], ok));
    if (!ok || !date.isValid() || !time.isValid())
        return -1.0;
    const QDateTime local(date, time, Qt::LocalTime);
    if (!local.isValid())
        return -1.0; // a local time skipped by a daylight-saving change
    return double(local.toMSecsSinceEpoch()) / 1000.0;
}

// Gathers complete frames, thins them by distance and loads a calibration for each one kept, then
// stitches them in one run and places the results. Cameras are created only after all frames are
// checked, so a calibration failure leaves the project unchanged.
void AmbrelCommands::import_camera_occam(const QString& imagesFolder, const QString& calibrationFile,
    const QList<AmbrelTrajectoryItem*>& trajectories, double imageStep, double timeOffset, camera_frame_filters,
    PanoramaCreatorProgressDialog* panoramaDialog)
{
    AmbrelTrajectoryItem* current = trajectories.isEmpty() ? nullptr : trajectories.first();
    TreeItemModel* model = current ? current->treeModel() : nullptr;
    if (!model)
        return;
    // An empty path would otherwise list the working folder.
    if (imagesFolder.isEmpty() || !QFileInfo(imagesFolder).isDir()) {
        AMBREL_IMAGES_USER_LOG(log_level::warning, "{}",
            tr("The panoramic camera images folder \"%1\" does not exist; its frames are not imported.")
                .arg(QDir::toNativeSeparators(imagesFolder))
                .toStdString());
        return;
    }
    zk::vision::cloud_colorizer colorizer;
    if (panoramaDialog)
        panoramaDialog->setProcessor(&colorizer);

    // The first images of the frames and each frame's five images. Names carry the acquisition time,
    // so name order is time order, which the image step needs.
    const QDir folder(imagesFolder);
    const QStringList names = folder.entryList(QDir::Files, QDir::Name);
    static const QRegularExpression firstImage(QStringLiteral(
        "img_[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]-[0-9][0-9].[0-9][0-9].[0-9][0-9].[0-9][0-9][0-9]-0.jpg"));
    struct frame
    {
        QString first;
        QStringList paths;
    };
    std::vector<frame> frames;
    for (const QString& name : names) {
        if (!firstImage.match(name).hasMatch())
            continue;
        QString stem = name;
        stem.remove(QStringLiteral("0.jpg"));
        // The stem ends with the "-" before the image number, and escaping makes the dots of its
        // clock time match literally. The names are sorted, so the paths are gathered in the order
        // 0 to 4.
        const QRegularExpression member(QRegularExpression::escape(stem) + QStringLiteral("[0-4].jpg"));
        QStringList paths;
        for (const QString& other : names)
            if (member.match(other).hasMatch())
                paths.append(folder.absolutePath() + QLatin1Char('/') + other);
        if (paths.size() != 5) {
            AMBREL_IMAGES_USER_LOG(log_level::warning, "{}",
                tr("Ambrel project importer: camera frame starting with image %1 is incomplete and will not be "
                   "imported.")
                    .arg(name)
                    .toStdString());
            continue;
        }
        frames.push_back({ name, paths });
    }

    struct accepted_frame
    {
        double t;
        AmbrelTrajectoryItem* owner;
        // Owned here while the colorizer works with raw pointers, so accepted must outlive the
        // stitching.
        std::unique_ptr<AmbrelPreset> preset;
    };
    std::vector<accepted_frame> accepted;
    for (const frame& f : frames) {
        const double time = zk::ambrel::parseOccamFrameTime(QFileInfo(f.first).completeBaseName());
        // An exact comparison is right, as the parser returns this very constant on failure.
        if (time == -1.0) {
            AMBREL_IMAGES_USER_LOG(log_level::warning, "{}",
                tr("Ambrel project importer: camera frame starting with image %1 is not valid and will not be "
                   "imported.")
                    .arg(f.first)
                    .toStdString());
            continue;
        }
        const double t = time + timeOffset;
        AmbrelTrajectoryItem* found = trajectory_holding(trajectories, t, current);
        if (!found) {
            AMBREL_IMAGES_USER_LOG(log_level::info, "{}",
                tr("Image %1 will not be imported since it wasn't acquired in the range of any of the available "
                   "trajectories.")
                    .arg(f.first)
                    .toStdString());
            continue;
        }
        current = found;
        if (!accepted.empty()) {
            const Trajectory* trajectory = trajectory_of(current);
            // Measured along the path from the last accepted frame, not the last one seen, so
            // short moves add up. With a step of 2 m and frames at 0, 1.5, 2.5 and 4 m, those at 0
            // and 2.5 are kept.
            const double travelled
                = std::abs(trajectory->lengthAtTime(t) - trajectory->lengthAtTime(accepted.back().t));
            if (travelled < imageStep)
                continue;
        }
        auto preset = std::make_unique<AmbrelPreset>();
        preset->setImages(f.paths);
        if (!preset->loadCalibration(calibrationFile, 0)) {
            // Without a calibration no frame can be stitched.
            AMBREL_IMAGES_USER_LOG(log_level::error, "{}",
                tr("Failed to read camera calibration file %1: %2")
                    .arg(QDir::toNativeSeparators(calibrationFile), preset->failure())
                    .toStdString());
            return;
        }
        accepted.push_back({ t, current, std::move(preset) });
    }
    AMBREL_IMAGES_USER_LOG(log_level::info, "{}",
        tr("%1 camera frames found. Processing...").arg(accepted.size()).toStdString());
    if (accepted.empty())
        return;

    std::vector<zk::vision::panorama_config*> presets;
    for (const accepted_frame& a : accepted)
        presets.push_back(a.preset.get());
    colorizer.set_presets(presets);
    std::vector<std::vector<Camera*>> created = colorizer.process_all();
    // Entry i is taken as the cameras of accepted[i]; the resize adds empty lists if fewer came
    // back, so the loop below can index by frame.
    created.resize(accepted.size());

    const Eigen::Affine3d ucs = model->getCurrentUCSglobalCameraView();
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        const Trajectory* trajectory = trajectory_of(accepted[i].owner);
        // The cameras come as raw pointers, so one that cannot be placed is deleted here.
        for (Camera* made : created[i]) {
            auto* camera = dynamic_cast<SphereCamera*>(made);
            if (!camera || !trajectory) {
                delete made;
                continue;
            }
            const double t = accepted[i].t;
            // The stitched camera's own view stays leftmost, as the step from the scanner's frame
            // to the camera's; the pose at t and the UCS are added on its right.
            camera->safeSetGlobalCameraViewMatrix(camera->safeGetGlobalCameraViewMatrix()
                * pose_at(*trajectory, t).inverse(Eigen::Affine) * ucs);
            const double distance = trajectory->lengthAtTime(t);
            // The number is the index of the accepted frame, so cameras of one frame share it, and
            // a frame without a camera leaves a gap.
            camera->setName(tr("Camera %1 at %2 m").arg(i).arg(distance, 0, 'g', 6));
            auto* item = new BlueprintCameraItem(camera);
            item->setTimestamp(t);
            item->setDistance(distance);
            add_camera_item(item, accepted[i].owner);
        }
    }
    model->layoutUpdate();
}
