#pragma once
// Colours of selected items over an orthophoto.
#include <zk_widgets/zk_widgets_export.h>

#include <QColor>

namespace OrthoPhotoGraphicsItem {

// Highlight of a selected item of colour c over background b: a complement that stands out.
ZK_WIDGETS_EXPORT QColor highlight_color(const QColor& c, const QColor& b);
ZK_WIDGETS_EXPORT double contrast_ratio(const QColor& a, const QColor& b);

} // namespace OrthoPhotoGraphicsItem
