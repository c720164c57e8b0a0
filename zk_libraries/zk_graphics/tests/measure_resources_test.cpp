/*
 * Turns measure items (lengths, angles, areas, depths, segments) into frames and compares what the
 * renderer built with values worked out by hand. A round adds an item to a render_view, draws,
 * reads the item's rendering resources, and removes the item again; the resources come from the
 * draw, so they are read after it. The small helpers build expected matrices and read back
 * buffers, material scales and pixels. Three tests look at transforms, scales, textures and
 * geometries, and the last looks at the pixels themselves.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Distance2D.h>
#include <W5Core/Projection.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Shapes.h>
#include <W5Db/Items.h>

#include <QDir>
#include <QOpenGLFunctions_3_3_Core>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <variant>

using namespace zk::graphics;
using namespace zk::graphics::test;

namespace {

// Null both when the item has no resources and when they are of another type, so callers assert on
// the result before they use it. The item keeps the resources; a later draw may drop or rebuild
// them.
gl_rendering_resources* mr_resources(TreeItem& item)
{
    return dynamic_cast<gl_rendering_resources*>(item.rendering_resources());
}

Eigen::Vector3d mr_origin(const Eigen::Matrix4d& m)
{
    return m.block<3, 1>(0, 3);
}

Eigen::Matrix4d mr_shift(double x, double y, double z)
{
    return Eigen::Affine3d(Eigen::Translation3d(x, y, z)).matrix();
}

// A positive angle turns x towards y. mr_turn(-pi / 2) therefore sends the x axis to -y and the y
// axis to +x, which is how the vertical measures below are laid out.
Eigen::Matrix4d mr_turn(double a)
{
    return Eigen::Affine3d(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ())).matrix();
}

// Compares by the largest absolute difference of an entry, not by a relative error as isApprox
// does, so entries that should be zero are held to the same 1e-5 as the others.
bool mr_near(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
    return (a - b).cwiseAbs().maxCoeff() < 1e-5;
}

// A pose out of the XY plane, so that a wrong order of transforms shows.
Eigen::Affine3d mr_pose()
{
    // Reads from right to left: a point is rotated first and then moved. The axis is normalised
    // because AngleAxisd expects a unit vector.
    return Eigen::Translation3d(1.0, -2.0, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
}

// Reads positions back from the GPU, assuming they lie tightly packed from the start of the
// buffer. It fits geometries whose element count is their vertex count, such as the outlines
// below; for an indexed geometry the count would be that of the indices. Needs a current context.
std::vector<Eigen::Vector3f> mr_read_positions(QOpenGLFunctions_3_3_Core* f, gl_geometry& g)
{
    std::vector<Eigen::Vector3f> values(g.element_count);
    g.vertex_buffer->bind();
    f->glGetBufferSubData(g.vertex_buffer->type(), 0, GLsizeiptr(values.size() * sizeof(Eigen::Vector3f)), values.data());
    g.vertex_buffer->unbind();
    return values;
}

// The "scale" the material's first pass draws with; zero when it has none.
Eigen::Vector3f mr_scale(const zk::db::material& material)
{
    // Both levels are checked because front() on an empty list is undefined. The zero that comes
    // back makes a comparison with a real scale fail instead of stopping the run.
    if (material.techniques().empty() || material.techniques().front()->passes.empty())
        return Eigen::Vector3f::Zero();
    const auto& parameters = material.techniques().front()->passes.front().parameters;
    const auto it = parameters.find(QStringLiteral("scale"));
    if (it == parameters.end() || !std::holds_alternative<Eigen::Vector3f>(*it))
        return Eigen::Vector3f::Zero();
    return std::get<Eigen::Vector3f>(*it);
}

// The pixel (column, row from the top) on which a world point lands in a frame of the test camera.
QPoint mr_pixel(const camera_manager& camera, const Eigen::Vector3d& world, int width, int height)
{
    // Works for cameras with a linear projection, which the test camera has; the matrix is needed
    // to repeat on the CPU what the vertex stage does.
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Affine3d view = camera.get_camera()->getCameraView().getLocalViewMatrix();
    Eigen::Vector4d clip = projection->getProjectionMatrix() * (view * world).homogeneous();
    clip /= clip.w();
    // Maps -1..1 to 0..width and takes the pixel that holds the point: in a frame 256 wide, x = 0
    // gives column 128. Rows come out counted from the bottom, so the return flips them: in a
    // frame 192 high, row 0 becomes 191.
    const int column = int(std::floor((clip.x() * 0.5 + 0.5) * width));
    const int row = int(std::floor((clip.y() * 0.5 + 0.5) * height));
    return { column, height - 1 - row };
}

// Frames are written out to look at when this names a folder.
void mr_keep(const QImage& image, const QString& name)
{
    // With the variable unset or empty nothing is written. The folder must already exist, since
    // QImage::save does not create it, and a failed save does not fail the test.
    const QString dir = qEnvironmentVariable("ZK_GRAPHICS_FRAMES_DIR");
    if (!dir.isEmpty())
        image.save(QDir(dir).filePath(name));
}

} // namespace

class MeasureResources : public gl_fixture
{ };

// A label wider than the measured length must turn both pointers round, which shows as a negative
// x scale. The rows lie close to either side of that limit, from 0.001 below to 0.01 above at the
// nearest, for both linear directions and for aligned measures, and also without an orthophoto.
TEST_F(MeasureResources, DimensionPointersTurnOutwardWhenTheLabelDoesNotFit)
{
    render_view view(f(), true);
    struct row
    {
        const char* name;
        bool linear;
        LinearDistance2D::Direction direction;
        // Decides whether the item gets a parent. Without one the orthophoto's scales must have no
        // effect, and both are expected to be 1.
        bool on_orthophoto;
        // Label width minus measured width, in the plane's units; ignored without an orthophoto.
        double label_excess;
        // Sign of the x scale expected of both pointers: 1 when they point inward, -1 when they
        // are turned outward.
        float pointer_sign;
    };
    const std::vector<row> rows {
        { "linear, vertical, label wider", true, LinearDistance2D::Vertical, true, 0.01, -1.0f },
        { "linear, vertical, label narrower", true, LinearDistance2D::Vertical, true, -0.001, 1.0f },
        { "linear, horizontal, label wider", true, LinearDistance2D::Horizontal, true, 0.2, -1.0f },
        { "linear, horizontal, label narrower", true, LinearDistance2D::Horizontal, true, -0.05, 1.0f },
        { "linear without orthophoto", true, LinearDistance2D::Horizontal, false, 0.0, 1.0f },
        { "aligned, label wider", false, LinearDistance2D::Horizontal, true, 0.3, -1.0f },
        { "aligned, label narrower", false, LinearDistance2D::Horizontal, true, -0.002, 1.0f },
        { "aligned without orthophoto", false, LinearDistance2D::Horizontal, false, 0.0, 1.0f },
    };
    const double measured = 2.5, offset = 0.4;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // The measured length goes into the component that the direction picks, (2.5, 1) for
        // horizontal and (1, -2.5) for vertical. The 1 is the extent that the measure has to
        // ignore, and the minus sign fits the vertical frame below, whose x axis runs along -y.
        Distance2D* record = c.linear
            ? static_cast<Distance2D*>(new LinearDistance2D(c.direction == LinearDistance2D::Horizontal
                                                                ? std::pair<float, float>(float(measured), 1.0f)
                                                                : std::pair<float, float>(1.0f, float(-measured)),
                  float(offset), c.direction, mr_pose()))
            : new AlignedDistance2D(float(measured), float(offset), mr_pose());
        auto* photo = new Orthophoto;
        photo->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(5, 6, 7))));
        // Declared before the item, so that on leaving the round, also through a failed ASSERT,
        // the item is destroyed before the parent it was created with.
        OrthophotoItem parent(photo);
        std::unique_ptr<Distance2DItem> item(Distance2DItem::create(record, c.on_orthophoto ? &parent : nullptr));
        item->setColorID(QColor(255, 0, 0));
        // The text, and so the sprite's aspect, depends on the value only: the label scale that
        // makes the label the wanted width is known before the visit.
        item->updateMeasureSprite();
        const float aspect = item->spriteAspect();
        // Solves W = height * scale * aspect for the scale. For the row with an excess of 0.2 the
        // wanted width is 2.5 + 0.2 = 2.7, and the W computed further down comes out as 2.7 again.
        const float label_scale
            = float((measured + c.label_excess) / (Distance2D::MEASURE_LABEL_HEIGHT * double(aspect)));
        // Any value other than 1 would do: the rows without an orthophoto expect a pointer scale
        // of 1, so a scale taken from the photo by mistake would show.
        const float pointer_scale = 3.0f;
        photo->setMeasureLabelScale(label_scale);
        photo->setMeasurePointerScale(pointer_scale);

        view.renderer->add_item(item.get());
        view.draw();
        gl_rendering_resources* r = mr_resources(*item);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->render_category, 2);
        // The order is fixed and used by index below: pointer at the start, pointer at the end,
        // label. ASSERT ends the test here if one is missing, before the indexing.
        ASSERT_EQ(r->primitives.size(), 3u);
        EXPECT_EQ(r->primitives[0].kind, std::int32_t(primitive_kind::triangle));
        EXPECT_EQ(r->primitives[1].kind, std::int32_t(primitive_kind::triangle));
        EXPECT_EQ(r->primitives[2].kind, std::int32_t(primitive_kind::textured_quad));

        const float L = c.on_orthophoto ? label_scale : 1.0f;
        // On an orthophoto the pointer size is multiplied in; without one the scale is a plain 1,
        // not MEASURE_POINTER_SIZE.
        const float P = c.on_orthophoto ? pointer_scale * Distance2D::MEASURE_POINTER_SIZE : 1.0f;
        const double H = Distance2D::MEASURE_LABEL_HEIGHT * L, W = H * aspect;
        const bool unrotated = !c.linear || c.direction == LinearDistance2D::Horizontal;
        // A vertical measure is the horizontal layout turned by -90 degrees, so one set of shifts
        // along local x and y serves both directions.
        const Eigen::Matrix4d base = unrotated ? mr_pose().matrix() : Eigen::Matrix4d(mr_pose().matrix() * mr_turn(-std::numbers::pi / 2));
        // A horizontal linear measure has its offset negated: 0.4 puts the dimension line at local
        // y = -0.4. Vertical and aligned measures keep the sign, in their own frames.
        const double d = c.linear && c.direction == LinearDistance2D::Horizontal ? -offset : offset;
        for (int k = 0; k < 2; ++k)
            EXPECT_FLOAT_EQ(r->primitives[std::size_t(k)].scale.x(), c.pointer_sign * P) << k;
        EXPECT_TRUE(mr_near(r->primitives[0].transform, base * mr_shift(0, d, 0.01)));
        // The second pointer is the first one moved to the far end, x = 2.5, and turned by half a
        // circle so that it faces back. The 0.01 lifts pointers and label off the measure's plane.
        EXPECT_TRUE(mr_near(r->primitives[1].transform, base * mr_shift(measured, d, 0.01) * mr_turn(std::numbers::pi)));
        EXPECT_TRUE(mr_near(r->primitives[2].transform,
            base * mr_shift(measured / 2, H + d + Distance2D::MEASURE_LABEL_OFFSET, 0.01)));
        EXPECT_NEAR(r->primitives[2].scale.x(), W, 1e-5);
        EXPECT_NEAR(r->primitives[2].scale.y(), H, 1e-6);
        // The z scale carries the label scale itself, while x and y already have the label's
        // height and aspect multiplied in.
        EXPECT_FLOAT_EQ(r->primitives[2].scale.z(), L);
        for (const primitive_geometry& p : r->primitives)
            EXPECT_EQ(p.color, Eigen::Vector3f(1, 0, 0));
        // The label shows the sprite: a pooled texture of the sprite's size.
        ASSERT_NE(r->primitives[2].texture_id, 0);
        // The id stands both in the label's primitive and in the resources; the two must agree,
        // and the pool must know the texture under that id.
        EXPECT_EQ(r->primitives[2].texture_id, r->texture_id);
        const auto t = texture_pool::instance().find_texture(std::uint32_t(r->texture_id));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width(), item->measureSprite().width());
        // On an orthophoto the measure follows it; alone it keeps the transform it had.
        if (c.on_orthophoto) {
            EXPECT_TRUE(r->transform_set);
            EXPECT_TRUE(mr_origin(r->transform).isApprox(Eigen::Vector3d(5, 6, 7)));
        } else {
            EXPECT_FALSE(r->transform_set);
            EXPECT_TRUE(r->transform.isIdentity());
        }
        ASSERT_EQ(r->m_geometries.size(), 1u);
        // Compared by pointer: the measure draws with the renderer's shared bracket, not with a
        // copy of its own.
        EXPECT_EQ(r->m_geometries[0].geometry, view.renderer->primitives()->bracket);

        // A new value replaces the label's texture.
        const std::int32_t before = r->texture_id;
        // The dirty flag makes the next draw rebuild the label. Afterwards the old id must find
        // nothing in the pool, otherwise each change of a measure would leave a texture behind.
        item->set_dirty_attributes(true);
        view.draw();
        EXPECT_NE(r->texture_id, before);
        EXPECT_EQ(texture_pool::instance().find_texture(std::uint32_t(before)), nullptr);
        // The renderer was handed a plain pointer, so the item leaves it before it is destroyed.
        view.renderer->remove_item(item.get());
        item.reset();
    }
}

// These measures have a single primitive, the label, and differ in where it sits and in the
// geometry drawn beside it. The table gives the expected label transform as a function, because
// the depth label's place depends on its width, which is known once the sprite has been made.
TEST_F(MeasureResources, AngularAreaAndDepthLabelsAndGeometry)
{
    render_view view(f(), true);
    auto* photo = new Orthophoto;
    photo->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(-1, 0, 2))));
    photo->setMeasureLabelScale(2.0f);
    photo->setMeasurePointerScale(4.0f);
    OrthophotoItem parent(photo);
    const Eigen::Matrix4d base = mr_pose().matrix();
    const float L = 2.0f, P = 4.0f * Distance2D::MEASURE_POINTER_SIZE, H = Distance2D::MEASURE_LABEL_HEIGHT * L;

    struct row
    {
        const char* name;
        // A function, so that a record is made when its row runs and goes straight into the item
        // of that round.
        std::function<Distance2D*()> make;
        std::int32_t category;
        std::function<Eigen::Matrix4d(float W)> label;
        // Expected z scale of the label: the photo's label scale for angle, area and volume, but 1
        // for a depth.
        float label_depth;
        // The geometry's own transform, and its vertices when they are the item's own.
        Eigen::Matrix4d geometry_transform;
        // Left empty where the vertices are not compared; filled, it also means that the geometry
        // is expected to be a line loop.
        std::vector<Eigen::Vector3f> vertices;
    };
    const double radius = 1.5, start = 0.25, span = 1.0;
    const std::vector<row> rows {
        { "angular", [&] { return new AngularDistance2D(float(radius), 0.5f, float(start), float(span), mr_pose()); }, 2,
            [&](float) {
                // The label sits on the arc's bisector: 1.0 / 2 + 0.25 = 0.75 radians, which at
                // radius 1.5 is about (1.098, 1.022) in the measure's plane.
                const double b = span / 2 + start;
                return Eigen::Matrix4d(base * mr_shift(radius * std::cos(b), radius * std::sin(b), 0.01));
            },
            L, base, {} },
        { "area: y negated",
            [&] {
                // Outline and label position both change the sign of y: the corner (4, 5) becomes
                // (4, -5, 0) and the label at (3.5, 3) goes to (3.5, -3).
                return new AreaMeasure2D({ { 3, 2 }, { 4, 2 }, { 4, 5 } }, { 3.5f, 3.0f }, mr_pose());
            },
            1, [&](float) { return Eigen::Matrix4d(base * mr_shift(3.5, -3.0, 0.01)); }, L, base,
            { { 3, -2, 0 }, { 4, -2, 0 }, { 4, -5, 0 } } },
        { "volume like area",
            [&] {
                // The volume 2.0 appears neither in the expected outline nor in the label's place;
                // these follow the points exactly as for an area.
                return new VolumeMeasure2D({ { 0, 0 }, { 1, 0 }, { 1, 1 } }, { 0.5f, 0.25f }, 2.0, mr_pose());
            },
            1, [&](float) { return Eigen::Matrix4d(base * mr_shift(0.5, -0.25, 0.01)); }, L, base,
            { { 0, 0, 0 }, { 1, 0, 0 }, { 1, -1, 0 } } },
        { "depth", [&] { return new DepthMeasure2D(1.25f, mr_pose()); }, 1,
            [&](float W) {
                const double o = Distance2D::MEASURE_LABEL_OFFSET;
                // The centre moves by the label's own W and H beyond the fixed offset, so a longer
                // text shifts the label further along x instead of growing back over the measured
                // point.
                return Eigen::Matrix4d(base * mr_shift(o + W, o + H, 0.01));
            },
            1.0f, base, {} },
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Distance2DItem> item(Distance2DItem::create(c.make(), &parent));
        view.renderer->add_item(item.get());
        view.draw();
        gl_rendering_resources* r = mr_resources(*item);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->render_category, c.category);
        ASSERT_EQ(r->primitives.size(), 1u);
        const primitive_geometry& label = r->primitives[0];
        EXPECT_EQ(label.kind, std::int32_t(primitive_kind::textured_quad));
        // The sprite is not updated by hand here; the draw has made it, which is why the aspect is
        // read at this point and not earlier.
        const float W = H * item->spriteAspect();
        EXPECT_TRUE(mr_near(label.transform, c.label(W)));
        EXPECT_NEAR(label.scale.x(), W, 1e-5);
        EXPECT_NEAR(label.scale.y(), H, 1e-6);
        EXPECT_FLOAT_EQ(label.scale.z(), c.label_depth);
        EXPECT_NE(label.texture_id, 0);
        EXPECT_TRUE(r->transform_set);
        EXPECT_TRUE(mr_origin(r->transform).isApprox(Eigen::Vector3d(-1, 0, 2)));
        ASSERT_EQ(r->m_geometries.size(), 1u);
        EXPECT_TRUE(mr_near(r->m_geometries[0].transform, c.geometry_transform));
        if (!c.vertices.empty()) {
            EXPECT_EQ(r->m_geometries[0].geometry->primitive_mode, std::uint32_t(GL_LINE_LOOP));
            // Compared exactly, which is fine for these small whole numbers. The closing edge of a
            // line loop is implied, so three corners stay three vertices and the first is not
            // repeated.
            EXPECT_EQ(mr_read_positions(f(), *r->m_geometries[0].geometry), c.vertices);
        }
        view.renderer->remove_item(item.get());
    }

    // The depth cross is drawn at the orthophoto's symbol size.
    DepthMeasure2DItem depth(new DepthMeasure2D(0.5f, mr_pose()), &parent);
    view.renderer->add_item(&depth);
    view.draw();
    ASSERT_NE(mr_resources(depth), nullptr);
    EXPECT_EQ(mr_resources(depth)->m_geometries[0].geometry, view.renderer->primitives()->square_cross);
    // The size is read from the material's "scale", the same on all three axes: 4 times
    // MEASURE_POINTER_SIZE, not from the item's transform.
    EXPECT_TRUE(mr_scale(depth.material()).isApprox(Eigen::Vector3f::Constant(P)));
    view.renderer->remove_item(&depth);
}

// A segment is drawn as one shared geometry placed by a frame: origin in the middle, z along the
// segment, and x from a cross product with a fixed axis that changes when the segment runs nearly
// along y. The rows take both rules and the neighbourhood of the switch.
TEST_F(MeasureResources, SegmentsAndAnglesGetTheirFrames)
{
    render_view view(f(), true);
    struct row
    {
        const char* name;
        Eigen::Vector3d a, b;
        // Expected first column of the transform. The second is then z cross x, so it needs no
        // entry of its own.
        Eigen::Vector3d x_axis;
    };
    const std::vector<row> rows {
        { "along x", { 1, 1, 1 }, { 5, 1, 1 }, { 0, 0, -1 } },
        // (0, 1, 0) x z vanishes: the x axis comes from (1, 0, 0) x z.
        { "along y", { 1, 1, 1 }, { 1, 4, 1 }, { 0, 0, 1 } },
        { "along -z", { 2, 0, 3 }, { 2, 0, 1 }, { -1, 0, 0 } },
        // Squared length 1e-5 / 9: the second rule, whose axis is left unnormalised.
        { "nearly along y", { 1, 1, 1 }, { 1.01, 4, 1 }, Eigen::Vector3d::UnitX().cross(Eigen::Vector3d(0.01, 3, 0).normalized()) },
        // Squared length 0.04: still the first rule, normalised.
        { "0.2 off y", { 1, 1, 1 }, { 1.2, 1 + std::sqrt(0.96), 1 }, { 0, 0, -1 } },
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        auto* shape = new SegmentShape(c.a, c.b);
        // A pose other than identity shows that the shape's placement enters the transform: the
        // first segment's middle (3, 1, 1) must end up at (3, 1, 11).
        shape->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(0, 0, 10))));
        Distance3DItem item(shape);
        view.renderer->add_item(&item);
        view.draw();
        gl_rendering_resources* r = mr_resources(item);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->render_category, 1);
        ASSERT_EQ(r->m_geometries.size(), 1u);
        EXPECT_EQ(r->m_geometries[0].geometry, view.renderer->primitives()->segment);
        const double l = (c.b - c.a).norm();
        const Eigen::Vector3d z = (c.b - c.a) / l;
        const Eigen::Vector3d x = c.x_axis;
        const Eigen::Vector3d zc = r->transform.col(2).head<3>(), xc = r->transform.col(0).head<3>(),
                              yc = r->transform.col(1).head<3>();
        EXPECT_TRUE(zc.isApprox(z, 1e-9));
        // Tight enough to tell a normalised axis from one that is not: in the "nearly along y" row
        // the expected length is about 0.9999944, which differs from 1 by more than 1e-6.
        EXPECT_TRUE(xc.isApprox(x, 1e-6)) << r->transform;
        EXPECT_TRUE(yc.isApprox(z.cross(x), 1e-6));
        EXPECT_TRUE(mr_origin(r->transform).isApprox((c.a + c.b) / 2 + Eigen::Vector3d(0, 0, 10)));
        // The frame sits in the middle, so the scale is half the length: 2 for the first segment,
        // which is 4 long.
        EXPECT_TRUE(mr_scale(item.material()).isApprox(Eigen::Vector3f::Constant(float(l / 2))));

        // Without its end point the segment loses its resources.
        shape->setLocalPoints(c.a, c.a);
        // Two equal points leave no direction to build a frame from, so the rebuild that the flag
        // asks for must end with null resources.
        item.set_dirty_attributes(true);
        view.draw();
        EXPECT_EQ(item.rendering_resources(), nullptr);
        view.renderer->remove_item(&item);
    }

    // The angle's frame: first arm, its normal within the plane and the plane's normal, at the vertex.
    auto* points = new Annotation;
    // The vertex is the middle point: the arms run from (1, 1, 0) to (3, 1, 0) and to (1, 2, 0).
    // They are at right angles along x and y, so the expected frame is the identity moved to (1,
    // 1, 0).
    for (const Eigen::Vector3d& p : { Eigen::Vector3d(3, 1, 0), Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(1, 2, 0) })
        points->addPoint(zk::Point3D(p, OffsetReference()), OffsetReference());
    AngleItem angle(points);
    view.renderer->add_item(&angle);
    view.draw();
    gl_rendering_resources* r = mr_resources(angle);
    ASSERT_NE(r, nullptr);
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected.block<3, 1>(0, 3) = Eigen::Vector3d(1, 1, 0);
    EXPECT_TRUE(mr_near(r->transform, expected)) << r->transform;
    EXPECT_TRUE(r->transform_set);
    EXPECT_EQ(r->m_geometries[0].geometry, view.renderer->primitives()->marker_point);
    view.renderer->remove_item(&angle);
}

TEST_F(MeasureResources, MeasuresShowInTheFrame)
{
    // A 256 x 192 frame of the test camera (about 0.2 units a pixel at the plane z = 0): lines,
    // pointers and the label's text in the colour id, nothing of it elsewhere.
    render_view view(f(), true);
    // With the light on, shading would change the colours that the pixel tests look for.
    view.camera->get_draw_options().light().enabled = false;
    const QColor colour(255, 40, 40);
    const auto is_colour = [&](const QColor& c) { return near_color(c, colour, 40); };
    const auto pixel = [&](double x, double y) { return mr_pixel(*view.camera, Eigen::Vector3d(x, y, 0), 256, 192); };
    // Counts matching pixels in a window of (2 rx + 1) by (2 ry + 1): radii 30 and 7 cover 61 * 15
    // = 915 pixels. The window has to stay inside the frame.
    const auto hits_around = [&](const QImage& frame, const QPoint& p, int rx, int ry) {
        int n = 0;
        for (int dy = -ry; dy <= ry; ++dy)
            for (int dx = -rx; dx <= rx; ++dx)
                n += is_colour(frame.pixelColor(p + QPoint(dx, dy))) ? 1 : 0;
        return n;
    };
    auto* photo = new Orthophoto;
    photo->setMeasureLabelScale(15.0f);
    photo->setMeasurePointerScale(40.0f);
    OrthophotoItem parent(photo);

    // An area square of side 16 around the view's centre: its outline and its label, not its inside.
    AreaMeasure2DItem area(new AreaMeasure2D({ { -8, -8 }, { 8, -8 }, { 8, 8 }, { -8, 8 } }, { 0.0f, 0.0f },
                               Eigen::Affine3d(Eigen::Translation3d(0.3, -0.2, 0))),
        &parent);
    area.setColorID(colour);
    view.renderer->add_item(&area);
    const QImage frame = view.draw_at(256, 192);
    mr_keep(frame, QStringLiteral("area_measure.png"));
    int rim = 0;
    for (int i = 0; i < 8; ++i) {
        // Eight points from -6 to 6 on each of the four sides, which keeps them 2 units off the
        // corners and gives the 32 expected below. The 3 x 3 window allows a line to land one
        // pixel off.
        const double t = -6 + i * 12.0 / 7.0;
        for (const Eigen::Vector2d& at : { Eigen::Vector2d(t, 8), Eigen::Vector2d(t, -8), Eigen::Vector2d(8, t), Eigen::Vector2d(-8, t) })
            rim += hits_around(frame, pixel(0.3 + at.x(), -0.2 + at.y()), 1, 1) > 0 ? 1 : 0;
    }
    EXPECT_EQ(rim, 32);
    // The label, 3 units high, at the centre: text pixels, but no filled box.
    const int text = hits_around(frame, pixel(0.3, -0.2), 30, 7);
    EXPECT_GT(text, 20);
    EXPECT_LT(text, 61 * 15 / 2);
    // Inside the outline but away from the label: a filled area would show here.
    EXPECT_EQ(hits_around(frame, pixel(0.3 + 5, -0.2 + 5), 3, 3), 0);
    view.renderer->remove_item(&area);

    // A linear measure 16 wide: inward pointers 2 long at both ends of its dimension line, the
    // label's text above its middle, nothing inside the bracket.
    LinearDistance2DItem linear(new LinearDistance2D({ 16.0f, 0.0f }, -3.0f, LinearDistance2D::Horizontal,
                                    Eigen::Affine3d(Eigen::Translation3d(-7.7, -4.2, 0))),
        &parent);
    linear.setColorID(colour);
    view.renderer->add_item(&linear);
    const QImage shot = view.draw_at(256, 192);
    mr_keep(shot, QStringLiteral("linear_measure.png"));
    // The offset -3 is negated, so the dimension line lies at y = -4.2 + 3 = -1.2, from x = -7.7
    // to 8.3. The windows sit 1.2 in from both ends, within the pointers. Of their 25 pixels a
    // line one or two thick fills 5 to 10, so at least 10 are asked for here and at most 10
    // farther along.
    for (const double x : { -7.7 + 1.2, 8.3 - 1.2 })
        EXPECT_GE(hits_around(shot, pixel(x, -1.2), 2, 2), 10) << x;
    // The dimension line alone away from the pointers is one or two pixels thick.
    EXPECT_LE(hits_around(shot, pixel(-3.0, -1.2), 2, 2), 10);
    EXPECT_GT(hits_around(shot, pixel(0.3, -1.2 + 1.55), 30, 7), 20);
    // Halfway along, between the measured points at y = -4.2 and the dimension line at -1.2.
    EXPECT_EQ(hits_around(shot, pixel(0.3, -3.0), 3, 3), 0);
    view.renderer->remove_item(&linear);
}
