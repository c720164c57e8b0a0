/*
 * Runs cloud_colorizer end to end on a small synthetic scene: a flat wall grid and pinhole
 * photographs of a single paint, all written to a temporary directory. The fixture builds the
 * scene, the tests fill presets from it and hand pointers to those presets to a colorizer, and
 * run_colorizer records what one process_all call emits and returns. Checks then look at that
 * record, at captured log lines and at the grid file read back from disk. Because the scene is
 * uniform and its geometry exact, expected poses and colours can be worked out by hand.
 */
#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/cloud_colorizer.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>

#include "log_capture.hpp"

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <Eigen/Geometry>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "test_project.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using zk::algorithms::testing::log_capture;
using zk::vision::cloud_colorizer;
using zk::vision::panorama_config;

// The tests fill the preset's fields directly, so neither override has anything to store or load.
class colorizer_preset : public panorama_config
{
public:
    void setImages(const QStringList&) override { }
    bool loadCalibration(const QString&, int) override { return true; }
};

const QRgb wall_paint = qRgb(90, 160, 200);

// Record of one process_all call. It owns the returned cameras and deletes them in its destructor,
// so it is passed by reference; a copy would delete the same pointers twice.
struct colorizer_run
{
    std::vector<std::vector<Camera*>> cameras;
    QStringList steps;
    std::vector<float> progress;
    int started = 0, finished = 0;

    ~colorizer_run()
    {
        for (auto& list : cameras)
            for (Camera* c : list)
                delete c;
    }
};

// Connects before calling process_all so that no early signal is missed. The two lambdas hold run
// by reference and stay connected after the return, so run must still be alive if the same
// colorizer emits again.
void run_colorizer(cloud_colorizer& colorizer, colorizer_run& run)
{
    QSignalSpy started(&colorizer, &cloud_colorizer::started);
    QSignalSpy finished(&colorizer, &cloud_colorizer::finished);
    QObject::connect(&colorizer, &cloud_colorizer::current_step_changed, [&run](const QString& s) { run.steps << s; });
    QObject::connect(&colorizer, &cloud_colorizer::progressed, [&run](float v) { run.progress.push_back(v); });
    run.cameras = colorizer.process_all();
    run.started = started.count();
    run.finished = finished.count();
}

class CloudColorizer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp, so no project is opened in an invalid directory.
        ASSERT_TRUE(m_dir.isValid());
        zk::algorithms::testing::open_test_project(m_dir, m_app);
    }

    // A 40 x 30 grid on the plane z = 5 of its own frame, |x| <= 2, |y| <= 1.5.
    std::unique_ptr<GridPointCloud> save_wall_grid(const QString& name)
    {
        auto grid = std::make_unique<GridPointCloud>();
        grid->setName(name);
        grid->resize(40, 30);
        float* p = grid->points();
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                // Row-major index with x, y, z interleaved: x = 39, y = 1 gives i = 79, whose
                // coordinates start at p[237].
                const std::size_t i = std::size_t(x) + 40 * std::size_t(y);
                p[3 * i] = -2.0f + 4.0f * x / 39.0f;
                p[3 * i + 1] = -1.5f + 3.0f * y / 29.0f;
                p[3 * i + 2] = 5.0f;
            }
        grid->setAllPointStatus(Model::VALID);
        grid->recompute_num_valid_points();
        grid->setFilePath(m_dir.filePath(name + ".rgp"));
        // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
        // returning void.
        EXPECT_TRUE(grid->save(true));
        return grid;
    }

    // A pinhole at the model's origin looking along +z (x right, y down), its photograph all one paint.
    panorama_config::camera_entry wall_camera(int k, double angle)
    {
        QImage photo(200, 150, QImage::Format_RGB32);
        photo.fill(wall_paint);
        const QString image = m_dir.filePath(QString("photo%1.png").arg(k));
        EXPECT_TRUE(photo.save(image));
        std::unique_ptr<zk::vision::camera_calibration> cal(
            zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
        cal->width = 200;
        cal->height = 150;
        // With these intrinsics the whole wall lands inside the 200 x 150 photo: x = -2..2 at z =
        // 5 projects to columns 100 * x / 5 + 100 = 60..140, and y = -1.5..1.5 to rows 45..105.
        cal->fx = cal->fy = 100;
        cal->cx = 100;
        cal->cy = 75;
        // In degrees, whereas the angle stored with the image is in radians; camera 1 pairs 10
        // here with 10 * pi / 180 there.
        cal->pan_angle = 10.0 * k;
        cal->update_fov();
        const QString path = m_dir.filePath(QString("cam%1.cal").arg(k));
        EXPECT_TRUE(cal->save_to_file(path, 2));
        return { path, { { image, angle } }, false };
    }

    // Declared before m_app, so the application is destroyed first and the directory is removed
    // only afterwards.
    QTemporaryDir m_dir;
    std::unique_ptr<zk_application> m_app;
};

// Covers an empty preset list, a camera entry without images and a projection mode that produces
// nothing. Each preset still gets its own, empty, entry in the result.
TEST_F(CloudColorizer, presets_without_work_give_empty_entries)
{
    auto grid = save_wall_grid("scan");
    colorizer_preset no_images, unknown_mode;
    no_images.model = grid.get();
    no_images.cameras.push_back({ "x.cal", {}, false });
    no_images.camera_count = 1;
    unknown_mode.projection_mode = 5;
    unknown_mode.cameras.push_back(wall_camera(0, 0.0));
    unknown_mode.camera_count = 1;
    {
        cloud_colorizer colorizer;
        colorizer_run run;
        run_colorizer(colorizer, run);
        EXPECT_TRUE(run.cameras.empty());
        EXPECT_EQ(run.steps.join(" | ").toStdString(), "Initializing process...");
        EXPECT_EQ(run.started, 1);
        EXPECT_EQ(run.finished, 1);
    }
    log_capture logs;
    cloud_colorizer colorizer;
    EXPECT_EQ(colorizer.presets_count(), 0u);
    colorizer.set_presets({ &no_images, &unknown_mode, &no_images });
    EXPECT_EQ(colorizer.presets_count(), 3u);
    // A new list replaces the old one.
    colorizer.set_presets({ &no_images, &unknown_mode });
    EXPECT_EQ(colorizer.presets_count(), 2u);
    colorizer_run run;
    run_colorizer(colorizer, run);
    ASSERT_EQ(run.cameras.size(), 2u);
    EXPECT_TRUE(run.cameras[0].empty());
    EXPECT_TRUE(run.cameras[1].empty());
    EXPECT_EQ(run.steps.join(" | ").toStdString(), "Initializing process...");
    // The image-less preset occurs once in the replacing list, hence one message; the earlier list
    // held it twice.
    EXPECT_EQ(logs.count("No camera images found for scan, this cloud will not be colorized ", 8), 1u);
}

TEST_F(CloudColorizer, perspective_preset_makes_posed_cameras_and_colours_the_grid)
{
    auto grid = save_wall_grid("wall");
    Eigen::Affine3d model_mv = Eigen::Affine3d::Identity();
    model_mv.translation() = Eigen::Vector3d(100, 200, 3);
    grid->safeSetGlobalModelViewMatrix(model_mv);
    ASSERT_TRUE(grid->save(true));
    colorizer_preset preset;
    preset.projection_mode = 0;
    preset.model = grid.get();
    preset.colorize_model = true;
    // The third entry has an existing photo but a calibration file that was never written. It must
    // be logged and skipped without stopping the other two.
    preset.cameras = { wall_camera(0, 0.0), wall_camera(1, 10.0 * M_PI / 180), { m_dir.filePath("gone.cal"), { { m_dir.filePath("photo0.png"), 0.0 } }, false } };
    preset.camera_count = 3;

    log_capture logs;
    cloud_colorizer colorizer;
    colorizer.set_presets({ &preset });
    colorizer_run run;
    run_colorizer(colorizer, run);
    // Fatal size checks guard the indexing below.
    ASSERT_EQ(run.cameras.size(), 1u);
    ASSERT_EQ(run.cameras[0].size(), 2u);
    EXPECT_EQ(logs.count("Failed to load calibration " + m_dir.filePath("gone.cal").toStdString(), 4), 1u);
    EXPECT_EQ(run.steps.join(" | ").toStdString(),
        "Initializing process... | Creating perspective projectors... | Colorizing point cloud...");
    // Camera k sits at the model's pose turned about z by its pan angle less the image's rig angle:
    // both cameras here end up turned by 0.
    for (int k = 0; k < 2; ++k) {
        Camera* camera = run.cameras[0][std::size_t(k)];
        EXPECT_EQ(camera->name(), QString("photo%1").arg(k));
        EXPECT_TRUE(camera->getImage().getFilename().endsWith(QString("Rectified-photo%1.tif").arg(k)));
        const Eigen::Affine3d mv = camera->safeGetGlobalModelViewMatrix();
        EXPECT_NEAR((mv.translation() - model_mv.translation()).norm(), 0.0, 1e-9) << k;
        // The viewer camera looks along its -z, the wall's +z, with its x along the model's x.
        EXPECT_NEAR(-mv.linear()(2, 2), 1.0, 1e-9) << k;
        EXPECT_NEAR(mv.linear()(0, 0), 1.0, 1e-9) << k;
    }
    // Starting at 1 keeps k - 1 in range and makes the loop a no-op when nothing was reported.
    for (std::size_t k = 1; k < run.progress.size(); ++k)
        EXPECT_GE(run.progress[k], run.progress[k - 1]);
    for (float v : run.progress)
        EXPECT_TRUE(v >= 0.0f && v <= 100.0f) << v;

    // The grid was saved with a "Color" layer showing the photographs' paint.
    std::unique_ptr<GridPointCloud> saved(GridPointCloud::load_from_xml_file(grid->getFilePath()));
    ASSERT_NE(saved, nullptr);
    ColorType* color = saved->findColor(layername::COLOR);
    ASSERT_NE(color, nullptr);
    const auto* rgb = static_cast<const unsigned char*>(color->readData());
    ASSERT_NE(rgb, nullptr);
    int near_paint = 0;
    // Leaves out a border of three points on each side, so only interior points count: 24 rows of
    // 34 columns, 816 in total.
    for (int y = 3; y < 27; ++y)
        for (int x = 3; x < 37; ++x) {
            const unsigned char* c = rgb + 3 * (std::size_t(x) + 40 * std::size_t(y));
            // Adds 1 only if all three channels are within 4 of the paint, for example red between
            // 86 and 94.
            near_paint += std::abs(c[0] - qRed(wall_paint)) <= 4 && std::abs(c[1] - qGreen(wall_paint)) <= 4
                && std::abs(c[2] - qBlue(wall_paint)) <= 4;
        }
    EXPECT_EQ(near_paint, 24 * 34);
}

// The stop request is made before process_all and must still hold when it runs, for both presets
// and not just the first.
TEST_F(CloudColorizer, a_stop_ends_each_perspective_preset_at_its_first_image)
{
    auto grid = save_wall_grid("wall");
    colorizer_preset a, b;
    for (colorizer_preset* p : { &a, &b }) {
        p->projection_mode = 0;
        p->model = grid.get();
        p->colorize_model = true;
        p->cameras = { wall_camera(0, 0.0) };
        p->camera_count = 1;
    }
    cloud_colorizer colorizer;
    colorizer.set_presets({ &a, &b });
    colorizer.stop();
    colorizer_run run;
    run_colorizer(colorizer, run);
    ASSERT_EQ(run.cameras.size(), 2u);
    EXPECT_TRUE(run.cameras[0].empty());
    EXPECT_TRUE(run.cameras[1].empty());
    EXPECT_EQ(run.steps.count("Cancelling process..."), 2);
    // Two cancelled presets give three finished signals, while the run without presets gives one,
    // so a listener cannot take the first signal as the end of the whole run.
    EXPECT_EQ(run.finished, 3);
    std::unique_ptr<GridPointCloud> saved(GridPointCloud::load_from_xml_file(grid->getFilePath()));
    // Read from disk, where a colour layer would show if a cancelled preset had saved the grid.
    EXPECT_EQ(saved->findColor(layername::COLOR), nullptr);
}

// Three ways to have nothing to blend onto: no model assigned, a cloud that is not a grid, and a
// grid whose file does not exist. One bad preset must not keep the next from being processed.
TEST_F(CloudColorizer, perspective_presets_that_cannot_be_blended_leave_the_cloud_alone)
{
    auto grid = save_wall_grid("wall");
    UnstructuredPointCloud loose;
    loose.setName("loose");
    colorizer_preset no_model, not_a_grid, grid_gone;
    for (colorizer_preset* p : { &no_model, &not_a_grid, &grid_gone }) {
        p->projection_mode = 0;
        p->colorize_model = true;
        p->cameras = { wall_camera(0, 0.0) };
        p->camera_count = 1;
    }
    // The preset only borrows its model; this one lives on the stack.
    not_a_grid.model = &loose;
    // A grid whose file has gone: the blend fails and nothing is added or saved.
    GridPointCloud orphan;
    orphan.setFilePath(m_dir.filePath("nowhere.rgp"));
    grid_gone.model = &orphan;
    log_capture logs;
    cloud_colorizer colorizer;
    colorizer.set_presets({ &no_model, &not_a_grid, &grid_gone });
    colorizer_run run;
    run_colorizer(colorizer, run);
    ASSERT_EQ(run.cameras.size(), 3u);
    EXPECT_TRUE(run.cameras[0].empty());
    EXPECT_TRUE(run.cameras[1].empty());
    // Cameras are made before the blend, so this preset keeps its camera although colouring fails.
    // The other two return none.
    EXPECT_EQ(run.cameras[2].size(), 1u);
    EXPECT_EQ(logs.count("Colorization not applied because blender did fail", 4), 1u);
    EXPECT_EQ(orphan.findColor(layername::COLOR), nullptr);
    // A failed blend must not create the missing file by saving the grid.
    EXPECT_FALSE(QFileInfo::exists(orphan.getFilePath()));
}

} // namespace
