/*
 * Exercises blue_noise_sampler on small meshes of known area, so that candidate counts, colours
 * and distances can be worked out by hand. A run goes through set_parameters and then either
 * sample_to_cloud, which leaves the points in result_cloud, or sample_to_cloud_and_save, which
 * writes them to a file and leaves result_cloud null. The candidate count of a blue noise run is
 * read back through get_parameters. The helpers check the geometry without the sampler's help:
 * placed_triangles and containing_triangle locate a sample on the mesh, least_distance measures
 * the spacing. Messages are checked through a log_capture created before the run.
 */
#include "log_capture.hpp"

#include <zk_algorithms/meshing/blue_noise_sampler.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using zk::meshing::blue_noise_sampler;

// A unit square in z = 0 (area 1 m²), two triangles.
void add_unit_square(TriangleMeshes& meshes, const char* name)
{
    // Normals are left out on purpose of this helper: RefusalsSampleNothingAndSaveNothing needs a
    // square without them.
    IndexedMesh* m = meshes.addMesh(name);
    m->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } };
    m->getTriangleVertexes() = { { { 0, 1, 2 } }, { { 0, 2, 3 } } };
}

void add_unit_square_with_normals(TriangleMeshes& meshes)
{
    add_unit_square(meshes, "square");
    meshes.computeNormals();
}

// A box of edge `edge` with outward triangles, placed by a rotation and a translation.
void add_box(TriangleMeshes& meshes, float edge)
{
    IndexedMesh* m = meshes.addMesh("box");
    // Bit 0 of i selects x, bit 1 y and bit 2 z, so corner 5 (binary 101) lies at (edge, 0, edge).
    // The face table below depends on this numbering.
    for (int i = 0; i < 8; ++i)
        m->getRawVertexes().emplace_back(edge * float(i & 1), edge * float((i >> 1) & 1), edge * float((i >> 2) & 1));
    // The corners of each face run counterclockwise seen from outside. For { 0, 2, 3, 1 } the
    // first triangle has the edges (0, edge, 0) and (edge, edge, 0), whose cross product points to
    // -z, out of the bottom face. Reversing a face would turn its normal inwards.
    const std::uint32_t faces[6][4] = { { 0, 2, 3, 1 }, { 4, 5, 7, 6 }, { 0, 1, 5, 4 }, { 2, 6, 7, 3 },
        { 0, 4, 6, 2 }, { 1, 3, 7, 5 } };
    for (const auto& f : faces) {
        // Both triangles share the diagonal from f[0] to f[2] and keep the winding of the face.
        m->getTriangleVertexes().push_back({ { f[0], f[1], f[2] } });
        m->getTriangleVertexes().push_back({ { f[0], f[2], f[3] } });
    }
    // The rotation acts first, the translation second. After the turn about an oblique axis no
    // face is parallel to a coordinate plane, so samples that ignored the transform would lie on
    // no placed triangle.
    m->setTransform(Eigen::Translation3d(10, -4, 2) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
}

struct placed_triangle
{
    Eigen::Vector3d a, b, c, normal;
};

std::vector<placed_triangle> placed_triangles(const TriangleMeshes& meshes)
{
    std::vector<placed_triangle> out;
    for (int m = 0; m < meshes.getNumMeshes(); ++m) {
        const IndexedMesh* sub = meshes.mesh(m);
        for (std::uint32_t t = 0; t < sub->getNumTriangles(); ++t) {
            const auto& tri = sub->getTriangleVertexes()[t];
            // Corners and normal are taken with the sub-mesh's transform applied, so that they can
            // be compared directly with the points and normals of the sampled cloud.
            out.push_back({ sub->getTransformedVertex(tri[0]), sub->getTransformedVertex(tri[1]),
                sub->getTransformedVertex(tri[2]), sub->getTransformedTriangleNormal(t) });
        }
    }
    return out;
}

// The triangle that holds p (within tol of its plane, barycentric coordinates in [-tol, 1 + tol]),
// or -1.
// The first triangle from `from` on that holds p within tol, or -1.
int containing_triangle(
    const std::vector<placed_triangle>& triangles, const Eigen::Vector3d& p, double tol, std::size_t from = 0)
{
    for (std::size_t i = from; i < triangles.size(); ++i) {
        const placed_triangle& t = triangles[i];
        const Eigen::Vector3d e1 = t.b - t.a, e2 = t.c - t.a, d = p - t.a;
        const Eigen::Vector3d n = e1.cross(e2);
        // A triangle without area has no plane to measure against and would make det zero below.
        // The negated comparison skips it, and a NaN norm too. The dot product with the unit
        // normal is the distance of p from the plane.
        if (!(n.norm() > 0) || std::abs(d.dot(n.normalized())) > tol)
            continue;
        // Solves d = v * e1 + w * e2 through the dot products. For a = (0, 0), b = (1, 0), c = (1,
        // 1) and p = (0.75, 0.25): d11 = 1, d12 = 1, d22 = 2, dp1 = 0.75, dp2 = 1, det = 1, hence
        // v = 1.5 - 1 = 0.5 and w = 1 - 0.75 = 0.25.
        const double d11 = e1.dot(e1), d12 = e1.dot(e2), d22 = e2.dot(e2), dp1 = d.dot(e1), dp2 = d.dot(e2);
        const double det = d11 * d22 - d12 * d12;
        const double v = (d22 * dp1 - d12 * dp2) / det, w = (d11 * dp2 - d12 * dp1) / det;
        // The weight of corner a is 1 - v - w, so the bound on v + w keeps that weight above -tol
        // as well. The slack lets a point on a shared edge count for both triangles, which the
        // search with `from` relies on.
        if (v >= -tol && w >= -tol && v + w <= 1 + tol)
            return static_cast<int>(i);
    }
    return -1;
}

// The least distance between two points of the cloud, by a sweep along x.
double least_distance(const UnstructuredPointCloud& cloud)
{
    const float* p = cloud.points();
    std::vector<std::uint32_t> order(cloud.getNumPoints());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [p](std::uint32_t a, std::uint32_t b) { return p[3 * a] < p[3 * b]; });
    // With fewer than two points the result stays infinite and passes any lower bound, so callers
    // have to check the number of points too.
    double best = std::numeric_limits<double>::infinity();
    // In sorted order the x gap to point i never shrinks as j grows, and a distance is at least as
    // large as its x gap. Once the gap reaches best, no later j can improve it and the inner loop
    // stops. With x = 0, 0.1 and 0.5 and a distance of 0.2 between the first two, the third is not
    // compared with the first.
    for (std::size_t i = 0; i < order.size(); ++i)
        for (std::size_t j = i + 1; j < order.size() && double(p[3 * order[j]]) - p[3 * order[i]] < best; ++j) {
            const Eigen::Vector3d a(p[3 * order[i]], p[3 * order[i] + 1], p[3 * order[i] + 2]);
            const Eigen::Vector3d b(p[3 * order[j]], p[3 * order[j] + 1], p[3 * order[j] + 2]);
            best = std::min(best, (a - b).norm());
        }
    return best;
}

bool has_line_containing(const zk::algorithms::testing::log_capture& log, int level, const std::string& fragment)
{
    // The level is checked on each line found, because one text may be logged at several levels.
    for (const auto& r : log.containing(fragment))
        if (r.level == level)
            return true;
    return false;
}

} // namespace

TEST(BlueNoiseSamplerTest, BlueNoiseSamplesLieOnTheirTrianglesAndKeepTheRadius)
{
    TriangleMeshes meshes;
    add_box(meshes, 0.5f);
    // Has to come before the run, as the sampler refuses a mesh without normals.
    meshes.computeNormals();
    const auto triangles = placed_triangles(meshes);

    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    p.mesh = &meshes;
    p.radius = 0.02f;
    sampler.set_parameters(p);
    zk::algorithms::testing::log_capture log;
    ASSERT_TRUE(sampler.sample_to_cloud());
    // Six faces of 0.25 m², 0.25 × 0.02² each candidate.
    EXPECT_NEAR(sampler.get_parameters().number_of_samples, 15000, 1);
    const UnstructuredPointCloud* cloud = sampler.result_cloud();
    ASSERT_NE(cloud, nullptr);
    const std::uint32_t n = cloud->getNumPoints();
    // Thinning keeps a fair share of the candidates, not a handful.
    EXPECT_GT(n, 1500u);
    EXPECT_LT(n, 15000u);
    // The slack is relative, one part in a million, which is 2e-8 at this radius: enough for
    // rounding, far too little to hide a pair that is really too close.
    EXPECT_GE(least_distance(*cloud), 0.02 * (1 - 1e-6));

    // The layer named "Inclination" carries the sample normals, three floats per point.
    const auto* normals = static_cast<const float*>(cloud->findColor("Inclination")->readData());
    ASSERT_NE(normals, nullptr);
    ASSERT_NE(cloud->findColor("Color"), nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Eigen::Vector3d q(cloud->points()[3 * i], cloud->points()[3 * i + 1], cloud->points()[3 * i + 2]);
        int t = containing_triangle(triangles, q, 1e-5);
        ASSERT_GE(t, 0) << "sample " << i << " lies on no triangle";
        // A sample on an edge of the box lies on the triangles of both faces: its normal is the one
        // of one of them.
        const Eigen::Vector3d normal(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
        // Each search resumes behind the last hit, so the loop ends either at a triangle with the
        // right normal or at -1. Writing the test as a negated <= makes a NaN normal count as a
        // mismatch.
        while (t >= 0 && !((normal - triangles[std::size_t(t)].normal).norm() <= 1e-5))
            t = containing_triangle(triangles, q, 1e-5, std::size_t(t) + 1);
        ASSERT_GE(t, 0) << "sample " << i << " has the normal of none of the triangles it lies on";
    }
    for (const char* text : { "Blue noise sampler: starting Monte Carlo sampling.", "Blue noise sampler: Monte Carlo sampling done.",
             "Blue noise sampler: spatial hash table computed. Enforcing blue noise...",
             "Blue noise sampler: enforcement of blue noise property done." }) {
        // Each phase text is expected once at level 4 and once at level 64. The error texts in the
        // tests below follow the same pattern with levels 16 and 256.
        EXPECT_EQ(log.count(text, 4), 1u) << text;
        EXPECT_EQ(log.count(text, 64), 1u) << text;
    }
}

TEST(BlueNoiseSamplerTest, CandidateCountFollowsAreaAndRadius)
{
    TriangleMeshes square;
    add_unit_square_with_normals(square);
    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    // The radius stays at its default. At 0.25 × radius² per candidate, 10000 candidates on 1 m²
    // correspond to a radius of 0.02. Only the mesh changes between the two runs, so the counts
    // 10000 and 0 follow from the area.
    p.mesh = &square;
    sampler.set_parameters(p);
    ASSERT_TRUE(sampler.sample_to_cloud());
    EXPECT_EQ(sampler.get_parameters().number_of_samples, 10000);

    // Zero area: no candidates, an empty cloud.
    TriangleMeshes flat;
    IndexedMesh* line = flat.addMesh("line");
    // Three vertices on one line: the triangle exists but covers nothing. The run has to succeed
    // all the same, whereas a mesh without triangles is refused.
    line->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } };
    line->getTriangleVertexes() = { { { 0, 1, 2 } } };
    flat.computeNormals();
    p.mesh = &flat;
    sampler.set_parameters(p);
    ASSERT_TRUE(sampler.sample_to_cloud());
    EXPECT_EQ(sampler.get_parameters().number_of_samples, 0);
    ASSERT_NE(sampler.result_cloud(), nullptr);
    EXPECT_EQ(sampler.result_cloud()->getNumPoints(), 0u);
}

TEST(BlueNoiseSamplerTest, MonteCarloDrawsTheCountAndColoursByFirstVertex)
{
    TriangleMeshes meshes;
    add_unit_square(meshes, "grey"); // no vertex colours: the sub-mesh colour 0.5 gives 127
    IndexedMesh* coloured = meshes.addMesh("coloured");
    // This sub-mesh lies at z = 1 and the grey square at z = 0, so z tells where a sample came
    // from. The last two vertices belong to the triangle without area alone; at z = 5 and 6, a
    // sample drawn there would fail the check of z below.
    coloured->getRawVertexes() = { { 0, 0, 1 }, { 1, 0, 1 }, { 1, 1, 1 }, { 5, 5, 5 }, { 6, 6, 6 } };
    // The third triangle has no area and must never be chosen.
    coloured->getTriangleVertexes() = { { { 0, 1, 2 } }, { { 1, 2, 0 } }, { { 3, 4, 4 } } };
    coloured->getVertexColors() = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 9, 9, 9 }, { 9, 9, 9 } };
    coloured->m_flags.hasVertexColors = true;
    meshes.computeNormals();

    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    p.sampling_method = 0;
    p.mesh = &meshes;
    p.number_of_samples = 20000;
    sampler.set_parameters(p);
    ASSERT_TRUE(sampler.sample_to_cloud());
    const UnstructuredPointCloud* cloud = sampler.result_cloud();
    ASSERT_NE(cloud, nullptr);
    ASSERT_EQ(cloud->getNumPoints(), 20000u);
    const auto* colors = static_cast<const zk::color_rgb<unsigned char>*>(cloud->findColor("Color")->readData());
    int on_square = 0, first_red = 0, first_green = 0;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        const float* q = cloud->points() + 3 * i;
        const auto c = colors[i];
        // Corners with z = 0 blend to exactly 0, while at z = 1 the float weights may not add up
        // to exactly 1, hence the tolerance on that side only.
        ASSERT_TRUE(q[2] == 0.0f || std::abs(q[2] - 1.0f) < 1e-6f) << "sample " << i << " off both sub-meshes";
        if (q[2] == 0.0f) {
            ++on_square;
            ASSERT_TRUE(c.r == 127 && c.g == 127 && c.b == 127) << "sample " << i;
        } else {
            // Triangles {0,1,2} and {1,2,0} cover the same half square: red or green, never mixed.
            ASSERT_TRUE(q[1] <= q[0] + 1e-6f) << "sample " << i;
            // The first corner of { 0, 1, 2 } is vertex 0, red, and that of { 1, 2, 0 } is vertex
            // 1, green. As both triangles cover the same points, the colour is the only sign of
            // which one was drawn.
            ASSERT_TRUE((c.r == 255 && c.g == 0 && c.b == 0) || (c.r == 0 && c.g == 255 && c.b == 0)) << "sample " << i;
            (c.r == 255 ? first_red : first_green)++;
        }
    }
    // Areas 1, 0.5 and 0.5: half of the samples on the square, a quarter on each triangle.
    EXPECT_NEAR(on_square / 20000.0, 0.5, 0.02);
    // The samples are random, so the shares only come close. For 20000 draws the standard
    // deviation is about 0.0035 at a share of 0.5 and 0.0031 at 0.25, so 0.02 is more than five of
    // them and a chance failure is very unlikely.
    EXPECT_NEAR(first_red / 20000.0, 0.25, 0.02);
    EXPECT_NEAR(first_green / 20000.0, 0.25, 0.02);
    // Mode 0 does not touch the sample count.
    EXPECT_EQ(sampler.get_parameters().number_of_samples, 20000);

    // Zero is a valid request that gives an empty cloud; a negative count is refused, as the next
    // test shows.
    p.number_of_samples = 0;
    sampler.set_parameters(p);
    ASSERT_TRUE(sampler.sample_to_cloud());
    ASSERT_NE(sampler.result_cloud(), nullptr);
    EXPECT_EQ(sampler.result_cloud()->getNumPoints(), 0u);
}

TEST(BlueNoiseSamplerTest, RefusalsSampleNothingAndSaveNothing)
{
    TriangleMeshes square;
    add_unit_square_with_normals(square);
    TriangleMeshes without_normals;
    add_unit_square(without_normals, "square");
    TriangleMeshes empty;
    // No normals are computed for this mesh either, yet the refusal expected for it names the
    // missing triangles.
    empty.addMesh("nothing");
    TriangleMeshes huge;
    add_unit_square(huge, "square");
    // The scaling sits in the transform and not in the vertices, so the area of 10⁶ m² appears
    // only when the transform is taken into account.
    huge.mesh(0)->setTransform(Eigen::Affine3d(Eigen::Scaling(1000.0)));
    huge.computeNormals();
    // A mesh described by its file whose arrays are not loaded: its triangle count comes from the
    // file while it holds no triangle.
    QTemporaryDir stored_dir;
    {
        // Lives in this block only, so the mesh opened below has nothing but the file to draw on.
        TriangleMeshes stored;
        add_unit_square_with_normals(stored);
        stored.setFilePath(stored_dir.filePath(QStringLiteral("square.rtm")));
        ASSERT_TRUE(stored.save(true));
    }
    TriangleMeshes unloaded;
    unloaded.setFilePath(stored_dir.filePath(QStringLiteral("square.rtm")));
    ASSERT_TRUE(unloaded.loadXML());
    ASSERT_EQ(unloaded.getStatus(), Model::Unloaded);
    // Because two triangles are reported, the refusal for a mesh without triangles does not apply,
    // and the table expects the one about normals.
    ASSERT_EQ(unloaded.getNumTriangles(), 2u);

    struct refusal
    {
        const char* name;
        TriangleMeshes* mesh;
        int method;
        float radius;
        int samples;
        const char* text;
    };
    // The text is what follows the common prefix of the error message. With a radius of zero each
    // candidate would stand for no area at all, so no finite count is enough and the case shares
    // the text for too many candidates.
    const refusal cases[] = {
        { "null mesh", nullptr, 1, 0.02f, 10, "Input mesh is missing for mesh to cloud conversion." },
        { "no normals", &without_normals, 1, 0.02f, 10, "The input mesh does not have normals." },
        { "unloaded, blue noise", &unloaded, 1, 0.02f, 10, "The input mesh does not have normals." },
        { "unloaded, Monte Carlo", &unloaded, 0, 0.02f, 10, "The input mesh does not have normals." },
        { "no triangles", &empty, 0, 0.02f, 10, "The input mesh has no triangles." },
        { "unknown method", &square, 2, 0.02f, 10, "Unknown sampling method 2." },
        { "negative count", &square, 0, 0.02f, -5, "The number of samples cannot be negative." },
        // 10⁶ m² at 0.02 m: 10¹⁰ candidates, beyond the 32-bit range too.
        { "too many candidates", &huge, 1, 0.02f, 10,
            "Too many points required to sample the mesh. Need a less RAM-hungry implementation." },
        { "zero radius", &square, 1, 0.0f, 10,
            "Too many points required to sample the mesh. Need a less RAM-hungry implementation." },
    };
    QTemporaryDir dir;
    for (const refusal& c : cases) {
        // Each case goes through both entry points with a sampler of its own, so no result or
        // parameter is left over from the run before. The folder has to stay empty in both modes.
        for (const bool save : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (save ? ", saving" : ""));
            blue_noise_sampler sampler;
            blue_noise_sampler::parameters p;
            p.mesh = c.mesh;
            p.sampling_method = c.method;
            p.radius = c.radius;
            p.number_of_samples = c.samples;
            sampler.set_parameters(p);
            zk::algorithms::testing::log_capture log;
            const QString path = dir.filePath(QStringLiteral("out.rpc"));
            EXPECT_FALSE(save ? sampler.sample_to_cloud_and_save(path) : sampler.sample_to_cloud());
            EXPECT_EQ(sampler.result_cloud(), nullptr);
            EXPECT_TRUE(QDir(dir.path()).isEmpty());
            // One full stop, also after a text that ends its own sentence.
            const std::string text = c.text;
            const std::string message
                = std::string("Error during mesh to cloud conversion: ") + text + (text.back() == '.' ? "" : ".");
            EXPECT_EQ(log.count(message, 16), 1u) << message;
            EXPECT_EQ(log.count(message, 256), 1u) << message;
        }
    }
    // The refused run still says how many candidates it would have needed; beyond the 32-bit range,
    // the largest 32-bit count.
    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    p.mesh = &square;
    p.radius = 0.0001f;
    sampler.set_parameters(p);
    EXPECT_FALSE(sampler.sample_to_cloud());
    // Exact decimals would give 1 / (0.25 × 10⁻⁸) = 400000000; the surplus of 37 comes from
    // floating-point rounding. The check therefore also pins the precision of the calculation, and
    // a change of types or of the order of operations can move it.
    EXPECT_EQ(sampler.get_parameters().number_of_samples, 400000037);
    p.radius = 0.00001f;
    sampler.set_parameters(p);
    EXPECT_FALSE(sampler.sample_to_cloud());
    // Here 1 / (0.25 × 10⁻¹⁰) is about 4 × 10¹⁰, far above 2147483647, so the count has to be
    // limited before it is stored as a 32-bit integer.
    EXPECT_EQ(sampler.get_parameters().number_of_samples, std::numeric_limits<std::int32_t>::max());
}

TEST(BlueNoiseSamplerTest, SavesToANewFileOnly)
{
    TriangleMeshes square;
    add_unit_square_with_normals(square);
    // The pose of the mesh has to reach the saved cloud; its x offset of 3 is checked after
    // loading.
    square.setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(3, 4, 5))));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sampled.") + UnstructuredPointCloud().defaultSuffix());
    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    p.mesh = &square;
    p.radius = 0.05f;
    sampler.set_parameters(p);
    zk::algorithms::testing::log_capture log;
    ASSERT_TRUE(sampler.sample_to_cloud_and_save(path));
    EXPECT_EQ(sampler.result_cloud(), nullptr);
    const std::string saved = "Cloud correctly saved to \"" + path.toStdString() + "\".";
    EXPECT_EQ(log.count(saved, 4), 1u);
    EXPECT_EQ(log.count(saved, 64), 1u);

    std::unique_ptr<UnstructuredPointCloud> back(UnstructuredPointCloud::load_from_xml_file(path));
    ASSERT_TRUE(back);
    // A radius of 0.05 on 1 m² gives 1 / (0.25 × 0.0025) = 1600 candidates. The lower bound of 100
    // also keeps the distance check below meaningful, which an almost empty cloud would pass.
    EXPECT_GT(back->getNumPoints(), 100u);
    EXPECT_NE(back->findColor("Color"), nullptr);
    EXPECT_NE(back->findColor("Inclination"), nullptr);
    EXPECT_NEAR(back->safeGetGlobalModelViewMatrix().translation().x(), 3.0, 1e-12);
    EXPECT_GE(least_distance(*back), 0.05 * (1 - 1e-6));

    // The file exists now: a second run is refused, also when the path is given without suffix.
    const QFileInfo before(path);
    // The second path lacks the suffix, so the sampler has to complete the name before it looks
    // for an existing file; otherwise it would find none and write.
    for (const QString& again : { path, dir.filePath(QStringLiteral("sampled")) }) {
        EXPECT_FALSE(sampler.sample_to_cloud_and_save(again));
        EXPECT_TRUE(has_line_containing(log, 16, "The output filepath already exists"));
    }
    EXPECT_EQ(QFileInfo(path).lastModified(), before.lastModified());
    EXPECT_EQ(QFileInfo(path).size(), before.size());
}

TEST(BlueNoiseSamplerTest, CancelInEachPhaseFailsAndSavesNothing)
{
    TriangleMeshes square;
    add_unit_square_with_normals(square);
    // Steps 1-100 are Monte Carlo sampling, 101-200 the cells, the rest the enforcement.
    struct phase
    {
        int cancel_at_step;
        const char* last_done; // the last phase log line that must appear, or null
        const char* not_reached;
    };
    const phase phases[] = {
        { 1, nullptr, "Blue noise sampler: Monte Carlo sampling done." },
        { 150, "Blue noise sampler: Monte Carlo sampling done.",
            "Blue noise sampler: spatial hash table computed. Enforcing blue noise..." },
        { 230, "Blue noise sampler: spatial hash table computed. Enforcing blue noise...",
            "Blue noise sampler: enforcement of blue noise property done." },
    };
    const std::string canceled = "Error during mesh to cloud conversion: Mesh to cloud conversion canceled by the user.";
    QTemporaryDir dir;
    for (const phase& ph : phases) {
        SCOPED_TRACE(ph.cancel_at_step);
        blue_noise_sampler sampler;
        blue_noise_sampler::parameters p;
        p.mesh = &square;
        p.radius = 0.01f;
        sampler.set_parameters(p);
        int steps = 0;
        // A lambda connected without a receiver object runs directly in the emitting thread, so
        // cancel is called while the sampler is in the middle of exactly that step.
        QObject::connect(&sampler, &blue_noise_sampler::progress_changed, [&](int) {
            if (++steps == ph.cancel_at_step)
                sampler.cancel();
        });
        zk::algorithms::testing::log_capture log;
        EXPECT_FALSE(sampler.sample_to_cloud_and_save(dir.filePath(QStringLiteral("cancelled.rpc"))));
        // Equality shows two things: the run got as far as the chosen step, and it reported no
        // further progress after the cancel.
        EXPECT_EQ(steps, ph.cancel_at_step);
        EXPECT_TRUE(QDir(dir.path()).isEmpty());
        EXPECT_EQ(log.count(canceled, 16), 1u);
        EXPECT_EQ(log.count(canceled, 256), 1u);
        // A cancel at step 1 comes before any phase is complete, so there is no finished phase to
        // look for.
        if (ph.last_done != nullptr) {
            EXPECT_EQ(log.count(ph.last_done, 4), 1u);
        }
        EXPECT_EQ(log.count(ph.not_reached, 4), 0u);
    }
}

TEST(BlueNoiseSamplerTest, ProgressStaysAPercentage)
{
    TriangleMeshes square;
    add_unit_square_with_normals(square);
    blue_noise_sampler sampler;
    blue_noise_sampler::parameters p;
    p.mesh = &square;
    p.radius = 0.01f;
    sampler.set_parameters(p);
    std::vector<int> values;
    QObject::connect(&sampler, &blue_noise_sampler::progress_changed, [&](int v) { values.push_back(v); });
    ASSERT_TRUE(sampler.sample_to_cloud());
    // Entries 99 and 199 are read below, the last steps of the first two phases, so more than 200
    // values are needed.
    ASSERT_GT(values.size(), 200u);
    // Equal neighbours are allowed: in the first two phases about three steps share one percent.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_LE(values.back(), 100);
    // Each of the first two phases of 100 steps covers a third of the scale: 33.3 and 66.7 are cut
    // to 33 and 66, not rounded to 67.
    EXPECT_EQ(values[99], 33);
    EXPECT_EQ(values[199], 66);
}
