/*
 * Reads a recorded camera stream into a time-ordered list of frames and places single decoded
 * images in space with the help of the trajectory. setStreamingCamera builds that list from the
 * index file, or by walking the data file, and publishes it as a shared snapshot that is not
 * changed afterwards. Readers fetch the snapshot once through currentStream, which holds
 * m_streamMutex only for the copy, and then work without the lock. Images are not kept: a request
 * finds the nearest frame by time and reads its bytes from the data file again. XML stores the
 * paths, the offset and the poses, so loading reads the frame list anew.
 */
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>

#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>

// A small reader of the camera stream files: w5core must not link the camera processing library,
// whose writer makes them. Every offset and size is checked against the file before it is used.
namespace ambrel_stream_file {
constexpr char dataMagic[] = "KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n";
constexpr char indexMagic[] = "KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n";
// The minus one drops the terminating zero, which is not in the file; the data file's magic is 38
// bytes long.
constexpr qint64 dataMagicSize = sizeof(dataMagic) - 1;
constexpr qint64 indexMagicSize = sizeof(indexMagic) - 1;
// Both files use records of three 8-byte integers, 3 * 8 = 24.
constexpr qint64 recordSize = 24;
// Device time is counted in microseconds from 2014-12-31 23:00:00 UTC.
constexpr qint64 deviceEpochSeconds = 1420066800;

// For example, 2500000 microseconds with an offset of 0.5 give 2.5 + 1420066800 + 0.5 = 1420066803
// seconds.
double deviceToUnix(qint64 us, double offset)
{
    return static_cast<double>(us) / 1e6 + static_cast<double>(deviceEpochSeconds) + offset;
}

bool hasStreamMagic(QFile& file, const char* magic, qint64 size)
{
    // On success the file stands just behind the magic, where readIndex goes on reading. A file
    // that is too short yields fewer bytes and so compares unequal.
    return file.seek(0) && file.read(size) == QByteArray::fromRawData(magic, int(size));
}

// Reads from the current position and moves on by one record. The values are little-endian
// whatever the machine; on a short read the outputs stay untouched.
bool readStreamRecord(QFile& file, qint64& a, qint64& b, qint64& c)
{
    char buf[recordSize];
    if (file.read(buf, recordSize) != recordSize)
        return false;
    a = qFromLittleEndian<qint64>(buf);
    b = qFromLittleEndian<qint64>(buf + 8);
    c = qFromLittleEndian<qint64>(buf + 16);
    return true;
}

using stream_frame_list = std::vector<AmbrelTrajectory::stream_frame>;

// Index records (payload start, payload end, device time); empty when the index is not usable.
stream_frame_list readIndex(const QString& indexPath, qint64 dataSize, double offset)
{
    QFile file(indexPath);
    stream_frame_list frames;
    if (indexPath.isEmpty() || !file.open(QIODevice::ReadOnly) || !hasStreamMagic(file, indexMagic, indexMagicSize))
        return frames;
    // The integer division ignores a last record that is cut off: 93 bytes less the 43 of the
    // magic leave 50, which is two records.
    const qint64 records = (file.size() - indexMagicSize) / recordSize;
    frames.reserve(static_cast<std::size_t>(std::max<qint64>(records, 0)));
    for (qint64 i = 0; i < records; ++i) {
        qint64 start = 0, end = 0, time = 0;
        if (!readStreamRecord(file, start, end, time))
            break;
        // A payload can start no earlier than behind the data magic and one record header, at byte
        // 38 + 24 = 62.
        if (!(start >= dataMagicSize + recordSize && start < end && end <= dataSize)) {
            W5_LOG(w5core_log::warning, "Camera index {}: record {} is outside its data file", indexPath, i);
            // One bad record rejects the whole index, also the records already read, so that
            // setStreamingCamera falls back to scanData.
            return {};
        }
        frames.push_back({ deviceToUnix(time, offset), start, end });
    }
    return frames;
}

// Walks the data file's records (sequence, device time, payload size) up to the first damaged one.
stream_frame_list scanData(QFile& file, double offset)
{
    stream_frame_list frames;
    const qint64 size = file.size();
    qint64 pos = dataMagicSize;
    while (pos + recordSize <= size && file.seek(pos)) {
        qint64 sequence = 0, time = 0, payload = 0;
        // The room left is found by subtraction, because adding a huge payload size to pos could
        // overflow. The loop condition ensures the difference is not negative.
        if (!readStreamRecord(file, sequence, time, payload) || payload <= 0 || payload > size - pos - recordSize)
            break;
        // The frame covers the payload without its header. A first record at 38 with 100 bytes of
        // payload gives 62 to 162, and the next record starts at 162.
        frames.push_back({ deviceToUnix(time, offset), pos + recordSize, pos + recordSize + payload });
        pos += recordSize + payload;
    }
    return frames;
}

// Leaves m alone when the text does not hold the 16 numbers.
bool readRowMajor(const QDomElement& e, Eigen::Affine3d& m)
{
    double v[16];
    if (!w5core_xml::parse_numbers(e.text(), v, 16))
        return false;
    Eigen::Matrix4d rowMajor;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            rowMajor(r, c) = v[r * 4 + c];
    m.matrix() = rowMajor;
    return true;
}

// Counterpart of readRowMajor; both must use the same element order or saved poses come back
// transposed.
QDomElement writeRowMajor(QDomDocument& doc, const QString& tag, const Eigen::Affine3d& m)
{
    double v[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            v[r * 4 + c] = m.matrix()(r, c);
    QDomElement e = doc.createElement(tag);
    e.appendChild(doc.createTextNode(w5core_xml::numbers_text(v, 16)));
    return e;
}

// The array must have exactly count finite numbers. On failure out may be partly filled, so
// callers use it only after true.
bool jsonNumbers(const QJsonValue& value, int count, double* out)
{
    if (!value.isArray() || value.toArray().size() != count)
        return false;
    const QJsonArray a = value.toArray();
    for (int i = 0; i < count; ++i) {
        if (!a[i].isDouble() || !std::isfinite(a[i].toDouble()))
            return false;
        out[i] = a[i].toDouble();
    }
    return true;
}
} // namespace ambrel_stream_file
using namespace ambrel_stream_file;

// Filled in by setStreamingCamera and read through a pointer to const from then on, which is why
// readers need no lock for its contents. When the data file cannot be read, frames stays empty but
// the paths, offset and pose are kept.
struct AmbrelTrajectory::stream
{
    QString dataPath;
    QString indexPath;
    double offset = 0;
    Eigen::Affine3d cameraToImu = Eigen::Affine3d::Identity();
    stream_frame_list frames; // ascending time
};

AmbrelTrajectory::AmbrelTrajectory(QObject* parent)
    : Flythrough(parent)
{ }

AmbrelTrajectory::~AmbrelTrajectory() = default;

AmbrelTrajectory* AmbrelTrajectory::createFromFile(const QString& path)
{
    Flythrough* f = Flythrough::createFromFile(path);
    auto* a = qobject_cast<AmbrelTrajectory*>(f);
    // The base reader may give another kind of flythrough, which is then deleted here; a null f
    // passes through the cast and the delete unharmed.
    if (!a)
        delete f;
    return a;
}

// Angles are in degrees. Roll about x is applied first, then pitch about y, then yaw about z; yaw
// 90 alone turns the x axis onto the y axis.
Eigen::Affine3d AmbrelTrajectory::ypr2R(double yaw, double pitch, double roll)
{
    const double d = M_PI / 180.0;
    Eigen::Affine3d r = Eigen::Affine3d::Identity();
    r.linear() = (Eigen::AngleAxisd(yaw * d, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(pitch * d, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(roll * d, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    return r;
}

// Accepts either an array of 16 numbers in row order, or an object with a translation of 3 numbers
// and a rotation of 9 numbers in row order or 4 as a quaternion. Whenever ok is false the result
// is the identity: m is not written before its input has passed.
Eigen::Affine3d AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(const QString& json, bool inverse, bool& ok)
{
    ok = false;
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    if (error.error != QJsonParseError::NoError)
        return m;
    if (doc.isArray()) {
        double v[16];
        if (!jsonNumbers(QJsonValue(doc.array()), 16, v))
            return m;
        Eigen::Matrix4d rowMajor;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                rowMajor(r, c) = v[r * 4 + c];
        m.matrix() = rowMajor;
    } else if (doc.isObject()) {
        const QJsonObject o = doc.object();
        double t[3], r[9];
        if (!jsonNumbers(o.value(QStringLiteral("translation")), 3, t))
            return m;
        if (jsonNumbers(o.value(QStringLiteral("rotation")), 9, r)) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    m.linear()(i, j) = r[i * 3 + j];
        } else if (jsonNumbers(o.value(QStringLiteral("rotation")), 4, r)) {
            // Eigen's constructor takes w first, so the JSON order is w, x, y, z, and [1, 0, 0, 0]
            // means no rotation.
            const Eigen::Quaterniond q(r[0], r[1], r[2], r[3]);
            // A quaternion near zero has no direction to normalize.
            if (q.norm() < 1e-12)
                return m;
            m.linear() = q.normalized().toRotationMatrix();
        } else {
            return m;
        }
        m.translation() = Eigen::Vector3d(t[0], t[1], t[2]);
    } else {
        return m;
    }
    // A singular matrix could not be inverted. It is refused with inverse false too, and since m
    // is already filled here, a fresh identity is returned.
    if (std::abs(m.linear().determinant()) < 1e-12)
        return Eigen::Affine3d::Identity();
    ok = true;
    return inverse ? m.inverse() : m;
}

Eigen::Affine3d AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(const QString& json, bool inverse, bool* ok)
{
    bool local = false;
    // Passing the bool itself selects the overload above that takes a reference; passing ok would
    // call this one again.
    const Eigen::Affine3d m = json_camera_to_imu_transform_to_matrix4(json, inverse, local);
    if (ok)
        *ok = local;
    return m;
}

// Does the file work before taking the mutex, so readers go on with the old stream meanwhile. A
// file that is no camera stream is logged and still published, without frames, so that its paths
// survive saving.
void AmbrelTrajectory::setStreamingCamera(
    const QString& dataPath, const QString& indexPath, double timeOffsetSeconds, const Eigen::Affine3d& cameraToImu)
{
    auto s = std::make_shared<stream>();
    s->dataPath = dataPath;
    s->indexPath = indexPath;
    s->offset = timeOffsetSeconds;
    s->cameraToImu = cameraToImu;
    QFile data(dataPath);
    if (!data.open(QIODevice::ReadOnly) || !hasStreamMagic(data, dataMagic, dataMagicSize)) {
        W5_LOG(w5core_log::warning, "{} is not a camera stream", dataPath);
    } else {
        s->frames = readIndex(indexPath, data.size(), timeOffsetSeconds);
        if (s->frames.empty())
            s->frames = scanData(data, timeOffsetSeconds);
        // nearestFrame does a binary search and needs ascending times. Frames with equal times
        // keep their file order.
        std::stable_sort(s->frames.begin(), s->frames.end(),
            [](const stream_frame& a, const stream_frame& b) { return a.time < b.time; });
    }
    {
        std::lock_guard lock(m_streamMutex);
        // Readers that hold the old stream keep it alive until they are done.
        m_stream = std::move(s);
    }
    // Called with the mutex released, since code reacting to the change may call a getter that
    // locks it.
    setModifiedAttributes();
}

void AmbrelTrajectory::clearStreamingCamera()
{
    std::lock_guard lock(m_streamMutex);
    m_stream.reset();
}

// Take one snapshot per operation and use it throughout: a frame index only fits the stream it was
// found in.
std::shared_ptr<const AmbrelTrajectory::stream> AmbrelTrajectory::currentStream() const
{
    std::lock_guard lock(m_streamMutex);
    return m_stream;
}

// A stream can be set and still have no frames, in which case this is false while the path getters
// give their values.
bool AmbrelTrajectory::hasStreamingCamera() const
{
    const auto s = currentStream();
    return s && !s->frames.empty();
}

QString AmbrelTrajectory::streamingCameraDataPath() const
{
    const auto s = currentStream();
    return s ? s->dataPath : QString();
}

QString AmbrelTrajectory::streamingCameraIndexPath() const
{
    const auto s = currentStream();
    return s ? s->indexPath : QString();
}

double AmbrelTrajectory::streamingCameraTimeOffset() const
{
    const auto s = currentStream();
    return s ? s->offset : 0.0;
}

Eigen::Affine3d AmbrelTrajectory::streamingCameraToImu() const
{
    const auto s = currentStream();
    return s ? s->cameraToImu : Eigen::Affine3d::Identity();
}

// In ascending order; the position in this list equals the frameIndex that
// createStreamingCameraFrame reports.
std::vector<double> AmbrelTrajectory::streamingCameraTimestamps() const
{
    std::vector<double> times;
    if (const auto s = currentStream()) {
        times.reserve(s->frames.size());
        for (const stream_frame& f : s->frames)
            times.push_back(f.time);
    }
    return times;
}

double AmbrelTrajectory::getCameraFPS() const
{
    const auto s = currentStream();
    if (!s || s->frames.size() < 2)
        return 0.0;
    const double span = s->frames.back().time - s->frames.front().time;
    // Frames that all share one time have a span of 0, which must not become a divisor.
    return span > 0 ? static_cast<double>(s->frames.size()) / span : 0.0;
}

// Gives -1 only for an empty list; times before the first or after the last frame get that frame.
int AmbrelTrajectory::nearestFrame(const stream& s, double time) const
{
    if (s.frames.empty())
        return -1;
    const auto it = std::lower_bound(
        s.frames.begin(), s.frames.end(), time, [](const stream_frame& f, double t) { return f.time < t; });
    if (it == s.frames.begin())
        return 0;
    if (it == s.frames.end())
        return int(s.frames.size()) - 1;
    const auto before = it - 1;
    // Here it is the first frame at or after time, and a tie goes to the earlier one: with frames
    // at 10 and 20, time 15 gives index 0 and 16 gives index 1.
    return int((time - before->time <= it->time - time ? before : it) - s.frames.begin());
}

// The index must be valid for s. The range is checked again because the file may have changed
// since the list was built; failure gives a null image.
QImage AmbrelTrajectory::decodeFrame(const stream& s, int index) const
{
    const stream_frame& f = s.frames[std::size_t(index)];
    QFile file(s.dataPath);
    const qint64 size = f.end - f.start;
    if (!file.open(QIODevice::ReadOnly) || f.start < 0 || size <= 0 || size > std::numeric_limits<int>::max()
        || f.end > file.size() || !file.seek(f.start))
        return {};
    const QByteArray payload = file.read(size);
    if (payload.size() != size)
        return {};
    return QImage::fromData(payload);
}

// time goes in as the wanted time and comes out as the frame's own time; it is left alone when no
// image is returned.
W5Image AmbrelTrajectory::getStreamingCameraImage(double& time) const
{
    const auto s = currentStream();
    // Covers both no stream and a stream without frames.
    const int i = s ? nearestFrame(*s, time) : -1;
    if (i < 0)
        return {};
    const QImage image = decodeFrame(*s, i);
    if (image.isNull())
        return {};
    time = s->frames[std::size_t(i)].time;
    W5Image result;
    // The name first: a new name drops the pixels.
    result.setFilename(s->dataPath + QLatin1Char('#') + QString::number(i));
    result.setImage(image);
    return result;
}

// Gives null without a frame, a trajectory or a decodable image. The camera is made only after
// these checks and gets no parent, so the caller has to take it over.
SphereCamera* AmbrelTrajectory::createStreamingCameraFrame(double time, double* frameTime, int* frameIndex) const
{
    const auto s = currentStream();
    const Trajectory* t = trajectory();
    const int i = s ? nearestFrame(*s, time) : -1;
    if (i < 0 || !t || t->isEmpty())
        return nullptr;
    const QImage image = decodeFrame(*s, i);
    if (image.isNull())
        return nullptr;
    const double at = s->frames[std::size_t(i)].time;
    // The pose is taken at the frame's own time, not at the requested one, so that it fits the
    // picture.
    const KeyPair k = t->interpolateTime(at);
    Eigen::Affine3d sample = Eigen::Affine3d::Identity();
    sample.linear() = k.orientation.toRotationMatrix();
    sample.translation() = k.position;
    auto* camera = new SphereCamera();
    camera->setName(QStringLiteral("%1 #%2").arg(name()).arg(i));
    camera->getProjection()->setResolution(image.width(), image.height());
    camera->getImage().setFilename(s->dataPath + QLatin1Char('#') + QString::number(i));
    // As in getStreamingCameraImage, the pixels must follow the file name.
    camera->getImage().setImage(image);
    // Read from right to left: camera to IMU, the calibration pose, the trajectory's pose at that
    // time, then this object's global placement. The order matters, as the matrices do not
    // commute.
    camera->safeSetGlobalModelViewMatrix(
        safeGetGlobalModelViewMatrix() * sample * cameraCalibrationPose() * s->cameraToImu);
    // Both outputs are optional and written only on success.
    if (frameTime)
        *frameTime = at;
    if (frameIndex)
        *frameIndex = i;
    return camera;
}

Eigen::Affine3d AmbrelTrajectory::cameraCalibrationPose() const
{
    // The pose shares the stream's mutex but is not part of the snapshot, so it can change while a
    // stream stays in use.
    std::lock_guard lock(m_streamMutex);
    return m_calibrationPose;
}

void AmbrelTrajectory::setCameraCalibrationPose(const Eigen::Affine3d& pose)
{
    {
        std::lock_guard lock(m_streamMutex);
        m_calibrationPose = pose;
    }
    setModifiedAttributes();
}

QDomElement AmbrelTrajectory::writeNode(QDomDocument& doc) const
{
    QDomElement e = Flythrough::writeNode(doc);
    e.appendChild(writeRowMajor(doc, QStringLiteral("CalibrationPose"), cameraCalibrationPose()));
    // Written also for a stream without frames, so that a project saved while the data file is out
    // of reach keeps its reference.
    if (const auto s = currentStream()) {
        QDomElement c = doc.createElement(QStringLiteral("StreamingCamera"));
        c.setAttribute(QStringLiteral("data"), s->dataPath);
        c.setAttribute(QStringLiteral("index"), s->indexPath);
        c.setAttribute(QStringLiteral("offset"), w5core_xml::number_text(s->offset));
        c.appendChild(writeRowMajor(doc, QStringLiteral("CameraToImu"), s->cameraToImu));
        e.appendChild(c);
    }
    return e;
}

bool AmbrelTrajectory::parseNode(const QDomElement& element)
{
    if (!Flythrough::parseNode(element))
        return false;
    const QDomElement calibration = element.firstChildElement(QStringLiteral("CalibrationPose"));
    // A missing CalibrationPose resets the pose to the identity; one that is present but
    // unreadable fails the load.
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    if (!calibration.isNull() && !readRowMajor(calibration, pose))
        return false;
    setCameraCalibrationPose(pose);
    const QDomElement c = element.firstChildElement(QStringLiteral("StreamingCamera"));
    if (c.isNull()) {
        // An element without a camera also removes one set earlier.
        clearStreamingCamera();
        return true;
    }
    double offset = 0;
    Eigen::Affine3d toImu = Eigen::Affine3d::Identity();
    if (!w5core_xml::finite_attribute_or(c, "offset", offset, 0.0)
        || !readRowMajor(c.firstChildElement(QStringLiteral("CameraToImu")), toImu))
        return false;
    // A stream file that is missing or unreadable does not fail the load; setStreamingCamera only
    // logs it.
    setStreamingCamera(c.attribute(QStringLiteral("data")), c.attribute(QStringLiteral("index")), offset, toImu);
    return true;
}
