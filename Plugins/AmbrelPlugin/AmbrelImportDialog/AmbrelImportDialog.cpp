/*
 * Three import dialogs share one form and base class and differ in the widget placed in the form's
 * cloud group: a custom cloud with trajectory, a read-only display for adding a camera, or a
 * trajectory alone. Each constructor creates its widget, adapts the shared groups and connects the
 * widget's updated signal to its own onCloudWidgetUpdated. That slot decides whether the import
 * button is enabled, and the constructor also calls it once at the end so that the button is right
 * before the first signal. The widget must exist before that call.
 */
#include "AmbrelImportDialog.h"

#include "AmbrelImportCameraSettings.h"
#include "AmbrelImportWidget.h"
#include "ui_AmbrelImportDialog.h"

#include <W5Db/TreeItem.h>
#include <W5Db/WorkspaceManager.h>

#include <QtWidgets/QComboBox>

namespace {

// Puts the dialog's widget into the "Point Clouds" group with the dialogs' common tab order.
void place_import_widget(Ui::AmbrelImportDialog& ui, AmbrelImportWidgetBase* widget)
{
    ui.verticalLayout_3->addWidget(widget);
    // The pairs are set from front to back, because each call moves its second widget to directly
    // behind the first: project button, import widget, camera group.
    QWidget::setTabOrder(ui.buttonImportProject, widget);
    QWidget::setTabOrder(widget, ui.groupBoxCamera);
}

} // namespace

// ---- custom import ----

AmbrelImportDialog::AmbrelImportDialog(QObject* commands, zk::WorkspaceManager* workspaceManager, QWidget* parent)
    : AmbrelImportDialogBase(commands, workspaceManager, parent)
{
    // The workspace manager may be null; the widget then gets a null hierarchy.
    m_widget = new AmbrelImportCustomCloudWidget(
        workspaceManager ? workspaceManager->projectHierarchy() : nullptr, lastWorkspaceFolder(), this);
    m_widget->setObjectName(QStringLiteral("customCloudWidget"));
    ui->removeTagsButton->show();
    ui->removeTagsButton->setEnabled(true);
    ui->groupBoxBlueprint->show();
    connect(m_widget, &AmbrelImportWidgetBase::updated, this, &AmbrelImportDialog::onCloudWidgetUpdated);
    place_import_widget(*ui, m_widget);
    onCloudWidgetUpdated();
}

QVariant AmbrelImportDialog::customCloud() const
{
    return m_widget->cloud();
}

QString AmbrelImportDialog::trajectoryPath() const
{
    return m_widget->trajectoryPath();
}

bool AmbrelImportDialog::hasTrajectory() const
{
    return m_widget->hasTrajectory();
}

bool AmbrelImportDialog::generateBlueprint() const
{
    return ui->checkBoxAutogenerateBlueprint->isChecked();
}

void AmbrelImportDialog::onCloudWidgetUpdated()
{
    bool result = false;
    if (m_widget->hasTrajectory()) {
        ui->groupBoxCamera->setEnabled(true);
        ui->groupBoxTags->setEnabled(true);
        // The cloud widget's own check counts only when there is a trajectory; without one, result
        // stays false and import is disabled.
        result = m_widget->isValid();
    } else {
        // Cameras and tags are placed along the trajectory: without one they are dropped.
        ui->groupBoxCamera->setEnabled(false);
        onRemoveCameraButtonClicked();
        ui->groupBoxTags->setEnabled(false);
        onRemoveTagsButtonClicked();
    }
    // An added camera can only take the permission away: a valid cloud with a camera that lacks
    // its calibration file gives true && false, so the button is disabled.
    if (hasCamera())
        result = result && ui->cameraSettingsWidget->isValid();
    ui->buttonImport->setEnabled(result);
}

// ---- camera-only import ----

AmbrelImportCameraDialog::AmbrelImportCameraDialog(QObject* commands, zk::WorkspaceManager* workspaceManager,
    TreeItem* cloud, TreeItem* trajectory, QWidget* parent)
    : AmbrelImportDialogBase(commands, workspaceManager, parent)
{
    // The camera is the purpose of this dialog, so it is present from the start; its settings page
    // is shown and the add and remove buttons are disabled and hidden.
    m_hasCamera = true;
    m_widget = new AmbrelImportReadOnlyWidget(
        cloud ? cloud->name() : QString(), trajectory ? trajectory->name() : QString(), this);
    m_widget->setObjectName(QStringLiteral("readOnlyWidget"));
    ui->cameraStack->setCurrentWidget(ui->cameraSettingsPage);
    ui->addCameraButton->setEnabled(false);
    ui->addCameraButton->hide();
    ui->removeCameraButton->setEnabled(false);
    ui->removeCameraButton->hide();
    ui->groupBoxTags->hide();

    m_modelCombo = new QComboBox(ui->cameraSettingsPage);
    m_modelCombo->setObjectName(QStringLiteral("cameraModelCombo"));
    m_modelCombo->addItem(tr("Choose the camera model..."), -1);
    // The model number is stored as item data because the prompt takes index 0, which shifts the
    // rows: model 0 is at index 1 and model 5 at index 6.
    for (int model = 0; model <= 5; ++model)
        m_modelCombo->addItem(AmbrelImportCameraSettings::cameraModelLabel(model), model);
    ui->verticalLayout_10->insertWidget(0, m_modelCombo);
    // The activated signal comes only from a choice by the user, also when the current entry is
    // picked again, and not when code changes the index.
    connect(m_modelCombo, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const int model = m_modelCombo->itemData(index).toInt();
        // Picking the current model again is skipped, because setCameraModel would clear the paths
        // already entered. The prompt's -1 is skipped as well and leaves the previous model in
        // force.
        if (model >= 0 && model != ui->cameraSettingsWidget->cameraModel())
            ui->cameraSettingsWidget->setCameraModel(model);
    });

    connect(m_widget, &AmbrelImportWidgetBase::updated, this, &AmbrelImportCameraDialog::onCloudWidgetUpdated);
    place_import_widget(*ui, m_widget);
    onCloudWidgetUpdated();
}

bool AmbrelImportCameraDialog::hasCamera() const
{
    return true;
}

QMap<int, Ambrel::TagListImportInfo> AmbrelImportCameraDialog::tagLists() const
{
    return {};
}

bool AmbrelImportCameraDialog::hasTags() const
{
    return false;
}

// This and the next three overrides are empty so that a call through the base class can neither
// remove the fixed camera nor add tags, in line with the constant answers of hasCamera and
// hasTags.
void AmbrelImportCameraDialog::onAddCameraButtonClicked(Ambrel::camera_model) { }

void AmbrelImportCameraDialog::onRemoveCameraButtonClicked() { }

void AmbrelImportCameraDialog::onAddTagsButtonClicked() { }

void AmbrelImportCameraDialog::onRemoveTagsButtonClicked() { }

void AmbrelImportCameraDialog::onCloudWidgetUpdated()
{
    // Cloud and trajectory are given to the constructor and only displayed, so the camera settings
    // alone decide.
    ui->buttonImport->setEnabled(ui->cameraSettingsWidget->isValid());
}

// ---- trajectory-only import ----

AmbrelImportTrajectoryDialog::AmbrelImportTrajectoryDialog(
    QObject* commands, zk::WorkspaceManager* workspaceManager, TreeItem* cloud, QWidget* parent)
    : AmbrelImportDialogBase(commands, workspaceManager, parent)
{
    m_widget = new AmbrelImportTrajectoryWidget(lastWorkspaceFolder(), cloud, this);
    m_widget->setObjectName(QStringLiteral("trajectoryWidget"));
    // Lets the widget grow in width but keeps its height at the size hint, so spare height goes
    // elsewhere in the layout.
    m_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ui->removeTagsButton->show();
    ui->removeTagsButton->setEnabled(true);
    connect(m_widget, &AmbrelImportWidgetBase::updated, this, &AmbrelImportTrajectoryDialog::onCloudWidgetUpdated);
    place_import_widget(*ui, m_widget);
    onCloudWidgetUpdated();
}

QString AmbrelImportTrajectoryDialog::trajectoryPath() const
{
    return m_widget->trajectoryPath();
}

bool AmbrelImportTrajectoryDialog::hasTrajectory() const
{
    return m_widget->hasTrajectory();
}

void AmbrelImportTrajectoryDialog::onCloudWidgetUpdated()
{
    bool result = false;
    // Having a trajectory is enough here, and the widget's isValid is not asked. Losing it
    // disables the camera group and calls the remove handler.
    if (m_widget->hasTrajectory()) {
        ui->groupBoxCamera->setEnabled(true);
        result = true;
    } else {
        ui->groupBoxCamera->setEnabled(false);
        onRemoveCameraButtonClicked();
    }
    // As in the custom import, a camera must be complete before the button is enabled, while no
    // camera at all is fine.
    if (hasCamera())
        result = result && ui->cameraSettingsWidget->isValid();
    ui->buttonImport->setEnabled(result);
}
