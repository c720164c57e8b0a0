// The camera import of the survey command object: dispatch per camera model, frame filters and warp
// maps, the streaming calibration, and the streaming camera cut into one data and index file per
// trajectory.

#include "AmbrelCameraImport.h"
#include "AmbrelCommands.h"

#include "AmbrelImportCameraSettings.h"
#include "ambrel_file_limits.h"
#include "ambrel_json.h"

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/Trajectory.h>

#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>
#include <zk_ambrel_camera_processing/duplicate_frame_filter.hpp>
#include <zk_ambrel_camera_processing/filter_scamraw_multithread.hpp>
#include <zk_ambrel_camera_processing/solid_frame_filter.hpp>

#include <zk_utils/log_source.hpp>

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFutureWatcher>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImageReader>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProgressDialog>

#include <memory>
#include <optional>
#include <vector>

#define AMBREL_CAMERA_USER_LOG(level, ...)                                                                   \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_CAMERA_LOG(level, ...)                                                                        \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;
using Ambrel::camera_frame_filter;
using Ambrel::camera_frame_filters;
using Ambrel::camera_model;
namespace acp = zk::ambrel_camera_processing;

namespace {

// The magic line before the first record of a camera data file.
constexpr qint64 scamraw_magic_size = 38;

const char* yes_no(bool value)
{
    return value ? "true" : "false";
}

QString calibration_text(const char* text, const QString& path)
{
    return QCoreApplication::translate("AmbrelPlugin", text).arg(QDir::toNativeSeparators(path));
}

// The per-trajectory output of the streaming import.
struct stream_target
{
    AmbrelTrajectoryItem* item = nullptr;
    AmbrelTrajectory* entity = nullptr;
    double first = 0.0;
    double last = 0.0;
    std::unique_ptr<acp::DataFileWriter> data;
    std::unique_ptr<acp::IdxFileWriter> index;
    QString dataPath;
    QString indexPath;
};

// The base name of a trajectory's camera files: its file's name, else its sanitised item name (a
// trajectory not saved yet has no file).
QString camera_file_base(const AmbrelTrajectory& entity, const TreeItem& item)
{
    const QString fromFile = W5File::getBasename(W5File::getFilename(entity.getFilename()));
    if (!fromFile.isEmpty())
        return fromFile;
    const QString fromName = W5File::sanitizeFilename(item.name());
    return fromName.isEmpty() ? QStringLiteral("trajectory") : fromName;
}

// Drops the files of a trajectory that ends up without frames.
void discard_stream_files(stream_target& target)
{
    if (target.data)
        target.data->remove();
    if (target.index)
        target.index->remove();
    target.data.reset();
    target.index.reset();
    target.dataPath.clear();
    target.indexPath.clear();
}

} // namespace

namespace zk::ambrel {

std::optional<QString> findWarpmapFile(camera_model model, const QString& folder)
{
    QString part;
    if (model == camera_model::garmin_singleshot) {
        AMBREL_CAMERA_LOG(log_level::info, "Retrieving AmbrelID_singleShot.warpmap file path.");
        part = QStringLiteral("singleShot");
    } else if (model == camera_model::garmin_stream) {
        part = QStringLiteral("scamraw");
    } else {
        return std::nullopt;
    }
    const QFileInfoList entries
        = QDir(folder).entryInfoList({ QStringLiteral("*.warpmap") }, QDir::Files, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (entry.completeBaseName().split(QLatin1Char('_')).constLast() != part)
            continue;
        const QString path = entry.filePath();
        if (!path.isEmpty() && QFileInfo::exists(path))
            return path;
        return std::nullopt;
    }
    return std::nullopt;
}

std::pair<camera_frame_filters, std::optional<QString>> resolveCameraFrameFilters(
    camera_frame_filters filters, camera_model model, const QString& base)
{
    if (int(model) < int(camera_model::garmin_stream))
        return { camera_frame_filters(), std::nullopt };
    AMBREL_CAMERA_LOG(log_level::info, "Selected filters: solid={}; duplicate={}; warping={}.",
        yes_no(filters.testFlag(camera_frame_filter::solid)), yes_no(filters.testFlag(camera_frame_filter::duplicate)),
        yes_no(filters.testFlag(camera_frame_filter::warping)));

    const bool streaming = model == camera_model::garmin_stream || model == camera_model::qk8_video;
    QString folder = base;
    if (streaming) {
        folder = QDir(base).filePath(QStringLiteral("data"));
    } else {
        const QString clean = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
        const QString parent = QFileInfo(clean).absolutePath();
        if (!parent.isEmpty())
            folder = parent;
    }

    if (model == camera_model::qk8_video || model == camera_model::qk8_singleshot) {
        filters = {};
    } else {
        QFile flagsFile(QDir(folder).filePath(QStringLiteral("filter_flags_scamraw.json")));
        if (!flagsFile.exists()) {
            AMBREL_CAMERA_LOG(log_level::info, "Unable to check previously applied filters. Missing json file.");
        } else {
            AMBREL_CAMERA_LOG(log_level::info, "Checking previously applied filters.");
            QJsonObject flags;
            QByteArray bytes;
            QString reason;
            if (W5File::readSmallFile(flagsFile.fileName(), ambrel_limits::filter_flags_bytes, bytes, &reason))
                flags = QJsonDocument::fromJson(bytes).object();
            else
                AMBREL_CAMERA_LOG(log_level::warning, "{}", reason.toStdString());
            const std::pair<const char*, camera_frame_filter> keys[] = {
                { "solid", camera_frame_filter::solid },
                { "duplicate", camera_frame_filter::duplicate },
                { "warping", camera_frame_filter::warping },
            };
            for (const auto& [key, bit] : keys) {
                const QJsonValue value = flags.value(QLatin1String(key));
                if (!value.isBool() || !value.toBool())
                    continue;
                if (model == camera_model::garmin_singleshot)
                    filters |= bit;
                // A streaming file that was filtered already needs that filter no more.
                else if (model == camera_model::garmin_stream && filters)
                    filters &= ~camera_frame_filters(bit);
            }
        }
    }

    std::optional<QString> warpmap;
    if (filters.testFlag(camera_frame_filter::warping)) {
        warpmap = findWarpmapFile(model, folder);
        if (!warpmap) {
            AMBREL_CAMERA_LOG(log_level::info, "Missing warpmap file. Skipping warping filter.");
            filters &= ~camera_frame_filters(camera_frame_filter::warping);
        }
    }
    AMBREL_CAMERA_LOG(log_level::info, "Filters to apply: solid={}; duplicate={}; warping={}.",
        yes_no(filters.testFlag(camera_frame_filter::solid)), yes_no(filters.testFlag(camera_frame_filter::duplicate)),
        yes_no(filters.testFlag(camera_frame_filter::warping)));
    return { filters, warpmap };
}

bool readStreamingCalibration(const QString& path, double& timeShift, Eigen::Affine3d& transform)
{
    // The acquisition's configuration, comments allowed, read as the workspace reads it.
    rapidjson::Document document;
    QString unread;
    const bool parsed = ambrel_json::read_acquisition_config(document, path, &unread);
    if (!unread.isEmpty()) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}", unread.toStdString());
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            calibration_text(QT_TRANSLATE_NOOP("AmbrelPlugin", "Failed to read ambrel calibration file %1."), path)
                .toStdString());
        return false;
    }
    if (!parsed || !document.IsObject()) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            calibration_text(
                QT_TRANSLATE_NOOP("AmbrelPlugin", "Ambrel calibration file %1 contains no valid calibration data."),
                path)
                .toStdString());
        return false;
    }
    const rapidjson::Value* node = ambrel_json::find_path(document,
        { "acquisitionConfiguration", "SensorsManager-Parameters", "Velodyne-IMU-Camera", "StreamingCamera-Parameters" });
    const auto text = [node](const char* key) {
        const rapidjson::Value* value = node ? ambrel_json::find_path(*node, { key }) : nullptr;
        return value && value->IsString() ? std::optional<QString>(ambrel_json::to_qstring(*value)) : std::nullopt;
    };
    bool ok = false;
    const Eigen::Affine3d read = AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(
        text("calibration").value_or(QString()), false, ok);
    if (!ok) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            calibration_text(
                QT_TRANSLATE_NOOP("AmbrelPlugin", "Ambrel calibration file %1 contains an invalid calibration matrix."),
                path)
                .toStdString());
        return false;
    }
    transform = read;
    const std::optional<QString> shift = text("timeshift");
    timeShift = shift ? shift->trimmed().toDouble() : 0.0;
    return true;
}

QMap<QString, double> readImageTimestamps(const QString& imagesFolder)
{
    QMap<QString, double> times;
    const QString path = QDir(imagesFolder).filePath(QStringLiteral("timestamps.log"));
    QByteArray bytes;
    QString reason;
    bool missing = false;
    if (!W5File::readSmallFile(path, ambrel_limits::image_timestamps_bytes, bytes, &reason, &missing)) {
        // The images then have no time: the user is told why none of them is placed.
        if (!missing)
            AMBREL_CAMERA_USER_LOG(log_level::warning, "{}", reason.toStdString());
        return times;
    }
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine());
        ++lineNumber;
        const QStringList fields = line.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (fields.size() != 2) {
            // A blank last line is usual; anything else is a damaged record.
            if (!line.trimmed().isEmpty())
                AMBREL_CAMERA_LOG(log_level::warning, "Line {} of {} is not an image record and is skipped.",
                    lineNumber, path.toStdString());
            continue;
        }
        bool ok = false;
        const double time = fields[1].trimmed().toDouble(&ok);
        const QString name = QFileInfo(fields[0].trimmed()).fileName();
        if (!ok || name.isEmpty()) {
            AMBREL_CAMERA_LOG(log_level::warning, "Line {} of {} is not an image record and is skipped.", lineNumber,
                path.toStdString());
            continue;
        }
        times.insert(name, time);
    }
    return times;
}

} // namespace zk::ambrel

void AmbrelCommands::importCameras(const Ambrel::CameraImportSettingsMap& cameras,
    const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, camera_frame_filters filters,
    PanoramaCreatorProgressDialog* panoramaDialog)
{
    // QMultiMap iterates keys in ascending order.
    for (auto it = cameras.cbegin(); it != cameras.cend(); ++it) {
        const Ambrel::CameraImportSettings& record = it.value();
        QList<AmbrelTrajectoryItem*> items;
        for (const auto& pair : trajectories)
            if (pair.first == it.key() && pair.second)
                items.append(pair.second);
        if (items.isEmpty()) {
            AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
                tr("The cameras of acquisition %1 are not imported: the acquisition has no trajectory.")
                    .arg(it.key())
                    .toStdString());
            continue;
        }
        switch (record.model) {
        case camera_model::occam:
            import_camera_occam(record.dataPath, record.calibrationFile, items, record.imageStep, record.timeOffset,
                filters, panoramaDialog);
            break;
        case camera_model::garmin_old:
            import_camera_garmin_old(
                record.dataPath, record.calibrationFile, items, record.timeOffset, filters, panoramaDialog);
            break;
        case camera_model::garmin_stream:
        case camera_model::qk8_video: {
            AMBREL_CAMERA_USER_LOG(log_level::info, "{}", tr("Importing streaming camera.").toStdString());
            const auto [effective, warpmap] = zk::ambrel::resolveCameraFrameFilters(
                filters, record.model, QFileInfo(record.dataPath).absolutePath());
            import_camera_streaming(record.dataPath, record.calibrationFile, items, record.timeOffset, effective,
                panoramaDialog, warpmap);
            break;
        }
        case camera_model::garmin_singleshot:
        case camera_model::qk8_singleshot: {
            AMBREL_CAMERA_USER_LOG(log_level::info, "{}", tr("Importing single shot camera.").toStdString());
            const auto [effective, warpmap]
                = zk::ambrel::resolveCameraFrameFilters(filters, record.model, record.dataPath);
            import_camera_single_shot(record.dataPath, record.calibrationFile, items, record.timeOffset, effective,
                panoramaDialog, warpmap);
            break;
        }
        }
    }
}

void AmbrelCommands::import_camera_streaming(const QString& dataFile, const QString& calibrationFile,
    const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, camera_frame_filters filters,
    PanoramaCreatorProgressDialog*, const std::optional<QString>& warpmap)
{
    double timeShift = 0.0;
    Eigen::Affine3d cameraToImu = Eigen::Affine3d::Identity();
    if (!zk::ambrel::readStreamingCalibration(calibrationFile, timeShift, cameraToImu)) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            tr("Failed to read camera calibration file %1").arg(QDir::toNativeSeparators(calibrationFile)).toStdString());
        return;
    }
    if (!QFileInfo(dataFile).isFile()) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            tr("The camera raw file \"%1\" was not found. Camera data will not be imported.")
                .arg(QDir::toNativeSeparators(dataFile))
                .toStdString());
        return;
    }
    QString input = dataFile;
    const QString dataFolder = QFileInfo(dataFile).absolutePath();
    const QTemporaryDir temporary(QDir::cleanPath(dataFolder) + QLatin1Char('/'));

    if (filters && !temporary.isValid())
        AMBREL_CAMERA_LOG(log_level::warning,
            "No temporary folder can be made beside {}; the frames are filtered in the sequential pass without "
            "warping.",
            dataFile.toStdString());
    if (filters && temporary.isValid()) {
        AMBREL_CAMERA_LOG(log_level::info, "Filtering images (multi thread).");
        QProgressDialog dialog(tr("Filtering streaming camera images..."), tr("Cancel"), 0, 100,
            QApplication::activeWindow());
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setValue(0);
        zk::ambrel::progress_observer observer;
        connect(&observer, &zk::ambrel::progress_observer::signal_progress, &dialog, &QProgressDialog::setValue,
            Qt::QueuedConnection);
        const QString filtered = temporary.filePath(QStringLiteral("filtered.scamraw"));
        const std::filesystem::path warpPath = warpmap ? warpmap->toStdString() : std::string();
        QFuture<acp::error_codes> task = QtConcurrent::run([=, &observer] {
            return acp::filter_scamraw_multithread(dataFile, filtered, dataFolder + QStringLiteral("/data/"),
                filters.testFlag(camera_frame_filter::solid), filters.testFlag(camera_frame_filter::duplicate),
                filters.testFlag(camera_frame_filter::warping), warpPath, &observer, 100, false);
        });
        QFutureWatcher<acp::error_codes> watcher;
        QEventLoop loop;
        connect(&watcher, &QFutureWatcher<acp::error_codes>::finished, &loop, &QEventLoop::quit);
        connect(&dialog, &QProgressDialog::canceled, &dialog, [&observer] { observer.cancel_requested = true; });
        watcher.setFuture(task);
        if (!task.isFinished())
            loop.exec();
        task.waitForFinished();
        dialog.reset();
        const acp::error_codes result = task.result();
        if (result == acp::error_codes::success) {
            input = filtered;
            filters = {};
        } else if (result == acp::error_codes::cancelled) {
            AMBREL_CAMERA_LOG(log_level::warning, "Camera streaming images filtering cancelled by the user.");
            return;
        } else {
            AMBREL_CAMERA_LOG(log_level::warning,
                "Camera streaming images filtering FAILED. Error code: {}. Moving to the sequential processing "
                "without warping filter capability (current warping flag = {})",
                int(result), yes_no(filters.testFlag(camera_frame_filter::warping)));
        }
    }

    acp::DataFileReader reader(input);
    if (!reader.validate()) {
        AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
            tr("The camera raw file \"%1\" is invalid. Camera data will not be imported.")
                .arg(QDir::toNativeSeparators(input))
                .toStdString());
        return;
    }

    AMBREL_CAMERA_LOG(log_level::info, "Preparing the files related to each trajectory.");
    const QString folder = zk_application::instance()->getFolderPath(W5::FolderName(2), QString());
    std::vector<stream_target> targets;
    for (AmbrelTrajectoryItem* item : trajectories) {
        AmbrelTrajectory* entity = item ? item->getAmbrelTrajectory() : nullptr;
        if (!entity || !entity->trajectory() || entity->trajectory()->isEmpty())
            continue;
        stream_target target;
        target.item = item;
        target.entity = entity;
        target.first = entity->trajectory()->getFirstTime();
        target.last = entity->trajectory()->getLastTime();
        // Each writer is opened before the next name is made, so two trajectories never share a file.
        const QString dataPath = W5File::makeAbsoluteUniqueLocation(
            folder, camera_file_base(*entity, *item) + QStringLiteral(".scamraw"));
        target.data = std::make_unique<acp::DataFileWriter>(dataPath);
        if (!target.data->open()) {
            AMBREL_CAMERA_USER_LOG(log_level::error, "{}",
                tr("An error occurred while creating the camera raw file \"%1\". Camera data for trajectory "
                   "\"%2\" will not be imported.")
                    .arg(QDir::toNativeSeparators(dataPath), item->name())
                    .toStdString());
            target.data.reset();
        } else {
            target.dataPath = dataPath;
            target.indexPath = dataPath + QStringLiteral("Index");
            target.index = std::make_unique<acp::IdxFileWriter>(target.indexPath);
            if (!target.index->open()) {
                AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
                    tr("The camera index file \"%1\" cannot be created; trajectory \"%2\" is imported without it.")
                        .arg(QDir::toNativeSeparators(target.indexPath), item->name())
                        .toStdString());
                target.index.reset();
                target.indexPath.clear();
            }
        }
        targets.push_back(std::move(target));
    }
    const auto anyOpen = [&targets] {
        for (const stream_target& target : targets)
            if (target.data)
                return true;
        return false;
    };
    if (!anyOpen())
        return;

    AMBREL_CAMERA_LOG(log_level::info, "Parsing scamraw/scamrawIndex to get image counter.");
    std::unique_ptr<acp::IdxFileReader> index(reader.getIndexReader(true));
    if (!index) {
        AMBREL_CAMERA_LOG(log_level::info, "Unable to retrieve index reader.");
        // The trajectories' files would hold only their magic line.
        for (stream_target& target : targets)
            discard_stream_files(target);
        return;
    }
    int count = 0;
    for (acp::Frame frame; !index->atEnd(); ++count) {
        if (!index->readRecord(&frame, 0.0)) {
            count = 0;
            break;
        }
    }
    index.reset();

    AMBREL_CAMERA_LOG(log_level::info, "Importing/filtering images (single thread).");
    QProgressDialog dialog(
        tr("Importing streaming camera images..."), tr("Cancel"), 0, count, QApplication::activeWindow());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setValue(0);

    QImage previous;
    bool readError = false;
    int done = 0;
    qint64 recordOffset = -1;
    acp::Frame frame;
    bool reachedEnd = true;
    while (reader.readRecord(recordOffset, 0.0, &frame, nullptr)) {
        recordOffset = frame.offset + frame.size;
        if (dialog.wasCanceled()) {
            AMBREL_CAMERA_LOG(log_level::warning,
                "The streaming camera import procedure has been stopped by the user. Data might be incomplete.");
            reachedEnd = false;
            break;
        }
        QByteArray payload;
        bool fetched = false;
        for (stream_target& target : targets) {
            if (!target.data || frame.time < target.first || frame.time > target.last)
                continue;
            if (!fetched) {
                fetched = true;
                payload = reader.readFrame(frame);
                if (payload.isNull()) {
                    readError = true;
                    break;
                }
                if (filters) {
                    QBuffer buffer(&payload);
                    QImageReader decoder(&buffer);
                    decoder.setScaledSize(QSize(640, 360));
                    const QImage thumbnail = decoder.read();
                    bool drop = thumbnail.isNull();
                    if (!drop && filters.testFlag(camera_frame_filter::solid))
                        drop = acp::solid_frame_filter::should_skip(thumbnail);
                    if (!drop && filters.testFlag(camera_frame_filter::duplicate) && !previous.isNull())
                        drop = acp::duplicate_frame_filter::should_skip(thumbnail, previous);
                    if (drop)
                        break;
                    if (filters.testFlag(camera_frame_filter::duplicate))
                        previous = thumbnail;
                }
            }
            const qint64 payloadOffset = target.data->appendFrame(frame.time, 0.0, payload);
            if (payloadOffset > 0) {
                if (target.index
                    && !target.index->appendRecord(acp::Frame { frame.time, payload.size(), payloadOffset }, 0.0)) {
                    AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
                        tr("An error occurred while writing to \"%1\". The camera index for trajectory \"%2\" will "
                           "not be generated.")
                            .arg(QDir::toNativeSeparators(target.indexPath), target.item->name())
                            .toStdString());
                    target.index->remove();
                    target.index.reset();
                    target.indexPath.clear();
                }
                continue;
            }
            AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
                tr("An error occurred while writing image data to \"%1\". The imported camera data for trajectory "
                   "\"%2\" may be incomplete.")
                    .arg(QDir::toNativeSeparators(target.dataPath), target.item->name())
                    .toStdString());
            if (target.data->count() == 0) {
                discard_stream_files(target);
            } else {
                target.data->close();
                if (target.index)
                    target.index->close();
                target.data.reset();
                target.index.reset();
            }
        }
        dialog.setValue(++done);
        if (readError) {
            AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
                tr("An error occurred while reading image data from the raw camera file. The imported cameras may be "
                   "incomplete.")
                    .toStdString());
            reachedEnd = false;
            break;
        }
    }
    // A record cut short by the end of the file ends the reading like the end itself; say so.
    const qint64 stoppedAt = recordOffset < 0 ? scamraw_magic_size : recordOffset;
    if (reachedEnd && stoppedAt < reader.size())
        AMBREL_CAMERA_USER_LOG(log_level::warning, "{}",
            tr("The camera raw file \"%1\" ends in an incomplete frame; the frames before it are imported.")
                .arg(QDir::toNativeSeparators(input))
                .toStdString());
    dialog.reset();

    for (stream_target& target : targets) {
        if (target.data && target.data->count() == 0) {
            discard_stream_files(target);
            continue;
        }
        if (target.data)
            target.data->close();
        if (target.index)
            target.index->close();
        if (target.dataPath.isEmpty())
            continue;
        // An index that was not written is not handed over: the trajectory then lists the frames from
        // the data file itself.
        const QString indexPath = QFileInfo::exists(target.indexPath) ? target.indexPath : QString();
        target.entity->setStreamingCamera(target.dataPath, indexPath, timeShift + timeOffset, cameraToImu);
    }
    reader.close();
}
