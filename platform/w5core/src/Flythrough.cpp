#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Flythrough.h>

#include "ArrayIO.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace flythrough_file {
constexpr int sampleComponents = 8; // time, x, y, z, qw, qx, qy, qz
const QString samplesFile = QStringLiteral("samples.arr");

QString flythroughDataFolder(const QString& path)
{
    const QFileInfo info(path);
    return info.absoluteDir().absoluteFilePath(info.completeBaseName() + QStringLiteral("_data"));
}
} // namespace flythrough_file
using namespace flythrough_file;

Flythrough::Flythrough(QObject* parent)
    : W5Entity(parent)
{ }

Flythrough::~Flythrough() = default;

void Flythrough::setTrajectory(Trajectory* trajectory)
{
    m_trajectory.reset(trajectory);
    setModifiedBinaries();
}

void Flythrough::setTrajectory(std::unique_ptr<Trajectory> trajectory)
{
    setTrajectory(trajectory.release());
}

Eigen::Affine3d Flythrough::cameraInterpolateLength(double metres) const
{
    if (!m_trajectory || m_trajectory->isEmpty())
        return Eigen::Affine3d::Identity();
    const Trajectory& t = *m_trajectory;
    const KeyPair here = t.interpolateLength(metres);
    // The tangent from a short step along the path; backwards at its end.
    const double step = std::max(1e-3, t.length * 1e-4);
    const KeyPair ahead = t.interpolateLength(metres + step);
    const KeyPair behind = t.interpolateLength(metres - step);
    Eigen::Vector3d forward = ahead.position - behind.position;
    if (forward.norm() < 1e-12)
        forward = here.orientation * Eigen::Vector3d::UnitX();
    forward.normalize();
    Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ());
    if (right.norm() < 1e-9)
        right = Eigen::Vector3d::UnitX();
    right.normalize();
    const Eigen::Vector3d up = right.cross(forward);
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.linear().col(0) = right;
    pose.linear().col(1) = up;
    pose.linear().col(2) = -forward; // cameras look along -z
    pose.translation() = here.position;
    return pose.inverse(Eigen::Isometry);
}

Eigen::AlignedBox3d Flythrough::getLocalBoundingBox() const
{
    Eigen::AlignedBox3d box;
    if (m_trajectory)
        for (const KeyPair& k : m_trajectory->getDataToFit())
            box.extend(k.position);
    return box;
}

QDomElement Flythrough::writeNode(QDomDocument& doc) const
{
    return W5Entity::writeNode(doc);
}

bool Flythrough::parseNode(const QDomElement& element)
{
    return W5Entity::parseNode(element);
}

bool Flythrough::saveToFile(const QString& path)
{
    const QString folder = flythroughDataFolder(path);
    const std::vector<KeyPair> samples = m_trajectory ? m_trajectory->getDataToFit() : std::vector<KeyPair> {};
    QDomDocument doc;
    QDomElement root = writeNode(doc);
    doc.appendChild(root);
    if (m_trajectory) {
        QDomElement data = doc.createElement(QStringLiteral("Samples"));
        data.setAttribute(QStringLiteral("file"), samplesFile);
        data.setAttribute(QStringLiteral("count"), static_cast<qulonglong>(samples.size()));
        root.appendChild(data);
        std::vector<double> values;
        values.reserve(samples.size() * sampleComponents);
        for (const KeyPair& k : samples) {
            values.insert(values.end(), { k.time, k.position.x(), k.position.y(), k.position.z(), k.orientation.w(),
                                            k.orientation.x(), k.orientation.y(), k.orientation.z() });
        }
        if (!QDir().mkpath(folder)) {
            W5_LOG(w5core_log::error, "Cannot save trajectory {}: cannot create {}", path, folder);
            return false;
        }
        const auto written = w5core_io::write_array(QDir(folder).absoluteFilePath(samplesFile), values.data(),
            samples.size(), sampleComponents, sizeof(double));
        if (!written) {
            W5_LOG(w5core_log::error, "Cannot save trajectory {}: {}", path, written.error());
            return false;
        }
    }
    QSaveFile file(path);
    const QByteArray bytes = doc.toByteArray(1);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        W5_LOG(w5core_log::error, "Cannot save trajectory {}: {}", path, file.errorString());
        return false;
    }
    m_filename = QFileInfo(path).absoluteFilePath();
    resetModifiedAttributes();
    resetModifiedBinaries();
    return true;
}

bool Flythrough::save(bool force)
{
    if (m_filename.isEmpty()) {
        W5_LOG(w5core_log::error, "Cannot save trajectory {}: it has no file", name());
        return false;
    }
    if (!force && !isModified() && QFileInfo::exists(m_filename))
        return true;
    return saveToFile(m_filename);
}

bool Flythrough::readFile(const QString& path, const QDomElement& root)
{
    if (!parseNode(root))
        return false;
    const QDomElement data = root.firstChildElement(QStringLiteral("Samples"));
    if (!data.isNull()) {
        bool ok = false;
        const qulonglong count = data.attribute(QStringLiteral("count")).toULongLong(&ok);
        const QString file = data.attribute(QStringLiteral("file"));
        // Only a plain name inside the data folder: the description never points elsewhere.
        if (!ok || file.isEmpty() || file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\'))
            || file == QLatin1String("..") || count > 0xFFFFFFFFull)
            return false;
        std::vector<double> values;
        if (count > 0) {
            const QString arrayPath = QDir(flythroughDataFolder(path)).absoluteFilePath(file);
            const auto checked = w5core_io::check_array(arrayPath, count * sampleComponents * sizeof(double));
            if (!checked) {
                W5_LOG(w5core_log::error, "Cannot load {}: {}", path, checked.error());
                return false;
            }
            values.resize(count * sampleComponents);
            const auto read
                = w5core_io::read_array(arrayPath, values.data(), count, sampleComponents, sizeof(double));
            if (!read) {
                W5_LOG(w5core_log::error, "Cannot load {}: {}", path, read.error());
                return false;
            }
        }
        std::vector<KeyPair> samples(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double* v = values.data() + i * sampleComponents;
            samples[i].time = v[0];
            samples[i].position = Eigen::Vector3d(v[1], v[2], v[3]);
            samples[i].orientation = Eigen::Quaterniond(v[4], v[5], v[6], v[7]);
        }
        setTrajectory(Trajectory::computeTrajectory(samples));
    }
    m_filename = QFileInfo(path).absoluteFilePath();
    resetModifiedAttributes();
    resetModifiedBinaries();
    return true;
}

Flythrough* Flythrough::createFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        W5_LOG(w5core_log::warning, "Cannot open trajectory {}: {}", path, file.errorString());
        return nullptr;
    }
    constexpr qint64 maxDescriptionBytes = qint64(1) << 26;
    QDomDocument doc;
    const QByteArray bytes = file.size() <= maxDescriptionBytes ? file.readAll() : QByteArray();
    const QString tag = doc.setContent(bytes) ? doc.documentElement().tagName() : QString();
    std::unique_ptr<Flythrough> result;
    if (tag == QLatin1String(staticMetaObject.className()))
        result = std::make_unique<Flythrough>();
    else if (tag == QLatin1String(AmbrelTrajectory::staticMetaObject.className()))
        result = std::make_unique<AmbrelTrajectory>();
    if (!result || !result->readFile(path, doc.documentElement())) {
        W5_LOG(w5core_log::warning, "{} is not a trajectory description", path);
        return nullptr;
    }
    return result.release();
}
