// What the main window shows of the models a user adds: drawn at once, in their colours, framed, and
// reachable from the project tree and the Navigation menu.
#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/PropertyEditorWidget.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemView.h>

#include <zk_test_support/log_capture.hpp>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

const QColor kViewBackground(0x33, 0x33, 0x33);

// A block of n x n x n points, `side` units wide, centred on `centre`: red where x is below the
// centre, green above. Written as an ascii PLY with an intensity for each point.
QString write_coloured_ply(const QString& path, const Eigen::Vector3d& centre, double side, int n = 24)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray text = "ply\nformat ascii 1.0\nelement vertex " + QByteArray::number(n * n * n)
        + "\nproperty float x\nproperty float y\nproperty float z\n"
          "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty float intensity\nend_header\n";
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const Eigen::Vector3d p
                    = centre + side * (Eigen::Vector3d(i, j, k) / double(n - 1) - Eigen::Vector3d::Constant(0.5));
                const bool left = i < n / 2;
                text += QByteArray::number(p.x(), 'f', 4) + ' ' + QByteArray::number(p.y(), 'f', 4) + ' '
                    + QByteArray::number(p.z(), 'f', 4) + (left ? " 230 20 20 " : " 20 220 20 ")
                    + QByteArray::number(i) + '\n';
            }
    file.write(text);
    return path;
}

// The same block saved as a native cloud with its "Color" layer.
QString write_coloured_rup(const QString& path, const Eigen::Vector3d& centre, double side, int n = 24)
{
    UnstructuredPointCloud cloud;
    cloud.resize(std::uint32_t(n * n * n));
    auto* layer = new ColorType(QStringLiteral("Color"), QStringLiteral("3b"));
    layer->allocateData(std::uint32_t(n * n * n));
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    float* xyz = cloud.points();
    int q = 0;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i, ++q) {
                const Eigen::Vector3d p
                    = centre + side * (Eigen::Vector3d(i, j, k) / double(n - 1) - Eigen::Vector3d::Constant(0.5));
                for (int c = 0; c < 3; ++c)
                    xyz[3 * q + c] = float(p[c]);
                const bool left = i < n / 2;
                rgb[3 * q] = left ? 230 : 20;
                rgb[3 * q + 1] = left ? 20 : 220;
                rgb[3 * q + 2] = 20;
            }
    cloud.addColor(layer);
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    EXPECT_TRUE(cloud.save(true));
    return cloud.getFilePath();
}

struct view_colours
{
    int red = 0, green = 0, background = 0, other = 0;
};

view_colours count_view_colours(const QImage& image)
{
    view_colours c;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            auto near = [&p](int r, int g, int b) {
                return std::abs(p.red() - r) <= 14 && std::abs(p.green() - g) <= 14 && std::abs(p.blue() - b) <= 14;
            };
            if (near(230, 20, 20))
                ++c.red;
            else if (near(20, 220, 20))
                ++c.green;
            else if (p == kViewBackground)
                ++c.background;
            else
                ++c.other;
        }
    return c;
}

QImage mv_frame(zk::graphics::gl_widget* view)
{
    view->update();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return view->grabFramebuffer();
}

// Frames until the loader has put every chunk of every cloud on the GPU, then the frame after that.
QImage mv_settled_frame(zk::graphics::gl_widget* view)
{
    zk::graphics::gl_renderer* renderer = view->renderer();
    EXPECT_TRUE(w5mw_test::wait_until([&] {
        mv_frame(view);
        return renderer->points_loader()->everything_loaded();
    }));
    return mv_frame(view);
}

void mv_screenshot(HostMainWindow* window, const char* name)
{
    if (const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR"); !folder.isEmpty())
        window->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name));
}

Eigen::Vector3d mv_camera_position(const zk::graphics::camera_manager& camera)
{
    const Camera* c = camera.get_camera();
    return c->getGlobalReference().getGlobalCoordinates(c->getCameraView().getLocalOrigin());
}

HostMainWindow* mv_shown_window()
{
    HostMainWindow* window = w5mw_test::host_window();
    window->resize(900, 700);
    window->show();
    EXPECT_TRUE(w5mw_test::wait_until([&] { return window->glScene()->isVisible() && window->glScene()->gl_ready(); }));
    return window;
}

zk::Command* window_command_of(const char* id)
{
    return w5mw_test::ready_controller()->workspaceManager()->findCommand(QString::fromLatin1(id));
}

// Opens the tree's context menu on the item's row as a right click does, and hands the shown menu to
// `use` (which may trigger one of its actions) before it closes.
void mv_context_menu(TreeItemView* view, TreeItem* item, const std::function<void(QMenu*)>& use)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    tree->setItemSelection(item);
    const QRect row = view->visualRect(tree->indexOf(item));
    ASSERT_TRUE(row.isValid());
    bool seen = false;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMenu* menu = nullptr;
        for (QMenu* m : view->findChildren<QMenu*>())
            if (m->isVisible())
                menu = m;
        if (!menu) {
            // Given up: nothing may stay open that waits for a user.
            if (++ticks > 500) {
                poll.stop();
                if (QWidget* popup = QApplication::activePopupWidget())
                    popup->close();
            }
            return;
        }
        poll.stop();
        seen = true;
        use(menu);
        menu->close();
    });
    poll.start(10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, row.center(), view->viewport()->mapToGlobal(row.center()));
    QCoreApplication::sendEvent(view->viewport(), &event);
    EXPECT_TRUE(seen) << "no context menu was shown";
}

QAction* mv_action_named(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

} // namespace

// A coloured cloud added through "Add model files" shows at once in its colours and fills the view,
// wherever the camera was: a PLY through its reader and a native cloud alike.
TEST(ModelViewTest, AnAddedColouredCloudIsDrawnAtOnceInItsColoursAndFramed)
{
    HostMainWindow* window = mv_shown_window();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    ProjectCommands* pc = w5mw_test::ready_controller()->projectCommands();
    const struct
    {
        const char* kind;
        std::function<QString(const QString&)> write;
    } rows[] = {
        { "ply", [](const QString& d) { return write_coloured_ply(d + "/block.ply", { -40, 30, -5 }, 4.0); } },
        { "rup", [](const QString& d) { return write_coloured_rup(d + "/block.rup", { -40, 30, -5 }, 4.0); } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        QTemporaryDir dir;
        ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
        const QString file = r.write(dir.path());
        ASSERT_TRUE(pc->addModelFiles({ file }).isEmpty());
        auto* item = tree->root()->findChild<UnstructuredPointCloudItem*>();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getUpc()->getStatus(), Model::Loaded);
        // An imported file that names nothing gives its own name.
        if (QLatin1String(r.kind) == QLatin1String("ply"))
            EXPECT_EQ(item->name(), QStringLiteral("block"));
        ASSERT_NE(item->getCurrentColorType(), nullptr);
        EXPECT_EQ(item->getCurrentColorType()->getColorName(), QStringLiteral("Color"));

        const QImage seen = mv_settled_frame(view);
        mv_screenshot(window, "added-cloud.png");
        const view_colours c = count_view_colours(seen);
        const int pixels = seen.width() * seen.height();
        // Framed: the block covers a good share of the view, in both of its colours.
        EXPECT_GT(c.red, pixels / 40) << c.red << " red of " << pixels;
        EXPECT_GT(c.green, pixels / 40) << c.green << " green of " << pixels;
        EXPECT_LT(c.other, (c.red + c.green) / 4) << "points drawn without their colours";
        tree->closeProject();
    }
}

// Checking a model that is not loaded draws it, and loading it through the command does too.
TEST(ModelViewTest, ACheckedOrLoadedModelIsDrawn)
{
    HostMainWindow* window = mv_shown_window();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("c/c.lum"))).has_value());
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(
        tree->addModel(write_coloured_rup(dir.filePath(QStringLiteral("in/block.rup")), { 5, 5, 5 }, 4.0)));
    ASSERT_NE(item, nullptr);
    item->setCurrentColor(0);
    w5mw_test::ready_controller()->modelCommands()->entityGoTo(item);
    item->setCheckState(Qt::Unchecked);
    item->unload();
    ASSERT_NE(item->getUpc()->getStatus(), Model::Loaded);
    const int pixels = view->width() * view->height();
    EXPECT_EQ(count_view_colours(mv_settled_frame(view)).red, 0);

    item->setCheckState(Qt::Checked);
    EXPECT_EQ(item->getUpc()->getStatus(), Model::Loaded);
    EXPECT_GT(count_view_colours(mv_settled_frame(view)).red, pixels / 40);

    w5mw_test::ready_controller()->modelCommands()->unloadModel(item);
    EXPECT_EQ(count_view_colours(mv_settled_frame(view)).red, 0);
    ASSERT_TRUE(w5mw_test::ready_controller()->modelCommands()->loadModel(item));
    EXPECT_GT(count_view_colours(mv_settled_frame(view)).red, pixels / 40);
    tree->closeProject();
}

// The Properties panel lets the user pick the colour layer and the point size, and the view follows.
TEST(ModelViewTest, PropertiesChooseTheColourLayerAndThePointSizeTheViewDraws)
{
    HostMainWindow* window = mv_shown_window();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("q/q.lum"))).has_value());
    // Sparse: 6 x 6 x 6 points over a block, so that single points stay apart on the screen.
    ASSERT_TRUE(w5mw_test::ready_controller()
                    ->projectCommands()
                    ->addModelFiles({ write_coloured_ply(dir.filePath(QStringLiteral("sparse.ply")), { 0, 0, 0 }, 4.0, 6) })
                    .isEmpty());
    auto* item = tree->root()->findChild<UnstructuredPointCloudItem*>();
    ASSERT_NE(item, nullptr);
    tree->setItemSelection(item);
    PropertyEditorWidget* properties = window->propertyEditor();
    ASSERT_EQ(properties->item(), item);
    auto* layers = properties->findChild<QComboBox*>(QStringLiteral("colourLayer"));
    auto* size = properties->findChild<QSpinBox*>(QStringLiteral("pointSize"));
    ASSERT_NE(layers, nullptr);
    ASSERT_NE(size, nullptr);
    EXPECT_TRUE(layers->isVisibleTo(properties));
    QStringList offered;
    for (int i = 0; i < layers->count(); ++i)
        offered << layers->itemText(i);
    EXPECT_EQ(offered, (QStringList { QStringLiteral("None"), QStringLiteral("Color"), QStringLiteral("intensity") }));
    EXPECT_EQ(layers->currentText(), QStringLiteral("Color"));
    EXPECT_EQ(size->value(), item->getPointSize());

    // The points' own colours (the frame also holds the selection's box and the pivot's axes).
    const auto coloured = [](const view_colours& c) { return c.red + c.green; };
    size->setValue(1);
    EXPECT_EQ(item->getPointSize(), 1);
    const view_colours small = count_view_colours(mv_settled_frame(view));
    size->setValue(7);
    EXPECT_EQ(item->getPointSize(), 7);
    const view_colours large = count_view_colours(mv_settled_frame(view));
    mv_screenshot(window, "point-size-7.png");
    ASSERT_GT(coloured(small), 0);
    // 7 x 7 pixels a point instead of one; overlaps and the frame's edge take a little.
    EXPECT_GT(coloured(large), 20 * coloured(small)) << coloured(small) << " -> " << coloured(large);

    // No layer: the points lose their colours; the layer again: back.
    layers->setCurrentIndex(0);
    EXPECT_EQ(item->getCurrentColor(), -1);
    const view_colours plain = count_view_colours(mv_settled_frame(view));
    mv_screenshot(window, "no-colour-layer.png");
    EXPECT_EQ(coloured(plain), 0);
    EXPECT_GT(plain.other - large.other, coloured(large) / 2);
    layers->setCurrentIndex(1);
    EXPECT_EQ(item->getCurrentColor(), 0);
    const view_colours again = count_view_colours(mv_settled_frame(view));
    EXPECT_GT(again.red, 0);
    EXPECT_GT(again.green, 0);

    // The panel shows what the item holds after a change made elsewhere.
    item->setPointSize(3);
    EXPECT_EQ(size->value(), 3);
    tree->closeProject();
}

// The colour choice lists the layers that can colour points, by the cloud's own indices; a model that
// is no cloud has no point settings.
TEST(ModelViewTest, PropertiesOfferTheLayersThatColourPointsAndOnlyForClouds)
{
    HostMainWindow* window = mv_shown_window();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("l/l.lum"))).has_value());
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(4);
    for (const auto& [name, type] : { std::pair { "Color", "3b" }, { "Inclination", "3f" }, { "Radius", "1f" },
             { "Intensity", "1f" } }) {
        auto* layer = new ColorType(QString::fromLatin1(name), QString::fromLatin1(type));
        layer->allocateData(4);
        cloud->addColor(layer);
    }
    cloud->computeBoundingBox();
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(tree->addItem(cloud));
    ASSERT_NE(item, nullptr);
    item->setCurrentColor(3);
    auto* meshItem = tree->addItem(new TriangleMeshes);
    ASSERT_NE(qobject_cast<ModelItem*>(meshItem), nullptr);

    PropertyEditorWidget* properties = window->propertyEditor();
    auto* layers = properties->findChild<QComboBox*>(QStringLiteral("colourLayer"));
    auto* size = properties->findChild<QSpinBox*>(QStringLiteral("pointSize"));
    ASSERT_NE(layers, nullptr);
    ASSERT_NE(size, nullptr);
    tree->setItemSelection(item);
    QStringList offered;
    for (int i = 0; i < layers->count(); ++i)
        offered << layers->itemText(i);
    EXPECT_EQ(offered, (QStringList { QStringLiteral("None"), QStringLiteral("Color"), QStringLiteral("Intensity") }));
    EXPECT_EQ(layers->currentText(), QStringLiteral("Intensity"));
    layers->setCurrentIndex(1);
    EXPECT_EQ(item->getCurrentColor(), 0);
    layers->setCurrentIndex(0);
    EXPECT_EQ(item->getCurrentColor(), -1);

    tree->setItemSelection(meshItem);
    EXPECT_FALSE(layers->isVisibleTo(properties));
    EXPECT_FALSE(size->isVisibleTo(properties));
    tree->setItemSelection(item);
    EXPECT_TRUE(size->isVisibleTo(properties));
    tree->closeProject();
}

// "Go to" sits in the Navigation menu and the viewer's tool bar and frames the selected item; a
// double-click in the tree does the same; the tree's menu goes to, loads and unloads items.
TEST(ModelViewTest, GoToFramesTheSelectedItemFromTheMenuTheTreeAndItsContextMenu)
{
    HostMainWindow* window = mv_shown_window();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("g/g.lum"))).has_value());
    // Two blocks far apart: the red half of one and the green half of the other.
    ProjectCommands* pc = w5mw_test::ready_controller()->projectCommands();
    ASSERT_TRUE(pc->addModelFiles({ write_coloured_rup(dir.filePath(QStringLiteral("a.rup")), { 0, 0, 0 }, 4.0) }).isEmpty());
    ASSERT_TRUE(pc->addModelFiles({ write_coloured_rup(dir.filePath(QStringLiteral("b.rup")), { 300, 0, 0 }, 4.0) }).isEmpty());
    const QList<UnstructuredPointCloudItem*> clouds = tree->root()->findChildren<UnstructuredPointCloudItem*>();
    ASSERT_EQ(clouds.size(), 2);
    UnstructuredPointCloudItem* a = clouds[0]->getUpc()->getFilePath().endsWith("a.rup") ? clouds[0] : clouds[1];
    UnstructuredPointCloudItem* b = a == clouds[0] ? clouds[1] : clouds[0];
    const int pixels = view->width() * view->height();
    const auto covered = [&](const view_colours& c) { return c.red + c.green > pixels / 40; };
    zk::graphics::camera_manager* camera = window->cameraManager();
    // The first model framed the view; the second did not move it.
    EXPECT_LT((mv_camera_position(*camera) - Eigen::Vector3d(0, 0, 0)).norm(), 60.0);
    EXPECT_TRUE(covered(count_view_colours(mv_settled_frame(view))));

    zk::Command* goTo = window_command_of("lum.ui.actions.navigation.goto");
    ASSERT_NE(goTo, nullptr);
    EXPECT_TRUE(window->categoryMenu(QStringLiteral("lum.ui.action.category.navigation"))->actions().contains(goTo->action()));
    ASSERT_NE(window->toolbox(QStringLiteral("lum.ui.toolbox.viewer")), nullptr);
    EXPECT_TRUE(window->toolbox(QStringLiteral("lum.ui.toolbox.viewer"))->actions().contains(goTo->action()));

    const struct
    {
        const char* how;
        UnstructuredPointCloudItem* target;
        std::function<void(UnstructuredPointCloudItem*)> go;
    } rows[] = {
        { "Navigation menu", b,
            [&](UnstructuredPointCloudItem* item) {
                tree->setItemSelection(item);
                goTo->action()->trigger();
            } },
        { "double-click in the tree", a,
            [&](UnstructuredPointCloudItem* item) {
                TreeItemView* treeView = window->projectTreeView();
                const QRect row = treeView->visualRect(tree->indexOf(item));
                ASSERT_TRUE(row.isValid());
                QSignalSpy activated(treeView, &TreeItemView::itemActivated);
                // What a user's double-click brings: a press and release, then the double-click.
                QTest::mouseClick(treeView->viewport(), Qt::LeftButton, {}, row.center());
                QTest::mouseDClick(treeView->viewport(), Qt::LeftButton, {}, row.center());
                EXPECT_EQ(activated.count(), 1);
            } },
        { "tree's context menu", b,
            [&](UnstructuredPointCloudItem* item) {
                mv_context_menu(window->projectTreeView(), item, [](QMenu* menu) {
                    QAction* entry = mv_action_named(menu, QStringLiteral("Go to"));
                    ASSERT_NE(entry, nullptr);
                    EXPECT_TRUE(entry->isEnabled());
                    entry->trigger();
                });
            } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        r.go(r.target);
        const Eigen::Vector3d centre = r.target->getEntity()->getGlobalBoundingBox().center();
        EXPECT_LT((mv_camera_position(*camera) - centre).norm(), 60.0);
        EXPECT_TRUE(covered(count_view_colours(mv_settled_frame(view))));
    }

    // Unload and Load from the tree's menu, each offered only when it applies.
    mv_context_menu(window->projectTreeView(), b, [](QMenu* menu) {
        ASSERT_NE(mv_action_named(menu, QStringLiteral("Load")), nullptr);
        EXPECT_FALSE(mv_action_named(menu, QStringLiteral("Load"))->isEnabled());
        QAction* unload = mv_action_named(menu, QStringLiteral("Unload"));
        ASSERT_NE(unload, nullptr);
        EXPECT_TRUE(unload->isEnabled());
        unload->trigger();
    });
    EXPECT_NE(b->getUpc()->getStatus(), Model::Loaded);
    EXPECT_FALSE(covered(count_view_colours(mv_settled_frame(view))));
    mv_context_menu(window->projectTreeView(), b, [](QMenu* menu) {
        EXPECT_FALSE(mv_action_named(menu, QStringLiteral("Unload"))->isEnabled());
        QAction* load = mv_action_named(menu, QStringLiteral("Load"));
        ASSERT_TRUE(load->isEnabled());
        load->trigger();
    });
    EXPECT_EQ(b->getUpc()->getStatus(), Model::Loaded);
    EXPECT_TRUE(covered(count_view_colours(mv_settled_frame(view))));

    // A camera of the project: its menu looks through it; a cloud's menu does not offer that.
    auto* shot = new PerspectiveCamera;
    shot->setName(QStringLiteral("Shot"));
    shot->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(0, -30, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1)));
    TreeItem* shotItem = tree->addItem(shot);
    ASSERT_NE(qobject_cast<CameraItem*>(shotItem), nullptr);
    mv_context_menu(window->projectTreeView(), a, [](QMenu* menu) {
        QAction* through = mv_action_named(menu, QStringLiteral("View through this camera"));
        ASSERT_NE(through, nullptr);
        EXPECT_FALSE(through->isEnabled());
    });
    mv_context_menu(window->projectTreeView(), shotItem, [](QMenu* menu) {
        QAction* through = mv_action_named(menu, QStringLiteral("View through this camera"));
        ASSERT_NE(through, nullptr);
        EXPECT_TRUE(through->isEnabled());
        through->trigger();
    });
    EXPECT_LT((mv_camera_position(*camera) - Eigen::Vector3d(0, -30, 0)).norm(), 1e-6);
    // Looking along +y at the first block: its red half on the left, green on the right.
    const QImage seen = mv_settled_frame(view);
    mv_screenshot(window, "through-camera.png");
    const view_colours c = count_view_colours(seen);
    EXPECT_GT(c.red, 0);
    EXPECT_GT(c.green, 0);
    tree->closeProject();
}

// A new project starts with a fresh view camera, an opened one with the camera it was saved with,
// and an opened project is not modified: nothing asks to save it.
TEST(ModelViewTest, TheCameraIsTheProjectsOwnAndAnOpenedProjectIsUnmodified)
{
    HostMainWindow* window = mv_shown_window();
    zk::graphics::gl_widget* view = window->glScene();
    TreeItemModel* tree = w5mw_test::project_tree();
    zk::graphics::camera_manager* camera = window->cameraManager();
    QTemporaryDir dir;

    // What a view shows when the program has just started.
    const zk::graphics::camera_manager newView;
    const Eigen::Vector3d fresh = mv_camera_position(newView);
    const Eigen::Matrix3d freshTurn = newView.get_camera()->getCameraView().getLocalViewMatrix().linear();
    ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("fresh/fresh.lum"))).has_value());
    EXPECT_LT((mv_camera_position(*camera) - fresh).norm(), 1e-6);

    // A project with a far cloud, saved looking away from it.
    const QString project = dir.filePath(QStringLiteral("s/s.lum"));
    ASSERT_TRUE(tree->newProject(project).has_value());
    ASSERT_TRUE(w5mw_test::ready_controller()
                    ->projectCommands()
                    ->addModelFiles({ write_coloured_rup(dir.filePath(QStringLiteral("far.rup")), { 500, 500, 0 }, 4.0) })
                    .isEmpty());
    EXPECT_GT((mv_camera_position(*camera) - fresh).norm(), 100.0);
    camera->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(500, 480, 0), Eigen::Vector3d(0, -1, 0), Eigen::Vector3d(0, 0, 1)));
    const Eigen::Vector3d saved = mv_camera_position(*camera);
    ASSERT_TRUE(tree->saveProject().has_value());

    const struct
    {
        const char* step;
        std::function<void()> run;
    } resets[] = {
        { "new project", [&] { ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("n/n.lum"))).has_value()); } },
        { "close", [&] { tree->closeProject(); } },
    };
    for (const auto& r : resets) {
        SCOPED_TRACE(r.step);
        ASSERT_TRUE(w5mw_test::ready_controller()->load_project(project).has_value());
        EXPECT_LT((mv_camera_position(*camera) - saved).norm(), 1e-6);
        r.run();
        EXPECT_LT((mv_camera_position(*camera) - fresh).norm(), 1e-6);
        EXPECT_TRUE(camera->get_camera()->getCameraView().getLocalViewMatrix().linear().isApprox(freshTurn, 1e-9));
    }

    // Reopened: its saved camera, looking away, is kept although its cloud is loaded for the view; the
    // project is as saved, so neither the title nor Open, New or Quit ask about changes.
    zk::test_support::log_capture log;
    ASSERT_TRUE(w5mw_test::ready_controller()->load_project(project).has_value());
    auto* cloud = tree->root()->findChild<UnstructuredPointCloudItem*>();
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getUpc()->getStatus(), Model::Loaded);
    EXPECT_LT((mv_camera_position(*camera) - saved).norm(), 1e-6);
    const view_colours away = count_view_colours(mv_settled_frame(view));
    EXPECT_EQ(away.red + away.green, 0);
    EXPECT_FALSE(tree->isProjectModified());
    EXPECT_FALSE(window->isWindowModified());
    EXPECT_EQ(w5mw_test::ready_controller()->projectCommands()->maybeSave(), ProjectCommands::SavedBefore);
    EXPECT_FALSE(log.contains(8, "The project has been modified"));
    tree->closeProject();
}
