// Rectification of a 24 MP photograph, the panorama's full-resolution warp of a rig turned four
// times and the projectors blender over an 8000 x 4000 scan grid with six cameras, each beside its
// OpenCV peer at the same core count (1 and all), with peak memory:
//   vision_bench [--image=FILE] [benchmark options]
// --image: the photograph to rectify (any format both Qt and OpenCV read); a generated 6000 x 4000 one
// by default. The rectification runs with four, five and fourteen distortion coefficients, from the file,
// from the decoded photograph, and for a later photograph of the same camera.
#include "../inspection/bench_support.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>
#include <zk_algorithms/vision/panorama_creator.hpp>
#include <zk_algorithms/vision/projectors_blender.hpp>

#include <zk_utils/logger.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <map>
#include <mutex>
#include <optional>

namespace {

using namespace zk::bench;

struct vision_inputs
{
    QTemporaryDir dir;
    QString photo;
    QImage photo_image;
    cv::Mat photo_mat;
    QString grid;
    std::vector<std::unique_ptr<PerspectiveCamera>> cameras;
    QString rig_calibration;
    QStringList rig_images;
};

vision_inputs& inputs()
{
    static vision_inputs d;
    return d;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lens of the rectification runs: k1, k2, p1, p2 alone, with k3 (five), or all fourteen coefficients
// (rational radial terms, thin prism and sensor tilt too).
constexpr double bench_coefficients[14] = { -0.12, 0.04, 0.001, -0.0005, 0.01, 0.002, -0.001, 0.0005, 0.001, -0.0004,
    0.0008, 0.0003, 0.01, -0.008 };

std::unique_ptr<zk::vision::camera_calibration> lens_of(const QImage& photo, const QString& path, int coefficients)
{
    std::unique_ptr<zk::vision::camera_calibration> c(zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = photo.width();
    c->height = photo.height();
    c->fx = c->fy = 0.8 * photo.width();
    c->cx = photo.width() / 2.0;
    c->cy = photo.height() / 2.0;
    for (int i = 0; i < coefficients && i < 14; ++i)
        c->distortion[std::size_t(i)] = bench_coefficients[i];
    c->update_fov();
    c->image_path = path;
    return c;
}

// What a rectification run starts from: the photograph's file; the photograph decoded; or a decoded
// photograph of a camera whose earlier photographs were rectified already (our kept places, the
// peer's map computed before).
enum rectify_start { from_file = 0, in_memory = 1, same_camera = 2 };

cv::Matx33d camera_matrix(const zk::vision::camera_calibration& lens)
{
    return { lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1 };
}

std::vector<double> coefficients_of(const zk::vision::camera_calibration& lens)
{
    return std::vector<double>(lens.distortion.begin(), lens.distortion.end());
}

// The peer's map and remap, bilinear with the border replicated as ours.
cv::Mat opencv_rectified(const cv::Mat& image, const zk::vision::camera_calibration& lens)
{
    cv::Mat map1, map2, out;
    cv::initUndistortRectifyMap(camera_matrix(lens), coefficients_of(lens), cv::Matx33d::eye(), camera_matrix(lens),
        image.size(), CV_32FC1, map1, map2);
    cv::remap(image, out, map1, map2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// The largest difference of a colour channel between our rectified image and the peer's, once per
// lens and start (from the file: both read it themselves): the check column of the comparison.
int max_grey_difference(int coefficients, bool file)
{
    static std::map<std::pair<int, bool>, int> known;
    const std::pair key(coefficients, file);
    if (known.count(key))
        return known[key];
    vision_inputs& d = inputs();
    auto lens = lens_of(d.photo_image, d.photo, coefficients);
    const QImage ours = file ? lens->rectified_image_centred() : lens->rectified_image_centred_of(d.photo_image);
    const cv::Mat theirs = opencv_rectified(file ? cv::imread(d.photo.toStdString(), cv::IMREAD_COLOR) : d.photo_mat, *lens);
    int worst = 256;
    if (!ours.isNull() && ours.width() == theirs.cols && ours.height() == theirs.rows) {
        worst = 0;
        for (int y = 0; y < theirs.rows; ++y) {
            const uchar* a = ours.constScanLine(y);
            const uchar* b = theirs.ptr<uchar>(y);
            for (int x = 0; x < theirs.cols; ++x)
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(a[4 * x + k]) - int(b[3 * x + k])));
        }
    }
    return known[key] = worst;
}

void rectify_24mp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    const int coefficients = int(state.range(1));
    const auto start_from = static_cast<rectify_start>(state.range(2));
    vision_inputs& d = inputs();
    state.counters["max_grey_diff"] = max_grey_difference(coefficients, start_from == from_file);
    limit_to_cores(cores);
    auto camera = lens_of(d.photo_image, d.photo, coefficients);
    if (start_from == same_camera) {
        // The places are kept from the second photograph of a lens on.
        camera->rectified_image_centred_of(d.photo_image);
        camera->rectified_image_centred_of(d.photo_image);
    }
    const std::string name = "rectify" + std::to_string(coefficients) + "_" + std::to_string(int(start_from));
    for (auto _ : state) {
        reset_peak_memory();
        auto fresh = lens_of(d.photo_image, d.photo, coefficients);
        zk::vision::camera_calibration& lens = start_from == same_camera ? *camera : *fresh;
        const auto start = std::chrono::steady_clock::now();
        const QImage out = start_from == from_file ? lens.rectified_image_centred() : lens.rectified_image_centred_of(d.photo_image);
        const double s = seconds_since(start);
        if (out.isNull()) {
            state.SkipWithError("no rectified image");
            return;
        }
        state.SetIterationTime(s);
        report_run(state, name, cores, s);
    }
}

void opencv_rectify_24mp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    const int coefficients = int(state.range(1));
    const auto start_from = static_cast<rectify_start>(state.range(2));
    vision_inputs& d = inputs();
    limit_to_cores(cores);
    cv::setNumThreads(cores);
    auto lens = lens_of(d.photo_image, d.photo, coefficients);
    cv::Mat map1, map2;
    if (start_from == same_camera)
        cv::initUndistortRectifyMap(camera_matrix(*lens), coefficients_of(*lens), cv::Matx33d::eye(), camera_matrix(*lens),
            d.photo_mat.size(), CV_32FC1, map1, map2);
    const std::string name = "opencv_rectify" + std::to_string(coefficients) + "_" + std::to_string(int(start_from));
    for (auto _ : state) {
        reset_peak_memory();
        const auto start = std::chrono::steady_clock::now();
        cv::Mat out;
        if (start_from == from_file)
            out = opencv_rectified(cv::imread(d.photo.toStdString(), cv::IMREAD_COLOR), *lens);
        else if (start_from == in_memory)
            out = opencv_rectified(d.photo_mat, *lens);
        else
            cv::remap(d.photo_mat, out, map1, map2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const double s = seconds_since(start);
        state.SetIterationTime(s);
        report_run(state, name, cores, s);
    }
}

// 1 core and all cores, with four, five and fourteen coefficients, from each start; the mean of five
// runs, as the runs on many cores take a few tens of milliseconds.
void rectify_args(benchmark::internal::Benchmark* b)
{
    b->ArgsProduct({ { 1, all_cores() }, { 4, 5, 14 }, { from_file, in_memory, same_camera } })
        ->ArgNames({ "cores", "coefficients", "start" })
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// One camera of 4000 x 3000 pixels and about 100 degrees of view, turned to four headings a quarter
// turn apart, each photograph a gradient without black pixels (black is no data to the warp).
constexpr int rig_w = 4000, rig_h = 3000;
constexpr double rig_focal = 1700.0;
constexpr int rig_turns = 4;

void make_rig(vision_inputs& d)
{
    std::unique_ptr<zk::vision::camera_calibration> c(zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = rig_w;
    c->height = rig_h;
    c->fx = c->fy = rig_focal;
    c->cx = rig_w / 2.0;
    c->cy = rig_h / 2.0;
    c->update_fov();
    // Looking horizontally: camera z along the rig's -y, camera y down the rig's -z.
    Eigen::Matrix3d to_rig;
    to_rig.col(0) = Eigen::Vector3d(-1, 0, 0);
    to_rig.col(1) = Eigen::Vector3d(0, 0, -1);
    to_rig.col(2) = Eigen::Vector3d(0, -1, 0);
    c->to_camera_matrix.topLeftCorner<3, 3>() = to_rig.transpose();
    d.rig_calibration = d.dir.filePath("rig.cal");
    c->save_to_file(d.rig_calibration, 2);
    for (int k = 0; k < rig_turns; ++k) {
        QImage photo(rig_w, rig_h, QImage::Format_RGB32);
        for (int r = 0; r < rig_h; ++r) {
            auto* line = reinterpret_cast<QRgb*>(photo.scanLine(r));
            for (int col = 0; col < rig_w; ++col)
                line[col] = qRgb(30 + col / 20, 30 + r / 15, 40 + 50 * k);
        }
        const QString path = d.dir.filePath(QString("rig%1.bmp").arg(k));
        photo.save(path);
        d.rig_images << path;
    }
}

class rig_preset : public zk::vision::panorama_config
{
public:
    void setImages(const QStringList&) override { }
    bool loadCalibration(const QString&, int) override { return true; }
};

// Times from the creator's log: the full-resolution stage starts with "warp fullres" and ends at
// "blending"; inside it each image's warp alone runs from "warping image i" to "compensating exposure
// for image i", then its exposure until "recomputing mask for image i".
class stage_clock : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        const std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        const std::string& text = msg.text;
        if (text == "panorama_creator warp fullres") {
            started = now;
        } else if (text == "panorama_creator blending" && started) {
            stage_seconds += std::chrono::duration<double>(now - *started).count();
            started.reset();
        } else if (text.rfind("warping image ", 0) == 0) {
            image_started[text.substr(14)] = now;
        } else if (text.rfind("compensating exposure for image ", 0) == 0) {
            const auto it = image_started.find(text.substr(32));
            if (it != image_started.end())
                image_warp_seconds += std::chrono::duration<double>(now - it->second).count();
            exposure_started[text.substr(32)] = now;
        } else if (text.rfind("recomputing mask for image ", 0) == 0) {
            const auto it = exposure_started.find(text.substr(27));
            if (it != exposure_started.end())
                exposure_seconds += std::chrono::duration<double>(now - it->second).count();
        }
    }

    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::map<std::string, std::chrono::steady_clock::time_point> image_started;
    double stage_seconds = 0.0;
    double image_warp_seconds = 0.0;
    std::map<std::string, std::chrono::steady_clock::time_point> exposure_started;
    double exposure_seconds = 0.0;
};

void panorama_warp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    if (d.rig_images.isEmpty())
        make_rig(d);
    limit_to_cores(cores);
    rig_preset preset;
    zk::vision::panorama_config::camera_entry entry;
    entry.calibration_file = d.rig_calibration;
    for (int k = 0; k < rig_turns; ++k)
        entry.images.push_back({ d.rig_images[k], k * M_PI / 2.0 });
    preset.cameras.push_back(entry);
    preset.camera_count = 1;
    for (auto _ : state) {
        reset_peak_memory();
        auto owned = std::make_unique<stage_clock>();
        stage_clock* clock = owned.get();
        auto& logger = zk::utils::logging::logger::instance();
        logger.sinks.push_back(std::move(owned));
        zk::vision::panorama_creator creator;
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<SphereCamera> camera(creator.run(&preset));
        const double total = seconds_since(start);
        const double warp = clock->stage_seconds;
        state.counters["image_warps_s"] = clock->image_warp_seconds;
        state.counters["exposure_s"] = clock->exposure_seconds;
        logger.remove_sink(clock);
        if (!camera) {
            state.SkipWithError("no panorama");
            return;
        }
        QFile::remove(camera->getImage().getFilename());
        state.SetIterationTime(warp);
        state.counters["run_s"] = total;
        report_run(state, "panorama_warp", cores, warp);
    }
}

// The peer: OpenCV's spherical warper at the same scale over the same four rectified photographs,
// nearest-neighbour like the creator's warp, the photographs shared among the cores.
void opencv_spherical_warp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    if (d.rig_images.isEmpty())
        make_rig(d);
    limit_to_cores(cores);
    cv::setNumThreads(cores);
    std::vector<cv::Mat> photos;
    for (const QString& path : d.rig_images)
        photos.push_back(cv::imread(path.toStdString(), cv::IMREAD_COLOR));
    const cv::Matx33f k(float(rig_focal), 0, rig_w / 2.f, 0, float(rig_focal), rig_h / 2.f, 0, 0, 1);
    for (auto _ : state) {
        reset_peak_memory();
        std::vector<cv::Mat> warped(photos.size());
        const auto start = std::chrono::steady_clock::now();
        cv::parallel_for_(cv::Range(0, int(photos.size())), [&](const cv::Range& r) {
            cv::detail::SphericalWarper warper { static_cast<float>(rig_focal) };
            for (int i = r.start; i < r.end; ++i) {
                cv::Mat rotation;
                cv::Rodrigues(cv::Vec3f(0.f, float(i * M_PI / 2.0), 0.f), rotation);
                warper.warp(photos[std::size_t(i)], cv::Mat(k), rotation, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                            warped[std::size_t(i)]);
            }
        }, int(photos.size()));
        const double s = seconds_since(start);
        state.SetIterationTime(s);
        report_run(state, "opencv_spherical_warp", cores, s);
    }
}

// The room around a spherical scan of 8000 x 4000 points, seen by six cameras of 90 degrees (four
// around, one up, one down), each with a 2000 x 2000 picture of gradients.
void make_blend_scene(vision_inputs& d)
{
    const int w = 8000, h = 4000;
    GridPointCloud grid;
    grid.resize(w, h);
    float* p = grid.points();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double az = 2 * M_PI * (x + 0.5) / w, el = M_PI / 2 - M_PI * (y + 0.5) / h;
            const Eigen::Vector3d dir(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
            const double t = 3.0 / dir.cwiseAbs().maxCoeff();
            const std::size_t i = std::size_t(x) + std::size_t(y) * w;
            for (int c = 0; c < 3; ++c)
                p[3 * i + c] = float(t * dir[c]);
        }
    grid.setAllPointStatus(Model::VALID);
    grid.recompute_num_valid_points();
    d.grid = d.dir.filePath("room.rgp");
    grid.setFilePath(d.grid);
    grid.save(true);
    const Eigen::Vector3d forwards[6] = { { 1, 0, 0 }, { 0, 1, 0 }, { -1, 0, 0 }, { 0, -1, 0 }, { 0, 0, 1 }, { 0, 0, -1 } };
    for (int k = 0; k < 6; ++k) {
        auto camera = std::make_unique<PerspectiveCamera>();
        camera->getProjection()->setResolution(2000, 2000);
        camera->getProjection()->setFOVY(92.0);
        const Eigen::Vector3d f = forwards[k];
        const Eigen::Vector3d up = k < 4 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitX();
        Eigen::Affine3d mv = Eigen::Affine3d::Identity();
        mv.linear().col(0) = f.cross(up);
        mv.linear().col(1) = up;
        mv.linear().col(2) = -f;
        camera->safeSetGlobalModelViewMatrix(mv);
        QImage picture(2000, 2000, QImage::Format_RGB32);
        for (int r = 0; r < 2000; ++r) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(r));
            for (int c = 0; c < 2000; ++c)
                line[c] = qRgb(40 + c / 10, 40 + r / 10, 60 + 30 * k);
        }
        const QString path = d.dir.filePath(QString("camera%1.png").arg(k));
        picture.save(path);
        camera->getImage().setFilename(path);
        d.cameras.push_back(std::move(camera));
    }
}

void blend_6_cameras(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    if (d.cameras.empty())
        make_blend_scene(d);
    limit_to_cores(cores);
    std::vector<Camera*> cameras;
    for (const auto& c : d.cameras)
        cameras.push_back(c.get());
    for (auto _ : state) {
        reset_peak_memory();
        zk::vision::projectors_blender blender(cameras, d.grid);
        // The reprojection stage ends with the last camera's progress, below a third of the total.
        std::atomic<double> reprojected { 0.0 };
        const auto start = std::chrono::steady_clock::now();
        QObject::connect(&blender, &zk::vision::projectors_blender::progressed, &blender,
            [&](float v) {
                if (v < 100.0f / 3.0f - 1e-3f)
                    reprojected.store(seconds_since(start));
            },
            Qt::DirectConnection);
        const QImage image = blender.multi_band_blend(7);
        const double s = seconds_since(start);
        if (image.isNull()) {
            state.SkipWithError("the blend failed");
            return;
        }
        state.SetIterationTime(s);
        state.counters["reprojection_s"] = reprojected.load();
        report_run(state, "blend", cores, s);
    }
}

// The reprojection's peer: cv::projectPoints of every grid point into each of the six cameras, the
// cameras shared among the cores.
void opencv_project_6_cameras(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    if (d.cameras.empty())
        make_blend_scene(d);
    limit_to_cores(cores);
    cv::setNumThreads(cores);
    std::unique_ptr<GridPointCloud> grid(GridPointCloud::load_from_xml_file(d.grid));
    const cv::Mat points(int(grid->getNumPoints()), 1, CV_32FC3, grid->points());
    for (auto _ : state) {
        reset_peak_memory();
        const auto start = std::chrono::steady_clock::now();
        cv::parallel_for_(cv::Range(0, 6), [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k) {
                const Eigen::Affine3d view = d.cameras[std::size_t(k)]->safeGetGlobalModelViewMatrix().inverse();
                cv::Matx33d rot;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        rot(i, j) = view.linear()(i, j);
                cv::Vec3d rvec, tvec(view.translation().x(), view.translation().y(), view.translation().z());
                cv::Rodrigues(rot, rvec);
                const cv::Matx33d k3(1000, 0, 1000, 0, 1000, 1000, 0, 0, 1);
                cv::Mat projected;
                cv::projectPoints(points, rvec, tvec, k3, cv::noArray(), projected);
            }
        }, 6);
        const double s = seconds_since(start);
        state.SetIterationTime(s);
        report_run(state, "opencv_project", cores, s);
    }
}

} // namespace

BENCHMARK(rectify_24mp)->Apply(rectify_args);
BENCHMARK(opencv_rectify_24mp)->Apply(rectify_args);
BENCHMARK(panorama_warp)->Apply(one_and_all);
BENCHMARK(opencv_spherical_warp)->Apply(one_and_all);
BENCHMARK(blend_6_cameras)->Apply(one_and_all);
BENCHMARK(opencv_project_6_cameras)->Apply(one_and_all);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The panorama goes into the project's images folder.
    zk_application application(QStringLiteral("Lumora Bench"), QStringLiteral("QuorvexBench"), QString(), QStringList());
    vision_inputs& d = inputs();
    application.setCurrentProject(d.dir.filePath(QStringLiteral("bench.lpr")));
    const std::string image = take_option(argc, argv, "image");
    if (!image.empty()) {
        d.photo = QString::fromStdString(image);
    } else {
        QImage photo(6000, 4000, QImage::Format_RGB32);
        for (int r = 0; r < photo.height(); ++r) {
            auto* line = reinterpret_cast<QRgb*>(photo.scanLine(r));
            for (int c = 0; c < photo.width(); ++c)
                line[c] = qRgb((c / 7) % 256, (r / 5) % 256, ((c + r) / 11) % 256);
        }
        d.photo = d.dir.filePath("photo.bmp");
        photo.save(d.photo);
    }
    d.photo_image = QImage(d.photo);
    d.photo_mat = cv::imread(d.photo.toStdString(), cv::IMREAD_COLOR);
    if (d.photo_image.isNull() || d.photo_mat.empty()) {
        std::fprintf(stderr, "cannot read %s\n", d.photo.toStdString().c_str());
        return 1;
    }
    // TBB sizes its workers once, at OpenCV's first parallel loop: that loop runs here, on every
    // core the process may use, so that the one-core runs do not cap the later ones.
    cv::setNumThreads(all_cores());
    cv::parallel_for_(cv::Range(0, all_cores()), [](const cv::Range&) { });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
