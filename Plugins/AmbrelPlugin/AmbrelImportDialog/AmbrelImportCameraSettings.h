#pragma once
// Edits the camera settings of one backpack acquisition: model, data, calibration, panoramic image step
// and clock offset. Embedded in the import dialogs.

#include "AmbrelCameras.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

class IAmbrelCommands;

namespace Ui {
class AmbrelImportCameraSettings;
}

class AmbrelImportCameraSettings : public QWidget
{
    Q_OBJECT

public:
    explicit AmbrelImportCameraSettings(QWidget* parent = nullptr);
    ~AmbrelImportCameraSettings() override;

    // Called once by the dialog that embeds the widget: the command object gives the start folder of
    // the browse buttons; the image step follows the project's length unit from here on.
    void initialize(IAmbrelCommands* commands);

    // One of the six models; resets both paths and the image step and emits changed.
    void setCameraModel(int model);
    // Shows a stored record (image step in metres, offset in seconds) without emitting changed.
    void setSettings(int model, const QString& dataPath, const QString& calibrationFile, double imageStep,
        double timeOffset);
    // Empties both paths, image step 1 and offset 0; the model stays.
    void clear();

    // -1 until a model was set.
    int cameraModel() const { return m_model; }
    QString cameraDataPath() const;
    QString calibrationFile() const;
    // Metres.
    double imageStep() const;
    // Seconds.
    double timeOffset() const;
    bool isValid() const;

    // The record the getters describe.
    Ambrel::CameraImportSettings settings() const;

    // The folder the two "..." browsers open in (the camera's acquisition folder); empty for the
    // workspace's default.
    void setBrowseFolder(const QString& folder) { m_browseFolder = folder; }

    // The model's name as the user sees it; empty outside the six models.
    static QString cameraModelLabel(int model);

Q_SIGNALS:
    void changed();

public Q_SLOTS:
    void button_load_camera_data_path_clicked();
    void onButtonLoadCalibrationClicked();

private:
    QString browseStartFolder() const;

    std::unique_ptr<Ui::AmbrelImportCameraSettings> m_form;
    QPointer<IAmbrelCommands> m_commands;
    int m_model = -1;
    QString m_browseFolder;
};
