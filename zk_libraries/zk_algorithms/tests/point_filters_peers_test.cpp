// The point filters against SciPy's cKDTree and Open3D, run on the same clouds.
#include <zk_algorithms/deprecated/noise_remover_filter.hpp>
#include <zk_algorithms/deprecated/point_radius_filter.hpp>
#include <zk_algorithms/deprecated/statistical_outliers_remover_filter.hpp>
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>

#include "grid_scenes.hpp"
#include "peer_script.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>

namespace {

using namespace zk::algorithms::testing;

// Each mode reads points.bin (float32 x, y, z) from the folder and writes its answers beside it.
const std::string point_peers_py = R"PY(
import sys
try:
    import numpy as np
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit(77)

mode, folder = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
xyz = np.fromfile(folder + "/points.bin", dtype=np.float32).reshape(-1, 3)
pts = xyz.astype(np.float64)
tree = cKDTree(pts)


def open3d_cloud():
    try:
        import open3d as o3d
    except ImportError:
        sys.exit(77)
    return o3d, o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))


if mode == "sor":
    k, mult = int(args[0]), np.float32(args[1])
    d, _ = tree.query(pts, k=k)
    sq = (d * d).astype(np.float32)
    s = np.zeros(len(pts), np.float32)
    for j in range(k):
        s += np.sqrt(sq[:, j])
    values = s / np.float32(k)
    # Single precision, in index order, zeros left out: the filter's own statistics.
    n, total, var = np.float32(0), np.float32(0), np.float32(0)
    for x in values:
        if x == 0:
            continue
        n += np.float32(1)
        total += x
        if n > 1:
            var = var * (n - np.float32(1)) / n + (x - total / n) ** 2 / (n - np.float32(1))
    threshold = np.sqrt(var) * mult + total / n
    values.tofile(folder + "/values.bin")
    np.array([threshold], np.float32).tofile(folder + "/threshold.bin")
    o3d, cloud = open3d_cloud()
    _, kept = cloud.remove_statistical_outlier(k, float(mult))
    flags = np.ones(len(pts), np.uint8)
    flags[np.asarray(kept, dtype=np.int64)] = 0
    flags.tofile(folder + "/open3d_flags.bin")
elif mode == "radius":
    cap = float(args[0])
    d, _ = tree.query(pts, k=4)
    np.minimum(np.minimum(d[:, 3], 2 * d[:, 1]), cap).astype(np.float32).tofile(folder + "/radius.bin")
elif mode == "radius_outlier":
    nb_points, radius = int(args[0]), float(args[1])
    o3d, cloud = open3d_cloud()
    _, kept = cloud.remove_radius_outlier(nb_points, radius)
    flags = np.ones(len(pts), np.uint8)
    flags[np.asarray(kept, dtype=np.int64)] = 0
    flags.tofile(folder + "/open3d_flags.bin")
    # A neighbour within rounding of the radius can decide the count in one precision and not in the other.
    low = tree.query_ball_point(pts, radius * (1 - 1e-5), return_length=True)
    high = tree.query_ball_point(pts, radius * (1 + 1e-5), return_length=True)
    ((low > nb_points) != (high > nb_points)).astype(np.uint8).tofile(folder + "/borderline.bin")
elif mode == "normals":
    k = int(args[0])
    o3d, cloud = open3d_cloud()
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(k))
    np.asarray(cloud.normals, dtype=np.float32).tofile(folder + "/open3d_normals.bin")
elif mode == "orient":
    k = int(args[0])
    ours = np.fromfile(folder + "/normals.bin", dtype=np.float32).reshape(-1, 3).astype(np.float64)
    o3d, cloud = open3d_cloud()
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(k))
    cloud.orient_normals_consistent_tangent_plane(k)
    theirs = np.asarray(cloud.normals)
    _, nn = tree.query(pts, k=k + 1)

    def disagreeing(n):
        dots = np.einsum("ij,ikj->ik", n, n[nn[:, 1:]])
        return int((dots < 0).sum())

    with open(folder + "/pairs.txt", "w") as out:
        out.write(f"{disagreeing(ours)} {disagreeing(theirs)} {nn.shape[0] * k}\n")
else:
    sys.exit(2)
)PY";

// Puts the folder between the mode and its options, as the script reads them: { "sor", "16", "1" }
// becomes sor, folder, 16, 1. The list must not be empty, and points.bin must already be in the
// folder. The script exits with 77 when a Python module it needs cannot be imported and with 2 for
// an unknown mode.
peer_run run_point_peer(const QTemporaryDir& dir, const QStringList& arguments)
{
    return run_peer_script(python_interpreter(), QDir(dir.path()), QStringLiteral("point_peers.py"), point_peers_py,
        QStringList { arguments.front(), dir.path() } + arguments.mid(1));
}

// Stores three floats per point with no header, which the script's reshape relies on. Point order
// is kept, so entry i of a per-point answer belongs to point i of the cloud.
void write_points(const QTemporaryDir& dir, const points3& points)
{
    std::vector<float> xyz;
    xyz.reserve(points.size() * 3);
    for (const Eigen::Vector3f& p : points)
        xyz.insert(xyz.end(), { p.x(), p.y(), p.z() });
    write_raw(dir.filePath("points.bin"), xyz);
}

// Two noisy planes and two noisy spheres inside a sparse shell of outliers.
points3 planes_spheres_and_shell()
{
    // Each part has its own seed, so the scene is the same in each test that builds it and the
    // flagged counts can be bounded by fixed numbers.
    points3 points = noisy_plane(90, 0.02f, { -1, -1, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.003f, 11);
    const points3 wall = noisy_plane(60, 0.02f, { -1, -1, 0.2f }, { 1, 0, 0 }, { 0, 0, 1 }, 0.003f, 12);
    const points3 sphere = noisy_sphere(6000, 0.4f, { 0.5f, 0.5f, 0.6f }, 0.004f, 13);
    const points3 small = noisy_sphere(2000, 0.15f, { -0.5f, 0.3f, 0.4f }, 0.002f, 14);
    const points3 shell = outlier_shell(300, 2.5f, 4.0f, { 0, 0, 0.5f }, 15);
    // The shell must stay last: the statistical test gets its surfaces-only cloud by cutting 300
    // points off the end.
    for (const points3* part : { &wall, &sphere, &small, &shell })
        points.insert(points.end(), part->begin(), part->end());
    return points;
}

TEST(point_filters_peers, statistical_remover_equals_a_ckdtree_reference_and_agrees_with_open3d)
{
    // With the shell the threshold lies far above the surfaces and only the shell goes; without it
    // the threshold cuts into the surfaces' own spread, where rounding and ties matter.
    const points3 with_shell = planes_spheres_and_shell();
    const points3 surfaces(with_shell.begin(), with_shell.end() - 300);
    struct run_case
    {
        // Points into the clouds declared above, which outlive the loop. The two counts bound how
        // many points the filter may flag, so that agreement on flagging nothing, or nearly
        // everything, cannot pass.
        const points3* points;
        int k;
        float multiplier;
        std::size_t min_flagged, max_flagged;
    };
    // In the first case the bounds leave room for the 300 shell points and at most 20 others.
    for (const run_case& c : { run_case { &with_shell, 16, 1.0f, 300, 320 }, run_case { &surfaces, 16, 1.0f, 500, 5000 },
             run_case { &surfaces, 6, 0.5f, 1000, 8000 } }) {
        const points3& points = *c.points;
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        write_points(dir, points);
        // The default of six significant digits is enough here because the multipliers 1 and 0.5
        // are short decimals.
        const peer_run run = run_point_peer(dir, { "sor", QString::number(c.k), QString::number(double(c.multiplier)) });
        ZK_REQUIRE_PEER(run);
        // Each value is the mean distance to the K nearest points. The tree is queried with its
        // own points, so the point itself, at distance 0, is one of the K: with K 16 the sum holds
        // 15 real neighbours.
        const auto values = read_raw<float>(dir.filePath("values.bin"));
        // The threshold is the mean plus the multiplier times the deviation, with zero values left
        // out. For values 1 and 3 the running variance ends at (3 - 2)^2 / 1 = 1, so a multiplier
        // of 1 gives 2 + 1 = 3, and the value 3 is kept because only larger ones are flagged.
        const auto threshold = read_raw<float>(dir.filePath("threshold.bin"));
        const auto open3d = read_raw<std::uint8_t>(dir.filePath("open3d_flags.bin"));
        ASSERT_EQ(values.size(), points.size());
        ASSERT_EQ(threshold.size(), 1u);
        ASSERT_EQ(open3d.size(), points.size());

        // The filter marks points in place and returns the same cloud, so each case needs a new
        // one; marks left by an earlier case would be counted again.
        auto cloud = make_cloud(points);
        zk::deprecated::statistical_outliers_remover_filter filter;
        ASSERT_EQ(filter.process({ cloud.get(), c.k, c.multiplier, 1000 }), cloud.get());
        std::size_t compared = 0, flagged = 0, same_as_open3d = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Compares the whole status word, not one bit, so a point carrying any other status as
            // well would count as not flagged.
            const bool ours = cloud->getPointStatus()[i].status == 0x200u;
            flagged += ours;
            // The script writes 1 for a point Open3D removes and 0 for one it keeps, the same
            // sense as ours.
            same_as_open3d += ours == bool(open3d[i]);
            if (std::fabs(values[i] - threshold[0]) <= 1e-5f * threshold[0])
                continue; // the distances of the two searches round differently
            ++compared;
            ASSERT_EQ(ours, values[i] > threshold[0]) << "K " << c.k << " point " << i;
        }
        // Fewer than ten points may fall in the rounding band, so skipping them cannot hide a real
        // difference.
        EXPECT_GT(compared, points.size() - 10);
        EXPECT_GE(flagged, c.min_flagged) << "K " << c.k;
        EXPECT_LE(flagged, c.max_flagged) << "K " << c.k;
        // The cKDTree values reproduce the filter's own statistics and must match point by point.
        // Open3D computes its own threshold, so one point in a hundred may differ.
        EXPECT_GE(double(same_as_open3d), 0.99 * double(points.size())) << "K " << c.k;
        std::cout << points.size() << " points, K " << c.k << ": " << flagged << " flagged, "
                  << points.size() - same_as_open3d << " decided otherwise by Open3D\n";
    }
}

TEST(point_filters_peers, radius_equals_ckdtree_four_neighbour_distances)
{
    const points3 points = planes_spheres_and_shell();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    write_points(dir, points);
    const float cap = 0.05f; // reached in the shell, not on the surfaces
    // Nine significant digits carry a float through text without loss, so the script caps at the
    // same value as the filter.
    const peer_run run = run_point_peer(dir, { "radius", QString::number(double(cap), 'g', 9) });
    ZK_REQUIRE_PEER(run);
    // The script takes the least of the third neighbour's distance, twice the nearest neighbour's
    // distance, and the cap; column 0 of its query is the point itself. With the nearest at 0.01,
    // the third at 0.025 and a cap of 0.05, the radius is 0.02.
    const auto expected = read_raw<float>(dir.filePath("radius.bin"));
    ASSERT_EQ(expected.size(), points.size());

    auto cloud = make_cloud(points);
    QTemporaryDir out;
    // The cloud's path lies in a folder of its own, apart from the one used to exchange files with
    // the script.
    cloud->setFilePath(out.filePath("scene.xml"));
    zk::deprecated::PointRadiusFilter filter;
    ASSERT_EQ(filter.process({ cloud.get(), cap }), cloud.get());
    const auto* radii = static_cast<const float*>(cloud->findColor(layername::RADIUS)->readData());
    int capped = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_NEAR(radii[i], expected[i], 1e-6f) << i;
        // Exact comparison is meant: a capped radius has to be the cap itself, not a value close
        // to it.
        capped += radii[i] == cap;
    }
    // The bounds lie on both sides of the shell's 300 points, which shows that the cap takes
    // effect there without spreading over the surfaces.
    EXPECT_GT(capped, 250);
    EXPECT_LT(capped, 400);
}

TEST(point_filters_peers, isolated_points_equal_open3d_radius_outliers)
{
    const points3 points = planes_spheres_and_shell();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    write_points(dir, points);
    for (const auto& [min_neighbours, radius] : { std::pair { 6, 0.03f }, std::pair { 12, 0.04f }, std::pair { 3, 0.15f } }) {
        // Open3D keeps a point when its count is greater than the number given, while the filter
        // takes the least count that is enough. Passing 5 for a minimum of 6 makes both keep a
        // point at 6 and drop it at 5.
        const peer_run run = run_point_peer(
            dir, { "radius_outlier", QString::number(min_neighbours - 1), QString::number(double(radius), 'g', 9) });
        ZK_REQUIRE_PEER(run);
        const auto open3d = read_raw<std::uint8_t>(dir.filePath("open3d_flags.bin"));
        // Marks points whose verdict changes when the radius shrinks or grows by one part in
        // 100000. For 0.03 that is from 0.0299997 to 0.0300003.
        const auto borderline = read_raw<std::uint8_t>(dir.filePath("borderline.bin"));
        ASSERT_EQ(open3d.size(), points.size());
        ASSERT_EQ(borderline.size(), points.size());

        auto cloud = make_cloud(points);
        zk::deprecated::NoiseRemoverFilter filter;
        // No plane test: a distance no point reaches.
        ASSERT_EQ(filter.process({ cloud.get(), radius / 2, radius, 1e30f, min_neighbours, true }), cloud.get());
        std::size_t flagged = 0, skipped = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const bool ours = cloud->getPointStatus()[i].status == 0x200u;
            // Counted before the borderline check, so the total covers all flagged points,
            // including those not compared.
            flagged += ours;
            if (borderline[i]) {
                ++skipped;
                continue;
            }
            ASSERT_EQ(ours, bool(open3d[i])) << "minNeighbours " << min_neighbours << " point " << i;
        }
        EXPECT_LT(skipped, 10u);
        // Without this, a setting under which neither side flags a point would pass and test
        // nothing.
        EXPECT_GT(flagged, 0u) << min_neighbours;
    }
}

TEST(point_filters_peers, normals_equal_open3d_up_to_sign)
{
    points3 points = noisy_plane(80, 0.02f, { -1, -1, 0 }, { 1, 0, 0.3f }, { 0, 1, 0 }, 0.002f, 21);
    const points3 sphere = noisy_sphere(8000, 0.5f, { 3, 0, 0 }, 0.002f, 22);
    points.insert(points.end(), sphere.begin(), sphere.end());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    write_points(dir, points);
    // About 0.99996. The dot product of two unit normals is the cosine of the angle between them,
    // so the test allows half a degree.
    const float cos_half_degree = std::cos(0.5f * 3.14159265f / 180.0f);
    // The larger neighbourhood smooths over more of the sphere's curve, so both a tight and a wide
    // fit are compared.
    for (int k : { 16, 40 }) {
        const peer_run run = run_point_peer(dir, { "normals", QString::number(k) });
        ZK_REQUIRE_PEER(run);
        const auto open3d = read_raw<float>(dir.filePath("open3d_normals.bin"));
        ASSERT_EQ(open3d.size(), 3 * points.size());

        auto cloud = make_cloud(points);
        zk::deprecated::UpcNormalsFilter filter;
        // A plane fit leaves the sign of a normal open. Which verse this policy picks does not
        // matter here, because the comparison takes the absolute value of the dot product.
        ASSERT_EQ(filter.process({ cloud.get(), k, false, zk::deprecated::UpcNormalsFilter::TowardsOrigin }), cloud.get());
        const auto* n = static_cast<const float*>(cloud->findColor(layername::INCLINATION)->readData());
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The layer and the peer's file both hold x, y, z in turn for each point, so point i
            // starts at 3 * i.
            const Eigen::Vector3f ours(n[3 * i], n[3 * i + 1], n[3 * i + 2]);
            const Eigen::Vector3f theirs(open3d[3 * i], open3d[3 * i + 1], open3d[3 * i + 2]);
            ASSERT_GT(std::fabs(ours.dot(theirs)), cos_half_degree) << "K " << k << " point " << i;
        }
    }
}

// A torus about the z axis through `centre`, evenly spread, with its outward normals.
points3 torus(float major, float minor, const Eigen::Vector3f& centre, int around, int across, points3* normals)
{
    points3 out;
    for (int a = 0; a < around; ++a)
        for (int b = 0; b < across; ++b) {
            // Every second ring is turned by half a step, which spreads the points more evenly
            // than a square grid. With 160 steps around, a step is 2.25 degrees and the shift
            // 1.125. An even number of rings keeps the pattern unbroken where the last meets the
            // first.
            const float u = 2 * 3.14159265f * (a + 0.5f * (b % 2)) / around, v = 2 * 3.14159265f * b / across;
            const Eigen::Vector3f ring(std::cos(u), std::sin(u), 0);
            // At v = 0 the normal points straight out from the z axis, and a quarter turn later it
            // points along +z.
            const Eigen::Vector3f normal = ring * std::cos(v) + Eigen::Vector3f(0, 0, std::sin(v));
            out.push_back(centre + ring * major + normal * minor);
            // Normals are appended to the caller's list, not written from its start. The caller
            // has to add the returned points in the same order to keep the two lists in step.
            normals->push_back(normal);
        }
    return out;
}

TEST(point_filters_peers, spanning_tree_verses_disagree_no_more_than_open3d)
{
    // A sphere, a torus and a far small sphere, each with its outward normals.
    points3 normals;
    points3 points = noisy_sphere(6000, 1.0f, { 0, 0, 0 }, 0.0005f, 31);
    for (const Eigen::Vector3f& p : points)
        normals.push_back(p.normalized());
    // The torus spans x from 3.4 to 8.6 and the first sphere ends near 1, so the gap is far wider
    // than the spacing of the points. The shapes form separate pieces, each with a verse of its
    // own to settle.
    const points3 ring = torus(2.0f, 0.6f, { 6, 0, 0 }, 160, 50, &normals);
    points.insert(points.end(), ring.begin(), ring.end());
    const points3 far = noisy_sphere(3000, 0.5f, { 60, 0, 0 }, 0.0005f, 32);
    // This sphere is not at the origin, so its centre has to be taken off before the direction is
    // a normal.
    for (const Eigen::Vector3f& p : far)
        normals.push_back((p - Eigen::Vector3f(60, 0, 0)).normalized());
    points.insert(points.end(), far.begin(), far.end());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    write_points(dir, points);
    const int k = 12;
    for (auto policy : { zk::deprecated::UpcNormalsFilter::ConsistentAcrossNeighbours,
             zk::deprecated::UpcNormalsFilter::AlongPreexistingThenConsistent }) {
        auto cloud = make_cloud(points);
        // Only this policy starts from existing normals; the other gets a cloud without them and
        // has to settle the verses from the points alone.
        if (policy == zk::deprecated::UpcNormalsFilter::AlongPreexistingThenConsistent) {
            // Former normals with a random verse each: only the propagation can make them agree.
            std::mt19937 rng(33);
            points3 flipped = normals;
            for (Eigen::Vector3f& v : flipped)
                if (rng() % 2)
                    v = -v;
            // Goes into the same layer that is read back as the result, so the look-up has to come
            // after process.
            add_vector_layer(*cloud, layername::INCLINATION, flipped);
        }
        zk::deprecated::UpcNormalsFilter filter;
        ASSERT_EQ(filter.process({ cloud.get(), k, false, policy }), cloud.get());
        const auto* n = static_cast<const float*>(cloud->findColor(layername::INCLINATION)->readData());
        // Must be written before the script runs, because the orient mode reads these normals as
        // ours. The file is replaced for each policy, while points.bin stays the same.
        write_raw(dir.filePath("normals.bin"), std::vector<float>(n, n + 3 * points.size()));
        const peer_run run = run_point_peer(dir, { "orient", QString::number(k) });
        ZK_REQUIRE_PEER(run);
        QFile pairs(dir.filePath("pairs.txt"));
        ASSERT_TRUE(pairs.open(QIODevice::ReadOnly));
        // simplified drops the line end and leaves single blanks, so the split gives the three
        // numbers: our disagreeing pairs, Open3D's, and all pairs.
        const QStringList counts = QString::fromLatin1(pairs.readAll()).simplified().split(' ');
        ASSERT_EQ(counts.size(), 3);
        // A pair disagrees when the dot product of a point's normal with that of one of its 12
        // neighbours is negative. Pairs are counted from each point, so two points that are
        // neighbours of each other count twice.
        const long ours = counts[0].toLong(), theirs = counts[1].toLong(), all = counts[2].toLong();
        EXPECT_LE(ours, theirs) << "policy " << policy;
        // Being no worse than Open3D would mean little if both did badly, so fewer than one pair
        // in a hundred may disagree. For 17000 points there are 204000 pairs and the limit is
        // 2040.
        EXPECT_LT(ours, all / 100) << "policy " << policy;
        std::cout << "policy " << policy << ": disagreeing neighbour pairs " << ours << " (Open3D " << theirs
                  << ") of " << all << "\n";
    }
}

} // namespace
