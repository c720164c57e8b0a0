/*
 * Checks the nearest-neighbour search over several scans. Points are collected with add_scan,
 * indexed by build_kdtree and then queried with a position, a normal and a cosine limit; a
 * candidate whose normal does not agree is passed over for a farther one. The search radius is
 * given squared, the distance comes back plain.
 */
#include <zk_algorithms/spatial/icp_kdtree.hpp>

#include <gtest/gtest.h>

namespace {

using zk::spatial::bucket_element;
using zk::spatial::icp_kdtree;
using zk::spatial::scan_point;

TEST(icp_kdtree, nearest_point_with_agreeing_normal)
{
    icp_kdtree tree;
    // Scan 0: an upward point at the origin and a downward one just beside it.
    tree.add_scan({ { 0, 0, 0, 0, 0, 1 }, { 0.1f, 0, 0, 0, 0, -1 } });
    // Scan 1: a point without a normal and an upward one farther away.
    tree.add_scan({ { 0, 0.05f, 0, 0, 0, 0 }, { 0.5f, 0, 0, 0, 0, 1 } });
    tree.build_kdtree();
    tree.max_sq_distance = 1.0f;

    const Eigen::Vector3f down(0, 0, -1), up(0, 0, 1);
    struct query_case
    {
        const char* name;
        Eigen::Vector3f position;
        Eigen::Vector3f normal;
        bool either_verse;
        double cos_limit;
        // Point index first, scan index second: { 1, 0 } is the second point of scan 0.
        bucket_element expected;
        float distance;
    };
    // In the third case the nearest point has no normal and the origin points up, so the downward
    // point wins at sqrt(0.1² + 0.05²) = 0.111803.
    const query_case cases[] = {
        { "opposite normal skipped for the next agreeing one", { 0.1f, 0, 0 }, up, false, 0.5, { 0, 0 },
            0.1f },
        { "opposite normal accepted when the verse is discarded", { 0.11f, 0, 0 }, up, true, 0.5, { 1, 0 },
            0.01f },
        { "point without normal skipped", { 0, 0.05f, 0 }, down, false, 0.5, { 1, 0 }, 0.111803f },
        { "cosine equal to the limit rejected", { 0, 0, 0 }, up, false, 1.0, {}, -1.0f },
        { "second scan reached", { 0.45f, 0, 0 }, up, false, 0.5, { 1, 1 }, 0.05f },
    };
    for (const query_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A search without a match must leave this value alone, as the fourth case expects -1
        // back.
        float distance = -1.0f;
        const bucket_element e = c.either_verse
            ? tree.find_nearest_point_discard_normals_verse(c.position, c.normal, c.cos_limit, distance)
            : tree.find_nearest_point(c.position, c.normal, c.cos_limit, distance);
        EXPECT_EQ(e, c.expected);
        EXPECT_NEAR(distance, c.distance, 1e-5);
    }
}

TEST(icp_kdtree, radius_bounds_and_empty_trees)
{
    icp_kdtree tree;
    tree.add_scan({ { 1, 0, 0, 0, 0, 1 } });
    tree.build_kdtree();
    float distance = 0.0f;
    tree.max_sq_distance = 1.0f; // exactly at the radius: still considered
    EXPECT_EQ(tree.find_nearest_point({ 0, 0, 0 }, { 0, 0, 1 }, 0.0, distance), (bucket_element { 0, 0 }));
    tree.max_sq_distance = 0.99f;
    EXPECT_FALSE(tree.find_nearest_point({ 0, 0, 0 }, { 0, 0, 1 }, 0.0, distance).found());

    // An empty tree may be built and queried, and so may one that was not built; both find
    // nothing.
    tree.reset();
    tree.build_kdtree();
    EXPECT_FALSE(tree.find_nearest_point({ 0, 0, 0 }, { 0, 0, 1 }, 0.0, distance).found());
    icp_kdtree unbuilt;
    EXPECT_FALSE(unbuilt.find_nearest_point({ 0, 0, 0 }, { 0, 0, 1 }, 0.0, distance).found());
}

} // namespace
