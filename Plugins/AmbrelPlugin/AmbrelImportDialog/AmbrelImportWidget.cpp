/*
 * Three variants of one form that names a point cloud and a trajectory: a free choice of both, a
 * read-only display, and a trajectory file for a given cloud. The base class builds the form and
 * opens the file dialogs; the variants differ in which controls they connect, disable or hide. A
 * new choice is stored first and then announced with updated(), so a listener can query the
 * widget's new state at once.
 */
#include "AmbrelImportWidget.h"

#include "ui_AmbrelImportWidget.h"

#include <QFileDialogEx.h>
#include <TreeItemsPickerDialog.h>

#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>

#include <QtCore/QDir>

AmbrelImportWidgetBase::AmbrelImportWidgetBase(
    const QString& cloudText, const QString& trajectoryText, QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::AmbrelImportWidget>())
{
    ui->setupUi(this);
    ui->lineEditCloud->setText(cloudText);
    ui->lineEditTrajectory->setText(trajectoryText);
}

// Defined here, where the generated form header is included, because deleting the form needs its
// complete type.
AmbrelImportWidgetBase::~AmbrelImportWidgetBase() = default;

bool AmbrelImportWidgetBase::hasTrajectory() const
{
    return false;
}

QString AmbrelImportWidgetBase::browseStartFolder(const QString& workspaceFolder)
{
    // The empty check matters because a QDir made from an empty string is the current directory,
    // whose own exports folder would otherwise be taken.
    if (QDir dir(workspaceFolder); !workspaceFolder.isEmpty() && dir.cd(QStringLiteral("exports"))) {
        // A failed cd() leaves the directory as it was. For /data/ws the result is exports/lumora
        // if that exists, otherwise exports/maps, otherwise exports itself.
        if (!dir.cd(QStringLiteral("lumora")))
            dir.cd(QStringLiteral("maps"));
        return dir.canonicalPath();
    }
    return zk_application::instance()->getFolderPath(static_cast<W5::FolderName>(1));
}

QString AmbrelImportWidgetBase::browseFile(const QString& caption, const QString& startFolder, const QString& filter)
{
    return QFileDialogEx::getOpenFileName(this, caption, browseStartFolder(startFolder), filter);
}

// ---- a PLY file or a project cloud, and a trajectory file ----

AmbrelImportCustomCloudWidget::AmbrelImportCustomCloudWidget(
    TreeItemModel* model, const QString& startFolder, QWidget* parent)
    : AmbrelImportWidgetBase(QString(), QString(), parent)
    , m_startFolder(startFolder)
    , m_model(model)
{
    connect(ui->buttonChooseCloud, &QPushButton::clicked, this,
        &AmbrelImportCustomCloudWidget::onButtonChooseCloudClicked);
    connect(ui->buttonBrowseCloud, &QPushButton::clicked, this,
        &AmbrelImportCustomCloudWidget::onButtonBrowseCloudClicked);
    connect(ui->buttonBrowseTrajectory, &QPushButton::clicked, this,
        &AmbrelImportCustomCloudWidget::onButtonBrowseTrajectoryClicked);
    connect(ui->checkBoxTrajectory, &QCheckBox::toggled, this,
        &AmbrelImportCustomCloudWidget::onGroupLoadTrajectoryToggled);
}

bool AmbrelImportCustomCloudWidget::isValid() const
{
    // A ticked trajectory box without a file makes the choice incomplete; with the box off, a
    // cloud alone is enough.
    return m_cloud.isValid() && (!ui->checkBoxTrajectory->isChecked() || !m_trajectoryPath.isEmpty());
}

bool AmbrelImportCustomCloudWidget::hasTrajectory() const
{
    return ui->checkBoxTrajectory->isChecked() && !m_trajectoryPath.isEmpty();
}

QString AmbrelImportCustomCloudWidget::trajectoryPath() const
{
    // The stored path survives unticking the box, so it is masked here and comes back when the box
    // is ticked again.
    return hasTrajectory() ? m_trajectoryPath : QString();
}

void AmbrelImportCustomCloudWidget::onButtonBrowseCloudClicked()
{
    const QString path
        = browseFile(tr("Load Ambrel Point Cloud"), m_startFolder, QStringLiteral("Ambrel Point Cloud (*.ply)"));
    // A cancelled dialog returns an empty path; the earlier choice then stays and updated() is not
    // sent.
    if (path.isEmpty())
        return;
    // m_cloud holds a path string here but an unsigned item ID after a pick from the project, so
    // the later choice replaces the other.
    m_cloud = path;
    ui->lineEditCloud->setText(QDir::toNativeSeparators(path));
    Q_EMIT updated();
}

void AmbrelImportCustomCloudWidget::onButtonChooseCloudClicked()
{
    if (!m_model)
        return;
    TreeItem* root = m_model->root();
    // Clouds of a survey belong to it; only free clouds are offered.
    QList<TreeItem*> surveys;
    for (AmbrelSurveyItem* survey : root->findChildren<AmbrelSurveyItem*>())
        surveys.append(survey);
    TreeItemsPickerDialog picker(m_model, QStringList { QStringLiteral("UnstructuredPointCloudItem") }, true,
        QList<TreeItem*> { root }, surveys, false, this);
    if (picker.exec() != QDialog::Accepted)
        return;
    // The cast gives null when there is no picked item or it is of another type, and the earlier
    // choice is kept.
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(picker.pickedItem());
    if (!cloud)
        return;
    ui->lineEditCloud->setText(cloud->name());
    m_cloud = static_cast<unsigned int>(cloud->getID());
    Q_EMIT updated();
}

void AmbrelImportCustomCloudWidget::onButtonBrowseTrajectoryClicked()
{
    const QString path
        = browseFile(tr("Load Ambrel Trajectory"), m_startFolder, QStringLiteral("Ambrel Trajectory (*.txt)"));
    if (path.isEmpty())
        return;
    m_trajectoryPath = path;
    ui->lineEditTrajectory->setText(QDir::toNativeSeparators(path));
    Q_EMIT updated();
}

void AmbrelImportCustomCloudWidget::onGroupLoadTrajectoryToggled(bool state)
{
    // Only the controls change; m_trajectoryPath is kept. Listeners are told because isValid() and
    // hasTrajectory() both depend on the box.
    ui->buttonBrowseTrajectory->setEnabled(state);
    ui->lineEditTrajectory->setEnabled(state);
    Q_EMIT updated();
}

// ---- names only ----

AmbrelImportReadOnlyWidget::AmbrelImportReadOnlyWidget(
    const QString& cloudText, const QString& trajectoryText, QWidget* parent)
    : AmbrelImportWidgetBase(cloudText, trajectoryText, parent)
{
    ui->checkBoxTrajectory->setEnabled(false);
    for (QPushButton* button : { ui->buttonChooseCloud, ui->buttonBrowseCloud, ui->buttonBrowseTrajectory }) {
        button->setEnabled(false);
        button->hide();
    }
    // With no trajectory name to show, its line and box go too, leaving just the cloud's name.
    if (trajectoryText.isEmpty()) {
        ui->lineEditTrajectory->hide();
        ui->checkBoxTrajectory->hide();
    }
}

// ---- a trajectory file for a project cloud ----

AmbrelImportTrajectoryWidget::AmbrelImportTrajectoryWidget(
    const QString& startFolder, TreeItem* cloud, QWidget* parent)
    : AmbrelImportWidgetBase(cloud ? cloud->name() : QString(), QString(), parent)
    , m_startFolder(startFolder)
{
    // The cloud is given by the caller, so its controls are taken away. A null cloud shows as an
    // empty name.
    ui->buttonChooseCloud->setEnabled(false);
    ui->buttonChooseCloud->hide();
    ui->buttonBrowseCloud->setEnabled(false);
    ui->buttonBrowseCloud->hide();
    ui->checkBoxTrajectory->setEnabled(false);
    connect(ui->buttonBrowseTrajectory, &QPushButton::clicked, this,
        &AmbrelImportTrajectoryWidget::onButtonBrowseTrajectoryClicked);
}

void AmbrelImportTrajectoryWidget::onButtonBrowseTrajectoryClicked()
{
    const QString path
        = browseFile(tr("Load Ambrel Trajectory"), m_startFolder, QStringLiteral("Ambrel Trajectory (*.txt)"));
    if (path.isEmpty())
        return;
    m_trajectoryPath = path;
    ui->lineEditTrajectory->setText(QDir::toNativeSeparators(path));
    Q_EMIT updated();
}
