#pragma once
// Camera sources of a backpack acquisition folder and the control-point sets of a workspace.

#include <QtCore/QFlags>
#include <QtCore/QMetaType>
#include <QtCore/QMultiMap>
#include <QtCore/QString>

#include <filesystem>
#include <vector>

namespace Ambrel {

// The backpack camera models; 2 and 4 are streaming cameras, 3 and 5 single-shot cameras.
enum class camera_model : int {
    occam = 0,
    garmin_old = 1,
    garmin_stream = 2,
    garmin_singleshot = 3,
    qk8_video = 4,
    qk8_singleshot = 5,
};

// What the user chose for one camera acquisition; the survey import hands these to the camera import
// per acquisition number.
struct CameraImportSettings
{
    // -1: no model chosen yet.
    camera_model model = static_cast<camera_model>(-1);
    // The images folder, or the ".scamraw" data file of a streaming model; '/' separators.
    QString dataPath;
    QString calibrationFile;
    // Metres between imported panoramic frames (occam only).
    double imageStep = 0.0;
    // Seconds added to the camera times.
    double timeOffset = 0.0;
};

using CameraImportSettingsMap = QMultiMap<int, CameraImportSettings>;

// Which frames the camera import drops or resamples; the keys of "filter_flags_scamraw.json".
enum class camera_frame_filter : int {
    solid = 1, // frames without texture
    duplicate = 2, // frames that repeat the previous kept frame
    warping = 4, // resampled through the camera's warp map
};
Q_DECLARE_FLAGS(camera_frame_filters, camera_frame_filter)

// The usual shift of a model's camera clock against the trajectory clock, seconds; 0 for any other value.
double defaultCameraTimeOffset(int model);

struct camera_source
{
    camera_model model;
    std::filesystem::path path; // empty for the old-model camera
};

} // namespace Ambrel

Q_DECLARE_OPERATORS_FOR_FLAGS(Ambrel::camera_frame_filters)
Q_DECLARE_METATYPE(Ambrel::CameraImportSettings)

// Whether the acquisition configuration (JSON with comments) names the QK8 camera.
bool ambrel_is_qk8_camera(const std::filesystem::path& configFile);
// The camera data of an acquisition folder: streaming file, single-shot folder, old-model camera.
std::vector<Ambrel::camera_source> ambrel_acquisition_cameras(const std::filesystem::path& folder);
// The folder exists and holds an entry "ws_info.json".
bool ambrel_is_project_folder(const QString& folder);
