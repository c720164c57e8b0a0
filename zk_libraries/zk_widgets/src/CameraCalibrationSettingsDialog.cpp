/*
 * Builds the modal camera calibration dialog in code and keeps its widgets consistent as choices
 * change. The constructor fills a Form of widget pointers and then lets Qt wire the on_ slots by
 * object name, so those names are part of the logic. Getters read the widgets directly, except
 * that the trajectory is kept as an id and looked up in the tree model when its pose is asked for.
 * Changing the lens type resets dependent options and the RANSAC values, so setCameraModel belongs
 * before setters that depend on it, such as setAssistedCalibration. An external calibration file
 * is checked for existence only in accept().
 */
#include "CameraCalibrationSettingsDialog.h"

#include "QFileDialogEx.h"
#include "TreeItemsPickerDialog.h"
#include "TripletCoordinatesWidget.h"

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/Flythrough.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <Eigen/LU>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

// Non-owning pointers: the widgets belong to their Qt parents inside the dialog, so freeing the
// Form deletes no widget. The members are null until build_settings_form has run, which sets them
// all.
struct CameraCalibrationSettingsDialog::Form
{
    QComboBox* comboCalibType;
    QCheckBox* checkBoxCompensateTiltedLens;
    QRadioButton* radioButtonFullCalibration;
    QRadioButton* radioButtonExternalCalibration;
    QPushButton* buttonLoadInternalCalibration;
    QLineEdit* lineEditInternalCalibration;
    QDoubleSpinBox* spinBoxPanAngle;
    QGroupBox* groupBoxSphericalPosition;
    TripletCoordinatesWidget* widgetCameraPosition;
    QGroupBox* groupBoxAmbrelSettings;
    QPushButton* buttonLoadAmbrelTrajectory;
    QLineEdit* lineEditAmbrelTrajectoryName;
    QDoubleSpinBox* spinBoxAmbrelTimestamp;
    QGroupBox* groupBoxRansacParams;
    QSpinBox* spinInitialPoints;
    QSpinBox* spinIterations;
    QSpinBox* spinConsensusPoints;
    QDoubleSpinBox* doubleSpinThreshold;
    QCheckBox* checkBoxUseAllPoints;
    QCheckBox* checkBoxGlobalCoordinates;
    QCheckBox* checkBoxEnableAssistedCalibration;
    QDialogButtonBox* buttonBox;
};

namespace {

// Equal to the class name, which is the context tr() uses in the member functions, so both ways of
// translating look in the same place.
const char* const settings_context = "CameraCalibrationSettingsDialog";

QString settings_text(const char* text)
{
    return QCoreApplication::translate(settings_context, text);
}

// Names an object and hands back the same pointer with its exact type, so creation, naming and
// assignment fit in one expression. connectSlotsByName later finds the widgets by these names.
template<class W> W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Translates the text itself, so callers pass the untranslated literal.
QLabel* ransac_label(QWidget* parent, const char* name, const char* text)
{
    QLabel* label = named(new QLabel(settings_text(text), parent), name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QSpinBox* point_spin(QWidget* parent, const char* name, int min, int max, int value)
{
    // The range has to be set before the value: a new QSpinBox accepts 0 to 99 and would clamp a
    // larger value.
    QSpinBox* spin = named(new QSpinBox(parent), name);
    spin->setRange(min, max);
    spin->setValue(value);
    return spin;
}

// Creates all widgets in the state that fits a perspective lens with full calibration. The on_
// slots are not connected yet, so nothing set here triggers them, and the dependent states and
// limits must be written out to match what the slots would produce or allow.
void build_settings_form(QDialog* dialog, CameraCalibrationSettingsDialog::Form& ui)
{
    auto* verticalLayout = named(new QVBoxLayout(dialog), "verticalLayout");

    QGroupBox* groupBox = named(new QGroupBox(settings_text("Camera model settings"), dialog), "groupBox");
    groupBox->setFlat(true);
    auto* formLayout = named(new QFormLayout(groupBox), "formLayout");
    ui.comboCalibType = named(new QComboBox(groupBox), "comboCalibType");
    // The order matters: cameraModel() casts the index straight to camera_model_type and
    // setCameraModel does the reverse, so each entry must sit at the position of its enum value.
    ui.comboCalibType->addItems(
        { settings_text("Perspective"), settings_text("Spherical"), settings_text("Fisheye") });
    formLayout->addRow(
        named(new QLabel(settings_text("Lens type:"), groupBox), "label_6"), ui.comboCalibType);
    ui.checkBoxCompensateTiltedLens
        = named(new QCheckBox(settings_text("Compensate tilted lens distortion"), groupBox),
            "checkBoxCompensateTiltedLens");
    formLayout->addRow(ui.checkBoxCompensateTiltedLens);
    verticalLayout->addWidget(groupBox);

    QGroupBox* groupBox_2 = named(new QGroupBox(settings_text("Calibration settings"), dialog), "groupBox_2");
    groupBox_2->setFlat(true);
    auto* verticalLayout_2 = named(new QVBoxLayout(groupBox_2), "verticalLayout_2");
    // Both radio buttons share groupBox_2 as parent, which makes them mutually exclusive without a
    // QButtonGroup.
    ui.radioButtonFullCalibration = named(
        new QRadioButton(settings_text("Full calibration"), groupBox_2), "radioButtonFullCalibration");
    ui.radioButtonFullCalibration->setChecked(true);
    ui.radioButtonExternalCalibration
        = named(new QRadioButton(settings_text("External calibration"), groupBox_2),
            "radioButtonExternalCalibration");
    verticalLayout_2->addWidget(ui.radioButtonFullCalibration);
    verticalLayout_2->addWidget(ui.radioButtonExternalCalibration);
    // Created without a parent; addLayout below hands ownership to the enclosing layout.
    auto* horizontalLayout = named(new QHBoxLayout(), "horizontalLayout");
    ui.buttonLoadInternalCalibration
        = named(new QPushButton(settings_text("Load internal calibration..."), groupBox_2),
            "buttonLoadInternalCalibration");
    // Disabled by hand because external calibration starts unchecked and the connections at the
    // end react only to later toggles.
    ui.buttonLoadInternalCalibration->setEnabled(false);
    ui.lineEditInternalCalibration = named(new QLineEdit(groupBox_2), "lineEditInternalCalibration");
    ui.lineEditInternalCalibration->setEnabled(false);
    horizontalLayout->addWidget(ui.buttonLoadInternalCalibration);
    horizontalLayout->addWidget(ui.lineEditInternalCalibration);
    verticalLayout_2->addLayout(horizontalLayout);
    auto* horizontalLayout_2 = named(new QHBoxLayout(), "horizontalLayout_2");
    ui.spinBoxPanAngle = named(new QDoubleSpinBox(groupBox_2), "spinBoxPanAngle");
    ui.spinBoxPanAngle->setDecimals(4);
    // Values outside the range are clamped, not wrapped: -90 becomes 0 and 450 becomes 360.
    ui.spinBoxPanAngle->setRange(0, 360);
    ui.spinBoxPanAngle->setValue(0);
    horizontalLayout_2->addWidget(named(new QLabel(settings_text("Image Pan Angle:"), groupBox_2), "label"));
    horizontalLayout_2->addWidget(ui.spinBoxPanAngle);
    horizontalLayout_2->addWidget(named(new QLabel(settings_text("[deg]"), groupBox_2), "label_7"));
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_2->addLayout(horizontalLayout_2);
    verticalLayout->addWidget(groupBox_2);

    ui.groupBoxSphericalPosition = named(
        new QGroupBox(settings_text("Spherical camera position"), dialog), "groupBoxSphericalPosition");
    // Stays disabled until on_comboCalibType_currentIndexChanged sees the spherical lens.
    ui.groupBoxSphericalPosition->setEnabled(false);
    auto* verticalLayout_3 = named(new QVBoxLayout(ui.groupBoxSphericalPosition), "verticalLayout_3");
    verticalLayout_3->setContentsMargins(9, 9, 9, 9);
    ui.widgetCameraPosition
        = named(new TripletCoordinatesWidget(ui.groupBoxSphericalPosition), "widgetCameraPosition");
    verticalLayout_3->addWidget(ui.widgetCameraPosition);
    verticalLayout->addWidget(ui.groupBoxSphericalPosition);

    ui.groupBoxAmbrelSettings
        = named(new QGroupBox(settings_text("Ambrel camera calibration"), dialog), "groupBoxAmbrelSettings");
    ui.groupBoxAmbrelSettings->setFlat(true);
    ui.groupBoxAmbrelSettings->setCheckable(true);
    // An unchecked checkable group box disables its children, so the trajectory fields open up
    // only once the box is ticked.
    ui.groupBoxAmbrelSettings->setChecked(false);
    auto* formLayout_4 = named(new QFormLayout(ui.groupBoxAmbrelSettings), "formLayout_4");
    formLayout_4->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    ui.buttonLoadAmbrelTrajectory
        = named(new QPushButton(settings_text("Load Ambrel Trajectory..."), ui.groupBoxAmbrelSettings),
            "buttonLoadAmbrelTrajectory");
    ui.lineEditAmbrelTrajectoryName
        = named(new QLineEdit(ui.groupBoxAmbrelSettings), "lineEditAmbrelTrajectoryName");
    formLayout_4->addRow(ui.buttonLoadAmbrelTrajectory, ui.lineEditAmbrelTrajectoryName);
    auto* horizontalLayout_3 = named(new QHBoxLayout(), "horizontalLayout_3");
    ui.spinBoxAmbrelTimestamp
        = named(new QDoubleSpinBox(ui.groupBoxAmbrelSettings), "spinBoxAmbrelTimestamp");
    ui.spinBoxAmbrelTimestamp->setDecimals(6);
    // Room for ten-digit seconds with microseconds. Near the upper end a double still resolves
    // about 0.00000024 s, so the sixth decimal stays meaningful.
    ui.spinBoxAmbrelTimestamp->setRange(0, 1999999999.999999);
    ui.spinBoxAmbrelTimestamp->setValue(0);
    horizontalLayout_3->addWidget(ui.spinBoxAmbrelTimestamp);
    horizontalLayout_3->addWidget(
        named(new QLabel(settings_text("[s]"), ui.groupBoxAmbrelSettings), "label_9"));
    formLayout_4->addRow(
        named(new QLabel(settings_text(" Image timestamp:"), ui.groupBoxAmbrelSettings), "label_8"),
        horizontalLayout_3);
    verticalLayout->addWidget(ui.groupBoxAmbrelSettings);

    ui.groupBoxRansacParams
        = named(new QGroupBox(settings_text("RANSAC parameters"), dialog), "groupBoxRansacParams");
    ui.groupBoxRansacParams->setFlat(true);
    QWidget* ransac = ui.groupBoxRansacParams;
    auto* gridLayout = named(new QGridLayout(ransac), "gridLayout");
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(2, 2, 2, 2);
    auto* formLayout_2 = named(new QFormLayout(), "formLayout_2");
    auto* formLayout_3 = named(new QFormLayout(), "formLayout_3");
    // The starting minimum of 11 equals minimumCalibPoints() for a perspective lens with full
    // calibration; keep the two in step.
    ui.spinInitialPoints = point_spin(ransac, "spinInitialPoints", 11, 999, 11);
    // These limits hold only until the lens type slot first runs, which replaces them with a
    // maximum of 200 or 1000.
    ui.spinIterations = point_spin(ransac, "spinIterations", 1, 100, 10);
    ui.spinConsensusPoints = point_spin(ransac, "spinConsensusPoints", 11, 999, 11);
    ui.doubleSpinThreshold = named(new QDoubleSpinBox(ransac), "doubleSpinThreshold");
    // Must precede setValue: with the default two decimals, 0.002 would be rounded to 0.00.
    ui.doubleSpinThreshold->setDecimals(3);
    ui.doubleSpinThreshold->setSingleStep(0.001);
    ui.doubleSpinThreshold->setValue(0.002);
    formLayout_2->addRow(ransac_label(ransac, "label_2", "Min initial points"), ui.spinInitialPoints);
    formLayout_2->addRow(ransac_label(ransac, "label_3", "Max iterations"), ui.spinIterations);
    formLayout_3->addRow(ransac_label(ransac, "label_4", "Min consensus points"), ui.spinConsensusPoints);
    formLayout_3->addRow(ransac_label(ransac, "label_5", "Reprojection tolerance"), ui.doubleSpinThreshold);
    gridLayout->addLayout(formLayout_2, 0, 0);
    gridLayout->addLayout(formLayout_3, 0, 1);
    verticalLayout->addWidget(ui.groupBoxRansacParams);

    ui.checkBoxUseAllPoints
        = named(new QCheckBox(settings_text("Use all available points"), dialog), "checkBoxUseAllPoints");
    ui.checkBoxGlobalCoordinates
        = named(new QCheckBox(settings_text("Use Global coordinates"), dialog), "checkBoxGlobalCoordinates");
    ui.checkBoxEnableAssistedCalibration
        = named(new QCheckBox(settings_text("Enable assisted calibration"), dialog),
            "checkBoxEnableAssistedCalibration");
    ui.checkBoxEnableAssistedCalibration->setChecked(true);
    verticalLayout->addWidget(ui.checkBoxUseAllPoints);
    verticalLayout->addWidget(ui.checkBoxGlobalCoordinates);
    verticalLayout->addWidget(ui.checkBoxEnableAssistedCalibration);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    ui.buttonBox
        = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog), "buttonBox");
    verticalLayout->addWidget(ui.buttonBox);
    // QDialog::accept is virtual, so this connection reaches the override below and its file
    // check.
    QObject::connect(ui.buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(ui.buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The file button and the path field follow the external radio button in both directions,
    // whether the user or a setter toggles it.
    QObject::connect(ui.radioButtonExternalCalibration, &QRadioButton::toggled,
        ui.buttonLoadInternalCalibration, &QWidget::setEnabled);
    QObject::connect(ui.radioButtonExternalCalibration, &QRadioButton::toggled,
        ui.lineEditInternalCalibration, &QWidget::setEnabled);
}

} // namespace

CameraCalibrationSettingsDialog::CameraCalibrationSettingsDialog(TreeItemModel* model, QWidget* parent)
    : QDialog(parent, Qt::WindowFlags())
    , ui(std::make_unique<Form>())
    , m_model(model)
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("CameraCalibrationSettingsDialog"));
    }
    setWindowTitle(tr("Camera Calibration Settings"));
    resize(392, 620);
    setModal(true);
    // Must come before connectSlotsByName, which searches the existing children for names matching
    // the on_ slots.
    build_settings_form(this, *ui);
    QMetaObject::connectSlotsByName(this);
    const QSettings desktop(QStringLiteral("Quorvex"), QStringLiteral("AMBREL.Desktop"));
    // Without the enable_calibration setting the value is 0 and the group is hidden. Hiding does
    // not uncheck it or block its setters: setAmbrelTrajectory can still tick it, and
    // useAmbrelSettings() then returns true.
    ui->groupBoxAmbrelSettings->setVisible(
        desktop.value(QStringLiteral("enable_calibration"), 0).toInt() != 0);
    ui->widgetCameraPosition->setMainWindowAndOptions(nullptr, TripletCoordinatesWidget::Options(), nullptr);
}

// Defined here because unique_ptr needs the complete Form type to delete it, and the header only
// declares that type.
CameraCalibrationSettingsDialog::~CameraCalibrationSettingsDialog() = default;

zk::vision::camera_model_type CameraCalibrationSettingsDialog::cameraModel() const
{
    return static_cast<zk::vision::camera_model_type>(ui->comboCalibType->currentIndex());
}

bool CameraCalibrationSettingsDialog::compensateTiltedLens() const
{
    return ui->checkBoxCompensateTiltedLens->isChecked();
}

bool CameraCalibrationSettingsDialog::fullCalibration() const
{
    return ui->radioButtonFullCalibration->isChecked();
}

// Returns the text even when full calibration is selected, so check fullCalibration() first.
QString CameraCalibrationSettingsDialog::internalCalibrationFilename() const
{
    return ui->lineEditInternalCalibration->text();
}

double CameraCalibrationSettingsDialog::imagePanAngle() const
{
    return ui->spinBoxPanAngle->value();
}

Eigen::Vector3d CameraCalibrationSettingsDialog::cameraPosition() const
{
    return ui->widgetCameraPosition->actualXYZ();
}

bool CameraCalibrationSettingsDialog::useAmbrelSettings() const
{
    return ui->groupBoxAmbrelSettings->isChecked();
}

double CameraCalibrationSettingsDialog::ambrel_trajectory_timestamp() const
{
    return ui->spinBoxAmbrelTimestamp->value();
}

// Looks the trajectory up by id at each call and interpolates it at the time in the spin box. The
// result does not depend on whether the trajectory group is ticked. Identity stands for every
// failed step, so it cannot be told apart from a real identity pose.
Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>
CameraCalibrationSettingsDialog::ambrelTrajectoryPose() const
{
    using Pose = Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>;
    // An id of -1 means no trajectory was chosen; testing it first keeps it from being cast to a
    // huge unsigned id.
    TreeItem* found
        = m_model && m_trajectoryId >= 0 ? m_model->findItemByID(quint32(m_trajectoryId)) : nullptr;
    // qobject_cast gives null for a null pointer and for an item of another type, so both end in
    // the identity pose.
    auto* item = qobject_cast<AmbrelTrajectoryItem*>(found);
    const Flythrough* flythrough = item ? item->getFlythrough() : nullptr;
    const Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
    if (!trajectory) {
        return Pose::Identity();
    }
    const KeyPair key = trajectory->interpolateTime(ui->spinBoxAmbrelTimestamp->value());
    Pose pose = Pose::Identity();
    // The orientation becomes the 3x3 rotation block and the position the translation, so the pose
    // maps p to R * p + position.
    pose.linear() = key.orientation.toRotationMatrix();
    pose.translation() = key.position;
    return pose;
}

int CameraCalibrationSettingsDialog::minInitialPoints() const
{
    return ui->spinInitialPoints->value();
}

int CameraCalibrationSettingsDialog::maxIterations() const
{
    return ui->spinIterations->value();
}

int CameraCalibrationSettingsDialog::minConsensusPoints() const
{
    return ui->spinConsensusPoints->value();
}

float CameraCalibrationSettingsDialog::reprojectionTolerance() const
{
    return static_cast<float>(ui->doubleSpinThreshold->value());
}

bool CameraCalibrationSettingsDialog::useAllPoints() const
{
    return ui->checkBoxUseAllPoints->isChecked();
}

bool CameraCalibrationSettingsDialog::globalCoordinates() const
{
    return ui->checkBoxGlobalCoordinates->isChecked();
}

bool CameraCalibrationSettingsDialog::assistedCalbration() const
{
    return ui->checkBoxEnableAssistedCalibration->isChecked();
}

// Gives 3 for spherical, 11 for fisheye whichever radio button is set, and for perspective 11 with
// full or 7 with external calibration.
int CameraCalibrationSettingsDialog::minimumCalibPoints() const
{
    const int index = ui->comboCalibType->currentIndex();
    if (index == zk::vision::spherical) {
        return 3;
    }
    // The conditional operator binds more loosely than ||, so either condition alone yields 11.
    return index == zk::vision::fisheye || fullCalibration() ? 11 : 7;
}

void CameraCalibrationSettingsDialog::setCameraModel(zk::vision::camera_model_type type)
{
    {
        // The signal is blocked and the slot called by hand, so it runs exactly once. Without the
        // direct call, setting the index already shown would emit nothing and leave the dependent
        // widgets as they were.
        const QSignalBlocker blocker(ui->comboCalibType);
        ui->comboCalibType->setCurrentIndex(type);
    }
    on_comboCalibType_currentIndexChanged(ui->comboCalibType->currentIndex());
}

// Also switches to external calibration, which enables the path field and, for a perspective lens,
// lowers the point minimum to 7. The result is true for any name, since existence is tested only
// in accept().
bool CameraCalibrationSettingsDialog::setInternalCalibrationFilename(const QString& fileName)
{
    ui->radioButtonExternalCalibration->setChecked(true);
    ui->lineEditInternalCalibration->setText(fileName);
    return true;
}

// The spin box rounds to four decimals and clamps to 0 to 360, so bring angles into that range
// before calling.
void CameraCalibrationSettingsDialog::setImagePanAngle(double degrees)
{
    ui->spinBoxPanAngle->setValue(degrees);
}

// Takes metres and converts each coordinate to the current unit before it reaches the widget.
void CameraCalibrationSettingsDialog::setCameraPosition(const Eigen::Vector3d& metres)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    ui->widgetCameraPosition->setXYZ(
        units->metersToCurr(metres.x()), units->metersToCurr(metres.y()), units->metersToCurr(metres.z()));
}

// Treats the pose as a world-to-camera map, x' = R * x + t, and finds the camera centre as the
// point mapped to zero: x = -(R^-1 * t). With R a 90 degree turn about z and t = (1, 2, 3), R^-1 *
// t is (2, -1, 3) and the position is (-2, 1, -3). The linear part must be invertible.
void CameraCalibrationSettingsDialog::set_camera_position_from_pose(
    const Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>& pose)
{
    const Eigen::Matrix3d r = pose.linear();
    setCameraPosition(-(r.inverse() * pose.translation()));
}

// A null item, or one without a trajectory, leaves the earlier choice untouched.
void CameraCalibrationSettingsDialog::setAmbrelTrajectory(const AmbrelTrajectoryItem* item)
{
    const Flythrough* flythrough = item ? item->getFlythrough() : nullptr;
    if (!flythrough || !flythrough->trajectory()) {
        return;
    }
    ui->groupBoxAmbrelSettings->setChecked(true);
    // Ticking the group above already forces global coordinates through its slot, but no signal is
    // sent if it was ticked before. These two lines cover that case.
    ui->checkBoxGlobalCoordinates->setChecked(true);
    ui->checkBoxGlobalCoordinates->setEnabled(false);
    ui->lineEditAmbrelTrajectoryName->setText(item->name());
    // The id decides which pose is used; the line edit shows only the name.
    m_trajectoryId = int(item->getID());
}

void CameraCalibrationSettingsDialog::setAmbrelTrajectoryTimestamp(double seconds)
{
    ui->spinBoxAmbrelTimestamp->setValue(seconds);
}

// Changes only the tick, even while the box is locked by forceGlobalCoordinates.
void CameraCalibrationSettingsDialog::setGlobalCoordinates(bool on)
{
    ui->checkBoxGlobalCoordinates->setChecked(on);
}

// Ticks and locks the box, or clears and unlocks it. Passing false therefore does not bring back
// an earlier tick.
void CameraCalibrationSettingsDialog::forceGlobalCoordinates(bool on)
{
    ui->checkBoxGlobalCoordinates->setChecked(on);
    ui->checkBoxGlobalCoordinates->setEnabled(!on);
}

void CameraCalibrationSettingsDialog::setAssistedCalibration(bool on)
{
    // The spherical lens disables this box, and a request to tick it is then ignored.
    if (ui->checkBoxEnableAssistedCalibration->isEnabled()) {
        ui->checkBoxEnableAssistedCalibration->setChecked(on);
    }
}

// Overwrites both point counts, including values typed by the user.
void CameraCalibrationSettingsDialog::applyMinimumPoints()
{
    const int minimum = minimumCalibPoints();
    for (QSpinBox* spin : { ui->spinInitialPoints, ui->spinConsensusPoints }) {
        spin->setMinimum(minimum);
        // Needed when the minimum drops: going from 11 to 7, setMinimum alone would leave the
        // value at 11.
        spin->setValue(minimum);
    }
}

// Brings all options that depend on the lens type in line with it. Leaving spherical enables the
// options again but does not restore their ticks, so assisted calibration stays off until it is
// set again.
void CameraCalibrationSettingsDialog::on_comboCalibType_currentIndexChanged(int index)
{
    const bool spherical = index != zk::vision::opencv && index != zk::vision::fisheye;
    if (spherical) {
        ui->checkBoxCompensateTiltedLens->setChecked(false);
        ui->checkBoxCompensateTiltedLens->setEnabled(false);
        // Selecting full calibration before disabling the other button keeps external from staying
        // selected but unreachable, and its toggle also disables the file widgets.
        ui->radioButtonFullCalibration->setChecked(true);
        ui->radioButtonExternalCalibration->setEnabled(false);
        ui->checkBoxEnableAssistedCalibration->setChecked(false);
        ui->checkBoxEnableAssistedCalibration->setEnabled(false);
        // The maximum is raised before the value is set, so that the old limit cannot clamp the
        // new value.
        ui->spinIterations->setMaximum(1000);
        ui->spinIterations->setValue(100);
    } else {
        ui->checkBoxCompensateTiltedLens->setEnabled(true);
        ui->radioButtonExternalCalibration->setEnabled(true);
        ui->checkBoxEnableAssistedCalibration->setEnabled(true);
        ui->spinIterations->setMaximum(200);
        ui->spinIterations->setValue(20);
    }
    ui->groupBoxSphericalPosition->setEnabled(spherical);
    // Comes last because the minimum depends on the radio button, which the spherical branch may
    // just have changed.
    applyMinimumPoints();
}

// Only greys out the RANSAC group; its getters keep returning the values, so callers need to test
// useAllPoints().
void CameraCalibrationSettingsDialog::on_checkBoxUseAllPoints_toggled(bool on)
{
    ui->groupBoxRansacParams->setEnabled(!on);
}

// Runs for both directions, since choosing external unticks this button. For a perspective lens
// the minimum moves between 11 and 7.
void CameraCalibrationSettingsDialog::on_radioButtonFullCalibration_toggled(bool)
{
    applyMinimumPoints();
}

// Unticking the group also clears global coordinates, even if they were ticked before the group
// was.
void CameraCalibrationSettingsDialog::on_groupBoxAmbrelSettings_toggled(bool on)
{
    forceGlobalCoordinates(on);
}

void CameraCalibrationSettingsDialog::on_buttonLoadInternalCalibration_clicked()
{
    zk_application* app = zk_application::instance();
    QList<FileFilterName> filters { zk::vision::camera_calibration::file_filter_name() };
    const Core::MimeType partner
        = app->mimeDatabase()->findByType(QStringLiteral("text/vnd.trivane.camera.calibration.xml"));
    // The second format is offered only if the MIME lookup finds it. It is appended, so
    // filters.first() below still supplies the start folder from the calibration's own filter.
    if (!partner.isNull()) {
        filters.append(FileFilterName(W5::FolderName(1), W5::FolderName(9), partner));
    }
    const QString filter = app->getFilterString(filters, false, true);
    const QString folder = app->getFolderPath(filters.first().openFolder(), QString());
    const QString chosen
        = QFileDialogEx::getOpenFileName(this, tr("Load internal parameters of camera"), folder, filter);
    // An empty name means the file dialog was cancelled, and the earlier path is kept.
    if (!chosen.isEmpty()) {
        ui->lineEditInternalCalibration->setText(chosen);
    }
}

void CameraCalibrationSettingsDialog::on_buttonLoadAmbrelTrajectory_clicked()
{
    TreeItemsPickerDialog picker(
        m_model, QString::fromLatin1(AmbrelTrajectoryItem::staticMetaObject.className()), {}, {}, this);
    picker.exec();
    // If nothing suitable was picked, the cast yields null and setAmbrelTrajectory changes
    // nothing.
    setAmbrelTrajectory(qobject_cast<AmbrelTrajectoryItem*>(picker.pickedItem()));
}

// Keeps the dialog open with a message if external calibration is selected and its file does not
// exist. The content of the file is not read here, and full calibration skips the check.
void CameraCalibrationSettingsDialog::accept()
{
    if (ui->radioButtonExternalCalibration->isChecked()
        && !W5File::exists(ui->lineEditInternalCalibration->text())) {
        QMessageBox::critical(
            this, windowTitle(), tr("The selected internal calibration file is invalid"), QMessageBox::Ok);
        return;
    }
    QDialog::accept();
}
