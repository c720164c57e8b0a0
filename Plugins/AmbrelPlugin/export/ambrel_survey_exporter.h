#pragma once
// The export of one backpack survey in the layout an outside service expects: clouds, camera images
// with a camera list, and the trajectory as CSV or GeoJSON.

#include <tl/expected.hpp>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

class AmbrelSurveyItem;
class AmbrelTrajectory;
class AmbrelTrajectoryItem;
class BlueprintCameraItem;
class Camera;
class QImage;
class QObject;
class Trajectory;
class UnstructuredPointCloud;
struct KeyPair;
namespace zk {
class WorkspaceManager;
}

namespace zk::ambrel {

// What one survey export wrote. Clouds that could not be loaded or exported are counted apart;
// cameras are the images written, as files with a camera list and in the E57 clouds; the cameras left
// out are listed, one "<camera>: <why>" each.
struct survey_export_result
{
    std::int64_t clouds = 0;
    std::int64_t cameras = 0;
    std::int64_t failed_clouds = 0;
    QStringList left_out;
};

// Image sources of an export (bit set).
enum image_source : int { single_shot_images = 1, streaming_images = 2 };

// Column flags of the camera list and of the trajectory CSV.
enum column_flag : int {
    column_comment_header = 0x0001,
    column_id = 0x0002,
    column_filename = 0x0004,
    column_folder_prefix = 0x0008,
    column_jpg_suffix = 0x0010,
    column_unix_time = 0x0020,
    column_position = 0x0040,
    column_orientation = 0x0080,
    column_omega_phi_kappa = 0x0100,
    column_pan_tilt_roll = 0x0200,
    column_axis_angle = 0x0400,
    column_quaternion_wxyz = 0x0800,
    column_quaternion_xyzw = 0x1000,
    column_turned_quaternion_wxyz = 0x2000,
    column_gps_time = 0x4000,
    column_gps_time_named = 0x8000,
};

// The stream frames an export keeps, one at a time, in time order: a frame whenever the trajectory
// has gone sampling_step metres since the frame before; with sharpest, the sharpest frame seen since.
class streaming_frame_picker
{
public:
    streaming_frame_picker(
        const Trajectory* path, std::vector<double> times, std::vector<double> scores, double sampling_step, bool sharpest);
    // The next kept frame's time; nothing once every frame has been looked at.
    std::optional<double> next();
    // The number of frames looked at so far.
    std::size_t position() const { return m_index; }

private:
    const Trajectory* m_path;
    std::vector<double> m_times;
    std::vector<double> m_scores;
    double m_step;
    bool m_sharpest;
    std::size_t m_index = 0;
    double m_last;
    double m_best;
    double m_chosen;
};

class survey_exporter
{
public:
    // One written camera image.
    struct record
    {
        QString name; // file base name, without ".jpg"
        double timestamp = 0.0; // Unix seconds
        Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    };
    using column_writer = std::function<QString(int row, const record&)>;
    using pose_column_writer = std::function<QString(int row, const KeyPair&)>;

    // Every position and orientation a delivery writes (camera lists, trajectory CSV and GeoJSON, the
    // images in E57 files) is in global coordinates, the frame its clouds are written in, whatever user
    // coordinate system is current: the receiver places each image on its cloud.

    // Error 6 (directory not empty) when the destination holds the target's images folder or camera
    // list, 9 (object creation failed) when a folder or the camera list cannot be written.
    tl::expected<survey_export_result, std::error_code> export_survey(AmbrelSurveyItem* survey,
        const QString& destination, int target, int image_sources, double sampling_step,
        bool sharpest_frames_only) const;

    // Every cloud of the survey; failures go to failed when given.
    int export_clouds(AmbrelSurveyItem* survey, const QString& destination, int cloud_format, int image_sources,
        double sampling_step, bool sharpest_frames_only, int* failed = nullptr) const;
    // Next stream frame to write, null at the end.
    using frame_source = std::function<std::unique_ptr<Camera>()>;
    // cameras: the single-shot cameras an E57 file carries as its images (QObject pointers); frames:
    // the stream frames it carries, made one at a time while the file is written.
    bool export_cloud(const QString& source_path, const QString& target_path, int cloud_format,
        const QString& color_layer, int image_sources, double sampling_step, bool sharpest_frames_only,
        const QVariantList& cameras = {}, const frame_source& frames = {},
        const std::function<void(const Camera&, const QString&)>& report = {}) const;
    // The kept frames of the trajectories' camera streams, trajectory after trajectory, each made when
    // asked for and named as in the camera list; the exporter must outlive the source.
    frame_source streaming_frame_source(
        const QList<AmbrelTrajectoryItem*>& trajectories, double sampling_step, bool sharpest_frames_only) const;
    // The option map handed to the export filter for one loaded cloud.
    static QVariantMap cloud_export_options(const UnstructuredPointCloud& cloud, int cloud_format,
        const QString& color_layer, int image_sources, double sampling_step, bool sharpest_frames_only);
    // E57 intensity from "Reflectance" (e57), and the device clock's "Timestamps" written as GPS time.
    static void add_reflectance_and_time_options(const UnstructuredPointCloud& cloud, bool e57, QVariantMap& options);

    static QString images_folder_for_target(int target);
    static QString csv_filename_for_target(int target);
    static int cloud_format_for_target(int target);
    // -1 when the target writes no trajectory.
    static int trajectory_format_for_target(int target);
    static int column_flags_for_target(int target);

    // The images and the camera list; the number of rows, or error 9 when the list cannot be written.
    tl::expected<int, std::error_code> write_camera_list(const QList<AmbrelTrajectoryItem*>& trajectories,
        const QString& destination, const QString& list_name, const QString& images_folder, double sampling_step,
        int column_flags, int image_sources, bool sharpest_frames_only) const;
    // One file per cloud that has a trajectory; the number of files written.
    int export_trajectory(AmbrelSurveyItem* survey, const QString& destination, int format, int column_flags) const;

    // The header texts and writers of the flags; camera_list selects the camera-list values (axis
    // correction, turned quaternion, pan offset, name columns).
    void camera_list_columns(int column_flags, const QString& images_folder, QStringList& headers,
        std::vector<column_writer>& writers) const;
    void trajectory_columns(int column_flags, QStringList& headers, std::vector<pose_column_writer>& writers) const;

    // Writes the image as a 2:1 JPEG "<name>.jpg" into the images folder (an absolute path); a name
    // already written there gets "_1", "_2", ... Nothing for an empty image or a failed write.
    std::optional<record> export_camera(const Camera* camera, const QImage& image, const QString& name,
        const QString& images_folder, double timestamp) const;
    QList<record> export_cameras_static(
        AmbrelTrajectoryItem* trajectory_item, const QString& destination, const QString& images_folder) const;
    QList<record> export_cameras_streaming(AmbrelTrajectoryItem* trajectory_item, const QString& destination,
        const QString& images_folder, double sampling_step, bool sharpest_frames_only) const;
    // Sum of the squared Laplacian of every frame; lowest double for a frame that cannot be opened.
    void compute_sharpness_scores(
        AmbrelTrajectoryItem* trajectory_item, const std::vector<double>& times, std::vector<double>& scores) const;

private:
    // The cameras left out and the images the E57 clouds took, since the export began.
    mutable QStringList m_left_out;
    mutable std::int64_t m_e57_images = 0;
};

// The number of stream frames an export keeps of the trajectory's camera stream at that sampling step:
// one per step along the trajectory, the first frame included (the choice of the sharpest frame of a
// step does not change their number).
int streaming_frame_count(const AmbrelTrajectory& trajectory, double sampling_step);

// GPS time: seconds since 1980-01-06 00:00 UTC with the leap seconds counted, kept as whole seconds
// and a fraction in [0, 1) so that ten decimals stay exact.
struct gps_seconds
{
    std::int64_t whole = 0;
    double fraction = 0.0;
};
// Nothing for a time before the GPS epoch or that is not finite.
std::optional<gps_seconds> gps_time_of_unix_time(double unix_time);
// "<whole>.<ten decimals>".
QString gps_seconds_text(const gps_seconds& gps);
// The whole seconds to add to a device time ("Timestamps": seconds of the backpack's clock) to get
// its GPS time, for device times of the same leap-second period as device_seconds.
std::optional<double> device_time_to_gps_offset(double device_seconds);

// C = Y(-90 deg) X(-90 deg), applied on the right of a camera pose.
Eigen::Matrix3d camera_axes_correction();
// R = X(omega) Y(phi) Z(kappa), radians.
Eigen::Vector3d rotation_to_omega_phi_kappa(const Eigen::Matrix3d& r);
// R = Z(yaw) Y(pitch) X(roll), radians.
Eigen::Vector3d rotation_to_yaw_pitch_roll(const Eigen::Matrix3d& r);
// The nearest rotation of the linear part (by its singular value decomposition).
Eigen::Matrix3d rotation_part(const Eigen::Affine3d& transform);

// A single-shot camera as the export's messages name it: its item's name, else its image's base name.
QString camera_label(const BlueprintCameraItem& item);

// path itself when free, else "<base> (1).<suffix>", "<base> (2).<suffix>", ... in its folder.
QString make_unique_path(const QString& path);

// The first selected survey item, or null.
AmbrelSurveyItem* selected_survey_item(zk::WorkspaceManager* manager);
QList<AmbrelTrajectoryItem*> find_trajectory_items(QObject* object);
bool survey_has_cameras(AmbrelSurveyItem* survey);
void show_export_error(const std::error_code& error, const QString& title);
void show_export_success(const survey_export_result& result, const QString& folder, const QString& title);

} // namespace zk::ambrel
