#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsView>

class QGraphicsPixmapItem;
class QGraphicsScene;

// An image viewer: a graphics view with its own scene holding one pixmap item.
class ZK_WIDGETS_EXPORT ImageWidget : public QGraphicsView
{
    Q_OBJECT

public:
    ImageWidget(QWidget* parent, const QString& name);
    ~ImageWidget() override;

    // Shows the pixmap at the origin; fit: fit it into the view keeping the aspect ratio.
    void setImage(const QPixmap& pixmap, bool fit);
    void fitImageInView();

    QGraphicsPixmapItem* pixmapItem() const { return m_item; }

private:
    QGraphicsScene* m_scene = nullptr;
    QGraphicsPixmapItem* m_item = nullptr;
};
