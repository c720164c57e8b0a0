/*
 * Finds the scene item nearest to a picked 3D point, along with the segment, triangle or cloud
 * point that was hit, and logs the outcome. A query sends a visitor over the item tree twice: a
 * first walk gathers visible candidates with a cheap distance bound, then the candidates are
 * visited again, nearest bound first, for an exact distance. The same visit methods serve both
 * passes, switched by m_refining, and share m_visited_items, m_current and m_result. A second
 * visitor does the same for blueprint cameras, and a third one turns the final result into a
 * message.
 */
#include <zk_graphics/click_query.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>

#include "graphics_log.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Shapes.h>
#include <W5Core/Stopwatch.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <zk_math/closest_point_on_triangle.hpp>
#include <zk_utils/release_assert.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace zk::graphics {

namespace {

using Eigen::Vector3d;
using Eigen::Vector3f;

// Adds up the squared excess on each axis where v lies outside the box, so a point inside gives 0.
// For a box from 0 to 1 on each axis and v = (3, 0.5, -1) the sum is 4 + 0 + 1 = 5.
double box_sqr_distance(const Eigen::AlignedBox3d& box, const Vector3d& v)
{
    // An empty box gives no usable bound. Returning 0 puts the item at the front of the sorted
    // candidates instead of ruling it out.
    if (box.isEmpty())
        return 0.0;
    double d = 0.0;
    for (int k = 0; k < 3; ++k) {
        if (v[k] < box.min()[k])
            d += (box.min()[k] - v[k]) * (box.min()[k] - v[k]);
        else if (v[k] > box.max()[k])
            d += (v[k] - box.max()[k]) * (v[k] - box.max()[k]);
    }
    return d;
}

// Closest point of segment a-b to p and its squared distance.
double point_segment(const Vector3d& a, const Vector3d& b, const Vector3d& p, Vector3d& closest)
{
    const Vector3d ab = b - a;
    // A negative projection means that p lies behind a, so the end point itself is nearest. The
    // next test does the same for b.
    if ((ab).dot(p - a) < 0.0) {
        closest = a;
        return (p - a).squaredNorm();
    }
    if ((a - b).dot(p - b) < 0.0) {
        closest = b;
        return (p - b).squaredNorm();
    }
    const double len2 = ab.squaredNorm();
    // Coincident end points make both dot products above 0, so a zero-length segment gets this far
    // and must leave before the divisions by len2.
    if (len2 == 0.0) {
        closest = a;
        return (p - a).squaredNorm();
    }
    // Here p projects inside the segment. With a = (0,0,0), b = (4,0,0) and p = (1,2,0) the
    // closest point is (1,0,0), and the cross product (0,0,8) gives 64 / 16 = 4 as squared
    // distance.
    closest = a + (ab.dot(p - a) / len2) * ab;
    return ab.cross(p - a).squaredNorm() / len2;
}

// Refines the candidates nearest box first, until a box is not nearer than the best distance found.
template <class Visitor>
std::size_t refine_candidates(Visitor* visitor, std::vector<visited_item>& items, std::size_t& current,
    const item_3d_query_result& result)
{
    if (items.empty())
        return 0;
    // Box distances are lower bounds for the exact ones, so after an ascending sort the first box
    // that is not nearer than the best hit ends the search for all that follow.
    std::sort(items.begin(), items.end(),
        [](const visited_item& a, const visited_item& b) { return a.bbox_sqr_dist < b.bbox_sqr_dist; });
    ZK_RELEASE_ASSERT(items.front().bbox_sqr_dist <= items.back().bbox_sqr_dist, zk::utils::assertion_kind::assertion);
    std::size_t refined = 0;
    current = 0;
    // The first candidate is refined unconditionally. The parameters current and result refer to
    // the visitor's own members: accept reads the candidate through the former and may lower the
    // latter, which the loop condition then sees.
    do {
        items[current].item->accept(visitor);
        ++refined;
        ++current;
    } while (current < items.size() && items[current].bbox_sqr_dist < double(result.sqr_distance));
    return refined;
}

// Gives null both for a null item and for one that is not an EntityItem; the callers pass that on
// to coordinates, which accepts it.
W5Entity* entity_of(TreeItem* item)
{
    auto* entityItem = qobject_cast<EntityItem*>(item);
    return entityItem != nullptr ? entityItem->getEntity() : nullptr;
}

} // namespace

// Joins the channel values of point i with spaces, for example "12 200 7" for three channels. The
// result is an empty string when the layer is not loaded or has no point i, which item_3d_query
// takes as no attribute. QString::number keeps six significant digits by default.
QString layer_value_text(const ColorType& layer, std::uint32_t i)
{
    if (!layer.is_data_loaded() || i >= layer.getNumPoints())
        return {};
    QStringList parts;
    for (int c = 0; c < layer.getNumChannels(); ++c)
        parts << QString::number(layer.cast<double>(i, c));
    return parts.join(QLatin1Char(' '));
}

// click_3d_visitor

click_3d_visitor::click_3d_visitor(const Vector3d& point)
    : m_point(point)
{ }

click_3d_visitor::~click_3d_visitor() = default;

// Runs the gathering walk, so it has to come before compute_result, which switches the visit
// methods over to refinement.
void click_3d_visitor::traversePreOrder(TreeItem* root)
{
    ItemVisitor::traversePreOrder(root);
}

// Records a candidate for refinement. The point is moved into the entity's local frame once,
// because the bounding box and the geometry are both expressed there, and the refining visit
// reuses it. Distances of different entities are compared with each other, which presumes that
// their transforms keep lengths.
void click_3d_visitor::gather(TreeItem* item, const W5Entity* entity)
{
    visited_item v;
    v.item = item;
    v.local_point = entity->safeGlobalToLocal(m_point);
    v.bbox_sqr_dist = box_sqr_distance(entity->getLocalBoundingBox(), v.local_point);
    m_visited_items.push_back(v);
}

// Starts the second pass over what the walk gathered. The flag is not set back, so a visitor
// serves a single query. With no candidates m_result stays as it was constructed.
void click_3d_visitor::compute_result()
{
    m_refining = true;
    m_refined = refine_candidates(this, m_visited_items, m_current, m_result);
}

// Exact search shared by cross sections and polylines. It finds the nearest segment over all
// strings and replaces m_result only if that beats the earlier candidates. Strings with fewer than
// two points have no segment and are passed over.
void click_3d_visitor::compute(
    TreeItem* item, const std::vector<std::vector<Vector3d>>& strings, const W5Entity* entity)
{
    const Vector3d& p = m_visited_items[m_current].local_point;
    double best = std::numeric_limits<double>::infinity();
    int bestString = -1;
    int bestSegment = -1;
    Vector3d bestPoint = Vector3d::Zero();
    for (std::size_t s = 0; s < strings.size(); ++s) {
        const auto& string = strings[s];
        for (std::size_t k = 1; k < string.size(); ++k) {
            Vector3d c;
            const double d = point_segment(string[k - 1], string[k], p, c);
            if (d < best) {
                best = d;
                bestString = int(s);
                // A segment is numbered by its first vertex: a hit between vertices 3 and 4 of
                // string 2 is reported as element 3, part 2.
                bestSegment = int(k - 1);
                bestPoint = c;
            }
        }
    }
    if (bestString < 0 || !(best < double(m_result.sqr_distance)))
        return;
    m_result.item = item;
    m_result.element_index = bestSegment;
    m_result.part_index = bestString;
    m_result.sqr_distance = float(best);
    m_result.point = entity->safeLocalToGlobal(bestPoint);
}

// Unchecked items are dropped while gathering, so they never reach the refining branch through
// m_visited_items. The polyline visit follows the same pattern.
void click_3d_visitor::visit(CrossSectionItem* item)
{
    PolyLine* line = item->getCrossSection();
    if (line == nullptr)
        return;
    if (!m_refining) {
        if (item->checkState() == Qt::Checked)
            gather(item, line);
        return;
    }
    compute(item, line->getStrings(), line);
}

void click_3d_visitor::visit(PolyLineItem* item)
{
    PolyLine* line = item->getPolyLine();
    if (line == nullptr)
        return;
    if (!m_refining) {
        if (item->checkState() == Qt::Checked)
            gather(item, line);
        return;
    }
    compute(item, line->getStrings(), line);
}

// The shape supplies its own closest point in local coordinates, so no search over elements is
// needed here.
void click_3d_visitor::visit(GeometricShapeItem* item)
{
    GeometricShape* shape = item->geometricShape();
    if (shape == nullptr)
        return;
    if (!m_refining) {
        if (item->checkState() == Qt::Checked)
            gather(item, shape);
        return;
    }
    const Vector3d& p = m_visited_items[m_current].local_point;
    const Vector3d c = shape->closestPoint(p);
    const double d = (p - c).squaredNorm();
    // Cross-checks the two distance functions of the shape, since the result relies on
    // closestPoint alone. The tolerance is absolute and applies to squared distances.
    ZK_RELEASE_ASSERT(std::fabs(d - shape->squaredDistance(p)) <= 1e-8, zk::utils::assertion_kind::assertion);
    if (!(d < double(m_result.sqr_distance)))
        return;
    m_result.item = item;
    // A shape has neither segments nor strings. Both indexes are overwritten because an earlier,
    // farther candidate may have left its own in m_result.
    m_result.element_index = -1;
    m_result.part_index = -1;
    m_result.sqr_distance = float(d);
    m_result.point = shape->safeLocalToGlobal(c);
}

// Same two passes as for a shape, with the photo's closest point as the only exact test.
void click_3d_visitor::visit(OrthophotoItem* item)
{
    auto* photo = qobject_cast<Orthophoto*>(item->getEntity());
    if (photo == nullptr)
        return;
    if (!m_refining) {
        if (item->checkState() == Qt::Checked)
            gather(item, photo);
        return;
    }
    const Vector3d& p = m_visited_items[m_current].local_point;
    const Vector3d c = photo->closestPoint(p);
    const double d = (p - c).squaredNorm();
    // The negated comparison also rejects a NaN distance, which a plain greater-or-equal test
    // would let through.
    if (!(d < double(m_result.sqr_distance)))
        return;
    m_result.item = item;
    m_result.element_index = -1;
    m_result.part_index = -1;
    m_result.sqr_distance = float(d);
    m_result.point = photo->safeLocalToGlobal(c);
}

// Tests each triangle of each mesh. m_result is updated after every mesh, so a later mesh of the
// same item has to beat the earlier ones too; element_index is the triangle and part_index the
// mesh.
void click_3d_visitor::visit(TriangleMeshesItem* item)
{
    TriangleMeshes* meshes = item->getTriangleMeshes();
    if (meshes == nullptr)
        return;
    if (!m_refining) {
        if (item->isLoadedAndChecked())
            gather(item, meshes);
        return;
    }
    const Vector3d& p = m_visited_items[m_current].local_point;
    for (int i = 0; i < meshes->getNumMeshes(); ++i) {
        const IndexedMesh* mesh = meshes->mesh(i);
        const auto& triangles = mesh->getTriangleVertexes();
        const auto& vertices = mesh->getRawVertexes();
        if (triangles.empty())
            continue;
        const Eigen::Affine3d pose = mesh->getTransform();
        // The point is brought into the frame of the mesh, where the raw vertices live, so that
        // they need no transform in the loop. The subtraction of the pose is done in double before
        // the cast to float.
        const Vector3f q = (pose.inverse() * p).cast<float>();
        float best = std::numeric_limits<float>::infinity();
        std::int32_t bestTriangle = -1;
        Vector3f bestPoint = Vector3f::Zero();
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            const auto& tri = triangles[t];
            // A triangle that refers to a missing vertex is skipped, as reading it would go past
            // the end of the vertex array.
            if (tri[0] >= vertices.size() || tri[1] >= vertices.size() || tri[2] >= vertices.size())
                continue;
            const Vector3f c = zk::math::closest_point_on_triangle<float>(q, vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]);
            const float d = (q - c).squaredNorm();
            if (d < best) {
                best = d;
                bestTriangle = std::int32_t(t);
                bestPoint = c;
            }
        }
        // No triangle may have been usable, in which case bestTriangle is still -1 and the mesh
        // adds nothing.
        if (bestTriangle < 0 || !(double(best) < double(m_result.sqr_distance)))
            continue;
        m_result.item = item;
        m_result.element_index = bestTriangle;
        m_result.part_index = i;
        m_result.sqr_distance = best;
        // The point goes back through two frames: pose leads from the mesh to the entity, the
        // model view matrix from there to global coordinates.
        m_result.point = meshes->safeGetGlobalModelViewMatrix() * (pose * bestPoint.cast<double>());
    }
}

// Linear scan over the packed x, y, z floats of the cloud. The number of the winning point becomes
// element_index, which item_3d_query later uses to look up the colour layer value.
void click_3d_visitor::visit(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item->getUpc();
    if (cloud == nullptr)
        return;
    if (!m_refining) {
        if (item->isLoadedAndChecked() && cloud->points() != nullptr)
            gather(item, cloud);
        return;
    }
    const Vector3d& p = m_visited_items[m_current].local_point;
    const float* points = cloud->points();
    const Model::PointStatus* status = cloud->getPointStatus();
    const std::uint32_t n = cloud->getNumPoints();
    // Gathering asked for points as well, but the refining pass fetches the pointer anew and
    // checks it again before use.
    if (points == nullptr)
        return;
    double best = std::numeric_limits<double>::infinity();
    // A signed 64-bit index holds every 32-bit point number and still leaves -1 free for "nothing
    // found", as when all points are flagged.
    std::int64_t bestIndex = -1;
    const double px = p.x(), py = p.y(), pz = p.z();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double dx = double(points[3 * i]) - px;
        const double dy = double(points[3 * i + 1]) - py;
        const double dz = double(points[3 * i + 2]) - pz;
        const double d = dx * dx + dy * dy + dz * dz;
        // Deleted points are gone from the view, so they cannot be picked either; the status is
        // read only for a new best, which keeps the scan as fast as a plain one.
        if (d < best && (status == nullptr || (status[i] & Model::NOT_DRAWABLE) == 0)) {
            best = d;
            bestIndex = i;
        }
    }
    if (bestIndex < 0 || !(best < double(m_result.sqr_distance)))
        return;
    const std::size_t i = std::size_t(bestIndex);
    m_result.item = item;
    m_result.element_index = std::int32_t(bestIndex);
    // A cloud has no parts: an earlier candidate's part must not survive.
    m_result.part_index = -1;
    m_result.sqr_distance = float(best);
    m_result.point = cloud->safeLocalToGlobal(Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
}

// click_3d_blueprint_camera_visitor

click_3d_blueprint_camera_visitor::click_3d_blueprint_camera_visitor(const Vector3d& point)
    : m_point(point)
{ }

click_3d_blueprint_camera_visitor::~click_3d_blueprint_camera_visitor() = default;

void click_3d_blueprint_camera_visitor::traversePreOrder(TreeItem* root)
{
    ItemVisitor::traversePreOrder(root);
}

namespace {

// Closest point to l on a disc of radius 0.3 around the y axis, lying in the plane y = -1.5 of the
// camera's local frame. Outside the radius x and z are scaled back to the rim: l = (3, 0, 4) has
// r2 = 25 and s = 0.06, which gives (0.18, -1.5, 0.24).
Vector3d blueprint_disc_point(const Vector3d& l)
{
    const double r2 = l.x() * l.x() + l.z() * l.z();
    // 0.09 is the squared radius. Points within it are projected straight onto the plane, and this
    // branch also keeps r2 = 0 away from the division below.
    if (r2 <= 0.09)
        return { l.x(), -1.5, l.z() };
    const double s = 0.3 / std::sqrt(r2);
    return { s * l.x(), -1.5, s * l.z() };
}

} // namespace

// Gathers checked cameras, then tests each against its disc.
void click_3d_blueprint_camera_visitor::visit(BlueprintCameraItem* item)
{
    W5Entity* camera = item->getEntity();
    if (camera == nullptr)
        return;
    if (!m_refining) {
        if (item->checkState() != Qt::Checked)
            return;
        visited_item v;
        v.item = item;
        v.local_point = camera->safeGlobalToLocal(m_point);
        // This is the exact distance to the disc rather than a bound from a box, so sorting alone
        // already puts the nearest camera first.
        v.bbox_sqr_dist = (v.local_point - blueprint_disc_point(v.local_point)).squaredNorm();
        m_visited_items.push_back(v);
        return;
    }
    const Vector3d& l = m_visited_items[m_current].local_point;
    const Vector3d c = blueprint_disc_point(l);
    const double d = (l - c).squaredNorm();
    if (!(d < double(m_result.sqr_distance)))
        return;
    m_result.item = item;
    m_result.sqr_distance = float(d);
    m_result.point = camera->safeLocalToGlobal(c);
    m_result.element_index = -1;
    m_result.part_index = -1;
}

// Second pass, to be run once after the walk, as in click_3d_visitor.
void click_3d_blueprint_camera_visitor::compute_result()
{
    m_refining = true;
    refine_candidates(this, m_visited_items, m_current, m_result);
}

// display_click_3d_visitor

display_click_3d_visitor::display_click_3d_visitor(
    const item_3d_query_result& result, const QString& searchTime, const Vector3d& ucsPoint, pick_purpose purpose)
    : m_result(result)
    , m_search_time(searchTime)
    , m_ucs_point(ucsPoint)
    , m_purpose(purpose)
{ }

display_click_3d_visitor::~display_click_3d_visitor() = default;

// Formats the point handed to the constructor, not m_result.point. The entity contributes only its
// UTM zone; without one, the zone of a default pose is used.
QString display_click_3d_visitor::coordinates(const W5Entity* entity) const
{
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const auto zone = entity != nullptr ? entity->getModelView().getUTMZone() : zk::Pose().getUTMZone();
    return units->to_current_cs_localized(m_ucs_point, zone);
}

// The searches work on squared distances throughout; the root is taken only here, for display.
QString display_click_3d_visitor::distance() const
{
    return UnitsOfMeasure::instance()->format_length_suf_localized(std::sqrt(double(m_result.sqr_distance)));
}

// Chooses between two texts that the caller has already built. For a measurement the subject is
// placed in a common sentence, such as "Measure point snapped to point 12 of cloud a, ...";
// otherwise the annotation is logged as it is and the subject is ignored.
void display_click_3d_visitor::report(const QString& annotation, const QString& subject, const W5Entity* entity) const
{
    // The search time carries its own unit ("0.004 s", "1 min 2.0 s").
    const QString text = m_purpose == pick_purpose::measure
        ? tr("Measure point snapped to %1, with coordinates %2. Search took %3. Distance picked point -> real "
             "point: %4.")
              .arg(subject, coordinates(entity), m_search_time, distance())
        : annotation;
    ZK_GFX_LOG_USER(log_info, "{}", text.toStdString());
}

// The numbers are filled in first and the strings together in one arg call. That call replaces its
// markers in a single pass, so a "%1" inside an item name is not taken for a marker. The other
// visits keep to this order.
void display_click_3d_visitor::visit(CrossSectionItem* item)
{
    const W5Entity* entity = entity_of(item);
    report(tr("Annotated segment %1 of string %2 of cross section %3, with global coordinates %4. Search took %5. "
              "Distance picked point -> real point: %6.")
               .arg(m_result.element_index)
               .arg(m_result.part_index)
               .arg(item->name(), coordinates(entity), m_search_time, distance()),
        tr("segment %1 of string %2 of cross section %3")
            .arg(m_result.element_index)
            .arg(m_result.part_index)
            .arg(item->name()),
        entity);
}

void display_click_3d_visitor::visit(PolyLineItem* item)
{
    const W5Entity* entity = entity_of(item);
    report(tr("Annotated segment %1 of string %2 of polyline %3, with global coordinates %4. Search took %5. "
              "Distance picked point -> real point: %6.")
               .arg(m_result.element_index)
               .arg(m_result.part_index)
               .arg(item->name(), coordinates(entity), m_search_time, distance()),
        tr("segment %1 of string %2 of polyline %3").arg(m_result.element_index).arg(m_result.part_index).arg(item->name()),
        entity);
}

void display_click_3d_visitor::visit(GeometricShapeItem* item)
{
    GeometricShape* shape = item->geometricShape();
    // The run-time class name tells the user which kind of shape was hit. A null shape leaves it
    // empty, and coordinates then falls back to the default zone.
    const QString className = shape != nullptr ? QString::fromLatin1(shape->metaObject()->className()) : QString();
    report(tr("The clicked point has global coordinates %1, and it belongs to the %2 \"%3\". Search took %4. "
              "Distance picked point -> real point: %5.")
               .arg(coordinates(shape), className, item->name(), m_search_time, distance()),
        tr("the %1 \"%2\"").arg(className, item->name()), shape);
}

void display_click_3d_visitor::visit(OrthophotoItem* item)
{
    const W5Entity* entity = entity_of(item);
    report(tr("The clicked orthophoto %1 has global coordinates %2. Search took %3. Distance picked point -> real "
              "point: %4.")
               .arg(item->name(), coordinates(entity), m_search_time, distance()),
        tr("orthophoto %1").arg(item->name()), entity);
}

void display_click_3d_visitor::visit(TriangleMeshesItem* item)
{
    // The mesh is named by its file instead of its item name; a null pointer leaves the name
    // empty.
    TriangleMeshes* meshes = item->getTriangleMeshes();
    const QString file = meshes != nullptr ? W5File::getFilename(meshes->getFilePath()) : QString();
    report(tr("Annotated triangle %1 of mesh %2, with UCS coordinates %3. Search took %4. Distance picked point -> "
              "real point: %5.")
               .arg(m_result.element_index)
               .arg(file, coordinates(meshes), m_search_time, distance()),
        tr("triangle %1 of mesh %2").arg(m_result.element_index).arg(file), meshes);
}

void display_click_3d_visitor::visit(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item->getUpc();
    const QString file = cloud != nullptr ? W5File::getFilename(cloud->getFilePath()) : QString();
    report(tr("Annotated point %1 of cloud %2, with global coordinates %3. Search took %4. Distance picked point -> "
              "real point: %5.")
               .arg(m_result.element_index)
               .arg(file, coordinates(cloud), m_search_time, distance()),
        tr("point %1 of cloud %2").arg(m_result.element_index).arg(file), cloud);
}

// click_query

template <class Visitor>
void click_query::traverse(Visitor& visitor) const
{
    // If the manipulator, screen or renderer is missing, the visitor gathers nothing and its
    // result keeps a null item, which the queries treat as a miss.
    interacting_screen* screen = m_manipulator != nullptr ? m_manipulator->scene() : nullptr;
    gl_renderer* renderer = screen != nullptr ? screen->renderer() : nullptr;
    if (renderer == nullptr)
        return;
    // With a tree model the whole tree is walked from its root. Without one, the items known to
    // the renderer are handed over one by one.
    if (TreeItemModel* model = renderer->tree_item_model(); model != nullptr && model->root() != nullptr)
        visitor.traversePreOrder(model->root());
    else
        for (TreeItem* item : renderer->items_set())
            visitor.processNode(item);
}

// Full query: gather, refine, add the colour layer value, log. The returned point is global, and
// on a miss it is the input point with a null item, so callers can tell the two cases apart by
// item.
item_3d_query_result click_query::item_3d_query(const Vector3d& global, pick_purpose purpose) const
{
    W5Stopwatch watch;
    watch.start();
    click_3d_visitor visitor(global);
    traverse(visitor);
    visitor.compute_result();
    item_3d_query_result result = visitor.result();
    // Stopped before the report is built, so the logged time covers the walk and the refinement
    // only.
    watch.stop();
    if (result.item == nullptr) {
        result.point = global;
        return result;
    }
    Vector3d ucsPoint = result.point;
    // No null checks are needed on this path: a hit means that traverse already got through
    // manipulator, screen and renderer.
    interacting_screen* screen = m_manipulator->scene();
    // The current UCS affects only the logged coordinates. Without one, the message shows the
    // global point.
    if (TreeItemModel* model = screen->renderer()->tree_item_model(); model != nullptr)
        if (UCSItem* ucsItem = model->get_current_ucs(); ucsItem != nullptr && ucsItem->getUCS() != nullptr)
            ucsPoint = ucsItem->getUCS()->safeGlobalToLocal(result.point);
    if (auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(result.item)) {
        if (ColorType* layer = cloudItem->getCurrentColorType(); layer != nullptr && layer->is_data_loaded()) {
            result.attribute_value = layer_value_text(*layer, std::uint32_t(result.element_index));
            // The name is set only along with a value, so a layer too short for this point leaves
            // both fields untouched.
            if (!result.attribute_value.isEmpty())
                result.attribute_name = layer->getColorName();
        }
    }
    display_click_3d_visitor display(result, watch.elapsedTimeString(), ucsPoint, purpose);
    // Dispatches on the type of the hit item, which selects the wording of the message.
    display.processNode(result.item);
    return result;
}

// Blueprint cameras get the first chance, and an ordinary query follows if none is close enough. A
// camera hit is returned directly, without a log message or an attribute lookup.
item_3d_query_result click_query::blueprint_camera_query(const Vector3d& global) const
{
    click_3d_blueprint_camera_visitor visitor(global);
    traverse(visitor);
    visitor.compute_result();
    // The limit applies to the squared distance, so it is about 0.42 in length: a camera at 0.4
    // (squared 0.16) is taken, one at 0.5 (squared 0.25) is not.
    if (visitor.result().item != nullptr && visitor.result().sqr_distance < 0.18f)
        return visitor.result();
    return item_3d_query(global);
}

} // namespace zk::graphics
