/*
 * Exercises the planar patch extractor at two levels. The room tests run the whole process on a
 * cloud saved to disk, since the extractor loads its cloud from a path and writes a colour layer
 * back to that file. The others fill the members of the implementation object by hand and call
 * single steps: plane fitting and contouring, sewing, breaking lines, meshing. Data passes from
 * regions to patches with a 2D contour and a frame, then to relations between patches, and from
 * those to lines and meshes, so a step called alone needs the members of the earlier steps filled
 * in.
 */
#include <zk_algorithms/segmentation/planar_patches_extractor.hpp>

#include "segmentation/planar_patches_extractor_impl.hpp"

#include "log_capture.hpp"
#include "scenes.hpp"
#include "write_fault.hpp"

#include <zk_algorithms/filtering/upc_normals.hpp>

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/TriangleMeshes.h>

#include <zk_math/triangulator.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace zk::algorithms::testing;
using zk::segmentation::planar_patch;
using zk::segmentation::planar_patches_extractor;
using extractor_impl = zk::segmentation::planar_patches_extractor::impl;

constexpr double ppt_degree = M_PI / 180.0;

// A jittered grid of nu x nv points over the rectangle origin + [0, 1] u + [0, 1] v (u, v its sides),
// moved along the normal by Gaussian noise; cells start half a spacing in so that sides do not repeat.
void ppt_rectangle(points3& out, const Eigen::Vector3f& origin, const Eigen::Vector3f& u, const Eigen::Vector3f& v,
    float spacing, float noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-0.25f, 0.25f);
    std::normal_distribution<float> off(0.0f, 1.0f);
    const Eigen::Vector3f n = u.cross(v).normalized();
    // The ratio is rounded and not cut off, because a float quotient just below a whole number
    // would lose a row: 4.0 / 0.05 has to give 80. With jitter of at most a quarter cell, points
    // stay at least 0.25 spacing away from the sides.
    const int nu = static_cast<int>(std::lround(u.norm() / spacing));
    const int nv = static_cast<int>(std::lround(v.norm() / spacing));
    for (int a = 0; a < nu; ++a)
        for (int b = 0; b < nv; ++b)
            out.push_back(origin + u.normalized() * (spacing * (a + 0.5f + jitter(rng)))
                + v.normalized() * (spacing * (b + 0.5f + jitter(rng))) + n * (noise * off(rng)));
}

// An open box around the origin: floor at z = -1.2, walls at x = +-2 and y = +-1.5, 2.5 high.
struct ppt_surface
{
    Eigen::Vector3d inward_normal;
    double offset; // inward_normal . p = offset on the surface
    double area;
};

const std::vector<ppt_surface>& ppt_room_surfaces()
{
    // The normals point into the room, so each offset is negative: on the wall x = 2 the normal
    // (-1, 0, 0) gives -2. The areas are 4 x 3, 3 x 2.5 and 4 x 2.5. The floor must stay first, as
    // a later test takes element 0 for it.
    static const std::vector<ppt_surface> surfaces {
        { { 0, 0, 1 }, -1.2, 12.0 },
        { { 1, 0, 0 }, -2.0, 7.5 },
        { { -1, 0, 0 }, -2.0, 7.5 },
        { { 0, 1, 0 }, -1.5, 10.0 },
        { { 0, -1, 0 }, -1.5, 10.0 },
    };
    return surfaces;
}

// At a spacing of 0.05 the floor has 80 x 60 = 4800 points, the walls 60 x 50 = 3000 twice and 80
// x 50 = 4000 twice, 18800 in all. Each rectangle has its own seed, so no two share a noise
// pattern.
points3 ppt_room_points()
{
    points3 out;
    const float s = 0.05f, noise = 0.001f;
    ppt_rectangle(out, { -2.0f, -1.5f, -1.2f }, { 4.0f, 0, 0 }, { 0, 3.0f, 0 }, s, noise, 1);
    ppt_rectangle(out, { -2.0f, -1.5f, -1.2f }, { 0, 3.0f, 0 }, { 0, 0, 2.5f }, s, noise, 2);
    ppt_rectangle(out, { 2.0f, -1.5f, -1.2f }, { 0, 3.0f, 0 }, { 0, 0, 2.5f }, s, noise, 3);
    ppt_rectangle(out, { -2.0f, -1.5f, -1.2f }, { 4.0f, 0, 0 }, { 0, 0, 2.5f }, s, noise, 4);
    ppt_rectangle(out, { -2.0f, 1.5f, -1.2f }, { 4.0f, 0, 0 }, { 0, 0, 2.5f }, s, noise, 5);
    return out;
}

void ppt_add_layer(UnstructuredPointCloud& cloud, const QString& name, const QString& tag, float value)
{
    auto layer = std::make_unique<ColorType>(name, tag);
    // Only float layers are filled with the value, over all channels. A layer of another type,
    // such as "3b", keeps its zeros and ignores the argument.
    layer->allocateData(cloud.getNumPoints()); // zero-filled
    if (layer->getElementType() == ColorType::Float) {
        auto* values = static_cast<float*>(layer->readData());
        const std::size_t count = std::size_t(cloud.getNumPoints()) * std::size_t(layer->getNumChannels());
        for (std::size_t i = 0; i < count; ++i)
            values[i] = value;
    }
    layer->markModified();
    // release hands the layer over to the cloud; the unique_ptr covers only the steps before that.
    cloud.addColor(layer.release());
}

// Normals along z and zero curvature on every point.
void ppt_add_flat_layers(UnstructuredPointCloud& cloud)
{
    ppt_add_layer(cloud, layername::INCLINATION, "3f", 0.0f);
    // The layer was filled with zeros, so setting the third component of each triple is enough to
    // make the unit normal (0, 0, 1).
    auto* normals = static_cast<float*>(cloud.findColor(layername::INCLINATION)->readData());
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        normals[3 * std::size_t(i) + 2] = 1.0f;
    ppt_add_layer(cloud, layername::CURVATURE, "1f", 0.0f);
}

QString ppt_save(UnstructuredPointCloud& cloud, const QTemporaryDir& dir, const QString& base)
{
    // The cloud has to know its path before save, and the same path is what the tests give the
    // extractor as its input.
    const QString path = dir.filePath(base + ".rup");
    cloud.setFilePath(path);
    EXPECT_TRUE(cloud.save(true));
    return path;
}

// The room with normals (towards the origin, inside the room) and curvature, saved once per test
// program run.
class PlanarPatchesRoom : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The tests of this suite share one file, and each extractor run writes its layer into it.
        // A test may therefore find the layer of an earlier one and must not count on a fresh
        // cloud.
        s_dir = new QTemporaryDir;
        auto cloud = make_cloud(ppt_room_points(), "room");
        zk::filters::upc_normals normals;
        zk::filters::upc_normals::parameters params { cloud.get(), 16, true, zk::filters::upc_normals::towards_origin };
        ASSERT_TRUE(normals.process(params, nullptr).has_value());
        s_path = ppt_save(*cloud, *s_dir, "room");
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the folder with the saved room.
        delete s_dir;
        s_dir = nullptr;
    }

    planar_patches_extractor::parameters room_parameters() const
    {
        planar_patches_extractor::parameters p;
        p.cloud_path = s_path;
        return p;
    }

    static QTemporaryDir* s_dir;
    static QString s_path;
};

QTemporaryDir* PlanarPatchesRoom::s_dir = nullptr;
QString PlanarPatchesRoom::s_path;

double ppt_signed_area(const std::vector<Eigen::Vector2d>& polygon)
{
    // Shoelace sum over the closed ring; the modulo joins the last vertex to the first. The result
    // is positive for counter-clockwise order and zero for an empty contour: the unit square from
    // (0, 0) by way of (1, 0) sums to 2 and gives 1.
    double twice = 0.0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Eigen::Vector2d& a = polygon[i];
        const Eigen::Vector2d& b = polygon[(i + 1) % polygon.size()];
        twice += a.x() * b.y() - a.y() * b.x();
    }
    return 0.5 * twice;
}

Eigen::Vector3d ppt_vertex(const planar_patch& patch, std::size_t i)
{
    // The contour is stored in the patch's own plane, so a vertex gets a zero third coordinate
    // before the frame takes it into the cloud's space.
    return patch.local_to_world * Eigen::Vector3d(patch.polygon[i].x(), patch.polygon[i].y(), 0.0);
}

// The patch whose normal is within 2 degrees of the surface's inward normal, or null.
const planar_patch* ppt_patch_of(const std::vector<planar_patch>& patches, const ppt_surface& surface)
{
    const planar_patch* found = nullptr;
    for (const planar_patch& p : patches)
        if (p.local_to_world.linear().col(2).dot(surface.inward_normal) > std::cos(2.0 * ppt_degree)) {
            // A second match also gives null, so a non-null result means that exactly one patch
            // fits the surface and a surface split in two is noticed.
            if (found != nullptr)
                return nullptr;
            found = &p;
        }
    return found;
}

TEST_F(PlanarPatchesRoom, every_surface_becomes_one_counter_clockwise_patch_on_its_plane)
{
    log_capture log;
    planar_patches_extractor extractor;
    extractor.process(room_parameters());
    const std::vector<planar_patch>& patches = extractor.planar_patches();
    ASSERT_EQ(patches.size(), ppt_room_surfaces().size());
    // Equal counts alone would not do: the set shows that the five surfaces found five different
    // patches.
    std::set<const planar_patch*> seen;
    for (const ppt_surface& surface : ppt_room_surfaces()) {
        const planar_patch* patch = ppt_patch_of(patches, surface);
        ASSERT_NE(patch, nullptr) << surface.inward_normal.transpose();
        seen.insert(patch);
        // The contour stays within the plane and covers most of the surface (the rows along the
        // edges, whose normals lean, belong to no region).
        ASSERT_GE(patch->polygon.size(), 4u);
        // The signed area checks the orientation too, since a clockwise contour would come out
        // negative and fail the lower bound.
        const double area = ppt_signed_area(patch->polygon);
        EXPECT_GT(area, 0.8 * surface.area);
        EXPECT_LT(area, surface.area);
        for (std::size_t i = 0; i < patch->polygon.size(); ++i)
            EXPECT_NEAR(surface.inward_normal.dot(ppt_vertex(*patch, i)), surface.offset, 0.01);
        // Frames are orthonormal and the inverse is the inverse.
        const Eigen::Matrix3d r = patch->local_to_world.linear();
        // The transpose times the matrix tests for unit, perpendicular axes, and the determinant
        // of +1 rules out a mirrored frame.
        EXPECT_NEAR((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-9);
        EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
        EXPECT_TRUE((patch->world_to_local * patch->local_to_world).matrix().isIdentity(1e-9));
    }
    EXPECT_EQ(seen.size(), patches.size());
    EXPECT_EQ(log.count("Starting plane fitting step", 4), 1u);
    EXPECT_EQ(log.count("Downloading the point cloud", 64), 1u);
    const std::string layer_text = "Color layer \"Region growing by normals\" correctly added to cloud \"room\".";
    EXPECT_EQ(log.count(layer_text, 4), 1u);
    EXPECT_EQ(log.count(layer_text, 64), 1u);
    // The messages are counted over all levels, and each patch is reported twice: 10 records for 5
    // patches.
    EXPECT_EQ(log.containing("Extracted planar patch").size(), 2 * patches.size());

    // The regions' layer is in the cloud's file: each patch's colour covers its surface's points,
    // the leaning rows along the edges stay black.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(s_path));
    ASSERT_NE(saved, nullptr);
    ColorType* layer = saved->findColor(planar_patches_extractor::colorLayerName);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->getTypeTag(), "3b");
    const auto* colours = layer->data<zk::color_rgb<unsigned char>>();
    ASSERT_NE(colours, nullptr);
    std::size_t black = 0;
    // The black points are those of no region. There must be some, but fewer than a quarter of the
    // 18800, that is 4700.
    for (std::uint32_t i = 0; i < saved->getNumPoints(); ++i)
        black += colours[i] == zk::color_rgb<unsigned char>(0, 0, 0) ? 1 : 0;
    EXPECT_GT(black, 0u);
    EXPECT_LT(black, saved->getNumPoints() / 4);
    for (const ppt_surface& surface : ppt_room_surfaces()) {
        const planar_patch* patch = ppt_patch_of(patches, surface);
        std::size_t on_surface = 0, painted = 0;
        for (std::uint32_t i = 0; i < saved->getNumPoints(); ++i) {
            const Eigen::Vector3d p = point_of(*saved, i).cast<double>();
            // Points of a neighbouring surface start 0.25 x 0.05 = 0.0125 from the shared edge, so
            // a band of 0.01 picks only this surface's points, whose noise is 0.001.
            if (std::fabs(surface.inward_normal.dot(p) - surface.offset) > 0.01)
                continue;
            ++on_surface;
            painted += colours[i] == patch->color ? 1 : 0;
        }
        EXPECT_GT(painted, on_surface * 8 / 10) << surface.inward_normal.transpose();
    }
}

TEST_F(PlanarPatchesRoom, a_second_run_on_a_worker_thread_starts_afresh_and_replaces_the_layer)
{
    planar_patches_extractor extractor;
    extractor.process(room_parameters());
    const std::size_t first = extractor.planar_patches().size();
    // The lambda uses the extractor by reference, so the join must come before the patches are
    // read.
    std::thread worker([&] { extractor.process(room_parameters()); });
    worker.join();
    EXPECT_EQ(extractor.planar_patches().size(), first);
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(s_path));
    ASSERT_NE(saved, nullptr);
    // filter matches substrings, so a leftover such as the name with " (1)" would be counted as
    // well. One hit means that the old layer was replaced and not joined by a second.
    EXPECT_EQ(saved->getColorNames().filter(planar_patches_extractor::colorLayerName).size(), 1);
}

TEST(planar_patches_extractor, clouds_it_cannot_segment_are_refused_with_the_reason)
{
    QTemporaryDir dir;
    const points3 plane = noisy_plane(20, 0.05f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 7);
    // Each case prepares a cloud that fails one check: no normals, no curvature, normals or
    // curvature with the wrong number of channels, or no valid point left. The curvature cases
    // need normals in place, or the run would stop at the earlier reason.
    struct refusal_case
    {
        const char* base;
        void (*prepare)(UnstructuredPointCloud&);
        const char* reason;
    };
    const refusal_case cases[] = {
        { "bare", [](UnstructuredPointCloud&) {},
            "Please compute the normals of cloud \"bare\" before running region growing." },
        { "no_curvature", [](UnstructuredPointCloud& c) { ppt_add_layer(c, layername::INCLINATION, "3f", 0.5f); },
            "Please compute the curvature of cloud \"no_curvature\" before running region growing." },
        { "scalar_normals",
            [](UnstructuredPointCloud& c) {
                ppt_add_layer(c, layername::INCLINATION, "1f", 0.5f);
                ppt_add_layer(c, layername::CURVATURE, "1f", 0.0f);
            },
            "Cannot read the normals of cloud \"scalar_normals\"." },
        { "vector_curvature",
            [](UnstructuredPointCloud& c) {
                ppt_add_layer(c, layername::INCLINATION, "3f", 0.5f);
                ppt_add_layer(c, layername::CURVATURE, "3f", 0.0f);
            },
            "Cannot read the curvature data of cloud \"vector_curvature\"." },
        { "deleted",
            [](UnstructuredPointCloud& c) {
                ppt_add_flat_layers(c);
                c.setAllPointStatus({ 1 });
            },
            "Cloud \"deleted\" has no valid points for region growing." },
    };
    for (const refusal_case& c : cases) {
        auto cloud = make_cloud(plane, c.base);
        c.prepare(*cloud);
        planar_patches_extractor::parameters params;
        params.cloud_path = ppt_save(*cloud, dir, c.base);
        // The plane has 20 x 20 = 400 points, far above this minimum, so region size cannot be
        // what stops the run.
        params.min_region_size = 10;
        log_capture log;
        planar_patches_extractor extractor;
        extractor.process(params);
        // The reason ends its own sentence: one full stop, not two.
        const std::string text = std::string("Error while extracting planar patches from a point cloud: ") + c.reason;
        EXPECT_EQ(log.count(text, 16), 1u) << c.base;
        EXPECT_EQ(log.count(text, 256), 1u) << c.base;
        EXPECT_TRUE(extractor.planar_patches().empty()) << c.base;
        EXPECT_EQ(extractor.intersecting_patches(), nullptr) << c.base;
        EXPECT_EQ(extractor.non_intersecting_patches(), nullptr) << c.base;
    }

    // A path that names no cloud.
    const QString broken = dir.filePath("broken.rup");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a cloud");
    file.close();
    log_capture log;
    planar_patches_extractor extractor;
    planar_patches_extractor::parameters params;
    params.cloud_path = broken;
    extractor.process(params);
    EXPECT_EQ(log.count("Error while extracting planar patches from a point cloud: Cannot load cloud \"broken\".", 16), 1u);
    EXPECT_TRUE(extractor.planar_patches().empty());
}

TEST(planar_patches_extractor, a_cloud_that_cannot_be_saved_fails_the_run)
{
    const std::string prefix = "Error while extracting planar patches from a point cloud: ";
    struct save_case
    {
        const char* base;
        bool stale_layer; // the first save is the one that drops the previous run's layer
        const char* reason;
    };
    const save_case cases[] = {
        { "plain", false, "The cloud \"plain\" could not be saved with its color layer \"Region growing by normals\"." },
        { "stale", true, "The cloud \"stale\" could not be saved without its previous color layer \"Region growing by normals\"." },
    };
    for (const save_case& c : cases) {
        QTemporaryDir dir;
        auto cloud = make_cloud(noisy_plane(20, 0.05f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 8), c.base);
        ppt_add_flat_layers(*cloud);
        // With a layer of the run's name already present the extractor saves the cloud first
        // without it and then with the new one. This case makes the first of the two saves fail,
        // the other case the second kind.
        if (c.stale_layer)
            ppt_add_layer(*cloud, planar_patches_extractor::colorLayerName, "1f", 0.0f);
        planar_patches_extractor::parameters params;
        params.cloud_path = ppt_save(*cloud, dir, c.base);
        params.min_region_size = 10;
        log_capture log;
        planar_patches_extractor extractor;
        {
            // The cloud was saved before the fault starts, so loading still works and only the
            // extractor's own saving fails. The fault ends with this block, which the second run
            // relies on.
            const write_fault_below full_disk(dir.path());
            EXPECT_FALSE(extractor.process(params)) << c.base;
        }
        EXPECT_EQ(log.count(prefix + c.reason, 16), 1u) << c.base;
        EXPECT_EQ(log.count(prefix + c.reason, 256), 1u) << c.base;
        EXPECT_TRUE(extractor.planar_patches().empty()) << c.base;
        EXPECT_EQ(extractor.intersecting_patches(), nullptr) << c.base;
        // Without the fault the same cloud gives its patch.
        EXPECT_TRUE(extractor.process(params)) << c.base;
        EXPECT_EQ(extractor.planar_patches().size(), 1u) << c.base;
    }
}

TEST(planar_patches_extractor, no_region_large_enough_leaves_a_black_layer_and_no_patch)
{
    QTemporaryDir dir;
    auto cloud = make_cloud(noisy_plane(20, 0.05f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 8), "small");
    ppt_add_flat_layers(*cloud);
    // A stale layer of the run's name, of another format: it goes, the new one takes the name.
    ppt_add_layer(*cloud, planar_patches_extractor::colorLayerName, "1f", 0.0f);
    planar_patches_extractor::parameters params;
    params.cloud_path = ppt_save(*cloud, dir, "small");
    // One more than the region can ever hold, so the only candidate is dropped while the run still
    // goes on to write its layer.
    params.min_region_size = 401; // the plane holds 400 points
    planar_patches_extractor extractor;
    extractor.process(params);
    EXPECT_TRUE(extractor.planar_patches().empty());
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(params.cloud_path));
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->getColorNames().filter(planar_patches_extractor::colorLayerName).size(), 1);
    ColorType* layer = saved->findColor(planar_patches_extractor::colorLayerName);
    // The type tells the new layer from the stale one, which had the same name but was "1f".
    ASSERT_EQ(layer->getTypeTag(), "3b");
    const auto* colours = layer->data<zk::color_rgb<unsigned char>>();
    for (std::uint32_t i = 0; i < saved->getNumPoints(); ++i)
        ASSERT_TRUE(colours[i] == zk::color_rgb<unsigned char>(0, 0, 0)) << i;
}

TEST(planar_patches_extractor, colouring_takes_the_first_free_suffix_and_paints_through_the_valid_points)
{
    QTemporaryDir dir;
    auto cloud = make_cloud(noisy_plane(4, 1.0f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 9), "painted");
    // Point 0 is not valid: positions count from point 1.
    cloud->setPointStatus(0, { 1 });
    // Regions refer to positions in the list of valid points, not to point numbers. The list has
    // to be rebuilt after the status change, or position 0 would still mean point 0.
    cloud->computeDrawablePointIndexes();
    const QString name = planar_patches_extractor::colorLayerName;
    ppt_add_layer(*cloud, name, "3b", 0.0f);
    ppt_add_layer(*cloud, name + " (1)", "3b", 0.0f);
    ppt_save(*cloud, dir, "painted");
    // Five entries go in on purpose with two regions: the call must resize the vector to one
    // colour per region.
    std::vector<zk::color_rgb<unsigned char>> colors(5);
    planar_patches_extractor::color_cloud_with_regions({ { 0, 2 }, { 5 } }, name, cloud.get(), colors);
    ASSERT_EQ(colors.size(), 2u);
    ColorType* layer = cloud->findColor(name + " (2)");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(cloud->getNumColors(), 3);
    const auto* values = layer->data<zk::color_rgb<unsigned char>>();
    const zk::color_rgb<unsigned char> black(0, 0, 0);
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        // With point 0 left out, position p is point p + 1: the first region's 0 and 2 become
        // points 1 and 3, and the second region's 5 becomes point 6.
        const zk::color_rgb<unsigned char> expected = i == 1 || i == 3 ? colors[0] : i == 6 ? colors[1] : black;
        EXPECT_TRUE(values[i] == expected) << i;
    }
    EXPECT_FALSE(colors[0] == black);
    // Colouring also saves the cloud, which is why it was given a path above; the new layer is
    // looked up in a copy loaded from the file.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(cloud->getFilePath()));
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(saved->findColor(name + " (2)"), nullptr);
}

// One region over the given points (normals along z), fitted and contoured in memory.
std::vector<planar_patch> ppt_fit_region(const points3& points, double threshold = 0.03)
{
    // The fitting step is run without a file or region growing, so the members those would fill
    // are set here: cloud, valid-point list, normals, one region and one colour for it. All points
    // are valid, which makes positions and point numbers the same.
    extractor_impl d;
    d.m_params.plane_distance_threshold = threshold;
    d.m_upc = make_cloud(points);
    d.m_upc->computeDrawablePointIndexes();
    ppt_add_flat_layers(*d.m_upc);
    d.m_regions.assign(1, {});
    for (std::uint32_t i = 0; i < points.size(); ++i)
        d.m_regions[0].push_back(i);
    d.m_region_colors.assign(1, zk::color_rgb<unsigned char>(10, 20, 30));
    d.plane_fitting_contouring_step();
    return d.m_planar_patches;
}

TEST(planar_patches_extractor, a_region_on_two_planes_gives_a_second_patch_only_above_its_shares)
{
    struct two_planes_case
    {
        int first_side;
        int second_side;
        bool scatter_second;
        std::size_t patches;
    };
    // 40 x 40 = 1600 points against 35 x 35 = 1225 (43 %) and 32 x 32 = 1024 (39 %); scattered
    // points have no plane of their own.
    const two_planes_case cases[] = {
        { 40, 35, false, 2 },
        { 40, 32, false, 1 },
        { 40, 35, true, 1 },
    };
    for (const two_planes_case& c : cases) {
        // The second plane lies 0.5 above the first, far beyond the 0.03 threshold, so no plane
        // takes in both. A second patch appears at 1225 / 2825 = 43 % of the region but not at
        // 1024 / 2624 = 39 %.
        points3 points = noisy_plane(c.first_side, 0.025f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 10);
        points3 second = noisy_plane(c.second_side, 0.025f, { 0, 0, 0.5f }, { 1, 0, 0 }, { 0, 1, 0 }, 0.001f, 11);
        // The scattered points start at z = 0.2, clear of the first plane, and spread over 1 m of
        // height. A horizontal slab of +-0.03 holds about 6 % of them, some 74 of 1225, so they
        // offer no second plane although their number is the same as in the first case.
        if (c.scatter_second) {
            std::mt19937 rng(12);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            for (Eigen::Vector3f& p : second)
                p = Eigen::Vector3f(u(rng), u(rng), 0.2f + u(rng));
        }
        points.insert(points.end(), second.begin(), second.end());
        const std::vector<planar_patch> patches = ppt_fit_region(points);
        ASSERT_EQ(patches.size(), c.patches) << c.second_side << " " << c.scatter_second;
        for (const planar_patch& p : patches) {
            // Both patches come from one region, so they carry the same colour.
            EXPECT_TRUE(p.color == zk::color_rgb<unsigned char>(10, 20, 30));
            // Turned towards the seed's normal (+z).
            EXPECT_GT(p.local_to_world.linear()(2, 2), 0.999);
            EXPECT_GT(ppt_signed_area(p.polygon), 0.0);
        }
    }
}

TEST(planar_patches_extractor, the_contour_holds_only_points_within_the_threshold_of_the_plane)
{
    // A 1 m square and a strip beyond it, lifted by less than the threshold or by so much that no
    // plane within the threshold of both exists.
    struct strip_case
    {
        float lift;
        double max_x;
    };
    const strip_case cases[] = { { 0.02f, 1.5 }, { 0.1f, 1.0 } };
    for (const strip_case& c : cases) {
        points3 points = noisy_plane(40, 0.025f, { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 13);
        // The strip of 12 x 12 points reaches from x = 1.2 to about 1.2 + 12 x 0.025 = 1.5. Lifted
        // by 0.02 it still joins the contour; lifted by 0.1 it is left out and the contour ends
        // with the square at 1.0. Its 144 of 1744 points, 8 %, are also too few for a patch of its
        // own.
        const points3 strip = noisy_plane(12, 0.025f, { 1.2f, 0, c.lift }, { 1, 0, 0 }, { 0, 1, 0 }, 0.0f, 14);
        points.insert(points.end(), strip.begin(), strip.end());
        const std::vector<planar_patch> patches = ppt_fit_region(points, 0.03);
        ASSERT_EQ(patches.size(), 1u);
        // The largest x is taken in cloud coordinates, since the patch's own axes may point
        // anywhere in the plane.
        double max_x = -1e9;
        for (std::size_t i = 0; i < patches[0].polygon.size(); ++i)
            max_x = std::max(max_x, ppt_vertex(patches[0], i).x());
        EXPECT_NEAR(max_x, c.max_x, 0.05) << c.lift;
    }
}

TEST(planar_patches_extractor, a_region_without_a_plane_gives_no_patch)
{
    // Points on one line lie in infinitely many planes, so there is no normal to choose and the
    // region must be dropped without a patch.
    points3 line;
    for (int i = 0; i < 50; ++i)
        line.emplace_back(0.01f * i, 0.0f, 0.0f);
    EXPECT_TRUE(ppt_fit_region(line).empty());
}

TEST(planar_patches_extractor, a_patch_frame_is_right_handed_with_its_normal_along_the_third_axis)
{
    zk::pca_frame box;
    box.centroid = Eigen::Vector3f(1.0f, 2.0f, 3.0f);
    // First axis not quite orthogonal to the third: X is its part in the plane.
    box.axes.col(0) = Eigen::Vector3f(1.0f, 0.0f, 0.1f).normalized();
    box.axes.col(1) = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
    // The length of 2 is deliberate input: the frame must contain unit axes whatever the lengths
    // in the box, as the check of r(2, 2) shows.
    box.axes.col(2) = Eigen::Vector3f(0.0f, 0.0f, 2.0f);
    const planar_patch patch(box);
    const Eigen::Matrix3d r = patch.local_to_world.linear();
    EXPECT_NEAR(r(0, 0), 1.0, 1e-12);
    EXPECT_NEAR(r(1, 1), 1.0, 1e-12);
    EXPECT_NEAR(r(2, 2), 1.0, 1e-12);
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
    EXPECT_NEAR(patch.local_to_world.translation().y(), 2.0, 1e-6);
    // Seen from the centroid (1, 2, 3) this point lies 0.5 along x and 0.25 along the normal. The
    // tolerance is 1e-6 because the centroid comes in as floats.
    const Eigen::Vector3d back = patch.world_to_local * Eigen::Vector3d(1.5, 2.0, 3.25);
    EXPECT_NEAR(back.x(), 0.5, 1e-6);
    EXPECT_NEAR(back.z(), 0.25, 1e-6);
    EXPECT_TRUE(patch.polygon.empty());

    // A default patch has a zero upper part and not an identity frame, so it maps each point to
    // the origin until it is assigned a real one.
    const planar_patch empty;
    EXPECT_NEAR(empty.local_to_world.matrix().topRows<3>().norm(), 0.0, 0.0);
    EXPECT_NEAR(empty.local_to_world.matrix()(3, 3), 1.0, 0.0);
    EXPECT_TRUE(empty.color == zk::color_rgb<unsigned char>(127, 127, 127));
}

} // namespace

namespace {

// ---- relations, sewing and breaking lines ----

using zk::segmentation::relation_among_patches;

// A patch on the plane through origin with that normal, its x axis along first, with the contour
// given in cloud coordinates; the contour is made counter-clockwise in the patch's frame.
planar_patch ppt_patch(const Eigen::Vector3d& origin, const Eigen::Vector3d& first, const Eigen::Vector3d& normal,
    const std::vector<Eigen::Vector3d>& contour)
{
    // first must be a unit vector perpendicular to normal. The second axis is normal x first, for
    // example Z x X = Y, which makes the frame right-handed.
    zk::pca_frame box;
    box.centroid = origin.cast<float>();
    box.axes.col(0) = first.cast<float>();
    box.axes.col(1) = normal.cross(first).cast<float>();
    box.axes.col(2) = normal.cast<float>();
    planar_patch patch(box);
    for (const Eigen::Vector3d& p : contour)
        patch.polygon.push_back((patch.world_to_local * p).head<2>());
    // Dropping the third local coordinate projects the contour onto the plane. Its direction then
    // depends on which side the normal points to, so a negative area is turned round here and
    // callers can list vertices either way. An empty contour has area 0 and is left alone.
    if (ppt_signed_area(patch.polygon) < 0.0)
        std::reverse(patch.polygon.begin(), patch.polygon.end());
    return patch;
}

std::vector<Eigen::Vector3d> ppt_contour_3d(const planar_patch& patch)
{
    std::vector<Eigen::Vector3d> out;
    for (std::size_t i = 0; i < patch.polygon.size(); ++i)
        out.push_back(ppt_vertex(patch, i));
    return out;
}

// Whether the two contours hold the same points in the same cyclic order, within tol.
::testing::AssertionResult ppt_same_ring(
    const std::vector<Eigen::Vector3d>& actual, const std::vector<Eigen::Vector3d>& expected, double tol)
{
    // The vertices are collected as text first so that a failure shows the whole ring.
    std::string text;
    for (const Eigen::Vector3d& p : actual)
        text += " (" + std::to_string(p.x()) + ", " + std::to_string(p.y()) + ", " + std::to_string(p.z()) + ")";
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "ring of " << actual.size() << " vertices:" << text;
    // Each vertex is tried as the starting point, because sewing may change where a ring begins. A
    // reversed ring does not match: orientation is part of the comparison. Two empty rings fail
    // too, since the loop never runs.
    for (std::size_t shift = 0; shift < actual.size(); ++shift) {
        bool same = true;
        for (std::size_t i = 0; i < actual.size() && same; ++i)
            same = (actual[(i + shift) % actual.size()] - expected[i]).norm() < tol;
        if (same)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ring:" << text;
}

bool ppt_valid_ring(const planar_patch& patch)
{
    // A valid ring is one in which the triangulator finds no error, the same kind of fault the
    // mesh step reports for contours.
    zk::math::polygon_2d::triangulator t(patch.polygon.data(), patch.polygon.data() + patch.polygon.size());
    return t.check_morphological_errors() == zk::math::polygon_2d::triangulator::TRIANGULATION_ERROR_NONE;
}

const Eigen::Vector3d ppt_x(1, 0, 0), ppt_y(0, 1, 0), ppt_z(0, 0, 1);

// The floor [0, 2] x [0, 2] with its far side ragged within 0.06 of y = 2, and a wall along y = 2
// (x from wall_from to wall_to) whose lower side is ragged within 0.05 of the floor.
std::vector<planar_patch> ppt_floor_and_wall(double wall_from, double wall_to)
{
    const std::vector<Eigen::Vector3d> floor { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 1.95, 0 }, { 1.5, 1.96, 0 },
        { 1, 1.94, 0 }, { 0.5, 1.97, 0 }, { 0, 1.95, 0 } };
    const std::vector<Eigen::Vector3d> wall { { wall_from, 2, 0.05 }, { wall_to, 2, 0.04 }, { wall_to, 2, 1 },
        { wall_from, 2, 1 } };
    // The wall's frame is centred at the middle of its length. Its normal is -Y, towards the
    // floor, and its x axis runs along the common line.
    return { ppt_patch({ 1, 1, 0 }, ppt_x, ppt_z, floor),
        ppt_patch({ 0.5 * (wall_from + wall_to), 2, 0.5 }, ppt_x, -ppt_y, wall) };
}

void ppt_sew(extractor_impl& d, std::vector<planar_patch> patches)
{
    // The order counts: the breaking lines describe the edges as they are after sewing, so the
    // patches have to be sewn first.
    d.m_planar_patches = std::move(patches);
    d.sew_patches_step();
    d.compute_breaking_lines();
}

TEST(planar_patches_sewing, a_ragged_floor_edge_is_snapped_onto_the_wall_and_gives_the_breaking_line)
{
    // The wall's 20 x 20 square meets the floor's; far along the wall it does not, and the line
    // then comes from the two infinite planes.
    for (const double wall_to : { 2.0, 61.0 }) {
        log_capture log;
        extractor_impl d;
        // The long wall runs from -1 to 61 and has its centre at x = 30, so its 20 x 20 square
        // covers x from 20 to 40, while the floor's, centred at 1, ends at 11. The expected result
        // is the same in both cases apart from the wall's own ends.
        ppt_sew(d, ppt_floor_and_wall(wall_to > 2.0 ? -1.0 : 0.0, wall_to));
        EXPECT_EQ(log.count("1 relationships have been found among the 2 planar patches.", 4), 1u) << wall_to;
        EXPECT_EQ(log.count("1 relationships have been found among the 2 planar patches.", 64), 1u) << wall_to;
        ASSERT_EQ(d.m_relations.size(), 1u);
        ASSERT_EQ(d.m_patches_support_data.size(), 2u);
        // The single relation is entered for both of its patches, so either one can find its
        // neighbour.
        EXPECT_EQ(d.m_patches_support_data[0].relations.size(), 1u);
        EXPECT_EQ(d.m_patches_support_data[1].relations.size(), 1u);
        EXPECT_TRUE(d.m_sewed_planar_patches.empty());
        ASSERT_EQ(d.m_planar_patches.size(), 2u);
        // The run of five vertices along the wall keeps its ends, both on the line.
        EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[0]),
            { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 2, 0 }, { 0, 2, 0 } }, 1e-6))
            << wall_to;
        // The wall's lower side (a run of two) moves onto the line; nothing else moves.
        const double from = wall_to > 2.0 ? -1.0 : 0.0;
        EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[1]),
            { { from, 2, 0 }, { wall_to, 2, 0 }, { wall_to, 2, 1 }, { from, 2, 1 } }, 1e-6))
            << wall_to;
        for (const planar_patch& p : d.m_planar_patches)
            EXPECT_TRUE(ppt_valid_ring(p));
        ASSERT_NE(d.m_breaking_lines, nullptr);
        // The line covers only the stretch shared by both patches: x from 0 to 2, even when the
        // wall itself runs from -1 to 61. The direction of the string is left open, hence the min
        // and max.
        ASSERT_EQ(d.m_breaking_lines->getStrings().size(), 1u);
        const PolyLine::string_t& part = d.m_breaking_lines->getStrings()[0];
        ASSERT_EQ(part.size(), 2u);
        EXPECT_NEAR(std::min(part[0].x(), part[1].x()), 0.0, 1e-6);
        EXPECT_NEAR(std::max(part[0].x(), part[1].x()), 2.0, 1e-6);
        for (const Eigen::Vector3d& p : part) {
            EXPECT_NEAR(p.y(), 2.0, 1e-6);
            EXPECT_NEAR(p.z(), 0.0, 1e-6);
        }
    }
}

TEST(planar_patches_sewing, patches_near_parallel_or_opposite_are_never_related)
{
    // Normals 20 degrees apart, and 160 degrees apart, with contours that touch.
    for (const double degrees : { 20.0, 160.0 }) {
        const double a = degrees * ppt_degree;
        // The normal is turned by a about the X axis, and the contour runs along (0, cos a, sin
        // a), which is perpendicular to it. At 160 degrees the cosine is negative, so the patch
        // folds back over the floor.
        const Eigen::Vector3d tilted(0.0, -std::sin(a), std::cos(a));
        const std::vector<Eigen::Vector3d> near_contour { { 0, 2.0, 0.0 }, { 2, 2.0, 0.0 },
            Eigen::Vector3d(2, 2, 0) + Eigen::Vector3d(0, std::cos(a), std::sin(a)),
            Eigen::Vector3d(0, 2, 0) + Eigen::Vector3d(0, std::cos(a), std::sin(a)) };
        std::vector<planar_patch> patches = ppt_floor_and_wall(0.0, 2.0);
        patches[1] = ppt_patch({ 1, 2, 0 }, ppt_x, tilted, near_contour);
        // The contours are kept in cloud coordinates before sewing; the tolerance of 1e-12
        // afterwards means that no vertex has moved at all.
        const std::vector<Eigen::Vector3d> before0 = ppt_contour_3d(patches[0]);
        const std::vector<Eigen::Vector3d> before1 = ppt_contour_3d(patches[1]);
        log_capture log;
        extractor_impl d;
        ppt_sew(d, patches);
        EXPECT_EQ(log.count("0 relationships have been found among the 2 planar patches.", 64), 1u) << degrees;
        EXPECT_TRUE(d.m_relations.empty());
        EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[0]), before0, 1e-12)) << degrees;
        EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[1]), before1, 1e-12)) << degrees;
        EXPECT_EQ(d.m_breaking_lines, nullptr);
    }
}

TEST(planar_patches_sewing, where_the_contour_turns_from_one_wall_to_the_next_the_corner_replaces_the_vertex)
{
    // Three vertices lie near x = 2 and the next three near y = 2, with none at the corner itself.
    // Of each run the middle vertex is dropped, and (1.94, 1.5) becomes (2, 2), where all three
    // planes meet; eight vertices end up as six.
    const std::vector<Eigen::Vector3d> floor { { 0, 0, 0 }, { 1.95, 0.5, 0 }, { 1.96, 1.0, 0 }, { 1.94, 1.5, 0 },
        { 1.5, 1.95, 0 }, { 1.0, 1.96, 0 }, { 0.5, 1.97, 0 }, { 0, 1.0, 0 } };
    const std::vector<Eigen::Vector3d> x_wall { { 2, 2, 0.05 }, { 2, 0, 0.04 }, { 2, 0, 1 }, { 2, 2, 1 } };
    const std::vector<Eigen::Vector3d> y_wall { { 0, 2, 0.05 }, { 2, 2, 0.04 }, { 2, 2, 1 }, { 0, 2, 1 } };
    log_capture log;
    extractor_impl d;
    ppt_sew(d, { ppt_patch({ 1, 1, 0 }, ppt_x, ppt_z, floor), ppt_patch({ 2, 1, 0.5 }, -ppt_y, -ppt_x, x_wall),
                   ppt_patch({ 1, 2, 0.5 }, ppt_x, -ppt_y, y_wall) });
    // Each pair is related: the floor with both walls, and the walls with each other.
    EXPECT_EQ(log.count("3 relationships have been found among the 3 planar patches.", 4), 1u);
    // The run along x = 2 ends at the corner (2, 2); the run along y = 2 keeps its own ends.
    EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[0]),
        { { 0, 0, 0 }, { 2, 0.5, 0 }, { 2, 2, 0 }, { 1.5, 2, 0 }, { 0.5, 2, 0 }, { 0, 1, 0 } }, 1e-6));
    for (const planar_patch& p : d.m_planar_patches)
        EXPECT_TRUE(ppt_valid_ring(p));
    // The edges: y from 0.5 to 2 along the first wall, x from 0.5 to 1.5 along the second.
    ASSERT_NE(d.m_breaking_lines, nullptr);
    // The order of the strings and their directions are not fixed, so they are sorted by the wall
    // they follow and stored with the smaller coordinate first.
    std::vector<std::pair<double, double>> along_x_wall, along_y_wall;
    for (const PolyLine::string_t& part : d.m_breaking_lines->getStrings()) {
        ASSERT_EQ(part.size(), 2u);
        if (std::fabs(part[0].x() - 2.0) < 1e-6 && std::fabs(part[1].x() - 2.0) < 1e-6 && std::fabs(part[0].z()) < 1e-6)
            along_x_wall.emplace_back(std::min(part[0].y(), part[1].y()), std::max(part[0].y(), part[1].y()));
        if (std::fabs(part[0].y() - 2.0) < 1e-6 && std::fabs(part[1].y() - 2.0) < 1e-6 && std::fabs(part[0].z()) < 1e-6)
            along_y_wall.emplace_back(std::min(part[0].x(), part[1].x()), std::max(part[0].x(), part[1].x()));
    }
    ASSERT_EQ(along_x_wall.size(), 1u);
    EXPECT_NEAR(along_x_wall[0].first, 0.5, 1e-6);
    EXPECT_NEAR(along_x_wall[0].second, 2.0, 1e-6);
    ASSERT_EQ(along_y_wall.size(), 1u);
    EXPECT_NEAR(along_y_wall[0].first, 0.5, 1e-6);
    // This edge ends at 1.5 and not at the corner: the second run keeps its own first vertex, and
    // the contour's side from (2, 2) to (1.5, 2) is not part of it.
    EXPECT_NEAR(along_y_wall[0].second, 1.5, 1e-6);
}

TEST(planar_patches_sewing, a_vertex_whose_projection_would_break_the_contour_stays)
{
    // Two vertices over the same point of the line: the second would repeat the first one's
    // projection, so it keeps its place.
    const std::vector<Eigen::Vector3d> floor { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 1.95, 0 }, { 1, 1.93, 0 }, { 1, 1.97, 0 },
        { 0, 1.95, 0 } };
    std::vector<planar_patch> patches = ppt_floor_and_wall(0.0, 2.0);
    patches[0] = ppt_patch({ 1, 1, 0 }, ppt_x, ppt_z, floor);
    extractor_impl d;
    ppt_sew(d, patches);
    // Both (1, 1.93) and (1, 1.97) project to (1, 2). The first one moves there and the second
    // stays, so all six vertices remain and no two coincide.
    EXPECT_TRUE(ppt_same_ring(ppt_contour_3d(d.m_planar_patches[0]),
        { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 2, 0 }, { 1, 2, 0 }, { 1, 1.97, 0 }, { 0, 2, 0 } }, 1e-6));
    EXPECT_TRUE(ppt_valid_ring(d.m_planar_patches[0]));
}

TEST(planar_patches_sewing, edges_stay_sorted_and_disjoint_as_pieces_are_added)
{
    // The indices are given in the wrong order on purpose: a relation stores the smaller one
    // first, so a pair has one form whichever patch is named first.
    relation_among_patches r(3, 1);
    EXPECT_EQ(r.patch1_index, 1u);
    EXPECT_EQ(r.patch2_index, 3u);
    struct piece_case
    {
        double a, b;
        std::vector<std::pair<double, double>> edge;
    };
    // The rows build on each other, as one relation receives all pieces; each row lists the full
    // edge after its piece. For 1.5 to 4.2 the edge held 1-2, 3-3.5 and 4-5, and the piece links
    // all three into 1-5. Moving or removing a row changes the expectations of those after it.
    const piece_case cases[] = {
        { 1, 2, { { 1, 2 } } },
        { 4, 5, { { 1, 2 }, { 4, 5 } } },
        { 3.5, 3, { { 1, 2 }, { 3, 3.5 }, { 4, 5 } } }, // reversed, before the next one with a gap
        { 1.5, 4.2, { { 1, 5 } } }, // overlaps the first, absorbs the two after it
        { 0, 0.5, { { 0, 0.5 }, { 1, 5 } } },
        { 5.5, 5.5, { { 0, 0.5 }, { 1, 5 } } }, // no length, beyond the last one
        { 5, 6, { { 0, 0.5 }, { 1, 6 } } }, // touches the end
    };
    for (const piece_case& c : cases) {
        r.add_segment_to_edge(c.a * ppt_x, c.b * ppt_x);
        ASSERT_EQ(r.edge.size(), c.edge.size()) << c.a << " " << c.b;
        for (std::size_t i = 0; i < c.edge.size(); ++i) {
            EXPECT_NEAR(r.edge[i].start, c.edge[i].first, 1e-12) << c.a << " " << c.b;
            EXPECT_NEAR(r.edge[i].end, c.edge[i].second, 1e-12) << c.a << " " << c.b;
        }
    }
}

// The distance of p from the line through a along the unit direction u.
double ppt_line_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& u)
{
    const Eigen::Vector3d d = p - a;
    // Subtracting the part along u leaves the perpendicular rest. This holds only for a unit u; a
    // longer one would subtract too much.
    return (d - d.dot(u) * u).norm();
}

TEST_F(PlanarPatchesRoom, neighbouring_surfaces_are_sewn_along_the_room_edges)
{
    log_capture log;
    planar_patches_extractor extractor;
    planar_patches_extractor::parameters params = room_parameters();
    extractor.process(params);
    ASSERT_EQ(extractor.planar_patches().size(), 5u);
    // Floor with four walls, and each wall with its two neighbours; opposite walls are parallel.
    EXPECT_EQ(log.count("8 relationships have been found among the 5 planar patches.", 64), 1u);
    const std::unique_ptr<PolyLine> lines = extractor.breaking_lines();
    ASSERT_NE(lines, nullptr);
    // Each call hands out an object of its own, so a caller may keep or change its lines without
    // touching the extractor.
    EXPECT_NE(extractor.breaking_lines().get(), lines.get());
    // The eight edges of the open box.
    struct room_edge
    {
        Eigen::Vector3d point, direction;
    };
    // Each edge is given by one point on it and a unit direction. The first four run round the
    // floor and the other four are the upright corners, told apart below by the z part of the
    // direction.
    const room_edge edges[] = {
        { { 0, -1.5, -1.2 }, ppt_x },
        { { 0, 1.5, -1.2 }, ppt_x },
        { { -2, 0, -1.2 }, ppt_y },
        { { 2, 0, -1.2 }, ppt_y },
        { { -2, -1.5, 0 }, ppt_z },
        { { -2, 1.5, 0 }, ppt_z },
        { { 2, -1.5, 0 }, ppt_z },
        { { 2, 1.5, 0 }, ppt_z },
    };
    double floor_length = 0.0;
    for (const PolyLine::string_t& part : lines->getStrings()) {
        ASSERT_EQ(part.size(), 2u);
        EXPECT_GT((part[1] - part[0]).norm(), 0.0);
        bool on_an_edge = false;
        // Both ends of a piece must lie within 0.02 of the same edge; a piece that leads from one
        // edge to another would fail. Only pieces along level edges add to the floor length, to be
        // compared with the outline of 2 x (4 + 3) = 14.
        for (const room_edge& e : edges)
            if (ppt_line_distance(part[0], e.point, e.direction) < 0.02
                && ppt_line_distance(part[1], e.point, e.direction) < 0.02) {
                on_an_edge = true;
                if (e.direction.z() == 0.0)
                    floor_length += (part[1] - part[0]).norm();
            }
        EXPECT_TRUE(on_an_edge) << part[0].transpose() << " / " << part[1].transpose();
    }
    // Nearly all of the floor's outline runs along the walls.
    EXPECT_GT(floor_length, 0.9 * 14.0);
    // The floor's contour goes round the room's corners at the crossings of the wall lines (the
    // planes are fitted to 1 mm noise).
    const planar_patch* floor = ppt_patch_of(extractor.planar_patches(), ppt_room_surfaces()[0]);
    ASSERT_NE(floor, nullptr);
    for (const Eigen::Vector3d& corner : { Eigen::Vector3d(-2, -1.5, -1.2), Eigen::Vector3d(2, -1.5, -1.2),
             Eigen::Vector3d(2, 1.5, -1.2), Eigen::Vector3d(-2, 1.5, -1.2) }) {
        // The distance is taken to the nearest vertex, because the fitted contour may have further
        // vertices along the walls and may start anywhere.
        double nearest = 1e9;
        for (std::size_t i = 0; i < floor->polygon.size(); ++i)
            nearest = std::min(nearest, (ppt_vertex(*floor, i) - corner).norm());
        EXPECT_LT(nearest, 0.005) << corner.transpose();
    }
    for (const planar_patch& p : extractor.planar_patches()) {
        EXPECT_TRUE(ppt_valid_ring(p));
        EXPECT_GT(ppt_signed_area(p.polygon), 0.0);
    }
}

} // namespace

namespace {

// ---- meshes and polylines ----

double ppt_polygon_area_sum(const std::vector<planar_patch>& patches)
{
    // Absolute values are summed so that the total can be compared with a mesh area, which has no
    // sign.
    double sum = 0.0;
    for (const planar_patch& p : patches)
        sum += std::fabs(ppt_signed_area(p.polygon));
    return sum;
}

TEST_F(PlanarPatchesRoom, the_sewn_contours_are_meshed_in_one_collection_with_the_polygons_areas)
{
    planar_patches_extractor extractor;
    extractor.process(room_parameters());
    const std::vector<planar_patch>& patches = extractor.planar_patches();
    ASSERT_EQ(patches.size(), 5u);
    // Every surface meets another one: all in the mesh of related patches.
    EXPECT_EQ(extractor.non_intersecting_patches(), nullptr);
    TriangleMeshes* meshes = extractor.intersecting_patches();
    ASSERT_NE(meshes, nullptr);
    ASSERT_EQ(meshes->getNumMeshes(), 1);
    const IndexedMesh* mesh = meshes->mesh(0);
    EXPECT_EQ(mesh->objectName(), "Planar patches collection");
    EXPECT_FALSE(mesh->m_flags.hasTexture);
    EXPECT_TRUE(mesh->m_flags.hasVertexColors);
    EXPECT_NEAR(mesh->getColor().x(), 0.5f, 0.0f);
    // A simple polygon of n vertices splits into n - 2 triangles, so a contour of 6 gives 4. The
    // vertex total also shows that patches share no vertices, even where their contours meet along
    // an edge.
    std::size_t vertices = 0, triangles = 0;
    for (const planar_patch& p : patches) {
        vertices += p.polygon.size();
        triangles += p.polygon.size() - 2;
    }
    EXPECT_EQ(mesh->getRawVertexes().size(), vertices);
    EXPECT_EQ(mesh->getVertexColors().size(), vertices);
    EXPECT_EQ(mesh->getTriangleVertexes().size(), triangles);
    EXPECT_NEAR(meshes->computeArea(), ppt_polygon_area_sum(patches), 1e-4);
    EXPECT_TRUE(meshes->validTriangleNormals());
    // Each patch's block of vertices, in polygon order, in its colour.
    std::size_t base = 0;
    // base is where the current patch's block starts in the common vertex array, and it moves on
    // by the size of each contour. Mesh vertices are floats, hence the tolerance of 1e-5.
    for (const planar_patch& p : patches) {
        for (std::size_t i = 0; i < p.polygon.size(); ++i) {
            EXPECT_NEAR((mesh->getRawVertexes()[base + i].cast<double>() - ppt_vertex(p, i)).norm(), 0.0, 1e-5);
            EXPECT_TRUE(mesh->getVertexColors()[base + i] == p.color);
        }
        base += p.polygon.size();
    }

    const std::unique_ptr<PolyLine> contours = extractor.all_planar_patches_to_polyline();
    ASSERT_NE(contours, nullptr);
    ASSERT_EQ(contours->getStrings().size(), patches.size());
    for (std::size_t j = 0; j < patches.size(); ++j) {
        const PolyLine::string_t& ring = contours->getStrings()[j];
        // A contour leaves out the closing vertex, while a polyline string needs it: the first
        // point is repeated at the end, so each ring is one longer.
        ASSERT_EQ(ring.size(), patches[j].polygon.size() + 1);
        EXPECT_NEAR((ring.front() - ring.back()).norm(), 0.0, 0.0);
        EXPECT_NEAR((ring[1] - ppt_vertex(patches[j], 1)).norm(), 0.0, 1e-12);
    }
}

// The extractor's triangulation of hand-made patches, with the standard folders in a project of
// its own.
class PlanarPatchesMeshes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The program can hold only one application object, so one is created only if none exists;
        // the fixture then owns it and destroys it with the test.
        if (!zk_application::instance())
            m_app = std::make_unique<zk_application>(
                QStringLiteral("Lumora Algorithms Test"), QStringLiteral("QuorvexTest"), QString(), QStringList());
        // The project has to be set before the folder is asked for, so that the standard folder
        // lies in this test's temporary directory and starts without files.
        zk_application::instance()->setCurrentProject(m_dir.filePath(QStringLiteral("project.lpr")));
        m_folder = zk_application::instance()->getFolderPath(W5::Flythroughs);
    }

    // Triangulates the patches; a patch with related = true gets a relation.
    void mesh(const std::vector<planar_patch>& patches, const std::vector<bool>& related)
    {
        d.m_planar_patches = patches;
        // resize keeps entries that already exist, so a second call in one test still sees the
        // relations of the first. A test that needs a clean start has to clear the vector itself.
        d.m_patches_support_data.resize(patches.size());
        for (std::size_t j = 0; j < patches.size(); ++j)
            if (related[j])
                d.m_patches_support_data[j].relations.push_back(&m_relation);
        d.planar_patches_to_mesh_step();
    }

    QStringList files() const { return QDir(m_folder).entryList({ QStringLiteral("*.rpl") }, QDir::Files); }

    QTemporaryDir m_dir;
    std::unique_ptr<zk_application> m_app;
    QString m_folder;
    // The support data hold plain pointers to this relation. It is declared before d and therefore
    // destroyed after it, so the pointers stay valid for as long as d exists.
    relation_among_patches m_relation { 0, 1 };
    extractor_impl d;
};

planar_patch ppt_floor_patch(const std::vector<Eigen::Vector2d>& polygon)
{
    // The patch is made with an empty contour and the polygon is set afterwards, which bypasses
    // the reordering in ppt_patch: clockwise and broken rings reach the mesh step as written.
    // Origin and axes make local and cloud coordinates equal.
    planar_patch p = ppt_patch({ 0, 0, 0 }, ppt_x, ppt_z, {});
    p.polygon = polygon;
    p.color = zk::color_rgb<unsigned char>(1, 2, 3);
    return p;
}

TEST_F(PlanarPatchesMeshes, a_triangle_alone_gives_one_triangle_in_the_mesh_of_isolated_patches)
{
    // Three vertices are the smallest contour that can be meshed. The patch has no relation, so
    // only the mesh of isolated patches is created and the other stays null.
    mesh({ ppt_floor_patch({ { 0, 0 }, { 1, 0 }, { 0, 1 } }) }, { false });
    EXPECT_EQ(d.m_intersecting_patches, nullptr);
    ASSERT_NE(d.m_non_intersecting_patches, nullptr);
    const IndexedMesh* m = d.m_non_intersecting_patches->mesh(0);
    EXPECT_EQ(m->getRawVertexes().size(), 3u);
    ASSERT_EQ(m->getTriangleVertexes().size(), 1u);
    EXPECT_TRUE(m->getVertexColors()[2] == zk::color_rgb<unsigned char>(1, 2, 3));
    EXPECT_NEAR(d.m_non_intersecting_patches->computeArea(), 0.5, 1e-9);
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(PlanarPatchesMeshes, related_patches_share_a_mesh_but_not_their_vertices)
{
    // The two squares touch along x = 1. Their common corners are stored twice, giving 8 vertices
    // and not 6, so each patch can keep its own colour there.
    const std::vector<Eigen::Vector2d> left { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
    const std::vector<Eigen::Vector2d> right { { 1, 0 }, { 2, 0 }, { 2, 1 }, { 1, 1 } };
    const std::vector<Eigen::Vector2d> apart { { 5, 5 }, { 6, 5 }, { 6, 6 } };
    mesh({ ppt_floor_patch(left), ppt_floor_patch(right), ppt_floor_patch(apart) }, { true, true, false });
    ASSERT_NE(d.m_intersecting_patches, nullptr);
    ASSERT_NE(d.m_non_intersecting_patches, nullptr);
    const IndexedMesh* m = d.m_intersecting_patches->mesh(0);
    EXPECT_EQ(m->getRawVertexes().size(), 8u);
    ASSERT_EQ(m->getTriangleVertexes().size(), 4u);
    // The second block starts at vertex 4.
    for (int t = 2; t < 4; ++t)
        for (int k = 0; k < 3; ++k)
            EXPECT_GE(m->getTriangleVertexes()[t][k], 4u);
    EXPECT_NEAR(d.m_intersecting_patches->computeArea(), 2.0, 1e-9);
    EXPECT_EQ(d.m_non_intersecting_patches->mesh(0)->getRawVertexes().size(), 3u);
}

TEST_F(PlanarPatchesMeshes, contours_that_cannot_be_triangulated_are_reported_and_faulty_rings_saved)
{
    struct faulty_case
    {
        std::vector<Eigen::Vector2d> polygon;
        std::string warning;
        QString file;
    };
    // Below three vertices there is no ring to save, hence the empty file name. The other rings
    // each have one fault only: the crossing one has a signed area of +1, so it passes as
    // counter-clockwise, and just its two sides to (1, -1), which cut the bottom side, are wrong.
    const faulty_case cases[] = {
        { {}, "Cannot triangulate a polygon of only 0 vertices! (patch 1 of 1).", QString() },
        { { { 0, 0 }, { 1, 0 } }, "Cannot triangulate a polygon of only 2 vertices! (patch 1 of 1).", QString() },
        { { { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 } },
            "Cannot triangulate a non-conterclockwise polygon of 4 vertices (patch 1 of 1).",
            "Non-conterclockwise_polygon_1.rpl" },
        { { { 0, 0 }, { 1, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } },
            "Cannot triangulate a polygon of 5 vertices containing duplicate vertices (patch 1 of 1).",
            "Duplicate_vertices_polygon_1.rpl" },
        { { { 0, 0 }, { 2, 0 }, { 2, 2 }, { 1, -1 }, { 0, 2 } },
            "Cannot triangulate a self_intersecting polygon of 5 vertices (patch 1 of 1).",
            "Self-intersecting_polygon_1.rpl" },
    };
    for (const faulty_case& c : cases) {
        for (const QString& f : files())
            QFile::remove(QDir(m_folder).filePath(f));
        log_capture log;
        // Support data and meshes of the previous case are dropped, because mesh only adds to them
        // and the null checks below would otherwise look at old results.
        d.m_patches_support_data.clear();
        d.m_intersecting_patches.reset();
        d.m_non_intersecting_patches.reset();
        mesh({ ppt_floor_patch(c.polygon) }, { true });
        EXPECT_EQ(log.count(c.warning, 8), 1u) << c.warning;
        EXPECT_EQ(log.count(c.warning, 128), 1u) << c.warning;
        EXPECT_EQ(d.m_intersecting_patches, nullptr) << c.warning;
        EXPECT_EQ(d.m_non_intersecting_patches, nullptr) << c.warning;
        if (c.file.isEmpty()) {
            EXPECT_TRUE(files().isEmpty()) << c.warning;
            continue;
        }
        // Exactly one file may appear, and its name gives the kind of fault and a number.
        ASSERT_EQ(files(), QStringList { c.file }) << c.warning;
        std::unique_ptr<PolyLine> saved(PolyLine::createFromFile(QDir(m_folder).filePath(c.file)));
        ASSERT_NE(saved, nullptr);
        ASSERT_EQ(saved->getStrings().size(), 1u);
        const PolyLine::string_t& ring = saved->getStrings()[0];
        // The ring is saved closed, one point longer than the contour, with its vertices in the
        // given order so that the fault can be seen in the file.
        ASSERT_EQ(ring.size(), c.polygon.size() + 1);
        EXPECT_NEAR((ring.front() - ring.back()).norm(), 0.0, 0.0);
        EXPECT_NEAR(ring[1].x(), c.polygon[1].x(), 1e-12);
    }
    // A second faulty ring of the same kind gets a name of its own.
    mesh({ ppt_floor_patch(cases[4].polygon) }, { false });
    // The file of the last case in the loop is still there, since files are removed only at the
    // start of a case. Together with the new one that makes two, so the first was not overwritten.
    EXPECT_EQ(files().size(), 2);
}

TEST_F(PlanarPatchesMeshes, the_contours_polyline_leaves_out_patches_without_a_contour)
{
    d.m_planar_patches
        = { ppt_floor_patch({ { 0, 0 }, { 1, 0 }, { 0, 1 } }), ppt_floor_patch({}), ppt_floor_patch({ { 3, 3 }, { 4, 3 }, { 3, 4 } }) };
    const std::unique_ptr<PolyLine> line = d.all_planar_patches_to_polyline();
    // The empty patch in the middle gives no string, so string numbers do not match patch numbers
    // once a contour is missing: the third patch, starting at x = 3, is string 1. Its 4 points are
    // the triangle's 3 and the repeated first one.
    ASSERT_EQ(line->getStrings().size(), 2u);
    EXPECT_NEAR(line->getStrings()[1][0].x(), 3.0, 1e-12);
    EXPECT_EQ(line->getStrings()[1].size(), 4u);
}

} // namespace
