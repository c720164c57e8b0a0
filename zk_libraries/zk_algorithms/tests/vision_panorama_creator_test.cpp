/*
 * Builds a rig of two synthetic pinhole cameras that look at a sphere with a known texture, runs
 * panorama_creator on it and compares the results with that texture. The fixture renders the
 * pictures through camera_to_rig and texture_colour, saves them with matching calibrations and
 * fills the preset; the tests use the same two functions as the truth. They cover the stitched
 * image and its angular extent, stopping through m_stop, cameras that cannot be used, and
 * colouring a point cloud from the panorama.
 */
#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>
#include <zk_algorithms/vision/panorama_creator.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <Eigen/Geometry>
#include <QDir>
#include <QTemporaryDir>

#include "test_project.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

namespace {

constexpr double pano_test_pi = 3.14159265358979323846;
// Focal length in pixels, and also the panorama pixels per radian that the tests expect: a full
// turn is 2 * pi * 135, about 848 columns, and the polar range about 424 rows.
constexpr double pano_focal = 135.0;
constexpr int pano_w = 320;
constexpr int pano_h = 240;

// A preset whose camera list the tests fill by hand; setImages does nothing and loadCalibration
// reports success without reading a file.
class test_preset : public zk::vision::panorama_config
{
public:
    void setImages(const QStringList&) override { }
    bool loadCalibration(const QString&, int) override { return true; }
};

// Colour of the sphere's texture at azimuth theta and polar angle phi (never black).
cv::Vec3b texture_colour(double theta, double phi)
{
    // The first two channels stay within 50 to 170 and the third within 70 to 170, so the tests
    // can take pure black as not covered. Whole multiples of theta keep the texture continuous
    // where the azimuth wraps.
    return cv::Vec3b(static_cast<unsigned char>(110 + 60 * std::sin(3 * theta)),
                     static_cast<unsigned char>(110 + 60 * std::cos(4 * phi)),
                     static_cast<unsigned char>(120 + 50 * std::sin(theta + 2 * phi)));
}

// Camera frame (x right, y down, z forward) to rig frame for a camera looking horizontally at
// azimuth theta, in the panorama's convention d = (-sin t sin p, -cos t sin p, cos p).
Eigen::Matrix3d camera_to_rig(double theta)
{
    const Eigen::Vector3d z(-std::sin(theta), -std::cos(theta), 0.0);
    const Eigen::Vector3d y(0.0, 0.0, -1.0);
    Eigen::Matrix3d r;
    // Right is down cross forward, which keeps the frame right-handed. For theta = pi the camera
    // looks along +y and its right is +x.
    r.col(0) = y.cross(z);
    r.col(1) = y;
    r.col(2) = z;
    return r;
}

class PanoramaCreator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        zk::algorithms::testing::open_test_project(m_dir, m_app);
        // Two cameras 90 degrees apart with about 100 degrees of view each: they overlap.
        const double azimuths[2] = { pano_test_pi, pano_test_pi / 2.0 };
        for (int c = 0; c < 2; ++c) {
            const Eigen::Matrix3d r = camera_to_rig(azimuths[c]);
            cv::Mat image(pano_h, pano_w, CV_8UC3);
            for (int v = 0; v < pano_h; ++v)
                for (int u = 0; u < pano_w; ++u) {
                    // Ray through pixel (u, v) with the same centre and focal length as the
                    // calibration below, without a half-pixel shift: u = 160, v = 120 gives the
                    // optical axis. Changing one side alone would shift the texture.
                    const Eigen::Vector3d d =
                        (r * Eigen::Vector3d((u - pano_w * 0.5) / pano_focal, (v - pano_h * 0.5) / pano_focal, 1.0))
                            .normalized();
                    // Inverse of the panorama's direction formula. atan2 gives -pi to pi, so an
                    // azimuth of 200 degrees comes out as -160 and is brought back by a full turn.
                    double theta = std::atan2(-d.x(), -d.y());
                    if (theta < 0)
                        theta += 2 * pano_test_pi;
                    image.at<cv::Vec3b>(v, u) = texture_colour(theta, std::acos(d.z()));
                }
            const QString image_path = m_dir.filePath(QStringLiteral("cam%1.png").arg(c));
            ASSERT_TRUE(cv::imwrite(image_path.toStdString(), image));
            std::unique_ptr<zk::vision::camera_calibration> cal(
                zk::vision::camera_calibration::from_camera_model(zk::vision::opencv));
            cal->width = pano_w;
            cal->height = pano_h;
            cal->fx = cal->fy = pano_focal;
            cal->cx = pano_w * 0.5;
            cal->cy = pano_h * 0.5;
            cal->update_fov();
            // r takes camera to rig; its transpose is the inverse of a rotation and so takes rig
            // directions to the camera.
            cal->to_camera_matrix.topLeftCorner<3, 3>() = r.transpose();
            const QString cal_path = m_dir.filePath(QStringLiteral("cam%1.cal").arg(c));
            ASSERT_TRUE(cal->save_to_file(cal_path, 2));
            zk::vision::panorama_config::camera_entry entry;
            entry.calibration_file = cal_path;
            entry.images.push_back({ image_path, 0.0 });
            m_preset.cameras.push_back(entry);
        }
        // Set by hand next to the list; a test that adds a camera has to raise it too.
        m_preset.camera_count = 2;
        m_images = zk_application::instance()->getFolderPath(W5::Images, QString());
    }

    // Counts the PNG files in the project's images folder. The camera pictures are PNG files in
    // m_dir itself, so the expected 0 after a stop holds only while the two folders differ.
    int panoramas_written() const
    {
        return static_cast<int>(QDir(m_images).entryList({ QStringLiteral("*.png") }, QDir::Files).size());
    }

    // Declared before m_app, so the application is destroyed first and the directory it works in
    // is removed after it.
    QTemporaryDir m_dir;
    std::unique_ptr<zk_application> m_app;
    test_preset m_preset;
    QString m_images;
};

TEST_F(PanoramaCreator, StitchesTheTexture)
{
    zk::vision::panorama_creator creator;
    std::vector<float> progress;
    QObject::connect(&creator, &zk::vision::panorama_creator::progressed, [&](float p) { progress.push_back(p); });
    std::unique_ptr<SphereCamera> camera(creator.run(&m_preset));
    ASSERT_NE(camera, nullptr);
    const QString path = camera->getImage().getFilename();
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("panorama.png"));
    const cv::Mat pano = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
    ASSERT_FALSE(pano.empty());
    const SphereProjection* projection = camera->getProjection();
    EXPECT_EQ(projection->getResolutionWidth(), pano.cols);
    EXPECT_EQ(projection->getResolutionHeight(), pano.rows);

    // Where the panorama covers, it shows the texture.
    const double x0 = (projection->getHorizontalMin() * pano_test_pi / 180.0 + pano_test_pi) * pano_focal;
    // Offsets of the cropped image within the full panorama. Rows count down from the zenith: a
    // vertical maximum of 41.6 degrees is a polar angle of 48.4 degrees, or row 114. Horizontal
    // angles are the azimuth less 180 degrees, hence the added pi in x0.
    const double y0 = (pano_test_pi / 2.0 - projection->getVerticalMax() * pano_test_pi / 180.0) * pano_focal;
    double sum = 0.0;
    int covered = 0;
    for (int r = 0; r < pano.rows; ++r)
        for (int c = 0; c < pano.cols; ++c) {
            const cv::Vec3b px = pano.at<cv::Vec3b>(r, c);
            if (px == cv::Vec3b(0, 0, 0))
                continue;
            const cv::Vec3b t = texture_colour((c + x0) / pano_focal, (r + y0) / pano_focal);
            for (int k = 0; k < 3; ++k)
                sum += std::abs(px[k] - t[k]);
            ++covered;
        }
    // One camera's piece fits in about 235 by 196 pixels, some 46000, so passing 76800 takes both
    // cameras.
    ASSERT_GT(covered, pano_w * pano_h);
    EXPECT_LT(sum / (3.0 * covered), 4.0);

    // The extent is the box of the panorama pixels that the two cameras see.
    int min_c = 1 << 30, max_c = -1, min_r = 1 << 30, max_r = -1;
    const int full_w = static_cast<int>(2 * pano_test_pi * pano_focal);
    const int full_h = static_cast<int>(pano_test_pi * pano_focal);
    const double azimuths[2] = { pano_test_pi, pano_test_pi / 2.0 };
    for (int r = 0; r < full_h; ++r)
        for (int c = 0; c < full_w; ++c) {
            const double th = c / pano_focal;
            const double ph = r / pano_focal;
            const Eigen::Vector3d d(-std::sin(th) * std::sin(ph), -std::cos(th) * std::sin(ph), std::cos(ph));
            for (double az : azimuths) {
                const Eigen::Vector3d p = camera_to_rig(az).transpose() * d;
                // Behind the camera; dividing by a negative depth would mirror such a direction
                // into the picture.
                if (p.z() <= 0)
                    continue;
                const double u = p.x() / p.z() * pano_focal + pano_w * 0.5;
                const double v = p.y() / p.z() * pano_focal + pano_h * 0.5;
                if (u >= 0 && u < pano_w && v >= 0 && v < pano_h) {
                    min_c = std::min(min_c, c);
                    max_c = std::max(max_c, c);
                    min_r = std::min(min_r, r);
                    max_r = std::max(max_r, r);
                }
            }
        }
    EXPECT_NEAR(x0, min_c, 1.0);
    EXPECT_NEAR(y0, min_r, 1.0);
    // max_c is the last column seen, while x0 + cols is one past the end, hence the + 1.
    EXPECT_NEAR(x0 + pano.cols, max_c + 1, 1.0);
    EXPECT_NEAR(y0 + pano.rows, max_r + 1, 1.0);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.f);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_NEAR(progress.back(), 100.f, 0.01f);
    EXPECT_LE(progress.back(), 100.f);
}

// A stop before the run or at any later stage gives no camera and no file.
TEST_F(PanoramaCreator, StopAtAnyStageWritesNothing)
{
    // The negative entry sets the flag before the run; the others set it from the first progress
    // value that reaches them.
    const float stops[] = { -1.f, 1.f, 10.f, 30.f, 50.f, 75.f, 90.f };
    for (float at : stops) {
        zk::vision::panorama_creator creator;
        QStringList steps;
        QObject::connect(&creator, &zk::vision::panorama_creator::current_step_changed,
                         [&](const QString& s) { steps << s; });
        // Connected without a context object, so the lambda runs directly inside the emission and
        // the flag is set before the creator goes on.
        QObject::connect(&creator, &zk::vision::panorama_creator::progressed, [&](float p) {
            if (at >= 0.f && p >= at)
                creator.m_stop = true;
        });
        creator.m_stop = at < 0.f;
        EXPECT_EQ(creator.run(&m_preset), nullptr) << at;
        EXPECT_TRUE(steps.contains(QStringLiteral("Cancelling process..."))) << at;
        EXPECT_EQ(panoramas_written(), 0) << at;
    }
}

TEST_F(PanoramaCreator, UnusableCamerasAreLeftOut)
{
    // Camera 1 keeps its calibration but has no picture; the added one has a picture that exists
    // but no calibration file. Only camera 0 remains usable.
    m_preset.cameras[1].images.clear();
    zk::vision::panorama_config::camera_entry missing;
    missing.calibration_file = m_dir.filePath(QStringLiteral("none.cal"));
    missing.images.push_back({ m_dir.filePath(QStringLiteral("cam0.png")), 0.0 });
    m_preset.cameras.push_back(missing);
    m_preset.camera_count = 3;
    zk::vision::panorama_creator creator;
    std::unique_ptr<SphereCamera> camera(creator.run(&m_preset));
    ASSERT_NE(camera, nullptr);
    // One camera: its piece alone, about its 100 degrees wide.
    const double width_deg = camera->getProjection()->getHorizontalMax() - camera->getProjection()->getHorizontalMin();
    EXPECT_NEAR(width_deg, 2.0 * std::atan2(160.0, pano_focal) * 180.0 / pano_test_pi, 1.0);

    // No usable camera at all: null, nothing written.
    test_preset none;
    none.cameras.push_back(missing);
    none.camera_count = 1;
    // The run above has already written its panorama, so the count is compared with its earlier
    // value and not with 0.
    const int before = panoramas_written();
    EXPECT_EQ(creator.run(&none), nullptr);
    EXPECT_EQ(panoramas_written(), before);
}

// Points on a sphere around the rig, in directions the two cameras see.
TEST_F(PanoramaCreator, ColorizeCloudGivesTextureColours)
{
    zk::vision::panorama_creator creator;
    std::unique_ptr<SphereCamera> camera(creator.run(&m_preset));
    ASSERT_NE(camera, nullptr);

    auto cloud = std::make_unique<UnstructuredPointCloud>();
    std::vector<std::pair<double, double>> angles;
    // Azimuths from about 97 to 179 degrees and elevations from about +29 to -23, which cross the
    // overlap of the cameras at 90 and 180 degrees. At the 135 degree seam they see up to about 32
    // degrees of elevation.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 8; ++j)
            angles.emplace_back(pano_test_pi / 2.0 + 0.12 + i * 0.13, pano_test_pi / 2.0 - 0.5 + j * 0.13);
    cloud->resize(static_cast<std::uint32_t>(angles.size()));
    float* p = cloud->points();
    for (std::size_t k = 0; k < angles.size(); ++k) {
        const auto [theta, phi] = angles[k];
        p[3 * k] = static_cast<float>(-5.0 * std::sin(theta) * std::sin(phi));
        p[3 * k + 1] = static_cast<float>(-5.0 * std::cos(theta) * std::sin(phi));
        p[3 * k + 2] = static_cast<float>(5.0 * std::cos(phi));
    }
    // The cloud needs a file of its own, since after a stopped run it is expected to be loaded
    // again.
    cloud->setFilePath(m_dir.filePath(QStringLiteral("ring.rup")));
    ASSERT_TRUE(cloud->save(true));
    ASSERT_EQ(cloud->getStatus(), 1);

    std::vector<float> progress;
    QObject::connect(&creator, &zk::vision::panorama_creator::progressed, [&](float v) { progress.push_back(v); });
    std::unique_ptr<ColorType> layer(creator.colorize_cloud(cloud.get(), QString(), camera.get()));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getColorName(), QStringLiteral("Color from panorama"));
    EXPECT_EQ(cloud->getStatus(), 1);
    const auto* rgb = static_cast<const unsigned char*>(layer->readData());
    ASSERT_NE(rgb, nullptr);
    // Red, green, blue of the texture, up to the blending near the seam between the cameras.
    double sum = 0.0;
    for (std::size_t k = 0; k < angles.size(); ++k) {
        const cv::Vec3b t = texture_colour(angles[k].first, angles[k].second);
        // The layer stores R, G, B but the texture is B, G, R, so the indices run in opposite
        // order.
        sum += std::abs(rgb[3 * k] - double(t[2])) + std::abs(rgb[3 * k + 1] - double(t[1]))
            + std::abs(rgb[3 * k + 2] - double(t[0]));
    }
    EXPECT_LT(sum / (3.0 * angles.size()), 5.0);
    // Connected after the stitching, so these values come from the colouring alone; here each one
    // must be strictly larger than the last.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i], progress[i - 1]);

    // A stop during the colouring gives no layer, and the cloud is loaded again.
    QObject::connect(&creator, &zk::vision::panorama_creator::progressed, [&](float) { creator.m_stop = true; });
    EXPECT_EQ(creator.colorize_cloud(cloud.get(), QStringLiteral("x"), camera.get()), nullptr);
    EXPECT_EQ(cloud->getStatus(), 1);
}

} // namespace
