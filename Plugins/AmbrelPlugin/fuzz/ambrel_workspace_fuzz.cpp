// The backpack's desktop workspace: a bundle of its document "ws_info.json", of one export's files
// ("info.json" and the clouds and trajectories it names) and of the first acquisition's files
// (entries "acquisition/<name>": "config.json", the camera data files, "timestamps.log" of the
// single-shot folder, the calibrations and the tags), laid out as a workspace folder with the export
// under "exports/lumora/" and the acquisition under "acquisitions/00001/". The workspace is opened
// read-only, the export loaded and described as the import dialogs do, which probes the
// acquisition's cameras.
#include "AmbrelProject.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtWidgets/QApplication>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string workspace_entities(const char* kind, const char* entry, const std::vector<std::string>& elements)
{
    std::string out = std::string("\"") + kind + "\": {\"entities\": {\"array\": [";
    for (std::size_t i = 0; i < elements.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"" + entry + "\": " + elements[i] + "}";
    return out + "]}}";
}

std::string workspace_document(const char* version)
{
    std::vector<std::string> trajectories, clouds, views, instances;
    for (int i = 0; i < 3; ++i) {
        trajectories.push_back("{\"guid\": " + std::to_string(10 + i) + ", \"acquisition\": " + std::to_string(1 + i / 2)
            + ", \"label\": \"walk " + std::to_string(i) + "\", \"start\": 0, \"end\": 100}");
        clouds.push_back("{\"guid\": " + std::to_string(20 + i) + ", \"label\": \"pc\", \"initialPose\": "
            "\"[0;0;0;0;0;0]\", \"gravityR\": \"[0;0;0;0;0;0]\", \"originalFile\": \"x.ply\"}");
        views.push_back("{\"guid\": " + std::to_string(30 + i) + ", \"pointCloud\": " + std::to_string(20 + i)
            + ", \"label\": \"v\", \"dPose\": \"[0;0;1;0;0;0.2]\"}");
        instances.push_back("{\"guid\": " + std::to_string(40 + i) + ", \"pointCloudView\": " + std::to_string(30 + i)
            + ", \"label\": \"i\", \"pose\": \"[1;0;0;0.1;0;0]\"}");
    }
    const std::string arrays = workspace_entities("acquisitions", "acquisition",
                                   { "{\"guid\": 1, \"label\": \"Morning\"}", "{\"guid\": 2, \"label\": \"Noon\"}" })
        + ", " + workspace_entities("trajectories", "trajectory", trajectories) + ", "
        + workspace_entities("pointClouds", "pointCloud", clouds) + ", "
        + workspace_entities("pointCloudViews", "pointCloudView", views) + ", "
        + workspace_entities("pointCloudInstances", "pointCloudInstance", instances) + ", "
        + workspace_entities("loops", "loops",
            { "{\"guid\": 50, \"label\": \"closure\", \"inputPointCloudInstances\": \"[40;41;42]\", "
              "\"inputTrajectories\": \"[10;11;12]\", \"outputPointCloudInstances\": \"[40;41;42]\", "
              "\"outputTrajectories\": \"[10;11;12]\"}" });
    return std::string("{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"") + version
        + "\", \"databaseVersion\": \"2.0\", \"lastId\": 50, " + arrays + ", \"masks\": []}}";
}

std::string export_walk(int acquisition, int trajectory)
{
    return "{\"guidAcquisition\": " + std::to_string(acquisition) + ", \"guidTrajectory\": " + std::to_string(trajectory) + "}";
}

// Workspaces in the shapes of the export tests: a global optimisation over three walks and three
// static clouds with the files it names, a single walk, and a document of a refused version.
void write_workspace_seeds(const std::filesystem::path& seeds)
{
    const std::string ws = workspace_document("2.5.0.0");
    const std::string global = "{\"loopsId\": 50, \"trajectories\": [" + export_walk(1, 10) + ", " + export_walk(1, 11)
        + ", " + export_walk(2, 12) + "], \"pointClouds\": [{\"guidInstance\": 40, \"guidScan\": 20}, "
        "{\"guidInstance\": 41, \"guidScan\": 21}, {\"guidInstance\": 42, \"guidScan\": 9}]}";
    zk::fuzz::write_seed(seeds, "global_optimization",
        zk::fuzz::write_bundle({ { "ws_info.json", ws }, { "info.json", global }, { "10.ply", "x" }, { "10.txt", "x" },
            { "11.ply", "x" }, { "11_moving.ply", "x" }, { "12.txt", "x" } }));
    zk::fuzz::write_seed(seeds, "single_trajectory",
        zk::fuzz::write_bundle({ { "ws_info.json", ws },
            { "info.json", "{\"loopsId\": -1, \"trajectories\": [" + export_walk(2, 12) + "]}" }, { "12.ply", "x" } }));
    // The acquisition of the walks: a configuration naming the QK8 camera (JSON with comments), a
    // streaming and a single-shot camera with a calibration; then damaged configurations (cut, of
    // the wrong types, a root array) with the old-model files.
    const std::string qk8 = "// written by the backpack\n{\"acquisitionConfiguration\": {\"SensorsManager-Parameters\": "
        "{\"Velodyne-IMU-Camera\": {\"StreamingCamera-Parameters\": {\"name of camera device\": \"Quorvex QK8\"}}}}}";
    zk::fuzz::write_seed(seeds, "acquisition_cameras",
        zk::fuzz::write_bundle({ { "ws_info.json", ws }, { "info.json", global }, { "10.ply", "x" },
            { "acquisition/config.json", qk8 }, { "acquisition/camera.scamraw", "x" },
            { "acquisition/timestamps.log", "a.jpg,1\n" }, { "acquisition/calibration.json", "{}" } }));
    zk::fuzz::write_seed(seeds, "damaged_acquisition_config",
        zk::fuzz::write_bundle({ { "ws_info.json", ws }, { "info.json", global },
            { "acquisition/config.json", qk8.substr(0, qk8.size() / 2) }, { "acquisition/camera.cameraraw", "" },
            { "acquisition/AmbrelCamera.timestamps.log", "" }, { "acquisition/calibration.cal", "x" } }));
    zk::fuzz::write_seed(seeds, "damaged_acquisition_types",
        zk::fuzz::write_bundle({ { "ws_info.json", ws }, { "info.json", global },
            { "acquisition/config.json", "{\"acquisitionConfiguration\": {\"SensorsManager-Parameters\": "
                "{\"Velodyne-IMU-Camera\": {\"StreamingCamera-Parameters\": {\"name of camera device\": 8}}}}}" },
            { "acquisition/camera.scamraw", "" } }));
    zk::fuzz::write_seed(seeds, "damaged_acquisition_root",
        zk::fuzz::write_bundle({ { "ws_info.json", ws }, { "info.json", global },
            { "acquisition/config.json", "[/* */ " + qk8 + "]" }, { "acquisition/timestamps.log", "x" } }));
    zk::fuzz::write_seed(seeds, "refused_version",
        zk::fuzz::write_bundle({ { "ws_info.json", workspace_document("2.7.0.1") }, { "info.json", global } }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_workspace_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto root = zk::fuzz::unpack({});
    const auto workspace = root / "ws";
    const auto exported = workspace / "exports" / "lumora" / "e";
    std::filesystem::create_directories(exported);
    const auto acquisition = workspace / "acquisitions" / "00001";
    for (const zk::fuzz::bundle_file& f : zk::fuzz::read_bundle(bytes, size)) {
        const std::filesystem::path entry(f.name);
        const std::filesystem::path name = entry.filename();
        if (name.empty() || name == "." || name == "..")
            continue;
        if (entry.parent_path() == "acquisition") {
            // The single-shot camera's folders are found by their "timestamps.log".
            const auto folder = name == "timestamps.log" ? acquisition / "data" / "SSCamera"
                : name == "AmbrelCamera.timestamps.log"  ? acquisition / "AmbrelCamera"
                                                         : acquisition;
            std::filesystem::create_directories(folder);
            zk::fuzz::write_file(folder / (folder == acquisition ? name : "timestamps.log"), f.bytes);
            continue;
        }
        zk::fuzz::write_file((name == "ws_info.json" ? workspace : exported) / name, f.bytes);
    }
    AmbrelProject project(QString::fromStdString(workspace.string()));
    (void)project.read_versions();
    if (project.open(true, true) != AmbrelProject::Done)
        return 0;
    for (const auto& [guid, element] : project.elements())
        if (element->type == AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE)
            (void)project.instance_view(guid);
    for (const QString& name : project.list_exports()) {
        if (project.load_export(name, true) != AmbrelProject::Done)
            continue;
        (void)project.load_export(name, true);
        const ambrel_export_info info = project.export_info(name, nullptr);
        (void)info;
    }
    return 0;
}
