// The floor layers of the survey editor panel: the layer page, creation, editing with its elevation
// rules, removal, and the blueprints of the layers.
#include "AmbrelSurveyEditor.h"

#include "AmbrelSurveyEditorPrivate.h"

#include <W5MainWindow/Commands.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_math/constants.hpp>

#include "AutoresizableStackedWidget.h"
#include "DoubleAdaptedLineEdit.h"
#include "TripletCoordinatesWidget.h"

#include <QtCore/QTimer>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QTreeWidget>

#include <cmath>

using survey_editor::tr;
using zk::utils::logging::log_level;

namespace {

constexpr double layer_tolerance = zk::math::constants<double>::ZERO_TOLERANCE;

void offer_layer_button(QWidget* button, bool offered)
{
    button->setVisible(offered);
    button->setEnabled(offered);
}

double to_display(double metres)
{
    return UnitsOfMeasure::instance()->metersToCurr(metres);
}

ProjectCommands* project_commands()
{
    Lum3Controller* controller = Lum3Controller::instance();
    return controller ? controller->projectCommands() : nullptr;
}

} // namespace


bool AmbrelSurveyEditor::selectedLayer(bool selected, AmbrelSurveyLayerItem* layer)
{
    const QList<AmbrelSurveyLayerItem*> layers
        = _surveyItemPtr ? _surveyItemPtr->layers() : QList<AmbrelSurveyLayerItem*> {};
    if (!selected) {
        ui.layerNameLabel->setText(QStringLiteral("---"));
        ui.blueprintResolutionLabel->setText(QStringLiteral("---"));
        ui.blueprintSizeLabel->setText(QStringLiteral("---"));
        for (AmbrelSurveyLayerItem* item : layers)
            item->set_editing(false);
        refreshView();
        return false;
    }
    ui.stackedWidget->setCurrentWidget(ui.layerPage);
    OrthoblueprintItem* blueprint
        = layer && !layer->is_default() && _surveyItemPtr ? _surveyItemPtr->blueprint(layer) : nullptr;
    Orthophoto* picture = blueprint ? blueprint->getOrthophoto() : nullptr;
    ui.layerNameLabel->setText(layer ? layer->name() : QStringLiteral("---"));
    if (picture) {
        UnitsOfMeasure* units = UnitsOfMeasure::instance();
        const double ppm
            = picture->getWidthMeters() > 0.0 ? picture->getImageWidth() / picture->getWidthMeters() : 0.0;
        ui.blueprintResolutionLabel->setText(tr("%1 px/m (%2 x %3)")
                                                 .arg(ppm)
                                                 .arg(picture->getImageWidth())
                                                 .arg(picture->getImageHeight()));
        ui.blueprintSizeLabel->setText(QStringLiteral("%1 x %2").arg(
            units->format_length_suf_localized(picture->getWidthMeters()),
            units->format_length_suf_localized(picture->getHeightMeters())));
    } else {
        ui.blueprintResolutionLabel->setText(QStringLiteral("---"));
        ui.blueprintSizeLabel->setText(QStringLiteral("---"));
    }
    const bool hasClouds = _surveyItemPtr && !_surveyItemPtr->clouds().isEmpty();
    const bool editable = layer && !layer->is_default();
    offer_layer_button(ui.editLayerButton, editable);
    offer_layer_button(ui.removeLayerButton, editable);
    offer_layer_button(ui.autoGenerateButton, layer && hasClouds);
    offer_layer_button(ui.manualBlueprintGenerationButton, editable && hasClouds);
    offer_layer_button(ui.exportXRayOrthoButton, blueprint);
    offer_layer_button(ui.editBlueprintButton, blueprint);
    offer_layer_button(ui.deleteBlueprintButton, blueprint);
    for (AmbrelSurveyLayerItem* item : layers)
        item->set_editing(item == layer);
    refreshView();
    return true;
}

void AmbrelSurveyEditor::addLayer_clicked()
{
    // A survey deleted elsewhere while its page is shown leaves the panel unbound, not broken.
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current = currentLayerSelection();
    AmbrelSurveyLayerItem* created = _surveyItemPtr->createLayer();
    if (!created || !created->getLayer())
        return;
    AmbrelSurveyLayer* layer = created->getLayer();
    AmbrelSurveyLayer* below = current && !current->is_default() ? current->getLayer() : nullptr;
    if (!below) {
        if (AmbrelSurvey* survey = _surveyItemPtr->getSurvey())
            layer->setBox(survey->getLocalBoundingBox());
    } else {
        layer->setOrigin(below->origin());
        layer->setSize(below->size());
        layer->setElevation(below->elevation() + below->ceiling());
        layer->setCeiling(below->ceiling());
    }
    insertLayerNode(nullptr, created, true);
    ui.editLayerButton->click();
    created->update_material();
    _surveyItemPtr->setModifiedAttributes();
}

void AmbrelSurveyEditor::editLayer_clicked()
{
    finishLayerEdit(false);
    AmbrelSurveyLayerItem* layer = currentLayerSelection();
    if (!layer || layer->is_default())
        return;
    // A survey deleted elsewhere while its page is shown leaves the panel unbound, not broken.
    if (!_surveyItemPtr)
        return;
    SURVEY_EDITOR_PRECONDITION(m_backup_layer == nullptr);
    SURVEY_EDITOR_PRECONDITION(_main_window != nullptr);
    AmbrelSurveyLayer* edited = layer->getLayer();
    SURVEY_EDITOR_PRECONDITION(edited != nullptr);

    ui.editedLayerLine->setText(layer->has_custom_name() ? layer->name() : QString());
    ui.editedLayerLine->setPlaceholderText(tr("Layer %1").arg(layer->index()));
    ui.layersStackedWidget->setCurrentWidget(ui.layersSettingsPage);
    ui.floorElevationLine->setValue(to_display(edited->elevation()));
    ui.ceilingHeightLine->setValue(to_display(edited->ceiling()));
    ui.ceilingElevationLine->setValue(to_display(edited->ceiling() + edited->elevation()));
    ui.ceilingHeightLine->setEnabled(false);
    ui.lockCeilingButton->setChecked(true);
    ui.widthLine->setValue(to_display(edited->size().x()));
    ui.heightLine->setValue(to_display(edited->size().y()));

    Eigen::Vector3d origin(edited->origin().x(), edited->origin().y(), 0.0);
    if (AmbrelSurvey* survey = _surveyItemPtr->getSurvey())
        origin = survey->safeLocalToGlobal(origin);
    if (UCSItem* ucs = survey_editor::project_model(_main_window)->get_current_ucs(); ucs && ucs->getUCS())
        origin = ucs->getUCS()->safeGlobalToLocal(origin);
    ui.layerOriginTripletWidget->setXYZ(to_display(origin.x()), to_display(origin.y()), 0.0);

    ui.surveyDropWidget->setEnabled(false);
    ui.originGroup->setEnabled(false);
    ui.surveyItemTree->setEnabled(false);
    ui.previewLayerButton->hide();

    auto* backup = new AmbrelSurveyLayer(edited->index());
    backup->setElevation(edited->elevation());
    backup->setCeiling(edited->ceiling());
    backup->setSize(edited->size());
    backup->setOrigin(edited->origin());
    m_backup_layer = backup;

    layer->set_editing(true);
    layer->update_material();
    refreshView();
    // Once the page is laid out, its Apply and Cancel row is scrolled into the panel.
    QTimer::singleShot(0, this, [this] {
        if (m_backup_layer)
            ui.scrollArea->ensureWidgetVisible(ui.saveLayerButton);
    });
}

bool AmbrelSurveyEditor::isEditedLayer(const AmbrelSurveyLayerItem* layer) const
{
    return m_backup_layer && layer && !layer->is_default() && layer->index() == m_backup_layer->index()
        && layer->getLayer();
}

void AmbrelSurveyEditor::layerGeometryChanged(AmbrelSurveyLayerItem* layer, bool markModified)
{
    layer->update_material();
    if (markModified && _surveyItemPtr)
        _surveyItemPtr->setModifiedAttributes();
    refreshView();
}

void AmbrelSurveyEditor::layerFloor_changed()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    const double v = ui.floorElevationLine->actualValue();
    if (ui.lockCeilingButton->isChecked()) {
        ui.ceilingElevationLine->setValue(to_display(layer->ceiling() + v));
    } else {
        double ceiling = layer->elevation() + layer->ceiling();
        if (ceiling - v < layer_tolerance) {
            ceiling = v + layer_tolerance;
            ui.ceilingElevationLine->setValue(to_display(ceiling));
        }
        layer->setCeiling(ceiling - v);
        ui.ceilingHeightLine->setValue(to_display(ceiling - v));
    }
    layer->setElevation(v);
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerThickness_changed()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item) || ui.lockCeilingButton->isChecked())
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    double v = ui.ceilingHeightLine->actualValue();
    if (v < layer_tolerance) {
        v = layer_tolerance;
        ui.ceilingHeightLine->setValue(to_display(v));
    }
    layer->setCeiling(v);
    ui.ceilingElevationLine->setValue(to_display(v + layer->elevation()));
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerCeiling_changed()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    const double v = ui.ceilingElevationLine->actualValue();
    if (ui.lockCeilingButton->isChecked()) {
        layer->setElevation(v - layer->ceiling());
        ui.floorElevationLine->setValue(to_display(layer->elevation()));
    } else {
        if (v - layer->elevation() < layer_tolerance) {
            layer->setElevation(v - layer_tolerance);
            ui.floorElevationLine->setValue(to_display(layer->elevation()));
        }
        layer->setCeiling(v - layer->elevation());
        ui.ceilingHeightLine->setValue(to_display(layer->ceiling()));
    }
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerWidthChanged()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    layer->setSize(Eigen::Vector2d(ui.widthLine->actualValue(), layer->size().y()));
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerHeightChanged()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    layer->setSize(Eigen::Vector2d(layer->size().x(), ui.heightLine->actualValue()));
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerWidthReset()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    layer->setSize(Eigen::Vector2d(m_backup_layer->size().x(), layer->size().y()));
    // The field shows what the layer now has, not the value typed last.
    ui.widthLine->setValue(to_display(layer->size().x()));
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerHeightReset()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    layer->setSize(Eigen::Vector2d(layer->size().x(), m_backup_layer->size().y()));
    ui.heightLine->setValue(to_display(layer->size().y()));
    layerGeometryChanged(item, true);
}

void AmbrelSurveyEditor::layerOriginChanged()
{
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (!isEditedLayer(item))
        return;
    // A survey deleted elsewhere while its page is shown leaves the panel unbound, not broken.
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayer* layer = item->getLayer();
    SURVEY_EDITOR_PRECONDITION(layer != nullptr);
    SURVEY_EDITOR_PRECONDITION(_main_window != nullptr);
    Eigen::Vector3d point = ui.layerOriginTripletWidget->actualXYZ();
    if (UCSItem* ucs = survey_editor::project_model(_main_window)->get_current_ucs(); ucs && ucs->getUCS())
        point = ucs->getUCS()->safeLocalToGlobal(point);
    if (AmbrelSurvey* survey = _surveyItemPtr->getSurvey())
        point = survey->safeGlobalToLocal(point);
    layer->setOrigin(point.head<2>());
    layerGeometryChanged(item, false);
}

bool AmbrelSurveyEditor::finishLayerEdit(bool save)
{
    if (!m_backup_layer) {
        ui.layersStackedWidget->setCurrentWidget(ui.layersButtonsPage);
        ui.surveyDropWidget->setEnabled(true);
        ui.originGroup->setEnabled(true);
        ui.surveyItemTree->setEnabled(true);
        return true;
    }
    AmbrelSurveyLayerItem* item = currentLayerSelection();
    if (isEditedLayer(item)) {
        AmbrelSurveyLayer* layer = item->getLayer();
        AmbrelSurveyLayer* backup = m_backup_layer;
        const bool changed = std::abs(layer->elevation() - backup->elevation()) > layer_tolerance
            || std::abs(layer->ceiling() - backup->ceiling()) > layer_tolerance
            || std::abs(layer->size().x() - backup->size().x()) > layer_tolerance
            || std::abs(layer->size().y() - backup->size().y()) > layer_tolerance
            || std::abs(layer->origin().x() - backup->origin().x()) > layer_tolerance
            || std::abs(layer->origin().y() - backup->origin().y()) > layer_tolerance;
        bool edited = changed;
        if (save) {
            if (changed && item->blueprint_id() != 0) {
                QMessageBox box(QMessageBox::Warning, tr("Edit layer"),
                    tr("The blueprint associated to the current layer will be reset.\n\nDo you want to save the "
                       "changes?"),
                    QMessageBox::NoButton, this);
                QPushButton* yes = box.addButton(tr("Yes"), QMessageBox::DestructiveRole);
                QPushButton* no = box.addButton(QMessageBox::No);
                box.addButton(QMessageBox::Cancel);
                box.exec();
                if (box.clickedButton() == yes)
                    removeLayerBlueprint(item);
                else if (box.clickedButton() == no)
                    save = false;
                else
                    return false;
            }
        }
        item->set_editing(false);
        if (save) {
            // No name of its own (the field left empty or holding its placeholder): the layer item
            // takes its default name again, which is how the project tree tells it has none.
            const QString text = ui.editedLayerLine->text();
            const QString name = text.isEmpty() || text == ui.editedLayerLine->placeholderText()
                ? QCoreApplication::translate("AmbrelSurveyLayerItem", "Layer %1").arg(item->index())
                : text;
            edited = edited || name != item->name();
            item->setName(name);
        } else {
            layer->setElevation(backup->elevation());
            layer->setCeiling(backup->ceiling());
            layer->setSize(backup->size());
            layer->setOrigin(backup->origin());
            item->update_material();
        }
        // A form left as it was opened changes nothing in the survey.
        if (_surveyItemPtr && edited)
            _surveyItemPtr->setModifiedAttributes();
    }
    ui.editedLayerLine->clear();
    ui.editedLayerLine->setPlaceholderText(QString());
    ui.layersStackedWidget->setCurrentWidget(ui.layersButtonsPage);
    ui.surveyDropWidget->setEnabled(true);
    ui.originGroup->setEnabled(true);
    ui.surveyItemTree->setEnabled(true);
    ui.pickCeilingButton->setChecked(false);
    ui.pickFloorButton->setChecked(false);
    ui.lockCeilingButton->setChecked(true);
    delete m_backup_layer.data();
    m_backup_layer = nullptr;
    // The page of the current node is shown again, with the layer's new name.
    QTreeWidgetItem* shown = _currentNode;
    if (shown && item && shown->data(0, Qt::UserRole).toInt() == static_cast<int>(SurveyNodeKind::Layer))
        shown->setText(0, item->name());
    _currentNode = nullptr;
    deselectedNode(shown);
    surveyItemTree_selectionChanged();
    return true;
}

void AmbrelSurveyEditor::removeLayer_clicked()
{
    // A survey deleted elsewhere while its page is shown leaves the panel unbound, not broken.
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* layer = currentLayerSelection();
    if (!layer || layer->is_default())
        return;
    if (layer->blueprint_id() != 0) {
        QMessageBox box(QMessageBox::Warning, tr("Delete layer"),
            tr("Do you want to delete the layer %1 and its associated blueprint?\n\nThis action cannot be undone.")
                .arg(layer->name()),
            QMessageBox::NoButton, this);
        QPushButton* remove = box.addButton(tr("Delete"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        box.exec();
        if (box.clickedButton() != remove)
            return;
        removeLayerBlueprint(layer);
    }
    const int index = layer->index();
    dropNode(SurveyNodeKind::Layer, index);
    _surveyItemPtr->removeLayer(index);
    _surveyItemPtr->setModifiedAttributes();
}

void AmbrelSurveyEditor::removeLayerBlueprint(AmbrelSurveyLayerItem* layer)
{
    if (!layer || !_surveyItemPtr)
        return;
    if (OrthoblueprintItem* blueprint = _surveyItemPtr->blueprint(layer)) {
        blueprint->setLockState(false);
        if (ProjectCommands* commands = project_commands())
            commands->removeItems(QList<TreeItem*> { blueprint }, true);
    }
    layer->set_blueprint_id(0);
}

void AmbrelSurveyEditor::generateLayerBlueprint(AmbrelSurveyLayerItem* layer, double resolution)
{
    Lum3Controller* controller = Lum3Controller::instance();
    SURVEY_EDITOR_PRECONDITION(_main_window != nullptr);
    const quint32 id = controller && controller->modelCommands()
        ? controller->modelCommands()->generate_blueprint(_surveyItemPtr, layer, resolution)
        : 0;
    if (!_surveyItemPtr)
        return;
    if (id != 0) {
        auto* blueprint = qobject_cast<OrthoblueprintItem*>(survey_editor::project_model(_main_window)->findItemByID(id));
        SURVEY_EDITOR_ASSERT(blueprint != nullptr);
        blueprint->setLockState(true);
        // The old blueprint goes only now that its replacement exists.
        if (layer->blueprint_id() != 0 && layer->blueprint_id() != id)
            removeLayerBlueprint(layer);
        layer->set_blueprint_id(id);
        _surveyItemPtr->setModifiedAttributes();
    } else {
        const QString text = tr("The blueprint of the layer \"%1\" could not be generated.").arg(layer->name());
        SURVEY_EDITOR_LOG_FOR_USER(log_level::error, "{}", text.toStdString());
    }
    insertLayerNode(nullptr, layer, true);
}

void AmbrelSurveyEditor::autoGenerateBlueprint_clicked()
{
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current_layer = currentLayerSelection();
    if (!current_layer || current_layer->is_default()) {
        current_layer = _surveyItemPtr->createLayer();
        SURVEY_EDITOR_PRECONDITION(current_layer != nullptr);
        if (AmbrelSurvey* survey = _surveyItemPtr->getSurvey(); survey && current_layer->getLayer())
            current_layer->getLayer()->setBox(survey->getLocalBoundingBox());
        _surveyItemPtr->setModifiedAttributes();
    } else {
        if (current_layer->blueprint_id() != 0) {
            const int answer = QMessageBox::question(this, tr("Automatically Generate Blueprint"),
                tr("The layer \"%1\" already contains a blueprint. Do you want to regenerate it?")
                    .arg(current_layer->name()),
                tr("Regenerate"), tr("Cancel"), QString(), 1, -1);
            if (answer != 0)
                return;
        }
        dropNode(SurveyNodeKind::Layer, current_layer->index());
    }
    generateLayerBlueprint(current_layer, 0.0);
}

void AmbrelSurveyEditor::manualBlueprintGeneration_clicked()
{
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current_layer = currentLayerSelection();
    SURVEY_EDITOR_PRECONDITION(current_layer != nullptr && !current_layer->is_default());
    if (current_layer->blueprint_id() != 0) {
        const int answer = QMessageBox::question(this, tr("Automatically Generate Blueprint"),
            tr("The layer \"%1\" already contains a blueprint. Do you want to regenerate it?").arg(current_layer->name()),
            tr("Regenerate"), tr("Cancel"), QString(), 1, -1);
        if (answer != 0)
            return;
    }
    bool accepted = false;
    const double resolution = QInputDialog::getDouble(this, tr("Blueprint Resolution"),
        tr("Choose a resolution for the blueprint [px/m]"), 100.0, 10.0, 500.0, 1, &accepted);
    if (!accepted)
        return;
    dropNode(SurveyNodeKind::Layer, current_layer->index());
    generateLayerBlueprint(current_layer, resolution);
}

void AmbrelSurveyEditor::deleteBlueprint_clicked()
{
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current_layer = currentLayerSelection();
    SURVEY_EDITOR_PRECONDITION(current_layer != nullptr);
    OrthoblueprintItem* blueprint = _surveyItemPtr->blueprint(current_layer);
    if (!blueprint)
        return;
    QMessageBox box(QMessageBox::Warning, tr("Delete blueprint"),
        tr("Do you want to permanently delete the blueprint \"%1\"?\n\nThis action cannot be undone.")
            .arg(blueprint->name()),
        QMessageBox::NoButton, this);
    QPushButton* remove = box.addButton(tr("Delete"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.exec();
    if (box.clickedButton() != remove)
        return;
    dropNode(SurveyNodeKind::Layer, current_layer->index());
    removeLayerBlueprint(current_layer);
    _surveyItemPtr->setModifiedAttributes();
    insertLayerNode(nullptr, current_layer, true);
}

void AmbrelSurveyEditor::editBlueprint_clicked()
{
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current_layer = currentLayerSelection();
    SURVEY_EDITOR_PRECONDITION(current_layer != nullptr);
    OrthoblueprintItem* blueprint = _surveyItemPtr->blueprint(current_layer);
    if (!blueprint)
        return;
    SURVEY_EDITOR_PRECONDITION(_main_window != nullptr);
    survey_editor::project_model(_main_window)->setItemSelection(QList<TreeItem*> { blueprint });
    if (HostMainWindow* host = survey_editor::host_of(_main_window); host && host->recipeWindow())
        host->recipeWindow()->showRecipy(RecipeWindow::OrthophotoEditor);
}

void AmbrelSurveyEditor::exportXrayOrtho_clicked()
{
    if (!_surveyItemPtr)
        return;
    AmbrelSurveyLayerItem* current_layer = currentLayerSelection();
    SURVEY_EDITOR_PRECONDITION(current_layer != nullptr);
    OrthoblueprintItem* blueprint = _surveyItemPtr->blueprint(current_layer);
    auto* source = blueprint ? qobject_cast<Orthoblueprint*>(blueprint->getOrthophoto()) : nullptr;
    if (!source)
        return;
    SURVEY_EDITOR_PRECONDITION(_main_window != nullptr);
    TreeItemModel* model = survey_editor::project_model(_main_window);
    if (TreeItem* copy = model->addItem(new Orthoblueprint(*source), nullptr))
        model->setStandardNameForCopyOf(blueprint->name(), copy);
}
