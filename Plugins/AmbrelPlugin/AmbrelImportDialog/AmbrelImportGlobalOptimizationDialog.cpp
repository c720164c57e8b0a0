/*
 * Lets the user pick one export of a desktop project and shows it as a tree of acquisitions,
 * clouds, trajectories, cameras, tag lists and static clouds. loadExport fills the tree together
 * with m_cameraRecords and m_tagLists, which are keyed by the acquisition number that the tree
 * items carry in NumberRole; the slots that add or remove a camera or tag list must change item
 * and record together. The current tree item decides which settings pages are shown and what the
 * buttons act on. After a change, onCloudWidgetUpdated checks the whole state again and enables
 * Import or names what is missing. Static clouds in use by another survey are only noted while
 * loading and are moved or duplicated in accept.
 */
#include "AmbrelImportGlobalOptimizationDialog.h"

#include "AmbrelCommands.h"
#include "AmbrelImportCameraSettings.h"
#include "AmbrelImportTagsDialog.h"
#include "ui_AmbrelImportDialog.h"

#include <WaitDialog.h>

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>

#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/File.h>
#include <W5Core/Model.h>
#include <W5Core/ObjectFactory.h>

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QtCore/QFileInfo>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <memory>

AmbrelImportGlobalOptimizationDialog::AmbrelImportGlobalOptimizationDialog(
    QObject* commands, zk::WorkspaceManager* workspaceManager, AmbrelProject* project, QWidget* parent)
    : AmbrelImportDialogBase(commands, workspaceManager, parent)
    , m_project(project)
{
    ZK_RELEASE_ASSERT(m_project != nullptr, zk::utils::assertion_kind::precondition);
    // The extra parentheses are needed: the preprocessor would take the commas inside the braces
    // as separators between macro arguments.
    ZK_RELEASE_ASSERT(
        (m_project->version() >= version_number { 2, 3, 0, 0 }), zk::utils::assertion_kind::precondition);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("exportTree"));
    m_tree->setColumnCount(1);
    m_tree->header()->hide();
    m_tree->header()->setStretchLastSection(true);
    m_tree->setAnimated(true);
    m_tree->setDragDropMode(QAbstractItemView::NoDragDrop);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tree->setTextElideMode(Qt::ElideMiddle);
    m_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tree->setSortingEnabled(false);
    ui->verticalLayout_3->addWidget(m_tree);
    setTabOrder(ui->buttonImportProject, m_tree);
    setTabOrder(m_tree, ui->groupBoxCamera);

    // The settings pages follow the current item through this connection, also when the code
    // changes the current item itself.
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
        &AmbrelImportGlobalOptimizationDialog::onSelectionChanged);
    // The base constructor hid and disabled the controls from here on, so they are shown again,
    // and the two buttons that act on tags are enabled as well.
    ui->buttonImportProject->show();
    ui->buttonImportProject->setEnabled(true);
    connect(ui->buttonImportProject, &QPushButton::clicked, this,
        &AmbrelImportGlobalOptimizationDialog::onButtonImportProjectClicked);
    connect(ui->checkBoxMoving, &QCheckBox::toggled, this,
        &AmbrelImportGlobalOptimizationDialog::checkBoxMovingToggled);
    ui->configureTagsButton->show();
    ui->configureTagsButton->setEnabled(true);
    connect(ui->configureTagsButton, &QPushButton::clicked, this,
        &AmbrelImportGlobalOptimizationDialog::onConfigureTagsButtonClicked);
    ui->removeTagsButton->show();
    ui->removeTagsButton->setEnabled(true);
    ui->groupBoxBlueprint->show();
    ui->voxelize_groupbox->show();
    ui->control_points_groupbox->show();

    ui->control_points_ucs_combobox->addItems(m_project->control_point_files());

    // No signal has fired for the empty tree yet, so the pages and the hint beside Import are set
    // up by hand.
    onSelectionChanged(nullptr, nullptr);
    onCloudWidgetUpdated();
}

AmbrelImportGlobalOptimizationDialog::~AmbrelImportGlobalOptimizationDialog() = default;

// ---- getters ----

QStringList AmbrelImportGlobalOptimizationDialog::dataLayers() const
{
    // Timestamps are requested whatever the boxes say. With Color and HitCount ticked the result
    // is Timestamps, Color, HitCount, in that order.
    QStringList layers { QStringLiteral("Timestamps") };
    if (ui->checkBoxColor->isChecked())
        layers << QStringLiteral("Color");
    if (ui->checkBoxDistance->isChecked())
        layers << QStringLiteral("Distance");
    if (ui->checkBoxHitCount->isChecked())
        layers << QStringLiteral("HitCount");
    if (ui->checkBoxConfidence->isChecked())
        layers << QStringLiteral("AMBREL_Confidence");
    return layers;
}

bool AmbrelImportGlobalOptimizationDialog::hasTrajectory() const
{
    // Answered from the tree: one cloud with a trajectory file is enough, and an export of moving
    // or static clouds alone gives false.
    return !itemsOfKind(TrajectoryItem).isEmpty();
}

Ambrel::CameraImportSettingsMap AmbrelImportGlobalOptimizationDialog::cameraSettings() const
{
    // The camera slots are overridden here and leave the base's m_hasCamera untouched, so
    // cameraSettings and hasCamera both have to answer from m_cameraRecords.
    return m_cameraRecords;
}

bool AmbrelImportGlobalOptimizationDialog::hasCamera() const
{
    return !m_cameraRecords.isEmpty();
}

bool AmbrelImportGlobalOptimizationDialog::generateBlueprint() const
{
    return ui->checkBoxAutogenerateBlueprint->isChecked();
}

std::optional<float> AmbrelImportGlobalOptimizationDialog::voxelSize() const
{
    // Tests the group's check mark; the spin box keeps a value even when voxelisation is off.
    if (!ui->voxelize_groupbox->isChecked())
        return std::nullopt;
    return static_cast<float>(ui->voxel_size_spinbox->value());
}

bool AmbrelImportGlobalOptimizationDialog::keepVoxelCountLayer() const
{
    return ui->checkBoxVoxCount->isChecked();
}

QString AmbrelImportGlobalOptimizationDialog::controlPointsName() const
{
    // The index is -1 when the project has no control point files, and the name is empty then even
    // if the group is ticked.
    if (!ui->control_points_groupbox->isChecked() || ui->control_points_ucs_combobox->currentIndex() < 0)
        return {};
    return ui->control_points_ucs_combobox->currentText();
}

bool AmbrelImportGlobalOptimizationDialog::denoise() const
{
    return ui->checkbox_denoising->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::removeStatisticalOutliers() const
{
    return ui->checkbox_sor->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::removeOutliers() const
{
    return ui->checkbox_outliers->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::hideBlackPoints() const
{
    return ui->checkbox_hide_black_points->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::enhanceNormals() const
{
    return ui->checkBoxComputeNormals->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::enhanceReflectance() const
{
    return ui->checkBoxEnhancedReflectance->isChecked();
}

bool AmbrelImportGlobalOptimizationDialog::importMovingCloud() const
{
    return ui->checkBoxMoving->isChecked();
}

// ---- tree helpers ----

QTreeWidgetItem* AmbrelImportGlobalOptimizationDialog::exportItem() const
{
    // The export is the single top-level item, so index 0 is enough; the result is null before the
    // first load.
    return m_tree->topLevelItemCount() > 0 ? m_tree->topLevelItem(0) : nullptr;
}

// Walks the whole tree, parents before children, and includes hidden items. checkBoxMovingToggled
// relies on that to find the clouds it hid and show them again.
QList<QTreeWidgetItem*> AmbrelImportGlobalOptimizationDialog::itemsOfKind(int kind) const
{
    QList<QTreeWidgetItem*> found;
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        if ((*it)->data(0, KindRole).toInt() == kind)
            found << *it;
    return found;
}

QTreeWidgetItem* AmbrelImportGlobalOptimizationDialog::acquisitionItem(int number) const
{
    for (QTreeWidgetItem* item : itemsOfKind(AcquisitionItem))
        if (item->data(0, NumberRole).toInt() == number)
            return item;
    return nullptr;
}

// The tree takes ownership through the parent, or directly when parent is null, as for the export
// itself. NumberRole holds the acquisition number for acquisitions, cameras and tag lists but a
// cloud's own id for clouds and trajectories, so it has to be read together with KindRole.
QTreeWidgetItem* AmbrelImportGlobalOptimizationDialog::addItem(
    QTreeWidgetItem* parent, int kind, int number, const QString& text, const QIcon& icon)
{
    auto* item = new QTreeWidgetItem();
    item->setText(0, text);
    item->setIcon(0, icon);
    item->setData(0, KindRole, kind);
    item->setData(0, NumberRole, number);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (parent)
        parent->addChild(item);
    else
        m_tree->insertTopLevelItem(0, item);
    return item;
}

// An acquisition may have several cameras, stored under the same key, so the number alone does not
// identify a record. The loop steps through the entries with that key and stops at the first one
// of the wanted model; with none, it returns end().
Ambrel::CameraImportSettingsMap::iterator AmbrelImportGlobalOptimizationDialog::findCameraRecord(
    int acquisition, int model)
{
    for (auto it = m_cameraRecords.find(acquisition); it != m_cameraRecords.end() && it.key() == acquisition;
         ++it)
        if (static_cast<int>(it->model) == model)
            return it;
    return m_cameraRecords.end();
}

// Brings pages and Import state up to date after a change to the tree. The tree emits no signal
// when the item is already current, which is why that case calls onSelectionChanged directly;
// without it the page would still show a removed camera or tag list.
void AmbrelImportGlobalOptimizationDialog::selectItem(QTreeWidgetItem* item, QTreeWidgetItem* previous)
{
    // Changing the current item runs onSelectionChanged through the tree's signal.
    if (m_tree->currentItem() != item)
        m_tree->setCurrentItem(item);
    else
        onSelectionChanged(item, previous);
    onCloudWidgetUpdated();
}

void AmbrelImportGlobalOptimizationDialog::message(int icon, const QString& text)
{
    QMessageBox box(
        static_cast<QMessageBox::Icon>(icon), tr("Import Ambrel Data"), text, QMessageBox::Ok, this);
    box.exec();
}

// ---- loading an export ----

void AmbrelImportGlobalOptimizationDialog::onButtonImportProjectClicked()
{
    loadExport();
}

// Reads the list of exports, lets the user choose one, then loads it and rebuilds the tree. Each
// early return happens before the tree and the maps are cleared, so a failure or a cancel leaves
// the previous export on display.
bool AmbrelImportGlobalOptimizationDialog::loadExport()
{
    // This first call serves to list the exports. The project is opened again with other arguments
    // once the user has picked one, and LockFailed gets its own message there.
    const int readStatus = m_project->open(true, false);
    switch (readStatus) {
    case AmbrelProject::Done:
        break;
    case AmbrelProject::LockedByOther:
        message(QMessageBox::Warning,
            tr("The Ambrel project is currently open in Ambrel Desktop.\n\nPlease close the Ambrel Desktop "
               "mapper "
               "tool and try again."));
        return false;
    case AmbrelProject::TooOld:
        message(QMessageBox::Critical,
            tr("The Ambrel project file was created with an unsupported old version of Ambrel "
               "Desktop.\n\nPlease "
               "convert it to a newer version before importing a survey."));
        return false;
    case AmbrelProject::TooNew:
        message(QMessageBox::Critical,
            tr("The Ambrel project file was created with an unsupported version of Ambrel Desktop.\n\nA "
               "newer "
               "version of this software may be required to import it."));
        return false;
    default:
        message(QMessageBox::Critical,
            tr("The Ambrel project file couldn't be loaded.\n\nPlease ensure that the Ambrel Desktop project "
               "file "
               "exists and can be read, or load it in Ambrel Desktop and save it again."));
        return false;
    }

    const QStringList names = m_project->list_exports();
    if (names.isEmpty()) {
        message(QMessageBox::Information,
            tr("The Ambrel project doesn't contain any exported items.\n\nYou may export items with the "
               "\"Export "
               "to Lumora\" button in Ambrel Desktop."));
        return false;
    }
    bool ok = false;
    const QString name
        = QInputDialog::getItem(this, tr("Import Ambrel Data"), QString(), names, 0, false, &ok);
    // The list is not editable, so a name that gets past this test is one of names. A cancel ends
    // quietly, without a message.
    if (!ok)
        return false;

    const int lockStatus = m_project->open(false, false);
    if (lockStatus == AmbrelProject::LockFailed) {
        message(QMessageBox::Warning,
            tr("The Ambrel project couldn't be locked for loading.\n\nPlease make sure that you ahve the "
               "necessary "
               "permissions to write to the project folder, and that it isn't in a read-only drive."));
        return false;
    }
    // LockFailed was handled above, so what arrives here is another failure and gets the general
    // message.
    if (lockStatus != AmbrelProject::Done) {
        message(QMessageBox::Critical,
            tr("An error occurred while loading the Ambrel project file.\n\nPlease ensure that the Ambrel "
               "Desktop "
               "project file exists and can be read, or load it in Ambrel Desktop and save it again."));
        return false;
    }
    if (m_project->load_export(name, false) != 0) {
        message(QMessageBox::Critical,
            tr("An error occurred while loading the exported data.\n\nPlease ensure that the exported item "
               "is "
               "valid, or export it again from Ambrel Desktop."));
        return false;
    }
    const ambrel_export_info info
        = m_project->export_info(name, m_workspaceManager ? m_workspaceManager->projectHierarchy() : nullptr);
    // A negative skipped count means that nothing can be imported; zero or more lets the load go
    // on.
    if (info.skipped < 0) {
        message(QMessageBox::Critical,
            info.is_global_optimization
                ? tr(
                    "The Global Optimization couldn't be imported.\n\nPlease see the log window for details.")
                : tr("The Ambrel data couldn't be imported.\n\nPlease check the log window for details."));
        return false;
    }

    // From here on the new export replaces the previous one; nothing chosen for that one survives.
    m_exportName = name;
    // The maps are keyed by acquisition number, and a new export may use the same numbers. An
    // entry left behind would attach the old export's camera, tags or folder to the new
    // acquisition.
    m_tree->clear();
    m_cameraRecords.clear();
    m_tagLists.clear();
    m_reusedClouds.clear();
    m_acquisitionFolders.clear();

    QTreeWidgetItem* root
        = addItem(nullptr, ExportItem, 0, name, QIcon(QStringLiteral(":/images/AmbrelSurvey.png")));
    for (const ambrel_export_acquisition& acquisition : info.acquisitions) {
        QTreeWidgetItem* acqItem = addItem(root, AcquisitionItem, acquisition.id, acquisition.label,
            QIcon(QStringLiteral(":/images/ImportAmbrel48.png")));
        root->setExpanded(true);
        // Kept so that onSelectionChanged can start the camera's file browsing in the folder of
        // the acquisition's configuration file.
        if (!acquisition.config_file.isEmpty())
            m_acquisitionFolders.insert(acquisition.id, QFileInfo(acquisition.config_file).absolutePath());
        bool hasMoving = false;
        for (const ambrel_export_trajectory& cloud : acquisition.trajectories) {
            QTreeWidgetItem* cloudItem = addItem(acqItem, CloudItem, cloud.id, cloud.label,
                QIcon(QStringLiteral(":/images/UnstructuredPointCloud.png")));
            acqItem->setExpanded(true);
            // A cloud without a trajectory file counts as a moving cloud and gets no child item.
            // That missing child is how checkBoxMovingToggled recognises it later.
            if (!cloud.trajectory_file.isEmpty()) {
                addItem(cloudItem, TrajectoryItem, cloud.id, cloud.label,
                    QIcon(QStringLiteral(":/images/trajectory.png")));
                cloudItem->setExpanded(true);
            } else {
                hasMoving = true;
            }
        }
        // Each acquisition sets the box again, so the last one listed decides.
        ui->checkBoxMoving->setChecked(hasMoving);
        ui->checkBoxMoving->setEnabled(hasMoving);
        ui->checkBoxMoving->setVisible(hasMoving);
        // Without clouds, the acquisition's cameras and tags are left out of both the tree and the
        // maps.
        if (acquisition.trajectories.empty())
            continue;
        for (const ambrel_export_camera& camera : acquisition.cameras) {
            QTreeWidgetItem* cameraItem = addItem(acqItem, CameraItem, acquisition.id, acquisition.label,
                QIcon(QStringLiteral(":/images/ambrel_camera.png")));
            // Cameras of one acquisition share its number, so the model is stored on the item too;
            // the pair leads back to the record through findCameraRecord.
            cameraItem->setData(0, ModelRole, static_cast<int>(camera.model));
            acqItem->setExpanded(true);
            // The acquisition's configuration file serves as the calibration file. If it is empty,
            // onCloudWidgetUpdated keeps Import disabled until the user chooses one or removes the
            // camera.
            Ambrel::CameraImportSettings record;
            record.model = camera.model;
            record.dataPath = camera.path;
            record.calibrationFile = acquisition.config_file;
            record.imageStep = 1.0;
            record.timeOffset = Ambrel::defaultCameraTimeOffset(static_cast<int>(camera.model));
            m_cameraRecords.insert(acquisition.id, record);
        }
        if (!acquisition.tags.file.isEmpty()) {
            // The tree item and the map entry are created together: the item makes the list
            // selectable, the entry holds the tags that are imported.
            addItem(acqItem, TagListItem, acquisition.id, acquisition.label,
                QIcon(QStringLiteral(":/images/EB_Georeferencing.png")));
            acqItem->setExpanded(true);
            m_tagLists.insert(acquisition.id, acquisition.tags);
        }
    }
    // setChecked emits toggled only when the state changes. If the box already had the right
    // state, the freshly added cloud items would not have been shown or hidden, so this is called
    // directly.
    checkBoxMovingToggled();
    if (info.is_global_optimization)
        addStaticClouds(info);

    if (m_tree->currentItem() != root)
        m_tree->setCurrentItem(root);
    // Called whether or not the signal fired, now that the tree and the maps are complete.
    onSelectionChanged(root, nullptr);
    onCloudWidgetUpdated();
    return true;
}

// Adds the static clouds of a global optimization below the export. A cloud that no survey holds
// is added at once; for one in use the user chooses to duplicate, move or skip it, and an "all"
// answer settles the remaining ones without asking.
void AmbrelImportGlobalOptimizationDialog::addStaticClouds(const ambrel_export_info& info)
{
    QTreeWidgetItem* root = exportItem();
    // Counts the clouds there is a question about. The number appears in the "all" buttons and
    // drops by one after each question.
    int inSurveys = 0;
    for (const ambrel_export_static_cloud& cloud : info.static_clouds)
        inSurveys += cloud.in_survey && cloud.item;

    enum class answer { ask, duplicate, move, skip };
    answer forAll = answer::ask;
    for (const ambrel_export_static_cloud& cloud : info.static_clouds) {
        if (!cloud.item)
            continue;
        const auto addStatic
            = [&] { addItem(root, StaticCloudItem, cloud.point_cloud_id, cloud.item->name(), cloud.item->icon()); };
        if (!cloud.in_survey) {
            addStatic();
            continue;
        }
        // Starts from the answer given for all, which is "ask" until one of the "all" buttons was
        // pressed.
        answer choice = forAll;
        if (choice == answer::ask) {
            QMessageBox box(QMessageBox::Warning, tr("Import Ambrel Data"),
                tr("The cloud \"%1\" is already in use in another Ambrel Survey.\n\nYou may duplicate the "
                   "cloud into "
                   "this Ambrel Survey, move it out of its current Ambrel Survey, or skip it.")
                    .arg(cloud.item->name()),
                QMessageBox::NoButton, this);
            // With three clouds in use, the first box offers "Move all (3)". If the user answers
            // for that cloud alone, the second box offers "Move all (2)", and the third has no
            // "all" buttons, as one cloud is left.
            const bool offerAll = inSurveys >= 2;
            const QString count = QString::number(inSurveys);
            QPushButton* duplicate = box.addButton(tr("Duplicate"), QMessageBox::AcceptRole);
            QPushButton* duplicateAll = offerAll
                ? box.addButton(tr("Duplicate all (%1)").arg(count), QMessageBox::AcceptRole)
                : nullptr;
            QPushButton* move = box.addButton(tr("Move"), QMessageBox::DestructiveRole);
            QPushButton* moveAll = offerAll
                ? box.addButton(tr("Move all (%1)").arg(count), QMessageBox::DestructiveRole)
                : nullptr;
            box.addButton(tr("Skip"), QMessageBox::RejectRole);
            QPushButton* skipAll
                = offerAll ? box.addButton(tr("Skip all (%1)").arg(count), QMessageBox::RejectRole) : nullptr;
            box.exec();
            --inSurveys;
            const QAbstractButton* clicked = box.clickedButton();
            // The "all" pointers are null when those buttons were not offered, and clickedButton
            // can be null too. Testing clicked first keeps two null pointers from matching;
            // without a clicked button the cloud is skipped.
            if (clicked == duplicate || (clicked && clicked == duplicateAll))
                choice = answer::duplicate;
            else if (clicked == move || (clicked && clicked == moveAll))
                choice = answer::move;
            else
                choice = answer::skip;
            if (clicked && (clicked == duplicateAll || clicked == moveAll || clicked == skipAll))
                forAll = choice;
        }
        // A skipped cloud gets no tree item and no entry in m_reusedClouds, so accept leaves it
        // alone.
        if (choice == answer::skip)
            continue;
        // Carried out on Import only: a cancelled dialog must leave the other survey as it is.
        m_reusedClouds.push_back(
            { cloud.item, choice == answer::duplicate ? reuse_action::duplicate : reuse_action::move });
        addStatic();
    }
}

// Carries out the noted moves and duplications before the base closes the dialog, so they are done
// by the time a caller sees it accepted. A cloud that cannot be duplicated brings up a warning,
// and the loop goes on with the next one.
void AmbrelImportGlobalOptimizationDialog::accept()
{
    TreeItemModel* model = m_workspaceManager ? m_workspaceManager->projectHierarchy() : nullptr;
    for (const reused_cloud& reused : m_reusedClouds) {
        // The user may have removed the cloud from the project while the dialog was open.
        if (!reused.item || !model || !model->contains(reused.item))
            continue;
        if (reused.action == reuse_action::move) {
            moveCloud(reused.item);
        } else if (!duplicateCloud(reused.item)) {
            message(QMessageBox::Warning,
                tr("The cloud \"%1\" couldn't be duplicated; it is skipped and stays in its Ambrel Survey.")
                    .arg(reused.item->name()));
        }
    }
    // Emptied so that a second call does not move or duplicate the same clouds again.
    m_reusedClouds.clear();
    AmbrelImportDialogBase::accept();
}

// Copies the cloud's files under a new name and adds the copy to the project; the source stays in
// its survey. Returns null as soon as a step fails. The caller has already checked that a project
// hierarchy exists.
UnstructuredPointCloudItem* AmbrelImportGlobalOptimizationDialog::duplicateCloud(
    UnstructuredPointCloudItem* source)
{
    TreeItemModel* tree = m_workspaceManager->projectHierarchy();
    ShowWait wait(tr("Duplicating point cloud \"%1\"...").arg(source->name()), this);
    Model* sourceModel = source->getModel();
    if (!sourceModel)
        return nullptr;
    // The copy is made from the files on disk, so unsaved changes have to be written first or the
    // duplicate would lack them. Without a controller the save is skipped.
    if (sourceModel->isModifiedAttributes() || sourceModel->isModifiedBinaries())
        if (Lum3Controller* controller = Lum3Controller::instance())
            controller->modelCommands()->saveModel(sourceModel);

    const QString path = sourceModel->getFilePath();
    const QString folder = W5File::getAbsoluteDir(path);
    // A cloud file named "scan" gives "Copy of scan" with the same suffix in the same folder. The
    // lambda reports which candidate names are taken, so that an existing copy is not overwritten.
    const QString baseName = QStringLiteral("Copy of %1").arg(W5File::getBasename(path));
    const QString suffix = W5File::getLastSuffix(path);
    int version = 0;
    const QString copyPath
        = zk::ambrel::make_unique_versioned_file_path(W5File::substituteBasename(path, baseName),
            [](const QString& candidate) { return W5File::exists(candidate); },
            { folder, baseName, &version, suffix });

    // A temporary object made from the source's path, used to write the copy's XML. It is released
    // on return; the project gets its own item through addModel.
    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(path));
    auto* copy = qobject_cast<Model*>(object.get());
    if (!copy)
        return nullptr;
    // The new path has to be set before getSubfolderPath is asked for the copy's folder, or the
    // copy would still point at the source's. The XML is written only if the folder was copied.
    copy->setFilePath(copyPath);
    if (!W5File::copyDir(sourceModel->getSubfolderPath(), copy->getSubfolderPath()) || !copy->saveXML())
        return nullptr;

    auto* added = qobject_cast<UnstructuredPointCloudItem*>(tree->addModel(copyPath));
    if (!added)
        return nullptr;
    added->updateTargetItems(false, Qt::Unchecked);
    added->setHyperlink(source->getHyperlink());
    // Saved once more because the first saveXML was made on the temporary object, before the
    // hyperlink was passed on.
    if (Model* addedModel = added->getModel())
        addedModel->saveXML();
    tree->layoutUpdate();
    return added;
}

// Takes the cloud out of its group and updates the survey it came from, if it was in one.
void AmbrelImportGlobalOptimizationDialog::moveCloud(UnstructuredPointCloudItem* cloud)
{
    TreeItemModel* tree = m_workspaceManager->projectHierarchy();
    // The survey is looked up before setGroup, while the parent chain still leads to it. The loop
    // ends at the nearest survey above the cloud, however deep the cloud is nested.
    AmbrelSurveyItem* survey = nullptr;
    for (TreeItem* item = cloud->parentItem(); item && !survey; item = item->parentItem())
        survey = qobject_cast<AmbrelSurveyItem*>(item);
    cloud->setLockState(false);
    tree->setGroup(cloud, nullptr);
    if (survey) {
        // Done after the cloud has left, so that the box covers what remains. The survey is marked
        // as modified because its contents changed.
        survey->recomputeBoundingBox();
        survey->setModifiedAttributes();
    }
    tree->layoutUpdate();
}

// ---- selection, moving clouds ----

void AmbrelImportGlobalOptimizationDialog::checkBoxMovingToggled()
{
    // Clouds with a trajectory child are passed over and stay visible. The items are hidden and
    // not removed, so ticking the box brings them back.
    const bool show = ui->checkBoxMoving->isChecked();
    for (QTreeWidgetItem* cloud : itemsOfKind(CloudItem))
        if (cloud->childCount() == 0)
            cloud->setHidden(!show);
}

void AmbrelImportGlobalOptimizationDialog::onSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // Without an export there is nothing to configure: the groups are disabled and show their
    // empty pages. The constructor relies on this branch.
    const bool empty = m_tree->topLevelItemCount() == 0;
    ui->groupBoxCloudDataLayers->setEnabled(!empty);
    ui->groupBoxCamera->setEnabled(!empty);
    ui->groupBoxTags->setEnabled(!empty);
    if (empty) {
        ui->layersStack->setCurrentWidget(ui->layersNonePage);
        ui->cameraStack->setCurrentWidget(ui->cameraNonePage);
        ui->tagsStack->setCurrentWidget(ui->tagsNonePage);
        return;
    }
    // The instruction pages are the starting point, and the switch replaces those that apply to
    // the current item. A static cloud, a trajectory or the export itself keeps all three.
    QWidget* layers = ui->layersInstructionsPage;
    QWidget* camera = ui->cameraInstructionsPage;
    QWidget* tags = ui->tagsInstructionsPage;
    // No current item is treated like the export, so the cases below that read current are reached
    // with a valid item.
    const int kind = current ? current->data(0, KindRole).toInt() : ExportItem;
    const int number = current ? current->data(0, NumberRole).toInt() : 0;
    // Besides choosing the page, this fills in the label with the counts, so a changed list shows
    // its new numbers as soon as the selection is refreshed.
    const auto tagsPage = [&] {
        if (!m_tagLists.contains(number))
            return static_cast<QWidget*>(ui->tagsNonePage);
        ui->tagsInfoLabel->setText(tagsInfoText(m_tagLists.value(number)));
        return static_cast<QWidget*>(ui->tagsSettingsPage);
    };
    switch (kind) {
    case CloudItem:
        layers = ui->layersDataPage;
        break;
    case AcquisitionItem:
        layers = ui->layersDataPage;
        camera = ui->cameraNonePage;
        tags = tagsPage();
        break;
    // Loads the stored record into the shared settings widget. The browse folder is empty for an
    // acquisition without a configuration file.
    case CameraItem: {
        const int model = current->data(0, ModelRole).toInt();
        const auto record = findCameraRecord(number, model);
        if (record != m_cameraRecords.end()) {
            ui->cameraSettingsWidget->setBrowseFolder(m_acquisitionFolders.value(number));
            ui->cameraSettingsWidget->setSettings(
                model, record->dataPath, record->calibrationFile, record->imageStep, record->timeOffset);
            camera = ui->cameraSettingsPage;
        } else {
            camera = ui->cameraNonePage;
        }
        break;
    }
    case TagListItem:
        tags = tagsPage();
        break;
    default:
        break;
    }
    ui->layersStack->setCurrentWidget(layers);
    ui->cameraStack->setCurrentWidget(camera);
    ui->tagsStack->setCurrentWidget(tags);
}

// ---- cameras ----

void AmbrelImportGlobalOptimizationDialog::onAddCameraButtonClicked(Ambrel::camera_model model)
{
    // A camera belongs to an acquisition, so the request is ignored unless an acquisition is the
    // current item.
    QTreeWidgetItem* acquisition = m_tree->currentItem();
    if (!acquisition || acquisition->data(0, KindRole).toInt() != AcquisitionItem)
        return;
    const int number = acquisition->data(0, NumberRole).toInt();
    // An acquisition holds one camera per model at most. Asking for a model it already has selects
    // that camera and leaves its settings alone; a different model adds a second one.
    if (findCameraRecord(number, static_cast<int>(model)) != m_cameraRecords.end()) {
        for (QTreeWidgetItem* camera : itemsOfKind(CameraItem))
            if (camera->data(0, NumberRole).toInt() == number
                && camera->data(0, ModelRole).toInt() == static_cast<int>(model)) {
                selectItem(camera, acquisition);
                return;
            }
    }
    // Record, item and ModelRole must be in place before selectItem, because the selection looks
    // the record up by number and model and would otherwise show the empty camera page. The new
    // record sets just the model, and Import waits until camera data and a calibration file are
    // filled in.
    Ambrel::CameraImportSettings record;
    record.model = model;
    m_cameraRecords.insert(number, record);
    QTreeWidgetItem* camera = addItem(acquisition, CameraItem, number, acquisition->text(0),
        QIcon(QStringLiteral(":/images/ambrel_camera.png")));
    camera->setData(0, ModelRole, static_cast<int>(model));
    acquisition->setExpanded(true);
    selectItem(camera, acquisition);
}

void AmbrelImportGlobalOptimizationDialog::onRemoveCameraButtonClicked()
{
    QTreeWidgetItem* camera = m_tree->currentItem();
    if (!camera || camera->data(0, KindRole).toInt() != CameraItem)
        return;
    // Both values are needed to erase the right record, as the acquisition may have other cameras
    // under the same number.
    const auto record
        = findCameraRecord(camera->data(0, NumberRole).toInt(), camera->data(0, ModelRole).toInt());
    if (record == m_cameraRecords.end())
        return;
    m_cameraRecords.erase(record);
    QTreeWidgetItem* acquisition = camera->parent();
    // The selection moves to the acquisition before the item is deleted, so the current item is
    // not the one being destroyed. selectItem then refreshes the pages and the Import state
    // without the camera.
    m_tree->setCurrentItem(acquisition);
    delete camera;
    selectItem(acquisition, nullptr);
}

void AmbrelImportGlobalOptimizationDialog::onCameraSettingsChanged()
{
    QTreeWidgetItem* camera = m_tree->currentItem();
    // The settings widget is shared by the cameras, so its changes belong to the camera item that
    // is current; with another kind of item selected they are dropped.
    if (m_cameraRecords.isEmpty() || !camera || camera->data(0, KindRole).toInt() != CameraItem)
        return;
    const int model = camera->data(0, ModelRole).toInt();
    // The whole record is overwritten below. This test keeps a widget that still shows another
    // model from replacing the current camera's settings.
    if (model != ui->cameraSettingsWidget->cameraModel())
        return;
    const auto record = findCameraRecord(camera->data(0, NumberRole).toInt(), model);
    if (record == m_cameraRecords.end())
        return;
    *record = cameraWidgetSettings();
    onCloudWidgetUpdated();
}

// ---- tag lists ----

void AmbrelImportGlobalOptimizationDialog::onAddTagsButtonClicked()
{
    QTreeWidgetItem* acquisition = m_tree->currentItem();
    if (!acquisition || acquisition->data(0, KindRole).toInt() != AcquisitionItem)
        return;
    // An acquisition takes one tag list. loadTagList stores the entry under the number before it
    // returns true, so the item added next already has its list; a cancel adds neither.
    const int number = acquisition->data(0, NumberRole).toInt();
    if (m_tagLists.contains(number) || !loadTagList(number))
        return;
    QTreeWidgetItem* tags = addItem(acquisition, TagListItem, number, acquisition->text(0),
        QIcon(QStringLiteral(":/images/EB_Georeferencing.png")));
    acquisition->setExpanded(true);
    selectItem(tags, acquisition);
}

// Gives the acquisition number whose list the tag buttons act on, with either the acquisition or
// its tag list item selected. The result is -1 for other items, for no selection, and for an
// acquisition without a list.
int AmbrelImportGlobalOptimizationDialog::currentTagListNumber() const
{
    QTreeWidgetItem* current = m_tree->currentItem();
    const int kind = current ? current->data(0, KindRole).toInt() : -1;
    if (kind != AcquisitionItem && kind != TagListItem)
        return -1;
    const int number = current->data(0, NumberRole).toInt();
    return m_tagLists.contains(number) ? number : -1;
}

void AmbrelImportGlobalOptimizationDialog::onConfigureTagsButtonClicked()
{
    QTreeWidgetItem* current = m_tree->currentItem();
    const int number = currentTagListNumber();
    if (number < 0)
        return;
    // The dialog works on a copy, so cancelling leaves the stored list as it was.
    Ambrel::TagListImportInfo tags = m_tagLists.value(number);
    AmbrelImportTagsDialog dialog(tags, true, true, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    AmbrelImportTagsDialog::applyTo(tags, dialog.selectedModes(), dialog.verticalOffset());
    m_tagLists.insert(number, tags);
    // The current item has not changed and the tree emits no signal, so the page with the tag
    // counts is refreshed by hand.
    onSelectionChanged(current, nullptr);
    onCloudWidgetUpdated();
}

void AmbrelImportGlobalOptimizationDialog::onRemoveTagsButtonClicked()
{
    QTreeWidgetItem* current = m_tree->currentItem();
    const int kind = current ? current->data(0, KindRole).toInt() : -1;
    const int number = currentTagListNumber();
    if (number < 0)
        return;
    // The list can be removed from its own item or from the acquisition; both lead to the
    // acquisition, which outlives the deletion and becomes current first.
    QTreeWidgetItem* acquisition = kind == TagListItem ? current->parent() : current;
    m_tree->setCurrentItem(acquisition);
    // Runs backwards because deleting a child shifts the indexes of those after it.
    for (int i = acquisition->childCount() - 1; i >= 0; --i)
        if (QTreeWidgetItem* child = acquisition->child(i);
            child->data(0, KindRole).toInt() == TagListItem && child->data(0, NumberRole).toInt() == number)
            delete child;
    // Removed before selectItem, which looks in the map to choose the tags page and would
    // otherwise still show the old counts.
    m_tagLists.remove(number);
    selectItem(acquisition, nullptr);
}

// ---- Import rule ----

void AmbrelImportGlobalOptimizationDialog::onCloudWidgetUpdated()
{
    // Import stays disabled for the first reason found, which the label beside the button names.
    QString reason;
    // One cloud of either kind is enough for this first test, so a global optimization with static
    // clouds alone passes. The two texts tell an empty tree from an export without clouds.
    if (itemsOfKind(StaticCloudItem).isEmpty() && itemsOfKind(CloudItem).isEmpty())
        reason = m_tree->topLevelItemCount() == 0 ? tr("Choose an export to import.")
                                                  : tr("The export holds no point cloud to import.");
    // Stops at the first camera that is incomplete, so the user sees one problem at a time. Fixing
    // it runs this check again and brings up the next.
    for (auto it = m_cameraRecords.cbegin(); reason.isEmpty() && it != m_cameraRecords.cend(); ++it) {
        const Ambrel::CameraImportSettings& record = it.value();
        QString acquisition;
        for (QTreeWidgetItem* item : itemsOfKind(AcquisitionItem))
            if (item->data(0, NumberRole).toInt() == it.key())
                acquisition = item->text(0);
        // Model, camera data and calibration file are tested in that order, so a camera lacking
        // both files is first reported for its data. The image step matters for the occam model
        // alone: 0 is refused and 1.0, the value set on loading, passes. Writing the test as a
        // negated "greater than" also refuses a step that is not a number.
        if (static_cast<int>(record.model) == -1)
            reason = tr("Choose the model of the camera of \"%1\".").arg(acquisition);
        else if (record.dataPath.isEmpty())
            reason = tr("The camera of \"%1\" has no camera data: choose them or remove the camera.").arg(acquisition);
        else if (record.calibrationFile.isEmpty())
            reason = tr("The camera of \"%1\" has no calibration file: choose one or remove the camera.")
                         .arg(acquisition);
        else if (record.model == Ambrel::camera_model::occam
            && !(record.imageStep > zk::math::constants<double>::ZERO_TOLERANCE))
            reason = tr("The camera of \"%1\" needs an image step above zero.").arg(acquisition);
    }
    // Button and label come from the same string: an empty reason enables Import and clears the
    // hint.
    ui->buttonImport->setEnabled(reason.isEmpty());
    ui->importHintLabel->setText(reason);
}
