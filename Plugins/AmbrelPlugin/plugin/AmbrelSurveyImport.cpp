// The survey import command: from a desktop workspace export (or, with Shift held, a single cloud
// with its trajectory) to a survey of the project whose clouds are post-processed in the job queue.

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"

#include "AmbrelProject.h"
#include "ambrel_file_limits.h"
#include "ambrel_json.h"
#include "AmbrelImportDialog/AmbrelImportDialog.h"
#include "AmbrelImportDialog/AmbrelImportGlobalOptimizationDialog.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/File.h>
#include <W5Core/Offset.h>
#include <W5Core/Pose.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_utils/log_source.hpp>

#include "QFileDialogEx.h"
#include "TreeItemsPickerDialog.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMessageBox>
#include <QtXml/QDomDocument>

#define AMBREL_SURVEY_LOG(level, ...)                                                                        \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define AMBREL_SURVEY_LOG_FOR_USER(level, ...)                                                               \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;

namespace {

// Shared by the check at the start of an import and the one made just before the queue starts, so
// both refusals read the same.
QString refusal_text()
{
    return AmbrelCommands::tr(
        "Unable to start importing a Ambrel survey because another job queue is already in progress");
}

// Sets the flag for the lifetime of the object.
struct importing_flag
{
    // importSurvey returns from several places after raising the flag. Tying the reset to the
    // destructor clears it on each of those paths, and during stack unwinding too.
    explicit importing_flag(bool& flag)
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~importing_flag() { m_flag = false; }
    // A copy would clear the flag when it is destroyed, while the original still stands for a
    // running import.
    importing_flag(const importing_flag&) = delete;
    importing_flag& operator=(const importing_flag&) = delete;

private:
    bool& m_flag;
};

// The value of "GeoreferencingSystem": 1, 2 or 3 as they are, anything else 0.
int georeferencing_system(const QDomElement& pose)
{
    // toInt reports text that is not a number through ok. So "2" gives 2, while "7", "abc" and a
    // missing attribute, which defaults to "0", all give 0.
    bool ok = false;
    const int value = pose.attribute(QStringLiteral("GeoreferencingSystem"), QStringLiteral("0")).toInt(&ok, 10);
    return ok && value >= 1 && value <= 3 ? value : 0;
}

// A new survey at the top level, posed in the current UCS.
AmbrelSurveyItem* create_survey(TreeItemModel* model, const QString& name)
{
    auto* survey = new AmbrelSurvey();
    auto* item = qobject_cast<AmbrelSurveyItem*>(model->addItem(survey));
    // The cast also yields null when the model returns no item, so callers have a single null
    // check to make.
    if (!item)
        return nullptr;
    survey->safeSetGlobalModelViewMatrix(model->getCurrentUCSglobalModelView());
    // An empty name leaves the item with the name it already has; the single-cloud import relies
    // on this.
    if (!name.isEmpty())
        item->renameTo(name);
    return item;
}

// The user's choices of the desktop-export dialog (workspace given) or of the single-cloud dialog.
std::optional<zk::ambrel::survey_import_choices> run_import_dialog(AmbrelCommands* commands, AmbrelProject* workspace)
{
    zk::WorkspaceManager* manager = commands->plugin() ? commands->plugin()->workspaceManager() : nullptr;
    std::unique_ptr<AmbrelImportDialogBase> dialog;
    // A second, non-owning view of the dialog, kept because exportName() is called on the derived
    // type. It stays valid after the move below, since moving a unique_ptr transfers ownership and
    // leaves the object where it is. Null means the single-cloud dialog is in use.
    AmbrelImportGlobalOptimizationDialog* exportDialog = nullptr;
    if (workspace) {
        auto made = std::make_unique<AmbrelImportGlobalOptimizationDialog>(commands, manager, workspace, nullptr);
        exportDialog = made.get();
        dialog = std::move(made);
    } else {
        dialog = std::make_unique<AmbrelImportDialog>(commands, manager, nullptr);
    }
    // An empty optional means the user cancelled, which callers can tell apart from an accepted
    // dialog whose fields are empty.
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    zk::ambrel::survey_import_choices c;
    c.export_name = exportDialog ? exportDialog->exportName() : QString();
    c.control_points_name = dialog->controlPointsName();
    c.data_layers = dialog->dataLayers();
    c.voxel_size = dialog->voxelSize();
    c.import_moving_cloud = dialog->importMovingCloud();
    c.processing.denoise = dialog->denoise();
    c.processing.outliers = dialog->removeOutliers();
    c.processing.statistical_outliers = dialog->removeStatisticalOutliers();
    // One check box drives both the normals and the radius.
    c.processing.normals = c.processing.radius = dialog->enhanceNormals();
    c.processing.reflectance_3d = dialog->enhanceReflectance();
    c.processing.hide_black_points = dialog->hideBlackPoints();
    // The voxel size is kept twice: the choices' own copy goes to the workspace reader, this one
    // to the post-processing steps.
    c.processing.voxel_size = c.voxel_size;
    c.processing.keep_voxel_count = dialog->keepVoxelCountLayer();
    c.has_camera = dialog->hasCamera();
    c.camera_settings = dialog->cameraSettings();
    c.camera_frame_filters = dialog->cameraFrameFilters();
    c.has_tags = dialog->hasTags();
    c.tags = dialog->tagLists();
    c.generate_blueprint = dialog->generateBlueprint();
    c.custom_cloud = dialog->customCloud();
    c.has_trajectory = dialog->hasTrajectory();
    c.trajectory_path = dialog->trajectoryPath();
    return c;
}

// Returns the reader's status, where the caller takes 0 as success. The survey, clouds and
// trajectories are written straight into result, so a failing import can still leave items there.
// globalOptimization is written through the reference and only selects the wording of the failure
// message.
int import_export(AmbrelProject& workspace, const zk::ambrel::survey_import_choices& choices, AmbrelCommands* commands,
    zk::ambrel::survey_result_helper& result, bool& globalOptimization)
{
    TreeItemModel* model = commands->plugin()->workspaceManager()->projectHierarchy();
    return workspace.import_into_survey(choices.export_name, choices.data_layers, model, commands, result.survey,
        result.clouds, result.trajectories, globalOptimization, choices.voxel_size, choices.import_moving_cloud);
}

} // namespace

namespace zk::ambrel {

// Makes the pose from a file the current UCS and takes over its UTM zone and coordinate system.
// The project is not touched until the file has been read, parsed and found to hold a valid pose.
// Each early return leaves applied false, so the import goes on without georeferencing and a later
// restore does nothing.
control_points_ucs apply_control_points_ucs(const QString& posePath, const QString& poseName, TreeItemModel* model)
{
    control_points_ucs state;
    if (!model)
        return state;
    const auto warn = [](const QString& text) { AMBREL_SURVEY_LOG_FOR_USER(log_level::warning, "{}", text.toStdString()); };
    QByteArray bytes;
    QString reason;
    // Starts out true because an empty path short-circuits the read below, and that case must be
    // reported as a file not found.
    bool missing = true;
    if (posePath.isEmpty()
        || !W5File::readSmallFile(posePath, ambrel_limits::pose_file_bytes, bytes, &reason, &missing)) {
        if (missing)
            warn(AmbrelCommands::tr(
                "Control points UCS pose file \"%1\" not found. The global optimization won't be georeferenced.")
                     .arg(posePath));
        else
            warn(AmbrelCommands::tr("Unable to load the UCS pose file: %1. The global optimization won't be "
                                    "georeferenced.")
                     .arg(reason));
        return state;
    }
    // The buffer reads from bytes without copying them, so bytes must live until parsing is done.
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, &message, &line, &column)) {
        // Path and message go in with one arg call, so a "%2" inside the path is not mistaken for
        // the message's placeholder. The line and column then fill the markers that are left.
        warn(AmbrelCommands::tr("Unable to load the UCS pose file \"%1\". Error: %2 on line %3, column %4.The "
                                "global optimization won't be georeferenced.")
                 .arg(posePath, message)
                 .arg(line)
                 .arg(column));
        return state;
    }
    // The pose may be the root element itself or a direct child of the root. If it is neither,
    // element becomes null and the check below reports it.
    QDomElement element = document.documentElement();
    if (element.tagName() != QLatin1String("Pose"))
        element = element.firstChildElement(QStringLiteral("Pose"));
    zk::Pose pose;
    if (element.isNull() || !pose.parseNode(element)) {
        // A document without a readable pose would put the survey at an arbitrary place.
        warn(AmbrelCommands::tr("The UCS pose file \"%1\" holds no valid pose. The global optimization won't be "
                                "georeferenced.")
                 .arg(posePath));
        return state;
    }
    const int system = georeferencing_system(element);

    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Units and current UCS are recorded before anything changes; taken later, they would hold the
    // new values and restoring would have no effect. The hemisphere is stored as an int and cast
    // back on restore.
    const auto zone = units->getUTMZone();
    state.previous_units.utm_zone = { zone.first, int(zone.second) };
    state.previous_units.coordinate_system = int(units->currentCoordinateSystem());
    state.previous_ucs = model->get_current_ucs();

    auto* ucs = new UCS();
    ucs->setModelView(pose);
    ucs->setName(AmbrelCommands::tr("UCS from %1").arg(poseName));
    OffsetManager::correctTranslationsTooBigInLocalMVMatrix(ucs);
    auto* item = qobject_cast<UCSItem*>(model->addItem(ucs));
    // The units have not been changed yet at this point, so returning with applied still false
    // leaves nothing to undo.
    if (!item)
        return state;
    model->set_current_ucs(item);
    // Set as soon as the current UCS has been switched, because from here on a failed import has
    // something to put back.
    state.applied = true;

    units->setUTMZone(pose.getUTMZone());
    units->setCoordinateSystem(system);
    // Sent once, after both the zone and the coordinate system are set, so listeners do not see
    // one new value paired with an old one.
    units->notifyChange();
    if (Lum3Controller* controller = Lum3Controller::instance())
        controller->setWindowModified(true);
    return state;
}

// Puts back the current UCS and the units recorded by apply_control_points_ucs. The failure paths
// can call it unconditionally, because it does nothing when no UCS was applied.
void restore_control_points_ucs(const control_points_ucs& state, TreeItemModel* model)
{
    if (!state.applied)
        return;
    // previous_ucs is a guarded pointer and may be null, either because there was no current UCS
    // or because its item has been deleted since. The units are restored in that case as well.
    if (model && state.previous_ucs)
        model->set_current_ucs(state.previous_ucs.data());
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    units->setUTMZone(state.previous_units.utm_zone.first, zk::Hemisphere(state.previous_units.utm_zone.second));
    units->setCoordinateSystem(state.previous_units.coordinate_system);
    units->notifyChange();
}

} // namespace zk::ambrel

// Entry point of both kinds of import. It refuses to start beside another import or a running
// queue, resets the shared result, has the project saved if the user wants that, and then branches
// on the Shift key. A null survey asks for a new one; otherwise the data goes into the survey
// given.
void AmbrelCommands::importSurvey(AmbrelSurveyItem* survey)
{
    Lum3Controller* controller = Lum3Controller::instance();
    // The two conditions cover different stretches. The flag covers the dialogs and the reading,
    // whose event loops could let the command be triggered again; the job check covers queues that
    // are already running.
    if (m_importing || (controller && controller->has_active_jobs())) {
        AMBREL_SURVEY_LOG(log_level::user_error, "{}", refusal_text().toStdString());
        return;
    }
    zk::ambrel::survey_result_helper* result = m_plugin ? m_plugin->surveyResult() : nullptr;
    zk::WorkspaceManager* manager = m_plugin ? m_plugin->workspaceManager() : nullptr;
    // The busy check above tolerates a missing controller, but the steps below dereference it, so
    // it is required here.
    if (!result || !manager || !controller)
        return;
    const importing_flag importing(m_importing);
    // The result object belongs to the plug-in and outlives the import. Without the reset, clouds
    // and trajectories of the previous run would mix with those of this one.
    result->survey = survey;
    result->clouds.clear();
    result->trajectories.clear();

    // Without project commands there is nothing to ask, and the state counts as not saved. The
    // answer travels with the import to its finishing step.
    const int savedState = controller->projectCommands() ? int(controller->projectCommands()->maybeSave())
                                                         : int(ProjectCommands::NotSaved);
    if (savedState == ProjectCommands::Canceled)
        return;
    // Shift is looked at here, after the save question has been answered, and not at the moment
    // the command was triggered.
    if (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier)
        importSingleCloud();
    else
        importWorkspaceSurvey(savedState);
}

namespace {

// Why the workspace reader refused the workspace file: the file system's reason, where its JSON
// breaks, or that it lacks the desktop software's version.
QString workspace_file_problem(const QString& path)
{
    // The reader reports only a status number, so the file is read again here to find a reason
    // that can be shown. The checks run from the outside in: access, then syntax, then content.
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(path, ambrel_limits::workspace_document_bytes, bytes, &reason))
        return reason;
    const QString syntax = ambrel_json::parse_error_text(bytes);
    return !syntax.isEmpty() ? QCoreApplication::translate("AmbrelCommands", "it is not JSON: %1").arg(syntax)
                             : QCoreApplication::translate(
                                 "AmbrelCommands", "it names no version of the desktop software that wrote it");
}

} // namespace

// Goes from workspace to choices, UCS, survey, reading and finally the job queue. Once the UCS has
// been applied, each return before the queue has started must restore it, or the project would
// keep the units of an import that did not happen. The plug-in and its workspace manager must
// exist; importSurvey checks both.
void AmbrelCommands::importWorkspaceSurvey(int savedState)
{
    zk::ambrel::survey_result_helper* result = m_plugin->surveyResult();
    TreeItemModel* model = m_plugin->workspaceManager()->projectHierarchy();
    Lum3Controller* controller = Lum3Controller::instance();

    const QString remembered = lastWorkspaceFolder();
    auto reader = std::make_unique<AmbrelProject>(remembered);
    // Status 1 or 4 means the workspace could not be read and leads to the folder question. Status
    // 5 is a workspace from a desktop version that is too old. Other values go on to the dialog.
    int status = reader->read_versions();
    if (status == 1 || status == 4) {
        // A remembered workspace that cannot be read is said so; then the user picks another one.
        if (!remembered.isEmpty())
            AMBREL_SURVEY_LOG_FOR_USER(log_level::warning, "{}",
                tr("The Ambrel workspace \"%1\" cannot be read; choose another one.").arg(remembered).toStdString());
        const QString folder = chooseWorkspace(tr("Import Ambrel"), nullptr);
        if (folder.isEmpty())
            return;
        reader = std::make_unique<AmbrelProject>(folder);
        // The new folder needs a new reader and its own check. This time a 4 is explained in a
        // message box and a 1 ends the import, so the user is asked for a folder at most once per
        // run.
        status = reader->read_versions();
        if (status == 4) {
            // A file the user picked that does not hold a workspace is said so, not passed over.
            const QString file = QDir(folder).filePath(QStringLiteral("ws_info.json"));
            const QString text = tr("The workspace file \"%1\" cannot be read: %2")
                                     .arg(QDir::toNativeSeparators(file), workspace_file_problem(file));
            AMBREL_SURVEY_LOG(log_level::error, "{}", text.toStdString());
            ThreadSafeMsgBox::critical(nullptr, tr("Import Ambrel Data"), text);
            return;
        }
        if (status == 1)
            return;
    }
    // Checked after both routes, so it applies to the remembered workspace as well as to one just
    // picked.
    if (status == 5) {
        QMessageBox::critical(nullptr, tr("Import Ambrel Data"),
            tr("The Ambrel project file was created with an unsupported old version of Ambrel Desktop.\n\nPlease "
               "convert it to a newer version before importing a survey."));
        return;
    }
    // When m_dialogRunner is set, it supplies the choices in place of the dialog. The reader
    // passed here is what selects the desktop-export form; the single-cloud import passes null.
    const std::optional<zk::ambrel::survey_import_choices> choices
        = m_dialogRunner ? m_dialogRunner(this, reader.get()) : run_import_dialog(this, reader.get());
    // Cancelling, or accepting without an export name, ends the import before the UCS or the tree
    // has been touched.
    if (!choices || choices->export_name.isEmpty())
        return;

    // This has to come before create_survey, which poses a new survey in whatever UCS is current.
    // In the opposite order the survey would keep the old pose.
    zk::ambrel::control_points_ucs ucs;
    if (!choices->control_points_name.isEmpty())
        ucs = zk::ambrel::apply_control_points_ucs(
            reader->control_point_pose_path(choices->control_points_name), choices->control_points_name, model);

    // Remembered now because result->survey is set either way after the next step. The cleanup
    // after a failure may remove only a survey that this import made, not one the user passed in.
    const bool newSurvey = !result->survey;
    if (newSurvey)
        result->survey = create_survey(model, choices->export_name);
    if (!result->survey) {
        zk::ambrel::restore_control_points_ucs(ucs, model);
        return;
    }

    bool globalOptimization = true;
    const int imported = m_exportImporter ? m_exportImporter(*reader, *choices, this, *result, globalOptimization)
                                          : import_export(*reader, *choices, this, *result, globalOptimization);
    if (imported != 0) {
        zk::ambrel::restore_control_points_ucs(ucs, model);
        const QString text = globalOptimization
            ? tr("Unable to import the Ambrel Global Optimization \"%1\".").arg(choices->export_name)
            : tr("Unable to import the Ambrel item \"%1\".").arg(choices->export_name);
        AMBREL_SURVEY_LOG_FOR_USER(log_level::error, "{}", text.toStdString());
        // A survey made for this import that received nothing is not left behind empty; what was
        // imported before the failure stays with its survey.
        if (newSurvey && result->survey && result->clouds.isEmpty() && result->trajectories.isEmpty()
            && result->survey->clouds().isEmpty()) {
            model->removeItem(result->survey);
            // Cleared so that the plug-in's shared result does not go on naming a survey that has
            // left the tree.
            result->survey = nullptr;
        }
        return;
    }
    // The reader had access to result->survey, so a successful status alone does not prove that
    // there is still a survey to process.
    if (!result->survey) {
        zk::ambrel::restore_control_points_ucs(ucs, model);
        return;
    }
    if (controller->has_active_jobs()) {
        // A queue started while the dialog or the reading let events through.
        zk::ambrel::restore_control_points_ucs(ucs, model);
        AMBREL_SURVEY_LOG(log_level::user_error, "{}", refusal_text().toStdString());
        return;
    }

    // Shared between the jobs and the finishing context, both of which may outlive this function,
    // and atomic because jobs add to it from the queue. A job counts itself only when it reaches
    // its end: with five jobs and one interrupted, it holds 4.
    auto processed = std::make_shared<std::atomic<int>>(0);
    std::vector<zk::job_system::job_unit_t> units
        = zk::ambrel::prepare_process_survey(choices->processing, result, processed);
    // Taken before units is moved into the queue; afterwards the vector's size can no longer be
    // relied on.
    const std::size_t unitCount = units.size();
    zk::ambrel::survey_import_context context;
    context.commands = this;
    context.survey_result = result;
    context.has_camera = choices->has_camera;
    context.camera_settings = choices->camera_settings;
    context.camera_frame_filters = choices->camera_frame_filters;
    context.has_tags = choices->has_tags;
    context.tags = choices->tags;
    context.has_blueprint_autogen = choices->generate_blueprint;
    // From here the context carries what is needed to undo the UCS change, since this function's
    // local state is gone by the time the queue ends. The pointer is null when no UCS was applied.
    context.previous_ucs = ucs.applied ? ucs.previous_ucs : QPointer<const UCSItem>();
    context.proj_saved_state = savedState;
    // The number of jobs, which can be lower than the number of clouds. In a survey of six clouds
    // where one has no trajectory item, prepare_process_survey makes five units.
    context.cloud_count = static_cast<int>(unitCount);
    context.processed_clouds = processed;
    context.ucs_changed = ucs.applied;
    if (ucs.applied)
        context.previous_units = ucs.previous_units;

    const QString title = tr("Import Ambrel survey \"%1\"").arg(result->survey->name());
    const unsigned code
        = zk::ambrel::start_job_queue_with_finalize(controller, title, std::move(units), std::move(context));
    // Code 0 means the queue was accepted, so the UCS stays applied and the context keeps the old
    // values. With any other code the UCS is restored right here.
    if (code == 0) {
        AMBREL_SURVEY_LOG(log_level::info, "{} jobs have been scheduled for execution", unitCount);
    } else {
        zk::ambrel::restore_control_points_ucs(ucs, model);
        AMBREL_SURVEY_LOG(
            log_level::error, "{}", zk::job_system::job_runner::code_to_string(code).toStdString());
    }
}

// Brings one cloud, and optionally its trajectory, into a survey without starting any job. The
// cloud may be a file to import or a cloud that is already in the project. The result is filled
// step by step, so a failing trajectory still leaves the cloud recorded.
void AmbrelCommands::importSingleCloud()
{
    zk::ambrel::survey_result_helper* result = m_plugin->surveyResult();
    TreeItemModel* model = m_plugin->workspaceManager()->projectHierarchy();
    const std::optional<zk::ambrel::survey_import_choices> choices
        = m_dialogRunner ? m_dialogRunner(this, nullptr) : run_import_dialog(this, nullptr);
    if (!choices)
        return;
    const QVariant& chosen = choices->custom_cloud;
    // The variant's type tells the two sources apart: a string is a file path, an unsigned int the
    // ID of an item in the tree. Any other type, an invalid variant included, ends the import
    // before a survey is created.
    const bool isPath = chosen.userType() == QMetaType::QString;
    const bool isId = chosen.userType() == QMetaType::UInt;
    if (!isPath && !isId)
        return;
    if (!result->survey)
        result->survey = create_survey(model, QString());
    AmbrelSurveyItem* survey = result->survey;
    if (!survey)
        return;

    UnstructuredPointCloudItem* cloud = nullptr;
    if (isPath) {
        cloud = qobject_cast<UnstructuredPointCloudItem*>(
            importCloud(chosen.toString(), QString(), choices->data_layers, survey, std::nullopt));
    } else {
        // An unknown ID and an ID of another kind of item both end as null after the cast and
        // share the error message below. A cloud that is found is moved under the survey, not
        // imported again.
        cloud = qobject_cast<UnstructuredPointCloudItem*>(model->findItemByID(chosen.toUInt()));
        if (cloud)
            model->setGroup2(cloud, survey);
    }
    if (!cloud) {
        AMBREL_SURVEY_LOG_FOR_USER(log_level::error, "{}", tr("Unable to import Ambrel Point Cloud.").toStdString());
        return;
    }
    result->clouds.append(cloud);
    if (!choices->has_trajectory)
        return;
    auto* trajectory = qobject_cast<AmbrelTrajectoryItem*>(
        importTrajectory(choices->trajectory_path, QString(), survey, cloud, 1.0, 1));
    if (!trajectory) {
        AMBREL_SURVEY_LOG_FOR_USER(log_level::error, "{}",
            tr("Unable to import Ambrel Trajectory from \"%1\".").arg(choices->trajectory_path).toStdString());
        return;
    }
    result->trajectories.append(qMakePair(0, trajectory));
}

// Asks the user only when no workspace is remembered; chooseWorkspace always asks.
QString AmbrelCommands::browseWorkspace(const QString& caption, QWidget* parent)
{
    if (const QString last = lastWorkspaceFolder(); !last.isEmpty())
        return last;
    return chooseWorkspace(caption, parent);
}

QString AmbrelCommands::chooseWorkspace(const QString& caption, QWidget* parent)
{
    // locate returns an empty string when the folder does not exist, so the dialog then gets no
    // start folder.
    const QString start = QStandardPaths::locate(
        QStandardPaths::DocumentsLocation, QStringLiteral("AMBREL Workspace"), QStandardPaths::LocateDirectory);
    const QString file = QFileDialogEx::getOpenFileName(
        parent, caption, start, tr("Ambrel Project") + QStringLiteral(" (ws_info.json)"));
    // Cancelling leaves the remembered folder as it was.
    if (file.isEmpty())
        return {};
    // The user picks the ws_info.json file, but its folder is what is remembered:
    // ".../Site/ws_info.json" becomes ".../Site". canonicalPath also resolves symbolic links and
    // gives an empty string for a folder that does not exist.
    m_workspaceFolder = QFileInfo(file).absoluteDir().canonicalPath();
    return lastWorkspaceFolder();
}

TreeItem* AmbrelCommands::pickTreeItem(TreeItem* root, const QString& className, QWidget* parent)
{
    // The root's own model takes precedence, so the picker also works on a tree other than the
    // project's. The project tree is the fallback, and null is returned when there is neither.
    TreeItemModel* model = root && root->treeModel() ? root->treeModel()
        : m_plugin && m_plugin->workspaceManager()   ? m_plugin->workspaceManager()->projectHierarchy()
                                                     : nullptr;
    if (!model)
        return nullptr;
    TreeItemsPickerDialog dialog(model, className, QList<TreeItem*> { root ? root : model->root() }, {}, parent);
    // The exit code of the dialog is not used; pickedItem alone decides what is returned.
    dialog.exec();
    return dialog.pickedItem();
}
