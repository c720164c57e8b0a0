// The distance mask of the tag georeferencing dialog on a real cloud's status words, without a view.
#include "TargetDistanceMask.h"

#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Ambrel::TargetDistanceMask;

constexpr std::uint32_t hiddenFlag = TargetDistanceMask::hiddenBit;
constexpr std::uint32_t maskedFlag = TargetDistanceMask::maskedBit;

void fillCloud(UnstructuredPointCloud& cloud, const std::vector<Eigen::Vector3f>& points,
    const std::vector<std::uint32_t>& statuses)
{
    cloud.resize(static_cast<std::uint32_t>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            cloud.points()[3 * i + k] = points[i][k];
        cloud.getPointStatus()[i].status = statuses[i];
    }
}

std::uint32_t statusOf(const UnstructuredPointCloud& cloud, std::uint32_t i)
{
    return cloud.getPointStatus()[i].status;
}

// Target (1, 2, -3), radius 0.5 m: a point exactly at the radius stays visible, one a tenth of a
// millimetre beyond is masked; a moved or widened mask shows the points again; bits below 16 survive.
TEST(TargetDistanceMaskTest, PointsBeyondTheRadiusAreMaskedAndShownAgain)
{
    struct Case
    {
        const char* what;
        Eigen::Vector3f point;
        std::uint32_t before;
        bool masked;
    };
    const Case cases[] = {
        { "at the target", { 1.f, 2.f, -3.f }, 0u, false },
        { "exactly at the radius", { 1.5f, 2.f, -3.f }, 0u, false },
        { "exactly at the radius below", { 1.f, 2.f, -3.5f }, 0u, false },
        { "just beyond the radius", { 1.f, 2.5001f, -3.f }, 0u, true },
        { "far away", { 10.f, 2.f, -3.f }, 0u, true },
        { "beyond, with its own low bits", { 1.f, 2.f, -1.f }, 0x21u, true },
        { "inside, with a stale mask bit from a former mask", { 1.2f, 2.f, -3.f }, maskedFlag | 0x00F00000u,
            false },
    };
    UnstructuredPointCloud cloud;
    std::vector<Eigen::Vector3f> points;
    std::vector<std::uint32_t> before;
    for (const auto& c : cases) {
        points.push_back(c.point);
        before.push_back(c.before);
    }
    fillCloud(cloud, points, before);
    cloud.resetModifiedBinaries();

    TargetDistanceMask::update(cloud, Eigen::Vector3d(1.0, 2.0, -3.0), 0.5);
    EXPECT_TRUE(cloud.isModified());
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::uint32_t low = c.before & 0xFFFFu;
        EXPECT_EQ(statusOf(cloud, i), c.masked ? (low | hiddenFlag | maskedFlag) : low) << c.what;
    }

    // Widened past every point: all of them are visible again, their low bits as before.
    TargetDistanceMask::update(cloud, Eigen::Vector3d(1.0, 2.0, -3.0), 20.0);
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(statusOf(cloud, i), cases[i].before & 0xFFFFu) << cases[i].what;

    // Moved to the far point: the target's neighbourhood is masked, the far point shown.
    TargetDistanceMask::update(cloud, Eigen::Vector3d(10.0, 2.0, -3.0), 0.5);
    EXPECT_EQ(statusOf(cloud, 0), hiddenFlag | maskedFlag);
    EXPECT_EQ(statusOf(cloud, 4), 0u);

    TargetDistanceMask::reset(cloud);
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(statusOf(cloud, i), cases[i].before & 0xFFFFu) << cases[i].what;
}

// Points hidden before the dialog stay hidden through masks, resets and the final restore, which counts
// only the points the mask hid.
TEST(TargetDistanceMaskTest, PointsHiddenBeforeStayHidden)
{
    UnstructuredPointCloud cloud;
    // 0: visible, inside; 1: hidden, inside; 2: visible, beyond; 3: hidden, beyond; 4: hidden and
    // invalid, beyond.
    fillCloud(cloud,
        { { 0.f, 0.f, 0.f }, { 0.1f, 0.f, 0.f }, { 3.f, 0.f, 0.f }, { 0.f, 4.f, 0.f }, { 0.f, 0.f, 5.f } },
        { 0u, hiddenFlag, 0u, hiddenFlag, hiddenFlag | 0x1u });

    const auto check = [&](const char* when, std::uint32_t visibleBeyond) {
        EXPECT_EQ(statusOf(cloud, 0), 0u) << when;
        EXPECT_EQ(statusOf(cloud, 1), hiddenFlag) << when;
        EXPECT_EQ(statusOf(cloud, 2), visibleBeyond) << when;
        EXPECT_EQ(statusOf(cloud, 3), hiddenFlag) << when;
        EXPECT_EQ(statusOf(cloud, 4), hiddenFlag | 0x1u) << when;
    };
    TargetDistanceMask::update(cloud, Eigen::Vector3d::Zero(), 1.0);
    check("masked", hiddenFlag | maskedFlag);
    TargetDistanceMask::update(cloud, Eigen::Vector3d::Zero(), 10.0);
    check("widened", 0u);
    TargetDistanceMask::update(cloud, Eigen::Vector3d::Zero(), 1.0);
    TargetDistanceMask::reset(cloud);
    check("reset", 0u);

    TargetDistanceMask::update(cloud, Eigen::Vector3d::Zero(), 1.0);
    EXPECT_EQ(TargetDistanceMask::restoreHiddenPoints(cloud), 1u);
    check("restored", 0u);
    EXPECT_EQ(TargetDistanceMask::restoreHiddenPoints(cloud), 0u);
}

} // namespace
