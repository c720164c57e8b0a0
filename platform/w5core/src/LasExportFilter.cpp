/*
 * Writes a point cloud as a LAS 1.4 file. The point format depends on whether the source has
 * times, and the scale and offset of each axis come from the bounding box. The header is built in
 * memory and written first, so the count it states must match the points the loop later accepts.
 * Points then go out in blocks, and the file is committed last. Failures travel back as text,
 * which the export entry point reports together with success.
 */
#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/LasExportFilter.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ReplacingFile.h>

#include "CloudExportSource.h"
#include "ExportReport.h"
#include "LittleEndianBytes.h"
#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>

#include <array>
#include <cmath>
#include <cstdint>

#ifndef LUMORA_VERSION
#define LUMORA_VERSION "0.0.0"
#endif

namespace {

QString tr_las_export(const char* text)
{
    return QCoreApplication::translate("LasExportFilter", text);
}

constexpr std::uint16_t las_header_size = 375;
// The record lengths must equal what the point loop puts. Format 2 is 12 bytes of coordinates, 2
// of intensity, 6 of return and class fields and 6 of colour, 26 in all; format 7 has 8 bytes in
// the third group and 8 more for the time, making 36.
constexpr std::uint16_t las_format2_length = 26;
constexpr std::uint16_t las_format7_length = 36;
// Global encoding bit 4: the coordinate system, when one is given, is WKT (required for formats 6-10).
constexpr std::uint16_t las_wkt_bit = 0x10;
// Global encoding bit 0: GPS time is adjusted standard GPS time (GPS seconds less 1e9), not seconds of
// the GPS week.
constexpr std::uint16_t las_standard_gps_time_bit = 0x01;
constexpr double las_adjusted_gps_time_shift = 1e9;
// 65536 points, which is also how often cancelling is checked.
constexpr std::uint32_t las_block_points = 1u << 16;

// Scale of one axis: 0.1 mm unless the points reach further than 32-bit integers of that step
// around the centre.
double las_scale_for(double extent)
{
    double scale = 1e-4;
    // Half the extent is the reach from the centre, and the extra 1 covers the rounding of the
    // offset. An extent of 500000 gives 250001 / 0.0001, about 2.5e9, which is too large, so the
    // step becomes 0.001.
    while ((extent / 2.0 + 1.0) / scale >= 2147483647.0)
        scale *= 10.0;
    return scale;
}

struct las_axis
{
    double scale = 1e-4;
    double offset = 0.0;
    // The result fits 32 bits only if the scale came from las_scale_for for this extent. With
    // offset 12 and the default scale, 12.3456 is stored as 3456.
    std::int32_t quantise(double v) const
    {
        return static_cast<std::int32_t>(std::llround((v - offset) / scale));
    }
    double value(std::int32_t q) const { return q * scale + offset; }
};

std::uint16_t las_colour16(unsigned char c)
{
    // Multiplying by 257 spreads 0 to 255 over the whole 16-bit range, as 255 * 257 = 65535.
    return static_cast<std::uint16_t>(c * 257);
}

} // namespace

FileFilterName LasExportFilter::lasFileFilterName()
{
    Core::MimeType type;
    // Without an application object, or when its database lacks the type, an equivalent type is
    // built below.
    if (zk_application* app = zk_application::instance())
        type = app->mimeDatabase()->findByType(QStringLiteral("application/vnd.las"));
    if (type.isNull())
        type = Core::MimeType(QStringLiteral("application/vnd.las"), { QStringLiteral("las") },
            QStringLiteral("LAS point cloud"));
    return FileFilterName(W5::PointClouds, W5::Exports, type);
}

QList<FileFilterName> LasExportFilter::fileFilterNames() const
{
    return { lasFileFilterName() };
}

void LasExportFilter::exportEntity(QObject* entity, const QString& targetPath, FileFilterName,
    ExportCallbackHandler* handler, const QVariantMap& options)
{
    // Any other entity becomes an error result and is reported in the same way as a failed write.
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(entity);
    tl::expected<void, QString> result = cloud ? write(*cloud, targetPath, options, handler)
                                               : tl::expected<void, QString>(tl::unexpected(
                                                   tr_las_export("only point clouds can be written as LAS")));
    report_export(result, targetPath, handler);
}

tl::expected<void, QString> LasExportFilter::write(UnstructuredPointCloud& cloud, const QString& targetPath,
    const QVariantMap& options, ExportCallbackHandler* handler)
{
    CloudExportSource source(cloud, options);
    if (!source.error().isEmpty())
        return tl::unexpected(source.error());

    const bool timed = source.hasTime();
    // Format 2 has no time field, so clouds with times need format 7.
    const std::uint8_t format = timed ? 7 : 2;
    const std::uint16_t recordLength = timed ? las_format7_length : las_format2_length;
    const std::uint64_t count = source.writtenCount();

    std::array<las_axis, 3> axes;
    std::array<double, 3> minimum {};
    std::array<double, 3> maximum {};
    // With no points the box is not used: scales and offsets keep their defaults and the extremes
    // stay 0.
    if (count > 0) {
        const Eigen::AlignedBox3d& box = source.box();
        for (int c = 0; c < 3; ++c) {
            axes[c].scale = las_scale_for(box.max()[c] - box.min()[c]);
            // A whole number lies at most 0.5 from the centre, within the margin las_scale_for
            // adds. A box from 10.2 to 21.8 gets offset 16.
            axes[c].offset = std::round((box.min()[c] + box.max()[c]) / 2.0);
            // Rounding is monotonic, so the stored extremes are those of the extremes.
            minimum[c] = axes[c].value(axes[c].quantise(box.min()[c]));
            maximum[c] = axes[c].value(axes[c].quantise(box.max()[c]));
        }
        if (axes[0].scale > 1e-4 || axes[1].scale > 1e-4 || axes[2].scale > 1e-4)
            W5_LOG(w5core_log::warning, "{}: the cloud is too wide for 0.1 mm steps; steps of {}, {}, {} m",
                targetPath, axes[0].scale, axes[1].scale, axes[2].scale);
    }

    LittleEndianBytes header;
    header.putBytes("LASF", 4);
    header.put<std::uint16_t>(0); // file source id
    // Without GPS time the shift is 0, so times are written as the source gives them and the
    // standard time bit stays clear.
    const bool gpsTime = source.hasGpsTime();
    header.put<std::uint16_t>((timed ? las_wkt_bit : 0) | (gpsTime ? las_standard_gps_time_bit : 0));
    // Whole seconds: the shift keeps the sum exact to the layer's own precision.
    const double timeShift = gpsTime ? source.gpsOffset() - las_adjusted_gps_time_shift : 0.0;
    header.putZeros(16); // project id
    header.put<std::uint8_t>(1);
    header.put<std::uint8_t>(4);
    header.putFixedText("OTHER", 32);
    header.putFixedText("Lumora " LUMORA_VERSION, 32);
    const QDate today = QDateTime::currentDateTimeUtc().date();
    header.put<std::uint16_t>(static_cast<std::uint16_t>(today.dayOfYear()));
    header.put<std::uint16_t>(static_cast<std::uint16_t>(today.year()));
    header.put<std::uint16_t>(las_header_size);
    header.put<std::uint32_t>(las_header_size); // offset to the points: no variable-length records
    header.put<std::uint32_t>(0);
    header.put<std::uint8_t>(format);
    header.put<std::uint16_t>(recordLength);
    // The legacy counts of format 2 hold the count (it fits: clouds have 32-bit indices); formats
    // 6-10 must leave them 0.
    const auto legacy = static_cast<std::uint32_t>(timed ? 0 : count);
    header.put<std::uint32_t>(legacy);
    header.put<std::uint32_t>(legacy); // every point is the first of one return
    // Legacy counts for returns 2 to 5, all zero because each point has a single return.
    header.putZeros(4 * 4);
    for (const las_axis& a : axes)
        header.put<double>(a.scale);
    for (const las_axis& a : axes)
        header.put<double>(a.offset);
    for (int c = 0; c < 3; ++c) {
        // The format wants the maximum before the minimum for each axis in turn.
        header.put<double>(maximum[c]);
        header.put<double>(minimum[c]);
    }
    header.put<std::uint64_t>(0); // waveform data
    header.put<std::uint64_t>(0); // first extended variable-length record
    header.put<std::uint32_t>(0);
    header.put<std::uint64_t>(count);
    header.put<std::uint64_t>(count);
    // The 64-bit counts for returns 2 to 15.
    header.putZeros(14 * 8);
    // The offset to the points is fixed at the header size, so a field added, dropped or resized
    // above would shift all the point data. This is checked before the file is opened.
    if (header.size() != las_header_size)
        return tl::unexpected(QStringLiteral("internal error: LAS header of %1 bytes").arg(header.size()));

    ReplacingFile file(targetPath);
    if (!file.open())
        return tl::unexpected(file.errorString());
    // A short write counts as a failure. The buffer is emptied either way, so it can be filled
    // again.
    const auto flush = [&file](LittleEndianBytes& bytes) {
        const auto size = static_cast<qint64>(bytes.size());
        const bool ok = file.device().write(bytes.bytes(), size) == size;
        bytes.clear();
        return ok;
    };
    if (!flush(header))
        return tl::unexpected(file.errorString());

    LittleEndianBytes block;
    // Room for one full block, so the buffer need not grow in the loop: 65536 * 36 = 2359296 bytes
    // for format 7.
    block.reserve(static_cast<std::size_t>(las_block_points) * recordLength);
    std::uint32_t inBlock = 0;
    for (std::uint32_t i = 0; i < source.size(); ++i) {
        // Skipped points take no record, and the number that pass here must equal writtenCount.
        if (!source.written(i))
            continue;
        const Eigen::Vector3d p = source.position(i);
        for (int c = 0; c < 3; ++c)
            block.put<std::int32_t>(axes[c].quantise(p[c]));
        // Relies on a reflectance from 0 to 1; 0.5 becomes 32768, and a larger value than 1 would
        // wrap in the cast.
        block.put<std::uint16_t>(
            static_cast<std::uint16_t>(std::lround(source.unitReflectance(i) * 65535.0)));
        if (timed) {
            // The low four bits hold the return number and the high four the number of returns,
            // each 1 here.
            block.put<std::uint8_t>(0x11); // return 1 of 1
            block.put<std::uint8_t>(0); // classification flags, channel, scan direction, edge
            block.put<std::uint8_t>(0); // never classified
            block.put<std::uint8_t>(0); // user data
            block.put<std::int16_t>(0); // scan angle
            block.put<std::uint16_t>(0); // point source
            block.put<double>(source.time(i) + timeShift);
        } else {
            // Format 2 packs the same two numbers into three bits each: 1 + (1 << 3) = 9.
            block.put<std::uint8_t>(0x09); // return 1 of 1
            block.put<std::uint8_t>(0); // never classified
            block.put<std::int8_t>(0); // scan angle rank
            block.put<std::uint8_t>(0); // user data
            block.put<std::uint16_t>(0); // point source
        }
        const zk::color_rgb<unsigned char> rgb = source.colour(i);
        block.put<std::uint16_t>(las_colour16(rgb.r));
        block.put<std::uint16_t>(las_colour16(rgb.g));
        block.put<std::uint16_t>(las_colour16(rgb.b));
        if (++inBlock == las_block_points) {
            // Checked once per full block, before it is written. Leaving here skips the commit.
            if (handler && handler->isProcessCanceled())
                return tl::unexpected(tr_las_export("canceled"));
            if (!flush(block))
                return tl::unexpected(file.errorString());
            inBlock = 0;
        }
    }
    // Writes the last, partly filled block; nothing is left when the count is a multiple of the
    // block size.
    if (inBlock > 0 && !flush(block))
        return tl::unexpected(file.errorString());
    // The file is complete only once this succeeds, so its failure is returned like a write error.
    if (!file.commit())
        return tl::unexpected(file.errorString());
    return {};
}
