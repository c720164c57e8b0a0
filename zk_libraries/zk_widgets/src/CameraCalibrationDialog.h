#pragma once

#include "HelpSystem.h"
#include "ModelViewer.h"

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <Eigen/Geometry>

#include <W5Core/AbsolutePoint.h>

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AmbrelTrajectoryItem;
class BlueprintCameraItem;
class CameraCalibrationSettingsDialog;
class ExtendedTooltip;
class ModelItem;
class QListWidgetItem;
class QTextStream;
class QTableWidgetItem;
class TreeItemModel;
struct ImagePoint;

// Calibrates one camera image against models of the project: labelled points placed on the image and
// on a model pair up by label, and the pairs give a full (internal and external) or an external
// calibration, found robustly by RANSAC. Calibrations and point lists are saved and loaded; a
// reprojection onto a grid scan and a rectified image are written from the calibration.
class ZK_WIDGETS_EXPORT CameraCalibrationDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    struct Form;

    CameraCalibrationDialog(TreeItemModel* model, QWidget* parent = nullptr);
    ~CameraCalibrationDialog() override;

    // False, with a warning, when the file is no image; then nothing but the angles changes.
    bool setImage(const QString& fileName, double panAngle, double tiltAngle);
    // False, with a warning, when the project has no such model or it does not load.
    bool setModel(const QString& fileName);
    void setModels(const QStringList& fileNames);
    bool setInternalCalibrationFile(const QString& fileName);
    void setAddProjector(bool add);
    // A backpack camera frame placed on its trajectory (its tree parent): the frame's image, the
    // spherical model and the trajectory, time and camera position in the settings. False when the
    // image does not load or the camera is not one of the trajectory's.
    bool set_ambrel_trajectory_singleshot(
        const AmbrelTrajectoryItem* ambrel_trajectory, const BlueprintCameraItem* camera);
    // The trajectory's streaming-camera frame nearest to time, saved under a new name in the images
    // folder and prepared as above. False when there is no stream or the frame cannot be written or
    // read.
    bool set_ambrel_trajectory_streaming(const AmbrelTrajectoryItem* ambrel_trajectory, double time);
    // Every image point with every equally labelled model point, grouped by model file.
    std::vector<zk::vision::projection_pair> getPairs();
    QString getCalibrationFilename() const { return m_calibrationFileName; }
    // Null until a calibration succeeded or was loaded.
    const zk::vision::camera_calibration* calibration() const { return m_calibration.get(); }
    // Fixes the random samples of later calibrations, so that a run can be repeated.
    void setRandomSeed(std::uint32_t seed) { m_seed = seed; }

    QString helpSection() const override;

Q_SIGNALS:
    void modelLoaded(const int& x, const int& y);
    void imageLoaded(const int& x, const int& y);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void on_buttonLoadImage_clicked();
    void on_buttonClearImagePoints_clicked();
    void on_buttonLoadImagePoints_clicked();
    void on_buttonSaveImagePoints_clicked();
    void on_buttonClearModelPoints_clicked();
    void loadModelPoints();
    void on_buttonSave3DPoints_clicked();
    void on_buttonSettings_clicked();
    void on_buttonCalibrate_clicked();
    void on_buttonMakeReprojection_clicked();
    void on_buttonRectify_clicked();
    void on_buttonLoadCalibration_clicked();
    void on_buttonSaveCalibration_clicked();
    void on_listModels_itemClicked(QListWidgetItem* item);
    void on_buttonSetReferenceModel_clicked();
    void on_tableImagePoints_itemSelectionChanged();
    void on_tableModelPoints_itemSelectionChanged();
    void itemChangedImage(QTableWidgetItem* item);
    void itemChangedModel(QTableWidgetItem* item);
    void updateImagePointList();
    void onImagePointAdded(unsigned id);
    void onModelPointAdded(const ModelViewer::ModelPoint& point);
    void onModelPointRemoved(const ModelViewer::ModelPoint& point);

private:
    void updateInternalPointLists();
    void storeCurrentModelPoints();
    void updateMatchCount();
    void printCalib(double error, int inliers);
    void updatePointsError();
    void showPointGuessingToolTip();
    void doBackgroundCalibrationImageToModel(const ImagePoint& point);
    void doBackgroundCalibrationModelToImage(const ModelViewer::ModelPoint& point);
    // The quick calibration of assisted placement over the current pairs; null when there are too
    // few pairs or the internal calibration does not load. fitted tells whether its fit succeeded.
    std::unique_ptr<zk::vision::camera_calibration> quickCalibration(int iterations, bool& fitted);
    // The calibration's fields from the dialog's image, model and pairs.
    void fillCalibration(zk::vision::camera_calibration& calibration,
        const std::vector<zk::vision::projection_pair>& pairs, bool global) const;
    std::uint32_t nextSeed();
    void setCalibrationActions(bool reprojection, bool rectify, bool save);
    bool currentModelIsGrid() const;
    QString currentModelPath() const;
    void warnAndLog(const QString& title, const QString& text);
    // The image, then the settings of a backpack camera at timestamp; false when the image fails.
    bool useAmbrelCamera(const QString& imageFile, const AmbrelTrajectoryItem* ambrel_trajectory,
        double timestamp, const Eigen::Affine3d& cameraPose);
    void saveOwnFormat(const QString& fileName, bool legacy, bool addToProject);
    void savePartnerFormat(const QString& fileName);
    void saveKubitFormat(const QString& fileName);
    // Writes through write; a file that cannot be written is warned about and logged.
    bool writeTextFile(
        const QString& fileName, const QString& title, const std::function<void(QTextStream&)>& write);

    std::unique_ptr<Form> ui;
    ModelItem* m_modelItem = nullptr;
    CameraCalibrationSettingsDialog* m_settings = nullptr;
    std::unique_ptr<zk::vision::camera_calibration> m_calibration;
    double m_tiltAngle = 0.0;
    QString m_calibrationFileName;
    QString m_imageFileName;
    bool m_addProjector = true;
    std::vector<AbsolutePoint> m_imagePoints;
    QMap<QString, std::vector<AbsolutePoint>> m_modelPoints;
    TreeItemModel* m_treeModel = nullptr;
    ExtendedTooltip* m_tooltip = nullptr;
    std::optional<std::uint32_t> m_seed;
};
