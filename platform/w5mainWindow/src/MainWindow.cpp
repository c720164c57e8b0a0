#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/ProcessListWindow.h>
#include <W5MainWindow/PropertyEditorWidget.h>
#include <W5MainWindow/Recipe.h>
#include <W5MainWindow/SceneView.h>

#include <orthophoto_editor/OpenInOrthophotoEditorCommand.h>
#include <orthophoto_editor/OrthophotoEditor.h>

#include "MainWindowLog.h"

#include <LumViewer/SharedDefines.h>

#include <W5Core/Camera.h>
#include <W5Core/Entity.h>
#include <W5Core/Model.h>
#include <W5Core/Offset.h>
#include <W5Core/Thread.h>

#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/TreeItemView.h>
#include <W5Db/Workspace.h>
#include <W5Db/WorkspaceManager.h>

#include <GUIStyleHub.h>
#include <PlainTextEditDialog.h>
#include <job_dialog.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/rendering_thread.hpp>

#include <QDomDocument>
#include <QDomElement>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>

namespace zk {

namespace {
struct placement_row
{
    const char* identifier; // a trailing '*' matches a prefix
    const char* category;
    const char* toolbox;
};

constexpr placement_row placement_rows[] = {
    { "lum.ui.actions.import.ambrel.data", "lum.ui.action.category.file.import", "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.import.tracking.odometer.changes", "lum.ui.action.category.file.import",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.ambrel.export.static_cloud", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.import.ambrel.tags", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.blueprint.navigator", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.reference.map.from.mesh", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.ambrel.georeferencing", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.ambrel.survey.editor", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.ambrel.colorize.survey", "lum.ui.action.category.tools.special.ambrel",
        "lum.ui.toolbox.ambrel" },
    { "lum.ui.actions.ambrel.export.*", "lum.ui.action.category.tools.special.ambrel.export",
        "lum.ui.toolbox.stacked.action.ambrel.export" },
    { "lum.ui.actions.ambrel.clean.geometry", "lum.ui.action.category.tools.filtering",
        "lum.ui.toolbox.ambrel" },
    // Menu only: their text buttons would widen the second tool bar row beyond a 1280-pixel window.
    { "lum.ui.actions.change.detection.tool", "lum.ui.action.category.results.and.analyses", "" },
    { "lum.ui.actions.supervoxel.segmentation", "lum.ui.action.category.results.and.analyses", "" },
    { "lum.ui.actions.file.*", "lum.ui.action.category.file", "lum.ui.toolbox.launcher" },
    { "lum.ui.actions.edit.delete", "lum.ui.action.category.edit", "" },
    { "lum.ui.actions.navigation.goto", "lum.ui.action.category.navigation", "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.navigation.*", "lum.ui.action.category.navigation", "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.rect", "lum.ui.action.category.tools.selection.select",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.polyline", "lum.ui.action.category.tools.selection.select",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.lasso", "lum.ui.action.category.tools.selection.select",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.delete.points", "lum.ui.action.category.tools.selection.tools",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.hide.points", "lum.ui.action.category.tools.selection.tools",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.selection.label.points", "lum.ui.action.category.tools.selection.tools",
        "lum.ui.toolbox.viewer" },
    { "lum.ui.actions.pick.annotation", "lum.ui.action.category.survey.measures.and.notes",
        "lum.ui.toolbox.measures" },
    { "lum.ui.actions.orthophoto.editor", "lum.ui.action.category.survey.elevation.and.plan",
        "lum.ui.toolbox.orthophotos.and.sections" },
    { "lum.ui.actions.ucs.editor", "lum.ui.action.category.navigation.ucs.views", "" },
    { "lum.ui.actions.process.clouds", "lum.ui.action.category.data.management.cloud.processing", "" },
    { "lum.ui.actions.upc.preprocess", "lum.ui.action.category.data.management.cloud.processing", "" },
    { "lum.ui.actions.windows.processes", "lum.ui.action.category.windows", "" },
    { "lum.ui.actions.windows.log", "lum.ui.action.category.windows", "" },
};

// Top-level menus in the order of the menu bar.
constexpr const char* top_level_order[] = { "file", "edit", "navigation", "data.management", "tools",
    "survey", "results.and.analyses", "modules", "addons", "windows", "help" };

} // namespace

CommandPlacement commandPlacement(const QString& identifier)
{
    // The explicit rows first, so "export.static_cloud" is not taken by the "export.*" row.
    for (const placement_row& row : placement_rows) {
        const QString id = QString::fromLatin1(row.identifier);
        if (!id.endsWith(QLatin1Char('*')) && id == identifier)
            return { QString::fromLatin1(row.category), QString::fromLatin1(row.toolbox) };
    }
    for (const placement_row& row : placement_rows) {
        const QString id = QString::fromLatin1(row.identifier);
        if (id.endsWith(QLatin1Char('*')) && identifier.startsWith(id.chopped(1)))
            return { QString::fromLatin1(row.category), QString::fromLatin1(row.toolbox) };
    }
    return { QStringLiteral("lum.ui.action.category.addons"), QStringLiteral("lum.ui.toolbox.custom") };
}

IMainWindow::IMainWindow(MainWindowId id, QWidget* parent)
    : QMainWindow(parent)
    , m_id(id)
{ }

IMainWindow::~IMainWindow() = default;

} // namespace zk

HostMainWindow::HostMainWindow(zk::MainWindowId id, ProcessListWindow* processList, QWidget* parent)
    : zk::IMainWindow(id, parent)
    , m_workspaceManager(new zk::WorkspaceManager(this))
{
    setObjectName(QStringLiteral("HostMainWindow"));
    m_workspaceManager->setMainWindow(this);
    TreeItemModel* model = m_workspaceManager->projectHierarchy();

    m_sceneView = new SceneView(model, this);
    setCentralWidget(m_sceneView);
    // The view camera travels with the project file.
    model->setExtraProjectElement(
        QStringLiteral("ViewCamera"),
        [this](QDomDocument& doc) { return cameraManager()->serialize(doc); },
        [this](const QDomElement& element) {
            cameraManager()->deserialize(element);
            m_cameraRestored = true;
            glScene()->update();
        });
    // Continuous navigation asks for frames through the rendering thread.
    connect(&zk::graphics::rendering_thread::instance(), &zk::graphics::rendering_thread::render, m_sceneView,
        [this] { glScene()->update(); });
    // What the tree shows changes what the view draws: checks, additions, removals, a new project.
    auto repaint = [this] { glScene()->update(); };
    connect(model, &QAbstractItemModel::dataChanged, m_sceneView, repaint);
    connect(model, &QAbstractItemModel::rowsInserted, m_sceneView, repaint);
    connect(model, &QAbstractItemModel::rowsRemoved, m_sceneView, repaint);
    connect(model, &QAbstractItemModel::modelReset, m_sceneView, repaint);
    // A project opens with its models on disk: the checked ones are read so that the view shows them.
    // A project without a view camera of its own (a new one too) starts from the default camera, and
    // its first model shown frames the view.
    connect(model, &TreeItemModel::projectLoaded, m_sceneView, [this] {
        if (!m_cameraRestored)
            resetViewCamera();
        m_viewFramed = m_cameraRestored;
        m_cameraRestored = false;
        loadShownModels();
        glScene()->update();
    });
    connect(model, &TreeItemModel::projectClosed, m_sceneView, [this] {
        resetViewCamera();
        m_viewFramed = false;
        m_cameraRestored = false;
    });
    // A model the user shows is read when it is not (while no job works on the project's files).
    connect(model, &QAbstractItemModel::dataChanged, m_sceneView,
        [this, model](const QModelIndex& first, const QModelIndex& last, const QVector<int>& roles) {
            if (!roles.contains(Qt::CheckStateRole) || first.parent() != last.parent())
                return;
            if (Lum3Controller* controller = Lum3Controller::instance(); controller && controller->has_active_jobs())
                return;
            for (int row = first.row(); row <= last.row(); ++row) {
                auto* item = qobject_cast<ModelItem*>(model->itemAt(model->index(row, 0, first.parent())));
                if (item && item->checkState() == Qt::Checked && item->getModel()
                    && item->getModel()->getStatus() != Model::Loaded)
                    showModel(item);
            }
        });

    auto dock = [this](const QString& name, const QString& title, QWidget* content, Qt::DockWidgetArea area) {
        auto* d = new QDockWidget(title, this);
        d->setObjectName(name);
        d->setWidget(content);
        addDockWidget(area, d);
        return d;
    };
    m_treeView = new TreeItemView(model, m_workspaceManager->projectSelectionModel());
    dock(QStringLiteral("ProjectDock"), tr("Project"), m_treeView, Qt::LeftDockWidgetArea);
    // The tree's double-click and context menu reach the model and camera commands.
    auto modelCommands = [] {
        Lum3Controller* controller = Lum3Controller::instance();
        return controller ? controller->modelCommands() : nullptr;
    };
    // An orthophoto or a blueprint opens in the orthophoto editor, anything else is framed in the view.
    connect(m_treeView, &TreeItemView::itemActivated, this, [this, modelCommands](TreeItem* item) {
        if (auto* photo = qobject_cast<OrthophotoItem*>(item))
            OrthophotoEditor::open(m_recipeWindow, photo);
        else if (ModelCommands* mc = modelCommands())
            mc->entityGoTo(item);
    });
    connect(m_treeView, &TreeItemView::goToRequested, this, [modelCommands](TreeItem* item) {
        if (ModelCommands* mc = modelCommands())
            mc->entityGoTo(item);
    });
    connect(m_treeView, &TreeItemView::loadRequested, this, [modelCommands](const QList<TreeItem*>& items) {
        if (ModelCommands* mc = modelCommands())
            for (TreeItem* item : items)
                mc->loadModel(item);
    });
    connect(m_treeView, &TreeItemView::unloadRequested, this, [modelCommands](const QList<TreeItem*>& items) {
        if (ModelCommands* mc = modelCommands())
            for (TreeItem* item : items)
                mc->unloadModel(item);
    });
    connect(m_treeView, &TreeItemView::viewThroughRequested, this, [](TreeItem* item) {
        if (Lum3Controller* controller = Lum3Controller::instance())
            controller->cameraCommands()->orthophotoSnap(item);
    });
    m_propertyEditor = new PropertyEditorWidget();
    dock(QStringLiteral("PropertiesDock"), tr("Properties"), m_propertyEditor, Qt::RightDockWidgetArea);
    // The recipe panels share the right side with the properties; a panel shown raises its dock.
    m_recipeWindow = new RecipeWindow();
    QDockWidget* recipesDock
        = dock(QStringLiteral("RecipesDock"), tr("Recipes"), m_recipeWindow, Qt::RightDockWidgetArea);
    connect(m_recipeWindow, &RecipeWindow::recipyShown, recipesDock, [recipesDock] {
        recipesDock->show();
        recipesDock->raise();
    });
    // The platform's own panel for orthophotos, and its command.
    OrthophotoEditor::registerPanel(model);
    m_workspaceManager->registerCommand(new OpenInOrthophotoEditorCommand(m_recipeWindow, this));
    hostBlueprintNavigator();
    QDockWidget* processesDock = nullptr;
    if (processList) {
        processesDock
            = dock(QStringLiteral("ProcessesDock"), tr("Processes"), processList, Qt::BottomDockWidgetArea);
        connect(processList, &ProcessListWindow::processAdded, processesDock, [d = processesDock] {
            d->show();
            d->raise();
        });
    }
    m_log = new PlainTextEditDialog();
    m_log->configureAsLogDialog();
    m_log->setWindowFlags(Qt::Widget);
    QDockWidget* logDock = dock(QStringLiteral("LogDock"), tr("Log"), m_log, Qt::BottomDockWidgetArea);
    // The bottom docks share one low strip, the log in front, so that the 3D view keeps the height
    // of the window (a saved layout replaces this).
    if (processesDock)
        tabifyDockWidget(logDock, processesDock);
    logDock->raise();
    resizeDocks({ logDock }, { 140 }, Qt::Vertical);

    m_statusMessage = new QLabel(this);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    m_progress->setMaximumWidth(200);
    m_progress->hide();
    statusBar()->addWidget(m_statusMessage, 1);
    statusBar()->addPermanentWidget(m_progress);
    m_sceneView->showCoordinatesIn(statusBar());
    m_statusTimer = new QTimer(this);
    m_statusTimer->setObjectName(QStringLiteral("statusMessageTimer"));
    m_statusTimer->setSingleShot(true);
    connect(m_statusTimer, &QTimer::timeout, this, &HostMainWindow::clearStatusMessage);
    useMessageColours();
    // The dock and the status bar are the user's: developer levels stay in the log file and console.
    connect(
        &zk::qt_utils::qt_log_hub::instance(), &zk::qt_utils::qt_log_hub::message_logged, this,
        [this](const zk::utils::logging::log_message& msg) {
            using zk::utils::logging::log_level;
            if (msg.level != log_level::user_info && msg.level != log_level::user_warning
                && msg.level != log_level::user_error)
                return;
            const PlainTextEditDialog::ColoredLogMsg shown = m_log->addLogLine(msg);
            m_statusMessage->setText(QString::fromStdString(msg.text));
            setLogLevelProperty(m_statusMessage, shown.styleClass);
            // The log keeps it; the status bar only while it is news.
            m_statusTimer->start(msg.level == log_level::user_info ? 15000 : 60000);
        },
        Qt::QueuedConnection);
    if (W5::System* system = W5::System::instance()) {
        connect(system, &W5Thread::updateProgress, this, [this](int percent) {
            m_progress->setValue(percent);
            m_progress->setVisible(percent > 0 && percent < 100);
        });
    }
    // The properties follow renames and other changes of the shown item, and forget a removed one.
    connect(model, &QAbstractItemModel::dataChanged, this,
        [this, model](const QModelIndex& first, const QModelIndex& last) {
            TreeItem* shown = m_propertyEditor->item();
            const QModelIndex at = shown ? model->indexOf(shown) : QModelIndex();
            if (at.isValid() && at.parent() == first.parent() && at.row() >= first.row()
                && at.row() <= last.row())
                m_propertyEditor->refresh();
        });
    connect(model, &TreeItemModel::aboutToRemoveItem, this, [this](TreeItem* removed) {
        for (TreeItem* up = m_propertyEditor->item(); up; up = up->parentItem()) {
            if (up == removed) {
                m_propertyEditor->clear();
                return;
            }
        }
    });
    connect(m_workspaceManager->projectSelectionModel(), &zk::ProjectSelectionModel::selectedItemsChanged,
        this, [this](const QList<TreeItem*>& items) {
            if (items.isEmpty())
                m_propertyEditor->clear();
            else
                m_propertyEditor->setItem(items.front());
        });
    resize(1280, 800);
}

HostMainWindow::~HostMainWindow()
{
    delete m_jobDialog.data();
    // The view gives back every GPU object of the run; afterwards nothing may remain.
    const bool hadGl = glScene()->gl_ready();
    delete m_sceneView;
    m_sceneView = nullptr;
    if (hadGl)
        zk::graphics::gl_context_pool::instance().ensure_all_gpu_memory_freed();
}

zk::graphics::gl_widget* HostMainWindow::glScene() const
{
    return m_sceneView ? m_sceneView->glWidget() : nullptr;
}

zk::graphics::camera_manager* HostMainWindow::cameraManager() const
{
    return glScene() ? glScene()->get_camera_manager() : nullptr;
}

void HostMainWindow::updateGlScene()
{
    for (TreeItem* item : m_workspaceManager->projectHierarchy()->root()->findChildren<TreeItem*>())
        item->set_dirty_geometry(true);
    if (glScene())
        glScene()->update();
}

bool HostMainWindow::showModel(TreeItem* item)
{
    auto* modelItem = qobject_cast<ModelItem*>(item);
    Model* model = modelItem ? modelItem->getModel() : nullptr;
    if (!model)
        return false;
    if (modelItem->checkState() == Qt::Checked && model->getStatus() != Model::Loaded) {
        TreeItemModel* tree = m_workspaceManager->projectHierarchy();
        const bool wasModified = tree->isProjectModified();
        const bool loaded = modelItem->load();
        if (!wasModified)
            tree->setProjectModified(false);
        if (!loaded) {
            MW_LOG(warning, "The model {} could not be loaded.", modelItem->name().toStdString());
            return false;
        }
    }
    if (model->getStatus() == Model::Loaded && modelItem->checkState() == Qt::Checked)
        frameIfFirst(modelItem);
    if (glScene())
        glScene()->update();
    return true;
}

bool HostMainWindow::frameIfFirst(TreeItem* item)
{
    auto* entityItem = qobject_cast<EntityItem*>(item);
    if (m_viewFramed || !cameraManager() || !entityItem || !entityItem->getEntity())
        return false;
    if (entityItem->getEntity()->getLocalBoundingBox().isEmpty())
        return false;
    cameraManager()->goto_model(entityItem->getEntity());
    m_viewFramed = true;
    glScene()->update();
    return true;
}

void HostMainWindow::resetViewCamera()
{
    zk::graphics::camera_manager* camera = cameraManager();
    if (!camera)
        return;
    // The default projection with the pivot at the origin, then the pose a new view starts with.
    camera->deserialize(QDomElement());
    const zk::graphics::camera_manager fresh;
    const std::unique_ptr<Camera> start(camera->get_camera()->clone());
    start->setGlobalReference(OffsetReference());
    start->setCameraView(fresh.get_camera()->getCameraView());
    camera->set_camera(start.get(), true);
    camera->reset_pivot();
    glScene()->update();
}

void HostMainWindow::loadShownModels()
{
    TreeItemModel* tree = m_workspaceManager->projectHierarchy();
    const bool wasModified = tree->isProjectModified();
    for (ModelItem* item : tree->root()->findChildren<ModelItem*>()) {
        if (item->checkState() != Qt::Checked || item->isFileMissing() || !item->getModel()
            || item->getModel()->getStatus() == Model::Loaded)
            continue;
        if (!item->load())
            MW_LOG(warning, "The model {} of the project could not be loaded.", item->name().toStdString());
    }
    // Reading the models changes nothing in the project.
    if (!wasModified)
        tree->setProjectModified(false);
    for (ModelItem* item : tree->root()->findChildren<ModelItem*>())
        if (item->isLoadedAndChecked() && frameIfFirst(item))
            break;
}

void HostMainWindow::useMessageColours()
{
    // The message colours come from the application's style sheet; until a style is installed the
    // current style's own sheet gives them, so that levels are told apart from the start.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        app && app->styleSheet().contains(QLatin1String(".msg-")))
        return;
    QFile sheet(GUIStyleHub::resourceSheetPath(GUIStyleHub::instance().currentStyle()));
    if (!sheet.open(QIODevice::ReadOnly))
        return;
    const QString css = QString::fromUtf8(sheet.readAll());
    m_log->editor()->document()->setDefaultStyleSheet(css);
    m_statusMessage->setStyleSheet(css);
}

void HostMainWindow::setLogLevelProperty(QWidget* widget, const QString& styleClass)
{
    widget->setProperty("logLevel", styleClass);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void HostMainWindow::clearStatusMessage()
{
    m_statusTimer->stop();
    m_statusMessage->clear();
    setLogLevelProperty(m_statusMessage, QString());
}

QPointer<zk::gui::job_dialog> HostMainWindow::create_job_dialog()
{
    delete m_jobDialog.data();
    m_jobDialog = new zk::gui::job_dialog(this);
    return m_jobDialog;
}

QMenu* HostMainWindow::menuFor(const QString& category)
{
    if (QMenu* menu = m_menus.value(category))
        return menu;
    const auto& table = lum::menuCategories();
    const auto it = table.find(category);
    const QString title
        = QCoreApplication::translate("MenuCategories", it == table.end() ? "Add-ons" : it.value());
    const QString parent = parent_key_of_menu(category);
    QMenu* menu = nullptr;
    if (!parent.isEmpty())
        menu = menuFor(parent)->addMenu(title);
    else
        menu = menuBar()->addMenu(title);
    menu->setObjectName(category);
    m_menus.insert(category, menu);
    return menu;
}

QString HostMainWindow::parent_key_of_menu(const QString& category)
{
    // The nearest shorter key of the table: "navigation.ucs.views" goes under "navigation", as
    // "data.management.cloud.processing" goes under "data.management".
    static const QString root = QStringLiteral("lum.ui.action.category");
    QString parent = category;
    for (int dot = parent.lastIndexOf(QLatin1Char('.')); dot > 0; dot = parent.lastIndexOf(QLatin1Char('.'))) {
        parent.truncate(dot);
        if (parent.size() <= root.size())
            break;
        if (lum::menuCategories().contains(parent))
            return parent;
    }
    return {};
}

QToolBar* HostMainWindow::toolbarFor(const QString& key)
{
    if (QToolBar* bar = m_toolbars.value(key))
        return bar;
    const auto& table = lum::toolboxes();
    const auto it = table.find(key);
    auto* bar
        = addToolBar(QCoreApplication::translate("Toolboxes", it == table.end() ? "Custom" : it.value()));
    bar->setObjectName(key);
    bar->setToolButtonStyle(iconsOnly(key) ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
    m_toolbars.insert(key, bar);
    return bar;
}

bool HostMainWindow::iconsOnly(const QString& toolbox)
{
    // The program's own bars, whose every command has an icon of ours: the text is the tool tip.
    static const QStringList own { QStringLiteral("lum.ui.toolbox.launcher"), QStringLiteral("lum.ui.toolbox.viewer"),
        QStringLiteral("lum.ui.toolbox.measures"), QStringLiteral("lum.ui.toolbox.orthophotos.and.sections") };
    return own.contains(toolbox);
}

QString HostMainWindow::toolbarGroupOf(const QString& identifier)
{
    static const QString navigation = QStringLiteral("lum.ui.actions.navigation.");
    if (identifier.startsWith(QLatin1String("lum.ui.actions.selection."))
        && !identifier.endsWith(QLatin1String(".points")))
        return QStringLiteral("selectionShapes");
    if (!identifier.startsWith(navigation))
        return {};
    const QString rest = identifier.mid(navigation.size());
    if (rest.startsWith(QLatin1String("tool.")) || rest == QLatin1String("goto") || rest == QLatin1String("reset.view"))
        return {};
    return QStringLiteral("navigationStyles");
}

bool HostMainWindow::toolboxOffers(const QString& key, const QAction* action) const
{
    const QToolBar* bar = toolbox(key);
    if (!bar || !action)
        return false;
    if (bar->actions().contains(const_cast<QAction*>(action)))
        return true;
    for (const QToolButton* button : bar->findChildren<QToolButton*>())
        if (button->menu() && button->menu()->actions().contains(const_cast<QAction*>(action)))
            return true;
    return false;
}

void HostMainWindow::rebuildMenusAndToolbars()
{
    menuBar()->clear();
    m_menus.clear();
    for (QToolBar* bar : std::as_const(m_toolbars)) {
        removeToolBar(bar);
        // The bar goes at the next turn of the event loop; until then its name would let a layout
        // restored now (the saved tool bar rows of the last session) place it instead of its
        // successor, which would then stand in a row of its own choosing.
        bar->setObjectName(QString());
        bar->hide();
        bar->deleteLater();
    }
    m_toolbars.clear();
    for (const char* top : zk::top_level_order)
        menuFor(QStringLiteral("lum.ui.action.category.") + QLatin1String(top));

    const zk::WorkspaceGeometryClass* edition = zk::WorkspaceGeometryClassManager::instance().currentClass();
    const QStringList categoryKeys = lum::menuCategories().keys();
    const QStringList toolboxKeys = lum::toolboxes().keys();
    QHash<QString, QToolButton*> groupButtons;
    for (zk::Command* command : m_workspaceManager->commands()) {
        // A message of an earlier command is stale once the user starts another.
        connect(command, &zk::Command::triggered, this, &HostMainWindow::clearStatusMessage,
            Qt::UniqueConnection);
        const zk::CommandPlacement place = zk::commandPlacement(command->identifier());
        if (edition && !edition->showsCategory(static_cast<int>(categoryKeys.indexOf(place.category))))
            continue;
        menuFor(place.category)->addAction(command->action());
        if (place.toolbox.isEmpty()
            || (edition && !edition->showsToolbox(static_cast<int>(toolboxKeys.indexOf(place.toolbox)))))
            continue;
        QToolBar* bar = toolbarFor(place.toolbox);
        if (iconsOnly(place.toolbox)) {
            // What the button no longer writes, its tool tip says first.
            QString name = command->action()->iconText();
            if (name.endsWith(QLatin1String("...")))
                name.chop(3);
            const QString more = command->tooltip();
            command->action()->setToolTip(more.isEmpty() || more == name ? name : name + QLatin1Char('\n') + more);
        }
        QString group = toolbarGroupOf(command->identifier());
        // A stacked toolbox is one button for all its commands: the first shown, the rest in its menu.
        if (group.isEmpty() && place.toolbox.startsWith(QLatin1String("lum.ui.toolbox.stacked.action.")))
            group = place.toolbox;
        if (group.isEmpty()) {
            bar->addAction(command->action());
            continue;
        }
        // Alternatives of one kind (the navigation styles, the selection shapes) share one button
        // that shows the chosen one and lists the others in its menu.
        QToolButton*& button = groupButtons[place.toolbox + QLatin1Char('/') + group];
        if (!button) {
            button = new QToolButton(bar);
            button->setObjectName(group);
            button->setPopupMode(QToolButton::MenuButtonPopup);
            button->setToolButtonStyle(bar->toolButtonStyle());
            button->setMenu(new QMenu(button));
            bar->addWidget(button);
        }
        QAction* action = command->action();
        button->menu()->addAction(action);
        if (!button->defaultAction() || action->isChecked())
            button->setDefaultAction(action);
        connect(action, &QAction::toggled, button, [button, action](bool on) {
            if (on)
                button->setDefaultAction(action);
        });
    }
    // The viewer's styles and tools get a row of their own instead of an overflow button.
    if (QToolBar* viewer = m_toolbars.value(QStringLiteral("lum.ui.toolbox.viewer")))
        insertToolBarBreak(viewer);
    // Empty menus are hidden, deepest first so that a parent holding only empty sub-menus goes too.
    const std::function<bool(QMenu*)> hideEmpty = [&](QMenu* menu) {
        bool any = false;
        for (QAction* a : menu->actions()) {
            if (a->menu())
                any = hideEmpty(a->menu()) || any;
            else if (!a->isSeparator())
                any = true;
        }
        menu->menuAction()->setVisible(any);
        return any;
    };
    for (QAction* a : menuBar()->actions())
        if (a->menu())
            hideEmpty(a->menu());
}

void HostMainWindow::refresh()
{
    m_treeView->viewport()->update();
    m_propertyEditor->refresh();
    if (glScene())
        glScene()->update();
}

void HostMainWindow::updateTitle()
{
    TreeItemModel* model = m_workspaceManager->projectHierarchy();
    const QString path = model->projectFilePath();
    const QString project = path.isEmpty() ? tr("Untitled") : QFileInfo(path).completeBaseName();
    const zk::WorkspaceGeometryClass* edition = zk::WorkspaceGeometryClassManager::instance().currentClass();
    const QString editionTitle = edition ? edition->title() : QString();
    setWindowTitle(QStringLiteral("%1 \u2013 %2[*] (%3)")
                       .arg(QCoreApplication::applicationName(), project, editionTitle));
    setWindowModified(model->isProjectModified());
}

void HostMainWindow::restoreLayout()
{
    QSettings settings;
    restoreGeometry(settings.value(QStringLiteral("MainWindow/geometry")).toByteArray());
    fitNormalGeometryIntoScreen();
    restoreState(settings.value(QStringLiteral("MainWindow/state")).toByteArray());
}

void HostMainWindow::fitNormalGeometryIntoScreen()
{
    // A geometry saved on a larger screen, or grown by tool bars that stood in one row, would
    // come back wider than this screen when the window leaves the maximised state.
    const bool maximised = isMaximized() || isFullScreen();
    const QRect normal = maximised ? normalGeometry() : geometry();
    const QScreen* screen = QGuiApplication::screenAt(normal.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || !normal.isValid())
        return;
    // Before the window is shown its frame is unknown: room is left for a title bar and borders.
    QSize frame = frameGeometry().size() - geometry().size();
    if (!isVisible() || frame.width() <= 0 || frame.height() <= 0)
        frame = QSize(16, 40);
    const QRect available = screen->availableGeometry();
    const QRect room(available.topLeft() + QPoint(frame.width() / 2, frame.height() - frame.width() / 2),
        available.size() - frame);
    // A window placed by nobody yet (at the origin) is left to the window manager when it fits.
    const bool fits = normal.width() <= room.width() && normal.height() <= room.height();
    if (room.contains(normal) || (fits && (normal.topLeft() == QPoint(0, 0) || available.contains(normal))))
        return;
    QRect fitted(normal.topLeft(), normal.size().boundedTo(room.size()));
    fitted.moveLeft(std::clamp(fitted.left(), room.left(), room.right() - fitted.width() + 1));
    fitted.moveTop(std::clamp(fitted.top(), room.top(), room.bottom() - fitted.height() + 1));
    const Qt::WindowStates states = windowState();
    if (maximised)
        setWindowState(states & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
    setGeometry(fitted);
    if (maximised)
        setWindowState(states);
}

void HostMainWindow::closeEvent(QCloseEvent* event)
{
    Lum3Controller* controller = Lum3Controller::instance();
    if (controller && controller->projectCommands()->maybeSave() == ProjectCommands::Canceled) {
        event->ignore();
        return;
    }
    if (controller)
        controller->projectCommands()->removeDiscardedFiles();
    QSettings settings;
    settings.setValue(QStringLiteral("MainWindow/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("MainWindow/state"), saveState());
    event->accept();
}
