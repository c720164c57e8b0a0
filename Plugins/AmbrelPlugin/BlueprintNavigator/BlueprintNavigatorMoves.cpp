// The navigator's moves of the 3D view: cameras, trajectory times, steps, playback and the projector.
#include "BlueprintNavigator.h"

#include "BlueprintNavigatorForm.h"
#include "BlueprintNavigatorLog.h"
#include "CameraCircle.h"
#include "TrajectoryPath.h"
#include "timeshift_calibration_widget.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/projection_sphere.hpp>

#include "TimestampInputDialog.h"

#include <QtWidgets/QAction>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>

namespace {

using zk::utils::logging::log_level;

const Trajectory* trajectory_of(const AmbrelTrajectoryItem* item)
{
    const Flythrough* f = item ? item->getFlythrough() : nullptr;
    return f ? f->trajectory() : nullptr;
}

HostMainWindow* host_window()
{
    Lum3Controller* controller = Lum3Controller::instance();
    return controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
}

std::vector<double> stream_times(const AmbrelTrajectoryItem* item)
{
    const AmbrelTrajectory* walk = item ? item->getAmbrelTrajectory() : nullptr;
    return walk && item->hasStreamingCamera() ? walk->streamingCameraTimestamps() : std::vector<double> {};
}

} // namespace

TreeItem* BlueprintNavigator::findTreeItem(quint32 id) const
{
    if (!m_workspace_manager || !m_workspace_manager->projectHierarchy() || id == 0)
        return nullptr;
    return m_workspace_manager->projectHierarchy()->findItemByID(id);
}

AmbrelTrajectoryItem* BlueprintNavigator::currentTrajectoryItem() const
{
    const NavigatorGroup* g = currentGroupRecord();
    return g ? findItem<AmbrelTrajectoryItem>(g->trajectory_item_id) : nullptr;
}

const NavigatorItem* BlueprintNavigator::currentItem() const
{
    const auto it = m_navigator_items.constFind(m_current_item_time);
    return it == m_navigator_items.constEnd() ? nullptr : &it.value();
}

quint32 BlueprintNavigator::currentCameraId() const
{
    if (const NavigatorItem* i = currentItem())
        return i->camera_item_id;
    if (!(m_current_item_time >= 0.0 && m_current_item_time < 4294967296.0))
        return 0;
    return quint32(std::trunc(m_current_item_time));
}

bool BlueprintNavigator::followsDirection() const
{
    return ui->followDirectionButton->isChecked();
}

Eigen::Matrix3d BlueprintNavigator::followRotation(const AmbrelTrajectoryItem& trajectory, double t) const
{
    const Trajectory* path = trajectory_of(&trajectory);
    const Eigen::Matrix3d q = path ? path->interpolateTime(t).orientation.normalized().toRotationMatrix()
                                   : Eigen::Matrix3d::Identity();
    const Flythrough* f = trajectory.getFlythrough();
    const Eigen::Matrix3d l = f ? Eigen::Matrix3d(f->getModelView().getLocalRotationMatrix().linear()) : Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d e = rotated(Eigen::Affine3d::Identity(), 0.0, M_PI / 2.0, -M_PI / 2.0).linear();
    return q * l * e;
}

Eigen::Matrix3d BlueprintNavigator::keptRotation() const
{
    zk::graphics::camera_manager* cameras = m_gl_widget ? m_gl_widget->get_camera_manager() : nullptr;
    const Camera* view = cameras ? cameras->get_camera() : nullptr;
    return view ? Eigen::Matrix3d(view->getModelView().getLocalRotationMatrix().linear()) : Eigen::Matrix3d(Eigen::Matrix3d::Identity());
}

void BlueprintNavigator::moveView(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position, bool turn)
{
    zk::graphics::camera_manager* cameras = m_gl_widget ? m_gl_widget->get_camera_manager() : nullptr;
    if (!cameras)
        return;
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.linear() = rotation;
    pose.translation() = position;
    cameras->goto_position(pose, turn);
}

void BlueprintNavigator::bubbleMode()
{
    if (Lum3Controller* controller = Lum3Controller::instance())
        if (controller->navigationCommands())
            controller->navigationCommands()->bubbleMode();
}

void BlueprintNavigator::syncGroupTo(quint32 g)
{
    const NavigatorGroup* current = currentGroupRecord();
    if (current && current->trajectory_item_id == g)
        return;
    for (const NavigatorGroup& candidate : m_navigator_groups)
        if (candidate.trajectory_item_id == g) {
            m_current_group = candidate.group_id;
            changedGroupSelection();
            return;
        }
}

bool BlueprintNavigator::go_to_camera_sub(BlueprintCameraItem* camera, bool report)
{
    if (!camera || !surveyShown())
        return false;
    AmbrelTrajectoryItem* trajectory = camera->trajectory();
    if (m_calibration_mode) {
        const NavigatorGroup* g = currentGroupRecord();
        if (!trajectory || !g || trajectory->getID() != g->trajectory_item_id)
            return false;
    }
    bubbleMode();
    const double time = camera->cameraTime();
    Eigen::Matrix3d rotation;
    bool turn = false;
    if (m_calibration_mode || !followsDirection()) {
        rotation = keptRotation();
    } else {
        turn = m_current_item_time > time;
        if (trajectory && trajectory_of(trajectory))
            rotation = followRotation(*trajectory, time);
        else if (trajectory)
            return false; // a trajectory item whose file gave no path
        else
            rotation = camera->getTypedCamera()
                ? Eigen::Matrix3d(camera->getTypedCamera()->getCameraView().getLocalRotationMatrix().linear())
                : keptRotation();
    }
    const Camera* entity = camera->getCamera();
    if (!entity)
        return false;
    moveView(rotation, entity->safeGetGlobalModelViewMatrix().translation(), turn);
    m_current_item_time = time;
    syncGroupTo(trajectory ? trajectory->getID() : 0);
    updateNavigationControls();
    updateProjector();
    if (report)
        Q_EMIT current_camera_changed_ambrel(m_ambrel_survey_item.data(), camera);
    return true;
}

bool BlueprintNavigator::go_to_static_camera_sub(SphereCameraItem* camera, bool report)
{
    if (!camera || m_calibration_mode || !surveyShown() || !camera->getCamera())
        return false;
    bubbleMode();
    moveView(keptRotation(), camera->getCamera()->safeGetGlobalModelViewMatrix().translation(), false);
    m_current_item_time = double(camera->getID());
    updateNavigationControls();
    updateProjector();
    if (report)
        Q_EMIT current_camera_changed_static(m_ambrel_survey_item.data(), camera);
    return true;
}

bool BlueprintNavigator::go_to_item_sub(const NavigatorItem* item, bool report)
{
    ZK_RELEASE_ASSERT(item != nullptr, zk::utils::assertion_kind::precondition);
    switch (item->kind) {
    case NavigatorItem::SingleShot:
        return go_to_camera_sub(findItem<BlueprintCameraItem>(item->camera_item_id), report);
    case NavigatorItem::Static:
        return go_to_static_camera_sub(findItem<SphereCameraItem>(item->camera_item_id), report);
    default:
        return false;
    }
}

bool BlueprintNavigator::goToItem(const NavigatorItem* item)
{
    if (!surveyShown())
        return false;
    // The record may be rebuilt by the move; it is copied first.
    const NavigatorItem copy = *item;
    if (!go_to_item_sub(&copy, true))
        return false;
    syncCameraActions();
    return true;
}

bool BlueprintNavigator::go_to_trajectory_timestamp(AmbrelTrajectoryItem* trajectory, double t)
{
    if (!trajectory || !surveyShown())
        return false;
    const Trajectory* path = trajectory_of(trajectory);
    if (!path) {
        NAVIGATOR_LOG(log_level::warning, "The trajectory {} has no path to go along", trajectory->name().toStdString());
        return false;
    }
    bubbleMode();
    Eigen::Vector3d position;
    BlueprintCameraItem* frame = trajectory->hasStreamingCamera() ? trajectory->trajectoryCamera(t) : nullptr;
    if (frame && frame->getCamera()) {
        t = frame->cameraTime();
        position = frame->getCamera()->safeGetGlobalModelViewMatrix().translation();
    } else {
        position = trajectory->getFlythrough()->safeLocalToGlobal(path->interpolateTime(t).position);
    }
    Eigen::Matrix3d rotation;
    bool turn = false;
    if (m_calibration_mode || !followsDirection()) {
        rotation = keptRotation();
    } else {
        rotation = followRotation(*trajectory, t);
        turn = t < m_current_item_time;
    }
    moveView(rotation, position, turn);
    m_current_item_time = t;
    syncGroupTo(trajectory->getID());
    updateNavigationControls();
    updateProjector();
    return true;
}

bool BlueprintNavigator::goToTrajectoryTimestamp(AmbrelTrajectoryItem* trajectory, double t)
{
    if (!go_to_trajectory_timestamp(trajectory, t))
        return false;
    Q_EMIT current_camera_changed_trajectory(m_ambrel_survey_item.data(), trajectory, t);
    return true;
}

bool BlueprintNavigator::goToTimestamp(double t)
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!surveyShown() || m_calibration_mode || !g || g->kind == NavigatorGroup::StaticCameras)
        return false;
    return goToTrajectoryTimestamp(findItem<AmbrelTrajectoryItem>(g->trajectory_item_id), t);
}

void BlueprintNavigator::goToNextCamera()
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g)
        return;
    const double t = m_current_item_time;
    AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
    if (g->kind == NavigatorGroup::StreamingCamera && trajectory && trajectory->hasStreamingCamera() && !m_calibration_mode) {
        const std::vector<double> frames = stream_times(trajectory);
        if (frames.empty())
            return;
        const auto next = std::upper_bound(frames.begin(), frames.end(), t);
        goToTrajectoryTimestamp(trajectory, next != frames.end() ? *next : frames.front());
    } else if (g->kind == NavigatorGroup::Trajectory) {
        goToTimestamp(t + 1.0 > g->end_time ? g->start_time : t + 1.0);
    } else {
        if (g->kind == NavigatorGroup::StaticCameras || m_navigator_items.isEmpty())
            return;
        auto it = m_navigator_items.constFind(t);
        if (it == m_navigator_items.constEnd() || ++it == m_navigator_items.constEnd())
            it = m_navigator_items.constBegin();
        goToItem(&it.value());
    }
}

void BlueprintNavigator::goToPreviousCamera()
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g)
        return;
    const double t = m_current_item_time;
    AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
    if (g->kind == NavigatorGroup::StreamingCamera && trajectory && trajectory->hasStreamingCamera() && !m_calibration_mode) {
        const std::vector<double> frames = stream_times(trajectory);
        if (frames.empty())
            return;
        const auto before = std::lower_bound(frames.begin(), frames.end(), t);
        goToTrajectoryTimestamp(trajectory, before != frames.begin() ? *std::prev(before) : frames.back());
    } else if (g->kind == NavigatorGroup::Trajectory) {
        goToTimestamp(t - 1.0 < g->start_time ? g->end_time : t - 1.0);
    } else {
        if (g->kind == NavigatorGroup::StaticCameras || m_navigator_items.isEmpty())
            return;
        auto it = m_navigator_items.constFind(t);
        if (it == m_navigator_items.constEnd() || it == m_navigator_items.constBegin())
            it = std::prev(m_navigator_items.constEnd());
        else
            --it;
        goToItem(&it.value());
    }
}

std::optional<quint32> BlueprintNavigator::nextTrajectoryCandidate() const
{
    const NavigatorGroup* current = currentGroupRecord();
    if (!current)
        return std::nullopt;
    std::optional<NavigatorGroup> best;
    for (const NavigatorGroup& g : m_navigator_groups)
        if (g.group_id != current->group_id && g.kind != NavigatorGroup::StaticCameras
            && g.start_time > current->start_time && g.end_time >= m_current_item_time
            && (!best || g.start_time < best->start_time))
            best = g;
    return best ? std::optional<quint32>(best->group_id) : std::nullopt;
}

std::optional<quint32> BlueprintNavigator::previousTrajectoryCandidate() const
{
    const NavigatorGroup* current = currentGroupRecord();
    if (!current)
        return std::nullopt;
    std::optional<NavigatorGroup> best;
    for (const NavigatorGroup& g : m_navigator_groups)
        if (g.group_id != current->group_id && g.kind != NavigatorGroup::StaticCameras
            && g.end_time < current->end_time && g.start_time <= m_current_item_time
            && (!best || g.end_time > best->end_time))
            best = g;
    return best ? std::optional<quint32>(best->group_id) : std::nullopt;
}

void BlueprintNavigator::goToNextTrajectory()
{
    if (m_calibration_mode)
        return;
    if (const std::optional<quint32> id = nextTrajectoryCandidate()) {
        m_current_group = *id;
        changedGroupSelection();
        goToNextCamera();
    }
}

void BlueprintNavigator::goToPreviousTrajectory()
{
    if (m_calibration_mode)
        return;
    if (const std::optional<quint32> id = previousTrajectoryCandidate()) {
        m_current_group = *id;
        changedGroupSelection();
        goToPreviousCamera();
    }
}

void BlueprintNavigator::onSliderChanged(int v)
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g)
        return;
    double t = double(v) + m_group_start_time;
    if (m_navigator_items.isEmpty() || g->kind == NavigatorGroup::StreamingCamera) {
        goToTimestamp(t);
        return;
    }
    t = std::clamp(t, m_navigator_items.firstKey(), m_navigator_items.lastKey());
    auto it = m_navigator_items.lowerBound(t);
    if (it == m_navigator_items.end())
        it = std::prev(m_navigator_items.end());
    if (it.key() == m_current_item_time)
        return;
    if (it->kind == NavigatorItem::SingleShot)
        go_to_camera_sub(findItem<BlueprintCameraItem>(it->camera_item_id), true);
}

void BlueprintNavigator::openTimestampSelector()
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g || g->kind == NavigatorGroup::StaticCameras)
        return;
    TimestampInputDialog dialog(m_current_item_time, g->start_time, g->end_time, this, Qt::Window);
    if (dialog.exec() == QDialog::Accepted)
        goToTimestamp(dialog.timestamp());
}

void BlueprintNavigator::onTrajectoryClicked(double timestamp)
{
    auto* path = qobject_cast<TrajectoryPath*>(sender());
    if (!path)
        return;
    goToTrajectoryTimestamp(findItem<AmbrelTrajectoryItem>(path->data(0).toUInt()), timestamp);
}

void BlueprintNavigator::onCameraClicked()
{
    auto* circle = qobject_cast<CameraCircle*>(sender());
    if (!circle || !surveyShown())
        return;
    const quint32 id = circle->data(0).toUInt();
    bool moved = false;
    if (auto* camera = findItem<BlueprintCameraItem>(id))
        moved = go_to_camera_sub(camera, true);
    else if (auto* sphere = findItem<SphereCameraItem>(id))
        moved = go_to_static_camera_sub(sphere, true);
    if (moved)
        syncCameraActions();
}

void BlueprintNavigator::onCamera3DClicked(zk::graphics::item_3d_query_result& r, QMouseEvent*)
{
    auto* camera = qobject_cast<BlueprintCameraItem*>(r.item);
    if (camera && surveyShown() && go_to_camera_sub(camera, true))
        syncCameraActions();
}

void BlueprintNavigator::followCameraDirectionToggled(bool state)
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!state || !g)
        return;
    const double t = m_current_item_time;
    AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
    if (g->kind == NavigatorGroup::StreamingCamera && trajectory && trajectory->hasStreamingCamera()) {
        const std::vector<double> frames = stream_times(trajectory);
        if (frames.empty())
            return;
        const auto at = std::lower_bound(frames.begin(), frames.end(), t);
        goToTrajectoryTimestamp(trajectory, at != frames.end() ? *at : frames.back());
    } else if (g->kind == NavigatorGroup::Trajectory) {
        goToTimestamp(t + 1.0);
    } else if (g->kind != NavigatorGroup::StaticCameras && !m_navigator_items.isEmpty()) {
        const NavigatorItem* item = currentItem();
        goToItem(item ? item : &m_navigator_items.constBegin().value());
    }
}

bool BlueprintNavigator::goToNearestCamera(const Eigen::Vector3d& p)
{
    if (!surveyShown() || m_navigator_items.isEmpty())
        return false;
    const auto distance = [&](const NavigatorItem& i) -> std::optional<double> {
        if (i.kind != NavigatorItem::SingleShot && i.kind != NavigatorItem::Static)
            return std::nullopt;
        auto* item = findItem<EntityItem>(i.camera_item_id);
        const W5Entity* entity = item ? item->getEntity() : nullptr;
        if (!entity)
            return std::nullopt;
        return (entity->safeLocalToGlobal(Eigen::Vector3d::Zero()) - p).squaredNorm();
    };
    auto best = m_navigator_items.constBegin();
    std::optional<double> bestDistance = distance(best.value());
    for (auto it = std::next(best); it != m_navigator_items.constEnd(); ++it) {
        const std::optional<double> d = distance(it.value());
        if (!d || *d <= 0.5)
            continue;
        if (!bestDistance || *bestDistance <= 0.5 || *d <= *bestDistance) {
            best = it;
            bestDistance = d;
        }
    }
    const NavigatorItem chosen = best.value();
    bool moved = false;
    if (chosen.kind == NavigatorItem::SingleShot)
        moved = go_to_camera_sub(findItem<BlueprintCameraItem>(chosen.camera_item_id), true);
    else if (chosen.kind == NavigatorItem::Static)
        moved = go_to_static_camera_sub(findItem<SphereCameraItem>(chosen.camera_item_id), true);
    if (!moved)
        return false;
    syncCameraActions();

    zk::graphics::camera_manager* cameras = m_gl_widget ? m_gl_widget->get_camera_manager() : nullptr;
    const Camera* view = cameras ? cameras->get_camera() : nullptr;
    if (view) {
        const zk::Pose pose = view->getCameraView();
        const Eigen::Vector3d o = pose.getOrigin().getGlobalCoordinates();
        const Eigen::Vector3d u = pose.getLocalUp();
        const auto unit = [](Eigen::Vector3d v) { return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; };
        const Eigen::Vector3d f = unit(p - o);
        const Eigen::Vector3d s = unit(f.cross(u));
        const Eigen::Vector3d up = unit(s.cross(f));
        Eigen::Matrix3d r;
        r.col(0) = s;
        r.col(1) = up;
        r.col(2) = -f;
        moveView(r, o, false);
    }
    updateProjector();
    return true;
}

bool BlueprintNavigator::atEndOfGroup() const
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g)
        return true;
    const double t = m_current_item_time;
    AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
    if (g->kind == NavigatorGroup::StreamingCamera && trajectory && trajectory->hasStreamingCamera()) {
        const std::vector<double> frames = stream_times(trajectory);
        return frames.empty() || std::upper_bound(frames.begin(), frames.end(), t) == frames.end();
    }
    if (g->kind == NavigatorGroup::Trajectory)
        return t + 1.0 > g->end_time;
    const auto it = m_navigator_items.constFind(t);
    return m_navigator_items.isEmpty() || (it != m_navigator_items.constEnd() && std::next(it) == m_navigator_items.constEnd());
}

void BlueprintNavigator::playStep()
{
    if (atEndOfGroup()) {
        m_play_timer.stop();
        ui->playButton->setIcon(QIcon(QStringLiteral(":/images/play.png")));
        return;
    }
    goToNextCamera();
}

void BlueprintNavigator::playTrajectory()
{
    const NavigatorGroup* g = currentGroupRecord();
    if (!g || m_calibration_mode || g->kind == NavigatorGroup::StaticCameras)
        return;
    AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
    if (!trajectory)
        return;
    if (m_play_timer.isActive()) {
        m_play_timer.stop();
        ui->playButton->setIcon(QIcon(QStringLiteral(":/images/play.png")));
        return;
    }
    // Play on the last camera would stop at its first tick with nothing to see: it starts again from
    // the first camera (the step past the end wraps round).
    if (atEndOfGroup()) {
        NAVIGATOR_LOG_FOR_USER(log_level::info, "{}", tr("Last camera reached: playing from the first camera").toStdString());
        goToNextCamera();
    }
    const AmbrelTrajectory* walk = trajectory->getAmbrelTrajectory();
    const double fps = walk ? walk->getCameraFPS() : 0.0;
    int interval = 1000;
    if (fps > 0.0 && std::isfinite(fps)) {
        NAVIGATOR_LOG_FOR_USER(log_level::info, "{}",
            tr("Playing trajectory at camera %1 FPS").arg(QString::number(fps, 'g', QLocale::FloatingPointShortest)).toStdString());
        interval = std::max(1, int(std::trunc(1000.0 / fps)));
    } else {
        // Without a frame rate (no stream, or one frame) the trajectory is played a second at a time.
        NAVIGATOR_LOG_FOR_USER(log_level::info, "{}",
            tr("Playing trajectory in steps of one second: the camera has no frame rate").toStdString());
    }
    m_play_timer.setInterval(interval);
    m_play_timer.start();
    ui->playButton->setIcon(QIcon(QStringLiteral(":/images/stop.png")));
}

void BlueprintNavigator::onChangedBlueprintCameras()
{
    if (surveyShown() && currentGroupRecord())
        changedItems();
}

void BlueprintNavigator::onProjectorSliderChanged(int v)
{
    m_projector_enabled = v != 0;
    m_projector_opacity = float(ui->projectorOpacitySlider->value()) / 100.0f;
    updateProjector();
}

void BlueprintNavigator::updateProjector()
{
    if (!m_ambrel_survey_item)
        return;
    SphereCameraItem* projector = nullptr;
    if (const NavigatorItem* item = currentItem()) {
        projector = findItem<SphereCameraItem>(item->camera_item_id);
    } else if (const NavigatorGroup* g = currentGroupRecord(); g && g->kind == NavigatorGroup::StreamingCamera) {
        AmbrelTrajectoryItem* t = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id);
        if (t && t->hasStreamingCamera())
            projector = t->trajectoryCamera(m_current_item_time);
    }
    if (!m_gl_widget)
        return;
    zk::graphics::gl_renderer* renderer = m_gl_widget->renderer();
    zk::graphics::projection_sphere* sphere
        = renderer && renderer->shared_resources() ? renderer->shared_resources()->projection_sphere.get() : nullptr;
    if (!sphere)
        return;
    SphereCamera* camera = m_projector_enabled && projector ? projector->getTypedCamera() : nullptr;
    // A camera without a readable image would be drawn as a black disc that stays in the view.
    const bool shown = camera && m_current_layer && (camera->getImage().isLoaded() || camera->getImage().open());
    if (!shown)
        sphere->disable();
    if (!m_current_layer)
        return;
    if (shown)
        sphere->enable(m_projector_opacity, projector);
    sphere->set_opacity(m_projector_opacity);
    m_gl_widget->update();
}

void BlueprintNavigator::onToggleAttached()
{
    HostMainWindow* window = host_window();
    if (!window)
        return;
    if (parentWidget() == window)
        window->attachBlueprintNavigator();
    else
        window->detachBlueprintNavigator();
}

void BlueprintNavigator::onManageCameras()
{
    if (!surveyShown())
        return surveyGone();
    HostMainWindow* window = host_window();
    if (!window || !window->recipeWindow() || !m_workspace_manager)
        return;
    m_workspace_manager->projectHierarchy()->setItemSelection(QList<TreeItem*> { m_ambrel_survey_item.data() });
    window->recipeWindow()->showRecipy(RecipeWindow::Recipy(28));
}

void BlueprintNavigator::onCameraChanged()
{
    updateViewCircle();
}

void BlueprintNavigator::onResetView()
{
    onZoomFit();
    updateViewCircle();
}

void BlueprintNavigator::updateNavigationControls()
{
    const double t = m_current_item_time;
    const double d = t - m_group_start_time;
    ui->timestampButton->setText(std::isfinite(d) ? timeText(d) : QStringLiteral("---"));
    {
        const QSignalBlocker block(ui->trajectorySlider);
        if (std::isfinite(d))
            ui->trajectorySlider->setValue(int(std::clamp(std::trunc(d), -2147483647.0, 2147483647.0)));
    }
    const NavigatorGroup* g = currentGroupRecord();
    // Each step button is enabled while there is somewhere to go its way.
    bool previous = false;
    bool next = false;
    if (g && g->kind == NavigatorGroup::Trajectory) {
        previous = t >= g->start_time + 1.0;
        next = t <= g->end_time - 1.0;
    } else if (g && g->kind == NavigatorGroup::SingleShotCameras && !m_navigator_items.isEmpty()) {
        previous = t > m_navigator_items.firstKey();
        next = m_navigator_items.lastKey() > t;
    } else if (g && g->kind == NavigatorGroup::StreamingCamera) {
        if (AmbrelTrajectoryItem* trajectory = findItem<AmbrelTrajectoryItem>(g->trajectory_item_id)) {
            previous = trajectory->nearestTrajectoryCameraTimestamp(g->start_time) < t;
            next = trajectory->nearestTrajectoryCameraTimestamp(g->end_time) > t;
        }
    }
    ui->previousCameraButton->setEnabled(previous);
    ui->nextCameraButton->setEnabled(next);
    const bool steps = m_navigator_groups.size() >= 2 && !m_calibration_mode;
    ui->previousTrajectoryButton->setEnabled(steps && previousTrajectoryCandidate().has_value());
    ui->nextTrajectoryButton->setEnabled(steps && nextTrajectoryCandidate().has_value());
    ui->playButton->setEnabled(!m_calibration_mode);
    ui->followDirectionButton->setEnabled(!m_calibration_mode);
    ui->timestampButton->setEnabled(!m_calibration_mode);
    auto* camera = findItem<BlueprintCameraItem>(currentCameraId());
    if (m_calibration_mode) {
        if (camera && m_calibration_widget)
            m_calibration_widget->set_time_offset(camera->getTimeOffset());
        ui->adjust_camera_time_offset_action->setEnabled(false);
    } else {
        ui->adjust_camera_time_offset_action->setEnabled(camera != nullptr);
    }
}
