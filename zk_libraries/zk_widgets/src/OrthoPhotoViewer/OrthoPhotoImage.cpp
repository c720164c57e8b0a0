/*
 * Builds the orthophoto's picture item from a pixmap and keeps it out of the scene's selection.
 */
#include "OrthoPhotoImage.h"

namespace OrthoPhotoGraphicsItem {

OrthoPhotoImage::OrthoPhotoImage(const OrthoPhotoView* view, const QPixmap& pixmap, QGraphicsItem* parent)
    : QGraphicsPixmapItem(pixmap, parent)
    , OrthoPhotoViewItem(view)
{
    setFlag(QGraphicsItem::ItemIsSelectable, false);
}

} // namespace OrthoPhotoGraphicsItem
