#pragma once
// The plug-in's survey command object, its factory interface and the import result record.

#include "IAmbrelCommands.h"
#include "ambrel_survey_processor.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <QtCore/QPointer>
#include <QtCore/QVariant>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class AmbrelCommands;
class AmbrelPlugin;
class AmbrelProject;
class Lum3Controller;
class TreeItemModel;
class UCSItem;
class UnstructuredPointCloudItem;
namespace zk::job_system {
struct job_unit_t;
}

namespace zk::ambrel {

// What the last survey import produced; filled before its queue starts, read when it ends.
struct survey_result_helper
{
    AmbrelSurveyItem* survey = nullptr;
    QList<UnstructuredPointCloudItem*> clouds;
    QList<QPair<int, AmbrelTrajectoryItem*>> trajectories;
};

// Where make_unique_versioned_file_path looks for a free name; the counter is the caller's.
struct versioned_path_context
{
    QString folder;
    QString baseName;
    int* version = nullptr;
    QString suffix;
};

// The first candidate when it is free, else folder/baseName_vN.suffix for the first free N from the
// counter on; the counter ends one past the N used.
QString make_unique_versioned_file_path(const QString& firstCandidate,
    const std::function<bool(const QString&)>& exists, versioned_path_context context);

// The project's georeferencing settings that a control-points pose changes: UTM zone and coordinate
// system. Kept so that an abandoned import puts them back.
struct units_state
{
    std::pair<int, int> utm_zone { 32, 0 };
    int coordinate_system = 0;
};

// What a survey import hands with its job queue to finalize, in finalize's argument order. The
// previous UCS is guarded: the user may delete it while the queue runs. When the queue is stopped,
// the UCS and the units the import changed are put back (ucs_changed, previous_units).
struct survey_import_context
{
    AmbrelCommands* commands = nullptr;
    survey_result_helper* survey_result = nullptr;
    bool has_camera = false;
    Ambrel::CameraImportSettingsMap camera_settings;
    Ambrel::camera_frame_filters camera_frame_filters;
    bool has_tags = false;
    QMap<int, Ambrel::TagListImportInfo> tags;
    bool has_blueprint_autogen = false;
    QPointer<const UCSItem> previous_ucs;
    int proj_saved_state = 0;
    bool ucs_changed = false;
    std::optional<units_state> previous_units;
    // The clouds handed to the queue and those whose steps all ran, for the note after a cancel.
    int cloud_count = 0;
    std::shared_ptr<std::atomic<int>> processed_clouds;
};

// What the user chose in an import dialog, read from its getters after it was accepted.
struct survey_import_choices
{
    // Desktop-export dialog.
    QString export_name;
    QString control_points_name;
    QStringList data_layers;
    std::optional<float> voxel_size;
    bool import_moving_cloud = false;
    survey_processing_options processing;
    bool has_camera = false;
    Ambrel::CameraImportSettingsMap camera_settings;
    Ambrel::camera_frame_filters camera_frame_filters;
    bool has_tags = false;
    QMap<int, Ambrel::TagListImportInfo> tags;
    bool generate_blueprint = false;
    // Single-cloud dialog: a file path (text) or the id of a cloud item of the project (unsigned).
    QVariant custom_cloud;
    bool has_trajectory = false;
    QString trajectory_path;
};

// Runs an import dialog modally: the desktop-export dialog on the given workspace, or the single-cloud
// dialog when the workspace is null. Empty when the user rejected it.
using import_dialog_runner
    = std::function<std::optional<survey_import_choices>(AmbrelCommands* commands, AmbrelProject* workspace)>;

// Inserts the clouds and trajectories of an export into the survey (the workspace's import into a
// survey); 0 on success. Sets is_global_optimization for a global-optimisation export.
using export_importer = std::function<int(AmbrelProject& workspace, const survey_import_choices& choices,
    AmbrelCommands* commands, survey_result_helper& result, bool& is_global_optimization)>;

// Makes the control-points pose of the workspace the current UCS of the tree and sets the units'
// UTM zone and coordinate system from it. Warns and changes nothing when the pose cannot be read.
struct control_points_ucs
{
    bool applied = false;
    QPointer<const UCSItem> previous_ucs;
    units_state previous_units;
};
control_points_ucs apply_control_points_ucs(const QString& posePath, const QString& poseName, TreeItemModel* model);
// Puts back the UCS and the units that apply_control_points_ucs changed.
void restore_control_points_ucs(const control_points_ucs& state, TreeItemModel* model);

// Starts the queue and chains finalize when it ends without being stopped. 0 when started, 4 while
// another queue runs, else the job runner's code; nothing is chained unless 0.
unsigned start_job_queue_with_finalize(Lum3Controller* controller, const QString& title,
    std::vector<zk::job_system::job_unit_t> units, survey_import_context context);

} // namespace zk::ambrel

// How the other tools of the plug-in reach the survey command object; published in the extension
// system.
class IAmbrelCommandsFactory : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IAmbrelCommandsFactory() override = default;
    // Null once the command object is gone.
    virtual IAmbrelCommands* commands() = 0;
};

class AmbrelCommandsFactory : public IAmbrelCommandsFactory
{
    Q_OBJECT
public:
    explicit AmbrelCommandsFactory(AmbrelPlugin* plugin);
    IAmbrelCommands* commands() override;

private:
    // The plug-in may go before the extension system releases its factory.
    QPointer<AmbrelPlugin> m_plugin;
};

class AmbrelCommands : public IAmbrelCommands
{
    Q_OBJECT
public:
    explicit AmbrelCommands(AmbrelPlugin* plugin);

    void importSurvey(AmbrelSurveyItem* survey) override;
    TreeItem* importCloud(const QString& path, const QString& name, const QStringList& layers, TreeItem* group,
        const std::optional<float>& voxelSize) override;
    TreeItem* importTrajectory(const QString& path, const QString& name, AmbrelSurveyItem* survey,
        TreeItem* cloud, double interpolation, int recordStep) override;
    void importTags(const QMap<int, Ambrel::TagListImportInfo>& tags,
        const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, AmbrelSurveyItem* survey) override;
    QString defaultWorkspaceFolder() override;
    QString lastWorkspaceFolder() override;
    QString browseWorkspace(const QString& caption, QWidget* parent) override;
    TreeItem* pickTreeItem(TreeItem* root, const QString& className, QWidget* parent) override;
    int importTags_sub(const Ambrel::TagListImportInfo& tags, const QList<AmbrelTrajectoryItem*>& trajectories,
        AmbrelSurveyItem* survey) override;

    AmbrelPlugin* plugin() const { return m_plugin; }

    // Camera import, one record at a time (GUI thread).
    void importCameras(const Ambrel::CameraImportSettingsMap& cameras,
        const QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, Ambrel::camera_frame_filters filters,
        PanoramaCreatorProgressDialog* panoramaDialog) override;
    void import_camera_streaming(const QString& dataFile, const QString& calibrationFile,
        const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, Ambrel::camera_frame_filters filters,
        PanoramaCreatorProgressDialog* panoramaDialog, const std::optional<QString>& warpmap);
    void import_camera_single_shot(const QString& imagesFolder, const QString& calibrationFile,
        const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, Ambrel::camera_frame_filters filters,
        PanoramaCreatorProgressDialog* panoramaDialog, const std::optional<QString>& warpmap);
    void import_camera_garmin_old(const QString& imagesFolder, const QString& calibrationFile,
        const QList<AmbrelTrajectoryItem*>& trajectories, double timeOffset, Ambrel::camera_frame_filters filters,
        PanoramaCreatorProgressDialog* panoramaDialog);
    // Panoramic frames of five images, one spherical camera per frame at least imageStep metres apart.
    void import_camera_occam(const QString& imagesFolder, const QString& calibrationFile,
        const QList<AmbrelTrajectoryItem*>& trajectories, double imageStep, double timeOffset,
        Ambrel::camera_frame_filters filters, PanoramaCreatorProgressDialog* panoramaDialog);

public Q_SLOTS:
    // Completes a survey import on the GUI thread once its queue has ended: locks, survey box, tags,
    // blueprint, save and UCS restore, then import_ambrel_finished.
    void finalize(zk::ambrel::survey_result_helper* survey_result, bool has_camera,
        const Ambrel::CameraImportSettingsMap& camera_settings, Ambrel::camera_frame_filters camera_frame_filters,
        bool has_tags,
        const QMap<int, Ambrel::TagListImportInfo>& tags, bool has_blueprint_autogen, const UCSItem* previous_ucs,
        int proj_saved_state);

public:
    QString rememberedWorkspaceFolder() const { return m_workspaceFolder; }
    void setRememberedWorkspaceFolder(const QString& folder) { m_workspaceFolder = folder; }

    // The import dialogs and the export import that importSurvey uses.
    void setImportDialogRunner(zk::ambrel::import_dialog_runner runner) { m_dialogRunner = std::move(runner); }
    void setExportImporter(zk::ambrel::export_importer importer) { m_exportImporter = std::move(importer); }
    // True from the start of importSurvey until its queue has started or it has ended: the PLY reader
    // processes events meanwhile, and a second import would take over the result record.
    bool isImporting() const { return m_importing; }

private:
    // The workspace chooser itself, whatever folder is remembered.
    QString chooseWorkspace(const QString& caption, QWidget* parent);
    void importWorkspaceSurvey(int savedState);
    void importSingleCloud();

    AmbrelPlugin* m_plugin;
    QString m_workspaceFolder;
    zk::ambrel::import_dialog_runner m_dialogRunner;
    zk::ambrel::export_importer m_exportImporter;
    bool m_importing = false;
};
