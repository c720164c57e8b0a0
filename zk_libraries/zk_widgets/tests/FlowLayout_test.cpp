/*
 * Checks a layout that places items from left to right and starts a new row when the next one
 * would pass the right edge. Items have fixed size hints and, apart from the test of negative
 * spacings, the gaps are given explicitly, so the expected positions follow by plain arithmetic
 * and do not depend on the style. The host widget owns the layout and the widgets in it, while an
 * item taken out belongs to the caller.
 */
#include "FlowLayout.h"

#include <QWidget>
#include <QWidgetItem>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

class FixedWidget : public QWidget
{
public:
    explicit FixedWidget(QSize hint)
        : m_hint(hint)
    { }
    QSize sizeHint() const override { return m_hint; }
    QSize minimumSizeHint() const override { return m_hint; }

private:
    QSize m_hint;
};

// A layout with its own spacings, margins 0 and items of the given sizes.
struct Fixture
{
    QWidget host;
    FlowLayout* layout = nullptr;
    QList<QWidget*> items;

    // Adding a widget to the layout makes host its parent, so the raw pointers in items stay valid
    // as long as host does and need no delete.
    Fixture(const QList<QSize>& sizes, int spacing)
    {
        layout = new FlowLayout(&host, 0, spacing, spacing);
        for (const QSize& s : sizes) {
            auto* w = new FixedWidget(s);
            layout->addWidget(w);
            items.append(w);
        }
    }
};

} // namespace

TEST(FlowLayout, WrapsIntoRows)
{
    Fixture f({ { 100, 20 }, { 100, 20 }, { 100, 20 } }, 10);
    f.layout->setGeometry(QRect(0, 0, 250, 100));
    EXPECT_EQ(f.items[0]->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(f.items[1]->geometry(), QRect(110, 0, 100, 20));
    // The second item ends at 210; the third would need 210 + 10 + 100 = 320 of the 250 available,
    // so it starts a new row at y = 20 + 10.
    EXPECT_EQ(f.items[2]->geometry(), QRect(0, 30, 100, 20));
    EXPECT_EQ(f.layout->heightForWidth(250), 20 + 10 + 20);
    EXPECT_TRUE(f.layout->hasHeightForWidth());
    EXPECT_EQ(f.layout->expandingDirections(), Qt::Orientations());
}

TEST(FlowLayout, ItemThatFillsTheRowExactlyStaysInIt)
{
    Fixture f({ { 120, 20 }, { 120, 20 } }, 10);
    EXPECT_EQ(f.layout->heightForWidth(250), 20);
}

TEST(FlowLayout, ItemWiderThanTheRectangleSitsAlone)
{
    Fixture f({ { 300, 20 }, { 50, 20 }, { 400, 40 }, { 50, 20 } }, 10);
    f.layout->setGeometry(QRect(0, 0, 250, 200));
    EXPECT_EQ(f.items[0]->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(f.items[1]->geometry().topLeft(), QPoint(0, 30));
    EXPECT_EQ(f.items[2]->geometry().topLeft(), QPoint(0, 60));
    // Rows start at 0, 30, 60 and 60 + 40 + 10 = 110, with no empty row before an item that is too
    // wide.
    EXPECT_EQ(f.items[3]->geometry().topLeft(), QPoint(0, 110));
}

TEST(FlowLayout, MarginsAndMinimumSize)
{
    QWidget host;
    auto* layout = new FlowLayout(&host, 5, 10, 10);
    layout->addWidget(new FixedWidget({ 100, 20 }));
    layout->addWidget(new FixedWidget({ 60, 40 }));
    EXPECT_EQ(layout->contentsMargins(), QMargins(5, 5, 5, 5));
    // The largest width and the largest height are taken separately, 100 and 40, plus 5 of margin
    // on each side.
    EXPECT_EQ(layout->minimumSize(), QSize(110, 50));
    EXPECT_EQ(layout->sizeHint(), layout->minimumSize());
    EXPECT_EQ(layout->heightForWidth(500), 5 + 40 + 5);
}

TEST(FlowLayout, NegativeSpacingsComeFromTheParent)
{
    QWidget host;
    auto* layout = new FlowLayout(&host, 0, -1, -1);
    EXPECT_EQ(layout->horizontalSpacing(),
        host.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &host));
    EXPECT_EQ(layout->verticalSpacing(),
        host.style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, &host));

    FlowLayout orphan(0, -1, -1);
    EXPECT_EQ(orphan.horizontalSpacing(), -1);
}

TEST(FlowLayout, TakeAtHandsOverAndOutOfRangeGivesNull)
{
    Fixture f({ { 10, 10 }, { 20, 20 } }, 0);
    EXPECT_EQ(f.layout->itemAt(2), nullptr);
    EXPECT_EQ(f.layout->takeAt(-1), nullptr);
    QLayoutItem* item = f.layout->takeAt(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->widget(), f.items[0]);
    EXPECT_EQ(f.layout->count(), 1);
    // Deleting the item does not delete its widget, which still belongs to host.
    delete item;
}
