/*
 * Builds orthographic cameras that look straight down, or up, along the Z axis of a coordinate
 * system and just enclose a set of items or a polyline, and rasterises a polyline as seen by a
 * camera into a pixel mask. The public camera functions differ only in how they gather a bounding
 * box in the axes of the chosen frame; framing_camera() then turns that box into a camera. They
 * return null when nothing was found to frame, and otherwise a new camera that the caller owns.
 */
#include <W5Db/NadiralCamera.h>

#include <W5Db/Items.h>

#include <W5Core/Camera.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Projection.h>
#include <W5Core/UCS.h>
#include <zk_utils/image_mask.hpp>

#include <algorithm>
#include <memory>

namespace zk::db {
namespace {

// A missing item and an item without a UCS both give the identity, so the global axes are used.
Eigen::Affine3d ucs_frame(const UCSItem* ucs)
{
    const UCS* entity = ucs != nullptr ? ucs->getUCS() : nullptr;
    return entity != nullptr ? entity->safeGetGlobalModelViewMatrix() : Eigen::Affine3d::Identity();
}

// Box and camera are expressed in the same frame, so a shift of its origin would cancel out; just
// the directions of the axes matter.
Eigen::Affine3d rotation_only(const Eigen::Affine3d& frame)
{
    Eigen::Affine3d r = Eigen::Affine3d::Identity();
    r.linear() = frame.linear();
    return r;
}

// The eight corners are needed because the frame may be turned. With a 45 degree turn about Z, the
// corners (0,0) and (1,1) of a unit square land on one axis and would give a box of no width; the
// other two give it 1.41.
void add_box(Eigen::AlignedBox3d& framed, const Eigen::AlignedBox3d& global, const Eigen::Affine3d& toFrame)
{
    // An empty box has its minimum above its maximum, and its corners would stretch the framed box
    // to extreme values.
    if (global.isEmpty())
        return;
    for (int c = 0; c < 8; ++c)
        framed.extend(toFrame * global.corner(Eigen::AlignedBox3d::CornerType(c)));
}

// The camera sits above the box's centre (below it when looking up), in the frame's orientation.
OrthoCamera* framing_camera(const Eigen::AlignedBox3d& box, const Eigen::Affine3d& frame, bool lookUp)
{
    if (box.isEmpty())
        return nullptr;
    const Eigen::Vector3d size = box.sizes();
    const Eigen::Vector3d centre = box.center();
    Eigen::Affine3d local = Eigen::Affine3d::Identity();
    // One unit is left free at both ends of the depth range. For a box from z 2 to 10 the camera
    // looking down sits at 11 and its far plane, 8 + 2 = 10 away, lies at z 1; looking up, it sits
    // at 1 and sees as far as 11.
    local.translation() = Eigen::Vector3d(centre.x(), centre.y(), lookUp ? box.min().z() - 1.0 : box.max().z() + 1.0);
    // A half turn about X reverses the viewing direction and keeps X pointing to the right; the
    // image's up direction becomes -Y of the frame.
    if (lookUp)
        local.linear() = Eigen::AngleAxisd(EIGEN_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
    auto camera = std::make_unique<OrthoCamera>();
    camera->safeSetGlobalModelViewMatrix(frame * local);
    OrthoProjection* projection = camera->getProjection();
    constexpr double smallest = 1e-3;
    // Two percent of margin are added, so 100 units become 102. The lower limit keeps the
    // projection from collapsing for a single point or a line along an axis.
    projection->setDimensions(std::max(size.x() * 1.02, smallest), std::max(size.y() * 1.02, smallest));
    projection->setNearPlane(0.0);
    projection->setFarPlane(size.z() + 2.0);
    return camera.release();
}

OrthoCamera* nadiral(const QList<TreeItem*>& items, const UCSItem* ucs, bool cloudPoints)
{
    const Eigen::Affine3d frame = rotation_only(ucs_frame(ucs));
    const Eigen::Affine3d toFrame = frame.inverse();
    Eigen::AlignedBox3d box;
    for (TreeItem* item : items) {
        auto* entityItem = qobject_cast<EntityItem*>(item);
        W5Entity* entity = entityItem != nullptr ? entityItem->getEntity() : nullptr;
        if (entity == nullptr)
            continue;
        const auto* cloud = qobject_cast<const UnstructuredPointCloud*>(entity);
        // Drawable points give a tighter box than the cloud's bounding box, which also covers
        // hidden ones. A cloud whose points are not at hand falls through to the bounding box,
        // while one with no drawable point adds nothing.
        if (cloudPoints && cloud != nullptr && cloud->points() != nullptr) {
            const Eigen::Affine3d toGlobal = cloud->safeGetGlobalModelViewMatrix();
            const Eigen::Affine3d pointToFrame = toFrame * toGlobal;
            for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
                if (cloud->isPointDrawable(i))
                    box.extend(pointToFrame * Eigen::Vector3f(cloud->points() + 3 * std::size_t(i)).cast<double>());
            continue;
        }
        add_box(box, entity->getGlobalBoundingBox(), toFrame);
    }
    return framing_camera(box, frame, false);
}

Eigen::AlignedBox3d polyline_box(const PolyLine* polyline, const Eigen::Affine3d& toFrame)
{
    Eigen::AlignedBox3d box;
    if (polyline == nullptr)
        return box;
    const Eigen::Affine3d pointToFrame = toFrame * polyline->safeGetGlobalModelViewMatrix();
    for (const PolyLine::string_t& string : polyline->getStrings())
        for (const Eigen::Vector3d& p : string)
            box.extend(pointToFrame * p);
    return box;
}

} // namespace

OrthoCamera* calculateNadiralOrthocamera(const QList<TreeItem*>& items, const UCSItem* ucs)
{
    return nadiral(items, ucs, false);
}

OrthoCamera* calculateNadiralOrthocamera2(const QList<TreeItem*>& items, const UCSItem* ucs)
{
    return nadiral(items, ucs, true);
}

OrthoCamera* calculateNadiralOrthocameraOfPolyline(const PolyLine* polyline, const UCSItem* ucs)
{
    const Eigen::Affine3d frame = rotation_only(ucs_frame(ucs));
    return framing_camera(polyline_box(polyline, frame.inverse()), frame, false);
}

OrthoCamera* calculateOrthocameraFromPolylineAndModelView(
    const PolyLine* polyline, const Eigen::Affine3d& modelView, bool lookUp)
{
    const Eigen::Affine3d frame = rotation_only(modelView);
    return framing_camera(polyline_box(polyline, frame.inverse()), frame, lookUp);
}

// Sets the mask to 255 at the pixels whose centre lies inside the polyline as the camera projects
// it, and to 0 elsewhere. Just the first string of the polyline is used, closed from its last
// point to its first.
void getGridMaskFromProjectedPolyline(const PolyLine* polyline, const Camera* camera, zk::utils::image_mask& mask)
{
    // Clearing comes before the checks, so an early return leaves an empty mask and not the
    // previous one.
    mask.fill(0);
    const auto* projection = camera != nullptr ? dynamic_cast<const LinearProjection*>(camera->getProjection()) : nullptr;
    if (polyline == nullptr || projection == nullptr || polyline->getStrings().empty() || mask.data() == nullptr)
        return;
    // Image-plane coordinates of the polygon, then pixel centres tested by crossings.
    const Eigen::Affine3d toEye = camera->safeGetGlobalCameraViewMatrix() * polyline->safeGetGlobalModelViewMatrix();
    std::vector<Eigen::Vector2d> polygon;
    for (const Eigen::Vector3d& p : polyline->getStrings().front())
        polygon.push_back((toEye * p).head<2>());
    if (polygon.size() < 3)
        return;
    const double w = projection->getWidth(), h = projection->getHeight();
    const int W = mask.width(), H = mask.height();
    const std::size_t n = polygon.size();
    for (int row = 0; row < H; ++row) {
        // Row 0 is the top of the image, where y is largest. With a height of 10 and 5 rows the
        // centres run from 4 down to -4 in steps of 2.
        const double y = h / 2 - (row + 0.5) * h / H;
        for (int column = 0; column < W; ++column) {
            const double x = (column + 0.5) * w / W - w / 2;
            bool inside = false;
            for (std::size_t a = 0, b = n - 1; a < n; b = a++) {
                const Eigen::Vector2d& pa = polygon[a];
                const Eigen::Vector2d& pb = polygon[b];
                // An edge counts when exactly one of its ends lies above y, so a corner shared by
                // two edges is not counted twice for an outline passing through it, and a
                // horizontal edge is left out before its zero height could be a divisor.
                if ((pa.y() > y) != (pb.y() > y) && x < (pb.x() - pa.x()) * (y - pa.y()) / (pb.y() - pa.y()) + pa.x())
                    inside = !inside;
            }
            if (inside)
                mask.data()[std::size_t(column) + std::size_t(row) * std::size_t(W)] = 255;
        }
    }
}

} // namespace zk::db
