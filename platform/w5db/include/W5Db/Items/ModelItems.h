#pragma once

#include <W5Db/Items/EntityItems.h>

class Model;
class UnstructuredPointCloud;
class GridPointCloud;
class ColorType;
class TriangleMeshes;

// An item whose object is a file-backed model. Data operations delegate to the model.
class W5TargetItem;
class GroupItem;

class W5DB_EXPORT ModelItem : public EntityItem
{
    Q_OBJECT
public:
    explicit ModelItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    Model* getModel() const;
    // Status Loaded and check state Checked.
    bool isLoadedAndChecked() const;
    virtual int getPointSize() const { return m_pointSize; }
    // Clamped to 1..10.
    virtual void setPointSize(int size);

    bool load() override;
    void unload() override;
    // Model::save(false); nothing to do (and true) when nothing is modified.
    bool save() override;

    // Set by the project reader when the model's file was missing: the item stays so that the user
    // can remove it, loading fails with a message and the model is never saved over the missing file.
    bool isFileMissing() const { return m_fileMissing; }

    // The target items under the item's "Targets" group child.
    QList<W5TargetItem*> targetList() const;
    // Rebuilds the target items from the model's targets when recreate is set or their number differs,
    // and gives them state.
    void updateTargetItems(bool recreate, Qt::CheckState state);
    void setTargetsGroupChecked(Qt::CheckState state);

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    friend class TreeItemModel;
    int m_pointSize = 2;
    bool m_fileMissing = false;
};

class W5DB_EXPORT UnstructuredPointCloudItem : public ModelItem
{
    Q_OBJECT
public:
    explicit UnstructuredPointCloudItem(UnstructuredPointCloud* cloud, TreeItem* parent = nullptr);
    explicit UnstructuredPointCloudItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    UnstructuredPointCloud* getUpc() const;
    int getSubsampling() const { return m_subsampling; }
    // Values below 1 become 1.
    void setSubsampling(int subsampling);
    // The displayed attribute layer, -1 for none.
    int getCurrentColor() const { return m_currentColor; }
    void setCurrentColor(int index);
    // Null when no layer is displayed or the index is out of range.
    ColorType* getCurrentColorType() const;
    // The layer a cloud shows when it joins a project: its first 8-bit colour layer, else its first
    // one-value layer (neither normals nor radii); -1 when it has neither.
    static int defaultColorLayer(const UnstructuredPointCloud* cloud);
    bool splat_rendering_enabled() const { return m_splats; }
    void set_splat_rendering_enabled(bool enabled, bool ortho);
    bool splat_rendering_ortho_mode() const { return m_splatsOrtho; }
    void set_splat_rendering_ortho_mode(bool ortho);
    bool draw_normals() const { return m_drawNormals; }
    virtual void set_draw_normals(bool draw);
    bool hide_backfacing_points() const { return m_hideBackfacing; }
    void set_hide_backfacing_points(bool hide);

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    int m_subsampling = 1;
    int m_currentColor = -1;
    bool m_splats = false;
    bool m_splatsOrtho = false;
    bool m_drawNormals = false;
    bool m_hideBackfacing = false;

protected:
    std::unique_ptr<zk::db::material> createMaterial() const override;
};

class W5DB_EXPORT GridPointCloudItem : public UnstructuredPointCloudItem
{
    Q_OBJECT
public:
    explicit GridPointCloudItem(GridPointCloud* grid, TreeItem* parent = nullptr);
    explicit GridPointCloudItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    GridPointCloud* getGpc() const;
};

// Has one IndexedMeshItem child per sub-mesh, made from the description when the item is made.
class W5DB_EXPORT TriangleMeshesItem : public ModelItem
{
    Q_OBJECT
public:
    explicit TriangleMeshesItem(TriangleMeshes* meshes, TreeItem* parent = nullptr);
    explicit TriangleMeshesItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    TriangleMeshes* getTriangleMeshes() const;
    bool draw_normals() const { return m_drawNormals; }
    virtual void set_draw_normals(bool draw);
    bool getDrawTexture() const { return m_drawTexture; }
    void setDrawTexture(bool draw);

    // After a load: a sub-mesh item for every sub-mesh that has none.
    bool load() override;

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    void addMeshItems();

    bool m_drawNormals = false;
    bool m_drawTexture = true;

protected:
    std::unique_ptr<zk::db::material> createMaterial() const override;
};
