#pragma once
// The plug-in's survey command object, its factory interface and the import result record.

#include "IAmbrelCommands.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <QtCore/QPointer>

#include <functional>
#include <vector>

class AmbrelCommands;
class AmbrelPlugin;
class Lum3Controller;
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

// What a survey import hands with its job queue to finalize, in finalize's argument order. The
// previous UCS is guarded: the user may delete it while the queue runs.
struct survey_import_context
{
    AmbrelCommands* commands = nullptr;
    survey_result_helper* survey_result = nullptr;
    bool has_camera = false;
    bool has_tags = false;
    QMap<int, Ambrel::TagListImportInfo> tags;
    bool has_blueprint_autogen = false;
    QPointer<const UCSItem> previous_ucs;
    int proj_saved_state = 0;
};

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
    AmbrelPlugin* m_plugin;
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

public Q_SLOTS:
    // Completes a survey import on the GUI thread once its queue has ended: locks, survey box, tags,
    // blueprint, save and UCS restore, then import_ambrel_finished.
    void finalize(zk::ambrel::survey_result_helper* survey_result, bool has_camera, bool has_tags,
        const QMap<int, Ambrel::TagListImportInfo>& tags, bool has_blueprint_autogen, const UCSItem* previous_ucs,
        int proj_saved_state);

public:
    QString rememberedWorkspaceFolder() const { return m_workspaceFolder; }
    void setRememberedWorkspaceFolder(const QString& folder) { m_workspaceFolder = folder; }

private:
    AmbrelPlugin* m_plugin;
    QString m_workspaceFolder;
};
