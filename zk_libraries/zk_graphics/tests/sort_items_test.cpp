#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/sort_items_visitor.hpp>

#include <W5Core/Camera.h>
#include <W5Core/PointCollection.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>

#include <limits>
#include <memory>
#include <string>

using namespace zk::graphics;
using namespace zk::graphics::test;
using Eigen::Vector3d;

namespace {

// A renderer whose matrices can be loaded without drawing a frame.
class so_renderer : public gl_renderer
{
public:
    using gl_renderer::gl_renderer;
    using gl_renderer::load_view_projection_matrices;
};

// A drawable that makes no resources when the renderer visits it.
class so_bare_drawable : public DrawableItem
{
public:
    void accept(ItemVisitor*) override { }
};

// A camera whose eye is at `eye` (relative to the reference) looking down -z, near 1 and far 100.
std::unique_ptr<camera_manager> so_camera(bool perspective, const Vector3d& eye, const OffsetReference& reference)
{
    auto m = std::make_unique<camera_manager>();
    if (!perspective)
        m->set_default_projection_type(Camera::Orthographic);
    m->update_camera_size(kViewWidth, kViewHeight);
    zk::Pose view = zk::Pose::buildCameraViewFromReferenceFrame(eye, Vector3d(0, 0, -1), Vector3d(0, 1, 0));
    view.setGlobalReference(reference);
    m->get_camera()->setCameraView(view);
    m->update_near_far_plane(1.0, 100.0);
    m->get_draw_options().show_navigation_aids = false;
    return m;
}

// Resources with the origin as their model translation; a global origin sets the transform-set flag
// as the entity transforms do.
void so_place(TreeItem& item, const Vector3d& origin, bool global)
{
    auto* r = new gl_rendering_resources(2);
    r->transform.block<3, 1>(0, 3) = origin;
    r->transform_set = global;
    item.set_rendering_resources(r);
}

std::vector<std::string> so_names(const std::vector<TreeItem*>& items)
{
    std::vector<std::string> names;
    for (const TreeItem* item : items)
        names.push_back(item->objectName().toStdString());
    return names;
}

struct so_case
{
    const char* name;
    std::function<TreeItem*()> make;
    bool placed; // rendering resources at the origin below
    Vector3d origin;
};

} // namespace

class SortItems : public gl_fixture
{ };

TEST_F(SortItems, ModelsKeepTheirOrderThenOtherDrawablesGoBackToFront)
{
    const Vector3d eye(0, 0, 10);
    // Collected in this order; origins in the camera's frame (no reference).
    const std::vector<so_case> cases {
        { "annotation at 10", [] { return new AnnotationItem; }, true, { 0, 0, 0 } },
        { "cloud", [] { return new UnstructuredPointCloudItem; }, true, { 0, 0, 9 } },
        { "plane at 15", [] { return new PlaneItem; }, true, { 1, 1, -5 } },
        { "sphere", [] { return new SphereItem; }, true, { 0, 0, -50 } },
        { "distance at 5", [] { return new LinearDistance2DItem; }, true, { 0, 0, 5 } },
        { "indexed mesh", [] { return new IndexedMeshItem; }, false, {} },
        { "bare annotation", [] { return new AnnotationItem; }, false, {} },
        { "cross section", [] { return new CrossSectionItem; }, false, {} },
        { "group", [] { return new GroupItem; }, true, { 0, 0, 0 } },
        { "target", [] { return new W5TargetItem; }, true, { 0, 0, 8 } },
        { "mesh", [] { return new TriangleMeshesItem; }, false, {} },
        { "segment", [] { return new Distance3DItem; }, true, { 0, 0, 0 } },
        { "annotation behind the eye", [] { return new AnnotationItem; }, true, { 0, 0, 20 } },
        { "second annotation at 10", [] { return new AnnotationItem; }, true, { -2, 1, 0 } },
        { "angle at 30", [] { return new AngleItem; }, true, { 0, 0, -20 } },
    };
    const std::vector<std::string> expected { "cloud", "sphere", "indexed mesh", "cross section", "target", "mesh",
        "segment", "angle at 30", "plane at 15", "annotation at 10", "second annotation at 10", "distance at 5",
        "annotation behind the eye" };
    std::vector<std::unique_ptr<TreeItem>> items;
    std::vector<TreeItem*> collected;
    for (const so_case& c : cases) {
        items.emplace_back(c.make());
        items.back()->setObjectName(QString::fromLatin1(c.name));
        if (c.placed)
            so_place(*items.back(), c.origin, false);
        collected.push_back(items.back().get());
    }
    for (bool perspective : { true, false }) {
        SCOPED_TRACE(perspective ? "perspective" : "orthographic");
        auto camera = so_camera(perspective, eye, {});
        so_renderer renderer(camera.get());
        renderer.load_view_projection_matrices();
        sort_items_visitor visitor(&renderer);
        for (TreeItem* item : collected)
            visitor.processNode(item);
        visitor.sort_entries();
        EXPECT_EQ(so_names(visitor.sorted_items()), expected);
        // The model-like items carry the lowest key, whatever their resources say.
        ASSERT_EQ(visitor.entries().size(), expected.size());
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ(visitor.entries()[i].key, std::numeric_limits<double>::lowest()) << expected[i];
        EXPECT_GT(visitor.entries()[7].key, std::numeric_limits<double>::lowest());
    }
}

TEST_F(SortItems, AGeoreferencedProjectIsOrderedInTheCameraFrame)
{
    // The camera and the data share a map reference; the items' transforms are global.
    const OffsetReference reference(431250.0, 4581320.0, 100.0);
    const Vector3d o = reference.getOffset();
    // The eye 10 above the reference point; a plane 5 below it, annotations at 10 and 15 below,
    // and a camera-relative item 30 in front of the eye (no transform-set flag).
    AnnotationItem near, far;
    PlaneItem plane;
    LinearDistance2DItem local;
    near.setObjectName(QStringLiteral("near"));
    far.setObjectName(QStringLiteral("far"));
    plane.setObjectName(QStringLiteral("plane"));
    local.setObjectName(QStringLiteral("local"));
    // Sideways offsets large against the depths: a sort by distance from the global origin, or by
    // projecting global positions with the camera's local matrices, gets this order wrong.
    so_place(near, o + Vector3d(3, -2, 0), true);
    so_place(far, o + Vector3d(-1, 2, -5), true);
    so_place(plane, o + Vector3d(0, 0, 5), true);
    so_place(local, Vector3d(0.5, 0, -20), false);
    for (bool perspective : { true, false }) {
        SCOPED_TRACE(perspective ? "perspective" : "orthographic");
        auto camera = so_camera(perspective, Vector3d(0, 0, 10), reference);
        so_renderer renderer(camera.get());
        renderer.load_view_projection_matrices();
        sort_items_visitor visitor(&renderer);
        for (TreeItem* item : std::initializer_list<TreeItem*> { &plane, &near, &local, &far })
            visitor.processNode(item);
        visitor.sort_entries();
        EXPECT_EQ(so_names(visitor.sorted_items()), (std::vector<std::string> { "local", "far", "near", "plane" }));
        // The keys are those of the items seen from a camera at the origin without a reference.
        auto plain = so_camera(perspective, Vector3d(0, 0, 10), {});
        so_renderer unshifted(plain.get());
        unshifted.load_view_projection_matrices();
        const Eigen::Vector4d clip = unshifted.view_projection().matrix() * Eigen::Vector4d(3, -2, 0, 1);
        EXPECT_NEAR(visitor.entries()[2].key, -clip.z(), 1e-9);
    }
}

TEST_F(SortItems, TheFrameDrawsInSortedOrderAndDropsDrawablesWithoutResources)
{
    // Real resources from the renderer's update: annotations at map coordinates around a cloud.
    const OffsetReference reference(431250.0, 4581320.0, 100.0);
    const Vector3d o = reference.getOffset();
    auto camera = so_camera(true, Vector3d(0, 0, 10), reference);
    so_renderer renderer(camera.get());
    renderer.set_gl_functions(f());
    renderer.init();
    renderer.render_models_set_policy_on();
    renderer.set_screen_size(kViewWidth, kViewHeight);
    gl_framebuffer target(f());
    target.init(kViewWidth, kViewHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);

    auto annotation = [&](const char* name, const Vector3d& local) {
        auto* a = new Annotation;
        a->addPoint(zk::Point3D(local, reference), reference);
        auto item = std::make_unique<AnnotationItem>(a);
        item->setObjectName(QString::fromLatin1(name));
        return item;
    };
    auto near = annotation("near", Vector3d(2, 1, -1));
    auto far = annotation("far", Vector3d(-1, -1, -8));
    auto middle = annotation("middle", Vector3d(0, 2, -4));
    so_bare_drawable bare;
    bare.setObjectName(QStringLiteral("bare"));
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(1);
    cloud->setGlobalReference(reference);
    cloud->computeBoundingBox();
    UnstructuredPointCloudItem cloudItem(cloud);
    cloudItem.setObjectName(QStringLiteral("cloud"));
    // A set renders in no particular order; the models still come first.
    for (TreeItem* item : std::initializer_list<TreeItem*> { near.get(), &bare, far.get(), &cloudItem, middle.get() })
        renderer.add_item(item);
    renderer.draw_to_fbo(target);
    EXPECT_TRUE(renderer.last_frame_ok());
    EXPECT_EQ(so_names(renderer.items_to_render()), (std::vector<std::string> { "cloud", "far", "middle", "near" }));
    EXPECT_EQ(Vector3d(dynamic_cast<gl_rendering_resources*>(far->rendering_resources())->transform.block<3, 1>(0, 3)),
        o + Vector3d(-1, -1, -8));
    for (TreeItem* item : std::initializer_list<TreeItem*> { near.get(), &bare, far.get(), &cloudItem, middle.get() }) {
        renderer.remove_item(item);
        item->clear_rendering_resources();
    }
    target.release();
}
