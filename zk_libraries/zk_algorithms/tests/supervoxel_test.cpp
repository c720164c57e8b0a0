/*
 * Tests the supervoxel clustering from its parts upwards: the point metric, the octree that stores
 * occupied cells, the grid sampling that counts them, and the merging and refinement that turn
 * neighbour lists into representatives and labels. The sampled seed count becomes the target count
 * when a resolution is given. A plain reference clustering in this file has to agree exactly with
 * the library in its list, packed and move-taking forms. The last test raises a stop flag before
 * or during a run and expects empty outputs.
 */
#include <zk_algorithms/segmentation/supervoxel.hpp>
#include <zk_algorithms/spatial/octree.hpp>

#include "log_capture.hpp"
#include "scenes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <deque>
#include <numeric>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

using zk::algorithms::testing::log_capture;
using zk::segmentation::supervoxel;
using zk::segmentation::vccs_metric;
using svxt_points = supervoxel::points_t;

// Counts the level 2 records that begin with the prefix. Searching backwards from position 0 can
// match only at the start, so a prefix occurring later in a text is not counted.
std::size_t svxt_count_starting(const log_capture& logs, const std::string& prefix)
{
    std::size_t n = 0;
    for (const std::string& text : logs.texts(2))
        n += text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The k nearest points of each point (itself included), by brute force.
supervoxel::neighbours_t svxt_knn(const svxt_points& points, std::size_t k)
{
    const auto near = zk::algorithms::testing::brute_knn(points, k);
    supervoxel::neighbours_t out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        out[i] = near[i].index;
    return out;
}

// Checks what every result must satisfy: representatives ascending, each point labelled with a valid
// position, and every supervoxel non-empty.
void svxt_check_partition(const std::vector<std::uint32_t>& reps, const std::vector<std::uint32_t>& labels,
    std::size_t n)
{
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(labels.size(), n);
    ASSERT_TRUE(std::is_sorted(reps.begin(), reps.end()));
    // In a sorted list duplicates are adjacent, so this makes the representatives strictly
    // ascending and keeps two positions from naming the same point.
    ASSERT_TRUE(std::adjacent_find(reps.begin(), reps.end()) == reps.end());
    std::vector<int> used(reps.size(), 0);
    for (const std::uint32_t l : labels) {
        ASSERT_LT(l, reps.size());
        ++used[l];
    }
    for (const int u : used)
        EXPECT_GT(u, 0);
}

TEST(VccsMetric, MixesNormalAngleAndScaledDistance)
{
    struct metric_case
    {
        Eigen::Vector3f p1, p2, n1, n2;
        float resolution;
        float expected;
    };
    const Eigen::Vector3f o = Eigen::Vector3f::Zero(), x = Eigen::Vector3f::UnitX(), z = Eigen::Vector3f::UnitZ();
    // The expected values follow 1 - n1.n2 + 0.4 * |p1 - p2| / resolution. The third case has
    // perpendicular normals and distance 1 at resolution 0.5, giving 1 + 0.8; the last has equal
    // normals and distance 5 at resolution 2, giving 0 + 1.
    const metric_case cases[] = {
        { o, o, z, z, 1.0f, 0.0f },
        { o, o, z, -z, 1.0f, 2.0f }, // opposite normals at one place
        { o, x, z, x, 0.5f, 1.0f + 0.8f },
        { o, Eigen::Vector3f(3.0f, 4.0f, 0.0f), z, z, 2.0f, 1.0f },
    };
    for (const metric_case& c : cases)
        EXPECT_NEAR(vccs_metric(c.resolution)(c.p1, c.p2, c.n1, c.n2), c.expected, 1e-6f);
    EXPECT_FLOAT_EQ(vccs_metric().m_resolution, 1.0f);
}

TEST(Octree, CreatesOneLeafPerCellAcrossGrowingPools)
{
    // -1 stands for the clamped coordinate of an axis of size 0.
    for (const auto& [sx, sy, sz] : { std::tuple { 2, 2, 2 }, std::tuple { 40, 33, 0 }, std::tuple { 1000, 3, 77 } }) {
        SCOPED_TRACE(testing::Message() << sx << " " << sy << " " << sz);
        zk::spatial::octree<bool> tree(sx, sy, sz);
        std::mt19937 gen(3);
        const auto pick = [&](int size) { return size == 0 ? -1 : std::uniform_int_distribution<int>(0, size - 1)(gen); };
        std::map<std::tuple<int, int, int>, zk::spatial::octree<bool>::leaf_node*> seen;
        // The three shapes exercise different loads: 8 cells are hit over and over, 40 x 33 = 1320
        // cells are nearly all filled, and 231000 cells give almost no repeats.
        for (int k = 0; k < 6000; ++k) {
            const std::tuple cell { pick(sx), pick(sy), pick(sz) };
            const bool value = k % 2 == 0;
            const auto [leaf, created] = tree.insert(std::get<0>(cell), std::get<1>(cell), std::get<2>(cell), value);
            const auto found = seen.find(cell);
            ASSERT_EQ(created, found == seen.end()) << k;
            if (created) {
                EXPECT_EQ(leaf->value, value);
                seen.emplace(cell, leaf);
            } else {
                // The pointer saved at the first insertion must still be returned after the pool
                // has grown, so growing must not move existing nodes.
                ASSERT_EQ(leaf, found->second) << k;
            }
        }
        EXPECT_EQ(tree.leaf_count(), seen.size());
        EXPECT_EQ(tree.leaf_pool().count(), seen.size());
        // Blocks of 1024, 2048, 4096 nodes.
        const std::size_t blocks = seen.size() <= 1024 ? 1 : seen.size() <= 3072 ? 2 : 3;
        // Block sizes double, so the limits are 1024 and 1024 + 2048 = 3072 leaves; the third
        // block then lasts to 7168, more than the 6000 insertions can fill.
        EXPECT_EQ(tree.leaf_pool().blocks(), blocks);
    }
    zk::spatial::octree<bool> deep(40, 33, 0);
    // The expected depths equal the number of bits needed to write the largest size: 40 is 101000
    // in binary and gives 6, 3 gives 2, and 0 gives 0.
    EXPECT_EQ(deep.depth(), 6u);
    EXPECT_EQ(zk::spatial::octree<bool>(0, 0, 0).depth(), 0u);
    EXPECT_EQ(zk::spatial::octree<bool>(3, 1, 2).depth(), 2u);
}

TEST(Supervoxel, GridSampleGivesOneSeedPerOccupiedCell)
{
    struct sample_case
    {
        const char* name;
        svxt_points points;
        float resolution;
        std::size_t seeds;
        std::uint32_t depth;
    };
    svxt_points span, flat, box;
    for (int i = 0; i <= 30; ++i)
        span.push_back({ 0.01f * i, 0.0f, 0.0f }); // 0.3 m: rounded up to 1 m, 2 cells of 0.5
    // Three rows of 20 points, x from 0 to 0.95 and y at 0, 0.05 and 0.1. With cells of 0.1 the
    // first two rows share a row of cells and the third starts another, so 10 x 2 = 20 cells are
    // occupied.
    for (int i = 0; i < 60; ++i)
        flat.push_back({ 0.05f * static_cast<float>(i % 20), 0.05f * static_cast<float>(i / 20), 1.0f });
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u2(0.0f, 1.999f), uz(0.0f, 0.499f);
    // The values fill 2 x 2 cells of 1 m in x and y, and stay within one cell in z, hence 4 seeds.
    for (int i = 0; i < 400; ++i)
        box.push_back({ u2(gen), u2(gen), uz(gen) });
    const sample_case cases[] = {
        { "span", span, 0.5f, 1, 2 },
        { "flat", flat, 0.5f, 2, 2 }, // z size 0: z becomes -1, one seed per x-y cell
        { "flat fine", flat, 0.1f, 20, 4 },
        { "box", box, 1.0f, 4, 2 },
        { "empty", {}, 1.0f, 0, 0 },
    };
    for (const sample_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        // The old content has to be replaced, not appended to; with 99 left in, each seed count
        // would be one too high.
        std::vector<std::int32_t> seeds { 99 };
        supervoxel::grid_sample(c.points, c.resolution, seeds);
        EXPECT_EQ(seeds.size(), c.seeds);
        EXPECT_EQ(logs.count("Octree depth: " + std::to_string(c.depth), 4), 1u);
        // Two equal indices would mean that one point was chosen for two cells.
        std::set<std::int32_t> distinct(seeds.begin(), seeds.end());
        EXPECT_EQ(distinct.size(), seeds.size());
        std::vector<std::int32_t> again;
        supervoxel::grid_sample(c.points, c.resolution, again);
        EXPECT_EQ(again, seeds) << "the shuffle has a fixed seed";
    }
}

// Coordinates that are not numbers have no cell and are left out; a finite point far away widens the
// grid only up to what 32-bit cells hold; a resolution that is not a positive number samples nothing.
TEST(Supervoxel, GridSampleLeavesOutWhatHasNoCell)
{
    // Three occupied cells of 1 m, the cell at the origin corner empty.
    svxt_points three = { { 0.0f, 1.5f, 0.1f }, { 1.5f, 0.0f, 0.1f }, { 1.5f, 1.5f, 0.0f }, { 0.5f, 1.2f, 0.3f },
        { 1.2f, 0.5f, 0.2f }, { 1.7f, 1.9f, 0.4f } };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The finite points leave the cell at the minimum corner empty, so a point wrongly clamped to
    // that corner would show up as a fourth seed. The ten NaN points and the two with an infinite
    // coordinate make the 12 in the message.
    svxt_points hostile = three;
    for (int i = 0; i < 10; ++i)
        hostile.push_back({ nan, nan, nan });
    hostile.push_back({ 0.5f, inf, 0.1f });
    hostile.push_back({ -inf, 0.5f, 0.1f });
    svxt_points far = three;
    // The far point takes a cell of its own, 3 + 1 = 4 seeds, while the nearby points must keep
    // their three separate cells. Depth 31 corresponds to the largest positive 32-bit integer.
    far.push_back({ 1.0e30f, 0.5f, 0.25f });
    struct hostile_case
    {
        const char* name;
        const svxt_points& points;
        float resolution;
        std::size_t seeds;
        const char* logged;
        std::size_t records; // messages for the user are logged twice
    };
    const hostile_case cases[] = {
        { "not numbers", hostile, 1.0f, 3, "12 points whose coordinates are not finite numbers have no supervoxel cell.", 2 },
        { "far point", far, 1.0f, 4, "Octree depth: 31", 1 },
        { "zero resolution", three, 0.0f, 0, "The supervoxel resolution must be a positive number, not 0.", 2 },
        { "negative resolution", three, -1.0f, 0, "The supervoxel resolution must be a positive number, not -1.", 2 },
        { "resolution not a number", three, nan, 0, "The supervoxel resolution must be a positive number, not nan.", 2 },
        { "infinite resolution", three, inf, 0, "The supervoxel resolution must be a positive number, not inf.", 2 },
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        std::vector<std::int32_t> seeds { 99 };
        supervoxel::grid_sample(c.points, c.resolution, seeds);
        EXPECT_EQ(seeds.size(), c.seeds);
        // A seed is an index into the input including its non-finite points, so it can be used on
        // the original array directly.
        for (const std::int32_t i : seeds)
            EXPECT_TRUE(c.points[std::size_t(i)].allFinite()) << i;
        EXPECT_EQ(logs.containing(c.logged).size(), c.records);
    }

    // The resolution form refuses such a resolution instead of merging without a target.
    std::vector<std::uint32_t> reps { 7 }, labels { 7 };
    // The type of this argument chooses the overload: the double 0.0 is a resolution, whereas an
    // integer 0 would be a required count and would merge as far as possible.
    supervoxel::process(three, svxt_points(three.size(), Eigen::Vector3f::UnitZ()), svxt_knn(three, 3), 0.0,
        vccs_metric(1.0f), reps, labels);
    EXPECT_TRUE(reps.empty());
    EXPECT_TRUE(labels.empty());
}

TEST(Supervoxel, DegenerateInputsTable)
{
    const vccs_metric metric(1.0f);
    const Eigen::Vector3f up = Eigen::Vector3f::UnitZ();
    {
        SCOPED_TRACE("no points");
        std::vector<std::uint32_t> reps { 1 }, labels { 1 };
        supervoxel::process({}, {}, {}, 1, metric, reps, labels);
        EXPECT_TRUE(reps.empty());
        EXPECT_TRUE(labels.empty());
    }
    {
        SCOPED_TRACE("one point");
        std::vector<std::uint32_t> reps, labels;
        log_capture logs;
        // The only neighbour is the point itself, which offers nothing to merge, and the target of
        // 1 is met from the start.
        supervoxel::process({ Eigen::Vector3f::Zero() }, { up }, { { 0 } }, 1, metric, reps, labels);
        EXPECT_EQ(reps, std::vector<std::uint32_t> { 0 });
        EXPECT_EQ(labels, std::vector<std::uint32_t> { 0 });
        EXPECT_EQ(svxt_count_starting(logs, "Supervoxel iteration "), 1u);
    }
    {
        SCOPED_TRACE("no neighbours");
        svxt_points points, normals;
        for (int i = 0; i < 5; ++i) {
            points.push_back({ 0.01f * i, 0.0f, 0.0f });
            normals.push_back(up);
        }
        std::vector<std::uint32_t> reps, labels;
        log_capture logs;
        // Five empty lists: the required count of 1 is out of reach, because merging follows links
        // only, so each point remains its own supervoxel.
        supervoxel::process(points, normals, supervoxel::neighbours_t(5), 1, metric, reps, labels);
        EXPECT_EQ(reps, (std::vector<std::uint32_t> { 0, 1, 2, 3, 4 }));
        EXPECT_EQ(labels, (std::vector<std::uint32_t> { 0, 1, 2, 3, 4 }));
        // The second iteration sees that the first merged nothing.
        EXPECT_EQ(svxt_count_starting(logs, "Supervoxel iteration "), 2u);
        EXPECT_EQ(svxt_count_starting(logs, "Supervoxel iteration 1: "), 1u);
    }
    {
        SCOPED_TRACE("fewer or more lists than points");
        svxt_points points, normals;
        for (int i = 0; i < 6; ++i) {
            points.push_back({ 0.01f * i, 0.0f, 0.0f });
            normals.push_back(up);
        }
        // A chain over the first four points; the last two have no list of their own.
        const supervoxel::neighbours_t chain { { 0, 1 }, { 1, 0, 2 }, { 2, 1, 3 }, { 3, 2 }, {}, {} };
        std::vector<std::uint32_t> expected_reps, expected_labels, reps, labels;
        supervoxel::process(points, normals, chain, 2, metric, expected_reps, expected_labels);
        svxt_check_partition(expected_reps, expected_labels, points.size());
        for (const std::size_t lists : { 4u, 6u, 8u }) {
            SCOPED_TRACE(lists);
            // With 4 lists the last two points have none and must behave as if theirs were empty;
            // with 6 the lists match the points.
            supervoxel::neighbours_t given(chain.begin(), chain.begin() + std::min<std::size_t>(lists, 6));
            // Lists beyond the points name points that do not exist: they must not be read.
            given.resize(lists, { 99, 100 });
            // Must give the partition of the six-list call above for each of the three lengths, so
            // the point count and not the list count sets the range that is processed.
            supervoxel::process_packed(points, normals, supervoxel::packed_neighbours::of(given), 2, metric, reps, labels);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
        }
    }
}

// Two separate 8 x 8 patches, each linked only within itself.
struct svxt_two_patches
{
    svxt_points points, normals;
    supervoxel::neighbours_t neighbours;
};

svxt_two_patches svxt_make_two_patches()
{
    svxt_two_patches s;
    for (int patch = 0; patch < 2; ++patch)
        for (int a = 0; a < 8; ++a)
            for (int b = 0; b < 8; ++b) {
                // The patches lie 10 m apart with a spacing of 0.1 m, so no point's 6 nearest
                // cross over. Indices 0 to 63 belong to the first patch and 64 to 127 to the
                // second, which the label check relies on.
                s.points.push_back({ 10.0f * patch + 0.1f * a, 0.1f * b, 0.0f });
                s.normals.push_back(Eigen::Vector3f::UnitZ());
            }
    s.neighbours = svxt_knn(s.points, 6);
    return s;
}

// The computed counts of the iteration logs, in order.
std::vector<std::size_t> svxt_iteration_counts(const log_capture& logs)
{
    std::vector<std::size_t> counts;
    // The number directly behind this key is read; the conversion stops at the first character
    // that is not a digit.
    const std::string key = "computed supervoxel=";
    for (const std::string& text : logs.texts(2))
        if (text.rfind("Supervoxel iteration ", 0) == 0)
            counts.push_back(std::stoul(text.substr(text.find(key) + key.size())));
    return counts;
}

TEST(Supervoxel, UnreachableCountsMergeUntilAPassMergesNothing)
{
    const svxt_two_patches s = svxt_make_two_patches();
    std::vector<std::uint32_t> first_labels;
    // None of these counts can be met: the two unlinked patches always leave at least two
    // supervoxels, which rules out 0 and 1, and 1000 exceeds the 128 points.
    for (const std::int32_t required : { 0, 1, 1000 }) {
        SCOPED_TRACE(required);
        std::vector<std::uint32_t> reps, labels;
        log_capture logs;
        supervoxel::process(s.points, s.normals, s.neighbours, required, vccs_metric(0.1f), reps, labels);
        svxt_check_partition(reps, labels, s.points.size());
        const auto counts = svxt_iteration_counts(logs);
        ASSERT_GE(counts.size(), 2u);
        // The first line is logged before any merge, when each point is still its own supervoxel.
        EXPECT_EQ(counts.front(), s.points.size());
        EXPECT_EQ(counts[counts.size() - 1], counts[counts.size() - 2]) << "ends after a pass that merged nothing";
        EXPECT_EQ(counts.back(), reps.size());
        EXPECT_LT(reps.size(), s.points.size());
        // The patches are not linked: no supervoxel spans both.
        std::set<std::uint32_t> left(labels.begin(), labels.begin() + 64), right(labels.begin() + 64, labels.end());
        for (const std::uint32_t l : left)
            EXPECT_EQ(right.count(l), 0u);
        if (first_labels.empty())
            first_labels = labels;
        EXPECT_EQ(labels, first_labels) << "a count that is never met changes nothing";
    }
}

TEST(Supervoxel, StopsExactlyAtAReachableRequiredCountEvenInMidPass)
{
    const svxt_two_patches s = svxt_make_two_patches();
    std::vector<std::uint32_t> reps, labels;
    // A target of 0 is never met, so this run gives the smallest count that merging reaches, the
    // lower end of the loop below.
    supervoxel::process(s.points, s.normals, s.neighbours, 0, vccs_metric(0.1f), reps, labels);
    const std::size_t unrestricted = reps.size();
    // Each merge lowers the count by one, so every count from the point count down to where merging
    // stalls is met, most of them in the middle of a pass.
    for (std::size_t required = unrestricted; required <= s.points.size(); required += 7) {
        SCOPED_TRACE(required);
        // The cast to a signed 32-bit integer selects the overload that takes a count, not the one
        // that takes a resolution.
        supervoxel::process(s.points, s.normals, s.neighbours, static_cast<std::int32_t>(required), vccs_metric(0.1f),
            reps, labels);
        EXPECT_EQ(reps.size(), required);
        svxt_check_partition(reps, labels, s.points.size());
    }
}

TEST(Supervoxel, ResolutionFormKeepsSupervoxelsOnOneSideOfAFold)
{
    // A floor and a wall meeting at a right angle, 2 cm apart, with their normals.
    svxt_points points, normals;
    std::vector<int> side;
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
    for (int a = 0; a < 50; ++a)
        for (int b = 0; b < 40; ++b) {
            // Floor and wall points are added alternately, so index order says nothing about the
            // side; the side array records it for the check at the end.
            points.push_back({ 0.02f * a + jitter(gen), 0.02f * b + jitter(gen), 0.0f });
            normals.push_back(Eigen::Vector3f::UnitZ());
            side.push_back(0);
            points.push_back({ 0.02f * a + jitter(gen), 0.0f, 0.01f + 0.02f * b + jitter(gen) });
            normals.push_back(Eigen::Vector3f::UnitY());
            side.push_back(1);
        }
    const auto neighbours = svxt_knn(points, 10);
    const double resolution = 0.2;
    std::vector<std::int32_t> seeds;
    supervoxel::grid_sample(points, static_cast<float>(resolution), seeds);
    std::vector<std::uint32_t> reps, labels;
    // The normals outweigh distance here: a neighbour 0.02 m away on the same surface costs 0.4 *
    // 0.02 / 0.2 = 0.04, one across the fold at least 1.
    supervoxel::process(points, normals, neighbours, resolution, vccs_metric(0.2f), reps, labels);
    svxt_check_partition(reps, labels, points.size());
    // The resolution form takes its target count from grid_sample, so both calls must agree on the
    // number of occupied cells.
    EXPECT_EQ(reps.size(), seeds.size());
    EXPECT_GT(reps.size(), 10u);
    // Points of the majority side of their supervoxel.
    std::vector<std::array<int, 2>> sides(reps.size(), { 0, 0 });
    for (std::size_t i = 0; i < points.size(); ++i)
        ++sides[labels[i]][static_cast<std::size_t>(side[i])];
    std::size_t majority = 0;
    for (const auto& s : sides)
        majority += static_cast<std::size_t>(std::max(s[0], s[1]));
    // 98 percent of the 4000 points is 3920; the rest allows for points right at the fold.
    EXPECT_GE(majority, points.size() * 98 / 100);
}

// The clustering as first written, straight from its description: neighbour lists copied one by one,
// a double-ended queue for the refinement and every label weighed at each of its neighbours. The
// library's clustering must give exactly its representatives and labels.
void svxt_reference_process(const svxt_points& points, const svxt_points& normals,
    const supervoxel::neighbours_t& neighbours, std::int32_t required, const vccs_metric& metric,
    std::vector<std::uint32_t>& representatives, std::vector<std::uint32_t>& labels)
{
    const auto n = static_cast<std::uint32_t>(points.size());
    representatives.clear();
    labels.clear();
    if (n == 0)
        return;
    // Finds the root and then points each entry on the path straight at it. With the chain 3 -> 2
    // -> 1, where 1 is its own parent, a call for 3 returns 1 and leaves both 3 and 2 pointing at
    // 1.
    const auto find = [](std::vector<std::uint32_t>& parent, std::uint32_t i) {
        std::uint32_t root = i;
        while (parent[root] != root)
            root = parent[root];
        while (parent[i] != root) {
            const std::uint32_t next = parent[i];
            parent[i] = root;
            i = next;
        }
        return root;
    };
    // A point that is its own parent represents a supervoxel; count holds the number of points
    // merged into it and is meaningful for such points only.
    std::vector<std::uint32_t> parent(n), count(n, 1);
    std::iota(parent.begin(), parent.end(), 0u);
    representatives.resize(n);
    std::iota(representatives.begin(), representatives.end(), 0u);
    // A working copy that shrinks as supervoxels merge. The original lists are still needed
    // unchanged for the refinement.
    supervoxel::neighbours_t work = neighbours;
    // Holds the cost to each point's closest neighbour; a point without neighbours other than
    // itself keeps FLT_MAX.
    std::vector<float> distance(n, FLT_MAX);
    for (std::uint32_t i = 0; i < n; ++i)
        for (const std::uint32_t j : neighbours[i])
            if (j != i)
                distance[i] = std::min(distance[i], metric(points[i], points[j], normals[i], normals[j]));
    // Selecting the median reorders its input, so it works on a copy; distance stays indexed by
    // point.
    std::vector<float> sorted = distance;
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
    // The merge limit starts at the median closest-neighbour cost. The floor keeps it above zero,
    // since doubling a zero limit would never allow a merge.
    double lambda = sorted[n / 2] > FLT_EPSILON ? double(sorted[n / 2]) : double(FLT_EPSILON);
    // A negative required count matches no count, so merging then runs until it stalls.
    const auto reached = [required](std::size_t c) { return required >= 0 && c == std::size_t(required); };
    // c is the current number of supervoxels and c0 the number at the start of the previous pass.
    // The 0 differs from any real count, so the first pass can begin.
    std::size_t c = n, c0 = 0;
    std::vector<bool> marked(n, false);
    // A pass that merged nothing leaves c equal to c0 and ends the loop, even though a doubled
    // limit might have allowed further merges.
    while (representatives.size() > 1 && c != c0) {
        const std::size_t at_start = c;
        for (const std::uint32_t i : representatives) {
            // Besides isolated points this skips representatives absorbed earlier in the same
            // pass: they stay in the list until the pass ends, but their work lists were cleared.
            if (work[i].empty())
                continue;
            std::vector<std::uint32_t> queue { i }, kept;
            // Marking i itself keeps it from being queued as its own neighbour, whether listed
            // directly or reached through a merged point.
            marked[i] = true;
            // Entries may name points absorbed since the list was written, so each is replaced by
            // its current root. The marks then drop duplicates that arise when two entries share a
            // root.
            for (std::uint32_t& e : work[i]) {
                e = find(parent, e);
                if (!marked[e]) {
                    marked[e] = true;
                    queue.push_back(e);
                }
            }
            // The queue grows while it is walked, which is why it is indexed and its size read
            // again at each step; iterators would not survive a reallocation. Position 0 is i.
            for (std::size_t k = 1; k < queue.size(); ++k) {
                const std::uint32_t l = queue[k];
                // Once the target is met, the remaining candidates are kept without being weighed,
                // so the count cannot drop past it.
                if (reached(c)) {
                    kept.push_back(l);
                    continue;
                }
                // The cost grows with the number of points in l, so small supervoxels are absorbed
                // first. With a limit of 0.04, a metric of 0.02 and 3 points cost 0.06 and wait
                // until the limit has doubled to 0.08.
                const float cost = metric(points[i], points[l], normals[i], normals[l]) * float(count[l]);
                if (lambda - double(cost) > 0.0) {
                    // i remains the representative with its own position and normal; nothing is
                    // averaged, so later costs are still measured from this one point.
                    parent[l] = i;
                    count[i] += count[l];
                    // The neighbours of an absorbed supervoxel become candidates of i in the same
                    // pass, so one supervoxel can spread over several links at once.
                    for (const std::uint32_t e : work[l]) {
                        const std::uint32_t r = find(parent, e);
                        if (!marked[r]) {
                            marked[r] = true;
                            queue.push_back(r);
                        }
                    }
                    work[l].clear();
                    --c;
                } else {
                    kept.push_back(l);
                }
            }
            // The rejected candidates, each a distinct root, become the new neighbour list of i
            // for later passes.
            work[i] = kept;
            // Resets just the entries touched by this neighbourhood, so the marks are ready for
            // the next i without clearing the whole array. It has to come before the break below.
            for (const std::uint32_t q : queue)
                marked[q] = false;
            if (reached(c))
                break;
        }
        c0 = at_start;
        // Runs after an early break as well, since supervoxels absorbed in the unfinished pass
        // must still leave the list. Erasing keeps the ascending order.
        std::erase_if(representatives, [&](std::uint32_t r) { return find(parent, r) != r; });
        c = representatives.size();
        if (reached(c))
            break;
        // Each pass accepts merges twice as costly as the one before, which lets larger
        // supervoxels join.
        lambda *= 2.0;
    }
    labels.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // From here until the last loop a label is the index of the representative point, and
        // distance is the cost to that representative instead of to the closest neighbour.
        labels[i] = find(parent, i);
        distance[i] = metric(points[i], points[labels[i]], normals[i], normals[labels[i]]);
    }
    std::deque<std::uint32_t> fifo;
    std::vector<bool> queued(n, false);
    // A point waits in the queue at most once at a time; its flag is cleared when it is taken out,
    // so a later change nearby can queue it again.
    const auto enqueue = [&](std::uint32_t q) {
        if (!queued[q]) {
            queued[q] = true;
            fifo.push_back(q);
        }
    };
    // Both ends of a link across a border are queued, because the lists may be one-sided and the
    // other point might not name this one.
    for (std::uint32_t i = 0; i < n; ++i)
        for (const std::uint32_t j : neighbours[i])
            if (labels[j] != labels[i]) {
                enqueue(i);
                enqueue(j);
            }
    while (!fifo.empty()) {
        const std::uint32_t l = fifo.front();
        fifo.pop_front();
        queued[l] = false;
        bool changed = false;
        // The label of l can change during this loop, so the remaining neighbours are compared
        // with the best label found so far.
        for (const std::uint32_t q : neighbours[l]) {
            const std::uint32_t t = labels[q];
            if (t == labels[l])
                continue;
            const float w = metric(points[l], points[t], normals[l], normals[t]);
            // The strict comparison makes the distance fall with each relabelling. With finitely
            // many labels a point cannot return to one it has left, so the queue runs empty; on a
            // tie the current label stays.
            if (distance[l] > w) {
                labels[l] = t;
                distance[l] = w;
                changed = true;
            }
        }
        // Neighbours with another label may now be better off with the new one, so they are looked
        // at again.
        if (changed)
            for (const std::uint32_t q : neighbours[l])
                if (labels[q] != labels[l])
                    enqueue(q);
    }
    // Turns representative indices into positions in the list: with representatives 2, 5 and 9,
    // the label 5 becomes 1.
    std::vector<std::uint32_t> position(n, 0);
    for (std::size_t k = 0; k < representatives.size(); ++k)
        position[representatives[k]] = std::uint32_t(k);
    for (std::uint32_t& label : labels)
        label = position[label];
}

// Scenes for the comparison with the first clustering: surfaces meeting at folds, points in scan and
// in random order, lists that are not symmetric, repeat entries or hold the point itself, points on
// top of each other with opposite normals, and required counts met in mid-pass or never.
TEST(Supervoxel, GivesTheSameSupervoxelsAsTheFirstClusteringOnATableOfScenes)
{
    struct scene
    {
        std::string name;
        svxt_points points, normals;
        supervoxel::neighbours_t neighbours;
    };
    // One generator with a fixed seed feeds all the scenes in turn, so adding or reordering draws
    // changes each random scene that follows.
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f), jitter(-0.003f, 0.003f);
    std::vector<scene> scenes;
    {
        // A corner of floor and two walls, sampled at random, in random order.
        scene s { "corner, random order", {}, {}, {} };
        // The remainder by 3 picks the face, giving 800 points on each, and consecutive points lie
        // on different faces.
        for (int i = 0; i < 2400; ++i) {
            const int face = i % 3;
            const float a = 1.2f * u01(gen), b = 1.2f * u01(gen);
            const Eigen::Vector3f p = face == 0 ? Eigen::Vector3f(a, b, jitter(gen))
                : face == 1 ? Eigen::Vector3f(a, jitter(gen), b)
                            : Eigen::Vector3f(jitter(gen), a, b);
            s.points.push_back(p);
            s.normals.push_back(face == 0 ? Eigen::Vector3f::UnitZ() : face == 1 ? Eigen::Vector3f::UnitY() : Eigen::Vector3f::UnitX());
        }
        s.neighbours = svxt_knn(s.points, 10);
        scenes.push_back(std::move(s));
    }
    {
        // A bumpy sheet in scan order with normals that turn, linked to 6 neighbours.
        scene s { "bumpy sheet, scan order", {}, {}, {} };
        for (int r = 0; r < 40; ++r)
            for (int q = 0; q < 45; ++q) {
                const float x = 0.02f * q, y = 0.02f * r, z = 0.05f * std::sin(6.0f * x) * std::cos(5.0f * y);
                s.points.push_back({ x, y, z });
                // The exact surface normal (-dz/dx, -dz/dy, 1): differentiating z gives 0.3 *
                // cos(6x) * cos(5y) in x and -0.25 * sin(6x) * sin(5y) in y.
                s.normals.push_back(Eigen::Vector3f(-0.3f * std::cos(6.0f * x) * std::cos(5.0f * y),
                    0.25f * std::sin(6.0f * x) * std::sin(5.0f * y), 1.0f)
                        .normalized());
            }
        s.neighbours = svxt_knn(s.points, 6);
        scenes.push_back(std::move(s));
    }
    {
        // Random points and normals with random lists: one-sided links, repeats, the point itself,
        // empty lists.
        scene s { "random graph", {}, {}, {} };
        const int n = 1500;
        std::uniform_int_distribution<int> size(0, 14), any(0, n - 1), near(-12, 12);
        for (int i = 0; i < n; ++i) {
            s.points.push_back({ u01(gen), u01(gen), u01(gen) });
            s.normals.push_back(Eigen::Vector3f(u01(gen) - 0.5f, u01(gen) - 0.5f, u01(gen) - 0.5f).normalized());
        }
        s.neighbours.resize(n);
        for (int i = 0; i < n; ++i) {
            // Each 17th point gets an empty list. Of the links drawn for the others, every third
            // goes to a random point and the rest within 12 indices, where an offset of 0 names
            // the point itself and clamping at the ends adds repeats.
            const int m = i % 17 == 0 ? 0 : size(gen);
            for (int k = 0; k < m; ++k) {
                const int j = k % 3 == 0 ? any(gen) : std::clamp(i + near(gen), 0, n - 1);
                s.neighbours[std::size_t(i)].push_back(std::uint32_t(j));
            }
        }
        scenes.push_back(std::move(s));
    }
    {
        // Points in pairs on one spot, their normals opposite, on a coarse lattice.
        scene s { "stacked opposite normals", {}, {}, {} };
        for (int i = 0; i < 600; ++i) {
            // Fills a 10 x 10 x 6 lattice: i = 234 gives the steps 4, 3 and 2, the position (0.2,
            // 0.15, 0.1). The two points on each spot have distance 0 but a metric of 2 from their
            // normals.
            const Eigen::Vector3f p(0.05f * float(i % 10), 0.05f * float((i / 10) % 10), 0.05f * float(i / 100));
            s.points.push_back(p);
            s.normals.push_back(Eigen::Vector3f::UnitZ());
            s.points.push_back(p);
            s.normals.push_back(-Eigen::Vector3f::UnitZ());
        }
        s.neighbours = svxt_knn(s.points, 7);
        scenes.push_back(std::move(s));
    }
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        const auto n = static_cast<std::int32_t>(s.points.size());
        for (const float resolution : { 0.05f, 0.1f, 0.3f }) {
            SCOPED_TRACE(resolution);
            std::vector<std::int32_t> seeds;
            supervoxel::grid_sample(s.points, resolution, seeds);
            std::vector<std::uint32_t> reps, labels, expected_reps, expected_labels;
            const vccs_metric metric(resolution);
            supervoxel::process(s.points, s.normals, s.neighbours, double(resolution), metric, reps, labels);
            // The reference knows only required counts, so it gets the number of seeds that the
            // resolution form works out for itself.
            svxt_reference_process(s.points, s.normals, s.neighbours, std::int32_t(seeds.size()), metric,
                expected_reps, expected_labels);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
            // The same lists handed over packed give the same partition.
            const auto packed = supervoxel::packed_neighbours::of(s.neighbours);
            // The output vectors still hold the previous result, so a call that failed to replace
            // them would be caught only if its result differed from that one.
            supervoxel::process_packed(s.points, s.normals, packed, double(resolution), metric, reps, labels);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
            // And with the points and normals taken over, which are then let go.
            svxt_points points = s.points, normals = s.normals;
            // Works on copies because this form empties the vectors it is given, while the scene
            // is needed for the calls that follow.
            supervoxel::process_packed(std::move(points), std::move(normals), packed, double(resolution), metric, reps, labels);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
            EXPECT_TRUE(points.empty() && normals.empty());
            // A stop flag that is never raised changes nothing, the points taken over or not.
            const std::atomic<bool> never { false };
            supervoxel::process_packed(s.points, s.normals, packed, double(resolution), metric, reps, labels, &never);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
            // The previous moving call left both vectors empty, so they are filled again before
            // being handed over once more.
            points = s.points;
            normals = s.normals;
            supervoxel::process_packed(
                std::move(points), std::move(normals), packed, double(resolution), metric, reps, labels, &never);
            EXPECT_EQ(reps, expected_reps);
            EXPECT_EQ(labels, expected_labels);
            // Counts met in the middle of a pass, the first pass's leftovers, and never.
            for (const std::int32_t required : { 0, 1, n / 2, n / 5, n / 9, n + 3 }) {
                SCOPED_TRACE(required);
                // The signed integer selects the count overload. The count n + 3 exceeds the
                // number of points and so cannot be met, while the fractions of n stop the merging
                // at different stages.
                supervoxel::process(s.points, s.normals, s.neighbours, required, metric, reps, labels);
                svxt_reference_process(s.points, s.normals, s.neighbours, required, metric, expected_reps, expected_labels);
                EXPECT_EQ(reps, expected_reps);
                EXPECT_EQ(labels, expected_labels);
                supervoxel::process_packed(s.points, s.normals, packed, required, metric, reps, labels);
                EXPECT_EQ(reps, expected_reps);
                EXPECT_EQ(labels, expected_labels);
                svxt_check_partition(reps, labels, s.points.size());
            }
        }
    }
}

// A stop flag raised before the run, or by the run's own progress line in its second pass, ends
// the clustering there with both outputs empty; the passes after it do not run.
TEST(Supervoxel, ARaisedStopFlagEndsTheRunWithoutAResult)
{
    // A sheet of 400 x 300 points 1 cm apart, each linked to its eight neighbours and itself.
    constexpr int width = 400, height = 300;
    svxt_points points, normals;
    for (int r = 0; r < height; ++r)
        for (int q = 0; q < width; ++q) {
            points.push_back({ 0.01f * q, 0.01f * r, 0.002f * std::sin(0.3f * q) });
            normals.push_back(Eigen::Vector3f::UnitZ());
        }
    // Points are numbered row by row, index = r * width + q. The bounds checks leave 9 entries for
    // an inner point, 6 on an edge and 4 in a corner, the point itself included.
    supervoxel::neighbours_t lists(points.size());
    for (int r = 0; r < height; ++r)
        for (int q = 0; q < width; ++q)
            for (int dr = -1; dr <= 1; ++dr)
                for (int dq = -1; dq <= 1; ++dq)
                    if (r + dr >= 0 && r + dr < height && q + dq >= 0 && q + dq < width)
                        lists[std::size_t(r) * width + q].push_back(std::uint32_t((r + dr) * width + q + dq));
    const auto packed = supervoxel::packed_neighbours::of(lists);
    const vccs_metric metric(0.1f);

    // Raises the flag when the clustering logs a text that starts with the given one.
    class raiser : public zk::utils::logging::sink_base
    {
    public:
        raiser(std::atomic<bool>& flag, std::string text)
            : m_flag(flag)
            , m_text(std::move(text))
        { }
        // Sets the flag from within the handling of the log record, which ties the stop to a known
        // place in the run instead of to timing.
        void sink_msg(const zk::utils::logging::log_message& msg) override
        {
            if (msg.text.rfind(m_text, 0) == 0)
                m_flag = true;
        }

    private:
        std::atomic<bool>& m_flag;
        std::string m_text;
    };

    for (const auto& [raised_at, taken_over] : { std::pair { "", false }, std::pair { "Supervoxel iteration 1:", false },
             std::pair { "", true }, std::pair { "Supervoxel iteration 1:", true } }) {
        SCOPED_TRACE(raised_at);
        SCOPED_TRACE(taken_over ? "points taken over" : "points read");
        // The flag starts raised when raised_at has no characters; otherwise it starts lowered and
        // the sink raises it at the matching line.
        std::atomic<bool> stop { *raised_at == 0 };
        auto owned = std::make_unique<raiser>(stop, raised_at);
        // The logger takes ownership of the sink, so the plain pointer is kept for removing it
        // later.
        const zk::utils::logging::sink_base* sink = owned.get();
        zk::utils::logging::logger::instance().sinks.push_back(std::move(owned));
        log_capture logs;
        std::vector<std::uint32_t> reps { 1, 2 }, labels { 3 };
        if (taken_over) {
            // Copies, because the call may empty them and the same sheet serves the other cases.
            svxt_points own_points = points, own_normals = normals;
            supervoxel::process_packed(
                std::move(own_points), std::move(own_normals), packed, 0.1, metric, reps, labels, &stop);
        } else {
            supervoxel::process_packed(points, normals, packed, 0.1, metric, reps, labels, &stop);
        }
        // The sink refers to the local flag, so it has to leave the logger before stop goes out of
        // scope at the end of this round.
        zk::utils::logging::logger::instance().remove_sink(sink);
        EXPECT_TRUE(stop);
        // Both outputs went in with entries, so being empty shows that a stopped run clears them
        // and leaves neither the old values nor a partial partition.
        EXPECT_TRUE(reps.empty());
        EXPECT_TRUE(labels.empty());
        EXPECT_EQ(svxt_count_starting(logs, "Supervoxel iteration 0:"), *raised_at == 0 ? 0u : 1u);
        EXPECT_EQ(svxt_count_starting(logs, "Supervoxel iteration 2:"), 0u);
    }

    // Unraised, the same sheet gives its partition.
    const std::atomic<bool> never { false };
    std::vector<std::uint32_t> reps, labels;
    supervoxel::process_packed(points, normals, packed, 0.1, metric, reps, labels, &never);
    svxt_check_partition(reps, labels, points.size());
    // A loose lower bound: at 0.1 m the sheet of about 4 m by 3 m covers some 40 x 30 = 1200 cells
    // in the plane.
    EXPECT_GT(reps.size(), 100u);
}

} // namespace
