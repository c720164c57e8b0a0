/*
 * Checks the Poisson surface reconstruction, from its small numeric helpers up to whole meshes.
 * poisson_sphere makes an oriented cloud whose surface is known exactly, and small_request
 * supplies settings that each test then changes. compute returns only the meshes, while the tests
 * that need the density at each vertex call zk::meshing::reconstruct directly. The tests cover the
 * order in which requests are refused, closeness to the sphere, colours, trimming and two runs at
 * the same time.
 */
#include "log_capture.hpp"
#include "meshing/poisson_input.hpp"
#include "meshing/poisson_reconstruct.hpp"
#include "scenes.hpp"

#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/meshing/poisson_mesher.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <thread>

namespace {

using zk::algorithms_error;
using zk::make_error_code;
using zk::meshing::poisson_mesher;

struct sphere_options
{
    int count = 3000;
    double radius = 1.0;
    Eigen::Vector3f centre { 10.0f, -5.0f, 3.0f };
    bool upper_half_only = false;
    bool with_colour = false;
    bool with_confidence = false;
    // The extra point is appended last, so that its status can be set through the last index of
    // the cloud.
    bool far_hidden_point = false;
};

// Even points on a sphere (Fibonacci spiral) with outward normals of length 2, so that the weights
// have to normalise them.
std::unique_ptr<UnstructuredPointCloud> poisson_sphere(const sphere_options& o)
{
    std::vector<Eigen::Vector3f> points, normals;
    // The golden angle, about 2.4 radians or 137.5 degrees. Turning by it from one point to the
    // next keeps neighbouring rings from lining up.
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < o.count; ++i) {
        // Equal steps in z cut a sphere into bands of equal area, which keeps the density even.
        // The added 0.5 takes the middle of each band: a count of 4 gives 0.75, 0.25, -0.25 and
        // -0.75, so no point falls on a pole.
        const double z = 1.0 - 2.0 * (i + 0.5) / o.count;
        if (o.upper_half_only && z < 0.0)
            continue;
        const double r = std::sqrt(1.0 - z * z), a = golden * i;
        const Eigen::Vector3f n(float(r * std::cos(a)), float(r * std::sin(a)), float(z));
        points.push_back(o.centre + float(o.radius) * n);
        normals.push_back(2.0f * n);
    }
    if (o.far_hidden_point) {
        // At 100 units along each axis the point would stretch the bounding box from 2 to about
        // 101 if it were counted.
        points.push_back(o.centre + Eigen::Vector3f(100, 100, 100));
        normals.emplace_back(0, 0, 1);
    }
    auto cloud = zk::algorithms::testing::make_cloud(points);
    auto inclination = std::make_unique<ColorType>("Inclination", "3f");
    inclination->allocateData(cloud->getNumPoints());
    auto* nv = static_cast<float*>(inclination->readData());
    // There is one normal for each point, the far one included, so the loop fills the layer
    // completely. The three components of a point lie next to each other.
    for (std::size_t i = 0; i < normals.size(); ++i)
        for (int k = 0; k < 3; ++k)
            nv[3 * i + k] = normals[i][k];
    cloud->addColor(inclination.release());
    if (o.with_colour) {
        auto colour = std::make_unique<ColorType>("paint", "3b");
        colour->allocateData(cloud->getNumPoints());
        auto* c = static_cast<unsigned char*>(colour->readData());
        for (std::size_t i = 0; i < normals.size(); ++i) {
            c[3 * i] = 255;
            c[3 * i + 1] = 128;
            c[3 * i + 2] = 0;
        }
        cloud->addColor(colour.release());
    }
    if (o.with_confidence) {
        auto confidence = std::make_unique<ColorType>("Confidence", "1f");
        confidence->allocateData(cloud->getNumPoints());
        auto* c = static_cast<float*>(confidence->readData());
        for (std::size_t i = 0; i < normals.size(); ++i)
            c[i] = 0.5f;
        cloud->addColor(confidence.release());
    }
    if (o.far_hidden_point) {
        cloud->setPointStatus(cloud->getNumPoints() - 1, Model::NOT_DRAWABLE);
        // The status has changed after the cloud was built, so the number of valid points has to
        // be counted again.
        cloud->recompute_num_valid_points();
    }
    return cloud;
}

// The base depth must not be greater than the full depth, or the request is refused. The scale of
// 1.1 makes the cube a tenth larger than the points' extent, a figure that the error bound for the
// sphere relies on.
poisson_mesher::parameters small_request()
{
    poisson_mesher::parameters p;
    p.depth = 6;
    p.scale = 1.1f;
    p.full_depth = 4;
    p.base_depth = 0;
    p.boundary = 2;
    return p;
}

// closed starts as true, so a mesh without triangles counts as closed. A test has to make sure
// there are triangles before it relies on the flag.
struct edge_topology
{
    bool closed = true;
    std::size_t edges = 0;
};

// Counts how many triangles use each edge; a closed surface uses every edge exactly twice. For the
// triangles (0, 1, 2) and (2, 1, 3) the edge 1-2 is counted twice and the other four once, so that
// mesh is open.
edge_topology topology_of(const IndexedMesh& mesh)
{
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const auto& t : mesh.getTriangleVertexes())
        for (int k = 0; k < 3; ++k) {
            // The smaller index goes first because two neighbouring triangles run along their
            // shared edge in opposite directions. Without the swap they would fill two separate
            // entries.
            auto a = t[k], b = t[(k + 1) % 3];
            if (a > b)
                std::swap(a, b);
            ++uses[{ a, b }];
        }
    edge_topology top;
    top.edges = uses.size();
    for (const auto& [e, n] : uses)
        top.closed = top.closed && n == 2;
    return top;
}

} // namespace

TEST(PoissonInputTest, WidthDrivenDepthAndUnitCube)
{
    const struct
    {
        double resolution;
        int depth;
    } depths[] = { { 1.0, 0 }, { 1.5, 1 }, { 4.0, 2 }, { 4.01, 3 }, { 22.0, 5 }, { 0.3, 0 } };
    // The depth is the base 2 logarithm rounded up, and never below 0: 4 cells fit in depth 2,
    // while 4.01 already needs depth 3.
    for (const auto& c : depths)
        EXPECT_EQ(zk::meshing::width_depth(c.resolution), c.depth) << c.resolution;

    // Width 0.5 over an extent of 10 with scale 1.1: resolution 22, depth 5, cube edge 16.
    std::int32_t depth = -1;
    // The scaled extent of 11 grows to 32 cells of 0.5, which is 16, so that the cells keep the
    // requested width. The matrix is stored column by column, with the translation in elements 12
    // to 14.
    const auto m = zk::meshing::unit_cube_transform<double>({ 0, 0, 0 }, { 10, 4, 2 }, 0.5, 1.1, depth);
    EXPECT_EQ(depth, 5);
    EXPECT_NEAR(m[0], 1.0 / 16.0, 1e-12);
    EXPECT_NEAR(5.0 * m[0] + m[12], 0.5, 1e-12); // the box centre goes to the cube centre

    // Here the last argument is the scale, not a width. The box has an edge of 2, so the factor is
    // 0.5 and the shift 0.5: the corner at -1 goes to 0 and the centre to 0.5.
    const auto cube = zk::meshing::unit_cube_transform<float>({ -1, -1, -1 }, { 1, 1, 1 }, 1.0f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(-cube[k] - cube[4 + k] - cube[8 + k] + cube[12 + k], 0.0, 1e-6);
        EXPECT_NEAR(cube[12 + k], 0.5, 1e-6);
        EXPECT_NEAR(cube[5 * k], 0.5, 1e-6);
    }
}

TEST(PoissonInputTest, WeightsConversionsAndColourBytes)
{
    using zk::meshing::PointData;
    PointData<float> d;
    d.normal = { 2, 0, 0 };
    // The weight is 1 whatever the length, and the normal itself is rewritten to unit length.
    EXPECT_EQ(zk::meshing::normalising_weight(d), 1.0f);
    EXPECT_FLOAT_EQ(d.normal[0], 1.0f);

    d.normal = { 0, 2, 0 };
    d.confidence = 0.5f;
    // The weight is the normal's length times the confidence, raised to the given power: (2 x 0.5)
    // cubed is 1, and with a length of 4 (4 x 0.5) cubed is 8.
    EXPECT_FLOAT_EQ(zk::meshing::confidence_weight(d, 3.0f), 1.0f);
    EXPECT_FLOAT_EQ(d.normal[1], 2.0f); // left as it is
    d.normal = { 0, 4, 0 };
    EXPECT_FLOAT_EQ(zk::meshing::confidence_weight(d, 3.0f), 8.0f);

    const struct
    {
        std::array<float, 3> normal;
        float confidence;
    } dropped[] = { { { 0, 0, 0 }, 1 }, { { 1, 0, 0 }, 0 }, { { NAN, 0, 0 }, 1 } };
    // A weight of -1 marks a sample to be dropped, since a real weight is not negative. A zero
    // normal, a zero confidence and a normal that is not a number all lead to it.
    for (const auto& c : dropped) {
        PointData<float> x;
        x.normal = c.normal;
        x.confidence = c.confidence;
        // Each weight gets its own copy, because these functions may rewrite the normal they are
        // given.
        PointData<float> y = x;
        EXPECT_EQ(zk::meshing::confidence_weight(x, 1.0f), -1.0f);
        // The row with zero confidence has a good normal, so only the weight that uses confidence
        // is expected to refuse it.
        if (c.confidence != 0)
            EXPECT_EQ(zk::meshing::normalising_weight(y), -1.0f);
    }

    std::array<float, 3> n {};
    PointData<float> zero;
    EXPECT_FALSE(zk::meshing::plain_conversion(zero, n));
    PointData<float> e;
    e.normal = { 0, 0, 4 };
    e.confidence = 1;
    float bias = 0;
    ASSERT_TRUE(zk::meshing::bias_conversion(e, n, bias, 2.0f));
    EXPECT_FLOAT_EQ(n[2], 1.0f);
    EXPECT_NEAR(bias, 2.0, 1e-6); // ln 4 x 2 / ln 4

    EXPECT_EQ(zk::meshing::color_byte(1.0), 255);
    // The product 127.5 is cut down to 127, not rounded up.
    EXPECT_EQ(zk::meshing::color_byte(0.5), 127);
    EXPECT_EQ(zk::meshing::color_byte(0.0), 0);
    EXPECT_EQ(zk::meshing::color_byte(-0.01), 0); // extrapolated colours stay in range
    EXPECT_EQ(zk::meshing::color_byte(1.2), 255);
}

TEST(PoissonMesherTest, ValidationOrderAndCodes)
{
    QTemporaryDir dir;
    const QString garbage = dir.filePath("broken.xml");
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a cloud");
    }
    UnstructuredPointCloud unloadable;
    unloadable.setFilePath(garbage);
    auto bare = zk::algorithms::testing::make_cloud({ { 0, 0, 0 }, { 1, 0, 0 } });
    // 400 points are enough here, because the rows that use this cloud are refused for their
    // settings or for missing layers.
    sphere_options so;
    so.count = 400;
    auto sphere = poisson_sphere(so);
    // "Inclination" of one float per point, as a PLY's scalar property of that name imports.
    auto scalar_inclination = zk::algorithms::testing::make_cloud({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } });
    {
        auto layer = std::make_unique<ColorType>("Inclination", "1f");
        layer->allocateData(scalar_inclination->getNumPoints());
        scalar_inclination->addColor(layer.release());
    }
    auto byte_inclination = zk::algorithms::testing::make_cloud({ { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } });
    {
        auto layer = std::make_unique<ColorType>("Inclination", "3b");
        layer->allocateData(byte_inclination->getNumPoints());
        byte_inclination->addColor(layer.release());
    }

    const auto code = [](algorithms_error e) { return make_error_code(e); };
    // A row changes a fresh small_request, so rows do not affect each other. Several rows hold two
    // faults at once, and the expected code then tells which check comes first.
    struct row
    {
        const char* what;
        UnstructuredPointCloud* cloud;
        std::function<void(poisson_mesher::parameters&)> change;
        std::error_code expected;
    };
    // The width rows build on a sphere about 2 across: 2 / 1.5 is 1.33, which needs depth 1, and 2
    // / 0.000001 lies between 2 to the power 20 and 2 to the power 21, which needs depth 21. The
    // accepted range starts above 1 and ends at 18.
    const std::vector<row> rows = {
        { "inverted depths before the load", &unloadable, [](auto& p) { p.base_depth = 5; p.full_depth = 4; },
            code(algorithms_error::wrong_parameters) },
        { "equal depths pass, then the load fails", &unloadable, [](auto& p) { p.base_depth = p.full_depth = 4; },
            code(algorithms_error::failed_to_load_scan) },
        { "no inclination", bare.get(), [](auto&) {}, code(algorithms_error::failed_to_load_inclination) },
        { "one-float inclination", scalar_inclination.get(), [](auto&) {},
            code(algorithms_error::failed_to_load_inclination) },
        { "byte inclination", byte_inclination.get(), [](auto&) {},
            code(algorithms_error::failed_to_load_inclination) },
        { "inclination checked before the colour", scalar_inclination.get(),
            [](auto& p) { p.use_color = true; p.color_layer = "nothing"; },
            code(algorithms_error::failed_to_load_inclination) },
        { "colour layer missing", sphere.get(), [](auto& p) { p.use_color = true; p.color_layer = "nothing"; },
            code(algorithms_error::color_layer_missing) },
        { "confidence missing", sphere.get(), [](auto& p) { p.use_confidence = true; },
            code(algorithms_error::confidence_layer_missing) },
        { "colour missing tested before confidence", sphere.get(),
            [](auto& p) { p.use_color = true; p.use_confidence = true; },
            code(algorithms_error::color_layer_missing) },
        { "boundary 3", sphere.get(), [](auto& p) { p.boundary = 3; }, code(algorithms_error::wrong_parameters) },
        { "depth 1", sphere.get(), [](auto& p) { p.depth = 1; }, code(algorithms_error::wrong_parameters) },
        { "width giving depth 1", sphere.get(), [](auto& p) { p.width = 1.5f; p.scale = 0; },
            code(algorithms_error::wrong_parameters) },
        { "depth 19, past what the keys hold", sphere.get(), [](auto& p) { p.depth = 19; },
            code(algorithms_error::wrong_parameters) },
        { "width giving depth 21", sphere.get(), [](auto& p) { p.width = 1e-6f; p.scale = 0; },
            code(algorithms_error::wrong_parameters) },
    };
    for (const auto& r : rows) {
        auto p = small_request();
        r.change(p);
        const auto result = poisson_mesher().compute(r.cloud, p);
        // This has to stop the test when a request is accepted, because a successful result holds
        // no error to read on the next line.
        ASSERT_FALSE(result.has_value()) << r.what;
        EXPECT_EQ(result.error(), r.expected) << r.what;
    }

    // The refusals the user cannot tell from the code alone say why.
    {
        zk::algorithms::testing::log_capture logs;
        auto p = small_request();
        ASSERT_FALSE(poisson_mesher().compute(scalar_inclination.get(), p).has_value());
        EXPECT_EQ(logs.count("The layer \"Inclination\" must hold three floats per point (it holds \"1f\").", 256), 1u);
        p.depth = 19;
        ASSERT_FALSE(poisson_mesher().compute(sphere.get(), p).has_value());
        EXPECT_EQ(logs.count("The reconstruction depth 19 is above the deepest the octree represents (18).", 256), 1u);
    }

    // Without use_color the colour name is never looked at.
    auto p = small_request();
    p.depth = 5;
    p.color_layer = "";
    EXPECT_TRUE(poisson_mesher().compute(sphere.get(), p).has_value());
}

TEST(PoissonMesherTest, OrientedSphereGivesClosedMeshInLocalFrame)
{
    sphere_options so;
    so.far_hidden_point = true; // not drawable: it must not widen the cube
    auto cloud = poisson_sphere(so);
    // The pose moves the cloud by thousands of units, yet the vertices are compared with the
    // centre in the cloud's own coordinates. A mesh built in world coordinates would miss the
    // bound by far.
    cloud->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(1000, 2000, 3000))));
    for (const bool use_double : { false, true }) {
        auto p = small_request();
        p.use_double = use_double;
        const auto result = poisson_mesher().compute(cloud.get(), p);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        const TriangleMeshes& meshes = **result;
        ASSERT_EQ(meshes.getNumMeshes(), 1);
        const IndexedMesh& mesh = *meshes.mesh(0);
        EXPECT_EQ(mesh.objectName(), "poisson_mesh");
        // The size is asserted first because topology_of also calls an empty mesh closed.
        ASSERT_GT(mesh.getTriangleVertexes().size(), 1000u);
        EXPECT_TRUE(topology_of(mesh).closed);
        // Cube edge 2 x 1.1 at depth 6.
        const double half_cell = 0.5 * 2.2 / 64.0;
        double worst = 0;
        for (const auto& v : mesh.getRawVertexes())
            worst = std::max(worst, std::abs(double((v - so.centre).norm()) - so.radius));
        EXPECT_LT(worst, half_cell) << "double " << use_double;
        EXPECT_TRUE(mesh.getVertexColors().empty());
        EXPECT_FALSE(mesh.m_flags.hasVertexColors);
    }
}

TEST(PoissonMesherTest, ColoursDensitiesAndBoundaries)
{
    sphere_options so;
    so.count = 1500;
    so.with_colour = true;
    so.with_confidence = true;
    auto cloud = poisson_sphere(so);
    auto p = small_request();
    p.depth = 5;
    p.use_color = true;
    p.color_layer = "paint";
    p.use_confidence = true;
    p.confidence_bias = 0.5f;
    {
        // The direct call returns the meshes together with the density estimates, one for each
        // vertex, which compute does not hand out.
        const auto result = zk::meshing::reconstruct<float, 5>(cloud.get(), p);
        ASSERT_TRUE(result.has_value());
        const IndexedMesh& mesh = *result->first->mesh(0);
        ASSERT_FALSE(mesh.getRawVertexes().empty());
        EXPECT_EQ(result->second.size(), mesh.getRawVertexes().size());
        ASSERT_EQ(mesh.getVertexColors().size(), mesh.getRawVertexes().size());
        int off = 0;
        // All samples have the same colour, so whatever is interpolated between them must give
        // that colour again. One unit of difference per channel is allowed for the conversion to
        // bytes.
        for (const auto& c : mesh.getVertexColors())
            off += std::abs(c.r - 255) > 1 || std::abs(c.g - 128) > 1 || c.b > 1;
        EXPECT_EQ(off, 0);
        for (const float d : result->second)
            ASSERT_GE(d, 0.0f);
    }
    for (const int boundary : { 0, 1, 2 }) {
        p.boundary = boundary;
        const auto full = poisson_mesher().compute(cloud.get(), p);
        ASSERT_TRUE(full.has_value()) << "boundary " << boundary;
        EXPECT_GT((*full)->mesh(0)->getTriangleVertexes().size(), 100u);
    }

    // A colour pull of 0 drops the colours: the vertices carry black.
    p.color_pull = 0;
    p.boundary = 2;
    const auto black = poisson_mesher().compute(cloud.get(), p);
    ASSERT_TRUE(black.has_value());
    for (const auto& c : (*black)->mesh(0)->getVertexColors())
        ASSERT_TRUE(c.r == 0 && c.g == 0 && c.b == 0);

    // A depth bias without confidences would be ln 0 for every sample: the plain conversion runs.
    p.use_confidence = false;
    p.confidence_bias = 2.0f;
    const auto unbiased = poisson_mesher().compute(cloud.get(), p);
    p.confidence_bias = 0;
    const auto plain = poisson_mesher().compute(cloud.get(), p);
    ASSERT_TRUE(unbiased.has_value() && plain.has_value());
    const IndexedMesh& u = *(*unbiased)->mesh(0);
    const IndexedMesh& q = *(*plain)->mesh(0);
    // Both sizes are compared before the loop, which reads the two vertex lists with one index.
    ASSERT_EQ(u.getRawVertexes().size(), q.getRawVertexes().size());
    ASSERT_EQ(u.getTriangleVertexes().size(), q.getTriangleVertexes().size());
    for (std::size_t i = 0; i < u.getRawVertexes().size(); ++i)
        ASSERT_NEAR(double((u.getRawVertexes()[i] - q.getRawVertexes()[i]).norm()), 0.0, 1e-6) << i;
}

TEST(PoissonMesherTest, TrimmingRemovesTheCapOverAHalfSphere)
{
    sphere_options so;
    so.upper_half_only = true;
    so.count = 6000;
    // With the centre at the origin, a vertex's z is its height above the cut, so the limits below
    // can be plain numbers.
    so.centre = Eigen::Vector3f::Zero();
    auto cloud = poisson_sphere(so);
    auto p = small_request();
    p.post_process = true; // keeps the density estimate
    const auto raw = zk::meshing::reconstruct<float, 5>(cloud.get(), p);
    ASSERT_TRUE(raw.has_value());
    const IndexedMesh& closed = *raw->first->mesh(0);
    const auto& vertices = closed.getRawVertexes();
    double sampled = 0;
    int n = 0;
    // Adds up the density only well above the rim, at heights over 0.3, where samples surround the
    // surface. Dividing by n later gives the typical density of the sampled part.
    for (std::size_t i = 0; i < vertices.size(); ++i)
        if (vertices[i].z() > 0.3f) {
            sampled += raw->second[i];
            ++n;
        }
    ASSERT_GT(n, 0);
    // Triangles of the surface that closes the unsampled half.
    const auto below = [](const IndexedMesh& m) {
        std::size_t count = 0;
        for (const auto& t : m.getTriangleVertexes()) {
            float z = 0;
            for (int k = 0; k < 3; ++k)
                z += m.getRawVertexes()[t[k]].z() / 3.0f;
            count += z < -0.15f ? 1 : 0;
        }
        return count;
    };
    const std::size_t cap = below(closed);
    // The untrimmed mesh must have a sizeable cap, or its absence afterwards would prove nothing
    // about the trimming.
    ASSERT_GT(cap, 200u);

    // Half the typical density separates the two regions: the sampled surface lies around the full
    // value, while the cap was closed without any points near it and falls below.
    p.trim_value = float(0.5 * sampled / n);
    p.island_area_ratio = 0.001f;
    const auto trimmed = poisson_mesher().compute(cloud.get(), p);
    ASSERT_TRUE(trimmed.has_value());
    const IndexedMesh& mesh = *(*trimmed)->mesh(0);
    ASSERT_GT(mesh.getTriangleVertexes().size(), 500u);
    EXPECT_LT(below(mesh), cap / 20) << cap;
    // Trimming takes vertices away, so the remaining triangles must be renumbered; an old index
    // could point past the end of the shorter list.
    for (const auto& t : mesh.getTriangleVertexes())
        for (int k = 0; k < 3; ++k)
            ASSERT_LT(t[k], mesh.getRawVertexes().size());
    // The normals have to shrink along with the vertices, since entry i of one list belongs to
    // entry i of the other.
    EXPECT_EQ(mesh.getRawNormals().size(), mesh.getRawVertexes().size());
}

TEST(PoissonMesherTest, TwoThreadsBothSucceed)
{
    sphere_options so;
    so.count = 1500;
    auto a = poisson_sphere(so);
    so.centre = Eigen::Vector3f(-3, 2, 1);
    // Each thread gets its own cloud, and the second one lies elsewhere, so state mixed up between
    // the runs would show in the results.
    auto b = poisson_sphere(so);
    auto p = small_request();
    p.depth = 5;
    const auto sequential = poisson_mesher().compute(a.get(), p);
    ASSERT_TRUE(sequential.has_value());
    const auto expected = (*sequential)->mesh(0)->getTriangleVertexes().size();
    std::size_t ta = 0, tb = 0;
    bool oka = false, okb = false;
    std::thread first([&] {
        // Three repetitions make it likely that the two threads really overlap, even if one starts
        // late.
        for (int i = 0; i < 3; ++i) {
            const auto r = poisson_mesher().compute(a.get(), p);
            oka = r.has_value();
            if (oka)
                ta = (*r)->mesh(0)->getTriangleVertexes().size();
        }
    });
    std::thread second([&] {
        for (int i = 0; i < 3; ++i) {
            const auto r = poisson_mesher().compute(b.get(), p);
            okb = r.has_value();
            if (okb)
                tb = (*r)->mesh(0)->getTriangleVertexes().size();
        }
    });
    // The flags and counts are ordinary variables written by the threads. Joining both first makes
    // those writes complete and visible before they are read here.
    first.join();
    second.join();
    EXPECT_TRUE(oka);
    EXPECT_TRUE(okb);
    // A run beside another must give exactly the triangle count of the run that had the process to
    // itself. The second cloud has no such reference, so only a lower limit is checked for it.
    EXPECT_EQ(ta, expected);
    EXPECT_GT(tb, 100u);
}
