/*
 * Checks the zoom window and the selection modifiers through free functions, with no window or GL
 * context. Each zoom row gets a fresh camera, because zoom_to_rectangle turns the camera it is
 * given; its return value is compared with the change in field of view (degrees) or in
 * orthographic height, and the forward vectors before and after show the turn.
 */
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/manipulator_states.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using zk::graphics::camera_manager;
using zk::graphics::zoom_to_rectangle;

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;

Eigen::Vector3d forward_of(const camera_manager& m)
{
    // The view matrix takes the reference frame to the eye frame, so the transpose of its rotation
    // takes the eye's forward axis, -z, back.
    return m.get_camera()->getCameraView().getLocalViewMatrix().linear().transpose() * Eigen::Vector3d(0, 0, -1);
}

std::unique_ptr<camera_manager> camera_looking_down(bool perspective)
{
    auto m = std::make_unique<camera_manager>();
    m->set_default_projection_type(perspective ? Camera::Perspective : Camera::Orthographic);
    // The direction leans a little towards -y: looking straight down, the forward vector would
    // have no horizontal part and the heading measured below would be undefined.
    m->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(0, 0, 50), Eigen::Vector3d(0, -0.3, -1).normalized(), Eigen::Vector3d(0, 1, 0)));
    m->set_anti_rolling_state(true);
    m->get_draw_options().perspective_projection.setFOVY(60.0);
    m->get_draw_options().ortho_projection.setDimensions(50.0, 50.0);
    return m;
}

} // namespace

// The zoom window's view-size change and camera turn, as the rectangle and the projection give them.
TEST(ZoomTool, TheRectangleGivesTheViewSizeChangeAndTurnsTheCameraToItsCentre)
{
    const double t = std::tan(30.0 / kDeg);
    struct row
    {
        const char* name;
        bool perspective;
        QPoint a, b;
        int width, height;
        double change;
    };
    // With t = tan(30°), a rectangle h pixels high in a 500 pixel view needs the field 2 atan(h t
    // / 500). The flat one is 400 x 10 in a 2:1 view, so its height becomes 400 / 2 = 200. In the
    // orthographic rows 2 pixels are 2 * 50 / 500 = 0.2 units, which is raised to 1, hence 1 - 50
    // = -49.
    const row rows[] = {
        { "square in a wide view: no aspect fit", true, { 450, 200 }, { 550, 300 }, 1000, 500,
            2.0 * std::atan(100.0 * t / 500.0) * kDeg - 60.0 },
        { "flat and wide: h raised to 200", true, { 300, 245 }, { 700, 255 }, 1000, 500,
            2.0 * std::atan(200.0 * t / 500.0) * kDeg - 60.0 },
        { "a point: the smallest field of view", true, { 500, 250 }, { 500, 250 }, 1000, 500, 1.0 - 60.0 },
        { "orthographic 1 x 2 pixels: height 1", false, { 250, 249 }, { 251, 251 }, 500, 500, -49.0 },
        { "orthographic point: height 1", false, { 250, 250 }, { 250, 250 }, 500, 500, -49.0 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = camera_looking_down(r.perspective);
        const Eigen::Vector3d before = forward_of(*m);
        EXPECT_NEAR(zoom_to_rectangle(*m, r.a, r.b, r.width, r.height), r.change, 1e-9);
        // Centred rectangles leave the viewing direction as it was.
        EXPECT_LT((forward_of(*m) - before).norm(), 1e-9);
    }
    const double square = 2.0 * std::atan(100.0 * t / 500.0) * kDeg - 60.0;
    EXPECT_NEAR(square, -46.83, 0.01);

    // An off-centre rectangle pans the camera towards its centre, by the angle it sees it at (a turn
    // about the vertical, so the heading changes by that angle).
    auto m = camera_looking_down(true);
    const Eigen::Vector3d before = forward_of(*m);
    zoom_to_rectangle(*m, QPoint(700, 200), QPoint(800, 300), 1000, 500);
    const Eigen::Vector3d after = forward_of(*m);
    const double seen = std::atan((750 - 500) * 2.0 * t / 500.0);
    // Signed angle between the horizontal parts of the two directions, from their cross and dot
    // products. The rectangle's centre is 250 pixels off the middle, so the expected angle is
    // atan(t), 30 degrees.
    const double heading = std::atan2(before.x() * after.y() - before.y() * after.x(), before.x() * after.x() + before.y() * after.y());
    EXPECT_NEAR(std::abs(heading), seen, 1e-6);
    EXPECT_NEAR(after.z(), before.z(), 1e-9);
}

TEST(SelectionTools, TheModifiersChooseTheCombineMode)
{
    using zk::graphics::screen_selection;
    // Shift with Alt is a mode of its own, not one of the two winning; Control changes nothing,
    // alone or with Shift.
    const std::pair<Qt::KeyboardModifiers, int> rows[] = {
        { Qt::ShiftModifier | Qt::AltModifier, screen_selection::intersect },
        { Qt::ShiftModifier, screen_selection::unite },
        { Qt::AltModifier, screen_selection::subtract },
        { Qt::NoModifier, screen_selection::replace },
        { Qt::ControlModifier, screen_selection::replace },
        { Qt::ControlModifier | Qt::ShiftModifier, screen_selection::unite },
    };
    for (const auto& [mods, mode] : rows)
        EXPECT_EQ(zk::graphics::combine_mode_from(mods), mode) << int(mods);
}
