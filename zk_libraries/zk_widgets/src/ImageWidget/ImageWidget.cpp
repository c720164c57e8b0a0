#include "ImageWidget.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>

ImageWidget::ImageWidget(QWidget* parent, const QString& name)
    : QGraphicsView(parent)
    , m_scene(new QGraphicsScene(this))
    , m_item(new QGraphicsPixmapItem())
{
    setObjectName(name);
    m_scene->addItem(m_item);
    setScene(m_scene);
}

ImageWidget::~ImageWidget() = default;

void ImageWidget::setImage(const QPixmap& pixmap, bool fit)
{
    m_item->setPixmap(pixmap);
    m_scene->setSceneRect(QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
    m_item->setPos(0, 0);
    m_item->setFlags({});
    if (fit) {
        fitImageInView();
    }
}

void ImageWidget::fitImageInView()
{
    fitInView(m_item, Qt::KeepAspectRatio);
}
