// Backpack survey items: surveys with their layers and tag group, trajectories with their camera
// stream, the stream's blueprint cameras, annotations.

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/File.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>

#include <QCoreApplication>
#include <QDomElement>
#include <QFileInfo>

#include <cmath>
#include <functional>
#include <limits>

namespace ambrel_items {
double finite_or(const QDomElement& e, const QString& name, double fallback)
{
    bool ok = false;
    const double v = e.attribute(name).toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

// Also the yardstick of has_custom_name: a layer item counts as unnamed while its name equals this
// text for its index, so both must go through this function.
QString default_layer_name(int index)
{
    return QCoreApplication::translate("AmbrelSurveyLayerItem", "Layer %1").arg(index);
}

// Direct and deeper children of a class, in tree order.
template<class T>
void collect(const TreeItem* item, QList<T*>& out)
{
    // A match is appended before its own children are searched, and the search goes on below
    // matches too. The first entry of out is therefore the first match in tree order, which
    // trajectoryFlythrough relies on.
    for (TreeItem* child : item->childItems()) {
        if (auto* typed = qobject_cast<T*>(child))
            out.append(typed);
        collect(child, out);
    }
}

// Being edited is how an item is drawn and listed, not a change of the project.
template<class Notify> void without_project_change(TreeItemModel* model, Notify notify)
{
    // The flag is read before notify runs, because the notification may mark the project as
    // modified. A project that already had unsaved changes keeps its flag; only a clean one is set
    // back. Without a model just the notification runs.
    const bool wasModified = model && model->isProjectModified();
    notify();
    if (model && !wasModified)
        model->setProjectModified(false);
}
} // namespace ambrel_items

// Flythroughs

void FlythroughItem::setInterpolation(double step)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with zero and negative steps. Infinity passes that test and needs the second one.
    if (!(step > 0) || !std::isfinite(step))
        return;
    m_interpolation = step;
    set_dirty_geometry(true);
    notifyDataChanged({});
}

bool FlythroughItem::save()
{
    // Without a flythrough object this reports failure, not success.
    Flythrough* f = getFlythrough();
    return f && f->save(false);
}

void FlythroughItem::writeNode(QDomElement& properties) const
{
    EntityItem::writeNode(properties);
    // 17 significant digits are enough for a double to come back from the text unchanged.
    properties.setAttribute(QStringLiteral("interpolation"), QString::number(m_interpolation, 'g', 17));
}

void FlythroughItem::parseNode(const QDomElement& properties)
{
    EntityItem::parseNode(properties);
    // The current step doubles as the fallback, so an unreadable value leaves it as it was. Zero
    // and negative steps are finite and are filtered out below, which keeps the rule of
    // setInterpolation.
    const double step = ambrel_items::finite_or(properties, QStringLiteral("interpolation"), m_interpolation);
    if (step > 0)
        m_interpolation = step;
}

AmbrelTrajectory* AmbrelTrajectoryItem::getAmbrelTrajectory() const
{
    return qobject_cast<AmbrelTrajectory*>(getObject());
}

bool AmbrelTrajectoryItem::hasStreamingCamera() const
{
    const AmbrelTrajectory* t = getAmbrelTrajectory();
    return t && t->hasStreamingCamera();
}

QList<BlueprintCameraItem*> AmbrelTrajectoryItem::blueprintCameras() const
{
    QList<BlueprintCameraItem*> cameras;
    for (TreeItem* child : childItems())
        if (auto* camera = qobject_cast<BlueprintCameraItem*>(child))
            cameras.append(camera);
    return cameras;
}

// Returns t itself when there is no trajectory or the camera has no frames, so a caller cannot
// tell from the result alone that nothing was found.
double AmbrelTrajectoryItem::nearestTrajectoryCameraTimestamp(double t) const
{
    const AmbrelTrajectory* trajectory = getAmbrelTrajectory();
    if (!trajectory)
        return t;
    const std::vector<double> times = trajectory->streamingCameraTimestamps();
    if (times.empty())
        return t;
    // Binary search for the first frame time not below t; it needs the timestamps in ascending
    // order. The two checks after it handle a t outside the range, where one neighbour does not
    // exist and must not be dereferenced.
    const auto it = std::lower_bound(times.begin(), times.end(), t);
    if (it == times.begin())
        return times.front();
    if (it == times.end())
        return times.back();
    // Compares the gaps to both neighbours, a tie going to the earlier frame. With frames at 1.0
    // and 2.0, t = 1.5 gives 0.5 <= 0.5 and returns 1.0, while t = 1.6 returns 2.0.
    return t - *(it - 1) <= *it - t ? *(it - 1) : *it;
}

// Destroys m_streamFrame with it, so a streaming frame obtained from trajectoryCamera must not be
// used after its trajectory item is gone.
AmbrelTrajectoryItem::~AmbrelTrajectoryItem() = default;

// The result stays owned by this item or the tree. For a streaming camera it is a single cached
// frame outside the tree, which the next call for another time replaces and deletes, so callers
// must not keep the pointer. To keep a frame, use the clone methods.
BlueprintCameraItem* AmbrelTrajectoryItem::trajectoryCamera(double t) const
{
    // A streaming camera's frames are its cameras: the nearest one, not a single shot nearby.
    if (const AmbrelTrajectory* trajectory = getAmbrelTrajectory(); trajectory && trajectory->hasStreamingCamera()) {
        // The requested time is snapped to a frame time first, so that different values of t
        // falling on the same frame share the cached item.
        const double at = nearestTrajectoryCameraTimestamp(t);
        const SphereCamera* kept = m_streamFrame ? m_streamFrame->getTypedCamera() : nullptr;
        // The projector lets the image go once it has taken it: a frame shown again is decoded again.
        if (kept && m_streamFrame->cameraTime() == at && kept->getImage().isLoaded())
            return m_streamFrame.get();
        double frameTime = 0;
        std::unique_ptr<SphereCamera> camera(trajectory->createStreamingCameraFrame(t, &frameTime));
        if (!camera) {
            // Dropping the old frame keeps the cache from holding a picture of another time;
            // pointers to it handed out earlier end here.
            m_streamFrame.reset();
            return nullptr;
        }
        auto frame = std::make_unique<BlueprintCameraItem>(camera.release());
        frame->setName(frame->getCamera()->name());
        frame->setRecordedTime(frameTime);
        m_streamFrame = std::move(frame);
        return m_streamFrame.get();
    }
    BlueprintCameraItem* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (BlueprintCameraItem* camera : blueprintCameras()) {
        const double d = std::abs(camera->cameraTime() - t);
        // The strict comparison lets the first camera in child order win a tie. Starting from
        // infinity, any finite distance beats it; without cameras the result is null.
        if (d < bestDistance) {
            bestDistance = d;
            best = camera;
        }
    }
    return best;
}

// Turns one streaming frame into an ordinary camera item with its own JPEG in the project's image
// folder. Everything that can fail comes before the item is created, so a null result leaves the
// tree untouched. The two public clone methods differ only in recordTime.
TreeItem* AmbrelTrajectoryItem::cloneFrame(double time, TreeItem* parent, bool recordTime)
{
    const AmbrelTrajectory* trajectory = getAmbrelTrajectory();
    TreeItemModel* model = treeModel();
    if (!trajectory || !model)
        return nullptr;
    double frameTime = 0;
    int frameIndex = -1;
    std::unique_ptr<SphereCamera> camera(trajectory->createStreamingCameraFrame(time, &frameTime, &frameIndex));
    if (!camera)
        return nullptr;
    const QString fileName = QStringLiteral("%1_%2.jpg").arg(name()).arg(frameIndex);
    // The name is made unique in the folder, so cloning the same frame twice does not overwrite
    // the first file.
    const QString path = W5File::makeAbsoluteUniqueLocation(
        zk_application::instance()->getFolderPath(W5::Images), fileName);
    // The picture is held in a local QImage so that it can be handed back after the file name has
    // been changed to the new path.
    const QImage image = camera->getImage().getImage();
    if (!image.save(path, "JPG"))
        return nullptr;
    camera->getImage().setFilename(path);
    camera->getImage().setImage(image);
    // Taken from the final path and not from fileName, so the item shows the name the file really
    // got.
    camera->setName(QFileInfo(path).completeBaseName());
    auto* item = new SphereCameraItem(camera.release());
    if (recordTime)
        item->setRecordedTime(frameTime);
    return model->addItem(item, parent);
}

TreeItem* AmbrelTrajectoryItem::clone_as_singleshot_camera(double time, TreeItem* parent)
{
    return cloneFrame(time, parent, true);
}

TreeItem* AmbrelTrajectoryItem::clone_as_spherical_camera(double time, TreeItem* parent)
{
    return cloneFrame(time, parent, false);
}

// Surveys

AmbrelSurvey* AmbrelSurveyItem::getSurvey() const
{
    return qobject_cast<AmbrelSurvey*>(getObject());
}

QList<UnstructuredPointCloudItem*> AmbrelSurveyItem::clouds() const
{
    QList<UnstructuredPointCloudItem*> result;
    // Does not descend into a cloud once found, so a cloud nested below another one is not listed.
    // Groups and other items in between are searched at any depth.
    const std::function<void(const TreeItem*)> walk = [&](const TreeItem* item) {
        for (TreeItem* child : item->childItems()) {
            if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(child))
                result.append(cloud);
            else
                walk(child);
        }
    };
    walk(this);
    return result;
}

AmbrelTrajectoryItem* AmbrelSurveyItem::trajectoryFlythrough(UnstructuredPointCloudItem* cloud) const
{
    if (!cloud)
        return nullptr;
    QList<AmbrelTrajectoryItem*> found;
    ambrel_items::collect(cloud, found);
    return found.isEmpty() ? nullptr : found.front();
}

QList<BlueprintCameraItem*> AmbrelSurveyItem::blueprintCameras(UnstructuredPointCloudItem* cloud) const
{
    AmbrelTrajectoryItem* trajectory = trajectoryFlythrough(cloud);
    return trajectory ? trajectory->blueprintCameras() : QList<BlueprintCameraItem*> {};
}

QList<AmbrelSurveyLayerItem*> AmbrelSurveyItem::layers() const
{
    QList<AmbrelSurveyLayerItem*> result;
    for (TreeItem* child : childItems())
        if (auto* layer = qobject_cast<AmbrelSurveyLayerItem*>(child))
            result.append(layer);
    // Child order is only the order of insertion or dragging, so the list is sorted by layer
    // index. The stable sort keeps child order for equal indexes.
    std::stable_sort(result.begin(), result.end(),
        [](const AmbrelSurveyLayerItem* a, const AmbrelSurveyLayerItem* b) { return a->index() < b->index(); });
    return result;
}

AmbrelSurveyLayerItem* AmbrelSurveyItem::defaultLayer() const
{
    for (AmbrelSurveyLayerItem* layer : layers())
        if (layer->is_default())
            return layer;
    return nullptr;
}

AmbrelSurveyLayerItem* AmbrelSurveyItem::createLayer()
{
    AmbrelSurvey* survey = getSurvey();
    if (!survey)
        return nullptr;
    // The default layer gets its item first, so the items always mirror every layer.
    if (!defaultLayer()) {
        // Only the item is new here; the survey already has its default layer. Without a model the
        // item is attached through its Qt parent alone and gets no id until a model takes it in.
        auto* first = new AmbrelSurveyLayerItem(survey->defaultLayer());
        first->setName(ambrel_items::default_layer_name(0));
        if (treeModel())
            treeModel()->addItem(first, this);
        else
            first->setParent(this);
    }
    AmbrelSurveyLayer* layer = survey->createLayer();
    auto* item = new AmbrelSurveyLayerItem(layer);
    item->setName(ambrel_items::default_layer_name(layer->index()));
    if (treeModel())
        treeModel()->addItem(item, this);
    else
        item->setParent(this);
    return item;
}

bool AmbrelSurveyItem::removeLayer(int index)
{
    AmbrelSurvey* survey = getSurvey();
    // Layer 0 is the default layer and is never removed.
    if (!survey || index == 0)
        return false;
    for (AmbrelSurveyLayerItem* layer : layers()) {
        if (layer->index() != index)
            continue;
        // The item goes before the layer, so the tree never shows an index the survey has given
        // up. The list being walked now holds a dead pointer, hence the return straight after.
        if (treeModel())
            treeModel()->removeItem(layer);
        else
            delete layer;
        return survey->removeLayer(index);
    }
    // No item carried this index; the survey still gets to remove the layer and its answer is
    // passed on.
    return survey->removeLayer(index);
}

OrthoblueprintItem* AmbrelSurveyItem::blueprint(AmbrelSurveyLayerItem* layer) const
{
    // Id 0 means no blueprint. An id whose item has been removed, or that belongs to another kind
    // of item, also ends in null through the look-up and the cast.
    if (!layer || layer->blueprint_id() == 0 || !treeModel())
        return nullptr;
    return qobject_cast<OrthoblueprintItem*>(treeModel()->findItemByID(layer->blueprint_id()));
}

void AmbrelSurveyItem::setEditing(bool editing)
{
    m_editing = editing;
    ambrel_items::without_project_change(treeModel(), [this] { notifyDataChanged({}); });
}

void AmbrelSurveyItem::recomputeBoundingBox()
{
    AmbrelSurvey* survey = getSurvey();
    if (!survey)
        return;
    // Cloud boxes come in global coordinates, the survey's box is kept in its own. For an
    // unrotated survey at x = 10, a cloud spanning x 12 to 15 contributes 2 to 5.
    const Eigen::Affine3d toSurvey = survey->safeGetGlobalModelViewMatrix().inverse();
    Eigen::AlignedBox3d box;
    for (UnstructuredPointCloudItem* cloud : clouds()) {
        const W5Entity* entity = cloud->getEntity();
        if (!entity)
            continue;
        const Eigen::AlignedBox3d global = entity->getGlobalBoundingBox();
        if (global.isEmpty())
            continue;
        // All eight corners are transformed because under a rotation the two extreme corners no
        // longer bound the box. The result can be larger than the tightest box around the points.
        for (int corner = 0; corner < 8; ++corner)
            box.extend(toSurvey
                * global.corner(static_cast<Eigen::AlignedBox3d::CornerType>(corner)));
    }
    // Set even when no cloud contributed; the box is then empty and replaces the former one.
    survey->setBoundingBox(box);
    set_dirty_geometry(true);
}

AmbrelSurveyTag_GroupItem* AmbrelSurveyItem::tagGroup()
{
    // Only direct children are looked at. The group is created on the first call, so merely asking
    // for it can change the tree.
    for (TreeItem* child : childItems())
        if (auto* group = qobject_cast<AmbrelSurveyTag_GroupItem*>(child))
            return group;
    auto* group = new AmbrelSurveyTag_GroupItem();
    group->setName(QCoreApplication::translate("AmbrelSurveyItem", "Tags"));
    if (treeModel())
        treeModel()->addItem(group, this);
    else
        group->setParent(this);
    return group;
}

// Layers

AmbrelSurveyLayer* AmbrelSurveyLayerItem::getLayer() const
{
    // Looks the layer up by index on each call instead of keeping a pointer, so a removed layer
    // gives no stale address. The item must be a direct child of its survey; anywhere else the
    // result is null.
    const auto* survey = qobject_cast<const AmbrelSurveyItem*>(parentItem());
    return survey && survey->getSurvey() ? survey->getSurvey()->layer(m_index) : nullptr;
}

int AmbrelSurveyLayerItem::index() const
{
    return m_index;
}

void AmbrelSurveyLayerItem::set_blueprint_id(quint32 id)
{
    m_blueprintId = id;
    notifyDataChanged({});
}

bool AmbrelSurveyLayerItem::has_custom_name() const
{
    return name() != ambrel_items::default_layer_name(index());
}

void AmbrelSurveyLayerItem::set_editing(bool editing)
{
    m_editing = editing;
    ambrel_items::without_project_change(treeModel(), [this] { notifyDataChanged({}); });
}

QColor AmbrelSurveyLayerItem::slabColor() const
{
    QColor c = getColorID();
    c.setAlphaF(0.3);
    return c;
}

void AmbrelSurveyLayerItem::update_material()
{
    // The dirty flag makes the view pick up the new colour; changing the material alone does not
    // announce it.
    material().set_color(slabColor());
    set_dirty_attributes(true);
}

void AmbrelSurveyLayerItem::writeNode(QDomElement& properties) const
{
    DrawableItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("layerIndex"), index());
    properties.setAttribute(QStringLiteral("blueprintId"), m_blueprintId);
}

void AmbrelSurveyLayerItem::parseNode(const QDomElement& properties)
{
    DrawableItem::parseNode(properties);
    bool ok = false;
    const int i = properties.attribute(QStringLiteral("layerIndex")).toInt(&ok);
    if (ok && i >= 0)
        m_index = i;
    // toUInt fails on an absent or negative value, in which case the present id stays.
    const quint32 id = properties.attribute(QStringLiteral("blueprintId")).toUInt(&ok);
    if (ok)
        m_blueprintId = id;
}

// Blueprint cameras

BlueprintCameraItem::BlueprintCameraItem(SphereCamera* camera, TreeItem* parent)
    : SphereCameraItem(camera, parent)
{ }

AmbrelTrajectoryItem* BlueprintCameraItem::trajectory() const
{
    // Null for a streaming frame from trajectoryCamera, which is not added to the tree.
    return qobject_cast<AmbrelTrajectoryItem*>(parentItem());
}

void BlueprintCameraItem::setCalibrationPose(const Eigen::Affine3d& pose)
{
    m_calibrationPose = pose;
    notifyDataChanged({});
}

void BlueprintCameraItem::setDistance(double metres)
{
    m_distance = metres;
    notifyDataChanged({});
}

void BlueprintCameraItem::writeNode(QDomElement& properties) const
{
    SphereCameraItem::writeNode(properties);
    QStringList values;
    // Row by row, 16 numbers separated by spaces; parseNode depends on this order.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            values << QString::number(m_calibrationPose.matrix()(r, c), 'g', 17);
    properties.setAttribute(QStringLiteral("calibrationPose"), values.join(QLatin1Char(' ')));
    properties.setAttribute(QStringLiteral("distance"), QString::number(m_distance, 'g', 17));
}

void BlueprintCameraItem::parseNode(const QDomElement& properties)
{
    SphereCameraItem::parseNode(properties);
    m_distance = ambrel_items::finite_or(properties, QStringLiteral("distance"), m_distance);
    const QStringList values
        = properties.attribute(QStringLiteral("calibrationPose")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Anything but a full matrix leaves the present pose alone; the distance has been taken over
    // by then.
    if (values.size() != 16)
        return;
    // Filled separately so that one bad number cannot leave a half-read pose. Value i goes to row
    // i / 4, column i % 4: number 7, counted from 0, lands in row 1, column 3.
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i) {
        bool ok = false;
        m(i / 4, i % 4) = values[i].toDouble(&ok);
        if (!ok || !std::isfinite(m(i / 4, i % 4)))
            return;
    }
    m_calibrationPose.matrix() = m;
}

// Annotations

Annotation* AnnotationItem::getAnnotation() const
{
    return qobject_cast<Annotation*>(getObject());
}

// Targets

W5TargetEntity* W5TargetItem::getTargetEntity() const
{
    return qobject_cast<W5TargetEntity*>(getObject());
}

Eigen::Vector3d W5TargetItem::getLocalCoords() const
{
    const W5TargetEntity* e = getTargetEntity();
    return e ? e->target().position : Eigen::Vector3d::Zero();
}

Eigen::Vector3d W5TargetItem::getGlobalCoords() const
{
    const W5TargetEntity* e = getTargetEntity();
    return e ? e->safeLocalToGlobal(e->target().position) : Eigen::Vector3d::Zero();
}

Eigen::Vector3d W5TargetItem::getUCSCoords() const
{
    const Eigen::Vector3d global = getGlobalCoords();
    // The matrix leads from the UCS to global space, so its inverse is applied. With an unrotated
    // UCS at (10, 0, 0), the global point (12, 0, 0) becomes (2, 0, 0). Without a model the global
    // coordinates are returned.
    return treeModel() ? Eigen::Vector3d(treeModel()->getCurrentUCSglobalModelView().inverse() * global) : global;
}

namespace ambrel_items {
// Recognised by class and by this untranslated name, which must stay the same as the one
// updateTargetItems gives the group.
GroupItem* targets_group(const ModelItem* item)
{
    for (TreeItem* child : item->childItems())
        if (auto* group = qobject_cast<GroupItem*>(child); group && group->name() == QLatin1String("Targets"))
            return group;
    return nullptr;
}
} // namespace ambrel_items

QList<W5TargetItem*> ModelItem::targetList() const
{
    QList<W5TargetItem*> result;
    if (const GroupItem* group = ambrel_items::targets_group(this))
        for (TreeItem* child : group->childItems())
            if (auto* target = qobject_cast<W5TargetItem*>(child))
                result.append(target);
    return result;
}

void ModelItem::updateTargetItems(bool recreate, Qt::CheckState state)
{
    Model* model = getModel();
    if (!model)
        return;
    const auto& targets = model->targets();
    QList<W5TargetItem*> existing = targetList();
    // Without recreate only the counts are compared, so targets that changed while their number
    // stayed the same keep their old items. Callers that altered the targets themselves pass
    // recreate.
    if (recreate || existing.size() != static_cast<int>(targets.size())) {
        for (W5TargetItem* item : existing) {
            if (treeModel())
                treeModel()->removeItem(item);
            else
                delete item;
        }
        existing.clear();
        GroupItem* group = ambrel_items::targets_group(this);
        // The group may stay null only when there are no targets, and then the loop below, which
        // uses it as parent, does not run.
        if (!group && !targets.empty()) {
            group = new GroupItem(QStringLiteral("Targets"));
            if (treeModel())
                treeModel()->addItem(group, this);
            else
                group->setParent(this);
        }
        const Eigen::Affine3d place = model->safeGetGlobalModelViewMatrix();
        for (const auto& target : targets) {
            auto* entity = new W5TargetEntity(target);
            // Target positions are relative to the model, so each entity gets the model's
            // placement for getGlobalCoords to convert them.
            entity->safeSetGlobalModelViewMatrix(place);
            auto* item = new W5TargetItem(entity);
            item->setName(target->name);
            if (treeModel())
                treeModel()->addItem(item, group);
            else
                item->setParent(group);
            existing.append(item);
        }
    }
    // Reaches kept and newly made items alike, so the state is applied even when nothing was
    // rebuilt.
    for (W5TargetItem* item : existing)
        item->setCheckState(state);
}

void ModelItem::setTargetsGroupChecked(Qt::CheckState state)
{
    // Sets the state of the group item itself and does nothing when there is no group; unlike
    // updateTargetItems it never creates one.
    if (GroupItem* group = ambrel_items::targets_group(this))
        group->setCheckState(state);
}
