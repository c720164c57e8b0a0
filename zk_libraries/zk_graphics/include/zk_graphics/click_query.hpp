#pragma once
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/ItemVisitor.h>

#include <Eigen/Core>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

class ColorType;
class DrawableItem;
class W5Entity;

namespace zk::graphics {

// A candidate of the first pass: the item, the squared distance from the query point to its local
// bounding box and the query point in its local frame.
struct visited_item
{
    TreeItem* item = nullptr;
    double bbox_sqr_dist = 0.0;
    Eigen::Vector3d local_point = Eigen::Vector3d::Zero();
};

// The element nearest to a global point among loaded, checked clouds, meshes, polylines, cross
// sections, shapes and orthophotos. The first pass gathers candidates with their box distances;
// compute_result refines them nearest box first and stops at the first box that is not nearer than
// the best exact distance.
class ZK_GRAPHICS_EXPORT click_3d_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    explicit click_3d_visitor(const Eigen::Vector3d& point);
    ~click_3d_visitor() override;

    void traversePreOrder(TreeItem* root);
    void visit(CrossSectionItem* item) override;
    void visit(GeometricShapeItem* item) override;
    void visit(PolyLineItem* item) override;
    void visit(OrthophotoItem* item) override;
    void visit(TriangleMeshesItem* item) override;
    void visit(UnstructuredPointCloudItem* item) override;

    void compute_result();
    const item_3d_query_result& result() const { return m_result; }
    const std::vector<visited_item>& visited_items() const { return m_visited_items; }
    // How many candidates the last compute_result refined.
    std::size_t refined_count() const { return m_refined; }

private:
    void gather(TreeItem* item, const W5Entity* entity);
    void compute(TreeItem* item, const std::vector<std::vector<Eigen::Vector3d>>& strings, const W5Entity* entity);

    std::vector<visited_item> m_visited_items;
    Eigen::Vector3d m_point;
    item_3d_query_result m_result;
    bool m_refining = false;
    std::size_t m_current = 0;
    std::size_t m_refined = 0;
};

// The blueprint camera whose pick disc (radius 0.3, 1.5 below the camera along its y axis) is
// nearest to a global point.
class ZK_GRAPHICS_EXPORT click_3d_blueprint_camera_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    explicit click_3d_blueprint_camera_visitor(const Eigen::Vector3d& point);
    ~click_3d_blueprint_camera_visitor() override;

    void traversePreOrder(TreeItem* root);
    void visit(BlueprintCameraItem* item) override;
    void compute_result();
    const item_3d_query_result& result() const { return m_result; }

private:
    std::vector<visited_item> m_visited_items;
    Eigen::Vector3d m_point;
    item_3d_query_result m_result;
    bool m_refining = false;
    std::size_t m_current = 0;
};

// Logs what a query hit, for the user too.
class ZK_GRAPHICS_EXPORT display_click_3d_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    display_click_3d_visitor(const item_3d_query_result& result, const QString& searchTime, const Eigen::Vector3d& ucsPoint,
        pick_purpose purpose = pick_purpose::annotation);
    ~display_click_3d_visitor() override;

    void visit(CrossSectionItem* item) override;
    void visit(GeometricShapeItem* item) override;
    void visit(PolyLineItem* item) override;
    void visit(OrthophotoItem* item) override;
    void visit(TriangleMeshesItem* item) override;
    void visit(UnstructuredPointCloudItem* item) override;

private:
    QString coordinates(const W5Entity* entity) const;
    QString distance() const;
    // Logs the annotation's text, or for a measure's pick what it snapped to (subject) where.
    void report(const QString& annotation, const QString& subject, const W5Entity* entity) const;

    item_3d_query_result m_result;
    QString m_search_time;
    Eigen::Vector3d m_ucs_point;
    pick_purpose m_purpose;
};

// The item queries of one manipulator.
class ZK_GRAPHICS_EXPORT click_query
{
public:
    explicit click_query(const manipulator_3d* manipulator)
        : m_manipulator(manipulator)
    { }
    item_3d_query_result item_3d_query(const Eigen::Vector3d& global,
        pick_purpose purpose = pick_purpose::annotation) const;
    item_3d_query_result blueprint_camera_query(const Eigen::Vector3d& global) const;

private:
    template <class Visitor>
    void traverse(Visitor& visitor) const;

    const manipulator_3d* m_manipulator;
};

// The text of point i of a colour layer; empty when the layer holds no resident values.
ZK_GRAPHICS_EXPORT QString layer_value_text(const ::ColorType& layer, std::uint32_t i);

} // namespace zk::graphics
