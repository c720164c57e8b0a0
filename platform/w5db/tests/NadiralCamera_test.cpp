/*
 * Checks cameras that look along the z axis of a coordinate system at point clouds or polylines,
 * and the pixel mask a polyline gives through such a camera. Two helpers build a turned UCS and a
 * small cloud and wrap them in items. The expected poses, sizes and clipping planes are worked out
 * by hand from that geometry. Missing input must give a null camera, or a mask of zeros.
 */
#include <W5Db/Items.h>
#include <W5Db/NadiralCamera.h>

#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Projection.h>
#include <W5Core/UCS.h>
#include <zk_utils/image_mask.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A UCS turned a quarter about z and lifted.
std::unique_ptr<UCSItem> turned_ucs()
{
    auto* ucs = new UCS;
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    // The quarter turn swaps the horizontal axes, so a camera that ignored the UCS would show
    // width and height exchanged.
    pose.linear() = Eigen::AngleAxisd(EIGEN_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(100, 200, 5);
    ucs->safeSetGlobalModelViewMatrix(pose);
    return std::make_unique<UCSItem>(ucs);
}

std::unique_ptr<UnstructuredPointCloudItem> cloud_of(const std::vector<Eigen::Vector3f>& points)
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(std::uint32_t(points.size()));
    // Coordinates lie as x, y, z in one float array: the y of point 1 is at index 4.
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int c = 0; c < 3; ++c)
            cloud->points()[3 * i + std::size_t(c)] = points[i][c];
    // The buffer was filled directly, so the valid count and the box are computed from it
    // afterwards.
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    return std::make_unique<UnstructuredPointCloudItem>(cloud);
}

} // namespace

TEST(NadiralCamera, CamerasLookDownTheUcsOverTheFramedExtent)
{
    const auto ucs = turned_ucs();
    // 10 along global x, 4 along global y, heights 1 to 3: in the turned frame 4 wide and 10 high.
    const auto item = cloud_of({ { 0, 0, 1 }, { 10, 4, 3 }, { 5, 2, 2 } });
    // Both functions must give the same camera for this cloud.
    for (const bool points : { false, true }) {
        std::unique_ptr<OrthoCamera> camera(points ? zk::db::calculateNadiralOrthocamera2({ item.get() }, ucs.get())
                                                   : zk::db::calculateNadiralOrthocamera({ item.get() }, ucs.get()));
        ASSERT_TRUE(camera) << points;
        const Eigen::Affine3d pose = camera->safeGetGlobalModelViewMatrix();
        EXPECT_TRUE(pose.linear().isApprox(ucs->getUCS()->safeGetGlobalModelViewMatrix().linear(), 1e-12));
        // The camera stands over the middle, x = (0 + 10) / 2 = 5 and y = (0 + 4) / 2 = 2, one
        // unit above the highest point at 3. The origin of the UCS does not enter.
        EXPECT_TRUE(pose.translation().isApprox(Eigen::Vector3d(5, 2, 4), 1e-9)) << pose.translation().transpose();
        // The extent is widened by 2 percent, so points on the border do not fall on the image
        // edge.
        EXPECT_NEAR(camera->getProjection()->getWidth(), 4 * 1.02, 1e-9);
        EXPECT_NEAR(camera->getProjection()->getHeight(), 10 * 1.02, 1e-9);
        EXPECT_NEAR(camera->getProjection()->getNearPlane(), 0.0, 1e-12);
        // The height range of 2 plus one unit on either side: from z = 4 the far plane lies at 0,
        // below the lowest point at 1.
        EXPECT_NEAR(camera->getProjection()->getFarPlane(), 2 + 2.0, 1e-9);
    }
    EXPECT_EQ(zk::db::calculateNadiralOrthocamera({}, ucs.get()), nullptr);
    EXPECT_EQ(zk::db::calculateNadiralOrthocameraOfPolyline(nullptr, ucs.get()), nullptr);

    PolyLine line;
    line.getStrings().push_back({ { -2, -1, 0 }, { 2, -1, 0 }, { 2, 1, 1 } });
    // The last argument chooses the side. The line spans z from 0 to 1, so the camera sits at 1 +
    // 1 = 2 looking down or at 0 - 1 = -1 looking up.
    std::unique_ptr<OrthoCamera> above(zk::db::calculateOrthocameraFromPolylineAndModelView(&line, Eigen::Affine3d::Identity(), false));
    std::unique_ptr<OrthoCamera> below(zk::db::calculateOrthocameraFromPolylineAndModelView(&line, Eigen::Affine3d::Identity(), true));
    ASSERT_TRUE(above && below);
    EXPECT_TRUE(above->safeGetGlobalModelViewMatrix().translation().isApprox(Eigen::Vector3d(0, 0, 2)));
    EXPECT_TRUE(below->safeGetGlobalModelViewMatrix().translation().isApprox(Eigen::Vector3d(0, 0, -1)));
    // Looking up: the camera's own z points down.
    EXPECT_NEAR(below->safeGetGlobalModelViewMatrix().linear().col(2).z(), -1.0, 1e-12);
    EXPECT_NEAR(above->getProjection()->getWidth(), 4 * 1.02, 1e-9);
}

TEST(NadiralCamera, APolylineMaskSetsThePixelCentresInsideIt)
{
    OrthoCamera camera;
    // Column c has its centre at x = c - 3.5. The square from -2.1 to 2.1 reaches 0.1 into columns
    // 1 and 6 but misses their centres at -2.5 and 2.5, so they stay 0.
    camera.getProjection()->setDimensions(8.0, 4.0);
    PolyLine line;
    // A square over the pixel columns 2..5 and rows 1..2 of an 8 x 4 grid of 1 m cells.
    line.getStrings().push_back({ { -2.1, -1.1, 0 }, { 2.1, -1.1, 0 }, { 2.1, 1.1, 0 }, { -2.1, 1.1, 0 } });
    zk::utils::image_mask mask(8, 4);
    // The old content is neither 0 nor 255, which shows that pixels outside the line are written
    // too.
    mask.fill(7);
    zk::db::getGridMaskFromProjectedPolyline(&line, &camera, mask);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 8; ++column) {
            const bool inside = column >= 2 && column <= 5 && row >= 1 && row <= 2;
            EXPECT_EQ(mask.data()[column + 8 * row], inside ? 255 : 0) << column << ", " << row;
        }
    zk::db::getGridMaskFromProjectedPolyline(nullptr, &camera, mask);
    EXPECT_TRUE(mask.is_zero());
    mask.fill(1);
    zk::db::getGridMaskFromProjectedPolyline(&line, nullptr, mask);
    EXPECT_TRUE(mask.is_zero());
}
