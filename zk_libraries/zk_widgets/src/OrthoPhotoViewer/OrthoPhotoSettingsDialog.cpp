/*
 * Lets the user edit the settings of one orthophoto and refreshes the view after each edit.
 * Setters fill the widgets from the photo with signals blocked, while user input runs through
 * slots that write m_settings and mark the dialog as modified. Lengths are metres in the settings
 * and the current unit in the spin boxes, converted at that border. Apply and Ok emit
 * saveRequested and leave the writing to its receiver; leaving with unsaved edits reloads
 * m_settings from the photo. The dialog destroys itself after it finishes.
 */
#include "OrthoPhotoSettingsDialog.h"

#include "OrthoPhotoView.h"
#include "UnitsOfMeasureSelector.h"
#include "W5DoubleSpinBox.h"

#include <W5Core/Distance2D.h>
#include <W5Db/Items.h>

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QAction>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

const QString geometry_key = QStringLiteral("OrthoPhotoSettingsDialog/geometry");

int nearest_pixels(double v)
{
    // Rounds halves up, as OrthoPhotoSettings does when applying, so the size shown is the size
    // applied unless a cap steps in: 10.25 m at 50 px/m is 512.5 and gives 513.
    return static_cast<int>(std::floor(v + 0.5));
}

// Sets a widget's value without its signals, restoring their previous blocking state.
template<class W, class F> void quietly(W* w, F&& set)
{
    // Without the block, filling a widget would run its slot and count as a user edit. Restoring
    // the earlier state, and not simply unblocking, keeps an outer block in force.
    const bool was = w->blockSignals(true);
    set(w);
    w->blockSignals(was);
}

W5DoubleSpinBox* length_box(QWidget* parent, const char* name, int decimals, double lo, double hi, double step)
{
    auto box = new W5DoubleSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    // Decimals come first because the spin box rounds its range to the decimals in force; a finer
    // minimum set earlier would be rounded to the default two places.
    box->setDecimals(decimals);
    box->setRange(lo, hi);
    box->setSingleStep(step);
    return box;
}

} // namespace

// The item, view and settings must not be null and must outlive the dialog: it does not own them,
// and its slots use them up to cleanupAfterFinished().
OrthoPhotoSettingsDialog::OrthoPhotoSettingsDialog(OrthophotoItem* item, OrthoPhotoView* view, OrthoPhotoSettings* settings,
    bool resolutionEditable, bool offerToAll, QWidget* parent)
    : QDialog(parent)
    , m_orthophotoItem(item)
    , m_view(view)
    , m_settings(settings)
{
    resize(347, 488);
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    auto top = new QVBoxLayout(this);

    auto viewer = new QGroupBox(tr("Viewer Settings"), this);
    viewer->setObjectName(QStringLiteral("groupBox_2"));
    viewer->setFlat(true);
    auto vg = new QGridLayout(viewer);
    m_showTools = new QCheckBox(tr("Show tools instructions"), viewer);
    m_showTools->setObjectName(QStringLiteral("checkBoxShowToolsInfo"));
    vg->addWidget(m_showTools, 0, 0, 1, 3);
    vg->addWidget(new QLabel(tr("Units of measure"), viewer), 1, 0);
    // The text only holds the place until init() fills in the current units.
    m_unitsLabel = new QLabel(QStringLiteral("m, m^2, m^3"), viewer);
    m_unitsLabel->setObjectName(QStringLiteral("unitsLabel"));
    m_unitsLabel->setFrameShape(QFrame::StyledPanel);
    vg->addWidget(m_unitsLabel, 1, 1);
    m_units = new QPushButton(tr("Change..."), viewer);
    m_units->setObjectName(QStringLiteral("buttonSetUnitsOfMeasure"));
    vg->addWidget(m_units, 1, 2);
    top->addWidget(viewer);

    m_photoGroup = new QGroupBox(tr("Orthophoto Properties"), this);
    m_photoGroup->setObjectName(QStringLiteral("orthophotoGroupBox"));
    m_photoGroup->setFlat(true);
    auto pg = new QGridLayout(m_photoGroup);
    auto swatch = [&](const char* name) {
        auto b = new QPushButton(m_photoGroup);
        b->setObjectName(QLatin1String(name));
        return b;
    };
    pg->addWidget(new QLabel(tr("Background color"), m_photoGroup), 0, 0);
    m_background = swatch("buttonBackgroundColor");
    pg->addWidget(m_background, 0, 1);
    m_foregroundLabel = new QLabel(tr("Foreground color"), m_photoGroup);
    m_foregroundLabel->setObjectName(QStringLiteral("labelForegroundColor"));
    pg->addWidget(m_foregroundLabel, 1, 0);
    m_foreground = swatch("buttonForegroundColor");
    pg->addWidget(m_foreground, 1, 1);
    pg->addWidget(new QLabel(tr("Dimension color"), m_photoGroup), 2, 0);
    m_measure = swatch("buttonMeasureColor");
    pg->addWidget(m_measure, 2, 1);
    pg->addWidget(new QLabel(tr("Draw grid"), m_photoGroup), 3, 0);
    m_gridMode = new QComboBox(m_photoGroup);
    m_gridMode->setObjectName(QStringLiteral("gridModeComboBox"));
    // The order must follow the numbers of Orthophoto::GridMode, as the index is cast to the mode
    // and back.
    m_gridMode->addItems({ tr("None"), tr("Adaptive"), tr("Fixed step") });
    pg->addWidget(m_gridMode, 3, 1);
    m_gridStep = length_box(m_photoGroup, "gridStepSpinBox", 2, 0.01, 100, 1);
    m_gridStep->setValue(1);
    // Only the fixed mode uses a step; setDrawGrid() and the mode slot enable the box when that
    // mode is chosen.
    m_gridStep->setEnabled(false);
    pg->addWidget(m_gridStep, 3, 2);
    pg->addWidget(new QLabel(tr("Grid color"), m_photoGroup), 4, 0);
    m_grid = swatch("buttonGridColor");
    pg->addWidget(m_grid, 4, 1);
    pg->addWidget(new QLabel(tr("Dimension arrow size"), m_photoGroup), 5, 0);
    m_arrowSize = length_box(m_photoGroup, "spinboxArrowSize", 3, 0.01, 9999, 0.1);
    pg->addWidget(m_arrowSize, 5, 1, 1, 2);
    pg->addWidget(new QLabel(tr("Dimension text size"), m_photoGroup), 6, 0);
    m_textSize = length_box(m_photoGroup, "spinboxTextSize", 3, 0.01, 9999, 0.1);
    pg->addWidget(m_textSize, 6, 1, 1, 2);
    m_saveDefault = new QPushButton(tr("Save as default settings"), m_photoGroup);
    m_saveDefault->setObjectName(QStringLiteral("saveDefaultButton"));
    m_saveDefault->setToolTip(tr("Default settings are automatically applied to new orthophotos"));
    m_loadDefault = new QPushButton(tr("Load default settings"), m_photoGroup);
    m_loadDefault->setObjectName(QStringLiteral("loadDefaultButton"));
    pg->addWidget(m_saveDefault, 7, 0);
    pg->addWidget(m_loadDefault, 7, 1, 1, 2);
    top->addWidget(m_photoGroup);

    auto image = new QGroupBox(tr("Orthophoto image properties"), this);
    image->setObjectName(QStringLiteral("groupBox"));
    image->setFlat(true);
    auto ig = new QGridLayout(image);
    ig->addWidget(new QLabel(tr("Resolution"), image), 0, 0);
    m_resolution = length_box(image, "spinBoxResolution", 0, 1, 999999999, 1);
    ig->addWidget(m_resolution, 0, 1);
    ig->addWidget(new QLabel(tr("Photo Size"), image), 1, 0);
    m_photoSize = new QLabel(QStringLiteral("0 x 0"), image);
    m_photoSize->setObjectName(QStringLiteral("labelPhotoSize"));
    ig->addWidget(m_photoSize, 1, 1);
    top->addWidget(image);

    auto row = new QHBoxLayout();
    m_ok = new QToolButton(this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setText(tr("Ok"));
    m_ok->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_apply = new QToolButton(this);
    m_apply->setObjectName(QStringLiteral("applyButton"));
    m_apply->setText(tr("Apply"));
    m_apply->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    row->addStretch();
    row->addWidget(m_ok);
    row->addWidget(m_cancel);
    row->addWidget(m_apply);
    top->addLayout(row);
    // Both actions are created and connected in any case, but the user can reach them only through
    // the menus added when offerToAll is set.
    m_okToAll = new QAction(tr("Ok to all"), this);
    m_okToAll->setObjectName(QStringLiteral("actionOk_to_all"));
    m_okToAll->setToolTip(tr("Apply these settings to all otrhophotos and close this dialog"));
    m_applyToAll = new QAction(tr("Apply to all"), this);
    m_applyToAll->setObjectName(QStringLiteral("actionApply_to_all"));
    m_applyToAll->setToolTip(tr("Apply these settings to all open orthophotos"));
    QWidget::setTabOrder(m_showTools, m_units);
    QWidget* order[] = { m_units, m_background, m_foreground, m_measure, m_gridMode, m_gridStep, m_grid, m_arrowSize,
        m_textSize, m_resolution, m_ok, m_cancel, m_apply };
    // Each call places the second widget after the first, so the chain has to be built from front
    // to back; 13 widgets give 12 pairs.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);

    // Closing destroys the dialog, so it must be created with new and never on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    // These checks come before the first use of the pointers, as the next step already calls into
    // the item.
    ZK_RELEASE_ASSERT(m_orthophotoItem != nullptr, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(view != nullptr, zk::utils::assertion_kind::precondition);
    ZK_RELEASE_ASSERT(m_settings != nullptr, zk::utils::assertion_kind::precondition);
    m_orthophoto = m_orthophotoItem->getOrthophoto();
    ZK_RELEASE_ASSERT(m_orthophoto != nullptr, zk::utils::assertion_kind::postcondition);

    // Follows unit changes made elsewhere in the application too, not just those from this
    // dialog's own button.
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this,
        &OrthoPhotoSettingsDialog::updateUnitsOfMeasure);
    // The lambda fixes the argument. Connected directly, the slot would take the signal's checked
    // state for apply_all.
    connect(m_apply, &QToolButton::clicked, this, [this] { apply_clicked(false); });
    connect(m_applyToAll, &QAction::triggered, this, [this] { apply_clicked(true); });
    connect(m_ok, &QToolButton::clicked, this, [this] { ok_clicked(false); });
    connect(m_okToAll, &QAction::triggered, this, [this] { ok_clicked(true); });
    connect(m_cancel, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonCancel_clicked);
    connect(m_measure, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonMeasureColor_clicked);
    connect(m_grid, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonGridColor_clicked);
    connect(m_units, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonSetUnitsOfMeasure_clicked);
    connect(m_foreground, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonForegroundColor_clicked);
    connect(m_background, &QPushButton::clicked, this, &OrthoPhotoSettingsDialog::buttonBackgroundColor_clicked);
    using spin = void (QDoubleSpinBox::*)(double);
    // The cast picks the overload with a double, since valueChanged also exists with a text
    // argument in Qt 5.
    connect(m_resolution, static_cast<spin>(&QDoubleSpinBox::valueChanged), this,
        &OrthoPhotoSettingsDialog::spinBoxResolution_valueChanged);
    connect(m_arrowSize, static_cast<spin>(&QDoubleSpinBox::valueChanged), this,
        &OrthoPhotoSettingsDialog::spinboxArrowSize_valueChanged);
    connect(m_textSize, static_cast<spin>(&QDoubleSpinBox::valueChanged), this,
        &OrthoPhotoSettingsDialog::spinboxTextSize_valueChanged);
    connect(m_gridStep, static_cast<spin>(&QDoubleSpinBox::valueChanged), this,
        &OrthoPhotoSettingsDialog::gridStepSpinBox_valueChanged);
    connect(m_showTools, &QCheckBox::toggled, this, &OrthoPhotoSettingsDialog::checkBoxShowToolsInfo_toggled);
    connect(m_gridMode, static_cast<void (QComboBox::*)(int)>(&QComboBox::currentIndexChanged), this,
        &OrthoPhotoSettingsDialog::gridModeComboBox_currentIndexChanged);
    connect(m_saveDefault, &QPushButton::clicked, this, [this] { orthophoto_to_defaults(); });
    connect(m_loadDefault, &QPushButton::clicked, this, [this] { defaults_to_orthophoto(); });
    // Ok, Cancel and Escape all end in done(), which emits finished, so the cleanup runs on each
    // of these ways out.
    connect(this, &QDialog::finished, this, &OrthoPhotoSettingsDialog::cleanupAfterFinished);

    m_resolution->setSuffix(QStringLiteral(" px/m"));
    if (!resolutionEditable) {
        m_resolution->setReadOnly(true);
        m_resolution->setEnabled(false);
    }
    if (offerToAll) {
        auto okMenu = new QMenu(this);
        okMenu->addAction(m_okToAll);
        m_ok->setMenu(okMenu);
        // The button itself still acts on this orthophoto alone; just the arrow beside it opens
        // the menu with the action for all.
        m_ok->setPopupMode(QToolButton::MenuButtonPopup);
        auto applyMenu = new QMenu(this);
        applyMenu->addAction(m_applyToAll);
        m_apply->setMenu(applyMenu);
        m_apply->setPopupMode(QToolButton::MenuButtonPopup);
    }
    // Runs after the connections are made, which is harmless to the modified state because the
    // setters block the widgets' signals.
    init();
    restoreDialogGeometry();
}

void OrthoPhotoSettingsDialog::init()
{
    auto blueprint = qobject_cast<Orthoblueprint*>(m_orthophoto);
    // Hides the colour button for photos that are no blueprint; buttonForegroundColor_clicked()
    // asserts a blueprint and relies on this.
    m_foreground->setVisible(blueprint != nullptr);
    m_foregroundLabel->setVisible(blueprint != nullptr);
    if (blueprint) {
        setWindowTitle(tr("X-Ray settings"));
        m_photoGroup->setTitle(tr("X-Ray Properties"));
        setForegroudColorIcon(blueprint->foregroundColor());
    } else {
        setWindowTitle(tr("Orthophoto Settings"));
        m_photoGroup->setTitle(tr("Orthophoto Properties"));
        setForegroudColorIcon(m_settings->foreground_color());
    }
    // The values come from the photo and not from m_settings, so the dialog opens on what is
    // really stored. Exceptions are the instructions flag and the foreground of a plain photo.
    setMeasureColor(m_orthophoto->measureColor());
    setGridColor(m_orthophoto->grid_color());
    setBackgroudColorIcon(m_orthophoto->backgroundColor());
    setMeasureArrowSize(double(m_orthophoto->measurePointerScale() * Distance2D::MEASURE_POINTER_SIZE));
    setMeasureTextSize(double(m_orthophoto->measureLabelScale() * Distance2D::MEASURE_LABEL_HEIGHT));
    setResolution(m_orthophoto->ppm());
    setDrawGrid(static_cast<Orthophoto::GridMode>(m_orthophoto->gridMode()), double(m_orthophoto->gridStep()));
    setShowInstructionsText(m_settings->has_show_instructions());
    // Must come after the length setters, since it reads the lengths shown in the boxes and
    // converts them.
    updateUnitsOfMeasure();
    // Comes last and leaves Apply and Ok disabled until the first edit.
    setModified(false);
}

// Takes the resolution as an argument so that a pending one can be shown before it is applied. A
// photo of 20 x 10 m at 500 px/m gives 10000 x 5000 px.
QString OrthoPhotoSettingsDialog::photoSizeText(double ppm) const
{
    return QStringLiteral("%1 x %2 px")
        .arg(nearest_pixels(m_orthophoto->getWidthMeters() * ppm))
        .arg(nearest_pixels(m_orthophoto->getHeightMeters() * ppm));
}

// In metres, whatever unit the box shows; the settings and the photo expect metres.
double OrthoPhotoSettingsDialog::gridStep() const
{
    return UnitsOfMeasure::instance()->currToMeters(m_gridStep->value());
}

double OrthoPhotoSettingsDialog::measureArrowSize() const
{
    return UnitsOfMeasure::instance()->currToMeters(m_arrowSize->value());
}

double OrthoPhotoSettingsDialog::measureTextSize() const
{
    return UnitsOfMeasure::instance()->currToMeters(m_textSize->value());
}

void OrthoPhotoSettingsDialog::setResolution(double ppm)
{
    ZK_RELEASE_ASSERT(m_orthophoto != nullptr, zk::utils::assertion_kind::precondition);
    // The box has no decimals and shows 20.48 as 20. As its slot does not run, that rounded number
    // does not reach m_settings, and the size label has to be set by hand below.
    quietly(m_resolution, [&](auto* w) { w->setValue(ppm); });
    m_photoSize->setText(photoSizeText(ppm));
}

void OrthoPhotoSettingsDialog::setDrawGrid(Orthophoto::GridMode mode, double step)
{
    quietly(m_gridMode, [&](auto* w) { w->setCurrentIndex(int(mode)); });
    quietly(m_gridStep, [&](auto* w) { w->setValue(UnitsOfMeasure::instance()->metersToCurr(step)); });
    // Done here because the slot that normally does it is blocked above.
    m_gridStep->setEnabled(mode == Orthophoto::Fixed);
}

void OrthoPhotoSettingsDialog::setMeasureArrowSize(double metres)
{
    quietly(m_arrowSize, [&](auto* w) { w->setValue(UnitsOfMeasure::instance()->metersToCurr(metres)); });
}

void OrthoPhotoSettingsDialog::setMeasureTextSize(double metres)
{
    quietly(m_textSize, [&](auto* w) { w->setValue(UnitsOfMeasure::instance()->metersToCurr(metres)); });
}

// The four colour setters change just the dialog's copy and the button's icon. The caller writes
// m_settings itself, so init() can use them without making an edit.
void OrthoPhotoSettingsDialog::setMeasureColor(QColor color)
{
    m_measureColor = color;
    setColorIcon(m_measure, color);
}

void OrthoPhotoSettingsDialog::setGridColor(QColor color)
{
    m_gridColor = color;
    setColorIcon(m_grid, color);
}

void OrthoPhotoSettingsDialog::setBackgroudColorIcon(QColor color)
{
    m_backgroundColor = color;
    setColorIcon(m_background, color);
}

void OrthoPhotoSettingsDialog::setForegroudColorIcon(QColor color)
{
    m_foregroundColor = color;
    setColorIcon(m_foreground, color);
}

void OrthoPhotoSettingsDialog::setShowInstructionsText(bool show)
{
    quietly(m_showTools, [&](auto* w) { w->setChecked(show); });
}

void OrthoPhotoSettingsDialog::setModified(bool modified)
{
    // Emitted only when the state flips, so a run of edits gives one signal. It goes out before
    // m_modified changes, and a directly connected slot still finds the old state.
    if (m_modified != modified)
        Q_EMIT settingsChanged();
    m_apply->setEnabled(modified);
    m_ok->setEnabled(modified);
    m_modified = modified;
}

void OrthoPhotoSettingsDialog::updateView()
{
    ZK_RELEASE_ASSERT(m_orthophoto != nullptr, zk::utils::assertion_kind::precondition);
    // Uses the resolution stored in the photo, not a pending one, for both the label and the HUD.
    const QString size = photoSizeText(m_orthophoto->ppm());
    m_photoSize->setText(size);
    m_view->HUD()->setPhotoSize(size);
    m_view->HUD()->updateInstructionsText();
    m_view->calculateGrid();
    // An empty rectangle asks for the whole scene to be redrawn.
    m_view->scene()->update(QRectF());
    m_view->viewport()->update();
}

void OrthoPhotoSettingsDialog::spinBoxResolution_valueChanged(double ppm)
{
    ZK_RELEASE_ASSERT(m_orthophoto != nullptr, zk::utils::assertion_kind::precondition);
    // A value equal to the current one is ignored; set_ppm() would raise the changed flag and
    // askToSave() would then ask about a regeneration for nothing.
    if (std::abs(m_settings->ppm() - ppm) <= zk::math::constants<double>::ZERO_TOLERANCE)
        return;
    m_settings->set_ppm(ppm);
    setModified(true);
    updateView();
    // Must follow updateView(), which has just written the size at the stored resolution into the
    // label. The HUD keeps that stored size.
    m_photoSize->setText(photoSizeText(ppm));
}

void OrthoPhotoSettingsDialog::spinboxArrowSize_valueChanged(double)
{
    // The signal's argument is left unused because it is in the current unit; the getter returns
    // metres.
    m_settings->set_arrow_size(measureArrowSize());
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::spinboxTextSize_valueChanged(double)
{
    m_settings->set_text_size(measureTextSize());
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::checkBoxShowToolsInfo_toggled(bool checked)
{
    m_settings->set_show_instructions(checked);
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::gridModeComboBox_currentIndexChanged(int index)
{
    // A combo box reports -1 when nothing is selected, and a cast would turn that into a mode that
    // does not exist.
    if (index < 0 || index > 2)
        return;
    // The step is passed through unchanged, so going to another mode and back to the fixed one
    // keeps it.
    m_settings->set_grid(static_cast<Orthophoto::GridMode>(index), m_settings->grid_step());
    m_gridStep->setEnabled(m_settings->grid_mode() == Orthophoto::Fixed);
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::gridStepSpinBox_valueChanged(double)
{
    m_settings->set_grid(m_settings->grid_mode(), gridStep());
    setModified(true);
    updateView();
}

QColor OrthoPhotoSettingsDialog::getColor(const QColor& initial, QWidget* parent)
{
    QColorDialog dialog(initial, parent);
    dialog.setOption(QColorDialog::ShowAlphaChannel);
    // Cancelling yields an invalid colour; the callers test isValid() and then leave everything as
    // it was.
    if (dialog.exec() != QDialog::Accepted)
        return QColor();
    return dialog.selectedColor();
}

void OrthoPhotoSettingsDialog::buttonBackgroundColor_clicked()
{
    const QColor c = getColor(m_orthophoto->backgroundColor(), this);
    if (!c.isValid())
        return;
    setBackgroudColorIcon(c);
    m_settings->set_background_color(c);
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::buttonGridColor_clicked()
{
    const QColor c = getColor(m_gridColor, this);
    if (!c.isValid())
        return;
    setGridColor(c);
    m_settings->set_grid_color(c);
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::buttonMeasureColor_clicked()
{
    const QColor c = getColor(m_measureColor, this);
    if (!c.isValid())
        return;
    setMeasureColor(c);
    m_settings->set_measure_color(c);
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::buttonForegroundColor_clicked()
{
    ZK_RELEASE_ASSERT(m_orthophotoItem != nullptr, zk::utils::assertion_kind::precondition);
    auto orthoblueprint = qobject_cast<Orthoblueprint*>(m_orthophoto);
    // Holds because init() shows the button only for a blueprint.
    ZK_RELEASE_ASSERT(orthoblueprint != nullptr, zk::utils::assertion_kind::precondition);
    // Kept so that it can be put back after the preview. Cancel reloads m_settings from the photo
    // and must find the stored colour there.
    const QColor old = orthoblueprint->foregroundColor();
    const QColor c = getColor(old, this);
    if (!c.isValid())
        return;
    setForegroudColorIcon(c);
    orthoblueprint->setForegroundColor(c);
    m_settings->set_foreground_color(c);
    // The preview is rendered with the new colour; the orthophoto keeps its stored one.
    orthoblueprint->resetRenderedImage();
    m_view->setPixmapItem(orthoblueprint->getRenderedImage(true));
    orthoblueprint->setForegroundColor(old);
    // Discards the image just rendered in the preview colour; otherwise the photo could go on
    // handing it out although its stored colour is back.
    orthoblueprint->resetRenderedImage();
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::buttonSetUnitsOfMeasure_clicked()
{
    hide();
    UnitsOfMeasureSelector selector;
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    if (selector.exec() == QDialog::Accepted) {
        units->setCurrLengthUnit(selector.selectedLengthUnit());
        units->setCurrAreaUnit(selector.selectedAreaUnit());
        units->setCurrVolumeUnit(selector.selectedVolumeUnit());
        units->setCurrAngleUnit(selector.selectedAngleUnit());
        units->setDecimalsForLinearMeasures(selector.selectedDecimalsForLinearMeasures());
        units->setDecimalsForAngularMeasures(selector.selectedDecimalsForAngularMeasures());
        // Comes after all six setters, so that whoever is notified reads a complete set of units.
        units->notifyChange();
    }
    updateUnits(selector.selectedUnitsOfMeasure());
    show();
}

void OrthoPhotoSettingsDialog::updateUnitsOfMeasure()
{
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The smallest length that can be displayed: with 3 decimals it is 1 / 1000 = 0.001.
    const double minimum = 1.0 / std::pow(10.0, units->getDecimalsForLinearMeasures());
    // The resolution box is left out, as its px/m does not depend on the chosen length unit.
    for (W5DoubleSpinBox* box : { m_arrowSize, m_textSize, m_gridStep }) {
        // The adaptation moves the range into the new unit; the shown length follows it here. A box
        // adapted before knows its old unit's size, one never adapted shows the current unit.
        const QVariant oldFactor = box->property("lumora_length_factor");
        // Has to be read before the box is adapted to the new unit. A box showing 2.5 with an old
        // factor of 0.3048 holds 0.762 m, which appears as 76.2 once the unit is centimetres.
        const double metres = oldFactor.isValid() ? box->value() * oldFactor.toDouble() : units->currToMeters(box->value());
        // Silent, because the length itself stays the same and a change of unit must not count as
        // an edit.
        quietly(box, [&](auto* w) {
            units->updateUnitOfMeasure_length(w);
            w->setMinimum(minimum);
            // Set after the range, since a spin box clamps its value to the range in force and the
            // old one may be too narrow for the new number.
            w->setValue(units->metersToCurr(metres));
        });
    }
    updateUnits(units->currentUnitsOfMeasure());
}

void OrthoPhotoSettingsDialog::updateUnits(const UnitsOfMeasure::UMSettings& u)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The arg() overload with several texts replaces all markers in one pass, so a percent sign
    // inside a suffix is not taken for a marker.
    m_unitsLabel->setText(QStringLiteral("%1, %2, %3, %4")
                              .arg(units->lengthUnitSuffix(UnitsOfMeasure::LengthUnit(u.lengthUnit)),
                                  units->areaUnitSuffix(UnitsOfMeasure::AreaUnit(u.areaUnit)),
                                  units->volumeUnitSuffix(UnitsOfMeasure::VolumeUnit(u.volumeUnit)),
                                  units->angleUnitSuffix(UnitsOfMeasure::AngleUnit(u.angleUnit))));
}

void OrthoPhotoSettingsDialog::setColorIcon(QPushButton* button, QColor color)
{
    QPixmap pixmap(16, 16);
    // White with two grey squares makes a 2 x 2 checkerboard. The colour goes over it, so an
    // opaque one hides the pattern and a translucent one lets it show through.
    pixmap.fill(Qt::white);
    {
        // The painter lives in its own block because it must be finished before the pixmap is
        // copied into an icon.
        QPainter p(&pixmap);
        // With a pen, the outline would make each 8 x 8 square one pixel wider and higher.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::lightGray);
        p.drawRect(0, 0, 8, 8);
        p.drawRect(8, 8, 8, 8);
        p.fillRect(QRect(0, 0, 16, 16), color);
    }
    button->setIcon(QIcon(pixmap));
    button->setIconSize(QSize(16, 16));
}

// Answers whether saving may go on: false with nothing modified, true at once when the resolution
// is untouched, and otherwise the user's choice.
bool OrthoPhotoSettingsDialog::askToSave()
{
    if (!m_modified)
        return false;
    if (!m_settings->changed_ppm())
        return true;
    QMessageBox box(QMessageBox::Warning, windowTitle(),
        tr("The orthophoto resolution has been modified.\nIn order to apply the new settings, it needs to be "
           "regenerated.\n\nDo you want to regenerate the orthophoto?"),
        QMessageBox::Save | QMessageBox::Cancel, this);
    // Pressing Enter without reading thus does not start a regeneration.
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Save;
}

void OrthoPhotoSettingsDialog::apply_clicked(bool apply_all)
{
    if (!m_modified || !askToSave())
        return;
    Q_EMIT saveRequested(apply_all);
    // Clears the mark so that closing the dialog later does not undo what was just handed over for
    // saving.
    setModified(false);
}

void OrthoPhotoSettingsDialog::ok_clicked(bool ok_all)
{
    if (m_modified) {
        // When the user declines, the dialog stays open with the edits intact.
        if (!askToSave())
            return;
        Q_EMIT saveRequested(ok_all);
    }
    // The result 1 tells cleanupAfterFinished() that the edits were handed over; m_modified may
    // still be true here and cannot tell it that.
    done(1);
}

void OrthoPhotoSettingsDialog::buttonCancel_clicked()
{
    m_settings->loadFromOrthophoto(m_orthophoto);
    // Emits finished with 0, so the cleanup also restores the view if there were unsaved edits.
    done(0);
}

void OrthoPhotoSettingsDialog::cleanupAfterFinished(int reason)
{
    // Edits are reverted only if they are still pending. After Apply m_modified is false, so a
    // later Cancel keeps the applied state on screen.
    if (reason != 1 && m_modified) {
        // Back to what the orthophoto stores (not the application defaults): the view shows the
        // orthophoto as it is, and a later save keeps its own settings.
        m_settings->loadFromOrthophoto(m_orthophoto);
        // The cached image has to go first, so that the view gets one rendered from the stored
        // values.
        m_orthophoto->resetRenderedImage();
        m_view->setPixmapItem(m_orthophoto->getRenderedImage(true));
        updateView();
    }
    saveDialogGeometry();
    // Deferred because this slot runs inside done(); deleting at once would destroy the dialog
    // while its own method is still on the stack.
    deleteLater();
}

void OrthoPhotoSettingsDialog::orthophoto_to_defaults()
{
    OrthoPhotoGlobalSettings& global = OrthoPhotoGlobalSettings::Instance();
    // Takes the edits as they stand in m_settings, applied to the photo or not. The resolution and
    // the instructions flag are not part of the defaults copied.
    global.settings().load_from_settings(*m_settings);
    global.saveSettings();
}

void OrthoPhotoSettingsDialog::defaults_to_orthophoto()
{
    OrthoPhotoGlobalSettings& global = OrthoPhotoGlobalSettings::Instance();
    // Reads the store again, so the values come from there and not from changes held only in
    // memory.
    global.loadSettings();
    // Must come before the setters below: they take their values from m_settings and, being
    // silent, never write to it.
    m_settings->load_from_settings(global.settings());
    setForegroudColorIcon(m_settings->foreground_color());
    setMeasureColor(m_settings->measure_color());
    setGridColor(m_settings->grid_color());
    setBackgroudColorIcon(m_settings->background_color());
    setMeasureArrowSize(m_settings->arrow_size());
    setMeasureTextSize(m_settings->text_size());
    setDrawGrid(m_settings->grid_mode(), m_settings->grid_step());
    // Set without a comparison, so the dialog counts as modified even if the defaults equal the
    // present values.
    setModified(true);
    updateView();
}

void OrthoPhotoSettingsDialog::saveDialogGeometry()
{
    QSettings store(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    store.setValue(geometry_key, saveGeometry());
}

void OrthoPhotoSettingsDialog::restoreDialogGeometry()
{
    QSettings store(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    // On the first run there is no stored geometry, and the size set in the constructor stays.
    // Later the stored one replaces it, which is why the constructor calls this last.
    if (store.contains(geometry_key))
        restoreGeometry(store.value(geometry_key).toByteArray());
}
