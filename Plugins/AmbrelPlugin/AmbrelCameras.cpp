/*
 * Works out from the files on disk which cameras an acquisition folder holds and which
 * control-point sets a workspace has. Both camera makes use the same file names, so
 * ambrel_acquisition_cameras first asks ambrel_is_qk8_camera about "config.json" and picks the
 * model values from the answer. A name listed by control_point_files can be passed to
 * control_point_pose_path to get its file. Missing data gives false, an empty list or an empty
 * string.
 */
#include "AmbrelCameras.h"
#include "AmbrelProject.h"
#include "ambrel_json.h"

#include <zk_utils/log_source.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>


#include <algorithm>
#include <system_error>

namespace {

bool exists_quietly(const std::filesystem::path& path)
{
    // The error_code overload reports a failed lookup without throwing, so a path that cannot be
    // examined counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

} // namespace

double Ambrel::defaultCameraTimeOffset(int model)
{
    // Any int may be cast, because the enum has a fixed underlying type. A value without a case,
    // such as -1 for no model, leaves the switch and gets the final 0.
    switch (static_cast<camera_model>(model)) {
    case camera_model::occam:
        return -0.13;
    case camera_model::garmin_old:
        return -0.5;
    case camera_model::garmin_singleshot:
        return -0.7;
    case camera_model::garmin_stream:
    case camera_model::qk8_video:
    case camera_model::qk8_singleshot:
        return 0.0;
    }
    return 0.0;
}

bool ambrel_is_qk8_camera(const std::filesystem::path& configFile)
{
    if (!exists_quietly(configFile))
        return false;
    rapidjson::Document config;
    QString unread;
    // A failed read means "not QK8", so the caller goes on with the garmin models. It is logged
    // only if the reader gave a reason.
    if (!ambrel_json::read_acquisition_config(config, QString::fromStdU16String(configFile.u16string()), &unread)) {
        if (!unread.isEmpty())
            ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"),
                ::zk::utils::logging::log_level::warning, "{}", unread.toStdString());
        return false;
    }
    const rapidjson::Value* device = ambrel_json::find_path(config, { "acquisitionConfiguration",
        "SensorsManager-Parameters", "Velodyne-IMU-Camera", "StreamingCamera-Parameters", "name of camera device" });
    // The name must match exactly, including case; a missing entry or one that is not a string
    // gives false.
    return device && device->IsString() && ambrel_json::to_qstring(*device) == QLatin1String("Quorvex QK8");
}

std::vector<Ambrel::camera_source> ambrel_acquisition_cameras(const std::filesystem::path& folder)
{
    using Ambrel::camera_model;
    const bool qk8 = ambrel_is_qk8_camera(folder / "config.json");
    std::vector<Ambrel::camera_source> sources;
    if (exists_quietly(folder / "camera.scamraw"))
        sources.push_back(
            { qk8 ? camera_model::qk8_video : camera_model::garmin_stream, folder / "camera.scamraw" });
    // At most one single-shot source is added: "AmbrelCamera" is looked at only if "data/SSCamera"
    // has no "timestamps.log", and it is garmin_singleshot whatever the configuration says. A QK8
    // folder with "camera.scamraw" and "data/SSCamera/timestamps.log" yields models 4 and 5, in
    // that order.
    const std::filesystem::path singleShot = folder / "data" / "SSCamera";
    if (exists_quietly(singleShot / "timestamps.log"))
        sources.push_back(
            { qk8 ? camera_model::qk8_singleshot : camera_model::garmin_singleshot, singleShot });
    else if (exists_quietly(folder / "AmbrelCamera" / "timestamps.log"))
        sources.push_back({ camera_model::garmin_singleshot, folder / "AmbrelCamera" });
    if (exists_quietly(folder / "camera.cameraraw"))
        sources.push_back({ camera_model::occam, {} });
    return sources;
}

bool ambrel_is_project_folder(const QString& folder)
{
    return QDir(folder).exists() && QFileInfo::exists(folder + QStringLiteral("/ws_info.json"));
}

QStringList AmbrelProject::control_point_files() const
{
    if (m_path.isEmpty())
        return {};
    const QDir dir(m_path + QDir::separator() + QStringLiteral("control_points"));
    if (!dir.exists())
        return {};
    QFileInfoList sets = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Oldest first; equal times in descending name order.
    std::stable_sort(sets.begin(), sets.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified();
        const QDateTime tb = b.lastModified();
        // If "a" and "b" share a time and "c" is older, the order is c, b, a.
        return ta != tb ? ta < tb : a.fileName() > b.fileName();
    });
    QStringList names;
    for (const QFileInfo& set : sets)
        names << set.fileName();
    return names;
}

QString AmbrelProject::control_point_pose_path(const QString& name) const
{
    if (m_path.isEmpty())
        return {};
    QDir dir(m_path + QDir::separator() + QStringLiteral("control_points"));
    if (!dir.exists() || !dir.cd(name))
        return {};
    // The cd above has moved dir into the set's own folder, so "set1" leads to
    // "control_points/set1/set1.pose".
    const QFileInfo pose(dir.filePath(name + QStringLiteral(".pose")));
    return pose.isFile() ? pose.absoluteFilePath() : QString();
}
