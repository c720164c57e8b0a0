// The tag georeferencing dialog on the host's real 3D view: a survey cloud placed away from the origin
// with three targets, a second visible cloud and a hidden one. The dialog is opened by its command, as
// the user does, and driven through its own widgets and the view's mouse events.
#include "AmbrelPlugin.h"
#include "DistanceMaskSlider.h"
#include "GeoreferenceAmbrelAction.h"
#include "GeoreferenceAmbrelTags.h"
#include "TargetDistanceMask.h"
#include "dialog_driver.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/preview_overlays.hpp>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QColorDialog>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <numbers>
#include <random>

using zk::graphics::manipulator_3d;

namespace {

// Point k stands in column k % 61 and row k / 61. The grid holds 61 * 61 = 3721 points, so extra
// points begin at index 3721.
constexpr int kGeorefGridSide = 61; // points along x and y, 0.1 m apart, local -3 .. 3
const Eigen::Vector3d kGeorefCloudOffset(100.0, 200.0, 5.0); // where the cloud's local origin lies

// The plug-in of the host's controller, its commands registered once for the program.
struct georef_host
{
    // Runs once, from the first test that asks for the host. An existing controller is reused, and
    // its windows are built only if there is no main window yet.
    georef_host()
    {
        controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
        if (!controller->mainWindow(0))
            controller->initAll();
        window = qobject_cast<HostMainWindow*>(controller->mainWindow(0));
        manager = controller->workspaceManager();
        plugin = std::make_unique<AmbrelPlugin>();
        plugin->setWorkspaceManager(manager);
        // The tests later find the command by its identifier in this same manager, so the
        // registration has to be done before any scene is built.
        plugin->initCommands(manager);
    }
    Lum3Controller* controller = nullptr;
    HostMainWindow* window = nullptr;
    zk::WorkspaceManager* manager = nullptr;
    // Owned here and alive until the program ends. The three pointers above are only borrowed from
    // the controller and are not deleted by this struct.
    std::unique_ptr<AmbrelPlugin> plugin;
};

georef_host& georef_test_host()
{
    // A function-local static is built at the first call, inside a running test, and not during
    // static initialisation, when there would be no application object to build windows with.
    static georef_host h;
    return h;
}

// The pool's contexts are given back while the display is still open: its own static would delete
// them after the connection to the X server has gone.
class georef_gl_contexts_release : public ::testing::Environment
{
public:
    // gtest calls this after the last test and before RUN_ALL_TESTS returns, which is earlier than
    // the destruction of statics.
    void TearDown() override { zk::graphics::gl_context_pool::instance().clear(); }
};
// The pointer serves only to run the registration during static initialisation. gtest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] const auto* const georef_gl_contexts_environment
    = ::testing::AddGlobalTestEnvironment(new georef_gl_contexts_release);

// A flat cloud of kGridSide² points in its local plane z = 0, placed at kGeorefCloudOffset, with the named
// targets at local positions and the points hidden whose index is listed.
QString georef_save_cloud(const QString& path,
    const std::vector<std::pair<QString, Eigen::Vector3d>>& targets,
    const std::vector<std::uint32_t>& hidden = {}, const std::vector<Eigen::Vector3f>& extra = {})
{
    UnstructuredPointCloud cloud;
    // The extra points count as ordinary points: the colour loop below covers them too, and their
    // indices follow those of the grid.
    const std::uint32_t n = kGeorefGridSide * kGeorefGridSide + static_cast<std::uint32_t>(extra.size());
    cloud.resize(n);
    float* xyz = cloud.points();
    for (int j = 0; j < kGeorefGridSide; ++j)
        for (int i = 0; i < kGeorefGridSide; ++i) {
            // Rows run along x. For i = 40 and j = 40 the index is 40 + 40 * 61 = 2480 and the
            // position (1, 1, 0), which is where the scene puts T1.
            const int k = i + j * kGeorefGridSide;
            xyz[3 * k] = -3.0f + 0.1f * float(i);
            xyz[3 * k + 1] = -3.0f + 0.1f * float(j);
            xyz[3 * k + 2] = 0.0f;
        }
    for (std::size_t e = 0; e < extra.size(); ++e)
        for (int a = 0; a < 3; ++a)
            xyz[3 * (kGeorefGridSide * kGeorefGridSide + e) + a] = extra[e][a];
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(n);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    // Each point gets the same colour, which georef_cloud_drawn_near later looks for in the
    // rendered frame. A change here has to be made there as well.
    for (std::uint32_t k = 0; k < n; ++k) {
        rgb[3 * k] = 230;
        rgb[3 * k + 1] = 200;
        rgb[3 * k + 2] = 40;
    }
    cloud.addColor(layer);
    // The bit is added with OR, so whatever else the status word holds is kept. An index in the
    // list must be below n.
    for (std::uint32_t i : hidden)
        cloud.getPointStatus()[i].status |= Ambrel::TargetDistanceMask::hiddenBit;
    // The offset goes into the cloud's pose and not into the coordinates. The points stay small
    // numbers that a float holds well, and local (1, 1, 0) stands for global (101, 201, 5).
    Eigen::Affine3d place = Eigen::Affine3d::Identity();
    place.translation() = kGeorefCloudOffset;
    cloud.setModelView(zk::Pose(place));
    for (const auto& [name, position] : targets) {
        auto target = std::make_shared<Model::TargetPoint>();
        target->name = name;
        target->position = position;
        cloud.targets().push_back(target);
    }
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    // A failed save is reported without leaving the function: gtest's ASSERT macros return void
    // and cannot be used in a function that returns a value.
    EXPECT_TRUE(cloud.save(true));
    // Only the path is handed on. The cloud object ends here, and the scene adds the model from
    // the file.
    return cloud.getFilePath();
}

// update() merely schedules a repaint. The rounds of event handling, each up to 20 ms, let it and
// other queued work run before the frame is grabbed.
QImage georef_next_frame(zk::graphics::gl_widget* view)
{
    view->update();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return view->grabFramebuffer();
}

const Eigen::Vector3d kGeorefSphereCentre(1.0, 1.0, 0.4); // local
// Half of 0.145, the dialog's default diameter, so a fit constrained to the default has exactly
// the right radius.
constexpr double kGeorefSphereRadius = 0.0725;

// Two points at and just past 0.5 m from T1, then, with sphere, the sphere target's points.
std::vector<Eigen::Vector3f> georef_extra_points(bool withSphere)
{
    // T1 is at (1, 1, 0). The first point is exactly 0.5 m away, as 1.5 has an exact float value.
    // Floats near 1.5 are about 1.2e-7 apart, so the 1e-6 added to the second point survives the
    // rounding and puts it just outside.
    std::vector<Eigen::Vector3f> extra { Eigen::Vector3f(1.5f, 1.0f, 0.0f),
        Eigen::Vector3f(1.0f, 1.0f + 0.5f + 1e-6f, 0.0f) };
    // The fixed seed makes the noise the same from run to run, so the tolerances of the fit do not
    // depend on luck.
    std::mt19937 rng(16141);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // The limit of 1502 is the two points above plus 1500 on the sphere. Without the sphere the
    // loop does not run at all.
    while (withSphere && extra.size() < 1502) {
        // A normalised vector of three independent Gaussian values is spread evenly over all
        // directions, so the points do not crowd at a pole.
        const Eigen::Vector3d d = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
        // Directions pointing down or almost sideways are dropped and drawn again, which leaves
        // the cap that a scanner above would see.
        if (d.z() > 0.05)
            extra.push_back(
                (kGeorefSphereCentre + d * (kGeorefSphereRadius + 0.001 * gauss(rng))).cast<float>());
    }
    return extra;
}

// Some pixel of the 5 x 5 window around the point shows a cloud point (its colour).
bool georef_cloud_drawn_near(const QImage& frame, const QPoint& at)
{
    // The window allows for points drawn a pixel or two away from the computed position. The given
    // point has to lie at least two pixels inside the frame.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const QColor c = frame.pixelColor(at + QPoint(dx, dy));
            // The bounds surround the stored colour (230, 200, 40) with room for blending at the
            // edge of a point. The low limit on blue keeps white and grey pixels out.
            if (std::abs(c.red() - 230) < 30 && std::abs(c.green() - 200) < 30 && c.blue() < 90)
                return true;
        }
    return false;
}

// The survey cloud with targets T1..T3, a second visible cloud and a hidden one, in a new project
// shown by the host's window; the survey cloud is selected.
struct georef_scene
{
    // With sphere, the survey also holds a sphere target of radius 0.0725 m above T1 (the half seen from
    // above, 1 mm of radial noise).
    explicit georef_scene(bool withSphere = false)
    {
        // The window and the manager are shared by the tests of the program, while the project and
        // its files belong to this scene. The destructor therefore has to undo what is changed on
        // the shared objects.
        georef_host& h = georef_test_host();
        window = h.window;
        manager = h.manager;
        tree = manager->projectHierarchy();
        // The checks in this constructor are EXPECT, since a constructor cannot use gtest's
        // ASSERT. A failed step is reported, and the construction goes on.
        EXPECT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
        zk_application::instance()->setCurrentProject(dir.filePath(QStringLiteral("p/p.lum")));
        // Hidden before any dialog opens: indices 0 and 1 at (-3, -3) and (-2.9, -3), and 3720 at
        // (3, 3). They have to stay hidden through each mask and each reset, which is why the mask
        // test counts n - 3 visible points.
        const std::vector<std::uint32_t> preHidden { 0, 1,
            kGeorefGridSide * kGeorefGridSide - 1 }; // corners, far away
        survey = qobject_cast<UnstructuredPointCloudItem*>(
            tree->addModel(georef_save_cloud(dir.filePath(QStringLiteral("in/survey.rup")),
                { { QStringLiteral("T1"), Eigen::Vector3d(1.0, 1.0, 0.0) },
                    { QStringLiteral("T2"), Eigen::Vector3d(-2.0, 0.5, 0.0) },
                    { QStringLiteral("T3"), Eigen::Vector3d(0.0, -1.5, 0.0) } },
                preHidden, georef_extra_points(withSphere))));
        // The second and third clouds have the same grid at the same place as the survey. If the
        // dialog left one of them shown, a pick could hit it instead of the survey.
        other = qobject_cast<UnstructuredPointCloudItem*>(
            tree->addModel(georef_save_cloud(dir.filePath(QStringLiteral("in/other.rup")), {})));
        hiddenCloud = qobject_cast<UnstructuredPointCloudItem*>(
            tree->addModel(georef_save_cloud(dir.filePath(QStringLiteral("in/hidden.rup")), {})));
        EXPECT_TRUE(survey && other && hiddenCloud);
        survey->updateTargetItems(true, Qt::Checked);
        // A cloud that is already loaded is left alone; for the others the load has to succeed,
        // because the tests read points and statuses directly from memory.
        for (auto* item : { survey, other, hiddenCloud })
            if (item->getUpc()->getStatus() != Model::Loaded)
                EXPECT_TRUE(h.controller->modelCommands()->loadModel(item));
        // Layer 0 is the single colour layer written by georef_save_cloud. The pixel checks depend
        // on the clouds being drawn in it.
        for (auto* item : { survey, other, hiddenCloud })
            item->setCurrentColor(0);
        survey->setCheckState(Qt::Checked);
        other->setCheckState(Qt::Checked);
        // One other cloud is shown and one is not, so a test can tell restoring the earlier state
        // from simply showing everything.
        hiddenCloud->setCheckState(Qt::Unchecked);
        window->resize(1000, 760);
        window->show();
        view = window->glScene();
        // Picks and overlays need a live GL context, so the scene waits up to 20 seconds for the
        // view to be visible and ready.
        EXPECT_TRUE(zkw_test::wait_until([&] { return view->isVisible() && view->gl_ready(); }, 20000));
        // The command works on the current selection, so the survey has to be selected before
        // open() runs it.
        manager->projectSelectionModel()->setSelectedItems({ survey });
        command = qobject_cast<GeoreferenceAmbrelAction*>(
            manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.georeferencing")));
    }
    // The order matters: first the dialog is closed and deleted while the items it works on still
    // exist, then the shared view gets its navigation back, and last the project is closed. The
    // temporary folder is a member and goes after this body, once the project is closed.
    ~georef_scene()
    {
        if (dialog)
            dialog->close();
        // The dialog deletes itself through a deferred deletion. Sending that event here carries
        // it out now, not at some later turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window->glScene()->manipulator()->set_interaction_style(manipulator_3d::pivot_manipulator, true);
        window->glScene()->manipulator()->set_double_click_sensitive(true);
        tree->closeProject();
        zk_application::instance()->setCurrentProject(QString());
        window->hide();
    }

    // Runs the command as the user would and keeps the resulting dialog. A failure is recorded and
    // null returned, so the tests put ASSERT_NE around the call before using any widget.
    GeoreferenceAmbrelTags* open()
    {
        EXPECT_NE(command, nullptr);
        command->run();
        dialog = qobject_cast<GeoreferenceAmbrelTags*>(command->dialog());
        EXPECT_NE(dialog.data(), nullptr);
        if (dialog)
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.data()));
        return dialog.data();
    }

    AmbrelPlugin* plugin() const { return georef_test_host().plugin.get(); }

    // Finds a widget of the open dialog by its object name. A missing one is reported under that
    // name, and null is returned all the same.
    template<class Widget> Widget* child(const char* name) const
    {
        auto* w = dialog ? dialog->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QTableWidget* table() const { return child<QTableWidget>("tagsTable"); }
    // Column 5 holds a container widget with both the mask's check box and its slider, so each is
    // looked up by type inside the cell.
    QCheckBox* maskBox(int row) const { return table()->cellWidget(row, 5)->findChild<QCheckBox*>(); }
    DistanceMaskSlider* slider(int row) const
    {
        return table()->cellWidget(row, 5)->findChild<DistanceMaskSlider*>();
    }
    W5TargetItem* target(int i) const { return survey->targetList().at(i); }

    std::uint32_t status(std::uint32_t i) const { return survey->getUpc()->getPointStatus()[i].status; }
    // Tests the hidden bit alone, whereas status() gives the whole word including the label bits.
    bool hidden(std::uint32_t i) const { return status(i) & Ambrel::TargetDistanceMask::hiddenBit; }

    // The saved description of the survey cloud, read anew.
    std::unique_ptr<UnstructuredPointCloud> reread() const
    {
        // A fresh object read from the file shows what was really saved; the survey's own cloud in
        // memory would carry a change even if the save had been left out.
        auto copy = std::make_unique<UnstructuredPointCloud>();
        copy->setFilePath(survey->getUpc()->getFilePath());
        EXPECT_TRUE(copy->loadXML());
        return copy;
    }

    // Holds the project and the three cloud files of this scene, so tests do not see each other's
    // files.
    QTemporaryDir dir;
    HostMainWindow* window = nullptr;
    zk::WorkspaceManager* manager = nullptr;
    TreeItemModel* tree = nullptr;
    zk::graphics::gl_widget* view = nullptr;
    UnstructuredPointCloudItem* survey = nullptr;
    UnstructuredPointCloudItem* other = nullptr;
    UnstructuredPointCloudItem* hiddenCloud = nullptr;
    GeoreferenceAmbrelAction* command = nullptr;
    // Becomes null by itself once the dialog is deleted. The tests use this to prove that closing
    // really destroys it, and the destructor to skip a dialog already gone.
    QPointer<GeoreferenceAmbrelTags> dialog;
};

const Model::TargetPoint* georef_named_target(const UnstructuredPointCloud& cloud, const QString& name)
{
    for (const auto& t : cloud.targets())
        if (t->name == name)
            return t.get();
    return nullptr;
}

} // namespace

TEST(GeoreferenceTagsDialogTest, TheCommandSitsBetweenTheReferenceMapAndTheSurveyEditorAndNeedsOnePointCloud)
{
    georef_host& h = georef_test_host();
    QStringList order;
    // The order of registration is taken as the order in which the host offers the commands.
    for (zk::Command* command : h.manager->commands())
        order << command->identifier();
    const int at = order.lastIndexOf(QStringLiteral("lum.ui.actions.ambrel.georeferencing"));
    // Rejects both -1, when the command is not registered, and 0, when it would have no
    // predecessor to compare with in the next line.
    ASSERT_GE(at, 1);
    EXPECT_EQ(order.at(at - 1), QStringLiteral("lum.ui.actions.reference.map.from.mesh"));
    EXPECT_EQ(order.at(at + 1), QStringLiteral("lum.ui.actions.ambrel.survey.editor"));
    zk::Command* command = h.manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.georeferencing"));
    ASSERT_NE(qobject_cast<GeoreferenceAmbrelAction*>(command), nullptr);
    EXPECT_EQ(command->text(), QStringLiteral("Ambrel\nGeoreferencing"));
    EXPECT_EQ(command->tooltip(), QStringLiteral("Opens a dialog to georeference Ambrel data."));
    // Loading the icon shows that the path leads to a readable picture; a wrong resource path
    // would give a null image.
    EXPECT_FALSE(QImage(command->iconPath()).isNull()) << command->iconPath().toStdString();
    EXPECT_EQ(command->getActionNotActiveMessage().toStdString(),
        "To execute the command \"Ambrel\nGeoreferencing\", please select exactly one point cloud.");

    // Run without a selected cloud: no dialog, and the user is told.
    georef_scene s;
    // One item is selected, but it is a target and not a cloud. This replaces the selection made
    // by the scene.
    s.manager->projectSelectionModel()->setSelectedItems({ s.target(0) });
    zk::test_support::log_capture log;
    s.command->run();
    EXPECT_EQ(s.command->dialog(), nullptr);
    EXPECT_EQ(log.count(zk::utils::logging::log_level::user_warning,
                  "Georeferencing Ambrel tags: internal error while parsing json file."),
        1u);
}

TEST(GeoreferenceTagsDialogTest, ListsTheTargetsInTheCurrentUcsHidesTheOtherCloudsAndShowsThemAgainOnClose)
{
    georef_scene s;
    // A current UCS 10 m east of the origin: the table shows the targets in it.
    auto* ucs = new UCS();
    Eigen::Affine3d origin = Eigen::Affine3d::Identity();
    // With this origin T1, at global (101, 201, 5), has to read (91, 201, 5) in the table.
    origin.translation() = Eigen::Vector3d(10, 0, 0);
    ucs->setModelView(zk::Pose(origin));
    auto* ucsItem = qobject_cast<UCSItem*>(s.tree->addItem(ucs, nullptr));
    ASSERT_NE(ucsItem, nullptr);
    // Set before the dialog is opened, so that the table is filled with this system already in
    // force.
    s.tree->set_current_ucs(ucsItem);

    GeoreferenceAmbrelTags* dialog = s.open();
    ASSERT_NE(dialog, nullptr);
    // This attribute is what makes the dialog vanish after a close. The tests rely on it when they
    // send the deferred deletions and expect a null pointer.
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Ambrel georeferencing - \"%1\"").arg(s.survey->name()));
    // Over the 3D view's corner.
    EXPECT_EQ(dialog->pos(), s.view->parentWidget()->mapToGlobal(s.view->frameGeometry().topLeft()));

    QTableWidget* table = s.table();
    ASSERT_EQ(table->rowCount(), 3);
    ASSERT_EQ(table->columnCount(), 6);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const Eigen::Vector3d locals[] = { { 1.0, 1.0, 0.0 }, { -2.0, 0.5, 0.0 }, { 0.0, -1.5, 0.0 } };
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(table->item(row, 0)->text(), QStringLiteral("T%1").arg(row + 1));
        // The name cell carries the ID of the target's item, which ties the row to its target even
        // when the text is edited.
        EXPECT_EQ(table->item(row, 0)->data(Qt::UserRole).toUInt(), s.target(row)->getID());
        // Local position plus the cloud's offset minus the origin of the system. For row 1 this is
        // (-2 + 100 - 10, 0.5 + 200 - 0, 0 + 5 - 0) = (88, 200.5, 5).
        const Eigen::Vector3d inUcs = locals[row] + kGeorefCloudOffset - Eigen::Vector3d(10, 0, 0);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(table->item(row, 1 + axis)->text(), units->format_length_localized(inUcs[axis]));
            // The cell has two values: the text is formatted in the current system, while the user
            // role keeps the unrounded local coordinate. Mixing them up would shift a target by
            // the cloud's offset.
            EXPECT_DOUBLE_EQ(table->item(row, 1 + axis)->data(Qt::UserRole).toDouble(), locals[row][axis]);
            EXPECT_FALSE(table->item(row, 1 + axis)->flags() & Qt::ItemIsEditable);
        }
        EXPECT_TRUE(table->item(row, 0)->flags() & Qt::ItemIsEditable);
        auto* goTo = table->cellWidget(row, 4)->findChild<QPushButton*>();
        ASSERT_NE(goTo, nullptr);
        EXPECT_EQ(goTo->text(), QStringLiteral("GoTo"));
        // Button and slider carry their row number under the same property name, so it must agree
        // with the row they stand in.
        EXPECT_EQ(goTo->property("gotoBtnRowNumber").toInt(), row);
        EXPECT_EQ(s.slider(row)->property("gotoBtnRowNumber").toInt(), row);
        // The slider counts millimetres: 50 to 5000 is 0.05 m to 5 m, and the preset 2500 matches
        // the label of 2.5 m below.
        EXPECT_EQ(s.slider(row)->minimum(), 50);
        EXPECT_EQ(s.slider(row)->maximum(), 5000);
        EXPECT_EQ(s.slider(row)->value(), 2500);
        // Without tracking, a drag reports its value on release, so the mask is not computed anew
        // for each position passed on the way.
        EXPECT_FALSE(s.slider(row)->hasTracking());
        // isHidden() asks whether the slider itself was hidden. isVisible() would also be false if
        // just a parent were not shown.
        EXPECT_TRUE(s.slider(row)->isHidden());
        ASSERT_NE(s.slider(row)->distanceLabel(), nullptr);
        EXPECT_EQ(s.slider(row)->distanceLabel()->text(), units->format_length_suf_localized(2.5));
    }
    // The first row is selected on opening, which is why the refine button is enabled without a
    // click.
    EXPECT_EQ(table->currentRow(), 0);
    EXPECT_TRUE(s.child<QToolButton>("refineTagPosition")->isEnabled());

    // Only the survey cloud is shown while the dialog is open.
    EXPECT_EQ(s.survey->checkState(), Qt::Checked);
    EXPECT_EQ(s.other->checkState(), Qt::Unchecked);
    EXPECT_EQ(s.hiddenCloud->checkState(), Qt::Unchecked);

    // No row selected: the refine button is off and a pick tool asks for a row.
    table->clearSelection();
    EXPECT_FALSE(s.child<QToolButton>("refineTagPosition")->isEnabled());
    QString told;
    // The answer has to be arranged before the click, because the message box is modal and
    // setChecked() does not return until it is closed.
    zkw_test::answer_message_box(QMessageBox::Ok, &told);
    // Switched off first so that switching it on is a real change; a button that is already
    // checked sends no toggled signal.
    s.child<QToolButton>("click3DCheckButton")->setChecked(false);
    s.child<QToolButton>("click3DCheckButton")->setChecked(true);
    EXPECT_EQ(told,
        QStringLiteral("Please, make sure to select one target tag from the above list before doing the "
                       "target refinement."));
    EXPECT_FALSE(s.child<QToolButton>("click3DCheckButton")->isChecked());

    // Cancelling has to restore the visibility of the clouds too, not just remove the dialog.
    QTest::mouseClick(s.child<QPushButton>("cancelBtn"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.dialog.isNull());
    EXPECT_EQ(s.other->checkState(), Qt::Checked);
    // This cloud was not shown before the dialog opened, so it must not be shown afterwards
    // either.
    EXPECT_EQ(s.hiddenCloud->checkState(), Qt::Unchecked);
    s.tree->set_current_ucs(nullptr);
}

TEST(GeoreferenceTagsDialogTest, RenamingRefusesANameInUseAndOtherwiseRenamesTheTargetAndSavesIt)
{
    georef_scene s;
    ASSERT_NE(s.open(), nullptr);
    QTableWidget* table = s.table();

    QString told;
    zkw_test::answer_message_box(QMessageBox::Ok, &told);
    // Setting the text of the cell sends the same change signal as an edit by the user, so the
    // dialog's check for duplicates runs within this call.
    table->item(0, 0)->setText(QStringLiteral("T2"));
    EXPECT_EQ(
        told, QStringLiteral("The entered name \"T2\" already exists.\nPlease, choose a different name."));
    // After a refusal the cell shows the old name again, so table and target do not drift apart.
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("T1"));
    EXPECT_EQ(s.target(0)->name(), QStringLiteral("T1"));

    table->item(0, 0)->setText(QStringLiteral("North pillar"));
    EXPECT_EQ(s.target(0)->name(), QStringLiteral("North pillar"));
    // The saved description carries the new name, and the old one is free again.
    const auto saved = s.reread();
    EXPECT_NE(georef_named_target(*saved, QStringLiteral("North pillar")), nullptr);
    EXPECT_EQ(georef_named_target(*saved, QStringLiteral("T1")), nullptr);
    table->item(1, 0)->setText(QStringLiteral("T1"));
    EXPECT_EQ(s.target(1)->name(), QStringLiteral("T1"));
    // The name given to the second target also has to reach the file, not just the item in the
    // tree.
    EXPECT_NE(georef_named_target(*s.reread(), QStringLiteral("T1")), nullptr);
}

TEST(GeoreferenceTagsDialogTest, MasksHideThePointsFarFromOneTargetAndClosingGivesBackEveryStatusWord)
{
    georef_scene s;
    UnstructuredPointCloud* cloud = s.survey->getUpc();
    const std::uint32_t n = cloud->getNumPoints();
    // Labels (bits 16 to 31) on points near and far from the targets, one with bit 16 set.
    for (const std::uint32_t i : { 10u, 1900u, 2500u, 3000u })
        cloud->getPointStatus()[i].status |= (i % 2 ? 0x00050000u : 0x00030000u);
    // A copy of the whole status words, taken before the dialog opens, so the end of the test can
    // compare labels and other bits besides the hidden one.
    std::vector<std::uint32_t> before(n);
    for (std::uint32_t i = 0; i < n; ++i)
        before[i] = s.status(i);
    ASSERT_NE(s.open(), nullptr);
    // The first of the two extra points, at index 3721. The second, a micrometre farther out,
    // follows it.
    const std::uint32_t atRadius = kGeorefGridSide * kGeorefGridSide; // 0.5 m from T1 exactly
    const std::uint32_t pastRadius = atRadius + 1;
    // Works in the cloud's local coordinates, so the target position passed in has to be local as
    // well.
    const auto distance = [&](std::uint32_t i, const Eigen::Vector3d& t) {
        const float* p = cloud->points() + 3 * std::size_t(i);
        return (Eigen::Vector3d(p[0], p[1], p[2]) - t).norm();
    };

    // Row 0's mask at the default 2.5 m, then released at 0.5 m.
    s.maskBox(0)->setChecked(true);
    EXPECT_TRUE(s.slider(0)->isVisible());
    EXPECT_TRUE(s.slider(0)->distanceLabel()->isVisible());
    EXPECT_EQ(s.table()->currentRow(), 0);
    const Eigen::Vector3d t1(1.0, 1.0, 0.0);
    // The first round tests the radius the slider starts with and leaves it untouched; the second
    // moves it to 500.
    for (const double radius : { 2.5, 0.5 }) {
        SCOPED_TRACE(radius);
        if (radius != 2.5)
            s.slider(0)->setValue(int(std::lround(radius * 1000)));
        // The dialog gives the distance in millimetres like the slider: 2500 in the first round,
        // 500 in the second.
        EXPECT_DOUBLE_EQ(s.dialog->maskDistance(), radius * 1000);
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const double d = distance(i, t1);
            // Grid coordinates are rounded floats, so a point almost at the radius may fall on
            // either side. Such points are skipped; the two extra points made for this limit are
            // checked after the loop.
            if (std::abs(d - radius) < 1e-5)
                continue;
            const bool preHidden = i == 0 || i == 1 || i == kGeorefGridSide * kGeorefGridSide - 1;
            // Mismatches are counted, so a broken mask gives one failure instead of thousands. A
            // point has to be hidden if it is beyond the radius or was hidden from the start.
            wrong += s.hidden(i) != (d > radius || preHidden);
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(
        s.slider(0)->distanceLabel()->text(), UnitsOfMeasure::instance()->format_length_suf_localized(0.5));
    EXPECT_FALSE(s.hidden(atRadius)) << "a point at the radius stays visible";
    // Together with the line above this pins the comparison: a point is hidden when its distance
    // is greater than the radius, not when it is equal.
    EXPECT_TRUE(s.hidden(pastRadius));

    // A second row's mask ends all masking; the points hidden before stay hidden.
    s.maskBox(1)->setChecked(true);
    // Checking a second box does not hand the mask over to that row: both boxes end up unchecked
    // and both sliders hidden. A mask on row 1 would need another click.
    EXPECT_FALSE(s.maskBox(0)->isChecked());
    EXPECT_FALSE(s.maskBox(1)->isChecked());
    EXPECT_TRUE(s.slider(0)->isHidden());
    EXPECT_TRUE(s.slider(1)->isHidden());
    std::uint32_t shown = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        shown += !s.hidden(i);
    // The three points hidden beforehand are not revealed by ending the mask, so 3723 - 3 = 3720
    // are visible.
    EXPECT_EQ(shown, n - 3);
    EXPECT_TRUE(s.hidden(0) && s.hidden(1) && s.hidden(kGeorefGridSide * kGeorefGridSide - 1));

    // Row 2 masked at 0.05 m, then the dialog closed: only the mask's points come back.
    s.maskBox(2)->setChecked(true);
    // 50 is the smallest value of the slider. At 0.05 m even the neighbouring grid points, 0.1 m
    // away, are hidden.
    s.slider(2)->setValue(50);
    EXPECT_TRUE(s.hidden(atRadius));
    // Capturing begins after the masks are set, so the message counted below can come only from
    // closing the dialog.
    zk::test_support::log_capture log;
    s.dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.dialog.isNull());
    shown = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        shown += !s.hidden(i);
    EXPECT_EQ(shown, n - 3);
    EXPECT_TRUE(s.hidden(0) && s.hidden(1) && s.hidden(kGeorefGridSide * kGeorefGridSide - 1));
    // Whole words are compared, so a reset that wiped a label would be noticed. ASSERT stops at
    // the first difference, whose index is printed.
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(s.status(i), before[i]) << i;
    // The points the last mask hid: all but the three hidden before and those within 5 cm of T3.
    std::uint32_t nearT3 = 0;
    // The grid has a point exactly at T3 (column 30, row 15) and its neighbours are 0.1 m off, so
    // this counts 1. The message then has to say 3723 - 3 - 1 = 3719.
    for (std::uint32_t i = 0; i < n; ++i)
        nearT3 += distance(i, Eigen::Vector3d(0.0, -1.5, 0.0)) <= 0.05;
    const std::string told = std::to_string(n - 3 - nearT3) + " hidden points have been restored.";
    EXPECT_EQ(log.count(zk::utils::logging::log_level::user_info, told), 1u)
        << testing::PrintToString(log.texts());
    EXPECT_EQ(s.other->checkState(), Qt::Checked);
}

// A mask changes the survey cloud's statuses outside the 3D view's own edits: a saved project with its
// cloud's colour layer loaded is marked modified by each mask, by its reset and by closing the dialog.
TEST(GeoreferenceTagsDialogTest, EachMaskOfACloudWithALoadedColourLayerMarksTheSavedProjectModified)
{
    georef_scene s;
    UnstructuredPointCloud* cloud = s.survey->getUpc();
    // These three checks are the precondition of the test: without a colour layer in memory it
    // would pass or fail for a different case than the one it is about.
    ASSERT_GT(cloud->getNumColors(), 0);
    ASSERT_NE(cloud->getColor(0)->readData(), nullptr);
    ASSERT_TRUE(cloud->getColor(0)->is_data_loaded());
    ASSERT_NE(s.open(), nullptr);
    // Brings project and cloud back to an unmodified state and proves it. Without this a flag left
    // by the previous step would make the next one pass.
    const auto saved = [&] {
        EXPECT_TRUE(s.tree->saveProject().has_value());
        // Gives queued signals from the save a chance to arrive now, so a late one cannot be taken
        // for the effect of the next change.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        EXPECT_FALSE(cloud->isModified());
        EXPECT_FALSE(s.tree->isProjectModified());
    };
    // The steps build on one another and must keep their order: the radius is changed while row 0
    // is masked, the mask is released before row 2 takes one, and the dialog closes with that last
    // mask still on.
    const struct
    {
        const char* change;
        std::function<void()> run;
    } changes[] = {
        { "row 0 masked", [&] { s.maskBox(0)->setChecked(true); } },
        { "its radius changed", [&] { s.slider(0)->setValue(500); } },
        { "the mask released", [&] { s.maskBox(0)->setChecked(false); } },
        { "row 2 masked", [&] { s.maskBox(2)->setChecked(true); } },
        { "the dialog closed", [&] { s.dialog->close(); } },
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        saved();
        c.run();
        // The flag may be set through the event loop, so the check waits for it, for at most five
        // seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return s.tree->isProjectModified(); }, 5000));
    }
}

TEST(GeoreferenceTagsDialogTest, ADoubleClickOnTheViewMovesTheSelectedTargetThereShowsItAndSavesTheCloud)
{
    georef_scene s;
    // Straight down on the survey cloud from 12 m.
    zk::graphics::camera_manager& camera = *s.window->cameraManager();
    camera.set_default_projection_type(Camera::Perspective);
    // The eye is above the cloud's local origin and looks along -z with +y up, so +x runs to the
    // right on the screen and +y upwards.
    camera.get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        kGeorefCloudOffset + Eigen::Vector3d(0, 0, 12), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    // The cloud is 12 m from the eye, well inside the range from 0.5 to 100 m.
    camera.update_near_far_plane(0.5, 100.0);
    s.window->setViewFramed();
    GeoreferenceAmbrelTags* dialog = s.open();
    ASSERT_NE(dialog, nullptr);
    s.view->manipulator()->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    // Off the centre to the right and downwards, so a swapped or mirrored axis would give a wrong
    // sign below.
    const QPoint at = QPoint(s.view->width() / 2, s.view->height() / 2) + QPoint(40, 25);
    // The cloud drawn under the point to pick (in its colour).
    ASSERT_TRUE(
        zkw_test::wait_until([&] { return georef_cloud_drawn_near(georef_next_frame(s.view), at); }, 30000));
    QTableWidget* table = s.table();
    // Row 2 is T3, the target that the picks in this test are meant to move.
    table->selectRow(2);
    auto* refine = s.child<QToolButton>("refineTagPosition");
    auto* pick = s.child<QToolButton>("click3DCheckButton");

    // The spy listens to the view itself. It separates a double-click that hit nothing from one
    // that was reported and then ignored by the dialog.
    QSignalSpy picks(s.view->manipulator(), &manipulator_3d::item3d_point_double_clicked);
    // With the refine panel closed the pick changes nothing.
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(picks.count(), 1);
    EXPECT_EQ(s.target(2)->getLocalCoords(), Eigen::Vector3d(0.0, -1.5, 0.0));

    refine->setChecked(true);
    EXPECT_TRUE(s.child<QWidget>("refineWidget")->isVisible());
    EXPECT_EQ(refine->arrowType(), Qt::DownArrow);
    // The pick tool is on from the start, so opening the panel is all that is needed before a
    // double-click counts.
    ASSERT_TRUE(pick->isChecked());
    EXPECT_TRUE(s.view->manipulator()->is_double_click_sensitive());
    // Forgets the pick made while the panel was closed, so the next count of 1 refers to the new
    // double-click.
    picks.clear();
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(picks.count(), 1);
    const auto hit = picks.takeFirst().at(0).value<zk::graphics::item_3d_query_result>();
    // The other visible cloud has the same points at the same place. A hit on the survey shows
    // that the dialog really took the other one out of the view.
    ASSERT_EQ(hit.item, s.survey);
    // The index in the result counts points, and each point has three floats.
    const float* xyz = s.survey->getUpc()->points() + 3 * std::size_t(hit.element_index);
    const Eigen::Vector3d local(xyz[0], xyz[1], xyz[2]);
    // Right of and below the view's centre: +x and -y of the cloud.
    EXPECT_GT(local.x(), 0.1);
    EXPECT_LT(local.y(), -0.1);
    // The target has to sit on the picked cloud point itself, in local coordinates here and in
    // global ones in the next two checks.
    EXPECT_LT((s.target(2)->getLocalCoords() - local).norm(), 1e-6);
    EXPECT_LT((s.target(2)->getGlobalCoords() - hit.point).norm(), 1e-6);
    EXPECT_LT((s.target(2)->getGlobalCoords() - (local + kGeorefCloudOffset)).norm(), 1e-6);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    for (int axis = 0; axis < 3; ++axis) {
        // No current coordinate system is set in this test, so the text shows the global
        // coordinates directly.
        EXPECT_EQ(table->item(2, 1 + axis)->text(), units->format_length_localized(hit.point[axis]));
        EXPECT_NEAR(table->item(2, 1 + axis)->data(Qt::UserRole).toDouble(), local[axis], 1e-6);
    }
    const Model::TargetPoint* saved = georef_named_target(*s.reread(), QStringLiteral("T3"));
    ASSERT_NE(saved, nullptr);
    EXPECT_LT((saved->position - local).norm(), 1e-6);
    // A target in an unselected row has to stay where it was.
    EXPECT_EQ(s.target(0)->getLocalCoords(), Eigen::Vector3d(1.0, 1.0, 0.0));

    // The pick tool switched off: the view stops reporting double-clicks, and a pick moves nothing.
    pick->setChecked(false);
    EXPECT_FALSE(s.view->manipulator()->is_double_click_sensitive());
    EXPECT_TRUE(s.child<QWidget>("label_5")->isHidden());
    // Switched on again so that the view reports double-clicks; otherwise the next check would
    // fail for lack of a signal and say nothing about the missing selection.
    pick->setChecked(true);
    // No row selected: a pick is ignored.
    table->clearSelection();
    picks.clear();
    // The mirror image of the first position about the centre, hence a different cloud point. If
    // the pick were accepted, a target would visibly move.
    const QPoint elsewhere = QPoint(s.view->width() / 2, s.view->height() / 2) - QPoint(40, 25);
    ASSERT_TRUE(georef_cloud_drawn_near(georef_next_frame(s.view), elsewhere));
    QTest::mouseDClick(s.view, Qt::LeftButton, Qt::NoModifier, elsewhere);
    ASSERT_EQ(picks.count(), 1);
    EXPECT_EQ(picks.takeFirst().at(0).value<zk::graphics::item_3d_query_result>().item, s.survey);
    // T1 and T2 as the scene created them, and T3 at the point picked before.
    const Eigen::Vector3d unmoved[] = { { 1.0, 1.0, 0.0 }, { -2.0, 0.5, 0.0 }, local };
    for (int i = 0; i < 3; ++i)
        EXPECT_LT((s.target(i)->getLocalCoords() - unmoved[i]).norm(), 1e-9) << i;

    // "GoTo" of row 0 selects it and brings its target to the middle of the view.
    auto* goTo = table->cellWidget(0, 4)->findChild<QPushButton*>();
    QTest::mouseClick(goTo, Qt::LeftButton);
    EXPECT_EQ(table->currentRow(), 0);
    const Camera* cam = s.window->cameraManager()->get_camera();
    const auto* projection = dynamic_cast<const LinearProjection*>(cam->getProjection());
    ASSERT_NE(projection, nullptr);
    // The steps follow the camera's own chain: global point, camera's global reference, view
    // matrix, projection. After division by w the middle of the view is 0 and its edges are -1 and
    // 1.
    const Eigen::Vector3d inCamera
        = cam->getCameraView().getGlobalReference().getLocalCoordinates(s.target(0)->getGlobalCoords());
    const Eigen::Vector4d clip = projection->getProjectionMatrix().matrix()
        * cam->getCameraView().getLocalViewMatrix().matrix() * inCamera.homogeneous();
    EXPECT_GT(clip.w(), 1.0); // in front of the eye, not on it
    // Allows a miss of 0.02 of half the view's width, and in the next line of half its height.
    EXPECT_NEAR(clip.x() / clip.w(), 0.0, 0.02);
    EXPECT_NEAR(clip.y() / clip.w(), 0.0, 0.02);

    // The pick tool left off: closing gives the view its double-click back.
    pick->setChecked(false);
    EXPECT_FALSE(s.view->manipulator()->is_double_click_sensitive());
    s.dialog->close();
    // Checked right after close(), before the deferred deletion, so the closing itself has to
    // restore the view and not the dialog's destructor.
    EXPECT_TRUE(s.view->manipulator()->is_double_click_sensitive());
}

TEST(GeoreferenceTagsDialogTest, TheSettingsGroupKeepsItsKeysAcrossDialogs)
{
    georef_scene s;
    // Settings of this process alone: other test processes save the same group meanwhile.
    struct own_settings
    {
        // Initialised before the constructor's body changes the application name, so it holds the
        // old one for the destructor.
        QString name = QCoreApplication::applicationName();
        own_settings()
        {
            // A QSettings made without arguments derives its storage from the application name.
            // With the process ID in it, the dialog reads and writes a store of its own that
            // starts out empty.
            QCoreApplication::setApplicationName(
                QStringLiteral("%1 georeferencing %2").arg(name).arg(QCoreApplication::applicationPid()));
        }
        ~own_settings()
        {
            // The file has to be removed while the changed name is still set, because the default
            // QSettings finds its file through that name.
            QFile::remove(QSettings().fileName());
            QCoreApplication::setApplicationName(name);
        }
    } scope;
    ASSERT_NE(s.open(), nullptr);
    EXPECT_TRUE(s.child<QCheckBox>("requiredRadiusCheckBox")->isChecked());
    // The spin box works in the user's current length unit, while the setting is in metres, so
    // values are converted at each crossing.
    EXPECT_DOUBLE_EQ(s.child<QDoubleSpinBox>("requiredDiamSpinBox")->value(),
        UnitsOfMeasure::instance()->metersToCurr(0.145));
    s.child<QCheckBox>("requiredRadiusCheckBox")->setChecked(false);
    // Lifting the constraint disables the field, but its value can still be set by code and is
    // still saved.
    EXPECT_FALSE(s.child<QDoubleSpinBox>("requiredDiamSpinBox")->isEnabled());
    s.child<QDoubleSpinBox>("requiredDiamSpinBox")->setValue(UnitsOfMeasure::instance()->metersToCurr(0.2));
    // Cancel stores the settings as well; the block below finds them without the dialog having
    // been accepted.
    QTest::mouseClick(s.child<QPushButton>("cancelBtn"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
        QSettings settings;
        settings.beginGroup(QStringLiteral("GeoreferenceAmbrelTags"));
        // Two keys, for the constraint and for the diameter, and one child group. The geometry's
        // key repeats the name of the group and so appears as a nested group, which makes 2 + 1 =
        // 3.
        EXPECT_EQ(settings.childKeys().size() + settings.childGroups().size(), 3)
            << settings.allKeys().join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(
            settings.value(QStringLiteral("GeoreferenceAmbrelTags/geometry")).toByteArray().isEmpty());
        EXPECT_FALSE(settings.value(QStringLiteral("constrainSphereRadiusCheck")).toBool());
        EXPECT_NEAR(settings.value(QStringLiteral("constrainSphereDiameter")).toDouble(), 0.2, 1e-9);
    }
    // A second dialog of the same scene. It has to take its state from the stored values, since
    // the first one is deleted.
    ASSERT_NE(s.open(), nullptr);
    EXPECT_FALSE(s.child<QCheckBox>("requiredRadiusCheckBox")->isChecked());
    EXPECT_FALSE(s.child<QDoubleSpinBox>("requiredDiamSpinBox")->isEnabled());
    EXPECT_NEAR(
        UnitsOfMeasure::instance()->currToMeters(s.child<QDoubleSpinBox>("requiredDiamSpinBox")->value()),
        0.2, 1e-9);
    // The button brings the default back even though the constraint is off and the field is
    // disabled.
    QTest::mouseClick(s.child<QPushButton>("resetDiameterButton"), Qt::LeftButton);
    EXPECT_NEAR(
        UnitsOfMeasure::instance()->currToMeters(s.child<QDoubleSpinBox>("requiredDiamSpinBox")->value()),
        0.145, 1e-9);
    // Georeference: the cloud is saved, selected alone, and the dialog accepted and gone.
    s.manager->projectSelectionModel()->setSelectedItems({ s.other });
    // Created before the click, because the dialog is accepted within it and deletes itself
    // afterwards.
    QSignalSpy accepted(s.dialog.data(), &QDialog::accepted);
    QTest::mouseClick(s.child<QPushButton>("georeferenceBtn"), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
    // Another cloud was selected just before, so this shows that georeferencing replaces the
    // selection and does not add to it.
    EXPECT_EQ(s.manager->projectSelectionModel()->selectedItems(), QList<TreeItem*> { s.survey });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.dialog.isNull());
    // Accepting has to give back the visibility of the other clouds just as cancelling does.
    EXPECT_EQ(s.other->checkState(), Qt::Checked);
}

// Where a global point shows in the view, through the camera's own matrices.
static QPointF georef_pixel_of(const georef_scene& s, const Eigen::Vector3d& global)
{
    const Camera* camera = s.window->cameraManager()->get_camera();
    const auto* projection = dynamic_cast<const LinearProjection*>(camera->getProjection());
    const Eigen::Matrix4d m
        = projection->getProjectionMatrix().matrix() * camera->getCameraView().getLocalViewMatrix().matrix();
    // The point is expressed relative to the camera's global reference first, as the view matrix
    // is local to that reference.
    const Eigen::Vector3d local = camera->getCameraView().getGlobalReference().getLocalCoordinates(global);
    const Eigen::Vector4d clip = m * local.homogeneous();
    const QSize size = s.view->screen_size();
    // Maps -1 .. 1 to 0 .. width, so a point on the optical axis lands at half the width. For y
    // the sign is turned, because pixel rows count downwards.
    return { (clip.x() / clip.w() + 1.0) / 2.0 * size.width(),
        (1.0 - clip.y() / clip.w()) / 2.0 * size.height() };
}

static void georef_lasso(zk::graphics::gl_widget* view, const QPointF& centre, double radius)
{
    QVector<QPoint> path;
    // 48 steps of 7.5 degrees. Both ends are included, so the last point falls on the first and
    // closes the loop.
    for (int k = 0; k <= 48; ++k) {
        const double t = 2.0 * std::numbers::pi * k / 48;
        path << (centre + QPointF(radius * std::cos(t), radius * std::sin(t))).toPoint();
    }
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, path.front());
    // Starts at 1, since the press has already happened at point 0.
    for (int i = 1; i < path.size(); ++i) {
        // Built by hand so that the event reports the left button as held, which is what turns a
        // move into a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(path[i]), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &move);
    }
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, path.back());
}

TEST(GeoreferenceTagsDialogTest, ALassoOverASphereTargetFitsItShowsItAndItsCentreMovesTheSelectedTarget)
{
    georef_scene s(true);
    // The sphere's centre in global coordinates: (101, 201, 5.4).
    const Eigen::Vector3d truth = kGeorefSphereCentre + kGeorefCloudOffset;
    zk::graphics::camera_manager& camera = *s.window->cameraManager();
    camera.set_default_projection_type(Camera::Perspective);
    camera.get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        truth + Eigen::Vector3d(0, 0, 0.8), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    // The eye is 0.8 m above the centre, so the top of the sphere is 0.7275 m away and needs a
    // near plane closer than in the pick test.
    camera.update_near_far_plane(0.1, 100.0);
    s.window->setViewFramed();
    GeoreferenceAmbrelTags* dialog = s.open();
    ASSERT_NE(dialog, nullptr);
    s.view->manipulator()->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    georef_next_frame(s.view);
    auto* lasso = s.child<QToolButton>("fitSphereButton");
    auto* extract = s.child<QPushButton>("extractCenter");
    auto* show = s.child<QCheckBox>("visibleCheckBox");
    auto* alpha = s.child<QSlider>("alphaSlider");
    auto* percent = s.child<QLabel>("alphaPercentageLabel");
    // A reference to the state the renderer shares, not a copy, so later lines see each change the
    // dialog makes.
    zk::graphics::reference_fitted_sphere& overlay = *s.view->renderer()->shared_resources()->fitted_sphere;

    // Without a selected row the lasso asks for one and switches itself off.
    s.table()->clearSelection();
    QString told;
    zkw_test::answer_message_box(QMessageBox::Ok, &told);
    lasso->setChecked(true);
    EXPECT_EQ(told,
        QStringLiteral("Please, make sure to select one target tag from the above list before doing the "
                       "target refinement."));
    EXPECT_FALSE(lasso->isChecked());
    EXPECT_NE(s.view->manipulator()->get_interaction_style(), manipulator_3d::selection_lasso);

    // Row 0 is T1, directly below the sphere. The lasso needs a selected row, and this target is
    // the one that moves at the end.
    s.table()->selectRow(0);
    s.child<QToolButton>("refineTagPosition")->setChecked(true);
    s.child<QToolButton>("sphereTargetBtn")->click();
    ASSERT_TRUE(s.child<QWidget>("detectSphereWidget")->isVisible());
    EXPECT_FALSE(s.child<QWidget>("detectFlatTargetWidget")->isVisible());
    const QPointF centre = georef_pixel_of(s, truth);
    // The sphere's radius in pixels, measured at the height of its top, where it appears largest
    // from above. The two points differ on the screen in x alone, so the Manhattan length equals
    // the distance.
    const double radius
        = (georef_pixel_of(s, truth + Eigen::Vector3d(kGeorefSphereRadius, 0, kGeorefSphereRadius))
            - georef_pixel_of(s, truth + Eigen::Vector3d(0, 0, kGeorefSphereRadius)))
              .manhattanLength();
    // Makes sure the sphere is large enough on the screen for a lasso around it to be a meaningful
    // shape.
    ASSERT_GT(radius, 12.0);

    // A lasso around one floor point holds too few points: the lasso mode ends.
    lasso->setChecked(true);
    EXPECT_EQ(s.view->manipulator()->get_interaction_style(), manipulator_3d::selection_lasso);
    EXPECT_TRUE(s.child<QWidget>("lassoEnabledLabel")->isVisible());
    {
        zk::test_support::log_capture log;
        // Local (0.5, 0.5, 0) is a grid point (column 35, row 35) to the side of the sphere.
        const QPointF floorPoint = georef_pixel_of(s, kGeorefCloudOffset + Eigen::Vector3d(0.5, 0.5, 0.0));
        georef_lasso(s.view, floorPoint, 5.0);
        EXPECT_TRUE(log.contains(zk::utils::logging::log_level::user_warning,
            "Not enough points fell inside the video selection to fit a sphere to."))
            << testing::PrintToString(log.texts());
    }
    // After a failed fit there is nothing to extract or to show, and the tool gives the view back
    // its former navigation.
    EXPECT_FALSE(lasso->isChecked());
    EXPECT_FALSE(extract->isEnabled());
    EXPECT_FALSE(overlay.visible);
    EXPECT_NE(s.view->manipulator()->get_interaction_style(), manipulator_3d::selection_lasso);

    // A lasso around the sphere: the fixed-diameter fit, shown in the view.
    s.child<QCheckBox>("requiredRadiusCheckBox")->setChecked(true);
    // Sets the diameter to 0.145 whatever earlier dialogs may have stored, which matches the
    // sphere of the scene.
    QTest::mouseClick(s.child<QPushButton>("resetDiameterButton"), Qt::LeftButton);
    lasso->setChecked(true);
    // Half as wide again as the sphere, so its whole outline is inside. On the floor, 1.2 m from
    // the eye, the circle is about 0.18 m in radius and spans the nine grid points around T1, so
    // the fit has to cope with any of them that are selected beside the sphere's 1500.
    georef_lasso(s.view, centre, 1.5 * radius);
    EXPECT_FALSE(lasso->isChecked());
    ASSERT_TRUE(extract->isEnabled());
    // Checked with ASSERT because the following lines dereference the optional.
    ASSERT_TRUE(dialog->fittedCenter().has_value());
    EXPECT_LT((*dialog->fittedCenter() - truth).norm(), 0.001)
        << (*dialog->fittedCenter() - truth).transpose();
    EXPECT_TRUE(show->isChecked());
    EXPECT_TRUE(s.child<QWidget>("sphereFittedProperties")->isEnabled());
    EXPECT_TRUE(overlay.visible);
    // The radius is compared as an exact float: with the diameter constrained it has to be half of
    // the given 0.145, not an estimate from the noisy points.
    EXPECT_FLOAT_EQ(overlay.radius, float(kGeorefSphereRadius));
    EXPECT_LT((overlay.position.cast<double>() - truth).norm(), 0.001);
    // Still waiting for the extraction: the lasso button switched on and off keeps the lasso style.
    lasso->setChecked(true);
    lasso->setChecked(false);
    // The lasso style ends with the extraction or the closing, not with the button, as long as a
    // fitted centre is waiting.
    EXPECT_EQ(s.view->manipulator()->get_interaction_style(), manipulator_3d::selection_lasso);

    // Opacity follows the slider only while the sphere is shown.
    show->setChecked(false);
    EXPECT_FALSE(overlay.visible);
    // Moved while the sphere is hidden: label and overlay keep the initial 50 percent, although
    // the slider now stands at 20.
    alpha->setValue(20);
    EXPECT_EQ(percent->text(), QStringLiteral("50%"));
    EXPECT_FLOAT_EQ(overlay.opacity, 0.5f);
    show->setChecked(true);
    EXPECT_TRUE(overlay.visible);
    // A change from 20 to 30 with the sphere shown again, so this time the signal is followed: 30
    // percent is an opacity of 0.3.
    alpha->setValue(30);
    EXPECT_EQ(percent->text(), QStringLiteral("30%"));
    EXPECT_FLOAT_EQ(overlay.opacity, 0.3f);

    // A cancelled colour choice changes nothing; a chosen one colours the button and the sphere.
    auto* colour = s.child<QPushButton>("colorSelector");
    const QString red = colour->styleSheet();
    // Arranged before the click, because the colour dialog is modal and the click returns only
    // after it is closed.
    zkw_test::when_modal_shows<QColorDialog>([](QColorDialog* d) { d->reject(); });
    QTest::mouseClick(colour, Qt::LeftButton);
    EXPECT_EQ(colour->styleSheet(), red);
    EXPECT_EQ(overlay.color, QColor(Qt::red));
    zkw_test::when_modal_shows<QColorDialog>([](QColorDialog* d) {
        d->setCurrentColor(QColor(0, 0, 255));
        d->accept();
    });
    QTest::mouseClick(colour, Qt::LeftButton);
    EXPECT_EQ(colour->styleSheet(), QStringLiteral("background: #0000ff"));
    EXPECT_EQ(overlay.color, QColor(0, 0, 255));
    // The overlay belongs to the view, which outlives this dialog, so the test puts back the red
    // that it expects at the start.
    overlay.set_color(Qt::red);

    // The centre moves T1 and the cloud is saved; the sphere stays shown.
    QTest::mouseClick(extract, Qt::LeftButton);
    // The extraction uses up the fit: the button is off again until another lasso succeeds.
    EXPECT_FALSE(extract->isEnabled());
    EXPECT_TRUE(show->isChecked());
    EXPECT_LT((s.target(0)->getGlobalCoords() - truth).norm(), 0.001);
    // In local coordinates the target has moved from (1, 1, 0) to about (1, 1, 0.4), which shows
    // that the cloud's offset is taken off the fitted global centre.
    EXPECT_LT((s.target(0)->getLocalCoords() - kGeorefSphereCentre).norm(), 0.001);
    const Model::TargetPoint* saved = georef_named_target(*s.reread(), QStringLiteral("T1"));
    ASSERT_NE(saved, nullptr);
    EXPECT_LT((saved->position - kGeorefSphereCentre).norm(), 0.001);

    // Closing hides the sphere and gives the view its navigation back.
    s.dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlay.visible);
    EXPECT_NE(s.view->manipulator()->get_interaction_style(), manipulator_3d::selection_lasso);
}

TEST(GeoreferenceTagsDialogTest, TagRecordsUpToOneAtTheOriginJoinTheCloudsTargetsAndTheTable)
{
    georef_scene s;
    // The third record is only 1e-9 from the origin, which counts as lying at it. It ends the
    // list, so neither it nor "C" after it is taken, although "C" is a proper position.
    const QList<GeoreferenceAmbrelTags::Tag> tags { { QStringLiteral("A"), { 1.25, 2.0, 0.5 } },
        { QStringLiteral("B"), { -0.75, 1.0, 0.25 } }, { QStringLiteral("origin"), { 0.0, 0.0, 1e-9 } },
        { QStringLiteral("C"), { 2.0, 2.0, 0.0 } } };
    // Built directly with a list of tags and not by the command. The scene's own dialog pointer
    // stays null, so this test has to close the dialog itself, and child() cannot be used to find
    // its widgets.
    QPointer<GeoreferenceAmbrelTags> dialog
        = new GeoreferenceAmbrelTags(tags, s.survey, s.plugin(), s.window);
    dialog->show();
    QTableWidget* table = dialog->findChild<QTableWidget*>(QStringLiteral("tagsTable"));
    ASSERT_NE(table, nullptr);
    QStringList names;
    for (int row = 0; row < table->rowCount(); ++row)
        names << table->item(row, 0)->text();
    EXPECT_EQ(names, (QStringList { "T1", "T2", "T3", "A", "B" }));
    // Row 3 is "A" with x = 1.25, and in the next line column 3 of row 4 is the z of "B". The
    // positions of the tags are taken as local to the cloud.
    EXPECT_DOUBLE_EQ(table->item(3, 1)->data(Qt::UserRole).toDouble(), 1.25);
    EXPECT_DOUBLE_EQ(table->item(4, 3)->data(Qt::UserRole).toDouble(), 0.25);
    EXPECT_EQ(table->currentRow(), 0);
    // The whole dialog is built: the refine panel and its first mode are there.
    EXPECT_TRUE(dialog->findChild<QToolButton*>(QStringLiteral("planarTargetBtn"))->isChecked());
    const auto saved = s.reread();
    // The three targets of the scene plus "A" and "B". The file already holds them although no
    // button was pressed.
    ASSERT_EQ(saved->targets().size(), 5u);
    ASSERT_NE(georef_named_target(*saved, QStringLiteral("B")), nullptr);
    // Exact equality is possible because -0.75, 1 and 0.25 have exact binary values and survive
    // being written and read again.
    EXPECT_EQ(georef_named_target(*saved, QStringLiteral("B"))->position, Eigen::Vector3d(-0.75, 1.0, 0.25));
    EXPECT_EQ(georef_named_target(*saved, QStringLiteral("C")), nullptr);
    dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The dialog has to be gone here, before the scene's destructor closes the project it refers
    // to.
    EXPECT_TRUE(dialog.isNull());
}
