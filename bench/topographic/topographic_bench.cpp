// Topographic meshing of a 4000 x 4000 grid with the default filters, kriging and the
// multiresolution mesher. The scan is generated (a noisy analytic terrain with scattered holes),
// so the figure is the run after the virtual scan. Peak memory: run under /usr/bin/time -v.
#include <zk_graphics/topographic_meshing.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// Times the topographic mesher on made-up terrain, so no scene has to be rendered. The benchmark
// sets up an orthographic camera 50 units up and replaces the mesher's virtual scan with a
// function that fills a grid from a sine surface, noise and random holes. That function takes the
// extent and altitude from the camera it is handed, so points, depths and camera pose agree. The
// random seed is fixed, which gives the mesher the same input each time.
std::unique_ptr<GridPointCloud> terrain_scan(const OrthoCamera& camera, QSize size)
{
    const int W = size.width(), H = size.height();
    const double w = camera.getProjection()->getWidth(), h = camera.getProjection()->getHeight();
    const double altitude = camera.safeGetGlobalModelViewMatrix().translation().z();
    auto grid = std::make_unique<GridPointCloud>();
    grid->setModelView(camera.getModelView());
    grid->resize(W, H);
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    colour->allocateData(std::uint32_t(W) * std::uint32_t(H));
    grid->addColor(colour);
    auto* depthLayer = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
    depthLayer->allocateData(std::uint32_t(W) * std::uint32_t(H));
    grid->addColor(depthLayer);
    auto* depth = static_cast<float*>(depthLayer->readData());
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::uniform_int_distribution<int> hole(0, 99);
    for (int row = 0; row < H; ++row)
        for (int column = 0; column < W; ++column) {
            const std::size_t i = std::size_t(column) + std::size_t(row) * std::size_t(W);
            // Draws 0 to 99 evenly, so about 3 % of the cells become holes. They are marked
            // INVALID and their point and depth are not written.
            if (hole(rng) < 3) {
                grid->getPointStatus()[i] = Model::INVALID;
                continue;
            }
            // Takes cell centres, with row 0 at the top. For 4000 cells over 2000 units, column 0
            // gives x = -999.75 and row 0 gives y = 999.75.
            const double x = (column + 0.5) * w / W - w / 2, y = h / 2 - (row + 0.5) * h / H;
            const double z = 3.0 * std::sin(0.01 * x) * std::cos(0.013 * y) + noise(rng);
            float* p = grid->points() + 3 * i;
            // Points are stored relative to the camera: with altitude 50, a height of 3 becomes z
            // = -47 and a depth of 47.
            p[0] = float(x), p[1] = float(y), p[2] = float(z - altitude);
            depth[i] = float(altitude - z);
        }
    // Runs after the holes are marked, since the statuses were written directly.
    grid->recompute_num_valid_points();
    grid->computeBoundingBox();
    return grid;
}

void BM_TopographicMeshing4000(benchmark::State& state)
{
    GCSItem gcs;
    auto* camera = new OrthoCamera;
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translation() = Eigen::Vector3d(0, 0, 50);
    camera->safeSetGlobalModelViewMatrix(pose);
    camera->getProjection()->setDimensions(2000.0, 2000.0);
    // Heights stay within about 3.05 of zero, so depths run from about 46.95 to 53.05, short of
    // this plane.
    camera->getProjection()->setFarPlane(100.0);
    OrthoCameraItem cameraItem(camera);
    for (auto _ : state) {
        zk::graphics::topographic_meshing meshing;
        meshing.virtual_scan = [](TreeItem*, OrthoCamera* c, QSize size)
            -> tl::expected<std::unique_ptr<GridPointCloud>, QString> { return terrain_scan(*c, size); };
        auto mesh = meshing.process({}, &gcs, nullptr, &cameraItem, nullptr);
        if (!mesh) {
            // The benchmark has to leave the loop after reporting an error, hence the return.
            state.SkipWithError(mesh.error().message.toStdString().c_str());
            return;
        }
        state.counters["triangles"] = double((*mesh)->getNumTriangles());
    }
}

} // namespace

BENCHMARK(BM_TopographicMeshing4000)->Unit(benchmark::kSecond)->Iterations(1);
