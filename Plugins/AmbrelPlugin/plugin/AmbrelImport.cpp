// The import operations of the survey command object: clouds through the PLY reader and the import
// callback handler, trajectory text files, tags; the job queue that finishes a survey import.

#include "AmbrelCommands.h"
#include "AmbrelImport.h"
#include "AmbrelPlugin.h"

#include "ambrel_file_limits.h"
#include "ambrel_ply_importer.h"

#include "PanoramaCreatorProgressDialog.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>

#include <zk_graphics/gl_widget.hpp>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/log_source.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QTextStream>
#include <QtCore/QVariantMap>

// Brings point clouds, trajectories and tags into a survey project and closes the import once its
// job queue has ended. Clouds come back from the reader through the callback handler, which places
// them in the tree. Trajectories are hung under a cloud that the survey already lists. Tags come
// last, because a tag's place is interpolated from a trajectory at the tag's time. All three are
// placed with the current UCS, so it must stay the same until the tags are done. The queue's
// continuation then either calls finalize or, after a stop, puts the earlier UCS back.
#define AMBREL_IMPORT_LOG(level, ...)                                                                        \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;

namespace zk::ambrel {

// importCloud writes this pair into the cloud's metadata before the last saveXML, so the mark is
// stored with the cloud.
const QString producer_key = QStringLiteral("Producer");
const QString producer_ambrel = QStringLiteral("Ambrel");
// Metres: a blueprint wider than this gets less than one pixel per metre at its largest size.
constexpr double kLargestBlueprintSpan = 8192.0;

} // namespace zk::ambrel

// Import callback handler

AmbrelImportCallbackHandler::AmbrelImportCallbackHandler(zk::WorkspaceManager* manager, TreeItemModel* model)
    : m_manager(manager)
    , m_model(model)
{ }

AmbrelImportCallbackHandler::~AmbrelImportCallbackHandler() = default;

// Called by the reader while read_point_cloud runs. The result is null for a null object, another
// type of object, a missing model or a failed save. What importCloud later works on is the list
// m_clouds, not this return value.
TreeItem* AmbrelImportCallbackHandler::handleImportedModel(QObject* object, bool, TreeItem* parent)
{
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(object);
    if (!cloud || !m_model)
        return nullptr;
    // The current UCS is multiplied on the left, so the cloud's own matrix acts first and the UCS
    // second. Trajectories and tags use the same order, which is what keeps them on top of the
    // clouds.
    cloud->safeSetGlobalModelViewMatrix(
        m_model->getCurrentUCSglobalModelView() * cloud->safeGetGlobalModelViewMatrix());
    m_model->manageOffsetOfNewEntity(cloud);
    standardUpcCleaning(cloud);
    // The tree is given the cloud by its path and not as an object, so the file has to be written
    // before the lookup and the add below.
    if (!cloud->save(false))
        return nullptr;
    // A file that already has an item in the tree is reused instead of being added a second time;
    // the parent argument then has no effect.
    ModelItem* item = m_model->findModelByFilename(cloud->getFilePath());
    if (!item)
        item = m_model->addModelWithOffsetCheck(cloud->getFilePath(), parent);
    auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(item);
    if (cloudItem)
        m_clouds.append(cloudItem);
    return cloudItem;
}

// Nothing is left to do at the end: importCloud reads the collected list itself as soon as the
// reader returns.
void AmbrelImportCallbackHandler::importFinished(int) { }

// Import operations

namespace {
// Writes the cloud under the new path and removes the old description with its data folder.
bool move_cloud_file(UnstructuredPointCloud* cloud, const QString& to)
{
    const QString from = cloud->getFilePath();
    // The data must be in memory before the path changes, because the new file is written from the
    // loaded cloud and the old data folder is deleted afterwards. The earlier state is remembered
    // so that a cloud loaded just for the move is unloaded again at the end.
    const bool wasLoaded = cloud->getStatus() == Model::Loaded;
    if (!wasLoaded && !cloud->load())
        return false;
    // save writes to the cloud's own path, so the path changes first. If the save fails the old
    // path is put back, and it still points at intact files, since nothing has been deleted yet.
    cloud->setFilePath(to);
    if (!cloud->save(true)) {
        cloud->setFilePath(from);
        return false;
    }
    // Deletion comes only after the new copy is written. The folder name drops just the last
    // suffix: for "scan.v2.ext" it is "scan.v2_data". The results of the removals are not looked
    // at, so a leftover does not make the move count as failed.
    const QFileInfo old(from);
    QFile::remove(from);
    QDir(old.absoluteDir().absoluteFilePath(old.completeBaseName() + QStringLiteral("_data"))).removeRecursively();
    if (!wasLoaded)
        cloud->unload();
    return true;
}
} // namespace

// Runs the reader to its end, then renames, marks and groups the one cloud it gave. Null means
// that the model is missing, or that the reader gave no cloud or more than one. A failed rename
// does not fail the import.
TreeItem* AmbrelCommands::importCloud(const QString& path, const QString& name, const QStringList& layers,
    TreeItem* group, const std::optional<float>& voxelSize)
{
    zk::WorkspaceManager* manager = m_plugin ? m_plugin->workspaceManager() : nullptr;
    TreeItemModel* model = manager ? manager->projectHierarchy() : nullptr;
    if (!model)
        return nullptr;
    QVariantMap options;
    options.insert(QStringLiteral("ShowDialog"), false);
    options.insert(QStringLiteral("LayersToImport"), layers);
    AMBREL_IMPORT_LOG(
        log_level::info, "{}", tr("Importing Ambrel cloud \"%1\".").arg(W5File::getFilename(path)).toStdString());
    // Handles waiting events, such as repaints, before the read keeps this thread busy.
    QCoreApplication::processEvents();

    AmbrelImportCallbackHandler handler(manager, model);
    Lum3Controller* controller = Lum3Controller::instance();
    ProcessListWindow* processes = controller ? controller->processListWindow() : nullptr;
    if (processes)
        processes->addProcess(&handler);
    {
        // The block ends the reader's life before the cloud's files are moved below. Its outcome
        // is judged by the clouds that the handler collected.
        ambrel::ply_importer reader;
        reader.read_point_cloud(path, &handler, options, voxelSize);
    }
    const QList<UnstructuredPointCloudItem*> clouds = handler.importedClouds();
    if (clouds.size() > 1) {
        // The reader hands one cloud per file; anything else is reported and nothing is kept.
        AMBREL_IMPORT_LOG(log_level::error, "{}",
            tr("The Ambrel cloud \"%1\" gave %2 clouds; it is not imported.")
                .arg(W5File::getFilename(path))
                .arg(clouds.size())
                .toStdString());
        return nullptr;
    }
    if (clouds.isEmpty())
        return nullptr;
    UnstructuredPointCloudItem* item = clouds.front();
    if (UnstructuredPointCloud* cloud = item->getUpc()) {
        cloud->setMetadata(zk::ambrel::producer_key, zk::ambrel::producer_ambrel);
        cloud->setModifiedAttributes();
        // The name becomes a file name beside the cloud's file: it must stay a plain name there.
        const QString safeName = W5File::sanitizeFilename(name).left(200);
        // A name with nothing left after sanitising leaves the cloud under the name the reader
        // gave it.
        if (!safeName.isEmpty()) {
            const QString file = cloud->getFilePath();
            int version = 0;
            // Three outcomes follow. A different free path moves the files and renames the item. A
            // free path equal to the cloud's own renames just the item. If the move fails, neither
            // is renamed, so that item and file keep matching names.
            const QString free = zk::ambrel::make_unique_versioned_file_path(
                W5File::substituteBasename(file, safeName), &W5File::exists,
                { W5File::getAbsoluteDir(file), safeName, &version, W5File::getLastSuffix(file) });
            // The file takes the new name too, so that the next cloud of that name finds it taken.
            if (QFileInfo(free) != QFileInfo(file) && move_cloud_file(cloud, free))
                item->renameTo(W5File::getBasename(free));
            else if (QFileInfo(free) == QFileInfo(file))
                item->renameTo(W5File::getBasename(free));
        }
        // Comes after the move, so the metadata goes to the description at the final path. When no
        // move took place, this is the call that writes it.
        cloud->saveXML();
    }
    if (group)
        model->setGroup2(item, group);
    return item;
}

// Reads the samples, wraps them in a trajectory item under the given cloud and writes that to the
// flythrough folder. The cloud must already be one of the survey's own, otherwise the result is
// null and no file is opened.
TreeItem* AmbrelCommands::importTrajectory(const QString& path, const QString& name, AmbrelSurveyItem* survey,
    TreeItem* cloud, double interpolation, int recordStep)
{
    auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(cloud);
    if (!survey || !cloudItem || !survey->clouds().contains(cloudItem))
        return nullptr;
    TreeItemModel* model = survey->treeModel();
    if (!model)
        return nullptr;
    QFile file;
    QString reason;
    bool missing = false;
    if (!W5File::openSmallFile(
            file, path, ambrel_limits::trajectory_text_bytes, QIODevice::ReadOnly | QIODevice::Text, &reason, &missing)) {
        // The reason is logged just when the file is not simply missing, so such a failure leaves
        // two log lines and a missing file leaves one.
        if (!missing)
            AMBREL_IMPORT_LOG(log_level::error, "{}", reason.toStdString());
        AMBREL_IMPORT_LOG(log_level::error, "{}",
            tr("Ambrel importer: failed to open trajectory file %1").arg(path).toStdString());
        return nullptr;
    }
    int records = 0;
    // The record count serves the log alone. Whether the import goes on depends on the samples
    // that were returned.
    const std::vector<KeyPair> samples = zk::ambrel::read_trajectory_text(file, recordStep, &records);
    AMBREL_IMPORT_LOG(
        log_level::info, "{}", tr("Ambrel importer: read %1 trajectory records").arg(records).toStdString());
    if (samples.empty()) {
        // An empty trajectory would be imported as if it had been recorded at time 0 at the origin.
        AMBREL_IMPORT_LOG(log_level::error, "{}",
            tr("Ambrel importer: the trajectory file %1 holds no valid record").arg(path).toStdString());
        return nullptr;
    }
    auto trajectory = std::make_unique<AmbrelTrajectory>();
    trajectory->setTrajectory(Trajectory::computeTrajectory(samples));

    const QString folder = zk_application::instance()->getFolderPath(W5::Flythroughs);
    // Without a given name, the file name up to its first dot is used: "walk.01.txt" gives "walk".
    // A name such as ".txt" gives an empty string, which the fallback below replaces with
    // "trajectory".
    QString base = name.isEmpty() ? QFileInfo(path).fileName().section(QLatin1Char('.'), 0, 0) : name;
    // The name becomes a file name in the flythrough folder: it must stay a plain name there.
    base = W5File::sanitizeFilename(base).left(200);
    if (base.isEmpty())
        base = QStringLiteral("trajectory");
    const QString candidate = W5File::makeAbsoluteUniqueLocation(folder, base + QStringLiteral(".rtr"));
    int version = 0;
    const QString free = zk::ambrel::make_unique_versioned_file_path(candidate, &W5File::exists,
        { W5File::getAbsoluteDir(candidate), base, &version, W5File::getLastSuffix(candidate) });
    trajectory->setName(W5File::getBasename(free));
    // The matrix takes the UCS while the samples keep their own frame. This is why importTags must
    // apply the UCS itself when it reads samples directly.
    trajectory->safeSetGlobalModelViewMatrix(
        model->getCurrentUCSglobalModelView() * trajectory->safeGetGlobalModelViewMatrix());

    // release hands the trajectory over to the item; from here it is reached through the item
    // alone.
    auto* item = new AmbrelTrajectoryItem(trajectory.release());
    item->setInterpolation(interpolation);
    if (!model->addItem(item, cloudItem))
        return nullptr;
    item->setLockState(true);
    // The path is built again from the item's name once it is in the tree, so the file follows the
    // name the item really has. A failed write is logged, but the item stays in the project and is
    // returned.
    const QString location = W5File::makeAbsoluteUniqueLocation(folder, item->name() + QStringLiteral(".rtr"));
    if (!item->getFlythrough()->saveToFile(location))
        AMBREL_IMPORT_LOG(log_level::error, "{}",
            tr("Ambrel importer: the trajectory could not be written to %1").arg(location).toStdString());
    return item;
}

// The integer key joins a tag list to its trajectories. Several trajectories may share one key, so
// they come as a list of pairs and are gathered here for each tag list. A tag is never matched
// with a trajectory under another key.
void AmbrelCommands::importTags(const QMap<int, Ambrel::TagListImportInfo>& tags,
    const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, AmbrelSurveyItem* survey)
{
    int total = 0;
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it) {
        QList<AmbrelTrajectoryItem*> items;
        for (const auto& pair : trajectories)
            if (pair.first == it.key())
                items.append(pair.second);
        total += importTags_sub(it.value(), items, survey);
    }
    AMBREL_IMPORT_LOG(log_level::info, "{}", tr("Imported %1 Ambrel Tags.").arg(total).toStdString());
    Lum3Controller* controller = Lum3Controller::instance();
    auto* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(zk::MainWindowId(0))) : nullptr;
    // The view is redrawn once, after the tags of all lists are in place.
    if (window && window->glScene())
        window->glScene()->update();
}

// Places one list of tags and returns how many were really placed. A tag of kind 0 becomes an
// annotation in the survey's tag group, and one of kind 1 a target point on the cloud that belongs
// to the trajectory.
int AmbrelCommands::importTags_sub(const Ambrel::TagListImportInfo& tags,
    const QList<AmbrelTrajectoryItem*>& trajectories, AmbrelSurveyItem* survey)
{
    if (!survey || !survey->treeModel()) {
        AMBREL_IMPORT_LOG(log_level::warning, "{}", tr("Ambrel tags cannot be imported without a survey.").toStdString());
        return 0;
    }
    TreeItemModel* model = survey->treeModel();
    // currentItem and current must change together: current gives the position, and currentItem
    // later finds the cloud that owns a target. Starting with a null pair is allowed, as the range
    // test below rejects a null trajectory.
    AmbrelTrajectoryItem* currentItem = trajectories.isEmpty() ? nullptr : trajectories.front();
    const Trajectory* current
        = currentItem && currentItem->getFlythrough() ? currentItem->getFlythrough()->trajectory() : nullptr;
    const Eigen::Affine3d ucs = model->getCurrentUCSglobalModelView();
    // This shift acts in the tag's own frame, not along the world's vertical. With identity UCS
    // and displacement, a sample at (10, 0, 2) and an offset of 1.5, an unrotated sample gives
    // (10, 0, 3.5), but one turned by 90 degrees about x gives (10, -1.5, 2).
    const Eigen::Affine3d offset(Eigen::Translation3d(0, 0, tags.vertical_offset));
    AmbrelSurveyTag_GroupItem* group = survey->tagGroup();
    const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();

    // Signals stay off while the items are added. Rejected tags leave the loop body by continue,
    // so the restore after the loop is reached; a return added inside the loop would have to
    // restore them too.
    const bool blocked = model->blockSignals(true);
    int count = 0;
    QList<UnstructuredPointCloudItem*> touched;
    for (const Ambrel::TagImportInfo& tag : tags.tags) {
        // Other kinds are passed over without a log line and are not counted.
        if (tag.kind != 0 && tag.kind != 1)
            continue;
        const double t = tag.timestamp;
        // Both ends of the range count as inside, and an empty trajectory holds no time at all.
        const auto holds = [t](const Trajectory* tr) {
            return tr && !tr->isEmpty() && t >= tr->getFirstTime() && t <= tr->getLastTime();
        };
        // The last trajectory used is tried first, and the list is searched only when it does not
        // fit. With A covering 100 to 200 and B covering 200 to 300, tags at 150, 250 and 200 go
        // to A, B and B: the last stays on B because B is still current.
        if (!holds(current)) {
            AmbrelTrajectoryItem* found = nullptr;
            for (AmbrelTrajectoryItem* candidate : trajectories) {
                const Trajectory* range = candidate && candidate->getFlythrough()
                    ? candidate->getFlythrough()->trajectory()
                    : nullptr;
                // Such an entry is skipped and the search goes on, so one unusable trajectory does
                // not cost the tag its place.
                if (!range) {
                    AMBREL_IMPORT_LOG(log_level::warning, "{}",
                        tr("The trajectory \"%1\" holds no samples; it is passed over for the tags.")
                            .arg(candidate ? candidate->name() : QString())
                            .toStdString());
                    continue;
                }
                if (holds(range)) {
                    found = candidate;
                    current = range;
                    break;
                }
            }
            if (!found) {
                AMBREL_IMPORT_LOG(log_level::warning, "{}",
                    tr("Tag \"%1\" will not be imported since it wasn't acquired in the range of any of the "
                       "currently imported trajectories (%2).")
                        .arg(tag.name)
                        // Every digit of the Unix time: six significant ones say only "1.7e+09".
                        .arg(t, 0, 'f', QLocale::FloatingPointShortest)
                        .toStdString());
                continue;
            }
            currentItem = found;
        }
        const KeyPair k = current->interpolateTime(t);
        AMBREL_IMPORT_LOG(
            log_level::info, "{}", tr("Importing tag %1 (%2)").arg(tag.name, tag.type).toStdString());
        Eigen::Affine3d sample = Eigen::Affine3d::Identity();
        sample.linear() = k.orientation.toRotationMatrix();
        sample.translation() = k.position;
        // The samples are in the trajectory's own frame, which the import placed at the current UCS:
        // U applied once places the tag where the trajectory draws it.
        const Eigen::Affine3d tagTransform(tag.displacement.isZero() ? Eigen::Matrix4d::Identity() : tag.displacement);
        // Read from right to left: vertical offset, the tag's displacement, the pose on the
        // trajectory, then the UCS. An all-zero displacement was replaced by identity above,
        // because its zero linear part would cancel the vertical offset.
        const Eigen::Vector3d position = (ucs * sample * tagTransform * offset).translation();
        if (tag.kind == 0) {
            auto* note = new Annotation();
            note->setName(tag.name);
            note->addPoint(zk::Point3D(position, OffsetReference()), OffsetReference(0, 0, 0));
            auto* noteItem = new AnnotationItem(note);
            noteItem->setColorID(QColor(Qt::red));
            model->addItem(noteItem, group);
            group->setExpanded(true);
            group->setCheckState(Qt::Checked);
        } else {
            // The owner is the cloud whose flythrough is the trajectory that held the tag's time.
            // The loop does not stop at a match, so the last matching cloud would win.
            UnstructuredPointCloudItem* owner = nullptr;
            for (UnstructuredPointCloudItem* cloud : clouds)
                if (survey->trajectoryFlythrough(cloud) == currentItem)
                    owner = cloud;
            if (!owner || !owner->getUpc()) {
                AMBREL_IMPORT_LOG(log_level::warning, "{}",
                    tr("Tag \"%1\" will not be imported as a target: its trajectory has no cloud in the survey.")
                        .arg(tag.name)
                        .toStdString());
                continue;
            }
            UnstructuredPointCloud* cloud = owner->getUpc();
            auto target = std::make_shared<Model::TargetPoint>();
            target->name = tag.name;
            // Targets are kept in the cloud's local coordinates, so the global position is
            // converted by the cloud that will hold it.
            target->position = cloud->safeGlobalToLocal(position);
            cloud->targets().push_back(std::move(target));
            touched.append(owner);
        }
        // Reached only by tags that were placed, since each rejection above goes on to the next
        // tag.
        ++count;
    }
    // The earlier state is restored instead of plain false, so a caller that had blocked the
    // signals itself keeps them blocked. layoutUpdate then makes up for the changes made in
    // silence.
    model->blockSignals(blocked);
    model->layoutUpdate();
    // Saving and refreshing the target rows wait until the model's signals are back in their
    // earlier state.
    for (UnstructuredPointCloudItem* cloud : touched) {
        cloud->getUpc()->saveXML();
        cloud->updateTargetItems(false, Qt::Unchecked);
    }
    return count;
}

// The queue that finishes a survey import

namespace zk::ambrel {
namespace {
// Runs after the queue has ended, whether it ran through or was stopped, and carries its own copy
// of the context that finalize needs.
struct import_job_continuation
{
    Lum3Controller* controller;
    survey_import_context context;

    void operator()() const
    {
        zk::job_system::job_manager* manager = controller->job_manager();
        ZK_RELEASE_ASSERT(manager, zk::utils::assertion_kind::assertion);
        // Only a queue that ran through is finalized. After a stop there is no locking, tag
        // import, blueprint or project save from here.
        if (!manager->queue_was_stopped()) {
            if (context.commands)
                context.commands->finalize(context.survey_result, context.has_camera, context.camera_settings,
                    context.camera_frame_filters, context.has_tags,
                    context.tags, context.has_blueprint_autogen, context.previous_ucs.data(),
                    context.proj_saved_state);
        } else {
            // The clouds stay in the survey as they are; the user is told how many were left unprocessed.
            if (context.processed_clouds) {
                // With 10 clouds of which 7 were processed, 3 are reported as left. Without a
                // counter nothing is reported.
                const int left = context.cloud_count - context.processed_clouds->load();
                AMBREL_IMPORT_LOG(log_level::warning, "{}",
                    QCoreApplication::translate("AmbrelCommands",
                        "The import was cancelled: %1 of %2 clouds are not processed")
                        .arg(left)
                        .arg(context.cloud_count)
                        .toStdString());
            }
        }
        // This applies only if the import had changed the UCS; otherwise there is nothing to put
        // back.
        if (manager->queue_was_stopped() && context.ucs_changed) {
            // An abandoned import leaves the project's frame and georeferencing as they were.
            control_points_ucs state;
            // The state is put together by hand from the context. It is marked as applied because
            // ucs_changed has just been tested, and the units are filled in only if earlier ones
            // were kept.
            state.applied = true;
            state.previous_ucs = context.previous_ucs;
            if (context.previous_units)
                state.previous_units = *context.previous_units;
            // A stopped import may have no survey yet, so the workspace's project tree serves as
            // the second choice.
            TreeItemModel* model = context.survey_result && context.survey_result->survey
                ? context.survey_result->survey->treeModel()
                : nullptr;
            if (!model && controller->workspaceManager())
                model = controller->workspaceManager()->projectHierarchy();
            restore_control_points_ucs(state, model);
        }
        manager->clear_results();
    }
};
} // namespace

// The continuation type is local to this source file, so callers elsewhere go through this
// function to queue units that end in finalize.
unsigned start_job_queue_with_finalize(Lum3Controller* controller, const QString& title,
    std::vector<zk::job_system::job_unit_t> units, survey_import_context context)
{
    return Lum3Controller::start_job_queue<import_job_continuation>(
        controller, title, std::move(units), std::move(context));
}
} // namespace zk::ambrel

// Does the work that needs the finished clouds and trajectories. Without a survey result it
// returns at once and emits no signal. With a result but a null survey, the clouds are still
// locked and loaded and cameras may be imported, while tags, blueprint and the UCS change are left
// out.
void AmbrelCommands::finalize(zk::ambrel::survey_result_helper* survey_result, bool has_camera,
    const Ambrel::CameraImportSettingsMap& camera_settings, Ambrel::camera_frame_filters camera_frame_filters,
    bool has_tags,
    const QMap<int, Ambrel::TagListImportInfo>& tags, bool has_blueprint_autogen, const UCSItem* previous_ucs,
    int proj_saved_state)
{
    if (!survey_result)
        return;
    AmbrelSurveyItem* survey = survey_result->survey;
    for (UnstructuredPointCloudItem* cloud : survey_result->clouds)
        if (cloud)
            cloud->setLockState(true);
    for (const auto& pair : survey_result->trajectories)
        if (pair.second)
            pair.second->setLockState(true);
    if (survey)
        survey->recomputeBoundingBox();
    // The jobs worked on the clouds' files with the tree's copies unloaded: the shown ones are read
    // again, in their colours, so that the view draws them.
    Lum3Controller* host = Lum3Controller::instance();
    for (UnstructuredPointCloudItem* cloud : survey_result->clouds) {
        // Hidden clouds stay unloaded, and those already in memory are not read again.
        if (!cloud || !cloud->getUpc() || cloud->checkState() != Qt::Checked
            || cloud->getUpc()->getStatus() == Model::Loaded)
            continue;
        // A negative index is replaced by the default layer before loading; a colour layer that is
        // already set is kept.
        if (cloud->getCurrentColor() < 0)
            cloud->setCurrentColor(ModelCommands::defaultColorLayer(cloud->getUpc()));
        if (host && host->modelCommands())
            host->modelCommands()->loadModel(cloud);
        else
            cloud->load();
    }
    if (has_camera) {
        PanoramaCreatorProgressDialog panoramas(nullptr);
        importCameras(camera_settings, survey_result->trajectories, camera_frame_filters, &panoramas);
    }
    if (has_tags && survey)
        importTags(tags, survey_result->trajectories, survey);
    Lum3Controller* controller = Lum3Controller::instance();
    // Clouds in local coordinates beside clouds in map coordinates make a survey thousands of
    // kilometres wide, whose blueprint would be a few pixels of nothing: said, and not made.
    const Eigen::AlignedBox3d surveyBox
        = survey && survey->getSurvey() ? survey->getSurvey()->getLocalBoundingBox() : Eigen::AlignedBox3d();
    // An empty box has its minimum above its maximum, so its sizes would be no real widths; zero
    // is used instead.
    const Eigen::Vector3d span = surveyBox.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(surveyBox.sizes());
    // Only the two horizontal spans count, not the height. Clouds at x from 0 to 50 beside others
    // at x from 500000 to 500050 span 500050 m, far above the limit of 8192, while exactly 8192
    // still passes.
    if (has_blueprint_autogen && std::max(span.x(), span.y()) > zk::ambrel::kLargestBlueprintSpan) {
        AMBREL_IMPORT_LOG(log_level::warning, "{}",
            tr("No blueprint is generated: the survey spans %1 m x %2 m, as when some of its clouds are in local "
               "coordinates and others in map coordinates.")
                .arg(span.x(), 0, 'f', 0)
                .arg(span.y(), 0, 'f', 0)
                .toStdString());
        has_blueprint_autogen = false;
    }
    if (has_blueprint_autogen && survey && controller && controller->modelCommands()) {
        // Read before createLayer, so that the clean-up below can tell a default layer that was
        // there already from one that appeared along with the new layer. Only the latter is
        // removed.
        AmbrelSurveyLayerItem* const defaultBefore = survey->defaultLayer();
        AmbrelSurveyLayerItem* layer = survey->createLayer();
        if (layer && layer->getLayer() && survey->getSurvey()) {
            // The box must be set before the blueprint is generated, since the generator is handed
            // this layer.
            layer->getLayer()->setBox(survey->getSurvey()->getLocalBoundingBox());
            layer->update_material();
            // An id of 0 means that no blueprint was made. An id that is not found in the tree
            // gets a warning and then takes the same clean-up path.
            const quint32 id = controller->modelCommands()->generate_blueprint(survey, layer, 0.0);
            auto* blueprint = id && survey->treeModel()
                ? qobject_cast<OrthoblueprintItem*>(survey->treeModel()->findItemByID(id))
                : nullptr;
            if (id && !blueprint)
                AMBREL_IMPORT_LOG(log_level::warning, "{}",
                    tr("The generated blueprint %1 is not in the project; the layer gets none.").arg(id).toStdString());
            if (blueprint) {
                blueprint->setLockState(true);
                // The layer refers to its blueprint by id, not by pointer.
                layer->set_blueprint_id(id);
            } else {
                // No blueprint was made: the layer made for it would stay empty.
                AmbrelSurveyLayerItem* const madeDefault = defaultBefore ? nullptr : survey->defaultLayer();
                survey->removeLayer(layer->index());
                if (madeDefault && survey->treeModel())
                    survey->treeModel()->removeItem(madeDefault);
            }
        }
    }
    // The save runs while the import's UCS is still the current one, and only for the value 1.
    if (proj_saved_state == 1 && controller && controller->projectCommands())
        controller->projectCommands()->saveProject();
    // This has to stay behind importTags, which reads the current UCS to place tags in the frame
    // that the clouds and trajectories were given.
    if (previous_ucs && survey && survey->treeModel())
        survey->treeModel()->set_current_ucs(previous_ucs);
    // Sent last, when the tree is in its final state; receivers must be ready for a null survey.
    Q_EMIT import_ambrel_finished(survey);
}
