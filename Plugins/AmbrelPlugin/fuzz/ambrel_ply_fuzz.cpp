// The backpack's PLY clouds and odometer-change maps: one file, read as a cloud (whole and merged by
// voxel with a layer selection) and as a changes map; every layer of what the reader hands over is
// read to its end.
#include "ambrel_ply_importer.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/CallbackHandlers.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads every byte the cloud claims to hold, so that a layer shorter than its point count shows.
class reading_handler : public ImportCallbackHandler
{
public:
    TreeItem* handleImportedModel(QObject* object, bool, TreeItem*) override
    {
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(object);
        if (!cloud)
            std::abort();
        const std::uint32_t n = cloud->getNumPoints();
        const float* xyz = cloud->points();
        for (std::uint32_t i = 0; i < 3 * n; ++i)
            sum += xyz[i];
        for (int c = 0; c < cloud->getNumColors(); ++c) {
            ColorType* layer = cloud->getColor(c);
            // Every layer holds a value for every point.
            if (layer->getNumPoints() != n)
                std::abort();
            const auto* bytes = static_cast<const std::uint8_t*>(layer->readData());
            const std::size_t size = std::size_t(layer->getNumPoints()) * layer->dataTypeSize();
            for (std::size_t i = 0; i < size; ++i)
                sum += bytes[i];
        }
        return nullptr;
    }
    double sum = 0.0;
};

// The vertex properties of the backpack's layouts, letter by letter as the layouts are named.
struct ply_field
{
    const char* name;
    const char* type;
    int width;
};

const std::vector<ply_field>& fields_of(char letter)
{
    static const std::vector<ply_field> xyz { { "x", "float", 4 }, { "y", "float", 4 }, { "z", "float", 4 } };
    static const std::vector<ply_field> n { { "nx", "float", 4 }, { "ny", "float", 4 }, { "nz", "float", 4 } };
    static const std::vector<ply_field> rgb { { "red", "uchar", 1 }, { "green", "uchar", 1 }, { "blue", "uchar", 1 } };
    static const std::vector<ply_field> t { { "timestamp", "double", 8 } };
    static const std::vector<ply_field> r { { "reflectance", "uchar", 1 } };
    static const std::vector<ply_field> h { { "hitCount", "int", 4 } };
    static const std::vector<ply_field> d { { "distance", "float", 4 } };
    static const std::vector<ply_field> c { { "confidence", "float", 4 } };
    switch (letter) {
    case 'n': return n;
    case 'g': return rgb;
    case 't': return t;
    case 'r': return r;
    case 'h': return h;
    case 'd': return d;
    case 'c': return c;
    default: return xyz;
    }
}

// A file of the layout (letters after the coordinates: n normal, g colour, t time, r reflectance,
// h hits, d distance, c confidence) with count records of varied values.
std::string ply_of(const std::string& letters, int count, const char* format = "binary_little_endian",
    int declared = -1)
{
    std::vector<ply_field> props = fields_of('x');
    for (char l : letters)
        for (const ply_field& f : fields_of(l))
            props.push_back(f);
    std::string out = "ply\nformat " + std::string(format) + " 1.0\ncomment written for the corpus\n";
    out += "element vertex " + std::to_string(declared < 0 ? count : declared) + "\n";
    for (const ply_field& f : props)
        out += "property " + std::string(f.type) + " " + f.name + "\n";
    out += "end_header\n";
    for (int i = 0; i < count; ++i)
        for (const ply_field& f : props) {
            const double v = (i % 7) * 0.37 - 1.0 + (f.name[0] == 'y' ? 0.5 * i : 0.0);
            char bytes[8] = {};
            if (f.width == 1) {
                bytes[0] = char(i % 3 == 0 ? 0 : 40 * i + 7 * f.name[0]);
            } else if (std::string(f.type) == "double") {
                const double t = 1.7e9 + i * 0.01;
                std::memcpy(bytes, &t, 8);
            } else if (std::string(f.type) == "int") {
                const std::int32_t k = i % 4;
                std::memcpy(bytes, &k, 4);
            } else {
                const float x = float(v);
                std::memcpy(bytes, &x, 4);
            }
            out.append(bytes, std::size_t(f.width));
        }
    return out;
}

void write_ambrel_ply_seeds(const std::filesystem::path& seeds)
{
    // The ten layouts of the backpack, and the odometer-change map (the "rgb_d" layout).
    for (const char* layout : { "", "n", "g", "gd", "rt", "ng", "ngt", "ngtrc", "ngtrhd", "ngtrhdc" })
        zk::fuzz::write_seed(seeds, std::string("layout_xyz") + layout, ply_of(layout, 9));
    zk::fuzz::write_seed(seeds, "ascii_header", ply_of("g", 0, "ascii", 3) + "1 2 3 4 5 6\n");
    zk::fuzz::write_seed(seeds, "big_endian", ply_of("n", 3, "binary_big_endian"));
    std::string cut = ply_of("ngtrhdc", 5);
    cut.resize(cut.size() - 30);
    zk::fuzz::write_seed(seeds, "records_cut", cut);
    std::string faces = ply_of("", 3);
    faces.insert(faces.find("end_header"), "element face 1\nproperty list uchar int vertex_indices\n");
    zk::fuzz::write_seed(seeds, "with_faces", faces + std::string("\x03\0\0\0\0\1\0\0\0\2\0\0\0", 13));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QCoreApplication(*argc, *argv);
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_ambrel_ply_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto path = zk::fuzz::scratch_folder() / "cloud.ply";
    zk::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes), size));
    const QString file = QString::fromStdString(path.string());
    reading_handler handler;
    {
        ambrel::ply_importer importer;
        importer.read_point_cloud(file, &handler, {}, std::nullopt);
    }
    {
        ambrel::ply_importer importer;
        const QVariantMap options { { QStringLiteral("LayersToImport"),
            QStringList { QStringLiteral("Color"), QStringLiteral("Timestamps") } } };
        importer.read_point_cloud(file, &handler, options, 0.25f);
    }
    {
        ambrel::ply_importer importer;
        importer.import_track_odo_file(file, &handler, 0.5f);
    }
    return 0;
}
