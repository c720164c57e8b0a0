// Rectification of a 24 MP photograph and the projectors blender over an 8000 x 4000 scan grid with
// six cameras, each beside its OpenCV peer at the same core count (1 and all), with peak memory:
//   vision_bench [--image=FILE] [benchmark options]
// --image: the photograph to rectify (any format Qt reads); a generated 6000 x 4000 one by default.
#include "../inspection/bench_support.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/projectors_blender.hpp>

#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

namespace {

using namespace zk::bench;

struct vision_inputs
{
    QTemporaryDir dir;
    QString photo;
    QImage photo_image;
    QString grid;
    std::vector<std::unique_ptr<PerspectiveCamera>> cameras;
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

std::unique_ptr<zk::vision::camera_calibration> lens_of(const QImage& photo, const QString& path)
{
    std::unique_ptr<zk::vision::camera_calibration> c(zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = photo.width();
    c->height = photo.height();
    c->fx = c->fy = 0.8 * photo.width();
    c->cx = photo.width() / 2.0;
    c->cy = photo.height() / 2.0;
    c->distortion[0] = -0.12;
    c->distortion[1] = 0.04;
    c->distortion[2] = 0.001;
    c->distortion[3] = -0.0005;
    c->update_fov();
    c->image_path = path;
    return c;
}

void rectify_24mp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    limit_to_cores(cores);
    for (auto _ : state) {
        reset_peak_memory();
        auto lens = lens_of(d.photo_image, d.photo);
        const auto start = std::chrono::steady_clock::now();
        const QImage out = lens->rectified_image_centred();
        const double s = seconds_since(start);
        if (out.isNull()) {
            state.SkipWithError("no rectified image");
            return;
        }
        state.SetIterationTime(s);
        report_run(state, "rectify", cores, s);
    }
}

void opencv_rectify_24mp(benchmark::State& state)
{
    const int cores = int(state.range(0));
    vision_inputs& d = inputs();
    limit_to_cores(cores);
    cv::setNumThreads(cores);
    auto lens = lens_of(d.photo_image, d.photo);
    const cv::Matx33d k(lens->fx, 0, lens->cx, 0, lens->fy, lens->cy, 0, 0, 1);
    const std::vector<double> dist { lens->distortion[0], lens->distortion[1], lens->distortion[2], lens->distortion[3] };
    for (auto _ : state) {
        reset_peak_memory();
        // Read from the file, as the rectification reads its photograph.
        const auto start = std::chrono::steady_clock::now();
        const cv::Mat image = cv::imread(d.photo.toStdString(), cv::IMREAD_COLOR);
        cv::Mat map1, map2, out;
        cv::initUndistortRectifyMap(k, dist, cv::Matx33d::eye(), k, image.size(), CV_32FC1, map1, map2);
        cv::remap(image, out, map1, map2, cv::INTER_LINEAR);
        const double s = seconds_since(start);
        state.SetIterationTime(s);
        report_run(state, "opencv_rectify", cores, s);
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

BENCHMARK(rectify_24mp)->Apply(one_and_all);
BENCHMARK(opencv_rectify_24mp)->Apply(one_and_all);
BENCHMARK(blend_6_cameras)->Apply(one_and_all);
BENCHMARK(opencv_project_6_cameras)->Apply(one_and_all);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    vision_inputs& d = inputs();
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
    if (d.photo_image.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", d.photo.toStdString().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
