#pragma once

#include "ImageCanvas.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QImage>
#include <QMetaObject>

class QGraphicsPixmapItem;
class QGraphicsRectItem;
class QGraphicsTextItem;
class QTimer;

namespace zk::utils {
class image_mask;
}

// The image viewer with point picking: one image in its own scene, the rubber-band and region
// items, a floating zoom window on the same scene with a box marking what it shows, a coordinate
// tooltip, a loading overlay while an image file is decoded, and the region as a mask.
//
// Image positions name pixel centres: pixel (c, r) is centred on (c, r), as a grid cell's column and
// row and the projections of a calibration have it; the scene rectangle is the pixels' extent.
class ZK_WIDGETS_EXPORT ImageWidget : public ImageCanvas
{
    Q_OBJECT

public:
    explicit ImageWidget(QWidget* parent = nullptr, const QString& name = QString());
    ~ImageWidget() override;

    void setImage(const QPixmap& pixmap, bool fit);
    // Decodes the file off the GUI thread; 0 x 0 when it cannot be decoded (the image is then null).
    QSize setImage(const QString& path, bool fit);
    QImage getImage() const;
    void fitImageInView();

    ImageCanvas* canvas() { return this; }
    const ImageCanvas* canvas() const { return this; }
    QGraphicsPixmapItem* pixmapItem() const { return m_imageItem; }
    ImageCanvas* zoomView() const { return m_zoomView; }
    QGraphicsRectItem* zoomBox() const { return m_zoomBox; }
    QGraphicsRegionItem* regionItem() const;

    void showZoomView(bool show);
    bool isZoomViewShown() const;
    void centerZoomView(const QPointF& imagePos);
    void updateZoomBoxPosition(const int& x, const int& y);
    void updateZoomBox(const QRectF& rect);
    void updateZoomBoxMargins(const int& m);

    void clearRegion();
    QRect getRegionBoundingBox() const;
    QImage getRegionMask() const;
    // Owned by the caller.
    zk::utils::image_mask* getImageMask() const;

    void displayLoadingMessage(bool show);
    bool isLoadingMessageShown() const;
    void resizeLoadingMessage();

    void defaultTooltip(QPoint globalPos, QPointF point);
    // The tooltip shows the cursor's image position; replaces any other receiver of currentPoint.
    void setTooltipDefaultHandler();
    void hideTooltip();
    void updateAnimation();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void placeImage(const QPixmap& pixmap, bool fit);

    ImageCanvas* m_zoomView = nullptr;
    QGraphicsRectItem* m_zoomBox = nullptr;
    QGraphicsPixmapItem* m_imageItem = nullptr;
    QGraphicsRectItem* m_loadingBackground = nullptr;
    QGraphicsTextItem* m_loadingText = nullptr;
    IWSharedSettings* m_settings = nullptr;
    QTimer* m_animation = nullptr;
    // Counts image file loads; a load finishing after a later one started drops its image.
    unsigned m_loadGeneration = 0;
};
