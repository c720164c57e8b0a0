/*
 * Exercises the camera manager and its draw options through their public calls; no renderer takes
 * part. Helpers in the unnamed namespace turn the camera's view matrix into directions, build
 * small cloud items and measure how much of the view a box fills. Many tests edit the pivot
 * (model_view_centre) or the eye's place relative to it (eye_offset) in the draw options and then
 * call calculate_model_view_matrix, which rebuilds the camera from them. Others frame an item, or
 * save a camera and restore it, and compare the resulting view matrices.
 */
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>

#include <W5Core/PointCloud.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <zk_test_support/log_capture.hpp>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

using zk::graphics::camera_manager;
using zk::graphics::draw_options;
using zk::graphics::light_settings;
using Eigen::Affine3d;
using Eigen::Vector3d;

namespace {

constexpr double kPi = std::numbers::pi;

// The viewing direction of the camera in world coordinates.
Vector3d forward_of(const camera_manager& m)
{
    // The view matrix takes world to camera coordinates, so the transpose of its rotation leads
    // back to the world, and the camera looks along its own -z. Transpose and inverse agree only
    // for a pure rotation, so this helper and the next two need a view without scale.
    return m.get_camera()->getCameraView().getLocalViewMatrix().linear().transpose() * Vector3d(0, 0, -1);
}

Vector3d up_of(const camera_manager& m)
{
    return m.get_camera()->getCameraView().getLocalViewMatrix().linear().transpose() * Vector3d(0, 1, 0);
}

Vector3d right_of(const camera_manager& m)
{
    return m.get_camera()->getCameraView().getLocalViewMatrix().linear().transpose() * Vector3d(1, 0, 0);
}

double degrees_between(const Vector3d& a, const Vector3d& b)
{
    // Rounding can push the dot product of two nearly equal unit vectors just above 1, where acos
    // returns NaN; the clamp keeps the result a number.
    return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * 180.0 / kPi;
}

double max_difference(const Affine3d& a, const Affine3d& b)
{
    // Rotation entries and translation count alike, so one bound such as 1e-9 limits both the turn
    // and the shift between two views.
    return (a.matrix() - b.matrix()).cwiseAbs().maxCoeff();
}

bool all_finite(const camera_manager& m)
{
    const Camera* c = m.get_camera();
    const auto& o = m.get_draw_options();
    const Projection* p = c->getProjection();
    bool finite = c->safeGetGlobalCameraViewMatrix().matrix().allFinite() && o.model_view_centre.allFinite()
        && o.eye_offset.allFinite() && std::isfinite(p->getNearPlane()) && std::isfinite(p->getFarPlane());
    // Only a perspective projection has a field of view to check; for an orthographic one the
    // result rests on the matrices, the offsets and the planes.
    if (auto* pp = dynamic_cast<const PerspectiveProjection*>(p))
        finite = finite && std::isfinite(pp->getFOVY()) && pp->getFOVY() > 0;
    return finite;
}

// A cloud item whose local box runs from min to max.
std::unique_ptr<UnstructuredPointCloudItem> box_item(const Vector3d& min, const Vector3d& max)
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(2);
    // The coordinates lie packed as x, y, z per point, so the low corner fills 0 to 2 and the high
    // corner 3 to 5. They are written through a raw pointer, so the bounding box has to be
    // computed afterwards.
    float* p = cloud->points();
    for (int k = 0; k < 3; ++k) {
        // Narrowing to float limits which boxes can be built exactly: around 4.58 million
        // neighbouring floats are 0.5 apart, so whole coordinates of that size survive, but finer
        // fractions do not.
        p[k] = float(min[k]);
        p[3 + k] = float(max[k]);
    }
    cloud->computeBoundingBox();
    return std::make_unique<UnstructuredPointCloudItem>(cloud);
}

// A camera looking at elevation degrees above the horizon, rolled by roll degrees.
zk::Pose view_looking(double elevation, double roll, double heading = 0)
{
    // Read from right to left: roll about the camera's own axis, tilt about x, then heading about
    // the vertical. A tilt of 90 + elevation degrees turns the camera's -z into (0, cos elevation,
    // sin elevation): 0 looks along +y, 30 gives (0, 0.87, 0.5) and -90 looks straight down. The
    // eye stays at the origin.
    const Affine3d model = Affine3d(Eigen::AngleAxisd(heading * kPi / 180, Vector3d::UnitZ()))
        * Affine3d(Eigen::AngleAxisd(kPi / 2 + elevation * kPi / 180, Vector3d::UnitX()))
        * Affine3d(Eigen::AngleAxisd(roll * kPi / 180, Vector3d::UnitZ()));
    // The product places the camera in the world; the pose is built from the opposite mapping,
    // world to camera, hence the inverse.
    return zk::Pose(model.inverse());
}

// The largest |x| and |y| of the normalised device coordinates of the global box's corners, seen by
// the manager's camera (1 is the view's border); +inf when a corner lies behind the eye.
Eigen::Vector2d widest_corner(const camera_manager& m, const Eigen::AlignedBox3d& global)
{
    const Camera* c = m.get_camera();
    // The cast result is used without a check, so callers must pass a manager with a perspective
    // camera.
    const auto* perspective = dynamic_cast<const PerspectiveProjection*>(c->getProjection());
    const Eigen::Projective3d projection = perspective->getProjectionMatrix();
    const Affine3d view = c->safeGetGlobalCameraViewMatrix();
    Eigen::Vector2d widest(0, 0);
    for (int k = 0; k < 8; ++k) {
        const Vector3d v = view * global.corner(Eigen::AlignedBox3d::CornerType(k));
        // Visible points have a negative z in camera coordinates. At z = 0 the division by w below
        // would fail, and behind the eye it would mirror the corner and could make it look as if
        // it were inside the view.
        if (v.z() >= 0)
            return Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
        const Eigen::Vector4d clip = projection * v.homogeneous();
        // The maximum is kept per axis, so the result may combine the x of one corner with the y
        // of another; callers take its larger component as the side that limits the framing.
        widest = widest.cwiseMax((clip.head<2>() / clip.w()).cwiseAbs());
    }
    return widest;
}

} // namespace

TEST(DrawOptions, LightDefaultsAttenuationAndSignals)
{
    light_settings light;
    EXPECT_FALSE(light.enabled);
    // The default index is already 11, yet the linear coefficient is still 0: the coefficients are
    // filled in only when set_attenuation_index is called, even if it is called with the same
    // index.
    EXPECT_EQ(light.get_attenuation_index(), 11);
    EXPECT_FLOAT_EQ(light.linear, 0.0f);
    light.set_attenuation_index(11);
    EXPECT_FLOAT_EQ(light.linear, 0.0014f);
    EXPECT_FLOAT_EQ(light.quadratic, 7e-6f);
    // Indices just outside either end are ignored, leaving both the index and the coefficients as
    // they were. Each round works on a copy, so the two values are tested independently.
    for (int bad : { 12, -1 }) {
        light_settings copy = light;
        copy.set_attenuation_index(bad);
        EXPECT_EQ(copy.get_attenuation_index(), 11);
        EXPECT_FLOAT_EQ(copy.linear, 0.0014f);
    }
    light.set_attenuation_index(3);
    EXPECT_FLOAT_EQ(light.quadratic, 0.07f);

    draw_options options;
    EXPECT_EQ(options.background_top_color, QColor(QStringLiteral("#333333")).rgb());
    EXPECT_DOUBLE_EQ(options.eye_offset.z(), 50.0);
    QSignalSpy anti(&options, &draw_options::anti_rolling_enabled_changed);
    QSignalSpy lightSpy(&options, &draw_options::light_changed);
    options.set_anti_rolling_enabled(true);
    EXPECT_EQ(anti.count(), 1);
    // light() hands out a reference, so writing a field through it notifies nobody. Whoever edits
    // the light this way must call emit_light_settings_changed afterwards, whereas set_light emits
    // the signal itself.
    options.light().enabled = true;
    EXPECT_EQ(lightSpy.count(), 0);
    options.emit_light_settings_changed();
    EXPECT_EQ(lightSpy.count(), 1);
    options.set_light(light);
    EXPECT_EQ(lightSpy.count(), 2);

    QObject parent;
    options.setParent(&parent);
    options.move_step = 3.5;
    options.perspective_projection.setFOVY(42);
    options.draw_splats = true;
    // The copy takes over the values, the projection and the light, but not the QObject parent;
    // otherwise the parent would also delete an object it was never given.
    const draw_options copy(options);
    EXPECT_EQ(copy.parent(), nullptr);
    EXPECT_DOUBLE_EQ(copy.move_step, 3.5);
    EXPECT_DOUBLE_EQ(copy.perspective_projection.getFOVY(), 42.0);
    EXPECT_TRUE(copy.draw_splats);
    EXPECT_EQ(copy.light().get_attenuation_index(), 3);
    // The parent is declared after the options and so is destroyed first, and a QObject deletes
    // its children. Without this detaching it would call delete on an object that lives on the
    // stack.
    options.setParent(nullptr);
}

TEST(CameraManager, PanStepsAreIncrementsAboutTheUpAxis)
{
    camera_manager m;
    QSignalSpy turned(&m, &camera_manager::camera_pan_tilt_roll_changed);
    QSignalSpy moved(&m, &camera_manager::camera_position_changed);
    const Vector3d f0 = forward_of(m);
    // A pan of 10 units turns the view by 0.5 degrees, that is 0.05 degrees per unit. The second
    // call must add to the first and give 1.0 degree, which would fail if the argument were taken
    // as an absolute heading.
    m.camera_pan(10);
    const Vector3d f1 = forward_of(m);
    m.camera_pan(10);
    const Vector3d f2 = forward_of(m);
    // The angle between two tilted directions is smaller than the change of heading between them,
    // so the vertical part is removed before measuring.
    auto horizontal = [](Vector3d v) { return Vector3d(v.x(), v.y(), 0); };
    EXPECT_NEAR(degrees_between(horizontal(f0), horizontal(f1)), 0.5, 1e-9);
    EXPECT_NEAR(degrees_between(horizontal(f0), horizontal(f2)), 1.0, 1e-9);
    EXPECT_NEAR(f0.z(), f2.z(), 1e-12); // the elevation stays
    EXPECT_EQ(turned.count(), 2);
    EXPECT_EQ(moved.count(), 0);
}

TEST(CameraManager, FarCamerasAreReBasedWithoutMoving)
{
    camera_manager m;
    auto& o = m.get_draw_options();
    // With no offset the eye sits on the pivot, so the pivot's coordinates alone decide how far
    // the camera is from its reference.
    o.eye_offset = Vector3d::Zero();
    // The 90000 is the sum of the coordinates, 60000 + 20000 + 10000; the straight-line length is
    // only about 64031. At this sum the reference stays at zero, and half a unit more moves it.
    o.model_view_centre = Vector3d(60000, 20000, 10000); // exactly 90000 away from the reference
    m.calculate_model_view_matrix();
    EXPECT_TRUE(m.get_camera()->getGlobalReference().getOffset().isZero());
    o.model_view_centre = Vector3d(60000, 20000, 10000.5);
    m.calculate_model_view_matrix();
    const Vector3d offset = m.get_camera()->getGlobalReference().getOffset();
    // The distance moves from the local numbers into the reference: the offset takes over the
    // position, the local pivot drops to about zero, and the global position stays at x = 60000.
    EXPECT_NEAR(offset.z(), 10000.5, 1e-6);
    EXPECT_NEAR(m.get_camera()->safeGetGlobalModelViewMatrix().translation().x(), 60000, 1e-6);
    EXPECT_LT(o.model_view_centre.norm(), 1e-6);
}

TEST(CameraManager, HistoryOfThirtyPositions)
{
    camera_manager m;
    EXPECT_FALSE(m.go_forward_one_camera_position());
    m.remember_current_camera_position();
    // A single entry is the current view itself, so there is nothing to go back to.
    EXPECT_FALSE(m.go_back_one_camera_position());
    QSignalSpy moved(&m, &camera_manager::camera_position_changed);
    m.remember_current_camera_position(); // the same view again
    EXPECT_EQ(m.get_num_former_camera_positions(), 1);
    EXPECT_EQ(moved.count(), 0);
    // Together with the entry remembered above this makes 31 views, one more than the history
    // holds.
    for (int i = 1; i <= 30; ++i) {
        m.get_draw_options().model_view_centre = Vector3d(i, 0, 0);
        m.calculate_model_view_matrix();
        m.remember_current_camera_position();
    }
    EXPECT_EQ(m.get_num_former_camera_positions(), 30); // the first one was dropped
    const Vector3d newest = m.get_camera()->getCameraView().getLocalOrigin();
    EXPECT_TRUE(m.go_back_one_camera_position());
    EXPECT_TRUE(m.go_back_one_camera_position());
    EXPECT_EQ(m.camera_pos_recovered(), 2);
    // Two steps back lead from the pivot at x = 30 to the one at x = 28, so the eye has moved by 2
    // units.
    EXPECT_GT((m.get_camera()->getCameraView().getLocalOrigin() - newest).norm(), 1.0);
    m.get_draw_options().model_view_centre = Vector3d(0, 99, 0);
    m.calculate_model_view_matrix();
    // Remembering a view after going back cuts off the newer ones first: 30 - 2 + 1 = 29. The new
    // view is then the latest, so the steps back count 0 and there is nothing to go forward to.
    m.remember_current_camera_position();
    EXPECT_EQ(m.get_num_former_camera_positions(), 29); // the two newer ones were forgotten
    EXPECT_EQ(m.camera_pos_recovered(), 0);
    EXPECT_FALSE(m.go_forward_one_camera_position());
    m.apply_former_camera_position(200); // outside: nothing happens
    EXPECT_EQ(m.camera_pos_recovered(), 0);
}

TEST(CameraManager, ResizingKeepsTheAnglePerPixelUpToTheMaximum)
{
    camera_manager m;
    m.update_camera_size(1000, 1000);
    // The pointer is kept across the following resizes, so the test relies on update_camera_size
    // changing this projection in place instead of replacing it.
    auto* p = dynamic_cast<PerspectiveProjection*>(m.get_camera()->getProjection());
    ASSERT_NE(p, nullptr);
    const double fovy = p->getFOVY();
    m.update_camera_size(2000, 1000);
    EXPECT_NEAR(p->getFOVY(), fovy, 1e-4);
    // The product of aspect ratio and vertical angle serves as the horizontal angle. Twice the
    // pixels across give twice that angle, while the vertical one stays.
    EXPECT_NEAR(p->getAspectRatio() * p->getFOVY(), 2 * fovy, 1e-3);
    m.update_camera_size(20000, 1000);
    // At an aspect ratio of 20 the horizontal angle stops at 170 degrees, so the vertical one has
    // to shrink to 170 / 20 = 8.5 degrees.
    EXPECT_NEAR(p->getFOVY() * p->getAspectRatio(), 170.0, 1e-3);
    m.update_camera_size(500, 1000); // portrait: the height drives
    EXPECT_GT(p->getFOVY(), 0.0);

    camera_manager ortho;
    ortho.set_default_projection_type(Camera::Orthographic);
    auto* o = dynamic_cast<OrthoProjection*>(ortho.get_camera()->getProjection());
    ASSERT_NE(o, nullptr);
    ortho.update_camera_size(1000, 1000);
    const double height = o->getHeight();
    // An orthographic view follows the same idea with lengths in place of angles: the height
    // stays, and at 2000 x 1000 the width becomes twice the height.
    ortho.update_camera_size(2000, 1000);
    EXPECT_DOUBLE_EQ(o->getHeight(), height);
    EXPECT_DOUBLE_EQ(o->getWidth(), 2 * height);
}

TEST(CameraManager, FramingShowsEveryCornerOfTheBox)
{
    // Boxes seen along a diagonal (the cube, as a new view sees it), long and thin, flat; in a wide,
    // a tall and a square view, with the field of view a resize gives the camera.
    const struct
    {
        const char* name;
        Vector3d low, high;
        int width, height;
    } cases[] = {
        { "unit cube, wide view", Vector3d(0, 0, 0), Vector3d(1, 1, 1), 1280, 720 },
        { "unit cube, tall view", Vector3d(0, 0, 0), Vector3d(1, 1, 1), 500, 900 },
        { "long rod", Vector3d(-12, 0, 0), Vector3d(12, 0.3, 0.2), 1000, 1000 },
        { "10 x 4 x 2 box", Vector3d(0, 0, 0), Vector3d(10, 4, 2), 756, 494 },
        { "flat slab", Vector3d(4, -6, 1), Vector3d(11, -4, 1), 1600, 600 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::AlignedBox3d box(c.low, c.high);
        auto item = box_item(c.low, c.high);
        camera_manager one;
        // This manager reaches its final size through a square one, so its field of view has been
        // through the resize rule; the second manager below gets its size in one step. Framing
        // must fit the box in both cases.
        one.update_camera_size(1000, 1000);
        one.update_camera_size(c.width, c.height);
        one.goto_model(item->getEntity());
        EXPECT_LT((one.get_draw_options().model_view_centre - box.center()).norm(), 1e-6);
        EXPECT_EQ(one.get_num_former_camera_positions(), 1);
        Eigen::Vector2d widest = widest_corner(one, box);
        // Inside with a margin, and tight on the side that limits it.
        EXPECT_LE(widest.maxCoeff(), 0.93);
        // The lower bound matters as much as the upper one: a camera standing much too far away
        // would show every corner and still be wrong. Only the larger axis is tested, as a long
        // rod leaves the other one nearly empty.
        EXPECT_GE(widest.maxCoeff(), 0.9);

        camera_manager list;
        list.update_camera_size(c.width, c.height);
        list.goto_models({ item->getEntity() });
        widest = widest_corner(list, box);
        EXPECT_LE(widest.maxCoeff(), 0.93);
        EXPECT_GE(widest.maxCoeff(), 0.9);
    }
}

TEST(CameraManager, PlaneAlignmentsSurviveARebuild)
{
    auto item = box_item(Vector3d(-1, -2, -3), Vector3d(1, 2, 3));
    using align_fn = void (camera_manager::*)(const EntityItem*);
    struct row
    {
        const char* name;
        align_fn align;
        // Only z is read. A value of 1 or -1 is compared with its sign; 0 asks for a level view,
        // whatever its heading.
        Vector3d looking; // the viewing direction
    };
    const row table[] = {
        { "neg xy", &camera_manager::align_neg_xy_plane, Vector3d(0, 0, -1) },
        { "pos xy", &camera_manager::align_pos_xy_plane, Vector3d(0, 0, 1) }, // from below
        { "neg xz", &camera_manager::align_neg_xz_plane, Vector3d(0, 1, 0) },
        { "pos xz", &camera_manager::align_pos_xz_plane, Vector3d(0, 1, 0) },
        { "neg zy", &camera_manager::align_neg_zy_plane, Vector3d(0, 1, 0) },
        { "pos zy", &camera_manager::align_pos_zy_plane, Vector3d(0, 1, 0) },
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.name);
        camera_manager m;
        (m.*r.align)(item.get());
        const Affine3d set = m.get_camera()->getCameraView().getLocalViewMatrix();
        // Rebuilding uses the manager's own rotation, pivot and offset. An alignment that set only
        // the camera's matrix would look right at first and jump at the next rebuild, which this
        // comparison catches.
        m.calculate_model_view_matrix();
        EXPECT_LT(max_difference(m.get_camera()->getCameraView().getLocalViewMatrix(), set), 1e-9);
        const Vector3d f = forward_of(m);
        if (r.looking.z() != 0)
            EXPECT_NEAR(f.z(), r.looking.z(), 1e-9);
        else
            EXPECT_NEAR(std::abs(f.z()), 0.0, 1e-9); // a level view of a vertical plane
        EXPECT_TRUE(all_finite(m));
    }
}

TEST(CameraManager, AntiRollingLevelsTheHorizon)
{
    camera_manager m;
    m.get_camera()->setCameraView(view_looking(30, 20));
    m.enable_anti_rolling();
    // A view at elevation 30 comes from a tilt of 90 + 30 degrees, and the view matrix is its
    // inverse, hence -120 about x. The 20 degrees of roll must not appear in it.
    const Affine3d expected = Affine3d(Eigen::AngleAxisd(-120 * kPi / 180, Vector3d::UnitX()));
    EXPECT_LT(max_difference(m.view_rotation, expected), 1e-9);
    m.reset_pivot();
    m.calculate_model_view_matrix();
    EXPECT_NEAR(std::asin(forward_of(m).z()) * 180 / kPi, 30.0, 1e-9);
    EXPECT_NEAR(right_of(m).z(), 0.0, 1e-9); // no roll left

    // Straight down: the heading is kept exactly.
    m.get_camera()->setCameraView(view_looking(-90, 0, 35));
    const Affine3d down = m.get_camera()->getCameraView().getLocalViewMatrix();
    m.enable_anti_rolling();
    // Looking straight down is a tilt of 90 - 90 = 0, so view_rotation is the identity even though
    // the heading is 35 degrees. The heading is held apart from it, and the rebuilt matrix below
    // must bring it back.
    EXPECT_LT(max_difference(m.view_rotation, Affine3d::Identity()), 1e-12);
    m.reset_pivot();
    m.calculate_model_view_matrix();
    EXPECT_LT(max_difference(m.get_camera()->getCameraView().getLocalViewMatrix(), down), 1e-9);

    // Automatic planes follow the eye distance.
    m.get_draw_options().eye_offset = Vector3d(0, 0, 200);
    m.calculate_model_view_matrix();
    // The planes scale with the distance to the pivot: near is 200 / 100 = 2 and far is 200 x 50 =
    // 10000.
    EXPECT_NEAR(m.get_camera()->getProjection()->getNearPlane(), 2.0, 1e-12);
    EXPECT_NEAR(m.get_camera()->getProjection()->getFarPlane(), 10000.0, 1e-9);
    m.update_near_far_plane(0.5, 7);
    // With the eye on the pivot there is no distance to scale by, so the planes set by hand stay
    // through the rebuild.
    m.get_draw_options().eye_offset = Vector3d::Zero();
    m.calculate_model_view_matrix();
    EXPECT_DOUBLE_EQ(m.get_camera()->getProjection()->getNearPlane(), 0.5);
}

// The planes that follow the pivot distance are widened to the scene the view shows, so that a
// camera a few millimetres from its pivot still draws what lies behind it.
TEST(CameraManager, AutomaticPlanesHoldTheSceneBounds)
{
    camera_manager m;
    m.get_camera()->setCameraView(view_looking(-30, 0));
    m.enable_anti_rolling();
    const auto planes = [&m] {
        const Projection* p = m.get_camera()->getProjection();
        return std::pair { p->getNearPlane(), p->getFarPlane() };
    };
    const auto farthest = [&m](const Eigen::AlignedBox3d& box) {
        double f = 0;
        for (int k = 0; k < 8; ++k)
            f = std::max(f, (box.corner(Eigen::AlignedBox3d::CornerType(k))
                                - m.get_camera()->getCameraView().getLocalOrigin())
                                .norm());
        return f;
    };
    struct row
    {
        double distance;    // to the pivot
        Vector3d low, high; // of the scene; an empty box when low > high
        // A near value that is not positive stands for a millionth of the expected far plane.
        double near, far;   // expected; far 0: 1.05 times the farthest corner
    };
    const row rows[] = {
        { 200.0, Vector3d(1, 1, 1), Vector3d(-1, -1, -1), 2.0, 10000.0 }, // no scene: as before
        { 200.0, Vector3d(-10, -10, -1), Vector3d(10, 10, 1), 2.0, 10000.0 }, // inside already
        { 0.004, Vector3d(-10, -10, -1), Vector3d(10, 10, 1), 0.00004, 0.0 },
        { 0.004, Vector3d(-500, -500, 0), Vector3d(500, 500, 30), -1.0, 0.0 }, // near from the depth range
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.distance);
        const Eigen::AlignedBox3d box = r.low.x() > r.high.x() ? Eigen::AlignedBox3d() : Eigen::AlignedBox3d(r.low, r.high);
        m.set_scene_bounds(box);
        m.get_draw_options().eye_offset = Vector3d(0, 0, r.distance);
        m.calculate_model_view_matrix();
        const auto [n, f] = planes();
        const double expectedFar = r.far > 0 ? r.far : 1.05 * farthest(box);
        EXPECT_NEAR(f, expectedFar, 1e-9 * expectedFar);
        EXPECT_NEAR(n, r.near > 0 ? r.near : expectedFar * 1e-6, 1e-12);
        // Whatever raises the near plane, it must stay well in front of the pivot, or the point
        // the user turns about would be cut away.
        EXPECT_LE(n, 0.5 * r.distance);
    }

    // Planes that lost the scene (a camera read from a project) come back with the next bounds.
    const Eigen::AlignedBox3d box(Vector3d(-10, -10, -1), Vector3d(10, 10, 1));
    // A zero offset keeps the rebuild from deriving planes, so the short range set next is what
    // the new bounds find.
    m.get_draw_options().eye_offset = Vector3d::Zero();
    m.calculate_model_view_matrix();
    m.update_near_far_plane(0.0001, 0.24);
    QSignalSpy changes(&m, &camera_manager::camera_changed);
    // The return value says whether the planes changed, and camera_changed is emitted once with
    // it. Passing the same box again therefore returns false.
    EXPECT_TRUE(m.set_scene_bounds(box));
    EXPECT_NEAR(planes().second, 1.05 * farthest(box), 1e-9);
    EXPECT_DOUBLE_EQ(planes().first, 0.0001);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(m.set_scene_bounds(box)) << "nothing more to widen";
    // A copy for another view keeps the bounds.
    const camera_manager copy(m);
    EXPECT_TRUE(copy.scene_bounds().isApprox(box));
    // Free rotation leaves the planes alone.
    m.set_anti_rolling_state(false);
    m.update_near_far_plane(0.5, 0.7);
    EXPECT_FALSE(m.set_scene_bounds(Eigen::AlignedBox3d(Vector3d(-50, -50, -50), Vector3d(50, 50, 50))));
    EXPECT_DOUBLE_EQ(planes().second, 0.7);
}

TEST(CameraManager, PanningTurnsAboutTheUcsUpAxis)
{
    auto* ucs = new UCS;
    // A quarter turn about x lays the UCS's z axis along the world's y axis, so a pan about the
    // wrong axis would show up in both comparisons below.
    ucs->setModelView(zk::Pose(Affine3d(Eigen::AngleAxisd(kPi / 2, Vector3d::UnitX()))));
    // Declared before the manager that receives its address, so it is destroyed after it.
    UCSItem ucsItem(ucs);
    camera_manager m(&ucsItem);
    const Vector3d z = ucs->getModelView().getGlobalViewMatrix().linear() * Vector3d::UnitZ();
    const Vector3d f0 = forward_of(m);
    m.camera_pan(100);
    const Vector3d f1 = forward_of(m);
    // The component along the UCS up axis stays; the world z component of the view changes.
    EXPECT_NEAR(f0.dot(z), f1.dot(z), 1e-9);
    EXPECT_GT(std::abs(f0.z() - f1.z()), 1e-4);
    EXPECT_NEAR(right_of(m).dot(z), 0.0, 1e-9);
}

TEST(CameraManager, FreeRotationKeepsTheRollAndMovesAlongTheView)
{
    camera_manager m;
    m.get_draw_options().set_anti_rolling_enabled(false);
    EXPECT_FALSE(m.state().anti_rolling());
    m.camera_roll(200); // 10 degrees
    const double roll = right_of(m).z();
    // Ten degrees of roll lift the right axis by sin 10 = 0.17 in a level view and by less in a
    // tilted one, hence the bound of 0.1. With a levelled horizon the value would be 0.
    EXPECT_GT(std::abs(roll), 0.1);
    m.camera_pan(20);
    m.camera_tilt(20);
    EXPECT_GT(std::abs(right_of(m).z()), 0.1);
    const Vector3d f = forward_of(m);
    const Vector3d before = m.get_camera()->getCameraView().getLocalOrigin();
    m.move_forward(3);
    const Vector3d step = m.get_camera()->getCameraView().getLocalOrigin() - before;
    // The direction and the origin are read before the move, so this checks both the length of 3
    // and that the step follows the full view direction, including its vertical part.
    EXPECT_LT((step - 3 * f).norm(), 1e-9);
    // A copy rotates by the same rule.
    const camera_manager copy(m);
    EXPECT_FALSE(copy.state().anti_rolling());
    EXPECT_LT(max_difference(copy.get_camera()->getCameraView().getLocalViewMatrix(),
                  m.get_camera()->getCameraView().getLocalViewMatrix()),
        1e-12);
    // Switching back levels the view.
    m.get_draw_options().set_anti_rolling_enabled(true);
    EXPECT_TRUE(m.state().anti_rolling());
    m.reset_pivot();
    m.calculate_model_view_matrix();
    EXPECT_NEAR(right_of(m).z(), 0.0, 1e-9);
    EXPECT_GT(up_of(m).z(), 0.0);
}

TEST(CameraManager, MissingInputsLeaveAUsableCamera)
{
    zk::test_support::log_capture log;
    camera_manager m;
    const Affine3d before = m.get_camera()->getCameraView().getLocalViewMatrix();
    m.align_pos_xz_plane(nullptr); // no item, no UCS
    EXPECT_LT(max_difference(m.get_camera()->getCameraView().getLocalViewMatrix(), before), 1e-15);
    m.goto_models({});
    m.goto_models({ nullptr });
    EXPECT_TRUE(all_finite(m));
    // A size with a zero or negative side is ignored as a whole; dividing by such a height would
    // give an unusable aspect ratio. The resolution therefore keeps its initial width of 1920.
    m.update_camera_size(0, 0);
    m.update_camera_size(800, 0);
    m.update_camera_size(0, 600);
    m.update_camera_size(-5, 600);
    EXPECT_TRUE(all_finite(m));
    EXPECT_EQ(m.get_camera()->getProjection()->getResolutionWidth(), 1920);
    // Without a UCS the conversion returns the point unchanged.
    EXPECT_TRUE(m.from_view_to_ucs_coordinates(Vector3d(1, 2, 3)).isApprox(Vector3d(1, 2, 3)));
    m.set_camera(nullptr, true);
    EXPECT_NE(m.get_camera(), nullptr);

    // A project's view camera without a usable camera element.
    QDomDocument doc;
    QDomElement broken = doc.createElement(QStringLiteral("ViewCamera"));
    QDomElement camera = doc.createElement(QStringLiteral("Camera"));
    camera.setAttribute(QStringLiteral("class"), QStringLiteral("NoSuchCamera"));
    broken.appendChild(camera);
    m.deserialize(broken);
    // An unknown camera class does not leave the manager without a camera: it falls back to a
    // perspective one with finite values.
    EXPECT_TRUE(m.is_perspective_projection());
    EXPECT_TRUE(all_finite(m));
    EXPECT_EQ(log.containing("The view camera of the project cannot be read").size(), 2u);
    m.deserialize(QDomElement());
    EXPECT_TRUE(m.get_camera()->getCameraView().getLocalViewMatrix().isApprox(Affine3d::Identity()));
    QDomDocument out;
    out.appendChild(m.serialize(out));
    const QString text = out.toString();
    // The search covers tag and attribute names as well as numbers, so a new attribute whose name
    // contains "inf", such as "info", would also fail here.
    EXPECT_FALSE(text.contains(QStringLiteral("nan"), Qt::CaseInsensitive));
    EXPECT_FALSE(text.contains(QStringLiteral("inf"), Qt::CaseInsensitive));
}

TEST(CameraManager, ViewCameraRoundTripsThroughASavedProject)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The subfolder does not exist yet; nothing in this test creates it before newProject is
    // called.
    const QString path = folder.filePath(QStringLiteral("site/site.lum"));
    camera_manager saved;
    saved.update_camera_size(1280, 720);
    auto item = box_item(Vector3d(100, 200, 0), Vector3d(140, 260, 12));
    saved.goto_model(item->getEntity());
    saved.camera_pan(123);
    saved.camera_tilt(-40);
    {
        // The first model lives in its own scope, so it is gone before the project is opened
        // again. Its reader does nothing because this model only writes.
        TreeItemModel model;
        model.setExtraProjectElement(
            QStringLiteral("ViewCamera"), [&](QDomDocument& doc) { return saved.serialize(doc); },
            [](const QDomElement&) {});
        ASSERT_TRUE(model.newProject(path).has_value());
        ASSERT_TRUE(model.saveProject().has_value());
    }
    // Declared before the model whose callbacks refer to it, so it outlives them. The callbacks
    // must be registered before loadProject, which passes the saved element to the reader.
    camera_manager reopened;
    TreeItemModel model;
    model.setExtraProjectElement(
        QStringLiteral("ViewCamera"), [&](QDomDocument& doc) { return reopened.serialize(doc); },
        [&](const QDomElement& e) { reopened.deserialize(e); });
    ASSERT_TRUE(model.loadProject(path).has_value());
    EXPECT_LT(max_difference(reopened.get_camera()->safeGetGlobalCameraViewMatrix(),
                  saved.get_camera()->safeGetGlobalCameraViewMatrix()),
        1e-9);
    const auto* a = dynamic_cast<const PerspectiveProjection*>(saved.get_camera()->getProjection());
    const auto* b = dynamic_cast<const PerspectiveProjection*>(reopened.get_camera()->getProjection());
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->getFOVY(), b->getFOVY(), 1e-9);
    // This manager was never resized, so the width can only come from the saved project. The
    // restored view also starts a history of one entry.
    EXPECT_EQ(b->getResolutionWidth(), 1280);
    EXPECT_EQ(reopened.get_num_former_camera_positions(), 1);
}

// The gestures of the pivot navigation as the camera manager sees them: a left drag turns about the
// pivot, a middle drag pans and a right drag dollies by the pivot's distance.
void orbit_pan_dolly(camera_manager& m)
{
    m.camera_pan_tilt(200, 30);
    // The step grows with the distance to the pivot: at distance 10 and move_step 1 it is 0.02 per
    // pixel, so 120 pixels pan by 2.4 and 100 pixels dolly by 2. The floor of 0.5 keeps the
    // gestures working with the eye on the pivot. It is taken once, so the pan does not alter the
    // scale of the dolly.
    const double s = std::max(m.get_draw_options().eye_offset.norm(), 0.5) * m.get_draw_options().move_step * 0.002;
    m.get_draw_options().eye_offset.x() -= 120 * s;
    m.get_draw_options().eye_offset.z() += 100 * s;
    m.calculate_model_view_matrix();
}

// A camera restored from a project stays where it was saved and turns, pans and dollies as the
// framed camera it was saved from: once the scene's bounds are known its pivot goes where the
// framing had it, not at the eye.
TEST(CameraManager, ARestoredCameraTakesItsPivotFromTheScene)
{
    auto floor = box_item(Vector3d(-5, -4, 0), Vector3d(7, 6, 0));
    const Eigen::AlignedBox3d bounds = floor->getEntity()->getGlobalBoundingBox();
    camera_manager saved;
    saved.update_camera_size(1280, 720);
    saved.goto_position(zk::Pose::buildCameraViewFromReferenceFrame(
        Vector3d(-10, -10, 10), Vector3d(1, 1, -1).normalized(), Vector3d(0, 0, 1))
                            .getLocalViewMatrix()
                            .inverse(),
        false);
    saved.goto_models({ floor->getEntity() });
    QDomDocument doc;
    const QDomElement element = saved.serialize(doc);
    const Vector3d pivot = saved.get_draw_options().model_view_centre;
    // Guards the comparison: if the framed camera sat on its pivot, a restored one with its pivot
    // left at the eye would pass unnoticed.
    ASSERT_GT(saved.get_draw_options().eye_offset.norm(), 5.0);

    const struct
    {
        const char* name;
        std::function<void(camera_manager&)> restore;
    } cases[] = {
        { "bounds after the camera",
            [&](camera_manager& m) {
                m.deserialize(element);
                EXPECT_TRUE(m.pivot_waits_for_scene());
                EXPECT_TRUE(m.set_scene_bounds(bounds));
            } },
        { "the bounds of the project before, then none, then the scene's",
            [&](camera_manager& m) {
                // Bounds known before the camera is read belong to another scene and must not
                // place the pivot. Empty bounds must not either, so the manager goes on waiting
                // until real ones arrive.
                m.set_scene_bounds(Eigen::AlignedBox3d(Vector3d(100, 100, 0), Vector3d(110, 120, 5)));
                m.deserialize(element);
                m.set_scene_bounds(Eigen::AlignedBox3d());
                EXPECT_TRUE(m.pivot_waits_for_scene());
                m.set_scene_bounds(bounds);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera_manager reopened;
        reopened.update_camera_size(1280, 720);
        c.restore(reopened);
        EXPECT_FALSE(reopened.pivot_waits_for_scene());
        EXPECT_LT(max_difference(reopened.get_camera()->getCameraView().getLocalViewMatrix(),
                      saved.get_camera()->getCameraView().getLocalViewMatrix()),
            1e-9)
            << "placing the pivot moved the camera";
        EXPECT_LT((reopened.get_draw_options().model_view_centre - pivot).norm(), 1e-6);
        // Panning and dollying scale with this length, so equal views with different distances
        // would drift apart at the first drag.
        EXPECT_NEAR(reopened.get_draw_options().eye_offset.norm(), saved.get_draw_options().eye_offset.norm(), 1e-6);
        // Each case works on a fresh copy, so the gestures never change the saved camera the next
        // case is compared with.
        camera_manager framed(saved);
        orbit_pan_dolly(framed);
        orbit_pan_dolly(reopened);
        EXPECT_LT(max_difference(reopened.get_camera()->getCameraView().getLocalViewMatrix(),
                      framed.get_camera()->getCameraView().getLocalViewMatrix()),
            1e-6);
    }

    // A pivot the user chose before the bounds came stays.
    {
        camera_manager reopened;
        reopened.deserialize(element);
        reopened.change_model_view_centre(Vector3d(1, 1, 0));
        reopened.set_scene_bounds(bounds);
        EXPECT_LT((reopened.get_draw_options().model_view_centre - Vector3d(1, 1, 0)).norm(), 1e-12);
    }
    // A camera looking past the scene turns about the scene's middle.
    {
        camera_manager away;
        // The eye is at x = 20 and looks along +x, while the box ends at x = 7, so the line of
        // sight never meets the scene. The pivot then lies behind the camera, and placing it there
        // must not turn the view.
        away.goto_position(zk::Pose::buildCameraViewFromReferenceFrame(Vector3d(20, 20, 5), Vector3d(1, 0, 0), Vector3d(0, 0, 1))
                               .getLocalViewMatrix()
                               .inverse(),
            false);
        QDomDocument other;
        const QDomElement past = away.serialize(other);
        camera_manager reopened;
        reopened.deserialize(past);
        reopened.set_scene_bounds(bounds);
        EXPECT_LT((reopened.get_draw_options().model_view_centre - bounds.center()).norm(), 1e-9);
        EXPECT_LT(max_difference(reopened.get_camera()->getCameraView().getLocalViewMatrix(),
                      away.get_camera()->getCameraView().getLocalViewMatrix()),
            1e-9);
    }
}

TEST(CameraManager, FramingFarDataLooksAtItFromSmallLocalCoordinates)
{
    // A 4 x 2 x 1 box at map coordinates, held three ways.
    const Vector3d low(431250.0, 4581320.0, 100.0);
    const Vector3d size(4, 2, 1);
    const Vector3d globalCentre = low + size / 2;
    const struct
    {
        const char* name;
        OffsetReference reference;
        Vector3d localLow;       // the points' lower corner
        Vector3d modelTranslation; // of the entity's local model view
    } cases[] = {
        { "a reference at the data", OffsetReference(low), Vector3d::Zero(), Vector3d::Zero() },
        { "a project reference and a local placement", OffsetReference(431000.0, 4581000.0, 0.0), Vector3d::Zero(),
            Vector3d(250.0, 320.0, 100.0) },
        { "no reference, large local points", OffsetReference(), low, Vector3d::Zero() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = box_item(c.localLow, c.localLow + size);
        W5Entity* e = item->getEntity();
        e->setModelView(zk::Pose(Affine3d(Eigen::Translation3d(c.modelTranslation)), c.reference));
        // Checks the setup before the camera: if the entity were not at the expected global
        // centre, the comparisons below would say nothing about the framing.
        ASSERT_LT((e->safeGetGlobalModelViewMatrix() * e->getLocalBoundingBox().center() - globalCentre).norm(), 1e-6);
        camera_manager m;
        m.goto_model(e);
        const Camera* camera = m.get_camera();
        // The eye in front of the global box centre at the framing distance, looking at it.
        const Affine3d globalModel = camera->safeGetGlobalCameraViewMatrix().inverse();
        const Vector3d eye = globalModel.translation();
        EXPECT_NEAR((eye - globalCentre).norm(), m.get_draw_options().eye_offset.norm(), 1e-6);
        EXPECT_LE(widest_corner(m, Eigen::AlignedBox3d(low, low + size)).maxCoeff(), 0.93);
        EXPECT_NEAR((globalCentre - eye).normalized().dot(forward_of(m)), 1.0, 1e-9);
        // Pivot and eye are small numbers relative to the camera's reference.
        EXPECT_LT(m.get_draw_options().model_view_centre.norm(), 1000.0);
        EXPECT_LT(camera->getCameraView().getLocalOrigin().norm(), 1000.0);
        EXPECT_TRUE(camera->getGlobalReference().getLocalCoordinates(globalCentre).isApprox(
            m.get_draw_options().model_view_centre, 1e-9));
        // An entity with a reference of its own passes it on to the camera unchanged, which keeps
        // both in the same small local coordinates.
        if (!c.reference.getOffset().isZero()) {
            EXPECT_EQ(camera->getGlobalReference().getOffset(), c.reference.getOffset());
        }

        // Framing a list from a camera still at the origin keeps the camera's own reference, and
        // the re-basing brings its local numbers down.
        camera_manager list;
        list.goto_models({ e });
        const Vector3d listEye = list.get_camera()->safeGetGlobalCameraViewMatrix().inverse().translation();
        EXPECT_NEAR((listEye - globalCentre).norm(), list.get_draw_options().eye_offset.norm(), 1e-6);
        EXPECT_LE(widest_corner(list, Eigen::AlignedBox3d(low, low + size)).maxCoeff(), 0.93);
        EXPECT_NEAR((globalCentre - listEye).normalized().dot(forward_of(list)), 1.0, 1e-9);
        EXPECT_LT(list.get_camera()->getCameraView().getLocalOrigin().norm(), 1000.0);
    }
}
