// The target detector's parameter file ("TargetsDetectorParameters.xml" in its per-user folder, or
// the same text kept in the pre-processing settings): read both ways, then the detection run with it
// on a small wall scan with one printed disc, as a user's pre-processing would run it.
#include <zk_algorithms/features/targets_detector.hpp>
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/GridPointCloud.h>

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

using zk::features::targets_detector;

namespace {

constexpr int wall_columns = 90, wall_rows = 60;
constexpr float wall_pitch = 0.002f;

// A flat wall 4 m away seen as a grid, white with one black disc of 6 cm.
std::unique_ptr<GridPointCloud> disc_wall(const std::filesystem::path& folder)
{
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->setName(QStringLiteral("wall"));
    cloud->resize(wall_columns, wall_rows);
    float* p = cloud->points();
    for (int r = 0; r < wall_rows; ++r)
        for (int c = 0; c < wall_columns; ++c) {
            float* at = p + 3 * std::size_t(r * wall_columns + c);
            at[0] = -0.1f + c * wall_pitch;
            at[1] = 0.06f - r * wall_pitch;
            at[2] = 4.0f;
        }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    QImage image(wall_columns, wall_rows, QImage::Format_RGB32);
    image.fill(qRgb(235, 235, 235));
    for (int r = 0; r < wall_rows; ++r)
        for (int c = 0; c < wall_columns; ++c)
            if (std::hypot(c - 45.3f, r - 30.6f) <= 0.06f / wall_pitch / 2.0f)
                image.setPixel(c, r, qRgb(20, 20, 20));
    cloud->addColorFromImage(image, "Color", true);
    cloud->setFilePath(QString::fromStdString((folder / "wall.rgp").string()));
    return cloud;
}

QString parameters_path()
{
    return QDir(targets_detector::debug_folder()).filePath(QStringLiteral("TargetsDetectorParameters.xml"));
}

// Parameter files as the detector tests write them, and one with every attribute the reader knows.
void write_detector_seeds(const std::filesystem::path& seeds)
{
    zk::fuzz::write_seed(seeds, "declared", "<?xml version=\"1.0\"?>\n<P edgesThresh=\"80\" gain=\"1.5\" debugMode=\"true\"/>");
    zk::fuzz::write_seed(seeds, "bare", "<P edgesThresh=\"80\"/>");
    zk::fuzz::write_seed(seeds, "not_numbers", "<P debugMode=\"True\" bias=\"abc\"/>");
    zk::fuzz::write_seed(seeds, "every_attribute",
        "<TargetsDetectorParameters debugMode=\"false\" edgesThresh=\"60\" edgesMult=\"2.5\" "
        "diameterToleranceHigh=\"0.1\" diameterToleranceLow=\"0.03\" approximationError=\"2.5\" minPoints=\"5\" "
        "varianceThreshold=\"10\" meanThreshold=\"46\" gain=\"1\" bias=\"30\"/>");
    zk::fuzz::write_seed(seeds, "strong_edges", "<?xml version=\"1.0\"?>\n<P edgesThresh=\"2000\"/>");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The per-user folder of the detector lies in a data home of this process.
    static const std::filesystem::path home = [] {
        auto folder = std::filesystem::temp_directory_path() / ("targets-detector-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder;
    }();
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.string()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(*argc, *argv);
    QStandardPaths::setTestModeEnabled(false);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_detector_seeds);
    QDir().mkpath(targets_detector::debug_folder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    targets_detector::parameters kept;
    (void)targets_detector::read_parameters(QString::fromUtf8(text.data(), int(text.size())), kept);
    zk::fuzz::write_file(parameters_path().toStdString(), text);
    const auto folder = zk::fuzz::scratch_folder();
    auto cloud = disc_wall(folder);
    targets_detector::parameters p;
    p.cloud = cloud.get();
    p.diameters = { 0.06f };
    targets_detector detector;
    (void)detector.process(p);
    return 0;
}
