/*
 * Edits the targets of one model in a viewer with a table attached to it. The constructor loads
 * the model's targets as points; picking, import, detection and sphere fitting add more, and the
 * destructor writes the points back. m_storedTargets links point ids to the targets they came
 * from, so that untouched ones go back as the same objects. The viewer's pointAdded signal drives
 * the tool that fits a sphere around a picked point, so it is disconnected while stored, imported
 * or fitted points are added by code.
 */
#include "TargetEditDialog.h"

#include "ModelViewerNavigationToolbar.h"
#include "ModelViewerTableWidget.h"
#include "ParsePointListDialog.h"
#include "QFileDialogEx.h"
#include "TargetDiametersListDialog.h"
#include "W5Widgets.h"
#include "zk_widgets_log.h"

#include "ui_TargetEditDialog.h"

#include <zk_algorithms/features/spheres_detector.hpp>
#include <zk_algorithms/features/targets_detector.hpp>

#include <zk_utils/release_assert.hpp>
#include <zk_utils/scope_guard.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/ReplacingFile.h>
#include <W5Core/Stopwatch.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/Preprocessing.h>
#include <W5Db/WorkspaceManager.h>

#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTextStream>

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace {

// Null when there is no model or it is not a grid. The import takes null as "no bounds to check";
// the detection handlers assert against it, as their buttons are hidden for items that are not
// grids.
GridPointCloud* ted_grid_of(ModelItem* item)
{
    return qobject_cast<GridPointCloud*>(item->getModel());
}

// A label as one field of the target list file: the reader splits lines at white space and commas.
QString ted_exported_label(const QString& label)
{
    // Each separator becomes one underscore and runs are not merged: "Wall 3, left" gives
    // "Wall_3__left". An empty label is written as "Target", since a missing field would shift the
    // coordinates by one column.
    static const QRegularExpression separators(QStringLiteral("[\\s,]"));
    QString out = label;
    out.replace(separators, QStringLiteral("_"));
    return out.isEmpty() ? QStringLiteral("Target") : out;
}

// The sphere diameter in metres, or none when the user cancels.
std::optional<double> ted_ask_sphere_diameter(QWidget* parent, const QString& label)
{
    // On cancel getDouble() still returns a number, so only ok tells a cancelled dialog from an
    // accepted 0.145.
    bool ok = false;
    const double diameter
        = QInputDialog::getDouble(parent, TargetEditDialog::tr("Input sphere diameter"), label, 0.145, 0.1, 100.0, 3, &ok);
    return ok ? std::optional<double>(diameter) : std::nullopt;
}

// Decides whether a stored target can go back untouched. The stored target is turned into a
// ModelPoint first, so that both grid positions have been through the same conversion. The 3D
// position is compared without tolerance, so even a tiny change counts as an edit.
bool ted_same_as_stored(const ModelViewer::ModelPoint& point, const Model::TargetPoint& stored)
{
    const ModelViewer::ModelPoint shown(stored);
    return point.coordinates == stored.position && point.grid_coordinates == shown.grid_coordinates
        && point.label == stored.name;
}

} // namespace

// Neither item nor manager may be null, and item must outlive the dialog because the destructor
// still writes to it. The type matters only for grid point clouds; other items get the control
// point set-up, with the detection tools hidden.
TargetEditDialog::TargetEditDialog(ModelItem* item, zk::WorkspaceManager* manager, TargetType type, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
    , HelpAvailable(this)
    , m_ui(std::make_unique<Ui::TargetEditDialog>())
    , m_item(item)
    , m_workspaceManager(manager)
{
    m_ui->setupUi(this);
    m_ui->findSphereTooltipLabel->hide();
    setWindowTitle(tr("Targets editor - %1").arg(item->objectName()));

    m_modelViewer = new ModelViewer(this);
    m_modelViewer->setObjectName(QStringLiteral("modelViewer"));
    m_ui->modelViewerLayout->addWidget(m_modelViewer);

    m_ui->tableReferencePoints->setViewerAndItemModel(m_modelViewer, manager->projectHierarchy());
    // The toggled slot only reports later changes, so the table is given the button's initial
    // state here.
    m_ui->tableReferencePoints->useGlobalCoordinates(m_ui->radioGlobalCoordinates->isChecked());
    m_ui->modelViewerNavigationToolbar->setModelViewer(m_modelViewer);
    m_ui->splitter->setStretchFactor(0, 1);
    m_ui->splitter->setStretchFactor(1, 0);

    // Forget the stored target of a point once the point is gone: its id may be given to a new one.
    connect(m_modelViewer, &ModelViewer::pointRemoved, this,
        [this](const ModelViewer::ModelPoint& point) { m_storedTargets.erase(point.id); });
    connect(m_modelViewer, &ModelViewer::pointsCleared, this, [this] { m_storedTargets.clear(); });

    m_modelViewer->setModel(item);
    if (Model* model = item->getModel()) {
        // A copy: adding points must not see the list change under it.
        const auto stored = model->targets();
        for (const auto& target : stored)
            addStoredTarget(target);
    }
    // Only now, so that the stored targets are not taken as sphere seeds.
    connectPointAdded(true);

    const bool grid = qobject_cast<GridPointCloudItem*>(item) != nullptr;
    if (!grid || type == ControlPoints) {
        m_helpSection = QStringLiteral("ManageControlPoints");
        hideCircularTargetsDetection(true);
        hideSphericalTargetsDetection(true);
        m_ui->navigationToolbarSeparator->hide();
        return;
    }
    switch (type) {
    case SphericalTargets:
        m_helpSection = QStringLiteral("ManageSphericalTargets");
        hideCircularTargetsDetection(true);
        hideSphericalTargetsDetection(false);
        break;
    case CircularTargets:
        m_helpSection = QStringLiteral("ManageCircularTargets");
        hideCircularTargetsDetection(false);
        hideSphericalTargetsDetection(true);
        break;
    case AllTargets:
        m_helpSection = QStringLiteral("TargetsEditor");
        hideCircularTargetsDetection(false);
        hideSphericalTargetsDetection(false);
        break;
    default:
        m_helpSection = QStringLiteral("");
        hideCircularTargetsDetection(false);
        hideSphericalTargetsDetection(false);
        break;
    }
}

// The write-back depends on destruction, not on accepting or rejecting, so edits are kept however
// the dialog is closed. The viewer is a child widget that is deleted after this body has run, so
// its points can still be read.
TargetEditDialog::~TargetEditDialog()
{
    writeTargetsBack();
}

QString TargetEditDialog::helpSection() const
{
    return m_helpSection;
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored. Skipping them keeps a size the user has chosen.
void TargetEditDialog::showEvent(QShowEvent* event)
{
    if (!event->spontaneous())
        W5Widgets::centerResizeWidget(this, 0.95);
}

// A plain switch, not a counter: in nested use, the inner call with true would reconnect the
// signal for the outer block too. Qt::UniqueConnection makes a repeated connect do nothing;
// without it one picked point would be handled twice.
void TargetEditDialog::connectPointAdded(bool connected)
{
    if (connected)
        connect(m_modelViewer, &ModelViewer::pointAdded, this, &TargetEditDialog::onModelPointAdded, Qt::UniqueConnection);
    else
        disconnect(m_modelViewer, &ModelViewer::pointAdded, this, &TargetEditDialog::onModelPointAdded);
}

// The point's id is known only after it was added, so it is read from the end of the viewer's
// list. Callers keep pointAdded disconnected meanwhile.
void TargetEditDialog::addStoredTarget(const std::shared_ptr<Model::TargetPoint>& target)
{
    m_modelViewer->addModelPoint(ModelViewer::ModelPoint(*target));
    if (!m_modelViewer->getPoints().empty())
        m_storedTargets[m_modelViewer->getPoints().back().id] = target;
}

void TargetEditDialog::hideCircularTargetsDetection(bool hide)
{
    m_ui->buttonFindTargets->setVisible(!hide);
}

void TargetEditDialog::hideSphericalTargetsDetection(bool hide)
{
    m_ui->findSphereTargetsButton->setVisible(!hide);
    m_ui->sphericalTargetAroundPointButton->setVisible(!hide);
    // The hint belongs to the tool that fits around a point, so it shows only while that button is
    // both offered and checked.
    m_ui->findSphereTooltipLabel->setVisible(!hide && m_ui->sphericalTargetAroundPointButton->isChecked());
}

// Returns the name itself when it is free, otherwise the first free numbered form: with "P1" and
// "P1 (1)" in the model's target list, "P1" gives "P1 (2)". Without a model there is nothing to
// compare with and the name comes back unchanged.
QString TargetEditDialog::uniqueTargetName(const QString& name) const
{
    const Model* model = m_item->getModel();
    if (model == nullptr)
        return name;
    const auto taken = [model](const QString& candidate) {
        return std::any_of(model->targets().begin(), model->targets().end(),
            [&](const std::shared_ptr<Model::TargetPoint>& t) { return t && t->name == candidate; });
    };
    QString candidate = name;
    for (int counter = 1; taken(candidate); ++counter)
        candidate = QStringLiteral("%1 (%2)").arg(name).arg(counter);
    return candidate;
}

void TargetEditDialog::on_buttonFindTargets_clicked()
{
    TargetDiametersListDialog diametersDialog(this);
    if (diametersDialog.exec() != QDialog::Accepted)
        return;
    const std::vector<float> diameters = diametersDialog.diameters();

    GridPointCloud* grid = ted_grid_of(m_item);
    ZK_RELEASE_ASSERT(grid, zk::utils::assertion_kind::assertion);

    zk::features::targets_detector::parameters params;
    const PreprocessingSettings defaults = PreprocessingSettingsHub::instance().getDefaultSettings(grid);
    // The default settings are read before the fields below are assigned, so the scan, the
    // diameters and the colour layer chosen here have the last word.
    zk::features::targets_detector::read_parameters(defaults.targetDetectorParameters, params);
    params.cloud = grid;
    params.diameters = diameters;
    params.colorIndex = m_modelViewer->currentColorLayer();

    // Marks where the new targets will start: with 5 stored and 3 found, the loop at the end adds
    // indices 5 to 7.
    const std::size_t before = grid->targets().size();
    tl::expected<void, std::error_code> found;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The guard restores the cursor even if process() leaves by an exception.
        const zk::utils::scope_guard restore([] { QApplication::restoreOverrideCursor(); });
        zk::features::targets_detector detector;
        found = detector.process(params);
    }
    // On failure the points in the table stay as they are, and the user is told through the log
    // without a message box.
    if (!found) {
        const QString text = QStringLiteral("Targets detection for %1 failed with error: %2")
                                 .arg(m_item->objectName(), QString::fromStdString(found.error().message()));
        ZKW_LOG(info, text);
        ZKW_LOG(user_info, text);
        return;
    }
    // The detector has appended its targets to the stored ones and unloaded the scan. They join the
    // points of the table, so that what was picked, imported or removed here is kept.
    grid->load();
    const auto stored = grid->targets();
    connectPointAdded(false);
    for (std::size_t i = std::min(before, stored.size()); i < stored.size(); ++i)
        addStoredTarget(stored[i]);
    connectPointAdded(true);
}

void TargetEditDialog::on_findSphereTargetsButton_clicked()
{
    // The tool must be off before the results are added at the end. pointAdded stays connected
    // here, so with the tool on each detected sphere would be removed again and used as a seed. It
    // also stays off when the user cancels.
    m_ui->sphericalTargetAroundPointButton->setChecked(false);
    const std::optional<double> diameter
        = ted_ask_sphere_diameter(this, tr("Please input the diameter of the spheres that you want to detect, in meters: "));
    if (!diameter)
        return;
    GridPointCloud* grid = ted_grid_of(m_item);
    ZK_RELEASE_ASSERT(grid, zk::utils::assertion_kind::assertion);

    auto* progress = new QProgressDialog(this, Qt::WindowStaysOnTopHint);
    progress->setObjectName(QStringLiteral("sphereDetectionProgress"));
    // A null button removes the cancel button; nothing in this method reacts to a cancel.
    progress->setCancelButton(nullptr);
    progress->setLabelText(tr("Detecting spherical targets..."));
    progress->setWindowTitle(tr("Sphere detection"));
    progress->setMinimumWidth(W5Widgets::scaleH(400));
    progress->setModal(true);
    progress->show();

    zk::features::spheres_detector detector;
    connect(&detector, &zk::features::spheres_detector::progress_changed, progress, &QProgressDialog::setValue);
    W5Stopwatch stopwatch;
    stopwatch.start();
    detector.process({ grid, static_cast<float>(*diameter), false });
    stopwatch.stop();
    // Closed before the message box opens, because this window is modal and asks to stay on top.
    delete progress;

    const QString message = tr("Detected %1 spherical targets.\nAvg sphere fit error: %2.\nElapsed time: %3")
                                .arg(detector.result_spheres().size())
                                .arg(UnitsOfMeasure::instance()->format_length_suf_localized(detector.avg_spheres_fit_error()))
                                .arg(stopwatch.elapsedTimeString());
    ZKW_LOG(info, message);
    ZKW_LOG(user_info, message);
    QMessageBox::information(nullptr, tr("Spherical targets detected"), message);

    // These points get no entry in m_storedTargets, so writeTargetsBack() makes new targets from
    // them.
    for (const auto& target : detector.targets_from_spheres())
        m_modelViewer->addModelPoint(ModelViewer::ModelPoint(*target));
}

// With the sphere tool on, turns an added point into the seed of a fit. The point is removed
// before the diameter is asked for, so a cancelled or failed fit leaves nothing behind in the
// list.
void TargetEditDialog::onModelPointAdded(const ModelViewer::ModelPoint& point)
{
    if (!m_ui->sphericalTargetAroundPointButton->isChecked())
        return;
    // The signal's point lives in the viewer's list, which the removal changes.
    const ModelViewer::ModelPoint picked = point;
    m_modelViewer->removePoint(picked.id);
    onFitSphereTargetToPoint(picked);
}

// The picked point only supplies the grid cell to search around and the label for the name; what
// joins the list is the centre of the fitted sphere. The diameter is asked for again with each
// seed.
void TargetEditDialog::onFitSphereTargetToPoint(const ModelViewer::ModelPoint& point)
{
    const std::optional<double> diameter
        = ted_ask_sphere_diameter(this, tr("Please input the diameter of the sphere that you want to detect, in meters: "));
    if (!diameter)
        return;
    GridPointCloud* grid = ted_grid_of(m_item);
    ZK_RELEASE_ASSERT(grid, zk::utils::assertion_kind::assertion);

    zk::features::spheres_detector detector;
    // The casts cut off the fraction: a pick at x = 120.7 searches around cell 120.
    if (!detector.detect_sphere_at_point({ grid, static_cast<float>(*diameter), false },
            static_cast<int>(point.grid_coordinates.x()), static_cast<int>(point.grid_coordinates.y()))) {
        QMessageBox::warning(this, tr("No sphere was found."),
            tr("No sphere with the specified diameter was found in the neighborhood of the selected point."));
        return;
    }
    const zk::features::spheres_detector::result_sphere& sphere = detector.result_spheres().front();
    Model::TargetPoint target;
    target.position = sphere.center.cast<double>();
    // The image position is the middle of the sphere's bounding box: x from 100 to 120 gives 110.
    target.imagePosition = Eigen::Vector2d((sphere.bbox_min.x() + sphere.bbox_max.x()) * 0.5,
        (sphere.bbox_min.y() + sphere.bbox_max.y()) * 0.5);
    target.quality = 1.0f;
    target.weight = 1.0f;
    target.name = tr("Spherical target %1").arg(point.label);
    ZKW_LOG(info, fmt::format("Sphere fitted with centre {} {} {}", target.position.x(), target.position.y(),
                      target.position.z()));

    // The tool is still on here. If connected, the new centre would itself be taken as a seed,
    // removed, and followed by another question for a diameter, again after each successful fit.
    connectPointAdded(false);
    m_modelViewer->addModelPoint(ModelViewer::ModelPoint(target));
    connectPointAdded(true);

    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const QString message = tr("\"%1\" has been added to the target list.\nSphere diameter: %2\nPoints that lie on "
                               "the sphere: %3\nAvg fit error: %4.")
                                .arg(target.name, units->format_length_suf_localized(*diameter))
                                .arg(sphere.support_point_indices.size())
                                .arg(units->format_length_suf_localized(sphere.fit_error));
    ZKW_LOG(info, message);
    QMessageBox::information(this, tr("Sphere target found"), message);
}

void TargetEditDialog::on_buttonSelectAll_clicked()
{
    m_ui->tableReferencePoints->selectAll();
}

void TargetEditDialog::on_buttonImportList_clicked()
{
    const QString fileName = QFileDialogEx::getOpenFileName(this, tr("Load Targets"), QString(), tr("Text file (*.txt)"));
    ParsePointListDialog::coordinates_info info;
    const std::vector<AbsolutePoint> points
        = ParsePointListDialog::readPointListFromFile(this, fileName, info, ParsePointListDialog::Label_XYZ_ImageXY);
    if (points.empty())
        return;
    // The button decides how the numbers are read. Points hold local coordinates, so a global
    // position is converted first, unless there is no model to convert with.
    const bool local = m_ui->radioLocalCoordinates->isChecked();
    const W5Entity* entity = m_item->getModel();
    const GridPointCloud* grid = ted_grid_of(m_item);
    // Imported points are targets, not sphere seeds, whatever the fit tool says.
    connectPointAdded(false);
    for (const AbsolutePoint& imported : points) {
        ModelViewer::ModelPoint point;
        point.label = uniqueTargetName(imported.label);
        point.coordinates
            = local || entity == nullptr ? imported.point : entity->safeGlobalToLocal(imported.point);
        const QPointF cell = imported.imagePoint;
        // (0, 0) is what the reader gives for a line without image position. A cell that is not a
        // number or lies outside the grid is no grid position either; the viewer then finds the cell
        // from the coordinates.
        const bool usable = std::isfinite(cell.x()) && std::isfinite(cell.y())
            && !(qFuzzyIsNull(cell.x()) && qFuzzyIsNull(cell.y()))
            && (grid == nullptr
                || (cell.x() >= 0.0 && cell.x() < grid->getWidth() && cell.y() >= 0.0 && cell.y() < grid->getHeight()));
        // The upper bounds are exclusive: in a grid 1000 cells wide x = 999.5 is kept and x = 1000
        // is not. A position such as (0, 12) is kept too, since only two zeros together mean that
        // it is missing.
        if (usable)
            point.grid_coordinates = cell;
        m_modelViewer->addModelPoint(point);
    }
    connectPointAdded(true);
}

// Writes one line per point with label, x, y, z and the grid position, the field order the import
// asks its reader for. The lines do not record whether the coordinates are local or global, so the
// same button must be chosen when the list is imported again.
void TargetEditDialog::on_buttonExportList_clicked()
{
    const std::vector<ModelViewer::ModelPoint>& points = m_modelViewer->getPoints();
    if (points.empty()) {
        QMessageBox::warning(this, tr("Export targets"), tr("There are no targets to export."));
        return;
    }
    ZKW_LOG(info, tr("Exporting targets..."));
    ZKW_LOG(user_info, tr("Exporting targets..."));
    const QString fileName
        = QFileDialogEx::getSaveFileName(this, tr("Export Targets"), QString(), tr("Text file (*.txt)"));
    if (fileName.isEmpty())
        return;
    // The previous file stays until the whole list is written.
    ReplacingFile file(fileName);
    if (!file.open(true)) {
        const QString text = tr("The targets could not be written to %1: %2").arg(fileName, file.errorString());
        ZKW_LOG(error, text);
        QMessageBox::warning(this, tr("Export targets"), text);
        return;
    }
    const bool local = m_ui->radioLocalCoordinates->isChecked();
    // With 17 significant digits the text reads back as exactly the same double.
    const auto coordinate = [](double v) { return QString::number(v, 'g', 17); };
    const auto cell = [](double v) { return QString::number(v, 'g', 6); };
    QTextStream out(&file.device());
    for (const ModelViewer::ModelPoint& p : points) {
        const Eigen::Vector3d& xyz = local ? p.coordinates : p.global_coordinates;
        // All six values go into one arg() call, which replaces them in a single pass. With
        // chained calls, a "%2" inside a label would be taken for a placeholder.
        out << QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                   .arg(ted_exported_label(p.label), coordinate(xyz.x()), coordinate(xyz.y()), coordinate(xyz.z()),
                       cell(p.grid_coordinates.x()), cell(p.grid_coordinates.y()));
    }
    // The stream buffers its output, so a write error may show only after the flush. The status is
    // tested before commit(), so that a list with a failed write does not replace the previous
    // file.
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        const QString text = tr("The targets could not be written to %1: %2").arg(fileName, file.errorString());
        ZKW_LOG(error, text);
        QMessageBox::warning(this, tr("Export targets"), text);
        return;
    }
    const QString done = tr("Points correctly written to %1").arg(fileName);
    ZKW_LOG(info, done);
    ZKW_LOG(user_info, done);
}

void TargetEditDialog::on_buttonRemovePoint_clicked()
{
    // selectedRows() returns only rows that are selected across all their columns.
    QModelIndexList rows = m_ui->tableReferencePoints->selectionModel()->selectedRows();
    if (!rows.isEmpty())
        m_ui->tableReferencePoints->removeRows(rows);
}

void TargetEditDialog::on_radioGlobalCoordinates_toggled(bool checked)
{
    // Changes the table only; import and export look at the local coordinates button themselves
    // when they run.
    m_ui->tableReferencePoints->useGlobalCoordinates(checked);
}

// Rebuilds the model's target list from the viewer's points, in the viewer's order. A point
// without a stored target becomes a new one, an untouched point gives back its stored object, and
// an edited point gives a changed copy. Targets whose points were removed are dropped because
// nothing carries them over.
void TargetEditDialog::writeTargetsBack()
{
    Model* model = m_item->getModel();
    if (model != nullptr) {
        std::vector<std::shared_ptr<Model::TargetPoint>> targets;
        targets.reserve(m_modelViewer->getPoints().size());
        for (const ModelViewer::ModelPoint& point : m_modelViewer->getPoints()) {
            const auto stored = m_storedTargets.find(point.id);
            if (stored == m_storedTargets.end()) {
                targets.push_back(std::make_shared<Model::TargetPoint>(point.toTargetPoint()));
            } else if (ted_same_as_stored(point, *stored->second)) {
                targets.push_back(stored->second);
            } else {
                // Edited in the table or given a label by the viewer: the other fields stay.
                auto edited = std::make_shared<Model::TargetPoint>(*stored->second);
                // The stored object itself is left alone: changed in place, it would still compare
                // equal below and the edit would not be saved.
                const Model::TargetPoint shown = point.toTargetPoint();
                edited->position = shown.position;
                edited->imagePosition = shown.imagePosition;
                edited->name = shown.name;
                targets.push_back(std::move(edited));
            }
        }
        // Shared pointers compare by address, so the lists are equal only if they hold the same
        // objects in the same order. A session without changes therefore writes no XML, while one
        // added, edited or removed target is enough to save.
        if (targets != model->targets()) {
            model->targets() = std::move(targets);
            if (!model->saveXML())
                ZKW_LOG(user_error, tr("The targets of %1 could not be saved.").arg(m_item->objectName()));
        }
        // Unloading comes after the save, and also happens when nothing had to be saved.
        model->unload();
    }
    m_item->updateProperties();
    m_item->unload();
}
