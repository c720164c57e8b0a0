/*
 * Checks how the host window docks, floats and releases a navigator, how a floating dialog gets
 * its parent, and how the property editor shows and edits an item. The navigator tests emit the
 * manipulator's double-click signal and read what arrives from a recording navigator; the property
 * tests look rows up by label in the editor's tree widget. Window, project tree and unit settings
 * are shared and outlive a test, so tests remove the items they add and put the units back.
 */
#include "test_controller.h"

#include <W5MainWindow/BlueprintNavigator.h>
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/FloatingDialogs.h>
#include <W5MainWindow/PropertyEditorWidget.h>

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>

#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <QDockWidget>
#include <QMouseEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

// A navigator that shows a fixed set of items and records the camera requests.
class test_navigator : public IBlueprintNavigator
{
public:
    // With this attribute close() also posts a deferred delete, which is how the tests can watch
    // the window let go of a navigator that has died.
    test_navigator() { setAttribute(Qt::WA_DeleteOnClose); }
    bool setAmbrelSurvey(AmbrelSurveyItem*) override { return false; }
    // Compares pointers only, so a parent of a listed item is not reported as shown.
    bool showsItem(TreeItem* item) const override { return shown.contains(item); }
    bool goToNearestCamera(const Eigen::Vector3d& global) override
    {
        // Requests stay in call order, so size() counts the double-clicks that were passed on.
        requests.push_back(global);
        return true;
    }
    QList<TreeItem*> shown;
    std::vector<Eigen::Vector3d> requests;
};

QDockWidget* navigator_dock(HostMainWindow* window)
{
    // Searched anew on each call by object name. The result is null if the window has no such
    // dock, so call this once the dock exists.
    return window->findChild<QDockWidget*>(QStringLiteral("PlanNavigatorDock"));
}

// The view's double-click on a point of the item.
void double_click_point(HostMainWindow* window, TreeItem* item, const Eigen::Vector3d& point)
{
    // Both hit and event live on this stack frame, so receivers must be done with them before the
    // emit returns.
    zk::graphics::item_3d_query_result hit;
    hit.item = item;
    hit.point = point;
    // The position 10, 10 has no relation to the 3D point; the tests expect the navigator to
    // receive hit.point.
    QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    Q_EMIT window->glScene()->manipulator()->item3d_point_double_clicked(hit, &event);
}

TEST(NavigatorHosting, DockedAndFloatingNavigatorFollowsTheView)
{
    HostMainWindow* window = w5mw_test::host_window();
    TreeItemModel* tree = w5mw_test::project_tree();
    TreeItem* group = tree->addGroup(QStringLiteral("Floor"));
    // The window is shared between tests, so this also proves that no earlier test left a
    // navigator behind.
    ASSERT_EQ(window->blueprintNavigator(), nullptr);
    // Nothing happens without a navigator.
    double_click_point(window, group, { 1, 2, 3 });
    window->showBlueprintNavigator();

    // QPointer turns null when the widget is destroyed, which lets the test check the deletion
    // without touching freed memory.
    QPointer<test_navigator> navigator = new test_navigator();
    window->setBlueprintNavigator(navigator);
    window->attachBlueprintNavigator();
    EXPECT_TRUE(window->isBlueprintNavigatorAttached());
    EXPECT_EQ(navigator_dock(window)->widget(), navigator.data());
    EXPECT_EQ(navigator_dock(window)->windowTitle(), QStringLiteral("Plan navigator"));
    EXPECT_FALSE(navigator_dock(window)->isHidden());

    double_click_point(window, group, { 10.5, -2.25, 1.5 });
    // A double-click on empty space (no item hit) asks nothing.
    double_click_point(window, nullptr, { 0, 0, 0 });
    // Exactly one request means that neither the double-click made before a navigator was set nor
    // the one without an item was kept. It has to be an ASSERT because the next line indexes the
    // vector.
    ASSERT_EQ(navigator->requests.size(), 1U);
    EXPECT_TRUE(navigator->requests[0].isApprox(Eigen::Vector3d(10.5, -2.25, 1.5)));

    window->detachBlueprintNavigator();
    EXPECT_FALSE(window->isBlueprintNavigatorAttached());
    // Detached, the navigator is a top-level window of its own, while the window still knows it
    // and the emptied dock is hidden.
    EXPECT_TRUE(navigator->isWindow());
    EXPECT_TRUE(navigator_dock(window)->isHidden());
    EXPECT_EQ(window->blueprintNavigator(), navigator.data());
    // Floating, it still follows the view.
    double_click_point(window, group, { 4, 5, 6 });
    EXPECT_EQ(navigator->requests.size(), 2U);
    window->attachBlueprintNavigator();
    EXPECT_TRUE(window->isBlueprintNavigatorAttached());

    // Closed by the user, it deletes itself and the window lets go.
    navigator->close();
    // No event loop runs here, so the delete posted by close() must be sent by hand; without this
    // line the QPointer would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(navigator.isNull());
    EXPECT_EQ(window->blueprintNavigator(), nullptr);
    EXPECT_TRUE(navigator_dock(window)->isHidden());
    // With the navigator gone, this would reach a dangling pointer if the window had kept one.
    double_click_point(window, group, { 1, 1, 1 });
    tree->removeItem(group);
}

TEST(NavigatorHosting, RemovingAnItemItShowsClosesIt)
{
    HostMainWindow* window = w5mw_test::host_window();
    TreeItemModel* tree = w5mw_test::project_tree();
    TreeItem* survey = tree->addGroup(QStringLiteral("Survey"));
    TreeItem* inside = tree->addGroup(QStringLiteral("Layer"), survey);
    TreeItem* other = tree->addGroup(QStringLiteral("Other"));

    QPointer<test_navigator> navigator = new test_navigator();
    // Only the child is listed, so showsItem(survey) is false. When survey is removed later, the
    // navigator can close only on account of the item beneath it.
    navigator->shown = { inside };
    window->setBlueprintNavigator(navigator);
    window->attachBlueprintNavigator();
    // An item it does not show leaves it open.
    w5mw_test::ready_controller()->projectCommands()->removeItems({ other }, false);
    EXPECT_EQ(window->blueprintNavigator(), navigator.data());
    // The shown item goes with its parent: the navigator closes.
    w5mw_test::ready_controller()->projectCommands()->removeItems({ survey }, false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(navigator.isNull());
    EXPECT_EQ(window->blueprintNavigator(), nullptr);
    EXPECT_TRUE(navigator_dock(window)->isHidden());
}

TEST(FloatingDialogs, FloatOverTheMainWindowAndComeFromFactories)
{
    class factory : public IFloatingDialogFactory
    {
    public:
        IFloatingDialog* createDialog() override { return new IFloatingDialog(); }
    } made;
    HostMainWindow* window = w5mw_test::host_window();
    // The dialog has a parent and an owner here. That works because it is destroyed before the
    // window, and a QObject's destructor takes it off its parent's child list.
    std::unique_ptr<IFloatingDialog> dialog(made.createDialog());
    EXPECT_EQ(dialog->parentWidget(), window);
    // The flags also carry hint bits, so the type is masked out first. Qt::Tool shares bits with
    // other window types, hence a comparison and not a bit test.
    EXPECT_EQ(dialog->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_FALSE(dialog->isModal());
    QWidget other;
    // Must be declared after its parent: it is then destroyed first, and other never tries to
    // delete an object on the stack.
    IFloatingDialog own(&other);
    EXPECT_EQ(own.parentWidget(), &other);
}

// Returns the value column of the first top-level row with this label. A missing row gives an
// empty string, just like a row with an empty value.
QString property_of(PropertyEditorWidget* editor, const QString& name)
{
    auto* table = editor->findChild<QTreeWidget*>();
    for (int i = 0; table && i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(0) == name)
            return table->topLevelItem(i)->text(1);
    return {};
}

// The row belongs to the table, so the tests fetch it again after an edit or a refresh() and do
// not keep the old pointer.
QTreeWidgetItem* property_line(PropertyEditorWidget* editor, const QString& name)
{
    auto* table = editor->findChild<QTreeWidget*>();
    for (int i = 0; table && i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(0) == name)
            return table->topLevelItem(i);
    return nullptr;
}

TEST(PropertyEditor, ShowsPointsLayersPoseAndBoxInTheCurrentUnits)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    auto* cloud = new UnstructuredPointCloud();
    cloud->setName(QStringLiteral("Scan"));
    cloud->resize(2);
    const float points[] = { 0, 0, 0, 2, 1, 0.5f };
    std::copy(std::begin(points), std::end(points), cloud->points());
    auto* layer = new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f"));
    layer->allocateData(2);
    cloud->addColor(layer);
    // Has to follow the copy above, which writes the coordinates straight into the cloud's buffer.
    cloud->computeBoundingBox();
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translation() = Eigen::Vector3d(10, 20, 30);
    // A quarter turn maps (x, y) to (-y, x), so (2, 1, 0.5) becomes (-1, 2, 0.5) and, once moved,
    // (9, 22, 30.5). The origin lands on (10, 20, 30), which gives the box expected below.
    pose.linear() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    cloud->safeSetGlobalModelViewMatrix(pose);
    TreeItem* item = tree->addItem(cloud);
    ASSERT_NE(item, nullptr);

    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const UnitsOfMeasure::UMSettings before = units->currentUnitsOfMeasure();
    // Starts as a copy, so settings not named here keep their current values.
    UnitsOfMeasure::UMSettings metres = before;
    metres.lengthUnit = UnitsOfMeasure::Meters;
    metres.angleUnit = UnitsOfMeasure::Degrees;
    metres.decimalsLinear = 2;
    metres.decimalsAngular = 1;
    units->setUnitsOfMeasure(metres);
    PropertyEditorWidget editor;
    editor.setItem(item);
    EXPECT_EQ(property_of(&editor, QStringLiteral("Points")), QStringLiteral("2"));
    EXPECT_EQ(property_of(&editor, QStringLiteral("Layers")), QStringLiteral("Intensity"));
    EXPECT_EQ(property_of(&editor, QStringLiteral("Position")), QStringLiteral("(10.00, 20.00, 30.00) m"));
    EXPECT_EQ(property_of(&editor, QStringLiteral("Rotation")), QStringLiteral("(0.0, 0.0, 90.0) °"));
    // The box in global coordinates: the points turned by 90° about z and moved.
    EXPECT_EQ(property_of(&editor, QStringLiteral("Bounding box")),
        QStringLiteral("(9.00, 20.00, 30.00) m - (10.00, 22.00, 30.50) m"));

    // Another length unit shows at once.
    UnitsOfMeasure::UMSettings millimetres = metres;
    millimetres.lengthUnit = UnitsOfMeasure::Millimeters;
    millimetres.decimalsLinear = 0;
    // Neither setItem() nor refresh() follows, so the editor must react to the change of units by
    // itself: 10 m becomes 10000 mm.
    units->setUnitsOfMeasure(millimetres);
    EXPECT_EQ(property_of(&editor, QStringLiteral("Position")), QStringLiteral("(10000, 20000, 30000) mm"));
    units->setUnitsOfMeasure(before);
    // The editor is still alive and showing this item, so it has to cope with the removal.
    tree->removeItem(item);
}

TEST(PropertyEditor, NameIsEditedUnlessTheItemIsLocked)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    TreeItem* frame = tree->addItem(new UCS());
    frame->setName(QStringLiteral("Site"));
    PropertyEditorWidget editor;
    editor.setItem(frame);
    QTreeWidgetItem* name = property_line(&editor, QStringLiteral("Name"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(property_line(&editor, QStringLiteral("Class"))->flags() & Qt::ItemIsEditable);
    // Setting the text makes the tree widget emit itemChanged, as an edit in place does. The name
    // is stored without the outer spaces.
    name->setText(1, QStringLiteral("  Site north "));
    EXPECT_EQ(frame->name(), QStringLiteral("Site north"));
    // An empty name is refused and the shown one comes back.
    property_line(&editor, QStringLiteral("Name"))->setText(1, QStringLiteral("  "));
    EXPECT_EQ(frame->name(), QStringLiteral("Site north"));
    EXPECT_EQ(property_of(&editor, QStringLiteral("Name")), QStringLiteral("Site north"));

    frame->setLockState(true);
    // Brings the rows in line with the lock before the flags are read.
    editor.refresh();
    name = property_line(&editor, QStringLiteral("Name"));
    EXPECT_FALSE(name->flags() & Qt::ItemIsEditable);
    // Item flags only hold back the user, not code. This call gets past them, so the editor must
    // check the lock again before it renames the item.
    name->setText(1, QStringLiteral("Changed"));
    EXPECT_EQ(frame->name(), QStringLiteral("Site north"));
    tree->removeItem(frame);
}

} // namespace
