#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/File.h>
#include <W5Core/Flythrough.h>
#include <W5Core/ReplacingFile.h>

#include "ArrayIO.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

namespace flythrough_file {
constexpr int sampleComponents = 8; // time, x, y, z, qw, qx, qy, qz
const QString samplesFile = QStringLiteral("samples.arr");

QString flythroughDataFolder(const QString& path)
{
    const QFileInfo info(path);
    return info.absoluteDir().absoluteFilePath(info.completeBaseName() + QStringLiteral("_data"));
}

// "samples.<n>.arr" above every numbered samples file of the folder: no description names it.
QString freshSamplesFile(const QString& folder)
{
    static const QRegularExpression numbered(QStringLiteral("^samples\\.(\\d+)\\.arr$"));
    int next = 1;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        if (const auto match = numbered.match(name); match.hasMatch())
            next = std::max(next, match.captured(1).toInt() + 1);
    return QStringLiteral("samples.%1.arr").arg(next);
}
} // namespace flythrough_file
using namespace flythrough_file;

Flythrough::Flythrough(QObject* parent)
    : W5Entity(parent)
{ }

Flythrough::~Flythrough()
{
    discardStagedSave();
}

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

bool Flythrough::writeSamples(const QString& path, const QString& samplesName, QByteArray& description)
{
    const QString folder = flythroughDataFolder(path);
    const std::vector<KeyPair> samples = m_trajectory ? m_trajectory->getDataToFit() : std::vector<KeyPair> {};
    QDomDocument doc;
    QDomElement root = writeNode(doc);
    doc.appendChild(root);
    if (m_trajectory) {
        QDomElement data = doc.createElement(QStringLiteral("Samples"));
        data.setAttribute(QStringLiteral("file"), samplesName);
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
        const auto written = w5core_io::write_array(QDir(folder).absoluteFilePath(samplesName), values.data(),
            samples.size(), sampleComponents, sizeof(double));
        if (!written) {
            W5_LOG(w5core_log::error, "Cannot save trajectory {}: {}", path, written.error());
            return false;
        }
    }
    description = doc.toByteArray(1);
    return true;
}

void Flythrough::dropReplacedSamples(const QString& path, const QString& samplesName)
{
    if (!m_samplesFile.isEmpty() && m_samplesFile != samplesName && !m_filename.isEmpty()
        && QFileInfo(m_filename) == QFileInfo(path))
        QFile::remove(QDir(flythroughDataFolder(path)).absoluteFilePath(m_samplesFile));
}

bool Flythrough::saveToFile(const QString& path)
{
    discardStagedSave();
    // Never over the samples file that the stored description names: a stop between the two
    // writes would leave that description with other samples.
    const bool samePath = !m_filename.isEmpty() && QFileInfo(m_filename) == QFileInfo(path);
    const QString samplesName
        = samePath && m_samplesFile == samplesFile ? freshSamplesFile(flythroughDataFolder(path)) : samplesFile;
    QByteArray bytes;
    if (!writeSamples(path, samplesName, bytes))
        return false;
    if (QString error; !replaceFileContents(path, bytes, &error)) {
        W5_LOG(w5core_log::error, "Cannot save trajectory {}: {}", path, error);
        return false;
    }
    dropReplacedSamples(path, samplesName);
    w5core_io::remove_staged_beside(path);
    m_filename = QFileInfo(path).absoluteFilePath();
    m_samplesFile = m_trajectory ? samplesName : QString();
    resetModifiedAttributes();
    resetModifiedBinaries();
    return true;
}

bool Flythrough::stageSave()
{
    discardStagedSave();
    if (m_filename.isEmpty()) {
        W5_LOG(w5core_log::error, "Cannot save trajectory {}: it has no file", name());
        return false;
    }
    if (!isModified() && QFileInfo::exists(m_filename))
        return true;
    const QString folder = flythroughDataFolder(m_filename);
    const QString samplesName = freshSamplesFile(folder);
    QByteArray bytes;
    if (!writeSamples(m_filename, samplesName, bytes)) {
        QFile::remove(QDir(folder).absoluteFilePath(samplesName));
        return false;
    }
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32));
    const QString staged = w5core_io::staged_beside(m_filename, digest);
    const bool synced = !m_trajectory || w5core_io::sync_to_disk(folder);
    const auto written = synced ? w5core_io::write_file(staged, bytes)
                                : tl::expected<void, QString>(tl::make_unexpected(QStringLiteral("cannot sync")));
    if (!written || !w5core_io::sync_to_disk(QFileInfo(staged).absolutePath())) {
        W5_LOG(w5core_log::error, "Cannot save trajectory {}: {}", m_filename,
            written ? QStringLiteral("cannot sync") : written.error());
        QFile::remove(staged);
        QFile::remove(QDir(folder).absoluteFilePath(samplesName));
        return false;
    }
    m_staged = staged;
    m_stagedDigest = digest;
    m_stagedSamples = m_trajectory ? samplesName : QString();
    return true;
}

bool Flythrough::publishStagedSave()
{
    if (m_staged.isEmpty())
        return true;
    const QString staged = std::exchange(m_staged, QString());
    m_stagedDigest.clear();
    if (auto replaced = w5core_io::replace_file(staged, m_filename); !replaced) {
        W5_LOG(w5core_log::warning, "Saved trajectory {}, but its file is put in place when the project opens next: {}",
            m_filename, replaced.error());
        return false;
    }
    dropReplacedSamples(m_filename, m_stagedSamples);
    w5core_io::remove_staged_beside(m_filename);
    m_samplesFile = std::exchange(m_stagedSamples, QString());
    resetModifiedAttributes();
    resetModifiedBinaries();
    return true;
}

void Flythrough::discardStagedSave()
{
    if (m_staged.isEmpty())
        return;
    QFile::remove(std::exchange(m_staged, QString()));
    if (!m_stagedSamples.isEmpty())
        QFile::remove(QDir(flythroughDataFolder(m_filename)).absoluteFilePath(m_stagedSamples));
    m_stagedDigest.clear();
    m_stagedSamples.clear();
}

bool Flythrough::completeStagedSave(const QString& filePath, const QString& digest)
{
    return w5core_io::complete_staged_beside(filePath, digest);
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
    m_samplesFile = data.isNull() ? QString() : data.attribute(QStringLiteral("file"));
    resetModifiedAttributes();
    resetModifiedBinaries();
    return true;
}

Flythrough* Flythrough::createFromFile(const QString& path)
{
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(path, W5File::maxDescriptionBytes, bytes, &reason)) {
        W5_LOG(w5core_log::warning, "Cannot open trajectory {}: {}", path, reason);
        return nullptr;
    }
    QDomDocument doc;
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
