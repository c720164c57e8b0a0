/*
 * Checks that the combo box lists the layers of the cloud set as model and that the tool button's
 * menu follows the selected layer, offering a histogram for the scalar layer but not for the
 * colour ones. Setting another model has to refill the list and rebuild the menu. The last test
 * opens the histogram dialog from the widget and closes it by cancel and by apply, to see which of
 * the two reports a change through updateColor.
 */
#include "HistogramDialog.h"
#include "PointCloudComboBoxMenu.h"

#include "dialog_driver.h"
#include "layer_cloud_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {
using zkw_test::layer_cloud;

QStringList entries(const QComboBox* combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// Gives an empty list both when the button has no menu and when its menu has no actions; a test
// that cares about the difference has to look at menu() itself.
QStringList menu_texts(const PointCloudComboBoxMenu& widget)
{
    QStringList texts;
    if (const QMenu* menu = widget.toolButton()->menu()) {
        for (const QAction* action : menu->actions())
            texts << action->text();
    }
    return texts;
}

TEST(PointCloudComboBoxMenu, ListsTheLayersAndOffersHistogramsForScalars)
{
    layer_cloud cloud;
    cloud.cloud->addColor(new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f")));
    PointCloudComboBoxMenu widget;
    widget.setModel(cloud.item.get());
    EXPECT_EQ(entries(widget.comboBox()), (QStringList { "Intensity", "RGB", "Inclination" }));
    EXPECT_TRUE(widget.comboBox()->itemData(0).isNull());

    struct Case
    {
        int index;
        QStringList menu;
    };
    // Index 0 comes second so that selecting it is a real change: QComboBox signals nothing when
    // the index set is already the current one.
    for (const Case& c : std::vector<Case> { { 1, {} }, { 0, { "Histogram..." } }, { 2, {} } }) {
        widget.comboBox()->setCurrentIndex(c.index);
        EXPECT_EQ(menu_texts(widget), c.menu) << c.index;
    }
}

TEST(PointCloudComboBoxMenu, ACloudWithoutLayersLeavesTheButtonWithoutMenu)
{
    auto* bare = new UnstructuredPointCloud();
    bare->resize(3);
    UnstructuredPointCloudItem item(bare);
    PointCloudComboBoxMenu widget;
    widget.setModel(&item);
    EXPECT_EQ(widget.comboBox()->count(), 0);
    EXPECT_EQ(widget.toolButton()->menu(), nullptr);
}

TEST(PointCloudComboBoxMenu, ANewModelReplacesTheEntriesAndRebuildsTheMenu)
{
    layer_cloud first;
    auto* other = new UnstructuredPointCloud();
    other->resize(2);
    other->addColor(new ColorType(QStringLiteral("Colour"), QStringLiteral("3b")));
    UnstructuredPointCloudItem second(other);

    // Declared after both models, so it is destroyed before them and never outlives the model it
    // points to.
    PointCloudComboBoxMenu widget;
    widget.setModel(first.item.get());
    ASSERT_EQ(menu_texts(widget), QStringList { "Histogram..." });
    widget.setModel(&second);
    EXPECT_EQ(entries(widget.comboBox()), QStringList { "Colour" });
    // The index is 0 for both models, so the menu has to follow the layer and not just the
    // position in the list.
    EXPECT_EQ(widget.comboBox()->currentIndex(), 0);
    EXPECT_TRUE(menu_texts(widget).isEmpty()) << "the menu now belongs to the colour layer";
    EXPECT_EQ(widget.model(), &second);
}

TEST(PointCloudComboBoxMenu, HistogramOpensTheDialogOnTheCurrentLayer)
{
    layer_cloud cloud;
    PointCloudComboBoxMenu widget;
    widget.setModel(cloud.item.get());
    widget.show();
    QSignalSpy updated(&widget, &PointCloudComboBoxMenu::updateColor);

    // Cancel: nothing is reported and the layer is as it was.
    const color_scale before = cloud.intensity->getColorScale();
    // Has to be set up before the trigger, because the modal dialog holds up the calling code
    // until a button closes it.
    zkw_test::when_modal_shows<HistogramDialog>([&](HistogramDialog* dialog) {
        EXPECT_EQ(dialog->parentWidget(), &widget);
        EXPECT_EQ(dialog->histogram()[20], 48.0) << "bound to the intensity layer";
        // Moving the slider first gives the cancel something to undo; without it the comparison
        // with the earlier scale would prove nothing.
        dialog->findChild<QSlider*>("minSlider")->setValue(15);
        QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    widget.toolButton()->menu()->actions().at(0)->trigger();
    EXPECT_EQ(updated.count(), 0);
    EXPECT_TRUE(cloud.intensity->getColorScale() == before);

    // Apply: one updateColor, the levels stay.
    zkw_test::when_modal_shows<HistogramDialog>([](HistogramDialog* dialog) {
        dialog->findChild<QSlider*>("minSlider")->setValue(15);
        QTest::mouseClick(dialog->findChild<QPushButton*>("applyButton"), Qt::LeftButton);
    });
    // Called directly this time, while the cancelled round went through the menu action, so both
    // ways into the dialog are covered.
    widget.histogram();
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(cloud.intensity->getMinHistogram(), 15.0);
    EXPECT_TRUE(widget.findChildren<HistogramDialog*>().isEmpty()) << "the dialog ends with the step";
}
} // namespace
