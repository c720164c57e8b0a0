/*
 * Checks cloud-to-cloud inspection at two levels: its triangle and signed-distance helpers called
 * directly, and whole runs on clouds saved to disk. A run goes from points in memory to files
 * written by c2c_files, then through run_c2c, which hands back one signed distance per inspected
 * point. Results are compared with a separate brute-force evaluation, with analytic planes and
 * spheres, and with the same cloud in reverse order. The last tests expect failures to arrive as a
 * thrown QString, which failure_of turns into a return value. Saved paths are usable only while
 * the c2c_files object that made them lives, because its temporary directory goes with it.
 */
#include <zk_algorithms/inspection/c2c_inspection.hpp>

#include "inspection/c2c_geometry.hpp"
#include "scenes.hpp"

#include <W5Core/LayerNames.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::c2c_inspection;

struct c2c_files
{
    // The directory and its files are removed when this object is destroyed, so it has to outlive
    // each run that reads a path from save().
    QTemporaryDir dir;
    // Numbers the files cloud0.rup, cloud1.rup and so on, so a later save in the same test does
    // not overwrite an earlier one.
    int count = 0;

    // Saves a cloud with an optional normal layer (three floats per point) under a global pose.
    QString save(const points3& points, const std::vector<Eigen::Vector3f>* normals,
        const Eigen::Affine3d& pose = Eigen::Affine3d::Identity(), const QString& tag = "3f",
        const std::vector<std::uint32_t>& hidden = {})
    {
        auto cloud = make_cloud(points);
        for (std::uint32_t i : hidden)
            cloud->getPointStatus()[i].status = 0x200u;
        // Statuses were written directly into the array above, so the count of valid points has to
        // be brought up to date before saving.
        cloud->recompute_num_valid_points();
        if (normals != nullptr) {
            // The raw pointer is handed to the cloud by addColor below and is not deleted here.
            auto* layer = new ColorType(layername::INCLINATION, tag);
            layer->allocateData(static_cast<std::uint32_t>(points.size()));
            // Only a "3f" layer has room for three floats per point. With another tag, such as
            // "1f", the layer is allocated but not filled, since writing the normals would run
            // past its end; such a file serves to test the refusal of a wrong layer type.
            if (tag == "3f") {
                auto* v = static_cast<float*>(layer->readData());
                for (std::size_t i = 0; i < normals->size(); ++i)
                    for (int c = 0; c < 3; ++c)
                        v[3 * i + c] = (*normals)[i][c];
            }
            cloud->addColor(layer);
        }
        cloud->safeSetGlobalModelViewMatrix(pose);
        const QString path = dir.filePath(QString("cloud%1.rup").arg(count++));
        cloud->setFilePath(path);
        EXPECT_TRUE(cloud->save(true));
        return path;
    }
};

// Builds the pose that rotates first and then translates, p -> R p + t. The axis may have any
// non-zero length, for instance (1, 2, 3), because AngleAxisd needs a unit vector and it is
// normalised here.
Eigen::Affine3d pose_of(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.translation() = t;
    return m;
}

// Runs one complete inspection with a fresh object. The sentinel and the map are read after
// process(), so a throw from it leaves *sentinel untouched and no map is returned.
std::vector<float> run_c2c(const QString& inspecting, const QString& reference, std::size_t k, float* sentinel = nullptr)
{
    c2c_inspection c2c;
    c2c.set_inspection_parameters({ inspecting, reference, k });
    c2c.process();
    if (sentinel != nullptr)
        *sentinel = c2c.sentinel_value();
    return c2c.distance_map();
}

// Returns the text of a thrown QString, or an empty string if the run succeeds. An exception of
// another type is not caught here and fails the calling test.
QString failure_of(const QString& inspecting, const QString& reference, std::size_t k)
{
    try {
        run_c2c(inspecting, reference, k);
    } catch (const QString& text) {
        return text;
    }
    return {};
}

TEST(c2c_inspection, triangles_are_every_triple_in_lexicographic_order_with_the_mean_normal)
{
    for (std::size_t k : { 3u, 4u, 5u, 10u }) {
        std::vector<Eigen::Vector3f> p(k);
        std::vector<Eigen::Vector3d> n(k);
        for (std::size_t i = 0; i < k; ++i) {
            p[i] = Eigen::Vector3f(float(i), 0, 0);
            // Normal i has z = i + 1, so the mean over a triple identifies its members' sum:
            // points 0, 1 and 2 give (1 + 2 + 3) / 3 = 2, which is (0 + 1 + 2 + 3) / 3 below.
            n[i] = Eigen::Vector3d(0, 0, double(i + 1));
        }
        const auto tris = zk::algorithms::detail::c2c_triangles(p, n);
        // The count is K choose 3: 1 for K = 3, 10 for K = 5 and 120 for K = 10. It is an ASSERT
        // because the loops below index tris by that count.
        ASSERT_EQ(tris.size(), k * (k - 1) * (k - 2) / 6) << k;
        std::size_t t = 0;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b)
                for (std::size_t c = b + 1; c < k; ++c, ++t) {
                    // The running index t advances with the innermost loop, so these checks fix
                    // the order of the triangles and not only their set.
                    EXPECT_EQ(tris[t].indices[0], std::int64_t(a));
                    EXPECT_EQ(tris[t].indices[1], std::int64_t(b));
                    EXPECT_EQ(tris[t].indices[2], std::int64_t(c));
                    EXPECT_EQ(tris[t].vertices[2].x(), float(c));
                    EXPECT_DOUBLE_EQ(tris[t].normal.z(), double(a + b + c + 3) / 3.0);
                }
    }
}

TEST(c2c_inspection, signed_distance_to_a_triangle)
{
    using zk::algorithms::detail::c2c_signed_distance;
    struct case_t
    {
        const char* what;
        Eigen::Vector3d x;
        Eigen::Vector3d normal;
        std::array<Eigen::Vector3f, 3> v;
        double expected;
    };
    // A right triangle in the plane z = 0 with legs of length 2; its long edge runs from (2, 0, 0)
    // to (0, 2, 0).
    const std::array<Eigen::Vector3f, 3> tri { Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(2, 0, 0),
        Eigen::Vector3f(0, 2, 0) };
    const std::array<Eigen::Vector3f, 3> degenerate { Eigen::Vector3f(2, 0, 0), Eigen::Vector3f(2, 0, 0),
        Eigen::Vector3f(0, 2, 0) };
    // Expected values follow from the nearest point: (2, 2, 0) is nearest to (1, 1, 0) on the long
    // edge, hence sqrt(2), and (-1, -1, 1) is nearest to the corner at the origin, hence sqrt(3).
    // For (0.5, 0.5, 0.7) and (0.5, 0, 0) the squared distance is 0.25 + 0.49 = 0.74.
    const case_t cases[] = {
        { "above the inside", { 0.5, 0.5, 0.7 }, { 0, 0, 1 }, tri, 0.7 },
        { "below the inside", { 0.5, 0.5, -0.7 }, { 0, 0, 1 }, tri, -0.7 },
        // The distance along the normal is the same whatever the normal's length.
        { "normal of length 3", { 0.5, 0.5, 0.7 }, { 0, 0, 3 }, tri, 0.7 },
        { "normal of length 0.4", { 0.5, 0.5, -0.2 }, { 0, 0, 0.4 }, tri, -0.2 },
        { "beyond the long edge", { 2, 2, 0 }, { 0, 0, 1 }, tri, std::sqrt(2.0) },
        { "beyond a corner", { -1, -1, 1 }, { 0, 0, 1 }, tri, std::sqrt(3.0) },
        // In the plane, off the triangle: the dot with the normal is +0, not negative.
        { "in the plane, outside", { 3, 0, 0 }, { 0, 0, 1 }, tri, 1.0 },
        // The three normals cancel: no plane, the nearest edge point (0.5, 0, 0) decides.
        { "normals that cancel", { 0.5, 0.5, 0.7 }, { 0, 0, 0 }, tri, std::sqrt(0.74) },
        // The same with negative zeros: the dot product is -0, which counts as the back side.
        { "dot product of -0", { 0.5, 0.5, 0.7 }, { -0.0, -0.0, -0.0 }, tri, -std::sqrt(0.74) },
        // Two equal corners: the edge between them gives its start point, here the nearest.
        { "degenerate edge", { 3, 0, 0 }, { 0, 0, 1 }, degenerate, 1.0 },
    };
    for (const case_t& c : cases) {
        c2c_inspection::insp_triangle t;
        t.vertices = c.v;
        t.normal = c.normal;
        const double d = c2c_signed_distance(c.x, t);
        EXPECT_NEAR(d, c.expected, 1e-12) << c.what;
        // The sign bit of a zero can differ between +0 and -0, so the sign is compared only where
        // a non-zero distance is expected.
        if (c.expected == 0.0)
            continue;
        EXPECT_EQ(std::signbit(d), std::signbit(c.expected)) << c.what;
    }
}

// The Part's measure computed without the library: brute-force K nearest reference positions, every
// triple, projection along the unit mean normal inside the edges, nearest edge point outside.
double c2c_brute(const Eigen::Vector3d& x, const Eigen::Vector3f& q, const points3& ref_local,
    const std::vector<Eigen::Vector3f>& ref_normals, const std::vector<bool>& usable, const Eigen::Affine3d& m_r,
    std::size_t k, double sentinel)
{
    // Candidates are pairs of squared float distance and index, measured in the reference's local
    // frame. Pairs compare by distance first, so equal distances are ordered by the lower index.
    std::vector<std::pair<float, std::size_t>> d;
    for (std::size_t j = 0; j < ref_local.size(); ++j)
        if (usable[j])
            d.emplace_back((ref_local[j] - q).squaredNorm(), j);
    // Needs at least k usable points, otherwise the middle iterator would lie past the end.
    std::partial_sort(d.begin(), d.begin() + std::ptrdiff_t(k), d.end());
    // Normals transform by the inverse transpose of the linear part. For the rigid poses used here
    // that equals the rotation itself.
    const Eigen::Matrix3d nm = m_r.linear().inverse().transpose();
    std::vector<Eigen::Vector3d> p(k), n(k);
    for (std::size_t j = 0; j < k; ++j) {
        // Vertices are rounded to float after the transform, like the float vertices of
        // insp_triangle, and widened again for the arithmetic.
        p[j] = (m_r * ref_local[d[j].second].cast<double>()).cast<float>().cast<double>();
        n[j] = nm * ref_normals[d[j].second].cast<double>();
    }
    // Starts at the sentinel, so a triple replaces it only with a distance of smaller magnitude.
    double best = sentinel;
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a + 1; b < k; ++b)
            for (std::size_t c = b + 1; c < k; ++c) {
                const Eigen::Vector3d normal = (n[a] + n[b] + n[c]) / 3.0;
                // The unit vector serves the projection, while the unnormalised mean serves the
                // sign test below, where its length makes no difference.
                const Eigen::Vector3d u = normal.normalized();
                const Eigen::Vector3d t[3] = { p[a], p[b], p[c] };
                bool inside = true;
                Eigen::Vector3d cr[3];
                for (int i = 0; i < 3; ++i) {
                    // Each cross product is taken from x towards two consecutive corners. When x
                    // lies on the line through those corners the product is zero and stays so, and
                    // its dot products of 0 then pass the >= 0 test.
                    cr[i] = (t[(i + 1) % 3] - x).cross(t[(i + 2) % 3] - x);
                    if (cr[i].norm() > 0)
                        cr[i].normalize();
                }
                // The first cross product is compared with the other two; the point counts as
                // inside when neither of them is turned against it.
                inside = cr[0].dot(cr[1]) >= 0 && cr[0].dot(cr[2]) >= 0;
                Eigen::Vector3d closest;
                if (inside) {
                    // Drops x along the mean normal onto the plane through the centroid. That
                    // plane follows the averaged normals, so it need not be the plane of the three
                    // corners.
                    closest = x - (x - (t[0] + t[1] + t[2]) / 3.0).dot(u) * u;
                } else {
                    double m = std::numeric_limits<double>::max();
                    for (int i = 0; i < 3; ++i) {
                        const Eigen::Vector3d s = t[i], e = t[(i + 1) % 3];
                        // The clamp keeps the foot on the edge: for an edge from (0, 0, 0) to (2,
                        // 0, 0) and x = (3, 0, 0) the ratio is 6 / 4 = 1.5, which becomes 1 and
                        // gives the end point.
                        const double u01 = std::clamp((x - s).dot(e - s) / (e - s).squaredNorm(), 0.0, 1.0);
                        const Eigen::Vector3d c0 = s + u01 * (e - s);
                        // A later edge wins only if its squared distance is smaller by more than
                        // 1e-8, so near ties at a shared corner keep the earlier edge.
                        if ((x - c0).squaredNorm() < m - 1e-8) {
                            m = (x - c0).squaredNorm();
                            closest = c0;
                        }
                    }
                }
                double dist = (x - closest).norm();
                // A point on the side the mean normal points away from gets a negative distance.
                if ((x - closest).dot(normal) < 0)
                    dist = -dist;
                // Magnitudes are compared but the signed value is kept. The comparison is strict,
                // so of two equal magnitudes the earlier triple stays.
                if (std::abs(dist) < std::abs(best))
                    best = dist;
            }
    return best;
}

TEST(c2c_inspection, distances_equal_a_brute_force_evaluation_across_poses)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    points3 ref = noisy_sphere(1500, 1.0f, { 0, 0, 0 }, 0.02f, 3);
    std::vector<Eigen::Vector3f> normals;
    // Up to 0.2 is added per component before normalising, so the normals do not match the
    // triangles' own planes and an evaluation using geometric normals would give other distances.
    for (const auto& p : ref)
        normals.push_back((p + Eigen::Vector3f(u(rng), u(rng), u(rng)) * 0.2f).normalized());
    std::vector<std::uint32_t> hidden;
    std::vector<bool> usable(ref.size(), true);
    // Hides every 37th reference point and records the same choice in usable, so the brute force
    // skips the points that are hidden in the saved file.
    for (std::uint32_t i = 0; i < ref.size(); i += 37) {
        hidden.push_back(i);
        usable[i] = false;
    }
    points3 insp;
    for (int i = 0; i < 400; ++i)
        insp.emplace_back(u(rng) * 1.4f, u(rng) * 1.4f, u(rng) * 1.4f);
    // The translations are large but close together. This makes the run depend on how coordinates
    // near 1000 are handled, where neighbouring floats are about 6e-5 apart, far coarser than the
    // tolerance used below.
    const Eigen::Affine3d pose_r = pose_of(0.4, { 1, 2, 3 }, { 1000.0, -20.0, 5.0 });
    const Eigen::Affine3d pose_i = pose_of(-0.3, { 0, 1, 1 }, { 1000.5, -20.2, 5.1 }) * pose_of(0.0, { 0, 0, 1 }, { 0, 0, 0 });
    // The inspecting points as the reference sees them: same global positions.
    points3 insp_local;
    for (const auto& p : insp)
        insp_local.push_back((pose_i.inverse() * (pose_r * p.cast<double>())).cast<float>());
    c2c_files files;
    const QString ref_path = files.save(ref, &normals, pose_r, "3f", hidden);
    const QString insp_path = files.save(insp_local, nullptr, pose_i, "3f", { 5, 77 });

    // Both poses are shifted by the midpoint of their origins, here (1000.25, -20.1, 5.05).
    // Distances do not change under a common shift, but coordinates come near zero, where the
    // rounding to float costs little.
    const Eigen::Vector3d c = (pose_i.translation() + pose_r.translation()) / 2;
    Eigen::Affine3d m_i = pose_i, m_r = pose_r;
    m_i.translation() -= c;
    m_r.translation() -= c;
    for (std::size_t k : { 3u, 5u }) {
        float sentinel = 0;
        const auto map = run_c2c(insp_path, ref_path, k, &sentinel);
        ASSERT_EQ(map.size(), insp.size());
        EXPECT_EQ(sentinel, 100000.0f);
        for (std::size_t a = 0; a < insp.size(); ++a) {
            // These two inspected points were saved as hidden, so they are not measured and keep
            // the sentinel.
            if (a == 5 || a == 77) {
                EXPECT_EQ(map[a], sentinel);
                continue;
            }
            const Eigen::Vector3d p = insp_local[a].cast<double>();
            // The query for neighbours is the point carried into the reference's local frame and
            // rounded to float, while the distance itself is measured in the shifted common frame
            // through m_i * p.
            const Eigen::Vector3f q = ((m_r.inverse(Eigen::Affine) * m_i) * p).cast<float>();
            const double expected = c2c_brute(m_i * p, q, ref, normals, usable, m_r, k, sentinel);
            // The tolerance is absolute up to a distance of 1 and relative beyond it.
            EXPECT_NEAR(map[a], expected, 1e-6 * std::max(1.0, std::abs(expected))) << "K " << k << " point " << a;
        }
    }
}

// The points are searched in an order of their own, on several threads with buffers they keep: each
// point's distance is the same whatever the order of the cloud, and runs of other K in between change
// nothing.
TEST(c2c_inspection, each_distance_is_the_same_in_any_order_of_the_inspected_points)
{
    points3 ref = noisy_sphere(20000, 1.0f, { 0, 0, 0 }, 0.01f, 5);
    std::vector<Eigen::Vector3f> normals;
    for (const auto& p : ref)
        normals.push_back(p.normalized());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    points3 insp;
    for (int i = 0; i < 30000; ++i)
        insp.emplace_back(u(rng), u(rng), u(rng));
    const points3 reversed(insp.rbegin(), insp.rend());
    c2c_files files;
    const QString ref_path = files.save(ref, &normals);
    const QString forward_path = files.save(insp, nullptr);
    const QString reversed_path = files.save(reversed, nullptr);
    // K goes back to 3 after 6, so the last pass runs after buffers have served a larger
    // neighbourhood.
    for (std::size_t k : { 3u, 6u, 3u }) {
        const auto forward = run_c2c(forward_path, ref_path, k);
        const auto backward = run_c2c(reversed_path, ref_path, k);
        ASSERT_EQ(forward.size(), insp.size());
        ASSERT_EQ(backward.size(), insp.size());
        std::size_t differ = 0;
        // Point a of the forward cloud is point size - 1 - a of the reversed one. Comparing bytes
        // demands bit-identical results, including the sign of zero, and counting the differences
        // gives one message instead of thousands.
        for (std::size_t a = 0; a < insp.size(); ++a)
            differ += std::memcmp(&forward[a], &backward[insp.size() - 1 - a], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u) << "K " << k;
    }
}

TEST(c2c_inspection, analytic_distances_to_a_plane_and_a_sphere_with_exact_normals)
{
    c2c_files files;
    // A plane z = 0 whose normals have lengths between 0.5 and 2, as unnormalised normals come.
    points3 plane;
    std::vector<Eigen::Vector3f> plane_normals;
    for (int i = 0; i < 120; ++i)
        for (int j = 0; j < 120; ++j) {
            // The columns are shifted by 0 to 0.0052 in steps of 0.0013, which breaks up the
            // regular grid and with it many equal distances and collinear neighbours.
            plane.emplace_back(i * 0.01f + 0.0013f * float((i * 7 + j * 3) % 5), j * 0.01f, 0.0f);
            plane_normals.emplace_back(0.0f, 0.0f, 0.5f + 1.5f * float((i + 2 * j) % 7) / 6.0f);
        }
    // Both clouds are saved under this one pose, so the height in local coordinates is also the
    // expected signed distance.
    const Eigen::Affine3d plane_pose = pose_of(0.7, { 1, -1, 2 }, { 10, 20, 30 });
    points3 above;
    std::vector<double> heights;
    // The local triangles stand for the surface well close to it and far from it; in between, a foot
    // outside every triangle that passes the inside test costs up to e^2 / 2h for an edge at e.
    const double levels[] = { -0.5, -0.3, -0.2, 0.2, 0.3, 0.5, -0.002, -0.0005, 0.0, 0.0005, 0.002 };
    for (int i = 0; i < 44; ++i) {
        const double h = levels[i % 11];
        // The last point, i = 43, lies at about x = 0.93 and y = 0.86, so the points stay well
        // within the plane's extent of about 1.19 and its border does not affect the distances.
        above.emplace_back(0.2f + 0.017f * float(i), 0.3f + 0.013f * float(i), float(h));
        heights.push_back(h);
    }
    const QString plane_path = files.save(plane, &plane_normals, plane_pose);
    const QString above_path = files.save(above, nullptr, plane_pose);
    for (std::size_t k : { 6u, 8u }) {
        const auto map = run_c2c(above_path, plane_path, k);
        for (std::size_t a = 0; a < above.size(); ++a)
            EXPECT_NEAR(map[a], heights[a], 1e-4) << "plane, K " << k << " point " << a;
    }

    // A unit sphere, densely sampled, with its radial normals; points inside and outside it.
    const points3 sphere = noisy_sphere(250000, 1.0f, { 0, 0, 0 }, 0.0f, 1);
    std::vector<Eigen::Vector3f> radial;
    for (const auto& p : sphere)
        radial.push_back(p.normalized());
    points3 around;
    std::vector<double> expected;
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const double radii[] = { 0.7, 0.8, 1.2, 1.3, 0.999, 1.001 };
    for (int i = 0; i < 60; ++i) {
        // Three normally distributed components, normalised, give directions spread evenly over
        // the sphere.
        const Eigen::Vector3f dir = Eigen::Vector3f(g(rng), g(rng), g(rng)).normalized();
        const double r = radii[i % 6];
        around.push_back(dir * float(r));
        // The normals point outwards, so a point at radius 0.7 is expected at -0.3 and one at 1.2
        // at +0.2.
        expected.push_back(r - 1.0);
    }
    const QString sphere_path = files.save(sphere, &radial);
    const QString around_path = files.save(around, nullptr);
    const auto map = run_c2c(around_path, sphere_path, 5);
    for (std::size_t a = 0; a < around.size(); ++a)
        EXPECT_NEAR(map[a], expected[a], 1e-4) << "sphere point " << a;
}

TEST(c2c_inspection, each_refused_input_throws_its_message)
{
    c2c_files files;
    // Three points are just enough for K = 3. Asking for 4, or hiding one of them, therefore
    // leaves too few reference points.
    const points3 three { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    const std::vector<Eigen::Vector3f> up(3, Eigen::Vector3f(0, 0, 1));
    const QString ok = files.save(three, &up);
    const QString empty = files.save({}, nullptr);
    const QString no_layer = files.save(three, nullptr);
    const QString one_float = files.save(three, &up, Eigen::Affine3d::Identity(), "1f");
    const QString hidden = files.save(three, &up, Eigen::Affine3d::Identity(), "3f", { 1 });
    const QString nan_cloud = files.save({ { 0, 0, 0 }, { std::nanf(""), 0, 0 } }, nullptr);
    const QString missing = files.dir.filePath("missing.rup");
    // Each row breaks one condition and uses the good cloud or K = 3 elsewhere, so the message can
    // be tied to that condition.
    struct case_t
    {
        QString inspecting, reference;
        std::size_t k;
        QString text;
    } cases[] = {
        { missing, ok, 3, "Unable to load the inspecting model " + missing },
        { ok, missing, 3, "Unable to load the reference model " + missing },
        { empty, ok, 3, QString("Inspecting point cloud %1 has no points.").arg(empty) },
        { ok, ok, 2, "Neighborhood size 2 must be greater or equal to 3." },
        { ok, ok, 4, "No sufficient points found in reference model: 4 points required." },
        { ok, hidden, 3, "No sufficient points found in reference model: 3 points required." },
        { ok, no_layer, 3,
            QString("An error occurred while reading the inclination layer in baseline model \"%1\".").arg(no_layer) },
        { ok, one_float, 3,
            QString("An error occurred while reading the inclination layer in baseline model \"%1\".").arg(one_float) },
    };
    for (const case_t& c : cases)
        EXPECT_EQ(failure_of(c.inspecting, c.reference, c.k).toStdString(), c.text.toStdString());
    // A point that is not a number finds no neighbours and keeps the sentinel; the others are measured.
    float sentinel = 0;
    const auto map = run_c2c(nan_cloud, ok, 3, &sentinel);
    ASSERT_EQ(map.size(), 2u);
    // The first point coincides with a reference point, so its distance is zero.
    EXPECT_NEAR(map[0], 0.0f, 1e-6f);
    EXPECT_EQ(map[1], sentinel);
}

TEST(c2c_inspection, a_failure_inside_the_parallel_loop_is_thrown_not_returned_as_a_result)
{
    c2c_files files;
    // K = 4000 asks for about 10^10 triangles per point: the workers run out of memory.
    const points3 ref = noisy_plane(64, 0.01f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 2);
    const std::vector<Eigen::Vector3f> up(ref.size(), Eigen::Vector3f(0, 0, 1));
    const QString ref_path = files.save(ref, &up);
    const QString insp_path = files.save({ { 0.1f, 0.1f, 0.1f }, { 0.2f, 0.2f, 0.2f } }, nullptr);
    // failure_of catches only a QString, so the failure has to leave the parallel loop and reach
    // the caller in that form.
    const QString text = failure_of(insp_path, ref_path, 4000);
    EXPECT_TRUE(text.startsWith("Insufficient memory to inspect the point cloud")) << text.toStdString();
}

} // namespace
