#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/ItemVisitor.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>
#include <initializer_list>
#include <memory>

class QOpenGLFunctions_3_3_Core;
class QString;
namespace zk::db {
class material;
}

namespace zk::graphics {

// A camera's surface built on the CPU before upload: positions, triangles and outline lines.
struct ZK_GRAPHICS_EXPORT shape_mesh
{
    std::vector<Eigen::Vector3f> vertices;
    std::vector<std::uint32_t> triangles;
    std::vector<std::uint32_t> lines;
    bool open_around = false;
    bool open_vertically = false;
};

// The lines of a UCS grid in its XY plane at z = 0, two points each: the multiples of the step
// strictly above the lower borders up to the upper ones. A step finer than a thousandth of an
// extent becomes a hundredth of it, each change reported with the item's name.
ZK_GRAPHICS_EXPORT std::vector<Eigen::Vector3f> make_ucs_grid(
    double xmin, double ymin, double xmax, double ymax, double step, const QString& name);

// The band of a cylinder camera between two angles (radians): 65 columns of two vertices.
ZK_GRAPHICS_EXPORT shape_mesh make_cylinder_band(double start, double end, double radius, double height);
// A sphere sector: 33 latitude rings of 65 longitude samples (radians).
ZK_GRAPHICS_EXPORT shape_mesh make_sphere_geometry(
    double latitude_start, double latitude_end, double longitude_start, double longitude_end, double radius);
// Appends b to a; the corner lines join the near and far surfaces where a is open.
ZK_GRAPHICS_EXPORT void merge_cylinder_meshes(shape_mesh& a, const shape_mesh& b);
ZK_GRAPHICS_EXPORT void merge_sphere_meshes(shape_mesh& a, const shape_mesh& b);

class deferred_points_loader;
class gl_geometry;
class gl_renderer;
class gl_rendering_resources;

// Creates and refreshes the GPU resources of the items a renderer draws, following the items'
// dirty-geometry and dirty-attributes flags. Lives for one update.
class ZK_GRAPHICS_EXPORT gl_update_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    explicit gl_update_visitor(gl_renderer* renderer);
    ~gl_update_visitor() override;

    void processNode(TreeItem* node) override;
    // The base traversal, then one loading step.
    void traversePreOrder(TreeItem* root);
    // Gives back the chunks the loader no longer wants, then uploads one chunk (deferred loading)
    // or every pending chunk.
    void load_points();

    using ItemVisitor::visit;
    void visit(UnstructuredPointCloudItem* item) override;
    void visit(TriangleMeshesItem* item) override;
    void visit(SphereItem* item) override;
    void visit(PointShapeItem* item) override;
    void visit(W5TargetItem* item) override;
    void visit(PlaneItem* item) override;
    void visit(CylinderItem* item) override;
    void visit(ConeItem* item) override;
    void visit(CircleItem* item) override;
    void visit(PolyLineItem* item) override;
    void visit(UCSItem* item) override;
    void visit(CrossSectionItem* item) override;
    void visit(CameraItem* item) override;
    void visit(CylinderCameraItem* item) override;
    void visit(SphereCameraItem* item) override;
    void visit(BlueprintCameraItem* item) override;
    void visit(FlythroughItem* item) override;
    void visit(AmbrelTrajectoryItem* item) override;
    void visit(AmbrelSurveyItem* item) override;
    void visit(AmbrelSurveyLayerItem* item) override;
    void visit(OrthophotoItem* item) override;
    void visit(AnnotationItem* item) override;
    // Measures: lines in the measure's plane with pointer and label sprites, angles and segments.
    void visit(LinearDistance2DItem* item) override;
    void visit(AlignedDistance2DItem* item) override;
    void visit(AngularDistance2DItem* item) override;
    void visit(AreaMeasure2DItem* item) override;
    void visit(DepthMeasure2DItem* item) override;
    void visit(AngleItem* item) override;
    void visit(SegmentShapeItem* item) override;
    void visit(Distance3DItem* item) override;

    void load_single_points_buffer();
    void unload_unneeded_point_buffers();

    // The bounding box of an entity: the unit wire cube placed on the entity's local box.
    void update_bounding_box(EntityItem* item);
    void update_annotation(DrawableItem* item);

private:
    void visit_polyline(TreeItem* item);
    // Cylinder and sphere cameras: the projector surfaces and the frustum lines.
    void visit_panoramic_camera(CameraItem* item, int projector_type, const shape_mesh& both,
        const shape_mesh& third, const Eigen::Matrix4d& eye_coordinates);
    // Shape items: new resources holding the geometries on dirty geometry, the entity transform
    // and the compiled material on dirty attributes. Null when the item has no resources.
    gl_rendering_resources* rebuild_shape(EntityItem* item, std::int32_t category,
        std::initializer_list<std::shared_ptr<gl_geometry>> geometries, unsigned mask,
        const std::function<void(zk::db::material&)>& dimensions);
    void compile_into(gl_rendering_resources& resources, zk::db::material& material, unsigned mask);
    // The steps every 2D measure shares once its kind has placed its geometry and sprites.
    void finish_measure(Distance2DItem* item, gl_rendering_resources& resources, const Eigen::Matrix4d& first,
        std::size_t label);
    // Category-2 line resources on dirty geometry, the entity transform and mask 1 on dirty attributes.
    gl_rendering_resources* rebuild_lines(EntityItem* item, const std::function<void(gl_rendering_resources&)>& fill);

    deferred_points_loader* m_loader;
    gl_renderer* m_renderer;
    QOpenGLFunctions_3_3_Core* m_functions;
};

} // namespace zk::graphics
