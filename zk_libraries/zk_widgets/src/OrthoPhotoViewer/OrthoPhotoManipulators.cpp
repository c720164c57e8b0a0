/*
 * Turns the mouse, wheel and key events of an orthophoto view into navigation, axes origin
 * changes, selection and the drawing of 2D measures. The base class pans, zooms and lets the
 * current measure follow the pointer; the tools add their own handling and mostly fall back on it.
 * A measure tool's activate() creates a measure through startNewMeasure() and adoptMeasure(),
 * clicks set its anchors, and once it signals finishedEditing it is handed to the view and the
 * next one begins. Event handlers return true for input they consumed, while activate() returns
 * false when a tool cannot start or its dialog is cancelled.
 */
#include "OrthoPhotoManipulators.h"

#include "DepthGridSettingsDialog.h"
#include "OrthoPhotoGraphicsItems.h"
#include "OrthoPhotoView.h"

#include <W5Core/Units.h>

#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRubberBand>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace OrthoPhotoManipulator {

using OrthoPhotoGraphicsItem::BaseMeasure;

namespace {

// AltGr counts as Alt here, so either key switches m_alt in the key handlers.
bool is_alt_key(int key)
{
    return key == Qt::Key_Alt || key == Qt::Key_AltGr;
}

bool alt_held(const QMouseEvent* event)
{
    return event->modifiers().testFlag(Qt::AltModifier);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Base

BaseManipulator::BaseManipulator(OrthoPhotoView* view)
    : QObject(view)
    , m_view(view)
{ }

// Cancelled measures were taken out of their scene, and QGraphicsScene::removeItem() leaves
// ownership with the caller, so they are freed here. Measures still in a scene belong to that
// scene.
BaseManipulator::~BaseManipulator()
{
    qDeleteAll(m_cancelled);
}

// Null before the first measure is adopted, and again if the measure is destroyed elsewhere,
// because the guarded pointer clears itself. A cancelled measure is still returned, since
// cancelMeasure() does not reset m_current.
BaseMeasure* BaseManipulator::currentMeasure() const
{
    return m_current.data();
}

BaseMeasure* BaseManipulator::previousMeasure() const
{
    return m_previous.data();
}

void BaseManipulator::emitInstructions()
{
    Q_EMIT instructionsChanged(name(), instructions());
}

// Snaps to the hovered handle: its local origin is mapped to the scene, so a pointer a few pixels
// off the handle still yields the handle's exact position. Without a hovered handle the plain
// viewport point is mapped.
QPointF BaseManipulator::trackedScenePoint(const QPoint& viewportPoint) const
{
    if (OrthoPhotoGraphicsItem::HotSpot* spot = m_view->hoveredHotSpot())
        return spot->mapToScene(QPointF(0, 0));
    return m_view->mapToScene(viewportPoint);
}

// The event is accepted only if the view really changed its zoom; otherwise it is left unconsumed.
bool BaseManipulator::wheelEvent(QWheelEvent* event)
{
    if (m_view->zoom(event->angleDelta().y())) {
        event->accept();
        return true;
    }
    return false;
}

bool BaseManipulator::mousePressEvent(QMouseEvent* event)
{
    const bool alt = alt_held(event);
    if (event->button() == Qt::LeftButton && alt) {
        // The false leaves the depth origin alone, so only the axes move; SetOriginManipulator
        // passes its moveDepth choice in the same place.
        m_view->setOrthophotoOrigin(m_view->mapToScene(event->pos()), false);
        return true;
    }
    if (event->button() == Qt::RightButton && alt) {
        m_view->setOrthophotoOrigin(QPointF(0, 0), false);
        return true;
    }
    // A plain right press is left unconsumed and starts no drag; the tools act on the right button
    // when it is released.
    if (event->button() == Qt::RightButton)
        return false;
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        // Each press restarts the move count, so that the release can be judged as a click or the
        // end of a drag.
        m_last = event->pos();
        m_moveCount = 0;
        m_dragging = true;
        return true;
    }
    return false;
}

bool BaseManipulator::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging) {
        QScrollBar* h = m_view->horizontalScrollBar();
        QScrollBar* v = m_view->verticalScrollBar();
        // Scroll values run against the pointer so that the picture follows it: moving from x =
        // 100 to 110 gives dx = -10 and shifts the picture 10 pixels right. In a right-to-left
        // layout the horizontal bar is mirrored, hence the opposite sign.
        const int dx = m_view->isRightToLeft() ? event->pos().x() - m_last.x() : m_last.x() - event->pos().x();
        h->setValue(h->value() + dx);
        v->setValue(v->value() + (m_last.y() - event->pos().y()));
        // The step is measured from the last event, not from the press, so the anchor point must
        // move along or the distance would be added again on each move.
        m_last = event->pos();
        ++m_moveCount;
    }
    // This runs during a drag too, after scrolling, so the point is mapped with the new scroll
    // position.
    if (m_current)
        m_current->setCurrentPosition(trackedScenePoint(event->pos()), m_alt);
    return true;
}

bool BaseManipulator::mouseReleaseEvent(QMouseEvent* event)
{
    // The release that belongs to an Alt + click on the origin is consumed here; that press began
    // no drag.
    if ((event->button() == Qt::LeftButton || event->button() == Qt::RightButton) && alt_held(event))
        return true;
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        m_dragging = false;
        m_moveCount = 0;
        return true;
    }
    return false;
}

bool BaseManipulator::mouseDoubleClickEvent(QMouseEvent*)
{
    return false;
}

// Only records the key state and reports the key as unhandled, so derived tools can call this
// first and still decide on the key themselves.
bool BaseManipulator::keyPressEvent(QKeyEvent* event)
{
    if (is_alt_key(event->key()))
        m_alt = true;
    return false;
}

bool BaseManipulator::keyReleaseEvent(QKeyEvent* event)
{
    if (is_alt_key(event->key()))
        m_alt = false;
    return false;
}

bool BaseManipulator::activate()
{
    // A key release can go unseen while another tool is active, so the flag starts cleared rather
    // than leaving axis alignment on.
    m_alt = false;
    startNewMeasure();
    return true;
}

void BaseManipulator::cancelMeasure()
{
    // A measure already parked (or never added) is not parked twice.
    if (m_current && m_current->scene()) {
        // The item is parked instead of deleted: it leaves the scene but stays valid for anyone
        // still holding a pointer, until the destructor frees it.
        m_current->scene()->removeItem(m_current);
        m_cancelled.push_back(m_current);
    }
}

// Empty for tools without measures, which therefore never get a current measure from activation.
void BaseManipulator::startNewMeasure() { }

void BaseManipulator::adoptMeasure(BaseMeasure* measure)
{
    // The order matters: the outgoing measure must be saved before m_current is overwritten,
    // because measureFinishedEditing() snaps the new measure to it.
    m_previous = m_current;
    m_current = measure;
    // From here on the scene owns the measure, until cancelMeasure() removes it.
    m_view->scene()->addItem(measure);
    connect(measure, &BaseMeasure::finishedEditing, this, &BaseManipulator::measureFinishedEditing);
    connect(measure, &BaseMeasure::hoveredHotSpot, m_view, &OrthoPhotoView::setHoveredHotSpot);
    connect(m_view, &OrthoPhotoView::enableHovering, measure, &BaseMeasure::enableHover);
    // Forgets the handle hovered for the earlier measure, as trackedScenePoint() would otherwise
    // keep pinning the new measure to it. The instructions come last because they read the new
    // measure's anchor count.
    m_view->setHoveredHotSpot(nullptr);
    emitInstructions();
}

void BaseManipulator::measureFinishedEditing()
{
    // Kept in a local because startNewMeasure() replaces m_current. The finished measure is
    // announced first, then its successor is adopted, which makes the finished one m_previous.
    BaseMeasure* finished = m_current;
    if (!finished)
        return;
    m_view->emitMeasure(finished);
    startNewMeasure();
    // In continue mode the new measure is attached to the one just finished, so both must exist.
    if (m_continue && m_current && m_previous)
        m_current->snapToMeasure(m_previous);
}

// ---------------------------------------------------------------------------------------------------
// Navigation and origin

bool NavigationManipulator::activate()
{
    m_alt = false;
    m_view->viewport()->setCursor(idleCursor());
    return true;
}

bool NavigationManipulator::mousePressEvent(QMouseEvent* event)
{
    // The base decides whether this press starts a drag; the closed hand is shown only if it did,
    // so an Alt + click on the origin keeps the idle cursor.
    const bool consumed = BaseManipulator::mousePressEvent(event);
    if (m_dragging)
        m_view->viewport()->setCursor(Qt::ClosedHandCursor);
    return consumed;
}

bool NavigationManipulator::mouseReleaseEvent(QMouseEvent* event)
{
    const bool alt = alt_held(event);
    bool consumed = false;
    if (event->button() == Qt::MiddleButton || (event->button() == Qt::LeftButton && !alt)) {
        m_dragging = false;
        m_moveCount = 0;
        consumed = true;
    } else if ((event->button() == Qt::LeftButton || event->button() == Qt::RightButton) && alt) {
        consumed = true;
    }
    // The idle cursor comes back only when no drag is running any more.
    if (consumed && !m_dragging)
        m_view->viewport()->setCursor(idleCursor());
    return consumed;
}

QString NavigationManipulator::name() const
{
    return tr("Navigation Mode");
}

QStringList NavigationManipulator::instructions() const
{
    return { tr("<strong>Drag</strong> to navigate"), tr("<strong>Scroll wheel</strong> to zoom in and out"),
        tr("<strong>ALT + Click</strong> to set the axes origin"),
        tr("<strong>ALT + Right Click</strong> to reset the axes origin") };
}

bool SetOriginManipulator::activate()
{
    m_alt = false;
    m_view->viewport()->setCursor(Qt::CrossCursor);
    return true;
}

// Moves the axes origin, and on request the depth origin, then goes back to navigation. The left
// button takes the clicked point and the right button resets to (0, 0), the picture's top left
// corner. Another button changes nothing but still leaves the mode.
bool SetOriginManipulator::mouseDoubleClickEvent(QMouseEvent* event)
{
    Orthophoto* photo = m_view->orthophoto();
    if (!photo) {
        m_view->setManipulator(OrthoPhotoView::Navigation);
        return false;
    }
    bool moveDepth = false;
    // The question is asked only when there is a depth origin to move; otherwise moveDepth stays
    // false and just the axes change.
    if (photo->depth_enabled() && photo->has_depth_data()) {
        QMessageBox box(QMessageBox::Warning, name(),
            tr("Do you wish to change the depth origin?\n\nThis will invalidate any existing depth measures."),
            QMessageBox::NoButton, m_view);
        QPushButton* both = box.addButton(tr("Change axes and depth origin"), QMessageBox::DestructiveRole);
        box.addButton(tr("Change axes origin"), QMessageBox::AcceptRole);
        QPushButton* cancel = box.addButton(QMessageBox::Cancel);
        // Makes Esc and closing the box count as Cancel, so neither can move an origin by
        // accident.
        box.setEscapeButton(cancel);
        box.exec();
        if (!box.clickedButton() || box.clickedButton() == cancel) {
            m_view->setManipulator(OrthoPhotoView::Navigation);
            return false;
        }
        moveDepth = box.clickedButton() == both;
    }
    bool done = false;
    if (event->button() == Qt::LeftButton) {
        m_view->setOrthophotoOrigin(m_view->mapToScene(event->pos()), moveDepth);
        done = true;
    } else if (event->button() == Qt::RightButton) {
        m_view->setOrthophotoOrigin(QPointF(0, 0), moveDepth);
        done = true;
    }
    // The tool works once per activation. The result is held in a local, so nothing of this object
    // is read after the switch.
    m_view->setManipulator(OrthoPhotoView::Navigation);
    return done;
}

QString SetOriginManipulator::name() const
{
    return tr("Origin Selection Mode");
}

QStringList SetOriginManipulator::instructions() const
{
    return { tr("<strong>Drag</strong> to navigate"), tr("<strong>Scroll wheel</strong> to zoom in and out"),
        tr("<strong>Double Click</strong> to set the axes and depth origin"),
        tr("<strong>Double Right Click</strong> to reset the axes and depth origin") };
}

// ---------------------------------------------------------------------------------------------------
// Selection

SelectionManipulator::SelectionManipulator(OrthoPhotoView* view)
    : BaseManipulator(view)
{ }

SelectionManipulator::~SelectionManipulator()
{
    delete m_normalPalette;
    delete m_intersectPalette;
    delete m_band;
}

// Resetting the pointer matters as much as the deletion: a non-null m_band is what tells the move,
// release, key and instruction code that a rectangle is in progress.
void SelectionManipulator::dropBand()
{
    delete m_band;
    m_band = nullptr;
}

bool SelectionManipulator::activate()
{
    m_view->viewport()->setCursor(Qt::ArrowCursor);
    m_view->setHoveringEnabled(true);
    return true;
}

// The counterpart of activate(): there is no measure to park, so it drops the rectangle, the
// selection and the hovering instead.
void SelectionManipulator::cancelMeasure()
{
    dropBand();
    m_view->scene()->clearSelection();
    m_view->setHoveringEnabled(false);
}

bool SelectionManipulator::mouseMoveEvent(QMouseEvent* event)
{
    BaseManipulator::mouseMoveEvent(event);
    // The rectangle is drawn click, move, click, so it follows the pointer only while no button is
    // down; with a button held the move is a pan.
    if (event->buttons() == Qt::NoButton && m_band) {
        const QRect raw(m_start, event->pos());
        m_band->setGeometry(raw.normalized());
        // The direction picks the mode: started at x = 200, a pointer at 150 selects partly
        // enclosed items and one at 250 only fully enclosed ones. An equal x counts as fully
        // enclosed. The geometry is normalized because the pointer may lie left of or above the
        // start.
        m_intersect = event->pos().x() < m_start.x();
        if (m_intersect && m_intersectPalette)
            m_band->setPalette(*m_intersectPalette);
        else if (m_normalPalette)
            m_band->setPalette(*m_normalPalette);
    }
    return true;
}

bool SelectionManipulator::mouseReleaseEvent(QMouseEvent* event)
{
    bool consumed = false;
    if (event->button() == Qt::LeftButton && isClick()) {
        if (m_band) {
            // Rectangle and mode are copied before dropBand() deletes the band, and the band is
            // gone before listeners run. The instructions follow the signal because they depend on
            // the resulting selection.
            const QRect rect = m_band->geometry();
            const bool intersect = m_intersect;
            dropBand();
            Q_EMIT areaSelected(rect, intersect);
            emitInstructions();
        } else {
            QGraphicsItem* hit = nullptr;
            // QGraphicsView lists items from the top of the stack down, so the first selectable
            // one is what the user sees under the pointer. Clicking it again deselects it.
            for (QGraphicsItem* item : m_view->items(event->pos()))
                if (OrthoPhotoView::is_selectable_item(item)) {
                    hit = item;
                    break;
                }
            if (hit) {
                hit->setSelected(!hit->isSelected());
                emitInstructions();
            } else {
                m_start = event->pos();
                dropBand();
                m_band = new QRubberBand(QRubberBand::Rectangle, m_view->viewport());
                m_band->setGeometry(QRect(m_start, QSize()));
                // Both palettes are copied afresh from each new band, so the earlier pair is freed
                // first. The second one differs only in its translucent green highlight, which
                // marks the partly enclosed mode.
                delete m_normalPalette;
                delete m_intersectPalette;
                m_normalPalette = new QPalette(m_band->palette());
                m_intersectPalette = new QPalette(m_band->palette());
                m_intersectPalette->setBrush(QPalette::Highlight, QBrush(QColor(0, 100, 0, 80)));
                m_intersect = false;
                m_band->show();
                emitInstructions();
            }
        }
        consumed = true;
    } else if (event->buttons() == Qt::RightButton) {
        dropBand();
        m_view->scene()->clearSelection();
        emitInstructions();
        consumed = true;
    }
    // The base handler has to come last: it ends the drag and resets the move count, which the
    // click test above still needs.
    const bool common = BaseManipulator::mouseReleaseEvent(event);
    return consumed || common;
}

// Esc undoes one stage at a time: first the open rectangle, then the selection. With neither
// present the key is reported as unhandled.
bool SelectionManipulator::keyPressEvent(QKeyEvent* event)
{
    BaseManipulator::keyPressEvent(event);
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (m_band) {
            dropBand();
        } else if (!m_view->scene()->selectedItems().isEmpty()) {
            m_view->scene()->clearSelection();
        } else {
            return false;
        }
        emitInstructions();
        return true;
    }
    return false;
}

QString SelectionManipulator::name() const
{
    return tr("Selection Mode");
}

QStringList SelectionManipulator::instructions() const
{
    if (m_band)
        return { tr("<strong>Click a point</strong> to complete the selection"),
            tr("Left to right: select fully enclosed items"), tr("Right to left: select partly enclosed items"),
            tr("<strong>Esc</strong> to cancel the rectangle") };
    QStringList lines { tr("<strong>Click an item</strong> to add it to the selection"),
        tr("<strong>Click a point</strong> to start a selection rectangle") };
    if (!m_view->scene()->selectedItems().isEmpty()) {
        lines << tr("<strong>Double Click</strong> or <strong>Esc</strong> to deselect all items")
              << tr("<strong>Del</strong> to delete the selected items");
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------------
// Measure tools

bool MeasureManipulator::activate()
{
    m_alt = false;
    startNewMeasure();
    m_view->viewport()->setCursor(Qt::CrossCursor);
    return true;
}

bool MeasureManipulator::mouseReleaseEvent(QMouseEvent* event)
{
    bool consumed = false;
    if (event->button() == Qt::LeftButton && isClick() && m_current) {
        // The position is refreshed from the release itself, so the anchor lands where the click
        // happened and not at the last move. Alignment applies if either the tracked key or the
        // event's own modifier says Alt.
        m_current->setCurrentPosition(trackedScenePoint(event->pos()), m_alt || alt_held(event));
        if (m_current->setNextAnchor()) {
            emitInstructions();
            consumed = true;
        }
    } else if (event->button() == Qt::RightButton && m_current) {
        // A right click takes back the current anchor rather than dropping the whole measure.
        m_current->resetCurrentAnchor();
        if (clearsHoverOnUndo())
            m_view->setHoveredHotSpot(nullptr);
        emitInstructions();
        consumed = true;
    }
    const bool common = BaseManipulator::mouseReleaseEvent(event);
    return consumed || common;
}

bool MeasureManipulator::keyPressEvent(QKeyEvent* event)
{
    BaseManipulator::keyPressEvent(event);
    // Esc acts like the right button, but only once an anchor exists; before that the key stays
    // unhandled.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_current
        && m_current->anchorCount() > 0) {
        m_current->resetCurrentAnchor();
        emitInstructions();
        return true;
    }
    return false;
}

LinearMeasureManipulator::LinearMeasureManipulator(OrthoPhotoView* view, bool aligned)
    : MeasureManipulator(view)
    , m_aligned(aligned)
{ }

QString LinearMeasureManipulator::name() const
{
    return m_aligned ? tr("Aligned Measure Mode") : tr("Linear Measure Mode");
}

// The hint follows the number of anchors set: 0 asks for the start, 1 for the end, and from 2 on
// for the place of the measure.
QStringList LinearMeasureManipulator::instructions() const
{
    const int n = m_current ? m_current->anchorCount() : 0;
    QString first;
    if (n == 0)
        first = tr("<strong>Click</strong> to pick the measure starting point");
    else if (n == 1)
        first = tr("<strong>Click</strong> to pick the measure end point");
    else
        first = tr("<strong>Click</strong> to position the measure");
    return { first, tr("<strong>Hold the Alt key</strong> to axis-align the measure") };
}

void LinearMeasureManipulator::startNewMeasure()
{
    if (m_aligned)
        adoptMeasure(new OrthoPhotoGraphicsItem::AlignedMeasure(m_view));
    else
        adoptMeasure(new OrthoPhotoGraphicsItem::LinearMeasure(m_view));
}

QString AngleMeasureManipulator::name() const
{
    return tr("Angle Measure Mode");
}

QStringList AngleMeasureManipulator::instructions() const
{
    // The vertex is the first anchor, before either side; without a current measure the count is
    // taken as 0.
    switch (m_current ? m_current->anchorCount() : 0) {
    case 0:
        return { tr("<strong>Click</strong> to pick the vertex") };
    case 1:
        return { tr("<strong>Click</strong> to pick the first side") };
    case 2:
        return { tr("<strong>Click</strong> to pick the second side") };
    default:
        return { tr("<strong>Click</strong> to position the measure") };
    }
}

void AngleMeasureManipulator::startNewMeasure()
{
    adoptMeasure(new OrthoPhotoGraphicsItem::AngleMeasure(m_view));
}

QString AreaMeasureManipulator::name() const
{
    return tr("Area Measure Mode");
}

QString AreaMeasureManipulator::closeLine() const
{
    return tr("<strong>Click</strong> the first vertex again to close the area");
}

// Checks run from empty, through closed, to still open. With one vertex the closing hint is left
// out; from two on it is added through closeLine(), which the volume tool words differently.
QStringList AreaMeasureManipulator::instructions() const
{
    const auto area = qobject_cast<OrthoPhotoGraphicsItem::AreaMeasure*>(m_current.data());
    const int n = m_current ? m_current->anchorCount() : 0;
    if (n == 0)
        return { tr("<strong>Click</strong> to pick the first vertex") };
    if (area && area->isClosed())
        return { tr("<strong>Click</strong> to position the measure text") };
    QStringList lines { tr("<strong>Click</strong> to add polygon vertices") };
    if (n > 1)
        lines << closeLine();
    lines << tr("<strong>Hold the Alt key</strong> to axis-align the edge");
    return lines;
}

void AreaMeasureManipulator::startNewMeasure()
{
    adoptMeasure(new OrthoPhotoGraphicsItem::AreaMeasure(m_view));
}

// Asks for a thickness in the user's current unit, proposing the photo's stored depth, and keeps
// it in metres. All volumes drawn until the next activation share this value.
bool VolumeMeasureManipulator::activate()
{
    const Orthophoto* photo = m_view->orthophoto();
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const int decimals = units->getDecimalsForLinearMeasures();
    const double proposed = photo ? units->metersToCurr(photo->viewVolumeDepth()) : 0.0;
    bool ok = false;
    // The lower limit is the smallest step that can be shown, so the thickness cannot be zero: 2
    // decimals give 0.01. A proposal of 0 is raised to that limit by the dialog.
    const double value = QInputDialog::getDouble(m_view, tr("Volume Measure"),
        tr("Choose the volume depth / section thickness (%1)").arg(units->currLengthSuffix()), proposed,
        std::pow(10.0, -decimals), 10000.0, decimals, &ok);
    if (!ok)
        return false;
    // Must be set before activate() is called, because that creates the first measure with
    // m_thickness.
    m_thickness = units->currToMeters(value);
    return MeasureManipulator::activate();
}

QString VolumeMeasureManipulator::name() const
{
    return tr("Volume Measure Mode");
}

QString VolumeMeasureManipulator::closeLine() const
{
    return tr("<strong>Click</strong> the first vertex again to close the volume");
}

void VolumeMeasureManipulator::startNewMeasure()
{
    adoptMeasure(new OrthoPhotoGraphicsItem::VolumeMeasure(m_thickness, m_view));
}

bool DepthMeasureManipulator::activate()
{
    // Refuses to start without a photo whose depth is both enabled and present, so no measure is
    // created.
    const Orthophoto* photo = m_view->orthophoto();
    if (!photo || !photo->depth_enabled() || !photo->has_depth_data())
        return false;
    return MeasureManipulator::activate();
}

QString DepthMeasureManipulator::name() const
{
    return tr("Depth Measure Mode");
}

QStringList DepthMeasureManipulator::instructions() const
{
    return { tr("<strong>Click</strong> to pick a point") };
}

void DepthMeasureManipulator::startNewMeasure()
{
    adoptMeasure(new OrthoPhotoGraphicsItem::DepthMeasure(m_view));
}

bool DepthGridManipulator::activate()
{
    const Orthophoto* photo = m_view->orthophoto();
    if (!photo || !photo->depth_enabled() || !photo->has_depth_data())
        return false;
    // The dialog receives the resolution and the longer image side in pixels; for a 4000 x 3000
    // picture that is 4000.
    DepthGridSettingsDialog dialog(photo->ppm(), std::max(photo->getImageWidth(), photo->getImageHeight()), m_view);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The settings are stored before activation because startNewMeasure() builds the grid from
    // them. Cancelling leaves the earlier values untouched.
    m_spacing = dialog.grid_spacing();
    m_method = dialog.sampling_method();
    m_radius = dialog.sampling_radius();
    return MeasureManipulator::activate();
}

bool DepthGridManipulator::mousePressEvent(QMouseEvent* event)
{
    if (alt_held(event)) {
        m_view->setOrthophotoOrigin(m_view->mapToScene(event->pos()), false);
        BaseManipulator::mousePressEvent(event);
        return true;
    }
    return BaseManipulator::mousePressEvent(event);
}

bool DepthGridManipulator::mouseReleaseEvent(QMouseEvent* event)
{
    // Swallows the release of an Alt + click, so moving the origin does not also place the grid.
    if (alt_held(event))
        return true;
    return MeasureManipulator::mouseReleaseEvent(event);
}

QString DepthGridManipulator::name() const
{
    return tr("Depth Grid Mode");
}

QStringList DepthGridManipulator::instructions() const
{
    return { tr("<strong>Click</strong> to position the grid") };
}

void DepthGridManipulator::startNewMeasure()
{
    adoptMeasure(new OrthoPhotoGraphicsItem::DepthGrid(m_spacing, m_radius, m_method, m_view));
}

void DepthGridManipulator::measureFinishedEditing()
{
    // The base step comes first, as it hands the finished grid to the view while this tool is
    // still the active one.
    BaseManipulator::measureFinishedEditing();
    // One grid per activation.
    m_view->setManipulator(OrthoPhotoView::Navigation);
}

} // namespace OrthoPhotoManipulator
