#pragma once
// The orthophoto's picture in its scene.
#include "OrthoPhotoViewItem.h"

#include <QGraphicsPixmapItem>

namespace OrthoPhotoGraphicsItem {

class ZK_WIDGETS_EXPORT OrthoPhotoImage : public QGraphicsPixmapItem, public OrthoPhotoViewItem
{
public:
    OrthoPhotoImage(const OrthoPhotoView* view, const QPixmap& pixmap, QGraphicsItem* parent = nullptr);
};

} // namespace OrthoPhotoGraphicsItem
