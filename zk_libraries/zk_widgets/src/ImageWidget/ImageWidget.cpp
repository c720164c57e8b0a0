#include "ImageWidget.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QLabel>
#include <QToolTip>

#include <algorithm>

namespace {
constexpr int kZoomSize = 180;
constexpr qreal kZoomScale = 4.0;
} // namespace

ImageWidget::ImageWidget(QWidget* parent, const QString& name)
    : QGraphicsView(parent)
    , m_scene(new ImageCanvas(this))
    , m_item(new QGraphicsPixmapItem())
{
    setObjectName(name);
    m_scene->addItem(m_item);
    setScene(m_scene);
    setMouseTracking(true);

    m_zoom = new QGraphicsView(m_scene, this);
    m_zoom->setObjectName(QStringLiteral("zoomView"));
    m_zoom->setFixedSize(kZoomSize, kZoomSize);
    m_zoom->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_zoom->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_zoom->setInteractive(false);
    m_zoom->setTransform(QTransform::fromScale(kZoomScale, kZoomScale));
    m_zoom->setFrameShape(QFrame::Box);
    m_zoom->hide();

    m_zoomBox = new QGraphicsRectItem();
    // Widths in screen pixels at every zoom.
    QPen boxPen(Qt::cyan, 1);
    boxPen.setCosmetic(true);
    m_zoomBox->setPen(boxPen);
    m_zoomBox->setZValue(5.0);
    m_zoomBox->setVisible(false);
    m_scene->addItem(m_zoomBox);

    m_coordinates = new QLabel(this);
    m_coordinates->setObjectName(QStringLiteral("coordinatesLabel"));
    m_coordinates->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 140); color: white; padding: 2px;"));
    m_coordinates->hide();
    placeOverlays();
}

ImageWidget::~ImageWidget() = default;

void ImageWidget::setImage(const QPixmap& pixmap, bool fit)
{
    m_item->setPixmap(pixmap);
    // Image positions name pixel centres: pixel (c, r) is centred on (c, r), as a grid cell's
    // column and row and the projections of a calibration have it.
    m_item->setOffset(-0.5, -0.5);
    m_scene->setSceneRect(QRectF(QPointF(-0.5, -0.5), QSizeF(pixmap.size())));
    m_item->setPos(0, 0);
    m_item->setFlags({});
    if (fit) {
        fitImageInView();
    }
}

QImage ImageWidget::getImage() const
{
    return m_item->pixmap().toImage();
}

void ImageWidget::fitImageInView()
{
    fitInView(m_item, Qt::KeepAspectRatio);
}

void ImageWidget::showZoomView(bool show)
{
    m_zoomShown = show;
    m_zoom->setVisible(show);
    m_zoomBox->setVisible(show);
    placeOverlays();
}

void ImageWidget::centerZoomView(const QPointF& imagePos)
{
    // Four times the main view's magnification (at least four screen pixels per image pixel).
    const qreal scale = std::max(transform().m11(), 1.0) * kZoomScale;
    m_zoom->setTransform(QTransform::fromScale(scale, scale));
    m_zoom->centerOn(imagePos);
    const qreal half = kZoomSize / (2.0 * scale);
    m_zoomBox->setRect(QRectF(imagePos - QPointF(half, half), QSizeF(2 * half, 2 * half)));
}

void ImageWidget::updateZoomBoxMargins(int width)
{
    QPen pen = m_zoomBox->pen();
    pen.setWidth(width <= 0 ? 1 : width);
    m_zoomBox->setPen(pen);
}

void ImageWidget::updateZoomBoxPosition(const int& x, const int& y)
{
    const QRectF r = m_zoomBox->rect();
    m_zoomBox->setRect(QRectF(QPointF(x, y), r.size()));
}

void ImageWidget::setTooltipDefaultHandler()
{
    QObject::disconnect(m_scene, &ImageCanvas::currentPoint, nullptr, nullptr);
    m_tooltipConnection = connect(m_scene, &ImageCanvas::currentPoint, this, &ImageWidget::defaultTooltip);
}

void ImageWidget::defaultTooltip(QPoint, QPointF imagePos)
{
    m_coordinates->setText(QStringLiteral("%1, %2").arg(imagePos.x(), 0, 'f', 1).arg(imagePos.y(), 0, 'f', 1));
    m_coordinates->adjustSize();
    m_coordinates->setVisible(m_scene->sceneRect().contains(imagePos));
    placeOverlays();
}

void ImageWidget::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    placeOverlays();
}

void ImageWidget::placeOverlays()
{
    const QRect area = viewport()->geometry();
    m_zoom->move(area.right() - kZoomSize - 4, area.top() + 4);
    m_coordinates->move(area.left() + 4, area.bottom() - m_coordinates->height() - 4);
}
