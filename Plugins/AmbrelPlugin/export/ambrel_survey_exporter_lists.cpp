// The camera list and the trajectory files of a survey export.

#include "ambrel_survey_exporter.h"

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/CoordinateSystem.h>
#include <W5Core/File.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Trajectory.h>
#include <W5Core/Units.h>

#include <zk_ambrel_camera_processing/ambrel_time.hpp>

#include <zk_utils/log_source.hpp>
#include <zk_utils/timeconv.hpp>
#include <zk_utils/utils_error.hpp>

#include <nlohmann/json.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QSaveFile>

#include <Eigen/SVD>

#include <cmath>
#include <limits>
#include <map>

// Writes the text files that go with the clouds: the camera list, and each walk's trajectory as
// CSV or GeoJSON. For a table, the column flags are first turned into header texts and matching
// writer functions, which table_text then runs over rows sorted by time. The camera list needs the
// images exported beforehand, because its rows come from the records of files really written. The
// helpers in between convert Unix time to GPS time and rotations to angles or quaternions.
// Finished text goes to disk through write_text_file, so a failed write leaves no half-written
// file behind.
#define AMBREL_LISTS_LOG(level, ...)                                                                         \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace zk::ambrel {

namespace {

using zk::utils::logging::log_level;

constexpr double kDegrees = 180.0 / EIGEN_PI;
// The GPS epoch, 1980-01-06 00:00 UTC, in Unix seconds.
constexpr double kGpsEpochUnix = 315964800.0;

Eigen::Matrix3d rot_x(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix();
}
Eigen::Matrix3d rot_y(double a)
{
    return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix();
}

// Global coordinates to the frame the delivery's clouds are written in: they are written with
// "ExportGlobalCoordinates", so it is the identity, whatever user coordinate system is current, and
// every camera and trajectory position lands on its cloud.
const Eigen::Affine3d& clouds_frame()
{
    // Both column builders take their frame from here, so cameras and trajectory cannot drift
    // apart.
    static const Eigen::Affine3d frame = Eigen::Affine3d::Identity();
    return frame;
}

QString fixed(double v)
{
    return QString::asprintf("%.10f", v);
}

QString fixed3(const Eigen::Vector3d& v)
{
    // One writer fills three columns: the commas inside this text match those in the header text
    // "X,Y,Z".
    return QString::asprintf("%.10f,%.10f,%.10f", v.x(), v.y(), v.z());
}

// GPS seconds of a Unix time at ten decimals; the Unix time itself when it has no GPS time.
QString gps_text(double unix_time)
{
    const auto gps = gps_time_of_unix_time(unix_time);
    return gps ? gps_seconds_text(*gps) : fixed(unix_time);
}

QString time_text(bool gps, double unix_time)
{
    return gps ? gps_text(unix_time) : fixed(unix_time);
}

// Unit axis and angle in degrees of a unit quaternion, the angle in [0, 180].
Eigen::Vector4d axis_angle_of(const Eigen::Quaterniond& q)
{
    // q and -q are the same rotation, so a negative w is handled by taking its absolute value and
    // turning the axis round. For w = -0.7071, z = 0.7071 the result is 90 degrees about -Z, not
    // 270 about +Z. atan2 of both parts also stays accurate for tiny angles, where an arc cosine
    // of w would not.
    const Eigen::Vector3d v(q.x(), q.y(), q.z());
    const double n = v.stableNorm();
    // No rotation has no axis of its own; X with angle 0 avoids dividing by zero.
    if (n == 0.0)
        return { 1.0, 0.0, 0.0, 0.0 };
    const double angle = 2.0 * std::atan2(n, std::abs(q.w()));
    const Eigen::Vector3d axis = q.w() >= 0 ? Eigen::Vector3d(v / n) : Eigen::Vector3d(v / -n);
    return { axis.x(), axis.y(), axis.z(), angle * kDegrees };
}

QString quaternion_text(const Eigen::Quaterniond& q, bool w_first)
{
    return w_first ? QString::asprintf("%.10f,%.10f,%.10f,%.10f", q.w(), q.x(), q.y(), q.z())
                   : QString::asprintf("%.10f,%.10f,%.10f,%.10f", q.x(), q.y(), q.z(), q.w());
}

// The time column of the flags: header and the seconds to write for a Unix time; empty header when
// there is none.
QString time_header(int flags, bool& gps)
{
    // When several time bits are set, Unix time wins, then column_gps_time, then the named form,
    // so a table has at most one time column.
    gps = false;
    if (flags & column_unix_time)
        return QStringLiteral("Timestamp");
    // Set even if no GPS bit follows, so callers read gps only when the returned header is not
    // empty.
    gps = true;
    if (flags & column_gps_time)
        return QStringLiteral("Timestamp");
    if (flags & column_gps_time_named)
        return QStringLiteral("Timestamp_GPS");
    return {};
}

// The first orientation bit that is set, in the order of precedence; 0 when the orientation column is
// off.
int orientation_bit(int flags)
{
    if (!(flags & column_orientation))
        return 0;
    // column_orientation only switches the column on; the form comes from one of these bits, and
    // without one there is no orientation column at all.
    for (const int bit : { column_omega_phi_kappa, column_pan_tilt_roll, column_axis_angle,
             column_turned_quaternion_wxyz, column_quaternion_wxyz, column_quaternion_xyzw })
        if (flags & bit)
            return bit;
    return 0;
}

QString orientation_header(int bit)
{
    switch (bit) {
    case column_omega_phi_kappa:
        return QStringLiteral("Omega,Phi,Kappa");
    case column_pan_tilt_roll:
        return QStringLiteral("Pan,Tilt,Roll");
    case column_axis_angle:
        return QStringLiteral("Axis_X,Axis_Y,Axis_Z,Angle");
    case column_quaternion_xyzw:
        return QStringLiteral("Qx,Qy,Qz,Qw");
    // Shared by the plain and the turned w-first quaternion: the turn changes the values, not
    // their order.
    default:
        return QStringLiteral("Qw,Qx,Qy,Qz");
    }
}

// Writes the whole text atomically; false (and the old file kept) when any step fails.
bool write_text_file(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write counts as failure too, and cancelling makes sure that the partial data never
    // replaces an existing file.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // The target is replaced only here, and commit also reports errors that show up late, so its
    // result decides the outcome.
    return file.commit();
}

// Headers and writers must have been filled in the same order. Their counts can be compared only
// as texts, not as columns, since one text such as "X,Y,Z" and its one writer stand for three
// columns. The rows are pointers into the caller's map, which has to stay alive and unchanged
// during the call. Without rows the result is the header line alone.
template<class Writer, class Value>
QByteArray table_text(int flags, const QStringList& headers, const std::vector<Writer>& writers,
    const std::vector<const Value*>& rows)
{
    QByteArray text;
    if (flags & column_comment_header)
        text += "# ";
    text += headers.join(QLatin1Char(',')).toUtf8() + '\n';
    for (std::size_t row = 0; row < rows.size(); ++row) {
        QStringList columns;
        columns.reserve(int(writers.size()));
        for (const Writer& writer : writers)
            columns << writer(int(row), *rows[row]);
        text += columns.join(QLatin1Char(',')).toUtf8() + '\n';
    }
    return text;
}

} // namespace

// The result is the whole Unix second minus the epoch plus the leap offset, with the fraction
// carried over untouched. For 1500000000.25 that is 1184035200 plus the offset, and 0.25. Taking
// the floor keeps the fraction in [0, 1), which gps_seconds_text depends on.
std::optional<gps_seconds> gps_time_of_unix_time(double unix_time)
{
    if (!std::isfinite(unix_time))
        return std::nullopt;
    // Whole seconds and fraction apart: the fraction of a double is exact, and a leap second only
    // ever begins on a whole Unix second, so the middle of the second names its offset safely.
    const double whole = std::floor(unix_time);
    // The upper bound keeps the cast to a 64-bit integer below well within range.
    if (whole < kGpsEpochUnix || whole > 1e15)
        return std::nullopt;
    // A Julian date in a double resolves only some tens of microseconds, so a time right on a
    // second boundary could round to the wrong side of a leap second. Half a second is far more
    // than that error.
    const double middle = (whole + 0.5) / zk::utils::timeconv::seconds_per_day
        + zk::utils::timeconv::julian_date_of_unix_epoch;
    const auto leap = zk::utils::timeconv::determine_utc_offset(middle);
    if (!leap)
        return std::nullopt;
    return gps_seconds { static_cast<std::int64_t>(whole - kGpsEpochUnix) + *leap, unix_time - whole };
}

QString gps_seconds_text(const gps_seconds& gps)
{
    // Ten decimals of the fraction; one that rounds up to a whole second carries.
    auto tenths = static_cast<std::int64_t>(std::llround(gps.fraction * 1e10));
    std::int64_t whole = gps.whole;
    // A fraction of 0.99999999996 rounds to 10000000000 units of 1e-10, which would print as
    // eleven digits. The carry makes it the next whole second with ten zeros.
    if (tenths >= 10000000000LL) {
        tenths -= 10000000000LL;
        ++whole;
    }
    // The zero padding is part of the value: 0.05 is 500000000 units and must print as
    // ".0500000000".
    return QString::asprintf("%lld.%010lld", static_cast<long long>(whole), static_cast<long long>(tenths));
}

std::optional<double> device_time_to_gps_offset(double device_seconds)
{
    if (!std::isfinite(device_seconds))
        return std::nullopt;
    // The device's zero is a whole Unix second: the offset is whole seconds, the leap seconds those
    // of the given time.
    const double whole = std::floor(device_seconds);
    // The converter gives the Unix time of device second 0, and the whole device seconds are added
    // to it. Subtracting them again at the end leaves the Unix time of the device's zero, minus
    // the GPS epoch, plus the leap offset valid at the given time.
    const auto gps
        = gps_time_of_unix_time(zk::ambrel_camera_processing::ambrelTimeToUnixTime(0, 0.0) + whole);
    if (!gps)
        return std::nullopt;
    return static_cast<double>(gps->whole) - whole;
}

Eigen::Matrix3d camera_axes_correction()
{
    // Multiplied out, this sends X to Z, Y to X and Z to Y. Applied on the right of a pose, the
    // new X axis is therefore the pose's old Z axis, the new Y its old X, and the new Z its old Y.
    // Swapping the two factors would give a different rotation.
    return rot_y(-EIGEN_PI / 2) * rot_x(-EIGEN_PI / 2);
}

Eigen::Matrix3d rotation_part(const Eigen::Affine3d& transform)
{
    // The singular values are left out of the product below, which removes scale and shear: a
    // rotation scaled by 2 comes back as the plain rotation.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(transform.linear(), Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& p = svd.matrixU();
    const Eigen::Matrix3d& q = svd.matrixV();
    // A mirrored matrix would otherwise give a result with determinant -1, which is no rotation.
    // The sign is put on the third direction because Eigen sorts the singular values in falling
    // order, so the change there is the smallest.
    const double s = p.determinant() * q.determinant() >= 0 ? 1.0 : -1.0;
    return p * Eigen::Vector3d(1.0, 1.0, s).asDiagonal() * q.transpose();
}

Eigen::Vector3d rotation_to_omega_phi_kappa(const Eigen::Matrix3d& m)
{
    // c is the cosine of phi, averaged from the two pairs of elements that each hold it. It is
    // never negative, so phi lies between -90 and 90 degrees, and atan2 stays accurate near both
    // ends, where an arc sine would not.
    const double c = std::sqrt((m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(1, 2) * m(1, 2) + m(2, 2) * m(2, 2)) / 2);
    const double phi = std::atan2(m(0, 2), c);
    double omega = 0.0;
    double kappa = 0.0;
    // At phi = ±90 degrees the elements used here all shrink to rounding noise and omega and kappa
    // turn about the same line. Only their sum or difference is then defined, so kappa stays 0 and
    // omega takes it all.
    if (c > std::ldexp(1.0, -50)) {
        omega = std::atan2(-m(1, 2), m(2, 2));
        kappa = std::atan2(-m(0, 1), m(0, 0));
    } else if (m(0, 2) > 0) {
        // For phi = 90 degrees both arguments are twice the sine and cosine of omega + kappa:
        // omega 20 and kappa 10 come back as 30 and 0.
        omega = std::atan2(m(2, 1) + m(1, 0), m(1, 1) - m(2, 0));
    } else {
        // For phi = -90 degrees the elements hold omega - kappa: 20 and 10 come back as 10 and 0.
        omega = std::atan2(m(2, 1) - m(1, 0), m(2, 0) + m(1, 1));
    }
    return { omega, phi, kappa };
}

Eigen::Vector3d rotation_to_yaw_pitch_roll(const Eigen::Matrix3d& m)
{
    // Same scheme as for omega, phi and kappa, here with c as the cosine of pitch, so that pitch
    // stays between -90 and 90 degrees.
    const double c = std::sqrt((m(2, 2) * m(2, 2) + m(2, 1) * m(2, 1) + m(1, 0) * m(1, 0) + m(0, 0) * m(0, 0)) / 2);
    const double pitch = std::atan2(-m(2, 0), c);
    double yaw = 0.0;
    double roll = 0.0;
    if (c > std::ldexp(1.0, -50)) {
        yaw = std::atan2(m(1, 0), m(0, 0));
        roll = std::atan2(m(2, 1), m(2, 2));
    } else if (-m(2, 0) > 0) {
        // With pitch at 90 degrees only yaw - roll is defined, and in the branch below, at -90
        // degrees, only yaw + roll. Yaw takes the whole value and roll stays 0, which still gives
        // back the same rotation.
        yaw = std::atan2(m(1, 2) - m(0, 1), m(0, 2) + m(1, 1));
    } else {
        yaw = std::atan2(-(m(0, 1) + m(1, 2)), m(1, 1) - m(0, 2));
    }
    return { yaw, pitch, roll };
}

// The order of the blocks fixes the order of the columns: ID, file name, time, position,
// orientation. Each block adds to headers and writers together; a change to only one of them would
// shift the values under the wrong titles. The writers capture by value because they run after
// this method has returned.
void survey_exporter::camera_list_columns(int flags, const QString& images_folder, QStringList& headers,
    std::vector<column_writer>& writers) const
{
    headers.clear();
    writers.clear();
    const Eigen::Affine3d u = clouds_frame();
    const Eigen::Matrix3d c = camera_axes_correction();
    if (flags & column_id) {
        headers << QStringLiteral("ID");
        // The number is the row's place in time order, counted from 0.
        writers.emplace_back([](int row, const record&) { return QString::asprintf("%d", row); });
    }
    if (flags & column_filename) {
        headers << QStringLiteral("Filename");
        const QString prefix = (flags & column_folder_prefix) ? images_folder + QLatin1Char('/') : QString();
        const QString suffix = (flags & column_jpg_suffix) ? QStringLiteral(".jpg") : QString();
        // r.name already includes a counter added by export_camera, so the entry names the file on
        // disk.
        writers.emplace_back([prefix, suffix](int, const record& r) { return prefix + r.name + suffix; });
    }
    bool gps = false;
    if (const QString header = time_header(flags, gps); !header.isEmpty()) {
        headers << header;
        writers.emplace_back(
            [gps](int, const record& r) { return time_text(gps, r.timestamp); });
    }
    if (flags & column_position) {
        headers << QStringLiteral("X,Y,Z");
        writers.emplace_back([u](int, const record& r) { return fixed3((u * r.pose).translation()); });
    }
    const int bit = orientation_bit(flags);
    if (bit == 0)
        return;
    headers << orientation_header(bit);
    const auto rotation = [u, c, bit](const record& r) {
        Eigen::Affine3d pose = u * r.pose;
        // Both turns act on the right, in the camera's own axes, and the half turn about Y must
        // come before the axis correction: after it, Y would be another axis of the camera.
        if (bit == column_turned_quaternion_wxyz)
            pose.rotate(rot_y(EIGEN_PI));
        pose.rotate(c);
        return rotation_part(pose);
    };
    switch (bit) {
    case column_omega_phi_kappa:
        writers.emplace_back([rotation](int, const record& r) {
            const Eigen::Vector3d opk = rotation_to_omega_phi_kappa(rotation(r));
            // Kappa comes out between -180 and 180 degrees; the half turn added moves it to 0 to
            // 360, so -90 is written as 90.
            return fixed3(Eigen::Vector3d(opk.x(), opk.y(), opk.z() + EIGEN_PI) * kDegrees);
        });
        break;
    case column_pan_tilt_roll:
        writers.emplace_back([rotation](int, const record& r) {
            const Eigen::Vector3d ypr = rotation_to_yaw_pitch_roll(rotation(r));
            // Yaw is between -180 and 180 degrees, so 270 - yaw lies between 90 and 450 and is
            // never negative, which fmod needs to return a value from 0 up to 360. A yaw of 90
            // gives 180, and -135 gives 405, written as 45.
            const double pan = std::fmod(3 * EIGEN_PI / 2 - ypr.x(), 2 * EIGEN_PI);
            return fixed3(Eigen::Vector3d(pan, ypr.y(), ypr.z()) * kDegrees);
        });
        break;
    case column_axis_angle:
        writers.emplace_back([rotation](int, const record& r) {
            const Eigen::Vector4d a = axis_angle_of(Eigen::Quaterniond(rotation(r)));
            return QString::asprintf("%.10f,%.10f,%.10f,%.10f", a[0], a[1], a[2], a[3]);
        });
        break;
    default:
        writers.emplace_back([rotation, bit](int, const record& r) {
            return quaternion_text(Eigen::Quaterniond(rotation(r)), bit != column_quaternion_xyzw);
        });
        break;
    }
}

// Knows only the time, position and orientation flags; an ID or file name bit has no effect here.
// The samples' orientations are written without the camera axis correction.
void survey_exporter::trajectory_columns(
    int flags, QStringList& headers, std::vector<pose_column_writer>& writers) const
{
    headers.clear();
    writers.clear();
    const Eigen::Affine3d u = clouds_frame();
    const Eigen::Quaterniond uq(rotation_part(u));
    bool gps = false;
    if (const QString header = time_header(flags, gps); !header.isEmpty()) {
        headers << header;
        writers.emplace_back([gps](int, const KeyPair& k) { return time_text(gps, k.time); });
    }
    if (flags & column_position) {
        headers << QStringLiteral("X,Y,Z");
        writers.emplace_back([u](int, const KeyPair& k) { return fixed3(u * k.position); });
    }
    const int bit = orientation_bit(flags);
    if (bit == 0)
        return;
    headers << orientation_header(bit);
    const auto orientation = [uq](const KeyPair& k) { return Eigen::Quaterniond(uq * k.orientation); };
    switch (bit) {
    case column_omega_phi_kappa:
        writers.emplace_back([orientation](int, const KeyPair& k) {
            const Eigen::Vector3d opk = rotation_to_omega_phi_kappa(orientation(k).toRotationMatrix());
            return fixed3(Eigen::Vector3d(opk.x(), opk.y(), opk.z() + EIGEN_PI) * kDegrees);
        });
        break;
    case column_pan_tilt_roll:
        writers.emplace_back([orientation](int, const KeyPair& k) {
            // Unlike in the camera list, Pan is the plain yaw here, between -180 and 180 degrees,
            // without the 270 degree offset.
            return fixed3(rotation_to_yaw_pitch_roll(orientation(k).toRotationMatrix()) * kDegrees);
        });
        break;
    case column_axis_angle:
        writers.emplace_back([orientation](int, const KeyPair& k) {
            const Eigen::Vector4d a = axis_angle_of(orientation(k));
            return QString::asprintf("%.10f,%.10f,%.10f,%.10f", a[0], a[1], a[2], a[3]);
        });
        break;
    default:
        writers.emplace_back([orientation, bit](int, const KeyPair& k) {
            // The turned form ends up here as well and is written like the plain w-first one,
            // since the half turn belongs to the camera list.
            return quaternion_text(orientation(k), bit != column_quaternion_xyzw);
        });
        break;
    }
}

// The images go out first, because only the returned records tell which files exist and under
// which names. If the list then cannot be written, the images stay in their folder and the caller
// gets the error.
tl::expected<int, std::error_code> survey_exporter::write_camera_list(
    const QList<AmbrelTrajectoryItem*>& trajectories, const QString& destination, const QString& list_name,
    const QString& images_folder, double sampling_step, int column_flags, int image_sources,
    bool sharpest_frames_only) const
{
    // Keyed by time, which puts stream frames and single shots of all trajectories into one time
    // order. emplace keeps the first record of a timestamp; within a trajectory the stream frames
    // come before the single shots.
    std::map<double, record> records;
    for (AmbrelTrajectoryItem* trajectory : trajectories) {
        if (image_sources & streaming_images)
            for (const record& r :
                export_cameras_streaming(trajectory, destination, images_folder, sampling_step, sharpest_frames_only))
                records.emplace(r.timestamp, r);
        if (image_sources & single_shot_images)
            for (const record& r : export_cameras_static(trajectory, destination, images_folder))
                records.emplace(r.timestamp, r);
    }
    QStringList headers;
    std::vector<column_writer> writers;
    camera_list_columns(column_flags, images_folder, headers, writers);
    // Points into the map, whose nodes do not move, so no record is copied; the map must stay
    // unchanged until the table has been built.
    std::vector<const record*> rows;
    rows.reserve(records.size());
    for (const auto& [time, r] : records)
        rows.push_back(&r);
    const QString path = QDir(destination).absoluteFilePath(list_name);
    if (!write_text_file(path, table_text(column_flags, headers, writers, rows))) {
        AMBREL_LISTS_LOG(log_level::error, "Cannot write the camera list {}", path.toStdString());
        AMBREL_LISTS_LOG(log_level::user_error, "{}",
            QCoreApplication::translate("AmbrelPlugin", "Cannot write the camera list \"%1\".")
                .arg(QDir::toNativeSeparators(path))
                .toStdString());
        return tl::unexpected(zk::make_error_code(zk::utils_error::object_creation_failed));
    }
    return int(rows.size());
}

// A cloud without a trajectory, or one whose folder or file cannot be written, is skipped and the
// rest go on, so the result can be lower than the number of clouds. Format 1 gives each CSV a
// folder of its own, format 2 writes GeoJSON, and other values put the CSV straight into the
// destination.
int survey_exporter::export_trajectory(
    AmbrelSurveyItem* survey, const QString& destination, int format, int column_flags) const
{
    int written = 0;
    if (!survey)
        return written;
    const auto zone = UnitsOfMeasure::instance()->getUTMZone();
    for (UnstructuredPointCloudItem* cloud : survey->clouds()) {
        AmbrelTrajectoryItem* item = survey->trajectoryFlythrough(cloud);
        AmbrelTrajectory* trajectory = item ? item->getAmbrelTrajectory() : nullptr;
        if (!trajectory)
            continue;
        const Trajectory* path = trajectory->trajectory();
        // Has to live as long as samples, which may refer to it. Without a path a file is still
        // written, holding just the header line or an empty list of coordinates.
        const std::vector<KeyPair> empty;
        const std::vector<KeyPair>& samples = path ? path->getDataToFit() : empty;
        const Eigen::Affine3d g = trajectory->safeGetGlobalModelViewMatrix();
        // Positions take the full matrix, orientations only its rotation, since a scale in it
        // would not leave a unit quaternion.
        const Eigen::Quaterniond gq(rotation_part(g));

        // Sorts the samples by time whatever order they arrive in, and keeps the first of those
        // with an equal time.
        std::map<double, KeyPair> global;
        {
            ProgressHandler progress(QCoreApplication::translate("AmbrelPlugin", "Exporting trajectory..."),
                unsigned(samples.size()), 1, nullptr);
            for (const KeyPair& sample : samples) {
                KeyPair k;
                k.position = g * sample.position;
                // Normalizing removes the rounding error of the product; the angle and quaternion
                // columns expect unit length.
                k.orientation = (gq * sample.orientation).normalized();
                k.time = sample.time;
                global.emplace(k.time, k);
                progress.step();
            }
            progress.close();
        }

        QString folder = QDir(destination).absolutePath();
        // The CSV has the same name for each cloud, so the folder is what tells the walks apart.
        if (format == 1) {
            // The sub-folder is named after the cloud item, whose name may come from outside input.
            folder = QDir(folder).absoluteFilePath(W5File::sanitizeFilename(cloud->name()));
            if (!QDir().mkpath(folder)) {
                AMBREL_LISTS_LOG(log_level::error, "Failed to create object.");
                continue;
            }
        }
        // A GeoJSON line is named after its walk, as the walk's cloud file is, so that the receiver
        // tells the lines apart; the name is outside input and becomes one plain file name.
        QString walk = W5File::sanitizeFilename(cloud->name());
        // The name is tried in three steps: the cloud's, then the trajectory item's, then a fixed
        // word, so the file never ends up as a bare ".geojson".
        if (walk.isEmpty())
            walk = W5File::sanitizeFilename(item->name());
        if (walk.isEmpty())
            walk = QStringLiteral("trajectory");
        const QString name = format == 2 ? walk + QStringLiteral(".geojson") : QStringLiteral("trajectory.csv");
        // Beside the walk's cloud file of the same name (which the folder's naming rule would count as
        // taken), the line keeps that name: only a file of the very same name makes it unique.
        const QString target = make_unique_path(format == 2
                ? QDir(folder).absoluteFilePath(W5File::sanitizeFilename(name))
                : W5File::makeAbsoluteUniqueLocation(folder, name));

        QByteArray text;
        if (format == 2) {
            nlohmann::ordered_json coordinates = nlohmann::ordered_json::array();
            const std::size_t n = global.size();
            // Thins the line to at most 5000 points: 12000 samples give 2.4, rounded up to 3, so
            // each third one is kept and 4000 remain. Up to 5000 samples k is 1 and nothing is
            // left out.
            const std::size_t k = std::max<std::size_t>(1, std::size_t(std::ceil(float(n) / 5000.0f)));
            std::size_t index = 0;
            bool dropped = false;
            for (const auto& [time, sample] : global) {
                // The index counts all samples, including those dropped further down, so a failed
                // conversion does not shift which ones are picked. The first sample is always
                // picked, the last only if it falls on a multiple of k.
                if (index++ % k != 0)
                    continue;
                // The project's global frame is UTM of the project's zone (a user coordinate
                // system is not); RFC 7946 positions are WGS 84 longitude, latitude in degrees and
                // the height.
                const Eigen::Vector3d geo = zk::utm_to_geodetic(sample.position, zone.first, zone.second);
                // JSON has no NaN or infinity and the library would write null in their place,
                // which is no valid coordinate. The point is left out, and one warning after the
                // loop covers them all.
                if (!geo.allFinite()) {
                    dropped = true;
                    continue;
                }
                // The conversion returns longitude and latitude in radians, so these two are
                // scaled; the height stays as it is.
                coordinates.push_back({ geo.x() * kDegrees, geo.y() * kDegrees, geo.z() });
            }
            if (dropped)
                AMBREL_LISTS_LOG(log_level::warning,
                    "Trajectory positions outside UTM zone {} could not be converted to longitude and latitude",
                    zone.first);
            // ordered_json writes the keys in the order they are added, so the sequence of these
            // assignments is the layout of the file.
            nlohmann::ordered_json feature;
            feature["id"] = 1;
            feature["type"] = "Feature";
            // A braced list made up of pairs that start with a string becomes a JSON object, not
            // an array.
            feature["geometry"] = { { "type", "LineString" }, { "coordinates", std::move(coordinates) } };
            feature["properties"] = { { "created_by", nullptr } };
            nlohmann::ordered_json document;
            // array() is spelled out because "features" must be a list even though it holds a
            // single feature.
            document["features"] = nlohmann::ordered_json::array({ std::move(feature) });
            document["type"] = "FeatureCollection";
            text = QByteArray::fromStdString(document.dump(4));
        } else {
            QStringList headers;
            std::vector<pose_column_writer> writers;
            trajectory_columns(column_flags, headers, writers);
            std::vector<const KeyPair*> rows;
            rows.reserve(global.size());
            // Rows point into global, already sorted by time, which must outlive the table_text
            // call.
            for (const auto& [time, sample] : global)
                rows.push_back(&sample);
            text = table_text(column_flags, headers, writers, rows);
        }
        if (!write_text_file(target, text)) {
            AMBREL_LISTS_LOG(log_level::error, "Error: Cannot open file {} for writing", target.toStdString());
            continue;
        }
        // Reached only after a successful commit, so the count matches the files on disk.
        ++written;
    }
    return written;
}

} // namespace zk::ambrel
