/*
 * Gives drawn items their view's photo, settings and scale; each lookup goes through view(), which
 * asserts that the view still exists.
 */
#include "OrthoPhotoViewItem.h"

#include "OrthoPhotoView.h"

#include <zk_utils/release_assert.hpp>

namespace OrthoPhotoGraphicsItem {

// QPointer<OrthoPhotoView> needs a non-const pointer, hence the cast; view() hands it back as
// const.
OrthoPhotoViewItem::OrthoPhotoViewItem(const OrthoPhotoView* view)
    : m_view(const_cast<OrthoPhotoView*>(view))
{ }

const OrthoPhotoView* OrthoPhotoViewItem::view() const
{
    ZK_RELEASE_ASSERT(m_view != nullptr, zk::utils::assertion_kind::precondition);
    return m_view.data();
}

const Orthophoto* OrthoPhotoViewItem::orthophoto() const
{
    return view()->orthophoto();
}

const OrthoPhotoSettings& OrthoPhotoViewItem::settings() const
{
    return view()->settings();
}

double OrthoPhotoViewItem::ppm() const
{
    const Orthophoto* photo = orthophoto();
    // Without a photo, one pixel counts as one metre.
    return photo ? photo->ppm() : 1.0;
}

} // namespace OrthoPhotoGraphicsItem
