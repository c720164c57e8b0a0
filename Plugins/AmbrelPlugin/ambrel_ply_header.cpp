/*
 * Turns the text header of a PLY file into a format code, a list of comments and an ordered list
 * of elements with their properties, and opens the files these headers come from. The importer
 * first opens a file, then reads its header from offset 0 into m_header, which the data section is
 * later read by. Parsing works line by line through a small reader that marks the pieces of
 * over-long lines, and each property joins the element declared last before it. Failures leave as
 * thrown QString messages, already translated.
 */
#include "ambrel_ply_importer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QIODevice>

namespace ambrel {

namespace {

// The arguments are filled in one pass, so a "%" in a file name or header line stays as it is.
QString header_error(const char* text, const QString& fileName, const QString& detail = QString())
{
    const QString translated = QCoreApplication::translate("ambrel_importer", text);
    // Only a null detail selects the form with a single placeholder.
    return detail.isNull() ? translated.arg(fileName) : translated.arg(fileName, detail);
}

// The 0 returned for an unknown keyword is also the code of ply_char, so callers must look at
// found before they use the result.
std::int32_t lookup_type(const QString& keyword, bool& found)
{
    const auto& table = ply_type_table();
    const auto it = table.find(keyword);
    found = it != table.end();
    return found ? it->second : 0;
}

// One header line as the format reads it: at most 1023 bytes up to and including a line feed.
// Returns false at the end of the device. continued tells whether the line is the remainder of a
// longer line whose first piece came before.
struct header_line_reader
{
    QIODevice& device;
    // Starts as true so that the very first line does not count as a remainder.
    bool lastEndedLine = true;

    bool next(QByteArray& line, bool& continued)
    {
        char buffer[1024];
        // readLine keeps one byte of the buffer for the closing zero, hence 1023 bytes at most. It
        // gives 0 or -1 when nothing can be read.
        const qint64 n = device.readLine(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        // A line of 1500 bytes arrives as 1023 bytes and then 477; the second piece is marked as
        // continued because the first did not end in a line feed.
        continued = !lastEndedLine;
        lastEndedLine = buffer[n - 1] == '\n';
        line = QByteArray(buffer, static_cast<int>(n));
        return true;
    }
};

} // namespace

const std::map<QString, std::int32_t>& ply_type_table()
{
    // Several keywords share one code, so "int8" and "char" cannot be told apart after parsing.
    // The lookup is case-sensitive.
    static const std::map<QString, std::int32_t> table {
        { QStringLiteral("char"), ply_char },
        { QStringLiteral("int8"), ply_char },
        { QStringLiteral("uchar"), ply_uchar },
        { QStringLiteral("uint8"), ply_uchar },
        { QStringLiteral("short"), ply_short },
        { QStringLiteral("int16"), ply_short },
        { QStringLiteral("ushort"), ply_ushort },
        { QStringLiteral("uint16"), ply_ushort },
        { QStringLiteral("int"), ply_int },
        { QStringLiteral("int32"), ply_int },
        { QStringLiteral("uint"), ply_uint },
        { QStringLiteral("uint32"), ply_uint },
        { QStringLiteral("float"), ply_float },
        { QStringLiteral("double"), ply_double },
        { QStringLiteral("list"), ply_list },
    };
    return table;
}

void ply_header::parse(QIODevice& device, const QString& fileName)
{
    // A header object can be parsed into again. The format stays undefined when no format line
    // follows, and read_layout then refuses the file.
    format = undefined;
    comments.clear();
    elements.clear();

    header_line_reader reader { device };
    QByteArray raw;
    bool continued = false;
    // The first line must match byte for byte, so "ply" followed by a carriage return is refused,
    // while later lines are trimmed and may carry one.
    if (!reader.next(raw, continued) || raw != QByteArrayLiteral("ply\n"))
        throw header_error(
            "Error while reading Ambrel Point Cloud file \"%1\": unexpected file header.", fileName);

    for (;;) {
        if (!reader.next(raw, continued))
            throw header_error("Error while reading Ambrel Point Cloud file \"%1\": the header ends before "
                               "its \"end_header\" line.",
                fileName);
        // The rest of an over-long line is never read as a line of its own: a long comment must not
        // be able to declare elements, properties or the format.
        if (continued)
            continue;
        const QString line = QString::fromUtf8(raw).trimmed();

        // Lines are told apart by how they begin. A line that fits none of the cases, such as
        // "obj_info", is passed over without an error.
        if (line.startsWith(QLatin1String("format"))) {
            if (line.contains(QLatin1String("ascii")))
                format = ascii;
            else if (line.contains(QLatin1String("binary_little_endian")))
                format = binary_little_endian;
            else if (line.contains(QLatin1String("binary_big_endian")))
                format = binary_big_endian;
            else
                throw header_error(
                    "Error while reading Ambrel Point Cloud file \"%1\": file format not known.", fileName);
        } else if (line.startsWith(QLatin1String("comment"))) {
            // Drops the seven letters of "comment" but keeps the blank after them.
            comments.append(line.mid(7));
        } else if (line.startsWith(QLatin1String("element"))) {
            // Empty parts are kept, so two blanks in a row shift the words: "element vertex  12"
            // has an empty third part and fails at the count.
            const QStringList parts = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
            if (parts.size() < 3)
                throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot interpret "
                                   "this line from the header: \"%2\".",
                    fileName, line);
            bool ok = false;
            ply_element element;
            element.name = parts[1];
            // A negative number converts without error here; read_layout refuses it later.
            element.count = parts[2].toLongLong(&ok, 10);
            if (!ok)
                throw QCoreApplication::translate("ambrel_importer",
                    "Error while reading Ambrel Point Cloud file \"%1\": cannot read size of element \"%2\" "
                    "from string \"%3\".")
                    .arg(fileName, parts[1], parts[2]);
            elements.push_back(std::move(element));
        } else if (line.startsWith(QLatin1String("property"))) {
            if (elements.empty())
                throw header_error("Error while reading Ambrel Point Cloud file \"%1\": detected string "
                                   "\"property\" before string \"element\" in the header.",
                    fileName);
            // The reference stays valid because nothing else is appended to the list while this
            // line is handled.
            auto& properties = elements.back().properties;
            properties.emplace_back();
            ply_property& property = properties.back();
            const QStringList parts = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
            if (parts.size() < 3)
                throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot interpret "
                                   "this line from the header: \"%2\".",
                    fileName, line);
            // The name is the last word in both forms: "property float x" gives "x", "property
            // list uchar int vertex_indices" gives "vertex_indices".
            property.name = parts.last();
            bool found = false;
            property.type = lookup_type(parts[1], found);
            if (!found)
                throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot recognize "
                                   "property type from this line: \"%2\".",
                    fileName, line);
            // A list line has at least five words: "property", "list", the length type, the item
            // type and the name.
            if (property.type == ply_list) {
                if (parts.size() < 5)
                    throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot interpret "
                                       "this property line from the header: \"%2\".",
                        fileName, line);
                property.count_type = lookup_type(parts[2], found);
                if (!found)
                    throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot recognize "
                                       "property type from this string: \"%2\".",
                        fileName, parts[2]);
                property.item_type = lookup_type(parts[3], found);
                if (!found)
                    throw header_error("Error while reading Ambrel Point Cloud file \"%1\": cannot recognize "
                                       "property type from this string: \"%2\".",
                        fileName, parts[3]);
            }
        } else if (line == QLatin1String("end_header")) {
            // The device now stands on the first byte after this line, which is where the data
            // section is read from.
            return;
        }
    }
}

// A "face" element at any place marks a mesh and wins over "vertex". The vertex element may stand
// anywhere here; read_layout is the one that asks for it to come first.
bool ply_header::is_point_cloud() const
{
    bool vertex = false;
    for (const auto& element : elements) {
        if (element.name == QLatin1String("face"))
            return false;
        if (element.name == QLatin1String("vertex"))
            vertex = true;
    }
    return vertex;
}

ply_importer::ply_importer() = default;

ply_importer::~ply_importer() = default;

bool ply_importer::open(const QString& path)
{
    // QFile must not be given another name while it is open.
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly))
        throw tr("Error while opening file \"%1\" for reading.").arg(path);
    // Failure is reported by the throw above, so true is the only value returned. m_header still
    // describes the previous file until read_header runs.
    return true;
}

void ply_importer::read_header()
{
    if (!m_file.isOpen())
        throw tr("Error while reading Ambrel Point Cloud header: no Ambrel Point Cloud file is opened.");
    // Makes a second call on the same open file start from the beginning again.
    if (m_file.pos() != 0)
        m_file.seek(0);
    m_header.parse(m_file, m_file.fileName());
}

} // namespace ambrel
