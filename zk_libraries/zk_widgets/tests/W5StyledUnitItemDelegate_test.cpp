/*
 * Checks the item delegates that show and edit values stored in base units in the user's current
 * unit. The tests take a value through the whole path: from the model into a spin box with
 * setEditorData(), an edit, then back with setModelData(). The current units live in one shared
 * instance, so what a test changes there it also puts back.
 */
#include "W5StyledUnitItemDelegate.h"

#include <W5Core/Units.h>

#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Switches lengths to feet for one test. The saved member is initialized before the constructor
// body runs, so it holds the settings from before the switch, and the destructor restores them
// all.
struct FeetUnits
{
    UnitsOfMeasure::UMSettings saved = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    FeetUnits() { UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Feet); }
    ~FeetUnits() { UnitsOfMeasure::instance()->setUnitsOfMeasure(saved); }
};

// A model with a single cell, and the widget that becomes the editor's parent.
struct Cell
{
    QStandardItemModel model { 1, 1 };
    QWidget parent;
    QModelIndex index() const { return model.index(0, 0); }
    explicit Cell(double value) { model.setData(index(), value, Qt::DisplayRole); }
    double value() const { return model.data(index(), Qt::DisplayRole).toDouble(); }
};

// Gives the caller ownership, although the editor is also a child of cell.parent. The editor must
// be destroyed before the cell, as it is when declared after it; otherwise the parent would delete
// it first. The result is null if the delegate makes something other than a QDoubleSpinBox.
std::unique_ptr<QDoubleSpinBox> editor_for(const W5StyledUnitItemDelegate& delegate, Cell& cell)
{
    auto* editor = qobject_cast<QDoubleSpinBox*>(
        delegate.createEditor(&cell.parent, QStyleOptionViewItem(), cell.index()));
    return std::unique_ptr<QDoubleSpinBox>(editor);
}

} // namespace

TEST(W5StyledUnitItemDelegate, LengthsShowAndEditInTheCurrentUnit)
{
    FeetUnits feet;
    UnitsOfMeasure& units = *UnitsOfMeasure::instance();
    W5StyledLengthItemDelegate delegate(true);
    EXPECT_EQ(delegate.decimals(), units.getDecimalsForLinearMeasures());
    EXPECT_EQ(delegate.displayText(1.0, QLocale()), units.format_length_suf_localized(1.0));
    EXPECT_TRUE(delegate.displayText(1.0, QLocale()).endsWith(units.currLengthSuffix()));
    W5StyledLengthItemDelegate plain(false);
    EXPECT_EQ(plain.displayText(1.0, QLocale()), units.format_length_localized(1.0));

    Cell cell(1.0);
    auto editor = editor_for(delegate, cell);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->minimum(), -100000000.0);
    EXPECT_EQ(editor->maximum(), 100000000.0);
    EXPECT_EQ(editor->suffix(), units.currLengthSuffix());

    // Filling the editor changes its value, and without blocked signals that would look like an
    // edit by the user. The block must be lifted again afterwards.
    QSignalSpy changed(editor.get(), qOverload<double>(&QDoubleSpinBox::valueChanged));
    delegate.setEditorData(editor.get(), cell.index());
    EXPECT_EQ(changed.count(), 0) << "filling the editor reports nothing";
    EXPECT_FALSE(editor->signalsBlocked());
    // One metre is about 3.2808 feet. The tolerance allows for the spin box rounding to its
    // decimals.
    EXPECT_NEAR(editor->value(), 1.0 / 0.3048, 1e-3);

    // Ten feet go back into the model as 10 x 0.3048 = 3.048 metres.
    editor->setValue(10.0);
    delegate.setModelData(editor.get(), &cell.model, cell.index());
    EXPECT_NEAR(cell.value(), 3.048, 1e-12);

    editor->setValue(1e12);
    EXPECT_EQ(editor->value(), 100000000.0);
}

TEST(W5StyledUnitItemDelegate, AnUntouchedValueIsNotRoundedBack)
{
    FeetUnits feet;
    W5StyledLengthItemDelegate delegate(false);
    // About 4.0504196 feet. Rounded to three decimals, for instance, it would return as 1.23444
    // metres, so opening and closing an editor would alter the data. Hence the exact comparison.
    const double precise = 1.23456789;
    Cell cell(precise);
    auto editor = editor_for(delegate, cell);
    delegate.setEditorData(editor.get(), cell.index());
    delegate.setModelData(editor.get(), &cell.model, cell.index());
    EXPECT_EQ(cell.value(), precise);
}

TEST(W5StyledUnitItemDelegate, AreasVolumesAndAnglesUseTheirUnits)
{
    UnitsOfMeasure& units = *UnitsOfMeasure::instance();
    W5StyledAreaItemDelegate area(true);
    W5StyledVolumeItemDelegate volume(true);
    W5StyledAngleItemDelegate angle(true);
    EXPECT_EQ(area.suffix(), units.currAreaSuffix());
    EXPECT_EQ(volume.suffix(), units.currVolumeSuffix());
    EXPECT_EQ(angle.suffix(), units.currAngleSuffix());
    EXPECT_EQ(angle.decimals(), units.getDecimalsForAngularMeasures());
    EXPECT_DOUBLE_EQ(angle.current_to_actual(angle.actual_to_current(0.5)), 0.5);
    EXPECT_DOUBLE_EQ(area.actual_to_current(2.0), units.squareMetersToCurr(2.0));
    EXPECT_DOUBLE_EQ(volume.current_to_actual(3.0), units.currToCubicMeters(3.0));
    EXPECT_EQ(angle.displayText(0.5, QLocale()), units.format_angle_suf_localized(0.5));

    // The decimals change after the delegate was created, and update_units() makes it take them
    // up. The old number is restored because other tests share the instance.
    const quint16 saved = units.getDecimalsForAngularMeasures();
    units.setDecimalsForAngularMeasures(saved + 2);
    angle.update_units();
    EXPECT_EQ(angle.decimals(), saved + 2);
    units.setDecimalsForAngularMeasures(saved);
}
