// The backpack camera preset's calibration JSON, loaded as the panorama dialog does: the input is the
// file; what the preset writes (one calibration file per camera in the project's images folder) is
// removed after each input.
#include "ambrel_camera_preset.h"

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QDir>
#include <QtWidgets/QApplication>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

QString& preset_images_folder()
{
    static QString folder;
    return folder;
}

// A calibration of five cameras as the backpack writes it (its values are JSON strings); a case
// replaces members of the cameras' parameters with overrides, given as JSON member texts.
std::string preset_calibration(const std::map<std::string, std::string>& overrides = {})
{
    std::map<std::string, std::string> members { { "deviceID_string", "\"AB:12\"" }, { "sensor width", "\"1280\"" },
        { "sensor height", "\"960\"" } };
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        members["D_" + n] = "\"[0.1, -0.2, 0.001, 0.002, 0.05]\"";
        members["K_" + n] = "\"[" + std::to_string(600 + i) + ", 0, 640; 0, " + std::to_string(610 + i) + ", 480; 0, 0, 1]\"";
        members["T_" + n] = "\"[1000, 0, 0]\"";
        members["R_" + n] = "\"[1, 0, 0; 0, 1, 0; 0, 0, 1]\"";
    }
    for (const auto& [key, value] : overrides)
        members[key] = value;
    std::string returned;
    for (const auto& [key, value] : members)
        returned += (returned.empty() ? "" : ",\n      ") + ("\"" + key + "\": " + value);
    return "{\"acquisitionConfiguration\": {\n  \"SensorsManager-Parameters\": {\"Velodyne-IMU-Camera\": {\"Occam-Parameters\": "
           "{\"pose_Camera_wrt_centralRef\": \"{\\\"rotation\\\": [1, 0, 0, 0, 1, 0, 0, 0, 1], \\\"translation\\\": "
           "[0, 0, 0.5]}\"}}},\n  \"VelodyneIMU\": {\"OccamReturnParameters\": {\n      "
        + returned + "}}}}\n";
}

void write_preset_seeds(const std::filesystem::path& seeds)
{
    const std::string whole = preset_calibration();
    zk::fuzz::write_seed(seeds, "five_cameras.json", whole);
    // Damaged calibrations: cut inside the document and inside a matrix, a wrong root, members of the
    // wrong type, matrices of the wrong shape, a short distortion and sizes that are not numbers.
    zk::fuzz::write_seed(seeds, "damaged_cut_half.json", whole.substr(0, whole.size() / 2));
    zk::fuzz::write_seed(seeds, "damaged_cut_matrix.json", whole.substr(0, whole.find("K_3") + 12));
    zk::fuzz::write_seed(seeds, "damaged_array_root.json", "[" + whole + "]");
    zk::fuzz::write_seed(seeds, "damaged_types.json",
        preset_calibration({ { "K_0", "600" }, { "D_1", "[0.1, 0.2]" }, { "sensor width", "true" } }));
    zk::fuzz::write_seed(seeds, "damaged_shapes.json",
        preset_calibration({ { "K_2", "\"[1, 0, 0; 0, 1, 0]\"" }, { "R_4", "\"[1, 0; 0, 1; 0, 0, 1; 1]\"" },
            { "T_1", "\"[1, 2]\"" } }));
    zk::fuzz::write_seed(seeds, "damaged_short_distortion.json", preset_calibration({ { "D_3", "\"[0.1, 0.2]\"" } }));
    zk::fuzz::write_seed(seeds, "damaged_sizes.json",
        preset_calibration({ { "sensor width", "\"wide\"" }, { "sensor height", "\"\"" }, { "deviceID_string", "\"../../x\"" } }));
    zk::fuzz::write_seed(seeds, "damaged_pose.json",
        preset_calibration({}).replace(whole.find("rotation"), 8, "rotatiox"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_preset_seeds);
    // A project of its own in a folder of this process, whose images folder receives the calibrations.
    static const std::filesystem::path project = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zk_preset_fuzz_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(project, ec);
    });
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((project / "data").string()));
    auto* app = new zk_application(QStringLiteral("Lumora Fuzz"), QStringLiteral("QuorvexFuzz"),
        QStringLiteral("example.org"), {});
    app->setCurrentProject(QString::fromStdString((project / "site.lum").string()));
    preset_images_folder() = app->getFolderPath(W5::Images);
    QDir().mkpath(preset_images_folder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::filesystem::path file = zk::fuzz::scratch_folder() / "calibration.json";
    zk::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes), size));
    AmbrelPreset preset;
    (void)preset.loadCalibration(QString::fromStdString(file.string()), 0);
    QDir images(preset_images_folder());
    for (const QString& name : images.entryList({ QStringLiteral("*.cal") }, QDir::Files))
        images.remove(name);
    return 0;
}
