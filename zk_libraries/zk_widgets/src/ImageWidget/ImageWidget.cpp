/*
 * Pairs a main image view with a floating zoom view of the same scene. The constructor builds the
 * scene and its items, hands both views one settings object and one point list, and forwards
 * signals of the zoom view, so that listeners can connect to the main view. Pixel centres lie on
 * integer scene coordinates, which is why several items are shifted by half a pixel. The widget
 * deletes the settings itself, while the scene owns the items they point to.
 */
#include "ImageWidget.h"

#include "W5Widgets.h"

#include <zk_utils/image_mask.hpp>

#include <QApplication>
#include <QGraphicsLineItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {

// Half-transparent, so the image stays visible beneath the selection.
QBrush hatchBrush()
{
    QPixmap tile(16, 16);
    tile.fill(QColor(255, 255, 255, 127));
    QPainter painter(&tile);
    painter.setPen(QPen(QColor(0, 0, 0, 127), 6));
    painter.drawLine(QPoint(9, -1), QPoint(0, 8));
    painter.drawLine(QPoint(16, 8), QPoint(8, 16));
    return QBrush(tile);
}

// Width 0 makes a cosmetic pen, one pixel wide on screen at every zoom.
QPen rubberPen(Qt::PenCapStyle cap, Qt::PenJoinStyle join)
{
    return QPen(QBrush(Qt::white), 0, Qt::SolidLine, cap, join);
}

// Region pixel (c, r) covers the image pixel centred on (c, r).
constexpr QPointF kPixelCorner(-0.5, -0.5);

} // namespace

ImageWidget::ImageWidget(QWidget* parent, const QString& name)
    : ImageCanvas(nullptr, parent)
{
    setObjectName(name);
    auto* scene = new QGraphicsScene(this);
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(scene);
    m_settings = new IWSharedSettings();
    setSharedSettings(m_settings);

    m_zoomBox = new QGraphicsRectItem();
    m_zoomBox->setPen(QPen(Qt::yellow, 1));
    m_zoomBox->setBrush(Qt::NoBrush);
    m_zoomBox->setZValue(0.5);
    m_zoomBox->hide();
    scene->addItem(m_zoomBox);

    m_zoomView = new ImageCanvas(pointVector(), this);
    m_zoomView->setObjectName(QStringLiteral("zoomView"));
    m_zoomView->setSharedSettings(m_settings);
    m_zoomView->setWindowFlags(Qt::Tool);
    m_zoomView->setScene(scene);
    m_zoomView->setWindowTitle(QStringLiteral("Zoom view"));

    // The area visible in the zoom view becomes the box drawn in the main view.
    connect(m_zoomView, &ImageCanvas::viewportChanged, this, &ImageWidget::updateZoomBox);
    connect(m_zoomView, &ImageCanvas::itemsChanged, this, &ImageCanvas::itemsChanged);
    connect(m_zoomView, &ImageCanvas::itemChanged, this, &ImageCanvas::itemChanged);
    connect(m_zoomView, &ImageCanvas::itemAdded, this, &ImageCanvas::itemAdded);
    connect(m_zoomView, &ImageCanvas::itemRemoved, this, &ImageCanvas::itemRemoved);
    connect(m_zoomView, &ImageCanvas::currentPoint, this, &ImageCanvas::currentPoint);
    connect(m_zoomView, &ImageCanvas::newPoint, this, &ImageCanvas::newPoint);
    connect(m_zoomView, &ImageCanvas::newLine, this, &ImageCanvas::newLine);
    connect(m_zoomView, &ImageCanvas::regionChanged, this, &ImageCanvas::regionChanged);
    // Connected in both directions; the early return in setSelectionMode() ends the exchange.
    connect(m_zoomView, &ImageCanvas::selectionModeChanged, this, &ImageCanvas::setSelectionMode);
    connect(this, &ImageCanvas::selectionModeChanged, m_zoomView, &ImageCanvas::setSelectionMode);

    m_zoomView->resize(W5Widgets::scaleH(280), W5Widgets::scaleV(220));
    // Power 0 leaves the scale alone but emits viewportChanged(), which gives the zoom box its
    // first rectangle.
    m_zoomView->handleZoom(0);

    m_settings->lineItem = new QGraphicsLineItem();
    m_settings->lineItem->setPen(rubberPen(Qt::RoundCap, Qt::BevelJoin));
    m_settings->rectItem = new QGraphicsRectItem();
    // A rectangle over columns 3 to 5 is thus drawn from 2.5 to 5.5, around whole pixels. Line,
    // polygon and freehand points lie on pixel centres and take no shift.
    m_settings->rectItem->setPos(kPixelCorner);
    m_settings->polygonItem = new QGraphicsPolygonItem();
    m_settings->pathItem = new QGraphicsPathItem();
    for (QAbstractGraphicsShapeItem* item : std::initializer_list<QAbstractGraphicsShapeItem*> {
             m_settings->rectItem, m_settings->polygonItem, m_settings->pathItem }) {
        item->setPen(rubberPen(Qt::SquareCap, Qt::MiterJoin));
        item->setBrush(Qt::NoBrush);
    }
    for (QGraphicsItem* item : std::initializer_list<QGraphicsItem*> {
             m_settings->lineItem, m_settings->rectItem, m_settings->polygonItem, m_settings->pathItem }) {
        item->setZValue(1);
        item->hide();
        scene->addItem(item);
    }

    m_imageItem = new QGraphicsPixmapItem(QPixmap());
    m_imageItem->setShapeMode(QGraphicsPixmapItem::BoundingRectShape);
    m_imageItem->setFlags({});
    m_imageItem->setZValue(0);
    scene->addItem(m_imageItem);

    m_settings->regionItem = new QGraphicsRegionItem();
    m_settings->regionItem->setBrush(hatchBrush());
    m_settings->regionItem->setPen(Qt::NoPen);
    // Between the image at 0 and the zoom box at 0.5.
    m_settings->regionItem->setZValue(0.4);
    m_settings->regionItem->setPos(kPixelCorner);
    scene->addItem(m_settings->regionItem);

    m_animation = new QTimer(this);
    m_animation->setInterval(200);
    connect(m_animation, &QTimer::timeout, this, &ImageWidget::updateAnimation);
    m_animation->start();

    m_loadingBackground = new QGraphicsRectItem(0, 0, 0, 0);
    m_loadingBackground->setBrush(QColor(0, 14, 84, 200));
    // Shares the image's Z value and covers it because it joins the scene later; the text below
    // lies over this background for the same reason.
    m_loadingBackground->setZValue(0);
    m_loadingBackground->hide();
    scene->addItem(m_loadingBackground);
    m_loadingText = new QGraphicsTextItem(QStringLiteral("Loading image..."));
    m_loadingText->setFont(QFont(QStringLiteral("Lucida Console"), 12, QFont::Normal, false));
    m_loadingText->setDefaultTextColor(QColor(255, 255, 127));
    m_loadingText->setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
    m_loadingText->setZValue(0);
    m_loadingText->hide();
    scene->addItem(m_loadingText);

    connect(m_zoomView, qOverload<>(&ImageCanvas::resizeEvent), this, &ImageWidget::resizeLoadingMessage);
    displayLoadingMessage(false);
    if (getSelectionMode() != NoSelection)
        setSelectionMode(NoSelection);
}

// The zoom view holds the same settings pointer, so it is deleted before the settings, and its
// geometry is saved before that under this widget's object name.
ImageWidget::~ImageWidget()
{
    QSettings().setValue(objectName() + QStringLiteral("/geometry"), m_zoomView->saveGeometry());
    delete m_zoomView;
    m_zoomView = nullptr;
    // The scene, a child, goes later; the canvas base must not reach the settings meanwhile.
    setSharedSettings(nullptr);
    delete m_settings;
}

// Fits the scene to the image: 640 by 480 pixels span -0.5 to 639.5 and -0.5 to 479.5. This
// rectangle also bounds marker moves and newly drawn regions. Existing points and the region are
// left as they are.
void ImageWidget::placeImage(const QPixmap& pixmap, bool fit)
{
    m_imageItem->setPixmap(pixmap);
    m_imageItem->setOffset(kPixelCorner);
    scene()->setSceneRect(QRectF(kPixelCorner, QSizeF(pixmap.size())));
    m_imageItem->setPos(0, 0);
    m_imageItem->setFlags({});
    if (fit)
        fitImageInView();
}

void ImageWidget::setImage(const QPixmap& pixmap, bool fit)
{
    placeImage(pixmap, fit);
}

// Decodes on a worker thread and returns when that is done. On the GUI thread events are handled
// meanwhile, so another call may start inside this one; the older call then returns an invalid
// size and leaves the display to the newer. A file that cannot be read gives a null image and the
// size 0 by 0.
QSize ImageWidget::setImage(const QString& path, bool fit)
{
    const unsigned generation = ++m_loadGeneration;
    enableWheelEvent(false);
    resizeLoadingMessage();
    displayLoadingMessage(true);

    // The worker writes only its own image; the widget may be gone when it finishes.
    auto decoded = std::make_shared<QImage>();
    QThread* worker = QThread::create([decoded, path] {
        QImageReader reader(path);
        *decoded = reader.read();
    });
    worker->start();
    QPointer<ImageWidget> self(this);
    if (QThread::currentThread() == qApp->thread()) {
        // wait() gives up after 50 ms if the worker is still busy, so events get their turn
        // between the waits.
        while (!worker->wait(50))
            QCoreApplication::processEvents();
    } else {
        worker->wait();
    }
    delete worker;
    // The order matters: the generation is a member and may be read only if the widget still
    // exists.
    if (self.isNull() || generation != m_loadGeneration)
        return QSize();

    placeImage(QPixmap::fromImage(*decoded), fit);
    enableWheelEvent(true);
    displayLoadingMessage(false);
    return decoded->size();
}

QImage ImageWidget::getImage() const
{
    return m_imageItem != nullptr ? m_imageItem->pixmap().toImage() : QImage();
}

void ImageWidget::fitImageInView()
{
    fitInView(m_imageItem, Qt::KeepAspectRatio);
}

QGraphicsRegionItem* ImageWidget::regionItem() const
{
    return m_settings->regionItem;
}

// Puts the zoom window at the main view's top-left corner on each call; box and window appear and
// vanish together.
void ImageWidget::showZoomView(bool show)
{
    m_zoomView->move(mapToGlobal(QPoint(0, 0)));
    m_zoomBox->setVisible(show);
    m_zoomView->setVisible(show);
}

bool ImageWidget::isZoomViewShown() const
{
    return m_zoomView->isVisible();
}

void ImageWidget::centerZoomView(const QPointF& imagePos)
{
    m_zoomView->centerOn(imagePos);
}

// Takes viewport coordinates of the main view, as a mouse event has them.
void ImageWidget::updateZoomBoxPosition(const int& x, const int& y)
{
    centerZoomView(mapToScene(QPoint(x, y)));
}

void ImageWidget::updateZoomBox(const QRectF& rect)
{
    if (m_zoomBox != nullptr)
        m_zoomBox->setRect(rect);
}

// Widths below 1 become 1, since a zoomed-in view reports 0.
void ImageWidget::updateZoomBoxMargins(const int& m)
{
    if (m_zoomBox == nullptr)
        return;
    QPen pen = m_zoomBox->pen();
    pen.setWidth(m <= 0 ? 1 : m);
    m_zoomBox->setPen(pen);
    m_zoomBox->update();
}

// Empties region and path together, as the path is what gets drawn. It emits no regionChanged().
void ImageWidget::clearRegion()
{
    m_settings->regionItem->region = QRegion();
    m_settings->regionItem->setPath(QPainterPath());
}

QRect ImageWidget::getRegionBoundingBox() const
{
    return m_settings->regionItem->region.boundingRect();
}

// Selected pixels are white on black, in an image as large as the one shown.
QImage ImageWidget::getRegionMask() const
{
    QImage mask(m_imageItem->pixmap().size(), QImage::Format_RGB32);
    mask.fill(Qt::black);
    QPainter painter(&mask);
    for (const QRect& r : m_settings->regionItem->region)
        painter.fillRect(r, Qt::white);
    return mask;
}

// Returns a newly allocated mask that the caller has to delete, with 1 for selected pixels and 0
// elsewhere.
zk::utils::image_mask* ImageWidget::getImageMask() const
{
    const QSize size = m_imageItem->pixmap().size();
    auto* mask = new zk::utils::image_mask(size.width(), size.height());
    mask->fill(0);
    if (mask->data() == nullptr)
        return mask;
    // The region is a union of rectangles: fill their rows instead of testing every pixel.
    const QRect image(QPoint(0, 0), size);
    for (const QRect& r : m_settings->regionItem->region) {
        // The cut keeps the rows written below within the image's width and height.
        const QRect cut = r.intersected(image);
        if (cut.isEmpty())
            continue;
        // Rows follow each other without padding: at a width of 100, row 3 from column 10 starts
        // at offset 310.
        for (int y = cut.top(); y <= cut.bottom(); ++y)
            std::memset(mask->data() + std::size_t(y) * size.width() + cut.left(), 1, std::size_t(cut.width()));
    }
    return mask;
}

void ImageWidget::displayLoadingMessage(bool show)
{
    m_loadingBackground->setVisible(show);
    m_loadingText->setVisible(show);
}

bool ImageWidget::isLoadingMessageShown() const
{
    return m_loadingText->isVisible();
}

// Maps the viewport's corners into the scene, so the background covers what is visible at the
// current zoom. The text ignores the zoom and needs just a position.
void ImageWidget::resizeLoadingMessage()
{
    const QPointF p0 = mapToScene(QPoint(0, 0));
    const QPointF p1 = mapToScene(QPoint(viewport()->width(), viewport()->height()));
    m_loadingBackground->setRect(p0.x(), p0.y(), p1.x() - p0.x(), p1.y() - p0.y());
    m_loadingText->setPos(p0);
}

void ImageWidget::defaultTooltip(QPoint, QPointF point)
{
    m_imageItem->setToolTip(QStringLiteral("%1, %2").arg(point.x(), 0, 'f', 4).arg(point.y(), 0, 'f', 4));
}

// Disconnects first, so that repeated calls do not stack up connections.
void ImageWidget::setTooltipDefaultHandler()
{
    hideTooltip();
    connect(this, &ImageCanvas::currentPoint, this, &ImageWidget::defaultTooltip);
}

// Drops every receiver of this view's currentPoint(), not just the default handler.
void ImageWidget::hideTooltip()
{
    QObject::disconnect(this, &ImageCanvas::currentPoint, nullptr, nullptr);
}

// Runs on the 200 ms timer. Repainting lets each marker pick its colour anew, and the raised
// origin shifts the region's pattern; the origin is static and so common to all region items.
void ImageWidget::updateAnimation()
{
    for (IWNode* node : nodes())
        node->update();
    ++QGraphicsRegionItem::_brushOrigin;
    m_settings->regionItem->update();
}

void ImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton && event->modifiers() == Qt::AltModifier)
        fitImageInView();
    ImageCanvas::mousePressEvent(event);
}

// Stops double clicks beside the image before they can set a point or close a polygon. At a width
// of 640, scene x 639.4 becomes 639.9 and passes, while 639.5 becomes 640 and is dropped.
void ImageWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QImage image = getImage();
    if (image.isNull())
        return;
    // On the image: within the pixels' extent, the far edges excluded.
    const QPointF p = mapToScene(event->pos()) - kPixelCorner;
    if (p.x() < 0 || p.y() < 0 || p.x() >= image.width() || p.y() >= image.height())
        return;
    ImageCanvas::mouseDoubleClickEvent(event);
}

// With Ctrl alone held, the zoom view follows the cursor and the base class gets no move, so an
// open shape stays as it is.
void ImageWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (event->modifiers() == Qt::ControlModifier) {
        centerZoomView(mapToScene(event->pos()));
        return;
    }
    ImageCanvas::mouseMoveEvent(event);
}

// Z has to be caught here, because the base class swallows it.
void ImageWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Z) {
        showZoomView(!m_zoomView->isVisible());
        return;
    }
    ImageCanvas::keyPressEvent(event);
}

// Turns both views by the same angle, so they stay aligned. The release of Z is consumed, as the
// press has already toggled the zoom view.
void ImageWidget::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        rotate(90);
        m_zoomView->rotate(90);
        return;
    }
    if (event->key() == Qt::Key_Z)
        return;
    ImageCanvas::keyReleaseEvent(event);
}
