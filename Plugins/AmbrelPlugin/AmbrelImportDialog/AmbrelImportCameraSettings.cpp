/*
 * Keeps the camera settings of one acquisition in the form's fields; apart from the model number
 * and the browse folder, the getters read the fields afresh each time. Paths are shown with native
 * separators and the image step in the project's length unit, while the getters return '/'
 * separators and metres. Choosing a model resets the other fields, so a model has to be set before
 * its values, as setSettings does. The changed signal is sent once per operation by blocking the
 * widget's own signals while several fields are written.
 */
#include "AmbrelImportCameraSettings.h"

#include "ui_AmbrelImportCameraSettings.h"

#include "IAmbrelCommands.h"
#include "QFileDialogEx.h"

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>
#include <W5Core/Units.h>

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSignalBlocker>

namespace {

using Ambrel::camera_model;

// What the form needs to know about one camera model. The table below is indexed by the enum's
// value, so its rows must keep the order of Ambrel::camera_model, and a new model needs a row at
// its own index.
struct camera_model_row
{
    // Source text only; cameraModelLabel translates it at each call, so the table can be a
    // compile-time constant.
    const char* label;
    const char* calibrationFilter;
    bool streaming; // data is a ".scamraw" file, not an images folder
    bool imageStep; // panoramic frames are taken every so many metres
};

// Indexed by the model's value.
constexpr camera_model_row camera_model_rows[] = {
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Camera Type 1"), "Camera calibration (*.json)", false,
        true },
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Camera Type 2"), "Camera calibration (*.cal)", false,
        false },
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Camera Type 3"), "Camera calibration (*.json)", true,
        false },
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Camera Type 3 (High Resolution Images)"),
        "Camera calibration (*.cal)", false, false },
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Quorvex QK8"), "Camera calibration (*.json)", true, false },
    { QT_TRANSLATE_NOOP("AmbrelImportCameraSettings", "Quorvex QK8 (High Resolution Images)"),
        "Camera calibration (*.cal)", false, false },
};

// Returns null for a number without a row, including the -1 that stands for no model, so callers
// have to check before using it.
const camera_model_row* row_of(int model)
{
    return model >= 0 && model < int(std::size(camera_model_rows)) ? &camera_model_rows[model] : nullptr;
}

} // namespace

AmbrelImportCameraSettings::AmbrelImportCameraSettings(QWidget* parent)
    : QWidget(parent)
    , m_form(std::make_unique<Ui::AmbrelImportCameraSettings>())
{
    m_form->setupUi(this);
}

AmbrelImportCameraSettings::~AmbrelImportCameraSettings() = default;

QString AmbrelImportCameraSettings::cameraModelLabel(int model)
{
    const camera_model_row* row = row_of(model);
    // The context string must equal the one in the table's QT_TRANSLATE_NOOP entries, or the
    // translation is not found.
    return row ? QCoreApplication::translate("AmbrelImportCameraSettings", row->label) : QString();
}

void AmbrelImportCameraSettings::initialize(IAmbrelCommands* commands)
{
    m_commands = commands;
    // These connections are the reason for calling this once: a second call would connect the
    // buttons again, and one click would open the chooser twice.
    connect(m_form->button_load_camera_data_path, &QPushButton::clicked, this,
        &AmbrelImportCameraSettings::button_load_camera_data_path_clicked);
    connect(m_form->buttonLoadCalibration, &QPushButton::clicked, this,
        &AmbrelImportCameraSettings::onButtonLoadCalibrationClicked);
    // Both spin boxes report edits through changed directly. The path fields are not connected, so
    // the browse slots emit it themselves after filling one.
    connect(m_form->spinBoxImageSubsampling, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        &AmbrelImportCameraSettings::changed);
    connect(m_form->spinbox_camera_time_shift, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        &AmbrelImportCameraSettings::changed);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // From here on the box holds a value in the project's unit; setSettings and imageStep convert
    // from and to metres.
    m_form->spinBoxImageSubsampling->setDecimals(units->getDecimalsForLinearMeasures());
    units->updateUnitOfMeasure_length(m_form->spinBoxImageSubsampling);
    m_form->label_time_offset_notes->clear();
}

void AmbrelImportCameraSettings::setCameraModel(int model)
{
    const camera_model_row* row = row_of(model);
    ZK_RELEASE_ASSERT(row != nullptr, zk::utils::assertion_kind::precondition);
    m_model = model;
    // The boxes' own changes are part of this one change.
    QSignalBlocker blocker(this);
    // The image step row is hidden first and brought back only for a model whose table row asks
    // for it, which is model 0 alone.
    m_form->widget_camera_subsampling->hide();
    m_form->widget_camera_subsampling->setEnabled(false);
    m_form->label_camera_subsampling->hide();

    m_form->labelCameraModel->setText(cameraModelLabel(model));
    // Replaces whatever offset was entered before; choosing model 0, for example, puts in -0.13 s.
    m_form->spinbox_camera_time_shift->setValue(Ambrel::defaultCameraTimeOffset(model));
    m_form->spinbox_camera_time_shift->setEnabled(true);
    // The streaming calibration files carry a clock shift of their own, added at import.
    m_form->label_time_offset_notes->setText(row->streaming ? tr("+ calibration offset") : QString());

    if (row->imageStep) {
        m_form->widget_camera_subsampling->setEnabled(true);
        m_form->widget_camera_subsampling->show();
        m_form->label_camera_subsampling->show();
    }
    // Data chosen for one model never belongs to another.
    m_form->lineedit_camera_data_path->clear();
    m_form->lineEditCalibration->clear();
    // This is 1 in the displayed unit, not 1 metre: if the unit is feet, imageStep() returns about
    // 0.3048.
    m_form->spinBoxImageSubsampling->setValue(1.0);
    // Has to come before the emit, which would otherwise be swallowed. It restores the earlier
    // state, so when setSettings has already blocked the widget, changed stays silent.
    blocker.unblock();
    Q_EMIT changed();
}

void AmbrelImportCameraSettings::setSettings(
    int model, const QString& dataPath, const QString& calibrationFile, double imageStep, double timeOffset)
{
    const QSignalBlocker blocker(this);
    // Must run before the fields are filled, because it clears both paths and resets the step and
    // the offset.
    setCameraModel(model);
    m_form->lineedit_camera_data_path->setText(QDir::toNativeSeparators(dataPath));
    m_form->lineEditCalibration->setText(QDir::toNativeSeparators(calibrationFile));
    m_form->spinBoxImageSubsampling->setValue(UnitsOfMeasure::instance()->metersToCurr(imageStep));
    m_form->spinbox_camera_time_shift->setValue(timeOffset);
}

void AmbrelImportCameraSettings::clear()
{
    m_form->lineedit_camera_data_path->clear();
    m_form->lineEditCalibration->clear();
    {
        // One changed for the whole reset, not one per box.
        const QSignalBlocker blocker(this);
        m_form->spinBoxImageSubsampling->setValue(1.0);
        m_form->spinbox_camera_time_shift->setValue(0.0);
    }
    // Emitted after the inner scope has ended, since the blocker would suppress it too. Unlike
    // setCameraModel, this reset sets the offset to 0 and not to the model's default.
    Q_EMIT changed();
}

QString AmbrelImportCameraSettings::cameraDataPath() const
{
    return QDir::fromNativeSeparators(m_form->lineedit_camera_data_path->text());
}

QString AmbrelImportCameraSettings::calibrationFile() const
{
    return QDir::fromNativeSeparators(m_form->lineEditCalibration->text());
}

double AmbrelImportCameraSettings::imageStep() const
{
    return UnitsOfMeasure::instance()->currToMeters(m_form->spinBoxImageSubsampling->value());
}

double AmbrelImportCameraSettings::timeOffset() const
{
    return m_form->spinbox_camera_time_shift->value();
}

bool AmbrelImportCameraSettings::isValid() const
{
    // Only checks that the fields are filled in; whether the paths exist is not tested here.
    if (m_model < 0 || cameraDataPath().isEmpty() || calibrationFile().isEmpty())
        return false;
    // The image step counts for occam only, where it must be above the zero tolerance; for the
    // other models its row is hidden and its value is ignored.
    if (static_cast<camera_model>(m_model) == camera_model::occam)
        return m_form->spinBoxImageSubsampling->value() > zk::math::constants<double>::ZERO_TOLERANCE;
    return true;
}

Ambrel::CameraImportSettings AmbrelImportCameraSettings::settings() const
{
    // Does not require isValid(): without a model the record carries -1, the same as a
    // default-constructed one.
    return { static_cast<camera_model>(m_model), cameraDataPath(), calibrationFile(), imageStep(), timeOffset() };
}

QString AmbrelImportCameraSettings::browseStartFolder() const
{
    // The folder may have been removed since it was set, so it is used only while it is still a
    // directory.
    if (!m_browseFolder.isEmpty() && QFileInfo(m_browseFolder).isDir())
        return m_browseFolder;
    if (m_commands) {
        const QString workspace = m_commands->lastWorkspaceFolder();
        QDir folder(workspace);
        // The empty check matters because QDir of an empty string means the current directory, and
        // an "exports" folder there would be taken.
        if (!workspace.isEmpty() && folder.cd(QStringLiteral("exports"))) {
            // The result is not checked because a failed cd leaves the QDir where it was: without
            // a "camera" subfolder the browser opens in "exports".
            folder.cd(QStringLiteral("camera"));
            return folder.canonicalPath();
        }
    }
    return zk_application::instance()->getFolderPath(static_cast<W5::FolderName>(1), QString());
}

void AmbrelImportCameraSettings::button_load_camera_data_path_clicked()
{
    const camera_model_row* row = row_of(m_model);
    QString chosen;
    // With no model chosen row is null, and the folder chooser is used.
    if (row && row->streaming)
        chosen = QFileDialogEx::getOpenFileName(this, tr("Select Ambrel camera data file"), browseStartFolder(),
            QStringLiteral("Camera Data File (*.scamraw)"));
    else
        chosen = QFileDialogEx::getExistingDirectory(
            this, tr("Select Ambrel camera images folder"), browseStartFolder(), QFileDialog::ShowDirsOnly);
    // A cancelled chooser returns an empty string; the earlier path then stays and changed is not
    // emitted.
    if (chosen.isEmpty())
        return;
    m_form->lineedit_camera_data_path->setText(QDir::toNativeSeparators(chosen));
    Q_EMIT changed();
}

void AmbrelImportCameraSettings::onButtonLoadCalibrationClicked()
{
    const camera_model_row* row = row_of(m_model);
    // The filter follows the model, "*.json" or "*.cal"; before a model is chosen it lets through
    // files of other types too.
    const QString filter
        = row ? QLatin1String(row->calibrationFilter) : QStringLiteral("Camera calibration (*.*)");
    const QString chosen
        = QFileDialogEx::getOpenFileName(this, tr("Load Ambrel calibration file"), browseStartFolder(), filter);
    if (chosen.isEmpty())
        return;
    m_form->lineEditCalibration->setText(QDir::toNativeSeparators(chosen));
    Q_EMIT changed();
}
