/*
 * Lets the user pick a grid cloud and one of its one-value layers, computes the changes on a
 * worker thread, and shows them as a coloured image and a table. setCloud fills the layer list;
 * compute checks the inputs, has the processor copy what it needs of the cloud on the panel's own
 * thread, then starts the worker for the long steps. The worker reports back through queued calls
 * to stepStarted and runEnded, and runEnded moves the results into the members that the display,
 * save and copy methods read. A non-null m_thread marks a run in progress, and the shared run
 * object carries its inputs, its outputs and the cancel flag.
 */
#include "ChangeDetectionPanel.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/Units.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <DoubleAdaptedLineEdit.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>

// The panel's log lines name its own source, "w5mainWindow/panels/change_detection/...".
#define CHANGE_PANEL_LOG(level, ...)                                                                         \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "w5mainWindow/panels/"), ::w5mw_log::level, __VA_ARGS__)

namespace {

// The bool exists only for its initializer: the lambda runs during static initialization and
// enters the panel's creator in the factory, so nothing has to call a registration function.
const bool change_detection_registered = [] {
    RecipyWindowFactory::instance().creators()[RecipeWindow::ChangeDetection]
        = [] { return new ChangeDetectionPanel(); };
    return true;
}();

// The defaults of a new panel, in metres where they are lengths.
constexpr int default_min_points = 1000;
constexpr int default_neighbours = 16;
constexpr double default_resolution = 0.1;
constexpr double default_registration_error = 0.01;

// The default scale: n colours a side, up to +-maximum.
constexpr int scale_colours = 6;
// The bounds are scale_maximum / (scale_colours - 1) apart, here 0.25 / 5 = 0.05 m. That gives
// five bounded colours a side (0 to 0.05, up to 0.20 to 0.25) and a sixth open one from 0.25 m on.
constexpr double scale_maximum = 0.25;
// From the smallest to the largest magnitude.
constexpr QRgb positive_colours[scale_colours]
    = { 0xffffffb2, 0xfffed976, 0xfffeb24c, 0xfffd8d3c, 0xfff03b20, 0xffbd0026 };
// Index k means the same magnitude range in both arrays, so the two must keep the same length and
// order. The top byte of each value is the alpha, ff for opaque, so the grey drawn behind the
// image does not tint a colour.
constexpr QRgb negative_colours[scale_colours]
    = { 0xffc6dbef, 0xff9ecae1, 0xff6baed6, 0xff4292c6, 0xff2171b5, 0xff08459a };
// What the change image is drawn over in the panel: no colour of the scale.
constexpr QRgb image_background = 0xff808080;
// The largest size of the image shown in the panel.
constexpr int shown_image_width = 720;
constexpr int shown_image_height = 720;

// Translates in the context "ChangeDetectionPanel", so that the free functions here and the static
// method, which have no panel at hand, find their texts under the same context as the panel's own.
QString panel_text(const char* text)
{
    return QCoreApplication::translate("ChangeDetectionPanel", text);
}

// Text for the step in which a run stopped. Only the LoadInspection text uses the layer's name;
// the default branch serves the last step, the image and the statistics.
QString step_failure_text(int step, const QString& layer)
{
    switch (step) {
    case ChangeDetectionPanel::Prepare:
        return panel_text("The cloud could not be prepared (its points, normals and radii, their neighbours and "
                          "the supervoxels). The log tells why.");
    case ChangeDetectionPanel::LoadInspection:
        return panel_text("The inspection layer \"%1\" could not be loaded. The log tells why.").arg(layer);
    case ChangeDetectionPanel::Thresholds:
        return panel_text("The change thresholds of the supervoxels could not be computed. The log tells why.");
    case ChangeDetectionPanel::ChangeMap:
        return panel_text("The change map could not be computed. The log tells why.");
    default:
        return panel_text("The change image and the statistics could not be computed. The log tells why.");
    }
}

// Status text while a step runs; compute shows the one of Prepare before the thread starts, and
// stepStarted shows those of the steps the worker announces.
QString step_running_text(int step)
{
    switch (step) {
    case ChangeDetectionPanel::Prepare:
        return panel_text("Preparing the cloud and its supervoxels…");
    case ChangeDetectionPanel::LoadInspection:
        return panel_text("Loading the inspection layer…");
    case ChangeDetectionPanel::Thresholds:
        return panel_text("Computing the change thresholds…");
    case ChangeDetectionPanel::ChangeMap:
        return panel_text("Computing the change map…");
    default:
        return panel_text("Computing the change image and the statistics…");
    }
}

// A null layer gives false, so a caller can pass the result of a lookup by name directly and treat
// "absent" and "wrong type or channel count" alike.
bool is_layer_of(const ColorType* layer, int channels)
{
    return layer && layer->getElementType() == ColorType::Float && layer->getNumChannels() == channels;
}

// The standard layers that hold something other than a change: the processor's own inputs (normals,
// radii), what the scanner measured or recorded (reflectance, range, confidence, ambient light, times,
// hits), colours, positions, labels and the change detection's own thresholds.
bool measures_no_change(const QString& name)
{
    // The comparison is exact and case-sensitive, so a layer whose name differs from these
    // constants only in case is still offered. A new standard layer that holds no change must be
    // added here, or listLayers will offer it.
    static const QString* const others[] = { &layername::INCLINATION, &layername::RADIUS, &layername::REFLECTANCE,
        &layername::REFLECTANCE_3D, &layername::COLOR, &layername::CONFIDENCE, &layername::CURVATURE,
        &layername::AMBIENT_LIGHT, &layername::SUPERVOXEL, &layername::ALTITUDES_ON_X_AXIS,
        &layername::ALTITUDES_ON_Y_AXIS, &layername::ALTITUDES_ON_Z_AXIS, &layername::RANGE, &layername::GPS_TIME,
        &layername::ambrel::CONFIDENCE, &layername::RGB, &layername::ambrel::RECOLORIZED,
        &layername::ambrel::TIMESTAMPS, &layername::ambrel::HIT_COUNT, &layername::ambrel::VOX_COUNT,
        &layername::ambrel::CLOSEST_CAM, &layername::CHANGES_THRESHOLD, &layername::CHANGES_REGIONS };
    return std::any_of(std::begin(others), std::end(others), [&name](const QString* other) { return *other == name; });
}

// Null when there is no application, no extension system or no registered factory; compute turns
// that into a refusal rather than a crash.
i_change_detection_factory* change_detection_factory()
{
    zk_application* application = zk_application::instance();
    zk::ExtensionSystem* extensions = application ? application->extension_system() : nullptr;
    return extensions ? extensions->getObject<i_change_detection_factory>() : nullptr;
}

// A file name made of the cloud's name: letters, digits, '-', '_' and '.' kept, the rest '_'.
QString file_stem(const QString& name)
{
    QString stem = name;
    // Each character outside the set becomes one '_', so "Scan 1/b" gives "Scan_1_b". Letters with
    // accents are outside the ASCII ranges and are replaced too, and '%' never survives, which
    // saveChangeImage relies on when it fills its name pattern.
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    return stem.isEmpty() ? QStringLiteral("cloud") : stem;
}

// Infinite and not-a-number values show as a dash, so a statistic without a value does not appear
// in the table as "nan" or "inf".
QString float_text(double value, int decimals)
{
    return std::isfinite(value) ? QString::number(value, 'f', decimals) : QStringLiteral("–");
}

} // namespace

// One computation: what the worker reads, what it writes and how it ended. The processor has copied
// what it needs of the cloud before the worker starts, so the worker never touches the project's
// cloud, which can change, be shown or be removed meanwhile.
struct ChangeDetectionPanel::run
{
    // Not owned: the panel's m_processor owns it. The pointer is valid while the worker runs
    // because the processor is released only in runEnded, after the thread has been waited for, or
    // on a refusal, before any thread exists.
    i_change_detection* processor = nullptr;
    QString layer;
    float registrationError = 0.0f;
    std::vector<change_detection::target_area> areas;
    change_detection::color_lut scale;
    QImage mask;

    // The worker writes the image and the statistics in the last step; the panel reads them only
    // after waiting for the thread, so they need no lock.
    QImage changeImage;
    std::vector<change_detection::area_statistics> statistics;
    // Becomes null if the item is deleted during the run. The worker does not use it; runEnded
    // compares it with the cloud of the shown result. The name is kept separately because messages
    // need it even after the item is gone.
    QPointer<GridPointCloudItem> cloud;
    QString cloudName;
    // Atomic because the panel's thread sets it while the worker and the processor's steps read
    // it. It is a request only: a run whose last step still completes after the request counts as
    // succeeded.
    std::atomic<bool> cancelRequested { false };
    // The outcome, written by the worker when it really stopped because of the request.
    bool cancelled = false;
    bool succeeded = false;
    // The step that failed, or -1 for none. It may already be set before the worker starts, when
    // copying from the cloud failed.
    int failedStep = -1;
    QString exceptionText;
};

// Builds the widgets, sets their ranges and defaults, lays them out and connects them. The object
// names are set throughout so that the widgets can be found by name.
ChangeDetectionPanel::ChangeDetectionPanel(QWidget* parent)
    : IBaseRecipyWidget(parent)
    , m_drop(new RecipyDropWidget(this))
    , m_layer(new QComboBox(this))
    , m_minPoints(new QSpinBox(this))
    , m_neighbours(new QSpinBox(this))
    , m_resolution(new DoubleAdaptedLineEdit(this))
    , m_registrationError(new DoubleAdaptedLineEdit(this))
    , m_compute(new QPushButton(tr("Compute"), this))
    , m_cancel(new QPushButton(tr("Cancel"), this))
    , m_progress(new QProgressBar(this))
    , m_status(new QLabel(this))
    , m_image(new QLabel(this))
    , m_saveImage(new QPushButton(tr("Save image"), this))
    , m_table(new QTableWidget(this))
    , m_copy(new QPushButton(tr("Copy table"), this))
    , m_results(new QTabWidget(this))
{
    setObjectName(QStringLiteral("ChangeDetectionPanel"));
    setWindowTitle(tr("Change detection"));

    m_drop->setObjectName(QStringLiteral("changeCloud"));
    Lum3Controller* controller = Lum3Controller::instance();
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    HostMainWindow* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
    m_drop->initialize(QStringLiteral("GridPointCloudItem"), QString(), tr("Drop a grid cloud"),
        controller ? controller->modelCommands() : nullptr, manager ? manager->projectHierarchy() : nullptr,
        window ? window->propertyEditor() : nullptr);
    m_drop->findChild<QWidget*>(QStringLiteral("createButton"))->hide();
    connect(m_drop, &RecipyDropWidget::itemChanged, this,
        [this](TreeItem* item) { setCloud(qobject_cast<GridPointCloudItem*>(item)); });
    connect(m_drop, &RecipyDropWidget::clearButtonClicked, this, [this] { setCloud(nullptr); });

    m_layer->setObjectName(QStringLiteral("inspectionLayer"));
    m_layer->setToolTip(tr("The layer of one value per point (metres) that measures the change, such as the "
                           "distances of a cloud inspection"));
    m_minPoints->setObjectName(QStringLiteral("minVisiblePoints"));
    // The lower bound of 1 keeps the later conversion to an unsigned count from wrapping, and
    // means that a cloud without visible points is refused whatever the user enters.
    m_minPoints->setRange(1, std::numeric_limits<int>::max());
    m_minPoints->setValue(default_min_points);
    m_minPoints->setToolTip(tr("A cloud with fewer visible points is refused"));
    m_neighbours->setObjectName(QStringLiteral("neighbourhoodSize"));
    m_neighbours->setRange(1, 1000);
    m_neighbours->setValue(default_neighbours);
    m_neighbours->setToolTip(tr("Nearest neighbours of each point that link the supervoxels"));
    m_resolution->setObjectName(QStringLiteral("supervoxelResolution"));
    m_resolution->setDimensionType(Length);
    // Lengths are set and read as actual values in metres, so 1e-4 is 0.1 mm; the bound keeps the
    // seed spacing above zero.
    m_resolution->setActualMinValue(1e-4);
    m_resolution->setActualValue(default_resolution);
    m_resolution->setToolTip(tr("Seed spacing of the supervoxels"));
    m_registrationError->setObjectName(QStringLiteral("registrationError"));
    m_registrationError->setDimensionType(Length);
    m_registrationError->setLineeditDecimals(4);
    m_registrationError->setActualMinValue(0.0);
    m_registrationError->setActualValue(default_registration_error);
    m_registrationError->setToolTip(
        tr("Mean registration error of the two scans; a supervoxel changes only beyond 1.2 times this value"));

    m_compute->setObjectName(QStringLiteral("computeChanges"));
    m_cancel->setObjectName(QStringLiteral("cancelChanges"));
    m_cancel->setEnabled(false);
    m_progress->setObjectName(QStringLiteral("changeProgress"));
    // One unit per step, with StepCount itself as the full bar. stepStarted sets the number of the
    // step that begins, so the bar fills completely only when runEnded sees a success.
    m_progress->setRange(0, StepCount);
    m_progress->setValue(0);
    m_status->setObjectName(QStringLiteral("changeStatus"));
    m_status->setWordWrap(true);
    m_image->setObjectName(QStringLiteral("changeImage"));
    m_image->setAlignment(Qt::AlignCenter);
    m_image->setMinimumSize(120, 80);
    // With an ignored size policy the pixmap's size does not drive the layout. Otherwise a larger
    // picture would enlarge the label, whose resize event would in turn ask for a larger picture.
    m_image->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_image->setToolTip(colorScaleDescription());
    // Lets eventFilter see the label's resize events and redraw the picture for the new room.
    m_image->installEventFilter(this);
    m_saveImage->setObjectName(QStringLiteral("saveChangeImage"));
    m_saveImage->setToolTip(tr("Saves the change image as a PNG file in the project's folder"));
    m_table->setObjectName(QStringLiteral("changeStatistics"));
    m_table->setColumnCount(4);
    m_table->setHorizontalHeaderLabels({ tr("Whole grid"), tr("Positive"), tr("Negative"), tr("All") });
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_copy->setObjectName(QStringLiteral("copyChangeStatistics"));
    m_copy->setToolTip(tr("Copies the table as tab-separated text"));

    auto* form = new QFormLayout;
    // A field goes below its label when the dock is narrow, rather than widening the dock.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->addRow(tr("Grid cloud"), m_drop);
    form->addRow(tr("Inspection layer"), m_layer);
    form->addRow(tr("Minimum visible points"), m_minPoints);
    form->addRow(tr("Neighbourhood size"), m_neighbours);
    form->addRow(tr("Supervoxel resolution"), m_resolution);
    form->addRow(tr("Mean registration error"), m_registrationError);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_compute);
    buttons->addWidget(m_cancel);
    // The results in two pages, so that the image and the table each get the panel's height.
    auto* imagePage = new QWidget;
    auto* imageLayout = new QVBoxLayout(imagePage);
    imageLayout->addWidget(m_image, 1);
    imageLayout->addWidget(m_saveImage);
    auto* tablePage = new QWidget;
    auto* tableLayout = new QVBoxLayout(tablePage);
    tableLayout->addWidget(m_table, 1);
    tableLayout->addWidget(m_copy);
    m_results->setObjectName(QStringLiteral("changeResults"));
    m_results->addTab(imagePage, tr("Change image"));
    m_results->addTab(tablePage, tr("Statistics"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_progress);
    layout->addWidget(m_status);
    layout->addWidget(m_results, 1);

    connect(m_compute, &QPushButton::clicked, this, [this] { compute(); });
    connect(m_cancel, &QPushButton::clicked, this, &ChangeDetectionPanel::cancel);
    connect(m_saveImage, &QPushButton::clicked, this, [this] { saveChangeImage(); });
    connect(m_copy, &QPushButton::clicked, this, &ChangeDetectionPanel::copyStatistics);
    // Results are kept in metres and converted only when shown, so a change of units needs new
    // text but no new computation. The image stays as it is, since its colours depend on bounds in
    // metres.
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this, [this] {
        m_image->setToolTip(colorScaleDescription());
        fillTable();
    });
    // Puts the empty state in place: the placeholder text, an empty table and disabled save and
    // copy buttons. It must come after the widgets are set up.
    showResult();
}

// The worker uses the processor and calls back into this panel, so it must have ended before the
// members go. The wait blocks until the current step returns, which the raised flag can shorten.
// Queued calls that have not been delivered yet are dropped with the panel.
ChangeDetectionPanel::~ChangeDetectionPanel()
{
    if (m_thread) {
        m_run->cancelRequested = true;
        m_thread->wait();
        delete m_thread;
    }
}

// Takes the first grid cloud among the selected items and ignores the others. False means that
// none was selected, that there is no selection to read, or that the cloud could not be read.
bool ChangeDetectionPanel::itemAccepted()
{
    Lum3Controller* controller = Lum3Controller::instance();
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    if (!manager || !manager->projectSelectionModel())
        return false;
    for (TreeItem* item : manager->projectSelectionModel()->selectedItems())
        if (auto* grid = qobject_cast<GridPointCloudItem*>(item))
            return setCloud(grid);
    return false;
}

// The cancel only raises the flag, so a run may still be finishing after this returns; runEnded
// then cleans up. Clearing the cloud meanwhile does not disturb the worker, which works from the
// processor's copies.
void ChangeDetectionPanel::recipyWindowClosing()
{
    cancel();
    setCloud(nullptr);
}

// Makes a cloud the panel's input and refills the layer list; null clears both and counts as
// success. A cloud that cannot be read gives false but stays selected with an empty list. A result
// already shown is left alone, since it carries its own cloud and name.
bool ChangeDetectionPanel::setCloud(GridPointCloudItem* cloud)
{
    // Drops the destroyed connection made for the previous cloud. Without this, deleting a cloud
    // that is no longer selected would empty the layer list of the current one, and setting the
    // same cloud twice would stack connections.
    if (m_cloud)
        disconnect(m_cloud, &QObject::destroyed, this, nullptr);
    m_cloud = cloud;
    m_drop->setItem(cloud);
    m_layer->clear();
    if (!cloud)
        return true;
    // A cloud removed from the project leaves the panel without its layers.
    connect(cloud, &QObject::destroyed, this, [this] { m_layer->clear(); });
    GridPointCloud* grid = cloud->getGpc();
    if (!grid || !grid->load()) {
        refuse(tr("The cloud \"%1\" cannot be read.").arg(cloud->name()));
        return false;
    }
    listLayers();
    setStatus(m_layer->count() ? tr("Choose the inspection layer and press Compute.")
                               : tr("The cloud has no inspection layer."));
    return true;
}

GridPointCloudItem* ChangeDetectionPanel::cloud() const
{
    return m_cloud;
}

// Refills the list of candidate layers from the cloud and selects the first one marked as
// distances, if there is one. It reads the cloud's colour list, so setCloud calls it only after
// the cloud has been loaded.
void ChangeDetectionPanel::listLayers()
{
    m_layer->clear();
    GridPointCloud* grid = m_cloud ? m_cloud->getGpc() : nullptr;
    if (!grid)
        return;
    // The layers of one value that the cloud's own names say measure something else are never
    // offered; every other one is, a layer imported under a name of its own included. Only a layer of
    // distances, such as an inspection writes, is chosen for the user: without one nothing is, so
    // that Compute runs only on a layer the user picked.
    int distance = -1;
    for (ColorType* layer : grid->getColorList()) {
        if (!is_layer_of(layer, 1))
            continue;
        const QString name = layer->getColorName();
        if (measures_no_change(name))
            continue;
        m_layer->addItem(name);
        // The index is the position in the combo box, not in the cloud's colour list, because
        // skipped layers leave gaps. With offered layers A (no distance), B and C (both
        // distances), B is chosen at index 1.
        if (distance < 0 && layer->getDataSemantics() == ColorType::Distance)
            distance = m_layer->count() - 1;
    }
    // Needed even for -1: a combo box selects its first entry by itself when entries are added to
    // an empty one. At -1 the current text is empty, which compute takes as "no layer chosen".
    m_layer->setCurrentIndex(distance);
}

QStringList ChangeDetectionPanel::inspectionLayers() const
{
    QStringList names;
    for (int i = 0; i < m_layer->count(); ++i)
        names << m_layer->itemText(i);
    return names;
}

QString ChangeDetectionPanel::inspectionLayer() const
{
    return m_layer->currentText();
}

// The name must match an entry exactly, case included. An unknown or filtered-out name gives false
// and leaves the present choice as it was.
bool ChangeDetectionPanel::setInspectionLayer(const QString& name)
{
    const int at = m_layer->findText(name);
    if (at < 0)
        return false;
    m_layer->setCurrentIndex(at);
    return true;
}

// Checks the inputs, copies the cloud's data into the processor and starts the worker. False means
// a refusal, with no computationFinished signal. True means only that a run has started: even a
// failed copy returns true, and the failure arrives later through runEnded. Must be called on the
// panel's thread, since it reads widgets and the project's cloud.
bool ChangeDetectionPanel::compute()
{
    // The thread pointer stays set until runEnded has taken the result, so a second call cannot
    // replace a run that is finished but not yet handled. This refusal leaves the processor and
    // the shown result alone, as the running computation still uses the former.
    if (m_thread) {
        setStatus(tr("A computation is running."));
        return false;
    }
    // A refused computation shows no result: an earlier one may be of another cloud or layer. Nor does
    // the processor keep what it may have copied of the cloud.
    const auto refused = [this](const QString& text) {
        m_processor.reset();
        clearResult();
        refuse(text);
        return false;
    };
    GridPointCloudItem* item = m_cloud;
    if (!item)
        return refused(tr("Drop a grid cloud into the panel, or select one in the project and use the selection."));
    GridPointCloud* grid = item->getGpc();
    // Read before load(), which would change the answer. It decides whether the unload calls below
    // apply, so that a cloud that was already in memory for others is not unloaded here.
    const bool wasLoaded = grid && grid->getStatus() == Model::Loaded;
    if (!grid || !grid->load())
        return refused(tr("The cloud \"%1\" cannot be read.").arg(item->name()));
    const QString layerName = m_layer->currentText();
    const std::uint32_t minPoints = static_cast<std::uint32_t>(m_minPoints->value());
    QString refusal;
    // The first failing check gives the message. The order matters: the chosen name is tested for
    // emptiness before it is looked up, so that the user is told to choose a layer rather than
    // that a nameless layer has the wrong form.
    if (!is_layer_of(grid->findColor(QStringLiteral("Inclination")), 3))
        refusal = tr("The cloud \"%1\" has no layer \"Inclination\" of three values per point (its normals), "
                     "which change detection needs.")
                      .arg(item->name());
    else if (!is_layer_of(grid->findColor(QStringLiteral("Radius")), 1))
        refusal = tr("The cloud \"%1\" has no layer \"Radius\" of one value per point (the spacing of its points), "
                     "which change detection needs.")
                      .arg(item->name());
    else if (layerName.isEmpty())
        refusal = m_layer->count() ? tr("Choose the inspection layer: no layer of the cloud \"%1\" is known to "
                                        "hold distances.")
                                         .arg(item->name())
                                   : tr("The cloud has no inspection layer.");
    else if (!is_layer_of(grid->findColor(layerName), 1))
        refusal = tr("The layer \"%1\" of the cloud \"%2\" is not a layer of one value per point.")
                      .arg(layerName, item->name());
    else if (grid->getNumPointsVisible(1) < minPoints)
        refusal = tr("The cloud \"%1\" has %2 visible points, fewer than the minimum of %3.")
                      .arg(item->name())
                      .arg(grid->getNumPointsVisible(1))
                      .arg(minPoints);
    if (!refusal.isEmpty()) {
        if (!wasLoaded)
            grid->unload();
        return refused(refusal);
    }

    // The factory is looked up only when a processor has to be made. Refusals and runEnded both
    // release the processor, so a run normally begins with a fresh one and keeps nothing of an
    // earlier cloud.
    i_change_detection_factory* factory = m_processor ? nullptr : change_detection_factory();
    if (!m_processor && !factory)
        return refused(tr("Change detection is not available: its plug-in is not loaded."));
    if (!m_processor)
        m_processor.reset(factory->create());
    if (!m_processor)
        return refused(tr("Change detection is not available: its processor could not be made."));
    // The settings are written before the first load call. They are taken from the widgets here
    // because the worker must not touch widgets.
    m_processor->m_min_visible_points = minPoints;
    m_processor->m_neighbours = m_neighbours->value();
    m_processor->m_supervoxel_resolution = m_resolution->actualValue();

    // Shared between the panel and the worker's lambda, so the data and the cancel flag outlive
    // whichever of the two lets go first.
    auto r = std::make_shared<run>();
    r->processor = m_processor.get();
    r->layer = layerName;
    r->registrationError = static_cast<float>(m_registrationError->actualValue());
    change_detection::target_area whole;
    whole.name = tr("Whole grid");
    whole.color = Qt::white;
    whole.id = 0;
    // The rectangle starts at cell (0, 0) and spans the full width and height, so the single
    // target area covers the whole grid.
    whole.left = 0;
    whole.top = 0;
    whole.width = grid->getWidth();
    whole.height = grid->getHeight();
    r->areas.push_back(whole);
    r->scale = defaultColorScale();
    // No mask: nothing is masked.
    r->mask = QImage();
    r->cloud = item;
    r->cloudName = item->name();
    // Here, on the thread where the cloud may change, the processor copies what it reads of it: the
    // visible points with their normals and radii, then the inspection layer. The worker builds the
    // partition and the rest from those copies alone.
    int readStep = Prepare;
    // Starts as "some" so that a failed copy passes the switch below unrefused; its failure is
    // then reported in the same way as that of any other step.
    change_detection::voters voters = change_detection::voters::some;
    try {
        // readStep names the copy being attempted. If a call returns false or throws, it is left
        // at the step that failed; it becomes -1 once both copies are made. The inspection layer
        // is read only after the points have been.
        if (m_processor->load_points(item)) {
            readStep = LoadInspection;
            if (m_processor->load_inspection(item, layerName)) {
                readStep = -1;
                voters = m_processor->find_voters();
            }
        }
    } catch (const std::exception& e) {
        r->exceptionText = QString::fromStdString(e.what());
    } catch (...) {
        r->exceptionText = QStringLiteral("unknown exception");
    }
    r->failedStep = readStep;
    // The cloud's data can go now, because the processor holds its own copies of what the worker
    // will need.
    if (!wasLoaded)
        grid->unload();
    // What was read decides whether anything can be told: without a point that votes, nothing is
    // computed.
    switch (voters) {
    // The two voter refusals come before m_run is replaced and before a thread exists, so dropping
    // the processor in the refusal leaves nothing running on it.
    case change_detection::voters::no_usable_radius:
        return refused(tr("No point of the cloud \"%1\" has a usable radius (a positive spacing in its layer "
                          "\"Radius\"), so no change can be told.")
                           .arg(item->name()));
    case change_detection::voters::no_number:
        return refused(tr("No point of the cloud \"%1\" with a usable radius has a number in the layer \"%2\", so no "
                          "change can be told.")
                           .arg(item->name(), layerName));
    case change_detection::voters::some:
        break;
    }
    // From here on cancel, stepStarted and the destructor reach this run. Assigning it lets go of
    // the previous one.
    m_run = r;
    // The long steps stop early once the flag is raised.
    m_processor->m_cancel_request = &r->cancelRequested;

    // The thread is created but not started, so that the finished connection below is in place
    // before it can end. The lambda holds its own reference to the run and uses the panel only as
    // the target of queued calls.
    m_thread = QThread::create([r, this] {
        // The copy already failed on the panel's thread. Ending at once sends that failure through
        // runEnded, so it is cleaned up and reported in one place.
        if (r->failedStep >= 0)
            return;
        for (int step = Prepare; step < StepCount; ++step) {
            // The inspection layer was copied before the thread started; its number stays in the
            // sequence, so the progress bar jumps over it.
            if (step == LoadInspection)
                continue;
            // Catches a request raised between two steps. One raised within a step is seen by the
            // processor through its pointer to the same flag and makes the step return early.
            if (r->cancelRequested) {
                r->cancelled = true;
                return;
            }
            // Widgets may be touched only on the panel's thread, so the call is queued to it. The
            // step is captured by value because the loop has moved on by the time the call runs.
            QMetaObject::invokeMethod(this, [this, step] { stepStarted(step); }, Qt::QueuedConnection);
            // Stays false when the step throws, so an exception ends the run just as a false
            // return does. No exception may leave the lambda, since nothing on this thread would
            // catch it.
            bool ok = false;
            try {
                switch (step) {
                case Prepare:
                    ok = r->processor->build_partition();
                    break;
                case Thresholds:
                    ok = r->processor->compute_min_thresholds(r->registrationError);
                    break;
                case ChangeMap:
                    ok = r->processor->compute_change_map();
                    break;
                default:
                    ok = r->processor->compute_statistics(r->areas, r->scale, r->mask, r->changeImage, r->statistics);
                    break;
                }
            } catch (const std::exception& e) {
                r->exceptionText = QString::fromStdString(e.what());
            } catch (...) {
                r->exceptionText = QStringLiteral("unknown exception");
            }
            if (!ok) {
                // A step returns false both for a failure and for a cancelled run; the flag tells
                // them apart. A step that throws after a request also counts as cancelled, and its
                // exception text is not shown.
                if (r->cancelRequested)
                    r->cancelled = true;
                else
                    r->failedStep = step;
                return;
            }
        }
        r->succeeded = true;
    });
    m_thread->setObjectName(QStringLiteral("change detection"));
    // Queued, so runEnded runs on the panel's thread, after the step reports posted before it.
    connect(m_thread, &QThread::finished, this, &ChangeDetectionPanel::runEnded, Qt::QueuedConnection);
    setComputing(true);
    m_progress->setValue(0);
    setStatus(step_running_text(Prepare));
    CHANGE_PANEL_LOG(info, "Change detection of {} with the layer {} started", item->name(), layerName);
    m_thread->start();
    return true;
}

// True from the start of the thread until runEnded has handled its end, which is slightly longer
// than the worker itself runs.
bool ChangeDetectionPanel::isComputing() const
{
    return m_thread != nullptr;
}

// Raises the flag and returns at once; it does nothing when no run exists. The panel stays in its
// computing state until the worker has stopped and runEnded unlocks it.
void ChangeDetectionPanel::cancel()
{
    if (!m_thread || !m_run)
        return;
    m_run->cancelRequested = true;
    m_cancel->setEnabled(false);
    setStatus(tr("Cancelling…"));
}

// Shows the step the worker has begun. Once a cancel is requested the status text is left alone,
// so that a late report does not overwrite "Cancelling…".
void ChangeDetectionPanel::stepStarted(int step)
{
    if (!m_thread)
        return;
    m_progress->setValue(step);
    if (!m_run->cancelRequested)
        setStatus(step_running_text(step));
}

// Handles the end of a run on the panel's thread: it frees the thread and the processor, unlocks
// the inputs, then shows the result, the cancellation or the failure. computationFinished is
// emitted last on each path, so a listener finds the panel settled and may start a new run.
void ChangeDetectionPanel::runEnded()
{
    if (!m_thread)
        return;
    // The finished signal is emitted shortly before the thread has fully ended, and deleting a
    // running QThread is fatal, so the wait must come first. It also ensures that everything the
    // worker wrote to the run can be seen here.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    const std::shared_ptr<run> r = m_run;
    // The run's result is taken below; the processor's copies of the cloud, its partition and its maps
    // (hundreds of megabytes for a large cloud) go with it, whatever the end.
    r->processor = nullptr;
    m_processor.reset();
    setComputing(false);
    if (r->succeeded) {
        m_progress->setValue(StepCount);
        // The result is stored together with the cloud and the name it came from, as the user may
        // select another cloud while it is still shown.
        m_changeImage = r->changeImage;
        m_statistics = r->statistics;
        m_resultCloud = r->cloud;
        m_resultCloudName = r->cloudName;
        showResult();
        setStatus(tr("Change detection of \"%1\" done.").arg(m_resultCloudName));
        CHANGE_PANEL_LOG(info, "Change detection of {} done", m_resultCloudName);
        Q_EMIT computationFinished(true);
        return;
    }
    if (r->cancelled) {
        // A cancelled run of the same cloud leaves the last result shown; one of another cloud does not.
        if (!m_resultCloud || m_resultCloud != r->cloud)
            clearResult();
        m_progress->setValue(0);
        setStatus(tr("Change detection cancelled."));
        CHANGE_PANEL_LOG(info, "Change detection of {} cancelled", r->cloudName);
    } else {
        clearResult();
        // The text for the step is followed by the exception's own message in parentheses, if
        // there was one. A step that merely returned false leaves that message empty.
        QString text = step_failure_text(r->failedStep, r->layer);
        if (!r->exceptionText.isEmpty())
            text += QLatin1Char(' ') + tr("(%1)").arg(r->exceptionText);
        refuse(text);
    }
    Q_EMIT computationFinished(false);
}

// Locks the inputs during a run, so that the fields go on showing the values it was started with.
// The save and copy buttons are not touched, so an earlier result can still be used.
void ChangeDetectionPanel::setComputing(bool computing)
{
    m_compute->setEnabled(!computing);
    m_cancel->setEnabled(computing);
    m_drop->setEnabled(!computing);
    m_layer->setEnabled(!computing);
    m_minPoints->setEnabled(!computing);
    m_neighbours->setEnabled(!computing);
    m_resolution->setEnabled(!computing);
    m_registrationError->setEnabled(!computing);
}

// The image, the statistics and their cloud are dropped together, so that what is shown cannot mix
// two runs.
void ChangeDetectionPanel::clearResult()
{
    m_changeImage = QImage();
    m_statistics.clear();
    m_resultCloud = nullptr;
    m_resultCloudName.clear();
    m_progress->setValue(0);
    showResult();
}

// Brings the widgets in line with the stored result, including an empty one. Resetting m_shownSize
// forces a redraw: a new image of the same size as the last would otherwise be taken for the one
// already shown.
void ChangeDetectionPanel::showResult()
{
    const bool has = !m_changeImage.isNull();
    m_saveImage->setEnabled(has);
    m_copy->setEnabled(has);
    m_shownSize = QSize();
    showImage();
    fillTable();
}

// Draws the change image at the largest fitting size over a grey ground. The ground is only for
// the panel; saveChangeImage writes the stored image, unscaled and without it.
void ChangeDetectionPanel::showImage()
{
    if (m_changeImage.isNull()) {
        m_image->setPixmap(QPixmap());
        // The text comes after the empty pixmap because a QLabel holds one kind of content, and
        // setting a pixmap removes the text.
        m_image->setText(tr("No change image yet"));
        return;
    }
    // Whole pixels per cell while the image fits the label, so that each cell keeps its colour.
    const QSize room = m_image->contentsRect().size().boundedTo(QSize(shown_image_width, shown_image_height))
                           .expandedTo(QSize(1, 1));
    // Integer division gives whole pixels per cell. In a room of 720 by 500, a 300 by 200 image
    // gets min(2, 2) = 2 and is drawn at 600 by 400. A 2000 by 1000 image gets 0 and is shrunk to
    // 720 by 360 instead, keeping its proportions.
    const int factor = std::min(room.width() / std::max(1, m_changeImage.width()),
        room.height() / std::max(1, m_changeImage.height()));
    QSize size = m_changeImage.size() * std::max(1, factor);
    if (factor < 1)
        size.scale(room, Qt::KeepAspectRatio);
    // Many resizes of the label leave the picture's size unchanged, because of the whole factor
    // and the upper limit; those cost no redraw. The pixmap test still forces a draw when only the
    // placeholder text is shown.
    if (size == m_shownSize && !m_image->pixmap(Qt::ReturnByValue).isNull())
        return;
    m_shownSize = size;
    QImage shown(size, QImage::Format_ARGB32_Premultiplied);
    shown.fill(image_background);
    QPainter painter(&shown);
    painter.drawImage(QRect(QPoint(0, 0), size), m_changeImage);
    // The painter must let go of the image before it is converted to a pixmap.
    painter.end();
    m_image->setPixmap(QPixmap::fromImage(shown));
}

// The event is passed on after the redraw rather than consumed, so the label still handles its own
// resize.
bool ChangeDetectionPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_image && event->type() == QEvent::Resize)
        showImage();
    return IBaseRecipyWidget::eventFilter(watched, event);
}

QString ChangeDetectionPanel::lengthText(double metres) const
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    return float_text(units->metersToCurr(metres), units->getDecimalsForLinearMeasures());
}

// Rebuilds the table from m_statistics in the current units; with no statistics it leaves the
// table empty. Rows are collected as text first, so the table's size is set once, and each row
// must have exactly four entries to match the columns.
void ChangeDetectionPanel::fillTable()
{
    m_table->setRowCount(0);
    if (m_statistics.empty())
        return;
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const QString suffix = units->currLengthSuffix();
    // The size of one metre in the current unit. It serves to convert squared values, which the
    // plain length conversion would scale only once.
    const double perMetre = units->metersToCurr(1.0);
    const int decimals = units->getDecimalsForLinearMeasures();
    // The area rows are the sums of each point's disc of radius r, the spacing of its neighbours; the
    // discs overlap, so they are not the area of the surface or of the painted cells.
    QList<QStringList> rows;
    for (std::size_t a = 0; a < m_statistics.size(); ++a) {
        const change_detection::area_statistics& s = m_statistics[a];
        // Numbered from 1, and used only when there is more than one area; the single whole-grid
        // area that compute passes gives rows without a prefix.
        const QString prefix = m_statistics.size() > 1 ? tr("Area %1: ").arg(a + 1) : QString();
        auto areaRow = [&](const QString& name, const QString& value) {
            rows.append({ prefix + name, QString(), QString(), value });
        };
        areaRow(tr("Grid cells"), QString::number(s.total_samples));
        areaRow(tr("Points of changing supervoxels"), QString::number(s.valid_points));
        areaRow(tr("Masked points"), QString::number(s.mask_samples));
        areaRow(tr("Point discs πr², changing supervoxels (m²)"), float_text(s.covered_area, 4));
        rows.append({ prefix + tr("Changed points"), QString::number(s.positive.count),
            QString::number(s.negative.count), QString::number(s.positive.count + s.negative.count) });
        rows.append({ prefix + tr("Point discs πr², changed points (m²)"), float_text(s.positive.area, 4), float_text(s.negative.area, 4),
            float_text(double(s.positive.area) + double(s.negative.area), 4) });
        rows.append({ prefix + tr("Point discs πr² × change (m³)"), float_text(s.positive.weighted_change, 5),
            float_text(s.negative.weighted_change, 5),
            float_text(double(s.positive.weighted_change) + double(s.negative.weighted_change), 5) });
        using stats = change_detection::value_statistics;
        // The member pointer lets one lambda fill the positive, negative and combined columns for
        // any of the statistics.
        auto statRow = [&](const QString& name, float stats::*field, bool squared = false) {
            auto text = [&](const stats& v) {
                const double value = v.*field;
                // A variance is in square metres, so it takes the factor twice: in a unit of 100
                // to the metre, 0.0004 m² becomes 4. It gets twice the decimals, so that small
                // values do not vanish in rounding.
                return squared ? float_text(value * perMetre * perMetre, 2 * decimals) : lengthText(value);
            };
            rows.append({ prefix + name.arg(squared ? suffix + QStringLiteral("²") : suffix), text(s.positive.stats),
                text(s.negative.stats), text(s.all) });
        };
        statRow(tr("Minimum change (%1)"), &stats::min);
        statRow(tr("First quartile (%1)"), &stats::q1);
        statRow(tr("Median change (%1)"), &stats::median);
        statRow(tr("Third quartile (%1)"), &stats::q3);
        statRow(tr("Maximum change (%1)"), &stats::max);
        statRow(tr("Interquartile range (%1)"), &stats::iqr);
        statRow(tr("Mean change (%1)"), &stats::mean);
        statRow(tr("Variance (%1)"), &stats::variance, true);
        statRow(tr("Standard deviation (%1)"), &stats::std_dev);
    }
    m_table->setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 4; ++c) {
            auto* cell = new QTableWidgetItem(rows[r][c]);
            if (c > 0)
                cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(r, c, cell);
        }
}

// Reads the table's cells rather than the statistics, so the copied text has the units and
// rounding the user sees. The header comes first and each line ends in a newline; an empty table
// gives an empty string.
QString ChangeDetectionPanel::statisticsText() const
{
    if (m_table->rowCount() == 0)
        return QString();
    QStringList lines;
    QStringList header;
    for (int c = 0; c < m_table->columnCount(); ++c)
        header << m_table->horizontalHeaderItem(c)->text();
    lines << header.join(QLatin1Char('\t'));
    for (int r = 0; r < m_table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m_table->columnCount(); ++c)
            cells << (m_table->item(r, c) ? m_table->item(r, c)->text() : QString());
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// An empty table leaves the clipboard as it was.
void ChangeDetectionPanel::copyStatistics() const
{
    const QString text = statisticsText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

// Writes the image as a PNG beside the project file and returns its path, or an empty string after
// a refusal. The name comes from the cloud of the result, which need not be the one now selected.
QString ChangeDetectionPanel::saveChangeImage()
{
    if (m_changeImage.isNull()) {
        refuse(tr("There is no change image yet: press Compute first."));
        return QString();
    }
    Lum3Controller* controller = Lum3Controller::instance();
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    const QString project = manager && manager->projectHierarchy() ? manager->projectHierarchy()->projectFilePath()
                                                                   : QString();
    if (project.isEmpty()) {
        refuse(tr("Save the project first: the change image is saved in the project's folder."));
        return QString();
    }
    const QDir folder = QFileInfo(project).absoluteDir();
    const QString stem = file_stem(m_resultCloudName) + QStringLiteral("_changes");
    QString path = folder.filePath(stem + QStringLiteral(".png"));
    // An existing file is not overwritten: after "Scan_1_changes.png" come "Scan_1_changes_2.png",
    // "Scan_1_changes_3.png" and so on. The stem holds no '%', so the second arg can fill only the
    // number.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.filePath(QStringLiteral("%1_%2.png").arg(stem).arg(n));
    if (!m_changeImage.save(path, "PNG")) {
        refuse(tr("The change image could not be written to \"%1\".").arg(QDir::toNativeSeparators(path)));
        return QString();
    }
    setStatus(tr("Change image saved as \"%1\".").arg(QDir::toNativeSeparators(path)));
    CHANGE_PANEL_LOG(info, "Change image saved as {}", path);
    return path;
}

QString ChangeDetectionPanel::statusText() const
{
    return m_status->text();
}

void ChangeDetectionPanel::setStatus(const QString& text)
{
    m_status->setText(text);
}

// Reports a problem in three places: the status line, the log and a message box. The status is set
// first, so it already shows the reason when the box appears.
void ChangeDetectionPanel::refuse(const QString& text)
{
    setStatus(text);
    CHANGE_PANEL_LOG(warning, "Change detection: {}", text);
    ThreadSafeMsgBox::warning(this, tr("Change detection"), text);
}

// Builds the scale that a run is given: 2n bins ordered by signed value, and one colour sequence a
// side ordered by magnitude. All the bounds are in metres, whatever unit the panel displays.
change_detection::color_lut ChangeDetectionPanel::defaultColorScale()
{
    change_detection::color_lut scale;
    scale.maximum = scale_maximum;
    const double step = scale_maximum / (scale_colours - 1);
    const QString unit = QStringLiteral("m");
    // Bins 0 ... n-1 hold the negative measures from the largest magnitude down, n ... 2n-1 the
    // positive ones from the smallest magnitude up; the last colour of a side also takes everything
    // beyond the maximum.
    for (int b = 0; b < 2 * scale_colours; ++b) {
        const bool positive = b >= scale_colours;
        // k is the magnitude index, 0 nearest to zero. With six colours, b = 0 gives k = 5 on the
        // negative side, b = 5 and b = 6 both give k = 0, and b = 11 gives k = 5 on the positive
        // side.
        const int k = positive ? b - scale_colours : scale_colours - 1 - b;
        const double from = k * step;
        const double to = k == scale_colours - 1 ? std::numeric_limits<double>::infinity() : (k + 1) * step;
        change_detection::histogram_bin bin;
        // The negative side mirrors the bounds and swaps them, so that lower stays below upper.
        // For k = 2, bin 8 runs from 0.10 to 0.15 and bin 3 from -0.15 to -0.10; bin 0 starts at
        // minus infinity.
        bin.lower = positive ? from : -to;
        bin.upper = positive ? to : -from;
        bin.label = std::isfinite(to) ? QStringLiteral("%1%2 … %3%4")
                                            .arg(positive ? QString() : QStringLiteral("-"))
                                            .arg(from, 0, 'f', 2)
                                            .arg(to, 0, 'f', 2)
                                            .arg(unit)
                                      : QStringLiteral("%1≥ %2%3")
                                            .arg(positive ? QString() : QStringLiteral("-"))
                                            .arg(from, 0, 'f', 2)
                                            .arg(unit);
        bin.tooltip = bin.label;
        bin.index = b;
        scale.m_histogram.push_back(bin);
    }
    // These sequences start at the smallest magnitude on both sides, unlike the bins, whose
    // negative half starts at the largest.
    for (int k = 0; k < scale_colours; ++k) {
        scale.m_positive_seq.push_back(QColor::fromRgba(positive_colours[k]));
        scale.m_negative_seq.push_back(QColor::fromRgba(negative_colours[k]));
    }
    return scale;
}

// Makes the image's tool tip, a legend as rich text in the current units. The constructor's units
// connection calls it again when the units change, since the lengths are fixed into the text.
QString ChangeDetectionPanel::colorScaleDescription()
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The same step as in defaultColorScale; the two must change together, or the legend would no
    // longer match the colours in the image.
    const double step = scale_maximum / (scale_colours - 1);
    const int decimals = units->getDecimalsForLinearMeasures();
    auto length = [&](double m) {
        return QStringLiteral("%1 %2").arg(units->metersToCurr(m), 0, 'f', decimals).arg(units->currLengthSuffix());
    };
    QString text = panel_text("Each grid cell of a changing supervoxel takes the colour of the supervoxel's median "
                              "change; cells without change stay clear (grey here). Growth (positive change) runs "
                              "from light yellow to dark red, loss (negative change) from light blue to dark blue, "
                              "in %1 colours a side, each %2 wide:")
                       .arg(scale_colours)
                       .arg(length(step));
    text += QStringLiteral("<br>");
    for (int k = 0; k < scale_colours; ++k) {
        // One line serves both signs, as the ranges are magnitudes. In metres, k = 1 reads from
        // 0.05 to 0.10, and the last line, k = 5, reads 0.25 and more, matching the open outer
        // bins.
        const QString range = k == scale_colours - 1
            ? panel_text("%1 and more").arg(length(k * step))
            : panel_text("%1 to %2").arg(length(k * step), length((k + 1) * step));
        text += QStringLiteral("<br><span style=\"background-color:%1\">&nbsp;&nbsp;&nbsp;&nbsp;</span>"
                               "<span style=\"background-color:%2\">&nbsp;&nbsp;&nbsp;&nbsp;</span> %3")
                    .arg(QColor::fromRgba(positive_colours[k]).name(), QColor::fromRgba(negative_colours[k]).name(),
                        range);
    }
    text += QStringLiteral("<br><br>")
        + panel_text("The whole grid is the one target area; no cell is masked.");
    // The qt tags make the tool tip treat the text as rich text without guessing, which also lets
    // its long lines wrap.
    return QStringLiteral("<qt>") + text + QStringLiteral("</qt>");
}

#undef CHANGE_PANEL_LOG
