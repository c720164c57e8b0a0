/*
 * Turns user navigation (tilting, panning, moving, framing entities, aligning to a plane, stepping
 * through former positions) into the view matrix and projection of one camera. The view is
 * assembled from a pivot, an eye offset in view axes, and two rotations, view_rotation and
 * base_rotation, which the manager and its current state object share. Requests change these
 * values and pending_angles, then the state's update_model_view writes the camera;
 * sync_with_camera goes the other way and reads the rotations back. After the camera is set
 * directly, the state must therefore be synchronised before the next update, or the old rotation
 * returns. Two interchangeable states give the rotation rule: one keeps an up axis, the other
 * turns freely about the view axes.
 */
#include <zk_graphics/camera_manager.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Entity.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>
#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace zk::graphics {

using Eigen::Affine3d;
using Eigen::Vector3d;
using zk::utils::assertion_kind;

namespace {

constexpr double kPi = std::numbers::pi;
// Compared with the sine of the viewing elevation, not with an angle. Near a pole 1 - cos(t) is
// about t²/2, so 1e-8 corresponds to about 0.00014 rad, or 0.008 degrees, from straight up or
// down.
constexpr double kZeroTolerance = 1e-8;
constexpr double kDegToRadian = std::numbers::pi / 180.0;

// Angles are in radians and right-handed: rot_x(kPi / 2) takes +y to +z, and rot_x(-kPi / 2) takes
// +y to -z, the axis the camera looks along.
Affine3d rot_x(double a)
{
    return Affine3d(Eigen::AngleAxisd(a, Vector3d::UnitX()));
}
Affine3d rot_y(double a)
{
    return Affine3d(Eigen::AngleAxisd(a, Vector3d::UnitY()));
}
Affine3d rot_z(double a)
{
    return Affine3d(Eigen::AngleAxisd(a, Vector3d::UnitZ()));
}

// Taken by value, so the caller's matrix keeps its translation.
Affine3d without_translation(Affine3d m)
{
    m.translation().setZero();
    return m;
}

// The nearest rotation of a view matrix's linear part (views are rigid, at most uniformly scaled):
// through a normalised quaternion, which costs far less to build than a polar decomposition.
Affine3d rotation_part(const Affine3d& m)
{
    Eigen::Quaterniond q(Eigen::Matrix3d(m.linear()));
    q.normalize();
    Affine3d r = Affine3d::Identity();
    r.linear() = q.toRotationMatrix();
    return r;
}

// The columns are the axes of a frame in outer coordinates. The states pass orthonormal axes and
// invert the result, which gives the rotation from outer coordinates into that frame.
Affine3d from_columns(const Vector3d& a, const Vector3d& b, const Vector3d& c)
{
    Affine3d m = Affine3d::Identity();
    m.linear().col(0) = a;
    m.linear().col(1) = b;
    m.linear().col(2) = c;
    return m;
}

// A box that is empty (no point) counts as a point at the origin of its frame.
Eigen::AlignedBox3d usable_box(const Eigen::AlignedBox3d& box)
{
    // A box with infinite or NaN corners is treated like an empty one; otherwise a single such
    // entity would make the hull, the pivot and the view matrix non-finite.
    if (box.isEmpty() || !box.min().allFinite() || !box.max().allFinite())
        return Eigen::AlignedBox3d(Vector3d::Zero(), Vector3d::Zero());
    return box;
}

// The distance from the pivot, along the viewing axis, at which every corner (local coordinates)
// lies inside both fields of view of the camera's current viewport. The state is synchronised with
// the camera first: the orientation the rebuild gives the view is the one the corners are seen in.
double framing_distance(camera_manager& m, camera_manager_state& state, const std::array<Vector3d, 8>& corners)
{
    // This must come before the rotations are read: with anti-rolling on it replaces them by the
    // upright pair, whose product can differ from the camera's present orientation by a roll.
    state.sync_with_camera();
    const Eigen::Matrix3d rotation = state.anti_rolling()
        ? Eigen::Matrix3d((without_translation(m.view_rotation) * m.base_rotation).linear())
        : Eigen::Matrix3d(m.view_rotation.linear());
    // Both half-angles of the viewport as the camera has them now, narrowed a little so that the
    // farthest corner keeps a margin from the border.
    double tanY = std::tan(m.get_draw_options().perspective_projection.getFOVY() * kDegToRadian / 2.0);
    // With an orthographic camera the cast below fails, so the aspect stays 1 and the angle stays
    // that of the stored perspective options.
    double aspect = 1.0;
    if (const auto* p = dynamic_cast<const PerspectiveProjection*>(m.get_camera()->getProjection())) {
        // An angle of 0 or 180 degrees and beyond has no usable half-angle tangent, so the value
        // from the options is kept then.
        if (p->getFOVY() > 0.0 && p->getFOVY() < 180.0)
            tanY = std::tan(p->getFOVY() * kDegToRadian / 2.0);
        if (p->getResolutionWidth() > 0 && p->getResolutionHeight() > 0)
            aspect = p->getAspectRatio();
    }
    constexpr double kFill = 0.92;
    const double tanX = tanY * aspect * kFill;
    tanY *= kFill;
    const Vector3d& centre = m.get_draw_options().model_view_centre;
    // With the eye D behind the centre, a corner at (x, y, z) about the centre in view axes lies at
    // depth D - z; it is inside the view when |x| <= tanX (D - z) and |y| <= tanY (D - z).
    double d = 0.0;
    // Solved for D, the two conditions read D >= z + |x| / tanX and D >= z + |y| / tanY, and the
    // largest bound over the corners wins. With tanX = 0.5, a corner at x = 2, z = 1 needs D >= 1
    // + 2 / 0.5 = 5.
    for (const Vector3d& corner : corners) {
        const Vector3d v = rotation * (corner - centre);
        d = std::max({ d, v.z() + std::abs(v.x()) / tanX, v.z() + std::abs(v.y()) / tanY });
    }
    // A box that is one point at the pivot gives 0. The fallback of 1 keeps the eye off the pivot,
    // since an eye offset of zero would turn the camera in place.
    return std::isfinite(d) && d > 0.0 ? d : 1.0;
}

} // namespace

// Anti-rolling on.

void anti_rolling_on_state::update_model_view()
{
    // The view is view_rotation * base_rotation: base_rotation takes the scene into an upright
    // frame (x right, y ahead, z up) and view_rotation tilts that frame about its x axis. Keeping
    // them apart is what keeps the horizon level while panning and tilting.
    camera_manager& m = *m_manager;
    const double tilt = m.pending_angles.x();
    const double pan = m.pending_angles.y();
    const double roll = m.pending_angles.z();
    m.view_rotation = rot_x(tilt) * m.view_rotation;
    // Multiplied from the left, the pan turns about the z axis of the upright frame and not about
    // the tilted camera's own axis.
    if (pan != 0.0)
        m.base_rotation = rot_z(pan) * m.base_rotation;
    // The roll axis is the view's z axis expressed in the upright frame, so rolling base_rotation
    // about it has the same effect as rolling the finished view. The tilt must already be in
    // view_rotation, or the axis would be the one before this step.
    if (roll != 0.0) {
        const Vector3d u = m.view_rotation.inverse().linear().col(2).normalized();
        m.base_rotation = Affine3d(Eigen::AngleAxisd(roll, u)) * m.base_rotation;
    }
    auto& options = m.m_draw_options;
    // The eye offset is in view axes and is therefore subtracted after the rotations, while the
    // pivot is subtracted before them. A scene point at the pivot ends up at -eye_offset, which
    // for an offset of (0, 0, d) is straight ahead at depth d.
    Affine3d front = m.view_rotation;
    front.translation() = m.view_rotation.translation() - options.eye_offset;
    const Affine3d view = front * m.base_rotation * Eigen::Translation3d(-options.model_view_centre);
    // The angles are increments. Clearing them lets update_model_view be called again, as
    // calculate_model_view_matrix does, without turning twice.
    m.pending_angles.setZero();
    m.m_camera->setCameraViewMatrix(view);
    // This comes after the new view matrix because the far plane is measured from the camera's eye
    // position.
    if (options.auto_near_far)
        m.apply_auto_near_far(true);
}

// Splits the camera's orientation into heading and tilt relative to the z axis of the current UCS,
// or the global z axis without one. Away from the poles the split has no place for a roll, so a
// rolled camera comes back upright at the next update_model_view. The camera itself is only read
// here.
void anti_rolling_on_state::sync_with_camera()
{
    camera_manager& m = *m_manager;
    Affine3d u = Affine3d::Identity();
    if (!m.m_ucs_item.isNull() && m.m_ucs_item->getUCS())
        u.linear() = m.m_ucs_item->getUCS()->getModelView().getGlobalViewMatrix().linear();
    const Affine3d c = rotation_part(m.m_camera->getCameraView().getLocalViewMatrix());
    const Affine3d cInv = c.inverse();
    // f is the viewing direction in outer coordinates, and g is the same direction in UCS axes.
    const Vector3d f = cInv.linear() * Vector3d(0, 0, -1);
    Vector3d g = u.linear().inverse() * f;
    if (g.norm() > 0.0)
        g.normalize();
    // s is the sine of the elevation above the UCS xy plane: 1 looks straight up, 0 along the
    // plane, -1 straight down.
    const double s = g.z();
    // At the poles the direction has no horizontal part to take a heading from, and normalising it
    // would give NaN. The heading comes from the camera's own right and up axes instead. Looking
    // up, the frame (r, -v, n) followed by a half turn about x gives back exactly the camera's
    // rotation.
    if (std::abs(s - 1.0) < kZeroTolerance) {
        const Vector3d r = cInv.linear() * Vector3d(1, 0, 0);
        const Vector3d v = cInv.linear() * Vector3d(0, 1, 0);
        const Vector3d n = r.cross(-v).normalized();
        m.base_rotation = from_columns(r, -v, n).inverse();
        m.view_rotation = rot_x(-kPi);
    } else if (std::abs(s + 1.0) < kZeroTolerance) {
        // Looking straight down needs no tilt, so the whole camera rotation can serve as the base.
        m.view_rotation = Affine3d::Identity();
        m.base_rotation = c;
    } else {
        // The tilt runs from 0 looking down through -90 degrees at the horizon to -180 looking up,
        // which joins the two pole cases without a jump. For s = -0.5 the arcsine is -30 degrees
        // and the tilt is 30 - 90 = -60. The clamp guards the arcsine against rounding just past
        // 1.
        m.view_rotation = rot_x(-std::asin(std::clamp(s, -1.0, 1.0)) - kPi / 2);
        // The upright frame: z is the UCS up axis, h the heading with its vertical part removed,
        // and r the axis to the right, in the order that keeps the frame right-handed.
        const Vector3d z = (u.linear() * Vector3d(0, 0, 1)).normalized();
        const Vector3d h = (u.linear() * Vector3d(g.x(), g.y(), 0)).normalized();
        const Vector3d r = h.cross(z).normalized();
        m.base_rotation = from_columns(r, h, z).inverse();
    }
}

// Unlike sync_with_camera, this keeps the orientation whole, roll included. The tilt is fixed at
// its horizon value and the base takes the rest: rot_x(-90°) * rot_x(90°) * camera rotation is the
// camera rotation again.
void anti_rolling_on_state::reset_orientation()
{
    camera_manager& m = *m_manager;
    m.view_rotation = rot_x(-kPi / 2);
    m.base_rotation = without_translation(rot_x(kPi / 2) * m.m_camera->getCameraView().getLocalViewMatrix());
}

// The three directions come from base_rotation alone, so the tilt has no influence on them: moving
// forward while looking down at the floor keeps the height above it.
Vector3d anti_rolling_on_state::forward_direction() const
{
    return without_translation(m_manager->base_rotation).inverse().linear() * Vector3d(0, 1, 0);
}

Vector3d anti_rolling_on_state::right_direction() const
{
    return without_translation(m_manager->base_rotation).inverse().linear() * Vector3d(1, 0, 0);
}

Vector3d anti_rolling_on_state::up_direction() const
{
    return without_translation(m_manager->base_rotation).inverse().linear() * Vector3d(0, 0, 1);
}

// Anti-rolling off.

void anti_rolling_off_state::update_model_view()
{
    camera_manager& m = *m_manager;
    // All three increments are about the camera's own axes, because the product is applied on the
    // left of view_rotation. Roll acts first, then pan, then tilt.
    const Eigen::Quaterniond q = Eigen::AngleAxisd(m.pending_angles.x(), Vector3d::UnitX())
        * Eigen::AngleAxisd(m.pending_angles.y(), Vector3d::UnitY())
        * Eigen::AngleAxisd(m.pending_angles.z(), Vector3d::UnitZ());
    m.view_rotation = Affine3d(q) * m.view_rotation;
    const auto& options = m.m_draw_options;
    // The same composition as with anti-rolling on, but without a base rotation: pivot to the
    // origin, rotate, then step back by the eye offset.
    const Affine3d view = Eigen::Translation3d(-options.eye_offset) * m.view_rotation
        * Eigen::Translation3d(-options.model_view_centre);
    m.pending_angles.setZero();
    m.m_camera->setCameraViewMatrix(view);
}

void anti_rolling_off_state::sync_with_camera()
{
    camera_manager& m = *m_manager;
    // In this state view_rotation alone carries the orientation. Any base left over from the other
    // state is cleared.
    m.base_rotation = Affine3d::Identity();
    m.view_rotation = without_translation(m.m_camera->getCameraView().getLocalViewMatrix());
}

// The directions follow the full view rotation, so moving forward goes where the camera looks, up
// and down included.
Vector3d anti_rolling_off_state::forward_direction() const
{
    return without_translation(m_manager->view_rotation).inverse().linear() * Vector3d(0, 0, -1);
}

Vector3d anti_rolling_off_state::right_direction() const
{
    return without_translation(m_manager->view_rotation).inverse().linear() * Vector3d(1, 0, 0);
}

Vector3d anti_rolling_off_state::up_direction() const
{
    return without_translation(m_manager->view_rotation).inverse().linear() * Vector3d(0, 1, 0);
}

// Camera manager.

camera_manager::camera_manager(const UCSItem* ucs, QObject* parent)
    : QObject(parent)
    , m_state(std::make_unique<anti_rolling_on_state>(this))
{
    // The state has to exist before this call, since it reaches set_camera, which uses m_state at
    // once. m_camera in turn must exist before set_current_ucs, which passes the UCS on to the
    // state only when there is a camera.
    set_default_projection_type(Camera::Perspective);
    // A new view looks down at the scene from the south-west, as "Reset view" does: looking along
    // (1, -1, 1) it would see a scan's floor from below.
    m_camera->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Vector3d(0, 0, 0), Vector3d(1, 1, -1), Vector3d(0, 0, 1)));
    connect_options();
    set_current_ucs(ucs);
}

camera_manager::camera_manager(const camera_manager& other)
    : QObject(nullptr)
    , base_rotation(other.base_rotation)
    , view_rotation(other.view_rotation)
    , pending_angles(other.pending_angles)
    , m_draw_options(other.m_draw_options)
    , m_draw_enabled(other.m_draw_enabled)
    , m_ucs_item(other.m_ucs_item)
    , m_scene_bounds(other.m_scene_bounds)
{
    // The copy rotates by the rule its settings choose.
    if (m_draw_options.anti_rolling_enabled)
        m_state = std::make_unique<anti_rolling_on_state>(this);
    else
        m_state = std::make_unique<anti_rolling_off_state>(this);
    set_camera(other.m_camera.get(), true);
    connect_options();
}

camera_manager::~camera_manager() = default;

void camera_manager::connect_options()
{
    // Connected to this object's own options, so the copy constructor has to call this too:
    // connections do not come along with copied values.
    connect(&m_draw_options, &draw_options::anti_rolling_enabled_changed, this,
        &camera_manager::set_anti_rolling_state);
}

// Takes a clone, so the caller keeps ownership of cam. With sync the rotations are split by the
// state's rule; without it the state's reset_orientation is used. The width-to-height ratio of the
// view shown so far is carried over to the new camera.
void camera_manager::set_camera(const Camera* cam, bool sync)
{
    if (!cam) {
        ZK_GFX_LOG(log_warning, "No camera given to the view: the current camera stays.");
        return;
    }
    // The ratio must be read before the old camera is destroyed by the reset below. Zero means
    // that there is none to carry over, as for the very first camera.
    double aspect = 0.0;
    if (m_camera) {
        const Projection* old = m_camera->getProjection();
        if (old->getResolutionHeight() > 0 && old->getResolutionWidth() > 0)
            aspect = double(old->getResolutionWidth()) / double(old->getResolutionHeight());
    }
    m_camera.reset(cam->clone());
    if (auto* p = dynamic_cast<PerspectiveProjection*>(m_camera->getProjection()))
        m_draw_options.perspective_projection = *p;
    else if (auto* o = dynamic_cast<OrthoProjection*>(m_camera->getProjection()))
        m_draw_options.ortho_projection = *o;
    if (sync)
        m_state->sync_with_camera();
    else
        m_state->reset_orientation();
    if (aspect != 0.0) {
        // The height comes from the new camera and only the width is adapted: an old ratio of 1.5
        // and a new height of 600 give 900 by 600.
        const int h = m_camera->getProjection()->getResolutionHeight();
        update_camera_size(int(std::trunc(h * aspect)), h);
    }
    Q_EMIT camera_changed();
}

// Builds a camera of the given type from the stored options, then puts it where the current one
// is, with the same global reference and resolution. set_camera clones it, so the local one is
// released on return.
void camera_manager::set_default_projection_type(Camera::ProjectionType type)
{
    std::unique_ptr<Camera> made;
    if (type == Camera::Perspective) {
        auto c = std::make_unique<PerspectiveCamera>();
        *c->getProjection() = m_draw_options.perspective_projection;
        made = std::move(c);
    } else if (type == Camera::Orthographic) {
        auto c = std::make_unique<OrthoCamera>();
        *c->getProjection() = m_draw_options.ortho_projection;
        made = std::move(c);
    } else {
        ZK_RELEASE_ASSERT(false, assertion_kind::assertion);
    }
    made->getProjection()->setNearPlane(m_draw_options.near_plane);
    made->getProjection()->setFarPlane(m_draw_options.far_plane);
    if (m_camera) {
        // The reference is set before the global matrix, so that the position is expressed against
        // the same offset as in the old camera.
        made->setGlobalReference(m_camera->getGlobalReference());
        made->safeSetGlobalCameraViewMatrix(m_camera->safeGetGlobalCameraViewMatrix());
        const Projection* old = m_camera->getProjection();
        made->getProjection()->setResolution(old->getResolutionWidth(), old->getResolutionHeight());
    }
    set_camera(made.get(), true);
}

void camera_manager::update_camera_size(int w, int h)
{
    // A collapsed view (0 pixels) would turn the field of view or the width into inf or NaN.
    if (w <= 0 || h <= 0)
        return;
    Projection* projection = m_camera->getProjection();
    if (auto* o = dynamic_cast<OrthoProjection*>(projection)) {
        // The visible height in scene units stays and the width follows the new ratio: 200 by 100
        // pixels with a height of 5 shows a width of 10.
        const double height = o->getHeight();
        o->setDimensions(double(w) * height / double(h), height);
        o->setResolution(w, h);
    } else if (auto* p = dynamic_cast<PerspectiveProjection*>(projection)) {
        const int w0 = p->getResolutionWidth();
        const int h0 = p->getResolutionHeight();
        const double f0 = p->getFOVY();
        if (w0 <= 0 || h0 <= 0) {
            p->setResolution(w, h);
        } else if (float(w) / float(h) >= 1.0f) {
            // Read before setResolution, since it has to belong to the old size just like w0 and
            // f0.
            const double a0 = p->getAspectRatio();
            p->setResolution(w, h);
            const float fx = std::min(float(w) * float(a0 * f0) / float(w0), float(PerspectiveProjection::MAX_VISUALIZATION_FOV));
            p->setFOVY(fx / p->getAspectRatio());
        } else {
            p->setResolution(w, h);
            p->setFOVY(std::min(float(f0) * float(h) / float(h0), float(PerspectiveProjection::MAX_VISUALIZATION_FOV)));
        }
    } else {
        projection->setResolution(w, h);
    }
    Q_EMIT camera_changed();
}

// With follow_pivot the planes start from the pivot distance d, otherwise from the values the
// projection has now, and then the scene bounds widen them. For d = 0.01 and a farthest corner at
// 1000, the start is 0.0001 and 0.5, the far plane grows to 1050 and the near plane rises to
// 0.00105.
void camera_manager::apply_auto_near_far(bool follow_pivot)
{
    Projection* projection = m_camera->getProjection();
    double nearPlane = projection->getNearPlane();
    double farPlane = projection->getFarPlane();
    const double d = m_draw_options.eye_offset.norm();
    const bool atDistance = d > 0.0 && std::isfinite(d);
    if (follow_pivot && atDistance && m_camera->getProjectionType() == Camera::Perspective) {
        nearPlane = 0.01 * d;
        farPlane = 50.0 * d;
    }
    // Planes that follow the pivot distance alone lose the scene once the camera is close to the
    // pivot (a far plane of centimetres): the far plane is widened to hold the whole scene.
    if (!m_scene_bounds.isEmpty() && m_scene_bounds.min().allFinite() && m_scene_bounds.max().allFinite()) {
        // The scene bounds are global while the camera's origin is relative to its reference, so
        // the offset is added back.
        const Vector3d eye = m_camera->getCameraView().getLocalOrigin() + m_camera->getGlobalReference().getOffset();
        double farthest = 0.0;
        for (int k = 0; k < 8; ++k)
            farthest = std::max(farthest, (m_scene_bounds.corner(Eigen::AlignedBox3d::CornerType(k)) - eye).norm());
        if (std::isfinite(farthest))
            farPlane = std::max(farPlane, 1.05 * farthest);
    }
    // A depth range of more than a million to one leaves the depth buffer no resolution; the near
    // plane never passes half the distance to the pivot.
    nearPlane = std::max(nearPlane, farPlane * 1e-6);
    if (atDistance)
        nearPlane = std::min(nearPlane, 0.5 * d);
    // Written with negations so that NaN fails the test as well; the old planes then stay.
    if (!(nearPlane > 0.0) || !(farPlane > nearPlane) || !std::isfinite(farPlane))
        return;
    projection->setNearPlane(nearPlane);
    projection->setFarPlane(farPlane);
}

// Stores the bounds, places the pivot if one is still awaited, and adapts the planes without tying
// them to the pivot distance. The signal and the return value of true come only when something
// changed, so repeating the same bounds does not by itself ask for a redraw.
bool camera_manager::set_scene_bounds(const Eigen::AlignedBox3d& global_box)
{
    m_scene_bounds = global_box;
    const bool placed = place_pivot_in_scene();
    bool planes = false;
    if (m_draw_options.auto_near_far && m_state->anti_rolling()) {
        const Projection* projection = m_camera->getProjection();
        const double nearBefore = projection->getNearPlane();
        const double farBefore = projection->getFarPlane();
        apply_auto_near_far(false);
        planes = projection->getNearPlane() != nearBefore || projection->getFarPlane() != farBefore;
    }
    if (!placed && !planes)
        return false;
    Q_EMIT camera_changed();
    return true;
}

// Puts the pivot on the viewing axis inside the scene without changing what the camera shows. It
// works once per request: the flag is cleared when usable bounds arrive, and navigation calls that
// set a pivot themselves clear it too.
bool camera_manager::place_pivot_in_scene()
{
    if (!m_pivot_from_scene)
        return false;
    const Eigen::AlignedBox3d& global = m_scene_bounds;
    if (global.isEmpty() || !global.min().allFinite() || !global.max().allFinite())
        return false;
    m_pivot_from_scene = false;
    const OffsetReference& reference = m_camera->getGlobalReference();
    const Vector3d a = reference.getLocalCoordinates(global.min());
    const Vector3d b = reference.getLocalCoordinates(global.max());
    // The minimum and maximum are taken again per axis, so the slab test below has ordered limits
    // whatever the conversion does to the two corners.
    const Vector3d low = a.cwiseMin(b), high = a.cwiseMax(b);
    const Vector3d middle = (low + high) / 2.0;
    const Vector3d eye = m_camera->getCameraView().getLocalOrigin();
    // The transpose stands in for the inverse of the view's rotation; the normalisation removes a
    // uniform scale.
    const Vector3d forward = (m_camera->getCameraView().getLocalViewMatrix().linear().transpose() * Vector3d(0, 0, -1)).normalized();
    // The stretch of the viewing axis inside the box, in front of the eye (a flat box, a floor,
    // gives a single point).
    double t0 = 0.0, t1 = std::numeric_limits<double>::infinity();
    // The tolerance grows with the scene and the eye distance, as rounding does, and is at least
    // 1e-9.
    const double slack = 1e-9 * std::max(1.0, (high - low).norm() + (middle - eye).norm());
    bool crosses = forward.allFinite();
    // Each axis cuts the ray's range to the part between two box faces. For an eye at the origin
    // looking along x at a box from 2 to 10 in x, the range is 2 to 10. If the eye is inside the
    // box, the range starts at 0.
    for (int k = 0; k < 3 && crosses; ++k) {
        // The ray runs parallel to these faces, so dividing would give inf or NaN; it only has to
        // start between them.
        if (std::abs(forward[k]) < 1e-12) {
            crosses = eye[k] >= low[k] - slack && eye[k] <= high[k] + slack;
            continue;
        }
        double near = (low[k] - eye[k]) / forward[k];
        double far = (high[k] - eye[k]) / forward[k];
        if (near > far)
            std::swap(near, far);
        t0 = std::max(t0, near);
        t1 = std::min(t1, far);
        crosses = t0 <= t1 + slack;
    }
    Vector3d pivot = middle;
    // The point of the axis nearest to the box's middle, held within the range. The inner maximum
    // is needed because t1 may lie below t0 by up to the slack, and clamp requires ordered limits.
    if (crosses)
        pivot = eye + std::clamp((middle - eye).dot(forward), t0, std::max(t0, t1)) * forward;
    // A pivot at the eye turns the camera in place: the middle of the scene then, or nothing.
    if ((pivot - eye).norm() <= slack)
        pivot = middle;
    if (!pivot.allFinite() || (pivot - eye).norm() <= slack)
        return false;
    change_model_view_centre(pivot);
    calculate_model_view_matrix();
    return true;
}

void camera_manager::update_near_far_plane(double nearPlane, double farPlane)
{
    m_camera->getProjection()->setNearPlane(nearPlane);
    m_camera->getProjection()->setFarPlane(farPlane);
    Q_EMIT camera_changed();
}

// Writes the camera from pivot, offset and rotations, and keeps local coordinates small. When the
// eye is more than 90000 from the reference offset, summed over the axes, the reference moves to
// the eye: a difference of (50000, 30000, 20000) sums to 100000 and triggers it.
void camera_manager::calculate_model_view_matrix()
{
    m_state->update_model_view();
    const Vector3d t = m_camera->safeGetGlobalModelViewMatrix().translation();
    const Vector3d o = m_camera->getGlobalReference().getOffset();
    if ((t - o).cwiseAbs().sum() > 90000.0) {
        m_camera->setGlobalReference(OffsetReference(t));
        // The pivot is stored in local coordinates, so it shifts against the reference and keeps
        // its global place. The camera's local matrix is then rebuilt from it by the second
        // update.
        m_draw_options.model_view_centre -= (t - o);
        m_state->update_model_view();
    }
    Q_EMIT camera_position_changed();
    Q_EMIT camera_pan_tilt_roll_changed();
}

static constexpr double kDegToRad = std::numbers::pi / 180.0;

// x counts steps of rotation_step degrees: 2 steps of 1.5 degrees tilt by 3. The angle only waits
// in pending_angles until the state consumes it on the next line.
void camera_manager::camera_tilt(double x)
{
    pending_angles.x() = x * m_draw_options.rotation_step * kDegToRad;
    m_state->update_model_view();
    Q_EMIT camera_pan_tilt_roll_changed();
}

void camera_manager::camera_pan(double x)
{
    pending_angles.y() = x * m_draw_options.rotation_step * kDegToRad;
    m_state->update_model_view();
    Q_EMIT camera_pan_tilt_roll_changed();
}

void camera_manager::camera_roll(double x)
{
    pending_angles.z() = x * m_draw_options.rotation_step * kDegToRad;
    m_state->update_model_view();
    Q_EMIT camera_pan_tilt_roll_changed();
}

// Both angles are set before a single update, so a diagonal drag writes the camera and emits the
// signal once.
void camera_manager::camera_pan_tilt(double pan, double tilt)
{
    pending_angles.y() = pan * m_draw_options.rotation_step * kDegToRad;
    pending_angles.x() = tilt * m_draw_options.rotation_step * kDegToRad;
    m_state->update_model_view();
    Q_EMIT camera_pan_tilt_roll_changed();
}

// The moves shift the pivot, and the eye follows because its offset from the pivot stays. What
// counts as forward, right or up is decided by the current state.
void camera_manager::move_forward(double x)
{
    m_draw_options.model_view_centre += x * m_draw_options.move_step * m_state->forward_direction();
    calculate_model_view_matrix();
}

void camera_manager::move_right(double x)
{
    m_draw_options.model_view_centre += x * m_draw_options.move_step * m_state->right_direction();
    calculate_model_view_matrix();
}

void camera_manager::move_up(double x)
{
    m_draw_options.model_view_centre += x * m_draw_options.move_step * m_state->up_direction();
    calculate_model_view_matrix();
}

void camera_manager::move_right_up(double right, double up)
{
    m_draw_options.model_view_centre += right * m_draw_options.move_step * m_state->right_direction()
        + up * m_draw_options.move_step * m_state->up_direction();
    calculate_model_view_matrix();
}

// Moves the pivot while the picture stays: R(x - old) - offset equals R(x - c) - (offset + R(old -
// c)). The old centre is needed for the offset, so it is replaced last.
void camera_manager::change_model_view_centre(const Vector3d& c)
{
    m_pivot_from_scene = false;
    const Eigen::Matrix3d r = m_camera->getCameraView().getLocalViewMatrix().linear();
    m_draw_options.eye_offset += r * (m_draw_options.model_view_centre - c);
    m_draw_options.model_view_centre = c;
}

// Puts the pivot at the eye, which leaves the view as it is; from then on rotations turn the
// camera on the spot.
void camera_manager::reset_pivot()
{
    m_pivot_from_scene = false;
    m_draw_options.model_view_centre = m_camera->getCameraView().getLocalOrigin();
    m_draw_options.eye_offset = Vector3d::Zero();
}

double camera_manager::fov_radians() const
{
    return m_draw_options.perspective_projection.getFOVY() * kDegToRad;
}

// Looks squarely at one side of the entity's box in the entity's own axes; without an item the
// current UCS is used. The neg variants look along the negative third axis, so neg_xy looks along
// -z and neg_zy along -x, and the pos variants look the opposite way.
void camera_manager::align(plane p, const EntityItem* item)
{
    if (!item)
        item = m_ucs_item.data();
    W5Entity* e = item ? item->getEntity() : nullptr;
    if (!e) {
        ZK_GFX_LOG(log_warning, "Nothing to align the view with: no item and no current UCS.");
        return;
    }
    const Eigen::AlignedBox3d box = usable_box(e->getLocalBoundingBox());
    const Affine3d modelView = e->getModelView().getLocalViewMatrix();
    const Affine3d ve = e->getCameraView().getLocalViewMatrix();
    // v is the complete view, and f and b are its split into tilt and base, with v = f * b in each
    // case.
    Affine3d v, f, b;
    Vector3d ext = box.sizes();
    double extent = 0;
    switch (p) {
    case plane::neg_xy:
        v = ve, f = Affine3d::Identity(), b = ve, extent = std::max(ext.x(), ext.y());
        break;
    case plane::pos_xy:
        v = rot_x(-kPi) * ve, f = rot_x(-kPi), b = ve, extent = std::max(ext.x(), ext.y());
        break;
    case plane::neg_xz:
        v = rot_x(-kPi / 2) * rot_z(kPi) * ve, f = rot_x(-kPi / 2), b = rot_z(kPi) * ve,
        extent = std::max(ext.x(), ext.z());
        break;
    case plane::pos_xz:
        v = rot_x(-kPi / 2) * ve, f = rot_x(-kPi / 2), b = ve, extent = std::max(ext.x(), ext.z());
        break;
    case plane::neg_zy:
        v = rot_x(-kPi / 2) * rot_z(-kPi / 2) * ve, f = rot_x(-kPi / 2), b = rot_z(-kPi / 2) * ve,
        extent = std::max(ext.y(), ext.z());
        break;
    case plane::pos_zy:
        v = rot_x(-kPi / 2) * rot_z(kPi / 2) * ve, f = rot_x(-kPi / 2), b = rot_z(kPi / 2) * ve,
        extent = std::max(ext.y(), ext.z());
        break;
    }
    m_camera->setCameraView(e->getCameraView());
    m_camera->setGlobalReference(e->getGlobalReference());
    m_pivot_from_scene = false;
    m_draw_options.model_view_centre = modelView * box.center();
    m_camera->setCameraViewMatrix(v);
    // The split is known here, so it is set directly. Deriving it again through sync_with_camera
    // would refer to the UCS axis and not to the entity's own.
    if (m_draw_options.anti_rolling_enabled) {
        view_rotation = f;
        base_rotation = without_translation(b);
    } else {
        m_state->sync_with_camera();
    }
    // The first term is the distance at which the extent fills the field of view, and the second
    // adds room: an extent of 10 at 90 degrees gives 5 + 10 = 15.
    const double d = extent / (2.0 * std::tan(fov_radians() / 2.0)) + extent;
    m_draw_options.eye_offset = Vector3d(0, 0, d);
    calculate_model_view_matrix();
    // The pivot served only to place the eye. Resetting it after the matrix is written, and before
    // the position is remembered, leaves the camera turning on the spot.
    reset_pivot();
    remember_current_camera_position();
}

void camera_manager::align_neg_xy_plane(const EntityItem* item)
{
    align(plane::neg_xy, item);
}
void camera_manager::align_neg_xz_plane(const EntityItem* item)
{
    align(plane::neg_xz, item);
}
void camera_manager::align_neg_zy_plane(const EntityItem* item)
{
    align(plane::neg_zy, item);
}
void camera_manager::align_pos_xy_plane(const EntityItem* item)
{
    align(plane::pos_xy, item);
}
void camera_manager::align_pos_xz_plane(const EntityItem* item)
{
    align(plane::pos_xz, item);
}
void camera_manager::align_pos_zy_plane(const EntityItem* item)
{
    align(plane::pos_zy, item);
}

void camera_manager::goto_model(const W5Entity* entity)
{
    if (!entity)
        return;
    const Eigen::AlignedBox3d box = usable_box(entity->getLocalBoundingBox());
    // The camera takes over the entity's reference first, because the centre and corners below are
    // in coordinates local to it.
    m_camera->setGlobalReference(entity->getGlobalReference());
    const Affine3d modelView = entity->getModelView().getLocalViewMatrix();
    m_pivot_from_scene = false;
    m_draw_options.model_view_centre = modelView * box.center();
    const Vector3d ext = box.sizes();
    std::array<Vector3d, 8> corners;
    for (int k = 0; k < 8; ++k)
        corners[std::size_t(k)] = modelView * box.corner(Eigen::AlignedBox3d::CornerType(k));
    m_draw_options.eye_offset = Vector3d(0, 0, framing_distance(*this, *m_state, corners));
    if (m_camera->getProjectionType() == Camera::Orthographic) {
        const double d = ext.norm();
        const Projection* p = m_camera->getProjection();
        if (p->getResolutionHeight() > 0)
            update_camera_size(int(std::trunc(double(p->getResolutionWidth()) / p->getResolutionHeight() * d)),
                int(std::trunc(d)));
        Q_EMIT camera_changed();
    }
    m_state->sync_with_camera();
    calculate_model_view_matrix();
    remember_current_camera_position();
}

// The pivot is the mean of the box centres, which need not be the middle of the common box. The
// framing distance is measured from that pivot against the corners of the common box, so an uneven
// group still fits.
void camera_manager::goto_models(const std::vector<const W5Entity*>& entities)
{
    Vector3d sum = Vector3d::Zero();
    Eigen::AlignedBox3d hull;
    int n = 0;
    for (const W5Entity* e : entities) {
        if (!e)
            continue;
        const Eigen::AlignedBox3d box = usable_box(e->getLocalBoundingBox());
        sum += e->safeGetGlobalModelViewMatrix() * box.center();
        hull.extend(usable_box(e->getGlobalBoundingBox()));
        ++n;
    }
    // Nothing to frame: the mean would divide by zero.
    if (n == 0)
        return;
    const Vector3d mean = sum / double(n);
    const Vector3d offset = m_camera->getGlobalReference().getOffset();
    m_pivot_from_scene = false;
    // Centres and boxes are summed up in global coordinates because the entities may have
    // different references; the camera's offset is subtracted only here.
    m_draw_options.model_view_centre = mean - offset;
    std::array<Vector3d, 8> corners;
    for (int k = 0; k < 8; ++k)
        corners[std::size_t(k)] = hull.corner(Eigen::AlignedBox3d::CornerType(k)) - offset;
    const double d = framing_distance(*this, *m_state, corners);
    m_draw_options.eye_offset = Vector3d(0, 0, d);
    // The near plane has a floor of 0.001: a distance of 10 gives planes at 0.002 and 200, a
    // distance of 1 gives 0.001 and 100. With anti-rolling and auto_near_far on, the update below
    // computes them anew.
    const double nearPlane = std::max(d * 0.0002, 0.001);
    m_camera->getProjection()->setNearPlane(nearPlane);
    m_camera->getProjection()->setFarPlane(nearPlane * 100000.0);
    m_state->sync_with_camera();
    calculate_model_view_matrix();
    remember_current_camera_position();
    Q_EMIT camera_changed();
}

// Puts the eye itself at the middle of the common box, with the present viewing direction. Without
// any entity that is the global origin.
void camera_manager::go_among_models(const std::vector<W5Entity*>& entities)
{
    Eigen::AlignedBox3d hull;
    for (const W5Entity* e : entities) {
        if (e)
            hull.extend(usable_box(e->getGlobalBoundingBox()));
    }
    const Vector3d c = hull.isEmpty() ? Vector3d(Vector3d::Zero()) : Vector3d(hull.center());
    m_pivot_from_scene = false;
    m_draw_options.model_view_centre = c - m_camera->getGlobalReference().getOffset();
    m_draw_options.eye_offset = Vector3d::Zero();
    m_state->sync_with_camera();
    calculate_model_view_matrix();
    remember_current_camera_position();
}

// Common end of the direct jumps: the eye and the pivot both go to the view's origin. With
// anti-rolling on, the sync followed by the update also straightens a rolled view.
void camera_manager::jump_to(const zk::Pose& view)
{
    m_camera->setCameraView(view);
    m_pivot_from_scene = false;
    m_draw_options.model_view_centre = view.getLocalOrigin();
    m_draw_options.eye_offset = Vector3d::Zero();
    m_state->sync_with_camera();
    calculate_model_view_matrix();
    remember_current_camera_position();
}

void camera_manager::goto_model_local_origin(const W5Entity* entity)
{
    if (!entity)
        return;
    zk::Pose view = entity->getCameraView();
    view.setLocalViewMatrix(rot_x(kPi / 2) * view.getLocalViewMatrix());
    jump_to(view);
}

// With the flag the view is along -x of the panorama's own frame, without it along +x; y stays its
// up axis.
void camera_manager::goto_panoramic_camera(const SphereCamera* camera, bool flag)
{
    if (!camera)
        return;
    zk::Pose view = camera->getCameraView();
    view.setLocalViewMatrix(rot_y(flag ? -kPi / 2 : kPi / 2) * view.getLocalViewMatrix());
    jump_to(view);
}

// pose places the camera in the scene, so its inverse is the view matrix. turn adds a half turn
// about the camera's vertical axis.
void camera_manager::goto_position(const Affine3d& pose, bool turn)
{
    jump_to(zk::Pose(rot_y(turn ? kPi : 0.0) * pose.inverse()));
}

// Besides looking along +y with +z up, this moves the eye to the origin, since the view has no
// translation.
void camera_manager::set_view_z_up()
{
    zk::Pose view;
    view.setLocalViewMatrix(rot_x(-kPi / 2));
    jump_to(view);
}

void camera_manager::set_current_ucs(const UCSItem* ucs)
{
    m_ucs_item = const_cast<UCSItem*>(ucs);
    if (m_camera)
        m_state->ucs_changed();
}

const UCSItem* camera_manager::current_ucs() const
{
    return m_ucs_item.data();
}

// Changing the rule replaces the state object, and the new one takes its rotations from the
// camera. The camera is not written here, so a roll that the new state drops disappears only at
// the next update.
void camera_manager::set_anti_rolling_state(bool on)
{
    if (on)
        m_state = std::make_unique<anti_rolling_on_state>(this);
    else
        m_state = std::make_unique<anti_rolling_off_state>(this);
    m_state->sync_with_camera();
}

void camera_manager::enable_anti_rolling()
{
    m_state->sync_with_camera();
}

void camera_manager::trivial_anti_rolling_sync()
{
    m_state->reset_orientation();
}

Affine3d camera_manager::get_current_camera_rotation() const
{
    return rotation_part(m_camera->getCameraView().getLocalViewMatrix());
}

// The point lies straight ahead of the eye, never nearer than the near plane before extra is
// added, and the axes are those of the UCS. A distance of 0 with a near plane at 0.1 and an extra
// of 0.05 gives 0.15 ahead.
Affine3d camera_manager::get_tip_nose_position(double distance, double extra) const
{
    ZK_RELEASE_ASSERT(!m_ucs_item.isNull(), assertion_kind::precondition);
    const Affine3d model = m_camera->getModelView().getGlobalViewMatrix();
    const Vector3d p = model.translation();
    const Vector3d z = model.linear().col(2);
    double s = std::max(distance, 0.0);
    s = std::max(s, m_camera->getProjection()->getNearPlane());
    s += extra;
    Affine3d result = m_ucs_item->getUCS() ? m_ucs_item->getUCS()->safeGetGlobalModelViewMatrix() : Affine3d::Identity();
    result.translation() = p - s * z;
    return result;
}

// Goes through global coordinates, because the camera and the UCS may have different references.
// Without a UCS the global point is the answer.
Vector3d camera_manager::from_view_to_ucs_coordinates(const Vector3d& p) const
{
    const Vector3d global = m_camera->getGlobalReference().getGlobalCoordinates(p);
    if (m_ucs_item.isNull() || !m_ucs_item->getUCS())
        return global;
    return m_ucs_item->getUCS()->getModelView().fromGlobalToLocalCoordinates(global);
}

// The history has the newest position at the front, and m_pos_recovered is the index of the one in
// use. A new position after going back drops the newer ones: with D, C, B, A and index 2, adding E
// leaves E, B, A.
void camera_manager::remember_current_camera_position()
{
    const zk::Pose current = m_camera->getCameraView();
    if (!m_former_positions.empty()) {
        const Eigen::Matrix4d a = current.getGlobalViewMatrix().matrix();
        const Eigen::Matrix4d b = m_former_positions.front().getGlobalViewMatrix().matrix();
        // Equal up to a relative difference of 1e-12 (squared here), so repeating a jump adds no
        // entry. Global matrices are compared, so a change of reference alone does not count as a
        // move.
        if ((a - b).squaredNorm() <= std::min(a.squaredNorm(), b.squaredNorm()) * 1e-24)
            return;
    }
    m_former_positions.erase(m_former_positions.begin(), m_former_positions.begin() + m_pos_recovered);
    m_pos_recovered = 0;
    m_former_positions.push_front(current);
    if (m_former_positions.size() > MAX_CAMERA_POSITIONS_REMEMBERED)
        m_former_positions.pop_back();
    Q_EMIT camera_position_changed();
}

bool camera_manager::go_back_one_camera_position()
{
    // With three entries the index can go up to 2; the cast and the addition on the left avoid
    // subtracting from an unsigned size of 0.
    if (std::size_t(m_pos_recovered) + 1 >= m_former_positions.size())
        return false;
    ++m_pos_recovered;
    recover_camera_position();
    return true;
}

bool camera_manager::go_forward_one_camera_position()
{
    if (m_pos_recovered == 0)
        return false;
    --m_pos_recovered;
    recover_camera_position();
    return true;
}

void camera_manager::apply_former_camera_position(unsigned short i)
{
    if (i >= m_former_positions.size())
        return;
    m_pos_recovered = i;
    recover_camera_position();
}

// Restores the camera as stored and then brings pivot and rotations in line with it. The position
// is not remembered again, so the newer entries stay reachable by going forward. The callers keep
// the index within the history.
void camera_manager::recover_camera_position()
{
    m_camera->setCameraView(m_former_positions.at(std::size_t(m_pos_recovered)));
    reset_pivot();
    m_state->sync_with_camera();
    Q_EMIT camera_position_changed();
}

QDomElement camera_manager::serialize(QDomDocument& doc) const
{
    QDomElement element = doc.createElement(QStringLiteral("ViewCamera"));
    element.appendChild(m_camera->writeNode(doc));
    return element;
}

// A null element selects the default camera silently, while an element without a readable camera
// also logs a warning.
void camera_manager::deserialize(const QDomElement& e)
{
    std::unique_ptr<Camera> loaded;
    if (!e.isNull()) {
        loaded.reset(Camera::createFromNode(e.firstChildElement(QStringLiteral("Camera"))));
        if (!loaded)
            ZK_GFX_LOG_USER(log_warning, "{}",
                QCoreApplication::translate("camera_manager", "The view camera of the project cannot be read: the default camera is used."));
    }
    if (!loaded) {
        set_default_projection_type(Camera::Perspective);
        // The default camera has just inherited the position of the one it replaces, so the view
        // is reset explicitly.
        m_camera->setCameraView(zk::Pose());
        m_pivot_from_scene = false;
        m_draw_options.model_view_centre = Vector3d::Zero();
        m_draw_options.eye_offset = Vector3d::Zero();
        m_state->sync_with_camera();
    } else {
        // The pivot starts at the loaded camera's eye, so the view stays as saved until scene
        // bounds arrive and a pivot is placed inside them.
        m_draw_options.model_view_centre = loaded->getCameraView().getLocalOrigin();
        m_draw_options.eye_offset = Vector3d::Zero();
        set_camera(loaded.get(), true);
        // The bounds known now may be those of the project before: the next ones place the pivot.
        m_pivot_from_scene = true;
    }
    remember_current_camera_position();
}

} // namespace zk::graphics
