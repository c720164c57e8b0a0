/*
 * Exercises cloning, subsampling and merging of point clouds and grids built in memory. The
 * helpers make each point traceable: coordinates and layer values encode its index or grid cell,
 * so a result shows which source element it came from. Each operation returns either a new cloud
 * or an error code, and the tests cover both outcomes. Where a cloud is unloaded, it is given a
 * file path and saved first.
 */
#include <zk_algorithms/cloud_ops.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include "scenes.hpp"

#include <zk_utils/image_mask.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace zk::algorithms::testing;
namespace ops = zk::cloud_ops;

// Adds a one-float layer whose value at point i is base + i.
void add_scalar_layer(UnstructuredPointCloud& cloud, const QString& name, float base)
{
    // The unique_ptr holds the layer until release() passes it to the cloud, so an exception
    // during allocation does not leak it.
    auto layer = std::make_unique<ColorType>(name, "1f");
    layer->allocateData(cloud.getNumPoints());
    auto* v = static_cast<float*>(layer->readData());
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
        v[i] = base + float(i);
    cloud.addColor(layer.release());
}

float layer_value(UnstructuredPointCloud& cloud, const QString& name, std::uint32_t i)
{
    // The layer must exist, since the result of findColor is dereferenced unchecked, and it must
    // hold one float per point, which the cast cannot verify.
    return static_cast<const float*>(cloud.findColor(name)->readData())[i];
}

Eigen::Affine3d translation(double x, double y, double z)
{
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    t.translation() = Eigen::Vector3d(x, y, z);
    return t;
}

points3 line_of(int n, float x0 = 0.0f)
{
    points3 pts;
    // x counts up by one and y cycles through 0, 1, 2, so no two points are equal and a copied
    // point can be recognised by its position.
    for (int i = 0; i < n; ++i)
        pts.push_back({ x0 + float(i), float(i % 3), 0.5f });
    return pts;
}

TEST(cloud_ops_clone, copies_selected_points_statuses_pose_and_the_chosen_layers)
{
    auto source = make_cloud(line_of(10));
    add_scalar_layer(*source, "A", 100);
    add_scalar_layer(*source, "B", 200);
    // Source point 3 is the second one selected below, so its status must turn up at index 1 of
    // the copy.
    source->getPointStatus()[3].status = 0x400;
    source->safeSetGlobalModelViewMatrix(translation(1, 2, 3));
    std::vector<bool> selection(10, false);
    for (const int i : { 1, 3, 8 })
        selection[i] = true;

    // The name set matters only in selected_colors mode: with no_colors the "A" is ignored, and
    // with selected_colors the absent "C" is passed over without an error. The value 7 matches no
    // mode used above and is expected to act like all_colors.
    const struct
    {
        ops::color_selection_mode mode;
        ops::layer_name_set names;
        QStringList layers;
    } cases[] = {
        { ops::color_selection_mode::all_colors, {}, { "A", "B" } },
        { ops::color_selection_mode::no_colors, { "A" }, {} },
        { ops::color_selection_mode::selected_colors, {}, {} },
        { ops::color_selection_mode::selected_colors, { "B", "C" }, { "B" } },
        { static_cast<ops::color_selection_mode>(7), {}, { "A", "B" } },
    };
    for (const auto& c : cases) {
        auto clone = ops::clone(source.get(), selection, c.mode, c.names);
        ASSERT_TRUE(clone.has_value());
        // The first dereference opens the result, the second the pointer to the cloud that it
        // holds.
        UnstructuredPointCloud& copy = **clone;
        ASSERT_EQ(copy.getNumPoints(), 3u);
        EXPECT_EQ(copy.getStatus(), Model::Loaded);
        EXPECT_EQ(copy.getColorNames(), c.layers);
        EXPECT_TRUE(copy.safeGetGlobalModelViewMatrix().isApprox(translation(1, 2, 3)));
        const int picked[] = { 1, 3, 8 };
        for (std::uint32_t j = 0; j < 3; ++j) {
            // Coordinates are compared exactly because the copy takes over the pose, so its points
            // need no transformation.
            EXPECT_EQ(point_of(copy, j), point_of(*source, std::uint32_t(picked[j])));
            // Layer values follow the selection too: "B" at source point 8 is 208 and must be
            // found at index 2 of the copy.
            for (const QString& name : c.layers)
                EXPECT_EQ(layer_value(copy, name, j), layer_value(*source, name, std::uint32_t(picked[j])));
        }
        EXPECT_EQ(copy.getPointStatus()[1].status, 0x400u);
    }
}

TEST(cloud_ops_clone, rejects_inconsistent_selections_and_unloaded_sources)
{
    auto source = make_cloud(line_of(10));
    // The selection needs one flag per point; nine flags for ten points are refused.
    EXPECT_EQ(ops::clone(source.get(), std::vector<bool>(9, true), ops::color_selection_mode::all_colors, {})
                  .error(),
        std::errc::invalid_argument);
    // Selecting nothing is an error and does not yield an empty cloud.
    EXPECT_EQ(
        ops::clone(source.get(), std::vector<bool>(10, false), ops::color_selection_mode::all_colors, {})
            .error(),
        std::errc::invalid_argument);

    QTemporaryDir dir;
    source->setFilePath(dir.filePath("source.rup"));
    ASSERT_TRUE(source->save(true));
    source->unload();
    // The selection itself would be valid here, so the error comes from the state of the source.
    const auto unloaded
        = ops::clone(source.get(), std::vector<bool>(10, true), ops::color_selection_mode::all_colors, {});
    ASSERT_FALSE(unloaded.has_value());
    EXPECT_EQ(unloaded.error(), zk::algorithms_error::failed_to_load_scan);
}

// Builds a grid whose point at column c and row r is (c, r, 1). Points are placed through
// getPointIndex, so callers need not know the storage order, and the "Reflectance" value of a
// point equals its storage index.
std::unique_ptr<GridPointCloud> numbered_grid(int width, int height)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(width, height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            float* p = grid->points() + 3 * std::size_t(grid->getPointIndex(c, r));
            p[0] = float(c);
            p[1] = float(r);
            p[2] = 1.0f;
        }
    add_scalar_layer(*grid, "Reflectance", 0);
    return grid;
}

TEST(cloud_ops_clone, a_grid_through_an_l_shaped_mask_covers_its_bounding_rectangle)
{
    auto grid = numbered_grid(6, 5);
    zk::utils::image_mask mask(6, 5);
    mask.fill(0);
    // Mask cells are addressed row by row, with 6 being the mask's width.
    const auto set = [&](int c, int r) { mask.data()[std::size_t(c + 6 * r)] = 1; };
    // Column 1 over rows 1 to 3 and row 3 over columns 1 to 4 form the L. Its bounding rectangle
    // starts at (1, 1) and is 4 wide and 3 high.
    for (int r = 1; r <= 3; ++r)
        set(1, r);
    for (int c = 1; c <= 4; ++c)
        set(c, 3);
    auto clone = ops::clone(grid.get(), &mask, ops::color_selection_mode::all_colors, {});
    ASSERT_TRUE(clone.has_value());
    GridPointCloud& copy = **clone;
    ASSERT_EQ(copy.getWidth(), 4);
    ASSERT_EQ(copy.getHeight(), 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const auto i = std::uint32_t(copy.getPointIndex(c, r));
            EXPECT_EQ(point_of(copy, i), Eigen::Vector3f(float(c + 1), float(r + 1), 1.0f));
            // In the copy the L is its first column and last row. Other cells keep their
            // coordinates and layer values but are marked INVALID: copy cell (1, 0), for example,
            // comes from source cell (2, 1), which the mask leaves out.
            const bool in_l = c == 0 || r == 2;
            EXPECT_EQ(copy.getPointStatus()[i].status, in_l ? 0u : Model::INVALID.status) << c << " " << r;
            EXPECT_EQ(layer_value(copy, "Reflectance", i), float(grid->getPointIndex(c + 1, r + 1)));
        }

    // Two masks that must be refused: one has the grid's size but no cell set, the other is fully
    // set but one column too narrow.
    zk::utils::image_mask empty(6, 5);
    empty.fill(0);
    zk::utils::image_mask small(5, 5);
    small.fill(1);
    EXPECT_EQ(ops::clone(grid.get(), &empty, ops::color_selection_mode::all_colors, {}).error(),
        std::errc::invalid_argument);
    EXPECT_EQ(ops::clone(grid.get(), &small, ops::color_selection_mode::all_colors, {}).error(),
        std::errc::invalid_argument);
}

TEST(cloud_ops_subsample, grids_by_factors_and_clouds_by_steps)
{
    auto grid = numbered_grid(100, 50);
    grid->safeSetGlobalModelViewMatrix(translation(4, 5, 6));
    grid->getPointStatus()[grid->getPointIndex(2, 2)].status = 0x400;
    const struct
    {
        float fx, fy;
        int width, height;
        // Source columns expected at the start of the result, found by rounding j / fx: for 0.3
        // the quotients 0, 3.33, 6.67, 10 and 13.33 give 0, 3, 7, 10 and 13.
        std::vector<int> columns;
    } cases[] = {
        { 0.5f, 0.5f, 50, 25, { 0, 2, 4, 6 } },
        { 0.3f, 1.0f, 30, 50, { 0, 3, 7, 10, 13 } },
        { 1.0f, 1.0f, 100, 50, { 0, 1, 2 } },
    };
    for (const auto& c : cases) {
        auto sub = ops::subsample(grid.get(), c.fx, c.fy);
        ASSERT_TRUE(sub.has_value());
        ASSERT_EQ((*sub)->getWidth(), c.width);
        ASSERT_EQ((*sub)->getHeight(), c.height);
        for (std::size_t j = 0; j < c.columns.size(); ++j)
            EXPECT_EQ(
                point_of(**sub, std::uint32_t((*sub)->getPointIndex(int(j), 1))).x(), float(c.columns[j]));
        // Row 1 of the result comes from source row 1 / fy, rounded: row 2 for a factor of 0.5 and
        // row 1 for a factor of 1.
        const float second_row = std::roundf(1.0f / c.fy);
        EXPECT_EQ(point_of(**sub, std::uint32_t((*sub)->getPointIndex(0, 1))).y(), second_row);
        EXPECT_NE((*sub)->findColor("Reflectance"), nullptr);
        EXPECT_TRUE((*sub)->safeGetGlobalModelViewMatrix().isApprox(translation(4, 5, 6)));
    }
    // Source cell (2, 2) becomes cell (1, 1) at half the resolution, with its status.
    auto half = ops::subsample(grid.get(), 0.5f, 0.5f);
    EXPECT_EQ((*half)->getPointStatus()[(*half)->getPointIndex(1, 1)].status, 0x400u);
    // Factors must be greater than 0 and at most 1, and one bad factor is enough for a refusal.
    for (const auto& [fx, fy] :
        { std::pair { 0.0f, 0.5f }, std::pair { 0.5f, 1.5f }, std::pair { -1.0f, 1.0f } })
        EXPECT_EQ(ops::subsample(grid.get(), fx, fy).error(), std::errc::invalid_argument);

    auto cloud = make_cloud(line_of(10));
    auto every_third = ops::subsample(cloud.get(), 3);
    ASSERT_TRUE(every_third.has_value());
    // Ten points at a step of 3 give 10 / 3 = 3 points, namely 0, 3 and 6; point 9 is not
    // included.
    ASSERT_EQ((*every_third)->getNumPoints(), 3u);
    for (std::uint32_t j = 0; j < 3; ++j)
        EXPECT_EQ(point_of(**every_third, j), point_of(*cloud, 3 * j));
    // With two points and a step of 3 the integer quotient is 0, which is reported as an error.
    // The temporary cloud lives until the end of the full statement, so the pointer stays valid
    // during the call.
    EXPECT_EQ(ops::subsample(make_cloud(line_of(2)).get(), 3).error(), std::errc::invalid_argument);
}

TEST(cloud_ops_merge, joins_clouds_in_a_frame_at_their_mean_origin)
{
    auto a = make_cloud(line_of(4));
    auto b = make_cloud({ { 0, 0, 0 }, { 1, 0, 0 } });
    b->getPointStatus()[1].status = 0x200;
    a->safeSetGlobalModelViewMatrix(translation(0, 0, 0));
    // The second cloud is turned by 90 degrees about z and moved by 10 along x.
    Eigen::Affine3d turned = translation(10, 0, 0);
    // rotate() multiplies from the right, so a point is turned first and moved afterwards: (1, 0,
    // 0) becomes (0, 1, 0) and then (10, 1, 0).
    turned.rotate(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    b->safeSetGlobalModelViewMatrix(turned);
    add_scalar_layer(*a, "Reflectance", 0);
    add_scalar_layer(*a, "Range", 10);
    add_scalar_layer(*b, "Range", 20);
    const auto normals = [](UnstructuredPointCloud& cloud, const Eigen::Vector3f& n) {
        auto layer = std::make_unique<ColorType>(layername::INCLINATION, "3f");
        layer->allocateData(cloud.getNumPoints());
        for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
            Eigen::Map<Eigen::Vector3f>(static_cast<float*>(layer->readData()) + 3 * i) = n;
        cloud.addColor(layer.release());
    };
    normals(*a, Eigen::Vector3f::UnitZ());
    normals(*b, Eigen::Vector3f::UnitX());

    auto merged = ops::merge(std::vector<UnstructuredPointCloud*> { a.get(), b.get() });
    ASSERT_TRUE(merged.has_value());
    UnstructuredPointCloud& m = **merged;
    // The merged origin is the mean of (0, 0, 0) and (10, 0, 0), and the frame carries no
    // rotation, so the second cloud's turn has to go into its points and normals.
    EXPECT_TRUE(m.safeGetGlobalModelViewMatrix().isApprox(translation(5, 0, 0)));
    ASSERT_EQ(m.getNumPoints(), 6u);
    // Points are expressed relative to the new origin: (0, 0, 0.5) minus (5, 0, 0).
    EXPECT_TRUE(point_of(m, 0).isApprox(Eigen::Vector3f(-5, 0, 0.5f)));
    // The origin of the second cloud lands at (5, 0, 0); its x axis turns into y.
    EXPECT_TRUE(point_of(m, 4).isApprox(Eigen::Vector3f(5, 0, 0)));
    EXPECT_TRUE(point_of(m, 5).isApprox(Eigen::Vector3f(5, 1, 0)));
    // The first cloud's four points come first, so point 1 of the second cloud is point 5 of the
    // result.
    EXPECT_EQ(m.getPointStatus()[5].status, 0x200u);
    // Only the first cloud has this layer, so it is dropped; "Range" exists in both and is joined,
    // with 20 + 1 = 21 at index 5.
    EXPECT_EQ(m.findColor("Reflectance"), nullptr);
    EXPECT_EQ(layer_value(m, "Range", 1), 11.0f);
    EXPECT_EQ(layer_value(m, "Range", 5), 21.0f);
    const auto* n = static_cast<const float*>(m.findColor(layername::INCLINATION)->readData());
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector3f>(n).isApprox(Eigen::Vector3f::UnitZ()));
    // Offset 15 is 5 * 3, the normal of merged point 5. The second cloud's x direction turns into
    // y, up to rounding, while normals are not shifted by the translation.
    EXPECT_TRUE(Eigen::Map<const Eigen::Vector3f>(n + 15).isApprox(Eigen::Vector3f::UnitY(), 1e-6f));

    // The same merge through a vector of owning pointers. It comes last because a and b are empty
    // after the moves.
    std::vector<std::unique_ptr<UnstructuredPointCloud>> owned;
    owned.push_back(std::move(a));
    owned.push_back(std::move(b));
    auto again = ops::merge(owned);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->getNumPoints(), 6u);
}

TEST(cloud_ops_merge, refuses_clouds_that_are_not_loaded_or_layers_that_do_not_match)
{
    QTemporaryDir dir;
    auto a = make_cloud(line_of(4));
    auto b = make_cloud(line_of(3));
    b->setFilePath(dir.filePath("b.rup"));
    ASSERT_TRUE(b->save(true));
    b->unload();
    // One unloaded cloud among the inputs is enough to refuse the whole merge.
    EXPECT_EQ(
        ops::merge(std::vector<UnstructuredPointCloud*> { a.get(), b.get() }).error(), std::errc::io_error);

    // Layers of one name but other element types cannot be joined byte for byte.
    auto c = make_cloud(line_of(3));
    // Both clouds need a layer of the same name for the types to clash, since a layer found in
    // only one of them would merely be dropped.
    add_scalar_layer(*a, "Range", 0);
    auto wide = std::make_unique<ColorType>("Range", "1d");
    wide->allocateData(c->getNumPoints());
    c->addColor(wide.release());
    EXPECT_EQ(
        ops::merge(std::vector<UnstructuredPointCloud*> { a.get(), c.get() }).error(), std::errc::io_error);
}

} // namespace
