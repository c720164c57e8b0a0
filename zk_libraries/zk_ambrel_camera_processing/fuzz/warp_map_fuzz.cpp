// Warp maps: header, JSON and planes read, then applied to a small image.
#include <zk_ambrel_camera_processing/image_warper.hpp>
#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QtEndian>
#include <QtGui/QImage>

#include <cstdint>
#include <cstdlib>
#include <string>

using zk::ambrel_camera_processing::image_warper;

namespace {

// The project has no writer of warp maps (they come with the camera); these follow the format the
// reader documents: "warpmap", the JSON length (int32 LE), the JSON header, float32 planes.
std::string warp_map_bytes(int width, int height, int depth, const char* version = "1.0")
{
    const std::string json = "{\"version\": \"" + std::string(version)
        + "\", \"dataformat\": \"<f4\", \"height\": " + std::to_string(height)
        + ", \"width\": " + std::to_string(width) + ", \"depth\": " + std::to_string(depth) + "}";
    std::string out = "warpmap";
    char length[4];
    qToLittleEndian<qint32>(qint32(json.size()), length);
    out.append(length, 4);
    out += json;
    for (int plane = 0; plane < depth; ++plane)
        for (int i = 0; i < width * height; ++i) {
            const float value = plane == 0 ? float(i % width) * 1.5f : float(i / width) * 0.75f;
            char b[4];
            qToLittleEndian<float>(value, b);
            out.append(b, 4);
        }
    return out;
}

void write_warp_map_seeds(const std::filesystem::path& folder)
{
    zk::fuzz::write_seed(folder, "two_planes", warp_map_bytes(6, 4, 2));
    zk::fuzz::write_seed(folder, "one_plane", warp_map_bytes(3, 5, 1));
    zk::fuzz::write_seed(folder, "other_version", warp_map_bytes(2, 2, 2, "1.1"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_warp_map_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto path = zk::fuzz::scratch_folder() / "camera.warpmap";
    zk::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes), size));
    image_warper warper(path);
    if (!warper.validate() || !warper.read_warpmap())
        return 0;
    QImage image(5, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    (void)warper.apply_warpmap(image);
    return 0;
}
