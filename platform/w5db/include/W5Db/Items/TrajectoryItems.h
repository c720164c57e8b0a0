#pragma once

#include <W5Db/Items/EntityItems.h>

#include <QList>

#include <memory>

class AmbrelSurvey;
class AmbrelSurveyLayer;
class AmbrelTrajectory;
class Flythrough;
class AmbrelSurveyLayerItem;
class AmbrelSurveyTag_GroupItem;
class BlueprintCameraItem;
class OrthoblueprintItem;
class UnstructuredPointCloudItem;

class W5DB_EXPORT FlythroughItem : public EntityItem
{
    Q_OBJECT
public:
    explicit FlythroughItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;
    // Null when the item holds no flythrough.
    Flythrough* getFlythrough() const;
    // Sampling step of the drawn path.
    double interpolation() const { return m_interpolation; }
    void setInterpolation(double step);
    // Writes the flythrough to its file (the project gives it one on its first save).
    bool save() override;

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    double m_interpolation = 1.0;
};

class W5DB_EXPORT AmbrelTrajectoryItem : public FlythroughItem
{
    Q_OBJECT
public:
    explicit AmbrelTrajectoryItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    ~AmbrelTrajectoryItem() override;
    void accept(ItemVisitor* visitor) override;

    AmbrelTrajectory* getAmbrelTrajectory() const;
    bool hasStreamingCamera() const;
    // Direct children, in order.
    QList<BlueprintCameraItem*> blueprintCameras() const;
    // The nearest stream timestamp; t itself without a stream.
    double nearestTrajectoryCameraTimestamp(double t) const;
    // With a camera stream: the stream's frame nearest to t as a camera item of this trajectory's
    // own, outside the project tree, its image decoded and its camera time the frame's time; valid
    // until the next call, null when the frame cannot be decoded. Without a stream: the blueprint
    // camera whose camera time is nearest to t; null without one.
    BlueprintCameraItem* trajectoryCamera(double t) const;
    // A new camera item of the stream frame nearest to time, its image written as JPEG into the
    // project's images folder, added under parent (GUI thread); null without a frame or project.
    // The single-shot one also records the frame's time.
    TreeItem* clone_as_singleshot_camera(double time, TreeItem* parent);
    TreeItem* clone_as_spherical_camera(double time, TreeItem* parent);

private:
    TreeItem* cloneFrame(double time, TreeItem* parent, bool recordTime);

    mutable std::unique_ptr<BlueprintCameraItem> m_streamFrame;
};

class W5DB_EXPORT AmbrelSurveyItem : public EntityItem
{
    Q_OBJECT
public:
    explicit AmbrelSurveyItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    AmbrelSurvey* getSurvey() const;
    // The survey's own cloud items below it, in tree order: the clouds below another cloud (the 3D
    // panoramas made from its cameras) are not the survey's.
    QList<UnstructuredPointCloudItem*> clouds() const;
    // The trajectory item below that cloud item; null when none.
    AmbrelTrajectoryItem* trajectoryFlythrough(UnstructuredPointCloudItem* cloud) const;
    QList<BlueprintCameraItem*> blueprintCameras(UnstructuredPointCloudItem* cloud) const;

    // Layer items mirror the survey's layers, in index order.
    QList<AmbrelSurveyLayerItem*> layers() const;
    AmbrelSurveyLayerItem* defaultLayer() const;
    AmbrelSurveyLayerItem* createLayer();
    bool removeLayer(int index);
    // By the layer's blueprint id; null when it has none or the blueprint is gone.
    OrthoblueprintItem* blueprint(AmbrelSurveyLayerItem* layer) const;

    void setEditing(bool editing);
    bool isEditing() const { return m_editing; }
    // The union of the clouds' global boxes in the survey frame becomes the survey's box.
    void recomputeBoundingBox();
    // The tag group child; made when missing.
    AmbrelSurveyTag_GroupItem* tagGroup();

private:
    bool m_editing = false;
};

class W5DB_EXPORT AmbrelSurveyLayerItem : public DrawableItem
{
    Q_OBJECT
public:
    explicit AmbrelSurveyLayerItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    // The layer of the parent survey with this item's index.
    AmbrelSurveyLayer* getLayer() const;
    int index() const;
    bool is_default() const { return index() == 0; }
    quint32 blueprint_id() const { return m_blueprintId; }
    void set_blueprint_id(quint32 id);
    // A name given by the user rather than the default "Layer <index>".
    bool has_custom_name() const;
    bool is_editing() const { return m_editing; }
    void set_editing(bool editing);
    bool is_displayed() const { return checkState() == Qt::Checked; }
    // Slab colour from the colour id with alpha 0.3.
    void update_material();
    QColor slabColor() const;

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    int m_index = 0;
    quint32 m_blueprintId = 0;
    bool m_editing = false;
};
