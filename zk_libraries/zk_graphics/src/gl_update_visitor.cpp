/*
 * Keeps the OpenGL resources of scene items in step with the items while walking their tree. An
 * item marked geometry-dirty gets new resources with vertex buffers or shared primitives, and one
 * marked attribute-dirty gets its transform, material parameters and compiled shader again. Both
 * steps clear their flag, so an unchanged item costs little. Point clouds are the exception: their
 * visit only prepares resources and tells the points loader, and the vertices are uploaded in
 * chunks once the walk is over. Geometry has to be handled before attributes, because the
 * attribute step writes into the resources that the geometry step created.
 */
#include <zk_graphics/gl_update_visitor.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/scene_primitives.hpp>
#include <zk_graphics/shader_compiler.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Trajectory.h>
#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/Techniques.h>
#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::graphics {

namespace {

using zk::utils::assertion_kind;

// Names of the cloud layers that hold the normals and the splat radii. Code that uploads them also
// checks the layout, three floats a point for the first and one float for the second, since a
// layer is found by name alone.
const QString kInclination = QStringLiteral("Inclination");
const QString kRadius = QStringLiteral("Radius");

// Gives the matrix from an item's local coordinates to global ones, and identity for an item that
// has no entity.
Eigen::Matrix4d entity_transform(const EntityItem* item)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    if (const W5Entity* entity = item->getEntity())
        m = entity->safeGetGlobalModelViewMatrix().matrix();
    // The bottom row is overwritten whatever the entity supplied, so a transformed point keeps w =
    // 1 and no perspective part slips into the products built on this matrix.
    m.row(3) << 0, 0, 0, 1;
    return m;
}

// Local coordinates this far from an entity's origin lose their centimetres in the GPU's single
// precision arithmetic (a float of 431250 has a step of 1/32): the chunks of such a cloud hold their
// positions relative to a whole-metre anchor at the data, which their geometry's transform carries.
constexpr double kFarLocalCoordinate = 1e4;

// The anchor of a cloud's chunks: its first drawable point rounded to whole metres when that point is
// far from the local origin, zero otherwise. The same for every chunk of one drawable-point table.
Eigen::Vector3d chunk_anchor(const UnstructuredPointCloud& cloud)
{
    const std::vector<std::uint32_t>& table = cloud.drawablePointIndexes();
    // An empty table, missing coordinates or an index past the end of the cloud all give the zero
    // anchor, so the read below stays inside the array.
    if (table.empty() || !cloud.points() || table.front() >= cloud.getNumPoints())
        return Eigen::Vector3d::Zero();
    // The index is widened before it is multiplied by 3; in 32 bits the product would wrap for
    // clouds of more than about 1.4 billion points.
    const float* p = cloud.points() + 3 * std::size_t(table.front());
    const Eigen::Vector3d first(p[0], p[1], p[2]);
    // A NaN or infinite first point must not become the anchor, because it is subtracted from the
    // position of every point in the chunk. One far coordinate is enough to pass the distance
    // test.
    if (!first.allFinite() || first.cwiseAbs().maxCoeff() < kFarLocalCoordinate)
        return Eigen::Vector3d::Zero();
    // All three coordinates are rounded, the near ones too: a first point of (431250.3, 12.6, 5.2)
    // gives the anchor (431250, 13, 5).
    return first.array().round().matrix();
}

// How a colour layer can be drawn: 1 RGB bytes, 0 one scalar channel, -1 not at all.
int drawable_color_kind(const ColorType& layer)
{
    if (layer.getNumChannels() == 3 && layer.getElementType() == ColorType::UInt8)
        return 1;
    // The range test leans on the order of the element type enumerators: a type added between
    // UInt8 and Double would be accepted as a scalar without further change here.
    if (layer.getNumChannels() == 1 && layer.getElementType() >= ColorType::UInt8
        && layer.getElementType() <= ColorType::Double)
        return 0;
    return -1;
}

// The displayed layer of a cloud when it can colour the points: not the normals, readable, and of a
// layout the shaders take. A layer of another layout is reported and the cloud drawn uncoloured.
ColorType* displayed_color_layer(UnstructuredPointCloudItem* item)
{
    ColorType* c = item->getCurrentColorType();
    // The normals share the layer list with the colours, so they can be the current layer; they
    // are turned away without a warning.
    if (!c || c->getColorName() == kInclination)
        return nullptr;
    if (drawable_color_kind(*c) < 0) {
        ZK_GFX_LOG(log_warning, "The layer \"{}\" of {} has {} channels of type {}: the points are drawn without colour.",
            c->getColorName().toStdString(), item->name().toStdString(), c->getNumChannels(), int(c->getElementType()));
        return nullptr;
    }
    // Reading comes last, so a layer refused for its layout is never read. A failed read is
    // treated like having no layer, and the cloud is still drawn.
    if (!c->readData())
        return nullptr;
    return c;
}

// Gives the scalar technique its value range and a table of 256 colours spread evenly over that
// range. The range and the table belong together: changing one without the other would shift the
// colours against the values.
void set_scalar_colors(zk::db::render_technique& technique, const ColorType& layer)
{
    double lo = layer.getMinValue();
    double hi = layer.getMaxValue();
    // Written as a negation so that NaN limits fail as well. Limits that are equal, reversed or
    // NaN are replaced by a scan over the layer's values.
    if (!(lo < hi)) {
        // The limits start the wrong way round so that the first finite value replaces both.
        // Values 3, NaN and 7 end as the range 3 to 7, the NaN being skipped.
        lo = std::numeric_limits<double>::max();
        hi = std::numeric_limits<double>::lowest();
        for (std::uint32_t i = 0; i < layer.getNumPoints(); ++i) {
            const double v = layer.cast<double>(i);
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        // If no finite value was found, the limits are still reversed and the range falls back to
        // 0 to 0. A layer with one constant value passes this test and keeps its equal limits.
        if (!(lo <= hi))
            lo = hi = 0.0;
    }
    const color_scale scale = layer.getColorScale();
    std::array<Eigen::Vector4f, 256> table;
    for (int i = 0; i < 256; ++i) {
        // Entry i stands for the value at i/255 of the range: with limits 10 and 20, entry 51 has
        // t = 0.2 and takes the colour of 12. Dividing by 255 rather than 256 puts the upper limit
        // exactly on the last entry.
        const double t = i / 255.0;
        // The layer's own scale is asked for a value in the layer's units, while the Jet fallback
        // takes the fraction t directly.
        const QColor c = scale.is_valid() ? scale.map(lo + (hi - lo) * t) : color_scale::map_color(color_scale::Jet, t);
        // Where the scale has no colour for a value, the entry becomes zero in all four
        // components, alpha included.
        table[std::size_t(i)] = c.isValid() ? Eigen::Vector4f(float(c.redF()), float(c.greenF()), float(c.blueF()), 1.0f)
                                            : Eigen::Vector4f(0.0f, 0.0f, 0.0f, 0.0f);
    }
    technique.set_parameter(QStringLiteral("color_table"), table);
    technique.set_parameter(QStringLiteral("scalar_min"), float(lo));
    technique.set_parameter(QStringLiteral("scalar_max"), float(hi));
}

Eigen::Vector4f color_vector(const QColor& c, double factor)
{
    // The factor dims only red, green and blue; alpha passes through, so a share of a colour is as
    // opaque as the colour itself.
    return { float(c.redF() * factor), float(c.greenF() * factor), float(c.blueF() * factor), float(c.alphaF()) };
}

// The colour of a shape or mesh for every technique it may be drawn with: lit shapes take an
// ambient and a diffuse share of it, one-colour techniques the colour itself.
void set_shape_colors(zk::db::material& material, const QColor& color)
{
    // An invalid colour is replaced by a light grey before it is split. For that grey, 200/255 =
    // 0.784, the ambient part is 0.235 and the diffuse part 0.549, which add up to the whole
    // colour.
    const QColor c = color.isValid() ? color : QColor(200, 200, 200);
    material.set_parameter(QStringLiteral("material.ambient"), color_vector(c, 0.3));
    material.set_parameter(QStringLiteral("material.diffuse"), color_vector(c, 0.7));
    material.set_parameter(QStringLiteral("ambient_color"), color_vector(c, 1.0));
}

// A sub-mesh's texture file, relative names taken from the model's folder.
QString texture_file(const IndexedMesh& mesh, const Model* model)
{
    // For a model at /data/house/model.obj the name "wall.png" becomes "/data/house/wall.png".
    // Empty and absolute paths come back unchanged, and so does a relative one when there is no
    // model to take the folder from.
    const QString path = mesh.getTexturePath();
    if (path.isEmpty() || QFileInfo(path).isAbsolute() || !model)
        return path;
    return QFileInfo(model->getFilePath()).dir().filePath(path);
}

// With normals the colour or scalar attribute follows the normal.
void set_normals_define(zk::db::render_technique& technique, bool normals)
{
    // The define is removed as well as inserted because the technique lives on between visits and
    // its data may have lost their normals since. Callers do this before compiling, as the defines
    // are part of what is compiled.
    for (zk::db::render_pass& pass : technique.passes) {
        if (normals)
            pass.defines.insert(QStringLiteral("WITH_NORMALS"));
        else
            pass.defines.remove(QStringLiteral("WITH_NORMALS"));
    }
}

// Lines or a strip over plain positions, recorded in the current context's vertex array.
std::shared_ptr<gl_geometry> upload_line_geometry(
    QOpenGLFunctions_3_3_Core* f, const std::vector<Eigen::Vector3f>& points, GLenum mode)
{
    auto g = gl_geometry::make_shared(f);
    // The vertex array has to stay bound until the function returns: composing the buffer records
    // the attribute layout in whichever array is bound.
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    g->vertex_buffer->compose_positions(points);
    // Drawn without an index buffer, so the count is the number of points, not of lines. An empty
    // list gives a geometry with nothing to draw.
    g->element_count = points.size();
    g->primitive_mode = mode;
    return g;
}

} // namespace

// The renderer must not be null, since it is dereferenced in the initialisers. The loader and the
// GL functions are fetched once here and not again, so the renderer has to be set up before a
// visitor is made.
gl_update_visitor::gl_update_visitor(gl_renderer* renderer)
    : m_loader(renderer->points_loader())
    , m_renderer(renderer)
    , m_functions(renderer->functions())
{ }

gl_update_visitor::~gl_update_visitor() = default;

// Entry point for one node: its bounding box and annotation label are brought up to date first,
// then the visit method for its own type runs.
void gl_update_visitor::processNode(TreeItem* node)
{
    // Rebuilt resources hold no material yet: whoever marks only the geometry dirty still gets the
    // item drawn with its colours, transform and point size.
    if (node->dirty_geometry())
        node->set_dirty_attributes(true);
    if (auto* entity = qobject_cast<EntityItem*>(node)) {
        update_bounding_box(entity);
        ZK_GL_CHECK_ERROR(m_functions);
    }
    if (auto* drawable = qobject_cast<DrawableItem*>(node)) {
        update_annotation(drawable);
        ZK_GL_CHECK_ERROR(m_functions);
    }
    // This call has to come last. The visit methods clear the dirty flags, which the bounding box
    // and annotation updates above still need to read; dispatching first would leave both with
    // stale transforms.
    node->accept(this);
}

// Keeps the text label of an item: a textured quad at the item's sprite position. It reads the
// attribute flag without clearing it, because the item's own visit still depends on that flag.
void gl_update_visitor::update_annotation(DrawableItem* item)
{
    if (!item->getDrawAnnotation()) {
        // Turning the annotation off drops its resources, so turning it on again takes the
        // creation path and builds the label afresh even if the item is not dirty.
        item->set_annotation_rendering_resources(nullptr);
        return;
    }
    scene_primitives* primitives = m_renderer->primitives();
    if (!primitives)
        return;
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->annotation_rendering_resources());
    const bool created = !resources;
    if (created) {
        resources = new gl_rendering_resources(2);
        resources->add_geometry(primitives->quad_geometry);
        item->set_annotation_rendering_resources(resources);
    }
    // New resources of an item that was already drawn still need their label.
    if (!item->dirty_attributes() && !created)
        return;
    // Only the sprite position enters the transform, so the label does not take over the item's
    // rotation or scale.
    resources->transform = Eigen::Matrix4d::Identity();
    resources->transform.block<3, 1>(0, 3) = item->spritePosition();
    resources->transform_set = true;
    compile_into(*resources, item->annotation_material(), attribute_positions | attribute_texcoords);
    // The previous label goes first: the pool would keep it until the view is closed.
    if (resources->texture_id != 0) {
        texture_pool::instance().remove_texture(std::uint32_t(resources->texture_id));
        resources->texture_id = 0;
    }
    // When the image cannot be turned into a texture, the id stays at the 0 set above, which also
    // tells the next update that there is no old texture to remove.
    if (const auto t = texture_pool::instance().load_texture(item->annotationImage(), m_functions, texture_options(1)))
        resources->texture_id = std::int32_t(t->id());
}

// Compiles a material for a set of vertex attributes and stores the outcome in the resources. The
// mask states which attributes the vertex buffers offer, so it has to agree with what was composed
// into them.
void gl_update_visitor::compile_into(gl_rendering_resources& resources, zk::db::material& material, unsigned mask)
{
    // A material without techniques draws nothing and is no error.
    if (material.techniques().empty()) {
        resources.material.reset();
        resources.technique = nullptr;
        return;
    }
    // The technique is asked for after compiling and only if that succeeded; otherwise material
    // and technique are both left null, so no technique from an earlier compile stays behind.
    resources.material = m_renderer->shader_compiler()->compile(material, mask);
    resources.technique = resources.material ? material.technique_in_use() : nullptr;
}

// Keeps the wire box around an entity. The dirty flag is only read here and left for the entity's
// own visit.
void gl_update_visitor::update_bounding_box(EntityItem* item)
{
    scene_primitives* primitives = m_renderer->primitives();
    if (!primitives)
        return;
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->bounding_box_rendering_resources());
    if (!resources) {
        resources = new gl_rendering_resources(2);
        resources->add_geometry(primitives->box_edges);
        item->set_bounding_box_rendering_resources(resources);
    }
    zk::db::bounding_box_material& material = item->bbox_material();
    // The second condition covers resources that were just created, and it also tries again on the
    // next pass after a compile that gave no material.
    if (item->dirty_attributes() || !resources->material) {
        resources->transform = entity_transform(item);
        resources->transform_set = true;
        // The unit cube [-1, 1]^3 onto the entity's local box; an empty box hides it.
        const Eigen::AlignedBox3d box = item->getBoundingBox();
        drawable_geometry& cube = resources->m_geometries.front();
        cube.visible = !box.isEmpty();
        if (cube.visible) {
            // For a box from (2, 0, 0) to (6, 2, 4) the centre is (4, 1, 2) and the half sizes are
            // (2, 1, 2), so the cube corner (-1, -1, -1) lands on (2, 0, 0). The scaling is
            // applied first, then the shift.
            Eigen::Affine3d place = Eigen::Translation3d(box.center()) * Eigen::Scaling(Eigen::Vector3d(box.sizes() * 0.5));
            cube.transform = place.matrix();
        }
        compile_into(*resources, material, attribute_positions);
    }
    const draw_options& options = m_renderer->get_camera_manager()->get_draw_options();
    // Set outside the dirty test because the draw option can change without the item being marked;
    // the box then changes colour on the next pass.
    material.set_color(options.use_color_id ? item->getColorID() : material.default_color());
}

// Common path of the simple shapes. The geometries are primitives shared through the renderer, so
// a rebuild uploads nothing; the size of the shape enters through the callback as material
// parameters. Returns null when the item holds no OpenGL resources, which callers that go on to
// use the result must check.
gl_rendering_resources* gl_update_visitor::rebuild_shape(EntityItem* item, std::int32_t category,
    std::initializer_list<std::shared_ptr<gl_geometry>> geometries, unsigned mask,
    const std::function<void(zk::db::material&)>& dimensions)
{
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(category);
        for (const auto& g : geometries)
            r->add_geometry(g);
        item->set_rendering_resources(r);
    }
    // Fetched from the item again rather than kept from the block above, so that the attribute
    // step also works when the geometry was built in an earlier pass.
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (resources && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        resources->transform = entity_transform(item);
        resources->transform_set = true;
        zk::db::material& material = item->material();
        set_shape_colors(material, item->getColorID());
        // The callback runs after the colours are set and before the compile, so the size
        // parameters are in the material by then. An empty function is allowed and means the shape
        // has no dimensions to set.
        if (dimensions)
            dimensions(material);
        compile_into(*resources, material, mask);
    }
    ZK_GL_CHECK_ERROR(m_functions);
    return resources;
}

void gl_update_visitor::visit(SphereItem* item)
{
    const SphereShape* shape = item->sphere();
    // The radius goes in as a material parameter of its own instead of a scale; without a shape it
    // is 1. The lambda is used only during the call, so capturing the plain pointer is enough.
    rebuild_shape(item, 1, { m_renderer->primitives()->sphere }, attribute_positions | attribute_normals,
        [shape](zk::db::material& m) { m.set_parameter(QStringLiteral("radius"), float(shape ? shape->getRadius() : 1.0)); });
}

void gl_update_visitor::visit(CylinderItem* item)
{
    // The unit cylinder runs from z = -1 to 1.
    const CylinderShape* shape = item->cylinder();
    rebuild_shape(item, 1, { m_renderer->primitives()->cylinder }, attribute_positions | attribute_normals,
        [shape](zk::db::material& m) {
            // Only half the height is needed as a scale because the unit cylinder is two units
            // long: a height of 6 gives a scale of 3 and an extent from -3 to 3. Without a shape
            // the material keeps its scale.
            if (shape)
                m.set_scale(Eigen::Vector3f(float(shape->getRadius()), float(shape->getRadius()), float(shape->getHeight() * 0.5)));
        });
}

void gl_update_visitor::visit(ConeItem* item)
{
    // The unit cone's base is at z = -0.5, its apex at 0.5.
    const ConeShape* shape = item->cone();
    rebuild_shape(item, 1, { m_renderer->primitives()->cone }, attribute_positions | attribute_normals,
        [shape](zk::db::material& m) {
            // The full height is the scale here, unlike for the cylinder, because the unit cone is
            // one unit high: a height of 6 puts the base at -3 and the apex at 3.
            if (shape)
                m.set_scale(Eigen::Vector3f(float(shape->getRadius()), float(shape->getRadius()), float(shape->getHeight())));
        });
}

void gl_update_visitor::visit(CircleItem* item)
{
    const CircleShape* shape = item->circle();
    rebuild_shape(item, 1, { m_renderer->primitives()->circle }, attribute_positions, [shape](zk::db::material& m) {
        // The circle is flat, so its z scale stays 1. A missing shape is drawn with radius 1.
        const float r = float(shape ? shape->getRadius() : 1.0);
        m.set_scale(Eigen::Vector3f(r, r, 1.0f));
    });
}

void gl_update_visitor::visit(PlaneItem* item)
{
    const Plane* shape = item->plane();
    scene_primitives* p = m_renderer->primitives();
    // Grid and surface share one material, so the size parameter fits both. It holds half the side
    // lengths: a plane of 4 by 2 passes (2, 1).
    rebuild_shape(item, 2, { p->plane_grid, p->plane }, attribute_positions, [shape](zk::db::material& m) {
        if (shape)
            m.set_parameter(QStringLiteral("size"), Eigen::Vector2f(float(shape->getSizeX() * 0.5), float(shape->getSizeY() * 0.5)));
    });
}

void gl_update_visitor::visit(PointShapeItem* item)
{
    gl_rendering_resources* r = rebuild_shape(item, 2, { m_renderer->primitives()->axes_cross }, attribute_positions, {});
    if (!r)
        return;
    // Every visit: the marker keeps its size on screen.
    Eigen::Vector3d at = r->transform.block<3, 1>(0, 3);
    if (const PointShape* shape = item->pointShape())
        at = (entity_transform(item) * shape->getPoint().homogeneous()).head<3>();
    // The size depends on the camera as well as on the position, so it cannot wait for a dirty
    // flag. It is taken at the global position of the point, not at the entity's origin.
    const float size = m_renderer->get_scale_invariant_size_at_global_position(at.x(), at.y(), at.z());
    // The transform is computed anew from the entity and not multiplied onto the old one;
    // otherwise the offset of the point would be added again on every visit.
    if (const PointShape* shape = item->pointShape())
        r->transform = entity_transform(item) * Eigen::Affine3d(Eigen::Translation3d(shape->getPoint())).matrix();
    item->material().set_scale(Eigen::Vector3f(size, size, size));
}
// Points are loaded only after the whole walk, because the visits register, reset and remove
// clouds in the loader. Loading earlier would work from a list that later visits still change.
void gl_update_visitor::traversePreOrder(TreeItem* root)
{
    ItemVisitor::traversePreOrder(root);
    load_points();
}

// Prepares a cloud for drawing without uploading a single point: it applies the draw options,
// resets the resources and reports to the loader when the geometry is dirty, and compiles the
// material when the attributes are.
void gl_update_visitor::visit(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item->getUpc();
    // A cloud that is not loaded, or that counts points but has no coordinates in memory, leaves
    // the loader and loses its resources. An empty cloud passes this test. The dirty flags stay as
    // they are, so pending work is not lost.
    if (!cloud || cloud->getStatus() != Model::Loaded || (!cloud->points() && cloud->getNumPoints() > 0)) {
        m_loader->remove_cloud(item);
        if (item->rendering_resources())
            item->clear_rendering_resources();
        ZK_GL_CHECK_ERROR(m_functions);
        return;
    }
    const camera_manager* camera = m_renderer->get_camera_manager();
    const draw_options& options = camera->get_draw_options();
    // The view settings are compared first and written only when they differ. They come before the
    // dirty tests so that a flag raised by one of these setters is still handled in this visit.
    const bool perspective = camera->is_perspective_projection();
    if (item->splat_rendering_enabled() != options.draw_splats)
        item->set_splat_rendering_enabled(options.draw_splats, !perspective);
    if (item->draw_normals() != options.draw_normals)
        item->set_draw_normals(options.draw_normals);
    if (item->hide_backfacing_points() != options.hide_backfacing)
        item->set_hide_backfacing_points(options.hide_backfacing);
    // The two values should be opposites, so being equal means the item is out of step: with a
    // perspective camera and the ortho mode still on, the mode is switched off.
    if (item->splat_rendering_ortho_mode() == perspective)
        item->set_splat_rendering_ortho_mode(!perspective);

    // The old chunks go with the old resources, and the new ones start without geometry. The table
    // of drawable points has to be recomputed before the loader is told, because
    // load_single_points_buffer checks the loader's chunk sizes against that table.
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        item->set_rendering_resources(new gl_rendering_resources(0));
        cloud->computeDrawablePointIndexes();
        m_loader->cloud_is_dirty(item);
    }
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (item->dirty_attributes() && resources) {
        item->set_dirty_attributes(false);
        const bool normals = cloud->findColor(kInclination) != nullptr;
        const bool colours = !cloud->getColorList().isEmpty();
        resources->transform = entity_transform(item);
        resources->transform_set = true;
        zk::db::material& material = item->material();
        if (auto* pcm = dynamic_cast<zk::db::point_cloud_material*>(&material)) {
            const ColorType* c = displayed_color_layer(item);
            // Without a usable layer the kind is set to 1, the one for RGB bytes, so the scalar
            // branch below cannot be taken with a null layer.
            pcm->set_color_data_kind(c ? drawable_color_kind(*c) : 1);
            // The item's point size, in pixels, for every pass.
            for (const auto& technique : pcm->techniques()) {
                set_normals_define(*technique, normals);
                for (zk::db::render_pass& pass : technique->passes)
                    pass.point_size = float(item->getPointSize());
            }
            // The colour table is filled only for a single-channel layer, since finding the range
            // may mean scanning all of its values.
            if (auto* scalars = pcm->find_technique<zk::db::scalar_color_technique>(); scalars && c && pcm->color_data_kind == 0)
                set_scalar_colors(*scalars, *c);
        }
        // Without a displayable layer no colour attribute is uploaded: the plain technique serves.
        const bool displayed = displayed_color_layer(item) != nullptr;
        // The mask has to describe the buffers that load_single_points_buffer composes later:
        // normals from their layer, and colours only when a layer can be displayed.
        const unsigned mask = attribute_positions | (normals ? attribute_normals : 0u)
            | (colours && displayed ? attribute_colors : 0u);
        resources->material = m_renderer->shader_compiler()->compile(material, mask);
        resources->technique = material.technique_in_use();
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

// Builds buffers, textures and shaders for the sub-meshes of a model. The transform and the
// material come from the parent item, while buffers, texture id and compiled material are kept for
// each sub-mesh.
void gl_update_visitor::visit(TriangleMeshesItem* item)
{
    const draw_options& options = m_renderer->get_camera_manager()->get_draw_options();
    if (item->draw_normals() != options.draw_normals)
        item->set_draw_normals(options.draw_normals);
    // The list is taken before the load test because an unloaded model still has to release the
    // resources of its sub-mesh items.
    const QList<IndexedMeshItem*> subs = item->findChildren<IndexedMeshItem*>();
    TriangleMeshes* meshes = item->getTriangleMeshes();
    if (!meshes || meshes->getStatus() != Model::Loaded) {
        for (IndexedMeshItem* sub : subs)
            sub->clear_rendering_resources();
        ZK_GL_CHECK_ERROR(m_functions);
        return;
    }
    const bool textures = item->getDrawTexture();
    // An attribute counts only if it has exactly one entry for each vertex; this test and the two
    // below guard that. A partly filled array is ignored as if it were absent, since the
    // attributes are composed side by side with the positions.
    auto textured = [textures](const IndexedMesh& m) {
        return textures && !m.getTextureCoordinates().empty() && m.getTextureCoordinates().size() == m.getRawVertexes().size();
    };
    auto has_colors = [](const IndexedMesh& m) { return !m.getVertexColors().empty() && m.getVertexColors().size() == m.getRawVertexes().size(); };
    auto has_normals = [](const IndexedMesh& m) { return !m.getRawNormals().empty() && m.getRawNormals().size() == m.getRawVertexes().size(); };
    // A dirty flag of the meshes item or of any sub-mesh item rebuilds that sub-mesh.
    const bool geometry = item->dirty_geometry();
    // Both flags are copied before they are cleared, because the loop needs the old values for
    // every sub-mesh. Clearing without the copies would leave the sub-meshes untouched.
    const bool attributes = item->dirty_attributes();
    item->set_dirty_geometry(false);
    item->set_dirty_attributes(false);
    for (IndexedMeshItem* sub : subs) {
        const IndexedMesh* m = sub->getIndexedMesh();
        if (!m)
            continue;
        // Missing resources count as dirty geometry, so sub-meshes whose resources were cleared
        // while the model was not loaded are built again.
        const bool subGeometry = geometry || sub->dirty_geometry() || !sub->rendering_resources();
        if (subGeometry) {
            sub->set_dirty_geometry(false);
            auto* r = new gl_rendering_resources(0);
            auto g = make_indexed_geometry(m_functions);
            {
                // Vertex layout and index buffer binding are both recorded in the vertex array, so
                // both are set inside this scope. The vertex buffer may be unbound afterwards; the
                // index buffer must stay bound until the scope ends.
                multi_vao::updating_binder binder(g->vao);
                gl_buffer& vb = *g->vertex_buffer;
                vb.bind();
                const auto& p = m->getRawVertexes();
                // The layout is chosen by priority: texture coordinates first, then normals with
                // colours, normals alone, colours alone, and plain positions. A textured mesh
                // therefore uploads neither normals nor colours.
                if (textured(*m))
                    vb.compose(p, m->getTextureCoordinates());
                else if (has_colors(*m) && has_normals(*m))
                    vb.compose(p, m->getRawNormals(), m->getVertexColors(), gl_array<float> {});
                else if (has_normals(*m))
                    vb.compose(p, m->getRawNormals());
                else if (has_colors(*m))
                    vb.compose(p, m->getVertexColors());
                else
                    vb.compose_positions(p);
                vb.unbind();
                g->index_buffer->bind();
                const auto& t = m->getTriangleVertexes();
                // Triangles are handed over as groups of three 32-bit indices. The cast relies on
                // the triangle type having exactly that layout, so a change to that type needs a
                // change here.
                g->index_buffer->fill(gl_array<std::array<std::uint32_t, 3>>(
                    reinterpret_cast<const std::array<std::uint32_t, 3>*>(t.data()), t.size()));
                // The count is in indices, three for each triangle: 12 triangles give 36. It is
                // widened first so that large meshes do not overflow.
                g->element_count = 3 * std::uint64_t(sub->getNumTriangles());
                g->primitive_mode = GL_TRIANGLES;
            }
            r->add_geometry(g);
            sub->set_rendering_resources(r);
        }
        auto* r = dynamic_cast<gl_rendering_resources*>(sub->rendering_resources());
        // New geometry forces the attribute step even if nothing else is dirty, because fresh
        // resources have no transform and no material yet.
        if (!r || !(attributes || subGeometry || sub->dirty_attributes()))
            continue;
        sub->set_dirty_attributes(false);
        unsigned mask = attribute_positions;
        if (textured(*m)) {
            // A texture that the pool still knows is kept, so a change of colour or transform does
            // not read the image file again. If the pool has dropped it, the id is stale and the
            // file is loaded once more.
            if (r->texture_id != 0 && texture_pool::instance().find_texture(std::uint32_t(r->texture_id))) {
                mask |= attribute_texcoords;
            } else {
                const QString file = texture_file(*m, meshes);
                // A large image is read off the GUI thread; the texture fills in as it is drawn.
                auto t = texture_pool::instance().load_texture_file(file, m_functions, texture_options(0));
                // A file that cannot be read is reported to the user and the mesh is still drawn;
                // the texture attribute is just left out of the mask.
                if (!t) {
                    const QString text = detail::tr("zk::graphics::gl_update_visitor", "Loading texture: cannot read file %1").arg(file);
                    ZK_GFX_LOG_USER(log_warning, "{}", text);
                } else {
                    r->texture_id = std::int32_t(t->id());
                    mask |= attribute_texcoords;
                }
            }
        }
        if (has_colors(*m))
            mask |= attribute_colors;
        if (has_normals(*m))
            mask |= attribute_normals;
        r->transform = entity_transform(item);
        r->transform_set = true;
        // One material serves all the sub-meshes of the item, so its colours and defines have to
        // be set for this sub-mesh right before the compile, not once ahead of the loop.
        zk::db::material& material = item->material();
        const Eigen::Vector4f c = m->getColor();
        set_shape_colors(material, QColor::fromRgbF(c.x(), c.y(), c.z(), c.w()));
        // Vertex colours follow the normals in the buffer when both are there.
        for (const auto& technique : material.techniques()) {
            // Only the vertex colour technique needs the define adjusted here. With texture
            // coordinates in use the buffer holds no normals, so the define has to be off even if
            // the mesh has some.
            if (dynamic_cast<zk::db::vertex_color_technique*>(technique.get()))
                set_normals_define(*technique, (mask & attribute_normals) != 0 && !(mask & attribute_texcoords));
        }
        compile_into(*r, material, mask);
        if (!r->m_geometries.empty()) {
            // The sub-mesh's own placement goes on the geometry and the item's on the resources,
            // so moving the model does not touch the local matrix. The bottom row is fixed for the
            // same reason as in entity_transform.
            Eigen::Matrix4d local = m->getTransform().matrix();
            local.row(3) << 0, 0, 0, 1;
            r->m_geometries.back().transform = local;
        }
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(PolyLineItem* item)
{
    visit_polyline(item);
}

void gl_update_visitor::visit(CrossSectionItem* item)
{
    visit_polyline(item);
}

// Shared by polylines and cross sections: it takes the line from the item's object, so both item
// types only need an object that is a PolyLine.
void gl_update_visitor::visit_polyline(TreeItem* item)
{
    auto* polyline = qobject_cast<PolyLine*>(item->getObject());
    if (item->dirty_geometry()) {
        // The object is demanded only when there is work to do; a clean item without a polyline
        // passes through without tripping the assertion.
        ZK_RELEASE_ASSERT(polyline != nullptr, assertion_kind::assertion);
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(0);
        // A separate strip is made for each part, because a single strip would draw a connecting
        // line from the end of one part to the start of the next. Empty parts produce no geometry.
        for (const PolyLine::string_t& part : polyline->getStrings()) {
            if (part.empty())
                continue;
            std::vector<Eigen::Vector3f> points;
            points.reserve(part.size());
            for (const Eigen::Vector3d& p : part)
                points.push_back(p.cast<float>());
            r->add_geometry(upload_line_geometry(m_functions, points, GL_LINE_STRIP));
        }
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        ZK_RELEASE_ASSERT(polyline != nullptr, assertion_kind::assertion);
        item->set_dirty_attributes(false);
        // The matrix comes from the polyline itself, as the parameter is a plain TreeItem and
        // entity_transform wants an EntityItem. The bottom row is reset in the same way.
        Eigen::Matrix4d m = polyline->safeGetGlobalModelViewMatrix().matrix();
        m.row(3) << 0, 0, 0, 1;
        r->transform = m;
        r->transform_set = true;
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

// A camera with a flat image has two sets of resources: a projector with a plane, and a frustum
// made of the edges of the unit cube. Both are created together, and the attribute step runs only
// when both exist.
void gl_update_visitor::visit(CameraItem* item)
{
    scene_primitives* p = m_renderer->primitives();
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* projector = new gl_projector_rendering_resources;
        projector->add_geometry(p->plane);
        item->set_rendering_resources(projector);
        auto* frustum = new gl_rendering_resources(2);
        frustum->add_geometry(p->box_edges);
        item->set_frustum_rendering_resources(frustum);
    }
    auto* projector = dynamic_cast<gl_projector_rendering_resources*>(item->rendering_resources());
    auto* frustum = dynamic_cast<gl_rendering_resources*>(item->frustum_rendering_resources());
    if (projector && frustum && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        const Eigen::Matrix4d m = entity_transform(item);
        projector->transform = m;
        projector->transform_set = true;
        // The projector type tells the surfaces apart: 0 for the plane here, while the cylinder
        // and sphere cameras pass 1 and 2 to visit_panoramic_camera.
        projector->projector_type = 0;
        projector->projector_position = m.block<3, 1>(0, 3).cast<float>();
        const Camera* camera = item->getCamera();
        // Any projection that is not linear, or no camera at all, leaves the pointer null and the
        // projector matrix at identity.
        const auto* linear = camera ? dynamic_cast<const LinearProjection*>(camera->getProjection()) : nullptr;
        projector->projector_transform = linear ? linear->getProjectionMatrix().matrix() : Eigen::Matrix4d::Identity();
        compile_into(*projector, item->material(), attribute_positions);
        // The unit cube of clip space back through the projection: the camera's frustum. A
        // projection that cannot be inverted shows none.
        const Eigen::Matrix4d inverse = projector->projector_transform.inverse();
        // The pointer has to be tested as well as the inverse: the identity used for a missing
        // projection inverts without trouble and would show a plain cube.
        frustum->m_geometries.front().visible = linear && inverse.allFinite();
        // Clip space is first taken back to the camera's local space and then to global space. A
        // hidden frustum gets the entity matrix alone, which keeps infinities and NaN out of the
        // transform.
        frustum->transform = frustum->m_geometries.front().visible ? Eigen::Matrix4d(m * inverse) : m;
        frustum->transform_set = true;
        item->frustum_material().set_color(item->getColorID());
        compile_into(*frustum, item->frustum_material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

// Returns the end points of the grid lines in pairs, to be drawn as separate lines at z = 0. Lines
// lie on whole multiples of the step, not at offsets from the corner, so the grid stays put when
// the extent changes. An unusable step or extent gives an empty list.
std::vector<Eigen::Vector3f> make_ucs_grid(double xmin, double ymin, double xmax, double ymax, double step, const QString& name)
{
    std::vector<Eigen::Vector3f> lines;
    // A step that is not a positive number would never end the loops below.
    if (!(step > 0.0) || !std::isfinite(step) || !(xmin <= xmax) || !(ymin <= ymax) || !std::isfinite(xmax - xmin)
        || !std::isfinite(ymax - ymin))
        return lines;
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    for (const double extent : { xmax - xmin, ymax - ymin }) {
        // More than 1000 steps along a side makes the step a hundredth of that side: 5000 units at
        // step 1 become step 50. The new step applies to both directions, so cells stay square,
        // and the second side is tested against the step already raised.
        if (extent > 1000.0 * step) {
            const double coarser = extent * 0.01;
            const QString text = detail::tr("zk::graphics::gl_update_visitor",
                "While rendering UCS \"%1\", found grid step value too low: %2. Defaulting to %3.")
                                     .arg(name, units->format_length_suf_localized(step), units->format_length_suf_localized(coarser));
            ZK_GFX_LOG_USER(log_warning, "{}", text);
            step = coarser;
        }
    }
    // Counted in 64 bits: an extent far from the origin still has at most about 1000 lines.
    for (auto i = std::int64_t(std::floor(xmin / step)) + 1; i <= std::int64_t(std::floor(xmax / step)); ++i) {
        // With xmin = -1.5, xmax = 2 and step 1, the counter runs from -1 to 2 and gives four
        // lines. A line exactly on the lower bound is left out, while one on the upper bound is
        // drawn.
        lines.emplace_back(float(double(i) * step), float(ymin), 0.0f);
        lines.emplace_back(float(double(i) * step), float(ymax), 0.0f);
    }
    for (auto j = std::int64_t(std::floor(ymin / step)) + 1; j <= std::int64_t(std::floor(ymax / step)); ++j) {
        lines.emplace_back(float(xmin), float(double(j) * step), 0.0f);
        lines.emplace_back(float(xmax), float(double(j) * step), 0.0f);
    }
    return lines;
}

void gl_update_visitor::visit(UCSItem* item)
{
    const UCS* ucs = item->getUCS();
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        // A missing UCS gives an empty rectangle at the origin. Its counters start at 1 and end at
        // 0, so no line results and no special case is needed.
        const QRectF extent = ucs ? ucs->getXYExtent() : QRectF();
        // In a QRectF the top is the smaller y value, so it is passed as the lower bound.
        const std::vector<Eigen::Vector3f> lines = make_ucs_grid(
            extent.left(), extent.top(), extent.right(), extent.bottom(), item->getXYPlaneGridStep(), item->name());
        if (!lines.empty()) {
            r->add_geometry(upload_line_geometry(m_functions, lines, GL_LINES));
        }
        // The resources are set even without any lines, so the attribute step below works the same
        // for an empty grid.
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        r->transform = entity_transform(item);
        r->transform_set = true;
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

// Builds the wall of a cylinder section around the y axis, centred on y = 0. Vertices 0 to 64 form
// the lower edge and 65 to 129 the upper one, with column i at i and i + 65. merge_cylinder_meshes
// relies on these numbers.
shape_mesh make_cylinder_band(double start, double end, double radius, double height)
{
    shape_mesh m;
    m.vertices.resize(130);
    for (int i = 0; i <= 64; ++i) {
        // 64 segments need 65 columns. A full circle keeps its last column on top of the first, so
        // the triangles need no wrap-around.
        const double t = start + i * (end - start) / 64.0;
        m.vertices[std::size_t(i)] = Eigen::Vector3f(float(radius * std::cos(t)), float(-height / 2), float(radius * std::sin(t)));
        m.vertices[std::size_t(i + 65)] = Eigen::Vector3f(float(radius * std::cos(t)), float(height / 2), float(radius * std::sin(t)));
    }
    // A sweep that differs from a full turn by more than the tolerance leaves two free sides: 0 to
    // pi is open, 0 to 2 pi is closed. Only an open band gets the two upright edges 0-65 and
    // 64-129.
    m.open_around = std::abs(end - start - zk::math::constants<double>::TWO_PI) > zk::math::constants<double>::ZERO_TOLERANCE;
    if (m.open_around)
        m.lines.insert(m.lines.end(), { 0, 65, 64, 129 });
    for (std::uint32_t i = 0; i < 64; ++i) {
        m.lines.insert(m.lines.end(), { i, i + 1, i + 65, i + 66 });
        // Each segment is a quad cut into two triangles; for i = 0 they are (0, 65, 1) and (65,
        // 66, 1). The line indices above add its lower and upper edge to the outline.
        m.triangles.insert(m.triangles.end(), { i, i + 65, i + 1, i + 65, i + 66, i + 1 });
    }
    return m;
}

// Builds a patch of a sphere from latitudes b0 to b1 and longitudes l0 to l1, all in radians. It
// has 33 rows of 65 vertices, 2145 in all, and the vertex of row i and column j has index 65 * i +
// j. merge_sphere_meshes relies on this numbering.
shape_mesh make_sphere_geometry(double b0, double b1, double l0, double l1, double radius)
{
    shape_mesh m;
    m.vertices.reserve(2145);
    for (int i = 0; i <= 32; ++i) {
        const double b = b0 + i * (b1 - b0) / 32.0;
        for (int j = 0; j <= 64; ++j) {
            const double l = l0 + j * (l1 - l0) / 64.0;
            // The y axis points to the poles, and latitude 0 with longitude 0 faces +z. The unit
            // vector is worked out first and then scaled by the radius.
            const Eigen::Vector3f unit(float(std::cos(b)) * float(std::sin(l)), float(std::sin(b)), float(std::cos(b)) * float(std::cos(l)));
            m.vertices.push_back(unit * float(radius));
        }
    }
    const double tolerance = zk::math::constants<double>::ZERO_TOLERANCE;
    m.open_around = std::abs(l1 - l0 - zk::math::constants<double>::TWO_PI) > tolerance;
    // The patch is closed in height only if it spans pi from pole to pole, and closed around only
    // if it spans 2 pi. The two flags decide separately which borders are outlined.
    m.open_vertically = std::abs(b1 - b0 - zk::math::constants<double>::PI) > tolerance;
    for (std::uint32_t i = 0; i <= 32; ++i) {
        for (std::uint32_t j = 0; j <= 64; ++j) {
            const std::uint32_t h = 65 * i + j;
            // The first and last columns become outline only if the patch does not close around.
            // The limit i < 32 stops the edge at the last row, since each line reaches one row
            // further.
            if (m.open_around && (j == 0 || j == 64) && i < 32)
                m.lines.insert(m.lines.end(), { h, h + 65 });
            // The same for the first and last rows, with j < 64 keeping the line within its row. A
            // full sphere passes neither test and ends with no lines at all.
            if (m.open_vertically && (i == 0 || i == 32) && j < 64)
                m.lines.insert(m.lines.end(), { h, h + 1 });
            if (i < 32 && j < 64) {
                // The largest index comes from i = 31 and j = 63: h is 2078 and h + 66 is 2144,
                // the last vertex. The check would catch a change to the row or column count made
                // in one loop only.
                ZK_RELEASE_ASSERT(h + 66 < m.vertices.size(), assertion_kind::assertion);
                m.triangles.insert(m.triangles.end(), { h, h + 65, h + 1, h + 65, h + 66, h + 1 });
            }
        }
    }
    return m;
}

namespace {

// Adds the vertices, triangles and lines of b to a, while the open flags of a stay as they were.
// The two must be different meshes, since the loops read the index lists of b while those of a
// grow.
void append_mesh(shape_mesh& a, const shape_mesh& b)
{
    // The offset has to be taken before the vertices are inserted. With 130 vertices in a, index 5
    // of b becomes 135.
    const auto n = std::uint32_t(a.vertices.size());
    a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (std::uint32_t t : b.triangles)
        a.triangles.push_back(t + n);
    for (std::uint32_t l : b.lines)
        a.lines.push_back(l + n);
}

} // namespace

// Joins an inner and an outer band into the outline of a section with thickness. Both have to come
// from make_cylinder_band with the same angles and height, so that equal indices mean matching
// corners.
void merge_cylinder_meshes(shape_mesh& a, const shape_mesh& b)
{
    const auto n = std::uint32_t(a.vertices.size());
    append_mesh(a, b);
    // Four lines join the corners of the two bands: with n = 130 they are 0-130, 64-194, 65-195
    // and 129-259. A full ring has no corners and gets none.
    if (a.open_around)
        a.lines.insert(a.lines.end(), { 0, n, 64, n + 64, 65, n + 65, 129, n + 129 });
}

// Does the same for two sphere patches out of make_sphere_geometry, one inside the other.
void merge_sphere_meshes(shape_mesh& a, const shape_mesh& b)
{
    const auto n = std::uint32_t(a.vertices.size());
    append_mesh(a, b);
    // The corners of a patch are 0 and 64 in the first row and 2080 = 65 * 32 and 2144 in the
    // last. They exist as corners only when the patch is open in both directions.
    if (a.open_around && a.open_vertically)
        a.lines.insert(a.lines.end(), { 0, n, 2080, n + 2080, 64, n + 64, 2144, n + 2144 });
}

namespace {

std::shared_ptr<gl_indexed_geometry> upload_triangles(QOpenGLFunctions_3_3_Core* f, const shape_mesh& m)
{
    auto g = make_indexed_geometry(f);
    // As in the mesh upload, the vertex array stays bound to the end of the function and the index
    // buffer is left bound, because its binding is part of the array's state.
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    g->vertex_buffer->compose_positions(m.vertices);
    g->vertex_buffer->unbind();
    g->index_buffer->bind();
    g->index_buffer->fill(m.triangles);
    g->element_count = m.triangles.size();
    g->primitive_mode = GL_TRIANGLES;
    return g;
}

// The outline over the vertex buffer of the triangles.
std::shared_ptr<gl_indexed_geometry> upload_lines(
    QOpenGLFunctions_3_3_Core* f, const gl_indexed_geometry& triangles, const shape_mesh& m)
{
    auto g = make_indexed_geometry(f);
    // The line indices count in the same vertices as the triangles, so the buffer is shared
    // instead of uploaded twice. The mesh passed here has to be the one the triangles were made
    // from.
    g->vertex_buffer = triangles.vertex_buffer;
    multi_vao::updating_binder binder(g->vao);
    g->vertex_buffer->bind();
    // The attribute layout belongs to a vertex array, not to a buffer. The new array knows nothing
    // of it yet, so the layout is set again without sending the data a second time.
    g->vertex_buffer->repeat_attributes_initialization();
    g->vertex_buffer->unbind();
    g->index_buffer->bind();
    g->index_buffer->fill(m.lines);
    g->element_count = m.lines.size();
    g->primitive_mode = GL_LINES;
    return g;
}

// Maps [lo, hi] onto [-1, 1] in row `axis` of the transform.
void map_range(Eigen::Matrix4d& m, int axis, double lo, double hi)
{
    // For the range 2 to 6 the scale is 0.5 and the offset -2, which takes 2 to -1 and 6 to 1. The
    // limits must differ, as their difference is the divisor.
    m(axis, axis) = 2.0 / (hi - lo);
    m(axis, 3) = -(hi + lo) / (hi - lo);
}

} // namespace

// Common part of the cylinder and sphere cameras. The meshes are read only when the geometry is
// dirty, so callers may pass empty ones otherwise; the eye coordinate matrix is needed whenever
// the attributes are dirty.
void gl_update_visitor::visit_panoramic_camera(CameraItem* item, int projector_type, const shape_mesh& both,
    const shape_mesh& third, const Eigen::Matrix4d& eye_coordinates)
{
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* projector = new gl_projector_rendering_resources;
        projector->projector_type = projector_type;
        // The surface is kept in a variable because the outline below draws over its vertex
        // buffer.
        auto surfaces = upload_triangles(m_functions, both);
        projector->add_geometry(surfaces);
        projector->add_geometry(upload_triangles(m_functions, third));
        item->set_rendering_resources(projector);
        auto* frustum = new gl_rendering_resources(2);
        // A full sphere or cylinder has no outline: nothing to draw.
        if (!both.lines.empty())
            frustum->add_geometry(upload_lines(m_functions, *surfaces, both));
        item->set_frustum_rendering_resources(frustum);
    }
    auto* projector = dynamic_cast<gl_projector_rendering_resources*>(item->rendering_resources());
    auto* frustum = dynamic_cast<gl_rendering_resources*>(item->frustum_rendering_resources());
    if (projector && frustum && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        const Eigen::Matrix4d m = entity_transform(item);
        projector->transform = m;
        projector->transform_set = true;
        // No matrix can express these projections, so the linear one stays at identity and the
        // mapping of angles and distances is passed on through eye_coordinates instead.
        projector->projector_transform = Eigen::Matrix4d::Identity();
        projector->projector_position = m.block<3, 1>(0, 3).cast<float>();
        projector->eye_coordinate_transform = eye_coordinates;
        compile_into(*projector, item->material(), attribute_positions);
        // Unlike the flat camera's cube, these meshes already lie in the camera's local space, so
        // the entity matrix alone places them.
        frustum->transform = m;
        frustum->transform_set = true;
        item->frustum_material().set_color(item->getColorID());
        compile_into(*frustum, item->frustum_material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::visit(CylinderCameraItem* item)
{
    const auto* camera = item->getTypedCamera();
    const auto* p = camera ? dynamic_cast<const CylinderProjection*>(camera->getProjection()) : nullptr;
    // Leaving here keeps the dirty flags set, so the camera is built on a later visit once it has
    // a cylinder projection.
    if (!p) {
        ZK_GL_CHECK_ERROR(m_functions);
        return;
    }
    const double deg = zk::math::constants<double>::DEG_TO_RAD;
    const double s = p->getStartAngle() * deg, e = p->getEndAngle() * deg;
    const double nearR = p->getNearPlane(), farR = p->getFarPlane(), h = p->getHeight();
    // A third radius of zero or less counts as not given, and the radius of the projection takes
    // its place.
    const double thirdR = p->getThirdRadius() > 0.0 ? p->getThirdRadius() : p->getRadius();
    Eigen::Matrix4d eye = Eigen::Matrix4d::Identity();
    // The eye matrix brings the visible volume to the range -1 to 1: x from the angle, y from the
    // height and z from the distance to the axis.
    map_range(eye, 0, s, e);
    // The band is centred on y = 0, so a scale is enough and no offset is needed: for a height of
    // 3, the values -1.5 and 1.5 become -1 and 1.
    eye(1, 1) = 2.0 / h;
    map_range(eye, 2, nearR, farR);
    shape_mesh both;
    // Meshes are built only when they will be uploaded. The flag has to be read here, before
    // visit_panoramic_camera clears it.
    if (item->dirty_geometry()) {
        both = make_cylinder_band(s, e, nearR, h);
        merge_cylinder_meshes(both, make_cylinder_band(s, e, farR, h));
    }
    visit_panoramic_camera(item, 1, both, item->dirty_geometry() ? make_cylinder_band(s, e, thirdR, h) : shape_mesh {}, eye);
}

void gl_update_visitor::visit(SphereCameraItem* item)
{
    const auto* camera = item->getTypedCamera();
    const auto* p = camera ? dynamic_cast<const SphereProjection*>(camera->getProjection()) : nullptr;
    if (!p) {
        ZK_GL_CHECK_ERROR(m_functions);
        return;
    }
    const double deg = zk::math::constants<double>::DEG_TO_RAD;
    const double pi = zk::math::constants<double>::PI;
    const double l0 = p->getHorizontalMin() * deg, l1 = p->getHorizontalMax() * deg;
    const double b0 = p->getVerticalMin() * deg, b1 = p->getVerticalMax() * deg;
    const double nearR = p->getNearPlane(), farR = p->getFarPlane();
    Eigen::Matrix4d eye = Eigen::Matrix4d::Identity();
    // Here x comes from the longitude, y from the latitude and z from the distance to the centre.
    // The limits are used as they are, without the half turn that is added for the meshes.
    map_range(eye, 0, l0, l1);
    map_range(eye, 1, b0, b1);
    map_range(eye, 2, nearR, farR);
    shape_mesh both, third;
    if (item->dirty_geometry()) {
        // Adding pi turns the meshes by half a turn: make_sphere_geometry has longitude 0 facing
        // +z, so the camera's longitude 0 is drawn towards -z. All three surfaces need the same
        // shift to stay lined up.
        both = make_sphere_geometry(b0, b1, l0 + pi, l1 + pi, nearR);
        merge_sphere_meshes(both, make_sphere_geometry(b0, b1, l0 + pi, l1 + pi, farR));
        third = make_sphere_geometry(b0, b1, l0 + pi, l1 + pi, p->getRadius());
    }
    visit_panoramic_camera(item, 2, both, third, eye);
}

// A blueprint camera has no frustum: it is shown by a marker made of a disc and its circle, both
// taken from the shared primitives.
void gl_update_visitor::visit(BlueprintCameraItem* item)
{
    scene_primitives* p = m_renderer->primitives();
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        r->add_geometry(p->disc);
        r->add_geometry(p->circle);
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        // Local (x, y, z) to (x, z - 1.5, -y): a marker lying flat 1.5 below the camera's origin.
        Eigen::Matrix4d flat = Eigen::Matrix4d::Zero();
        // Traced for the point (1, 2, 3): x stays 1, y becomes 3 - 1.5 = 1.5 and z becomes -2. The
        // disc's own z axis thus points along the camera's y axis.
        flat(0, 0) = 1;
        flat(1, 2) = 1;
        flat(1, 3) = -1.5;
        flat(2, 1) = -1;
        flat(3, 3) = 1;
        // The flattening is applied first, in the marker's own coordinates, and the entity's
        // placement after it; the other order would drop the marker along the global axes instead
        // of the camera's.
        r->transform = entity_transform(item) * flat;
        r->transform_set = true;
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

// Counterpart of rebuild_shape for items whose geometry is made on the spot: the callback fills
// fresh resources and is called only when the geometry is dirty. No colours are set here, so the
// material is compiled as the item holds it.
gl_rendering_resources* gl_update_visitor::rebuild_lines(
    EntityItem* item, const std::function<void(gl_rendering_resources&)>& fill)
{
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        fill(*r);
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        r->transform = entity_transform(item);
        r->transform_set = true;
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
    return r;
}

void gl_update_visitor::visit(FlythroughItem* item)
{
    const Flythrough* flythrough = item->getFlythrough();
    const Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
    // Without a trajectory the item is left alone with its flags set, so the lines appear on the
    // first visit after one is there.
    if (!trajectory)
        return;
    rebuild_lines(item, [&](gl_rendering_resources& r) {
        double step = item->interpolation();
        // A step that is not positive would never reach the end of the path.
        if (!(step > 0.0) || !std::isfinite(step)) {
            const QString text = detail::tr("zk_graphics", "Flythrough \"%1\" has an invalid interpolation step %2; using %3.")
                                     .arg(item->name())
                                     .arg(step)
                                     .arg(1.0);
            ZK_GFX_LOG_USER(log_warning, "{}", text);
            step = 1.0;
        }
        std::vector<Eigen::Vector3f> path, ticks;
        const double length = trajectory->length;
        // A negative, infinite or NaN length leaves both lists empty. The two geometries are still
        // added below, only without any points in them.
        if (length >= 0.0 && std::isfinite(length)) {
            // The samples start at 0 and lie one step apart: a length of 10 with step 3 gives 4
            // samples, at 0, 3, 6 and 9. A length of 0 still gives one.
            const auto samples = std::size_t(std::floor(length / step)) + 1;
            path.reserve(samples);
            ticks.reserve(2 * samples);
            for (std::size_t k = 0; k < samples; ++k) {
                // Counted, not accumulated: the last sample does not drift past the length.
                const KeyPair key = trajectory->interpolateLength(double(k) * step);
                path.push_back(key.position.cast<float>());
                ticks.push_back(key.position.cast<float>());
                // Every sample also gets a tick of length 0.1 along the local z axis of its
                // orientation, so the turn of the camera can be seen along the path. Two points a
                // tick explain the doubled reserve.
                ticks.push_back((key.position + key.orientation * Eigen::Vector3d(0, 0, 0.1)).cast<float>());
            }
        }
        r.add_geometry(upload_line_geometry(m_functions, path, GL_LINE_STRIP));
        r.add_geometry(upload_line_geometry(m_functions, ticks, GL_LINES));
    });
}

void gl_update_visitor::visit(AmbrelTrajectoryItem* item)
{
    const Flythrough* flythrough = item->getFlythrough();
    const Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
    if (!trajectory)
        return;
    rebuild_lines(item, [&](gl_rendering_resources& r) {
        // The line runs through the recorded keys themselves, without the interpolation that the
        // flythrough uses, so its detail is that of the data.
        std::vector<Eigen::Vector3f> line;
        line.reserve(trajectory->getDataToFit().size());
        // Drawn below the sensor head, where the operator walked.
        for (const KeyPair& key : trajectory->getDataToFit())
            line.emplace_back(float(key.position.x()), float(key.position.y()), float(key.position.z() - 0.4));
        r.add_geometry(upload_line_geometry(m_functions, line, GL_LINE_STRIP));
    });
}

void gl_update_visitor::visit(AmbrelSurveyItem* item)
{
    // The survey contributes no geometry of its own; its layers are drawn by their own items. The
    // call still clears the flags and gives the survey resources with a transform.
    rebuild_lines(item, [](gl_rendering_resources&) { });
}

void gl_update_visitor::visit(AmbrelSurveyLayerItem* item)
{
    const AmbrelSurveyLayer* layer = item->getLayer();
    if (!layer)
        return;
    scene_primitives* p = m_renderer->primitives();
    // The layer's slab: its origin is the minimum corner in the survey's plane, its ceiling the
    // height above its elevation.
    const Eigen::Vector3d half(layer->size().x() * 0.5, layer->size().y() * 0.5, layer->ceiling() * 0.5);
    // For an origin of (2, 1), a size of 10 by 6, elevation 4 and ceiling 3, the half sizes are
    // (5, 3, 1.5) and the centre is (7, 4, 5.5), so the slab runs from z = 4 to 7.
    const Eigen::Vector3d centre(layer->origin().x() + half.x(), layer->origin().y() + half.y(), layer->elevation() + half.z());
    const QColor c = item->getColorID();
    const Eigen::Vector3f colour(float(c.redF()), float(c.greenF()), float(c.blueF()));
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        // The order matters: the attribute step below addresses the solid box as geometry 0 and
        // the floor grid as geometry 1.
        r->add_geometry(p->box);
        r->add_geometry(p->plane_grid);
        primitive_geometry wire;
        wire.kind = std::int32_t(primitive_kind::box);
        wire.scale = half.cast<float>();
        wire.color = colour;
        wire.texture_id = 1;
        wire.enabled = true;
        r->primitives.push_back(wire);
        item->set_rendering_resources(r);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        // The layer's numbers are given in the survey's coordinates, so the parent's transform is
        // used. A parent that is not an entity leaves them in global coordinates.
        const auto* survey = qobject_cast<const EntityItem*>(item->parentItem());
        r->transform = survey ? entity_transform(survey) : Eigen::Matrix4d::Identity();
        r->transform_set = true;
        const Eigen::Affine3d box = Eigen::Translation3d(centre) * Eigen::Scaling(half);
        // The grid is flat, so it is stretched only in x and y and put at the bottom of the slab,
        // while the box is centred halfway up.
        const Eigen::Affine3d floor = Eigen::Translation3d(centre.x(), centre.y(), layer->elevation())
            * Eigen::Scaling(Eigen::Vector3d(half.x(), half.y(), 1.0));
        r->m_geometries[0].transform = box.matrix();
        r->m_geometries[1].transform = floor.matrix();
        // The solid slab only while the layer is being edited; its floor grid and outline whenever
        // the layer is shown.
        const bool shown = item->is_editing() || item->is_displayed();
        r->m_geometries[0].visible = item->is_editing();
        r->m_geometries[1].visible = shown;
        if (!r->primitives.empty()) {
            // Position, size and colour of the outline are written again here, because the layer
            // can be resized or recoloured with only its attributes marked dirty.
            primitive_geometry& wire = r->primitives.front();
            wire.transform = Eigen::Affine3d(Eigen::Translation3d(centre)).matrix();
            wire.scale = half.cast<float>();
            wire.color = colour;
            wire.enabled = shown;
        }
        compile_into(*r, item->material(), attribute_positions);
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

namespace {
constexpr int kOrthophotoViewSide = 2048;
} // namespace

void gl_update_visitor::visit(OrthophotoItem* item)
{
    scene_primitives* p = m_renderer->primitives();
    auto* orthophoto = qobject_cast<Orthophoto*>(item->getObject());
    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        auto* r = new gl_rendering_resources(2);
        r->add_geometry(p->quad_geometry);
        item->set_rendering_resources(r);
        std::shared_ptr<texture> t;
        // A copy of at most kOrthophotoViewSide pixels a side, made for the upload and let go after
        // it: a blueprint of 8192 x 8192 pixels would otherwise be held twice over while the
        // project is open. The orthophoto viewers show the picture whole.
        if (const QImage image = orthophoto ? orthophoto->fittedRenderedImage(kOrthophotoViewSide) : QImage();
            !image.isNull())
            t = texture_pool::instance().load_texture(image, m_functions, texture_options(0));
        // On failure the resources stay in place without a picture. The geometry flag is already
        // cleared, so the warning comes once for each rebuild and not on every pass.
        if (t) {
            r->texture_id = std::int32_t(t->id());
        } else {
            const QString text
                = detail::tr("zk_graphics", "Loading texture: cannot load into GPU orthophoto image %1").arg(item->name());
            ZK_GFX_LOG_USER(log_warning, "{}", text);
        }
        primitive_geometry marker;
        marker.kind = std::int32_t(primitive_kind::sphere); // a flattened sphere
        marker.scale = Eigen::Vector3f(0.5f, 0.5f, 1.0f);
        marker.color = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
        marker.texture_id = 1;
        marker.enabled = true;
        r->primitives.push_back(marker);
    }
    auto* r = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (r && item->dirty_attributes()) {
        item->set_dirty_attributes(false);
        r->transform = entity_transform(item);
        r->transform_set = true;
        compile_into(*r, item->material(), attribute_positions | attribute_texcoords);
        if (!r->primitives.empty()) {
            primitive_geometry& marker = r->primitives.front();
            const QPointF origin = orthophoto ? orthophoto->origin_2d() : QPointF();
            const double depth = orthophoto ? orthophoto->depth_offset() : 0.0;
            // With an origin of (4, 6) and a depth offset of 0.5 the marker sits at (-2, -3, -0.5)
            // in the orthophoto's local coordinates.
            marker.transform = Eigen::Affine3d(Eigen::Translation3d(-origin.x() / 2, -origin.y() / 2, -depth)).matrix();
            // An inverted depth mirrors the marker along z by the sign of its scale; its size
            // stays the same.
            marker.scale.z() = orthophoto && orthophoto->inverted_depth() ? -1.0f : 1.0f;
            // The marker shows only on a selected item. As this is inside the attribute step, a
            // change of selection becomes visible only if it marks the attributes dirty.
            marker.enabled = item->isSelected();
        }
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

namespace {

// A marker at a global position, only translated, that keeps its size on screen.
void place_screen_constant(const gl_renderer& renderer, EntityItem& item, gl_rendering_resources& r, const Eigen::Vector3d& at)
{
    // The whole transform is replaced, which discards any rotation or scale that rebuild_shape
    // took from the entity.
    r.transform = Eigen::Affine3d(Eigen::Translation3d(at)).matrix();
    r.transform_set = true;
    // The size follows from the camera and the position, so callers have to repeat this on each
    // visit, dirty or not.
    const float size = renderer.get_scale_invariant_size_at_global_position(at.x(), at.y(), at.z());
    item.material().set_scale(Eigen::Vector3f(size, size, size));
}

} // namespace

void gl_update_visitor::visit(W5TargetItem* item)
{
    gl_rendering_resources* r = rebuild_shape(item, 2, { m_renderer->primitives()->axes_cross }, attribute_positions, {});
    if (!r)
        return;
    // Only the position: the marker is not turned or scaled with the model the target belongs to.
    Eigen::Vector3d at = r->transform.block<3, 1>(0, 3);
    if (item->getTargetEntity())
        at = item->getGlobalCoords();
    place_screen_constant(*m_renderer, *item, *r, at);
}

void gl_update_visitor::visit(AnnotationItem* item)
{
    gl_rendering_resources* r = rebuild_shape(item, 2, { m_renderer->primitives()->axes_cross }, attribute_positions, {});
    if (!r)
        return;
    const auto* annotation = qobject_cast<const W5PointCollection*>(item->getObject());
    // Every visit: placed on its first point, the same size on screen wherever that is.
    Eigen::Vector3d at = r->transform.block<3, 1>(0, 3);
    if (annotation && annotation->getNumPoints() > 0)
        at = annotation->getGlobalPoint(0);
    place_screen_constant(*m_renderer, *item, *r, at);
}

// Carries out what the loader has planned. Unloading comes first, so that buffers no longer wanted
// are let go before new ones are allocated.
void gl_update_visitor::load_points()
{
    unload_unneeded_point_buffers();
    if (m_loader->everything_loaded())
        return;
    // With deferred loading one chunk is uploaded for each traversal, so a large cloud fills in
    // over several passes instead of blocking a single one.
    if (m_renderer->deferred_points_loading_on()) {
        load_single_points_buffer();
        return;
    }
    // The loop ends because every path through load_single_points_buffer either reports a chunk as
    // loaded or removes its cloud from the loader. A new early return there has to do one of the
    // two as well.
    while (!m_loader->everything_loaded())
        load_single_points_buffer();
}

// Uploads the next chunk the loader asks for: it picks the chunk's points from the drawable table,
// gathers their attributes, composes them into one vertex buffer and appends that to the cloud's
// resources.
void gl_update_visitor::load_single_points_buffer()
{
    const deferred_points_loader::chunk_to_load next = m_loader->next_chunk_to_load();
    auto* item = const_cast<UnstructuredPointCloudItem*>(qobject_cast<const UnstructuredPointCloudItem*>(next.cloud));
    if (!item) {
        // Not a cloud item (or gone): forget it so that loading moves on.
        m_loader->remove_cloud(next.cloud);
        return;
    }
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!cloud || (!cloud->points() && cloud->getNumPoints() > 0)) {
        ZK_GFX_LOG(log_warning, "Cannot render point cloud \"{}\" because its points are not in RAM",
            cloud ? cloud->getFilePath().toStdString() : std::string());
        m_loader->remove_cloud(item);
        return;
    }
    // A subsampling below 1 is raised to 1, since it becomes part of the step used as a divisor
    // below.
    const std::size_t s = std::size_t(std::max(item->getSubsampling(), 1));
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (!resources) {
        ZK_GFX_LOG(log_warning, "Trying to load upc buffer, but no rendering resources found for {}",
            item->name().toStdString());
        // Dropped from the books so that a load-everything loop ends; the next dirty visit
        // registers the cloud again.
        m_loader->remove_cloud(item);
        return;
    }
    zk::db::material& material = item->material();
    const auto* pcm = dynamic_cast<const zk::db::point_cloud_material*>(&material);
    ColorType* c = displayed_color_layer(item);
    const int kind = c ? drawable_color_kind(*c) : -1;
    ColorType* inclination = cloud->findColor(kInclination);
    // The layer is read as plain floats, so channel count and element type are checked before the
    // cast. With another layout the pointer stays null and the chunk is built without normals.
    const float* normals = inclination && inclination->getNumChannels() == 3 && inclination->getElementType() == ColorType::Float
        ? static_cast<const float*>(inclination->readData())
        : nullptr;
    ColorType* radiusLayer = item->splat_rendering_enabled() ? cloud->findColor(kRadius) : nullptr;
    const float* radii = radiusLayer && radiusLayer->getNumChannels() == 1 && radiusLayer->getElementType() == ColorType::Float
        ? static_cast<const float*>(radiusLayer->readData())
        : nullptr;
    ColorType* aux = nullptr;
    // The auxiliary colours are looked up only in this colouring mode; a layer that is missing or
    // cannot be read simply leaves them out.
    if (pcm && pcm->coloring_mode == 2) {
        aux = cloud->findColor(pcm->aux_color_name);
        if (aux && !aux->readData())
            aux = nullptr;
    }
    // The technique in use decides the width of the normal: with splat radii it is a
    // four-component vector carrying the radius in w, otherwise a three-component one. The buffer
    // has to match what the shader reads.
    const bool splatRadii = resources->technique && resources->technique->needs_splat_radii();

    const std::size_t count = std::size_t(next.buffer.num_points);
    const float* xyz = cloud->points();
    const std::vector<std::uint32_t>& table = cloud->drawablePointIndexes();
    const std::size_t step = s * std::size_t(std::max<std::uint64_t>(next.num_buffers, 1));
    const std::size_t first = std::size_t(next.buffer.index);
    // Chunk k of n takes every (s x n)-th drawable point from position k on: an even sample.
    const std::size_t n = first < table.size() ? (table.size() - first + step - 1) / step : 0;
    const auto* bytes = kind == 1 ? static_cast<const std::uint8_t*>(c->readData()) : nullptr;
    // Arrays for absent attributes are left at length zero; the choice of compose call below goes
    // by which of them are empty.
    std::vector<Eigen::Vector3f> positions(n), normals3(normals && !splatRadii ? n : 0), rgb(kind == 1 ? n : 0),
        auxColors(aux ? n : 0);
    std::vector<Eigen::Vector4f> normals4(normals && splatRadii ? n : 0);
    std::vector<float> scalars(kind == 0 ? n : 0);
    // The anchor depends only on the cloud's table and points, so the chunks agree on it although
    // they are loaded in separate calls.
    const Eigen::Vector3d anchor = chunk_anchor(*cloud);
    const bool anchored = !anchor.isZero();
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t p = table[first + j * step];
        // A float minus a whole number of metres near it is exact in a float.
        if (anchored)
            positions[j] = (Eigen::Vector3d(xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]) - anchor).cast<float>();
        else
            positions[j] = Eigen::Vector3f(xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]);
        if (bytes)
            rgb[j] = Eigen::Vector3f(bytes[3 * p] / 255.0f, bytes[3 * p + 1] / 255.0f, bytes[3 * p + 2] / 255.0f);
        if (normals) {
            const Eigen::Vector3f v(normals[3 * p], normals[3 * p + 1], normals[3 * p + 2]);
            // The radius comes from its layer when there is one and is 0.005 for all points
            // otherwise.
            if (splatRadii)
                normals4[j] = Eigen::Vector4f(v.x(), v.y(), v.z(), radii ? radii[p] : 0.005f);
            else
                normals3[j] = v;
        }
    }
    // Scalars and auxiliary colours go through the layer's conversion functions point by point.
    // The condition in the loop head skips the pass entirely when neither is wanted.
    for (std::size_t j = 0; j < n && (kind == 0 || aux); ++j) {
        const std::uint32_t p = table[first + j * step];
        if (kind == 0)
            scalars[j] = c->cast<float>(p);
        if (aux) {
            const auto m = aux->rgb_mapping(p);
            auxColors[j] = Eigen::Vector3f(m.r / 255.0f, m.g / 255.0f, m.b / 255.0f);
        }
    }
    const std::size_t got = positions.size();
    // Without subsampling the chunk must hold exactly the number of points the loader planned.
    // With it, rounding may make the two differ, but by less than the subsampling factor.
    ZK_RELEASE_ASSERT(got == count || (s > 1 && (got > count ? got - count : count - got) < s), assertion_kind::assertion);

    auto geometry = gl_geometry::make_shared(m_functions);
    {
        multi_vao::updating_binder binder(geometry->vao);
        geometry->vertex_buffer->bind();
        gl_buffer& vb = *geometry->vertex_buffer;
        // The order in the buffer is the same in every branch: positions, normals, then RGB or
        // scalars, then auxiliary colours. Only the types differ, so a new attribute has to be
        // added to all of these calls.
        if (!normals4.empty()) {
            if (!rgb.empty())
                vb.compose(positions, normals4, rgb, auxColors);
            else
                vb.compose(positions, normals4, scalars, auxColors);
        } else if (!rgb.empty()) {
            vb.compose(positions, normals3, rgb, auxColors);
        } else {
            vb.compose(positions, normals3, scalars, auxColors);
        }
        geometry->element_count = got;
        geometry->primitive_mode = GL_POINTS;
    }
    // Chunks are appended in the order they are loaded; unload_unneeded_point_buffers counts on
    // that when it removes from the end.
    resources->m_geometries.emplace_back(geometry);
    if (anchored)
        resources->m_geometries.back().transform = Eigen::Affine3d(Eigen::Translation3d(anchor)).matrix();
    // The chunk has to be reported before the fraction is asked for, so that the fraction already
    // includes it.
    m_loader->chunk_has_been_loaded();
    const float f = m_loader->cloud_loaded_fraction(item);
    // Splats grow while the cloud is thin so that gaps stay covered: a quarter loaded gives a
    // multiplier of 4, all of it gives 1, each times the subsampling. The lower limit of 0.2 caps
    // the growth at 5.
    material.set_parameter(QStringLiteral("radius_multiplier"), float(s) / std::max(f, 0.2f));
}

// Drops the chunks that the loader has marked as surplus, then adjusts the splat size of each
// cloud concerned to what is left.
void gl_update_visitor::unload_unneeded_point_buffers()
{
    const auto list = m_loader->buffers_to_unload_list();
    if (list.empty())
        return;
    for (const auto& entry : list) {
        auto* item = const_cast<UnstructuredPointCloudItem*>(qobject_cast<const UnstructuredPointCloudItem*>(entry.cloud));
        if (!item)
            continue;
        ZK_GFX_LOG(log_info, "Unloading {} buffers for cloud {}", entry.num_buffers_to_unload, item->name().toStdString());
        auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
        if (!resources)
            continue;
        const std::size_t before = resources->m_geometries.size();
        // The count is limited to the buffers present, so the erase below stays in range even when
        // the assertion after it is about to fail.
        const std::size_t n = std::min<std::size_t>(before, std::size_t(entry.num_buffers_to_unload));
        // The chunks at the end are the ones loaded last. Since each chunk is an even sample of
        // the cloud, removing some thins the cloud out instead of cutting a piece from it.
        resources->m_geometries.erase(resources->m_geometries.end() - std::ptrdiff_t(n), resources->m_geometries.end());
        // Holds only if the loader asked for no more buffers than the cloud had, which means that
        // its books and the resources agree.
        ZK_RELEASE_ASSERT(before == resources->m_geometries.size() + entry.num_buffers_to_unload, assertion_kind::assertion);
        resources->m_geometries.shrink_to_fit();
        float f = 0.0f;
        // The loader may no longer know the cloud. The fraction then stays 0, and the limit of 0.1
        // below turns that into a multiplier of 10 times the subsampling.
        try {
            f = m_loader->cloud_loaded_fraction(item);
        } catch (const std::out_of_range&) {
        }
        item->material().set_parameter(
            QStringLiteral("radius_multiplier"), float(std::max(item->getSubsampling(), 1)) / std::max(f, 0.1f));
    }
    // The list is emptied only after it has been worked through; if it stayed, the next pass would
    // remove the same number of buffers again.
    m_loader->clear_buffers_to_unload();
}

} // namespace zk::graphics
