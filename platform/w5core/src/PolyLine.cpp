/*
 * Stores a polyline as strings of 3D vertices with a cached bounding box, and reads and writes it
 * as a small XML file. A SHA-256 digest of the serialized text tells whether the file already
 * holds the current content, so unchanged polylines are not rewritten. Saving goes either directly
 * through save, or in two steps: stageSave writes a complete copy beside the target, then
 * publishStagedSave moves it into place or discardStagedSave deletes it.
 */
#include <W5Core/File.h>
#include <W5Core/PolyLine.h>
#include <W5Core/ReplacingFile.h>

#include "ArrayIO.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace {
QByteArray polyline_digest(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool write_polyline_file(const QString& path, const QByteArray& bytes)
{
    QString error;
    if (!replaceFileContents(path, bytes, &error)) {
        W5_LOG(w5core_log::error, "Cannot write polyline {}: {}", path, error);
        return false;
    }
    return true;
}
} // namespace

PolyLine::PolyLine(QObject* parent)
    : W5Entity(parent)
{ }

// Copies geometry, name and model view only. The file path, stored digest and staged file stay
// with the original, so destroying the copy cannot delete the original's staged file.
PolyLine::PolyLine(const PolyLine& other)
    : W5Entity(nullptr)
    , m_strings(other.m_strings)
    , m_box(other.m_box)
{
    setName(other.name());
    setModelView(other.getModelView());
}

// A save that was staged but neither published nor handed over by a failed publish is deleted with
// the object.
PolyLine::~PolyLine()
{
    discardStagedSave();
}

// m_box is a cache that getLocalBoundingBox returns as is, so it has to be recomputed whenever
// m_strings changes.
void PolyLine::computeBoundingBox()
{
    m_box.setEmpty();
    for (const string_t& s : m_strings)
        for (const Eigen::Vector3d& v : s)
            m_box.extend(v);
}

Eigen::AlignedBox3d PolyLine::getLocalBoundingBox() const
{
    return m_box;
}

QDomElement PolyLine::writeNode(QDomDocument& doc) const
{
    QDomElement e = W5Entity::writeNode(doc);
    for (const string_t& s : m_strings) {
        QDomElement se = doc.createElement(QStringLiteral("String"));
        se.setAttribute(QStringLiteral("count"), static_cast<qulonglong>(s.size()));
        QStringList coords;
        coords.reserve(static_cast<int>(s.size()));
        for (const Eigen::Vector3d& v : s)
            coords << w5core_xml::numbers_text(v.data(), 3);
        se.appendChild(doc.createTextNode(coords.join(QLatin1Char(' '))));
        e.appendChild(se);
    }
    return e;
}

bool PolyLine::parseNode(const QDomElement& element)
{
    if (!W5Entity::parseNode(element))
        return false;
    std::vector<string_t> strings;
    for (QDomElement se = element.firstChildElement(QStringLiteral("String")); !se.isNull();
         se = se.nextSiblingElement(QStringLiteral("String"))) {
        bool ok = false;
        const qulonglong count = se.attribute(QStringLiteral("count")).toULongLong(&ok);
        if (!ok)
            return false;
        // Every coordinate takes at least one character and a separator, so the text bounds the
        // count before anything is allocated for it.
        const QString text = se.text();
        // A vertex needs at least three digits and three separators, six characters, and the last
        // separator may be absent. For example, "0 0 0 1 1 1" has 11 characters, and (11 + 1) / 6
        // allows 2 vertices; a count of 3 is refused.
        if (count > (static_cast<qulonglong>(text.size()) + 1) / 6)
            return false;
        string_t s(count);
        // The numbers are written straight across the vector, which works because a Vector3d is
        // three packed doubles. The count check comes first because front() on an empty vector is
        // undefined.
        if (count > 0 && !w5core_xml::parse_numbers(text, s.front().data(), static_cast<int>(3 * count)))
            return false;
        strings.push_back(std::move(s));
    }
    m_strings = std::move(strings);
    computeBoundingBox();
    return true;
}

QByteArray PolyLine::description() const
{
    QDomDocument doc;
    doc.appendChild(writeNode(doc));
    return doc.toByteArray(1);
}

// Writes a copy to any path without changing the polyline's own path. When the path is its own
// file, the digest is refreshed too, so a following save finds nothing to do.
bool PolyLine::saveToFile(const QString& path) const
{
    const QByteArray bytes = description();
    if (!write_polyline_file(path, bytes))
        return false;
    if (!m_filePath.isEmpty() && QFileInfo(path) == QFileInfo(m_filePath))
        m_storedDigest = polyline_digest(bytes);
    return true;
}

// A name without a suffix gets one: "line" becomes "line.rpl", while "line.txt" stays. Changing
// the path forgets the digest, since it described the content of the previous file.
void PolyLine::setFilePath(const QString& path)
{
    const QString withSuffix
        = path.isEmpty() || !QFileInfo(path).suffix().isEmpty() ? path : path + QStringLiteral(".rpl");
    if (withSuffix != m_filePath)
        m_storedDigest.clear();
    m_filePath = withSuffix;
}

bool PolyLine::save()
{
    if (m_filePath.isEmpty()) {
        W5_LOG(w5core_log::error, "Cannot save polyline {}: it has no file", name());
        return false;
    }
    const QByteArray bytes = description();
    const QByteArray digest = polyline_digest(bytes);
    // A matching digest is not enough: if the file has been removed in the meantime, it has to be
    // written again.
    if (digest == m_storedDigest && QFileInfo::exists(m_filePath))
        return true;
    if (!write_polyline_file(m_filePath, bytes))
        return false;
    m_storedDigest = digest;
    w5core_io::remove_staged_beside(m_filePath);
    return true;
}

// The root tag selects the class to create. The result has no parent and belongs to the caller; a
// file that cannot be read or parsed gives nullptr.
PolyLine* PolyLine::createFromFile(const QString& path)
{
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(path, maxDescriptionBytes, bytes, &reason)) {
        W5_LOG(w5core_log::warning, "Cannot open polyline {}: {}", path, reason);
        return nullptr;
    }
    QDomDocument doc;
    const QString tag = doc.setContent(bytes) ? doc.documentElement().tagName() : QString();
    PolyLine* line = nullptr;
    if (tag == QLatin1String(staticMetaObject.className()))
        line = new PolyLine();
    else if (tag == QLatin1String(CrossSection::staticMetaObject.className()))
        line = new CrossSection();
    if (!line) {
        W5_LOG(w5core_log::warning, "{} is not a polyline description", path);
        return nullptr;
    }
    if (!line->parseNode(doc.documentElement())) {
        W5_LOG(w5core_log::warning, "{} is not a polyline description", path);
        delete line;
        return nullptr;
    }
    // The path is set directly rather than through setFilePath, so a file without a suffix keeps
    // its real name.
    line->m_filePath = path;
    // What the file holds, as this polyline would write it: an unchanged polyline is not rewritten.
    line->m_storedDigest = polyline_digest(line->description());
    return line;
}

CrossSection::CrossSection(QObject* parent)
    : PolyLine(parent)
{ }

CrossSection::CrossSection(const CrossSection& other)
    : PolyLine(other)
{ }

// The first 32 hex digits, 16 bytes of the hash. stageSave puts the same shortened form into the
// staged name, which lets completeStagedSave be called with this value.
QString PolyLine::contentDigest() const
{
    return QString::fromLatin1(polyline_digest(description()).toHex().left(32));
}

// Returns true with nothing staged when the file is already up to date; publishStagedSave then
// succeeds without doing anything. Any earlier staged copy is dropped first, so at most one is
// tracked.
bool PolyLine::stageSave()
{
    discardStagedSave();
    if (m_filePath.isEmpty()) {
        W5_LOG(w5core_log::error, "Cannot save polyline {}: it has no file", name());
        return false;
    }
    const QByteArray bytes = description();
    const QByteArray digest = polyline_digest(bytes);
    if (digest == m_storedDigest && QFileInfo::exists(m_filePath))
        return true;
    const QString staged = w5core_io::staged_beside(m_filePath, QString::fromLatin1(digest.toHex().left(32)));
    const auto written = w5core_io::write_file(staged, bytes);
    // The directory is synced only after a successful write; otherwise the write error is carried
    // on, so the single check below covers both steps.
    const auto synced = written ? w5core_io::sync_to_disk(QFileInfo(staged).absolutePath()) : written;
    if (!synced) {
        W5_LOG(w5core_log::error, "Cannot write polyline {}: {}", m_filePath, synced.error());
        QFile::remove(staged);
        return false;
    }
    m_staged = staged;
    m_stagedDigest = digest;
    return true;
}

bool PolyLine::publishStagedSave()
{
    if (m_staged.isEmpty())
        return true;
    // m_staged is cleared before the move. If the move fails, the destructor therefore no longer
    // knows the staged file and leaves it on disk, where completeStagedSave can still pick it up.
    const QString staged = std::exchange(m_staged, QString());
    if (auto replaced = w5core_io::replace_file(staged, m_filePath); !replaced) {
        W5_LOG(w5core_log::warning, "Saved polyline {}, but its file is put in place when the project opens next: {}",
            m_filePath, replaced.error());
        return false;
    }
    // The digest is taken over only now, because until the move succeeds the file still holds the
    // former content.
    m_storedDigest = m_stagedDigest;
    w5core_io::remove_staged_beside(m_filePath);
    return true;
}

void PolyLine::discardStagedSave()
{
    if (!m_staged.isEmpty())
        QFile::remove(std::exchange(m_staged, QString()));
}

bool PolyLine::completeStagedSave(const QString& filePath, const QString& digest)
{
    return w5core_io::complete_staged_beside(filePath, digest);
}
