/*
 * Exercises the three-field coordinate input, its subclass that follows the coordinate system, and
 * the two dialogs that supply a point to the input. Coordinates arrive from code, typing, a picked
 * 3D point or a dialog, and the tests count XYZChanged to tell user input, which emits it, from
 * values set by code, which do not. Units and coordinate system live in one shared UnitsOfMeasure
 * instance, so tests that change them use scope objects. The last test sends real mouse events
 * through a rendered viewport, where the others call pointPickedIn3D() directly.
 */
#include "CoordinatesWidget.h"
#include "DoubleAdaptedLineEdit.h"
#include "PointShapeSelectorDialog.h"
#include "TreeItemsPickerDialog.h"
#include "TripletCoordinatesWidget.h"

#include <W5Core/Shapes.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include "dialog_driver.h"
#include "model_viewer_fixture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Flags = TripletCoordinatesWidget::Options::Flags;
using Opt = TripletCoordinatesWidget::Options;

// The triplet's protected parts, reached the way a deriving dialog reaches them.
struct open_triplet : TripletCoordinatesWidget
{
    using TripletCoordinatesWidget::pointXDoubleLine;
    using TripletCoordinatesWidget::pointYDoubleLine;
    using TripletCoordinatesWidget::pointZDoubleLine;
    using TripletCoordinatesWidget::setActualCoordinates;
};

// The same access for the derived widget: X serves to check a field that turns angular, and Z the
// height that stays a length.
struct open_coordinates : CoordinatesWidget
{
    using CoordinatesWidget::pointXDoubleLine;
    using CoordinatesWidget::pointZDoubleLine;
};

// The position is fixed because the picked 3D point is passed separately. The button that caused
// the event is also fixed to the left one, and only the held buttons vary. A right-button case
// therefore still reports button() as left, so its refusal has to come from buttons().
QMouseEvent double_click(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
{
    return QMouseEvent(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5),
        Qt::LeftButton, buttons, modifiers, Qt::MouseEventSynthesizedByApplication);
}

// A manipulator is only stored by the widget; any distinct address stands for the 3D view's.
zk::graphics::manipulator_3d* some_manipulator()
{
    // A function-local static is built on first use and lives until the program ends, so a widget
    // inside a test can keep the pointer without outliving its target.
    static zk::graphics::manipulator_3d manipulator(nullptr);
    return &manipulator;
}

// Three point shapes nested in groups: points/a, points/inner/b, other/c; and one entity.
struct point_project
{
    // Must stay declared before model, whose initializer calls into it. Members are initialized in
    // declaration order, whatever the constructor does.
    zk::WorkspaceManager workspace;
    TreeItemModel* model = workspace.projectHierarchy();
    PointShapeItem* a = nullptr;
    PointShapeItem* b = nullptr;
    PointShapeItem* c = nullptr;

    // The name is set before the shape enters the model, so the item has it from the start. The
    // cast gives null if the model wraps the shape in some other item type.
    PointShapeItem* add_point(const char* name, const Eigen::Vector3d& p, TreeItem* parent)
    {
        auto* shape = new PointShape(p);
        shape->setName(QString::fromLatin1(name));
        return qobject_cast<PointShapeItem*>(model->addItem(shape, parent));
    }

    // The order of insertion matters to the tests. The selector dialog lists nested points as a,
    // b, c, so row 1 is b with 10.5, -4, 0.25, and the copy test selects that row by number.
    point_project()
    {
        GroupItem* points = model->addGroup(QStringLiteral("points"));
        a = add_point("a", { 1, 2, 3 }, points);
        GroupItem* inner = model->addGroup(QStringLiteral("inner"), points);
        b = add_point("b", { 10.5, -4, 0.25 }, inner);
        GroupItem* other = model->addGroup(QStringLiteral("other"));
        c = add_point("c", { 7, 8, 9 }, other);
    }
};

} // namespace

TEST(TripletCoordinatesWidget, OptionsChooseButtonsAndFields)
{
    point_project project;
    struct option_case
    {
        int flags;
        bool pick, copy, x, y, z;
        int stored;
    };
    // The booleans are the expected visibility of buttons and fields, and stored is what options()
    // must report afterwards. In the third row 0x06 goes in and 0x04 comes back: 0x02 survives
    // alone, as the fourth row shows, but gives way when 0x04 is set as well.
    const option_case cases[] = {
        { 0x00, false, false, true, true, true, 0x00 },
        { 0x21, true, false, true, true, false, 0x21 },
        { 0x06, false, true, true, true, true, 0x04 },
        { 0x02, false, true, true, true, true, 0x02 },
        { 0x18, false, false, false, false, true, 0x18 },
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.flags);
        open_triplet w;
        w.setMainWindowAndOptions(&project.workspace, Opt(Flags(c.flags), {}, {}), some_manipulator());
        // The widget is not shown here, so isVisible() would be false for all children. isHidden()
        // tells whether a child was hidden explicitly. A new widget for each case keeps one row's
        // hiding out of the next.
        EXPECT_EQ(!w.click3DCheckButton()->isHidden(), c.pick);
        EXPECT_EQ(!w.findChild<QPushButton*>(QStringLiteral("copyFromPointButton"))->isHidden(), c.copy);
        EXPECT_EQ(!w.pointXDoubleLine()->isHidden(), c.x);
        EXPECT_EQ(!w.XLabel()->isHidden(), c.x);
        EXPECT_EQ(!w.pointYDoubleLine()->isHidden(), c.y);
        EXPECT_EQ(!w.pointZDoubleLine()->isHidden(), c.z);
        EXPECT_EQ(!w.ZLabel()->isHidden(), c.z);
        EXPECT_EQ(int(w.options().flags), c.stored);
    }
    // Plain fields need neither manager nor manipulator.
    TripletCoordinatesWidget plain;
    plain.setMainWindowAndOptions(nullptr, Opt(), nullptr);
    EXPECT_TRUE(plain.click3DCheckButton()->isHidden());
}

TEST(TripletCoordinatesWidget, TypingFillsEmptyFieldsAndUnitsConvert)
{
    const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 4);
    open_triplet w;
    w.show();
    // The test moves keyboard focus between fields, which needs a window that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.setXYZ(1, 2, 3);
    EXPECT_NEAR(w.X(), 1, 1e-12);
    // X() answers in the display unit while actualXYZ() answers in metres. One foot is 0.3048 m,
    // so 2 ft give 0.6096 and 3 ft give 0.9144.
    const Eigen::Vector3d m = w.actualXYZ();
    EXPECT_NEAR(m.x(), 0.3048, 1e-12);
    EXPECT_NEAR(m.y(), 0.6096, 1e-12);
    EXPECT_NEAR(m.z(), 0.9144, 1e-12);

    w.clear();
    EXPECT_TRUE(w.isEmpty());
    EXPECT_FALSE(w.coordsAvaialable());
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    // The text is placed by code and only Return finishes the edit, so exactly one signal is
    // expected for the two steps.
    w.pointYDoubleLine()->setText(QStringLiteral("5"));
    w.pointYDoubleLine()->setFocus();
    QTest::keyClick(w.pointYDoubleLine(), Qt::Key_Return);
    ASSERT_EQ(changed.count(), 1);
    // Blanking Z shows that isEmpty() and coordsAvaialable() are not opposites: with Y still at 5
    // and Z blank, both are false.
    w.pointZDoubleLine()->clear();
    EXPECT_FALSE(w.isEmpty());
    EXPECT_FALSE(w.coordsAvaialable());
    w.pointXDoubleLine()->setFocus();
    // Selecting everything first makes the typed 2 replace whatever X holds, instead of being
    // added to its digits.
    w.pointXDoubleLine()->selectAll();
    QTest::keyClicks(w.pointXDoubleLine(), QStringLiteral("2"));
    QTest::keyClick(w.pointXDoubleLine(), Qt::Key_Return);
    // Leaving Y for X may finish Y's edit once more on some platforms; X's edit adds at least one.
    const int afterTyping = changed.count();
    EXPECT_GE(afterTyping, 2);
    EXPECT_TRUE(w.coordsAvaialable());
    EXPECT_NEAR(w.X(), 2, 1e-12);
    EXPECT_NEAR(w.Y(), 5, 1e-12);
    // Z was blank before X was typed, so this 0 was filled in when X's edit finished.
    EXPECT_EQ(w.Z(), 0);
    // Values set by code emit nothing.
    w.setXYZ(Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(changed.count(), afterTyping);
}

TEST(TripletCoordinatesWidget, PicksTakeLeftClicksUnlessAltAloneIsHeld)
{
    point_project project;
    UCS* ucs = project.model->get_current_ucs()->getUCS();
    Eigen::Affine3d shifted = Eigen::Affine3d::Identity();
    // With the origin of the current UCS at (100, 200, 0), a world point (101, 202, 3) must arrive
    // in the fields as (1, 2, 3).
    shifted.translation() = Eigen::Vector3d(100, 200, 0);
    ucs->setModelView(zk::Pose(shifted));
    open_triplet w;
    w.setMainWindowAndOptions(&project.workspace, Opt(Flags(Opt::PickIn3D), {}, {}), some_manipulator());
    w.setXYZ(0, 0, 0);
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    w.click3DCheckButton()->setChecked(true);
    struct click_case
    {
        Qt::MouseButtons buttons;
        Qt::KeyboardModifiers modifiers;
        bool taken;
    };
    const click_case refused[] = {
        { Qt::RightButton, Qt::NoModifier, false },
        { Qt::LeftButton, Qt::AltModifier, false },
    };
    for (const click_case& c : refused) {
        const QMouseEvent e = double_click(c.buttons, c.modifiers);
        EXPECT_FALSE(w.pointPickedIn3D({ 101, 202, 3 }, &e));
    }
    // This click is a plain left double-click, the kind that is normally accepted, so the disabled
    // state is the only reason left for refusing it.
    w.setEnabled(false);
    const QMouseEvent plain = double_click(Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(w.pointPickedIn3D({ 101, 202, 3 }, &plain));
    w.setEnabled(true);
    EXPECT_EQ(changed.count(), 0);
    // Nothing has been computed into the fields since setXYZ(0, 0, 0), so an exact comparison is
    // fine here. The accepted pick below needs a tolerance.
    EXPECT_EQ(w.actualXYZ(), Eigen::Vector3d::Zero());

    // Alt by itself was refused above. Adding Shift makes the click acceptable, so the rule must
    // not be reduced to a test for Alt being held.
    const QMouseEvent altShift = double_click(Qt::LeftButton, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w.pointPickedIn3D({ 101, 202, 3 }, &altShift));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_LT((w.actualXYZ() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
    EXPECT_FALSE(w.click3DCheckButton()->isChecked());
}

TEST(TripletCoordinatesWidget, CopyButtonTakesAPointShapeOrAnEntity)
{
    point_project project;
    open_triplet w;
    // No 3D picking is requested, so the manipulator may be null. The first string is expected as
    // the dialog's window title.
    w.setMainWindowAndOptions(&project.workspace,
        Opt(Flags(Opt::SelectPointShape), QStringLiteral("Origin"), QStringLiteral("Choose")), nullptr);
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    auto* copy = w.findChild<QPushButton*>(QStringLiteral("copyFromPointButton"));

    QString title;
    // Has to be armed before copy->click(), which does not return until the modal dialog closes.
    // The title is copied out because the dialog belongs to that call.
    zkw_test::when_modal_shows<PointShapeSelectorDialog>([&](PointShapeSelectorDialog* d) {
        title = d->windowTitle();
        auto* table = d->findChild<QTableWidget*>();
        table->selectRow(1);
        d->findChild<QPushButton*>(QStringLiteral("selectButton"))->click();
    });
    copy->click();
    EXPECT_EQ(title, QStringLiteral("Origin"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_LT((w.actualXYZ() - Eigen::Vector3d(10.5, -4, 0.25)).norm(), 1e-12);

    // A rejected dialog must leave the count at 1, the signal from the first copy.
    zkw_test::when_modal_shows<PointShapeSelectorDialog>([](PointShapeSelectorDialog* d) { d->reject(); });
    copy->click();
    EXPECT_EQ(changed.count(), 1);

    // Entities: the entity's origin in the current UCS.
    Eigen::Affine3d placed = Eigen::Affine3d::Identity();
    // The placement differs from c's own point (7, 8, 9) to tell the two apart. The expected
    // result is (3, 4, 5), the entity's origin, and not the placed point, which would be (10, 12,
    // 14).
    placed.translation() = Eigen::Vector3d(3, 4, 5);
    project.c->pointShape()->setModelView(zk::Pose(placed));
    open_triplet e;
    // With both sources requested, the entity picker is the dialog that opens. A handler for the
    // point selector would wait for the wrong type.
    e.setMainWindowAndOptions(
        &project.workspace, Opt(Flags(Opt::SelectEntity | Opt::SelectPointShape), {}, {}), nullptr);
    QSignalSpy entityChanged(&e, &TripletCoordinatesWidget::XYZChanged);
    zkw_test::when_modal_shows<TreeItemsPickerDialog>([](TreeItemsPickerDialog* d) {
        auto* list = d->findChild<QListWidget*>();
        ASSERT_TRUE(list);
        // The row is found by its text and not by position. If several rows contain the letter,
        // the last one stays current.
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->text().contains(QStringLiteral("c"))) {
                list->setCurrentRow(i);
            }
        }
        d->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    });
    e.findChild<QPushButton*>(QStringLiteral("copyFromPointButton"))->click();
    EXPECT_EQ(entityChanged.count(), 1);
    EXPECT_LT((e.actualXYZ() - Eigen::Vector3d(3, 4, 5)).norm(), 1e-12);
}

TEST(TripletCoordinatesWidget, AProjectWithoutPointsIsReported)
{
    zk::WorkspaceManager empty;
    TripletCoordinatesWidget w;
    w.setMainWindowAndOptions(&empty, Opt(Flags(Opt::SelectPointShape), {}, {}), nullptr);
    QString text, title;
    // With no points the button must lead to a message box and not to a selector. Accepting it
    // ends the modal loop, without which click() would not return.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        title = box->windowTitle();
        box->accept();
    });
    w.findChild<QPushButton*>(QStringLiteral("copyFromPointButton"))->click();
    EXPECT_EQ(title, QStringLiteral("Points Selection"));
    EXPECT_EQ(text, QStringLiteral("No points found in project"));
}

namespace {

// Switches the shared coordinate system and puts the earlier one back on destruction. Each switch
// is followed by notifyChange(), so that widgets already built can follow it. Scopes may nest,
// because each saves the system it found and they unwind in reverse order.
struct coordinate_system_scope
{
    UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // Read while the members are initialized, before the constructor body calls set(), and after
    // units, which it depends on. Reordering the two would read through an uninitialized pointer.
    int saved = units->currentCoordinateSystem();
    explicit coordinate_system_scope(int cs) { set(cs); }
    void set(int cs)
    {
        units->setCoordinateSystem(cs);
        units->notifyChange();
    }
    ~coordinate_system_scope() { set(saved); }
};

} // namespace

TEST(CoordinatesWidget, ZoneLabelAndAngleFieldsFollowTheCoordinateSystem)
{
    // Declared before the widget so that it is destroyed after it, and the widget is built with
    // the UTM system already active.
    const coordinate_system_scope utm(zk::UtmENAlt);
    open_coordinates w;
    EXPECT_EQ(w.zoneLabel()->text(), QStringLiteral("32 N"));
    EXPECT_FALSE(w.zoneLabel()->isHidden());
    EXPECT_EQ(w.XLabel()->text(), QStringLiteral("Easting"));

    const Eigen::Vector3d point(500123.25, 4649776.5, 120.75);
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    // The zone travels with the point: the label moves from the initial 32 N to 33 S, still
    // without a signal.
    w.setXYZ(point, { 33, zk::South });
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(w.zoneLabel()->text(), QStringLiteral("33 S"));
    EXPECT_LT((w.actualXYZ() - point).norm(), 1e-6);

    // The angular system: ±2π, 6 decimals; the point survives the round trip through it.
    {
        // The label is hidden from here on, but the widget must keep zone 33 S, since converting
        // longitude and latitude back to the same easting and northing depends on it.
        coordinate_system_scope angular(zk::GpsLonLatAlt);
        EXPECT_TRUE(w.zoneLabel()->isHidden());
        EXPECT_EQ(w.pointXDoubleLine()->dimensionType(), Angle);
        // Limits of plus and minus 2π show that the field's actual value is in radians, whatever
        // angle unit is displayed.
        EXPECT_NEAR(w.pointXDoubleLine()->actualMaxValue(), 2 * M_PI, 1e-15);
        EXPECT_NEAR(w.pointXDoubleLine()->actualMinValue(), -2 * M_PI, 1e-15);
        EXPECT_EQ(w.pointZDoubleLine()->dimensionType(), Length);
        const Eigen::Vector3d lonLat
            = UnitsOfMeasure::instance()->utm_cs_to_current(point, { 33, zk::South });
        EXPECT_NEAR(w.pointXDoubleLine()->actualValue(), lonLat.x(), 1e-12);
        // Looser than the 1e-6 used before the switch, because the point now passes through the
        // angular projection and the fields' rounding.
        EXPECT_LT((w.actualXYZ() - point).norm(), 1e-3);
        // Returns to UTM while the scope is still alive. Its destructor then sets UTM once more,
        // as that was the system saved on entry.
        angular.set(zk::UtmENAlt);
    }
    EXPECT_EQ(w.pointXDoubleLine()->dimensionType(), Length);
    EXPECT_FALSE(w.zoneLabel()->isHidden());
    EXPECT_LT((w.actualXYZ() - point).norm(), 1e-3);
    EXPECT_EQ(changed.count(), 0);

    const coordinate_system_scope local(zk::LocalXYZ);
    EXPECT_TRUE(w.zoneLabel()->isHidden());
    EXPECT_EQ(w.XLabel()->text(), QStringLiteral("X"));
}

TEST(CoordinatesWidget, AcceptedPickEmitsOnce)
{
    point_project project;
    open_coordinates w;
    // The UCS is left as the project made it, so the picked (1, 2, 3) is expected unchanged. Three
    // fields change together, yet one accepted pick may give only one signal.
    w.setMainWindowAndOptions(&project.workspace, Opt(Flags(Opt::PickIn3D), {}, {}), some_manipulator());
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    const QMouseEvent right = double_click(Qt::RightButton, Qt::NoModifier);
    EXPECT_FALSE(w.pointPickedIn3D({ 1, 2, 3 }, &right));
    EXPECT_EQ(changed.count(), 0);
    const QMouseEvent left = double_click(Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(w.pointPickedIn3D({ 1, 2, 3 }, &left));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_LT((w.actualXYZ() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
}

TEST(PointShapeSelectorDialog, ListsNestedPointsAndPreselectsTheProjectSelection)
{
    // Fixes the unit to metres, on which the header text X [m] below depends.
    const zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    point_project project;
    // The selection has to be in place before the dialog is built, because the dialog is checked
    // for b without any further call.
    project.workspace.projectSelectionModel()->setSelectedItems({ project.b });
    PointShapeSelectorDialog dialog(
        QStringLiteral("Pick"), QStringLiteral("Choose a point"), &project.workspace, nullptr, false);
    auto* table = dialog.findChild<QTableWidget*>();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("a"));
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("b"));
    EXPECT_EQ(table->item(2, 0)->text(), QStringLiteral("c"));
    // Column 4 is kept out of sight and holds the item's ID as text, which identifies a row's item
    // without relying on its name.
    EXPECT_TRUE(table->isColumnHidden(4));
    EXPECT_EQ(table->item(1, 4)->text(), QString::number(project.b->getID()));
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), QStringLiteral("X [m]"));
    // The expected text comes from the same units object the application uses, so the check does
    // not depend on the locale's decimal sign. The zone given is 32 N.
    EXPECT_EQ(table->item(1, 1)->text(),
        UnitsOfMeasure::instance()->to_current_cs_x_localized({ 10.5, -4, 0.25 }, { 32, zk::North }));
    EXPECT_EQ(dialog.getPointShapeItemSelected(), project.b);
    EXPECT_TRUE(dialog.findChild<QPushButton*>(QStringLiteral("selectButton"))->isEnabled());
    // Twice gives the same table and selection.
    EXPECT_EQ(dialog.checkPointsinProjects(), 3);
    EXPECT_EQ(dialog.getPointShapeItemSelected(), project.b);

    // A unit change rewrites the headers, not the cells.
    table = dialog.findChild<QTableWidget*>();
    const QString cellBefore = table->item(1, 1)->text();
    {
        const zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 3);
        EXPECT_EQ(table->horizontalHeaderItem(1)->text(),
            QStringLiteral("X [%1]").arg(UnitsOfMeasure::instance()->currLengthSuffix()));
        EXPECT_NE(table->horizontalHeaderItem(3)->text(), QStringLiteral("Z [m]"));
        EXPECT_EQ(table->item(1, 1)->text(), cellBefore);
    }

    zkw_test::when_modal_shows<PointShapeSelectorDialog>([](PointShapeSelectorDialog* d) {
        d->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

TEST(PointShapeSelectorDialog, GroupFlagAndEmptyProjects)
{
    point_project project;
    // The last argument limits the search to the model's point shapes group. The project's three
    // points sit in ordinary groups, so the count is 0, no table exists and selecting is disabled.
    PointShapeSelectorDialog noGroup(QString(), QString(), &project.workspace, nullptr, true);
    EXPECT_EQ(noGroup.checkPointsinProjects(), 0);
    EXPECT_FALSE(noGroup.findChild<QTableWidget*>());
    EXPECT_FALSE(noGroup.findChild<QPushButton*>(QStringLiteral("selectButton"))->isEnabled());

    PointShapes_GroupItem* group = project.model->pointShapesGroup();
    project.add_point("grouped", { 0, 0, 1 }, group);
    PointShapeSelectorDialog grouped(QString(), QString(), &project.workspace, nullptr, true);
    EXPECT_EQ(grouped.checkPointsinProjects(), 1);
    PointShapeSelectorDialog all(QString(), QString(), &project.workspace, nullptr, false);
    // The unrestricted dialog counts the three original points and the grouped one, 3 + 1 = 4.
    EXPECT_EQ(all.checkPointsinProjects(), 4);
    // A project selection that is no point selects nothing.
    project.workspace.projectSelectionModel()->setSelectedItems({ group });
    // The dialog was built before the selection changed, so the check is run again to make it read
    // the new one.
    EXPECT_EQ(all.checkPointsinProjects(), 4);
    EXPECT_EQ(all.getPointShapeItemSelected(), nullptr);
}

TEST(TripletCoordinatesWidget, RealDoubleClicksInAViewportArePickedWithTheirModifiers)
{
    zkw_test::main_view mainView;
    zkw_test::viewer_cloud cloud;
    zk::graphics::gl_viewport viewport(mainView.widget->get_camera_manager(), zk::graphics::gl_viewport::default_renderer);
    viewport.renderer()->render_models_set_policy_on();
    viewport.renderer()->set_items_set({ cloud.item.get() });
    zk::graphics::manipulator_3d& manipulator = *viewport.manipulator();
    manipulator.set_interaction_style(zk::graphics::manipulator_3d::pix_y7_navigation, true);
    // Shift + double click would look for plan cameras first; this view shows none.
    manipulator.set_blueprint_camera_navigation_enabled(false);
    viewport.resize(320, 240);
    viewport.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewport));
    // The camera gets the same 320 by 240 as the widget before goto_model() frames the cloud. The
    // pixel arithmetic below relies on this size too.
    viewport.get_camera_manager()->update_camera_size(320, 240);
    viewport.get_camera_manager()->goto_model(cloud.cloud);
    // The first pixel unlike the background must be the cloud's, not the corner gizmo's.
    viewport.get_camera_manager()->get_draw_options().show_navigation_aids = false;

    // A pixel that shows a point of the cloud: one that differs from the background corner.
    QPoint pos(-1, -1);
    // Polls, drawing a new frame on each try, until the buffer has the full size and some pixel
    // stands out. The -1, -1 start value is never clicked, because a failed wait ends the test
    // here.
    ASSERT_TRUE(zkw_test::wait_until([&] {
        viewport.render_now();
        const std::vector<Eigen::Vector4f> rgba = viewport.get_rgba_float_color_buffer();
        if (rgba.size() != 320u * 240u)
            return false;
        const Eigen::Vector4f background = rgba.front();
        for (int i = 0; i < int(rgba.size()); ++i) {
            // Only red, green and blue are compared, so a difference in alpha alone does not count
            // as a hit.
            if ((rgba[std::size_t(i)] - background).head<3>().norm() > 0.2f) {
                // Buffer rows run from the bottom up and widget rows from the top down, hence the
                // flip. Index 645 is column 645 % 320 = 5 in buffer row 645 / 320 = 2, which gives
                // (5, 237).
                pos = QPoint(i % 320, 239 - i / 320);
                return true;
            }
        }
        return false;
    }));

    TripletCoordinatesWidget w;
    w.setMainWindowAndOptions(&mainView.workspace, Opt(Flags(Opt::PickIn3D), {}, {}), &manipulator);
    w.show();
    w.setXYZ(0, 0, 0);
    QSignalSpy changed(&w, &TripletCoordinatesWidget::XYZChanged);
    w.click3DCheckButton()->setChecked(true);
    viewport.render_now();
    // Alt alone must be refused on the real event path as well, and must leave the button checked,
    // or the next double-click could not be taken.
    QTest::mouseDClick(&viewport, Qt::LeftButton, Qt::AltModifier, pos);
    EXPECT_EQ(changed.count(), 0);
    viewport.render_now();
    QTest::mouseDClick(&viewport, Qt::LeftButton, Qt::AltModifier | Qt::ShiftModifier, pos);
    ASSERT_EQ(changed.count(), 1);
    // The picked point lies on the cloud (x a whole number, y = 2, z = x mod 3) within the pixel's
    // footprint, some 0.1 m at this distance.
    const Eigen::Vector3d p = w.actualXYZ();
    EXPECT_NEAR(p.y(), 2.0, 0.15);
    EXPECT_NEAR(p.x(), std::round(p.x()), 0.15);
    // For a picked x of 4.05 the nearest whole number is 4, and 4 mod 3 = 1, so z has to lie
    // within 0.15 of 1.
    EXPECT_NEAR(p.z(), std::fmod(std::round(p.x()), 3.0), 0.15);
    // The pick toggled the button off: a further double-click is not taken.
    EXPECT_FALSE(w.click3DCheckButton()->isChecked());
    viewport.render_now();
    // A plain left double-click at a pixel that has just given a point: the released button is
    // what keeps the count at 1.
    QTest::mouseDClick(&viewport, Qt::LeftButton, Qt::NoModifier, pos);
    EXPECT_EQ(changed.count(), 1);
}
