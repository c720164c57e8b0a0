/*
 * Exercises two item delegates that edit a table cell in a QDoubleSpinBox, one with a settable
 * range and one with a fixed range and a chosen number of decimals. The helper opens an editor in
 * the order a view uses, createEditor() and then setEditorData(), and the tests inspect the editor
 * or commit it with setModelData(). Because the spin box rounds and clamps what it shows, the
 * central rule is that the model changes only when the user has edited the value.
 */
#include "DoubleSpinBoxDelegate.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "qt_printers.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

// A one-cell model plus the parent widget for the editor. The constructor stores the value under
// Qt::EditRole, the role value() reads back.
struct delegate_cell
{
    QStandardItemModel model { 1, 1 };
    QWidget parent;
    QModelIndex index() const { return model.index(0, 0); }
    explicit delegate_cell(const QVariant& value) { model.setData(index(), value, Qt::EditRole); }
    QVariant value() const { return model.data(index(), Qt::EditRole); }
};

// The editor has two owners, its parent widget in the cell and the returned pointer. The pointer
// must go first, which detaches the editor from the parent, so declare the cell before the editor.
std::unique_ptr<QDoubleSpinBox> open_editor(const QStyledItemDelegate& delegate, delegate_cell& cell)
{
    auto* editor = qobject_cast<QDoubleSpinBox*>(delegate.createEditor(&cell.parent, QStyleOptionViewItem(), cell.index()));
    EXPECT_NE(editor, nullptr);
    delegate.setEditorData(editor, cell.index());
    return std::unique_ptr<QDoubleSpinBox>(editor);
}

} // namespace

TEST(SpinBoxDelegates, RangesDecimalsAndGeometry)
{
    DoubleSpinBoxDelegate wide;
    delegate_cell big(1e300);
    auto editor = open_editor(wide, big);
    EXPECT_EQ(editor->decimals(), 6);
    EXPECT_EQ(editor->minimum(), std::numeric_limits<double>::lowest());
    EXPECT_EQ(editor->maximum(), std::numeric_limits<double>::max());
    EXPECT_EQ(editor->value(), 1e300);

    wide.setMinimum(0.0);
    wide.setMaximum(10.0);
    // The range is copied into an editor when it is created, so the one already open keeps its old
    // limits.
    EXPECT_EQ(editor->maximum(), std::numeric_limits<double>::max()) << "only later editors";
    delegate_cell twelve(12.0);
    auto limited = open_editor(wide, twelve);
    EXPECT_EQ(limited->minimum(), 0.0);
    EXPECT_EQ(limited->maximum(), 10.0);
    EXPECT_EQ(limited->value(), 10.0) << "shown at the limit";

    delegate_cell text(QStringLiteral("not a number"));
    // Text that does not convert to a number opens as 0.0, which lies inside the range of 0 to 10
    // set above.
    EXPECT_EQ(open_editor(wide, text)->value(), 0.0);

    MyDoubleSpinBoxDelegate fixed(2);
    delegate_cell precise(1.23456);
    auto two = open_editor(fixed, precise);
    EXPECT_EQ(two->decimals(), 2);
    EXPECT_EQ(two->minimum(), -1000000.0);
    EXPECT_EQ(two->maximum(), 1000000.0);
    EXPECT_EQ(two->singleStep(), 1.0);
    // 1.23456 is rounded to the editor's 2 decimals. The model still holds all the digits.
    EXPECT_DOUBLE_EQ(two->value(), 1.23);
    fixed.set_decimals(4);
    EXPECT_EQ(open_editor(fixed, precise)->decimals(), 4);

    QStyleOptionViewItem option;
    option.rect = QRect(5, 6, 70, 20);
    fixed.updateEditorGeometry(two.get(), option, precise.index());
    EXPECT_EQ(two->geometry(), option.rect);
}

TEST(SpinBoxDelegates, OnlyEditedValuesAreWrittenBack)
{
    struct Case
    {
        const char* what;
        // A factory gives each case a fresh delegate, so no state passes from one case to the
        // next.
        std::function<QStyledItemDelegate*()> make;
        double stored;
    };
    auto limited = [] {
        auto* d = new DoubleSpinBoxDelegate();
        d->setMinimum(0.0);
        d->setMaximum(10.0);
        return static_cast<QStyledItemDelegate*>(d);
    };
    // None of the stored values can be shown exactly: 1.23456 appears as 1.23, 2000000 as 1000000,
    // 12 as 10 and 0.1234567 as 0.123457. Writing back the shown number without a check would
    // alter each cell.
    const Case cases[] = {
        { "two decimals", [] { return static_cast<QStyledItemDelegate*>(new MyDoubleSpinBoxDelegate(2)); }, 1.23456 },
        { "beyond the fixed range", [] { return static_cast<QStyledItemDelegate*>(new MyDoubleSpinBoxDelegate(2)); }, 2000000.0 },
        { "beyond a set range", limited, 12.0 },
        { "seven decimals", [] { return static_cast<QStyledItemDelegate*>(new DoubleSpinBoxDelegate()); }, 0.1234567 },
    };
    for (const Case& c : cases) {
        std::unique_ptr<QStyledItemDelegate> delegate(c.make());
        delegate_cell cell(c.stored);
        auto editor = open_editor(*delegate, cell);
        delegate->setModelData(editor.get(), &cell.model, cell.index());
        EXPECT_EQ(cell.value().toDouble(), c.stored) << c.what << ": an untouched cell keeps its value";

        // Typed but not yet confirmed text is committed.
        editor->findChild<QLineEdit*>()->setText(QStringLiteral("3.5"));
        // 3.5 fits the range and decimals of each case, so it must arrive unchanged, and as a
        // double rather than as the typed text.
        delegate->setModelData(editor.get(), &cell.model, cell.index());
        EXPECT_EQ(cell.value().toDouble(), 3.5) << c.what;
        EXPECT_EQ(cell.value().userType(), int(QMetaType::Double)) << c.what;
    }
    // An edit beyond the range is clamped as the user sees it.
    MyDoubleSpinBoxDelegate two(2);
    delegate_cell cell(5.0);
    auto editor = open_editor(two, cell);
    // The spin box itself limits this to 1000000. That differs from the 5.0 it opened with, so it
    // counts as an edit and is written.
    editor->setValue(2000000.0);
    two.setModelData(editor.get(), &cell.model, cell.index());
    EXPECT_EQ(cell.value().toDouble(), 1000000.0);
}
