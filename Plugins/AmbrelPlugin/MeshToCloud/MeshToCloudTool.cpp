#include "MeshToCloudTool.h"

#include "MeshToCloudToolForm.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/File.h>
#include <W5Core/ColorType.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Object.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/FolderName.h>
#include <W5Core/PointCloud.h>
#include <W5Core/QtUtils.h>
#include <W5Core/Trajectory.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/Units.h>

#include <zk_algorithms/filtering/point_clusterer.hpp>
#include <zk_algorithms/meshing/blue_noise_sampler.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <zk_utils/log_source.hpp>
#include <zk_utils/release_assert.hpp>

#include "AmbrelCommands.h"
#include "QFileDialogEx.h"
#include "TreeItemsPickerDialog.h"
#include "W5Widgets.h"
#include "WaitDialog.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QToolBox>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#define MESH_TOOL_LOG(level, ...)                                                                            \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)
#define MESH_TOOL_LOG_FOR_USER(level, ...)                                                                   \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;

const bool mesh_to_cloud_registered = [] {
    RecipyWindowFactory::instance().creators()[RecipeWindow::ReferenceMapFromMesh]
        = [] { return new MeshToCloudTool(); };
    return true;
}();

void logInfo(const QString& text)
{
    MESH_TOOL_LOG(log_level::info, "{}", text);
    MESH_TOOL_LOG_FOR_USER(log_level::user_info, "{}", text);
}

void logWarning(const QString& text)
{
    MESH_TOOL_LOG(log_level::warning, "{}", text);
    MESH_TOOL_LOG_FOR_USER(log_level::user_warning, "{}", text);
}

void logError(const QString& text)
{
    MESH_TOOL_LOG(log_level::error, "{}", text);
    MESH_TOOL_LOG_FOR_USER(log_level::user_error, "{}", text);
}

const QString kNoLayer = QStringLiteral("(None)");

bool isRgb(const ColorType& layer)
{
    return layer.getNumChannels() == 3 && layer.getElementType() == ColorType::UInt8;
}

// An RGB copy of a layer of one or three channels, each value mapped from the layer's range to
// 0..255 (one channel gives grey levels); null for another channel count or without data.
std::unique_ptr<ColorType> rgbCopy(const ColorType& layer, const QString& name, std::uint32_t count)
{
    const int channels = layer.getNumChannels();
    if (channels != 1 && channels != 3)
        return nullptr;
    auto copy = std::make_unique<ColorType>(name, QStringLiteral("3b"));
    copy->setDataSemantics(ColorType::Color);
    if (layer.getNumPoints() < count || !copy->allocateData(count))
        return nullptr;
    auto* out = static_cast<std::uint8_t*>(copy->readData());
    if (!out)
        return nullptr;
    const double lo = layer.getMinValue();
    const double range = layer.getMaxValue() - lo;
    for (std::uint32_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c) {
            const double v = layer.cast<double>(i, channels == 1 ? 0 : c);
            const double t = range > 0.0 && std::isfinite(v) ? std::clamp((v - lo) / range, 0.0, 1.0) : 0.0;
            out[3 * std::size_t(i) + c] = static_cast<std::uint8_t>(std::lround(t * 255.0));
        }
    return copy;
}

// A length spin box shown in the current unit, its value kept as the same length.
void showInCurrentUnit(QDoubleSpinBox* box)
{
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const QVariant factor = box->property("lumora_length_factor");
    const double metres = box->value() * (factor.isValid() ? factor.toDouble() : 1.0);
    const QSignalBlocker blocker(box);
    units->updateUnitOfMeasure_length(box);
    box->setValue(units->metersToCurr(metres));
}

double metres(const QDoubleSpinBox* box)
{
    return UnitsOfMeasure::instance()->currToMeters(box->value());
}

// The sampler and the density leveller write clouds without a name of their own: the project and
// the panel would show them nameless. They take their file's name, kept in the cloud's description.
void nameAfterFile(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!item->name().isEmpty() || !cloud)
        return;
    item->setName(QFileInfo(cloud->getFilePath()).completeBaseName());
    cloud->saveXML();
}

} // namespace

MeshToCloudTool::MeshToCloudTool(QWidget* parent)
    : IBaseRecipyWidget(parent)
    , HelpAvailable(this)
    , ui(std::make_unique<Ui::MeshToCloudTool>())
{
    ui->setupUi(this);

    if (Lum3Controller* controller = Lum3Controller::instance()) {
        workspaceManager = controller->workspaceManager();
        treeModel = workspaceManager ? workspaceManager->projectHierarchy() : nullptr;
        mainWindow = qobject_cast<HostMainWindow*>(controller->mainWindow(0));
    }

    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    connect(units, &UnitsOfMeasure::unitsOfMeasureChanged, this, &MeshToCloudTool::updateUnitsOfMeasure);
    if (units->metersToCurr(1.0) != 1.0)
        updateUnitsOfMeasure();

    connect(ui->helpButton, &QPushButton::clicked, this, [this] { openHelp(); });
    connect(ui->closeButton, &QPushButton::clicked, this, [this] { hideMe(); });
    connect(ui->convertButton, &QPushButton::clicked, this, &MeshToCloudTool::convertButton_clicked);
    connect(ui->annotatePointsButton, &QToolButton::toggled, this,
        &MeshToCloudTool::annotatePointsButton_toggled);
    connect(ui->clearLastPointButton, &QToolButton::clicked, this,
        &MeshToCloudTool::clearLastPointButton_clicked);
    connect(ui->removeSelectedScanButton, &QPushButton::clicked, this,
        &MeshToCloudTool::removeSelectedScanButton_clicked);
    connect(ui->mergeScansButton, &QPushButton::clicked, this, &MeshToCloudTool::mergeScansButton_clicked);
    connect(ui->auto_annotate_button, &QPushButton::clicked, this, &MeshToCloudTool::auto_annotate_clicked);
    connect(ui->add_scan_button, &QPushButton::clicked, this, &MeshToCloudTool::add_scan_button_clicked);
    connect(ui->scansToMergeListWidget, &QListWidget::currentRowChanged, this,
        [this](int row) { ui->removeSelectedScanButton->setEnabled(row >= 0); });
    connect(ui->annotate_automatically_radio, &QRadioButton::toggled, this,
        [this](bool checked) { ui->annotate_automatically_group->setEnabled(checked); });
    connect(ui->annotate_manually_radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (!checked && ui->annotatePointsButton->isChecked())
            ui->annotatePointsButton->setChecked(false);
        ui->annotate_manually_group->setEnabled(checked);
    });

    connect(ui->exportToEnrichedPlyButton, &QPushButton::clicked, this,
        &MeshToCloudTool::exportToEnrichedPlyButton_clicked);

    ui->annotate_instructions_label->hide();
    clearScansToMerge();
    clearMesh();
    setInputCloud(nullptr);
    ui->toolbox->setCurrentWidget(ui->single_cloud_page);
}

MeshToCloudTool::~MeshToCloudTool() = default;

QString MeshToCloudTool::helpSection() const
{
    return QStringLiteral("MeshToCloudTool");
}

TriangleMeshesItem* MeshToCloudTool::inputMesh() const
{
    return meshItem.data();
}

UnstructuredPointCloudItem* MeshToCloudTool::inputCloud() const
{
    return cloudItem.data();
}

QStringList MeshToCloudTool::scansToMerge() const
{
    QStringList paths;
    for (int row = 0; row < ui->scansToMergeListWidget->count(); ++row)
        paths << ui->scansToMergeListWidget->item(row)->data(Qt::UserRole).toString();
    return paths;
}

void MeshToCloudTool::clearMesh()
{
    meshItem = nullptr;
    ui->inputMeshLineEdit->clear();
    ui->convertButton->setEnabled(false);
}

bool MeshToCloudTool::itemAccepted()
{
    if (!workspaceManager || !workspaceManager->projectSelectionModel())
        return false;
    bool taken = false;
    QWidget* page = ui->toolbox->currentWidget();
    for (TreeItem* item : workspaceManager->projectSelectionModel()->selectedItems()) {
        if (!item || !item->getObject())
            continue;
        if (page == ui->mesh_to_cloud_page) {
            auto* mesh = qobject_cast<TriangleMeshesItem*>(item);
            if (!mesh)
                continue;
            meshItem = mesh;
            ui->inputMeshLineEdit->setText(mesh->name());
            ui->convertButton->setEnabled(true);
            clearScansToMerge();
            setInputCloud(nullptr);
            return true;
        }
        auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(item);
        if (!cloud)
            continue;
        if (page == ui->merge_clouds_page) {
            add_scan_for_merging(cloud);
            clearMesh();
            setInputCloud(nullptr);
            taken = true;
        } else if (page == ui->single_cloud_page) {
            setInputCloud(cloud);
            clearScansToMerge();
            clearMesh();
            return true;
        }
    }
    return taken;
}

void MeshToCloudTool::recipyWindowClosing()
{
    clearMesh();
    clearScansToMerge();
    setInputCloud(nullptr);
}

void MeshToCloudTool::add_scan_button_clicked()
{
    if (!treeModel)
        return;
    TreeItemsPickerDialog picker(treeModel,
        QStringList { QString::fromLatin1(UnstructuredPointCloudItem::staticMetaObject.className()) }, true,
        {}, {}, false, this);
    if (picker.exec() != QDialog::Accepted)
        return;
    if (auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(picker.pickedItem()))
        add_scan_for_merging(cloud);
}

void MeshToCloudTool::add_scan_for_merging(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (!cloud)
        return;
    const QString path = cloud->getFilePath();
    if (_cloudsToMerge.contains(path))
        return;
    auto* entry = new QListWidgetItem(cloud->objectName());
    entry->setData(Qt::UserRole, path);
    ui->scansToMergeListWidget->addItem(entry);
    _cloudsToMerge.insert(path);
    ui->mergeScansButton->setEnabled(true);
}

void MeshToCloudTool::removeSelectedScanButton_clicked()
{
    if (ui->scansToMergeListWidget->count() > 0 && ui->scansToMergeListWidget->currentRow() >= 0)
        remove_scan_for_merging(ui->scansToMergeListWidget->currentRow());
}

void MeshToCloudTool::remove_scan_for_merging(int row)
{
    if (row < 0 || row >= ui->scansToMergeListWidget->count())
        return;
    QListWidgetItem* entry = ui->scansToMergeListWidget->takeItem(row);
    const QString path = entry->data(Qt::UserRole).toString();
    ZK_RELEASE_ASSERT(_cloudsToMerge.contains(path), zk::utils::assertion_kind::assertion);
    _cloudsToMerge.remove(path);
    delete entry;
    if (ui->scansToMergeListWidget->count() == 0) {
        ui->removeSelectedScanButton->setEnabled(false);
        ui->mergeScansButton->setEnabled(false);
    }
}

void MeshToCloudTool::clearScansToMerge()
{
    ui->scansToMergeListWidget->clear();
    _cloudsToMerge.clear();
    ui->removeSelectedScanButton->setEnabled(false);
    ui->mergeScansButton->setEnabled(false);
}

void MeshToCloudTool::setInputCloud(UnstructuredPointCloudItem* item)
{
    cloudItem = item;
    ui->inputCloudLineEdit->setText(item ? item->name() : QString());
    const bool inSurvey = item && qobject_cast<AmbrelSurveyItem*>(item->parentItem());
    ui->annotate_group->setEnabled(item != nullptr);
    ui->annotate_automatically_radio->setEnabled(inSurvey);
    if (inSurvey) {
        ui->annotate_automatically_radio->setChecked(true);
        ui->annotatePointsButton->setChecked(false);
    } else {
        ui->annotate_manually_radio->setChecked(true);
    }
    ui->annotate_automatically_group->setEnabled(inSurvey);
    ui->annotate_manually_group->setEnabled(!inSurvey);
    ui->notes_label->hide();
    ui->notes_label->clear();
    ui->annotate_instructions_label->setText(
        tr("Double-click in the 3D scene to annotate a trajectory point on the cloud."));
    ui->annotatePointsButton->setChecked(false);
    updateTrajectoryPointsCount();
}

void MeshToCloudTool::updateTrajectoryPointsCount()
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    const std::size_t count = cloud ? cloud->targets().size() : 0;
    ui->trajectory_points_label->setText(QString::number(count));
    ui->clearLastPointButton->setEnabled(count > 0);
    ui->exportToEnrichedPlyButton->setEnabled(count > 0);
}

void MeshToCloudTool::updateUnitsOfMeasure()
{
    showInCurrentUnit(ui->samplingStepSpinBox);
    showInCurrentUnit(ui->mergeScansSamplingStepSpinBox);
    showInCurrentUnit(ui->offsetSpinBox);
}

std::int32_t MeshToCloudTool::monteCarloSampleCount(double area, double step)
{
    if (!(step > 0.0) || !(area > 0.0))
        return 0;
    const double count = std::floor(area / (step * step));
    if (!(count < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(count);
}

std::set<std::string> MeshToCloudTool::colorsInCommon(const std::vector<QStringList>& layerNames)
{
    std::set<std::string> common;
    if (layerNames.empty())
        return common;
    for (const QString& name : layerNames.front())
        common.insert(name.toStdString());
    for (std::size_t i = 1; i < layerNames.size(); ++i) {
        std::set<std::string> next;
        for (const QString& name : layerNames[i])
            if (common.count(name.toStdString()))
                next.insert(name.toStdString());
        common.swap(next);
    }
    return common;
}

void MeshToCloudTool::convertButton_clicked()
{
    if (!meshItem || !treeModel)
        return;
    TriangleMeshes* mesh = meshItem->getTriangleMeshes();
    if (!mesh || !meshItem->load())
        return;
    zk::meshing::blue_noise_sampler sampler;
    zk::meshing::blue_noise_sampler::parameters parameters;
    const double step = metres(ui->samplingStepSpinBox);
    parameters.mesh = mesh;
    parameters.radius = static_cast<float>(step);
    if (ui->monteCarloButton->isChecked()) {
        parameters.sampling_method = 0;
        parameters.number_of_samples = monteCarloSampleCount(mesh->computeArea(), step);
    } else {
        parameters.sampling_method = 1;
        parameters.number_of_samples = 1000000;
    }
    sampler.set_parameters(parameters);

    const QString path = W5File::makeAbsoluteUniqueLocation(
        zk_application::instance()->getFolderPath(W5::PointClouds, QString()),
        W5File::getBasename(mesh->getFilePath()) + QStringLiteral("_sampled.rup"));

    QProgressDialog progress;
    progress.setWindowTitle(tr("Mesh sampling"));
    progress.setLabelText(tr("Converting the mesh in a point cloud. Please wait..."));
    progress.setRange(0, 100);
    // The sampler runs on this thread: a progress window takes events (the Cancel click among them)
    // while it shows a new value only when it is modal and has been shown by a value, which a
    // minimum duration of zero makes the first one.
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    connect(
        &sampler, &zk::meshing::blue_noise_sampler::progress_changed, &progress, &QProgressDialog::setValue);
    connect(&progress, &QProgressDialog::canceled, &sampler, &zk::meshing::blue_noise_sampler::cancel);
    WaitDialog busy(QString(), this);
    progress.show();
    if (!sampler.sample_to_cloud_and_save(path))
        return;
    progress.hide();

    auto* sampled = qobject_cast<UnstructuredPointCloudItem*>(treeModel->addModel(path));
    if (!sampled) {
        logWarning(tr("The sampled cloud \"%1\" could not be added to the project.").arg(path));
        return;
    }
    nameAfterFile(sampled);
    setInputCloud(sampled);
    ui->notes_label->setText(
        tr("The mesh has been converted into a point cloud. It is now possible to proceed to the "
           "reference map creation."));
    ui->notes_label->show();
    ui->annotate_instructions_label->setText(ui->annotate_instructions_label->text() + QLatin1Char(' ')
        + tr("You can load both the mesh and the cloud for an easier annotation."));
    ui->toolbox->setCurrentWidget(ui->single_cloud_page);
}

void MeshToCloudTool::mergeScansButton_clicked()
{
    if (_cloudsToMerge.isEmpty() || !treeModel)
        return;
    ZK_RELEASE_ASSERT(
        _cloudsToMerge.count() == ui->scansToMergeListWidget->count(), zk::utils::assertion_kind::assertion);
    zk_application* application = zk_application::instance();
    const QString output = QFileDialogEx::getSaveFileName(QApplication::activeWindow(),
        tr("Save merged cloud"), application->getFolderPath(W5::PointClouds, QString()),
        application->getFilterString({ UnstructuredPointCloud::fileFilterName() }, false, true));
    if (output.isEmpty())
        return;

    std::vector<UnstructuredPointCloud*> clouds;
    QStringList files;
    bool yesToAll = false;
    for (const QString& path : _cloudsToMerge) {
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(treeModel->findModelByFilename(path));
        if (!item || !item->getUpc())
            continue;
        W5Widgets::askToSaveIfModified_unload(item, tr("Merge scans"), yesToAll);
        clouds.push_back(item->getUpc());
        files << path;
    }
    if (clouds.empty()) {
        logWarning(tr("None of the listed scans is in the project any more."));
        return;
    }
    std::vector<QStringList> layerNames;
    for (UnstructuredPointCloud* cloud : clouds)
        layerNames.push_back(cloud->getColorNames());
    const std::set<std::string> common = colorsInCommon(layerNames);
    if (common.empty()) {
        QMessageBox::warning(nullptr, tr("No colors in common"),
            tr("The listed scans cannot be merged because they do not have any color layer in common. Please "
               "try to "
               "compute the normals or the confidence of the clouds."));
        return;
    }

    const double cell = metres(ui->mergeScansSamplingStepSpinBox);
    QProgressDialog progress(
        tr("Leveling 3D density of %1 cloud(s). The resulting clouds will have one point every "
           "%2 at most.")
            .arg(clouds.size())
            .arg(UnitsOfMeasure::instance()->format_length_suf_localized(cell)),
        tr("Cancel"), 0, 100, QApplication::activeWindow());
    progress.setWindowTitle(tr("Uniforming 3D density"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumWidth(W5Widgets::scaleH(400));
    zk::filters::point_clusterer clusterer;
    connect(&clusterer, &W5Thread::updateProgress, &progress, &QProgressDialog::setValue);
    connect(&progress, &QProgressDialog::canceled, &clusterer, &zk::filters::point_clusterer::cancel);
    progress.show();
    const std::unordered_set<std::string> layers(common.begin(), common.end());
    clusterer.level_3d_density(
        files, output, cell, layers, zk::filters::point_clusterer::sampling_strategy(1));
    // Closing a progress dialog reports a cancel; hiding it does not.
    progress.hide();
    if (clusterer.was_canceled()) {
        QMessageBox::warning(nullptr, tr("Process canceled"), tr("Point clusterer was canceled by the user"));
        return;
    }
    if (!QFileInfo::exists(output))
        return;

    auto* merged = qobject_cast<UnstructuredPointCloudItem*>(treeModel->addModel(output));
    UnstructuredPointCloud* mergedCloud = merged ? merged->getUpc() : nullptr;
    if (!mergedCloud) {
        logWarning(tr("The merged cloud \"%1\" could not be added to the project.").arg(output));
        return;
    }
    nameAfterFile(merged);
    for (std::size_t j = 0; j < clouds.size(); ++j) {
        auto target = std::make_shared<Model::TargetPoint>();
        target->position
            = mergedCloud->safeGlobalToLocal(clouds[j]->safeLocalToGlobal(Eigen::Vector3d::Zero()));
        target->name = tr("Scan origin %1").arg(j + 1);
        mergedCloud->targets().push_back(target);
    }
    mergedCloud->saveXML();
    merged->updateTargetItems(false, Qt::Unchecked);
    merged->save();
    setInputCloud(merged);
    ui->notes_label->setText(
        tr("The scans have been merged into a single point cloud. It is now possible to proceed "
           "to the reference map creation."));
    ui->notes_label->show();
    ui->toolbox->setCurrentWidget(ui->single_cloud_page);
    logInfo(tr("%1 clouds have been clustered correctly into the reference map \"%2\".")
                .arg(clouds.size())
                .arg(output));
}

void MeshToCloudTool::auto_annotate_clicked()
{
    if (!cloudItem)
        return;
    if (annotateAlongTrajectory(cloudItem, 5.0))
        updateTrajectoryPointsCount();
    refreshView();
}

bool MeshToCloudTool::annotateAlongTrajectory(UnstructuredPointCloudItem* item, double spacing)
{
    auto* survey = item ? qobject_cast<AmbrelSurveyItem*>(item->parentItem()) : nullptr;
    AmbrelTrajectoryItem* trajectoryItem = survey ? survey->trajectoryFlythrough(item) : nullptr;
    Flythrough* flythrough = trajectoryItem ? trajectoryItem->getFlythrough() : nullptr;
    Trajectory* trajectory = flythrough ? flythrough->trajectory() : nullptr;
    UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
    if (!trajectory || !cloud || !(spacing > 0.0))
        return false;
    const double length = trajectory->length;
    // The path's measured length may fall a rounding short of a whole number of spacings.
    const double end = length + 1e-9 * std::max(1.0, length);
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Counted by steps, so that summing the spacing does not drift past the trajectory's end.
    for (std::int64_t k = 0; std::isfinite(length) && length >= 0.0 && k * spacing <= end; ++k) {
        const double d = k * spacing;
        auto target = std::make_shared<Model::TargetPoint>();
        // The samples lie in the flythrough's frame, the targets in the cloud's.
        target->position = cloud->safeGlobalToLocal(
            flythrough->safeLocalToGlobal(trajectory->interpolateLength(d).position));
        target->name = tr("Trajectory point at %1").arg(units->format_length_suf_localized(d));
        cloud->targets().push_back(target);
    }
    cloud->saveXML();
    item->updateTargetItems(true, Qt::Checked);
    item->save();
    return true;
}

void MeshToCloudTool::annotatePointsButton_toggled(bool checked)
{
    ui->annotate_instructions_label->setVisible(checked);
    zk::graphics::gl_widget* scene = mainWindow ? mainWindow->glScene() : nullptr;
    zk::graphics::manipulator_3d* manipulator = scene ? scene->manipulator() : nullptr;
    if (!manipulator)
        return;
    if (checked)
        connect(manipulator, &zk::graphics::manipulator_3d::item3d_point_double_clicked, this,
            &MeshToCloudTool::item3DpointDoubleClicked, Qt::UniqueConnection);
    else
        disconnect(manipulator, &zk::graphics::manipulator_3d::item3d_point_double_clicked, this,
            &MeshToCloudTool::item3DpointDoubleClicked);
}

void MeshToCloudTool::item3DpointDoubleClicked(const zk::graphics::item_3d_query_result& result, QMouseEvent*)
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    if (!cloud)
        return;
    Eigen::Vector3d position;
    if (result.item && result.item == cloudItem.data()) {
        if (result.element_index < 0
            || static_cast<std::uint32_t>(result.element_index) >= cloud->getNumPoints()
            || !cloud->points()) {
            logWarning(tr("The picked point is not a point of the cloud \"%1\".").arg(cloudItem->name()));
            return;
        }
        const float* p = cloud->points() + 3 * static_cast<std::size_t>(result.element_index);
        position = Eigen::Vector3d(p[0], p[1], p[2]);
    } else if (result.item && meshItem && result.item == static_cast<TreeItem*>(meshItem.data())) {
        // Targets are in the cloud's own frame, whatever the mesh's pose.
        position = cloud->safeGlobalToLocal(result.point);
    } else {
        logWarning(tr("Please double-click on the cloud \"%1\" to annotate trajectory points.")
                       .arg(cloudItem->name()));
        return;
    }
    if (ui->applyOffsetCheckBox->isChecked())
        position.z() += metres(ui->offsetSpinBox);
    auto target = std::make_shared<Model::TargetPoint>();
    target->position = position;
    target->name = tr("Trajectory point %1").arg(cloud->targets().size() + 1);
    cloud->targets().push_back(target);
    cloud->saveXML();
    cloudItem->updateTargetItems(true, Qt::Checked);
    refreshView();
    updateTrajectoryPointsCount();
}

void MeshToCloudTool::clearLastPointButton_clicked()
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    if (!cloud || cloud->targets().empty())
        return;
    const QString name = cloud->targets().back()->name;
    cloud->targets().pop_back();
    cloud->saveXML();
    cloudItem->updateTargetItems(false, Qt::Unchecked);
    refreshView();
    updateTrajectoryPointsCount();
    logInfo(tr("\"%1\" correctly removed.").arg(name));
}

void MeshToCloudTool::refreshView()
{
    if (mainWindow)
        mainWindow->updateGlScene();
}

QStringList MeshToCloudTool::colorLayerChoices(QStringList names)
{
    for (const QString& preferred : { layername::REFLECTANCE, layername::RGB, layername::COLOR }) {
        const auto found = std::find_if(names.begin(), names.end(),
            [&](const QString& name) { return name.compare(preferred, Qt::CaseInsensitive) == 0; });
        if (found != names.end()) {
            const QString name = *found;
            names.erase(found);
            names.prepend(name);
        }
    }
    names.append(kNoLayer);
    return names;
}

void MeshToCloudTool::exportToEnrichedPlyButton_clicked()
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    if (!cloud || cloud->targets().empty())
        return;
    const QString title = tr("Prepare reference map");
    if (!cloud->findColor(layername::INCLINATION)) {
        QMessageBox::warning(mainWindow, tr("Normals missing"),
            tr("The selected cloud cannot be exported for AMBREL because its normals are missing. Please "
               "compute the normals first."),
            QMessageBox::Ok);
        return;
    }

    const QStringList choices = colorLayerChoices(cloud->getColorNames());
    bool chosen = false;
    const QString choice
        = QInputDialog::getItem(mainWindow, title, tr("Choose a color layer"), choices, 0, false, &chosen);
    if (!chosen)
        return;

    QString layerName;
    LayerAction action = LayerAction::None;
    const auto ask = [&](const QString& question) {
        return QMessageBox::question(mainWindow, title, question,
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    };
    if (choice == kNoLayer) {
        const auto answer = ask(tr("Do you want to generate a black color layer?\n\nAMBREL Desktop version 2.0 "
                                   "and older is unable to load clouds without a color layer."));
        if (answer == QMessageBox::Cancel)
            return;
        if (answer == QMessageBox::Yes)
            action = LayerAction::GenerateBlack;
    } else {
        layerName = choice;
        const ColorType* layer = cloud->findColor(layerName);
        ZK_RELEASE_ASSERT(layer != nullptr, zk::utils::assertion_kind::assertion);
        if (!isRgb(*layer)) {
            const auto answer = ask(tr("Do you want to convert the color layer to the RGB format?\n\nAMBREL "
                                       "Desktop version 2.0 and older is unable to load clouds without a color "
                                       "layer in the RGB format."));
            if (answer == QMessageBox::Cancel)
                return;
            if (answer == QMessageBox::Yes)
                action = LayerAction::ConvertToRgb;
        }
    }

    QString startFolder;
    zk::ExtensionSystem* extensions
        = zk_application::instance() ? zk_application::instance()->extension_system() : nullptr;
    const QList<IAmbrelCommandsFactory*> factories
        = extensions ? extensions->getObjects<IAmbrelCommandsFactory>() : QList<IAmbrelCommandsFactory*> {};
    IAmbrelCommandsFactory* commands_factory = factories.isEmpty() ? nullptr : factories.front();
    ZK_RELEASE_ASSERT(commands_factory != nullptr, zk::utils::assertion_kind::assertion);
    if (IAmbrelCommands* commands = commands_factory->commands()) {
        const QString workspace = commands->lastWorkspaceFolder();
        QDir exports(workspace);
        if (!workspace.isNull() && exports.cd(QStringLiteral("exports"))) {
            exports.cd(QStringLiteral("maps"));
            startFolder = exports.canonicalPath();
        }
    }
    if (startFolder.isEmpty())
        startFolder = zk_application::instance()->getFolderPath(W5::Exchange, QString());

    const QString path = QFileDialogEx::getSaveFileName(mainWindow, title, startFolder, QStringLiteral("*.ply"));
    if (path.isEmpty())
        return;
    exportEnrichedPly(path, layerName, action);
}

QString MeshToCloudTool::addExportLayer(const QString& layerName, LayerAction action)
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    if (!cloud || !cloudItem->load())
        return {};
    const std::uint32_t count = cloud->getNumPoints();
    std::unique_ptr<ColorType> made;
    if (action == LayerAction::ConvertToRgb) {
        ColorType* layer = cloud->findColor(layerName);
        if (!layer || (layer->getNumChannels() != 1 && layer->getNumChannels() != 3)) {
            logError(tr("The color layer cannot be converted to RGB."));
            return {};
        }
        if (cloud->computeColorMinMax(layer, Model::NOT_DRAWABLE))
            made = rgbCopy(*layer, layerName + QStringLiteral("_RGB"), count);
        if (!made) {
            logError(tr("Error while converting the color layer."));
            return {};
        }
    } else {
        made = std::make_unique<ColorType>(QStringLiteral("Black_RGB"), QStringLiteral("3b"));
        made->setDataSemantics(ColorType::Color);
        if (!made->allocateData(count)) {
            logError(tr("Error while converting the color layer."));
            return {};
        }
        made->clear();
    }
    ColorType* added = cloud->addColor(made.release());
    added->setPathName(cloud->getSubfolderPath());
    if (!added->writeData(QString())) {
        // A layer without its data file would be described by the next save of the cloud.
        cloud->removeColor(added);
        logError(tr("Error while saving the converted layer."));
        return {};
    }
    const QString name = added->getColorName();
    cloudItem->updateProperties();
    cloudItem->save();
    refreshView();
    return name;
}

bool MeshToCloudTool::exportEnrichedPly(QString path, QString layerName, LayerAction action)
{
    UnstructuredPointCloud* cloud = cloudItem ? cloudItem->getUpc() : nullptr;
    if (!cloud || path.isEmpty())
        return false;
    const QString title = tr("Prepare reference map");
    // The file dialog's filter does not add the suffix, and another one would choose another writer.
    if (W5File::getLastSuffix(path).compare(QStringLiteral("ply"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".ply");

    if (action != LayerAction::None) {
        const ShowWait wait(tr("Generating color layer..."), mainWindow);
        layerName = addExportLayer(layerName, action);
        if (layerName.isEmpty())
            return false;
    }

    W5Widgets::askToSaveIfModified_unload(cloudItem, title);

    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(cloud->getFilePath()));
    auto* copy = qobject_cast<UnstructuredPointCloud*>(object.get());
    if (!copy || !copy->load()) {
        logError(tr("Cannot load in memory the data for exporting %1").arg(path));
        return false;
    }

    QVariantMap options;
    options.insert(QStringLiteral("ShowDialog"), false);
    bool done = false;
    if (!layerName.isNull()) {
        const int index = copy->getColorIndex(layerName);
        if (index < 0) {
            // Only in memory, never saved with the cloud: the copy read from its file lacks it.
            logError(tr("The color layer \"%1\" is not saved with the cloud.").arg(layerName));
            copy->unload();
            cloudItem->load();
            return false;
        }
        options.insert(QStringLiteral("ColorIndex"), index);
        options.insert(QStringLiteral("ExportColor"), true);
        options.insert(QStringLiteral("PreferredColor"), layerName);
    } else {
        options.insert(QStringLiteral("ExportColor"), false);
    }
    options.insert(QStringLiteral("ExportNormals"), true);
    options.insert(QStringLiteral("StorageMode"), 1);
    options.insert(QStringLiteral("ExportGlobalCoordinates"), true);
    options.insert(QStringLiteral("EnrichedPLYforAmbrel"), true);

    zk_application* app = zk_application::instance();
    FileFilterName filter;
    if (!app->findFirstExportFilterBySuffix(W5File::getLastSuffix(path), filter)) {
        logWarning(tr("Cannot export cloud to \"%1\".").arg(path));
    } else {
        done = app->exportObject(copy, path, filter.getFullDescription(), nullptr, options);
        if (!done)
            logWarning(tr("Cannot export cloud to \"%1\".").arg(path));
    }
    copy->unload();
    cloudItem->load();
    if (done)
        logInfo(tr("The reference map was exported to \"%1\".").arg(path));
    return done;
}
