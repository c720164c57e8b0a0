/*
 * Checks the data that describe how project items are drawn, without drawing anything. Resources
 * attached to an item are not deleted on replacement but go to a shared trash bin and die when
 * that bin is emptied; two helper types count deaths to show the moment. The other tests follow
 * settings from a material through its techniques into their passes, and check that the shader
 * files named by those passes can be found. The bin is one object for the whole program, so the
 * tests that use it empty it first.
 */
#include <W5Db/Items.h>
#include <W5Db/Rendering.h>
#include <W5Db/Techniques.h>

#include <W5Core/PointCloud.h>

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Counts its destructions, so the tests see when the trash bin really deletes.
struct counted_resources : zk::db::rendering_resources
{
    // The counter is borrowed and must outlive the object, which may sit in the bin until the next
    // emptying.
    explicit counted_resources(int* deaths)
        : m_deaths(deaths)
    { }
    ~counted_resources() override { ++*m_deaths; }
    int* m_deaths;
};

struct nesting_resources : zk::db::rendering_resources
{
    explicit nesting_resources(int* deaths)
        : m_deaths(deaths)
    { }
    // A resources object that owns another hands it to the bin while the bin is being emptied.
    ~nesting_resources() override { zk::db::rendering_resources_trashbin::instance().trash(new counted_resources(m_deaths)); }
    int* m_deaths;
};

} // namespace

TEST(RenderGlue, TrashBinDeletesOnlyWhenEmptiedAndAlsoWhatDestructorsTrash)
{
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    bin.empty_trashbin();
    int deaths = 0;
    bin.trash(new counted_resources(&deaths));
    bin.trash(nullptr);
    bin.trash(new nesting_resources(&deaths));
    EXPECT_EQ(deaths, 0);
    EXPECT_FALSE(bin.is_empty());
    bin.empty_trashbin();
    // One death is the object trashed directly, the other the one trashed by nesting_resources
    // during the emptying, so a single pass over the initial contents would not do.
    EXPECT_EQ(deaths, 2);
    EXPECT_TRUE(bin.is_empty());
}

TEST(RenderGlue, ItemSlotsTrashReplacedResourcesAndClearingMarksDirty)
{
    auto& bin = zk::db::rendering_resources_trashbin::instance();
    bin.empty_trashbin();
    int deaths = 0;
    {
        CameraItem item;
        // Cleared first, since a flag already set would hide whether the calls below set it.
        item.set_dirty_geometry(false);
        item.set_dirty_attributes(false);
        auto* first = new counted_resources(&deaths);
        item.set_rendering_resources(first);
        // Trashing it would leave the item holding a pointer that the bin later deletes.
        item.set_rendering_resources(first); // the same object again is not trashed
        EXPECT_TRUE(bin.is_empty());
        item.set_rendering_resources(new counted_resources(&deaths));
        EXPECT_FALSE(bin.is_empty());
        item.set_annotation_rendering_resources(new counted_resources(&deaths));
        item.set_bounding_box_rendering_resources(new counted_resources(&deaths));
        item.set_frustum_rendering_resources(new counted_resources(&deaths));
        item.clear_rendering_resources();
        EXPECT_EQ(item.rendering_resources(), nullptr);
        EXPECT_TRUE(item.dirty_geometry());
        EXPECT_TRUE(item.dirty_attributes());
        EXPECT_EQ(deaths, 0);
    }
    // The item's destruction trashed the remaining slots; nothing was deleted directly.
    EXPECT_EQ(deaths, 0);
    bin.empty_trashbin();
    // Five objects: first, its replacement, and one each for the annotation, bounding box and
    // frustum slots.
    EXPECT_EQ(deaths, 5);
}

TEST(RenderGlue, ItemsGetTheMaterialOfTheirKind)
{
    UnstructuredPointCloudItem cloud(new UnstructuredPointCloud);
    TriangleMeshesItem mesh;
    GroupItem group(QStringLiteral("g"));
    EXPECT_NE(dynamic_cast<zk::db::point_cloud_material*>(&cloud.material()), nullptr);
    EXPECT_NE(dynamic_cast<zk::db::mesh_model_material*>(&mesh.material()), nullptr);
    EXPECT_EQ(&group.material(), &group.material());
    EXPECT_TRUE(group.material().techniques().empty());
    EXPECT_TRUE(cloud.dirty_geometry());
}

TEST(RenderGlue, PassDefaultsAndTechniqueParametersReachLaterPasses)
{
    zk::db::render_pass pass(zk::db::render_pass::forward, QStringLiteral(":/shaders/position.vert"),
        QStringLiteral(":/shaders/ambient_color.frag"));
    EXPECT_FALSE(pass.blend);
    EXPECT_TRUE(pass.depth_write && pass.depth_test && pass.cull_face);
    EXPECT_EQ(pass.blend_src, 1);
    EXPECT_EQ(pass.blend_dst, 0);
    EXPECT_EQ(pass.depth_func, 1);
    EXPECT_EQ(pass.gbuffer_targets.value(), 15u);
    EXPECT_EQ(pass.logic_op_kind, 2);
    EXPECT_TRUE(pass.enabled);
    EXPECT_TRUE(pass.geometry_shader.isEmpty());

    zk::db::render_technique technique;
    technique.add_render_pass(pass);
    technique.set_parameter(QStringLiteral("alpha"), 0.5f);
    // Added after the parameter was set, this pass must still receive alpha; the first pass had to
    // get it from the call itself.
    technique.add_render_pass(pass);
    technique.set_parameter(QStringLiteral("alpha"), 0.25f); // overwrite by name
    ASSERT_EQ(technique.passes.size(), 2u);
    for (const auto& p : technique.passes) {
        ASSERT_TRUE(p.parameters.contains(QStringLiteral("alpha")));
        EXPECT_FLOAT_EQ(std::get<float>(p.parameters.value(QStringLiteral("alpha"))), 0.25f);
    }
    EXPECT_FALSE(technique.needs_splat_radii());
    // One pass with this define is enough; pass 0 stays without it.
    technique.pass(1).defines.insert(QStringLiteral("SPLATS"));
    EXPECT_TRUE(technique.needs_splat_radii());

    zk::db::parameter_value colour = zk::color_rgba<float>(1, 0, 0, 1);
    // The index is the place of the held type in the variant, so adding or moving alternatives
    // before it changes this number.
    EXPECT_EQ(colour.index(), 8u);
}

TEST(RenderGlue, MaterialsKeepTheirSettingsInTheLastTechnique)
{
    zk::db::mesh_model_material mesh;
    mesh.set_cull_face(false);
    EXPECT_FALSE(mesh.cull_face());
    for (auto mode : { zk::db::geometry_draw_mode::wireframe, zk::db::geometry_draw_mode::points,
             zk::db::geometry_draw_mode::solid_wireframe, zk::db::geometry_draw_mode::solid }) {
        mesh.set_geometry_mode(mode);
        EXPECT_EQ(mesh.geometry_mode(), mode);
    }
    zk::db::material plain;
    auto* a = new zk::db::ambient_color_technique(0);
    auto* b = new zk::db::ambient_color_technique(2);
    plain.add_render_technique(a);
    plain.add_render_technique(b);
    EXPECT_EQ(plain.technique_in_use(), nullptr);
    plain.set_technique_in_use(b);
    EXPECT_EQ(plain.technique_in_use(), b);
    EXPECT_FALSE(a->in_use);
    // The search goes by type and returns the first match, a, even though b is in use.
    EXPECT_EQ(plain.find_technique<zk::db::ambient_color_technique>(), a);
    plain.set_color(QColor(255, 0, 0));
    // Red 255 becomes 1.0 and the opaque alpha likewise, as the colour reaches the pass as floats
    // from 0 to 1.
    const auto v = std::get<Eigen::Vector4f>(b->passes.front().parameters.value(QStringLiteral("ambient_color")));
    EXPECT_FLOAT_EQ(v.x(), 1.0f);
    EXPECT_FLOAT_EQ(v.w(), 1.0f);
    EXPECT_FLOAT_EQ(b->passes.front().line_width, 2.0f);
}

TEST(RenderGlue, EveryShaderNamedByATechniqueIsAResource)
{
    // Must come before the lookups: paths starting with :/ name files compiled into the program,
    // which are found only once registered.
    zk::db::init_resources();
    std::vector<std::unique_ptr<zk::db::material>> materials;
    materials.push_back(std::make_unique<zk::db::mesh_model_material>());
    materials.push_back(std::make_unique<zk::db::point_cloud_material>());
    materials.push_back(std::make_unique<zk::db::bounding_box_material>());
    materials.push_back(std::make_unique<zk::db::ambient_color_material>());
    for (int kind = 0; kind <= 5; ++kind)
        materials.push_back(std::make_unique<zk::db::shape_material>(kind));
    // These two techniques are put into a plain material by hand so that the loops below check
    // them as well.
    auto extra = std::make_unique<zk::db::material>();
    extra->add_render_technique(new zk::db::transparent_texture_technique);
    extra->add_render_technique(new zk::db::sprite_technique);
    materials.push_back(std::move(extra));
    for (const auto& m : materials) {
        for (const auto& t : m->techniques()) {
            for (const auto& p : t->passes) {
                EXPECT_TRUE(QFile::exists(p.vertex_shader)) << p.vertex_shader.toStdString();
                EXPECT_TRUE(QFile::exists(p.fragment_shader)) << p.fragment_shader.toStdString();
            }
        }
    }
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/shaders/includes/common.glsl")));
}
