#pragma once
// Camera sources of a backpack acquisition folder and the control-point sets of a workspace.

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

struct camera_source
{
    camera_model model;
    std::filesystem::path path; // empty for the old-model camera
};

} // namespace Ambrel

// Whether the acquisition configuration (JSON with comments) names the QK8 camera.
bool ambrel_is_qk8_camera(const std::filesystem::path& configFile);
// The camera data of an acquisition folder: streaming file, single-shot folder, old-model camera.
std::vector<Ambrel::camera_source> ambrel_acquisition_cameras(const std::filesystem::path& folder);
// The folder exists and holds an entry "ws_info.json".
bool ambrel_is_project_folder(const QString& folder);
