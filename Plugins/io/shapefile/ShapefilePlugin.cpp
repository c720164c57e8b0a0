/*
 * Exports a polyline as a shapefile pair holding a single PolyLineZ record. Export opens both
 * targets as QSaveFile, turns the polyline into a ShapefileRecord in global coordinates, lays out
 * both files in memory and then commits the main file before the index. The record's counts fix
 * the lengths written into the headers, so the arrays, contentBytes() and the write order must
 * change together. Failures end in the log and the status bar, not in a return value.
 */
#include "ShapefilePlugin.h"

#include <W5Core/Application.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/PolyLine.h>
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

void shapefile_log(int line, zk::utils::logging::log_level level, const std::string& text)
{
    zk::utils::logging::logger::instance().log(__FILE__, line, level, text);
}

// Info for the log file and user info for the status bar, as both audiences need to know.
void report_open_failure(int line, const QString& path, const QString& reason)
{
    using zk::utils::logging::log_level;
    const std::string text = fmt::format("Failed to open file {} for writing", path);
    zk::utils::logging::log_for_user(__FILE__, line, log_level::info, text);
    shapefile_log(line, log_level::info, fmt::format("{}: {}", path, reason));
}

// Collects a file's bytes in write order. The format mixes byte orders: file and record lengths
// are big-endian, while the shape's own numbers are little-endian, so each call names its order.
class shape_bytes
{
public:
    void big32(std::int32_t v)
    {
        const std::int32_t b = qToBigEndian(v);
        m_bytes.append(reinterpret_cast<const char*>(&b), sizeof b);
    }
    void little32(std::int32_t v)
    {
        const std::int32_t b = qToLittleEndian(v);
        m_bytes.append(reinterpret_cast<const char*>(&b), sizeof b);
    }
    void little64(double v)
    {
        static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
        // The byte order is changed on an integer copy of the bits, because a double with swapped
        // bytes is no longer a meaningful number to pass around.
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        bits = qToLittleEndian(bits);
        m_bytes.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    void little64(const std::vector<double>& values)
    {
        for (double v : values)
            little64(v);
    }
    const QByteArray& bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// The 100-byte header shared by the main and the index file; only the file length differs.
void write_header(shape_bytes& out, const ShapefileRecord& r, std::int32_t fileLengthWords)
{
    out.big32(9994);
    // These five unused integers put the file length at byte 24, where readers look for it.
    for (int i = 0; i < 5; ++i)
        out.big32(0);
    // Shapefile lengths count 16-bit words, not bytes.
    out.big32(fileLengthWords);
    out.little32(1000);
    out.little32(13);
    for (double v : r.box)
        out.little64(v);
    out.little64(r.zRange[0]);
    out.little64(r.zRange[1]);
    out.little64(0.0);
    out.little64(0.0);
}

QString index_path_of(const QString& mainPath)
{
    const QFileInfo info(mainPath);
    // completeBaseName() drops the last suffix alone, so "a.b.shp" gives "a.b.shx" in the same
    // folder.
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".shx");
}

// An existing target whose owner may not write it is left alone, also for a privileged user who
// could replace it anyway.
bool is_protected(const QString& path, QString& reason)
{
    const QFileInfo info(path);
    // A target that does not exist yet is not protected; the attempt to open it decides then.
    if (info.exists() && !(info.permissions() & QFileDevice::WriteOwner)) {
        reason = QStringLiteral("the existing file is read-only");
        return true;
    }
    return false;
}

} // namespace

PluginInfo ShapefilePlugin::pluginInfo() const
{
    return { QCoreApplication::translate("ShapefilePlugin", "Esri Shapefile filter"),
        QCoreApplication::translate("ShapefilePlugin", "Importer/exporter for Esri Shapefile data format."),
        QCoreApplication::translate("ShapefilePlugin", "1.0"),
        QCoreApplication::translate("ShapefilePlugin", "Quorvex") };
}

QList<FileFilterName> ShapefilePlugin::fileFilterNames() const
{
    // Without an application object the filter is still returned, with a default-made MIME type.
    Core::MimeType mime;
    if (zk_application* app = zk_application::instance())
        mime = app->mimeDatabase()->findByType(QStringLiteral("model/vnd.shapefile.shp"));
    return { FileFilterName(W5::ProjectFolder, W5::Flythroughs, mime) };
}

void ShapefilePlugin::importFile(const QString&, const FileFilterName&, ImportCallbackHandler*)
{
    shapefile_log(__LINE__, zk::utils::logging::log_level::debug, "ShapefilePlugin import file");
}

void ShapefilePlugin::exportEntity(
    QObject* entity, const QString& targetPath, FileFilterName, ExportCallbackHandler*, const QVariantMap&)
{
    // Accepts classes derived from PolyLine as well. A null entity or one of another type is
    // passed over without a message.
    if (entity && entity->metaObject()->inherits(&PolyLine::staticMetaObject))
        writeShapefile(*static_cast<const PolyLine*>(entity), targetPath);
}

ShapefileRecord ShapefilePlugin::buildPolyLineZRecord(const PolyLine& polyline)
{
    constexpr double largest = std::numeric_limits<double>::max();
    ShapefileRecord r;
    // Starting from the opposite extremes, the first vertex sets each minimum and maximum, so no
    // special case is needed for it.
    r.box[0] = r.box[1] = largest;
    r.box[2] = r.box[3] = -largest;
    r.zRange[0] = largest;
    r.zRange[1] = -largest;

    const Eigen::Affine3d m = polyline.safeGetGlobalModelViewMatrix();
    const auto& strings = polyline.getStrings();
    std::size_t total = 0;
    for (const auto& s : strings)
        total += s.size();
    r.partStarts.reserve(strings.size());
    r.points.reserve(2 * total);
    r.zValues.reserve(total);
    for (const auto& s : strings) {
        // Readers refuse a part that starts where the next one does (or at the end of the points), so
        // an empty string gets no part of its own.
        if (s.empty())
            continue;
        // A part starts at a vertex index. zValues has one entry per vertex, unlike points with
        // two, so its size is that index: strings of 3, 0 and 2 vertices give the starts 0 and 3.
        r.partStarts.push_back(static_cast<std::int32_t>(r.zValues.size()));
        for (const Eigen::Vector3d& v : s) {
            // Transformed before the extent is taken, since a rotation would make a box of the
            // untransformed vertices wrong.
            const Eigen::Vector3d p = m * v;
            r.points.push_back(p.x());
            r.points.push_back(p.y());
            r.zValues.push_back(p.z());
            r.box[0] = std::min(r.box[0], p.x());
            r.box[1] = std::min(r.box[1], p.y());
            r.box[2] = std::max(r.box[2], p.x());
            r.box[3] = std::max(r.box[3], p.y());
            r.zRange[0] = std::min(r.zRange[0], p.z());
            r.zRange[1] = std::max(r.zRange[1], p.z());
        }
    }
    // Without vertices the starting values would be written as an extent of +-1.8e308; readers take
    // zeros as the extent of an empty shape.
    if (total == 0) {
        std::fill(std::begin(r.box), std::end(r.box), 0.0);
        r.zRange[0] = r.zRange[1] = 0.0;
    }
    // Counts the parts actually added, not the strings, so the count agrees with the array that
    // follows it in the file.
    r.partCount = static_cast<std::int32_t>(r.partStarts.size());
    r.pointCount = static_cast<std::int32_t>(total);
    r.mValues.assign(total, 0.0);
    return r;
}

void ShapefilePlugin::writeShapefile(const PolyLine& polyline, const QString& path)
{
    // Both files are written next to their targets and replace them only once both are complete,
    // so a target that cannot be written never leaves a truncated or half-replaced pair behind.
    const QString indexPath = index_path_of(path);
    // Stays empty unless is_protected() refuses a target, so an empty reason below means that
    // open() failed and QSaveFile has the error text.
    QString reason;
    QSaveFile mainFile(path);
    if (is_protected(path, reason) || !mainFile.open(QIODevice::WriteOnly)) {
        report_open_failure(__LINE__, path, reason.isEmpty() ? mainFile.errorString() : reason);
        return;
    }
    QSaveFile indexFile(indexPath);
    if (is_protected(indexPath, reason) || !indexFile.open(QIODevice::WriteOnly)) {
        report_open_failure(__LINE__, indexPath, reason.isEmpty() ? indexFile.errorString() : reason);
        // The main file is already open here; cancelling drops its temporary file and leaves an
        // existing target as it was.
        mainFile.cancelWriting();
        return;
    }

    const ShapefileRecord r = buildPolyLineZRecord(polyline);
    const std::int64_t words = r.contentBytes() / 2;
    // The file adds 54 words to the content: 50 for the 100-byte header and 4 for the 8-byte
    // record header. One part with two vertices has 76 + 4 + 64 = 144 bytes, so 72 content words
    // and a file length of 126 words. The sum must fit the signed 32-bit length field, and it is
    // checked in 64 bits before narrowing.
    if (words + 54 > std::numeric_limits<std::int32_t>::max()) {
        report_open_failure(__LINE__, path, QStringLiteral("the polyline is too large for a shapefile"));
        mainFile.cancelWriting();
        indexFile.cancelWriting();
        return;
    }
    const auto contentWords = static_cast<std::int32_t>(words);

    shape_bytes shp;
    write_header(shp, r, 54 + contentWords);
    // The record header: record number 1, as numbering starts at one, then the content length
    // without these 8 bytes.
    shp.big32(1);
    shp.big32(contentWords);
    shp.little32(13);
    for (double v : r.box)
        shp.little64(v);
    // Both counts come before the arrays, because a reader needs them to work out where the points
    // and the Z and M blocks begin.
    shp.little32(r.partCount);
    shp.little32(r.pointCount);
    for (std::int32_t start : r.partStarts)
        shp.little32(start);
    shp.little64(r.points);
    shp.little64(r.zRange[0]);
    shp.little64(r.zRange[1]);
    shp.little64(r.zValues);
    shp.little64(r.mRange[0]);
    shp.little64(r.mRange[1]);
    shp.little64(r.mValues);

    shape_bytes shx;
    // The index has a fixed length of 54 words, the header and one 8-byte entry, whatever the
    // polyline's size.
    write_header(shx, r, 54);
    // The record's offset in the main file, in words: it starts right after the 100-byte header.
    shx.big32(50);
    shx.big32(contentWords);

    mainFile.write(shp.bytes());
    indexFile.write(shx.bytes());
    // QSaveFile remembers a failed write and makes commit() fail, so the results of write() need
    // no check of their own. If the main file fails, the index is not committed and its temporary
    // file is discarded.
    if (!mainFile.commit())
        report_open_failure(__LINE__, path, mainFile.errorString());
    else if (!indexFile.commit())
        report_open_failure(__LINE__, indexPath, indexFile.errorString());
}
