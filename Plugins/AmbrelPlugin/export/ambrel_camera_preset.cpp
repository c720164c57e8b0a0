#include "ambrel_camera_preset.h"

#include "ambrel_file_limits.h"
#include "ambrel_json.h"

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/Pose.h>

#include <zk_utils/log_source.hpp>

#include <rapidjson/document.h>

#include <fmt/format.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#define AMBREL_PRESET_LOG(level, ...)                                                                        \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

constexpr int kCameras = 5;

const rapidjson::Value* member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The text at the path of object members; empty when a member is missing or not a string.
QString text_at(const rapidjson::Value& root, std::initializer_list<const char*> path)
{
    const rapidjson::Value* value = &root;
    for (const char* name : path) {
        value = member(*value, name);
        if (!value)
            return {};
    }
    return value->IsString() ? QString::fromUtf8(value->GetString(), int(value->GetStringLength())) : QString();
}

// A number written as decimal text; nothing for any other text (an empty one too).
std::optional<double> number(const QString& text)
{
    bool ok = false;
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The values of "[a, b, ...]" (first and last character dropped), split at ", "; nothing when one of
// them is not a number.
std::optional<std::vector<double>> vector_of(const QString& text)
{
    std::vector<double> values;
    if (text.size() < 2)
        return values;
    for (const QString& part : text.mid(1, text.size() - 2).split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        const std::optional<double> value = number(part);
        if (!value)
            return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// "[a, b, c; d, e, f; g, h, i]": exactly three rows of three numbers.
std::optional<Eigen::Matrix3d> matrix_of(const QString& text)
{
    if (text.size() < 2)
        return std::nullopt;
    const QStringList rows = text.mid(1, text.size() - 2).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (rows.size() != 3)
        return std::nullopt;
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r) {
        const QStringList values = rows[r].split(QStringLiteral(", "), Qt::SkipEmptyParts);
        if (values.size() != 3)
            return std::nullopt;
        for (int c = 0; c < 3; ++c) {
            const std::optional<double> value = number(values[c]);
            if (!value)
                return std::nullopt;
            m(r, c) = *value;
        }
    }
    return m;
}

// The device identifier as one safe file-name component.
QString safe_device_id(QString id)
{
    id.replace(QLatin1Char(':'), QLatin1Char('_'));
    id.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
    return id.isEmpty() ? QStringLiteral("ambrel") : id;
}

std::string invalid(const std::string& what)
{
    return fmt::format("Ambrel preset: invalid calibration {} found in the file.", what);
}

std::string not_numbers(const char* what, int camera, const QString& text)
{
    return fmt::format("Ambrel preset: the {} \"{}\" of camera {} holds a value that is not a number.", what,
        text.left(60).toStdString(), camera);
}

constexpr int kLargestSensorSide = 65535;
// What the calibration reader takes back: a principal point within four sensor sides of the origin.
constexpr double kLargestPrincipalOffset = 4.0 * kLargestSensorSide;

// A sensor side as a whole number from 1 to 65535, written as decimal text.
std::optional<int> preset_sensor_side(const rapidjson::Value& parameters, const char* name)
{
    bool ok = false;
    const int value = text_at(parameters, { name }).trimmed().toInt(&ok);
    if (!ok || value < 1 || value > kLargestSensorSide)
        return std::nullopt;
    return value;
}

bool preset_all_finite(const std::vector<double>& values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Orthonormal with a positive determinant, within what a printed calibration rounds away.
bool preset_is_rotation(const Eigen::Matrix3d& r)
{
    return r.allFinite() && (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-2
        && r.determinant() > 0.0;
}

} // namespace

tl::expected<ambrel_preset_calibration, std::string> read_ambrel_preset_calibration(const QByteArray& bytes)
{
    rapidjson::Document document;
    if (!ambrel_json::parse_strict(document, bytes))
        return tl::make_unexpected(std::string("Ambrel preset: error while parsing ambrel calibration file."));
    if (!document.IsObject())
        return tl::make_unexpected(
            std::string("Import tags error: error while parsing ambrel calibration root json object."));
    bool ok = false;
    const QString poseText = text_at(document, { "acquisitionConfiguration", "SensorsManager-Parameters",
        "Velodyne-IMU-Camera", "Occam-Parameters", "pose_Camera_wrt_centralRef" });
    const Eigen::Affine3d head = AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(poseText, true, &ok);
    if (!ok || !head.matrix().allFinite())
        return tl::make_unexpected(std::string("Ambrel preset: invalid calibration matrix found in the file."));
    // The head's pose turns and moves every camera: a scale or a mirror in it is no pose.
    if (!preset_is_rotation(head.linear()))
        return tl::make_unexpected(
            std::string("Ambrel preset: the head pose pose_Camera_wrt_centralRef is not a rotation and a translation."));
    const rapidjson::Value* returned = member(document, "acquisitionConfiguration");
    returned = returned ? member(*returned, "VelodyneIMU") : nullptr;
    returned = returned ? member(*returned, "OccamReturnParameters") : nullptr;
    static const rapidjson::Value empty(rapidjson::kObjectType);
    const rapidjson::Value& parameters = returned ? *returned : empty;
    ambrel_preset_calibration result;
    result.device = safe_device_id(text_at(parameters, { "deviceID_string" }));
    const std::optional<int> width = preset_sensor_side(parameters, "sensor width");
    const std::optional<int> height = preset_sensor_side(parameters, "sensor height");
    if (!width || !height)
        return tl::make_unexpected(fmt::format(
            "Ambrel preset: the sensor size \"{}\" x \"{}\" is not two whole numbers from 1 to {}.",
            text_at(parameters, { "sensor width" }).left(40).toStdString(),
            text_at(parameters, { "sensor height" }).left(40).toStdString(), kLargestSensorSide));

    Eigen::Affine3d ry(Eigen::AngleAxisd(EIGEN_PI / 2, Eigen::Vector3d::UnitY()));
    Eigen::Affine3d rz(Eigen::AngleAxisd(EIGEN_PI / 2, Eigen::Vector3d::UnitZ()));
    for (int i = 0; i < kCameras; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QString dText = text_at(parameters, { ("D_" + n).constData() });
        const QString tText = text_at(parameters, { ("T_" + n).constData() });
        const std::optional<std::vector<double>> dValues = vector_of(dText);
        const auto k = matrix_of(text_at(parameters, { ("K_" + n).constData() }));
        const std::optional<std::vector<double>> tValues = vector_of(tText);
        const auto r = matrix_of(text_at(parameters, { ("R_" + n).constData() }));
        if (!dValues)
            return tl::make_unexpected(not_numbers("distortion", i, dText));
        if (!tValues)
            return tl::make_unexpected(not_numbers("translation", i, tText));
        const std::vector<double>& d = *dValues;
        const std::vector<double>& t = *tValues;
        if (d.size() < 5 || !preset_all_finite(d))
            return tl::make_unexpected(invalid("distortion"));
        if (!k)
            return tl::make_unexpected(invalid("intrinsic matrix"));
        const double fx = (*k)(0, 0), fy = (*k)(1, 1), cx = (*k)(0, 2), cy = (*k)(1, 2);
        if (!std::isfinite(fx) || !std::isfinite(fy) || fx <= 0.0 || fy <= 0.0)
            return tl::make_unexpected(fmt::format(
                "Ambrel preset: the focal lengths {} and {} of camera {} are not positive numbers.", fx, fy, i));
        if (!std::isfinite(cx) || !std::isfinite(cy) || std::abs(cx) > kLargestPrincipalOffset
            || std::abs(cy) > kLargestPrincipalOffset)
            return tl::make_unexpected(
                fmt::format("Ambrel preset: the principal point ({}, {}) of camera {} is not usable.", cx, cy, i));
        if (t.size() != 3 || !preset_all_finite(t))
            return tl::make_unexpected(invalid("translation"));
        if (!r || !preset_is_rotation(*r))
            return tl::make_unexpected(invalid("rotation"));
        std::unique_ptr<zk::vision::camera_calibration> calibration(
            zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
        if (!calibration)
            return tl::make_unexpected(std::string("Ambrel preset: no calibration of the OpenCV camera model."));
        calibration->fx = fx;
        calibration->fy = fy;
        calibration->cx = cx;
        calibration->cy = cy;
        for (int c = 0; c < 5; ++c)
            calibration->distortion[std::size_t(c)] = d[std::size_t(c)];
        calibration->width = *width;
        calibration->height = *height;
        Eigen::Affine3d e = Eigen::Affine3d::Identity();
        e.linear() = *r;
        e.translation() = Eigen::Vector3d(t[0], t[1], t[2]) / 1000.0;
        calibration->to_camera_matrix = (e.inverse(Eigen::Affine) * rz * ry).matrix();
        if (!calibration->to_camera_matrix.allFinite())
            return tl::make_unexpected(invalid("translation"));
        calibration->to_camera_kind = zk::vision::model_to_camera;
        calibration->model_pose = zk::Pose(head);
        result.cameras.push_back(std::move(calibration));
    }
    return result;
}

AmbrelPreset::AmbrelPreset()
{
    camera_count = kCameras;
    cameras.assign(kCameras, camera_entry {});
}

void AmbrelPreset::setImages(const QStringList& paths)
{
    if (paths.size() != camera_count)
        AMBREL_PRESET_LOG(log_level::info,
            "Ambrel preset: number of images is different from number of cameras; {} expected, {} read", camera_count,
            paths.size());
    for (camera_entry& camera : cameras) {
        camera.images.clear();
        camera.swap_red_blue = true;
    }
    for (const QString& path : paths) {
        const QStringList parts = QFileInfo(path).completeBaseName().split(QLatin1Char('-'), Qt::KeepEmptyParts);
        if (parts.size() != 5) {
            AMBREL_PRESET_LOG(log_level::info, "Ambrel preset: {} is not an Ambrel camera image", path.toStdString());
            return;
        }
        bool ok = false;
        const int index = parts[4].toInt(&ok);
        // A number outside the head's cameras names no camera of this preset.
        if (!ok || index < 0 || index >= camera_count || index >= int(cameras.size())) {
            AMBREL_PRESET_LOG(log_level::info, "Ambrel preset: {} is not an Ambrel camera image", path.toStdString());
            continue;
        }
        cameras[std::size_t(index)].images.push_back({ path, 0.0 });
    }
}

bool AmbrelPreset::loadCalibration(const QString& path, int)
{
    m_failure.clear();
    const auto fail = [this](const std::string& reason) {
        AMBREL_PRESET_LOG(log_level::warning, "{}", reason);
        static const std::string prefix = "Ambrel preset: ";
        m_failure = QString::fromStdString(reason.starts_with(prefix) ? reason.substr(prefix.size()) : reason);
        return false;
    };
    QByteArray bytes;
    QString reason;
    bool missing = false;
    if (!W5File::readSmallFile(path, ambrel_limits::camera_preset_bytes, bytes, &reason, &missing)) {
        if (!missing)
            return fail("Ambrel preset: " + reason.toStdString());
        return fail("Ambrel preset: Cannot load the ambrel calibration file.");
    }
    auto read = read_ambrel_preset_calibration(bytes);
    if (!read)
        return fail(read.error());
    // Every camera is checked before the first file is written.
    const QString folder = zk_application::instance()->getFolderPath(W5::Images);
    for (int i = 0; i < camera_count && i < int(cameras.size()) && i < int(read->cameras.size()); ++i) {
        const QString target = QStringLiteral("%1/%2_%3.cal").arg(folder, read->device).arg(i);
        if (!read->cameras[std::size_t(i)]->save_to_file(target, 1))
            return fail("Ambrel preset: cannot write the calibration file " + target.toStdString());
        cameras[std::size_t(i)].calibration_file = target;
    }
    return true;
}
