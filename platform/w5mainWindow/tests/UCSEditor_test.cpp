/*
 * Drives the UCS editor panel as a user would, through its menu command, input fields and buttons,
 * and checks the effect on the project tree, the stored pose and the camera's coordinates. A test
 * usually puts UCS items into the tree, opens the panel with open_ucs_editor, fills it with enter
 * and clicks a button found by its object name. The window, the project tree and the unit settings
 * are shared by the whole test program, so the fixture empties the project around each test and
 * puts the units back.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Recipe.h>

#include <W5Core/Camera.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <TripletCoordinatesWidget.h>

#include <zk_graphics/camera_manager.hpp>

#include <QAction>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The panel as the user reaches it: the command in Navigation > UCS views.
IBaseRecipyWidget* open_ucs_editor()
{
    HostMainWindow* window = w5mw_test::host_window();
    zk::Command* command = nullptr;
    for (zk::Command* c : window->workspaceManager()->commands())
        if (c->identifier() == QLatin1String("lum.ui.actions.ucs.editor"))
            command = c;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and the return below keeps the null command from being used.
    EXPECT_NE(command, nullptr);
    if (!command)
        return nullptr;
    QMenu* menu = window->categoryMenu(QStringLiteral("lum.ui.action.category.navigation.ucs.views"));
    EXPECT_TRUE(menu && menu->actions().contains(command->action()));
    // Navigation > UCS views.
    EXPECT_TRUE(menu
        && window->categoryMenu(QStringLiteral("lum.ui.action.category.navigation"))
               ->actions()
               .contains(menu->menuAction()));
    // The current panel is read directly after the trigger, so the command has to open it before
    // trigger() returns; no event loop runs in between.
    command->action()->trigger();
    return window->recipeWindow()->currentRecipy();
}

// Finds a widget at any depth below the panel; both its type and its object name must match, so
// renaming a widget in the panel breaks these tests.
template<class W> W* field(QWidget* panel, const char* name)
{
    auto* w = panel->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Only fills in the fields and leaves the button click to the caller, which lets a test look at
// the state between typing and Apply. Angles are in degrees, and a spin box rounds to its decimals
// and clamps to its range.
void enter(QWidget* panel, const QString& name, const Eigen::Vector3d& origin, const Eigen::Vector3d& degrees)
{
    field<QLineEdit>(panel, "ucsName")->setText(name);
    field<TripletCoordinatesWidget>(panel, "ucsOrigin")->setXYZ(origin);
    field<QDoubleSpinBox>(panel, "ucsAngleX")->setValue(degrees.x());
    field<QDoubleSpinBox>(panel, "ucsAngleY")->setValue(degrees.y());
    field<QDoubleSpinBox>(panel, "ucsAngleZ")->setValue(degrees.z());
}

// Reference rotation for the panel's three angles: Rz * Ry * Rx, so a vector is turned about the
// fixed X axis first, then Y, then Z. For (0, 0, 90) it takes the X axis (1, 0, 0) to (0, 1, 0).
Eigen::Matrix3d turned(const Eigen::Vector3d& degrees)
{
    const Eigen::Vector3d r = degrees * M_PI / 180.0;
    return (Eigen::AngleAxisd(r.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(r.y(), Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(r.x(), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

class UCSEditor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tree->closeProject();
        units->setUnitsOfMeasure(metres());
    }
    void TearDown() override
    {
        // The panel is closed before the project whose UCS it shows is emptied. TearDown also runs
        // after a failed ASSERT, so a broken test does not leave its panel or units to the next
        // one.
        w5mw_test::host_window()->recipeWindow()->closeCurrent();
        tree->closeProject();
        units->setUnitsOfMeasure(before);
    }
    // Starts from the current settings and replaces the length unit alone. The tests compare typed
    // origin numbers directly with the stored translation in metres.
    static UnitsOfMeasure::UMSettings metres()
    {
        UnitsOfMeasure::UMSettings s = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
        s.lengthUnit = UnitsOfMeasure::Meters;
        return s;
    }

    TreeItemModel* tree = w5mw_test::project_tree();
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Read while the fixture is constructed, which is before SetUp switches to metres. It must
    // stay below units, because members are initialised in the order of their declaration.
    const UnitsOfMeasure::UMSettings before = units->currentUnitsOfMeasure();
};

TEST_F(UCSEditor, GlobalFrameIsReadOnlyUntilANewUcsIsMade)
{
    IBaseRecipyWidget* panel = open_ucs_editor();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), QStringLiteral("UCSEditorPanel"));
    ASSERT_EQ(tree->get_current_ucs(), tree->gcs());
    EXPECT_TRUE(field<QLineEdit>(panel, "ucsName")->isReadOnly());
    EXPECT_FALSE(field<QPushButton>(panel, "applyUcs")->isEnabled());

    // Created just before the click, so the count of 1 below belongs to the button alone.
    QSignalSpy changed(tree, &TreeItemModel::ucs_changed);
    QTest::mouseClick(field<QPushButton>(panel, "newUcs"), Qt::LeftButton);
    UCSItem* made = tree->get_current_ucs();
    ASSERT_NE(made, tree->gcs());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(field<QLineEdit>(panel, "ucsName")->text(), made->name());
    EXPECT_FALSE(field<QLineEdit>(panel, "ucsName")->isReadOnly());
    EXPECT_TRUE(field<QPushButton>(panel, "applyUcs")->isEnabled());
    EXPECT_TRUE(made->getUCS()->safeGetGlobalModelViewMatrix().isApprox(Eigen::Affine3d::Identity()));
}

TEST_F(UCSEditor, ApplyMovesTheUcsAndWhatTheViewSees)
{
    auto* frame = new UCS();
    auto* item = qobject_cast<UCSItem*>(tree->addItem(frame));
    ASSERT_NE(item, nullptr);
    item->setName(QStringLiteral("Site"));
    tree->set_current_ucs(item);
    // Clears the flag after the preparation, so that the modified state checked at the end can
    // come only from Apply.
    tree->setProjectModified(false);
    IBaseRecipyWidget* panel = open_ucs_editor();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(field<QLineEdit>(panel, "ucsName")->text(), QStringLiteral("Site"));

    zk::graphics::camera_manager* camera = w5mw_test::host_window()->cameraManager();
    const Eigen::Vector3d global(11.0, 20.0, 5.0);
    // Evaluated afresh on each call: once while the UCS equals the global frame, and once after
    // Apply has moved it.
    auto in_view_ucs = [&] {
        return camera->from_view_to_ucs_coordinates(camera->get_camera()->getGlobalReference().getLocalCoordinates(global));
    };
    EXPECT_TRUE(in_view_ucs().isApprox(global));

    QSignalSpy changed(tree, &TreeItemModel::ucs_changed);
    // With this pose the point (11, 20, 5) lies at (1, 0, 0) from the origin; turning that back by
    // 90 degrees about Z gives (0, -1, 0), the value expected at the end.
    const Eigen::Vector3d origin(10.0, 20.0, 5.0), degrees(0.0, 0.0, 90.0);
    enter(panel, QStringLiteral("Site north"), origin, degrees);
    // Nothing changes before Apply.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(frame->safeGetGlobalModelViewMatrix().isApprox(Eigen::Affine3d::Identity()));
    QTest::mouseClick(field<QPushButton>(panel, "applyUcs"), Qt::LeftButton);

    ASSERT_EQ(changed.count(), 1);
    // The first argument of the first recorded signal: the item that was edited, not a new one.
    EXPECT_EQ(changed.front().front().value<UCSItem*>(), item);
    EXPECT_EQ(item->name(), QStringLiteral("Site north"));
    const Eigen::Affine3d pose = frame->safeGetGlobalModelViewMatrix();
    EXPECT_TRUE(pose.translation().isApprox(origin));
    EXPECT_TRUE(pose.linear().isApprox(turned(degrees), 1e-9));
    EXPECT_TRUE(tree->isProjectModified());
    EXPECT_TRUE(tree->getCurrentUCSglobalModelView().isApprox(pose));
    // The view's UCS coordinates follow: one metre east of the origin is one metre along -y of the
    // UCS turned by 90 degrees.
    EXPECT_TRUE(in_view_ucs().isApprox(Eigen::Vector3d(0.0, -1.0, 0.0), 1e-9)) << in_view_ucs().transpose();
}

TEST_F(UCSEditor, CancelAndRefusedEntriesChangeNothing)
{
    auto* frame = new UCS();
    Eigen::Affine3d start = Eigen::Affine3d::Identity();
    start.translation() = Eigen::Vector3d(3.0, 4.0, 0.5);
    // Three different non-zero angles reveal swapped axes or a wrong order of rotation. The same
    // matrix also results from (190, 200, 210), so the panel must choose the triple with the small
    // Y angle.
    start.linear() = turned({ 10.0, -20.0, 30.0 });
    frame->safeSetGlobalModelViewMatrix(start);
    auto* item = qobject_cast<UCSItem*>(tree->addItem(frame));
    item->setName(QStringLiteral("Kept"));
    tree->set_current_ucs(item);
    IBaseRecipyWidget* panel = open_ucs_editor();
    ASSERT_NE(panel, nullptr);
    // The fields show the stored pose: its origin and its three angles.
    EXPECT_TRUE(field<TripletCoordinatesWidget>(panel, "ucsOrigin")->actualXYZ().isApprox(start.translation()));
    EXPECT_NEAR(field<QDoubleSpinBox>(panel, "ucsAngleX")->value(), 10.0, 1e-3);
    EXPECT_NEAR(field<QDoubleSpinBox>(panel, "ucsAngleY")->value(), -20.0, 1e-3);
    EXPECT_NEAR(field<QDoubleSpinBox>(panel, "ucsAngleZ")->value(), 30.0, 1e-3);

    QSignalSpy changed(tree, &TreeItemModel::ucs_changed);
    tree->setProjectModified(false);
    enter(panel, QStringLiteral("Moved"), { 100, 100, 100 }, { 0, 0, 45 });
    QTest::mouseClick(field<QPushButton>(panel, "cancelUcs"), Qt::LeftButton);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(item->name(), QStringLiteral("Kept"));
    EXPECT_TRUE(frame->safeGetGlobalModelViewMatrix().isApprox(start));
    EXPECT_FALSE(tree->isProjectModified());
    // The panel is still read after Cancel, so closing may hide it but must not delete it at once.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(w5mw_test::host_window()->recipeWindow()->currentRecipy(), nullptr);

    // Reopened, it shows the stored values again; an empty name is refused.
    panel = open_ucs_editor();
    EXPECT_EQ(field<QLineEdit>(panel, "ucsName")->text(), QStringLiteral("Kept"));
    EXPECT_TRUE(field<TripletCoordinatesWidget>(panel, "ucsOrigin")->actualXYZ().isApprox(start.translation()));
    // A name of spaces only counts as empty. The pose typed with it is a valid one, which shows
    // that a refused name holds back the whole entry and not just the name.
    enter(panel, QStringLiteral("   "), { 1, 1, 1 }, { 0, 0, 0 });
    QTest::mouseClick(field<QPushButton>(panel, "applyUcs"), Qt::LeftButton);
    // The spy has counted since before Cancel, so this also shows that reopening the panel emitted
    // nothing.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(frame->safeGetGlobalModelViewMatrix().isApprox(start));
}

TEST_F(UCSEditor, UseSelectionMakesTheSelectedUcsCurrent)
{
    auto* item = qobject_cast<UCSItem*>(tree->addItem(new UCS()));
    item->setName(QStringLiteral("Chosen"));
    GroupItem* group = tree->addGroup(QStringLiteral("Not a UCS"));
    IBaseRecipyWidget* panel = open_ucs_editor();
    ASSERT_NE(panel, nullptr);
    RecipeWindow* recipes = w5mw_test::host_window()->recipeWindow();
    tree->setItemSelection(group);
    // A selection without a UCS is refused, and the current UCS stays as it was.
    EXPECT_FALSE(recipes->useSelection());
    EXPECT_EQ(tree->get_current_ucs(), tree->gcs());
    // The UCS comes second here, so the panel has to search the selection instead of looking at
    // its first item only.
    tree->setItemSelection(QList<TreeItem*> { group, item });
    EXPECT_TRUE(recipes->useSelection());
    EXPECT_EQ(tree->get_current_ucs(), item);
    EXPECT_EQ(field<QLineEdit>(panel, "ucsName")->text(), QStringLiteral("Chosen"));
    // A current UCS chosen elsewhere shows at once.
    tree->set_current_ucs(nullptr);
    // Setting a null UCS selects the global frame, and the open panel has to follow without being
    // reopened.
    EXPECT_EQ(field<QLineEdit>(panel, "ucsName")->text(), tree->gcs()->name());
}

} // namespace
