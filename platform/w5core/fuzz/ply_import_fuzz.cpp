// PLY files: read by the core's import, every layer read, a mesh made of the faces; whatever the
// import accepts is written back by the PLY export and must read back with as many points as were
// drawable.
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

QString ply_fuzz_path(const std::filesystem::path& folder, const char* name)
{
    return QString::fromStdString((folder / name).string());
}

// A cloud with normals, colours and one-float layers, some named like core layers.
std::unique_ptr<UnstructuredPointCloud> seed_cloud(std::uint32_t n, double shift)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(n);
    float* xyz = cloud->points();
    // Coordinates repeat after eleven floats and run from -2 to 3 in steps of 0.5, values that a
    // float and a short decimal text both hold exactly.
    for (std::uint32_t i = 0; i < 3 * n; ++i)
        xyz[i] = float(i % 11) * 0.5f - 2.0f;
    const std::pair<QString, QString> layers[] = { { layername::INCLINATION, QStringLiteral("3f") },
        { layername::COLOR, QStringLiteral("3b") }, { layername::REFLECTANCE, QStringLiteral("1f") },
        { QStringLiteral("Scan angle"), QStringLiteral("1f") }, { layername::ambrel::TIMESTAMPS, QStringLiteral("1f") } };
    for (const auto& [name, tag] : layers) {
        auto* layer = new ColorType(name, tag);
        cloud->addColor(layer);
        // Fills the layer by bytes first, with the pattern wrapping at 256: 3, 32, 61 and so on.
        // For the colour layer this is the final content.
        auto* bytes = static_cast<std::uint8_t*>(layer->readData());
        for (std::uint32_t i = 0; i < n * layer->dataTypeSize(); ++i)
            bytes[i] = std::uint8_t(i * 29 + 3);
        // Raw bytes would make arbitrary floats, so float layers are overwritten with multiples of
        // 0.125 from 0 to 0.75. Five points of a 3f layer take 15 of them.
        if (tag.endsWith(QLatin1Char('f'))) {
            auto* values = static_cast<float*>(layer->readData());
            for (std::uint32_t i = 0; i < n * layer->dataTypeSize() / 4; ++i)
                values[i] = float(i % 7) * 0.125f;
        }
    }
    cloud->computeBoundingBox();
    if (shift != 0) {
        Eigen::Affine3d pose = Eigen::Affine3d::Identity();
        // The large offset goes into the double pose, not into the points: near 4.5e5 a float
        // moves in steps of 1/32.
        pose.translation() = Eigen::Vector3d(shift, -shift, 12.0);
        cloud->safeSetGlobalModelViewMatrix(pose);
    }
    return cloud;
}

void write_ply_seeds(const std::filesystem::path& seeds)
{
    const auto folder = zk::fuzz::scratch_folder();
    // One file serves all variants: it is written, read into a seed and overwritten by the next
    // round.
    const QString path = ply_fuzz_path(folder, "seed.ply");
    struct variant
    {
        const char* name;
        int storage;
        bool colour;
        bool enriched;
        bool global;
    };
    // Storage 1 is the binary form and 0 the ascii one, as in the options of the fuzz target
    // below.
    const variant variants[] = { { "binary_points", 1, false, false, false },
        { "ascii_points", 0, false, false, false }, { "binary_normals_colour_layers", 1, true, true, false },
        { "ascii_normals_colour_layers", 0, true, true, false }, { "binary_global", 1, false, false, true },
        { "ascii_global_layers", 0, true, true, true } };
    for (const variant& v : variants) {
        auto cloud = seed_cloud(5, v.global ? 4.5e5 : 0.0);
        QVariantMap options;
        options.insert(QStringLiteral("StorageMode"), v.storage);
        options.insert(QStringLiteral("ExportColor"), v.colour);
        options.insert(QStringLiteral("ColorIndex"), layername::COLOR);
        options.insert(QStringLiteral("EnrichedPLYforAmbrel"), v.enriched);
        options.insert(QStringLiteral("ExportGlobalCoordinates"), v.global);
        if (!PlyExportFilter::write(*cloud, path, options))
            std::exit(1);
        zk::fuzz::write_seed(seeds, v.name, zk::fuzz::read_file(folder / "seed.ply"));
    }
    // Layouts the export does not write: big-endian doubles, a short colour, an int layer and a face
    // list before a comment and another element; an ascii square of two faces.
    std::string be = "ply\nformat binary_big_endian 1.0\ncomment scanner\nelement vertex 3\n"
                     "property double x\nproperty double y\nproperty double z\nproperty ushort red\n"
                     "property ushort green\nproperty ushort blue\nproperty int16 intensity\n"
                     "element face 1\nproperty list uchar int vertex_indices\n"
                     "element camera 1\nproperty float focal\nend_header\n";
    // Appends the low size bytes of bits, highest first: 100 in two bytes gives 00 64 in
    // hexadecimal, on a host of either byte order.
    const auto put_be = [&be](std::uint64_t bits, int size) {
        for (int i = size - 1; i >= 0; --i)
            be.push_back(char((bits >> (8 * i)) & 0xff));
    };
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            const double value = 1.5 * i - 0.25 * c;
            std::uint64_t bits = 0;
            // Copies the bit pattern of the double; a numeric cast would store the truncated
            // integer.
            std::memcpy(&bits, &value, sizeof bits);
            put_be(bits, 8);
        }
        for (int c = 0; c < 3; ++c)
            put_be(std::uint64_t(4096 * (i + c)), 2);
        put_be(std::uint64_t(100 + i), 2);
    }
    // The face record: a one-byte count of 3, then the indices 0, 1 and 2 in four bytes each, in
    // the layout the header's list property declares.
    put_be(3, 1);
    for (int k = 0; k < 3; ++k)
        put_be(std::uint64_t(k), 4);
    // The camera's focal value, the bit pattern of the float 1.0. The header promises this
    // element, so the data must carry it.
    put_be(0x3f800000, 4);
    zk::fuzz::write_seed(seeds, "big_endian_faces_camera", be);
    // Properties whose names differ only after a NUL byte: read in time linear in their number.
    std::string alike = "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
                        "property float y\nproperty float z\n";
    constexpr int alike_names = 2500;
    // The NUL is added as a one-character string because a C string literal would end at it. Read
    // as C strings, these names are all empty and so alike.
    for (int i = 0; i < alike_names; ++i)
        alike += "property char " + std::string(1, '\0') + std::to_string(i) + "\n";
    alike += "end_header\n";
    for (int v = 0; v < 2; ++v) {
        const float xyz[3] = { float(v), 1.0f, 2.0f };
        // The floats are copied in the host's byte order, which has to be little-endian to agree
        // with the header. Each vertex takes 12 bytes for them and 2500 for the one-byte
        // properties.
        alike.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        for (int i = 0; i < alike_names; ++i)
            alike.push_back(char(i % 100));
    }
    zk::fuzz::write_seed(seeds, "timeout-names_alike_after_a_nul", alike);
    // The list counts differ, 3 and then 4, so one face is a triangle and the other a
    // quadrilateral.
    zk::fuzz::write_seed(seeds, "ascii_square_faces",
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nproperty uchar red\nproperty uchar green\n"
        "property uchar blue\nelement face 2\nproperty list uchar uint vertex_indices\nend_header\n"
        "0 0 0 0 0 1 255 0 0\n1 0 0 0 0 1 0 255 0\n1 1 0 0 0 1 0 0 255\n0 1 0 0 0 1 9 9 9\n"
        "3 0 1 2\n4 0 1 2 3\n");
}

[[noreturn]] void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Headers of tens of thousands of properties: as large as the reader takes a header.
    zk::fuzz::default_max_len(argc, argv, std::size_t(1) << 20);
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_ply_seeds);
    return 0;
}

// Runs import, layers, meshes, export and import again on one input. A refusal by the first import
// is a normal end; after it, a refusal by the export or by the second import aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::scratch_folder();
    zk::fuzz::unpack({});
    const auto file = folder / "input.ply";
    zk::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes), size));
    auto content = PlyImportFilter::read(QString::fromStdString(file.string()));
    if (!content)
        return 0;
    UnstructuredPointCloud& cloud = *content->cloud;
    // The results are dropped: what matters is that reading the layers of an accepted cloud works.
    for (int i = 0; i < cloud.getNumColors(); ++i)
        (void)cloud.getColor(i)->readData();
    if (!content->triangles.empty())
        (void)PlyImportFilter::meshesOf(*content);

    if (cloud.getNumPoints() == 0)
        return 0; // nothing to write back
    const QString back = ply_fuzz_path(folder, "back.ply");
    QVariantMap options;
    options.insert(QStringLiteral("EnrichedPLYforAmbrel"), true);
    // Colour is requested when the cloud has the layer that ColorIndex names, so the export is not
    // asked for a missing one.
    options.insert(QStringLiteral("ExportColor"), cloud.findColor(layername::COLOR) != nullptr);
    options.insert(QStringLiteral("ColorIndex"), layername::COLOR);
    // An even input size selects binary and an odd one ascii, so both forms are reached: 1000
    // bytes give 1, 1001 give 0.
    options.insert(QStringLiteral("StorageMode"), size % 2 == 0 ? 1 : 0);
    const auto written = PlyExportFilter::write(cloud, back, options);
    if (!written)
        fail("the export refused what the import read", written.error());
    const auto reread = PlyImportFilter::read(back);
    if (!reread)
        fail("the import refused what the export wrote", reread.error());
    // The export writes the drawable points (a point with a NaN coordinate is not).
    std::uint32_t drawable = 0;
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        drawable += cloud.isPointDrawable(i) ? 1 : 0;
    // Compared with the drawable count, not with getNumPoints() of the first cloud: five points of
    // which one has a NaN must come back as four.
    if (reread->cloud->getNumPoints() != drawable)
        fail("the export changed the number of points", QString::number(reread->cloud->getNumPoints()));
    return 0;
}
