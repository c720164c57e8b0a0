// Plane segmentation files: any input is loaded as a segmentation file; what loads is saved again and
// must load back to the same planes, point lists and shapes.
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>
#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using zk::segmentation::cloud_to_planes_data;
using zk::segmentation::shape_on_plane;

namespace {

// Raw fuzz bytes are written to a file and loaded as a segmentation; a refused file ends the run
// quietly. A loaded one must have one region per plane with matching point counts, and must
// survive a save and a load into a second object, or the process aborts. The seed writer fills a
// single data object in stages and saves it after each. Paths are built from fixed names in the
// scratch folder, so later writes replace earlier ones.
QString c2p_fuzz_path(const char* name)
{
    return QString::fromStdString((zk::fuzz::scratch_folder() / name).string());
}

cloud_to_planes_data::result_plane c2p_fuzz_plane(double angle, double x, int count)
{
    // For angle 0.3, x 1.5 and count 8 this gives translation (1.5, 3, 0.5) and half extents 2.5
    // and 0.375. The stream operator fills the matrix row by row.
    cloud_to_planes_data::result_plane plane;
    plane.pose.linear() << std::cos(angle), 0.0, -std::sin(angle), 0.0, -1.0, 0.0, std::sin(angle), 0.0,
        std::cos(angle);
    plane.pose.translation() << x, 2.0 * x, 0.5;
    plane.half_extent_x = 1.0 + x;
    plane.half_extent_y = 0.25 * x;
    plane.points_count = count;
    return plane;
}

// Saves to one shared file name and returns the bytes at once, before the next seed overwrites
// them. The data object keeps this path afterwards.
std::string c2p_fuzz_saved(cloud_to_planes_data& data)
{
    const QString path = c2p_fuzz_path("seed.c2p");
    data.set_segmentation_filepath(path);
    if (!data.save())
        std::exit(1);
    return zk::fuzz::read_file(path.toStdString());
}

// Files written by the project's writer: empty, planes without and with shapes, a non-ASCII cloud path.
void write_cloud_to_planes_seeds(const std::filesystem::path& seeds)
{
    cloud_to_planes_data data;
    data.set_cloud_filepath(QStringLiteral("/scans/empty.rup"));
    zk::fuzz::write_seed(seeds, "no_planes", c2p_fuzz_saved(data));

    data.set_cloud_filepath(QStringLiteral("/scans/hall.rup"));
    for (int i = 0; i < 3; ++i) {
        // Gives 3, 8 and 13 points. The plane's count and its region's length must agree, because
        // the test aborts on a loaded file where they differ.
        const int count = 3 + 5 * i;
        data.m_result_planes.push_back(c2p_fuzz_plane(0.3 * i, 0.5 + i, count));
        std::vector<std::uint32_t> region;
        // Plane 1, for example, gets the indices 100, 103 and so on up to 121.
        for (int k = 0; k < count; ++k)
            region.push_back(static_cast<std::uint32_t>(100 * i + 3 * k));
        data.m_regions.push_back(region);
    }
    zk::fuzz::write_seed(seeds, "three_planes", c2p_fuzz_saved(data));

    // The three planes are still in the object, so this is one shape per plane, the case in which
    // c2p_fuzz_same compares shapes.
    data.m_shapes = { shape_on_plane::rectangle, shape_on_plane::triangle, shape_on_plane::other };
    data.set_cloud_filepath(QString::fromUtf8("/scans/\xc3\xa9tage \xe5\x9c\xb0\xe4\xb8\x8b.rup"));
    zk::fuzz::write_seed(seeds, "shapes_and_unicode_path", c2p_fuzz_saved(data));
}

bool c2p_fuzz_same(const cloud_to_planes_data& a, const cloud_to_planes_data& b)
{
    // Equal plane counts are settled here so that the loop can index both lists with one counter.
    if (a.cloud_filepath() != b.cloud_filepath() || a.m_regions != b.m_regions
        || a.m_result_planes.size() != b.m_result_planes.size())
        return false;
    for (std::size_t i = 0; i < a.m_result_planes.size(); ++i) {
        const auto& p = a.m_result_planes[i];
        const auto& q = b.m_result_planes[i];
        // Bitwise: NaNs in a damaged file must come back as they were.
        if (std::memcmp(p.pose.data(), q.pose.data(), 16 * sizeof(double)) != 0
            || std::memcmp(&p.half_extent_x, &q.half_extent_x, sizeof(double)) != 0
            || std::memcmp(&p.half_extent_y, &q.half_extent_y, sizeof(double)) != 0)
            return false;
    }
    // Shapes count only when the first object has one per plane. With three planes and no shapes,
    // the result is true whatever the second object holds.
    return a.m_shapes.size() != a.m_result_planes.size() || a.m_shapes == b.m_shapes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_cloud_to_planes_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const QString input = c2p_fuzz_path("input.c2p");
    zk::fuzz::write_file(input.toStdString(), std::string_view(reinterpret_cast<const char*>(bytes), size));
    cloud_to_planes_data data;
    data.set_segmentation_filepath(input);
    if (!data.load())
        return 0;
    // Must precede the loop below, which indexes the planes by region number.
    if (data.m_regions.size() != data.m_result_planes.size())
        std::abort();
    // A negative count becomes a huge unsigned value in the cast, so it fails this test too.
    for (std::size_t i = 0; i < data.m_regions.size(); ++i)
        if (data.m_regions[i].size() != static_cast<std::size_t>(data.m_result_planes[i].points_count))
            std::abort();

    const QString copy = c2p_fuzz_path("copy.c2p");
    data.set_segmentation_filepath(copy);
    if (!data.save())
        std::abort();
    // A fresh object, so nothing from the first load can hide data missing from the copy.
    cloud_to_planes_data again;
    again.set_segmentation_filepath(copy);
    if (!again.load() || !c2p_fuzz_same(data, again))
        std::abort();
    return 0;
}
