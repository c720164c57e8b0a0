#pragma once

#include "ImageCanvas.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsView>
#include <QImage>
#include <QMetaObject>

class QGraphicsPixmapItem;
class QGraphicsRectItem;
class QLabel;

// An image viewer with point markers: a graphics view on an ImageCanvas holding one pixmap item, a
// magnified zoom view in its upper right corner and a label with the cursor's image position.
class ZK_WIDGETS_EXPORT ImageWidget : public QGraphicsView
{
    Q_OBJECT

public:
    ImageWidget(QWidget* parent, const QString& name);
    ~ImageWidget() override;

    // Shows the pixmap at the origin; fit: fit it into the view keeping the aspect ratio.
    void setImage(const QPixmap& pixmap, bool fit);
    QImage getImage() const;
    void fitImageInView();

    ImageCanvas* canvas() const { return m_scene; }
    QGraphicsPixmapItem* pixmapItem() const { return m_item; }
    QGraphicsView* zoomView() const { return m_zoom; }
    QLabel* coordinatesLabel() const { return m_coordinates; }

    void showZoomView(bool show);
    bool isZoomViewShown() const { return m_zoomShown; }
    void centerZoomView(const QPointF& imagePos);
    // The tooltip shows the cursor's image position; replaces any other receiver of currentPoint.
    void setTooltipDefaultHandler();

public Q_SLOTS:
    void updateZoomBoxMargins(int width);
    void updateZoomBoxPosition(const int& x, const int& y);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeOverlays();
    void defaultTooltip(QPoint globalPos, QPointF imagePos);

    ImageCanvas* m_scene = nullptr;
    QGraphicsPixmapItem* m_item = nullptr;
    QGraphicsView* m_zoom = nullptr;
    QGraphicsRectItem* m_zoomBox = nullptr;
    QLabel* m_coordinates = nullptr;
    bool m_zoomShown = false;
    QMetaObject::Connection m_tooltipConnection;
};
