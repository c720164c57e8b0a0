/*
 * Shows an orthophoto in a zoomable graphics view, with measures and section lines on top, a
 * metric grid over them and a text overlay in the corners. Input goes to one current tool, looked
 * up in a map that is filled at construction. The scene and the overlay read photo and settings
 * through the view when they paint or refresh. One scene unit is one image pixel with y pointing
 * down, while the photo's origin is in metres from the bottom left. setOrthophoto has to succeed
 * before measures can be added, and calculateGrid has to follow changes of zoom, size, photo or
 * grid settings.
 */
#include "OrthoPhotoView.h"

#include "OrthoPhotoGraphicsItems.h"
#include "OrthoPhotoManipulators.h"
#include "zk_widgets_log.h"

#include <W5Core/Distance2D.h>
#include <W5Core/ReplacingFile.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QFileInfo>

#include <zk_utils/release_assert.hpp>

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace {

// Nearest integer, halves up.
int round_half_up(double v)
{
    // Differs from std::round for negative halves: 2.5 gives 3 with both, but -2.5 gives -2 here
    // and -3 there.
    return static_cast<int>(std::floor(v + 0.5));
}

const QString hud_box_style
    = QStringLiteral("color: rgb(255, 255, 255);background-color: rgba(0, 0, 0, 102);border-radius: 5px;padding: 10px;");

} // namespace

// ---------------------------------------------------------------------------------------------------
// Scene

OrthoPhotoScene::OrthoPhotoScene(const OrthoPhotoView* view, QObject* parent)
    : QGraphicsScene(parent)
    , m_view(view)
{
    // drawForeground measures and paints the grid labels with this font.
    setFont(QFont(QStringLiteral("Helvetica"), 10));
    // Two dark 16-pixel squares on the diagonal of a light 32-pixel tile repeat without a seam as
    // a checkerboard.
    QImage texture(32, 32, QImage::Format_ARGB32_Premultiplied);
    texture.fill(Qt::lightGray);
    {
        // The scope ends the painter, so the brush below takes an image that is no longer being
        // painted on.
        QPainter p(&texture);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::darkGray);
        p.drawRect(0, 0, 16, 16);
        p.drawRect(16, 16, 16, 16);
    }
    setBackgroundBrush(QBrush(texture));
}

void OrthoPhotoScene::setGridSpacing(int grid_spacing_px, double grid_spacing_m)
{
    if (grid_spacing_px == m_gridPx)
        return;
    m_gridPx = grid_spacing_px;
    m_gridM = grid_spacing_m;
    update();
}

// Fills the exposed area with the checkerboard and then covers the photo's rectangle with the
// background colour, which shows through where the photo is transparent.
void OrthoPhotoScene::drawBackground(QPainter* painter, const QRectF& rect)
{
    painter->save();
    QBrush brush = backgroundBrush();
    // Undoes the view's scale for the pattern: at zoom 2 the brush shrinks to one half, so its
    // squares stay 16 pixels wide on screen.
    brush.setTransform(painter->transform().inverted());
    painter->fillRect(rect, brush);
    painter->restore();
    painter->fillRect(sceneRect(), m_view->settings().background_color());
}

// Draws the grid in two passes. Lines, dots and ticks are collected in scene coordinates and drawn
// with the view's transform; labels are collected in screen scale and drawn afterwards without it,
// so the text keeps its size at any zoom. Positions in pixels and values in metres are stepped
// side by side, so a label shows a multiple of the step even where the pixel position was rounded.
void OrthoPhotoScene::drawForeground(QPainter* painter, const QRectF& rect)
{
    const Orthophoto* photo = m_view->orthophoto();
    // A spacing of -1 is how calculateGridStep_none reports that there is no grid; the test also
    // keeps zero out of the modulo operations below.
    if (m_gridPx < 1 || m_view->settings().grid_mode() == Orthophoto::None || !photo)
        return;
    painter->setRenderHint(QPainter::Antialiasing, false);
    const QTransform T = painter->transform();
    const double sx = T.m11();
    const double sy = T.m22();
    const QFontMetricsF fm(font());
    const double ppm = photo->ppm();
    const double ox = photo->origin_2d().x();
    const double oy = photo->origin_2d().y();
    // Origin in image pixels; cy counts upwards from the bottom edge, so a scene y is compared
    // with it as H - y.
    const double cx = ox * ppm;
    const double cy = oy * ppm;
    const QRectF image = sceneRect();
    const double H = image.height();
    const double Hm = H / ppm;
    const int d = m_gridPx;
    const double s = m_gridM;
    const QRectF R = rect.intersected(image);
    if (R.isEmpty())
        return;

    // The nested remainder gives the first column a position in (-s, 0], at or just left of the
    // image, whatever the sign of the origin. With ox = 12.5 m and s = 5 m it is -2.5 m, and
    // column 3 lands on 12.5 m, which is labelled 0. The rows do the same from the bottom edge, so
    // gy0 is at or below it.
    const double gx0 = std::fmod(std::fmod(ox, s) - s, s);
    const double gy0 = Hm - std::fmod(std::fmod(oy, s) - s, s);
    // Same remainder in whole pixels: at 100 px/m the origin 1250 with d = 500 gives -250, and
    // then 250, 750 and 1250. Subtracting d first keeps the result at or below zero, as % takes
    // the sign of its left operand.
    const int x0 = ((static_cast<int>(std::trunc(cx)) % d) - d) % d;
    const int B = static_cast<int>(std::trunc(H)) - (((static_cast<int>(std::trunc(cy)) % d) - d) % d);

    // Density follows the spacing on screen: full lines from 30 pixels, dots at the crossings from
    // 5, and below that just the axes, labels and their ticks. Tenths are added once they are 20
    // pixels apart. With d = 100, zoom 0.2 gives dots and zoom 2 gives lines with tenths.
    const double stepScreen = d * sx;
    const bool lines = stepScreen >= 30.0;
    const bool subPoints = lines && float(0.1 * d) * sx >= 20.0;
    const bool dots = !lines && stepScreen >= 5.0;

    QVector<QLineF> lineArray;
    QVector<QPointF> dotArray;
    dotArray.reserve(22500);
    struct label_t { QPointF anchor; QString text; };
    QVector<label_t> labels;
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const double fontH = fm.height();

    // Columns.
    double labelLimit = x0;
    // k advances in the loop header together with x, so columns skipped by continue still count
    // and the metre value stays matched to the position.
    int k = 0;
    for (double x = x0; x < R.right(); x += d, ++k) {
        const double gx = gx0 + k * s;
        // A column up to one step left of the visible part is still processed, because its tenths
        // can reach into view.
        if (x < R.left() - d)
            continue;
        if (subPoints) {
            // Tenths 1 to 9 lie between this column and the next, which draws itself. Vertically
            // the dots start one tenth below the lowest row, since that row may lie above the
            // exposed bottom.
            for (int j = 1; j < 10; ++j) {
                const double px = x + j * 0.1 * d;
                if (px < R.left() || px > R.right())
                    continue;
                for (double py = B + 0.1 * d; py > R.top(); py -= 0.1 * d)
                    if (py <= R.bottom())
                        dotArray.push_back({ px, py });
            }
        }
        if (x >= R.left()) {
            // Columns are d apart and one of them falls on the origin to within a pixel, so half a
            // step picks out that column. It is drawn as a line even when the grid is too dense
            // for lines.
            const bool axis = std::abs(x - cx) * 2 < d;
            if (lines || axis)
                lineArray.push_back(QLineF(x, rect.top(), x, rect.bottom()));
            else if (dots)
                for (double py = B; py > R.top(); py -= d)
                    if (py <= R.bottom())
                        dotArray.push_back({ x, py });
            // Labels sit at the bottom of the exposed rectangle. The anchor is multiplied by the
            // scale but not shifted, because the label transform below keeps the translation and
            // drops the scale.
            if (x >= labelLimit) {
                const QString text = units->format_length_suf_localized(gx - ox);
                const QPointF anchor(x * sx + 2, (rect.bottom()) * sy - 2);
                labels.push_back({ anchor, text });
                // Without a grid line through it a label would not show which column it belongs
                // to, so a short tick as high as the text is drawn beside it.
                if (!lines)
                    lineArray.push_back(QLineF(x, rect.bottom(), x, rect.bottom() - (fontH + 4) / sy));
                // First scene x at which another label fits. A 40-pixel text at x = 100 and zoom
                // 0.5 is anchored at 52 and ends at 94 with its margin, so the next label waits
                // for x = 188.
                labelLimit = (anchor.x() + fm.horizontalAdvance(text) + 2) / sx;
            }
        }
    }
    // Rows, bottom to top.
    double rowLimit = B;
    int l = 0;
    // Rows add no dots, because the column loop has already placed one at each visible crossing.
    for (double y = B; y > R.top(); y -= d, ++l) {
        const double gy = gy0 - l * s;
        const bool axis = std::abs(H - y - cy) * 2 < d;
        const bool asLine = lines || axis;
        if (asLine && y > R.bottom())
            continue;
        if (asLine)
            lineArray.push_back(QLineF(rect.left(), y, rect.right(), y));
        if (y <= rowLimit && y <= R.bottom()) {
            // Hm - gy is the height above the bottom edge, so the label is positive above the
            // origin and negative below it.
            const QString text = units->format_length_suf_localized(Hm - gy - oy);
            const QPointF anchor(rect.left() * sx + 2, y * sy - 2);
            labels.push_back({ anchor, text });
            if (!lines)
                lineArray.push_back(QLineF(rect.left(), y, rect.left() + (fm.horizontalAdvance(text) + 4) / sx, y));
            // The next label must clear this one's height: with a 15-pixel font at zoom 1, a label
            // at y = 300 has its anchor at 298 and allows the next from y = 281 upwards.
            rowLimit = (anchor.y() - fontH - 2) / sy;
        }
    }

    QPen pen(m_view->settings().grid_color());
    // A cosmetic pen ignores the transform, so lines and dots stay one pixel wide at any zoom.
    pen.setCosmetic(true);
    pen.setWidth(0);
    painter->setPen(pen);
    painter->drawLines(lineArray);
    painter->drawPoints(dotArray.constData(), int(dotArray.size()));

    painter->save();
    // Keeps the translation but sets both scales to 1; the anchors were already scaled when they
    // were collected.
    QTransform unscaled(1, T.m12(), T.m21(), 1, T.dx(), T.dy());
    painter->setTransform(unscaled);
    painter->setFont(font());
    QColor box = photo->backgroundColor();
    for (const label_t& lab : labels) {
        const QFontMetricsF pm(painter->font());
        const QRectF textBox(lab.anchor.x() - 2, lab.anchor.y() - pm.height() + 2, pm.horizontalAdvance(lab.text) + 4,
            pm.height() + 4);
        // Opacity stays set on the painter, so it is raised again for the text and lowered for the
        // next box.
        painter->setOpacity(0.4);
        painter->fillRect(textBox, box);
        painter->setOpacity(1.0);
        painter->drawText(lab.anchor, lab.text);
    }
    painter->restore();
}

// The base class would pass the press to the item under the cursor and change the selection.
// Without that call items are selected through code such as areaSelected.
void OrthoPhotoScene::mousePressEvent(QGraphicsSceneMouseEvent*)
{
    // Clicks belong to the view's tools.
}

// ---------------------------------------------------------------------------------------------------
// HUD

OrthoPhotoHUD::OrthoPhotoHUD(OrthoPhotoView* view)
    : QWidget(view)
    , m_view(view)
    , m_instructions(new QLabel(this))
    , m_info(new QLabel(this))
    , m_logo(new QLabel(this))
    , m_name(new QLabel(this))
{
    auto layout = new QGridLayout(this);
    layout->addWidget(m_instructions, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(m_info, 0, 1, Qt::AlignRight | Qt::AlignTop);
    layout->addWidget(m_logo, 1, 0, Qt::AlignLeft | Qt::AlignBottom);
    layout->addWidget(m_name, 1, 1, Qt::AlignRight | Qt::AlignBottom);
    adaptSizeToView();
    for (QLabel* label : { m_instructions, m_info, m_name })
        label->setStyleSheet(hud_box_style);
    // The overlay covers the whole picture, so without this it would take the clicks and wheel
    // turns meant for the view below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The overlay is a plain child widget outside any layout of the view, so it has to be resized
    // by hand.
    connect(view, &OrthoPhotoView::resized, this, &OrthoPhotoHUD::adaptSizeToView);
    updateInstructionsText();
}

void OrthoPhotoHUD::setPhotoSize(const QString& size)
{
    if (size == m_photoSize)
        return;
    m_photoSize = size;
    updateInfoText();
}

void OrthoPhotoHUD::setPhotoName(const QString& name)
{
    // The label renders rich text, so a name containing < or & has to be escaped to appear as
    // written.
    m_name->setText(QStringLiteral("<p><strong>%1</strong></p>").arg(name.toHtmlEscaped()));
}

void OrthoPhotoHUD::setLogoImage(const QString& fileName)
{
    m_logo->setPixmap(QPixmap(fileName));
}

void OrthoPhotoHUD::setInstructionsText(const QString& text)
{
    m_instructions->setText(text);
    // The box takes its new height now, not at the next layout pass (the view may be grabbed first).
    layout()->activate();
}

QString OrthoPhotoHUD::instructionsText() const
{
    return m_instructions->text();
}

QString OrthoPhotoHUD::infoText() const
{
    return m_info->text();
}

QString OrthoPhotoHUD::photoNameText() const
{
    return m_name->text();
}

void OrthoPhotoHUD::setZoomLevelInfo(float zoom_level)
{
    // Truncates to whole percent: a zoom of 0.756 is shown as 75.
    m_zoomLevel = static_cast<int>(zoom_level * 100.0f);
    updateInfoText();
}

void OrthoPhotoHUD::setGridUnitInfo(float grid_unit)
{
    if (grid_unit == m_gridUnit)
        return;
    m_gridUnit = grid_unit;
    updateInfoText();
}

// Reads the setting at the time of the call, so it has to be called again after the setting
// changes. Logo and name stay as they are.
void OrthoPhotoHUD::updateInstructionsText()
{
    const bool show = m_view->settings().has_show_instructions();
    m_instructions->setVisible(show);
    m_info->setVisible(show);
}

void OrthoPhotoHUD::updateInfoText()
{
    const Orthophoto* photo = m_view->orthophoto();
    if (!photo) {
        m_info->clear();
        return;
    }
    // Lengths are formatted in the current units on each call, so a change of units shows up at
    // the next refresh. The pixel size is the inverse of the resolution: 50 px/m gives 0.02 m.
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const double ppm = photo->ppm();
    QString body = QStringLiteral("<p><strong>Resolution:</strong> %1 px/m</p>").arg(QString::number(ppm, 'g'))
        + QStringLiteral("<p><strong>Photo size:</strong> %1 px</p>").arg(m_photoSize.toHtmlEscaped())
        + QStringLiteral("<p><strong>Pixel size:</strong> %1</p>").arg(units->format_length_suf_localized(1.0 / ppm))
        + QStringLiteral("<p><strong>Zoom level:</strong> %1 %</p>").arg(m_zoomLevel);
    // The value is -1 while there is no grid, and the line is then left out.
    if (m_gridUnit > 0)
        body += QStringLiteral("<p><strong>Grid unit:</strong>  %1</p>").arg(units->format_length_suf_localized(m_gridUnit));
    m_info->setText(QStringLiteral("<html><head/><body>") + body + QStringLiteral("</body></html>"));
}

void OrthoPhotoHUD::adaptSizeToView()
{
    // Both scroll bars are always on, so their thickness is taken off to keep the overlay from
    // covering them.
    setFixedSize(m_view->width() - m_view->verticalScrollBar()->sizeHint().width(),
        m_view->height() - m_view->horizontalScrollBar()->sizeHint().height());
}

// ---------------------------------------------------------------------------------------------------
// View

OrthoPhotoView::OrthoPhotoView(QWidget* parent)
    : QGraphicsView(parent)
{
    m_scene = new OrthoPhotoScene(this, this);
    setScene(m_scene);
    m_hud = new OrthoPhotoHUD(this);
    connect(m_scene, &QGraphicsScene::selectionChanged, this, &OrthoPhotoView::sceneSelectionChanged);
    connect(this, &OrthoPhotoView::zoomChanged, m_hud, &OrthoPhotoHUD::setZoomLevelInfo);
    // Without tracking, moves arrive just while a button is held, and tools could not follow the
    // cursor between clicks.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    setDragMode(QGraphicsView::NoDrag);
    setCacheMode(QGraphicsView::CacheBackground);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    // Grid labels are placed at the edges of the exposed rectangle. Repainting the viewport in
    // patches would put labels at the edge of each patch instead of the edge of the view.
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    // Has to come after the overlay exists, because setManipulator writes the tool's instructions
    // into it, and before setManipulator, which looks the tool up in the map.
    createManipulators();
    setManipulator(Navigation);
}

OrthoPhotoView::~OrthoPhotoView()
{
    m_hoveredHotSpot = nullptr;
    // The tools park cancelled measures outside the scene; they go first, the scene and its items
    // after them.
    for (auto& [type, tool] : m_manipulators)
        delete tool;
    m_manipulators.clear();
    // sceneSelectionChanged looks up the current tool, and at() would throw on the map that has
    // just been emptied.
    disconnect(m_scene, nullptr, this, nullptr);
}

// Every type that can be passed to setManipulator or manipulator needs an entry here, since both
// look it up with at(), which throws std::out_of_range for a missing key.
void OrthoPhotoView::createManipulators()
{
    using namespace OrthoPhotoManipulator;
    m_manipulators[Navigation] = new NavigationManipulator(this);
    m_manipulators[LinearMeasure] = new LinearMeasureManipulator(this, false);
    m_manipulators[AlignedMeasure] = new LinearMeasureManipulator(this, true);
    m_manipulators[AngleMeasure] = new AngleMeasureManipulator(this);
    m_manipulators[AreaMeasure] = new AreaMeasureManipulator(this);
    m_manipulators[VolumeMeasure] = new VolumeMeasureManipulator(this);
    m_manipulators[DepthMeasure] = new DepthMeasureManipulator(this);
    m_manipulators[DepthGrid] = new DepthGridManipulator(this);
    auto selection = new SelectionManipulator(this);
    m_manipulators[Selection] = selection;
    m_manipulators[SetOrigin] = new SetOriginManipulator(this);
    connect(selection, &SelectionManipulator::areaSelected, this, &OrthoPhotoView::areaSelected);
}

void OrthoPhotoView::clearScene()
{
    m_hoveredHotSpot = nullptr;
    // Parked measures of the tools were removed from the scene already and stay with their tools.
    m_scene->clear();
    // The scene deleted the pixmap item along with the rest, so the pointer would dangle; null
    // also tells setPixmapItem and zoomViewAll that there is no picture.
    m_pixmapItem = nullptr;
}

// Replaces the photo and everything drawn on it. Null is accepted as a request to change nothing
// and returns true. A false result comes after the scene has been emptied, while m_orthophoto and
// the settings are still those of the earlier photo.
bool OrthoPhotoView::setOrthophoto(Orthophoto* orthophoto)
{
    if (!orthophoto)
        return true;
    // Tools have to let go of their measures before the scene is cleared, or they would keep
    // pointers to deleted items. setManipulator cancels the current tool, and the loop covers the
    // others.
    setManipulator(Navigation);
    for (auto& [type, tool] : m_manipulators)
        tool->cancelMeasure();
    clearScene();
    if (!orthophoto->load())
        return false;
    QImage* rendered = orthophoto->getRenderedImage(true);
    if (!rendered)
        return false;
    Orthophoto* previous = m_orthophoto;
    m_orthophoto = orthophoto;
    // Has to precede calculateGrid, which takes the grid mode and step from these settings.
    m_settings.loadFromOrthophoto(orthophoto);
    m_pixmapItem = new OrthoPhotoGraphicsItem::OrthoPhotoImage(this, QPixmap::fromImage(*rendered));
    m_pixmapItem->setZValue(0);
    m_pixmapItem->setShapeMode(QGraphicsPixmapItem::BoundingRectShape);
    m_pixmapItem->setFlags({});
    m_scene->addItem(m_pixmapItem);
    // Makes a scene unit equal to an image pixel; the grid, the origin and saveAsImage all rely on
    // the rectangle having the picture's size.
    m_scene->setSceneRect(0, 0, m_pixmapItem->pixmap().width(), m_pixmapItem->pixmap().height());
    m_hud->setPhotoSize(QStringLiteral("%1 x %2").arg(orthophoto->getImageWidth()).arg(orthophoto->getImageHeight()));
    m_hud->setPhotoName(orthophoto->name());
    // setPhotoSize returns early for an equal size, so the text is refreshed here for a photo with
    // the same size but another resolution.
    m_hud->updateInfoText();
    calculateGrid();
    // The first photo is fitted to the view; later ones keep the current zoom.
    if (!previous)
        zoomViewAll();
    return true;
}

// Swaps the pixels but leaves the scene rectangle and the grid alone, so the image should have the
// size of the one it replaces.
void OrthoPhotoView::setPixmapItem(QImage* image)
{
    if (!m_pixmapItem || !image)
        return;
    m_pixmapItem->setPixmap(QPixmap::fromImage(*image));
}

void OrthoPhotoView::setLogoImage(const QString& fileName)
{
    m_hud->setLogoImage(fileName);
}

void OrthoPhotoView::emitZoom()
{
    calculateGrid();
    Q_EMIT zoomChanged(float(transform().m11()));
}

// Scales by a power of two per 1000 units of delta, so opposite deltas cancel out: 125 gives a
// factor of about 1.09, and eight such steps double the size. Returns false with the view
// unchanged when the step is refused.
bool OrthoPhotoView::zoom(int delta)
{
    const double f = std::pow(2.0, delta * 0.001);
    const QTransform scaled = transform() * QTransform::fromScale(f, f);
    // The width of a mapped unit square is the new scale, which is limited to between 2 and 10000
    // percent.
    const double s = scaled.mapRect(QRectF(0, 0, 1, 1)).width();
    if (s < 0.02 || s > 100)
        return false;
    const QRect viewportRect(0, 0, maximumViewportSize().width(), maximumViewportSize().height());
    const QRectF mapped = scaled.mapRect(sceneRect());
    const QRect content(0, 0, round_half_up(mapped.width() + verticalScrollBar()->sizeHint().width() + 2.0),
        round_half_up(mapped.height() + horizontalScrollBar()->sizeHint().height() + 2.0));
    // Refuses to zoom out once the result would fit completely, with room for the scroll bars and
    // 2 spare pixels. With bars 16 pixels thick, a photo scaled to 780 x 560 needs 798 x 578 and
    // is refused in an 800 x 600 view. Zooming in is not held back by this test.
    if (delta < 0 && viewportRect.contains(content))
        return false;
    scale(f, f);
    calculateGrid();
    Q_EMIT zoomChanged(float(s));
    return true;
}

void OrthoPhotoView::zoomIn()
{
    zoom(125);
}

void OrthoPhotoView::zoomOut()
{
    zoom(-125);
}

void OrthoPhotoView::zoom1()
{
    const double m = transform().m11();
    // Dividing by the current scale brings it back to 1, one image pixel per screen pixel; the
    // test above avoids a division by zero.
    if (m > 0)
        scale(1.0 / m, 1.0 / m);
    emitZoom();
}

void OrthoPhotoView::zoomViewAll()
{
    if (!m_pixmapItem)
        return;
    fitInView(m_pixmapItem, Qt::KeepAspectRatio);
    emitZoom();
}

// Gives the step in metres and in image pixels, or -1 for both when there is no photo or the mode
// draws no grid.
std::pair<double, int> OrthoPhotoView::calculateGridStep() const
{
    if (!m_orthophoto)
        return calculateGridStep_none();
    switch (m_settings.grid_mode()) {
    case Orthophoto::Adaptive:
        return calculateGridStep_adaptive();
    case Orthophoto::Fixed:
        return calculateGridStep_fixed();
    default:
        return calculateGridStep_none();
    }
}

// Picks a round step from half of the shorter visible side, so that side holds about two to eight
// steps. An 800 x 600 view at zoom 0.5 shows 1200 image pixels, which is 12 m at 100 px/m; half is
// 6 m, the power of ten is 1 m, and as 6 exceeds 4 the step is 2 m, or 200 pixels.
std::pair<double, int> OrthoPhotoView::calculateGridStep_adaptive() const
{
    const double ppm = m_orthophoto->ppm();
    const QPointF o = mapToScene(QPoint(0, 0));
    const QPointF w = mapToScene(QPoint(width(), 0));
    const QPointF h = mapToScene(QPoint(0, height()));
    const double extent = std::min(QLineF(o, h).length(), QLineF(o, w).length());
    const double b = extent / ppm * 0.5;
    // Written as !(b > 0) so that NaN is caught too, and the second test catches the infinity from
    // a resolution of zero; log10 below needs a positive finite number.
    if (!(b > 0) || !std::isfinite(b))
        return calculateGridStep_none();
    const double e = std::pow(10.0, std::floor(std::log10(b)));
    double step = e;
    if (b / e > 7.5)
        step = 5 * e;
    else if (b / e > 4)
        step = 2 * e;
    return { step, round_half_up(ppm * step) };
}

std::pair<double, int> OrthoPhotoView::calculateGridStep_fixed() const
{
    const int px = round_half_up(m_orthophoto->ppm() * m_settings.grid_step());
    // The limit is in image pixels and does not depend on the zoom: at 50 px/m a step of 0.1 m is
    // 5 pixels and gives no grid, while 0.5 m is 25 and does.
    if (px < 10)
        return calculateGridStep_none();
    return { m_settings.grid_step(), px };
}

std::pair<double, int> OrthoPhotoView::calculateGridStep_none() const
{
    return { -1.0, -1 };
}

// Hands the same result to scene and overlay, so the grid drawn and the unit shown agree.
void OrthoPhotoView::calculateGrid()
{
    const auto [metres, pixels] = calculateGridStep();
    m_scene->setGridSpacing(pixels, metres);
    m_hud->setGridUnitInfo(float(metres));
}

OrthoPhotoManipulator::BaseManipulator* OrthoPhotoView::currentManipulator() const
{
    return m_manipulators.at(m_currentType);
}

OrthoPhotoManipulator::BaseManipulator* OrthoPhotoView::manipulator(ManipulatorType type) const
{
    return m_manipulators.at(type);
}

// Cancels the old tool before switching, then activates the new one and falls back to Navigation
// if it refuses. The signal is sent even when the type ends up the same.
void OrthoPhotoView::setManipulator(ManipulatorType type)
{
    OrthoPhotoManipulator::BaseManipulator* current = currentManipulator();
    current->cancelMeasure();
    // Leaves the current tool as the one writing to the overlay, and prevents a double connection
    // when the same tool is chosen again.
    disconnect(current, &OrthoPhotoManipulator::BaseManipulator::instructionsChanged, this, nullptr);
    m_currentType = type;
    if (!currentManipulator()->activate()) {
        m_currentType = Navigation;
        currentManipulator()->activate();
    }
    // Looked up again because the fallback may have changed the type.
    OrthoPhotoManipulator::BaseManipulator* tool = currentManipulator();
    showManipulatorInstructions(tool->name(), tool->instructions());
    connect(tool, &OrthoPhotoManipulator::BaseManipulator::instructionsChanged, this,
        &OrthoPhotoView::showManipulatorInstructions);
    Q_EMIT currentManipulatorChanged();
}

void OrthoPhotoView::showManipulatorInstructions(const QString& name, const QStringList& instructions)
{
    QString lines;
    // Instruction lines go in unescaped and may carry markup, whereas the name is escaped. Passing
    // both to one arg call keeps a %2 inside the name from being replaced.
    for (const QString& line : instructions)
        lines += QStringLiteral("<p>%1</p>").arg(line);
    m_hud->setInstructionsText(
        QStringLiteral("<html><head/><body><p><strong>%1</strong></p>%2</body>").arg(name.toHtmlEscaped(), lines));
}

void OrthoPhotoView::setContinue(bool enabled)
{
    OrthoPhotoManipulator::BaseManipulator* tool = currentManipulator();
    tool->setContinue(enabled);
    // Joins the new measure to the last one just when the last has all its anchors and is still in
    // this scene, and the new one has no anchor yet; a started measure is left as the user placed
    // it.
    if (enabled && tool->currentMeasure() && tool->previousMeasure()
        && tool->previousMeasure()->anchorCount() >= tool->previousMeasure()->maxAnchorCount()
        && tool->currentMeasure()->anchorCount() == 0 && tool->previousMeasure()->scene() == m_scene)
        tool->currentMeasure()->snapToMeasure(tool->previousMeasure());
}

// Builds the graphics item for a stored record and returns null if the record, the photo or a
// known type is missing, or if reading the record fails. A returned item belongs to the scene.
OrthoPhotoGraphicsItem::BaseMeasure* OrthoPhotoView::addMeasure(Distance2DItem* item)
{
    using namespace OrthoPhotoGraphicsItem;
    const Distance2D* record = item ? item->distance2D() : nullptr;
    if (!record || !m_orthophoto) {
        ZKW_LOG(warning, QStringLiteral("A measure without a record or orthophoto was not shown"));
        return nullptr;
    }
    BaseMeasure* measure = nullptr;
    switch (record->type()) {
    case Distance2D::Linear:
        measure = new OrthoPhotoGraphicsItem::LinearMeasure(this);
        break;
    case Distance2D::Aligned:
        measure = new OrthoPhotoGraphicsItem::AlignedMeasure(this);
        break;
    case Distance2D::Angle:
        measure = new OrthoPhotoGraphicsItem::AngleMeasure(this);
        break;
    case Distance2D::Area:
        measure = new OrthoPhotoGraphicsItem::AreaMeasure(this);
        break;
    case Distance2D::Volume:
        measure = new OrthoPhotoGraphicsItem::VolumeMeasure(0.0, this);
        break;
    case Distance2D::Depth:
        measure = new OrthoPhotoGraphicsItem::DepthMeasure(this);
        break;
    case Distance2D::Grid:
        measure = new OrthoPhotoGraphicsItem::DepthGrid(10.0, 0.0, DepthGrid2D::single, this);
        break;
    default:
        // A newer or damaged project: skip the record rather than end the program.
        ZKW_LOG(warning, QStringLiteral("A 2D measure of unknown type %1 was skipped").arg(record->type()));
        return nullptr;
    }
    m_scene->addItem(measure);
    // The item is already in the scene when it reads its record, so on failure it is taken out
    // before it is deleted.
    if (!measure->fromDistance2D(item)) {
        m_scene->removeItem(measure);
        delete measure;
        return nullptr;
    }
    connect(measure, &BaseMeasure::hoveredHotSpot, this, &OrthoPhotoView::setHoveredHotSpot);
    connect(this, &OrthoPhotoView::enableHovering, measure, &BaseMeasure::enableHover);
    return measure;
}

void OrthoPhotoView::addCrossSection(CrossSectionItem* item)
{
    if (!item || !item->getCrossSection() || !m_orthophoto)
        return;
    auto line = new OrthoPhotoGraphicsItem::SectionLine(item, this);
    connect(this, &OrthoPhotoView::enableHovering, line, &OrthoPhotoGraphicsItem::SectionLine::enableHover);
    m_scene->addItem(line);
}

void OrthoPhotoView::emitMeasure(OrthoPhotoGraphicsItem::BaseMeasure* measure)
{
    Q_EMIT newMeasure(measure);
}

void OrthoPhotoView::updateMeasuresTexts()
{
    // Other items, such as the picture and the section lines, fail the cast and are passed over.
    for (QGraphicsItem* item : m_scene->items())
        if (auto measure = dynamic_cast<OrthoPhotoGraphicsItem::BaseMeasure*>(item))
            measure->updateMeasureText();
}

// A range test on type(), so a new kind of measure must be numbered between these two bounds to be
// recognised; is_selectable_item relies on the order in the same way.
bool OrthoPhotoView::is_measure_item(const QGraphicsItem* item)
{
    return item && item->type() >= OrthoPhotoGraphicsItem::BaseMeasure::Measure_Linear
        && item->type() <= OrthoPhotoGraphicsItem::BaseMeasure::Measure_DepthGrid;
}

bool OrthoPhotoView::is_selectable_item(const QGraphicsItem* item)
{
    return item && item->type() >= OrthoPhotoGraphicsItem::BaseMeasure::Measure_Linear
        && item->type() <= OrthoPhotoGraphicsItem::BaseMeasure::Measure_CrossSection;
}

// Takes a rectangle in viewport coordinates and adds to the selection without clearing it. With
// intersect, touching the item's shape is enough; otherwise its whole bounding box has to lie
// inside.
void OrthoPhotoView::areaSelected(const QRect& rect, bool intersect)
{
    for (QGraphicsItem* item : m_scene->items(Qt::DescendingOrder)) {
        if (!is_selectable_item(item))
            continue;
        bool hit = false;
        if (intersect) {
            const QPainterPath path = mapFromScene(item->mapToScene(item->shape()));
            hit = path.intersects(QRectF(rect));
        } else {
            const QRect box = item->sceneBoundingRect().toRect();
            hit = rect.contains(mapFromScene(QRectF(box)).boundingRect());
        }
        if (hit)
            item->setSelected(true);
    }
    m_scene->update();
}

void OrthoPhotoView::sceneSelectionChanged()
{
    // Besides reporting the count, the instructions are read again, so a tool can word them to
    // suit the selection.
    Q_EMIT currentSceneSelectionChanged(int(m_scene->selectedItems().size()));
    OrthoPhotoManipulator::BaseManipulator* tool = currentManipulator();
    showManipulatorInstructions(tool->name(), tool->instructions());
}

// Removes the selected drawings at once and reports their linked tree items in a single signal at
// the end. The tree items themselves are not deleted here; that is left to the receiver. A drawing
// without a linked item disappears unreported.
void OrthoPhotoView::deleteAllSelectedMeasures()
{
    QList<TreeItem*> removed;
    // selectedItems returns a list of its own, so removing items from the scene does not disturb
    // the loop.
    for (QGraphicsItem* item : m_scene->selectedItems()) {
        if (!is_selectable_item(item))
            continue;
        if (auto measure = dynamic_cast<OrthoPhotoGraphicsItem::BaseMeasure*>(item)) {
            if (measure->linkedItem())
                removed.push_back(measure->linkedItem());
        } else if (auto line = dynamic_cast<OrthoPhotoGraphicsItem::SectionLine*>(item)) {
            if (line->linkedItem())
                removed.push_back(line->linkedItem());
        }
        m_scene->removeItem(item);
        delete item;
    }
    m_scene->update();
    if (!removed.isEmpty())
        Q_EMIT removeMeasures(removed);
}

// Converts a scene point, in pixels from the top left, to metres from the bottom left. With a
// height of 3000 at 100 px/m, the point (500, 2000) becomes (5, 10).
void OrthoPhotoView::setOrthophotoOrigin(const QPointF& scenePoint, bool moveDepthOrigin)
{
    if (!m_orthophoto)
        return;
    const double H = m_scene->sceneRect().height();
    const double ppm = m_orthophoto->ppm();
    if (moveDepthOrigin && m_orthophoto->has_depth_data()) {
        // The scene corner (0, 0) stands for a reset of the depth offset rather than a place to
        // read a depth from.
        if (qFuzzyIsNull(scenePoint.x()) && qFuzzyIsNull(scenePoint.y())) {
            m_orthophoto->set_depth_offset(0.0);
        } else {
            const double d = m_orthophoto->depth(round_half_up(scenePoint.x()), round_half_up(H - scenePoint.y()));
            // Where there is no depth value the offset stays. Otherwise it is shifted from its
            // present value: 1.5 with a depth of 0.25 becomes 1.75, or 1.25 when depth is
            // inverted.
            if (!std::isnan(d))
                m_orthophoto->set_depth_offset(m_orthophoto->depth_offset() + (m_orthophoto->inverted_depth() ? -d : d));
        }
    }
    m_orthophoto->set_origin_2d(QPointF(scenePoint.x() / ppm, (H - scenePoint.y()) / ppm));
    m_scene->update();
}

void OrthoPhotoView::setHoveredHotSpot(OrthoPhotoGraphicsItem::HotSpot* spot)
{
    m_hoveredHotSpot = spot;
}

OrthoPhotoGraphicsItem::HotSpot* OrthoPhotoView::hoveredHotSpot() const
{
    return m_hoveredHotSpot.data();
}

void OrthoPhotoView::setHoveringEnabled(bool enabled)
{
    Q_EMIT enableHovering(enabled);
}

void OrthoPhotoView::mousePressEvent(QMouseEvent* event)
{
    // The tool sees the event first; the base class then passes it on to the scene. The other
    // mouse handlers keep the same order.
    currentManipulator()->mousePressEvent(event);
    QGraphicsView::mousePressEvent(event);
}

void OrthoPhotoView::mouseReleaseEvent(QMouseEvent* event)
{
    currentManipulator()->mouseReleaseEvent(event);
    QGraphicsView::mouseReleaseEvent(event);
}

void OrthoPhotoView::mouseDoubleClickEvent(QMouseEvent* event)
{
    currentManipulator()->mouseDoubleClickEvent(event);
    QGraphicsView::mouseDoubleClickEvent(event);
}

void OrthoPhotoView::mouseMoveEvent(QMouseEvent* event)
{
    currentManipulator()->mouseMoveEvent(event);
    QGraphicsView::mouseMoveEvent(event);
}

// The base class is left out here, as it would also scroll the view with the wheel.
void OrthoPhotoView::wheelEvent(QWheelEvent* event)
{
    currentManipulator()->wheelEvent(event);
}

void OrthoPhotoView::keyPressEvent(QKeyEvent* event)
{
    const bool handled = currentManipulator()->keyPressEvent(event);
    // A tool that reports Escape as handled stays active; otherwise the key leads back to
    // Navigation.
    if (!handled && event->key() == Qt::Key_Escape && m_currentType != Navigation)
        setManipulator(Navigation);
    QGraphicsView::keyPressEvent(event);
}

void OrthoPhotoView::keyReleaseEvent(QKeyEvent* event)
{
    currentManipulator()->keyReleaseEvent(event);
    QGraphicsView::keyReleaseEvent(event);
}

void OrthoPhotoView::enterEvent(QEvent* event)
{
    // Takes the keyboard as soon as the cursor enters, so keys reach the tool without a click
    // first.
    setFocus();
    QGraphicsView::enterEvent(event);
}

void OrthoPhotoView::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    // An adaptive step depends on the widget's size, so it is worked out again before the overlay
    // is told to resize.
    calculateGrid();
    Q_EMIT resized();
}

void OrthoPhotoView::showEvent(QShowEvent* event)
{
    // Spontaneous events come from the window system, for example on restoring a minimised window,
    // and keep the zoom; showing the widget from code fits the photo again.
    if (!event->spontaneous())
        zoomViewAll();
    QGraphicsView::showEvent(event);
}

// Renders the scene without the overlay, scaled to fit the size; a strip left over by the aspect
// ratio keeps the background colour.
QImage OrthoPhotoView::draw_to_image(const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(m_settings.background_color());
    // Picks up grid settings changed since the last calculation, as render_orthophoto does just
    // before this call.
    calculateGrid();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    m_scene->render(&painter, QRectF(), m_scene->sceneRect(), Qt::KeepAspectRatio);
    return image;
}

// Builds a temporary view that is never shown, fills it and renders it. The photo has to be set
// first, because that clears the scene and addMeasure refuses to work without one. A missing or
// unloadable photo gives a null image.
QImage OrthoPhotoView::render_orthophoto(OrthophotoItem* item, TreeItemModel* model, const QSize& size)
{
    if (!item)
        return {};
    OrthoPhotoView view;
    Orthophoto* photo = item->getOrthophoto();
    if (!photo || !view.setOrthophoto(photo)) {
        ZKW_LOG(info, QStringLiteral("Failed to set orthophoto %1").arg(item->name()));
        return {};
    }
    for (TreeItem* child : item->childItems())
        if (auto measure = qobject_cast<Distance2DItem*>(child))
            view.addMeasure(measure);
    const QString link = item->getHyperlink();
    if (!link.isEmpty() && model) {
        // Section ids are separated by semicolons; empty parts, parts that are no number and ids
        // of other items are skipped, so "12;;x;40" tries 12 and 40.
        for (const QString& part : link.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            bool ok = false;
            const quint32 id = part.toUInt(&ok, 10);
            if (!ok)
                continue;
            if (auto section = qobject_cast<CrossSectionItem*>(model->findItemByID(id)))
                view.addCrossSection(section);
        }
    }
    view.settings().loadFromOrthophoto(photo);
    // Changes this view's settings, not the photo. Below 9.5 px/m a 1 m step rounds to fewer than
    // 10 pixels and no grid is drawn.
    view.settings().set_grid(Orthophoto::Fixed, 1.0);
    return view.draw_to_image(size);
}

// Writes the scene at one image pixel per scene unit, with the grid as last calculated for the
// view.
bool OrthoPhotoView::saveAsImage(QString fileName)
{
    const QRectF r = m_scene->sceneRect();
    QImage image(QSize(round_half_up(r.width()), round_half_up(r.height())), QImage::Format_ARGB32_Premultiplied);
    // Covers an empty scene, whose size is zero, as well as an image too large to allocate.
    if (image.isNull())
        return false;
    image.fill(m_settings.background_color());
    {
        // The painter has to be finished before the image is encoded, hence the scope.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        m_scene->render(&painter, QRectF(), r, Qt::KeepAspectRatio);
    }
    // The format follows the suffix; a file that was there stays until the whole image is written.
    const QByteArray format = QFileInfo(fileName).suffix().toLower().toLatin1();
    ReplacingFile file(fileName);
    // Each step runs just if the one before succeeded, so a name without a suffix fails before the
    // file is opened and a failed encoding is not committed.
    return !format.isEmpty() && file.open() && image.save(&file.device(), format.constData()) && file.commit();
}
