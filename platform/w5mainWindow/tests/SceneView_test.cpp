/*
 * Draws a small two-coloured cloud in the real main window and judges the view by counting pixels
 * in grabbed frames. The tests cover the saved camera, checking and unloading items, commands on
 * selected points, memory over repeated opening and closing, and the hardware report. Loading to
 * the GPU takes several frames, so the waits keep drawing until the loader is done. The window,
 * the tree and the renderer's counters are shared by the whole process, so tests close their
 * project and hide the window at the end.
 */
#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/SceneView.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/g_buffer.hpp>
#include <zk_graphics/gl_buffer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/texture.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Db/Command.h>
#include <W5Db/Items.h>

#include <zk_test_support/log_capture.hpp>

#include <QFile>
#include <QImage>

#include <malloc.h>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A 2 x 2 square of 160 x 160 points in the plane z = 0 around (10, 20): red on the left, green on the right.
QString saved_two_colour_cloud(const QString& path)
{
    UnstructuredPointCloud cloud;
    constexpr int n = 160;
    cloud.resize(n * n);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(n * n);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud.points();
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int k = i + j * n;
            // Runs from 9 at i = 0 to 11 at i = 159. The colour changes between columns 79 and 80,
            // at x of about 9.994 and 10.006, so no point lies on x = 10 and a later test can tell
            // the colours apart by x alone.
            xyz[3 * k] = 10.0f - 1.0f + 2.0f * float(i) / (n - 1);
            xyz[3 * k + 1] = 20.0f - 1.0f + 2.0f * float(j) / (n - 1);
            xyz[3 * k + 2] = 0.0f;
            const bool left = i < n / 2;
            // Three bytes a point, matching the "3b" layout. The values are the ones count_colours
            // looks for, so the two must be changed together.
            rgb[3 * k] = left ? 230 : 20;
            rgb[3 * k + 1] = left ? 20 : 220;
            rgb[3 * k + 2] = 20;
        }
    }
    cloud.addColor(layer);
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    // EXPECT and not ASSERT, because the function returns a value; a failed save shows up again
    // when the caller adds the file.
    EXPECT_TRUE(cloud.save(true));
    return cloud.getFilePath();
}

struct colour_count
{
    // The last two are subsets of red and green: pixels of a colour found in the wrong half of the
    // image. They stay 0 while the square is centred and not mirrored.
    int red = 0, green = 0, grey = 0, red_on_right = 0, green_on_left = 0;
};

colour_count count_colours(const QImage& image)
{
    colour_count c;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            const bool left = x < image.width() / 2;
            // The cloud's own colours: the navigation aids draw reds and greens of their own.
            auto near = [&p](int r, int g, int b) {
                return std::abs(p.red() - r) <= 12 && std::abs(p.green() - g) <= 12 && std::abs(p.blue() - b) <= 12;
            };
            if (near(230, 20, 20)) {
                ++c.red;
                c.red_on_right += !left;
            } else if (near(20, 220, 20)) {
                ++c.green;
                c.green_on_left += left;
            } else if (p == QColor(0x33, 0x33, 0x33)) {
                ++c.grey;
            }
        }
    }
    return c;
}

// With y as the up direction and a view along -z, x grows to the right, so the red half appears on
// the left. The direction must not be parallel to y. The near and far planes of 0.5 and 200 hold
// the viewing distances of 4 and 6 used here.
void look_from(zk::graphics::camera_manager& camera, const Eigen::Vector3d& eye, const Eigen::Vector3d& direction)
{
    camera.set_default_projection_type(Camera::Perspective);
    camera.get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(eye, direction, Eigen::Vector3d(0, 1, 0)));
    camera.update_near_far_plane(0.5, 200.0);
}

// update() only queues a repaint, so events are processed before the frame is grabbed. Each pass
// is limited to about 20 ms, which keeps the call short enough to be repeated inside wait_until.
QImage frame_after_update(zk::graphics::gl_widget* view)
{
    view->update();
    // Two passes of the event loop: the repaint and whatever it queued.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return view->grabFramebuffer();
}

} // namespace

TEST(SceneViewTest, TheProjectsColouredCloudIsDrawnThroughItsSavedViewCameraAndLeavesWhenUnchecked)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window, nullptr);
    zk::graphics::gl_widget* view = window->glScene();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window->sceneView()->glWidget(), view);
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    // The project and the cloud start in separate folders of the same temporary directory.
    const QString project = dir.filePath(QStringLiteral("v/v.lum"));
    ASSERT_TRUE(tree->newProject(project).has_value());
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(
        tree->addModel(saved_two_colour_cloud(dir.filePath(QStringLiteral("in/square.rup")))));
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getUpc()->getNumColors(), 1);
    item->setCurrentColor(0);
    // One pixel a point, kept in the project: the two halves meet on the view's centre line.
    item->setPointSize(1);
    // Saved looking at the square from 6 units above it.
    look_from(*window->cameraManager(), Eigen::Vector3d(10, 20, 6), Eigen::Vector3d(0, 0, -1));
    // Saves the camera set just above. The test then turns the camera away, so a view of the
    // square after reopening must come from the project file.
    ASSERT_TRUE(tree->saveProject().has_value());

    window->resize(900, 700);
    window->show();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
    // Looking away: nothing of the square in view.
    look_from(*window->cameraManager(), Eigen::Vector3d(10, 20, 6), Eigen::Vector3d(0, 0, 1));
    // The eye is at the same place but looks up, so the square lies behind it. This also shows
    // that nothing else in the view is counted as red or green.
    colour_count away = count_colours(frame_after_update(view));
    EXPECT_EQ(away.red + away.green, 0);

    // Opening the project brings its view camera back.
    ASSERT_TRUE(w5mw_test::ready_controller()->load_project(project).has_value());
    // Opening the project builds its items anew, so the cloud is looked up from the root again and
    // the earlier pointer is no longer used.
    auto* reopened = tree->root()->findChild<UnstructuredPointCloudItem*>();
    ASSERT_NE(reopened, nullptr);
    reopened->setCurrentColor(0);
    zk::graphics::gl_renderer* renderer = view->renderer();
    // Every poll draws a frame, because loading moves on with the frames. Waiting for all 160 x
    // 160 = 25600 points avoids counting a half-loaded cloud.
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        frame_after_update(view);
        return renderer->points_loader()->everything_loaded() && renderer->tot_points_loaded_in_gpu() == 160u * 160u;
    }));
    const QImage seen = frame_after_update(view);
    // The picture is written only if the variable names a folder; the checks do not depend on it.
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        window->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main-window.png"));
    const colour_count shown = count_colours(seen);
    // The limits are shares of the frame's own size, so they hold at other resolutions too. One
    // fiftieth is 2 percent: a frame of 900 x 700 would need more than 12600 red pixels.
    const int pixels = seen.width() * seen.height();
    EXPECT_GT(shown.red, pixels / 50) << shown.red << " of " << pixels;
    EXPECT_GT(shown.green, pixels / 50);
    EXPECT_EQ(shown.red_on_right, 0);
    EXPECT_EQ(shown.green_on_left, 0);
    EXPECT_GT(shown.grey, pixels / 4); // the flat background around the square
    // A corner pixel, well outside the square, must show the plain background.
    EXPECT_EQ(seen.pixelColor(2, 2), QColor(0x33, 0x33, 0x33));

    // Unchecked: gone at the next frame; checked again: back.
    reopened->setCheckState(Qt::Unchecked);
    // Read from the next frames without waiting for the loader, since hiding an item needs no
    // loading.
    const colour_count hidden = count_colours(frame_after_update(view));
    EXPECT_EQ(hidden.red + hidden.green, 0);
    reopened->setCheckState(Qt::Checked);
    EXPECT_GT(count_colours(frame_after_update(view)).red, pixels / 50);

    // Unloaded: gone as well, and the loader forgets it.
    w5mw_test::ready_controller()->modelCommands()->unloadModel(reopened);
    const colour_count unloaded = count_colours(frame_after_update(view));
    EXPECT_EQ(unloaded.red + unloaded.green, 0);
    // Unchecking above only had to hide the points; unloading must also bring the GPU count down
    // to 0.
    EXPECT_EQ(renderer->tot_points_loaded_in_gpu(), 0u);

    // Framing the item brings it into view from anywhere.
    ASSERT_TRUE(w5mw_test::ready_controller()->modelCommands()->loadModel(reopened));
    // The colour layer is chosen again after the reload, because the pixel counts depend on it.
    reopened->setCurrentColor(0);
    // Starts far off to the side, at x = -50 and looking straight down, so the square comes into
    // view only if entityGoTo moves the camera.
    look_from(*window->cameraManager(), Eigen::Vector3d(-50, 0, 30), Eigen::Vector3d(0, 0, -1));
    w5mw_test::ready_controller()->modelCommands()->entityGoTo(reopened);
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        frame_after_update(view);
        return renderer->points_loader()->everything_loaded();
    }));
    const colour_count framed = count_colours(frame_after_update(view));
    // Half the earlier limit, because here entityGoTo decides how large the square appears.
    EXPECT_GT(framed.red, pixels / 100);
    EXPECT_GT(framed.green, pixels / 100);
    tree->closeProject();
    window->hide();
}

TEST(SceneViewTest, SelectedPointsOfTheViewAreCopiedHiddenLabelledAndDeletedThroughItsCommands)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window, nullptr);
    SceneView* scene = window->sceneView();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("s/s.lum"))).has_value());
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(
        tree->addModel(saved_two_colour_cloud(dir.filePath(QStringLiteral("in/square.rup")))));
    ASSERT_NE(item, nullptr);
    window->resize(900, 700);
    window->show();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
    // The cloud may already be loaded after being added, so it is loaded only when needed.
    if (item->getUpc()->getStatus() != Model::Loaded)
        ASSERT_TRUE(w5mw_test::ready_controller()->modelCommands()->loadModel(item));
    item->setCurrentColor(0);
    item->setCheckState(Qt::Checked);
    // Nearer than in the first test, 4 units and not 6, so the square fills more of the view. It
    // stays centred, so the middle of the view separates the colours.
    look_from(*window->cameraManager(), Eigen::Vector3d(10, 20, 4), Eigen::Vector3d(0, 0, -1));
    zk::graphics::gl_renderer* renderer = view->renderer();
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        frame_after_update(view);
        return renderer->points_loader()->everything_loaded() && renderer->tot_points_loaded_in_gpu() == 160u * 160u;
    }));
    const int pixels = view->width() * view->height();
    ASSERT_GT(count_colours(frame_after_update(view)).red, pixels / 50);

    // A rectangle over the left half of the view: the red half of the square.
    EXPECT_FALSE(scene->selectionPresent());
    zk::graphics::screen_selection& selection = *view->get_screen_selection();
    const QSize size = view->screen_size();
    // The corners are in the units of screen_size(). The rectangle takes the left half at full
    // height and so covers the red points without having to trace their outline.
    selection.start_rect(QPoint(0, 0));
    selection.move_rect(QPoint(size.width() / 2, size.height()));
    selection.end_rect();
    EXPECT_TRUE(scene->selectionPresent());
    frame_after_update(view);
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        window->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main-window-selection.png"));

    UnstructuredPointCloud* cloud = item->getUpc();
    // The red points are those left of x = 10.
    const auto is_red = [cloud](std::uint32_t i) { return cloud->points()[3 * i] < 10.0f; };
    // Counts the points by position, 80 columns of 160, so 12800. It can be called again later,
    // because hiding and deleting only mark points and leave their number and positions alone.
    const auto red_points = [&] {
        int n = 0;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            n += is_red(i);
        return n;
    };
    // The caller owns the copy. It is taken before any point is hidden or deleted, while the whole
    // red half is still selected.
    const std::unique_ptr<UnstructuredPointCloud> copy(scene->getNewCloudWithSelectedPoints());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(int(copy->getNumPoints()), red_points());
    EXPECT_EQ(copy->getColorNames(), QStringList { QStringLiteral("RGB") });
    // A red of 200 splits the two colours clearly, 230 against 20, so a single green point in the
    // copy would stop the test here.
    for (std::uint32_t i = 0; i < copy->getNumPoints(); ++i)
        ASSERT_GT(copy->findColor(QStringLiteral("RGB"))->rgb_mapping(i).r, 200) << i;

    zk::WorkspaceManager* manager = window->workspaceManager();
    zk::Command* hide = manager->findCommand(QStringLiteral("lum.ui.actions.selection.hide.points"));
    zk::Command* remove = manager->findCommand(QStringLiteral("lum.ui.actions.selection.delete.points"));
    ASSERT_NE(hide, nullptr);
    ASSERT_NE(remove, nullptr);
    EXPECT_NE(manager->menuBarAction(QStringLiteral("lum.ui.actions.selection.label.points")), nullptr);

    // Hidden: the red half leaves the view, the green one stays.
    hide->trigger();
    selection.clear_selection();
    // Hiding changes what the loader has to provide, so the red points may stay visible for some
    // frames; both conditions must hold in the same poll.
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        frame_after_update(view);
        return renderer->points_loader()->everything_loaded() && count_colours(frame_after_update(view)).red == 0;
    }));
    EXPECT_GT(count_colours(frame_after_update(view)).green, pixels / 50);
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        window->grab().save(QString::fromLocal8Bit(folder) + QStringLiteral("/main-window-hidden.png"));
    // Checks the points themselves as well as the picture: all 12800 red ones must carry the
    // hidden bit.
    int hidden = 0;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
        hidden += is_red(i) && (cloud->getPointStatus()[i].status & 0x400u) != 0;
    EXPECT_EQ(hidden, red_points());

    // The green half labelled, then deleted through the command: nothing is left to see.
    const int green = int(cloud->getNumPoints()) - red_points();
    selection.start_rect(QPoint(size.width() / 2, 0));
    selection.move_rect(QPoint(size.width(), size.height()));
    selection.end_rect();
    // Returns how many points were labelled. The right half must give exactly the green ones, and
    // the selection stays in place so that the delete command acts on the same points.
    EXPECT_EQ(int(scene->labelSelectedPoints(5, true, false)), green);
    remove->trigger();
    selection.clear_selection();
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        frame_after_update(view);
        const colour_count c = count_colours(frame_after_update(view));
        return renderer->points_loader()->everything_loaded() && c.green == 0 && c.red == 0;
    }));
    int labelled = 0, deleted = 0;
    for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i) {
        const bool isGreen = !is_red(i);
        // The label sits in the upper 16 bits of the status, so label 5 reads as 0x0005 there. It
        // is checked after the deletion, which shows that deleting does not wipe it.
        labelled += isGreen && (cloud->getPointStatus()[i].status >> 16) == 5u;
        // Deleted points keep their place in the arrays and are told by this bit, which is why the
        // loop can still visit all of them.
        deleted += isGreen && (cloud->getPointStatus()[i].status & 0x2u) != 0;
    }
    EXPECT_EQ(labelled, green);
    EXPECT_EQ(deleted, green);
    tree->closeProject();
    window->hide();
}

namespace {

// After giving freed heap pages back, so that allocator slack does not read as growth.
std::uint64_t resident_bytes()
{
    malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The second field is the resident set in pages, counted here as 4096 bytes each. If the file
    // cannot be read or has too few fields, the result is 0.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toULongLong() * 4096u : 0u;
}

// The comparison is generated from the members, so two readings are equal only if buffers,
// textures and g-buffers each match; a gain in one cannot hide a loss in another.
struct gpu_bytes
{
    std::uint64_t buffers, textures, gbuffers;
    bool operator==(const gpu_bytes&) const = default;
};

// These totals cover the whole process, including what the window itself holds. They mean
// something only when compared with an earlier reading from the same window.
gpu_bytes gpu_totals()
{
    return { zk::graphics::gl_buffer::tot_bytes_allocated(), zk::graphics::texture::tot_bytes_allocated(),
        zk::graphics::g_buffer::total_bytes_allocated() };
}

} // namespace

TEST(SceneViewTest, HundredProjectOpenCloseCyclesGiveEveryByteBack)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window, nullptr);
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("c/c.lum"));
    ASSERT_TRUE(tree->newProject(project).has_value());
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(
        tree->addModel(saved_two_colour_cloud(dir.filePath(QStringLiteral("in/square.rup")))));
    ASSERT_NE(item, nullptr);
    item->setCurrentColor(0);
    // A shape next to the cloud, so that each cycle also loads, draws and releases an item that is
    // not made of points.
    auto* sphere = new SphereShape(0.5);
    sphere->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(10, 20, 0.5))));
    ASSERT_NE(tree->addItem(sphere), nullptr);
    look_from(*window->cameraManager(), Eigen::Vector3d(10, 20, 6), Eigen::Vector3d(0, 0, -1));
    ASSERT_TRUE(tree->saveProject().has_value());
    // Closed before the first reading, so that the starting totals hold nothing of this project.
    tree->closeProject();

    // The size is set once and kept, so that buffers that follow the window's size do not change
    // the totals between cycles.
    window->resize(600, 500);
    window->show();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
    // One frame before the reading, so that what the view allocates when it first draws is already
    // part of the starting totals.
    frame_after_update(view);
    const gpu_bytes before = gpu_totals();
    std::uint64_t firstResident = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_TRUE(w5mw_test::ready_controller()->load_project(project).has_value());
        zk::graphics::gl_renderer* renderer = view->renderer();
        ASSERT_TRUE(w5mw_test::wait_until([&] {
            frame_after_update(view);
            return renderer->points_loader()->everything_loaded() && renderer->tot_points_loaded_in_gpu() == 160u * 160u;
        }));
        // Proves that the cloud was really drawn in this cycle. Without it, a project that loaded
        // nothing would also leave the totals unchanged.
        ASSERT_GT(count_colours(frame_after_update(view)).red, 100) << cycle;
        tree->closeProject();
        // Draws once with the project gone, so that the view has handled the removal before the
        // totals are read.
        frame_after_update(view);
        // Compared exactly and in each cycle, so the first one that leaves something behind is
        // named.
        EXPECT_EQ(gpu_totals(), before) << cycle;
        // Taken after the first cycle and not before it, so that caches filled once by the first
        // load do not count as growth.
        if (cycle == 0)
            firstResident = resident_bytes();
    }
    const std::uint64_t lastResident = resident_bytes();
    // Allows 5 percent over the other 99 cycles: from 400 MB the process may reach 420 MB. Process
    // memory is less exact than the GPU counters, so it is not compared for equality.
    EXPECT_LE(double(lastResident), 1.05 * double(firstResident)) << firstResident << " -> " << lastResident;
    window->hide();
}

TEST(SceneViewTest, HardwareReportAgreesWithGlxinfoAndLacksTheMemoryLinesOnLlvmpipe)
{
    HostMainWindow* window = w5mw_test::host_window();
    zk::graphics::gl_widget* view = window->glScene();
    window->show();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }));
    // Must exist before the report is made, since the messages checked below are logged while it
    // is put together.
    zk::test_support::log_capture logs;
    const QStringList report = view->get_hardware_report();
    // Stops the test if the report is too short, because the next lines read it by index.
    ASSERT_GE(report.size(), 8);
    // Cuts the label off by its length, so that the bare value can be compared with glxinfo, which
    // uses labels of its own.
    const QString vendor = report[0].mid(QStringLiteral("Vendor: ").size());
    const QString renderer = report[1].mid(QStringLiteral("Renderer: ").size());
    const QString version = report[2].mid(QStringLiteral("OpenGL version: ").size());
    EXPECT_TRUE(report[0].startsWith(QStringLiteral("Vendor: ")));
    EXPECT_TRUE(report.contains(QStringLiteral("OpenGL module: Desktop OpenGL")));
    const bool llvmpipe = renderer.contains(QStringLiteral("llvmpipe"));
    // Applies only to Mesa's software renderer: the report must leave out the memory lines, and
    // the log must say so. On other hardware nothing is demanded about them.
    if (llvmpipe) {
        EXPECT_FALSE(report.filter(QStringLiteral("GPU memory")).size() > 0) << report.join('\n').toStdString();
        EXPECT_TRUE(logs.contains(8, "Total GPU memory info not available"));
        EXPECT_TRUE(logs.contains(8, "Availabe GPU memory info not available"));
    }
    QProcess glxinfo;
    glxinfo.start(QStringLiteral("glxinfo"), { QStringLiteral("-B") });
    // Also true if the program could not be started or takes longer than 20 seconds. The checks
    // above have already run by then, so only the comparison is skipped.
    if (!glxinfo.waitForFinished(20000) || glxinfo.exitCode() != 0)
        GTEST_SKIP() << "glxinfo (mesa-utils) is not available";
    const QString text = QString::fromLocal8Bit(glxinfo.readAllStandardOutput());
    // Each value is searched for together with glxinfo's own label, so a match in some other line
    // does not count.
    EXPECT_TRUE(text.contains(QStringLiteral("OpenGL vendor string: ") + vendor)) << vendor.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("OpenGL renderer string: ") + renderer)) << renderer.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("OpenGL core profile version string: ") + version)) << version.toStdString();
    window->hide();
}
