// The camera import's files of an acquisition: a bundle of "calibration.json" (the streaming
// calibration), "timestamps.log" (the image times of a single-shot folder) and
// "filter_flags_scamraw.json" (the filters applied already), laid out as an acquisition folder with
// its images folder. Each is read as the import does before it reads any frame.
#include "AmbrelCameraImport.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QCoreApplication>

#include <cstdint>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char* camera_import_calibration = R"({"acquisitionConfiguration": {"SensorsManager-Parameters":
 {"Velodyne-IMU-Camera": {"StreamingCamera-Parameters": {"calibration":
 "{\"rotation\": [1, 0, 0, 0, 1, 0, 0, 0, 1], \"translation\": [0.1, 0.2, 0.3]}", "timeshift": " 0.25 "}}}}})";

void write_camera_import_seeds(const fs::path& seeds)
{
    const std::string calibration = camera_import_calibration;
    const std::string times = "img/a_0001.jpg,1.5\nimg/a_0002.jpg, 2.25\n/abs/a_0003.jpg,3\n\n";
    const std::string flags = R"({"solid": true, "duplicate": false, "warping": true})";
    zk::fuzz::write_seed(seeds, "acquisition", zk::fuzz::write_bundle({ { "calibration.json", calibration },
        { "timestamps.log", times }, { "filter_flags_scamraw.json", flags } }));
    // Damaged files: a calibration cut short, a matrix of eight values, a root array, a time log with
    // records of three fields, no name, a time that is not a number and no line end; flags of wrong types.
    zk::fuzz::write_seed(seeds, "damaged_cut", zk::fuzz::write_bundle({ { "calibration.json", calibration.substr(0, 120) },
        { "timestamps.log", times.substr(0, 22) }, { "filter_flags_scamraw.json", flags.substr(0, 9) } }));
    std::string eight = calibration;
    eight.replace(eight.find("0, 0, 1]"), 8, "0, 1]");
    zk::fuzz::write_seed(seeds, "damaged_values", zk::fuzz::write_bundle({ { "calibration.json", eight },
        { "timestamps.log", "a.jpg,1,2\n,4\nb.jpg,x\nc.jpg,1e999\n\xff\xfe.jpg,5" },
        { "filter_flags_scamraw.json", R"({"solid": 1, "duplicate": "true", "warping": null})" } }));
    zk::fuzz::write_seed(seeds, "damaged_root", zk::fuzz::write_bundle({ { "calibration.json", "[" + calibration + "]" },
        { "filter_flags_scamraw.json", "[true]" } }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_camera_import_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    using Ambrel::camera_frame_filter;
    using Ambrel::camera_model;
    const fs::path acquisition = zk::fuzz::unpack({});
    const fs::path images = acquisition / "data" / "SSCamera";
    fs::create_directories(images);
    for (const zk::fuzz::bundle_file& f : zk::fuzz::read_bundle(bytes, size)) {
        if (f.name == "calibration.json")
            zk::fuzz::write_file(acquisition / f.name, f.bytes);
        else if (f.name == "timestamps.log")
            zk::fuzz::write_file(images / f.name, f.bytes);
        else if (f.name == "filter_flags_scamraw.json")
            zk::fuzz::write_file(acquisition / "data" / f.name, f.bytes);
    }
    double shift = 0.0;
    Eigen::Affine3d transform = Eigen::Affine3d::Identity();
    (void)zk::ambrel::readStreamingCalibration(
        QString::fromStdString((acquisition / "calibration.json").string()), shift, transform);
    (void)zk::ambrel::readImageTimestamps(QString::fromStdString(images.string()));
    const Ambrel::camera_frame_filters all
        = camera_frame_filter::solid | camera_frame_filter::duplicate | camera_frame_filter::warping;
    // The streaming model reads the flags in <acquisition>/data, the single-shot one beside its images.
    (void)zk::ambrel::resolveCameraFrameFilters(all, camera_model::garmin_stream,
        QString::fromStdString(acquisition.string()));
    (void)zk::ambrel::resolveCameraFrameFilters({}, camera_model::garmin_singleshot,
        QString::fromStdString(images.string()));
    return 0;
}
