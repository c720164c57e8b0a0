/*
 * Tests the topographic meshing from parameters to finished mesh. Most tests replace the
 * virtual_scan function with one that computes a grid from an analytic surface, so process runs
 * without OpenGL and the expected heights are known exactly. The scan receives the camera and the
 * grid size that process chose; the returned grid is then filtered, optionally cut by a polyline,
 * meshed and coloured, and the tests read the outcome from the result, the log and the global
 * vertices. The last test scans a real point cloud through an offscreen renderer instead.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/topographic_meshing.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <zk_test_support/log_capture.hpp>

#include <QFileInfo>
#include <QTemporaryDir>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace zk::graphics;
using zk::test_support::log_capture;

namespace {

// Levels passed to log_capture::count. A step's message can be logged at both the info and the
// user level, so the tests count each level separately.
constexpr int kInfo = 4, kWarning = 8, kUser = 64;

double terrain(double x, double y)
{
    return 1.0 + 0.6 * std::sin(0.35 * x) * std::cos(0.25 * y);
}

// A grid as a scan of the camera would give it: one point per pixel centre on the surface, in the
// camera's eye frame, the first `valid` cells valid and the others empty.
std::unique_ptr<GridPointCloud> generated_scan(
    const OrthoCamera& camera, QSize size, const std::function<double(double, double)>& surface, int valid = -1)
{
    const OrthoProjection* projection = camera.getProjection();
    const int W = size.width(), H = size.height();
    const double w = projection->getWidth(), h = projection->getHeight();
    // The two transforms are used in turn: a pixel centre goes from the eye frame to the global
    // one, where the surface is evaluated, and the surface point goes back to the eye frame.
    // Keeping the global x and y of the centre is right for a camera that looks straight down, as
    // looking_down makes it.
    const Eigen::Affine3d toGlobal = camera.safeGetGlobalModelViewMatrix();
    const Eigen::Affine3d toEye = camera.safeGetGlobalCameraViewMatrix();
    auto grid = std::make_unique<GridPointCloud>();
    // The points are stored in the eye frame, so the grid needs the camera's model view for its
    // global positions to come out right.
    grid->setModelView(camera.getModelView());
    grid->resize(W, H);
    auto* colour = new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b"));
    colour->allocateData(std::uint32_t(W * H));
    grid->addColor(colour);
    auto* depthLayer = new ColorType(QStringLiteral("Depth"), QStringLiteral("1f"));
    depthLayer->allocateData(std::uint32_t(W * H));
    grid->addColor(depthLayer);
    auto* depth = static_cast<float*>(depthLayer->readData());
    for (int row = 0; row < H; ++row)
        for (int column = 0; column < W; ++column) {
            // Cells run row by row from the top left, so a small `valid` count fills the start of
            // the top row.
            const int i = column + row * W;
            // Half a pixel is added to reach the centre. For a 100 x 50 view at 200 x 100 cells,
            // the first cell lies at x = 0.25 - 50 = -49.75 and y = 25 - 0.25 = 24.75.
            const Eigen::Vector3d centre = toGlobal
                * Eigen::Vector3d((column + 0.5) * w / W - w / 2, h / 2 - (row + 0.5) * h / H, 0.0);
            const Eigen::Vector3d eye
                = toEye * Eigen::Vector3d(centre.x(), centre.y(), surface(centre.x(), centre.y()));
            float* p = grid->points() + 3 * std::size_t(i);
            // An empty cell is marked by its status and has the far plane as its depth; its
            // coordinates are not written. A negative `valid` leaves all cells valid.
            if (valid >= 0 && i >= valid) {
                grid->getPointStatus()[i] = Model::INVALID;
                depth[i] = float(projection->getFarPlane());
                continue;
            }
            p[0] = float(eye.x()), p[1] = float(eye.y()), p[2] = float(eye.z());
            // The eye looks along -z, so depth is the negated z: from an altitude of 20, a surface
            // height of 1 gives z = -19 and depth 19.
            depth[i] = float(-eye.z());
        }
    // Must follow the loop, since the count depends on the statuses set there.
    grid->recompute_num_valid_points();
    grid->computeBoundingBox();
    return grid;
}

// Camera above the origin, centred on it. With the identity rotation its -z axis is the global
// one, so it looks straight down, and the far plane ends 10 below z = 0.
std::unique_ptr<OrthoCameraItem> looking_down(double width, double height, double altitude)
{
    auto* camera = new OrthoCamera;
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translation() = Eigen::Vector3d(0, 0, altitude);
    camera->safeSetGlobalModelViewMatrix(pose);
    camera->getProjection()->setDimensions(width, height);
    camera->getProjection()->setNearPlane(0.0);
    camera->getProjection()->setFarPlane(altitude + 10.0);
    return std::make_unique<OrthoCameraItem>(camera);
}

// The mesh's vertices in the global frame.
std::vector<Eigen::Vector3d> global_vertices(const TriangleMeshes& meshes)
{
    // Vertices are listed mesh by mesh in their stored order, so with a single mesh an index here
    // is also an index into that mesh's colours.
    std::vector<Eigen::Vector3d> out;
    const Eigen::Affine3d toGlobal = meshes.safeGetGlobalModelViewMatrix();
    for (int m = 0; m < meshes.getNumMeshes(); ++m)
        for (const Eigen::Vector3f& v : meshes.mesh(m)->getRawVertexes())
            out.push_back(toGlobal * v.cast<double>());
    return out;
}

// One meshing run with a computed scan. Tests change `valid`, `surface`, the camera or the
// parameters after construction and then call run; `asked` records the size of each scan
// requested.
struct run_setup
{
    GCSItem gcs;
    std::unique_ptr<OrthoCameraItem> camera = looking_down(100.0, 50.0, 20.0);
    topographic_meshing meshing;
    std::vector<QSize> asked;
    int valid = -1;
    std::function<double(double, double)> surface = [](double x, double) { return 0.05 * x; };

    run_setup()
    {
        // The function holds `this`, so later changes to the members reach the scan, and the
        // object must stay where it was built: a copy would still use the first one's members.
        meshing.virtual_scan = [this](TreeItem*, OrthoCamera* c, QSize size)
            -> tl::expected<std::unique_ptr<GridPointCloud>, QString> {
            asked.push_back(size);
            return generated_scan(*c, size, surface, valid);
        };
    }
    auto run(TreeItem* polyline = nullptr, TreeItemModel* model = nullptr)
    {
        // The item list is empty, so the view comes from the camera item and not from the extent
        // of any data.
        return meshing.process({}, &gcs, polyline, camera.get(), model);
    }
};

} // namespace

TEST(TopographicMeshing, DefaultsSizesAndMedianWindows)
{
    const TopographicMeshingParameters p;
    EXPECT_EQ(p.gridStep, 0.5);
    EXPECT_TRUE(p.applyMedianFilter && p.useNearestNeighbours && p.applyGridding && p.multiresolutionMeshing);
    EXPECT_FALSE(p.saveSupportGrid);
    EXPECT_EQ(p.nearestNeighbours, 24);
    EXPECT_EQ(p.krigingNeighbours, 16);
    EXPECT_EQ(p.medianWindowSize, 5.0);
    EXPECT_EQ(p.griddedMedianWindowSize, 5.0);
    EXPECT_EQ(p.maxError, 0.01);
    EXPECT_EQ(p.colorMapName, "Rainbow");
    EXPECT_TRUE(p.autoColorRange);
    EXPECT_EQ(p.colorRangeMin, 0.0);
    EXPECT_EQ(p.colorRangeMax, 1.0);
    TopographicMeshingParameters changed = p;
    changed.gridStep = 3.0;
    changed.colorMapName = "Grey";
    // The changed values must be overwritten, both a number and a string, so resetting a used
    // object equals making a new one.
    changed.setDefaultParameters();
    EXPECT_EQ(changed.gridStep, 0.5);
    EXPECT_EQ(changed.colorMapName, "Rainbow");

    struct size_case
    {
        double width, height, step;
        QSize expected;
    };
    // Columns are the width over the step, rounded up and capped at 8000; rows follow from the
    // columns by the view's proportion, rounded to nearest and capped too. 5000 x 2500 at 0.5
    // would need 10000 columns, gets 8000, and so 8000 * 2500 / 5000 = 4000 rows. For 10.1 x 3, 21
    // * 3 / 10.1 = 6.24 gives 6.
    for (const size_case& c : {
             size_case { 100.0, 50.0, 0.5, { 200, 100 } },
             size_case { 5000.0, 2500.0, 0.5, { 8000, 4000 } }, // height from the capped width
             size_case { 100.0, 400.0, 0.5, { 200, 800 } },
             size_case { 5000.0, 10000.0, 0.5, { 8000, 8000 } },
             size_case { 10.1, 3.0, 0.5, { 21, 6 } }, // ceil(20.2); 6.24 rounds down
             size_case { 10.0, 2.5, 4.0, { 3, 1 } }, // 0.75 rounds up
         })
        EXPECT_EQ(topographic_meshing::grid_size(c.width, c.height, c.step), c.expected)
            << c.width << " x " << c.height << " at " << c.step;

    struct window_case
    {
        double window, step;
        int half;
    };
    // Half the window in cells, without the fraction and at least 1: 4.5 / 0.5 / 2 = 4.5 gives 4,
    // while 0.1 / 0.5 / 2 = 0.1 gives 1. The smallest kernel is therefore 3 x 3.
    for (const window_case& c : { window_case { 5.0, 0.5, 5 }, { 4.5, 0.5, 4 }, { 0.75, 0.5, 1 }, { 0.5, 0.5, 1 },
             { 0.1, 0.5, 1 }, { 2.0, 0.5, 2 }, { 1.0, 0.25, 2 } })
        EXPECT_EQ(topographic_meshing::median_half_size(c.window, c.step), c.half) << c.window << " at " << c.step;
}

TEST(TopographicMeshing, TooFewPointsFailedScansAndMissingFunctions)
{
    {
        // The camera item's 100 x 50 view at the default step.
        run_setup s;
        // The limit is tested from both sides: 16 valid points are refused here, 17 are enough in
        // the next block.
        s.valid = 16;
        const auto result = s.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
            QStringLiteral("Topographic meshing: error, only 16 points were sampled. Too few to continue. Process canceled."));
        ASSERT_EQ(s.asked.size(), 1u);
        EXPECT_EQ(s.asked[0], QSize(200, 100));
    }
    {
        run_setup s;
        s.valid = 17;
        const auto result = s.run();
        ASSERT_TRUE(result) << result.error().message.toStdString();
        ASSERT_TRUE(*result);
        EXPECT_GT((*result)->getNumTriangles(), 0u);
    }
    {
        run_setup s;
        s.meshing.virtual_scan = [](TreeItem*, OrthoCamera*, QSize) -> tl::expected<std::unique_ptr<GridPointCloud>, QString> {
            return tl::unexpected(QStringLiteral("No offscreen surface could be made."));
        };
        const auto result = s.run();
        ASSERT_FALSE(result);
        // The scan's own message reaches the caller unchanged.
        EXPECT_EQ(result.error().message, QStringLiteral("No offscreen surface could be made."));
    }
    {
        run_setup s;
        s.meshing.virtual_scan = [](TreeItem*, OrthoCamera*, QSize) -> tl::expected<std::unique_ptr<GridPointCloud>, QString> {
            // A scan can succeed in form and still hold a null grid; process has to report an
            // error and not dereference it.
            return std::unique_ptr<GridPointCloud>();
        };
        const auto result = s.run();
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.isEmpty());
    }
    {
        run_setup s;
        s.meshing.virtual_scan = nullptr;
        // Calling an empty std::function throws, and process lets the exception through instead of
        // turning it into an error result.
        EXPECT_THROW(s.run(), std::bad_function_call);
    }
    {
        // Nothing to frame: no items and no camera.
        run_setup s;
        const auto result = s.meshing.process({}, &s.gcs, nullptr, nullptr, nullptr);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.isEmpty());
        // The failure comes before the scan: without items or a camera there is no view to derive
        // a grid size from.
        EXPECT_TRUE(s.asked.empty());
    }
}

TEST(TopographicMeshing, LoggedStepsColourMapsAndRanges)
{
    {
        run_setup s;
        s.meshing.parameters.applyGridding = false;
        s.meshing.parameters.colorMapName = "No such map";
        // The capture is made before the run so that it sees all messages the run writes.
        log_capture log;
        const auto result = s.run();
        ASSERT_TRUE(result);
        for (const char* text : { "Topographic meshing: gridding skipped on user demand.",
                 "Median filter after gridding skipped on user demand.",
                 "Topographic meshing: median filter with nearest neighbor applied.",
                 "Topographic meshing: multiresolution meshing completed." }) {
            EXPECT_EQ(log.count(kInfo, text), 1u) << text;
            EXPECT_EQ(log.count(kUser, text), 1u) << text;
        }
        EXPECT_EQ(log.count(kWarning,
                      "Color map 'No such map' not found. Use a Rainbow color map as a fallback to colorize the "
                      "topographic mesh."),
            1u);
        EXPECT_TRUE(log.containing("Ordinary kriging").empty());
        // The fallback colours by Rainbow: the two ends of the slope differ.
        const TriangleMeshes& mesh = **result;
        const auto& colours = mesh.mesh(0)->getVertexColors();
        const auto vertices = global_vertices(mesh);
        std::size_t low = 0, high = 0;
        // Finds the vertices with the smallest and largest x. The default surface rises with x, so
        // these are the lowest and highest points and should lie at opposite ends of the colour
        // range.
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            low = vertices[i].x() < vertices[low].x() ? i : low;
            high = vertices[i].x() > vertices[high].x() ? i : high;
        }
        // Guards the indexing below: the vertices come from all meshes, the colours from mesh 0
        // alone.
        ASSERT_EQ(colours.size(), vertices.size());
        EXPECT_TRUE(colours[low].r != colours[high].r || colours[low].g != colours[high].g
            || colours[low].b != colours[high].b);
    }
    {
        run_setup s;
        s.meshing.parameters.applyMedianFilter = false;
        s.meshing.parameters.multiresolutionMeshing = false;
        // The fixed range below is what the log line must show; with the automatic range still on,
        // the two values would not be the ones in use.
        s.meshing.parameters.autoColorRange = false;
        s.meshing.parameters.colorRangeMin = 0.1;
        s.meshing.parameters.colorRangeMax = 2.3;
        log_capture log;
        const auto result = s.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(log.count(kUser, "Topographic meshing: median filter skipped on user request."), 1u);
        EXPECT_EQ(log.count(kUser, "Topographic meshing: uniform meshing completed."), 1u);
        EXPECT_EQ(log.count(kInfo,
                      fmt::format("Colorizing mesh respect settings: {} {} using color map Rainbow", 0.1f, 2.3f)),
            1u);
        // The same text, since fmt prints a float in its shortest form (0.1f as 0.1): this message
        // is for the info level and must not reach the user level.
        EXPECT_EQ(log.count(kUser, "Colorizing mesh respect settings: 0.1 2.3 using color map Rainbow"), 0u);
    }
    {
        run_setup s;
        s.meshing.parameters.useNearestNeighbours = false;
        log_capture log;
        ASSERT_TRUE(s.run());
        // The default window of 5 at a step of 0.5 has a half size of 5 cells, and 2 * 5 + 1 = 11.
        EXPECT_EQ(log.count(kUser, "Topographic meshing: median filter with kernel size 11 applied."), 1u);
    }
}

TEST(TopographicMeshing, APolylineCutsTheGridToItsInside)
{
    run_setup s;
    s.meshing.parameters.gridStep = 0.25;
    // Wide medians would bend the slope at the cut's edges.
    s.meshing.parameters.applyMedianFilter = false;
    // A window of one step still gives the minimum half size of 1, so the median after gridding is
    // 3 x 3.
    s.meshing.parameters.griddedMedianWindowSize = 0.25;
    auto* line = new PolyLine;
    line->getStrings().push_back({ { -4, -3, 0 }, { 4, -3, 0 }, { 0, 3, 0 } });
    line->computeBoundingBox();
    PolyLineItem item(line);
    item.setName(QStringLiteral("Cut"));
    log_capture log;
    const auto result = s.run(&item);
    ASSERT_TRUE(result) << result.error().message.toStdString();
    EXPECT_EQ(log.count(kUser, "Topographic meshing: grid point cloud selected using the polyline Cut. Applying median filter..."), 1u);
    const auto vertices = global_vertices(**result);
    ASSERT_GT(vertices.size(), 100u);
    // Inside the triangle, give or take a cell.
    for (const Eigen::Vector3d& v : vertices) {
        ASSERT_GE(v.y(), -3.0 - 0.3);
        // The triangle's half width shrinks linearly from 4 at y = -3 to 0 at y = 3, which is (3 -
        // y) * 4 / 6; the 0.4 allows for cells that straddle the edge.
        ASSERT_LE(std::abs(v.x()), (3.0 - v.y()) * 4.0 / 6.0 + 0.4) << v.transpose();
        // At the cut's edge the 3 x 3 median may take a neighbour's height: one step's change at most.
        ASSERT_NEAR(v.z(), 0.05 * v.x(), 0.05 * 0.25 + 1e-4) << v.transpose();
    }
    // A polyline that encloses too few cells.
    auto* thin = new PolyLine;
    // At a step of 0.5 the cell centres near the origin are at odd multiples of 0.25, and of these
    // just (0.25, 0.25) lies inside this triangle, far below the 17 points needed.
    thin->getStrings().push_back({ { 0, 0, 0 }, { 0.6, 0, 0 }, { 0.3, 0.5, 0 } });
    thin->computeBoundingBox();
    PolyLineItem thinItem(thin);
    s.meshing.parameters.gridStep = 0.5;
    const auto refused = s.run(&thinItem);
    ASSERT_FALSE(refused);
    // The number of points is left open, so the test does not depend on how cells on the edge are
    // counted.
    EXPECT_TRUE(refused.error().message.startsWith(QStringLiteral("Topographic meshing: error, only ")))
        << refused.error().message.toStdString();
}

TEST(TopographicMeshing, TheSupportGridTakesAFreeNameAndIsAddedToTheProject)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    zk_application* app = zk_application::instance();
    const QString previous = app->getCurrentProjectPath();
    // The support grid is written to the current project's folder, so the project is pointed at
    // the temporary folder for the run and set back at the end.
    app->setCurrentProject(folder.filePath(QStringLiteral("project.lpr")));
    {
        // The model lives in an inner block so that it is gone before the project changes back and
        // the folder is deleted.
        TreeItemModel model;
        auto* existing = new GridPointCloud;
        existing->setName(QStringLiteral("Support grid of topographic meshing"));
        // Takes the default name beforehand, which forces the saved grid to the first free one,
        // with the suffix (1).
        ASSERT_TRUE(model.addItem(static_cast<W5Object*>(existing)));
        ASSERT_TRUE(model.findModelByName(QStringLiteral("Support grid of topographic meshing")));
        run_setup s;
        // A 20 x 10 view at the default step needs just 40 x 20 cells.
        s.camera = looking_down(20.0, 10.0, 20.0);
        s.meshing.parameters.saveSupportGrid = true;
        log_capture log;
        const auto result = s.run(nullptr, &model);
        ASSERT_TRUE(result) << result.error().message.toStdString();
        EXPECT_EQ(log.count(kUser, "The grid Support grid of topographic meshing (1) has also been saved to the project"), 1u);
        ModelItem* saved = model.findModelByName(QStringLiteral("Support grid of topographic meshing (1)"));
        ASSERT_TRUE(saved);
        const QFileInfo file(saved->getModel()->getFilePath());
        // Being in the model is not enough: the grid must also be on disk, inside the project's
        // folder.
        EXPECT_TRUE(file.exists());
        EXPECT_EQ(file.suffix(), QStringLiteral("rgp"));
        EXPECT_TRUE(file.absoluteFilePath().startsWith(QFileInfo(folder.path()).absoluteFilePath()));
        EXPECT_TRUE(log.containing("has no loaded project item").empty());
        EXPECT_GT((*result)->getNumTriangles(), 0u);
    }
    app->setCurrentProject(previous);
}

class TopographicMeshingOffscreen : public zk::graphics::test::gl_fixture
{ };

TEST_F(TopographicMeshingOffscreen, ATerrainScannedFromAboveGivesAMeshOnItsSurface)
{
    using namespace zk::graphics::test;
    render_view main(f(), true);
    main.camera->get_draw_options().light().enabled = false;
    auto surface = std::make_unique<offscreen_rendering_surface>(main.camera.get());
    // The offscreen renderer draws with the main view's shared resources, so `main` is declared
    // first and outlives it.
    surface->renderer()->init_from_shared_resources(main.renderer->shared_resources());
    surface->renderer()->render_models_set_policy_on();

    // A noisy analytic terrain over 16 x 8 m, a point every 5 cm.
    constexpr double noise = 0.02, spacing = 0.05;
    // Both ends are included: 16 / 0.05 + 1 = 321 points along x and 8 / 0.05 + 1 = 161 along y.
    const int nx = 321, ny = 161;
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(std::uint32_t(nx * ny));
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(std::uint32_t(nx * ny));
    // A fixed seed repeats the same noise on each run, which keeps the comparison with the
    // tolerance stable.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> jitter(-noise, noise);
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            const std::size_t k = std::size_t(i * ny + j);
            const double x = -8.0 + i * spacing, y = -4.0 + j * spacing;
            float* p = cloud->points() + 3 * k;
            p[0] = float(x), p[1] = float(y), p[2] = float(terrain(x, y) + jitter(rng));
            static_cast<std::uint8_t*>(layer->readData())[3 * k] = 120;
        }
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    UnstructuredPointCloudItem item(cloud);
    item.setCurrentColor(0);
    surface->renderer()->add_item(&item);

    GCSItem gcs;
    topographic_meshing meshing;
    constexpr double step = 0.25;
    meshing.parameters.gridStep = step;
    meshing.parameters.nearestNeighbours = 9;
    meshing.parameters.griddedMedianWindowSize = step; // a 3 x 3 window
    meshing.parameters.maxError = 0.002;
    QSize scanned;
    meshing.virtual_scan = [&](TreeItem*, OrthoCamera* camera, QSize size)
        -> tl::expected<std::unique_ptr<GridPointCloud>, QString> {
        scanned = size;
        // The scan must be taken through the camera that process built for this grid, not through
        // the main view's.
        surface->get_camera_manager()->set_camera(camera, false);
        std::unique_ptr<GridPointCloud> grid = surface->scan(size.width(), size.height());
        if (!grid)
            return tl::unexpected(QStringLiteral("The terrain could not be scanned."));
        return grid;
    };
    // No camera item is given, so process has to frame the view from the item's extent.
    const auto result = meshing.process({ &item }, &gcs, nullptr, nullptr, nullptr);
    // The surface goes while `item` still exists, because its renderer holds a pointer to it; by
    // normal scope order the item would be destroyed first. It also precedes the assertions that
    // can leave the test early.
    surface.reset();
    make_slot_current(0);
    // The expected size follows from 16 * 1.02 / 0.25 = 65.28, rounded up to 66, and 66 * 8 / 16 =
    // 33 rows.
    ASSERT_TRUE(result) << result.error().message.toStdString();
    // 16 m plus 2 % at a quarter metre: 66 columns, and rows in the view's proportion.
    EXPECT_EQ(scanned, QSize(66, 33));

    const auto vertices = global_vertices(**result);
    ASSERT_GT(vertices.size(), 200u);
    // The surface changes by at most 0.6 * 0.35 per metre along x and 0.6 * 0.25 along y.
    const double tolerance = noise + step * std::hypot(0.6 * 0.35, 0.6 * 0.25) * 1.5;
    Eigen::AlignedBox3d box;
    double worst = 0;
    for (const Eigen::Vector3d& v : vertices) {
        box.extend(v);
        if (std::abs(v.x()) > 8.0 || std::abs(v.y()) > 4.0)
            continue; // the margin around the terrain
        worst = std::max(worst, std::abs(v.z() - terrain(v.x(), v.y())));
    }
    EXPECT_LT(worst, tolerance);
    // The heights alone would pass for a mesh of a small part of the terrain, so the mesh must
    // also come within half a metre of all four edges.
    EXPECT_LT(box.min().x(), -7.5);
    EXPECT_GT(box.max().x(), 7.5);
    EXPECT_LT(box.min().y(), -3.5);
    EXPECT_GT(box.max().y(), 3.5);
}
