#pragma once
// The backpack desktop workspace: its folder layout, its lock, its document "ws_info.json" and the
// elements read from it.

#include "AmbrelCameras.h"

#include <Eigen/Core>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QIcon>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;
class TreeItem;
class TreeItemModel;
class IAmbrelCommands;
class AmbrelSurveyItem;
class AmbrelTrajectoryItem;
class UnstructuredPointCloud;
class UnstructuredPointCloudItem;

namespace Ambrel {

// One tag of a tags file.
struct TagImportInfo
{
    QString name;
    QString type;
    QIcon icon; // null when no image could be loaded
    double timestamp = 0.0;
    QString notes;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d displacement = Eigen::Matrix4d::Zero();
    std::int32_t kind = 0; // 0 annotation, 1 target, 2 target area (skipped by the import)
};

// The tags of one file as the import takes them.
struct TagListImportInfo
{
    QString file; // empty when the file gave no tag list
    Eigen::Matrix4d global_transformation = Eigen::Matrix4d::Identity();
    std::vector<TagImportInfo> tags;
    double vertical_offset = 0.0; // metres, set in the tag dialog
    int skipped_count = 0; // -1 when the file could not be read as a tag list
};

} // namespace Ambrel

// ---- exports of the workspace as the import dialog lists them ----

// One trajectory of an export with its cloud; a moving cloud has no trajectory file. The files are
// names inside the export folder.
struct ambrel_export_trajectory
{
    std::int32_t id = -1;
    QString label; // ends in "_moving" for a moving cloud
    QString cloud_file; // "<id>.ply" or "<id>_moving.ply"
    QString trajectory_file; // "<id>.txt" when that file exists, else empty
};

struct ambrel_export_camera
{
    Ambrel::camera_model model = Ambrel::camera_model::occam;
    QString path;
};

struct ambrel_export_acquisition
{
    std::int32_t id = -1;
    QString label;
    std::vector<ambrel_export_trajectory> trajectories;
    std::vector<ambrel_export_camera> cameras;
    // The absolute path of "config.json" in the acquisition folder, whether or not that file exists;
    // empty when the acquisition has no folder.
    QString config_file;
    Ambrel::TagListImportInfo tags; // file empty when the acquisition has no tags
};

// A cloud of this project that a global optimisation reuses.
struct ambrel_export_static_cloud
{
    std::int32_t point_cloud_id = -1; // the workspace's point-cloud element
    UnstructuredPointCloudItem* item = nullptr;
    bool in_survey = false;
};

struct ambrel_export_info
{
    QString name;
    std::vector<ambrel_export_acquisition> acquisitions;
    std::vector<ambrel_export_static_cloud> static_clouds;
    std::int32_t skipped = 0; // items left out with a warning; -1 when the export cannot be used
    bool is_global_optimization = false;
};

// One export of the workspace as its "info.json" describes it.
class ambrel_project_export
{
public:
    enum : std::int32_t { KIND_GLOBAL_OPTIMIZATION = 1, KIND_SINGLE_TRAJECTORY = 2 };
    virtual ~ambrel_project_export() = default;

    std::int32_t id = -1; // the loops element of a global optimisation, the trajectory of a single one
    std::int32_t kind = 0;
};

class ambrel_project_export_global_optimization : public ambrel_project_export
{
public:
    std::vector<std::int32_t> trajectory_ids; // in file order, duplicates kept
    std::vector<std::int32_t> instance_ids; // point-cloud instances of the static scans
};

class ambrel_project_export_single_trajectory : public ambrel_project_export
{
};

// Four numbers compared in order; printed "major.minor.patch.build".
struct version_number
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t build = 0;

    // Parts split at "."; an empty, missing or non-numeric part is 0; with parts = 2 only two are used.
    static version_number from_string(const QString& text, int parts = 4);
    QString to_string() const;
    auto operator<=>(const version_number&) const = default;
};

class AmbrelProjectBaseElement
{
public:
    enum : std::int32_t {
        TYPE_POINT_CLOUD = 2,
        TYPE_POINT_CLOUD_VIEW = 3,
        TYPE_POINT_CLOUD_INSTANCE = 4,
        TYPE_ACQUISITION = 5,
        TYPE_TRAJECTORY = 6,
        TYPE_LOOPS = 8,
    };
    virtual ~AmbrelProjectBaseElement() = default;

    std::int32_t guid = -1;
    QString label;
    std::int32_t type = 0;
};

class AmbrelProjectPointCloudElement : public AmbrelProjectBaseElement
{
public:
    Eigen::Matrix4d initial_pose = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d gravity_r = Eigen::Matrix4d::Identity();
    QString original_file;
};

class AmbrelProjectPointCloudViewElement : public AmbrelProjectBaseElement
{
public:
    std::int32_t point_cloud = -1;
    Eigen::Matrix4d d_pose = Eigen::Matrix4d::Identity();
};

class AmbrelProjectPointCloudInstanceElement : public AmbrelProjectBaseElement
{
public:
    std::int32_t point_cloud_view = -1;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
};

class AmbrelProjectAcquisitionElement : public AmbrelProjectBaseElement
{
};

class AmbrelProjectTrajectoryElement : public AmbrelProjectBaseElement
{
public:
    std::int32_t acquisition = -1;
    std::int32_t start = 0;
    std::int32_t end = 0;
};

class AmbrelProjectLoopsElement : public AmbrelProjectBaseElement
{
};

// The rotation of the Euler pose encoding, Z(yaw) Y(pitch) X(roll), inverted: yaw, pitch, roll.
Eigen::Vector3d euler_from_rotation(const Eigen::Matrix3d& rotation);
// The transform of the Euler encoding from x, y, z, yaw, pitch, roll.
Eigen::Matrix4d euler_pose_matrix(const double values[6]);

// The first item outside every backpack survey whose hyperlink is "AMBREL://<name>/<guid>";
// items.end() when none.
QList<TreeItem*>::const_iterator find_linked_tree_item(const QList<TreeItem*>& items, std::int32_t guid);

class AmbrelProject : public QObject
{
    Q_OBJECT

public:
    enum StatusCode : int {
        Done = 0,
        Missing = 1,
        LockedByOther = 2,
        LockFailed = 3,
        Unreadable = 4,
        TooOld = 5,
        TooNew = 6,
        NothingWritten = 7,
        NotWritable = 8,
        SaveFailed = 9,
        WriteError = 10,
    };

    explicit AmbrelProject(const QString& folder);
    ~AmbrelProject() override;

    int read_versions();
    int open(bool readOnly, bool quiet = false);
    void close();
    bool is_locked_by_other_process() const;
    bool is_open() const { return m_open; }
    bool is_read_only() const { return m_read_only; }

    version_number version() const { return m_version; }
    version_number database_version() const { return m_database_version; }
    std::int32_t last_id() const { return m_last_id; }

    QString project_file_path() const;
    QString backup_file_path() const;
    QString acquisition_folder(std::int32_t guid) const;
    QString point_cloud_file_path(std::int32_t guid) const;
    QString exports_folder() const;
    QString lock_file_path() const;

    // The control-point sets of the workspace, oldest first, and the pose file of one set (empty when
    // it has none).
    QStringList control_point_files() const;
    QString control_point_pose_path(const QString& name) const;

    // Exports: the folders under exports_folder(), oldest first; load_export reads one's "info.json"
    // (0 loaded now or before; 1 missing, or a single trajectory naming no usable one; 4 unreadable or
    // invalid); export_info describes a loaded one against the project.
    QStringList list_exports() const;
    int load_export(const QString& name, bool quiet);
    ambrel_export_info export_info(const QString& name, TreeItemModel* model) const;
    // Null unless load_export succeeded for that name.
    const ambrel_project_export* loaded_export(const QString& name) const;

    // Inserts the clouds and trajectories of a loaded export into the survey through the command
    // object: every exported cloud (its label, cut to 240 characters, as name), its trajectory under it
    // and, when asked, its moving cloud; reused clouds of a global optimisation that lie in no survey
    // move under the survey at their instance pose. 1 when the export is not loaded or its folder is
    // gone, or when a step of a single-trajectory export fails; 0 otherwise. is_global_optimization is
    // set from the export.
    int import_into_survey(const QString& name, const QStringList& layers, TreeItemModel* model,
        IAmbrelCommands* commands, AmbrelSurveyItem* survey, QList<UnstructuredPointCloudItem*>& clouds,
        QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, bool& is_global_optimization,
        const std::optional<float>& voxel_size, bool import_moving_cloud);

    // The tags of a tags file; quiet suppresses every message.
    static Ambrel::TagListImportInfo parse_tags(const QString& path, bool quiet);
    Ambrel::TagListImportInfo acquisition_tags(std::int32_t guid, bool quiet) const;

    // Writes one static scan per cloud and adds its element to the document (not saved yet); the
    // items get their links once save() has written the document.
    int add_static_scans(
        const QList<UnstructuredPointCloudItem*>& items, bool useTransform, const Eigen::Matrix4d& transform);
    // One "pointCloud.pc" stream of the cloud stored at modelPath; false when it cannot be loaded or
    // a write fails. The device stays open.
    static bool savePointCloud(QIODevice& device, const QString& modelPath);
    // Writes the document when modified, after a backup; the old document stays whole on failure.
    int save();
    bool is_modified() const { return m_modified; }

    const std::map<std::int32_t, std::unique_ptr<AmbrelProjectBaseElement>>& elements() const
    {
        return m_project_items;
    }
    // The element of that guid when it is of that kind, else null.
    const AmbrelProjectBaseElement* element(std::int32_t guid, std::int32_t type) const;
    // The view of a point-cloud instance element, and the instance itself; null when either is missing.
    const AmbrelProjectPointCloudViewElement* instance_view(
        std::int32_t instanceGuid, const AmbrelProjectPointCloudInstanceElement** instance = nullptr) const;

private:
    struct document;
    using element_reader = int (AmbrelProject::*)(const void* value, bool quiet);

    int parse(const QByteArray& utf8, const QString& fileName, bool quiet);
    int parse_elements(const void* array, const char* entryName, element_reader reader, bool quiet);
    int read_acquisition(const void* value, bool quiet);
    int read_trajectory(const void* value, bool quiet);
    int read_point_cloud(const void* value, bool quiet);
    int read_point_cloud_view(const void* value, bool quiet);
    int read_point_cloud_instance(const void* value, bool quiet);
    int read_loops(const void* value, bool quiet);
    Eigen::Matrix4d read_pose(const void* value) const;
    void store(std::unique_ptr<AmbrelProjectBaseElement> element);
    int parse_ambrel_export(const QByteArray& text, const QString& filePath, const QString& name, bool quiet);
    using export_entry_reader = bool (AmbrelProject::*)(const void* entry, ambrel_project_export& out, bool quiet);
    int parse_ambrel_export_list(
        const void* value, ambrel_project_export& out, export_entry_reader reader, bool quiet);
    bool parse_ambrel_export_trajectories_sub(const void* entry, ambrel_project_export& out, bool quiet);
    bool parse_ambrel_export_point_clouds_sub(const void* entry, ambrel_project_export& out, bool quiet);
    bool export_info_global_optimization(const ambrel_project_export_global_optimization& exported,
        const QString& folder, TreeItemModel* model, ambrel_export_info& info) const;
    bool export_info_single_trajectory(
        const ambrel_project_export& exported, const QString& folder, ambrel_export_info& info) const;
    // The acquisition entry of the record, without its trajectories.
    ambrel_export_acquisition export_acquisition(const AmbrelProjectBaseElement& acquisition) const;
    // The trajectory's cloud and, when its file is there, its moving cloud.
    void add_export_trajectory(
        const AmbrelProjectTrajectoryElement& trajectory, const QString& folder, ambrel_export_acquisition& to) const;
    int import_into_survey_global_optimization(const ambrel_project_export_global_optimization& exported,
        const QString& folder, const QStringList& layers, TreeItemModel* model, IAmbrelCommands* commands,
        AmbrelSurveyItem* survey, QList<UnstructuredPointCloudItem*>& clouds,
        QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories, const std::optional<float>& voxel_size,
        bool import_moving_cloud);
    int import_into_survey_single_trajectory(const ambrel_project_export& exported, const QString& folder,
        const QStringList& layers, IAmbrelCommands* commands, AmbrelSurveyItem* survey,
        QList<UnstructuredPointCloudItem*>& clouds, QList<QPair<int, AmbrelTrajectoryItem*>>& trajectories,
        const std::optional<float>& voxel_size, bool import_moving_cloud);
    int take_lock();
    void release_lock();
    void reset_opening();
    void warn(bool quiet, const QString& text) const;
    void report_error(bool quiet, const QString& text) const;
    void report_info(bool quiet, const QString& text) const;
    static bool write_point_cloud(QIODevice& device, UnstructuredPointCloud& cloud, const QString& modelPath);
    QString pose_text(const Eigen::Matrix4d& pose) const;

    struct pending_link;
    std::vector<pending_link> m_pending_links;

    std::unique_ptr<document> m_document;
    std::map<std::int32_t, std::unique_ptr<AmbrelProjectBaseElement>> m_project_items;
    std::map<QString, std::unique_ptr<ambrel_project_export>> m_ambrel_exports;
    QString m_path;
    version_number m_version;
    version_number m_database_version;
    std::int32_t m_last_id = -1;
    bool m_read_only = false;
    bool m_open = false;
    bool m_modified = false;
    bool m_holds_lock = false;
};
