#include <W5Core/Flythrough.h>

#include <gtest/gtest.h>

#include <cmath>

TEST(Trajectory, InterpolatesBetweenKeysAndHoldsTheEnds)
{
    zk::Trajectory empty;
    EXPECT_TRUE(empty.interpolateTime(3).position.isZero());
    EXPECT_TRUE(empty.interpolateTime(3).orientation.isApprox(Eigen::Quaterniond::Identity()));

    zk::Trajectory t;
    const Eigen::Quaterniond quarter(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    ASSERT_TRUE(t.addKey(10, { Eigen::Vector3d(0, 0, 0), Eigen::Quaterniond::Identity() }));
    ASSERT_TRUE(t.addKey(20, { Eigen::Vector3d(10, 4, 0), quarter }));
    EXPECT_FALSE(t.addKey(15, { Eigen::Vector3d(1, 1, 1), quarter }));
    EXPECT_EQ(t.size(), 2u);
    struct time_case
    {
        double time, x, angle;
    };
    const time_case cases[]
        = { { 5, 0, 0 }, { 10, 0, 0 }, { 12.5, 2.5, M_PI / 8 }, { 20, 10, M_PI / 2 }, { 25, 10, M_PI / 2 } };
    for (const time_case& c : cases) {
        const zk::KeyPair k = t.interpolateTime(c.time);
        EXPECT_NEAR(k.position.x(), c.x, 1e-12) << c.time;
        EXPECT_NEAR(k.position.y(), c.x * 0.4, 1e-12) << c.time;
        EXPECT_NEAR(Eigen::AngleAxisd(k.orientation).angle(), c.angle, 1e-12) << c.time;
        EXPECT_NEAR(k.orientation.norm(), 1, 1e-15) << c.time;
    }

    Flythrough flythrough;
    EXPECT_EQ(flythrough.trajectory(), nullptr);
    flythrough.setTrajectory(std::make_unique<zk::Trajectory>(t));
    ASSERT_NE(flythrough.trajectory(), nullptr);
    EXPECT_EQ(flythrough.trajectory()->size(), 2u);
}
