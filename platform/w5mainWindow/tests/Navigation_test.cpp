#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/SceneView.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/rendering_thread.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemView.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_test_support/log_capture.hpp>

#include <QElapsedTimer>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using zk::graphics::camera_manager;
using zk::graphics::gl_widget;
using zk::graphics::item_3d_query_result;
using zk::graphics::manipulator_3d;

namespace {

constexpr int kSquareSide = 200;

// A flat square of 200 x 200 points, 20 units wide, in the plane z = 0 centred on the origin.
UnstructuredPointCloud* nav_flat_square()
{
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(kSquareSide * kSquareSide);
    float* xyz = cloud->points();
    for (int j = 0; j < kSquareSide; ++j)
        for (int i = 0; i < kSquareSide; ++i) {
            const int k = i + j * kSquareSide;
            xyz[3 * k] = -10.0f + 20.0f * float(i) / (kSquareSide - 1);
            xyz[3 * k + 1] = -10.0f + 20.0f * float(j) / (kSquareSide - 1);
            xyz[3 * k + 2] = 0.0f;
        }
    cloud->computeBoundingBox();
    return cloud;
}

void aim_camera(camera_manager& camera, const Eigen::Vector3d& eye, const Eigen::Vector3d& target)
{
    camera.set_default_projection_type(Camera::Perspective);
    camera.set_anti_rolling_state(true);
    const zk::Pose view
        = zk::Pose::buildCameraViewFromReferenceFrame(eye, (target - eye).normalized(), Eigen::Vector3d(0, 0, 1));
    camera.goto_position(view.getLocalViewMatrix().inverse(), false);
    camera.change_model_view_centre(target);
    camera.calculate_model_view_matrix();
    camera.update_near_far_plane(0.5, 500.0);
}

Eigen::Vector3d eye_position(const camera_manager& camera)
{
    return camera.get_camera()->getCameraView().getLocalOrigin();
}

void settle_view(gl_widget* view)
{
    // A frame drawn after the request, however long a loaded machine takes, then what it queued.
    bool drawn = false;
    const QMetaObject::Connection swapped
        = QObject::connect(view, &QOpenGLWidget::frameSwapped, view, [&drawn] { drawn = true; });
    view->update();
    QTest::qWaitFor([&drawn] { return drawn; }, 10000);
    QObject::disconnect(swapped);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The view shows a point at the pixel: the cloud's points reach the view over several frames.
bool point_shown_at(gl_widget* view, manipulator_3d* manipulator, const QPoint& at)
{
    return QTest::qWaitFor(
        [&] {
            settle_view(view);
            return manipulator->read_pixel_data(at.x(), at.y());
        },
        10000);
}

void send_wheel(gl_widget* view, const QPoint& at, int delta, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QWheelEvent e(QPointF(at), view->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase,
        false);
    QCoreApplication::sendEvent(view, &e);
}

// The main window's view showing the flat square, looked at from the given eye towards the origin.
struct nav_scene
{
    nav_scene()
    {
        window = w5mw_test::host_window();
        view = window->glScene();
        tree = w5mw_test::project_tree();
        EXPECT_TRUE(tree->newProject(dir.filePath(QStringLiteral("n/n.lum"))).has_value());
        cloud = new UnstructuredPointCloudItem(nav_flat_square());
        tree->addItem(cloud, tree->root());
        window->resize(900, 700);
        window->show();
        EXPECT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
        manipulator = view->manipulator();
        fovy = window->cameraManager()->get_draw_options().perspective_projection.getFOVY();
    }
    ~nav_scene()
    {
        // The window outlives the test: it goes back to the style a new view starts in.
        manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        // The window outlives the test: its view keeps the field of view the next test expects.
        camera_manager& camera = *window->cameraManager();
        camera.get_draw_options().perspective_projection.setFOVY(fovy);
        camera.set_default_projection_type(Camera::Perspective);
        tree->closeProject();
    }
    QPoint centre() const { return QPoint(view->width() / 2, view->height() / 2); }

    QTemporaryDir dir;
    HostMainWindow* window = nullptr;
    gl_widget* view = nullptr;
    TreeItemModel* tree = nullptr;
    UnstructuredPointCloudItem* cloud = nullptr;
    manipulator_3d* manipulator = nullptr;
    double fovy = 0.0;
};

// The cloud reaches the view through its loader thread, so on a loaded machine its points can show a
// few frames after the first one. Hovers at `at` until the frame under it holds a point, for up to
// ten seconds.
bool wait_for_point_under(nav_scene& s, const QPoint& at)
{
    QElapsedTimer clock;
    clock.start();
    do {
        settle_view(s.view);
        QMouseEvent hover(QEvent::MouseMove, QPointF(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s.view, &hover);
        if (s.manipulator->pixel_valid())
            return true;
    } while (clock.elapsed() < 10000);
    return false;
}

} // namespace

TEST(NavigationTest, TheViewStartsInPivotNavigationAndEveryStyleAnnouncesItselfAsSpelled)
{
    nav_scene s;
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    {
        // So does a view made now, before it was ever shown.
        SceneView fresh(s.tree);
        EXPECT_EQ(fresh.glWidget()->manipulator()->get_interaction_style(), manipulator_3d::pivot_manipulator);
    }
    const std::vector<std::pair<int, std::string>> texts {
        { 0, "Pivot mode ON with \"old lumora\" controls." },
        { 1, "Pivot mode ON, with three-button mouse controls." },
        { 3, "Bubble view navigation is ON." },
        { 4, "Trackball navigation is ON." },
        { 5, "Map mode navigation is ON." },
        { 6, "Slice view navigation is ON." },
        { 7, "Pivot mode ON, with three-button mouse controls." },
        { 8, "Bubble view navigation is ON." },
        { 9, "Map mode navigation is ON." },
        { 10, "Zoom tool ON. Draw a rectangle to zoom into." },
        { 11, "Annotation tool is ON. Double-click on a point to annotate it." },
        { 12, "Distance tool is ON. Draw a segment to measure a distance." },
        { 13, "Angle tool is ON. Draw an angle to be measured." },
        { 14, "Move to viewport tool ON. Draw a rectangle to define the viewport to move to." },
        { 15, "Selection tool with rectangle shape is ON." },
        { 16, "Selection tool with polygon is ON." },
        { 17, "Selection tool with free-hand lasso is ON." },
        { 18, "Selection Point tool is ON." },
        { 19, "Animation mode is ON." },
    };
    for (const auto& [style, text] : texts) {
        SCOPED_TRACE(style);
        zk::test_support::log_capture log;
        s.manipulator->set_interaction_style(style, false);
        EXPECT_EQ(log.count(4, text), 1u);
        EXPECT_EQ(log.count(64, text), 1u);
    }
    s.manipulator->set_interaction_style(manipulator_3d::annotate_tool, false);
    zk::test_support::log_capture log;
    s.manipulator->set_interaction_style(manipulator_3d::idle, false);
    EXPECT_EQ(log.count(64, "Annotation tool is OFF."), 1u);

    NavigationCommands* commands = w5mw_test::ready_controller()->navigationCommands();
    commands->bubbleMode();
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::bubble_view_navigation);
    commands->pivotMode();
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
}

TEST(NavigationTest, ALeftDragInPivotNavigationTurnsTheCameraAboutThePivot)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, -60, 80), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    const QPoint c = s.centre();
    ASSERT_TRUE(point_shown_at(s.view, s.manipulator, c));
    const Eigen::Vector3d shown = s.manipulator->pixel_unprojected_point();
    QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, c);
    // The press moves the pivot to the point under the cursor, without moving the camera.
    const Eigen::Vector3d pivot = camera.get_draw_options().model_view_centre;
    EXPECT_LT((pivot - shown).norm(), 1e-9);
    // Until the next frame the pixel still shows what the old near and far planes drew.
    ASSERT_TRUE(s.manipulator->read_pixel_data(c.x(), c.y()));
    EXPECT_LT((s.manipulator->pixel_unprojected_point() - shown).norm(), 1e-9);
    EXPECT_LT(pivot.norm(), 0.5);
    const Eigen::Vector3d before = eye_position(camera);
    EXPECT_LT((before - Eigen::Vector3d(0, -60, 80)).norm(), 1e-6);
    QMouseEvent move(QEvent::MouseMove, QPointF(c + QPoint(100, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.view, &move);
    QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, c + QPoint(100, 0));
    const Eigen::Vector3d after = eye_position(camera);
    // 100 pixels at 0.05 degrees each: a 5 degree turn about the vertical through the pivot.
    const Eigen::Vector3d a = before - pivot;
    const Eigen::Vector3d b = after - pivot;
    EXPECT_NEAR(b.norm(), a.norm(), 1e-6);
    EXPECT_NEAR(b.z(), a.z(), 1e-6);
    const double turn = std::atan2(a.x() * b.y() - a.y() * b.x(), a.x() * b.x() + a.y() * b.y());
    EXPECT_NEAR(std::abs(turn), 5.0 * std::numbers::pi / 180.0, 1e-9);
    settle_view(s.view);
    s.view->grabFramebuffer().save(QStringLiteral("/tmp/interact_pivot_drag.png"));
}

TEST(NavigationTest, WheelStepsAndFieldOfViewLimitsHoldTheirNumbers)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    const QPoint c = s.centre();
    QMouseEvent hover(QEvent::MouseMove, QPointF(c), Qt::NoButton, Qt::NoButton, Qt::NoModifier);

    // Pivot navigation: 4.8 % of the distance to the pivot per notch, towards the point under the cursor.
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    ASSERT_TRUE(wait_for_point_under(s, c));
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 4.8, 1e-3);
    settle_view(s.view);
    QCoreApplication::sendEvent(s.view, &hover);
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 4.8 - 4.5696, 1e-3);
    // With the pivot at the eye (a camera read from a project, after walking) the distance to the
    // point under the cursor sets the step.
    aim_camera(camera, Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    camera.reset_pivot();
    camera.calculate_model_view_matrix();
    ASSERT_TRUE(wait_for_point_under(s, c));
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 4.8, 1e-2);
    // The pivot now lies behind the eye: the next notch is scaled by the point under the cursor too.
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 4.8 - 4.5696, 1e-2);
    // The pivot framed far behind the point under the cursor: the step is the share of the distance
    // to that point, not to the pivot.
    aim_camera(camera, Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    camera.change_model_view_centre(Eigen::Vector3d(0, 0, -100));
    camera.calculate_model_view_matrix();
    settle_view(s.view);
    ASSERT_TRUE(wait_for_point_under(s, c));
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 4.8, 1e-2);
    // The pivot at the eye and the cursor over the sky: the share of the distance to the middle of
    // the scene, straight ahead.
    aim_camera(camera, Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    camera.reset_pivot();
    camera.calculate_model_view_matrix();
    settle_view(s.view);
    QMouseEvent sky(QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.view, &sky);
    ASSERT_FALSE(s.manipulator->pixel_valid());
    const double toScene = (eye_position(camera) - camera.scene_bounds().center()).norm();
    send_wheel(s.view, QPoint(2, 2), 120);
    EXPECT_NEAR(eye_position(camera).z(), 100.0 - 0.048 * toScene, 1e-2);

    // Lumora navigation: 12 units per notch; with Shift a view-size change of -1.5 instead.
    aim_camera(camera, Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    s.manipulator->set_interaction_style(manipulator_3d::lumora_navigation, true);
    QCoreApplication::sendEvent(s.view, &hover);
    QSignalSpy sizes(s.manipulator, &manipulator_3d::change_view_size);
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(eye_position(camera).z(), 88.0, 1e-3);
    const Eigen::Vector3d held = eye_position(camera);
    send_wheel(s.view, c, 120, Qt::ShiftModifier);
    ASSERT_EQ(sizes.count(), 1);
    EXPECT_DOUBLE_EQ(sizes.takeFirst().at(0).toDouble(), -1.5);
    EXPECT_LT((eye_position(camera) - held).norm(), 1e-12);

    // The pick bubble view changes the field of view, and refuses more than 95 degrees.
    s.manipulator->set_interaction_style(manipulator_3d::pix_y7_bubble_navigation, true);
    auto* projection = dynamic_cast<PerspectiveProjection*>(camera.get_camera()->getProjection());
    ASSERT_NE(projection, nullptr);
    projection->setFOVY(94.5);
    send_wheel(s.view, c, 120);
    EXPECT_DOUBLE_EQ(projection->getFOVY(), 93.0);
    EXPECT_DOUBLE_EQ(camera.get_draw_options().perspective_projection.getFOVY(), 93.0);
    projection->setFOVY(94.5);
    send_wheel(s.view, c, -120);
    EXPECT_DOUBLE_EQ(projection->getFOVY(), 94.5);
}

TEST(NavigationTest, WalkModeRunsTheRenderingThreadOnlyWhileItIsActive)
{
    nav_scene s;
    auto& thread = zk::graphics::rendering_thread::instance();
    zk::test_support::log_capture log;
    s.manipulator->set_interaction_style(manipulator_3d::walk_mode_navigation, true);
    EXPECT_TRUE(log.contains(64, "Walk mode is ON"));
    EXPECT_TRUE(w5mw_test::wait_until([&] { return thread.isRunning(); }, 5000));
    // Movement keys mark changes for the thread; C asks for a copy and marks nothing; S is not bound.
    thread.set_changes_pending(false);
    QSignalSpy copies(s.manipulator, &manipulator_3d::point_copy_requested);
    const Eigen::Vector3d start = eye_position(*s.window->cameraManager());
    QTest::keyClick(s.view, Qt::Key_S);
    QTest::keyClick(s.view, Qt::Key_C);
    EXPECT_EQ(copies.count(), 1);
    EXPECT_LT((eye_position(*s.window->cameraManager()) - start).norm(), 1e-12);
    // Keys with Ctrl, Alt or Meta are no walk keys: Ctrl + Z, Ctrl + W, Alt + D move nothing.
    QTest::keyClick(s.view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(s.view, Qt::Key_W, Qt::ControlModifier);
    QTest::keyClick(s.view, Qt::Key_D, Qt::AltModifier);
    EXPECT_LT((eye_position(*s.window->cameraManager()) - start).norm(), 1e-12);
    EXPECT_FALSE(thread.get_changes_pending());
    QTest::keyClick(s.view, Qt::Key_W);
    EXPECT_NEAR((eye_position(*s.window->cameraManager()) - start).norm(), 3.0, 1e-9);
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    EXPECT_TRUE(log.contains(64, "Walk mode is OFF"));
    EXPECT_TRUE(thread.wait(5000));
    EXPECT_FALSE(thread.isRunning());
    s.manipulator->set_interaction_style(manipulator_3d::walk_mode_navigation, true);
    EXPECT_TRUE(w5mw_test::wait_until([&] { return thread.isRunning(); }, 5000));
    s.manipulator->set_interaction_style(manipulator_3d::idle, true);
    EXPECT_TRUE(thread.wait(5000));

    // A manipulator that goes away in walk mode stops the thread and waits for it.
    {
        manipulator_3d leaving(s.view);
        leaving.set_interaction_style(manipulator_3d::walk_mode_navigation, true);
        EXPECT_TRUE(w5mw_test::wait_until([&] { return thread.isRunning(); }, 5000));
    }
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.isFinished());
}

// The manipulator's style rules, each a row: what Space, a style switch or an event does.
TEST(NavigationTest, SpaceAndStyleSwitchesFollowTheStyleTypes)
{
    nav_scene s;
    manipulator_3d& m = *s.manipulator;
    QSignalSpy resets(&m, &manipulator_3d::reset_manipulator);
    QSignalSpy changes(&m, &manipulator_3d::interaction_style_changed);

    // A new manipulator remembers the pivot navigation and the rectangle selection.
    {
        const manipulator_3d fresh(s.view);
        EXPECT_EQ(fresh.get_interaction_style(), manipulator_3d::idle);
        EXPECT_EQ(fresh.get_last_navigation_used(), manipulator_3d::pivot_manipulator);
        EXPECT_EQ(fresh.get_last_sampling_tool_used(), manipulator_3d::selection_rect);
        EXPECT_EQ(fresh.get_last_custom_tool_used(), manipulator_3d::idle);
    }
    // Idle: Space does nothing.
    m.set_interaction_style(manipulator_3d::idle, false);
    resets.clear();
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::idle);
    EXPECT_EQ(resets.count(), 0);
    // Lumora -> the last sampling tool, then back to the last navigation entered with remembering on.
    m.set_interaction_style(manipulator_3d::selection_lasso, true);
    m.set_interaction_style(manipulator_3d::trackball_navigation, true);
    m.set_interaction_style(manipulator_3d::bubble_view_navigation, true);
    m.set_interaction_style(manipulator_3d::lumora_navigation, false);
    EXPECT_EQ(m.get_last_navigation_used(), manipulator_3d::bubble_view_navigation) << "trackball is no navigation";
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::selection_lasso);
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::bubble_view_navigation);
    EXPECT_EQ(resets.count(), 2);
    // Type "other" styles ignore Space.
    for (const int style : { manipulator_3d::trackball_navigation, manipulator_3d::selection_point }) {
        m.set_interaction_style(style, false);
        QTest::keyClick(s.view, Qt::Key_Space);
        EXPECT_EQ(m.get_interaction_style(), style);
    }
    EXPECT_EQ(manipulator_3d::type_of(21), manipulator_3d::other);

    // The screen selection survives a switch between selection styles only.
    zk::graphics::screen_selection& sel = *s.view->get_screen_selection();
    struct row
    {
        int from, to;
        bool kept;
    };
    for (const row r : { row { 15, 17, true }, row { 15, 0, false }, row { 15, 12, false }, row { 19, 15, false } }) {
        SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to);
        m.set_interaction_style(r.from, false);
        sel.set_picking_box_at(QPoint(50, 50));
        ASSERT_TRUE(sel.selection_present());
        m.set_interaction_style(r.to, false);
        EXPECT_EQ(sel.selection_present(), r.kept);
    }
    // Space only changes what the mouse does: a drawn shape stays, to look around it and back.
    m.set_interaction_style(manipulator_3d::idle, false);
    m.set_interaction_style(manipulator_3d::selection_rect, true);
    sel.set_picking_box_at(QPoint(50, 50));
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(manipulator_3d::type_of(m.get_interaction_style()), manipulator_3d::navigation);
    EXPECT_TRUE(sel.selection_present());
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::selection_rect);
    EXPECT_TRUE(sel.selection_present());
    sel.clear_selection();
    // While a rectangle is being drawn (the button still down) Space does nothing: the drag ends in
    // the selection tool that began it.
    m.set_interaction_style(manipulator_3d::walk_mode_navigation, true);
    m.set_interaction_style(manipulator_3d::selection_rect, true);
    resets.clear();
    QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QMouseEvent drawing(QEvent::MouseMove, QPointF(60, 50), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.view, &drawing);
    ASSERT_TRUE(sel.rubber_banding());
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::selection_rect);
    EXPECT_EQ(resets.count(), 0);
    QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, QPoint(60, 50));
    EXPECT_FALSE(sel.rubber_banding());
    sel.clear_selection();
    m.set_interaction_style(manipulator_3d::pivot_manipulator, true);

    // The current style again: no signal.
    changes.clear();
    m.set_interaction_style(m.get_interaction_style(), true);
    EXPECT_EQ(changes.count(), 0);

    // A middle double click asks for the default view and never reaches the state.
    m.set_interaction_style(manipulator_3d::pivot_manipulator, false);
    QSignalSpy defaults(&m, &manipulator_3d::set_default_view);
    QTest::mouseDClick(s.view, Qt::MiddleButton, Qt::NoModifier, s.centre());
    EXPECT_EQ(defaults.count(), 1);

    // Over the background the readout is invalid; a right press leaves the pressed point alone.
    aim_camera(*s.window->cameraManager(), Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    QSignalSpy coords(&m, &manipulator_3d::current_coords);
    QMouseEvent corner(QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.view, &corner);
    ASSERT_EQ(coords.count(), 1);
    EXPECT_FALSE(coords.takeFirst().at(0).value<zk::graphics::point_readout>().valid);
    QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, s.centre());
    QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, s.centre());
    ASSERT_TRUE(m.pressed_point_valid());
    const Eigen::Vector3d pressed = m.pre_query_unprojected_point_lb_down().getGlobalCoordinates();
    QTest::mousePress(s.view, Qt::RightButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseRelease(s.view, Qt::RightButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_TRUE(m.pressed_point_valid());
    EXPECT_EQ(m.pre_query_unprojected_point_lb_down().getGlobalCoordinates(), pressed);
}

TEST(PickingTest, ADoubleClickOnACloudPointNamesThatPointAndTellsTheUser)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, 0, 40), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    const QPoint at = s.centre() + QPoint(37, -21);
    ASSERT_TRUE(wait_for_point_under(s, at));
    QSignalSpy picks(s.manipulator, &manipulator_3d::item3d_point_double_clicked);
    zk::test_support::log_capture log;
    // The application's sink, which feeds the status bar.
    w5mw_test::host_qt_sink sink;
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(picks.count(), 1);
    const auto r = picks.takeFirst().at(0).value<item_3d_query_result>();
    EXPECT_EQ(r.item, s.cloud);
    const float* xyz = s.cloud->getUpc()->points();
    const Eigen::Vector3d hit(xyz[3 * r.element_index], xyz[3 * r.element_index + 1], xyz[3 * r.element_index + 2]);
    EXPECT_EQ(r.point, hit);
    // Where the pixel shows it: within a pixel's footprint at 40 units (and the grid spacing).
    const auto* p = dynamic_cast<const PerspectiveProjection*>(camera.get_camera()->getProjection());
    const double footprint = 2.0 * 40.0 * std::tan(p->getFOVY() * std::numbers::pi / 360.0) / s.view->height();
    const Eigen::Vector3d shown(37 * footprint, 21 * footprint, 0);
    EXPECT_LT((hit - shown).norm(), footprint + 20.0 / (kSquareSide - 1)) << (hit - shown).transpose();
    const QString told = QStringLiteral("Annotated point %1 of cloud").arg(r.element_index);
    ASSERT_EQ(log.containing(told.toStdString()).size(), 2u) << testing::PrintToString(log.texts());
    EXPECT_TRUE(w5mw_test::wait_until([&] { return s.window->statusMessage()->text().startsWith(told); }, 5000))
        << s.window->statusMessage()->text().toStdString();
}

TEST(PickingTest, MeshesAndPolylinesResolveToTheNearestElementByBruteForce)
{
    nav_scene s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    auto* line = new PolyLine;
    for (int k = 0; k < 3; ++k) {
        PolyLine::string_t string;
        for (int i = 0; i < 40; ++i)
            string.emplace_back(u(rng), u(rng), u(rng) + 30.0);
        line->getStrings().push_back(string);
    }
    line->getStrings().push_back({ Eigen::Vector3d(0, 0, 30) }); // a lone vertex offers nothing
    line->computeBoundingBox();
    auto* lineItem = new PolyLineItem(line);
    s.tree->addItem(lineItem, s.tree->root());

    auto* meshes = new TriangleMeshes;
    IndexedMesh* mesh = meshes->addMesh(QStringLiteral("m"));
    for (int i = 0; i < 300; ++i)
        mesh->getRawVertexes().emplace_back(float(u(rng)), float(u(rng)), float(u(rng) - 30.0));
    for (std::uint32_t t = 0; t + 2 < 300; t += 3)
        mesh->getTriangleVertexes().push_back({ { t, t + 1, t + 2 } });
    mesh->setTransform(Eigen::Affine3d(Eigen::Translation3d(1, 2, 3)));
    meshes->computeBoundingBox();
    auto* meshItem = new TriangleMeshesItem(meshes);
    s.tree->addItem(meshItem, s.tree->root());
    ASSERT_TRUE(meshItem->isLoadedAndChecked());

    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const bool nearLine = trial % 2 == 0;
        const Eigen::Vector3d q(u(rng), u(rng), (nearLine ? 30.0 : -27.0) + u(rng));
        const item_3d_query_result r = s.manipulator->item_3d_query(q);
        if (nearLine) {
            double best = 1e300;
            int bs = -1, bk = -1;
            for (int si = 0; si < int(line->getStrings().size()); ++si) {
                const auto& str = line->getStrings()[std::size_t(si)];
                for (std::size_t k = 1; k < str.size(); ++k) {
                    const Eigen::Vector3d a = str[k - 1], b = str[k];
                    const double t = std::clamp((q - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
                    const double d = (a + t * (b - a) - q).squaredNorm();
                    if (d < best) {
                        best = d;
                        bs = si;
                        bk = int(k - 1);
                    }
                }
            }
            ASSERT_EQ(r.item, lineItem);
            EXPECT_EQ(r.part_index, bs);
            EXPECT_EQ(r.element_index, bk);
            EXPECT_NEAR(r.sqr_distance, best, 1e-4 * std::max(1.0, best));
        } else {
            double best = 1e300;
            int bt = -1;
            const Eigen::Vector3d local = q - Eigen::Vector3d(1, 2, 3);
            // Brute force on a fine sampling of each triangle is too coarse; use the distance to the
            // triangle's plane region through barycentric projection with edge fallbacks.
            for (std::size_t t = 0; t < mesh->getTriangleVertexes().size(); ++t) {
                const auto& tri = mesh->getTriangleVertexes()[t];
                const Eigen::Vector3d a = mesh->getRawVertexes()[tri[0]].cast<double>();
                const Eigen::Vector3d b = mesh->getRawVertexes()[tri[1]].cast<double>();
                const Eigen::Vector3d c = mesh->getRawVertexes()[tri[2]].cast<double>();
                const Eigen::Vector3d n = (b - a).cross(c - a);
                double d = 1e300;
                const Eigen::Vector3d proj = local - n.dot(local - a) / n.squaredNorm() * n;
                const double w0 = (b - proj).cross(c - proj).dot(n), w1 = (c - proj).cross(a - proj).dot(n),
                             w2 = (a - proj).cross(b - proj).dot(n);
                if (w0 >= 0 && w1 >= 0 && w2 >= 0)
                    d = (local - proj).squaredNorm();
                for (const auto& [p0, p1] : { std::pair { a, b }, std::pair { b, c }, std::pair { c, a } }) {
                    const double tt = std::clamp((local - p0).dot(p1 - p0) / (p1 - p0).squaredNorm(), 0.0, 1.0);
                    d = std::min(d, (p0 + tt * (p1 - p0) - local).squaredNorm());
                }
                if (d < best) {
                    best = d;
                    bt = int(t);
                }
            }
            ASSERT_EQ(r.item, meshItem);
            EXPECT_EQ(r.part_index, 0);
            EXPECT_EQ(r.element_index, bt);
            EXPECT_NEAR(r.sqr_distance, best, 1e-3 * std::max(1.0, best));
        }
    }
}

TEST(PickingTest, ACloudHitNeverKeepsThePartOfAFartherCandidate)
{
    nav_scene s;
    // A polyline farther away than the cloud but whose box is nearer than the cloud's first point.
    auto* line = new PolyLine;
    line->getStrings().push_back({ Eigen::Vector3d(-10, -10, 3), Eigen::Vector3d(10, -10, 3) });
    line->getStrings().push_back({ Eigen::Vector3d(-10, 10, 3), Eigen::Vector3d(10, 10, 3) });
    line->computeBoundingBox();
    auto* lineItem = new PolyLineItem(line);
    s.tree->addItem(lineItem, s.tree->root());
    // Inside both boxes: both are refined; the cloud at 0.05 wins over the line at about 3.
    const item_3d_query_result r = s.manipulator->item_3d_query(Eigen::Vector3d(0.01, 9.9, 0.05));
    EXPECT_EQ(r.item, s.cloud);
    EXPECT_EQ(r.part_index, -1);
    ASSERT_GE(r.element_index, 0);
    // A deleted point is no longer in the view, nor can it be picked.
    s.cloud->getUpc()->setPointStatus(std::uint32_t(r.element_index), Model::NOT_DRAWABLE);
    const item_3d_query_result next = s.manipulator->item_3d_query(Eigen::Vector3d(0.01, 9.9, 0.05));
    EXPECT_EQ(next.item, s.cloud);
    EXPECT_NE(next.element_index, r.element_index);
    EXPECT_GT(next.sqr_distance, r.sqr_distance);
    // Unchecked, the cloud is no candidate and the line is found.
    s.cloud->setCheckState(Qt::Unchecked);
    const item_3d_query_result l = s.manipulator->item_3d_query(Eigen::Vector3d(0.01, 9.9, 0.05));
    EXPECT_EQ(l.item, lineItem);
    EXPECT_EQ(l.part_index, 1);
    lineItem->setCheckState(Qt::Unchecked);
    zk::test_support::log_capture log;
    const item_3d_query_result none = s.manipulator->item_3d_query(Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(none.item, nullptr);
    EXPECT_EQ(none.point, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(log.records().empty());
}

TEST(ToolsTest, MoveToViewportRefusesOrthographicViewsAndEmptyRectanglesWithoutMovingTheCamera)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    zk::test_support::log_capture log;
    struct row
    {
        bool perspective;
        QPoint from, to;
        const char* title;
    };
    const QPoint c = s.centre();
    for (const row r : { row { false, c, c + QPoint(40, 30), "Switch to perspective view first" },
             row { true, QPoint(2, 2), QPoint(30, 20), "No 3D model in the viewport" } }) {
        SCOPED_TRACE(r.title);
        // The perspective view looks beside the square, at nothing.
        const Eigen::Vector3d target(r.perspective ? 40.0 : 0.0, 0.0, 0.0);
        aim_camera(camera, target + Eigen::Vector3d(0, 0, 15), target);
        if (!r.perspective)
            camera.set_default_projection_type(Camera::Orthographic);
        settle_view(s.view);
        s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        s.manipulator->set_interaction_style(manipulator_3d::move_to_viewport_tool, false);
        const Eigen::Vector3d before = eye_position(camera);
        QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, r.from);
        QMouseEvent drag(QEvent::MouseMove, QPointF(r.to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s.view, &drag);
        QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, r.to);
        EXPECT_FALSE(log.containing(r.title).empty());
        EXPECT_LT((eye_position(camera) - before).norm(), 1e-9);
        EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    }
    // The answer the test program gives every box (main.cpp): without it the next box shown waits for a
    // click that never comes.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
}

TEST(ToolsTest, MoveToViewportBringsTheCameraCloserToWhatTheRectangleShows)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, 0, 60), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    // The Shift + middle press of the pivot navigation starts the tool's rectangle.
    const QPoint c = s.centre();
    QTest::mousePress(s.view, Qt::MiddleButton, Qt::ShiftModifier, c - QPoint(60, 45));
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::move_to_viewport_tool);
    QMouseEvent drag(QEvent::MouseMove, QPointF(c + QPoint(60, 45)), Qt::NoButton, Qt::MiddleButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(s.view, &drag);
    EXPECT_EQ(s.view->get_screen_selection()->second_point(), c + QPoint(60, 45));
    QTest::mouseRelease(s.view, Qt::MiddleButton, Qt::ShiftModifier, c + QPoint(60, 45));
    const Eigen::Vector3d after = eye_position(camera);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    // The view direction is kept; the camera sits above the middle of the square at the depth of the
    // scanned surface (60) scaled by the rectangle's share of the view height.
    const QSize size = s.view->screen_size();
    const double w = 120.0;
    const double h = double(size.height()) / size.width() > 90.0 / w ? std::round(w * size.height() / size.width())
                                                                    : 90.0;
    EXPECT_NEAR(after.z(), h * 60.0 / size.height(), 0.05);
    EXPECT_LT(std::hypot(after.x(), after.y()), 0.3);
}

TEST(ToolsTest, MeasuresEmitTheirPointsOnlyForCornersOnASurfaceAndReturnToTheNavigation)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, 0, 30), Eigen::Vector3d(0, 0, 0));
    // The corners below must read the square, so the frame that shows it must be there.
    ASSERT_TRUE(wait_for_point_under(s, s.centre()));
    manipulator_3d& m = *s.manipulator;
    m.set_interaction_style(manipulator_3d::trackball_navigation, false);
    m.set_interaction_style(manipulator_3d::pivot_manipulator, true);
    const QPoint c = s.centre();
    const QPoint sky(2, 2);
    auto drag_line = [&](const QPoint& from, const QPoint& to) {
        QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, from);
        QMouseEvent drag(QEvent::MouseMove, QPointF(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s.view, &drag);
        QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, to);
    };

    // Distance: a release over the sky ends the line without a result; the tool stays.
    m.set_interaction_style(manipulator_3d::distance_tool, false);
    QSignalSpy distances(&m, &manipulator_3d::distance_annotation);
    drag_line(c, sky);
    EXPECT_EQ(distances.count(), 0);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::distance_tool);
    // A click on the square, or a press and release two pixels apart, is no segment: no zero
    // distance, the tool stays, the camera does not move.
    const Eigen::Vector3d eyeBefore = eye_position(camera);
    QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, c);
    drag_line(c, c + QPoint(1, 1));
    EXPECT_EQ(distances.count(), 0);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::distance_tool);
    EXPECT_LT((eye_position(camera) - eyeBefore).norm(), 1e-12);
    drag_line(c - QPoint(40, 0), c + QPoint(40, 0));
    ASSERT_EQ(distances.count(), 1);
    const auto a = distances.at(0).at(0).value<zk::Point3D>().getGlobalCoordinates();
    const auto b = distances.at(0).at(1).value<zk::Point3D>().getGlobalCoordinates();
    // Both ends snapped onto the square's points, 80 pixels apart at 30 units.
    EXPECT_NEAR(a.z(), 0.0, 1e-9);
    EXPECT_NEAR(b.z(), 0.0, 1e-9);
    const auto* p = dynamic_cast<const PerspectiveProjection*>(camera.get_camera()->getProjection());
    const double footprint = 2.0 * 30.0 * std::tan(p->getFOVY() * std::numbers::pi / 360.0) / s.view->height();
    EXPECT_NEAR((b - a).norm(), 80 * footprint, 2 * footprint + 0.2);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::pivot_manipulator);

    // Angle: three valid corners; one over the sky in between is ignored.
    m.set_interaction_style(manipulator_3d::angle_tool, false);
    QSignalSpy angles(&m, &manipulator_3d::angle_annotation);
    QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, c + QPoint(40, 0));
    QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, sky);
    QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, c);
    EXPECT_EQ(angles.count(), 0);
    QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, c + QPoint(0, -40));
    ASSERT_EQ(angles.count(), 1);
    const auto u = angles.at(0).at(0).value<zk::Point3D>().getGlobalCoordinates();
    const auto v = angles.at(0).at(1).value<zk::Point3D>().getGlobalCoordinates();
    const auto w = angles.at(0).at(2).value<zk::Point3D>().getGlobalCoordinates();
    const double angle = std::acos((u - v).normalized().dot((w - v).normalized())) * 180.0 / std::numbers::pi;
    EXPECT_NEAR(angle, 90.0, 5.0);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::pivot_manipulator);

    // Annotation: a point of the cloud gives the item annotation, the sky nothing; the tool stays.
    m.set_interaction_style(manipulator_3d::annotate_tool, false);
    QSignalSpy fat(&m, &manipulator_3d::fat_annotation);
    QSignalSpy plain(&m, &manipulator_3d::new_annotation);
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, sky);
    EXPECT_EQ(fat.count() + plain.count(), 0);
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, c);
    ASSERT_EQ(fat.count(), 1);
    EXPECT_EQ(plain.count(), 0);
    EXPECT_EQ(fat.at(0).at(0).value<item_3d_query_result>().item, s.cloud);
    EXPECT_EQ(m.get_interaction_style(), manipulator_3d::annotate_tool);
    // The cloud hidden but the frame not yet redrawn: the point is read, no item owns it, and a new
    // annotation is asked for there.
    s.cloud->setCheckState(Qt::Unchecked);
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, c);
    EXPECT_EQ(plain.count(), 1);
}

namespace {

// Where the camera is and where it looks, to tell what a gesture did.
struct camera_pose
{
    Eigen::Vector3d eye, forward, up;
    double fovy;
};

camera_pose pose_of(const camera_manager& camera)
{
    const Eigen::Matrix3d toWorld = camera.get_camera()->getCameraView().getLocalViewMatrix().linear().inverse();
    const auto* p = dynamic_cast<const PerspectiveProjection*>(camera.get_camera()->getProjection());
    return { eye_position(camera), toWorld * Eigen::Vector3d(0, 0, -1), toWorld * Eigen::Vector3d(0, 1, 0),
        p ? p->getFOVY() : 0.0 };
}

enum class effect { none, orbit, turn, roll, translate, fov };

const char* name_of(effect e)
{
    constexpr const char* names[] = { "none", "orbit", "turn", "roll", "translate", "fov" };
    return names[int(e)];
}

// What the camera did between two poses; `moved` is how far the eye went.
effect effect_between(const camera_pose& a, const camera_pose& b, double& moved)
{
    moved = (b.eye - a.eye).norm();
    const bool went = moved > 1e-6;
    const bool turned = a.forward.dot(b.forward) < 1.0 - 1e-9;
    const bool rolled = a.up.dot(b.up) < 1.0 - 1e-9;
    if (std::abs(b.fovy - a.fovy) > 1e-9 && !went && !turned)
        return effect::fov;
    if (went && turned)
        return effect::orbit;
    if (turned)
        return effect::turn;
    if (went)
        return effect::translate;
    return rolled ? effect::roll : effect::none;
}

void drag(gl_widget* view, Qt::MouseButton button, const QPoint& from, const QPoint& to)
{
    QTest::mousePress(view, button, Qt::NoModifier, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), Qt::NoButton, button, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, button, Qt::NoModifier, to);
}

} // namespace

// Every navigation style of the Navigation menu, entered through its action, with real wheel and
// drag events: what each gesture does to the camera.
TEST(NavigationTest, EveryStyleOfTheNavigationMenuNavigatesWithTheWheelAndTheThreeButtons)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    QMenu* menu = s.window->categoryMenu(QStringLiteral("lum.ui.action.category.navigation"));
    QToolBar* toolbar = s.window->toolbox(QStringLiteral("lum.ui.toolbox.viewer"));
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(toolbar, nullptr);
    struct row
    {
        const char* id;
        int style;
        effect wheel, left, middle, right;
        double closer; // how far a wheel notch brings the eye
    };
    using e = effect;
    const row rows[] = {
        { "lum.ui.actions.navigation.lumora", 0, e::translate, e::orbit, e::none, e::none, 12.0 },
        { "lum.ui.actions.navigation.pivot", 1, e::translate, e::orbit, e::translate, e::translate, 4.8 },
        { "lum.ui.actions.navigation.walk", 2, e::translate, e::turn, e::translate, e::translate, 12.0 },
        { "lum.ui.actions.navigation.bubble", 3, e::fov, e::turn, e::none, e::none, 0.0 },
        { "lum.ui.actions.navigation.trackball", 4, e::fov, e::orbit, e::translate, e::translate, 0.0 },
        { "lum.ui.actions.navigation.map", 5, e::fov, e::roll, e::translate, e::translate, 0.0 },
        { "lum.ui.actions.navigation.slice", 6, e::fov, e::orbit, e::translate, e::translate, 0.0 },
        { "lum.ui.actions.navigation.pick.pivot", 7, e::translate, e::orbit, e::translate, e::translate, 4.8 },
        { "lum.ui.actions.navigation.pick.bubble", 8, e::fov, e::turn, e::none, e::none, 0.0 },
        { "lum.ui.actions.navigation.pick.map", 9, e::fov, e::roll, e::translate, e::translate, 0.0 },
    };
    const QPoint c = s.centre();
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        QAction* action = manager->menuBarAction(QString::fromLatin1(r.id));
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(menu->actions().contains(action));
        EXPECT_TRUE(s.window->toolboxOffers(QStringLiteral("lum.ui.toolbox.viewer"), action));
        EXPECT_TRUE(action->isCheckable());
        // Each gesture from the same camera, the style entered anew through its action.
        const auto start = [&] {
            s.manipulator->set_interaction_style(manipulator_3d::idle, false);
            EXPECT_FALSE(action->isChecked());
            aim_camera(camera, Eigen::Vector3d(0, -60, 80), Eigen::Vector3d(0, 0, 0));
            action->trigger();
            EXPECT_EQ(s.manipulator->get_interaction_style(), r.style);
            EXPECT_TRUE(action->isChecked());
            return pose_of(camera);
        };
        double moved = 0.0;
        camera_pose before = start();
        ASSERT_TRUE(wait_for_point_under(s, c));
        send_wheel(s.view, c, 120);
        EXPECT_STREQ(name_of(effect_between(before, pose_of(camera), moved)), name_of(r.wheel)) << "wheel";
        if (r.wheel == effect::translate) {
            EXPECT_NEAR(moved, r.closer, 0.02 * r.closer);
            EXPECT_LT(pose_of(camera).eye.norm(), before.eye.norm()) << "towards the square";
        } else {
            EXPECT_NEAR(pose_of(camera).fovy, before.fovy - 1.5, 1e-9);
        }
        for (const auto& [button, expected] : { std::pair { Qt::LeftButton, r.left },
                 std::pair { Qt::MiddleButton, r.middle }, std::pair { Qt::RightButton, r.right } }) {
            SCOPED_TRACE(int(button));
            before = start();
            drag(s.view, button, c, c + QPoint(40, 20));
            EXPECT_STREQ(name_of(effect_between(before, pose_of(camera), moved)), name_of(expected));
        }
    }
    // The check follows the view, whoever switches it; a style without an action checks none.
    QAction* pivot = manager->menuBarAction(QStringLiteral("lum.ui.actions.navigation.pivot"));
    QAction* rect = manager->menuBarAction(QStringLiteral("lum.ui.actions.selection.rect"));
    s.manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    EXPECT_TRUE(pivot->isChecked());
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_TRUE(rect->isChecked());
    EXPECT_FALSE(pivot->isChecked());
    s.manipulator->set_interaction_style(manipulator_3d::animator, false);
    for (QAction* a : menu->actions())
        EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
    // Triggering the checked action again keeps it checked; a chosen style's keys reach the view.
    s.window->projectTreeView()->setFocus();
    ASSERT_EQ(s.window->focusWidget(), s.window->projectTreeView());
    pivot->trigger();
    EXPECT_EQ(s.window->focusWidget(), s.view);
    pivot->trigger();
    EXPECT_TRUE(pivot->isChecked());
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    settle_view(s.view);
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        s.window->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/navigation-menu.png"));
}

// The view tools of the Navigation menu and what the window does with their results: the zoom
// window sets the field of view or the orthographic height, the measures are told to the user.
TEST(ToolsTest, TheToolsOfTheNavigationMenuApplyOrReportTheirResults)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    const auto tool = [&](const char* id) {
        QAction* action = manager->menuBarAction(QString::fromLatin1(id));
        EXPECT_NE(action, nullptr) << id;
        if (action)
            action->trigger();
        return action;
    };
    QAction* pivot = manager->menuBarAction(QStringLiteral("lum.ui.actions.navigation.pivot"));
    ASSERT_NE(pivot, nullptr);

    // Zoom window, perspective: a 100 x 100 rectangle in the middle narrows the field of view to it.
    aim_camera(camera, Eigen::Vector3d(0, 0, 40), Eigen::Vector3d(0, 0, 0));
    settle_view(s.view);
    // A view wider than high, so that the square rectangle sets the height of the new view.
    s.window->resize(1200, 700);
    settle_view(s.view);
    const QPoint c = s.centre();
    const QSize size = s.view->screen_size();
    ASSERT_GT(size.width(), size.height());
    pivot->trigger();
    QAction* zoom = tool("lum.ui.actions.navigation.tool.zoom");
    EXPECT_TRUE(zoom->isChecked());
    const double f = dynamic_cast<PerspectiveProjection*>(camera.get_camera()->getProjection())->getFOVY();
    drag(s.view, Qt::LeftButton, c - QPoint(50, 50), c + QPoint(50, 50));
    const double g = 2.0 * std::atan(100.0 * std::tan(f * std::numbers::pi / 360.0) / size.height()) * 180.0
        / std::numbers::pi;
    // The tool starts from the view options' field of view, which after a resize may differ from the
    // camera's in its last digits: some 1e-6 of a degree, where a rectangle one pixel off gives 0.15.
    EXPECT_NEAR(dynamic_cast<PerspectiveProjection*>(camera.get_camera()->getProjection())->getFOVY(), g, 2e-5);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    EXPECT_TRUE(pivot->isChecked());

    // Orthographic: the wheel of the pivot navigation and the Shift + middle zoom window change the
    // view height.
    aim_camera(camera, Eigen::Vector3d(0, 0, 40), Eigen::Vector3d(0, 0, 0));
    camera.set_default_projection_type(Camera::Orthographic);
    auto* ortho = dynamic_cast<OrthoProjection*>(camera.get_camera()->getProjection());
    ASSERT_NE(ortho, nullptr);
    ortho->setDimensions(30.0 * size.width() / size.height(), 30.0);
    settle_view(s.view);
    send_wheel(s.view, c, 120);
    EXPECT_NEAR(ortho->getHeight(), 30.0 - 1.5, 1e-9);
    EXPECT_NEAR(ortho->getWidth() / ortho->getHeight(), double(size.width()) / size.height(), 1e-9);
    QTest::mousePress(s.view, Qt::MiddleButton, Qt::ShiftModifier, c - QPoint(60, 40));
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::zoom_tool);
    QMouseEvent wide(QEvent::MouseMove, QPointF(c + QPoint(60, 40)), Qt::NoButton, Qt::MiddleButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(s.view, &wide);
    QTest::mouseRelease(s.view, Qt::MiddleButton, Qt::ShiftModifier, c + QPoint(60, 40));
    const double h = double(size.height()) / size.width() > 80.0 / 120.0 ? std::round(120.0 * size.height() / size.width())
                                                                       : 80.0;
    EXPECT_NEAR(ortho->getHeight(), h * 28.5 / size.height(), 1e-9);
    camera.set_default_projection_type(Camera::Perspective);

    // Distance and angle: the user reads the result. The field of view as before the zoom window,
    // so that the square's points stand close on the screen.
    camera.get_draw_options().perspective_projection.setFOVY(s.fovy);
    aim_camera(camera, Eigen::Vector3d(0, 0, 30), Eigen::Vector3d(0, 0, 0));
    pivot->trigger();
    ASSERT_TRUE(wait_for_point_under(s, c));
    zk::test_support::log_capture log;
    QSignalSpy distances(s.manipulator, &manipulator_3d::distance_annotation);
    tool("lum.ui.actions.navigation.tool.distance");
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::distance_tool);
    drag(s.view, Qt::LeftButton, c - QPoint(40, 0), c + QPoint(40, 0));
    ASSERT_EQ(distances.count(), 1);
    const double d = (distances.at(0).at(1).value<zk::Point3D>().getGlobalCoordinates()
        - distances.at(0).at(0).value<zk::Point3D>().getGlobalCoordinates())
                         .norm();
    const QString told = QStringLiteral("Distance: %1").arg(UnitsOfMeasure::instance()->format_length_suf_localized(d));
    EXPECT_EQ(log.count(64, told.toStdString()), 1u) << testing::PrintToString(log.texts(64));
    EXPECT_TRUE(pivot->isChecked());

    QSignalSpy corners(s.manipulator, &manipulator_3d::angle_annotation);
    tool("lum.ui.actions.navigation.tool.angle");
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::angle_tool);
    for (const QPoint& p : { c + QPoint(40, 0), c, c + QPoint(0, -40) })
        QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, p);
    ASSERT_EQ(corners.count(), 1);
    const auto corner = [&](int k) { return corners.at(0).at(k).value<zk::Point3D>().getGlobalCoordinates(); };
    const double angle = std::acos((corner(0) - corner(1)).normalized().dot((corner(2) - corner(1)).normalized()));
    EXPECT_NEAR(angle, std::numbers::pi / 2, 0.1);
    const QString measured = QStringLiteral("Angle: %1").arg(UnitsOfMeasure::instance()->format_angle_suf_localized(angle));
    EXPECT_EQ(log.count(64, measured.toStdString()), 1u) << testing::PrintToString(log.texts(64));
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);

    // Move to viewport from the menu: the camera comes closer to what the rectangle shows.
    const double before = eye_position(camera).z();
    tool("lum.ui.actions.navigation.tool.move");
    drag(s.view, Qt::LeftButton, c - QPoint(60, 45), c + QPoint(60, 45));
    EXPECT_LT(eye_position(camera).z(), before / 2);
}

TEST(NavigationTest, TheStatusBarShowsThePointUnderTheCursorAndCCopiesIt)
{
    nav_scene s;
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, 0, 40), Eigen::Vector3d(0, 0, 0));
    auto* label = s.window->statusBar()->findChild<QLabel*>(QStringLiteral("coordinatesLabel"));
    ASSERT_NE(label, nullptr);
    const QPoint at = s.centre() + QPoint(60, -30);
    ASSERT_TRUE(wait_for_point_under(s, at));
    // The point read, in global coordinates, as the status bar and the clipboard give it.
    const Eigen::Vector3d p = camera.get_camera()->getCameraView().getGlobalReference().getGlobalCoordinates(
        s.manipulator->pixel_unprojected_point());
    EXPECT_NEAR(p.z(), 0.0, 1e-3);
    EXPECT_GT(p.x(), 0.5);
    EXPECT_GT(p.y(), 0.2);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    EXPECT_EQ(label->text(),
        QStringLiteral("X %1  Y %2  Z %3")
            .arg(units->format_length_suf_localized(p.x()), units->format_length_suf_localized(p.y()),
                units->format_length_suf_localized(p.z())));
    EXPECT_TRUE(label->isVisible());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(s.view, Qt::Key_C);
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char(' '));
    ASSERT_EQ(copied.size(), 3) << QGuiApplication::clipboard()->text().toStdString();
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(copied[k].toDouble(), p[k], 1e-4);

    // Over the sky: no coordinates, and nothing to copy.
    QMouseEvent sky(QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.view, &sky);
    EXPECT_TRUE(label->text().isEmpty());
    zk::test_support::log_capture log;
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::keyClick(s.view, Qt::Key_C);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    EXPECT_TRUE(log.contains(128, "There is no point under the cursor to copy."));
}

namespace {

// A blue wall of 100 x 50 points, 20 wide and 10 high, standing at y = 30 behind the square.
UnstructuredPointCloudItem* blue_wall()
{
    constexpr int nx = 100, nz = 50;
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(nx * nz);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(nx * nz);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud->points();
    for (int k = 0; k < nx * nz; ++k) {
        xyz[3 * k] = -10.0f + 20.0f * float(k % nx) / (nx - 1);
        xyz[3 * k + 1] = 30.0f;
        xyz[3 * k + 2] = 10.0f * float(k / nx) / (nz - 1);
        rgb[3 * k] = 20;
        rgb[3 * k + 1] = 20;
        rgb[3 * k + 2] = 230;
    }
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    auto* item = new UnstructuredPointCloudItem(cloud);
    item->setCurrentColor(0);
    return item;
}

int blue_pixels(const QImage& frame)
{
    int n = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QColor p = frame.pixelColor(x, y);
            n += p.blue() > 180 && p.red() < 60 && p.green() < 60;
        }
    return n;
}

QImage frame_of(gl_widget* view)
{
    settle_view(view);
    return view->grabFramebuffer();
}

} // namespace

// Wheel notches towards a point of the square bring the camera a few millimetres from it; the wall
// 30 units behind stays in view, and the middle double-click or "Reset view" frames everything again.
TEST(NavigationTest, ZoomingCloseKeepsTheFarSceneAndResetViewShowsEverythingAgain)
{
    nav_scene s;
    s.tree->addItem(blue_wall(), s.tree->root());
    camera_manager& camera = *s.window->cameraManager();
    aim_camera(camera, Eigen::Vector3d(0, -15, 3), Eigen::Vector3d(0, 0, 0));
    const QPoint c = s.centre();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return blue_pixels(frame_of(s.view)) > 1000; }, 10000));
    const int shown = blue_pixels(frame_of(s.view));
    // The view as a new user finds it: the pivot navigation; the press sets the pivot on the square.
    ASSERT_TRUE(wait_for_point_under(s, c));
    QTest::mousePress(s.view, Qt::LeftButton, Qt::NoModifier, c);
    QTest::mouseRelease(s.view, Qt::LeftButton, Qt::NoModifier, c);
    for (int i = 0; i < 120; ++i)
        send_wheel(s.view, c, 120);
    const double d = camera.get_draw_options().eye_offset.norm();
    EXPECT_LT(d, 0.05);
    const auto* projection = dynamic_cast<const PerspectiveProjection*>(camera.get_camera()->getProjection());
    const Eigen::Vector3d eye = eye_position(camera);
    EXPECT_GT(projection->getFarPlane(), (Eigen::Vector3d(10, 30, 10) - eye).norm());
    EXPECT_LT(projection->getNearPlane(), d);
    const QImage close = frame_of(s.view);
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        close.save(QString::fromLocal8Bit(folder) + QStringLiteral("/zoomed-close.png"));
    EXPECT_GT(blue_pixels(close), shown / 2) << "the wall is still drawn";

    // A camera saved with planes that lost the scene gets them back at the next frame.
    camera.update_near_far_plane(0.01 * d, 0.24);
    EXPECT_GT(blue_pixels(frame_of(s.view)), shown / 2);

    // The middle double-click and the menu command frame both clouds.
    const auto framed = [&] {
        const Eigen::Vector3d e = eye_position(camera);
        return (e - Eigen::Vector3d(0, 10, 5)).norm() > 20.0 && blue_pixels(frame_of(s.view)) > 500;
    };
    QTest::mouseDClick(s.view, Qt::MiddleButton, Qt::NoModifier, c);
    EXPECT_TRUE(framed());
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        frame_of(s.view).save(QString::fromLocal8Bit(folder) + QStringLiteral("/reset-view.png"));
    for (int i = 0; i < 120; ++i)
        send_wheel(s.view, c, 120);
    QAction* reset = s.window->workspaceManager()->menuBarAction(QStringLiteral("lum.ui.actions.navigation.reset.view"));
    ASSERT_NE(reset, nullptr);
    EXPECT_TRUE(s.window->categoryMenu(QStringLiteral("lum.ui.action.category.navigation"))->actions().contains(reset));
    reset->trigger();
    EXPECT_TRUE(framed());
}
