/*
 * Runs the standard cleaning over a five-point cloud and reads the result back through statuses,
 * valid count, drawable indexes and bounding box. Two points with a non-finite coordinate must
 * become invalid, while a point hidden beforehand keeps its status.
 */
#include <W5Core/CallbackHandlers.h>
#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <limits>

TEST(import_callback_handler, standard_cleaning_invalidates_non_finite_points)
{
    UnstructuredPointCloud cloud;
    cloud.resize(5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float coords[15] = { 0, 0, 0, nan, 1, 1, 2, 2, 2, 3, -inf, 3, -1, 4, 1 };
    std::copy(std::begin(coords), std::end(coords), cloud.points());
    // A point already hidden keeps its own bits.
    cloud.setPointStatus(4, Model::PointStatus { 0x400 });
    // Clears the flag raised by the setup, so that the check at the end can attribute it to the
    // cleaning.
    cloud.resetModifiedBinaries();

    ImportCallbackHandler::standardUpcCleaning(&cloud);
    EXPECT_EQ(cloud.getPointStatus()[1], Model::INVALID);
    EXPECT_EQ(cloud.getPointStatus()[3], Model::INVALID);
    EXPECT_EQ(cloud.getPointStatus()[0], Model::VALID);
    EXPECT_EQ(cloud.getPointStatus()[4].status, 0x400u);
    EXPECT_EQ(cloud.numValidPoints(), 2u);
    EXPECT_EQ(cloud.drawablePointIndexes(), (std::vector<std::uint32_t> { 0, 2 }));
    // Hidden point 4 at (-1, 4, 1) is finite, yet must not stretch the box.
    const Eigen::AlignedBox3d box = cloud.getLocalBoundingBox();
    EXPECT_TRUE(box.min().isApprox(Eigen::Vector3d(0, 0, 0)));
    EXPECT_TRUE(box.max().isApprox(Eigen::Vector3d(2, 2, 2)));
    EXPECT_TRUE(cloud.isModifiedBinaries());

    ImportCallbackHandler::standardUpcCleaning(nullptr);
}
