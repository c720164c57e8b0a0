/*
 * Declares the dialog that collects camera calibration choices and hands them out through getters.
 * Callers can preset it through the setters, run it, and read the values afterwards from the same
 * object. The setters drive the same widgets as the user, so one call may change other values too.
 */
#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <Eigen/Geometry>

#include <QDialog>

#include <memory>

class AmbrelTrajectoryItem;
class TreeItemModel;

// The choices that steer a camera calibration: lens type, full or external calibration, pan angle,
// spherical camera position, backpack trajectory pose, RANSAC values and three flags. Values live
// only in the widgets.
class ZK_WIDGETS_EXPORT CameraCalibrationSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    CameraCalibrationSettingsDialog(TreeItemModel* model, QWidget* parent = nullptr);
    ~CameraCalibrationSettingsDialog() override;

    zk::vision::camera_model_type cameraModel() const;
    bool compensateTiltedLens() const;
    bool fullCalibration() const;
    QString internalCalibrationFilename() const;
    double imagePanAngle() const;
    Eigen::Vector3d cameraPosition() const;
    bool useAmbrelSettings() const;
    // Is -1 until setAmbrelTrajectory accepts an item.
    int ambrel_trajectory_id() const { return m_trajectoryId; }
    double ambrel_trajectory_timestamp() const;
    Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> ambrelTrajectoryPose() const;
    int minInitialPoints() const;
    int maxIterations() const;
    int minConsensusPoints() const;
    float reprojectionTolerance() const;
    bool useAllPoints() const;
    bool globalCoordinates() const;
    bool assistedCalbration() const;
    // Depends on both the lens type and the choice of full or external calibration.
    int minimumCalibPoints() const;

    void setCameraModel(zk::vision::camera_model_type type);
    bool setInternalCalibrationFilename(const QString& fileName);
    void setImagePanAngle(double degrees);
    void setCameraPosition(const Eigen::Vector3d& metres);
    void set_camera_position_from_pose(
        const Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>& pose);
    void setAmbrelTrajectory(const AmbrelTrajectoryItem* item);
    void setAmbrelTrajectoryTimestamp(double seconds);
    void setGlobalCoordinates(bool on);
    void forceGlobalCoordinates(bool on);
    void setAssistedCalibration(bool on);

    // Public so that the free function that builds the widgets can name the type.
    struct Form;

public Q_SLOTS:
    void accept() override;

private Q_SLOTS:
    // Wired by name: each slot is called on_, then the object name, then the signal. Renaming one
    // side alone silently breaks the connection.
    void on_buttonLoadInternalCalibration_clicked();
    void on_checkBoxUseAllPoints_toggled(bool on);
    void on_radioButtonFullCalibration_toggled(bool on);
    void on_comboCalibType_currentIndexChanged(int index);
    void on_buttonLoadAmbrelTrajectory_clicked();
    void on_groupBoxAmbrelSettings_toggled(bool on);

private:
    void applyMinimumPoints();

    std::unique_ptr<Form> ui;
    // Not owned; it may be null, and then ambrelTrajectoryPose() returns identity.
    TreeItemModel* m_model = nullptr;
    int m_trajectoryId = -1;
};
