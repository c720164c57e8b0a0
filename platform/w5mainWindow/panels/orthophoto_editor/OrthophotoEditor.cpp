/*
 * Binds one orthophoto item of the project to a view and keeps the two in step. bindItem loads the
 * picture, the child measures and the linked cross sections; a measure finished in the view
 * becomes a child of the bound item, and one deleted there leaves the project. m_item is the state
 * the slots share: it is set only after the view has accepted the picture and is cleared before
 * the view is replaced. Removals in the project arrive at itemLeaving, which drops the view or
 * just the graphics that point to the leaving items. Dialogs, image export and report all work on
 * the bound item.
 */
#include "OrthophotoEditor.h"

#include <OrthoPhotoViewer/BaseMeasure.h>
#include <OrthoPhotoViewer/BlueprintContrastDialog.h>
#include <OrthoPhotoViewer/OrthoPhotoExportDialogs.h>
#include <OrthoPhotoViewer/OrthoPhotoSettingsDialog.h>
#include <OrthoPhotoViewer/OrthoPhotoView.h>
#include <OrthoPhotoViewer/SectionLine.h>

#include <HistogramDialog.h>
#include <PdfReport.h>
#include <QFileDialogEx.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Distance2D.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PdfUtils.h>
#include <W5Core/QtUtils.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_utils/log_source.hpp>

#include <QAction>
#include <QActionGroup>
#include <QDockWidget>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QLabel>
#include <QMainWindow>
#include <QRadioButton>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <vector>

// The level is written bare at the call, such as user_warning, because the macro puts the
// log_level scope before it.
#define ORTHO_EDITOR_LOG(level, ...)                                                                         \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "w5mainWindow/panels/"),                         \
        ::zk::utils::logging::log_level::level, __VA_ARGS__)

namespace {

// In pixels; widenDock leaves a dock alone that is already this wide.
constexpr int preferred_dock_width = 640;
constexpr double preferred_view_share = 0.8;
// The longer side of the orthophoto image in a report.
constexpr int report_image_side = 1600;

using OrthoPhotoGraphicsItem::BaseMeasure;
using OrthoPhotoGraphicsItem::SectionLine;

// The item is the other one or lies under it in the tree.
bool is_within(const TreeItem* item, const TreeItem* ancestor)
{
    // Climbs the parent chain until it runs out, so a null item lies within nothing.
    for (const TreeItem* i = item; i; i = i->parentItem())
        if (i == ancestor)
            return true;
    return false;
}

// The cross sections that the orthophoto item links to through its hyperlink text ("12;15").
QList<CrossSectionItem*> linked_sections(const OrthophotoItem* item, const TreeItemModel* model)
{
    QList<CrossSectionItem*> sections;
    if (!model)
        return sections;
    // In "12;x;15" the middle part is no number and is skipped, as is an id that finds no item or
    // an item of another type.
    for (const QString& part : item->getHyperlink().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const quint32 id = part.toUInt(&ok);
        if (auto* section = ok ? qobject_cast<CrossSectionItem*>(model->findItemByID(id)) : nullptr)
            sections << section;
    }
    return sections;
}

} // namespace

OrthophotoEditor::OrthophotoEditor(TreeItemModel* model, QWidget* parent)
    : IBaseRecipyWidget(parent)
    , m_model(model)
    , m_layout(new QVBoxLayout(this))
    , m_title(new QLabel(this))
    , m_viewBar(new QToolBar(this))
    , m_tools(new QToolBar(this))
    , m_dialogs(new QToolBar(this))
    , m_toolGroup(new QActionGroup(this))
{
    setObjectName(QStringLiteral("OrthophotoEditor"));
    setWindowTitle(tr("Orthophoto editor"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_title->setObjectName(QStringLiteral("orthophotoName"));
    m_title->setText(tr("No orthophoto is open. Double-click an orthophoto in the project tree."));
    m_title->setWordWrap(true);
    m_viewBar->setObjectName(QStringLiteral("orthophotoViewTools"));
    m_tools->setObjectName(QStringLiteral("orthophotoMeasureTools"));
    m_dialogs->setObjectName(QStringLiteral("orthophotoDialogs"));
    m_layout->addWidget(m_title);
    for (QToolBar* bar : bars()) {
        bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_layout->addWidget(bar);
    }

    addTool(m_viewBar, OrthoPhotoView::Navigation, QStringLiteral("tool.navigation"), tr("Navigate"));
    addTool(m_viewBar, OrthoPhotoView::Selection, QStringLiteral("tool.selection"), tr("Select"));
    addTool(m_viewBar, OrthoPhotoView::SetOrigin, QStringLiteral("tool.origin"), tr("Origin"));
    addAction(m_viewBar, QStringLiteral("view.delete"), tr("Delete"), tr("Delete the selected measures"));
    m_viewBar->addSeparator();
    addAction(m_viewBar, QStringLiteral("view.zoomIn"), tr("Zoom in"), tr("Zoom in"));
    addAction(m_viewBar, QStringLiteral("view.zoomOut"), tr("Zoom out"), tr("Zoom out"));
    addAction(m_viewBar, QStringLiteral("view.zoom1"), tr("1:1"), tr("One image pixel on one screen pixel"));
    addAction(m_viewBar, QStringLiteral("view.fit"), tr("Fit"), tr("Show the whole orthophoto"));
    addTool(m_tools, OrthoPhotoView::LinearMeasure, QStringLiteral("tool.linear"), tr("Linear"));
    addTool(m_tools, OrthoPhotoView::AlignedMeasure, QStringLiteral("tool.aligned"), tr("Aligned"));
    addTool(m_tools, OrthoPhotoView::AngleMeasure, QStringLiteral("tool.angle"), tr("Angle"));
    addTool(m_tools, OrthoPhotoView::AreaMeasure, QStringLiteral("tool.area"), tr("Area"));
    addTool(m_tools, OrthoPhotoView::VolumeMeasure, QStringLiteral("tool.volume"), tr("Volume"));
    addTool(m_tools, OrthoPhotoView::DepthMeasure, QStringLiteral("tool.depth"), tr("Depth"));
    addTool(m_tools, OrthoPhotoView::DepthGrid, QStringLiteral("tool.depthgrid"), tr("Depth grid"));
    m_tools->addSeparator();
    addAction(m_tools, QStringLiteral("view.continue"), tr("Continue"),
        tr("Start the next measure where the last one ended"));
    // action finds a button by its object name and returns null for an unknown one, so the names
    // used here, in makeView and in updateActions must match those given above.
    action(QStringLiteral("view.continue"))->setCheckable(true);
    addAction(m_dialogs, QStringLiteral("dialog.settings"), tr("Settings..."),
        tr("Display settings of the orthophoto"));
    addAction(m_dialogs, QStringLiteral("dialog.export"), tr("Export..."),
        tr("Export the orthophoto with its measures"));
    addAction(m_dialogs, QStringLiteral("dialog.contrast"), tr("Contrast..."),
        tr("Contrast enhancement of the X-ray orthophoto"));
    addAction(m_dialogs, QStringLiteral("dialog.histogram"), tr("Histogram..."),
        tr("Brightness histogram of the picture"));
    addAction(m_dialogs, QStringLiteral("dialog.report"), tr("PDF report..."),
        tr("Write a PDF report of the measures"));
    connect(action(QStringLiteral("dialog.settings")), &QAction::triggered, this,
        &OrthophotoEditor::openSettings);
    connect(
        action(QStringLiteral("dialog.export")), &QAction::triggered, this, &OrthophotoEditor::exportImage);
    connect(action(QStringLiteral("dialog.contrast")), &QAction::triggered, this,
        &OrthophotoEditor::openContrast);
    connect(action(QStringLiteral("dialog.histogram")), &QAction::triggered, this,
        &OrthophotoEditor::openHistogram);
    connect(
        action(QStringLiteral("dialog.report")), &QAction::triggered, this, &OrthophotoEditor::openReport);

    // Comes after the buttons, because makeView looks them up by name and connects them to the new
    // view.
    makeView();
    // Without a model the editor can still show an orthophoto, but finished measures are not
    // stored.
    if (m_model) {
        connect(m_model, &TreeItemModel::aboutToRemoveItem, this, &OrthophotoEditor::itemLeaving);
        connect(m_model, &TreeItemModel::projectClosed, this, [this] { clearView(); });
    }
    updateActions();
}

// The toolbars, their actions and the view are children of the editor, so Qt deletes them with it.
OrthophotoEditor::~OrthophotoEditor() = default;

void OrthophotoEditor::registerPanel(TreeItemModel* model)
{
    RecipyWindowFactory& factory = RecipyWindowFactory::instance();
    // The first registration stays: a later call changes nothing, even with another model.
    if (factory.has(RecipeWindow::OrthophotoEditor))
        return;
    // The creator may be called after the model is gone; the guarded pointer is null then, and the
    // editor is made without a model.
    QPointer<TreeItemModel> guarded(model);
    factory.creators()[RecipeWindow::OrthophotoEditor]
        = [guarded]() -> IBaseRecipyWidget* { return new OrthophotoEditor(guarded); };
}

IBaseRecipyWidget* OrthophotoEditor::open(RecipeWindow* recipes, OrthophotoItem* item)
{
    if (!recipes || !item)
        return nullptr;
    IBaseRecipyWidget* panel = recipes->showRecipy(RecipeWindow::OrthophotoEditor);
    if (!panel)
        return nullptr;
    if (auto* editor = qobject_cast<OrthophotoEditor*>(panel))
        return editor->bindItem(item) ? panel : nullptr;
    // A panel of another class cannot be handed the item, so it is left to find one through
    // itemAccepted, which takes no argument.
    return panel->itemAccepted() ? panel : nullptr;
}

void OrthophotoEditor::showEvent(QShowEvent* event)
{
    IBaseRecipyWidget::showEvent(event);
    // Once the dock is shown and laid out.
    QTimer::singleShot(0, this, &OrthophotoEditor::widenDock);
}

void OrthophotoEditor::widenDock()
{
    // The panel need not be a direct child of the dock, so the search climbs through whatever
    // widgets lie between.
    QWidget* w = parentWidget();
    while (w && !qobject_cast<QDockWidget*>(w))
        w = w->parentWidget();
    auto* dock = qobject_cast<QDockWidget*>(w);
    auto* main = dock ? qobject_cast<QMainWindow*>(dock->parentWidget()) : nullptr;
    // The timer fires after the show event has returned; by then the panel may be hidden again or
    // its dock floating, and neither is resized.
    if (!main || dock->isFloating() || !isVisible())
        return;
    if (dock->width() < preferred_dock_width)
        main->resizeDocks({ dock }, { preferred_dock_width }, Qt::Horizontal);
    // Docks stacked with it in its area give it most of the height.
    const int height = main->centralWidget() ? main->centralWidget()->height() : main->height() / 2;
    // With a central widget 1000 pixels high, a dock of 800 or more keeps its height.
    if (dock->height() >= preferred_view_share * height)
        return;
    // The dock itself comes first, as the sizes below are matched to this list by position. Docks
    // tabbed with it share its space instead of taking height from it, so they are left out.
    QList<QDockWidget*> stacked { dock };
    for (QDockWidget* other : main->findChildren<QDockWidget*>())
        if (other != dock && other->isVisible() && !other->isFloating()
            && main->dockWidgetArea(other) == main->dockWidgetArea(dock)
            && !main->tabifiedDockWidgets(dock).contains(other))
            stacked << other;
    if (stacked.size() < 2)
        return;
    // For a height of 1000 and two other docks this gives 800 to the editor and about 100 to each
    // of the others.
    QList<int> sizes { int(preferred_view_share * height) };
    for (int i = 1; i < stacked.size(); ++i)
        sizes << int((1.0 - preferred_view_share) * height / (stacked.size() - 1));
    main->resizeDocks(stacked, sizes, Qt::Vertical);
}

void OrthophotoEditor::addAction(QToolBar* bar, const QString& name, const QString& text, const QString& tip)
{
    QAction* a = bar->addAction(text);
    a->setObjectName(name);
    a->setToolTip(tip);
}

void OrthophotoEditor::addTool(QToolBar* bar, int type, const QString& name, const QString& text)
{
    QAction* a = bar->addAction(text);
    a->setObjectName(name);
    a->setCheckable(true);
    // The handler of currentManipulatorChanged in makeView compares this value with the view's
    // tool to find the button to check.
    a->setData(type);
    m_toolGroup->addAction(a);
    // triggered comes from the user's click and not from setChecked, so checking a button to
    // follow the view does not set the tool again. The view is read at the click, not captured,
    // because makeView replaces it.
    connect(a, &QAction::triggered, this, [this, type] {
        if (m_view && m_item)
            m_view->setManipulator(OrthoPhotoView::ManipulatorType(type));
    });
}

QAction* OrthophotoEditor::action(const QString& objectName) const
{
    // Separators are actions too, but have an empty object name and so match none of the names in
    // use.
    for (QToolBar* bar : bars())
        for (QAction* a : bar->actions())
            if (a->objectName() == objectName)
                return a;
    return nullptr;
}

// A new, empty view; the view keeps a pointer to its orthophoto that no call can clear, so the view
// goes with the orthophoto it shows.
void OrthophotoEditor::makeView()
{
    // Deleting the old view also takes it out of the layout and ends its connections, so the
    // buttons connected below act on the new view alone. The first call comes from the
    // constructor, when m_view must still be null.
    delete m_view;
    m_view = new OrthoPhotoView(this);
    m_view->setObjectName(QStringLiteral("orthophotoView"));
    m_layout->addWidget(m_view, 1);
    connect(m_view, &OrthoPhotoView::newMeasure, this, &OrthophotoEditor::measureFinished);
    connect(m_view, &OrthoPhotoView::removeMeasures, this, &OrthophotoEditor::measuresRemoved);
    // Follows a tool change that did not start at a button; the group is exclusive, so checking
    // one button releases the one before.
    connect(m_view, &OrthoPhotoView::currentManipulatorChanged, this, [this] {
        for (QAction* a : m_toolGroup->actions())
            if (a->data().toInt() == int(m_view->currentManipulatorType()))
                a->setChecked(true);
    });
    // Done before toggled is connected, so that the reset does not reach the new view.
    action(QStringLiteral("view.continue"))->setChecked(false);
    connect(action(QStringLiteral("view.continue")), &QAction::toggled, m_view, &OrthoPhotoView::setContinue);
    connect(action(QStringLiteral("view.delete")), &QAction::triggered, m_view,
        &OrthoPhotoView::deleteAllSelectedMeasures);
    connect(action(QStringLiteral("view.zoomIn")), &QAction::triggered, m_view, &OrthoPhotoView::zoomIn);
    connect(action(QStringLiteral("view.zoomOut")), &QAction::triggered, m_view, &OrthoPhotoView::zoomOut);
    connect(action(QStringLiteral("view.zoom1")), &QAction::triggered, m_view, &OrthoPhotoView::zoom1);
    connect(action(QStringLiteral("view.fit")), &QAction::triggered, m_view, &OrthoPhotoView::zoomViewAll);
}

void OrthophotoEditor::clearView()
{
    // Cleared first, so that a slot called while the view is being replaced finds no item bound.
    m_item = nullptr;
    // A view that holds no orthophoto has nothing to let go of and is kept.
    if (m_view->orthophoto())
        makeView();
    m_title->setText(tr("No orthophoto is open. Double-click an orthophoto in the project tree."));
    updateActions();
}

void OrthophotoEditor::updateActions()
{
    const bool bound = m_item && m_view->orthophoto();
    for (QToolBar* bar : bars())
        for (QAction* a : bar->actions())
            a->setEnabled(bound);
    // Must follow the loop, which has just enabled every action alike; only an Orthoblueprint has
    // contrast settings.
    action(QStringLiteral("dialog.contrast"))
        ->setEnabled(bound && qobject_cast<Orthoblueprint*>(m_item->getOrthophoto()) != nullptr);
    // Read from the view itself, because the button checked now may still be that of the previous
    // view's tool.
    if (QAction* navigation = action(QStringLiteral("tool.navigation")); bound)
        navigation->setChecked(m_view->currentManipulatorType() == OrthoPhotoView::Navigation);
}

bool OrthophotoEditor::bindItem(OrthophotoItem* item)
{
    // Binding the open item again keeps the view as it is. A null item is not taken as a match
    // even when nothing is bound: it clears the editor and returns false.
    if (item && item == m_item)
        return true;
    // The old orthophoto goes before the new one is tried, so a failure leaves an empty editor and
    // not the previous picture under a new request.
    clearView();
    Orthophoto* photo = item ? item->getOrthophoto() : nullptr;
    if (!photo) {
        ORTHO_EDITOR_LOG(
            warning, "The item {} holds no orthophoto", item ? item->name() : QStringLiteral("(none)"));
        return false;
    }
    if (!m_view->setOrthophoto(photo)) {
        ORTHO_EDITOR_LOG(user_warning, "{}",
            tr("The picture of the orthophoto %1 cannot be read from %2.")
                .arg(item->name(), photo->getImage().getFilename())
                .toStdString());
        // If the failed attempt left the orthophoto in the view, this replaces the view.
        clearView();
        return false;
    }
    m_item = item;
    // Counts the measures that have no distance record or that the view refuses; children of other
    // types are passed over without being counted.
    int skipped = 0;
    for (TreeItem* child : item->childItems())
        if (auto* measure = qobject_cast<Distance2DItem*>(child))
            skipped += measure->distance2D() && m_view->addMeasure(measure) ? 0 : 1;
    for (CrossSectionItem* section : linked_sections(item, m_model))
        m_view->addCrossSection(section);
    if (skipped > 0)
        ORTHO_EDITOR_LOG(user_warning, "{}",
            tr("%1 measures of the orthophoto %2 cannot be shown.")
                .arg(skipped)
                .arg(item->name())
                .toStdString());
    m_title->setText(qobject_cast<OrthoblueprintItem*>(item) ? tr("X-ray orthophoto: %1").arg(item->name())
                                                             : tr("Orthophoto: %1").arg(item->name()));
    m_view->zoomViewAll();
    updateActions();
    return true;
}

bool OrthophotoEditor::itemAccepted()
{
    if (!m_model || !m_model->selectionModel())
        return false;
    // The first orthophoto decides: when it cannot be bound, the later ones in the selection are
    // not tried.
    for (TreeItem* item : m_model->selectionModel()->selectedItems())
        if (auto* photo = qobject_cast<OrthophotoItem*>(item))
            return bindItem(photo);
    return false;
}

void OrthophotoEditor::recipyWindowClosing()
{
    // The orthophoto stays bound when the window closes; only the tool goes back to navigation.
    if (m_view && m_item)
        m_view->setManipulator(OrthoPhotoView::Navigation);
}

void OrthophotoEditor::measureFinished(BaseMeasure* measure)
{
    if (!m_item || !m_model || !measure)
        return;
    Distance2DItem* item = Distance2DItem::create(measure->toDistance2D(), nullptr);
    if (!item) {
        ORTHO_EDITOR_LOG(warning, "A finished measure of type {} has no project record", measure->type());
        return;
    }
    m_model->setStandardName(item);
    if (!m_model->addItem(item, m_item)) {
        // Until addItem succeeds the item belongs to this method, so a refused one is deleted
        // here.
        delete item;
        return;
    }
    // itemLeaving finds the measure through this link. A measure that got no item stays in the
    // view without a link, and itemLeaving passes over it.
    measure->setLinkedItem(item);
    m_model->setProjectModified(true);
}

void OrthophotoEditor::measuresRemoved(const QList<TreeItem*>& items)
{
    if (!m_model)
        return;
    for (TreeItem* item : items)
        m_model->removeItem(item);
    if (!items.isEmpty())
        m_model->setProjectModified(true);
}

// The project takes an item away: the view lets go of what refers to it before it is deleted.
void OrthophotoEditor::itemLeaving(TreeItem* item)
{
    if (!m_item)
        return;
    // True when the orthophoto itself is removed and also when any item above it in the tree is,
    // since it goes along with its ancestor.
    if (is_within(m_item, item)) {
        clearView();
        return;
    }
    // Collected first and deleted afterwards: deleting a graphics item deletes its children too,
    // and the loop could then reach one that is already gone.
    std::vector<QGraphicsItem*> gone;
    for (QGraphicsItem* g : m_view->scene()->items()) {
        // The test is is_within and not equality, because removing a parent item takes the linked
        // measures and sections below it along. QGraphicsItem is no QObject, hence dynamic_cast.
        if (auto* measure = dynamic_cast<BaseMeasure*>(g);
            measure && measure->linkedItem() && is_within(measure->linkedItem(), item))
            gone.push_back(g);
        else if (auto* line = dynamic_cast<SectionLine*>(g);
                 line && line->linkedItem() && is_within(line->linkedItem(), item))
            gone.push_back(g);
    }
    for (QGraphicsItem* g : gone) {
        // removeItem passes ownership from the scene back to the caller, who must then delete the
        // item.
        m_view->scene()->removeItem(g);
        delete g;
    }
}

void OrthophotoEditor::openSettings()
{
    if (!m_item)
        return;
    // The dialog is given the address of the view's own settings, and the handler below applies
    // those same settings.
    OrthoPhotoSettingsDialog dialog(m_item, m_view, &m_view->settings(), false, true, this);
    connect(&dialog, &OrthoPhotoSettingsDialog::saveRequested, this, [this](bool all) {
        std::vector<Orthophoto*> photos;
        if (all && m_model) {
            // Visits the whole tree with an explicit stack, including the children of orthophotos.
            // The order of the visit has no effect, as each orthophoto gets the same settings.
            std::vector<TreeItem*> pending { m_model->root() };
            while (!pending.empty()) {
                TreeItem* t = pending.back();
                pending.pop_back();
                if (auto* o = qobject_cast<OrthophotoItem*>(t); o && o->getOrthophoto())
                    photos.push_back(o->getOrthophoto());
                for (TreeItem* child : t->childItems())
                    pending.push_back(child);
            }
        } else if (m_item && m_item->getOrthophoto()) {
            photos.push_back(m_item->getOrthophoto());
        }
        for (Orthophoto* photo : photos)
            m_view->settings().applyToOrthophoto(photo);
        if (m_model && !photos.empty())
            m_model->setProjectModified(true);
    });
    dialog.exec();
    // exec runs an event loop in which the project can change, so the item is tested again before
    // the view is refreshed.
    if (m_item) {
        m_view->updateMeasuresTexts();
        m_view->calculateGrid();
        m_view->viewport()->update();
    }
}

QString OrthophotoEditor::proposedPath(const QString& suffix) const
{
    const QString name = m_item ? m_item->name() : QStringLiteral("orthophoto");
    const QString folder = m_model && !m_model->projectFilePath().isEmpty()
        ? QFileInfo(m_model->projectFilePath()).absolutePath()
        : QString();
    // With the project file in /data, an item named North and the suffix .png give
    // /data/North.png; while the project has no path, just North.png is proposed.
    return folder.isEmpty() ? name + suffix : folder + QLatin1Char('/') + name + suffix;
}

void OrthophotoEditor::exportImage()
{
    if (!m_item)
        return;
    // Only the image file is written here; the script and the publication have no writer in this
    // program.
    OrthoPhotoExportDialog choice(false, this);
    // The buttons are looked up by their object names in the dialog; a name that is not found is
    // skipped.
    for (const char* name : { "radioButtonExportAsScript", "radioButtonPublishTo2DViewer" })
        if (auto* radio = choice.findChild<QRadioButton*>(QLatin1String(name))) {
            radio->setEnabled(false);
            radio->setToolTip(tr("Not available in this version"));
        }
    if (choice.exec() != QDialog::Accepted || !choice.exportAsImage())
        return;
    QString path = QFileDialogEx::getSaveFileName(this, tr("Export orthophoto as image"),
        proposedPath(QStringLiteral(".png")),
        tr("PNG image (*.png);;TIFF image (*.tif *.tiff);;JPEG image (*.jpg *.jpeg);;BMP image (*.bmp)"));
    if (path.isEmpty())
        return;
    // A name typed without a suffix, such as plan, becomes plan.png.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    if (exportImageTo(path))
        ORTHO_EDITOR_LOG(user_info, "{}", tr("The orthophoto was exported to %1.").arg(path).toStdString());
    else
        ThreadSafeMsgBox::warning(
            this, tr("Export orthophoto"), tr("The image %1 could not be written.").arg(path));
}

bool OrthophotoEditor::exportImageTo(const QString& path)
{
    // Shows no message of its own: false means that no item is bound or that the view could not
    // save, and the caller reports it.
    return m_item && m_view->saveAsImage(path);
}

void OrthophotoEditor::openContrast()
{
    // Null for a plain orthophoto as well as without an item, so the dialog opens for a blueprint
    // alone.
    auto* blueprint = m_item ? qobject_cast<Orthoblueprint*>(m_item->getOrthophoto()) : nullptr;
    if (!blueprint)
        return;
    BlueprintContrastDialog dialog(
        blueprint->generation_contrast_algorithm(), float(blueprint->generation_contrast_gamma()), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Used the next time the blueprint is generated.
    blueprint->set_generation_contrast_algorithm(dialog.contrast_algorithm());
    blueprint->set_generation_contrast_gamma(dialog.gamma());
    if (m_model)
        m_model->setProjectModified(true);
}

void OrthophotoEditor::openHistogram()
{
    Orthophoto* photo = m_item ? m_item->getOrthophoto() : nullptr;
    const QImage* picture = photo ? photo->getRenderedImage(true) : nullptr;
    if (!picture)
        return;
    // Brightness of the picture as shown, 256 levels.
    const QImage grey = picture->convertToFormat(QImage::Format_Grayscale8);
    // One counter for each grey level; a pixel's byte is the index, so a white pixel counts in the
    // last one, 255.
    std::vector<double> histogram(256, 0.0);
    for (int y = 0; y < grey.height(); ++y) {
        // Fetched for each row because QImage pads rows to a multiple of four bytes: a row 10
        // pixels wide takes 12.
        const uchar* row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            histogram[row[x]] += 1.0;
    }
    HistogramDialog dialog(this);
    dialog.setWindowTitle(tr("Histogram of %1").arg(m_item->name()));
    dialog.setHistogram(histogram);
    dialog.exec();
}

QStringList OrthophotoEditor::measureLines() const
{
    QStringList lines;
    if (!m_item)
        return lines;
    // Reads the project's items and not the view, so a measure that the view refused is still
    // listed if it has a distance record.
    for (TreeItem* child : m_item->childItems())
        if (auto* measure = qobject_cast<Distance2DItem*>(child); measure && measure->distance2D()) {
            // The number is the position in the list, not a count of the unnamed measures: after
            // two named ones, an unnamed third is "Measure 3".
            const QString name
                = measure->name().isEmpty() ? tr("Measure %1").arg(lines.size() + 1) : measure->name();
            const QString value = measure->measureText();
            // Both values go in with one call, so that a "%2" inside a measure's name is not taken
            // for the place of the value.
            lines << (value.isEmpty() ? name : tr("%1: %2").arg(name, value));
        }
    return lines;
}

void OrthophotoEditor::openReport()
{
    if (!m_item)
        return;
    PdfReport dialog(this);
    // The whole orthophoto with its stored measures, without the view's overlay.
    const QSize size = m_view->sceneRect().size().toSize().scaled(
        report_image_side, report_image_side, Qt::KeepAspectRatio);
    QImage screenshot = OrthoPhotoView::render_orthophoto(m_item, m_model, size);
    // When rendering gives no picture, the view as it stands on the screen is used, with its
    // current zoom and overlay.
    if (screenshot.isNull())
        screenshot = m_view->grab().toImage();
    dialog.setScreenshot(screenshot);
    dialog.setFilename(proposedPath(QStringLiteral(".pdf")));
    dialog.setSectionSurveys({});
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (writeReport(dialog, screenshot))
        ORTHO_EDITOR_LOG(
            user_info, "{}", tr("The report was written to %1.").arg(dialog.filename()).toStdString());
    else
        ThreadSafeMsgBox::warning(
            this, tr("PDF report"), tr("The report %1 could not be written.").arg(dialog.filename()));
}

bool OrthophotoEditor::writeReport(PdfReport& dialog, const QImage& screenshot)
{
    // Without a bound item or a file name no file is started.
    if (!m_item || dialog.filename().isEmpty())
        return false;
    PdfUtils pdf;
    if (!pdf.startPrinting(dialog.filename(), 36))
        return false;
    pdf.printTitles(
        dialog.title(), dialog.subtitle(), dialog.surveyInformation() + dialog.processingInformation());
    // The dialog only decides whether there is a picture; the one printed is the caller's.
    if (dialog.screenshot())
        pdf.printImage(screenshot);
    const QStringList measures = measureLines();
    // The heading is printed only when a measure follows it; the notes below are handled the same
    // way.
    if (!measures.isEmpty()) {
        pdf.printText(tr("Measures of %1").arg(m_item->name()), true, Qt::AlignLeft);
        pdf.printText(measures, false, Qt::AlignLeft);
    }
    const QStringList notes = dialog.notes();
    if (!notes.isEmpty()) {
        pdf.printText(tr("Notes"), true, Qt::AlignLeft);
        pdf.printText(notes, false, Qt::AlignLeft);
    }
    // Ends what startPrinting began, and its result decides whether the caller reports the file as
    // written.
    return pdf.endPrinting();
}
