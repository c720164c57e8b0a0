/*
 * Drives a HistogramDialog with simulated keys, clicks and slider moves and checks where a changed
 * level ends up: in the dialog's own controls, in its two drawings, in the colours of the layer
 * and in the scale stored on disk. The fixture tests share one cloud with known grey values and
 * bind it with setModelAndColor before they touch a control. Tests that call exec arm a handler
 * first, because exec does not return until that handler has closed the dialog. The remaining
 * tests check the colour table of the 3D view, a layer that cannot be bound, and the drawing
 * widget by itself.
 */
#include "HistogramDialog.h"
#include "HistogramDraw.h"

#include "dialog_driver.h"
#include "layer_cloud_fixture.h"
#include "model_viewer_fixture.h"

#include <W5Core/Histogram.h>
#include <W5Db/Techniques.h>
#include <W5Db/TreeItemModel.h>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QWindow>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

namespace {
using zkw_test::layer_cloud;

// Looks a child up by both object name and type, so renaming a widget in the form breaks the tests
// by name. A failed lookup is reported but null is still returned, and callers use the result at
// once, so the printed name is the clue to a crash that follows.
template<class W> W* part(const HistogramDialog& dialog, const char* name)
{
    auto* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The drawable points add up to 100, so each count is also a percentage: the 2 points at grey 200
// are exactly 2 % of the cloud. The cut-off test depends on that.
std::vector<double> expected_bins()
{
    std::vector<double> h(256, 0.0);
    h[10] = 50;
    h[20] = 48;
    h[200] = 2;
    return h;
}

// Height of the outline at bin i. The path starts at the bottom-left corner and drops a point equal
// to the one before it, so bins are found by their x.
double outline_y(const HistogramDraw* drawing, int bin)
{
    const QPainterPath& path = drawing->path();
    // Walking backwards reaches the outline point of bin 0 before the starting corner, which has x
    // 0 as well. The last element is passed over, so the point that ends the path is not taken for
    // a bin. When bin 0 is empty its point was dropped as equal to the corner, and the corner then
    // supplies the right height.
    for (int e = path.elementCount() - 1; e >= 0; --e) {
        if (path.elementAt(e).x == bin && e < path.elementCount() - 1)
            return path.elementAt(e).y;
    }
    ADD_FAILURE() << "no outline point at bin " << bin;
    return -1;
}

class HistogramDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dialog.show();
        // For keyboard focus. Without a window manager, a request to activate the window before the
        // display server has mapped it is refused and not repeated, so it is asked again until the
        // window is active; a loaded machine can take long to map it.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                // The window handle is null until the native window exists, so it is tested before
                // it is asked whether it is active.
                if (dialog.windowHandle() && dialog.windowHandle()->isActive())
                    return true;
                dialog.activateWindow();
                // Returning false even after the request lets qWaitFor process events before the
                // next try; activation arrives as an event and cannot be seen in the same call.
                return false;
            },
            30000));
    }
    // Reads what the layer would paint for one point. Red alone is enough because the scale is
    // grey. In this cloud point 0 has grey 10 and point 50 has grey 20.
    unsigned grey_shown(std::uint32_t point) const { return cloud.intensity->rgb_mapping(point).r; }

    // Declared before the dialog and therefore destroyed after it, so the dialog never outlives
    // the layer it is bound to.
    layer_cloud cloud;
    HistogramDialog dialog;
};

TEST_F(HistogramDialogTest, ShowsItsTextsAndOffersHelp)
{
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Histogram"));
    // The mask strips the hint bits, such as title bar buttons, and leaves only the window type to
    // compare.
    EXPECT_EQ(dialog.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(part<QPushButton>(dialog, "autoMinMax")->text(), QStringLiteral("Auto min/max"));
    EXPECT_EQ(part<QPushButton>(dialog, "autoCutoff")->text(), QStringLiteral("Auto Cut-off"));
    EXPECT_EQ(part<QLabel>(dialog, "label")->text(), QStringLiteral("Cut-off %"));
    EXPECT_EQ(part<QLabel>(dialog, "label")->buddy(), part<QLineEdit>(dialog, "cutoffEdit"));
    EXPECT_EQ(part<QLineEdit>(dialog, "cutoffEdit")->text(), QStringLiteral("2"));
    EXPECT_EQ(part<QLabel>(dialog, "label_2")->text(), QStringLiteral("Shadow recovery:"));
    EXPECT_EQ(part<QPushButton>(dialog, "applyButton")->text(), QStringLiteral("Apply"));
    EXPECT_EQ(part<QPushButton>(dialog, "cancelButton")->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(part<QFrame>(dialog, "fullHist")->size(), QSize(256, 101));
    EXPECT_EQ(dialog.fullDrawing()->parentWidget(), part<QFrame>(dialog, "fullHist"));
    EXPECT_EQ(dialog.stretchedDrawing()->parentWidget(), part<QFrame>(dialog, "stretchHist"));
    EXPECT_EQ(dialog.minLevel(), 0);
    EXPECT_EQ(dialog.maxLevel(), 255);

    EXPECT_EQ(dialog.helpSection(), QStringLiteral("HistogramDialog"));
    // The cast to the base is needed because a second base class may sit at a different address
    // from the dialog itself, and qt_metacast has to return the adjusted pointer.
    EXPECT_EQ(dialog.qt_metacast("HelpAvailable"), static_cast<HelpAvailable*>(&dialog));
    EXPECT_EQ(dialog.qt_metacast("HistogramDialog"), &dialog);
    const QMetaObject* meta = dialog.metaObject();
    QStringList own;
    // Starting at methodOffset skips everything inherited from QDialog. The list is compared in
    // order, with the signal ahead of the slots, so adding, renaming or reordering one of them
    // fails here.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        own << QString::fromLatin1(meta->method(i).name());
    EXPECT_EQ(own,
        (QStringList {
            "color_changed", "on_sliderShadowRecovery_valueChanged", "autoMinMax", "autoCutOff" }));
}

TEST_F(HistogramDialogTest, BindingShowsTheHistogramOfTheDrawablePoints)
{
    const color_scale before = cloud.intensity->getColorScale();
    QSignalSpy changed(&dialog, &HistogramDialog::color_changed);
    // False means only that no levels were stored with the layer. The histogram is filled all the
    // same, so a caller must not read the result as a failed binding.
    EXPECT_FALSE(dialog.setModelAndColor(cloud.item.get(), 0)) << "the layer has no stored levels";
    EXPECT_EQ(dialog.histogram(), expected_bins()) << "the two hidden points at 250 are left out";
    EXPECT_EQ(cloud.intensity->getMaxValue(), 200.0);
    EXPECT_EQ(dialog.minLevel(), 0);
    EXPECT_EQ(dialog.maxLevel(), 255);
    EXPECT_TRUE(cloud.intensity->getColorScale() == before) << "binding alone leaves the layer as it was";
    EXPECT_EQ(changed.count(), 0);

    // Heights scale to 100 pixels at the fullest bin; both drawings start with the whole histogram.
    EXPECT_EQ(outline_y(dialog.fullDrawing(), 10), 0.0);
    // Bin 200 holds 2 of the 50 counts in the fullest bin, which is 2 / 50 * 100 = 4 pixels, and y
    // runs downwards, so its point lies at 100 - 4 = 96. An empty bin stays on the base line at
    // 100.
    EXPECT_EQ(outline_y(dialog.fullDrawing(), 200), 96.0);
    EXPECT_EQ(outline_y(dialog.fullDrawing(), 100), 100.0);
    EXPECT_EQ(dialog.stretchedDrawing()->path(), dialog.fullDrawing()->path());
}

TEST_F(HistogramDialogTest, StoredLevelsAreShownTruncated)
{
    color_scale scale = cloud.intensity->getColorScale();
    // Fractions on both ends tell truncation from rounding: 12.9 would round to 13, but 12 is
    // expected.
    scale.set_histogram_levels(12.9, 200.5, 256);
    cloud.intensity->setColorScale(scale);
    EXPECT_TRUE(dialog.setModelAndColor(cloud.item.get(), 0));
    EXPECT_EQ(dialog.minLevel(), 12);
    EXPECT_EQ(dialog.maxLevel(), 200);
    EXPECT_EQ(part<QSpinBox>(dialog, "minSpinBox")->value(), 12);
    EXPECT_EQ(dialog.fullDrawing()->minMarker(), 12);
    EXPECT_EQ(dialog.fullDrawing()->maxMarker(), 200);
}

TEST_F(HistogramDialogTest, SlidersAndSpinBoxesChangeTheLayerLive)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    QSignalSpy changed(&dialog, &HistogramDialog::color_changed);
    auto* minSlider = part<QSlider>(dialog, "minSlider");
    auto* maxSpin = part<QSpinBox>(dialog, "maxSpinBox");
    auto* minSpin = part<QSpinBox>(dialog, "minSpinBox");

    // Two page steps of 5 on the minimum slider.
    minSlider->setFocus();
    QTest::keyClick(minSlider, Qt::Key_PageUp);
    QTest::keyClick(minSlider, Qt::Key_PageUp);
    EXPECT_EQ(dialog.minLevel(), 10);
    EXPECT_EQ(minSpin->value(), 10);
    EXPECT_EQ(cloud.intensity->getMinHistogram(), 10.0);
    // One signal for each key press. Setting the spin box to match the slider must not raise a
    // second one.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(grey_shown(0), 0u) << "grey 10 is the new black";

    // Typing a maximum into its spin box moves its slider and the layer's levels once it is entered.
    maxSpin->setFocus();
    maxSpin->selectAll();
    // If each key took effect at once, the first would set the maximum to 2. That is below the
    // minimum of 10 and would drag it down to 2, and the following 0 would not bring it back.
    QTest::keyClicks(maxSpin, "20");
    EXPECT_EQ(dialog.maxLevel(), 255) << "not before the value is entered";
    QTest::keyClick(maxSpin, Qt::Key_Tab);
    EXPECT_EQ(dialog.maxLevel(), 20);
    EXPECT_EQ(cloud.intensity->getMaxHistogram(), 20.0);
    EXPECT_EQ(grey_shown(50), 255u) << "grey 20 is the new white";
    EXPECT_EQ(dialog.fullDrawing()->minMarker(), 10);
    EXPECT_EQ(dialog.fullDrawing()->maxMarker(), 20);
    EXPECT_EQ(dialog.stretchedDrawing()->minMarker(), 0) << "the stretched drawing keeps its markers";

    // The stretched outline spreads bins 10 ... 20 over the whole width.
    EXPECT_EQ(outline_y(dialog.stretchedDrawing(), 0), 0.0); // bin 10
    EXPECT_EQ(outline_y(dialog.stretchedDrawing(), 128), 100.0); // bin 15
    // Ten levels over 256 columns put column 255 at 10 + 255 * 10 / 256 = 19.96, still bin 19. The
    // tall bin 20 therefore does not show up at the right edge.
    EXPECT_EQ(outline_y(dialog.stretchedDrawing(), 255), 100.0); // bin 19
}

TEST_F(HistogramDialogTest, EnterInASpinBoxKeepsTheTypedLevelAndApplies)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    part<QSlider>(dialog, "minSlider")->setValue(10);
    auto* maxSpin = part<QSpinBox>(dialog, "maxSpinBox");
    maxSpin->setFocus();
    maxSpin->selectAll();
    QTest::keyClicks(maxSpin, "30");
    // Return in a QDialog can also click a push button that acts as the default. Either automatic
    // button would leave the minimum at 10 too, so the maximum is what tells: it has to be the
    // typed 30 and not 200 or 20.
    QTest::keyClick(maxSpin, Qt::Key_Return);
    EXPECT_EQ(dialog.minLevel(), 10) << "no automatic levels";
    EXPECT_EQ(dialog.maxLevel(), 30);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(cloud.stored_scale().get_histogram_max(), 30.0);
}

TEST_F(HistogramDialogTest, CrossedLevelsMeetAtTheMaximum)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    auto* minSlider = part<QSlider>(dialog, "minSlider");
    auto* maxSlider = part<QSlider>(dialog, "maxSlider");
    // One slider move and the pair of levels expected after it. The steps build on each other, so
    // their order matters: the last one needs the minimum at 40 from the step before in order to
    // cross it.
    struct Step
    {
        QSlider* slider;
        int value;
        int min, max;
    };
    const std::vector<Step> steps {
        { maxSlider, 100, 0, 100 }, { minSlider, 150, 100, 100 }, // the minimum snaps back to the maximum
        { minSlider, 40, 40, 100 }, { maxSlider, 30, 30, 30 }, // the maximum pulls the minimum down with it
    };
    for (const Step& s : steps) {
        // A level that snaps has to be corrected everywhere, so the spin boxes and the layer are
        // compared as well as the dialog's own values. Moving the minimum to 150 with the maximum
        // at 100 must leave 100 in all three places.
        s.slider->setValue(s.value);
        EXPECT_EQ(dialog.minLevel(), s.min) << s.value;
        EXPECT_EQ(dialog.maxLevel(), s.max) << s.value;
        EXPECT_EQ(part<QSpinBox>(dialog, "minSpinBox")->value(), s.min);
        EXPECT_EQ(part<QSpinBox>(dialog, "maxSpinBox")->value(), s.max);
        EXPECT_EQ(cloud.intensity->getMinHistogram(), double(s.min));
        EXPECT_EQ(cloud.intensity->getMaxHistogram(), double(s.max));
    }
}

TEST_F(HistogramDialogTest, AutomaticLevels)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    QTest::mouseClick(part<QPushButton>(dialog, "autoMinMax"), Qt::LeftButton);
    EXPECT_EQ(dialog.minLevel(), 10);
    EXPECT_EQ(dialog.maxLevel(), 200);

    // The default 2 % cuts the two points at 200 off the top.
    QTest::mouseClick(part<QPushButton>(dialog, "autoCutoff"), Qt::LeftButton);
    // The lower end does not move because bin 10 holds 50 % of the points, far more than the 2 %
    // that may be cut.
    EXPECT_EQ(dialog.minLevel(), 10);
    EXPECT_EQ(dialog.maxLevel(), 20);
    EXPECT_EQ(cloud.intensity->getMaxHistogram(), 20.0);

    // An empty text cuts nothing.
    auto* edit = part<QLineEdit>(dialog, "cutoffEdit");
    edit->clear();
    QTest::mouseClick(part<QPushButton>(dialog, "autoCutoff"), Qt::LeftButton);
    EXPECT_EQ(dialog.maxLevel(), 200);
    // 1 % leaves a tail of 2 in 100 in place.
    QTest::keyClicks(edit, "1");
    QTest::mouseClick(part<QPushButton>(dialog, "autoCutoff"), Qt::LeftButton);
    EXPECT_EQ(dialog.maxLevel(), 200);

    // A histogram without counts draws only its base line and gives levels 0 and 0.
    dialog.setHistogram(std::vector<double>(256, 0.0));
    EXPECT_EQ(dialog.fullDrawing()->path().boundingRect(), QRectF(0, 100, 256, 0));
    QTest::mouseClick(part<QPushButton>(dialog, "autoMinMax"), Qt::LeftButton);
    EXPECT_EQ(dialog.minLevel(), 0);
    EXPECT_EQ(dialog.maxLevel(), 0);
}

TEST_F(HistogramDialogTest, ShadowRecoveryRedrawsFromTheLiftedHistogram)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    // Moved before the spy exists, so the single signal counted below belongs to the shadow slider
    // alone. The level of 128 also has to survive the new histogram.
    part<QSlider>(dialog, "maxSlider")->setValue(128);
    QSignalSpy changed(&dialog, &HistogramDialog::color_changed);
    auto* shadow = part<QSlider>(dialog, "sliderShadowRecovery");
    // The slider counts in percent: 100 arrives in the colour scale as a strength of 1.0.
    shadow->setValue(100);

    const auto lifted = zk::recoverShadows(
        cloud.intensity->computeGrayImage(), 1.0f, cloud.cloud->getPointStatus(), Model::NOT_DRAWABLE);
    EXPECT_EQ(dialog.histogram(), std::vector<double>(lifted.begin(), lifted.end()));
    EXPECT_EQ(dialog.histogram()[50], 50.0); // 255 * sqrt(10 / 255) = 50.50
    EXPECT_EQ(dialog.stretchedDrawing()->path(), dialog.fullDrawing()->path()) << "no resampling";
    EXPECT_EQ(dialog.fullDrawing()->maxMarker(), 128);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cloud.intensity->getColorScale().get_shadow_recovery(), 1.0f);
    EXPECT_EQ(cloud.intensity->getMaxHistogram(), 128.0) << "the levels are applied again";
    // 50.50 / 128 * 255 = 100.6, which rounds to 101. Recovery lifts the grey first and the levels
    // stretch the result.
    EXPECT_EQ(grey_shown(0), 101u); // level 50.50 of 0 ... 128
}

TEST_F(HistogramDialogTest, ApplyKeepsAndSavesTheScale)
{
    dialog.setModelAndColor(cloud.item.get(), 0);
    part<QSlider>(dialog, "minSlider")->setValue(10);
    dialog.hide(); // exec shows it modally
    // Must be set up before exec, which runs its own event loop; a click written after exec would
    // never be reached.
    zkw_test::when_modal_shows<HistogramDialog>([](HistogramDialog* d) {
        QTest::mouseClick(d->findChild<QPushButton*>("applyButton"), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(cloud.intensity->getMinHistogram(), 10.0);
    // Reads the scale back from storage, so Apply is shown to save it and not just to leave it in
    // memory.
    EXPECT_EQ(cloud.stored_scale().get_histogram_min(), 10.0);
}

TEST_F(HistogramDialogTest, CancelPutsTheBoundScaleBack)
{
    const color_scale bound = cloud.intensity->getColorScale();
    dialog.setModelAndColor(cloud.item.get(), 0);
    part<QSlider>(dialog, "minSlider")->setValue(10);
    part<QSlider>(dialog, "sliderShadowRecovery")->setValue(40);
    QTest::mouseClick(part<QPushButton>(dialog, "autoCutoff"), Qt::LeftButton);
    ASSERT_FALSE(cloud.intensity->getColorScale() == bound);
    // Writes the changed scale to disk before cancelling. Without this the file might still hold
    // the original scale, and the last check would pass even if Cancel saved nothing.
    ASSERT_TRUE(cloud.cloud->saveXML());
    ASSERT_TRUE(cloud.stored_scale().get_histogram_min()) << "a stretched scale was on disk";
    dialog.hide(); // exec shows it modally

    zkw_test::when_modal_shows<HistogramDialog>([](HistogramDialog* d) {
        QTest::mouseClick(d->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(cloud.intensity->getColorScale() == bound);
    EXPECT_EQ(grey_shown(50), 20u);
    EXPECT_TRUE(cloud.stored_scale() == bound) << "the restored scale is saved";
}

// The layer cloud in the project of the application's 3D view, shown in its intensity layer.
struct shown_layer_cloud
{
    // The view is declared first and so outlives the cloud fixture when the struct is destroyed.
    zkw_test::main_view view;
    layer_cloud cloud;
    UnstructuredPointCloudItem* item = nullptr;

    using table = std::array<Eigen::Vector4f, 256>;

    shown_layer_cloud()
    {
        // The fixture gives up the item here, so it will not delete what is handed to the project.
        // From now on cloud.item is null and tests have to use the plain item pointer, which owns
        // nothing.
        item = cloud.item.release();
        view.workspace.projectHierarchy()->addItem(item);
        item->setCurrentColor(0);
    }
    // The colour table of the cloud's material as the view's last frame drew it.
    table drawn_table()
    {
        // Forces a frame to be drawn, so that the table read next reflects the latest slider move.
        view.widget->grabFramebuffer();
        const auto* scalars = item->material().find_technique<zk::db::scalar_color_technique>();
        // ASSERT macros cannot be used in a function that returns a value, so each check is
        // followed by a plain test that returns an empty table.
        EXPECT_NE(scalars, nullptr);
        if (!scalars)
            return {};
        const auto found = scalars->passes.front().parameters.find(QStringLiteral("color_table"));
        EXPECT_NE(found, scalars->passes.front().parameters.end());
        const auto* t = found != scalars->passes.front().parameters.end() ? std::get_if<table>(&found.value()) : nullptr;
        EXPECT_NE(t, nullptr);
        return t ? *t : table {};
    }
};

// The grey of the colour that the table gives to layer value v, for the range that binding gives the
// layer (10 ... 200, the drawable points).
int grey_at(const shown_layer_cloud::table& t, double v)
{
    // The table has 256 entries over the layer's range, so a value is turned into an index first:
    // 60 gives 50 / 190 * 255 = 67.1, entry 67. Values outside 10 ... 200 use the end entries.
    const int i = std::clamp(int(std::lround((v - 10.0) / 190.0 * 255.0)), 0, 255);
    return int(std::lround(t[std::size_t(i)].x() * 255.0f));
}

TEST(HistogramDialogView, TheViewsColoursFollowTheSlidersAndCancelPutsThemBack)
{
    shown_layer_cloud shown;
    const shown_layer_cloud::table bound = shown.drawn_table();
    // Read before the dialog exists, so the comparison at the end covers binding, stretching,
    // shadow recovery and Cancel together.
    const double lowest = shown.cloud.intensity->getMinValue(), highest = shown.cloud.intensity->getMaxValue();
    HistogramDialog dialog;
    dialog.setModelAndColor(shown.item, 0);
    QSignalSpy rows(shown.view.workspace.projectHierarchy(), &QAbstractItemModel::dataChanged);

    // Levels 20 ... 40: value 20 becomes black and everything from 40 up white.
    part<QSlider>(dialog, "maxSlider")->setValue(40);
    part<QSlider>(dialog, "minSlider")->setValue(20);
    EXPECT_GE(rows.count(), 2) << "the project tells its views that the cloud shows something new";
    const shown_layer_cloud::table stretched = shown.drawn_table();
    EXPECT_TRUE(stretched != bound);
    // Value 20 falls on entry 13, which stands for 10 + 190 * 13 / 255 = 19.7, just below the new
    // black level. The margin of 5 leaves room for such rounding to the nearest entry.
    EXPECT_LT(grey_at(stretched, 20.0), 5);
    EXPECT_GT(grey_at(stretched, 60.0), 250);
    EXPECT_GT(grey_at(bound, 60.0), 50) << "the whole scale: grey";
    EXPECT_LT(grey_at(bound, 60.0), 80);
    // The table is the layer's stretched scale, entry for entry.
    const color_scale scale = shown.cloud.intensity->getColorScale();
    for (const int i : { 0, 30, 128, 255 }) {
        const QColor c = scale.map(10.0 + 190.0 * i / 255.0);
        EXPECT_NEAR(stretched[std::size_t(i)].x(), float(c.redF()), 1e-6f) << i;
    }

    part<QSlider>(dialog, "sliderShadowRecovery")->setValue(100);
    const shown_layer_cloud::table lifted = shown.drawn_table();
    EXPECT_TRUE(lifted != stretched) << "shadow recovery reaches the view too";

    dialog.hide(); // exec shows it modally
    zkw_test::when_modal_shows<HistogramDialog>([](HistogramDialog* d) {
        QTest::mouseClick(d->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(shown.drawn_table() == bound) << "Cancel puts the view's colours back exactly";
    EXPECT_EQ(shown.cloud.intensity->getMinValue(), lowest);
    EXPECT_EQ(shown.cloud.intensity->getMaxValue(), highest);
}

TEST(HistogramDialogUnbound, AnUnbindableLayerLeavesTheDialogEmpty)
{
    // With this argument the fixture hides all of its points, which leaves nothing to count.
    layer_cloud cloud(true);
    const color_scale before = cloud.intensity->getColorScale();
    HistogramDialog dialog;
    QSignalSpy changed(&dialog, &HistogramDialog::color_changed);
    EXPECT_FALSE(dialog.setModelAndColor(cloud.item.get(), 0)) << "every point is hidden";
    EXPECT_TRUE(dialog.histogram().empty());
    // The controls still move without a layer. What is checked is that neither they nor the
    // buttons emit a signal or write to the layer that was refused.
    for (const char* name : { "minSlider", "maxSlider", "sliderShadowRecovery" })
        part<QSlider>(dialog, name)->setValue(30);
    QTest::mouseClick(part<QPushButton>(dialog, "autoMinMax"), Qt::LeftButton);
    QTest::mouseClick(part<QPushButton>(dialog, "autoCutoff"), Qt::LeftButton);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(cloud.intensity->getColorScale() == before);
    // Cancelling has no bound scale to put back here and must not write anything to the layer.
    dialog.reject();
    EXPECT_TRUE(cloud.intensity->getColorScale() == before);
}

TEST(HistogramDialogUnbound, AnAllZeroHistogramDrawsItsBaseLineOnly)
{
    HistogramDialog dialog;
    dialog.setHistogram(std::vector<double>(256, 0.0));
    for (const HistogramDraw* drawing : { dialog.fullDrawing(), dialog.stretchedDrawing() }) {
        const QPainterPath& path = drawing->path();
        // Points on the base line still differ in x, so none of them is dropped as a duplicate and
        // there is at least one for each bin.
        ASSERT_GT(path.elementCount(), 256);
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPainterPath::Element e = path.elementAt(i);
            // Heights are relative to the fullest bin, which is 0 here; a plain division would
            // give NaN coordinates.
            ASSERT_TRUE(std::isfinite(e.x) && std::isfinite(e.y)) << i;
            EXPECT_EQ(e.y, path.elementAt(0).y) << i;
        }
    }
}

TEST(HistogramDraw, FillsTheOutlineWithATopToBottomGradient)
{
    HistogramDraw drawing;
    EXPECT_EQ(drawing.sizeHint(), QSize(256, 101));
    EXPECT_EQ(drawing.minimumSizeHint(), QSize(256, 101));
    drawing.resize(256, 101);
    QPainterPath lower;
    // The outline covers rows 30 to 99, so the rows above it show the bare background. The two
    // grey samples are taken at x 128, well away from the markers at 40 and 200.
    lower.addRect(0, 30, 256, 70);
    drawing.setPath(lower);
    drawing.setMinMarker(40);
    drawing.setMaxMarker(200);
    const QImage image = drawing.grab().toImage();
    const int top = qGray(image.pixel(128, 35));
    const int bottom = qGray(image.pixel(128, 95));
    EXPECT_LT(top, 60);
    EXPECT_GT(bottom, top + 60) << "black at the top, grey at the bottom";

    // Above the outline only the dotted markers are drawn.
    int dark = 0, light = 0, besideDark = 0;
    for (int y = 0; y < 20; ++y) {
        (qGray(image.pixel(40, y)) < 60 ? dark : light) += 1;
        // Column 39 has to stay light in every row, which shows that the marker does not spread to
        // the left of its own column.
        besideDark += qGray(image.pixel(39, y)) < 150 ? 1 : 0;
    }
    EXPECT_GT(dark, 2);
    EXPECT_GT(light, 2) << "the marker is dotted";
    EXPECT_EQ(besideDark, 0);
}
} // namespace
