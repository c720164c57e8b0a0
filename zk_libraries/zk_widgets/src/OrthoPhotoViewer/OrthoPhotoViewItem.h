#pragma once
// Common base of the items drawn over an orthophoto: their view, its settings and pixels per metre.
// Scene units are image pixels, y downward.
#include "OrthoPhotoSettings.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QPointer>

class OrthoPhotoView;

namespace OrthoPhotoGraphicsItem {

class ZK_WIDGETS_EXPORT OrthoPhotoViewItem
{
public:
    OrthoPhotoViewItem(const OrthoPhotoViewItem& other) = default;
    OrthoPhotoViewItem& operator=(const OrthoPhotoViewItem& other) = default;
    ~OrthoPhotoViewItem() = default;

protected:
    explicit OrthoPhotoViewItem(const OrthoPhotoView* view);
    const Orthophoto* orthophoto() const;
    const OrthoPhotoSettings& settings() const;
    // The orthophoto's pixels per metre.
    double ppm() const;
    const OrthoPhotoView* view() const;

    QPointer<OrthoPhotoView> m_view;
};

} // namespace OrthoPhotoGraphicsItem
