/*
 * Drives the main window's selection, edit and annotation commands with simulated mouse and
 * keyboard input, and checks the results in the point data and in rendered frames. A scene object
 * saves a flat red square, loads it into a new project, fixes the camera above it and waits until
 * the points are on the GPU. The tests then activate commands by their id, draw on the view, and
 * compare what was selected, deleted or picked with positions they compute themselves from the
 * camera. The window is borrowed rather than owned, so the scene's destructor resets the style,
 * the selection and the project for whoever uses it next.
 */
#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/SceneView.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Db/Command.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_test_support/log_capture.hpp>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using zk::graphics::manipulator_3d;

namespace {

// Points per row and also rows per square, so the cloud holds 57600 points, and neighbours lie 16
// / 239, about 0.067 units, apart.
constexpr int kSide = 240;

// A red square of 240 x 240 points, 16 units wide, in the plane z = 0 around the origin.
QString saved_red_square(const QString& path)
{
    UnstructuredPointCloud cloud;
    cloud.resize(kSide * kSide);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    // The buffer must have room for one colour per point before readData() is written through
    // below, three bytes for each.
    layer->allocateData(kSide * kSide);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud.points();
    for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i) {
            const int k = i + j * kSide;
            // Dividing by kSide - 1 puts the first and last points exactly on the edges: i = 0
            // gives -8 and i = 239 gives -8 + 16 = 8.
            xyz[3 * k] = -8.0f + 16.0f * float(i) / (kSide - 1);
            xyz[3 * k + 1] = -8.0f + 16.0f * float(j) / (kSide - 1);
            xyz[3 * k + 2] = 0.0f;
            rgb[3 * k] = 230;
            rgb[3 * k + 1] = 20;
            rgb[3 * k + 2] = 20;
        }
    cloud.addColor(layer);
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    EXPECT_TRUE(cloud.save(true));
    // The path is read back from the cloud after saving, so the caller loads the file under the
    // name the cloud itself reports.
    return cloud.getFilePath();
}

// Painting happens in the event loop, so an update is requested and up to five rounds of at most
// 20 ms each are processed before the framebuffer is read. One call may not be enough for slow
// loading, which is why callers repeat it inside a wait.
QImage next_frame(zk::graphics::gl_widget* view)
{
    view->update();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return view->grabFramebuffer();
}

// The tolerance absorbs small shifts from rendering: red may lie from 218 to 242, green and blue
// from 8 to 32. The colour has to match the one written by saved_red_square.
bool is_red(const QColor& p)
{
    return std::abs(p.red() - 230) <= 12 && std::abs(p.green() - 20) <= 12 && std::abs(p.blue() - 20) <= 12;
}

// Even-odd rule, and the distance of the point to the outline.
bool inside(const QPolygonF& shape, const QPointF& p)
{
    return shape.containsPoint(p, Qt::OddEvenFill);
}

// Takes the shortest distance to the edges, in pixels, by projecting the point on each edge and
// clamping to its ends. For an edge from (0, 0) to (10, 0) and the point (13, 4), t is 1.3 clamped
// to 1, the offset is (-3, -4) and the distance 5. A shape without corners gives 1e300.
double distance_to_outline(const QPolygonF& shape, const QPointF& p)
{
    double best = 1e300;
    for (int i = 0; i < shape.size(); ++i) {
        // The modulo joins the last corner to the first, so open corner lists such as the lasso
        // count as closed outlines.
        const QPointF a = shape[i], b = shape[(i + 1) % shape.size()];
        const QPointF ab = b - a;
        const double len2 = QPointF::dotProduct(ab, ab);
        // A QPolygonF made from a rectangle repeats its first corner at the end, so its closing
        // edge has length zero. Without the test on len2 this would divide by zero; t = 0 measures
        // to the corner instead.
        const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len2, 0.0, 1.0) : 0.0;
        const QPointF d = a + t * ab - p;
        best = std::min(best, std::hypot(d.x(), d.y()));
    }
    return best;
}

// Presses at the first point, moves through the others and releases at the last. The path must not
// be empty; with two points it is a plain drag from corner to corner.
void left_drag(zk::graphics::gl_widget* view, const QVector<QPoint>& path)
{
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, path.front());
    for (int i = 1; i < path.size(); ++i) {
        // A move event carries no button of its own, but the held left button has to be in its
        // buttons state for the view to see a drag. sendEvent delivers it at once, which keeps the
        // moves in order between press and release.
        QMouseEvent move(QEvent::MouseMove, QPointF(path[i]), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &move);
    }
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, path.back());
}

// The main window's view looking straight down at the red square from 20 units.
struct selection_scene
{
    // The checks here are EXPECT and not ASSERT because a fatal assertion returns from the
    // function, which a constructor does not allow. A failed step is therefore reported and the
    // setup goes on.
    selection_scene()
    {
        window = w5mw_test::host_window();
        view = window->glScene();
        tree = w5mw_test::project_tree();
        EXPECT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
        item = qobject_cast<UnstructuredPointCloudItem*>(
            tree->addModel(saved_red_square(dir.filePath(QStringLiteral("in/red.rup")))));
        window->resize(900, 700);
        window->show();
        // The wait lets the event loop show the window and bring up OpenGL before the cloud is
        // made visible and the renderer is asked about its points.
        EXPECT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
        if (item->getUpc()->getStatus() != Model::Loaded)
            EXPECT_TRUE(w5mw_test::ready_controller()->modelCommands()->loadModel(item));
        // Layer 0 is the red RGB layer, the one colour added to the saved cloud; is_red finds
        // nothing unless the points are drawn with it.
        item->setCurrentColor(0);
        item->setCheckState(Qt::Checked);
        zk::graphics::camera_manager& camera = *window->cameraManager();
        camera.set_default_projection_type(Camera::Perspective);
        // The arguments are the eye, the viewing direction and the up vector. The annotation test
        // relies on this distance of 20 and on x pointing right and y up.
        camera.get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
            Eigen::Vector3d(0, 0, 20), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
        // The square lies 20 units away, well between the near plane at 0.5 and the far plane at
        // 200, so neither plane cuts it.
        camera.update_near_far_plane(0.5, 200.0);
        manipulator = view->manipulator();
        manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        zk::graphics::gl_renderer* renderer = view->renderer();
        // Loading moves on while frames are drawn, so the condition itself draws one. The exact
        // count is checked as well, since a loader with nothing queued yet could also report that
        // everything is loaded.
        EXPECT_TRUE(w5mw_test::wait_until([&] {
            next_frame(view);
            return renderer->points_loader()->everything_loaded()
                && renderer->tot_points_loaded_in_gpu() == std::uint64_t(kSide * kSide);
        }));
    }
    // The project is closed in this body, before the members are destroyed, so the temporary
    // directory is removed after the project has let go of its files. The window, view and tree
    // are not deleted here.
    ~selection_scene()
    {
        manipulator->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        view->get_screen_selection()->clear_selection();
        tree->closeProject();
        window->hide();
    }

    // Where each point lands on the screen, through the camera's own matrices.
    QPointF pixel_of(std::uint32_t i) const
    {
        // Reads the camera as it is at the time of the call, so results must be taken before the
        // view moves and are out of date afterwards.
        const Camera* camera = window->cameraManager()->get_camera();
        const auto* projection = dynamic_cast<const LinearProjection*>(camera->getProjection());
        const Eigen::Matrix4d m
            = projection->getProjectionMatrix().matrix() * camera->getCameraView().getLocalViewMatrix().matrix();
        const float* p = item->getUpc()->points() + 3 * std::size_t(i);
        // The view matrix works in the camera's local reference, so the point is brought from
        // global to local coordinates first.
        const Eigen::Vector3d local = camera->getCameraView().getGlobalReference().getLocalCoordinates(
            Eigen::Vector3d(p[0], p[1], p[2]));
        const Eigen::Vector4d clip = m * local.homogeneous();
        const QSize size = view->screen_size();
        // Dividing by w gives -1 to 1 on both axes, and y is flipped because screen rows grow
        // downwards. In a view of 800 x 600, x = 0.5 lands at 1.5 / 2 * 800 = 600 and y = 0.5 at
        // 0.5 / 2 * 600 = 150.
        return { (clip.x() / clip.w() + 1.0) / 2.0 * size.width(), (1.0 - clip.y() / clip.w()) / 2.0 * size.height() };
    }

    QTemporaryDir dir;
    HostMainWindow* window = nullptr;
    zk::graphics::gl_widget* view = nullptr;
    TreeItemModel* tree = nullptr;
    UnstructuredPointCloudItem* item = nullptr;
    manipulator_3d* manipulator = nullptr;
};

} // namespace

TEST(SelectionCommandsTest, TheCommandsSitInTheViewersToolbarAndSwitchTheViewToTheirSelectionStyle)
{
    // No scene is needed: the test looks at menus, toolbars and the manipulator's style, not at
    // points.
    HostMainWindow* window = w5mw_test::host_window();
    zk::WorkspaceManager* manager = window->workspaceManager();
    auto* toolbar = window->toolbox(QStringLiteral("lum.ui.toolbox.viewer"));
    auto* menu = window->categoryMenu(QStringLiteral("lum.ui.action.category.tools.selection.select"));
    ASSERT_NE(toolbar, nullptr);
    ASSERT_NE(menu, nullptr);
    auto* measures = window->toolbox(QStringLiteral("lum.ui.toolbox.measures"));
    ASSERT_NE(measures, nullptr);
    struct row
    {
        const char* id;
        const char* text;
        int style;
    };
    for (const row& r : { row { "lum.ui.actions.selection.rect", "Rectangle", manipulator_3d::selection_rect },
             row { "lum.ui.actions.selection.polyline", "Polygon", manipulator_3d::selection_poly },
             row { "lum.ui.actions.selection.lasso", "Lasso", manipulator_3d::selection_lasso } }) {
        SCOPED_TRACE(r.id);
        QAction* action = manager->menuBarAction(QString::fromLatin1(r.id));
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), QString::fromLatin1(r.text));
        EXPECT_TRUE(toolbar->actions().contains(action));
        EXPECT_TRUE(menu->actions().contains(action));
        // Going back to the pivot style before each activation makes sure the style read
        // afterwards comes from this command and not from the previous row.
        window->glScene()->manipulator()->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        action->activate(QAction::Trigger);
        EXPECT_EQ(window->glScene()->manipulator()->get_interaction_style(), r.style);
    }
    QAction* annotate = manager->menuBarAction(QStringLiteral("lum.ui.actions.pick.annotation"));
    ASSERT_NE(annotate, nullptr);
    EXPECT_TRUE(measures->actions().contains(annotate));
    // Leaves the shared view without an active selection tool for the next test.
    window->glScene()->manipulator()->set_interaction_style(manipulator_3d::idle, false);
}

TEST(SelectionCommandsTest, ShapesDrawnWithTheMouseSelectThePointsInsideAndTheDeleteCommandRemovesThemFromTheFrame)
{
    selection_scene s;
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    const QSize size = s.view->screen_size();
    // The three shapes are placed around this centre without overlapping: the lasso to the left,
    // the rectangle at the upper right and the triangle at the lower right. Each one thus still
    // finds its points after the earlier ones were deleted.
    const QPoint c(size.width() / 2, size.height() / 2);
    // The square fills the middle of the view; the shapes stay inside it.
    struct shape_row
    {
        const char* command;
        QPolygonF outline;
    };
    QPolygonF lasso;
    QVector<QPoint> lassoPath;
    for (int k = 0; k < 48; ++k) {
        const double t = 2.0 * std::numbers::pi * k / 48;
        // An ellipse around (-120, 0) with radii 70 and 60, in steps of 7.5 degrees: k = 0 gives
        // (-50, 0) and k = 12 gives (-120, 60). The same rounded points serve as mouse path and as
        // expected outline, so rounding adds no difference.
        const QPoint p = c + QPoint(int(std::lround(-120 + 70 * std::cos(t))), int(std::lround(60 * std::sin(t))));
        lassoPath << p;
        lasso << QPointF(p);
    }
    const QPolygonF rect(QRectF(QPointF(c + QPoint(20, -90)), QPointF(c + QPoint(150, -10))));
    const QPolygonF triangle(QVector<QPointF> { QPointF(c + QPoint(20, 30)), QPointF(c + QPoint(160, 40)),
        QPointF(c + QPoint(60, 140)) });
    const shape_row rows[] = { { "lum.ui.actions.selection.rect", rect },
        { "lum.ui.actions.selection.polyline", triangle }, { "lum.ui.actions.selection.lasso", lasso } };

    UnstructuredPointCloud* cloud = s.item->getUpc();
    // Computed once for all three shapes, which holds as long as the camera stays where the scene
    // put it.
    std::vector<QPointF> pixels(cloud->getNumPoints());
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        pixels[i] = s.pixel_of(i);
    // Taken while the square is still whole; every later frame is compared with this one.
    const QImage before = next_frame(s.view);
    for (const shape_row& r : rows) {
        SCOPED_TRACE(r.command);
        manager->menuBarAction(QString::fromLatin1(r.command))->activate(QAction::Trigger);
        if (std::string_view(r.command).ends_with("rect")) {
            // Corners 0 and 2 of the polygon are the top left and the bottom right, the two ends
            // of the drag.
            left_drag(s.view, { rect[0].toPoint(), rect[2].toPoint() });
        } else if (std::string_view(r.command).ends_with("polyline")) {
            for (int k = 0; k < triangle.size(); ++k)
                QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, triangle[k].toPoint());
            // The double-click ends the polygon. It falls on the last corner again, so the outline
            // keeps its three distinct corners.
            QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, triangle.back().toPoint());
        } else {
            left_drag(s.view, lassoPath);
        }
        ASSERT_TRUE(s.view->get_screen_selection()->selection_present());
        // Pictures are written only when the variable names a folder. The part after the last dot
        // of the command id goes into the name, as in selection-rect.png.
        if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
            s.window->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/selection-")
                + QString::fromLatin1(r.command).section(QLatin1Char('.'), -1) + QStringLiteral(".png"));

        // The selector's answer against the test's own projection; a point within 1.5 pixels of the
        // outline may fall either way.
        std::vector<UnstructuredPointCloud*> clouds { cloud };
        QMap<QString, int> layers;
        std::size_t total = 0;
        const auto selected = s.view->get_video_selector()->select_points_in_frustum(clouds, layers, total);
        // One cloud goes in, so one list of flags must come back; selected[0][i] below is the flag
        // of point i.
        ASSERT_EQ(selected.size(), 1u);
        int wrongIn = 0, wrongOut = 0, expected = 0;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
            // Points with a not-drawable status bit are left out of the comparison, whichever way
            // the selector answers for them.
            if (cloud->getPointStatus()[i].status & Model::NOT_DRAWABLE.status)
                continue;
            const bool in = inside(r.outline, pixels[i]);
            if (distance_to_outline(r.outline, pixels[i]) <= 1.5)
                continue;
            // The flags add up as 0 or 1: wrongIn counts selected points outside the shape,
            // wrongOut missed points inside it.
            expected += in;
            wrongIn += !in && selected[0][i];
            wrongOut += in && !selected[0][i];
        }
        // Guards against an empty comparison: with no points inside the outline, both error counts
        // would be zero and prove nothing.
        EXPECT_GT(expected, 500);
        EXPECT_EQ(wrongIn, 0);
        EXPECT_EQ(wrongOut, 0);

        // Deleted through the command: the red pixels inside the shape leave the next frame, those
        // well outside stay.
        manager->findCommand(QStringLiteral("lum.ui.actions.selection.delete.points"))->trigger();
        s.view->get_screen_selection()->clear_selection();
        // Counts red pixels inside the outline, or outside it when wanted is false, leaving out a
        // band of 3 pixels on both sides. Every second row and column is sampled: the 130 x 80
        // rectangle shrinks to 124 x 74, which makes about 2294 samples. Frame pixels and outline
        // must share one scale.
        const auto red_inside = [&](const QImage& frame, bool wanted) {
            int n = 0;
            for (int y = 0; y < frame.height(); y += 2)
                for (int x = 0; x < frame.width(); x += 2) {
                    const QPointF p(x + 0.5, y + 0.5);
                    if (inside(r.outline, p) == wanted && distance_to_outline(r.outline, p) > 3.0)
                        n += is_red(frame.pixelColor(x, y));
                }
            return n;
        };
        EXPECT_GT(red_inside(before, true), 100);
        // The deletion reaches the screen after some frames, so drawing is repeated. The frame
        // that is measured is drawn after the loader reported that it was done.
        ASSERT_TRUE(w5mw_test::wait_until([&] {
            next_frame(s.view);
            return s.view->renderer()->points_loader()->everything_loaded() && red_inside(next_frame(s.view), true) == 0;
        }));
        const QImage after = next_frame(s.view);
        if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
            after.save(QString::fromLocal8Bit(folder) + QStringLiteral("/deleted-")
                + QString::fromLatin1(r.command).section(QLatin1Char('.'), -1) + QStringLiteral(".png"));
        // The bound is a loose third because the frame from before still has the whole square,
        // while by the last shape the areas of the two earlier ones are missing too.
        EXPECT_GT(red_inside(after, false), red_inside(before, false) / 3);
        // The selection style stays for the next shape.
        EXPECT_EQ(manipulator_3d::type_of(s.manipulator->get_interaction_style()), manipulator_3d::selection);
    }
}

TEST(SelectionCommandsTest, TheAnnotationPickCreatesOneNamedAnnotationAtThePointAndEscapeGivesUp)
{
    selection_scene s;
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    QAction* pick = manager->menuBarAction(QStringLiteral("lum.ui.actions.pick.annotation"));
    ASSERT_NE(pick, nullptr);
    const QSize size = s.view->screen_size();
    const QPoint at(size.width() / 2 + 40, size.height() / 2 - 30);
    // Searches the tree anew at each call, at all depths, so annotations inside a survey's group
    // would be counted too.
    const auto annotations = [&] { return s.tree->root()->findChildren<AnnotationItem*>(); };

    // Escape gives up: no item, back to the navigation.
    pick->activate(QAction::Trigger);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::annotate_tool);
    QTest::keyClick(s.view, Qt::Key_Escape);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    // The same double-click that picks in the loop below must create nothing once the tool has
    // been left.
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_TRUE(annotations().isEmpty());

    // Two picks: each makes one top-level annotation at the surface point under the cursor.
    const Camera* camera = s.window->cameraManager()->get_camera();
    const auto* projection = dynamic_cast<const PerspectiveProjection*>(camera->getProjection());
    ASSERT_NE(projection, nullptr);
    // World units per pixel on the plane z = 0, from the camera height of 20. The angle is in
    // degrees, so pi / 360 gives half of it in radians. With 60 degrees and 600 rows this is 40 *
    // tan(30°) / 600, about 0.0385, and 40 pixels are about 1.54 units.
    const double footprint = 2.0 * 20.0 * std::tan(projection->getFOVY() * std::numbers::pi / 360.0) / size.height();
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        // One activation serves one pick, as the style is back at the pivot afterwards; the second
        // round has to activate the command again.
        pick->activate(QAction::Trigger);
        QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_EQ(annotations().size(), n);
        AnnotationItem* made = w5mw_test::ready_controller()->navigationCommands()->lastAnnotation();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->parentItem(), s.tree->root());
        EXPECT_EQ(made->name(), QStringLiteral("Annotation %1").arg(n));
        ASSERT_EQ(made->getAnnotation()->getNumPoints(), 1);
        const Eigen::Vector3d p = made->getAnnotation()->getGlobalPoint(0);
        // 40 pixels right of and 30 above the centre of a view looking down the z axis with y up.
        EXPECT_NEAR(p.z(), 0.0, 1e-4);
        // Three pixels of tolerance leave room for the gaps between the points, which are 0.067
        // units apart.
        EXPECT_NEAR(p.x(), 40 * footprint, 3 * footprint);
        EXPECT_NEAR(p.y(), 30 * footprint, 3 * footprint);
        EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    }
    // A double-click after the pick makes nothing more.
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(annotations().size(), 2);

    // With a survey selected, the annotation goes into its tag group.
    auto* surveyObject = new AmbrelSurvey();
    surveyObject->setName(QStringLiteral("survey"));
    auto* survey = qobject_cast<AmbrelSurveyItem*>(s.tree->addItem(surveyObject));
    ASSERT_NE(survey, nullptr);
    // The selection must be set before the pick, because it decides where the new annotation goes.
    manager->projectSelectionModel()->setSelectedItems({ survey });
    pick->activate(QAction::Trigger);
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    AnnotationItem* tagged = w5mw_test::ready_controller()->navigationCommands()->lastAnnotation();
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->parentItem(), survey->tagGroup());
    // The numbering runs on from the two top-level annotations although this one has another
    // parent.
    EXPECT_EQ(tagged->name(), QStringLiteral("Annotation 3"));
    // Emptied while the survey still exists; the scene closes the project right after this.
    manager->projectSelectionModel()->setSelectedItems({});
}

namespace {

// Points deleted, hidden or labelled, and whether any cloud byte changed.
struct status_count
{
    // The counts are independent, so a point that is both hidden and labelled appears in both.
    int deleted = 0, hidden = 0, labelled = 0;
};

status_count statuses(const UnstructuredPointCloud* cloud)
{
    status_count c;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        // The low bits hold flags and the upper 16 bits the label, where 0 means none. A status of
        // 0x30402 counts as deleted (0x2), hidden (0x400) and labelled (3).
        const std::uint32_t s = cloud->getPointStatus()[i].status;
        c.deleted += (s & 0x2u) != 0;
        c.hidden += (s & 0x400u) != 0;
        c.labelled += (s >> 16) != 0;
    }
    return c;
}

} // namespace

TEST(SelectionCommandsTest, WithNothingDrawnTheEditCommandsChangeNothingAndSayNothingIsSelected)
{
    selection_scene s;
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    UnstructuredPointCloud* cloud = s.item->getUpc();
    // Both conditions must hold at the start, otherwise the unchanged state checked after each
    // command would say nothing about the commands.
    ASSERT_FALSE(s.view->get_screen_selection()->selection_present());
    ASSERT_FALSE(cloud->isModifiedBinaries());
    // A box that would ask for a label is answered, and counted.
    int dialogs = 0;
    // A modal dialog would run its own event loop inside trigger() and block the test. The timer
    // still fires in that loop, counts the box and rejects it, so the test fails on the count
    // rather than hanging.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++dialogs;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    });
    closer.start(20);
    w5mw_test::host_qt_sink sink;
    for (const char* id : { "lum.ui.actions.selection.delete.points", "lum.ui.actions.selection.hide.points",
             "lum.ui.actions.selection.label.points" }) {
        SCOPED_TRACE(id);
        // A fresh capture for each command, so the expected single message belongs to this command
        // alone.
        zk::test_support::log_capture log;
        manager->findCommand(QString::fromLatin1(id))->trigger();
        EXPECT_EQ(log.count(128, "Nothing is selected."), 1u) << testing::PrintToString(log.texts());
        const status_count c = statuses(cloud);
        EXPECT_EQ(c.deleted + c.hidden + c.labelled, 0);
        EXPECT_FALSE(cloud->isModifiedBinaries());
        // The status text is waited for, with the event loop running, instead of being read at
        // once.
        EXPECT_TRUE(w5mw_test::wait_until(
            [&] { return s.window->statusMessage()->text() == QStringLiteral("Nothing is selected."); }, 5000));
    }
    EXPECT_EQ(dialogs, 0) << "no label is asked for without a selection";
}

// Space looks around without losing the drawn shape; Delete then removes what the shape holds and
// nothing near the origin.
TEST(SelectionCommandsTest, SpaceKeepsTheDrawnShapeForTheDeleteCommand)
{
    selection_scene s;
    zk::WorkspaceManager* manager = s.window->workspaceManager();
    const QSize size = s.view->screen_size();
    const QPoint c(size.width() / 2, size.height() / 2);
    manager->menuBarAction(QStringLiteral("lum.ui.actions.selection.rect"))->activate(QAction::Trigger);
    // Away from the middle of the view, where the origin is.
    const QRect rect(c + QPoint(30, -120), c + QPoint(120, -30));
    left_drag(s.view, { rect.topLeft(), rect.bottomRight() });
    ASSERT_TRUE(s.view->get_screen_selection()->selection_present());
    UnstructuredPointCloud* cloud = s.item->getUpc();
    // Taken before Space switches to the navigation, so the positions belong to the camera under
    // which the shape was drawn.
    std::vector<QPointF> pixels(cloud->getNumPoints());
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        pixels[i] = s.pixel_of(i);

    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::pivot_manipulator);
    EXPECT_TRUE(s.view->get_screen_selection()->selection_present());
    manager->findCommand(QStringLiteral("lum.ui.actions.selection.delete.points"))->trigger();
    int inside = 0, wrong = 0;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        const bool deleted = (cloud->getPointStatus()[i].status & 0x2u) != 0;
        inside += deleted;
        // QRectF(rect) reaches one pixel beyond bottomRight() because a QRect includes its last
        // pixel. With the margin of 1.5, deleted points may lie from 28.5 to 122.5 pixels right of
        // the centre.
        wrong += deleted && !QRectF(rect).adjusted(-1.5, -1.5, 1.5, 1.5).contains(pixels[i]);
    }
    // Asks for a fair number of deletions, since a command that removed nothing would also give
    // zero wrong ones.
    EXPECT_GT(inside, 300);
    EXPECT_EQ(wrong, 0);
    // Space again: the selection tool and the same shape.
    QTest::keyClick(s.view, Qt::Key_Space);
    EXPECT_EQ(s.manipulator->get_interaction_style(), manipulator_3d::selection_rect);
    EXPECT_TRUE(s.view->get_screen_selection()->selection_present());
}
