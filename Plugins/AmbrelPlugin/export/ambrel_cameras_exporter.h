#pragma once
// The cameras of a backpack survey turned into 3D panoramas (virtual scans): every chosen camera
// position is rendered off screen into a cube map, resampled into a measurable equirectangular grid
// and written through an export filter, model by model.

#include <W5Core/Thread.h>

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <deque>
#include <memory>
#include <vector>

class AmbrelSurveyItem;
class AmbrelTrajectory;
class AmbrelTrajectoryItem;
class GroupItem;
class IExportFilter;
class ModelItem;
class SphereCamera;
class UnstructuredPointCloudItem;
namespace zk::graphics {
class offscreen_rendering_surface;
}

class FileFilterName;

namespace zk::io {

// Writes the object through the filter; true when the filter reported no failure and the file exists.
bool export_with_filter(IExportFilter& filter, QObject* object, const QString& path, const FileFilterName& name,
    const QVariantMap& options);

struct normals_parameters
{
    bool compute = false;
    int neighbourhood_size = 48;
};

struct discontinuity_parameters
{
    bool enabled = false;
    int mask_border = 5;
    double minimum_jump = 0.1;
    double adaptive_steepness = 20.0; // percent
};

struct distance_parameters
{
    bool enabled = false;
    double minimum = 0.0;
    double maximum = 300.0;
};

class ambrel_cameras_exporter : public W5Thread
{
    Q_OBJECT
public:
    struct options
    {
        int quality = 0;
        bool compute_normals = true;
        int normals_neighbourhood_size = 48;
        bool export_cloud = false;
        bool add_to_project = false;
        bool hide_backfacing_points = true;
        bool time_window_filter = false;
        double time_window = 0.1;
        bool depth_discontinuity_filter = false;
        int mask_border = 5;
        double minimum_jump = 0.1;
        double adaptive_steepness = 20.0;
        bool distance_filter = false;
        double minimum_distance = 0.0;
        double maximum_distance = 300.0;
        bool sharpest_frames_only = false;
    };

    // 0 ran to its end, 2 stopped by the user, 3 no camera, 4 some panoramas or clouds were not
    // written (see failures), 5 the format cannot be written.
    enum status_code : int { finished = 0, canceled = 2, no_camera = 3, failed = 4, unsupported = 5 };

    ambrel_cameras_exporter(AmbrelSurveyItem* survey, const QString& destination, int camera_sources,
        double sampling_step, const QList<ModelItem*>& display_models, int format, const options& options,
        QObject* parent = nullptr);
    ~ambrel_cameras_exporter() override;

    // The whole export, on the calling (GUI) thread; ends with closeProgress on every path.
    void process();

    int status() const { return m_status; }
    // What went wrong, one line per failure, for the completion box.
    QStringList failures() const { return m_failures; }
    // The files this export wrote, so that a cancel removes exactly these.
    QStringList written_files() const { return m_written; }
    int exported_panoramas() const { return m_exported; }

    // "single_shot_camera_%1_%2_%3.%4" or "streaming_camera_...": identifier, whole seconds and
    // hundredths without leading zeros.
    static QString camera_file_name(const QString& prefix, quint32 id, double time, const QString& suffix);

private:
    struct camera_entry
    {
        int source = 0;
        QString output_path;
        SphereCamera* camera = nullptr;
        double time = 0.0;
        std::unique_ptr<SphereCamera> owned;
    };
    struct model_entry
    {
        UnstructuredPointCloudItem* cloud = nullptr;
        std::vector<std::unique_ptr<camera_entry>> cameras;
    };
    struct cloud_entry
    {
        UnstructuredPointCloudItem* cloud = nullptr;
        QString output_path;
        QString color_name;
    };

    // False when the scoring was stopped (status set).
    bool score_frames(const ::AmbrelTrajectory& trajectory, const std::vector<double>& times,
        std::vector<double>& scores);
    void pick_frames(AmbrelTrajectoryItem* item, const std::vector<double>& times, const std::vector<double>& scores,
        model_entry& entry);
    void export_models();
    bool export_model(model_entry& entry);
    // False when nothing was written for the camera. With add to project the panorama goes into the
    // model's group of panoramas under its cloud, made with the first one.
    bool export_virtual_scan(const camera_entry& camera, UnstructuredPointCloudItem* cloud, GroupItem*& group);
    void end(int status);

    std::deque<std::unique_ptr<model_entry>> m_queue;
    std::vector<cloud_entry> m_clouds;
    AmbrelSurveyItem* m_survey = nullptr;
    QString m_destination;
    int m_sources = 0;
    QList<ModelItem*> m_displayModels;
    int m_format = 0;
    double m_samplingStep = 1.0;
    options m_options;
    int m_cameraTotal = 0;
    int m_progress = 0;
    std::unique_ptr<zk::graphics::offscreen_rendering_surface> m_surface;
    IExportFilter* m_filter = nullptr;
    QString m_suffix;
    int m_status = finished;
    int m_exported = 0;
    QStringList m_failures;
    QStringList m_written;
    bool m_ended = false;
    // The models the view showed when the export began; the ones it unloaded are loaded again at its end.
    QList<QPointer<ModelItem>> m_shownBefore;
};

} // namespace zk::io
