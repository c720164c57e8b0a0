/*
 * Checks the point cloud classes against answers obtained another way: brute-force scans for
 * kd-tree searches, nanoflann's own build for the shape of the tree, and hand-worked values for
 * statuses, layers, colours and grid cells. The tree tests fill a cloud, set point statuses, load
 * the tree with a mask and only then search, because the mask is applied to the statuses as they
 * stand at the build. Searches return tree positions, not cloud indices, so pointIndexes() has to
 * translate them before they are compared with a scan of the cloud. Each test makes its own clouds
 * or layers, and random input comes from fixed seeds, so a failure can be repeated.
 */
#include "cloud_fixtures.h"

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

namespace {
using cloud_fixtures::fill_random;

// Stays squared, without a root, because nanoflann's L2 metric also reports squared distances and
// the two are compared directly.
float squared_distance(const float* a, const float* b)
{
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// k nearest squared distances by brute force over the points the mask leaves.
std::vector<float> brute_knn(
    const UnstructuredPointCloud& cloud, const float* q, std::size_t k, Model::PointStatus mask)
{
    std::vector<float> d;
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        if (!(cloud.getPointStatus()[i] & mask))
            d.push_back(squared_distance(q, cloud.points() + 3 * i));
    std::sort(d.begin(), d.end());
    // With fewer than k points left by the mask, the list is simply shorter, so callers must not
    // index up to k without knowing that enough points remain.
    d.resize(std::min(k, d.size()));
    return d;
}

// Indices of the unmasked points strictly closer than the radius, whose square is r2. The scan
// runs upwards, so the list comes out ascending and a caller must sort its own result by index
// before comparing.
std::vector<std::uint32_t> brute_radius(
    const UnstructuredPointCloud& cloud, const float* q, float r2, Model::PointStatus mask)
{
    std::vector<std::uint32_t> found;
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        if (!(cloud.getPointStatus()[i] & mask) && squared_distance(q, cloud.points() + 3 * i) < r2)
            found.push_back(i);
    return found;
}

// One parameter set for KdtreeTest. The two flags are independent: one shapes the coordinates, the
// other decides whether the tree covers the whole cloud.
struct tree_case
{
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores, and must be unique within the suite.
    const char* name;
    bool duplicates;
    bool filtered; // some points left out of the tree, so its positions are a list, not the identity
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// tree_case; without it, failures would print the raw bytes of the struct.
void PrintTo(const tree_case& c, std::ostream* os)
{
    *os << c.name;
}

class KdtreeTest : public ::testing::TestWithParam<tree_case>
{
};

// Checks the position list first, since the search results are translated through it, then
// compares 200 random queries with the brute-force scans.
TEST_P(KdtreeTest, AgreesWithBruteForce)
{
    UnstructuredPointCloud cloud;
    fill_random(cloud, 3000, 11, GetParam().duplicates);
    if (GetParam().filtered)
        for (std::uint32_t i = 0; i < cloud.getNumPoints(); i += 7)
            cloud.setPointStatus(i, Model::PointStatus { 0x200 }); // filtered out: not in a NOT_DRAWABLE tree
    cloud.loadKdtree(Model::NOT_DRAWABLE);
    const auto positions = cloud.pointIndexes();
    // The filter hits 0, 7, ..., 2996, which is 2996 / 7 + 1 = 429 points, so 2571 remain.
    ASSERT_EQ(positions.size(), GetParam().filtered ? 3000u - 429u : 3000u);
    EXPECT_EQ(positions.isIdentity(), !GetParam().filtered);
    ASSERT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    const std::vector<std::uint32_t> listed = positions.toVector();
    ASSERT_EQ(listed.size(), positions.size());
    for (std::size_t j = 0; j < listed.size(); ++j)
        ASSERT_EQ(listed[j], positions.at(j));
    // One past the end is the smallest bad position, so this pins the bounds check of at()
    // exactly.
    EXPECT_THROW(positions.at(positions.size()), std::out_of_range);
    const auto* tree = cloud.kdtree();

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-11.0f, 11.0f);
    for (int query = 0; query < 200; ++query) {
        const float q[3] = { coord(rng), coord(rng), coord(rng) };
        constexpr std::size_t k = 12;
        std::uint32_t idx[k];
        float dist[k];
        nanoflann::KNNResultSet<float, std::uint32_t> rs(k);
        rs.init(idx, dist);
        // findNeighbors returns true only when the result set is full; at least 2571 points are in
        // the tree, so 12 can always be found.
        ASSERT_TRUE(tree->findNeighbors(rs, q, nanoflann::SearchParams()));
        const auto expected = brute_knn(cloud, q, k, Model::NOT_DRAWABLE);
        for (std::size_t j = 0; j < k; ++j) {
            // Distances are compared rather than indices: with duplicate points, several indices
            // are equally right at the same distance, and the scan and the tree may pick different
            // ones.
            EXPECT_FLOAT_EQ(dist[j], expected[j]);
            // Results are tree positions: the cloud point behind them is at that distance.
            EXPECT_FLOAT_EQ(squared_distance(q, cloud.points() + 3 * positions[idx[j]]), dist[j]);
        }

        // Already a squared radius, as nanoflann expects for L2; the real radius is about 1.58.
        const float r2 = 2.5f;
        std::vector<std::pair<std::uint32_t, float>> pairs;
        tree->radiusSearch(q, r2, pairs, nanoflann::SearchParams());
        std::vector<std::uint32_t> found;
        for (const auto& [position, d] : pairs)
            found.push_back(positions[position]);
        // The pairs arrive ordered by distance, while brute_radius lists by index, so the order
        // has to be changed before comparing.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, brute_radius(cloud, q, r2, Model::NOT_DRAWABLE));
        // Default SearchParams ask for sorted output; this looks at the untouched pairs, not at
        // the re-sorted indices.
        EXPECT_TRUE(
            std::is_sorted(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    }
}

// Node by node, the same tree: leaf ranges, split dimensions and split values.
void expect_same_nodes(const UpcKdtree::index_t::Node* built, const UpcKdtree::index_t::Node* reference,
    std::size_t& leaves)
{
    ASSERT_NE(built, nullptr);
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(built->child1 == nullptr, reference->child1 == nullptr);
    ASSERT_EQ(built->child2 == nullptr, reference->child2 == nullptr);
    // In nanoflann, node_type is a union: lr is meaningful only in a leaf and sub only in an inner
    // node, so the kind must be settled before either is read.
    if (built->child1 == nullptr) {
        ASSERT_EQ(built->node_type.lr.left, reference->node_type.lr.left);
        ASSERT_EQ(built->node_type.lr.right, reference->node_type.lr.right);
        ++leaves;
        return;
    }
    ASSERT_EQ(built->node_type.sub.divfeat, reference->node_type.sub.divfeat);
    // Split values are compared exactly, not within a tolerance, because a small difference could
    // already send a search down another branch first.
    ASSERT_EQ(built->node_type.sub.divlow, reference->node_type.sub.divlow);
    ASSERT_EQ(built->node_type.sub.divhigh, reference->node_type.sub.divhigh);
    expect_same_nodes(built->child1, reference->child1, leaves);
    expect_same_nodes(built->child2, reference->child2, leaves);
}

// The cloud builds the halves of large subtrees in parallel: the result must be the tree nanoflann's
// own serial build makes over the same positions, so searches rank ties the same way.
TEST_P(KdtreeTest, IsTheTreeTheLibrarysOwnBuildMakes)
{
    UnstructuredPointCloud cloud;
    // Far more points than the search test uses, so that the tree has subtrees large enough to be
    // split between threads.
    fill_random(cloud, 120000, 17, GetParam().duplicates);
    if (GetParam().filtered)
        for (std::uint32_t i = 0; i < cloud.getNumPoints(); i += 7)
            cloud.setPointStatus(i, Model::PointStatus { 0x200 });
    cloud.loadKdtree(Model::NOT_DRAWABLE);
    const UpcKdtree::index_t& built = *cloud.kdtree();
    // nanoflann keeps a reference to its adapter, so this object must be declared before the
    // reference tree and outlive it.
    const UpcKdtree::UpcAdapter adapter { cloud.points(), cloud.pointIndexes() };
    // The leaf size is taken from the built tree; with another limit, splitting would stop at
    // different depths and the trees could not match.
    const UpcKdtree::index_t reference(
        3, adapter, nanoflann::KDTreeSingleIndexAdaptorParams(built.m_leaf_max_size));
    ASSERT_EQ(built.m_size, reference.m_size);
    // Leaf ranges are offsets into vAcc, so equal ranges mean equal points only if this order is
    // the same in both trees.
    ASSERT_EQ(built.vAcc, reference.vAcc);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(built.root_bbox[d].low, reference.root_bbox[d].low);
        EXPECT_EQ(built.root_bbox[d].high, reference.root_bbox[d].high);
    }
    std::size_t leaves = 0;
    expect_same_nodes(built.root_node, reference.root_node, leaves);
    // Shows that the walk really reached the leaves. A leaf holds at most m_leaf_max_size points,
    // so a count at or below this quotient would suggest that branches were left out.
    EXPECT_GT(leaves, cloud.pointIndexes().size() / built.m_leaf_max_size);
}

// Covers the four combinations of the two flags; the lambda turns each case's name into the test
// suffix in place of a number.
INSTANTIATE_TEST_SUITE_P(Clouds, KdtreeTest,
    ::testing::Values(tree_case { "random", false, true }, tree_case { "duplicates", true, true },
        tree_case { "every_point", false, false }, tree_case { "every_point_duplicates", true, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KdtreeConcurrency, EightThreadsAgreeWithOne)
{
    UnstructuredPointCloud cloud;
    fill_random(cloud, 20000, 3);
    cloud.loadKdtree(Model::REMOVED);
    const auto* tree = cloud.kdtree();
    // Searches the 8 nearest neighbours of points first, first + step, and so on. The result is
    // always sized for the whole cloud, with point i owning slots 8 * i to 8 * i + 7; slots of
    // skipped points stay 0.
    const auto search_all = [&](std::uint32_t first, std::uint32_t step) {
        std::vector<std::uint32_t> result(cloud.getNumPoints() * 8, 0);
        for (std::uint32_t i = first; i < cloud.getNumPoints(); i += step) {
            float dist[8];
            tree->knnSearch(cloud.points() + 3 * i, 8, result.data() + 8 * i, dist);
        }
        return result;
    };
    const auto single = search_all(0, 1);
    std::vector<std::future<std::vector<std::uint32_t>>> futures;
    // The async policy is needed: a deferred task would run only inside get(), on this thread, and
    // wait_for would report deferred instead of ready. The tasks share the tree and the cloud but
    // write to vectors of their own.
    for (std::uint32_t t = 0; t < 8; ++t)
        futures.push_back(std::async(std::launch::async, search_all, t, 8u));
    std::vector<std::uint32_t> merged(single.size(), 0);
    for (std::uint32_t t = 0; t < 8; ++t) {
        ASSERT_EQ(futures[t].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto part = futures[t].get();
        // Takes from each part only the points that its thread searched: for t = 3 these are
        // points 3, 11, 19, ..., the first of them in slots 24 to 31. Copying a whole part would
        // overwrite the others with zeros.
        for (std::uint32_t i = t; i < cloud.getNumPoints(); i += 8)
            std::copy_n(part.begin() + 8 * i, 8, merged.begin() + 8 * i);
    }
    EXPECT_EQ(merged, single);
}

// Takes one cloud through the tree's states in order: unbuilt, built over no points, stale after a
// status change, rebuilt, and dropped by a resize. Each step relies on the state left by the one
// before.
TEST(KdtreeStates, UnbuiltThrowsEmptyFindsNothingRecomputeSeesNewStatuses)
{
    UnstructuredPointCloud cloud;
    fill_random(cloud, 50, 1);
    const float q[3] = { 0, 0, 0 };
    std::uint32_t idx[4];
    float dist[4];
    nanoflann::KNNResultSet<float, std::uint32_t> rs(4);
    rs.init(idx, dist);
    // The tree object exists before any build, so a non-null pointer does not mean that it can be
    // searched; isKdtreeLoaded() tells that.
    ASSERT_NE(cloud.kdtree(), nullptr);
    EXPECT_FALSE(cloud.isKdtreeLoaded());
    // Caught by hand, not with EXPECT_THROW, because the message is checked as well as the type.
    try {
        cloud.kdtree()->findNeighbors(rs, q, nanoflann::SearchParams());
        FAIL() << "an unbuilt tree must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[nanoflann] findNeighbors() called before building the index.");
    }

    EXPECT_TRUE(cloud.pointIndexes().empty());
    // With each point masked out, the build gives a valid empty tree: searching it returns false
    // with nothing found, where the unbuilt tree throws.
    cloud.setAllPointStatus(Model::INVALID);
    cloud.loadKdtree(Model::INVALID);
    EXPECT_TRUE(cloud.pointIndexes().empty());
    // Resets the count in the result set, so that neighbours from an earlier search cannot be
    // taken for new ones.
    rs.init(idx, dist);
    EXPECT_FALSE(cloud.kdtree()->findNeighbors(rs, q, nanoflann::SearchParams()));
    EXPECT_EQ(rs.size(), 0u);

    // Same mask: kept; new statuses need a recompute.
    cloud.setAllPointStatus(Model::VALID);
    cloud.loadKdtree(Model::INVALID);
    EXPECT_TRUE(cloud.pointIndexes().empty());
    cloud.recomputeKdtree(Model::INVALID);
    EXPECT_EQ(cloud.pointIndexes().size(), 50u);
    EXPECT_TRUE(cloud.pointIndexes().isIdentity());
    rs.init(idx, dist);
    EXPECT_TRUE(cloud.kdtree()->findNeighbors(rs, q, nanoflann::SearchParams()));
    EXPECT_EQ(rs.size(), 4u);
    cloud.resize(60); // moves the arrays: the tree goes
    EXPECT_FALSE(cloud.isKdtreeLoaded());
    EXPECT_TRUE(cloud.pointIndexes().empty());
}

TEST(PointCloudTest, StatusCountsIteratorsAndBox)
{
    UnstructuredPointCloud cloud;
    cloud.resize(6);
    for (std::uint32_t i = 0; i < 6; ++i) {
        cloud.points()[3 * i] = float(i);
        cloud.points()[3 * i + 1] = -float(i);
    }
    // Three of the six points get a flag that makes them not drawable, which leaves 0, 2 and 5.
    cloud.setPointStatus(1, Model::INVALID);
    cloud.setPointStatus(3, Model::PointStatus { 0x400 }); // hidden: not drawable
    cloud.setPointStatus(4, Model::PointStatus { 0x10 }); // not drawable, yet meshable (refinement flag)
    EXPECT_EQ(cloud.recompute_num_valid_points(), 3u);
    // The expected counts are the three drawable points divided by the argument and rounded up: 3
    // / 3 gives 1 and 3 / 2 gives 2.
    EXPECT_EQ(cloud.getNumPointsVisible(3), 1u);
    EXPECT_EQ(cloud.getNumPointsVisible(2), 2u);
    EXPECT_TRUE(cloud.isPointMeshable(4));
    EXPECT_FALSE(cloud.isPointMeshable(3));

    cloud.computeDrawablePointIndexes();
    std::vector<float> xs;
    for (auto it = cloud.raConstBegin(); it != cloud.raConstEnd(); ++it)
        xs.push_back((*it).x());
    EXPECT_EQ(xs, (std::vector<float> { 0, 2, 5 }));
    EXPECT_EQ(cloud.raConstEnd() - cloud.raConstBegin(), 3);
    // index() gives the index in the cloud, not the place in the drawable list: two steps on from
    // point 0 is point 5.
    EXPECT_EQ((cloud.raConstBegin() + 2).index(), 5u);

    std::vector<std::uint32_t> kept;
    // The mask decides what is skipped: REMOVED drops the INVALID point 1 but keeps 3 and 4,
    // although those are not drawable. begin and end are given the same mask.
    for (auto it = cloud.begin(Model::REMOVED); it != cloud.end(Model::REMOVED); ++it)
        kept.push_back(it.index());
    EXPECT_EQ(kept, (std::vector<std::uint32_t> { 0, 2, 3, 4, 5 }));

    cloud.computeBoundingBox();
    EXPECT_EQ(cloud.getLocalBoundingBox().min(), Eigen::Vector3d(0, -5, 0));
    EXPECT_EQ(cloud.getLocalBoundingBox().max(), Eigen::Vector3d(5, 0, 0));
}

TEST(PointCloudTest, ResizeKeepsValuesAndResizesLayers)
{
    UnstructuredPointCloud cloud;
    cloud.resize(3);
    // Element 3 is the x of point 1; element 12, read after the resize, is the x of point 4, which
    // is new and so expected to be zero.
    cloud.points()[3] = 4.5f;
    auto* layer = cloud.addColor(new ColorType(QStringLiteral("Radius"), QStringLiteral("1f")));
    ASSERT_EQ(layer->getNumPoints(), 3u); // allocated to the point count
    layer->data<float>()[1] = 2.0f;
    cloud.resize(5);
    EXPECT_EQ(cloud.points()[3], 4.5f);
    EXPECT_EQ(cloud.points()[12], 0.0f);
    ASSERT_EQ(layer->getNumPoints(), 5u);
    EXPECT_EQ(layer->data<float>()[1], 2.0f);
    EXPECT_EQ(layer->data<float>()[4], 0.0f);
    EXPECT_EQ(cloud.getStatus(), Model::Loaded);
}

TEST(PointCloudTest, LayersByNameIndexAndReplacement)
{
    UnstructuredPointCloud cloud;
    cloud.resize(4);
    cloud_fixtures::add_every_layer(cloud);
    EXPECT_EQ(cloud.getNumColors(), 6);
    EXPECT_EQ(cloud.getColorIndex(QStringLiteral("UV")), 3);
    EXPECT_EQ(cloud.findColor(QStringLiteral("uv")), nullptr); // case-sensitive
    auto* replacement = new ColorType(QStringLiteral("UV"), QStringLiteral("1f"));
    EXPECT_EQ(cloud.addColor(replacement), replacement);
    // Replacing a layer by name keeps its index and the layer count, so indices held for other
    // layers stay right.
    EXPECT_EQ(cloud.getColorIndex(QStringLiteral("UV")), 3);
    EXPECT_EQ(cloud.getNumColors(), 6);
    // The form that never replaces leaves the held layer, and a pointer to it, as they were.
    replacement->data<float>()[2] = 6.5f;
    EXPECT_EQ(cloud.addColorIfAbsent(new ColorType(QStringLiteral("UV"), QStringLiteral("3b"))), nullptr);
    EXPECT_EQ(cloud.findColor(QStringLiteral("UV")), replacement);
    EXPECT_EQ(replacement->data<float>()[2], 6.5f);
    EXPECT_EQ(cloud.getNumColors(), 6);
    EXPECT_EQ(cloud.addColorIfAbsent(replacement), replacement) << "a layer it holds is its own";
    auto* added = cloud.addColorIfAbsent(new ColorType(QStringLiteral("UV 2"), QStringLiteral("1f")));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->getNumPoints(), 4u);
    EXPECT_EQ(cloud.getColorIndex(QStringLiteral("UV 2")), 6);
    // Covers removal by pointer, name and index. A name already gone or an index out of range
    // returns false and changes nothing.
    EXPECT_TRUE(cloud.removeColor(added));
    EXPECT_TRUE(cloud.removeColor(QStringLiteral("UV")));
    EXPECT_FALSE(cloud.removeColor(QStringLiteral("UV")));
    EXPECT_FALSE(cloud.removeColor(17));
    EXPECT_EQ(cloud.getColorNames(),
        QStringList({ QStringLiteral("Reflectance"), QStringLiteral("Time/stamps"), QStringLiteral("Index"),
            QStringLiteral("Inclination"), QStringLiteral("RGB") }));

    ColorType* index = cloud.findColor(QStringLiteral("Index"));
    // The type check accepts either signedness for this layer, yet refuses float even though it
    // has the same size.
    EXPECT_TRUE(index->dynamicTypecheck<std::int32_t>());
    EXPECT_TRUE(index->dynamicTypecheck<std::uint32_t>());
    EXPECT_FALSE(index->dynamicTypecheck<float>());
    EXPECT_TRUE((cloud.findColor(QStringLiteral("RGB"))->dynamicTypecheck<zk::color_rgb<unsigned char>>()));
    EXPECT_TRUE((cloud.findColor(QStringLiteral("Inclination"))->dynamicTypecheck<std::array<float, 3>>()));
    // 3999999998 is beyond the int32 maximum of 2147483647, so the value comes out right only if
    // the cast reads the data as unsigned.
    EXPECT_EQ(index->cast<double>(2), 4000000000.0 - 2);

    cloud.setPointStatus(0, Model::INVALID);
    ColorType* reflectance = cloud.findColor(QStringLiteral("Reflectance"));
    // Point 0 is masked, so the range comes from points 1 to 3. Once all the points are masked
    // there is no range, and the call returns false.
    ASSERT_TRUE(cloud.computeColorMinMax(reflectance, Model::NOT_DRAWABLE));
    EXPECT_EQ(reflectance->getMinValue(), 0.25);
    EXPECT_EQ(reflectance->getMaxValue(), 0.75);
    cloud.setAllPointStatus(Model::INVALID);
    EXPECT_FALSE(cloud.computeColorMinMax(reflectance, Model::NOT_DRAWABLE));
}

TEST(PointCloudDeathTest, WrongTypedAccessIsFatal)
{
    // This style starts the test binary afresh for each death check instead of only forking, which
    // matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ColorType layer(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    layer.allocateData(2);
    // The failure text goes to the logger's sinks; the test checks that the process ends.
    EXPECT_DEATH(layer.data<double>(), "");
    // Here the constructor itself must end the process: an unknown type code is refused before a
    // layer exists.
    EXPECT_DEATH(ColorType(QStringLiteral("x"), QStringLiteral("5q")), "");
    // The death checks ran in child processes, so the layer here is untouched and access with the
    // right type still works.
    EXPECT_NE(layer.data<float>(), nullptr);
}

TEST(PointCloudTest, DisplayColoursOfLayers)
{
    ColorType normals(QStringLiteral("Inclination"), QStringLiteral("3f"));
    normals.allocateData(1);
    normals.data<Eigen::Vector3f>()[0] = Eigen::Vector3f(-1, 0, 1);
    // Components from -1 to 1 are spread over 0 to 255: -1 gives 0, 0 gives 127.5, rounded to 128,
    // and 1 gives 255.
    EXPECT_EQ(normals.rgb_mapping(0), (zk::color_rgb<unsigned char> { 0, 128, 255 }));

    ColorType scalar(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    scalar.allocateData(3);
    scalar.data<float>()[0] = 0;
    scalar.data<float>()[1] = 5;
    scalar.data<float>()[2] = 10;
    scalar.setMinMappedValue(0);
    scalar.setMaxMappedValue(10);
    // 5 lies halfway through the mapped range 0 to 10, so each channel is 127.5, rounded to 128.
    EXPECT_EQ(scalar.rgb_mapping(1), (zk::color_rgb<unsigned char> { 128, 128, 128 })); // grey ramp
    scalar.pseudoColorize(0, 10, color_scale::Gray);
    EXPECT_EQ(scalar.rgb_mapping(0), (zk::color_rgb<unsigned char> { 0, 0, 0 }));
    EXPECT_EQ(scalar.rgb_mapping(2), (zk::color_rgb<unsigned char> { 255, 255, 255 }));
}

TEST(PointCloudTest, SphericalCoordinatesRoundTrip)
{
    UnstructuredPointCloud cloud;
    fill_random(cloud, 500, 9);
    const std::vector<float> original(cloud.points(), cloud.points() + 1500);
    std::vector<float> r(500), el(500), az(500);
    ASSERT_TRUE(cloud.createDecomposedSphericalCoords(r.data(), el.data(), az.data()));
    cloud.buildPointsFromSphericalCoords(r.data(), el.data(), az.data());
    // The tolerance is absolute, about 9.5e-6, because the trigonometry spreads rounding errors
    // across the axes: a coordinate near zero can carry an error that belongs to a larger one.
    for (std::size_t i = 0; i < original.size(); ++i)
        EXPECT_NEAR(cloud.points()[i], original[i], 4 * std::numeric_limits<float>::epsilon() * 20.0f) << i;
}

TEST(PointCloudTest, ChangeOriginKeepsGlobalPositions)
{
    UnstructuredPointCloud cloud;
    fill_random(cloud, 10, 2);
    cloud.setModelView(zk::Pose(
        Eigen::Affine3d(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())), OffsetReference(7, 8, 9)));
    // Offset 6 is the start of point 2. The global position is stored as a value before the origin
    // moves, then worked out again from the cloud afterwards.
    const Eigen::Vector3d before
        = cloud.safeLocalToGlobal(Eigen::Map<const Eigen::Vector3f>(cloud.points() + 6).cast<double>());
    cloud.changeOrigin(Eigen::Vector3d(1, 2, 3));
    const Eigen::Vector3d after
        = cloud.safeLocalToGlobal(Eigen::Map<const Eigen::Vector3f>(cloud.points() + 6).cast<double>());
    EXPECT_NEAR((before - after).norm(), 0.0, 1e-5);
}

TEST(GridPointCloudTest, CellsImagesAndPicks)
{
    GridPointCloud grid;
    grid.resize(4, 3);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            // x holds the column and z the row, so the expected results below can be read straight
            // off the cell coordinates.
            float* p = grid.points() + 3 * grid.getPointIndex(column, row);
            p[0] = float(column);
            p[1] = 10.0f;
            p[2] = float(row);
        }
    // Cells are stored row by row: 2 * 4 + 3 = 11. Column 4 must give -1, not 4, which would be
    // the first cell of the next row.
    EXPECT_EQ(grid.getPointIndex(QPoint(3, 2)), 11);
    EXPECT_EQ(grid.getPointIndex(4, 0), -1);
    EXPECT_EQ(grid.point(QPoint(2, 1)), Eigen::Vector3f(2, 10, 1));
    EXPECT_EQ(grid.point(QPoint(-1, 0)), Eigen::Vector3f::Zero());
    EXPECT_EQ(grid.find2DCoordinates(Eigen::Vector3f(2, 10, 1)), QPoint(2, 1));
    // Halfway between columns 2 and 3 no cell holds this point, and the answer is (-1, -1), not
    // the nearest cell.
    EXPECT_EQ(grid.find2DCoordinates(Eigen::Vector3f(2.5f, 10, 1)), QPoint(-1, -1));

    // Point 5 is cell (1, 1), since 1 * 4 + 1 = 5. A NaN in x alone is enough to invalidate it,
    // and the valid count falls from 12 to 11 without a separate recount.
    grid.points()[3 * 5] = std::nanf("");
    grid.invalidateCorruptedPoints();
    EXPECT_FALSE(grid.isPointDrawable(QPoint(1, 1)));
    EXPECT_EQ(grid.numValidPoints(), 11u);

    // The image is smaller than the 4 by 3 grid and has a single colour, so the expected pixels do
    // not depend on how it is fitted to the cells.
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    ColorType* rgb = grid.addColorFromImage(image, QStringLiteral("Photo"), false);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->semantics, ColorType::Color);
    // The overload that takes the name first refuses a name already in use and returns null.
    EXPECT_EQ(grid.addColorFromImage(QStringLiteral("Photo"), image, false), nullptr);
    QImage back;
    ASSERT_TRUE(grid.getImageFromColor(grid.getColorIndex(QStringLiteral("Photo")), back));
    EXPECT_EQ(back.size(), QSize(4, 3));
    EXPECT_EQ(back.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(back.pixel(1, 1), qRgb(0, 0, 0)); // not drawable
    EXPECT_FALSE(grid.getImageFromColor(9, back));

    ColorType* altitudes
        = grid.colorWithAltitudes(QStringLiteral("Altitudes on Z axis"), Eigen::Vector3d::UnitZ());
    // Along the Z axis the altitude is the row number, so cell (0, 2) holds 2, which is also the
    // maximum that the call leaves on the layer.
    EXPECT_EQ(altitudes->data<float>()[grid.getPointIndex(0, 2)], 2.0f);
    EXPECT_EQ(altitudes->getMaxValue(), 2.0);

    GridPointCloud copy(grid);
    EXPECT_EQ(copy.getWidth(), 4);
    EXPECT_TRUE(copy.getFilePath().isEmpty());
    // The two layers are the photo and the altitudes; the copy must carry the layer data too,
    // which the colour of cell 0 confirms.
    EXPECT_EQ(copy.getNumColors(), 2);
    EXPECT_EQ(copy.findColor(QStringLiteral("Photo"))->rgb_mapping(0),
        (zk::color_rgb<unsigned char> { 10, 20, 30 }));
}
} // namespace
