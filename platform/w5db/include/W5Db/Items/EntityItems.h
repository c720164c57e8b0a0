#pragma once

#include <QPointer>

#include <cstdint>

#include <W5Db/Rendering.h>
#include <W5Db/Techniques.h>
#include <W5Db/TreeItem.h>

#include <Eigen/Geometry>

#include <QColor>
#include <QImage>

#include <memory>

class W5Entity;

// An item drawn in the 3D view, with an optional label.
class W5DB_EXPORT DrawableItem : public TreeItem
{
    Q_OBJECT
public:
    explicit DrawableItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    bool getDrawAnnotation() const { return m_drawAnnotation; }
    void setDrawAnnotation(bool draw);
    // A random colour at creation; identifies the item in picking and labels.
    QColor getColorID() const { return m_colorID; }
    void setColorID(const QColor& color);
    // Resources of the item's label; owned, replaced ones go to the trash bin.
    zk::db::rendering_resources* annotation_rendering_resources() const { return m_annotationResources.get(); }
    void set_annotation_rendering_resources(zk::db::rendering_resources* resources);
    // Draws the label as a screen-aligned sprite; made on first use.
    zk::db::material& annotation_material();
    // The label: the item's name on a rounded box in its identifier colour.
    QImage annotationImage() const;
    // Global position the label is anchored at; the origin for items without an entity.
    virtual Eigen::Vector3d spritePosition() const;

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    bool m_drawAnnotation = false;
    QColor m_colorID;
    zk::db::rendering_resources_slot m_annotationResources;
    std::unique_ptr<zk::db::material> m_annotationMaterial;
};

// An item whose object is placed in space (a W5Entity).
class W5DB_EXPORT EntityItem : public DrawableItem
{
    Q_OBJECT
public:
    explicit EntityItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    W5Entity* getEntity() const;
    // The entity's local bounding box; empty without an entity.
    Eigen::AlignedBox3d getBoundingBox() const;
    // The centre of the entity's global box.
    Eigen::Vector3d spritePosition() const override;
    bool getDrawCoordinateFrame() const { return m_drawCoordinateFrame; }
    void setDrawCoordinateFrame(bool draw);
    zk::db::rendering_resources* bounding_box_rendering_resources() const { return m_boxResources.get(); }
    void set_bounding_box_rendering_resources(zk::db::rendering_resources* resources);
    // The box's material, made on first use.
    zk::db::bounding_box_material& bbox_material();

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    bool m_drawCoordinateFrame = false;
    zk::db::rendering_resources_slot m_boxResources;
    std::unique_ptr<zk::db::bounding_box_material> m_bboxMaterial;
};

class IndexedMesh;

// One sub-mesh of a TriangleMeshesItem's meshes. The sub-mesh belongs to the meshes, not to the item,
// so the item holds it without owning it (its getObject() is null).
class W5DB_EXPORT IndexedMeshItem : public TreeItem
{
    Q_OBJECT
public:
    // object: the IndexedMesh shown, or null.
    explicit IndexedMeshItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    IndexedMesh* getIndexedMesh() const;
    // 0 without a sub-mesh.
    std::uint32_t getNumTriangles() const;

private:
    QPointer<IndexedMesh> m_mesh;
};
