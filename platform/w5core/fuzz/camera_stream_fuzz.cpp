// The core's camera stream reader (a backpack trajectory's streaming camera): a bundle of
// "cam.scamraw" and, when present, "cam.scamrawIndex", "walk.rtr" with "walk_data/..." (the
// trajectory's description and samples) and "camera_to_imu.json". The stream is opened on the
// trajectory read from its description (or on an empty one), its frames listed, decoded and posed.
#include <zk_fuzz/fuzz_support.hpp>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Trajectory.h>

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

QString stream_fuzz_path(const std::filesystem::path& folder, const char* name)
{
    return QString::fromStdString((folder / name).string());
}

QByteArray png_frame(int i)
{
    // Width and colour change with the index: 6, 7 and 8 pixels wide with red 0, 40 and 80. Frames
    // can thus be told apart and their payloads differ.
    QImage image(6 + i, 3, QImage::Format_RGB32);
    image.fill(QColor(40 * i, 10, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Frames written by the camera's own writers with an index, the data file alone, and the same with
// a trajectory saved by the core and camera-to-IMU transforms in both of their forms.
void write_stream_seeds(const std::filesystem::path& seeds)
{
    using namespace zk::ambrel_camera_processing;
    const auto folder = zk::fuzz::scratch_folder();
    {
        // The inner block ends the writers before files_of() reads the folder back.
        DataFileWriter data(stream_fuzz_path(folder, "cam.scamraw"));
        IdxFileWriter index(stream_fuzz_path(folder, "cam.scamrawIndex"));
        if (!data.open() || !index.open())
            std::exit(1);
        for (int i = 0; i < 3; ++i) {
            const QByteArray payload = png_frame(i);
            const double time = 1.7e9 + 0.5 * i;
            // The data file goes first because the index record needs the offset; 0 means that the
            // append failed. The times are 1.7e9, then half a second and one second later.
            const qint64 offset = data.appendFrame(time, 2.0, payload);
            if (offset == 0 || !index.appendRecord(Frame { time, payload.size(), offset }, 2.0))
                std::exit(1);
        }
    }
    const auto stream = zk::fuzz::files_of(folder);
    zk::fuzz::write_seed(seeds, "stream_with_index", zk::fuzz::write_bundle(stream));
    zk::fuzz::write_seed(seeds, "stream_data_only", zk::fuzz::write_bundle({ stream.front() }));

    AmbrelTrajectory walk;
    walk.setName(QStringLiteral("walk"));
    // The two poses lie one second before the first frame and two seconds after the last, so the
    // frame times fall inside the trajectory.
    walk.setTrajectory(Trajectory::computeTrajectory({ { Eigen::Vector3d(0, 0, 0), Eigen::Quaterniond::Identity(), 1.7e9 - 1 },
        { Eigen::Vector3d(4, 0, 1), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())), 1.7e9 + 3 } }));
    Eigen::Affine3d calibration = Eigen::Affine3d::Identity();
    calibration.translation() = Eigen::Vector3d(0, 0, 0.5);
    walk.setCameraCalibrationPose(calibration);
    walk.setStreamingCamera(stream_fuzz_path(folder, "cam.scamraw"), stream_fuzz_path(folder, "cam.scamrawIndex"),
        2.0, Eigen::Affine3d::Identity());
    if (!walk.saveToFile(stream_fuzz_path(folder, "walk.rtr")))
        std::exit(1);
    auto files = zk::fuzz::files_of(folder);
    // Added to the list alone, as its last entry, so that files.back() below can swap the bytes
    // while the other files stay the same. The rotation comes as nine numbers here, then as four,
    // then within a full matrix of sixteen.
    files.push_back({ "camera_to_imu.json",
        R"({"rotation": [0, -1, 0, 1, 0, 0, 0, 0, 1], "translation": [0.1, 0.2, 0.3]})" });
    zk::fuzz::write_seed(seeds, "trajectory_stream_rotation", zk::fuzz::write_bundle(files));
    files.back().bytes = R"({"rotation": [0.7071, 0, 0, 0.7071], "translation": [0, 0, 1]})";
    zk::fuzz::write_seed(seeds, "trajectory_stream_quaternion", zk::fuzz::write_bundle(files));
    files.back().bytes = "[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]";
    zk::fuzz::write_seed(seeds, "trajectory_stream_matrix", zk::fuzz::write_bundle(files));
}

// abort() is what makes the fuzzer keep the input; returning would count as a pass.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt reads this when the application is constructed, so it has to be set before.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QGuiApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_stream_seeds);
    return 0;
}

// Unpacks the bundle, opens the stream on a trajectory and checks what the reader reports. Broken
// input may be refused or yield no frames; a failed check means that the results contradict each
// other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    std::unique_ptr<AmbrelTrajectory> walk;
    if (std::filesystem::exists(folder / "walk.rtr"))
        walk.reset(AmbrelTrajectory::createFromFile(stream_fuzz_path(folder, "walk.rtr")));
    if (!walk)
        walk = std::make_unique<AmbrelTrajectory>();
    Eigen::Affine3d toImu = Eigen::Affine3d::Identity();
    if (std::filesystem::exists(folder / "camera_to_imu.json")) {
        bool ok = false;
        const std::string json = zk::fuzz::read_file(folder / "camera_to_imu.json");
        // The parity of the input size picks the flag, so inputs reach both settings: 17 bytes
        // pass true, 18 pass false.
        toImu = AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(QString::fromUtf8(json.data(), int(json.size())), size % 2 == 1, ok);
        // A refused transform must leave the identity, since toImu is used below whether or not ok
        // was set.
        if (!ok && !toImu.matrix().isIdentity())
            fail("a refused transform is not the identity");
        if (ok && !toImu.matrix().allFinite())
            fail("an accepted transform is not finite");
    }
    walk->setStreamingCamera(stream_fuzz_path(folder, "cam.scamraw"), stream_fuzz_path(folder, "cam.scamrawIndex"),
        2.0, toImu);
    const std::vector<double> times = walk->streamingCameraTimestamps();
    // The negated comparison also fails on NaN, which is unordered; equal times pass.
    for (std::size_t i = 1; i < times.size(); ++i)
        if (!(times[i - 1] <= times[i]))
            fail("the frames are not in ascending time");
    if (walk->hasStreamingCamera() != !times.empty())
        fail("a stream without frames counts as one");
    // The check below is negated so that NaN fails as well, while 0 passes.
    const double fps = walk->getCameraFPS();
    if (!(fps >= 0) || std::isinf(fps))
        fail("frames per second neither finite nor positive");
    // These two are asked even of an empty stream. With the three seed frames the others are the
    // first time, 0.51 s after it and 2 s after it: on a frame, just past one and beyond the end.
    std::vector<double> asked = { -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN() };
    if (!times.empty()) {
        asked.push_back(times.front());
        asked.push_back(times[times.size() / 2] + 0.01);
        asked.push_back(times.back() + 1);
    }
    for (double t : asked) {
        double at = t;
        const W5Image image = walk->getStreamingCameraImage(at);
        double frameTime = 0;
        // Starts outside the valid range: a camera returned without an index being set fails the
        // check, while no camera is an accepted answer.
        int frameIndex = -1;
        std::unique_ptr<SphereCamera> camera(walk->createStreamingCameraFrame(t, &frameTime, &frameIndex));
        if (camera && (frameIndex < 0 || std::size_t(frameIndex) >= times.size()))
            fail("a frame outside the stream");
    }
    return 0;
}
