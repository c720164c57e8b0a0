// The camera time-shift calibration mode of the navigator.
#include "BlueprintNavigator.h"

#include "BlueprintNavigatorForm.h"
#include "SurveyEditor/SurveyCameraPose.h"
#include "timeshift_calibration_widget.h"

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>

#include <QtWidgets/QAction>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>

namespace {

const Trajectory* path_of(const AmbrelTrajectoryItem* item)
{
    const Flythrough* f = item ? item->getFlythrough() : nullptr;
    return f ? f->trajectory() : nullptr;
}

// The camera placed on its trajectory at time t: its global pose becomes G^-1 S C for the sample S
// at t, the calibration pose C and the trajectory's global camera view G.
void place_on_trajectory(BlueprintCameraItem& camera, const AmbrelTrajectoryItem& trajectory, double t)
{
    const Trajectory* path = path_of(&trajectory);
    Camera* entity = camera.getCamera();
    if (!path || !entity)
        return;
    const KeyPair k = path->interpolateTime(t);
    Eigen::Affine3d s = Eigen::Affine3d::Identity();
    s.linear() = k.orientation.normalized().toRotationMatrix();
    s.translation() = k.position;
    const Eigen::Affine3d c = camera.calibrationPose();
    const Eigen::Affine3d g = trajectory.getFlythrough()->safeGetGlobalCameraViewMatrix();
    entity->safeSetGlobalCameraViewMatrix(c.inverse() * s.inverse() * g);
    // Metres along the position spline, as the survey editor measures a camera's distance.
    camera.setDistance(survey_camera::distance_along(*path, t));
    camera.setCalibrationPose(c);
}

} // namespace

void BlueprintNavigator::replaceCamera(BlueprintCameraItem* camera, double old_time)
{
    const double t = camera->cameraTime();
    if (AmbrelTrajectoryItem* trajectory = camera->trajectory()) {
        place_on_trajectory(*camera, *trajectory, t);
        // The offset is part of what is saved of the camera and of its trajectory.
        camera->setModifiedAttributes();
        trajectory->setModifiedAttributes();
    }
    const auto it = m_navigator_items.find(old_time);
    if (it != m_navigator_items.end() && it->camera_item_id == camera->getID()) {
        NavigatorItem record = it.value();
        m_navigator_items.erase(it);
        record.time = t;
        m_navigator_items.insert(t, record);
    }
}

void BlueprintNavigator::open_calibration_mode(BlueprintCameraItem* camera)
{
    if (m_calibration_mode)
        close_calibration_mode();
    if (!camera || !surveyShown() || !go_to_camera_sub(camera, true))
        return;
    syncCameraActions();
    AmbrelTrajectoryItem* trajectory = currentTrajectoryItem();
    if (!trajectory)
        return;
    m_calibration_mode = true;
    if (m_calibration_widget)
        m_calibration_widget->deleteLater();
    m_calibration_widget = new timeshift_calibration_widget();
    ui->addon_widget->layout()->addWidget(m_calibration_widget);
    m_calibration_widget->set_time_offset(camera->getTimeOffset());
    connect(m_calibration_widget.data(), &timeshift_calibration_widget::calibration_offset_changed, this,
        &BlueprintNavigator::handle_calibration_offset_changed);
    connect(m_calibration_widget.data(), &timeshift_calibration_widget::reset_all, this,
        &BlueprintNavigator::undo_calibration_changes);
    connect(m_calibration_widget.data(), &timeshift_calibration_widget::done, this,
        &BlueprintNavigator::close_calibration_mode);
    if (m_play_timer.isActive()) {
        m_play_timer.stop();
        ui->playButton->setIcon(QIcon(QStringLiteral(":/images/play.png")));
    }
    if (!m_current_layer || !m_ambrel_survey_item->blueprint(m_current_layer))
        setMaximumHeight(m_calibration_widget->sizeHint().height() + ui->widget->sizeHint().height());
    updateNavigationControls();
    m_calibration_backup.clear();
    for (BlueprintCameraItem* c : trajectory->blueprintCameras())
        m_calibration_backup.emplace_back(c->getID(), c->getTimeOffset());
}

void BlueprintNavigator::open_calibration_mode_current_camera()
{
    if (!currentGroupRecord())
        return;
    auto* camera = findItem<BlueprintCameraItem>(currentCameraId());
    if (camera && currentTrajectoryItem())
        open_calibration_mode(camera);
}

void BlueprintNavigator::handle_calibration_offset_changed(double offset, bool apply_to_all)
{
    if (!currentGroupRecord())
        return;
    AmbrelTrajectoryItem* trajectory = currentTrajectoryItem();
    auto* current = findItem<BlueprintCameraItem>(currentCameraId());
    if (!trajectory || !current || !path_of(trajectory))
        return;
    const QList<BlueprintCameraItem*> cameras
        = apply_to_all ? trajectory->blueprintCameras() : QList<BlueprintCameraItem*> { current };
    for (BlueprintCameraItem* camera : cameras) {
        const double old_time = camera->cameraTime();
        camera->setTimeOffset(offset);
        replaceCamera(camera, old_time);
    }
    if (surveyShown() && go_to_camera_sub(current, true))
        syncCameraActions();
}

void BlueprintNavigator::undo_calibration_changes()
{
    const quint32 current = currentCameraId();
    for (const auto& [id, offset] : m_calibration_backup) {
        auto* camera = findItem<BlueprintCameraItem>(id);
        if (!camera || !camera->trajectory() || !path_of(camera->trajectory()))
            continue;
        const double old_time = camera->cameraTime();
        camera->setTimeOffset(offset);
        replaceCamera(camera, old_time);
    }
    if (auto* camera = findItem<BlueprintCameraItem>(current); camera && surveyShown())
        if (go_to_camera_sub(camera, true))
            syncCameraActions();
    updateNavigationControls();
}

void BlueprintNavigator::close_calibration_mode()
{
    if (m_calibration_widget) {
        ui->addon_widget->layout()->removeWidget(m_calibration_widget);
        m_calibration_widget->hide();
        m_calibration_widget->deleteLater();
    }
    m_calibration_widget = nullptr;
    m_calibration_mode = false;
    for (const auto& entry : m_calibration_backup)
        if (auto* camera = findItem<BlueprintCameraItem>(entry.first))
            if (SphereCamera* sphere = camera->getTypedCamera())
                sphere->getImage().close();
    m_calibration_backup.clear();
    if (m_ambrel_survey_item && m_current_layer && !m_ambrel_survey_item->blueprint(m_current_layer))
        setMaximumHeight(ui->widget->sizeHint().height());
    if (surveyShown() && currentGroupRecord())
        changedItems();
    updateNavigationControls();
}
