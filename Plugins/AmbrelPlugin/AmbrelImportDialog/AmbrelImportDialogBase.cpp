/*
 * Builds the shared import form and supplies default answers for the getters that callers read
 * after the dialog was accepted. The constructor hides the parts a plain dialog has no use for and
 * routes the buttons to virtual slots, so a derived dialog changes behaviour by overriding a slot
 * and not by connecting again. Camera and tag choices live in m_hasCamera, the camera settings
 * widget and m_tagLists, and the slots that change them end in onCloudWidgetUpdated, where a
 * derived dialog decides whether Import is enabled. With a single acquisition, its camera and its
 * tags are both stored under number 0.
 */
#include "AmbrelImportDialogBase.h"

#include "AmbrelImportCameraSettings.h"
#include "AmbrelImportTagsDialog.h"
#include "IAmbrelCommands.h"
#include "ui_AmbrelImportDialog.h"

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

AmbrelImportDialogBase::AmbrelImportDialogBase(
    QObject* commands, zk::WorkspaceManager* workspaceManager, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AmbrelImportDialog>())
    , m_workspaceManager(workspaceManager)
    , m_commands(commands)
{
    // The widget pointers in ui are set here, so nothing below may move above this call.
    ui->setupUi(this);
    // The stacks size themselves from their pages' hints, which do not account for wrapped lines.
    for (QLabel* wrapped : std::initializer_list<QLabel*> { ui->label, ui->label_2, ui->label_4, ui->label_5 })
        wrapped->setMinimumHeight(2 * wrapped->fontMetrics().lineSpacing());

    // Only the desktop-export dialog offers the export and its moving cloud.
    ui->buttonImportProject->setEnabled(false);
    ui->buttonImportProject->hide();
    ui->checkBoxMoving->setChecked(false);
    ui->checkBoxMoving->setEnabled(false);
    ui->checkBoxMoving->hide();

    ui->cameraSettingsWidget->initialize(qobject_cast<IAmbrelCommands*>(commands));

    m_cameraMenu = new QMenu(this);
    m_cameraMenu->setObjectName(QStringLiteral("cameraModelMenu"));
    const std::pair<const char*, Ambrel::camera_model> models[] = {
        { QT_TR_NOOP("Camera Type 1"), Ambrel::camera_model::occam },
        { QT_TR_NOOP("Camera Type 2"), Ambrel::camera_model::garmin_old },
        { QT_TR_NOOP("Camera Type 3"), Ambrel::camera_model::garmin_stream },
        { QT_TR_NOOP("Camera Type 3 (High Resolution Images)"), Ambrel::camera_model::garmin_singleshot },
        { QT_TR_NOOP("Quorvex QK8"), Ambrel::camera_model::qk8_video },
        { QT_TR_NOOP("Quorvex QK8 (High Resolution Images)"), Ambrel::camera_model::qk8_singleshot },
    };
    // The labels are marked with QT_TR_NOOP and translated here, when the menu is built.
    for (const auto& [text, model] : models) {
        QAction* action = m_cameraMenu->addAction(tr(text));
        action->setData(static_cast<int>(model));
        // The init-capture copies the model into the lambda: C++17 does not let a lambda capture a
        // structured binding by name, and the loop's reference ends long before the action is
        // triggered.
        connect(action, &QAction::triggered, this, [this, model = model] { onAddCameraButtonClicked(model); });
    }
    ui->addCameraButton->setMenu(m_cameraMenu);

    // These slots are virtual, so connecting the base class pointers still calls a derived
    // dialog's override.
    connect(ui->removeCameraButton, &QPushButton::clicked, this, &AmbrelImportDialogBase::onRemoveCameraButtonClicked);
    connect(ui->cameraSettingsWidget, &AmbrelImportCameraSettings::changed, this,
        &AmbrelImportDialogBase::onCameraSettingsChanged);
    connect(ui->addTagsButton, &QPushButton::clicked, this, &AmbrelImportDialogBase::onAddTagsButtonClicked);
    connect(ui->removeTagsButton, &QPushButton::clicked, this, &AmbrelImportDialogBase::onRemoveTagsButtonClicked);

    connect(ui->voxelize_groupbox, &QGroupBox::toggled, this,
        [this](bool on) { updateVoxelWarning(on, ui->voxel_size_spinbox->value()); });
    connect(ui->voxel_size_spinbox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        [this](double value) { updateVoxelWarning(ui->voxelize_groupbox->isEnabled(), value); });
    // clicked comes from the user's own click and not from setChecked. Switching voxelisation off
    // also clears the voxel count box, because keepVoxelCountLayer in the desktop-export dialog
    // reads that box alone and would otherwise still answer true.
    connect(ui->voxelize_groupbox, &QGroupBox::clicked, this, [this](bool checked) {
        if (!checked)
            ui->checkBoxVoxCount->setChecked(false);
    });

    // Hidden here for the plain dialogs; the desktop-export dialog shows these controls again in
    // its own constructor, which runs after this one.
    ui->removeTagsButton->setEnabled(false);
    ui->removeTagsButton->hide();
    ui->configureTagsButton->setEnabled(false);
    ui->configureTagsButton->hide();
    ui->groupBoxBlueprint->hide();
    ui->voxelize_groupbox->hide();
    ui->control_points_groupbox->hide();
    updateVoxelWarning(ui->voxelize_groupbox->isEnabled(), ui->voxel_size_spinbox->value());
    ui->buttonImport->setEnabled(false);
}

// Defaulted here and not in the header, where Ui::AmbrelImportDialog is only forward declared:
// unique_ptr needs the complete type to delete it.
AmbrelImportDialogBase::~AmbrelImportDialogBase() = default;

// The comparison is strict: with the group on, 0.005 shows the warning and exactly 0.01 does not.
void AmbrelImportDialogBase::updateVoxelWarning(bool groupOn, double value)
{
    ui->voxel_size_warning_label->setVisible(groupOn && value < 0.01);
}

// The getters that return an empty value, false or nullopt mean "not offered by this dialog"; a
// derived dialog overrides those it has controls for.
QVariant AmbrelImportDialogBase::customCloud() const
{
    return {};
}

QStringList AmbrelImportDialogBase::dataLayers() const
{
    return {};
}

QString AmbrelImportDialogBase::trajectoryPath() const
{
    return {};
}

bool AmbrelImportDialogBase::hasTrajectory() const
{
    return false;
}

Ambrel::CameraImportSettings AmbrelImportDialogBase::cameraWidgetSettings() const
{
    return ui->cameraSettingsWidget->settings();
}

// The widget keeps its values whether or not a camera was added, so m_hasCamera decides if its
// record goes into the map.
Ambrel::CameraImportSettingsMap AmbrelImportDialogBase::cameraSettings() const
{
    Ambrel::CameraImportSettingsMap settings;
    if (m_hasCamera)
        settings.insert(0, cameraWidgetSettings());
    return settings;
}

bool AmbrelImportDialogBase::hasCamera() const
{
    return m_hasCamera;
}

// Asks the virtual hasTags, so a derived dialog that answers false there also hides a stored list
// from callers.
QMap<int, Ambrel::TagListImportInfo> AmbrelImportDialogBase::tagLists() const
{
    return hasTags() ? m_tagLists : QMap<int, Ambrel::TagListImportInfo>();
}

bool AmbrelImportDialogBase::hasTags() const
{
    return !m_tagLists.isEmpty();
}

bool AmbrelImportDialogBase::generateBlueprint() const
{
    return false;
}

// With a camera, solid and duplicate frames are filtered whatever the user chose; the check box
// adds warping to those two. hasCamera is virtual, so this also serves a dialog that keeps its
// cameras elsewhere.
Ambrel::camera_frame_filters AmbrelImportDialogBase::cameraFrameFilters() const
{
    if (!hasCamera())
        return {};
    Ambrel::camera_frame_filters filters
        = Ambrel::camera_frame_filter::solid | Ambrel::camera_frame_filter::duplicate;
    if (ui->warping_checkbox->isChecked())
        filters |= Ambrel::camera_frame_filter::warping;
    return filters;
}

std::optional<float> AmbrelImportDialogBase::voxelSize() const
{
    return std::nullopt;
}

bool AmbrelImportDialogBase::keepVoxelCountLayer() const
{
    return false;
}

QString AmbrelImportDialogBase::controlPointsName() const
{
    return {};
}

bool AmbrelImportDialogBase::denoise() const
{
    return false;
}

bool AmbrelImportDialogBase::removeStatisticalOutliers() const
{
    return false;
}

bool AmbrelImportDialogBase::removeOutliers() const
{
    return false;
}

bool AmbrelImportDialogBase::hideBlackPoints() const
{
    return false;
}

bool AmbrelImportDialogBase::enhanceNormals() const
{
    return false;
}

bool AmbrelImportDialogBase::enhanceReflectance() const
{
    return false;
}

bool AmbrelImportDialogBase::importMovingCloud() const
{
    return false;
}

void AmbrelImportDialogBase::onAddCameraButtonClicked(Ambrel::camera_model model)
{
    // Values outside 0 to 5 are dropped before anything changes; -1, for example, is the number
    // the desktop-export dialog treats as no model chosen.
    const int value = static_cast<int>(model);
    if (value < 0 || value > 5)
        return;
    ui->cameraSettingsWidget->setCameraModel(value);
    ui->cameraStack->setCurrentWidget(ui->cameraSettingsPage);
    m_hasCamera = true;
    onCloudWidgetUpdated();
}

void AmbrelImportDialogBase::onRemoveCameraButtonClicked()
{
    if (!m_hasCamera)
        return;
    // The flag is cleared before the widget, so that onCameraSettingsChanged ignores a change
    // reported while the widget is being emptied. onCloudWidgetUpdated then runs once, on the
    // final state.
    m_hasCamera = false;
    ui->cameraStack->setCurrentWidget(ui->cameraNonePage);
    ui->cameraSettingsWidget->clear();
    onCloudWidgetUpdated();
}

void AmbrelImportDialogBase::onCameraSettingsChanged()
{
    if (m_hasCamera)
        onCloudWidgetUpdated();
}

void AmbrelImportDialogBase::onAddTagsButtonClicked()
{
    // One list at a time: a second one can be loaded after the first was removed.
    if (!m_tagLists.isEmpty())
        return;
    m_tagLists.clear();
    if (!loadTagList(0))
        return;
    ui->tagsInfoLabel->setText(tagsInfoText(m_tagLists.value(0)));
    ui->tagsStack->setCurrentWidget(ui->tagsSettingsPage);
    onCloudWidgetUpdated();
}

void AmbrelImportDialogBase::onRemoveTagsButtonClicked()
{
    if (m_tagLists.isEmpty())
        return;
    m_tagLists.clear();
    ui->tagsStack->setCurrentWidget(ui->tagsNonePage);
    ui->tagsInfoLabel->clear();
    onCloudWidgetUpdated();
}

// The base cannot judge whether the input is complete, so it keeps Import disabled. A derived
// dialog has to override this to enable the button.
void AmbrelImportDialogBase::onCloudWidgetUpdated()
{
    ui->buttonImport->setEnabled(false);
}

QString AmbrelImportDialogBase::lastWorkspaceFolder() const
{
    auto* commands = qobject_cast<IAmbrelCommands*>(m_commands);
    return commands ? commands->lastWorkspaceFolder() : QString();
}

// Each comparison adds 0 or 1, and a tag of another kind counts in neither sum. Five tags with
// three annotations, one target and one of another kind give "Loaded 3 annotations and 1 targets."
QString AmbrelImportDialogBase::tagsInfoText(const Ambrel::TagListImportInfo& tags)
{
    int annotations = 0;
    int targets = 0;
    for (const Ambrel::TagImportInfo& tag : tags.tags) {
        annotations += tag.kind == AmbrelImportTagsDialog::ModeAnnotation;
        targets += tag.kind == AmbrelImportTagsDialog::ModeTarget;
    }
    return tr("Loaded %1 annotations and %2 targets.").arg(annotations).arg(targets);
}

// Cancelling either the file dialog or the tags dialog returns false and leaves m_tagLists as it
// was. A list already stored under the number is replaced.
bool AmbrelImportDialogBase::loadTagList(int acquisition)
{
    QString startFolder;
    const QString workspace = lastWorkspaceFolder();
    // The emptiness test matters because QDir treats an empty path as the current directory, where
    // an unrelated "acquisitions" folder could be found. cd fails when the folder does not exist,
    // and the application's folder is used then.
    if (QDir dir(workspace); !workspace.isEmpty() && dir.cd(QStringLiteral("acquisitions")))
        startFolder = dir.canonicalPath();
    else
        startFolder = zk_application::instance()->getFolderPath(static_cast<W5::FolderName>(1));

    const QString path = QFileDialog::getOpenFileName(
        nullptr, tr("Select the tags file to import"), startFolder, QStringLiteral("Ambrel Tags (*.tags)"));
    if (path.isNull())
        return false;

    // A file that cannot be read gives an empty list; the user still decides in the dialog.
    Ambrel::TagListImportInfo tags = AmbrelProject::parse_tags(path, false);
    AmbrelImportTagsDialog dialog(tags, true, true, this);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The chosen modes and the offset are written into the local list first, so the stored copy
    // already carries the user's choices.
    AmbrelImportTagsDialog::applyTo(tags, dialog.selectedModes(), dialog.verticalOffset());
    m_tagLists.insert(acquisition, tags);
    return true;
}
