/*
 * Checks that the viewer's point list, its image markers, its 3D shapes, the point table and the
 * toolbar stay in step. Points enter through the API, through signals emitted by hand or through
 * synthetic mouse events, and the tests then compare the list with what the other parts show.
 * Cloud fixtures are normally declared before the viewer, so that the model outlives it; where a
 * model is declared later, the test detaches it with setModel(nullptr) before leaving. Warnings
 * and questions are answered by a helper set up before the call that raises the box.
 */
#include "ImageWidget/ImageWidget.h"
#include "ModelViewer.h"
#include "ModelViewerNavigationToolbar.h"
#include "ModelViewerTableWidget.h"
#include "PointCloudComboBoxMenu.h"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_driver.h"
#include "model_viewer_fixture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

using zk::graphics::item_3d_query_result;
using zkw_test::viewer_cloud;
using zkw_test::viewer_grid;

namespace {

// Ids come in list order, not sorted, so the tests also see where a new point was put.
std::vector<int> ids_of(const ModelViewer& viewer)
{
    std::vector<int> out;
    for (const auto& p : viewer.getPoints())
        out.push_back(p.id);
    return out;
}

QStringList labels_of(const ModelViewer& viewer)
{
    QStringList out;
    for (const auto& p : viewer.getPoints())
        out << p.label;
    return out;
}

// A 3D click of the given button on a global point, as the manipulator reports it.
void click_3d(ModelViewer& viewer, const Eigen::Vector3d& global, Qt::MouseButton button, bool doubleClick,
    std::uint32_t index = 0)
{
    // Emitting the manipulator's signal skips rendering and picking: the global point and element
    // index are exactly what the caller passes, so distances in the tests are exact to the chosen
    // offsets.
    item_3d_query_result result;
    result.item = viewer.model();
    result.point = global;
    result.element_index = std::int32_t(index);
    // The event lives on this stack frame, so receivers can use it only while the signal is being
    // emitted.
    QMouseEvent event(doubleClick ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, QPointF(5, 5), button,
        button, Qt::NoModifier);
    if (doubleClick)
        Q_EMIT viewer.manipulator()->item3d_point_double_clicked(result, &event);
    else
        Q_EMIT viewer.manipulator()->item3d_point_clicked(result, &event);
}

// Image position -> viewport position of the image widget.
QPoint on_screen(const ImageWidget* widget, const QPointF& imagePos)
{
    // Scene coordinates are image coordinates here, so cell (c, r) is looked up at (c, r) whatever
    // the zoom.
    return widget->mapFromScene(imagePos);
}

} // namespace

// Ids count from 0 and labels from "1", and each is searched separately: a custom label uses up an
// id but not necessarily a number.
TEST(ModelViewer, IdsAndLabelsAreTheSmallestFreeOnesAndComparedAsText)
{
    // Declared before the viewer, so it is destroyed after it and the viewer never holds a dead
    // model.
    viewer_cloud cloud;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(cloud.item.get());
    EXPECT_FALSE(viewer.has2DView());
    EXPECT_FALSE(viewer.is2DView());

    viewer.add3DPoint({ 1, 2, 0 });
    viewer.add3DPoint({ 2, 2, 0 });
    EXPECT_EQ(ids_of(viewer), (std::vector<int> { 0, 1 }));
    EXPECT_EQ(labels_of(viewer), (QStringList { "1", "2" }));

    // This frees id 0 and label "1" together. The next point takes both, yet goes to the end of
    // the list, which gives ids {1, 0}.
    viewer.removePoint(0);
    viewer.add3DPoint({ 3, 2, 0 });
    EXPECT_EQ(ids_of(viewer), (std::vector<int> { 1, 0 }));
    EXPECT_EQ(labels_of(viewer), (QStringList { "2", "1" }));

    // "01" is not "1": the next free label is still "3", then "01" does not hold back "4".
    viewer.add3DPoint({ 4, 2, 0 }, QStringLiteral("01"));
    viewer.add3DPoint({ 5, 2, 0 });
    EXPECT_EQ(labels_of(viewer), (QStringList { "2", "1", "01", "3" }));
    EXPECT_EQ(ids_of(viewer), (std::vector<int> { 1, 0, 2, 3 }));

    // A given id is taken as it is; a removal of an unknown id does nothing.
    viewer.add3DPoint({ 6, 2, 0 }, QStringLiteral("P"), 42);
    EXPECT_EQ(viewer.getPoints().back().id, 42);
    QSignalSpy removed(&viewer, &ModelViewer::pointRemoved);
    viewer.removePoint(77);
    EXPECT_EQ(removed.count(), 0);
    // Filled beforehand to show that a failed lookup leaves the output argument alone.
    ModelViewer::ModelPoint untouched;
    untouched.label = QStringLiteral("kept");
    EXPECT_FALSE(viewer.findPointById(77, untouched));
    EXPECT_EQ(untouched.label, QStringLiteral("kept"));

    // Every point has its red shape at its global coordinates, named by its label.
    for (const auto& p : viewer.getPoints()) {
        const PointShapeItem* shape = viewer.pointShape(p.id);
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->name(), p.label);
        EXPECT_EQ(shape->getColorID(), QColor(Qt::red));
        EXPECT_TRUE(shape->pointShape()->getPoint().isApprox(p.global_coordinates));
    }
}

// A record passed to addModelPoint gives up its id but keeps its label and any grid position it
// has. The pose is a pure translation, so global results can be worked out by hand.
TEST(ModelViewer, ModelPointsTakeANewIdAndKeepTheirLabelAndCell)
{
    viewer_grid grid(Eigen::Vector3d(100, 200, 10));
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());
    ASSERT_TRUE(viewer.has2DView());
    EXPECT_TRUE(viewer.is2DView());

    ModelViewer::ModelPoint record;
    record.coordinates = viewer_grid::cell(3, 2);
    record.id = 7;
    record.label = QStringLiteral("T7");
    viewer.addModelPoint(record);
    ASSERT_EQ(viewer.getPoints().size(), 1u);
    // A copy, because it is compared again after a second point has been added to the list.
    const ModelViewer::ModelPoint stored = viewer.getPoints()[0];
    EXPECT_EQ(stored.id, 0);
    EXPECT_EQ(stored.label, QStringLiteral("T7"));
    // (-1, -1): the cell is computed; the global point follows the model's pose.
    EXPECT_EQ(stored.grid_coordinates, QPointF(3, 2));
    // Local (3, 2, 3.5) plus the shift gives (103, 202, 13.5).
    EXPECT_TRUE(stored.global_coordinates.isApprox(viewer_grid::cell(3, 2) + Eigen::Vector3d(100, 200, 10)));

    // Another grid position is kept as it is, even when it does not match the point.
    record.grid_coordinates = QPointF(5.25, 1.5);
    // An empty label asks for a generated one. "T7" does not occupy a number, so the result is
    // "1".
    record.label.clear();
    viewer.addModelPoint(record);
    EXPECT_EQ(viewer.getPoints()[1].grid_coordinates, QPointF(5.25, 1.5));
    EXPECT_EQ(viewer.getPoints()[1].label, QStringLiteral("1"));
    EXPECT_EQ(viewer.getPoints()[1].id, 1);
    // Every point has its marker on the image with its label.
    const ImageCanvas* canvas = viewer.imageWidget()->canvas();
    ASSERT_EQ(canvas->getPointList().size(), 2);
    EXPECT_EQ(canvas->findPoint(QStringLiteral("T7"))->pos(), QPointF(3, 2));

    // The record round trip of the target editor.
    const Model::TargetPoint target = viewer.getPoints()[0].toTargetPoint();
    // A target point has no place for the viewer's id, so the trip back ends with id -1, while the
    // local coordinates and the cell survive unchanged.
    EXPECT_EQ(target.name, QStringLiteral("T7"));
    EXPECT_EQ(target.imagePosition, Eigen::Vector2d(3, 2));
    EXPECT_EQ(target.quality, 1.0f);
    EXPECT_EQ(target.weight, 1.0f);
    const ModelViewer::ModelPoint back(target);
    EXPECT_EQ(back.coordinates, stored.coordinates);
    EXPECT_EQ(back.grid_coordinates, QPointF(3, 2));
    EXPECT_EQ(back.id, -1);
}

// A position that matches no cell of the grid is not refused: the point is stored with grid
// position (-1, -1) after the warning. Compare addGridPoint, which returns false and stores
// nothing.
TEST(ModelViewer, APointWithoutCellIsAddedWithAWarning)
{
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());

    struct off_grid_case
    {
        // Chooses addModelPoint over add3DPoint; the two write the coordinates slightly
        // differently, with a trailing comma for the record.
        bool asRecord;
        QString text; // how the point is written in the warning
    };
    for (const off_grid_case& c : { off_grid_case { false, "50\n50\n50" }, off_grid_case { true, "50\n50\n50," } }) {
        QString text;
        // Set up before the point is added, since the box appears inside that call; its text is
        // compared once the call has returned.
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        if (c.asRecord) {
            ModelViewer::ModelPoint record;
            record.coordinates = Eigen::Vector3d(50, 50, 50);
            viewer.addModelPoint(record);
        } else {
            viewer.add3DPoint(Eigen::Vector3d(50, 50, 50));
        }
        EXPECT_EQ(text, "Unable to compute the 2D grid coordinates from point with local coordinates: " + c.text);
        EXPECT_EQ(viewer.getPoints().back().grid_coordinates, QPointF(-1, -1));
    }
    EXPECT_EQ(viewer.getPoints().size(), 2u);
}

// addGridPoint needs a grid and a cell inside it. A refusal shows a message, returns false and
// leaves the list, the markers and the pointAdded count as they were.
TEST(ModelViewer, GridPointsOutsideTheGridAreRefused)
{
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());
    QSignalSpy added(&viewer, &ModelViewer::pointAdded);

    EXPECT_TRUE(viewer.addGridPoint(QPointF(4, 3), QStringLiteral("A"), 5));
    ASSERT_EQ(added.count(), 1);
    const auto& p = viewer.getPoints()[0];
    EXPECT_EQ(p.id, 5);
    EXPECT_TRUE(p.coordinates.isApprox(viewer_grid::cell(4, 3)));
    // The marker got exactly the point's id, and its own signal did not come back as a point.
    ASSERT_NE(viewer.imageWidget()->canvas()->findPoint(5u), nullptr);
    EXPECT_EQ(viewer.getPoints().size(), 1u);

    // Valid columns are 0 to 7 and valid rows 0 to 5. The cases are a negative column, the first
    // column past the end (8) and a row well past the end (10).
    for (const QPointF& outside : { QPointF(-3, 2), QPointF(viewer_grid::W, 0), QPointF(0, viewer_grid::H + 4) }) {
        QString text;
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        EXPECT_FALSE(viewer.addGridPoint(outside, QStringLiteral("X")));
        EXPECT_TRUE(text.contains(QStringLiteral("outside the grid of 8 x 6 cells"))) << text.toStdString();
    }
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(viewer.imageWidget()->canvas()->getPointList().size(), 1);

    // A plain cloud has no grid at all: refused the same way.
    viewer_cloud cloud;
    viewer.setModel(cloud.item.get());
    QString text;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    EXPECT_FALSE(viewer.addGridPoint(QPointF(1, 1)));
    EXPECT_TRUE(text.contains(QStringLiteral("has no grid"))) << text.toStdString();
    // Empty because the switch of model dropped point 5 and the refused call added nothing.
    EXPECT_TRUE(viewer.getPoints().empty());
    viewer.setModel(nullptr); // the cloud goes before the viewer
}

// Only a left double-click adds, and only a right single click removes. Clicks arrive in global
// coordinates, and the viewer takes the pose off again to get the local point.
TEST(ModelViewer, ClicksIn3DAddWithTheLeftAndRemoveWithTheRightButton)
{
    viewer_grid grid(Eigen::Vector3d(10, 0, 0));
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());
    QSignalSpy added(&viewer, &ModelViewer::pointAdded);
    QSignalSpy removed(&viewer, &ModelViewer::pointRemoved);

    const Eigen::Vector3d shift(10, 0, 0);
    // The cell is (2, 3, 4) locally and (12, 3, 4) globally.
    const Eigen::Vector3d a = viewer_grid::cell(2, 3) + shift;
    click_3d(viewer, a, Qt::RightButton, true, 3 * viewer_grid::W + 2);
    EXPECT_EQ(added.count(), 0);
    click_3d(viewer, a, Qt::LeftButton, true, 3 * viewer_grid::W + 2);
    ASSERT_EQ(added.count(), 1);
    // A copy, so it doesn't depend on the list that the next click extends.
    const auto first = viewer.getPoints()[0];
    EXPECT_TRUE(first.coordinates.isApprox(viewer_grid::cell(2, 3)));
    EXPECT_EQ(first.grid_coordinates, QPointF(2, 3));
    EXPECT_EQ(first.query_result.element_index, 3 * viewer_grid::W + 2);
    // A second point close to the first.
    click_3d(viewer, a + Eigen::Vector3d(0.05, 0, 0), Qt::LeftButton, true, 3 * viewer_grid::W + 2);
    ASSERT_EQ(added.count(), 2);

    // One row of the table: where the click lands relative to the first point, with which button,
    // and which ids must remain. Rows run in order on the same points, so each starts from what
    // the one before left.
    struct removal_case
    {
        Eigen::Vector3d offset;
        Qt::MouseButton button;
        std::vector<int> left; // ids after the click
    };
    // In the last row the click is 0.03 from the first point and 0.02 from the second. The first
    // still goes, so among points within reach list order decides, not distance.
    const removal_case cases[] = {
        { { 0.1, 0, 0 }, Qt::RightButton, { 0, 1 } }, // 0.1 from the first, 0.05 from the second... see below
        { { 0.0, 0.04, 0 }, Qt::LeftButton, { 0, 1 } }, // a left click removes nothing
        { { 0.0, 0.1, 0 }, Qt::RightButton, { 0, 1 } }, // exactly 0.1 from the first, farther from the second
        { { 0.03, 0.0, 0 }, Qt::RightButton, { 1 } }, // near both: the first added goes
    };
    // The first case is near the second point only (0.05 away): it removes that one. Start over so
    // that the table reads from a known state.
    click_3d(viewer, a + cases[0].offset, cases[0].button, false);
    EXPECT_EQ(ids_of(viewer), (std::vector<int> { 0 }));
    // The replacement gets id 1 again, the smallest free one, so the rows start from {0, 1}.
    click_3d(viewer, a + Eigen::Vector3d(0.05, 0, 0), Qt::LeftButton, true, 3 * viewer_grid::W + 2);
    // Starts at 1 because row 0 has just been played by hand.
    for (std::size_t i = 1; i < std::size(cases); ++i) {
        click_3d(viewer, a + cases[i].offset, cases[i].button, false);
        EXPECT_EQ(ids_of(viewer), cases[i].left) << "case " << i;
    }
    // One removal came from the click before the loop, the other from the last row.
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(viewer.imageWidget()->canvas()->getPointList().size(), 1);
}

// Runs the whole path from mouse events on the image to the point list. The widget has to be shown
// and laid out first, because cell positions are turned into widget pixels through the current
// view transform.
TEST(ModelViewer, MarkersPlacedDraggedAndRemovedWithTheMouse)
{
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.resize(640, 480);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    viewer.setModel(grid.item.get());
    // Lets pending layout and resize events run before any position is mapped to the screen.
    QCoreApplication::processEvents();
    const ImageWidget* image = viewer.imageWidget();
    // A graphics view receives its mouse events on the viewport widget, so events sent to the view
    // itself would not take the normal path.
    QWidget* area = image->viewport();
    QSignalSpy added(&viewer, &ModelViewer::pointAdded);
    QSignalSpy changed(&viewer, &ModelViewer::pointChanged);
    QSignalSpy removed(&viewer, &ModelViewer::pointRemoved);

    // A double-click on a drawable cell makes a point of that cell; on the invalid cell (1, 1) the
    // marker is taken back.
    QTest::mouseDClick(area, Qt::LeftButton, Qt::NoModifier, on_screen(image, QPointF(5.2, 2.2)));
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(viewer.getPoints()[0].label, QStringLiteral("1"));
    // (5.2, 2.2) snaps to cell (5, 2), whose local point is (5, 2, 4.5).
    EXPECT_TRUE(viewer.getPoints()[0].coordinates.isApprox(viewer_grid::cell(5, 2)));
    // (1.1, 0.9) belongs to cell (1, 1), so a position goes to the nearest cell centre; cutting
    // off the fraction would give row 0.
    QTest::mouseDClick(area, Qt::LeftButton, Qt::NoModifier, on_screen(image, QPointF(1.1, 0.9)));
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(image->canvas()->getPointList().size(), 1);

    // Dragging the marker moves the point to the cell under it.
    const QPoint from = on_screen(image, image->canvas()->findPoint(0u)->pos());
    // Nearest cell (6, 4), local point (6, 4, 7).
    const QPoint to = on_screen(image, QPointF(6.1, 4.1));
    QTest::mousePress(area, Qt::LeftButton, Qt::NoModifier, from);
    // Built by hand so that it reports the left button as held down; that is what tells a drag
    // from a plain hover. As for any move event, the button that caused it is NoButton.
    QMouseEvent move(QEvent::MouseMove, to, area->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &move);
    QTest::mouseRelease(area, Qt::LeftButton, Qt::NoModifier, to);
    // At least one, since a drag may report several intermediate positions; the checks below look
    // at the final one.
    ASSERT_GE(changed.count(), 1);
    EXPECT_TRUE(viewer.getPoints()[0].coordinates.isApprox(viewer_grid::cell(6, 4)));
    EXPECT_TRUE(viewer.pointShape(0)->pointShape()->getPoint().isApprox(viewer_grid::cell(6, 4)));

    // A right press on the marker removes the point.
    QTest::mousePress(area, Qt::RightButton, Qt::NoModifier, to);
    // The press went to the place the marker was dragged to, so this also shows that the marker
    // really moved there.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_TRUE(viewer.getPoints().empty());
}

// Unlike the tests that emit signals, this one goes through rendering and picking. It looks for a
// pixel on which the cloud is drawn, double-clicks it to add a point and right-clicks it to remove
// that point.
TEST(ModelViewer, RealClicksInTheViewportAddAndRemovePoints)
{
    zkw_test::main_view mainView;
    viewer_cloud cloud;
    ModelViewer viewer;
    viewer.resize(400, 300);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    viewer.setModel(cloud.item.get());
    zk::graphics::gl_viewport* viewport = viewer.viewport();
    // The viewport can only be rendered and read back once its window is exposed and has a size.
    ASSERT_TRUE(zkw_test::wait_until([&] { return viewport->isExposed() && viewport->width() > 0; }));
    viewer.setPivotView();
    // The first pixel unlike the background must be the cloud's, not the corner gizmo's.
    viewport->get_camera_manager()->get_draw_options().show_navigation_aids = false;

    // Stays (-1, -1) until a drawn pixel is found; the wait fails the test if none appears.
    QPoint pos(-1, -1);
    ASSERT_TRUE(zkw_test::wait_until([&] {
        viewport->render_now();
        const int w = viewport->width();
        const int h = viewport->height();
        const std::vector<Eigen::Vector4f> rgba = viewport->get_rgba_float_color_buffer();
        // An empty buffer, or one whose size doesn't match the widget, can't be mapped to widget
        // pixels, so the attempt is repeated.
        if (int(rgba.size()) != w * h || rgba.empty())
            return false;
        for (int i = 0; i < int(rgba.size()); ++i) {
            // The first pixel of the buffer serves as the background colour. A pixel counts as
            // drawn when its RGB distance from that exceeds 0.2; alpha is ignored.
            if ((rgba[std::size_t(i)] - rgba.front()).head<3>().norm() > 0.2f) {
                // The buffer starts at the bottom row while widget y grows downwards, so the row
                // is flipped. In a 400 x 300 viewport index 4007 is buffer row 10, column 7, which
                // becomes (7, 289).
                pos = QPoint(i % w, h - 1 - i / w);
                return true;
            }
        }
        return false;
    }));

    QSignalSpy added(&viewer, &ModelViewer::pointAdded);
    QSignalSpy removed(&viewer, &ModelViewer::pointRemoved);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, pos);
    ASSERT_EQ(added.count(), 1);
    const ModelViewer::ModelPoint p = viewer.getPoints().front();
    EXPECT_EQ(p.query_result.item, cloud.item.get());
    EXPECT_EQ(p.label, QStringLiteral("1"));
    // The cloud's points lie at (i, 2, i mod 3); the pick is within a pixel's footprint of one.
    EXPECT_NEAR(p.coordinates.y(), 2.0, 0.15);
    // Point i of the cloud has x = i, so the picked index doubles as the expected coordinate.
    EXPECT_NEAR(p.coordinates.x(), double(p.query_result.element_index), 0.15);

    // Draws a frame that includes the new point before the second click goes to the same pixel.
    viewport->render_now();
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, pos);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_TRUE(viewer.getPoints().empty());
}

// The viewer matches a marker reported as removed by its label, not by its id. Both points are
// called "S", so reporting marker 1 takes point 0, the first in the list, and leaves id 1.
TEST(ModelViewer, ARemovedMarkerTakesTheFirstPointOfItsLabelOnly)
{
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());
    viewer.addGridPoint(QPointF(2, 2), QStringLiteral("S"));
    viewer.addGridPoint(QPointF(3, 3), QStringLiteral("S"));
    // The viewer hands out its image widget as const; removing a marker needs the mutable canvas.
    ImageCanvas* canvas = const_cast<ImageWidget*>(viewer.imageWidget())->canvas();
    // Taken before the removal, because the marker is gone from the canvas afterwards and the
    // signal needs its data.
    const ImagePoint marker = canvas->findPoint(1u)->toImagePoint();
    canvas->programmaticallyRemovePoint(1u);
    Q_EMIT canvas->itemRemoved(marker);
    EXPECT_EQ(ids_of(viewer), (std::vector<int> { 1 }));
}

// Covers the limits of the point size, the cameras of the three navigation modes and the return of
// the size the item had before.
TEST(ModelViewer, PointSizeViewsAndMapHeight)
{
    zkw_test::main_view mainView;
    viewer_cloud cloud;
    cloud.item->setPointSize(2);
    {
        // The inner scope ends the viewer's life while the item lives on, so the restored size can
        // be checked afterwards.
        ModelViewer viewer;
        viewer.setModel(cloud.item.get());
        // More steps than the size of 2 allows: it stops at 1 instead of reaching zero or below.
        for (int i = 0; i < 5; ++i)
            viewer.decreasePointSize();
        EXPECT_EQ(cloud.item->getPointSize(), 1);
        // More steps than the upper limit of 100 would need at one per step. The checks accept any
        // size from 2 to 100, so they fix the limit but not the step.
        for (int i = 0; i < 120; ++i)
            viewer.increasePointSize();
        EXPECT_GE(cloud.item->getPointSize(), 2);
        EXPECT_LE(cloud.item->getPointSize(), 100);

        // The viewport was never shown (0 x 0): the map view still gets a finite orthographic camera.
        viewer.setMapView();
        zk::graphics::camera_manager* camera = viewer.viewport()->get_camera_manager();
        auto* ortho = dynamic_cast<OrthoProjection*>(camera->get_camera()->getProjection());
        ASSERT_NE(ortho, nullptr);
        // An aspect ratio taken from a 0 x 0 viewport would be 0 / 0, and the resulting NaN would
        // end up in the projection.
        EXPECT_TRUE(std::isfinite(ortho->getWidth()));
        EXPECT_EQ(viewer.manipulator()->get_interaction_style(), zk::graphics::manipulator_3d::pix_y7_map_navigation);
        ortho->setDimensions(20.0, 10.0);
        Q_EMIT viewer.manipulator()->change_view_size(2.0);
        // Height 10 grows to 10.5 and width 20 to 21: both by 5 percent, so the 2 : 1 aspect ratio
        // is kept.
        EXPECT_DOUBLE_EQ(ortho->getHeight(), 10.5);
        EXPECT_DOUBLE_EQ(ortho->getWidth(), 21.0);

        viewer.setBubbleView();
        EXPECT_EQ(viewer.manipulator()->get_interaction_style(), zk::graphics::manipulator_3d::pix_y7_bubble_navigation);
        EXPECT_TRUE(camera->is_perspective_projection());
        // A perspective camera is not resized by the wheel.
        Q_EMIT viewer.manipulator()->change_view_size(2.0);
        viewer.setPivotView();
        EXPECT_EQ(viewer.manipulator()->get_interaction_style(), zk::graphics::manipulator_3d::pix_y7_navigation);
    }
    // The size changed in the viewer is given back when it goes.
    EXPECT_EQ(cloud.item->getPointSize(), 2);
}

// Goes from a plain cloud to a grid to no model at all, checking which page is shown, which colour
// layer applies and what is signalled on the way.
TEST(ModelViewer, PagesFollowTheModel)
{
    viewer_cloud cloud;
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    QSignalSpy viewChanged(&viewer, &ModelViewer::modelViewChanged);
    QSignalSpy modelSet(&viewer, &ModelViewer::modelWasSet);

    viewer.setModel(cloud.item.get());
    EXPECT_EQ(viewer.currentIndex(), 1);
    EXPECT_EQ(viewer.currentColorLayer(), 0);
    // Drops what setModel may have signalled, so the count below belongs to set2DView alone.
    viewChanged.clear();
    viewer.set2DView(true); // no image page for a plain cloud
    EXPECT_EQ(viewChanged.count(), 0);
    EXPECT_FALSE(viewer.is2DView());
    viewer.setColorLayer(1);
    EXPECT_EQ(cloud.item->getCurrentColor(), 1);

    viewer.setModel(grid.item.get());
    EXPECT_TRUE(viewer.is2DView());
    EXPECT_EQ(viewer.gridImage().size(), QSize(viewer_grid::W, viewer_grid::H));
    // From the fixture's formula: 30 * 2, 40 * 3 and 200.
    EXPECT_EQ(viewer.gridImage().pixelColor(2, 3), QColor(60, 120, 200));
    viewer.setColorLayer(1);
    // The grey layer gives 20 * (2 + 3) = 100 in each channel, so the image was redrawn from the
    // new layer.
    EXPECT_EQ(viewer.gridImage().pixelColor(2, 3), QColor(100, 100, 100));
    viewer.set2DView(false);
    EXPECT_FALSE(viewer.is2DView());
    EXPECT_FALSE(viewer.imageWidget()->isZoomViewShown());

    viewer.add3DPoint(viewer_grid::cell(2, 2));
    QSignalSpy cleared(&viewer, &ModelViewer::pointsCleared);
    viewer.setModel(nullptr);
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_TRUE(viewer.getPoints().empty());
    // Without a model the viewer is on the image page though it has no 2D view to offer, so the
    // two queries must not be taken for one another.
    EXPECT_TRUE(viewer.is2DView());
    EXPECT_FALSE(viewer.has2DView());
    EXPECT_TRUE(viewer.gridImage().isNull());
    // One signal per setModel call, the one with null included.
    EXPECT_EQ(modelSet.count(), 3);
}

// Changes made through the setters must reach the marker and the shape as well as the list,
// without raising pointChanged.
TEST(ModelViewer, LabelCoordinatesSelectionAndUpdate)
{
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    viewer.setModel(grid.item.get());
    viewer.addGridPoint(QPointF(2, 2), QStringLiteral("A"));
    QSignalSpy any(&viewer, &ModelViewer::pointChanged);

    viewer.setPointLabel(0, QStringLiteral("B"));
    EXPECT_EQ(viewer.getPoints()[0].label, QStringLiteral("B"));
    EXPECT_NE(viewer.imageWidget()->canvas()->findPoint(QStringLiteral("B")), nullptr);
    EXPECT_EQ(viewer.pointShape(0)->name(), QStringLiteral("B"));

    // The coordinates are local; the cell is worked out again from them, so the marker moves from
    // (2, 2) to (5, 4) along with the shape.
    viewer.setPointCoordinates(0, viewer_grid::cell(5, 4));
    EXPECT_EQ(viewer.getPoints()[0].grid_coordinates, QPointF(5, 4));
    EXPECT_EQ(viewer.imageWidget()->canvas()->findPoint(QStringLiteral("B"))->pos(), QPointF(5, 4));
    EXPECT_TRUE(viewer.pointShape(0)->pointShape()->getPoint().isApprox(viewer_grid::cell(5, 4)));

    viewer.setPointSelected(0, true);
    EXPECT_EQ(viewer.pointShape(0)->getColorID(), QColor(Qt::yellow));
    viewer.setPointSelected(0, false);
    EXPECT_EQ(viewer.pointShape(0)->getColorID(), QColor(Qt::red));
    EXPECT_EQ(any.count(), 0);

    // updatePoints follows a moved model.
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translation() = Eigen::Vector3d(0, 0, 7);
    grid.cloud->setModelView(zk::Pose(pose));
    viewer.updatePoints();
    // Local (5, 4, 6.5) raised by 7 gives a global z of 13.5.
    EXPECT_TRUE(viewer.getPoints()[0].global_coordinates.isApprox(viewer_grid::cell(5, 4) + Eigen::Vector3d(0, 0, 7)));
}

// ---- the point table ----

namespace {

// A shown table bound to a viewer with a plain cloud. Members are destroyed in reverse order, so
// the table goes before the viewer it watches, and the viewer before its cloud. The workspace is
// separate from the main view's and supplies the tree in which the current UCS is set.
struct table_setup
{
    zkw_test::main_view mainView;
    viewer_cloud cloud;
    zk::WorkspaceManager workspace;
    ModelViewer viewer;
    ModelViewerTableWidget table;

    table_setup()
    {
        table.resize(500, 300);
        table.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&table));
        viewer.setModel(cloud.item.get());
        table.setViewerAndItemModel(&viewer, workspace.projectHierarchy());
    }

    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < table.rowCount(); ++r)
            out << table.item(r, c)->text();
        return out;
    }

    QString header(int c) const { return table.horizontalHeaderItem(c)->text(); }

    // An edit of a label cell as the view makes it: the delegate opens its editor on the cell (and
    // remembers the text), then the typed text is committed to the item.
    void edit_label(int row, const QString& text)
    {
        QTableWidgetItem* cell = table.item(row, 0);
        const QModelIndex index = table.model()->index(row, 0);
        std::unique_ptr<QWidget> editor(table.labelDelegate()->createEditor(table.viewport(), QStyleOptionViewItem(), index));
        // A failed ASSERT leaves only this helper; the test that called it carries on.
        ASSERT_NE(editor, nullptr);
        cell->setText(text);
    }
};

} // namespace

TEST(ModelViewerTableWidget, AnUnboundOrEmptyTableHasFourHeaders)
{
    ModelViewerTableWidget unbound;
    EXPECT_EQ(unbound.columnCount(), 4);
    EXPECT_EQ(unbound.rowCount(), 0);

    // Units are global state. The scope sets them for this test and puts the earlier ones back on
    // leaving, so it is declared before the table that reads them.
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees);
    table_setup s;
    QSignalSpy updated(&s.table, &ModelViewerTableWidget::tableUpdated);
    s.table.updateTable();
    // An update is announced even when there are no rows to write.
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(s.table.rowCount(), 0);
    EXPECT_EQ(s.header(0), QStringLiteral("Label"));
    EXPECT_EQ(s.header(1), QStringLiteral("X (m)"));
    EXPECT_EQ(s.header(3), QStringLiteral("Z (m)"));
}

// The cells are formatted text, so they depend on the units and on the coordinate mode. The test
// changes both and expects the labels and the row order to stay the same.
TEST(ModelViewerTableWidget, RowsFollowThePointsInTheCurrentUnits)
{
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 3);
    table_setup s;
    // 0.3048 m is exactly one foot, so this z must read 1.000 once the units are feet.
    s.viewer.add3DPoint({ 1.0, 2.0, 0.3048 });
    s.viewer.add3DPoint({ 3.0, 2.0, 1.0 }, QStringLiteral("B"));
    EXPECT_EQ(s.column(0), (QStringList { "1", "B" }));
    // The label cell carries the point's id in its user role, which ties a row to its point even
    // when labels repeat.
    EXPECT_EQ(s.table.item(1, 0)->data(Qt::UserRole).toInt(), 1);
    EXPECT_EQ(s.column(3), (QStringList { UnitsOfMeasure::instance()->format_length_localized(0.3048),
                               UnitsOfMeasure::instance()->format_length_localized(1.0) }));
    EXPECT_FALSE(s.table.item(0, 1)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(s.table.item(0, 0)->flags() & Qt::ItemIsEditable);

    // A change of units rewrites headers and cells at once.
    {
        zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees, 3);
        EXPECT_EQ(s.header(1), QStringLiteral("X (%1)").arg(UnitsOfMeasure::instance()->currLengthSuffix()));
        EXPECT_NE(s.header(1), QStringLiteral("X (m)"));
        EXPECT_EQ(s.table.item(0, 3)->text(), UnitsOfMeasure::instance()->format_length_localized(0.3048));
        EXPECT_EQ(s.table.item(0, 3)->text(), QLocale().toString(1.0, 'f', 3));
    }
    // The end of the inner scope restored metres, and the table followed without an explicit
    // update.
    EXPECT_EQ(s.header(1), QStringLiteral("X (m)"));

    // UCS mode: the axis names of the current system and the point in the current UCS.
    TreeItemModel* tree = s.workspace.projectHierarchy();
    auto* ucs = new UCS();
    Eigen::Affine3d origin = Eigen::Affine3d::Identity();
    // The UCS origin is one unit along x, so global (3, 2, 1) becomes (2, 2, 1) in it.
    origin.translation() = Eigen::Vector3d(1, 0, 0);
    ucs->setModelView(zk::Pose(origin));
    auto* ucsItem = qobject_cast<UCSItem*>(tree->addItem(ucs, nullptr));
    ASSERT_NE(ucsItem, nullptr);
    tree->set_current_ucs(ucsItem);
    s.table.useGlobalCoordinates(true);
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    EXPECT_EQ(s.header(1), QStringLiteral("%1 (%2)").arg(units->current_cs_x_label(), units->current_cs_x_suffix()));
    EXPECT_EQ(s.column(0), (QStringList { "1", "B" }));
    const Eigen::Vector3d inUcs = tree->getCurrentUCSglobalCameraView() * Eigen::Vector3d(3, 2, 1);
    EXPECT_EQ(s.table.item(1, 1)->text(), units->to_current_cs_x_localized(inUcs, { 0, zk::Hemisphere::North }));
    EXPECT_DOUBLE_EQ(inUcs.x(), 2.0);
}

// A label already used by another point raises a question with three ways out: make it unique,
// cancel, or accept the duplicate. Nothing is asked when the text is unchanged, empty or free.
TEST(ModelViewerTableWidget, DuplicateLabelsAreAskedAbout)
{
    table_setup s;
    // Added in this order, the points get ids 0 to 3, equal to their rows, which is why the loop
    // can look a point up by its row.
    s.viewer.add3DPoint({ 1, 2, 0 }, QStringLiteral("A"));
    s.viewer.add3DPoint({ 2, 2, 0 }, QStringLiteral("A (1)"));
    s.viewer.add3DPoint({ 3, 2, 0 }, QStringLiteral("B"));
    s.viewer.add3DPoint({ 4, 2, 0 }, QStringLiteral("C"));

    struct edit_case
    {
        int row;
        QString typed;
        QString answer; // the button pressed; empty: no box expected
        QString label; // the point's label afterwards
    };
    // The cases build on each other: row 2 goes from "B" to "D" to "A (2)". The number is 2
    // because "A (1)" is already taken by row 1. Cancelling leaves row 3 at "C", ready for the
    // last case.
    const edit_case cases[] = {
        { 2, "B", "", "B" }, // the same text: nothing happens
        { 2, "", "", "B" }, // an empty text changes nothing
        { 2, "D", "", "D" }, // a free label is taken at once
        { 2, "A", "Make unique", "A (2)" },
        { 3, "A", "Cancel", "C" },
        { 3, "A", "&Yes", "A" }, // two points now share the label
    };
    for (const edit_case& c : cases) {
        QString text;
        if (!c.answer.isEmpty())
            zkw_test::click_message_box_button(c.answer, &text);
        s.edit_label(c.row, c.typed);
        if (!c.answer.isEmpty()) {
            EXPECT_EQ(text, QStringLiteral("Label \"%1\" already exists.\nAre you sure you want to use a duplicate label?").arg(c.typed));
        }
        ModelViewer::ModelPoint p;
        ASSERT_TRUE(s.viewer.findPointById(c.row, p));
        EXPECT_EQ(p.label, c.label) << c.typed.toStdString() << " " << c.answer.toStdString();
        // After an empty edit only the point's label is checked, not the text left in the cell.
        if (!c.typed.isEmpty()) {
            EXPECT_EQ(s.table.item(c.row, 0)->text(), c.label);
        }
    }
    // The other points kept theirs.
    EXPECT_EQ(labels_of(s.viewer), (QStringList { "A", "A (1)", "A (2)", "A" }));
}

// Removing from the top would shift the rows below: with row 1 gone, row 3 would hold point 4
// instead of point 3. Hence the highest row goes first.
TEST(ModelViewerTableWidget, RemovingRowsGoesFromTheBottomUp)
{
    table_setup s;
    for (int i = 0; i < 5; ++i)
        s.viewer.add3DPoint({ double(i), 2, 0 });
    std::vector<int> order;
    QObject::connect(&s.viewer, &ModelViewer::pointRemoved, [&](const ModelViewer::ModelPoint& p) { order.push_back(p.id); });
    // The indexes lie in different columns; only their rows matter.
    QList<QModelIndex> rows { s.table.model()->index(1, 0), s.table.model()->index(3, 2) };
    s.table.removeRows(rows);
    EXPECT_EQ(order, (std::vector<int> { 3, 1 }));
    EXPECT_EQ(ids_of(s.viewer), (std::vector<int> { 0, 2, 4 }));
    // Remaining points keep their labels; the gaps are not renumbered.
    EXPECT_EQ(s.column(0), (QStringList { "1", "3", "5" }));
    // The caller's list itself is reordered, highest row first, so don't rely on its order after
    // the call.
    EXPECT_EQ(rows.front().row(), 3);

    s.table.removeRow(0);
    EXPECT_EQ(ids_of(s.viewer), (std::vector<int> { 2, 4 }));
}

// The colour follows the table's selection in both directions: selecting row 1 replaces the
// selection of row 0, whose point must turn red again.
TEST(ModelViewerTableWidget, SelectedRowsPaintTheirPointsYellow)
{
    table_setup s;
    s.viewer.add3DPoint({ 1, 2, 0 });
    s.viewer.add3DPoint({ 2, 2, 0 });
    s.table.selectRow(0);
    EXPECT_EQ(s.viewer.pointShape(0)->getColorID(), QColor(Qt::yellow));
    EXPECT_EQ(s.viewer.pointShape(1)->getColorID(), QColor(Qt::red));
    s.table.selectRow(1);
    EXPECT_EQ(s.viewer.pointShape(0)->getColorID(), QColor(Qt::red));
    EXPECT_EQ(s.viewer.pointShape(1)->getColorID(), QColor(Qt::yellow));
}

// ---- the toolbar ----

TEST(ModelViewerNavigationToolbar, FollowsTheViewerPagesAndModels)
{
    // Without a viewer the toolbar builds no child widgets, but it keeps its height of 40 so that
    // a layout doesn't jump.
    ModelViewerNavigationToolbar unbound;
    EXPECT_FALSE(unbound.isEnabled());
    EXPECT_TRUE(unbound.findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(unbound.height(), 40);

    viewer_cloud cloud;
    viewer_grid grid;
    zkw_test::main_view mainView;
    ModelViewer viewer;
    ModelViewerNavigationToolbar bar(&viewer, nullptr);
    bar.setTitle(QStringLiteral("Model"));
    EXPECT_EQ(bar.titleLabel()->text(), QStringLiteral("Model"));
    // Bound to a viewer, but disabled until that viewer has a model.
    EXPECT_FALSE(bar.isEnabled());

    viewer.setModel(grid.item.get());
    EXPECT_TRUE(bar.isEnabled());
    EXPECT_TRUE(bar.switchViewButton()->isEnabled());
    // The button names the page being shown, not the one a click would lead to.
    EXPECT_EQ(bar.switchViewButton()->text(), QStringLiteral("2D View"));
    // The toolbar is never shown in this test, so isVisible() would be false throughout;
    // isVisibleTo tells whether the widget would appear along with its parent.
    EXPECT_FALSE(bar.navigationModes()->isVisibleTo(&bar));
    EXPECT_EQ(bar.colorLayerMenu()->comboBox()->count(), 2);

    QTest::mouseClick(bar.switchViewButton(), Qt::LeftButton);
    EXPECT_FALSE(viewer.is2DView());
    EXPECT_EQ(bar.switchViewButton()->text(), QStringLiteral("3D View"));
    EXPECT_TRUE(bar.navigationModes()->isVisibleTo(&bar));
    QTest::mouseClick(bar.switchViewButton(), Qt::LeftButton);
    EXPECT_TRUE(viewer.is2DView());
    EXPECT_FALSE(bar.navigationModes()->isVisibleTo(&bar));

    // The colour layer combo drives the viewer.
    bar.colorLayerMenu()->comboBox()->setCurrentIndex(1);
    EXPECT_EQ(grid.item->getCurrentColor(), 1);

    viewer.setModel(cloud.item.get());
    // A plain cloud has no image page to switch to, so the button is disabled and the 3D
    // navigation modes appear.
    EXPECT_FALSE(bar.switchViewButton()->isEnabled());
    EXPECT_EQ(bar.switchViewButton()->text(), QStringLiteral("3D View"));
    EXPECT_TRUE(bar.navigationModes()->isVisibleTo(&bar));

    // The point-size buttons stop at the viewer's limits without a word.
    auto* minus = bar.findChild<QPushButton*>(QStringLiteral("decreasePointSizeButton"));
    auto* plus = bar.findChild<QPushButton*>(QStringLiteral("increasePointSizeButton"));
    ASSERT_NE(minus, nullptr);
    ASSERT_NE(plus, nullptr);
    // Clicks beyond the lower limit must neither go below 1 nor open a message box.
    for (int i = 0; i < 12; ++i)
        minus->click();
    EXPECT_EQ(cloud.item->getPointSize(), 1);
    plus->click();
    EXPECT_EQ(cloud.item->getPointSize(), 2);
    bar.findChild<QPushButton*>(QStringLiteral("mapViewButton"))->click();
    EXPECT_EQ(viewer.manipulator()->get_interaction_style(), zk::graphics::manipulator_3d::pix_y7_map_navigation);

    // A model that is not a cloud leaves the colour menu as it was; choosing a layer does nothing.
    TriangleMeshesItem mesh(new TriangleMeshes());
    // The mesh is declared after the viewer and so is destroyed before it; the setModel(nullptr)
    // at the end detaches it in time.
    viewer.setModel(&mesh);
    EXPECT_TRUE(bar.isEnabled());
    EXPECT_TRUE(bar.colorLayerMenu()->isEnabled());
    EXPECT_EQ(bar.colorLayerMenu()->comboBox()->itemText(1), QStringLiteral("Second"));
    bar.colorLayerMenu()->comboBox()->setCurrentIndex(0);
    // A mesh has no colour layers, so the viewer reports -1 although the menu still lists those of
    // the cloud.
    EXPECT_EQ(viewer.currentColorLayer(), -1);
    viewer.setModel(nullptr);
    EXPECT_FALSE(bar.isEnabled());
}
