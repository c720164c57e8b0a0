/*
 * Builds and refreshes what the renderer draws for 2D measures, angles and segments. Each kind of
 * item is handled in two steps driven by its dirty flags: the geometry step creates new rendering
 * resources and stores them in the item, then the attribute step fetches them back and sets
 * transforms, colours and shaders. The steps must run in that order, because the second has
 * nothing to fill without the first. The 2D measures share helpers that place pointers and label
 * in the measure plane, and a common last step that loads the label texture and compiles the
 * material. Segments and 3D distances share one path.
 */
#include <zk_graphics/gl_update_visitor.hpp>

#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/multi_vao.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/Distance2D.h>
#include <W5Core/Entity.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Shapes.h>
#include <W5Db/Items.h>

#include <QImage>
#include <QOpenGLFunctions_3_3_Core>

#include <cmath>
#include <numbers>

namespace zk::graphics {

namespace {

// An item without an entity gets the identity, so its local coordinates are taken as global.
Eigen::Matrix4d global_frame_of(const EntityItem& item)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    if (const W5Entity* entity = item.getEntity())
        m = entity->safeGetGlobalModelViewMatrix().matrix();
    // Forces a purely affine matrix, whatever the entity's last row holds, so that products with
    // it keep w at 1.
    m.row(3) << 0, 0, 0, 1;
    return m;
}

// In the measure plane: a translation, and a turn about its normal.
Eigen::Matrix4d plane_shift(double x, double y, double z)
{
    return Eigen::Affine3d(Eigen::Translation3d(x, y, z)).matrix();
}

// A negative factor mirrors: plane_stretch(4, -1) takes the point (1, 1) to (4, -1). Measures use
// this to draw their bracket on the other side of the base.
Eigen::Matrix4d plane_stretch(double x, double y)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 0) = x;
    m(1, 1) = y;
    return m;
}

// The angle is in radians and counterclockwise about z; -pi/2 turns the x axis onto -y.
Eigen::Matrix4d plane_turn(double a)
{
    return Eigen::Affine3d(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ())).matrix();
}

// Sprites lie this far above the measure plane, so that they are not hidden in the image.
constexpr double kSpriteLift = 0.01;

// Gives a sprite with neutral values. Position, size and colour are filled in by place_dimension
// or place_label and the label's texture by finish_measure, so it is not ready to draw before the
// attribute step.
primitive_geometry measure_sprite(primitive_kind kind)
{
    primitive_geometry g;
    g.kind = std::int32_t(kind);
    g.transform = Eigen::Matrix4d::Identity();
    g.scale = Eigen::Vector3f::Ones();
    g.color = Eigen::Vector3f::Constant(0.5f);
    g.texture_id = 0;
    g.enabled = true;
    return g;
}

// The sizes a measure is drawn with: its orthophoto's scales when it lies on one, else 1.
struct measure_sizes
{
    // Stays set even when the item holds no Orthophoto yet; the scales are then 1, but the item's
    // frame can still be used.
    const OrthophotoItem* orthophoto = nullptr;
    float label_scale = 1.0f;
    float pointer = 1.0f;
    float label_height = 0.0f;
    float label_width = 0.0f;
};

// The width follows from the sprite's aspect, so updateMeasureSprite has to run before this. With
// a label scale of 2 and an aspect of 3 the label is 2 times MEASURE_LABEL_HEIGHT high and 6 times
// that constant wide.
measure_sizes read_measure_sizes(const Distance2DItem& item)
{
    measure_sizes s;
    s.orthophoto = qobject_cast<const OrthophotoItem*>(item.parentItem());
    if (const Orthophoto* o = s.orthophoto ? s.orthophoto->getOrthophoto() : nullptr) {
        s.label_scale = o->measureLabelScale();
        s.pointer = o->measurePointerScale() * Distance2D::MEASURE_POINTER_SIZE;
    }
    s.label_height = Distance2D::MEASURE_LABEL_HEIGHT * s.label_scale;
    s.label_width = s.label_height * item.spriteAspect();
    return s;
}

// An invalid colour reads as black here, whereas finish_measure leaves the material's colour alone
// in that case.
Eigen::Vector3f color_of(const DrawableItem& item)
{
    const QColor c = item.getColorID();
    return { float(c.redF()), float(c.greenF()), float(c.blueF()) };
}

// Linear and aligned measures: pointers at both ends of the dimension line w long at offset d from
// the base, the label centred above it. Pointers turn outward when the label does not fit between.
void place_dimension(gl_rendering_resources& r, const Eigen::Matrix4d& base, double w, double d, const measure_sizes& s,
    const Eigen::Vector3f& color)
{
    // The order of the sprites is fixed: first pointer, second pointer, label. The visits for
    // linear and aligned measures create them that way.
    if (r.primitives.size() < 3)
        return;
    // A negative scale flips the pointer about its own origin. With a label 2 wide, an extent of
    // 1.5 or exactly 2 turns the pointers outward, and one of 3 keeps them inside.
    const float p = w <= s.label_width ? -s.pointer : s.pointer;
    primitive_geometry& first = r.primitives[0];
    primitive_geometry& second = r.primitives[1];
    primitive_geometry& label = r.primitives[2];
    // For w = 4 and d = 1 the pointers sit at (0, 1) and (4, 1), and the label at x = 2. The half
    // turn of the second pointer makes the two face each other.
    first.transform = base * plane_shift(0, d, kSpriteLift);
    first.scale = Eigen::Vector3f::Constant(p);
    second.transform = base * plane_shift(w, d, kSpriteLift) * plane_turn(std::numbers::pi);
    second.scale = Eigen::Vector3f::Constant(p);
    label.transform = base * plane_shift(w / 2, s.label_height + d + Distance2D::MEASURE_LABEL_OFFSET, kSpriteLift);
    label.scale = Eigen::Vector3f(s.label_width, s.label_height, s.label_scale);
    for (primitive_geometry* g : { &first, &second, &label })
        g->color = color;
}

// For measures whose first sprite is the label and which have no pointers. The matrix already
// contains the position, so width, height and depth are given apart from it.
void place_label(gl_rendering_resources& r, const Eigen::Matrix4d& at, float width, float height, float depth,
    const Eigen::Vector3f& color)
{
    if (r.primitives.empty())
        return;
    primitive_geometry& label = r.primitives[0];
    label.transform = at;
    label.scale = Eigen::Vector3f(width, height, depth);
    label.color = color;
}

} // namespace

// Last part of the attribute step for the 2D measures. The matrix goes to the first geometry, and
// label is the index of the sprite that shows the text: 2 after two pointers, 0 where the label
// stands alone.
void gl_update_visitor::finish_measure(
    Distance2DItem* item, gl_rendering_resources& r, const Eigen::Matrix4d& first, std::size_t label)
{
    if (!r.m_geometries.empty())
        r.m_geometries.front().transform = first;
    texture_pool& pool = texture_pool::instance();
    // The attribute step can run many times on the same resources, each time with a new sprite, so
    // the former texture is given back first. An id of 0 means that none has been loaded.
    if (r.texture_id != 0)
        pool.remove_texture(std::uint32_t(r.texture_id));
    // The quad's first texture row is its bottom edge.
    const QImage sprite = item->measureSprite().mirrored(false, true);
    if (!sprite.isNull()) {
        if (const std::shared_ptr<texture> t = pool.load_texture(sprite, m_functions, texture_options(1))) {
            r.texture_id = std::int32_t(t->id());
            if (label < r.primitives.size())
                r.primitives[label].texture_id = r.texture_id;
        }
    }
    // On an orthophoto the measure's pose is relative to the photo, so the photo's global frame is
    // put in front of it. Otherwise the resources' transform is left as it is.
    if (const auto* orthophoto = qobject_cast<const OrthophotoItem*>(item->parentItem())) {
        r.transform = global_frame_of(*orthophoto);
        r.transform_set = true;
    }
    if (item->getColorID().isValid())
        item->material().set_color(item->getColorID());
    // Comes after set_color, so that the material is compiled with its new colour.
    compile_into(r, item->material(), attribute_positions);
}

void gl_update_visitor::visit(LinearDistance2DItem* item)
{
    const auto* measure = dynamic_cast<const LinearDistance2D*>(item->distance2D());
    // Returning before the flags are touched leaves the item dirty, so a later visit can still
    // build it.
    if (!measure)
        return;
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        r->add_geometry(m_renderer->primitives()->bracket);
        // place_dimension and the label index 2 passed to finish_measure both rely on this order.
        r->primitives = { measure_sprite(primitive_kind::triangle), measure_sprite(primitive_kind::triangle),
            measure_sprite(primitive_kind::textured_quad) };
        item->set_rendering_resources(r);
    }
    // Fetched from the item again, because the geometry step above is skipped when just the
    // attributes changed. Without resources the attribute flag stays set for a later visit.
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        item->updateMeasureSprite();
        const measure_sizes s = read_measure_sizes(*item);
        const bool horizontal = measure->direction() == LinearDistance2D::Horizontal;
        const Eigen::Matrix4d pose = measure->pose().matrix();
        // For a vertical measure the base is turned so that its x axis runs along the pose's -y
        // and its y axis along the pose's +x. The placing code can then treat both directions
        // alike.
        const Eigen::Matrix4d base = horizontal ? pose : Eigen::Matrix4d(pose * plane_turn(-std::numbers::pi / 2));
        // The sign makes up for that turn. A line offset of 3 puts the dimension line at y = -3 of
        // the pose when horizontal, and at x = 3 of the pose when vertical.
        const double d = horizontal ? -measure->lineOffset() : measure->lineOffset();
        const double w = measure->width();
        place_dimension(*r, base, w, d, s, color_of(*item));
        // The unit bracket stretched over the measured extent up to the dimension line.
        finish_measure(item, *r, base * plane_stretch(w, d), 2);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(AlignedDistance2DItem* item)
{
    const auto* measure = dynamic_cast<const AlignedDistance2D*>(item->distance2D());
    if (!measure)
        return;
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        r->add_geometry(m_renderer->primitives()->bracket);
        r->primitives = { measure_sprite(primitive_kind::triangle), measure_sprite(primitive_kind::triangle),
            measure_sprite(primitive_kind::textured_quad) };
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        item->updateMeasureSprite();
        const measure_sizes s = read_measure_sizes(*item);
        // Here the pose is used as it stands, with the measured length along its x axis, so
        // neither a turn nor a change of sign is needed as for linear measures.
        const Eigen::Matrix4d base = measure->pose().matrix();
        const double w = measure->length(), d = measure->lineOffset();
        place_dimension(*r, base, w, d, s, color_of(*item));
        finish_measure(item, *r, base * plane_stretch(w, d), 2);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(AngularDistance2DItem* item)
{
    const auto* measure = dynamic_cast<const AngularDistance2D*>(item->distance2D());
    if (!measure)
        return;
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        r->add_geometry(m_renderer->primitives()->marker_point);
        r->primitives = { measure_sprite(primitive_kind::textured_quad) };
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        item->updateMeasureSprite();
        const measure_sizes s = read_measure_sizes(*item);
        const Eigen::Matrix4d base = measure->pose().matrix();
        const double g = measure->radius(), bisector = measure->spanAngle() / 2 + measure->startAngle();
        // The label sits on the bisector at the measure's radius. With a start angle of 0, a span
        // of pi/2 and a radius of 2 the bisector is pi/4 and the label lies at about (1.41, 1.41).
        place_label(*r, base * plane_shift(g * std::cos(bisector), g * std::sin(bisector), kSpriteLift), s.label_width,
            s.label_height, s.label_scale, color_of(*item));
        finish_measure(item, *r, base, 0);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(AreaMeasure2DItem* item)
{
    const auto* measure = dynamic_cast<const AreaMeasure2D*>(item->distance2D());
    if (!measure)
        return;
    const Eigen::Matrix4d base = measure->pose().matrix();
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(1);
        std::vector<Eigen::Vector3f> loop;
        loop.reserve(measure->points().size());
        // The measure's points have y downward, as in the image.
        for (const auto& [x, y] : measure->points())
            loop.emplace_back(x, -y, 0.0f);
        // The outline differs from measure to measure, so each item gets a geometry of its own
        // instead of one of the renderer's common primitives.
        auto g = gl_geometry::make_shared(m_functions);
        {
            multi_vao::updating_binder binder(g->vao);
            g->vertex_buffer->bind();
            g->vertex_buffer->compose_positions(loop);
            g->element_count = loop.size();
            // The loop closes itself from the last point to the first, so the first point need not
            // be repeated at the end.
            g->primitive_mode = GL_LINE_LOOP;
        }
        r->add_geometry(g);
        r->m_geometries.front().transform = base;
        r->primitives = { measure_sprite(primitive_kind::textured_quad) };
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        item->updateMeasureSprite();
        const measure_sizes s = read_measure_sizes(*item);
        const auto [tx, ty] = measure->textPoint();
        // The text point has y downward like the outline and needs the same flip: (2, 3) is placed
        // at (2, -3).
        place_label(*r, base * plane_shift(tx, -ty, kSpriteLift), s.label_width, s.label_height, s.label_scale,
            color_of(*item));
        finish_measure(item, *r, base, 0);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(DepthMeasure2DItem* item)
{
    const auto* measure = dynamic_cast<const DepthMeasure2D*>(item->distance2D());
    if (!measure)
        return;
    const Eigen::Matrix4d base = measure->pose().matrix();
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(1);
        r->add_geometry(m_renderer->primitives()->square_cross);
        r->m_geometries.front().transform = base;
        r->primitives = { measure_sprite(primitive_kind::textured_quad) };
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        item->updateMeasureSprite();
        const measure_sizes s = read_measure_sizes(*item);
        if (s.orthophoto) {
            // The cross takes the photo's pointer scale through the material, which has to happen
            // before finish_measure compiles it. Off an orthophoto the material keeps the scale it
            // has.
            item->material().set_scale(Eigen::Vector3f::Constant(s.pointer));
            r->transform = global_frame_of(*s.orthophoto);
            r->transform_set = true;
        }
        const double offset = Distance2D::MEASURE_LABEL_OFFSET;
        // Moves the label right and up by its own size plus the fixed offset, so that it keeps
        // clear of the measured point at the origin.
        place_label(*r, base * plane_shift(offset + s.label_width, offset + s.label_height, kSpriteLift), s.label_width,
            s.label_height, 1.0f, color_of(*item));
        finish_measure(item, *r, base, 0);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(AngleItem* item)
{
    const auto* points = qobject_cast<const W5PointCollection*>(item->getObject());
    // The vertex and both arms are needed; the angle is built once the third point is picked.
    if (!points || points->getNumPoints() < 3)
        return;
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        const Eigen::Vector3d p0 = points->getGlobalPoint(0), p1 = points->getGlobalPoint(1), p2 = points->getGlobalPoint(2);
        // A zero vector is returned unchanged, which avoids a division by zero when two picked
        // points coincide.
        const auto unit = [](Eigen::Vector3d v) { return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; };
        // The second point is the vertex; u and v run from it along the two arms.
        const Eigen::Vector3d u = unit(p0 - p1), v = unit(p2 - p1);
        const Eigen::Vector3d n = unit(u.cross(v));
        // Perpendicular to u within the plane of the angle, on the side of the second arm. With
        // the vertex at the origin, p0 = (1, 0, 0) and p2 = (0, 2, 0), u is x, n is z and m is y.
        const Eigen::Vector3d m = unit(n.cross(u));
        auto* r = new gl_rendering_resources(1);
        r->add_geometry(m_renderer->primitives()->marker_point);
        r->transform = Eigen::Matrix4d::Identity();
        r->transform.block<3, 1>(0, 0) = u;
        r->transform.block<3, 1>(0, 1) = m;
        r->transform.block<3, 1>(0, 2) = n;
        // The points are global already, so this frame is complete without the item's own global
        // matrix.
        r->transform.block<3, 1>(0, 3) = p1;
        r->transform_set = true;
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(SegmentShapeItem* item)
{
    if (!item->hasStartPoint() || !item->hasEndPoint()) {
        // While an end point is missing, resources from an earlier state are dropped so that no
        // outdated segment stays visible.
        item->clear_rendering_resources();
        return;
    }
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(1);
        r->add_geometry(m_renderer->primitives()->segment);
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    const SegmentShape* shape = item->segmentShape();
    if (r && shape && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        const Eigen::Vector3d a = shape->localPoints(0), b = shape->localPoints(1);
        const double l = (b - a).norm();
        // A segment of zero length keeps a zero direction instead of dividing by its length.
        const Eigen::Vector3d z = l > 0.0 ? Eigen::Vector3d((b - a) / l) : Eigen::Vector3d(b - a);
        // The limit of 0.01 on the squared length is reached at about 5.7 degrees from the y axis.
        // There the cross product with x is at least 0.99 squared, so it is near enough to unit
        // length without normalizing. For z = (0, 0, 1) the first choice gives x = (1, 0, 0).
        Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z);
        // Along y the first choice vanishes; the second is left as it comes.
        if (x.squaredNorm() < 0.01)
            x = Eigen::Vector3d::UnitX().cross(z);
        else
            x.normalize();
        const Eigen::Vector3d y = z.cross(x);
        Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
        frame.block<3, 1>(0, 0) = x;
        frame.block<3, 1>(0, 1) = y;
        frame.block<3, 1>(0, 2) = z;
        frame.block<3, 1>(0, 3) = (a + b) / 2;
        zk::db::material& material = item->material();
        if (item->getColorID().isValid())
            material.set_color(item->getColorID());
        // Goes with the midpoint as origin: for ends at z = 0 and z = 4 the frame sits at z = 2
        // and the scale is 2, which fits a shape reaching from -1 to 1 along its axis.
        material.set_scale(Eigen::Vector3f::Constant(float(l / 2)));
        compile_into(*r, material, attribute_positions | attribute_normals);
        // The end points are local to the item, unlike those of an angle, so the segment's frame
        // is applied first and the item's global frame after it.
        r->transform = global_frame_of(*item) * frame;
        r->transform_set = true;
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(Distance3DItem* item)
{
    // The cast selects the overload for segments; without it the call would resolve to this same
    // method and recurse without end.
    visit(static_cast<SegmentShapeItem*>(item));
    ZK_GL_CHECK_ERROR(m_functions);
}

} // namespace zk::graphics
