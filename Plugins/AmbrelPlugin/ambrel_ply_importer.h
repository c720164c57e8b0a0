#pragma once
// Reader of the backpack's PLY point clouds: binary little-endian files whose vertex element has one
// of ten fixed property lists, read in large chunks of whole records and optionally merged by voxel.

#include <QtCore/QFile>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class QIODevice;
class ImportCallbackHandler;
class UnstructuredPointCloud;

namespace ambrel {

enum ply_format : std::int32_t {
    ascii = 0,
    binary_big_endian = 1,
    binary_little_endian = 2,
    undefined = 3,
};

enum ply_type : std::int32_t {
    ply_char = 0,
    ply_uchar = 1,
    ply_short = 2,
    ply_ushort = 3,
    ply_int = 4,
    ply_uint = 5,
    ply_float = 6,
    ply_double = 7,
    ply_list = 8,
};

// Keyword to type code: the fifteen keywords of the format ("char", "int8", ... "list"), and no
// others ("float32" is not a type here). Built once, read-only afterwards.
const std::map<QString, std::int32_t>& ply_type_table();

struct ply_property
{
    QString name;
    std::int32_t type = ply_char;
    std::int32_t count_type = 0; // of a list's length field; 0 when not a list
    std::int32_t item_type = 0; // of a list's items; 0 when not a list
};

struct ply_element
{
    QString name;
    std::int64_t count = 0;
    std::vector<ply_property> properties;
};

struct ply_header
{
    std::int32_t format = undefined;
    QStringList comments;
    std::vector<ply_element> elements;

    // Reads header lines from the device's position up to and including "end_header". Throws the
    // translated message as a QString; %1 of the messages is fileName.
    void parse(QIODevice& device, const QString& fileName);
    // A "vertex" element and no "face" element.
    bool is_point_cloud() const;
};

// The ten vertex property lists the backpack writes (letters: n normal, rgb colour, t timestamp,
// r reflectance, h hit count, d distance, c confidence).
enum class ply_vertex_layout {
    xyz,
    xyz_n,
    xyz_rgb,
    xyz_rgb_d,
    xyz_r_t,
    xyz_n_rgb,
    xyz_n_rgb_t,
    xyz_n_rgb_t_r_c,
    xyz_n_rgb_t_r_h_d,
    xyz_n_rgb_t_r_h_d_c,
};

// The layout whose property list the element has exactly, in the order tried by the reader.
std::optional<ply_vertex_layout> match_vertex_layout(const ply_element& vertex);
// Bytes of one packed record of the layout, and whole records per chunk (2^29 bytes at most).
int record_size(ply_vertex_layout layout);
std::int64_t records_per_chunk(ply_vertex_layout layout);

// Each value times the single-precision constant nearest to 1/255, in parallel.
void scale_reflectance(float* first, float* last);
// Each channel rounded half away from zero, its low eight bits kept, in parallel.
void colours_to_bytes(const float* first, const float* last, std::uint8_t* out);
// FNV-1a hash of the voxel indices as the reader's voxel map keys them.
std::uint64_t voxel_key_hash(std::int32_t x, std::int32_t y, std::int32_t z);

class ply_importer : public QObject
{
    Q_OBJECT

public:
    ply_importer();
    ~ply_importer() override;

    // Opens the file read-only (closing a previous one); throws the message when it cannot.
    bool open(const QString& path);
    // Parses the header from offset 0; the file is then positioned at the data section.
    void read_header();

    // Reads the cloud and hands it to handler->handleImportedModel; failures are reported here
    // (logged, and shown in a GUI run) and never thrown. Only "LayersToImport" of options is read.
    void read_point_cloud(const QString& path, ImportCallbackHandler* handler, const QVariantMap& options,
        const std::optional<float>& voxelSize);
    // The odometer-changes map: points with a "Changes" layer, handed on like a cloud.
    void import_track_odo_file(
        const QString& path, ImportCallbackHandler* handler, const std::optional<float>& voxelSize);

    // A new cloud (caller owns) of the header's vertex records, or null when the vertex layout is none
    // of the ten. Throws the read failures. The header must have been read.
    UnstructuredPointCloud* read_known_layout(
        ImportCallbackHandler* handler, const std::optional<float>& voxelSize);
    UnstructuredPointCloud* read_changes_layout(
        ImportCallbackHandler* handler, const std::optional<float>& voxelSize);

    const ply_header& header() const { return m_header; }

private:
    // Logs the header facts (comments, count, format) shared by both imports; throws when the file
    // holds no point cloud or no records.
    void report_header(const QString& path);
    // Opens, reads the header and reads the cloud; null (logged) when the format or layout is not read.
    UnstructuredPointCloud* read_file(const QString& path, ImportCallbackHandler* handler,
        const std::optional<float>& voxelSize, bool changes);
    UnstructuredPointCloud* read_layout(
        ImportCallbackHandler* handler, const std::optional<float>& voxelSize, bool changes);

    QFile m_file;
    ply_header m_header;
};

} // namespace ambrel
