#pragma once

#include <W5Db/w5db_export.h>

#include <Eigen/Geometry>

#include <QList>

class Camera;
class OrthoCamera;
class PolyLine;
class TreeItem;
class UCSItem;

namespace zk::utils {
class image_mask;
}

// Orthographic cameras that look down on project items. Every camera is new and the caller's, null
// when there is nothing to frame; the caller sets its resolution. Views look along the UCS's -z axis,
// their dimensions are the framed extent plus 2 %, and near and far planes bracket the heights with
// 1 m to spare.
namespace zk::db {

// The union of the items' global boxes, in the UCS frame.
W5DB_EXPORT OrthoCamera* calculateNadiralOrthocamera(const QList<TreeItem*>& items, const UCSItem* ucs);
// As above, but clouds are framed by their drawable points.
W5DB_EXPORT OrthoCamera* calculateNadiralOrthocamera2(const QList<TreeItem*>& items, const UCSItem* ucs);
W5DB_EXPORT OrthoCamera* calculateNadiralOrthocameraOfPolyline(const PolyLine* polyline, const UCSItem* ucs);
// Oriented like modelView; lookUp looks along +z of that frame instead of -z.
W5DB_EXPORT OrthoCamera* calculateOrthocameraFromPolylineAndModelView(
    const PolyLine* polyline, const Eigen::Affine3d& modelView, bool lookUp);
// The whole mask: 255 at the pixel centres inside the polygon of the polyline's first string as the
// camera projects it (even-odd rule), 0 elsewhere. A null polyline or camera clears it.
W5DB_EXPORT void getGridMaskFromProjectedPolyline(
    const PolyLine* polyline, const Camera* camera, zk::utils::image_mask& mask);

} // namespace zk::db
