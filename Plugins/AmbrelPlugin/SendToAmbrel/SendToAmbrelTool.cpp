#include "SendToAmbrelTool.h"

#include "SendToAmbrelToolForm.h"
#include "cloud_grid_split.h"

#include "AmbrelCommands.h"
#include "AmbrelProject.h"
#include "IAmbrelCommands.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/SceneView.h>

#include <W5Db/Command.h>
#include <W5Db/Items/FrameItems.h>
#include <W5Db/Items/GroupItems.h>
#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/QtUtils.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_algorithms/cloud_ops.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/preview_overlays.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include "DoubleAdaptedLineEdit.h"
#include "TreeItemsPickerDialog.h"
#include "TripletCoordinatesWidget.h"
#include "WaitDialog.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <cmath>
#include <limits>
#include <new>
#include <source_location>

#define SEND_TOOL_LOG(level, ...)                                                                            \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define SEND_TOOL_LOG_FOR_USER(level, ...)                                                                   \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)


namespace {

using zk::utils::logging::log_level;

// Logged for the file and for the user under the line of the caller, which a helper of a function
// would otherwise give to every message it passes on.
void log_at_caller(log_level level, const QString& text, const std::source_location& at)
{
    zk::utils::logging::log_for_user(
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), int(at.line()), level, text.toStdString());
}

const bool send_to_ambrel_registered = [] {
    RecipyWindowFactory::instance().creators()[RecipeWindow::SendToAmbrel] = [] { return new SendToAmbrelTool(); };
    return true;
}();

constexpr double max_cloud_extent = 200.0;
constexpr double max_ucs_distance = 100000.0;

// The command's name as its tool button shows it, on one line: a window title cannot break, and
// shows the line break as a box.
QString box_title()
{
    return SendToAmbrelTool::tr("Send to\nAmbrel Desktop").simplified();
}

// A box of the export road: over the active window, the road's title and Ok alone.
void tell(QMessageBox::Icon icon, const QString& text, const QString& title = box_title())
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

ModelCommands* model_commands()
{
    Lum3Controller* controller = Lum3Controller::instance();
    return controller ? controller->modelCommands() : nullptr;
}

bool in_survey_by_parents(const TreeItem* item)
{
    for (const QObject* o = item; o; o = o->parent())
        if (qobject_cast<const AmbrelSurveyItem*>(o))
            return true;
    return false;
}

AmbrelSurveyItem* survey_above(TreeItem* item)
{
    for (QObject* o = item ? item->parent() : nullptr; o; o = o->parent())
        if (auto* survey = qobject_cast<AmbrelSurveyItem*>(o))
            return survey;
    return nullptr;
}

QString sent_prefix()
{
    return QStringLiteral("%1://").arg(QStringLiteral("AMBREL"));
}

// The transform that carries the cloud's local points into the axes of the UCS.
Eigen::Affine3d cloud_to_ucs(UnstructuredPointCloudItem* item, W5Entity* ucs)
{
    const Eigen::Affine3d ucsView = ucs ? ucs->getCameraView().getLocalRotationMatrix() : Eigen::Affine3d::Identity();
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    const Eigen::Affine3d modelView
        = cloud ? cloud->getModelView().getLocalRotationMatrix() : Eigen::Affine3d::Identity();
    return ucsView * modelView;
}

W5Entity* current_ucs_entity(TreeItemModel* model)
{
    UCSItem* item = model ? model->get_current_ucs() : nullptr;
    return item ? item->getUCS() : nullptr;
}

QString format_extents(const Eigen::Vector3d& extents)
{
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    QStringList parts;
    for (int i = 0; i < 3; ++i)
        parts << units->format_length_localized(extents[i]);
    return QStringLiteral("[%1 %2 %3] %4").arg(parts[0], parts[1], parts[2], units->currLengthSuffix());
}

} // namespace

SendToAmbrelTool::SendToAmbrelTool(QWidget* parent)
    : IBaseRecipyWidget(parent)
    , HelpAvailable(this)
    , ui(std::make_unique<Ui::SendToAmbrelTool>())
    , editorCloudBox(Eigen::Vector3d::Constant(std::numeric_limits<double>::max()),
          Eigen::Vector3d::Constant(-std::numeric_limits<double>::max()))
{
    ui->setupUi(this);

    Lum3Controller* controller = Lum3Controller::instance();
    if (controller) {
        mainWindow = qobject_cast<HostMainWindow*>(controller->mainWindow(0));
        if (mainWindow)
            glScene = mainWindow->glScene();
        workspaceManager = controller->workspaceManager();
        treeModel = workspaceManager ? workspaceManager->projectHierarchy() : nullptr;
    }

    // The first published factory whose plug-in still lives gives the command object.
    IAmbrelCommandsFactory* commands_factory = nullptr;
    if (zk::ExtensionSystem* extensions = zk_application::instance()->extension_system())
        for (QObject* object : extensions->allObjects())
            if (auto* factory = dynamic_cast<IAmbrelCommandsFactory*>(object)) {
                commands_factory = commands_factory ? commands_factory : factory;
                if ((commands = factory->commands()))
                    break;
            }
    ZK_RELEASE_ASSERT(commands_factory != nullptr, zk::utils::assertion_kind::assertion);

    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this, &SendToAmbrelTool::reopenEditor);
    // The current UCS may change elsewhere (the UCS editor, other tools): the checks and the open
    // editor follow it.
    if (treeModel)
        connect(treeModel, &TreeItemModel::ucs_changed, this, &SendToAmbrelTool::ucsChanged);

    auto* ucsMenu = new QMenu(this);
    ucsMenu->addAction(ui->generateUcsAction);
    ucsMenu->addAction(ui->changeUcsAction);
    ucsMenu->addAction(ui->ucsEditorAction);
    ui->manageUcsButton->setMenu(ucsMenu);
    ui->changeUcsButton->setMenu(ucsMenu);
    auto* splitMenu = new QMenu(this);
    splitMenu->addAction(ui->gridSplitAction);
    splitMenu->addAction(ui->manualSplitAction);
    ui->splitCloudButton->setMenu(splitMenu);

    for (DoubleAdaptedLineEdit* edit :
        { ui->splitSizeLineEdit, ui->overlapLineEdit, ui->offsetXLineEdit, ui->offsetYLineEdit }) {
        edit->setDimensionType(Length);
        connect(edit, &DoubleAdaptedLineEdit::valueChanged, this, &SendToAmbrelTool::refreshSplitCloudPreview);
    }
    connect(ui->splitCancelButton, &QPushButton::clicked, this, &SendToAmbrelTool::closeSplitCloudEditor);
    connect(ui->extractCancelButton, &QPushButton::clicked, this, &SendToAmbrelTool::closeCloudSubsetExtractor);
    connect(ui->recomputeCancelButton, &QPushButton::clicked, this, &SendToAmbrelTool::closeGroundLevelSelector);
    connect(ui->helpButton, &QPushButton::clicked, this, &SendToAmbrelTool::helpButton_clicked);
    connect(ui->closeButton, &QPushButton::clicked, this, &SendToAmbrelTool::closeButton_clicked);
    connect(ui->ucsEditorAction, &QAction::triggered, this, [this] {
        if (mainWindow && mainWindow->recipeWindow())
            mainWindow->recipeWindow()->showRecipy(RecipeWindow::UCSEditor);
    });
    connect(ui->changeUcsAction, &QAction::triggered, this, [this] {
        if (!treeModel)
            return;
        TreeItemsPickerDialog picker(
            treeModel, QStringList { QString::fromLatin1(UCSItem::staticMetaObject.className()) }, true, {}, {}, false, this);
        auto* picked = picker.exec() == QDialog::Accepted ? qobject_cast<UCSItem*>(picker.pickedItem()) : nullptr;
        UCSItem* current = treeModel->get_current_ucs();
        if (!picked || (current && current->getID() == picked->getID()))
            return;
        // The project tells every follower of the current UCS, this panel among them (ucsChanged).
        treeModel->set_current_ucs(picked);
    });
    connect(ui->generateUcsAction, &QAction::triggered, this, [this] {
        UnstructuredPointCloudItem* item = currentCloudItem();
        if (!item || !item->getUpc() || !treeModel)
            return;
        auto* ucs = new UCS();
        ucs->setModelView(item->getUpc()->getModelView());
        auto* ucsItem = qobject_cast<UCSItem*>(treeModel->addItem(ucs, nullptr));
        if (!ucsItem)
            return;
        const QString base = tr("UCS from Ambrel Export");
        QString name = base;
        const auto taken = [this](const QString& n) {
            for (UCSItem* other : treeModel->root()->findChildren<UCSItem*>())
                if (other->name() == n)
                    return true;
            return false;
        };
        for (int counter = 1; taken(name); ++counter)
            name = base + QStringLiteral(" (%1)").arg(counter);
        ucsItem->setName(name);
        ucsItem->setDrawCoordinateFrame(true);
        treeModel->set_current_ucs(ucsItem);
    });
    connect(ui->cloudList, &QListWidget::itemSelectionChanged, this, &SendToAmbrelTool::cloudList_selected);
    connect(ui->cloudList, &QListWidget::itemDoubleClicked, this, &SendToAmbrelTool::cloudList_doubleClicked);
    connect(ui->addCloudButton, &QToolButton::clicked, this, &SendToAmbrelTool::addCloudButton_clicked);
    connect(ui->removeCloudButton, &QToolButton::clicked, this, &SendToAmbrelTool::removeCloudButton_clicked);
    connect(ui->refreshButton, &QToolButton::clicked, this, &SendToAmbrelTool::refreshButton_clicked);
    connect(ui->goToButton, &QToolButton::clicked, this, &SendToAmbrelTool::goToButton_clicked);
    connect(ui->cloudNormalsInfoButton, &QToolButton::clicked, this, [this] { showPage(ui->normalsInfoPage); });
    connect(ui->preprocessCloudButton, &QPushButton::clicked, this, &SendToAmbrelTool::preprocessCloudButton_clicked);
    connect(ui->cloudSizeInfoButton, &QToolButton::clicked, this, [this] { showPage(ui->sizeInfoPage); });
    connect(ui->gridSplitAction, &QAction::triggered, this, &SendToAmbrelTool::gridSplitAction_triggered);
    connect(ui->manualSplitAction, &QAction::triggered, this, &SendToAmbrelTool::manualSplitAction_triggered);
    connect(ui->toggleSelectionButton, &QToolButton::toggled, this, &SendToAmbrelTool::toggleSelectionButton_toggled);
    connect(ui->extractConfirmButton, &QPushButton::clicked, this, &SendToAmbrelTool::extractConfirmButton_clicked);
    connect(ui->splitConfirmButton, &QPushButton::clicked, this, &SendToAmbrelTool::splitConfirmButton_clicked);
    connect(ui->cloudOriginInfoButton, &QToolButton::clicked, this, [this] { showPage(ui->originInfoPage); });
    connect(ui->cloudUcsInfoButton, &QToolButton::clicked, this, [this] { showPage(ui->ucsInfoPage); });
    connect(ui->recomputeOriginButton, &QPushButton::clicked, this, &SendToAmbrelTool::recomputeOriginButton_clicked);
    connect(ui->recomputeConfirmButton, &QPushButton::clicked, this,
        &SendToAmbrelTool::recomputeConfirmButton_clicked);
    connect(ui->groundOffsetLine, &DoubleAdaptedLineEdit::valueChanged, this,
        &SendToAmbrelTool::refreshGroundOffsetPreview);
    connect(ui->ambrelProjectBrowseButton, &QToolButton::clicked, this,
        &SendToAmbrelTool::ambrelProjectBrowseButton_clicked);
    connect(ui->exportButton, &QPushButton::clicked, this, &SendToAmbrelTool::exportButton_clicked);
    for (QPushButton* back :
        { ui->normalsInfoBackButton, ui->sizeInfoBackButton, ui->originInfoBackButton, ui->ucsInfoBackButton })
        connect(back, &QPushButton::clicked, this, &SendToAmbrelTool::infoBackButton_clicked);
    if (workspaceManager) {
        const std::pair<QToolButton*, const char*> modes[] = { { ui->lassoButton, "lum.ui.actions.selection.lasso" },
            { ui->rectButton, "lum.ui.actions.selection.rect" },
            { ui->polygonButton, "lum.ui.actions.selection.polyline" } };
        for (const auto& [button, id] : modes)
            if (QAction* action = workspaceManager->menuBarAction(QString::fromLatin1(id)))
                button->setDefaultAction(action);
    }

    if (glScene && glScene->manipulator())
        connect(glScene->manipulator(), &zk::graphics::manipulator_3d::interaction_style_changed, this,
            &SendToAmbrelTool::screenInteractionStyleChanged);
    if (glScene && glScene->get_screen_selection())
        connect(glScene->get_screen_selection(), &zk::graphics::screen_selection::selection_completed, this,
            &SendToAmbrelTool::screenSelectionCompleted);
    if (mainWindow && glScene)
        ui->originTripletWidget->setMainWindowAndOptions(mainWindow->workspaceManager(),
            TripletCoordinatesWidget::Options(TripletCoordinatesWidget::Options::Flags(3), tr("Recompute Cloud Origin"),
                tr("Select one of the following points as the new cloud origin:")),
            glScene->manipulator());
    connect(ui->originTripletWidget, &TripletCoordinatesWidget::XYZChanged, this,
        &SendToAmbrelTool::refreshGroundOffsetPreview);

    showPage(ui->mainPage);
    setProject(commands ? commands->lastWorkspaceFolder() : QString());
    if (!projectPath.isNull()) {
        ui->ambrelProjectBrowseButton->setEnabled(false);
        ui->ambrelProjectBrowseButton->hide();
    }
    ucsChanged();
}

SendToAmbrelTool::~SendToAmbrelTool()
{
    closeEditor();
}

bool SendToAmbrelTool::itemAccepted()
{
    if (!workspaceManager)
        return false;
    bool result = false;
    bool admitted = false;
    for (TreeItem* item : workspaceManager->projectSelectionModel()->selectedItems()) {
        if (!item || !item->getObject())
            continue;
        result = true;
        if (item->inherits(UnstructuredPointCloudItem::staticMetaObject.className()))
            admitted = addCloud(item) || admitted;
    }
    if (admitted)
        refreshButton_clicked();
    return result;
}

void SendToAmbrelTool::recipyWindowClosing()
{
    closeEditor();
}

QString SendToAmbrelTool::helpSection() const
{
    return QStringLiteral("SendToAmbrelTool");
}

void SendToAmbrelTool::setProject(const QString& folder)
{
    bool accepted = false;
    if (!folder.isNull()) {
        AmbrelProject project(folder);
        accepted = project.read_versions() == 0 && project.version() >= version_number { 2, 3, 0, 0 };
    }
    if (accepted) {
        projectPath = folder;
        ui->ambrelProjectNameLabel->setText(QFileInfo(folder).baseName());
        ui->ambrelProjectIcon->setPixmap(QPixmap(QStringLiteral(":/images/ambrel.png")));
    } else {
        projectPath = QString();
        ui->ambrelProjectNameLabel->setText(tr("(No project selected)"));
        ui->ambrelProjectIcon->setPixmap(QPixmap(QStringLiteral(":/images/exclamation-mark.png")));
    }
    applyExportButtonRule();
}

UnstructuredPointCloudItem* SendToAmbrelTool::itemOf(quint32 id) const
{
    return treeModel ? qobject_cast<UnstructuredPointCloudItem*>(treeModel->findItemByID(id)) : nullptr;
}

UnstructuredPointCloudItem* SendToAmbrelTool::currentCloudItem() const
{
    QListWidgetItem* entry = ui->cloudList->currentItem();
    return entry ? itemOf(entry->data(Qt::UserRole).toUInt()) : nullptr;
}

bool SendToAmbrelTool::checkCloudNormals(UnstructuredPointCloudItem* item) const
{
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    return cloud && cloud->getColorIndex(layername::INCLINATION) != -1;
}

bool SendToAmbrelTool::checkCloudSize(UnstructuredPointCloudItem* item) const
{
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (cloud && cloud->isStructured())
        return true;
    const Eigen::AlignedBox3d box = item ? item->getBoundingBox() : Eigen::AlignedBox3d();
    if (box.isEmpty())
        return true;
    const Eigen::Vector3d extent = box.max() - box.min();
    return extent.x() <= max_cloud_extent && extent.y() <= max_cloud_extent && extent.z() <= max_cloud_extent;
}

bool SendToAmbrelTool::checkCloudOrigin(UnstructuredPointCloudItem* item) const
{
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (cloud && cloud->isStructured())
        return true;
    const Eigen::AlignedBox3d box = item ? item->getBoundingBox() : Eigen::AlignedBox3d();
    if (box.isEmpty())
        return false;
    const double hx = (box.max().x() - box.min().x()) / 2.0;
    const double hy = (box.max().y() - box.min().y()) / 2.0;
    return box.min().x() + hx / 3.0 <= 0.0 && 0.0 <= box.max().x() - hx / 3.0 && box.min().y() + hy / 3.0 <= 0.0
        && 0.0 <= box.max().y() - hy / 3.0;
}

bool SendToAmbrelTool::checkCloudUcs(UnstructuredPointCloudItem* item) const
{
    const UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (!cloud || !treeModel)
        return false;
    const Eigen::Vector3d p = treeModel->getCurrentUCSglobalCameraView() * cloud->safeLocalToGlobal(Eigen::Vector3d::Zero());
    return std::abs(p.x()) <= max_ucs_distance && std::abs(p.y()) <= max_ucs_distance
        && std::abs(p.z()) <= max_ucs_distance;
}

bool SendToAmbrelTool::checkCloud(UnstructuredPointCloudItem* item) const
{
    return checkCloudNormals(item) && checkCloudSize(item) && checkCloudOrigin(item) && checkCloudUcs(item);
}

void SendToAmbrelTool::removeCloudId(quint32 id)
{
    cloudIds.remove(id);
}

void SendToAmbrelTool::showPage(QWidget* page)
{
    // Only the page shown asks for room, so that the panel fits a short dock.
    for (int i = 0; i < ui->mainStack->count(); ++i) {
        QWidget* other = ui->mainStack->widget(i);
        const QSizePolicy::Policy policy = other == page ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        other->setSizePolicy(policy, policy);
    }
    ui->mainStack->setCurrentWidget(page);
}

void SendToAmbrelTool::closeEditor()
{
    switch (editorMode) {
    case SplitCloud:
        closeSplitCloudEditor();
        break;
    case SubsetExtractor:
        closeCloudSubsetExtractor();
        break;
    case GroundLevelSelector:
        closeGroundLevelSelector();
        break;
    default:
        break;
    }
}

void SendToAmbrelTool::reopenEditor()
{
    const QPointer<UnstructuredPointCloudItem> cloud = editorCloud;
    const int mode = editorMode;
    closeEditor();
    if (!cloud)
        return;
    if (mode == SplitCloud)
        openSplitCloudEditor(cloud);
    else if (mode == SubsetExtractor)
        openCloudSubsetExtractor(cloud);
    else if (mode == GroundLevelSelector)
        openGroundLevelSelector(cloud);
}

void SendToAmbrelTool::applyExportButtonRule()
{
    ui->exportButton->setEnabled(!projectPath.isNull() && !cloudIds.isEmpty());
}

void SendToAmbrelTool::appendEntry(UnstructuredPointCloudItem* item)
{
    auto* entry = new QListWidgetItem(item->icon(), item->name(), ui->cloudList);
    entry->setData(Qt::UserRole, QVariant::fromValue<uint>(item->getID()));
    if (!checkCloud(item)) {
        QFont font = entry->font();
        font.setBold(true);
        entry->setFont(font);
        entry->setForeground(Qt::red);
    }
}

void SendToAmbrelTool::ucsChanged()
{
    UCSItem* ucs = treeModel ? treeModel->get_current_ucs() : nullptr;
    if (ucs) {
        ui->ucsNameLabel->setText(ucs->name());
        ui->ucsIcon->setPixmap(ucs->icon().pixmap(ui->ucsIcon->size()));
    }
    refreshButton_clicked();
    reopenEditor();
}

void SendToAmbrelTool::helpButton_clicked()
{
    openHelp();
}

void SendToAmbrelTool::closeButton_clicked()
{
    closeEditor();
    hideMe();
}

void SendToAmbrelTool::cloudList_selected()
{
    const QPixmap failed(QStringLiteral(":/images/exclamation-mark.png"));
    const QPixmap passed(QStringLiteral(":/images/checkmark.png"));
    UnstructuredPointCloudItem* item = currentCloudItem();
    const bool current = item != nullptr;
    ui->gridWidget->setEnabled(current);
    const bool normals = !current || checkCloudNormals(item);
    ui->cloudNormalsStatusIcon->setPixmap(normals ? passed : failed);
    ui->preprocessCloudButton->setEnabled(current && !normals);
    if (current)
        ui->cloudNormalsInfoButton->setEnabled(!normals);
    ui->cloudSizeStatusIcon->setPixmap(!current || checkCloudSize(item) ? passed : failed);
    ui->splitCloudButton->setEnabled(current);
    ui->cloudOriginStatusIcon->setPixmap(!current || checkCloudOrigin(item) ? passed : failed);
    ui->recomputeOriginButton->setEnabled(current);
    ui->cloudUcsStatusIcon->setPixmap(!current || checkCloudUcs(item) ? passed : failed);
    ui->changeUcsButton->setEnabled(current);
    if (current) {
        ui->cloudSizeInfoButton->setEnabled(true);
        ui->cloudOriginInfoButton->setEnabled(true);
        ui->cloudUcsInfoButton->setEnabled(true);
    }
    ui->generateUcsAction->setEnabled(current);
    ui->goToButton->setEnabled(current);
    ui->removeCloudButton->setEnabled(current);
}

void SendToAmbrelTool::cloudList_doubleClicked(QListWidgetItem* entry)
{
    if (!entry)
        return;
    if (UnstructuredPointCloudItem* item = itemOf(entry->data(Qt::UserRole).toUInt()))
        if (ModelCommands* commands = model_commands())
            commands->drawableGoTo(item);
}

void SendToAmbrelTool::removeCloudButton_clicked()
{
    QListWidgetItem* entry = ui->cloudList->currentItem();
    if (!entry)
        return;
    removeCloudId(entry->data(Qt::UserRole).toUInt());
    refreshButton_clicked();
}

void SendToAmbrelTool::refreshButton_clicked()
{
    ui->cloudList->clear();
    // Erasing while walking the set would skip entries: the gone ids are dropped afterwards.
    QList<quint32> gone;
    for (quint32 id : std::as_const(cloudIds)) {
        if (UnstructuredPointCloudItem* item = itemOf(id))
            appendEntry(item);
        else
            gone << id;
    }
    for (quint32 id : gone)
        cloudIds.remove(id);
    cloudList_selected();
    applyExportButtonRule();
}

void SendToAmbrelTool::goToButton_clicked()
{
    cloudList_doubleClicked(ui->cloudList->currentItem());
}

void SendToAmbrelTool::preprocessCloudButton_clicked()
{
    UnstructuredPointCloudItem* item = currentCloudItem();
    if (!item || !workspaceManager)
        return;
    zk::Command* command = workspaceManager->findCommand(QStringLiteral("lum.ui.actions.upc.preprocess"));
    if (!command)
        return;
    workspaceManager->projectSelectionModel()->setSelectedItems(QList<TreeItem*> { item });
    command->trigger();
}

void SendToAmbrelTool::ambrelProjectBrowseButton_clicked()
{
    if (!commands)
        return;
    const QString folder = commands->browseWorkspace(box_title(), QApplication::activeWindow());
    if (!folder.isEmpty())
        setProject(folder);
}

void SendToAmbrelTool::infoBackButton_clicked()
{
    showPage(ui->mainPage);
}

void SendToAmbrelTool::redrawView()
{
    if (mainWindow && glScene)
        glScene->update();
}

// ---------------------------------------------------------------------------------------------------
// Admission.

bool SendToAmbrelTool::addCloud(TreeItem* given, quint32* admittedId)
{
    if (!given)
        return false;
    const quint32 id = given->getID();
    if (cloudIds.contains(id))
        return false;
    const bool exported = given->getHyperlink().startsWith(sent_prefix());
    const bool inSurvey = in_survey_by_parents(given);
    const auto admit = [&](quint32 admitted) {
        cloudIds.insert(admitted);
        if (admittedId)
            *admittedId = admitted;
        return true;
    };
    if (!exported && !inSurvey)
        return admit(id);

    QMessageBox box(QMessageBox::Warning, tr("Send to Ambrel Desktop"), QString(), QMessageBox::NoButton, this);
    QPushButton* duplicate = box.addButton(tr("Duplicate Cloud"), QMessageBox::AcceptRole);
    QPushButton* release = nullptr;
    if (inSurvey) {
        box.setText(tr("The cloud \"%1\" is already in use in a Ambrel Survey.\n\nIn order to use it, you need to "
                       "duplicate the cloud or move it out of its current Ambrel Survey.\n\nIf you move it, you will "
                       "no longer be able to import it as part of any Global Optimizations it was already used into.")
                        .arg(given->name()));
        release = box.addButton(tr("Move Cloud"), QMessageBox::DestructiveRole);
    } else {
        box.setText(tr("The cloud \"%1\" has already been exported to Ambrel Desktop.\n\nIn order to use it you need to "
                       "duplicate it or unlink it from the previous export.\n\nIf you unlink it, you will no longer be "
                       "able to import it as part of any Global Optimizations it was already used into.")
                        .arg(given->name()));
        release = box.addButton(tr("Unlink Previous Export"), QMessageBox::DestructiveRole);
    }
    box.addButton(tr("Skip"), QMessageBox::RejectRole);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    UnstructuredPointCloudItem* item = itemOf(id);
    if (!item)
        return false;
    if (clicked == release && inSurvey) {
        AmbrelSurveyItem* survey = survey_above(item);
        item->setLockState(false);
        treeModel->setGroup(item, nullptr);
        item->setHyperlink(QString());
        if (survey) {
            survey->recomputeBoundingBox();
            survey->setModifiedAttributes();
        }
        treeModel->layoutUpdate();
        return admit(id);
    }
    if (clicked == release) {
        item->setHyperlink(QString());
        item->setModifiedAttributes();
        return admit(id);
    }
    if (clicked == duplicate) {
        UnstructuredPointCloudItem* copy = duplicateCloud(item);
        return copy ? admit(copy->getID()) : false;
    }
    return false;
}

UnstructuredPointCloudItem* SendToAmbrelTool::duplicateCloud(UnstructuredPointCloudItem* item)
{
    ShowWait wait(tr("Duplicating point cloud \"%1\"...").arg(item->name()), this);
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!cloud)
        return nullptr;
    if (cloud->isModified())
        if (ModelCommands* commands = model_commands())
            commands->saveModel(cloud);
    const QString path = cloud->getFilePath();
    const QString suffix = W5File::getLastSuffix(path);
    const QString folder = cloud->getSubfolderPath();
    const QString newBase = tr("Copy of %1").arg(W5File::getBasename(path));
    int version = 0;
    const QString newPath = zk::ambrel::make_unique_versioned_file_path(W5File::substituteBasename(path, newBase),
        [](const QString& p) { return W5File::exists(p); },
        { W5File::getAbsoluteDir(path), newBase, &version, suffix });

    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(path));
    auto* model = qobject_cast<Model*>(object.get());
    // The data folder beside the new file ("<base>_data"); one that was there already is not ours.
    const QFileInfo newInfo(newPath);
    const bool folderExisted
        = QFileInfo::exists(newInfo.absolutePath() + QLatin1Char('/') + newInfo.completeBaseName() + QStringLiteral("_data"));
    const auto fail = [&](const QString& copiedFolder) {
        // The files of a copy the project could not take are removed again.
        if (!copiedFolder.isEmpty() && !folderExisted && QFileInfo(copiedFolder).isDir())
            QDir(copiedFolder).removeRecursively();
        QFile::remove(newPath);
        SEND_TOOL_LOG_FOR_USER(log_level::error, "The point cloud \"{}\" could not be duplicated.", item->name());
        QMessageBox box(QMessageBox::Critical, tr("Send to Ambrel Desktop"),
            tr("The point cloud \"%1\" could not be duplicated.").arg(item->name()), QMessageBox::Ok, this);
        box.exec();
        return nullptr;
    };
    if (!model)
        return fail(QString());
    model->setFilePath(newPath);
    const QString copiedFolder = model->getSubfolderPath();
    if (!W5File::copyDir(folder, copiedFolder) || !model->saveXML())
        return fail(copiedFolder);
    object.reset();

    auto* copy = qobject_cast<UnstructuredPointCloudItem*>(treeModel->addModel(newPath));
    if (!copy)
        return fail(copiedFolder);
    copy->updateTargetItems(false, Qt::Unchecked);
    copy->setHyperlink(QString());
    if (UnstructuredPointCloud* copied = copy->getUpc())
        copied->saveXML();
    treeModel->layoutUpdate();
    return copy;
}

void SendToAmbrelTool::addCloudButton_clicked()
{
    if (!treeModel)
        return;
    QList<TreeItem*> surveys;
    for (AmbrelSurveyItem* survey : treeModel->root()->findChildren<AmbrelSurveyItem*>())
        surveys << survey;
    TreeItemsPickerDialog picker(treeModel,
        QStringList { QString::fromLatin1(UnstructuredPointCloudItem::staticMetaObject.className()) }, true, {}, surveys,
        false, this);
    if (picker.exec() != QDialog::Accepted)
        return;
    auto* picked = qobject_cast<UnstructuredPointCloudItem*>(picker.pickedItem());
    quint32 admitted = 0;
    if (!picked || !addCloud(picked, &admitted))
        return;
    if (UnstructuredPointCloudItem* item = itemOf(admitted))
        appendEntry(item);
    applyExportButtonRule();
}

// ---------------------------------------------------------------------------------------------------
// Export.

void SendToAmbrelTool::exportButton_clicked()
{
    if (projectPath.isEmpty())
        return;
    AmbrelProject project(projectPath);
    const int opened = project.open(false, false);
    if (opened != 0) {
        QString text;
        if (opened == 2 || opened == 3)
            text = tr("The Ambrel project couldn't be loaded. Please make sure it is not currently open in other "
                      "applications and try again later.");
        else if (opened == 5)
            text = tr("The format of this Ambrel project doesn't support static clouds. Please upgrade Ambrel Desktop "
                      "or convert the project to a newer format.");
        else if (opened == 6)
            text = tr("The project is in an unknown format. A newer version of %1 that supports it may be available.")
                       .arg(QCoreApplication::applicationName());
        else
            text = tr("The Ambrel project wasn't found or is damaged. Please check the project location and try "
                      "again later.");
        tell(QMessageBox::Critical, text);
        return;
    }

    ModelCommands* modelCommands = model_commands();
    QList<UnstructuredPointCloudItem*> exportList;
    QList<UnstructuredPointCloudItem*> problems;
    QList<QPointer<UnstructuredPointCloudItem>> unloaded;
    int surveyCount = 0;
    int problemCount = 0;
    bool ucsProblem = false;
    for (quint32 id : std::as_const(cloudIds)) {
        UnstructuredPointCloudItem* item = itemOf(id);
        if (!item)
            continue;
        UnstructuredPointCloud* cloud = item->getUpc();
        if (cloud && cloud->getStatus() == Model::Loaded) {
            // Unloading asks about unsaved edits first: what is sent is what the user chose to keep.
            unloaded << item;
            if (modelCommands)
                modelCommands->unloadModel(item);
        }
        bool surveyed = false;
        for (TreeItem* up = item->parentItem(); up; up = up->parentItem())
            if (qobject_cast<AmbrelSurveyItem*>(up)) {
                surveyed = true;
                break;
            }
        if (surveyed) {
            ++surveyCount;
            continue;
        }
        const int before = problemCount;
        problemCount += !checkCloudNormals(item);
        problemCount += !checkCloudOrigin(item);
        problemCount += !checkCloudSize(item);
        if (!checkCloudUcs(item)) {
            ++problemCount;
            ucsProblem = true;
            problems << item;
        } else if (problemCount > before) {
            problems << item;
        }
        exportList << item;
    }
    const auto load_again = [&] {
        for (const QPointer<UnstructuredPointCloudItem>& item : unloaded)
            if (item && modelCommands)
                modelCommands->loadModel(item);
    };

    if (surveyCount > 0) {
        const QString text = tr("%1 of the %2 selected points clouds are part of a Ambrel Survey and will not be "
                                "exported as static clouds.")
                                 .arg(surveyCount)
                                 .arg(surveyCount + exportList.size());
        SEND_TOOL_LOG(log_level::warning, "{}", text);
        SEND_TOOL_LOG_FOR_USER(log_level::warning, "{}", text);
    }
    if (exportList.isEmpty()) {
        if (surveyCount > 0)
            tell(QMessageBox::Warning,
                tr("The selected point clouds are already part of a Ambrel Survey and cannot be exported as static "
                   "clouds."));
        load_again();
        return;
    }

    bool skip = false;
    if (!problems.isEmpty()) {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(box_title());
        QPushButton* ignore = nullptr;
        QPushButton* skipButton = nullptr;
        if (problems.size() < exportList.size()) {
            box.setText(tr("%1 problems have been detected, and %2 of the %3 selected clouds may not be processed "
                           "correctly in Ambrel Desktop.\n\nDo you want to continue regardless ignoring the "
                           "problems, or skip the affected clouds?")
                            .arg(problemCount)
                            .arg(problems.size())
                            .arg(exportList.size()));
            ignore = box.addButton(tr("Ignore and Export"), QMessageBox::DestructiveRole);
            skipButton = box.addButton(tr("Skip"), QMessageBox::DestructiveRole);
        } else {
            box.setText(tr("%1 problems were detected, and the %2 selected clouds may not be processed correctly in "
                           "Ambrel Desktop.\n\nDo you want to continue regardless ignoring the problems?")
                            .arg(problemCount)
                            .arg(problems.size()));
            ignore = box.addButton(tr("Ignore and Export"), QMessageBox::DestructiveRole);
        }
        box.addButton(QMessageBox::Cancel);
        box.exec();
        if (skipButton && box.clickedButton() == skipButton) {
            for (UnstructuredPointCloudItem* item : problems)
                exportList.removeAll(item);
            skip = true;
        } else if (box.clickedButton() != ignore) {
            load_again();
            return;
        }
    }

    int status = 0;
    const std::int32_t lastBefore = project.last_id();
    {
        ShowWait wait(tr("Exporting clouds..."), QApplication::activeWindow());
        const bool useUcs = !ucsProblem || skip;
        const Eigen::Matrix4d transform = useUcs && treeModel ? treeModel->getCurrentUCSglobalCameraView().matrix()
                                                              : Eigen::Matrix4d::Identity();
        status = project.add_static_scans(exportList, useUcs, transform);
        if (status == 0)
            status = project.save();
    }
    load_again();
    // The writer skips clouds it cannot write and still succeeds: the box gives both counts.
    const int written = status == 0 ? static_cast<int>(project.last_id() - lastBefore) : 0;
    const int skipped = static_cast<int>(exportList.size()) - written;
    // Nothing reads the workspace back: what the desktop software makes of the clouds returns only
    // through an export of its own.
    const QString wayBack = tr("\n\nThe clouds come back into this project only through an export that Ambrel "
                               "Desktop makes of them.");
    if (status != 0)
        tell(QMessageBox::Critical, tr("An error occurred while exporting the static clouds. Please try again later."));
    else if (skipped > 0)
        tell(QMessageBox::Warning,
            tr("%1 static clouds were successfully exported to Ambrel Desktop; %2 could not be written (see the log "
               "for details).")
                    .arg(written)
                    .arg(skipped)
                + wayBack);
    else
        tell(QMessageBox::Information,
            tr("%1 static clouds were successfully exported to Ambrel Desktop.").arg(written) + wayBack);
}

// ---------------------------------------------------------------------------------------------------
// Editors.

void SendToAmbrelTool::closeCloudSubsetExtractor()
{
    if (editorMode != SubsetExtractor)
        return;
    ui->cloudIcon2->clear();
    ui->cloudNameLabel2->setText(QStringLiteral("---"));
    ui->cloudSizeLabel2->setText(QStringLiteral("---"));
    setScreenSelectionEnabled(false);
    showPage(ui->mainPage);
    editorCloud = nullptr;
    editorMode = None;
}

// ---------------------------------------------------------------------------------------------------
// Manual subsets.

void SendToAmbrelTool::manualSplitAction_triggered()
{
    if (UnstructuredPointCloudItem* item = currentCloudItem())
        openCloudSubsetExtractor(item);
}

void SendToAmbrelTool::openCloudSubsetExtractor(UnstructuredPointCloudItem* item)
{
    closeEditor();
    ModelCommands* commands = model_commands();
    if (!item || !commands || !commands->loadModel(item))
        return;
    editorCloud = item;
    editorMode = SubsetExtractor;
    ui->cloudIcon2->setPixmap(item->icon().pixmap(ui->cloudIcon2->size()));
    ui->cloudNameLabel2->setText(item->name());
    const Eigen::AlignedBox3d box = item->getBoundingBox();
    ui->cloudSizeLabel2->setText(format_extents(box.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(box.sizes())));
    {
        const QSignalBlocker blocker(ui->toggleSelectionButton);
        ui->toggleSelectionButton->setChecked(true);
    }
    for (QToolButton* button : { ui->rectButton, ui->polygonButton, ui->lassoButton })
        button->setEnabled(true);
    setScreenSelectionEnabled(true);
    showPage(ui->pointSelectionPage);
}

void SendToAmbrelTool::setScreenSelectionEnabled(bool enabled)
{
    if (editorMode != SubsetExtractor || !mainWindow || !glScene)
        return;
    zk::graphics::manipulator_3d* manipulator = glScene->manipulator();
    if (!manipulator)
        return;
    using style = zk::graphics::manipulator_3d::interaction_style;
    if (enabled) {
        const style last = manipulator->get_last_sampling_tool_used();
        if (manipulator->get_interaction_type() != zk::graphics::manipulator_3d::selection)
            manipulator->set_interaction_style(last, true);
        ui->rectButton->setChecked(last == style::selection_rect);
        ui->polygonButton->setChecked(last == style::selection_poly);
        ui->lassoButton->setChecked(last == style::selection_lasso);
    } else {
        if (manipulator->get_interaction_type() != zk::graphics::manipulator_3d::navigation)
            manipulator->set_interaction_style(manipulator->get_last_navigation_used(), true);
        glScene->update();
    }
    ui->extractConfirmButton->setEnabled(false);
}

void SendToAmbrelTool::toggleSelectionButton_toggled(bool state)
{
    if (editorMode != SubsetExtractor)
        return;
    for (QToolButton* button : { ui->rectButton, ui->polygonButton, ui->lassoButton })
        button->setEnabled(state);
    setScreenSelectionEnabled(state);
}

void SendToAmbrelTool::screenInteractionStyleChanged(int)
{
    if (editorMode != SubsetExtractor || !glScene || !glScene->manipulator())
        return;
    const bool selecting = glScene->manipulator()->get_interaction_type() == zk::graphics::manipulator_3d::selection;
    if (selecting == ui->toggleSelectionButton->isChecked())
        return;
    {
        const QSignalBlocker blocker(ui->toggleSelectionButton);
        ui->toggleSelectionButton->setChecked(selecting);
    }
    toggleSelectionButton_toggled(selecting);
}

void SendToAmbrelTool::screenSelectionCompleted()
{
    if (editorMode == SubsetExtractor)
        ui->extractConfirmButton->setEnabled(true);
}

void SendToAmbrelTool::extractConfirmButton_clicked()
{
    if (editorMode != SubsetExtractor || !editorCloud || !mainWindow || !glScene || !glScene->manipulator()
        || glScene->manipulator()->get_interaction_type() != zk::graphics::manipulator_3d::selection)
        return;
    SceneView* view = mainWindow->sceneView();
    if (!view || !view->selectionPresent())
        return;
    // The selection is to take the editor cloud's points only: the other shown clouds are hidden.
    bool changed = false;
    for (ModelItem* model : treeModel->getModels()) {
        if (model != editorCloud && model->isLoadedAndChecked()) {
            model->setCheckState(Qt::Unchecked);
            changed = true;
        }
    }
    if (editorCloud->checkState() != Qt::Checked) {
        editorCloud->setCheckState(Qt::Checked);
        changed = true;
    }
    if (!editorCloud->getModel() || editorCloud->getModel()->getStatus() != Model::Loaded) {
        if (!editorCloud->load())
            return;
        changed = true;
    }
    if (changed)
        redrawView();
    std::unique_ptr<UnstructuredPointCloud> subset(view->getNewCloudWithSelectedPoints());
    if (!subset)
        return;
    const auto info = [](const QString& text, std::source_location at = std::source_location::current()) {
        log_at_caller(log_level::info, text, at);
    };
    const QString name = tr("%1 - split").arg(editorCloud->name());
    info(tr("Saving point cloud \"%1\".").arg(name));
    const QString path = W5File::makeStandardFolderPlusUniqueFilename(W5::PointClouds, name + QStringLiteral(".rup"));
    subset->setName(name);
    subset->setFilePath(path);
    const bool saved = subset->save(false);
    subset.reset();
    if (!saved) {
        const QString text = tr("An error occurred while saving point cloud to path \"%1\".").arg(path);
        SEND_TOOL_LOG(log_level::error, "{}", text);
        SEND_TOOL_LOG_FOR_USER(log_level::user_error, "{}", text);
        return;
    }
    if (auto* added = qobject_cast<UnstructuredPointCloudItem*>(treeModel->addModel(path))) {
        if (addCloud(added))
            refreshButton_clicked();
        info(tr("The point cloud \"%1\" has been added to the project.").arg(path));
    }
}

void SendToAmbrelTool::closeGroundLevelSelector()
{
    if (editorMode != GroundLevelSelector)
        return;
    editorCloud = nullptr;
    editorMode = None;
    ui->cloudIcon3->clear();
    ui->cloudNameLabel3->setText(QStringLiteral("---"));
    showPage(ui->mainPage);
    if (mainWindow && glScene) {
        const auto& resources = glScene->renderer() ? glScene->renderer()->shared_resources() : nullptr;
        if (resources && resources->plane_preview)
            resources->plane_preview->disable();
        redrawView();
    }
}

// ---------------------------------------------------------------------------------------------------
// Ground level and origin.

void SendToAmbrelTool::recomputeOriginButton_clicked()
{
    if (UnstructuredPointCloudItem* item = currentCloudItem())
        openGroundLevelSelector(item);
}

void SendToAmbrelTool::openGroundLevelSelector(UnstructuredPointCloudItem* item)
{
    closeEditor();
    if (!item || !item->getUpc() || item->getUpc()->isStructured())
        return;
    ModelCommands* commands = model_commands();
    if (!commands || !commands->loadModel(item))
        return;
    W5Entity* ucs = current_ucs_entity(treeModel);
    Eigen::AlignedBox3d box;
    {
        ShowWait wait(tr("Loading Editor..."), QApplication::activeWindow());
        box = ucsAlignedCloudBox(item, ucs);
    }
    if (box.isEmpty())
        return;
    editorCloud = item;
    editorMode = GroundLevelSelector;
    editorCloudBox = box;
    ui->cloudIcon3->setPixmap(item->icon().pixmap(ui->cloudIcon3->size()));
    ui->cloudNameLabel3->setText(item->name());
    const double z0 = std::min(std::max(box.min().z(), 0.0), box.max().z());
    const Eigen::Vector3d global = item->getUpc()->safeLocalToGlobal(Eigen::Vector3d(0.0, 0.0, z0));
    const Eigen::Vector3d inUcs = ucs ? ucs->getModelView().fromGlobalToLocalCoordinates(global) : global;
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    ui->originTripletWidget->setXYZ(
        units->metersToCurr(inUcs.x()), units->metersToCurr(inUcs.y()), units->metersToCurr(inUcs.z()));
    if (QToolButton* pick = ui->originTripletWidget->click3DCheckButton())
        pick->setChecked(false);
    ui->groundOffsetLine->setActualValue(0.0);
    showPage(ui->recomputeOriginPage);
    refreshGroundOffsetPreview();
}

Eigen::Vector4d SendToAmbrelTool::groundLevelOrigin()
{
    if (editorMode != GroundLevelSelector || !editorCloud || !editorCloud->getUpc() || editorCloudBox.isEmpty())
        return Eigen::Vector4d::Zero();
    UnstructuredPointCloud* cloud = editorCloud->getUpc();
    W5Entity* ucs = current_ucs_entity(treeModel);
    const Eigen::AlignedBox3d& box = editorCloudBox;
    double offset = ui->groundOffsetLine->actualValue();
    if (!std::isfinite(offset))
        offset = 0.0;
    const double height = box.max().z() - box.min().z();
    if (offset > height) {
        offset = height;
        ui->groundOffsetLine->setActualValue(offset);
    }
    const auto toUcs = [&](const Eigen::Vector3d& global) {
        return ucs ? ucs->getModelView().fromGlobalToLocalCoordinates(global) : global;
    };
    Eigen::Vector3d p = ui->originTripletWidget->actualXYZ();
    const Eigen::Vector3d o = toUcs(cloud->safeLocalToGlobal(Eigen::Vector3d::Zero()));
    Eigen::Vector3d d = p - o;
    const Eigen::Vector3d before = d;
    if (d.z() + offset > box.max().z())
        d.z() = box.max().z() - offset;
    else if (d.z() + offset < box.min().z())
        d.z() = box.min().z() - offset;
    d.x() = std::clamp(d.x(), box.min().x(), box.max().x());
    d.y() = std::clamp(d.y(), box.min().y(), box.max().y());
    if (d != before || !p.allFinite()) {
        p = o + d;
        UnitsOfMeasure* units = UnitsOfMeasure::instance();
        ui->originTripletWidget->setXYZ(
            units->metersToCurr(p.x()), units->metersToCurr(p.y()), units->metersToCurr(p.z()));
    }
    const Eigen::Vector3d n = p + Eigen::Vector3d(0.0, 0.0, offset);
    const Eigen::Vector3d global = ucs ? ucs->getModelView().fromLocalToGlobalCoordinates(n) : n;
    const Eigen::Vector3d local = cloud->safeGlobalToLocal(global);
    return Eigen::Vector4d(local.x(), local.y(), local.z(), offset);
}

void SendToAmbrelTool::refreshGroundOffsetPreview()
{
    if (editorMode != GroundLevelSelector || !editorCloud)
        return;
    const Eigen::Vector4d origin = groundLevelOrigin();
    if (!mainWindow || !glScene)
        return;
    const auto& resources = glScene->renderer() ? glScene->renderer()->shared_resources() : nullptr;
    if (resources && resources->plane_preview)
        resources->plane_preview->enable(editorCloud->getUpc(), editorCloudBox, origin.head<3>());
    redrawView();
}

void SendToAmbrelTool::recomputeConfirmButton_clicked()
{
    if (editorMode != GroundLevelSelector || !editorCloud || !editorCloud->getUpc()
        || editorCloud->getUpc()->isStructured())
        return;
    QMessageBox box(QMessageBox::Information, tr("Recompute Point Cloud Origin"),
        tr("Do you want to recompute the origin for the cloud \"%1\"?\n\nThis operation will relocate the origin "
           "inside the cloud's bounding box, and recompute the relative location of its points. Their absolute "
           "positions in space won't change.\n\nAt the end of the process, the point cloud data will be saved "
           "automatically.")
            .arg(editorCloud->name()),
        QMessageBox::Cancel, QApplication::activeWindow());
    QPushButton* recompute = box.addButton(tr("Recompute"), QMessageBox::DestructiveRole);
    box.exec();
    if (box.clickedButton() != recompute || !editorCloud)
        return;
    const QPointer<UnstructuredPointCloudItem> item = editorCloud;
    bool loaded = false;
    bool saved = false;
    {
        ShowWait wait(tr("Recomputing point cloud origin..."), QApplication::activeWindow());
        ModelCommands* commands = model_commands();
        // The cloud must be in memory: moving the origin of an unloaded cloud would move no point.
        loaded = item->getUpc()->getStatus() == Model::Loaded || (commands && commands->loadModel(item));
        if (loaded) {
            UnstructuredPointCloud* cloud = item->getUpc();
            cloud->computeBoundingBox();
            const Eigen::Vector4d origin = groundLevelOrigin();
            cloud->changeOrigin(origin.head<3>());
            item->setModifiedAttributes();
            item->setModifiedBinaries();
            saved = item->save();
        }
    }
    if (!loaded || !saved) {
        const QString text = loaded
            ? tr("The new origin of the cloud \"%1\" could not be saved to \"%2\".")
                  .arg(item->name(), item->getUpc()->getFilePath())
            : tr("The cloud \"%1\" could not be loaded; its origin was not changed.").arg(item->name());
        SEND_TOOL_LOG_FOR_USER(log_level::error, "{}", text);
        QMessageBox failure(QMessageBox::Critical, tr("Recompute Point Cloud Origin"), text, QMessageBox::Ok,
            QApplication::activeWindow());
        failure.exec();
    }
    closeGroundLevelSelector();
    refreshButton_clicked();
}

// ---------------------------------------------------------------------------------------------------
// Grid split.

Eigen::AlignedBox3d SendToAmbrelTool::ucsAlignedCloudBox(UnstructuredPointCloudItem* item, W5Entity* ucs)
{
    UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (!cloud || cloud->getStatus() != Model::Loaded || cloud->getNumPoints() == 0)
        return Eigen::AlignedBox3d();
    return ambrel_split::frame_aligned_box(cloud->points(), cloud->getNumPoints(), cloud_to_ucs(item, ucs));
}

void SendToAmbrelTool::gridSplitAction_triggered()
{
    if (UnstructuredPointCloudItem* item = currentCloudItem())
        openSplitCloudEditor(item);
}

void SendToAmbrelTool::openSplitCloudEditor(UnstructuredPointCloudItem* item)
{
    closeEditor();
    if (!item)
        return;
    ModelCommands* commands = model_commands();
    if (!commands || !commands->loadModel(item))
        return;
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!cloud || cloud->isStructured())
        return;
    Eigen::AlignedBox3d box;
    {
        ShowWait wait(tr("Loading Editor..."), QApplication::activeWindow());
        box = ucsAlignedCloudBox(item, current_ucs_entity(treeModel));
    }
    const Eigen::Vector3d extents = box.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(box.max() - box.min());
    const double extent = std::max(extents.x(), extents.y());
    // A cloud without horizontal extent has no grid to cut along.
    if (!(extent > 0.0) || !std::isfinite(extent)) {
        QMessageBox warning(QMessageBox::Warning, tr("Split Point Cloud"),
            tr("The cloud \"%1\" has no extent in X and Y and cannot be split.").arg(item->name()), QMessageBox::Ok,
            QApplication::activeWindow());
        warning.exec();
        return;
    }
    editorCloud = item;
    editorCloudBox = box;
    editorMode = SplitCloud;
    ui->cloudIcon->setPixmap(item->icon().pixmap(ui->cloudIcon->size()));
    ui->cloudNameLabel->setText(item->name());
    ui->cloudSizeLabel->setText(format_extents(extents));
    const auto [size, overlap] = ambrel_split::default_parameters(extent);
    ui->splitSizeLineEdit->setActualValue(size);
    ui->overlapLineEdit->setActualValue(overlap);
    ui->offsetXLineEdit->setActualValue(0.0);
    ui->offsetYLineEdit->setActualValue(0.0);
    showPage(ui->splitCloudPage);
    validatedSplitParameters(nullptr, nullptr, nullptr);
    refreshSplitCloudPreview();
}

void SendToAmbrelTool::validatedSplitParameters(double* size, double* overlap, Eigen::Vector3d* offset)
{
    if (editorMode != SplitCloud || !editorCloud || editorCloudBox.isEmpty())
        return;
    const Eigen::Vector3d extents = editorCloudBox.max() - editorCloudBox.min();
    const double extent = std::max(extents.x(), extents.y());
    double s = ui->splitSizeLineEdit->actualValue();
    double o = ui->overlapLineEdit->actualValue();
    double x = ui->offsetXLineEdit->actualValue();
    double y = ui->offsetYLineEdit->actualValue();
    const double s0 = s, o0 = o, x0 = x, y0 = y;
    ambrel_split::clamp_parameters(extent, s, o, x, y);
    const std::pair<DoubleAdaptedLineEdit*, std::pair<double, double>> edits[]
        = { { ui->splitSizeLineEdit, { s0, s } }, { ui->overlapLineEdit, { o0, o } },
              { ui->offsetXLineEdit, { x0, x } }, { ui->offsetYLineEdit, { y0, y } } };
    for (const auto& [edit, values] : edits)
        if (values.first != values.second)
            edit->setActualValue(values.second);
    if (size)
        *size = s;
    if (overlap)
        *overlap = o;
    if (offset)
        *offset = Eigen::Vector3d(x, y, 0.0);
}

void SendToAmbrelTool::refreshSplitCloudPreview()
{
    if (editorMode != SplitCloud || !editorCloud)
        return;
    double s = 0.0;
    double o = 0.0;
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    validatedSplitParameters(&s, &o, &offset);
    if (!mainWindow || !glScene)
        return;
    const auto& resources = glScene->renderer() ? glScene->renderer()->shared_resources() : nullptr;
    auto* ucs = current_ucs_entity(treeModel);
    if (resources && resources->split_preview)
        resources->split_preview->enable(editorCloud->getUpc(), qobject_cast<UCS*>(ucs), editorCloudBox, offset, s, o);
    redrawView();
}

void SendToAmbrelTool::closeSplitCloudEditor()
{
    if (editorMode != SplitCloud)
        return;
    editorCloud = nullptr;
    editorMode = None;
    ui->cloudIcon->clear();
    ui->cloudNameLabel->setText(QStringLiteral("---"));
    ui->cloudSizeLabel->setText(QStringLiteral("---"));
    showPage(ui->mainPage);
    if (mainWindow && glScene) {
        const auto& resources = glScene->renderer() ? glScene->renderer()->shared_resources() : nullptr;
        if (resources && resources->split_preview)
            resources->split_preview->disable();
        redrawView();
    }
}

void SendToAmbrelTool::splitConfirmButton_clicked()
{
    if (editorMode != SplitCloud || !editorCloud)
        return;
    UnstructuredPointCloud* cloud = editorCloud->getUpc();
    if (!cloud || cloud->isStructured())
        return;
    double s = 0.0;
    double o = 0.0;
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    validatedSplitParameters(&s, &o, &offset);
    if (!(s > 0.0))
        return;
    const Eigen::Vector3d extents = editorCloudBox.max() - editorCloudBox.min();
    const qint64 estimate = (qRound64(extents.x() / s) + 1) * (qRound64(extents.y() / s) + 1);
    QMessageBox box(QMessageBox::Information, tr("Split Point Cloud"),
        tr("Do you want to split the cloud \"%1\"?\n\nThis operation will create up to %2 separate point clouds, "
           "with copies of the original cloud's points.")
            .arg(editorCloud->name())
            .arg(estimate),
        QMessageBox::Cancel, QApplication::activeWindow());
    QPushButton* split = box.addButton(tr("Split"), QMessageBox::DestructiveRole);
    box.exec();
    if (box.clickedButton() != split || !editorCloud)
        return;
    // The user may have unloaded the cloud from the project tree meanwhile: it is loaded again.
    ModelCommands* commands = model_commands();
    if (editorCloud->getUpc()->getStatus() != Model::Loaded && (!commands || !commands->loadModel(editorCloud)))
        return;

    QProgressDialog progress(QApplication::activeWindow());
    progress.setWindowTitle(tr("Split Point Cloud"));
    progress.setLabelText(tr("Splitting point cloud..."));
    progress.setRange(0, 0);
    progress.setValue(0);
    progress.setCancelButton(nullptr);
    progress.setWindowModality(Qt::WindowModal);
    const QPointer<UnstructuredPointCloudItem> source = editorCloud;
    const std::unordered_set<UnstructuredPointCloudItem*> created = splitCloud(
        editorCloud, current_ucs_entity(treeModel), editorCloudBox, offset.head<2>(), s, o, &progress);
    progress.close();
    if (created.empty()) {
        QMessageBox warning(QMessageBox::Warning, tr("Split Point Cloud"),
            tr("An error occurred and no clouds were created. Please check the log for details."), QMessageBox::Ok,
            QApplication::activeWindow());
        warning.exec();
        return;
    }
    const quint32 sourceId = source ? source->getID() : 0;
    closeSplitCloudEditor();
    removeCloudId(sourceId);
    for (UnstructuredPointCloudItem* item : created)
        addCloud(item);
    refreshButton_clicked();
}

std::unordered_set<UnstructuredPointCloudItem*> SendToAmbrelTool::splitCloud(UnstructuredPointCloudItem* item,
    W5Entity* ucs, const Eigen::AlignedBox3d& box, const Eigen::Vector2d& offset, double size, double overlap,
    QProgressDialog* progress)
{
    ZK_RELEASE_ASSERT(item != nullptr, zk::utils::assertion_kind::precondition);
    UnstructuredPointCloud* upc = item->getUpc();
    ZK_RELEASE_ASSERT(upc != nullptr, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(ucs != nullptr, zk::utils::assertion_kind::precondition);
    std::unordered_set<UnstructuredPointCloudItem*> result;
    // Never a point loop over an unloaded cloud, nor a grid that cannot advance.
    if (upc->getStatus() != Model::Loaded || !(size > 0.0) || !(overlap >= 0.0) || overlap >= size) {
        SEND_TOOL_LOG_FOR_USER(log_level::error, "{}",
            tr("The point cloud \"%1\" cannot be split: it is not loaded or the block size is not positive.")
                .arg(item->name()));
        return result;
    }
    const auto info = [](const QString& text, std::source_location at = std::source_location::current()) {
        log_at_caller(log_level::info, text, at);
    };
    const auto error = [](const QString& text, std::source_location at = std::source_location::current()) {
        log_at_caller(log_level::error, text, at);
    };
    const auto set_progress = [progress](int value, const QString& label = QString()) {
        if (!progress)
            return;
        if (!label.isEmpty())
            progress->setLabelText(label);
        progress->setValue(value);
    };
    if (progress)
        progress->setLabelText(tr("Splitting point cloud - preparing..."));
    const ambrel_split::grid g = ambrel_split::make_grid(box, offset, size, overlap);
    const std::size_t xcount = g.xs.size();
    const std::size_t ycount = g.ys.size();
    const std::size_t slices = g.slices();
    info(tr("Splitting point cloud \"%1\" into %2 x %3 slices.").arg(item->name()).arg(xcount).arg(ycount));
    if (slices == 0)
        return result;

    const std::uint32_t n = upc->getNumPoints();
    if (progress) {
        progress->setLabelText(tr("Splitting point cloud - calculating slices..."));
        progress->setMaximum(static_cast<int>(4 * slices + 1));
        progress->setValue(1);
    }
    std::vector<std::vector<std::uint32_t>> indices
        = ambrel_split::sort_into_slices(upc->points(), n, cloud_to_ucs(item, ucs), g, [&](std::uint64_t i) {
              set_progress(static_cast<int>(i * slices / std::max<std::uint64_t>(n, 1) + 1));
          });
    for (std::size_t x = 0; x < xcount; ++x)
        for (std::size_t y = 0; y < ycount; ++y)
            info(tr("Slice [%1, %2]: %3 points found.").arg(x + 1).arg(y + 1).arg(indices[x + y * xcount].size()));
    set_progress(static_cast<int>(slices + 1));

    TreeItem* parentGroup = nullptr;
    for (QObject* up = item->parent(); up; up = up->parent()) {
        auto* tree = qobject_cast<TreeItem*>(up);
        if (!tree)
            break;
        if (qobject_cast<GroupItem*>(tree) && tree != treeModel->root()) {
            parentGroup = tree;
            break;
        }
    }
    GroupItem* group = treeModel->addGroup(tr("%1 splits").arg(item->name()), parentGroup);

    zk::cloud_ops::layer_name_set layers { layername::INCLINATION.toStdString() };
    for (const QString& name : { layername::COLOR, layername::RGB, layername::REFLECTANCE })
        if (upc->findColor(name)) {
            layers.insert(name.toStdString());
            break;
        }
    for (std::size_t y = 0; y < ycount; ++y) {
        for (std::size_t x = 0; x < xcount; ++x) {
            const std::size_t k = x + y * xcount;
            set_progress(static_cast<int>(slices + 3 * k + 1),
                tr("Splitting point cloud - creating cloud (%1/%2)...").arg(k + 1).arg(slices));
            std::vector<std::uint32_t>& slice = indices[k];
            if (slice.empty()) {
                info(tr("Skipping empty slice [%1, %2].").arg(x + 1).arg(y + 1));
                continue;
            }
            info(tr("Creating point cloud slice [%1, %2] with %3 points.").arg(x + 1).arg(y + 1).arg(slice.size()));
            std::unique_ptr<UnstructuredPointCloud> clone;
            try {
                std::vector<bool> mask(n, false);
                for (std::uint32_t i : slice)
                    mask[i] = true;
                auto cloned = zk::cloud_ops::clone(upc, mask, zk::cloud_ops::color_selection_mode::selected_colors, layers);
                if (!cloned) {
                    SEND_TOOL_LOG(log_level::warning, "Failed to create selection from cloud {}: {}", upc->name(),
                        cloned.error().message());
                    SEND_TOOL_LOG_FOR_USER(log_level::user_warning, "Failed to create selection from cloud {}: {}",
                        upc->name(), cloned.error().message());
                    continue;
                }
                clone = std::move(*cloned);
            } catch (const std::bad_alloc&) {
                const QString text = tr("Error while splitting a point cloud: not enough RAM memory. The slice [%1, "
                                        "%2] is skipped.")
                                         .arg(x + 1)
                                         .arg(y + 1);
                error(text);
                QMessageBox::critical(QApplication::activeWindow(), tr("Error"), text);
                continue;
            } catch (...) {
                const QString text = tr("An unknown error has occurred while splitting a point cloud.");
                error(text);
                QMessageBox::critical(QApplication::activeWindow(), tr("Error"), text);
                continue;
            }
            std::vector<std::uint32_t>().swap(slice);
            set_progress(static_cast<int>(slices + 3 * k + 2),
                tr("Splitting point cloud - saving cloud (%1/%2)...").arg(k + 1).arg(slices));
            const QString name = tr("%1 - split %2_%3").arg(item->name()).arg(x + 1).arg(y + 1);
            info(tr("Saving point cloud \"%1\".").arg(name));
            const QString path
                = W5File::makeStandardFolderPlusUniqueFilename(W5::PointClouds, name + QStringLiteral(".rup"));
            // Named in its description, so that its item takes the name without an unsaved change.
            clone->setName(name);
            clone->setFilePath(path);
            const bool saved = clone->save(false);
            clone.reset();
            if (!saved) {
                error(tr("An error occurred while saving point cloud to path \"%1\".").arg(path));
                continue;
            }
            set_progress(static_cast<int>(slices + 3 * k + 3),
                tr("Splitting point cloud - adding cloud to project (%1/%2)...").arg(k + 1).arg(slices));
            if (auto* added = qobject_cast<UnstructuredPointCloudItem*>(treeModel->addModel(path))) {
                treeModel->setGroup(added, group);
                result.insert(added);
                info(tr("The point cloud \"%1\" has been added to the project.").arg(path));
            }
        }
        treeModel->layoutUpdate();
    }
    set_progress(static_cast<int>(4 * slices + 1));
    return result;
}
