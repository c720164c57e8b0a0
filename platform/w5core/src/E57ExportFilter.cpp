/*
 * Writes a point cloud, and optionally camera images, as an E57 file. exportEntity() passes the
 * cloud to write(), which first settles the list of fields, because that one list drives the
 * packet sizes, the record layout and the XML prototype. The binary sections follow in file order:
 * a blank header, the points packet by packet through e57_points_writer, then one blob per usable
 * image. Their physical offsets are remembered on the way, so the XML comes after them and the
 * real header is filled in last. The target is committed as the final step, after the last check
 * for cancellation.
 */
#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/Camera.h>
#include <W5Core/E57ExportFilter.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ReplacingFile.h>

#include "CloudExportSource.h"
#include "E57PagedFile.h"
#include "ExportReport.h"
#include "LittleEndianBytes.h"
#include "W5CoreLog.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QUuid>
#include <QXmlStreamWriter>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#ifndef LUMORA_VERSION
// Used when the build supplies no version. The value has to be a string literal, because it is
// joined to a neighbouring literal when the library version is written into the XML.
#define LUMORA_VERSION "0.0.0"
#endif

namespace {

// Free functions and classes outside the filter have no tr() of their own, so all messages here
// share the one translation context named in the call.
QString tr_e57_export(const char* text)
{
    return QCoreApplication::translate("E57ExportFilter", text);
}

// Length of the blank space reserved at the start of the file. It must equal what write() puts
// together at the end: 8 signature bytes, two 32-bit versions and four 64-bit values, 8 + 8 + 32 =
// 48.
constexpr std::uint64_t e57_header_size = 48;
// One type byte, seven zeros and three 64-bit values, 1 + 7 + 24 = 32. It is counted in the
// section's own length.
constexpr std::uint64_t e57_section_header_size = 32;
// One type byte, seven zeros and a 64-bit length. It counts towards the length in the blob section
// but not towards the length given in the XML.
constexpr std::uint64_t e57_blob_header_size = 16;
// Type byte, flags byte, 16-bit length less one and 16-bit stream count. The 2-byte size of each
// stream comes on top of this.
constexpr std::uint64_t e57_packet_header_size = 6;
// A packet states its length less one in 16 bits, so 65536 bytes is the largest size that can be
// expressed, stored as 65535.
constexpr std::uint64_t e57_packet_limit = 65536;
// GPS time starts 315964800 s after the Unix epoch and has run ahead of UTC by 18 leap seconds
// since 2017.
constexpr double e57_gps_epoch_unix = 315964800.0;
constexpr double e57_gps_leap_seconds = 18.0;

// One field of the point records, in the order of the prototype.
struct e57_field
{
    // Floating-point kinds go into byte streams as they are; integer fields are bit-packed and are
    // the only kind for which minimum and maximum matter.
    enum kind_t { single, dbl, integer };
    const char* name;
    kind_t kind;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;

    // Smallest width that holds every value from minimum to maximum after the minimum is
    // subtracted. 0 ... 255 gives 8 bits, 0 ... 2 gives 2 bits since 4 >= 3, and a range of a
    // single value gives 0 bits, so the row index of a one-row grid takes no space in the packets.
    int bits() const
    {
        if (kind == single)
            return 32;
        if (kind == dbl)
            return 64;
        int b = 0;
        while (b < 63 && (std::uint64_t(1) << b) < std::uint64_t(maximum - minimum) + 1)
            ++b;
        return b;
    }
    // Bytes of the field's stream for a packet of count records: the bit-packed integers of a
    // width that is no whole number of bytes are padded to whole 64-bit words.
    std::uint64_t streamBytes(std::uint64_t count) const
    {
        const std::uint64_t bitCount = count * static_cast<std::uint64_t>(bits());
        std::uint64_t bytes = (bitCount + 7) / 8;
        // For example 100 records of 2 bits are 200 bits or 25 bytes, which become 32. Widths of
        // whole bytes, such as the 8-bit colours, skip this step.
        if (kind == integer && bits() % 8 != 0)
            bytes = (bytes + 7) / 8 * 8;
        return bytes;
    }
};

// The values of one integer stream, least significant bit first.
class e57_bit_stream
{
public:
    // Appends a value above the bits still waiting and moves out whole bytes. At most 7 bits wait
    // between calls, so widths up to 57 fit the 64-bit register. The value is not masked: one that
    // is wider than bits would spill into the next record.
    void put(std::uint64_t value, int bits)
    {
        m_register |= value << m_used;
        m_used += bits;
        while (m_used >= 8) {
            m_bytes.put<std::uint8_t>(static_cast<std::uint8_t>(m_register & 0xFFu));
            m_register >>= 8;
            m_used -= 8;
        }
    }
    LittleEndianBytes& bytes() { return m_bytes; }
    // Ends the stream of one packet: writes the last partial byte and pads with zeros to size,
    // which comes from e57_field::streamBytes(). It also empties the register, so the next packet
    // starts on a byte boundary; clearing bytes() alone would not do that.
    void finish(std::uint64_t size)
    {
        if (m_used > 0)
            m_bytes.put<std::uint8_t>(static_cast<std::uint8_t>(m_register & 0xFFu));
        m_register = 0;
        m_used = 0;
        if (m_bytes.size() < size)
            m_bytes.putZeros(size - m_bytes.size());
    }

private:
    LittleEndianBytes m_bytes;
    std::uint64_t m_register = 0;
    int m_used = 0;
};

// Size of a packet of count records, header and padding to 4 bytes included. It has to agree byte
// for byte with what e57_points_writer::packet() builds, because the section length is calculated
// from it before any packet exists. Three single fields and 64 records give 6 + 6 + 768 = 780
// bytes.
std::uint64_t e57_packet_bytes(const std::vector<e57_field>& fields, std::uint64_t count)
{
    std::uint64_t bytes = e57_packet_header_size + 2 * fields.size();
    for (const e57_field& f : fields)
        bytes += f.streamBytes(count);
    return (bytes + 3) / 4 * 4;
}

// Records of a full packet: a multiple of 64, so every integer stream fills whole 64-bit words.
std::uint64_t e57_records_per_packet(const std::vector<e57_field>& fields)
{
    // The first 64 records are taken without a test; the fields that write() can choose stay far
    // below the limit at that count. With three single fields a record takes 12 bytes, so the loop
    // stops at 5440 records and 65292 bytes, as 5504 records would need 66060.
    std::uint64_t records = 64;
    while (e57_packet_bytes(fields, records + 64) <= e57_packet_limit)
        records += 64;
    return records;
}

// 17 significant digits are enough for a double to be read back as the same value, which matters
// for poses with large global coordinates.
QString e57_number(double v)
{
    return QString::number(v, 'g', 17);
}

// The XML of the file, element by element with the E57 type attributes.
class e57_xml
{
public:
    // The writer appends to m_text, which is declared before it and so exists first. Each start
    // call needs its own end(), since nothing here checks the nesting.
    e57_xml()
        : m_writer(&m_text)
    {
        m_writer.setAutoFormatting(true);
        m_writer.setAutoFormattingIndent(1);
        m_writer.writeStartDocument(QStringLiteral("1.0"));
    }
    void startStructure(const QString& name)
    {
        m_writer.writeStartElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Structure"));
    }
    void startVector(const QString& name)
    {
        m_writer.writeStartElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Vector"));
        m_writer.writeAttribute(QStringLiteral("allowHeterogeneousChildren"), QStringLiteral("1"));
    }
    void end() { m_writer.writeEndElement(); }
    // CDATA lets names contain characters such as & or < as they are; QXmlStreamWriter splits the
    // section if the text holds the closing sequence itself.
    void string(const QString& name, const QString& value)
    {
        m_writer.writeStartElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("String"));
        m_writer.writeCDATA(value);
        m_writer.writeEndElement();
    }
    void floating(const QString& name, double value)
    {
        m_writer.writeStartElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Float"));
        m_writer.writeCharacters(e57_number(value));
        m_writer.writeEndElement();
    }
    void integer(const QString& name, std::int64_t value)
    {
        m_writer.writeStartElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Integer"));
        m_writer.writeCharacters(QString::number(value));
        m_writer.writeEndElement();
    }
    // Describes one field of the record. The elements must come in the same order as the streams
    // in a packet, which holds because both follow the same vector of fields. Doubles get no
    // precision attribute, as double is the default in E57.
    void prototypeField(const e57_field& f)
    {
        m_writer.writeEmptyElement(QLatin1String(f.name));
        if (f.kind == e57_field::integer) {
            m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Integer"));
            m_writer.writeAttribute(QStringLiteral("minimum"), QString::number(f.minimum));
            m_writer.writeAttribute(QStringLiteral("maximum"), QString::number(f.maximum));
        } else {
            m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Float"));
            if (f.kind == e57_field::single)
                m_writer.writeAttribute(QStringLiteral("precision"), QStringLiteral("single"));
        }
    }
    // Refers to a binary section: fileOffset is the physical position of the section's header,
    // while length counts the content without that header.
    void blob(const QString& name, std::uint64_t fileOffset, std::uint64_t length)
    {
        m_writer.writeEmptyElement(name);
        m_writer.writeAttribute(QStringLiteral("type"), QStringLiteral("Blob"));
        m_writer.writeAttribute(QStringLiteral("fileOffset"), QString::number(fileOffset));
        m_writer.writeAttribute(QStringLiteral("length"), QString::number(length));
    }
    void pose(const Eigen::Affine3d& pose)
    {
        // rotation() takes any scale out of the matrix, so the quaternion is made from a pure
        // rotation. A scale in the pose is not carried into the file.
        const Eigen::Quaterniond q(pose.rotation());
        startStructure(QStringLiteral("pose"));
        startStructure(QStringLiteral("rotation"));
        floating(QStringLiteral("w"), q.w());
        floating(QStringLiteral("x"), q.x());
        floating(QStringLiteral("y"), q.y());
        floating(QStringLiteral("z"), q.z());
        end();
        startStructure(QStringLiteral("translation"));
        floating(QStringLiteral("x"), pose.translation().x());
        floating(QStringLiteral("y"), pose.translation().y());
        floating(QStringLiteral("z"), pose.translation().z());
        end();
        end();
    }
    QXmlStreamWriter& writer() { return m_writer; }
    // Closes the elements still open and returns UTF-8. The header needs the length of these
    // bytes, not the number of characters in m_text.
    QByteArray finish()
    {
        m_writer.writeEndDocument();
        return m_text.toUtf8();
    }

private:
    QString m_text;
    QXmlStreamWriter m_writer;
};

// One image of the file: its JPEG bytes, size and how it maps the camera's rays.
struct e57_image
{
    QString name;
    QByteArray jpeg;
    QSize size;
    // Chooses the representation in the XML. For spherical images the pixel sizes are angles in
    // radians and focalLength stays unused; for pinhole images all three are lengths in metres.
    bool spherical = false;
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    double pixelWidth = 0.0;
    double pixelHeight = 0.0;
    double focalLength = 0.0;
};

// A pinhole image's pixels are given a nominal size of 10 µm; the focal length follows from it.
constexpr double e57_pinhole_pixel = 1e-5;

// The cameras of an option: a list of QObject pointers to cameras (a single one is taken too).
std::vector<const Camera*> e57_cameras_of(const QVariant& value)
{
    std::vector<const Camera*> cameras;
    // A missing option becomes a list of one invalid entry, which the loop passes over without a
    // warning. A valid entry that is no camera is logged and skipped.
    const QVariantList list
        = value.userType() == QMetaType::QVariantList ? value.toList() : QVariantList { value };
    for (const QVariant& item : list) {
        if (const auto* camera = qobject_cast<const Camera*>(item.value<QObject*>()))
            cameras.push_back(camera);
        else if (item.isValid())
            W5_LOG(w5core_log::warning, "An entry of the E57 camera list is no camera and is skipped");
    }
    return cameras;
}

// The camera's image as a JPEG with its size, axes and pose in the file's frame (global
// coordinates less fileOrigin); nothing for a camera without an image or of a projection E57 has no
// representation for.
std::optional<e57_image> e57_image_of(const Camera& camera, const Eigen::Vector3d& fileOrigin, QString& reason)
{
    const bool spherical = camera.getProjectionType() == Camera::Spherical;
    if (!spherical && camera.getProjectionType() != Camera::Perspective) {
        W5_LOG(w5core_log::warning, "The camera {} has a projection that E57 cannot describe; skipped",
            camera.name());
        reason = tr_e57_export("its projection has no E57 representation");
        return std::nullopt;
    }
    e57_image image;
    image.name = camera.name();
    image.spherical = spherical;
    const QString path = camera.getImage().getFilename();
    QFile file(path);
    // A file that already holds a JPEG is copied as it is, which avoids a second lossy
    // compression. The first three bytes decide, not the file extension; content of another kind
    // is dropped here and encoded below.
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        image.jpeg = file.readAll();
        if (!image.jpeg.startsWith("\xFF\xD8\xFF"))
            image.jpeg.clear();
    }
    if (image.jpeg.isEmpty()) {
        // The image held by the camera comes first, and loading from the path is the fallback.
        // Both are decoded pixels, so they have to be encoded again.
        QImage pixels = camera.getImage().getImage();
        if (pixels.isNull() && !path.isEmpty())
            pixels = QImage(path);
        if (pixels.isNull()) {
            W5_LOG(w5core_log::warning, "The camera {} has no readable image ({}); skipped", camera.name(),
                path);
            reason = path.isEmpty() ? tr_e57_export("it has no image")
                                    : tr_e57_export("its image \"%1\" cannot be read").arg(path);
            return std::nullopt;
        }
        QBuffer buffer(&image.jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpg");
        writer.setQuality(92);
        if (!writer.write(pixels.convertToFormat(QImage::Format_RGB888))) {
            W5_LOG(w5core_log::warning, "The image of camera {} cannot be encoded as JPEG; skipped",
                camera.name());
            reason = tr_e57_export("its image cannot be encoded as JPEG");
            return std::nullopt;
        }
    }
    {
        // The size is read from the JPEG bytes that go into the file, whichever way they came
        // about, so the XML agrees with the blob. If the bytes cannot be read as a JPEG the size
        // is invalid and the check below rejects the image.
        QBuffer buffer(&image.jpeg);
        buffer.open(QIODevice::ReadOnly);
        image.size = QImageReader(&buffer, "jpg").size();
    }
    if (image.size.isEmpty()) {
        W5_LOG(w5core_log::warning, "The image of camera {} has no size; skipped", camera.name());
        reason = tr_e57_export("its image is empty");
        return std::nullopt;
    }

    // Moves the camera into the frame of the file. With an origin of zero this is its global pose.
    const Eigen::Affine3d view = Eigen::Translation3d(-fileOrigin) * camera.safeGetGlobalModelViewMatrix();
    Eigen::Matrix3d axes;
    if (spherical) {
        // E57 axes in the camera's frame (x right, y up, looking along -z): x ahead, y left, z up.
        axes << 0, -1, 0, 0, 0, 1, -1, 0, 0;
        const auto* projection = static_cast<const SphereProjection*>(camera.getProjection());
        const double degrees = 3.14159265358979323846 / 180.0;
        // Angle per pixel in radians. A range of 360 degrees over 3600 columns is 0.1 degrees,
        // about 0.001745.
        image.pixelWidth = (projection->getHorizontalMax() - projection->getHorizontalMin()) * degrees
            / image.size.width();
        image.pixelHeight
            = (projection->getVerticalMax() - projection->getVerticalMin()) * degrees / image.size.height();
    } else {
        // E57 pinhole axes: x right, y down, z along the view.
        axes << 1, 0, 0, 0, -1, 0, 0, 0, -1;
        const auto* projection = static_cast<const PerspectiveProjection*>(camera.getProjection());
        // Dividing by 360 instead of 180 converts degrees to radians and halves the angle in one
        // step.
        const double halfFov = projection->getFOVY() * 3.14159265358979323846 / 360.0;
        image.pixelWidth = e57_pinhole_pixel;
        image.pixelHeight = e57_pinhole_pixel;
        // The vertical field of view goes with the image height. At 1000 rows and 90 degrees the
        // focal length is 500 pixels, or 0.005 m at the nominal pixel size.
        image.focalLength = image.size.height() / 2.0 / std::tan(halfFov) * e57_pinhole_pixel;
    }
    image.pose = view;
    // The translation of view stays; only the linear part is replaced, by the rotation without
    // scale followed by the change of axes.
    image.pose.linear() = view.rotation() * axes;
    return image;
}

// The records of the points section, field by field, one packet at a time.
class e57_points_writer
{
public:
    // The source and the fields are held by reference and the grid and normals as bare pointers,
    // so all of them must outlive the writer. The fields must not change either, as record()
    // relies on their order.
    e57_points_writer(const CloudExportSource& source, const std::vector<e57_field>& fields,
        const GridPointCloud* grid, bool allCells, bool intensity, const float* normals)
        : m_source(source)
        , m_fields(fields)
        , m_grid(grid)
        , m_allCells(allCells)
        , m_intensity(intensity)
        , m_normals(normals)
        , m_floats(fields.size())
        , m_integers(fields.size())
    { }

    // The bytes of the packet of the next count records.
    const LittleEndianBytes& packet(std::uint64_t count)
    {
        for (auto& f : m_floats)
            f.clear();
        resetIntegers();
        // The loop counts down to zero, but the padding of the integer streams depends on the full
        // number.
        const std::uint64_t records = count;
        while (count > 0) {
            const std::uint32_t i = m_next++;
            const bool valid = m_source.written(i);
            // Points that are not written use up an index but no record, so m_next can advance
            // further than count.
            if (!m_allCells && !valid)
                continue;
            --count;
            record(i, valid);
        }
        finishStreams(records);
        m_packet.clear();
        m_packet.put<std::uint8_t>(1); // data packet
        m_packet.put<std::uint8_t>(0);
        // The length is known only after the streams and the padding are in place, so its position
        // is kept and the value filled in at the end.
        const std::size_t lengthAt = m_packet.size();
        m_packet.put<std::uint16_t>(0);
        m_packet.put<std::uint16_t>(static_cast<std::uint16_t>(m_fields.size()));
        // The sizes of all streams come before the first stream, so two passes over the fields are
        // needed. Each size fits 16 bits because the whole packet stays within the limit.
        for (std::size_t k = 0; k < m_fields.size(); ++k) {
            LittleEndianBytes& stream = streamOf(k);
            m_packet.put<std::uint16_t>(static_cast<std::uint16_t>(stream.size()));
        }
        for (std::size_t k = 0; k < m_fields.size(); ++k) {
            LittleEndianBytes& stream = streamOf(k);
            m_packet.putBytes(stream.bytes(), stream.size());
        }
        // The padding counts towards the packet length, as it does in e57_packet_bytes().
        while (m_packet.size() % 4 != 0)
            m_packet.put<std::uint8_t>(0);
        const auto lengthMinusOne = static_cast<std::uint16_t>(m_packet.size() - 1);
        std::memcpy(m_packet.bytes() + lengthAt, &lengthMinusOne, 2);
        return m_packet;
    }

private:
    LittleEndianBytes& streamOf(std::size_t k)
    {
        if (m_fields[k].kind != e57_field::integer)
            return m_floats[k];
        return m_integers[k].bytes();
    }

    // Adds one value to each stream. k walks through the fields in the order in which write()
    // lists them: coordinates, intensity, colour, time, normals, grid indices, invalid state. A
    // field added or moved there must be added or moved here under the same condition, or values
    // end up in the wrong stream.
    void record(std::uint32_t i, bool valid)
    {
        // A cell without a valid point still takes a full record when all cells are written, so
        // its coordinates are set to zero and the state at the end marks it.
        const Eigen::Vector3d p = valid ? m_source.local(i) : Eigen::Vector3d::Zero();
        std::size_t k = 0;
        for (int c = 0; c < 3; ++c)
            m_floats[k++].put<float>(static_cast<float>(p[c]));
        if (m_intensity)
            m_floats[k++].put<float>(m_source.reflectance(i));
        if (m_source.hasColour()) {
            const zk::color_rgb<unsigned char> rgb = m_source.colour(i);
            m_integers[k++].put(rgb.r, 8);
            m_integers[k++].put(rgb.g, 8);
            m_integers[k++].put(rgb.b, 8);
        }
        if (m_source.hasTime())
            m_floats[k++].put<double>(m_source.time(i) - m_timeOrigin);
        if (m_normals) {
            for (int c = 0; c < 3; ++c)
                m_floats[k++].put<float>(valid ? m_normals[3 * static_cast<std::size_t>(i) + c] : 0.0f);
        }
        if (m_grid) {
            const int width = m_grid->getWidth();
            // Cells are stored row by row: with a width of 1000, index 2050 is row 2, column 50.
            put(k, static_cast<std::uint64_t>(i / width));
            put(k, static_cast<std::uint64_t>(i % width));
        }
        if (m_allCells)
            put(k, valid ? 0u : 2u);
    }
    // Stores the distance from the field's minimum, in the width that bits() derives from the
    // range, and moves k on to the next field.
    void put(std::size_t& k, std::uint64_t value)
    {
        m_integers[k].put(value - static_cast<std::uint64_t>(m_fields[k].minimum), m_fields[k].bits());
        ++k;
    }

    // Must run before the stream sizes are read, since it adds the last partial bytes and the
    // padding.
    void finishStreams(std::uint64_t count)
    {
        for (std::size_t k = 0; k < m_fields.size(); ++k)
            if (m_fields[k].kind == e57_field::integer)
                m_integers[k].finish(m_fields[k].streamBytes(count));
    }
    // Empties the bytes only; the bit registers are already zero, as finish() clears them at the
    // end of each packet.
    void resetIntegers()
    {
        for (auto& s : m_integers)
            s.bytes().clear();
    }

private:
    const CloudExportSource& m_source;
    // GPS times are seconds since the data's acquisition start, which the scan states.
    const double m_timeOrigin = m_source.hasGpsTime() ? m_source.timeMin() : 0.0;
    const std::vector<e57_field>& m_fields;
    const GridPointCloud* m_grid;
    bool m_allCells;
    bool m_intensity;
    const float* m_normals;
    // Index of the next point of the source to look at, kept from packet to packet.
    std::uint32_t m_next = 0;
    // Both vectors have an entry for every field, so one index k serves both; the entry of the
    // other kind stays empty.
    std::vector<LittleEndianBytes> m_floats;
    std::vector<e57_bit_stream> m_integers;
    LittleEndianBytes m_packet;
};

} // namespace

// Prefers the type registered in the application's database. Without an application object, or if
// the type is unknown there, an equivalent one is built here, so the filter has a name in either
// case.
FileFilterName E57ExportFilter::e57FileFilterName()
{
    Core::MimeType type;
    if (zk_application* app = zk_application::instance())
        type = app->mimeDatabase()->findByType(QStringLiteral("model/e57"));
    if (type.isNull())
        type = Core::MimeType(
            QStringLiteral("model/e57"), { QStringLiteral("e57") }, QStringLiteral("E57 point cloud"));
    return FileFilterName(W5::PointClouds, W5::Exports, type);
}

QList<FileFilterName> E57ExportFilter::fileFilterNames() const
{
    return { e57FileFilterName() };
}

void E57ExportFilter::exportEntity(QObject* entity, const QString& targetPath, FileFilterName,
    ExportCallbackHandler* handler, const QVariantMap& options)
{
    // The cast gives null for any other kind of entity, which becomes an error result. Success and
    // failure both go through report_export().
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(entity);
    tl::expected<void, QString> result = cloud ? write(*cloud, targetPath, options, handler)
                                               : tl::expected<void, QString>(tl::unexpected(
                                                   tr_e57_export("only point clouds can be written as E57")));
    report_export(result, targetPath, handler);
}

tl::expected<void, QString> E57ExportFilter::write(UnstructuredPointCloud& cloud, const QString& targetPath,
    const QVariantMap& options, ExportCallbackHandler* handler)
{
    CloudExportSource source(cloud, options);
    if (!source.error().isEmpty())
        return tl::unexpected(source.error());
    const auto* grid = qobject_cast<const GridPointCloud*>(&cloud);
    // Row and column are calculated from the point index, which works only if width times height
    // equals the number of points. Otherwise the cloud is exported as unstructured, without
    // indices or index bounds.
    if (grid
        && (grid->getWidth() <= 0
            || static_cast<std::uint64_t>(grid->getWidth()) * grid->getHeight() != source.size()))
        grid = nullptr;
    // Without a usable grid this option has no effect, because empty cells mean something only by
    // their place in the grid.
    const bool allCells = grid && options.value(QStringLiteral("ExportInvalidPointsColor"), false).toBool();
    const bool intensity
        = source.hasReflectance() && options.value(QStringLiteral("ExportE57Intensity"), false).toBool();
    // Must match what the points writer will find: all cells, or just the points for which
    // written() holds.
    const std::uint64_t records = allCells ? source.size() : source.writtenCount();
    // Normals as the surface-normals extension of E57 gives them: three floats in -1 ... 1.
    const float* normals = nullptr;
    if (options.value(QStringLiteral("ExportNormals"), false).toBool()) {
        ColorType* layer = cloud.findColor(layername::INCLINATION);
        // The layer is used only with three floats per point and one entry for each point of the
        // source, since the writer indexes it by point. A missing layer is passed over without a
        // warning.
        if (layer && layer->getTypeTag() == QLatin1String("3f") && layer->readData()
            && layer->getNumPoints() == source.size())
            normals = static_cast<const float*>(layer->readData());
        else if (layer)
            W5_LOG(w5core_log::warning, "{}: the normals layer is unreadable and is left out", targetPath);
    }

    // From here the order of the fields is fixed; the branches below have to follow the order of
    // e57_points_writer::record().
    std::vector<e57_field> fields { { "cartesianX", e57_field::single }, { "cartesianY", e57_field::single },
        { "cartesianZ", e57_field::single } };
    if (intensity)
        fields.push_back({ "intensity", e57_field::single });
    if (source.hasColour()) {
        for (const char* name : { "colorRed", "colorGreen", "colorBlue" })
            fields.push_back({ name, e57_field::integer, 0, 255 });
    }
    if (source.hasTime())
        fields.push_back({ "timeStamp", e57_field::dbl });
    if (normals) {
        for (const char* name : { "nor:normalX", "nor:normalY", "nor:normalZ" })
            fields.push_back({ name, e57_field::single });
    }
    // The indices are written even if empty cells are left out, so a reader can still put each
    // point back into its cell.
    if (grid) {
        fields.push_back({ "rowIndex", e57_field::integer, 0, std::max(grid->getHeight() - 1, 0) });
        fields.push_back({ "columnIndex", e57_field::integer, 0, std::max(grid->getWidth() - 1, 0) });
    }
    if (allCells)
        fields.push_back({ "cartesianInvalidState", e57_field::integer, 0, 2 });

    const std::uint64_t perPacket = e57_records_per_packet(fields);
    const std::uint64_t fullPackets = records / perPacket;
    const std::uint64_t lastRecords = records % perPacket;
    // The section header states this length ahead of the packets, so it is calculated rather than
    // measured. 6000 records of three single fields make one packet of 5440 records and one of
    // 560: 32 + 65292 + 6732 = 72056 bytes.
    const std::uint64_t pointsLength = e57_section_header_size
        + fullPackets * e57_packet_bytes(fields, perPacket)
        + (lastRecords > 0 ? e57_packet_bytes(fields, lastRecords) : 0);

    ReplacingFile file(targetPath);
    if (!file.open())
        return tl::unexpected(file.errorString());
    E57PagedFile paged(file.device());
    // Makes the error for any failed write and falls back to a general text, so that the caller
    // does not get an empty message.
    const auto failed = [&file]() {
        const QString reason = file.errorString();
        return tl::unexpected(reason.isEmpty() ? tr_e57_export("the file cannot be written") : reason);
    };
    // Keeps the place of the header, whose offsets and lengths are known only at the end;
    // setStart() fills it in.
    if (!paged.write(QByteArray(static_cast<int>(e57_header_size), '\0')))
        return failed();

    // The points.
    const std::uint64_t pointsOffset = paged.physicalOffset();
    {
        LittleEndianBytes header;
        header.put<std::uint8_t>(1); // compressed vector section
        header.putZeros(7);
        header.put<std::uint64_t>(pointsLength);
        // The first packet follows this header directly. Its position is found in logical bytes
        // and then converted, because adding 32 to a physical offset need not give the physical
        // position of the byte 32 further on.
        header.put<std::uint64_t>(
            E57PagedFile::physicalOffset(paged.logicalOffset() + e57_section_header_size));
        header.put<std::uint64_t>(0); // no index packets
        if (!paged.write(header.bytes(), header.size()))
            return failed();
    }
    e57_points_writer points(source, fields, grid, allCells, intensity, normals);
    for (std::uint64_t written = 0; written < records;) {
        // Checked once per packet. Returning here leaves the file without a commit.
        if (handler && handler->isProcessCanceled())
            return tl::unexpected(tr_e57_export("canceled"));
        // The last packet takes the remainder. With no records the loop does not run and the
        // section is just its header.
        const std::uint64_t count = std::min(perPacket, records - written);
        const LittleEndianBytes& packet = points.packet(count);
        if (!paged.write(packet.bytes(), packet.size()))
            return failed();
        written += count;
    }

    // The images, one at a time.
    struct placed_image
    {
        e57_image image;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::vector<placed_image> images;
    std::vector<const Camera*> cameras;
    if (options.value(QStringLiteral("ExportAmbrelCamera"), false).toBool()
        || options.value(QStringLiteral("ExportProjectors"), false).toBool()) {
        cameras = e57_cameras_of(options.value(QStringLiteral("E57Cameras")));
    }
    const bool stream = options.value(QStringLiteral("ExportCameraStream"), false).toBool();
    if (stream) {
        // Listed stream frames come after the single cameras, and both take the same path through
        // writeImage().
        for (const Camera* camera : e57_cameras_of(options.value(QStringLiteral("E57StreamFrames"))))
            cameras.push_back(camera);
    }
    // The frame of the file: global, or the cloud's own reference frame.
    const Eigen::Vector3d imageOrigin = source.globalCoordinates()
        ? Eigen::Vector3d::Zero()
        : Eigen::Vector3d(cloud.getGlobalReference().getOffset());
    // False when the file cannot be written; a camera without a usable image is passed over.
    const QVariant reportOption = options.value(QStringLiteral("E57ImageReport"));
    // Without a usable option this is an empty function, which is why it is tested before each
    // call.
    const E57ImageReport report
        = reportOption.canConvert<E57ImageReport>() ? reportOption.value<E57ImageReport>() : E57ImageReport();
    const auto writeImage = [&](const Camera& camera) {
        QString reason;
        std::optional<e57_image> image = e57_image_of(camera, imageOrigin, reason);
        if (!image) {
            if (report)
                report(camera, reason);
            return true;
        }
        if (!paged.align(8))
            return false;
        // Taken before the image is moved from, since the size of the moved array could no longer
        // be relied on.
        const auto length = static_cast<std::uint64_t>(image->jpeg.size());
        // The offset is read after the alignment and before the header is written, so it points to
        // the start of the blob section.
        placed_image placed { std::move(*image), paged.physicalOffset(), length };
        LittleEndianBytes header;
        header.put<std::uint8_t>(0); // blob section
        header.putZeros(7);
        // Here the header counts: a JPEG of 100000 bytes gives 100016, while the XML states
        // 100000.
        header.put<std::uint64_t>(
            e57_blob_header_size + static_cast<std::uint64_t>(placed.image.jpeg.size()));
        if (!paged.write(header.bytes(), header.size()) || !paged.write(placed.image.jpeg))
            return false;
        placed.image.jpeg.clear(); // only one image is held at a time
        images.push_back(std::move(placed));
        if (report)
            report(camera, QString());
        return true;
    };
    for (const Camera* camera : cameras) {
        if (!writeImage(*camera))
            return failed();
    }
    const QVariant frameSource = options.value(QStringLiteral("E57StreamFrameSource"));
    if (stream && frameSource.canConvert<E57FrameSource>()) {
        const E57FrameSource next = frameSource.value<E57FrameSource>();
        // Frames are fetched one by one until the source returns null. Each is destroyed at the
        // end of its turn, which is possible because placed_image copies what the XML needs and
        // keeps no pointer to the camera.
        while (next) {
            if (handler && handler->isProcessCanceled())
                return tl::unexpected(tr_e57_export("canceled"));
            const std::unique_ptr<Camera> frame = next();
            if (!frame)
                break;
            if (!writeImage(*frame))
                return failed();
        }
    }

    // The description.
    const Eigen::Affine3d pose = source.globalCoordinates() ? cloud.safeGetGlobalModelViewMatrix()
                                                            : cloud.getModelView().getLocalViewMatrix();
    // Kept in a variable because every image names it to show which scan it belongs to.
    const QString scanGuid = QUuid::createUuid().toString();
    e57_xml xml;
    xml.startStructure(QStringLiteral("e57Root"));
    // Namespaces have to be declared while the root's start tag is still open, so before its first
    // child. The prefix nor is the one used in the names of the normal fields.
    xml.writer().writeDefaultNamespace(QStringLiteral("http://www.astm.org/COMMIT/E57/2010-e57-v1.0"));
    if (normals)
        xml.writer().writeNamespace(
            QStringLiteral("http://www.libe57.org/E57_NOR_surface_normals.txt"), QStringLiteral("nor"));
    xml.string(QStringLiteral("formatName"), QStringLiteral("ASTM E57 3D Imaging Data File"));
    xml.string(QStringLiteral("guid"), QUuid::createUuid().toString());
    xml.integer(QStringLiteral("versionMajor"), 1);
    xml.integer(QStringLiteral("versionMinor"), 0);
    xml.string(QStringLiteral("e57LibraryVersion"), QStringLiteral("Lumora " LUMORA_VERSION));
    xml.string(QStringLiteral("coordinateMetadata"), QString());
    xml.startStructure(QStringLiteral("creationDateTime"));
    // Converts Unix time to GPS time: 1700000000 becomes 1700000000 - 315964800 + 18 = 1384035218.
    xml.floating(QStringLiteral("dateTimeValue"),
        static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - e57_gps_epoch_unix
            + e57_gps_leap_seconds);
    xml.integer(QStringLiteral("isAtomicClockReferenced"), 0);
    xml.end();

    xml.startVector(QStringLiteral("data3D"));
    xml.startStructure(QStringLiteral("vectorChild"));
    xml.string(QStringLiteral("guid"), scanGuid);
    xml.string(QStringLiteral("name"), cloud.name());
    xml.pose(pose);
    // Without a single valid point there is no extent to state, so the bounds are left out, even
    // if records for empty cells exist.
    if (source.writtenCount() > 0) {
        const Eigen::AlignedBox3d& box = source.localBox();
        xml.startStructure(QStringLiteral("cartesianBounds"));
        const char* const axes[] = { "x", "y", "z" };
        for (int c = 0; c < 3; ++c) {
            xml.floating(QLatin1String(axes[c]) + QLatin1String("Minimum"), box.min()[c]);
            xml.floating(QLatin1String(axes[c]) + QLatin1String("Maximum"), box.max()[c]);
        }
        xml.end();
    }
    if (grid) {
        xml.startStructure(QStringLiteral("indexBounds"));
        xml.integer(QStringLiteral("rowMinimum"), 0);
        xml.integer(QStringLiteral("rowMaximum"), std::max(grid->getHeight() - 1, 0));
        xml.integer(QStringLiteral("columnMinimum"), 0);
        xml.integer(QStringLiteral("columnMaximum"), std::max(grid->getWidth() - 1, 0));
        xml.integer(QStringLiteral("returnMinimum"), 0);
        xml.integer(QStringLiteral("returnMaximum"), 0);
        xml.end();
    }
    if (intensity) {
        xml.startStructure(QStringLiteral("intensityLimits"));
        // The limits cover at least 0 ... 1 and widen if the data go beyond: 0.2 ... 0.9 is stated
        // as 0 ... 1, but -0.5 ... 1.3 stays as it is.
        xml.floating(QStringLiteral("intensityMinimum"), std::min(source.reflectanceMin(), 0.0));
        xml.floating(QStringLiteral("intensityMaximum"), std::max(source.reflectanceMax(), 1.0));
        xml.end();
    }
    if (source.hasGpsTime()) {
        for (const auto& [name, time] : { std::pair { QStringLiteral("acquisitionStart"), source.timeMin() },
                 std::pair { QStringLiteral("acquisitionEnd"), source.timeMax() } }) {
            xml.startStructure(name);
            // The records count seconds from timeMin(), so a reader gets the absolute time by
            // adding the start given here.
            xml.floating(QStringLiteral("dateTimeValue"), time + source.gpsOffset());
            xml.integer(QStringLiteral("isAtomicClockReferenced"), 0);
            xml.end();
        }
    }
    if (source.hasColour()) {
        xml.startStructure(QStringLiteral("colorLimits"));
        for (const char* c : { "Red", "Green", "Blue" }) {
            xml.integer(QStringLiteral("color") + QLatin1String(c) + QStringLiteral("Minimum"), 0);
            xml.integer(QStringLiteral("color") + QLatin1String(c) + QStringLiteral("Maximum"), 255);
        }
        xml.end();
    }
    xml.writer().writeStartElement(QStringLiteral("points"));
    xml.writer().writeAttribute(QStringLiteral("type"), QStringLiteral("CompressedVector"));
    // Refers to the section header, not to the first packet.
    xml.writer().writeAttribute(QStringLiteral("fileOffset"), QString::number(pointsOffset));
    xml.writer().writeAttribute(QStringLiteral("recordCount"), QString::number(records));
    xml.startStructure(QStringLiteral("prototype"));
    for (const e57_field& f : fields)
        xml.prototypeField(f);
    xml.end();
    // Left empty, so the default bit-packed encoding applies to all fields.
    xml.startVector(QStringLiteral("codecs"));
    xml.end();
    xml.end(); // points
    xml.end(); // vectorChild
    xml.end(); // data3D

    xml.startVector(QStringLiteral("images2D"));
    for (const placed_image& placed : images) {
        const e57_image& image = placed.image;
        xml.startStructure(QStringLiteral("vectorChild"));
        xml.string(QStringLiteral("guid"), QUuid::createUuid().toString());
        xml.string(QStringLiteral("name"), image.name);
        xml.string(QStringLiteral("associatedData3DGuid"), scanGuid);
        xml.pose(image.pose);
        xml.startStructure(image.spherical ? QStringLiteral("sphericalRepresentation")
                                           : QStringLiteral("pinholeRepresentation"));
        xml.blob(QStringLiteral("jpegImage"), placed.offset, placed.length);
        xml.integer(QStringLiteral("imageWidth"), image.size.width());
        xml.integer(QStringLiteral("imageHeight"), image.size.height());
        if (!image.spherical)
            xml.floating(QStringLiteral("focalLength"), image.focalLength);
        xml.floating(QStringLiteral("pixelWidth"), image.pixelWidth);
        xml.floating(QStringLiteral("pixelHeight"), image.pixelHeight);
        if (!image.spherical) {
            // The centre of the image in pixels, unlike the focal length and pixel sizes, which
            // are in metres.
            xml.floating(QStringLiteral("principalPointX"), image.size.width() / 2.0);
            xml.floating(QStringLiteral("principalPointY"), image.size.height() / 2.0);
        }
        xml.end();
        xml.end();
    }
    xml.end(); // images2D
    xml.end(); // e57Root
    const QByteArray text = xml.finish();

    // The XML starts at a multiple of 8, like the blobs. Its offset must be read after this step.
    if (!paged.align(8))
        return failed();
    const std::uint64_t xmlOffset = paged.physicalOffset();
    if (!paged.write(text))
        return failed();

    LittleEndianBytes header;
    header.putBytes("ASTM-E57", 8);
    header.put<std::uint32_t>(1);
    header.put<std::uint32_t>(0);
    // Read after the last write, so that the length includes the XML.
    header.put<std::uint64_t>(paged.physicalLength());
    header.put<std::uint64_t>(xmlOffset);
    header.put<std::uint64_t>(static_cast<std::uint64_t>(text.size()));
    header.put<std::uint64_t>(E57PagedFile::page_size);
    paged.setStart(header.toByteArray());
    // Last chance to cancel; past this point the file is finished and committed.
    if (handler && handler->isProcessCanceled())
        return tl::unexpected(tr_e57_export("canceled"));
    if (!paged.finish())
        return failed();
    // The export counts as successful only once the commit has gone through, so its error is
    // returned like any other.
    if (!file.commit())
        return tl::unexpected(file.errorString());
    return {};
}
