/*
 * Exercises the orthophoto view with generated pictures and synthetic mouse, wheel and key events,
 * from zooming and drawing measures to saving and rendering off screen. ViewFixture::open() binds
 * and shows a picture at 1:1, click() then feeds the current tool, and a finished measure arrives
 * through the newMeasure signal. Expected lengths come from scene(pixel) divided by the density,
 * because a click lands on whole viewport pixels. Scene y grows downwards while depth rows count
 * from the bottom, so the depth tests convert with H - y. Modal dialogs are answered by hooks that
 * must be set before the call that opens them.
 */
#include "OrthoPhotoViewer/OrthoPhotoGraphicsItems.h"
#include "OrthoPhotoViewer/OrthoPhotoManipulators.h"
#include "OrthoPhotoViewer/OrthoPhotoView.h"
#include "OrthoPhotoViewer/DepthGridSettingsDialog.h"

#include <W5Core/Distance2D.h>
#include <W5Core/Units.h>
#include <W5Core/PolyLine.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QDomDocument>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "dialog_driver.h"
#include "log_capture.h"
#include "units_scope.h"

#include <zk_test_support/file_size_limit.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace OrthoPhotoGraphicsItem;

// Pixels per metre of the standard picture, so 100 pixels are one metre and 400 x 300 pixels cover
// 4 x 3 m.
constexpr double kPpm = 100.0;

// An orthophoto of w x h pixels at ppm pixels per metre, its picture written to dir.
std::unique_ptr<Orthophoto> make_photo(const QTemporaryDir& dir, int w, int h, double ppm, const QString& name = "photo")
{
    auto photo = std::make_unique<Orthophoto>();
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(40, 60, 80));
    const QString path = dir.filePath(name + ".png");
    EXPECT_TRUE(image.save(path));
    photo->getImage().setFilename(path);
    // The extent in metres is derived from the pixels, which keeps size, density and projection in
    // agreement: 400 / 100 = 4 m.
    photo->getProjection()->setDimensions(w / ppm, h / ppm);
    photo->setPixelResolution(w, h);
    photo->setPpm(ppm);
    photo->setName(name);
    // No grid by default, so the grid is absent from views until a test asks for it.
    photo->setGridMode(Orthophoto::None);
    return photo;
}

// Depth per pixel: rows from the bottom; every 7th pixel has none.
std::vector<float> depth_values(int w, int h)
{
    std::vector<float> v(std::size_t(w) * std::size_t(h));
    // The value of column c and row r sits at c + r * w. It differs along both axes, so mixed-up
    // rows and columns are noticed: column 20, row 60 gives 0.5 + 0.2 + 0.18 = 0.88. The holes lie
    // where c + r is a multiple of 7, as 31 and 17 both leave 3 when divided by 7, so (0, 0) is
    // one.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            v[std::size_t(c + r * w)] = ((c * 31 + r * 17) % 7 == 0) ? std::nanf("") : float(0.5 + 0.01 * c + 0.003 * r);
    return v;
}

// With ORTHO_SHOTS set to a folder, the views are grabbed there for looking at.
void shoot(QWidget* w, const QString& name)
{
    // Has no effect on the checks; without the variable nothing is written.
    if (qEnvironmentVariableIsSet("ORTHO_SHOTS"))
        w->grab().save(qEnvironmentVariable("ORTHO_SHOTS") + "/" + name + ".png");
}

// The view is given a bare pointer to the orthophoto. The order of the members makes the view go
// first, then the orthophoto, then the folder with its picture.
struct ViewFixture : ::testing::Test
{
    QTemporaryDir dir;
    std::unique_ptr<Orthophoto> photo;
    std::unique_ptr<OrthoPhotoView> view;

    void open(int w = 400, int h = 300, double ppm = kPpm)
    {
        photo = make_photo(dir, w, h, ppm);
        view = std::make_unique<OrthoPhotoView>();
        view->resize(900, 700);
        ASSERT_TRUE(view->setOrthophoto(photo.get()));
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Comes last, once the window has its real size, so that tests start from a scale of
        // exactly 1.
        view->zoom1();
    }
    QWidget* vp() const { return view->viewport(); }
    // The viewport pixel of a scene point, and back.
    QPoint at(const QPointF& scene) const { return view->mapFromScene(scene); }
    // Not an exact inverse of at(), which rounds to whole pixels. Expected values are therefore
    // computed from scene(at(p)) and not from p itself.
    QPointF scene(const QPoint& p) const { return view->mapToScene(p); }
    // Moves are sent to the viewport itself: moving the display's shared pointer would race with
    // other test programs on the same display, and its motion arrives late under load.
    void move(const QPoint& p, Qt::MouseButtons buttons = Qt::NoButton, Qt::KeyboardModifiers mods = {})
    {
        // A move has no button of its own, hence NoButton; the buttons held down during a drag go
        // in the other argument.
        QMouseEvent e(QEvent::MouseMove, p, vp()->mapToGlobal(p), Qt::NoButton, buttons, mods);
        QApplication::sendEvent(vp(), &e);
    }
    void click(const QPoint& p, Qt::KeyboardModifiers mods = {}, Qt::MouseButton b = Qt::LeftButton)
    {
        // The tool sees the pointer arrive before the press, as with a real mouse, so its preview
        // already stands at the clicked point.
        move(p, Qt::NoButton, mods);
        QTest::mouseClick(vp(), b, mods, p);
    }
    // Keys go to the view itself, unlike the mouse events, which go to its viewport.
    void key(Qt::Key k) { QTest::keyClick(view.get(), k); }
};

TEST_F(ViewFixture, ZoomFollowsTheWheelAndStopsAtItsLimits)
{
    open(2000, 1500);
    QSignalSpy zoomed(view.get(), &OrthoPhotoView::zoomChanged);
    const double before = view->transform().m11();
    ASSERT_TRUE(view->zoom(120));
    // The factor is 2 to the power of delta / 1000, so 120 gives 2^0.12, about 1.087. zoomIn() and
    // zoomOut() use 2^0.125 and its inverse, so one after the other returns to the same scale.
    EXPECT_NEAR(view->transform().m11() / before, std::pow(2.0, 0.12), 1e-9);
    ASSERT_EQ(zoomed.count(), 1);
    // The signal carries the new scale as a float, which is why the tolerance is wider than for
    // the transform.
    EXPECT_NEAR(zoomed.at(0).at(0).toFloat(), view->transform().m11(), 1e-5);
    view->zoomIn();
    EXPECT_NEAR(view->transform().m11(), before * std::pow(2.0, 0.12) * std::pow(2.0, 0.125), 1e-9);
    view->zoomOut();
    EXPECT_NEAR(view->transform().m11(), before * std::pow(2.0, 0.12), 1e-9);

    // Beyond 100 screen pixels per image pixel.
    view->setTransform(QTransform::fromScale(99, 99));
    // 99 x 1.087 would be about 107.6, over the limit of 100. A refusal returns false and leaves
    // the scale untouched.
    EXPECT_FALSE(view->zoom(120));
    EXPECT_DOUBLE_EQ(view->transform().m11(), 99.0);
    // The whole image already fits: zooming out is refused, zooming in is not.
    view->zoomViewAll();
    const double fit = view->transform().m11();
    // Drops the signals of the calls above, so the count shows whether the refused step emits one.
    zoomed.clear();
    EXPECT_FALSE(view->zoom(-120));
    EXPECT_EQ(zoomed.count(), 0);
    EXPECT_DOUBLE_EQ(view->transform().m11(), fit);
    EXPECT_TRUE(view->zoom(120));
    // Below 0.02 on a large picture.
    view->setTransform(QTransform::fromScale(0.0201, 0.0201));
    EXPECT_FALSE(view->zoom(-120));

    // A wheel notch goes to the tool, which zooms.
    view->zoom1();
    // An angle delta of 120 is one notch of an ordinary wheel. It must end in the same 2^0.12 as a
    // direct zoom(120).
    QWheelEvent wheel(QPointF(100, 100), view->viewport()->mapToGlobal(QPoint(100, 100)), QPoint(), QPoint(0, 120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(vp(), &wheel);
    EXPECT_NEAR(view->transform().m11(), std::pow(2.0, 0.12), 1e-9);
}

TEST_F(ViewFixture, GridStepsFollowTheVisibleExtentOrTheFixedStep)
{
    open();
    struct row_t { double ppm; int extent; double metres; int pixels; };
    // Density, visible extent in pixels and the expected step in metres and pixels. 800 px at 100
    // px/m show 8 m and get a 1 m step; slightly more, 8.2 m, moves on to 2 m, and 15.2 m to 5 m.
    // At 1000 px/m the same 800 px are 0.8 m and get 0.1 m.
    for (const row_t& r : { row_t { 100, 800, 1.0, 100 }, { 100, 820, 2.0, 200 }, { 100, 1500, 2.0, 200 },
             { 100, 1520, 5.0, 500 }, { 1000, 800, 0.1, 100 } }) {
        photo->setPpm(r.ppm);
        view->settings().set_grid(Orthophoto::Adaptive, 1.0);
        // The width is 300 px larger than the height, so the height is the shorter side and the
        // one the table speaks of.
        view->resize(r.extent + 300, r.extent);
        // With the identity transform one screen pixel is one image pixel, so the extent converts
        // to metres by the density alone.
        view->setTransform(QTransform());
        const auto [m, px] = view->calculateGridStep();
        EXPECT_NEAR(m, r.metres, 1e-12) << r.ppm << " px/m, " << r.extent << " px";
        EXPECT_EQ(px, r.pixels) << r.ppm << " px/m, " << r.extent << " px";
    }

    // Fixed: 0.05 m is 5 px at 100 px/m (no grid, no unit in the HUD) and 10 px at 200 px/m.
    photo->setPpm(100);
    view->settings().set_grid(Orthophoto::Fixed, 0.05);
    // calculateGrid() passes the result on to the scene and the HUD, while calculateGridStep()
    // just returns it; both are checked. A step that is too narrow is reported as the pair -1, -1.
    view->calculateGrid();
    EXPECT_EQ(view->calculateGridStep(), std::make_pair(-1.0, -1));
    EXPECT_EQ(view->orthoScene()->gridSpacingPx(), -1);
    EXPECT_FALSE(view->HUD()->infoText().contains("Grid unit"));
    photo->setPpm(200);
    view->calculateGrid();
    EXPECT_EQ(view->orthoScene()->gridSpacingPx(), 10);
    EXPECT_TRUE(view->HUD()->infoText().contains("<p><strong>Grid unit:</strong>  0.050 m</p>")) << view->HUD()->infoText().toStdString();
    view->settings().set_grid(Orthophoto::None, 1.0);
    EXPECT_EQ(view->calculateGridStep(), std::make_pair(-1.0, -1));
}

TEST_F(ViewFixture, HudShowsFourBoxesToolNamesAndAnEscapedName)
{
    // Built by hand instead of through open(), because the name must contain characters that have
    // a meaning in HTML.
    photo = make_photo(dir, 400, 300, kPpm, "site <A> & B");
    view = std::make_unique<OrthoPhotoView>();
    ASSERT_TRUE(view->setOrthophoto(photo.get()));
    view->resize(900, 700);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    OrthoPhotoHUD* hud = view->HUD();
    // The labels show rich text, so an unescaped <A> would be taken for a tag and vanish from the
    // name.
    EXPECT_EQ(hud->photoNameText(), "<p><strong>site &lt;A&gt; &amp; B</strong></p>");
    const QString info = hud->infoText();
    EXPECT_TRUE(info.startsWith("<html><head/><body><p><strong>Resolution:</strong> 100 px/m</p>")) << info.toStdString();
    EXPECT_TRUE(info.contains("<p><strong>Photo size:</strong> 400 x 300 px</p>"));
    // The inverse of the density: 1 / 100 px/m = 0.010 m.
    EXPECT_TRUE(info.contains("<p><strong>Pixel size:</strong> 0.010 m</p>"));
    EXPECT_TRUE(info.contains("<p><strong>Zoom level:</strong> "));
    for (QLabel* l : { hud->instructionsLabel(), hud->infoLabel(), hud->photoNameLabel() })
        EXPECT_TRUE(l->styleSheet().contains("rgba(0, 0, 0, 102)"));
    // The HUD lies over the view, so without this attribute it would swallow the clicks meant for
    // the tools.
    EXPECT_TRUE(hud->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The strip of the vertical scroll bar stays free of the HUD.
    EXPECT_EQ(hud->width(), view->width() - view->verticalScrollBar()->sizeHint().width());

    const std::pair<OrthoPhotoView::ManipulatorType, const char*> names[] = { { OrthoPhotoView::Navigation, "Navigation Mode" },
        { OrthoPhotoView::LinearMeasure, "Linear Measure Mode" }, { OrthoPhotoView::AlignedMeasure, "Aligned Measure Mode" },
        { OrthoPhotoView::AngleMeasure, "Angle Measure Mode" }, { OrthoPhotoView::AreaMeasure, "Area Measure Mode" },
        { OrthoPhotoView::Selection, "Selection Mode" }, { OrthoPhotoView::SetOrigin, "Origin Selection Mode" } };
    for (const auto& [type, name] : names) {
        view->setManipulator(type);
        EXPECT_EQ(view->currentManipulatorType(), type);
        // Compares only the heading up to the start of the next paragraph, so the instructions
        // after it may be reworded freely.
        EXPECT_TRUE(hud->instructionsText().startsWith(QStringLiteral("<html><head/><body><p><strong>%1</strong></p><p>").arg(name)))
            << hud->instructionsText().toStdString();
    }
    // The flag alone does not redraw anything here; updateInstructionsText() applies it. It hides
    // the information box along with the instructions, while the name of the picture stays.
    view->settings().set_show_instructions(false);
    hud->updateInstructionsText();
    EXPECT_FALSE(hud->instructionsLabel()->isVisible());
    EXPECT_FALSE(hud->infoLabel()->isVisible());
    EXPECT_TRUE(hud->photoNameLabel()->isVisible());
}

TEST_F(ViewFixture, ToolSwitchingEscapeAndDepthToolsWithoutDepth)
{
    open();
    QSignalSpy changed(view.get(), &OrthoPhotoView::currentManipulatorChanged);
    // Escape with navigation current has nothing to leave, so it must not announce a change of
    // tool either.
    key(Qt::Key_Escape);
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
    EXPECT_EQ(changed.count(), 0);

    view->setManipulator(OrthoPhotoView::LinearMeasure);
    click(at({ 50, 50 }));
    // Escape works in two stages: it first takes back what was drawn, and leaves the tool only
    // when no anchor remains.
    EXPECT_EQ(view->currentManipulator()->currentMeasure()->anchorCount(), 1);
    key(Qt::Key_Escape);  // takes back the anchor
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::LinearMeasure);
    EXPECT_EQ(view->currentManipulator()->currentMeasure()->anchorCount(), 0);
    key(Qt::Key_Escape);  // nothing left: navigation
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);

    for (auto type : { OrthoPhotoView::DepthMeasure, OrthoPhotoView::DepthGrid }) {
        changed.clear();
        view->setManipulator(type);
        EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
        // The picture has no depth, so the request ends in navigation, yet the change is still
        // announced exactly once.
        EXPECT_EQ(changed.count(), 1);
    }
    // A null orthophoto counts as success but is ignored: the bound one stays.
    EXPECT_TRUE(view->setOrthophoto(nullptr));
    EXPECT_EQ(view->orthophoto(), photo.get());
}

TEST_F(ViewFixture, LinearAlignedAndAngleMeasuresDrawnWithTheMouse)
{
    open();
    QList<BaseMeasure*> finished;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { finished << m; });

    // The two points lie 200 px apart in x and 80 px in y, so the two directions cannot be
    // confused: 2.0 m against 0.8 m.
    const QPoint a = at({ 60, 200 }), b = at({ 260, 120 });
    // Linear: the dimension line above the box measures x, to its right measures y.
    for (const auto& [place, horizontal] : { std::pair { at({ 160, 60 }), true }, { at({ 330, 160 }), false } }) {
        // Setting the tool anew for each round makes it start without anchors, whatever the
        // previous round left.
        view->setManipulator(OrthoPhotoView::LinearMeasure);
        finished.clear();
        click(a);
        click(b);
        click(place);
        ASSERT_EQ(finished.size(), 1);
        auto m = qobject_cast<LinearMeasure*>(finished[0]);
        ASSERT_TRUE(m);
        // Uses the scene points the clicks really hit, since rounding to viewport pixels may move
        // them.
        const QPointF pa = scene(a), pb = scene(b);
        const double expected = horizontal ? std::abs(pb.x() - pa.x()) / kPpm : std::abs(pb.y() - pa.y()) / kPpm;
        EXPECT_EQ(m->direction(), horizontal ? LinearDistance2D::Horizontal : LinearDistance2D::Vertical);
        EXPECT_NEAR(m->widthM(), expected, 1e-4);
        EXPECT_EQ(m->measureText(), UnitsOfMeasure::instance()->format_length_suf_localized(m->widthM()));
        // After the third click the tool already holds a new, empty measure, so currentMeasure()
        // is no longer the finished one.
        EXPECT_EQ(view->currentManipulator()->currentMeasure()->anchorCount(), 0);
    }

    // Aligned: the Euclidean length, upright rotation.
    view->setManipulator(OrthoPhotoView::AlignedMeasure);
    finished.clear();
    click(a);
    click(b);
    click(at({ 150, 100 }));
    ASSERT_EQ(finished.size(), 1);
    auto al = qobject_cast<AlignedMeasure*>(finished[0]);
    ASSERT_TRUE(al);
    // About 215.4 px for 200 by 80, or 2.154 m. The absolute value is taken because the width may
    // carry a sign for its direction.
    EXPECT_NEAR(std::abs(al->widthM()), QLineF(scene(a), scene(b)).length() / kPpm, 1e-4);
    // Within -90 to 90 degrees the text is not upside down, even though the line was drawn from
    // left to right and upwards.
    EXPECT_GT(al->rotation(), -90.0);
    EXPECT_LT(al->rotation(), 90.0);
    // Its second hot spot sits on the clicked point.
    EXPECT_LT(QLineF(al->hotSpots()[1]->scenePos(), scene(b)).length(), 0.5);

    // Angle: sides at atan2 of the clicks; inside gives the angle, outside its complement.
    view->setManipulator(OrthoPhotoView::AngleMeasure);
    // One side points right, atan2(0, 100) = 0, and the other up, atan2(-100, 0) = -pi/2, since y
    // grows downwards. The last click between them gives pi/2; the one at the lower left gives the
    // remaining 3 pi/2.
    const QPoint v = at({ 200, 150 }), s1 = at({ 300, 150 }), s2 = at({ 200, 50 });
    for (const auto& [last, inside] : { std::pair { at({ 240, 110 }), true }, { at({ 140, 220 }), false } }) {
        finished.clear();
        click(v);
        click(s1);
        click(s2);
        move(last);
        click(last);
        ASSERT_EQ(finished.size(), 1);
        auto an = qobject_cast<AngleMeasure*>(finished[0]);
        ASSERT_TRUE(an);
        const QPointF pv = scene(v), p1 = scene(s1) - pv, p2 = scene(s2) - pv;
        const double start = std::atan2(p1.y(), p1.x()), end = std::atan2(p2.y(), p2.x());
        const double angle = std::abs(end - start);
        EXPECT_NEAR(std::abs(an->spanAngle()), inside ? angle : 2 * M_PI - angle, 1e-5);
        EXPECT_NEAR(an->startAngle(), start, 1e-5);
    }
    shoot(view.get(), "linear_aligned_angle");
}

TEST_F(ViewFixture, AreaAndVolumeMeasuresAndTheirRefusals)
{
    // Feet as the display unit make the conversion to metres visible: in metres a forgotten
    // conversion would go unnoticed.
    zkw_test::units_scope units(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    open();
    QList<BaseMeasure*> finished;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { finished << m; });
    view->setManipulator(OrthoPhotoView::AreaMeasure);
    // The measure being drawn belongs to the tool until it is finished, and the same object is
    // read again below for its area.
    auto area = qobject_cast<AreaMeasure*>(view->currentManipulator()->currentMeasure());
    ASSERT_TRUE(area);

    // A concave polygon (an L), closed exactly on its first vertex.
    const QPointF poly[] = { { 50, 50 }, { 250, 50 }, { 250, 100 }, { 120, 100 }, { 120, 230 }, { 50, 230 } };
    click(at(poly[0]));
    click(at(poly[0]));  // a zero-length edge is refused
    // The repeated click adds no vertex, so the polygon has no edge of zero length.
    EXPECT_EQ(area->anchorCount(), 1);
    for (int i = 1; i < 6; ++i)
        click(at(poly[i]));
    EXPECT_EQ(area->anchorCount(), 6);
    // Crossing the first edge is refused and shown as such.
    move(at({ 200, 20 }));
    // The edge from (50, 230) to (200, 20) would cut the first edge near x = 179. Validity is
    // already known from the mouse move, and the click that follows is ignored.
    EXPECT_FALSE(area->isValidNextAnchor());
    click(at({ 200, 20 }));
    EXPECT_EQ(area->anchorCount(), 6);
    click(at(poly[0]));
    // Closing does not finish the measure yet. One more click, here at (80, 140) inside the shape,
    // does that.
    EXPECT_TRUE(area->isClosed());
    move(at({ 200, 20 }));
    shoot(view.get(), "area_invalid");
    click(at({ 80, 140 }));
    ASSERT_EQ(finished.size(), 1);
    shoot(view.get(), "area");

    QStringList coords;
    QVector<QPointF> clicked;
    for (const QPointF& p : poly) {
        // Takes the points that were really hit and writes them with 17 digits, enough to carry a
        // double through text without loss.
        const QPointF s = scene(at(p));
        clicked << s;
        coords << QStringLiteral("(%1,%2)").arg(s.x() / kPpm, 0, 'g', 17).arg(s.y() / kPpm, 0, 'g', 17);
    }
    QProcess py;
    // Lets shapely compute the area as an independent reference; the L nominally covers 19100
    // square pixels, or 1.91 square metres.
    py.start("/usr/bin/python3", { "-c", QStringLiteral("from shapely.geometry import Polygon;print(repr(Polygon([%1]).area))").arg(coords.join(',')) });
    ASSERT_TRUE(py.waitForFinished(30000));
    const double shapely = py.readAllStandardOutput().trimmed().toDouble();
    // Output that is not a number converts to 0, so a script that failed stops here with its error
    // text instead of reaching the division.
    ASSERT_GT(shapely, 0.0) << py.readAllStandardError().toStdString();
    EXPECT_NEAR(area->areaM2() / shapely, 1.0, 1e-5);
    EXPECT_EQ(area->measureText(), UnitsOfMeasure::instance()->format_area_suf_localized(area->areaM2()));

    // Volume: the thickness is asked in feet and kept in metres.
    photo->getProjection()->setNearPlane(0.0);
    // The distance between the planes, 3 m, becomes the proposed thickness: 3 / 0.3048 = 9.843 ft.
    photo->getProjection()->setFarPlane(3.0);
    QString proposed;
    // Must be set before the tool is chosen, as setManipulator() opens the dialog and returns only
    // after it is closed.
    zkw_test::when_modal_shows<QInputDialog>([&](QInputDialog* d) {
        proposed = d->textValue().isEmpty() ? QString::number(d->doubleValue(), 'f', 3) : d->textValue();
        EXPECT_EQ(d->windowTitle(), "Volume Measure");
        EXPECT_EQ(d->labelText(), "Choose the volume depth / section thickness (ft)");
        d->setDoubleValue(10.0);
        d->accept();
    });
    view->setManipulator(OrthoPhotoView::VolumeMeasure);
    ASSERT_EQ(view->currentManipulatorType(), OrthoPhotoView::VolumeMeasure);
    EXPECT_EQ(proposed, "9.843");
    auto volume = qobject_cast<VolumeMeasure*>(view->currentManipulator()->currentMeasure());
    ASSERT_TRUE(volume);
    // 10 ft x 0.3048 = 3.048 m.
    EXPECT_NEAR(volume->depth(), 3.048, 1e-9);
    // The fifth point repeats the first and closes the square; the click at (100, 100) afterwards
    // finishes the measure.
    for (const QPointF& p : { QPointF(50, 50), QPointF(150, 50), QPointF(150, 150), QPointF(50, 150), QPointF(50, 50) })
        click(at(p));
    finished.clear();
    click(at({ 100, 100 }));
    ASSERT_EQ(finished.size(), 1);
    // The side is measured between the points really hit, so the square is about 1 m wide but need
    // not be exactly that.
    const double side = QLineF(scene(at({ 50, 50 })), scene(at({ 150, 50 }))).length() / kPpm;
    EXPECT_NEAR(volume->areaM2(), side * side, 1e-5 * side * side);
    EXPECT_EQ(volume->measureText(), UnitsOfMeasure::instance()->format_volume_suf_localized(side * side * 3.048));

    // Cancelling the thickness leaves navigation current.
    zkw_test::when_modal_shows<QInputDialog>([](QInputDialog* d) { d->reject(); });
    view->setManipulator(OrthoPhotoView::VolumeMeasure);
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
}

// Adds a depth array to the picture after it has been bound, and enlarges the view four times so
// that one image pixel covers 4 x 4 screen pixels and can be aimed at.
struct DepthFixture : ViewFixture
{
    void openWithDepth(int w = 120, int h = 90)
    {
        open(w, h);
        photo->setDepthEnabled(true);
        photo->setDepthValues(depth_values(w, h));
        view->setTransform(QTransform::fromScale(4, 4));
    }
};

TEST_F(DepthFixture, DepthMeasureReadsTheArrayAndRefusesHoles)
{
    openWithDepth();
    QList<BaseMeasure*> finished;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { finished << m; });
    view->setManipulator(OrthoPhotoView::DepthMeasure);
    ASSERT_EQ(view->currentManipulatorType(), OrthoPhotoView::DepthMeasure);
    const double H = 90;
    for (const QPointF& p : { QPointF(20, 30), QPointF(61, 12) }) {
        const QPoint px = at(p);
        const QPointF s = scene(px);
        // Rows count from the bottom: the point (20, 30) reads row 90 - 30 = 60, where the depth
        // is 0.88.
        const double expected = photo->depth(int(std::lround(s.x())), int(std::lround(H - s.y())));
        finished.clear();
        click(px);
        // Rounding could bring a click onto a hole. Then no measure may be finished, and the loop
        // goes on.
        if (std::isnan(expected)) {
            EXPECT_TRUE(finished.isEmpty());
            continue;
        }
        ASSERT_EQ(finished.size(), 1);
        EXPECT_NEAR(qobject_cast<DepthMeasure*>(finished[0])->depth(), expected, 1e-6);
    }
    // A hole, and the mouse beyond the image, read NaN and are refused.
    auto m = qobject_cast<DepthMeasure*>(view->currentManipulator()->currentMeasure());
    for (const QPointF& p : { QPointF(-20, 10), QPointF(200, 40) }) {
        // Sets the position directly on the measure, since these points lie beside the 120 pixel
        // wide image and a click could not describe them as plainly.
        m->setCurrentPosition(p, false);
        EXPECT_TRUE(std::isnan(m->depth()));
        EXPECT_FALSE(m->setNextAnchor());
        EXPECT_EQ(m->measureText(), "N/A");
    }
    // Looks along the bottom row for a pixel without depth; depth_values() has one at column 0
    // already.
    int c = 0, r = 0;
    while (!std::isnan(photo->depth(c, r)))
        ++c;
    // Back from row to scene coordinate, the reverse of the H - y used for reading.
    m->setCurrentPosition(QPointF(c, H - r), false);
    EXPECT_FALSE(m->setNextAnchor());
}

TEST_F(DepthFixture, DepthGridStatisticsMatchTheWindowsAndCancelKeepsNavigation)
{
    openWithDepth();
    // Rejecting the dialog means no grid parameters, so the tool must not become current.
    zkw_test::when_modal_shows<DepthGridSettingsDialog>([](DepthGridSettingsDialog* d) { d->reject(); });
    view->setManipulator(OrthoPhotoView::DepthGrid);
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);

    const int W = 120, H = 90;
    const std::vector<float> depth = depth_values(W, H);
    for (auto method : { DepthGrid2D::single, DepthGrid2D::average, DepthGrid2D::median, DepthGrid2D::lowest, DepthGrid2D::highest }) {
        DepthGrid grid(0.1, 0.02, method, view.get());  // 10 px spacing, 2 px radius
        // The grid lives on the stack while the scene owns what is added to it. It has to be taken
        // out again at the end of the loop body, or it would be deleted twice.
        view->scene()->addItem(&grid);
        grid.setCurrentPosition(QPointF(33, 47), false);
        ASSERT_TRUE(grid.setNextAnchor());
        // Nodes at 3, 13, ... and 7, 17, ...; border windows are cut by the image.
        int checked = 0;
        // Covers 12 columns by 9 rows of nodes, 108 in all, from x = 3 to 113 and y = 7 to 87. j
        // and i count steps from the clicked node (33, 47), and the same pair is the key in
        // cells().
        for (int j = -3; j <= 8; ++j)
            for (int i = -4; i <= 4; ++i) {
                const int x = 33 + 10 * j, y = 47 + 10 * i;
                std::vector<float> window;
                // Collects the square of 5 x 5 pixels around the node, leaving out holes and
                // pixels beyond the image. This is the reference the grid's own result is compared
                // with.
                for (int col = x - 2; col <= x + 2; ++col)
                    for (int yy = y - 2; yy <= y + 2; ++yy) {
                        // Turns the scene line into a depth row: y = 47 reads row 43.
                        const int row = H - yy;
                        if (col >= 0 && col < W && row >= 0 && row < H && !std::isnan(depth[std::size_t(col + row * W)]))
                            window.push_back(depth[std::size_t(col + row * W)]);
                    }
                const auto it = grid.cells().find({ j, i });
                const bool inside = x >= 0 && x < W && y >= 0 && y < H;
                // A node outside the image, or one without a single valid depth around it, has no
                // cell at all rather than a NaN.
                if (!inside || window.empty()) {
                    EXPECT_EQ(it, grid.cells().end()) << j << "," << i;
                    continue;
                }
                ASSERT_NE(it, grid.cells().end()) << j << "," << i;
                std::vector<float> sorted = window;
                std::sort(sorted.begin(), sorted.end());
                double expected = 0;
                switch (method) {
                // Depends on the order in which the window was filled: the first valid pixel,
                // beginning with the left column and the smallest y.
                case DepthGrid2D::single: expected = window.front(); break;
                case DepthGrid2D::average: for (float v : window) expected += v; expected /= double(window.size()); break;
                // For an even number of values this is the upper of the two middle ones: of 20
                // sorted values, index 10.
                case DepthGrid2D::median: expected = sorted[sorted.size() / 2]; break;
                case DepthGrid2D::lowest: expected = sorted.front(); break;
                case DepthGrid2D::highest: expected = sorted.back(); break;
                }
                EXPECT_NEAR(it->second, expected, 1e-6) << "method " << method << " cell " << j << "," << i;
                ++checked;
            }
        // Guards against a test that passes because nearly every node was skipped.
        EXPECT_GT(checked, 80);
        view->scene()->removeItem(&grid);
    }

    // Through the tool: a single point at each node, then back to navigation.
    zkw_test::when_modal_shows<DepthGridSettingsDialog>([](DepthGridSettingsDialog* d) {
        for (QRadioButton* b : d->findChildren<QRadioButton*>())
            if (b->text() == "Single point")
                b->click();
        d->accept();
    });
    view->setManipulator(OrthoPhotoView::DepthGrid);
    ASSERT_EQ(view->currentManipulatorType(), OrthoPhotoView::DepthGrid);
    QList<BaseMeasure*> finished;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { finished << m; });
    move(at({ 40, 40 }));
    shoot(view.get(), "depth_grid_preview");
    click(at({ 40, 40 }));
    ASSERT_EQ(finished.size(), 1);
    shoot(view.get(), "depth_grid");
    // With a single point per node there is no window, so the radius is zero whatever the dialog
    // proposed.
    EXPECT_EQ(qobject_cast<DepthGrid*>(finished[0])->radiusPx(), 0.0);
    // The grid is a tool for one use: after it is placed, navigation is current again without
    // Escape.
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
}

// The host's part: a finished measure becomes a project item through its record.
Distance2DItem* to_project(BaseMeasure* m)
{
    // create() makes the item class that suits the record. The caller owns the result, which the
    // tests put into a unique_ptr.
    return Distance2DItem::create(m->toDistance2D(), nullptr);
}

TEST_F(DepthFixture, EveryKindRebuildsFromItsStoredRecord)
{
    openWithDepth(300, 200);
    // Undoes the fourfold enlargement of openWithDepth(), so that the points below are plain image
    // pixels and fit in the window.
    view->setTransform(QTransform());
    view->settings().set_arrow_size(0.05);
    view->settings().set_text_size(0.1);
    std::vector<BaseMeasure*> made;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { made.push_back(m); });
    // Chooses the tool and clicks the points in order. The number of points must complete the
    // measure: three for a linear one, four for an angle.
    auto draw = [&](OrthoPhotoView::ManipulatorType t, std::initializer_list<QPointF> pts) {
        view->setManipulator(t);
        for (const QPointF& p : pts)
            click(at(p));
    };
    draw(OrthoPhotoView::LinearMeasure, { { 20, 20 }, { 90, 60 }, { 50, 5 } });
    view->setManipulator(OrthoPhotoView::LinearMeasure);
    // While continuing, the end of one measure becomes the first anchor of the next with the same
    // placement. Three clicks make the first measure, and the single fourth click makes the
    // second.
    view->setContinue(true);
    click(at({ 20, 150 }));
    click(at({ 80, 170 }));
    click(at({ 50, 120 }));
    click(at({ 140, 150 }));  // continues from the previous end
    view->setContinue(false);
    draw(OrthoPhotoView::AlignedMeasure, { { 150, 30 }, { 100, 80 }, { 110, 40 } });
    draw(OrthoPhotoView::AngleMeasure, { { 200, 100 }, { 260, 100 }, { 200, 40 }, { 230, 80 } });
    draw(OrthoPhotoView::AreaMeasure, { { 10, 100 }, { 60, 100 }, { 60, 140 }, { 30, 120 }, { 10, 100 }, { 30, 110 } });
    // Column 151, row 200 - 121 = 79: their sum 230 is no multiple of 7, so the pixel has a depth
    // and the measure is accepted.
    draw(OrthoPhotoView::DepthMeasure, { { 151, 121 } });
    // One linear, two chained linear, one aligned, one angle, one area and one depth measure. The
    // later checks rely on this order by index.
    ASSERT_EQ(made.size(), 7u);
    shoot(view.get(), "all_kinds");
    // An open area polygon: two vertices and one under the mouse.
    view->setManipulator(OrthoPhotoView::AreaMeasure);
    click(at({ 200, 150 }));
    click(at({ 250, 150 }));
    click(at({ 250, 190 }));
    // Unfinished, so newMeasure does not report it; it is added by hand to test the record of an
    // open polygon.
    made.push_back(view->currentManipulator()->currentMeasure());
    // A depth grid placed directly.
    auto grid = new DepthGrid(0.2, 0.03, DepthGrid2D::median, view.get());
    view->scene()->addItem(grid);
    grid->setCurrentPosition(QPointF(45, 55), false);
    ASSERT_TRUE(grid->setNextAnchor());
    made.push_back(grid);
    // The chained linear measure starts where its predecessor ended.
    EXPECT_LT(QLineF(made[2]->scenePos(), made[1]->mapToScene(qobject_cast<LinearMeasure*>(made[1])->secondAnchor().x(), 0)).length(), 1e-6);

    QDomDocument doc;
    for (BaseMeasure* m : made) {
        std::unique_ptr<Distance2DItem> item(to_project(m));
        ASSERT_TRUE(item);
        // Goes through XML and back, so what is rebuilt comes from the stored form and not from
        // the record in memory.
        const QDomElement element = item->distance2D()->writeNode(doc);
        std::unique_ptr<Distance2DItem> back(Distance2DItem::create(Distance2D::createFromNode(element), nullptr));
        ASSERT_TRUE(back) << m->type();
        BaseMeasure* rebuilt = view->addMeasure(back.get());
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->type(), m->type());
        EXPECT_EQ(rebuilt->linkedItem(), back.get());
        // The text depends on both the kind and the measured value, so one comparison covers the
        // two.
        EXPECT_EQ(rebuilt->measureText(), m->measureText()) << m->type();
        const auto& a = m->hotSpots();
        const auto& b = rebuilt->hotSpots();
        ASSERT_EQ(a.size(), b.size()) << m->type();
        // An open polygon comes back with its free vertex on vertex 0, not under the old mouse.
        const auto open = qobject_cast<AreaMeasure*>(m);
        // For the open polygon the last hot spot, the free vertex, is left out of the comparison.
        const int compared = open && !open->isClosed() ? int(a.size()) - 1 : int(a.size());
        for (int i = 0; i < compared; ++i)
            EXPECT_LT(QLineF(a[i]->scenePos(), b[i]->scenePos()).length(), 1e-3) << m->type() << " hot spot " << i;
        if (auto g = qobject_cast<DepthGrid*>(rebuilt)) {
            // The cells must be exactly equal, so the stored form may not lose digits.
            EXPECT_EQ(g->cells(), grid->cells());
            EXPECT_NEAR(g->radiusPx(), grid->radiusPx(), 1e-9);
        }
        if (auto ar = qobject_cast<AreaMeasure*>(rebuilt))
            EXPECT_EQ(ar->isClosed(), qobject_cast<AreaMeasure*>(m)->isClosed());
        // Leaves the scene before it is deleted, and is deleted before the item it is linked to
        // goes out of scope at the end of the round.
        view->scene()->removeItem(rebuilt);
        delete rebuilt;
    }
}

// A record of a kind this viewer does not know.
struct future_record : Distance2D
{
    int kind;
    explicit future_record(int k) : Distance2D(Eigen::Affine3d::Identity()), kind(k) { }
    int type() const override { return kind; }
    void writeValues(QDomDocument&, QDomElement&) const override { }
};

TEST_F(ViewFixture, DamagedRecordsAreSkippedWithAWarning)
{
    open();
    zkw_test::log_capture log;
    std::vector<std::unique_ptr<Distance2DItem>> items;
    // Five damaged records: an unknown number 9, two that claim to be linear and grid but are
    // neither, and an area and a volume without vertices.
    items.emplace_back(new Distance2DItem(static_cast<Distance2D*>(new future_record(9)), nullptr));
    items.emplace_back(new Distance2DItem(static_cast<Distance2D*>(new future_record(Distance2D::Linear)), nullptr));
    items.emplace_back(new Distance2DItem(static_cast<Distance2D*>(new future_record(Distance2D::Grid)), nullptr));
    items.emplace_back(new Distance2DItem(static_cast<Distance2D*>(new AreaMeasure2D({}, { 0, 0 }, Eigen::Affine3d::Identity())), nullptr));
    items.emplace_back(new Distance2DItem(static_cast<Distance2D*>(new VolumeMeasure2D({}, { 0, 0 }, 1.0, Eigen::Affine3d::Identity())), nullptr));
    const int before = int(view->scene()->items().size());
    for (auto& item : items)
        EXPECT_EQ(view->addMeasure(item.get()), nullptr);
    // A refused record may not leave a half-built item in the scene. The log must hold one warning
    // for each record.
    EXPECT_EQ(int(view->scene()->items().size()), before);
    EXPECT_EQ(log.at_level(zk::utils::logging::log_level::warning).size(), items.size());
}

TEST_F(ViewFixture, AFailedBindingLeavesNoImageItemBehind)
{
    open();
    auto broken = std::make_unique<Orthophoto>();
    broken->getImage().setFilename(dir.filePath("missing.png"));
    // The file does not exist, so binding fails. The view must then drop its former image item
    // instead of keeping a picture that no longer belongs to it.
    EXPECT_FALSE(view->setOrthophoto(broken.get()));
    EXPECT_EQ(view->pixmapItem(), nullptr);
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
    // Showing, zooming, setting a picture and resizing all concern the image item, and must cope
    // with there being none. The short wait lets events still in the queue run as well.
    view->hide();
    view->show();
    view->zoomViewAll();
    QImage image(10, 10, QImage::Format_RGB32);
    view->setPixmapItem(&image);
    view->resize(500, 400);
    QTest::qWait(1);
    // A later good binding works again.
    EXPECT_TRUE(view->setOrthophoto(photo.get()));
    ASSERT_NE(view->pixmapItem(), nullptr);
}

TEST_F(ViewFixture, OriginWithAltAndTheDepthOriginQuestion)
{
    open();
    const QPoint p = at({ 120, 100 });
    const QPointF s = scene(p);
    QTest::mouseClick(vp(), Qt::LeftButton, Qt::AltModifier, p);
    // The origin is kept in metres from the lower left corner, so y is turned round: a click at
    // (120, 100) gives about 1.2 m and (300 - 100) / 100 = 2.0 m.
    EXPECT_NEAR(photo->origin_2d().x(), s.x() / kPpm, 1e-9);
    EXPECT_NEAR(photo->origin_2d().y(), (300 - s.y()) / kPpm, 1e-9);
    // The click with Alt is used up by the origin, so the navigation tool must not believe that a
    // drag has begun.
    EXPECT_FALSE(view->currentManipulator()->isDragging());
    QTest::mouseClick(vp(), Qt::RightButton, Qt::AltModifier, p);
    // The right button puts the origin back to the upper left corner: 0 m across and 300 / 100 = 3
    // m up.
    EXPECT_NEAR(photo->origin_2d().x(), 0.0, 1e-12);
    EXPECT_NEAR(photo->origin_2d().y(), 3.0, 1e-12);

    photo->setDepthEnabled(true);
    // The same depth everywhere makes the expected offset independent of the exact pixel that is
    // hit.
    photo->setDepthValues(std::vector<float>(400 * 300, 2.5f));
    photo->set_depth_offset(1.0);
    QString text;
    // Presses the button by its text, as the box has buttons of its own wording instead of
    // standard ones.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Change axes and depth origin")
                b->click();
    });
    view->setManipulator(OrthoPhotoView::SetOrigin);
    QTest::mouseDClick(vp(), Qt::LeftButton, {}, p);
    EXPECT_EQ(text, "Do you wish to change the depth origin?\n\nThis will invalidate any existing depth measures.");
    // The depth under the pointer is added to the present offset: 1.0 + 2.5 = 3.5.
    EXPECT_NEAR(photo->depth_offset(), 3.5, 1e-6);
    EXPECT_EQ(view->currentManipulatorType(), OrthoPhotoView::Navigation);
    // The scene point (0, 0) is the upper left corner, hence 3 m up again; with true as the second
    // argument the depth offset goes back to 0.
    view->setOrthophotoOrigin(QPointF(0, 0), true);
    EXPECT_EQ(photo->depth_offset(), 0.0);
    EXPECT_NEAR(photo->origin_2d().y(), 3.0, 1e-12);
}

// Linear and aligned measures are picked along their dimension line and both extension lines, not
// between their anchors, and not at all while the second anchor still follows the mouse.
TEST_F(ViewFixture, DimensionMeasuresArePickedAlongTheirThreeLines)
{
    open();
    view->setTransform(QTransform());
    const QPoint ca = at({ 60, 200 }), cb = at({ 260, 120 }), cplace = at({ 160, 60 });
    const QPointF a = scene(ca), b = scene(cb), place = scene(cplace);
    // The lines expected from the clicks: the horizontal dimension through the third click, and the
    // aligned one parallel to the anchors at the third click's distance from them.
    const QPointF u = (b - a) / QLineF(a, b).length();
    const QPointF n(-u.y(), u.x());
    const QPointF off = n * QPointF::dotProduct(place - a, n);
    // For each kind the dimension line comes first, since lines[0] is used below, followed by the
    // two extension lines that join it to the anchors.
    const std::vector<std::pair<OrthoPhotoView::ManipulatorType, std::array<QLineF, 3>>> cases {
        { OrthoPhotoView::LinearMeasure,
            { QLineF(a.x(), place.y(), b.x(), place.y()), QLineF(a, QPointF(a.x(), place.y())),
                QLineF(b, QPointF(b.x(), place.y())) } },
        { OrthoPhotoView::AlignedMeasure, { QLineF(a + off, b + off), QLineF(a, a + off), QLineF(b, b + off) } },
    };
    for (const auto& [type, lines] : cases) {
        SCOPED_TRACE(int(type));
        view->setManipulator(type);
        BaseMeasure* m = view->currentManipulator()->currentMeasure();
        ASSERT_TRUE(m);
        click(ca);
        move(cb);
        // The second anchor still follows the mouse, and an empty shape keeps the unfinished
        // measure from being picked.
        EXPECT_TRUE(m->shape().isEmpty());
        click(cb);
        move(cplace);
        click(cplace);
        ASSERT_EQ(m->anchorCount(), 2);
        const QPainterPath outline = m->mapToScene(m->shape());
        // Three samples on each line, a little away from the ends, where line caps and arrows
        // could blur the answer.
        for (const QLineF& l : lines)
            for (const double t : { 0.05, 0.5, 0.95 })
                EXPECT_TRUE(outline.contains(l.pointAt(t))) << l.pointAt(t).x() << "," << l.pointAt(t).y();
        // The midpoint between the anchors, and below it the point halfway from there to the
        // dimension line, lie in the area the lines enclose. Picking there would catch clicks
        // meant for what is underneath.
        EXPECT_FALSE(outline.contains((a + b) / 2));
        EXPECT_FALSE(outline.contains(lines[0].center() + (a + b - 2 * lines[0].center()) / 4));
    }
}

TEST_F(ViewFixture, SelectionRectanglesEncloseOrTouchAndDeletionReportsLinkedItems)
{
    open();
    // Stored placements count from the centre of the picture, which is 4 m wide, so 2.0 is taken
    // off: x = 0.5 m begins at pixel 50 and x = 2.5 m at pixel 250.
    auto rec = [&](float x) { return new LinearDistance2D({ 0.5f, 0.0f }, -0.2f, LinearDistance2D::Horizontal,
                                  Eigen::Affine3d(Eigen::Translation3d(x - 2.0, 0.0, 0.0))); };
    std::unique_ptr<Distance2DItem> left(Distance2DItem::create(rec(0.5f), nullptr));
    std::unique_ptr<Distance2DItem> right(Distance2DItem::create(rec(2.5f), nullptr));
    BaseMeasure* a = view->addMeasure(left.get());
    BaseMeasure* b = view->addMeasure(right.get());
    ASSERT_TRUE(a && b);
    view->setManipulator(OrthoPhotoView::Selection);
    EXPECT_TRUE(view->HUD()->instructionsText().contains("Click a point"));
    const QRect ra = view->mapFromScene(a->sceneBoundingRect()).boundingRect();
    // Left to right around the first measure and over half of the second.
    const QPoint from(ra.left() - 5, ra.top() - 5);
    // Ends in the middle of the second measure, which is thereby touched but not enclosed. This is
    // what makes the two directions differ.
    const QPoint to(view->mapFromScene(b->sceneBoundingRect().center()).x(), ra.bottom() + 5);
    // The rectangle is made by two separate clicks with a move between them, not by dragging.
    click(from);
    EXPECT_TRUE(view->HUD()->instructionsText().contains("Left to right: select fully enclosed items"));
    move(to);
    // The cast is sound because Selection was made current above and the tool is not changed in
    // between.
    auto tool = static_cast<OrthoPhotoManipulator::SelectionManipulator*>(view->currentManipulator());
    EXPECT_FALSE(tool->intersecting());
    click(to);
    EXPECT_TRUE(a->isSelected());
    EXPECT_FALSE(b->isSelected());
    EXPECT_TRUE(view->HUD()->instructionsText().contains("<strong>Del</strong> to delete the selected items"));
    key(Qt::Key_Escape);
    // Clears the selection but leaves the tool current, so the next two clicks draw a rectangle
    // again.
    EXPECT_FALSE(a->isSelected());
    // Right to left over the same band touches both.
    click(to);
    move(from);
    EXPECT_TRUE(tool->intersecting());
    EXPECT_TRUE(view->HUD()->instructionsText().contains("Right to left: select partly enclosed items"));
    shoot(view.get(), "selection_band");
    click(from);
    EXPECT_TRUE(a->isSelected());
    EXPECT_TRUE(b->isSelected());
    shoot(view.get(), "selected");

    QList<QList<TreeItem*>> removed;
    QObject::connect(view.get(), &OrthoPhotoView::removeMeasures, [&](const QList<TreeItem*>& l) { removed << l; });
    view->deleteAllSelectedMeasures();
    // Both measures come in one signal, as the list of project items they are linked to.
    ASSERT_EQ(removed.count(), 1);
    const auto list = removed.at(0);
    EXPECT_EQ(list.size(), 2);
    EXPECT_TRUE(list.contains(left.get()) && list.contains(right.get()));
}

TEST_F(ViewFixture, UnlinkedMeasuresAreDeletedWithoutReportAndTheGridSpacingKeepsItsMetres)
{
    open();
    view->setManipulator(OrthoPhotoView::LinearMeasure);
    QList<BaseMeasure*> finished;
    QObject::connect(view.get(), &OrthoPhotoView::newMeasure, [&](BaseMeasure* m) { finished << m; });
    click(at({ 50, 50 }));
    click(at({ 150, 50 }));
    click(at({ 100, 30 }));
    ASSERT_EQ(finished.size(), 1);
    // A QPointer shows whether the view deleted the measure itself.
    QPointer<BaseMeasure> drawn = finished[0];
    view->setManipulator(OrthoPhotoView::Selection);
    drawn->setSelected(true);
    int reports = 0;
    QObject::connect(view.get(), &OrthoPhotoView::removeMeasures, [&](const QList<TreeItem*>&) { ++reports; });
    view->deleteAllSelectedMeasures();
    EXPECT_TRUE(drawn.isNull());
    // The signal names project items, and this measure has none, so there is nothing to report.
    EXPECT_EQ(reports, 0);

    OrthoPhotoScene* scene = view->orthoScene();
    scene->setGridSpacing(40, 0.4);
    // The pixel step is the same as before, so the call changes nothing, and the 9.0 is not taken
    // over.
    scene->setGridSpacing(40, 9.0);
    EXPECT_EQ(scene->gridSpacingM(), 0.4);
    // No grid computed yet in a fresh view: no grid-unit line.
    OrthoPhotoView fresh;
    EXPECT_FALSE(fresh.HUD()->infoText().contains("Grid unit"));
}

// A save cut short (the disk full) fails and leaves the image that was there.
TEST_F(ViewFixture, AFailedSaveKeepsThePreviousImage)
{
    open(640, 480);
    // A folder of its own, so that the listing below shows nothing but what saving leaves there.
    const QString out = dir.filePath("out");
    ASSERT_TRUE(QDir().mkpath(out));
    const QString png = out + "/scene.png";
    QImage previous(4, 4, QImage::Format_RGB32);
    previous.fill(Qt::red);
    ASSERT_TRUE(previous.save(png));
    const QFileInfo before(png);
    {
        // Caps the size of written files at 1024 bytes for this block, less than the picture
        // needs, so writing fails halfway.
        const zk::test::file_size_limit limit(1024);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(view->saveAsImage(png));
    }
    EXPECT_EQ(QFileInfo(png).size(), before.size());
    // Converted first, because a loaded PNG may come back in another pixel format, which would
    // make equal pictures compare unequal.
    EXPECT_EQ(QImage(png).convertToFormat(QImage::Format_RGB32), previous);
    // Hidden files are listed too, so a temporary file left by the failed save would be found.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("scene.png") });
    EXPECT_FALSE(view->saveAsImage(dir.filePath("no/such/folder/scene.png")));
    // The limit ended with its block, so the same path can now be replaced.
    ASSERT_TRUE(view->saveAsImage(png));
    EXPECT_EQ(QImage(png).size(), QSize(640, 480));
}

TEST_F(ViewFixture, SavedAndRenderedImages)
{
    open(640, 480);
    const QString png = dir.filePath("scene.png"), tif = dir.filePath("scene.tif");
    ASSERT_TRUE(view->saveAsImage(png));
    ASSERT_TRUE(view->saveAsImage(tif));
    for (const QString& f : { png, tif }) {
        // Two programs other than Qt read the files, so an error shared by writer and reader
        // cannot hide. Both must see four channels, which means that transparency was saved.
        QProcess p;
        p.start("identify", { "-format", "%w %h %[channels]", f });
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        EXPECT_TRUE(out.startsWith("640 480 srgba")) << out.toStdString();
        QProcess g;
        g.start("gdalinfo", { f });
        ASSERT_TRUE(g.waitForFinished(30000));
        const QString info = QString::fromUtf8(g.readAllStandardOutput());
        EXPECT_TRUE(info.contains("Size is 640, 480")) << info.toStdString();
        EXPECT_TRUE(info.contains("Band 4")) << info.toStdString();
    }

    // Off screen with a fixed 1 m grid: grid lines every ppm pixels of a 1:1 output.
    auto item = std::make_unique<OrthophotoItem>(photo.release());
    Orthophoto* p = item->getOrthophoto();
    p->set_grid_color(QColor(0, 255, 0));
    p->setBackgroundColor(Qt::black);
    // Output and picture have the same size, so one output pixel is one image pixel and the 1 m
    // lines are 100 pixels apart.
    const QImage image = OrthoPhotoView::render_orthophoto(item.get(), nullptr, QSize(640, 480));
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(640, 480));
    // Thresholds instead of an exact colour, because the edges of a line are blended with the
    // picture.
    auto green = [&](int x, int y) { const QColor c = image.pixelColor(x, y); return c.green() > 200 && c.red() < 60; };
    // Column lines sit at x = 100, 200, ... (origin at the left edge); check along one row between labels.
    for (int x = 100; x < 640; x += 100)
        EXPECT_TRUE(green(x, 250) || green(x - 1, 250)) << x;
    EXPECT_FALSE(green(150, 250));
    EXPECT_FALSE(green(250, 250));

    // A picture that does not load gives a null image and says so.
    zkw_test::log_capture log;
    auto bad = std::make_unique<Orthophoto>();
    bad->getImage().setFilename(dir.filePath("nothing.png"));
    bad->setName("gone");
    OrthophotoItem badItem(bad.release());
    EXPECT_TRUE(OrthoPhotoView::render_orthophoto(&badItem, nullptr, QSize(100, 100)).isNull());
    bool said = false;
    // The null image is the result for the caller; the log entry names the orthophoto that failed.
    for (const auto& r : log.at_level(zk::utils::logging::log_level::info))
        said |= r.text == "Failed to set orthophoto gone";
    EXPECT_TRUE(said);
}

TEST_F(ViewFixture, RenderingDrawsMeasuresAndOnlyTheLinkedSections)
{
    photo = make_photo(dir, 400, 300, kPpm);
    photo->setBackgroundColor(Qt::black);
    photo->setMeasureColor(Qt::red);
    // No view is opened here; the model holds the items, from which the rendering finds the
    // measures and sections that belong to the orthophoto.
    TreeItemModel model;
    auto* item = static_cast<OrthophotoItem*>(model.addItem(new OrthophotoItem(photo.release())));
    // Sections 0.5 m above and below the centre: image rows 100 and 200.
    auto section = [&](double y, const QColor& colour) {
        auto cs = new CrossSection();
        // World coordinates are centred on the picture: y = 0.5 m is row 150 - 50 = 100, and x
        // from -1.5 to 1.5 m spans columns 50 to 350. The second string is a separate short piece
        // at columns 380 to 390.
        cs->getStrings().push_back({ Eigen::Vector3d(-1.5, y, -1), Eigen::Vector3d(1.5, y, -1) });
        cs->getStrings().push_back({ Eigen::Vector3d(1.8, y - 0.2, -1), Eigen::Vector3d(1.9, y + 0.2, -1) });
        auto csItem = new CrossSectionItem(cs);
        csItem->setColorID(colour);
        model.addItem(csItem);
        return csItem;
    };
    CrossSectionItem* up = section(0.5, Qt::blue);
    CrossSectionItem* down = section(-0.5, Qt::magenta);
    // Lies on row 250 but is not named in the hyperlink below, so it must not be drawn.
    CrossSectionItem* other = section(-1.0, Qt::yellow);
    // The linked sections are given by their identifiers, joined with two semicolons.
    item->setHyperlink(QStringLiteral("%1;;%2").arg(up->getID()).arg(down->getID()));
    Q_UNUSED(other);
    // A measure child: a linear measure along row 250 from x = 50 to 350.
    model.addItem(Distance2DItem::create(new LinearDistance2D({ 3.0f, 0.0f }, 0.3f, LinearDistance2D::Horizontal,
                                             Eigen::Affine3d(Eigen::Translation3d(-1.5, -1.0, 0))), nullptr),
        item);
    const QImage image = OrthoPhotoView::render_orthophoto(item, &model, QSize(400, 300));
    ASSERT_FALSE(image.isNull());
    if (qEnvironmentVariableIsSet("ORTHO_SHOTS"))
        image.save(qEnvironmentVariable("ORTHO_SHOTS") + "/render.png");
    // Lines are antialiased: look for the line's colour dominating a pixel of the row or its neighbours.
    auto near = [&](int x, int y, const QColor& c) {
        // Accepts the row above and below as well, and for each channel asks just whether it is
        // clearly bright or clearly dark.
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor p = image.pixelColor(x, y + dy);
            auto on = [](int want, int got) { return want > 128 ? got > 110 : got < 90; };
            if (on(c.red(), p.red()) && on(c.green(), p.green()) && on(c.blue(), p.blue()))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(near(120, 100, Qt::blue));
    EXPECT_TRUE(near(120, 200, Qt::magenta));
    EXPECT_FALSE(near(120, 250, Qt::yellow));
    // The measure's dimension line, 0.3 m below its points.
    EXPECT_TRUE(near(120, 280, Qt::red));
    // The row between the measured points at 250 and the line at 280 is free of red, so the line
    // is where the offset of 0.3 m puts it.
    EXPECT_FALSE(near(120, 270, Qt::red));
}

TEST(OrthoPhotoHighlight, ComplementsThatStandOutFromTheBackground)
{
    // Red has cyan as its complement, which shows well on black. For white on white the result is
    // a grey of 170, not the exact inverse, black.
    EXPECT_EQ(highlight_color(Qt::red, Qt::black), QColor(0, 255, 255));
    EXPECT_EQ(highlight_color(Qt::white, Qt::white), QColor(170, 170, 170));
}

} // namespace
